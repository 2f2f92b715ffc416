// The main window's settings dialogs.
#include "Morvane/Forms/SettingsDialogs.h"

#include "Morvane/Forms/AsciiSettingsDialog.h"
#include "Morvane/Forms/DIAdemSettings.h"
#include "Morvane/Forms/WaveSettings.h"

namespace Morvane::Forms {

TForm1::TPSettingsDialogFactory MakeSettingsDialogFactory() {
  return [](const TPSettingsDialogRequest& request, QWidget* owner) {
    if (request.node == nullptr) return;
    switch (request.kind) {
      case TPSettingsDialogKind::Ascii: {
        TTPAsciiSettingsDialog dialog(owner, request.node, request.fileType, request.timeBaseChoice != 0);
        dialog.exec();
        break;
      }
      case TPSettingsDialogKind::Tdm: {
        TTPDIAdemSettingsDialog dialog(owner, request.node);
        dialog.exec();
        break;
      }
      case TPSettingsDialogKind::Wave: {
        // The request ran PrepareWaveSettings: the order list holds the first source's channels.
        TTPWaveSettingsDialog dialog(owner, request.node);
        dialog.exec();
        break;
      }
    }
  };
}

}  // namespace Morvane::Forms
