// The no-mean store of a part: the first frame and its link from the header, values replacing
// values, frames that fill and link their successor, variants by the file's format version and
// their blocks, reading a range, the cache's questions, and every file through the checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Stores/THDBFileOrderKey.h"
#include "support/NoMeanTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace NoMeanTest;
using HDB::HDBObjectMemory;
using HDB::HDBValueMemory;

// Runs the same steps on a single file and on a multi-part one, which differ only in the frame
// size expected. Each run checks the store in memory, then the closed file, then a second session
// that loads that file.
TEST(NoMeanStore, PartWithoutChainIsReadyAtOnceAndItsFirstSaveWritesFrameOne) {
  const struct {
    const char* name;
    const char* file;
    bool multiPart;
    uint32_t size;
  } cases[] = {{"single file", "plant.hds", false, 8192}, {"multi-part", "plant.hdp", true, 65536}};
  for (const auto& part : cases) {
    SCOPED_TRACE(part.name);
    TestSupport::TempDir dir;
    const std::string path = dir.Path(part.file);
    int64_t valueBytes = 0;
    // Declared outside the session's block because the file is read and checked only after that
    // session has ended.
    TPHeldLines added;
    {
      Session session(path, true, 21, 21, part.multiPart);
      EXPECT_EQ(session.loadResult, 0);
      EXPECT_TRUE(session.store->IsReady());
      EXPECT_TRUE(session.store->IsLoaded());
      EXPECT_EQ(session.store->GetFrameCount(), 0u);
      // While there is no frame, the position bits of the order key hold a special "no position"
      // value. After the save the same bits must give the first frame's position.
      EXPECT_EQ(session.store->GetFileOrderKey() & HDB::kFileOrderPositionMask, HDB::kFileOrderNoPosition);
      const int64_t before = HDBValueMemory.load();
      TPValue* marker = Marker(kChannelA, kStart, "start");
      // A value is charged its payload plus a fixed kValueBytes. The one without payload below
      // adds the fixed part alone, so the expected total is one payload size plus twice
      // kValueBytes.
      valueBytes = marker->GetPayloadSize() + TPNoMeanValueContainer::kValueBytes;
      ASSERT_TRUE(session.Add(marker));
      ASSERT_TRUE(session.Add(NoPayload(kChannelB, kStart + kSecond)));
      valueBytes += TPNoMeanValueContainer::kValueBytes;
      // The same sum is checked twice: as growth of the global counter, so earlier use of it does
      // not matter, and as the store's own size.
      EXPECT_EQ(HDBValueMemory.load() - before, valueBytes);
      EXPECT_EQ(session.store->GetMemorySize(), valueBytes);
      EXPECT_TRUE(session.store->IsModified());
      EXPECT_EQ(session.Save(), 0);
      EXPECT_FALSE(session.store->IsModified());
      // The header's FirstNoMeanPosition is the only way into the chain, so the save has to set it
      // along with writing the frame.
      EXPECT_EQ(session.part.header->Fields().FirstNoMeanPosition, kFirstFramePosition);
      EXPECT_EQ(session.store->GetFileOrderKey() & HDB::kFileOrderPositionMask, kFirstFramePosition);
      EXPECT_EQ(session.db.NoMeanStatistics.Values.load(), 2u);
      EXPECT_EQ(session.db.NoMeanStatistics.Fails.load(), 0u);
      added = session.added;
    }
    const std::vector<SPChainFrame> chain = ChainOf(path);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].position, kFirstFramePosition);
    EXPECT_EQ(chain[0].header.FrameNumber, 1);
    EXPECT_EQ(chain[0].header.Variant, 0);
    EXPECT_EQ(chain[0].header.MaximumSize, part.size);
    EXPECT_EQ(chain[0].header.NextFrame, 0);
    EXPECT_EQ(chain[0].header.PayloadCrc, 0u);
    EXPECT_EQ(ChainLabels(path), (std::vector<std::string>{Label(kChannelA, kStart, "start"),
                                                          Label(kChannelB, kStart + kSecond, "-")}));
    const SPCheckedChain checked = ExpectCheckerAgrees(path, added);
    EXPECT_EQ(checked.frames, (std::vector<std::string>{"nomeanframe 352 number 1 variant 0 utf8 0 values 2 earliest " +
                                                         std::to_string(kStart) + " latest " +
                                                         std::to_string(kStart + kSecond)}));
    Session reopened(path, false);
    EXPECT_EQ(reopened.loadResult, 0);
    EXPECT_TRUE(reopened.store->IsReady());
    EXPECT_EQ(reopened.At(kChannelA, kStart), Label(kChannelA, kStart, "start"));
    EXPECT_EQ(reopened.At(kChannelB, kStart + kSecond), Label(kChannelB, kStart + kSecond, "-"));
    // Loading must charge the same bytes as adding did, otherwise the memory figures would shift
    // each time a part is reopened.
    EXPECT_EQ(reopened.store->GetMemorySize(), valueBytes);
  }
}

