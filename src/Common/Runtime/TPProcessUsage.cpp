/*
 * Turns running totals into log lines about the time since the last report. Each report reads the
 * counters, subtracts the values kept from its previous call and stores the new ones. The process
 * report and the thread report keep separate start times, so calling one does not shorten the
 * interval of the other. The free functions at the end share one TPProcessUsage, and usageLock
 * guards both that object and the lister it calls.
 */
#include "Common/Runtime/TPProcessUsage.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPThread.h"
#include "Platform/ThreadPriority.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int kMegabyteShift = 20;
constexpr const char* kMainThreadName = "MainThread";

struct PriorityText {
  int value;
  const char* text;
};

constexpr PriorityText kThreadPriorityTexts[] = {
    {-15, "idle"},  {-2, "lowest"},   {-1, "lower"},      {0, "normal"},      {1, "higher"},
    {2, "highest"}, {15, "critical"}, {-9, "background"}, {-6, "background"}, {-4, "background"},
};

constexpr PriorityText kPriorityClassTexts[] = {
    {PRIORITY_CLASS_IDLE, "idle"},     {PRIORITY_CLASS_BELOW_NORMAL, "below normal"},
    {PRIORITY_CLASS_NORMAL, "normal"}, {PRIORITY_CLASS_ABOVE_NORMAL, "above normal"},
    {PRIORITY_CLASS_HIGH, "high"},     {PRIORITY_CLASS_REALTIME, "realtime"},
};

// The array size is deduced, so the search covers the whole table; a value that is not listed
// gives "unknown".
template <size_t N>
const char* TextOf(const PriorityText (&table)[N], int value) {
  for (const PriorityText& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return "unknown";
}

// Cuts off the fraction: 1999999999 ns gives "1".
std::string WholeSeconds(int64_t ns) { return std::to_string(ns / kNsPerSecond); }

// Percent of `spanNs`; 0 when no time has passed.
double Share(int64_t usedNs, int64_t spanNs) {
  return spanNs != 0 ? 100.0 * static_cast<double>(usedNs) / static_cast<double>(spanNs) : 0.0;
}

void LogUsageLine(const char* line) { LogString(LOG_DEBUG, LOG_CLASS_SYSTEM, line, LOG_FLAG_NOVIEW); }

// Guards the process-wide reports and the lister; taken before the thread-registry lock.
std::mutex usageLock;
std::unique_ptr<TPProcessUsage> processUsage;  // guarded by usageLock
TPNamedThreadLister namedThreadLister;         // guarded by usageLock

// The running named threads of the thread registry, copied out under its lock. A thread
// that has ended is left out: the system may have given its ID to another thread.
std::vector<TPNamedThread> ListRegisteredThreads() {
  std::vector<TPNamedThread> threads;
  ForEachNamedThread([&threads](TPNamedThreadEntry& entry) {
    // Name and ID are copied because the entry may be used only while the registry is locked, and
    // the reports read the counters after that.
    if (entry.handle) threads.push_back({static_cast<pid_t>(entry.id), entry.name});
  });
  return threads;
}

// Called by the process-wide reports, with usageLock held.
std::vector<TPNamedThread> ListNamedThreads() {
  return namedThreadLister ? namedThreadLister() : std::vector<TPNamedThread>();
}

TPProcessUsage& ProcessUsage() {
  // Created on first use when TaskObjectsStartup has not run. It gets ListNamedThreads and not the
  // current lister, so a later SetNamedThreadLister also takes effect on an existing object.
  if (!processUsage) processUsage = std::make_unique<TPProcessUsage>(SystemUsageCounters(), ListNamedThreads);
  return *processUsage;
}

}  // namespace

// Keeps a reference, so the counters must outlive this object. An empty lister is replaced by one
// that returns no threads, as calling an empty std::function throws. previousThreadTime_ copies
// previousProcessTime_ and so relies on being declared after it.
TPProcessUsage::TPProcessUsage(TPUsageCounters& counters, TPNamedThreadLister lister)
    : counters_(counters),
      lister_(lister ? std::move(lister) : [] { return std::vector<TPNamedThread>(); }),
      previousProcessTime_(counters.NowNs()),
      previousThreadTime_(previousProcessTime_) {}

