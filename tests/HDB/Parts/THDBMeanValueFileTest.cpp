// Long-time mean files: values that arrive while the file opens are stored after the open, in
// order; a read-only file refuses values; the cleanly-closed byte through values and flushes
// (a value between a flush's request and its header save leaves it clear); deletion at close,
// a failed one logged as a Notice; values dropped by a close before the open finished are
// counted and logged once; reads and searches of a closed file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Parts/THDBMeanValueFile.h"
#include "support/DataFileTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using DataFileTest::CleanlyClosedByte;
using DataFileTest::PartDataBase;
using DataFileTest::RunChain;
using HDB::TPMeanValueFile;

constexpr int64_t kBegin = 11'508 * int64_t{86'400'000'000'000};  // 2011-07-03
constexpr int64_t kEnd = kBegin + 28 * int64_t{86'400'000'000'000} - 1;
constexpr uint8_t kHourCode = 8;

bool Add(TPMeanValueFile& file, int64_t channel, int64_t time, float number) {
  Client::TPValue* value = ValueContainerTest::Float(channel, time, number);
  const bool taken = file.AddValue(value);
  Client::TPValue::Release(value);
  return taken;
}

TEST(MeanValueFile, ValuesWhileOpeningAreStoredInOrderAfterTheOpen) {
  TestSupport::TempDir dir;
  PartDataBase db({.multiPart = true});
  auto file = std::make_unique<TPMeanValueFile>(&db, dir.Path("line1.2011-07-03_00-00-00"), kBegin, kEnd, kHourCode);
  const int opened = file->Open(0);
  ASSERT_GT(opened, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Add(*file, 1, kBegin + i * 1'000'000'000, static_cast<float>(i)));
  EXPECT_EQ(file->GetQueuedValueCount(), 3u);
  db.RunAll();
  EXPECT_TRUE(file->IsReady());
  EXPECT_EQ(file->GetQueuedValueCount(), 0u);
  EXPECT_EQ(db.LongMeanStatistics.Queued.load(), 3u);
  EXPECT_EQ(db.LongMeanStatistics.QueuedHandedOn.load(), 3u);
  EXPECT_EQ(file->GetContainerCount(), 1);
  EXPECT_EQ(RunChain(db, [&] { return file->Close(0, false); }).result, 0);
  FrameTest::ExpectGoodHdbFile(file->GetPath());
}

TEST(MeanValueFile, ReadOnlyFileRefusesValues) {
  TestSupport::TempDir dir;
  const std::string name = dir.Path("line1.2011-07-03_00-00-00");
  {
    PartDataBase db({.multiPart = true});
    TPMeanValueFile file(&db, name, kBegin, kEnd, kHourCode);
    ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
    ASSERT_EQ(RunChain(db, [&] { return file.Close(0, false); }).result, 0);
  }
  PartDataBase db({.multiPart = true, .readOnly = true});
  TPMeanValueFile file(&db, name, kBegin, kEnd, kHourCode);
  ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
  EXPECT_FALSE(Add(file, 1, kBegin, 1));
  EXPECT_EQ(db.LongMeanStatistics.Refused.load(), 1u);
}

// Byte 226: set by a flush, cleared on disk by the first value after it, set again by the next
// flush; a value that comes after the flush was asked for leaves it clear.
TEST(MeanValueFile, CleanlyClosedByteFollowsValuesAndFlushes) {
  TestSupport::TempDir dir;
  PartDataBase db({.multiPart = true});
  TPMeanValueFile file(&db, dir.Path("line1.2011-07-03_00-00-00"), kBegin, kEnd, kHourCode);
  ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
  ASSERT_EQ(RunChain(db, [&] { return file.Flush(0); }).result, 0);
  EXPECT_EQ(CleanlyClosedByte(file.GetPath()), 1);
  EXPECT_TRUE(Add(file, 1, kBegin, 1));
  db.RunAll();
  EXPECT_EQ(CleanlyClosedByte(file.GetPath()), 0);
  ASSERT_EQ(RunChain(db, [&] { return file.Flush(0); }).result, 0);
  EXPECT_EQ(CleanlyClosedByte(file.GetPath()), 1);
  EXPECT_TRUE(Add(file, 1, kBegin + 3'600'000'000'000, 2));
  const DataFileTest::Outcome flushed = RunChain(db, [&] {
    const int ticket = file.Flush(0);
    Add(file, 1, kBegin + 7'200'000'000'000, 3);
    return ticket;
  });
  EXPECT_EQ(flushed.result, 0);
  EXPECT_EQ(CleanlyClosedByte(file.GetPath()), 0);
  ASSERT_EQ(RunChain(db, [&] { return file.Close(0, false); }).result, 0);
  EXPECT_EQ(CleanlyClosedByte(file.GetPath()), 1);
  FrameTest::ExpectGoodHdbFile(file.GetPath());
}

// Close with delete on close removes the file, logs a Notice and counts; a read for an unknown
// group answers -905, a search of a closed file -904.
TEST(MeanValueFile, DeleteOnCloseAndReadsOfAClosedFile) {
  TestSupport::TempDir dir;
  PartDataBase db({.multiPart = true});
  TPMeanValueFile file(&db, dir.Path("line1.2011-07-03_00-00-00"), kBegin, kEnd, kHourCode);
  ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
  EXPECT_EQ(file.ReadValues(0, 424242), HDB::HDBERR_MEANFILE_SIGNATURE);
  file.SetDeleteOnClose(true);
  TestSupport::ScopedRecordingLog log;
  ASSERT_EQ(RunChain(db, [&] { return file.Close(0, false); }).result, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("line1.2011-07-03_00-00-00.hdl")));
  EXPECT_EQ(db.MeanPartStatistics.LimitDeleted.load(), 1u);
  EXPECT_EQ(DataFileTest::CountLogged(log, "Delete measurementfile long time part"), 1u);
  for (const TestSupport::LogEntry& entry : log.Take()) {
    if (entry.text.rfind("Delete measurementfile long time part", 0) == 0) {
      EXPECT_EQ(entry.priority, LOG_NOTICE);
    }
  }
  EXPECT_EQ(file.SearchPreValues(0, 1), HDB::HDBERR_MEANFILE_SEARCH);
}

// Close with delete on close where the file cannot be deleted (a non-empty folder took its
// place): the failure is a Notice, nothing is counted, the folder stays.
TEST(MeanValueFile, AFailedDeletionAtCloseIsANotice) {
  TestSupport::TempDir dir;
  PartDataBase db({.multiPart = true});
  const std::string name = dir.Path("line1.2011-07-03_00-00-00");
  TPMeanValueFile file(&db, name, kBegin, kEnd, kHourCode);
  ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
  ASSERT_TRUE(std::filesystem::remove(name + ".hdl"));
  ASSERT_TRUE(std::filesystem::create_directories(name + ".hdl/keep"));
  file.SetDeleteOnClose(true);
  TestSupport::ScopedRecordingLog log;
  ASSERT_EQ(RunChain(db, [&] { return file.Close(0, false); }).result, 0);
  EXPECT_TRUE(std::filesystem::exists(name + ".hdl/keep"));
  EXPECT_EQ(db.MeanPartStatistics.LimitDeleted.load(), 0u);
  size_t found = 0;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    if (entry.text != "Delete measurementfile long time part " + name + " failed") continue;
    ++found;
    EXPECT_EQ(entry.priority, LOG_NOTICE);
  }
  EXPECT_EQ(found, 1u);
}

