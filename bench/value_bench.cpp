// Values made and released per second (doubles: a pool cell only; texts: a
// cell and a heap buffer), and sharing of a text value by its count.
#include <benchmark/benchmark.h>

#include <vector>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Values/TPValue.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;

// Makes a burst of state.range(0) values with `make`, then releases them.
template <typename Make>
void MakeAndRelease(benchmark::State& state, Make make) {
  Common::EnableThreadMemCache(true);
  const TPUTCTime time = TPUTCTime::Now(false);
  std::vector<TPValue*> values(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int64_t i = 0;
    for (TPValue*& value : values) value = make(time, i++);
    benchmark::DoNotOptimize(values.data());
    for (TPValue* value : values) TPValue::Release(value);
  }
  Common::EnableThreadMemCache(false);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Doubles(benchmark::State& state) {
  MakeAndRelease(state, [](const TPUTCTime& time, int64_t i) {
    return TPValue::NewDouble(i, time, 0, TPValueKind::Sample, static_cast<double>(i));
  });
}

void Texts(benchmark::State& state) {
  MakeAndRelease(state, [](const TPUTCTime& time, int64_t i) {
    return TPValue::NewText(i, time, 0, TPValueKind::Sample, "a short text value");
  });
}

void ShareText(benchmark::State& state) {
  TPValue* value = TPValue::NewText(1, TPUTCTime::Now(false), 0, TPValueKind::Sample, "shared");
  for (auto _ : state) {
    TPValue* shared = TPValue::Share(value);
    benchmark::DoNotOptimize(shared);
    TPValue::Release(shared);
  }
  TPValue::Release(value);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Doubles)->Arg(1024);
BENCHMARK(Texts)->Arg(1024);
BENCHMARK(ShareText);
