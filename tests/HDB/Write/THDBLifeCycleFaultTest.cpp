// Failing file steps of an open database: the write fence of a fatal error, flushes whose
// fdatasync fails or whose disk is full, and what the failure record then counts as lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <string>

#include "HDB/File/THDBFileFrame.h"
#include "Platform/FileSystem.h"
#include "support/FaultCaseSupport.h"
#include "support/FileDirTestSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using HDB::dsClosed;
using HDB::dsFatalError;
using LifeCycleTest::ClosedAndIdle;
using LifeCycleTest::CountTexts;
using LifeCycleTest::LifeDataBase;
using LifeCycleTest::OpenWritable;
using LifeCycleTest::RunningDataBase;
using Reports = std::vector<std::pair<int64_t, int64_t>>;

constexpr int64_t kChannel = 0x51;
constexpr int64_t kValueTime = FileDirTest::kJuly21 + FileDirTest::kMinuteNs;

// Watches the system calls on files: once the fence is up, no write, size change or open that
// may create a file reaches the system. Fails fdatasync or writes (ENOSPC) on request.
class FenceWatch : public Platform::FileFaults {
 public:
  explicit FenceWatch(const std::atomic<bool>& fence) : fence_(fence) { Platform::SetFileFaults(this); }
  ~FenceWatch() override { Platform::SetFileFaults(nullptr); }

  bool FailOpen(const std::string&) override { return false; }
  bool FailWrite(int) override {
    writesAfter += fence_.load();
    return failWrites.load() && ++failures > 0;
  }
  bool FailSetSize(int) override {
    sizesAfter += fence_.load();
    return false;
  }
  void Opened(const std::string&, int, bool mayCreate) override { createsAfter += fence_.load() && mayCreate; }
  bool FailSync(const std::string&) override { return failSyncs.load() && ++failures > 0; }

  std::atomic<bool> failSyncs{false};
  std::atomic<bool> failWrites{false};
  std::atomic<int> failures{0};
  std::atomic<int> writesAfter{0};
  std::atomic<int> sizesAfter{0};
  std::atomic<int> createsAfter{0};

 private:
  const std::atomic<bool>& fence_;
};

// Makes the frame layer's retries wait for nothing.
class NoRetrySleep {
 public:
  NoRetrySleep() : saved_(HDB::SetFrameRetrySleep([](unsigned) {})) {}
  ~NoRetrySleep() { HDB::SetFrameRetrySleep(saved_); }

 private:
  HDB::TPRetrySleep saved_;
};

// Opens the database and gives it a part holding a value that no file has yet.
HDB::TPDataFile* OpenWithUnsavedValue(LifeDataBase& db, const std::string& path, bool multi) {
  if (!OpenWritable(db, path, multi)) return nullptr;
  HDB::TPDataFile* part = nullptr;
  EngineTest::RunOnDataBaseThread(db, [&] {
    int64_t time = kValueTime;
    if (multi) {
      db.DirectoryFile()->GetWritePart(&time, &part);
    } else {
      part = db.SingleDataFile();
    }
  });
  // The part's open chain.
  EXPECT_TRUE(EngineTest::WaitUntil([&] { return db.TicketCount() == 0; }));
  bool added = false;
  EngineTest::RunOnDataBaseThread(db, [&] {
    added = part && part->AddValue(ValueContainerTest::Float(kChannel, kValueTime, 1.5f));
  });
  return added ? part : nullptr;
}

