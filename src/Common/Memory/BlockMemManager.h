#pragma once
// The block memory manager: blocks of any size with a header in front of the
// data. Requests up to 37,436 bytes come from 58 size-class pools, larger ones
// from the C heap. The data are 16-byte aligned. Any thread may call.
//
// It serves what the program hands it on purpose (values, means, sample
// segments, container nodes through TPMemManagerAllocator and TPAllocator); it
// does not replace global operator new or malloc, so containers with the
// standard allocator use the C heap. As the process-wide allocator it would
// also serve every library in the process (libstdc++, Qt, zlib, the loaded
// legacy and TDM libraries), whose static destructors and exit handlers still
// free after UninstallMemoryManager has taken the pools down, and it would hide
// heap faults from the sanitizers.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/Memory/TPStackMemCache.h"

namespace Common {

// Size classes: the usable sizes of small blocks.
inline constexpr int kMemSizeClassCount = 58;
inline constexpr int kMemSizeClasses[kMemSizeClassCount] = {
    12,    20,    28,    36,    44,    52,    60,    68,    76,    92,    108,   124,   140,   156,   172,
    188,   220,   252,   284,   316,   348,   380,   444,   508,   572,   636,   700,   764,   892,   1020,
    1148,  1340,  1532,  1788,  2044,  2364,  2748,  3132,  3580,  4156,  4732,  5436,  6204,  7228,  8444,
    9660,  11388, 13052, 15356, 17468, 18684, 20156, 21820, 23804, 26172, 29116, 32764, 37436};
inline constexpr int kMaxMemClassSize = kMemSizeClasses[kMemSizeClassCount - 1];

// The pooled cell, header included, that serves a request of `size` bytes (1 to
// kMaxMemClassSize); 0 for larger sizes, which the C heap serves.
constexpr int MemPoolCellSize(int64_t size) {
  for (const int classSize : kMemSizeClasses)
    if (classSize >= size) return MemCellSizeOfClass(classSize);
  return 0;
}

// Sets up the size-class pools; idempotent. Any call below does it on first use.
void InstallMemoryManager();
// At exit, when no other thread uses the manager: switches the calling thread's
// cache off, writes the leak summary when a folder for it is set, lets the
// registered memory user give its memory back, deletes the shared pools and the
// size-class pools and releases the block store. A later call installs the
// manager again.
void UninstallMemoryManager();
bool MemoryManagerInstalled();

// A block of `size` bytes (not zeroed), null when size <= 0, when size plus the
// header would overflow 64 bits or when no memory is left (a process armed for
// that ends instead: Platform/OutOfMemory.h).
void* BlockMemGetMem(int64_t size);
// Frees a block of this manager (null is ignored). 0, or 1 when the header is
// not one of ours or the block is free already ("FreeToBlock failed" logged).
// The header in front of `block` is read first: an address this manager never
// handed out, or a block freed before whose memory the trim has given back since,
// is not refused (it faults).
int BlockMemFreeMem(void* block);
// Resizes a block, keeping min(old usable size, new size) bytes; it may move.
// A null block is allocated; a size <= 0 frees it. Null when no memory is left
// or the size is refused as by BlockMemGetMem; the old block then stays. A
// block that is free already is refused like BlockMemFreeMem refuses it.
void* BlockMemReallocMem(void* block, int64_t size);
inline void* MemGetMem(int64_t size) { return BlockMemGetMem(size); }
inline int MemFreeMem(void* block) { return BlockMemFreeMem(block); }

// The usable size of a block: its class size, or the requested size of a large block.
int64_t BlockMemSize(const void* block);

// The size-class pool serving requests of `size` bytes (1 to kMaxMemClassSize).
TPStackMemCache& MemClassPool(int64_t size);

// Folder of the leak summary "Allocated.txt", set by development builds (the log
// folder); empty: none. UninstallMemoryManager writes it and then stops in an
// attached debugger. `refused` is told the path when the summary cannot be opened
// there as a regular file.
using LeakSummaryRefused = void (*)(const std::string& path);
void SetMemoryLeakSummaryFolder(const std::string& folder, LeakSummaryRefused refused = nullptr);
// Drains the size-class pools and, when their cells hold more than 196,608 bytes,
// writes the leak summary. Returns that total.
int64_t WriteMemoryLeakSummary();

// A layer above that keeps memory of its own on top of the manager (the memory
// streams' buffer cache) and reports it with the manager's. Both functions are
// called on the thread that calls LogMemoryState or UninstallMemoryManager.
struct TPMemoryUser {
  void (*addStateLines)(std::vector<std::string>& lines);  // lines for LogMemoryState
  void (*release)();  // at UninstallMemoryManager, before the shared pools go
};
// Registers the one memory user; null unregisters it. Constant data only, any time.
void RegisterMemoryUser(const TPMemoryUser* user);

// Writes the state of the process's memory, of the memory user and of every
// pool to the log.
void LogMemoryState();
// The bytes the size-class pools and the block managers have handed out and not
// taken back: what the objects built on them hold now. Any thread.
int64_t MemoryManagerAllocatedBytes();

// One collector step: drains the batch lists of all pools and trims the block store.
void CollectMemory();

// The work of the memory collector thread ("StackMemCollector", idle priority):
// its timer calls TimerEvent every MemCollectorInterval milliseconds. Every
// kFlushBroadcastTicks ticks it calls the broadcast, which posts the flush
// message (TM_FLUSH_MEMCACHE) to every message thread and the main thread.
// Used by the collector thread only.
class TPMemCollector {
 public:
  static constexpr uint32_t kFlushBroadcastTicks = 2000;

  explicit TPMemCollector(std::function<void()> flushBroadcast = {});
  void TimerEvent();
  uint32_t TickCount() const { return ticks_; }

 private:
  uint32_t ticks_ = 0;
  std::function<void()> flushBroadcast_;
};

// The collector's timer interval in milliseconds: 10 with a debugger attached
// or at most two processors, else 1.
int MemCollectorInterval(bool debuggerPresent, unsigned processorCount);

}  // namespace Common
