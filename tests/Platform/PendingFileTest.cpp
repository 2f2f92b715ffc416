/*
 * Checks a file that is written under a hidden temporary name and takes its final name only on
 * Commit. The usual path is Create, Write, Sync, Commit; Discard or destruction without Commit
 * removes the temporary and leaves an older file as it was. The tests look at the folder's whole
 * content after each path, so a leftover temporary shows up as an extra name. Others inject write
 * and sync faults, and check the file mode, the shortening of long names and the clean-up of
 * temporaries left by ended runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/PendingFile.h"
#include "support/HeldFiles.h"
#include "support/TempDir.h"

namespace {

// Binary mode keeps \r\n as written. A file that cannot be opened gives an empty string, so an
// empty result does not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lists hidden names too, which is how a leftover temporary is noticed. The order is unspecified,
// so compare the result only with lists of at most one name.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

std::string NameOf(const std::string& path) { return std::filesystem::path(path).filename(); }

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask can only be read by setting it, so the old value comes from the same call. It applies to
  // the whole process, not just this thread.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  const mode_t old_;
};

TEST(PendingFile, WritesUnderAHiddenNameAndRenamesOnCommit) {
  TestSupport::TempDir dir;
  const std::string final = dir.Path("run.csv");
  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(final));
  EXPECT_TRUE(std::regex_match(NameOf(file.TemporaryPath()), std::regex(R"(\.run\.csv\.[0-9a-f]{16})")));
  // The temporary must be in the folder of the final name, because a rename works only within one
  // file system.
  EXPECT_EQ(Platform::FolderOf(file.TemporaryPath()), dir.Root());
  ASSERT_TRUE(file.Write("a;b\r\n"));
  ASSERT_TRUE(file.Write(std::string("1;2\r\n")));
  EXPECT_FALSE(Platform::FileExists(final));  // the final name is written only by the rename
  ASSERT_TRUE(file.Sync());
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadAll(final), "a;b\r\n1;2\r\n");
  EXPECT_EQ(Names(dir.Root()), std::vector<std::string>{"run.csv"});
  EXPECT_FALSE(file.IsOpen());
}

// A header patched at its offset after the data; Placed only once renamed into place.
TEST(PendingFile, WriteAtPatchesWrittenBytesAndPlacedFollowsTheRename) {
  TestSupport::TempDir dir;
  const std::string final = dir.Path("out.wav");
  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(final));
  ASSERT_TRUE(file.Write(std::string("RIFF____data")));
  // Overwrites the four underscores at offsets 4 to 7. The "!" written next must still land at the
  // end, so WriteAt may not move the position of the ordinary writes.
  ASSERT_TRUE(file.WriteAt(4, "1234", 4));
  ASSERT_TRUE(file.Write(std::string("!")));
  EXPECT_FALSE(file.Placed());
  ASSERT_TRUE(file.Sync());
  ASSERT_TRUE(file.Commit());
  EXPECT_TRUE(file.Placed());
  EXPECT_EQ(ReadAll(final), "RIFF1234data!");
  Platform::PendingFile closed;
  // Cleared first, so that EBADF can only come from the call on the file that was never created.
  errno = 0;
  EXPECT_FALSE(closed.WriteAt(0, "x", 1));
  EXPECT_EQ(errno, EBADF);
}

TEST(PendingFile, ReplacesAnOlderFileOnlyOnCommit) {
  TestSupport::TempDir dir;
  const std::string final = dir.Path("run.txt");
  std::ofstream(final) << "older";
  {
    Platform::PendingFile file;
    ASSERT_TRUE(file.Create(final));
    ASSERT_TRUE(file.Write("newer"));
    EXPECT_EQ(ReadAll(final), "older");
  }  // destroyed without Commit
  // The destructor has removed the temporary and the older content was never touched.
  EXPECT_EQ(ReadAll(final), "older");
  EXPECT_EQ(Names(dir.Root()), std::vector<std::string>{"run.txt"});

  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(final));
  ASSERT_TRUE(file.Write("newer"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadAll(final), "newer");
}

TEST(PendingFile, DiscardRemovesTheTemporaryFile) {
  TestSupport::TempDir dir;
  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(dir.Path("x.xml")));
  const std::string temporary = file.TemporaryPath();
  EXPECT_TRUE(Platform::FileExists(temporary));
  file.Discard();
  EXPECT_FALSE(Platform::FileExists(temporary));
  EXPECT_TRUE(Names(dir.Root()).empty());
  // After Discard there is nothing left to rename, so Commit fails as it does for a file that was
  // never opened.
  EXPECT_FALSE(file.Commit());
  EXPECT_EQ(errno, EBADF);
}

TEST(PendingFile, ModeIsNarrowedByTheUmask) {
  TestSupport::TempDir dir;
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    const ScopedUmask scoped(mask);
    const std::string final = dir.Path("m" + std::to_string(mask));
    Platform::PendingFile file;
    ASSERT_TRUE(file.Create(final));
    ASSERT_TRUE(file.Commit());
    mode_t mode = 0;
    ASSERT_TRUE(Platform::GetFileMode(final, mode));
    // The result is what a plain creation with 0666 would give: 0644 for umask 022, 0666 for 0 and
    // 0600 for 077.
    EXPECT_EQ(mode, 0666 & ~mask) << "umask " << mask;
  }
}

TEST(PendingFile, AMissingFolderFailsWithoutAFile) {
  TestSupport::TempDir dir;
  Platform::PendingFile file;
  // Create does not make missing folders. It fails with the system's error and leaves the object
  // closed.
  EXPECT_FALSE(file.Create(dir.Path("missing/run.csv")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(Names(dir.Root()).empty());
}

TEST(PendingFile, LongNamesAreShortenedWithinNameMax) {
  TestSupport::TempDir dir;
  struct Case {
    std::string name;
    size_t kept;  // bytes of the name in the temporary name
    const char* why;
  };
  const std::string umlaut = "\xC3\xA4";  // two bytes in UTF-8
  // The temporary name adds 18 bytes: two dots and 16 digits. With NAME_MAX at 255, 237 bytes of
  // the final name fit. In the third case byte 237 is the first half of the umlaut, so only 236
  // are kept and the name remains valid UTF-8.
  const std::vector<Case> cases = {
      {std::string(NAME_MAX, 'n'), 237, "the longest final name"},
      {std::string(237, 'n'), 237, "fits exactly"},
      {std::string(236, 'n') + umlaut, 236, "a two-byte letter across the cut is dropped whole"},
      {"short.csv", 9, "unchanged"},
  };
  for (const Case& c : cases) {
    Platform::PendingFile file;
    ASSERT_TRUE(file.Create(dir.Path(c.name))) << c.why;
    const std::string temporary = NameOf(file.TemporaryPath());
    EXPECT_LE(temporary.size(), size_t{NAME_MAX}) << c.why;
    // Cuts off the leading dot and the last 17 bytes, a dot and 16 digits. For short.csv the
    // temporary name has 27 bytes, of which 27 - 18 = 9 remain.
    const std::string part = temporary.substr(1, temporary.size() - 18);
    EXPECT_EQ(c.name.compare(0, part.size(), part), 0) << c.why;
    EXPECT_EQ(part.size(), c.kept) << c.why;
    ASSERT_TRUE(file.Commit()) << c.why;
    EXPECT_TRUE(Platform::FileExists(dir.Path(c.name))) << c.why;
  }
}

// Write and sync faults of the file seam, for the temporary files of one folder.
class PendingFaults : public Platform::FileFaults {
 public:
  // The seam holds one fault object for the whole process, so only one of these may exist at a
  // time. The destructor takes it out again before the object is gone.
  explicit PendingFaults(std::string folder) : folder_(std::move(folder)) { Platform::SetFileFaults(this); }
  ~PendingFaults() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string&) override { return false; }
  // Ignores the descriptor: while the flag is set, every write that asks the seam fails. Tests
  // therefore set it just around the call they mean.
  bool FailWrite(int) override { return failWrites; }
  bool FailSync(const std::string&) override { return failSyncs; }
  bool FailFolderSync(const std::string& path) override { return failFolderSyncs && path == folder_; }

  // All faults start switched off, so that Create succeeds and a test can pick the step that
  // fails.
  bool failWrites = false;
  bool failSyncs = false;
  bool failFolderSyncs = false;

 private:
  const std::string folder_;
};

TEST(PendingFile, FailuresAreReportedAndLeaveTheOlderFile) {
  TestSupport::TempDir dir;
  const std::string final = dir.Path("run.csv");
  std::ofstream(final) << "older";
  PendingFaults faults(dir.Root());
  {
    Platform::PendingFile file;
    ASSERT_TRUE(file.Create(final));
    faults.failWrites = true;
    EXPECT_FALSE(file.Write("x"));
    // The injected write fault appears as a full disk, the sync fault below as an I/O error.
    EXPECT_EQ(errno, ENOSPC);
    faults.failWrites = false;
    faults.failSyncs = true;
    EXPECT_FALSE(file.Sync());
    EXPECT_EQ(errno, EIO);
    faults.failSyncs = false;
  }
  EXPECT_EQ(ReadAll(final), "older");
  EXPECT_EQ(Names(dir.Root()), std::vector<std::string>{"run.csv"});

  // A folder that cannot be synced: the rename has happened, the failure is still reported.
  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(final));
  ASSERT_TRUE(file.Write("newer"));
  faults.failFolderSyncs = true;
  // False does not mean here that the final file is unchanged: the new content is already in
  // place, and only the sync of its folder failed. A caller must not conclude that the older file
  // survived.
  EXPECT_FALSE(file.Commit());
  EXPECT_EQ(ReadAll(final), "newer");
  EXPECT_EQ(Names(dir.Root()), std::vector<std::string>{"run.csv"});
}

TEST(PendingFile, ACommitOverAFolderFailsAndRemovesTheTemporaryFile) {
  TestSupport::TempDir dir;
  const std::string final = dir.Path("taken");
  ASSERT_TRUE(Platform::CreateFolders(dir.Path("taken/inner"), 0700));
  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(final));
  ASSERT_TRUE(file.Write("x"));
  EXPECT_FALSE(file.Commit());
  // A file cannot be renamed over a folder. The error must still be that of the rename, although
  // the temporary is removed before Commit returns.
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(Names(dir.Root()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(Platform::FolderExists(dir.Path("taken/inner")));
}

// A clean-up of another run (of the pending files of the same final name) leaves a live
// temporary alone until it is put in place, and one that lost its holder it removes.
TEST(PendingFile, TheTemporaryIsHeldUntilItIsPutInPlace) {
  TestSupport::TempDir dir;
  const std::string final = dir.Path("run.csv");
  // Limits the clean-up to temporaries of this one final name; run.csv itself does not match and
  // so is never a candidate.
  const auto ofFinal = [&](const std::string& name) { return Platform::PendingFile::IsTemporaryName(name, final); };
  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(final));
  EXPECT_TRUE(TestSupport::HeldElsewhere(file.TemporaryPath()));
  // RemoveUnheldFiles returns the paths it removed, so an empty list means that the held temporary
  // was left alone.
  EXPECT_TRUE(Platform::RemoveUnheldFiles(dir.Root(), ofFinal).empty());
  ASSERT_TRUE(file.Write("a;b\r\n"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadAll(final), "a;b\r\n");

  // A temporary of a run that ended without removing it.
  const std::string left = dir.Path(".run.csv.0123456789abcdef");
  // The stream is closed again at the end of the statement, so nobody holds this file and the
  // clean-up may remove it.
  std::ofstream(left) << "left";
  EXPECT_EQ(Platform::RemoveUnheldFiles(dir.Root(), ofFinal), std::vector<std::string>{left});
  EXPECT_EQ(Names(dir.Root()), std::vector<std::string>{"run.csv"});
}

TEST(PendingFile, TemporaryNamesOfAFinalPath) {
  // Only the names are compared: this path is never created, and the candidates come without a
  // folder.
  const std::string final = "/data/run.csv";
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {".run.csv.0123456789abcdef", true},
      {".run.csv.0123456789ABCDEF", false},   // Create writes lower-case digits
      {".run.csv.0123456789abcde", false},    // 15 digits
      {".run.csv.0123456789abcdef0", false},  // 17 digits
      {".run.csv.0123456789abcdeg", false},
      {"run.csv.0123456789abcdef", false},
      {".run.csv0123456789abcdef0", false},
      {".run.csv.x.0123456789abcd", false},
      {".xrun.csv.0123456789abcdef", false},
      {".run.txt.0123456789abcdef", false},
      {"run.csv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Platform::PendingFile::IsTemporaryName(c.name, final), c.temporary) << c.name;

  // A long name is shortened the same way in both.
  TestSupport::TempDir dir;
  // The name has 254 bytes, a valid final name but above the 237 that fit into a temporary one.
  // IsTemporaryName must make the same cut as Create, or a clean-up would miss the leftovers of
  // long names.
  const std::string longFinal = dir.Path(std::string(250, 'n') + ".csv");
  Platform::PendingFile file;
  ASSERT_TRUE(file.Create(longFinal));
  EXPECT_TRUE(Platform::PendingFile::IsTemporaryName(NameOf(file.TemporaryPath()), longFinal));
}

}  // namespace