// Replacement happens in memory only. Three markers with one channel and time leave one value in
// the store but three records in the file, and on loading the last record in the chain wins.
TEST(NoMeanStore, MarkerAtTheSameChannelAndTimeWinsAlsoAfterReopening) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  TPHeldLines added;
  {
    Session session(path);
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart, "first")));
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart, "second")));  // the same frame
    EXPECT_EQ(session.At(kChannelA, kStart), Label(kChannelA, kStart, "second"));
    EXPECT_EQ(session.Save(), 0);
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart, "third")));  // a later record, a later save
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.store->GetValueCount(), 1u);
    added = session.added;
  }
  // Saved records are not taken out again: "first", "second" and "third" all stay in the chain,
  // although the store counted a single value.
  EXPECT_EQ(ChainLabels(path).size(), 3u);
  EXPECT_EQ(ExpectCheckerAgrees(path, added).values.size(), 3u);
  Session reopened(path, false);
  EXPECT_EQ(reopened.At(kChannelA, kStart), Label(kChannelA, kStart, "third"));
  EXPECT_EQ(reopened.store->GetValueCount(), 1u);
}

TEST(NoMeanStore, FullFrameLeadsToTheNextWhichItNamesAfterTheSave) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  // The long text fills frames quickly: six of them come to 9000 bytes, more than the 8192 bytes
  // of a single-file frame in the first test.
  const std::string info(1500, 'i');
  int end = 0;
  TPHeldLines added;
  {
    Session session(path);
    // The returned index is one past the last marker added, and marker i lies i seconds after
    // kStart. The marker that opened the new frame is therefore number end - 1.
    end = AddUntilNewFrame(session, 0, info);
    ASSERT_EQ(session.store->GetFrameCount(), 2u);
    TPNoMeanValueFrame* frame1 = session.store->GetFrame(0);
    TPNoMeanValueFrame& frame2 = session.Current();
    EXPECT_TRUE(frame1->IsFull());
    EXPECT_EQ(frame2.GetNumber(), 2);
    // The marker that no longer fitted is the first one in frame 2, while the marker at kStart
    // stays in frame 1. A lookup by channel and time must tell the two apart.
    EXPECT_EQ(session.store->FindFrameNumber(kChannelA, kStart + (end - 1) * kSecond), 2);
    EXPECT_EQ(session.store->FindFrameNumber(kChannelA, kStart), 1);
    EXPECT_EQ(session.Save(), 0);
    // Frame 1 can name its successor only by file position, so the link is compared once the save
    // has finished.
    EXPECT_EQ(frame1->GetNextFrame(), frame2.GetPosition());
    // Frame 2 fills too: its successor is linked by the next save, frame 2's write rewritten.
    end = AddUntilNewFrame(session, end, info);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.store->GetLinkTicket(), 0);
    added = session.added;
  }
  const std::vector<SPChainFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 3u);
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i].header.FrameNumber, static_cast<int16_t>(i + 1));
    // With three frames, indexes 0 and 1 are marked full and index 2 is still open, which is why
    // the last one has no successor.
    EXPECT_EQ(chain[i].header.Full, i < 2 ? 1 : 0);
    EXPECT_LE(chain[i].header.UsedSize, static_cast<int32_t>(chain[i].header.MaximumSize));
  }
  EXPECT_EQ(chain[2].header.NextFrame, 0);
  EXPECT_EQ(ChainLabels(path), MarkerLabels(0, end));
  EXPECT_EQ(ExpectCheckerAgrees(path, added).frames.size(), 3u);
  {
    Session reopened(path, false);
    EXPECT_EQ(reopened.store->GetFrameCount(), 3u);
    EXPECT_EQ(reopened.store->GetValueCount(), static_cast<size_t>(end));
    // The last frame of the chain takes further values in place.
    ASSERT_TRUE(reopened.Add(Marker(kChannelB, kStart, "after")));
    EXPECT_EQ(reopened.store->GetFrameCount(), 3u);
    EXPECT_EQ(reopened.Save(), 0);
    // The checker compares the file with the markers of both sessions, so those added after
    // reopening are merged in.
    added.insert(reopened.added.begin(), reopened.added.end());
  }
  EXPECT_EQ(ChainOf(path).size(), 3u);
  ExpectCheckerAgrees(path, added);
}

