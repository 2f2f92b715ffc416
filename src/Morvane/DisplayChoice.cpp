// Whether the program runs with its window.
#include "Morvane/DisplayChoice.h"

#include <sstream>
#include <vector>

#include "Platform/Environment.h"

namespace Morvane {

namespace {

// Decides from the environment whether to open a window and turns that into a platform list.
// ChooseDisplay builds the list, AnsweringPlatforms drops entries whose display is dead before the
// toolkit tries them, and WindowReachable judges the platform the application really started on.
// Offscreen serves as a fallback throughout and counts as a place for the window only when it was
// asked for alone.
std::vector<std::string> SplitPlatforms(const std::string& list) {
  std::vector<std::string> names;
  std::stringstream stream(list);
  for (std::string name; std::getline(stream, name, ';');) {
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

// The platform part of an entry such as "xcb:option=1".
std::string PlatformName(const std::string& entry) { return entry.substr(0, entry.find(':')); }

}  // namespace

// QT_QPA_PLATFORM outranks the display variables, and X11 outranks Wayland. DISPLAY=":0" alone
// gives "xcb;offscreen"; without any of the three the result stays headless with an empty list.
TPDisplayChoice ChooseDisplay(const std::function<std::optional<std::string>(const std::string&)>& variable) {
  const auto set = [&](const char* name) -> std::optional<std::string> {
    auto value = variable(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  const auto platform = set("QT_QPA_PLATFORM");
  const auto x11 = set("DISPLAY");
  const auto wayland = set("WAYLAND_DISPLAY");
  TPDisplayChoice choice;
  if (!platform && !x11 && !wayland) return choice;
  choice.window = true;
  std::vector<std::string> names;
  if (platform) {
    names = SplitPlatforms(*platform);
  } else {
    names.push_back(x11 ? "xcb" : "wayland");
  }
  // Taken before the fallback is added: a value of ";" yields no names, and the added entry would
  // otherwise look like a request for offscreen.
  choice.offscreenAsked = names.size() == 1 && PlatformName(names.front()) == kOffscreenPlatform;
  bool hasOffscreen = false;
  for (const auto& name : names) hasOffscreen = hasOffscreen || PlatformName(name) == kOffscreenPlatform;
  if (!hasOffscreen) names.push_back(kOffscreenPlatform);
  for (size_t i = 0; i < names.size(); ++i) choice.platforms += (i ? ";" : "") + names[i];
  return choice;
}

TPDisplayChoice ChooseDisplay() { return ChooseDisplay(Platform::GetEnvironmentValue); }

// Entries keep their options, though `answers` sees the bare name. From "wayland;xcb;offscreen"
// with Wayland dead, "xcb;offscreen" remains; with both dead the result is empty.
std::string AnsweringPlatforms(const TPDisplayChoice& choice,
                               const std::function<bool(const std::string& platform)>& answers) {
  std::vector<std::string> kept;
  bool onlyOffscreen = true;
  for (const std::string& entry : SplitPlatforms(choice.platforms)) {
    const std::string platform = PlatformName(entry);
    if (platform != kOffscreenPlatform && !answers(platform)) continue;
    kept.push_back(entry);
    onlyOffscreen = onlyOffscreen && platform == kOffscreenPlatform;
  }
  if (!choice.window || kept.empty() || (onlyOffscreen && !choice.offscreenAsked)) return {};
  std::string platforms;
  for (const std::string& entry : kept) platforms += (platforms.empty() ? "" : ";") + entry;
  return platforms;
}

bool PlatformRaisesWindows(const std::string& platform) {
  // The prefix test also accepts variants such as "wayland-egl".
  return platform == "xcb" || platform.rfind("wayland", 0) == 0;
}

bool WindowReachable(const TPDisplayChoice& choice, const std::string& reached) {
  // `reached` is compared whole, so it must be a platform name without options.
  return choice.window && (reached != kOffscreenPlatform || choice.offscreenAsked);
}

std::string UnreachableDisplayWarning(const TPDisplayChoice& choice) {
  return "No display could be reached (platforms \"" + choice.platforms + "\"); running without a window.";
}

}  // namespace Morvane
