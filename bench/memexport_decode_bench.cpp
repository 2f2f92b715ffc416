// The memory-export reader without a database: a value file of 10^6 records (100 channels,
// doubles with 5 % texts) decoded into a database that only counts and releases, so the
// figure is the reader's and the decoder's own (values/s, bytes/s).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Morvane/Import/ImportDataBase.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "support/MemExportTreeSupport.h"

namespace {

constexpr int kRecords = 1'000'000;
constexpr int kChannels = 100;

// Takes every value and releases it at once.
class CountingDataBase : public Morvane::TPImportDataBase {
 public:
  // Never reports full, so no back-pressure enters the figure.
  bool GetFull() override { return false; }
  bool AddValue(Client::TPValue* value) override {
    ++values;
    Client::TPValue::Release(value);
    return true;
  }
  bool AddChannel(int64_t) override { return true; }
  // The channel arrives with a reference that this override has to give back, since it keeps
  // nothing.
  bool AddChannelConfig(Client::TPChannel* channel, const TPUTCTime&) override {
    channel->ReleaseReference();
    return true;
  }
  bool Storing() override { return true; }
  int64_t values = 0;
};

// The file of the run; its folder goes with the process.
struct SPValueFile {
  std::string root;
  std::string path;
  int64_t bytes = 0;
  // The error_code overload reports a failed removal without throwing, which in a destructor would
  // end the process.
  ~SPValueFile() {
    std::error_code error;
    std::filesystem::remove_all(root, error);
  }
};

// Built on the first call and reused by later ones, so repeated runs of the benchmark share one
// file. Callers get a reference; the destructor of a copy would remove the folder.
const SPValueFile& ValueFile() {
  static const SPValueFile file = [] {
    SPValueFile made;
    made.root = "/tmp/morvane-memexport-bench-" + std::to_string(getpid());
    const std::string folder = made.root + "/mem/00000001";
    std::filesystem::create_directories(folder);
    made.path = folder + "/" + MemExportTest::SpanName(MemExportTest::At(0), MemExportTest::At(23));
    std::string bytes;
    DeviceRecordTest::RecordHead text = DeviceRecordTest::Head(16);
    for (int i = 0; i < kRecords; ++i) {
      const auto channel = static_cast<uint32_t>(1 + i % kChannels);
      // A hundred records in a row, one per channel, share a second: record 250 is channel 51 at
      // second 2.
      const int32_t seconds = MemExportTest::kJan2024 + i / kChannels;
      // Because 20 divides 100, the texts always fall on channels 20, 40, 60, 80 and 100, which
      // carry nothing else; the other 95 carry only doubles.
      if (i % 20 == 19) {
        text.channel = channel;
        text.seconds = seconds;
        bytes += DeviceRecordTest::Record(text, DeviceRecordTest::LengthPayload("state text " + std::to_string(i)));
      } else {
        bytes += MemExportTest::DoubleRecord(channel, seconds, i * 0.5);
      }
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read.
    std::ofstream(made.path, std::ios::binary) << bytes;
    made.bytes = static_cast<int64_t>(bytes.size());
    return made;
  }();
  return file;
}

void BM_DecodeMemExport(benchmark::State& state) {
  Common::EnableThreadMemCache(true);
  // Fetched before the loop, so building the file is not timed.
  const SPValueFile& file = ValueFile();
  Morvane::TPDeviceSource source;
  Morvane::TPMemExportReader reader(source);
  reader.pump = [] {};
  int64_t values = 0;
  for (auto _ : state) {
    // A new counter each time; opening and closing the file are timed along with the decoding.
    CountingDataBase database;
    reader.OpenMemExport(file.path);
    reader.DecodeMemExport(database);
    reader.CloseMemExport();
    values += database.values;
  }
  // Counts the values that really arrived, whereas the bytes come from the file's size.
  state.SetItemsProcessed(values);
  state.SetBytesProcessed(file.bytes * static_cast<int64_t>(state.iterations()));
  Common::EnableThreadMemCache(false);
}
BENCHMARK(BM_DecodeMemExport)->Unit(benchmark::kMillisecond);

}  // namespace
