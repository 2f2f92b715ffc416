#pragma once
// Message threads. A TPMsgThread runs an event loop: it waits for thread messages, its work
// event, its wake event and up to 8 user events, and serves them one of each per pass in that
// order. Other threads post it messages and set its events; subclasses fill in the hooks,
// which all run on the thread itself. The loop ends when the stop flag is set: a subclass
// sets it (on TM_QUIT, for example) or, after its owner has stopped it and waited, the destroy
// path does. An exception escaping ExecuteOnWakeUp ends this loop too (Execute reports it,
// then Finalization runs); the timer loop of TPTimerMsgThread reports it and goes on. Destroy
// through TPThreadPtr, or call EndAndWait first in the destructor.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "Common/Runtime/TPThread.h"
#include "Platform/Mailbox.h"

// Private thread messages.
enum : uint32_t {
  TM_COMMAND = 0x1400,         // run ExecuteCommand
  TM_QUIT = 0x1401,            // Stop; subclasses end their loop on it, or not
  TM_PING = 0x1404,            // answered with TM_PING_REPLY to the thread whose ID is wParam
  TM_PING_REPLY = 0x1405,      // wParam: the answering thread's ID
  TM_ABORT_WAIT = 0x1406,      // ends a WaitProcessingMessages of the thread early
  TM_SUSPEND = 0x1408,         // the thread suspends itself until resumed
  TM_FLUSH_MEMCACHE = 0x140A,  // the thread flushes its cache of memory cells
};

// The record a message thread has in the list of running message threads.
struct SThreadInfo {
  uint32_t state = 0;  // cleared when the thread is listed
};

// The callback of a user event: a function and the object it is called with; two callbacks
// are the same when both parts are.
struct TPWaitCallback {
  void (*code)(void* object) = nullptr;
  void* object = nullptr;
  bool operator==(const TPWaitCallback&) const = default;
};

// The callback that calls Method of `object`.
template <class T, void (T::*Method)()>
TPWaitCallback MakeWaitCallback(T* object) {
  return {[](void* target) { (static_cast<T*>(target)->*Method)(); }, object};
}

class TPMsgThread : public TPThread {
 public:
  static constexpr int kMaxUserEvents = 8;

  // `clock` null: the thread's timers and waits follow the steady clock; tests pass a
  // manual clock to tick them by hand.
  explicit TPMsgThread(std::shared_ptr<TPManualClock> clock = nullptr);
  ~TPMsgThread() override;

  // The thread itself (its Initialization): registers a manual-reset event, not set, whose
  // setting (any thread) has the loop reset it and call `callback`; null when 8 exist or the
  // callback has no function.
  std::shared_ptr<TPEvent> AddWaitEvent(TPWaitCallback callback);
  // The thread itself: removes the event of `callback`; later events move down one place.
  bool RemoveWaitEvent(TPWaitCallback callback);

  // The thread itself: handles one message, waiting for one when none is queued.
  void NextMessage();
  // The thread itself: handles messages while any are queued.
  void ProcessMessages();

  // Any thread: queues a message for the thread (0, or the mailbox's error).
  int Post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
  // Any thread: Terminate, then post TM_QUIT.
  virtual void Stop();
  // Any thread: posts one TM_COMMAND once the thread's queue exists.
  virtual void NextCommand();
  // Any thread: sets the work event, so that the loop runs ExecuteOnWakeUp.
  virtual void WakeUp();
  // Any thread: sets the wake event, so that the loop runs a pass at once and a processing
  // wait of the thread ends its step (the thread that makes such a wait's condition hold).
  void SetWakeEvent() { wakeEvent_->Set(); }

  // The thread itself, inside a processing wait: waits until `until` at the latest for its
  // wake event or a message, then takes a queued TM_ABORT_WAIT (true when it took one).
  bool WaitForInput(TPSteadyTime until);
  // The thread itself, after its loop has ended: waits until `until` at the latest for its
  // wake event, processing nothing.
  void WaitForWake(TPSteadyTime until);
  // The current time of the thread's clock, which its waits follow.
  TPSteadyTime Now() const { return mailbox_->Now(); }

  // Set when the loop has ended, before Finalization.
  bool LoopDone() const { return loopDone_.load(std::memory_order_acquire); }

 protected:
  void Execute() override;
  virtual void MessageLoop();
  // Sees every message that the loop does not answer itself; set `handled` to take it away
  // from the default handling.
  virtual void HandleThreadMessage(TPThreadMessage& message, bool& handled);
  // Runs for each TM_COMMAND; true asks for one more.
  virtual bool ExecuteCommand() { return false; }
  // Runs for each setting of the work event; true runs it again in the next pass.
  virtual bool ExecuteOnWakeUp() { return false; }
  virtual void Initialization() {}
  virtual void Finalization() {}
  // The destroy path: sets the stop flag, stops the thread and wakes its loop.
  void RequestEnd() override;

  // Ends the loop after the current pass.
  void SetStopFlag();
  bool StopFlagSet() const { return stopFlag_.load(std::memory_order_acquire); }

  // Selective look into the thread's own queue.
  bool HasThreadMessage(uint32_t message) const { return mailbox_->HasMessage(message); }
  bool TakeThreadMessage(uint32_t message, TPThreadMessage& out) { return mailbox_->TakeMessage(message, out); }

  // What an exception escaping ExecuteOnWakeUp does: reported under the pass's function name
  // (the pass goes on), or passed on out of the loop.
  enum class TPWakeUpFailure { Reported, LeavesLoop };

  // Pass steps shared with the timer loop. The Serve steps report an escaping exception
  // under `function` and go on (ExecuteOnWakeUp's as `failure` says); neither re-enters a
  // call of its own that is running.
  bool HasMessage() const { return mailbox_->HasMessage(); }
  // Waits at most the loop's maximum for `timer` (when given: result 0), the work, wake and
  // user events or a message.
  int WaitForWork(TPWaitable* timer);
  void ServeWorkEvent(const char* function, TPWakeUpFailure failure = TPWakeUpFailure::Reported);
  void ServeUserEvent(const char* function);
  // The end of a pass: the work event, one user event, one message.
  void ServeEventsAndMessage(const char* function, TPWakeUpFailure failure = TPWakeUpFailure::Reported);

  const std::shared_ptr<TPMailbox> mailbox_;
  const std::shared_ptr<TPEvent> wakeEvent_;  // automatic reset: a pass at once

 private:
  struct UserEvent {
    std::shared_ptr<TPEvent> event;
    TPWaitCallback callback;
  };

  void RunBody();
  void SetListed(bool listed);
  void AnswerPing(const TPThreadMessage& ping);
  void DispatchMessage(TPThreadMessage& message);

  SThreadInfo threadInfo_;
  std::atomic<bool> queueReady_{false};
  bool notListed_ = true;                     // thread only
  const std::shared_ptr<TPEvent> workEvent_;  // manual reset: ExecuteOnWakeUp
  std::array<UserEvent, kMaxUserEvents> userEvents_;  // thread only
  int userEventCount_ = 0;                    // thread only
  std::atomic<bool> stopFlag_{false};
  std::atomic<bool> loopDone_{false};
  bool inWakeUp_ = false;    // thread only: ExecuteOnWakeUp runs
  bool inCallback_ = false;  // thread only: a user callback runs
};
