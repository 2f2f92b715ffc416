// The configuration log under failing writes and damaged chains: refused and failed writes are
// retried without loss or duplicates, a lasting failure is fatal once, a chain that loops or a
// load whose wait failed leaves the log not ready, and a log destroyed with a pending link
// leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ConfigLogTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace ConfigLogTest;

constexpr char kUsedSizeLine[] = "UsedSize";

// Records channels from `id` on until the session starts a new frame; the next id.
int64_t AddUntilNewFrame(Session& session, int64_t id) {
  // The current frame is recognised by its address. The record that makes it change is already in
  // the new frame, so that frame is never empty and the returned id is the first unused one.
  const TPConfigLogFrame* before = &session.Current();
  while (&session.Current() == before) {
    EXPECT_TRUE(session.Add(NewChannel(id++, kStart)));
  }
  return id;
}

std::vector<std::string> LabelsUpTo(int64_t end) {
  std::vector<std::string> labels;
  // `end` is exclusive: 4 gives the labels of channels 1, 2 and 3.
  for (int64_t id = 1; id < end; ++id) labels.push_back(Label(id, kStart));
  return labels;
}

// The file's chain has `frames` frames numbered from 0 and holds channels 1 .. end - 1 once
// each, in order; a reopened log knows them all.
void ExpectEveryConfigurationOnce(const std::string& path, size_t frames, int64_t end) {
  const std::vector<SPFileFrame> chain = ChainOf(path);
  // A wrong length stops the helper here, before frame numbers and records are compared.
  ASSERT_EQ(chain.size(), frames);
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i].header.FrameNumber, static_cast<int16_t>(i));
  // Comparing whole vectors makes a lost, doubled or swapped record fail alike, which a count
  // would not.
  EXPECT_EQ(ChainRecords(path), LabelsUpTo(end));
  EXPECT_EQ(CheckedConfigs(path), LabelsUpTo(end));
  Session reopened(path, false);
  EXPECT_EQ(reopened.log->GetChannelCount(), end - 1);
}

size_t CountContaining(const TestSupport::RecordingLog& log, const std::string& part) {
  size_t count = 0;
  // Adds 1 for each text that contains the part, however often it occurs in that text.
  for (const std::string& text : log.Texts()) count += text.find(part) != std::string::npos;
  return count;
}

TEST(ConfigLogFaults, RefusedLinkWriteIsRetriedAndTheChainLinksEveryFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  TestSupport::ScopedRecordingLog logged;
  int64_t id = 4;
  {
    Session session(path);
    // Channels 1 to 3 are saved first, so frame 0 is already in the file when its link to frame 1
    // falls due.
    for (int64_t first = 1; first < 4; ++first) ASSERT_TRUE(session.Add(NewChannel(first, kStart)));
    ASSERT_EQ(session.Save(), 0);
    TPConfigLogFrame* frame0 = &session.Current();
    id = AddUntilNewFrame(session, id);
    TPConfigLogFrame* frame1 = &session.Current();
    // Room is noted before the refused save. Both frames must show the same values afterwards, or
    // the retry would start from a wrong fill level.
    const int64_t room0 = frame0->GetRoom();
    const int64_t room1 = frame1->GetRoom();
    frame0->RefuseNextWrite(HDB::HDBERR_FRAME_NO_TARGET);
    EXPECT_EQ(session.Save(), HDB::HDBERR_FRAME_NO_TARGET);
    EXPECT_EQ(frame0->GetRoom(), room0);
    EXPECT_EQ(frame1->GetRoom(), room1);
    // Read from the stream and not from the frame object, so a link that exists only in memory
    // cannot hide what the file holds.
    EXPECT_EQ(FrameTest::ReadBytes(*session.part.stream, kFirstFramePosition + 16, 8), std::string(8, '\0'));
    EXPECT_EQ(session.log->GetOpenLinkCount(), 1u);
    // Adding goes on while the link from frame 0 is still open, so the next save has to complete
    // the links 0 to 1 and 1 to 2.
    id = AddUntilNewFrame(session, id);  // frame 1 fills, frame 2 starts
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.log->GetOpenLinkCount(), 0u);
    // A refused write is not fatal: the state has not become dsFatalError.
    EXPECT_EQ(session.db.State.load(), HDB::dsClosed);
  }
  EXPECT_EQ(CountContaining(logged, kUsedSizeLine), 0u);
  ExpectEveryConfigurationOnce(path, 3, id);
}

