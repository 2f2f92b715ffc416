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

// The SIGXFSZ mask bit of a "SigIgn:" line of /proc/<pid>/status.
bool IgnoresFileSizeSignal(const std::string& line) {
  const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  return (mask >> (SIGXFSZ - 1)) & 1;
}

// The program ignores SIGXFSZ for itself (a write past the file-size limit then fails with
// EFBIG); a process it starts gets the default action back.
TEST(Process, AStartedProcessGetsTheFileSizeSignalsDefaultBack) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &before), 0);
  if (before.sa_handler != SIG_DFL) GTEST_SKIP() << "SIGXFSZ is not at its default action in this process";
  Platform::IgnoreFileSizeSignal();
  EXPECT_TRUE(Platform::FileSizeSignalIgnoredHere());
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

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
  EXPECT_FALSE(IgnoresFileSizeSignal(line)) << line;
  std::string own;
  for (std::ifstream status("/proc/self/status"); std::getline(status, own) && own.rfind("SigIgn:", 0) != 0;) {
  }
  EXPECT_TRUE(IgnoresFileSizeSignal(own)) << own;
  sigaction(SIGXFSZ, &before, nullptr);
}

}  // namespace
