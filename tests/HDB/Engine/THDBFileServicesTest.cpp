// What the database offers its file classes: alignment, the format version of new files and
// the handling of a fatal file error.
#include <gtest/gtest.h>

#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;
using HDB::TPHistoricalDataBase;

constexpr int64_t kNoArgument = 0;

TEST(FileServices, SizesAreAlignedTo16OrWithoutADataBaseTo4096) {
  TestDataBase db(1);
  EXPECT_EQ(db.GetFileAlignment(), 16);
  const struct {
    const TPHistoricalDataBase* database;
    uint32_t size;
    uint32_t aligned;
  } cases[] = {{nullptr, 1, 4096}, {nullptr, 4096, 4096}, {nullptr, 4097, 8192}, {nullptr, 0, 0},
               {&db, 1, 16},       {&db, 16, 16},         {&db, 17, 32},         {&db, 320, 320}};
  for (const auto& c : cases) {
    EXPECT_EQ(TPHistoricalDataBase::AlignFileSize(c.database, c.size), c.aligned)
        << (c.database ? "database, " : "none, ") << c.size;
  }
}

TEST(FileServices, FileVersionOnlyGoesUp) {
  TestDataBase db(1);
  const struct {
    int32_t raise;
    int32_t after;
  } steps[] = {{20, 21}, {21, 21}, {23, 23}, {22, 23}};
  for (const auto& step : steps) {
    db.RaiseFileVersion(step.raise);
    EXPECT_EQ(db.GetFileVersion(), step.after) << step.raise;
  }
}

// A fatal error raised inside a running IO step: the step's ticket stays without its waits
// and waiters, everything queued goes without its steps, and a further step that fails writes
// its own report and leaves the fatal state as the previous one.
TEST(FileServices, FatalErrorReportsEachFailureAndDropsEveryTicketThatDoesNotRun) {
  HDB::HDBDataBaseStartup();
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  db.MakeIdleWorkers();
  db.SetDataBasePath("/data/plant");
  db.State = HDB::dsOpen;
  Journal journal;
  JournalStep io(journal, "io");
  JournalStep done(journal, "done");
  const int running = db.CreateCommand(0, 0, done.Closure(), &kNoArgument, io.Closure());
  const int waiter = db.CreateCommand(running, 0, done.Closure(), &kNoArgument);
  const int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  db.CreateCommand(gate, 0, done.Closure(), &kNoArgument, io.Closure(), true, true);
  db.CreateCommand(0, 0, done.Closure(), &kNoArgument);
  SPCommandTicket step;
  ASSERT_EQ(db.GetNextIOCommand(step), running);

  db.FatalFileError("disk gone");

  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(db.PreviousState.load(), HDB::dsOpen);
  const auto entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text,
            "A fatal error has occured, the measurementfile /data/plant will be closed immediately. Error: disk gone");
  EXPECT_EQ(entries[0].priority, LOG_CRITICAL);
  EXPECT_EQ(entries[0].logClass, LOG_CLASS_SYSTEM);
  EXPECT_EQ(entries[0].flags, 0u);
  EXPECT_EQ(db.TicketCount(), 1u);
  const auto kept = db.Ticket(running);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Wait1, 0);
  EXPECT_EQ(kept->WaitCount, 0);
  EXPECT_FALSE(db.Ticket(waiter).has_value());
  EXPECT_EQ(db.InfiniteWaits(), 0);
  // Only the kept ticket stays indexed: its object's end must still find it.
  EXPECT_EQ(db.IndexEntries(&done), 1u);

  db.FatalFileError("disk gone again");  // a step of another worker failing as well
  const auto again = log.Take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].text,
            "A fatal error has occured, the measurementfile /data/plant will be closed immediately. Error: disk gone "
            "again");
  EXPECT_EQ(again[0].priority, LOG_CRITICAL);
  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(db.PreviousState.load(), HDB::dsFatalError);

  db.SetIOCommandComplete(-103);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "done:-103");  // the running ticket's own done step only
  EXPECT_TRUE(db.AllTablesEmpty());
  EXPECT_EQ(db.IndexEntries(&done), 0u);
}

// The object of a ticket whose IO step ran at a fatal error goes after that step ended: the
// ticket is still filed under it, so its done step goes with the object and never runs.
TEST(FileServices, AnObjectGoingAfterAFatalErrorTakesTheRunningTicketAlong) {
  HDB::HDBDataBaseStartup();
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  db.MakeIdleWorkers();
  db.State = HDB::dsOpen;
  Journal journal;
  JournalStep io(journal, "io");
  JournalStep done(journal, "done");
  const int running = db.CreateCommand(0, 0, done.Closure(), &kNoArgument, io.Closure());
  SPCommandTicket step;
  ASSERT_EQ(db.GetNextIOCommand(step), running);
  db.FatalFileError("disk gone");
  db.SetIOCommandComplete(-103);

  db.AbortObjectCommands(&done);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "");
  EXPECT_TRUE(db.AllTablesEmpty());
}

}  // namespace
