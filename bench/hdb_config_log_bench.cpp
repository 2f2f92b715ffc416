// The channel-configuration log: configurations recorded per second for 10,000 channels with a
// save every 1,000 (in a running database, its IO worker writing the frames; bytes/s are those
// of the frames written), the same bytes written with plain positional writes, lookups of the
// configuration valid at a time with 10 configurations per channel, and the time to reopen the
// chain of 10,000 configurations.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "BenchDataBase.h"
#include "BenchSupport.h"
#include "Common/Streams/TPFileStream.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBConfigLog.h"
#include "Platform/FileSystem.h"
#include "support/NoValuePart.h"

namespace {

using BenchSupport::BenchPath;
using Client::TPChannel;

constexpr int kChannels = 10'000;
constexpr int kPerSave = 1'000;
constexpr int kLookupChannels = 1'000;
constexpr int kConfigsPerChannel = 10;
constexpr int64_t kStart = int64_t{1'388'707'200} * 1'000'000'000;
constexpr int64_t kSecond = 1'000'000'000;

TPChannel* NewChannel(int64_t id, int64_t changeNs) {
  auto* channel = new TPChannel(id, 0);
  channel->ChangeTime.count = changeNs;
  channel->ChangeTime.zone = 0;
  channel->ChangeTime.daylight = 0;
  channel->ChangeTime.flags = TPUTCTime::FlagValid;
  channel->Name = "Channel " + std::to_string(id);
  channel->Unit = "bar";
  return channel;
}

using BenchSupport::RunningDataBase;

// A part file: its stream and header frame.
class BenchPart : public TestSupport::NoValuePart<> {
 public:
  BenchPart(HDB::TPHistoricalDataBase* db, const std::string& path, bool create) : NoValuePart(db, path, create) {
    end = kStart;
  }
};

// Records 10,000 configurations into a new file with a save every 1,000 and waits for the
// writes; the bytes of the frames written.
int64_t RecordChain(RunningDataBase& running, const std::string& path) {
  Platform::RemoveFile(path);
  std::unique_ptr<BenchPart> part;
  std::unique_ptr<HDB::TPConfigLog> log;
  running.RunAndWait([&] {
    part = std::make_unique<BenchPart>(&running.db, path, true);
    log = std::make_unique<HDB::TPConfigLog>(&running.db, part.get());
    return log->LoadFromFile(part->header->SaveToFile(0));
  });
  for (int first = 0; first < kChannels; first += kPerSave) {
    running.RunAndKeep([&] {
      for (int i = first; i < first + kPerSave; ++i) log->AddChannelConfig(NewChannel(1 + i, kStart));
      return log->SaveToFile(0);
    });
  }
  running.WaitForKept();
  running.RunAndWait([&] { return part->header->SaveToFile(0); });
  int64_t bytes = 0;
  running.Run([&] {
    bytes = part->stream->Size() - HDB::TPHeaderFrame::kPosition - HDB::TPHeaderFrame::kFrameSize;
    log.reset();
  });
  running.Run([&] { part.reset(); });
  return bytes;
}

void BM_ConfigLogRecord(benchmark::State& state) {
  RunningDataBase running;
  const std::string path = BenchPath("config-log.hds");
  int64_t bytes = 0;
  for (auto _ : state) bytes = RecordChain(running, path);
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.SetBytesProcessed(state.iterations() * bytes);
  Platform::RemoveFile(path);
}
BENCHMARK(BM_ConfigLogRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain's bytes written with pwrite, as one write per pass.
void BM_PlainPwriteOfConfigChain(benchmark::State& state) {
  const std::string path = BenchPath("config-log-sample.hds");
  {
    RunningDataBase running;
    RecordChain(running, path);
  }
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  const int64_t first = HDB::TPHeaderFrame::kPosition + HDB::TPHeaderFrame::kFrameSize;
  std::string bytes(static_cast<size_t>(stream.Size() - first), '\0');
  stream.ReadAt(first, bytes.data(), static_cast<int64_t>(bytes.size()));
  BenchSupport::PlainPwrites(state, bytes, "config-log-plain");
  Platform::RemoveFile(path);
}
BENCHMARK(BM_PlainPwriteOfConfigChain)->UseRealTime();

void BM_ConfigLogLookup(benchmark::State& state) {
  Client::ChannelModelStartup();
  // A part without a chain for a log that only answers lookups.
  TestSupport::NoValuePart<> part;
  HDB::TPConfigLog log(nullptr, &part);
  log.LoadFromFile(0);
  for (int channel = 0; channel < kLookupChannels; ++channel) {
    for (int config = 0; config < kConfigsPerChannel; ++config) {
      log.AddChannelConfig(NewChannel(1 + channel, kStart + config * 60 * kSecond));
    }
  }
  std::minstd_rand random(7);
  std::uniform_int_distribution<int> channels(1, kLookupChannels);
  std::uniform_int_distribution<int64_t> times(kStart - 60 * kSecond, kStart + kConfigsPerChannel * 60 * kSecond);
  TPUTCTime time;
  for (auto _ : state) {
    time.count = times(random);
    TPChannel* found = log.GetChannelConfig(channels(random), time);
    benchmark::DoNotOptimize(found);
    found->ReleaseReference();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfigLogLookup);

// Reopening the chain of 10,000 configurations: a new part and log load it frame by frame.
void BM_ConfigLogReopen(benchmark::State& state) {
  const std::string path = BenchPath("config-log-reopen.hds");
  RunningDataBase running;
  RecordChain(running, path);
  int channels = 0;
  for (auto _ : state) {
    std::unique_ptr<BenchPart> part;
    std::unique_ptr<HDB::TPConfigLog> log;
    running.RunAndWait([&] {
      part = std::make_unique<BenchPart>(&running.db, path, false);
      return part->header->LoadFromFile(0);
    });
    running.RunAndWait([&] {
      log = std::make_unique<HDB::TPConfigLog>(&running.db, part.get());
      return log->LoadFromFile(0);
    });
    running.Run([&] {
      channels = log->GetChannelCount();
      log.reset();
      part.reset();
    });
  }
  if (channels != kChannels) state.SkipWithError("the chain did not reopen whole");
  state.SetItemsProcessed(state.iterations() * kChannels);
  Platform::RemoveFile(path);
}
BENCHMARK(BM_ConfigLogReopen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
