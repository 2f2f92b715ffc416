// Fault cases of a running database, one table row each. A full disk or quota (ENOSPC, EDQUOT)
// at the n-th write of the directory file or of a header frame during a flush: retried, the
// flush reports 0 and every value reads back; lasting, the database is fatal, the flush reports
// 1, nothing is written after the failure and every value an earlier flush acknowledged reads
// back. Failing opens (EACCES or EIO on a part file, a three-file part without its .hdv, or
// without its .hdm while the header names markers in it, a folder where a part file should
// be): the open or the read fails with a report and every file stays byte for byte as it was;
// read-only, the part without its .hdm still gives its raw value. Each case ends with the
// process's descriptors and threads at their count from its start.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HDB/File/THDBFileFrame.h"
#include "Platform/FileFaultPlan.h"
#include "support/FaultCaseSupport.h"
#include "support/FileDirTestSupport.h"
#include "support/FileRecordSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/MarkerValueSupport.h"
#include "support/ValueFrameTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using LifeCycleTest::LifeDataBase;
using LifeCycleTest::RunningDataBase;
using Values = std::vector<std::pair<int64_t, float>>;

constexpr int64_t kChannel = 0x52;
constexpr int64_t kReadGroup = 0x5201;
constexpr int64_t kFirstTime = FileDirTest::kJuly21 + FileDirTest::kMinuteNs;
constexpr int64_t kSecondTime = kFirstTime + FileDirTest::kSecondNs;
constexpr int64_t kNoReport = -100;
// A flush still pending after 25 ticks reports its progress; only its end counts.
constexpr int64_t kFlushProgressReport = -2;
constexpr int kFlushNotOpen = 12;

// The plan set as the file seam for the scope, with the frame layer's retries not waiting.
class ArmedPlan {
 public:
  explicit ArmedPlan(const std::string& text) : saved_(HDB::SetFrameRetrySleep([](unsigned) {})) {
    std::string problem;
    EXPECT_TRUE(plan.Parse(text, problem)) << problem;
  }
  ~ArmedPlan() {
    Platform::SetFileFaults(nullptr);
    HDB::SetFrameRetrySleep(saved_);
  }
  void Arm() { Platform::SetFileFaults(&plan); }

  Platform::TPFileFaultPlan plan;

 private:
  HDB::TPRetrySleep saved_;
};

// Hands a value of kChannel to the part of its time (opened first when it is new). The part is
// looked up again for the value: a fatal error in between closes the database and its parts.
bool AddOne(LifeDataBase& db, bool multi, int64_t time, float number, bool marker = false) {
  // Database thread: the part while the database is open.
  const auto partOf = [&]() -> HDB::TPDataFile* {
    if (db.State.load() != HDB::dsOpen) return nullptr;
    if (!multi) return db.SingleDataFile();
    HDB::TPDataFile* part = nullptr;
    int64_t at = time;
    if (HDB::TPFileDirFile* directory = db.DirectoryFile()) directory->GetWritePart(&at, &part);
    return part;
  };
  EngineTest::RunOnDataBaseThread(db, [&] { partOf(); });
  if (!FaultCase::WatchedWait(db, [&] { return db.TicketCount() == 0; }, "the part's open")) return false;
  bool added = false;
  EngineTest::RunOnDataBaseThread(db, [&] {
    HDB::TPDataFile* part = partOf();
    Client::TPValue* value = marker ? TestSupport::MarkerValue(kChannel, ValueFrameTest::At(time), "mark")
                                    : ValueContainerTest::Float(kChannel, time, number);
    added = part && part->AddValue(value);
    if (!added) Client::TPValue::Release(value);
  });
  return added;
}

// Asks for a flush and waits for its report: the result, kNoReport when none came or the
// request was refused (its answer in `answer`).
int64_t FlushAndWait(LifeDataBase& db, int& answer) {
  int64_t id = 0;
  answer = db.Flush(&id);
  int64_t result = kNoReport;
  if (answer != -1) return result;
  FaultCase::WatchedWait(
      db,
      [&] {
        for (const auto& [reported, value] : db.Reports()) {
          if (reported == id && value != kFlushProgressReport) result = value;
        }
        return result != kNoReport;
      },
      "the flush's report");
  return result;
}

