// The no-mean store under faults and foreign frames: damaged blocks and chains that point back
// end the load with one report, refused writes are written and linked by the next save without
// loss or duplicates, values arriving while writes are in flight never overfill a frame, a load
// whose wait failed or a part without its mean file leaves the store not ready, and a frame
// whose texts are UTF-8 takes no further value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/NoMeanTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace NoMeanTest;

size_t CountContaining(const TestSupport::RecordingLog& log, const std::string& part) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) count += text.find(part) != std::string::npos;
  return count;
}

// Changes the header of the frame at `position` and makes its CRC right again.
template <class Change>
void PatchHeader(const std::string& path, int64_t position, Change&& change) {
  HDB::SPFrameHeader header = ConfigLogTest::HeaderAt(path, position);
  change(header);
  header.HeaderCrc = 0;
  header.HeaderCrc = Crc32Update(&header, HDB::kFrameHeaderSize, kCrc32Start);
  FrameTest::WriteBytes(path, position, std::string(reinterpret_cast<const char*>(&header), sizeof header));
}

// The file's chain holds markers 0 .. end - 1 once each, in order, the checker's values are
// `added` (unless empty), and a reopened store has them.
void ExpectEveryValueOnce(const std::string& path, int end, const TPHeldLines& added = {}) {
  EXPECT_EQ(ChainLabels(path), MarkerLabels(0, end));
  EXPECT_EQ(ExpectCheckerAgrees(path, added).values.size(), static_cast<size_t>(end));
  Session reopened(path, false);
  EXPECT_EQ(reopened.loadResult, 0);
  EXPECT_EQ(reopened.store->GetValueCount(), static_cast<size_t>(end));
}

TEST(NoMeanStoreFaults, BadBlockCrcFailsTheLoadOnceAndKeepsTheValuesBefore) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path, true, 23, 23);
    AddMarkers(session, 0, 2);
    EXPECT_EQ(session.Save(), 0);
    AddMarkers(session, 2, 4);
    EXPECT_EQ(session.Save(), 0);
  }
  const std::vector<std::string> runs = RecordRuns(ChainOf(path).at(0));
  ASSERT_EQ(runs.size(), 2u);
  // A byte of the second block's records.
  FrameTest::FlipByte(path, kFirstFramePosition + HDB::kFrameHeaderSize + 8 + runs[0].size() + 8 + 1);
  TestSupport::ScopedRecordingLog logged;
  Session session(path, false, 23, 23);
  EXPECT_EQ(session.loadResult, kDropped);  // the fatal error drops the tickets behind the load
  EXPECT_FALSE(session.store->IsReady());
  EXPECT_FALSE(session.store->IsLoaded());
  EXPECT_EQ(ValueFrameTest::CountStarting(logged, ValueFrameTest::kFatalReport), 1u);
  EXPECT_EQ(CountContaining(logged, "type 8, position 352"), 1u);
  EXPECT_EQ(session.At(kChannelA, kStart), Label(kChannelA, kStart, "m0"));
  EXPECT_EQ(session.At(kChannelA, kStart + kSecond), Label(kChannelA, kStart + kSecond, "m1"));
  EXPECT_EQ(session.store->GetValueCount(), 2u);
  TPValue* refused = Marker(kChannelA, kStart + 9 * kSecond, "late");
  EXPECT_FALSE(session.store->AddValue(refused));
  TPValue::Release(refused);
}

TEST(NoMeanStoreFaults, ChainThatPointsBackEndsTheLoadWithOneReport) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    AddUntilNewFrame(session, 0, std::string(1500, 'i'));
    EXPECT_EQ(session.Save(), 0);
  }
  const std::vector<SPChainFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 2u);
  PatchHeader(path, chain[1].position, [](HDB::SPFrameHeader& header) { header.NextFrame = kFirstFramePosition; });
  TestSupport::ScopedRecordingLog logged;
  Session session(path, false);
  EXPECT_EQ(session.loadResult, kDropped);
  EXPECT_EQ(session.store->GetFrameCount(), 2u);
  EXPECT_FALSE(session.store->IsReady());
  EXPECT_FALSE(session.store->IsLoaded());
  EXPECT_EQ(CountContaining(logged, "Error while decoding from file"), 1u);
  EXPECT_EQ(CountContaining(logged, "type 8, position 352"), 1u);
  EXPECT_EQ(ValueFrameTest::CountStarting(logged, ValueFrameTest::kFatalReport), 1u);
}