// The markers are added at 5, 9 and 2 seconds, out of time order and on two channels. The frame
// must still record 2 as its earliest and 9 as its latest time, so neither the first nor the last
// value added may decide.
TEST(NoMeanStore, FrameTimesSpanItsValues) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  {
    Session session(path);
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart + 5 * kSecond, "b")));
    ASSERT_TRUE(session.Add(Marker(kChannelB, kStart + 9 * kSecond, "c")));
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart + 2 * kSecond, "a")));
    EXPECT_EQ(session.Save(), 0);
  }
  const std::vector<SPChainFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 1u);
  int64_t earliest = 0;
  int64_t latest = 0;
  // The times are copied out of the raw header bytes because TypeSpecific is a byte array, which
  // may not be read through an int64_t pointer.
  std::memcpy(&earliest, chain[0].header.TypeSpecific + 8, 8);
  std::memcpy(&latest, chain[0].header.TypeSpecific + 16, 8);
  EXPECT_EQ(earliest, kStart + 2 * kSecond);
  EXPECT_EQ(latest, kStart + 9 * kSecond);
  EXPECT_EQ(ExpectCheckerAgrees(path).frames,
            (std::vector<std::string>{"nomeanframe 352 number 1 variant 0 utf8 0 values 3 earliest " +
                                      std::to_string(earliest) + " latest " + std::to_string(latest)}));
}

// The part's version, after any raise, decides the variant: 23 gives variant 1, while 21 and 22
// give variant 0. A database at 23 raises a part at 21 first; a database at 22 leaves it at 21,
// and an older database never lowers a newer part.
TEST(NoMeanStore, VariantFollowsTheFileAndTheDataBaseRaisesAnOlderPart) {
  const struct {
    const char* name;
    int32_t dataBase;
    int32_t part;
    uint8_t variant;
    int32_t fileVersion;  // the signature after the first save
    // How often the part's version is raised by the time its first values have been added.
    int raises;
  } cases[] = {
      {"22/22", 22, 22, 0, 22, 0},
      {"23/23", 23, 23, 1, 23, 0},
      {"database 23, part 21: raised first", 23, 21, 1, 23, 1},
      {"database 21, part 23: the part decides", 21, 23, 1, 23, 0},
      {"database 22, part 21: not raised", 22, 21, 0, 21, 0},
  };
  for (const auto& file : cases) {
    SCOPED_TRACE(file.name);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("plant.hds");
    TPHeldLines added;
    {
      // The part's version comes before the database's in this call, the reverse of their order in
      // the table.
      Session session(path, true, file.part, file.dataBase);
      AddMarkers(session, 0, 3);
      // Asked before the save, because the variant and a possible raise are settled when the frame
      // is started, not when it is written.
      EXPECT_EQ(session.Current().GetVariant(), file.variant);
      EXPECT_EQ(session.part.raises, file.raises);
      EXPECT_EQ(session.Save(), 0);
      added = session.added;
    }
    const std::vector<SPChainFrame> chain = ChainOf(path);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].header.Variant, file.variant);
    // One save leaves one run of records in either variant; only variant 1 also shows up as a
    // block in the checker's output below.
    EXPECT_EQ(RecordRuns(chain[0]).size(), 1u);
    EXPECT_EQ(ChainLabels(path), MarkerLabels(0, 3));
    // The checker reads the signature.
    const SPCheckedChain checked = ExpectCheckerAgrees(path, added, {"--format", std::to_string(file.fileVersion)});
    ASSERT_EQ(checked.frames.size(), 1u);
    // The spaces on both sides make the number match as a whole, so variant 1 would not be found
    // in a longer number.
    EXPECT_NE(checked.frames[0].find(" variant " + std::to_string(file.variant) + " "), std::string::npos);
    EXPECT_EQ(checked.blocks.size(), file.variant == 1 ? 1u : 0u);
    Session reopened(path, false);
    EXPECT_EQ(reopened.store->GetValueCount(), 3u);
  }
}

