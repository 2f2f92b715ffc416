#include "Common/Memory/TPBlockStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Common {

TPBlockStore::TPBlockStore(int recordCount, Platform::TPVirtualMemory& memory, int firstArenaBlocks)
    : memory_(memory), recordCount_(recordCount), firstArenaBlocks_(std::clamp(firstArenaBlocks, 1, recordCount)) {
  records_ = new SPMemBlock[static_cast<size_t>(recordCount_)];
}

TPBlockStore::~TPBlockStore() {
  for (int i = 0; i < ArenaCount(); ++i) memory_.Release(arenas_[i].base, arenas_[i].blocks * kReservedBytesPerBlock);
  delete[] records_;
}

// Newest arena first: each holds as many blocks as all before it.
const TPBlockStore::SPArena* TPBlockStore::ArenaOf(const void* address, uintptr_t& offset) const {
  const auto byte = reinterpret_cast<uintptr_t>(address);
  for (int i = arenaCount_.load(std::memory_order_acquire) - 1; i >= 0; --i) {
    const SPArena& arena = arenas_[i];
    // Unsigned: an address below the arena wraps to a large offset.
    offset = byte - reinterpret_cast<uintptr_t>(arena.base);
    if (offset < arena.blocks * STACKMEM_BLOCKSIZE) return &arena;
  }
  return nullptr;
}

SPMemBlock* TPBlockStore::BlockOf(const void* address) const {
  uintptr_t offset;
  const SPArena* arena = ArenaOf(address, offset);
  return arena ? &arena->records[offset / STACKMEM_BLOCKSIZE] : nullptr;
}

uint8_t* TPBlockStore::CellState(const void* cell) const {
  uintptr_t offset;
  const SPArena* arena = ArenaOf(cell, offset);
  return arena ? arena->states + offset / kCellStateGranule : nullptr;
}

int TPBlockStore::ReservedBlocks() const {
  size_t blocks = 0;
  const int count = arenaCount_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) blocks += arenas_[i].blocks;
  return static_cast<int>(blocks);
}

const TPBlockStore::SPArena* TPBlockStore::ArenaOfRecord(const SPMemBlock* record) const {
  const int count = arenaCount_.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    const SPArena& arena = arenas_[i];
    if (record >= arena.records && record < arena.records + arena.blocks) return &arena;
  }
  return nullptr;
}

SPMemBlock* TPBlockStore::TakeRecord(TPShortage& shortage) {
  std::lock_guard lock(freeLock_);
  shortage = freeHead_ ? TPShortage::None : AddArenaLocked();
  if (shortage != TPShortage::None) return nullptr;
  SPMemBlock* record = freeHead_;
  freeHead_ = record->next;
  if (!freeHead_) freeTail_ = nullptr;
  record->next = nullptr;
  return record;
}

// Called under freeLock_ with the free-record list empty. The arena holds as many blocks as
// all before it (the first one firstArenaBlocks_), within the records left; while the system
// refuses that much address space, half as much is asked for, down to one block.
TPBlockStore::TPShortage TPBlockStore::AddArenaLocked() {
  const int count = ArenaCount();
  if (count >= kMaxArenas || reservedBlocks_ >= recordCount_) return TPShortage::NoRecordLeft;
  int blocks = std::min(count == 0 ? firstArenaBlocks_ : reservedBlocks_, recordCount_ - reservedBlocks_);
  void* base = nullptr;
  for (; blocks > 0; blocks /= 2) {
    base = memory_.Reserve(static_cast<size_t>(blocks) * kReservedBytesPerBlock);
    if (base) break;
  }
  if (!base) return TPShortage::ReserveFailed;
  uint8_t* const states = static_cast<uint8_t*>(base) + static_cast<size_t>(blocks) * STACKMEM_BLOCKSIZE;
  // All free: a pool's free reads the byte of any address in the arena without a lock.
  if (!memory_.Commit(states, static_cast<size_t>(blocks) * kCellStateBytes)) {
    memory_.Release(base, static_cast<size_t>(blocks) * kReservedBytesPerBlock);
    return TPShortage::ReserveFailed;
  }
  SPMemBlock* records = records_ + reservedBlocks_;
  for (int i = 0; i < blocks; ++i) {
    records[i].states = states + static_cast<size_t>(i) * kCellStateBytes;
    records[i].next = i + 1 < blocks ? &records[i + 1] : nullptr;
  }
  arenas_[count] = {static_cast<uint8_t*>(base), states, records, static_cast<size_t>(blocks)};
  arenaCount_.store(count + 1, std::memory_order_release);
  reservedBlocks_ += blocks;
  freeHead_ = records;
  freeTail_ = &records[blocks - 1];
  return TPShortage::None;
}

