/*
 * Checks how values reach a database's write queue and when the database tells producers to wait.
 * StartStorage opens a group's time window; after that AddValue, AddValueBuffer and AddValues test
 * each value against the database state, the group, its channels and the window, and queue it,
 * move it, split it or refuse it. The calls own what they consume, refused or not, which the pool
 * byte comparisons confirm. The queue's byte count feeds GetFull, on which WaitWhileFull waits.
 * The last tests cover what StartStorage changes in the group, the log and the data file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HDB/Parts/THDBDataFile.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"
#include "support/ValueListSupport.h"
#include "support/ValueTestSupport.h"
#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;

constexpr int64_t kHour = 3600 * kSecond;

// An open database whose group with channel A stores from kStart for an hour.
struct HandOver {
  explicit HandOver(bool acceptEarly = false, uint8_t sourcePrecision = 1) {
    db.MakeOpen();
    db.SetSourcePrecision(sourcePrecision);
    group = NewGroup(db, {kChannelA});
    EXPECT_TRUE(db.StartStorage(group->ID, At(kStart), At(kStart + kHour), acceptEarly));
  }
  // Values a test left in the queue are released here, so that the pool can return to its earlier
  // level before the test compares it.
  ~HandOver() {
    DrainQueue(db);
    Client::TPChannelGroup::Release(group);
  }

  WriteDataBase db;
  TPHDBWriteChannelGroup* group = nullptr;
};

// Type 254 is made from an empty value by overwriting its type. It passes the type filter even
// with a mask of 0, and AddValue gives it wider time limits than a double.
TPValue* NoPayload(int64_t ns) {
  TPValue* value = TPValue::NewNone(kChannelA, At(ns), 0, TPValueKind::Sample);
  value->type = TPValueType::NoPayload;
  return value;
}

// One row of the matrix: what it does to a fresh hand-over fixture, its answer and the queue
// afterwards.
struct HandOverCase {
  const char* what;
  // Gets a database that is already storing, so a row only has to change the one condition it is
  // about and offer its value.
  std::function<bool(HandOver&)> run;
  bool answer;
  // Each entry is the value's offset from kStart and its type code: "3720s:254" is a value of type
  // 254, 3,720 s after the start.
  std::vector<std::string> queued;
};

const HandOverCase kHandOverCases[] = {
    {"closed database",
     [](HandOver& f) {
       f.db.State = HDB::dsClosed;
       return f.db.AddValue(Double(kChannelA, kStart, 1), f.group->ID);
     },
     false, {}},
    {"storing not allowed",
     [](HandOver& f) {
       f.db.StoringAllowed = false;
       return f.db.AddValue(Double(kChannelA, kStart, 1), f.group->ID);
     },
     false, {}},
    {"group 0 is the first group", [](HandOver& f) { return f.db.AddValue(Double(kChannelA, kStart, 1), 0); }, true,
     {"0s:4"}},
    {"group 0 without groups",
     [](HandOver& f) {
       // This takes the group out of the database only. The fixture still has its own reference
       // and releases it at its end.
       f.db.DelWriteGroup(f.group->ID);
       return f.db.AddValue(Double(kChannelA, kStart, 1), 0);
     },
     false, {}},
    {"an unknown group", [](HandOver& f) { return f.db.AddValue(Double(kChannelA, kStart, 1), 999); }, false, {}},
    {"a channel not in the group", [](HandOver& f) { return f.db.AddValue(Double(kChannelB, kStart, 1), 0); }, false,
     {}},
    {"an invalid time",
     [](HandOver& f) {
       // The count still lies inside the window, so the refusal comes from the cleared flags
       // alone.
       TPValue* value = Double(kChannelA, kStart, 1);
       value->timeFlags = 0;
       return f.db.AddValue(value, 0);
     },
     false, {}},
    {"before the window", [](HandOver& f) { return f.db.AddValue(Double(kChannelA, kStart - 1, 1), 0); }, false, {}},
    {"after the window", [](HandOver& f) { return f.db.AddValue(Double(kChannelA, kStart + kHour + 1, 1), 0); },
     false, {}},
    {"type 254 before the window inside the database's span",
     [](HandOver& f) {
       // The window opens at kStart, but the database's span begins an hour earlier. A value of
       // type 254 between the two is taken and moved from -1 s to the start, where a double only 1
       // ns early is refused.
       f.db.SetInfo(0, At(kStart - kHour), At(kStart + kHour));
       f.db.ChangeAllWriteGroups();
       return f.db.AddValue(NoPayload(kStart - kSecond), 0);
     },
     true, {"0s:254"}},
    {"type 254 before the database's first time",
     [](HandOver& f) {
       // The span begins just 1 s before the window, so a value 2 s early lies outside both.
       f.db.SetInfo(0, At(kStart - kSecond), At(kStart + kHour));
       f.db.ChangeAllWriteGroups();
       return f.db.AddValue(NoPayload(kStart - 2 * kSecond), 0);
     },
     false, {}},
    {"type 254 after the window up to 120 s after the last time",
     [](HandOver& f) {
       f.db.SetInfo(0, At(kStart), At(kStart + kHour));
       f.db.ChangeAllWriteGroups();
       // The limit itself still counts as inside: 3,600 s + 120 s = 3,720 s. The value keeps this
       // time and is not moved back to the end of the window.
       return f.db.AddValue(NoPayload(kStart + kHour + 120 * kSecond), 0);
     },
     true, {"3720s:254"}},
    {"type 254 later than that",
     [](HandOver& f) {
       f.db.SetInfo(0, At(kStart), At(kStart + kHour));
       f.db.ChangeAllWriteGroups();
       return f.db.AddValue(NoPayload(kStart + kHour + 121 * kSecond), 0);
     },
     false, {}},
    {"type 254 late with the flags 0x2000 and 0x100000",
     [](HandOver& f) {
       // Ten hours is far beyond the 120 s allowed otherwise. With both flags set the value is
       // taken and keeps its time of 36,000 s.
       f.group->Lock();
       f.group->Flags |= 0x102000;
       f.group->UnlockQuiet();
       return f.db.AddValue(NoPayload(kStart + 10 * kHour), 0);
     },
     true, {"36000s:254"}},
    {"a block starting 1 s early is split into its samples (early values taken)",
     [](HandOver& f) {
       // The samples lie at -1, 0 and 1 s, and the first is moved to the start, which gives two
       // entries at 0 s. The answer is false although three samples were queued, because the block
       // itself was not, so false does not mean that nothing was stored.
       f.group->Lock();
       f.group->Request.Option1 = 1;
       f.group->UnlockQuiet();
       return f.db.AddValue(ValueList::BlockTimeValue(kChannelA, At(kStart - kSecond), kSecond, {1, 2, 3}), 0);
     },
     false, {"0s:3", "0s:3", "1s:3"}},
    {"a block inside the window is queued whole",
     [](HandOver& f) {
       // With no sample outside the window the block stays one entry of type 12, where the split
       // block gave three of type 3.
       return f.db.AddValue(ValueList::BlockTimeValue(kChannelA, At(kStart), kSecond, {1, 2, 3}), 0);
     },
     true, {"0s:12"}},
    {"a null value", [](HandOver& f) { return f.db.AddValue(nullptr, 0); }, false, {}},
    {"a null buffer", [](HandOver& f) { return f.db.AddValueBuffer(nullptr, 0); }, false, {}},
};

TEST(ValueHandOver, MatrixLeavesQueueAndPoolAsExpected) {
  for (const HandOverCase& c : kHandOverCases) {
    SCOPED_TRACE(c.what);
    const int64_t before = ValuePoolBytes();
    {
      HandOver f;
      EXPECT_EQ(c.run(f), c.answer);
      // The byte count must agree with the queue in both directions: zero exactly when the row
      // expects no values, and zero again once the queue is drained.
      EXPECT_EQ(f.db.QueuedBytes() == 0, c.queued.empty());
      EXPECT_EQ(DrainQueue(f.db), c.queued);
      EXPECT_EQ(f.db.QueuedBytes(), 0);
    }
    EXPECT_EQ(ValuePoolBytes(), before);
  }
}

TEST(ValueHandOver, EachQueuedDoubleCountsFortyBytes) {
  HandOver f;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.db.AddValue(Double(kChannelA, kStart + i * kSecond, i), 0));
  // GetFull works with this count. At a limit of 32 MiB, 33,554,432 / 40 leaves room for 838,860
  // doubles.
  EXPECT_EQ(f.db.QueuedBytes(), 5 * 40);
  EXPECT_EQ(f.db.QueueLength(), 5u);
}

TEST(ValueHandOver, ASharedMeanIsCopiedAndAligned) {
  const int64_t before = ValuePoolBytes();
  {
    HandOver f(false, 2);  // source precision 1 s
    TPValue* mean = TPValue::NewDouble(kChannelA, At(kStart + 1500 * 1'000'000), 0, TPValueKind::Mean, 4.0);
    TPValue* other = TPValue::Share(mean);  // a second owner (a copy for a value without heap payload)
    mean->refCount.fetch_add(1);            // held twice: this reference is the other owner's
    // Queueing turns the mean into a sample and cuts its time from 1.5 s to 1 s. Another owner
    // still reads the value, so the changes must go into a copy; the checks below show the
    // original untouched.
    EXPECT_TRUE(f.db.AddValue(mean, 0));
    std::vector<TPValue*> queued = f.db.TakeQueuedValues();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0], mean);
    EXPECT_EQ(queued[0]->kind, TPValueKind::Sample);
    EXPECT_EQ(queued[0]->timeNs, kStart + kSecond);
    EXPECT_EQ(mean->kind, TPValueKind::Mean);
    EXPECT_EQ(mean->timeNs, kStart + 1500 * 1'000'000);
    // AddValue gave up the reference it was handed, which leaves the one added by hand above.
    EXPECT_EQ(mean->RefCount(), 1u);
    TPValue::Release(queued[0]);
    TPValue::Release(mean);
    TPValue::Release(other);
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

TEST(ValueHandOver, EarlyValuesMoveToTheStart) {
  const int64_t before = ValuePoolBytes();
  {
    HandOver f(true);
    EXPECT_TRUE(f.db.AddValue(Double(kChannelA, kStart - 5 * kSecond, 1), 0));
    TPValue* config = TPValue::NewChannelConfig(new ValueTest::FakeChannel(kChannelA));
    config->SetStamp(At(kStart - 5 * kSecond));
    // A channel configuration 5 s early is refused where a double with the same time is moved, so
    // moving to the start does not apply to every type.
    EXPECT_FALSE(f.db.AddValue(config, 0));
    Common::TPValueBuffer buffer;
    buffer.Add(Double(kChannelA, kStart - 5 * kSecond, 2));
    EXPECT_TRUE(f.db.AddValueBuffer(&buffer, 0));
    EXPECT_EQ(buffer.Count(), 0);
    EXPECT_EQ(DrainQueue(f.db), (std::vector<std::string>{"0s:4", "0s:4"}));
    // A copy the pool cannot give: refused and released.
    f.db.FailingCopies = 1;
    EXPECT_FALSE(f.db.AddValue(Double(kChannelA, kStart - 5 * kSecond, 3), 0));
    // The counter went from 1 to 0, so the refusal came from the failed copy: an early value is
    // moved by way of a copy, not in place.
    EXPECT_EQ(f.db.FailingCopies.load(), 0);
    EXPECT_TRUE(DrainQueue(f.db).empty());
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

TEST(ValueHandOver, BufferDiffersFromSingleValues) {
  const int64_t before = ValuePoolBytes();
  {
    HandOver f;
    f.db.SetInfo(0, At(kStart - kHour), At(kStart + kHour));
    f.db.ChangeAllWriteGroups();
    Common::TPValueBuffer buffer;
    buffer.Add(NoPayload(kStart - kSecond));  // type 254 only inside the window here
    buffer.Add(Double(kChannelA, kStart, 1));
    buffer.Add(Double(kChannelB, kStart, 1));
    // True says that the buffer was worked through, not that every value was taken: only one of
    // the three reaches the queue.
    EXPECT_TRUE(f.db.AddValueBuffer(&buffer, 0));
    EXPECT_EQ(DrainQueue(f.db), std::vector<std::string>{"0s:4"});
    // Every value refused: still true.
    buffer.Add(Double(kChannelB, kStart, 1));
    EXPECT_TRUE(f.db.AddValueBuffer(&buffer, 0));
    EXPECT_EQ(buffer.Count(), 0);
    // A group that does not store: false and the buffer emptied.
    f.group->Lock();
    // An inactive group is refused as a whole, unlike a group that merely refuses each value. The
    // buffer is emptied in both cases, so a caller cannot offer the same values again.
    f.group->Request.Active = 0;
    f.group->UnlockQuiet();
    buffer.Add(Double(kChannelA, kStart, 1));
    EXPECT_FALSE(f.db.AddValueBuffer(&buffer, 0));
    EXPECT_EQ(buffer.Count(), 0);
    // A trigger group has the empty window of a trigger that never started.
    f.group->Lock();
    f.group->Request.Active = 1;
    f.group->StartTrigger.Mode = 2;
    f.group->StopTrigger.Mode = 3;
    f.group->UnlockQuiet();
    buffer.Add(Double(kChannelA, kStart, 1));
    // The group is active again, so the call succeeds, but no time lies in an empty window and the
    // value is dropped.
    EXPECT_TRUE(f.db.AddValueBuffer(&buffer, 0));
    EXPECT_TRUE(DrainQueue(f.db).empty());
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

// A run of values handed over together is taken value for value as AddValue takes each.
TEST(ValueHandOver, AValueRunIsTakenAsSingleValuesAre) {
  // Makes a fresh set on each call, since handing values over consumes them and both runs need the
  // same input.
  const auto values = [] {
    return std::vector<TPValue*>{
        Double(kChannelA, kStart - 1, 1),                  // early: moved to the start
        NoPayload(kStart - kSecond),                       // type 254 inside the database's span
        Double(kChannelA, kStart, 2),
        Double(kChannelB, kStart, 3),                      // not in the group
        nullptr,
        ValueList::BlockTimeValue(kChannelA, At(kStart - kSecond), kSecond, {1, 2, 3}),  // split
        NoPayload(kStart + kHour + 120 * kSecond),         // late type 254 still taken
        Double(kChannelA, kStart + kHour + 1, 4),          // after the window
        Double(kChannelA, kStart + kSecond, 5),
    };
  };
  const int64_t before = ValuePoolBytes();
  std::vector<std::string> single;
  std::vector<bool> singleTaken;
  {
    HandOver f(true);
    f.db.SetInfo(0, At(kStart - kHour), At(kStart + kHour));
    f.db.ChangeAllWriteGroups();
    for (TPValue* value : values()) singleTaken.push_back(f.db.AddValue(value, 0));
    single = DrainQueue(f.db);
  }
  {
    // Set up exactly like the first fixture, so that a difference in answers or queue can only
    // come from the way the values were handed over.
    HandOver f(true);
    f.db.SetInfo(0, At(kStart - kHour), At(kStart + kHour));
    f.db.ChangeAllWriteGroups();
    std::vector<TPValue*> run = values();
    size_t handed = 0;
    size_t refused = 0;
    bool taken[16] = {};
    EXPECT_TRUE(f.db.AddValues(run.data(), run.size(), 0, handed, refused, taken));
    EXPECT_EQ(handed, run.size());
    // Four are refused: the one for channel B, the null, the split block and the one after the
    // window. The block counts as refused although its samples are queued, just as AddValue
    // answers false for it.
    EXPECT_EQ(refused, static_cast<size_t>(std::count(singleTaken.begin(), singleTaken.end(), false)));
    EXPECT_EQ(std::vector<bool>(taken, taken + run.size()), singleTaken);
    EXPECT_EQ(DrainQueue(f.db), single);
  }
  // The eight are the early double, the early value of type 254, the double at the start, the
  // three block samples, the late value of type 254 and the last double.
  EXPECT_EQ(single.size(), 8u);  // the early double moved to the start, three block samples
  EXPECT_EQ(ValuePoolBytes(), before);
}

// A database that no longer stores ends the run at the first value; the rest stay the caller's.
TEST(ValueHandOver, AValueRunEndsWhereStoringStopped) {
  const int64_t before = ValuePoolBytes();
  {
    HandOver f;
    f.db.StoringAllowed = false;
    std::vector<TPValue*> run{Double(kChannelA, kStart, 1), Double(kChannelA, kStart + 1, 2)};
    size_t handed = 0;
    size_t refused = 0;
    EXPECT_FALSE(f.db.AddValues(run.data(), run.size(), 0, handed, refused, nullptr));
    // The value at which the run stopped counts as handed over and has been released by the call,
    // but it is not counted as refused. A caller goes by this number to know which values it still
    // owns.
    EXPECT_EQ(handed, 1u);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(f.db.QueuedBytes(), 0);
    // Beyond the handed count the values still belong to the caller, so this one is released here.
    TPValue::Release(run[1]);
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

// ---- Back-pressure ----

struct FullCase {
  const char* what;
  HDB::TPDataBaseState state;
  bool adding;
  int64_t valueMemory;
  int32_t pending;
  int channels;
  bool multiPart;
  int64_t queueBytes;
  bool full;
};

// Most rows come in pairs, one at a limit and one just above it, since a limit itself is not yet
// full. High value memory counts only with more than 64 saves pending. Without channels more than
// 1,024 pending saves are too many; 400 channels raise this to 3 * 400 = 1,200 for a single file
// and 4 * 400 = 1,600 for multi-part. The last rows show that the state matters too: a closed
// database or one with a fatal error is not full, whatever is pending.
const FullCase kFullCases[] = {
    {"all 0", HDB::dsOpen, false, 0, 0, 0, false, 0, false},
    {"memory at the limit, 65 pending", HDB::dsOpen, false, 20'333'985, 65, 0, false, 0, false},
    {"memory above the limit, 64 pending", HDB::dsOpen, false, 20'333'986, 64, 0, false, 0, false},
    {"memory above the limit, 65 pending", HDB::dsOpen, false, 20'333'986, 65, 0, false, 0, true},
    {"1,024 pending", HDB::dsOpen, false, 0, 1024, 0, false, 0, false},
    {"1,025 pending", HDB::dsOpen, false, 0, 1025, 0, false, 0, true},
    {"400 channels, single file, 1,200", HDB::dsOpen, false, 0, 1200, 400, false, 0, false},
    {"400 channels, single file, 1,201", HDB::dsOpen, false, 0, 1201, 400, false, 0, true},
    {"400 channels, multi-part, 1,600", HDB::dsOpen, false, 0, 1600, 400, true, 0, false},
    {"400 channels, multi-part, 1,601", HDB::dsOpen, false, 0, 1601, 400, true, 0, true},
    {"32 MiB queued", HDB::dsOpen, false, 0, 0, 0, false, 33'554'432, false},
    {"32 MiB and a byte queued", HDB::dsOpen, false, 0, 0, 0, false, 33'554'433, true},
    {"a drain pass runs", HDB::dsOpen, true, 0, 0, 0, false, 0, true},
    {"opening with 10,000 pending", HDB::dsOpening, false, 0, 10'000, 0, false, 0, true},
    {"fatal error with 10,000 pending", HDB::dsFatalError, false, 0, 10'000, 0, false, 0, false},
    {"closed while a pass runs", HDB::dsClosed, true, 0, 0, 0, false, 0, false},
};

TEST(ValueHandOver, GetFullTable) {
  const EngineTest::SavedCacheValues saved;
  // The table's limits belong to 64 commands and a 32 MiB cache. These are globals shared with
  // other tests, so the old number of commands is put back at the end.
  const int32_t maxAsync = HDB::HDBMaxAsyncCommands.load();
  HDB::HDBMaxAsyncCommands = 64;
  HDB::HDBCacheSize = 32 * 1024 * 1024;
  for (const FullCase& c : kFullCases) {
    SCOPED_TRACE(c.what);
    WriteDataBase db;
    db.SetMultiPart(c.multiPart);
    TPHDBWriteChannelGroup* group = NewGroup(db, {});
    group->Lock();
    for (int channel = 1; channel <= c.channels; ++channel) group->AddChannel(channel);
    group->Unlock();
    db.State = c.state;
    db.AddingValues = c.adding;
    HDB::HDBValueMemory = c.valueMemory;
    db.PendingContainerSaves = c.pending;
    db.AddQueuedBytes(c.queueBytes);
    EXPECT_EQ(db.GetFull(), c.full);
    // No real saves or queued values stand behind these counters, so they are taken back before
    // the database is destroyed.
    db.PendingContainerSaves = 0;
    db.AddQueuedBytes(-c.queueBytes);
    Client::TPChannelGroup::Release(group);
  }
  HDB::HDBMaxAsyncCommands = maxAsync;
}

// A producer waiting while a drain pass runs goes on when the pass ends, not after its whole
// wait; full for another reason it waits the whole time.
TEST(ValueHandOver, WaitWhileFullEndsWithThePass) {
  using Clock = std::chrono::steady_clock;
  WriteDataBase db;
  db.MakeOpen();
  db.AddingValues = true;  // as the pass sets it
  Clock::duration waited{};
  // The limit of 60 s is only there so that a missed wake-up ends in a failed check instead of a
  // hang. The thread writes the waited time, and it is read only after the join, which orders the
  // two accesses.
  std::thread producer([&] {
    const auto start = Clock::now();
    db.WaitWhileFull(60'000);
    waited = Clock::now() - start;
  });
  while (db.PassEndWaiters.load() == 0) std::this_thread::yield();
  // The loop above has seen the producer register as a waiter; the short sleep gives it time to
  // actually block, so that the end of the pass has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  db.DoAddValues(true);  // an empty pass; it clears the flag at its end
  producer.join();
  EXPECT_FALSE(db.AddingValues.load());
  // Less than half of the 60 s limit proves that the producer was woken and did not simply time
  // out.
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(db.PassEndWaiters.load(), 0);

  // Without a running pass there is no pass end to wake the producer, so the wait has to last its
  // full 20 ms.
  db.AddQueuedBytes(33'554'433);  // full by its queue, no pass
  ASSERT_TRUE(db.GetFull());
  const auto start = Clock::now();
  db.WaitWhileFull(20);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
  db.AddQueuedBytes(-33'554'433);
}

// ---- Start of storage ----

TEST(ValueHandOver, StartStorageClampsTheWindowAndRefusesASecondStart) {
  WriteDataBase db;
  db.MakeOpen();
  TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
  group->Lock();
  group->Request.Option2 = 7;
  group->Request.Flag2 = 1;
  group->Request.Flag3 = 1;
  group->UnlockQuiet();
  const TPUTCTime from = At(TPUTCTime::MinTime().count - kHour);
  const TPUTCTime to = At(TPUTCTime::MaxTime().count + kHour);
  // An ID of 0 starts nothing here, although AddValue takes 0 as the first group.
  EXPECT_FALSE(db.StartStorage(0, from, to, false));
  EXPECT_TRUE(db.StartStorage(group->ID, from, to, false));
  const Client::SPDataRequest request = group->GetRequest();
  EXPECT_EQ(request.BeginTime.count, TPUTCTime::MinTime().count);
  EXPECT_EQ(request.EndTime.count, TPUTCTime::MaxTime().count);
  EXPECT_EQ(request.Active, 1);
  EXPECT_EQ(request.Finished, 0);
  // The checks from here to Flag3 show that a start writes the group's request anew: both masks
  // are set, and the options and flags given above are back at 0.
  EXPECT_EQ(request.TypeMask, 0x7FEBF);
  EXPECT_EQ(request.KindMask, 3);
  EXPECT_EQ(request.Option2, 0u);
  EXPECT_EQ(request.Flag2, 0);
  EXPECT_EQ(request.Flag3, 0);
  group->Lock();
  EXPECT_EQ(group->Flags & 0x11, 0x11);
  EXPECT_EQ(group->StatusFlags & TPHDBWriteChannelGroup::StatusStoringNow, TPHDBWriteChannelGroup::StatusStoringNow);
  group->UnlockQuiet();
  // The group is already storing, so the second start is refused and must leave the first window
  // as it was.
  EXPECT_FALSE(db.StartStorage(group->ID, At(kStart), At(kStart + kHour), false));
  EXPECT_EQ(group->GetRequest().BeginTime.count, TPUTCTime::MinTime().count);
  db.State = HDB::dsClosed;
  Client::TPChannelGroup::Release(group);
}

TEST(ValueHandOver, StartStorageMovesTheStartByThePreStartTime) {
  TestSupport::ScopedRecordingLog log;
  WriteDataBase db;
  db.MakeOpen();
  TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
  group->Lock();
  // Ten seconds, so the window has to begin at noon - 10 s, ahead of the start asked for.
  group->PreStartTime = TPUTCTime::FromDuration(0, 0, 10, 0, 0, 0);
  group->StorageInterval = TPUTCTime::FromDuration(0, 0, 1, 0, 0, 0);
  group->UnlockQuiet();
  const TPUTCTime noon = TPUTCTime::FromParts(2024, 1, 1, 12, 0, 0, 0, 0, 0, true);
  EXPECT_TRUE(db.StartStorage(group->ID, noon, TPUTCTime::MaxTime(), false));
  EXPECT_EQ(group->GetRequest().BeginTime.count, noon.count - 10 * kSecond);
  // A positive interval makes the database count the group as one with an interval.
  EXPECT_EQ(db.IntervalGroupCount.load(), 1);
  const std::vector<std::string> texts = log.Texts();
  ASSERT_EQ(texts.size(), 1u);
  // The log entry names the start that was asked for, not the one moved ahead by ten seconds.
  EXPECT_NE(texts[0].find(noon.ToShortString()), std::string::npos) << texts[0];
  // Searching backwards from position 0 can match only at the beginning, so this tests how the
  // text starts.
  EXPECT_EQ(texts[0].rfind("Start storage to file: /data/plant, from: ", 0), 0u) << texts[0];
  Client::TPChannelGroup::Release(group);
}

TEST(ValueHandOver, ANegativeIntervalIsNotCountedAtTheStart) {
  WriteDataBase db;
  db.MakeOpen();
  TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
  group->Lock();
  group->StorageInterval = TPUTCTime::FromDuration(0, 0, -1, 0, 0, 0);
  group->UnlockQuiet();
  EXPECT_TRUE(db.StartStorage(group->ID, At(kStart), At(kStart + kHour), false));
  EXPECT_EQ(db.IntervalGroupCount.load(), 0);
  EXPECT_TRUE(db.AddValue(Double(kChannelA, kStart, 1), 0));
  // Only 1 ns after the previous value, yet it is queued as well: a negative interval does not
  // thin out the values.
  EXPECT_TRUE(db.AddValue(Double(kChannelA, kStart + 1, 1), 0));
  EXPECT_EQ(DrainQueue(db).size(), 2u);
  Client::TPChannelGroup::Release(group);
}

// The start of storage widens the time range of a single file's part to the window; a
// multi-part database's parts keep theirs (its parts are made by time as values come).
TEST(ValueHandOver, StartStorageWidensASingleFilesTimeRange) {
  for (const bool multiPart : {false, true}) {
    SCOPED_TRACE(multiPart ? "multi-part" : "single file");
    WriteDataBase db;
    db.MakeOpen();
    db.SetMultiPart(multiPart);
    auto* part = new HDB::TPDataFile(&db, "/nonexistent/plant", TPUTCTime::LowLimitTime().count,
                                     TPUTCTime::MaxTime().count, 0);
    db.DataFile = part;  // the database owns and deletes it; the part is never opened
    // The range is noted before the start, because the multi-part case expects exactly these times
    // afterwards, while a single file has to take on the window's own limits.
    const int64_t firstBefore = part->GetFirstTime();
    const int64_t lastBefore = part->GetLastTime();
    TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
    EXPECT_TRUE(db.StartStorage(group->ID, At(kStart), At(kStart + kHour), false));
    if (multiPart) {
      EXPECT_EQ(part->GetFirstTime(), firstBefore);
      EXPECT_EQ(part->GetLastTime(), lastBefore);
    } else {
      EXPECT_EQ(part->GetFirstTime(), kStart);
      EXPECT_EQ(part->GetLastTime(), kStart + kHour);
    }
    Client::TPChannelGroup::Release(group);
  }
}

}  // namespace