// A frame keeps the variant it was started with. The first session leaves frame 2 open at version
// 22, and the second goes on filling it under a database at 23; only frame 3, started after the
// raise, has variant 1.
TEST(NoMeanStore, ChainHoldingBothVariantsReadsBack) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  const std::string info(1500, 'i');
  int end = 0;
  TPHeldLines added;
  {
    Session session(path, true, 22, 22);
    end = AddUntilNewFrame(session, 0, info);
    EXPECT_EQ(session.Save(), 0);
    added = session.added;
  }
  {
    // The database goes to 23: the part is raised before its next new frame, which has blocks.
    Session session(path, false, 22, 23);
    ASSERT_TRUE(session.store->IsReady());
    // Counting goes on from the first session's index, so the markers of both sessions form one
    // unbroken sequence that MarkerLabels(0, end) can describe.
    end = AddUntilNewFrame(session, end, info);
    EXPECT_EQ(session.part.raises, 1);
    EXPECT_EQ(session.Current().GetVariant(), 1);
    EXPECT_EQ(session.Save(), 0);
    added.insert(session.added.begin(), session.added.end());
  }
  const std::vector<SPChainFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0].header.Variant, 0);
  // This frame took values from both sessions, yet stays variant 0: raising the part does not
  // convert a frame already begun.
  EXPECT_EQ(chain[1].header.Variant, 0);
  EXPECT_EQ(chain[2].header.Variant, 1);
  EXPECT_EQ(ChainLabels(path), MarkerLabels(0, end));
  EXPECT_EQ(ExpectCheckerAgrees(path, added, {"--format", "23"}).frames.size(), 3u);
  Session reopened(path, false);
  EXPECT_EQ(reopened.store->GetValueCount(), static_cast<size_t>(end));
}

// Each save writes its own run of records, but the delta coding does not start afresh with it.
// Only the first run begins with a complete record, so the later blocks can be decoded only after
// the ones before them. A load breaks this sequence.
TEST(NoMeanStore, ThreeSavesOfABlockFrameGiveThreeBlocksWhoseDeltasRunOn) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  TPHeldLines added;
  {
    Session session(path, true, 23, 23);
    for (int save = 0; save < 3; ++save) {
      // The three rounds add markers 0 and 1, then 2 and 3, then 4 and 5, two for each block.
      AddMarkers(session, 2 * save, 2 * save + 2);
      EXPECT_EQ(session.Save(), 0);
    }
    added = session.added;
  }
  const std::vector<SPChainFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 1u);
  const std::vector<std::string> runs = RecordRuns(chain[0]);
  ASSERT_EQ(runs.size(), 3u);
  // Flag bits of a complete record: channel, state, kind and type.
  constexpr uint8_t kCompleteFlags = 0xC3;
  // The first byte of a run holds the flags of its first record. All the masked bits are set for a
  // complete record, and none of them for a delta that takes these fields from its predecessor.
  EXPECT_EQ(static_cast<uint8_t>(runs[0][0]) & kCompleteFlags, kCompleteFlags);
  EXPECT_EQ(static_cast<uint8_t>(runs[1][0]) & kCompleteFlags, 0);
  EXPECT_EQ(static_cast<uint8_t>(runs[2][0]) & kCompleteFlags, 0);
  EXPECT_EQ(ChainLabels(path), MarkerLabels(0, 6));
  const std::vector<std::string> blocks = ExpectCheckerAgrees(path, added).blocks;
  ASSERT_EQ(blocks.size(), 3u);
  const std::string firsts[] = {"values 2 first complete", "values 2 first delta", "values 2 first delta"};
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Cuts off what stands before "values", so that only the count and the kind of first record
    // are compared. If the word were missing, npos + 1 wraps to 0 and the whole line is compared,
    // which fails and shows it.
    EXPECT_EQ(blocks[i].substr(blocks[i].find(" values ") + 1), firsts[i]) << blocks[i];
  }
  {
    Session reopened(path, false);
    EXPECT_EQ(reopened.store->GetValueCount(), 6u);
    // The first value after a load is a complete record again.
    AddMarkers(reopened, 6, 7);
    EXPECT_EQ(reopened.Save(), 0);
  }
  const std::vector<std::string> after = RecordRuns(ChainOf(path)[0]);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(after[3][0]) & kCompleteFlags, kCompleteFlags);
  // Called without the list of values, since it lacks marker 6, which the reopened session added.
  const std::vector<std::string> reopenedBlocks = ExpectCheckerAgrees(path).blocks;
  ASSERT_EQ(reopenedBlocks.size(), 4u);
  EXPECT_NE(reopenedBlocks[3].find("first complete"), std::string::npos) << reopenedBlocks[3];
}

