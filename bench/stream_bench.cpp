// Write throughput of the memory stream, in bytes per second: a fresh stream
// per iteration filled to a total size by writes of state.range(0) bytes
// (small writes to 8 MiB, large writes to 64 MiB), so that every capacity step
// and the reuse of cached buffers is part of the figure; the same writes over
// a stream that already has its memory show the cost of the writes alone. A
// byte vector filled the same way is the baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"

namespace {

constexpr int64_t kSmallWritesTotal = int64_t{8} << 20;
constexpr int64_t kLargeWritesTotal = int64_t{64} << 20;

int64_t TotalFor(int64_t writeSize) { return writeSize < 4096 ? kSmallWritesTotal : kLargeWritesTotal; }

void WriteAll(Common::TPMemoryStream& stream, const std::vector<uint8_t>& data, int64_t total) {
  const auto writeSize = static_cast<int64_t>(data.size());
  for (int64_t written = 0; written < total; written += writeSize) stream.Write(data.data(), writeSize);
  benchmark::DoNotOptimize(stream.Memory());
}

// Runs `fill` once per iteration with the write of state.range(0) bytes and the total.
void RunWrites(benchmark::State& state, const std::function<void(const std::vector<uint8_t>&, int64_t)>& fill) {
  const int64_t total = TotalFor(state.range(0));
  const std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) fill(data, total);
  state.SetBytesProcessed(state.iterations() * total);
}

void MemoryStreamWrites(benchmark::State& state) {
  RunWrites(state, [](const std::vector<uint8_t>& data, int64_t total) {
    Common::TPMemoryStream stream;
    WriteAll(stream, data, total);
  });
}

void MemoryStreamRewrites(benchmark::State& state) {
  Common::TPMemoryStream stream;
  stream.SetSize(TotalFor(state.range(0)));
  RunWrites(state, [&stream](const std::vector<uint8_t>& data, int64_t total) {
    stream.SetPosition(0);
    WriteAll(stream, data, total);
  });
}

void VectorWrites(benchmark::State& state) {
  RunWrites(state, [](const std::vector<uint8_t>& data, int64_t total) {
    std::vector<uint8_t> bytes;
    for (int64_t written = 0; written < total; written += static_cast<int64_t>(data.size()))
      bytes.insert(bytes.end(), data.begin(), data.end());
    benchmark::DoNotOptimize(bytes.data());
  });
}

void WriteSizes(benchmark::internal::Benchmark* run) {
  for (int64_t size : {8, 64, 512, 65536, 1 << 20}) run->Arg(size);
  run->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(MemoryStreamWrites)->Apply(WriteSizes);
BENCHMARK(MemoryStreamRewrites)->Apply(WriteSizes);
BENCHMARK(VectorWrites)->Apply(WriteSizes);
