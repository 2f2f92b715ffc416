// Checksum throughput over one 64 MiB buffer: our CRC-32 and CRC-16 beside
// zlib's crc32, which our CRC-32 is built on.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"

namespace {

constexpr int32_t kBufferBytes = 64 << 20;

const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(kBufferBytes);
    std::mt19937 rng(1);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
  }();
  return buffer;
}

// Checksums the whole buffer once per iteration.
template <typename Checksum>
void BM_Checksum(benchmark::State& state, Checksum checksum) {
  const std::vector<uint8_t>& buffer = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(checksum(buffer.data()));
  state.SetBytesProcessed(state.iterations() * int64_t{kBufferBytes});
}

BENCHMARK_CAPTURE(BM_Checksum, Crc32Update, [](const uint8_t* data) {
  return Crc32Update(data, kBufferBytes, kCrc32Start);
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Checksum, Crc16Update, [](const uint8_t* data) {
  return Crc16Update(data, kBufferBytes, kCrc16Start);
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Checksum, zlib_crc32, [](const uint8_t* data) {
  return crc32(0, data, kBufferBytes);
})->Unit(benchmark::kMillisecond);

}  // namespace
