// Directory frames: the bytes of a written frame and its entries, and what a frame read from a
// file must look like to be decoded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HDB/Stores/THDBFrameDirFrame.h"
#include "support/DirFrameTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using DirFrameTest::Crc;
using DirFrameTest::EntryBytes;
using DirFrameTest::Zipped;
using HDB::SPFrameDirEntry;
using HDB::SPValueContainerInfo;
using HDB::TPFrameDirFrame;

// A directory frame that decodes given bytes as a load does, without a file.
using DecodingDirFrame = DirFrameTest::DecodingDirFrame<TPFrameDirFrame, 40>;

// Header fields and payload come from outside: each case says why the frame is or is not
// decoded. A frame that is not keeps no entries.
TEST(FrameDirFrames, DecodeOnlyWhatTheHeaderAndPayloadAgreeOn) {
  const std::string two = EntryBytes(7, 100, 200, 4096, 0, 1) + EntryBytes(8, 300, 400, 8192, 1, 0);
  const std::string slots = two + std::string(40, '\0');
  std::string damaged = Zipped(slots);
  damaged[damaged.size() - 3] ^= 0x55;
  const DirFrameTest::SPDecodeCase cases[] = {
      {"three slots, two in use, CRC right", slots, 3, 2, 0, true, true},
      {"CRC 0 is not checked", slots, 3, 2, 0, false, true},
      {"bytes behind the slots are left alone", slots + "tail", 3, 2, 0, false, true},
      {"count above the capacity", slots, 3, 4, 0, false, false},
      {"negative count", slots, 3, -1, 0, false, false},
      {"capacity of 2^20", slots, 1 << 20, 2, 0, false, false},
      {"fewer bytes than the slots", slots.substr(0, 119), 3, 2, 0, false, false},
      {"no slots at all", "", 0, 0, 0, true, true},
      {"packed payload", Zipped(slots), 3, 2, 1, true, true},
      {"packed payload that does not unpack", damaged, 3, 2, 1, false, false},
      {"plain bytes flagged as packed", slots, 3, 2, 1, false, false},
      {"unknown packing flag", slots, 3, 2, 2, false, false},
  };
  for (const auto& test : cases) {
    DecodingDirFrame frame;
    const uint32_t crc = test.withCrc ? Crc(test.payload) : 0;
    EXPECT_EQ(frame.Decode(test.payload, test.capacity, test.count, test.packed, crc), test.decoded) << test.why;
    if (!test.decoded) {
      EXPECT_EQ(frame.GetCount(), 0) << test.why;
      continue;
    }
    EXPECT_EQ(frame.GetCapacity(), test.capacity) << test.why;
    EXPECT_EQ(frame.GetCount(), test.count) << test.why;
    EXPECT_EQ(frame.IsFull(), test.count == test.capacity) << test.why;
    if (test.count < 2) continue;
    const SPFrameDirEntry* second = frame.GetEntry(1);
    ASSERT_NE(second, nullptr) << test.why;
    EXPECT_EQ(second->ChannelId, 8) << test.why;
    EXPECT_EQ(second->Position, 8192) << test.why;
    EXPECT_EQ(second->FrameNumber, 1) << test.why;
    EXPECT_EQ(frame.GetEntry(2), nullptr) << test.why;
  }
  DecodingDirFrame crcWrong;
  EXPECT_FALSE(crcWrong.Decode(slots, 3, 2, 0, Crc(slots) ^ 1));
}

// A written frame: its header fields and payload bytes, entries past the count zero, read back
// from the file by a new frame; a full frame refuses a further entry with -401.
TEST(FrameDirFrames, WrittenFrameReadsBackWithItsLayout) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("dir.hds");
  FrameTest::PumpedDataBase db;
  int64_t position = 0;
  {
    FrameTest::NewHdbFile file(path, &db);
    TPFrameDirFrame frame(&db, nullptr, file.stream.get(), 3, 0);
    SPValueContainerInfo first;
    first.Begin = 1000;
    first.End = 5000;
    first.FirstFramePosition = 0x1230;
    first.OpenEnd = true;
    first.DirUpdateQueued = true;
    SPValueContainerInfo later;
    later.Begin = 6000;
    later.End = 7000;
    later.SetFramePosition(2, 0x4560);
    EXPECT_EQ(frame.AddEntry(first, 0, 0x11), 0);
    EXPECT_FALSE(first.DirUpdateQueued);
    EXPECT_EQ(frame.AddEntry(later, 2, 0x22), 1);
    EXPECT_FALSE(frame.IsFull());
    EXPECT_GT(frame.SaveToFile(0), 0);
    db.RunAll();
    position = frame.GetPosition();
    ASSERT_GT(position, 0);
    EXPECT_EQ(frame.GetMaximumSize(), 192u);  // 64 + 3 x 40 rounded up to 16
    const std::string header = FrameTest::ReadBytes(*file.stream, position, 64);
    EXPECT_EQ(TestSupport::HexOfBytes(header.data() + 32, 9), "030000000200000000");
    const std::string payload = FrameTest::ReadBytes(*file.stream, position + 64, 120);
    EXPECT_EQ(payload.substr(0, 40), EntryBytes(0x11, 1000, 5000, 0x1230, 0, 1));
    EXPECT_EQ(payload.substr(40, 40), EntryBytes(0x22, 6000, 7000, 0x4560, 2, 0));
    EXPECT_EQ(payload.substr(80), std::string(40, '\0'));
    uint32_t crc = 0;
    std::memcpy(&crc, header.data() + 56, sizeof crc);
    EXPECT_EQ(crc, Crc(payload));

    // The last slot; then the frame is full.
    EXPECT_EQ(frame.AddEntry(later, 3, 0x22), 2);
    EXPECT_TRUE(frame.IsFull());
    EXPECT_EQ(frame.AddEntry(later, 4, 0x22), HDB::HDBERR_DIR_FRAME_FULL);
    EXPECT_EQ(db.IndexStatistics.EntryAddFails.load(), 1u);
    // An update rewrites only entries of frame 0.
    first.End = 9000;
    EXPECT_TRUE(frame.UpdateEntry(0, first));
    EXPECT_TRUE(frame.UpdateEntry(1, first));
    EXPECT_FALSE(frame.UpdateEntry(3, first));
    EXPECT_GT(frame.SaveToFile(0), 0);
    db.RunAll();
    EXPECT_EQ(frame.GetPosition(), position);
  }
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  TPFrameDirFrame loaded(&db, nullptr, &stream, position);
  EXPECT_GT(loaded.LoadFromFile(0), 0);
  db.RunAll();
  ASSERT_TRUE(loaded.IsDecoded());
  EXPECT_EQ(loaded.GetCount(), 3);
  EXPECT_EQ(loaded.GetEntry(0)->End, 9000);
  EXPECT_EQ(loaded.GetEntry(1)->End, 7000);
  EXPECT_EQ(loaded.GetEntry(2)->FrameNumber, 3);
}

}  // namespace