TEST(NoMeanStoreFaults, FrameNumberThatDiffersFromItsPlaceIsLoggedAndTheChainLoads) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  WriteMarkerFile(path, 2);
  PatchHeader(path, kFirstFramePosition, [](HDB::SPFrameHeader& header) { header.FrameNumber = 7; });
  TestSupport::ScopedRecordingLog logged;
  Session session(path, false);
  EXPECT_EQ(session.loadResult, 0);
  EXPECT_TRUE(session.store->IsReady());
  EXPECT_EQ(session.store->FindFrameNumber(kChannelA, kStart), 1);
  EXPECT_EQ(CountContaining(logged, "has number 7, taken as 1"), 1u);
}

TEST(NoMeanStoreFaults, RefusedFirstWriteAndAppendAreWrittenAndLinkedByTheNextSave) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string info(1500, 'i');
  TestSupport::ScopedRecordingLog logged;
  int end = 0;
  TPHeldLines added;
  {
    Session session(path);
    AddMarkers(session, 0, 2);
    TPNoMeanValueFrame* frame1 = &session.Current();
    frame1->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(session.Save(), HDB::HDBERR_FRAME_APPEND);
    EXPECT_TRUE(session.store->IsModified());
    EXPECT_FALSE(frame1->IsWritten());
    EXPECT_EQ(session.part.header->Fields().FirstNoMeanPosition, 0);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.part.header->Fields().FirstNoMeanPosition, kFirstFramePosition);

    AddMarkers(session, 2, 3);
    const int32_t used = frame1->GetCurrentSize();
    frame1->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(session.Save(), HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(frame1->GetCurrentSize(), used);
    EXPECT_EQ(frame1->GetExpectedSize(), used);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_GT(frame1->GetCurrentSize(), used);

    end = AddUntilNewFrame(session, 3, info);
    TPNoMeanValueFrame* frame2 = &session.Current();
    frame2->RefuseNextWrite(HDB::HDBERR_FRAME_NO_TARGET);
    EXPECT_EQ(session.Save(), HDB::HDBERR_FRAME_NO_TARGET);
    EXPECT_EQ(frame1->GetNextFrame(), 0);
    EXPECT_EQ(ConfigLogTest::HeaderAtStream(*session.part.stream, kFirstFramePosition).NextFrame, 0);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(frame1->GetNextFrame(), frame2->GetPosition());
    EXPECT_EQ(session.db.State.load(), HDB::dsClosed);
    added = session.added;
  }
  EXPECT_EQ(CountContaining(logged, "UsedSize"), 0u);
  ExpectEveryValueOnce(path, end, added);
}

TEST(NoMeanStoreFaults, ValuesArrivingWhileWritesAreInFlightNeverOverfillAFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string info(700, 'y');
  TestSupport::ScopedRecordingLog logged;
  int end = 0;
  TPHeldLines added;
  {
    Session session(path);
    AddMarkers(session, 0, 3, info);
    EXPECT_EQ(session.Save(), 0);
    // The IO steps do not run (the test plays the IO thread): each save leaves its write in
    // flight while further values arrive, more than the size now in the file leaves room for.
    std::vector<int> saves;
    for (int round = 0; round < 10; ++round) {
      AddMarkers(session, end + 3, end + 7, info);
      end += 4;
      saves.push_back(session.store->SaveToFile(0));
    }
    end += 3;
    for (const int save : saves) EXPECT_EQ(Finish(session.db, save), 0);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_GE(session.store->GetFrameCount(), 3u);
    EXPECT_EQ(session.db.State.load(), HDB::dsClosed);
    added = session.added;
  }
  EXPECT_EQ(CountContaining(logged, "Write size too large"), 0u);
  EXPECT_EQ(CountContaining(logged, "UsedSize"), 0u);
  ExpectEveryValueOnce(path, end, added);
}

TEST(NoMeanStoreFaults, LoadWhoseWaitFailedLeavesTheStoreNotReady) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  WriteMarkerFile(path, 1);
  Session session(path, false);
  TPNoMeanValueContainer store(&session.db, session.part.header.get(), session.part.stream.get(), &session.part);
  EXPECT_EQ(ConfigLogTest::LoadBehindFailedWait(session.db, [&](int wait) { return store.LoadFromFile(wait); }),
            HDB::HDBERR_FRAME_READ);
  EXPECT_FALSE(store.IsReady());
  EXPECT_FALSE(store.IsLoaded());
  EXPECT_TRUE(store.IsNotLoaded());
  EXPECT_EQ(store.GetValueCount(), 0u);
}

