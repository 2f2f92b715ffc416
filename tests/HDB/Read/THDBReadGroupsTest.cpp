// The read groups of a database and their buffers as the stores use them: references, the
// buffer that keeps every value, its gate ticket while a read runs and the new-data signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBGlobals.h"
#include "support/EngineTestSupport.h"
#include "support/ReadGroupTestSupport.h"

namespace {

using namespace EngineTest;
using Client::TPValue;
using HDB::TPHDBReadChannelGroup;

constexpr int64_t kGroup = 0x4242;
constexpr int64_t kChannel = 7;

TPValue* Sample(int64_t ns) {
  TPUTCTime time;
  time.count = ns;
  time.flags = TPUTCTime::FlagValid;
  return TPValue::NewFloat(kChannel, time, 0x100, Client::TPValueKind::Sample, 1.0f);
}

class ReadGroups : public testing::Test {
 protected:
  ReadGroups() {
    db.CreateReadGroup(TPHDBReadChannelGroup::kPreset, kGroup);
    Client::SPDataRequest request;
    request.BeginTime.count = 0;
    request.BeginTime.flags = TPUTCTime::FlagValid;
    request.EndTime = TPUTCTime::MaxTime();
    request.Active = 1;
    ReadGroupTest::WriteReadRequest(db, kGroup, {kChannel}, request, 0);
  }
  static void SetActive(TPHDBReadChannelGroup& group, bool active) {
    group.Lock();
    group.Request.Active = active ? 1 : 0;
    group.UnlockQuiet();
  }
  void Add(int count) {
    std::vector<TPValue*> values;
    for (int i = 0; i < count; ++i) values.push_back(Sample(i));
    db.AddReadValueBlock(kGroup, values.data(), count);
  }
  // Whether a ticket waiting for `gate` runs now.
  bool Passes(int gate) {
    static constexpr int64_t kNoArgument = 0;
    journal.Clear();
    db.CreateCommand(gate, 0, after.Closure(), &kNoArgument);
    db.RunUntilIdle();
    return !journal.Text().empty();
  }

  Journal journal;
  JournalStep after{journal, "after"};
  TestDataBase db{1};
};

TEST_F(ReadGroups, AReferenceKeepsTheGroupUsableAfterItIsDeleted) {
  TPHDBReadChannelGroup* held = db.GetReadGroupRef(kGroup);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->RefCount.load(), 3);  // the map, the buffer and the holder
  EXPECT_TRUE(db.FindReadGroup(kGroup));
  EXPECT_TRUE(db.DeleteReadGroup(kGroup));
  EXPECT_EQ(db.GetReadGroupRef(kGroup), nullptr);
  EXPECT_FALSE(db.FindReadGroup(kGroup));
  EXPECT_FALSE(db.DeleteReadGroup(kGroup));
  EXPECT_EQ(held->RefCount.load(), 1);
  held->ReadChannelInfo[kChannel].NextTime = 5;  // still the holder's
  Client::TPChannelGroup::Release(held);
}

TEST_F(ReadGroups, ValuesForAGroupWithoutBufferAreReleased) {
  const int64_t before = HDB::HDBValueMemory.load();
  // A text, whose payload lies on the heap: sharing it gives the same value one more reference
  // (a float would be copied).
  TPUTCTime time;
  time.count = 1;
  time.flags = TPUTCTime::FlagValid;
  TPValue* value = TPValue::NewText(kChannel, time, 0, Client::TPValueKind::Sample, "a text on the heap");
  ASSERT_TRUE(value->HasHeapPayload());
  ASSERT_EQ(TPValue::Share(value), value);  // the test's own
  db.AddReadValue(kGroup + 1, value, false);
  EXPECT_EQ(value->RefCount(), 1u);
  TPValue::Release(value);
  EXPECT_EQ(db.IsReadBufferFull(kGroup + 1), 0);
  EXPECT_EQ(HDB::HDBValueMemory.load(), before);
}

