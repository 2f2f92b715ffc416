/*
 * Exercises the Platform file functions against real files, mostly inside a temporary folder that
 * each such test makes for itself, and checks the outcome through a separate read or stat rather
 * than through the function under test. Failures that are hard to provoke come from FileFaults
 * subclasses, which SetFileFaults installs as shared state, so a test has to take its faults out
 * again before other file work runs. Locks, errno and the process umask and descriptor limit are
 * shared in the same way: errno is read straight after the failing call, and the umask and limit
 * are put back. The kill faults end the process that meets them, so that test arms them in a
 * forked child and judges the child's exit status and the bytes it left.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FileSystem.h"
#include "support/HeldFiles.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

// Reads through stream buffer iterators, which keep whitespace and zero bytes. A path that cannot
// be opened gives an empty string, the same as an empty file, so a test that must tell the two
// apart also asks FileExists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mask drops the file type bits that st_mode also carries and keeps the permissions with
// setuid, setgid and sticky. stat follows links, and because info starts zeroed, a path that
// cannot be examined gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(FileSystem, RenameNeverReplacesAnExistingFile) {
  TestSupport::TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the next line looks at it. The other tests prepare their files the same
  // way.
  std::ofstream(dir.Path("old")) << "old";
  std::ofstream(dir.Path("taken")) << "taken";
  EXPECT_FALSE(Platform::RenameNoReplace(dir.Path("old"), dir.Path("taken")));
  EXPECT_EQ(ReadAll(dir.Path("old")), "old");
  EXPECT_EQ(ReadAll(dir.Path("taken")), "taken");

  EXPECT_TRUE(Platform::RenameNoReplace(dir.Path("old"), dir.Path("new")));
  EXPECT_EQ(ReadAll(dir.Path("new")), "old");
  EXPECT_FALSE(Platform::FileExists(dir.Path("old")));
  // The source name went away with the successful rename above, so this call covers a missing
  // source: it fails although the target name is free.
  EXPECT_FALSE(Platform::RenameNoReplace(dir.Path("old"), dir.Path("other")));
}

TEST(FileSystem, CreatesFoldersWithTheirParentsAndMode) {
  TestSupport::TempDir dir;
  // The trailing slash is deliberate: it must neither fail the call nor count as one more, empty
  // folder name.
  const std::string deep = dir.Path("a/b/c/");
  EXPECT_TRUE(Platform::CreateFolders(deep, 0700));
  EXPECT_TRUE(Platform::FolderExists(deep));
  // The outermost parent and the innermost folder must both carry the mode asked for. 0700 has no
  // group or other bits, so a umask that masks only those cannot change the result.
  EXPECT_EQ(ModeOf(dir.Path("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Path("a/b/c")), 0700u);
  EXPECT_TRUE(Platform::CreateFolders(deep, 0700));  // exists already
  EXPECT_FALSE(Platform::CreateFolders("", 0700));

  std::ofstream(dir.Path("file")) << "x";
  // A regular file stands where a parent folder would be needed, so nothing can be created below
  // it and the call must report that.
  EXPECT_FALSE(Platform::CreateFolders(dir.Path("file/sub"), 0700));
}

TEST(FileSystem, FullPathResolvesAgainstTheCurrentFolder) {
  // The ".." takes "x" with it, the "." disappears and the trailing slash survives, which leaves
  // "/opt/y/z/".
  EXPECT_EQ(Platform::FullPath("/opt/x/../y/./z/"), "/opt/y/z/");
  EXPECT_EQ(Platform::FullPath("rel/dir"), Platform::CurrentFolder() + "/rel/dir");
}

TEST(FileSystem, UmaskIsReadWithoutChangingIt) {
  // The system call can tell the mask only by replacing it, so the old value is kept here to be
  // put back at the end.
  const mode_t previous = umask(027);
  EXPECT_EQ(Platform::ProcessUmask(), 027u);
  // One call does two jobs: it restores the earlier mask, and its return value shows that 027 was
  // still in force after ProcessUmask had run.
  EXPECT_EQ(umask(previous), 027u);
}

// Both opens happen in one process and must still conflict, so the lock has to belong to the
// single open, as with flock. Record locks owned by the process would let the second open through
// in every row and break the two refusing cases.
TEST(FileSystem, LocksKeepConflictingOpenersOut) {
  using Platform::TPFileLock;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("locked");
  std::ofstream(path) << "content";
  struct Case {
    const char* why;
    TPFileLock first;
    TPFileLock second;
    // False means that the second open itself has to fail. An open with lock None asks for nothing
    // and so succeeds even beside an exclusive holder, since the locks bind only those who ask for
    // one.
    bool secondOpens;
  };
  const Case cases[] = {
      {"two readers", TPFileLock::Shared, TPFileLock::Shared, true},
      {"reader, then writer", TPFileLock::Shared, TPFileLock::Exclusive, false},
      {"writer, then reader", TPFileLock::Exclusive, TPFileLock::Shared, false},
      {"unlocked next to a writer", TPFileLock::Exclusive, TPFileLock::None, true},
  };
  for (const Case& c : cases) {
    const int first = Platform::OpenFile(path, {.read = true, .lock = c.first});
    ASSERT_GE(first, 0) << c.why;
    const int second = Platform::OpenFile(path, {.read = true, .lock = c.second});
    EXPECT_EQ(second >= 0, c.secondOpens) << c.why;
    if (second >= 0) Platform::CloseFile(second);
    // Closing gives up the first lock, so the next row starts on an unlocked file.
    Platform::CloseFile(first);
  }
}

TEST(FileSystem, RefusedCreateLeavesTheFileAlone) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("kept");
  std::ofstream(path) << "content";
  const int reader = Platform::OpenFile(path, {.read = true, .lock = Platform::TPFileLock::Shared});
  ASSERT_GE(reader, 0);
  // Whatever the create option does to an existing file has to wait until the lock is granted. If
  // the file were emptied as part of the open, the refusal would come too late and the reader's
  // "content" would be gone.
  EXPECT_LT(Platform::OpenFile(path, {.read = true, .write = true, .create = true,
                                      .lock = Platform::TPFileLock::Exclusive}),
            0);
  EXPECT_EQ(ReadAll(path), "content");
  Platform::CloseFile(reader);
  EXPECT_LT(Platform::OpenFile(dir.Path("absent"), {.read = true, .create = true}), 0);  // read-only never creates
  EXPECT_FALSE(Platform::FileExists(dir.Path("absent")));
}

TEST(FileSystem, PositionalReadsAndWritesLeaveThePositionAlone) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("data");
  std::ofstream(path) << "0123456789";
  const int handle = Platform::OpenFile(path, {.read = true, .write = true});
  ASSERT_GE(handle, 0);
  // The third argument picks the origin: 0 counts from the start of the file, 1 from the current
  // position. The position 2 set here is the one that the positional calls below must leave alone.
  EXPECT_EQ(Platform::SeekFile(handle, 2, 0), 2);
  char buffer[8] = {};
  // The file has 10 bytes, so 8 bytes asked for at offset 6 can yield only the 4 from "6" to "9".
  // The count returned, not the size asked for, says how much of the buffer is valid.
  EXPECT_EQ(Platform::ReadFileAt(handle, 6, buffer, 8), 4);  // short at the end
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // A negative offset moves no bytes and is reported as a count of 0, not as -1. The write below
  // follows the same rule.
  EXPECT_EQ(Platform::ReadFileAt(handle, -1, buffer, 2), 0);
  // Writing at 12 in a file of 10 bytes leaves a gap at offsets 10 and 11, which reads back as
  // zero bytes, and makes the file 14 bytes long.
  EXPECT_EQ(Platform::WriteFileAt(handle, 12, "ab", 2), 2);
  EXPECT_EQ(Platform::WriteFileAt(handle, -1, "ab", 2), 0);
  // A move by 0 from the current position only reports it. It is still 2 after the reads and
  // writes at 6 and 12.
  EXPECT_EQ(Platform::SeekFile(handle, 0, 1), 2);
  // Cuts the 14 bytes to 13, which removes the "b" and keeps the "a" at offset 12.
  EXPECT_TRUE(Platform::SetFileSize(handle, 13));
  EXPECT_TRUE(Platform::CloseFile(handle));
  // The length is passed because the literal holds zero bytes; built from the pointer alone, the
  // string would end after the "9".
  EXPECT_EQ(ReadAll(path), std::string("0123456789\0\0a", 13));
}

// An open that creates missing files keeps an existing file's bytes; a refused
// lock leaves errno telling why, for the caller's message.
TEST(FileSystem, CreateMissingOpenKeepsBytesAndRefusalsKeepTheirError) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("kept");
  const Platform::TPFileOpen writer{.read = true, .write = true, .createMissing = true,
                                    .lock = Platform::TPFileLock::Exclusive};
  int handle = Platform::OpenFile(path, writer);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(Platform::WriteFileAt(handle, 0, "abc", 3), 3);
  Platform::CloseFile(handle);
  // The same options now meet an existing file, so "abc" must survive. The first handle had to be
  // closed before, or its exclusive lock would refuse this open.
  handle = Platform::OpenFile(path, writer);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(ReadAll(path), "abc");
  // The handle from the open above still holds the exclusive lock, so this third open is refused.
  // Closing the half-made handle must not overwrite the lock's errno, which is checked next.
  EXPECT_LT(Platform::OpenFile(path, writer), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  Platform::CloseFile(handle);
  // Without write access createMissing makes no file, so the open fails with the plain error for a
  // missing name.
  EXPECT_LT(Platform::OpenFile(dir.Path("absent"), {.read = true, .createMissing = true}), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Platform::SystemErrorText(ENOENT), "No such file or directory");
}

// An append open creates a missing file, keeps an existing one's bytes and
// writes at the end even after a seek.
TEST(FileSystem, AppendOpenKeepsTheBytesAndWritesAtTheEnd) {
  TestSupport::TempDir dir;
  Platform::TPFileOpen append;
  append.write = true;
  append.append = true;
  int handle = Platform::OpenFile(dir.Path("log"), append);
  ASSERT_GE(handle, 0);
  Platform::WriteFile(handle, "one", 3);
  Platform::CloseFile(handle);

  handle = Platform::OpenFile(dir.Path("log"), append);
  ASSERT_GE(handle, 0);
  // Goes back to the start on purpose. If the write used this position, "two" would replace "one"
  // and the file would hold 3 bytes instead of the 6 of "onetwo".
  Platform::SeekFile(handle, 0, 0);
  Platform::WriteFile(handle, "two", 3);
  Platform::CloseFile(handle);
  EXPECT_EQ(ReadAll(dir.Path("log")), "onetwo");
}

// A redirected handle writes into the file it was redirected to, also after
// that file's own handle is closed, and keeps its number.
TEST(FileSystem, RedirectedHandleWritesIntoTheNewFile) {
  TestSupport::TempDir dir;
  // The null file only supplies a valid handle number to redirect; its own target is replaced in
  // the first round of the loop.
  const int reserved = Platform::OpenNullFile();
  ASSERT_GE(reserved, 0);
  Platform::TPFileOpen create;
  create.write = true;
  create.create = true;
  for (const char* name : {"first", "second"}) {
    const int file = Platform::OpenFile(dir.Path(name), create);
    ASSERT_GE(file, 0);
    // The redirect needs both handles open, so it comes before the close. Afterwards the reserved
    // number refers to the file by itself, and closing the original handle does not cut it off.
    ASSERT_TRUE(Platform::RedirectHandle(file, reserved));
    Platform::CloseFile(file);
    Platform::WriteFile(reserved, name, static_cast<int64_t>(std::strlen(name)));
  }
  // The second redirect took the handle away from this file, so it holds its own name and nothing
  // of "second".
  EXPECT_EQ(ReadAll(dir.Path("first")), "first");
  EXPECT_EQ(ReadAll(dir.Path("second")), "second");
  Platform::CloseFile(reserved);
}

TEST(FileSystem, CreateNewFileNeverOpensAnExistingName) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("target")) << "target";
  std::ofstream(dir.Path("taken")) << "taken";
  // The link names an existing file, so an open that followed it could reach and damage "target".
  // The creation has to fail on the link's own name.
  ASSERT_EQ(symlink(dir.Path("target").c_str(), dir.Path("link").c_str()), 0);
  EXPECT_LT(Platform::CreateNewFile(dir.Path("taken"), 0600), 0);
  EXPECT_LT(Platform::CreateNewFile(dir.Path("link"), 0600), 0) << "a symbolic link is not followed";
  EXPECT_EQ(ReadAll(dir.Path("target")), "target");
  const int handle = Platform::CreateNewFile(dir.Path("new"), 0640);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(Platform::WriteFile(handle, "abc", 3), 3);
  EXPECT_TRUE(Platform::SyncFile(handle));
  EXPECT_EQ(Platform::FileSize(handle), 3);
  // Sets the mode through the open handle, replacing the 0640 given at creation. The check after
  // the close reads it back by path.
  EXPECT_TRUE(Platform::SetFileHandleMode(handle, 0604));
  EXPECT_TRUE(Platform::CloseFile(handle));
  EXPECT_EQ(ModeOf(dir.Path("new")), 0604u);
}

TEST(FileSystem, LinksRenamesAndReadOnlyFiles) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("a")) << "a";
  std::ofstream(dir.Path("b")) << "b";
  EXPECT_FALSE(Platform::LinkFile(dir.Path("a"), dir.Path("b"))) << "a link never replaces";
  EXPECT_TRUE(Platform::LinkFile(dir.Path("a"), dir.Path("a2")));
  // Unlike RenameNoReplace this rename does replace: "b" takes over the name "a". The earlier
  // contents live on under the second link, so "a" now reads "b" while "a2" still reads "a".
  EXPECT_TRUE(Platform::RenameFile(dir.Path("b"), dir.Path("a")));
  EXPECT_EQ(ReadAll(dir.Path("a")), "b");
  EXPECT_EQ(ReadAll(dir.Path("a2")), "a");
  EXPECT_FALSE(Platform::FileExists(dir.Path("b")));
  EXPECT_TRUE(Platform::SyncFolder(dir.Root()));

  mode_t mode = 0;
  // Since the rename, "a" and "a2" are different files, so taking the write bits from one leaves
  // the other writable. That is why the two answers below differ.
  ASSERT_EQ(chmod(dir.Path("a").c_str(), 0444), 0);
  EXPECT_TRUE(Platform::GetFileMode(dir.Path("a"), mode));
  EXPECT_EQ(mode, 0444u);
  EXPECT_TRUE(Platform::IsFileReadOnly(dir.Path("a"))) << "the mode bits count even for root";
  EXPECT_FALSE(Platform::IsFileReadOnly(dir.Path("a2")));
  // A missing file is no read-only one: the open that follows names why it fails.
  EXPECT_FALSE(Platform::IsFileReadOnly(dir.Path("missing")));
  // Neither is a file that cannot be opened for want of a descriptor.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit drops to 0; the hard limit is kept, so the process may raise the soft one
  // again without privileges. Descriptors already open stay usable, but no new one can be had.
  const rlimit none{0, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  // The answer is stored and the limit restored before it is checked, so that neither a failure
  // report nor a later test has to work without descriptors.
  const bool readOnly = Platform::IsFileReadOnly(dir.Path("a2"));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(readOnly);
}

TEST(FileSystem, FolderOfAPath) {
  EXPECT_EQ(Platform::FolderOf("/a/b/c.xml"), "/a/b");
  // A bare name lies in the current folder, so the answer is "." and can be used as a path. For a
  // file directly under the root, the slash itself must remain.
  EXPECT_EQ(Platform::FolderOf("c.xml"), ".");
  EXPECT_EQ(Platform::FolderOf("/c.xml"), "/");
}

TEST(FileSystem, LockOfAnOpenFile) {
  using Platform::TPFileLock;
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("f")) << "f";
  // Two separate opens of one file make two lock holders that can exclude each other, although
  // both belong to this process.
  const int first = Platform::OpenFile(dir.Path("f"), {.read = true});
  const int second = Platform::OpenFile(dir.Path("f"), {.read = true});
  EXPECT_TRUE(Platform::TryLockFile(first, TPFileLock::Exclusive));
  EXPECT_FALSE(Platform::TryLockFile(second, TPFileLock::Shared));
  // Asking for None releases the lock while the handle stays open; only through that can the
  // second handle gain its exclusive lock on the next line.
  EXPECT_TRUE(Platform::TryLockFile(first, TPFileLock::None));
  EXPECT_TRUE(Platform::TryLockFile(second, TPFileLock::Exclusive));
  Platform::CloseFile(first);
  Platform::CloseFile(second);
}

// Overrides the check for opens alone and refuses whatever the path. It does not install itself,
// unlike the fault classes further down, so the test using it sets and clears it by hand.
class FailEverything : public Platform::FileFaults {
 public:
  bool FailOpen(const std::string&) override { return true; }
};

TEST(FileSystem, InjectedOpenFaults) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("f")) << "f";
  FailEverything faults;
  // The installed pointer refers to a local object, so it must be cleared before that object
  // leaves scope. Clearing it early also lets the last open show that the refusals came from the
  // faults.
  Platform::SetFileFaults(&faults);
  EXPECT_LT(Platform::OpenFile(dir.Path("f"), {.read = true}), 0);
  // Creating a file asks the same FailOpen as opening one, so a single override covers both.
  EXPECT_LT(Platform::CreateNewFile(dir.Path("g"), 0600), 0);
  Platform::SetFileFaults(nullptr);
  const int handle = Platform::OpenFile(dir.Path("f"), {.read = true});
  EXPECT_GE(handle, 0);
  Platform::CloseFile(handle);
}

// Fails every write on one handle.
class FailWritesOn : public Platform::FileFaults {
 public:
  // Construction installs the fault and destruction removes it, so the enclosing block marks how
  // long it acts. The destructor sets null rather than an earlier object, so these scopes must not
  // be nested.
  explicit FailWritesOn(int handle) : handle_(handle) { Platform::SetFileFaults(this); }
  ~FailWritesOn() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string&) override { return false; }
  bool FailWrite(int handle) override { return handle == handle_; }

 private:
  const int handle_;
};

TEST(FileSystem, InjectedWriteFaultsMoveNothing) {
  TestSupport::TempDir dir;
  const int failing = Platform::OpenFile(dir.Path("failing"), {.write = true, .create = true});
  const int other = Platform::OpenFile(dir.Path("other"), {.write = true, .create = true});
  ASSERT_GE(failing, 0);
  ASSERT_GE(other, 0);
  {
    FailWritesOn faults(failing);
    // Cleared first, so that the ENOSPC seen below can only have been set by the failed write and
    // is not left over from an earlier call.
    errno = 0;
    // A failed write reports 0 bytes moved, with the reason in errno.
    EXPECT_EQ(Platform::WriteFile(failing, "lost", 4), 0);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Platform::WriteFileAt(failing, 0, "lost", 4), 0);
    EXPECT_EQ(Platform::WriteFile(other, "kept", 4), 4) << "other handles write";
  }
  // The fault is gone and the position never moved, so "later" lands at offset 0. Had the lost
  // write advanced the position, the file would begin with 4 zero bytes.
  EXPECT_EQ(Platform::WriteFile(failing, "later", 5), 5);
  Platform::CloseFile(failing);
  Platform::CloseFile(other);
  EXPECT_EQ(ReadAll(dir.Path("failing")), "later");
  EXPECT_EQ(ReadAll(dir.Path("other")), "kept");
}

// Fails the syncs of one file (named as the system names it) and of one folder.
class FailSyncsOf : public Platform::FileFaults {
 public:
  FailSyncsOf(std::string file, std::string folder) : file_(std::move(file)), folder_(std::move(folder)) {
    Platform::SetFileFaults(this);
  }
  ~FailSyncsOf() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string&) override { return false; }
  // Both matches compare whole strings, so another spelling of the same path does not trigger the
  // fault.
  bool FailSync(const std::string& path) override { return path == file_; }
  bool FailFolderSync(const std::string& path) override { return path == folder_; }

 private:
  const std::string file_;
  const std::string folder_;
};

TEST(FileSystem, InjectedSyncFaultsNameTheFileAndTheFolder) {
  TestSupport::TempDir dir;
  // The file is matched by the name the system gives it, with links resolved, and the temporary
  // folder may itself be reached through a link. Without this step the comparison could miss
  // "failing".
  const std::string root = std::filesystem::canonical(dir.Root()).string();
  const int failing = Platform::OpenFile(dir.Path("failing"), {.write = true, .create = true});
  const int other = Platform::OpenFile(dir.Path("other"), {.write = true, .create = true});
  ASSERT_GE(failing, 0);
  ASSERT_GE(other, 0);
  {
    // The file is given by its resolved path, the folder by the spelling that the test later
    // passes to SyncFolder.
    FailSyncsOf faults(root + "/failing", dir.Root());
    errno = 0;
    EXPECT_FALSE(Platform::FlushFile(failing));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(Platform::FlushFile(other));
    EXPECT_FALSE(Platform::SyncFolder(dir.Root()));
    // A different folder from the failing one, so its sync goes through while the fault is still
    // installed.
    EXPECT_TRUE(Platform::SyncFolder(root + "/.."));
  }
  EXPECT_TRUE(Platform::FlushFile(failing));
  EXPECT_TRUE(Platform::SyncFolder(dir.Root()));
  Platform::CloseFile(failing);
  Platform::CloseFile(other);
}

// The killed-writer action read from the environment: a forked child makes the named file and
// another one, writes into both one byte at a time and is killed right after the n-th creation
// or write of a file of that name end; the other file's creation and writes do not count.
TEST(FileSystem, KillFaultsEndTheProcessAfterTheNthCreationOrWrite) {
  struct Case {
    const char* setting;
    // False where the count is never reached: "create:2" meets only one creation of a matching
    // name, and "write:7" only 6 writes. The child then ends normally with all 6 bytes written.
    bool killed;
    size_t namedBytes;  // bytes the named file holds afterwards
  };
  const Case cases[] = {{"create:1:.hdx", true, 0},  {"create:2:.hdx", false, 6}, {"write:1:.hdx", true, 1},
                        {"write:5:b.hdx", true, 5}, {"write:7:.hdx", false, 6}};
  constexpr int kWrites = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    TestSupport::TempDir dir;
    // The fault kills the whole process, so it has to act in a child. The parent keeps the test
    // going and looks at the folder afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("MORVANE_KILL_AFTER", c.setting, 1);
      // Codes 3 and 4 tell a refused setting from a failed write in the printed status; neither
      // satisfies the checks in the parent.
      if (!Platform::SetFileFaultsFromEnvironment()) _exit(3);
      const int other = Platform::OpenFile(dir.Path("a.hdy"), {.write = true, .create = true});
      const int named = Platform::OpenFile(dir.Path("b.hdx"), {.write = true, .create = true});
      for (int i = 0; i < kWrites; ++i) {
        // The writes alternate, with the uncounted file first. If those counted too, "write:5"
        // would strike at the third "o" with 2 bytes in b.hdx, not the expected 5.
        if (Platform::WriteFile(other, "o", 1) != 1 || Platform::WriteFile(named, "n", 1) != 1) _exit(4);
      }
      // Leaves without running destructors. A normal return would destroy the child's copy of dir
      // and carry on with the test program's remaining work in a second process.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The kill comes after the n-th write has landed, so the file holds exactly n bytes: 1 for
    // "write:1" and 5 for "write:5".
    EXPECT_EQ(ReadAll(dir.Path("b.hdx")), std::string(c.namedBytes, 'n'));
  }
}

TEST(FileSystem, KillFaultsAreOffUnlessTheVariableIsWellFormed) {
  TestSupport::ScopedEnv env;
  env.Unset("MORVANE_KILL_AFTER");
  // An unset variable is a success with nothing to install; only a value that cannot be understood
  // gives false.
  EXPECT_TRUE(Platform::SetFileFaultsFromEnvironment());
  // The form is action, count and name ending, parted by colons. The rows break one part or
  // another: a missing action, a count of 0 or below, digits followed by a letter, no ending, an
  // action that is neither create nor write.
  for (const char* bad : {"", "x", "3:a", "create:0:a", "write:-2:a", "write:3", "create:3:", "write:3x:a", "open:1:a"}) {
    env.Set("MORVANE_KILL_AFTER", bad);
    EXPECT_FALSE(Platform::SetFileFaultsFromEnvironment()) << bad;
  }
  TestSupport::TempDir dir;
  // The name "a" matches the ending used in several of the bad settings, so a fault wrongly
  // installed by one of them could act on this creation or write.
  const int handle = Platform::OpenFile(dir.Path("a"), {.write = true, .create = true});
  EXPECT_EQ(Platform::WriteFile(handle, "kept", 4), 4) << "nothing was set";
  Platform::CloseFile(handle);
}

// Fails the removal of one path with the error it names.
class FailRemovesOf : public Platform::FileFaults {
 public:
  explicit FailRemovesOf(std::string path) : path_(std::move(path)) { Platform::SetFileFaults(this); }
  ~FailRemovesOf() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string&) override { return false; }
  bool FailRemove(const std::string& path) override { return path == path_; }
  // The code the failed removal leaves in errno; the test expects exactly this one.
  int RemoveErrorCode(const std::string&) override { return EACCES; }

 private:
  const std::string path_;
};

TEST(FileSystem, InjectedRemoveFaultsKeepTheFile) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("kept")) << "kept";
  std::ofstream(dir.Path("other")) << "other";
  {
    FailRemovesOf faults(dir.Path("kept"));
    errno = 0;
    EXPECT_FALSE(Platform::RemoveFile(dir.Path("kept")));
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(Platform::RemoveFile(dir.Path("other")));
  }
  EXPECT_TRUE(Platform::FileExists(dir.Path("kept")));
  EXPECT_FALSE(Platform::FileExists(dir.Path("other")));
  // The same removal succeeds once the fault is gone, which shows that the earlier refusal did not
  // come from the folder's permissions.
  EXPECT_TRUE(Platform::RemoveFile(dir.Path("kept")));
  EXPECT_FALSE(Platform::FileExists(dir.Path("kept")));
}

// The spelling asked for wins; one case variant is taken as found; two or more without the
// spelling asked for are named, sorted; folders do not count.
TEST(FileSystem, FindFileIgnoringCase) {
  // Each row lists what lies in the folder when "data.hds" is looked up, and the expected answer.
  // The rows with several spellings need a file system that tells case apart, or their files would
  // fall together into one.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    Platform::TPNameMatch match;
    std::string found;
    std::vector<std::string> variants;
  };
  const Case cases[] = {
      {{}, {}, Platform::TPNameMatch::Missing, "", {}},
      {{"data.hds"}, {}, Platform::TPNameMatch::Found, "data.hds", {}},
      {{"DATA.HDS"}, {}, Platform::TPNameMatch::Found, "DATA.HDS", {}},
      {{"DATA.HDS", "data.hds"}, {}, Platform::TPNameMatch::Found, "data.hds", {}},
      {{"DATA.HDS", "Data.Hds"}, {}, Platform::TPNameMatch::Ambiguous, "", {"DATA.HDS", "Data.Hds"}},
      {{"DATA.HDS"}, {"Data.hds"}, Platform::TPNameMatch::Found, "DATA.HDS", {}},
      {{"data.hdsx", "xdata.hds"}, {"DATA.hds"}, Platform::TPNameMatch::Missing, "", {}},
  };
  for (const Case& test : cases) {
    TestSupport::TempDir dir;
    for (const std::string& file : test.files) std::ofstream(dir.Path(file)) << file;
    for (const std::string& folder : test.folders) ASSERT_TRUE(Platform::CreateFolders(dir.Path(folder), 0700));
    // Both results start with leftover content, so a lookup that returns without resetting them,
    // for instance on Missing, fails the comparison.
    std::string found = "stale";
    std::vector<std::string> variants{"stale"};
    EXPECT_EQ(Platform::FindFileIgnoringCase(dir.Path("data.hds"), found, variants), test.match);
    // The result is the whole path with the spelling found on disk, not the one asked for: looking
    // up "data.hds" beside "DATA.HDS" gives the path ending in "DATA.HDS".
    EXPECT_EQ(found, test.found.empty() ? "" : dir.Path(test.found));
    std::vector<std::string> expected;
    // The rows list the variants in byte order, where capitals come first, so "DATA.HDS" precedes
    // "Data.Hds". The comparison is exact, so the lookup must sort them whatever order the folder
    // lists them in.
    for (const std::string& name : test.variants) expected.push_back(dir.Path(name));
    EXPECT_EQ(variants, expected);
  }
}

// A private folder is a folder itself, of its owner, with mode 0700; links are not followed.
TEST(FileSystem, PrivateFolders) {
  using Platform::TPFolderPrivacy;
  TestSupport::TempDir dir;
  // New files belong to the effective user, so this is the owner the checks expect. One more than
  // it serves as a foreign owner, which spares the test from changing ownership.
  const unsigned self = geteuid();
  ASSERT_TRUE(Platform::CreateFolders(dir.Path("private"), 0700));
  // Sets the mode again explicitly, so that the starting state does not hang on how the umask
  // acted on the creation.
  ASSERT_TRUE(Platform::SetFileMode(dir.Path("private"), 0700));
  ASSERT_TRUE(Platform::CreateFolders(dir.Path("shared"), 0700));
  ASSERT_TRUE(Platform::SetFileMode(dir.Path("shared"), 0750));
  // The target would pass as private, so the answer SymbolicLink can only come from looking at the
  // link itself.
  ASSERT_EQ(symlink(dir.Path("private").c_str(), dir.Path("link").c_str()), 0);
  std::ofstream(dir.Path("file")) << "file";
  struct Case {
    const char* name;
    unsigned owner;
    TPFolderPrivacy expected;
  };
  const Case cases[] = {
      {"private", self, TPFolderPrivacy::Private},
      {"private", self + 1, TPFolderPrivacy::ForeignOwner},
      {"shared", self, TPFolderPrivacy::OpenMode},
      {"link", self, TPFolderPrivacy::SymbolicLink},
      {"file", self, TPFolderPrivacy::NotAFolder},
      {"missing", self, TPFolderPrivacy::Missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Platform::CheckPrivateFolder(dir.Path(c.name), c.owner), c.expected) << c.name << " " << c.owner;
  }

  const std::string first = Platform::CreateUniqueFolder(dir.Path("t."));
  const std::string second = Platform::CreateUniqueFolder(dir.Path("t."));
  // The generated part is 6 characters long and follows the prefix directly. An assertion, because
  // an empty string for a failed creation would make the checks below meaningless.
  ASSERT_EQ(first.size(), dir.Path("t.").size() + 6);
  EXPECT_EQ(first.rfind(dir.Path("t."), 0), 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(Platform::CheckPrivateFolder(first, self), TPFolderPrivacy::Private);
  EXPECT_EQ(Platform::CreateUniqueFolder(dir.Path("missing/t.")), "");
}

TEST(FileSystem, UniqueFilesAreNewFilesWithTheirMode) {
  TestSupport::TempDir dir;
  std::string first;
  std::string second;
  const int a = Platform::CreateUniqueFile(dir.Root(), ".copy.", 0444, first);
  // The folder is given once without and once with a trailing slash; both spellings must work.
  const int b = Platform::CreateUniqueFile(dir.Root() + "/", ".copy.", 0444, second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(dir.Root() + "/.copy.", 0), 0u);
  EXPECT_EQ(Platform::WriteFile(a, "abc", 3), 3);  // read-only mode, writable handle
  // The requested mode passes through the umask as in any creation: 0444 stays 0444 under 022 and
  // becomes 0400 under 077. The handle can still write, since access was settled when the file was
  // created.
  EXPECT_EQ(ModeOf(first), 0444 & ~Platform::ProcessUmask());
  Platform::CloseFile(a);
  Platform::CloseFile(b);
  std::string path;
  EXPECT_EQ(Platform::CreateUniqueFile(dir.Path("missing"), "x", 0600, path), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileSystem, RegularOnlyOpensRefuseLinksFoldersAndPipes) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("file")) << "text";
  ASSERT_EQ(symlink(dir.Path("file").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  mkdir(dir.Path("folder").c_str(), 0700);
  Platform::TPFileOpen how;
  how.read = true;
  how.regularOnly = true;
  const int file = Platform::OpenFile(dir.Path("file"), how);
  EXPECT_GE(file, 0);
  Platform::CloseFile(file);
  // Each kind has its own errno, so a caller can say what was in the way. The pipe has no writer,
  // and a plain blocking read open would wait there instead of returning.
  const std::pair<const char*, int> refused[] = {{"link", ELOOP}, {"folder", EISDIR}, {"pipe", EINVAL}};
  for (const auto& [name, error] : refused) {
    EXPECT_EQ(Platform::OpenFile(dir.Path(name), how), -1) << name;
    EXPECT_EQ(errno, error) << name;
  }
}

TEST(FileSystem, RegularOnlyOpensThatFollowLinksRefuseWhatTheLinkNamesAtOnce) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("file")) << "text";
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  mkdir(dir.Path("folder").c_str(), 0700);
  for (const char* target : {"file", "pipe", "folder"}) {
    // Makes "to-file", "to-pipe" and "to-folder", so each kind can be opened both by its own name
    // and through a link.
    ASSERT_EQ(symlink(dir.Path(target).c_str(), dir.Path(std::string("to-") + target).c_str()), 0);
  }
  Platform::TPFileOpen how;
  how.read = true;
  how.regularOnly = true;
  // Allows the link but not what it may lead to: the regular-file rule now applies to the target,
  // so the errors below are those of the pipe or folder and no longer ELOOP.
  how.followLinks = true;
  for (const char* name : {"file", "to-file"}) {
    const int handle = Platform::OpenFile(dir.Path(name), how);
    EXPECT_GE(handle, 0) << name;
    Platform::CloseFile(handle);
  }
  // A pipe without a writer would hold a blocking open for ever.
  const std::pair<const char*, int> refused[] = {
      {"pipe", EINVAL}, {"to-pipe", EINVAL}, {"folder", EISDIR}, {"to-folder", EISDIR}};
  for (const auto& [name, error] : refused) {
    EXPECT_EQ(Platform::OpenFile(dir.Path(name), how), -1) << name;
    EXPECT_EQ(errno, error) << name;
  }
}

// A write-only open of a FIFO that no one reads fails at once (ENXIO without the flag's check):
// refused as any other special file; with a reader it opens and is refused the same.
TEST(FileSystem, RegularOnlyWriteOpensOfAFifoAreRefusedAsSpecial) {
  TestSupport::TempDir dir;
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  Platform::TPFileOpen how;
  how.write = true;
  how.append = true;
  how.regularOnly = true;
  EXPECT_EQ(Platform::OpenFile(dir.Path("pipe"), how), -1);
  EXPECT_EQ(errno, EINVAL);
  // O_NONBLOCK lets the read end open although no writer exists. With a reader in place the system
  // accepts a write open, so the refusal below has to come from a check of the file's kind.
  const int reader = open(dir.Path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(Platform::OpenFile(dir.Path("pipe"), how), -1);
  EXPECT_EQ(errno, EINVAL);
  close(reader);
}

// What a path names, told apart without opening it; /dev/null stands for the devices.
TEST(FileSystem, LookingAtAFileTellsItsKindWithoutOpeningIt) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("file")) << "text";
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  mkdir(dir.Path("folder").c_str(), 0700);
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.Path("socket");
  // The address has a fixed array for the path, and the copy below includes the closing zero byte,
  // so the length must be strictly smaller than the array.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding is what creates the socket's entry in the folder; no connection is needed for the
  // lookup to see it.
  ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(symlink(dir.Path("pipe").c_str(), dir.Path("to-pipe").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", dir.Path("to-null").c_str()), 0);
  // "gone" is never created, so this link leads nowhere.
  ASSERT_EQ(symlink(dir.Path("gone").c_str(), dir.Path("dangling").c_str()), 0);
  using Platform::TPFileKind;
  struct Case {
    std::string path;
    TPFileKind kind;
    // Tells whether the path itself is a link, independently of kind, which describes the target.
    // The two together separate a dangling link (Missing, true) from a name that does not exist
    // (Missing, false).
    bool link;
  };
  const Case cases[] = {{dir.Path("file"), TPFileKind::Regular, false},
                        {dir.Path("folder"), TPFileKind::Folder, false},
                        {dir.Path("pipe"), TPFileKind::Fifo, false},
                        {socketPath, TPFileKind::Socket, false},
                        {"/dev/null", TPFileKind::CharacterDevice, false},
                        {dir.Path("to-pipe"), TPFileKind::Fifo, true},
                        {dir.Path("to-null"), TPFileKind::CharacterDevice, true},
                        {dir.Path("dangling"), TPFileKind::Missing, true},
                        {dir.Path("gone"), TPFileKind::Missing, false},
                        {"", TPFileKind::Missing, false}};
  for (const Case& c : cases) {
    const Platform::TPFileNode node = Platform::LookAtFile(c.path);
    EXPECT_EQ(node.kind, c.kind) << c.path;
    EXPECT_EQ(node.link, c.link) << c.path;
  }
  // Block devices appear only here, as a plain value, since no such node is among the paths above.
  for (TPFileKind kind : {TPFileKind::Fifo, TPFileKind::Socket, TPFileKind::CharacterDevice, TPFileKind::BlockDevice})
    EXPECT_TRUE(Platform::IsSpecialFile(kind));
  for (TPFileKind kind : {TPFileKind::Missing, TPFileKind::Regular, TPFileKind::Folder})
    EXPECT_FALSE(Platform::IsSpecialFile(kind));
  close(listening);
}

TEST(FileSystem, StatusAndModificationTime) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("file")) << "new";
  Platform::TPFileOpen how;
  how.read = true;
  how.write = true;
  const int handle = Platform::OpenFile(dir.Path("file"), how);
  ASSERT_GE(handle, 0);
  // The last digits are all non-zero, so a time stored or read back in a coarser unit would no
  // longer equal it.
  constexpr int64_t kTime = 1588748889123456789;
  EXPECT_TRUE(Platform::SetFileModifiedTime(handle, kTime));
  Platform::TPFileStatus status;
  ASSERT_TRUE(Platform::GetFileStatus(handle, status));
  EXPECT_EQ(status.size, 3);
  EXPECT_EQ(status.modified, kTime);
  // The change time cannot be set; the system stamps it from the clock, here when the modification
  // time was altered. It therefore lies after the older kTime.
  EXPECT_GT(status.changed, kTime);
  Platform::CloseFile(handle);
  Platform::TPFileStatus byPath;
  ASSERT_TRUE(Platform::GetPathStatus(dir.Path("file"), byPath));
  EXPECT_EQ(byPath.modified, kTime);
  // Asking by path and by handle must agree; closing the handle in between changes neither time.
  EXPECT_EQ(byPath.changed, status.changed);
  EXPECT_FALSE(Platform::GetPathStatus(dir.Path("missing"), byPath));
  EXPECT_EQ(Platform::SystemErrorText(ENOENT), "No such file or directory");
}

// The clean-up of temporaries: only the chosen regular files that no one holds go; held files
// (exclusively by a writer, shared by any opener), links, folders and the rest stay.
TEST(FileSystem, RemoveUnheldFilesTakesOnlyChosenFilesNoOneHolds) {
  TestSupport::TempDir dir;
  for (const char* name : {"a.tmp", "b.tmp", "c.keep", "f.tmp"}) std::ofstream(dir.Path(name)) << name;
  // The link's own name matches the filter while its target's does not. Following it would put
  // "c.keep" at risk, which is why that file's content is read again below.
  ASSERT_EQ(symlink(dir.Path("c.keep").c_str(), dir.Path("d.tmp").c_str()), 0);
  ASSERT_TRUE(Platform::CreateFolders(dir.Path("e.tmp"), 0700));
  const int writer = Platform::OpenFile(dir.Path("b.tmp"), {.read = true, .write = true});
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(Platform::HoldNewFile(writer));
  const int reader = Platform::OpenFile(dir.Path("f.tmp"), {.read = true, .lock = Platform::TPFileLock::Shared});
  ASSERT_GE(reader, 0);
  std::vector<std::string> asked;
  // Records each name it is asked about, so the test can check that bare names are passed, not
  // paths, and that links and folders are offered as well.
  const auto chosen = [&](const std::string& name) {
    asked.push_back(name);
    // The length test comes first because the subtraction would wrap on a shorter name and compare
    // would throw. It also leaves out a file called just ".tmp".
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
  };

  EXPECT_EQ(Platform::RemoveUnheldFiles(dir.Root(), chosen), std::vector<std::string>{dir.Path("a.tmp")});
  // A folder lists its entries in no fixed order, so the names are sorted before they are
  // compared.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"a.tmp", "b.tmp", "c.keep", "d.tmp", "e.tmp", "f.tmp"}));
  // symlink_status looks at the link itself, so "d.tmp" counts as present in its own right.
  for (const char* name : {"b.tmp", "c.keep", "d.tmp", "e.tmp", "f.tmp"})
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.Path(name)))) << name;
  EXPECT_EQ(ReadAll(dir.Path("c.keep")), "c.keep");

  // Once their holders close, they are a clean-up's to take.
  ASSERT_TRUE(Platform::CloseFile(writer));
  ASSERT_TRUE(Platform::CloseFile(reader));
  // The result is compared as it comes, so the removed paths must be returned in name order.
  EXPECT_EQ(Platform::RemoveUnheldFiles(dir.Root(), chosen),
            (std::vector<std::string>{dir.Path("b.tmp"), dir.Path("f.tmp")}));
  // A folder that does not exist yields an empty list rather than an error.
  EXPECT_TRUE(Platform::RemoveUnheldFiles(dir.Path("missing"), chosen).empty());
}

TEST(FileSystem, HoldNewFileLocksAFileThatStillHasItsName) {
  TestSupport::TempDir dir;
  std::string path;
  const int kept = Platform::CreateUniqueFile(dir.Root(), ".x.", 0600, path);
  ASSERT_GE(kept, 0);
  EXPECT_TRUE(Platform::HoldNewFile(kept));
  EXPECT_TRUE(TestSupport::HeldElsewhere(path));
  Platform::CloseFile(kept);
  // Closing the handle is enough to release the hold; the file itself stays.
  EXPECT_FALSE(TestSupport::HeldElsewhere(path));

  // A clean-up took the name before the lock: the file is lost to its maker.
  const int taken = Platform::CreateUniqueFile(dir.Root(), ".y.", 0600, path);
  ASSERT_GE(taken, 0);
  // The handle remains valid after its name is removed, and a lock on it alone could still be
  // granted. HoldNewFile therefore also has to find that the name is gone and return false.
  ASSERT_TRUE(Platform::RemoveFile(path));
  EXPECT_FALSE(Platform::HoldNewFile(taken));
  Platform::CloseFile(taken);
}

}  // namespace
