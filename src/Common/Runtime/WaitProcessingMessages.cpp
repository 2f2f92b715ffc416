#include "Common/Runtime/WaitProcessingMessages.h"

#include <algorithm>
#include <chrono>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Runtime/TPMsgThread.h"
#include "Common/Runtime/TPTimerMsgThread.h"
#include "Platform/GuiBridge.h"
#include "Platform/OsThread.h"

namespace {

using Milliseconds = std::chrono::milliseconds;
using std::chrono::steady_clock;

// Each step's end lies this much before the remaining time runs out.
constexpr std::chrono::microseconds kTimerEarly{50};
// A message thread serves its messages and events at least this often while it waits.
constexpr Milliseconds kMessageThreadStep{10};

// Who waits: the main thread, a message thread whose loop runs (it serves its messages), one
// whose loop has ended (it only waits, on its wake event), or a plain thread (neither set).
struct SPCaller {
  bool mainThread = false;
  TPMsgThread* thread = nullptr;
  bool serving = false;
};

SPCaller CallingThread() {
  SPCaller caller;
  caller.mainThread = CurrentThreadId() == MainThreadId();
  if (caller.mainThread) return caller;
  try {
    caller.thread = dynamic_cast<TPMsgThread*>(FindCurrentThread());
  } catch (...) {
    caller.thread = nullptr;
  }
  caller.serving = caller.thread && !caller.thread->LoopDone();
  return caller;
}

void ServeMessageThread(TPMsgThread& thread) {
  thread.ProcessMessages();
  if (auto* timerThread = dynamic_cast<TPTimerMsgThread*>(&thread)) timerThread->ProcessEvents();
}

bool Holds(const std::function<bool()>* done) {
  try {
    return done && (*done)();
  } catch (...) {
    return false;
  }
}

// One step of a wait until `due`; true when a TM_ABORT_WAIT ended it.
bool WaitStep(const SPCaller& caller, TPSteadyTime due, const std::function<bool()>* done) {
  if (caller.mainThread) {
    ProcessMainThreadMessages();
    GetGuiBridge().WaitForInput(due);
    TPThreadMessage abort;
    return MainThreadMailbox()->TakeMessage(TM_ABORT_WAIT, abort);
  }
  if (caller.serving) {
    ServeMessageThread(*caller.thread);
    // Serving resets the wake event: a wake it took is seen here, one after it stays set.
    if (Holds(done)) return false;
    return caller.thread->WaitForInput(std::min(due, caller.thread->Now() + kMessageThreadStep));
  }
  if (caller.thread) {
    caller.thread->WaitForWake(due);
    return false;
  }
  SleepUntil(due);
  return false;
}

// The wait of both entry points; `done` null: until the time has run out or an abort.
void Wait(uint16_t milliseconds, const std::function<bool()>* done) noexcept {
  const SPCaller caller = CallingThread();
  if (milliseconds == 0) {
    try {
      if (caller.mainThread) ProcessMainThreadMessages();
      if (caller.serving) ServeMessageThread(*caller.thread);
    } catch (...) {
    }
    YieldProcessor();
    return;
  }
  // A message thread's wait follows the thread's clock.
  TPMsgThread* const thread = caller.thread;
  const auto clockNow = [thread] { return thread ? thread->Now() : steady_clock::now(); };
  const TPSteadyTime end = clockNow() + Milliseconds(milliseconds);
  for (TPSteadyTime now = clockNow(); now < end && !Holds(done); now = clockNow()) {
    // Rounded up: a truncated remainder would end the wait up to a millisecond early.
    const Milliseconds remaining = std::max(std::chrono::ceil<Milliseconds>(end - now), Milliseconds(1));
    const TPSteadyTime due = now + remaining - kTimerEarly;
    bool aborted = false;
    try {
      aborted = WaitStep(caller, due, done);
    } catch (...) {
    }
    if (aborted || clockNow() >= due) return;
  }
}

}  // namespace

void HandleMainThreadMessages() {
  TPThreadMessage message;
  while (MainThreadMailbox()->TakeMessage(message)) {
    if (message.message == TM_FLUSH_MEMCACHE) Common::FlushThreadMemCache();
  }
}

void ProcessMainThreadMessages() {
  HandleMainThreadMessages();
  GetGuiBridge().ProcessMessages();
}

void WaitProcessingMessages(uint16_t milliseconds) noexcept { Wait(milliseconds, nullptr); }

bool WaitProcessingMessagesUntil(uint16_t milliseconds, const std::function<bool()>& done) noexcept {
  Wait(milliseconds, &done);
  return Holds(&done);
}
