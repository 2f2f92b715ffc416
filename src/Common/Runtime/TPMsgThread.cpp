/*
 * Runs the life of a message thread around one mailbox. Execute reserves stack and calls RunBody,
 * which registers the mailbox, runs Initialization and MessageLoop, then runs Finalization even
 * when either of them threw. A pass of the loop waits in WaitForWork, then serves the work event,
 * one user event and one message. Other threads post to the mailbox, set events or set the atomic
 * stop flag; the user event table and the two re-entry flags have no lock and belong to the thread
 * itself.
 */
#include "Common/Runtime/TPMsgThread.h"

#include <alloca.h>

#include <algorithm>
#include <chrono>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Platform/Fpu.h"

namespace {

// Longest single wait of the loop, by the thread's clock: an idle loop looks at its stop flag
// again after 10 s at the latest.
constexpr std::chrono::milliseconds kMaxLoopWait{10000};
constexpr unsigned kQueueReadyPollMs = 10;
constexpr uint16_t kRepostDelayMs = 100;

// Successive message threads reserve 1024 + 3072·k bytes of stack (k = 0 to 20, then again
// from 0) before their body, so that the busy frames of different threads do not all fall
// on the same cache sets.
constexpr size_t kStaggerStart = 1024;
constexpr size_t kStaggerStep = 3072;
constexpr size_t kStaggerWrap = 64512;
constexpr std::array<size_t, 3> kStaggerLast = {62464, 63488, 64512};
std::atomic<size_t> stackStagger{kStaggerStart};

}  // namespace

// The argument of CreateEvent selects automatic reset. The work event is created without it, so it
// is still set after the wait and ServeWorkEvent can find it with IsSet.
TPMsgThread::TPMsgThread(std::shared_ptr<TPManualClock> clock)
    : mailbox_(TPMailbox::Create(std::move(clock))),
      wakeEvent_(mailbox_->CreateEvent(true)),
      workEvent_(mailbox_->CreateEvent(false)) {}

TPMsgThread::~TPMsgThread() { EndAndWait(); }

std::shared_ptr<TPEvent> TPMsgThread::AddWaitEvent(TPWaitCallback callback) {
  if (userEventCount_ >= kMaxUserEvents || !callback.code) return nullptr;
  std::shared_ptr<TPEvent> event = mailbox_->CreateEvent(false);
  userEvents_[userEventCount_++] = {event, callback};
  return event;
}

bool TPMsgThread::RemoveWaitEvent(TPWaitCallback callback) {
  const auto end = userEvents_.begin() + userEventCount_;
  const auto found =
      std::find_if(userEvents_.begin(), end, [&](const UserEvent& entry) { return entry.callback == callback; });
  if (found == end) return false;
  // Closes the gap so that the first userEventCount_ slots stay in use: removing A from A, B, C
  // gives B, C, C, and the next line clears the last slot to release its event.
  std::move(found + 1, end, found);
  userEvents_[--userEventCount_] = {};
  return true;
}

void TPMsgThread::NextMessage() {
  try {
    TPThreadMessage message;
    // Suspend and ping requests are taken ahead of older messages, so a long queue does not delay
    // them.
    if (mailbox_->TakeMessage(TM_SUSPEND, message)) {
      Suspend();
      return;
    }
    if (mailbox_->TakeMessage(TM_PING, message)) {
      AnswerPing(message);
      return;
    }
    if (!mailbox_->WaitMessage(message)) return;
    switch (message.message) {
      case TM_PING:
        AnswerPing(message);
        return;
      case TM_SUSPEND:
        Suspend();
        return;
      case TM_FLUSH_MEMCACHE:
        Common::FlushThreadMemCache();
        return;
      default:
        DispatchMessage(message);
    }
  } catch (...) {
    // A failing handler costs just its own message; the loop goes on with the next pass.
    REPORT_CURRENT_EXCEPTION("TPMsgThread::NextMessage");
  }
}

void TPMsgThread::ProcessMessages() {
  while (HasMessage()) NextMessage();
}

