// Open, Flush and Close called from three threads while a fourth polls the state: no data race,
// no hang, and the ticket tables empty once the database is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/LifeCycleTestSupport.h"
#include "support/TempDir.h"
#include "support/ThreadTestSupport.h"

namespace {

using LifeCycleTest::LifeDataBase;

TEST(LifeCycleThreads, OpenFlushCloseAndPollingRace) {
  HDB::HDBWriteStartup();
  constexpr int kRounds = 1000;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("db");
  LifeCycleTest::RunningDataBase running;
  LifeDataBase& db = running.db;
  std::atomic<int> started{0};
  const auto together = [&] {
    started.fetch_add(1);
    while (started.load() < 4) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    together();
    for (int i = 0; i < kRounds; ++i) db.Open(path, false, true, i % 2 == 0, false);
  });
  threads.emplace_back([&] {
    together();
    for (int i = 0; i < kRounds; ++i) {
      int64_t id = 0;
      db.Flush(&id);
    }
  });
  threads.emplace_back([&] {
    together();
    for (int i = 0; i < kRounds; ++i) db.Close();
  });
  std::atomic<int> polls{0};
  threads.emplace_back([&] {
    together();
    for (int i = 0; i < kRounds; ++i) {
      polls += db.State.load() <= HDB::dsFatalError;
      polls += db.GetFlushTicketId() >= 0;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EngineTest::ExitIfHung([&] { return LifeCycleTest::CloseAndWait(db); }, "the last close");
  EXPECT_EQ(polls.load(), 2 * kRounds);
  EXPECT_EQ(db.TicketCount(), 0u);
  EXPECT_EQ(db.GetFlushTicketId(), 0);
  EXPECT_EQ(db.GetOpenTicketId(), 0);
}

// Stops the thread that logs the open's success line until the test holds "DataBase"; spins,
// so that the thread sleeps only once it waits for that lock.
class OpenedLineGate : public TPLog {
 public:
  OpenedLineGate() { GlobalLog.store(this); }
  ~OpenedLineGate() override { GlobalLog.store(nullptr); }
  void Log(int, int, long, uint32_t, const std::string& text) override {
    if (text.rfind("Opened measurementfile", 0) != 0) return;
    reached = true;
    while (!held.load()) std::this_thread::yield();
  }
  std::atomic<bool> reached{false};
  std::atomic<bool> held{false};
};

// A worker's fatal error that arrives while the open's last step finishes: the database ends
// closed through its fatal close, never open behind a raised write fence.
TEST(LifeCycleThreads, FatalErrorDuringTheOpensLastStepWins) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  OpenedLineGate gate;  // outlives the database thread that logs through it
  LifeCycleTest::RunningDataBase running;
  LifeDataBase& db = running.db;
  {
    ASSERT_TRUE(db.Open(dir.Path("db.hds"), false, true, false, false));
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return gate.reached.load(); })) << "the open never reached its last step";
    // The last step takes "DataBase" for the info block after its state test; held here, it waits there.
    HDB::TPLockHold hold(db.GetDataBaseLock());
    gate.held = true;
    ASSERT_TRUE(ThreadTest::WaitUntilAsleep(db.ThreadID()));
    db.FatalFileError("injected while the open finishes");
  }
  EngineTest::ExitIfHung([&] { return LifeCycleTest::ClosedAndIdle(db); }, "the fatal close");
  const HDB::SPFailureRecord record = db.GetFailureRecord();
  EXPECT_EQ(record.FatalErrors, 1u);
  EXPECT_EQ(record.FirstError, "injected while the open finishes");
  EXPECT_EQ(db.DataFile.load(), nullptr);
  EXPECT_EQ(db.GetOpenTicketId(), 0);
  // Open again afterwards: the fence is lowered and the file takes the normal way.
  EXPECT_TRUE(LifeCycleTest::OpenWritable(db, dir.Path("db.hds")));
  EXPECT_TRUE(LifeCycleTest::CloseAndWait(db));
}

// An object whose IO step fails for good once released; its destructor ends its tickets first.
class FailingFileObject {
 public:
  FailingFileObject(LifeDataBase& db, std::atomic<bool>& release, std::atomic<bool>& destroyed)
      : db_(db), release_(release), destroyed_(destroyed) {}
  ~FailingFileObject() {
    db_.AbortObjectCommands(this);
    destroyed_ = true;
  }
  int Write(int, HDB::SPCommandTicket*, int64_t) {
    started = true;
    while (!release_.load()) std::this_thread::yield();
    db_.FatalFileError("the object's write failed");
    return -1;
  }
  int Done(int previous, HDB::SPCommandTicket*, int64_t) { return previous; }
  void Queue() {
    static constexpr int64_t kNoArgument = 0;
    db_.CreateCommand(0, 0, HDB::CommandStep<&FailingFileObject::Done>(this), &kNoArgument,
                      HDB::CommandStep<&FailingFileObject::Write>(this));
  }
  std::atomic<bool> started{false};

 private:
  LifeDataBase& db_;
  std::atomic<bool>& release_;
  std::atomic<bool>& destroyed_;
};

// The database thread's step that destroys the object.
struct Destroyer {
  FailingFileObject* object = nullptr;
  std::atomic<bool> entered{false};
  int Destroy(int previous, HDB::SPCommandTicket*, int64_t) {
    entered = true;
    delete object;
    return previous;
  }
};

// A database-thread step destroys an object while the object's IO step is running and then
// fails for good: the destruction waits for the step, the fatal close follows, and everything
// ends with the database closed and no ticket left.
TEST(LifeCycleThreads, DestroyingAnObjectWhoseIOStepFailsFinishes) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  TestSupport::ScopedRecordingLog log;
  LifeCycleTest::RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_TRUE(LifeCycleTest::OpenWritable(db, dir.Path("db")));
  std::atomic<bool> release{false};
  std::atomic<bool> destroyed{false};
  auto* object = new FailingFileObject(db, release, destroyed);
  object->Queue();
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return object->started.load(); }));
  Destroyer destroyer;
  destroyer.object = object;
  static constexpr int64_t kNoArgument = 0;
  db.CreateCommand(0, 0, HDB::CommandStep<&Destroyer::Destroy>(&destroyer), &kNoArgument);
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return destroyer.entered.load(); }));
  // The destructor waits for the running IO step.
  ASSERT_TRUE(ThreadTest::WaitUntilAsleep(db.ThreadID()));
  EXPECT_FALSE(destroyed.load());
  release = true;
  EngineTest::ExitIfHung([&] { return LifeCycleTest::ClosedAndIdle(db); }, "the fatal close");
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(db.GetFailureRecord().FatalErrors, 1u);
  EXPECT_EQ(LifeCycleTest::CountTexts(log, "the object's write failed"), 1u);
  EXPECT_EQ(db.GetOpenTicketId(), 0);
  EXPECT_EQ(db.GetFlushTicketId(), 0);
}

}  // namespace
