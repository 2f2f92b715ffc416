// Mean directory frames: the bytes of a written frame and its entries, a chain that the header
// names, and what a frame read from a file must look like to be decoded.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HDB/Stores/THDBMeanFrameDirFrame.h"
#include "support/DirFrameTestSupport.h"
#include "support/HexText.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using DirFrameTest::Crc;
using DirFrameTest::EntryBytes;
using DirFrameTest::Zipped;
using HDB::SPValueContainerInfo;
using HDB::TPMeanFrameDirFrame;

// Records where its frames were written.
class RecordingIndex : public HDB::TPMeanDirFrameOwner {
 public:
  void MeanDirFrameWritten(int32_t number, int64_t position) override { written[number] = position; }
  std::map<int32_t, int64_t> written;
};

// A directory frame that decodes given bytes as a load does, without a file.
using DecodingMeanDirFrame = DirFrameTest::DecodingDirFrame<TPMeanFrameDirFrame, 41, uint8_t{0}>;

// Header fields and payload come from outside: each case says why the frame is or is not
// decoded. One that is not keeps no entries.
TEST(MeanFrameDirFrames, DecodeOnlyWhatTheHeaderAndPayloadAgreeOn) {
  const std::string slots = EntryBytes(7, 100, 200, 4096, 0, 1) + EntryBytes(8, 300, 400, 8192, 1, 0) +
                            std::string(40, '\0');
  std::string damaged = Zipped(slots);
  damaged[damaged.size() - 3] ^= 0x55;
  const DirFrameTest::SPDecodeCase cases[] = {
      {"three slots, two in use, CRC right", slots, 3, 2, 0, true, true},
      {"CRC 0 is not checked", slots, 3, 2, 0, false, true},
      {"count above the capacity", slots, 3, 4, 0, true, false},
      {"negative count", slots, 3, -1, 0, true, false},
      {"capacity of 2^20", slots, 1 << 20, 2, 0, true, false},
      {"hostile capacity", slots, 0x7FFFFFFF, 2, 0, true, false},
      {"fewer bytes than the slots", slots.substr(0, 119), 3, 2, 0, true, false},
      {"packed payload", Zipped(slots), 3, 2, 1, true, true},
      {"bad zlib", damaged, 3, 2, 1, true, false},
      {"unknown packing flag", slots, 3, 2, 2, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    DecodingMeanDirFrame frame;
    EXPECT_EQ(frame.Decode(test.payload, test.capacity, test.count, test.packed, test.withCrc ? Crc(test.payload) : 0),
              test.decoded);
    if (!test.decoded) {
      EXPECT_EQ(frame.GetCount(), 0);
      EXPECT_EQ(frame.GetEntry(0), nullptr);
      continue;
    }
    EXPECT_EQ(frame.GetCapacity(), test.capacity);
    EXPECT_EQ(frame.GetCount(), test.count);
    ASSERT_NE(frame.GetEntry(1), nullptr);
    EXPECT_EQ(frame.GetEntry(1)->Position, 8192);
    EXPECT_EQ(frame.GetEntry(2), nullptr);
  }
  DecodingMeanDirFrame crcWrong;
  EXPECT_FALSE(crcWrong.Decode(slots, 3, 2, 0, Crc(slots) ^ 1));
  EXPECT_EQ(crcWrong.GetCount(), 0);
}

// A written frame: header fields (capacity, count, mean class, packed 0) and payload bytes,
// slots past the count zero; the c-th entry sets full and the next one gives -801; an entry of
// a frame n > 0 takes the frame's position from the info, an unknown one is recorded as 0 and
// the info gains n; an update rewrites only frame-0 entries; counters go to the frame's
// statistics slot. The file is an index file (its mean frames lie in another file) whose header
// names the frame: the checker reads the same entries.
TEST(MeanFrameDirFrames, WrittenFrameReadsBackWithItsLayout) {
  constexpr int64_t kMinute = 60'000'000'000;
  constexpr uint8_t kCode = 5;  // one minute
  TestSupport::TempDir dir;
  const std::string path = dir.Path("mean.hdi");
  FrameTest::PumpedDataBase db;
  RecordingIndex index;
  int64_t position = 0;
  {
    FrameTest::NewHdbFile file(path, &db);
    auto frame = std::make_unique<TPMeanFrameDirFrame>(&db, &index, file.stream.get(), 3, 1, 0, 1);
    SPValueContainerInfo first;
    first.Begin = 10 * kMinute;
    first.End = 50 * kMinute - 1;
    first.FirstFramePosition = 0x1230;
    first.OpenEnd = true;
    first.DirUpdateQueued = true;
    SPValueContainerInfo later;
    later.Begin = 60 * kMinute;
    later.End = 70 * kMinute - 1;
    later.FirstFramePosition = 0x2000;
    later.SetFramePosition(3, 0x3000);
    EXPECT_EQ(frame->AddEntry(first, 0, 0x11), 0);
    EXPECT_FALSE(first.DirUpdateQueued);
    EXPECT_EQ(frame->AddEntry(later, 0, 0x22), 1);
    EXPECT_FALSE(frame->IsFull());
    EXPECT_GT(frame->SaveToFile(0), 0);
    db.RunAll();
    position = frame->GetPosition();
    ASSERT_GT(position, 0);
    EXPECT_EQ(index.written, (std::map<int32_t, int64_t>{{0, position}}));
    EXPECT_EQ(frame->GetMaximumSize(), 192u);
    const std::string header = FrameTest::ReadBytes(*file.stream, position, 64);
    EXPECT_EQ(static_cast<int>(header[1]), HDB::ftMeanFrameDir);
    EXPECT_EQ(TestSupport::HexOfBytes(header.data() + 32, 10), "03000000020000000100");
    const std::string payload = FrameTest::ReadBytes(*file.stream, position + 64, 120);
    EXPECT_EQ(payload.substr(0, 40), EntryBytes(0x11, 10 * kMinute, 50 * kMinute - 1, 0x1230, 0, 1));
    EXPECT_EQ(payload.substr(40, 40), EntryBytes(0x22, 60 * kMinute, 70 * kMinute - 1, 0x2000, 0, 0));
    EXPECT_EQ(payload.substr(80), std::string(40, '\0'));
    uint32_t crc = 0;
    std::memcpy(&crc, header.data() + 56, sizeof crc);
    EXPECT_EQ(crc, Crc(payload));

    EXPECT_EQ(frame->AddEntry(later, 3, 0x22), 2);
    EXPECT_EQ(frame->GetEntry(2)->Position, 0x3000);
    EXPECT_TRUE(frame->IsFull());
    EXPECT_EQ(frame->AddEntry(later, 4, 0x22), HDB::HDBERR_MEAN_DIR_FULL);
    EXPECT_EQ(db.MeanStatistics[1].Index.EntryAddFails.load(), 1u);
    EXPECT_EQ(db.MeanStatistics[1].Index.EntryAdds.load(), 3u);
    EXPECT_EQ(db.MeanStatistics[0].Index.EntryAdds.load(), 0u);
    first.End = 55 * kMinute - 1;
    EXPECT_TRUE(frame->UpdateEntry(0, first));
    EXPECT_TRUE(frame->UpdateEntry(2, first));
    EXPECT_FALSE(frame->UpdateEntry(3, first));
    EXPECT_EQ(db.MeanStatistics[1].Index.EntryUpdates.load(), 1u);
    EXPECT_EQ(db.MeanStatistics[1].Index.EntryUpdateFails.load(), 1u);
    EXPECT_GT(frame->SaveToFile(0), 0);
    db.RunAll();
    EXPECT_EQ(frame->GetPosition(), position);

    // A frame whose position is not known yet is entered with 0, and the info learns it.
    TPMeanFrameDirFrame unsaved(&db, &index, nullptr, 2, 1, 1, 1);
    EXPECT_EQ(unsaved.AddEntry(later, 2, 0x22), 0);
    EXPECT_EQ(unsaved.GetEntry(0)->Position, 0);
    EXPECT_EQ(unsaved.GetEntry(0)->FrameNumber, 2);
    ASSERT_TRUE(later.FramePositions);
    EXPECT_EQ(later.FramePositions->at(2), 0);

    file.header->SetMeanPrecision(1, kCode);
    file.header->SetFirstMeanDirPosition(1, position);
    file.header->SetMeanDirCount(1, 1);
    file.header->SaveToFile(0);
    db.RunAll();
    frame.reset();
    const std::vector<std::string> lines = file.Close();
    const std::string at = "meandirentry " + std::to_string(position) + " ";
    EXPECT_EQ(FrameTest::LinesOf(lines, "meandirentry"),
              (std::vector<std::string>{
                  at + "0 channel 17 begin 600000000000 end 3299999999999 position 4656 number 0",
                  at + "1 channel 34 begin 3600000000000 end 4199999999999 position 8192 number 0",
                  at + "2 channel 34 begin 3600000000000 end 4199999999999 position 12288 number 3"}));
  }
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  TPMeanFrameDirFrame loaded(&db, &index, &stream, position, 1);
  EXPECT_GT(loaded.LoadFromFile(0), 0);
  db.RunAll();
  ASSERT_TRUE(loaded.IsDecoded());
  EXPECT_EQ(loaded.GetCount(), 3);
  EXPECT_TRUE(loaded.IsFull());
  EXPECT_EQ(loaded.GetEntry(0)->End, 55 * kMinute - 1);
  EXPECT_EQ(loaded.GetEntry(1)->End, 70 * kMinute - 1);
  EXPECT_EQ(loaded.GetEntry(2)->FrameNumber, 3);
  for (int i = 0; i < 3; ++i) {
    const auto* raw = reinterpret_cast<const uint8_t*>(loaded.GetEntry(i));
    EXPECT_EQ(raw[35] | raw[36] | raw[37] | raw[38] | raw[39], 0) << i;
  }
}

// Three frames of each mean class linked from the header: the checker walks both chains
// (numbers 0, 1, 2, the class byte, the header's counts).
TEST(MeanFrameDirFrames, ChainsTheHeaderNames) {
  TestSupport::TempDir dir;
  FrameTest::PumpedDataBase db;
  FrameTest::NewHdbFile file(dir.Path("mean.hds"), &db);
  RecordingIndex index;
  std::vector<std::unique_ptr<TPMeanFrameDirFrame>> frames;
  for (const uint8_t meanClass : {0, 1}) {
    for (int16_t number = 0; number < 3; ++number) {
      frames.push_back(std::make_unique<TPMeanFrameDirFrame>(&db, &index, file.stream.get(), 2, meanClass, number, meanClass));
      frames.back()->SaveToFile(0);
      db.RunAll();
    }
    for (size_t i = frames.size() - 3; i + 1 < frames.size(); ++i) {
      EXPECT_TRUE(frames[i]->SetNextFramePosition(frames[i + 1]->GetPosition()));
      frames[i]->SaveToFile(0);
    }
    file.header->SetFirstMeanDirPosition(meanClass, frames[frames.size() - 3]->GetPosition());
    file.header->SetMeanDirCount(meanClass, 3);
  }
  file.header->SaveToFile(0);
  db.RunAll();
  frames.clear();
  const std::vector<std::string> lines = file.Close();
  EXPECT_EQ(FrameTest::LinesOf(lines, "count"),
            (std::vector<std::string>{"count ValueDirCount 0", "count MeanDirCount0 3", "count MeanDirCount1 3"}));
}

}  // namespace