int TPMsgThread::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return mailbox_->Post({message, wParam, lParam});
}

void TPMsgThread::Stop() {
  Terminate();
  Post(TM_QUIT);
}

// The thread must have been started: this polls until RunBody has set queueReady_.
void TPMsgThread::NextCommand() {
  while (!queueReady_.load(std::memory_order_acquire)) SleepMilliseconds(kQueueReadyPollMs);
  const bool ownThread = CurrentThreadId() == ThreadID();
  if (int error = Post(TM_COMMAND); error != 0) {
    // A full pause would not help on the thread itself, since nobody else empties its queue, so
    // there the wait handles messages. A second failure is logged and the command is dropped.
    if (ownThread) {
      WaitProcessingMessages(kRepostDelayMs);
    } else {
      SleepMilliseconds(kRepostDelayMs);
    }
    error = Post(TM_COMMAND);
    if (error != 0) {
      LogPrintf(LOG_ERROR, LOG_CLASS_NONE, 0, LOG_FLAG_DEBUG, "NextCommand failed, Thread %s Windows ErrorCode %d",
                GetName().c_str(), error);
    }
  }
  if (!ownThread) wakeEvent_->Set();
}

void TPMsgThread::WakeUp() { workEvent_->Set(); }

bool TPMsgThread::WaitForInput(TPSteadyTime until) {
  TPWaitable* const wake = wakeEvent_.get();
  mailbox_->Wait({&wake, 1}, true, until);
  TPThreadMessage abort;
  return mailbox_->TakeMessage(TM_ABORT_WAIT, abort);
}

void TPMsgThread::WaitForWake(TPSteadyTime until) {
  TPWaitable* const wake = wakeEvent_.get();
  mailbox_->Wait({&wake, 1}, false, until);
}

void TPMsgThread::Execute() {
  if (ProcessorCount() < 2) {
    RunBody();
    return;
  }
  const size_t reserve = stackStagger.fetch_add(kStaggerStep);
  // The thread that draws 62464 has moved the counter to 65536; taking off 64512 brings it back to
  // 1024 for the next thread.
  if (std::find(kStaggerLast.begin(), kStaggerLast.end(), reserve) != kStaggerLast.end()) {
    stackStagger.fetch_sub(kStaggerWrap);
  }
  // This memory lasts until Execute returns, so RunBody has to be called from this same function
  // to run below it.
  auto* reserved = static_cast<volatile char*>(alloca(reserve));
  reserved[0] = 0;
  RunBody();
  reserved[0] = 0;  // keeps the reservation in place until the body has returned
}

// An exception escaping ExecuteOnWakeUp ends this loop (Execute reports it, Finalization
// follows); the timer loop reports it and goes on.
void TPMsgThread::MessageLoop() {
  static constexpr char kFunction[] = "TPMsgThread::MessageLoop";
  while (!StopFlagSet()) {
    // Reset comes before the look at the queue. The other way round, a wake event set between the
    // two would be wiped out and the loop would wait although it had been woken.
    wakeEvent_->Reset();
    if (!HasMessage()) WaitForWork(nullptr);
    ServeEventsAndMessage(kFunction, TPWakeUpFailure::LeavesLoop);
  }
}

void TPMsgThread::HandleThreadMessage(TPThreadMessage&, bool&) {}

void TPMsgThread::RequestEnd() {
  // The qualified name bypasses a subclass's override of Stop, so the destroy path posts TM_QUIT
  // whatever the subclass does there.
  TPMsgThread::Stop();
  SetStopFlag();
}

void TPMsgThread::SetStopFlag() {
  // The flag is stored before the event is set, so the loop that wakes up finds it.
  stopFlag_.store(true, std::memory_order_release);
  wakeEvent_->Set();
}

