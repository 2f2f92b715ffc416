// The mean stores of a part under faults. Writes the frame layer refuses (-108) are answered by
// the save and written and linked by the next one: the file passes the checker, its records
// equal the model's and a reopened part loads every one. Damaged mean frames (type 6) and
// directory frames (type 7) end their load with -104 and one fatal-error report; damaged
// directory entries are left out with one log line per directory frame. The test plays the
// database's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Streams/ZipStream.h"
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
using HDB::TPFileFrame;
using HDB::TPMeanValueFrameManager;

constexpr uint8_t kCode = 5;
constexpr int64_t kChannel = 0x801;

// --- Refused writes.

// The values of a run: into the part, and into the model's input.
class Feed {
 public:
  explicit Feed(MeanPart& part) : part_(part) { model_ << "code " << int{kCode} << "\n"; }

  void Add(int64_t channel, int64_t time, double number, uint64_t state = kScalar) {
    // Zone, daylight and flags 0, as the model stamps its records.
    TPUTCTime stamp;
    stamp.count = time;
    stamp.zone = stamp.daylight = 0;
    stamp.reserved = stamp.flags = 0;
    ASSERT_TRUE(part_.Add(TPValue::NewDouble(channel, stamp, state, Client::TPValueKind::Sample, number)))
        << channel << " " << time;
    char line[96];
    std::snprintf(line, sizeof line, "channel %lld\n%lld %a 0x%llx\n", static_cast<long long>(channel),
                  static_cast<long long>(time), number, static_cast<unsigned long long>(state));
    model_ << line;
  }
  std::string ModelInput() const { return model_.str(); }

 private:
  MeanPart& part_;
  std::ostringstream model_;
};

// The four rounds of values, each followed by a save:
// 1. one value for each of 30 channels: 30 new mean frames, directory frame 0 written first;
// 2. channel kChannel takes minute 40, then minutes 1 to 30: its frame 0 (22 slots) is written
//    again, full, and frame 1 takes the rest (a value before the end of an open slice stays in
//    it, so the slice outgrows its first frame);
// 3. one value for each of 15 further channels: the 41st entry starts directory frame 1, linked
//    behind frame 0;
// 4. two values into channel kChannel + 1's stored frame, the second Offline: the frame and its
//    directory entry (the slice's end is closed) are written again.
void FeedRound(Feed& feed, int round) {
  switch (round) {
    case 0:
      for (int k = 0; k < 30; ++k) feed.Add(kChannel + k, kT0 + 5 * kSecond + k, k);
      break;
    case 1:
      feed.Add(kChannel, kT0 + 40 * kMinute + 7 * kSecond, 40.5);
      for (int m = 1; m <= 30; ++m) feed.Add(kChannel, kT0 + m * kMinute + 7 * kSecond, m + 0.25);
      break;
    case 2:
      for (int k = 30; k < 45; ++k) feed.Add(kChannel + k, kT0 + 5 * kSecond + k, k);
      break;
    default:
      feed.Add(kChannel + 1, kT0 + 2 * kMinute + 3 * kSecond, -1.5);
      feed.Add(kChannel + 1, kT0 + 2 * kMinute + 9 * kSecond, 7.0, kScalar | kOffline);
      break;
  }
}
constexpr int kRounds = 4;

// Frame `number` of the container of `channel`'s first slice, null while there is none.
TPFileFrame* MeanFrame(TPMeanValueFrameManager& index, int64_t channel, size_t number) {
  const auto* list = index.GetSlices(channel);
  if (!list || list->Slices.empty()) return nullptr;
  TPChannelMeanValueContainer* container = list->Slices.begin()->second.MeanContainer;
  return container && container->GetFrameCount() > number ? container->GetFrame(number) : nullptr;
}

// A write to refuse in the save after round `round`: the first write or a rewrite of a frame,
// and what the save answers.
struct SPRefusal {
  int round;
  std::function<TPFileFrame*(TPMeanValueFrameManager&)> frame;
  bool rewrite;  // a write of a frame already in the file
  int answer;
};

TPFileFrame* DirFrame0(TPMeanValueFrameManager& index) { return index.GetDirFrame(0); }
TPFileFrame* DirFrame1(TPMeanValueFrameManager& index) { return index.GetDirFrame(1); }

constexpr int kRefused = HDB::HDBERR_FRAME_APPEND;
const SPRefusal kNewMeanFrame{0, [](TPMeanValueFrameManager& i) { return MeanFrame(i, kChannel + 3, 0); }, false,
                              kRefused};
const SPRefusal kFirstDirFrame{0, DirFrame0, false, kRefused};
const SPRefusal kRewrittenMeanFrame{1, [](TPMeanValueFrameManager& i) { return MeanFrame(i, kChannel, 0); }, true,
                                    kRefused};