// The header names a chain the part has no mean file for: the load leaves the store empty and
// goes on (the part's open names the missing file), a read of the store fails, a value and a
// save find nothing to do.
TEST(NoMeanStoreFaults, PartWithoutItsMeanFileLosesTheChainAndTheOpenGoesOn) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hdi");
  WriteMarkerFile(path, 1);
  Session session(path, false);
  TestSupport::ScopedRecordingLog logged;
  TPNoMeanValueContainer store(&session.db, session.part.header.get(), nullptr, &session.part);
  EXPECT_EQ(store.LoadFromFile(17), 17);
  EXPECT_FALSE(store.IsReady());
  EXPECT_FALSE(store.IsLoaded());
  EXPECT_TRUE(store.IsChainLost());
  EXPECT_EQ(store.GetFrameCount(), 0u);
  EXPECT_TRUE(logged.Take().empty());
  const int read = store.ReadValues(0, 1);
  ASSERT_GT(read, 0);
  EXPECT_EQ(ConfigLogTest::Finish(session.db, read), HDB::HDBERR_FRAME_NOT_LOADABLE);
  TPValue* refused = Marker(kChannelA, kStart, "late");
  EXPECT_FALSE(store.AddValue(refused));
  TPValue::Release(refused);
  EXPECT_EQ(store.SaveToFile(0), 0);
}

TEST(NoMeanStoreFaults, LastFrameWithUtf8TextsSendsTheNextValueToANewFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  WriteMarkerFile(path, 2);
  // The markers' texts are ASCII: the same bytes in either encoding.
  PatchHeader(path, kFirstFramePosition,
              [](HDB::SPFrameHeader& header) { header.TypeSpecific[TPNoMeanValueFrame::kUtf8Byte - 24] = 1; });
  const std::string before = FrameTest::ReadBytes(path, kFirstFramePosition, 8192);
  {
    Session session(path, false);
    ASSERT_TRUE(session.store->IsReady());
    EXPECT_TRUE(session.Current().IsUtf8());
    AddMarkers(session, 2, 3);
    EXPECT_EQ(session.store->GetFrameCount(), 2u);
    EXPECT_EQ(session.Current().GetNumber(), 2);
    EXPECT_EQ(session.Save(), 0);
  }
  // The UTF-8 frame keeps its bytes but for the link to its new successor.
  const std::vector<SPChainFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].header.Full, 0);
  EXPECT_EQ(FrameTest::ReadBytes(path, kFirstFramePosition + HDB::kFrameHeaderSize, 8192 - HDB::kFrameHeaderSize),
            before.substr(HDB::kFrameHeaderSize));
  ExpectEveryValueOnce(path, 3);
}

TEST(NoMeanStoreFaults, StoreDestroyedWithPendingSaveRunsNoStepAfterwards) {
  TestSupport::TempDir dir;
  Session session(dir.Path("plant.hds"));
  AddMarkers(session, 0, 2);
  EXPECT_GT(session.store->SaveToFile(0), 0);
  EXPECT_GT(session.store->GetLinkTicket(), 0);
  EXPECT_GT(session.store->GetSaveTicket(), 0);
  session.store.reset();
  session.db.RunAll();
  EXPECT_EQ(session.part.header->Fields().FirstNoMeanPosition, 0);
  EXPECT_TRUE(session.db.AllTablesEmpty());
}

// A file that tests/oracles/nomeanframes.py writes from the description; the values it says a
// store holds after loading the chain.
TPHeldLines GeneratedFile(const std::string& path, const std::string& description) {
  const TestSupport::OracleResult made = TestSupport::RunOracle("nomeanframes.py", {"file", path}, description);
  EXPECT_EQ(made.exitCode, 0) << made.output;
  SPCheckedChain chain;
  TakeValueLines(TestSupport::Lines(made.output), "held", chain);
  return chain.held;
}

