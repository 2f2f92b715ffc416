// The settings dialogs behind the main window's settings button.
#include "Morvane/Forms/SettingsDialogs.h"

#include "Morvane/ConverterTable.h"
#include "Morvane/Forms/AsciiSettingsDialog.h"

namespace Morvane::Forms {

namespace {

void OpenAsciiSettings(const TPSettingsDialogRequest& request, QWidget* owner) {
  TTPAsciiSettingsDialog dialog(owner, request.node, request.fileType, request.timeBaseChoice != 0);
  dialog.exec();
}

void OpenTdmSettings(const TPSettingsDialogRequest&, QWidget*) { RowNotAvailable("The TDM settings dialog"); }

void OpenWaveSettings(const TPSettingsDialogRequest&, QWidget*) { RowNotAvailable("The WAVE settings dialog"); }

}  // namespace

TPSettingsDialogOpener MakeSettingsDialogFactory() {
  return [](const TPSettingsDialogRequest& request, QWidget* owner) {
    if (request.node == nullptr) return;
    switch (request.kind) {
      case TPSettingsDialogKind::Ascii:
        OpenAsciiSettings(request, owner);
        break;
      case TPSettingsDialogKind::Tdm:
        OpenTdmSettings(request, owner);
        break;
      case TPSettingsDialogKind::Wave:
        OpenWaveSettings(request, owner);
        break;
    }
  };
}

}  // namespace Morvane::Forms
