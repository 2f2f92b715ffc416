#pragma once
// A monotonic clock behind a small interface, for deadlines and waits that a step of the wall
// clock must not stretch or cut short. Tests swap in a clock they tick by hand. Readings are
// nanoseconds from an arbitrary start.
#include <atomic>
#include <cstdint>

namespace Platform {

// A source of monotonic time. Implementations are called from any thread.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual int64_t NowNs() = 0;
};

// The injected clock's reading, else CLOCK_MONOTONIC's.
int64_t MonotonicNowNs();

// The injected clock's reading, else CLOCK_MONOTONIC_COARSE's: a few nanoseconds to read where a
// precise reading takes tens, for checks once per item of a long loop. It moves in steps of the
// kernel's tick (1 - 4 ms) and lags the precise clock by about a step, more on a loaded machine.
int64_t MonotonicCoarseNowNs();

// Injects `clock` (not owned; it must outlive its use) or, with nullptr, returns to the real
// clock. Meant for tests.
void SetMonotonicClock(MonotonicClock* clock);

// A monotonic clock that moves only when told to; a reading may also advance it by a step.
class ManualMonotonicClock : public MonotonicClock {
 public:
  int64_t NowNs() override { return now_.fetch_add(stepPerReading_.load()); }
  void Advance(int64_t ns) { now_.fetch_add(ns); }
  // Every reading moves the clock on by `ns` after it was taken.
  void SetStepPerReading(int64_t ns) { stepPerReading_.store(ns); }

 private:
  std::atomic<int64_t> now_{0};
  std::atomic<int64_t> stepPerReading_{0};
};

}  // namespace Platform
