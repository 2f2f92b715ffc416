// Read groups: making them (all or nothing), entering, enumerating, finding and deleting them,
// the full count of their buffers, and the read positions a group keeps.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Read/THDBReadValueBuffer.h"
#include "support/EngineTestSupport.h"

namespace {

using EngineTest::TestDataBase;
using HDB::TPHDBReadChannelGroup;

constexpr int8_t kPreset = TPHDBReadChannelGroup::kPreset;

// A group that reports its destruction.
class ProbeGroup : public TPHDBReadChannelGroup {
 public:
  // The flag is bound by reference and written in the destructor, so it must outlive the last
  // reference to the group.
  ProbeGroup(int64_t id, int64_t databaseId, bool& destroyed)
      : TPHDBReadChannelGroup(id, databaseId), destroyed_(destroyed) {}
  ~ProbeGroup() override { destroyed_ = true; }

 private:
  bool& destroyed_;
};

// Counts the references held by others: GetReadGroupRef adds one of its own, which is subtracted
// again, so a RefCount of 3 gives 2. An unknown ID gives 0. The count is read before Release,
// because the group may not be touched once that reference is given up.
int32_t References(TestDataBase& db, int64_t id) {
  TPHDBReadChannelGroup* group = db.GetReadGroupRef(id);
  if (!group) return 0;
  const int32_t count = group->RefCount.load() - 1;
  Client::TPChannelGroup::Release(group);
  return count;
}

TEST(ReadChannelGroups, TwoCreatesGiveTwoGroupsWithABufferEach) {
  TestDataBase db{1};
  const int64_t first = db.CreateReadGroup(kPreset);
  const int64_t second = db.CreateReadGroup(kPreset);
  ASSERT_NE(first, 0);
  ASSERT_NE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(db.GetReadGroupCount(), 2);
  for (const int64_t id : {first, second}) {
    // A true result shows that the create also made the buffer, since the same call gives false
    // for an ID without a group.
    EXPECT_TRUE(db.SetReadBufferFullCount(id, 10)) << id;
    EXPECT_EQ(References(db, id), 2) << "the map and the buffer";
    // This reference is taken only after References has counted; taken earlier, it would raise
    // that result to 3. The Release at the end of the loop body pairs with it.
    TPHDBReadChannelGroup* group = db.GetReadGroupRef(id);
    EXPECT_EQ(group->Flags & 0x8000, 0x8000) << "preset 4";
    EXPECT_EQ(group->StatusFlags & TPHDBReadChannelGroup::kReadOnlyStatus, TPHDBReadChannelGroup::kReadOnlyStatus);
    const Client::SPDataRequest request = group->GetRequest();
    EXPECT_EQ(request.Active, 0);
    EXPECT_EQ(request.Finished, 1);
    EXPECT_EQ(group->OwnerId, db.GetDataBaseId());
    Client::TPChannelGroup::Release(group);
  }
  EXPECT_EQ(db.CreateReadGroup(kPreset, first), 0) << "an ID in use makes nothing";
  EXPECT_EQ(db.GetReadGroupCount(), 2);
}

// A create while the database shuts down makes nothing; one that raced the sweep is swept.
TEST(ReadChannelGroups, ACreateWhileShuttingDownMakesNothing) {
  TestDataBase db{1};
  // The baseline is read after the database exists but before its first group, so the last check
  // compares only what the group added and gave back.
  const int64_t objects = HDB::HDBObjectMemory.load();
  const int64_t kept = db.CreateReadGroup(kPreset);
  db.SetShuttingDown(true);
  EXPECT_EQ(db.CreateReadGroup(kPreset), 0);
  EXPECT_EQ(db.GetReadGroupCount(), 1);
  // The sweep has to work with the shutdown flag still set: the flag blocks new groups, not the
  // removal of existing ones.
  db.DeleteAllReadGroups();
  EXPECT_EQ(db.GetReadGroupCount(), 0);
  EXPECT_EQ(db.GetReadGroupRef(kept), nullptr);
  EXPECT_FALSE(db.SetReadBufferFullCount(kept, 1));
  EXPECT_EQ(HDB::HDBObjectMemory.load(), objects);
}

struct SPAddCase {
  const char* name;
  bool differs;     // the passed group has other contents
  bool heldByTest;  // the test keeps a reference on the passed group
};

// AddReadGroup with a known ID carries the passed group's contents into the stored object and uses
// up the caller's reference on the passed one. Pointers to the stored group therefore stay valid,
// and the passed group dies unless someone else holds it.
TEST(ReadChannelGroups, AddingAKnownIdKeepsTheStoredGroup) {
  static constexpr SPAddCase kCases[] = {
      {"equal, only reference", false, false},
      {"different, only reference", true, false},
      {"different, still held", true, true},
  };
  for (const SPAddCase& test : kCases) {
    SCOPED_TRACE(test.name);
    TestDataBase db{1};
    const int64_t id = db.CreateReadGroup(kPreset);
    // Holding the stored group keeps its address from being reused, so the pointer comparison
    // below really proves that it is the same object.
    TPHDBReadChannelGroup* stored = db.GetReadGroupRef(id);
    bool destroyed = false;
    auto* passed = new ProbeGroup(id, db.GetDataBaseId(), destroyed);
    if (test.differs) {
      passed->Lock();
      passed->AddChannel(77);
      passed->Name = "other";
      passed->UnlockQuiet();
    }
    // The extra reference must be taken before the add, which may destroy the passed group. The
    // count then goes from 2 to 1 instead of from 1 to 0.
    if (test.heldByTest) passed->RefCount.fetch_add(1);
    db.AddReadGroup(passed);
    EXPECT_EQ(db.GetReadGroupCount(), 1);
    TPHDBReadChannelGroup* found = db.GetReadGroupRef(id);
    EXPECT_EQ(found, stored);
    // A created group is named "unknown", so that name remains where the passed group had nothing
    // different to carry over.
    EXPECT_EQ(found->Name, test.differs ? "other" : "unknown");
    EXPECT_EQ(found->CheckChannel(77), test.differs);
    EXPECT_EQ(destroyed, !test.heldByTest);
    if (test.heldByTest) {
      EXPECT_EQ(passed->RefCount.load(), 1);
      Client::TPChannelGroup::Release(passed);
      EXPECT_TRUE(destroyed);
    }
    Client::TPChannelGroup::Release(found);
    Client::TPChannelGroup::Release(stored);
  }
}

TEST(ReadChannelGroups, EnumerationByIndex) {
  TestDataBase db{1};
  EXPECT_EQ(db.GetReadGroupID(0), 0) << "no group";
  std::set<int64_t> made;
  for (int n = 0; n < 3; ++n) made.insert(db.CreateReadGroup(kPreset));
  const int64_t at0 = db.GetReadGroupID(0);
  const int64_t at1 = db.GetReadGroupID(1);
  const int64_t at2 = db.GetReadGroupID(2);
  // Compared as sets, because the order of enumeration need not be the order of creation; an ID
  // returned twice would leave the set too small and fail.
  EXPECT_EQ((std::set<int64_t>{at0, at1, at2}), made);
  EXPECT_EQ(db.GetReadGroupID(3), 0);
  EXPECT_EQ(db.GetReadGroupID(2), at2) << "the cursor was reset past the end";
  EXPECT_EQ(db.GetReadGroupID(1), at1) << "back from 2 restarts from the first";
  // A negative index is treated as the first position.
  EXPECT_EQ(db.GetReadGroupID(-1), at0);
  ASSERT_TRUE(db.DeleteReadGroup(at1));
  EXPECT_EQ(db.GetReadGroupCount(), 2);
  EXPECT_NE(db.GetReadGroupID(1), 0) << "a removal resets the cursor";
  EXPECT_EQ(db.GetReadGroupID(2), 0);
}

TEST(ReadChannelGroups, ADeletedGroupIsGoneForEveryoneButItsHolders) {
  TestDataBase db{1};
  const int64_t id = db.CreateReadGroup(kPreset);
  TPHDBReadChannelGroup* held = db.GetReadGroupRef(id);
  ASSERT_TRUE(db.DeleteReadGroup(id));
  EXPECT_EQ(db.GetReadGroupRef(id), nullptr);
  EXPECT_FALSE(db.FindReadGroup(id));
  EXPECT_FALSE(db.SetReadBufferFullCount(id, 5));
  EXPECT_FALSE(db.DeleteReadGroup(id));
  EXPECT_EQ(db.GetReadGroupCount(), 0);
  // The map's and the buffer's references are both gone after the delete, which leaves only the
  // one taken by this test.
  EXPECT_EQ(held->RefCount.load(), 1);
  held->Lock();
  EXPECT_TRUE(held->AddChannel(3)) << "still usable";
  held->UnlockQuiet();
  EXPECT_FALSE(held->OnGroupChanged) << "no callback into the database any more";
  Client::TPChannelGroup::Release(held);
  // 0 is never a valid group ID; it is what a failed create and an index past the end return.
  EXPECT_FALSE(db.DeleteReadGroup(0));
  db.DelReadGroup(id);  // unknown: nothing
}

// The full count's limits: the count limit at most 4,194,304, the nominal bytes 40 per value,
// and no hard byte limit.
TEST(ReadChannelGroups, FullCountLimits) {
  // 26,214 values are 1,048,560 nominal bytes, the last count below 1 MiB. With 5,000,000 only the
  // value limit is capped; the nominal bytes still follow the requested count and come to
  // 200,000,000.
  struct {
    int32_t count;
    int32_t limit;
  } const kCases[] = {{1, 1}, {100, 100}, {26'214, 26'214}, {5'000'000, 4'194'304}};
  for (const auto& test : kCases) {
    auto* group = new TPHDBReadChannelGroup(1, 1);
    HDB::TPReadValueBuffer buffer(1, group);
    buffer.SetFullCount(test.count);
    EXPECT_EQ(buffer.ValueLimit(), test.limit) << test.count;
    EXPECT_EQ(buffer.NominalBytes(), int64_t{test.count} * 40) << test.count;
    EXPECT_EQ(buffer.HardBytes(), INT64_MAX) << test.count;
  }
}

// The block record keeps the first blocks' sizes only, so a long read's record stays small, and
// starts again after a Clear.
TEST(ReadChannelGroups, BlockRecordStaysBounded) {
  HDB::TPReadValueBuffer buffer(1, new TPHDBReadChannelGroup(1, 1));
  const size_t blocks = HDB::TPReadValueBuffer::kBlockRecord + 1'000;
  // The sizes run 1 to 48 and start over. The 1,000 surplus blocks shift that cycle by 40, so a
  // record that kept the latest sizes instead of the first would end in a different value than the
  // one expected below.
  for (size_t i = 0; i < blocks; ++i) buffer.NoteBlock(static_cast<int32_t>(i % 48 + 1));
  ASSERT_EQ(buffer.BlockSizes.size(), HDB::TPReadValueBuffer::kBlockRecord);
  EXPECT_EQ(buffer.BlockSizes.front(), 1);
  EXPECT_EQ(buffer.BlockSizes.back(), static_cast<int32_t>((HDB::TPReadValueBuffer::kBlockRecord - 1) % 48 + 1));
  buffer.Clear();
  buffer.NoteBlock(7);
  EXPECT_EQ(buffer.BlockSizes, std::vector<int32_t>{7});
}

TEST(ReadChannelGroups, ReadInfoOperations) {
  TPHDBReadChannelGroup group(1, 1);
  group.Lock();
  for (const int64_t channel : {4, 5, 6}) group.AddChannel(channel);
  group.Request.BeginTime.count = 900;
  group.UnlockQuiet();
  // Every channel starts at time 1000 with 2 values still to come. The request's begin of 900 also
  // takes part in the earliest time, so the minimum is 900 and not 1000.
  group.InitChannelReadInfo(1000, 2);
  ASSERT_EQ(group.ReadChannelInfo.size(), 3u);
  EXPECT_EQ(group.ReadChannelInfo.at(5).NextTime, 1000);
  EXPECT_EQ(group.GetEarliestChannelTime(), 900) << "the begin is earlier";
  EXPECT_FALSE(group.AllChannelsSatisfied());
  // 700 now undercuts the begin of 900, and it counts although this channel has nothing remaining.
  group.ReadChannelInfo[4] = {700, 0};
  group.ReadChannelInfo[5].RemainingCount = 0;
  // A remaining count below zero satisfies a channel just as 0 does.
  group.ReadChannelInfo[6].RemainingCount = -1;
  EXPECT_EQ(group.GetEarliestChannelTime(), 700);
  EXPECT_TRUE(group.AllChannelsSatisfied());
  group.ClearChannelReadInfo();
  EXPECT_TRUE(group.ReadChannelInfo.empty());
  // With no channel left there is none unsatisfied, so the empty state counts as satisfied.
  EXPECT_TRUE(group.AllChannelsSatisfied());
}

}  // namespace
