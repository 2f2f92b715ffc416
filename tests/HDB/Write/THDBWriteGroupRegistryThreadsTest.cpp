#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;

constexpr int kThreads = 4;
constexpr int kRounds = 200;
constexpr int64_t kSharedId = 0x51;

// Four threads create the same ID at once, round after round: one group stays registered and
// every creation answers its ID.
TEST(WriteGroupRegistryThreads, CreatorsOfOneIdLeaveOneGroup) {
  WriteDataBase db;
  for (int round = 0; round < kRounds; ++round) {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        EXPECT_EQ(db.CreateWriteGroup(0, 3, kSharedId), kSharedId);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(db.GetWriteGroupCount(), 1);
    ASSERT_EQ(db.GetWriteGroupID(0), kSharedId);
    if (round % 2 == 1) {
      ASSERT_TRUE(db.DeleteWriteGroup(kSharedId));
    }
  }
}

}  // namespace
