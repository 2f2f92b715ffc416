#pragma once
// Pools of equal-sized cells carved out of the 256 KiB blocks of a TPBlockStore.
// A pool hands cells out from per-thread caches without a lock, passes whole
// batches of cells between threads through its batch list and falls back to its
// blocks; the batch list and the blocks are guarded by the pool's short lock.
// A thread's cache and a batch are arrays of cell addresses (magazines), so a
// thread taking cells another thread freed learns their addresses without
// loading the cells and can fetch them ahead.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Common/Memory/TPBlockStore.h"

namespace Common {

// With MORVANE_PLAIN_ALLOC every cell comes from the C++ heap (aligned new), so
// that the address sanitizer sees each one.
#if defined(MORVANE_PLAIN_ALLOC)
inline constexpr bool kPlainAlloc = true;
#else
inline constexpr bool kPlainAlloc = false;
#endif

inline constexpr int MIN_STACK_MEM_SIZE = 16;
// Whether a cell is free is kept outside it, in its state byte in the block store
// (TPBlockStore::CellState): set to free by its free and to live when it is handed out,
// each by the thread that owns the cell at the time, with a plain store. A cell whose
// state says free is not taken back: a second free is refused, whatever the cell's
// bytes hold, and so is a cell never handed out or in a block no pool holds (the
// cell itself is not touched). A freed cell holds a link in its first 8 bytes (null
// in a magazine); its other bytes are left as they were. With MORVANE_PLAIN_ALLOC no
// state is kept: the address sanitizer reports a second free.
// The largest data size of the memory manager's classes that have per-thread caches.
inline constexpr int MAX_STACKMEM_CACHE_SIZE = 1020;
// Cache slots are 1 to 63; 1 to 30 belong to the memory manager's cached
// classes. A deleted pool's slot is reused.
inline constexpr int MAX_STACK_INFO_INDEX = 64;
inline constexpr int kClassCacheSlots = 30;
// The memory manager's header in front of a block's data.
inline constexpr int kMemBlockHeaderSize = 8;
// The cell of a memory-manager class: its data size and the header, rounded to 16.
constexpr int MemCellSizeOfClass(int classSize) { return (classSize + kMemBlockHeaderSize + 15) / 16 * 16; }
// Pools with cells up to this size get per-thread caches (cells of the classes
// up to MAX_STACKMEM_CACHE_SIZE).
inline constexpr int kMaxCachedCellSize = MemCellSizeOfClass(MAX_STACKMEM_CACHE_SIZE);
// Blocks of cells larger than the system page are zero-filled each time a pool takes them
// from the store; cells up to this size, the smallest page of any system, never are.
inline constexpr int kNeverZeroedCellSize = 4096;
// Default batch sizes: 256 cells up to 80 bytes, 64 up to 368 bytes, 16 above.
inline constexpr int kSmallCellLimit = 80;
inline constexpr int kMediumCellLimit = 368;

// One pool. Cells are 8-byte aligned, and 16-byte aligned when their size is a
// multiple of 16; in the aligned layout (memory-manager classes) every cell
// starts 8 bytes after a 16-byte boundary instead, so that the data behind the
// manager's 8-byte header are 16-byte aligned. Any thread may allocate and free.
// Lock order: the pool's lock before the batch list's lock and the block store's free-record lock.
class TPStackMemCache {
 public:
  // cellSize: at least 16 and a multiple of 8; batchSize 0 picks the default.
  // Without a store the pool uses the process's store.
  explicit TPStackMemCache(int cellSize, int batchSize = 0, bool alignedLayout = false,
                           TPBlockStore* store = nullptr);
  // Gives every block back, also blocks with cells still in use.
  virtual ~TPStackMemCache();
  TPStackMemCache(const TPStackMemCache&) = delete;
  TPStackMemCache& operator=(const TPStackMemCache&) = delete;

  // One cell, not zeroed (its state set to handed out); null when no memory can be had (a
  // process armed for that ends instead: Platform/OutOfMemory.h).
  void* Alloc();
  // Takes back a cell of this pool. False, with "FreeToBlock failed" logged, for a cell
  // whose state says free (freed already, never handed out, or in a block that was never
  // committed, was given back or was decommitted) or that lies outside the store's blocks,
  // and for a cell of another pool's block when it goes straight to the blocks (caches off);
  // through a cache or the batch list such a cell is refused only when a drain returns it to
  // the blocks.
  bool Free(void* cell);
  // Hands the calling thread's cached cells of this pool to the batch list.
  void FlushThreadCache();
  // Returns the cells in the batch list (at the time of the call) to their blocks.
  void DrainBatchList();