// Waits under the watchdog until the database is closed and its tickets are gone.
void WaitClosed(LifeDataBase& db) {
  FaultCase::WatchedWait(db, [&] { return db.State.load() == HDB::dsClosed && db.TicketCount() == 0; }, "the close");
}

// Takes the values read into the group.
void TakeValues(HDB::TPHistoricalDataBase& db, Values& values) {
  for (Client::TPValue* value : ValueContainerTest::Drain(db, kReadGroup)) {
    values.emplace_back(value->timeNs, static_cast<float>(value->GetDouble()));
    Client::TPValue::Release(value);
  }
}

// The values of kChannel in the database "line1" of the folder, read through a read-only part
// (single file) or the directory's parts; the log's report lines in `problems`.
Values ReadBack(const std::string& folder, bool multi, size_t& problems) {
  TestSupport::ScopedRecordingLog log;
  Values values;
  const int64_t from = kFirstTime - FileDirTest::kMinuteNs;
  const int64_t to = kSecondTime + FileDirTest::kDayNs;
  if (multi) {
    FileDirTest::DirDataBase db({.readOnly = true}, folder);
    if (db.Open().result == 0 && db.State.load() != HDB::dsFatalError) {
      ValueContainerTest::AddReadGroup(db, kReadGroup, {kChannel}, {.begin = from, .end = to});
      for (int64_t time = from; time <= to && db.State.load() != HDB::dsFatalError;) {
        HDB::TPDataFile* part = db.ReadPart(time, time, to);
        if (!part) break;
        DataFileTest::RunChain(db, [&] { return part->ReadValues(0, kReadGroup); });
        TakeValues(db, values);
        time = part->GetEnd() + 1;
      }
    }
  } else {
    DataFileTest::PartDataBase db({.readOnly = true});
    std::unique_ptr<HDB::TPDataFile> part = DataFileTest::NewPart(db, folder + "/line1");
    if (DataFileTest::Open(db, *part).result == 0 && db.State.load() != HDB::dsFatalError) {
      ValueContainerTest::AddReadGroup(db, kReadGroup, {kChannel}, {.begin = from, .end = to});
      DataFileTest::RunChain(db, [&] { return part->ReadValues(0, kReadGroup); });
      TakeValues(db, values);
    }
  }
  problems = LifeCycleTest::CountTexts(log, "rror");
  return values;
}

// --- A full disk or quota during a flush.

struct SPFlushFaultCase {
  const char* name;
  bool multi;
  const char* rule;  // armed once a first flush acknowledged the first value
  bool fatal;
  bool nextPart = false;  // the second value goes into the next day's part, made under the rule
};

class FlushWriteFaults : public ::testing::TestWithParam<SPFlushFaultCase> {};

