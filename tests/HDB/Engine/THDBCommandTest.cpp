/*
 * Takes command tickets from creation through waiting and running to removal, and checks the order
 * of their steps and the results handed on. Most rules sit in a table of scenarios, each a small
 * graph of tickets that refer to each other by name. One parameterised test turns the names into
 * IDs, creates the tickets in order, runs the database until it is idle, then opens the gates and
 * runs it again. Steps write their name and the result they were given to a journal, which is
 * compared as text. Separate tests cover IDs, gates, the choice between ready and read steps, and
 * steps that throw.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;
using HDB::HDB_INFINITE_WAIT;

constexpr int kDeadId = 999;  // never a ticket of these tests
constexpr int64_t kNoArgument = 0;
constexpr int kGone = -201;         // a read step's answer that its group is gone
constexpr int64_t kReadA = 0x71;    // the arguments of two reads' steps
constexpr int64_t kReadB = 0x72;

// One ticket of a scenario. A ticket whose name starts with 'G' is a gate (infinite first
// wait, no steps); the others have a done step that journals and passes its result on, or
// answers `answer`, or the ID of the ticket named `followUp`.
struct TicketPlan {
  // The defaults describe a ticket that waits for nothing and passes on the result it was given,
  // so a row states only what differs: {"B", "A"} is a ticket B that waits for A.
  TicketPlan(std::string name, std::string wait1 = "", std::string wait2 = "", int answer = kPassOn,
             std::string followUp = "", int64_t argument = kNoArgument, bool groupGone = false)
      : name(std::move(name)),
        wait1(std::move(wait1)),
        wait2(std::move(wait2)),
        answer(answer),
        followUp(std::move(followUp)),
        argument(argument),
        groupGone(groupGone) {}

  std::string name;
  std::string wait1;  // "", "dead", "infinite" or the name of an earlier ticket
  // Takes the same words as wait1, but "infinite" does not hold the ticket here.
  std::string wait2;
  // Has no effect when followUp is set.
  int answer;
  // Must be "dead" or an earlier ticket, because its ID is looked up when this ticket's step is
  // made.
  std::string followUp;
  // Tickets with the same read argument belong to one read. This decides who is told that the
  // group is gone: S shares R's argument and gets -201, while H has another one and gets 0.
  int64_t argument;
  bool groupGone;  // its answer is a read step's that found its group gone
};

struct Scenario {
  const char* title;
  std::vector<TicketPlan> tickets;
  std::string beforeGates;  // journal once nothing more runs
  // The journal is not cleared between the two runs, so this text begins with beforeGates.
  std::string afterGates;   // journal after every gate opened
};

std::vector<TicketPlan> ElevenWaitersOfAFailure() {
  // A fails with -104, and each of the eleven others waits for it directly.
  std::vector<TicketPlan> tickets = {{"A", "", "", -104}};
  for (int i = 1; i <= 11; ++i) tickets.push_back({"W" + std::to_string(i), "A"});
  return tickets;
}

// A journal entry shows the result a step was given, not its answer: A answers -104 but reads
// "A:0", and the error first shows at its waiter. When A answers with the ID of F, its waiter B is
// moved to F and runs after it, with F's result. In the row with the second wait, C has -104 from
// A before B ends with 0, and the later success does not replace the error.
const Scenario kScenarios[] = {
    {"a chain runs in order", {{"A"}, {"B", "A"}, {"C", "B"}}, "A:0 B:0 C:0", "A:0 B:0 C:0"},
    {"an error reaches every later step of a chain",
     {{"A", "", "", -104}, {"B", "A"}, {"C", "B"}, {"D", "C"}},
     "A:0 B:-104 C:-104 D:-104",
     "A:0 B:-104 C:-104 D:-104"},
    {"an error reaches every waiter and their waiters",
     {{"A", "", "", -104}, {"B", "A"}, {"C", "A"}, {"D", "B"}},
     "A:0 B:-104 C:-104 D:-104",
     "A:0 B:-104 C:-104 D:-104"},
    {"a second wait that succeeds later keeps the first wait's error",
     {{"A", "", "", -104}, {"G"}, {"B", "G"}, {"C", "A", "B"}},
     "A:0",
     "A:0 B:0 C:-104"},
    {"a follow-up takes over the waiters", {{"G"}, {"F", "G"}, {"A", "", "", kPassOn, "F"}, {"B", "A"}},
     "A:0", "A:0 F:0 B:0"},
    {"the waiters of a follow-up get its error",
     {{"G"}, {"F", "G", "", -104}, {"A", "", "", kPassOn, "F"}, {"B", "A"}},
     "A:0",
     "A:0 F:0 B:-104"},
    {"a follow-up that is gone counts as done", {{"A", "", "", kPassOn, "dead"}, {"B", "A"}}, "A:0 B:0",
     "A:0 B:0"},
    {"waits on tickets that are gone are dropped", {{"A", "dead"}, {"B", "dead", "A"}}, "A:0 B:0", "A:0 B:0"},
    {"a gate holds its waiters until it opens", {{"G"}, {"A", "G"}, {"B", "A"}}, "", "A:0 B:0"},
    {"the infinite wait is only a first wait", {{"A", "", "infinite"}}, "A:0", "A:0"},
    {"equal waits are one wait", {{"A"}, {"B", "A", "A"}}, "A:0 B:0", "A:0 B:0"},
    {"a read whose group is gone ends its own steps only: the others waited for order",
     {{"R", "", "", kGone, "", kReadA, true},
      {"S", "R", "", kPassOn, "", kReadA},
      {"F", "R"},
      {"H", "R", "", kPassOn, "", kReadB},
      {"T", "S"}},
     "R:0 S:-201 F:0 H:0 T:0",
     "R:0 S:-201 F:0 H:0 T:0"},
    {"any other error of a read reaches every waiter",
     {{"R", "", "", -104, "", kReadA}, {"F", "R"}, {"H", "R", "", kPassOn, "", kReadB}},
     "R:0 F:-104 H:-104",
     "R:0 F:-104 H:-104"},
    {"a read's own error after its group went reaches every waiter",
     {{"R", "", "", kGone, "", kReadA, true}, {"S", "R", "", -104, "", kReadA}, {"T", "S"}},
     "R:0 S:-201 T:-104",
     "R:0 S:-201 T:-104"},
    {"eleven waiters all get the error", ElevenWaitersOfAFailure(),
     "A:0 W1:-104 W2:-104 W3:-104 W4:-104 W5:-104 W6:-104 W7:-104 W8:-104 W9:-104 W10:-104 W11:-104",
     "A:0 W1:-104 W2:-104 W3:-104 W4:-104 W5:-104 W6:-104 W7:-104 W8:-104 W9:-104 W10:-104 W11:-104"},
};

// GoogleTest finds this by overload and prints the title for a parameter, where it would otherwise
// show raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.title; }

class TicketScenarios : public testing::TestWithParam<Scenario> {};

TEST_P(TicketScenarios, RunAsTheirWaitsSay) {
  const Scenario& scenario = GetParam();
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  Journal journal;
  std::map<std::string, int> ids;
  // Held by pointer so that a step keeps its address while the vector grows; the tickets' closures
  // refer to the steps.
  std::vector<std::unique_ptr<JournalStep>> steps;
  std::vector<int> gates;
  // Turns a plan's word into a wait ID. A name that has no ticket yet makes at() throw, so rows
  // must list a ticket before those that refer to it.
  auto idOf = [&](const std::string& name) {
    if (name.empty()) return 0;
    if (name == "dead") return kDeadId;
    if (name == "infinite") return HDB_INFINITE_WAIT;
    return ids.at(name);
  };
  for (const TicketPlan& plan : scenario.tickets) {
    if (plan.name[0] == 'G') {
      ids[plan.name] = db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
      gates.push_back(ids[plan.name]);
      continue;
    }
    // One number carries both meanings: a negative answer is an error, and a ticket's ID names the
    // follow-up.
    const int answer = plan.followUp.empty() ? plan.answer : idOf(plan.followUp);
    steps.push_back(std::make_unique<JournalStep>(journal, plan.name, answer));
    if (plan.groupGone) steps.back()->SetGroupGone();
    ids[plan.name] = db.CreateCommand(idOf(plan.wait1), idOf(plan.wait2), steps.back()->Closure(), &plan.argument);
    // A refused ticket yields a negative error code in place of an ID.
    ASSERT_GT(ids[plan.name], 0) << plan.name;
  }
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), scenario.beforeGates) << scenario.title;
  // The loop variable is a copy, so the clearing done by SetCommandDone does not reach the list.
  for (int gate : gates) db.SetCommandDone(&gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), scenario.afterGates) << scenario.title;
  // Whatever the errors and follow-ups, no ticket may be left in a table and no gate may still
  // count as closed.
  EXPECT_TRUE(db.AllTablesEmpty()) << scenario.title;
  EXPECT_EQ(db.InfiniteWaits(), 0) << scenario.title;
}

INSTANTIATE_TEST_SUITE_P(Tickets, TicketScenarios, testing::ValuesIn(kScenarios));

TEST(Tickets, NegativeWaitIsRefusedWithoutATicket) {
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  Journal journal;
  JournalStep step(journal, "A");
  EXPECT_EQ(db.CreateCommand(-1, 0, step.Closure(), &kNoArgument), HDB::HDBERR_BAD_WAIT_TICKET);
  // The second wait is checked as well as the first. Each refusal logs one line and leaves no
  // ticket behind.
  EXPECT_EQ(db.CreateCommand(0, -7, step.Closure(), &kNoArgument), HDB::HDBERR_BAD_WAIT_TICKET);
  EXPECT_EQ(log.Count("Command WaitTickerId Error"), 2u);
  EXPECT_EQ(db.TicketCount(), 0u);
}

TEST(Tickets, GateIsFiledNowhereUntilOpened) {
  TestDataBase db(1);
  Journal journal;
  JournalStep step(journal, "A");
  int gate = db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  const int waiter = db.CreateCommand(gate, 0, step.Closure(), &kNoArgument);
  db.RunUntilIdle();
  // An empty text means that the gate is in none of the tables, although the ticket exists and its
  // infinite wait is counted.
  EXPECT_EQ(db.TablesOf(gate), "");
  EXPECT_EQ(db.InfiniteWaits(), 1);
  EXPECT_EQ(db.Ticket(waiter)->Wait1, gate);

  // An ID without a ticket is cleared to 0 like a real one, but opens nothing. Passing 0 is
  // accepted too, and the count below stays at 1.
  int unknown = kDeadId;
  db.SetCommandDone(&unknown);
  EXPECT_EQ(unknown, 0);
  int none = 0;
  db.SetCommandDone(&none);
  EXPECT_EQ(db.InfiniteWaits(), 1);

  // Keeps the ID for the table check, since the next call sets gate to 0.
  const int gateId = gate;
  db.SetCommandDone(&gate);
  EXPECT_EQ(gate, 0);
  EXPECT_EQ(db.InfiniteWaits(), 0);
  EXPECT_EQ(db.TablesOf(gateId), "Completed");
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "A:0");
}

TEST(Tickets, TicketWithoutStepsAndWaitsIsPrunedAtTheNextRun) {
  TestDataBase db(1);
  const int id = db.CreateCommand(0, 0, {}, &kNoArgument);
  // With nothing to wait for and nothing to run, the ticket is complete as soon as it is created,
  // but it stays until the next run removes it.
  EXPECT_EQ(db.TablesOf(id), "Completed");
  db.RunUntilIdle();
  EXPECT_FALSE(db.Ticket(id));
}

TEST(Tickets, IdsWrapToOneAndSkipLiveTickets) {
  TestDataBase db(1);
  const int gate = db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  EXPECT_EQ(gate, 1);
  // The next ticket gets the highest ID. The one after it would wrap to 1, which the gate still
  // holds, so it gets 2.
  db.SetNextTicketId(HDB::HDB_MAX_TICKET_ID);
  EXPECT_EQ(db.CreateCommand(gate, 0, {}, &kNoArgument), HDB::HDB_MAX_TICKET_ID);
  EXPECT_EQ(db.CreateCommand(gate, 0, {}, &kNoArgument), 2);  // 1 is still live
  EXPECT_EQ(db.CreateCommand(gate, 0, {}, &kNoArgument), 3);
}

TEST(Tickets, IdIsStoredBeforeTheTicketCanRun) {
  TestDataBase db(1);
  // Starts at a value that is no ticket ID, so a match shows that the call wrote to it.
  int stored = -1;
  const int id = db.CreateCommand(0, 0, {}, &kNoArgument, {}, false, false, {}, &stored);
  EXPECT_EQ(stored, id);
}

TEST(Tickets, ReadyStepsRunBeforeReadStepsWhichTakeTurnsAtRandom) {
  constexpr int64_t kGroup = 7;
  constexpr int64_t kGoneGroup = 8;
  constexpr uint32_t kSeed = 12345;
  TestDataBase db(1);
  // A step counts as a read step when its argument names a group that exists. Group 8 is not
  // added, so X is treated as an ordinary ready step.
  db.AddReadGroup(kGroup);
  // The test seeds its own generator with the same value below and so can predict the picks.
  db.SeedReadPick(kSeed);
  Journal journal;
  std::vector<std::unique_ptr<JournalStep>> steps;
  const int gate = db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  std::vector<std::string> readNames;
  // Interleaved: R1 P1 R2 P2 R3 P3 R4 P4 X, where X names a read group that does not exist.
  for (int i = 1; i <= 4; ++i) {
    for (const bool forRead : {true, false}) {
      const std::string name = (forRead ? "R" : "P") + std::to_string(i);
      steps.push_back(std::make_unique<JournalStep>(journal, name));
      const int64_t argument = forRead ? kGroup : 0;
      db.CreateCommand(gate, 0, steps.back()->Closure(), &argument);
      if (forRead) readNames.push_back(name);
    }
  }
  steps.push_back(std::make_unique<JournalStep>(journal, "X"));
  // Created last, so among the ready steps X has to run last.
  db.CreateCommand(gate, 0, steps.back()->Closure(), &kGoneGroup);
  int open = gate;
  db.SetCommandDone(&open);
  db.RunUntilIdle();

  // The ready steps run in the order they were created, ahead of the reads, although each P ticket
  // was made after an R ticket.
  std::string expected = "P1:0 P2:0 P3:0 P4:0 X:0";
  // The C++ standard fixes the sequence of this generator, so the expected order does not depend
  // on the library in use.
  std::minstd_rand pick(kSeed);
  while (!readNames.empty()) {
    // Replays the pick: a draw modulo the number of reads left. Four reads take three draws, as
    // the last one is taken without a draw.
    const size_t index = readNames.size() == 1 ? 0 : pick() % readNames.size();
    expected += " " + readNames[index] + ":0";
    // The remaining names keep their order, which the next index relies on.
    readNames.erase(readNames.begin() + static_cast<std::ptrdiff_t>(index));
  }
  EXPECT_EQ(journal.Text(), expected);
}

TEST(Tickets, FailedDoneStepIsLoggedWithItsName) {
  TestSupport::ScopedRecordingLog log;
  // The registration supplies the name TPDataFile::FlushDone that the error line below prints for
  // the step.
  HDB::RegisterCommandStep<&JournalStep::Step>(HDB::TPCommandStepTag::DataFile_FlushDone);
  TestDataBase db(1);
  Journal journal;
  JournalStep step(journal, "A", -104);
  db.CreateCommand(0, 0, step.Closure(), &kNoArgument);
  db.RunUntilIdle();
  char expected[128];
  std::snprintf(expected, sizeof expected, "Command Error at TPDataFile::FlushDone 0x%016lx, Result: -104",
                reinterpret_cast<unsigned long>(&step));
  EXPECT_EQ(log.Count(expected), 1u);
}

// Steps that throw, for the step runner.
struct Thrower {
  // Throws the exception type that the runner knows and whose text it can log. Foreign throws a
  // plain int, which has no text.
  int Own(int, SPCommandTicket*, int64_t) { throw TPException("disk gone"); }
  int Foreign(int, SPCommandTicket*, int64_t) { throw 42; }
};

TEST(Tickets, StepRunnerTurnsExceptionsIntoResults) {
  TestSupport::ScopedRecordingLog log;
  Thrower thrower;
  SPCommandTicket ticket;
  // A TPException gives the fixed code HDBERR_COMMAND_EXCEPTION and not the fallback passed in,
  // and its text fills the %s of the format.
  EXPECT_EQ(HDB::RunCommandStep(HDB::CommandStep<&Thrower::Own>(&thrower), ticket, "IO: %s",
                                HDB::HDBERR_IO_STEP_FAILED, nullptr),
            HDB::HDBERR_COMMAND_EXCEPTION);
  EXPECT_EQ(log.Count("IO: disk gone"), 1u);
  const size_t logged = log.Texts().size();
  // For a foreign exception the result is the fallback code that the caller passed.
  EXPECT_EQ(HDB::RunCommandStep(HDB::CommandStep<&Thrower::Foreign>(&thrower), ticket, "IO: %s",
                                HDB::HDBERR_IO_STEP_FAILED, nullptr),
            HDB::HDBERR_IO_STEP_FAILED);
  EXPECT_EQ(log.Texts().size(), logged);  // a foreign exception of a worker step is not logged
}

TEST(Tickets, ForeignExceptionInADoneStepFinishesTheTicketWithMinusOne) {
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  Thrower thrower;
  Journal journal;
  JournalStep after(journal, "B");
  // The throw must not leave the ticket unfinished: it ends with -1, and its waiter B is released
  // with that result, just as after an error answer.
  const int failing = db.CreateCommand(0, 0, HDB::CommandStep<&Thrower::Foreign>(&thrower), &kNoArgument);
  db.CreateCommand(failing, 0, after.Closure(), &kNoArgument);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "B:-1");
  EXPECT_TRUE(db.AllTablesEmpty());
}

}  // namespace
