// Arbitrary bytes as a ring file: opened with the group its header names and with another,
// scanned, then walked by the conversion over a range that cuts the scanned span into the fake
// database. Whatever the file holds, every value the walk met is counted exactly once (in the
// range, outside it, dropped or carried), the database gets exactly those in the range and the
// carried ones, and the scan and the walk meet the same values; nothing crashes, hangs or leaks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Runtime/TPLog.h"
#include "FuzzSupport.h"
#include "Morvane/Import/DeviceSource.h"
#include "Morvane/Import/ZarnRingDataConverter.h"
#include "support/FakeImportDataBase.h"

namespace {

constexpr uint32_t kDevice = 0x00C0FFEE;

// The log of the run: takes every line and keeps none, so that the decoder's reports of what it
// refused do not flood the run's output.
class QuietLog : public TPLog {
 public:
  void Log(int, int, long, uint32_t, const std::string&) override {}
};
constexpr size_t kMaxFileSize = 1 << 20;

// The range that keeps the middle third of the scanned span; everything without a span.
void CutRange(const Morvane::SPRingFileRange& range, TPUTCTime& from, TPUTCTime& to) {
  from = TPUTCTime::MinTime();
  to = TPUTCTime::MaxTime();
  if (range.counts.values == 0 || !Morvane::RingEarlier(range.from, range.to)) return;
  const int64_t third = (range.to.count - range.from.count) / 3;
  from = range.from.PlusNs(third);
  to = range.to.PlusNs(-third);
}

void Convert(const std::string& path, uint32_t group, bool rawSamples) {
  Morvane::TPRingFile file;
  if (!file.Open(path, group)) return;
  Morvane::SPRingFileRange range;
  Morvane::ScanRingFile(file, kDevice, rawSamples, range);
  TPUTCTime from, to;
  CutRange(range, from, to);
  Morvane::FakeImportDataBase database;
  Morvane::TPDeviceSource source;
  source.ConvertDeviceId = kDevice;
  Morvane::SPRingConversionCounts counts;
  {
    Morvane::TPRingConversion conversion(database, source, from, to, rawSamples);
    conversion.ConvertFile(file);
    counts = conversion.Counts();
  }
  const int64_t met = counts.walk.values;
  if (met != range.counts.values || met != counts.inRange + counts.outside + counts.dropped + counts.carried ||
      static_cast<int64_t>(database.values.size()) != counts.inRange + counts.carried) {
    FuzzSupport::Fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuietLog quiet;
  GlobalLog.store(&quiet);
  if (size > kMaxFileSize) return 0;
  const std::string path = FuzzSupport::WriteFuzzFile("ring", data, size);
  if (path.empty()) return 0;
  const uint32_t group = size >= Morvane::kRingHeaderSize ? Morvane::ParseRingFileHeader(data).groupId : 1;
  Convert(path, group, true);
  Convert(path, group ^ 0x1, false);
  return 0;
}
