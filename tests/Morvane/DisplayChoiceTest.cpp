// Whether the program runs with its window, and on which platforms.
#include "Morvane/DisplayChoice.h"

#include <gtest/gtest.h>

#include <map>

namespace Morvane {
namespace {

struct DisplayCase {
  const char* why;
  std::map<std::string, std::string> environment;
  bool window;
  const char* platforms;
  bool offscreenAsked;
};

const DisplayCase kDisplayCases[] = {
    {"nothing set: headless", {}, false, "", false},
    {"empty values count as unset", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, false, "",
     false},
    {"an X display", {{"DISPLAY", ":0"}}, true, "xcb;offscreen", false},
    {"a Wayland display alone", {{"WAYLAND_DISPLAY", "wayland-0"}}, true, "wayland;offscreen", false},
    {"both displays: X", {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, "xcb;offscreen", false},
    {"offscreen asked by name keeps the window", {{"QT_QPA_PLATFORM", "offscreen"}}, true, "offscreen", true},
    {"offscreen with an option", {{"QT_QPA_PLATFORM", "offscreen:fontengine=freetype"}}, true,
     "offscreen:fontengine=freetype", true},
    {"an explicit platform wins over DISPLAY", {{"QT_QPA_PLATFORM", "vnc"}, {"DISPLAY", ":0"}}, true, "vnc;offscreen",
     false},
    {"a list already ending in offscreen", {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, true, "xcb;offscreen", false},
    {"empty list entries dropped", {{"QT_QPA_PLATFORM", ";xcb;;"}}, true, "xcb;offscreen", false},
};

TEST(DisplayChoiceTest, EnvironmentDecidesWindowAndPlatforms) {
  for (const auto& c : kDisplayCases) {
    SCOPED_TRACE(c.why);
    const auto choice = ChooseDisplay([&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(choice.window, c.window);
    EXPECT_EQ(choice.platforms, c.platforms);
    EXPECT_EQ(choice.offscreenAsked, c.offscreenAsked);
  }
}

TEST(DisplayChoiceTest, OffscreenKeepsTheWindowOnlyWhenAsked) {
  TPDisplayChoice asked{true, "offscreen", true};
  TPDisplayChoice fallback{true, "xcb;offscreen", false};
  TPDisplayChoice headless{};
  EXPECT_TRUE(WindowReachable(asked, "offscreen"));
  EXPECT_FALSE(WindowReachable(fallback, "offscreen"));
  EXPECT_TRUE(WindowReachable(fallback, "xcb"));
  EXPECT_FALSE(WindowReachable(headless, "xcb"));
  EXPECT_NE(UnreachableDisplayWarning(fallback).find("\"xcb;offscreen\""), std::string::npos);
}

}  // namespace
}  // namespace Morvane
