// The main window's ring data on generated sets: the range a description's registered files
// span in the pickers, the group's destination, refused descriptions; a run with the
// ring-range dialog: Ok untouched, a changed start, Ok untouched on one instant, Abort; and
// Convert, which reads a chosen set again only when it changed since it was chosen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimeEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Import/ZarnRingDataConverter.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPPickerTimes.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPQtGuiBridge.h"
#include "Morvane/Forms/TPQtProgramShell.h"
#include "Morvane/Forms/TPRingDataTimeRangeDialog.h"
#include "Morvane/Import/ConvertRingData.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/RingFileBuilder.h"
#include "Morvane/MorvaneMessages.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

// A generated set: its description and the range its registered files span ("-" when none).
struct GeneratedSet {
  std::string description;
  std::string from;
  std::string to;
};

class OneSourceDialogs : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override { return {source}; }
  // The save dialog of a run: what it was opened with, and its answer (empty: cancelled).
  std::string SaveDestination(QWidget*, const std::string& filter, const std::string& suffix,
                              const std::string& initial) override {
    saves.push_back(filter + " " + suffix + " " + initial);
    return save;
  }
  std::string source;
  std::vector<std::string> saves;
  std::string save;
};

// What a picker pair shows, to the millisecond.
std::string Shown(const QDateEdit* date, const QTimeEdit* time) {
  return (date->date().toString("yyyy-MM-dd") + " " + time->time().toString("HH:mm:ss.zzz")).toStdString();
}

std::string Text(const TPUTCTime& time) {
  QDate day;
  QTime timeOfDay;
  SplitPickerTime(time, true, day, timeOfDay);
  return (day.toString("yyyy-MM-dd") + " " + timeOfDay.toString("HH:mm:ss.zzz")).toStdString();
}

class RingWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sets_ = new TestSupport::TempDir;
    const auto result = TestSupport::RunProgram(
        {MORVANE_PYTHON, MORVANE_FORMS_PROGRAMS_DIR "/ring_window_sets.py", MORVANE_GENERATOR_DIR, sets_->Root()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string name;
      GeneratedSet set;
      std::getline(fields, name, '\t');
      std::getline(fields, set.description, '\t');
      std::getline(fields, set.from, '\t');
      std::getline(fields, set.to, '\t');
      generated_[name] = set;
    }
  }
  static void TearDownTestSuite() {
    delete sets_;
    sets_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(generated_.size(), 3u);
    application_ = std::make_unique<TPQtApplication>(argc_, argv_);
    bridge_ = std::make_unique<TPQtGuiBridge>();
    RegisterMorvaneMessages();
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    ReadDefaultDirectors({.programFolder = dir_.Path("install"), .registryDir = dir_.Path("reg"), .isWritable = {},
                          .tempOwner = {}});
    measurement_ = ProgramFolders().measurement;
    std::filesystem::create_directories(measurement_);
    AddRingDataRows(table_);
    table_.convertRingData = [this](const std::string& source, const std::string& dest, TPUTCTime from,
                                    TPUTCTime to, uint8_t) {
      converted_.push_back(source + " -> " + dest + " " + Text(from) + " .. " + Text(to));
      return true;
    };
    QuietMode = true;
  }
  void TearDown() override {
    QuietMode = false;
    ClearProgramFolders();
    bridge_.reset();
    application_.reset();
  }
  void Choose(TForm1& form, const std::string& set) {
    dialogs_.source = generated_.at(set).description;
    form.ButtonOpenSource->click();
  }
  // The texts of the Errors (and worse) logged since the last take.
  static std::vector<std::string> Errors(TestSupport::ScopedRecordingLog& log) {
    std::vector<std::string> errors;
    for (const auto& entry : log.Take()) {
      if (entry.priority <= LOG_ERROR) errors.push_back(entry.text);
    }
    return errors;
  }
  // Runs `act` on each modal dialog that shows, until it returns true.
  void OnModal(std::function<bool(QWidget*)> act) {
    auto* poll = new QTimer(application_.get());
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal && modal->isVisible() && act(modal)) poll->deleteLater();
    });
    poll->start(5);
  }

  static inline TestSupport::TempDir* sets_ = nullptr;
  static inline std::map<std::string, GeneratedSet> generated_;
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<TPQtApplication> application_;
  std::unique_ptr<TPQtGuiBridge> bridge_;
  TestSupport::TempDir dir_;
  std::string measurement_;
  OneSourceDialogs dialogs_;
  TPConverterTable table_;
  std::vector<std::string> converted_;
};

