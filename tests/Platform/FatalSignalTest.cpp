/*
 * Provokes crashes in forked child processes and checks the report each leaves behind.
 * RunFaultingChild installs the handlers in the child, runs the fault there and collects the exit
 * status, the stderr text and the report file into a ChildRun, which the tests then examine. The
 * parent never faults itself, so one test run can cover many fatal errors. The expected register
 * names and the division fault are specific to x86.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/FatalSignal.h"
#include "support/TempDir.h"

namespace {

// What a child process left behind.
struct ChildRun {
  bool exited = false;
  int exitCode = -1;
  std::string errorOutput;  // everything the child wrote to stderr
  std::string report;       // what it wrote to the published report descriptor
};

// A file that cannot be opened gives an empty string, which then differs from any captured stderr
// text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `fault` in a child process with the fatal-signal reports installed and
// a file published as report descriptor.
ChildRun RunFaultingChild(const std::function<void()>& fault, bool withStackBytes = false) {
  TestSupport::TempDir folder;
  const std::string reportPath = folder.Path("report.txt");
  int errorPipe[2];
  EXPECT_EQ(pipe(errorPipe), 0);
  // Buffered output would otherwise be copied into the child and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);  // a report that hangs fails the test instead of blocking it
    // Redirected before the handlers are installed, so their output goes into the pipe. The
    // duplicate stays open when the original pipe ends are closed.
    dup2(errorPipe[1], STDERR_FILENO);
    close(errorPipe[0]);
    close(errorPipe[1]);
    const int fd = open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    PlatformInstallFatalSignalHandlers(withStackBytes);
    PlatformSetFaultReportDescriptor(fd);
    fault();
    // A fault that returns ends the child with status 0. Leaving with _exit keeps the child from
    // carrying on as a second test runner and from running the parent's exit handlers.
    _exit(0);
  }
  // The parent's own copy of the write end must go first, or the read loop would never see the end
  // of the output.
  close(errorPipe[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t got;
  // The pipe is drained before waitpid: a child that fills it would block in its write while the
  // parent waited for it to end.
  while ((got = read(errorPipe[0], buffer, sizeof buffer)) > 0)
    run.errorOutput.append(buffer, static_cast<size_t>(got));
  close(errorPipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.exited = WIFEXITED(status);
  // A child killed by a signal gets the negative signal number, so a timeout by alarm shows as
  // -14.
  run.exitCode = run.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.report = ReadFile(reportPath);
  return run;
}

// Kept out of line so that the faulting address lies in this function's own code, where a later
// test looks for it. The volatile address keeps the compiler from reasoning about the invalid
// pointer; 12 appears in the report as ...0C.
[[gnu::noinline]] void WriteToAddress12() {
  volatile uintptr_t address = 12;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// The volatile frame and its use after the call keep the recursion from becoming a loop that needs
// no stack. Depth starts at 0 and grows, so the stack runs out long before the negative check
// could end it.
[[gnu::noinline]] int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return Recurse(depth + 1) + frame[0];
}

void OverflowStack() { Recurse(0); }

// Written in assembly because dividing by zero is undefined in C++ and the compiler could remove
// it. It divides 1 in EDX:EAX by 0 in ECX.
void DivideByZero() {
  asm volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\txorl %%ecx, %%ecx\n\tidivl %%ecx" ::
                   : "eax", "ecx", "edx");
}

// Runs `fault` on a worker thread with its alternate stack, named when a name is given.
std::function<void()> OnWorker(std::function<void()> fault, const char* name = nullptr) {
  // Captured by value, because the returned function runs later, in the child. The thread must
  // start there, since fork copies only the calling thread.
  return [fault, name] {
    std::thread worker([&] {
      // Alternate signal stacks belong to one thread. Without its own, a worker that overflowed
      // its stack would have no room to run the handler.
      PlatformInstallAltStack();
      if (name) pthread_setname_np(pthread_self(), name);
      fault();
    });
    worker.join();
  };
}

// Pads with zeros and uses lower-case digits, as the register and call lines do: 12 with 16 digits
// gives 000000000000000c.
std::string HexText(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// The error text must run right up to "ExceptionAddress", so callers pass its trailing space or
// line break too. The file and stderr must hold the same text.
void ExpectFatalReport(const ChildRun& run, const std::string& thread, const std::string& error) {
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, kFatalExitCode);
  EXPECT_EQ(run.report, run.errorOutput);
  const std::string& text = run.errorOutput;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("GlobalUnhandledExceptionFilter, ", 0), 0u) << text;
  EXPECT_NE(text.find("\nException in Thread: "), std::string::npos) << text;
  EXPECT_NE(text.find(" (" + thread + "), File: Unknown, Func: GlobalUnhandledExceptionFilter, Line: 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nError: " + error + "ExceptionAddress: 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("\nReg.:  RAX: "), std::string::npos) << text;
  EXPECT_NE(text.find("\n       CW : "), std::string::npos) << text;
  EXPECT_NE(text.find("\nCall.: "), std::string::npos) << text;
  EXPECT_NE(text.find("\nStack: \n"), std::string::npos) << text;
}

TEST(FatalSignalDeathTest, FaultsEndTheProcessWithAReport) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    const char* thread;
    const char* error;
  };
  const Case cases[] = {
      {"write to address 12 on the main thread", WriteToAddress12, "MainThread",
       "Access violation during write memory address 0x000000000000000C. "},
      {"write to address 12 on a named worker", OnWorker(WriteToAddress12, "FaultWorker"), "FaultWorker",
       "Access violation during write memory address 0x000000000000000C. "},
      {"a worker that was never named", OnWorker(WriteToAddress12), "Unknown",
       "Access violation during write memory address 0x000000000000000C. "},
      {"stack overflow on the main thread", OverflowStack, "MainThread", "Stack overflow. "},
      {"stack overflow on a worker", OnWorker(OverflowStack, "Deep"), "Deep", "Stack overflow. "},
      {"integer division by zero", DivideByZero, "MainThread", "Int divide by zero. "},
      {"abort", [] { std::abort(); }, "MainThread", "Abort. "},
      {"std::terminate", [] { std::terminate(); }, "MainThread", "Terminate called. "},
      {"an exception leaving a worker", OnWorker([] { throw std::runtime_error("boom"); }, "Thrower"),
       "Thrower", "boom\n       "},
      {"a thrown object of another type", OnWorker([] { throw 42; }, "Thrower"), "Thrower",
       "Unknown Exception 0x00000000. "},
  };
  // Each fault needs a fresh child, since the handler ends the process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFatalReport(RunFaultingChild(c.fault), c.thread, c.error);
  }
}

TEST(FatalSignalDeathTest, TheReportShowsTheFaultingInstruction) {
  const ChildRun run = RunFaultingChild(WriteToAddress12);
  const std::string& text = run.errorOutput;
  const size_t at = text.find("ExceptionAddress: 0x");
  ASSERT_NE(at, std::string::npos) << text;
  // The searched label is 20 characters long, and the 16 hexadecimal digits follow it.
  const uint64_t address = std::stoull(text.substr(at + 20, 16), nullptr, 16);
  const uint64_t function = reinterpret_cast<uintptr_t>(&WriteToAddress12);
  EXPECT_GE(address, function);
  // The store sits a few instructions after the function's entry, so 256 bytes is a generous upper
  // bound.
  EXPECT_LT(address, function + 256);
  EXPECT_NE(text.find("RIP: " + HexText(address, 16)), std::string::npos) << text;
  EXPECT_NE(text.find("\nCall.: " + HexText(address, 16) + ", "), std::string::npos) << text;
  EXPECT_NE(text.find(" (Module test_platform @ "), std::string::npos) << text;
}

TEST(FatalSignalDeathTest, OnlyTheFirstOfTwoFaultingThreadsReports) {
  const ChildRun run = RunFaultingChild([] {
    std::atomic<int> ready{0};
    auto fault = [&ready] {
      PlatformInstallAltStack();
      // Each thread counts itself in and spins until both have arrived, so the two faults happen
      // as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      WriteToAddress12();
    };
    std::thread first(fault);
    std::thread second(fault);
    first.join();
    second.join();
  });
  EXPECT_EQ(run.exitCode, kFatalExitCode);
  size_t reports = 0;
  for (size_t at = run.report.find("Exception in"); at != std::string::npos;
       at = run.report.find("Exception in", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << run.report;
  EXPECT_EQ(run.report, run.errorOutput);
}

TEST(FatalSignalDeathTest, DevelopmentReportsCarryStackBytes) {
  const ChildRun run = RunFaultingChild(WriteToAddress12, true);
  EXPECT_EQ(run.exitCode, kFatalExitCode);
  const size_t at = run.errorOutput.find("\nStack: ");
  ASSERT_NE(at, std::string::npos) << run.errorOutput;
  // Skips the 8 characters of the line break and "Stack: ", leaving the dump's first byte at index
  // 0.
  const std::string dump = run.errorOutput.substr(at + 8);
  ASSERT_GE(dump.size(), 128u * 3) << dump;  // at least 128 bytes as "xx," groups
  EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(dump[0])) &&
              std::isxdigit(static_cast<unsigned char>(dump[1])));
  // Sixteen "xx," groups fill 48 characters, so index 47 holds the sixteenth comma and index 48
  // the extra space.
  EXPECT_EQ(dump.compare(47, 2, ", "), 0) << dump.substr(0, 60);  // the second half-row of a row
}

}  // namespace