TEST_P(FlushWriteFaults, RetriedFailuresLoseNothingAndLastingOnesAreFatal) {
  const SPFlushFaultCase& c = GetParam();
  HDB::HDBWriteStartup();
  const FaultCase::SPProcessCounts baseline = FaultCase::CountProcess();
  TestSupport::TempDir dir;
  const std::string record = dir.Path("record");
  int64_t flushed = kNoReport;
  bool accepted = false;  // the second value
  const int64_t secondTime = c.nextPart ? kSecondTime + FileDirTest::kDayNs : kSecondTime;
  {
    ArmedPlan armed(std::string(c.rule) + ";record:" + record);
    RunningDataBase running;
    LifeDataBase& db = running.db;
    ASSERT_TRUE(LifeCycleTest::OpenWritable(db, dir.Path("line1"), c.multi));
    ASSERT_TRUE(AddOne(db, c.multi, kFirstTime, 1.5f));
    int answer = 0;
    ASSERT_EQ(FlushAndWait(db, answer), 0);
    accepted = c.nextPart || AddOne(db, c.multi, secondTime, 2.5f);
    {
      // Armed behind the gate: the database thread's own work must not meet the fault first.
      EngineTest::ThreadGate gate(db);
      armed.Arm();
    }
    if (c.nextPart) accepted = AddOne(db, c.multi, secondTime, 2.5f);
    // A new part that the rule stopped takes no value: the failure, fatal, closed the database.
    EXPECT_TRUE(accepted || c.fatal);
    flushed = FlushAndWait(db, answer);
    EXPECT_GT(armed.plan.Fired(0), 0) << "the rule never fired";
    if (c.fatal) {
      // A save of the timer may meet the fault first: the flush then finds the database closed.
      EXPECT_TRUE(flushed == 1 || answer == kFlushNotOpen) << "flush " << flushed << ", answer " << answer;
    } else {
      EXPECT_EQ(flushed, 0);
    }
    if (c.fatal) {
      WaitClosed(db);
      EXPECT_EQ(db.PreviousState.load(), HDB::dsFatalError);
    } else {
      EXPECT_EQ(db.State.load(), HDB::dsOpen);
      EXPECT_TRUE(LifeCycleTest::CloseAndWait(db));
    }
    const HDB::SPFailureRecord failures = db.GetFailureRecord();
    EXPECT_EQ(failures.FatalErrors, c.fatal ? 1u : 0u);
    std::printf("%s (%s): flush %lld, fatal errors %u, lost values %llu, first error \"%s\"\n", c.name, c.rule,
                static_cast<long long>(flushed), failures.FatalErrors,
                static_cast<unsigned long long>(failures.TotalLostValues()), failures.FirstError.c_str());
  }
  if (c.fatal) {
    const auto after = TestSupport::ChangesAfterMark(TestSupport::ReadRecord(record), HDB::kWriteFenceMark);
    EXPECT_TRUE(after.empty()) << TestSupport::CallLines(after);
  }
  size_t problems = 0;
  const Values back = ReadBack(dir.Root(), c.multi, problems);
  // The second value may be back after a fatal flush too: its frame may have been written.
  const Values all{{kFirstTime, 1.5f}, {secondTime, 2.5f}};
  if (!accepted || (c.fatal && back.size() < all.size())) {
    EXPECT_EQ(back, Values{all.front()});
  } else {
    EXPECT_EQ(back, all);
  }
  EXPECT_EQ(problems, 0u);
  FaultCase::ExpectAtBaseline(baseline);
}

