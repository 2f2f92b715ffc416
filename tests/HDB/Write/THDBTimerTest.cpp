// The timer tick of a database with its write path, driven by hand: the test plays the
// database thread and calls TimerEvent; every step is a spy that notes the tick it ran on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBCalculations.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/SystemClock.h"
#include "support/EngineTestSupport.h"
#include "support/ReadGroupTestSupport.h"

namespace {

using Ticks = std::vector<uint32_t>;

std::atomic<int> clockReadings{0};
int64_t CountingReading() {
  ++clockReadings;
  return 1'000'000'000'000'000'000;
}

constexpr uint32_t kOtherMessage = 0x2600;

// The database with a spy on every step of a tick.
class SpyDataBase : public HDB::TPWriteDataBase {
 public:
  SpyDataBase() : TPWriteDataBase(1) { SetClockReading(&CountingReading); }
  ~SpyDataBase() override { EndAndWait(); }

  using TPWriteDataBase::CachePressure;
  using TPWriteDataBase::DevelopmentBuild;
  using TPWriteDataBase::FlushTicketId;
  using TPWriteDataBase::MultiPart;
  using TPWriteDataBase::ShuttingDown;
  using TPWriteDataBase::TickCount;
  using TPWriteDataBase::TimerEvent;
  using TPWriteDataBase::HasThreadMessage;

  std::map<std::string, Ticks> calls;
  std::vector<uint32_t> messages;
  std::function<void(bool)> onDrain;
  std::function<void(uint32_t)> onMessage;

  void Note(const std::string& step) { calls[step].push_back(TickCount); }
  bool DumpRequestPending() const { return DumpRequested.load(); }

 protected:
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override {
    messages.push_back(message.message);
    if (onMessage) onMessage(message.message);
    TPWriteDataBase::HandleThreadMessage(message, handled);
  }
  void DoIntervalUpdate(const int64_t*) override { Note("6 interval"); }
  void DoSingleStepUpdate(const int64_t*) override { Note("7 single step"); }
  int DoAddValues(bool all) override {
    Note(all ? "8 drain all" : "8 drain");
    if (onDrain) onDrain(all);
    return 0;
  }
  int DoAddChannelConfigs() override {
    Note("9 configs");
    return 0;
  }
  void UnloadIdleParts() override { Note("11 collection"); }
  void ReleaseIdleObjects() override { Note("11 collection"); }
  void CheckAllTriggers() override { Note("12 triggers"); }
  void SignalNewData() override { Note("13 new data"); }
  void FlushSchedule() override { Note("14 flush schedule"); }
  void UnloadIdleObjects() override { Note("15 idle unload"); }
  void TimerDumpStatistics() override { Note("16 statistics"); }
  void UpdateInfoStep() override { Note("17 info"); }
  void CheckPreviousValuesStep() override { Note("18 previous values"); }
  void ReportCalculationTimeouts() override { Note("19 calculations"); }
  void ReportFlushProgress() override { Note("20 flush progress"); }
  void LimitCheck() override { Note("21 limits"); }
  void RollOverCheck() override { Note("22 roll-over"); }
  void DailyFlush() override { Note("23 daily flush"); }
};

// The process-wide values the schedule reads, restored at the end.
class SavedTimerValues {
 public:
  SavedTimerValues() : object_(HDB::HDBObjectMemory.load()), unloadIdle_(HDB::HDBUnloadIdleTime.load()) {}
  ~SavedTimerValues() {
    HDB::HDBObjectMemory = object_;
    HDB::HDBUnloadIdleTime = unloadIdle_;
  }

