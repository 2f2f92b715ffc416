// The mean index of a mean class: where the slice of a new container begins and ends, which
// containers reads and searches find, the sizes of new containers' frames, and the mean
// directory through saving and reopening: a chain read back frame by frame, entries rewritten
// in frames dropped from memory, damaged entries and chains, a header count set back, refused
// writes, idle objects released and an index destroyed with work pending. The test plays the
// database's threads.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "HDB/Stores/THDBMeanValueClass.h"
#include "HDB/Stores/THDBMeanValueFrameManager.h"
#include "support/MeanPartTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using namespace MeanTest;
using HDB::TPChannelMeanValueContainer;
using HDB::TPMeanValueFrameManager;

constexpr int64_t kChannel = 0x701;

class MeanIndexFile : public MeanTest::MinuteFile {
 protected:
  TPMeanValueFrameManager& Index() { return part->Index(0); }
};

// One value at `time` + k for each of `count` channels from `first` (into every class).
void AddChannels(MeanPart& part, int count, int64_t time = kT0 + 5 * kSecond, int64_t first = kChannel) {
  for (int k = 0; k < count; ++k) ASSERT_TRUE(part.Add(first + k, time + k, k));
}

class ScopedDebugFlags {
 public:
  explicit ScopedDebugFlags(uint32_t flags) { HDB::HDBDebugFlags = flags; }
  ~ScopedDebugFlags() { HDB::HDBDebugFlags = 0; }
};

