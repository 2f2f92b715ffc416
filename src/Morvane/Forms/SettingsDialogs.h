#pragma once
// The settings dialogs behind the main window's settings button, one case per dialog kind.
// GUI thread only.
#include <functional>

#include "Morvane/SettingsDialogRequest.h"

class QWidget;

namespace Morvane::Forms {

using TPSettingsDialogOpener = std::function<void(const TPSettingsDialogRequest&, QWidget* owner)>;

// Opens the dialog the request names modally on `owner`; the node keeps what Ok wrote.
TPSettingsDialogOpener MakeSettingsDialogFactory();

}  // namespace Morvane::Forms