 private:
  EngineTest::SavedCacheValues cache_;
  const int64_t object_;
  const uint32_t unloadIdle_;
};

void SetPressure(bool pressure) {
  HDB::HDBCacheSize = 1'000'000;
  HDB::HDBObjectMemory = 0;
  HDB::HDBValueMemory = pressure ? 900'000 : 0;
}

struct ScheduleCase {
  const char* title;
  bool multiPart;
  int64_t fileTimeRange;
  bool pressure;
};

void PrintTo(const ScheduleCase& c, std::ostream* out) { *out << c.title; }

class TickSchedule : public testing::TestWithParam<ScheduleCase> {};

constexpr int64_t kHourNs = 3'600'000'000'000;
constexpr uint32_t kTicks = 3000;

// The expected ticks of each step over 1 .. kTicks, from the step table.
std::map<std::string, Ticks> ExpectedSchedule(const ScheduleCase& c) {
  std::map<std::string, Ticks> expected;
  const auto every = [&](const char* step, const std::function<bool(uint32_t)>& runs) {
    for (uint32_t n = 1; n <= kTicks; ++n) {
      if (runs(n)) expected[step].push_back(n);
    }
  };
  const auto always = [](uint32_t) { return true; };
  every("6 interval", always);
  every("7 single step", always);
  every("8 drain", always);
  every("9 configs", always);
  every("11 collection", [](uint32_t n) { return n % 25 == 15; });
  every("12 triggers", [](uint32_t n) { return n % 10 == 3; });
  every("13 new data", [](uint32_t n) { return n % 10 == 2; });
  every("14 flush schedule", [&](uint32_t n) { return c.pressure ? n % 10 == 1 : n % 25 == 21; });
  every("15 idle unload", [](uint32_t n) { return n % 300 == 0; });
  every("16 statistics", [](uint32_t n) { return n % 300 == 179; });
  every("17 info", [&](uint32_t n) { return c.multiPart ? n % 300 == 18 : n % 50 == 8; });
  every("18 previous values", [](uint32_t n) { return n % 5 == 4; });
  every("19 calculations", [](uint32_t n) { return n % 25 == 5; });
  every("20 flush progress", [](uint32_t n) { return n % 25 == 10; });
  every("21 limits", [&](uint32_t n) {
    return c.multiPart && (c.fileTimeRange < 24 * kHourNs ? n % 300 == 299 : n % 3000 == 2999);
  });
  every("22 roll-over", [&](uint32_t n) { return c.multiPart && n % 50 == 49; });
  return expected;
}

// Every step runs exactly on its phase over 3,000 ticks; the clock is read once per tick.
TEST_P(TickSchedule, EveryStepRunsOnItsPhase) {
  const ScheduleCase& c = GetParam();
  SavedTimerValues saved;
  SetPressure(c.pressure);
  HDB::HDBUnloadIdleTime = 60;
  SpyDataBase db;
  db.MultiPart = c.multiPart;
  db.FileTimeRange = c.fileTimeRange;
  db.IntervalGroupCount = 1;
  db.CheckPreviousValuesPending = true;
  db.FlushTicketId = 77;
  db.DevelopmentBuild = true;
  clockReadings = 0;
  for (uint32_t n = 1; n <= kTicks; ++n) db.TimerEvent();
  EXPECT_EQ(db.TickCount, kTicks);
  EXPECT_EQ(clockReadings.load(), static_cast<int>(kTicks)) << "step 10 on every tick";
  const std::map<std::string, Ticks> expected = ExpectedSchedule(c);
  for (const auto& [step, ticks] : expected) EXPECT_EQ(db.calls[step], ticks) << c.title << ": step " << step;
  for (const auto& [step, ticks] : db.calls) EXPECT_EQ(expected.count(step), 1u) << c.title << ": step " << step;
  if (c.pressure) { EXPECT_EQ(db.calls["14 flush schedule"].front(), 1u) << "under pressure at once"; }
  if (!c.pressure) { EXPECT_EQ(db.calls["14 flush schedule"].front(), 21u); }
}

INSTANTIATE_TEST_SUITE_P(Timer, TickSchedule,
                         testing::Values(ScheduleCase{"single file", false, 0, false},
                                         ScheduleCase{"multi-part, hour parts, cache pressure", true, kHourNs, true},
                                         ScheduleCase{"multi-part, day parts", true, 24 * kHourNs, false},
                                         ScheduleCase{"multi-part, parts just under a day", true, 24 * kHourNs - 1,
                                                      false}));

// The conditions of the steps that do not run on a phase alone.
TEST(Timer, ConditionalStepsWaitForTheirConditions) {
  SavedTimerValues saved;
  SetPressure(false);
  HDB::HDBUnloadIdleTime = 0;
  SpyDataBase db;
  db.DevelopmentBuild = false;
  for (uint32_t n = 1; n <= kTicks; ++n) db.TimerEvent();
  for (const char* step : {"6 interval", "15 idle unload", "16 statistics", "18 previous values",
                           "20 flush progress", "21 limits", "22 roll-over"}) {
    EXPECT_TRUE(db.calls[step].empty()) << step;
  }
  // Changed groups refresh on the next tick; a limit check request of a single-file database
  // stays.
  db.calls.clear();
  db.GroupsChanged = true;
  db.LimitCheckRequested = true;
  db.TimerEvent();
  EXPECT_EQ(db.calls["17 info"], Ticks{kTicks + 1});
  EXPECT_TRUE(db.LimitCheckRequested.load());
  db.MultiPart = true;
  db.TimerEvent();
  EXPECT_EQ(db.calls["21 limits"], Ticks{kTicks + 2}) << "requested: at once";
}

// The database whose flush progress report a test calls.
class ProgressDataBase : public HDB::TPWriteDataBase {
 public:
  ProgressDataBase() : TPWriteDataBase(1) {}
  ~ProgressDataBase() override { EndAndWait(); }
  using TPWriteDataBase::ExecuteOnWakeUp;
  using TPWriteDataBase::FlushTicketId;
  using TPWriteDataBase::ReportFlushProgress;
  using TPWriteDataBase::ReportCalculationTimeouts;
};

// The progress report names the flush whose completion ticket is running, with the result -2;
// nothing without a flush, for a ticket of a flush that carries no ID, or once the ticket is gone.
TEST(Timer, FlushProgressNamesTheRunningFlush) {
  ProgressDataBase db;
  std::vector<std::pair<int64_t, int64_t>> reports;
  db.SetEventCallback([&](int64_t* id, int64_t* result, void*, int32_t) { reports.emplace_back(*id, *result); });
  db.ReportFlushProgress();
  static constexpr int64_t kFlushId = 0x77;
  static constexpr int64_t kNoFlushId = 0;
  int other = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoFlushId);
  db.FlushTicketId = other;
  db.ReportFlushProgress();
  int done = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kFlushId);
  ASSERT_GT(done, 0);
  db.FlushTicketId = done;
  db.ReportFlushProgress();
  db.SetCommandDone(&done);
  db.SetCommandDone(&other);
  while (db.ExecuteOnWakeUp()) {
  }
  db.ReportFlushProgress();
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{kFlushId, -2}}));
}

