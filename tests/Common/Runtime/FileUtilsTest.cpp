/*
 * Checks the helpers that start programs, clean file names and set default modes, by their effects
 * on a real system. The program test lets a Python child write what it received into a temporary
 * folder and reads that back once the child is gone. The failure test swaps its own recorder into
 * GlobalLog for a single call.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/TPLog.h"
#include "support/TempDir.h"

namespace {

struct Entry {
  int priority;
  int logClass;
  uint32_t flags;
  std::string text;
};

// Keeps entries in memory for later comparison; the unnamed long is dropped, so no test can check
// it.
struct RecordingLog : TPLog {
  void Log(int priority, int logClass, long, uint32_t flags, const std::string& text) override {
    entries.push_back({priority, logClass, flags, text});
  }
  std::vector<Entry> entries;
};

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
    // Only ESRCH means gone; a refusal such as EPERM still proves that the process exists.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(StartProgram, ArgumentsArriveByteForByteAndTheChildIsReaped) {
  TestSupport::TempDir dir;
  const std::string out = dir.Path("argv");
  const std::vector<std::string> passed = {
      "d=/tmp/a dir/with \"quotes\"; rm -rf x", "'single' $HOME `date` \\back *", "", "tab\there\nnewline",
      "\xC3\xA4\xFF"};
  // With -c Python puts "-c" itself in sys.argv[0], so the script finds `out` in argv[1] and the
  // tested arguments from argv[2] on.
  std::vector<std::string> arguments = {"-c", WriteArgv, out};
  arguments.insert(arguments.end(), passed.begin(), passed.end());
  const pid_t child = StartProgram("/usr/bin/python3", arguments, dir.Root());
  ASSERT_GT(child, 0);
  // Nothing here calls waitpid, so success means the child was reaped elsewhere. The wait also has
  // to precede reading the files, which the child may still be writing.
  ASSERT_TRUE(GoneWithin(child, std::chrono::seconds(60)));

  std::string expected;
  // An empty argument still adds its zero byte, so losing it would show.
  for (const std::string& a : passed) expected += a + '\0';
  EXPECT_EQ(ReadAll(out), expected);
  EXPECT_EQ(ReadAll(out + ".cwd"), dir.Root());
}

TEST(StartProgram, FailureIsLoggedAndAnswersZero) {
  RecordingLog log;
  GlobalLog.store(&log);
  EXPECT_EQ(StartProgram("/nonexistent/tool", {"d=x y", "-q"}), 0);
  // Detached before the first ASSERT, which may return early and destroy `log` while GlobalLog
  // still points to it.
  GlobalLog.store(nullptr);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].priority, LOG_ERROR);
  EXPECT_EQ(log.entries[0].logClass, LOG_CLASS_SYSTEM);
  EXPECT_EQ(log.entries[0].flags, LOG_FLAG_DEBUG);
  EXPECT_EQ(log.entries[0].text,
            "Start external program \"/nonexistent/tool\" d=x y -q failed: No such file or directory");
}

TEST(FileUtils, MakeValidFileName) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"  a/b:c  ", "a_b_c"},
      {"\\/:*?\"<>|", "_________"},
      {"\t\x01name\x1f\r\n", "name"},       // control characters go at both ends
      {"in ner\tblank", "in ner\tblank"},   // but stay inside
      {"\xC3\xA4rger.txt", "\xC3\xA4rger.txt"},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeValidFileName(c.text), c.expected) << c.text;
}

TEST(FileUtils, DefaultSecurityIsReadableByAllWithinTheUmask) {
  TestSupport::TempDir dir;
  const std::string file = dir.Path("file");
  const std::string folder = dir.Path("folder");
  std::ofstream(file) << "x";
  mkdir(folder.c_str(), 0700);
  struct Case {
    mode_t mask;
    mode_t fileMode;
    mode_t folderMode;
  };
  // The expected modes are 0644 and 0755 without the mask's bits: 027 turns them into 0640 and
  // 0750.
  const Case cases[] = {{022, 0644, 0755}, {027, 0640, 0750}, {077, 0600, 0700}, {0, 0644, 0755}};
  for (const Case& c : cases) {
    const mode_t previous = umask(c.mask);
    // chmod ignores the umask, so each case starts from 0777 and has bits to lose.
    chmod(file.c_str(), 0777);
    SetDefaultFileSecurity(file);
    SetDefaultFileSecurity(folder);
    // The umask belongs to the whole process, so it is put back before anything else runs.
    umask(previous);
    struct stat info {};
    stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, c.fileMode) << std::oct << c.mask;
    stat(folder.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, c.folderMode) << std::oct << c.mask;
  }
}

TEST(FileUtils, TheSystemFileCacheCannotBeFlushed) { EXPECT_FALSE(FlushSystemFileCache()); }

}  // namespace
