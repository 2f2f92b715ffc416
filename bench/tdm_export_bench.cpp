// The TDM export as the program runs it (the conversion driver's row over a database written
// once beforehand under $TMPDIR), in both modes, beside the CSV export of the same database and
// a plain write of the same .tdx bytes. Equidistant: 10 double channels with one value every
// 10 s each on a 1 s grid; the full size (10^6 values a channel, 10^7 grid rows) divided by
// $TDM_EXPORT_BENCH_SCALE (default 10). Block: 2 block channels at 50 kHz for 60 s.
// Counters: values/s (values read from the database), samples/s (samples written), MB/s (of the
// .tdx), PeakRssMiB (the run's peak resident size; StartRssMiB what the process held as it began,
// the pools keep what writing the databases took) and WaitShare (the share of the run spent
// waiting for the database's reads). Reported, never asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BlockTimeDataBase.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/Xml/TPXMLConfig.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/Export/ASCIIExportMain.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/DIAdemExportMain.h"
#include "Morvane/Export/ExportReadLoop.h"
#include "Morvane/Export/TPExportDatabase.h"
#include "Morvane/MorvaneMessages.h"

namespace {

using BenchExport::At;
using BenchExport::kStart;
using Clock = std::chrono::steady_clock;

constexpr int kGridChannels = 10;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kValueEvery = 10;  // grid intervals between two values of a channel
constexpr int kBlockChannels = 2;

int64_t Scale() {
  const char* text = std::getenv("TDM_EXPORT_BENCH_SCALE");
  const int64_t scale = text != nullptr ? std::atoll(text) : 10;
  return scale > 0 ? scale : 10;
}

int64_t GridValues() { return 1'000'000 / Scale(); }  // a channel's values

// The grid database: kGridChannels double channels, a value every kValueEvery s each.
bool WriteGridDataBase(const std::string& path) {
  if (!BenchExport::OpenForWriting(path)) return false;
  bool handed = BenchExport::AddChannels(kGridChannels, Client::TPValueType::Double, 0, -100, 100);
  for (int64_t k = 0; handed && k < GridValues(); ++k) {
    for (int64_t id = 1; handed && id <= kGridChannels; ++id) {
      handed = BenchExport::HandOver(Client::TPValue::NewDouble(id, At(kStart + k * kValueEvery * kSecondNs), 0,
                                                                Client::TPValueKind::Sample,
                                                                static_cast<double>((k * 7 + id) % 1000) / 8.0));
    }
  }
  return Morvane::CloseHdsFile() && handed;
}

// A size of /proc/self/status in MiB: "VmHWM:" the peak resident size since the last reset,
// "VmRSS:" the current one (0 when /proc does not say).
double StatusMiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

double PeakRssMiB() { return StatusMiB("VmHWM:"); }

void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The databases and settings files, written on first use into a fresh folder, removed at exit.
class Files {
 public:
  static Files& Get() {
    static Files files;
    return files;
  }
  // The database of the mode; empty when it could not be written.
  const std::string& DataBase(bool block) {
    std::string& path = block ? block_ : grid_;
    if (path.empty()) {
      path = folder_ + (block ? "/block.hds" : "/grid.hds");
      const bool written = block ? BenchExport::WriteBlockTimeDataBase(path, kBlockChannels, 0)
                                 : WriteGridDataBase(path);
      if (!written) path = "-";
    }
    static const std::string none;
    return path == "-" ? none : path;
  }
  // A settings file of `text`, read into a settings tree.
  std::unique_ptr<Common::TPXMLConfig> Settings(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    Common::SPXMLConfigSettings settings;
    settings.fileName = path;
    settings.readOnly = true;
    return std::make_unique<Common::TPXMLConfig>(settings);
  }
  const std::string& Folder() const { return folder_; }
  // The .tdx size each mode's export left, for the plain write.
  std::map<bool, uint64_t> tdxBytes;
  ~Files() { std::filesystem::remove_all(folder_); }

