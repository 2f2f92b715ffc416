#pragma once
// Usage reports: CPU times and shares, descriptors, threads, I/O and priority
// of the process and of its named threads, written to the log at the lowest
// priority (7, class 2, LOG_FLAG_NOVIEW). Shares and volumes cover the time
// since the report's own previous call, so a caller that runs a report before
// and after a task logs what the task cost.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/ProcessStats.h"

// A named thread of the thread registry.
struct TPNamedThread {
  pid_t threadId = 0;  // kernel thread ID
  std::string name;
};

// Lists the registered threads that have a name, copied out of the registry.
using TPNamedThreadLister = std::function<std::vector<TPNamedThread>()>;

// The values the two reports keep between calls. One caller at a time; the
// process-wide reports below serialise their calls.
class TPProcessUsage {
 public:
  // Both previous report times start at counters.NowNs().
  TPProcessUsage(TPUsageCounters& counters, TPNamedThreadLister lister);

  // Logs "Total used %s s kerneltime, %s s usertime, %.1f%% (%.1f%%) CPUs, %d handles,
  // %d (%d) threads, %d GDI objects, %d user objects, IO %d MB read, IO %d MB write,
  // %s priority class" (one line).
  void LogProcessUsage();

  // Logs one line for the main thread and one per named thread, in byte-wise
  // order of name; a thread whose times cannot be read is left out.
  void LogThreadUsage();

 private:
  TPUsageCounters& counters_;
  TPNamedThreadLister lister_;
  int64_t previousProcessTime_;
  int64_t previousKernelNs_ = 0;
  int64_t previousUserNs_ = 0;
  int64_t previousBusyNs_ = 0;
  uint64_t previousBytesRead_ = 0;
  uint64_t previousBytesWritten_ = 0;
  int64_t previousThreadTime_;
  int64_t previousMainCpuNs_ = 0;
  std::map<pid_t, int64_t> threadBaselines_;  // CPU time at each named thread's previous line
};

// Replaces the function that lists the named threads for the process-wide
// reports; without one only the main thread is reported. Any thread.
void SetNamedThreadLister(TPNamedThreadLister lister);

// Start-up of the process-wide reports: they list the running named threads of
// the thread registry, and their previous report times become now.
void TaskObjectsStartup();

// The process-wide reports, from the system's counters. Any thread; the
// lister is called while the reports' own lock is held, so the lock order is
// that lock, then the thread-registry lock.
void LogProcessUsage();
void LogThreadUsage();
