#pragma once
// Process-wide values of the database engine: the memory counters of values, means and the
// engine objects, the number of database objects, the tuning values that the main window sets
// once at start and the development switches. Any thread; counters change only by atomic
// addition and are read through Clamped wherever a decision depends on them.
#include <atomic>
#include <cstdint>

class TPCriticalSection;

namespace HDB {

// Bytes of the raw-value side (value frames and containers, the values of the no-mean store).
extern std::atomic<int64_t> HDBValueMemory;
// Bytes of mean frames and mean containers.
extern std::atomic<int64_t> HDBMeanMemory;
// Bytes of the engine objects other than values and means (databases, files, frame managers).
extern std::atomic<int64_t> HDBObjectMemory;
// Database objects that exist.
extern std::atomic<int64_t> HDBDataBaseCount;
// Raw-value containers that exist, in all databases.
extern std::atomic<int64_t> HDBValueContainerCount;
// Mean containers that exist, in all databases.
extern std::atomic<int64_t> HDBMeanContainerCount;

// The cache limit that all databases share, in bytes (32 MiB until the main window sets it).
extern std::atomic<uint32_t> HDBCacheSize;
// The shares of the cache budget for value memory and for mean memory.
inline constexpr float HDBValueCacheShare = 0.6f;
inline constexpr float HDBMeanCacheShare = 0.4f;
// Bytes reported to the cache check since its last pass, and the number of checks that
// reported none; the cache check's own.
extern std::atomic<uint32_t> HDBCacheAddedBytes;
extern std::atomic<int32_t> HDBCacheCheckCount;

// The period of the workers' wake-up timer in ms (1000; tests shorten it); read when a worker
// starts. Development builds run the workers without it.
extern std::atomic<uint32_t> HDBWorkerTimerInterval;

// Frame sizes of the value stores, set once by the main window: the default size of a value
// frame in bytes (0x20000), the values a frame of block values holds at least (16), and what a
// new value frame reserves at least: values (128) and bytes (1,024).
extern std::atomic<uint32_t> HDBValueFrameSize;
extern std::atomic<uint32_t> HDBMinBlockFrameValues;
extern std::atomic<uint32_t> HDBMinFrameValues;
extern std::atomic<uint32_t> HDBMinFrameBytes;

// Records of a mean frame by time-base code (0 to 48), before the container scales them:
// 800, 400 and 300 for codes 19 to 21, 180 for 2 and 3, 240 for 4, 180 for 5, 144 for 6, 192
// for 7, 96 for 8 and 180 for every other code. Set once by the main window (and by tests).
inline constexpr int kMeanFrameValueCodes = 49;
extern std::atomic<uint32_t> HDBMeanFrameValues[kMeanFrameValueCodes];

// Diagnostic switches of the engine, 0 unless a developer sets them: bit 0 writes the engine's
// diagnostic lines (Debug, System), bit 2 keeps a new mean container's end where its directory
// entry puts it.
extern std::atomic<uint32_t> HDBDebugFlags;
inline constexpr uint32_t kDebugLines = 0x1;
inline constexpr uint32_t kDebugKeepMeanEnd = 0x4;

// IO steps that may run ahead of their tickets' waits at one time (8 until the main window
// sets 64); at least 1 is used.
extern std::atomic<int32_t> HDBMaxAsyncCommands;
// The timer's save and unload ages in seconds: a changed store is saved at the latest this long
// after its first change (90) or when it has not changed for this long (30); an idle store is
// unloaded after this long (0: never).
extern std::atomic<uint32_t> HDBSaveDirtyTime;
extern std::atomic<uint32_t> HDBSaveIdleTime;
extern std::atomic<uint32_t> HDBUnloadIdleTime;
// Mean interval codes that new databases start with (1 min and 15 min).
extern std::atomic<uint8_t> HDBDefaultMeanPrecision;
extern std::atomic<uint8_t> HDBDefaultMeanFilePrecision;

// Development switch: a failed ticket step and a repaired stall stop the program in an
// attached debugger. Off unless a developer turns it on.
extern std::atomic<bool> HDBDebuggerBreaks;
// Development switch: misuse of the engine by its callers (a cached object destroyed without
// LeaveDataBase) is logged as an error and stops in an attached debugger. On in development
// builds (IsDevelopmentBuild).
extern std::atomic<bool> HDBDevelopmentChecks;

// A counter's value for a decision: never below 0.
inline int64_t Clamped(const std::atomic<int64_t>& counter) {
  const int64_t value = counter.load(std::memory_order_relaxed);
  return value < 0 ? 0 : value;
}

// HDBMaxAsyncCommands as the engine uses it: at least 1.
int32_t MaxAsyncCommands();

// The number of processors, read once.
unsigned Processors();

// Stops in an attached debugger when HDBDebuggerBreaks is on.
void StopInDebugger();

// Holds a lock exclusively for its scope; Unlock and Lock leave and take it again in between.
class TPLockHold {
 public:
  explicit TPLockHold(TPCriticalSection& lock);
  ~TPLockHold();
  TPLockHold(const TPLockHold&) = delete;
  TPLockHold& operator=(const TPLockHold&) = delete;

  void Unlock();
  void Lock();

 private:
  TPCriticalSection& lock_;
  bool held_ = false;
};

}  // namespace HDB
