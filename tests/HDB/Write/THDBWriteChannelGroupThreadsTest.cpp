#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;

constexpr int kThreads = 8;
constexpr int kRounds = 2000;

// Eight threads borrow one registered group and give it back; the registry's reference keeps
// it alive until DeleteWriteGroup, after which the last borrower's release destroys it with
// its entries' values.
TEST(WriteChannelGroupThreads, BorrowersShareOneGroupAndTheLastReleaseDestroysIt) {
  const int64_t before = ValuePoolBytes();
  {
    WriteDataBase db;
    TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
    const int64_t id = group->ID;
    {
      TPLockHolder hold(group->WriteLock());
      group->FindChannelInfo(kChannelA)->LastValue = Double(kChannelA, kStart, 1.0);
    }
    std::latch start(kThreads);
    std::latch borrowed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          TPHDBWriteChannelGroup* mine = db.GetWriteGroupRef(id);
          ASSERT_EQ(mine, group);
          Client::TPChannelGroup::Release(mine);
        }
        // Each thread keeps one reference over the group's deletion.
        db.GetWriteGroupRef(id);
        borrowed.count_down();
        if (t == 0) {
          borrowed.wait();
          EXPECT_TRUE(db.DeleteWriteGroup(id));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(db.FindWriteGroup(id));
    // The test's reference and the eight threads' ones remain.
    EXPECT_EQ(group->RefCount.load(), kThreads + 1);
    for (int t = 0; t < kThreads + 1; ++t) Client::TPChannelGroup::Release(group);
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

}  // namespace
