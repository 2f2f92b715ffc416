/*
 * Races producer threads against a state change, and against threads that edit the channel set,
 * take values out and re-apply the database. Each test counts the accepted values in an atomic
 * and, once the threads are joined, compares that count with what was queued or taken out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;

constexpr int kProducers = 4;
constexpr int kValuesEach = 3000;
constexpr int64_t kHour = 3600 * kSecond;

struct OpenGroup {
  OpenGroup() {
    db.MakeOpen();
    group = NewGroup(db, {kChannelA, kChannelB});
    EXPECT_TRUE(db.StartStorage(group->ID, At(kStart), At(kStart + kHour), false));
  }
  // The body runs before the members are destroyed, so the queue is emptied and the group released
  // while db still exists.
  ~OpenGroup() {
    DrainQueue(db);
    Client::TPChannelGroup::Release(group);
  }
  WriteDataBase db;
  TPHDBWriteChannelGroup* group = nullptr;
};

// Producers hammer AddValue while the state moves to closing under "DataBase": no value is
// queued after the change, and every value answered true is in the queue.
TEST(ValueHandOverThreads, NoValueIsQueuedAfterTheCloseBegins) {
  OpenGroup f;
  // The extra count is the test's own thread, which also waits here so that the close competes
  // with running producers.
  std::latch started(kProducers + 1);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      started.arrive_and_wait();
      for (int i = 0; i < kValuesEach; ++i) {
        // Each producer has its own range of times: p = 1 starts at offset 3,000,000, right after
        // p = 0 ends at 2,999,000.
        if (f.db.AddValue(Double(kChannelA, kStart + (p * kValuesEach + i) * 1000, i), 0)) ++accepted;
      }
    });
  }
  started.arrive_and_wait();
  size_t queuedAtClose = 0;
  {
    // The state change and the length reading share one hold, so no value can slip in between
    // them. The scope ends before the joins, as a producer waiting for this lock could otherwise
    // never finish.
    HDB::TPLockHold hold(f.db.DataBaseLockOf());
    f.db.State = HDB::dsClosing;
    queuedAtClose = f.db.QueueLength();
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(f.db.QueueLength(), queuedAtClose);
  EXPECT_EQ(static_cast<size_t>(accepted.load()), queuedAtClose);
}

// Producers of single values and buffers asking GetFull, a thread changing the channel set, one
// taking values out and one re-applying the database: nothing accepted is lost.
TEST(ValueHandOverThreads, ProducersChangersAndTheDrainRunTogether) {
  OpenGroup f;
  std::latch started(kProducers + 3);
  std::atomic<int> accepted{0};
  std::atomic<int> producersLeft{kProducers};
  std::atomic<size_t> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      started.arrive_and_wait();
      for (int i = 0; i < kValuesEach; ++i) {
        f.db.GetFull();
        const int64_t ns = kStart + (p * kValuesEach + i) * 1000;
        if (p % 2 == 0) {
          if (f.db.AddValue(Double(kChannelA, ns, i), f.group->ID)) ++accepted;
          continue;
        }
        // A fresh buffer with a single value keeps one true answer equal to one accepted value.
        Common::TPValueBuffer buffer;
        buffer.Add(Double(kChannelA, ns, i));
        if (f.db.AddValueBuffer(&buffer, 0)) ++accepted;
      }
      // Reaching zero ends the loops of the other three threads.
      --producersLeft;
    });
  }
  threads.emplace_back([&] {
    started.arrive_and_wait();
    for (int64_t channel = 1; producersLeft.load() > 0 && channel < 2000; ++channel) {
      f.group->Lock();
      f.group->AddChannel(channel);
      f.group->Unlock();
    }
  });
  threads.emplace_back([&] {
    started.arrive_and_wait();
    while (producersLeft.load() > 0) {
      for (TPValue* value : f.db.TakeQueuedValues()) {
        TPValue::Release(value);
        ++taken;
      }
    }
  });
  threads.emplace_back([&] {
    started.arrive_and_wait();
    for (int i = 0; producersLeft.load() > 0 && i < 5000; ++i) f.db.DoChangeWriteGroup(f.group->ID);
  });
  for (std::thread& thread : threads) thread.join();
  // The taking thread may stop with values still queued, so the remainder is counted here.
  const std::vector<std::string> rest = DrainQueue(f.db);
  EXPECT_EQ(static_cast<int>(taken.load() + rest.size()), accepted.load());
  // No call may be refused: 4 * 3000 = 12000 values.
  EXPECT_EQ(accepted.load(), kProducers * kValuesEach);
}

}  // namespace
