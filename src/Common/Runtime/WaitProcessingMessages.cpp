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

// The calling thread's message thread while its loop runs; null for any other thread.
TPMsgThread* CallingMessageThread() {
  try {
    auto* thread = dynamic_cast<TPMsgThread*>(FindCurrentThread());
    return thread && !thread->LoopDone() ? thread : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void ServeMessageThread(TPMsgThread& thread) {
  thread.ProcessMessages();
  if (auto* timerThread = dynamic_cast<TPTimerMsgThread*>(&thread)) timerThread->ProcessEvents();
}

// One step of a wait until `due`; true when a TM_ABORT_WAIT ended it.
bool WaitStep(bool mainThread, TPMsgThread* thread, TPSteadyTime due) {
  if (mainThread) {
    ProcessMainThreadMessages();
    GetGuiBridge().WaitForInput(due);
    TPThreadMessage abort;
    return MainThreadMailbox()->TakeMessage(TM_ABORT_WAIT, abort);
  }
  if (thread) {
    ServeMessageThread(*thread);
    return thread->WaitForInput(std::min(due, thread->Now() + kMessageThreadStep));
  }
  SleepUntil(due);
  return false;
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

void WaitProcessingMessages(uint16_t milliseconds) noexcept {
  const bool mainThread = CurrentThreadId() == MainThreadId();
  TPMsgThread* const thread = mainThread ? nullptr : CallingMessageThread();
  if (milliseconds == 0) {
    try {
      if (mainThread) ProcessMainThreadMessages();
      if (thread) ServeMessageThread(*thread);
    } catch (...) {
    }
    YieldProcessor();
    return;
  }
  // A message thread's wait follows the thread's clock.
  const auto clockNow = [thread] { return thread ? thread->Now() : steady_clock::now(); };
  const TPSteadyTime end = clockNow() + Milliseconds(milliseconds);
  for (TPSteadyTime now = clockNow(); now < end; now = clockNow()) {
    // Rounded up: a truncated remainder would end the wait up to a millisecond early.
    const Milliseconds remaining = std::max(std::chrono::ceil<Milliseconds>(end - now), Milliseconds(1));
    const TPSteadyTime due = now + remaining - kTimerEarly;
    bool aborted = false;
    try {
      aborted = WaitStep(mainThread, thread, due);
    } catch (...) {
    }
    if (aborted || clockNow() >= due) return;
  }
}