// After a fatal error the files stay as they were: a direct write or size change of a stream
// fails with ECANCELED, a flush of the modified part and a new part write and create nothing,
// and the close cuts no preallocated file back; one report, no retry lines.
TEST(LifeCycleFence, NothingIsWrittenCutOrCreatedAfterAFatalError) {
  HDB::HDBWriteStartup();
  NoRetrySleep noSleep;
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-part" : "single file");
    TestSupport::TempDir dir;
    RunningDataBase running;
    LifeDataBase& db = running.db;
    HDB::TPDataFile* part = OpenWithUnsavedValue(db, dir.Path("db"), multi);
    ASSERT_NE(part, nullptr);
    // Taken once the fence is up: until then the timer's first saves may still write.
    std::map<std::string, std::string> before;
    TestSupport::ScopedRecordingLog log;
    FenceWatch watch(db.WriteFence);
    int writeError = 0;
    int sizeError = 0;
    int64_t written = -1;
    bool sized = true;
    EngineTest::RunOnDataBaseThread(db, [&] {
      db.FatalFileError("a test failure");
      before = FaultCase::FolderBytes(dir.Root());
      Common::TPFileStream* stream = part->GetIndexStream();
      const char bytes[16] = {1, 2, 3};
      written = stream->WriteAt(stream->Size(), bytes, sizeof bytes, &writeError);
      sized = stream->SetSize(stream->Size() + 4096, &sizeError);
      part->Flush(0);
      if (multi) {
        int64_t later = kValueTime + 40 * FileDirTest::kDayNs;
        HDB::TPDataFile* newPart = nullptr;
        db.DirectoryFile()->GetWritePart(&later, &newPart);
      }
    });
    ASSERT_TRUE(ClosedAndIdle(db));
    EXPECT_EQ(written, 0);
    EXPECT_EQ(writeError, ECANCELED);
    EXPECT_FALSE(sized);
    EXPECT_EQ(sizeError, ECANCELED);
    EXPECT_EQ(watch.writesAfter.load(), 0);
    EXPECT_EQ(watch.sizesAfter.load(), 0);
    EXPECT_EQ(watch.createsAfter.load(), 0);
    FaultCase::ExpectUnchanged(before, dir.Root());
    EXPECT_EQ(CountTexts(log, "A fatal error has occured"), 1u);
    EXPECT_EQ(CountTexts(log, "Error while writing to file"), 0u) << "a fenced write is retried or reported";
    EXPECT_EQ(db.PreviousState.load(), dsFatalError);
    // The next open lowers the fence.
    ASSERT_TRUE(OpenWritable(db, dir.Path("db"), multi));
    EXPECT_FALSE(db.WriteFence.load());
    ASSERT_TRUE(LifeCycleTest::CloseAndWait(db));
  }
}

// A flush whose fdatasync fails, or whose frames meet a full disk, while a second flush is
// queued and a third joined it: a fatal error, every flush reported with 1, the first error in
// the record, and nothing written, cut or created after the fence went up.
TEST(LifeCycleFlushFaults, FailingSyncAndFullDiskFailEveryPendingFlush) {
  HDB::HDBWriteStartup();
  NoRetrySleep noSleep;
  const struct {
    const char* name;
    bool failSyncs;
    bool failWrites;
    const char* firstError;  // a part of the record's first error
  } cases[] = {
      {"fdatasync", true, false, "fdatasync"},
      {"disk full", false, true, "No space left on device"},
  };
  for (const bool multi : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(multi ? "multi-part " : "single file ") + c.name);
      TestSupport::TempDir dir;
      RunningDataBase running;
      LifeDataBase& db = running.db;
      ASSERT_NE(OpenWithUnsavedValue(db, dir.Path("db"), multi), nullptr);
      TestSupport::ScopedRecordingLog log;
      FenceWatch watch(db.WriteFence);
      int64_t ids[3] = {};
      {
        // Armed behind the gate: the database thread's own work must not meet the faults first.
        EngineTest::ThreadGate gate(db);
        watch.failSyncs = c.failSyncs;
        watch.failWrites = c.failWrites;
        for (int64_t& id : ids) EXPECT_EQ(db.Flush(&id), -1);
      }
      ASSERT_TRUE(ClosedAndIdle(db));
      EXPECT_GT(watch.failures.load(), 0);
      Reports reports = db.Reports();
      std::sort(reports.begin(), reports.end());
      Reports expected = {{ids[0], 1}, {ids[1], 1}, {ids[2], 1}};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(reports, expected);
      const HDB::SPFailureRecord record = db.GetFailureRecord();
      EXPECT_EQ(record.FatalErrors, 1u);
      EXPECT_NE(record.FirstError.find(c.firstError), std::string::npos) << record.FirstError;
      EXPECT_EQ(CountTexts(log, "A fatal error has occured"), 1u);
      EXPECT_EQ(db.PreviousState.load(), dsFatalError);
      EXPECT_EQ(db.State.load(), dsClosed);
      EXPECT_EQ(watch.writesAfter.load(), 0);
      EXPECT_EQ(watch.sizesAfter.load(), 0);
      EXPECT_EQ(watch.createsAfter.load(), 0);
    }
  }
}

