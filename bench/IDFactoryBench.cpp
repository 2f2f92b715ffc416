// Cost of one ID from the process's generator, from one thread and from
// several contending for its lock.
#include <benchmark/benchmark.h>

#include "Common/Runtime/IDFactory.h"

namespace {

void BM_NewID(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewID());
}
BENCHMARK(BM_NewID)->Threads(1)->Threads(4);

}  // namespace