// A pending calculation is reported (-2) once it was requested or last reported more than 15 s
// ago, and again 15 s after each report; two due at once are both reported in one tick. The
// database's thread does not run, so the calculations stay pending.
TEST(Timer, PendingCalculationsAreReportedEvery15Seconds) {
  constexpr int64_t kSecondNs = 1'000'000'000;
  constexpr int64_t kChannel = 7;
  const int64_t start = TPUTCTime::FromParts(2026, 3, 1, 12, 0, 0, 0, 0, 0, true).count;
  Platform::ManualSystemClock clock;
  const auto setClock = [&](int64_t ns) { clock.Set(static_cast<int64_t>(kFileTimeOfTimeEpoch) + ns / 100); };
  Platform::SetSystemClock(&clock);
  setClock(start);
  {
    ProgressDataBase db;
    db.State = HDB::dsOpen;
    std::vector<int64_t> reported;
    db.SetEventCallback([&](int64_t* id, int64_t* result, void*, int32_t) {
      EXPECT_EQ(*result, HDB::HDB_CALCULATION_RUNNING);
      reported.push_back(*id);
    });
    const auto request = [&] {
      int64_t id = 0;
      const TPUTCTime from = TPUTCTime::FromParts(2026, 2, 1, 0, 0, 0, 0, 0, 0, true);
      EXPECT_EQ(db.DatabaseCalculation(kChannel, HDB::ctCount, from, from.PlusNs(kSecondNs), &id),
                HDB::HDB_CALCULATION_ACCEPTED);
      return id;
    };
    const auto tick = [&](int64_t ns) {
      setClock(ns);
      reported.clear();
      db.ReportCalculationTimeouts();
      std::sort(reported.begin(), reported.end());
      return reported;
    };
    const int64_t first = request();
    EXPECT_EQ(tick(start + 15 * kSecondNs), std::vector<int64_t>{}) << "exactly 15 s";
    EXPECT_EQ(tick(start + 16 * kSecondNs), std::vector<int64_t>{first});
    EXPECT_EQ(tick(start + 31 * kSecondNs), std::vector<int64_t>{}) << "15 s after the report";
    EXPECT_EQ(tick(start + 32 * kSecondNs), std::vector<int64_t>{first});
    setClock(start + 40 * kSecondNs);
    const int64_t second = request();
    std::vector<int64_t> both{first, second};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(tick(start + 56 * kSecondNs), both);
    EXPECT_EQ(db.GetCalculations().PendingCount(), 2u) << "the reports end no calculation";
    db.State = HDB::dsClosed;
  }
  Platform::SetSystemClock(nullptr);
}

