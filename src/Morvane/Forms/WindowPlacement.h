#pragma once
// Where the program's windows open: the main window centred on its screen, the help form on the
// screen, every other dialog and each message box on the main form (on the screen while there
// is none). Qt's own placement of a dialog guesses a frame where no window manager reports one
// and leaves the dialog off centre. GUI thread only.
class QWidget;

namespace Morvane::Forms {

// The main form while it exists (null: none): what dialogs and message boxes centre on.
void SetMainForm(QWidget* form);
QWidget* MainForm();

// Centres `window`'s frame on the frame of `over`, or on the available area of `window`'s screen
// when `over` is null or not shown, keeping it inside the available area of the screen it centres
// on. Called from the window's show event, after its base class's, when the size is final and
// before the window maps.
void CentreWindow(QWidget& window, const QWidget* over);

// Centres a dialog on its owner's window, on the main form when it has no owner, or else on the
// screen.
void CentreOnOwner(QWidget& dialog);

}  // namespace Morvane::Forms