const SPRefusal kLaterMeanFrame{1, [](TPMeanValueFrameManager& i) { return MeanFrame(i, kChannel, 1); }, false,
                                kRefused};
const SPRefusal kNewDirFrame{2, DirFrame1, false, kRefused};
// Frame 0, with its new entries and the link behind it, is written once the new frame is; that
// is while the containers are saved, and the save's own write of the directory frames comes
// later and makes the refused one good.
const SPRefusal kLinkWrite{2, DirFrame0, true, 0};
const SPRefusal kEntryRewrite{3, DirFrame0, true, kRefused};

// A save whose write of `refusal`'s frame is refused with -108.
int FlushRefusing(MeanPart& part, const SPRefusal& refusal) {
  bool refused = false;
  TPMeanValueFrameManager& index = part.Index(0);
  const int answer = part.Flush([&] {
    TPFileFrame* frame = refused ? nullptr : refusal.frame(index);
    if (!frame || frame->GetStoreTicket() == 0 || (frame->GetPosition() != 0) != refusal.rewrite) return;
    frame->RefuseNextWrite(kRefused);
    refused = true;
  });
  EXPECT_TRUE(refused);
  return answer;
}

// Nothing of the part is left to write.
void ExpectAllWritten(TPMeanValueFrameManager& index) {
  for (const int32_t number : index.GetDirFrameNumbers()) {
    EXPECT_FALSE(index.GetDirFrame(number)->IsModified()) << number;
    EXPECT_FALSE(index.GetDirFrame(number)->IsHeaderDirty()) << number;
  }
  for (int n = 0; n < index.GetChannelCount(); ++n) {
    for (const auto& [begin, info] : index.GetSlices(index.GetChannelId(n))->Slices) {
      EXPECT_FALSE(info.MeanContainer && info.MeanContainer->IsModified()) << index.GetChannelId(n);
    }
  }
}

// Every record of every slice of the reopened file loads and equals the checker's reading of
// the file; answers how many were compared.
size_t ExpectReopenedRecords(const std::string& path, const RecordMap& stored) {
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Open(db, path);
  EXPECT_EQ(part->opened, std::vector<int>{0});
  TPMeanValueFrameManager& index = part->Index(0);
  size_t compared = 0;
  for (int n = 0; n < index.GetChannelCount(); ++n) {
    const int64_t channel = index.GetChannelId(n);
    std::vector<int64_t> begins;
    for (const auto& [begin, info] : index.GetSlices(channel)->Slices) begins.push_back(begin);
    for (const int64_t begin : begins) {
      TPChannelMeanValueContainer* container = index.GetReadContainer(channel, begin);
      EXPECT_EQ(RunTicket(db, container->LoadFromFile(0)), 0);
      for (const auto& [start, record] : container->GetRecords()) {
        const auto found = stored.find({kCode, channel, start});
        if (found == stored.end()) {
          ADD_FAILURE() << "record not in the file: " << channel << " " << start;
          continue;
        }
        const RecordLine& fileRecord = found->second;
        SCOPED_TRACE(std::to_string(channel) + " " + std::to_string(start));
        EXPECT_EQ(fileRecord.count, static_cast<int64_t>(static_cast<uint32_t>(record->count)));
        EXPECT_EQ(fileRecord.minimum, record->minimum);
        EXPECT_EQ(fileRecord.maximum, record->maximum);
        EXPECT_EQ(fileRecord.last, record->lastValue);
        EXPECT_EQ(fileRecord.frame, static_cast<int64_t>(record->slot >> 20));
        EXPECT_EQ(fileRecord.index, static_cast<int64_t>(record->slot & 0xFFFFF));
        ++compared;
      }
    }
  }
  EXPECT_NE(db.State.load(), HDB::dsFatalError);
  return compared;
}

