// Frames placed, written, moved and read back through the tickets of a database whose threads
// the test plays; every HDB file made here goes through the independent checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Common/Runtime/ProgramVersion.h"
#include "HDB/Engine/THDBGlobals.h"
#include "support/FrameTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace FrameTest;
using EngineTest::Journal;
using EngineTest::JournalStep;
using HDB::HDB_INFINITE_WAIT;

constexpr int64_t kNoArgument = 0;

std::vector<std::string> Split(const std::string& text) {
  std::istringstream words(text);
  return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

class Frames : public testing::Test {
 protected:
  // A ticket that journals the result it is handed when `ticket` is done.
  void Watch(int ticket) { db.CreateCommand(ticket, 0, watcher.Closure(), &kNoArgument); }

  // The contents of the test frames at these positions of a closed file.
  std::vector<std::string> ContentsAt(const std::string& file, const std::vector<int64_t>& positions) {
    TPFileStream stream(file, TPFileStreamOptions{.readOnly = true});
    std::vector<std::unique_ptr<TestFrame>> frames;
    for (const int64_t position : positions) {
      frames.push_back(std::make_unique<TestFrame>(&db, &stream, position));
      frames.back()->LoadFromFile(0);
    }
    db.RunAll();
    std::vector<std::string> contents;
    for (const auto& frame : frames) contents.push_back(frame->Content());
    return contents;
  }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  PumpedDataBase db;
  Journal journal;
  JournalStep watcher{journal, "done"};
};

TEST_F(Frames, NewFrameGoesToTheEndOfTheDataRoundedUpTo16) {
  TPFileStream stream(dir.Path("raw"), TPFileStreamOptions{});
  ASSERT_TRUE(stream.SetSize(33));
  TestFrame frame(&db, &stream, 200);
  frame.SetContent("abc");
  const int ticket = frame.SaveToFile(0);
  ASSERT_GT(ticket, 0);
  db.RunAll();
  EXPECT_EQ(db.ioResults[ticket], 0);
  EXPECT_EQ(frame.GetPosition(), 48);
  EXPECT_EQ(frame.GetMaximumSize(), 208u);  // the frame size rounded up to 16
  EXPECT_EQ(stream.Size(), 48 + 208);
  EXPECT_TRUE(frame.IsStored());
  EXPECT_TRUE(frame.IsWritten());
}

TEST_F(Frames, NewFileHasItsSignatureAndTheHeaderFrameAt32To351) {
  NewHdbFile file(path, &db);
  EXPECT_EQ(file.header->GetPosition(), 32);
  EXPECT_EQ(file.stream->Size(), 352);
  const std::vector<std::string> lines = file.Close();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "signature 21 " + HDB::FormatFileSignature(21, GetProgramVersion()));
  EXPECT_EQ(LinesOf(lines, "frame"),
            std::vector<std::string>{"frame 32 type 1 number 0 full 0 max 320 used 320 next 0"});
}

// A chain of frames of several sizes in a preallocated file; reopened, each frame loads its
// content and its link again.
TEST_F(Frames, ChainOfFramesIsPlacedWrittenAndReadBack) {
  const struct {
    int frameSize;
    std::string content;
  } made[] = {{100, "first frame"}, {200, std::string(136, 'b')}, {1000, std::string(700, 'c')}, {64, ""}};
  std::vector<int64_t> positions;
  std::vector<std::string> lines;
  {
    NewHdbFile file(path, &db, TPFileStreamOptions{.preallocate = true, .clusterSize = 4096});
    std::vector<std::unique_ptr<TestFrame>> frames;
    for (const auto& m : made) {
      frames.push_back(std::make_unique<TestFrame>(&db, file.stream.get(), m.frameSize));
      frames.back()->SetContent(m.content);
      frames.back()->SaveToFile(0);
      db.RunAll();
      positions.push_back(frames.back()->GetPosition());
    }
    for (size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_TRUE(frames[i]->SetNextFramePosition(positions[i + 1]));
      frames[i]->SaveToFile(0);
    }
    db.RunAll();
    EXPECT_GT(file.stream->PhysicalSize(), file.stream->Size());
    frames.clear();
    lines = file.Close();
  }
  const std::vector<std::string> frameLines = LinesOf(lines, "frame");
  ASSERT_EQ(frameLines.size(), 1 + std::size(made));
  for (size_t i = 0; i < std::size(made); ++i) {
    const int64_t next = i + 1 < std::size(made) ? positions[i + 1] : 0;
    const int used = 64 + static_cast<int>(made[i].content.size());
    const int maximum = (made[i].frameSize + 15) / 16 * 16;
    EXPECT_EQ(frameLines[i + 1], "frame " + std::to_string(positions[i]) + " type 5 number 0 full 0 max " +
                                     std::to_string(maximum) + " used " + std::to_string(used) + " next " +
                                     std::to_string(next));
  }

  TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
  std::vector<std::unique_ptr<TestFrame>> loaded;
  for (const int64_t position : positions) {
    loaded.push_back(std::make_unique<TestFrame>(&db, &stream, position));
    EXPECT_GT(loaded.back()->LoadFromFile(0), 0);
  }
  db.RunAll();
  for (size_t i = 0; i < loaded.size(); ++i) {
    EXPECT_TRUE(loaded[i]->IsLoaded()) << i;
    EXPECT_TRUE(loaded[i]->IsDecoded()) << i;
    EXPECT_EQ(loaded[i]->Content(), made[i].content) << i;
    EXPECT_EQ(loaded[i]->GetHeader().NextFrame, i + 1 < loaded.size() ? positions[i + 1] : 0) << i;
  }
  EXPECT_EQ(db.FrameStatistics.Loads.load(), positions.size());
}

