// Size and time limits of a multi-part database, its total size and time range: the oldest
// data part and long-time part deleted (one each per check, logged at Notice and counted), the
// current part kept, one-file parts under their fixed limits, files that cannot be deleted or
// are gone already, names with wildcard characters, foreign files in the folder, and the time
// range from the part files on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/Time/UTCTime.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Platform/SystemClock.h"
#include "support/FileDirTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace FileDirTest;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The system clock set to a count of ns since 1979-12-30, for the scope.
class ClockAt {
 public:
  explicit ClockAt(int64_t ns) : clock_(static_cast<int64_t>(kFileTimeOfTimeEpoch) + ns / 100) {
    Platform::SetSystemClock(&clock_);
  }
  ~ClockAt() { Platform::SetSystemClock(nullptr); }

 private:
  Platform::ManualSystemClock clock_;
};

// A closed database in `folder` with data parts on the given days after 2011-07-21 and their
// long-time parts.
void MakeDataBase(const std::string& folder, const std::vector<int>& days, bool singleFileParts = false,
                  const std::string& name = "line1") {
  DirDataBase db({.singleFileParts = singleFileParts, .longMeans = true}, folder);
  if (name != "line1") {
    db.CloseNow();
    const_cast<std::string&>(db.name) = folder + "/" + name;
    db.MakeFile();
  }
  ASSERT_EQ(db.Open().result, 0);
  // One-file parts: each value starts a part of its own.
  if (singleFileParts) db.file->SetPartSizes(1, int64_t{1} << 40, HDB::TPFileDirFile::kDefaultTotalSizeLimit);
  for (const int day : days) {
    const int64_t time = kJuly21 + day * kDayNs + Clock(12, 0, 0);
    ASSERT_TRUE(db.Store(1, time, 1));
    ASSERT_NE(db.WriteMeanPart(time), nullptr);
  }
  ASSERT_EQ(db.Close().result, 0);
}

size_t Logged(TestSupport::RecordingLog& log, int priority, const std::string& part) {
  size_t count = 0;
  for (const auto& entry : log.Take()) count += entry.priority == priority && entry.text.find(part) != std::string::npos;
  return count;
}

// days = 30: a part ending more than 30 days before now goes, one data part and one long-time
// part per check at most, the older first; the first time moves to the next part.
TEST(FileDirLimits, TimeLimitDeletesTheOldestPartsOnePerCheck) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 1, 40});
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const std::string first = dir.Path("line1.2011-07-21_00-00-00");
  {
    // 30 days after the second part's end: both first parts are old, the long-time part is not.
    ClockAt clock(kJuly21 + 2 * kDayNs + 30 * kDayNs + kSecondNs);
    TestSupport::ScopedRecordingLog log;
    db.file->CheckDataBaseLimit(30, 0, 0);
    EXPECT_FALSE(Exists(first + ".hdi"));
    EXPECT_FALSE(Exists(first + ".hdv"));
    EXPECT_TRUE(Exists(dir.Path("line1.2011-07-22_00-00-00.hdi")));
    EXPECT_TRUE(db.file->DataParts().Entries.at(kJuly21).Deleted);
    EXPECT_EQ(db.file->GetFirstTime(), kJuly21 + kDayNs);
    EXPECT_EQ(db.DataPartStatistics.LimitDeleted.load(), 1u);
    EXPECT_EQ(Logged(log, LOG_NOTICE, "Delete measurementfile part"), 1u);
    db.file->CheckDataBaseLimit(30, 0, 0);
    EXPECT_FALSE(Exists(dir.Path("line1.2011-07-22_00-00-00.hdi")));
    EXPECT_TRUE(Exists(dir.Path("line1.2011-07-03_00-00-00.hdl")));
    EXPECT_EQ(db.MeanPartStatistics.LimitDeleted.load(), 0u);
  }
  {
    // Far later: the long-time part of July ends before the next data part.
    ClockAt clock(kJuly21 + 400 * kDayNs);
    db.file->CheckDataBaseLimit(30, 0, 0);
    EXPECT_FALSE(Exists(dir.Path("line1.2011-07-03_00-00-00.hdl")));
    EXPECT_TRUE(Exists(dir.Path("line1.2011-08-30_00-00-00.hdi")));
    EXPECT_EQ(db.MeanPartStatistics.LimitDeleted.load(), 1u);
  }
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(dir.Path("line1.hdd"));
}

