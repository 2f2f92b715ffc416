// The stop signals in child processes: the first one asks, a second one ends the process at
// once, an inherited ignore stays.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "Platform/StopSignal.h"

namespace {

// Runs `body` in a child with the handlers installed after `before`; the child's exit status
// as waitpid gives it (the body's answer as exit code 0 or 10, unless the process ended first).
int InChild(const std::function<void()>& before, const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    before();
    Platform::InstallStopSignalHandlers();
    _exit(body() ? 0 : 10);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(StopSignal, TheFirstSignalIsOnlyRecorded) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const int status = InChild([] {}, [signal] {
      if (Platform::StopRequested() || std::strcmp(Platform::StopSignalName(), "") != 0) return false;
      raise(signal);
      const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
      return Platform::StopRequested() && std::strcmp(Platform::StopSignalName(), name) == 0;
    });
    EXPECT_TRUE(ExitedWith(status, 0)) << status;
  }
}

TEST(StopSignal, ASecondSignalEndsTheProcessAtOnceWithExitCode1) {
  for (const std::pair<int, int>& signals : {std::pair{SIGTERM, SIGTERM}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}}) {
    const int first = signals.first, second = signals.second;
    SCOPED_TRACE(first * 100 + second);
    const int status = InChild([] {}, [first, second] {
      raise(first);
      raise(second);
      return true;  // not reached
    });
    EXPECT_TRUE(ExitedWith(status, Platform::kStoppedExitCode)) << status;
  }
}

TEST(StopSignal, ASignalInheritedAsIgnoredStaysIgnored) {
  const int status = InChild([] { signal(SIGINT, SIG_IGN); }, [] {
    raise(SIGINT);
    raise(SIGINT);
    if (Platform::StopRequested()) return false;
    raise(SIGTERM);
    return Platform::StopRequested() && std::strcmp(Platform::StopSignalName(), "SIGTERM") == 0;
  });
  EXPECT_TRUE(ExitedWith(status, 0)) << status;
}

}  // namespace