TEST_F(Frames, SavingAnUnchangedFrameQueuesNothing) {
  NewHdbFile file(path, &db);
  {
    TestFrame frame(&db, file.stream.get());
    frame.SetContent("kept");
    frame.SaveToFile(0);
    db.RunAll();
    int gate = db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
    const int given = gate;
    const size_t tickets = db.TicketCount();
    EXPECT_EQ(frame.SaveToFile(given), given);
    EXPECT_EQ(db.TicketCount(), tickets);
    db.SetCommandDone(&gate);
    db.RunAll();
  }
  file.Close();
}

TEST_F(Frames, SaveWhileAWriteIsPendingIsChainedAndWritesTheFrameAgain) {
  NewHdbFile file(path, &db);
  {
    TestFrame frame(&db, file.stream.get());
    frame.SetContent("first");
    const int store = frame.SaveToFile(0);
    frame.SetContent("second");
    const int chained = frame.SaveToFile(0);
    EXPECT_GT(chained, store);
    const int joined = frame.SaveToFile(0);  // nothing new: waits for the chained save
    EXPECT_GT(joined, chained);
    EXPECT_EQ(db.Ticket(joined)->Wait2, chained);
    db.RunAll();
    EXPECT_EQ(frame.encodings, 2);
    EXPECT_EQ(db.FrameStatistics.Stores.load(), 2u + 1u);  // the header frame's and two
    EXPECT_EQ(frame.GetStoreTicket(), 0);
    TestFrame reread(&db, file.stream.get(), frame.GetPosition());
    reread.LoadFromFile(0);
    db.RunAll();
    EXPECT_EQ(reread.Content(), "second");
  }
  file.Close();
}

// Writes that would reach outside the frame fail without writing and without a fatal error;
// the tickets that wait for them learn the result.
TEST_F(Frames, WritesOutsideTheFrameFailAndTellTheirWaiters) {
  struct Case {
    const char* why;
    std::string before;  // content written first, "" for none
    std::string after;
    int result;
  };
  const Case cases[] = {
      {"append beyond the maximum size", "", std::string(100, 'a'), HDB::HDBERR_FRAME_APPEND},
      {"rewrite in place beyond the maximum size", "short", std::string(100, 'b'), HDB::HDBERR_FRAME_WRITE_IN_PLACE},
  };
  TestSupport::ScopedRecordingLog log;
  for (const Case& c : cases) {
    NewHdbFile file(dir.Path(c.why), &db);
    TestFrame frame(&db, file.stream.get(), 128);
    if (!c.before.empty()) {
      frame.SetContent(c.before);
      frame.SaveToFile(0);
      db.RunAll();
    }
    auto contents = [&] { return ReadBytes(*file.stream, 0, static_cast<size_t>(file.stream->Size())); };
    const std::string bytes = contents();
    journal.Clear();
    frame.SetContent(c.after);
    const int store = frame.SaveToFile(0);
    Watch(store);
    db.RunAll();
    EXPECT_EQ(db.ioResults[store], c.result) << c.why;
    EXPECT_EQ(journal.Text(), "done:" + std::to_string(c.result)) << c.why;
    EXPECT_EQ(contents(), bytes) << c.why;
    EXPECT_EQ(db.State.load(), HDB::dsClosed) << c.why;
  }
  EXPECT_EQ(log.Count("A fatal error has occured, the measurementfile /data/plant will be closed immediately. "
                      "Error: "),
            0u);
}

