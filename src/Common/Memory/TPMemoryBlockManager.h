#pragma once
// Registered fixed-size pools: the shared pool of a cell size (values, mean
// values, sample segments, container nodes) and the registry that the collector
// drains and the memory report lists. Any thread may call.
#include <atomic>
#include <cstddef>
#include <functional>

#include "Common/Memory/TPStackMemCache.h"

namespace Common {

class TPMemoryBlockManager;

namespace detail {
// Room for every shared pool size; the table never grows.
inline constexpr int kSharedPoolSlots = 256;
// The slot of the `probe`th try for a pool of that cell size: open addressing from
// slot cellSize / 8.
constexpr int SharedPoolSlot(int cellSize, int probe) { return (cellSize / 8 + probe) % kSharedPoolSlots; }
// The shared pool of each cell size, at its first free slot. Written under the exclusive
// registry lock once the pool is built, read without the lock.
extern std::atomic<TPMemoryBlockManager*> sharedPools[kSharedPoolSlots];
// The shared pool of that cell size from its second slot on, made when there is none.
TPMemoryBlockManager* FindOrMakeSharedPool(int cellSize);
}  // namespace detail

// A pool listed in the registry ("BlockMemManagerSync") from construction to
// destruction, with batch size 512 and cells laid out from the block start.
class TPMemoryBlockManager : public TPStackMemCache {
 public:
  explicit TPMemoryBlockManager(int cellSize);
  // Gives every block back; no thread may still use the pool's cells.
  ~TPMemoryBlockManager() override;

 private:
  struct SPRegistryLocked {};
  TPMemoryBlockManager(int cellSize, SPRegistryLocked);
  friend TPMemoryBlockManager* detail::FindOrMakeSharedPool(int cellSize);
};

// The shared pool of that cell size, made on first request; it lives until
// DeleteSharedBlockMemManagers. Inline for the usual case, the pool in its first slot:
// values and mean values ask for their pool on every make and release.
inline TPMemoryBlockManager* GetBlockMemManager(int cellSize) {
  TPMemoryBlockManager* pool =
      detail::sharedPools[detail::SharedPoolSlot(cellSize, 0)].load(std::memory_order_acquire);
  if (pool && pool->CellSize() == cellSize) return pool;
  return detail::FindOrMakeSharedPool(cellSize);
}

// The cell size of a pool for objects of type T, checked at compile time: cells
// are multiples of 8 and only cells whose size is a multiple of 16 are 16-byte
// aligned (types such as `long double` need that).
template <typename T, int CellSize = static_cast<int>(sizeof(T))>
constexpr int PoolCellSize() {
  static_assert(CellSize >= static_cast<int>(sizeof(T)), "cell smaller than the type");
  static_assert(CellSize % 8 == 0, "cell sizes are multiples of 8");
  static_assert(alignof(T) <= 8 || (alignof(T) == 16 && CellSize % 16 == 0),
                "a type that needs 16-byte alignment needs cells of a multiple of 16 bytes");
  return CellSize;
}

// Calls `visit` for every registered pool, under the shared registry lock.
void ForEachBlockMemManager(const std::function<void(TPMemoryBlockManager&)>& visit);

// Deletes the shared pools (at exit, after every thread that used them stopped).
void DeleteSharedBlockMemManagers();

}  // namespace Common
