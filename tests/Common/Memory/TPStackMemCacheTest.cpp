#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Common/Memory/TPStackMemCache.h"
#include "support/RecordingLog.h"

namespace {

using Common::SPMemBlock;
using Common::STACKMEM_BLOCKSIZE;
using Common::TPBlockStore;
using Common::TPStackMemCache;

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Switches the test thread's cell caches on for one scope.
struct ThreadCacheOn {
  ThreadCacheOn() { Common::EnableThreadMemCache(true); }
  ~ThreadCacheOn() { Common::EnableThreadMemCache(false); }
};

// Virtual memory whose commits can be made to fail.
class FailingMemory : public Platform::TPVirtualMemory {
 public:
  bool Commit(void* address, size_t bytes) override {
    return !failCommits && TPVirtualMemory::Commit(address, bytes);
  }
  bool failCommits = false;
};

// Virtual memory that keeps the ranges whose memory it was asked to discard.
class DiscardRecordingMemory : public Platform::TPVirtualMemory {
 public:
  void Discard(void* address, size_t bytes) override {
    discarded.push_back(address);
    EXPECT_EQ(bytes, static_cast<size_t>(Common::kCellStateBytes));
    TPVirtualMemory::Discard(address, bytes);
  }
  std::vector<void*> discarded;
};

// Virtual memory that keeps the ranges it was asked to populate.
class PopulateRecordingMemory : public Platform::TPVirtualMemory {
 public:
  void Populate(void* address, size_t bytes) override {
    populated.push_back(address);
    EXPECT_EQ(bytes, static_cast<size_t>(STACKMEM_BLOCKSIZE));
    TPVirtualMemory::Populate(address, bytes);
  }
  std::vector<void*> populated;
};

// Trim steps until every block given back by then is decommitted.
void TrimUntilDecommitted(TPBlockStore& store) {
  for (int i = 0; i < TPBlockStore::kGivenBackCountdown; ++i) store.TrimFreeBlocks();
}

// Returns the cells in the calling thread's cache and in the batch list to their blocks.
void ReturnToBlocks(TPStackMemCache& pool) {
  pool.FlushThreadCache();
  pool.DrainBatchList();
}

// Pools on a small private block store, so blocks and records can be followed.
class StackMemCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Common::kPlainAlloc) GTEST_SKIP() << "cells come from the C++ heap";
  }
  // Allocates n cells with the thread's caches off.
  static std::vector<void*> AllocCells(TPStackMemCache& pool, int n) {
    std::vector<void*> cells;
    for (int i = 0; i < n; ++i) cells.push_back(pool.Alloc());
    return cells;
  }
  TPBlockStore store_{4};
  TestSupport::ScopedRecordingLog log_;
};

struct LayoutCase {
  int cellSize;
  bool aligned;
  uint32_t cells;
  bool shifted;  // cells start 8 bytes after a 16-byte boundary, else from the block start
  const char* why;
};

TEST_F(StackMemCache, LaysCellsOutInTheirBlock) {
  const LayoutCase cases[] = {
      {32, true, 8191, true, "no room for the shift: one cell goes"},
      {16, true, 16383, true, "no room for the shift: one cell goes"},
      {48, true, 5461, true, "the leftover of 16 bytes holds the shift"},
      {24, true, 10922, false, "not a multiple of 16: aligned layout does not apply"},
      {64, false, 4096, false, "plain layout"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.why);
    TPStackMemCache pool(c.cellSize, 0, c.aligned, &store_);
    std::vector<void*> cells = AllocCells(pool, static_cast<int>(c.cells));
    const SPMemBlock* block = store_.BlockOf(cells[0]);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->cells, c.cells);
    EXPECT_EQ(block->free, 0u);
    std::sort(cells.begin(), cells.end());
    EXPECT_EQ(std::adjacent_find(cells.begin(), cells.end()), cells.end());
    for (void* cell : cells) {
      ASSERT_EQ(store_.BlockOf(cell), block);
      EXPECT_EQ(Address(cell) % 16, c.shifted ? 8u : (c.cellSize % 16 ? Address(cell) % 16 : 0u));
      EXPECT_EQ(Address(cell) % 8, 0u);
    }
    const uintptr_t base = Address(block->base);
    if (c.shifted)
      EXPECT_LE(Address(cells.back()) + c.cellSize, base + STACKMEM_BLOCKSIZE - 8);
    else
      EXPECT_EQ(Address(cells.front()), base);
    // The next cell needs a second block.
    void* more = pool.Alloc();
    EXPECT_NE(store_.BlockOf(more), block);
    EXPECT_EQ(pool.BlockCount(), 2);
  }
}