TEST(ConfigLogFaults, RefusedWritesLeaveNoLinkUntilTheRetryWritesEverythingOnce) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  TestSupport::ScopedRecordingLog logged;
  int64_t id = 3;
  {
    Session session(path);
    ASSERT_TRUE(session.Add(NewChannel(1, kStart)));
    ASSERT_TRUE(session.Add(NewChannel(2, kStart)));
    TPConfigLogFrame* frame0 = &session.Current();
    // The very first write of the frame is refused, so the file header must not point to it yet,
    // and both records stay pending.
    frame0->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(session.Save(), HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(session.part.header->Fields().FirstConfigLogPosition, 0);
    EXPECT_FALSE(frame0->IsWritten());
    EXPECT_EQ(frame0->GetPendingCount(), 2u);
    // Nothing was added since the refusal; this save writes the two pending records, and only now
    // does the header get the position of the first frame.
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.part.header->Fields().FirstConfigLogPosition, kFirstFramePosition);

    ASSERT_TRUE(session.Add(NewChannel(id++, kStart)));
    const int64_t room = frame0->GetRoom();
    frame0->RefuseNextWrite(HDB::HDBERR_FRAME_NO_TARGET);
    EXPECT_EQ(session.Save(), HDB::HDBERR_FRAME_NO_TARGET);
    EXPECT_EQ(frame0->GetRoom(), room);
    // Only the two records already written count in the size; channel 3, whose write was refused,
    // is not included.
    EXPECT_EQ(frame0->GetCurrentSize(), 64 + 2 * kDefaultRecordSize);

    id = AddUntilNewFrame(session, id);
    TPConfigLogFrame* frame1 = &session.Current();
    // Here the target of the link is refused. Frame 0 must then keep 0 as its next frame, in
    // memory and in the stream, or the chain would lead to a frame that was never written.
    frame1->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(session.Save(), HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(frame0->GetNextFrame(), 0);
    EXPECT_EQ(HeaderAtStream(*session.part.stream, kFirstFramePosition).NextFrame, 0);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.log->GetOpenLinkCount(), 0u);
  }
  EXPECT_EQ(CountContaining(logged, kUsedSizeLine), 0u);
  ExpectEveryConfigurationOnce(path, 2, id);
}

TEST(ConfigLogFaults, LastingWriteFailureIsFatalOnceAndTheLogGoesCleanly) {
  TestSupport::TempDir dir;
  // Retries call this function to wait; the empty one keeps the test fast. The previous function
  // is put back at the end because the setting is global.
  const HDB::TPRetrySleep sleep = HDB::SetFrameRetrySleep([](unsigned) {});
  TestSupport::ScopedRecordingLog logged;
  {
    Session session(dir.Path("plant.hds"));
    ASSERT_TRUE(session.Add(NewChannel(1, kStart)));
    ASSERT_TRUE(session.Add(NewChannel(2, kStart)));
    // Enough failures in a row that the retries run out and the error becomes fatal.
    session.part.stream->failingWrites = 1000;
    EXPECT_EQ(session.Save(), kDropped);  // the fatal error drops the tickets behind the write
    EXPECT_EQ(session.db.State.load(), HDB::dsFatalError);
    size_t failedWrites = 0;
    // Just one ticket carries the write error itself; the save reports kDropped, as its ticket was
    // dropped behind the failed one.
    for (const auto& [ticket, result] : session.db.ioResults) failedWrites += result == HDB::HDBERR_FRAME_WRITE;
    EXPECT_EQ(failedWrites, 1u);
    EXPECT_EQ(session.log->GetOpenLinkCount(), 1u);
    // The session is destroyed at the end of this block, with writes working again.
    session.part.stream->failingWrites = 0;
  }
  HDB::SetFrameRetrySleep(sleep);
  EXPECT_EQ(ValueFrameTest::CountStarting(logged, ValueFrameTest::kFatalReport), 1u);
}

