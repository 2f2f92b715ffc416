/*
 * Keeps a UTC time that a timer thread advances every millisecond, so readers need no call to the
 * system clock. Each tick either takes a changed system time as the new base or, while the clock
 * stands still, adds one tick to the offsets; a reading is base plus offset. The writer and the
 * readers keep each other out through `writing_` and `readers_`.
 */
#include "Common/TPFastUTCTimer.h"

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

int64_t ReadSystemTime() { return Platform::GetSystemClock().SystemFileTime(); }

}  // namespace

TPFastUTCTimer::TPFastUTCTimer() : singleProcessor_(ProcessorCount() == 1) {
  SetBase(ReadSystemTime(), kStartUnit);
}

// Ends the thread here, as the members that `Tick` uses are gone once a base destructor runs.
TPFastUTCTimer::~TPFastUTCTimer() { EndAndWait(); }

void TPFastUTCTimer::Initialization() {
  SetName("FastTimer");
  SetInterval(kTickMs);
  PlatformSetThreadPriority(static_cast<pid_t>(CurrentThreadId()), THREAD_PRIORITY_TIME_CRITICAL);
}

void TPFastUTCTimer::Finalization() {
  SetInterval(0);
  writing_.store(false);
}

void TPFastUTCTimer::Stop() {
  SetStopFlag();
  TPTimerMsgThread::Stop();
}

void TPFastUTCTimer::Tick() {
  BeginWrite();
  const int64_t now = ReadSystemTime();
  // The clock may step more coarsely than the tick: three ticks on an unchanged value give base +
  // 30,000 units.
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
  const int64_t base = FloorToMultiple(systemTime, unit);
  // A negative time becomes 0, and the nanosecond base is derived from that same value.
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
  // Announcing first and checking second means that either the reader sees the mark or the writer
  // sees the reader. The count is taken back while waiting, else both would wait for each other.
  while (writing_.load()) {
    readers_.fetch_sub(1);
    while (writing_.load()) WaitAMoment();
    readers_.fetch_add(1);
  }
}

void TPFastUTCTimer::EndRead() const { readers_.fetch_sub(1); }

void TPFastUTCTimer::WaitAMoment() const {
  // With one processor, spinning would hold up the very thread being waited for.
  if (singleProcessor_) {
    YieldProcessor();
  } else {
    PauseProcessor();
  }
}
