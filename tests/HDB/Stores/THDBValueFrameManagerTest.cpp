// The value index of a part: which slice a value opens or joins, the containers of reads and
// searches, directory indexes and frame capacities, and the frame directory through saving and
// reopening, also after a crash, with refused writes and with directory data that is damaged.
// The test plays the database's threads.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace ValueContainerTest;
using HDB::SPValueContainerInfo;
using HDB::TPFrameDirFrame;

constexpr int64_t kChannel = 0x601;

TPChannelValueContainer* WriteContainer(TestPart& part, int64_t channel, int64_t ns) {
  TPValue* probe = Float(channel, ns, 0);
  TPChannelValueContainer* container = part.Index().GetWriteContainer(channel, probe);
  TPValue::Release(probe);
  return container;
}

// Every value of the channel that the part holds, loading its containers: time -> number.
std::map<int64_t, float> StoredValues(FrameTest::PumpedDataBase& db, TestPart& part, int64_t channel) {
  std::map<int64_t, float> values;
  const HDB::SPValueContainerList* slices = part.Index().GetSlices(channel);
  if (!slices) return values;
  std::vector<int64_t> begins;
  for (const auto& [begin, info] : slices->Slices) begins.push_back(begin);
  for (const int64_t begin : begins) {
    TPChannelValueContainer* container = part.Index().GetSearchContainer(channel, begin);
    if (!container->IsInMemory()) {
      EXPECT_GT(container->LoadFromFile(0), 0);
      db.RunAll();
    }
    for (const HDB::TPPackedValue& entry : container->GetValues()) {
      TPValue* scratch = Float(channel, 0, 0);
      TPValue* value = entry.GetValue(scratch);
      values[entry.timeNs] = value->GetFloat();
      TPValue::Release(value);
      if (value != scratch) TPValue::Release(scratch);
    }
  }
  return values;
}

// Three channels written flush by flush; each flush stores one value frame per channel, which
// fills up at its first store (the clock does not move), so that the channels' values spread
// over many slices, some following each other, some after a gap. The values written.
std::map<int64_t, std::map<int64_t, float>> WriteManyFrames(FrameTest::PumpedDataBase& db, TestPart& part,
                                                           int flushes, int64_t start = kStart) {
  std::map<int64_t, std::map<int64_t, float>> written;
  int64_t time = start;
  for (int flush = 0; flush < flushes; ++flush) {
    for (int64_t channel = kChannel; channel < kChannel + 3; ++channel) {
      for (int i = 0; i < 4; ++i) {
        const int64_t at = time + i * kSecond / 2 + channel % 7;
        const float number = static_cast<float>(flush * 10 + i);
        EXPECT_TRUE(part.Add(Float(channel, at, number)));
        written[channel][at] = number;
      }
    }
    // Every third flush leaves a gap of more than 2 s behind the slices, the others less.
    time += flush % 3 == 2 ? 10 * kSecond : 3 * kSecond;
    EXPECT_EQ(FlushPart(db, part), 0) << flush;
  }
  return written;
}

class Index : public testing::Test {
 protected:
  Index() { part = CreatePart(db, path); }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("part.hds");
  FrameTest::PumpedDataBase db;
  std::unique_ptr<TestPart> part;
};

