// Value frames stored and loaded by a database that runs its own threads: the writes go through
// its IO worker, the decoding through its unpack worker.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "support/EngineTestSupport.h"
#include "support/FlushedHeader.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using namespace ValueFrameTest;
using EngineTest::RunOnDataBaseThread;
using EngineTest::RunAndWait;

constexpr int kStores = 12;
constexpr int kValuesPerStore = 250;

// Values of every type the packed records hold, in mixed states and zones, partly out of time
// order, stored store by store; stream and database gone, a new database loads the frames:
// each value arrives once, equal to the one stored, in the order the stores sorted them.
TEST(ValueFramesThroughTheEngine, EveryPackedTypeRoundTripsIntoANewDataBase) {
  EncodingTest::ScopedRecordChannels channels;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  ValueTest::Values keep;
  std::vector<TPValue*> stored;  // in the order the frames hold them
  std::vector<int64_t> positions;
  {
    EngineTest::Running<> running;
    auto stream = std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{});
    HDB::WriteFileSignature(*stream, 21, false);
    std::unique_ptr<HDB::TPHeaderFrame> header;
    std::unique_ptr<TestContainer> container;
    EXPECT_EQ(RunAndWait(running.db,
                         [&] {
                           header = TestSupport::FlushedHeader(&running.db, stream.get());
                           container = std::make_unique<TestContainer>(&running.db, stream.get());
                           return header->SaveToFile(0);
                         }),
              0);
    EncodingTest::MixedValues source(29, EncodingTest::Codec::Packed, false);
    for (int store = 0; store < kStores; ++store) {
      EXPECT_EQ(RunAndWait(running.db,
                           [&] {
                             Common::TPValueList batch;
                             for (int i = 0; i < kValuesPerStore; ++i) {
                               TPValue* value = source.Next();
                               batch.push_back(keep(TPValue::Share(value)));
                               container->Add(value);
                             }
                             batch.Sort(Common::TPValueList::ByTime);
                             stored.insert(stored.end(), batch.begin(), batch.end());
                             return container->Save();
                           }),
                0);
    }
    ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
      positions = container->Positions();
      container.reset();
      header.reset();
    }));
    EXPECT_EQ(running.db.State.load(), HDB::dsClosed);
  }
  FrameTest::ExpectGoodHdbFile(path);
  ASSERT_FALSE(positions.empty());

  EngineTest::Running<> running;
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  std::unique_ptr<TestContainer> container;
  EXPECT_EQ(RunAndWait(running.db,
                       [&] {
                         container = std::make_unique<TestContainer>(&running.db, &stream);
                         return container->Load(positions);
                       }),
            0);
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
    EXPECT_EQ(container->kept.size(), stored.size());
    for (size_t i = 0; i < std::min(container->kept.size(), stored.size()); ++i) {
      if (!EncodingTest::RoundTripEqual(*container->kept[i], *stored[i])) {
        ADD_FAILURE() << "value " << i << ": " << EncodingTest::Line(*container->kept[i]) << " stored "
                      << EncodingTest::Line(*stored[i]);
        break;
      }
    }
    EXPECT_EQ(running.db.ValueFrameStatistics.Loads.load(), positions.size());
    container.reset();
  }));
}

}  // namespace
