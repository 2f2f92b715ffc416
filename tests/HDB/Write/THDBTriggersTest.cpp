// Triggers of write groups: the time-of-day windows in Berlin time (daylight-saving change days
// included) driven by the timer's check on a hand-set wall clock, the level, edge and single-step
// modes driven by buffers handed to AddValueBuffer, start and end values, and the release of the
// trigger state's values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "Platform/SystemClock.h"
#include "support/TimeTestSupport.h"
#include "support/ValueListSupport.h"
#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;
using HDB::SPTriggerInfo;

constexpr int64_t kChannelT = 0x2000000000000010;  // start trigger channel
constexpr int64_t kChannelS = 0x2000000000000011;  // stop trigger channel
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The database with the trigger state open to the test.
class TriggerDataBase : public WriteDataBase {
 public:
  using TPWriteDataBase::CheckAllTriggers;
  using TPWriteDataBase::CheckTriggers;
  using TPWriteDataBase::DrainAllRequested;

  // A copy of the group's entry (its value pointers only compared with null); false without one.
  bool Info(int64_t groupId, SPTriggerInfo& info) {
    HDB::TPLockHold hold(DataBaseLock);
    const SPTriggerInfo* entry = TriggerInfoMap.Find(groupId);
    if (entry) info = *entry;
    return entry != nullptr;
  }
  // Feeds the combine-value list as an accepted value of a trigger group does.
  void Keep(TPValue* value) {
    HDB::TPLockHold hold(DataBaseLock);
    UpdateCombineValueList(value);
    TPValue::Release(value);
  }
  // The channel's combine-value list, newest first: (time, type) of each kept value.
  std::vector<std::pair<int64_t, Client::TPValueType>> Combined(int64_t channel) {
    HDB::TPLockHold hold(DataBaseLock);
    std::vector<std::pair<int64_t, Client::TPValueType>> kept;
    const auto found = CombineValueListMap.find(channel);
    if (found == CombineValueListMap.end()) return kept;
    for (const TPValue* value : found->second.Values) kept.emplace_back(value->timeNs, value->type);
    return kept;
  }
  std::vector<int64_t> SingleStepTimes() {
    HDB::TPLockHold hold(DataBaseLock);
    std::vector<int64_t> times;
    for (const HDB::SPSingleStepInfo& request : SingleStepInfoList) times.push_back(request.Time.count);
    return times;
  }
};

// Nanoseconds of a UTC calendar time.
int64_t Utc(int year, int month, int day, int64_t offset = 0) {
  return TPUTCTime::FromParts(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<int16_t>(day), 0,
                              0, 0, 0, 0, 0, true)
             .count +
         offset;
}

std::string ChannelName(int64_t channel) {
  switch (channel) {
    case kChannelA:
      return "A";
    case kChannelB:
      return "B";
    case kChannelT:
      return "T";
    case kChannelS:
      return "S";
    default:
      return "?";
  }
}

// The queued values as "A@10s" (time after `base` in whole units of `unit` and its name, else
// in ns), with " s=<hex>" for a state other than 0.
std::vector<std::string> Queued(TriggerDataBase& db, int64_t base, int64_t unit, const char* unitName) {
  std::vector<std::string> entries;
  for (TPValue* value : db.TakeQueuedValues()) {
    const int64_t offset = value->timeNs - base;
    std::string text = ChannelName(value->channelId) + "@" +
                       (offset % unit == 0 ? std::to_string(offset / unit) + unitName : std::to_string(offset) + "ns");
    if (value->state != 0) {
      char state[24];
      std::snprintf(state, sizeof state, " s=%llx", static_cast<unsigned long long>(value->state));
      text += state;
    }
    entries.push_back(text);
    TPValue::Release(value);
  }
  return entries;
}

// The start of the trigger groups' storage.
constexpr int64_t kStorageStart = kStart - 365 * 24 * kHour;

