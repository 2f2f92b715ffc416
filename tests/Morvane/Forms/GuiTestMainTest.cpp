// The window tests' main under a German locale: after the applications of the main and of a
// test, the user's locale holds for characters, while number texts stay C ("1.5", not "1,5").
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Morvane/Forms/TPQtApplication.h"
#include "support/Oracle.h"
#include "support/ScopedEnv.h"

namespace Morvane::Forms {
namespace {

constexpr const char* kChildMark = "MORVANE_GERMAN_GUI_CHILD";

// The test runs itself again in a process started under de_DE, which does the checks.
TEST(GuiTestMain, NumberTextsStayCUnderAGermanLocale) {
  if (std::getenv(kChildMark) == nullptr) {
    TestSupport::ScopedEnv env;
    env.Set(kChildMark, "1");
    env.Set("LC_ALL", "de_DE.UTF-8");
    env.Set("QT_QPA_PLATFORM", "offscreen");
    const TestSupport::OracleResult child = TestSupport::RunProgram(
        {"/proc/self/exe", "--gtest_filter=GuiTestMain.NumberTextsStayCUnderAGermanLocale"});
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
    return;
  }
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  TPQtApplication application(argc, argv);
  const std::string characters = std::setlocale(LC_CTYPE, nullptr);
  EXPECT_EQ(characters.rfind("de_DE", 0), 0u) << characters << ": the environment's locale was not applied";
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  EXPECT_STREQ(text, "1.5");
}

}  // namespace
}  // namespace Morvane::Forms
