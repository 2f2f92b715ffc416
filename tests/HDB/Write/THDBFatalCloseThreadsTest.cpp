// The close after a fatal file error: one close chain runs until its CloseDone, whatever Close
// calls meet it between its steps, and an open right after it opens.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/LifeCycleTestSupport.h"
#include "support/TempDir.h"

namespace {

using HDB::dsClosed;
using HDB::dsFatalError;
using HDB::dsOpen;
using HDB::TPCommandStepTag;
using HDB::TPDataBaseState;
using LifeCycleTest::ClosedAndIdle;
using LifeCycleTest::CountTexts;
using LifeCycleTest::LifeDataBase;
using LifeCycleTest::OpenWritable;
using LifeCycleTest::RunningDataBase;
using LifeCycleTest::Settled;

constexpr int64_t kNoArgument = 0;
constexpr TPCommandStepTag kDoClose = TPCommandStepTag::HistoricalDataBase_DoClose;
constexpr TPCommandStepTag kCloseDone = TPCommandStepTag::HistoricalDataBase_CloseDone;

// Queues `step` on the database thread behind `ticket`.
void QueueBehind(LifeDataBase& db, int ticket, EngineTest::ThreadWork& step) {
  db.CreateCommand(ticket, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&step), &kNoArgument);
}

// The one DoClose a fatal error queued; 0 when there is not exactly one.
int OnlyDoClose(LifeDataBase& db) {
  const std::vector<int> ids = db.TicketsOf(kDoClose);
  return ids.size() == 1 ? ids[0] : 0;
}

// The fatal DoClose has run; its DoCloseWait and CloseDone wait. A Close from a step behind the
// DoClose answers true and queues no second DoClose, and an Open from a step behind the
// CloseDone opens the database, which no later close takes from its opener.
TEST(FatalCloseThreads, CloseBetweenTheFatalChainsStepsQueuesNoSecondClose) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  const std::string path = dir.Path("db");
  RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_TRUE(OpenWritable(db, path));
  TestSupport::ScopedRecordingLog log;
  std::atomic<bool> reopened{false};
  EngineTest::ThreadWork reopen{[&] { reopened = db.Open(path, false, true, false, false); }};
  TPDataBaseState stateBetween = dsClosed;
  std::vector<int> closeDones;
  bool closeAnswer = false;
  std::vector<int> doClosesAfter;
  EngineTest::ThreadWork between{[&] {
    stateBetween = db.State.load();
    closeDones = db.TicketsOf(kCloseDone);
    closeAnswer = db.Close();
    doClosesAfter = db.TicketsOf(kDoClose);
    if (closeDones.size() == 1) QueueBehind(db, closeDones[0], reopen);
  }};
  int doClose = 0;
  ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] {
    db.FatalFileError("a test failure");
    doClose = OnlyDoClose(db);
    if (doClose != 0) QueueBehind(db, doClose, between);
  }));
  ASSERT_NE(doClose, 0) << "the fatal error queued no single DoClose";
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return between.done.load(); }));
  EXPECT_EQ(stateBetween, dsFatalError) << "the step did not run between the chain's steps";
  ASSERT_EQ(closeDones.size(), 1u);
  EXPECT_TRUE(closeAnswer);
  EXPECT_TRUE(doClosesAfter.empty()) << "a second DoClose was queued";
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return reopen.done.load(); }));
  EXPECT_TRUE(reopened.load());
  EXPECT_EQ(Settled(db), dsOpen);
  EXPECT_TRUE(db.TicketsOf(kDoClose).empty());
  EXPECT_EQ(CountTexts(log, "Closed measurementfile"), 1u);
  EXPECT_EQ(CountTexts(log, "Closing measurementfile"), 1u);
  ASSERT_TRUE(LifeCycleTest::CloseAndWait(db));
  EXPECT_EQ(CountTexts(log, "Closed measurementfile"), 2u) << "the fatal close and the reopened database's";
}

// Another thread calls Close until the fatal close has ended, then opens again at once: every
// round closes once and the open succeeds, whatever the moments of the calls.
TEST(FatalCloseThreads, CloseRacingTheFatalCloseClosesOnceAndTheReopenOpens) {
  HDB::HDBWriteStartup();
  constexpr int kRounds = 100;
  constexpr int kMaxCloseCalls = 10'000'000;  // a bound against a hang only
  TestSupport::TempDir dir;
  const std::string path = dir.Path("db");
  RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_TRUE(OpenWritable(db, path));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestSupport::ScopedRecordingLog log;
    db.FatalFileError("a test failure");
    bool opened = false;
    std::thread closer([&] {
      for (int call = 0; call < kMaxCloseCalls && db.State.load() != dsClosed; ++call) db.Close();
      opened = db.Open(path, false, true, false, false);
    });
    closer.join();
    ASSERT_TRUE(opened) << "the database was not closed, or not open-able, after the fatal close";
    ASSERT_EQ(Settled(db), dsOpen);
    EXPECT_EQ(CountTexts(log, "Closed measurementfile"), 1u);
    EXPECT_EQ(db.GetFailureRecord().FatalErrors, 0u) << "the reopen starts a fresh record";
  }
  ASSERT_TRUE(LifeCycleTest::CloseAndWait(db));
}

}  // namespace