// An open database in Berlin time with a hand-set wall clock and one storing write group of
// channels A and B with the given trigger, storing from kStorageStart.
struct TriggerGroup {
  TriggerGroup(int16_t startMode, int16_t stopMode, int64_t startTime = 0, int64_t stopTime = 0,
               bool acceptEarly = false) {
    Platform::SetSystemClock(&clock);
    SetClock(kStart);
    db.MakeOpen();
    group = NewGroup(db, {kChannelA, kChannelB});
    EXPECT_TRUE(db.StartStorage(group->ID, At(kStorageStart), TPUTCTime::MaxTime(), acceptEarly));
    group->Lock();
    group->StartTrigger = {startMode, TimeTest::Duration(startTime), kChannelT};
    group->StopTrigger = {stopMode, TimeTest::Duration(stopTime), kChannelS};
    group->UnlockQuiet();
  }
  ~TriggerGroup() {
    DrainQueue(db);
    Client::TPChannelGroup::Release(group);
    Platform::SetSystemClock(nullptr);
  }

  void SetClock(int64_t ns) { clock.Set(static_cast<int64_t>(kFileTimeOfTimeEpoch) + ns / 100); }
  SPTriggerInfo Info() {
    SPTriggerInfo info;
    EXPECT_TRUE(db.Info(group->ID, info));
    return info;
  }

  TimeTest::ScopedTimeZone zone{"Europe/Berlin"};
  Platform::ManualSystemClock clock;
  TriggerDataBase db;
  TPHDBWriteChannelGroup* group = nullptr;
};

// ---- Time of day ----

// One call of the timer's check at a wall-clock time and the state it leaves.
struct ClockStep {
  const char* what;
  int64_t clock;  // ns after the first day's UTC midnight
  bool triggered;
  int64_t begin;  // ns after the first day's UTC midnight, or kOpen / kNever
  int64_t end;
  int64_t endFill;  // 0: none pending
  std::vector<std::string> queued;
};

// Markers of the window bounds MaxTime and MinTime.
constexpr int64_t kOpen = kInt64Max;
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

// Runs the steps on a group whose channel A keeps a value at 06:00 UTC (07:00 local, state
// Forced besides the scalar bit 0x100, which copies keep) and B one at 16:00 UTC, 17:00 local,
// exactly the stop time.
void RunClockSteps(int64_t startTime, int64_t stopTime, const std::vector<ClockStep>& steps) {
  const int64_t day = Utc(2026, 1, 14);  // a Wednesday in winter time (UTC+1)
  TriggerGroup f(1, 1, startTime, stopTime);
  f.db.Keep(Double(kChannelA, day + 6 * kHour, 1, Client::TPValueState::Forced));
  f.db.Keep(Double(kChannelB, day + 16 * kHour, 2));
  const auto bound = [&](int64_t offset, int64_t preset) {
    return offset == kOpen ? TPUTCTime::MaxTime().count : offset == kNever ? preset : day + offset;
  };
  for (const ClockStep& step : steps) {
    SCOPED_TRACE(step.what);
    f.SetClock(day + step.clock);
    SPTriggerInfo info;
    if (f.db.Info(f.group->ID, info)) {
      f.db.CheckAllTriggers();
    } else {
      // The timer checks only groups that have an entry; a buffer handed over makes it.
      Common::TPValueBuffer empty;
      EXPECT_TRUE(f.db.AddValueBuffer(&empty, f.group->ID));
    }
    info = f.Info();
    EXPECT_EQ(info.Triggered, step.triggered);
    EXPECT_EQ(info.Begin, bound(step.begin, TPUTCTime::MaxTime().count));
    EXPECT_EQ(info.End, bound(step.end, TPUTCTime::MinTime().count));
    EXPECT_EQ(info.EndFillTime, step.endFill == 0 ? 0 : day + step.endFill);
    // Channels follow the group's order, which the test does not fix: compared sorted.
    std::vector<std::string> queued = Queued(f.db, day, kMinute, "m");
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, step.queued);
  }
}

