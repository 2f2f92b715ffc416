// The mean class of a part with one-minute means, in a running database (its IO and unpack
// workers write and decode the frames): values/s through TPMeanValueClass::AddValue for 1, 100
// and 1,000 channels (doubles 1 s apart per channel, five hours of them: each channel's
// containers fill frames of 22, 45, 45 and 180 records and start a fifth; one value changed in
// place feeds them all, so that the figure is that of AddValue; the counter frames_per_channel
// gives the frames of the first channel's containers); mean values read per second through the
// class's ReadValues into a read group that asks for mean, minimum, maximum and last value of
// every record (a day of 100 channels, drained from the group's buffer), warm and after
// UnloadAllContainers.
#include <benchmark/benchmark.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BenchDataBase.h"
#include "BenchSupport.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPGroupSettings.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBMeanValueClass.h"
#include "Platform/FileSystem.h"

namespace {

using BenchSupport::BenchPath;
using BenchSupport::RunningDataBase;
using Client::TPValue;

constexpr uint8_t kMinuteCode = 5;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = int64_t{1'388'707'200} * kSecond;
constexpr int64_t kAddSeconds = 5 * 3600;
constexpr int kReadChannels = 100;
constexpr int64_t kReadSeconds = 24 * 3600;
constexpr int64_t kReadSpacing = 10 * kSecond;
constexpr int64_t kReadRecordsPerChannel = kReadSeconds / 60;
constexpr uint32_t kReadOutputs = Client::TPKindOptions::Means | Client::TPKindOptions::Minima |
                                  Client::TPKindOptions::Maxima;
// Mean, minimum, maximum and last value of each record.
constexpr int kValuesPerRecord = 4;
constexpr int64_t kGroup = 0x6105;

// A single-file part with class 0 of one-minute means: header frame, mean directory and mean
// frames in one stream.
class BenchMeanPart {
 public:
  BenchMeanPart(HDB::TPHistoricalDataBase* db, const std::string& path)
      : stream(path, Common::TPFileStreamOptions{}), header(db, &stream) {
    HDB::WriteFileSignature(stream, 21, false);
    header.SetMeanPrecision(0, kMinuteCode);
    meanClass = std::make_unique<HDB::TPMeanValueClass>(db, &header, &stream, &stream, 0, INT64_MAX, kMinuteCode);
  }
  // The header written and the class's directory started; the last ticket.
  int Create() { return meanClass->LoadFromFile(header.SaveToFile(0)); }
  // Saves the class, then the header; the last ticket.
  int Flush() { return header.SaveToFile(meanClass->SaveToFile(0)); }

  Common::TPFileStream stream;
  HDB::TPHeaderFrame header;
  std::unique_ptr<HDB::TPMeanValueClass> meanClass;
};

// A new part at `path` (an old file there removed), made on the database thread.
std::unique_ptr<BenchMeanPart> NewPart(RunningDataBase& running, const std::string& path) {
  Platform::RemoveFile(path);
  std::unique_ptr<BenchMeanPart> part;
  running.RunAndWait([&] {
    part = std::make_unique<BenchMeanPart>(&running.db, path);
    return part->Create();
  });
  return part;
}

// Deletes the part on the database thread and its file.
void DropPart(RunningDataBase& running, std::unique_ptr<BenchMeanPart>& part, const std::string& path) {
  running.Run([&] { part.reset(); });
  Platform::RemoveFile(path);
}

// Adds doubles of channels 1 to `channels`, each channel `spacing` apart from `kStart` for
// `seconds` (round-robin over the channels), on the database thread; aborts when one is refused.
void AddValues(RunningDataBase& running, HDB::TPMeanValueClass& meanClass, int channels, int64_t seconds,
               int64_t spacing) {
  running.Run([&] {
    TPUTCTime time = TPUTCTime::FromParts(2014, 1, 1, 0, 0, 0, 0, 0, 0, true);
    TPValue* value = TPValue::NewDouble(1, time, Client::TPValueState::ScalarPayload, Client::TPValueKind::Sample, 0.0);
    bool refused = false;
    for (int64_t at = kStart; at < kStart + seconds * kSecond; at += spacing) {
      for (int64_t channel = 1; channel <= channels; ++channel) {
        const double number = 20.0 + 5.0 * std::sin(static_cast<double>(at / kSecond + channel) * 1e-3);
        value->channelId = channel;
        value->timeNs = at + channel;
        std::memcpy(value->payload, &number, sizeof number);
        refused |= !meanClass.AddValue(value);
      }
    }
    TPValue::Release(value);
    if (refused) {
      std::fprintf(stderr, "a value was refused\n");
      std::abort();
    }
  });
}

// The frames of the first channel's containers.
int FramesOfFirstChannel(RunningDataBase& running, BenchMeanPart& part) {
  int frames = 0;
  running.Run([&] {
    const HDB::SPMeanValueContainerList* list = part.meanClass->GetManager()->GetSlices(1);
    if (!list) return;
    for (const auto& [begin, info] : list->Slices) {
      if (info.MeanContainer) frames += info.MeanContainer->GetFrameCount();
    }
  });
  return frames;
}

void BM_MeanClassAddValue(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::string path = BenchPath("mean-class-add.hds");
  RunningDataBase running;
  int frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<BenchMeanPart> part = NewPart(running, path);
    state.ResumeTiming();
    AddValues(running, *part->meanClass, channels, kAddSeconds, kSecond);
    state.PauseTiming();
    frames = FramesOfFirstChannel(running, *part);
    DropPart(running, part, path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * channels * kAddSeconds);
  state.counters["frames_per_channel"] = frames;
}
BENCHMARK(BM_MeanClassAddValue)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One read of the group through the class, waited for; the values drained, which must be those
// of every record.
void Read(RunningDataBase& running, HDB::TPMeanValueClass& meanClass) {
  BenchSupport::ResetReadPositions(running.db, kGroup, kReadChannels, kStart);
  running.RunAndWait([&] { return meanClass.ReadValues(0, kGroup); });
  Common::TPValueList drained;
  running.db.ReadValueBuffer(kGroup, drained);
  const auto expected = static_cast<size_t>(kReadChannels * kReadRecordsPerChannel * kValuesPerRecord);
  if (drained.size() != expected) {
    std::fprintf(stderr, "read %zu values of %zu\n", drained.size(), expected);
    std::abort();
  }
  for (TPValue* value : drained) TPValue::Release(value);
}

void BM_MeanClassRead(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const std::string path = BenchPath("mean-class-read.hds");
  RunningDataBase running;
  std::unique_ptr<BenchMeanPart> part = NewPart(running, path);
  AddValues(running, *part->meanClass, kReadChannels, kReadSeconds, kReadSpacing);
  running.RunAndWait([&] { return part->Flush(); });
  TPUTCTime begin = TPUTCTime::FromParts(2014, 1, 1, 0, 0, 0, 0, 0, 0, true);
  begin.count = kStart;
  TPUTCTime end = begin;
  end.count = kStart + kReadSeconds * kSecond;
  BenchSupport::AddReadGroup(running.db, kGroup, kReadChannels, begin, end, kReadOutputs, kMinuteCode);
  Read(running, *part->meanClass);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      running.Run([&] { part->meanClass->UnloadAllContainers(); });
      state.ResumeTiming();
    }
    Read(running, *part->meanClass);
  }
  state.SetItemsProcessed(state.iterations() * kReadChannels * kReadRecordsPerChannel * kValuesPerRecord);
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kReadChannels * kReadRecordsPerChannel), benchmark::Counter::kIsRate);
  running.db.DeleteReadGroup(kGroup);
  DropPart(running, part, path);
}
BENCHMARK(BM_MeanClassRead)->ArgName("unloaded")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
