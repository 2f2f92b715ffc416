// The main window's source time ranges: a database's range through the engine seam and a
// generated database exported from the window (bounds open until changed, UTC values, the
// autumn fold), a legacy file written by the legacy library, a memory-export file name, and a
// storage-group configuration with its selection dialog.
// The engine's headers come before Qt's, whose "slots" keyword they use as a name.
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Write/THDBWriteDataBase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <optional>

#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TSelectForm.h"
#include "Morvane/Legacy/MemFileLoader.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/SharedLibrary.h"
#include "support/MemExportTreeSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

using MemExportTest::Iso;

class QueuedSources : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override {
    if (chosen.empty()) return {};
    auto files = chosen.front();
    chosen.pop_front();
    return files;
  }
  std::string SaveDestination(QWidget*, const std::string&, const std::string&) override { return {}; }
  std::deque<std::vector<std::string>> chosen;
};

// What the fake exports and conversions were given.
struct SPGiven {
  std::string source;
  TPUTCTime from;
  TPUTCTime to;
};

// The pickers' texts: from-date, from-time, to-date, to-time.
std::vector<std::string> PickerTexts(const TForm1& form) {
  return {form.DateTimePickerFromDate->date().toString("yyyy-MM-dd").toStdString(),
          form.DateTimePickerFromTime->time().toString("HH:mm:ss.zzz").toStdString(),
          form.DateTimePickerToDate->date().toString("yyyy-MM-dd").toStdString(),
          form.DateTimePickerToTime->time().toString("HH:mm:ss.zzz").toStdString()};
}

std::vector<QWidget*> Pickers(const TForm1& form) {
  return {form.DateTimePickerFromDate, form.DateTimePickerFromTime, form.DateTimePickerToDate,
          form.DateTimePickerToTime};
}

// Types `digits` into a picker from its first section on, as a user does.
void TypeInto(QDateTimeEdit* picker, const char* digits) {
  picker->setFocus();
  picker->setSelectedSection(picker->sectionAt(0));
  QTest::keyClicks(picker, digits);
  QTest::keyClick(picker, Qt::Key_Return);
}

class Form1TimeRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    application_ = std::make_unique<TPQtApplication>(argc_, argv_);
    HDB::HDBDataBaseStartup();
    RegisterMorvaneMessages();
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    QuietMode = true;
    table_.tdmAvailable = [] { return true; };
    table_.convertToASCII = [this](const std::string& dest, HDB::TPWriteDataBase*, int64_t, TPUTCTime from,
                                   TPUTCTime to, Common::TPXMLNode*, bool, bool, bool, int64_t) {
      given_.push_back({dest, from, to});
      return true;
    };
    table_.convertMemExportDir = [this](const std::string& source, const std::string&, TPUTCTime from, TPUTCTime to,
                                        uint8_t) {
      given_.push_back({source, from, to});
      return true;
    };
  }
  void TearDown() override {
    QuietMode = false;
    ReplaceMemFileFunctions(nullptr);
    application_.reset();
  }
  void Choose(TForm1& form, std::vector<std::string> files) {
    dialogs_.chosen.push_back(std::move(files));
    form.ButtonOpenSource->click();
  }
  bool Reaches(const SPGiven& given, const TPUTCTime& time) const {
    return given.from.count <= time.count && time.count <= given.to.count;
  }

  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<TPQtApplication> application_;
  QueuedSources dialogs_;
  TPConverterTable table_;
  std::vector<SPGiven> given_;
  TestSupport::TempDir dir_;
};

// A database range of 1985 to 2150 read through the engine seam shows the pickers' limits in
// UTC, enabled for an export and disabled for DWK; a refused start keeps the source usable
// without a range; one that does not open makes it unusable.
TEST_F(Form1TimeRanges, DataBaseRangeThroughTheEngineSeam) {
  TestSupport::ScopedRecordingLog log;
  TForm1 form(table_, dialogs_);
  std::optional<TPHdsProbe> answer = TPHdsProbe::Open;
  bool inputsDisabled = false;
  bool closeRefused = false;
  form.SetHdsRangeProbe([&](const std::string& path, TPUTCTime& first, TPUTCTime& last,
                            const std::function<void()>& pump) {
    EXPECT_EQ(path, "/m/range.hds");
    pump();
    inputsDisabled = !form.ButtonOpenSource->isEnabled() && !form.DestinationFormatGroupBox->isEnabled();
    closeRefused = !form.close();
    first = TPUTCTime::FromParts(1985, 6, 1, 12, 0, 0, 0, 0, 0, true);
    last = TPUTCTime::FromParts(2150, 3, 1, 8, 0, 0, 0, 0, 0, true);
    return *answer;
  });
  form.show();
  Choose(form, {"/m/range.hds"});
  EXPECT_TRUE(inputsDisabled) << "inputs are disabled while the probe runs";
  EXPECT_TRUE(closeRefused) << "closing is refused while the probe runs";
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.ButtonOpenSource->isEnabled());
  EXPECT_EQ(PickerTexts(form), (std::vector<std::string>{"1990-01-01", "00:00:00.000", "2099-12-31", "00:00:00.000"}));
  for (QDateEdit* date : {form.DateTimePickerFromDate, form.DateTimePickerToDate}) {
    EXPECT_EQ(date->minimumDate(), QDate(1990, 1, 1));
    EXPECT_EQ(date->maximumDate(), QDate(2099, 12, 31));
  }
  EXPECT_TRUE(form.LabelUTC1->isVisible());
  EXPECT_TRUE(form.LabelUTC2->isVisible());
  EXPECT_TRUE(form.RadioButtonCSV->isChecked());
  for (QWidget* picker : Pickers(form)) EXPECT_TRUE(picker->isVisible() && picker->isEnabled());
  EXPECT_TRUE(form.ButtonConvert->isEnabled());

  form.RadioButtonDWK->click();
  for (QWidget* picker : Pickers(form)) EXPECT_FALSE(picker->isEnabled()) << "DWK re-reads with the pickers off";
  form.RadioButtonTXT->click();
  for (QWidget* picker : Pickers(form)) EXPECT_TRUE(picker->isEnabled()) << "an export after DWK enables them";

  answer = TPHdsProbe::Refused;
  Choose(form, {"/m/range.hds"});
  EXPECT_TRUE(form.ButtonConvert->isEnabled()) << "a refused start leaves the source usable";
  TPUTCTime from;
  TPUTCTime to;
  EXPECT_FALSE(form.SourceRange(from, to)) << "without a range of its own";
  EXPECT_EQ(log.CountContaining("Could not open file"), 0u);

  answer = TPHdsProbe::Failed;
  Choose(form, {"/m/range.hds"});
  EXPECT_FALSE(form.ButtonConvert->isEnabled());
  EXPECT_EQ(log.CountContaining("Could not open file /m/range.hds"), 1u);
  for (QWidget* picker : Pickers(form)) EXPECT_FALSE(picker->isVisible());
}

