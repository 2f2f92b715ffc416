// The channel-configuration log of a part: frames started, filled, sized and linked, the
// configuration valid at a time, reopening, forwarding to the following part, texts in the
// written form, and every file through the independent checker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Text/CodePage1252.h"
#include "HDB/Engine/THDBGlobals.h"
#include "support/ConfigLogTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace ConfigLogTest;
using HDB::HDBObjectMemory;

// Records `count` channels (ids from `firstId`, change time kStart) into the session.
void AddChannels(Session& session, int64_t firstId, int count, const std::string& description = {}) {
  // A failed ASSERT leaves only this helper; the test that called it is marked as failed but goes
  // on.
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(session.Add(NewChannel(firstId + i, kStart, "Unknown", description)));
  }
}

// The labels of channels firstId .. firstId + count - 1 at kStart.
std::vector<std::string> Labels(int64_t firstId, int count) {
  std::vector<std::string> labels;
  // A label without a name matches the name "Unknown" that AddChannels gives, and it does not show
  // the description, so the same labels also fit channels recorded with long descriptions.
  for (int i = 0; i < count; ++i) labels.push_back(Label(firstId + i, kStart));
  return labels;
}

// What the chain holds and what the checker prints of it equal what the test recorded.
void ExpectRecords(const std::string& path, const std::vector<std::string>& expected) {
  // Order counts in both comparisons: the records must lie in the chain in the order the test
  // recorded them. A configuration that was replaced in memory is still expected here, because its
  // record stays in the file.
  EXPECT_EQ(ChainRecords(path), expected);
  EXPECT_EQ(CheckedConfigs(path), expected);
}

TEST(ConfigLog, NewSingleFileLogWritesFrameZeroBehindTheHeaderAndNamesIt) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    ASSERT_EQ(session.loadResult, 0);
    EXPECT_TRUE(session.log->IsReady());
    // Read after the load, so the log's own kObjectBytes are already in it and the difference
    // below is the cost of the two channels alone.
    const int64_t withLog = HDBObjectMemory.load();
    EXPECT_EQ(session.log->GetAccountedBytes(), TPConfigLog::kObjectBytes);
    AddChannels(session, 1, 2);
    const int64_t stored = 2 * (TPConfigLog::kChannelEntryBytes + kDefaultRecordSize + TPConfigLog::kConfigBytes);
    EXPECT_EQ(HDBObjectMemory.load() - withLog, stored);
    EXPECT_EQ(session.log->GetAccountedBytes(), TPConfigLog::kObjectBytes + stored);
    EXPECT_EQ(session.Save(), 0);
    const TPConfigLogFrame& frame = session.Current();
    EXPECT_EQ(frame.GetPosition(), kFirstFramePosition);
    EXPECT_EQ(frame.GetMaximumSize(), 8128u);
    // 64 bytes ahead of the first record plus 2 * 239 bytes of records make 542, which leaves 8128
    // - 542 = 7586 bytes of room.
    EXPECT_EQ(frame.GetCurrentSize(), 542);
    EXPECT_EQ(frame.GetRoom(), 7586);
    EXPECT_EQ(session.part.header->Fields().FirstConfigLogPosition, kFirstFramePosition);
    // With a single frame in the chain, the one link counted is the file header's pointer to frame
    // 0, and the save has written it.
    EXPECT_EQ(session.db.ConfigLogStatistics.Links.load(), 1u);
    EXPECT_EQ(session.db.ConfigLogStatistics.LinksWritten.load(), 1u);
    const int64_t before = HDBObjectMemory.load();
    session.log.reset();
    // Destroying the log must give back the bytes of its channels as well as its own; otherwise
    // the global count would grow with each log opened and closed.
    EXPECT_EQ(HDBObjectMemory.load(), before - TPConfigLog::kObjectBytes - stored);
  }
  EXPECT_EQ(FirstChainPosition(path), kFirstFramePosition);
  const std::vector<SPFileFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].header.MaximumSize, 8128u);
  EXPECT_EQ(chain[0].header.UsedSize, 542);
  EXPECT_EQ(chain[0].header.FrameNumber, 0);
  EXPECT_EQ(chain[0].header.Full, 0);
  ExpectRecords(path, Labels(1, 2));
}

