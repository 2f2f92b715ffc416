// The main window's source time ranges: a database's range through the engine seam and a
// generated database exported from the window (bounds open until changed, UTC values, the
// autumn fold), a legacy file written by the legacy library, a memory-export file name, and a
// storage-group configuration with its selection dialog.
// The engine's headers come before Qt's, whose "slots" keyword they use as a name.
#include "HDB/Engine/THDBDataBase.h"
#include "support/ConvertChannelSupport.h"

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
#include <ctime>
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
#include "support/ScopedEnv.h"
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
  std::string SaveDestination(QWidget*, const std::string&, const std::string&, const std::string&) override { return {}; }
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
    // The fold and the local legacy times need a zone with daylight saving.
    env_.Set("TZ", "Europe/Berlin");
    tzset();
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

  TestSupport::ScopedEnv env_;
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
// without a range; one that does not open makes it unusable and hides the pickers with their UTC
// labels.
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
  // The UTC labels go with the pickers; "Data from:" and "Data to:" stay.
  EXPECT_FALSE(form.LabelUTC1->isVisible());
  EXPECT_FALSE(form.LabelUTC2->isVisible());
  EXPECT_TRUE(form.LabelDatenVon->isVisible() && form.LabelDatenBis->isVisible());
}

// A database with values at 1990-01-01 00:00:00.0000005 and in 2150, written by the engine.
std::string WriteEdgeDataBase(const std::string& path, const TPUTCTime& early, const TPUTCTime& late) {
  constexpr int64_t kChannel = 0x2000000000000011;
  ConvertTimeFrom = TPUTCTime::MinTime();
  ConvertTimeTo = TPUTCTime::MaxTime();
  if (!OpenHdsFile(path, false, 5)) return "not opened";
  HDB::TPWriteDataBase& database = *ConvertDataBase;
  bool written = TestSupport::AddConvertChannel(database, kChannel, early);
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
    if (row.from) {
      EXPECT_EQ(given_[0].from.count, Iso(row.from).count) << given_[0].from.ToShortString();
    }
    if (row.to) {
      EXPECT_EQ(given_[0].to.count, Iso(row.to).count) << given_[0].to.ToShortString();
    }
  }
}

}  // namespace
}  // namespace Morvane::Forms