// The slice a value opens or joins: at the value's interval (a first value at 00:00:42 begins
// at 00:00:00 and ends where its 22 records end, or at 00:00:59.999999999 with debug bit 2),
// right behind a closed slice less than 30 intervals before it, at its own interval from 30 on,
// before every slice at its own interval with an end before the first slice, and inside an
// open slice after its end.
TEST(MeanIndex, NewSlicesByGapAndBound) {
  const struct {
    const char* why;
    uint32_t debug;
    bool closeFirst;
    int64_t probe;  // from T0
    int64_t begin;  // of the probe's slice, from T0
    int64_t end;    // of the probe's container, from T0
    bool same;      // the probe joins the first slice
  } cases[] = {
      {"the first value's own slice", 0, false, 42 * kSecond, 0, 22 * kMinute - 1, true},
      {"the first value's own slice, end kept", HDB::kDebugKeepMeanEnd, false, 42 * kSecond, 0, kMinute - 1, true},
      {"10 intervals behind a closed slice", HDB::kDebugKeepMeanEnd, true, 11 * kMinute + 5 * kSecond, kMinute,
       2 * kMinute - 1, false},
      {"just below 30 intervals behind", HDB::kDebugKeepMeanEnd, true, 30 * kMinute + 59 * kSecond, kMinute,
       2 * kMinute - 1, false},
      {"30 intervals behind", HDB::kDebugKeepMeanEnd, true, 31 * kMinute + 5 * kSecond, 31 * kMinute,
       32 * kMinute - 1, false},
      {"before every slice, ending before the first", 0, true, -10 * kMinute + 7 * kSecond, -10 * kMinute, -1, false},
      {"after the end of an open slice", HDB::kDebugKeepMeanEnd, false, 100 * kMinute, 0, kMinute - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedDebugFlags debug(c.debug);
    TestSupport::TempDir dir;
    FrameTest::PumpedDataBase db;
    auto part = MeanPart::Create(db, dir.Path("means.hds"), kMinuteCode, 0);
    TPMeanValueFrameManager& index = part->Index(0);
    TPChannelMeanValueContainer* first = index.GetWriteContainer(kChannel, kT0 + 42 * kSecond);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(part->Add(kChannel, kT0 + 42 * kSecond, 1.0));
    if (c.closeFirst) {
      ASSERT_TRUE(part->Add(kChannel, kT0 + 50 * kSecond, 2.0, kScalar | kOffline));
    }
    TPChannelMeanValueContainer* probed = index.GetWriteContainer(kChannel, kT0 + c.probe);
    ASSERT_NE(probed, nullptr);
    EXPECT_EQ(probed == first, c.same);
    EXPECT_EQ(probed->GetBegin(), kT0 + c.begin);
    EXPECT_EQ(probed->GetEnd(), kT0 + c.end);
    EXPECT_EQ(probed->IsGrowing(), c.same ? !c.closeFirst : true);
    EXPECT_EQ(part->Class(0).GetContainerCount(), c.same ? 1 : 2);
    EXPECT_EQ(db.MeanStatistics[kOneFileBlock].Index.WriteNew.load(), c.same ? 1u : 2u);
    // The probe's value lands in the slice found.
    EXPECT_TRUE(part->Add(kChannel, kT0 + c.probe, 3.0));
  }
}

// The gap behind a closed slice far before the time line's middle to a value far after it does
// not fit 64 bits: counted in 128, it is more than 30 intervals and the value's slice begins at
// its own interval.
TEST_F(MeanIndexFile, GapBeyondSixtyFourBits) {
  const int64_t early = FloorToMultiple(-(int64_t{1} << 62), kMinute);
  const int64_t late = FloorToMultiple((int64_t{1} << 62) + kHour, kMinute);
  ASSERT_TRUE(part->Add(kChannel, early + 5 * kSecond, 1.0, kScalar | kOffline));
  TPChannelMeanValueContainer* first = Index().GetSearchContainer(kChannel, early);
  ASSERT_GT(static_cast<__int128>(late) - first->GetEnd(), static_cast<__int128>(INT64_MAX));
  TPChannelMeanValueContainer* probed = Index().GetWriteContainer(kChannel, late + 7 * kSecond);
  ASSERT_NE(probed, first);
  EXPECT_EQ(probed->GetBegin(), late);
}

// Reads take the slice that holds the time, else the next one (none after the last); searches
// the slice that begins last at or before it (none before the first).
TEST_F(MeanIndexFile, ReadAndSearchFindTheirSlices) {
  ASSERT_TRUE(part->Add(kChannel, kT0 + 5 * kSecond, 1.0, kScalar | kOffline));
  ASSERT_TRUE(part->Add(kChannel, kT0 + kHour + 5 * kSecond, 2.0, kScalar | kOffline));
  TPMeanValueFrameManager& index = part->Index(0);
  TPChannelMeanValueContainer* first = index.GetSearchContainer(kChannel, kT0);
  TPChannelMeanValueContainer* second = index.GetSearchContainer(kChannel, kT0 + kHour);
  ASSERT_NE(first, second);
  ASSERT_EQ(first->GetEnd(), kT0 + 22 * kMinute - 1);
  ASSERT_EQ(second->GetEnd(), kT0 + kHour + 45 * kMinute - 1);
  const struct {
    int64_t time;  // from T0
    TPChannelMeanValueContainer* read;
    TPChannelMeanValueContainer* search;
  } cases[] = {
      {-5 * kMinute, first, nullptr},    {0, first, first},
      {22 * kMinute - 1, first, first},  {30 * kMinute, second, first},
      {kHour, second, second},           {kHour + 45 * kMinute - 1, second, second},
      {2 * kHour, nullptr, second},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.GetReadContainer(kChannel, kT0 + c.time), c.read) << c.time;
    EXPECT_EQ(index.GetSearchContainer(kChannel, kT0 + c.time), c.search) << c.time;
  }
  EXPECT_EQ(index.GetReadContainer(kChannel + 1, kT0), nullptr);
  EXPECT_EQ(index.GetSearchContainer(kChannel + 1, kT0), nullptr);
  EXPECT_EQ(db.MeanStatistics[kOneFileBlock].Index.ReadExists.load(), 6u);
}