// Three default records need 64 + 3 * 239 = 781 bytes, and the saved frame has 784, the next
// multiple of 16. The 3 bytes left hold no further record, so the fourth channel needs a new
// frame. Two channels before the first save, as in the test above, leave frame 0 open at 8128
// bytes.
TEST(ConfigLog, ThreeChannelsBeforeTheFirstSaveCloseFrameZeroAndAFourthStartsFrameOne) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    AddChannels(session, 1, 3);
    EXPECT_EQ(session.Save(), 0);
    // This reference is used again after frame 1 has become the current frame, so the log has to
    // keep earlier frames alive at the same address.
    TPConfigLogFrame& frame0 = session.Current();
    EXPECT_EQ(frame0.GetMaximumSize(), 784u);
    EXPECT_TRUE(frame0.IsFull());
    AddChannels(session, 4, 1);
    TPConfigLogFrame& frame1 = session.Current();
    ASSERT_NE(&frame1, &frame0);
    EXPECT_EQ(frame1.GetMaximumSize(), 8128u);
    EXPECT_EQ(frame1.GetFrameNumber(), 1);
    // Frame 1 has no place in the file until it is saved, so frame 0 cannot point to it yet. The
    // save places it directly behind frame 0, at 352 + 784 = 1136, and writes that position into
    // frame 0's header.
    EXPECT_EQ(frame0.GetNextFrame(), 0);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(frame1.GetPosition(), 1136);
    EXPECT_EQ(session.log->GetOpenLinkCount(), 0u);
  }
  const std::vector<SPFileFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].header.Full, 1);
  EXPECT_EQ(chain[0].header.UsedSize, 64 + 3 * kDefaultRecordSize);
  EXPECT_EQ(chain[0].header.NextFrame, 1136);
  EXPECT_EQ(chain[1].position, 1136);
  EXPECT_EQ(chain[1].header.FrameNumber, 1);
  ExpectRecords(path, Labels(1, 4));
}

struct SPGrowthCase {
  const char* name;
  bool multiPart;
  std::vector<uint32_t> sizes;  // of frames 1, 2, ...
};

TEST(ConfigLog, FramesDoubleInSizeUpToTheirCap) {
  // The last size stands twice in each row to show that growth stops: single files double from
  // 8128 up to 16 times that, 130048, and multi-part files from 65472 up to 8 times that, 523776.
  const SPGrowthCase cases[] = {
      {"single file", false, {8128, 16256, 32512, 65024, 130048, 130048}},
      {"multi-part", true, {65472, 130944, 261888, 523776, 523776}},
  };
  // Records of 2,239 bytes fill the frames quickly.
  const std::string description(2000, 'd');
  for (const SPGrowthCase& growth : cases) {
    SCOPED_TRACE(growth.name);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("plant.hds");
    std::vector<std::string> recorded;
    {
      Session session(path, true, growth.multiPart);
      // Only two records go in before the first save, because a third would close frame 0 at its
      // used size instead of leaving it open to be filled.
      AddChannels(session, 1, 2, description);
      EXPECT_EQ(session.Save(), 0);
      int64_t id = 3;
      std::vector<uint32_t> sizes;
      while (sizes.size() < growth.sizes.size()) {
        // A new frame shows only in the address of the current frame changing. Most additions
        // leave it as it is; the one that no longer fits starts the next frame, whose size is then
        // noted and saved.
        const TPConfigLogFrame* before = &session.Current();
        ASSERT_TRUE(session.Add(NewChannel(id++, kStart, "Unknown", description)));
        if (&session.Current() != before) {
          sizes.push_back(session.Current().GetMaximumSize());
          EXPECT_EQ(session.Save(), 0);
        }
      }
      EXPECT_EQ(session.Save(), 0);
      EXPECT_EQ(sizes, growth.sizes);
      // The loop leaves id at the next unused number, so channels 1 to id - 1 have been recorded.
      recorded = Labels(1, static_cast<int>(id - 1));
    }
    const std::vector<SPFileFrame> chain = ChainOf(path);
    ASSERT_EQ(chain.size(), growth.sizes.size() + 1);
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(chain[i].header.FrameNumber, static_cast<int16_t>(i));
      if (i > 0) {
        EXPECT_EQ(chain[i].header.MaximumSize, growth.sizes[i - 1]);
      }
    }
    ExpectRecords(path, recorded);
  }
}

