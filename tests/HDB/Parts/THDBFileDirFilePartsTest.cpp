// Parts of a multi-part database by time: the day and 28-day examples, one-file parts stretched,
// rolled over and full, parts for a time in a gap, reads across a day without a part and from
// before the first part, parts that fail to open, the idle unloading of data and long-time mean
// parts and the long-time part of 1990-01-01.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/FileSystem.h"
#include "support/FileDirTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace FileDirTest;
using DataFileTest::ReadFile;
using DataFileTest::WriteFile;

// Part names are the begin's UTC second; names of times outside the 64-bit range are no part
// names, and the lowest time's second reads back as the lowest time.
TEST(FileDirNames, NamesOfTimesAndBack) {
  constexpr int64_t kNs = 1'000'000'000;
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t begin;
    const char* name;
    int64_t parsed;
  } cases[] = {
      {0, "1979-12-30_00-00-00", 0},
      {-1, "1979-12-29_23-59-59", -kNs},
      {kNs + 999'999'999, "1979-12-30_00-00-01", kNs},
      {kLowest, "1687-09-19_00-12-43", kLowest},
      {kHighest, "2272-04-08_23-47-16", kHighest / kNs * kNs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HDB::FormatPartTime(c.begin), c.name);
    int64_t parsed = 0;
    EXPECT_TRUE(HDB::ParsePartTime(c.name, parsed)) << c.name;
    EXPECT_EQ(parsed, c.parsed) << c.name;
  }
  for (const char* name : {"1687-09-19_00-12-42", "2272-04-08_23-47-17", "3011-07-21_00-00-00", "2011-02-29_00-00-00",
                           "2011-07-21_24-00-00", "2011-07-21 00-00-00", "2011-07-21_00-00-0"}) {
    int64_t parsed = 0;
    EXPECT_FALSE(HDB::ParsePartTime(name, parsed)) << name;
  }
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The first value at 2011-07-21 13:45:10 makes the day's part (three files named from its
// midnight), lists it, marks the directory not cleanly closed on disk and sets the
// obligation-storage time; its long-time part covers 2011-07-03 to 2011-07-30.
TEST(FileDirParts, ThreeFilePartOfTheDayAndItsLongTimePart) {
  TestSupport::TempDir dir;
  DirDataBase db({.longMeans = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  ASSERT_EQ(db.Flush().result, 0);
  const int64_t time = kJuly21 + Clock(13, 45, 10);
  ASSERT_TRUE(db.Store(1, time, 1.5f));
  const std::string base = db.name + ".2011-07-21_00-00-00";
  for (const char* extension : {".hdi", ".hdv", ".hdm"}) EXPECT_TRUE(Exists(base + extension)) << extension;
  EXPECT_EQ(ListedData(*db.file), (std::vector<std::pair<int64_t, int64_t>>{{kJuly21, kJuly21 + kDayNs - 1}}));
  EXPECT_EQ(DataFileTest::CleanlyClosedByte(db.name + ".hdd"), 0);
  EXPECT_GT(db.ObligationStorageTime.load(), 0);
  EXPECT_EQ(db.DataPartStatistics.New.load(), 1u);
  TPMeanValueFile* mean = db.WriteMeanPart(time);
  ASSERT_NE(mean, nullptr);
  EXPECT_EQ(mean->GetBegin(), 11'508 * kDayNs);
  EXPECT_EQ(mean->GetEnd(), 11'508 * kDayNs + 28 * kDayNs - 1);
  EXPECT_TRUE(Exists(db.name + ".2011-07-03_00-00-00.hdl"));
  ASSERT_EQ(db.Close().result, 0);
  EXPECT_EQ(DataFileTest::CleanlyClosedByte(db.name + ".hdd"), 1);
  EXPECT_EQ(DataFileTest::CleanlyClosedByte(base + ".hdi"), 1);
  ExpectGoodDatabase(db.name + ".hdd");
}

// One-file parts: a part from the value's minute, stretched to the minute of a later value while
// its file is below the roll-over size (the last time raised behind it); at the roll-over size
// the next value starts a part right behind it, or at its own minute when it is more than a
// minute behind; a full part takes nothing, and is read all the same.
TEST(FileDirParts, OneFilePartsStretchRollOverAndFill) {
  TestSupport::TempDir dir;
  DirDataBase db({.singleFileParts = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const int64_t day = kJuly21;
  ASSERT_TRUE(db.Store(1, day + Clock(13, 45, 10), 1));
  EXPECT_EQ(ListedData(*db.file), (std::vector<std::pair<int64_t, int64_t>>{
                                      {day + Clock(13, 45, 0), day + Clock(13, 46, 0) - 1}}));
  EXPECT_TRUE(Exists(db.name + ".2011-07-21_13-45-00.hdp"));
  ASSERT_TRUE(db.Store(1, day + Clock(13, 46, 5), 2));
  EXPECT_EQ(ListedData(*db.file).back().second, day + Clock(13, 47, 0) - 1);
  EXPECT_EQ(db.file->GetLastTime(), day + Clock(13, 47, 0));
  // A value five minutes behind a small part: the part reaches the end of that value's minute.
  ASSERT_TRUE(db.Store(1, day + Clock(13, 51, 30), 3));
  EXPECT_EQ(ListedData(*db.file).size(), 1u);
  EXPECT_EQ(ListedData(*db.file).back().second, day + Clock(13, 52, 0) - 1);
  // The part is at its roll-over size now: the next values start new parts.
  const int64_t size = db.file->DataParts().Current->GetValueStream()->Size();
  db.file->SetPartSizes(size, 4 * size, HDB::TPFileDirFile::kDefaultTotalSizeLimit);
  ASSERT_TRUE(db.Store(1, day + Clock(13, 52, 30), 4));
  ASSERT_TRUE(db.Store(1, day + Clock(13, 58, 20), 5));
  const auto listed = ListedData(*db.file);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], std::make_pair(day + Clock(13, 52, 0), day + Clock(13, 53, 0) - 1));
  EXPECT_EQ(listed[2], std::make_pair(day + Clock(13, 58, 0), day + Clock(13, 59, 0) - 1));
  // A full part gives no part for writing at its own times; reads are given it all the same.
  db.file->SetPartSizes(1, 1, HDB::TPFileDirFile::kDefaultTotalSizeLimit);
  EXPECT_EQ(db.WritePart(day + Clock(13, 58, 40)), nullptr);
  const int64_t inFull = day + Clock(13, 52, 30);
  TPDataFile* full = db.ReadPart(inFull, inFull, inFull);
  ASSERT_NE(full, nullptr) << "a full part that is not the current one, read";
  EXPECT_EQ(full->GetBegin(), day + Clock(13, 52, 0));
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(db.name + ".hdd");
}

// A part made for a time between two one-file parts spans that time's minute, cut to the gap.
TEST(FileDirParts, OneFilePartForATimeInAGap) {
  TestSupport::TempDir dir;
  DirDataBase db({.singleFileParts = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  db.file->SetPartSizes(1, int64_t{1} << 40, HDB::TPFileDirFile::kDefaultTotalSizeLimit);
  const int64_t day = kJuly21;
  ASSERT_TRUE(db.Store(1, day + Clock(10, 0, 10), 1));
  ASSERT_TRUE(db.Store(1, day + Clock(10, 5, 10), 2));
  ASSERT_TRUE(db.Store(1, day + Clock(10, 2, 30), 3));
  const auto listed = ListedData(*db.file);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1], std::make_pair(day + Clock(10, 2, 0), day + Clock(10, 3, 0) - 1));
  // Behind the first part by less than a minute: right behind it.
  ASSERT_TRUE(db.Store(1, day + Clock(10, 1, 20), 4));
  EXPECT_EQ(ListedData(*db.file)[1], std::make_pair(day + Clock(10, 1, 0), day + Clock(10, 2, 0) - 1));
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(db.name + ".hdd");
}

// Reads never make parts: a time in a day without a part or before the first part finds nothing
// unless `towards` reaches a later part; a listed part whose files are gone is skipped in the
// direction of `towards`; reading and writing at a time of a current part give that part.
TEST(FileDirParts, ReadsAcrossMissingDaysAndBeforeTheFirstPart) {
  TestSupport::TempDir dir;
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    for (const int day : {0, 2, 3}) ASSERT_TRUE(db.Store(1, kJuly21 + day * kDayNs + Clock(12, 0, 0), 1));
    ASSERT_EQ(db.Close().result, 0);
  }
  for (const char* extension : {".hdi", ".hdv", ".hdm"}) {
    std::filesystem::remove(dir.Path("line1.2011-07-24_00-00-00") + extension);
  }
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const int64_t dayTwo = kJuly21 + kDayNs;  // no part
  const int64_t later = kJuly21 + 10 * kDayNs;
  EXPECT_EQ(db.ReadPart(dayTwo, dayTwo, dayTwo), nullptr);
  EXPECT_EQ(db.ReadPart(kJuly21 - kDayNs, kJuly21 - kDayNs, kJuly21 - kDayNs), nullptr);
  TPDataFile* first = db.ReadPart(kJuly21 - kDayNs, kJuly21 - kDayNs, later);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetBegin(), kJuly21);
  TPDataFile* third = db.ReadPart(dayTwo, dayTwo, later);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->GetBegin(), kJuly21 + 2 * kDayNs);
  // The fourth day's files are gone: forwards nothing, backwards the third day.
  const int64_t dayFour = kJuly21 + 3 * kDayNs + 1;
  EXPECT_EQ(db.ReadPart(dayFour, dayFour, later), nullptr);
  EXPECT_TRUE(db.file->DataParts().Entries.at(kJuly21 + 3 * kDayNs).Missing);
  TPDataFile* back = db.ReadPart(dayFour, kJuly21, kJuly21);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetBegin(), kJuly21 + 2 * kDayNs);
  int dataParts = 0;
  int meanParts = 0;
  db.file->GetPartCounts(&dataParts, &meanParts);
  EXPECT_EQ(dataParts, 2);
  EXPECT_EQ(meanParts, 0);
  EXPECT_EQ(db.DataPartStatistics.Read.load(), 2u);
  EXPECT_EQ(db.file->DataParts().Entries.size(), 3u);
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(db.name + ".hdd");
}

