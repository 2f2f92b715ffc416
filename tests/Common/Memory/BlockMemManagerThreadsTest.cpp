/*
 * Puts the pools under load from several threads and checks that no cell is damaged or lost. One
 * test passes cells from a producer to a consumer through a ring of chunks, another lets a thread
 * end with cells in its cache, and the last has workers allocate, resize, free and swap blocks
 * while a collector ticks. Blocks carry tags that are compared before they are released. The
 * counters are read once the threads are joined, after a drain or collection has emptied the batch
 * lists, because waiting cells still count as allocated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPMemoryBlockManager.h"
#include "Platform/VirtualMemory.h"

namespace {

using namespace Common;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Indices of chunk buffers handed between two threads.
class ChunkQueue {
 public:
  void Push(int chunk) {
    {
      std::lock_guard lock(lock_);
      chunks_.push_back(chunk);
    }
    // Notifies after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    ready_.notify_one();
  }
  int Pop() {
    std::unique_lock lock(lock_);
    // The condition covers both a push that came before the wait and a wakeup without a push.
    ready_.wait(lock, [this] { return !chunks_.empty(); });
    const int chunk = chunks_.front();
    chunks_.pop_front();
    return chunk;
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<int> chunks_;
};

TEST(BlockMemPoolThreads, TenMillionCellsAllocatedOnOneThreadAndFreedOnAnother) {
  constexpr int kCellSize = 48;
  constexpr int kChunkCells = 10000;
  constexpr int kChunks = 1000;  // 10^7 cells
  // Bounds the memory in use: 50 chunks of 10,000 cells of 48 bytes are 24,000,000 bytes.
  constexpr int kRing = 50;      // chunks in flight at most
  TPMemoryBlockManager pool(kCellSize);
  std::vector<std::vector<void*>> ring(kRing, std::vector<void*>(kChunkCells));
  ChunkQueue empty, full;
  for (int i = 0; i < kRing; ++i) empty.Push(i);
  // Read after the ring's vectors have been built and filled with nulls, so their memory is part
  // of the starting value.
  const uint64_t residentAtStart = Platform::ResidentBytes();
  std::atomic<int64_t> peakCommitted{0};
  std::atomic<bool> allocFailed{false};
  std::atomic<int64_t> damagedCells{0};
  // Each cell carries its own tag, in the words a free overwrites.
  auto tagOf = [](int chunk, int index) { return static_cast<uint64_t>(chunk) * kChunkCells + index; };
  std::latch ringFilled(kRing);  // the consumer starts with every chunk of the ring full

  std::thread producer([&] {
    EnableThreadMemCache(true);
    for (int n = 0; n < kChunks; ++n) {
      const int chunk = empty.Pop();
      for (int i = 0; i < kChunkCells; ++i) {
        auto* cell = static_cast<uint64_t*>(pool.Alloc());
        ring[chunk][i] = cell;
        if (!cell) {
          // The null stays in the chunk and the chunk is still passed on, so the consumer skips
          // the entry and does not wait forever.
          allocFailed = true;
          continue;
        }
        cell[0] = tagOf(n, i);
        cell[1] = ~tagOf(n, i);
      }
      full.Push(chunk);
      // Only the first 50 chunks count, since a latch must not be counted below zero.
      if (n < kRing) ringFilled.count_down();
    }
    EnableThreadMemCache(false);
  });
  std::thread consumer([&] {
    EnableThreadMemCache(true);
    ringFilled.wait();
    for (int n = 0; n < kChunks; ++n) {
      const int chunk = full.Pop();
      // Only this thread writes the peak, so a separate load and store are enough. The first
      // reading comes with all 50 chunks filled.
      peakCommitted = std::max(peakCommitted.load(), pool.CommittedBytes());
      for (int i = 0; i < kChunkCells; ++i) {
        const auto* cell = static_cast<const uint64_t*>(ring[chunk][i]);
        if (!cell) continue;
        if (cell[0] != tagOf(n, i) || cell[1] != ~tagOf(n, i)) ++damagedCells;
        pool.Free(ring[chunk][i]);
      }
      empty.Push(chunk);
    }
    // Ends with its cache on: the thread's end hands the cells back.
  });
  producer.join();
  consumer.join();
  ASSERT_FALSE(allocFailed);
  EXPECT_EQ(damagedCells.load(), 0);
  if (kPlainAlloc) return;

  // Drain on the first tick, decommit on the 255 after it.
  TPMemCollector collector;
  for (int tick = 0; tick <= 255; ++tick) collector.TimerEvent();
  EXPECT_EQ(pool.AllocatedBytes(), 0);
  EXPECT_EQ(pool.BatchListCells(), 0);
  EXPECT_EQ(pool.BlockCount(), 0);
  // The latch guarantees this lower bound of 24,000,000 bytes, so the release checked below had
  // real memory to give back.
  EXPECT_GE(peakCommitted.load(), int64_t{kRing} * kChunkCells * kCellSize);
  // Sanitizers keep memory of their own, which would blur the resident size.
  if (kSanitized) return;
  // Allows 8 MB of other growth, well below the 24,000,000 bytes that the pool held at its peak.
  EXPECT_LT(Platform::ResidentBytes(), residentAtStart + (8u << 20));
}

TEST(BlockMemPoolThreads, AnEndingThreadHandsItsCachedCellsBack) {
  if (kPlainAlloc) GTEST_SKIP() << "cells come from the C++ heap";
  TPMemoryBlockManager pool(56);
  std::thread([&pool] {
    // The cache is a setting of the calling thread, so it has to be switched on in here.
    EnableThreadMemCache(true);
    std::vector<void*> cells;
    for (int i = 0; i < 10; ++i) cells.push_back(pool.Alloc());
    for (void* cell : cells) pool.Free(cell);
  }).join();
  EXPECT_GT(pool.BatchListCells(), 0);
  // Every cell still counted as allocated lies in the batch list, so none stayed behind with the
  // ended thread. The list may hold more than the ten cells used.
  EXPECT_EQ(pool.AllocatedBytes(), pool.BatchListCells() * 56);
  pool.DrainBatchList();
  EXPECT_EQ(pool.AllocatedBytes(), 0);
  EXPECT_EQ(pool.BlockCount(), 0);
}

// A live block with its size; its bytes carry the owner's tag.
struct LiveBlock {
  uint8_t* data;
  int64_t size;
  uint8_t tag;
};

// Marks the first 32 bytes and the last requested one: for 1000 bytes these are 0 to 31 and 999.
// The size must be at least 1; at 1 both writes hit the same byte.
void Stamp(const LiveBlock& block) {
  std::memset(block.data, block.tag, static_cast<size_t>(std::min<int64_t>(block.size, 32)));
  block.data[block.size - 1] = block.tag;
}

bool Intact(const LiveBlock& block) {
  for (int64_t i = 0; i < std::min<int64_t>(block.size, 32); ++i)
    if (block.data[i] != block.tag) return false;
  return block.data[block.size - 1] == block.tag;
}

// Sums the size-class pools only; large blocks are not part of it.
int64_t SizeClassAllocatedBytes() {
  int64_t total = 0;
  for (int size : kMemSizeClasses) total += MemClassPool(size).AllocatedBytes();
  return total;
}

TEST(BlockMemManagerThreads, BlocksStayIntactAcrossThreadsWhileTheCollectorRuns) {
  constexpr int kWorkers = 4;
  constexpr int kOperations = 100000;
  // Drains waiting cells first, so that the starting value can be compared with the one after the
  // final collection.
  CollectMemory();
  const int64_t allocatedAtStart = SizeClassAllocatedBytes();

  std::mutex mailboxLock;
  std::vector<LiveBlock> mailbox;  // guarded by mailboxLock: blocks changing hands
  std::atomic<bool> damaged{false};
  std::atomic<bool> stop{false};

  std::thread collectorThread([&stop] {
    TPMemCollector collector;
    while (!stop) collector.TimerEvent();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Workers 0 and 2 use the thread's cache and 1 and 3 do not, so blocks also pass between
      // threads of both kinds.
      const bool cached = w % 2 == 0;
      if (cached) EnableThreadMemCache(true);
      // A fixed seed per worker repeats its random numbers in each run; how the threads interleave
      // still varies.
      std::mt19937 random(static_cast<unsigned>(w + 1));
      std::uniform_int_distribution<int> percent(0, 99);
      std::uniform_int_distribution<int64_t> smallSize(1, 1100), anySize(1, 60000);
      std::vector<LiveBlock> live;
      auto release = [&](const LiveBlock& block) {
        if (!Intact(block)) damaged = true;
        BlockMemFreeMem(block.data);
      };
      for (int op = 0; op < kOperations; ++op) {
        const int choice = percent(random);
        // Of 100 draws, 45 allocate, 30 free, 15 resize and 10 hand a block over. A worker without
        // blocks allocates in any case.
        if (choice < 45 || live.empty()) {
          // Nine in ten sizes are small; the rest reach up to 60000 and so include large blocks
          // from the heap.
          const int64_t size = percent(random) < 90 ? smallSize(random) : anySize(random);
          LiveBlock block{static_cast<uint8_t*>(BlockMemGetMem(size)), size, static_cast<uint8_t>(random())};
          if (!block.data) {
            damaged = true;
            continue;
          }
          Stamp(block);
          live.push_back(block);
          if (live.size() > 200) {
            release(live.front());
            live.erase(live.begin());
          }
          continue;
        }
        const size_t index = static_cast<size_t>(random()) % live.size();
        LiveBlock& block = live[index];
        if (choice < 75) {
          release(block);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
        } else if (choice < 90) {
          // Checked before the resize, because the last tagged byte is found through the old size.
          if (!Intact(block)) damaged = true;
          block.size = percent(random) < 90 ? smallSize(random) : anySize(random);
          block.data = static_cast<uint8_t*>(BlockMemReallocMem(block.data, block.size));
          Stamp(block);
        } else {
          // Hand one block to whichever thread looks next, take one if there is one.
          std::lock_guard lock(mailboxLock);
          // The block is a reference into live, so it is copied out before the erase shifts the
          // elements.
          mailbox.push_back(block);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
          // With two entries the front one is not the block just added. One entry stays behind for
          // the next worker, so the mailbox never holds more than one between operations.
          if (mailbox.size() > 1) {
            live.push_back(mailbox.front());
            mailbox.erase(mailbox.begin());
          }
        }
        if (cached && op % 10000 == 0) FlushThreadMemCache();
      }
      for (const LiveBlock& block : live) release(block);
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Set only after the workers are done, so the collector ticks throughout their work. Once it is
  // joined too, the mailbox can be read without its lock.
  stop = true;
  collectorThread.join();
  for (const LiveBlock& block : mailbox) {
    if (!Intact(block)) damaged = true;
    BlockMemFreeMem(block.data);
  }
  EXPECT_FALSE(damaged);
  CollectMemory();
  if (!kPlainAlloc) {
    // The workers' caches were handed back when their threads ended, so after the collection a
    // difference would be a lost cell.
    EXPECT_EQ(SizeClassAllocatedBytes(), allocatedAtStart);
  }
}

}  // namespace
