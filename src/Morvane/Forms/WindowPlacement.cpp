// Where the program's windows open.
#include "Morvane/Forms/WindowPlacement.h"

#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace Morvane::Forms {

namespace {

QPointer<QWidget>& MainFormSlot() {
  static QPointer<QWidget> form;
  return form;
}

}  // namespace

void SetMainForm(QWidget* form) { MainFormSlot() = form; }

QWidget* MainForm() { return MainFormSlot().data(); }

void CentreWindow(QWidget& window, const QWidget* over) {
  const bool onOver = over != nullptr && over->isVisible();
  const QScreen* screen = onOver ? over->screen() : window.screen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  // A window's position is its frame's top left; before the window maps the frame is the one
  // the window system reports so far.
  QRect frame = window.frameGeometry();
  frame.moveCenter(onOver ? over->frameGeometry().center() : area.center());
  // Kept on the screen, its top left first where it is larger.
  frame.moveRight(std::min(frame.right(), area.right()));
  frame.moveBottom(std::min(frame.bottom(), area.bottom()));
  frame.moveLeft(std::max(frame.left(), area.left()));
  frame.moveTop(std::max(frame.top(), area.top()));
  window.move(frame.topLeft());
}

void CentreOnOwner(QWidget& dialog) {
  const QWidget* owner = dialog.parentWidget();
  CentreWindow(dialog, owner != nullptr ? owner->window() : MainForm());
}

}  // namespace Morvane::Forms