// A mean frame, the first directory frame, a stored mean frame written again, a container's
// second frame, a new directory frame, the link to it, an entry rewrite, and a
// mean frame and then a new directory frame in later saves: each refused write makes its save
// answer -108 and the next save answers 0, writing and linking what was missing; a refused link
// write that the save's own directory write makes good answers 0 at once. The file passes the
// checker, lists 46 frames in a chain of two directory frames, its records equal the model's
// exactly, and a reopened part loads every one of them.
TEST(MeanStoreFaults, RefusedWritesAreAnsweredAndWrittenByTheNextSave) {
  const struct {
    const char* why;
    std::vector<SPRefusal> refusals;
  } cases[] = {
      {"nothing refused", {}},
      {"a new mean frame's first write", {kNewMeanFrame}},
      {"directory frame 0's first write", {kFirstDirFrame}},
      {"a stored mean frame's rewrite", {kRewrittenMeanFrame}},
      {"a container's second frame", {kLaterMeanFrame}},
      {"a new directory frame's first write", {kNewDirFrame}},
      {"frame 0's write with the link behind it", {kLinkWrite}},
      {"a directory frame's entry rewrite", {kEntryRewrite}},
      {"a mean frame, then a new directory frame", {kNewMeanFrame, kNewDirFrame}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("means.hds");
    std::string input;
    {
      FrameTest::PumpedDataBase db;
      auto part = MeanPart::Create(db, path, kCode, 0);
      Feed feed(*part);
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        FeedRound(feed, round);
        const auto refusal = std::find_if(c.refusals.begin(), c.refusals.end(),
                                          [round](const SPRefusal& r) { return r.round == round; });
        if (refusal != c.refusals.end()) {
          EXPECT_EQ(FlushRefusing(*part, *refusal), refusal->answer);
          if (refusal->answer == 0) ExpectAllWritten(part->Index(0));
        }
        EXPECT_EQ(part->Flush(), 0);
        ExpectAllWritten(part->Index(0));
        EXPECT_EQ(part->Index(0).GetQueuedDirUpdates(), 0u);
      }
      EXPECT_EQ(part->header->Fields().MeanDirCount0, 2);
      EXPECT_NE(db.State.load(), HDB::dsFatalError);
      input = feed.ModelInput();
    }
    const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path);
    EXPECT_EQ(FrameTest::LinesOf(lines, "meandirentry").size(), 46u);
    EXPECT_EQ(FrameTest::LinesOf(lines, "count")[1], "count MeanDirCount0 2");
    RecordMap stored;
    const size_t frames = ForEachCheckedRecord(path, [&](const RecordKey& key, const RecordLine& record) {
      EXPECT_TRUE(stored.emplace(key, record).second) << record.Text();
    });
    EXPECT_EQ(frames, 46u);
    const RecordMap model = ModelRecords(ModelOutput(input), kCode);
    EXPECT_EQ(stored.size(), model.size());
    ExpectFileRecordsEqualModel(path, model, false);
    EXPECT_EQ(ExpectReopenedRecords(path, stored), model.size());
  }
}

