#include "Common/Values/PayloadRecord.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "support/RecordingLog.h"

namespace {

using Client::PayloadSizeChecks;
using Client::TPPayloadWriter;
using Client::TPRecordFrame;

// The record the probe writes: the size field and five bytes, nine bytes in all.
constexpr int64_t kProbeSize = 9;
const char* const kMismatchFormat = "Probe size mismatch, %d;%d";

// What the child that wrote the probe record reports in its exit code.
constexpr int kRecordIntact = 1;  // the real size patched, the stream behind the record
constexpr int kMismatchLogged = 2;  // the one log line: "Probe size mismatch, 9;<expected>" at Emergency, System
constexpr int kOtherLog = 4;        // any other log entry
constexpr int kNotTraced = 64;      // the child could not be traced

// Writes the probe record with the checks as given and `expectedSize` announced, in a child
// process that is traced by this one when `traced`; answers the child's report and the signals
// that stopped it (each passed on to it but a breakpoint trap, which a debugger swallows).
int WriteProbeInChild(bool traced, bool checks, int64_t expectedSize, std::vector<int>& stops) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);  // a child that hangs fails the test instead of blocking it
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNotTraced);
    TestSupport::RecordingLog log;
    GlobalLog.store(&log);
    PayloadSizeChecks.store(checks);
    Common::TPMemoryStream stream;
    const bool written =
        Client::WritePayloadRecord(stream, "Probe::Write", TPRecordFrame::Sized, kMismatchFormat, expectedSize,
                                   [](TPPayloadWriter& writer) {
                                     writer.Put(uint32_t{0});
                                     for (uint8_t byte = 1; byte <= 5; ++byte) writer.Put(byte);
                                   });
    uint32_t size = 0;
    if (stream.Size() >= 4) std::memcpy(&size, stream.Memory(), sizeof(size));
    int report = written && size == kProbeSize && stream.Position() == kProbeSize ? kRecordIntact : 0;
    char line[64];
    std::snprintf(line, sizeof line, kMismatchFormat, static_cast<int>(kProbeSize), static_cast<int>(expectedSize));
    for (const TestSupport::LogEntry& entry : log.Take()) {
      const bool mismatch = entry.text == line && entry.priority == LOG_EMERGENCY && entry.logClass == LOG_CLASS_SYSTEM;
      report |= mismatch && !(report & kMismatchLogged) ? kMismatchLogged : kOtherLog;
    }
    GlobalLog.store(nullptr);
    _exit(report);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    const int signal = WSTOPSIG(status);
    stops.push_back(signal);
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal == SIGTRAP ? 0 : signal)));
  }
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A written size that differs from the expected one stops an attached debugger, else it is logged;
// with the checks off (release builds) or matching sizes nothing happens. The record is written
// with its real size in every case.
TEST(PayloadRecord, SizeMismatchStopsAnAttachedDebuggerElseLogs) {
  struct Case {
    const char* why;
    bool traced;
    bool checks;
    int64_t expectedSize;
    std::vector<int> stops;
    int report;
  };
  const Case cases[] = {
      {"mismatch with a debugger: it stops, nothing logged", true, true, 7, {SIGTRAP}, kRecordIntact},
      {"mismatch without a debugger: logged", false, true, 7, {}, kRecordIntact | kMismatchLogged},
      {"matching sizes with a debugger: no stop", true, true, kProbeSize, {}, kRecordIntact},
      {"checks off with a debugger: no stop, no log", true, false, 7, {}, kRecordIntact},
      {"checks off without a debugger: no log", false, false, 12, {}, kRecordIntact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<int> stops;
    EXPECT_EQ(WriteProbeInChild(c.traced, c.checks, c.expectedSize, stops), c.report);
    EXPECT_EQ(stops, c.stops);
  }
}

}  // namespace