// A disk that fills while values wait for a flush: the record counts as lost every value and
// configuration that no completed flush stored (the values the failed frame writes report are
// among them, each counted once), and each value handed over after the fatal error; exactly
// what the completed flush stored reads back.
TEST(LifeCycleFlushFaults, AFullDiskLosesWhatNoCompletedFlushStored) {
  HDB::HDBWriteStartup();
  NoRetrySleep noSleep;
  constexpr uint64_t kBefore = 2000;  // values before the first flush
  constexpr uint64_t kAfter = 3000;   // values handed over after it, before the disk is full
  const struct {
    const char* name;
    bool flushedFirst;     // the first flush runs (and completes) before the disk is full
    uint64_t afterFatal;   // values handed over after the fatal error
  } cases[] = {
      {"no flush completed", false, 0},
      {"a flush completed", true, 0},
      {"values handed over after the fatal error", true, 5},
  };
  for (const bool multi : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(multi ? "multi-part, " : "single file, ") + c.name);
      TestSupport::TempDir dir;
      StoringTest::RunningDataBase running;
      StoringTest::StoringDataBase& db = running.db;
      ASSERT_TRUE(StoringTest::OpenAndWait(db, dir.Path("db"), multi));
      const int64_t groupId = StoringTest::MakeGroup(db, {kChannel});
      ASSERT_TRUE(db.AddChannelConfig(StoringTest::Config(kChannel), groupId, ValueFrameTest::At(kValueTime)));
      ASSERT_TRUE(db.StartStorage(groupId, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
      uint64_t offered = 0;
      // Values 1 ms apart; the count taken.
      const auto handOver = [&](uint64_t count) {
        uint64_t taken = 0;
        for (uint64_t n = 0; n < count; ++n, ++offered) {
          const TPUTCTime time = ValueFrameTest::At(kValueTime + static_cast<int64_t>(offered) * 1'000'000);
          taken += StoringTest::HandOver(db, Client::TPValue::NewDouble(kChannel, time, Client::TPValueState::ScalarPayload,
                                                                        Client::TPValueKind::Sample, 0.5 * n),
                                         groupId);
        }
        return taken;
      };
      ASSERT_EQ(handOver(kBefore), kBefore);
      if (c.flushedFirst) {
        ASSERT_EQ(StoringTest::FlushAndWait(db), 0);
      }
      ASSERT_EQ(handOver(kAfter), kAfter);
      {
        FenceWatch watch(db.WriteFence);
        int64_t id = 0;
        {
          // Armed behind the gate: the database thread's own work must not meet the full disk first.
          EngineTest::ThreadGate gate(db);
          watch.failWrites = true;
          EXPECT_EQ(db.Flush(&id), -1);
        }
        ASSERT_TRUE(db.WaitReport(id));
        EXPECT_EQ(db.Report(id), 1);
        ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == dsClosed; }));
        EXPECT_GT(watch.failures.load(), 0);
      }
      for (uint64_t n = 0; n < c.afterFatal; ++n, ++offered) {
        EXPECT_FALSE(db.AddValue(Client::TPValue::NewDouble(kChannel, ValueFrameTest::At(kValueTime + 3600'000'000'000),
                                                            Client::TPValueState::ScalarPayload,
                                                            Client::TPValueKind::Sample, 1.0),
                                 groupId));
      }
      const uint64_t stored = c.flushedFirst ? kBefore : 0;
      const HDB::SPFailureRecord record = db.GetFailureRecord();
      EXPECT_EQ(record.FatalErrors, 1u);
      EXPECT_EQ(record.TotalLostValues(), offered - stored);
      EXPECT_EQ(record.TotalLostConfigs(), c.flushedFirst ? 0u : 1u);
      if (c.flushedFirst) {
        EXPECT_EQ(StoringTest::ReadBack(dir.Root(), multi ? ".hdi" : ".hds", multi, {kChannel}).size(), stored);
      }
    }
  }
}

}  // namespace
