/*
 * Defines the engine's process-wide counters and settings with their start values, and the small
 * helpers that use them. The helpers load a setting with relaxed order: they get a whole value,
 * but the load orders no other memory. TPLockHold ties a TPCriticalSection to a scope and keeps a
 * flag for whether it holds the lock, so that leaving early and taking it again stay balanced.
 */
#include "HDB/Engine/THDBGlobals.h"

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPCriticalSection.h"
#include "Platform/Debugger.h"
#include "Platform/OsThread.h"

namespace HDB {

namespace {

constexpr uint32_t kDefaultCacheSize = 32 * 1024 * 1024;
constexpr uint32_t kDefaultWorkerTimerInterval = 1000;  // ms
constexpr int32_t kDefaultMaxAsyncCommands = 8;
constexpr uint32_t kDefaultSaveDirtyTime = 90;
constexpr uint32_t kDefaultSaveIdleTime = 30;
// 0x20000 is 131,072 bytes, or 128 KiB.
constexpr uint32_t kDefaultValueFrameSize = 0x20000;
constexpr uint32_t kDefaultMinBlockFrameValues = 16;
constexpr uint32_t kDefaultMinFrameValues = 128;
constexpr uint32_t kDefaultMinFrameBytes = 1024;
constexpr uint8_t kDefaultMeanPrecision = 5;      // 1 min
constexpr uint8_t kDefaultMeanFilePrecision = 7;  // 15 min

}  // namespace

// An atomic with a constant start value is initialised before any dynamic initialisation, so
// constructors of static objects can already count here.
std::atomic<int64_t> HDBValueMemory{0};
std::atomic<int64_t> HDBMeanMemory{0};
std::atomic<int64_t> HDBObjectMemory{0};
std::atomic<int64_t> HDBDataBaseCount{0};
std::atomic<int64_t> HDBValueContainerCount{0};
std::atomic<int64_t> HDBMeanContainerCount{0};
std::atomic<uint32_t> HDBDebugFlags{0};
// clang-format off
std::atomic<uint32_t> HDBMeanFrameValues[kMeanFrameValueCodes] = {
    180, 180, 180, 180, 240, 180, 144, 192, 96, 180,   // 0-9
    180, 180, 180, 180, 180, 180, 180, 180, 180, 800,  // 10-19
    400, 300, 180, 180, 180, 180, 180, 180, 180, 180,  // 20-29
    180, 180, 180, 180, 180, 180, 180, 180, 180, 180,  // 30-39
    180, 180, 180, 180, 180, 180, 180, 180, 180};      // 40-48
// clang-format on
std::atomic<uint32_t> HDBCacheSize{kDefaultCacheSize};
std::atomic<uint32_t> HDBCacheAddedBytes{0};
std::atomic<int32_t> HDBCacheCheckCount{0};
std::atomic<uint32_t> HDBWorkerTimerInterval{kDefaultWorkerTimerInterval};
std::atomic<uint32_t> HDBValueFrameSize{kDefaultValueFrameSize};
std::atomic<uint32_t> HDBMinBlockFrameValues{kDefaultMinBlockFrameValues};
std::atomic<uint32_t> HDBMinFrameValues{kDefaultMinFrameValues};
std::atomic<uint32_t> HDBMinFrameBytes{kDefaultMinFrameBytes};
std::atomic<int32_t> HDBMaxAsyncCommands{kDefaultMaxAsyncCommands};
std::atomic<uint32_t> HDBSaveDirtyTime{kDefaultSaveDirtyTime};
std::atomic<uint32_t> HDBSaveIdleTime{kDefaultSaveIdleTime};
std::atomic<uint32_t> HDBUnloadIdleTime{0};
std::atomic<uint8_t> HDBDefaultMeanPrecision{kDefaultMeanPrecision};
std::atomic<uint8_t> HDBDefaultMeanFilePrecision{kDefaultMeanFilePrecision};
std::atomic<bool> HDBDebuggerBreaks{false};
std::atomic<bool> HDBDevelopmentChecks{IsDevelopmentBuild(true)};

// The limit is loaded once, so the value tested is the value returned even when it is set in
// between: 0 and -3 give 1, 8 gives 8.
int32_t MaxAsyncCommands() {
  const int32_t limit = HDBMaxAsyncCommands.load(std::memory_order_relaxed);
  return limit < 1 ? 1 : limit;
}

unsigned Processors() {
  // The first call sets the static; threads that call meanwhile wait for it, as C++ guarantees.
  static const unsigned processors = ProcessorCount();
  return processors;
}

void StopInDebugger() {
  if (HDBDebuggerBreaks.load(std::memory_order_relaxed)) Platform::BreakIntoDebugger();
}

TPLockHold::TPLockHold(TPCriticalSection& lock) : lock_(lock) { Lock(); }

TPLockHold::~TPLockHold() { Unlock(); }

// Does nothing when the lock is not held, so the destructor may follow an early Unlock without
// releasing twice.
void TPLockHold::Unlock() {
  if (!held_) return;
  held_ = false;
  lock_.Unlock();
}

void TPLockHold::Lock() {
  if (held_) return;
  lock_.Lock();
  // Set only once the lock is taken: had taking it thrown, a later Unlock must not release it.
  held_ = true;
}

}  // namespace HDB
