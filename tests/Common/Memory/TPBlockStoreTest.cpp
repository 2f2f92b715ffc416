#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Common/Memory/TPBlockStore.h"
#include "Common/Memory/TPStackMemCache.h"
#include "support/RecordingLog.h"

namespace {

using Common::SPMemBlock;
using Common::STACKMEM_BLOCKSIZE;
using Common::TPBlockStore;
using Shortage = Common::TPBlockStore::TPShortage;

constexpr size_t kBlock = STACKMEM_BLOCKSIZE;
constexpr size_t kReservedPerBlock = TPBlockStore::kReservedBytesPerBlock;

// Virtual memory that keeps the sizes it was asked to reserve (in blocks) and refuses every
// reservation larger than `largestBlocks`.
class ReserveRecordingMemory : public Platform::TPVirtualMemory {
 public:
  void* Reserve(size_t bytes) override {
    EXPECT_EQ(bytes % kReservedPerBlock, 0u);
    asked.push_back(static_cast<int>(bytes / kReservedPerBlock));
    if (bytes > largestBlocks * kReservedPerBlock) return nullptr;
    return TPVirtualMemory::Reserve(bytes);
  }
  std::vector<int> asked;
  size_t largestBlocks = SIZE_MAX / kBlock;
};

// Takes a record and gives it its memory.
SPMemBlock* TakePrepared(TPBlockStore& store) {
  Shortage shortage;
  SPMemBlock* record = store.TakeRecord(shortage);
  EXPECT_EQ(shortage, Shortage::None);
  if (record) {
    EXPECT_TRUE(store.PrepareBlock(record, false, false));
  }
  return record;
}

class BlockStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Common::kPlainAlloc) GTEST_SKIP() << "cells come from the C++ heap";
  }
  TestSupport::ScopedRecordingLog log_;
};

// Nothing is reserved before the first block is taken; each arena holds as many blocks as all
// before it; the capacity ends the growth without a further reservation.
TEST_F(BlockStore, AddsAnArenaWhenTheLastOneIsFull) {
  ReserveRecordingMemory memory;
  TPBlockStore store(8, memory, 2);
  EXPECT_EQ(store.ArenaCount(), 0);
  EXPECT_TRUE(memory.asked.empty());
  struct Step {
    int arenas;
    std::vector<int> asked;
  };
  const Step afterTake[] = {
      {1, {2}},       {1, {2}},          // the first arena: 2 blocks
      {2, {2, 2}},    {2, {2, 2}},       // as many as before: 2
      {3, {2, 2, 4}}, {3, {2, 2, 4}},    // then 4, which reaches the capacity of 8
      {3, {2, 2, 4}}, {3, {2, 2, 4}},
  };
  std::vector<SPMemBlock*> records;
  for (const Step& step : afterTake) {
    SCOPED_TRACE(records.size() + 1);
    records.push_back(TakePrepared(store));
    ASSERT_NE(records.back(), nullptr);
    EXPECT_EQ(store.ArenaCount(), step.arenas);
    EXPECT_EQ(memory.asked, step.asked);
  }
  EXPECT_EQ(store.ReservedBlocks(), 8);
  Shortage shortage;
  EXPECT_EQ(store.TakeRecord(shortage), nullptr);
  EXPECT_EQ(shortage, Shortage::NoRecordLeft);
  EXPECT_EQ(memory.asked.size(), 3u);
  // A given-back record is taken again before anything new.
  store.GiveBack(records[4]);
  EXPECT_EQ(TakePrepared(store), records[4]);
}

