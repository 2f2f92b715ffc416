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

// `choice`'s platform list without the platforms whose display does not answer (`answers`
// gets the platform's name, never "offscreen"); empty when no platform is left that the window
// may stay on, so that the run goes without a window before a platform fails in the toolkit.
std::string AnsweringPlatforms(const TPDisplayChoice& choice,
                               const std::function<bool(const std::string& platform)>& answers);

// Whether windows on `platform` can bring themselves to the front (X and Wayland); on others
// the toolkit only complains.
bool PlatformRaisesWindows(const std::string& platform);

// Whether the window may stay on `reached`, the platform the application started on.
bool WindowReachable(const TPDisplayChoice& choice, const std::string& reached);

// The Warning of a display that could not be reached.
std::string UnreachableDisplayWarning(const TPDisplayChoice& choice);

}  // namespace Morvane