// A write refused as too large takes no place in the file: a new frame placed afterwards is
// not overwritten when the refused frame is written later, and a refused move keeps the frame
// in its place with its size.
TEST_F(Frames, RefusedWriteTakesNoPlaceFromTheFramesAfterIt) {
  struct Case {
    const char* why;
    bool move;  // the refused write is a move of a written frame, else its first write
  };
  for (const Case c : {Case{"refused first write", false}, Case{"refused move", true}}) {
    const std::string file = dir.Path(c.why);
    const std::string refusedContent = "refused frame";  // its content at the end
    const std::string nextContent = "next frame";
    int64_t refusedPosition = 0;
    int64_t nextPosition = 0;
    std::vector<std::string> lines;
    {
      NewHdbFile made(file, &db);
      {
        TestFrame refused(&db, made.stream.get(), 128);
        int64_t placed = 0;
        if (c.move) {
          refused.SetContent("first write!!");
          refused.SaveToFile(0);
          db.RunAll();
          placed = refused.GetPosition();
          refused.MoveOnNextSave(96);
        }
        refused.SetContent(std::string(100, 'x'));
        const int store = refused.SaveToFile(0);
        db.RunAll();
        EXPECT_EQ(db.ioResults[store], HDB::HDBERR_FRAME_APPEND) << c.why;
        EXPECT_EQ(refused.GetPosition(), placed) << c.why;
        EXPECT_EQ(refused.GetMaximumSize(), 128u) << c.why;

        TestFrame next(&db, made.stream.get(), 128);
        next.SetContent(nextContent);
        next.SaveToFile(0);
        refused.SetContent(refusedContent);
        refused.SaveToFile(0);
        db.RunAll();
        refusedPosition = refused.GetPosition();
        nextPosition = next.GetPosition();
        EXPECT_NE(refusedPosition, nextPosition) << c.why;
        if (c.move) {
          EXPECT_EQ(refusedPosition, placed) << c.why;
        }
      }
      lines = made.Close();
    }
    EXPECT_EQ(LinesOf(lines, "frame").size(), 3u) << c.why;  // the header frame and the two frames
    EXPECT_EQ(ContentsAt(file, {refusedPosition, nextPosition}),
              (std::vector<std::string>{refusedContent, nextContent}))
        << c.why;
  }
}

// A write refused before any byte reached the file (through the test seam) answers its code to
// the waiters of its store ticket, of a join with it, of a save chained behind it and of
// another frame's write queued behind it. That write still writes, the chained save saves
// what changed meanwhile, and the frame learns its own write results: the refused frame is
// placed behind the frame written meanwhile, and both read back.
TEST_F(Frames, RefusedWriteReachesEveryWaiterWhileTheWritesBehindItStillWrite) {
  TestSupport::ScopedRecordingLog log;
  for (const int code : {HDB::HDBERR_FRAME_WRITE_IN_PLACE, HDB::HDBERR_FRAME_APPEND, HDB::HDBERR_FRAME_NO_TARGET}) {
    SCOPED_TRACE(code);
    const std::string file = dir.Path("refused" + std::to_string(-code));
    std::deque<JournalStep> watchers;
    auto watch = [&](const char* name, int ticket) {
      watchers.emplace_back(journal, name);
      db.CreateCommand(ticket, 0, watchers.back().Closure(), &kNoArgument);
    };
    journal.Clear();
    int64_t refusedPosition = 0;
    int64_t behindPosition = 0;
    {
      NewHdbFile made(file, &db);
      TestFrame refused(&db, made.stream.get());
      TestFrame behind(&db, made.stream.get());
      refused.SetContent("first content");
      refused.RefuseNextWrite(code);
      const int store = refused.SaveToFile(0);
      watch("store", store);
      watch("join", refused.SaveToFile(0));
      refused.SetContent("changed meanwhile");
      watch("chained", refused.SaveToFile(0));
      behind.SetContent("behind");
      const int queued = behind.SaveToFile(store);
      watch("queued", queued);
      db.RunAll();
      EXPECT_EQ(db.ioResults[store], code);
      EXPECT_EQ(db.ioResults[queued], code);
      const std::string c = std::to_string(code);
      EXPECT_THAT(Split(journal.Text()),
                  testing::UnorderedElementsAre("store:" + c, "join:" + c, "chained:" + c, "queued:" + c));
      EXPECT_EQ(refused.writeResults, (std::vector<int>{code, 0}));
      EXPECT_EQ(behind.writeResults, std::vector<int>{0});
      refusedPosition = refused.GetPosition();
      behindPosition = behind.GetPosition();
      EXPECT_GT(refusedPosition, behindPosition);
    }
    EXPECT_EQ(ContentsAt(file, {refusedPosition, behindPosition}),
              (std::vector<std::string>{"changed meanwhile", "behind"}));
  }
  EXPECT_EQ(db.State.load(), HDB::dsClosed);
  // The refused write left the frame's used size as the file has it.
  for (const std::string& text : log.Texts()) EXPECT_EQ(text.rfind("UsedSize", 0), std::string::npos) << text;
}

