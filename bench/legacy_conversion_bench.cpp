// Both legacy conversions of one channel of n values through the engine (default 10^7,
// `--values N`): a legacy file into a database (values/s, the time the reader waited for the
// database's back-pressure) and the database back into a legacy file (values/s), each with its
// own peak resident size. Files lie in $TMPDIR (or /tmp) and are removed.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPMemCollectorThread.h"
#include "HDB/Engine/THDBDataBase.h"
#include "MemFile/MemFile.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterState.h"
#include "Morvane/Import/ImportDataBase.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Legacy/DwkReader.h"
#include "Morvane/Legacy/DwkWriter.h"

namespace {

using Clock = std::chrono::steady_clock;

// The library linked into this program, as the loader's table.
Morvane::TMemFileFunctions LinkedLibrary() {
  Morvane::TMemFileFunctions f;
  f.MemFileAcquireHandle = MemFileAcquireHandle;
  f.MemFileReleaseHandle = MemFileReleaseHandle;
  f.MemFileOpen = MemFileOpen;
  f.MemFileGetChannelInfo = MemFileGetChannelInfo;
  f.MemFileReadValue = MemFileReadValue;
  f.MemFileClose = MemFileClose;
  f.MemFileCreateChannel = MemFileCreateChannel;
  f.MemFileCreate = MemFileCreate;
  f.MemFileWriteValue = MemFileWriteValue;
  f.MemFileCloseCreated = MemFileCloseCreated;
  return f;
}

// The conversion's database as the program hands it over, timing the waits on its back-pressure.
class TimedDataBase : public Morvane::TPImportDataBase {
public:
  explicit TimedDataBase(Morvane::TPImportDataBase& inner) : inner_(inner) {}
  bool GetFull() override {
    const auto start = Clock::now();
    const bool full = inner_.GetFull();
    waited += Clock::now() - start;
    return full;
  }
  void WaitWhileFull(int milliseconds) override {
    const auto start = Clock::now();
    inner_.WaitWhileFull(milliseconds);
    waited += Clock::now() - start;
  }
  bool AddValue(Client::TPValue* value) override { return inner_.AddValue(value); }
  bool AddValues(Client::TPValue* const* values, size_t count, size_t& handed, size_t& refused,
                 bool* taken) override {
    return inner_.AddValues(values, count, handed, refused, taken);
  }
  bool AddValueBuffer(Common::TPValueBuffer* buffer) override { return inner_.AddValueBuffer(buffer); }
  bool AddChannel(int64_t channelId) override { return inner_.AddChannel(channelId); }
  bool AddChannelConfig(Client::TPChannel* channel, const TPUTCTime& time) override {
    return inner_.AddChannelConfig(channel, time);
  }
  bool Storing() override { return inner_.Storing(); }
  Clock::duration waited{};

private:
  Morvane::TPImportDataBase& inner_;
};

class TimedDestination : public Morvane::TPHdsDestination {
public:
  Morvane::TPImportDataBase* Open(const std::string& dest, const TPUTCTime& from, const TPUTCTime& to,
                                  uint8_t meanCode) override {
    Morvane::TPImportDataBase* inner = TPHdsDestination::Open(dest, from, to, meanCode);
    if (inner == nullptr) return nullptr;
    timed_ = std::make_unique<TimedDataBase>(*inner);
    return timed_.get();
  }
  double WaitedSeconds() const { return timed_ ? std::chrono::duration<double>(timed_->waited).count() : 0; }

private:
  std::unique_ptr<TimedDataBase> timed_;
};

// The peak resident size since the last ResetPeak (VmHWM); the process's peak where the kernel
// keeps no such mark.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Starts a new peak at the present resident size, so that a conversion's peak leaves out what
// the step before it took.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  int64_t values = 10'000'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--values") == 0) values = std::atoll(argv[i + 1]);
  }
  const char* base = std::getenv("TMPDIR");
  const std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvane-legacy-conv-" +
                             std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const std::string source = folder + "/x.dwk", hds = folder + "/x.hds", back = folder + "/y.dwk";
  HDB::HDBDataBaseStartup();
  StartMemCollector();
  Morvane::QuietMode = true;
  const Morvane::TMemFileFunctions library = LinkedLibrary();

  bool made = MemFileAcquireHandle(2) == 1 && MemFileCreateChannel(2, 7, "bench", "V", "", 0, 1, 0, 0, 2) == 1 &&
              MemFileCreate(2, source.c_str(), "bench", 45000.0) == 1;
  const double step = 1.0 / 86400 / 1000;  // 1 ms
  for (int64_t i = 0; made && i < values; ++i) {
    made = MemFileWriteValue(2, 7, static_cast<float>(i % 1000), 45000.0 + i * step, 1, 1) == 1;
  }
  made = made && MemFileCloseCreated(2, 45000.0 + values * step) == 1;
  MemFileReleaseHandle(2);
  if (!made) {
    std::fprintf(stderr, "the source could not be written\n");
    return 1;
  }

  Morvane::TPConversionOptions options;
  options.useChannelList = false;
  TimedDestination destination;
  Morvane::TPDwkReader reader(library);
  reader.pump = [] {};
  ResetPeak();
  auto start = Clock::now();
  const bool in = Morvane::ConvertDwkFile(reader, destination, source, hds, options);
  const double inSeconds = Seconds(start);
  std::printf("legacy -> database: %s, %lld values in %.2f s, %.0f values/s, waited %.3f s, peak RSS %ld KiB\n",
              in ? "ok" : "FAILED", static_cast<long long>(values), inSeconds, values / inSeconds,
              destination.WaitedSeconds(), PeakKiB());

  Morvane::TPHdsExportSource database;
  Morvane::TPDwkWriter writer(library, database);
  writer.pump = [] {};
  ResetPeak();
  start = Clock::now();
  const bool out = Morvane::ConvertHdsToDwk(writer, database, hds, back, 0);
  const double outSeconds = Seconds(start);
  std::printf("database -> legacy: %s, %lld values in %.2f s, %.0f values/s, peak RSS %ld KiB\n",
              out ? "ok" : "FAILED", static_cast<long long>(values), outSeconds, values / outSeconds, PeakKiB());
  std::filesystem::remove_all(folder);
  StopMemCollector();
  return in && out ? 0 : 1;
}