// A ring file with two values from `seconds` after the ring tests' base time on.
void WriteRing(const std::string& path, int32_t seconds, double value) {
  RingTest::RingFile file;
  file.Double(1, RingTest::kTen + seconds, value).Double(2, RingTest::kTen + seconds + 1, value + 1);
  file.Write(path);
}

// Moves the file's modification time a second on: a rewrite the coarse file clock cannot hide.
void MarkRewritten(const std::string& path) {
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
}

// A set of the group `name` in the folder `top`: the description, two channel configurations, no
// ring file yet; the description's path.
std::string WriteSet(const std::string& top, const std::string& name) {
  std::filesystem::create_directories(top + "/data");
  std::filesystem::create_directories(top + "/config");
  RingTest::WriteText(top + "/set.ExternalDataStorage-xml",
                      RingTest::Description("config", "data", name, "0000BEEF", "00C0FFEE"));
  for (const uint32_t channel : {1u, 2u}) {
    char file[16];
    std::snprintf(file, sizeof(file), "%08X.xml", channel);
    RingTest::WriteText(top + "/config/" + file, RingTest::ChannelConfig(channel, "Ch"));
  }
  return top + "/set.ExternalDataStorage-xml";
}

// The summary line a conversion of `description` logged ("" when none), up to its count of full
// waits: how often the reading waited for the database's writer thread follows that thread's pace,
// not the set. Takes the log's entries.
std::string Summary(TestSupport::RecordingLog& log, const std::string& description) {
  std::string found;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    if (entry.text.rfind("'" + description + "' ", 0) == 0 && entry.text.find("files found") != std::string::npos) {
      found = entry.text.substr(0, entry.text.rfind(", full waits "));
    }
  }
  return found;
}

TEST_F(RingWindowTest, ADescriptionShowsItsRegisteredFilesRangeInUtc) {
  struct Row {
    const char* set;
    const char* destination;  // in the measurement folder
    size_t registered;
  };
  const Row rows[] = {
      {"one-instant", "Kessel_Nord.hds", 1},  // one value: start equal to end is a range
      {"one-refused", "Kessel.hds", 1},       // the file cut in its header leaves the range
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    TestSupport::ScopedRecordingLog log;
    TForm1 form(table_, dialogs_);
    form.show();
    Choose(form, row.set);
    const GeneratedSet& set = generated_.at(row.set);
    EXPECT_EQ(Shown(form.DateTimePickerFromDate, form.DateTimePickerFromTime), set.from);
    EXPECT_EQ(Shown(form.DateTimePickerToDate, form.DateTimePickerToTime), set.to);
    for (QWidget* picker : std::initializer_list<QWidget*>{form.DateTimePickerFromDate, form.DateTimePickerFromTime,
                                                            form.DateTimePickerToDate, form.DateTimePickerToTime}) {
      EXPECT_TRUE(picker->isVisible()) << picker->objectName().toStdString();
      EXPECT_TRUE(picker->isEnabled()) << picker->objectName().toStdString();
    }
    EXPECT_TRUE(form.LabelUTC1->isVisible());
    EXPECT_TRUE(form.LabelUTC2->isVisible());
    const QDate day = form.DateTimePickerFromDate->date();
    for (QDateEdit* date : {form.DateTimePickerFromDate, form.DateTimePickerToDate}) {
      EXPECT_EQ(date->minimumDate(), day);
      EXPECT_EQ(date->maximumDate(), day);
    }
    const std::string destination = (std::filesystem::path(measurement_) / row.destination).string();
    EXPECT_EQ(form.AdvEditDestName->text().toStdString(), destination);
    EXPECT_EQ(form.State().commonDestinationFile, destination) << "the destination edit was left";
    EXPECT_EQ(form.AdvEditSourceName->text().toStdString(), set.description);
    EXPECT_TRUE(form.ButtonConvert->isEnabled());
    EXPECT_TRUE(form.ButtonOpenSource->isEnabled()) << "the inputs are back after the probe";
    EXPECT_EQ(table_.registeredRingData().files.size(), row.registered);
    EXPECT_EQ(log.CountContaining("Could not open file"), 0u);
  }
}

TEST_F(RingWindowTest, ADescriptionWithoutRingFilesIsNotUsable) {
  TestSupport::ScopedRecordingLog log;
  TForm1 form(table_, dialogs_);
  form.show();
  Choose(form, "no-files");
  const std::string description = generated_.at("no-files").description;
  EXPECT_EQ(log.Count("Could not open file " + description + ". File may be in used or corrupted."), 1u);
  EXPECT_FALSE(form.ButtonConvert->isEnabled());
  EXPECT_FALSE(form.DateTimePickerFromDate->isVisible());
  EXPECT_FALSE(form.LabelUTC1->isVisible());
}