// No limits: nothing happens. A size limit counts the .hdd and the files named like parts only:
// a large foreign file beside them deletes nothing.
TEST(FileDirLimits, OwnFilesOnlyCountTowardsTheSize) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 1});
  {
    std::ofstream zip(dir.Path("line1.old.zip"));
  }
  std::filesystem::resize_file(dir.Path("line1.old.zip"), int64_t{1} << 30);
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const int64_t total = db.file->GetTotalFileSize();
  EXPECT_GT(total, 0);
  EXPECT_LT(total, int64_t{1} << 20);
  db.file->CheckDataBaseLimit(0, 0, 0);
  db.file->CheckDataBaseLimit(0, 100 << 20, 0);
  EXPECT_TRUE(Exists(dir.Path("line1.2011-07-21_00-00-00.hdi")));
  // Over the size limit: the oldest part goes.
  db.file->CheckDataBaseLimit(0, total - 1, 0);
  EXPECT_FALSE(Exists(dir.Path("line1.2011-07-21_00-00-00.hdi")));
  EXPECT_TRUE(Exists(dir.Path("line1.old.zip")));
}

// One-file parts keep their fixed limits whatever the caller gives: little free space (injected)
// deletes the oldest part, old parts alone do not.
TEST(FileDirLimits, OneFilePartsUseFixedLimits) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 1}, true);
  DirDataBase db({.singleFileParts = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  int64_t freeBytes = int64_t{1} << 40;
  db.file->SetFreeSpaceReading([&](const std::string&, int64_t& bytes) {
    bytes = freeBytes;
    return true;
  });
  ClockAt clock(kJuly21 + 400 * kDayNs);
  db.file->CheckDataBaseLimit(1, 0, 0);
  EXPECT_TRUE(Exists(dir.Path("line1.2011-07-21_12-00-00.hdp")));
  freeBytes = 1 << 20;
  db.file->CheckDataBaseLimit(0, 0, 0);
  EXPECT_FALSE(Exists(dir.Path("line1.2011-07-21_12-00-00.hdp")));
  EXPECT_TRUE(Exists(dir.Path("line1.2011-07-22_12-00-00.hdp")));
}

// The current write part is never removed ("...impossible" at Warning); a part object that is
// not current is marked, unloaded and deleted when it goes (counted, at Notice).
TEST(FileDirLimits, CurrentPartStaysOtherPartObjectsGoAtTheirClose) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 1});
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  ASSERT_NE(db.WritePart(kJuly21 + 5), nullptr);
  TestSupport::ScopedRecordingLog log;
  db.file->CheckDataBaseLimit(0, 1, 0);
  EXPECT_EQ(Logged(log, LOG_WARNING, "impossible"), 1u);
  EXPECT_TRUE(Exists(dir.Path("line1.2011-07-21_00-00-00.hdi")));
  ASSERT_NE(db.WritePart(kJuly21 + kDayNs + 5), nullptr);
  db.file->CheckDataBaseLimit(0, 1, 0);
  db.RunAll();
  EXPECT_TRUE(db.file->DataParts().Entries.at(kJuly21).Deleted);
  EXPECT_EQ(db.ReadPart(kJuly21 + 5, kJuly21 + 5, kJuly21 + 5), nullptr) << "a part to be deleted is not handed out";
  ASSERT_EQ(db.Close().result, 0);
  EXPECT_FALSE(Exists(dir.Path("line1.2011-07-21_00-00-00.hdi")));
  EXPECT_EQ(db.DataPartStatistics.LimitDeleted.load(), 1u);
  EXPECT_GE(Logged(log, LOG_NOTICE, "Delete measurementfile part"), 1u);
}

// Replaces a part's file by a non-empty folder: it can no longer be deleted.
void MakeUndeletable(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  { std::ofstream(path + "/keep") << "x"; }
}

// A part object whose files cannot be deleted at its close logs the failure at Notice (the
// check logs its own failed deletion at Error); nothing is counted as deleted.
TEST(FileDirLimits, APartObjectThatCannotBeDeletedAtItsCloseLogsANotice) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 1});
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  ASSERT_NE(db.WritePart(kJuly21 + 5), nullptr);
  ASSERT_NE(db.WritePart(kJuly21 + kDayNs + 5), nullptr);
  TestSupport::ScopedRecordingLog log;
  db.file->CheckDataBaseLimit(0, 1, 0);
  db.RunAll();
  const std::string first = dir.Path("line1.2011-07-21_00-00-00");
  MakeUndeletable(first + ".hdi");
  ASSERT_EQ(db.Close().result, 0);
  EXPECT_TRUE(Exists(first + ".hdi/keep"));
  EXPECT_TRUE(Exists(first + ".hdv"));
  EXPECT_EQ(db.DataPartStatistics.LimitDeleted.load(), 0u);
  const std::vector<TestSupport::LogEntry> entries = log.Take();
  const auto failed = std::find_if(entries.begin(), entries.end(), [&](const TestSupport::LogEntry& entry) {
    return entry.text == "Delete measurementfile part " + first + " failed";
  });
  ASSERT_NE(failed, entries.end());
  EXPECT_EQ(failed->priority, LOG_NOTICE);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const TestSupport::LogEntry& entry) { return entry.priority == LOG_ERROR; }),
            0);
}