TEST_F(StackMemCache, HandsOverAFullBatchOnly) {
  constexpr int kBatch = 8;
  TPStackMemCache pool(48, kBatch, false, &store_);
  std::vector<void*> cells = AllocCells(pool, kBatch);
  ThreadCacheOn cache;
  for (int i = 0; i < kBatch - 1; ++i) pool.Free(cells[i]);
  EXPECT_EQ(pool.BatchListCells(), 0);
  pool.Free(cells[kBatch - 1]);
  EXPECT_EQ(pool.BatchListCells(), kBatch);
  EXPECT_EQ(pool.AllocatedBytes(), kBatch * 48);

  // An empty cache takes the batch back before it touches the blocks.
  void* cell = pool.Alloc();
  EXPECT_EQ(pool.BatchListCells(), 0);
  EXPECT_EQ(pool.AllocatedBytes(), kBatch * 48);
  EXPECT_NE(std::find(cells.begin(), cells.end(), cell), cells.end());
}

TEST_F(StackMemCache, RefillsThreeQuartersOfABatchFromTheBlocks) {
  TPStackMemCache pool(48, 8, false, &store_);
  ThreadCacheOn cache;
  ASSERT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.AllocatedBytes(), 6 * 48);
  EXPECT_EQ(pool.FreeCells(), STACKMEM_BLOCKSIZE / 48 - 6);
  // Flushing hands the five cells left in the cache over as one batch.
  pool.FlushThreadCache();
  EXPECT_EQ(pool.BatchListCells(), 5);
  pool.DrainBatchList();
  EXPECT_EQ(pool.AllocatedBytes(), 48);
}

TEST_F(StackMemCache, CellsFreedOnOneThreadAreHandedOutOnAnother) {
  constexpr int kBatch = 8;
  constexpr int kCells = 3 * kBatch + 3;  // three full batches and a flushed rest
  TPStackMemCache pool(48, kBatch, false, &store_);
  std::vector<void*> cells = AllocCells(pool, kCells);
  std::thread freer([&] {
    ThreadCacheOn cache;
    for (void* cell : cells) EXPECT_TRUE(pool.Free(cell));
  });
  freer.join();
  EXPECT_EQ(pool.BatchListCells(), kCells);

  // Twice round: the second time the batches travel in magazines the first round gave back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<void*> taken;
    {
      ThreadCacheOn cache;
      for (int i = 0; i < kCells; ++i) taken.push_back(pool.Alloc());
      EXPECT_EQ(pool.BatchListCells(), 0);
      EXPECT_EQ(pool.AllocatedBytes(), kCells * 48);  // nothing new from the blocks
      for (void* cell : taken) EXPECT_TRUE(pool.Free(cell));
    }
    std::vector<void*> sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    std::vector<void*> expected = cells;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);  // each freed cell handed out once
    EXPECT_EQ(pool.BatchListCells(), kCells);
  }
  pool.DrainBatchList();
  EXPECT_EQ(pool.AllocatedBytes(), 0);
  EXPECT_EQ(pool.BlockCount(), 0);
  EXPECT_EQ(log_.Count("FreeToBlock failed"), 0u);
}

TEST_F(StackMemCache, ADeletedPoolsSlotIsReusedWithoutItsCachedCells) {
  ThreadCacheOn cache;
  auto* old = new TPStackMemCache(48, 8, false, &store_);
  ASSERT_NE(old->Alloc(), nullptr);  // five more cells stay in this thread's cache
  const int slot = old->CacheSlot();
  delete old;
  TPStackMemCache pool(48, 8, false, &store_);
  EXPECT_EQ(pool.CacheSlot(), slot);
  ASSERT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.AllocatedBytes(), 6 * 48);  // its own refill, not the old pool's cells
}

