// Value frames decoded: payloads that the Python builder makes from value lines (with both
// record encodings, zlib sections and LZO blocks), frames of another channel, damaged blocks,
// and what a load leaves the frame to expect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using namespace FrameTest;
using namespace ValueFrameTest;

// Values of the scalar types both record encodings hold, as the builder reads them: "value"
// and a value line each.
std::vector<std::string> ValueItems(int count, int64_t first) {
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) {
    const int64_t ns = first + i * 1'500'000 + (i % 3) * 1'000;
    const TPUTCTime time = At(ns);
    TPValue* value = nullptr;
    switch (i % 9) {
      case 0:
        value = TPValue::NewFloat(kChannel, time, 0x100, TPValueKind::Sample, 1.0f + static_cast<float>(i) / 16);
        break;
      case 1:
        value = TPValue::NewInt64(kChannel, time, 0x100, TPValueKind::Sample, int64_t{i} * i - 300);
        break;
      case 2:
        value = TPValue::NewDouble(kChannel, time, 0x2100, TPValueKind::Sample, 0.1 * i);
        break;
      case 3:
        value = TPValue::NewBool(kChannel, time, 0x100, TPValueKind::Sample, i % 2 == 0);
        break;
      case 4:
        value = TPValue::NewText(kChannel, time, 0x100, TPValueKind::Sample, "text " + std::to_string(i));
        break;
      case 5:
        value = TPValue::NewNone(kChannel, time, 0x1000, TPValueKind::Mean);
        break;
      case 6:
        value = TPValue::NewTime(kChannel, time, 0, TPValueKind::Sample, At(ns - kSecond));
        break;
      case 7:
        value = TPValue::NewNone(kChannel, time, 0, TPValueKind::Sample);
        value->type = i % 2 ? TPValueType::NoPayload : TPValueType::NoMeanNone;
        break;
      default:
        value = TPValue::NewFloat(kChannel, time, 0x100, TPValueKind::Maximum, -2.5f);
        break;
    }
    items.push_back("value " + EncodingTest::Line(*value));
    TPValue::Release(value);
  }
  return items;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A block {CRC, flags, 0, uint32 length} with `data`, its CRC right.
std::string Block(uint8_t flags, const std::string& data) {
  std::string block(8, '\0');
  block[2] = static_cast<char>(flags);
  const auto length = static_cast<uint32_t>(data.size());
  std::memcpy(block.data() + 4, &length, sizeof length);
  block += data;
  const uint16_t crc = Crc16Update(block.data(), static_cast<int32_t>(block.size()), kCrc16Start);
  std::memcpy(block.data(), &crc, sizeof crc);
  return block;
}

class ValueFrameLoads : public testing::Test {
 protected:
  TestSupport::TempDir dir;
  PumpedDataBase db;
};

