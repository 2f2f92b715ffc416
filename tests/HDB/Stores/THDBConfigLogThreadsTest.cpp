// The configuration log in a database that runs its own threads: configurations are recorded
// and saved on the database thread, the frames written by the IO worker, while another thread
// reads the log's counters.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/ConfigLogTestSupport.h"
#include "support/EngineTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace ConfigLogTest;
using EngineTest::RunOnDataBaseThread;
using EngineTest::RunAndWait;
using EngineTest::TicketWatch;
using EngineTest::WaitUntil;
using EngineTest::WatchOnDataBaseThread;

constexpr int kConfigurations = 10000;
// 10000 configurations in steps of 500 make 20 saves.
constexpr int kPerSave = 500;

TEST(ConfigLogThreads, ConfigurationsRecordedAndSavedWhileAnotherThreadReadsTheCounters) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    EngineTest::Running<> running;
    std::unique_ptr<TestPart> part;
    // Declared after the part, so that it is destroyed first: the log is given a plain pointer to
    // the part.
    std::unique_ptr<TPConfigLog> log;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> readings{0};
    // Up to the join below, the test checks with EXPECT only. An ASSERT that returned early would
    // destroy a thread that can still be joined, which ends the whole program.
    std::thread reader([&] {
      while (!stop.load()) {
        const HDB::SPConfigLogStatistics& counters = running.db.ConfigLogStatistics;
        readings += counters.FrameConfigsAdded.load(std::memory_order_relaxed) +
                    counters.FrameWrites.load(std::memory_order_relaxed) +
                    counters.LogConfigsAdded.load(std::memory_order_relaxed) +
                    counters.Links.load(std::memory_order_relaxed) +
                    counters.LinksWritten.load(std::memory_order_relaxed);
        std::this_thread::yield();
      }
    });
    EXPECT_EQ(RunAndWait(running.db,
                         [&] {
                           part = std::make_unique<TestPart>(running.db, path, true);
                           const int saved = part->header->SaveToFile(0);
                           log = std::make_unique<TPConfigLog>(&running.db, part.get());
                           // The load is given the ticket of the header's save, which ties it to
                           // that save instead of starting it on its own.
                           return log->LoadFromFile(saved);
                         }),
              0);
    std::vector<std::unique_ptr<TicketWatch>> saves;
    for (int first = 0; first < kConfigurations; first += kPerSave) {
      // Each watch is allocated on its own because its address is handed out while the vector
      // still grows; elements held directly would move.
      saves.push_back(std::make_unique<TicketWatch>());
      WatchOnDataBaseThread(
          running.db,
          [&] {
            for (int i = first; i < first + kPerSave; ++i) {
              EXPECT_TRUE(log->AddChannelConfig(NewChannel(1 + i, kStart + i)));
            }
            return log->SaveToFile(0);
          },
          *saves.back());
      // The next round records while this save's writes may still run.
      if (first % (4 * kPerSave) == 0) {
        EXPECT_TRUE(WaitUntil([&] { return saves.back()->done.load(); }));
      }
    }
    for (const auto& save : saves) {
      EXPECT_TRUE(WaitUntil([&] { return save->done.load(); }));
      EXPECT_EQ(save->result.load(), 0);
    }
    // The file header holds the position of the first frame, so it is saved once more after all
    // frames have been written.
    EXPECT_EQ(RunAndWait(running.db, [&] { return part->header->SaveToFile(0); }), 0);
    stop = true;
    reader.join();
    EXPECT_GT(readings.load(), 0u);
    ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
      EXPECT_EQ(running.db.ConfigLogStatistics.LogConfigsAdded.load(), static_cast<uint32_t>(kConfigurations));
      EXPECT_EQ(log->GetOpenLinkCount(), 0u);
      // Both go on the database thread while the database still runs, the log before the part it
      // points to.
      log.reset();
      part.reset();
    }));
    EXPECT_EQ(running.db.State.load(), HDB::dsClosed);
  }
  // Every configuration has its own channel id, so none replaces or equals another and the chain
  // must hold one record for each.
  EXPECT_EQ(ChainRecords(path).size(), static_cast<size_t>(kConfigurations));
  FrameTest::ExpectGoodHdbFile(path);
}

}  // namespace