TEST(Triggers, TimeOfDayEightToFiveOverTwoDays) {
  const int64_t later = 24 * kHour;
  RunClockSteps(8 * kHour, 17 * kHour,
                {
                    {"10:00: open since 08:00 until 17:00, A's value from 07:00 copied to 08:00",
                     9 * kHour,
                     true,
                     7 * kHour,
                     16 * kHour,
                     0,
                     {"A@420m s=300"}},
                    {"16:59: still open", 15 * kHour + 59 * kMinute, true, 7 * kHour, 16 * kHour, 0, {}},
                    {"17:00:01: closed, end values due 1.5 s after 17:00",
                     16 * kHour + kSecond,
                     false,
                     7 * kHour,
                     16 * kHour,
                     16 * kHour + 1500 * 1'000'000,
                     {}},
                    {"17:00:01.25: not yet due",
                     16 * kHour + 1250 * 1'000'000,
                     false,
                     7 * kHour,
                     16 * kHour,
                     16 * kHour + 1500 * 1'000'000,
                     {}},
                    {"17:00:02: A's end value at 17:00 (Intermittent), none for B kept exactly then",
                     16 * kHour + 2 * kSecond,
                     false,
                     7 * kHour,
                     16 * kHour,
                     0,
                     {"A@960m s=40000300"}},
                    {"18:00: opens nothing", 17 * kHour, false, 7 * kHour, 16 * kHour, 0, {}},
                    {"next day 08:01: open since 08:00 with start values",
                     later + 7 * kHour + kMinute,
                     true,
                     later + 7 * kHour,
                     later + 16 * kHour,
                     0,
                     {"A@1860m s=300", "B@1860m s=100"}},
                });
}

TEST(Triggers, TimeOfDayOverMidnight) {
  const int64_t later = 24 * kHour;
  RunClockSteps(
      22 * kHour, 6 * kHour,
      {
          {"21:59: nothing", 20 * kHour + 59 * kMinute, false, kOpen, kNever, 0, {}},
          {"22:00:01: open since 22:00 until 06:00 of the next day",
           21 * kHour + kSecond,
           true,
           21 * kHour,
           later + 5 * kHour,
           0,
           {"A@1260m s=300", "B@1260m s=100"}},
          {"05:59 next day: still open", later + 4 * kHour + 59 * kMinute, true, 21 * kHour, later + 5 * kHour, 0, {}},
          {"06:00:01: closed",
           later + 5 * kHour + kSecond,
           false,
           21 * kHour,
           later + 5 * kHour,
           later + 5 * kHour + 1500 * 1'000'000,
           {}},
      });
}

// The first check of a group at a wall-clock time on a daylight-saving change day.
struct ChangeDayCase {
  const char* what;
  int month;
  int day;
  int64_t start;  // clock time of the start, local
  int64_t clock;  // UTC after midnight
  int64_t begin;  // UTC after midnight
  int64_t end;
};

void PrintTo(const ChangeDayCase& c, std::ostream* out) { *out << c.what; }

class TriggerChangeDays : public testing::TestWithParam<ChangeDayCase> {};

const ChangeDayCase kChangeDays[] = {
    // 29 March 2026: 02:00 CET becomes 03:00 CEST.
    {"March, 08:00 in summer time", 3, 29, 8 * kHour, 8 * kHour, 6 * kHour, 15 * kHour},
    {"March, 02:30 skipped: moved forward by the gap to 03:30 CEST", 3, 29, 2 * kHour + 30 * kMinute, 8 * kHour,
     1 * kHour + 30 * kMinute, 15 * kHour},
    // 25 October 2026: 03:00 CEST becomes 02:00 CET.
    {"October, 08:00 in winter time", 10, 25, 8 * kHour, 9 * kHour, 7 * kHour, 16 * kHour},
    {"October, 02:30 shown twice: the earlier, in summer time", 10, 25, 2 * kHour + 30 * kMinute, 9 * kHour,
     30 * kMinute, 16 * kHour},
};

TEST_P(TriggerChangeDays, BeginAndEndAreLocalClockTimes) {
  const ChangeDayCase& c = GetParam();
  const int64_t midnight = Utc(2026, c.month, c.day);
  TriggerGroup f(1, 1, c.start, 17 * kHour);
  f.SetClock(midnight + c.clock);
  int64_t begin = 0;
  int64_t end = 0;
  {
    HDB::TPLockHold hold(f.db.DataBaseLockOf());
    f.db.CheckTriggers(f.group, nullptr, &begin, &end);
  }
  EXPECT_EQ(begin, midnight + c.begin);
  EXPECT_EQ(end, midnight + c.end);
  EXPECT_TRUE(f.Info().Triggered);
}