// Where the next slice of a channel begins, for a value behind a closed slice, before the
// first one, and inside or behind a growing one.
TEST_F(Index, ValuesOpenOrJoinSlices) {
  const struct {
    const char* why;
    bool closed;
    int64_t offset;  // from the end of the first slice
    bool sameContainer;
    int64_t begin;  // of the slice the value goes to, from the end of the first slice
  } cases[] = {
      {"1.5 s behind a closed slice: contiguous", true, 1'500'000'000, false, 1},
      {"2.5 s behind a closed slice: at the value", true, 2'500'000'000, false, 2'500'000'000},
      {"before the first slice: at the value", true, -20 * kSecond, false, -20 * kSecond},
      {"inside a growing slice", false, -2 * kSecond, true, -5 * kSecond},
      {"far behind a growing slice", false, 100 * kSecond, true, -5 * kSecond},
  };
  int64_t channel = kChannel;
  for (const auto& test : cases) {
    ++channel;
    for (int i = 0; i <= 5; ++i) ASSERT_TRUE(part->Add(Float(channel, kStart + i * kSecond, 1.0f)));
    TPChannelValueContainer* first = WriteContainer(*part, channel, kStart);
    if (test.closed) first->StopGrowing();
    const int64_t end = kStart + 5 * kSecond;
    TPChannelValueContainer* next = WriteContainer(*part, channel, end + test.offset);
    EXPECT_EQ(next == first, test.sameContainer) << test.why;
    EXPECT_EQ(next->GetSliceBegin(), end + test.begin) << test.why;
    EXPECT_EQ(next->IsGrowing(), true) << test.why;
    EXPECT_EQ(part->containerCount, test.sameContainer ? 1 : 2) << test.why;
    part->containerCount = 0;
  }
  EXPECT_EQ(db.IndexStatistics.WriteNew.load(), 8u);
}

// The containers of reads and searches: between two slices the later one, past the last none,
// before the first the first; a search takes the slice that begins last at or before.
TEST_F(Index, ReadAndSearchFindTheirSlices) {
  for (int i = 0; i <= 10; ++i) ASSERT_TRUE(part->Add(Float(kChannel, kStart + i * kSecond, 1.0f)));
  TPChannelValueContainer* first = WriteContainer(*part, kChannel, kStart);
  first->StopGrowing();
  for (int i = 20; i <= 30; ++i) ASSERT_TRUE(part->Add(Float(kChannel, kStart + i * kSecond, 1.0f)));
  TPChannelValueContainer* second = WriteContainer(*part, kChannel, kStart + 20 * kSecond);
  second->StopGrowing();
  ASSERT_NE(first, second);
  const struct {
    int64_t seconds;
    TPChannelValueContainer* read;
    bool covered;
    TPChannelValueContainer* search;
  } cases[] = {
      {-5, first, true, nullptr}, {0, first, true, first},     {10, first, true, first},
      {15, second, true, first},  {30, second, true, second},  {40, nullptr, false, second},
  };
  for (const auto& test : cases) {
    const int64_t time = kStart + test.seconds * kSecond;
    EXPECT_EQ(part->Index().GetReadContainer(kChannel, time), test.read) << test.seconds;
    EXPECT_EQ(part->Index().IsTimeCovered(kChannel, time), test.covered) << test.seconds;
    EXPECT_EQ(part->Index().GetSearchContainer(kChannel, time), test.search) << test.seconds;
  }
  EXPECT_EQ(part->Index().GetReadContainer(kChannel + 1, kStart), nullptr);
  EXPECT_EQ(part->Index().GetChannelCount(), 1);
  EXPECT_EQ(part->Index().GetChannelId(0), kChannel);
  EXPECT_EQ(part->Index().GetChannelId(1), 0);
}

// Frame capacities by the database's kind, its write channels and the directory frames the
// header counts.
TEST(IndexCapacity, FollowsTheChannelsThePartKindAndTheFrameCount) {
  const struct {
    const char* why;
    int channels;
    bool multiPart;
    bool onePartFiles;
    bool minMax;
    int32_t frames;
    int32_t capacity;
  } cases[] = {
      {"single file without channels", 0, false, false, false, 0, 60},
      {"beyond four directory frames", 0, false, false, false, 5, 120},
      {"beyond eight", 0, false, false, false, 9, 480},
      {"100 channels", 100, false, false, false, 0, 600},
      {"multi-part without channels", 0, true, false, false, 0, 300},
      {"one-file parts", 0, true, true, false, 0, 600},
      {"means with minima and maxima", 0, true, false, true, 0, 1200},
      {"at most 32,768 slots", 100, false, false, false, 65, 32768},
  };
  TestSupport::TempDir dir;
  for (const auto& test : cases) {
    FrameTest::PumpedDataBase db;
    if (test.channels > 0) AddWriteGroup(db, test.channels);
    db.SetMultiPart(test.multiPart);
    db.OnePartFiles = test.onePartFiles;
    db.StoreMeanMinMaxValues = test.minMax;
    TestPart part(&db, dir.Path(std::string("capacity") + std::to_string(test.frames) + ".hds"),
                  TestPart::Mode::Create);
    part.Header().SetValueDirCount(test.frames);
    EXPECT_EQ(part.Index().GetDirFrameCapacity(), test.capacity) << test.why;
  }
}

// Entries go into the chain's last frame: directory index 3 x 2^20 + 17 is entry 17 of frame 3,
// where an update of it lands; frames of 60 slots, 120 from the sixth on.
TEST_F(Index, DirectoryIndexNamesTheFrameAndTheEntry) {
  SPValueContainerInfo info;
  info.Begin = kStart;
  info.End = kStart + kSecond;
  info.FirstFramePosition = 4096;
  int index = -1;
  for (int entry = 0; entry < 3 * 60 + 18; ++entry) index = part->Index().AddFrame(kChannel, &info, 0);
  EXPECT_EQ(index, (3 << 20) + 17);
  EXPECT_EQ(part->Index().GetCurrentDirFrameNumber(), 3);
  EXPECT_EQ(part->Header().Fields().ValueDirCount, 4);
  info.End = kStart + 7 * kSecond;
  part->Index().QueueDirUpdate(index, &info);
  part->Index().ApplyDirUpdates(0);
  ASSERT_NE(part->Index().GetDirFrame(3), nullptr);
  EXPECT_EQ(part->Index().GetDirFrame(3)->GetEntry(17)->End, kStart + 7 * kSecond);
  EXPECT_EQ(part->Index().GetDirFrame(3)->GetEntry(16)->End, kStart + kSecond);
  for (int entry = 0; entry < 60 + 43; ++entry) part->Index().AddFrame(kChannel, &info, 0);
  EXPECT_EQ(part->Index().GetCurrentDirFrameNumber(), 5);
  EXPECT_EQ(part->Index().GetDirFrame(4)->GetCapacity(), 60);
  EXPECT_EQ(part->Index().GetDirFrame(5)->GetCapacity(), 120);
  EXPECT_EQ(FlushPart(db, *part), 0);
  const std::map<int32_t, int64_t> positions = part->Index().GetDirFramePositions();
  ASSERT_EQ(positions.size(), 6u);
  for (int32_t number = 0; number < 5; ++number) {
    const std::string header = FrameTest::ReadBytes(part->Stream(), positions.at(number), 64);
    int64_t next = 0;
    std::memcpy(&next, header.data() + 16, sizeof next);
    EXPECT_EQ(next, positions.at(number + 1)) << number;
  }
}

// Three directory frames, saved and reopened: only the chain's last frame is in memory, every
// slice is known with its frames, and every value reads back; the file passes the checker.
TEST_F(Index, ReopenedIndexKnowsEverySliceFromTheLastFrameOnly) {
  const auto written = WriteManyFrames(db, *part, 45);
  ASSERT_EQ(part->Header().Fields().ValueDirCount, 3);
  std::map<int64_t, std::vector<std::tuple<int64_t, int64_t, int64_t>>> slices;
  for (int64_t channel = kChannel; channel < kChannel + 3; ++channel) {
    for (const auto& [begin, info] : part->Index().GetSlices(channel)->Slices) {
      slices[channel].emplace_back(begin, info.End, info.FirstFramePosition);
    }
  }
  CloseChecked(part);

  part = OpenPart(db, path);
  ASSERT_TRUE(part->Index().IsLoaded());
  EXPECT_EQ(part->Index().GetDirFrameNumbers(), std::vector<int32_t>{2});
  EXPECT_EQ(part->Index().GetCurrentDirFrameNumber(), 2);
  EXPECT_EQ(db.IndexStatistics.DirFramesExists.load(), 3u);
  for (int64_t channel = kChannel; channel < kChannel + 3; ++channel) {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> known;
    for (const auto& [begin, info] : part->Index().GetSlices(channel)->Slices) {
      EXPECT_TRUE(info.Stored);
      known.emplace_back(begin, info.End, info.FirstFramePosition);
    }
    EXPECT_EQ(known, slices[channel]) << channel;
    EXPECT_EQ(StoredValues(db, *part, channel), written.at(channel)) << channel;
  }
}

// The header's count set back in the file, as a crash before the header's save leaves it: the
// reopened index counts the chain (one warning), new directory frames take numbers behind it,
// the next header save holds the chain's length and every value reads back.
TEST_F(Index, CountSetBackByACrashIsCorrectedFromTheChain) {
  auto written = WriteManyFrames(db, *part, 45);
  CloseChecked(part);
  {
    Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
    HDB::TPHeaderFrame header(&db, &stream, HDB::TPHeaderFrame::kPosition);
    header.LoadFromFile(0);
    db.RunAll();
    header.SetValueDirCount(1);
    header.SaveToFile(0);
    db.RunAll();
  }
  TestSupport::ScopedRecordingLog log;
  part = OpenPart(db, path);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Value directory count 1 of "), 1u);
  EXPECT_EQ(part->Header().Fields().ValueDirCount, 3);
  // Frame 2 has 45 slots left: 20 flushes of three entries fill it and start frame 3.
  const auto more = WriteManyFrames(db, *part, 20, kStart + 10'000 * kSecond);
  EXPECT_EQ(part->Header().Fields().ValueDirCount, 4);
  EXPECT_EQ(part->Index().GetCurrentDirFrameNumber(), 3);
  CloseChecked(part);
  part = OpenPart(db, path);
  for (int64_t channel = kChannel; channel < kChannel + 3; ++channel) {
    written[channel].insert(more.at(channel).begin(), more.at(channel).end());
    EXPECT_EQ(StoredValues(db, *part, channel), written.at(channel)) << channel;
  }
}

// Runs the database's steps; the first write of directory frame `number` is refused.
void RunAllRefusingFirstWrite(FrameTest::PumpedDataBase& db, TestPart& part, int32_t number, bool& refused) {
  db.RunAll([&] {
    TPFrameDirFrame* frame = part.Index().GetDirFrame(number);
    if (!refused && frame && frame->GetPosition() == 0 && frame->GetStoreTicket() != 0) {
      frame->RefuseNextWrite(HDB::HDBERR_FRAME_NO_TARGET);
      refused = true;
    }
  });
}

// A refused first write of directory frame 0, or of a new directory frame: the index save
// answers the code; the next save writes the entries and places the frame; the header names
// frame 0 with count 1 once frame 0 is placed; the chain ends up 0, 1, 2 and linked, and a
// reopened part reads every value.
TEST(IndexRefusedWrites, DirectoryFrameWrittenAndLinkedByTheNextSave) {
  for (const int32_t refusedFrame : {0, 1}) {
    SCOPED_TRACE(refusedFrame == 0 ? "frame 0" : "a new frame");
    TestSupport::TempDir dir;
    const std::string path = dir.Path("part.hds");
    FrameTest::PumpedDataBase db;
    auto part = std::make_unique<TestPart>(&db, path, TestPart::Mode::Create);
    db.RunAll();
    bool refused = false;
    std::map<int64_t, std::map<int64_t, float>> written;
    if (refusedFrame == 0) {
      part->Index().GetDirFrame(0)->RefuseNextWrite(HDB::HDBERR_FRAME_NO_TARGET);
      refused = true;
      EXPECT_EQ(FlushPart(db, *part), HDB::HDBERR_FRAME_NO_TARGET);
      EXPECT_EQ(part->Header().Fields().FirstValueDirPosition, 0);
      EXPECT_TRUE(part->Index().GetDirFrame(0)->IsModified());
      EXPECT_EQ(FlushPart(db, *part), 0);
      EXPECT_EQ(part->Header().Fields().FirstValueDirPosition, part->Index().GetDirFrame(0)->GetPosition());
      EXPECT_EQ(part->Header().Fields().ValueDirCount, 1);
      written = WriteManyFrames(db, *part, 45);
    } else {
      EXPECT_EQ(FlushPart(db, *part), 0);
      // Up to the save that adds directory frame 1.
      int64_t time = kStart;
      int answer = 0;
      for (int flush = 0; flush < 40 && answer == 0; ++flush, time += 3 * kSecond) {
        for (int64_t channel = kChannel; channel < kChannel + 3; ++channel) {
          ASSERT_TRUE(part->Add(Float(channel, time + channel % 7, static_cast<float>(flush))));
          written[channel][time + channel % 7] = static_cast<float>(flush);
        }
        const int saved = part->SaveIndex();
        EngineTest::TicketWatch watch;
        static constexpr int64_t kNoArgument = 0;
        db.CreateCommand(saved, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kNoArgument);
        RunAllRefusingFirstWrite(db, *part, 1, refused);
        part->SaveHeader();
        db.RunAll();
        answer = watch.result;
      }
      EXPECT_TRUE(refused);
      EXPECT_EQ(answer, HDB::HDBERR_FRAME_NO_TARGET);
      // The refused frame is modified again: the directory frames' save behind it places it.
      EXPECT_EQ(FlushPart(db, *part), 0);
      const int64_t placed = part->Index().GetDirFrame(1)->GetPosition();
      EXPECT_NE(placed, 0);
      const auto positions = part->Index().GetDirFramePositions();
      EXPECT_EQ(positions.at(1), placed);
      const std::string head = FrameTest::ReadBytes(part->Stream(), positions.at(0), 64);
      int64_t next = 0;
      std::memcpy(&next, head.data() + 16, sizeof next);
      EXPECT_EQ(next, placed);
      // Frame 1 holds three entries: 30 flushes fill it and start frame 2.
      const auto more = WriteManyFrames(db, *part, 30, time + 100 * kSecond);
      for (const auto& [channel, values] : more) written[channel].insert(values.begin(), values.end());
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(part->Header().Fields().ValueDirCount, 3);
    const std::vector<std::string> lines = CloseChecked(part);
    EXPECT_EQ(FrameTest::LinesOf(lines, "count"), (std::vector<std::string>{"count ValueDirCount 3",
                                                                            "count MeanDirCount0 0",
                                                                            "count MeanDirCount1 0"}));
    part = OpenPart(db, path);
    for (int64_t channel = kChannel; channel < kChannel + 3; ++channel) {
      EXPECT_EQ(StoredValues(db, *part, channel), written.at(channel)) << channel;
    }
  }
}

// A directory chain that is damaged: the open fails with -104 and one fatal-error report, and
// the index stays unusable.
TEST(IndexDamagedChain, BreaksTheOpenWithOneFatalReport) {
  enum class Damage { LoopBack, OutsideTheFile, WrongNumber, BeforeTheFile };
  for (const Damage damage : {Damage::LoopBack, Damage::OutsideTheFile, Damage::WrongNumber, Damage::BeforeTheFile}) {
    SCOPED_TRACE(static_cast<int>(damage));
    TestSupport::TempDir dir;
    const std::string path = dir.Path("part.hds");
    std::map<int32_t, int64_t> positions;
    {
      FrameTest::PumpedDataBase db;
      auto part = CreatePart(db, path);
      WriteManyFrames(db, *part, 45);
      positions = part->Index().GetDirFramePositions();
    }
    ASSERT_EQ(positions.size(), 3u);
    const int64_t size = static_cast<int64_t>(FrameTest::ReadBytes(path, 0, 1 << 24).size());
    PatchFrameHeader(path, positions[1], [&](HDB::SPFrameHeader& header) {
      switch (damage) {
        case Damage::LoopBack:
          header.NextFrame = positions[0];
          break;
        case Damage::OutsideTheFile:
          header.NextFrame = size + 4096;
          break;
        case Damage::WrongNumber:
          header.FrameNumber = 7;
          break;
        case Damage::BeforeTheFile:
          header.NextFrame = 16;
          break;
      }
    });
    TestSupport::ScopedRecordingLog log;
    FrameTest::PumpedDataBase db;
    TestPart part(&db, path, TestPart::Mode::OpenReadOnly);
    db.RunAll();
    const int opened = part.OpenIndex();
    EngineTest::TicketWatch watch;
    static constexpr int64_t kNoArgument = 0;
    db.CreateCommand(opened, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kNoArgument);
    db.RunAll();
    // The fatal error drops the tickets queued behind the open.
    EXPECT_FALSE(watch.done.load());
    EXPECT_EQ(CountFailedSteps(log, "TPValueFrameManager::LoadDirDone", HDB::HDBERR_FRAME_DECODE), 1u);
    EXPECT_FALSE(part.Index().IsLoaded());
    EXPECT_EQ(db.State.load(), HDB::dsFatalError);
    EXPECT_EQ(ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport), 1u);
    EXPECT_EQ(part.Index().GetWriteContainer(kChannel, nullptr), nullptr);
  }
}

// A chain of more than 2,048 frames is refused at its 2,049th; a full chain adds no further
// frame: -401, one error line.
TEST(IndexDamagedChain, HasAtMost2048Frames) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("long.hds");
  FrameTest::PumpedDataBase db;
  {
    FrameTest::NewHdbFile file(path, &db);
    // Frames of no slots, 64 bytes each, one behind the other from 352 on: each names the next.
    std::vector<std::unique_ptr<TPFrameDirFrame>> frames;
    for (int number = 0; number <= 2048; ++number) {
      frames.push_back(std::make_unique<TPFrameDirFrame>(&db, nullptr, file.stream.get(), 0, static_cast<int16_t>(number)));
      if (number < 2048) frames.back()->SetNextFramePosition(352 + 64 * (number + 1));
      frames.back()->SaveToFile(0);
    }
    db.RunAll();
    ASSERT_EQ(frames.back()->GetPosition(), 352 + 64 * 2048);
    file.header->SetFirstValueDirPosition(352);
    file.header->SetValueDirCount(2049);
    file.header->SaveToFile(0);
    db.RunAll();
    frames.clear();
    file.header.reset();
    file.stream.reset();
  }
  TestSupport::ScopedRecordingLog log;
  TestPart part(&db, path, TestPart::Mode::OpenReadOnly);
  db.RunAll();
  EngineTest::TicketWatch watch;
  static constexpr int64_t kNoArgument = 0;
  db.CreateCommand(part.OpenIndex(), 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kNoArgument);
  db.RunAll();
  EXPECT_FALSE(watch.done.load());
  EXPECT_EQ(CountFailedSteps(log, "TPValueFrameManager::LoadDirDone", HDB::HDBERR_FRAME_DECODE), 1u);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport), 1u);
  EXPECT_EQ(db.IndexStatistics.DirFramesExists.load(), 2048u);

  FrameTest::PumpedDataBase other;
  auto full = CreatePart(other, dir.Path("full.hds"));
  full->Header().SetValueDirCount(2048);
  SPValueContainerInfo info;
  int index = 0;
  for (int entry = 0; entry <= 60; ++entry) index = full->Index().AddFrame(kChannel, &info, 0);
  EXPECT_EQ(index, HDB::HDBERR_DIR_FRAME_FULL);
  EXPECT_EQ(full->Index().AddFrame(kChannel, &info, 0), HDB::HDBERR_DIR_FRAME_FULL);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Value directory of "), 1u);
}

