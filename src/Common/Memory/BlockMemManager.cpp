#include "Common/Memory/BlockMemManager.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Common/Memory/TPBlockStore.h"
#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Memory/TPStackMemCache.h"
#include "Common/Runtime/TPLog.h"
#include "Platform/Debugger.h"
#include "Platform/FileSystem.h"
#include "Platform/OutOfMemory.h"
#include "Platform/VirtualMemory.h"

namespace Common {

namespace {

// Large blocks: the header lies 8 bytes into a 16-byte prefix, so the data keep
// the 16-byte alignment of the C heap.
constexpr int64_t kLargePrefix = 16;
static_assert(alignof(std::max_align_t) >= 16, "the C heap must give 16-byte aligned blocks");
// Larger requests would overflow their size with the prefix: refused like any
// request the heap cannot serve.
constexpr int64_t kMaxBlockSize = std::numeric_limits<int64_t>::max() - kLargePrefix;
// Classes up to this size keep their block when it shrinks.
constexpr int64_t kNeverShrinkClass = 68;
// The leak summary is written when the size-class pools hold more than this.
constexpr int64_t kLeakSummaryThreshold = 0x30000;
constexpr char kLeakSummaryFile[] = "Allocated.txt";

constexpr int CountCachedClasses() {
  int count = 0;
  for (int size : kMemSizeClasses) count += size <= MAX_STACKMEM_CACHE_SIZE;
  return count;
}
static_assert(CountCachedClasses() == kClassCacheSlots, "the cached classes own the first cache slots");

// A size-class pool: aligned layout and the cache slot of its class.
class TPSizeClassPool : public TPStackMemCache {
 public:
  TPSizeClassPool(int classSize, int cacheSlot)
      : TPStackMemCache(MemCellSizeOfClass(classSize), 0, true, nullptr, cacheSlot) {}
};

struct SPMemManager {
  TPSizeClassPool* pools[kMemSizeClassCount];
  uint8_t classOfSize[kMaxMemClassSize + 1];  // class index of every request size
};

std::mutex installLock;
std::atomic<SPMemManager*> memManager{nullptr};

std::mutex leakFolderLock;
std::string leakSummaryFolder;  // guarded by leakFolderLock
LeakSummaryRefused leakSummaryRefused = nullptr;  // guarded by leakFolderLock

std::atomic<uint64_t> lastPageFaults{0};
std::atomic<const TPMemoryUser*> memoryUser{nullptr};

SPMemManager& Manager() {
  SPMemManager* manager = memManager.load(std::memory_order_acquire);
  if (manager) return *manager;
  InstallMemoryManager();
  return *memManager.load(std::memory_order_acquire);
}

int64_t& Header(void* data) { return *reinterpret_cast<int64_t*>(static_cast<uint8_t*>(data) - 8); }
int64_t Header(const void* data) { return *reinterpret_cast<const int64_t*>(static_cast<const uint8_t*>(data) - 8); }

// A header of no class: a large block's, or, when the block lies in the pools'
// memory, the link a free wrote over a small block's header. Such a second free
// is refused and logged, so that the heap is never handed a pool address.
int64_t HeaderOfNoClass(const void* block, int64_t header) {
  const void* cell = static_cast<const uint8_t*>(block) - kMemBlockHeaderSize;
  if (!GlobalBlockStoreExists() || !GlobalBlockStore().BlockOf(cell)) return header;
  ReportRefusedFree();
  return 0;
}

// The header of a block handed in; <= 0 when the block is not one of ours.
int64_t CheckedHeader(const void* block) {
  const int64_t header = Header(block);
  if (kPlainAlloc || (header > 0 && header <= kMaxMemClassSize)) return header;
  return HeaderOfNoClass(block, header);
}

void* AllocLarge(int64_t size) {
  const auto bytes = static_cast<size_t>(size + kLargePrefix);
  void* raw = kPlainAlloc ? ::operator new(bytes, std::align_val_t{16}, std::nothrow) : std::malloc(bytes);
  if (!raw) Platform::MemoryRanOut();
  if (!raw) return nullptr;
  void* data = static_cast<uint8_t*>(raw) + kLargePrefix;
  Header(data) = size;
  return data;
}

void FreeLarge(void* data) {
  void* raw = static_cast<uint8_t*>(data) - kLargePrefix;
  if constexpr (kPlainAlloc)
    ::operator delete(raw, std::align_val_t{16});
  else
    std::free(raw);
}

void SumPool(const TPStackMemCache& pool, int64_t& allocated, int64_t& committed) {
  allocated += pool.AllocatedBytes();
  committed += pool.CommittedBytes();
}

// Appends one report line formatted with printf rules.
__attribute__((format(printf, 2, 3))) void AddLine(std::vector<std::string>& lines, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  lines.emplace_back(text);
}

unsigned Mega(uint64_t bytes) { return static_cast<unsigned>(bytes >> 20); }
unsigned Kilo(uint64_t bytes) { return static_cast<unsigned>(bytes >> 10); }

// Drains the size-class pools and, when their cells hold more than kLeakSummaryThreshold bytes
// and a folder is set, writes the leak summary there; true when it was written. `total`: the
// bytes the cells hold.
bool WriteLeakSummaryFile(int64_t* total = nullptr) {
  SPMemManager& manager = Manager();
  int64_t held = 0;
  for (TPSizeClassPool* pool : manager.pools) {
    pool->DrainBatchList();
    held += pool->AllocatedBytes();
  }
  if (total) *total = held;
  if (held <= kLeakSummaryThreshold) return false;
  std::string path;
  {
    std::lock_guard lock(leakFolderLock);
    if (leakSummaryFolder.empty()) return false;
    path = leakSummaryFolder + (leakSummaryFolder.back() == '/' ? "" : "/") + kLeakSummaryFile;
  }
  // Only a regular file is written: a FIFO or device of the name would hold the exit.
  const int handle =
      Platform::OpenFile(path, {.write = true, .create = true, .regularOnly = true, .followLinks = true});
  if (handle < 0) {
    LeakSummaryRefused refused = nullptr;
    {
      std::lock_guard lock(leakFolderLock);
      refused = leakSummaryRefused;
    }
    if (refused) refused(path);
    return false;
  }
  std::FILE* file = fdopen(handle, "w");
  if (!file) {
    Platform::CloseFile(handle);
    return false;
  }
  std::fprintf(file, "%ld\n", static_cast<long>(held));
  for (int i = 0; i < kMemSizeClassCount; ++i)
    std::fprintf(file, "%4d %ld\n", kMemSizeClasses[i], static_cast<long>(manager.pools[i]->AllocatedBytes()));
  return std::fclose(file) == 0;
}

}  // namespace

void InstallMemoryManager() {
  std::lock_guard lock(installLock);
  if (memManager.load(std::memory_order_relaxed)) return;
  auto* manager = new SPMemManager;
  int cacheSlot = 0;
  for (int i = 0; i < kMemSizeClassCount; ++i) {
    const bool cached = kMemSizeClasses[i] <= MAX_STACKMEM_CACHE_SIZE;
    manager->pools[i] = new TPSizeClassPool(kMemSizeClasses[i], cached ? ++cacheSlot : 0);
  }
  for (int size = 0, index = 0; size <= kMaxMemClassSize; ++size) {
    if (size > kMemSizeClasses[index]) ++index;
    manager->classOfSize[size] = static_cast<uint8_t>(index);
  }
  memManager.store(manager, std::memory_order_release);
}

void RegisterMemoryUser(const TPMemoryUser* user) { memoryUser.store(user); }

void UninstallMemoryManager() {
  EnableThreadMemCache(false);
  // A summary written stops the process in an attached debugger, where the leak can be seen.
  if (MemoryManagerInstalled() && WriteLeakSummaryFile()) Platform::BreakIntoDebugger();
  // The memory user may hold cells of the shared pools.
  if (const TPMemoryUser* user = memoryUser.load()) user->release();
  DeleteSharedBlockMemManagers();
  {
    std::lock_guard lock(installLock);
    SPMemManager* manager = memManager.exchange(nullptr, std::memory_order_acq_rel);
    if (manager) {
      for (TPSizeClassPool* pool : manager->pools) delete pool;
      delete manager;
    }
  }
  ReleaseGlobalBlockStore();
}

bool MemoryManagerInstalled() { return memManager.load(std::memory_order_acquire) != nullptr; }

TPStackMemCache& MemClassPool(int64_t size) {
  SPMemManager& manager = Manager();
  return *manager.pools[manager.classOfSize[size]];
}

void* BlockMemGetMem(int64_t size) {
  if (size <= 0 || size > kMaxBlockSize) return nullptr;
  SPMemManager& manager = Manager();
  if (kPlainAlloc || size > kMaxMemClassSize) return AllocLarge(size);
  const int index = manager.classOfSize[size];
  void* cell = manager.pools[index]->Alloc();
  if (!cell) return nullptr;
  void* data = static_cast<uint8_t*>(cell) + kMemBlockHeaderSize;
  Header(data) = kMemSizeClasses[index];
  return data;
}

int BlockMemFreeMem(void* block) {
  if (!block) return 0;
  const int64_t header = CheckedHeader(block);
  if (header <= 0) return 1;
  if (kPlainAlloc || header > kMaxMemClassSize) {
    FreeLarge(block);
    return 0;
  }
  return MemClassPool(header).Free(static_cast<uint8_t*>(block) - kMemBlockHeaderSize) ? 0 : 1;
}

void* BlockMemReallocMem(void* block, int64_t size) {
  if (!block) return BlockMemGetMem(size);
  if (size <= 0) {
    BlockMemFreeMem(block);
    return nullptr;
  }
  if (size > kMaxBlockSize) return nullptr;
  const int64_t header = CheckedHeader(block);
  if (header <= 0) return nullptr;
  if (!kPlainAlloc && header <= kMaxMemClassSize && size <= header) {
    const SPMemManager& manager = Manager();
    if (header <= kNeverShrinkClass || manager.classOfSize[size] == manager.classOfSize[header]) return block;
  }
  if (!kPlainAlloc && header > kMaxMemClassSize && size > kMaxMemClassSize) {
    if (size == header) return block;
    void* raw = std::realloc(static_cast<uint8_t*>(block) - kLargePrefix, static_cast<size_t>(size + kLargePrefix));
    if (!raw) Platform::MemoryRanOut();
    if (!raw) return nullptr;
    void* data = static_cast<uint8_t*>(raw) + kLargePrefix;
    Header(data) = size;
    return data;
  }
  void* moved = BlockMemGetMem(size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, static_cast<size_t>(std::min(size, header)));
  BlockMemFreeMem(block);
  return moved;
}

int64_t BlockMemSize(const void* block) { return Header(block); }

void SetMemoryLeakSummaryFolder(const std::string& folder, LeakSummaryRefused refused) {
  std::lock_guard lock(leakFolderLock);
  leakSummaryFolder = folder;
  leakSummaryRefused = refused;
}

int64_t WriteMemoryLeakSummary() {
  int64_t total = 0;
  WriteLeakSummaryFile(&total);
  return total;
}

void LogMemoryState() {
  std::vector<std::string> lines;
  const Platform::TPMemoryCounters counters = Platform::ReadMemoryCounters();
  const uint64_t faults = counters.pageFaults - lastPageFaults.exchange(counters.pageFaults);
  const uint64_t used = counters.physicalBytes - counters.freePhysicalBytes;
  const unsigned load = counters.physicalBytes ? static_cast<unsigned>(used * 100 / counters.physicalBytes) : 0;
  const uint64_t blockUsed = GlobalBlockStoreExists() ? GlobalBlockStore().BlockUsedVirtual() : 0;
  AddLine(lines, "MemoryState: UsedVirtual: %u MB, PrivateUsage: %u MB, WorkingSet: %u (%u) MB, PagedPool: %u KB, "
      "NonPagedPool: %u KB\nFree RAM: %u MB, MemoryLoad: %u %%, PageFaults: %u, BlockUsedVirtual: %u MB",
      Mega(counters.virtualBytes), Mega(counters.privateBytes), Mega(counters.residentBytes),
      Mega(counters.peakResidentBytes), 0u, 0u, Mega(counters.freePhysicalBytes), load,
      static_cast<unsigned>(faults), Mega(blockUsed));
  if (const TPMemoryUser* user = memoryUser.load()) user->addStateLines(lines);

  // The C heap serves the large blocks too, so it is the only heap.
  AddLine(lines, "ProcessHeap   Allocated:%7.6u k, Committed:%7.6u k, Uncommitted:%7.6u k, Total:%7.6u k, Error: %d",
      Kilo(counters.heapAllocatedBytes), Kilo(counters.heapCommittedBytes), 0u, Kilo(counters.heapCommittedBytes), 0);
  AddLine(lines, "Total WindowsHeap Allocated: %u MB, Committed: %u MB", Mega(counters.heapAllocatedBytes),
      Mega(counters.heapCommittedBytes));

  if (const SPMemManager* manager = memManager.load(std::memory_order_acquire)) {
    int64_t allocated = 0, committed = 0;
    for (int i = 0; i < kMemSizeClassCount; ++i) {
      const TPStackMemCache& pool = *manager->pools[i];
      AddLine(lines, "MemCache: Size:%6.5u, Allocated:%7.6u k, Committed:%7.6u k", static_cast<unsigned>(kMemSizeClasses[i]),
          Kilo(pool.AllocatedBytes()), Kilo(pool.CommittedBytes()));
      SumPool(pool, allocated, committed);
    }
    AddLine(lines, "Total MemCache Allocated: %u MB, Committed: %u MB, FreeLinesCounter: %u", Mega(allocated), Mega(committed),
        0u);
  }
  int64_t allocated = 0, committed = 0;
  ForEachBlockMemManager([&](TPMemoryBlockManager& pool) {
    AddLine(lines, "BlockMem: Size:%6.5u, Allocated:%7.6u k, Committed:%7.6u k", static_cast<unsigned>(pool.CellSize()),
        Kilo(pool.AllocatedBytes()), Kilo(pool.CommittedBytes()));
    SumPool(pool, allocated, committed);
  });
  AddLine(lines, "Total BlockMem Allocated: %u MB, Committed: %u MB", Mega(allocated), Mega(committed));

  for (const std::string& line : lines) LogString(LOG_DEBUG, LOG_CLASS_SYSTEM, line, LOG_FLAG_NOVIEW);
}

int64_t MemoryManagerAllocatedBytes() {
  int64_t allocated = 0;
  int64_t committed = 0;
  if (const SPMemManager* manager = memManager.load(std::memory_order_acquire)) {
    for (int i = 0; i < kMemSizeClassCount; ++i) SumPool(*manager->pools[i], allocated, committed);
  }
  ForEachBlockMemManager([&](TPMemoryBlockManager& pool) { SumPool(pool, allocated, committed); });
  return allocated;
}

void CollectMemory() {
  if (SPMemManager* manager = memManager.load(std::memory_order_acquire))
    for (TPSizeClassPool* pool : manager->pools) pool->DrainBatchList();
  ForEachBlockMemManager([](TPMemoryBlockManager& pool) { pool.DrainBatchList(); });
  if (GlobalBlockStoreExists()) GlobalBlockStore().TrimFreeBlocks();
}

TPMemCollector::TPMemCollector(std::function<void()> flushBroadcast) : flushBroadcast_(std::move(flushBroadcast)) {}

void TPMemCollector::TimerEvent() {
  ++ticks_;
  CollectMemory();
  if (ticks_ % kFlushBroadcastTicks == 0 && flushBroadcast_) flushBroadcast_();
}

int MemCollectorInterval(bool debuggerPresent, unsigned processorCount) {
  return debuggerPresent || processorCount <= 2 ? 10 : 1;
}

}  // namespace Common
