// Value frames of one container decode on the unpack worker while the database thread adds and
// stores the values of another container's frames and a third thread moves the database clock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/EngineTestSupport.h"
#include "support/FlushedHeader.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using namespace ValueFrameTest;
using EngineTest::RunOnDataBaseThread;
using EngineTest::TicketWatch;
using EngineTest::WaitUntil;
using EngineTest::WatchTicket;

// 6 frames of 400 values make 2400 values per load. The 25 rounds of 300 stored values give 7500
// timestamps, 1 ms apart.
constexpr int kLoadedFrames = 6;
constexpr int kValuesPerFrame = 400;
constexpr int kRounds = 25;
constexpr int kStoredPerRound = 300;
constexpr int kClockSteps = 20'000;
constexpr int64_t kReaderChannel = kChannel + 1;

// A file whose container of channel kReaderChannel has kLoadedFrames full frames; their
// positions.
std::vector<int64_t> WriteFramesToLoad(const std::string& path) {
  FrameTest::PumpedDataBase db;
  FrameTest::NewHdbFile made(path, &db);
  TestContainer container(&db, made.stream.get(), 21, kReaderChannel);
  container.growing = false;  // each store fills a frame exactly
  for (int frame = 0; frame < kLoadedFrames; ++frame) {
    for (int i = 0; i < kValuesPerFrame; ++i) {
      // Time runs on across frames: frame 2, value 5 lies 2 * 400 + 5 = 805 ms after kStart, so no
      // two values share a timestamp.
      const int64_t ns = kStart + (int64_t{frame} * kValuesPerFrame + i) * 1'000'000;
      container.Add(Float(ns, static_cast<float>(i % 17), 0x100, kReaderChannel));
    }
    container.Save();
    // The queued work of this save runs before the next frame's values are added.
    db.RunAll();
  }
  return container.Positions();
}

TEST(ValueFrameThreads, DecodingRunsBesideStoresOfOtherFramesWhileTheClockMoves) {
  TestSupport::TempDir dir;
  const std::string loadPath = dir.Path("load.hds");
  const std::vector<int64_t> positions = WriteFramesToLoad(loadPath);
  ASSERT_EQ(positions.size(), static_cast<size_t>(kLoadedFrames));
  const std::string storePath = dir.Path("store.hds");

  EngineTest::Running<> running;
  HDB::TPHistoricalDataBase& db = running.db;
  Common::TPFileStream loadStream(loadPath, Common::TPFileStreamOptions{.readOnly = true});
  auto storeStream = std::make_unique<Common::TPFileStream>(storePath, Common::TPFileStreamOptions{});
  HDB::WriteFileSignature(*storeStream, 21, false);
  std::unique_ptr<HDB::TPHeaderFrame> header;
  std::unique_ptr<TestContainer> reader;
  std::unique_ptr<TestContainer> writer;
  // Header and containers belong to the database thread, so they are created there. The later jobs
  // and the teardown use the same route.
  ASSERT_TRUE(RunOnDataBaseThread(db, [&] {
    header = TestSupport::FlushedHeader(&db, storeStream.get());
    header->SaveToFile(0);
    reader = std::make_unique<TestContainer>(&db, &loadStream, 21, kReaderChannel);
    writer = std::make_unique<TestContainer>(&db, storeStream.get());
  }));

  // The clock thread takes no lock and works only through the atomic fetch_add; its 20'000 steps
  // of 1 ms move the time on by 20 s.
  std::thread clock([&] {
    for (int step = 0; step < kClockSteps; ++step) db.LastTimerTime.fetch_add(1'000'000);
  });
  // Declared outside the loop so that timestamps keep rising from round to round: round 1 starts
  // 300 ms after kStart.
  int64_t next = kStart;
  for (int round = 0; round < kRounds; ++round) {
    TicketWatch loaded;
    TicketWatch stored;
    ASSERT_TRUE(RunOnDataBaseThread(db, [&] {
      // Dropping the values of the previous round makes the count below 2400 for this round alone
      // instead of a growing sum.
      reader->DropKept();
      // Load and save are started in one job without waiting in between, which lets the decoding
      // overlap the adds and the save.
      WatchTicket(db, reader->Load(positions), loaded);
      for (int i = 0; i < kStoredPerRound; ++i) {
        writer->Add(Float(next, static_cast<float>(round)));
        next += 1'000'000;
      }
      WatchTicket(db, writer->Save(), stored);
    }));
    // Both tickets must finish within the round, because the watches are locals of this loop body
    // and the next round drops the loaded values.
    for (TicketWatch* watch : {&loaded, &stored}) {
      EXPECT_TRUE(WaitUntil([&] { return watch->done.load(); })) << round;
      EXPECT_EQ(watch->result.load(), 0) << round;
    }
    ASSERT_TRUE(RunOnDataBaseThread(db, [&] {
      EXPECT_EQ(reader->kept.size(), static_cast<size_t>(kLoadedFrames * kValuesPerFrame)) << round;
    }));
  }
  clock.join();
  // The containers and the header were given the raw stream pointer, so they go first, on the
  // database thread, and storeStream is reset only afterwards.
  ASSERT_TRUE(RunOnDataBaseThread(db, [&] {
    reader.reset();
    writer.reset();
    header.reset();
  }));
  storeStream.reset();
  FrameTest::ExpectGoodHdbFile(storePath);
  EXPECT_EQ(db.State.load(), HDB::dsClosed);
  // 25 rounds of 6 frames are 150 loads. The file was written through another database object,
  // whose statistics do not count here.
  EXPECT_EQ(db.ValueFrameStatistics.Loads.load(), static_cast<uint32_t>(kRounds * kLoadedFrames));
  EXPECT_EQ(db.ValueFrameStatistics.Fails.load(), 0u);
  // A lower bound of one write per round, since a save may need more than one.
  EXPECT_GE(db.ValueFrameStatistics.Writes.load(), static_cast<uint32_t>(kRounds));
}

}  // namespace
