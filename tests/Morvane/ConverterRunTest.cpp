// Runs of the program's run function with a fake importer that writes through the real engine
// and a fake export that reads through the conversion's group: a full disk in the part writes
// exits 1, lost derived data only exits 0 with a Warning, an export whose read failed exits 1.
#include "Morvane/ConverterRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileFaultPlan.h"
#include "ScriptedFront.h"
#include "support/ConvertChannelSupport.h"
#include "support/ReadBackSupport.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace Morvane {
namespace {

constexpr int64_t kChannel = 0x5300000000000001;
constexpr int kValues = 50;
constexpr int64_t kSecondNs = 1'000'000'000;
const int64_t kStart = TPUTCTime::FromParts(2021, 3, 10, 0, 0, 0, 0, 0, 0, true).count;

// The fake importer: one channel with its configuration and kValues doubles a second apart into
// the destination database; `opened` runs once the database is open.
bool ImportValues(const std::string& dest, const std::function<void(HDB::TPWriteDataBase&)>& opened) {
  ConvertTimeFrom = ValueFrameTest::At(kStart - kSecondNs);
  ConvertTimeTo = TPUTCTime::MaxTime();
  if (!OpenHdsFile(dest, false, 5)) return false;
  HDB::TPWriteDataBase& database = *ConvertDataBase;
  if (opened) opened(database);
  bool handed = TestSupport::AddConvertChannel(database, kChannel, ValueFrameTest::At(kStart - kSecondNs));
  for (int n = 0; handed && n < kValues; ++n) {
    while (database.GetFull()) usleep(1000);
    handed = database.AddValue(Client::TPValue::NewDouble(kChannel, ValueFrameTest::At(kStart + n * kSecondNs),
                                                          Client::TPValueState::ScalarPayload,
                                                          Client::TPValueKind::Sample, n * 0.5),
                               ConvertGroupId);
  }
  return CloseHdsFile() && handed;
}

// The fake export: one read of the group over the range, drained; true whatever the read's result.
bool ExportByReading(HDB::TPWriteDataBase* database, int64_t groupId, TPUTCTime from, TPUTCTime to, int& read) {
  database->SetReadBufferFullCount(groupId, ReadBack::kFullCount);
  if (!database->StartData(groupId, from, to, 1, ReadBack::kAllTypes, ReadBack::kSamples, 0, 0)) return false;
  ReadBack::SPSleepPump pump;
  ReadBack::PumpUntil(pump, [&] {
    const bool finished = database->IsReadFinished(groupId);
    Common::TPValueList drained;
    database->ReadValueBuffer(groupId, drained);
    for (Client::TPValue* value : drained) {
      ++read;
      Client::TPValue::Release(value);
    }
    return finished && drained.empty();
  });
  return true;
}

// Every part read fails as on a damaged frame.
int FailEveryPartRead(HDB::TPDataFile&, int64_t) { return HDB::HDBERR_PART_NOT_READY; }

class ConverterRun : public ::testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBDataBaseStartup();
    HDB::HDBWriteStartup();
    RegisterMorvaneMessages();
    env_.Set("KELDRUN_REGISTRY_DIR", dir_.Path("registry"));
  }
  void TearDown() override {
    Platform::SetFileFaults(nullptr);
    HDB::TPDataFile::ReadValuesSeam = nullptr;
  }

  // One run with the arguments and the configuration file in the test's folder.
  // `front` null: a console front writing to nothing.
  int Run(std::vector<std::string> arguments, const TPConverterTable& table, TPConversionFront* front = nullptr) {
    arguments.insert(arguments.end(), {"-c", dir_.Path("conf")});
    const int sink = open("/dev/null", O_WRONLY);
    TPConsoleFront console(sink);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int code = RunConverter(arguments, table, front != nullptr ? *front : console, out, err);
    std::fclose(out);
    std::fclose(err);
    close(sink);
    return code;
  }

  std::string Source(const std::string& name) {
    std::ofstream(dir_.Path(name)) << "x";
    return dir_.Path(name);
  }

  size_t Lines(int priority, const char* key) {
    const std::string format = GlobalTranslator().Translate(key, LANGUAGE_ENGLISH);
    const std::string head = format.substr(0, format.find('%'));
    size_t count = 0;
    for (const auto& entry : entries_) count += entry.priority == priority && entry.text.rfind(head, 0) == 0;
    return count;
  }

  TestSupport::TempDir dir_;
  TestSupport::ScopedEnv env_;
  TestSupport::ScopedRecordingLog log_;
  std::vector<TestSupport::LogEntry> entries_;
};

