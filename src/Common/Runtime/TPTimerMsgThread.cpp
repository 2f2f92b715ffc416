#include "Common/Runtime/TPTimerMsgThread.h"

#include <chrono>

#include "Common/Runtime/TPException.h"

namespace {

// Timers are armed this much before the interval ends.
constexpr std::chrono::microseconds kTimerEarly{50};

}  // namespace

TPTimerMsgThread::TPTimerMsgThread(std::shared_ptr<TPManualClock> clock)
    : TPMsgThread(std::move(clock)), timer_(mailbox_->CreateTimer()) {}

TPTimerMsgThread::~TPTimerMsgThread() {
  EndAndWait();
  SetInterval(0);
}

void TPTimerMsgThread::SetInterval(uint32_t milliseconds) {
  if (milliseconds == GetInterval()) return;
  interval_.store(milliseconds, std::memory_order_release);
  if (milliseconds > 0) {
    ArmTimer();
  } else {
    timer_->Cancel();
  }
}

void TPTimerMsgThread::TriggerTimer() {
  if (periodic_.load(std::memory_order_acquire) || GetInterval() == 0) return;
  timer_->Cancel();
  forcedTick_.store(true, std::memory_order_release);
  wakeEvent_->Set();
}

bool TPTimerMsgThread::IsTimerDue() { return GetInterval() > 0 && TestTimer(); }

void TPTimerMsgThread::ProcessEvents() {
  static constexpr char kFunction[] = "TPTimerMsgThread::ProcessEvents";
  wakeEvent_->Reset();
  if (GetInterval() > 0 && !inTimerEvent_) {
    const bool forced = forcedTick_.exchange(false);
    if (forced || TestTimer()) RunTimerEvent(kFunction);
  }
  ServeWorkEvent(kFunction);
  ServeUserEvent(kFunction);
}

void TPTimerMsgThread::MessageLoop() {
  static constexpr char kFunction[] = "TPTimerMsgThread::MessageLoop";
  while (!StopFlagSet()) {
    wakeEvent_->Reset();
    if (GetInterval() > 0) {
      // The timer is tested first in every pass, so a thread kept busy by its work event
      // still gets its TimerEvent whenever the timer is due.
      bool signalled = TestTimer();
      if (!signalled && !HasMessage() && !forcedTick_.load(std::memory_order_acquire)) {
        signalled = WaitForWork(timer_.get()) == 0;
      }
      const bool forced = forcedTick_.exchange(false);
      if (forced || signalled) RunTimerEvent(kFunction);
    } else if (!HasMessage()) {
      WaitForWork(nullptr);
    }
    ServeEventsAndMessage(kFunction);
  }
}

bool TPTimerMsgThread::TestTimer() {
  TPWaitable* const timer = timer_.get();
  return mailbox_->Wait({&timer, 1}, false, TPSteadyTime{}) == 0;
}

void TPTimerMsgThread::ArmTimer() {
  const std::chrono::milliseconds interval{GetInterval()};
  timer_->Arm(interval - kTimerEarly, periodic_.load(std::memory_order_acquire) ? interval : interval.zero());
}

void TPTimerMsgThread::RunTimerEvent(const char* function) {
  inTimerEvent_ = true;
  try {
    TimerEvent();
  } catch (...) {
    ReportException(std::current_exception(), __FILE__, function, __LINE__);
  }
  inTimerEvent_ = false;
  // A one-shot timer counts the next interval from here; re-arming also drops a tick that
  // fell due while TimerEvent ran.
  if (!periodic_.load(std::memory_order_acquire) && GetInterval() > 0) ArmTimer();
}