// A step that notes, when the ticket it waits for is done, whether the store still has a save
// pending and the record bytes its frame has not written yet.
struct SaveWatch {
  // Not owned; the store must outlive the command that runs the step.
  TPNoMeanValueContainer* store = nullptr;
  bool done = false;
  bool pending = false;
  // Starts at -1 so that a step that never ran cannot pass for one that found nothing unwritten.
  int64_t unwritten = -1;

  // The state has to be taken inside the step. Once RunAll has returned, every queued save is
  // finished, and the store would look the same whichever ticket had been waited for.
  int Step(int, HDB::SPCommandTicket*, int64_t) {
    done = true;
    pending = store->IsSavePending();
    const TPNoMeanValueFrame& frame = *store->GetCurrentFrame();
    // Both counts matter: record bytes may be waiting for a write or be carried by one not yet
    // finished, and the frame is fully written only when the sum is 0.
    unwritten = frame.GetWaitingBytes() + frame.GetCarriedBytes();
    return 0;
  }
};

// Waiting for the last ticket must be enough, even if that save had nothing new to write.
// Otherwise a caller could go on while the writes of earlier saves are still under way.
TEST(NoMeanStore, EverySaveTicketCoversTheSavesQueuedBeforeIt) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  TPHeldLines added;
  {
    Session session(path);
    AddMarkers(session, 0, 2);
    EXPECT_EQ(session.Save(), 0);
    AddMarkers(session, 2, 4);
    // This only queues the save. As nothing runs the database before RunAll, markers 4 and 5 are
    // added while this save is still pending.
    const int first = session.store->SaveToFile(0);
    AddMarkers(session, 4, 6);
    // Queued behind the first save's writes: one save with values, then one without.
    const int second = session.store->SaveToFile(0);
    const int third = session.store->SaveToFile(0);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(third, 0);
    SaveWatch watch{session.store.get()};
    // Static, so that the address handed over stays valid however late the step runs.
    static constexpr int64_t kNoArgument = 0;
    session.db.CreateCommand(third, 0, HDB::CommandStep<&SaveWatch::Step>(&watch), &kNoArgument);
    session.db.RunAll();
    ASSERT_TRUE(watch.done);
    EXPECT_FALSE(watch.pending);
    EXPECT_EQ(watch.unwritten, 0);
    // The saves above were queued on the store directly, so the part's header gets its own save
    // before the file is read.
    EXPECT_EQ(Finish(session.db, session.part.header->SaveToFile(0)), 0);
    added = session.added;
  }
  EXPECT_EQ(ChainLabels(path), MarkerLabels(0, 6));
  ExpectCheckerAgrees(path, added);
}

