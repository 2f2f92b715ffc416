// Storing with threads: producers hand values over while the database thread drains them into
// the parts of a multi-part database and carries configurations between parts; a foreign
// StopStorage waits for the drain.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "HDB/Engine/THDBGlobals.h"
#include "support/FileDirTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

constexpr int64_t kMs = 1'000'000;
constexpr int kProducers = 4;
constexpr int kValuesEach = 5'000;
constexpr int64_t kFirstChannel = 0x3300000000000001;
// 2.5 s before a UTC midnight: each producer's 5 s of values cross it.
constexpr int64_t kFirst = FileDirTest::kJuly21 - 2'500 * kMs;

// Four producers, the drain passes, carry-overs of configurations and a StopStorage from the
// test thread: every value and the closing values read back, no wait timed out, the flushes
// report 0 and the failure record stays empty.
TEST(StoringThreads, ProducersPassesAndAForeignStop) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  const std::string path = dir.Path("line1");
  std::vector<int64_t> channels;
  for (int i = 0; i < kProducers; ++i) channels.push_back(kFirstChannel + i);
  {
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    ASSERT_TRUE(StoringTest::OpenAndWait(db, path, true));
    const int64_t groupId = StoringTest::MakeGroup(db, channels);
    ASSERT_TRUE(db.StartStorage(groupId, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
    std::latch start(kProducers);
    std::vector<std::thread> producers;
    std::atomic<int> refused{0};
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        const int64_t channel = channels[p];
        start.arrive_and_wait();
        if (!db.AddChannelConfig(StoringTest::Config(channel), groupId, ValueFrameTest::At(kFirst))) ++refused;
        for (int i = 0; i < kValuesEach; ++i) {
          TPValue* value = TPValue::NewDouble(channel, ValueFrameTest::At(kFirst + i * kMs), TPValueState::ScalarPayload,
                                              TPValueKind::Sample, i);
          if (!StoringTest::HandOver(db, value, groupId)) ++refused;
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    EXPECT_EQ(refused.load(), 0);
    int64_t stopFlush = 0;
    ASSERT_TRUE(db.StopStorage(groupId, &stopFlush));
    EXPECT_EQ(db.DrainWaitTimeouts.load(), 0u);
    ASSERT_TRUE(db.WaitReport(stopFlush));
    EXPECT_EQ(db.Report(stopFlush), 0);
    EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
    ASSERT_TRUE(StoringTest::CloseAndWait(db));
    EXPECT_FALSE(db.GetFailureRecord().Failing()) << db.GetFailureRecord().FirstError;
  }
  FileDirTest::ExpectGoodDatabase(path + ".hdd");
  const std::vector<StoringTest::ReadValue> read = StoringTest::ReadBack(dir.Root(), ".hdi", true, channels);
  EXPECT_EQ(read.size(), static_cast<size_t>(kProducers * (kValuesEach + 1)));
}

}  // namespace
