// The window run of the program in process: without arguments the configuration file's options
// show in the controls (and "-" as the current file) and closing writes the changed ones back (read with Python's ElementTree);
// with a command line that found no source the window opens quiet and its first Convert ends
// the program with the conversion's code, and a database chosen there is exported over the
// pickers' range; what a slot throws ends such a run with 3.
#include "Morvane/Forms/TPQtProgramShell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTimeEdit>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <unistd.h>

#include "Common/Runtime/ProgramFolders.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterState.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPPathLabel.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

class ShellRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QT_QPA_PLATFORM", "offscreen");
    RegisterMorvaneMessages();
    ReadDefaultDirectors({.programFolder = dir_.Path("install"), .registryDir = dir_.Path("reg"), .isWritable = {},
                          .tempOwner = {}});
    std::filesystem::create_directories(ProgramFolders().config);
    configPath_ = ProgramFolders().config + kProgramConfigName;
  }
  void TearDown() override {
    ClearProgramFolders();
    QuietMode = false;
  }
  // Runs the window with `arguments`; `act` runs once on the shown main window.
  int Run(const std::vector<std::string>& arguments, const std::function<void(TForm1&)>& act) {
    TPQtProgramShell shell;
    EXPECT_TRUE(shell.Open(ChooseDisplay()));
    bool acted = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxes_.push_back(box->text().toStdString());
        box->done(QMessageBox::Ok);
        return;
      }
      if (acted) return;
      for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* form = dynamic_cast<TForm1*>(window);
        if (form == nullptr || !form->isVisible()) continue;
        acted = true;
        act(*form);
        return;
      }
    });
    poll.start(5);
    TPConsoleFront console(STDERR_FILENO);
    const int code = shell.Run(arguments, table_, console);
    poll.stop();
    shell.Close();
    EXPECT_TRUE(acted) << "the window showed";
    return code;
  }

  TestSupport::ScopedEnv env_;
  TestSupport::TempDir dir_;
  std::string configPath_;
  TPConverterTable table_;
  std::vector<std::string> boxes_;
};