// A read or search asked for while the file opens, after a fatal error dropped the open's
// tickets: the redone step answers -903 (-904) and queues nothing, instead of waiting for the
// open again and again; the read's chain ends with it.
TEST(MeanValueFile, ReadsAfterAnOpenThatAFatalErrorDroppedEnd) {
  TestSupport::TempDir dir;
  PartDataBase db({.multiPart = true});
  TPMeanValueFile file(&db, dir.Path("line1.2011-07-03_00-00-00"), kBegin, kEnd, kHourCode);
  ValueContainerTest::AddReadGroup(db, 1, {1}, {.begin = kBegin, .end = kEnd});
  ASSERT_GT(file.Open(0), 0);
  db.FatalFileError("a test drops the open");
  const size_t tickets = db.TicketCount();
  ASSERT_EQ(file.DoReadValues(0, nullptr, 1), HDB::HDBERR_MEANFILE_NOT_OPEN);
  ASSERT_EQ(file.DoSearchPreValues(0, nullptr, 1), HDB::HDBERR_MEANFILE_SEARCH);
  EXPECT_EQ(db.TicketCount(), tickets);
  EXPECT_EQ(RunChain(db, [&] { return file.SearchPreValues(0, 1); }).result, HDB::HDBERR_MEANFILE_SEARCH);
  EXPECT_FALSE(file.IsReady());
}