// An index "file" that is a non-empty folder cannot be deleted: the entry stays, the check logs
// the failure at Error; a value file that is gone already counts as deleted.
TEST(FileDirLimits, UndeletableAndAbsentFiles) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 1, 2});
  const std::string first = dir.Path("line1.2011-07-21_00-00-00");
  MakeUndeletable(first + ".hdi");
  std::filesystem::remove(dir.Path("line1.2011-07-22_00-00-00.hdv"));
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  TestSupport::ScopedRecordingLog log;
  db.file->CheckDataBaseLimit(0, 1, 0);
  EXPECT_FALSE(db.file->DataParts().Entries.at(kJuly21).Deleted);
  EXPECT_EQ(Logged(log, LOG_ERROR, "failed"), 1u);
  std::filesystem::remove_all(first + ".hdi");
  { std::ofstream(first + ".hdi") << "x"; }
  db.file->CheckDataBaseLimit(0, 1, 0);
  EXPECT_TRUE(db.file->DataParts().Entries.at(kJuly21).Deleted);
  db.file->CheckDataBaseLimit(0, 1, 0);
  EXPECT_TRUE(db.file->DataParts().Entries.at(kJuly21 + kDayNs).Deleted);
  EXPECT_FALSE(Exists(dir.Path("line1.2011-07-22_00-00-00.hdi")));
  EXPECT_EQ(db.DataPartStatistics.LimitDeleted.load(), 2u);
}

// Names with the characters of wildcards are matched as they are; upper-case long-time files are
// deleted.
TEST(FileDirLimits, WildcardCharactersAndUpperCaseExtensions) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 40}, false, "li*ne?[1");
  std::filesystem::rename(dir.Path("li*ne?[1.2011-07-03_00-00-00.hdl"), dir.Path("li*ne?[1.2011-07-03_00-00-00.HDL"));
  { std::ofstream(dir.Path("li*ne?[1x.2011-07-21_00-00-00.hdi")) << "foreign"; }
  DirDataBase db({}, dir.Root());
  db.CloseNow();
  const_cast<std::string&>(db.name) = dir.Path("li*ne?[1");
  db.MakeFile();
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(db.file->DataParts().Entries.size(), 2u);
  EXPECT_FALSE(db.file->MeanParts().Entries.begin()->second.Missing);
  ClockAt clock(kJuly21 + 400 * kDayNs);
  db.file->CheckDataBaseLimit(30, 0, 0);
  db.file->CheckDataBaseLimit(30, 0, 0);
  EXPECT_FALSE(Exists(dir.Path("li*ne?[1.2011-07-21_00-00-00.hdi")));
  EXPECT_FALSE(Exists(dir.Path("li*ne?[1.2011-07-03_00-00-00.HDL")));
  EXPECT_TRUE(Exists(dir.Path("li*ne?[1x.2011-07-21_00-00-00.hdi")));
}

// The time range: from the listed parts found on disk, widened by the begin of a part file not
// listed; without part files from the header, with a warning when parts are listed.
TEST(FileDirLimits, TimeRangeFromThePartFiles) {
  TestSupport::TempDir dir;
  MakeDataBase(dir.Root(), {0, 1});
  { std::ofstream(dir.Path("line1.2011-08-10_00-00-00.hdi")) << "copied in"; }
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    // The first part, closed cleanly, holds its first time; the copied-in file stands at its
    // name's time.
    EXPECT_EQ(db.file->GetFirstTime(), kJuly21 + Clock(12, 0, 0));
    EXPECT_EQ(db.file->GetLastTime(), kJuly21 + 20 * kDayNs);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) {
    if (entry.path().extension() != ".hdd") std::filesystem::remove(entry.path());
  }
  TestSupport::ScopedRecordingLog log;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(log.Count("Calc timerange failed, no file(s) found."), 1u);
  EXPECT_TRUE(db.file->DataParts().Entries.at(kJuly21).Missing);
}

