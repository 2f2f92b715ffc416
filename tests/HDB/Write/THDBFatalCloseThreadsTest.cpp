// The close after a fatal file error: one close chain runs until its CloseDone, whatever Close
// calls meet it between its steps, and an open right after it opens, also when the fatal error's
// drop comes after that open; a fatal error that meets an ordinary close's DoClose, or a second
// one that meets the fatal close, also ends in one close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// A database opened writable in a folder of its own, its thread running; the log records from
// the end of the open.
struct OpenedDataBase {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("db");
  RunningDataBase running;
  LifeDataBase& db = running.db;
  const bool opened = OpenWritable(db, path);
  TestSupport::ScopedRecordingLog log;
};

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
  OpenedDataBase opened;
  ASSERT_TRUE(opened.opened);
  LifeDataBase& db = opened.db;
  const std::string& path = opened.path;
  const TestSupport::RecordingLog& log = opened.log;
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

// How a fatal error meets an ordinary close's DoClose.
enum class Meeting {
  OnItsThread,          // reported by the DoClose itself: its Close queues the fatal DoClose at once
  FromAnotherThread,    // reported meanwhile by another thread: the running DoClose closes it
  WithAnotherThreadsClose,  // and that thread's Close queues a fatal DoClose meanwhile
};

// Where: in its final drain, before it leaves the open state (the DoClose finds the fatal state
// at its start), or right after it entered dsClosing (the state turns fatal under it).
enum class MeetingPoint { Drain, ClosingState };

void RunMeeting(const char* name, Meeting meeting, MeetingPoint point) {
  SCOPED_TRACE(name);
  SCOPED_TRACE(point == MeetingPoint::Drain ? "in the drain" : "after the closing state");
  OpenedDataBase opened;
  ASSERT_TRUE(opened.opened);
  LifeDataBase& db = opened.db;
  const std::string& path = opened.path;
  const TestSupport::RecordingLog& log = opened.log;
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  std::function<void()>& hook = point == MeetingPoint::Drain ? db.onDrain : db.onClosingState;
  hook = [&] {
    if (entered.exchange(true)) return;
    if (meeting == Meeting::OnItsThread) {
      db.FatalFileError("a test failure");
    } else {
      EngineTest::WaitUntil([&] { return released.load(); });
    }
  };
  ASSERT_TRUE(db.Close());
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return entered.load(); })) << "the close did not drain";
  if (meeting != Meeting::OnItsThread) {
    db.FatalFileError("a test failure");
    if (meeting == Meeting::WithAnotherThreadsClose) {
      EXPECT_TRUE(db.Close());
    }
    released = true;
  }
  EngineTest::ExitIfHung([&] { return ClosedAndIdle(db); }, "the close");
  hook = {};
  EXPECT_EQ(db.State.load(), dsClosed);
  EXPECT_EQ(db.PreviousState.load(), dsFatalError);
  EXPECT_EQ(CountTexts(log, "Closed measurementfile"), 1u);
  EXPECT_EQ(db.DataFile.load(), nullptr);
  EXPECT_EQ(db.GetFailureRecord().FatalErrors, 1u);
  EXPECT_TRUE(OpenWritable(db, path));
  EXPECT_TRUE(LifeCycleTest::CloseAndWait(db));
}

TEST(FatalCloseThreads, FatalErrorInAnOrdinaryCloseClosesOnce) {
  HDB::HDBWriteStartup();
  for (const MeetingPoint point : {MeetingPoint::Drain, MeetingPoint::ClosingState}) {
    RunMeeting("on the database thread", Meeting::OnItsThread, point);
    RunMeeting("from another thread", Meeting::FromAnotherThread, point);
    RunMeeting("from another thread with its Close", Meeting::WithAnotherThreadsClose, point);
  }
}

// A fatal error whose drop of the queued work comes only after another thread has closed the
// database and opened it again: the drop takes nothing of the new open, which opens.
TEST(FatalCloseThreads, ALateDropLeavesTheReopenAlone) {
  HDB::HDBWriteStartup();
  OpenedDataBase opened;
  ASSERT_TRUE(opened.opened);
  LifeDataBase& db = opened.db;
  std::atomic<bool> reopened{false};
  std::atomic<bool> dropped{false};
  db.beforeFatalDrop = [&] { EngineTest::ExitIfHung([&] { return reopened.load(); }, "the reopen"); };
  std::thread raiser([&] {
    db.FatalFileError("a test failure");
    dropped = true;
  });
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == dsFatalError; }));
  ASSERT_TRUE(db.Close());
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == dsClosed; }));
  const bool opening = db.Open(opened.path, false, true, false, false);
  reopened = true;
  raiser.join();
  db.beforeFatalDrop = {};
  ASSERT_TRUE(opening);
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(Settled(db), dsOpen) << "the reopen lost its tickets";
  EXPECT_EQ(db.GetFailureRecord().FatalErrors, 0u) << "the reopen starts a fresh record";
  EXPECT_EQ(CountTexts(opened.log, "Closed measurementfile"), 1u);
  ASSERT_TRUE(LifeCycleTest::CloseAndWait(db));
}

// Where a second fatal error meets the close that the first one queued.
enum class SecondAt {
  DoCloseQueued,   // in the step that raised the first, the DoClose waiting for that step
  DoCloseRunning,  // in the DoClose, from its report of the flush the first error dropped
  BetweenSteps,    // in a step behind the DoClose, its CloseDone waiting
};