namespace Morvane::Forms {
namespace {

// A legacy file written by the legacy library shows its range in local time (no UTC labels)
// with the pickers disabled.
TEST_F(Form1TimeRanges, ALegacyFileShowsItsLocalRangeDisabled) {
  Platform::TPSharedLibrary library;
  TMemFileFunctions functions;
  std::string error;
  ASSERT_TRUE(LoadMemFileFunctions(library, MORVANE_MEMFILE_LIBRARY, functions, error)) << error;
  const std::string path = dir_.Path("legacy.dwk");
  // Local date-times: 2024-07-01 12:00 and 15:00 (Berlin summer time), exact in binary.
  const double start = 45474.5;
  const double end = 45474.625;
  ASSERT_EQ(functions.MemFileAcquireHandle(2), 1);
  ASSERT_EQ(functions.MemFileCreateChannel(2, 7, "seven", "", "", 0, 10, 0, 0, 2), 1);
  ASSERT_EQ(functions.MemFileCreate(2, path.c_str(), "", start), 1);
  ASSERT_EQ(functions.MemFileWriteValue(2, 7, 1.5f, start + 1.0 / 86400, 1, 1), 1);
  ASSERT_EQ(functions.MemFileCloseCreated(2, end), 1);
  ASSERT_EQ(functions.MemFileReleaseHandle(2), 1);
  ReplaceMemFileFunctions(&functions);

  TForm1 form(table_, dialogs_);
  form.show();
  Choose(form, {path});
  // The library reports the end 5 ms past the largest time it holds.
  EXPECT_EQ(PickerTexts(form), (std::vector<std::string>{"2024-07-01", "12:00:00.000", "2024-07-01", "15:00:00.005"}));
  for (QWidget* picker : Pickers(form)) EXPECT_TRUE(picker->isVisible() && !picker->isEnabled());
  EXPECT_FALSE(form.LabelUTC1->isVisible());
  EXPECT_FALSE(form.LabelUTC2->isVisible());
  EXPECT_TRUE(form.ButtonConvert->isEnabled());
  // The library's handle was given back: it can be taken again.
  EXPECT_EQ(functions.MemFileAcquireHandle(1), 1);
  EXPECT_EQ(functions.MemFileReleaseHandle(1), 1);
}

struct NameRow {
  const char* what;
  std::string file;
  bool usable;
  std::vector<std::string> shown;  // the pickers' texts when usable
};

// A memory-export file shows the times of its own name in UTC, disabled; the folder's name is
// not searched; a name without a parsable time makes the source unusable.
TEST_F(Form1TimeRanges, AMemoryExportFileShowsTheTimesOfItsName) {
  using MemExportTest::At;
  using MemExportTest::SpanName;
  const std::string folder = "/m/old__fromtime__2001-01-01T00_00_00.000+00_00__totime__2001-01-02T00_00_00.000+00_00/";
  const NameRow rows[] = {
      {"its own name", folder + SpanName(At(8), At(9, 30)), true,
       {"2024-01-01", "08:00:00.000", "2024-01-01", "09:30:00.000"}},
      {"no start", folder + SpanName("garbage", At(9, 30)), false, {}},
      {"no end marker", "/m/data__fromtime__" + At(8) + ".memexport", false, {}},
  };
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::ScopedRecordingLog log;
    TForm1 form(table_, dialogs_);
    form.show();
    Choose(form, {row.file});
    EXPECT_EQ(form.ButtonConvert->isEnabled(), row.usable);
    EXPECT_EQ(log.CountContaining("Could not open file " + row.file), row.usable ? 0u : 1u);
    if (!row.usable) continue;
    EXPECT_EQ(PickerTexts(form), row.shown);
    for (QWidget* picker : Pickers(form)) EXPECT_TRUE(picker->isVisible() && !picker->isEnabled());
    EXPECT_TRUE(form.LabelUTC1->isVisible());
  }
}

// A storage-group configuration: the groups in file order, a name file missing gives
// "Group_0x" and the ID; the chosen group's export folder becomes the source list.
class Form1StorageGroups : public Form1TimeRanges {
 protected:
  void SetUp() override {
    Form1TimeRanges::SetUp();
    ReadDefaultDirectors();
    ASSERT_FALSE(ProgramFolders().measurement.empty());
  }
  void TearDown() override {
    ClearProgramFolders();
    Form1TimeRanges::TearDown();
  }
  // A tree in `name` with groups of IDs and names (empty: no name file), each with exports of
  // the given spans (hours and minutes of 2024-01-01 UTC); the configuration's path.
  struct Group {
    std::string id;
    std::string name;
    std::vector<std::pair<std::string, std::string>> spans;
  };
  std::string WriteTree(const std::string& name, const std::vector<Group>& groups) {
    const std::string top = dir_.Path(name);
    std::string list;
    for (const Group& group : groups) {
      list += "<StorageGroup ID=\"" + group.id + "\"/>";
      if (!group.name.empty()) {
        MemExportTest::WriteBytes(top + "/Config/" + group.id + ".xml",
                                  "<?xml version=\"1.0\"?>\n<Config><Channel><Name>" + group.name +
                                      "</Name></Channel></Config>\n");
      }
      for (const auto& [from, to] : group.spans) {
        MemExportTest::WriteBytes(top + "/mem/" + group.id + "/" + MemExportTest::SpanName(from, to), "");
      }
    }
    MemExportTest::WriteBytes(top + "/MemExportConfig.xml", "<?xml version=\"1.0\"?>\n<Device><MemExportConfig>" +
                                                                list + "</MemExportConfig></Device>\n");
    return top + "/MemExportConfig.xml";
  }
  // Answers the next selection dialog with `index`, recording what it showed.
  void AnswerSelection(QObject* context, int index) {
    QTimer::singleShot(0, context, [this, index] {
      auto* form = dynamic_cast<TSelectForm*>(QApplication::activeModalWidget());
      if (form == nullptr) return;
      selections_.push_back({form->windowTitle().toStdString(), form->Label->text().toStdString()});
      for (int i = 0; i < form->ComboBox->count(); ++i) {
        selections_.back().push_back(form->ComboBox->itemText(i).toStdString());
      }
      form->ComboBox->setCurrentIndex(index);
      QTest::mouseClick(form->Button1, Qt::LeftButton);
    });
  }
  // Each dialog shown: caption, question, then the entries.
  std::vector<std::vector<std::string>> selections_;
};

TEST_F(Form1StorageGroups, ThreeGroupsAskAndTheChosenFolderIsConverted) {
  using MemExportTest::At;
  const std::string config = WriteTree("three", {{"00000001", "First", {{At(1), At(2)}}},
                                                 {"0000ABCD", "", {{At(3), At(4)}}},
                                                 {"00000003", "Third", {{At(10), At(11, 30)}, {At(8), At(9)}}}});
  TForm1 form(table_, dialogs_);
  form.show();
  AnswerSelection(&form, 2);
  Choose(form, {config});
  ASSERT_EQ(selections_.size(), 1u);
  EXPECT_EQ(selections_[0], (std::vector<std::string>{"Select", "Selection of the storage group to be converted",
                                                       "First", "Group_0x0000ABCD", "Third"}));
  const std::string folder = dir_.Path("three") + "/mem/00000003/";
  EXPECT_EQ(form.State().sources, std::vector<std::string>{folder});
  EXPECT_EQ(form.AdvEditSourceName->text().toStdString(), config) << "the source field keeps the path";
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), ProgramFolders().measurement + "Third.hds");
  EXPECT_EQ(PickerTexts(form), (std::vector<std::string>{"2024-01-01", "08:00:00.000", "2024-01-01", "11:30:00.000"}));
  for (QWidget* picker : Pickers(form)) EXPECT_TRUE(picker->isVisible() && picker->isEnabled());
  EXPECT_TRUE(form.LabelUTC1->isVisible());
  ASSERT_TRUE(form.ButtonConvert->isEnabled());

  given_.clear();
  EXPECT_TRUE(form.ButtonConvertClick());
  ASSERT_EQ(given_.size(), 1u);
  EXPECT_EQ(given_[0].source, folder);
  EXPECT_EQ(given_[0].from.count, Iso("2024-01-01T08:00:00Z").count) << "untouched: the group's own span";
  EXPECT_EQ(given_[0].to.count, Iso("2024-01-01T11:30:00Z").count);
}