// The probe pumps the window's events: meanwhile the inputs are disabled and closing is refused.
TEST_F(RingWindowTest, TheProbePumpsWithTheInputsDisabled) {
  TForm1* window = nullptr;
  int checksRun = 0;
  TPConverterTable table;
  table.probeRingData = [&](const std::string&, TPUTCTime& from, TPUTCTime& to) {
    QTimer::singleShot(0, [&] {
      TForm1& form = *window;
      for (QWidget* input : std::initializer_list<QWidget*>{form.ButtonOpenSource, form.ButtonConvert,
                                                            form.DestinationFormatGroupBox, form.AdvEditDestName}) {
        EXPECT_FALSE(input->isEnabled()) << input->objectName().toStdString();
      }
      EXPECT_FALSE(form.close()) << "closing is refused";
      EXPECT_EQ(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
                Qt::WaitCursor);
      ++checksRun;
    });
    PumpConversionFront();
    from = TPUTCTime::FromParts(2021, 3, 1, 8, 0, 0, 0, 0, 0, true);
    to = TPUTCTime::FromParts(2021, 3, 2, 9, 30, 0, 0, 0, 0, true);
    return true;
  };
  table.registeredRingData = [] { return TPRingProbeResult{"North/East", {}}; };
  TForm1 form(table, dialogs_);
  window = &form;
  form.show();
  dialogs_.source = dir_.Path("x.ExternalDataStorage-xml");
  form.ButtonOpenSource->click();
  EXPECT_EQ(checksRun, 1) << "the check ran inside the probe";
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(form.ButtonOpenSource->isEnabled());
  EXPECT_TRUE(form.ButtonConvert->isEnabled());
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), (std::filesystem::path(measurement_) / "North_East.hds").string());
  EXPECT_EQ(Shown(form.DateTimePickerFromDate, form.DateTimePickerFromTime), "2021-03-01 08:00:00.000");
  EXPECT_EQ(Shown(form.DateTimePickerToDate, form.DateTimePickerToTime), "2021-03-02 09:30:00.000");
  EXPECT_EQ(form.DateTimePickerToDate->minimumDate(), QDate(2021, 3, 1));
  EXPECT_EQ(form.DateTimePickerFromDate->maximumDate(), QDate(2021, 3, 2));
  EXPECT_TRUE(form.close());
}