// A full disk under the part writes loses raw values (the database ends in a fatal error): the
// close fails and the run exits 1. Derived data lost alone (a mean store's refusal) is a Warning
// and the run exits 0.
TEST_F(ConverterRun, LossesInThePartWritesDecideTheExitCode) {
  Platform::TPFileFaultPlan fullDisk;
  std::string problem;
  ASSERT_TRUE(fullDisk.Parse("write:.hds:fail=ENOSPC,p=1", problem)) << problem;
  struct Row {
    const char* name;
    std::function<void(HDB::TPWriteDataBase&)> opened;
    int code;
    int priority;
    const char* key;
  };
  const Row rows[] = {
      {"full disk in the part writes", [&](HDB::TPWriteDataBase&) { Platform::SetFileFaults(&fullDisk); },
       kExitFailed, LOG_ERROR, kValuesLost},
      {"derived data only",
       [](HDB::TPWriteDataBase& database) {
         database.ReportLostValues(kChannel, kStart, kStart, 3, "a mean part refused them",
                                   HDB::TPLostValueKind::DerivedMeans);
       },
       kExitConverted, LOG_WARNING, kDerivedLost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TPConverterTable table;
    table.convertDwkFile = [&](const std::string&, const std::string& dest, const TPConversionOptions&) {
      return ImportValues(dest, row.opened);
    };
    log_.Take();
    EXPECT_EQ(Run({Source("a.dwk"), "-d", dir_.Path(std::string(row.name) + ".hds")}, table), row.code);
    Platform::SetFileFaults(nullptr);
    entries_ = log_.Take();
    EXPECT_EQ(Lines(row.priority, row.key), 1u);
    EXPECT_EQ(Lines(LOG_ERROR, kNotAllFilesConverted), row.code == kExitFailed ? 1u : 0u);
  }
  EXPECT_GE(fullDisk.Fired(0), 1) << "the plan met no write";
}

// An export that reads through the conversion's group and answers true still fails the run
// when the read failed (a damaged frame): FILE_READ_ERROR, exit 1. Read intact: exit 0.
TEST_F(ConverterRun, AFailedReadOfTheExportExitsOne) {
  TPConverterTable table;
  table.convertDwkFile = [](const std::string&, const std::string& dest, const TPConversionOptions&) {
    return ImportValues(dest, {});
  };
  const std::string database = dir_.Path("data.hds");
  ASSERT_EQ(Run({Source("a.dwk"), "-d", database}, table), kExitConverted);
  int read = 0;
  table.convertToASCII = [&](const std::string&, HDB::TPWriteDataBase* db, int64_t group, TPUTCTime from,
                             TPUTCTime to, Common::TPXMLNode*, bool, bool, bool, int64_t) {
    return ExportByReading(db, group, from, to, read);
  };
  struct Row {
    const char* name;
    bool damaged;
    int code;
  };
  for (const Row& row : {Row{"intact", false, kExitConverted}, Row{"damaged", true, kExitFailed}}) {
    SCOPED_TRACE(row.name);
    read = 0;
    HDB::TPDataFile::ReadValuesSeam = row.damaged ? FailEveryPartRead : nullptr;
    log_.Take();
    EXPECT_EQ(Run({database, "-a"}, table), row.code);
    HDB::TPDataFile::ReadValuesSeam = nullptr;
    entries_ = log_.Take();
    EXPECT_EQ(Lines(LOG_ERROR, "FILE_READ_ERROR"), row.damaged ? 1u : 0u);
    if (!row.damaged) {
      EXPECT_GE(read, kValues);
    }
  }
}

// A ring-data run whose range dialog is cancelled converts nothing and exits 1; the one Error is
// the run's own NOT_ALL_FILES_CONVERTED. Confirmed untouched, the same run exits 0.
TEST_F(ConverterRun, ACancelledRingRangeExitsOne) {
  const std::string source = Source("ring.ExternalDataStorage-xml");
  int calls = 0;
  TPConverterTable table;
  table.probeRingData = [](const std::string&, TPUTCTime&, TPUTCTime&) { return true; };
  table.convertRingData = [&](const std::string&, const std::string&, TPUTCTime, TPUTCTime, uint8_t) {
    ++calls;
    return true;
  };
  for (const bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    FrontTest::ScriptedFront front;
    front.ringConfirmed = confirmed;
    calls = 0;
    log_.Take();
    EXPECT_EQ(Run({source, "-r"}, table, &front), confirmed ? kExitConverted : kExitFailed);
    entries_ = log_.Take();
    EXPECT_EQ(front.ringRangeAsked, 1);
    EXPECT_EQ(calls, confirmed ? 1 : 0);
    // The run's box, reported headless as a User line, aside.
    std::erase_if(entries_, [](const auto& entry) { return entry.logClass == LOG_CLASS_USER; });
    size_t errors = 0;
    for (const auto& entry : entries_) errors += entry.priority <= LOG_ERROR;
    EXPECT_EQ(errors, confirmed ? 0u : 1u);
    EXPECT_EQ(Lines(LOG_ERROR, kNotAllFilesConverted), confirmed ? 0u : 1u);
  }
}

// Which range reaches an export: an interactive run with one database source takes the
// front's range (in UTC); an automatic run, several sources or a range without bounds take
// the database's first and last time.
TEST_F(ConverterRun, TheExportRangeByRunMode) {
  TPConverterTable table;
  table.convertDwkFile = [](const std::string&, const std::string& dest, const TPConversionOptions&) {
    return ImportValues(dest, {});
  };
  const std::string first = dir_.Path("first.hds");
  const std::string second = dir_.Path("second.hds");
  ASSERT_EQ(Run({Source("a.dwk"), "-d", first}, table), kExitConverted);
  ASSERT_EQ(Run({Source("a.dwk"), "-d", second}, table), kExitConverted);
  struct Range {
    int64_t from, to;
    bool operator==(const Range&) const = default;
  };
  std::vector<Range> reached;
  table.convertToASCII = [&](const std::string&, HDB::TPWriteDataBase*, int64_t, TPUTCTime from, TPUTCTime to,
                             Common::TPXMLNode*, bool, bool, bool, int64_t) {
    EXPECT_EQ(from.zone, 0);
    EXPECT_EQ(to.zone, 0);
    reached.push_back({from.count, to.count});
    return true;
  };
  const Range chosen{kStart + 10 * kSecondNs, kStart + 20 * kSecondNs};
  ASSERT_TRUE(OpenHdsFile(first, true, 5));
  const Range whole{ConvertDataBase->GetFirstTime().count, ConvertDataBase->GetLastTime().count};
  ASSERT_TRUE(CloseHdsFile());
  EXPECT_EQ(whole.from, kStart);
  EXPECT_GE(whole.to, kStart + (kValues - 1) * kSecondNs);
  struct Row {
    const char* name;
    bool autoRun;
    bool bounded;
    std::vector<std::string> sources;
    std::vector<Range> reached;
  };
  const Row rows[] = {
      {"interactive, one source", false, true, {first}, {chosen}},
      {"interactive, no bound", false, false, {first}, {whole}},
      {"automatic", true, true, {first}, {whole}},
      {"interactive, two sources", false, true, {first, second}, {whole, whole}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrontTest::ScriptedFront front;
    front.rangeBounded = row.bounded;
    front.rangeFrom = ValueFrameTest::At(chosen.from);
    front.rangeTo = ValueFrameTest::At(chosen.to);
    SetConversionFront(&front);
    SourceFileList = row.sources;
    reached.clear();
    TPConversionOptions options;
    options.autoRun = row.autoRun;
    options.toCsv = true;
    EXPECT_TRUE(ConvertFiles(options, table));
    SetConversionFront(nullptr);
    SourceFileList.clear();
    EXPECT_EQ(reached, row.reached);
  }
}

// A help text that cannot be written (a full device) exits 1 with an Error that names the
// system's reason; written, it exits 0.
TEST_F(ConverterRun, AHelpTextThatCannotBeWrittenExitsOne) {
  const int sink = open("/dev/null", O_WRONLY);
  TPConsoleFront console(sink);
  std::FILE* err = std::tmpfile();
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(RunConverter(std::vector<std::string>{"-h"}, TPConverterTable{}, console, full, err), kExitFailed);
  std::fclose(full);
  entries_ = log_.Take();
  ASSERT_EQ(Lines(LOG_ERROR, kHelpNotWritten), 1u);
  EXPECT_EQ(entries_.back().text, "The help text could not be written: No space left on device");
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(RunConverter(std::vector<std::string>{"-h"}, TPConverterTable{}, console, out, err), kExitConverted);
  EXPECT_GT(std::ftell(out), 0);
  std::fclose(out);
  std::fclose(err);
  close(sink);
}

}  // namespace
}  // namespace Morvane
