// A part file under threads: a storage's start widens the part's time range on its own thread
// while the database thread stores values into the part.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "support/DataFileTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace DataFileTest;
using EngineTest::RunAndWait;
using EngineTest::RunOnDataBaseThread;

constexpr int64_t kChannel = 0x31;
// AddValue's time offset, i * 1'000'000, is computed in int: 1999 * 1'000'000 still fits below
// 2'147'483'647, but more than 2148 rounds would overflow it.
constexpr int kRounds = 2000;
constexpr int64_t kDay = 86'400 * kSecond;

TEST(DataFileThreads, ExtendTimeRangeWhileStoring) {
  TestSupport::TempDir dir;
  EngineTest::Running<> running;
  std::unique_ptr<TPDataFile> part;
  ASSERT_EQ(RunAndWait(running.db,
                       [&] {
                         part = std::make_unique<TPDataFile>(&running.db, dir.Path("data"),
                                                             TPUTCTime::LowLimitTime().count,
                                                             TPUTCTime::MaxTime().count, 0);
                         return part->Open(0);
                       }),
            0);
  // Holds both loops back until each thread has arrived, so that they overlap instead of one
  // finishing before the other begins.
  std::latch start(2);
  std::thread storage([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      // Round 0 gives kStart to kStart + kDay, and each later round moves both ends out by one
      // second, so the last round alone fixes the final range.
      part->ExtendTimeRange(At(kStart - i * kSecond), At(kStart + kDay + i * kSecond));
    }
  });
  int stored = 0;
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
    start.arrive_and_wait();
    // The values lie 1 ms apart, up to kStart + 1.999 s, inside even the narrowest extension, so
    // they never decide the expected ends.
    for (int i = 0; i < kRounds; ++i) stored += part->AddValue(Float(kChannel, kStart + i * 1'000'000, 1.0f));
  }));
  storage.join();
  EXPECT_EQ(stored, kRounds);
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
    // With i ending at 1999, the begin is 1999 s before kStart; a lost final widening would show
    // here.
    EXPECT_EQ(part->GetFirstTime(), kStart - (kRounds - 1) * kSecond);
    EXPECT_EQ(part->GetLastTime(), kStart + kDay + (kRounds - 1) * kSecond);
  }));
  EXPECT_EQ(RunAndWait(running.db, [&] { return part->Close(0, true); }), 0);
  // Destroys the part on the database thread; left to the unique_ptr's destructor, it would go on
  // the test's thread.
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] { part.reset(); }));
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(dir.Path("data.hds"));
  // The begin set from the other thread must also have reached the file's header by the close.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "header FirstTime " + std::to_string(kStart - (kRounds - 1) * kSecond)),
      lines.end());
}

}  // namespace
