// Open, Flush and Close called from three threads while a fourth polls the state: no data race,
// no hang, and the ticket tables empty once the database is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/LifeCycleTestSupport.h"
#include "support/TempDir.h"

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

}  // namespace
