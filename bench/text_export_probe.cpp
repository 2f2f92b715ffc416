// One text export of a whole database as the converter runs it, counted through the exports'
// seam: text_export_probe DB.hds SETTINGS.xml DEST
// Prints one line of figures: seconds, StartData calls, overflow re-reads (a window asked for
// again from the same start), polls and the time spent waiting in them, fdatasync calls and
// their time, values moved and the peak resident size. Exit 1 when the export failed.
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/Xml/TPXMLConfig.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Export/ASCIIExportMain.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ExportRecordingDatabase.h"
#include "Morvane/Export/TPExportDatabase.h"
#include "Morvane/MorvaneMessages.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t syncCalls = 0;
int64_t syncNs = 0;

}  // namespace

// The export's data syncs, timed: this definition stands before the C library's.
extern "C" int fdatasync(int fd) {
  using TPSync = int (*)(int);
  static const auto next = reinterpret_cast<TPSync>(dlsym(RTLD_NEXT, "fdatasync"));
  const int64_t start = NowNs();
  const int result = next(fd);
  syncNs += NowNs() - start;
  ++syncCalls;
  return result;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB.hds SETTINGS.xml DEST\n", argv[0]);
    return 2;
  }
  HDB::HDBWriteStartup();
  Morvane::RegisterMorvaneMessages();
  Morvane::RegisterAsciiExportMessages();
  Morvane::QuietMode = true;
  Common::SPXMLConfigSettings settings;
  settings.fileName = argv[2];
  settings.readOnly = true;
  Common::TPXMLConfig loaded(settings);
  if (loaded.Error() || loaded.Root() == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  if (!Morvane::OpenHdsFile(argv[1], true, 5)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  TPUTCTime from = Morvane::ConvertDataBase->GetFirstTime();
  TPUTCTime to = Morvane::ConvertDataBase->GetLastTime();
  from.SetZone(0, 0);
  to.SetZone(0, 0);
  Morvane::TPHdbExportDatabase seam(*Morvane::ConvertDataBase);
  ExportTest::RecordingExportDatabase counting(seam);
  Morvane::SPExportTimings timings = Morvane::ExportTimings();
  int64_t polls = 0, waitNs = 0;
  timings.wait = [&](uint16_t milliseconds) {
    const int64_t start = NowNs();
    WaitProcessingMessages(milliseconds);
    waitNs += NowNs() - start;
    ++polls;
  };
  const int64_t start = NowNs();
  const bool done = Morvane::ExportAscii(argv[3], counting, Morvane::ConvertGroupId, from, to, loaded.Root(), false,
                                         false, false, timings);
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  Morvane::CloseHdsFile();
  int64_t reReads = 0, overflows = 0, values = 0;
  for (size_t n = 0; n < counting.Windows.size(); ++n) {
    const ExportTest::SPWindowCall& window = counting.Windows[n];
    if (n > 0 && window.begin.count == counting.Windows[n - 1].begin.count) ++reReads;
    overflows += window.overflowed ? 1 : 0;
    values += std::max(window.valuesRead, 0);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "seconds=%.3f starts=%lld rereads=%lld full=%lld values=%lld polls=%lld wait_seconds=%.3f "
      "fdatasyncs=%lld fdatasync_seconds=%.4f rss_kib=%ld\n",
      seconds, static_cast<long long>(counting.Windows.size()), static_cast<long long>(reReads),
      static_cast<long long>(overflows), static_cast<long long>(values),
      static_cast<long long>(polls), static_cast<double>(waitNs) / 1e9, static_cast<long long>(syncCalls),
      static_cast<double>(syncNs) / 1e9, usage.ru_maxrss);
  return done ? 0 : 1;
}
