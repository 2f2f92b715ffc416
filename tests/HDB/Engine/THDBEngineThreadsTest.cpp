#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;

constexpr int64_t kNoArgument = 0;

// How many logged texts contain `part`.
size_t CountContaining(const TestSupport::RecordingLog& log, const std::string& part) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) count += text.find(part) != std::string::npos;
  return count;
}

TEST(DataBaseThreads, ThreadStartsItsWorkersAndEndsWithThemWhenStopped) {
  const int64_t count = HDB::HDBDataBaseCount.load();
  {
    TestDataBase db(1);
    db.Resume();
    ASSERT_TRUE(WaitUntil([&] { return db.Initialized.load(); }));
    EXPECT_TRUE(db.HasWorkers());
    EXPECT_FALSE(db.InitializationFailed.load());
    EXPECT_FALSE(db.Close());  // closed: nothing to do, the thread goes on
    EXPECT_FALSE(db.LoopDone());
    db.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !db.Initialized.load(); }));
    db.WaitFor();
    EXPECT_FALSE(db.HasWorkers());
    EXPECT_TRUE(db.AllTablesEmpty());
  }
  EXPECT_EQ(HDB::HDBDataBaseCount.load(), count);
}

TEST(DataBaseThreads, FailedInitializationIsShownAndEndsTheThread) {
  HDB::HDBDataBaseStartup();
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  db.SetDataBaseId(0);
  db.Resume();
  ASSERT_TRUE(WaitUntil([&] { return db.LoopDone(); }));
  db.WaitFor();
  EXPECT_TRUE(db.InitializationFailed.load());
  EXPECT_FALSE(db.Initialized.load());
  EXPECT_FALSE(db.HasWorkers());
  EXPECT_EQ(log.Count("Fatal error while initialisation of HDB object"), 1u);
}

// Under a manual clock that never moves, the database thread's steps of its waits for its
// workers never run out: it starts them one after the other and ends them only through their
// wakes.
TEST(DataBaseThreads, TheWaitsForTheWorkersEndAtTheirWakes) {
  const auto clock = std::make_shared<TPManualClock>();
  TestDataBase db(1, clock);
  db.Resume();
  ExitIfHung([&] { return db.Initialized.load(); }, "the database's start");
  EXPECT_TRUE(db.HasWorkers());
  db.Stop();
  ExitIfHung([&] { return !db.Initialized.load(); }, "the database's end");
  db.WaitFor();
  EXPECT_FALSE(db.HasWorkers());
}

// A worker that does not end after Stop (held here by a suspend request, which it takes before
// the quit) is waited for however long it takes, with a Warning each time its patience of the
// database's clock has passed; once it ends, its wake ends the wait without the clock moving.
// The unpack worker is stopped first, the IO worker after it.
struct HeldWorkerCase {
  const char* name;
  bool unpack;
  int64_t patienceSeconds;
};

class HeldWorkerThreads : public ::testing::TestWithParam<HeldWorkerCase> {};

TEST_P(HeldWorkerThreads, IsReportedEveryPatienceAndEndsTheWaitWhenItEnds) {
  const HeldWorkerCase& row = GetParam();
  TestSupport::ScopedRecordingLog log;
  const auto clock = std::make_shared<TPManualClock>();
  TestDataBase db(1, clock);
  db.Resume();
  ExitIfHung([&] { return db.Initialized.load(); }, "the database's start");
  TPThread* const worker = row.unpack ? static_cast<TPThread*>(db.UnpackWorker()) : db.IOWorker();
  ASSERT_EQ(PostThreadMessage(worker->ThreadID(), {TM_SUSPEND, 0, 0}), 0);
  // A Resume before the worker suspends itself would find nothing to resume.
  ExitIfHung([&] { return worker->IsSuspended(); }, "the worker's suspension");
  db.Stop();
  // The wait for the held worker has begun once its slot is empty; the thread then blocks in it.
  ExitIfHung([&] { return (row.unpack ? static_cast<TPThread*>(db.UnpackWorker()) : db.IOWorker()) == nullptr; },
             "the stop of the held worker");
  ASSERT_TRUE(clock->WaitUntilIdle());
  const std::string line = std::string(row.unpack ? "UnpackThread" : "IOThread") + " still running ";
  clock->Advance(std::chrono::seconds(row.patienceSeconds - 1));
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_EQ(log.CountContaining(line), 0u) << "within the patience";
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_EQ(log.Count(line + std::to_string(row.patienceSeconds) + " s after Stop, waiting"), 1u);
  clock->Advance(std::chrono::seconds(row.patienceSeconds));
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_EQ(log.Count(line + std::to_string(2 * row.patienceSeconds) + " s after Stop, waiting"), 1u);
  EXPECT_TRUE(db.Initialized.load()) << "still waiting";
  ASSERT_TRUE(worker->Resume());
  ExitIfHung([&] { return !db.Initialized.load(); }, "the database's end");
  db.WaitFor();
  EXPECT_EQ(log.CountContaining(line), 2u);
}

