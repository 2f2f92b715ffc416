/*
 * Puts one log under concurrent writers, rotation and a view at the same time, then judges the
 * outcome from the files and the view's journal. The writer threads share one TPMemoLog by
 * reference while a GUI thread runs whatever was posted to the fake bridge. Nothing is checked
 * until the writers are joined, the log is destroyed and the GUI thread has ended, in that order.
 * The file layout and the entry count are judged by a separate script rather than by C++ code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Runtime/TPMemoLog.h"
#include "Platform/FileSystem.h"
#include "support/FakeGuiBridge.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace {

int64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// Eight threads log 25 MiB into a log with a 10 MiB limit while a GUI thread takes the
// view's batches: three files hold every entry in the documented layout, and no entry
// flagged LOG_FLAG_NOVIEW reaches the view.
TEST(TPMemoLogThreads, EightThreadsRotateIntoThreeWellFormedFiles) {
  constexpr int kThreads = 8;
  constexpr int64_t kLimit = 10 * 1024 * 1024;
  constexpr int64_t kTotal = 25 * 1024 * 1024;
  constexpr int kLineBytes = 200;  // about: 82 before the text, 116 of text, CR LF
  // 26214400 / 8 / 200 is 16384, and the + 1 makes 16385 entries a thread, 131080 in all. It makes
  // up for whatever the integer divisions cut off.
  constexpr int kEntriesPerThread = static_cast<int>(kTotal / kThreads / kLineBytes) + 1;
  constexpr int kHiddenEvery = 7;
  constexpr int kTwoLinesEvery = 11;
  constexpr int kCodeEvery = 5;

  TestSupport::TempDir dir;
  GuiTest::FakeGuiBridge bridge;
  auto log = std::make_unique<TPMemoLog>(0, "threads", false, nullptr, false, kLimit, dir.Root());

  std::atomic<bool> writing{true};
  std::thread gui([&] {
    while (writing.load()) {
      if (bridge.WaitForPosted(std::chrono::milliseconds(10))) bridge.RunPosted();
    }
  });
  std::vector<std::thread> writers;
  int twoLineEntries = 0;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      const std::string filler(96, 'a' + t);
      // The periods 7, 11 and 5 share no factor, so the features also meet: entry 35 is hidden and
      // has a code, entry 77 is hidden and has two lines.
      for (int i = 0; i < kEntriesPerThread; ++i) {
        const bool hidden = i % kHiddenEvery == 0;
        std::string text = (hidden ? "hidden " : "shown  ") + std::to_string(t) + " " + filler;
        if (i % kTwoLinesEvery == 0) text += "\nsecond line";
        log->Log(LOG_INFO, LOG_CLASS_SYSTEM, i % kCodeEvery == 0 ? i : 0, hidden ? LOG_FLAG_NOVIEW : 0, text);
      }
    });
  }
  for (int i = 0; i < kEntriesPerThread; ++i) twoLineEntries += i % kTwoLinesEvery == 0;
  for (std::thread& writer : writers) writer.join();
  // The writers hold a reference to the log, so they are joined before it goes. The GUI thread
  // keeps taking batches during the destruction, because the flag drops afterwards.
  log.reset();
  writing.store(false);
  gui.join();

  std::vector<std::string> files;
  for (int number = 0; number < 3; ++number) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%3.3d.log", number);
    files.push_back(dir.Path("threads") + suffix);
    EXPECT_TRUE(Platform::FileExists(files.back())) << files.back();
  }
  EXPECT_FALSE(Platform::FileExists(dir.Path("threads.003.log")));
  EXPECT_GT(FileSize(files[1]), kLimit);
  EXPECT_GT(FileSize(files[2]), kLimit);

  std::vector<std::string> args = {"--summary", files[2], files[1], files[0]};
  const TestSupport::OracleResult checked = TestSupport::RunOracle("logfile.py", args);
  EXPECT_EQ(checked.exitCode, 0) << checked.output;
  EXPECT_EQ(checked.output, "entries " + std::to_string(kThreads * kEntriesPerThread) + "\ncontinuations " +
                                std::to_string(kThreads * twoLineEntries) + "\n");

  const std::vector<std::string> shown = bridge.Journal().Added();
  EXPECT_FALSE(shown.empty());
  int hiddenInView = 0;
  for (const std::string& line : shown) hiddenInView += line.find("hidden") != std::string::npos;
  EXPECT_EQ(hiddenInView, 0);
}

}  // namespace