// Records per frame of a channel's containers in turn (32 MiB cache, no write groups, a single
// file): the first is container number 0, each further one numbers the channel's slices; code
// 5 gives 22, 45, 45, 180, code 2 gives 90 then 180, and ten times as many in a 100 MiB file.
TEST(MeanIndex, FrameCapacityByContainerNumber) {
  const struct {
    uint8_t code;
    int64_t fileBytes;
    std::vector<uint32_t> capacities;
  } cases[] = {
      {kMinuteCode, 0, {22, 45, 45, 180, 180}},
      {kSecondCode, 0, {90, 180, 180, 180}},
      {kSecondCode, 100LL << 20, {900, 1800, 1800, 1800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    TestSupport::TempDir dir;
    FrameTest::PumpedDataBase db;
    auto part = MeanPart::Create(db, dir.Path("means.hds"), c.code, 0);
    if (c.fileBytes != 0) {
      ASSERT_TRUE(part->stream->SetSize(c.fileBytes));
    }
    std::vector<uint32_t> capacities;
    for (size_t k = 0; k < c.capacities.size(); ++k) {
      // Closed slices a day apart.
      const int64_t time = kT0 + static_cast<int64_t>(k) * 24 * kHour + 5 * kSecond;
      ASSERT_TRUE(part->Add(kChannel, time, 1.0, kScalar | kOffline));
      capacities.push_back(part->Index(0).GetSearchContainer(kChannel, time)->GetCapacity());
    }
    EXPECT_EQ(capacities, c.capacities);
  }
}

// Writes one value for each of `count` channels from kChannel (into every class of the part)
// and flushes: one directory entry per channel and class.
void WriteChannels(MeanPart& part, int count, int64_t time = kT0 + 5 * kSecond, int64_t first = kChannel) {
  AddChannels(part, count, time, first);
  EXPECT_EQ(part.Flush(), 0);
}

// A file whose classes (class 0 of code 2, class 1 of code 5 unless `code1` says otherwise)
// list 100 channels each: directory frames of 40, 40 and 20 entries.
void MakeChainFile(const std::string& path, uint8_t code0 = kSecondCode, uint8_t code1 = kMinuteCode) {
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Create(db, path, code0, code1);
  WriteChannels(*part, 100);
}

// A file whose class 0 (code 5) lists 100 channels in three directory frames.
class MinuteChain : public testing::Test {
 protected:
  MinuteChain() { MakeChainFile(path, kMinuteCode, 0); }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  FrameTest::PumpedDataBase db;
};

// The positions of the directory frames of class `n` along its chain.
std::vector<int64_t> ChainPositions(MeanPart& part, size_t n) {
  std::vector<int64_t> positions;
  for (const auto& [number, position] : part.Index(n).GetDirFramePositions()) positions.push_back(position);
  return positions;
}

// The directory references of every slice of the index.
std::set<int32_t> DirectoryReferences(const TPMeanValueFrameManager& index) {
  std::set<int32_t> references;
  for (int n = 0; n < index.GetChannelCount(); ++n) {
    for (const auto& [begin, info] : index.GetSlices(index.GetChannelId(n))->Slices) references.insert(info.DirectoryIndex);
  }
  return references;
}

// Each class's 100 entries fill directory frames of 40 slots: the 40th entry marks frame 0
// full, the 41st starts frame 1; references name frame and entry. Reopened, each chain is read
// frame by frame: "exists" counts 3 and "delete" 2 for each class (both in the statistics block
// of a single file), only frame 2 stays in memory, and every slice is known as it was written.
TEST(MeanIndex, ChainOfThreeFramesReadFrameByFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  std::set<int32_t> expected;
  for (int32_t k = 0; k < 100; ++k) expected.insert(((k / 40) << HDB::kDirIndexShift) | (k % 40));
  std::map<std::pair<size_t, int64_t>, std::pair<int64_t, int64_t>> written;  // (class, channel) -> (end, position)
  {
    FrameTest::PumpedDataBase db;
    auto part = MeanPart::Create(db, path, kSecondCode, kMinuteCode);
    WriteChannels(*part, 100);
    for (size_t n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      TPMeanValueFrameManager& index = part->Index(n);
      EXPECT_EQ(index.GetStatisticsSlot(), 1) << "directories and frames in one file";
      EXPECT_EQ(index.GetDirFrameNumbers(), (std::vector<int32_t>{0, 1, 2}));
      EXPECT_TRUE(index.GetDirFrame(0)->IsFull());
      EXPECT_EQ(index.GetDirFrame(0)->GetCount(), 40);
      EXPECT_TRUE(index.GetDirFrame(1)->IsFull());
      EXPECT_EQ(index.GetDirFrame(2)->GetCount(), 20);
      EXPECT_EQ(DirectoryReferences(index), expected);
      for (int k = 0; k < 100; ++k) {
        const auto& info = index.GetSlices(kChannel + k)->Slices.begin()->second;
        written[{n, kChannel + k}] = {info.End, info.FirstFramePosition};
      }
    }
    // Both classes count in the block of a single file.
    EXPECT_EQ(db.MeanStatistics[1].Index.DirFramesNew.load(), 6u);
    EXPECT_EQ(db.MeanStatistics[1].Index.EntryAdds.load(), 200u);
    EXPECT_EQ(db.MeanStatistics[0].Index.DirFramesNew.load(), 0u);
    EXPECT_EQ(part->header->Fields().MeanDirCount0, 3);
    EXPECT_EQ(part->header->Fields().MeanDirCount1, 3);
  }
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path);
  EXPECT_EQ(FrameTest::LinesOf(lines, "count"),
            (std::vector<std::string>{"count ValueDirCount 0", "count MeanDirCount0 3", "count MeanDirCount1 3"}));
  EXPECT_EQ(FrameTest::LinesOf(lines, "meandirentry").size(), 200u);

  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Open(db, path);
  EXPECT_EQ(part->opened, (std::vector<int>{0, 0}));
  for (size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(n);
    TPMeanValueFrameManager& index = part->Index(n);
    ASSERT_TRUE(index.IsLoaded());
    EXPECT_EQ(index.IsSecondClass(), n == 1);
    EXPECT_EQ(index.GetDirFrameNumbers(), std::vector<int32_t>{2});
    EXPECT_EQ(index.GetCurrentDirFrameNumber(), 2);
    EXPECT_EQ(DirectoryReferences(index), expected);
    for (int k = 0; k < 100; ++k) {
      ASSERT_EQ(index.GetSlices(kChannel + k)->Slices.size(), 1u);
      const auto& info = index.GetSlices(kChannel + k)->Slices.begin()->second;
      EXPECT_TRUE(info.Stored);
      EXPECT_TRUE(info.OpenEnd);
      EXPECT_EQ(std::make_pair(info.End, info.FirstFramePosition), (written[{n, kChannel + k}]));
    }
  }
  EXPECT_EQ(db.MeanStatistics[1].Index.DirFramesExists.load(), 6u);
  EXPECT_EQ(db.MeanStatistics[1].Index.DirFramesDelete.load(), 4u);
}

// A value after the end of an open slice listed in frame 0, which is not in memory: the save
// reads frame 0 again ("update"), rewrites the slice's entry and writes the frame; released
// idle, the frame leaves memory again ("delete"). The file lists the new end.
TEST_F(MinuteChain, UpdateOfAnEntryInADroppedFrameReadsTheFrameAgain) {
  auto part = MeanPart::Open(db, path);
  TPMeanValueFrameManager& index = part->Index(0);
  int64_t channel = 0;
  for (int k = 0; k < 100 && channel == 0; ++k) {
    if (index.GetSlices(kChannel + k)->Slices.begin()->second.DirectoryIndex == 5) channel = kChannel + k;
  }
  ASSERT_NE(channel, 0);
  ASSERT_TRUE(part->Add(channel, kT0 + 3 * kHour + 10 * kSecond, 9.0));
  EXPECT_EQ(index.GetQueuedDirUpdates(), 1u);
  EXPECT_EQ(part->Flush(), 0);
  EXPECT_EQ(index.GetQueuedDirUpdates(), 0u);
  const HDB::SPValueIndexStatistics& statistics = db.MeanStatistics[kOneFileBlock].Index;
  EXPECT_EQ(statistics.DirFramesUpdate.load(), 1u);
  EXPECT_EQ(statistics.EntryUpdates.load(), 1u);
  EXPECT_EQ(index.GetDirFrameNumbers(), (std::vector<int32_t>{0, 2}));
  EXPECT_FALSE(index.GetDirFrame(0)->IsModified());
  const uint32_t deleted = statistics.DirFramesDelete.load();
  index.ReleaseIdleObjects();
  db.RunAll();
  EXPECT_EQ(index.GetDirFrameNumbers(), std::vector<int32_t>{2});
  EXPECT_EQ(statistics.DirFramesDelete.load(), deleted + 1);
  const int64_t end = index.GetSlices(channel)->Slices.begin()->second.End;
  EXPECT_EQ(end, kT0 + 3 * kHour + kMinute - 1);
  part.reset();
  size_t found = 0;
  for (const std::string& line : FrameTest::LinesOf(FrameTest::ExpectGoodHdbFile(path), "meandirentry")) {
    found += line.find(" channel " + std::to_string(channel) + " begin " + std::to_string(kT0) + " end " +
                       std::to_string(end) + " ") != std::string::npos;
  }
  EXPECT_EQ(found, 1u);
}

// Entries that cannot be taken are left out with one log line per directory frame and counted:
// channel 0, begin after end, begin at the start or end at the end of time (later steps step
// beyond them), a negative frame number, a frame inside the file's head. The other channel's
// slice is read as written.
TEST(MeanIndex, DamagedEntriesAreLeftOutWithOneLinePerFrame) {
  using Entry = HDB::SPFrameDirEntry;
  const struct {
    const char* why;
    void (*damage)(Entry&);
    bool both;  // both entries damaged
  } cases[] = {
      {"channel 0", [](Entry& e) { e.ChannelId = 0; }, false},
      {"begin after end", [](Entry& e) { e.Begin = e.End + 1; }, false},
      {"begin at the start of time", [](Entry& e) { e.Begin = INT64_MIN; }, false},
      {"end at the end of time", [](Entry& e) { e.End = INT64_MAX; }, false},
      {"negative frame number", [](Entry& e) { e.FrameNumber = -1; }, false},
      {"frame inside the file's head", [](Entry& e) { e.Position = 16; }, false},
      {"two in one frame", [](Entry& e) { e.FrameNumber = -3; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("means.hds");
    int64_t directory = 0;
    std::map<int, int64_t> channelOf;  // entry -> channel
    {
      FrameTest::PumpedDataBase db;
      auto part = MeanPart::Create(db, path, kMinuteCode, 0);
      WriteChannels(*part, 2);
      directory = part->header->Fields().FirstMeanDirPosition0;
      for (int k = 0; k < 2; ++k) channelOf[part->Index(0).GetDirFrame(0)->GetEntry(k)->ChannelId - kChannel] = k;
    }
    ValueContainerTest::PatchDirEntry(path, directory, 0, [&](Entry& entry) { c.damage(entry); });
    if (c.both) ValueContainerTest::PatchDirEntry(path, directory, 1, [&](Entry& entry) { c.damage(entry); });
    TestSupport::ScopedRecordingLog log;
    FrameTest::PumpedDataBase db;
    auto part = MeanPart::Open(db, path);
    TPMeanValueFrameManager& index = part->Index(0);
    ASSERT_TRUE(index.IsLoaded());
    const int skipped = c.both ? 2 : 1;
    EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory frame 0: " + std::to_string(skipped) + " entries"), 1u);
    EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory frame"), 1u);
    EXPECT_EQ(db.MeanStatistics[kOneFileBlock].EntriesSkipped.load(), static_cast<uint32_t>(skipped));
    const int64_t damagedChannel = kChannel + (channelOf[0] == 0 ? 0 : 1);
    const int64_t goodChannel = damagedChannel == kChannel ? kChannel + 1 : kChannel;
    EXPECT_EQ(index.GetSlices(damagedChannel), nullptr);
    EXPECT_EQ(index.GetSlices(goodChannel) != nullptr, !c.both);
    EXPECT_EQ(index.GetChannelCount(), c.both ? 0 : 1);
  }
}

// Opens the file read-only, expecting its class 0's chain to break the open: -104 from the
// chain's step and one fatal-error report; the part.
std::unique_ptr<MeanPart> OpenBroken(FrameTest::PumpedDataBase& db, const std::string& path,
                                     const TestSupport::RecordingLog& log) {
  auto part = MeanPart::Open(db, path, true);
  EXPECT_EQ(part->opened.at(0), MeanTest::kNotDone);
  EXPECT_EQ(ValueContainerTest::CountFailedSteps(log, "TPMeanValueFrameManager::LoadDirDone", HDB::HDBERR_FRAME_DECODE),
            1u);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport), 1u);
  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_FALSE(part->Index(0).IsLoaded());
  return part;
}

// A damaged chain ends the open with -104 and one fatal-error report: a frame naming an
// earlier one, a place outside the file or before its first frame, or another number than its
// place in the chain. The index stays not loaded.
TEST(MeanIndex, DamagedChainFailsTheOpenWithOneFatalReport) {
  const struct {
    const char* why;
    void (*damage)(HDB::SPFrameHeader&, const std::vector<int64_t>&, int64_t);
  } cases[] = {
      {"loop back", [](HDB::SPFrameHeader& h, const std::vector<int64_t>& p, int64_t) { h.NextFrame = p[0]; }},
      {"outside the file", [](HDB::SPFrameHeader& h, const std::vector<int64_t>&, int64_t size) { h.NextFrame = size + 4096; }},
      {"inside the signature", [](HDB::SPFrameHeader& h, const std::vector<int64_t>&, int64_t) { h.NextFrame = 16; }},
      {"wrong number", [](HDB::SPFrameHeader& h, const std::vector<int64_t>&, int64_t) { h.FrameNumber = 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("means.hds");
    std::vector<int64_t> positions;
    {
      FrameTest::PumpedDataBase db;
      auto part = MeanPart::Create(db, path, kMinuteCode, 0);
      WriteChannels(*part, 100);
      positions = ChainPositions(*part, 0);
    }
    ASSERT_EQ(positions.size(), 3u);
    const auto size = static_cast<int64_t>(FrameTest::ReadBytes(path, 0, 1 << 24).size());
    ValueContainerTest::PatchFrameHeader(path, positions[1],
                                         [&](HDB::SPFrameHeader& header) { c.damage(header, positions, size); });
    TestSupport::ScopedRecordingLog log;
    FrameTest::PumpedDataBase db;
    auto part = OpenBroken(db, path, log);
    EXPECT_EQ(part->Index(0).GetWriteContainer(kChannel, kT0), nullptr);
    TPValue* value = MeanTest::Double(kChannel, kT0, 1.0);
    EXPECT_FALSE(part->Class(0).AddValue(value));
    TPValue::Release(value);
  }
}

// A chain of more than 2,048 frames fails the open at its 2,049th frame; a directory of 2,048
// frames takes no further one: -801 with one error line.
TEST(MeanIndex, ChainHasAtMost2048Frames) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("long.hds");
  {
    FrameTest::PumpedDataBase db;
    FrameTest::NewHdbFile file(path, &db);
    // Frames without slots, 64 bytes each, one behind the other from 352 on.
    std::vector<std::unique_ptr<HDB::TPMeanFrameDirFrame>> frames;
    for (int number = 0; number <= 2048; ++number) {
      frames.push_back(std::make_unique<HDB::TPMeanFrameDirFrame>(&db, nullptr, file.stream.get(), 0, 0,
                                                                  static_cast<int16_t>(number), 0));
      if (number < 2048) frames.back()->SetNextFramePosition(352 + 64 * (number + 1));
      frames.back()->SaveToFile(0);
    }
    db.RunAll();
    ASSERT_EQ(frames.back()->GetPosition(), 352 + 64 * 2048);
    file.header->SetMeanPrecision(0, kMinuteCode);
    file.header->SetFirstMeanDirPosition(0, 352);
    file.header->SetMeanDirCount(0, 2049);
    EXPECT_EQ(RunTicket(db, file.header->SaveToFile(0)), 0);
    frames.clear();
    file.header.reset();
    file.stream.reset();
  }
  TestSupport::ScopedRecordingLog log;
  {
    FrameTest::PumpedDataBase db;
    OpenBroken(db, path, log);
    EXPECT_EQ(db.MeanStatistics[kOneFileBlock].Index.DirFramesExists.load(), 2048u);
  }

  FrameTest::PumpedDataBase db;
  auto full = MeanPart::Create(db, dir.Path("full.hds"), kMinuteCode, 0);
  full->header->SetMeanDirCount(0, 2048);
  HDB::SPMeanValueContainerInfo info;
  info.Begin = kT0;
  info.End = kT0 + kMinute - 1;
  info.FirstFramePosition = 4096;
  int reference = 0;
  for (int entry = 0; entry <= 40; ++entry) reference = full->Index(0).AddDirEntry(kChannel, &info, 0);
  EXPECT_EQ(reference, HDB::HDBERR_MEAN_DIR_FULL);
  EXPECT_EQ(full->Index(0).AddDirEntry(kChannel, &info, 0), HDB::HDBERR_MEAN_DIR_FULL);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory of "), 1u);
  EXPECT_EQ(full->Index(0).GetDirFrameNumbers(), std::vector<int32_t>{0});
}

// The header's count set back in the file, as a crash before the header's save leaves it:
// reopening counts the chain (one warning), a new directory frame takes the number behind the
// chain, and the file's chain and count agree after the next header save.
TEST_F(MinuteChain, CountSetBackIsCorrectedFromTheChain) {
  {
    Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
    HDB::TPHeaderFrame header(&db, &stream, HDB::TPHeaderFrame::kPosition);
    EXPECT_EQ(RunTicket(db, header.LoadFromFile(0)), 0);
    header.SetMeanDirCount(0, 1);
    EXPECT_EQ(RunTicket(db, header.SaveToFile(0)), 0);
  }
  TestSupport::ScopedRecordingLog log;
  {
    auto part = MeanPart::Open(db, path);
    EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory count 1 of "), 1u);
    EXPECT_EQ(part->header->Fields().MeanDirCount0, 3);
    // Frame 2 has 20 slots left: 30 more channels start frame 3.
    WriteChannels(*part, 30, kT0 + 5 * kSecond, kChannel + 100);
    EXPECT_EQ(part->Index(0).GetDirFrameNumbers(), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(part->header->Fields().MeanDirCount0, 4);
  }
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path);
  EXPECT_EQ(FrameTest::LinesOf(lines, "count")[1], "count MeanDirCount0 4");
  EXPECT_EQ(FrameTest::LinesOf(lines, "meandirentry").size(), 130u);
  auto part = MeanPart::Open(db, path);
  EXPECT_EQ(part->Index(0).GetChannelCount(), 130);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory count"), 1u);
}

// A failed step of the chain's load leaves the index not loaded and is handed on: nothing is
// found, listed, saved or released; the chain's own steps then load it.
TEST_F(MinuteChain, FailedLoadStepLeavesTheIndexNotLoaded) {
  auto part = MeanPart::Open(db, path);
  HDB::TPMeanValueClass again(&db, part->header.get(), part->stream.get(), part->stream.get(), MeanPart::kBegin,
                              MeanPart::kEnd, kMinuteCode);
  TPMeanValueFrameManager& index = *again.GetManager();
  const int load = again.LoadFromFile(0);
  ASSERT_GT(load, 0);
  EXPECT_EQ(index.LoadDirDone(HDB::HDBERR_FRAME_READ, nullptr, 0), HDB::HDBERR_FRAME_READ);
  EXPECT_FALSE(index.IsLoaded());
  EXPECT_EQ(index.GetWriteContainer(kChannel, kT0), nullptr);
  EXPECT_EQ(index.GetReadContainer(kChannel, kT0), nullptr);
  HDB::SPMeanValueContainerInfo info;
  EXPECT_EQ(index.AddDirEntry(kChannel, &info, 0), -1);
  EXPECT_EQ(again.SaveToFile(77), 77);
  index.ReleaseIdleObjects();
  EXPECT_EQ(RunTicket(db, load), 0);
  EXPECT_TRUE(index.IsLoaded());
  EXPECT_EQ(index.GetChannelCount(), 100);
}

// A mean frame's write and then a new directory frame's first write refused through the frame
// layer's seam: each save answers the refusal, the next save writes what is missing and links
// the new frame behind frame 0, and a reopened file holds every record.
TEST_F(MeanIndexFile, RefusedWritesAreAnsweredAndWrittenByTheNextSave) {
  {
    TPMeanValueFrameManager& index = Index();
    AddChannels(*part, 30);
    TPChannelMeanValueContainer* refused = index.GetSearchContainer(kChannel, kT0);
    refused->GetFrame(0)->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
    EXPECT_EQ(part->Flush(), HDB::HDBERR_FRAME_APPEND);
    EXPECT_TRUE(refused->IsModified());
    EXPECT_LT(refused->GetInfo()->DirectoryIndex, 0);
    EXPECT_EQ(index.GetDirFrame(0)->GetCount(), 29);
    EXPECT_EQ(part->Flush(), 0);
    EXPECT_FALSE(refused->IsModified());
    EXPECT_EQ(index.GetDirFrame(0)->GetCount(), 30);
    EXPECT_NE(part->header->Fields().FirstMeanDirPosition0, 0);

    // 15 more channels fill frame 0 and start frame 1, whose first write is refused.
    AddChannels(*part, 15, kT0 + 5 * kSecond + 30, kChannel + 30);
    bool refusedFrame = false;
    EXPECT_EQ(part->Flush([&] {
      HDB::TPMeanFrameDirFrame* frame = index.GetDirFrame(1);
      if (!refusedFrame && frame && frame->GetPosition() == 0 && frame->GetStoreTicket() != 0) {
        frame->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
        refusedFrame = true;
      }
    }),
              HDB::HDBERR_FRAME_APPEND);
    EXPECT_TRUE(refusedFrame);
    EXPECT_EQ(part->Flush(), 0);
    const std::map<int32_t, int64_t> positions = index.GetDirFramePositions();
    ASSERT_EQ(positions.size(), 2u);
    const std::string head = FrameTest::ReadBytes(*part->stream, positions.at(0), 64);
    int64_t next = 0;
    std::memcpy(&next, head.data() + 16, sizeof next);
    EXPECT_EQ(next, positions.at(1));
    EXPECT_EQ(part->header->Fields().MeanDirCount0, 2);
  }
  part.reset();
  const MeanTest::RecordMap records = MeanTest::CheckedRecords(path);
  EXPECT_EQ(records.size(), 45u);
  part = MeanPart::Open(db, path);
  EXPECT_EQ(part->Index(0).GetChannelCount(), 45);
  for (int k = 0; k < 45; ++k) {
    TPChannelMeanValueContainer* container = part->Index(0).GetReadContainer(kChannel + k, kT0);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(RunTicket(db, container->LoadFromFile(0)), 0);
    ASSERT_EQ(container->GetRecords().size(), 1u);
    EXPECT_EQ(container->GetRecords().begin()->second->lastValue, k % 30);
  }
}

// Idle containers (stored, saved, unloaded, nothing pending) are deleted; a later write makes
// the container again. Directory frames that entries changed are saved by the release, whose
// save names frame 0 in the header.
TEST_F(MeanIndexFile, ReleaseDeletesIdleContainersAndSavesDirectoryFrames) {
  TPMeanValueFrameManager& index = Index();
  AddChannels(*part, 3);
  // The containers' saves list their frames in directory frame 0, which is not written yet.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(RunTicket(db, index.GetSearchContainer(kChannel + k, kT0)->SaveToFile(0)), 0);
  EXPECT_TRUE(index.GetDirFrame(0)->IsModified());
  EXPECT_EQ(index.GetDirFrame(0)->GetCount(), 3);
  EXPECT_EQ(part->header->Fields().FirstMeanDirPosition0, 0);
  EXPECT_EQ(part->Class(0).GetContainerCount(), 3);

  // Saved containers still in memory are not idle.
  index.ReleaseIdleObjects();
  db.RunAll();
  EXPECT_EQ(part->Class(0).GetContainerCount(), 3);
  EXPECT_FALSE(index.GetDirFrame(0)->IsModified());
  EXPECT_NE(part->header->Fields().FirstMeanDirPosition0, 0);
  EXPECT_EQ(part->header->Fields().FirstMeanDirPosition0, index.GetDirFramePositions().at(0));
  EXPECT_EQ(part->header->Fields().MeanDirCount0, 1);

  index.UnloadAllContainers();
  index.ReleaseIdleObjects();
  EXPECT_EQ(part->Class(0).GetContainerCount(), 0);
  EXPECT_EQ(db.MeanStatistics[kOneFileBlock].Index.ContainersDelete.load(), 3u);
  ASSERT_TRUE(part->Add(kChannel + 1, kT0 + 20 * kSecond, 7.0));
  EXPECT_EQ(db.MeanStatistics[kOneFileBlock].Index.WriteCreate.load(), 1u);
  EXPECT_EQ(part->Flush(), 0);
  part.reset();
  const MeanTest::RecordMap records = MeanTest::CheckedRecords(path);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.at({kMinuteCode, kChannel + 1, kT0}).count, 2);
}

// A read-only file whose class has no directory yet: the release writes nothing (the new
// directory frame 0 stays in memory) and the database stays usable.
TEST(MeanIndex, ReadOnlyFileGetsNoDirectoryFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  {
    FrameTest::PumpedDataBase db;
    MeanPart::Create(db, path, kMinuteCode, 0);
  }
  const std::string before = FrameTest::ReadBytes(path, 0, 1 << 20);
  TestSupport::ScopedRecordingLog log;
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Open(db, path, true);
  TPMeanValueFrameManager& index = part->Index(0);
  ASSERT_TRUE(index.IsLoaded());
  ASSERT_TRUE(index.GetDirFrame(0)->IsModified());
  for (int pass = 0; pass < 3; ++pass) {
    index.ReleaseIdleObjects();
    db.RunAll();
  }
  EXPECT_NE(db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(index.GetDirFrame(0)->GetPosition(), 0);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport), 0u);
  part.reset();
  EXPECT_EQ(FrameTest::ReadBytes(path, 0, 1 << 20), before);
}

