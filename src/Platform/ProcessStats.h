#pragma once
// Resource counters of this process, its threads and the machine, read from
// /proc, behind an interface so that tests can supply their own.
#include <sys/types.h>

#include <cstdint>
#include <string_view>

// CPU times and scheduling of a thread, or of the process with the scheduling
// of its main thread.
struct TPCpuUsage {
  int64_t kernelNs = 0;
  int64_t userNs = 0;
  int policy = 0;  // SCHED_OTHER, SCHED_IDLE, ...
  int nice = 0;
};

struct TPProcessCounters {
  TPCpuUsage cpu;
  int openDescriptors = 0;
  int threadCount = 0;
  uint64_t bytesRead = 0;  // by read calls of every kind, since the process started
  uint64_t bytesWritten = 0;
};

// Where the usage reports get their numbers. Calls may come from any thread.
class TPUsageCounters {
 public:
  virtual ~TPUsageCounters() = default;
  virtual int64_t NowNs() = 0;  // wall clock, nanoseconds since 1970
  virtual int ProcessorCount() = 0;
  virtual pid_t MainThreadId() = 0;
  virtual bool ReadProcess(TPProcessCounters& counters) = 0;
  // Busy time of all processors together since boot; false when unknown.
  virtual bool ReadMachineBusyNs(int64_t& busyNs) = 0;
  // A thread of this process by kernel thread ID; false when it has ended.
  virtual bool ReadThread(pid_t threadId, TPCpuUsage& usage) = 0;
};

// The counters of the running system.
TPUsageCounters& SystemUsageCounters();

// The fields of a /proc/<pid>/stat text that the reports use.
struct TPProcStat {
  int64_t userTicks = 0;
  int64_t kernelTicks = 0;
  int nice = 0;
  int threadCount = 0;
  int policy = 0;
};

// Parses a stat text; the command name may hold blanks and parentheses.
bool ParseProcStat(std::string_view text, TPProcStat& stat);