// GetPreviousPartBeginTime: the time itself before all parts, a part's own begin in the first
// part, the previous part's begin further on.
TEST(FileDirParts, PreviousPartBeginTime) {
  TestSupport::TempDir dir;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  for (int day = 0; day < 3; ++day) {
    const int64_t begin = kJuly21 + day * kDayNs;
    RunChain(db, [&] { return db.file->AddDataPartEntry(0, begin, begin + kDayNs - 1, nullptr); });
  }
  const std::pair<int64_t, int64_t> cases[] = {{kJuly21 - 5, kJuly21 - 5},
                                               {kJuly21 + 5, kJuly21},
                                               {kJuly21 + 2 * kDayNs + 5, kJuly21 + kDayNs}};
  for (const auto& [time, expected] : cases) EXPECT_EQ(db.file->GetPreviousPartBeginTime(&time), expected) << time;
}

// A read-only database lists and reads parts but never makes one.
TEST(FileDirParts, ReadOnlyMakesNoParts) {
  TestSupport::TempDir dir;
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    ASSERT_EQ(db.Close().result, 0);
  }
  DirDataBase db({.readOnly = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(db.WritePart(kJuly21), nullptr);
  EXPECT_TRUE(db.file->DataParts().Entries.empty());
  EXPECT_FALSE(Exists(db.name + ".2011-07-21_00-00-00.hdi"));
}

// A listed part whose index file has no known signature: one fatal report, no part handed out,
// the object gone at once and its entry without one.
TEST(FileDirParts, PartWithABadSignatureIsNotHandedOut) {
  TestSupport::TempDir dir;
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    ASSERT_TRUE(db.Store(1, kJuly21 + 5, 1));
    ASSERT_EQ(db.Close().result, 0);
  }
  const std::string index = dir.Path("line1.2011-07-21_00-00-00.hdi");
  std::string bytes = ReadFile(index);
  bytes[3] = 'X';
  WriteFile(index, bytes);
  TestSupport::ScopedRecordingLog log;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(db.ReadPart(kJuly21 + 5, kJuly21 + 5, kJuly21 + 5), nullptr);
  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(db.file->DataParts().Entries.at(kJuly21).Object, nullptr);
  EXPECT_TRUE(db.file->DataParts().Open.empty());
}

