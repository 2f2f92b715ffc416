// The WAVE export: the frame writer alone (samples and bytes per second for int16 and float, 3
// and 16 channels at 50 kHz, one second of values per run, 60 runs make a minute, the frames
// handed to a sink that drops them; value creation and sorting are not timed), and the whole
// export of a database of a minute at 50 kHz through the conversion driver's row, as the
// program runs it (the database written once beforehand under $TMPDIR). The peak resident size
// is reported as the counter PeakRssMiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "BlockTimeDataBase.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveExportMain.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveSamples.h"

namespace {

using BenchExport::kInterval;
using BenchExport::kRate;
using BenchExport::kSeconds;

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

// The databases, written on first use into a fresh folder under $TMPDIR, removed at exit.
class Databases {
 public:
  static Databases& Get() {
    static Databases databases;
    return databases;
  }
  // The path of the database of `channels` channels; empty when it could not be written.
  std::string Path(int channels) {
    auto found = paths_.find(channels);
    if (found != paths_.end()) return found->second;
    const std::string path = folder_ + "/db" + std::to_string(channels) + ".hds";
    return paths_[channels] =
               BenchExport::WriteBlockTimeDataBase(path, channels, Morvane::kWaveChannelTypeMajor) ? path : std::string();
  }
  const std::string& Folder() const { return folder_; }
  ~Databases() { std::filesystem::remove_all(folder_); }

 private:
  Databases() {
    HDB::HDBWriteStartup();
    Morvane::RegisterMorvaneMessages();
    Morvane::RegisterWaveExportMessages();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/wave_export_bench.XXXXXX";
    folder_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  std::string folder_;
  std::map<int, std::string> paths_;
};

void BM_WaveExport(benchmark::State& state) {
  const bool int16 = state.range(0) == 1;
  const auto channels = static_cast<int>(state.range(1));
  Databases& databases = Databases::Get();
  const std::string source = databases.Path(channels);
  if (source.empty()) {
    state.SkipWithError("the database could not be written");
    return;
  }
  const std::string dest = databases.Folder() + "/out.wav";
  Morvane::TPConverterTable table = Morvane::BuiltConverterTable();
  // The program's settings node is not there: the export's defaults, with the type asked for.
  table.convertToWave = [int16](const std::string& destination, HDB::TPWriteDataBase* database, int64_t group,
                                TPUTCTime from, TPUTCTime to, Common::TPXMLNode*, int64_t index) {
    Common::TPXMLConfig settings({});
    Common::TPXMLNode* node = settings.GetNode(nullptr, "Converter/WAVE/Parameter", true);
    node->SetAttributeInt("ExportType", int16 ? 1 : 0);
    return Morvane::ConvertToWave(destination, database, group, from, to, node->GetParent(), index);
  };
  for (auto _ : state) {
    if (!Morvane::ConvertHdsToWave(table, source, dest, 0, TPUTCTime{}, TPUTCTime{}))
      state.SkipWithError("the export failed");
  }
  const double samples = static_cast<double>(channels) * kSeconds * kRate;
  state.counters["samples/s"] =
      benchmark::Counter(samples * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(samples * (int16 ? 2 : 4) / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
  state.counters["PeakRssMiB"] = PeakRssMiB();
}

BENCHMARK(BM_WaveExport)
    ->ArgNames({"int16", "channels"})
    ->Args({1, 3})
    ->Args({0, 3})
    ->Args({1, 16})
    ->Args({0, 16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