TEST_F(ShellRunTest, WithoutArgumentsTheOptionsShowAndClosingWritesTheChangedOnesBack) {
  std::ofstream(configPath_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config><Converter><Options>"
                                "<UseChannelList>false</UseChannelList><AutoAppend>true</AutoAppend>"
                                "<CollectSimilarChannels>true</CollectSimilarChannels><AutoIgnore>false</AutoIgnore>"
                                "<MeanValuePrecision>6</MeanValuePrecision></Options></Converter></Config>\n";
  std::string shown;
  const int code = Run({}, [&](TForm1& form) {
    EXPECT_FALSE(QuietMode.load()) << "an interactive run shows its boxes";
    for (QCheckBox* box : {form.CheckBoxUseChannelList, form.CheckBoxAutoAppend,
                           form.CheckBoxCollectSimilarChannels, form.CheckBoxAutoIgnore}) {
      shown += box->isChecked() ? "1" : "0";
    }
    shown += " " + std::to_string(form.TrackBarMeanValuePrecision->value());
    shown += " " + form.LabelCurrentFile->FullText().toStdString();
    // What the user changes: the channel list on, ignoring on, precision 4.
    form.CheckBoxUseChannelList->click();
    form.CheckBoxAutoIgnore->click();
    form.TrackBarMeanValuePrecision->setValue(4);
    form.close();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, "0110 6 -") << "the options read, no current file";
  const auto read = TestSupport::RunProgram(
      {MORVANE_PYTHON, "-c",
       "import sys, xml.etree.ElementTree as ET\n"
       "o = ET.parse(sys.argv[1]).getroot().find('Converter/Options')\n"
       "print(' '.join(o.find(n).text for n in "
       "('UseChannelList', 'AutoAppend', 'CollectSimilarChannels', 'AutoIgnore', 'MeanValuePrecision')))",
       configPath_});
  ASSERT_EQ(read.exitCode, 0) << read.output;
  EXPECT_EQ(read.output, "true true true true 4\n");
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(ShellRunTest, ACommandLineWithoutSourcesOpensQuietAndItsFirstConvertEnds) {
  const std::string source = dir_.Path("a.dwk");
  std::ofstream(source) << "x";
  for (const bool converts : {true, false}) {
    SCOPED_TRACE(converts ? "converted" : "failed");
    TestSupport::ScopedRecordingLog log;
    boxes_.clear();
    int conversions = 0;
    table_.convertDwkFile = [&](const std::string&, const std::string&, const TPConversionOptions&) {
      ++conversions;
      return converts;
    };
    bool quiet = false;
    const int code = Run({"-i"}, [&](TForm1& form) {
      quiet = QuietMode.load();
      form.State().ChooseSources({source});
      form.ShowState();
      ASSERT_TRUE(form.ButtonConvert->isEnabled());
      form.ButtonConvert->click();
    });
    EXPECT_TRUE(quiet);
    EXPECT_EQ(conversions, 1);
    EXPECT_EQ(code, converts ? 0 : 1);
    EXPECT_EQ(log.Count("Not all files could be converted correctly."), converts ? 0u : 1u);
    EXPECT_TRUE(boxes_.empty()) << "quiet: only logged";
  }
}

// Only the automatic start makes a run automatic: after a command line without sources, one
// database chosen in the window with its pickers narrowed is exported over the pickers' range,
// not over the whole database.
TEST_F(ShellRunTest, AChosenDataBaseIsExportedOverThePickersRangeAfterACommandLineWithoutSources) {
  const auto fixture = TestSupport::RunProgram({MORVANE_TEXT_EXPORT_FIXTURE, dir_.Root(), "--only", "means"});
  ASSERT_EQ(fixture.exitCode, 0) << fixture.output;
  const std::string source = dir_.Path("means.hds");
  std::vector<std::pair<TPUTCTime, TPUTCTime>> exported;
  table_.convertToASCII = [&](const std::string&, HDB::TPWriteDataBase*, int64_t, TPUTCTime from, TPUTCTime to,
                              Common::TPXMLNode*, bool, bool, bool, int64_t) {
    exported.emplace_back(from, to);
    return true;
  };
  TPUTCTime from;
  TPUTCTime to;
  const int code = Run({"-i"}, [&](TForm1& form) {
    // The open dialog takes the database.
    QTimer::singleShot(0, &form, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      dialog->selectFile(QString::fromStdString(source));
      static_cast<QDialog*>(dialog)->accept();
    });
    form.ButtonOpenSource->click();
    ASSERT_TRUE(form.RadioButtonCSV->isChecked());
    ASSERT_TRUE(form.DateTimePickerFromTime->isEnabled());
    ASSERT_TRUE(form.LabelUTC1->isVisible());
    // The user narrows the range to the first and last day's 00:00:01 and 23:59:58 (UTC).
    form.DateTimePickerFromTime->setTime(QTime(0, 0, 1));
    form.DateTimePickerToTime->setTime(QTime(23, 59, 58));
    const QDate first = form.DateTimePickerFromDate->date();
    const QDate last = form.DateTimePickerToDate->date();
    from = TPUTCTime::FromParts(first.year(), first.month(), first.day(), 0, 0, 1, 0, 0, 0, true);
    to = TPUTCTime::FromParts(last.year(), last.month(), last.day(), 23, 59, 58, 0, 0, 0, true);
    ASSERT_TRUE(form.ButtonConvert->isEnabled());
    form.ButtonConvert->click();
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0].first.count, from.count) << exported[0].first.ToShortString();
  EXPECT_EQ(exported[0].second.count, to.count) << exported[0].second.ToShortString();
  EXPECT_TRUE(boxes_.empty());
}

// The window opens centred on the screen that holds it, also the small one of -s.
TEST_F(ShellRunTest, TheWindowOpensCentredOnItsScreen) {
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-s"}}) {
    SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.front());
    QRect frame;
    QRect screen;
    Run(arguments, [&](TForm1& form) {
      frame = form.frameGeometry();
      screen = form.screen()->availableGeometry();
      form.close();
    });
    EXPECT_EQ(frame.height() < TForm1::kClientHeight, !arguments.empty()) << "-s shrinks the window";
    const QPoint offset = frame.center() - screen.center();
    EXPECT_LE(offset.manhattanLength(), 2) << "frame at " << frame.x() << "," << frame.y() << " size " << frame.width()
                                           << "x" << frame.height() << " on a screen of " << screen.width() << "x"
                                           << screen.height();
  }
}

// What a slot throws is reported; a command-line run then ends with 3, an interactive one shows
// it in an error box and goes on until it is closed.
TEST_F(ShellRunTest, WhatASlotThrowsEndsACommandLineRunWithThreeAndIsShownOtherwise) {
  for (const bool parameters : {true, false}) {
    SCOPED_TRACE(parameters ? "-i" : "no arguments");
    TestSupport::ScopedRecordingLog log;
    boxes_.clear();
    bool closedAfterTheBox = false;
    const std::vector<std::string> arguments = parameters ? std::vector<std::string>{"-i"} : std::vector<std::string>{};
    const int code = Run(arguments, [&](TForm1& form) {
      QTimer::singleShot(0, &form, [] { throw std::runtime_error("slot broke"); });
      // Once a box was shown the window is closed (a run that went on shows its box too).
      auto* closer = new QTimer(&form);
      QObject::connect(closer, &QTimer::timeout, &form, [&] {
        if (boxes_.empty() || closedAfterTheBox) return;
        closedAfterTheBox = true;
        form.close();
      });
      closer->start(5);
    });
    EXPECT_EQ(code, parameters ? 3 : 0);
    EXPECT_GE(log.CountContaining("slot broke"), 1u) << "reported";
    EXPECT_EQ(boxes_, parameters ? std::vector<std::string>{} : std::vector<std::string>{"slot broke"});
    EXPECT_EQ(closedAfterTheBox, !parameters);
  }
}

}  // namespace
}  // namespace Morvane::Forms