// A whole frame goes out in one write; bytes appended later go out before the header that
// counts them, so a process ended between the two writes leaves the frame as it was.
TEST_F(Frames, AppendedBytesAreWrittenBeforeTheHeaderThatCountsThem) {
  using Writes = std::vector<std::pair<int64_t, int64_t>>;
  int64_t position = 0;
  {
    FailingStream stream(path, TPFileStreamOptions{});
    HDB::WriteFileSignature(stream, HDB::TPHistoricalDataBase::kDefaultFileVersion, false);
    HDB::TPHeaderFrame header(&db, &stream);
    header.SaveToFile(0);
    db.RunAll();
    TestFrame frame(&db, &stream);
    frame.SetContent("first");
    stream.recording = true;
    frame.SaveToFile(0);
    db.RunAll();
    position = frame.GetPosition();
    ASSERT_EQ(stream.writes.size(), 1u);
    EXPECT_EQ(stream.writes[0].first, position);
    stream.writes.clear();
    frame.Append(" and more");
    frame.SaveToFile(0);
    db.RunAll();
    EXPECT_EQ(stream.writes, (Writes{{position + 64 + 5, 9}, {position, 64}}));
  }
  // No flush set the new header's cleanly-closed flag.
  ExpectGoodHdbFile(path, {"--unclean"});
  TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
  TestFrame reread(&db, &stream, position);
  reread.LoadFromFile(0);
  db.RunAll();
  EXPECT_EQ(reread.Content(), "first and more");
}

TEST_F(Frames, MovedFrameGoesToTheEndAndItsOldPlaceBecomesAnAlignFrame) {
  NewHdbFile file(path, &db);
  int64_t oldPosition = 0;
  int64_t newPosition = 0;
  const std::string grown(300, 'g');
  {
    TestFrame moving(&db, file.stream.get(), 128);
    TestFrame behind(&db, file.stream.get(), 80);
    moving.SetContent("small");
    moving.SaveToFile(0);
    behind.SetContent("behind");
    behind.SaveToFile(0);
    db.RunAll();
    oldPosition = moving.GetPosition();
    moving.MoveOnNextSave(512);
    moving.SetContent(grown);
    moving.SaveToFile(0);
    db.RunAll();
    newPosition = moving.GetPosition();
    EXPECT_EQ(newPosition, behind.GetPosition() + 80);
    EXPECT_EQ(moving.GetMaximumSize(), 512u);
  }
  const std::vector<std::string> frames = LinesOf(file.Close(), "frame");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], "frame " + std::to_string(oldPosition) + " type 255 number 0 full 0 max 128 used 0 next 0");
  EXPECT_EQ(frames[3], "frame " + std::to_string(newPosition) + " type 5 number 0 full 0 max 512 used 364 next 0");

  TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
  TestFrame reread(&db, &stream, newPosition);
  reread.LoadFromFile(0);
  TestFrame freed(&db, &stream, oldPosition, HDB::ftAlign);  // used size 0 is no damage
  freed.LoadFromFile(0);
  db.RunAll();
  EXPECT_EQ(reread.Content(), grown);
  EXPECT_TRUE(freed.IsDecoded());
  EXPECT_EQ(freed.GetMaximumSize(), 128u);
  EXPECT_EQ(freed.GetCurrentSize(), 0);
}

