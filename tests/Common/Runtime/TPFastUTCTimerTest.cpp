#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/Runtime/TPFastUTCTimer.h"
#include "Common/Runtime/TPThread.h"
#include "Common/Time/UTCTime.h"
#include "Platform/SystemClock.h"
#include "support/ThreadTestSupport.h"

namespace {

// A whole 100 ms: 2024-07-01 10:00:00 UTC in 100-ns units since 1601.
constexpr int64_t kWhole = static_cast<int64_t>(kFileTimeOfTimeEpoch) + 14'044'680'000'000'000;
// The system time of the tests: 123.4567 ms past it.
constexpr int64_t kSystem = kWhole + 1'234'567;
constexpr int64_t kCoarseStep = 156'250;  // 15.625 ms
constexpr int64_t kOneMsNs = 1'000'000;

int64_t CountOf(int64_t fileTime) { return (fileTime - static_cast<int64_t>(kFileTimeOfTimeEpoch)) * 100; }

// Whether a running thread named "FastTimer" is registered.
bool FastTimerRuns() {
  bool found = false;
  ForEachNamedThread([&found](TPNamedThreadEntry& thread) {
    found = found || (thread.name == "FastTimer" && thread.handle);
  });
  return found;
}

// A system clock whose plain reading moves on by `step` units after every read (one
// reading thread while step is not 0).
class SteppingClock : public Platform::ManualSystemClock {
 public:
  using ManualSystemClock::ManualSystemClock;
  int64_t SystemFileTime() override {
    const int64_t now = ManualSystemClock::SystemFileTime();
    if (const int64_t by = step.load()) SetSystem(now + by);
    return now;
  }
  std::atomic<int64_t> step{0};
};

// A coarse system clock without a precise reading, injected for the test.
class FastUTCClock : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetHasPreciseTime(false);
    Platform::SetSystemClock(&clock_);
  }
  void TearDown() override {
    StopFastTimer();
    Platform::SetSystemClock(nullptr);
    InitTimerResolution();
  }

  SteppingClock clock_{kSystem};
};

// A clock whose thread never started, ticked by hand.
TEST_F(FastUTCClock, TicksAddOneMillisecondAndAStepRestartsFromTheNewTime) {
  struct Step {
    const char* what;
    int64_t systemTime;  // 0: unchanged
    int ticks;
    int64_t expected;
  };
  const Step steps[] = {
      {"the first base is the system time rounded down to 100 ms", 0, 0, kWhole + 1'000'000},
      {"each tick of an unchanged system clock adds 1 ms", 0, 2, kWhole + 1'020'000},
      {"a step restarts from the new time rounded down to 1 ms", kSystem + kCoarseStep, 1, kWhole + 1'390'000},
      {"and ticks go on from there", 0, 3, kWhole + 1'420'000},
      {"ticks beyond the coarse step extrapolate further", 0, 20, kWhole + 1'620'000},
      {"the next step may restart below the extrapolation", kSystem + 2 * kCoarseStep, 1, kWhole + 1'540'000},
      {"a system clock set back restarts lower still", kSystem - kCoarseStep, 1, kWhole + 1'070'000},
  };
  TPFastUTCTimer fast;
  for (const Step& step : steps) {
    if (step.systemTime) clock_.Set(step.systemTime);
    for (int i = 0; i < step.ticks; ++i) fast.Tick();
    EXPECT_EQ(fast.GetTime(), static_cast<FILETIME>(step.expected)) << step.what;
    EXPECT_EQ(fast.GetTimeNs(), CountOf(step.expected)) << step.what;
  }
}

