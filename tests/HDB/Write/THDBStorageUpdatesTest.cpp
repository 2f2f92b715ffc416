// The interval update (held values repeated along the wall clock, a final repeat at the stop) and
// the single-step update (one value per channel of a group at a request time), on a database
// whose thread never runs, under a wall clock ticked by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/SystemClock.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueListSupport.h"
#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;
using Client::TPValueState;
using HDB::SPWriteChannelInfo;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kChannelC = 0x2000000000000003;
// The manual wall clock's start and its units (100 ns) per ms.
constexpr int64_t kWallStart = Platform::kFileTimeUnixEpoch + 17'000'000'000'000'000;
constexpr int64_t kFileTimeMs = 10'000;

// Readings that are not precise rounded to 1 ms, as once the fast clock runs, for the scope;
// then to the coarse clock's 15.625 ms again.
struct MsReadings {
  MsReadings() { SetReadingFloor(kRequestedTimerResolution); }
  ~MsReadings() { SetReadingFloor(156'250); }
};

// The database with the two updates and the request list open to the test.
class UpdateDataBase : public WriteDataBase {
 public:
  using TPWriteDataBase::DoIntervalUpdate;
  using TPWriteDataBase::DoSingleStepUpdate;

  void Combine(TPValue* value) {
    HDB::TPLockHold hold(DataBaseLock);
    UpdateCombineValueList(value);
    TPValue::Release(value);
  }
  // The pass counts of the pending requests, in list order.
  std::vector<int32_t> PassCounts() {
    HDB::TPLockHold hold(DataBaseLock);
    std::vector<int32_t> counts;
    for (const HDB::SPSingleStepInfo& request : SingleStepInfoList) counts.push_back(request.PassCount);
    return counts;
  }
};

// "channel:time:payload" per queued value, the time in ms after kStart, with " I" for the
// Intermittent bit; the values are released.
std::vector<std::string> Queued(UpdateDataBase& db) {
  std::vector<std::string> entries;
  for (TPValue* value : db.TakeQueuedValues()) {
    std::string entry = std::string(value->channelId == kChannelA ? "A" : value->channelId == kChannelB ? "B" : "C") +
                        ":" + std::to_string((value->timeNs - kStart) / kMs) + ":" + value->GetText();
    if (value->state & TPValueState::Intermittent) entry += " I";
    entries.push_back(entry);
    TPValue::Release(value);
  }
  return entries;
}

// ---- Interval update ----

struct IntervalCase {
  const char* name;
  int64_t intervalS;
  bool block;                                     // the first value is a block of 10, 20, 30
  std::vector<std::pair<int64_t, int64_t>> arrivals;  // (wall ms, data ms) after w0 and kStart
  int64_t passMs;                                 // wall ms after w0
  bool final;                                     // the group's own (final) pass
  std::vector<std::string> queued;                // after the arrivals' own queue was taken
  int64_t heldMs;                                 // data ms of the held value afterwards
  int64_t lastStoreMs, lastUpdateMs;              // wall ms after w0 afterwards
};

const IntervalCase kIntervalCases[] = {
    {"10.5 s after a stored value: not beyond I + 1 s", 10, false, {{0, 12300}}, 10500, false, {}, 12300, 0, 0},
    {"11.2 s after: a copy 10.2 s later stores the grid point and is held", 10, false, {{0, 12300}}, 11200, false,
     {"A:20000:1"}, 22500, 10200, 10200},
    {"a copy inside the grid step is held; the last store goes back 1 s", 10, false, {{0, 12300}, {9000, 13000}},
     11200, false, {}, 14200, -1000, 10200},
    {"a held block is never repeated periodically", 10, true, {{0, 12300}}, 30000, false, {}, 12300, 0, 0},
    {"the final pass repeats a held block as a whole, shifted", 10, true, {{0, 12300}}, 30000, true,
     {"A:20000:30", "A:30000:30", "A:40000:30"}, 42300, 30000, 30000},
    {"final pass 6 s after the last store on 5 s: a copy 6 s later", 5, false, {{0, 12300}}, 6000, true,
     {"A:15000:1"}, 18300, 6000, 6000},
    {"final pass less than I after the last store: nothing", 10, false, {{0, 12300}}, 6000, true, {}, 12300, 0, 0},
};

TEST(IntervalUpdate, RepeatsHeldValuesAlongTheWallClock) {
  const MsReadings readings;
  for (const IntervalCase& c : kIntervalCases) {
    SCOPED_TRACE(c.name);
    Platform::ManualSystemClock clock(kWallStart);
    Platform::SetSystemClock(&clock);
    {
      UpdateDataBase db;
      db.MakeOpen();
      TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
      const int64_t id = group->ID;
      group->Lock();
      group->StorageInterval = At(c.intervalS * kSecond);
      group->StorageInterval.flags |= TPUTCTime::FlagDuration;
      group->UnlockQuiet();
      ASSERT_TRUE(db.StartStorage(id, At(kStart), TPUTCTime::MaxTime(), false));
      const int64_t w0 = TPUTCTime::NowNs(false);
      const auto advanceTo = [&](int64_t wallMs) { clock.Set(kWallStart + wallMs * kFileTimeMs); };
      for (size_t i = 0; i < c.arrivals.size(); ++i) {
        advanceTo(c.arrivals[i].first);
        const int64_t at = kStart + c.arrivals[i].second * kMs;
        TPValue* value = c.block && i == 0 ? ValueList::BlockTimeValue(kChannelA, At(at), 500 * kMs, {10, 20, 30})
                                           : Double(kChannelA, at, 1.0);
        db.AddValue(value, id);
      }
      for (TPValue* value : db.TakeQueuedValues()) TPValue::Release(value);  // the start value
      advanceTo(c.passMs);
      const int64_t all = 0;
      db.DoIntervalUpdate(c.final ? &id : &all);
      EXPECT_EQ(Queued(db), c.queued);
      SPWriteChannelInfo info;
      ASSERT_TRUE(group->GetChannelInfo(kChannelA, info));
      ASSERT_NE(info.PendingValue, nullptr);
      EXPECT_EQ(info.PendingValue->timeNs, kStart + c.heldMs * kMs);
      EXPECT_EQ(info.PendingValue->type, c.block ? TPValueType::BlockTime : TPValueType::Double);
      EXPECT_EQ(info.LastStoreTime, w0 + c.lastStoreMs * kMs);
      EXPECT_EQ(info.LastUpdateTime, w0 + c.lastUpdateMs * kMs);
      Client::TPChannelGroup::Release(group);
    }
    Platform::SetSystemClock(nullptr);
  }
}

// Only storing groups with an interval take part; the final pass of one group leaves the others.
TEST(IntervalUpdate, OnlyStoringGroupsWithAnIntervalTakePart) {
  Platform::ManualSystemClock clock(kWallStart);
  Platform::SetSystemClock(&clock);
  {
    UpdateDataBase db;
    db.MakeOpen();
    std::vector<TPHDBWriteChannelGroup*> groups;
    for (const int64_t channel : {kChannelA, kChannelB, kChannelC}) {
      TPHDBWriteChannelGroup* group = NewGroup(db, {channel});
      group->Lock();
      group->StorageInterval = At(channel == kChannelB ? 0 : 10 * kSecond);
      group->StorageInterval.flags |= TPUTCTime::FlagDuration;
      group->UnlockQuiet();
      groups.push_back(group);
      ASSERT_TRUE(db.StartStorage(group->ID, At(kStart), TPUTCTime::MaxTime(), false));
      db.AddValue(Double(channel, kStart + 12300 * kMs, 1.0), group->ID);
    }
    EXPECT_EQ(Queued(db).size(), 3u) << "the start values and B's value";
    clock.Advance(30'000 * kFileTimeMs);
    db.DoIntervalUpdate(&groups[2]->ID);
    EXPECT_EQ(Queued(db), (std::vector<std::string>{"C:20000:1", "C:30000:1", "C:40000:1"}));
    const int64_t all = 0;
    db.DoIntervalUpdate(&all);
    EXPECT_EQ(Queued(db), (std::vector<std::string>{"A:20000:1", "A:30000:1", "A:40000:1"}))
        << "C was stored by its final pass just now; B has no interval";
    groups[0]->Lock();
    groups[0]->Request.Active = 0;
    groups[0]->UnlockQuiet();
    clock.Advance(20'000 * kFileTimeMs);
    db.DoIntervalUpdate(&all);
    EXPECT_EQ(Queued(db), (std::vector<std::string>{"C:50000:1", "C:60000:1"})) << "A no longer stores";
    for (TPHDBWriteChannelGroup* group : groups) Client::TPChannelGroup::Release(group);
  }
  Platform::SetSystemClock(nullptr);
}

// ---- Single-step update ----

// A 5/5 group of A and B (B without values) and a group of C; A's kept values at 1, 2 and 3 s.
struct SingleStep {
  SingleStep() {
    db.MakeOpen();
    TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA, kChannelB});
    group->Lock();
    group->StartTrigger.Mode = group->StopTrigger.Mode = 5;
    group->UnlockQuiet();
    stepGroup = group->ID;
    Client::TPChannelGroup::Release(group);
    group = NewGroup(db, {kChannelC});
    otherGroup = group->ID;
    Client::TPChannelGroup::Release(group);
    for (int i = 1; i <= 3; ++i) db.Combine(Double(kChannelA, kStart + i * kSecond, i));
  }
  void Pass(int count = 1) {
    const int64_t all = 0;
    for (int i = 0; i < count; ++i) db.DoSingleStepUpdate(&all);
  }

  UpdateDataBase db;
  int64_t stepGroup = 0;
  int64_t otherGroup = 0;
};

struct SingleStepCase {
  const char* name;
  int64_t requestMs;
  std::function<void(SingleStep&)> act;
  std::vector<std::string> queued;
  std::vector<int32_t> left;  // pass counts of the requests still pending
};

const SingleStepCase kSingleStepCases[] = {
    {"four periodic passes: not yet", 2500, [](SingleStep& f) { f.Pass(4); }, {}, {4}},
    {"the fifth periodic pass; B without values gets none", 2500, [](SingleStep& f) { f.Pass(5); }, {"A:2500:2 I"},
     {}},
    {"the group's final pass: at once", 2500, [](SingleStep& f) { f.db.DoSingleStepUpdate(&f.stepGroup); },
     {"A:2500:2 I"}, {}},
    {"another group's final pass: untouched and not counted", 2500,
     [](SingleStep& f) { f.db.DoSingleStepUpdate(&f.otherGroup); }, {}, {0}},
    {"a deleted group: removed at the fifth pass without values", 2500,
     [](SingleStep& f) {
       EXPECT_TRUE(f.db.DeleteWriteGroup(f.stepGroup));
       f.Pass(4);
       EXPECT_EQ(f.db.PassCounts(), std::vector<int32_t>{4});
       f.Pass(1);
     },
     {}, {}},
    {"at a kept time: the value before it", 2000, [](SingleStep& f) { f.Pass(5); }, {"A:2000:1 I"}, {}},
    {"before every kept value: the first one after", 500, [](SingleStep& f) { f.Pass(5); }, {"A:500:1 I"}, {}},
    {"after every kept value: the newest", 9000, [](SingleStep& f) { f.Pass(5); }, {"A:9000:3 I"}, {}},
    {"stored although mask, tolerance and interval refuse it", 2500,
     [](SingleStep& f) {
       TPHDBWriteChannelGroup* group = f.db.GetWriteGroupRef(f.stepGroup);
       group->Lock();
       group->Request.TypeMask = 0;
       group->Tolerance = 1e9;
       group->StorageInterval = At(3600 * kSecond);
       group->UnlockQuiet();
       Client::TPChannelGroup::Release(group);
       f.Pass(5);
     },
     {"A:2500:2 I"}, {}},
    {"a block: its sample at the request time", 10600,
     [](SingleStep& f) {
       f.db.Combine(ValueList::BlockTimeValue(kChannelA, At(kStart + 10 * kSecond), 500 * kMs, {10, 20, 30}));
       f.Pass(5);
     },
     {"A:10600:20 I"}, {}},
    {"a block not reaching the request time: its first sample", 20000,
     [](SingleStep& f) {
       f.db.Combine(ValueList::BlockTimeValue(kChannelA, At(kStart + 10 * kSecond), 500 * kMs, {10, 20, 30}));
       f.Pass(5);
     },
     {"A:20000:10 I"}, {}},
};

TEST(SingleStepUpdate, CarriesOutRequests) {
  for (const SingleStepCase& c : kSingleStepCases) {
    SCOPED_TRACE(c.name);
    const int64_t before = ValuePoolBytes();
    {
      SingleStep f;
      f.db.AddSingleStep(At(kStart + c.requestMs * kMs), f.stepGroup);
      c.act(f);
      EXPECT_EQ(Queued(f.db), c.queued);
      EXPECT_EQ(f.db.PassCounts(), c.left);
    }
    EXPECT_EQ(ValuePoolBytes(), before);
  }
}

// Two requests: each counts its own passes; a group's stop takes only its own.
TEST(SingleStepUpdate, RequestsCountTheirOwnPasses) {
  SingleStep f;
  f.db.Combine(Double(kChannelC, kStart + kSecond, 7.0));
  f.db.AddSingleStep(At(kStart + 2500 * kMs), f.stepGroup);
  f.Pass(2);
  f.db.AddSingleStep(At(kStart + 4000 * kMs), f.otherGroup);
  f.db.AddSingleStep(At(kStart + 1500 * kMs), f.stepGroup);
  f.Pass(1);
  EXPECT_EQ(f.db.PassCounts(), (std::vector<int32_t>{3, 1, 1}));
  f.db.DoSingleStepUpdate(&f.otherGroup);
  EXPECT_EQ(Queued(f.db), std::vector<std::string>{"C:4000:7 I"});
  f.Pass(2);
  EXPECT_EQ(Queued(f.db), std::vector<std::string>{"A:2500:2 I"});
  EXPECT_EQ(f.db.PassCounts(), std::vector<int32_t>{3});
  f.Pass(2);
  EXPECT_EQ(Queued(f.db), std::vector<std::string>{"A:1500:1 I"});
}

// A 5/5 group's buffer fills the channels' combine-value lists although the group's window (that
// of a trigger that never started) refuses every value; a single step then finds them.
TEST(SingleStepUpdate, BufferOfASingleStepGroupFillsTheCombineLists) {
  const int64_t before = ValuePoolBytes();
  {
    UpdateDataBase db;
    db.MakeOpen();
    TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA, kChannelB});
    group->Lock();
    group->StartTrigger.Mode = group->StopTrigger.Mode = 5;
    group->UnlockQuiet();
    const int64_t id = group->ID;
    Client::TPChannelGroup::Release(group);
    ASSERT_TRUE(db.StartStorage(id, At(kStart), TPUTCTime::MaxTime(), false));
    Common::TPValueBuffer buffer;
    buffer.Add(Double(kChannelA, kStart + kSecond, 1));
    buffer.Add(Double(kChannelA, kStart + 2 * kSecond, 2));
    buffer.Add(Double(kChannelB, kStart + kSecond, 5));
    EXPECT_TRUE(db.AddValueBuffer(&buffer, id));
    EXPECT_TRUE(Queued(db).empty());
    TPValue* found = db.SearchPreviousTriggerValue(kChannelA, kStart + 3 * kSecond);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->timeNs, kStart + 2 * kSecond);
    TPValue::Release(found);
    db.AddSingleStep(At(kStart + 1500 * kMs), id);
    db.DoSingleStepUpdate(&id);
    std::vector<std::string> queued = Queued(db);
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"A:1500:1 I", "B:1500:5 I"}));
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