// Payloads made by the independent builder decode to the values they were made from: both
// record encodings, continued blocks, short block headers, zlib sections and LZO blocks (zlib
// when a block says both), and a packed block in a part of format 20.
TEST_F(ValueFrameLoads, BlocksTheBuilderMadeDecodeToTheirValues) {
  struct Case {
    const char* why;
    int version;  // the builder's
    std::vector<const char*> blocks;
    int partVersion;  // of the decoding frame's part
  };
  const Case cases[] = {
      {"flag-byte records", 21, {"block", "block"}, 21},
      {"packed, continued", 21, {"block packed", "block packed continued"}, 21},
      {"short block headers", 23, {"block packed", "block packed continued"}, 23},
      {"zlib section", 22, {"block packed zlib", "block packed continued"}, 22},
      {"LZO block", 22, {"block packed lzo", "block packed continued lzo"}, 22},
      {"zlib and LZO flags: zlib", 22, {"block packed zlib lzo"}, 22},
      {"packed block in a part of format 20", 21, {"block packed"}, 20},
      {"flag-byte records at format 20", 20, {"block", "block"}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> description{"version " + std::to_string(c.version), "channel " + std::to_string(kChannel)};
    std::vector<std::string> expected;
    int64_t first = kStart;
    for (const char* block : c.blocks) {
      description.push_back(block);
      const std::vector<std::string> items = ValueItems(60, first);
      first += 60 * kSecond;
      description.insert(description.end(), items.begin(), items.end());
      for (const std::string& item : items) expected.push_back(item.substr(6));
    }
    const std::string payload = BuiltPayload(Joined(description));
    ASSERT_FALSE(payload.empty());
    const uint32_t loads = db.ValueFrameStatistics.Loads.load();
    TestContainer container(&db, nullptr, c.partVersion);
    DecodingFrame frame(&db, &container, c.partVersion);
    EXPECT_TRUE(frame.Decode(payload, kChannel));
    EXPECT_EQ(Lines(container.kept), expected);
    EXPECT_TRUE(frame.IsDecoded());
    EXPECT_EQ(db.ValueFrameStatistics.Loads.load(), loads + 1);
    EXPECT_EQ(db.ValueFrameStatistics.Fails.load(), 0u);
  }
}

// A frame whose header names no channel or another channel than its container's is refused
// (a fatal decoding error of the load) without counting a failed value-frame decoding.
TEST_F(ValueFrameLoads, FrameOfAnotherChannelOrOfNoneDoesNotLoad) {
  const std::string payload = BuiltPayload(Joined({"version 21", "channel " + std::to_string(kChannel),
                                                   "block packed"}) + Joined(ValueItems(5, kStart)));
  struct Case {
    const char* why;
    int64_t inHeader;
    int64_t container;
  };
  const Case cases[] = {
      {"another channel", kChannel, kChannel + 1},
      {"no channel", 0, 0},
      {"the container's channel", kChannel, kChannel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::ScopedRecordingLog log;
    PumpedDataBase loader;
    const std::string file = dir.Path(c.why);
    const int64_t position = WriteRawValueFile(file, loader, payload, c.inHeader);
    TPFileStream stream(file, TPFileStreamOptions{.readOnly = true});
    TestContainer container(&loader, &stream, 21, c.container);
    const int load = container.Load({position});
    loader.RunAll();
    const bool loads = c.inHeader == c.container && c.inHeader != 0;
    EXPECT_EQ(loader.unpackResults[load], loads ? 0 : HDB::HDBERR_FRAME_DECODE);
    EXPECT_EQ(container.kept.size(), loads ? 5u : 0u);
    EXPECT_EQ(loader.ValueFrameStatistics.Loads.load(), 1u);
    EXPECT_EQ(loader.ValueFrameStatistics.Fails.load(), 0u);
    EXPECT_EQ(loader.FrameStatistics.DecodeErrors.load(), loads ? 0u : 1u);
    EXPECT_EQ(CountStarting(log, kFatalReport), loads ? 0u : 1u);
  }
}

// A damaged block fails the load with one fatal report; the values of the blocks before it
// stay with the container.
TEST_F(ValueFrameLoads, DamagedBlockFailsTheLoadAndKeepsTheValuesBefore) {
  const std::string head = "version 21\nchannel " + std::to_string(kChannel) + "\n";
  const std::string good = BuiltPayload(head + "block packed\n" + Joined(ValueItems(8, kStart)));
  const std::string second = BuiltPayload(head + "block packed\n" + Joined(ValueItems(8, kStart + kSecond)));
  ASSERT_FALSE(good.empty());
  struct Case {
    const char* why;
    std::string payload;
  };
  std::string flipped = good + second;
  flipped[good.size() + 1] = static_cast<char>(flipped[good.size() + 1] ^ 0x5A);
  std::string beyond = good + second;
  const uint32_t past = static_cast<uint32_t>(second.size());
  std::memcpy(beyond.data() + good.size() + 4, &past, sizeof past);
  const std::string shortRecords = good + BuiltPayload(head + "block packed\nrecords 0c00\n");
  const std::string zlibData = std::string("\x40\x00\x00\x00", 4) + "not a zlib stream at all";
  const Case cases[] = {
      {"a flipped CRC byte", flipped},
      {"a length beyond the payload", beyond},
      {"records ending short", shortRecords},
      {"a block header cut short", good + std::string("\x00\x00\x02", 3)},
      {"a zlib section that does not unpack", good + Block(0x02 | 0x08, zlibData)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::ScopedRecordingLog log;
    PumpedDataBase loader;
    const std::string file = dir.Path(c.why);
    const int64_t position = WriteRawValueFile(file, loader, c.payload, kChannel);
    TPFileStream stream(file, TPFileStreamOptions{.readOnly = true});
    TestContainer container(&loader, &stream);
    const int load = container.Load({position});
    loader.RunAll();
    EXPECT_EQ(loader.unpackResults[load], HDB::HDBERR_FRAME_DECODE);
    EXPECT_EQ(loader.State.load(), HDB::dsFatalError);
    EXPECT_EQ(container.kept.size(), 8u);
    EXPECT_EQ(loader.ValueFrameStatistics.Fails.load(), 1u);
    EXPECT_EQ(CountStarting(log, kFatalReport), 1u);
  }
}

// After a load the frame expects as many further values as the room behind its used size holds
// at the bytes per value so far; a frame whose open byte is 0, or that the container made with
// frames behind it, is full.
TEST_F(ValueFrameLoads, LoadSetsTheTargetFromTheRoomLeft) {
  const std::string file = dir.Path("target.hds");
  std::vector<int64_t> positions;
  {
    NewHdbFile made(file, &db);
    TestContainer container(&db, made.stream.get());
    db.LastTimerTime = 500 * kSecond;
    for (int i = 0; i < 10; ++i) container.Add(Float(kStart + i * kSecond, 1.0f));
    db.LastTimerTime = 510 * kSecond;
    container.Save();
    db.RunAll();
    ASSERT_EQ(container.frames.at(0)->GetMaximumSize(), 3'120u);
    positions = container.Positions();
  }
  TPFileStream stream(file, TPFileStreamOptions{.readOnly = true});
  TestContainer container(&db, &stream);
  container.Load({positions[0]});
  db.RunAll();
  const TPChannelValueFrame& frame = *container.frames.at(0);
  EXPECT_FALSE(frame.IsFull());
  // (3,120 - 116 - 48) / (116 / 10), whole bytes per value
  EXPECT_EQ(frame.GetTargetCount(), 268);
  EXPECT_FALSE(frame.IsNearFull());
  EXPECT_EQ(frame.GetLoadTime(), db.LastTimerTime.load());

  container.Load({positions[0], positions[0]});
  db.RunAll();
  EXPECT_TRUE(container.frames.at(0)->IsFull());
  EXPECT_EQ(container.frames.at(0)->GetTargetCount(), 0);
  EXPECT_FALSE(container.frames.at(1)->IsFull());

  TestContainer closed(&db, nullptr);
  DecodingFrame ended(&db, &closed, 21);
  EXPECT_TRUE(ended.Decode(BuiltPayload(Joined({"version 21", "channel " + std::to_string(kChannel), "block packed"}) +
                                        Joined(ValueItems(3, kStart))),
                           kChannel, 0));
  EXPECT_TRUE(ended.IsFull());
}

}  // namespace
