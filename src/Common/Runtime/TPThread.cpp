#include "Common/Runtime/TPThread.h"

#include <chrono>
#include <unordered_map>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"

namespace {

constexpr size_t kRegistryBuckets = 100;
// How often a wait for a thread's end repeats its log line.
constexpr std::chrono::seconds kEndWaitLogPeriod{5};

using TPThreadList = std::unordered_map<uint32_t, TPThread*>;
using TPThreadNameList = std::unordered_map<uint32_t, std::string>;
using TPThreadHandleList = std::unordered_map<uint32_t, TPThreadHandle>;
using TPThreadTimeList = std::unordered_map<uint32_t, int64_t>;
using TPThreadWatchdogList = std::unordered_map<uint32_t, SThreadInfo*>;

// Every started TPThread by its ID. An entry is made when the thread starts; the name when
// it is named; the handle goes when the thread ends (it is no longer valid once joined),
// the rest when the object is destroyed, unless a newer thread with the same ID took them
// over. Message threads are in the watchdog list while their loop runs.
struct ThreadRegistry {
  std::mutex lock;
  TPThreadList threads{kRegistryBuckets};         // guarded by lock
  TPThreadNameList names{kRegistryBuckets};       // guarded by lock
  TPThreadHandleList handles{kRegistryBuckets};   // guarded by lock
  TPThreadTimeList times{kRegistryBuckets};       // guarded by lock
  TPThreadWatchdogList watchdog{kRegistryBuckets};  // guarded by lock
};

ThreadRegistry& Registry() {
  static ThreadRegistry* const registry = new ThreadRegistry;
  return *registry;
}

void LogThreadLifeCycle(const char* format, uint32_t id, const std::string& name) {
  if (!IsDevelopmentBuild(true)) return;
  LogPrintf(LOG_INFO, LOG_CLASS_NONE, 0, LOG_FLAG_DEBUG, format, id, name.c_str());
}

}  // namespace

TPThread::~TPThread() {
  EndAndWait();
  {
    std::lock_guard guard(stateLock_);
    osThread_.Detach();  // still joinable only when the thread destroys its own object
  }
  const uint32_t id = ThreadID();
  if (id == 0) return;
  {
    ThreadRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    const auto entry = registry.threads.find(id);
    // The system reuses the ID of an ended thread: a newer thread may own the entries now.
    if (entry != registry.threads.end() && entry->second == this) {
      registry.threads.erase(entry);
      registry.names.erase(id);
      registry.handles.erase(id);
      registry.times.erase(id);
      registry.watchdog.erase(id);
    }
  }
  if (name_.empty()) {
    LogThreadLifeCycle("Thread destroyed with ThreadID: %4.4x", id, name_);
  } else {
    LogThreadLifeCycle("Thread destroyed with ThreadID: %4.4x, Name: %s", id, name_);
  }
}

bool TPThread::Resume() {
  std::unique_lock guard(stateLock_);
  if (started_) {
    suspended_ = false;
    stateChanged_.notify_all();
    return true;
  }
  std::string error;
  if (!osThread_.Start([this] { Run(); }, error)) {
    // To the log only: the starter reports what could not be started, with StartError.
    LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "Fehler beim Erzeugen des Thread: %s", error.c_str());
    startError_ = error;
    return false;
  }
  started_ = true;
  stateChanged_.wait(guard, [this] { return ThreadID() != 0; });
  LogThreadLifeCycle("Thread created with ThreadID: %4.4x", ThreadID(), name_);
  return true;
}

std::string TPThread::StartError() const {
  std::lock_guard guard(stateLock_);
  return startError_;
}

void TPThread::Suspend() {
  if (CurrentThreadId() != ThreadID()) return;
  std::unique_lock guard(stateLock_);
  suspended_ = true;
  stateChanged_.wait(guard, [this] { return !suspended_; });
}

bool TPThread::IsSuspended() const {
  std::lock_guard guard(stateLock_);
  return suspended_;
}

void TPThread::WaitFor() noexcept {
  std::unique_lock guard(stateLock_);
  if (!osThread_.Joinable()) return;
  if (CurrentThreadId() == ThreadID()) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "Thread %s cannot wait for its own end",
              name_.c_str());
    return;
  }
  while (!stateChanged_.wait_for(guard, kEndWaitLogPeriod, [this] { return finished_; })) {
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "Waiting for thread %s (%4.4x) to end",
              name_.c_str(), ThreadID());
  }
  osThread_.Join();
}

