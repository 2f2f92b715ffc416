// Values per second through the packed encoding of a slowly varying float
// series (with the bytes each value takes), and through a mean value buffer
// that makes minute results of samples one second apart.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPMeanValueBuffer.h"
#include "Common/ValueStreams/TPValueEncoding.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;

// Both the number of records Pack writes and the number UnpackFloats reads back per pass, so the
// two loops have to keep sharing it.
constexpr int64_t kSeriesLength = 10'000;
constexpr int64_t kStepNs = kNsPerSecond;

// A float that drifts slowly, one sample a second.
std::vector<TPValue*> FloatSeries() {
  const TPUTCTime start = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true);
  std::vector<TPValue*> series;
  for (int64_t i = 0; i < kSeriesLength; ++i) {
    TPUTCTime time = start;
    time.count += i * kStepNs;
    // The sine runs through one period in about 3770 samples and stays within 19.5 to 20.5, so
    // neighbours differ by less than 0.001.
    const float number = static_cast<float>(20.0 + 0.5 * std::sin(static_cast<double>(i) / 600.0));
    series.push_back(TPValue::NewFloat(7, time, 0, TPValueKind::Sample, number));
  }
  return series;
}

// Gives up one reference per value but leaves the pointers in the vector, which must not be used
// afterwards.
void Release(std::vector<TPValue*>& values) {
  for (TPValue* value : values) TPValue::Release(value);
}

void Pack(const std::vector<TPValue*>& series, Common::TPMemoryStream& stream) {
  // The first record has no predecessor and each later one is packed against the value before it,
  // so the records have to be read back from the start and in order.
  const TPValue* previous = nullptr;
  for (TPValue* value : series) {
    Client::PackValue(value, stream, previous);
    previous = value;
  }
}

void PackFloats(benchmark::State& state) {
  std::vector<TPValue*> series = FloatSeries();
  Common::TPMemoryStream stream;
  for (auto _ : state) {
    // Without this the passes would pile up in the stream, and the size divided by one series
    // length below would no longer be bytes per value.
    stream.Clear();
    Pack(series, stream);
    benchmark::DoNotOptimize(stream.Memory());
  }
  state.SetItemsProcessed(state.iterations() * kSeriesLength);
  state.counters["bytes/value"] = static_cast<double>(stream.Size()) / kSeriesLength;
  Release(series);
}

void UnpackFloats(benchmark::State& state) {
  std::vector<TPValue*> series = FloatSeries();
  Common::TPMemoryStream stream;
  Pack(series, stream);
  // One value is decoded into again and again: it carries the preceding record's result into the
  // next call, the counterpart of `previous` in Pack.
  TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, TPValueKind::Unspecified);
  for (auto _ : state) {
    stream.Seek(0, Common::soBeginning);
    for (int64_t i = 0; i < kSeriesLength; ++i) {
      if (!Client::UnpackValue(working, stream)) state.SkipWithError("a record did not decode");
    }
    benchmark::DoNotOptimize(working->payload);
  }
  // Exact comparison is intended, as the packed float has to come back unchanged; only the last
  // value of the series is checked.
  if (working->FloatB() != series.back()->FloatB()) state.SkipWithError("the last value differs");
  state.SetItemsProcessed(state.iterations() * kSeriesLength);
  TPValue::Release(working);
  Release(series);
}

// Samples one second apart into minute results, drained as they come.
void MeanBufferMinutes(benchmark::State& state) {
  Common::EnableThreadMemCache(true);
  Common::TPMeanValueBuffer buffer;
  buffer.SetMeanInterval(1);
  buffer.SetSourceInterval(60 * kNsPerSecond, Client::TPKindOptions::All & ~Client::TPKindOptions::Samples);
  TPUTCTime time = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true);
  int64_t i = 0;
  for (auto _ : state) {
    // Advanced before use, so the first sample lies at 00:00:01 and 60 iterations span one minute
    // interval.
    time.count += kStepNs;
    const double number = 20.0 + 0.5 * std::sin(static_cast<double>(i++) / 600.0);
    buffer.Add(TPValue::NewDouble(7, time, 0, TPValueKind::Sample, number));
    while (buffer.GetNextValue(true)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Empties the buffer while the thread's cache is still enabled; the buffer itself is destroyed
  // only after the cache is turned off.
  buffer.Clear();
  Common::EnableThreadMemCache(false);
}

BENCHMARK(PackFloats);
BENCHMARK(UnpackFloats);
BENCHMARK(MeanBufferMinutes);

}  // namespace
