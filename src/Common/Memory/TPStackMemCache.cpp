#include "Common/Memory/TPStackMemCache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "Common/Memory/Prefetch.h"
#include "Common/Runtime/TPLog.h"
#include "Platform/OutOfMemory.h"
#include "Platform/VirtualMemory.h"

namespace Common {

namespace {

constexpr uint32_t kFailureFlags = LOG_FLAG_NOVIEW;
constexpr uint32_t kReserveFailureFlags = LOG_FLAG_NOVIEW | LOG_FLAG_FLUSH | LOG_FLAG_DEBUG;
// In the aligned layout cells start this far behind a 16-byte boundary.
constexpr int kAlignedShift = kMemBlockHeaderSize;

// A thread's cells of one pool: a magazine of the pool's batch size holding
// `count` cells, newest last. The owner tells the pool apart from an earlier,
// deleted pool with the same cache slot.
struct SPThreadCacheEntry {
  void** cells;
  int64_t count;
  uint64_t owner;
};

// Cells handed out are fetched for writing this many hand-outs ahead.
constexpr int64_t kFetchAhead = 8;

// Empty magazines a pool keeps beyond those in use.
constexpr size_t kMaxSpareMagazines = 64;

void** NewMagazine(int cells) {
  return static_cast<void**>(::operator new(sizeof(void*) * static_cast<size_t>(cells), std::nothrow));
}
void DeleteMagazine(void** cells) { ::operator delete(cells); }

// The calling thread's caches; entry s serves the pool with cache slot s.
struct SPThreadCache {
  bool enabled;
  SPThreadCacheEntry entries[MAX_STACK_INFO_INDEX];
};

thread_local SPThreadCache threadCache;

// The pool of each cache slot, so a thread can hand back all its cached cells.
std::atomic<TPStackMemCache*> slotPools[MAX_STACK_INFO_INDEX];
// The next slot never used by pools other than the memory manager's classes,
// and the slots of such pools that were deleted (plain data: pools with static
// storage may end after every other static object).
std::mutex slotLock;
int LastStackInfoIndex = kClassCacheSlots + 1;    // guarded by slotLock
int releasedSlots[MAX_STACK_INFO_INDEX];          // guarded by slotLock
int releasedSlotCount = 0;                        // guarded by slotLock
// Owner tags of pools, unique for the process's life.
std::atomic<uint64_t> lastPoolId{0};

void*& NextCell(void* cell) { return *static_cast<void**>(cell); }

static_assert(kCellStateGranule <= MIN_STACK_MEM_SIZE, "every cell has a state byte of its own");

// Programming limits of the pools: a violation ends the program.
void CheckPoolLimit(bool holds, const char* what, int value) {
  if (holds) return;
  std::fprintf(stderr, "TPStackMemCache: %s (%d)\n", what, value);
  std::abort();
}

int DefaultBatchSize(int cellSize) {
  if (cellSize <= kSmallCellLimit) return 256;
  if (cellSize <= kMediumCellLimit) return 64;
  return 16;
}

int NextCacheSlot(int cellSize) {
  if (cellSize > kMaxCachedCellSize) return 0;
  std::lock_guard lock(slotLock);
  if (releasedSlotCount > 0) return releasedSlots[--releasedSlotCount];
  CheckPoolLimit(LastStackInfoIndex < MAX_STACK_INFO_INDEX, "no cache slot left", LastStackInfoIndex);
  return LastStackInfoIndex++;
}

void ReleaseCacheSlot(int slot) {
  if (slot <= kClassCacheSlots) return;
  std::lock_guard lock(slotLock);
  releasedSlots[releasedSlotCount++] = slot;
}

// Forgets the entry's cells (their pool is gone) and frees its magazine.
void DropEntry(SPThreadCacheEntry& entry, uint64_t owner) {
  DeleteMagazine(entry.cells);
  entry = {nullptr, 0, owner};
}

// The calling thread's entry of a pool; cells left there by a deleted pool that
// had the same slot are dropped (their blocks went back with that pool).
SPThreadCacheEntry& EntryOf(int slot, uint64_t owner) {
  SPThreadCacheEntry& entry = threadCache.entries[slot];
  if (entry.owner != owner) DropEntry(entry, owner);
  return entry;
}

// Hands the thread's cached cells back when a thread with caches on ends.
struct SPThreadCacheExit {
  ~SPThreadCacheExit() { EnableThreadMemCache(false); }
};

}  // namespace

TPStackMemCache::TPStackMemCache(int cellSize, int batchSize, bool alignedLayout, TPBlockStore* store)
    : TPStackMemCache(cellSize, batchSize, alignedLayout, store, NextCacheSlot(cellSize)) {}

TPStackMemCache::TPStackMemCache(int cellSize, int batchSize, bool alignedLayout, TPBlockStore* store,
                                 int cacheSlot)
    : cellSize_(cellSize),
      batchSize_(batchSize > 0 ? batchSize : DefaultBatchSize(cellSize)),
      cacheSlot_(cacheSlot),
      alignedLayout_(alignedLayout),
      id_(lastPoolId.fetch_add(1, std::memory_order_relaxed) + 1),
      store_(store ? store : kPlainAlloc ? nullptr : &GlobalBlockStore()) {
  CheckPoolLimit(cellSize_ >= MIN_STACK_MEM_SIZE && cellSize_ % 8 == 0 && cellSize_ <= STACKMEM_BLOCKSIZE / 2,
                 "cell size must be a multiple of 8 from 16 to 128 KiB", cellSize_);
  CheckPoolLimit(cacheSlot_ >= 0 && cacheSlot_ < MAX_STACK_INFO_INDEX, "bad cache slot", cacheSlot_);
  if (cacheSlot_) slotPools[cacheSlot_].store(this, std::memory_order_release);
}

TPStackMemCache::~TPStackMemCache() {
  if (cacheSlot_) {
    slotPools[cacheSlot_].store(nullptr, std::memory_order_release);
    ReleaseCacheSlot(cacheSlot_);
  }
  std::scoped_lock lock(lock_, listLock_);
  for (const SPCellBatch& batch : batches_) DeleteMagazine(batch.cells);
  for (void** cells : spareMagazines_) DeleteMagazine(cells);
  batches_.clear();
  spareMagazines_.clear();
  while (firstBlock_) ReleaseBlock(firstBlock_);
}

void* TPStackMemCache::Alloc() {
  if constexpr (kPlainAlloc) return ::operator new(static_cast<size_t>(cellSize_), std::align_val_t{16});
  if (!cacheSlot_ || !threadCache.enabled) return HandOut(AllocLocked());
  SPThreadCacheEntry& entry = EntryOf(cacheSlot_, id_);
  if (entry.count == 0) {
    Refill(entry.cells, entry.count);
    if (!entry.cells) return HandOut(AllocLocked());
    if (entry.count == 0) return nullptr;
  }
  void* cell = entry.cells[--entry.count];
  if (entry.count >= kFetchAhead) Prefetch<TPFetch::Write>(entry.cells[entry.count - kFetchAhead]);
  return HandOut(cell);
}

// Every cell in the pool's lists lies in its store's arenas: its free passed CellState.
void* TPStackMemCache::HandOut(void* cell) const {
  if (cell) *store_->CellState(cell) = kCellLive;
  return cell;
}

bool TPStackMemCache::Free(void* cell) {
  if constexpr (kPlainAlloc) {
    ::operator delete(cell, std::align_val_t{16});
    return true;
  }
  // The state is set before the cell can reach another thread.
  uint8_t* const state = store_->CellState(cell);
  if (!state || *state == kCellFree) {
    ReportRefusedFree();
    return false;
  }
  if (!cacheSlot_) {
    std::lock_guard lock(listLock_);
    *state = kCellFree;
    NextCell(cell) = singles_;
    singles_ = cell;
    batchListCells_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!threadCache.enabled) return FreeLocked(cell);
  SPThreadCacheEntry& entry = EntryOf(cacheSlot_, id_);
  if (!entry.cells) {
    {
      std::lock_guard lock(listLock_);
      entry.cells = TakeMagazineLocked();
    }
    if (!entry.cells) return FreeLocked(cell);
  }
  *state = kCellFree;
  NextCell(cell) = nullptr;  // overwrites the memory manager's header: a second free is refused there too
  entry.cells[entry.count] = cell;
  if (++entry.count >= batchSize_) {
    entry.cells = PushBatch(entry.cells, entry.count, true);
    entry.count = 0;
  }
  return true;
}

void TPStackMemCache::FlushThreadCache() {
  if (!cacheSlot_) return;
  SPThreadCacheEntry& entry = EntryOf(cacheSlot_, id_);
  if (!entry.cells) return;
  if (entry.count > 0) {
    PushBatch(entry.cells, entry.count, false);
  } else {
    std::lock_guard lock(listLock_);
    KeepMagazineLocked(entry.cells);
  }
  entry.cells = nullptr;
  entry.count = 0;
}

void TPStackMemCache::DrainBatchList() {
  if constexpr (kPlainAlloc) return;
  size_t batches;
  void* singles;
  {
    std::lock_guard lock(listLock_);
    batches = batches_.size();
    singles = std::exchange(singles_, nullptr);
  }
  SPFailure failure = SPFailure::None;
  if (singles) {
    std::lock_guard lock(lock_);
    int64_t count = 0;
    for (void* cell = singles; cell; ++count) {
      void* next = NextCell(cell);
      if (!FreeToBlock(cell)) failure = SPFailure::FreeFailed;
      cell = next;
    }
    batchListCells_.fetch_sub(count, std::memory_order_relaxed);
    Add(allocatedBytes_, -count * cellSize_);
  }
  Report(failure);
  // One batch at a time; batches pushed meanwhile may be taken instead of older ones.
  for (; batches > 0; --batches) {
    SPCellBatch batch;
    {
      std::lock_guard lock(listLock_);
      if (batches_.empty()) return;
      batch = batches_.back();
      batches_.pop_back();
    }
    failure = SPFailure::None;
    {
      std::lock_guard lock(lock_);
      for (int64_t i = 0; i < batch.count; ++i) {
        if (!FreeToBlock(batch.cells[i])) failure = SPFailure::FreeFailed;
      }
      batchListCells_.fetch_sub(batch.count, std::memory_order_relaxed);
      Add(allocatedBytes_, -batch.count * cellSize_);
    }
    {
      std::lock_guard lock(listLock_);
      KeepMagazineLocked(batch.cells);
    }
    Report(failure);
  }
}

void* TPStackMemCache::AllocLocked() {
  SPFailure failure = SPFailure::None;
  void* cell;
  {
    std::lock_guard lock(listLock_);
    if (singles_) {
      // Single cells of a pool without caches; a cached pool's batches wait for
      // a thread with caches on, or for the next drain.
      cell = singles_;
      singles_ = NextCell(cell);
      batchListCells_.fetch_sub(1, std::memory_order_relaxed);
      return cell;
    }
  }
  {
    std::lock_guard lock(lock_);
    cell = AllocFromBlock(failure);
    if (cell) Add(allocatedBytes_, cellSize_);
  }
  Report(failure);
  return cell;
}

bool TPStackMemCache::FreeLocked(void* cell) {
  bool freed;
  {
    std::lock_guard lock(lock_);
    freed = FreeToBlock(cell);
    if (freed) Add(allocatedBytes_, -cellSize_);
  }
  if (!freed) Report(SPFailure::FreeFailed);
  return freed;
}

void** TPStackMemCache::PushBatch(void** cells, int64_t count, bool takeSpare) {
  std::lock_guard lock(listLock_);
  batches_.push_back({cells, count});
  batchListCells_.fetch_add(count, std::memory_order_relaxed);
  if (!takeSpare || spareMagazines_.empty()) return nullptr;
  void** spare = spareMagazines_.back();
  spareMagazines_.pop_back();
  return spare;
}

void TPStackMemCache::Refill(void**& cells, int64_t& count) {
  {
    std::lock_guard lock(listLock_);
    if (!batches_.empty()) {
      const SPCellBatch batch = batches_.back();
      batches_.pop_back();
      batchListCells_.fetch_sub(batch.count, std::memory_order_relaxed);
      if (cells) KeepMagazineLocked(cells);
      cells = batch.cells;
      count = batch.count;
      for (int64_t i = std::max<int64_t>(0, count - kFetchAhead); i < count; ++i) Prefetch<TPFetch::Write>(cells[i]);
      return;
    }
    if (!cells) cells = TakeMagazineLocked();
  }
  if (!cells) return;
  SPFailure failure = SPFailure::None;
  {
    std::lock_guard lock(lock_);
    const int64_t wanted = std::max(1, batchSize_ * 3 / 4);
    for (count = 0; count < wanted; ++count) {
      void* cell = AllocFromBlock(failure);
      if (!cell) break;
      cells[count] = cell;
    }
    Add(allocatedBytes_, count * cellSize_);
  }
  Report(failure);
}

void** TPStackMemCache::TakeMagazineLocked() {
  if (spareMagazines_.empty()) return NewMagazine(batchSize_);
  void** cells = spareMagazines_.back();
  spareMagazines_.pop_back();
  return cells;
}

void TPStackMemCache::KeepMagazineLocked(void** cells) {
  if (spareMagazines_.size() >= kMaxSpareMagazines) return DeleteMagazine(cells);
  try {
    spareMagazines_.push_back(cells);
  } catch (const std::bad_alloc&) {
    DeleteMagazine(cells);
  }
}

// Called under lock_.
void* TPStackMemCache::AllocFromBlock(SPFailure& failure) {
  if (FreeCells() == 0 && !AddBlock(failure)) return nullptr;
  SPMemBlock* block = FindBlockWithFreeCell();
  if (!block) {
    failure = outOfMemoryReported_ ? SPFailure::None : SPFailure::OutOfMemory;
    outOfMemoryReported_ = true;
    return nullptr;
  }
  void* cell = block->freeList;
  if (cell) {
    block->freeList = NextCell(cell);
  } else {
    // Free cells not in the list lie behind `unused`, never handed out.
    cell = block->unused;
    block->unused += cellSize_;
  }
  --block->free;
  Add(freeCells_, -1);
  return cell;
}

// The current block, its predecessor, the blocks after it, then all from the first.
SPMemBlock* TPStackMemCache::FindBlockWithFreeCell() {
  SPMemBlock* current = currentBlock_;
  if (current && current->free) return current;
  if (current && current->prev && current->prev->free) return currentBlock_ = current->prev;
  for (SPMemBlock* block = current ? current->next : nullptr; block; block = block->next)
    if (block->free) return currentBlock_ = block;
  for (SPMemBlock* block = firstBlock_; block; block = block->next)
    if (block->free) return currentBlock_ = block;
  return nullptr;
}

// Called under lock_. The record is linked only once its memory is there.
bool TPStackMemCache::AddBlock(SPFailure& failure) {
  TPBlockStore::TPShortage shortage;
  SPMemBlock* block = store_->TakeRecord(shortage);
  if (shortage == TPBlockStore::TPShortage::ReserveFailed) {
    failure = SPFailure::ReserveFailed;
    return false;
  }
  if (!block) {
    failure = outOfMemoryReported_ ? SPFailure::None : SPFailure::OutOfMemory;
    outOfMemoryReported_ = true;
    return false;
  }
  // A pool that needs a further block will fill it: its pages are brought in at once. A pool's
  // first block is left to fault page by page, as pools with a few cells never touch most of it.
  const bool populate = firstBlock_ != nullptr;
  if (!store_->PrepareBlock(block, static_cast<size_t>(cellSize_) > Platform::SystemPageSize(), populate)) {
    store_->ReturnUnused(block);
    failure = SPFailure::ReserveFailed;
    return false;
  }
  LayOutCells(block);
  block->owner = this;
  block->prev = nullptr;
  block->next = firstBlock_;
  if (firstBlock_) firstBlock_->prev = block;
  firstBlock_ = currentBlock_ = block;
  Add(blockCount_, 1);
  Add(committedBytes_, STACKMEM_BLOCKSIZE);
  Add(freeCells_, block->cells);
  return true;
}

// The cells are handed out in address order from `unused` on; only freed cells are chained, so
// a new block costs no pass over its memory.
void TPStackMemCache::LayOutCells(SPMemBlock* block) const {
  uint32_t cells = STACKMEM_BLOCKSIZE / cellSize_;
  uint8_t* first = block->base;
  if (alignedLayout_ && cellSize_ % 16 == 0) {
    // Cells run downwards from 8 bytes before the block end, so each starts 8
    // bytes after a 16-byte boundary; without room for that shift one cell goes.
    if (STACKMEM_BLOCKSIZE - cells * cellSize_ < static_cast<uint32_t>(kAlignedShift)) --cells;
    first = block->base + STACKMEM_BLOCKSIZE - kAlignedShift - static_cast<size_t>(cells) * cellSize_;
  }
  block->freeList = nullptr;
  block->unused = first;
  block->cells = block->free = cells;
}

// Called under lock_. False when the cell lies in no block of this pool. A cell behind `unused`,
// never handed out, does not come here: its state says free.
bool TPStackMemCache::FreeToBlock(void* cell) {
  SPMemBlock* block = store_->BlockOf(cell);
  if (!block || block->owner != this || block->free >= block->cells) return false;
  Add(freeCells_, 1);
  block->states[static_cast<size_t>(static_cast<uint8_t*>(cell) - block->base) / kCellStateGranule] = kCellFree;
  NextCell(cell) = block->freeList;
  block->freeList = cell;
  // One step towards the fullest blocks in front.
  if (block->next && block->next->free < block->free)
    SwapWithNext(block);
  else if (block->prev && block->prev->free > block->free)
    SwapWithNext(block->prev);
  if (++block->free < block->cells) return true;
  Add(blockCount_, -1);
  Add(freeCells_, -static_cast<int64_t>(block->cells));
  Add(committedBytes_, -STACKMEM_BLOCKSIZE);
  ReleaseBlock(block);
  return true;
}

void TPStackMemCache::SwapWithNext(SPMemBlock* block) {
  SPMemBlock* next = block->next;
  SPMemBlock* before = block->prev;
  SPMemBlock* after = next->next;
  if (before)
    before->next = next;
  else
    firstBlock_ = next;
  next->prev = before;
  next->next = block;
  block->prev = next;
  block->next = after;
  if (after) after->prev = block;
}

// Called under lock_: unlinks the block and gives it back to the store.
void TPStackMemCache::ReleaseBlock(SPMemBlock* block) {
  if (block->prev) block->prev->next = block->next;
  if (block->next) block->next->prev = block->prev;
  if (firstBlock_ == block) firstBlock_ = block->next;
  if (currentBlock_ == block) currentBlock_ = firstBlock_;
  store_->GiveBack(block);
}

void TPStackMemCache::Report(SPFailure failure) const {
  switch (failure) {
    case SPFailure::None:
      return;
    case SPFailure::OutOfMemory:
      Platform::MemoryRanOut();
      LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, kFailureFlags, "AllocFromBlock: Out of memory, size: %d",
                cellSize_);
      return;
    case SPFailure::ReserveFailed:
      Platform::MemoryRanOut();
      LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, kReserveFailureFlags, "ReserveMemBlock failed, size %d",
                cellSize_);
      return;
    case SPFailure::FreeFailed:
      ReportRefusedFree();
      return;
  }
}

void EnableThreadMemCache(bool on) {
  if (on) {
    thread_local SPThreadCacheExit exitFlush;
    (void)exitFlush;
    FlushThreadMemCache();
    threadCache = {};
    threadCache.enabled = true;
    return;
  }
  if (!threadCache.enabled) return;
  FlushThreadMemCache();
  threadCache.enabled = false;
}

void FlushThreadMemCache() {
  if (!threadCache.enabled) return;
  for (int slot = 1; slot < MAX_STACK_INFO_INDEX; ++slot) {
    if (!threadCache.entries[slot].cells) continue;
    TPStackMemCache* pool = slotPools[slot].load(std::memory_order_acquire);
    if (pool)
      pool->FlushThreadCache();
    else
      DropEntry(threadCache.entries[slot], 0);
  }
}

bool ThreadMemCacheEnabled() { return threadCache.enabled; }

void ReportRefusedFree() { LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, kFailureFlags, "FreeToBlock failed"); }

}  // namespace Common