INSTANTIATE_TEST_SUITE_P(Workers, HeldWorkerThreads,
                         ::testing::Values(HeldWorkerCase{"Unpack", true, 10}, HeldWorkerCase{"IO", false, 30}),
                         [](const ::testing::TestParamInfo<HeldWorkerCase>& info) { return std::string(info.param.name); });

// Steps that fail in the ways a worker reports.
struct FailingSteps {
  int Minus3(int, SPCommandTicket*, int64_t) { return -3; }
  int Foreign(int, SPCommandTicket*, int64_t) { throw 7; }
};

TEST(DataBaseThreads, WorkersHandStepResultsOnToTheWaiters) {
  TestSupport::ScopedRecordingLog log;
  Running<> running;
  TestDataBase& db = running.db;
  FailingSteps failing;
  Journal journal;
  // They answer 0, so that only the workers' own lines are logged.
  JournalStep ioFailed(journal, "ioFailed", 0);
  JournalStep ioThrew(journal, "ioThrew", 0);
  JournalStep afterUnpack(journal, "afterUnpack", 0);
  db.CreateCommand(0, 0, ioFailed.Closure(), &kNoArgument, HDB::CommandStep<&FailingSteps::Minus3>(&failing));
  // The decoding waits behind a gate until its waiter exists: else it may end (and be gone)
  // before the waiter is made, which then waits for nothing and is handed 0.
  int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  const int unpack = db.CreateCommand(gate, 0, HDB::CommandStep<&FailingSteps::Foreign>(&failing), &kNoArgument, {},
                                      false, true);
  db.CreateCommand(unpack, 0, afterUnpack.Closure(), &kNoArgument);
  db.SetCommandDone(&gate);
  auto journaled = [&](const char* name) { return journal.Text().find(name) != std::string::npos; };
  ASSERT_TRUE(WaitUntil([&] { return journaled("ioFailed") && journaled("afterUnpack"); }));
  db.CreateCommand(0, 0, ioThrew.Closure(), &kNoArgument, HDB::CommandStep<&FailingSteps::Foreign>(&failing));
  ASSERT_TRUE(WaitUntil([&] { return journaled("ioThrew"); }));
  const std::string text = journal.Text();
  EXPECT_NE(text.find("ioFailed:-3"), std::string::npos);
  EXPECT_NE(text.find("afterUnpack:-1112"), std::string::npos);
  EXPECT_NE(text.find("ioThrew:-1111"), std::string::npos);
  EXPECT_EQ(CountContaining(log, "Command Error at"), 1u);  // foreign exceptions of workers are not logged
  EXPECT_EQ(CountContaining(log, "Result: -3"), 1u);
}

// An object whose IO step holds until an abort has ended its ticket, or until `release` when
// one is given; its destructor ends its tickets first.
class HeldObject {
 public:
  HeldObject(TestDataBase& db, std::atomic<bool>& started, std::atomic<bool>& ended, std::atomic<bool>& doneRan,
             std::atomic<bool>* release = nullptr)
      : db_(db), started_(started), ended_(ended), doneRan_(doneRan), release_(release) {}
  ~HeldObject() { db_.AbortObjectCommands(this); }

  int Hold(int previous, SPCommandTicket*, int64_t) {
    started_ = true;
    if (release_) {
      WaitUntil([&] { return release_->load(); });
    } else {
      WaitUntil([&] {
        const auto ticket = db_.Ticket(ticket_);
        return !ticket || ticket->DoneCalled;
      });
    }
    data_.assign(4096, 'x');
    ended_ = true;
    return previous;
  }
  int Done(int previous, SPCommandTicket*, int64_t) {
    doneRan_ = true;
    return previous;
  }
  int Queue() {
    return db_.CreateCommand(0, 0, HDB::CommandStep<&HeldObject::Done>(this), &kNoArgument,
                             HDB::CommandStep<&HeldObject::Hold>(this), false, false, {}, &ticket_);
  }

 private:
  TestDataBase& db_;
  std::atomic<bool>& started_;
  std::atomic<bool>& ended_;
  std::atomic<bool>& doneRan_;
  std::atomic<bool>* const release_;
  int ticket_ = 0;  // set before the step can run
  std::vector<char> data_;
};

