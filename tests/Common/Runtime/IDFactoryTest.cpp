#include "Common/Runtime/IDFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int SlotShift = 13;

uint64_t Slot(uint64_t id) { return id >> SlotShift; }

// A wall clock the test sets by hand.
class ManualClock {
 public:
  explicit ManualClock(int64_t unixNanoseconds) : now_(unixNanoseconds) {}
  TPWallClock Function() {
    return [this] { return now_; };
  }
  void Set(int64_t unixNanoseconds) { now_ = unixNanoseconds; }

 private:
  int64_t now_;
};

constexpr int64_t Jan2024 = 1'704'067'200'000'000'000;  // 2024-01-01 00:00 UTC
constexpr int64_t Second = 1'000'000'000;

struct SlotCase {
  const char* why;
  int64_t unixNanoseconds;
  uint64_t fileTimeSlot;  // file time with bits 0-12 cleared
};

TEST(IDFactory, SlotIsTheFileTimeTruncated) {
  const SlotCase cases[] = {
      {"Unix epoch", 0, 0x19db1ded53e8000},
      {"2024, sub-100 ns part dropped", 1'704'067'200'123'456'789, 0x1da3c45769c8000},
      {"last 100 ns step of a slot", 1'907'755'200'000'819'199, 0x1e178cd8b636000},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.why);
    ManualClock clock(c.unixNanoseconds);
    IDFactory factory(clock.Function());
    EXPECT_EQ(factory.NewID() & ~IDFactory::RandomMask, c.fileTimeSlot);
  }
}

TEST(IDFactory, DefaultClockIsTheSystemTime) {
  const auto fileTimeSlot = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t steps = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
    return static_cast<uint64_t>(steps + 116'444'736'000'000'000) >> SlotShift;
  };
  const uint64_t before = fileTimeSlot();
  const uint64_t id = NewID();
  const uint64_t after = fileTimeSlot();
  EXPECT_GE(Slot(id), before);
  EXPECT_LE(Slot(id), after);
}

// With the clock standing still, one slot gives all its 8,192 values (random
// draws repeat long before, so the retry is exercised), then the next slot.
TEST(IDFactory, FullSlotMovesToTheNextSlot) {
  ManualClock clock(Jan2024);
  IDFactory factory(clock.Function());
  const uint64_t first = factory.NewID();
  std::set<uint64_t> ids{first};
  for (size_t i = 1; i < IDFactory::IdsPerSlot; ++i) {
    const uint64_t id = factory.NewID();
    ASSERT_EQ(Slot(id), Slot(first));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), IDFactory::IdsPerSlot);
  EXPECT_EQ(Slot(factory.NewID()), Slot(first) + 1);
}

// A clock stepped back keeps the generator in its last slot; it goes on
// through the following slots without repeating until the clock passes them.
TEST(IDFactory, ClockSteppedBackNeitherRepeatsNorGoesBack) {
  ManualClock clock(Jan2024);
  IDFactory factory(clock.Function());
  std::set<uint64_t> ids;
  for (int i = 0; i < 100; ++i) ids.insert(factory.NewID());
  const uint64_t lastSlot = Slot(*ids.rbegin());

  clock.Set(Jan2024 - Second);
  uint64_t previousSlot = lastSlot;
  for (size_t i = 0; i < 3 * IDFactory::IdsPerSlot; ++i) {
    const uint64_t id = factory.NewID();
    ASSERT_TRUE(ids.insert(id).second) << "repeated " << std::hex << id;
    ASSERT_GE(Slot(id), previousSlot);
    ASSERT_LE(Slot(id), previousSlot + 1);
    previousSlot = Slot(id);
  }
  EXPECT_EQ(previousSlot, lastSlot + 3);

  clock.Set(Jan2024 + Second);
  EXPECT_EQ(Slot(factory.NewID()), 0xed1e22bb912u);  // the clock's slot again
}

TEST(IDFactory, FailingClockGivesZero) {
  IDFactory factory([]() -> int64_t { throw std::runtime_error("clock failed"); });
  EXPECT_EQ(factory.NewID(), 0u);
}

// IDs made by several threads at once are all different, and each thread
// sees its slots in order.
TEST(IDFactoryThreads, ManyThreadsGetDistinctIds) {
  constexpr int Threads = 8;
  constexpr size_t PerThread = 125'000;
  std::vector<std::vector<uint64_t>> made(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&ids = made[t]] {
      ids.reserve(PerThread);
      for (size_t i = 0; i < PerThread; ++i) ids.push_back(NewID());
    });
  }
  for (std::thread& t : threads) t.join();

  std::vector<uint64_t> all;
  for (const std::vector<uint64_t>& ids : made) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(),
                               [](uint64_t a, uint64_t b) { return Slot(a) < Slot(b); }));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_NE(all.front(), 0u);
}

}  // namespace
