#include "Common/Memory/TPBlockStore.h"

#include <atomic>
#include <cstring>

namespace Common {

TPBlockStore::TPBlockStore(int recordCount, Platform::TPVirtualMemory& memory)
    : memory_(memory), recordCount_(recordCount) {
  arena_ = static_cast<uint8_t*>(memory_.Reserve(static_cast<size_t>(recordCount_) * STACKMEM_BLOCKSIZE));
  if (!arena_) return;
  records_ = new SPMemBlock[static_cast<size_t>(recordCount_)];
  for (int i = 0; i + 1 < recordCount_; ++i) records_[i].next = &records_[i + 1];
  freeHead_ = records_;
  freeTail_ = &records_[recordCount_ - 1];
}

TPBlockStore::~TPBlockStore() {
  if (!arena_) return;
  memory_.Release(arena_, static_cast<size_t>(recordCount_) * STACKMEM_BLOCKSIZE);
  delete[] records_;
}

SPMemBlock* TPBlockStore::BlockOf(const void* address) const {
  const auto* byte = static_cast<const uint8_t*>(address);
  if (!arena_ || byte < arena_) return nullptr;
  const size_t index = static_cast<size_t>(byte - arena_) / STACKMEM_BLOCKSIZE;
  if (index >= static_cast<size_t>(recordCount_)) return nullptr;
  return &records_[index];
}

SPMemBlock* TPBlockStore::TakeRecord() {
  std::lock_guard lock(freeLock_);
  SPMemBlock* record = freeHead_;
  if (!record) return nullptr;
  freeHead_ = record->next;
  if (!freeHead_) freeTail_ = nullptr;
  record->next = nullptr;
  return record;
}

bool TPBlockStore::PrepareBlock(SPMemBlock* record, bool zeroed, bool populate) {
  const bool fresh = record->base == nullptr;
  uint8_t* base = arena_ + static_cast<size_t>(record - records_) * STACKMEM_BLOCKSIZE;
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