void TPThread::EndAndWait() noexcept {
  RequestEnd();
  {
    std::lock_guard guard(stateLock_);
    suspended_ = false;
    stateChanged_.notify_all();
  }
  WaitFor();
}

void TPThread::SetName(std::string name) {
  for (char& c : name) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code > 0x7F) c = '?';
  }
  std::lock_guard guard(stateLock_);
  if (name == name_) return;
  name_ = name;
  named_ = true;
  if (const uint32_t id = ThreadID()) {
    ThreadRegistry& registry = Registry();
    std::lock_guard registryGuard(registry.lock);
    const auto entry = registry.threads.find(id);
    if (entry != registry.threads.end() && entry->second == this) registry.names[id] = name_;
  }
  if (osThread_.Joinable() && !finished_) SetOsThreadName(osThread_.Handle(), name_);
}

std::string TPThread::GetName() const {
  std::lock_guard guard(stateLock_);
  return name_;
}

void TPThread::SetWatchdogEntry(SThreadInfo* info) {
  ThreadRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  if (info) {
    registry.watchdog[ThreadID()] = info;
  } else {
    registry.watchdog.erase(ThreadID());
  }
}

void TPThread::Run() {
  const uint32_t id = CurrentThreadId();
  ThreadRegistry& registry = Registry();
  // Decided before Resume returns: a Terminate after it never keeps Execute from running.
  const bool terminatedBeforeStart = Terminated();
  {
    std::lock_guard guard(stateLock_);
    {
      std::lock_guard registryGuard(registry.lock);
      registry.threads[id] = this;
      registry.handles[id] = CurrentThreadHandle();
      registry.times[id] = 0;
      registry.watchdog.erase(id);
      if (named_) {
        registry.names[id] = name_;
      } else {
        registry.names.erase(id);  // left by an ended thread that had this ID
      }
    }
    if (named_) SetOsThreadName(CurrentThreadHandle(), name_);
    id_.store(id, std::memory_order_release);
  }
  stateChanged_.notify_all();

  if (!terminatedBeforeStart) {
    try {
      Execute();
    } catch (...) {
      REPORT_CURRENT_EXCEPTION("TPThread::Execute");
    }
  }

  {
    std::lock_guard guard(registry.lock);
    registry.handles.erase(id);
  }
  {
    std::lock_guard guard(stateLock_);
    finished_ = true;
  }
  stateChanged_.notify_all();
}

void TPThreadDeleter::operator()(TPThread* thread) const noexcept {
  if (!thread) return;
  thread->EndAndWait();
  delete thread;
}

std::string GetThreadName(uint32_t threadId) {
  if (threadId == MainThreadId()) return "MainThread";
  try {
    ThreadRegistry& registry = Registry();
    std::lock_guard guard(registry.lock);
    const auto found = registry.names.find(threadId);
    if (found == registry.names.end()) return "Unknown";
    return found->second.empty() ? "Unnamed" : found->second;
  } catch (...) {
    return "Exception";
  }
}

std::string GetCurrentThreadName() { return GetThreadName(CurrentThreadId()); }

TPThread* FindCurrentThread() {
  ThreadRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.threads.find(CurrentThreadId());
  return found == registry.threads.end() ? nullptr : found->second;
}

void ForEachNamedThread(const std::function<void(TPNamedThreadEntry&)>& visit) {
  ThreadRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  for (const auto& [id, name] : registry.names) {
    const auto time = registry.times.find(id);
    if (time == registry.times.end()) continue;
    const auto handle = registry.handles.find(id);
    TPNamedThreadEntry thread{id, name, handle == registry.handles.end() ? nullptr : &handle->second, time->second};
    visit(thread);
  }
}

size_t NamedThreadCount() {
  ThreadRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  return registry.names.size();
}

void ForEachRunningMessageThread(const std::function<void(uint32_t threadId)>& visit) {
  ThreadRegistry& registry = Registry();
  std::lock_guard guard(registry.lock);
  for (const auto& entry : registry.watchdog) visit(entry.first);
}
