// The WAVE export's frame writer: samples and bytes per second for int16 and float, 3 and 16
// channels at 50 kHz, one second of values per run (60 runs make a minute), the frames handed
// to a sink that drops them. Value creation and sorting are not timed. The peak resident size
// is reported as the counter PeakRssMiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveSamples.h"

namespace {

constexpr int64_t kRate = 50000;
constexpr int64_t kInterval = 1'000'000'000 / kRate;

Morvane::SPWaveConfig Config(bool int16) {
  Morvane::SPWaveConfig config;
  config.TypeInt16 = int16;
  config.TypeFloat = !int16;
  config.NormScope = true;
  config.SampleRate = static_cast<int32_t>(kRate);
  config.SampleInterval = kInterval;
  return config;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_WaveFrames(benchmark::State& state) {
  const bool int16 = state.range(0) == 1;
  const auto channels = static_cast<int64_t>(state.range(1));
  const Morvane::SPWaveConfig config = Config(int16);
  Morvane::TPWaveExportContext context;
  for (int64_t id = 1; id <= channels; ++id) {
    Morvane::SPWaveChannelInfo row;
    row.ChannelId = id;
    row.Minimum = -10;
    row.Maximum = 10;
    row.CurrentValue =
        Client::TPValue::NewDouble(id, TPUTCTime::MinTime(), 0x100, Client::TPValueKind::Sample, 0.0);
    context.Rows.push_back(row);
  }
  context.BuildIndex();
  Morvane::PrepareWaveScales(config, context);
  uint64_t bytes = 0;
  Morvane::TPWaveFrameWriter writer(
      config, context,
      [&bytes](const char*, size_t count) {
        bytes += count;
        return true;
      },
      UINT64_MAX);
  int64_t second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Common::TPValueBuffer buffer;
    buffer.SetMaxSize(Common::TPValueBuffer::MaxValueLimit);
    const TPUTCTime start = TPUTCTime::MinTime().PlusNs(second * 1'000'000'000);
    for (int64_t slot = 0; slot < kRate; ++slot)
      for (int64_t id = 1; id <= channels; ++id)
        buffer.Add(Client::TPValue::NewDouble(id, start.PlusNs(slot * kInterval), 0, Client::TPValueKind::Sample,
                                              static_cast<double>(slot % 2000) / 100.0 - 10));
    buffer.SortByTime();
    ++second;
    state.ResumeTiming();
    if (!writer.WriteValues(buffer, INT64_MAX)) state.SkipWithError("write failed");
  }
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(writer.Samples()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["PeakRssMiB"] = PeakRssMiB();
}

BENCHMARK(BM_WaveFrames)
    ->ArgNames({"int16", "channels"})
    ->Args({1, 3})
    ->Args({0, 3})
    ->Args({1, 16})
    ->Args({0, 16})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

}  // namespace
