// The application object on the chosen platforms: which platform the window may stay on, and
// number texts in the C locale once Qt has set the user's.
#include "Morvane/Forms/TPQtProgramShell.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <clocale>
#include <cstdio>

#include "support/ScopedEnv.h"

namespace Morvane::Forms {
namespace {

// The environment of one case: no display but what the case sets.
class QtProgramShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env_.Unset(name);
  }
  TestSupport::ScopedEnv env_;
};

struct ShellCase {
  const char* why;
  const char* platform;  // QT_QPA_PLATFORM, or null
  const char* display;   // DISPLAY, or null
  bool opened;
  const char* reached;   // while open
};

TEST_F(QtProgramShellTest, KeepsTheWindowOnlyOnAPlatformItMayStayOn) {
  const ShellCase cases[] = {
      {"offscreen asked by name", "offscreen", nullptr, true, "offscreen"},
      {"an explicit platform that starts", "minimal", nullptr, true, "minimal"},
      // A display number no server of this machine's tests uses.
      {"an X display without a server lands in offscreen", nullptr, ":987", false, ""},
      {"an explicit platform that fails lands in offscreen", "xcb", ":987", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::ScopedEnv caseEnv;
    if (c.platform) caseEnv.Set("QT_QPA_PLATFORM", c.platform);
    if (c.display) caseEnv.Set("DISPLAY", c.display);
    const auto choice = ChooseDisplay();
    ASSERT_TRUE(choice.window);
    TPQtProgramShell shell;
    EXPECT_EQ(shell.Open(choice), c.opened);
    EXPECT_EQ(shell.Reached(), c.reached);
    EXPECT_EQ(QGuiApplication::instance() != nullptr, c.opened);
    shell.Close();
    EXPECT_EQ(QGuiApplication::instance(), nullptr);
  }
}

TEST_F(QtProgramShellTest, NumberTextsStayCUnderAGermanLocale) {
  TestSupport::ScopedEnv caseEnv;
  caseEnv.Set("QT_QPA_PLATFORM", "offscreen");
  caseEnv.Set("LC_ALL", "de_DE.UTF-8");
  // What Qt does once per process when its first application starts.
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  ASSERT_STREQ(text, "1,5");
  TPQtProgramShell shell;
  ASSERT_TRUE(shell.Open(ChooseDisplay()));
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  EXPECT_STREQ(text, "1.5");
  shell.Close();
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace Morvane::Forms
