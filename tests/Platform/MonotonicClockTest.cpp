// The monotonic clock seam: the real clocks never go back and ignore the wall clock; an
// injected clock answers instead of it until it is removed; the manual clock moves only when
// told, or by its step per reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <time.h>

#include "Platform/MonotonicClock.h"
#include "Platform/SystemClock.h"

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

int64_t RealMonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kSecondNs + now.tv_nsec;
}

// Leaves every test with the real clocks.
class MonotonicClockSeam : public ::testing::Test {
 protected:
  void TearDown() override {
    Platform::SetMonotonicClock(nullptr);
    Platform::SetSystemClock(nullptr);
  }
};

// How far the coarse clock may lag here: it moves with the kernel's tick (1 - 4 ms), which a
// loaded machine delays; a second still tells CLOCK_MONOTONIC from any other clock.
constexpr int64_t kCoarseLagNs = kSecondNs;

// The real clocks are CLOCK_MONOTONIC and its coarse form: between two precise readings (the
// coarse one lagging), never going back, and a wall clock stepped back an hour (or set to its
// zero) changes nothing.
TEST_F(MonotonicClockSeam, RealClockIsMonotonicWhateverTheWallClockDoes) {
  const struct {
    const char* name;
    int64_t (*read)();
    int64_t lag;
  } clocks[] = {{"precise", Platform::MonotonicNowNs, 0}, {"coarse", Platform::MonotonicCoarseNowNs, kCoarseLagNs}};
  for (const auto& clock : clocks) {
    SCOPED_TRACE(clock.name);
    Platform::ManualSystemClock wall(Platform::kFileTimeUnixEpoch);
    Platform::SetSystemClock(&wall);
    int64_t previous = clock.read();
    for (int i = 0; i < 1000; ++i) {
      if (i == 500) wall.Set(0);
      wall.Advance(-3600LL * 10'000'000);
      const int64_t before = RealMonotonicNs();
      const int64_t reading = clock.read();
      const int64_t after = RealMonotonicNs();
      ASSERT_GE(reading, previous) << i;
      ASSERT_GE(reading, before - clock.lag) << i;
      ASSERT_LE(reading, after) << i;
      previous = reading;
    }
  }
}

// An injected clock answers every reading until it is removed; the real clock then answers
// again, unaffected by what the injected one showed.
TEST_F(MonotonicClockSeam, InjectedClockAnswersUntilRemoved) {
  Platform::ManualMonotonicClock manual;
  manual.Advance(-5 * kSecondNs);
  Platform::SetMonotonicClock(&manual);
  EXPECT_EQ(Platform::MonotonicNowNs(), -5 * kSecondNs);
  EXPECT_EQ(Platform::MonotonicNowNs(), -5 * kSecondNs) << "it moves only when told";
  manual.Advance(7 * kSecondNs);
  EXPECT_EQ(Platform::MonotonicNowNs(), 2 * kSecondNs);
  EXPECT_EQ(Platform::MonotonicCoarseNowNs(), 2 * kSecondNs) << "the coarse reading too";
  const int64_t before = RealMonotonicNs();
  Platform::SetMonotonicClock(nullptr);
  EXPECT_GE(Platform::MonotonicNowNs(), before);
  EXPECT_EQ(manual.NowNs(), 2 * kSecondNs) << "the removed clock kept its reading";
}

// A step per reading moves the manual clock on after each reading, so that a loop that reads
// the clock sees time pass; Advance adds to it.
TEST_F(MonotonicClockSeam, StepPerReadingMovesTheClockAfterEachReading) {
  const struct {
    int64_t step;
    int64_t advanceAfterSecond;
    int64_t expected[4];
  } cases[] = {
      {0, 0, {0, 0, 0, 0}},
      {7, 0, {0, 7, 14, 21}},
      {7, 100, {0, 7, 114, 121}},
      {-3, 0, {0, -3, -6, -9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Platform::ManualMonotonicClock manual;
    manual.SetStepPerReading(c.step);
    Platform::SetMonotonicClock(&manual);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Platform::MonotonicNowNs(), c.expected[i]) << i;
      if (i == 1) manual.Advance(c.advanceAfterSecond);
    }
    Platform::SetMonotonicClock(nullptr);
  }
}

}  // namespace
