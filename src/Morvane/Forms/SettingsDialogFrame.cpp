// What the export settings dialogs share.
#include "Morvane/Forms/SettingsDialogFrame.h"

#include <QLayout>

#include "Common/Runtime/TPStringTranslator.h"

namespace Morvane::Forms {

namespace {
constexpr int kFontPoints = 8;
}

void FrameSettingsDialog(QDialog& dialog) {
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowCloseButtonHint);
  dialog.setModal(true);
  QFont face = dialog.font();
  face.setPointSize(kFontPoints);
  dialog.setFont(face);
}

void FixDialogSize(QDialog& dialog, QSize designed) {
  if (QLayout* layout = dialog.layout()) {
    layout->activate();
    designed = designed.expandedTo(layout->sizeHint());
  }
  dialog.setFixedSize(designed);
}

QString DialogText(const char* key) { return QString::fromStdString(GlobalTranslator().Translate(key)); }

}  // namespace Morvane::Forms
