#pragma once
// Timer message threads. A TPTimerMsgThread is a message thread whose loop also calls
// TimerEvent whenever its timer falls due. A one-shot timer (the default) is re-armed after
// each TimerEvent, so ticks count from the end of the previous one; a periodic timer falls
// due every interval and merges the periods that pass while the thread is busy. Its loop
// and handlers run on the thread; TriggerTimer and IsTimerDue may be called from any thread.
#include <atomic>
#include <cstdint>
#include <memory>

#include "Common/Runtime/TPMsgThread.h"

class TPTimerMsgThread : public TPMsgThread {
 public:
  // `clock` as for TPMsgThread.
  explicit TPTimerMsgThread(std::shared_ptr<TPManualClock> clock = nullptr);
  // Ends the thread, then removes the timer.
  ~TPTimerMsgThread() override;

  // The thread itself (Initialization, Finalization) or after it ended: the timer interval
  // in milliseconds, 0 for no timer. Setting the current interval again changes nothing.
  void SetInterval(uint32_t milliseconds);
  uint32_t GetInterval() const { return interval_.load(std::memory_order_acquire); }
  // Any thread: with a one-shot timer, runs TimerEvent in the next pass and counts the next
  // interval from there; nothing for a periodic timer or without one.
  void TriggerTimer();
  // Any thread: whether the timer is due now; for a periodic timer the test takes the signal.
  bool IsTimerDue();
  // The thread itself, from a processing wait: one pass over the timer, the work event and
  // the user events without waiting and without messages; a handler that is running is not
  // entered again.
  void ProcessEvents();

 protected:
  void MessageLoop() override;
  virtual void TimerEvent() = 0;
  // Before the first SetInterval: a periodic timer instead of a one-shot one.
  void SetPeriodic(bool periodic) { periodic_.store(periodic, std::memory_order_release); }

 private:
  bool TestTimer();
  void ArmTimer();
  void RunTimerEvent(const char* function);

  const std::shared_ptr<TPWaitableTimer> timer_;
  std::atomic<uint32_t> interval_{0};  // written by the thread (or after it ended)
  std::atomic<bool> forcedTick_{false};
  std::atomic<bool> periodic_{false};
  bool inTimerEvent_ = false;  // thread only
};
