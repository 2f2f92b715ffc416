// Read buffers under load: the database thread runs the producer steps of four groups, each
// held back by its buffer's wait ticket, while four reader threads drain them and a fifth
// thread creates, walks and deletes groups, one of them while its producer waits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "support/EngineTestSupport.h"
#include "support/ReadGroupTestSupport.h"
#include "support/WriteTestSupport.h"

namespace {

using Client::TPValue;
using EngineTest::ExitIfHung;
using HDB::TPHDBReadChannelGroup;

constexpr int kGroups = 4;
constexpr int kBlocks = 150;
constexpr int kBlockSize = 48;
constexpr int kValuesPerGroup = kBlocks * kBlockSize;
constexpr int32_t kFullCount = 100;
constexpr int64_t kFirstGroup = 0x7100;
constexpr int kDeletedGroup = 3;       // its reader stops draining, the fifth thread deletes it
constexpr int kReceivedBeforeDelete = 300;

int64_t GroupId(int index) { return kFirstGroup + index; }

// The value cells in use: the caches of ended threads wait in the pool's batch list, which is
// drained first.
int64_t ValueCellsInUse() {
  Common::GetBlockMemManager(Common::PoolCellSize<TPValue, TPValue::CellSize>())->DrainBatchList();
  return WriteTest::ValuePoolBytes();
}

// A running read over every time.
Client::SPDataRequest RunningRead() {
  Client::SPDataRequest request;
  request.BeginTime.count = 0;
  request.BeginTime.flags = TPUTCTime::FlagValid;
  request.EndTime = TPUTCTime::MaxTime();
  request.Active = 1;
  return request;
}

TPValue* Sample(int64_t channel, int64_t ns) {
  TPUTCTime time;
  time.count = ns;
  time.flags = TPUTCTime::FlagValid;
  return TPValue::NewFloat(channel, time, 0x100, Client::TPValueKind::Sample, 1.0f);
}

// One producer per group: each step hands over a block of values numbered 0, 1, ... and
// queues the next step behind the buffer's wait ticket, as the stores' read steps do.
class Producers {
 public:
  explicit Producers(HDB::TPHistoricalDataBase& db) : db_(db) {}

  void Start() {
    static constexpr int64_t kIndexes[kGroups] = {0, 1, 2, 3};
    for (const int64_t& index : kIndexes) db_.CreateCommand(0, 0, HDB::CommandStep<&Producers::Step>(this), &index);
  }
  int Step(int, HDB::SPCommandTicket*, int64_t index) {
    const int block = blocks_[index]++;
    TPValue* values[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) values[i] = Sample(index, int64_t{block} * kBlockSize + i);
    db_.AddReadValueBlock(GroupId(static_cast<int>(index)), values, kBlockSize);
    if (block + 1 == kBlocks) {
      finished_.fetch_add(1, std::memory_order_release);
      return 0;
    }
    const int gate = db_.IsReadBufferFull(GroupId(static_cast<int>(index)));
    if (gate > 0) pauses_.fetch_add(1, std::memory_order_relaxed);
    db_.CreateCommand(gate, 0, HDB::CommandStep<&Producers::Step>(this), &index);
    return 0;
  }
  bool AllFinished() const { return finished_.load(std::memory_order_acquire) == kGroups; }
  int Pauses() const { return pauses_.load(std::memory_order_relaxed); }