// A frame of a file made by the Python frame maker that cannot take one more record even packed
// (random records, its place just large enough for them) receives one: it must move. The move's
// write is refused: the save answers -108 and the frame stays where it was; the next save moves
// it (frame 0: its entry is rewritten; frame 1: a fresh entry names its new place). The file
// passes the checker, and a reopened part loads every record from the new place.
TEST(MeanStoreFaults, RefusedMoveIsMadeByTheNextSave) {
  const struct {
    const char* why;
    size_t frame;
    const char* frames;  // the description's mean frames
  } cases[] = {
      {"frame 0",
       0,
       "entry channel 7 begin 0 end 3599999999999 position 1024 number 0\n"
       "meanframe position 1024 channel 7 number 0 code 5 capacity 8 max tight\n"
       "random 3 start 0 seed 3\n"},
      {"frame 1",
       1,
       "entry channel 7 begin 0 end 3599999999999 position 1024 number 0\n"
       "entry channel 7 begin 0 end 3599999999999 position 2048 number 1\n"
       "meanframe position 1024 channel 7 number 0 code 5 capacity 3\n"
       "random 3 start 0 seed 4\n"
       "meanframe position 2048 channel 7 number 1 code 5 capacity 8 max tight\n"
       "random 5 start 180000000000 seed 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("means.hds");
    const std::string description = std::string("dir position 352 class 0 number 0 next 0 capacity 4\n") + c.frames;
    const TestSupport::OracleResult made = TestSupport::RunOracle("meanframes.py", {"file", path}, description);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    int64_t before = 0;
    {
      FrameTest::PumpedDataBase db;
      auto part = MeanPart::Open(db, path);
      ASSERT_EQ(part->opened, std::vector<int>{0});
      TPMeanValueFrameManager& index = part->Index(0);
      TPChannelMeanValueContainer* container = index.GetReadContainer(7, 0);
      ASSERT_NE(container, nullptr);
      ASSERT_EQ(RunTicket(db, container->LoadFromFile(0)), 0);
      ASSERT_EQ(container->GetFrameCount(), c.frame + 1);
      TPFileFrame* moving = container->GetFrame(c.frame);
      before = moving->GetPosition();
      ASSERT_TRUE(part->Add(7, 10 * kMinute + 5 * kSecond, 2.5));
      const SPRefusal refusal{0, [&](TPMeanValueFrameManager&) { return moving; }, true, kRefused};
      EXPECT_EQ(FlushRefusing(*part, refusal), kRefused);
      EXPECT_EQ(moving->GetPosition(), before);
      EXPECT_TRUE(container->IsModified());
      EXPECT_EQ(part->Flush(), 0);
      EXPECT_NE(moving->GetPosition(), before);
      ExpectAllWritten(index);
      const int64_t listed = c.frame == 0 ? container->GetFirstFramePosition()
                                          : container->GetInfo()->FramePosition(static_cast<int16_t>(c.frame));
      EXPECT_EQ(listed, moving->GetPosition());
    }
    RecordMap stored;
    const size_t frames = ForEachCheckedRecord(path, [&](const RecordKey& key, const RecordLine& record) {
      EXPECT_TRUE(stored.emplace(key, record).second) << record.Text();
    });
    EXPECT_EQ(frames, c.frame + 1);
    EXPECT_EQ(stored.size(), c.frame == 0 ? 4u : 9u);
    EXPECT_EQ(stored.count({kCode, 7, 10 * kMinute}), 1u);
    EXPECT_EQ(ExpectReopenedRecords(path, stored), stored.size());
  }
}

// --- Damaged frames.

// What refuses a damaged file: nothing, a frame's decoding or the directory chain's step.
enum class TPRefusedBy { Nothing, Decoding, Chain };

// What loading a (damaged) file gave: the decodings that failed with -104 and the chain steps
// that did, the fatal-error reports and decoding errors logged, whether the database went
// fatal, and what the load answered (kNotDone: its tickets were dropped).
struct SPLoadOutcome {
  size_t failedDecodings = 0;
  size_t failedChainSteps = 0;
  size_t fatalReports = 0;
  size_t decodeErrors = 0;
  bool fatal = false;
  int answer = 0;

  // Refused: -104 once, from `by`, one fatal-error report and the load's tickets dropped.
  // Nothing refused: the load answers 0.
  void Expect(TPRefusedBy by) const {
    const bool refused = by != TPRefusedBy::Nothing;
    EXPECT_EQ(failedDecodings, by == TPRefusedBy::Decoding ? 1u : 0u);
    EXPECT_EQ(decodeErrors, by == TPRefusedBy::Decoding ? 1u : 0u);
    EXPECT_EQ(failedChainSteps, by == TPRefusedBy::Chain ? 1u : 0u);
    EXPECT_EQ(fatalReports, refused ? 1u : 0u);
    EXPECT_EQ(fatal, refused);
    EXPECT_EQ(answer, refused ? kNotDone : 0);
  }
};

void NoteOutcome(FrameTest::PumpedDataBase& db, const TestSupport::RecordingLog& log, int answer,
                 SPLoadOutcome& outcome) {
  outcome.failedDecodings = static_cast<size_t>(std::count_if(
      db.unpackResults.begin(), db.unpackResults.end(),
      [](const auto& entry) { return entry.second == HDB::HDBERR_FRAME_DECODE; }));
  outcome.failedChainSteps =
      ValueContainerTest::CountFailedSteps(log, "TPMeanValueFrameManager::LoadDirDone", HDB::HDBERR_FRAME_DECODE);
  outcome.fatalReports = ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport);
  outcome.decodeErrors = 0;
  for (const std::string& text : log.Texts()) {
    outcome.decodeErrors += text.find("Error while decoding from file") != std::string::npos;
  }
  outcome.fatal = db.State.load() == HDB::dsFatalError;
  outcome.answer = answer;
}

// Opens the file (read-only) and loads the container of the first slice of `channel`; the
// outcome, and the records the container then holds (none without contents).
SPLoadOutcome LoadChannel(const std::string& path, int64_t channel, size_t& records) {
  TestSupport::ScopedRecordingLog log;
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Open(db, path, true);
  EXPECT_EQ(part->opened, std::vector<int>{0});
  TPChannelMeanValueContainer* container = part->Index(0).GetReadContainer(channel, INT64_MIN);
  SPLoadOutcome outcome;
  records = 0;
  if (!container) {
    ADD_FAILURE() << "no container of " << channel;
    return outcome;
  }
  NoteOutcome(db, log, RunTicket(db, container->LoadFromFile(0)), outcome);
  records = container->HasContents() ? container->GetRecords().size() : 0;
  return outcome;
}

// Opens the file read-only, expecting `by` to refuse reading its class 0's directory chain;
// the channels the index then knows.
int OpenFile(const std::string& path, TPRefusedBy by) {
  TestSupport::ScopedRecordingLog log;
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Open(db, path, true);
  SPLoadOutcome outcome;
  NoteOutcome(db, log, part->opened.at(0), outcome);
  outcome.Expect(by);
  EXPECT_EQ(part->Index(0).IsLoaded(), by == TPRefusedBy::Nothing);
  return part->Index(0).GetChannelCount();
}

