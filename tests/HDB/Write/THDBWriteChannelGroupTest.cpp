/*
 * Checks a write channel group without a database: that its channel list and its map of
 * per-channel entries change together, and that values held by the entries go back to the value
 * pool. The rows of a case table run one after another, each on a fresh fixture, and the pool's
 * byte count is compared before and after. Channels are added and removed between Lock and Unlock,
 * and the fixture's helpers read the entries back. A last test follows the reference count from
 * the first holder to a borrower.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;
using HDB::SPWriteChannelInfo;

constexpr int64_t kGroupId = 77;
constexpr uint8_t kConverterPreset = 3;

// A group of its own (no database), with channels 1 and 2 of which 2 holds a range, times and
// both values.
struct GroupFixture {
  GroupFixture() : group(new TPHDBWriteChannelGroup(kGroupId, 0, kConverterPreset, 1)) {
    // AddChannel answers false outside a Lock/Unlock pair, so without it the fixture would have no
    // entries to fill.
    group->Lock();
    group->AddChannel(1);
    group->AddChannel(2);
    group->Unlock();
    // The fields get nonzero values that differ from one another, so that a kept entry can be told
    // from a newly made one, which is all zero, and a mix-up of two fields shows.
    SPWriteChannelInfo* info = Find(2);
    info->MinValue = -1.0;
    info->MaxValue = 9.0;
    info->NextIntervalTime = 30;
    info->LastStoreTime = 20;
    info->LastUpdateTime = 21;
    info->LastValue = Double(2, kStart, 1.0);
    info->PendingValue = Double(2, kStart + kSecond, 2.0);
  }
  // Gives back the reference the group was created with. A borrower that raised RefCount keeps the
  // group and its values alive beyond this.
  ~GroupFixture() { Client::TPChannelGroup::Release(group); }

  // The lock covers the lookup but not the later use of the pointer, which is enough while one
  // thread owns the fixture. Look the entry up again after channels were removed.
  SPWriteChannelInfo* Find(int64_t channel) {
    TPLockHolder hold(group->WriteLock());
    return group->FindChannelInfo(channel);
  }
  // Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. For a missing
  // channel the test is marked as failed and the untouched local is returned.
  SPWriteChannelInfo Entry(int64_t channel) {
    SPWriteChannelInfo info;
    EXPECT_TRUE(group->GetChannelInfo(channel, info)) << channel;
    return info;
  }
  // Entry 2 as the fixture made it.
  void ExpectEntry2Kept() {
    const SPWriteChannelInfo info = Entry(2);
    EXPECT_EQ(info.MinValue, -1.0);
    EXPECT_EQ(info.MaxValue, 9.0);
    EXPECT_EQ(info.NextIntervalTime, 30);
    EXPECT_EQ(info.LastStoreTime, 20);
    // ASSERT leaves the helper here, so the next line does not dereference a null value.
    ASSERT_NE(info.LastValue, nullptr);
    EXPECT_EQ(info.LastValue->GetDouble(), 1.0);
    ASSERT_NE(info.PendingValue, nullptr);
    EXPECT_EQ(info.PendingValue->GetDouble(), 2.0);
  }
  void ExpectZeroEntry(int64_t channel) {
    const SPWriteChannelInfo info = Entry(channel);
    EXPECT_EQ(info.MinValue, 0.0);
    EXPECT_EQ(info.MaxValue, 0.0);
    EXPECT_EQ(info.NextIntervalTime, 0);
    EXPECT_EQ(info.LastStoreTime, 0);
    EXPECT_EQ(info.LastUpdateTime, 0);
    EXPECT_EQ(info.LastValue, nullptr);
    EXPECT_EQ(info.PendingValue, nullptr);
  }

  TPHDBWriteChannelGroup* group;
};

struct GroupCase {
  const char* what;
  std::function<void(GroupFixture&)> run;
};

const GroupCase kGroupCases[] = {
    {"adding outside a change answers false and makes no entry",
     [](GroupFixture& f) {
       EXPECT_FALSE(f.group->AddChannel(3));
       EXPECT_EQ(f.Find(3), nullptr);
       EXPECT_EQ(f.group->GetChannelInfoCount(), 2u);
     }},
    {"adding a present channel answers true and keeps its entry",
     [](GroupFixture& f) {
       f.group->Lock();
       EXPECT_TRUE(f.group->AddChannel(2));
       f.group->Unlock();
       f.ExpectEntry2Kept();
     }},
    {"a fixed list changes through the write group and stays fixed; the base refuses",
     [](GroupFixture& f) {
       f.group->Lock();
       f.group->Flags |= Client::TPChannelGroup::FlagFixedList;
       // The qualified name calls the base's method directly instead of the write group's own.
       // With the flag set the base refuses both changes, while the same calls on the write group
       // succeed.
       EXPECT_FALSE(f.group->TPChannelGroup::AddChannel(3));
       EXPECT_FALSE(f.group->TPChannelGroup::DelChannel(1));
       EXPECT_TRUE(f.group->AddChannel(3));
       EXPECT_NE(f.Find(3), nullptr);
       EXPECT_TRUE(f.group->DelChannel(1));
       EXPECT_EQ(f.Find(1), nullptr);
       EXPECT_TRUE(f.group->Flags & Client::TPChannelGroup::FlagFixedList);
       f.group->Unlock();
       f.ExpectEntry2Kept();
     }},
    {"removing an absent channel answers false and leaves the map",
     [](GroupFixture& f) {
       f.group->Lock();
       EXPECT_FALSE(f.group->DelChannel(5));
       f.group->Unlock();
       EXPECT_EQ(f.group->GetChannelInfoCount(), 2u);
       f.ExpectEntry2Kept();
     }},
    {"removing a channel releases its entry's values",
     [](GroupFixture& f) {
       f.group->Lock();
       EXPECT_TRUE(f.group->DelChannel(2));
       f.group->Unlock();
       EXPECT_EQ(f.Find(2), nullptr);
     }},
    {"removing all channels empties the map",
     [](GroupFixture& f) {
       f.group->Lock();
       EXPECT_TRUE(f.group->DelAllChannel());
       f.group->Unlock();
       EXPECT_EQ(f.group->GetChannelInfoCount(), 0u);
     }},
    {"a value range (10, -5) is stored as -5 to 10; no entry: false",
     [](GroupFixture& f) {
       EXPECT_TRUE(f.group->SetChannelValueRange(1, 10.0, -5.0));
       EXPECT_EQ(f.Entry(1).MinValue, -5.0);
       EXPECT_EQ(f.Entry(1).MaxValue, 10.0);
       EXPECT_FALSE(f.group->SetChannelValueRange(9, 1.0, 2.0));
     }},
    {"a range with a NaN end keeps the second value as the minimum",
     [](GroupFixture& f) {
       const double nan = std::numeric_limits<double>::quiet_NaN();
       // Comparisons with NaN are false, so no order can be found between the two ends. Both calls
       // end up swapped: (NaN, 3) gives minimum 3 and maximum NaN, (3, NaN) gives minimum NaN and
       // maximum 3.
       EXPECT_TRUE(f.group->SetChannelValueRange(1, nan, 3.0));
       EXPECT_EQ(f.Entry(1).MinValue, 3.0);
       EXPECT_TRUE(std::isnan(f.Entry(1).MaxValue));
       EXPECT_TRUE(f.group->SetChannelValueRange(1, 3.0, nan));
       EXPECT_TRUE(std::isnan(f.Entry(1).MinValue));
       EXPECT_EQ(f.Entry(1).MaxValue, 3.0);
     }},
    {"assigning the group to itself changes nothing",
     [](GroupFixture& f) {
       // The base reference selects the base's assignment, with source and target being one
       // object. An assignment that cleared the target first would lose the entries it is about to
       // read.
       Client::TPChannelGroup& self = *f.group;
       self = *f.group;
       EXPECT_EQ(f.group->GetChannelInfoCount(), 2u);
       f.ExpectEntry2Kept();
     }},
    {"assigning {1, 2} to {2, 3} keeps entry 2 and makes a zero entry for 1",
     [](GroupFixture& f) {
       TPHDBWriteChannelGroup other(kGroupId, 0, kConverterPreset, 1);
       other.Lock();
       other.AddChannel(2);
       other.AddChannel(3);
       other.Unlock();
       // The target goes from {2, 3} to {1, 2}: the entry for 3 is dropped, 1 gets a new one and 2
       // stays as it was in the target.
       static_cast<Client::TPChannelGroup&>(other) = *f.group;
       EXPECT_EQ(other.GetChannelInfoCount(), 2u);
       SPWriteChannelInfo info;
       EXPECT_TRUE(other.GetChannelInfo(1, info));
       EXPECT_FALSE(other.GetChannelInfo(3, info));
       // The target's own entries stay; nothing of the source's entries is copied.
       EXPECT_TRUE(other.GetChannelInfo(2, info));
       EXPECT_EQ(info.LastValue, nullptr);
       f.ExpectEntry2Kept();
     }},
    {"InitChannelInfo keeps ranges and update times, drops grid state and values",
     [](GroupFixture& f) {
       // Of entry 2, NextIntervalTime goes from 30 to 0 and LastStoreTime from 20 to 0, while
       // LastUpdateTime stays 21.
       f.group->InitChannelInfo();
       const SPWriteChannelInfo info = f.Entry(2);
       EXPECT_EQ(info.MinValue, -1.0);
       EXPECT_EQ(info.MaxValue, 9.0);
       EXPECT_EQ(info.LastUpdateTime, 21);
       EXPECT_EQ(info.NextIntervalTime, 0);
       EXPECT_EQ(info.LastStoreTime, 0);
       EXPECT_EQ(info.LastValue, nullptr);
       EXPECT_EQ(info.PendingValue, nullptr);
     }},
};

TEST(WriteChannelGroup, EdgeCasesLeaveThePoolAsTheyFoundIt) {
  for (const GroupCase& c : kGroupCases) {
    SCOPED_TRACE(c.what);
    // Taken before the inner scope opens. The fixture must be gone before the second reading, or
    // its own two values would count as a difference.
    const int64_t before = ValuePoolBytes();
    {
      GroupFixture fixture;
      // Channel 1 was added but not filled, so this also shows that AddChannel makes a zero entry.
      fixture.ExpectZeroEntry(1);
      c.run(fixture);
    }
    EXPECT_EQ(ValuePoolBytes(), before);
  }
}

TEST(WriteChannelGroup, TheLastReleaseDestroysTheGroupAndItsValues) {
  const int64_t before = ValuePoolBytes();
  auto* fixture = new GroupFixture;
  // Saved first, because the fixture's member is gone after the delete. The count runs 1, 2 with
  // the borrower, 1 after the delete and 0 at the final Release.
  TPHDBWriteChannelGroup* group = fixture->group;
  group->RefCount.fetch_add(1);  // a borrower
  delete fixture;                // the first holder's release
  EXPECT_EQ(group->RefCount.load(), 1);
  SPWriteChannelInfo info;
  EXPECT_TRUE(group->GetChannelInfo(2, info));
  EXPECT_NE(info.LastValue, nullptr);
  Client::TPChannelGroup::Release(group);
  EXPECT_EQ(ValuePoolBytes(), before);
}

}  // namespace
