#pragma once
// The main window's settings dialogs: one case per kind of request, each showing its dialog
// modally with the window as owner. GUI thread only.
#include "Morvane/Forms/TForm1.h"

namespace Morvane::Forms {

// Opens the dialog the request names modally on `owner`; the node keeps what Ok wrote.
TForm1::TPSettingsDialogFactory MakeSettingsDialogFactory();

}  // namespace Morvane::Forms
