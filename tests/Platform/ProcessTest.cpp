#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Process.h"
#include "Platform/StopSignal.h"
#include "support/TempDir.h"

namespace {

TEST(Process, FailuresAnswerZeroWithTheReason) {
  struct Case {
    const char* program;
    const char* folder;
    int error;
  };
  const Case cases[] = {
      {"python3", "", EINVAL},                      // not an absolute path
      {"/nonexistent/program", "", ENOENT},
      {"/usr/bin/python3", "/nonexistent/folder", ENOENT},
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_EQ(Platform::StartProcess(c.program, {"-c", "pass"}, c.folder, error), 0) << c.program;
    EXPECT_EQ(error, c.error) << c.program;
  }
}

// Whether the mask of a "SigIgn:" line of /proc/<pid>/status has `signal`.
bool Ignores(const std::string& line, int signal) {
  const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  return (mask >> (signal - 1)) & 1;
}

// The program ignores SIGXFSZ (a write past the file-size limit then fails with EFBIG) and
// SIGPIPE (a write into a pipe without reader then fails with EPIPE) for itself; a process it
// starts gets the default actions back.
TEST(Process, AStartedProcessGetsTheWriteSignalsDefaultsBack) {
  const int signals[] = {SIGXFSZ, SIGPIPE};
  struct sigaction before[2] {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sigaction(signals[i], nullptr, &before[i]), 0);
    if (before[i].sa_handler != SIG_DFL) GTEST_SKIP() << "signal " << signals[i] << " is not at its default action";
  }
  Platform::IgnoreFileSizeSignal();
  Platform::IgnoreBrokenPipeSignal();
  for (const int signal : signals) {
    EXPECT_TRUE(Platform::SignalIgnoredHere(signal)) << signal;
    struct sigaction now {};
    ASSERT_EQ(sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << signal;
  }
  EXPECT_FALSE(Platform::SignalIgnoredHere(SIGUSR1));

  TestSupport::TempDir dir;
  const std::string out = dir.Path("status");
  int error = 0;
  ASSERT_NE(Platform::StartProcess("/bin/sh", {"-c", "grep SigIgn /proc/self/status > " + out + ".tmp && mv " + out +
                                                        ".tmp " + out},
                                   "", error),
            0)
      << error;
  std::string line;
  for (int wait = 0; wait < 1000 && line.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::getline(std::ifstream(out), line);
  }
  ASSERT_FALSE(line.empty());
  std::string own;
  for (std::ifstream status("/proc/self/status"); std::getline(status, own) && own.rfind("SigIgn:", 0) != 0;) {
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Ignores(line, signals[i])) << line;
    EXPECT_TRUE(Ignores(own, signals[i])) << own;
    sigaction(signals[i], &before[i], nullptr);
  }
}

}  // namespace