TEST(NoMeanStore, ReadOverARangeIncludesBothEndsAndOnlyTheGroupsChannels) {
  TestSupport::TempDir dir;
  Session session(dir.Path("plant.hds"));
  // A store without frames queues nothing.
  AddReadGroup(session.db, 0x76, kStart, kStart, {kChannelA});
  // With nothing to read, the ticket to wait for is handed back unchanged: 5 goes in and 5 comes
  // out, and no command is created.
  EXPECT_EQ(session.store->ReadValues(5, 0x76), 5);
  EXPECT_FALSE(session.store->HasPendingReads());
  // Both channels get values at the same five times, so only the channel filter can keep the "b"
  // markers out of the result.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart + i * kSecond, "a" + std::to_string(i))));
    ASSERT_TRUE(session.Add(Marker(kChannelB, kStart + i * kSecond, "b" + std::to_string(i))));
  }
  constexpr int64_t kGroup = 0x77;
  // Of the times 0 to 4 seconds the range covers 1 to 3, and both ends count: a1, a2 and a3 are
  // expected, a0 and a4 are not.
  AddReadGroup(session.db, kGroup, kStart + kSecond, kStart + 3 * kSecond, {kChannelA});
  EXPECT_EQ(session.Save(), 0);
  const int read = session.store->ReadValues(0, kGroup);
  ASSERT_GT(read, 0);
  EXPECT_TRUE(session.store->HasPendingReads());
  EXPECT_EQ(Finish(session.db, read), 0);
  EXPECT_FALSE(session.store->HasPendingReads());
  EXPECT_EQ(TakeRead(session.db, kGroup),
            (std::vector<std::string>{Label(kChannelA, kStart + kSecond, "a1"), Label(kChannelA, kStart + 2 * kSecond, "a2"),
                                      Label(kChannelA, kStart + 3 * kSecond, "a3")}));
  // Reading hands values out without removing them: all five times on two channels are still in
  // the store.
  EXPECT_EQ(session.store->GetValueCount(), 10u);
}

TEST(NoMeanStore, ReadOfADeletedGroupAnswersItsCodeAndAFailedWaitIsHandedOn) {
  TestSupport::TempDir dir;
  Session session(dir.Path("plant.hds"));
  AddMarkers(session, 0, 2);
  EXPECT_EQ(session.Save(), 0);
  constexpr int64_t kGroup = 0x78;
  AddReadGroup(session.db, kGroup, kStart, kStart + kSecond, {kChannelA});
  const int read = session.store->ReadValues(0, kGroup);
  // The group still exists when the read is queued and is gone when it runs. The read must
  // therefore look the group up when it runs and answer with an error code.
  session.db.DeleteReadGroup(kGroup);
  EXPECT_EQ(Finish(session.db, read, kGroup), HDB::HDBERR_NOMEAN_GROUP);

  AddReadGroup(session.db, kGroup, kStart, kStart + kSecond, {kChannelA});
  EngineTest::Journal journal;
  EngineTest::JournalStep failing(journal, "earlier", HDB::HDBERR_FRAME_READ);
  static constexpr int64_t kNoArgument = 0;
  const int earlier = session.db.CreateCommand(0, 0, failing.Closure(), &kNoArgument);
  // The read waits for a command that fails. It must pass that command's code on as its own
  // result, put no values in the buffer and no longer count as pending.
  EXPECT_EQ(Finish(session.db, session.store->ReadValues(earlier, kGroup)), HDB::HDBERR_FRAME_READ);
  EXPECT_TRUE(TakeRead(session.db, kGroup).empty());
  EXPECT_FALSE(session.store->HasPendingReads());
}

TEST(NoMeanStore, FullReadBufferMakesTheReadWaitUntilTheReaderDrainsIt) {
  TestSupport::TempDir dir;
  Session session(dir.Path("plant.hds"));
  AddMarkers(session, 0, 4);
  EXPECT_EQ(session.Save(), 0);
  constexpr int64_t kGroup = 0x79;
  AddReadGroup(session.db, kGroup, kStart, kStart + 10 * kSecond, {kChannelA}, true);
  // The limit of 2 is below the four values in range. It does not cut the read short, since all
  // four arrive in one go, but it holds back the read's ticket until the buffer has been emptied.
  ASSERT_TRUE(session.db.SetReadBufferFullCount(kGroup, 2));
  EngineTest::TicketWatch watch;
  static constexpr int64_t kNoArgument = 0;
  const int read = session.store->ReadValues(0, kGroup);
  session.db.CreateCommand(read, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kNoArgument);
  session.db.RunAll();
  EXPECT_FALSE(watch.done.load());
  EXPECT_EQ(session.db.NewDataSignals(kGroup), 1u);
  EXPECT_EQ(TakeRead(session.db, kGroup), MarkerLabels(0, 4));
  // Taking the values only clears the way; the waiting read finishes when the database runs its
  // commands again.
  session.db.RunAll();
  EXPECT_TRUE(watch.done.load());
  EXPECT_EQ(watch.result.load(), 0);
}