TEST(ConfigLogFaults, LogDestroyedWithAPendingLinkRunsNoStepAfterwards) {
  TestSupport::TempDir dir;
  Session session(dir.Path("plant.hds"));
  for (int64_t id = 1; id <= 4; ++id) ASSERT_TRUE(session.Add(NewChannel(id, kStart)));
  // SaveToFile is called directly, so the tickets are queued but have not run, and the link ticket
  // is still pending when the log is destroyed.
  EXPECT_GT(session.log->SaveToFile(0), 0);
  EXPECT_GT(session.log->GetLinkTicket(), 0);
  session.log.reset();
  // Runs what is still queued after the log is gone. A link step left over would show as a written
  // link, a changed header position or a remaining table entry.
  session.db.RunAll();
  EXPECT_EQ(session.db.ConfigLogStatistics.LinksWritten.load(), 0u);
  EXPECT_EQ(session.part.header->Fields().FirstConfigLogPosition, 0);
  EXPECT_TRUE(session.db.AllTablesEmpty());
}

TEST(ConfigLogFaults, ChainThatPointsBackEndsTheLoadWithOneReport) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string record = OracleRecord(13);
  ASSERT_FALSE(record.empty());
  // The last value of each entry is the index of the next frame: frame 0 leads to 1 and frame 1
  // back to 0, so the chain never ends by itself.
  WriteForeignFile(path, {{record, 1024, false, false, false, 1}, {record, 1024, false, false, false, 0}});
  TestSupport::ScopedRecordingLog logged;
  Session session(path, false);
  EXPECT_EQ(session.loadResult, kDropped);  // the fatal error drops the tickets behind the load
  // The decoding failure's report names the frame the chain points back to.
  EXPECT_EQ(CountContaining(logged, "Error while decoding from file"), 1u);
  EXPECT_EQ(CountContaining(logged, "type 5, position 352"), 1u);
  // Records decoded before the loop was noticed do not count: the log is neither ready nor loaded.
  EXPECT_FALSE(session.log->IsReady());
  EXPECT_FALSE(session.log->IsLoaded());
  EXPECT_EQ(session.db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(ValueFrameTest::CountStarting(logged, ValueFrameTest::kFatalReport), 1u);
}

TEST(ConfigLogFaults, LoadWhoseWaitFailedLeavesTheLogNotReady) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    // Writes a good file with one channel first, so the load below can fail only through the
    // ticket it waits for.
    Session session(path);
    ASSERT_TRUE(session.Add(NewChannel(1, kStart)));
    EXPECT_EQ(session.Save(), 0);
  }
  // Built by hand because the load must get a wait ticket of the test's choosing. The database is
  // declared first and so outlives the part and the log that point to it.
  RecordingDataBase db;
  TestPart part(db, path, false);
  db.RunAll();
  TPConfigLog log(&db, &part);
  EXPECT_EQ(LoadBehindFailedWait(db, [&](int wait) { return log.LoadFromFile(wait); }), HDB::HDBERR_FRAME_READ);
  EXPECT_FALSE(log.IsReady());
  EXPECT_FALSE(log.IsLoaded());
  // Zero although the file holds one channel: nothing was taken over from it.
  EXPECT_EQ(log.GetChannelCount(), 0);
  TPChannel* refused = NewChannel(2, kStart);
  EXPECT_FALSE(log.AddChannelConfig(refused));
  // The log refused the channel and did not take it over, so the test releases it itself.
  Release(refused);
}

}  // namespace