// The daily flush of a single-file database: at 431,999 and every 432,000 ticks after.
TEST(Timer, SingleFileFlushesDailyAtTick431999) {
  SavedTimerValues saved;
  SetPressure(false);
  for (const bool multiPart : {false, true}) {
    SpyDataBase db;
    db.MultiPart = multiPart;
    db.TickCount = 431'990;
    for (int i = 0; i < 20; ++i) db.TimerEvent();
    db.TickCount = 863'990;
    for (int i = 0; i < 20; ++i) db.TimerEvent();
    EXPECT_EQ(db.calls["23 daily flush"], multiPart ? Ticks{} : (Ticks{431'999, 863'999})) << multiPart;
  }
}

struct StoppedCase {
  const char* title;
  HDB::TPDataBaseState state;
  bool shuttingDown;
};

void PrintTo(const StoppedCase& c, std::ostream* out) { *out << c.title; }

class StoppedTick : public testing::TestWithParam<StoppedCase> {};

// Closing, stopped by a fatal error or shutting down: the dump request is served, nothing
// else runs, the count stays and the messages stay queued.
TEST_P(StoppedTick, OnlyTheTicketChecksRun) {
  const StoppedCase& c = GetParam();
  SpyDataBase db;
  db.State = c.state;
  db.ShuttingDown = c.shuttingDown;
  db.TickCount = 41;
  ASSERT_EQ(db.Post(HDB::HDB_MSG_ABORT_READ), 0);
  ASSERT_EQ(db.Post(HDB::HDB_MSG_UNLOAD_OBJECT), 0);
  db.RequestCommandDump();
  clockReadings = 0;
  for (int i = 0; i < 60; ++i) db.TimerEvent();
  EXPECT_EQ(db.TickCount, 41u) << c.title;
  EXPECT_TRUE(db.calls.empty()) << c.title;
  EXPECT_TRUE(db.messages.empty()) << c.title;
  EXPECT_EQ(clockReadings.load(), 0) << c.title;
  EXPECT_TRUE(db.HasThreadMessage(HDB::HDB_MSG_ABORT_READ)) << c.title;
  EXPECT_TRUE(db.HasThreadMessage(HDB::HDB_MSG_UNLOAD_OBJECT)) << c.title;
  EXPECT_FALSE(db.DumpRequestPending()) << c.title << ": step 2 ran";
}

INSTANTIATE_TEST_SUITE_P(Timer, StoppedTick,
                         testing::Values(StoppedCase{"closing", HDB::dsClosing, false},
                                         StoppedCase{"fatal error", HDB::dsFatalError, false},
                                         StoppedCase{"shutting down", HDB::dsOpen, true}));

// Abort-read messages go before unload messages, also one that arrives while unloads are
// pending; other messages stay queued for the loop.
TEST(Timer, AbortReadMessagesGoBeforeUnloadMessages) {
  SpyDataBase db;
  for (const uint32_t message : {uint32_t{HDB::HDB_MSG_UNLOAD_OBJECT}, uint32_t{HDB::HDB_MSG_ABORT_READ}, kOtherMessage,
                                 uint32_t{HDB::HDB_MSG_UNLOAD_OBJECT}, uint32_t{HDB::HDB_MSG_ABORT_READ}}) {
    ASSERT_EQ(db.Post(message), 0);
  }
  bool posted = false;
  db.onMessage = [&](uint32_t message) {
    if (message != HDB::HDB_MSG_UNLOAD_OBJECT || posted) return;
    posted = true;
    db.Post(HDB::HDB_MSG_ABORT_READ);
  };
  db.TimerEvent();
  const std::vector<uint32_t> order{0x2520, 0x2520, 0x2521, 0x2520, 0x2521};
  EXPECT_EQ(db.messages, order);
  EXPECT_TRUE(db.HasThreadMessage(kOtherMessage));
  EXPECT_EQ(db.calls["6 interval"].size() + db.calls["7 single step"].size(), 1u) << "the tick went on";
}