// Destroyed while container loads wait for their decoding and an entry update is queued: the
// containers and the directory frame go, the queued update is counted lost, and the process
// counters are where they were before the file was opened.
TEST_F(MinuteChain, DestroyedWithLoadsPending) {
  const ValueContainerTest::Counters before;
  auto part = MeanPart::Open(db, path);
  TPMeanValueFrameManager& index = part->Index(0);
  for (int k = 0; k < 100; ++k) {
    TPChannelMeanValueContainer* container = index.GetReadContainer(kChannel + k, kT0);
    ASSERT_NE(container, nullptr);
    EXPECT_GT(container->LoadFromFile(0), 0);
  }
  ASSERT_TRUE(part->Add(kChannel, kT0 + 2 * kHour, 3.0));
  EXPECT_EQ(index.GetQueuedDirUpdates(), 1u);
  HDB::SPCommandTicket step;
  while (db.GetNextIOCommand(step) != 0) {
    db.SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
  }
  part.reset();
  db.RunAll();
  const HDB::SPMeanStatistics& statistics = db.MeanStatistics[kOneFileBlock];
  EXPECT_EQ(statistics.Index.ContainersDestruct.load(), 100u);
  EXPECT_EQ(statistics.Index.DroppedDirUpdates.load(), 1u);
  EXPECT_EQ(statistics.Index.DirFramesDestruct.load() + statistics.Index.DirFramesIncomplete.load(), 1u);
  EXPECT_EQ(statistics.DeferredDropped.load(), 1u);
  EXPECT_EQ(ValueContainerTest::Counters(), before);
}

}  // namespace
