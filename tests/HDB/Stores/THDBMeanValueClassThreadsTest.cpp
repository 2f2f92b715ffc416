// Mean classes of a database that runs its own threads: a class destroyed on the database's
// thread once half the frames of its containers' queued loads are decoded, while the workers
// read and decode the others, ends their tickets, waits for a decoding that runs and leaves no
// memory or container behind; a class opened anew then loads every record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HDB/Stores/THDBMeanValueClass.h"
#include "support/MeanPartTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace MeanTest;
using namespace EngineTest;

constexpr int64_t kChannel = 0xC01;
constexpr int kChannels = 60;
constexpr int kRecords = 20;  // within the 22 records of a channel's first container
constexpr int kRounds = 20;

TEST(MeanClassThreads, ClassDestroyedWhileItsFramesDecode) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  {
    FrameTest::PumpedDataBase maker;
    auto part = MeanPart::Create(maker, path, kMinuteCode, 0);
    for (int i = 0; i < kRecords; ++i) {
      for (int c = 0; c < kChannels; ++c) ASSERT_TRUE(part->Add(kChannel + c, kT0 + i * kMinute + 5 * kSecond, i));
    }
    ASSERT_EQ(part->Flush(), 0);
  }
  EngineTest::Running<> running;
  auto& db = running.db;
  auto stream = std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{.readOnly = true});
  std::unique_ptr<HDB::TPHeaderFrame> header;
  EXPECT_EQ(RunAndWait(db, [&] {
    header = std::make_unique<HDB::TPHeaderFrame>(&db, stream.get(), HDB::TPHeaderFrame::kPosition);
    return header->LoadFromFile(0);
  }), 0);
  const ValueContainerTest::Counters before;
  std::unique_ptr<HDB::TPMeanValueClass> meanClass;
  const auto open = [&] {
    EXPECT_EQ(RunAndWait(db, [&] {
      meanClass = std::make_unique<HDB::TPMeanValueClass>(&db, header.get(), stream.get(), stream.get(),
                                                          MeanPart::kBegin, MeanPart::kEnd, kMinuteCode);
      return meanClass->LoadFromFile(0);
    }), 0);
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    open();
    const uint32_t decoded = db.MeanStatistics[kOneFileBlock].FrameLoads.load();
    EXPECT_TRUE(RunOnDataBaseThread(db, [&] {
      for (int c = 0; c < kChannels; ++c) {
        HDB::TPChannelMeanValueContainer* container = meanClass->GetManager()->GetReadContainer(kChannel + c, kT0);
        ASSERT_NE(container, nullptr);
        EXPECT_GT(container->LoadFromFile(HDB::HDB_ORDERED_LOAD_ID), 0);
      }
    }));
    // Half the frames decoded, the others on their way.
    EXPECT_TRUE(WaitUntil(
        [&] { return db.MeanStatistics[kOneFileBlock].FrameLoads.load() >= decoded + kChannels / 2; }));
    EXPECT_TRUE(RunOnDataBaseThread(db, [&] { meanClass.reset(); }));
    EXPECT_EQ(ValueContainerTest::Counters(), before);
  }
  open();
  EXPECT_EQ(RunAndWait(db, [&] {
    int loaded = 0;
    for (int c = 0; c < kChannels; ++c) {
      loaded = meanClass->GetManager()->GetReadContainer(kChannel + c, kT0)->LoadFromFile(loaded);
    }
    return loaded;
  }), 0);
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] {
    for (int c = 0; c < kChannels; ++c) {
      EXPECT_EQ(meanClass->GetManager()->GetReadContainer(kChannel + c, kT0)->GetRecords().size(),
                static_cast<size_t>(kRecords));
    }
    meanClass.reset();
    header.reset();
  }));
  EXPECT_EQ(ValueContainerTest::Counters().meanContainers, before.meanContainers);
}

}  // namespace