// Entries key the slices' frame positions by their frame numbers: a negative number is left
// out (logged), a gap in the numbers keeps the frames apart, and a new value frame of the slice
// takes the number above the highest.
TEST_F(Index, EntryFrameNumbersKeyThePositions) {
  // One closed slice whose values fill several small frames, each closed when it passes the
  // frame size.
  ScopedTuning<uint32_t> frameSize(HDB::HDBValueFrameSize, 1024);
  constexpr int kValues = 1000;
  ASSERT_TRUE(part->Add(Float(kChannel, kStart, 0.0f)));
  ASSERT_TRUE(part->Add(Float(kChannel, kStart + (kValues - 1) * kMillisecond, float(kValues - 1))));
  TPChannelValueContainer* container = WriteContainer(*part, kChannel, kStart);
  container->StopGrowing();
  for (int i = 1; i < kValues - 1; ++i) {
    ASSERT_TRUE(part->Add(Float(kChannel, kStart + i * kMillisecond, float(i))));
    // The saves a full frame asks for run now and then.
    if (i % 50 == 0) db.RunAll();
  }
  EXPECT_EQ(FlushPart(db, *part), 0);
  ASSERT_GE(container->GetFrameCount(), 3u);
  const int16_t last = static_cast<int16_t>(container->GetFrameCount() - 1);
  const std::map<int32_t, int64_t> dirPositions = part->Index().GetDirFramePositions();
  const int entries = part->Index().GetDirFrame(0)->GetCount();
  CloseChecked(part);
  // The entry of the last frame names the number above it; a stray entry with number -1 is
  // added behind.
  const int64_t dirFrame = dirPositions.at(0);
  int renamed = -1;
  for (int i = 0; i < entries; ++i) {
    PatchDirEntry(path, dirFrame, i, [&](HDB::SPFrameDirEntry& entry) {
      if (entry.FrameNumber == last) {
        entry.FrameNumber = static_cast<int16_t>(last + 1);
        renamed = i;
      }
    });
  }
  ASSERT_GE(renamed, 0);
  PatchDirEntry(path, dirFrame, entries, [](HDB::SPFrameDirEntry& entry) {
    entry.ChannelId = kChannel;
    entry.Begin = kStart;
    entry.FrameNumber = -1;
  });
  PatchFrameHeader(path, dirFrame, [&](HDB::SPFrameHeader& header) {
    const int32_t count = entries + 1;
    std::memcpy(header.TypeSpecific + 12, &count, sizeof count);
  });
  TestSupport::ScopedRecordingLog log;
  part = OpenPart(db, path);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Value directory frame 0: 1 entries"), 1u);
  const SPValueContainerInfo& info = part->Index().GetSlices(kChannel)->Slices.begin()->second;
  ASSERT_TRUE(info.FramePositions);
  EXPECT_EQ(info.FramePositions->count(last), 0u);
  EXPECT_EQ(info.FramePositions->count(last + 1), 1u);
  EXPECT_EQ(info.FramePositions->count(-1), 0u);
  std::map<int64_t, float> expected;
  for (int i = 0; i < kValues; ++i) expected[kStart + i * kMillisecond] = static_cast<float>(i);
  EXPECT_EQ(StoredValues(db, *part, kChannel), expected);
  container = WriteContainer(*part, kChannel, kStart + 5);
  ASSERT_TRUE(part->Add(Float(kChannel, kStart + 5, 5.5f)));
  EXPECT_EQ(container->GetCurrentFrame()->GetHeader().FrameNumber, last + 2);
  EXPECT_EQ(FlushPart(db, *part), 0);
  EXPECT_EQ(info.FramePositions->count(last + 2), 1u);
}

}  // namespace
