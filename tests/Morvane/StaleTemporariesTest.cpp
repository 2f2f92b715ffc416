// The clean-up of what killed runs left: each writer's naming for its destination, nothing else,
// and never what a live run holds.
#include "Morvane/StaleTemporaries.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Morvane/Export/TdmLibrary.h"
#include "Morvane/Legacy/MemFileLoader.h"
#include "Morvane/MorvaneMessages.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

TEST(StaleTemporaries, EachWriterRemovesOnlyItsOwnUnheldNamesForItsDestination) {
  RegisterMorvaneMessages();
  struct Case {
    const char* writer;
    std::function<void(const std::string&)> clean;
    const char* destination;
    std::vector<const char*> stale;   // its naming for the destination; the first held, the rest in name order
    std::vector<const char*> others;  // another destination's, another writer's, or no one's
  };
  const Case cases[] = {
      {"text and WAVE exports", RemoveStalePendingFiles, "out.csv",
       {".out.csv.0123456789abcdef", ".out.csv.fedcba9876543210"},
       {"out.csv", ".out.csv.0123456789ABCDEF", ".out.csv.0123456789abcde", ".out.txt.0123456789abcdef",
        ".xout.csv.0123456789abcdef", ".out.csv.a1B2c3", ".out.csv.1.2.tdx.tmp", "out.csv.0123456789abcdef"}},
      {"the legacy-format library", RemoveStaleDwkTemporaries, "out.dwk",
       {".out.dwk.a1B2c3", ".out.dwk.ZZZZZZ"},
       {"out.dwk", ".out.dwk.a1B2c", ".out.dwk.a1B2c3d", ".out.dwk.a1-2c3", ".out_1.dwk.a1B2c3",
        ".out.dwk.0123456789abcdef", ".out.dwk.1.2.tdx.tmp", ".other.dwk.a1B2c3"}},
      {"the TDM library", RemoveStaleTdmWorkFiles, "out.tdm",
       {".out.tdm.123.0.tdx.tmp", ".out.tdm.123.0.c1.spill", ".out.tdm.123.0.tdm.tmp", ".out.tdm.9.42.c120.spill"},
       {"out.tdm", "out.tdx", ".out.tdm.123.tdx.tmp", ".out.tdm.123.0.tdx", ".out.tdm.123.0.c.spill",
        ".out.tdm.x.0.tdm.tmp", ".out.tdx.123.0.tdx.tmp", ".out.tdm.0123456789abcdef", ".other.tdm.1.0.tdm.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    TestSupport::TempDir dir;
    TestSupport::ScopedRecordingLog log;
    for (const auto* list : {&c.stale, &c.others})
      for (const char* name : *list) std::ofstream(dir.Path(name)) << name;
    // A live run's temporary of the same naming: held, so left alone.
    const std::string live = dir.Path(c.stale.front());
    const int holder = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    c.clean(dir.Path(c.destination));

    std::set<std::string> expected(c.others.begin(), c.others.end());
    expected.insert(c.stale.front());
    EXPECT_EQ(Names(dir.Root()), expected);
    const std::vector<TestSupport::LogEntry> logged = log.Take();
    ASSERT_EQ(logged.size(), c.stale.size() - 1);
    for (size_t n = 1; n < c.stale.size(); ++n) {
      EXPECT_EQ(logged[n - 1].priority, LOG_WARNING);
      EXPECT_NE(logged[n - 1].text.find("'" + dir.Path(c.stale[n]) + "'"), std::string::npos) << logged[n - 1].text;
      EXPECT_NE(logged[n - 1].text.find("an earlier run left unfinished"), std::string::npos) << logged[n - 1].text;
    }
    close(holder);
  }
}

// The names the built libraries give their temporaries for `destination` while they write it.
std::set<std::string> DwkTemporaryNames(const std::string& folder, const std::string& destination) {
  Platform::TPSharedLibrary library;
  TMemFileFunctions memFile;
  std::string error;
  EXPECT_TRUE(LoadMemFileFunctions(library, MORVANE_MEMFILE_LIBRARY, memFile, error)) << error;
  if (memFile.MemFileCreate == nullptr) return {};
  EXPECT_EQ(memFile.MemFileAcquireHandle(5), 1);
  EXPECT_EQ(memFile.MemFileCreate(5, destination.c_str(), "c", 45000.0), 1) << destination;
  const std::set<std::string> names = Names(folder);
  memFile.MemFileReleaseHandle(5);
  return names;
}

std::set<std::string> TdmWorkNames(const std::string& folder, const std::string& destination) {
  Platform::TPSharedLibrary library;
  TTdmFunctions tdm;
  std::string error;
  EXPECT_TRUE(LoadTdmFunctions(library, MORVANE_TDMWRITER_LIBRARY, tdm, error)) << error;
  if (tdm.DDC_CreateFile == nullptr) return {};
  DDCFileHandle file = nullptr;
  DDCChannelGroupHandle group = nullptr;
  DDCChannelHandle channel = nullptr;
  EXPECT_EQ(tdm.DDC_CreateFile(destination.c_str(), "TDM", "n", "d", "t", "a", &file), 0) << destination;
  EXPECT_EQ(tdm.DDC_AddChannelGroup(file, "g", "", &group), 0);
  for (int n = 0; n < 12; ++n) EXPECT_EQ(tdm.DDC_AddChannel(group, DDC_Double, "c", "", "", &channel), 0);
  const std::set<std::string> names = Names(folder);
  tdm.DDC_CloseFile(file);
  return names;
}

// Every destination name up to 255 bytes: the libraries cut their temporaries' names to fit the
// folder entry, and the clean-up cuts the name the same way, so a killed run's temporaries of a
// long name are found and removed, those of another name left.
TEST(StaleTemporaries, LongNamesAreCutAsTheLibrariesCutThem) {
  RegisterMorvaneMessages();
  const std::string umlaut = "\xC3\xA4";  // two bytes
  struct Case {
    const char* writer;
    std::function<std::set<std::string>(const std::string&, const std::string&)> made;
    std::function<void(const std::string&)> clean;
    std::string name;
  };
  std::vector<Case> cases;
  for (const size_t length : {194u, 195u, 230u, 247u, 248u, 255u}) {
    cases.push_back({"legacy", DwkTemporaryNames, RemoveStaleDwkTemporaries, std::string(length - 4, 'n') + ".dwk"});
    cases.push_back({"TDM", TdmWorkNames, RemoveStaleTdmWorkFiles, std::string(length - 4, 'n') + ".tdm"});
  }
  // A two-byte letter across the cut is dropped whole.
  cases.push_back({"legacy", DwkTemporaryNames, RemoveStaleDwkTemporaries,
                   std::string(246, 'u') + umlaut + std::string(3, 'u') + ".dwk"});
  cases.push_back({"TDM", TdmWorkNames, RemoveStaleTdmWorkFiles,
                   std::string(193, 'u') + umlaut + std::string(40, 'u') + ".tdm"});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " " + std::to_string(c.name.size()));
    TestSupport::TempDir dir;
    TestSupport::ScopedRecordingLog log;
    const std::set<std::string> made = c.made(dir.Root(), dir.Path(c.name));
    ASSERT_FALSE(made.empty());
    for (const std::string& name : made) {
      EXPECT_LE(name.size(), size_t{NAME_MAX}) << name;
      EXPECT_EQ(name.find("\xC3\xA4"), name.rfind("\xC3")) << "no half letter in " << name;
    }
    // What a killed run leaves: the same names, held by no one; beside them a temporary of
    // another destination, whose name differs in its first byte.
    EXPECT_TRUE(Names(dir.Root()).empty());
    std::string other;
    for (const std::string& name : made) {
      std::ofstream(dir.Path(name)) << "left";
      other = name;
    }
    other[1] = other[1] == 'x' ? 'y' : 'x';
    std::ofstream(dir.Path(other)) << "another destination's";
    c.clean(dir.Path(c.name));
    EXPECT_EQ(Names(dir.Root()), std::set<std::string>{other});
    EXPECT_EQ(log.Take().size(), made.size());
  }
}

}  // namespace
}  // namespace Morvane