// A good file of code 5: channels kChannel and kChannel + 1 with five records each, and where
// its frames lie.
struct SPGoodFile {
  int64_t frame = 0;       // kChannel's mean frame
  int64_t otherFrame = 0;  // kChannel + 1's
  int64_t directory = 0;
};

SPGoodFile WriteGoodFile(const std::string& path) {
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Create(db, path, kCode, 0);
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(part->Add(kChannel + k, kT0 + i * kMinute + 5 * kSecond, i + k));
  }
  EXPECT_EQ(part->Flush(), 0);
  TPMeanValueFrameManager& index = part->Index(0);
  SPGoodFile file;
  file.frame = index.GetSlices(kChannel)->Slices.begin()->second.FirstFramePosition;
  file.otherFrame = index.GetSlices(kChannel + 1)->Slices.begin()->second.FirstFramePosition;
  file.directory = index.GetDirFramePositions().at(0);
  return file;
}

// Writes `value` at `offset` of the header of the frame at `position`; the header CRC is made
// right.
template <class T>
void PatchHeaderBytes(const std::string& path, int64_t position, size_t offset, T value) {
  ValueContainerTest::PatchFrameHeader(path, position, [&](HDB::SPFrameHeader& header) {
    std::memcpy(reinterpret_cast<uint8_t*>(&header) + offset, &value, sizeof value);
  });
}

// Changes the payload of the frame at `position`; the payload and header CRCs are made right.
void PatchPayload(const std::string& path, int64_t position, const std::function<void(std::string&)>& change) {
  const std::string head = FrameTest::ReadBytes(path, position, HDB::kFrameHeaderSize);
  HDB::SPFrameHeader header;
  std::memcpy(&header, head.data(), sizeof header);
  std::string payload = FrameTest::ReadBytes(path, position + HDB::kFrameHeaderSize,
                                             static_cast<size_t>(header.UsedSize - HDB::kFrameHeaderSize));
  change(payload);
  FrameTest::WriteBytes(path, position + HDB::kFrameHeaderSize, payload);
  const uint32_t crc = Crc32Update(payload.data(), static_cast<int32_t>(payload.size()), kCrc32Start);
  ValueContainerTest::PatchFrameHeader(path, position,
                                       [crc](HDB::SPFrameHeader& changed) { changed.PayloadCrc = crc; });
}

// Sets the slot word of record `index` of the mean frame's payload.
void SetSlot(std::string& payload, uint32_t index, uint32_t slot) {
  std::memcpy(payload.data() + static_cast<size_t>(index) * 64 + 60, &slot, sizeof slot);
}

// Header offsets of a mean frame's fields.
constexpr size_t kMeanChannel = 32;
constexpr size_t kMeanCapacity = 40;
constexpr size_t kMeanCount = 44;
constexpr size_t kMeanMarker = 51;