void TPProcessUsage::LogProcessUsage() {
  TPProcessCounters process;
  // Nothing has been stored yet, so after a failed read the next report covers both intervals.
  if (!counters_.ReadProcess(process)) return;
  const int namedThreads = static_cast<int>(lister_().size());
  const int64_t cpuNs = (process.cpu.kernelNs - previousKernelNs_) + (process.cpu.userNs - previousUserNs_);
  previousKernelNs_ = process.cpu.kernelNs;
  previousUserNs_ = process.cpu.userNs;

  const int64_t now = counters_.NowNs();
  // The processor time available in the interval: 2 s on 4 processors make 8 s, so 2 s of CPU time
  // count as 25%. The thread report divides by the plain interval instead, where one fully busy
  // thread shows 100%.
  const int64_t allProcessorsNs = (now - previousProcessTime_) * counters_.ProcessorCount();
  const double processShare = Share(cpuNs, allProcessorsNs);
  int64_t busyNs = 0;
  double machineShare = 0.0;
  // A previous value of 0 means there is no earlier reading, and the share stays 0.0. The read
  // comes first in the condition so that busyNs is filled for the next report even then.
  if (counters_.ReadMachineBusyNs(busyNs) && previousBusyNs_ != 0) {
    machineShare = Share(busyNs - previousBusyNs_, allProcessorsNs);
  }
  // Subtracts before shifting, so fractions are cut once: from 1.5 MB to 3 MB gives 1, where
  // shifting each value first would give 2.
  const auto megabytes = [](uint64_t now, uint64_t before) {
    return static_cast<int32_t>((now - before) >> kMegabyteShift);
  };
  const uint32_t priorityClass = PriorityClassFromSchedule(process.cpu.policy, process.cpu.nice);
  char line[512];
  // The count in brackets adds one for the main thread, which the lister does not supply. The GDI
  // and user object counts are fixed at 0. Text beyond 511 characters is cut off.
  std::snprintf(
      line, sizeof line,
      "Total used %s s kerneltime, %s s usertime, %.1f%% (%.1f%%) CPUs, %d handles, %d (%d) threads, "
      "%d GDI objects, %d user objects, IO %d MB read, IO %d MB write, %s priority class",
      WholeSeconds(process.cpu.kernelNs).c_str(), WholeSeconds(process.cpu.userNs).c_str(), processShare,
      machineShare, process.openDescriptors, process.threadCount, namedThreads + 1, 0, 0,
      megabytes(process.bytesRead, previousBytesRead_),
      megabytes(process.bytesWritten, previousBytesWritten_),
      TextOf(kPriorityClassTexts, static_cast<int>(priorityClass)));
  // The I/O totals are replaced after the line is built, because its arguments still need the old
  // ones.
  previousBytesRead_ = process.bytesRead;
  previousBytesWritten_ = process.bytesWritten;
  previousProcessTime_ = now;
  previousBusyNs_ = busyNs;
  LogUsageLine(line);
}

void TPProcessUsage::LogThreadUsage() {
  const int64_t now = counters_.NowNs();
  const int64_t elapsedNs = now - previousThreadTime_;
  // Lines are collected and logged at the end, so the time spent on logging does not fall between
  // the readings of one report.
  std::vector<std::string> lines;
  char line[512];

  TPCpuUsage usage;
  if (counters_.ReadThread(counters_.MainThreadId(), usage)) {
    const int64_t cpuNs = usage.kernelNs + usage.userNs;
    std::snprintf(line, sizeof line,
                  "Used%8s s kerneltime,%8s s usertime,%5.1f%% CPU with     normal priority by Thread %s",
                  WholeSeconds(usage.kernelNs).c_str(), WholeSeconds(usage.userNs).c_str(),
                  Share(cpuNs - previousMainCpuNs_, elapsedNs), kMainThreadName);
    previousMainCpuNs_ = cpuNs;
    lines.emplace_back(line);
  }

  std::vector<TPNamedThread> threads = lister_();
  // Threads with equal names stay in the lister's order.
  std::stable_sort(threads.begin(), threads.end(),
                   [](const TPNamedThread& a, const TPNamedThread& b) { return a.name < b.name; });
  // Built anew in each report, so threads that have ended or could not be read drop out instead of
  // piling up.
  std::map<pid_t, int64_t> baselines;
  for (const TPNamedThread& thread : threads) {
    if (!counters_.ReadThread(thread.threadId, usage)) continue;
    const int64_t cpuNs = usage.kernelNs + usage.userNs;
    const auto previous = threadBaselines_.find(thread.threadId);
    // A smaller time than the baseline belongs to a new thread with a reused ID.
    const int64_t baseline =
        previous != threadBaselines_.end() && previous->second <= cpuNs ? previous->second : 0;
    // With a baseline of 5 s, a reading of 7 s counts as 2 s; a reading of 1 s counts in full from
    // 0.
    baselines[thread.threadId] = cpuNs;
    // The nice value is taken relative to the process's own, so a thread with the same nice as the
    // process is looked up with 0. The ID is printed in hexadecimal with at least four digits: 300
    // becomes 012c.
    std::snprintf(line, sizeof line,
                  "Used%8s s kerneltime,%8s s usertime,%5.1f%% CPU with %10s priority by Thread %s (%4.4x)",
                  WholeSeconds(usage.kernelNs).c_str(), WholeSeconds(usage.userNs).c_str(),
                  Share(cpuNs - baseline, elapsedNs),
                  TextOf(kThreadPriorityTexts, ThreadPriorityFromSchedule(usage.policy, usage.nice - ProcessNice())),
                  thread.name.c_str(), static_cast<unsigned>(thread.threadId));
    lines.emplace_back(line);
  }
  threadBaselines_ = std::move(baselines);
  previousThreadTime_ = now;
  for (const std::string& text : lines) LogUsageLine(text.c_str());
}

// The lister runs with usageLock held, so it must not call any of the functions below or this one:
// the mutex is not recursive.
void SetNamedThreadLister(TPNamedThreadLister lister) {
  const std::lock_guard<std::mutex> lock(usageLock);
  namedThreadLister = std::move(lister);
}

// Replaces a lister set earlier and discards the kept values, so a custom lister has to be set
// after this call.
void TaskObjectsStartup() {
  const std::lock_guard<std::mutex> lock(usageLock);
  namedThreadLister = ListRegisteredThreads;
  processUsage = std::make_unique<TPProcessUsage>(SystemUsageCounters(), ListNamedThreads);
}

// The lock is held for the whole report, so two callers cannot mix their updates of the kept
// values.
void LogProcessUsage() {
  const std::lock_guard<std::mutex> lock(usageLock);
  ProcessUsage().LogProcessUsage();
}

void LogThreadUsage() {
  const std::lock_guard<std::mutex> lock(usageLock);
  ProcessUsage().LogThreadUsage();
}