TEST(ConfigLog, EqualConfigurationAppendsNothingAndADifferentOneWinsAfterReopening) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    ASSERT_TRUE(session.Add(NewChannel(7, kStart, "first")));
    EXPECT_EQ(session.Save(), 0);
    const int64_t memory = session.log->GetAccountedBytes();
    const uint32_t added = session.db.ConfigLogStatistics.LogConfigsAdded.load();
    TPChannel* equal = NewChannel(7, kStart, "first");
    // AddChannelConfig takes over the caller's reference when it accepts a configuration. Without
    // this second reference the object could be gone before its count is read; a count of 1
    // afterwards means the log kept none.
    equal->AddReference();  // the test's own, to see that the log released its reference
    EXPECT_TRUE(session.log->AddChannelConfig(equal));
    EXPECT_EQ(equal->RefCount.load(), 1);
    Release(equal);
    EXPECT_FALSE(session.log->IsModified());
    EXPECT_EQ(session.Current().GetPendingCount(), 0u);
    EXPECT_EQ(session.db.ConfigLogStatistics.LogConfigsAdded.load(), added);
    EXPECT_EQ(session.log->GetAccountedBytes(), memory);

    ASSERT_TRUE(session.Add(NewChannel(7, kStart, "second")));
    EXPECT_EQ(session.NameAt(7, kStart), "second");
    EXPECT_EQ(session.Current().GetPendingCount(), 1u);
    // The change time is the same, so the new configuration takes the old one's place in memory
    // and only the difference in length is accounted, not a whole second configuration.
    EXPECT_EQ(session.log->GetAccountedBytes(), memory + 1);  // "second" is one byte longer
    EXPECT_EQ(session.Save(), 0);
  }
  // The file is only appended to, so both records are still there. On loading, the later record
  // for the same channel and change time wins, which leaves one channel named "second".
  ExpectRecords(path, {Label(7, kStart, "first"), Label(7, kStart, "second")});
  Session reopened(path, false);
  ASSERT_EQ(reopened.loadResult, 0);
  EXPECT_EQ(reopened.NameAt(7, kStart), "second");
  EXPECT_EQ(reopened.log->GetChannelCount(), 1);
}

TEST(ConfigLog, ConfigurationValidAtATimeIsTheLatestNotLater) {
  TestSupport::TempDir dir;
  Session session(dir.Path("plant.hds"));
  // Recorded out of time order, with the middle one first, so the answers below depend on the
  // change times and not on the order of arrival.
  ASSERT_TRUE(session.Add(NewChannel(5, kStart + 20 * kSecond, "b")));
  ASSERT_TRUE(session.Add(NewChannel(5, kStart + 10 * kSecond, "a")));
  ASSERT_TRUE(session.Add(NewChannel(5, kStart + 30 * kSecond, "c")));
  const struct {
    int64_t channel;
    int64_t time;
    const char* name;
  } cases[] = {
      {5, kStart, "a"},                         // before the first: the first
      {5, kStart + 10 * kSecond, "a"},          // at a change time: that one
      {5, kStart + 20 * kSecond - 1, "a"},      // just before the next
      {5, kStart + 20 * kSecond, "b"},
      {5, kStart + 25 * kSecond, "b"},
      {5, kStart + 30 * kSecond, "c"},
      {5, kStart + 3600 * kSecond, "c"},        // after the last: the last
      {6, kStart + 20 * kSecond, "-"},          // unknown channel: none
  };
  for (const auto& query : cases) {
    EXPECT_EQ(session.NameAt(query.channel, query.time), query.name) << query.channel << " at " << query.time;
  }
  EXPECT_TRUE(session.log->HasChannelConfig(5));
  EXPECT_FALSE(session.log->HasChannelConfig(6));
  EXPECT_EQ(session.log->GetChannelCount(), 1);
  EXPECT_EQ(session.log->GetChannelId(0), 5);
  // An index past the last channel gives 0 and not an error.
  EXPECT_EQ(session.log->GetChannelId(1), 0);
}