// One group asks nothing; a single export whose start equals its end is refused; group names
// that climb or start at the root stay in the measurement folder.
TEST_F(Form1StorageGroups, OneGroupAnEmptySpanAndNamesThatLeaveTheFolder) {
  using MemExportTest::At;
  TestSupport::ScopedRecordingLog log;
  TForm1 form(table_, dialogs_);
  form.show();
  AnswerSelection(&form, 0);
  Choose(form, {WriteTree("one", {{"00000007", "Seven", {{At(5), At(6)}}}})});
  QCoreApplication::processEvents();
  EXPECT_TRUE(selections_.empty()) << "one group: no dialog";
  EXPECT_TRUE(form.ButtonConvert->isEnabled());
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), ProgramFolders().measurement + "Seven.hds");

  const std::string still = WriteTree("still", {{"00000008", "Still", {{At(5), At(5)}}}});
  Choose(form, {still});
  EXPECT_FALSE(form.ButtonConvert->isEnabled());
  EXPECT_EQ(log.CountContaining("Could not open file " + still), 1u);

  const std::string climbing =
      WriteTree("climbing", {{"00000001", "../../x", {{At(1), At(2)}}}, {"00000002", "/etc/x", {{At(1), At(2)}}}});
  const std::filesystem::path measurement(ProgramFolders().measurement);
  for (const int index : {0, 1}) {
    SCOPED_TRACE(index);
    AnswerSelection(&form, index);
    Choose(form, {climbing});
    const std::filesystem::path dest(form.AdvEditDestName->text().toStdString());
    EXPECT_EQ(dest.parent_path(), measurement.parent_path()) << dest;
    EXPECT_EQ(dest.extension(), ".hds");
    EXPECT_TRUE(form.ButtonConvert->isEnabled());
  }
  EXPECT_EQ(selections_.size(), 2u);
}

}  // namespace
}  // namespace Morvane::Forms