// The main window's date pickers hold 1990-01-01 to 2099-12-31; a range beyond is limited.
TEST_F(RingWindowTest, TheWindowsPickersLimitARangeTo1990Until2099) {
  struct Row {
    TPUTCTime from;
    TPUTCTime to;
    const char* shownFrom;
    const char* shownTo;
  };
  const Row rows[] = {
      {TPUTCTime::FromParts(1985, 6, 1, 12, 0, 0, 0, 0, 0, true), TPUTCTime::FromParts(2150, 1, 1, 0, 0, 0, 0, 0, 0, true),
       "1990-01-01 00:00:00.000", "2099-12-31 00:00:00.000"},
      {TPUTCTime::FromParts(2024, 10, 27, 0, 30, 0, 0, 0, 0, true),
       TPUTCTime::FromParts(2024, 10, 27, 1, 30, 0, 0, 0, 0, true), "2024-10-27 00:30:00.000",
       "2024-10-27 01:30:00.000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shownFrom);
    TPConverterTable table;
    table.probeRingData = [&](const std::string&, TPUTCTime& from, TPUTCTime& to) {
      from = row.from;
      to = row.to;
      return true;
    };
    TForm1 form(table, dialogs_);
    dialogs_.source = dir_.Path("x.ExternalDataStorage-xml");
    form.ButtonOpenSource->click();
    EXPECT_EQ(Shown(form.DateTimePickerFromDate, form.DateTimePickerFromTime), row.shownFrom);
    EXPECT_EQ(Shown(form.DateTimePickerToDate, form.DateTimePickerToTime), row.shownTo);
  }
}

TEST_F(RingWindowTest, TheRangeDialogOfARun) {
  struct Row {
    const char* name;
    const char* set;
    const char* shown;  // the dialog's range
    std::function<void(TPRingDataTimeRangeDialog&)> answer;
    bool converted;
    const char* range;  // what reached the conversion
  };
  const Row rows[] = {
      {"Ok untouched: the whole range", "one-refused", "2020-09-14 06:00:00.000 .. 2020-09-14 06:00:09.000", [](TPRingDataTimeRangeDialog& dialog) { dialog.OkButton->click(); }, true,
       "1990-01-01 00:00:00.000 .. 2269-12-31 23:59:59.999"},
      {"a changed start", "one-refused", "2020-09-14 06:00:00.000 .. 2020-09-14 06:00:09.000",
       [](TPRingDataTimeRangeDialog& dialog) {
         dialog.DateTimePickerFromTime->setTime(QTime(6, 0, 5));
         dialog.OkButton->click();
       },
       true, "2020-09-14 06:00:05.000 .. 2020-09-14 06:00:09.000"},
      // A set whose values share one time: no range to convert, also untouched.
      {"Ok untouched on one instant", "one-instant", "2020-09-14 06:00:00.250 .. 2020-09-14 06:00:00.250",
       [](TPRingDataTimeRangeDialog& dialog) { dialog.OkButton->click(); }, false, ""},
      // One whose probe logs no Error of its own.
      {"Abort", "one-instant", "2020-09-14 06:00:00.250 .. 2020-09-14 06:00:00.250", [](TPRingDataTimeRangeDialog& dialog) { dialog.AbortButton->click(); }, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestSupport::ScopedRecordingLog log;
    converted_.clear();
    QuietMode = false;  // as -r sets it
    TForm1 form(table_, dialogs_);
    form.show();
    Choose(form, row.set);
    form.State().askRingTimeRange = true;
    std::string dialogRange;
    std::string box;
    OnModal([&](QWidget* modal) {
      if (auto* dialog = dynamic_cast<TPRingDataTimeRangeDialog*>(modal)) {
        dialogRange = Shown(dialog->DateTimePickerFromDate, dialog->DateTimePickerFromTime) + " .. " +
                      Shown(dialog->DateTimePickerToDate, dialog->DateTimePickerToTime);
        EXPECT_EQ(dialog->parentWidget(), &form);
        row.answer(*dialog);
        return row.converted;
      }
      if (auto* message = qobject_cast<QMessageBox*>(modal)) {
        box = message->text().toStdString();
        message->done(QMessageBox::Ok);
        return true;
      }
      return false;
    });
    EXPECT_EQ(form.ButtonConvertClick(), row.converted);
    EXPECT_EQ(dialogRange, row.shown);
    const std::string source = generated_.at(row.set).description;
    const std::string dest = (std::filesystem::path(measurement_) / "Kessel.hds").string();
    if (row.converted) {
      EXPECT_EQ(converted_, std::vector<std::string>{source + " -> " + dest + " " + row.range});
      EXPECT_TRUE(box.empty()) << box;
      continue;
    }
    EXPECT_TRUE(converted_.empty());
    // The ring branch adds no line of its own: the window's is the only Error.
    EXPECT_EQ(Errors(log), std::vector<std::string>{"Not all files could be converted correctly."});
    EXPECT_EQ(box, "Not all files could be converted correctly.\nAdditional information is available in the log file.");
    EXPECT_TRUE(form.ButtonOpenSource->isEnabled());
  }
  QuietMode = true;
}

// -f: the save dialog opens in the measurement folder with the storage group's name; the chosen
// file is the destination, a cancel converts nothing and leaves the window's line only.
TEST_F(RingWindowTest, TheSaveDialogOfARun) {
  const std::string chosen = dir_.Path("chosen.hds");
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "cancelled");
    TestSupport::ScopedRecordingLog log;
    converted_.clear();
    dialogs_.saves.clear();
    dialogs_.save = confirmed ? chosen : std::string();
    TForm1 form(table_, dialogs_);
    Choose(form, "one-instant");  // one whose probe logs no Error of its own
    form.State().askRingDestination = true;
    EXPECT_EQ(form.ButtonConvertClick(), confirmed);
    EXPECT_EQ(dialogs_.saves,
              std::vector<std::string>{"Ostrivo measurement file|*.hds hds " +
                                     (std::filesystem::path(measurement_) / "Kessel_Nord").string()});
    if (confirmed) {
      const std::string source = generated_.at("one-instant").description;
      EXPECT_EQ(converted_, std::vector<std::string>{source + " -> " + chosen +
                                                     " 1990-01-01 00:00:00.000 .. 2269-12-31 23:59:59.999"});
      continue;
    }
    EXPECT_TRUE(converted_.empty());
    EXPECT_EQ(Errors(log), std::vector<std::string>{"Not all files could be converted correctly."});
  }
}