// A file opened read-only is never written: a file whose header names no mean directory (a
// part file's image) gets an empty one in memory, which its flushes, unload and close leave
// unsaved.
TEST(MeanValueFile, ReadOnlyFileIsNeverWritten) {
  TestSupport::TempDir dir;
  const std::string name = dir.Path("line1.2011-07-03_00-00-00");
  DataFileTest::MakePart({}, dir.Path("part"));
  const std::string bytes = DataFileTest::ReadFile(dir.Path("part") + HDB::TPDataFile::kSingleFileExtension);
  DataFileTest::WriteFile(name + TPMeanValueFile::kExtension, bytes);
  PartDataBase db({.multiPart = true, .readOnly = true});
  TPMeanValueFile file(&db, name, kBegin, kEnd, kHourCode);
  ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
  EXPECT_EQ(RunChain(db, [&] { return file.Flush(0); }).result, 0);
  EXPECT_EQ(RunChain(db, [&] { return file.Unload(0); }).result, 0);
  EXPECT_EQ(RunChain(db, [&] { return file.Close(0, false); }).result, 0);
  EXPECT_EQ(db.State.load(), HDB::dsClosed);
  EXPECT_EQ(db.FrameStatistics.Retries.load(), 0u);
  EXPECT_EQ(DataFileTest::ReadFile(name + TPMeanValueFile::kExtension), bytes);
}

// Values queued while the file opened and dropped by a close that came first: counted, and
// logged once with their number.
TEST(MeanValueFile, ValuesDroppedBeforeTheOpenAreCountedAndLoggedOnce) {
  TestSupport::TempDir dir;
  PartDataBase db({.multiPart = true});
  TestSupport::ScopedRecordingLog log;
  {
    TPMeanValueFile file(&db, dir.Path("line1.2011-07-03_00-00-00"), kBegin, kEnd, kHourCode);
    ASSERT_GT(file.Open(0), 0);
    for (int i = 0; i < 5; ++i) Add(file, 1, kBegin + i, 1);
  }
  EXPECT_EQ(db.LongMeanStatistics.Dropped.load(), 5u);
  EXPECT_EQ(DataFileTest::CountLogged(log, "5 long-time mean values"), 1u);
  db.RunAll();
}

// The seed of the long-time mean file fuzz target, made here: two days of ten-minute values of two
// channels and two markers, through a file of the target's range and hour grid. Opened read-only
// as the target opens it, it reads back an hourly mean of each channel and hour and the markers.
// With MORVANE_WRITE_FUZZ_SEEDS naming a folder, the image is copied there as "hourly-means.hdl"
// (the seed under fuzz/corpus/mean_file_open/ is made so).
TEST(MeanValueFile, SeedOfTheFuzzTargetReadsBack) {
  constexpr int64_t kMinute = 60'000'000'000;
  constexpr int64_t kHour = 60 * kMinute;
  constexpr int kHours = 48;
  TestSupport::TempDir dir;
  const std::string name = dir.Path("line1.2011-07-03_00-00-00");
  {
    PartDataBase db({.multiPart = true, .onePartFiles = true});
    TPMeanValueFile file(&db, name, kBegin, kEnd, kHourCode);
    ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
    for (int64_t time = kBegin; time < kBegin + kHours * kHour; time += 10 * kMinute) {
      for (const int64_t channel : {1, 2}) {
        ASSERT_TRUE(Add(file, channel, time, static_cast<float>(channel * 1000 + (time - kBegin) / kMinute)));
      }
    }
    for (const int64_t hour : {3, 30}) {
      Client::TPValue* marker = DataFileTest::Marker(1, kBegin + hour * kHour + kMinute, "seed");
      EXPECT_TRUE(file.AddValue(marker));
      Client::TPValue::Release(marker);
    }
    ASSERT_EQ(RunChain(db, [&] { return file.Close(0, false); }).result, 0);
  }
  const std::string path = name + TPMeanValueFile::kExtension;
  FrameTest::ExpectGoodHdbFile(path);
  PartDataBase db({.multiPart = true, .readOnly = true});
  TPMeanValueFile file(&db, name, kBegin, kEnd, kHourCode);
  ASSERT_EQ(RunChain(db, [&] { return file.Open(0); }).result, 0);
  ValueContainerTest::AddReadGroup(db, 1, {1, 2},
                                   {.begin = kBegin, .end = kEnd, .typeMask = 0x7FFFF, .intervalCode = kHourCode});
  ASSERT_EQ(RunChain(db, [&] { return file.ReadValues(0, 1); }).result, 0);
  std::map<int64_t, int> means;
  int markers = 0;
  for (Client::TPValue* value : ValueContainerTest::Drain(db, 1)) {
    if (value->type == Client::TPValueType::Marker) {
      ++markers;
    } else {
      ++means[value->channelId];
    }
    Client::TPValue::Release(value);
  }
  EXPECT_EQ(means, (std::map<int64_t, int>{{1, kHours}, {2, kHours}}));
  EXPECT_EQ(markers, 2);
  ASSERT_EQ(RunChain(db, [&] { return file.Close(0, false); }).result, 0);
  if (const char* folder = std::getenv("MORVANE_WRITE_FUZZ_SEEDS")) {
    std::filesystem::copy_file(path, std::string(folder) + "/hourly-means.hdl",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