// A mean frame written by the class, then changed with right CRCs, so that only its decoding can
// refuse it: a capacity above 65,536 or of 2^32 - 1, a count above the capacity or beyond the
// payload, another frame number than the directory lists, another channel (in its header, or the
// directory naming the other channel's frame), a record slot out of its place or of another
// frame, an unknown packing marker or record variant. Loading its container ends with -104 and
// one fatal-error report and takes no record, and the other channel's frame still loads; the
// frame as written loads its five records.
TEST(MeanStoreFaults, DamagedMeanFrameFailsTheLoadOnce) {
  const struct {
    const char* why;
    std::function<void(const std::string&, const SPGoodFile&)> damage;
  } cases[] = {
      {"as written", nullptr},
      {"capacity above 65,536",
       [](const std::string& p, const SPGoodFile& f) { PatchHeaderBytes(p, f.frame, kMeanCapacity, uint32_t{65537}); }},
      {"capacity of 2^32 - 1",
       [](const std::string& p, const SPGoodFile& f) { PatchHeaderBytes(p, f.frame, kMeanCapacity, ~uint32_t{0}); }},
      {"count above the capacity",
       [](const std::string& p, const SPGoodFile& f) {
         PatchHeaderBytes(p, f.frame, kMeanCapacity, uint32_t{4});
       }},
      {"count beyond the payload",
       [](const std::string& p, const SPGoodFile& f) {
         PatchHeaderBytes(p, f.frame, kMeanCapacity, uint32_t{65536});
         PatchHeaderBytes(p, f.frame, kMeanCount, uint32_t{65536});
       }},
      {"another frame number",
       [](const std::string& p, const SPGoodFile& f) {
         ValueContainerTest::PatchFrameHeader(p, f.frame, [](HDB::SPFrameHeader& h) { h.FrameNumber = 1; });
       }},
      {"another channel",
       [](const std::string& p, const SPGoodFile& f) { PatchHeaderBytes(p, f.frame, kMeanChannel, kChannel + 1); }},
      {"the directory naming the other channel's frame",
       [](const std::string& p, const SPGoodFile& f) {
         for (int entry = 0; entry < 2; ++entry) {
           ValueContainerTest::PatchDirEntry(p, f.directory, entry, [&](HDB::SPFrameDirEntry& e) {
             if (e.ChannelId == kChannel) e.Position = f.otherFrame;
           });
         }
       }},
      {"a slot out of its place",
       [](const std::string& p, const SPGoodFile& f) {
         PatchPayload(p, f.frame, [](std::string& payload) { SetSlot(payload, 2, 3); });
       }},
      {"a slot of another frame",
       [](const std::string& p, const SPGoodFile& f) {
         PatchPayload(p, f.frame, [](std::string& payload) { SetSlot(payload, 2, (1u << 20) | 2); });
       }},
      {"an unknown packing marker",
       [](const std::string& p, const SPGoodFile& f) { PatchHeaderBytes(p, f.frame, kMeanMarker, uint8_t{3}); }},
      {"an unknown record variant",
       [](const std::string& p, const SPGoodFile& f) {
         ValueContainerTest::PatchFrameHeader(p, f.frame, [](HDB::SPFrameHeader& h) { h.Variant = 2; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("means.hds");
    const SPGoodFile file = WriteGoodFile(path);
    if (c.damage) c.damage(path, file);
    size_t records = 0;
    LoadChannel(path, kChannel, records).Expect(c.damage ? TPRefusedBy::Decoding : TPRefusedBy::Nothing);
    EXPECT_EQ(records, c.damage ? 0u : 5u);
    if (!c.damage) continue;
    // The other channel's frame is as it was written.
    EXPECT_EQ(LoadChannel(path, kChannel + 1, records).answer, 0);
    EXPECT_EQ(records, 5u);
  }
}

// Channel 7's slice of three minutes in one directory frame: the entry of frame 0 at 1024 and a
// mean frame there with three records, packed with zlib (`marker` 1 or 2) into 192 bytes and
// changed by `poke` (a poke line of the frame maker, or none).
std::string PackedFrame(int marker, const std::string& poke) {
  std::ostringstream frames;
  frames << "entry channel 7 begin 0 end " << 3 * kMinute - 1 << " position 1024 number 0 open 1\n"
         << "meanframe position 1024 channel 7 number 0 code 5 capacity 3 packed " << marker << " max 192\n";
  for (int i = 0; i < 3; ++i) {
    frames << "record time " << i * kMinute + 500'000'000 << " count 2 sum 3 min 1.0 max 2.0 last 2.0\n";
  }
  frames << poke << "\n";
  return frames.str();
}

// The fatal error of a damaged frame drops the container's load step unrun. A read step that
// asks for the load again (it found the container without contents) is answered with a failure,
// not handed the dropped ticket to wait for: that step would run at once and ask again, without
// end.
TEST(MeanStoreFaults, ALoadDroppedByTheFatalErrorIsAnsweredNotWaitedFor) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  const SPGoodFile file = WriteGoodFile(path);
  PatchPayload(path, file.frame, [](std::string& payload) { SetSlot(payload, 2, 3); });
  TestSupport::ScopedRecordingLog log;
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Open(db, path, true);
  TPChannelMeanValueContainer* container = part->Index(0).GetReadContainer(kChannel, INT64_MIN);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(RunTicket(db, container->LoadFromFile(0)), kNotDone);
  ASSERT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_NE(container->GetLoadTicket(), 0);
  EXPECT_EQ(container->LoadFromFile(HDB::HDB_ORDERED_LOAD_ID), HDB::HDBERR_MEAN_LOAD_LOST);
  EXPECT_EQ(container->GetLoadTicket(), 0);
  EXPECT_FALSE(container->HasContents());
  db.RunAll();
  EXPECT_EQ(ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport), 1u);
}

// Mean frames made by the Python frame maker with right CRCs: packed frames (markers 1 and 2)
// whose packed bytes are changed (a broken zlib header, a changed byte of the deflate data, an
// announced length beyond the unpacking limit or beyond what the data gives), and a second frame
// numbered 4096, whose slots (4096 x 2^20 + index) do not fit 32 bits. Loading the container
// ends with -104 and one fatal-error report; the packed frames as made load.
TEST(MeanStoreFaults, PythonMadeDamagedMeanFrameFailsTheLoadOnce) {
  const struct {
    const char* why;
    std::string frames;  // the description's entries and mean frames
    size_t records;      // 0: refused
  } cases[] = {
      {"packed fast, as made", PackedFrame(1, ""), 3},
      {"packed hard, as made", PackedFrame(2, ""), 3},
      {"a broken zlib header", PackedFrame(1, "poke 68 0000"), 0},
      {"a changed byte of the deflate data", PackedFrame(1, "poke 75 a5"), 0},
      {"a changed byte of the hard-packed data", PackedFrame(2, "poke 75 a5"), 0},
      {"a length beyond the unpacking limit", PackedFrame(1, "poke 64 ffffffff"), 0},
      {"a length beyond what the data gives", PackedFrame(2, "poke 64 00010000"), 0},
      {"frame number 4096",
       "entry channel 7 begin 0 end 3599999999999 position 1024 number 0\n"
       "entry channel 7 begin 0 end 3599999999999 position 2048 number 4096\n"
       "meanframe position 1024 channel 7 number 0 code 5 capacity 3\n"
       "random 3 start 0\n"
       "meanframe position 2048 channel 7 number 4096 code 5 capacity 3\n"
       "record time 180500000000 count 2 sum 3 min 1.0 max 2.0 last 2.0 slot 0\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("means.hds");
    const TestSupport::OracleResult made = TestSupport::RunOracle(
        "meanframes.py", {"file", path}, "dir position 352 class 0 number 0 next 0 capacity 2\n" + c.frames);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    size_t records = 0;
    LoadChannel(path, 7, records).Expect(c.records == 0 ? TPRefusedBy::Decoding : TPRefusedBy::Nothing);
    EXPECT_EQ(records, c.records);
  }
}

// A file of code 5 listing 100 channels in a chain of three directory frames (40, 40 and 20
// entries); the places of the frames in chain order.
std::vector<int64_t> WriteChainFile(const std::string& path) {
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Create(db, path, kCode, 0);
  for (int k = 0; k < 100; ++k) EXPECT_TRUE(part->Add(kChannel + k, kT0 + 5 * kSecond + k, k));
  EXPECT_EQ(part->Flush(), 0);
  std::vector<int64_t> positions;
  for (const auto& [number, position] : part->Index(0).GetDirFramePositions()) positions.push_back(position);
  EXPECT_EQ(positions.size(), 3u);
  return positions;
}

// Header offsets of a directory frame's fields.
constexpr size_t kDirCapacity = 32;
constexpr size_t kDirCount = 36;
constexpr size_t kDirPacked = 41;

// Packs the payload of the directory frame at `position` with zlib, as a packed frame is read,
// and marks it packed; `damage` may change the packed bytes first. The CRCs are made right.
void PackDirFrame(const std::string& path, int64_t position, const std::function<void(std::string&)>& damage) {
  size_t packedSize = 0;
  PatchPayload(path, position, [&](std::string& payload) {
    auto stream = std::make_unique<Common::TPMemoryStream>();
    stream->SetSize(static_cast<int64_t>(payload.size()));
    std::memcpy(stream->Memory(), payload.data(), payload.size());
    ASSERT_TRUE(Common::ZipStream(stream, 0, 6, false));
    payload.assign(reinterpret_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->Size()));
    damage(payload);
    packedSize = payload.size();
  });
  ValueContainerTest::PatchFrameHeader(path, position, [&](HDB::SPFrameHeader& changed) {
    changed.UsedSize = HDB::kFrameHeaderSize + static_cast<int32_t>(packedSize);
    changed.TypeSpecific[kDirPacked - 24] = 1;
  });
}

// A directory chain whose frames were changed with right CRCs: a frame that names itself or an
// earlier frame of the chain as the next, a capacity of 2^20 or beyond the payload, a count above
// the capacity or below 0, the packed mark on a plain payload, a packed payload whose zlib data
// is damaged. Opening ends with -104 and one fatal-error report, the index not loaded; the chain
// as written, and with a frame packed, opens with all 100 channels.
TEST(MeanStoreFaults, DamagedDirectoryChainFailsTheOpenOnce) {
  using Positions = std::vector<int64_t>;
  const struct {
    const char* why;
    std::function<void(const std::string&, const Positions&)> damage;
    TPRefusedBy refusedBy;
  } cases[] = {
      {"as written", [](const std::string&, const Positions&) {}, TPRefusedBy::Nothing},
      {"frame 1 packed", [](const std::string& p, const Positions& f) { PackDirFrame(p, f[1], [](std::string&) {}); },
       TPRefusedBy::Nothing},
      {"frame 0 names itself next",
       [](const std::string& p, const Positions& f) {
         ValueContainerTest::PatchFrameHeader(p, f[0], [&](HDB::SPFrameHeader& h) { h.NextFrame = f[0]; });
       },
       TPRefusedBy::Chain},
      {"frame 2 names frame 1 next",
       [](const std::string& p, const Positions& f) {
         ValueContainerTest::PatchFrameHeader(p, f[2], [&](HDB::SPFrameHeader& h) { h.NextFrame = f[1]; });
       },
       TPRefusedBy::Chain},
      {"a capacity of 2^20",
       [](const std::string& p, const Positions& f) { PatchHeaderBytes(p, f[1], kDirCapacity, int32_t{1 << 20}); },
       TPRefusedBy::Decoding},
      {"a capacity beyond the payload",
       [](const std::string& p, const Positions& f) { PatchHeaderBytes(p, f[1], kDirCapacity, int32_t{1000}); },
       TPRefusedBy::Decoding},
      {"a count above the capacity",
       [](const std::string& p, const Positions& f) { PatchHeaderBytes(p, f[1], kDirCount, int32_t{41}); },
       TPRefusedBy::Decoding},
      {"a count below 0",
       [](const std::string& p, const Positions& f) { PatchHeaderBytes(p, f[1], kDirCount, int32_t{-1}); },
       TPRefusedBy::Decoding},
      {"the packed mark on a plain payload",
       [](const std::string& p, const Positions& f) { PatchHeaderBytes(p, f[1], kDirPacked, uint8_t{1}); },
       TPRefusedBy::Decoding},
      {"packed, the zlib data damaged",
       [](const std::string& p, const Positions& f) {
         PackDirFrame(p, f[1], [](std::string& packed) { packed[packed.size() / 2] ^= 0x5A; });
       },
       TPRefusedBy::Decoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("means.hds");
    const Positions positions = WriteChainFile(path);
    ASSERT_EQ(positions.size(), 3u);
    c.damage(path, positions);
    const int channels = OpenFile(path, c.refusedBy);
    if (c.refusedBy == TPRefusedBy::Nothing) {
      EXPECT_EQ(channels, 100);
    }
  }
}

// Entries that cannot be taken, in two frames of a three-frame chain (channel 0 in frame 0;
// begin after end and channel 0 in frame 2), are left out with one log line for each of the two
// frames, counted, and the other 97 channels load their records.
TEST(MeanStoreFaults, DamagedEntriesAreLeftOutWithOneLinePerFrame) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  const std::vector<int64_t> positions = WriteChainFile(path);
  ASSERT_EQ(positions.size(), 3u);
  std::vector<int64_t> damaged;
  const auto damage = [&](int64_t position, int index, auto change) {
    ValueContainerTest::PatchDirEntry(path, position, index, [&](HDB::SPFrameDirEntry& entry) {
      damaged.push_back(entry.ChannelId);
      change(entry);
    });
  };
  damage(positions[0], 7, [](HDB::SPFrameDirEntry& entry) { entry.ChannelId = 0; });
  damage(positions[2], 3, [](HDB::SPFrameDirEntry& entry) { entry.Begin = entry.End + 1; });
  damage(positions[2], 19, [](HDB::SPFrameDirEntry& entry) { entry.ChannelId = 0; });
  TestSupport::ScopedRecordingLog log;
  FrameTest::PumpedDataBase db;
  auto part = MeanPart::Open(db, path, true);
  EXPECT_EQ(part->opened, std::vector<int>{0});
  TPMeanValueFrameManager& index = part->Index(0);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory frame 0: 1 entries"), 1u);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory frame 2: 2 entries"), 1u);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Mean directory frame"), 2u);
  EXPECT_EQ(db.MeanStatistics[kOneFileBlock].EntriesSkipped.load(), 3u);
  EXPECT_EQ(index.GetChannelCount(), 97);
  for (int k = 0; k < 100; ++k) {
    const int64_t channel = kChannel + k;
    TPChannelMeanValueContainer* container = index.GetReadContainer(channel, INT64_MIN);
    const bool left = std::find(damaged.begin(), damaged.end(), channel) != damaged.end();
    EXPECT_EQ(container == nullptr, left) << channel;
    if (!container) continue;
    EXPECT_EQ(RunTicket(db, container->LoadFromFile(0)), 0) << channel;
    ASSERT_EQ(container->GetRecords().size(), 1u) << channel;
    EXPECT_EQ(container->GetRecords().begin()->second->lastValue, k) << channel;
  }
  EXPECT_EQ(ValueFrameTest::CountStarting(log, ValueFrameTest::kFatalReport), 0u);
}

}  // namespace
