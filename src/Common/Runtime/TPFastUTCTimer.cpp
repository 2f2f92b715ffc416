/*
 * Provides millisecond readings between the steps of a coarse system clock. Each tick either
 * extrapolates from the last base or adopts a changed system time, while two atomics keep readers
 * and the ticking writer apart. StartFastTimer decides whether such a clock is needed and installs
 * it; StopFastTimer takes it out of use before stopping it.
 */
#include "Common/Runtime/TPFastUTCTimer.h"

#include "Platform/OsThread.h"
#include "Platform/SystemClock.h"
#include "Platform/ThreadPriority.h"

namespace {

constexpr uint32_t kTickMs = 1;
// One tick in file-time units and in nanoseconds.
constexpr int64_t kTickUnits = 10'000;
constexpr int64_t kTickNs = 1'000'000;
// The first base is rounded down to 100 ms.
constexpr int64_t kStartUnit = 1'000'000;

// How StartFastTimer measures the plain clock: up to this many 1 ms sleeps.
constexpr int kClockMeasurements = 10;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr unsigned kMeasureSleepMs = 1;

int64_t ReadSystemTime() { return Platform::GetSystemClock().SystemFileTime(); }

// Whether the plain clock advances by whole milliseconds over a 1 ms sleep, in
// one of a few tries.
bool PlainClockIsFine() {
  for (int i = 0; i < kClockMeasurements; ++i) {
    const int64_t before = TPUTCTime::NowNs(true);
    SleepMilliseconds(kMeasureSleepMs);
    // The division truncates: 1,060,000 ns counts as 1, while a clock stepping by 4 ms yields 0 or
    // 4 and fails.
    if ((TPUTCTime::NowNs(true) - before) / kNsPerMs == 1) return true;
  }
  return false;
}

}  // namespace

TPFastUTCTimer::TPFastUTCTimer() : singleProcessor_(ProcessorCount() == 1) {
  SetBase(ReadSystemTime(), kStartUnit);
}

// The thread must end while this object is whole, since it calls the overrides and writes the
// fields of this class.
TPFastUTCTimer::~TPFastUTCTimer() { EndAndWait(); }

void TPFastUTCTimer::Initialization() {
  SetName("FastTimer");
  SetInterval(kTickMs);
  PlatformSetThreadPriority(static_cast<pid_t>(CurrentThreadId()), THREAD_PRIORITY_TIME_CRITICAL);
}

void TPFastUTCTimer::Finalization() {
  SetInterval(0);
  // A flag left up would keep readers waiting for a writer that no longer runs.
  writing_.store(false);
}

void TPFastUTCTimer::Stop() {
  SetStopFlag();
  TPTimerMsgThread::Stop();
}

void TPFastUTCTimer::Tick() {
  BeginWrite();
  const int64_t now = ReadSystemTime();
  // After a base of 50 ms, three ticks without a change read 53 ms; a step to 60.4 ms then drops
  // those ticks and reads 60 ms.
  if (now == lastSystemTime_) {
    ticksSinceBase_ += kTickUnits;
    nsSinceBase_ += kTickNs;
  } else {
    SetBase(now, kTickUnits);
  }
  EndWrite();
}

FILETIME TPFastUTCTimer::GetTime() const {
  BeginRead();
  const FILETIME time = baseTime_ + static_cast<FILETIME>(ticksSinceBase_);
  EndRead();
  return time;
}

int64_t TPFastUTCTimer::GetTimeNs() const {
  BeginRead();
  const int64_t ns = baseCount_ + nsSinceBase_;
  EndRead();
  return ns;
}

void TPFastUTCTimer::SetBase(int64_t systemTime, int64_t unit) {
  lastSystemTime_ = systemTime;
  // With 12,345,678 the start unit gives 12,000,000 and the tick unit 12,340,000. lastSystemTime_
  // keeps the unrounded value, so Tick compares like with like.
  const int64_t base = FloorToMultiple(systemTime, unit);
  baseTime_ = base < 0 ? 0 : static_cast<FILETIME>(base);
  baseCount_ = NsSinceTimeEpoch(baseTime_);
  ticksSinceBase_ = 0;
  nsSinceBase_ = 0;
}

void TPFastUTCTimer::BeginWrite() {
  writing_.store(true);
  while (readers_.load() != 0) WaitAMoment();
}

void TPFastUTCTimer::EndWrite() { writing_.store(false); }

void TPFastUTCTimer::BeginRead() const {
  readers_.fetch_add(1);
  while (writing_.load()) {
    // Withdrawing the count before waiting prevents a deadlock: the writer holds its flag up until
    // the count is zero.
    readers_.fetch_sub(1);
    while (writing_.load()) WaitAMoment();
    readers_.fetch_add(1);
  }
}

void TPFastUTCTimer::EndRead() const { readers_.fetch_sub(1); }

void TPFastUTCTimer::WaitAMoment() const {
  if (singleProcessor_) {
    // On one processor the other side cannot progress while this thread spins, so it gives up its
    // turn.
    YieldProcessor();
  } else {
    PauseProcessor();
  }
}

namespace {
// The clock StartFastTimer runs, owned by it until StopFastTimer.
std::atomic<TPFastUTCTimer*> runningClock{nullptr};
}  // namespace

void StartFastTimer() {
  int64_t resolution = 0;
  bool precise = false;
  GetTimerResolution(resolution, precise);
  if (resolution == 0 || FastClockInstalled()) return;
  // A precise clock makes the measurement pointless: its answer cannot matter.
  if (precise || (resolution <= kRequestedTimerResolution && PlainClockIsFine())) {
    SetReadingFloor(resolution);
    return;
  }
  TPThreadPtr<TPFastUTCTimer> clock(new TPFastUTCTimer());
  if (!clock->Resume()) return;
  InstallFastClock(clock.get());
  runningClock.store(clock.release());
  SetReadingFloor(kRequestedTimerResolution);
}

void StopFastTimer() {
  // The exchange leaves null behind, so a repeated call returns without stopping anything twice.
  TPThreadPtr<TPFastUTCTimer> clock(runningClock.exchange(nullptr));
  if (!clock) return;
  RemoveFastClock();
  clock->Stop();
}
