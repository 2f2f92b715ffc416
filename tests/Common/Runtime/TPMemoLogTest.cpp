/*
 * Checks the log that writes entries to numbered files and feeds their lines to a view. The file
 * tests log into a temporary folder, then read the files back directly or have an outside script
 * judge them and return one record per line. They cover line layout, rotation, failing writes, the
 * descriptor kept for fault reports and files that cannot be opened. The view tests use a fake GUI
 * bridge: the log posts batches, and the view changes only when the test runs what was posted. The
 * last test calls the view update directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Common/Runtime/TPMemoLog.h"
#include "Common/Runtime/TPThread.h"
#include "Platform/FatalSignal.h"
#include "Platform/FileSystem.h"
#include "support/FakeGuiBridge.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a file, each without its CR LF.
std::vector<std::string> FileLines(const std::string& path) {
  const std::string content = ReadAll(path);
  std::vector<std::string> lines;
  for (size_t start = 0; start < content.size();) {
    const size_t end = content.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The oracle's records of the files ("E\t..." and "C\t..."), and whether they passed.
struct Checked {
  bool passed = false;
  std::vector<std::string> records;
  std::string output;
};

// Runs the script over the files and splits its output at line feeds. The script's exit code
// decides whether the files are well formed; the output is kept so that a failed check can print
// it.
Checked CheckLogFiles(const std::vector<std::string>& files) {
  const TestSupport::OracleResult result = TestSupport::RunOracle("logfile.py", files);
  Checked checked;
  checked.passed = result.exitCode == 0;
  checked.output = result.output;
  for (size_t start = 0; start < result.output.size();) {
    const size_t end = result.output.find('\n', start);
    checked.records.push_back(result.output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return checked;
}

// The text of a record: what follows its last tab.
std::string RecordText(const std::string& record) { return record.substr(record.rfind('\t') + 1); }

class MemoLogFiles : public ::testing::Test {
 protected:
  // The number of files is global, and a test that lowers it must not affect the next one.
  void TearDown() override { LogFileCount.store(kDefaultLogFileCount); }

  // The default limit of 0xA00000 bytes, 10 MiB, is far more than these tests write, so a file
  // rotates only where a test passes a small one. An empty name makes a log without a file, and
  // noThread one without the feeder thread.
  std::unique_ptr<TPMemoLog> MakeLog(int64_t limit = 0xA00000, const std::string& name = "test",
                                     bool noThread = false) {
    return std::make_unique<TPMemoLog>(0, name, false, nullptr, noThread, limit, dir_.Root());
  }
  // Builds the name from the number with three digits: File(0), the current file, ends in
  // "test.000.log", and higher numbers are older.
  std::string File(int number) const {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%3.3d.log", number);
    return dir_.Path("test") + suffix;
  }

  TestSupport::TempDir dir_;
};

TEST_F(MemoLogFiles, EachEntryIsOneLineInTheCurrentFile) {
  auto log = MakeLog();
  EXPECT_EQ(log->FileName(0), File(0));
  log->Log(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "first");
  log->Log(LOG_WARNING, LOG_CLASS_DEVICE, -3, LOG_FLAG_FLUSH, "second");
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, LOG_FLAG_NOVIEW, "third");
  log->Log(8, LOG_CLASS_USER, 0, 0, "out of range: no line");
  const Checked checked = CheckLogFiles({File(0)});
  ASSERT_TRUE(checked.passed) << checked.output;
  ASSERT_EQ(checked.records.size(), 3u);
  EXPECT_THAT(checked.records[0], ::testing::StartsWith("E\tError\tSystem\t"));
  EXPECT_THAT(checked.records[0], ::testing::EndsWith("\t-\tfirst"));
  EXPECT_THAT(checked.records[1], ::testing::StartsWith("E\tWarning\tDevice\t"));
  EXPECT_THAT(checked.records[1], ::testing::EndsWith("\t-3\tsecond"));
  EXPECT_THAT(checked.records[2], ::testing::EndsWith("\t-\tthird"));
}

TEST_F(MemoLogFiles, ExistingFileIsAppendedTo) {
  // The log is a temporary and is destroyed at the end of the statement, so the next line opens a
  // file that already has content.
  MakeLog()->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "one");
  MakeLog()->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "two");
  const Checked checked = CheckLogFiles({File(0)});
  ASSERT_TRUE(checked.passed) << checked.output;
  ASSERT_EQ(checked.records.size(), 2u);
  EXPECT_EQ(RecordText(checked.records[0]), "one");
  EXPECT_EQ(RecordText(checked.records[1]), "two");
}

// Every piece after a line feed lines up under the text; an empty piece in between gives
// blanks only, a final line feed no extra line.
TEST_F(MemoLogFiles, LineFeedsStartAlignedContinuationLines) {
  auto log = MakeLog();
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "first\n\nthird\n");
  log->Log(LOG_INFO, LOG_CLASS_USER, 5, 0, "one\ntwo");
  const std::vector<std::string> lines = FileLines(File(0));
  // Three lines from the first entry and two from the second. The final line feed of the first
  // entry would otherwise make a sixth.
  ASSERT_EQ(lines.size(), 5u);
  const size_t column = lines[0].find("first");
  ASSERT_NE(column, std::string::npos);
  EXPECT_EQ(lines[1], std::string(column, ' '));
  EXPECT_EQ(lines[2], std::string(column, ' ') + "third");
  // The error code follows the whole text, so it ends the last continuation line and not the
  // entry's first line.
  EXPECT_EQ(lines[4], std::string(column, ' ') + "two (ErrorCode: 5)");
  const Checked checked = CheckLogFiles({File(0)});
  ASSERT_TRUE(checked.passed) << checked.output;
  EXPECT_THAT(checked.records, ElementsAre(HasSubstr("first"), "C\t", "C\tthird", HasSubstr("one"), "C\ttwo (ErrorCode: 5)"));
}

// Texts built to look like further entries stay inside their own entry.
TEST_F(MemoLogFiles, NoTextForgesAnEntry) {
  // A complete line head with time, priority, class and thread. Put after each kind of line break,
  // it would read as an entry of its own if that break reached the file unchanged.
  const std::string forged =
      "05.03.24 14:07:09.123 [Error      ] [System       ] [0001;Forged                ] forged";
  const std::string texts[] = {
      "lf\n" + forged,
      "cr lf\r\n" + forged,
      "cr\r" + forged,
      "vertical tab\v" + forged,
      "next line\xc2\x85" + forged,
      "line separator\xe2\x80\xa8" + forged,
      "nul" + std::string(1, '\0') + forged,
  };
  auto log = MakeLog();
  for (const std::string& text : texts) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, text);
  const Checked checked = CheckLogFiles({File(0)});
  ASSERT_TRUE(checked.passed) << checked.output;
  int entries = 0;
  for (const std::string& record : checked.records) {
    // Only records starting with 'E' are entries; continuation lines start with 'C'. The count
    // must equal the number of texts, so no text may add an entry or lose its own.
    entries += record[0] == 'E';
    EXPECT_THAT(record, ::testing::Not(HasSubstr("\tForged")));
  }
  EXPECT_EQ(entries, static_cast<int>(std::size(texts)));
}

// With three files and a limit: the entry that crosses the limit ends the file, which
// becomes number 1; number 2 is deleted first; no fourth file appears.
TEST_F(MemoLogFiles, RotationKeepsThreeFiles) {
  constexpr int64_t kLimit = 2000;
  constexpr int kEntries = 120;
  auto log = MakeLog(kLimit);
  for (int i = 0; i < kEntries; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry " + std::to_string(1000 + i));
  for (int number = 0; number < 3; ++number) EXPECT_TRUE(Platform::FileExists(File(number))) << number;
  EXPECT_FALSE(Platform::FileExists(File(3)));

  std::vector<int> numbers;
  // From the oldest file to the current one, so that the numbers come out in the order they were
  // logged.
  for (int number = 2; number >= 0; --number) {
    const Checked checked = CheckLogFiles({File(number)});
    ASSERT_TRUE(checked.passed) << checked.output;
    // The text is "entry 1000" and so on; skipping the 6 characters of "entry " leaves the number.
    for (const std::string& record : checked.records) numbers.push_back(std::stoi(RecordText(record).substr(6)));
    // The current file may still be below the limit, so the size checks apply only to the files
    // already rotated.
    if (number == 0) continue;
    const std::vector<std::string> lines = FileLines(File(number));
    const int64_t size = static_cast<int64_t>(ReadAll(File(number)).size());
    EXPECT_GT(size, kLimit);
    // Without its last line, counted with 2 bytes for CR LF, the file was still within the limit.
    // Together with the check above, this shows that it rotated at exactly the entry that crossed
    // it.
    EXPECT_LE(size - static_cast<int64_t>(lines.back().size() + 2), kLimit);
  }
  // The three files hold the newest entries without a gap, the newest last.
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 1000 + kEntries - 1);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

// Fails every write while it is on (a full disk).
class FullDisk : public Platform::FileFaults {
 public:
  // Registers itself for all file access through Platform, so it must outlive the writes under
  // test. Declared before the log, it is destroyed after it.
  FullDisk() { Platform::SetFileFaults(this); }
  ~FullDisk() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string&) override { return false; }
  bool FailWrite(int) override { return full.load(); }
  // Atomic because a write may ask for it on another thread while the test switches it.
  std::atomic<bool> full{false};
};

// Entries whose write fails are lost and add nothing to the file's size: the file still
// rotates with the entry that takes it past its limit.
TEST_F(MemoLogFiles, FailedWritesLeaveTheRotationToTheFileSize) {
  constexpr int64_t kLimit = 1500;
  constexpr int kLost = 10;
  FullDisk disk;
  auto log = MakeLog(kLimit, "test", true);
  int next = 1000;
  for (int i = 0; i < 5; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry " + std::to_string(next++));
  disk.full = true;
  for (int i = 0; i < kLost; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry " + std::to_string(next++));
  disk.full = false;
  // Ends at the first rotation, so no entry follows the one that caused it. The bound of 100 keeps
  // the test from running forever if the file never rotates.
  for (int i = 0; i < 100 && !Platform::FileExists(File(1)); ++i) {
    log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry " + std::to_string(next++));
  }
  ASSERT_TRUE(Platform::FileExists(File(1)));

  const Checked checked = CheckLogFiles({File(1)});
  ASSERT_TRUE(checked.passed) << checked.output;
  std::vector<int> numbers;
  for (const std::string& record : checked.records) numbers.push_back(std::stoi(RecordText(record).substr(6)));
  ASSERT_GT(numbers.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(numbers[i], 1000 + i);
  // Entries 1005 to 1014 were lost, so the sixth number in the file, at index 5, is 1000 + 10 + 5
  // = 1015.
  for (size_t i = 5; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 1000 + kLost + static_cast<int>(i)) << i;
  const std::vector<std::string> lines = FileLines(File(1));
  const int64_t size = static_cast<int64_t>(ReadAll(File(1)).size());
  EXPECT_GT(size, kLimit);
  // Had the lost writes been added to the size, the file would have rotated too early and stayed
  // below the limit.
  EXPECT_LE(size - static_cast<int64_t>(lines.back().size() + 2), kLimit) << "rotated at the entry that crossed the limit";
  // The crossing entry went into the file that is now number 1, and nothing was logged after it.
  EXPECT_TRUE(FileLines(File(0)).empty());
}

TEST_F(MemoLogFiles, OneFileGrowsPastTheLimit) {
  LogFileCount.store(1);
  // Even without a thread part a line takes at least 52 + 5 + 2 = 59 bytes, so the second entry is
  // already past the limit.
  auto log = MakeLog(100);
  for (int i = 0; i < 20; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry");
  EXPECT_EQ(FileLines(File(0)).size(), 20u);
  EXPECT_FALSE(Platform::FileExists(File(1)));
}

// The oldest name cannot be deleted (it is a folder): nothing is renamed and the current
// file goes on.
TEST_F(MemoLogFiles, UndeletableOldestFileStopsTheRenaming) {
  ASSERT_TRUE(Platform::CreateFolders(File(2), 0700));
  // Shows whether anything was renamed: the current file moved onto number 1 would replace this
  // content.
  std::ofstream(File(1), std::ios::binary) << "older\r\n";
  auto log = MakeLog(100);
  for (int i = 0; i < 5; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry");
  EXPECT_EQ(FileLines(File(0)).size(), 5u);
  EXPECT_EQ(ReadAll(File(1)), "older\r\n");
}

// The fatal report's descriptor keeps its number and always refers to the newest file.
TEST_F(MemoLogFiles, FaultReportDescriptorFollowsTheNewestFile) {
  auto log = MakeLog(200);
  const int reserved = PlatformFaultReportDescriptor();
  ASSERT_GE(reserved, 0);
  // A line takes at least 52 + 22 + 2 = 76 bytes, so the third entry at the latest crosses 200 and
  // the file rotates at least once after the descriptor was read.
  for (int i = 0; i < 10; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry to fill the file");
  ASSERT_TRUE(Platform::FileExists(File(1)));
  EXPECT_EQ(PlatformFaultReportDescriptor(), reserved);

  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "before");
  const std::string report = "GlobalUnhandledExceptionFilter, 1\n";
  // Writes to the descriptor itself, past the log. The report must land right behind the last
  // entry, in the file opened by the latest rotation and not in the one open when the number was
  // read.
  ASSERT_EQ(Platform::WriteFile(reserved, report.data(), static_cast<int64_t>(report.size())),
            static_cast<int64_t>(report.size()));
  const std::string newest = ReadAll(File(0));
  EXPECT_THAT(newest, ::testing::EndsWith("before\r\n" + report));
  EXPECT_THAT(ReadAll(File(1)), ::testing::Not(HasSubstr(report)));

  // Once the log is gone the descriptor leads nowhere, and its file is free again.
  log.reset();
  // The result of this write is ignored: what counts is that the file stays as it was.
  Platform::WriteFile(reserved, report.data(), static_cast<int64_t>(report.size()));
  EXPECT_EQ(ReadAll(File(0)), newest);
  MakeLog()->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "reopened");
  EXPECT_THAT(FileLines(File(0)).back(), HasSubstr("reopened"));
}

TEST_F(MemoLogFiles, UnopenableFileIsReportedOnceOnStderr) {
  testing::internal::CaptureStderr();
  // Created while stderr is captured, so the message is caught whether it comes from opening the
  // log or from the first entry. The folder is missing and must not be created.
  auto log = std::make_unique<TPMemoLog>(0, "test", false, nullptr, false, 0xA00000, dir_.Path("missing"));
  for (int i = 0; i < 3; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "lost");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Cannot open the log file " + dir_.Path("missing/test.000.log") + " (No such file or directory)\n");
  EXPECT_FALSE(Platform::FolderExists(dir_.Path("missing")));
}

TEST_F(MemoLogFiles, EntryIsInTheFileBeforeItsBoxShows) {
  // The caption needs the registered names, and this fixture, unlike the one for the lines, does
  // not register them itself.
  RegisterLogMessages();
  GuiTest::FakeGuiBridge bridge;
  std::string fileAtBox;
  // Reads the file at the moment the box appears. Reading it after Log returns could not tell
  // which of the two came first.
  bridge.onBox = [&](const TPMessageBox&) { fileAtBox = ReadAll(File(0)); };
  auto log = MakeLog();
  log->Log(LOG_ERROR, LOG_CLASS_USER, 0, LOG_FLAG_MSGBOX, "shown");
  ASSERT_EQ(bridge.Boxes().size(), 1u);
  EXPECT_EQ(bridge.Boxes()[0].caption, "test Error");
  EXPECT_THAT(fileAtBox, HasSubstr("shown\r\n"));
}

class MemoLogView : public MemoLogFiles {
 protected:
  static bool EndsWith(const std::string& line, const std::string& end) {
    // The length is compared first because the subtraction is unsigned and would wrap for a line
    // shorter than the ending.
    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
  }
  GuiTest::FakeGuiBridge bridge_;
};

TEST_F(MemoLogView, LinesReachTheViewNewestOnTopButNotNoViewEntries) {
  auto log = MakeLog(0xA00000, "");
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "one");
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, LOG_FLAG_NOVIEW, "hidden");
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "two\nthree");
  ASSERT_TRUE(bridge_.PumpUntil([](const GuiTest::FakeLogView& view) { return view.lines.size() >= 3; }));
  const std::deque<std::string>& lines = bridge_.View()->lines;
  ASSERT_EQ(lines.size(), 3u);
  // A continuation line has blanks before its text, whereas the first line of an entry has the
  // closing bracket of its head.
  EXPECT_TRUE(EndsWith(lines[0], " three")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[1], "] two")) << lines[1];
  EXPECT_TRUE(EndsWith(lines[2], "] one")) << lines[2];
  EXPECT_EQ(bridge_.View()->changesOutsideUpdate, 0);
  // The journal keeps lines that were added and removed again, so a hidden line that showed only
  // briefly would be found too.
  for (const std::string& line : bridge_.Journal().Added()) EXPECT_THAT(line, ::testing::Not(HasSubstr("hidden")));
  // A log without a name writes no file.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Root()));
}

// While one batch is on its way the lines wait; of 1500 only the newest 1000 arrive.
TEST_F(MemoLogView, OnlyTheNewestThousandLinesArrive) {
  auto log = MakeLog(0xA00000, "");
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "first");
  // The first batch is now posted but not run. The 1500 lines that follow pile up behind it, as
  // the test does not pump until all of them are logged.
  ASSERT_TRUE(bridge_.WaitForPosted());
  for (int i = 0; i < 1500; ++i) log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "line " + std::to_string(i));
  ASSERT_TRUE(bridge_.PumpUntil([](const GuiTest::FakeLogView& view) {
    return !view.lines.empty() && EndsWith(view.lines.front(), "line 1499");
  }));
  const std::deque<std::string>& lines = bridge_.View()->lines;
  EXPECT_EQ(lines.size(), 1000u);
  EXPECT_TRUE(EndsWith(lines.back(), "] line 500")) << lines.back();
}

TEST_F(MemoLogView, AfterCloseLogFormEntriesGoToTheFileOnly) {
  auto log = MakeLog();
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "before");
  ASSERT_TRUE(bridge_.WaitForPosted());
  log->CloseLogForm();
  EXPECT_EQ(bridge_.Journal().OpenViews(), 0);
  bridge_.RunPosted();  // a batch still on its way finds no view
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "after");
  EXPECT_EQ(bridge_.PostedCount(), 0u);
  // Still empty: the batch holding "before" was posted before the form closed but ran only
  // afterwards.
  EXPECT_TRUE(bridge_.Journal().Added().empty());
  EXPECT_THAT(FileLines(File(0)).back(), HasSubstr("after"));
}

TEST_F(MemoLogView, WithoutFeederTheViewStaysEmpty) {
  auto log = MakeLog(0xA00000, "test", true);
  log->Log(LOG_INFO, LOG_CLASS_USER, 0, 0, "entry");
  // The view is opened even without the thread that would fill it, and destroying the log closes
  // it.
  EXPECT_EQ(bridge_.Journal().OpenViews(), 1);
  int feeders = 0;  // a started thread is in the registry once Resume returns
  ForEachNamedThread([&](TPNamedThreadEntry& thread) { feeders += thread.name == "MemoLogThread"; });
  EXPECT_EQ(feeders, 0) << "no feeder thread";
  EXPECT_EQ(bridge_.PostedCount(), 0u);
  log.reset();
  EXPECT_EQ(bridge_.Journal().OpenViews(), 0);
}

// The view update: the newest line on top, never more than 1000 lines, cut to 950 before a
// batch that would pass 1000.
TEST(MemoLogViewUpdate, KeepsTheNewestThousandLines) {
  struct Case {
    size_t shown;          // lines in the view before, "old 0" on top
    size_t batch;          // new lines, "new 0" the oldest
    size_t expectedCount;  // lines after
    std::string expectedBottom;
    const char* reason;
  };
  const Case cases[] = {
      {0, 3, 3, "new 0", "an empty view gets the batch, newest on top"},
      {10, 5, 15, "old 9", "room for all"},
      {995, 5, 1000, "old 994", "exactly 1000 fit"},
      {998, 5, 950, "old 944", "cut to 950 with the batch: 53 oldest go"},
      {3, 1000, 1000, "new 0", "a full batch clears the view"},
      {0, 0, 0, "", "nothing to do"},
  };
  for (const Case& c : cases) {
    GuiTest::ViewJournal unused;
    // The deleter does nothing because the journal lives on the stack; the shared pointer must not
    // free it.
    GuiTest::FakeLogView view(std::shared_ptr<GuiTest::ViewJournal>(&unused, [](GuiTest::ViewJournal*) {}));
    for (size_t i = 0; i < c.shown; ++i) view.lines.push_back("old " + std::to_string(i));
    // The batch is ordered from oldest to newest, the opposite of the view, whose front is the top
    // line.
    TPLogStringList batch;
    for (size_t i = 0; i < c.batch; ++i) batch.push_back("new " + std::to_string(i));
    TPMemoLogThread::DoOutput(view, batch);
    EXPECT_EQ(view.lines.size(), c.expectedCount) << c.reason;
    EXPECT_TRUE(batch.empty()) << c.reason;
    // Back at 0 after the call, while no change was counted outside an update: the update that was
    // begun has also been ended.
    EXPECT_EQ(view.updates, 0) << c.reason;
    EXPECT_EQ(view.changesOutsideUpdate, 0) << c.reason;
    // front and back must not be called on an empty view. The cases that remain all have a batch
    // of at least 3, so batch - 1 cannot wrap.
    if (c.expectedCount == 0) continue;
    EXPECT_EQ(view.lines.front(), "new " + std::to_string(c.batch - 1)) << c.reason;
    EXPECT_EQ(view.lines.back(), c.expectedBottom) << c.reason;
  }
}

}  // namespace
