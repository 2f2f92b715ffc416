// One cache check pass over 10,000 and 100,000 registered stores: the snapshot of their
// answers, the sort least recently used first and the walk. Value memory is just over its high
// mark; the stores belong to a database without a running thread, so each one the walk takes
// costs a failed unload request. With stores of 4 KiB the walk ends once the requested ones
// make up the distance to the low mark (about 600); with stores of 0 bytes it takes them all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "BenchCachedStore.h"
#include "HDB/Engine/THDBCachedDataObject.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace {

using BenchSupport::BenchStore;

void BM_CheckCachePass(benchmark::State& state) {
  HDB::HDBCacheSize = 32 * 1048576;
  HDB::HDBValueMemory = 20132660;  // one byte over the value high mark of 32 MiB
  HDB::TPHistoricalDataBase db(1);
  std::vector<std::unique_ptr<BenchStore>> stores;
  for (int64_t i = 0; i < state.range(0); ++i) {
    stores.push_back(std::make_unique<BenchStore>(&db));
    stores.back()->size = static_cast<int>(state.range(1));
  }
  std::minstd_rand random(7);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& store : stores) store->lastAccess = random();
    state.ResumeTiming();
    HDB::TPHistoricalDataBase::CheckCache(0, false);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  stores.clear();
  HDB::HDBValueMemory = 0;
}

BENCHMARK(BM_CheckCachePass)
    ->ArgNames({"stores", "size"})
    ->ArgsProduct({{10000, 100000}, {4096, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
