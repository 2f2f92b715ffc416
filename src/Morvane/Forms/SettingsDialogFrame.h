#pragma once
// What the export settings dialogs share: a modal dialog with only the close button, centred on
// its owner, in the forms' 8-point face, fixed in size; captions from catalogue rows that the
// dialog registers; OK writes and accepts, Abort, Escape and the close button reject. GUI thread
// only.
#include <QDialog>
#include <QString>
#include <QWidget>
#include <cstddef>
#include <functional>

#include "Morvane/Forms/NamedControl.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"

class QComboBox;
class QPushButton;

namespace Morvane::Forms {

class TPSettingsDialog : public QDialog, public TPTranslatedForm {
 protected:
  // `texts`: the dialog's rows (key, English, German), `cells` strings in all.
  TPSettingsDialog(QWidget* owner, const char* name, const char* const* texts, size_t cells);
  ~TPSettingsDialog() override;

  // The last step of a dialog's constructor: builds the controls, fills them from the node,
  // translates them and joins the language dispatcher.
  void Start();
  virtual void BuildControls() = 0;
  virtual void FormCreate() = 0;

  // OK runs `write`, then accepts; Abort rejects and writes nothing.
  void ConnectButtons(QPushButton* ok, QPushButton* abort, std::function<void()> write);
  // Fixes the size at `designed` or the layout's size hint, whichever is larger in each
  // direction; hidden controls that keep their room count.
  void FixSize(QSize designed);

  void showEvent(QShowEvent* event) override;
};

// Makes `list` at least as wide as the style asks for the widest text of its items in either
// language (`text` of item and language), so that no chosen item is cut and the width stays when
// the language changes.
void FitListToItems(QComboBox* list, const std::function<QString(int item, int language)>& text);

// The catalogue's text of `key` in the current language.
QString DialogText(const char* key);

}  // namespace Morvane::Forms
