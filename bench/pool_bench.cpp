// Allocate/free pairs per second of a cell pool (40-byte cells, the value
// pool's size), of the block memory manager (a 40-byte request) and of
// malloc/free: on one thread in bursts (for the pool also with the thread's
// caches off), and with the allocations on one thread and the frees on another.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPMemoryBlockManager.h"

namespace {

constexpr int kCellSize = 40;

struct PoolCells {
  static void* Get() { return Pool().Alloc(); }
  static void Put(void* cell) { Pool().Free(cell); }
  static Common::TPMemoryBlockManager& Pool() {
    static Common::TPMemoryBlockManager* pool = Common::GetBlockMemManager(kCellSize);
    return *pool;
  }
};

struct ManagerBlocks {
  static void* Get() { return Common::BlockMemGetMem(kCellSize); }
  static void Put(void* block) { Common::BlockMemFreeMem(block); }
};

struct MallocBlocks {
  static void* Get() { return std::malloc(kCellSize); }
  static void Put(void* block) { std::free(block); }
};

// Allocates a burst of state.range(0) blocks, then frees them, per iteration. Without the
// thread's caches every allocation and free takes the pool's lock and goes to the blocks, each
// free finding its block from the cell's address (a burst of 10^6 cells spans three arenas).
template <typename Allocator, bool kCached = true>
void OneThread(benchmark::State& state) {
  Common::EnableThreadMemCache(kCached);
  std::vector<void*> blocks(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (void*& block : blocks) block = Allocator::Get();
    benchmark::DoNotOptimize(blocks.data());
    for (void* block : blocks) Allocator::Put(block);
  }
  Common::EnableThreadMemCache(false);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A single-producer, single-consumer ring of block pointers.
class Ring {
 public:
  void Push(void* block) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    while (tail - head_.load(std::memory_order_acquire) == kSize) {
    }
    slots_[tail % kSize] = block;
    tail_.store(tail + 1, std::memory_order_release);
  }
  void* Pop() {
    const size_t head = head_.load(std::memory_order_relaxed);
    while (tail_.load(std::memory_order_acquire) == head) {
    }
    void* block = slots_[head % kSize];
    head_.store(head + 1, std::memory_order_release);
    return block;
  }

 private:
  static constexpr size_t kSize = 4096;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) void* slots_[kSize];
};

// Thread 0 allocates and hands each block over; thread 1 frees it. Both run
// the same number of iterations, so the ring is empty at the end.
template <typename Allocator>
void AcrossThreads(benchmark::State& state) {
  static Ring ring;
  Common::EnableThreadMemCache(true);
  const bool producer = state.thread_index() == 0;
  for (auto _ : state) {
    if (producer)
      ring.Push(Allocator::Get());
    else
      Allocator::Put(ring.Pop());
  }
  Common::EnableThreadMemCache(false);
  if (producer) state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OneThread<PoolCells>)->Arg(1)->Arg(1000);
BENCHMARK(OneThread<PoolCells, false>)->Arg(1000)->Arg(1000000);
BENCHMARK(OneThread<ManagerBlocks>)->Arg(1)->Arg(1000);
BENCHMARK(OneThread<MallocBlocks>)->Arg(1)->Arg(1000);
BENCHMARK(AcrossThreads<PoolCells>)->Threads(2)->UseRealTime();
BENCHMARK(AcrossThreads<ManagerBlocks>)->Threads(2)->UseRealTime();
BENCHMARK(AcrossThreads<MallocBlocks>)->Threads(2)->UseRealTime();

}  // namespace