// Idle part objects: without cache pressure, destroyed 900 s after their last access (counted),
// kept before; under pressure at once, but for the current part of the writable database; a part
// needed again opens again.
TEST(FileDirParts, UnloadIdlePartsByClockAndCachePressure) {
  TestSupport::TempDir dir;
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    for (const int day : {0, 1}) ASSERT_TRUE(db.Store(1, kJuly21 + day * kDayNs, 1));
    ASSERT_EQ(db.Close().result, 0);
  }
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const uint32_t cacheSize = HDB::HDBCacheSize.load();
  HDB::HDBCacheSize = 0x7FFFFFFF;
  const int64_t start = kJuly21 + 3 * kDayNs;
  db.LastTimerTime = start;
  ASSERT_NE(db.ReadPart(kJuly21, kJuly21, kJuly21), nullptr);
  EXPECT_FALSE(db.file->IsNothingToUnload());
  db.LastTimerTime = start + 600 * kSecondNs;
  ASSERT_NE(db.ReadPart(kJuly21 + kDayNs, kJuly21 + kDayNs, kJuly21 + kDayNs), nullptr);
  // The first part's last access was start + 5 s.
  db.LastTimerTime = start + 906 * kSecondNs;
  db.GarbageCollection();
  db.RunAll();
  int dataParts = 0;
  int meanParts = 0;
  db.file->GetPartCounts(&dataParts, &meanParts);
  EXPECT_EQ(dataParts, 1);
  EXPECT_EQ(db.file->DataParts().Entries.at(kJuly21).Object, nullptr);
  EXPECT_EQ(db.DataPartStatistics.Delete.load(), 1u);
  HDB::HDBCacheSize = 1;
  db.GarbageCollection();
  db.RunAll();
  db.file->GetPartCounts(&dataParts, &meanParts);
  EXPECT_EQ(dataParts, 1) << "the current part stays";
  ASSERT_NE(db.ReadPart(kJuly21, kJuly21, kJuly21), nullptr);
  db.GarbageCollection();
  db.RunAll();
  db.file->GetPartCounts(&dataParts, &meanParts);
  EXPECT_EQ(dataParts, 1);
  EXPECT_NE(db.file->DataParts().Entries.at(kJuly21).Object, nullptr);
  EXPECT_EQ(db.file->DataParts().Entries.at(kJuly21 + kDayNs).Object, nullptr);
  EXPECT_EQ(db.DataPartStatistics.Delete.load(), 2u);
  HDB::HDBCacheSize = cacheSize;
}