// A full count of 100 and 250 values: the first full check makes the gate, a second one gets
// the same; the drain moves all 250 and opens it; the new-data signal comes once per filling.
TEST_F(ReadGroups, AFullBufferHoldsTheProducersUntilTheReaderDrains) {
  ASSERT_TRUE(db.SetReadBufferFullCount(kGroup, 100));
  Add(100);
  EXPECT_EQ(db.IsReadBufferFull(kGroup), 0);
  Add(150);
  const int gate = db.IsReadBufferFull(kGroup);
  ASSERT_GT(gate, 0);
  EXPECT_EQ(db.IsReadBufferFull(kGroup), gate);
  EXPECT_FALSE(Passes(gate));
  db.CallNewGroupDataCallback(kGroup);
  db.CallNewGroupDataCallback(kGroup);
  EXPECT_EQ(db.NewDataSignals(kGroup), 1u);

  Common::TPValueList drained;
  ASSERT_TRUE(db.ReadValueBuffer(kGroup, drained));
  EXPECT_EQ(drained.size(), 250u);
  EXPECT_TRUE(Passes(gate));
  EXPECT_EQ(db.IsReadBufferFull(kGroup), 0);
  Add(1);
  db.CallNewGroupDataCallback(kGroup);
  EXPECT_EQ(db.NewDataSignals(kGroup), 2u);
  for (TPValue* value : drained) TPValue::Release(value);
}

TEST_F(ReadGroups, AFullBufferOfAStoppedReadHoldsNobody) {
  ASSERT_TRUE(db.SetReadBufferFullCount(kGroup, 10));
  TPHDBReadChannelGroup* group = db.GetReadGroupRef(kGroup);
  SetActive(*group, false);
  Client::TPChannelGroup::Release(group);
  Add(20);
  EXPECT_EQ(db.IsReadBufferFull(kGroup), 0);
}

TEST_F(ReadGroups, DeletingTheGroupOpensItsGate) {
  ASSERT_TRUE(db.SetReadBufferFullCount(kGroup, 1));
  Add(5);
  const int gate = db.IsReadBufferFull(kGroup);
  ASSERT_GT(gate, 0);
  EXPECT_TRUE(db.DeleteReadGroup(kGroup));
  EXPECT_TRUE(Passes(gate));
}

// A read's copy of its group: the request, the channels, the read positions and the earliest
// of the begin and the channels' next times; the group may change afterwards.
TEST_F(ReadGroups, SnapshotCopiesRequestChannelsAndPositions) {
  TPHDBReadChannelGroup* group = db.GetReadGroupRef(kGroup);
  ASSERT_NE(group, nullptr);
  group->Lock();
  for (const int64_t channel : {5, 6, 7}) group->AddChannel(channel);
  group->Request.BeginTime.count = 5000;
  group->Request.IntervalCode = 4;
  group->UnlockQuiet();
  {
    HDB::TPLockHold hold(db.GetDataBaseLock());
    group->ReadChannelInfo.clear();
    group->ReadChannelInfo[5] = {7000, 2};
    group->ReadChannelInfo[6] = {4000, 0};
  }
  HDB::SPReadGroupSnapshot snapshot;
  ASSERT_TRUE(db.TakeReadGroupSnapshot(kGroup, true, snapshot));
  EXPECT_EQ(snapshot.Request.BeginTime.count, 5000);
  EXPECT_EQ(snapshot.Request.IntervalCode, 4);
  EXPECT_EQ(snapshot.Channels, (Client::TPChannelIDSet{5, 6, 7}));
  ASSERT_EQ(snapshot.ReadChannelInfo.size(), 2u);
  EXPECT_EQ(snapshot.ReadChannelInfo.at(5).NextTime, 7000);
  EXPECT_EQ(snapshot.ReadChannelInfo.at(5).RemainingCount, 2);
  EXPECT_EQ(snapshot.EarliestChannelTime, 4000);
  {
    HDB::TPLockHold hold(db.GetDataBaseLock());
    group->ReadChannelInfo.clear();
    EXPECT_EQ(group->GetEarliestChannelTime(), 5000);
  }
  Client::TPChannelGroup::Release(group);
  EXPECT_EQ(snapshot.ReadChannelInfo.size(), 2u);
  HDB::SPReadGroupSnapshot none;
  EXPECT_FALSE(db.TakeReadGroupSnapshot(kGroup + 1, true, none));
}

