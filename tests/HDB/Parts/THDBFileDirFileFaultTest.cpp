// Faults of the file system under a multi-part database, through the file-fault seam: a lasting
// full disk under the directory file's frame and header saves, failing data syncs in the
// directory file's and the long-time mean file's flushes, a part index file that may not be
// created: each is one fatal report, and a part that failed to open is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "Platform/FileFaultPlan.h"
#include "support/FileDirTestSupport.h"
#include "support/FileRecordSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace FileDirTest;

size_t CriticalCount(TestSupport::RecordingLog& log) {
  size_t count = 0;
  for (const auto& entry : log.Take()) count += entry.priority == LOG_CRITICAL;
  return count;
}

void NoSleep(unsigned) {}

// A full disk (ENOSPC) under the .hdd: the directory frame's save and then the header's fail
// for good, one fatal report. So does the growth of the file for a new directory frame (one-file
// parts: the full last frame has no entry to give up).
TEST(FileDirFaults, LastingFullDiskUnderTheDirectoryFile) {
  const HDB::TPRetrySleep sleep = HDB::SetFrameRetrySleep(&NoSleep);
  for (const bool sizeChange : {false, true}) {
    SCOPED_TRACE(sizeChange);
    TestSupport::TempDir dir;
    DirDataBase db({.singleFileParts = sizeChange}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    const int entries = sizeChange ? HDB::TPFileDirFrame::kOneFileCapacity : 0;
    for (int entry = 0; entry < entries; ++entry) {
      const int64_t begin = kJuly21 + entry * kMinuteNs;
      db.file->AddDataPartEntry(0, begin, begin + kMinuteNs - 1, nullptr);
    }
    db.RunAll();
    TestSupport::ScopedRecordingLog log;
    DataFileTest::PathFaults faults;
    (sizeChange ? faults.sizeChanges : faults.writes).insert("line1.hdd");
    const int64_t begin = kJuly21 + kDayNs;
    RunChain(db, [&] { return db.file->AddDataPartEntry(0, begin, begin + kMinuteNs - 1, nullptr); });
    EXPECT_EQ(db.State.load(), HDB::dsFatalError);
    EXPECT_EQ(CriticalCount(log), 1u);
  }
  HDB::SetFrameRetrySleep(sleep);
}

// A failing fdatasync in the directory file's flush and in a long-time mean file's flush.
TEST(FileDirFaults, FailingDataSyncInBothFlushes) {
  for (const char* ending : {"line1.hdd", ".hdl"}) {
    SCOPED_TRACE(ending);
    TestSupport::TempDir dir;
    DirDataBase db({.longMeans = true}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    ASSERT_NE(db.WriteMeanPart(kJuly21), nullptr);
    TestSupport::ScopedRecordingLog log;
    DataFileTest::PathFaults faults;
    faults.syncs.insert(ending);
    db.Flush();
    EXPECT_EQ(db.State.load(), HDB::dsFatalError);
    EXPECT_EQ(CriticalCount(log), 1u);
  }
}

// The file calls of creating the long-time mean part of kJuly21, recorded; `rules` are
// faults of the plan beside the record.
std::vector<TestSupport::RecordedCall> CreateMeanPartRecorded(const std::string& rules) {
  TestSupport::TempDir dir;
  DirDataBase db({.longMeans = true}, dir.Root());
  EXPECT_EQ(db.Open().result, 0);
  db.Flush();
  const std::string record = dir.Path("record");
  Platform::TPFileFaultPlan plan;
  std::string problem;
  EXPECT_TRUE(plan.Parse(rules + "record:" + record, problem)) << problem;
  Platform::SetFileFaults(&plan);
  db.WriteMeanPart(kJuly21);
  Platform::SetFileFaults(nullptr);
  return TestSupport::ReadRecord(record);
}

bool EndsWith(const std::string& path, const std::string& end) {
  return path.size() >= end.size() && path.compare(path.size() - end.size(), end.size(), end) == 0;
}

// Behind the header (which only marks the file changed) lie the directory frames.
bool DirectoryFrameWrite(const TestSupport::RecordedCall& call) {
  return call.operation == "write" && EndsWith(call.path, ".hdd") &&
         call.offset >= HDB::TPHeaderFrame::kPosition + HDB::TPHeaderFrame::kFrameSize;
}

// A new long-time mean file is synced, with its folder, before the directory file names it: a
// power cut behind the directory entry cannot leave a named file without its first frames.
TEST(FileDirFaults, ANewMeanFileReachesTheDiskBeforeTheDirectoryNamesIt) {
  bool created = false;
  bool fileSynced = false;
  bool folderSynced = false;
  int entryWrites = 0;
  for (const TestSupport::RecordedCall& call : CreateMeanPartRecorded("")) {
    if (call.operation == "create" && EndsWith(call.path, ".hdl")) created = true;
    if (!created || call.ended == 0) continue;
    if (call.operation == "sync" && EndsWith(call.path, ".hdl")) fileSynced = true;
    if (call.operation == "syncfolder") folderSynced = true;
    if (!DirectoryFrameWrite(call)) continue;
    ++entryWrites;
    EXPECT_TRUE(fileSynced && folderSynced) << "the directory file written at " << call.offset
                                            << " before the new mean file and its folder were synced";
  }
  EXPECT_TRUE(created);
  EXPECT_GT(entryWrites, 0);
}

// A failing data sync of a new mean file ends the database with one fatal report; no directory
// frame names the part.
TEST(FileDirFaults, FailingSyncOfANewMeanFile) {
  TestSupport::ScopedRecordingLog log;
  int failedSyncs = 0;
  int entryWrites = 0;
  for (const TestSupport::RecordedCall& call : CreateMeanPartRecorded("sync:.hdl:at=1,fail=EIO;")) {
    failedSyncs += call.operation == "sync" && call.error == EIO;
    entryWrites += DirectoryFrameWrite(call);
  }
  EXPECT_EQ(failedSyncs, 1);
  EXPECT_EQ(entryWrites, 0);
  EXPECT_EQ(CriticalCount(log), 1u);
}

// The index file of a new part may not be created (EACCES): one fatal report naming the reason,
// no part handed out, the part object gone.
TEST(FileDirFaults, IndexFileThatMayNotBeCreated) {
  TestSupport::TempDir dir;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  TestSupport::ScopedRecordingLog log;
  DataFileTest::PathFaults faults;
  faults.opens.insert(".hdi");
  faults.openErrno = EACCES;
  EXPECT_EQ(db.WritePart(kJuly21), nullptr);
  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_TRUE(db.file->DataParts().Open.empty());
  EXPECT_EQ(db.file->DataParts().Current, nullptr);
  EXPECT_GE(DataFileTest::CountLogged(log, "Permission denied"), 1u);
  EXPECT_EQ(CriticalCount(log), 1u);
}

}  // namespace