TEST_F(StackMemCache, WithoutThreadCacheGoesStraightToTheBlocks) {
  TPStackMemCache pool(48, 0, false, &store_);
  void* cell = pool.Alloc();
  EXPECT_EQ(pool.AllocatedBytes(), 48);
  EXPECT_EQ(pool.FreeCells(), STACKMEM_BLOCKSIZE / 48 - 1);
  pool.Free(cell);
  EXPECT_EQ(pool.AllocatedBytes(), 0);
  EXPECT_EQ(pool.BatchListCells(), 0);
  EXPECT_EQ(pool.BlockCount(), 0);
}

TEST_F(StackMemCache, LargeCellsWaitInTheBatchListUntilADrain) {
  TPStackMemCache pool(32768, 0, false, &store_);
  EXPECT_EQ(pool.CacheSlot(), 0);
  ThreadCacheOn cache;  // has no effect on a pool without cache slot
  void* first = pool.Alloc();
  void* second = pool.Alloc();
  pool.Free(first);
  pool.Free(second);
  EXPECT_EQ(pool.BatchListCells(), 2);
  EXPECT_EQ(pool.AllocatedBytes(), 2 * 32768);
  EXPECT_EQ(pool.Alloc(), second);  // waiting cells are handed out again, newest first
  pool.Free(second);
  pool.DrainBatchList();
  EXPECT_EQ(pool.BatchListCells(), 0);
  EXPECT_EQ(pool.AllocatedBytes(), 0);
  EXPECT_EQ(pool.BlockCount(), 0);
}

TEST_F(StackMemCache, GivesTheLastBlockBackAndReusesIt) {
  TPStackMemCache pool(48, 0, false, &store_);
  void* cell = pool.Alloc();
  SPMemBlock* block = store_.BlockOf(cell);
  EXPECT_EQ(store_.BlockUsedVirtual(), static_cast<uint64_t>(STACKMEM_BLOCKSIZE));
  pool.Free(cell);
  EXPECT_EQ(pool.BlockCount(), 0);
  EXPECT_EQ(pool.CommittedBytes(), 0);
  EXPECT_EQ(block->countdown, TPBlockStore::kGivenBackCountdown);
  EXPECT_TRUE(block->committed);

  // The newest given-back record is reused, still committed.
  void* again = pool.Alloc();
  EXPECT_EQ(store_.BlockOf(again), block);
  EXPECT_EQ(block->countdown, 0);
  EXPECT_EQ(store_.BlockUsedVirtual(), static_cast<uint64_t>(STACKMEM_BLOCKSIZE));
}

// The block's cell states stay readable; their memory goes back with the block's.
TEST_F(StackMemCache, DecommitsAGivenBackBlockOnThe255thTrim) {
  DiscardRecordingMemory memory;
  TPBlockStore store(4, memory);
  TPStackMemCache pool(48, 0, false, &store);
  void* cell = pool.Alloc();
  SPMemBlock* block = store.BlockOf(cell);
  pool.Free(cell);
  for (int i = 0; i < 254; ++i) store.TrimFreeBlocks();
  EXPECT_EQ(block->countdown, 1);
  EXPECT_TRUE(block->committed);
  EXPECT_TRUE(memory.discarded.empty());
  store.TrimFreeBlocks();
  EXPECT_EQ(block->countdown, 0);
  EXPECT_FALSE(block->committed);
  EXPECT_EQ(memory.discarded, std::vector<void*>{block->states});

  // Reused later, the block is committed again (and writable).
  auto* reused = static_cast<uint64_t*>(pool.Alloc());
  EXPECT_EQ(store.BlockOf(reused), block);
  EXPECT_TRUE(block->committed);
  reused[5] = 42;
  EXPECT_EQ(reused[5], 42u);
  EXPECT_EQ(store.BlockUsedVirtual(), static_cast<uint64_t>(STACKMEM_BLOCKSIZE));
}

TEST_F(StackMemCache, ReportsOutOfMemoryOncePerPool) {
  TPBlockStore oneBlock(1);
  TPStackMemCache pool(32768, 0, false, &oneBlock);
  for (int i = 0; i < STACKMEM_BLOCKSIZE / 32768; ++i) ASSERT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.Alloc(), nullptr);
  EXPECT_EQ(log_.Count("AllocFromBlock: Out of memory, size: 32768"), 1u);
}

