#pragma once
// Threads. TPThread is the base of every thread the program makes: an operating-system
// thread running Execute, with a name, listed in the process-wide thread registry from its
// start to its destruction. The owner builds the object, starts it with Resume and destroys
// it through TPThreadPtr, which ends and joins the thread before any destructor runs (a class
// deleted otherwise calls EndAndWait first in its own destructor). Threads are never killed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/OsThread.h"

struct SThreadInfo;

class TPThread {
 public:
  TPThread() = default;
  virtual ~TPThread();
  TPThread(const TPThread&) = delete;
  TPThread& operator=(const TPThread&) = delete;

  // Owner: starts the thread on the first call (false when the system makes no thread: the
  // reason is logged at Debug and kept as StartError, which the owner reports); later calls
  // let a thread go on that suspended itself.
  bool Resume();
  // The system's reason why Resume could not start the thread; empty when it could.
  std::string StartError() const;
  // The thread itself: waits until Resume or EndAndWait. Other callers: nothing happens.
  void Suspend();
  // Any thread: whether the thread waits in Suspend.
  bool IsSuspended() const;
  // Any thread: asks Execute to end (it tests Terminated).
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Owner: waits until a started thread has ended, logging while it waits, and joins it.
  void WaitFor() noexcept;
  // Owner: asks the thread to end (RequestEnd), lets it go on if it suspended itself and
  // waits for it. Any number of times.
  void EndAndWait() noexcept;

  // Any thread. Characters below 0x20 and above 0x7F become "?"; the registry keeps the full
  // name, the system the first 15 bytes.
  void SetName(std::string name);
  std::string GetName() const;
  // The thread's ID (gettid()); 0 before it started.
  uint32_t ThreadID() const { return id_.load(std::memory_order_acquire); }

  // Asks the thread for a dump of its work; nothing by default.
  virtual void RequestDump() {}

 protected:
  virtual void Execute() = 0;
  // What EndAndWait does to make Execute end: Terminate.
  virtual void RequestEnd() { Terminate(); }
  // Enters this thread in the list of running message threads (null: leaves it).
  void SetWatchdogEntry(SThreadInfo* info);

 private:
  void Run();

  mutable std::mutex stateLock_;
  std::condition_variable stateChanged_;  // started, suspension ended, finished
  TPOsThread osThread_;                   // guarded by stateLock_
  bool started_ = false;                  // guarded by stateLock_
  bool suspended_ = false;                // guarded by stateLock_
  bool finished_ = false;                 // guarded by stateLock_
  bool named_ = false;                    // guarded by stateLock_
  std::string name_;                      // guarded by stateLock_
  std::string startError_;                // guarded by stateLock_
  std::atomic<uint32_t> id_{0};
  std::atomic<bool> terminated_{false};
};

// Ends and joins a thread, then deletes it: the one way a started thread object goes.
struct TPThreadDeleter {
  void operator()(TPThread* thread) const noexcept;
};
template <class T>
using TPThreadPtr = std::unique_ptr<T, TPThreadDeleter>;

// Thread registry. Its lock is held only inside these calls (visitors included); it comes
// after CriticalSectionListLock() in the lock order, and visitors call none of these.

// The name of any thread: "MainThread" for the main thread, "Unknown" for a thread that is
// not registered or was never named, "Unnamed" for an empty name.
std::string GetThreadName(uint32_t threadId);
std::string GetCurrentThreadName();

// The calling thread's own TPThread, or null for a thread no TPThread runs.
TPThread* FindCurrentThread();

// A named thread's registry entry, as a visitor sees it under the registry lock.
struct TPNamedThreadEntry {
  uint32_t id;
  const std::string& name;
  const TPThreadHandle* handle;  // null once the thread has ended
  int64_t& cpuBaseline;          // CPU time in ns at the previous usage report; 0 at first
};
void ForEachNamedThread(const std::function<void(TPNamedThreadEntry&)>& visit);
size_t NamedThreadCount();

// The IDs of the message threads whose loop is running.
void ForEachRunningMessageThread(const std::function<void(uint32_t threadId)>& visit);
