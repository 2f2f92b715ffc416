#pragma once
// What the export settings dialogs share: a modal dialog frame with only the close button,
// centred on its owner, in the forms' 8-point face, with a fixed size; captions from the
// catalogue. GUI thread only.
#include <QDialog>
#include <QString>
#include <QWidget>

namespace Morvane::Forms {

// Modal, title and close button only, the 8-point face.
void FrameSettingsDialog(QDialog& dialog);

// Fixes the dialog at `designed` or its layout's size hint, whichever is larger in each
// direction; hidden controls that keep their room count.
void FixDialogSize(QDialog& dialog, QSize designed);

// The catalogue's text of `key` in the current language.
QString DialogText(const char* key);

template <typename Widget>
Widget* NamedControl(Widget* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

}  // namespace Morvane::Forms