TEST_F(Frames, AlignFrameHasOnlyItsHeader) {
  NewHdbFile file(path, &db);
  {
    HDB::TPAlignFrame align(&db, file.stream.get(), 100);
    align.SaveToFile(0);
    TestFrame behind(&db, file.stream.get(), 64);
    behind.SetContent("");
    behind.SaveToFile(0);
    db.RunAll();
    EXPECT_EQ(align.GetPosition(), 352);
    EXPECT_EQ(behind.GetPosition(), 464);  // 352 + 100 rounded up to 16
    HDB::TPAlignFrame small(&db, file.stream.get(), 10);
    small.SaveToFile(0);
    db.RunAll();
  }
  const std::vector<std::string> frames = LinesOf(file.Close(), "frame");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], "frame 352 type 255 number 0 full 0 max 100 used 0 next 0");
  EXPECT_EQ(frames[2], "frame 464 type 5 number 0 full 0 max 64 used 64 next 0");
  EXPECT_EQ(frames[3], "frame 528 type 255 number 0 full 0 max 64 used 0 next 0");  // at least 64
}

TEST_F(Frames, RefusedRequestsAnswerTheirCodes) {
  NewHdbFile file(path, &db);
  TPFileStream unsigned_(dir.Path("no-signature"), TPFileStreamOptions{});
  TestFrame unplaced(&db, file.stream.get());
  TestFrame empty(&db, file.stream.get());
  TestFrame sizeless(&db, file.stream.get(), 0);
  sizeless.SetContent("x");
  TestFrame nowhere(&db, &unsigned_);
  nowhere.SetContent("x");
  EXPECT_EQ(unplaced.LoadFromFile(0), HDB::HDBERR_FRAME_NO_POSITION);
  EXPECT_EQ(empty.SaveToFile(0), 0);  // nothing to write
  empty.SetNextFramePosition(1024);
  EXPECT_EQ(empty.SaveToFile(0), HDB::HDBERR_FRAME_NOT_INITIALISED);
  const int noSize = sizeless.SaveToFile(0);
  const int noSignature = nowhere.SaveToFile(0);
  db.RunAll();
  EXPECT_EQ(db.ioResults[noSize], HDB::HDBERR_FRAME_NO_TARGET);
  EXPECT_EQ(db.ioResults[noSignature], HDB::HDBERR_FRAME_NO_TARGET);
  EXPECT_EQ(unsigned_.Size(), 0);
  EXPECT_EQ(db.FrameStatistics.StoreFails.load(), 2u);
}

struct AsyncLimit {
  explicit AsyncLimit(int32_t limit) : saved(HDB::HDBMaxAsyncCommands.exchange(limit)) {}
  ~AsyncLimit() { HDB::HDBMaxAsyncCommands = saved; }
  const int32_t saved;
};

TEST_F(Frames, OrderedLoadsWaitForTheLoadsAskedForBefore) {
  AsyncLimit limit(2);
  NewHdbFile file(path, &db);
  std::vector<int64_t> positions;
  for (int i = 0; i < 3; ++i) {
    TestFrame frame(&db, file.stream.get(), 80);
    frame.SetContent("frame " + std::to_string(i));
    frame.SaveToFile(0);
    db.RunAll();
    positions.push_back(frame.GetPosition());
  }
  std::vector<std::unique_ptr<TestFrame>> frames;
  std::vector<int> loads;
  for (const int64_t position : positions) {
    frames.push_back(std::make_unique<TestFrame>(&db, file.stream.get(), position));
    loads.push_back(frames.back()->LoadFromFile(0));
  }
  EXPECT_EQ(db.Ticket(loads[0])->Wait1, 0);
  EXPECT_EQ(db.Ticket(loads[1])->Wait1, 0);
  EXPECT_EQ(db.Ticket(loads[2])->Wait1, loads[0]);  // two may run at once
  const int given = db.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  TestFrame waiting(&db, file.stream.get(), positions[0]);
  const int load = waiting.LoadFromFile(given);
  EXPECT_EQ(db.Ticket(load)->Wait1, given);  // a given wait is no ordered load
  int open = given;
  db.SetCommandDone(&open);
  db.RunAll();
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]->Content(), "frame " + std::to_string(i));
  frames.clear();
  file.Close();
}

