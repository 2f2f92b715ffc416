// Whether the program runs with its window, and on which platforms.
#include "Morvane/DisplayChoice.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Morvane {
namespace {

// One row pairs the variables ChooseDisplay may look up with the three results it must return for
// them.
struct DisplayCase {
  const char* why;
  // A name left out of the map reaches ChooseDisplay as nullopt, while one mapped to "" arrives as
  // a present but empty string; the second row expects both to give the same headless result.
  std::map<std::string, std::string> environment;
  bool window;
  const char* platforms;
  // True only where offscreen is the platform asked for, with or without an option;
  // "xcb;offscreen" set by name still expects false, since offscreen is just the fallback there.
  bool offscreenAsked;
};

// Expected lists are in normalised form: ";xcb;;" loses its empty entries and gains the fallback,
// giving "xcb;offscreen", while a list that already ends in offscreen gets no second one.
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
    // The lookup reads the row's map instead of the process environment, so a DISPLAY set on the
    // test machine cannot change the result.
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
  // The initialisers are positional: window, platforms, offscreenAsked. Swapping the two bools
  // would still compile.
  TPDisplayChoice asked{true, "offscreen", true};
  TPDisplayChoice fallback{true, "xcb;offscreen", false};
  TPDisplayChoice headless{};
  EXPECT_TRUE(WindowReachable(asked, "offscreen"));
  // Same platform as the line above with the opposite answer: the run ended up on offscreen
  // without anyone asking for it, so nobody could see the window.
  EXPECT_FALSE(WindowReachable(fallback, "offscreen"));
  EXPECT_TRUE(WindowReachable(fallback, "xcb"));
  EXPECT_FALSE(WindowReachable(headless, "xcb"));
  EXPECT_NE(UnreachableDisplayWarning(fallback).find("\"xcb;offscreen\""), std::string::npos);
}

// Platforms whose display does not answer are left out before Qt tries them; with only an
// offscreen left that nobody asked for, the run goes without a window.
TEST(DisplayChoiceTest, PlatformsWhoseDisplayDoesNotAnswerAreLeftOut) {
  struct Case {
    const char* why;
    TPDisplayChoice choice;
    // The probe below answers false for these names and true for others.
    std::set<std::string> silent;  // platforms whose display does not answer
    const char* platforms;
  };
  // With xcb silent, "xcb;offscreen" gives an empty list, not "offscreen"; with Wayland still
  // answering, offscreen stays behind it as the fallback.
  const Case cases[] = {
      {"an X display that answers", {true, "xcb;offscreen", false}, {}, "xcb;offscreen"},
      {"an X display that does not: no window", {true, "xcb;offscreen", false}, {"xcb"}, ""},
      {"Wayland left, X silent", {true, "xcb;wayland;offscreen", false}, {"xcb"}, "wayland;offscreen"},
      {"options stay with their platform", {true, "xcb:opt=1;offscreen", false}, {}, "xcb:opt=1;offscreen"},
      {"offscreen asked by name is never probed", {true, "offscreen", true}, {"offscreen"}, "offscreen"},
      {"headless stays headless", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> asked;
    const std::string platforms = AnsweringPlatforms(c.choice, [&](const std::string& platform) {
      asked.push_back(platform);
      return c.silent.count(platform) == 0;
    });
    EXPECT_EQ(platforms, c.platforms);
    // Holds for the fallback entry too, not just for offscreen asked by name; a row that probes
    // nothing passes trivially.
    for (const std::string& platform : asked) EXPECT_NE(platform, kOffscreenPlatform);
  }
}

// Only X and Wayland windows can bring themselves to the front; elsewhere Qt would only warn.
TEST(DisplayChoiceTest, OnlyXAndWaylandRaiseWindows) {
  const std::pair<const char*, bool> cases[] = {{"xcb", true},       {"wayland", true},  {"wayland-egl", true},
                                                {"offscreen", false}, {"minimal", false}, {"vnc", false},
                                                {"eglfs", false},     {"linuxfb", false}, {"", false}};
  for (const auto& [platform, raises] : cases) EXPECT_EQ(PlatformRaisesWindows(platform), raises) << platform;
}

}  // namespace
}  // namespace Morvane
