#pragma once
// Container allocators on the block memory manager. TPMemManagerAllocator takes
// single nodes of up to 64 bytes from the shared 16-, 32- and 64-byte pools and
// everything else from the manager; TPAllocator takes all from the manager.
// Both are stateless in effect (the pool follows from the element type), so
// all allocators of one type compare equal. Any thread may allocate and free.
#include <cstddef>
#include <limits>
#include <new>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPMemoryBlockManager.h"

namespace Common {

// The largest node the allocator takes from a pool.
inline constexpr size_t kMaxPooledNodeSize = 64;

// Memory for `count` objects of `size` bytes from the manager; throws on failure.
inline void* AllocateFromManager(size_t count, size_t size) {
  if (count > std::numeric_limits<int64_t>::max() / size) throw std::bad_array_new_length();
  void* memory = BlockMemGetMem(static_cast<int64_t>(count * size));
  if (!memory) throw std::bad_alloc();
  return memory;
}

template <typename T>
class TPMemManagerAllocator {
  static_assert(alignof(T) <= 16, "blocks and pool cells are at most 16-byte aligned");

 public:
  using value_type = T;

  TPMemManagerAllocator() noexcept : pool_(GetManager(sizeof(T))) {}
  template <typename U>
  TPMemManagerAllocator(const TPMemManagerAllocator<U>&) noexcept : TPMemManagerAllocator() {}

  // The pool for nodes of `bytes`: the 16-, 32- or 64-byte pool, none above 64.
  static TPStackMemCache* GetManager(size_t bytes) {
    if (bytes <= 16) return GetBlockMemManager(16);
    if (bytes <= 32) return GetBlockMemManager(32);
    if (bytes <= kMaxPooledNodeSize) return GetBlockMemManager(64);
    return nullptr;
  }
  static void* AllocCell(TPStackMemCache* pool) { return pool->Alloc(); }
  static void FreeCell(TPStackMemCache* pool, void* cell) { pool->Free(cell); }

  T* allocate(size_t count) {
    if (count != 1 || !pool_) return static_cast<T*>(AllocateFromManager(count, sizeof(T)));
    void* cell = AllocCell(pool_);
    if (!cell) throw std::bad_alloc();
    return static_cast<T*>(cell);
  }
  void deallocate(T* object, size_t count) noexcept {
    if (count == 1 && pool_)
      FreeCell(pool_, object);
    else
      BlockMemFreeMem(object);
  }

  template <typename U>
  bool operator==(const TPMemManagerAllocator<U>&) const noexcept {
    return true;
  }

 private:
  TPStackMemCache* pool_;
};

}  // namespace Common

template <typename T>
class TPAllocator {
  static_assert(alignof(T) <= 16, "blocks are at most 16-byte aligned");

 public:
  using value_type = T;

  TPAllocator() noexcept = default;
  template <typename U>
  TPAllocator(const TPAllocator<U>&) noexcept {}

  T* allocate(size_t count) { return static_cast<T*>(Common::AllocateFromManager(count, sizeof(T))); }
  void deallocate(T* object, size_t) noexcept { Common::BlockMemFreeMem(object); }

  template <typename U>
  bool operator==(const TPAllocator<U>&) const noexcept {
    return true;
  }
};
