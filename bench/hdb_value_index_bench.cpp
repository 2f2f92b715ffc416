// Value containers and the value index of a part, in a running database (its IO and unpack
// workers write and decode the frames): values/s through GetWriteContainer + AddValue for 1,
// 100 and 1,000 channels (floats 1 ms apart, index saves every 10,000 values included; the
// counter bytes_per_value gives the file's bytes per value) against plain positional writes of
// the same bytes; read values/s through the read steps into a read buffer, warm and after
// UnloadAllContainers; the time to reopen a part whose directory chain has 100 frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchDataBase.h"
#include "BenchSupport.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBChannelValueContainer.h"
#include "HDB/Stores/THDBFrameDirFrame.h"
#include "HDB/Stores/THDBValueFrameManager.h"
#include "Platform/FileSystem.h"

namespace {

using BenchSupport::BenchPath;
using BenchSupport::RunningDataBase;
using Client::TPValue;

constexpr int64_t kStart = int64_t{1'388'707'200} * 1'000'000'000;
constexpr int64_t kMillisecond = 1'000'000;
constexpr int kValuesPerSave = 10'000;
constexpr int kPlainBlockValues = 16'384;
constexpr int kReadChannels = 100;
constexpr int kReadValuesPerChannel = 10'000;
constexpr int kDirFrames = 100;
constexpr int kSlotsPerDirFrame = 60;
constexpr int64_t kGroup = 0x6001;

// A single-file part: header frame, directory and value frames in one stream; it owns its
// value index.
class BenchValuePart : public HDB::TPPartServices {
 public:
  BenchValuePart(HDB::TPHistoricalDataBase* db, const std::string& path, bool create)
      : stream(path, Common::TPFileStreamOptions{}),
        header(create ? std::make_unique<HDB::TPHeaderFrame>(db, &stream)
                      : std::make_unique<HDB::TPHeaderFrame>(db, &stream, HDB::TPHeaderFrame::kPosition)),
        index(std::make_unique<HDB::TPValueFrameManager>(db, this)) {
    if (create) HDB::WriteFileSignature(stream, 21, false);
  }
  ~BenchValuePart() {
    index.reset();
    header.reset();
  }
  // A new part: its header and first directory frame saved; the last ticket.
  int Create() {
    index->LoadFromFile(header->SaveToFile(0));
    return Flush(0);
  }
  // Saves the index, then the header; the last ticket.
  int Flush(int wait) { return header->SaveToFile(index->SaveToFile(wait)); }

  Common::TPFileStream* GetIndexStream() override { return &stream; }
  Common::TPFileStream* GetValueStream() override { return &stream; }
  Common::TPFileStream* GetMeanStream() override { return &stream; }
  HDB::TPHeaderFrame* GetHeader() override { return header.get(); }
  int32_t GetFormatVersion() override { return 21; }
  bool RaiseFileVersion(int32_t) override { return false; }
  int64_t GetBegin() override { return 0; }
  int64_t GetEnd() override { return INT64_MAX; }
  HDB::TPValueFrameManager* GetValueIndex() override { return index.get(); }
  void AddValueContainerCount(int32_t) override {}
  void AddToMeanValues(TPValue*) override {}
  void NoteStoredValues(int64_t, int64_t, int64_t) override {}
  int SearchContainerPreValues(int wait, int64_t, int64_t, int64_t) override { return wait; }

  Common::TPFileStream stream;
  std::unique_ptr<HDB::TPHeaderFrame> header;
  std::unique_ptr<HDB::TPValueFrameManager> index;
};

TPValue* Float(int64_t channel, int64_t ns, float number) {
  TPUTCTime time = TPUTCTime::FromParts(2014, 1, 1, 0, 0, 0, 0, 0, 0, true);
  time.count = ns;
  return TPValue::NewFloat(channel, time, Client::TPValueState::ScalarPayload, Client::TPValueKind::Sample, number);
}

// Writes `values` floats round-robin over `channels` channels (each channel 1 ms apart) with an
// index save behind every 10,000 values, waited for, after which the saved containers are
// given back; the next time of every channel goes on from `time`.
void WriteValues(RunningDataBase& running, BenchValuePart& part, int channels, int values, int64_t& time) {
  for (int done = 0; done < values; done += kValuesPerSave) {
    running.RunAndWait([&] {
      for (int i = 0; i < kValuesPerSave && done + i < values; ++i) {
        const int64_t channel = 1 + (done + i) % channels;
        if (channel == 1) time += kMillisecond;
        TPValue* value = Float(channel, time + channel, static_cast<float>(std::sin(time * 1e-9) * 100));
        HDB::TPChannelValueContainer* container = part.index->GetWriteContainer(channel, value);
        if (!container || !container->AddValue(value)) TPValue::Release(value);
      }
      running.db.PublishValueMemoryDeltas();
      return part.Flush(0);
    });
    running.Run([&] {
      part.index->UnloadAllContainers();
      part.index->ReleaseIdleObjects();
    });
  }
}

// A new part at `path`, its header and first directory frame written.
std::unique_ptr<BenchValuePart> NewPart(RunningDataBase& running, const std::string& path) {
  std::unique_ptr<BenchValuePart> part;
  running.RunAndWait([&] {
    part = std::make_unique<BenchValuePart>(&running.db, path, true);
    return part->Create();
  });
  return part;
}

double BytesPerValue(const std::string& path, int64_t values) {
  const int handle = Platform::OpenFile(path, {.read = true});
  const int64_t size = Platform::FileSize(handle);
  Platform::CloseFile(handle);
  return static_cast<double>(size) / static_cast<double>(values);
}

void BM_ValueIndexWrite(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const std::string path = BenchPath("value-index-write.hds");
  Platform::RemoveFile(path);
  RunningDataBase running;
  std::unique_ptr<BenchValuePart> part = NewPart(running, path);
  int64_t time = kStart;
  int64_t written = 0;
  for (auto _ : state) {
    WriteValues(running, *part, channels, kValuesPerSave, time);
    written += kValuesPerSave;
  }
  state.SetItemsProcessed(written);
  state.counters["bytes_per_value"] = BytesPerValue(path, written);
  running.Run([&] { part.reset(); });
  Platform::RemoveFile(path);
}
BENCHMARK(BM_ValueIndexWrite)->Arg(1)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bytes a channel's 1 ms floats take in the file per value, written as plain positional
// writes of blocks of 16,384 values; items are values.
void BM_PlainPwriteOfValueBytes(benchmark::State& state) {
  const std::string path = BenchPath("value-index-plain-probe.hds");
  Platform::RemoveFile(path);
  double perValue = 0;
  {
    RunningDataBase running;
    std::unique_ptr<BenchValuePart> part = NewPart(running, path);
    int64_t time = kStart;
    WriteValues(running, *part, 1, 200'000, time);
    running.Run([&] { part.reset(); });
    perValue = BytesPerValue(path, 200'000);
  }
  Platform::RemoveFile(path);
  const std::string bytes(static_cast<size_t>(perValue * kPlainBlockValues), '\x5A');
  BenchSupport::PlainPwrites(state, bytes, "value-index-plain.hds");
  state.SetItemsProcessed(state.iterations() * kPlainBlockValues);
  state.counters["bytes_per_value"] = perValue;
}
BENCHMARK(BM_PlainPwriteOfValueBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

// A part of 100 channels with 10,000 values each; the slices of every channel.
struct ReadPart {
  std::string path = BenchPath("value-index-read.hds");
  std::vector<std::vector<int64_t>> slices;  // per channel, the begins of its slices
};

void Read(RunningDataBase& running, BenchValuePart& part, const std::vector<std::vector<int64_t>>& slices) {
  running.RunAndWait([&] {
    int ticket = 0;
    for (int channel = 1; channel <= kReadChannels; ++channel) {
      for (const int64_t begin : slices[channel - 1]) {
        HDB::TPChannelValueContainer* container = part.index->GetReadContainer(channel, begin);
        if (container) ticket = container->ReadValues(ticket, kGroup);
      }
    }
    return ticket;
  });
  Common::TPValueList drained;
  running.db.ReadValueBuffer(kGroup, drained);
  if (drained.size() != static_cast<size_t>(kReadChannels) * kReadValuesPerChannel) std::abort();
  for (TPValue* value : drained) TPValue::Release(value);
}

void BM_ValueIndexRead(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  ReadPart file;
  Platform::RemoveFile(file.path);
  RunningDataBase running;
  std::unique_ptr<BenchValuePart> part = NewPart(running, file.path);
  int64_t time = kStart;
  WriteValues(running, *part, kReadChannels, kReadChannels * kReadValuesPerChannel, time);
  running.Run([&] {
    for (int channel = 1; channel <= kReadChannels; ++channel) {
      std::vector<int64_t> begins;
      for (const auto& [begin, info] : part->index->GetSlices(channel)->Slices) begins.push_back(begin);
      file.slices.push_back(begins);
    }
  });
  TPUTCTime begin = TPUTCTime::FromParts(2014, 1, 1, 0, 0, 0, 0, 0, 0, true);
  begin.count = 0;
  BenchSupport::AddReadGroup(running.db, kGroup, kReadChannels, begin, TPUTCTime::MaxTime());
  Read(running, *part, file.slices);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      running.Run([&] { part->index->UnloadAllContainers(); });
      state.ResumeTiming();
    }
    Read(running, *part, file.slices);
  }
  state.SetItemsProcessed(state.iterations() * kReadChannels * kReadValuesPerChannel);
  running.db.DeleteReadGroup(kGroup);
  running.Run([&] { part.reset(); });
  Platform::RemoveFile(file.path);
}
BENCHMARK(BM_ValueIndexRead)->ArgName("unloaded")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A part whose directory chain has 100 frames of 60 entries (6,000 slices of 100 channels):
// the frames are written, then linked.
void WriteLongChain(RunningDataBase& running, const std::string& path) {
  Platform::RemoveFile(path);
  std::unique_ptr<BenchValuePart> part;
  std::vector<std::unique_ptr<HDB::TPFrameDirFrame>> frames;
  running.RunAndWait([&] {
    part = std::make_unique<BenchValuePart>(&running.db, path, true);
    int ticket = part->header->SaveToFile(0);
    for (int number = 0; number < kDirFrames; ++number) {
      frames.push_back(std::make_unique<HDB::TPFrameDirFrame>(&running.db, nullptr, &part->stream, kSlotsPerDirFrame,
                                                              static_cast<int16_t>(number)));
      for (int slot = 0; slot < kSlotsPerDirFrame; ++slot) {
        HDB::SPValueContainerInfo info;
        info.Begin = kStart + (number * kSlotsPerDirFrame + slot) * 1'000'000'000LL;
        info.End = info.Begin + 500'000'000;
        info.FirstFramePosition = 4096;
        frames.back()->AddEntry(info, 0, 1 + (number * kSlotsPerDirFrame + slot) % kReadChannels);
      }
      ticket = frames.back()->SaveToFile(ticket);
    }
    return ticket;
  });
  running.RunAndWait([&] {
    int ticket = 0;
    for (int number = 0; number + 1 < kDirFrames; ++number) {
      frames[number]->SetNextFramePosition(frames[number + 1]->GetPosition());
      ticket = frames[number]->SaveToFile(ticket);
    }
    part->header->SetFirstValueDirPosition(frames[0]->GetPosition());
    part->header->SetValueDirCount(kDirFrames);
    return part->header->SaveToFile(ticket);
  });
  running.Run([&] {
    frames.clear();
    part.reset();
  });
}

void BM_ValueIndexReopen(benchmark::State& state) {
  const std::string path = BenchPath("value-index-reopen.hds");
  RunningDataBase running;
  WriteLongChain(running, path);
  for (auto _ : state) {
    std::unique_ptr<BenchValuePart> part;
    running.RunAndWait([&] {
      part = std::make_unique<BenchValuePart>(&running.db, path, false);
      return part->header->LoadFromFile(0);
    });
    running.RunAndWait([&] { return part->index->LoadFromFile(0); });
    running.Run([&] {
      if (!part->index->IsLoaded() || part->index->GetChannelCount() != kReadChannels) {
        std::fprintf(stderr, "loaded %d channels %d\n", part->index->IsLoaded(), part->index->GetChannelCount());
        std::abort();
      }
      part.reset();
    });
  }
  Platform::RemoveFile(path);
}
BENCHMARK(BM_ValueIndexReopen)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
