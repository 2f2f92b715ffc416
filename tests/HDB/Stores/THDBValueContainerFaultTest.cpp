// A value container whose stored frame is damaged: the frame's load fails, the database turns
// fatal once, the container's load step is dropped with the other queued tickets and the
// container stays out of memory; a later save answers -204 instead of waiting for the dropped
// load forever; the values that arrived meanwhile are reported lost once when the container
// goes. The test plays the database's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace ValueContainerTest;

constexpr int64_t kChannel = 0x901;

TEST(ContainerFaults, FlippedValueByteFailsTheLoadFatallyAndLosesTheQueueOnce) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("part.hds");
  FrameTest::PumpedDataBase db;
  auto part = CreatePart(db, path);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(part->Add(Float(kChannel, kStart + i * kSecond, float(i))));
  TPChannelValueContainer* container = part->Index().GetReadContainer(kChannel, kStart);
  ASSERT_NE(container, nullptr);
  container->StopGrowing();
  AdvanceClock(db, 200 * kSecond);
  ASSERT_EQ(FlushPart(db, *part), 0);
  ASSERT_TRUE(container->UnloadFromMemory(false));
  const int64_t frame = container->GetFirstFramePosition();
  ASSERT_GT(frame, 0);
  // A byte of the stored value block, behind the frame's header.
  const int64_t at = frame + HDB::kFrameHeaderSize + 20;
  std::string byte = FrameTest::ReadBytes(part->Stream(), at, 1);
  byte[0] = static_cast<char>(byte[0] ^ 0x5A);
  ASSERT_EQ(part->Stream().WriteAt(at, byte.data(), 1), 1);

  TestSupport::ScopedRecordingLog log;
  const int load = container->LoadFromFile(0);
  ASSERT_GT(load, 0);
  // Arrives while the load is pending: queued.
  EXPECT_TRUE(container->AddValue(Float(kChannel, kStart + 50 * kSecond + kSecond / 2, 0.5f)));
  EXPECT_EQ(container->GetQueuedCount(), 1u);
  EngineTest::TicketWatch watch;
  static constexpr int64_t kNoArgument = 0;
  db.CreateCommand(load, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kNoArgument);
  db.RunAll();
  const auto failed = std::count_if(db.unpackResults.begin(), db.unpackResults.end(),
                                    [](const auto& entry) { return entry.second == HDB::HDBERR_FRAME_DECODE; });
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport), 1u);
  // The load step was dropped unrun with the tickets behind it.
  EXPECT_FALSE(watch.done.load());
  EXPECT_EQ(CountFailedSteps(log, "TPChannelValueContainer::LoadFromFileDone", HDB::HDBERR_FRAME_DECODE), 0u);
  EXPECT_FALSE(container->IsInMemory());
  EXPECT_FALSE(container->IsLoaded());
  EXPECT_EQ(container->GetQueuedCount(), 1u);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Values lost: "), 0u);
  // A save or load asked for afterwards does not wait for the dropped load forever.
  EngineTest::TicketWatch saved;
  db.CreateCommand(container->SaveToFile(0), 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&saved), &kNoArgument);
  db.RunAll();
  EXPECT_TRUE(saved.done.load());
  EXPECT_EQ(saved.result.load(), HDB::HDBERR_LOAD_LOST);
  EXPECT_EQ(container->GetLoadTicket(), 0);
  EXPECT_TRUE(container->IsModified());
  // A new load fails like the first.
  container->LoadFromFile(HDB::HDB_ORDERED_LOAD_ID);
  db.RunAll();
  EXPECT_FALSE(container->IsInMemory());
  part.reset();
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Values lost: channel 0000000000000901, 1 raw values"), 1u);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Values lost: "), 1u);
}

}  // namespace