INSTANTIATE_TEST_SUITE_P(Berlin, TriggerChangeDays, testing::ValuesIn(kChangeDays));

// ---- Buffers: level, edge and single-step modes ----

// A value of a buffer or of the combine-value list: channel, seconds after kStart (or an
// absolute count with `raw`), number (the boolean of T and S).
struct V {
  char channel;
  int64_t seconds;
  double number = 0;
  bool raw = false;
};

TPValue* Make(const V& v) {
  const int64_t ns = v.raw ? v.seconds : kStart + v.seconds * kSecond;
  switch (v.channel) {
    case 'T':
    case 'S':
      return TPValue::NewBool(v.channel == 'T' ? kChannelT : kChannelS, At(ns), 0, TPValueKind::Sample, v.number != 0);
    case 'B':
      return Double(kChannelB, ns, v.number);
    default:
      return Double(kChannelA, ns, v.number);
  }
}

struct BufferCase {
  const char* what;
  int16_t startMode;
  int16_t stopMode;
  std::vector<V> kept;                  // in the combine-value lists before the first buffer
  std::vector<std::vector<V>> buffers;  // handed over one after the other
  bool triggered;
  int64_t begin;  // s after kStart, or kOpen / kNever as absolute markers, or a raw count
  int64_t end;
  std::vector<std::string> queued;   // over all buffers, in queue order
  std::vector<int64_t> singleSteps;  // s after kStart
  bool drainAll;
};

void PrintTo(const BufferCase& c, std::ostream* out) { *out << c.what; }

class TriggerBuffers : public testing::TestWithParam<BufferCase> {};

constexpr int64_t kHugeEnd = kInt64Max - kSecond;  // a trigger value at INT64_MAX - 1 s

int64_t Bound(int64_t value, int64_t preset) {
  if (value == kOpen) return TPUTCTime::MaxTime().count;
  if (value == kNever) return preset;
  if (value == kHugeEnd) return kHugeEnd;
  return kStart + value * kSecond;
}

const BufferCase kBufferCases[] = {
    {"level: a true value opens, a false one closes; values between pass, a later one fills the end",
     2,
     2,
     {},
     {{{'T', 10, 1}, {'A', 5}, {'A', 12}}, {{'T', 20, 0}, {'A', 15}, {'A', 25}, {'A', 26}}},
     false,
     10,
     20,
     {"A@10s s=100", "A@12s s=100", "A@15s s=100", "A@20s s=40000100"},
     {},
     true},
    {"rising edge: the first true value is an edge; a second edge moves Begin without start values",
     3,
     3,
     {{'A', 7}},
     {{{'T', 10, 1}}, {{'T', 20, 0}, {'T', 30, 1}, {'A', 25}, {'A', 31}}},
     true,
     30,
     kOpen,
     {"A@10s s=100", "A@31s s=100"},
     {},
     false},
    {"a stop edge at or before Begin is ignored",
     3,
     3,
     {},
     {{{'T', 10, 1}}, {{'S', 10, 1}, {'S', 12, 0}, {'S', 5, 1}}},
     true,
     10,
     kOpen,
     {},
     {},
     false},
    {"falling edges open and close within one buffer: no start or end values",
     4,
     4,
     {{'A', 7}},
     {{{'T', 5, 1}, {'T', 10, 0}, {'S', 15, 0}, {'A', 12}}},
     false,
     10,
     15,
     {"A@12s s=100"},
     {},
     false},
    {"a buffer with both level values: its window applies, no start or end values",
     2,
     2,
     {{'A', 7}},
     {{{'T', 10, 1}, {'A', 5}, {'A', 15}, {'T', 20, 0}}},
     false,
     10,
     20,
     {"A@15s s=100"},
     {},
     false},
    {"single step: each rising edge files a request, no window opens",
     5,
     5,
     {},
     {{{'T', 10, 1}, {'T', 11, 1}, {'T', 12, 0}, {'T', 13, 1}, {'A', 11}}},
     false,
     kOpen,
     kNever,
     {},
     {10, 13},
     false},
    {"start values: a copy of A's value 3 s before Begin, none for B with a value at Begin",
     2,
     2,
     {{'A', 7}, {'B', 7}},
     {{{'B', 10}, {'T', 10, 1}}},
     true,
     10,
     kOpen,
     {"A@10s s=100", "B@10s s=100"},
     {},
     false},
    {"end fill: none for B kept exactly at End, whose later values are refused one by one",
     2,
     2,
     {},
     {{{'T', 10, 1}, {'A', 12}, {'B', 20}}, {{'T', 20, 0}}, {{'A', 25}, {'A', 26}, {'B', 25}, {'B', 26}}},
     false,
     10,
     20,
     {"A@12s s=100", "B@20s s=100", "A@20s s=40000100"},
     {},
     true},
    {"a trigger value at INT64_MAX - 1 s: the end values of that window come with the next start",
     2,
     2,
     {{'A', 7}},
     {{{'T', 10, 1}}, {{'T', kHugeEnd, 0, true}}, {{'T', 30, 1}}},
     true,
     30,
     kOpen,
     {"A@10s s=100", "A@" + std::to_string(kHugeEnd - kStart) + "ns s=40000100", "A@30s s=100"},
     {},
     true},
};

