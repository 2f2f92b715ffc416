// The timer's housekeeping with threads: ticks asked for from the test thread while producers
// hand buffers to a trigger group, another database runs cache passes, a reader takes statistics
// snapshots and the workers count the frames they load and store.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "support/EngineTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kChannelA = 0x3400000000000001;
constexpr int64_t kChannelB = 0x3400000000000002;
constexpr int64_t kTrigger = 0x3400000000000003;
// With values kMs apart, each producer covers 1.5 s of value time, and the trigger channel gets
// 150 values, one for every tenth buffer.
constexpr int kBuffers = 1'500;
constexpr uint32_t kTicks = 600;
constexpr int kCachePasses = 200;
constexpr int kSnapshots = 2'000;

// A development build whose tick count starts shortly before the statistics' phase; it counts
// its ticks and timer dumps.
class TickingDataBase : public StoringTest::StoringDataBase {
 public:
  explicit TickingDataBase(int64_t id = 1) : StoringDataBase(id) {
    DevelopmentBuild = true;
    // Starting at 170, the 600 ticks asked for carry the count to at least 770, past both 179 and
    // 479, where the test expects a statistics dump.
    TickCount = 170;
  }

  std::atomic<uint32_t> ticks{0};
  std::atomic<int> dumps{0};

 protected:
  void TimerSteps(uint32_t tick) override {
    // The base steps run before the count goes up, so a thread that sees the new count knows that
    // this tick's work is done.
    StoringDataBase::TimerSteps(tick);
    ticks.fetch_add(1);
  }
  void TimerDumpStatistics() override {
    StoringDataBase::TimerDumpStatistics();
    dumps.fetch_add(1);
  }
};

TPValue* Sample(int64_t channel, int64_t ns, double number) {
  return TPValue::NewDouble(channel, ValueFrameTest::At(ns), TPValueState::ScalarPayload, TPValueKind::Sample, number);
}

TEST(TimerThreads, TicksWithProducersCachePassesAndStatistics) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  EngineTest::Running<TickingDataBase> running;
  // The id differs from the default 1 that the ticking database takes.
  EngineTest::Running<EngineTest::TestDataBase> other(2);
  TickingDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, dir.Path("line2"), false));
  const int64_t groupId = StoringTest::MakeGroup(db, {kChannelA, kChannelB});
  {
    HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
    group->Lock();
    // Mode 2 follows the level of the trigger value: true opens the window and false closes it, so
    // kTrigger alone does both and the stop trigger needs no channel.
    group->StartTrigger = {2, TPUTCTime::ZeroTime(), kTrigger};
    group->StopTrigger = {2, TPUTCTime::ZeroTime(), 0};
    group->Unlock();
    Client::TPChannelGroup::Release(group);
  }
  ASSERT_TRUE(db.StartStorage(groupId, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));

  // Counts the two producers, the cache thread and the reader; the test thread does not wait on
  // it. The count must match the threads that arrive, since with too few arrivals they would all
  // block forever.
  std::latch start(4);
  std::vector<std::thread> threads;
  for (const int64_t channel : {kChannelA, kChannelB}) {
    // The channel is captured by value because the loop variable ends with each pass; everything
    // captured by reference outlives the join below.
    threads.emplace_back([&, channel] {
      start.arrive_and_wait();
      for (int i = 0; i < kBuffers; ++i) {
        const int64_t time = ValueFrameTest::kStart + i * kMs;
        Common::TPValueBuffer buffer;
        // The trigger opens and closes every ten buffers of channel A's producer.
        if (channel == kChannelA && i % 10 == 0) {
          // True at i = 0, 20, 40 and false at 10, 30, 50; the last one, at i = 1490, is false, so
          // the run ends with a closing value.
          buffer.Add(TPValue::NewBool(kTrigger, ValueFrameTest::At(time), 0, TPValueKind::Sample, i % 20 == 0));
        }
        buffer.Add(Sample(channel, time, i));
        while (db.GetFull()) std::this_thread::yield();
        db.AddValueBuffer(&buffer, groupId);
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kCachePasses; ++i) {
      EXPECT_TRUE(EngineTest::RunOnDataBaseThread(other.db, [] { HDB::TPHistoricalDataBase::CheckCache(0, false); }));
    }
  });
  threads.emplace_back([&] {
    start.arrive_and_wait();
    uint64_t loads = 0;
    for (int i = 0; i < kSnapshots; ++i) {
      const HDB::SPStatisticsSnapshot snapshot = db.GetStatisticsSnapshot();
      // Equal counts are allowed, as no frame need be loaded between two snapshots.
      EXPECT_GE(snapshot.FrameLoads, loads) << "counters only grow";
      loads = snapshot.FrameLoads;
    }
  });
  for (uint32_t n = 0; n < kTicks; ++n) {
    // Read before the request: a tick that finished before a later read would already be counted,
    // and the wait could then miss it.
    const uint32_t before = db.ticks.load();
    db.TriggerTimer();
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.ticks.load() > before; }));
  }
  // All buffers must be handed over before the flush, or values could still arrive behind it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
  EXPECT_GE(db.dumps.load(), 2) << "ticks 179 and 479";
  EXPECT_FALSE(db.GetFailureRecord().Failing()) << db.GetFailureRecord().FirstError;
}

}  // namespace