struct SecondErrorCase {
  const char* name;
  SecondAt at;
  bool fromAnotherThread;  // raised by another thread while the database thread waits there
};

// The second fatal error, raised at its moment on the database thread, or by another thread
// while the database thread waits at that moment.
struct SecondError {
  LifeDataBase& db;
  const bool fromAnotherThread;
  std::atomic<bool> due{false};
  std::atomic<bool> raised{false};
  std::atomic<size_t> closeDonesAtMoment{0};
  std::atomic<TPDataBaseState> previousAfter{dsClosed};

  // Database thread.
  void AtTheMoment() {
    closeDonesAtMoment = db.TicketsOf(kCloseDone).size();
    if (!fromAnotherThread) {
      Raise();
      return;
    }
    due = true;
    EngineTest::WaitUntil([&] { return raised.load(); }, std::chrono::minutes(2));
  }
  void Raise() {
    db.FatalFileError("the second failure");
    previousAfter = db.PreviousState.load();
    raised = true;
  }
};

// Both errors are logged, the second leaves dsFatalError as the previous state, the record
// keeps the first, the flush the first dropped is reported once, and the database is closed
// once; an open right after opens, and its close is the only other one.
void RunSecondError(const SecondErrorCase& c) {
  SCOPED_TRACE(c.name);
  OpenedDataBase opened;
  ASSERT_TRUE(opened.opened);
  LifeDataBase& db = opened.db;
  const std::string& path = opened.path;
  const TestSupport::RecordingLog& log = opened.log;
  SecondError second{db, c.fromAnotherThread};
  std::mutex reportLock;
  std::vector<std::pair<int64_t, int64_t>> reports;
  db.SetEventCallback([&](int64_t* id, int64_t* result, void*, int32_t) {
    {
      const std::lock_guard<std::mutex> hold(reportLock);
      reports.emplace_back(*id, *result);
    }
    if (c.at == SecondAt::DoCloseRunning) second.AtTheMoment();
  });
  std::atomic<bool> finished{false};
  std::thread raiser([&] {
    if (!c.fromAnotherThread) return;
    if (EngineTest::WaitUntil([&] { return second.due.load() || finished.load(); }, std::chrono::minutes(2)) &&
        second.due.load()) {
      second.Raise();
    }
  });
  EngineTest::ThreadWork between{[&] { second.AtTheMoment(); }};
  int64_t flushId = 0;
  int flushed = 0;
  int doClose = 0;
  ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] {
    flushed = db.Flush(&flushId);
    db.FatalFileError("the first failure");
    doClose = OnlyDoClose(db);
    if (c.at == SecondAt::DoCloseQueued) second.AtTheMoment();
    if (c.at == SecondAt::BetweenSteps && doClose != 0) QueueBehind(db, doClose, between);
  }));
  EngineTest::ExitIfHung([&] { return ClosedAndIdle(db); }, "the fatal close");
  finished = true;
  raiser.join();
  EXPECT_EQ(flushed, -1);
  EXPECT_NE(doClose, 0) << "the first error queued no single DoClose";
  EXPECT_TRUE(second.raised.load());
  EXPECT_EQ(second.closeDonesAtMoment.load(), c.at == SecondAt::BetweenSteps ? 1u : 0u)
      << "the second error missed its moment";
  EXPECT_EQ(second.previousAfter.load(), dsFatalError);
  EXPECT_EQ(db.State.load(), dsClosed);
  EXPECT_EQ(db.PreviousState.load(), dsFatalError);
  EXPECT_EQ(db.DataFile.load(), nullptr);
  EXPECT_EQ(CountTexts(log, "A fatal error has occured"), 2u);
  EXPECT_EQ(CountTexts(log, "Error: the first failure"), 1u);
  EXPECT_EQ(CountTexts(log, "Error: the second failure"), 1u);
  EXPECT_EQ(CountTexts(log, "Closed measurementfile"), 1u);
  {
    const std::lock_guard<std::mutex> hold(reportLock);
    const std::vector<std::pair<int64_t, int64_t>> expected = {{flushId, 1}};
    EXPECT_EQ(reports, expected);
  }
  const HDB::SPFailureRecord record = db.GetFailureRecord();
  EXPECT_EQ(record.FirstError, "the first failure");
  EXPECT_EQ(record.FatalErrors, 1u);
  db.SetEventCallback({});
  EXPECT_TRUE(OpenWritable(db, path));
  EXPECT_TRUE(LifeCycleTest::CloseAndWait(db));
  EXPECT_EQ(CountTexts(log, "Closed measurementfile"), 2u) << "the fatal close and the reopened database's";
}

TEST(FatalCloseThreads, SecondFatalErrorDuringTheFatalCloseClosesOnce) {
  HDB::HDBWriteStartup();
  const SecondErrorCase cases[] = {
      {"DoClose queued", SecondAt::DoCloseQueued, false},
      {"DoClose queued, another thread", SecondAt::DoCloseQueued, true},
      {"DoClose running", SecondAt::DoCloseRunning, false},
      {"DoClose running, another thread", SecondAt::DoCloseRunning, true},
      {"between the chain's steps", SecondAt::BetweenSteps, false},
      {"between the chain's steps, another thread", SecondAt::BetweenSteps, true},
  };
  for (const SecondErrorCase& c : cases) RunSecondError(c);
}

}  // namespace