// Frames another writer made (tests/oracles/nomeanframes.py), checked by
// tests/oracles/nomeancheck.py through tests/oracles/hdbcheck.py.
TEST(NoMeanStoreForeign, GeneratedChainsLoadAsTheGeneratorSays) {
  const std::string channel = " channel " + std::to_string(kChannelA) + " time ";
  const std::string other = " channel " + std::to_string(kChannelB) + " time ";
  const auto at = [](int second) { return std::to_string(kStart + second * kSecond); };
  const struct {
    const char* name;
    std::string description;
    std::string text;  // the text of the marker of channel A at kStart after the load
  } cases[] = {
      {"UTF-8 texts, blocks",
       "version 23\nframe position 352 number 1 next 0 variant 1 utf8 1\nmarker" + channel + at(0) +
           " text %CE%A9 info Dreh%C3%BCng groups 3,1\nvalue" + other + at(1) + "\nblock\nmarker" + channel +
           at(2) + " text %E2%82%AC layout 1 font Segoe%20UI\n",
       "\u03A9"},
      {"Windows-1252 texts, a chain of two, a later value replaces one before",
       "version 22\nframe position 352 number 1 next 8544 variant 0 utf8 0 full 1\nmarker" + channel + at(0) +
           " text first\nmarker" + channel + at(3) + " text K%C3%A4lte version 2\nframe position 8544 number 2 "
           "next 0 variant 0 utf8 0\nmarker" + channel + at(0) + " text %C3%A4\nvalue" + other + at(5) + "\n",
       "\u00E4"},
      {"complete records in the middle of a block",
       "version 23\nframe position 352 number 1 next 0 variant 1 utf8 0\nmarker" + channel + at(0) +
           " text a\nmarker" + channel + at(1) + " text b complete 1\nblock\nvalue" + other + at(2) +
           " complete 1\n",
       "a"},
  };
  for (const auto& form : cases) {
    SCOPED_TRACE(form.name);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("plant.hds");
    const TPHeldLines held = GeneratedFile(path, form.description);
    ASSERT_FALSE(held.empty());
    const SPCheckedChain checked = ExpectCheckerAgrees(path, held);
    {
      Session session(path, false);
      ASSERT_EQ(session.loadResult, 0);
      ExpectStoreHolds(*session.store, held);
      const TPValue* marker = session.store->FindValue(kChannelA, kStart);
      ASSERT_NE(marker, nullptr);
      ASSERT_NE(marker->GetMarker(), nullptr);
      EXPECT_EQ(marker->GetMarker()->Text, form.text);
      // The last frame takes further values, but one with UTF-8 texts hands them to a new frame.
      const bool utf8 = checked.frames.back().find(" utf8 1 ") != std::string::npos;
      ASSERT_TRUE(session.Add(Marker(kChannelB, kStart + 9 * kSecond, "after")));
      EXPECT_EQ(session.store->GetFrameCount(), checked.frames.size() + (utf8 ? 1 : 0));
      EXPECT_EQ(session.Save(), 0);
    }
    TPHeldLines after = held;
    TPValue* added = Marker(kChannelB, kStart + 9 * kSecond, "after");
    after[{kChannelB, kStart + 9 * kSecond}] = OracleLine(*added);
    TPValue::Release(added);
    ExpectCheckerAgrees(path, after);
  }
}

TEST(NoMeanStoreForeign, GeneratedChainWhoseSecondFramePointsBackEndsTheLoadOnce) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  GeneratedFile(path, "version 22\nframe position 352 number 1 next 8544 variant 0 utf8 0 full 1\nmarker channel " +
                          std::to_string(kChannelA) + " time " + std::to_string(kStart) +
                          " text a\nframe position 8544 number 2 next 352 variant 0 utf8 0\nmarker channel " +
                          std::to_string(kChannelA) + " time " + std::to_string(kStart + kSecond) + " text b\n");
  TestSupport::ScopedRecordingLog logged;
  Session session(path, false);
  // The fatal error drops the tickets behind the load.
  EXPECT_EQ(session.loadResult, kDropped);
  EXPECT_EQ(session.db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(session.store->GetFrameCount(), 2u);
  EXPECT_FALSE(session.store->IsReady());
  EXPECT_FALSE(session.store->IsLoaded());
  EXPECT_EQ(ValueFrameTest::CountStarting(logged, ValueFrameTest::kFatalReport), 1u);
  EXPECT_EQ(CountContaining(logged, "Error while decoding from file"), 1u);
  EXPECT_EQ(CountContaining(logged, "type 8, position 352"), 1u);
  EXPECT_EQ(session.store->GetValueCount(), 2u);
}

}  // namespace