// Idle long-time mean part objects go as data part objects do: without cache pressure 900 s after
// their last access (counted; a data part read later stays while it is young), under pressure
// at once but for the current ones; a part whose object went is found again.
TEST(FileDirParts, UnloadIdleMeanPartsByClockAndCachePressure) {
  TestSupport::TempDir dir;
  const int64_t meanRange = 28 * kDayNs;
  const int64_t firstMean = 11'508 * kDayNs;  // 2011-07-03
  {
    DirDataBase db({.longMeans = true}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    for (const int64_t time : {kJuly21, kJuly21 + meanRange}) {
      TPMeanValueFile* mean = db.WriteMeanPart(time);
      ASSERT_NE(mean, nullptr);
      Client::TPValue* value = ValueContainerTest::Float(1, time, 1.5f);
      EXPECT_TRUE(mean->AddValue(value));
      Client::TPValue::Release(value);
      ASSERT_TRUE(db.Store(1, time, 1.5f));
    }
    ASSERT_EQ(db.Close().result, 0);
  }
  DirDataBase db({.longMeans = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const uint32_t cacheSize = HDB::HDBCacheSize.load();
  HDB::HDBCacheSize = 0x7FFFFFFF;
  const int64_t start = kJuly21 + 60 * kDayNs;
  const auto objects = [&] {
    int dataParts = 0;
    int meanParts = 0;
    db.file->GetPartCounts(&dataParts, &meanParts);
    return std::make_pair(dataParts, meanParts);
  };
  db.LastTimerTime = start;
  ASSERT_NE(db.ReadMeanPart(kJuly21), nullptr);
  db.LastTimerTime = start + 600 * kSecondNs;
  ASSERT_NE(db.ReadMeanPart(kJuly21 + meanRange), nullptr);
  ASSERT_NE(db.ReadPart(kJuly21, kJuly21, kJuly21), nullptr);
  EXPECT_EQ(objects(), std::make_pair(1, 2));
  // The first mean part's last access was start + 5 s (the open's grace).
  db.LastTimerTime = start + 904 * kSecondNs;
  db.GarbageCollection();
  db.RunAll();
  EXPECT_EQ(objects(), std::make_pair(1, 2));
  db.LastTimerTime = start + 906 * kSecondNs;
  db.GarbageCollection();
  db.RunAll();
  EXPECT_EQ(objects(), std::make_pair(1, 1));
  EXPECT_EQ(db.file->MeanParts().Entries.at(firstMean).Object, nullptr);
  EXPECT_NE(db.file->MeanParts().Entries.at(firstMean + meanRange).Object, nullptr);
  EXPECT_EQ(db.MeanPartStatistics.Delete.load(), 1u);
  EXPECT_EQ(db.DataPartStatistics.Delete.load(), 0u);
  // Listed parts without objects are found again; the part found becomes the current one.
  EXPECT_NE(db.ReadMeanPart(kJuly21), nullptr);
  EXPECT_EQ(objects(), std::make_pair(1, 2));
  HDB::HDBCacheSize = 1;
  db.GarbageCollection();
  db.RunAll();
  EXPECT_EQ(objects(), std::make_pair(1, 1)) << "the current data and mean parts stay";
  EXPECT_NE(db.file->MeanParts().Entries.at(firstMean).Object, nullptr);
  EXPECT_EQ(db.file->MeanParts().Entries.at(firstMean + meanRange).Object, nullptr);
  EXPECT_EQ(db.MeanPartStatistics.Delete.load(), 2u);
  EXPECT_EQ(db.DataPartStatistics.Delete.load(), 0u);
  HDB::HDBCacheSize = cacheSize;
  ASSERT_EQ(db.Close().result, 0);
}

// The 28-day long-time part that holds 1990-01-01 begins 1989-12-17 and is named so (a begin
// within 3,650 days of the epoch is still a date); it is found again after reopening.
TEST(FileDirParts, LongTimePartOf1990IsNamedAsADateAndFoundAgain) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("line1.1989-12-17_00-00-00.hdl");
  {
    DirDataBase db({.longMeans = true}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    TPMeanValueFile* mean = db.WriteMeanPart(kJan1990);
    ASSERT_NE(mean, nullptr);
    EXPECT_EQ(mean->GetBegin(), 3'640 * kDayNs);
    EXPECT_EQ(mean->GetPath(), path);
    ASSERT_EQ(db.Close().result, 0);
  }
  EXPECT_TRUE(Exists(path));
  ExpectGoodDatabase(dir.Path("line1.hdd"));
  DirDataBase db({.longMeans = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_FALSE(db.file->MeanParts().Entries.at(3'640 * kDayNs).Missing);
  TPMeanValueFile* found = db.ReadMeanPart(kJan1990);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->IsReady());
  EXPECT_EQ(db.MeanPartStatistics.Read.load(), 1u);
}

// Part files whose extensions differ in case are found, opened and read.
TEST(FileDirParts, UpperCaseExtensionsAreFound) {
  TestSupport::TempDir dir;
  {
    DirDataBase db({.longMeans = true}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    ASSERT_TRUE(db.Store(1, kJuly21, 1));
    ASSERT_NE(db.WriteMeanPart(kJuly21), nullptr);
    ASSERT_EQ(db.Close().result, 0);
  }
  const std::string base = dir.Path("line1.2011-07-21_00-00-00");
  for (const char* extension : {"hdi", "hdv", "hdm"}) {
    std::string upper = extension;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    std::filesystem::rename(base + "." + extension, base + "." + upper);
  }
  std::filesystem::rename(dir.Path("line1.2011-07-03_00-00-00.hdl"), dir.Path("line1.2011-07-03_00-00-00.HDL"));
  DirDataBase db({.longMeans = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_FALSE(db.file->DataParts().Entries.at(kJuly21).Missing);
  EXPECT_FALSE(db.file->MeanParts().Entries.begin()->second.Missing);
  TPDataFile* part = db.ReadPart(kJuly21, kJuly21, kJuly21);
  ASSERT_NE(part, nullptr);
  EXPECT_TRUE(part->IsReady());
  EXPECT_EQ(part->GetIndexPath(), base + ".HDI");
  EXPECT_EQ(db.State.load(), HDB::dsClosed);
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(dir.Path("line1.hdd"));
}

}  // namespace
