#pragma once
// The fast UTC clock "FastTimer": a time-critical timer thread that ticks every millisecond
// and extrapolates a system clock that advances only in coarse steps. The program runs one
// through StartFastTimer, on a system without a precise clock whose plain clock is coarse,
// installs it as the clock of every reading (UTCTime.h) and owns it until StopFastTimer.
#include <atomic>
#include <cstdint>

#include "Common/Runtime/TPTimerMsgThread.h"
#include "Common/Time/UTCTime.h"

// The clock's fields have one writer, the tick, and any number of readers. The writer
// raises its flag and then waits until no reader copies; a reader raises the reader count
// and backs off while the flag is up. Both marks are sequentially consistent, so each side
// sees the other's mark before it touches the fields.
class TPFastUTCTimer : public TPTimerMsgThread, public TPFastClock {
 public:
  // Reads the system clock; the base is that time rounded down to 100 ms. The thread runs
  // from Resume on.
  TPFastUTCTimer();
  ~TPFastUTCTimer() override;

  // Any thread: the base time plus the ticks since it, as a file time.
  FILETIME GetTime() const override;
  // Any thread: the same reading as nanoseconds since 1979-12-30.
  int64_t GetTimeNs() const override;

  // One tick of the clock: unchanged system time adds 1 ms; a changed one becomes the new
  // base, rounded down to the millisecond. The timer thread ticks every millisecond; a test
  // ticks a clock by hand whose thread it never started (one writer at a time).
  void Tick();

  // Any thread: sets the stop flag, then the message thread's stop.
  void Stop() override;

 protected:
  void Initialization() override;
  void Finalization() override;
  void TimerEvent() override { Tick(); }

 private:
  void BeginWrite();
  void EndWrite();
  void BeginRead() const;
  void EndRead() const;
  void WaitAMoment() const;
  void SetBase(int64_t systemTime, int64_t unit);

  const bool singleProcessor_;
  // Written by the tick between BeginWrite and EndWrite, read between BeginRead and EndRead.
  int64_t lastSystemTime_ = 0;  // the system time at the last change
  FILETIME baseTime_ = 0;       // lastSystemTime_ rounded down
  int64_t baseCount_ = 0;       // baseTime_ in ns since 1979-12-30
  int64_t ticksSinceBase_ = 0;  // 100-ns units added since the base
  int64_t nsSinceBase_ = 0;     // nanoseconds added since the base
  std::atomic<bool> writing_{false};
  mutable std::atomic<int32_t> readers_{0};
};

// Late start-up, on the main thread, after InitTimerResolution. Without a timer
// resolution nothing changes. With a precise clock, or a plain clock that
// advances by 1 ms over a 1 ms sleep (measured up to 10 times), readings that
// are not precise are rounded down to the timer resolution. Otherwise the fast
// clock thread "FastTimer" starts and every reading comes from it, to 1 ms.
void StartFastTimer();
// Exit, on the main thread: stops the fast clock once no reading uses it any
// more; readings go back to the system clock.
void StopFastTimer();