// A drain-all request made during a pass is served by the next tick, and taken by it.
TEST(Timer, ADrainRequestDuringAPassIsServedByTheNextTick) {
  SpyDataBase db;
  int passes = 0;
  db.onDrain = [&](bool) {
    if (++passes == 1) db.DrainAllRequested = true;
  };
  for (int i = 0; i < 3; ++i) db.TimerEvent();
  EXPECT_EQ(db.calls["8 drain"], (Ticks{1, 3}));
  EXPECT_EQ(db.calls["8 drain all"], Ticks{2});
  EXPECT_FALSE(db.DrainAllRequested.load());
}

struct PressureCase {
  uint32_t cacheSize;
  int64_t objectMemory;
  int64_t valueMemory;
  bool pressure;
};

class CachePressure : public testing::TestWithParam<PressureCase> {};

// Pressure: value memory above 60 % of what the objects leave of the cache; nothing left when
// the objects fill or overfill it.
TEST_P(CachePressure, ValueMemoryAgainstTheCacheLeftByObjects) {
  const PressureCase& c = GetParam();
  SavedTimerValues saved;
  HDB::HDBCacheSize = c.cacheSize;
  HDB::HDBObjectMemory = c.objectMemory;
  HDB::HDBValueMemory = c.valueMemory;
  EXPECT_EQ(SpyDataBase::CachePressure(), c.pressure)
      << c.cacheSize << " " << c.objectMemory << " " << c.valueMemory;
}

INSTANTIATE_TEST_SUITE_P(Timer, CachePressure,
                         testing::Values(PressureCase{1000, 0, 600, false}, PressureCase{1000, 0, 601, true},
                                         PressureCase{1000, 400, 360, false}, PressureCase{1000, 400, 361, true},
                                         PressureCase{1000, 1000, 0, false}, PressureCase{1000, 1000, 1, true},
                                         PressureCase{1000, 1500, 0, false}, PressureCase{1000, 1500, 1, true},
                                         PressureCase{1000, -50, 600, false},
                                         PressureCase{4'000'000'000u, 0, 2'399'999'000, false},
                                         PressureCase{4'000'000'000u, 0, 2'400'001'000, true}));

// The database whose tick the new-data test plays.
class NewDataDataBase : public HDB::TPWriteDataBase {
 public:
  NewDataDataBase() : TPWriteDataBase(1) {}
  ~NewDataDataBase() override { EndAndWait(); }
  using TPWriteDataBase::SignalNewData;
};

// Step 13: a read buffer whose first value is more than 3 s older than the tick's time is
// signalled once; one exactly 3 s old and one without new values are not.
TEST(Timer, NewDataStepSignalsBuffersOlderThanThreeSeconds) {
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kFirst = 500 * kSecond;
  constexpr int64_t kChannel = 3;
  NewDataDataBase db;
  const struct {
    int64_t group;
    bool withValue;
    int64_t age;  // of the first value at the tick
    uint32_t signals;
  } cases[] = {{0x61, true, 3 * kSecond + 1, 1}, {0x62, true, 3 * kSecond, 0}, {0x63, false, 10 * kSecond, 0}};
  for (const auto& c : cases) {
    db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset, c.group);
    Client::SPDataRequest request;
    request.BeginTime.count = 0;
    request.BeginTime.flags = TPUTCTime::FlagValid;
    request.EndTime = TPUTCTime::MaxTime();
    request.IntervalCode = 1;
    request.KindMask = 1;
    request.Active = 1;
    ASSERT_TRUE(ReadGroupTest::WriteReadRequest(db, c.group, {kChannel}, request, 0));
  }
  for (const auto& c : cases) {
    if (!c.withValue) continue;
    TPUTCTime time;
    time.count = kFirst - c.age;
    time.flags = TPUTCTime::FlagValid;
    db.AddReadValue(c.group, Client::TPValue::NewFloat(kChannel, time, 0x100, Client::TPValueKind::Sample, 1.0f),
                    false);
  }
  db.LastTimerTime = kFirst;
  db.SignalNewData();
  db.SignalNewData();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(db.NewDataSignals(c.group), c.signals);
    Common::TPValueList list;
    db.ReadValueBuffer(c.group, list);
    for (Client::TPValue* value : list) Client::TPValue::Release(value);
    EXPECT_TRUE(db.DeleteReadGroup(c.group));
  }
}

}  // namespace
