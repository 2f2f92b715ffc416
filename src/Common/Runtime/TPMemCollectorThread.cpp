/*
 * Runs one background thread whose timer ticks drive a memory collector. The collector gets a
 * broadcast function as its callback, through which cached cells are asked back from the other
 * threads by message. Start and stop share one global pointer without a lock, so both belong on
 * the same thread.
 */
#include "Common/Runtime/TPMemCollectorThread.h"

#include <thread>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPStackMemCache.h"
#include "Common/Runtime/TPTimerMsgThread.h"
#include "Platform/Debugger.h"
#include "Platform/Mailbox.h"
#include "Platform/OsThread.h"
#include "Platform/ThreadPriority.h"

namespace {

// Posts the flush message to every running message thread and to the main thread.
void BroadcastFlush() {
  const TPThreadMessage flush{TM_FLUSH_MEMCACHE, 0, 0};
  ForEachRunningMessageThread([&flush](uint32_t threadId) { PostThreadMessage(threadId, flush); });
  PostThreadMessage(MainThreadId(), flush);
}

class TPMemGarbadgeCollectionThread : public TPTimerMsgThread {
 public:
  TPMemGarbadgeCollectionThread() : collector_(BroadcastFlush) { SetName("StackMemCollector"); }
  // Ends the thread here, while `collector_` and the overrides it calls still exist; a base
  // destructor would run too late.
  ~TPMemGarbadgeCollectionThread() override { EndAndWait(); }

 protected:
  void Initialization() override {
    // Uses the calling thread's ID, so this must run on the collector thread itself.
    PlatformSetThreadPriority(static_cast<pid_t>(CurrentThreadId()), THREAD_PRIORITY_IDLE);
    SetInterval(static_cast<uint32_t>(
        Common::MemCollectorInterval(Platform::DebuggerAttached(), std::thread::hardware_concurrency())));
  }
  void Finalization() override { SetInterval(0); }
  void TimerEvent() override { collector_.TimerEvent(); }
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override {
    // Other messages leave `handled` untouched.
    if (message.message != TM_QUIT) return;
    SetStopFlag();
    handled = true;
  }

 private:
  Common::TPMemCollector collector_;  // thread only
};

// Owned by the main thread's start-up and exit.
TPThreadPtr<TPMemGarbadgeCollectionThread> collectorThread;

}  // namespace

void StartMemCollector() {
  // A second start changes nothing.
  if (collectorThread) return;
  Common::EnableThreadMemCache(true);
  collectorThread.reset(new TPMemGarbadgeCollectionThread());
  collectorThread->Resume();
}

void StopMemCollector() {
  if (!collectorThread) return;
  Common::EnableThreadMemCache(false);
  // Leaves the pointer null, so a later start creates a new thread.
  collectorThread.reset();
}
