// Mean frames: encoding the records of a type-6 frame (frames/s and records/s) and decoding them
// again, for frames of 180 and 2,047 records (a full frame of a 1-minute mean and the largest
// frame of a small cache), in both record variants.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPGroupSettings.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Stores/THDBMeanValueFrame.h"

namespace {

using Common::TPMeanValue;

constexpr int64_t kChannel = 7;
constexpr int64_t kStart = int64_t{1'388'707'200} * 1'000'000'000;
constexpr int64_t kMinute = 60'000'000'000;
constexpr int64_t kSomewhere = 1 << 20;

TPUTCTime At(int64_t ns) {
  TPUTCTime time;
  time.count = ns;
  time.zone = 0;
  time.daylight = 0;
  time.reserved = 0;
  time.flags = TPUTCTime::FlagValid;
  return time;
}

class BenchContainer : public HDB::TPMeanFrameOwner {
 public:
  int64_t GetChannelId() override { return kChannel; }
  bool InsertMeanValue(TPMeanValue*) override { return true; }
  bool FrameStored(HDB::TPMeanValueFrame*) override { return true; }
  void FrameMoved(HDB::TPMeanValueFrame*) override {}
  void ClearOpenEnd(bool) override {}
  bool IsGrowing() override { return false; }
  void ChangeMemory(int64_t, int64_t) override {}
  int32_t GetFileVersion() override { return 21; }
  HDB::SPMeanStatistics& GetStatistics() override { return statistics; }
  HDB::SPMeanStatistics statistics;
};

// A frame whose encoding and decoding the benchmark calls directly.
class BenchFrame : public BenchSupport::FrameFromBytes<HDB::TPMeanValueFrame> {
 public:
  BenchFrame(BenchContainer* container, uint32_t capacity)
      : FrameFromBytes(nullptr, container, nullptr, kChannel, kStart, 5, 0, capacity, int16_t{0}) {}
  BenchFrame(BenchContainer* container, int16_t number)
      : FrameFromBytes(nullptr, container, nullptr, kChannel, kStart, 5, HDB::SPStoredMeanFrame{kSomewhere, false, number}) {}

  bool Encode() { return DoStoreToMemStream(0); }
  // The payload of the last encoding, and the header that goes with it.
  std::vector<uint8_t> PayloadBytes() {
    return {Payload().Memory() + HDB::kFrameHeaderSize, Payload().Memory() + Payload().Size()};
  }
  void SetMaximum(uint32_t size) { SetMaximumSize(size); }
};

// Records of 60 one-second samples each; one value, changed in place, feeds them all.
void Fill(BenchFrame& frame, uint32_t records) {
  Client::TPValue* value = Client::TPValue::NewDouble(kChannel, At(kStart), Client::TPValueState::ScalarPayload,
                                                      Client::TPValueKind::Sample, 0.0);
  for (uint32_t i = 0; i < records; ++i) {
    TPMeanValue* record = frame.AddMeanValue(At(kStart + i * kMinute));
    for (int k = 0; k < 60; ++k) {
      value->timeNs = kStart + i * kMinute + k * int64_t{1'000'000'000};
      const double number = 20.0 + 0.01 * (i + k);
      std::memcpy(value->payload, &number, sizeof number);
      record->Add(value, 1, Client::TPKindOptions::All);
    }
  }
  Client::TPValue::Release(value);
}

void BM_MeanFrameEncode(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  BenchContainer container;
  BenchFrame frame(&container, records);
  frame.SetMaximum(records * 64 + 64);
  Fill(frame, records);
  for (auto _ : state) benchmark::DoNotOptimize(frame.Encode());
  state.SetItemsProcessed(state.iterations() * records);
  state.SetLabel("records/s");
}
BENCHMARK(BM_MeanFrameEncode)->Arg(180)->Arg(2047);

void BM_MeanFrameDecode(benchmark::State& state) {
  const auto records = static_cast<uint32_t>(state.range(0));
  BenchContainer container;
  BenchFrame written(&container, records);
  written.SetMaximum(records * 64 + 64);
  Fill(written, records);
  written.Encode();
  const std::vector<uint8_t> payload = written.PayloadBytes();
  const HDB::SPFrameHeader header = written.GetHeader();
  for (auto _ : state) {
    BenchFrame frame(&container, int16_t{0});
    benchmark::DoNotOptimize(frame.Decode(header, payload.data(), payload.size()));
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetLabel("records/s");
}
BENCHMARK(BM_MeanFrameDecode)->Arg(180)->Arg(2047);

}  // namespace