TEST(ConfigLog, QueriesAnswerNothingAndConfigurationsAreRefusedBeforeTheLoadHasFinished) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    AddChannels(session, 1, 3);
    EXPECT_EQ(session.Save(), 0);
  }
  RecordingDataBase db;
  TestPart part(db, path, false);
  // Runs what opening the part has queued, so that the log's own load is the only work still
  // waiting below.
  db.RunAll();
  TPConfigLog log(&db, &part);
  const int loading = log.LoadFromFile(0);
  // A positive result is the ticket of a load that has not finished. Nothing runs it until Finish,
  // so the checks in between see the log in its loading state.
  ASSERT_GT(loading, 0);
  EXPECT_FALSE(log.IsReady());
  EXPECT_EQ(log.GetChannelCount(), 0);
  EXPECT_EQ(log.GetChannelId(0), 0);
  EXPECT_FALSE(log.HasChannelConfig(1));
  EXPECT_EQ(log.GetChannelConfig(1, At(kStart)), nullptr);
  TPChannel* refused = NewChannel(9, kStart);
  EXPECT_FALSE(log.AddChannelConfig(refused));
  // A refused configuration still belongs to the caller, unlike an accepted one, so the test has
  // to release it.
  Release(refused);
  EXPECT_EQ(Finish(db, loading), 0);
  EXPECT_TRUE(log.IsReady());
  EXPECT_EQ(log.GetChannelCount(), 3);
  EXPECT_TRUE(log.HasChannelConfig(1));
}

// Fills frames until the chain has `frames` frames; the ids recorded.
int64_t FillFrames(Session& session, size_t frames, int64_t nextId, const std::string& description) {
  // Frame 0 exists already when this is called, so the count starts at 1.
  size_t count = 1;
  while (count < frames || session.Current().GetRoom() > 20000) {
    const TPConfigLogFrame* before = &session.Current();
    EXPECT_TRUE(session.Add(NewChannel(nextId++, kStart, "Unknown", description)));
    if (&session.Current() != before) {
      ++count;
      // For a chain of 4 this is the way out: filling stops as soon as the fourth frame has its
      // first record, which leaves nearly all of that frame free for the caller.
      if (count == frames) break;
    }
  }
  return nextId;
}

TEST(ConfigLog, FourFrameChainReopensWhollyAndTakesFurtherConfigurationsIntoTheFourthFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string description(1000, 'x');
  int64_t nextId = 1;
  {
    Session session(path);
    AddChannels(session, nextId, 2, description);
    nextId += 2;
    EXPECT_EQ(session.Save(), 0);
    nextId = FillFrames(session, 4, nextId, description);
    EXPECT_EQ(session.Save(), 0);
  }
  ASSERT_EQ(ChainOf(path).size(), 4u);
  const int64_t fourth = ChainOf(path).back().position;
  {
    Session reopened(path, false);
    ASSERT_EQ(reopened.loadResult, 0);
    // The ids run from 1 without a gap, so the number of channels is one less than the next id.
    EXPECT_EQ(reopened.log->GetChannelCount(), nextId - 1);
    EXPECT_EQ(reopened.db.ConfigLogStatistics.FrameLoads.load(), 4u);
    EXPECT_EQ(reopened.Current().GetPosition(), fourth);
    const int64_t room = reopened.Current().GetRoom();
    // Each record has 239 + 1000 = 1239 bytes. Both must fit into the fourth frame, or the checks
    // below would meet a fifth.
    ASSERT_GT(room, 2 * 1239);
    AddChannels(reopened, nextId, 2, description);
    EXPECT_EQ(reopened.Current().GetPosition(), fourth);
    EXPECT_EQ(reopened.Save(), 0);
    EXPECT_EQ(reopened.Current().GetRoom(), room - 2 * 1239);
    nextId += 2;
  }
  const std::vector<SPFileFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain.back().position, fourth);
  std::vector<std::string> recorded;
  for (int64_t id = 1; id < nextId; ++id) recorded.push_back(Label(id, kStart));
  ExpectRecords(path, recorded);
}

