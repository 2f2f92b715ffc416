// The application object on the chosen platforms: which platform the window may stay on, and
// number texts in the C locale once Qt has set the user's, the automatic start, the help form and -v.
#include "Morvane/Forms/TPQtProgramShell.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <clocale>
#include <cstdio>

#include <QApplication>
#include <QWidget>
#include "Morvane/Forms/THelpForm.h"
#include <iterator>
#include <fcntl.h>
#include <QLabel>
#include <QTimer>
#include <fstream>
#include <unistd.h>

#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/ConverterState.h"
#include "Morvane/MorvaneMessages.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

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

// The window run with a fake legacy converter: the automatic start converts and the run ends
// with the conversion's code; -s converts in the small window.
// The window's runs: offscreen, a legacy source that the fake converters take.
class OffscreenRunTest : public QtProgramShellTest {
 protected:
  void SetUp() override {
    QtProgramShellTest::SetUp();
    env_.Set("QT_QPA_PLATFORM", "offscreen");
    RegisterMorvaneMessages();
    std::ofstream(source) << "x";
  }
  TestSupport::TempDir dir;
  const std::string source = dir.Path("a.dwk");
};

TEST_F(OffscreenRunTest, TheAutomaticStartEndsWithTheConversionsCode) {
  struct Case {
    const char* why;
    std::vector<std::string> options;
    bool converts;
    int code;
    QSize window;
  };
  const Case cases[] = {
      {"converted", {}, true, 0, QSize(687, 429)},
      {"failed", {}, false, 1, QSize(687, 429)},
      {"the small window", {"-s"}, true, 0, QSize(687, 79)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TPConverterTable table;
    bool autoRun = false;
    QSize shown;
    table.convertDwkFile = [&](const std::string&, const std::string&, const TPConversionOptions& options) {
      autoRun = options.autoRun;
      for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->objectName() == "TForm1") shown = window->size();
      }
      return c.converts;
    };
    std::vector<std::string> arguments = {source, "-d", dir.Path("out.hds"), "-u"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    TPQtProgramShell shell;
    ASSERT_TRUE(shell.Open(ChooseDisplay()));
    TPConsoleFront console(STDERR_FILENO);
    EXPECT_EQ(shell.Run(arguments, table, console), c.code);
    EXPECT_TRUE(autoRun);
    EXPECT_EQ(shown, c.window);
    shell.Close();
  }
  QuietMode = false;
}

}  // namespace
}  // namespace Morvane::Forms

namespace Morvane::Forms {
namespace {

// -h shows the help form modally in the run's language and ends with 0; -v shows no window and
// writes the progress to the console front.
TEST_F(OffscreenRunTest, TheHelpFormAndTheInvisibleRun) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    int code;
    const char* help;  // the help form's title and its row 15, or "" when none may show
  };
  const Case cases[] = {
      {"help", {"-h"}, 0, "Options | Option to set language. 1 = English, 2 = German"},
      {"German help", {"-l", "2", "-h"}, 0, "Parameter | Option für die Sprachauswahl. 1 = Englisch, 2 = Deutsch"},
      {"invisible", {source, "-d", dir.Path("out.hds"), "-u", "-v"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TPConverterTable table;
    int windowsWhileConverting = -1;
    table.convertDwkFile = [&](const std::string&, const std::string&, const TPConversionOptions&) {
      windowsWhileConverting = 0;
      for (QWidget* window : QApplication::topLevelWidgets()) windowsWhileConverting += window->isVisible() ? 1 : 0;
      for (uint64_t step = 1; step <= 10; ++step) UpdateProgress(step, 10);
      return true;
    };
    TPQtProgramShell shell;
    ASSERT_TRUE(shell.Open(ChooseDisplay()));
    std::string help;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* form = dynamic_cast<THelpForm*>(QApplication::activeModalWidget());
      if (!form || !help.empty()) return;
      help = form->windowTitle().toStdString() + " | " + form->Rows().at(15).second->text().toStdString() +
             (form->Rows().size() == 16 ? "" : " (not 16 rows)");
      form->close();
    });
    poll.start(5);
    const std::string progressPath = dir.Path(std::string(c.why) + ".progress");
    int code = -1;
    {
      const int fd = ::open(progressPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      TPConsoleFront console(fd);
      code = shell.Run(c.arguments, table, console);
      ::close(fd);
    }
    poll.stop();
    shell.Close();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(help, c.help);
    if (*c.help) continue;
    EXPECT_EQ(windowsWhileConverting, 0) << "no window";
    std::ifstream progress(progressPath);
    const std::string text((std::istreambuf_iterator<char>(progress)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("a.dwk"), std::string::npos) << text;
    EXPECT_NE(text.find("100"), std::string::npos) << text;
  }
  QuietMode = false;
}

}  // namespace
}  // namespace Morvane::Forms
