#include "Common/Memory/TPMemoryBlockManager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace Common {

namespace {

constexpr int kRegisteredBatchSize = 512;
using detail::kSharedPoolSlots;
using detail::SharedPoolSlot;
using detail::sharedPools;

// The registry lock "BlockMemManagerSync", exclusive to change the registry. Never
// destroyed, like the map: pools with static storage may end last. Not re-entrant.
std::shared_mutex& RegistryLock() {
  static auto* const lock = new std::shared_mutex;
  return *lock;
}
// Every registered pool by cell size; guarded by RegistryLock().
std::multimap<int, TPMemoryBlockManager*>& BlockMemManagerMap() {
  static auto* map = new std::multimap<int, TPMemoryBlockManager*>;
  return *map;
}

// Probes from slot `firstProbe` on; a free slot ends the search.
TPMemoryBlockManager* FindShared(int cellSize, int firstProbe) {
  for (int i = firstProbe; i < kSharedPoolSlots; ++i) {
    TPMemoryBlockManager* pool = sharedPools[SharedPoolSlot(cellSize, i)].load(std::memory_order_acquire);
    if (!pool || pool->CellSize() == cellSize) return pool;
  }
  return nullptr;
}

// Called under the exclusive registry lock.
void AddShared(TPMemoryBlockManager* pool) {
  for (int i = 0; i < kSharedPoolSlots; ++i) {
    auto& slot = sharedPools[SharedPoolSlot(pool->CellSize(), i)];
    if (slot.load(std::memory_order_relaxed)) continue;
    slot.store(pool, std::memory_order_release);
    return;
  }
  std::fprintf(stderr, "GetBlockMemManager: more than %d pool sizes\n", kSharedPoolSlots);
  std::abort();
}

}  // namespace

TPMemoryBlockManager::TPMemoryBlockManager(int cellSize)
    : TPStackMemCache(cellSize, kRegisteredBatchSize, false) {
  std::unique_lock lock(RegistryLock());
  BlockMemManagerMap().emplace(cellSize, this);
}

TPMemoryBlockManager::TPMemoryBlockManager(int cellSize, SPRegistryLocked)
    : TPStackMemCache(cellSize, kRegisteredBatchSize, false) {
  BlockMemManagerMap().emplace(cellSize, this);
}

TPMemoryBlockManager::~TPMemoryBlockManager() {
  std::unique_lock lock(RegistryLock());
  auto [first, last] = BlockMemManagerMap().equal_range(CellSize());
  for (auto it = first; it != last; ++it) {
    if (it->second != this) continue;
    BlockMemManagerMap().erase(it);
    return;
  }
}

std::atomic<TPMemoryBlockManager*> detail::sharedPools[detail::kSharedPoolSlots];

TPMemoryBlockManager* detail::FindOrMakeSharedPool(int cellSize) {
  // The inline look-up tried the first slot.
  if (TPMemoryBlockManager* pool = FindShared(cellSize, 1)) return pool;
  std::unique_lock lock(RegistryLock());
  if (TPMemoryBlockManager* pool = FindShared(cellSize, 0)) return pool;
  auto* pool = new TPMemoryBlockManager(cellSize, TPMemoryBlockManager::SPRegistryLocked{});
  AddShared(pool);
  return pool;
}

void ForEachBlockMemManager(const std::function<void(TPMemoryBlockManager&)>& visit) {
  std::shared_lock lock(RegistryLock());
  for (auto& [cellSize, pool] : BlockMemManagerMap()) visit(*pool);
}

void DeleteSharedBlockMemManagers() {
  for (auto& slot : sharedPools) delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace Common