TEST(AbortThreads, AbortReturnsOnlyAfterTheRunningStepOfTheObjectEnded) {
  TestSupport::ScopedRecordingLog log;
  Running<> running;
  std::atomic<bool> started{false}, ended{false}, doneRan{false};
  HeldObject object(running.db, started, ended, doneRan);
  Journal journal;
  JournalStep after(journal, "after");
  const int ticket = object.Queue();
  running.db.CreateCommand(ticket, 0, after.Closure(), &kNoArgument);
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  running.db.AbortObjectCommands(&object);
  EXPECT_TRUE(ended.load());
  ASSERT_TRUE(WaitUntil([&] { return journal.Text() == "after:0"; }));
  EXPECT_FALSE(doneRan.load());
  EXPECT_TRUE(WaitUntil([&] { return running.db.TicketCount() == 0; }));
}

TEST(AbortThreads, DestroyingAnObjectWaitsForItsIOStep) {
  TestSupport::ScopedRecordingLog log;
  Running<> running;
  std::atomic<bool> started{false}, ended{false}, doneRan{false};
  auto* object = new HeldObject(running.db, started, ended, doneRan);
  object->Queue();
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  delete object;
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(WaitUntil([&] { return running.db.TicketCount() == 0; }));
  EXPECT_FALSE(doneRan.load());
}

TEST(AbortThreads, InsideACachePassAbortDoesNotWaitForTheRunningStep) {
  TestSupport::ScopedRecordingLog log;
  Running<> running;
  std::atomic<bool> started{false}, ended{false}, doneRan{false}, release{false};
  HeldObject object(running.db, started, ended, doneRan, &release);
  object.Queue();
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  {
    HDB::TPCachePassScope pass;
    running.db.AbortObjectCommands(&object);  // would wait for ever: the step waits for us
  }
  EXPECT_FALSE(ended.load());
  char expected[96];
  std::snprintf(expected, sizeof expected, "AbortObjectCommands cannot wait for the running step of object 0x%016lx",
                reinterpret_cast<unsigned long>(&object));
  EXPECT_EQ(log.Count(expected), 1u);
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return running.db.TicketCount() == 0; }));
  EXPECT_FALSE(doneRan.load());
}

TEST(AbortThreads, CircularWaitIsReleasedByTheTimersCheck) {
  TestSupport::ScopedRecordingLog log;
  Running<> running;
  TestDataBase& db = running.db;
  Journal journal;
  JournalStep a(journal, "A");
  JournalStep b(journal, "B");
  int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  const int older = db.CreateCommand(gate, 0, a.Closure(), &kNoArgument);
  const int younger = db.CreateCommand(older, 0, b.Closure(), &kNoArgument);
  db.SetWaits(older, younger, 0, false);
  db.SetCommandDone(&gate);
  ASSERT_TRUE(WaitUntil([&] { return journal.Text() == "A:0 B:0"; }));
  EXPECT_EQ(CountContaining(log, "Release self waiting Command"), 1u);
}

// An IO step that suspends the ticket work (as a fatal file error does) while a done step on
// the database thread holds a suspension and waits for the IO step: the database thread's
// suspension ends, and only then the IO step's.
struct SuspendingSteps {
  TestDataBase* db = nullptr;
  std::atomic<bool> ioInside{false};
  std::atomic<bool> doneResuming{false};
  std::atomic<bool> ioSuspendedAfterDone{false};
  std::atomic<bool> ioResumed{false};
  std::atomic<bool> doneResumed{false};

  int Io(int, SPCommandTicket*, int64_t) {
    ioInside = true;
    // The database thread holds the suspension and waits for the running steps.
    WaitUntil([&] { return db->SuspendLockHeldElsewhere(); });
    db->SuspendCommands();
    ioSuspendedAfterDone = doneResuming.load();
    db->ResumeCommands();
    ioResumed = true;
    return 0;
  }
  int Done(int, SPCommandTicket*, int64_t) {
    WaitUntil([&] { return ioInside.load(); });
    db->SuspendCommands();
    doneResuming = true;
    db->ResumeCommands();
    doneResumed = true;
    return 0;
  }
};

TEST(AbortThreads, SuspendFromAnIOStepWhileTheDataBaseThreadSuspendsEnds) {
  Running<> running;
  SuspendingSteps steps;
  steps.db = &running.db;
  running.db.CreateCommand(0, 0, {}, &kNoArgument, HDB::CommandStep<&SuspendingSteps::Io>(&steps));
  running.db.CreateCommand(0, 0, HDB::CommandStep<&SuspendingSteps::Done>(&steps), &kNoArgument);
  ExitIfHung([&] { return steps.ioResumed.load() && steps.doneResumed.load(); }, "the two suspensions");
  EXPECT_TRUE(steps.ioSuspendedAfterDone.load());
}

}  // namespace