// Every byte of every block finds its record, in whichever arena it lies; an address outside
// the arenas finds none.
TEST_F(BlockStore, FindsTheBlockOfAnAddressInEveryArena) {
  TPBlockStore store(7, Platform::TPVirtualMemory::System(), 1);
  std::vector<SPMemBlock*> records;
  for (int i = 0; i < 7; ++i) records.push_back(TakePrepared(store));
  EXPECT_EQ(store.ArenaCount(), 4);  // 1, 1, 2, 3 (the rest of the capacity)
  for (SPMemBlock* record : records) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(store.BlockOf(record->base), record);
    EXPECT_EQ(store.BlockOf(record->base + kBlock / 2), record);
    EXPECT_EQ(store.BlockOf(record->base + kBlock - 1), record);
  }
  uint64_t outside = 0;
  EXPECT_EQ(store.BlockOf(&outside), nullptr);
  EXPECT_EQ(store.BlockOf(nullptr), nullptr);
}

// Near an address-space limit an arena is halved until the system gives it; when it gives
// nothing the pool says that the block could not be reserved, and takes one once it can.
TEST_F(BlockStore, HalvesAnArenaTheSystemRefuses) {
  ReserveRecordingMemory memory;
  TPBlockStore store(64, memory, 4);
  for (int i = 0; i < 4; ++i) ASSERT_NE(TakePrepared(store), nullptr);
  memory.largestBlocks = 1;
  ASSERT_NE(TakePrepared(store), nullptr);
  EXPECT_EQ(memory.asked, (std::vector<int>{4, 4, 2, 1}));
  EXPECT_EQ(store.ReservedBlocks(), 5);

  memory.largestBlocks = 0;
  Common::TPStackMemCache pool(32768, 0, false, &store);
  EXPECT_EQ(pool.Alloc(), nullptr);
  EXPECT_EQ(log_.Count("ReserveMemBlock failed, size 32768"), 1u);
  EXPECT_EQ(log_.Count("AllocFromBlock: Out of memory, size: 32768"), 0u);
  memory.largestBlocks = 64;
  void* cell = pool.Alloc();
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(store.BlockOf(cell)->owner, &pool);
  EXPECT_EQ(store.ReservedBlocks(), 10);  // as many blocks as before: 5
}

// A pool whose blocks lie in several arenas takes every cell back to its block.
TEST_F(BlockStore, APoolGivesBackBlocksOfEveryArena) {
  TPBlockStore store(8, Platform::TPVirtualMemory::System(), 1);
  Common::TPStackMemCache pool(32768, 0, false, &store);
  constexpr int kCells = 6 * STACKMEM_BLOCKSIZE / 32768;
  std::vector<void*> cells;
  for (int i = 0; i < kCells; ++i) cells.push_back(pool.Alloc());
  EXPECT_EQ(pool.BlockCount(), 6);
  EXPECT_EQ(store.ArenaCount(), 4);  // 1, 1, 2, 4
  for (void* cell : cells) pool.Free(cell);
  pool.DrainBatchList();
  EXPECT_EQ(pool.BlockCount(), 0);
  EXPECT_EQ(pool.AllocatedBytes(), 0);
  EXPECT_EQ(log_.Count("FreeToBlock failed"), 0u);
}

// Lookups take no lock: a thread finds the blocks of the first arena while another thread adds
// the arenas behind it.
TEST(BlockStoreThreads, FindsBlocksWhileArenasAreAdded) {
  if (Common::kPlainAlloc) GTEST_SKIP() << "cells come from the C++ heap";
  constexpr int kCapacity = 4096;
  TPBlockStore store(kCapacity, Platform::TPVirtualMemory::System(), 1);
  SPMemBlock* first = TakePrepared(store);
  ASSERT_NE(first, nullptr);
  std::atomic<bool> grown{false};
  std::thread grower([&] {
    Shortage shortage;
    for (int i = 1; i < kCapacity; ++i) store.TakeRecord(shortage);
    grown = true;
  });
  int64_t wrong = 0;
  for (int i = 0; !grown.load() || i < 1000; ++i) {
    wrong += store.BlockOf(first->base + static_cast<size_t>(i) % kBlock) != first;
  }
  grower.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(store.ReservedBlocks(), kCapacity);
  EXPECT_EQ(store.ArenaCount(), 13);  // 1, 1, 2, ..., 2048
}

}  // namespace