// A commit the system refuses leaves nothing behind, whether it is for the cell states of the
// first arena or for the memory of a block the trim decommitted; the next request is served.
TEST_F(StackMemCache, FailedBlockSetUpLeavesNothingBehind) {
  struct Case {
    bool decommitted;  // a block was taken, given back and decommitted before
    const char* why;
  };
  const Case cases[] = {
      {false, "the first arena's cell states"},
      {true, "a decommitted block's memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t failedBefore = log_.Count("ReserveMemBlock failed, size 48");
    FailingMemory memory;
    TPBlockStore oneBlock(1, memory);
    TPStackMemCache pool(48, 0, false, &oneBlock);
    const SPMemBlock* record = nullptr;
    if (c.decommitted) {
      void* cell = pool.Alloc();
      record = oneBlock.BlockOf(cell);
      ASSERT_TRUE(pool.Free(cell));
      TrimUntilDecommitted(oneBlock);
      ASSERT_FALSE(record->committed);
    }
    memory.failCommits = true;
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_EQ(log_.Count("ReserveMemBlock failed, size 48"), failedBefore + 1);
    EXPECT_EQ(pool.BlockCount(), 0);
    EXPECT_EQ(pool.CommittedBytes(), 0);
    EXPECT_EQ(pool.FreeCells(), 0);
    EXPECT_EQ(oneBlock.ArenaCount(), c.decommitted ? 1 : 0);  // a refused arena is given back
    EXPECT_EQ(oneBlock.BlockUsedVirtual(), c.decommitted ? static_cast<uint64_t>(STACKMEM_BLOCKSIZE) : 0u);

    // The only record of the store serves the next request.
    memory.failCommits = false;
    void* cell = pool.Alloc();
    ASSERT_NE(cell, nullptr);
    if (record) {
      EXPECT_EQ(oneBlock.BlockOf(cell), record);
    }
    EXPECT_EQ(pool.BlockCount(), 1);
    EXPECT_EQ(log_.Count("AllocFromBlock: Out of memory, size: 48"), 0u);
  }
}

// A pool's first block faults page by page; a further block, which the pool will fill, is brought
// in at once. Memory still committed (a block given back and taken again) is not asked for twice.
TEST_F(StackMemCache, PopulatesTheBlocksAfterAPoolsFirst) {
  PopulateRecordingMemory memory;
  TPBlockStore store(3, memory);
  TPStackMemCache pool(32768, 0, false, &store);
  constexpr int kCellsPerBlock = STACKMEM_BLOCKSIZE / 32768;
  std::vector<void*> first = AllocCells(pool, kCellsPerBlock);
  EXPECT_TRUE(memory.populated.empty());
  void* second = pool.Alloc();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(memory.populated.size(), 1u);
  EXPECT_EQ(memory.populated[0], store.BlockOf(second)->base);

  pool.Free(second);  // the second block goes back, still committed
  pool.DrainBatchList();
  EXPECT_EQ(pool.BlockCount(), 1);
  ASSERT_NE(pool.Alloc(), nullptr);
  EXPECT_EQ(pool.BlockCount(), 2);
  EXPECT_EQ(memory.populated.size(), 1u);
}

TEST_F(StackMemCache, RefusesCellsOfNoBlockOfThePool) {
  TPStackMemCache pool(48, 0, false, &store_);
  TPStackMemCache other(48, 0, false, &store_);
  void* mine = pool.Alloc();
  void* foreign = other.Alloc();
  uint64_t outside[8];
  pool.Free(foreign);
  pool.Free(outside);
  EXPECT_EQ(log_.Count("FreeToBlock failed"), 2u);
  EXPECT_EQ(pool.AllocatedBytes(), 48);
  EXPECT_EQ(other.AllocatedBytes(), 48);
  pool.Free(mine);
  pool.Free(mine);  // a second free of the same cell, whose block went back with the first
  EXPECT_EQ(log_.Count("FreeToBlock failed"), 3u);
  EXPECT_EQ(pool.AllocatedBytes(), 0);
}

// A new block hands its cells out in address order; a cell behind the last one handed out was
// never live and is refused, the block's count untouched.
TEST_F(StackMemCache, RefusesACellOfItsBlockNeverHandedOut) {
  TPStackMemCache pool(48, 0, false, &store_);
  auto* first = static_cast<uint8_t*>(pool.Alloc());
  auto* second = static_cast<uint8_t*>(pool.Alloc());
  EXPECT_EQ(second, first + 48);
  const SPMemBlock* block = store_.BlockOf(first);
  const uint32_t free = block->free;
  pool.Free(second + 48);
  EXPECT_EQ(log_.Count("FreeToBlock failed"), 1u);
  EXPECT_EQ(block->free, free);
  pool.Free(second);
  pool.Free(first);
  EXPECT_EQ(log_.Count("FreeToBlock failed"), 1u);
  EXPECT_EQ(pool.BlockCount(), 0);
}

struct DoubleFreeCase {
  int cellSize;
  bool threadCache;
  const char* why;
};

// Cell sizes and paths of a free: straight to the blocks, through the thread's cache, through
// the batch list.
const DoubleFreeCase kDoubleFreeCases[] = {
    {16, false, "smallest cells, straight to the blocks"},
    {16, true, "smallest cells, through the thread's cache"},
    {48, false, "straight to the blocks"},
    {48, true, "through the thread's cache"},
    {32768, true, "no cache slot: through the batch list"},
};

TEST_F(StackMemCache, RefusesASecondFreeWhileTheBlockHasLiveCells) {
  for (const DoubleFreeCase& c : kDoubleFreeCases) {
    SCOPED_TRACE(c.why);
    const size_t refusedBefore = log_.Count("FreeToBlock failed");
    Common::EnableThreadMemCache(c.threadCache);
    {
      TPStackMemCache pool(c.cellSize, 8, false, &store_);
      std::vector<void*> live = AllocCells(pool, 3);
      ASSERT_EQ(store_.BlockOf(live[0]), store_.BlockOf(live[2]));
      EXPECT_TRUE(pool.Free(live[1]));
      EXPECT_FALSE(pool.Free(live[1]));
      EXPECT_EQ(log_.Count("FreeToBlock failed"), refusedBefore + 1);
      live.erase(live.begin() + 1);

      // More cells than a block holds: none is handed out twice or while still in use.
      std::vector<void*> cells = AllocCells(pool, STACKMEM_BLOCKSIZE / c.cellSize + 8);
      cells.insert(cells.end(), live.begin(), live.end());
      std::sort(cells.begin(), cells.end());
      EXPECT_EQ(std::adjacent_find(cells.begin(), cells.end()), cells.end());
      // Handing a cell out clears its free state: each frees once.
      EXPECT_EQ(std::count_if(cells.begin(), cells.end(), [&pool](void* cell) { return !pool.Free(cell); }), 0);
      EXPECT_EQ(log_.Count("FreeToBlock failed"), refusedBefore + 1);
    }
    Common::EnableThreadMemCache(false);
  }
}

// Where a free points that a pool refuses without touching the cell: its block was never
// committed, was decommitted, or no pool holds it, or the cell was never handed out. `live`
// gets the cells of the pool to free afterwards.
struct RefusedPlaceCase {
  void* (*address)(TPBlockStore& store, TPStackMemCache& pool, std::vector<void*>& live);
  const char* why;
};

const RefusedPlaceCase kRefusedPlaces[] = {
    {[](TPBlockStore& store, TPStackMemCache& pool, std::vector<void*>& live) -> void* {
       live.push_back(pool.Alloc());
       // The arena's next block: its record was never taken.
       uint8_t* address = store.BlockOf(live[0])->base + STACKMEM_BLOCKSIZE;
       EXPECT_FALSE(store.BlockOf(address)->committed);
       return address;
     },
     "a block of the arena that was never committed"},
    {[](TPBlockStore& store, TPStackMemCache& pool, std::vector<void*>&) -> void* {
       void* cell = pool.Alloc();
       EXPECT_TRUE(pool.Free(cell));
       ReturnToBlocks(pool);
       TrimUntilDecommitted(store);
       EXPECT_FALSE(store.BlockOf(cell)->committed);
       return cell;
     },
     "a second free once the trim has decommitted the block"},
    {[](TPBlockStore& store, TPStackMemCache& pool, std::vector<void*>&) -> void* {
       void* cell = nullptr;
       {
         TPStackMemCache deleted(pool.CellSize(), pool.BatchSize(), false, &store);
         cell = deleted.Alloc();
       }
       EXPECT_TRUE(store.BlockOf(cell)->committed);
       return cell;
     },
     "a cell still in use when its pool was deleted"},
    {[](TPBlockStore& store, TPStackMemCache& pool, std::vector<void*>& live) -> void* {
       live.push_back(pool.Alloc());
       return store.BlockOf(live[0])->unused;
     },
     "a cell of the pool's block never handed out"},
};

TEST_F(StackMemCache, RefusesCellsNoPoolHandedOut) {
  for (const DoubleFreeCase& c : kDoubleFreeCases) {
    for (const RefusedPlaceCase& place : kRefusedPlaces) {
      SCOPED_TRACE(std::string(c.why) + ", " + place.why);
      const size_t refusedBefore = log_.Count("FreeToBlock failed");
      Common::EnableThreadMemCache(c.threadCache);
      {
        TPBlockStore store(4);
        TPStackMemCache pool(c.cellSize, 8, false, &store);
        std::vector<void*> live;
        void* address = place.address(store, pool, live);
        const int64_t allocated = pool.AllocatedBytes();
        EXPECT_FALSE(pool.Free(address));
        EXPECT_EQ(log_.Count("FreeToBlock failed"), refusedBefore + 1);
        EXPECT_EQ(pool.AllocatedBytes(), allocated);
        // Nothing of the refused free reaches the blocks: the pool's own cells go back in full.
        for (void* cell : live) EXPECT_TRUE(pool.Free(cell));
        ReturnToBlocks(pool);
        EXPECT_EQ(pool.BlockCount(), 0);
        EXPECT_EQ(pool.AllocatedBytes(), 0);
        EXPECT_EQ(log_.Count("FreeToBlock failed"), refusedBefore + 1);
      }
      Common::EnableThreadMemCache(false);
    }
  }
}

// Whether a cell is free is kept outside it: a live cell frees whatever its bytes hold, the
// bytes of a freed cell of the pool among them, and a second free is refused all the same.
TEST_F(StackMemCache, FreesALiveCellWhateverItHolds) {
  for (const DoubleFreeCase& c : kDoubleFreeCases) {
    SCOPED_TRACE(c.why);
    const size_t refusedBefore = log_.Count("FreeToBlock failed");
    Common::EnableThreadMemCache(c.threadCache);
    {
      TPStackMemCache pool(c.cellSize, 8, false, &store_);
      std::vector<void*> cells = AllocCells(pool, 3);
      auto* freed = static_cast<uint64_t*>(cells[0]);
      freed[1] = 0xB7E31C5AF09D6E48;  // a value a pool might mark its free cells with
      ASSERT_TRUE(pool.Free(freed));
      auto* live = static_cast<uint64_t*>(cells[1]);
      const uint64_t contents[][2] = {
          {freed[0], freed[1]},  // what the freed cell holds now
          {0, 0},
          {~uint64_t{0}, ~uint64_t{0}},
          {static_cast<uint64_t>(Address(live)), static_cast<uint64_t>(Address(live))},
      };
      for (const auto& content : contents) {
        live[0] = content[0];
        live[1] = content[1];
        EXPECT_TRUE(pool.Free(live));
        EXPECT_FALSE(pool.Free(live));
        live = static_cast<uint64_t*>(pool.Alloc());
        ASSERT_NE(live, nullptr);
      }
      EXPECT_EQ(log_.Count("FreeToBlock failed"), refusedBefore + std::size(contents));
      EXPECT_TRUE(pool.Free(live));
      EXPECT_TRUE(pool.Free(cells[2]));
      pool.FlushThreadCache();
      pool.DrainBatchList();
      EXPECT_EQ(pool.AllocatedBytes(), 0);
      EXPECT_EQ(log_.Count("FreeToBlock failed"), refusedBefore + std::size(contents));
    }
    Common::EnableThreadMemCache(false);
  }
}

TEST(StackMemCacheDeathTest, RefusesCellSizesOutsideTheLimits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int cellSize : {8, 20, 1028}) {
    SCOPED_TRACE(cellSize);
    EXPECT_DEATH(TPStackMemCache pool(cellSize), "cell size");
  }
}

}  // namespace