// A load is pending until its decoding has run: a further load joins it, and a save waits
// for it, so the encoder never meets the decoder in the payload.
TEST_F(Frames, LoadCountsAsPendingUntilDecodedAndSavesWaitForIt) {
  NewHdbFile file(path, &db);
  int64_t position = 0;
  {
    TestFrame frame(&db, file.stream.get());
    frame.SetContent("stored");
    frame.SaveToFile(0);
    db.RunAll();
    position = frame.GetPosition();
  }
  TestFrame frame(&db, file.stream.get(), position);
  frame.SetUnpacking();
  const int load = frame.LoadFromFile(0);
  EXPECT_TRUE(frame.IsLoadPending());
  SPCommandTicket step;
  ASSERT_EQ(db.GetNextIOCommand(step), load);
  db.SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
  EXPECT_TRUE(frame.IsLoaded());
  EXPECT_FALSE(frame.IsLoadPending());
  EXPECT_EQ(frame.decodings, 0);
  const int joined = frame.LoadFromFile(0);
  EXPECT_NE(joined, 0);
  EXPECT_EQ(db.Ticket(joined)->Wait2, load);
  frame.SetContent("stored again");
  const int save = frame.SaveToFile(0);
  EXPECT_GT(save, 0);
  EXPECT_EQ(frame.encodings, 0);
  db.RunAll();
  EXPECT_EQ(frame.decodings, 1);
  EXPECT_EQ(frame.encodings, 1);
  EXPECT_EQ(frame.LoadFromFile(5), 5);  // loaded, nothing pending
  EXPECT_EQ(frame.GetLoadTicket(), 0);
}

// A fatal error drops the queued tickets but keeps one whose IO step runs. The frame's end
// still finds that ticket, so the decoding behind the IO step never runs on a frame that is gone.
TEST_F(Frames, DroppedWorkLeavesARunningLoadToTheFramesEnd) {
  class DroppingDataBase : public PumpedDataBase {
   public:
    void DropQueued() {
      HDB::TPLockHold hold(CommandLock);
      DropQueuedTicketsLocked();
    }
  } dropping;
  NewHdbFile file(path, &dropping);
  int64_t position = 0;
  {
    TestFrame frame(&dropping, file.stream.get());
    frame.SetContent("stored");
    frame.SaveToFile(0);
    dropping.RunAll();
    position = frame.GetPosition();
  }
  TestFrame frame(&dropping, file.stream.get(), position);
  frame.SetUnpacking();
  const int load = frame.LoadFromFile(0);
  SPCommandTicket step;
  ASSERT_EQ(dropping.GetNextIOCommand(step), load);
  dropping.DropQueued();
  dropping.SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
  dropping.AbortObjectCommands(&frame);  // what the frame's destructor does
  dropping.RunAll();
  EXPECT_EQ(frame.decodings, 0);
  EXPECT_EQ(dropping.unpackResults.count(load), 0u);
  EXPECT_FALSE(dropping.Ticket(load).has_value());
}

TEST_F(Frames, AbortedLoadIsForgottenAndCounted) {
  NewHdbFile file(path, &db);
  TestFrame frame(&db, file.stream.get(), HDB::TPHeaderFrame::kPosition);
  const int load = frame.LoadFromFile(0);
  db.AbortCommand(load);
  frame.AbortLoadFromFile();
  EXPECT_FALSE(frame.IsLoadPending());
  EXPECT_EQ(frame.GetLoadTicket(), 0);
  EXPECT_EQ(db.FrameStatistics.LoadsAborted.load(), 1u);
}

TEST_F(Frames, LinkIsSetOnceInADataBaseButFreelyWithout) {
  TPFileStream stream(dir.Path("raw"), TPFileStreamOptions{});
  TestFrame linked(&db, &stream);
  EXPECT_TRUE(linked.SetNextFramePosition(512));
  EXPECT_FALSE(linked.SetNextFramePosition(512));
  EXPECT_FALSE(linked.SetNextFramePosition(1024));
  EXPECT_EQ(linked.GetHeader().NextFrame, 512);
  TestFrame direct(nullptr, &stream);
  EXPECT_TRUE(direct.SetNextFramePosition(512));
  EXPECT_TRUE(direct.SetNextFramePosition(1024));
  EXPECT_EQ(direct.GetHeader().NextFrame, 1024);
}

TEST_F(Frames, WithoutADataBaseFramesAreWrittenAndReadAtOnce) {
  NewHdbFile file(path, nullptr);
  int64_t position = 0;
  {
    TestFrame frame(nullptr, file.stream.get());
    frame.SetContent("direct");
    EXPECT_EQ(frame.SaveToFile(0), 0);
    frame.SetContent("direct again");
    EXPECT_EQ(frame.SaveToFile(0), 0);
    position = frame.GetPosition();
    TestFrame reread(nullptr, file.stream.get(), position);
    EXPECT_EQ(reread.LoadFromFile(0), 0);
    EXPECT_EQ(reread.Content(), "direct again");
  }
  file.Close();
}

}  // namespace