// Header frames lie at offset 32 of their file; a three-file part's header is in its .hdi.
const SPFlushFaultCase kFlushCases[] = {
    {"single file, header ENOSPC retried", false, "write:.hds:offset=32,at=1,times=4,fail=ENOSPC", false},
    {"single file, header ENOSPC lasting", false, "write:.hds:offset=32,at=1,times=5,fail=ENOSPC", true},
    {"single file, header EDQUOT lasting", false, "write:.hds:offset=32,at=1,times=5,fail=EDQUOT", true},
    {"multi-part, directory ENOSPC retried", true, "write:line1.hdd:at=1,times=2,fail=ENOSPC", false, true},
    {"multi-part, directory ENOSPC lasting", true, "write:line1.hdd:at=1,times=5,fail=ENOSPC", true, true},
    {"multi-part, directory EDQUOT second write", true, "write:line1.hdd:at=2,times=5,fail=EDQUOT", true, true},
    {"multi-part, part header EDQUOT retried", true, "write:.hdi:offset=32,at=1,times=3,fail=EDQUOT", false},
    {"multi-part, part header EDQUOT lasting", true, "write:.hdi:offset=32,at=1,times=5,fail=EDQUOT", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlushWriteFaults, ::testing::ValuesIn(kFlushCases));

// --- Failing opens.

enum class SPDamage { None, Removed, Folder };

struct SPOpenFaultCase {
  const char* name;
  bool multi;
  const char* fileEnd;  // the part file the case is about
  SPDamage damage;      // done to that file before the reopen
  const char* rule;     // armed for the reopen; empty for none
  // Without a rule a read-only read comes first: it reports the damage, or, where a listed
  // part has no index file, finds no part there (such a part counts as missing).
  bool readReports = true;
  bool marker = false;  // a marker beside the value: the part's no-mean chain, in its .hdm
  bool rawBack = false;  // the read-only read gives the value (its marker fails the read)
};

// The file of the folder whose name ends with `end`; empty when none does.
std::string FileEndingWith(const std::string& folder, const std::string& end) {
  for (const std::string& name : DataFileTest::FolderNames(folder)) {
    if (name.ends_with(end)) return folder + "/" + name;
  }
  return {};
}

class OpenFaults : public ::testing::TestWithParam<SPOpenFaultCase> {};

TEST_P(OpenFaults, FailedOpenIsReportedAndLeavesEveryFileAsItWas) {
  const SPOpenFaultCase& c = GetParam();
  HDB::HDBWriteStartup();
  const FaultCase::SPProcessCounts baseline = FaultCase::CountProcess();
  TestSupport::TempDir dir;
  {
    RunningDataBase running;
    ASSERT_TRUE(LifeCycleTest::OpenWritable(running.db, dir.Path("line1"), c.multi));
    ASSERT_TRUE(AddOne(running.db, c.multi, kFirstTime, 1.5f));
    if (c.marker) {
      ASSERT_TRUE(AddOne(running.db, c.multi, kFirstTime + FileDirTest::kSecondNs, 0, true));
    }
    ASSERT_TRUE(LifeCycleTest::CloseAndWait(running.db));
  }
  const std::string path = FileEndingWith(dir.Root(), c.fileEnd);
  ASSERT_FALSE(path.empty()) << c.fileEnd;
  if (c.damage != SPDamage::None) std::filesystem::remove(path);
  if (c.damage == SPDamage::Folder) std::filesystem::create_directory(path);
  const auto before = FaultCase::FolderBytes(dir.Root());
  if (*c.rule == '\0') {
    // Read-only: no value, or the value without its marker.
    size_t problems = 0;
    const Values expected = c.rawBack ? Values{{kFirstTime, 1.5f}} : Values{};
    EXPECT_EQ(ReadBack(dir.Root(), c.multi, problems), expected);
    EXPECT_EQ(problems > 0, c.readReports);
    FaultCase::ExpectUnchanged(before, dir.Root());
  }
  {
    ArmedPlan armed(c.rule);
    armed.Arm();
    // The converter's way first: a writable open of the database.
    TestSupport::ScopedRecordingLog log;
    RunningDataBase running;
    LifeDataBase& db = running.db;
    EXPECT_TRUE(db.Open(dir.Path("line1"), false, true, c.multi, false));
    const HDB::TPDataBaseState state = LifeCycleTest::Settled(db);
    if (state == HDB::dsOpen) {
      // The directory opened: the part's open, on the value's write, fails.
      EXPECT_TRUE(c.multi) << "a single-file database opened";
      EXPECT_FALSE(AddOne(db, c.multi, kFirstTime + 2 * FileDirTest::kSecondNs, 3.5f) &&
                   db.State.load() == HDB::dsOpen)
          << "the part took a value";
    }
    if (db.State.load() != HDB::dsClosed) db.Close();
    WaitClosed(db);
    EXPECT_GT(LifeCycleTest::CountTexts(log, "rror") + LifeCycleTest::CountTexts(log, "failed"), 0u)
        << "no report";
    const HDB::SPFailureRecord failures = db.GetFailureRecord();
    std::printf("%s: state %d, failed opens %u, fatal errors %u, first error \"%s\"\n", c.name, state,
                failures.FailedOpens, failures.FatalErrors, failures.FirstError.c_str());
    if (*c.rule != '\0') {
      EXPECT_GT(armed.plan.Fired(0), 0) << "the rule never fired";
    }
  }
  FaultCase::ExpectUnchanged(before, dir.Root());
  FaultCase::ExpectAtBaseline(baseline);
}

const SPOpenFaultCase kOpenCases[] = {
    {"single file, EACCES", false, ".hds", SPDamage::None, "open:.hds:at=1,times=1000,fail=EACCES"},
    {"single file, EIO", false, ".hds", SPDamage::None, "open:.hds:at=1,times=1000,fail=EIO"},
    {"three-file part, EACCES on the .hdv", true, ".hdv", SPDamage::None, "open:.hdv:at=1,times=1000,fail=EACCES"},
    {"three-file part, EIO on the .hdi", true, ".hdi", SPDamage::None, "open:.hdi:at=1,times=1000,fail=EIO"},
    {"three-file part without its .hdv", true, ".hdv", SPDamage::Removed, ""},
    {"three-file part without its .hdm, a marker stored", true, ".hdm", SPDamage::Removed, "", true, true, true},
    {"a folder in place of the .hdi", true, ".hdi", SPDamage::Folder, "", false},
    {"a folder in place of the single file", false, ".hds", SPDamage::Folder, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenFaults, ::testing::ValuesIn(kOpenCases));

}  // namespace
