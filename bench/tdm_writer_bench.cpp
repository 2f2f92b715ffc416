// The TDM writer library: appending doubles in batches of 10,000 and saving the pair, beside a
// plain write and sync of the same .tdx bytes. Reports values/s and bytes/s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TdmWriter/TdmWriter.h"

namespace {

constexpr int kChannels = 10;
// Channels are filled in whole batches, so a benchmark's values per channel must be a multiple of
// this. 100'000 takes 10 calls a channel; 25'000 would append 30'000 while the counters still
// reckoned with 25'000.
constexpr size_t kBatch = 10'000;

// The process id keeps runs going on at the same time apart. Both benchmarks of one process get
// the same path and remove the folder when they finish, so each has to call this again before it
// writes.
std::string Folder() {
  const std::string folder = std::filesystem::temp_directory_path() / ("tdm_writer_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  return folder;
}

void BM_AppendAndSave(benchmark::State& state) {
  const size_t perChannel = static_cast<size_t>(state.range(0));
  const std::string folder = Folder();
  std::vector<double> batch(kBatch);
  for (size_t i = 0; i < kBatch; ++i) batch[i] = static_cast<double>(i) * 0.5;
  for (auto _ : state) {
    DDCFileHandle file;
    DDCChannelGroupHandle group;
    DDC_CreateFile((folder + "/b.tdm").c_str(), "TDM", "bench", "", "", "", &file);
    DDC_AddChannelGroup(file, "Group", "", &group);
    std::vector<DDCChannelHandle> channels(kChannels);
    for (int c = 0; c < kChannels; ++c) DDC_AddChannel(group, DDC_Double, "c", "", "", &channels[c]);
    for (size_t done = 0; done < perChannel; done += kBatch) {
      // One batch goes to each channel in turn, so all ten channels grow side by side instead of
      // one being completed before the next starts.
      for (DDCChannelHandle channel : channels) DDC_AppendDataValues(channel, batch.data(), kBatch);
    }
    if (DDC_SaveFile(file) != 0) state.SkipWithError("save failed");
    DDC_CloseFile(file);
  }
  // With an argument of 100'000, one iteration counts 10 x 100'000 = 1'000'000 values, which makes
  // 8'000'000 bytes at eight bytes a double.
  const int64_t values = static_cast<int64_t>(state.iterations()) * kChannels * static_cast<int64_t>(perChannel);
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(values * 8);
  // Removed after the loop, so that deleting the files stays out of the measured time.
  std::filesystem::remove_all(folder);
}
// Real time is the base of the rates because a thread waiting for the disk uses no CPU time, and
// rates by CPU time would leave that wait out.
BENCHMARK(BM_AppendAndSave)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWrite(benchmark::State& state) {
  const size_t perChannel = static_cast<size_t>(state.range(0));
  const std::string folder = Folder();
  std::vector<double> batch(kBatch, 0.5);
  for (auto _ : state) {
    const int fd = ::open((folder + "/plain.tdx").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int c = 0; c < kChannels; ++c) {
      // Steps through the channels and batches with the same counts as BM_AppendAndSave, so for
      // the same argument both benchmarks report their rates over the same number of values.
      for (size_t done = 0; done < perChannel; done += kBatch) {
        if (::write(fd, batch.data(), kBatch * 8) < 0) state.SkipWithError("write failed");
      }
    }
    ::fdatasync(fd);
    ::close(fd);
  }
  const int64_t values = static_cast<int64_t>(state.iterations()) * kChannels * static_cast<int64_t>(perChannel);
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(values * 8);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PlainWrite)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
