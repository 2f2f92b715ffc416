// Directory files made by the independent maker (tests/oracles/dirfiles.py), opened read-only:
// well-formed ones (several frames, repeated begins, payload CRC 0, zlib-packed frames, no mean
// chain) list their parts; one without a data chain fails with -604 read-only and is given one
// writable; damaged chains are one fatal report, without a hang, and leave the file unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HDB/Engine/THDBDataBase.h"
#include "support/FileDirTestSupport.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"

namespace {

using namespace FileDirTest;
using DataFileTest::ReadFile;

// Adds each comparison as 0 or 1. It returns a count rather than a yes or no because a damaged
// file must give exactly one critical entry, so a second report fails the test too.
size_t CriticalCount(TestSupport::RecordingLog& log) {
  size_t count = 0;
  for (const auto& entry : log.Take()) count += entry.priority == LOG_CRITICAL;
  return count;
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this function, and the
// calling test runs on.
void Make(const std::string& path, const std::vector<std::string>& options) {
  std::vector<std::string> args{"make", path};
  args.insert(args.end(), options.begin(), options.end());
  const TestSupport::OracleResult made = TestSupport::RunOracle("dirfiles.py", args);
  ASSERT_EQ(made.exitCode, 0) << made.output;
}

const std::string kBegin = std::to_string(kJuly21);

struct MadeCase {
  const char* name;
  std::vector<std::string> options;
  // Compared only when fatal is false; the zeros in the damaged cases are never checked.
  size_t dataParts;  // listed after a good open
  size_t meanParts;
  bool fatal;
};

TEST(FileDirMade, MadeFilesOpenReadOnly) {
  // End of the first of two entries that share the begin kJuly21; the second ends at kJuly21 + 5.
  // The part list is keyed by begin, so the two count as 1 data part.
  const std::string day2 = std::to_string(kJuly21 + kDayNs);
  const MadeCase cases[] = {
      {"two frames", {"--data", kBegin + "+300", "--mean", kBegin + "+2"}, 300, 2, false},
      {"repeated begin", {"--data", kBegin + ":" + day2 + "," + kBegin + ":" + std::to_string(kJuly21 + 5)}, 1, 0, false},
      {"payload CRC 0", {"--data", kBegin + "+3", "--crc0"}, 3, 0, false},
      {"packed", {"--data", kBegin + "+300", "--packed"}, 300, 0, false},
      {"no mean chain", {"--data", kBegin + "+2", "--no-mean-chain"}, 2, 0, false},
      {"single-file", {"--single-file", "--data", kBegin + "+2100"}, 2100, 0, false},
      {"loop", {"--data", kBegin + "+300", "--damage", "loop"}, 0, 0, true},
      {"next off grid", {"--data", kBegin + "+3", "--damage", "next-off-grid"}, 0, 0, true},
      {"next outside", {"--data", kBegin + "+3", "--damage", "next-outside"}, 0, 0, true},
      {"count over", {"--data", kBegin + "+3", "--damage", "count-over"}, 0, 0, true},
      {"payload CRC", {"--data", kBegin + "+3", "--damage", "payload-crc"}, 0, 0, true},
      {"header CRC", {"--data", kBegin + "+3", "--damage", "header-crc"}, 0, 0, true},
      {"mean loop", {"--data", kBegin + "+3", "--mean", kBegin + "+300", "--damage", "mean:loop"}, 0, 0, true},
  };
  for (const MadeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so every case can use the name line1.hdd without meeting the
    // previous file.
    TestSupport::TempDir dir;
    const std::string path = dir.Path("line1.hdd");
    Make(path, c.options);
    const std::string before = ReadFile(path);
    // Must exist before the open, whose reports are counted below.
    TestSupport::ScopedRecordingLog log;
    DirDataBase db({.readOnly = true}, dir.Root());
    const Outcome opened = db.Open();
    // Counted before CloseNow, so the number covers the open alone.
    EXPECT_EQ(CriticalCount(log), c.fatal ? 1u : 0u);
    EXPECT_EQ(db.State.load() == HDB::dsFatalError, c.fatal);
    if (!c.fatal) {
      EXPECT_EQ(opened.result, 0);
      EXPECT_EQ(db.file->DataParts().Entries.size(), c.dataParts);
      EXPECT_EQ(db.file->MeanParts().Entries.size(), c.meanParts);
    }
    // Closing comes before the second read, so a write made while closing would also show up as a
    // difference.
    db.CloseNow();
    EXPECT_EQ(ReadFile(path), before);
  }
}

// No data chain: -604 read-only; a writable open gives it one and lists new parts.
TEST(FileDirMade, NoDataChain) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("line1.hdd");
  // Day 11'508 is 2011-07-03, the start of the 28-day range that holds kJuly21.
  Make(path, {"--no-data-chain", "--mean", std::to_string(11'508 * kDayNs) + "+1"});
  {
    DirDataBase db({.readOnly = true}, dir.Root());
    EXPECT_EQ(db.Open().result, HDB::HDBERR_DIR_NO_DATA_CHAIN);
  }
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  // This value needs a data part for its day, so the store succeeds only if the open supplied a
  // data chain.
  ASSERT_TRUE(db.Store(1, kJuly21 + 5, 1));
  // The mean part listed by the maker must survive the addition of the data chain.
  EXPECT_EQ(db.file->MeanParts().Entries.size(), 1u);
  ASSERT_EQ(db.Close().result, 0);
  // Opens the same database object a second time: the part stored before the close must be listed
  // again.
  db.MakeFile();
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(db.file->DataParts().Entries.size(), 1u);
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(path);
}

}  // namespace
