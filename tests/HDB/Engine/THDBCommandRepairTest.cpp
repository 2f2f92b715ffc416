/*
 * Exercises what can happen to waiting tickets apart from their normal run: aborting by object,
 * moving a wait, ending several tickets together, and the stall check made on a timer tick. The
 * tests park tickets behind a gate, a ticket with an infinite wait, so that their state can be
 * changed before their steps run. They then open the gate, run the database until it is idle and
 * read from the journal which steps ran, in what order and with what result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;
using HDB::HDB_INFINITE_WAIT;

constexpr int64_t kNoArgument = 0;

// The two numbers fill the format in the order given, whatever the parameter names say: the abort
// test passes the ticket first and its gate second.
std::string Hex(const char* format, int wait, int id) {
  char text[96];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(wait), static_cast<unsigned>(id));
  return text;
}

class Repair : public testing::Test {
 protected:
  int Gate() { return db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument); }
  // Takes the ID by value because SetCommandDone sets the variable it is given to 0; the caller's
  // copy stays usable.
  void Open(int gate) { db.SetCommandDone(&gate); }

  TestSupport::ScopedRecordingLog log;
  TestDataBase db{1};
  // Must come before the three steps, which are built with a reference to it.
  Journal journal;
  JournalStep a{journal, "A"};
  JournalStep b{journal, "B"};
  JournalStep c{journal, "C"};
};

TEST_F(Repair, AbortingAnObjectWithoutTicketsChangesNothing) {
  const int gate = Gate();
  const int waiting = db.CreateCommand(gate, 0, a.Closure(), &kNoArgument);
  db.AbortObjectCommands(&b);
  EXPECT_EQ(db.TicketCount(), 2u);
  EXPECT_EQ(db.Ticket(waiting)->Wait1, gate);
  EXPECT_EQ(log.Texts().size(), 0u);
}

TEST_F(Repair, EachObjectOfATicketIsIndexedOnceAndAbortsIt) {
  db.MakeIdleWorkers();
  const int gate = Gate();
  // One object serves as both done and IO step here, yet it must get one index entry, not two. The
  // next ticket has two objects and gets one entry under each.
  const int same = db.CreateCommand(gate, 0, a.Closure(), &kNoArgument, a.Closure());
  const int mixed = db.CreateCommand(gate, 0, b.Closure(), &kNoArgument, c.Closure());
  JournalStep after(journal, "after");
  db.CreateCommand(mixed, 0, after.Closure(), &kNoArgument);
  EXPECT_EQ(db.IndexEntries(&a), 1u);
  EXPECT_EQ(db.IndexEntries(&b), 1u);
  EXPECT_EQ(db.IndexEntries(&c), 1u);

  db.AbortObjectCommands(&b);  // the object of the done step alone ends the ticket
  EXPECT_EQ(db.IndexEntries(&b), 0u);
  // The abort removes only b's entry, so c's entry stays although its ticket has ended.
  EXPECT_EQ(db.IndexEntries(&c), 1u);
  const SPCommandTicket aborted = *db.Ticket(mixed);
  // An aborted ticket has its wait cleared and both steps marked as called, so that neither runs
  // later, and it is filed as completed.
  EXPECT_EQ(aborted.Wait1, 0);
  EXPECT_TRUE(aborted.IOCalled && aborted.DoneCalled);
  EXPECT_EQ(db.TablesOf(mixed), "Completed");
  EXPECT_EQ(log.Texts().size(), 1u);
  // The log line still names the gate as Wait1, so it shows the wait as it was before the abort
  // cleared it.
  EXPECT_EQ(log.Texts()[0].rfind(Hex("ObjectDelete CmdId:%8.8x, Wait1:%8.8x", mixed, gate), 0), 0u);

  db.RunUntilIdle();
  // The waiter of the aborted ticket runs with result 0: an abort releases waiters without handing
  // them an error.
  EXPECT_EQ(journal.Text(), "after:0");
  EXPECT_TRUE(db.Ticket(same));
  db.AbortObjectCommands(&a);
  // The gate opens after a's ticket was aborted, so the unchanged journal below shows that its
  // step is not run.
  Open(gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "after:0");
  EXPECT_TRUE(db.AllTablesEmpty());
}

TEST_F(Repair, AbortingAClosedGateEndsItsInfiniteWait) {
  const int gate = db.CreateCommand(HDB_INFINITE_WAIT, 0, a.Closure(), &kNoArgument);
  db.CreateCommand(gate, 0, b.Closure(), &kNoArgument);
  // The count has to drop with the abort, because the stall check does nothing while a gate is
  // closed.
  EXPECT_EQ(db.InfiniteWaits(), 1);
  db.AbortObjectCommands(&a);
  EXPECT_EQ(db.InfiniteWaits(), 0);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "B:0");
}

TEST_F(Repair, ChangingAWaitToNothingReleasesTheTicket) {
  const int gate = Gate();
  const int other = Gate();
  const int ticket = db.CreateCommand(gate, other, a.Closure(), &kNoArgument);
  // A new wait of 0 clears both waits, not just the first. Neither gate is opened in this test, so
  // A can run only because of this call.
  db.ChangeCommandWaitTicket(ticket, 0);
  EXPECT_EQ(db.Ticket(ticket)->Wait1, 0);
  EXPECT_EQ(db.Ticket(ticket)->Wait2, 0);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "A:0");
}

TEST_F(Repair, ChangingAWaitToTheTicketItselfIsRefused) {
  const int gate = Gate();
  const int ticket = db.CreateCommand(gate, 0, a.Closure(), &kNoArgument);
  // A ticket waiting for itself could never become ready, so the call leaves the old wait in
  // place.
  db.ChangeCommandWaitTicket(ticket, ticket);
  EXPECT_EQ(db.Ticket(ticket)->Wait1, gate);
  Open(gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "A:0");
}

// Three tickets with IO and done steps are ended together only while none has started; the
// case says what happened to the second one first.
TEST_F(Repair, TicketsNotStartedAreEndedAllOrNone) {
  // The trace prints these as numbers, from 0 for Waiting to 3 for Gone.
  enum class Second { Waiting, IOTaken, IODone, Gone };
  const struct {
    Second second;
    bool ended;
  } cases[] = {
      {Second::Waiting, true},   // nothing has run: all three end
      {Second::IOTaken, false},  // its IO step runs now
      {Second::IODone, false},   // its IO step has run
      {Second::Gone, false},     // no such ticket any more
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.second));
    TestDataBase local(1);
    local.MakeIdleWorkers();
    Journal steps;
    JournalStep io(steps, "io");
    JournalStep done(steps, "done");
    int gate = local.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
    const int first = local.CreateCommand(gate, 0, done.Closure(), &kNoArgument, io.Closure());
    // Only in the Waiting case is the second ticket held by the gate. Otherwise it has no wait, so
    // its IO step is on offer at once.
    int second = local.CreateCommand(test.second == Second::Waiting ? gate : 0, 0, done.Closure(), &kNoArgument,
                                     io.Closure());
    const int third = local.CreateCommand(gate, 0, done.Closure(), &kNoArgument, io.Closure());
    SPCommandTicket step;
    if (test.second == Second::IOTaken || test.second == Second::IODone) {
      // The first and third tickets are behind the gate, so the second is the only one whose IO
      // step can be handed out.
      ASSERT_EQ(local.GetNextIOCommand(step), second);
      if (test.second == Second::IODone) local.SetIOCommandComplete(0);
    }
    // IDs are given out in rising order, so the one after third belongs to no ticket yet. The real
    // second ticket stays and is finished by the loop below.
    if (test.second == Second::Gone) second = third + 1;
    const int tickets[] = {first, second, third};
    EXPECT_EQ(local.AbortCommandsNotStarted(tickets, 3), test.ended);
    // An empty text means the ticket is in no table: it still waits at the gate, untouched by the
    // refused call.
    EXPECT_EQ(local.TablesOf(first), test.ended ? "Completed" : "");
    EXPECT_EQ(local.TablesOf(third), test.ended ? "Completed" : "");
    // Finishes the IO step that was left open during the abort attempt, so that its ticket can end
    // too.
    if (test.second == Second::IOTaken) local.SetIOCommandComplete(0);
    local.SetCommandDone(&gate);
    // Running makes IO steps available and completing them makes done steps ready, so the two take
    // turns until nothing is left.
    for (int pass = 0; pass < 3; ++pass) {
      local.RunUntilIdle();
      while (local.GetNextIOCommand(step) != 0) local.SetIOCommandComplete(0);
    }
    local.RunUntilIdle();
    // The IO steps are played without running them; the done steps run.
    EXPECT_EQ(steps.Text().empty(), test.ended) << steps.Text();
    EXPECT_TRUE(local.AllTablesEmpty());
  }
}

// Older means made before: the tests run with IDs in order and with IDs that wrap from
// 0x7FFFFFFD to 1 between an older ticket and a younger one.
class RepairAcrossIds : public Repair, public testing::WithParamInterface<bool> {
 protected:
  // With the wrap, the n-th ticket made from now on gets ID 1.
  void WrapBefore(int n) {
    // For n = 4 the next ID is 0x7FFFFFFB, so the four tickets get 0x7FFFFFFB, 0x7FFFFFFC,
    // 0x7FFFFFFD and 1.
    if (GetParam()) db.SetNextTicketId(HDB::HDB_MAX_TICKET_ID - n + 2);
  }
};

INSTANTIATE_TEST_SUITE_P(Repair, RepairAcrossIds, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return info.param ? "AcrossTheWrap" : "InOrder";
});

TEST_P(RepairAcrossIds, ChangingAWaitToATicketThatWaitsForThisOneIsRefused) {
  WrapBefore(4);
  const int gate = Gate();
  const int first = db.CreateCommand(gate, 0, a.Closure(), &kNoArgument);
  const int middle = db.CreateCommand(first, 0, b.Closure(), &kNoArgument);
  const int last = db.CreateCommand(middle, 0, c.Closure(), &kNoArgument);
  // Makes sure the wrap falls where the test needs it, right before the youngest ticket of the
  // chain.
  ASSERT_EQ(last == 1, GetParam());
  db.ChangeCommandWaitTicket(first, last);  // last waits for first through middle
  EXPECT_EQ(db.Ticket(first)->Wait1, gate);

  // This gate is younger than first but does not wait for it, so the change is accepted: being
  // younger is no ground for refusal.
  const int later = Gate();
  db.ChangeCommandWaitTicket(first, later);
  EXPECT_EQ(db.Ticket(first)->Wait1, later);
  Open(gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "");
  Open(later);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "A:0 B:0 C:0");
}

TEST_F(Repair, WaitOnATicketThatIsGoneIsReleasedByTheStallCheck) {
  const int gate = Gate();
  const int ticket = db.CreateCommand(gate, 0, a.Closure(), &kNoArgument);
  constexpr int kGone = 9;
  // Plants a wait on an ID that has no ticket. CreateCommand would have dropped such a wait, so it
  // has to be set directly.
  db.SetWaits(ticket, kGone, 0, false);
  Open(gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "");
  db.TimerEvent();
  // The message names the missing ticket first and the ticket that waited for it second.
  EXPECT_EQ(log.Count(Hex("Release unknown waiting Command %x from %x", kGone, ticket)), 1u);
  EXPECT_EQ(log.Count("CheckCommands: 1 Commands, 0 AsyncCount"), 1u);
  EXPECT_EQ(db.CheckAndReleaseCounts(), std::make_pair(1, 1));
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "A:0");
}

TEST_P(RepairAcrossIds, TicketsWaitingForEachOtherAreReleasedByTheStallCheck) {
  WrapBefore(3);
  const int gate = Gate();
  const int older = db.CreateCommand(gate, 0, a.Closure(), &kNoArgument);
  const int younger = db.CreateCommand(older, 0, b.Closure(), &kNoArgument);
  ASSERT_EQ(younger == 1, GetParam());
  // Closes a ring in which older waits for younger and younger for older. ChangeCommandWaitTicket
  // would refuse this, so the wait is set directly.
  db.SetWaits(older, younger, 0, false);
  Open(gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "");

  const int closed = Gate();  // no stall while a gate is closed
  db.TimerEvent();
  EXPECT_EQ(db.CheckAndReleaseCounts(), std::make_pair(0, 0));
  Open(closed);
  db.RunUntilIdle();

  db.TimerEvent();
  EXPECT_EQ(log.Count(Hex("Release self waiting Command %x from %x", younger, older)), 1u);
  // Both tickets exist, so the ring must not be reported as a wait on an unknown ticket.
  EXPECT_EQ(log.Count(Hex("Release unknown waiting Command %x from %x", younger, older)), 0u);
  EXPECT_EQ(db.CheckAndReleaseCounts(), std::make_pair(1, 1));
  db.RunUntilIdle();
  // Only the older ticket's wait is cut. The younger one keeps its wait and so still runs second.
  EXPECT_EQ(journal.Text(), "A:0 B:0");
  EXPECT_TRUE(db.AllTablesEmpty());
}

}  // namespace