// A command-line run with -r: Abort in the dialog ends the program with 1 after the box.
TEST_F(RingWindowTest, AbortEndsACommandLineRunWithOne) {
  bridge_.reset();
  application_.reset();
  TestSupport::ScopedEnv env;
  env.Set("QT_QPA_PLATFORM", "offscreen");
  TestSupport::ScopedRecordingLog log;
  TPQtProgramShell shell;
  ASSERT_TRUE(shell.Open(ChooseDisplay()));
  std::string box;
  bool aborted = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* dialog = dynamic_cast<TPRingDataTimeRangeDialog*>(modal); dialog && !aborted) {
      aborted = true;
      dialog->AbortButton->click();
    } else if (auto* message = qobject_cast<QMessageBox*>(modal)) {
      box = message->text().toStdString();
      message->done(QMessageBox::Ok);
    }
  });
  poll.start(5);
  TPConsoleFront console(STDERR_FILENO);
  const std::vector<std::string> arguments = {generated_.at("one-instant").description, "-r", "-d",
                                              dir_.Path("out.hds"), "-u"};
  EXPECT_EQ(shell.Run(arguments, table_, console), 1);
  poll.stop();
  shell.Close();
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(converted_.empty());
  EXPECT_EQ(log.Count("Not all files could be converted correctly."), 1u);
  EXPECT_EQ(box, "Not all files could be converted correctly.\nAdditional information is available in the log file.");
}

// Ring data chosen in the window is read when it is chosen: Convert takes that reading while the
// description and its ring files are as they were, and reads them again when any of them changed
// since, so that what is stored is always what a fresh reading stores.
TEST_F(RingWindowTest, ConvertTakesTheChosenReadingUnlessTheSetChanged) {
  HDB::HDBDataBaseStartup();
  RegisterImporterMessages();
  // A set's description and its two ring files' paths.
  struct SPSet {
    std::string description;
    std::string first;
    std::string second;
  };
  struct Row {
    const char* name;
    std::function<void(const SPSet&)> before;  // before it is chosen
    std::function<void(const SPSet&)> after;   // between choosing and Convert
    size_t readsAtConvert;
  };
  const auto both = [](const SPSet& set) {
    WriteRing(set.first, 0, 1.0);
    WriteRing(set.second, 10, 3.0);
  };
  const Row rows[] = {
      {"unchanged", both, [](const SPSet&) {}, 0},
      {"a file added", [](const SPSet& set) { WriteRing(set.first, 0, 1.0); },
       [](const SPSet& set) { WriteRing(set.second, 10, 3.0); }, 1},
      {"a file removed", both, [](const SPSet& set) { std::filesystem::remove(set.second); }, 1},
      {"a file rewritten at its size", both,
       [](const SPSet& set) {
         WriteRing(set.second, 20, 5.0);
         MarkRewritten(set.second);
       },
       1},
      {"the description rewritten", both,
       [](const SPSet& set) {
         RingTest::WriteText(set.description,
                             RingTest::Description("config", "data", "Other", "0000BEEF", "00C0FFEE"));
         MarkRewritten(set.description);
       },
       1},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string set = "set" + std::to_string(++number);
    const std::string description = WriteSet(dir_.Path(set), set);
    const auto ring = [&](int index) {
      return dir_.Path(set + "/data/" + RingTest::RingName(RingTest::kSerial, RingTest::kGroup, index));
    };
    const SPSet paths{description, ring(1), ring(2)};
    row.before(paths);
    TPConverterTable table;
    AddRingDataRows(table);
    TestSupport::ScopedRecordingLog log;
    TForm1 form(table, dialogs_);
    form.show();
    dialogs_.source = description;
    form.ButtonOpenSource->click();
    ASSERT_TRUE(form.ButtonConvert->isEnabled());
    const std::string read = "Ring data of '" + description + "': configurations in";
    ASSERT_EQ(log.CountContaining(read), 1u) << "read when chosen";
    log.Take();

    row.after(paths);
    EXPECT_TRUE(form.ButtonConvertClick());
    EXPECT_EQ(log.CountContaining(read), row.readsAtConvert);
    EXPECT_EQ(log.CountContaining("The ring data of '" + description + "' changed since it was chosen"),
              row.readsAtConvert);
    const std::string windowSummary = Summary(log, description);
    EXPECT_NE(windowSummary.find("' complete: "), std::string::npos) << windowSummary;

    // A fresh reading of the set as it stands now stores the same.
    TPConverterTable fresh;
    AddRingDataRows(fresh);
    TPUTCTime from;
    TPUTCTime to;
    ASSERT_TRUE(fresh.probeRingData(description, from, to));
    EXPECT_TRUE(fresh.convertRingData(description, dir_.Path(set + "-fresh.hds"), TPUTCTime::MinTime(),
                                      TPUTCTime::MaxTime(), 5));
    EXPECT_EQ(windowSummary, Summary(log, description));
  }
}

}  // namespace
}  // namespace Morvane::Forms
