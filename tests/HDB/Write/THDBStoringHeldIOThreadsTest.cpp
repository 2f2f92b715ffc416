// Storing while a test step holds the IO worker: values parked for a part held in its open whose
// open then fails for good, and container saves in flight while a flush waits for the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "HDB/Engine/THDBGlobals.h"
#include "Platform/FileSystem.h"
#include "support/FileDirTestSupport.h"
#include "support/MarkerValueSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kChannel = 0x3300000000000001;

// Once armed, writes and size changes of the files whose paths hold `marker` fail.
class FailingPartWrites : public Platform::FileFaults {
 public:
  explicit FailingPartWrites(std::string marker) : marker_(std::move(marker)) { Platform::SetFileFaults(this); }
  ~FailingPartWrites() override { Platform::SetFileFaults(nullptr); }

  bool FailOpen(const std::string&) override { return false; }
  void Opened(const std::string& path, int handle, bool) override {
    const std::lock_guard<std::mutex> hold(lock_);
    if (path.find(marker_) != std::string::npos) handles_.push_back(handle);
  }
  bool FailWrite(int handle) override { return Fails(handle); }
  bool FailSetSize(int handle) override { return Fails(handle); }

  std::atomic<bool> armed{false};
  std::atomic<int> failed{0};

 private:
  bool Fails(int handle) {
    if (!armed.load()) return false;
    const std::lock_guard<std::mutex> hold(lock_);
    const bool fail = std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
    failed += fail;
    return fail;
  }

  const std::string marker_;
  std::mutex lock_;
  std::vector<int> handles_;
};

// A running database with one storing group.
class StoringHeldIOThreads : public testing::Test {
 protected:
  StoringHeldIOThreads() { HDB::HDBWriteStartup(); }
  // Opens the database read-write and starts the storage of a group of the channels; its ID.
  int64_t OpenStoring(bool multi, const std::vector<int64_t>& channels) {
    EXPECT_TRUE(StoringTest::OpenAndWait(db, dir.Path("line1"), multi));
    const int64_t groupId = StoringTest::MakeGroup(db, channels);
    EXPECT_TRUE(db.StartStorage(groupId, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
    return groupId;
  }

  TestSupport::TempDir dir;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
};

// Two parts held in their open with values parked for them; the second part's open then fails
// for good: the flush queued meanwhile reports 1, nothing stays queued and, as no flush
// completed, every value handed over is counted lost in the failure record, each once (also one
// that a pass stored into the first part meanwhile).
TEST_F(StoringHeldIOThreads, AHeldPartWhoseOpenFailsMakesTheFlushReportOne) {
  const int64_t groupId = OpenStoring(true, {kChannel});
  FailingPartWrites faults("2011-07-22");
  int64_t flushId = 0;
  {
    EngineTest::ThreadGate gate(db, EngineTest::ThreadGate::Worker::IO);
    for (const int64_t day : {FileDirTest::kJuly21, FileDirTest::kJuly21 + FileDirTest::kDayNs}) {
      for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(db.AddValue(TPValue::NewDouble(kChannel, ValueFrameTest::At(day + i * kSecondNs),
                                                   TPValueState::ScalarPayload, TPValueKind::Sample, i),
                                groupId));
      }
    }
    int parked = 0;
    ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] { parked = db.DoAddValues(true); }));
    EXPECT_GT(parked, 0) << "both parts wait for their opens";
    EXPECT_EQ(db.QueuedTimes().size(), 4u);
    faults.armed = true;
    ASSERT_EQ(db.Flush(&flushId), -1);
  }
  ASSERT_TRUE(db.WaitReport(flushId));
  EXPECT_EQ(db.Report(flushId), 1);
  EXPECT_GT(faults.failed.load(), 0);
  EXPECT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsClosed; }));
  faults.armed = false;
  EXPECT_TRUE(db.QueuedTimes().empty());
  EXPECT_EQ(db.AddQueueBytes.load(), 0);
  const HDB::SPFailureRecord record = db.GetFailureRecord();
  EXPECT_EQ(record.FatalErrors, 1u);
  EXPECT_EQ(record.TotalLostValues(), 4u);
}


// Container saves in flight: a flush with the IO worker held leaves one save per value container
// pending (the no-mean store's save is none of them), and none once the flush has reported.
TEST_F(StoringHeldIOThreads, PendingSavesCountContainerSavesInFlight) {
  const int64_t marked = kChannel + 3;
  const int64_t groupId = OpenStoring(false, {kChannel, kChannel + 1, kChannel + 2, marked});
  const TPUTCTime at = ValueFrameTest::At(FileDirTest::kJuly21 + kSecondNs);
  for (int channel = 0; channel < 3; ++channel) {
    ASSERT_TRUE(db.AddValue(
        TPValue::NewDouble(kChannel + channel, at, TPValueState::ScalarPayload, TPValueKind::Sample, 1.0), groupId));
  }
  db.Queue(TestSupport::MarkerValue(marked, at, "start"));
  ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] { db.DoAddValues(true); }));
  EXPECT_TRUE(db.QueuedTimes().empty());
  EXPECT_EQ(db.PendingContainerSaves.load(), 0);
  int64_t flushId = 0;
  {
    EngineTest::ThreadGate gate(db, EngineTest::ThreadGate::Worker::IO);
    ASSERT_EQ(db.Flush(&flushId), -1);
    EXPECT_TRUE(EngineTest::WaitUntil([&] { return db.PendingContainerSaves.load() >= 3; }));
    // The flush's steps on the database thread have run; their saves wait for the IO worker.
    ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [] {}));
    EXPECT_EQ(db.PendingContainerSaves.load(), 3);
    EXPECT_EQ(db.Report(flushId), -1);
  }
  ASSERT_TRUE(db.WaitReport(flushId));
  EXPECT_EQ(db.Report(flushId), 0);
  EXPECT_EQ(db.PendingContainerSaves.load(), 0);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
  EXPECT_FALSE(db.GetFailureRecord().Failing());
}

}  // namespace