// End to end: a buffer fills the group's combine lists (its window refuses the values); another
// group's stop leaves the request; its own group's stop stores the single-step value (drained
// by a pass the test runs for the database thread) and no closing value.
TEST(SingleStepUpdateThreads, StopStorageOfItsGroupStoresTheValue) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  StoringTest::PumpedStoringDataBase db;
  ASSERT_TRUE(db.OpenNow(dir.Path("line1"), false));
  const int64_t stepGroup = StoringTest::MakeGroup(db, {kChannelA, kChannelB});
  const int64_t otherGroup = StoringTest::MakeGroup(db, {kChannelC});
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(stepGroup);
  group->Lock();
  group->StartTrigger.Mode = group->StopTrigger.Mode = 5;
  group->UnlockQuiet();
  Client::TPChannelGroup::Release(group);
  ASSERT_TRUE(db.StartStorage(stepGroup, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
  ASSERT_TRUE(db.StartStorage(otherGroup, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
  Common::TPValueBuffer buffer;
  for (int i = 1; i <= 2; ++i) buffer.Add(Double(kChannelA, kStart + i * kSecond, i, TPValueState::ScalarPayload));
  ASSERT_TRUE(db.AddValueBuffer(&buffer, stepGroup));
  EXPECT_TRUE(db.QueuedTimes().empty());
  db.AddSingleStep(At(kStart + 2500 * kMs), stepGroup);

  int64_t flushId = 0;
  ASSERT_TRUE(db.StopStorage(otherGroup, &flushId));
  EXPECT_TRUE(db.QueuedTimes().empty());
  db.RunAll();
  std::thread drain([&] {
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return !db.QueuedTimes().empty(); }));
    db.DoAddValues(true);
  });
  ASSERT_TRUE(db.StopStorage(stepGroup, &flushId));
  drain.join();
  EXPECT_EQ(db.DrainWaitTimeouts.load(), 0u);
  db.RunAll();
  EXPECT_EQ(db.Report(flushId), 0);
  db.Close();
  db.RunAll();
  ASSERT_EQ(db.State.load(), HDB::dsClosed);
  const std::vector<StoringTest::ReadValue> read =
      StoringTest::ReadBack(dir.Root(), ".hds", false, {kChannelA, kChannelB, kChannelC});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].time, kStart + 2500 * kMs);
  EXPECT_EQ(read[0].payload, "2");
  EXPECT_EQ(read[0].state & TPValueState::Intermittent, TPValueState::Intermittent);
}

}  // namespace
