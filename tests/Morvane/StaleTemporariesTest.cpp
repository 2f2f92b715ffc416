// The clean-up of what killed runs left: each writer's naming for its destination, nothing else,
// and never what a live run holds.
#include "Morvane/StaleTemporaries.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common/Runtime/TPLog.h"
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

}  // namespace
}  // namespace Morvane