 private:
  HDB::TPHistoricalDataBase& db_;
  int blocks_[kGroups] = {};  // the database thread's only
  std::atomic<int> finished_{0};
  std::atomic<int> pauses_{0};
};

// What a reader received: the values' times in the order of arrival.
struct Received {
  std::vector<int64_t> times;
  std::atomic<bool> done{false};
};

void Take(TPValue* value, Received& received) {
  received.times.push_back(value->timeNs);
  TPValue::Release(value);
}

// Drains the group until `stopAt` values arrived; by whole buffers or one value at a time.
void Drain(HDB::TPHistoricalDataBase& db, int64_t groupId, bool wholeBuffers, size_t stopAt, Received& received) {
  while (received.times.size() < stopAt) {
    if (wholeBuffers) {
      Common::TPValueList values;
      if (!db.ReadValueBuffer(groupId, values)) break;
      for (TPValue* value : values) Take(value, received);
      if (values.empty()) std::this_thread::yield();
    } else if (TPValue* value = db.ReadNextValue(groupId, false)) {
      Take(value, received);
    } else {
      std::this_thread::yield();
    }
  }
}

TEST(ReadBuffersThreads, ProducersHeldBackByTheirReadersDeliverEveryValueOnce) {
  EngineTest::MakeProcessWideObjects();
  const int64_t poolBefore = ValueCellsInUse();
  const int64_t valueMemoryBefore = HDB::HDBValueMemory.load();
  Received received[kGroups];
  int pauses = 0;
  {
    EngineTest::Running<> running;
    EngineTest::TestDataBase& db = running.db;
    const Client::SPDataRequest request = RunningRead();
    for (int g = 0; g < kGroups; ++g) {
      ASSERT_EQ(db.CreateReadGroup(TPHDBReadChannelGroup::kPreset, GroupId(g)), GroupId(g));
      ASSERT_TRUE(ReadGroupTest::WriteReadRequest(db, GroupId(g), {g}, request, 0));
      ASSERT_TRUE(db.SetReadBufferFullCount(GroupId(g), kFullCount));
    }
    Producers producers(db);
    std::vector<std::thread> readers;
    for (int g = 0; g < kGroups; ++g) {
      readers.emplace_back([&, g] {
        const bool wholeBuffers = g % 2 == 0;
        if (g != kDeletedGroup) {
          Drain(db, GroupId(g), wholeBuffers, kValuesPerGroup, received[g]);
        } else {
          Drain(db, GroupId(g), wholeBuffers, kReceivedBeforeDelete, received[g]);
        }
        received[g].done.store(true, std::memory_order_release);
      });
    }
    std::thread changer([&] {
      // Groups of its own, made, sized, walked and deleted while the reads run.
      for (int round = 0; round < 200; ++round) {
        const int64_t id = db.CreateReadGroup(TPHDBReadChannelGroup::kPreset);
        EXPECT_NE(id, 0);
        EXPECT_TRUE(db.SetReadBufferFullCount(id, round % 7 + 1));
        int walked = 0;
        while (db.GetReadGroupID(walked) != 0 && walked < 1000) ++walked;
        EXPECT_GE(walked, 1);
        EXPECT_TRUE(db.DeleteReadGroup(id));
      }
      // The paused group goes while its producer waits for the drain that never comes.
      while (!received[kDeletedGroup].done.load(std::memory_order_acquire) ||
             !db.CheckReadBufferFull(GroupId(kDeletedGroup))) {
        std::this_thread::yield();
      }
      EXPECT_TRUE(db.DeleteReadGroup(GroupId(kDeletedGroup)));
    });
    producers.Start();
    ExitIfHung([&] { return producers.AllFinished(); }, "the producers");
    changer.join();
    for (std::thread& reader : readers) reader.join();
    pauses = producers.Pauses();
    for (int g = 0; g < kGroups; ++g) {
      if (g != kDeletedGroup) {
        EXPECT_TRUE(db.DeleteReadGroup(GroupId(g)));
      }
    }
    EXPECT_EQ(db.GetReadGroupCount(), 0);
    ExitIfHung([&] { return db.TicketCount() == 0; }, "the tickets");
  }
  for (int g = 0; g < kGroups; ++g) {
    const std::vector<int64_t>& times = received[g].times;
    if (g == kDeletedGroup) {
      EXPECT_GE(times.size(), static_cast<size_t>(kReceivedBeforeDelete));
      EXPECT_LT(times.size(), static_cast<size_t>(kValuesPerGroup));
    } else {
      EXPECT_EQ(times.size(), static_cast<size_t>(kValuesPerGroup)) << "group " << g;
    }
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i] != static_cast<int64_t>(i)) {
        ADD_FAILURE() << "group " << g << ": value " << i << " has time " << times[i];
        break;
      }
    }
  }
  EXPECT_GT(pauses, 0);
  // Every value was received and released, or released by its deleted group.
  EXPECT_EQ(HDB::HDBValueMemory.load(), valueMemoryBefore);
  EXPECT_EQ(ValueCellsInUse(), poolBefore);
}

}  // namespace

namespace {

// A fatal file error while a producer waits for the reader: the sweep drops the waiting
// ticket and the buffer's gate, and deleting the group and the database leaves nothing behind.
TEST(ReadBuffersThreads, AFatalErrorWhileAProducerWaitsLeavesNothingBehind) {
  EngineTest::MakeProcessWideObjects();
  const int64_t poolBefore = ValueCellsInUse();
  const int64_t valueMemoryBefore = HDB::HDBValueMemory.load();
  const int64_t objectMemoryBefore = HDB::HDBObjectMemory.load();
  {
    EngineTest::TestDataBase db(1);
    const Client::SPDataRequest request = RunningRead();
    ASSERT_EQ(db.CreateReadGroup(TPHDBReadChannelGroup::kPreset, GroupId(0)), GroupId(0));
    ASSERT_TRUE(ReadGroupTest::WriteReadRequest(db, GroupId(0), {0}, request, 0));
    ASSERT_TRUE(db.SetReadBufferFullCount(GroupId(0), 2));
    TPValue* values[3];
    for (int i = 0; i < 3; ++i) values[i] = Sample(0, i);
    db.AddReadValueBlock(GroupId(0), values, 3);
    const int gate = db.IsReadBufferFull(GroupId(0));
    ASSERT_GT(gate, 0);
    EngineTest::Journal journal;
    EngineTest::JournalStep next(journal, "next");
    static constexpr int64_t kNoArgument = 0;
    ASSERT_GT(db.CreateCommand(gate, 0, next.Closure(), &kNoArgument), 0);
    db.FatalFileError("an injected failure");
    db.RunUntilIdle();
    EXPECT_EQ(journal.Text().find("next"), std::string::npos) << "a dropped ticket ran";
    EXPECT_EQ(db.TicketCount(), 0u);
    // The drain after the sweep has no gate left to open.
    Common::TPValueList drained;
    ASSERT_TRUE(db.ReadValueBuffer(GroupId(0), drained));
    EXPECT_EQ(drained.size(), 3u);
    for (TPValue* value : drained) TPValue::Release(value);
    EXPECT_EQ(db.TicketCount(), 0u);
    EXPECT_TRUE(db.DeleteReadGroup(GroupId(0)));
  }
  EXPECT_EQ(HDB::HDBValueMemory.load(), valueMemoryBefore);
  EXPECT_EQ(HDB::HDBObjectMemory.load(), objectMemoryBefore);
  EXPECT_EQ(ValueCellsInUse(), poolBefore);
}

}  // namespace