// The header's first and last time narrow the range inside the parts at its ends while those
// parts say they were closed cleanly; a part killed after the header's last save may hold values
// beyond its times, and then the part's own bounds stand at that end.
TEST(FileDirLimits, HeaderTimesNarrowOnlyAtCleanlyClosedParts) {
  TestSupport::TempDir dir;
  const int64_t first = kJuly21 + Clock(12, 0, 0);
  const int64_t last = kJuly21 + kDayNs + Clock(12, 0, 0);
  const auto store = [](DirDataBase& db, int64_t time) {
    ASSERT_TRUE(db.Store(1, time, 1));
    db.file->UpdateFirstTime(time);
    db.file->UpdateLastTime(time);
  };
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    store(db, first);
    store(db, last);
    ASSERT_EQ(db.Close().result, 0);
  }
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    EXPECT_EQ(db.file->GetFirstTime(), first);
    EXPECT_EQ(db.file->GetLastTime(), last);
    // Later values into the last part, which says so at once; the directory's header does not
    // get its time before the kill.
    store(db, last + 3600 * kSecondNs);
    db.RunAll();
    db.CloseNow();
  }
  ASSERT_EQ(DataFileTest::CleanlyClosedByte(dir.Path("line1.2011-07-22_00-00-00.hdi")), 0);
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(db.file->GetFirstTime(), first);
  EXPECT_EQ(db.file->GetLastTime(), kJuly21 + 2 * kDayNs - 1);
}

// A first part that holds only a channel configuration counts no values: the range begins at
// that part's begin, unless the directory header's first time lies inside the part's range;
// the last part, which counts values, gives its own last time.
TEST(FileDirLimits, AFirstPartWithOnlyAConfigurationCountsWithItsBegin) {
  const int64_t value = kJuly21 + 10 * kDayNs + Clock(12, 0, 0);
  const struct {
    const char* what;
    int64_t headerFirst;
    int64_t first;
  } cases[] = {{"header's first time in a later part", value, kJuly21},
               {"header's first time inside the first part", kJuly21 + Clock(6, 0, 0), kJuly21 + Clock(6, 0, 0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    {
      DirDataBase db({}, dir.Root());
      ASSERT_EQ(db.Open().result, 0);
      TPDataFile* part = db.WritePart(kJuly21 + Clock(1, 0, 0));
      ASSERT_NE(part, nullptr);
      Client::TPChannel* channel = new Client::TPChannel(1, 0);
      channel->ChangeTime = ValueFrameTest::At(kJuly21 + Clock(1, 0, 0));
      ASSERT_TRUE(part->AddChannelConfig(channel));
      ASSERT_TRUE(db.Store(1, value, 1));
      db.file->UpdateFirstTime(c.headerFirst);
      db.file->UpdateLastTime(value);
      ASSERT_EQ(db.Close().result, 0);
    }
    ASSERT_EQ(DataFileTest::CleanlyClosedByte(dir.Path("line1.2011-07-21_00-00-00.hdi")), 1);
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    EXPECT_EQ(db.file->GetFirstTime(), c.first);
    EXPECT_EQ(db.file->GetLastTime(), value);
  }
}

// A one-file part stretches past the end its directory lists; killed after the part's flush and
// before the directory's next save, the part's own header, closed cleanly, holds its last time.
TEST(FileDirLimits, RangeReachesTheLastTimeOfAStretchedCleanPart) {
  TestSupport::TempDir dir;
  const int64_t first = kJuly21 + Clock(12, 0, 0);
  const int64_t later = first + 100 * kSecondNs;
  {
    DirDataBase db({.singleFileParts = true}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    ASSERT_TRUE(db.Store(1, first, 1));
    ASSERT_EQ(db.Flush().result, 0);
    const int64_t listedEnd = db.file->DataParts().Entries.at(first).End;
    ASSERT_LT(listedEnd, later);
    ASSERT_TRUE(db.Store(1, later, 2));
    TPDataFile* part = db.WritePart(later);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(RunChain(db, [&] { return part->Flush(0); }).result, 0);
    db.CloseNow();
  }
  ASSERT_EQ(DataFileTest::CleanlyClosedByte(dir.Path("line1.2011-07-21_12-00-00.hdp")), 1);
  DirDataBase db({.singleFileParts = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(db.file->GetFirstTime(), first);
  EXPECT_EQ(db.file->GetLastTime(), later);
}

// The part time range: refused below 1 s and when negative; no effect once parts are listed.
TEST(FileDirLimits, SetFileTimeRange) {
  TestSupport::TempDir dir;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const std::pair<int64_t, int64_t> cases[] = {
      {500'000'000, kDayNs}, {-kDayNs, kDayNs}, {3600 * kSecondNs, 3600 * kSecondNs}, {0, kDayNs}};
  for (const auto& [range, expected] : cases) {
    db.file->SetFileTimeRange(range);
    EXPECT_EQ(db.file->GetPartRange(), expected) << range;
  }
  ASSERT_TRUE(db.Store(1, kJuly21, 1));
  db.file->SetFileTimeRange(3600 * kSecondNs);
  EXPECT_EQ(db.file->GetPartRange(), kDayNs);
}

}  // namespace