TEST(ConfigLog, MultiPartHandsTheNewestRecordedConfigurationOnToTheFollowingPart) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hdp");
  {
    Session session(path, true, true);
    ASSERT_TRUE(session.Add(NewChannel(3, kStart + 10 * kSecond, "newest")));
    ASSERT_EQ(session.db.handedOn.size(), 1u);
    const RecordingDataBase::SPHandedOn& handed = session.db.handedOn[0];
    EXPECT_EQ(handed.channel, 3);
    EXPECT_EQ(handed.changeTime, kStart + 10 * kSecond);
    EXPECT_EQ(handed.group, 0x12345678);
    // The following part gets the configuration as of the first count after this part's end, not
    // with its original change time, which is handed on separately.
    EXPECT_EQ(handed.time.count, kPartEnd + 1);
    EXPECT_EQ(handed.time.flags, TPUTCTime::FlagValid);
    EXPECT_EQ(handed.time.zone, 0);
    EXPECT_EQ(handed.time.daylight, 0);
    // The channel already has a later configuration, so this one is recorded in this part but is
    // not its newest and is not handed on.
    ASSERT_TRUE(session.Add(NewChannel(3, kStart, "older")));
    EXPECT_EQ(session.db.handedOn.size(), 1u);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.Current().GetMaximumSize(), 65472u);
  }
  Session reopened(path, false, true);
  ASSERT_EQ(reopened.loadResult, 0);
  EXPECT_TRUE(reopened.db.handedOn.empty());  // loading hands nothing on
  EXPECT_EQ(reopened.NameAt(3, kStart + 20 * kSecond), "newest");
}

TEST(ConfigLog, TextsAreWrittenInWindows1252) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    ASSERT_TRUE(session.Add(NewChannel(1, kStart, "K\xC3\xA4ltemaschine")));  // "ä"
    ASSERT_TRUE(session.Add(NewChannel(2, kStart, "\xCE\xA9-Sensor")));       // "Ω"
    EXPECT_EQ(session.Save(), 0);
    // The size counts bytes as written, one per character: 13 for the first name and 8 for the
    // second, each in place of the 7 of "Unknown". That gives 64 + 245 + 240 = 549. In UTF-8 each
    // name would take one byte more.
    EXPECT_EQ(session.Current().GetCurrentSize(), 64 + (kDefaultRecordSize + 13 - 7) + (kDefaultRecordSize + 8 - 7));
  }
  const std::vector<SPFileFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_NE(chain[0].payload.find("K\xE4ltemaschine"), std::string::npos);
  // Windows-1252 has no omega, so the record holds a question mark and the original letter cannot
  // be read back.
  EXPECT_NE(chain[0].payload.find("?-Sensor"), std::string::npos);
  ExpectRecords(path, {Label(1, kStart, "K\xC3\xA4ltemaschine"), Label(2, kStart, "?-Sensor")});
}