// A database with values at 1990-01-01 00:00:00.0000005 and in 2150, written by the engine.
std::string WriteEdgeDataBase(const std::string& path, const TPUTCTime& early, const TPUTCTime& late) {
  constexpr int64_t kChannel = 0x2000000000000011;
  ConvertTimeFrom = TPUTCTime::MinTime();
  ConvertTimeTo = TPUTCTime::MaxTime();
  if (!OpenHdsFile(path, false, 5)) return "not opened";
  HDB::TPWriteDataBase& database = *ConvertDataBase;
  HDB::TPHDBWriteChannelGroup* group = database.GetWriteGroupRef(ConvertGroupId);
  group->Lock();
  group->AddChannel(kChannel);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  auto* config = new Client::TPChannel(kChannel, 0);
  config->ChangeTime = early;
  bool written = database.AddChannelConfig(config, ConvertGroupId, early);
  double number = 1.0;
  for (const TPUTCTime& time : {early, late}) {
    written = written && database.AddValue(Client::TPValue::NewDouble(kChannel, time, Client::TPValueState::ScalarPayload,
                                                                      Client::TPValueKind::Sample, number++),
                                           ConvertGroupId);
  }
  const bool closed = CloseHdsFile();
  return written && closed ? "" : "not written";
}

struct ExportRow {
  const char* what;
  const char* fromDate;  // typed into the pickers; null: left untouched
  const char* fromTime;
  const char* toDate;
  const char* toTime;
  bool reachesEarly;
  bool reachesLate;
  const char* from;  // the UTC bounds the export gets when they were typed
  const char* to;
};

// Exported from the window: untouched pickers reach both values (the database's own first and
// last time); a changed start with an untouched end still reaches 2150; changed pickers give
// their UTC values, also the two halves of the autumn fold.
TEST_F(Form1TimeRanges, ExportsOfAGeneratedDataBase) {
  TestSupport::ScopedRecordingLog log;
  const std::string path = dir_.Path("edge.hds");
  const TPUTCTime early = Iso("1990-01-01T00:00:00.0000005Z");
  const TPUTCTime late = Iso("2150-06-01T12:00:00Z");
  ASSERT_EQ(WriteEdgeDataBase(path, early, late), "");
  const ExportRow rows[] = {
      {"untouched", nullptr, nullptr, nullptr, nullptr, true, true, nullptr, nullptr},
      {"start changed", nullptr, "000001", nullptr, nullptr, false, true, "1990-01-01T00:00:01Z", nullptr},
      {"end changed", nullptr, nullptr, "20991231", "235959", true, false, nullptr, "2099-12-31T23:59:59Z"},
      {"autumn fold", "20241027", "003000", "20241027", "013000", false, false, "2024-10-27T00:30:00Z",
       "2024-10-27T01:30:00Z"},
  };
  for (const ExportRow& row : rows) {
    SCOPED_TRACE(row.what);
    TForm1 form(table_, dialogs_);
    form.show();
    Choose(form, {path});
    ASSERT_TRUE(form.ButtonConvert->isEnabled());
    EXPECT_EQ(PickerTexts(form), (std::vector<std::string>{"1990-01-01", "00:00:00.000", "2099-12-31",
                                                            "00:00:00.000"}));
    if (row.fromDate) TypeInto(form.DateTimePickerFromDate, row.fromDate);
    if (row.fromTime) TypeInto(form.DateTimePickerFromTime, row.fromTime);
    if (row.toDate) TypeInto(form.DateTimePickerToDate, row.toDate);
    if (row.toTime) TypeInto(form.DateTimePickerToTime, row.toTime);
    given_.clear();
    EXPECT_TRUE(form.ButtonConvertClick());
    ASSERT_EQ(given_.size(), 1u);
    EXPECT_EQ(Reaches(given_[0], early), row.reachesEarly);
    EXPECT_EQ(Reaches(given_[0], late), row.reachesLate);
    if (row.from) EXPECT_EQ(given_[0].from.count, Iso(row.from).count) << given_[0].from.ToShortString();
    if (row.to) EXPECT_EQ(given_[0].to.count, Iso(row.to).count) << given_[0].to.ToShortString();
  }
}

}  // namespace
}  // namespace Morvane::Forms
