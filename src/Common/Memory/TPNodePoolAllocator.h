#pragma once
// A container allocator whose single nodes come from the shared pool of exactly their size
// (rounded up to 8 bytes), where TPMemManagerAllocator rounds them up to 16, 32 or 64 bytes. A
// list node of a 24-byte element is 40 bytes here and takes a 40-byte cell instead of a 64-byte
// one. Nodes above 64 bytes and arrays come from the manager. Stateless in effect (the pool
// follows from the element type). Any thread may allocate and free.
#include <cstddef>
#include <new>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Memory/TPMemoryBlockManager.h"

namespace Common {

// The cell size of the node pool for `bytes`, 0 when such nodes are not pooled.
constexpr int NodePoolCellSize(size_t bytes) {
  if (bytes > kMaxPooledNodeSize) return 0;
  const size_t rounded = (bytes + 7) / 8 * 8;
  return static_cast<int>(rounded < MIN_STACK_MEM_SIZE ? MIN_STACK_MEM_SIZE : rounded);
}

template <typename T>
class TPNodePoolAllocator {
  static_assert(alignof(T) <= 16, "blocks and pool cells are at most 16-byte aligned");
  // A 16-byte aligned type has a size that is a multiple of 16, and so has its cell.
  static_assert(alignof(T) <= 8 || NodePoolCellSize(sizeof(T)) % 16 == 0 || NodePoolCellSize(sizeof(T)) == 0);

 public:
  using value_type = T;

  TPNodePoolAllocator() noexcept : pool_(GetManager()) {}
  template <typename U>
  TPNodePoolAllocator(const TPNodePoolAllocator<U>&) noexcept : TPNodePoolAllocator() {}

  // The pool of this node size, or none above 64 bytes.
  static TPMemoryBlockManager* GetManager() {
    constexpr int cellSize = NodePoolCellSize(sizeof(T));
    return cellSize ? GetBlockMemManager(cellSize) : nullptr;
  }

  T* allocate(size_t count) {
    if (count != 1 || !pool_) return static_cast<T*>(AllocateFromManager(count, sizeof(T)));
    void* cell = pool_->Alloc();
    if (!cell) throw std::bad_alloc();
    return static_cast<T*>(cell);
  }
  void deallocate(T* object, size_t count) noexcept {
    if (count == 1 && pool_)
      pool_->Free(object);
    else
      BlockMemFreeMem(object);
  }

  template <typename U>
  bool operator==(const TPNodePoolAllocator<U>&) const noexcept {
    return true;
  }

 private:
  TPMemoryBlockManager* pool_;
};

}  // namespace Common