TEST_P(TriggerBuffers, WindowAndQueuedValues) {
  const BufferCase& c = GetParam();
  TriggerGroup f(c.startMode, c.stopMode);
  for (const V& v : c.kept) f.db.Keep(Make(v));
  std::vector<std::string> queued;
  for (const std::vector<V>& values : c.buffers) {
    Common::TPValueBuffer buffer;
    for (const V& v : values) buffer.Add(Make(v));
    EXPECT_TRUE(f.db.AddValueBuffer(&buffer, f.group->ID));
    EXPECT_EQ(buffer.Count(), 0);
    for (std::string& entry : Queued(f.db, kStart, kSecond, "s")) queued.push_back(std::move(entry));
  }
  const SPTriggerInfo info = f.Info();
  EXPECT_EQ(info.Triggered, c.triggered);
  EXPECT_EQ(info.Begin, Bound(c.begin, TPUTCTime::MaxTime().count));
  EXPECT_EQ(info.End, Bound(c.end, TPUTCTime::MinTime().count));
  EXPECT_EQ(queued, c.queued);
  std::vector<int64_t> steps;
  for (const int64_t time : f.db.SingleStepTimes()) steps.push_back((time - kStart) / kSecond);
  EXPECT_EQ(steps, c.singleSteps);
  EXPECT_EQ(f.db.DrainAllRequested.load(), c.drainAll);
}

INSTANTIATE_TEST_SUITE_P(Modes, TriggerBuffers, testing::ValuesIn(kBufferCases));

