/*
 * Exercises loading and saving of an XML settings file together with its companions: the backup,
 * the temporary a save writes first, and the copies set aside when a file did not read. Tests
 * write raw bytes into a temporary folder, load them through TPXMLConfig, and compare the tree,
 * the flags, the load report, the log and the bytes on disk. Hooks into the file layer fail an
 * open or slip another save in between. A writable load holds its file with a lock, so the
 * lifetime of each config object matters: a second writable load of a held file comes out
 * read-only.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "Platform/FileSystem.h"
#include "Platform/VirtualMemory.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/XMLTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Common::SPXMLConfigSettings;
using Common::SPXMLLoadReport;
using Common::TPXMLLoadFallback;
using Common::TPXMLReadOutcome;
using Common::TPXMLConfig;
using Common::TPXMLNode;
using TestSupport::Dump;
using TestSupport::ReadBytes;
using TestSupport::WriteBytes;

const std::string kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
// Laid out just as a save writes it, with CRLF line ends and tab indents, because saved files are
// compared byte for byte. After one value is added, the expected text differs by one line.
const std::string kGood = kProlog + "<Root>\r\n\t<Kept>1</Kept>\r\n</Root>\r\n";
// It holds no tag at all, so the parser rejects it and the load counts as Damaged. That outcome
// differs from a file whose read is stopped by an I/O error or a limit, which must not be
// replaced.
const std::string kDamaged = "not a settings document";
const std::string kMissingTagEnd = "XML Parser Error: Missing '>'";  // the parser's message on kDamaged

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve huge address space
#else
constexpr bool kSanitized = false;
#endif

// Tells a rename from a rewrite: a renamed file keeps its number, while a new file made beside it
// has another. lstat looks at a link itself instead of its target, and 0 stands for a path that
// cannot be looked up.
ino_t Inode(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Asked at each open of a file by path (before it is made): true fails it as
// on an I/O error.
class OpenHook : public Platform::FileFaults {
 public:
  // The hook is in force from construction on, so the tests open a block around the load or save
  // it is meant for. The destructor clears the hook and does not bring back an earlier one, so two
  // hooks must not overlap.
  explicit OpenHook(std::function<bool(const std::string&)> failOpen) : failOpen_(std::move(failOpen)) {
    Platform::SetFileFaults(this);
  }
  ~OpenHook() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string& path) override { return failOpen_(path); }

 private:
  std::function<bool(const std::string&)> failOpen_;
};

// A file that says it is longer than what a read gets from it (the kernel's
// attribute files): a read that ends early, as on an I/O error. Empty when
// the system has none.
std::string ShortReadFile() {
  for (const char* path : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    // The size is what the system claims, and ReadBytes shows what can really be read; a claim
    // larger than the content makes the file fit for the test. A path that cannot be looked up is
    // passed over.
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (!error && size > TestSupport::ReadBytes(path).size()) return path;
  }
  return {};
}

// Lets this process take at most `more` bytes of address space beyond what it uses.
void LimitAddressSpace(uint64_t more) {
  struct rlimit limit {};
  getrlimit(RLIMIT_AS, &limit);
  // The limit counts address space, so it is set relative to what is mapped now. Just the soft
  // limit moves; the hard one stays, which lets LiftAddressSpaceLimit raise the soft one again
  // without privileges.
  limit.rlim_cur = Platform::ReadMemoryCounters().virtualBytes + more;
  setrlimit(RLIMIT_AS, &limit);
}

void LiftAddressSpaceLimit() {
  struct rlimit limit {};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_AS, &limit);
}

class TPXMLConfigTest : public ::testing::Test {
 protected:
  SPXMLConfigSettings Writable() const { return {.fileName = file_}; }
  SPXMLConfigSettings ReadOnly() const { return {.fileName = file_, .readOnly = true}; }

  // The paths below are initialised from this member, so it has to stay declared before them.
  TestSupport::TempDir dir_;
  const std::string file_ = dir_.Path("settings.xml");
  const std::string backup_ = file_ + ".bak";
  const std::string temporary_ = file_ + ".tmp";
  const std::string setAside_ = file_ + ".org";
  TestSupport::ScopedRecordingLog log_;
};

TEST_F(TPXMLConfigTest, MissingFile) {
  // The same absent file is an error for a read-only load, which refuses even a forced save, but a
  // fresh start for a writable one, which gets an empty Root.
  TPXMLConfig readOnly(ReadOnly());
  EXPECT_TRUE(readOnly.Error());
  EXPECT_FALSE(readOnly.Save(true));

  TPXMLConfig writable(Writable());
  EXPECT_FALSE(writable.Error());
  EXPECT_EQ(Dump(writable.Root()), "Root\n");
  EXPECT_TRUE(writable.Save(false)) << "a new document counts as modified";
  EXPECT_EQ(ReadBytes(file_), kProlog + "<Root/>\r\n");
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_FALSE(fs::exists(temporary_));
}

// Two documents of one file that was not there when both were loaded: the second to save
// finds the first one's file, which stays; it says so and saves nothing.
TEST_F(TPXMLConfigTest, AFileMadeAfterTheLoadIsNeverReplaced) {
  const std::string made = kProlog + "<Root>\r\n\t<Run>other</Run>\r\n</Root>\r\n";
  // Runs once with the other document gone and once with it still holding its lock: the refusal
  // must rest on the file being there, not just on the lock.
  for (const bool otherHolds : {false, true}) {
    const std::string why = otherHolds ? "the other still holds it" : "the other has let it go";
    fs::remove(file_);
    // Empties the log, so that the count of 1 below belongs to this round alone.
    log_.Take();
    TPXMLConfig config(Writable());
    config.Root()->SetValue("Run", "this");
    std::optional<TPXMLConfig> other(std::in_place, Writable());
    other->Root()->SetValue("Run", "other");
    ASSERT_TRUE(other->Save(false)) << why;
    if (!otherHolds) other.reset();
    EXPECT_FALSE(config.Save(false)) << why;
    EXPECT_TRUE(config.Error()) << why;
    EXPECT_TRUE(config.IsHeldElsewhere()) << why;
    EXPECT_TRUE(config.IsReadOnly()) << why;
    // Forcing does not help after the refusal, and the message is still logged once for the two
    // attempts.
    EXPECT_FALSE(config.Save(true)) << why;
    EXPECT_EQ(log_.Count("Settings file " + file_ +
                         " was made by another program after it was loaded; its settings will not be saved"),
              1u)
        << why;
    EXPECT_EQ(ReadBytes(file_), made) << why;
    EXPECT_FALSE(fs::exists(backup_)) << why;
    EXPECT_FALSE(fs::exists(temporary_)) << why;
  }
}

// Runs `between` once, at the first data sync a save asks for: a save of another document
// that comes while this one's temporary is written.
class SyncHook : public Platform::FileFaults {
 public:
  explicit SyncHook(std::function<void()> between) : between_(std::move(between)) { Platform::SetFileFaults(this); }
  ~SyncHook() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string&) override { return false; }
  int Before(Platform::TPFileCall& call) override {
    // between_ is emptied before it runs. The save it starts syncs a temporary of its own and
    // comes through here again; it then finds nothing to run, so there is no recursion.
    if (call.operation == Platform::TPFileOperation::Sync && between_) std::exchange(between_, {})();
    return 0;
  }

 private:
  std::function<void()> between_;
};

// The names of the folder's files that begin with `prefix`.
std::vector<std::string> NamesBeginningWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// Two documents that found no file save at once: the second's whole save comes while the
// first one's temporary is written. Each writes a temporary of its own, so the first finds the
// second's file in place, keeps it and says so; no temporary is left. A temporary that a run
// which ended left is removed; one that a live run holds stays.
TEST_F(TPXMLConfigTest, TwoCreationsAtOnceKeepTheFirstFileMade) {
  const std::string left = file_ + ".tmp.00000000000000aa";
  const std::string live = file_ + ".tmp.00000000000000bb";
  WriteBytes(left, "a run that ended");
  WriteBytes(live, "a run that writes");
  // The lock tells a live writer's temporary from an abandoned one. Both names have the same form,
  // but this one is locked, so the saves remove the other and leave it.
  const int liveHandle = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(liveHandle, 0);
  ASSERT_EQ(flock(liveHandle, LOCK_EX), 0);
  TPXMLConfig first(Writable());
  first.Root()->SetValue("Run", "first");
  TPXMLConfig second(Writable());
  second.Root()->SetValue("Run", "second");
  bool secondSaved = false;
  {
    // The hook lives for the first save alone. The first sync of that save runs the whole second
    // save, which therefore puts its file in place before the first one gets to that step.
    SyncHook hook([&] { secondSaved = second.Save(false); });
    EXPECT_FALSE(first.Save(false));
  }
  EXPECT_TRUE(secondSaved);
  EXPECT_EQ(ReadBytes(file_), kProlog + "<Root>\r\n\t<Run>second</Run>\r\n</Root>\r\n");
  EXPECT_TRUE(first.IsHeldElsewhere());
  EXPECT_EQ(log_.Count("Settings file " + file_ +
                       " was made by another program after it was loaded; its settings will not be saved"),
            1u);
  // The one name left is the locked one, so both saves cleaned up their own temporaries and the
  // abandoned one is gone.
  EXPECT_EQ(NamesBeginningWith(dir_.Root(), "settings.xml.tmp"), std::vector<std::string>{"settings.xml.tmp.00000000000000bb"});
  EXPECT_EQ(ReadBytes(live), "a run that writes");
  ::close(liveHandle);
}

TEST_F(TPXMLConfigTest, LoadAndSave) {
  WriteBytes(file_, kGood);
  TPXMLConfig config(Writable());
  EXPECT_FALSE(config.Error());
  EXPECT_EQ(Dump(config.Root()), "Root\n  Kept =1\n");
  EXPECT_TRUE(config.IsModified()) << "reading marks the document modified";
  EXPECT_EQ(config.LastLoadReport().fallback, TPXMLLoadFallback::None);

  config.Root()->SetValueInt("Added", 2);
  const ino_t before = Inode(file_);
  ASSERT_TRUE(config.Save(false));
  EXPECT_FALSE(config.IsModified());
  EXPECT_EQ(ReadBytes(file_), kProlog + "<Root>\r\n\t<Kept>1</Kept>\r\n\t<Added>2</Added>\r\n</Root>\r\n");
  EXPECT_EQ(ReadBytes(backup_), kGood);
  EXPECT_EQ(Inode(backup_), before) << "the backup is the previous file itself";

  const ino_t saved = Inode(file_);
  EXPECT_TRUE(config.Save(false));
  EXPECT_EQ(Inode(file_), saved) << "an unforced save of an unchanged document writes nothing";
  // A forced save writes even without a change and rotates once more: the file saved just before
  // becomes the backup, in place of kGood.
  EXPECT_TRUE(config.Save(true));
  EXPECT_NE(Inode(file_), saved);
  EXPECT_EQ(Inode(backup_), saved);

  TPXMLConfig readOnly(ReadOnly());
  EXPECT_EQ(Dump(readOnly.Root()), "Root\n  Kept =1\n  Added =2\n");
  EXPECT_FALSE(readOnly.IsModified());
  EXPECT_FALSE(readOnly.Load()) << "Load answers the error flag";
}

TEST_F(TPXMLConfigTest, DamagedFileWithGoodBackup) {
  WriteBytes(file_, kDamaged);
  WriteBytes(backup_, kGood);
  TPXMLConfig config(Writable());
  EXPECT_FALSE(config.Error());
  EXPECT_FALSE(config.IsModified());
  EXPECT_FALSE(config.IsReadOnly());
  EXPECT_EQ(Dump(config.Root()), "Root\n  Kept =1\n");
  EXPECT_EQ(log_.Count("Try load backup file of " + file_), 1u);
  EXPECT_EQ(ReadBytes(file_), kDamaged) << "the damaged file stays until the next save";
  // The report keeps two results apart: the outcome and message of the file itself, and those of
  // the backup that was read after it.
  const SPXMLLoadReport report = config.LastLoadReport();
  EXPECT_EQ(report.fallback, TPXMLLoadFallback::Backup);
  EXPECT_EQ(report.outcome, TPXMLReadOutcome::Damaged);
  EXPECT_EQ(report.error, kMissingTagEnd) << "the file's own parser message, kept past the backup's read";
  EXPECT_TRUE(report.backupTried);
  EXPECT_EQ(report.backupOutcome, TPXMLReadOutcome::Read);
  EXPECT_EQ(report.backupError, "");
  {
    // The settings read from the backup go over the damaged file: another writer stays out.
    TPXMLConfig second(Writable());
    EXPECT_TRUE(second.IsReadOnly()) << "the damaged file is held against other writers";
    second.Root()->SetValueInt("Second", 3);
    EXPECT_FALSE(second.Save(true));
    EXPECT_EQ(ReadBytes(file_), kDamaged);
  }

  config.Root()->SetValueInt("Added", 2);
  std::string fileWhenHeld;
  std::string backupWhenHeld;
  {
    // The save opens the new file to hold it right after it is in place.
    OpenHook watch([&](const std::string& path) {
      // Copies both files at the moment the save opens the path. Checks made after the save could
      // not show the order in which the file and its backup were replaced.
      if (path == file_) {
        fileWhenHeld = ReadBytes(file_);
        backupWhenHeld = ReadBytes(backup_);
      }
      return false;
    });
    ASSERT_TRUE(config.Save(false));
  }
  EXPECT_EQ(fileWhenHeld, ReadBytes(file_));
  EXPECT_EQ(backupWhenHeld, kGood) << "the only good copy stays until the new file is in place";
  EXPECT_EQ(ReadBytes(backup_), kGood) << "a damaged file never becomes the backup";
  EXPECT_EQ(ReadBytes(setAside_), kDamaged) << "the damaged file is set aside";
  EXPECT_EQ(log_.Count("Settings file " + file_ + " did not read; it was set aside as " + setAside_), 1u);
  EXPECT_FALSE(fs::exists(file_ + ".bak.tmp"));
  EXPECT_EQ(Dump(TPXMLConfig(ReadOnly()).Root()), "Root\n  Kept =1\n  Added =2\n");
  // The file on disk is now one that reads, so this save rotates it into the backup and sets
  // nothing further aside.
  ASSERT_TRUE(config.Save(true));
  EXPECT_EQ(ReadBytes(setAside_), kDamaged) << "set aside once";
  EXPECT_FALSE(fs::exists(setAside_ + ".1"));
  EXPECT_EQ(Dump(TPXMLConfig({.fileName = backup_, .readOnly = true}).Root()), "Root\n  Kept =1\n  Added =2\n")
      << "the next save rotates as ever";
}

// Once the new file is in place the save has succeeded, also when the file
// cannot be held afterwards.
TEST_F(TPXMLConfigTest, SaveStandsWhenTheNewFileCannotBeHeld) {
  struct Case {
    const char* why;
    bool failOpen;     // else another program locks the new file first
    std::string logged;
  };
  // The two failures differ in what follows: after a failed open the document stays writable,
  // while a lock taken by someone else makes it read-only. Both times the save itself reports
  // success.
  const Case cases[] = {
      {"its open fails", true, "Settings file " + file_ + " was saved but cannot be held (Input/output error)"},
      {"another program locks it first", false,
       "Settings file " + file_ + " is in use by another program; its settings will not be saved"},
  };
  for (const Case& c : cases) {
    WriteBytes(file_, kGood);
    TPXMLConfig config(Writable());
    config.Root()->SetValueInt("Added", 2);
    int otherProgram = -1;
    {
      OpenHook faults([&](const std::string& path) {
        if (path != file_) return false;
        if (!c.failOpen) {
          // Takes the lock from inside the hook, before the save's own open goes on. An flock lock
          // belongs to the open file and not to the process, so a second handle in this process is
          // enough to play another program.
          otherProgram = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
          flock(otherProgram, LOCK_EX | LOCK_NB);
        }
        return c.failOpen;
      });
      EXPECT_TRUE(config.Save(false)) << c.why;
    }
    EXPECT_FALSE(config.Error()) << c.why;
    EXPECT_FALSE(config.IsModified()) << c.why;
    EXPECT_EQ(config.IsReadOnly(), !c.failOpen) << c.why;
    EXPECT_EQ(log_.Count(c.logged), 1u) << c.why;
    EXPECT_EQ(ReadBytes(file_), kProlog + "<Root>\r\n\t<Kept>1</Kept>\r\n\t<Added>2</Added>\r\n</Root>\r\n") << c.why;
    EXPECT_EQ(ReadBytes(backup_), kGood) << c.why;
    if (otherProgram >= 0) close(otherProgram);
    // config is still alive here, so a second load that comes out writable shows that config has
    // no lock on the file.
    EXPECT_FALSE(TPXMLConfig(Writable()).IsReadOnly()) << c.why << ": the first holds nothing";
  }
}

TEST_F(TPXMLConfigTest, DamagedFileAndBackup) {
  WriteBytes(file_, kDamaged);
  WriteBytes(backup_, kDamaged + "!");
  // Occupies the first set-aside name, so the damaged file has to take .org.1.
  WriteBytes(setAside_, "an older one");
  {
    // The read-only load comes first, because the writable one moves both files away.
    TPXMLConfig readOnly(ReadOnly());
    EXPECT_TRUE(readOnly.Error());
    EXPECT_EQ(ReadBytes(file_), kDamaged);
    EXPECT_EQ(ReadBytes(setAside_), "an older one");
    const SPXMLLoadReport report = readOnly.LastLoadReport();
    EXPECT_EQ(report.fallback, TPXMLLoadFallback::Empty) << "a read-only file is never set aside";
    EXPECT_TRUE(report.backupTried);
    EXPECT_EQ(report.backupOutcome, TPXMLReadOutcome::Damaged);
    EXPECT_EQ(report.backupError, kMissingTagEnd);
  }
  TPXMLConfig config(Writable());
  EXPECT_FALSE(config.Error());
  EXPECT_FALSE(config.IsReadOnly());
  EXPECT_EQ(Dump(config.Root()), "Root\n");
  const SPXMLLoadReport report = config.LastLoadReport();
  EXPECT_EQ(report.fallback, TPXMLLoadFallback::SetAside);
  EXPECT_EQ(report.outcome, TPXMLReadOutcome::Damaged);
  EXPECT_EQ(report.error, kMissingTagEnd);
  EXPECT_EQ(report.backupOutcome, TPXMLReadOutcome::Damaged);
  EXPECT_EQ(report.backupError, kMissingTagEnd);
  EXPECT_EQ(report.setAside, setAside_ + ".1") << "the older set-aside file keeps its name";
  EXPECT_EQ(report.backupSetAside, backup_ + ".org");
  EXPECT_EQ(ReadBytes(setAside_), "an older one");
  EXPECT_EQ(ReadBytes(setAside_ + ".1"), kDamaged);
  EXPECT_EQ(ReadBytes(backup_ + ".org"), kDamaged + "!") << "the damaged backup is kept byte for byte";
  EXPECT_FALSE(fs::exists(file_)) << "the first save makes the file";
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(log_.Count("Settings file " + backup_ + " did not read; it was set aside as " + backup_ + ".org"), 1u);
  // Both damaged copies were moved during the load, so this save meets no previous file and has
  // nothing to rotate.
  ASSERT_TRUE(config.Save(false));
  EXPECT_EQ(ReadBytes(file_), kProlog + "<Root/>\r\n");
  EXPECT_FALSE(fs::exists(backup_)) << "no damaged copy and no empty document becomes the backup";
  EXPECT_FALSE(fs::exists(temporary_));
  EXPECT_TRUE(TPXMLConfig(Writable()).IsReadOnly()) << "the new file is held";
}

// Every copy set aside keeps its bytes under a name of its own, run after run.
TEST_F(TPXMLConfigTest, SetAsideCopiesAreNeverReplaced) {
  struct Case {
    const char* why;
    bool goodBackup;  // each load finds a good backup (else a damaged one)
    std::vector<std::pair<std::string, std::string>> kept;  // file name ends and their bytes
  };
  const Case cases[] = {
      {"two recoveries from the backup", true,
       {{".org", kDamaged + " 1"}, {".org.1", kDamaged + " 2"}, {".bak", kGood}}},
      {"two loads without a usable copy", false,
       {{".org", kDamaged + " 1"}, {".org.1", kDamaged + " 2"}, {".bak.org", kDamaged + " backup 1"},
        {".bak.org.1", kDamaged + " backup 2"}}},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir_.Root())) fs::remove(entry.path());
    for (const char* run : {"1", "2"}) {
      // Overwrites what the run before saved, so each run starts from a damaged file again. The
      // number in the bytes shows which run a set-aside copy came from.
      WriteBytes(file_, kDamaged + " " + run);
      WriteBytes(backup_, c.goodBackup ? kGood : kDamaged + " backup " + run);
      TPXMLConfig config(Writable());
      EXPECT_FALSE(config.Error()) << c.why;
      config.Root()->SetValue("Run", run);
      EXPECT_TRUE(config.Save(false)) << c.why;
    }
    for (const auto& [end, bytes] : c.kept) EXPECT_EQ(ReadBytes(file_ + end), bytes) << c.why << ": " << end;
    // With a good backup the second run starts from kGood again, so Kept is there and Run is 2.
    // Without one the settings start empty, and Run is all that is left.
    EXPECT_EQ(Dump(TPXMLConfig(ReadOnly()).Root()), c.goodBackup ? "Root\n  Kept =1\n  Run =2\n" : "Root\n  Run =2\n")
        << c.why;
  }
}

// With every set-aside name taken, nothing that did not read is given up: the file (and its
// backup) stay as they are, and the log says why.
TEST_F(TPXMLConfigTest, WithoutAFreeSetAsideNameTheFilesStay) {
  const std::string allTaken = "the names " + setAside_ + " to " + setAside_ + "." +
                               std::to_string(Common::kXMLMaxSetAsideNumber) + " are all taken";
  WriteBytes(setAside_, "taken");
  // Takes .org.1 up to the highest number; together with the bare .org above, no name is free.
  for (int number = 1; number <= Common::kXMLMaxSetAsideNumber; ++number) {
    WriteBytes(setAside_ + "." + std::to_string(number), "taken");
  }
  {
    // A good backup: its settings are read, the save over the damaged file fails.
    WriteBytes(file_, kDamaged);
    WriteBytes(backup_, kGood);
    TPXMLConfig config(Writable());
    EXPECT_EQ(config.LastLoadReport().fallback, TPXMLLoadFallback::Backup);
    config.Root()->SetValueInt("Added", 2);
    // The damaged file must be kept under another name before a save may replace it. With no name
    // free the save gives up, and no temporary is left behind.
    EXPECT_FALSE(config.Save(false));
    EXPECT_EQ(log_.Count("Saving settings file " + file_ + " failed: the file did not read and cannot be set aside (" +
                         allTaken + "); it is kept"),
              1u);
    EXPECT_EQ(ReadBytes(file_), kDamaged);
    EXPECT_EQ(ReadBytes(backup_), kGood);
    EXPECT_FALSE(fs::exists(temporary_));
  }
  {
    // A damaged backup: it goes aside, the file cannot; nothing is saved.
    WriteBytes(backup_, kDamaged + "!");
    TPXMLConfig config(Writable());
    EXPECT_TRUE(config.Error());
    EXPECT_TRUE(config.IsReadOnly());
    EXPECT_EQ(config.LastLoadReport().fallback, TPXMLLoadFallback::Empty);
    EXPECT_EQ(log_.Count("Settings file " + file_ + " did not read, nor did its backup, and " + file_ +
                         " cannot be set aside (" + allTaken + "); it is kept and the settings are not saved"),
              1u);
    EXPECT_FALSE(config.Save(true));
    EXPECT_EQ(ReadBytes(file_), kDamaged);
    EXPECT_EQ(ReadBytes(backup_ + ".org"), kDamaged + "!");
  }
  EXPECT_EQ(ReadBytes(setAside_), "taken");
  EXPECT_EQ(ReadBytes(setAside_ + "." + std::to_string(Common::kXMLMaxSetAsideNumber)), "taken");
}

TEST_F(TPXMLConfigTest, DamagedFileWithoutBackupStaysUntilSaved) {
  WriteBytes(file_, kDamaged);
  TPXMLConfig config(Writable());
  // The error flag does not make the document read-only here: the load gives an empty tree, and a
  // save may replace the file because the damaged one is set aside.
  EXPECT_TRUE(config.Error());
  EXPECT_FALSE(config.IsReadOnly());
  EXPECT_EQ(config.LastLoadReport().fallback, TPXMLLoadFallback::Empty);
  EXPECT_EQ(config.LastLoadReport().error, kMissingTagEnd);
  EXPECT_FALSE(config.LastLoadReport().backupTried);
  EXPECT_EQ(ReadBytes(file_), kDamaged);
  ASSERT_TRUE(config.Save(false));
  EXPECT_EQ(ReadBytes(setAside_), kDamaged) << "the damaged file is set aside";
  EXPECT_FALSE(fs::exists(backup_)) << "and never becomes the backup";
}

// A file that could not be read is never saved over, whatever its backup says.
TEST_F(TPXMLConfigTest, UnreadableFileIsNeverOverwritten) {
  // Four levels of elements against the limit of three set below, in well-formed XML, so the limit
  // alone stops the read.
  const std::string deep = "<a><b><c><d/></c></b></a>";
  const std::string shortRead = ShortReadFile();
  struct Case {
    const char* why;
    std::string content;
    bool failOpen;
    bool link;  // the file is a link to the one whose reads end early
  };
  const Case cases[] = {
      {"nested beyond the limit", deep, false, false},
      {"an open that fails", kGood, true, false},
      {"a read that ends early", "", false, true},
  };
  // The limits are shared by the loads that follow, in other tests too, so they are put back after
  // the loop.
  Common::SetXMLReadLimits({.maxDocumentBytes = 1 << 20, .maxDepth = 3});
  for (const Case& c : cases) {
    if (c.link && shortRead.empty()) continue;
    fs::remove(file_);
    if (c.link) {
      fs::create_symlink(shortRead, file_);
    } else {
      WriteBytes(file_, c.content);
    }
    WriteBytes(backup_, kDamaged);
    fs::remove(setAside_);
    {
      OpenHook faults([&](const std::string& path) { return c.failOpen && path == file_; });
      TPXMLConfig config(Writable());
      EXPECT_TRUE(config.Error()) << c.why;
      EXPECT_TRUE(config.IsReadOnly()) << c.why;
      EXPECT_FALSE(config.IsModified()) << c.why;
      EXPECT_EQ(config.Root()->GetChildCount(), 0) << c.why;
      EXPECT_EQ(config.LastLoadReport().fallback, TPXMLLoadFallback::Empty) << c.why;
      // Not being Damaged decides the rest: the backup is not tried, nothing is set aside, and
      // both the plain and the forced save are refused.
      EXPECT_NE(config.LastLoadReport().outcome, TPXMLReadOutcome::Damaged) << c.why;
      EXPECT_FALSE(config.LastLoadReport().backupTried) << c.why << ": the backup is for damaged files only";
      EXPECT_FALSE(config.Save(false)) << c.why;
      EXPECT_FALSE(config.Save(true)) << c.why;
    }
    if (c.link) {
      // The link must still be a link with the same target; a save that replaced it would leave a
      // regular file.
      EXPECT_EQ(fs::read_symlink(file_), shortRead) << c.why;
    } else {
      EXPECT_EQ(ReadBytes(file_), c.content) << c.why;
    }
    EXPECT_EQ(ReadBytes(backup_), kDamaged) << c.why;
    EXPECT_FALSE(fs::exists(setAside_)) << c.why;
    EXPECT_EQ(log_.Count("Try load backup file of " + file_), 0u) << c.why;
  }
  Common::SetXMLReadLimits({});
  if (shortRead.empty()) GTEST_SKIP() << "no file on this system ends its reads early";
}

// Running out of memory while a good file is read: the settings file stays
// read-only and unmodified, lets the file go and never counts it as damaged.
// Each case runs in a fresh process of its own, whose heap holds no free
// memory that the limit would not count.
TEST_F(TPXMLConfigTest, ReadOutOfMemoryLeavesTheFile) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than a limit can leave";
  // The threadsafe style starts the test program anew for each death test instead of just forking,
  // which gives the fresh heap that the limit relies on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr uint64_t kValueBytes = uint64_t{16} << 20;
  struct Case {
    const char* why;
    uint64_t addressSpace;  // beyond what the process uses when it starts to load
  };
  // The first case leaves 8 MiB for a document of a little over 16 MiB, so its bytes do not fit.
  // The second leaves 24 MiB: the document fits, but a further 16 MiB for the value would bring
  // the need to 32.
  const Case cases[] = {
      {"the document does not fit", kValueBytes / 2},
      {"the document fits, its value does not", kValueBytes * 3 / 2},
  };
  for (const Case& c : cases) {
    const auto loadUnderTheLimit = [&] {
      std::string document;  // one allocation: nothing big is freed before the limit
      // The text around the value takes 72 bytes, so 100 spare bytes keep the appends from
      // allocating again.
      document.reserve(kValueBytes + 100);
      document.append(kProlog).append("<Root>\r\n\t<Big>").append(kValueBytes, 'x').append("</Big>\r\n</Root>\r\n");
      WriteBytes(file_, document);
      WriteBytes(backup_, kDamaged);
      TPXMLConfig({}).LoadFromString(kGood);  // the allocators' pools exist before the limit
      int faults = 0;
      // A failed gtest assertion in the child would not reach the parent's result, so faults are
      // printed and counted, and the count becomes the exit code: 0 alone passes.
      const auto expect = [&faults](bool holds, const char* fault) {
        if (holds) return;
        std::fprintf(stderr, "%s\n", fault);
        ++faults;
      };
      {
        LimitAddressSpace(c.addressSpace);
        TPXMLConfig config(Writable());
        // Lifted right after the load, so that the checks have memory and just the load runs
        // short.
        LiftAddressSpaceLimit();
        expect(config.IsReadOnly(), "writable");
        expect(config.Error(), "no error");
        expect(!config.IsModified(), "modified");
        expect(config.LastReadOutcome() == Common::TPXMLReadOutcome::Unreadable, "not unreadable");
        expect(!config.Save(false) && !config.Save(true), "saved");
        // Loaded while config still exists, so it can be writable only if the failed load let go
        // of the lock.
        const TPXMLConfig next(Writable());
        expect(!next.IsReadOnly() && !next.Error(), "the file is still held");
        expect(ReadBytes(file_) == document, "the file changed on Save");
      }
      expect(ReadBytes(file_) == document, "the file changed");
      expect(ReadBytes(backup_) == kDamaged, "the backup changed");
      expect(!fs::exists(setAside_), "the file was set aside");
      expect(!fs::exists(temporary_), "a temporary file is left");
      fs::remove_all(dir_.Root());  // _exit skips the folder's own clean-up
      std::fflush(stderr);
      _exit(faults);
    };
    EXPECT_EXIT(loadUnderTheLimit(), ::testing::ExitedWithCode(0), "") << c.why;
  }
}

TEST_F(TPXMLConfigTest, BackupRefusedForALimitLeavesEverything) {
  Common::SetXMLReadLimits({.maxDocumentBytes = 1 << 20, .maxDepth = 3});
  WriteBytes(file_, kDamaged);
  WriteBytes(backup_, "<a><b><c><d/></c></b></a>");
  {
    TPXMLConfig config(Writable());
    // A backup beyond the depth limit is not a damaged one and may hold good settings. The load
    // therefore does not start afresh: the damaged file is not set aside, and even a forced save
    // is refused.
    EXPECT_TRUE(config.Error());
    EXPECT_TRUE(config.IsReadOnly());
    EXPECT_FALSE(config.Save(true));
  }
  Common::SetXMLReadLimits({});
  EXPECT_EQ(ReadBytes(file_), kDamaged);
  EXPECT_FALSE(fs::exists(setAside_));
}

TEST_F(TPXMLConfigTest, ReadOnlyModeRefusesTheSave) {
  WriteBytes(file_, kGood);
  // A save puts a new file in place, which the folder's permissions would allow, so the file's own
  // mode has to be respected separately.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  TPXMLConfig config(Writable());
  EXPECT_FALSE(config.Error());
  config.Root()->SetValueInt("Added", 2);
  EXPECT_FALSE(config.Save(true));
  EXPECT_TRUE(config.Error());
  EXPECT_FALSE(fs::exists(temporary_));
  EXPECT_FALSE(fs::exists(backup_));
  EXPECT_EQ(ReadBytes(file_), kGood);
}

TEST_F(TPXMLConfigTest, SavedFileKeepsTheModeAndAStaleTemporaryFileIsReplaced) {
  WriteBytes(file_, kGood);
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string elsewhere = dir_.Path("elsewhere");
  WriteBytes(elsewhere, "untouched");
  fs::create_symlink(elsewhere, temporary_);  // left by a crash, or planted
  TPXMLConfig config(Writable());
  ASSERT_TRUE(config.Save(true));
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(ReadBytes(elsewhere), "untouched");
  // symlink_status looks at the link itself. Without it, exists would follow a remaining link to
  // its target and not tell what is at this path.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_)));

  WriteBytes(temporary_, "stale");
  config.Root()->SetValueInt("Added", 2);
  EXPECT_TRUE(config.Save(false));
  EXPECT_EQ(Dump(TPXMLConfig(ReadOnly()).Root()), "Root\n  Kept =1\n  Added =2\n");
}

TEST_F(TPXMLConfigTest, SymbolicLinkBecomesARegularFile) {
  const std::string real = dir_.Path("real.xml");
  WriteBytes(real, kGood);
  fs::create_symlink(real, file_);
  TPXMLConfig config(Writable());
  EXPECT_EQ(Dump(config.Root()), "Root\n  Kept =1\n");
  ASSERT_TRUE(config.Save(true));
  // The save replaces the link and does not write through it, so the file behind it keeps the old
  // settings.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  EXPECT_EQ(ReadBytes(real), kGood);
  EXPECT_EQ(ReadBytes(backup_), kGood);
}

TEST_F(TPXMLConfigTest, WritableFileIsHeldAgainstOtherWriters) {
  WriteBytes(file_, kGood);
  // Held in an optional, so that the test can end its life, and with it the lock, before the
  // function ends.
  std::optional<TPXMLConfig> first(std::in_place, Writable());
  {
    TPXMLConfig second(Writable());
    EXPECT_EQ(Dump(second.Root()), "Root\n  Kept =1\n") << "the settings are read all the same";
    EXPECT_TRUE(second.IsReadOnly());
    EXPECT_FALSE(second.Save(true));
    TPXMLConfig reader(ReadOnly());
    EXPECT_FALSE(reader.Error()) << "a read-only load takes no lock";
  }
  ASSERT_TRUE(first->Save(true));
  {
    // The save put another file at this path, and a lock on the old one does not cover it, so the
    // hold has to pass to the new file.
    TPXMLConfig afterSave(Writable());
    EXPECT_TRUE(afterSave.IsReadOnly()) << "the saved file is held again";
  }
  first.reset();
  TPXMLConfig third(Writable());
  EXPECT_FALSE(third.IsReadOnly());
}

TEST_F(TPXMLConfigTest, LoadReplacesTheTree) {
  WriteBytes(file_, kGood);
  TPXMLConfig config({});
  config.Root()->SetValueInt("Old", 1);
  // This form of Load tells whether a file was read. An absent file gives false without an error,
  // and the old tree is dropped even so.
  EXPECT_FALSE(config.Load(dir_.Path("missing.xml"), false, 0));
  EXPECT_FALSE(config.Error());
  EXPECT_EQ(Dump(config.Root()), "Root\n");
  EXPECT_TRUE(config.Load(file_, true, 0));
  EXPECT_EQ(Dump(config.Root()), "Root\n  Kept =1\n");
}

// A settings file that became a pipe is not read: its open would wait for a writer for ever.
TEST_F(TPXMLConfigTest, AFileReplacedByAPipeIsNotWaitedFor) {
  WriteBytes(file_, kGood);
  TPXMLConfig config({.fileName = file_, .readOnly = true});
  ASSERT_FALSE(config.Error());
  ASSERT_EQ(unlink(file_.c_str()), 0);
  // The path now names a pipe without a writer. Opening it for reading in the usual blocking way
  // would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  EXPECT_TRUE(config.Load()) << "Load answers the error flag";
  EXPECT_TRUE(config.IsReadOnly());
}

TEST_F(TPXMLConfigTest, EncipheredDocuments) {
  constexpr int64_t kSeed = 0x1234567890;
  TPXMLConfig source({.fileName = "", .readOnly = false, .cipherSeed = kSeed});
  source.Root()->SetValue("Secret", "\xC3\xA4 & more");
  Common::TPMemoryStream enciphered;
  ASSERT_TRUE(source.InternalStoreToStream(nullptr, &enciphered, true, false));
  const std::string bytes = TestSupport::ContentOf(enciphered);
  EXPECT_EQ(bytes.find("Secret"), std::string::npos);
  Common::TPMemoryStream notEmpty;
  TestSupport::Fill(notEmpty, "head");
  // Moves the position behind the four bytes already there, since the store writes from the
  // position on.
  notEmpty.Seek(0, Common::soEnd);
  ASSERT_TRUE(source.InternalStoreToStream(nullptr, &notEmpty, true, false));
  EXPECT_EQ(TestSupport::ContentOf(notEmpty).substr(0, 4), "head");
  EXPECT_EQ(TestSupport::ContentOf(notEmpty).size(), 4 + bytes.size()) << "appended after the position";

  TPXMLConfig same({.fileName = "", .readOnly = false, .cipherSeed = kSeed});
  Common::TPMemoryStream input;
  TestSupport::Fill(input, bytes);
  EXPECT_TRUE(same.LoadFromStream(nullptr, &input, 0));
  EXPECT_EQ(Dump(same.Root()), Dump(source.Root()));

  // A seed off by one must be noticed. The load then fails and keeps the tree, unlike the load of
  // an absent file, which leaves an empty Root.
  TPXMLConfig other({.fileName = "", .readOnly = false, .cipherSeed = kSeed + 1});
  other.Root()->SetValue("Kept", "1");
  Common::TPMemoryStream again;
  TestSupport::Fill(again, bytes);
  EXPECT_FALSE(other.LoadFromStream(nullptr, &again, 0));
  EXPECT_EQ(Dump(other.Root()), "Root\n  Kept =1\n") << "a failed deciphering leaves the target";
}

TEST_F(TPXMLConfigTest, ByteCountLimitsTheRead) {
  TPXMLConfig config({});
  Common::TPMemoryStream input;
  TestSupport::Fill(input, "<A/><B/>");
  // Four bytes cover just the first element. The stream position stays behind them, so the next
  // read, where 0 sets no limit, finds the second element as its whole document.
  EXPECT_TRUE(config.LoadFromStream(nullptr, &input, 4));
  EXPECT_EQ(Dump(config.Root()), "A\n");
  EXPECT_TRUE(config.LoadFromStream(nullptr, &input, 0));
  EXPECT_EQ(Dump(config.Root()), "B\n");
}

// The option is refused whichever way it is set, as the false result shows.
TEST(TPXMLConfigOptions, TransactedSavingIsUnavailable) {
  EXPECT_FALSE(TPXMLConfig::SetTransactedSaving(true));
  EXPECT_FALSE(TPXMLConfig::SetTransactedSaving(false));
}

}  // namespace
