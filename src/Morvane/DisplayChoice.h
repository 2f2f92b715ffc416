#pragma once
// Whether the program runs with its window, and on which Qt platforms. A window needs one of
// QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY; the platform list always ends in "offscreen",
// so an unreachable display lands there instead of aborting, and the program then runs
// headless, unless offscreen was asked for by name (tests, screenshots).
#include <functional>
#include <optional>
#include <string>

namespace Morvane {

struct TPDisplayChoice {
  bool window = false;             // false: headless, no application object at all
  std::string platforms;           // the Qt platform list, ";"-separated
  bool offscreenAsked = false;     // QT_QPA_PLATFORM names offscreen alone: keep the window there
};

inline constexpr const char* kOffscreenPlatform = "offscreen";

// `variable` reads the environment (a name's value, nothing when unset; an empty value
// counts as unset).
TPDisplayChoice ChooseDisplay(const std::function<std::optional<std::string>(const std::string&)>& variable);

// From the process's environment.
TPDisplayChoice ChooseDisplay();

// Whether the window may stay on `reached`, the platform the application started on.
bool WindowReachable(const TPDisplayChoice& choice, const std::string& reached);

// The Warning of a display that could not be reached.
std::string UnreachableDisplayWarning(const TPDisplayChoice& choice);

}  // namespace Morvane
