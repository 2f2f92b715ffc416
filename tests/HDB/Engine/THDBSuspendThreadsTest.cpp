// Suspensions while worker steps run longer than the suspension's report period: the
// finalization and a read's abort each wait for the steps and say so in the log, tear nothing
// down until the steps have been let go, and end once they have. A fatal file error drops the
// queued steps without waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>

#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;

constexpr int64_t kNoArgument = 0;
constexpr int64_t kGroup = 0x51;
constexpr int64_t kIOArgument = 0x10;
constexpr int64_t kUnpackArgument = 0x20;

// Notes when each of the three suspending callers has come back.
class SuspendingDataBase : public TestDataBase {
 public:
  using TestDataBase::TestDataBase;

  void StopDataAbortCommands(int64_t groupId) override {
    TestDataBase::StopDataAbortCommands(groupId);
    ++callsEnded;
  }

  std::atomic<int> callsEnded{0};
  // A done step that raises a fatal file error, as a failing file read in a step does.
  ThreadWork raiseFatal{[this] {
    FatalFileError("the disk went away");
    ++callsEnded;
  }};

 protected:
  void Finalization() override {
    TestDataBase::Finalization();
    ++callsEnded;
  }
};

// A worker step held until the test lets it go; then it reads its ticket (the worker's copy).
class HeldStep {
 public:
  explicit HeldStep(const std::atomic<bool>& letGo) : letGo_(letGo) {}

  int Step(int previous, SPCommandTicket* ticket, int64_t) {
    entered = true;
    ExitIfHung([&] { return letGo_.load(); }, "the held step was not let go");
    seenArgument = ticket->Argument;
    left = true;
    return previous;
  }
  TPCommandClosure Closure() { return HDB::CommandStep<&HeldStep::Step>(this); }

  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};
  std::atomic<int64_t> seenArgument{0};

 private:
  const std::atomic<bool>& letGo_;
};

struct SPCaller {
  const char* name;
  // Starts the caller on the database thread without waiting for it.
  void (*start)(SuspendingDataBase& db);
  // The running steps its wait reports: the two held ones, and its own when it runs in a step.
  int runningSteps;
  // Whether the database is left as the caller leaves it: finalized with no ticket, taking
  // steps again after the abort, stopped by the fatal error.
  bool (*endState)(SuspendingDataBase& db);
};

void PrintTo(const SPCaller& caller, std::ostream* out) { *out << caller.name; }

// A caller outside a step still excuses one running step (it may be its own), so the IO and
// the unpack worker are both held.
const SPCaller kCallers[] = {
    {"Finalization", [](SuspendingDataBase& db) { db.Stop(); }, 2,
     [](SuspendingDataBase& db) { return !db.Initialized.load() && db.AllTablesEmpty(); }},
    // What a stop or a delete of a read group from another thread hands the database thread.
    {"ReadAbort", [](SuspendingDataBase& db) { db.Post(HDB::HDB_MSG_ABORT_READ, static_cast<uintptr_t>(kGroup), 0); },
     2, [](SuspendingDataBase& db) { return RunOnDataBaseThread(db, [] {}); }},
};

class SuspendThreads : public testing::TestWithParam<SPCaller> {
 protected:
  SuspendThreads() { HDB::HDBDataBaseStartup(); }
  // A failed check lets the steps go, so that the database thread can end.
  ~SuspendThreads() override { letGo = true; }

  TestSupport::ScopedRecordingLog log;
  std::atomic<bool> letGo{false};
  HeldStep io{letGo};
  HeldStep unpack{letGo};
  Journal journal;
  JournalStep marker{journal, "marker"};
  Running<SuspendingDataBase> running;
  SuspendingDataBase& db = running.db;
};

TEST_P(SuspendThreads, CallerWaitsForStepsLongerThanTheReportPeriodAndTearsDownAfterThem) {
  const SPCaller& caller = GetParam();
  const int ioTicket = db.CreateCommand(0, 0, {}, &kIOArgument, io.Closure());
  db.CreateCommand(0, 0, unpack.Closure(), &kUnpackArgument, {}, false, true);
  ExitIfHung([&] { return io.entered.load() && unpack.entered.load(); }, "the held steps did not start");
  // A pending step of the read that waits for the held IO step: each caller ends it.
  const int pending = db.CreateCommand(ioTicket, 0, marker.Closure(), &kGroup);
  ASSERT_GT(pending, 0);

  auto tornDown = [&] {
    const auto ticket = db.Ticket(pending);
    return !ticket || ticket->DoneCalled;
  };
  caller.start(db);
  const std::string report = "SuspendCommands waits for " + std::to_string(caller.runningSteps) + " running steps";
  ExitIfHung([&] { return log.Count(report) > 0 || tornDown() || db.callsEnded.load() > 0; },
             "neither a report nor a teardown");
  EXPECT_GT(log.Count(report), 0u);
  EXPECT_FALSE(tornDown()) << "torn down while the steps ran";
  EXPECT_EQ(db.callsEnded.load(), 0) << "came back while the steps ran";

  letGo = true;
  ExitIfHung([&] { return db.callsEnded.load() > 0; }, "the caller did not come back");
  ExitIfHung([&] { return io.left.load() && unpack.left.load(); }, "the held steps did not end");
  EXPECT_EQ(io.seenArgument.load(), kIOArgument);
  EXPECT_EQ(unpack.seenArgument.load(), kUnpackArgument);
  EXPECT_TRUE(WaitUntil([&] { return !db.Ticket(pending).has_value(); }));
  EXPECT_EQ(journal.Text(), "");  // ended without its step
  // The workers take the suspension lock for a moment with each ticket they look for.
  EXPECT_TRUE(WaitUntil([&] { return !db.SuspendLockHeldElsewhere(); }));
  EXPECT_TRUE(caller.endState(db));
}

// A fatal file error raised in a step does not wait for the steps that run: the pending step is
// dropped while both workers still run theirs, which then end with their own arguments.
TEST_F(SuspendThreads, AFatalErrorDropsTheQueuedStepsWithoutWaitingForTheRunningOnes) {
  const int ioTicket = db.CreateCommand(0, 0, {}, &kIOArgument, io.Closure());
  db.CreateCommand(0, 0, unpack.Closure(), &kUnpackArgument, {}, false, true);
  ExitIfHung([&] { return io.entered.load() && unpack.entered.load(); }, "the held steps did not start");
  const int pending = db.CreateCommand(ioTicket, 0, marker.Closure(), &kGroup);
  ASSERT_GT(pending, 0);
  db.CreateCommand(0, 0, HDB::CommandStep<&ThreadWork::Step>(&db.raiseFatal), &kNoArgument);
  ExitIfHung([&] { return db.callsEnded.load() > 0; }, "the fatal error waited for the running steps");
  EXPECT_FALSE(io.left.load() || unpack.left.load());
  EXPECT_FALSE(db.Ticket(pending).has_value()) << "the pending step was not dropped";
  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(log.Count("SuspendCommands waits for"), 0u);
  letGo = true;
  ExitIfHung([&] { return io.left.load() && unpack.left.load(); }, "the held steps did not end");
  EXPECT_EQ(io.seenArgument.load(), kIOArgument);
  EXPECT_EQ(unpack.seenArgument.load(), kUnpackArgument);
  EXPECT_EQ(journal.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Callers, SuspendThreads, testing::ValuesIn(kCallers),
                         [](const testing::TestParamInfo<SPCaller>& info) { return std::string(info.param.name); });

}  // namespace