TEST_F(FastUTCClock, StartsOnlyForACoarseClockWithoutAPreciseOne) {
  struct Case {
    const char* what;
    bool resolutionSettable;
    bool precise;
    int64_t plainStep;  // how far the plain clock moves per reading while measured
    bool fastTimer;
    int64_t plainUnit;  // what plain readings are rounded down to afterwards
  };
  const Case cases[] = {
      {"no timer resolution: no measuring, coarse plain readings", false, false, 0, false, kCoarseStep},
      {"a precise clock needs no fast clock", true, true, 0, false, 10'000},
      {"a plain clock that keeps up with 1 ms sleeps", true, false, 10'000, false, 10'000},
      {"a plain clock that does not", true, false, 0, true, 10'000},
  };
  for (const Case& c : cases) {
    clock_.Set(kSystem);
    clock_.step = c.plainStep;
    clock_.SetResolutionSettable(c.resolutionSettable);
    clock_.SetHasPreciseTime(c.precise);
    InitTimerResolution();
    StartFastTimer();
    clock_.step = 0;
    clock_.Set(kSystem);
    EXPECT_EQ(TPUTCTime::NowNs(true) != CountOf(kSystem), c.fastTimer) << c.what;
    if (c.fastTimer) {
      EXPECT_TRUE(ThreadTest::WaitUntil(FastTimerRuns)) << c.what;
    }
    StopFastTimer();
    EXPECT_FALSE(FastTimerRuns()) << c.what;

    EXPECT_EQ(TPUTCTime::NowNs(false), CountOf(kSystem / c.plainUnit * c.plainUnit)) << c.what;
    EXPECT_EQ(TPUTCTime::NowNs(true), CountOf(kSystem)) << c.what;
  }
}

// A reading from the fast clock: whole milliseconds from `base`, not before it.
void ExpectFastReading(int64_t reading, int64_t base) {
  EXPECT_GE(reading, base);
  EXPECT_EQ((reading - base) % kOneMsNs, 0) << reading;
}

TEST_F(FastUTCClock, ReadingsComeFromTheRunningClockUntilItStops) {
  InitTimerResolution();
  StartFastTimer();
  ASSERT_TRUE(ThreadTest::WaitUntil(FastTimerRuns));
  ExpectFastReading(TPUTCTime::NowNs(true), CountOf(kWhole + 1'000'000));
  ExpectFastReading(TPUTCTime::NowNs(false), CountOf(kWhole + 1'000'000));
  const TPUTCTime now = TPUTCTime::Now(true);
  EXPECT_TRUE(now.IsValid());
  ExpectFastReading(now.count, CountOf(kWhole + 1'000'000));

  const int64_t later = kSystem + 36'000'000'000;  // an hour on
  clock_.Set(later);
  const int64_t laterBase = CountOf(later / 10'000 * 10'000);
  ASSERT_TRUE(ThreadTest::WaitUntil([&] { return TPUTCTime::NowNs(true) >= laterBase; }));
  ExpectFastReading(TPUTCTime::NowNs(true), laterBase);

  StopFastTimer();
  EXPECT_FALSE(FastTimerRuns());
  EXPECT_EQ(TPUTCTime::NowNs(true), CountOf(later));
  EXPECT_EQ(TPUTCTime::Now(false).count, laterBase);
}

class FastUTCClockThreads : public FastUTCClock {};

// The tick writes while readers copy: every reading is a whole state of the clock. Period k
// (system time kWhole + k x kPeriod) gets k % 7 ticks after the one that finds the step, so
// a reading that mixes a base with ticks of another period mostly names too many ticks.
TEST_F(FastUTCClockThreads, ReadersNeverSeeAHalfWrittenTick) {
  constexpr int64_t kPeriod = 100'000'000;  // 10 s
  constexpr int kPeriods = 20'000;
  constexpr int kTicksCycle = 7;
  clock_.Set(kWhole);
  TPFastUTCTimer fast;
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};

  const auto check = [&](int64_t sinceBase, int64_t unit) {
    if (sinceBase < 0 || sinceBase % unit != 0) return false;
    const int64_t period = sinceBase / (kPeriod * unit / 10'000);
    const int64_t ticks = sinceBase % (kPeriod * unit / 10'000) / unit;
    return period <= kPeriods && ticks <= period % kTicksCycle;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (!check(static_cast<int64_t>(fast.GetTime()) - kWhole, 10'000)) ++faults;
        if (!check(fast.GetTimeNs() - CountOf(kWhole), kOneMsNs)) ++faults;
      }
    });
  }
  for (int k = 1; k <= kPeriods; ++k) {
    clock_.Set(kWhole + k * kPeriod);
    for (int i = 0; i <= k % kTicksCycle; ++i) fast.Tick();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(fast.GetTime(), static_cast<FILETIME>(kWhole + kPeriods * kPeriod + kPeriods % kTicksCycle * 10'000));
}

// Readers go on while the clock runs, steps and stops: each reading comes whole from the
// fast clock (whole milliseconds) or from the system clock, and none uses a stopped clock.
TEST_F(FastUTCClockThreads, StoppingWhileReadersReadFallsBackToTheSystemClock) {
  const int64_t later = kSystem + 36'000'000'000;
  InitTimerResolution();
  StartFastTimer();
  ASSERT_TRUE(ThreadTest::WaitUntil(FastTimerRuns));
  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::atomic<int> systemReadings{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int64_t reading = TPUTCTime::NowNs(true);
        if (reading == CountOf(later)) {
          ++systemReadings;
        } else if (reading % kOneMsNs != 0) {
          ++faults;
        }
      }
    });
  }
  clock_.Set(later);
  const int64_t laterBase = CountOf(later / 10'000 * 10'000);
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return TPUTCTime::NowNs(true) >= laterBase; }));
  StopFastTimer();
  EXPECT_TRUE(ThreadTest::WaitUntil([&] { return systemReadings.load() >= 100; }));
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