// ---- Read progress ----

struct ReadProgressCase {
  const char* name;
  std::vector<int64_t> channels;                        // the group's channels at the Init
  std::vector<std::pair<int64_t, HDB::SPReadChannelInfo>> changes;  // entries set afterwards
  std::vector<int64_t> keptChannels;                    // channels entered afterwards
  int64_t earliest;
  bool satisfied;
};

constexpr int64_t kReadBegin = 5000;

const ReadProgressCase kReadProgressCases[] = {
    {"no channels: nothing entered", {}, {}, {}, kReadBegin, true},
    {"every channel entered with the time and count", {5, 6, 7}, {}, {5, 6, 7}, 4000, false},
    {"a later next time never raises the answer", {5, 6}, {{5, {9000, 1}}, {6, {8000, 1}}}, {5, 6}, kReadBegin,
     false},
    {"an earlier next time lowers it, compared signed", {5, 6}, {{5, {-5, 0}}, {6, {9000, 0}}}, {5, 6}, -5, true},
    {"counts of 0 and below are satisfied", {5, 6}, {{5, {4000, 0}}, {6, {4000, -3}}}, {5, 6}, 4000, true},
    {"one count of 1 is not", {5, 6}, {{5, {4000, 0}}, {6, {4000, 1}}}, {5, 6}, 4000, false},
};

// The record per channel that a read keeps, and its four operations.
TEST_F(ReadGroups, ReadProgressOperations) {
  for (const ReadProgressCase& c : kReadProgressCases) {
    SCOPED_TRACE(c.name);
    TPHDBReadChannelGroup group(kGroup + 1, db.GetDataBaseId());
    group.Lock();
    for (const int64_t channel : {5, 6, 7, 8}) group.AddChannel(channel);
    group.Request.BeginTime.count = kReadBegin;
    group.UnlockQuiet();
    HDB::TPLockHold hold(db.GetDataBaseLock());
    group.InitChannelReadInfo(1, 2);  // replaced below, channel 8 included
    group.Lock();
    group.DelAllChannel();
    for (const int64_t channel : c.channels) group.AddChannel(channel);
    group.UnlockQuiet();
    group.InitChannelReadInfo(4000, 1);
    for (const auto& [channel, info] : c.changes) group.ReadChannelInfo[channel] = info;
    std::vector<int64_t> kept;
    for (const auto& [channel, info] : group.ReadChannelInfo) kept.push_back(channel);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.keptChannels);
    if (c.changes.empty() && !c.channels.empty()) {
      EXPECT_EQ(group.ReadChannelInfo.at(c.channels[0]).NextTime, 4000);
      EXPECT_EQ(group.ReadChannelInfo.at(c.channels[0]).RemainingCount, 1);
    }
    EXPECT_EQ(group.GetEarliestChannelTime(), c.earliest);
    EXPECT_EQ(group.AllChannelsSatisfied(), c.satisfied);
    group.ClearChannelReadInfo();
    EXPECT_TRUE(group.ReadChannelInfo.empty());
    EXPECT_EQ(group.GetEarliestChannelTime(), kReadBegin);
    EXPECT_TRUE(group.AllChannelsSatisfied());
  }
}

// The time-base code of the values a group's buffer receives: 1 until a store sets another.
TEST_F(ReadGroups, SourcePrecisionIsKeptPerBuffer) {
  EXPECT_EQ(db.GetSourcePrecision(kGroup), 1);
  db.SetSourcePrecision(&kGroup, 5);
  EXPECT_EQ(db.GetSourcePrecision(kGroup), 5);
  const int64_t unknown = kGroup + 1;
  db.SetSourcePrecision(&unknown, 5);
  EXPECT_EQ(db.GetSourcePrecision(unknown), 0);
}

}  // namespace