int TPMsgThread::WaitForWork(TPWaitable* timer) {
  // Room for the timer, work and wake events besides the user events. Result 0 means the timer
  // only when one was passed; otherwise the work event has that place.
  std::array<TPWaitable*, 3 + kMaxUserEvents> handles;
  size_t count = 0;
  if (timer) handles[count++] = timer;
  handles[count++] = workEvent_.get();
  handles[count++] = wakeEvent_.get();
  for (int i = 0; i < userEventCount_; ++i) handles[count++] = userEvents_[i].event.get();
  return mailbox_->Wait({handles.data(), count}, true, Now() + kMaxLoopWait);
}

void TPMsgThread::ServeWorkEvent(const char* function, TPWakeUpFailure failure) {
  if (inWakeUp_ || !workEvent_->IsSet()) return;
  // Reset before the call, so that a WakeUp arriving while ExecuteOnWakeUp runs leads to another
  // run.
  workEvent_->Reset();
  inWakeUp_ = true;
  bool again = false;
  try {
    again = ExecuteOnWakeUp();
  } catch (...) {
    // The rethrow skips the normal clearing below, and a flag left true would block later
    // wake-ups.
    inWakeUp_ = false;
    if (failure == TPWakeUpFailure::LeavesLoop) throw;
    ReportException(std::current_exception(), __FILE__, function, __LINE__);
  }
  inWakeUp_ = false;
  if (again) workEvent_->Set();
}

void TPMsgThread::ServeUserEvent(const char* function) {
  if (inCallback_) return;
  for (int i = 0; i < userEventCount_; ++i) {
    if (!userEvents_[i].event->IsSet()) continue;
    userEvents_[i].event->Reset();
    // Copied because the callback may call RemoveWaitEvent, which shifts the slots. Other set
    // events stay set and end the next wait at once.
    const TPWaitCallback callback = userEvents_[i].callback;
    inCallback_ = true;
    try {
      callback.code(callback.object);
    } catch (...) {
      ReportException(std::current_exception(), __FILE__, function, __LINE__);
    }
    inCallback_ = false;
    return;
  }
}

void TPMsgThread::ServeEventsAndMessage(const char* function, TPWakeUpFailure failure) {
  ServeWorkEvent(function, failure);
  ServeUserEvent(function);
  // NextMessage would block on an empty queue, hence the check.
  if (HasMessage()) NextMessage();
}

void TPMsgThread::RunBody() {
  Common::EnableThreadMemCache(true);
  RegisterThreadMailbox(ThreadID(), mailbox_);
  queueReady_.store(true, std::memory_order_release);
  SetListed(true);
  ResetFpu();
  try {
    Initialization();
    MessageLoop();
  } catch (...) {
    REPORT_CURRENT_EXCEPTION("TPMsgThread::Execute");
  }
  loopDone_.store(true, std::memory_order_release);
  try {
    Finalization();
  } catch (...) {
    REPORT_CURRENT_EXCEPTION("TPMsgThread::Execute");
  }
  SetListed(false);
  Common::EnableThreadMemCache(false);
  UnregisterThreadMailbox(ThreadID());
  mailbox_->Close();
}

void TPMsgThread::SetListed(bool listed) {
  // The flag is inverted: at the start it is true, so SetListed(true) passes and turns it false,
  // and a second SetListed(true) returns here.
  if (listed != notListed_) return;
  notListed_ = !listed;
  if (listed) {
    threadInfo_.state = 0;
    SetWatchdogEntry(&threadInfo_);
  } else {
    SetWatchdogEntry(nullptr);
  }
}

void TPMsgThread::AnswerPing(const TPThreadMessage& ping) {
  PostThreadMessage(static_cast<uint32_t>(ping.wParam), {TM_PING_REPLY, ThreadID(), 0});
}

void TPMsgThread::DispatchMessage(TPThreadMessage& message) {
  bool handled = false;
  HandleThreadMessage(message, handled);
  // There are no windows: a message that is neither handled nor a command is dropped.
  if (handled || message.message != TM_COMMAND) return;
  // Another command is posted instead of run in a loop, so events and other messages get their
  // turn in between.
  if (ExecuteCommand()) NextCommand();
}
