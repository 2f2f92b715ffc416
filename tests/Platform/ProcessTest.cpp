#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "Platform/Process.h"
#include "support/TempDir.h"

namespace {

// Writes its arguments, each followed by a zero byte, and its working folder.
const char* const WriteArgv =
    "import os, sys\n"
    "with open(sys.argv[1], 'wb') as f:\n"
    "    f.write(b''.join(os.fsencode(a) + b'\\0' for a in sys.argv[2:]))\n"
    "with open(sys.argv[1] + '.cwd', 'w') as f:\n"
    "    f.write(os.getcwd())\n";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the process is gone, zombie included (a zombie still answers
// signal 0). The deadline only ends a failing test.
bool GoneWithin(pid_t pid, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Process, ArgumentsArriveByteForByteAndTheChildIsReaped) {
  TestSupport::TempDir dir;
  const std::string out = dir.Path("argv");
  const std::vector<std::string> passed = {
      "d=/tmp/a dir/with \"quotes\"; rm -rf x", "'single' $HOME `date` \\back", "", "tab\there\nnewline",
      "\xC3\xA4\xFF"};
  std::vector<std::string> arguments = {"-c", WriteArgv, out};
  arguments.insert(arguments.end(), passed.begin(), passed.end());
  int error = -1;
  const pid_t child = Platform::StartProcess("/usr/bin/python3", arguments, dir.Root(), error);
  ASSERT_GT(child, 0);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(GoneWithin(child, std::chrono::seconds(60)));

  std::string expected;
  for (const std::string& a : passed) expected += a + '\0';
  EXPECT_EQ(ReadAll(out), expected);
  EXPECT_EQ(ReadAll(out + ".cwd"), dir.Root());
}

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

}  // namespace
