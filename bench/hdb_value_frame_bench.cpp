// Value frames: encoding a slowly varying float series into value blocks (values/s and bytes
// per value, at 1 ms and at 1 s steps), decoding it again (values/s), and frames stored through
// SaveToFile (encoding and writing, without a database) against plain positional writes of the
// same bytes to the same file system. Compare frames/s and bytes/s of BM_ValueFrameStore with
// BM_PlainPwriteOfFrame for the ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Stores/THDBChannelValueFrame.h"
#include "Platform/FileSystem.h"
#include "support/DecodeOnlyContainer.h"

namespace {

using BenchSupport::BenchPath;

using Client::TPValue;

constexpr int64_t kChannel = 7;
constexpr int kValuesPerFrame = 16'384;
constexpr int64_t kStart = int64_t{1'388'707'200} * 1'000'000'000;
using BenchSupport::kRestartBytes;
constexpr int64_t kSomewhere = 1 << 20;

// A container that keeps nothing.
class BenchContainer : public TestSupport::DecodeOnlyContainer {
 public:
  BenchContainer() : DecodeOnlyContainer(kChannel, 0x100000, 0x180000) {}
  bool InsertValue(TPValue*, SPInsertCounts& counts) override {
    counts.memory += 32;
    ++inserted;
    return true;
  }

  int64_t inserted = 0;
};

// A frame whose encoding and decoding the benchmark calls directly.
class BenchFrame : public BenchSupport::FrameFromBytes<HDB::TPChannelValueFrame> {
 public:
  BenchFrame(BenchContainer* container, Common::TPFileStream* stream)
      : FrameFromBytes(nullptr, container, stream, 0, int16_t{0}, 21) {}
  BenchFrame(BenchContainer* container, int64_t position)
      : FrameFromBytes(nullptr, container, nullptr, 0, position, false, 21) {}

  bool Encode() { return DoStoreToMemStream(0); }
  const Common::TPMemoryStream& Encoded() { return Payload(); }
  // Decodes the value blocks of an encoding.
  bool Decode(const Common::TPMemoryStream& encoded) {
    return FrameFromBytes::Decode(BenchSupport::ValueFrameHeader(kChannel), encoded.Memory() + HDB::kFrameHeaderSize,
                                  static_cast<size_t>(encoded.Size() - HDB::kFrameHeaderSize));
  }
};

// A slowly varying float: a slow sine around 20.
void AddSeries(HDB::TPChannelValueFrame& frame, int64_t step) {
  TPUTCTime time;
  time.zone = 0;
  time.daylight = 0;
  time.flags = TPUTCTime::FlagValid;
  for (int i = 0; i < kValuesPerFrame; ++i) {
    time.count = kStart + i * step;
    const float number = 20.0f + 0.25f * static_cast<float>(std::sin(i * 0.001));
    frame.AddValue(TPValue::NewFloat(kChannel, time, 0x100, Client::TPValueKind::Sample, number));
  }
}

void BM_ValueFrameEncode(benchmark::State& state) {
  const int64_t step = state.range(0);
  BenchContainer container;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchFrame frame(&container, nullptr);
    AddSeries(frame, step);
    state.ResumeTiming();
    benchmark::DoNotOptimize(frame.Encode());
    bytes = frame.Encoded().Size() - HDB::kFrameHeaderSize;
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerFrame);
  state.counters["bytes_per_value"] = static_cast<double>(bytes) / kValuesPerFrame;
}
BENCHMARK(BM_ValueFrameEncode)->Arg(1'000'000)->Arg(1'000'000'000)->ArgName("step_ns");

void BM_ValueFrameDecode(benchmark::State& state) {
  BenchContainer container;
  BenchFrame source(&container, nullptr);
  AddSeries(source, state.range(0));
  source.Encode();
  for (auto _ : state) {
    BenchFrame frame(&container, kSomewhere);
    benchmark::DoNotOptimize(frame.Decode(source.Encoded()));
  }
  state.SetItemsProcessed(state.iterations() * kValuesPerFrame);
}
BENCHMARK(BM_ValueFrameDecode)->Arg(1'000'000)->Arg(1'000'000'000)->ArgName("step_ns");

std::unique_ptr<Common::TPFileStream> NewFile(const std::string& path) {
  Platform::RemoveFile(path);
  auto stream = std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{.preallocate = true});
  HDB::WriteFileSignature(*stream, 21, false);
  return stream;
}

// The bytes one stored frame puts into the file, for the plain writes.
std::string FrameBytes() {
  const std::string path = BenchPath("value-frame-sample");
  auto stream = NewFile(path);
  BenchContainer container;
  BenchFrame frame(&container, stream.get());
  AddSeries(frame, 1'000'000);
  frame.SaveToFile(0);
  std::string bytes(frame.GetMaximumSize(), '\0');
  stream->ReadAt(frame.GetPosition(), bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.reset();
  Platform::RemoveFile(path);
  return bytes;
}

// A frame encoded and written at once (without a database), appended to a growing file; its
// values were released by the store, so the frame's end costs little.
void BM_ValueFrameStore(benchmark::State& state) {
  const std::string path = BenchPath("value-frames");
  auto stream = NewFile(path);
  BenchContainer container;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (stream->Size() > kRestartBytes) stream = NewFile(path);
    auto frame = std::make_unique<BenchFrame>(&container, stream.get());
    AddSeries(*frame, 1'000'000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(frame->SaveToFile(0));
    bytes = frame->GetMaximumSize();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  stream.reset();
  Platform::RemoveFile(path);
}
BENCHMARK(BM_ValueFrameStore)->UseRealTime();

// The same bytes written with pwrite at the same places.
void BM_PlainPwriteOfFrame(benchmark::State& state) { BenchSupport::PlainPwrites(state, FrameBytes(), "value-plain"); }
BENCHMARK(BM_PlainPwriteOfFrame)->UseRealTime();

}  // namespace