TEST(Triggers, TheTimerQueuesPendingEndValuesOnceTheirTimeHasCome) {
  TriggerGroup f(2, 2);
  f.db.Keep(Make({'A', 7}));
  for (const std::vector<V>& values : std::vector<std::vector<V>>{{{'T', 10, 1}}, {{'T', 20, 0}}}) {
    Common::TPValueBuffer buffer;
    for (const V& v : values) buffer.Add(Make(v));
    f.db.AddValueBuffer(&buffer, f.group->ID);
  }
  EXPECT_EQ(Queued(f.db, kStart, kSecond, "s"), std::vector<std::string>{"A@10s s=100"});
  EXPECT_EQ(f.Info().EndFillTime, kStart + 21'500'000'000);
  f.SetClock(kStart + 21'500'000'000);
  f.db.CheckAllTriggers();
  EXPECT_TRUE(Queued(f.db, kStart, kSecond, "s").empty()) << "not later than the fill time";
  f.SetClock(kStart + 22 * kSecond);
  f.db.CheckAllTriggers();
  EXPECT_EQ(Queued(f.db, kStart, kSecond, "s"), std::vector<std::string>{"A@20s s=40000100"});
  EXPECT_EQ(f.Info().EndFillTime, 0);
  f.db.CheckAllTriggers();
  EXPECT_TRUE(Queued(f.db, kStart, kSecond, "s").empty()) << "once";
}

TEST(Triggers, TheGroupStoresWhileItsWindowIsOpen) {
  TriggerGroup f(2, 2);
  const auto storingNow = [&] {
    f.db.ChangeAllWriteGroups();
    HDB::TPLockHold hold(f.db.DataBaseLockOf());
    return (f.group->StatusFlags & TPHDBWriteChannelGroup::StatusStoringNow) != 0;
  };
  EXPECT_TRUE(storingNow()) << "no trigger state yet";
  f.db.GroupsChanged = false;
  for (const auto& [value, open] :
       std::vector<std::pair<V, bool>>{{{'T', 5, 0}, false}, {{'T', 10, 1}, true}, {{'T', 20, 0}, false}}) {
    Common::TPValueBuffer buffer;
    buffer.Add(Make(value));
    f.db.AddValueBuffer(&buffer, f.group->ID);
    EXPECT_TRUE(f.db.GroupsChanged.exchange(false)) << value.seconds;
    EXPECT_EQ(storingNow(), open) << value.seconds;
  }
}

// ---- The combine-value list ----

// Only the values of a buffer feed the list: a single value handed to AddValue is queued and
// not kept; a block of a buffer that reaches over the storage start is kept as the block, and
// its samples, handed on to AddValue, are not kept a second time.
TEST(Triggers, OnlyABuffersValuesFeedTheCombineList) {
  using Client::TPValueType;
  TriggerGroup f(2, 2, 0, 0, true);
  EXPECT_TRUE(f.db.AddValue(Make({'A', 5, 1}), f.group->ID));
  EXPECT_EQ(Queued(f.db, kStart, kSecond, "s"), std::vector<std::string>{"A@5s s=100"});
  EXPECT_TRUE(f.db.Combined(kChannelA).empty());

  Common::TPValueBuffer buffer;
  buffer.Add(Make({'T', kStorageStart - 2 * kSecond, 1, true}));
  buffer.Add(ValueList::BlockTimeValue(kChannelA, At(kStorageStart - kSecond), kSecond, {1, 2, 3}));
  EXPECT_TRUE(f.db.AddValueBuffer(&buffer, f.group->ID));
  EXPECT_EQ(f.Info().Begin, kStorageStart - 2 * kSecond);
  // The three samples, the first moved to the storage start.
  EXPECT_EQ(Queued(f.db, kStorageStart, kSecond, "s"), (std::vector<std::string>{"A@0s s=100", "A@0s s=100", "A@1s s=100"}));
  const std::vector<std::pair<int64_t, TPValueType>> kept{{kStorageStart - kSecond, TPValueType::BlockTime}};
  EXPECT_EQ(f.db.Combined(kChannelA), kept);
}

// ---- Release of the trigger state's values ----

// Hands a buffer that leaves both trigger values in the group's entry.
void KeepBothTriggerValues(TriggerGroup& f) {
  Common::TPValueBuffer buffer;
  buffer.Add(Make({'T', 10, 1}));
  buffer.Add(Make({'S', 5, 0}));
  EXPECT_TRUE(f.db.AddValueBuffer(&buffer, f.group->ID));
  const SPTriggerInfo info = f.Info();
  EXPECT_NE(info.LastStartValue, nullptr);
  EXPECT_NE(info.LastStopValue, nullptr);
  DrainQueue(f.db);
}

TEST(Triggers, DeletingTheGroupReleasesItsEntrysValues) {
  const int64_t before = ValuePoolBytes();
  TriggerGroup f(3, 3);
  KeepBothTriggerValues(f);
  EXPECT_TRUE(f.db.DeleteWriteGroup(f.group->ID));
  SPTriggerInfo info;
  EXPECT_FALSE(f.db.Info(f.group->ID, info));
  DrainQueue(f.db);
  EXPECT_EQ(ValuePoolBytes(), before);
}

TEST(Triggers, DestroyingTheDataBaseReleasesTheEntriesLeft) {
  const int64_t before = ValuePoolBytes();
  {
    TriggerGroup f(3, 3);
    KeepBothTriggerValues(f);
#ifndef MORVANE_PLAIN_ALLOC
    EXPECT_GT(ValuePoolBytes(), before);  // with the pools on the heap the leak checker counts
#endif
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

}  // namespace
