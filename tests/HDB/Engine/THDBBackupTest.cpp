/*
 * Tests the backup work of the database's IO worker: which files it copies, what a finished copy
 * looks like, and how failures, retries, a changing source and a stop are handled. Most tests use
 * a fixture whose worker has no running thread, so they queue target paths and call DoBackup or
 * ExecuteOnWakeUp themselves, one step at a time. Results are read from the backup folder, the
 * recorded log, the worker's two failure flags and the database's GroupsChanged flag. The last
 * test runs the real worker thread and waits for the same flags.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "HDB/Engine/THDBIOThread.h"
#include "Platform/FileSystem.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace EngineTest;

// 2020-05-06 07:08:09.123456789 UTC and a day later, in ns since 1970.
constexpr int64_t kSourceTime = 1588748889123456789;
// Differs from the source time so that a copy made anew, which carries the source time, can be
// told from the old one.
constexpr int64_t kOldCopyTime = kSourceTime + 86400000000000;
// Three buffers of the copy, the last one short.
constexpr size_t kLargeSize = 2 * HDB::TPDataBaseIOThread::kCopyBufferSize + 251424;
// DoBackup calls that a test allows a run before it counts as hanging.
constexpr int kCallLimit = 1000;

// The fixed seed makes a failing run repeatable. The cast keeps the low byte of each number.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::minstd_rand random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// a caller sets its time or mode.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Changes both the size and the modification time of the file.
void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTIME_OMIT leaves the access time alone. kSourceTime splits into 1588748889 s and 123456789 ns.
// A failed ASSERT leaves only this function; the calling test goes on, marked as failed.
void SetModified(const std::string& path, int64_t ns) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Keeps the full nanoseconds, so a copy whose time was cut to seconds compares unequal.
int64_t ModifiedOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Tests the mode bits of owner, group and others rather than trying to write, because root could
// write to a 0444 file too.
bool Writable(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return (info.st_mode & 0222) != 0;
}

// cmp exits with 0 only for equal contents, so a missing file counts as different. The paths stand
// in single quotes and must not contain one.
bool SameFiles(const std::string& a, const std::string& b) {
  return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

// Names are sorted because a directory iterator gives no fixed order. Names with a leading dot are
// included, so a temporary file left behind shows up; an empty folder gives "".
std::string FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

size_t CountLogged(const TestSupport::RecordingLog& log, const std::string& text) { return log.Count(text); }

// An IO worker whose thread never starts: the test calls its backup work by hand. Writes into
// a copy can be made to fail, or to do something first.
class TestIOThread : public HDB::TPDataBaseIOThread {
 public:
  using TPDataBaseIOThread::TPDataBaseIOThread;
  // Ends the worker while this class's members and its WriteCopy override still exist; from the
  // base destructor, virtual calls would no longer reach them.
  ~TestIOThread() override { EndAndWait(); }

  using TPDataBaseIOThread::ExecuteOnWakeUp;
  using TPDataBaseIOThread::Finalization;
  bool LoopEnding() const { return StopFlagSet(); }

  int failWrite = 0;                        // the 1-based write that fails with ENOSPC; 0: none
  std::function<void(int write)> beforeWrite;

 protected:
  // The hook runs before the failure is decided, so a write can do both. A failing write returns 0
  // bytes with errno set, and the tests expect the text of that errno in the log.
  int64_t WriteCopy(int handle, int64_t offset, const void* data, int64_t count) override {
    ++writes_;
    if (beforeWrite) beforeWrite(writes_);
    if (writes_ == failWrite) {
      errno = ENOSPC;
      return 0;
    }
    return TPDataBaseIOThread::WriteCopy(handle, offset, data, count);
  }

 private:
  // Never reset, so it numbers writes across files and repeated copies: with three writes a copy,
  // the second copy starts at write 4.
  int writes_ = 0;
};

// A database "db" in data/ with its backup folder backup/.
class Backup : public testing::Test {
 public:
  Backup() : db(1), io(&db) {
    HDB::HDBDataBaseStartup();
    std::filesystem::create_directory(dir.Path("data"));
    std::filesystem::create_directory(dir.Path("backup"));
    // The path has no extension. The database's files are this name plus a suffix, such as db.hds;
    // the tests expect other.hds to be refused.
    db.SetDataBasePath(Source("db"));
    db.SetBackupFolder(Folder());
  }

  std::string Source(const std::string& name) const { return dir.Path("data/" + name); }
  // Ends with a slash because file names are appended to it directly.
  std::string Folder() const { return dir.Path("backup/"); }
  std::string Copy(const std::string& name) const { return Folder() + name; }

  // The time is set last, since writing the contents would move it to now.
  void MakeSource(const std::string& name, const std::string& bytes) {
    WriteBytes(Source(name), bytes);
    SetModified(Source(name), kSourceTime);
  }
  // The write bits go last; with them gone first, an ordinary user could not write the contents.
  void MakeOldCopy(const std::string& name) {
    WriteBytes(Copy(name), "old copy");
    SetModified(Copy(name), kOldCopyTime);
    chmod(Copy(name).c_str(), 0444);
  }
  bool OldCopyIntact(const std::string& name) {
    return ReadBytes(Copy(name)) == "old copy" && ModifiedOf(Copy(name)) == kOldCopyTime && !Writable(Copy(name));
  }

  // The list holds target paths in the backup folder, not source paths. AddBackupList is expected
  // to take the entries over and leave the caller's set empty.
  void Queue(const std::vector<std::string>& names, const std::string& folder) {
    HDB::BackupFileSet files;
    for (const std::string& name : names) files.insert(folder + name);
    io.AddBackupList(files);
    EXPECT_TRUE(files.empty());
  }
  void Queue(const std::vector<std::string>& names) { Queue(names, Folder()); }

  // Calls DoBackup until it asks for no further call at once; the number of calls.
  int RunCopies() {
    // Starts at 1 because the final call, which returns false, is counted too: true, true, false
    // gives 3.
    int calls = 1;
    while (io.DoBackup() && calls < kCallLimit) ++calls;
    return calls;
  }

  // Members are destroyed in reverse order: the worker before the database it points to, and both
  // before the log and the folder.
  TestSupport::TempDir dir;
  TestSupport::ScopedRecordingLog log;
  TestDataBase db;
  TestIOThread io;
};

// Covers a three-buffer file that has an old read-only copy and an empty file that has none. The
// leftover must survive untouched, so a new copy may neither reuse nor clear away such a file.
TEST_F(Backup, CopiesAreEqualReadOnlyCarryTheSourceTimeAndReplaceThePreviousCopy) {
  MakeSource("db.hds", RandomBytes(kLargeSize, 1));
  MakeSource("db.hdx", "");
  MakeOldCopy("db.hds");
  WriteBytes(Copy(".db.hds.leftover"), "left by a crash");
  Queue({"db.hds", "db.hdx"});
  RunCopies();
  EXPECT_FALSE(io.ExecuteOnWakeUp());  // ends the run
  for (const std::string name : {"db.hds", "db.hdx"}) {
    EXPECT_TRUE(SameFiles(Source(name), Copy(name))) << name;
    EXPECT_FALSE(Writable(Copy(name))) << name;
    EXPECT_EQ(ModifiedOf(Copy(name)), kSourceTime) << name;
    EXPECT_EQ(CountLogged(log, "Start backup '" + name + "' into directory '" + Folder() + "'."), 1u) << name;
    EXPECT_EQ(CountLogged(log, "Backup '" + name + "' completed."), 1u) << name;
  }
  EXPECT_EQ(FolderEntries(Folder()), ".db.hds.leftover db.hds db.hdx");
  EXPECT_EQ(ReadBytes(Copy(".db.hds.leftover")), "left by a crash");
  EXPECT_FALSE(io.BackupFailureSeen());
  EXPECT_FALSE(io.BackupFailureReported());
  EXPECT_FALSE(db.GroupsChanged.load());
}

// One reason for which a file cannot be backed up, with the number of calls it takes until the
// worker gives up.
struct RefusedCase {
  const char* title;
  const char* name;
  std::function<void(Backup&)> setup;
  bool folderUnderFile;  // the backup folder's path runs through a regular file
  bool creationFails;    // creating a file in the backup folder fails as on an I/O error
  int attempts;          // calls until the file is given up
  const char* reason;
};

// Fails the opening of every path in a folder while it is installed.
class FolderFaults : public Platform::FileFaults {
 public:
  // The hook is one global pointer, and the destructor sets it back to null, so two of these must
  // not overlap.
  explicit FolderFaults(std::string folder) : folder_(std::move(folder)) { Platform::SetFileFaults(this); }
  ~FolderFaults() override { Platform::SetFileFaults(nullptr); }
  // rfind with position 0 can match only at the start, which makes this a prefix test. Sources in
  // data/ still open.
  bool FailOpen(const std::string& path) override { return path.rfind(folder_, 0) == 0; }

 private:
  const std::string folder_;
};

// Lets GoogleTest print the title of a case in place of the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.title; }

class BackupRefused : public Backup, public testing::WithParamInterface<RefusedCase> {};

// A failed attempt that will be repeated returns false, as nothing is to be done at once; giving
// up returns true, so that the next file can follow.
TEST_P(BackupRefused, AfterItsAttemptsAFileIsGivenUpAndTheFailureShown) {
  const RefusedCase& c = GetParam();
  c.setup(*this);
  std::string folder = Folder();
  if (c.folderUnderFile) {
    WriteBytes(dir.Path("plain.txt"), "a file");
    folder = dir.Path("plain.txt/");
    db.SetBackupFolder(folder);
  }
  // Installed only after the setup and only for the case that needs it; it is removed when the
  // test body ends.
  std::optional<FolderFaults> faults;
  if (c.creationFails) faults.emplace(folder);
  const std::string given_up = std::string("Backup '") + c.name + "' failed: " + c.reason;
  Queue({c.name}, folder);
  // For 12 attempts this makes 11 calls without a failure line, and the call after the loop is the
  // twelfth. For 1 attempt the loop does not run.
  for (int call = 1; call < c.attempts; ++call) {
    EXPECT_FALSE(io.DoBackup()) << c.title << ", call " << call;
  }
  EXPECT_EQ(CountLogged(log, given_up), 0u) << c.title;
  EXPECT_TRUE(io.DoBackup()) << c.title;
  EXPECT_EQ(CountLogged(log, given_up), 1u) << c.title;
  EXPECT_TRUE(io.BackupFailureSeen()) << c.title;
  EXPECT_TRUE(io.BackupFailureReported()) << c.title;
  EXPECT_TRUE(db.GroupsChanged.load()) << c.title;
  EXPECT_EQ(FolderEntries(Folder()), "") << c.title;
}

// A name outside the database is refused at the first call, since repeating cannot help. The other
// cases get 12 attempts. The reasons are the system's texts for the errno values.
INSTANTIATE_TEST_SUITE_P(
    Backup, BackupRefused,
    testing::Values(
        RefusedCase{"a file not of the database", "other.hds",
                    [](Backup& t) { t.MakeSource("other.hds", "x"); }, false, false, 1, "Invalid argument"},
        RefusedCase{"a missing source", "db.hds", [](Backup&) {}, false, false, 12, "No such file or directory"},
        RefusedCase{"a symbolic link", "db.lnk",
                    [](Backup& t) {
                      t.MakeSource("db.hds", "x");
                      // The target is a valid file of the database, so the refusal can only be due
                      // to the link itself.
                      std::filesystem::create_symlink(t.Source("db.hds"), t.Source("db.lnk"));
                    },
                    false, false, 12, "Too many levels of symbolic links"},
        RefusedCase{"a folder", "db.dir",
                    [](Backup& t) { std::filesystem::create_directory(t.Source("db.dir")); }, false, false, 12,
                    "Is a directory"},
        RefusedCase{"a backup folder under a regular file", "db.hds", [](Backup& t) { t.MakeSource("db.hds", "x"); },
                    true, false, 12, "Not a directory"},
        RefusedCase{"a copy that cannot be created", "db.hds", [](Backup& t) { t.MakeSource("db.hds", "x"); },
                    false, true, 12, "Input/output error"}));

TEST_F(Backup, AFailedWriteKeepsThePreviousCopyAndLeavesNoNewFile) {
  MakeSource("db.hds", RandomBytes(kLargeSize, 2));
  MakeOldCopy("db.hds");
  // The first buffer is already written, so an unfinished new file exists and has to be removed.
  // Only this one write fails: a repeated copy would succeed, so the test also shows that a write
  // error is final.
  io.failWrite = 2;
  Queue({"db.hds"});
  RunCopies();
  EXPECT_EQ(CountLogged(log, "Backup 'db.hds' failed: No space left on device"), 1u);
  EXPECT_TRUE(OldCopyIntact("db.hds"));
  EXPECT_EQ(FolderEntries(Folder()), "db.hds");
  EXPECT_TRUE(io.BackupFailureSeen());
  EXPECT_TRUE(db.GroupsChanged.load());
}

// The predicate gets the write number counted over all copies: 1 to 3 are the first copy, 4 to 6
// the second. Changes at 1 and 4 therefore spoil two copies and leave the third undisturbed.
struct ChangingCase {
  const char* title;
  std::function<bool(int write)> changesAt;  // the source grows before these writes
  bool copied;
};

void PrintTo(const ChangingCase& c, std::ostream* out) { *out << c.title; }

class BackupOfAChangingSource : public Backup, public testing::WithParamInterface<ChangingCase> {};

TEST_P(BackupOfAChangingSource, IsCopiedAgainAFewTimesAtMost) {
  const ChangingCase& c = GetParam();
  MakeSource("db.hds", RandomBytes(kLargeSize, 3));
  MakeOldCopy("db.hds");
  io.beforeWrite = [&](int write) {
    if (c.changesAt(write)) AppendBytes(Source("db.hds"), "more");
  };
  Queue({"db.hds"});
  RunCopies();
  if (c.copied) {
    // Compares with the source as it is now, including the appended bytes.
    EXPECT_TRUE(SameFiles(Source("db.hds"), Copy("db.hds"))) << c.title;
    EXPECT_EQ(CountLogged(log, "Backup 'db.hds' completed."), 1u) << c.title;
  } else {
    EXPECT_EQ(CountLogged(log, "Backup 'db.hds' failed: the source changed while it was copied"), 1u) << c.title;
    EXPECT_TRUE(OldCopyIntact("db.hds")) << c.title;
  }
  EXPECT_EQ(FolderEntries(Folder()), "db.hds") << c.title;
}

// Each copy of the three-buffer source writes three times.
INSTANTIATE_TEST_SUITE_P(
    Backup, BackupOfAChangingSource,
    testing::Values(ChangingCase{"changed during the first two copies", [](int write) { return write == 1 || write == 4; },
                                 true},
                    ChangingCase{"changed during every copy", [](int) { return true; }, false}));

TEST_F(Backup, AfterStopACopyFinishesWithinTheGraceAndNoFurtherFileStarts) {
  MakeSource("db.hds", RandomBytes(kLargeSize, 4));
  MakeSource("db.hdx", "x");
  Queue({"db.hds", "db.hdx"});
  // One call leaves the three-buffer copy unfinished, so the stop arrives in its middle. The test
  // relies on db.hds being taken before db.hdx.
  EXPECT_TRUE(io.DoBackup());
  io.Stop();
  RunCopies();
  EXPECT_TRUE(io.LoopEnding());
  EXPECT_TRUE(SameFiles(Source("db.hds"), Copy("db.hds")));
  EXPECT_FALSE(io.DoBackup());
  EXPECT_EQ(CountLogged(log, "Start backup 'db.hdx' into directory '" + Folder() + "'."), 0u);
  EXPECT_EQ(FolderEntries(Folder()), "db.hds");
}

TEST_F(Backup, ACopyStillRunningAfterTheGraceIsInterruptedAndItsNewFileRemoved) {
  MakeSource("db.hds", RandomBytes(kLargeSize, 5));
  MakeOldCopy("db.hds");
  io.SetStopGrace(std::chrono::milliseconds(0));
  Queue({"db.hds"});
  EXPECT_TRUE(io.DoBackup());
  io.Stop();
  // Lets the clock move past the end of the zero grace before the next call.
  SleepMilliseconds(1);
  EXPECT_FALSE(io.DoBackup());  // one more buffer, then the loop ends
  EXPECT_TRUE(io.LoopEnding());
  // Called by hand, since no thread runs here that would do it after its loop.
  io.Finalization();
  EXPECT_EQ(CountLogged(log, "Backup 'db.hds' failed: Closed"), 1u);
  EXPECT_TRUE(OldCopyIntact("db.hds"));
  EXPECT_EQ(FolderEntries(Folder()), "db.hds");
}

TEST_F(Backup, AFailedRunIsShownOnceAndARunWithoutFailureEndsIt) {
  MakeSource("db.hds", "contents");
  // Neither name belongs to the database, so each file fails at its first call without retries.
  Queue({"other1.hds", "other2.hds"});
  EXPECT_TRUE(io.DoBackup());
  // Reading and clearing in one step lets the next check see only a new change.
  EXPECT_TRUE(db.GroupsChanged.exchange(false));
  EXPECT_TRUE(io.DoBackup());
  EXPECT_FALSE(db.GroupsChanged.load());  // the run's failure is shown already
  EXPECT_FALSE(io.ExecuteOnWakeUp());     // the run ends with its failure
  EXPECT_TRUE(io.BackupFailureReported());
  EXPECT_FALSE(db.GroupsChanged.load());

  Queue({"db.hds"});
  // Queueing starts a new run with no failure seen, while the reported failure stays until a run
  // ends without one.
  EXPECT_FALSE(io.BackupFailureSeen());
  while (io.ExecuteOnWakeUp()) {
  }
  EXPECT_TRUE(SameFiles(Source("db.hds"), Copy("db.hds")));
  EXPECT_FALSE(io.BackupFailureReported());
  // Set again because the failure shown so far has gone.
  EXPECT_TRUE(db.GroupsChanged.load());
}

TEST_F(Backup, WithoutABackupFolderEachFileIsDroppedWithALineAndNoFailure) {
  db.SetBackupFolder("");
  Queue({"db.a", "db.b", "db.c"}, "/any/");
  for (const char* name : {"db.a", "db.b", "db.c"}) {
    // By the nth call the nth name must have its line, so the files have to be taken in name
    // order.
    io.DoBackup();
    EXPECT_EQ(CountLogged(log, std::string("Backup path is empty, backup file ") + name + " failed."), 1u) << name;
  }
  EXPECT_FALSE(io.BackupFailureSeen());
  EXPECT_FALSE(db.GroupsChanged.load());
}

TEST(BackupThreads, TheWorkerRetriesOnItsTimerShowsTheFailureAndClearsItAfterAGoodRun) {
  HDB::HDBDataBaseStartup();
  TestSupport::TempDir dir;
  TestSupport::ScopedRecordingLog log;
  // A short interval lets the 12 attempts pass quickly. The old value returns after the inner
  // scope, when the running database is gone.
  const uint32_t interval = HDB::HDBWorkerTimerInterval.exchange(10);
  {
    Running<> running;
    TestDataBase& db = running.db;
    std::filesystem::create_directory(dir.Path("backup"));
    WriteBytes(dir.Path("db.hds"), RandomBytes(100000, 6));
    WriteBytes(dir.Path("plain.txt"), "a file");
    db.SetDataBasePath(dir.Path("db"));
    db.SetBackupFolder(dir.Path("plain.txt/"));
    HDB::TPDataBaseIOThread* io = db.IOWorker();
    ASSERT_NE(io, nullptr);
    HDB::BackupFileSet files{dir.Path("plain.txt/db.hds")};
    io->AddBackupList(files);
    // Waits for both flags, as the worker thread may set them at different moments.
    ASSERT_TRUE(WaitUntil([&] { return io->BackupFailureSeen() && db.GroupsChanged.load(); }));
    EXPECT_EQ(CountLogged(log, "Backup 'db.hds' failed: Not a directory"), 1u);
    // Cleared so that the second wait below cannot be satisfied by the change from the failed run.
    EXPECT_TRUE(db.GroupsChanged.exchange(false));

    db.SetBackupFolder(dir.Path("backup/"));
    // The set is empty again after the first AddBackupList, so it now holds only the new target.
    files.insert(dir.Path("backup/db.hds"));
    io->AddBackupList(files);
    ASSERT_TRUE(WaitUntil([&] { return !io->BackupFailureReported() && db.GroupsChanged.load(); }));
    EXPECT_EQ(CountLogged(log, "Backup 'db.hds' completed."), 1u);
    EXPECT_TRUE(SameFiles(dir.Path("db.hds"), dir.Path("backup/db.hds")));
  }
  HDB::HDBWorkerTimerInterval = interval;
}

}  // namespace