  int CellSize() const { return cellSize_; }
  int BatchSize() const { return batchSize_; }
  int CacheSlot() const { return cacheSlot_; }
  bool AlignedLayout() const { return alignedLayout_; }
  // Figures, read without the lock.
  int64_t FreeCells() const { return freeCells_.load(std::memory_order_relaxed); }
  int64_t BlockCount() const { return blockCount_.load(std::memory_order_relaxed); }
  // Bytes of the cells outside the blocks: in use, in a thread's cache or in the batch list.
  int64_t AllocatedBytes() const { return allocatedBytes_.load(std::memory_order_relaxed); }
  int64_t CommittedBytes() const { return committedBytes_.load(std::memory_order_relaxed); }
  // Cells waiting in the batch list (and, without caches, as single cells).
  int64_t BatchListCells() const { return batchListCells_.load(std::memory_order_relaxed); }

 protected:
  // For the memory manager's classes, which own the slots 1 to 30.
  TPStackMemCache(int cellSize, int batchSize, bool alignedLayout, TPBlockStore* store, int cacheSlot);

 private:
  // A magazine of `count` cells.
  struct SPCellBatch {
    void** cells;
    int64_t count;
  };
  enum class SPFailure { None, OutOfMemory, ReserveFailed, FreeFailed };

  void* AllocLocked();
  // Sets a cell's state to handed out; null stays null.
  void* HandOut(void* cell) const;
  bool FreeLocked(void* cell);
  // Hands a full or flushed magazine to the batch list; with `takeSpare` an empty magazine for
  // the caller, when the pool keeps one.
  void** PushBatch(void** cells, int64_t count, bool takeSpare);
  // A magazine of free cells for a thread's empty cache, from the batch list or the blocks; the
  // cache's empty magazine `cells` (or null) is kept. `cells` stays null only when no magazine
  // could be had; `count` is 0 when no cell could be had.
  void Refill(void**& cells, int64_t& count);
  // An empty magazine (listLock_ held), null when the heap has none; one given back.
  void** TakeMagazineLocked();
  void KeepMagazineLocked(void** cells);
  void* AllocFromBlock(SPFailure& failure);
  bool FreeToBlock(void* cell);
  bool AddBlock(SPFailure& failure);
  void LayOutCells(SPMemBlock* block) const;
  SPMemBlock* FindBlockWithFreeCell();
  void SwapWithNext(SPMemBlock* block);
  void ReleaseBlock(SPMemBlock* block);
  void Report(SPFailure failure) const;

  static void Add(std::atomic<int64_t>& counter, int64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }

  const int cellSize_;
  const int batchSize_;
  const int cacheSlot_;  // 1..63, or 0 without per-thread caches
  const bool alignedLayout_;
  const uint64_t id_;  // tags the pool's entries in the threads' caches
  TPBlockStore* const store_;

  alignas(64) std::mutex lock_;       // the pool's lock: its blocks
  SPMemBlock* firstBlock_ = nullptr;  // guarded by lock_
  SPMemBlock* currentBlock_ = nullptr;  // guarded by lock_
  bool outOfMemoryReported_ = false;  // guarded by lock_
  // Written under lock_, read without it.
  std::atomic<int64_t> freeCells_{0};
  std::atomic<int64_t> blockCount_{0};
  std::atomic<int64_t> allocatedBytes_{0};
  std::atomic<int64_t> committedBytes_{0};
  // The batch list has a lock of its own, held only to push or pop, so that a thread handing in
  // or taking a batch never waits for a drain or a refill working on the blocks.
  alignas(64) std::mutex listLock_;
  std::vector<SPCellBatch> batches_;  // guarded by listLock_; the batch list, newest last
  std::vector<void**> spareMagazines_;  // guarded by listLock_; empty magazines
  void* singles_ = nullptr;  // guarded by listLock_; without caches: freed cells, linked, newest first
  std::atomic<int64_t> batchListCells_{0};  // changed by atomic adds
};

// Switches the calling thread's cell caches on (emptied) or off (flushed first).
// A thread with caches on hands them back when it ends.
void EnableThreadMemCache(bool on);
// Hands the calling thread's cached cells of every pool to the pools' batch lists.
void FlushThreadMemCache();
// Whether the calling thread's caches are on.
bool ThreadMemCacheEnabled();

// The calling thread's cell caches on or off for the scope, as they were after it.
class TPThreadMemCacheState {
 public:
  explicit TPThreadMemCacheState(bool on) : before_(ThreadMemCacheEnabled()) {
    if (on != before_) EnableThreadMemCache(on);
  }
  ~TPThreadMemCacheState() {
    if (ThreadMemCacheEnabled() != before_) EnableThreadMemCache(before_);
  }
  TPThreadMemCacheState(const TPThreadMemCacheState&) = delete;
  TPThreadMemCacheState& operator=(const TPThreadMemCacheState&) = delete;

 private:
  const bool before_;
};

// Logs a refused free ("FreeToBlock failed"), also for the memory manager.
void ReportRefusedFree();

}  // namespace Common