 private:
  Files() {
    HDB::HDBWriteStartup();
    Morvane::RegisterMorvaneMessages();
    Morvane::RegisterAsciiExportMessages();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/tdm_export_bench.XXXXXX";
    folder_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  std::string folder_;
  std::string grid_, block_;
};

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

void BM_TdmExport(benchmark::State& state) {
  const bool block = state.range(0) == 1;
  Files& files = Files::Get();
  const std::string source = files.DataBase(block);
  if (source.empty()) {
    state.SkipWithError("the database could not be written");
    return;
  }
  const std::string dest = files.Folder() + (block ? "/block.tdm" : "/grid.tdm");
  const auto settings = files.Settings(
      "tdm.xml", block ? "<DIADEM><Parameter Mode=\"Block\"/></DIADEM>"
                       : "<DIADEM><Parameter Mode=\"Equidistant\" Interval=\"PT1S\" IntervalValue=\"1\" "
                         "IntervalUnit=\"Second\"/></DIADEM>");
  Morvane::TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  Clock::duration waited{};
  Morvane::TPConverterTable table = Morvane::BuiltConverterTable();
  table.convertToDIAdem = [&](const std::string& destination, HDB::TPWriteDataBase* database, int64_t group,
                              TPUTCTime from, TPUTCTime to, Common::TPXMLNode*, int64_t) {
    Morvane::TPDIAdemContext context(library, {});
    Morvane::TPHdbExportDatabase exportDatabase(*database);
    Morvane::SPDIAdemExportSeams seams{exportDatabase, library, {}, {}, {}, 60'000'000'000, [](uint64_t, uint64_t) {}};
    seams.wait = [&waited](uint16_t milliseconds) {
      const Clock::time_point begin = Clock::now();
      WaitProcessingMessages(milliseconds);
      waited += Clock::now() - begin;
    };
    return Morvane::ConvertToDIAdem(destination, group, from, to, settings->Root(), seams, context);
  };
  Clock::duration total{};
  double startRss = 0;
  for (auto _ : state) {
    ResetPeakRss();
    startRss = StatusMiB("VmRSS:");
    const Clock::time_point begin = Clock::now();
    if (!Morvane::ConvertHdsToDIAdem(table, source, dest, 0, TPUTCTime{}, TPUTCTime{}))
      state.SkipWithError("the export failed");
    total += Clock::now() - begin;
  }
  const std::string tdx = dest.substr(0, dest.size() - 4) + ".tdx";
  std::error_code error;
  const uint64_t bytes = std::filesystem::file_size(tdx, error);
  files.tdxBytes[block] = error ? 0 : bytes;
  const auto runs = static_cast<double>(state.iterations());
  const double values = block ? static_cast<double>(kBlockChannels * BenchExport::kSeconds * BenchExport::kRate)
                              : static_cast<double>(kGridChannels * GridValues());
  const double samples = block ? values : static_cast<double>(kGridChannels * GridValues() * kValueEvery);
  state.counters["values/s"] = benchmark::Counter(values * runs, benchmark::Counter::kIsRate);
  state.counters["samples/s"] = benchmark::Counter(samples * runs, benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(files.tdxBytes[block]) / 1e6 * runs, benchmark::Counter::kIsRate);
  state.counters["PeakRssMiB"] = PeakRssMiB();
  state.counters["StartRssMiB"] = startRss;
  state.counters["WaitShare"] = Seconds(total) > 0 ? Seconds(waited) / Seconds(total) : 0;
  state.SetLabel(block ? "block, 2 channels x 50 kHz x 60 s"
                       : "grid, 10 channels x " + std::to_string(GridValues()) + " values, " +
                             std::to_string(GridValues() * kValueEvery) + " rows");
}

BENCHMARK(BM_TdmExport)->ArgName("block")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CSV export of the grid database on the same 1 s grid, one column a channel.
void BM_CsvExport(benchmark::State& state) {
  Files& files = Files::Get();
  const std::string source = files.DataBase(false);
  if (source.empty()) {
    state.SkipWithError("the database could not be written");
    return;
  }
  const std::string dest = files.Folder() + "/grid.csv";
  const auto settings = files.Settings(
      "csv.xml",
      "<ASCII><FileType>CSV</FileType><Parameter Mode=\"Equidistant\" Interval=\"PT1S\" Timebase=\"Absolute\"/>"
      "<Format Header=\"true\" Date=\"true\" Time=\"true\" TimeAccuracy=\"MilliSecond\" Timezone=\"UTC\"/>"
      "<ExtFormat/></ASCII>");
  Morvane::TPConverterTable table = Morvane::BuiltConverterTable();
  table.convertToASCII = [&](const std::string& destination, HDB::TPWriteDataBase* database, int64_t group,
                             TPUTCTime from, TPUTCTime to, Common::TPXMLNode*, bool csv, bool txt, bool xml,
                             int64_t index) {
    return Morvane::ConvertToASCII(destination, database, group, from, to, settings->Root(), csv, txt, xml, index);
  };
  for (auto _ : state) {
    ResetPeakRss();
    if (!Morvane::ConvertHdsToAscii(table, source, dest, 0, TPUTCTime{}, TPUTCTime{}, true, false, false))
      state.SkipWithError("the export failed");
  }
  std::error_code error;
  const uint64_t bytes = std::filesystem::file_size(dest, error);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(kGridChannels * GridValues()) * runs, benchmark::Counter::kIsRate);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(error ? 0 : bytes) / 1e6 * runs, benchmark::Counter::kIsRate);
  state.counters["PeakRssMiB"] = PeakRssMiB();
}

BENCHMARK(BM_CsvExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// As many bytes as the mode's .tdx, written in 1 MiB pieces and synced once: the disk's share.
void BM_PlainTdxWrite(benchmark::State& state) {
  const bool block = state.range(0) == 1;
  Files& files = Files::Get();
  const uint64_t size = files.tdxBytes[block];
  if (size == 0) {
    state.SkipWithError("no .tdx of that mode was written");
    return;
  }
  const std::string path = files.Folder() + "/plain.tdx";
  const std::vector<char> piece(1 << 20, '\x5a');
  for (auto _ : state) {
    const int handle = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool written = handle >= 0;
    for (uint64_t done = 0; written && done < size;) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
      const ssize_t wrote = write(handle, piece.data(), count);
      written = wrote > 0;
      done += written ? static_cast<uint64_t>(wrote) : 0;
    }
    written = written && fdatasync(handle) == 0;
    if (handle >= 0) close(handle);
    if (!written) state.SkipWithError("the plain write failed");
  }
  std::filesystem::remove(path);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(size) / 1e6 * static_cast<double>(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainTdxWrite)->ArgName("block")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
