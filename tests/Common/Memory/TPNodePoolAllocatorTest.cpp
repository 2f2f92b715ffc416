#include "Common/Memory/TPNodePoolAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>

namespace {

using Common::NodePoolCellSize;
using Common::TPNodePoolAllocator;

TEST(NodePoolCellSize, RoundsUpToEightBytesUpTo64) {
  const struct {
    size_t bytes;
    int cell;
  } cases[] = {{1, 16}, {16, 16}, {17, 24}, {24, 24}, {33, 40}, {40, 40}, {41, 48}, {57, 64}, {64, 64}, {65, 0}, {4096, 0}};
  for (const auto& c : cases) EXPECT_EQ(NodePoolCellSize(c.bytes), c.cell) << c.bytes << " bytes";
}

struct Record24 {
  int64_t a, b, c;
};

// Nodes of a list of 24-byte records are 40 bytes: they take 40-byte cells, never the 64-byte
// pool, and every cell goes back with the list.
TEST(TPNodePoolAllocator, ListNodesTakeCellsOfTheirOwnSize) {
  if (Common::kPlainAlloc) GTEST_SKIP() << "cells come from the C++ heap";
  ASSERT_FALSE(Common::ThreadMemCacheEnabled());  // cells are then counted one by one
  constexpr size_t kNodeBytes = 2 * sizeof(void*) + sizeof(Record24);
  ASSERT_EQ(NodePoolCellSize(kNodeBytes), 40);
  Common::TPMemoryBlockManager* nodes = Common::GetBlockMemManager(40);
  Common::TPMemoryBlockManager* wide = Common::GetBlockMemManager(64);
  const int64_t nodesBefore = nodes->AllocatedBytes();
  const int64_t wideBefore = wide->AllocatedBytes();
  constexpr int kEntries = 1000;
  {
    std::list<Record24, TPNodePoolAllocator<Record24>> list;
    for (int i = 0; i < kEntries; ++i) list.push_back({i, -i, 2 * i});
    EXPECT_EQ(nodes->AllocatedBytes() - nodesBefore, int64_t{kEntries} * 40);
    EXPECT_EQ(wide->AllocatedBytes(), wideBefore);
    int64_t sum = 0;
    for (const Record24& r : list) sum += r.a + r.b + r.c;
    EXPECT_EQ(sum, int64_t{2} * (kEntries - 1) * kEntries / 2);
  }
  EXPECT_EQ(nodes->AllocatedBytes(), nodesBefore);
}

// Arrays and nodes above 64 bytes come from the manager, not from a node pool.
TEST(TPNodePoolAllocator, ArraysAndLargeNodesComeFromTheManager) {
  struct Large {
    char bytes[80];
  };
  EXPECT_EQ(TPNodePoolAllocator<Large>::GetManager(), nullptr);
  TPNodePoolAllocator<Record24> allocator;
  Record24* array = allocator.allocate(3);
  ASSERT_NE(array, nullptr);
  EXPECT_GE(Common::BlockMemSize(array), static_cast<int64_t>(3 * sizeof(Record24)));
  allocator.deallocate(array, 3);
}

}  // namespace