TEST(NoMeanStore, CacheNeverUnloadsTheStoreAndItsDestructionGivesEverythingBack) {
  TestSupport::TempDir dir;
  // The counters are global, so the test compares them with their values at the start rather than
  // with zero.
  const int64_t objects = HDBObjectMemory.load();
  const int64_t values = HDBValueMemory.load();
  {
    Session session(dir.Path("plant.hds"));
    AddMarkers(session, 0, 3);
    const int size = session.store->GetMemorySize();
    EXPECT_GT(size, 0);
    EXPECT_TRUE(session.store->IsGrowing());
    EXPECT_TRUE(session.store->IsBusy());
    // A refused unload must leave everything as it was, which the unchanged count and size below
    // confirm. The markers have not been saved yet, so dropping them here would lose them.
    EXPECT_FALSE(session.store->Unload());
    EXPECT_EQ(session.store->GetValueCount(), 3u);
    EXPECT_EQ(session.store->GetMemorySize(), size);
    EXPECT_EQ(session.Save(), 0);
    EXPECT_FALSE(session.store->IsSavePending());
    // The store is destroyed before its session, so the value counter is checked for the store
    // alone. The object counter is compared only after the session has gone too.
    session.store.reset();
    EXPECT_EQ(HDBValueMemory.load(), values);
  }
  EXPECT_EQ(HDBObjectMemory.load(), objects);
}

TEST(NoMeanStore, ValuesAreRefusedBeforeTheLoadAndWhenNoRecordHoldsThem) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  WriteMarkerFile(path, 1);
  Session session(path, false);
  // A second store on the same part, because the session's own store has already been loaded. Its
  // load is only queued until Finish runs the database, which leaves a moment to try an early
  // value.
  TPNoMeanValueContainer pending(&session.db, session.part.header.get(), session.part.stream.get(), &session.part);
  const int loading = pending.LoadFromFile(0);
  TPValue* early = Marker(kChannelA, kStart, "early");
  EXPECT_FALSE(pending.AddValue(early));
  // A refused value still belongs to the caller, who has to release it.
  TPValue::Release(early);
  EXPECT_EQ(Finish(session.db, loading), 0);
  EXPECT_TRUE(pending.IsReady());
  // A marker value without its marker has no record: refused, no frame started, nothing kept.
  Session empty(dir.Path("empty.hds"));
  // Changing the type by hand gives a value that claims to be a marker but has no marker content,
  // so no record can be formed for it.
  TPValue* bare = TPValue::NewNone(kChannelA, At(kStart), 0, Client::TPValueKind::Sample);
  bare->type = TPValueType::Marker;
  EXPECT_FALSE(empty.Add(bare));
  EXPECT_EQ(empty.store->GetFrameCount(), 0u);
  EXPECT_EQ(empty.store->GetValueCount(), 0u);
  EXPECT_FALSE(empty.store->IsModified());
  // The second session has its own database, so this count covers only the one value it refused.
  EXPECT_EQ(empty.db.NoMeanStatistics.Fails.load(), 1u);
}

TEST(NoMeanStore, TextsAreWrittenInWindows1252) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  TPHeldLines added;
  {
    Session session(path);
    // The character U+00E4 tells the encodings apart: it is the single byte E4 in Windows-1252 and
    // the two bytes C3 A4 in UTF-8.
    ASSERT_TRUE(session.Add(Marker(kChannelA, kStart, "\u00E4")));
    EXPECT_EQ(session.Save(), 0);
    EXPECT_EQ(session.Current().IsUtf8(), false);
    added = session.added;
  }
  const std::vector<SPChainFrame> chain = ChainOf(path);
  ASSERT_EQ(chain.size(), 1u);
  // kUtf8Byte is an offset within the whole header, while TypeSpecific begins at byte 24, hence
  // the subtraction.
  EXPECT_EQ(chain[0].header.TypeSpecific[HDB::TPNoMeanValueFrame::kUtf8Byte - 24], 0);
  EXPECT_NE(chain[0].payload.find('\xE4'), std::string::npos);
  EXPECT_EQ(chain[0].payload.find("\xC3\xA4"), std::string::npos);
  // The checker reads byte E4 in Windows-1252 as the text added.
  ExpectCheckerAgrees(path, added);
  Session reopened(path, false);
  EXPECT_EQ(reopened.At(kChannelA, kStart), Label(kChannelA, kStart, "\u00E4"));
}

}  // namespace
