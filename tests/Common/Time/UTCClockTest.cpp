/*
 * Checks how the current time is read, with a manual clock in place of the system's. A test first
 * sets what the clock can do, then calls InitTimerResolution, and after that compares readings
 * with values worked out from the clock's file time. The last test uses no manual clock and
 * compares against the standard library.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Common/Time/UTCTime.h"
#include "Platform/SystemClock.h"
#include "support/TimeTestSupport.h"

namespace {

using namespace TimeTest;

// 2024-07-01 10:00:00 UTC (from Python's datetime) plus 123.4567 ms, in 100-ns units.
constexpr int64_t kSummerCount = 1'404'468'000'000'000'000;
// A file time in 100-ns units, hence the division of the nanosecond count by 100. The last term is
// 123.4567 ms, which is no multiple of either step below, so rounding becomes visible.
constexpr int64_t kReading = static_cast<int64_t>(kFileTimeOfTimeEpoch) + kSummerCount / 100 + 1'234'567;
constexpr int64_t kOneMs = 10'000;
// 156,250 units of 100 ns are 15.625 ms.
constexpr int64_t kCoarseStep = 156'250;

class UTCClock : public ::testing::Test {
 protected:
  void SetUp() override { Platform::SetSystemClock(&clock_); }
  // The pointer has to be cleared before clock_ is destroyed with the fixture. The resolution is
  // determined again afterwards, so that later tests do not inherit one taken from the manual
  // clock.
  void TearDown() override {
    Platform::SetSystemClock(nullptr);
    InitTimerResolution();
  }
  static int64_t CountOf(int64_t fileTime) { return (fileTime - static_cast<int64_t>(kFileTimeOfTimeEpoch)) * 100; }

  ScopedTimeZone zone_{"Europe/Berlin"};
  Platform::ManualSystemClock clock_{kReading};
};

TEST_F(UTCClock, PreciseClockAnswersExactlyAndPlainReadingsToTheMillisecond) {
  InitTimerResolution();
  int64_t resolution = 0;
  bool precise = false;
  GetTimerResolution(resolution, precise);
  EXPECT_EQ(resolution, kOneMs);
  EXPECT_TRUE(precise);

  const TPUTCTime now = TPUTCTime::Now(true);
  // The offsets count in steps of ten minutes: 6 and 6 are Berlin's hour east of UTC and its hour
  // of summer time.
  EXPECT_EQ(ProperOf(now), (Proper{CountOf(kReading), 6, 6, kAbsolute}));
  EXPECT_EQ(now.displayMode, TPUTCTime::DisplayLocal);
  EXPECT_EQ(TPUTCTime::NowNs(true), CountOf(kReading));
  // The expected value is cut down as a file time first and converted to a count second.
  EXPECT_EQ(TPUTCTime::Now(false).count, CountOf(kReading / kOneMs * kOneMs));
  EXPECT_EQ(TPUTCTime::NowNs(false), CountOf(kReading / kOneMs * kOneMs));
}

TEST_F(UTCClock, WithoutATimerResolutionPlainReadingsAreCoarse) {
  clock_.SetResolutionSettable(false);
  InitTimerResolution();
  // Starts at -1 so that the expected 0 proves the call has written it.
  int64_t resolution = -1;
  bool precise = false;
  GetTimerResolution(resolution, precise);
  EXPECT_EQ(resolution, 0);
  EXPECT_EQ(TPUTCTime::NowNs(false), CountOf(kReading / kCoarseStep * kCoarseStep));
  EXPECT_EQ(TPUTCTime::NowNs(true), CountOf(kReading));
}

TEST_F(UTCClock, WithoutAPreciseClockEveryReadingComesFromTheSystemClock) {
  clock_.SetHasPreciseTime(false);
  // Sets the system clock 5 ms behind the precise one, which tells the two sources apart.
  clock_.SetSystem(kReading - 5 * kOneMs);
  InitTimerResolution();
  int64_t resolution = 0;
  bool precise = true;
  GetTimerResolution(resolution, precise);
  EXPECT_FALSE(precise);
  EXPECT_EQ(TPUTCTime::NowNs(true), CountOf(kReading - 5 * kOneMs));
  // Until a fast clock decides otherwise, plain readings keep the coarse step.
  EXPECT_EQ(TPUTCTime::NowNs(false), CountOf((kReading - 5 * kOneMs) / kCoarseStep * kCoarseStep));
}

TEST_F(UTCClock, ReadingsFollowTheClockTickedByHand) {
  InitTimerResolution();
  const int64_t before = TPUTCTime::NowNs(true);
  clock_.Advance(kOneMs);
  EXPECT_EQ(TPUTCTime::NowNs(true) - before, 1'000'000);
  // 180 days after 1 July is 28 December. The LL suffix makes the last product 64 bits wide; it
  // would not fit in an int.
  clock_.Set(kReading + 6 * 30 * 24 * 3'600 * 10'000'000LL);  // half a year on: winter
  const TPUTCTime winter = TPUTCTime::Now(true);
  EXPECT_EQ(winter.zone, 6);
  EXPECT_EQ(winter.daylight, 0);
}

TEST(UTCClockReal, NowIsTheSystemTime) {
  InitTimerResolution();
  const auto system = std::chrono::system_clock::now().time_since_epoch();
  const int64_t unixNs = std::chrono::duration_cast<std::chrono::nanoseconds>(system).count();
  // 3,650 days from 1970-01-01 to 1979-12-30, in nanoseconds.
  const int64_t kUnixNsOfTimeEpoch = 315'360'000'000'000'000;
  const int64_t now = TPUTCTime::NowNs(true);
  // The two clocks are read one after the other, so up to five seconds between them are tolerated.
  EXPECT_NEAR(static_cast<double>(now - (unixNs - kUnixNsOfTimeEpoch)), 0.0, 5e9);
  EXPECT_EQ(TPUTCTime::NowNs(false) % 1'000'000, 0) << "plain readings are whole milliseconds";
  EXPECT_TRUE(TPUTCTime::Now(false).IsValid());
}

}  // namespace