bool TPBlockStore::PrepareBlock(SPMemBlock* record, bool zeroed, bool populate) {
  const bool fresh = record->base == nullptr;
  const SPArena& arena = *ArenaOfRecord(record);
  uint8_t* base = arena.base + static_cast<size_t>(record - arena.records) * STACKMEM_BLOCKSIZE;
  if (record->committed) {
    if (zeroed) std::memset(base, 0, STACKMEM_BLOCKSIZE);
  } else {
    // Fresh and decommitted ranges come back from the system filled with zeros.
    if (!memory_.Commit(base, STACKMEM_BLOCKSIZE)) return false;
    if (populate) memory_.Populate(base, STACKMEM_BLOCKSIZE);
    record->committed = true;
    if (fresh) blockUsedVirtual_.fetch_add(STACKMEM_BLOCKSIZE, std::memory_order_relaxed);
  }
  record->base = base;
  record->countdown = 0;
  return true;
}

void TPBlockStore::ReturnUnused(SPMemBlock* record) {
  // Behind every given-back record, so the trim walk still meets them first.
  std::lock_guard lock(freeLock_);
  record->next = nullptr;
  record->prev = nullptr;
  if (freeTail_)
    freeTail_->next = record;
  else
    freeHead_ = record;
  freeTail_ = record;
}

// The contents are not reset: on Linux that walks the block's page table and flushes the TLB of
// every thread of the process, and lowers the resident size only once the system runs short;
// the trim decommits the block soon unless it is taken again.
void TPBlockStore::GiveBack(SPMemBlock* record) {
  // A pool deleted with cells in use: their states read free, so that a later free of one of them
  // is refused instead of reaching a pool's cache.
  if (record->free < record->cells) std::memset(record->states, kCellFree, kCellStateBytes);
  record->prev = nullptr;
  record->freeList = nullptr;
  record->unused = nullptr;
  record->owner = nullptr;
  record->cells = 0;
  record->free = 0;
  record->countdown = kGivenBackCountdown;
  std::lock_guard lock(freeLock_);
  record->next = freeHead_;
  freeHead_ = record;
  if (!freeTail_) freeTail_ = record;
}

void TPBlockStore::TrimFreeBlocks() {
  std::lock_guard lock(freeLock_);
  // The list is newest first: the first record at 0 ends the given-back ones.
  for (SPMemBlock* record = freeHead_; record && record->countdown > 0; record = record->next) {
    if (--record->countdown > 0) continue;
    memory_.Decommit(record->base, STACKMEM_BLOCKSIZE);
    // Readable still, and all free.
    memory_.Discard(record->states, kCellStateBytes);
    record->committed = false;
  }
}

namespace {

std::mutex globalStoreLock;
std::atomic<TPBlockStore*> globalStore{nullptr};

}  // namespace

TPBlockStore& GlobalBlockStore() {
  if (TPBlockStore* store = globalStore.load(std::memory_order_acquire)) return *store;
  std::lock_guard lock(globalStoreLock);
  if (TPBlockStore* store = globalStore.load(std::memory_order_relaxed)) return *store;
  auto* store = new TPBlockStore();
  globalStore.store(store, std::memory_order_release);
  return *store;
}

void ReleaseGlobalBlockStore() {
  std::lock_guard lock(globalStoreLock);
  delete globalStore.exchange(nullptr, std::memory_order_acq_rel);
}

bool GlobalBlockStoreExists() { return globalStore.load(std::memory_order_acquire) != nullptr; }

}  // namespace Common
