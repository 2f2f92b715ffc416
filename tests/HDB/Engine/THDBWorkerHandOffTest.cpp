/*
 * Checks how tickets pass between the database thread and its IO and unpack workers, with one test
 * thread mostly acting for all three. A test makes tickets, takes a step as a worker would with
 * GetNextIOCommand or GetNextUnpackCommand, and answers it with the matching Set...Complete call
 * before taking the next one of that kind. RunUntilIdle does the database thread's share in
 * between, so each interleaving is fixed by the order of the calls. The tables a ticket is in, its
 * waits and its result show where it stands, and the journal shows which steps ran and what result
 * they were given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HDB/Engine/THDBGlobals.h"
#include "support/EngineTestSupport.h"

namespace {

using namespace EngineTest;
using HDB::HDB_INFINITE_WAIT;

constexpr int64_t kNoArgument = 0;

// Sets HDBMaxAsyncCommands for the scope.
class AsyncLimit {
 public:
  explicit AsyncLimit(int32_t limit) : saved_(HDB::HDBMaxAsyncCommands.exchange(limit)) {}
  // The limit is process-wide, so it must be put back or it would carry over into later tests.
  ~AsyncLimit() { HDB::HDBMaxAsyncCommands = saved_; }

 private:
  const int32_t saved_;
};

// The test plays the workers: the worker objects exist, their threads never run.
class HandOff : public testing::Test {
 protected:
  // With worker objects present, IO and decoding steps stay queued until the test takes them;
  // without an unpack worker a decoding step would run inside RunUntilIdle.
  HandOff() { db.MakeIdleWorkers(); }

  // A ticket without steps whose wait does not end by itself. It holds back whatever waits for it
  // until Open marks it done.
  int Gate() { return db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument); }
  void Open(int gate) { db.SetCommandDone(&gate); }
  // A ticket with an IO step and a done step (on the unpack thread when `unpack`).
  int IOTicket(int wait, bool async = false, bool unpack = false) {
    return db.CreateCommand(wait, 0, done.Closure(), &kNoArgument, io.Closure(), async, unpack);
  }
  // Answers the id of the ticket taken, or 0 when no IO step may start now. The ticket stays the
  // current one until SetIOCommandComplete.
  int TakeIO() {
    SPCommandTicket step;
    return db.GetNextIOCommand(step);
  }

  TestDataBase db{1};
  Journal journal;
  JournalStep io{journal, "io"};
  JournalStep done{journal, "done"};
};

TEST_F(HandOff, IOStepsWithoutWaitsComeBeforeThoseThatRunAhead) {
  const int gate = Gate();                             // 1
  db.CreateCommand(gate, 0, done.Closure(), &kNoArgument);  // 2
  // The gate is closed, but the async flag lets the IO step start ahead of the wait, which puts
  // the ticket in AsyncIO instead of leaving it out of the workers' reach.
  const int ahead = IOTicket(gate, true);              // 3
  for (int i = 4; i <= 6; ++i) db.CreateCommand(gate, 0, done.Closure(), &kNoArgument);
  const int first = IOTicket(0);                       // 7
  db.CreateCommand(gate, 0, done.Closure(), &kNoArgument);  // 8
  const int second = IOTicket(0);                      // 9
  ASSERT_EQ(ahead, 3);
  ASSERT_EQ(first, 7);
  ASSERT_EQ(second, 9);
  EXPECT_EQ(db.TablesOf(ahead), "AsyncIO");
  // Ticket 3 is the oldest but comes last: 7 and 9 wait for nothing and are taken first, in the
  // order they were made.
  for (const int expected : {first, second, ahead}) {
    EXPECT_EQ(TakeIO(), expected);
    EXPECT_EQ(db.GetCurrentIOId(), expected);
    db.SetIOCommandComplete(0);
    EXPECT_EQ(db.GetCurrentIOId(), 0);
  }
  EXPECT_EQ(TakeIO(), 0);
  EXPECT_EQ(db.TablesOf(first), "Ready");
  EXPECT_EQ(db.TablesOf(ahead), "");  // its done step waits for the gate
}

TEST_F(HandOff, DecodingTicketsRunningAheadAreLimited) {
  AsyncLimit limit(1);
  const int gate = Gate();
  const int first = IOTicket(gate, true, true);
  const int second = IOTicket(gate, true, true);
  EXPECT_EQ(TakeIO(), first);
  // The ticket counts against the limit from the moment its IO step is taken ahead of its wait.
  EXPECT_EQ(db.AsyncCountNow(), 1);
  EXPECT_TRUE(db.Ticket(first)->IOAsyncCalled);
  db.SetIOCommandComplete(0);
  EXPECT_EQ(db.TablesOf(first), "Unpack");  // decoding may run ahead too
  EXPECT_EQ(TakeIO(), 0);                   // the limit is reached
  EXPECT_EQ(db.TablesOf(second), "AsyncIO");

  SPCommandTicket step;
  EXPECT_EQ(db.GetNextUnpackCommand(step), first);
  db.SetUnpackCommandComplete(0);
  // Both worker steps are over, yet the ticket still waits for the gate and keeps its place in the
  // count. Only when it is gone does the count fall from 1 to 0.
  EXPECT_EQ(db.TablesOf(first), "Completed");
  db.RunUntilIdle();
  EXPECT_TRUE(db.Ticket(first));  // held while it waits for the gate
  Open(gate);
  db.RunUntilIdle();
  EXPECT_FALSE(db.Ticket(first));
  EXPECT_EQ(db.AsyncCountNow(), 0);
  EXPECT_EQ(db.TablesOf(second), "IO");  // no wait left: no longer ahead
  EXPECT_EQ(TakeIO(), second);
  // A step taken with no wait left is not running ahead, so it does not use up the limit.
  EXPECT_EQ(db.AsyncCountNow(), 0);
  EXPECT_FALSE(db.Ticket(second)->IOAsyncCalled);
}

TEST_F(HandOff, AbortedIOTicketIsNeverTakenAndReleasesItsWaiters) {
  const int aborted = IOTicket(0);
  JournalStep after(journal, "after");
  db.CreateCommand(aborted, 0, after.Closure(), &kNoArgument);
  db.AbortCommand(aborted);
  // Ids that name no ticket, 0 as well as an unknown one, are passed over without effect.
  db.AbortCommand(0);
  db.AbortCommand(999);
  EXPECT_EQ(db.TablesOf(aborted), "Completed");
  EXPECT_EQ(TakeIO(), 0);
  db.RunUntilIdle();
  // The waiter runs and is given 0, so an abort is not handed on as an error. Neither step of the
  // aborted ticket appears.
  EXPECT_EQ(journal.Text(), "after:0");
  EXPECT_TRUE(db.AllTablesEmpty());
}

TEST_F(HandOff, ErrorThatArrivesWhileAStepRunsIsKept) {
  JournalStep failing(journal, "failing", -104);
  const int predecessor = db.CreateCommand(0, 0, failing.Closure(), &kNoArgument);
  const int ahead = IOTicket(predecessor, true, true);
  SPCommandTicket step;
  ASSERT_EQ(db.GetNextIOCommand(step), ahead);
  // The worker holds a copy made before the predecessor failed, so the error reaches the ticket
  // but not the running step.
  EXPECT_EQ(step.Result, 0);
  db.RunUntilIdle();  // the predecessor fails and hands -104 over while the IO step runs
  EXPECT_EQ(db.Ticket(ahead)->Result, -104);
  // The IO step answers 0 without having seen the error, so its answer must not wipe out the -104.
  db.SetIOCommandComplete(0);
  EXPECT_EQ(db.Ticket(ahead)->Result, -104);
  ASSERT_EQ(db.GetNextUnpackCommand(step), ahead);
  EXPECT_EQ(step.Result, -104);  // the decoding step learns of it
}

TEST_F(HandOff, StepsOwnAnswerClearsTheResultItWasGiven) {
  JournalStep failing(journal, "failing", -104);
  const int predecessor = db.CreateCommand(0, 0, failing.Closure(), &kNoArgument);
  const int ticket = IOTicket(predecessor);
  // The predecessor fails before the IO step is taken, unlike in the test above. The step is
  // therefore given -104, and its answer of 0 counts as having dealt with it.
  db.RunUntilIdle();
  SPCommandTicket step;
  ASSERT_EQ(db.GetNextIOCommand(step), ticket);
  EXPECT_EQ(step.Result, -104);
  db.SetIOCommandComplete(0);
  EXPECT_EQ(db.Ticket(ticket)->Result, 0);
}

TEST_F(HandOff, FollowUpOfADecodingStepTakesOverTheWaiters) {
  const int gate = Gate();
  JournalStep follow(journal, "F");
  const int followUp = db.CreateCommand(gate, 0, follow.Closure(), &kNoArgument);
  const int decoding = db.CreateCommand(0, 0, done.Closure(), &kNoArgument, {}, false, true);
  JournalStep waiter(journal, "W");
  db.CreateCommand(decoding, 0, waiter.Closure(), &kNoArgument);
  SPCommandTicket step;
  ASSERT_EQ(db.GetNextUnpackCommand(step), decoding);
  // A positive answer is the id of a follow-up ticket. The decoding ticket stays and waits for it,
  // so W, which knows only the decoding ticket, is held back as well.
  db.SetUnpackCommandComplete(followUp);
  EXPECT_EQ(db.Ticket(decoding)->Wait2, followUp);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "");
  Open(gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "F:0 W:0");
}

TEST_F(HandOff, FollowUpOfAStepRunningAheadJoinsTheOpenWait) {
  const int early = Gate();
  const int late = Gate();
  JournalStep x(journal, "X");
  JournalStep y(journal, "Y");
  JournalStep f(journal, "F");
  JournalStep b(journal, "B");
  const int waitX = db.CreateCommand(early, 0, x.Closure(), &kNoArgument);
  const int waitY = db.CreateCommand(late, 0, y.Closure(), &kNoArgument);
  const int followUp = db.CreateCommand(early, 0, f.Closure(), &kNoArgument);
  const int ahead = db.CreateCommand(waitX, waitY, done.Closure(), &kNoArgument, io.Closure(), true, true);
  db.CreateCommand(ahead, 0, b.Closure(), &kNoArgument);
  SPCommandTicket step;
  ASSERT_EQ(db.GetNextIOCommand(step), ahead);
  db.SetIOCommandComplete(0);
  ASSERT_EQ(db.GetNextUnpackCommand(step), ahead);
  // Both waits of the ticket are still open, so it has no free place for the follow-up. A new
  // ticket joins waitY and the follow-up and takes the place of the second wait.
  db.SetUnpackCommandComplete(followUp);
  const SPCommandTicket after = *db.Ticket(ahead);
  EXPECT_EQ(after.Wait1, waitX);
  const int join = after.Wait2;
  ASSERT_TRUE(db.Ticket(join));
  EXPECT_EQ(db.Ticket(join)->Wait1, waitY);
  EXPECT_EQ(db.Ticket(join)->Wait2, followUp);

  Open(early);
  db.RunUntilIdle();
  // X and F hang on the early gate and run. B waits for the ticket ahead, that one for the join,
  // and the join for Y behind the late gate.
  EXPECT_EQ(journal.Text(), "X:0 F:0");  // B still waits for Y
  Open(late);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "X:0 F:0 Y:0 B:0");
  EXPECT_TRUE(db.AllTablesEmpty());
}

TEST(UnpackWorker, YieldsOnOneProcessorOrWithTwiceAsManyDataBasesAsProcessors) {
  struct Case {
    unsigned processors;
    int64_t dataBases;
    bool yields;
  };
  // The bound is twice the processors: with 4 of them, 7 databases do not yield and 8 do. A single
  // processor yields even with no database.
  for (const Case& c : {Case{1, 0, true}, Case{4, 7, false}, Case{4, 8, true}, Case{2, 1, false}}) {
    EXPECT_EQ(HDB::TPDataBaseUnpackThread::ShouldYield(c.processors, c.dataBases), c.yields)
        << c.processors << " processors, " << c.dataBases << " databases";
  }
}

TEST(HandOffWithoutUnpackThread, DecodingStepRunsOnTheDataBaseThread) {
  TestDataBase db(1);
  Journal journal;
  JournalStep decode(journal, "decode");
  db.CreateCommand(0, 0, decode.Closure(), &kNoArgument, {}, false, true);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "decode:0");
}

TEST_F(HandOff, NestedSuspensionsKeepWorkersOutUntilTheLastResume) {
  IOTicket(0);
  db.SuspendCommands();
  db.SuspendCommands();
  // What a worker thread finds: whether a suspension holds it back, and the ticket it takes.
  auto workerSees = [&] {
    bool heldBack = false;
    std::thread worker([&] { heldBack = db.SuspendLockHeldElsewhere(); });
    worker.join();
    return heldBack;
  };
  // Two suspensions less one resume leave one in force, so workers are still held back.
  db.ResumeCommands();
  EXPECT_TRUE(workerSees());
  // Starts at -1 because 0 would mean that the worker looked and found nothing.
  std::atomic<int> taken{-1};
  std::thread worker([&] {
    SPCommandTicket step;
    taken = db.GetNextIOCommand(step);
    db.SetIOCommandComplete(0);
  });
  EXPECT_EQ(taken.load(), -1);  // it cannot take a ticket before the last resume
  // This must come before the join, since the worker cannot finish while the suspension lasts.
  db.ResumeCommands();
  worker.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_FALSE(workerSees());
}

}  // namespace
