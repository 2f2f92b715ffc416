/*
 * Checks how INI text becomes sections and values, which paths load at all, and how registry keys
 * are looked up on top of that. A registry key is one section of registry.ini in a given folder,
 * its section name being the root, a backslash and the path. The tests therefore write small files
 * into a temporary folder and pass that folder in. The last test covers the folder taken from the
 * environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Platform/IniFile.h"
#include "Platform/Registry.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using Platform::TPIniFile;

TEST(IniFile, ReadsValuesTheWayWindowsIniFilesAreRead) {
  // Some lines end in \r\n and others in \n. A \r left on a value would show in the comparisons,
  // as LogDir would no longer equal .\MyLog.
  const TPIniFile ini = TPIniFile::Parse(
      "orphan=before any section\r\n"
      "; comment=no\r\n"
      "[Folders]\r\n"
      "  LogDir =  .\\MyLog  \r\n"
      "# hash=comment\n"
      "Quoted=\"  padded  \"\n"
      "Single='x'\n"
      "Mismatched=\"x'\n"
      "Empty=\n"
      "no equals sign\n"
      "logdir=second one\n"
      "Equation=a=b\n"
      "[ other ]\n"
      "Key=Value\n"
      "[FOLDERS]\n"
      "Later=merged\n");
  struct Case {
    const char* section;
    const char* name;
    // nullopt means that the section has no such name, which differs from the empty string that
    // "Empty=" gives.
    std::optional<std::string> expected;
  };
  // Quotes come off only as a matching pair: 'x' becomes x, but "x' keeps both characters.
  const Case cases[] = {
      {"Folders", "LogDir", ".\\MyLog"},        // trimmed; the first of two wins
      {"folders", "LOGDIR", ".\\MyLog"},        // names ignore case
      {"Folders", "Quoted", "  padded  "},      // quotes keep blanks
      {"Folders", "Single", "x"},
      {"Folders", "Mismatched", "\"x'"},
      {"Folders", "Empty", ""},
      {"Folders", "Equation", "a=b"},           // split at the first "="
      {"Folders", "comment", std::nullopt},
      {"Folders", "hash", std::nullopt},
      {"Folders", "orphan", std::nullopt},
      {"Folders", "Later", "merged"},           // a section given twice is one section
      {"Other", "Key", "Value"},                // blanks around the section name
      {"Missing", "Key", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ini.Value(c.section, c.name), c.expected) << c.section << "/" << c.name;
  // Section answers with a pointer that is null for an unknown section, so callers have to test it
  // before use.
  EXPECT_EQ(ini.Section("missing"), nullptr);
}

TEST(IniFile, MissingFileLoadsNothing) {
  TestSupport::TempDir dir;
  EXPECT_FALSE(TPIniFile::Load(dir.Path("none.ini")).has_value());
  std::ofstream(dir.Path("some.ini")) << "[A]\nb=c\n";
  const auto ini = TPIniFile::Load(dir.Path("some.ini"));
  ASSERT_TRUE(ini.has_value());
  EXPECT_EQ(ini->Value("a", "B"), "c");
}

// Only a regular file loads, a link to one too; a FIFO (without a writer it would hold a
// blocking open for ever) and a folder load nothing, at once.
TEST(IniFile, AFifoOrAFolderLoadsNothing) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("some.ini")) << "[A]\nb=c\n";
  ASSERT_EQ(mkfifo(dir.Path("fifo.ini").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.Path("folder.ini").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.Path("fifo.ini").c_str(), dir.Path("to-fifo.ini").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("some.ini").c_str(), dir.Path("to-some.ini").c_str()), 0);
  // A link is judged by its target: to-fifo.ini is refused like the FIFO itself, while to-some.ini
  // below loads.
  for (const char* name : {"fifo.ini", "folder.ini", "to-fifo.ini"}) {
    EXPECT_FALSE(TPIniFile::Load(dir.Path(name)).has_value()) << name;
  }
  const auto ini = TPIniFile::Load(dir.Path("to-some.ini"));
  ASSERT_TRUE(ini.has_value());
  EXPECT_EQ(ini->Value("a", "b"), "c");
}

TEST(Registry, KeysAreSectionsOfTheRegistryFile) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("registry.ini")) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\n"
                                             "InstallDir=D:\\Keldrun\n"
                                             "[HKEY_LOCAL_MACHINE\\Software\\Keldrun\\Defaults]\n"
                                             "Language=de\n";
  // The path differs from the section name in case and has a backslash at each end. Both must be
  // evened out for the key to be found.
  const auto key = Platform::OpenRegistryKey("HKEY_LOCAL_MACHINE", "\\software\\keldrun\\ostrivo\\globalsettings\\",
                                             dir.Root());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadString("installdir"), "D:\\Keldrun");
  EXPECT_EQ(key->ReadString("LogDir"), std::nullopt);

  const auto defaults = Platform::OpenRegistryKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\Keldrun\\Defaults", dir.Root());
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->ReadString("Language"), "de");

  // A key exists only where a section has its full name. \SOFTWARE\Keldrun is merely the beginning
  // of two section names, the next call has the wrong root, and the last one names a folder that
  // does not exist.
  EXPECT_FALSE(Platform::OpenRegistryKey("HKEY_LOCAL_MACHINE", "\\SOFTWARE\\Keldrun", dir.Root()).has_value());
  EXPECT_FALSE(Platform::OpenRegistryKey("HKEY_CURRENT_USER", "\\SOFTWARE\\Keldrun\\Defaults", dir.Root()).has_value());
  EXPECT_FALSE(Platform::OpenRegistryKey("HKEY_LOCAL_MACHINE", "\\SOFTWARE\\Keldrun\\Defaults", dir.Path("none"))
                   .has_value());
}

TEST(Registry, TheFolderComesFromTheEnvironment) {
  TestSupport::ScopedEnv env;
  env.Set("KELDRUN_REGISTRY_DIR", "/srv/registry");
  EXPECT_EQ(Platform::RegistryDirectory(), "/srv/registry");
  // An empty variable counts as unset; taken literally, it would give an empty folder name instead
  // of the default.
  env.Set("KELDRUN_REGISTRY_DIR", "");
  EXPECT_EQ(Platform::RegistryDirectory(), "/etc/keldrun");
  env.Unset("KELDRUN_REGISTRY_DIR");
  EXPECT_EQ(Platform::RegistryDirectory(), "/etc/keldrun");
}

}  // namespace
