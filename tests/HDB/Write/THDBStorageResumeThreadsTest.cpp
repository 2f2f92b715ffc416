// Storage resumed after a fatal file error: a write group that asks for it (0x08) and stores
// without an end stores again when the same database object opens the database once more.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/FileFaultPlan.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using StoringTest::RunningDataBase;
using StoringTest::StoringDataBase;

constexpr int64_t kChannel = 0x3300000000000001;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kFirst = ValueFrameTest::kStart;
// A value handed over after the re-open.
constexpr int64_t kAfterReopen = kFirst + 60 * kSecondNs;
constexpr int64_t kOptionResume = 0x08;

TPValue* DoubleAt(int64_t ns, double number) {
  return TPValue::NewDouble(kChannel, ValueFrameTest::At(ns), TPValueState::ScalarPayload, TPValueKind::Sample,
                            number);
}

bool StorageStarted(StoringDataBase& db, int64_t groupId) {
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
  const bool started = (group->GetWriteSettings().Flags & HDB::TPHDBWriteChannelGroup::FlagStorageStarted) != 0;
  Client::TPChannelGroup::Release(group);
  return started;
}

struct ResumeCase {
  const char* name;
  bool resume;       // the group's option 0x08
  bool bounded;      // the window ends a day after the first value, else at MaxTime
  bool storesAgain;
};

class StorageResumeThreads : public testing::TestWithParam<ResumeCase> {};

// The first data sync of a flush fails: the database closes itself in the fatal state. The same
// object opens it again; only a group with the option and an open end stores again, over the
// whole time range, and its value reads back from the file.
TEST_P(StorageResumeThreads, AfterAFatalErrorAndAReopen) {
  const ResumeCase& c = GetParam();
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  const std::string path = dir.Path("line1");
  RunningDataBase running;
  StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, false));
  const int64_t groupId = StoringTest::MakeGroup(db, {kChannel});
  if (c.resume) {
    HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
    group->Lock();
    group->StorageOptions |= kOptionResume;
    group->Unlock();
    Client::TPChannelGroup::Release(group);
  }
  const TPUTCTime end = c.bounded ? ValueFrameTest::At(kFirst + 86'400 * kSecondNs) : TPUTCTime::MaxTime();
  ASSERT_TRUE(db.StartStorage(groupId, ValueFrameTest::At(kFirst), end, false));
  ASSERT_TRUE(StoringTest::HandOver(db, DoubleAt(kFirst, 1.0), groupId));
  {
    Platform::TPFileFaultPlan plan;
    std::string problem;
    ASSERT_TRUE(plan.Parse("sync:.hds:at=1,fail=EIO", problem)) << problem;
    Platform::SetFileFaults(&plan);
    int64_t flushId = 0;
    db.Flush(&flushId);
    const bool closed = EngineTest::WaitUntil(
        [&] { return db.State.load() == HDB::dsClosed && db.PreviousState.load() == HDB::dsFatalError; },
        std::chrono::seconds(60));
    Platform::SetFileFaults(nullptr);
    ASSERT_TRUE(closed) << "no fatal close";
    EXPECT_GT(plan.Fired(0), 0);
  }
  EXPECT_FALSE(StorageStarted(db, groupId));

  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, false));
  EXPECT_EQ(db.ResumeStorageGroupId.load(), 0);
  EXPECT_EQ(StorageStarted(db, groupId), c.storesAgain);
  // The resumed window is the whole time range: a value before the first window is taken too.
  EXPECT_EQ(StoringTest::HandOver(db, DoubleAt(kFirst - 3600 * kSecondNs, 3.0), groupId), c.storesAgain);
  EXPECT_EQ(StoringTest::HandOver(db, DoubleAt(kAfterReopen, 2.0), groupId), c.storesAgain);
  if (c.storesAgain) {
    int64_t flushId = 0;
    ASSERT_TRUE(db.StopStorage(groupId, &flushId));
    ASSERT_TRUE(db.WaitReport(flushId));
    EXPECT_EQ(db.Report(flushId), 0);
  }
  ASSERT_TRUE(StoringTest::CloseAndWait(db));

  // What reads back besides the first value (which the failed sync may or may not have kept),
  // as ms from it and payload; the closing value stands 1 ms after the newest value.
  const std::vector<StoringTest::ReadValue> read = StoringTest::ReadBack(dir.Root(), ".hds", false, {kChannel});
  std::vector<std::string> afterReopen;
  for (const StoringTest::ReadValue& value : read) {
    if (value.time != kFirst) afterReopen.push_back(std::to_string((value.time - kFirst) / kMs) + ":" + value.payload);
  }
  const std::vector<std::string> expected =
      c.storesAgain ? std::vector<std::string>{"-3600000:3", "60000:2", "60001:2"} : std::vector<std::string>{};
  EXPECT_EQ(afterReopen, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageResumeThreads,
                         testing::Values(ResumeCase{"ResumeOpenEnd", true, false, true},
                                         ResumeCase{"ResumeBoundedEnd", true, true, false},
                                         ResumeCase{"NoResume", false, false, false}),
                         [](const testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

}  // namespace
