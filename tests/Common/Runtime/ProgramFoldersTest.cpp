/*
 * Checks how the program's folders are worked out from the registry file, the INI file, the
 * environment and whether the install folder can be written. Each test builds a small world inside
 * a temporary folder, and the fixture's Read points the environment at it, writes the input files
 * and calls ReadDefaultDirectors. The result lands in state shared by the whole process, read
 * through ProgramFolders(), so the fixture clears it before and after each test. Further tests
 * cover which folders are created, when a temporary folder is refused, and the text helpers
 * beneath.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Platform/FileSystem.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

// "@" in the texts below stands for the test's temporary folder.
std::string Rooted(std::string text, const std::string& root) {
  // The search goes on behind the inserted root, so an "@" inside the root itself is not replaced
  // again.
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
    text.replace(at, 1, root);
  }
  return text;
}

const char* const KeySection = "[HKEY_LOCAL_MACHINE\\Software\\Keldrun\\Ostrivo\\GlobalSettings]\n";

// One row of the table: the inputs for Read and the full text FormatFolderTable must give.
struct FolderCase {
  const char* why;
  const char* registry;  // values of the key; nullptr: no registry file
  const char* ini;       // section "Folders"; nullptr: no Brevask.ini
  bool installWritable;
  const char* expected;
};

// In the third case InstallDir comes from the registry, so the empty DefaultProjectDir falls back
// to @/inst/Projects/, while LogDir=.\MyLog is taken from the program folder and becomes
// @/prog/MyLog/. The unset variable stays in the path as written. An install folder that cannot be
// written moves only configuration and log; projects, data, reports and parameters keep their
// place under it.
const FolderCase Cases[] = {
    {"no key and no INI: everything under the program folder", nullptr, nullptr, true,
     "ProgramDir=@/prog/\n"
     "TempDir=@/home/.cache/Ostrivo/Temp/\n"
     "InstallDir=@/prog/\n"
     "ConfigDir=@/prog/Config/\n"
     "OstrivoConfigDir=@/prog/Config/\n"
     "CommonConfigDir=@/prog/Config/\n"
     "LogDir=@/prog/Log/\n"
     "DefaultProjectDir=@/prog/Projects/\n"
     "DefaultMeasurementDir=@/prog/Data/\n"
     "DefaultReportDir=@/prog/Reports/\n"
     "DefaultParameterDir=@/prog/Parameter/\n"},
    {"no key, install folder not writable: log and configuration go to XDG folders", nullptr, nullptr, false,
     "ProgramDir=@/prog/\n"
     "TempDir=@/home/.cache/Ostrivo/Temp/\n"
     "InstallDir=@/prog/\n"
     "ConfigDir=@/home/.config/Ostrivo/Config/\n"
     "OstrivoConfigDir=@/home/.config/Ostrivo/Config/\n"
     "CommonConfigDir=@/home/.config/Ostrivo/Config/\n"
     "LogDir=@/home/.local/state/Ostrivo/Log/\n"
     "DefaultProjectDir=@/prog/Projects/\n"
     "DefaultMeasurementDir=@/prog/Data/\n"
     "DefaultReportDir=@/prog/Reports/\n"
     "DefaultParameterDir=@/prog/Parameter/\n"},
    {"registry with missing values, INI with ./MyLog, variables and an empty value, install not writable",
     "InstallDir=@\\inst\n"
     "DefaultMeasurementDir=@\\meas\n",
     "LogDir=.\\MyLog\n"
     "DefaultReportDir=%MORVANE_TEST_ROOT%\\rep\n"
     "DefaultParameterDir=%MORVANE_TEST_ROOT%/%MORVANE_UNSET%\n"
     "DefaultProjectDir=\n",
     false,
     "ProgramDir=@/prog/\n"
     "TempDir=@/home/.cache/Ostrivo/Temp/\n"
     "InstallDir=@/inst/\n"
     "ConfigDir=@/home/.config/Ostrivo/Config/\n"
     "OstrivoConfigDir=@/home/.config/Ostrivo/Config/\n"
     "CommonConfigDir=@/home/.config/Ostrivo/Config/\n"
     "LogDir=@/prog/MyLog/\n"
     "DefaultProjectDir=@/inst/Projects/\n"
     "DefaultMeasurementDir=@/meas/\n"
     "DefaultReportDir=@/rep/\n"
     "DefaultParameterDir=@/%MORVANE_UNSET%/\n"},
    {"RelPathBase personal (any case): user data, documents and the machine's data",
     "InstallDir=@/inst\n"
     "RelPathBase=personal\n",
     nullptr, true,
     "ProgramDir=@/prog/\n"
     "TempDir=@/home/.local/share/Ostrivo/Temp/\n"
     "InstallDir=@/inst/\n"
     "ConfigDir=@/home/Documents/Config/\n"
     "OstrivoConfigDir=@/home/Documents/Config/\n"
     "CommonConfigDir=@/share/Config/\n"
     "LogDir=@/home/.local/share/Log/\n"
     "DefaultProjectDir=@/home/Documents/Projects/\n"
     "DefaultMeasurementDir=@/home/Documents/Data/\n"
     "DefaultReportDir=@/home/Documents/Reports/\n"
     "DefaultParameterDir=@/home/Documents/Parameter/\n"},
    {"RelPathBase COMMON with an absolute ConfigDir and a relative suite folder, install not writable",
     "InstallDir=@/inst\n"
     "RelPathBase=COMMON\n"
     "ConfigDir=@\\Cfg\n"
     "OstrivoConfigDir=Suite\n",
     nullptr, false,
     "ProgramDir=@/prog/\n"
     "TempDir=@/home/.cache/Ostrivo/Temp/\n"
     "InstallDir=@/inst/\n"
     "ConfigDir=@/Cfg/\n"
     "OstrivoConfigDir=@/home/.config/Ostrivo/Suite/\n"
     "CommonConfigDir=@/Cfg/\n"
     "LogDir=@/share/Log/\n"
     "DefaultProjectDir=@/inst/Projects/\n"
     "DefaultMeasurementDir=@/inst/Data/\n"
     "DefaultReportDir=@/inst/Reports/\n"
     "DefaultParameterDir=@/inst/Parameter/\n"},
    {"INI InstallDir moves nothing else; variables expand before the ./ test; too long gives the program folder",
     nullptr,
     "InstallDir=@/elsewhere\n"
     "TempDir=%MORVANE_DOT%MyTemp\n"
     "DefaultReportDir=%MORVANE_LONG%\n",
     true,
     "ProgramDir=@/prog/\n"
     "TempDir=@/prog/MyTemp/\n"
     "InstallDir=@/elsewhere/\n"
     "ConfigDir=@/prog/Config/\n"
     "OstrivoConfigDir=@/prog/Config/\n"
     "CommonConfigDir=@/prog/Config/\n"
     "LogDir=@/prog/Log/\n"
     "DefaultProjectDir=@/prog/Projects/\n"
     "DefaultMeasurementDir=@/prog/Data/\n"
     "DefaultReportDir=@/prog/\n"
     "DefaultParameterDir=@/prog/Parameter/\n"},
};

class ProgramFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the account running the tests would otherwise move the expected folders.
    for (const char* name : {"XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                             "XDG_CACHE_HOME", "MORVANE_UNSET"}) {
      env_.Unset(name);
    }
    // The value is a dot and a backslash, so %MORVANE_DOT%MyTemp becomes .\MyTemp and ends up as
    // @/prog/MyTemp/ only if expansion comes before the test for a relative path.
    env_.Set("MORVANE_DOT", ".\\");
    // 1,101 characters, long enough for the expansion to be given up and the program folder used
    // instead.
    env_.Set("MORVANE_LONG", "/" + std::string(1100, 'x'));
    ClearProgramFolders();
  }
  void TearDown() override { ClearProgramFolders(); }

  const std::string& Root() const { return dir_.Root(); }

  // Reads the folders with everything inside `root`: the program folder
  // root/prog, the registry file, home and the machine's data folder.
  void Read(const std::string& root, const char* registry, const char* ini, bool installWritable) {
    // Skipped when a test has unset HOME, since setting it here would undo that.
    if (withHome_) env_.Set("HOME", root + "/home");
    // The first entry serves as the machine's data folder, which the expected tables show as
    // @/share.
    env_.Set("XDG_DATA_DIRS", root + "/share:/usr/share");
    env_.Set("TMPDIR", root + "/tmp");
    env_.Set("MORVANE_TEST_ROOT", root);
    // Has to come before the files below, as std::ofstream creates no folders. It also brings
    // `root` itself into being.
    CreateFolderPath(root + "/prog/");
    // A null pointer writes no file but removes none either, so a root used twice would keep the
    // earlier input. The stream is a temporary, closed at the end of the statement and thus
    // complete before the folders are read.
    if (registry) std::ofstream(root + "/registry.ini") << KeySection << Rooted(registry, root);
    // The section line ends in CR LF and the values in LF alone, so both line ends have to be
    // understood.
    if (ini) std::ofstream(root + "/prog/Brevask.ini") << "[Folders]\r\n" << Rooted(ini, root);
    // The answer of isWritable is the same for whichever folder is asked about, so a case needs no
    // real permissions, which would not hold back root.
    ReadDefaultDirectors({.programFolder = root + "/prog",
                          .registryDir = root,
                          .isWritable = [installWritable](const std::string&) { return installWritable; },
                          .tempOwner = tempOwner_});
  }
  void Read(const char* registry, const char* ini, bool installWritable) {
    Read(Root(), registry, ini, installWritable);
  }

  TestSupport::TempDir dir_;
  TestSupport::ScopedEnv env_;
  bool withHome_ = true;
  // User id the temporary folder is expected to belong to; empty except where a test pretends that
  // the process runs as somebody else.
  std::optional<unsigned> tempOwner_;
};

TEST_F(ProgramFoldersTest, TableOfFolders) {
  int index = 0;
  for (const FolderCase& c : Cases) {
    // A root of its own per case keeps files and folders of one case out of the next.
    const std::string root = Root() + "/case" + std::to_string(++index);
    Read(root, c.registry, c.ini, c.installWritable);
    EXPECT_EQ(FormatFolderTable(ProgramFolders()), Rooted(c.expected, root)) << c.why;
  }
}

TEST_F(ProgramFoldersTest, CreatesTheFoldersButNotTheCommonConfiguration) {
  // Personal puts the common configuration under @/share/Config/, apart from the user's. By
  // default both are the same folder, and its absence could not be checked.
  Read("InstallDir=@/inst\nRelPathBase=Personal\n", nullptr, true);
  const TPProgramFolders& f = ProgramFolders();
  for (const std::string* folder : {&f.temp, &f.install, &f.config, &f.ostrivoConfig, &f.log, &f.project,
                                    &f.measurement, &f.report, &f.parameter}) {
    struct stat info {};
    EXPECT_EQ(stat(folder->c_str(), &info), 0) << *folder;
  }
  struct stat info {};
  EXPECT_NE(stat(f.commonConfig.c_str(), &info), 0) << f.commonConfig;
  ASSERT_EQ(stat(f.temp.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The cache's temporary folder of the test's home inside `root`, without its trailing "/".
std::string CacheTempFolder(const std::string& root) { return root + "/home/.cache/Ostrivo/Temp"; }

TEST_F(ProgramFoldersTest, AnExistingPrivateTempFolderIsKept) {
  const std::string temp = CacheTempFolder(Root());
  ASSERT_TRUE(Platform::CreateFolders(temp, 0700));
  // Sets the mode outright, so that the umask has no say in whether the folder counts as private.
  ASSERT_TRUE(Platform::SetFileMode(temp, 0700));
  TestSupport::ScopedRecordingLog log;
  Read(nullptr, nullptr, true);
  EXPECT_EQ(ProgramFolders().temp, temp + "/");
  EXPECT_TRUE(log.Texts().empty());
}

// Like the other folders, one that cannot be made (its parent is a file) stays as computed.
TEST_F(ProgramFoldersTest, ATempFolderThatCannotBeMadeStaysAsComputed) {
  ASSERT_TRUE(Platform::CreateFolders(Root() + "/home", 0700));
  // A file where a folder is needed stops even root, which missing permissions would not.
  std::ofstream(Root() + "/home/.cache") << "file";
  TestSupport::ScopedRecordingLog log;
  Read(nullptr, nullptr, true);
  EXPECT_EQ(ProgramFolders().temp, CacheTempFolder(Root()) + "/");
  EXPECT_TRUE(log.Texts().empty());
}

// An existing temporary folder that is not the user's alone stays as it is; a new private
// folder beside it takes its place and the refusal is logged.
TEST_F(ProgramFoldersTest, ATempFolderNotTheUsersAloneGivesWayToAPrivateOne) {
  // Used only when the tests run as root, who can give a folder away; any id other than 0 would
  // do.
  constexpr unsigned kOtherUser = 4242;
  // `prepare` puts something unsuitable at the temporary folder's path before the folders are
  // read, and `leftAlone` checks afterwards that it is still there unchanged.
  struct Case {
    const char* why;
    const char* reason;  // in the logged text
    std::function<void(const std::string& temp)> prepare;
    std::function<bool(const std::string& temp)> leftAlone;
  };
  // lstat looks at a link itself instead of its target. A missing path gives 0, which is neither a
  // link, a regular file nor mode 0777.
  const auto modeOf = [](const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
  };
  // The 0 for a missing path cannot pass as a success: root looks for kOtherUser, and anyone else
  // for an own id that is not 0.
  const auto ownerOf = [](const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_uid : 0;
  };
  const Case cases[] = {
      {"another user's folder", "it belongs to another user",
       [&](const std::string& temp) {
         ASSERT_TRUE(Platform::CreateFolders(temp, 0700));
         ASSERT_TRUE(Platform::SetFileMode(temp, 0700));
         if (geteuid() == 0) {
           ASSERT_EQ(chown(temp.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
         } else {
           // Without the right to give the folder away, the process checks for another user.
           tempOwner_ = geteuid() + 1;
         }
       },
       [&](const std::string& temp) {
         // Without root the folder never changed hands, so it must still belong to the process.
         return geteuid() == 0 ? ownerOf(temp) == kOtherUser : ownerOf(temp) == geteuid();
       }},
      {"a folder open to everyone", "its mode is not 0700",
       [](const std::string& temp) {
         ASSERT_TRUE(Platform::CreateFolders(temp, 0700));
         // Creating it with 0777 would not do, as the umask could take bits away.
         ASSERT_TRUE(Platform::SetFileMode(temp, 0777));
       },
       [&](const std::string& temp) { return (modeOf(temp) & 07777) == 0777; }},
      {"a symbolic link to a private folder", "it is a symbolic link",
       [](const std::string& temp) {
         // The target passes every other check, which leaves the link as the only reason to
         // refuse.
         const std::string target = temp + "-target";
         ASSERT_TRUE(Platform::CreateFolders(target, 0700));
         ASSERT_TRUE(Platform::SetFileMode(target, 0700));
         ASSERT_EQ(symlink(target.c_str(), temp.c_str()), 0);
       },
       [&](const std::string& temp) { return S_ISLNK(modeOf(temp)); }},
      {"a file", "it is no folder",
       [](const std::string& temp) {
         // Creates only the parent, because the path itself has to be free for the file.
         ASSERT_TRUE(Platform::CreateFolders(Platform::FolderOf(temp), 0700));
         std::ofstream(temp) << "file";
       },
       [&](const std::string& temp) { return S_ISREG(modeOf(temp)); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string root = Root() + "/case" + std::to_string(++index);
    const std::string temp = CacheTempFolder(root);
    // The first case may have set another owner, and the later ones would then be refused for that
    // instead of their own reason.
    tempOwner_.reset();
    // An ASSERT that fails in there leaves only the lambda; the loop goes on with this case.
    c.prepare(temp);
    // Starts after the preparation, so that the single entry expected below can only come from
    // Read.
    TestSupport::ScopedRecordingLog log;
    Read(root, nullptr, nullptr, true);

    const std::string fresh = ProgramFolders().temp;
    // The 8 characters more than `temp` are a dot, six characters that vary and the closing slash.
    ASSERT_EQ(fresh.size(), temp.size() + 8) << fresh;
    EXPECT_EQ(fresh.substr(0, temp.size() + 1), temp + ".");
    EXPECT_EQ(fresh.back(), '/');
    // Asks for the real user, not tempOwner_: the new folder belongs to the process even where the
    // case pretends otherwise.
    EXPECT_EQ(Platform::CheckPrivateFolder(fresh.substr(0, fresh.size() - 1), geteuid()),
              Platform::TPFolderPrivacy::Private);
    EXPECT_TRUE(c.leftAlone(temp));

    const std::vector<TestSupport::LogEntry> entries = log.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, LOG_WARNING);
    EXPECT_EQ(entries[0].logClass, LOG_CLASS_SECURITY);
    EXPECT_EQ(entries[0].text, "Temporary folder " + temp + "/ refused: " + c.reason + "; using " + fresh);
  }
}

TEST_F(ProgramFoldersTest, WithoutHomeTheTempFolderIsTheUsersInTheSystemTemp) {
  env_.Unset("HOME");
  // Keeps Read from setting HOME again.
  withHome_ = false;
  Read(nullptr, nullptr, false);
  const TPProgramFolders& f = ProgramFolders();
  // The user id in the name keeps users apart who share one system temporary folder.
  EXPECT_EQ(f.temp, Root() + "/tmp/Ostrivo-" + std::to_string(getuid()) + "/");
  EXPECT_EQ(f.config, Root() + "/prog/Config/");  // no XDG folder to fall back to
  EXPECT_EQ(f.log, Root() + "/prog/Log/");
  struct stat info {};
  ASSERT_EQ(stat(f.temp.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ProgramFoldersTest, TextHelpersUseTheProgramFolder) {
  // Needed first: it sets the program folder the helpers resolve against and the variable
  // MORVANE_TEST_ROOT.
  Read(nullptr, nullptr, true);
  const std::string program = Root() + "/prog/";
  // A single percent sign has no partner and stays as it is.
  EXPECT_EQ(ExpandEnvironmentText("no variables %"), "no variables %");
  EXPECT_EQ(ExpandEnvironmentText("plain"), "plain");
  EXPECT_EQ(ExpandEnvironmentText("%MORVANE_TEST_ROOT%/x"), Root() + "/x");
  EXPECT_EQ(ExpandEnvironmentText("%MORVANE_LONG%"), program);
  EXPECT_EQ(ResolveProgramRelative("./a/"), program + "a/");
  EXPECT_EQ(ResolveProgramRelative(".\\a"), program + "a");
  EXPECT_EQ(ResolveProgramRelative("../a"), "../a");
  EXPECT_EQ(ResolveProgramRelative("a/./b"), "a/./b");
  EXPECT_FALSE(CreateFolderPath(""));

  // The names are in lower case and asked for in mixed case, so the lookup must ignore case.
  const Platform::TPRegistryKey key({{"logdir", "C:\\Logs"}, {"empty", ""}});
  EXPECT_EQ(ReadRegistryText(key, "LogDir"), "C:\\Logs");
  EXPECT_EQ(ReadRegistryText(key, "Missing"), "");
  // Unlike ReadRegistryText, which returns the value as stored, this turns backslashes round and
  // closes the path with a slash.
  EXPECT_EQ(ReadRegistryFolder(key, "LogDir", "Log"), "C:/Logs/");
  // An empty value counts as missing, so the default is used, with its variables expanded too.
  EXPECT_EQ(ReadRegistryFolder(key, "Empty", "%MORVANE_TEST_ROOT%"), Root() + "/");
  // An empty default stays empty; a slash added to it would name the root of the file system.
  EXPECT_EQ(ReadRegistryFolder(key, "Empty", ""), "");
}

TEST_F(ProgramFoldersTest, StartUpClearsThenReads) {
  Read(nullptr, nullptr, true);
  // Makes sure there is something to lose, or the comparison below would pass without any
  // clearing.
  EXPECT_FALSE(ProgramFolders().log.empty());
  LoadFileUtilsApis();
  // Equal to the table of a fresh TPProgramFolders, so nothing that Read had set is left.
  EXPECT_EQ(FormatFolderTable(ProgramFolders()), FormatFolderTable(TPProgramFolders()));
}

}  // namespace