TEST(ConfigLog, ConfigurationThatDiffersOnlyInWhatItsRecordCannotHoldIsEqualAfterReopening) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string omega = "\xCE\xA9-Sensor";
  {
    Session session(path);
    ASSERT_TRUE(session.Add(NewChannel(2, kStart, omega)));
    EXPECT_EQ(session.Save(), 0);
  }
  const int32_t used = ChainOf(path).at(0).header.UsedSize;
  {
    Session reopened(path, false);
    ASSERT_EQ(reopened.loadResult, 0);
    EXPECT_EQ(reopened.NameAt(2, kStart), "?-Sensor");
    // The log now holds "?-Sensor", so comparing the texts as given would find a difference and
    // append the same record again after every reopening. The configuration counts as equal
    // because its written form is.
    EXPECT_TRUE(reopened.log->AddChannelConfig(NewChannel(2, kStart, omega)));
    EXPECT_FALSE(reopened.log->IsModified());
    EXPECT_EQ(reopened.Save(), 0);
  }
  EXPECT_EQ(ChainOf(path).at(0).header.UsedSize, used);
  ExpectRecords(path, {Label(2, kStart, "?-Sensor")});
}

// If the room were taken from the size already in the file, records added during a write would be
// accepted beyond the frame's maximum and the next encoding would fail. The error counter, the
// logged texts and the complete chain together show that this does not happen.
TEST(ConfigLog, WhileAWriteIsInFlightTheRoomCountsWhatItWillWrite) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string description(500, 'y');
  int64_t id = 1;
  TestSupport::ScopedRecordingLog logged;
  {
    Session session(path);
    AddChannels(session, id, 2, description);
    id += 2;
    EXPECT_EQ(session.Save(), 0);
    // The IO steps do not run (the test plays the IO thread): each save leaves its write in
    // flight while further configurations arrive, more than the size now in the file leaves
    // room for.
    std::vector<int> saves;
    // Each round adds 4 records of 739 bytes, 2956 in all. Together with the first two, 50 records
    // or 36950 bytes are recorded, far more than one frame of 8128 holds.
    for (int round = 0; round < 12; ++round) {
      AddChannels(session, id, 4, description);
      id += 4;
      saves.push_back(session.log->SaveToFile(0));
    }
    // Only here do the queued writes run, one save after the other; the further save then covers
    // anything that is still pending.
    for (const int save : saves) EXPECT_EQ(Finish(session.db, save), 0);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.db.State.load(), HDB::dsClosed);
    EXPECT_EQ(session.db.FrameStatistics.EncodeErrors.load(), 0u);
  }
  for (const std::string& text : logged.Texts()) EXPECT_EQ(text.find("encodeing"), std::string::npos) << text;
  EXPECT_GE(ChainOf(path).size(), 3u);
  std::vector<std::string> recorded;
  for (int64_t i = 1; i < id; ++i) recorded.push_back(Label(i, kStart));
  ExpectRecords(path, recorded);
  Session reopened(path, false);
  EXPECT_EQ(reopened.log->GetChannelCount(), id - 1);
}

TEST(ConfigLog, LargeRecordStartsAFrameOfItsOwnSize) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    AddChannels(session, 1, 2);
    EXPECT_EQ(session.Save(), 0);
    ASSERT_TRUE(session.Add(NewChannel(3, kStart, "Unknown", std::string(20000, 'L'))));
    EXPECT_EQ(session.Current().GetFrameNumber(), 1);
    // The record of 20239 bytes and the 64 ahead of it make 20303, rounded up to a multiple of 16.
    // The usual 8128 bytes for frame 1 would not hold it.
    EXPECT_EQ(session.Current().GetMaximumSize(), 20304u);
    EXPECT_EQ(session.Save(), 0);
  }
  const std::vector<SPFileFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].header.MaximumSize, 20304u);
  EXPECT_EQ(chain[1].header.UsedSize, 64 + kDefaultRecordSize + 20000);
  ExpectRecords(path, Labels(1, 3));
  Session reopened(path, false);
  // The labels compared above say nothing of the description, so the long text is read back here.
  // The configuration returned carries a reference that the test must release.
  TPChannel* large = reopened.log->GetChannelConfig(3, At(kStart));
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->Description, std::string(20000, 'L'));
  Release(large);
}

}  // namespace
