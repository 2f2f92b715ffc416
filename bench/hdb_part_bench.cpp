// Part files in a running database (its IO and unpack workers write, sync and decode the
// frames): values/s through TPDataFile::AddValue for 100 float channels 10 ms apart with a
// flush behind every 10^6 values (bytes_per_value: the file's bytes per value); the time from
// Open to OpenDone of a part of 10^7 values; values/s read through TPDataFile::ReadValues of
// all 100 channels of a part of 10^6 values.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "BenchDataBase.h"
#include "BenchSupport.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "Platform/FileSystem.h"

namespace {

using BenchSupport::BenchPath;
using BenchSupport::RunningDataBase;
using Client::TPValue;

constexpr int64_t kStart = int64_t{1'388'707'200} * 1'000'000'000;
constexpr int64_t kSpacing = 10'000'000;  // 10 ms
constexpr int kChannels = 100;
constexpr int kValuesPerPass = 10'000;
constexpr int64_t kValuesPerFlush = 1'000'000;
constexpr int64_t kOpenValues = 10'000'000;
constexpr int64_t kReadValues = 1'000'000;
constexpr int64_t kGroup = 0x6001;

TPValue* Float(int64_t channel, int64_t ns, float number) {
  TPUTCTime time = TPUTCTime::FromParts(2014, 1, 1, 0, 0, 0, 0, 0, 0, true);
  time.count = ns;
  return TPValue::NewFloat(channel, time, Client::TPValueState::ScalarPayload, Client::TPValueKind::Sample, number);
}

std::unique_ptr<HDB::TPDataFile> NewPart(HDB::TPHistoricalDataBase& db, const std::string& name) {
  return std::make_unique<HDB::TPDataFile>(&db, name, TPUTCTime::LowLimitTime().count, TPUTCTime::MaxTime().count, 0);
}

// Opens (or creates) the part on the database thread and waits for its open chain.
std::unique_ptr<HDB::TPDataFile> OpenPart(RunningDataBase& running, const std::string& name) {
  std::unique_ptr<HDB::TPDataFile> part;
  running.RunAndWait([&] {
    part = NewPart(running.db, name);
    return part->Open(0);
  });
  if (!part->IsReady()) std::abort();
  return part;
}

void ClosePart(RunningDataBase& running, std::unique_ptr<HDB::TPDataFile>& part) {
  running.RunAndWait([&] { return part->Close(0, true); });
  running.Run([&] { part.reset(); });
}

// Stores `values` floats round-robin over the channels, each channel 10 ms on, in add passes of
// 10,000 values, with a flush behind every 10^6 values, waited for; `time` goes on.
void StoreValues(RunningDataBase& running, HDB::TPDataFile& part, int64_t values, int64_t& time) {
  for (int64_t done = 0; done < values; done += kValuesPerPass) {
    const bool flush = (done + kValuesPerPass) % kValuesPerFlush == 0 || done + kValuesPerPass >= values;
    running.RunAndWait([&] {
      for (int64_t i = 0; i < kValuesPerPass; ++i) {
        const int64_t channel = 1 + (done + i) % kChannels;
        if (channel == 1) time += kSpacing;
        TPValue* value = Float(channel, time, static_cast<float>(std::sin(static_cast<double>(time) * 1e-9) * 100));
        if (!part.AddValue(value)) TPValue::Release(value);
      }
      running.db.PublishValueMemoryDeltas();
      return flush ? part.Flush(0) : 0;
    });
  }
}

int64_t FileSize(const std::string& path) {
  const int handle = Platform::OpenFile(path, {.read = true});
  const int64_t size = Platform::FileSize(handle);
  Platform::CloseFile(handle);
  return size;
}

// A part of `values` values made once for the run.
std::string MadePart(const char* name, int64_t values) {
  const std::string base = BenchPath(name);
  Platform::RemoveFile(base + ".hds");
  RunningDataBase running;
  std::unique_ptr<HDB::TPDataFile> part = OpenPart(running, base);
  int64_t time = kStart;
  StoreValues(running, *part, values, time);
  ClosePart(running, part);
  return base;
}

void BM_PartAddValue(benchmark::State& state) {
  const std::string base = BenchPath("part-add");
  Platform::RemoveFile(base + ".hds");
  RunningDataBase running;
  std::unique_ptr<HDB::TPDataFile> part = OpenPart(running, base);
  int64_t time = kStart;
  int64_t stored = 0;
  for (auto _ : state) {
    StoreValues(running, *part, kValuesPerFlush, time);
    stored += kValuesPerFlush;
  }
  state.SetItemsProcessed(stored);
  ClosePart(running, part);
  state.counters["bytes_per_value"] = static_cast<double>(FileSize(base + ".hds")) / static_cast<double>(stored);
  Platform::RemoveFile(base + ".hds");
}
BENCHMARK(BM_PartAddValue)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PartOpen(benchmark::State& state) {
  static const std::string base = MadePart("part-open", kOpenValues);
  RunningDataBase running;
  for (auto _ : state) {
    std::unique_ptr<HDB::TPDataFile> part = OpenPart(running, base);
    state.PauseTiming();
    ClosePart(running, part);
    state.ResumeTiming();
  }
  state.counters["values"] = static_cast<double>(kOpenValues);
}
BENCHMARK(BM_PartOpen)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PartReadValues(benchmark::State& state) {
  static const std::string base = MadePart("part-read", kReadValues);
  RunningDataBase running;
  std::unique_ptr<HDB::TPDataFile> part = OpenPart(running, base);
  int64_t read = 0;
  for (auto _ : state) {
    Client::SPDataRequest request;
    request.BeginTime.count = kStart;
    request.EndTime.count = kStart + kReadValues / kChannels * kSpacing + kSpacing;
    request.Active = 1;
    BenchSupport::StartReadGroup(running.db, kGroup, kChannels, request, 1 << 30);
    running.RunAndWait([&] { return part->ReadValues(0, kGroup); });
    Common::TPValueList drained;
    running.db.ReadValueBuffer(kGroup, drained);
    if (drained.size() != static_cast<size_t>(kReadValues)) std::abort();
    read += static_cast<int64_t>(drained.size());
    for (TPValue* value : drained) TPValue::Release(value);
    running.db.DeleteReadGroup(kGroup);
    state.PauseTiming();
    running.Run([&] { part->UnloadAllContainers(); });
    state.ResumeTiming();
  }
  state.SetItemsProcessed(read);
  ClosePart(running, part);
}
BENCHMARK(BM_PartReadValues)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
