// Mean frames: the bytes of a written frame, its packing ladder and move, what a frame read
// from a file must look like to be decoded, and records that come back as they were written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/ZipStream.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBMeanFrameDirFrame.h"
#include "HDB/Stores/THDBMeanValueFrame.h"
#include "support/FrameFromBytes.h"
#include "support/FrameTestSupport.h"
#include "support/MeanTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using Common::TPMeanValue;
using HDB::TPMeanValueFrame;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;

constexpr int64_t kChannel = 0x1234;
constexpr int64_t kMinute = 60 * kSecond;
constexpr uint8_t kCode = 5;

// A container as far as its frames see it: it records what they report.
class RecordingOwner : public HDB::TPMeanFrameOwner {
 public:
  int64_t GetChannelId() override { return channel; }
  bool InsertMeanValue(TPMeanValue* record) override {
    return map.emplace(record->GetIntervalStart(), record).second;
  }
  bool FrameStored(TPMeanValueFrame* frame) override {
    stored.push_back(frame->GetPosition());
    return true;
  }
  void FrameMoved(TPMeanValueFrame* frame) override { moved.push_back(frame->GetPosition()); }
  void ClearOpenEnd(bool keep) override {
    if (!keep) growing = false;
  }
  bool IsGrowing() override { return growing; }
  void ChangeMemory(int64_t recordBytes, int64_t memoryBytes) override {
    this->recordBytes += recordBytes;
    memory += memoryBytes;
  }
  int32_t GetFileVersion() override { return version; }
  HDB::SPMeanStatistics& GetStatistics() override { return statistics; }

  int64_t channel = kChannel;
  bool growing = true;
  int32_t version = HDB::TPHistoricalDataBase::kDefaultFileVersion;
  std::map<int64_t, TPMeanValue*> map;
  std::vector<int64_t> stored;
  std::vector<int64_t> moved;
  int64_t recordBytes = 0;
  int64_t memory = 0;
  HDB::SPMeanStatistics statistics;
};

// Fills `count` records of a frame, one per minute, with values of `value(i, k)`.
template <class Value>
void Fill(TPMeanValueFrame& frame, int first, int count, Value value) {
  for (int i = first; i < first + count; ++i) {
    TPMeanValue* record = frame.AddMeanValue(At(i * kMinute));
    ASSERT_NE(record, nullptr) << i;
    for (int k = 0; k < 3; ++k) {
      Client::TPValue* sample = ValueContainerTest::Float(kChannel, i * kMinute + k * 10 * kSecond, value(i, k));
      record->Add(sample, 1, Client::TPKindOptions::All);
      Client::TPValue::Release(sample);
    }
    frame.RecordChanged();
  }
}

float Smooth(int i, int k) { return static_cast<float>(i) + 0.25f * static_cast<float>(k); }

HDB::SPFrameHeader HeaderAt(Common::TPFileStream& stream, int64_t position) {
  HDB::SPFrameHeader header;
  const std::string bytes = FrameTest::ReadBytes(stream, position, sizeof header);
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

HDB::SPFrameHeader HeaderAt(const std::string& path, int64_t position) {
  HDB::SPFrameHeader header;
  const std::string bytes = FrameTest::ReadBytes(path, position, sizeof header);
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

uint32_t U32(const HDB::SPFrameHeader& header, int offset) {
  uint32_t field = 0;
  std::memcpy(&field, reinterpret_cast<const uint8_t*>(&header) + offset, sizeof field);
  return field;
}

class NoIndex : public HDB::TPMeanDirFrameOwner {
 public:
  void MeanDirFrameWritten(int32_t, int64_t) override {}
};

constexpr int64_t kSliceEnd = 1000 * kMinute - 1;

// Names the mean frames of kChannel's slice from 0 (frame number -> position) in a directory
// frame of mean class `meanClass` and links it from the header, as a mean class does: the
// checker follows the file's mean frames from there. Answers the directory frame's position.
int64_t NameInDirectory(FrameTest::PumpedDataBase& db, Common::TPFileStream& stream, HDB::TPHeaderFrame& header,
                        uint8_t meanClass, const std::map<int16_t, int64_t>& frames) {
  HDB::SPValueContainerInfo info;
  info.Begin = 0;
  info.End = kSliceEnd;
  info.FirstFramePosition = frames.at(0);
  for (const auto& [number, position] : frames) {
    if (number != 0) info.SetFramePosition(number, position);
  }
  NoIndex index;
  HDB::TPMeanFrameDirFrame directory(&db, &index, &stream, static_cast<int32_t>(frames.size()), meanClass, 0, meanClass);
  for (const auto& [number, position] : frames) EXPECT_GE(directory.AddEntry(info, number, kChannel), 0);
  directory.SaveToFile(0);
  db.RunAll();
  header.SetMeanPrecision(meanClass, kCode);
  header.SetFirstMeanDirPosition(meanClass, directory.GetPosition());
  header.SetMeanDirCount(meanClass, 1);
  header.SaveToFile(0);
  db.RunAll();
  return directory.GetPosition();
}

// Expects a record line of the checker's --values walk ("mean <frame> <index> code=.. ...", the
// stored record as the checker decodes it) to hold `record`: every field, the sum exactly as
// written (variant 1 stores it as a double).
void ExpectCheckedRecord(const std::string& line, const TPMeanValue& record, bool variant1) {
  SCOPED_TRACE(line);
  std::map<std::string, std::string> fields = MeanTest::LineFields(line);
  EXPECT_EQ(std::stoi(fields["code"]), record.code);
  EXPECT_EQ(std::stoi(fields["source"]), record.sourceType);
  EXPECT_EQ(std::stoll(fields["count"]), record.count);
  const std::string& sum = fields["sum"];
  const size_t p = sum.find('p');
  ASSERT_NE(p, std::string::npos);
  const bool negative = sum[0] == '-';
  const long double mantissa = static_cast<long double>(std::stoull(sum.substr(negative ? 1 : 0, p - (negative ? 1 : 0))));
  const long double stored = std::ldexp(negative ? -mantissa : mantissa, std::stoi(sum.substr(p + 1)));
  EXPECT_EQ(stored, variant1 ? static_cast<long double>(static_cast<double>(record.Sum())) : record.Sum());
  EXPECT_EQ(std::strtod(fields["min"].c_str(), nullptr), record.minimum);
  EXPECT_EQ(std::strtod(fields["max"].c_str(), nullptr), record.maximum);
  EXPECT_EQ(std::stoull(fields["state"], nullptr, 16), record.state);
  EXPECT_EQ(std::strtod(fields["last"].c_str(), nullptr), record.lastValue);
  EXPECT_EQ(fields["time"], std::to_string(record.lastTimeNs) + "," + std::to_string(record.lastZone) + "," +
                                std::to_string(record.lastDaylight) + "," + std::to_string(record.lastReserved) + "," +
                                std::to_string(record.lastFlags));
  EXPECT_EQ(fields["slot"], std::to_string(record.slot >> 20) + "," + std::to_string(record.slot & 0xFFFFF));
}

// A frame of 180 slots holding 3 records is written plain: used 64 + 192 bytes, marker 0, count
// 3, full 0; in a version-20 file it is padded with zeros to its maximum size and the payload
// CRC covers the padding.
TEST(MeanValueFrames, SmallFrameWrittenPlainAndPaddedInVersion20) {
  for (const int version : {21, 20}) {
    TestSupport::TempDir dir;
    FrameTest::PumpedDataBase db;
    RecordingOwner owner;
    owner.version = version;
    const std::string path = dir.Path("mean.hds");
    int64_t position = 0;
    {
      FrameTest::NewHdbFile file(path, &db, {}, version);
      TPMeanValueFrame frame(&db, &owner, file.stream.get(), kChannel, 0, kCode, 1, 180u, int16_t{0});
      Fill(frame, 0, 3, Smooth);
      EXPECT_EQ(frame.SaveToFile(0) > 0, true);
      db.RunAll();
      position = frame.GetPosition();
      ASSERT_EQ(owner.stored, std::vector<int64_t>{position});
      EXPECT_FALSE(frame.IsNew());
      NameInDirectory(db, *file.stream, *file.header, 1, {{0, position}});
    }
    const HDB::SPFrameHeader header = HeaderAt(path, position);
    SCOPED_TRACE(version);
    EXPECT_EQ(header.FrameType, HDB::ftMeanValue);
    EXPECT_EQ(header.Variant, 0);
    EXPECT_EQ(header.MaximumSize, 180u * 64 + 64);
    EXPECT_EQ(header.UsedSize, version == 20 ? 180 * 64 + 64 : 64 + 3 * 64);
    EXPECT_EQ(header.Full, 0);
    EXPECT_EQ(U32(header, 40), 180u);
    EXPECT_EQ(U32(header, 44), 3u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&header)[50], 1);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&header)[51], 0);
    const std::string payload = FrameTest::ReadBytes(path, position + 64, static_cast<size_t>(header.UsedSize - 64));
    EXPECT_EQ(header.PayloadCrc, Crc32Update(payload.data(), static_cast<int32_t>(payload.size()), kCrc32Start));
    if (version == 20) {
      EXPECT_EQ(payload.find_first_not_of('\0', 3 * 64), std::string::npos);
    }
    for (int i = 0; i < 3; ++i) {
      uint32_t slot = 0;
      std::memcpy(&slot, payload.data() + i * 64 + 60, sizeof slot);
      EXPECT_EQ(slot, static_cast<uint32_t>(i));
    }
  }
}

// Written records come back equal: variant 0 with the exact 80-bit sum, variant 1 (a database
// of one-file parts) within double precision; the records enter the owner's map in slot order.
TEST(MeanValueFrames, RecordsComeBackInBothVariants) {
  for (const bool onePart : {false, true}) {
    SCOPED_TRACE(onePart);
    TestSupport::TempDir dir;
    FrameTest::PumpedDataBase db;
    db.OnePartFiles = onePart;
    FrameTest::NewHdbFile file(dir.Path("mean.hds"), &db);
    RecordingOwner owner;
    // Frame 0 of the slice holds later intervals; frame 1 is the one read back.
    TPMeanValueFrame first(&db, &owner, file.stream.get(), kChannel, 0, kCode, 0, 4u, int16_t{0});
    Fill(first, 10, 2, Smooth);
    first.SaveToFile(0);
    TPMeanValueFrame frame(&db, &owner, file.stream.get(), kChannel, 0, kCode, 0, 16u, int16_t{1});
    Fill(frame, 0, 5, [](int i, int k) { return 1.0f / static_cast<float>(3 + i + k); });
    frame.SaveToFile(0);
    db.RunAll();
    NameInDirectory(db, *file.stream, *file.header, 0, {{0, first.GetPosition()}, {1, frame.GetPosition()}});
    RecordingOwner reader;
    TPMeanValueFrame loaded(&db, &reader, file.stream.get(), kChannel, 0, kCode, HDB::SPStoredMeanFrame{frame.GetPosition(), false, 1});
    loaded.LoadFromFile(0);
    db.RunAll();
    ASSERT_TRUE(loaded.HasRecords());
    EXPECT_EQ(loaded.GetVariant(), onePart ? 1 : 0);
    ASSERT_EQ(loaded.GetCount(), 5u);
    EXPECT_EQ(loaded.GetCapacity(), 16u);
    ASSERT_EQ(reader.map.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
      const TPMeanValue* written = frame.GetRecord(i);
      const TPMeanValue* read = loaded.GetRecord(i);
      EXPECT_EQ(read->slot, (1u << 20) | i);
      EXPECT_EQ(read->count, written->count);
      EXPECT_EQ(read->minimum, written->minimum);
      EXPECT_EQ(read->maximum, written->maximum);
      EXPECT_EQ(read->lastValue, written->lastValue);
      EXPECT_EQ(read->lastTimeNs, written->lastTimeNs);
      if (onePart) {
        EXPECT_NEAR(static_cast<double>(read->Sum() / written->Sum()), 1.0, 1e-15);
      } else {
        EXPECT_EQ(read->Sum(), written->Sum());
      }
      EXPECT_EQ(reader.map.at(written->GetIntervalStart()), read);
    }
    // The checker reads the same records from the file.
    int checked = 0;
    for (const std::string& line : FrameTest::LinesOf(FrameTest::ExpectGoodHdbFile(file.path, {"--values"}), "mean")) {
      std::istringstream words(line);
      std::string word;
      int64_t at = 0;
      uint32_t index = 0;
      words >> word >> at >> index;
      if (at != frame.GetPosition()) continue;
      ASSERT_LT(index, 5u);
      ExpectCheckedRecord(line, *frame.GetRecord(index), onePart);
      ++checked;
    }
    EXPECT_EQ(checked, 5);
    EXPECT_EQ(reader.recordBytes, 5 * 64);
    EXPECT_EQ(reader.memory, TPMeanValueFrame::kObjectBytes + 5 * 32 + 16 * 4);
  }
}

// The slot after the last is refused and marks the frame full; filling frame 0 of the open
// last container ends its growth, filling another frame does not. Releasing without force
// keeps the records of a changed frame; the counters come back to where they were.
TEST(MeanValueFrames, FullFramesAndRelease) {
  for (const int16_t number : {0, 1}) {
    RecordingOwner owner;
    const int64_t meanBefore = HDB::HDBMeanMemory.load();
    {
      TPMeanValueFrame frame(nullptr, &owner, nullptr, kChannel, 0, kCode, 0, 4u, number);
      Fill(frame, 0, 4, Smooth);
      EXPECT_TRUE(frame.IsFull());
      EXPECT_EQ(owner.growing, number != 0);
      EXPECT_EQ(frame.AddMeanValue(At(10 * kMinute)), nullptr);
      EXPECT_EQ(frame.GetCount(), 4u);
      EXPECT_FALSE(frame.ReleaseMeanValues(false));
      EXPECT_TRUE(frame.HasRecords());
      EXPECT_EQ(owner.recordBytes, 4 * 64);
    }
    EXPECT_EQ(owner.recordBytes, 0);
    EXPECT_EQ(owner.memory, 0);
    EXPECT_EQ(HDB::HDBMeanMemory.load(), meanBefore);
  }
}

// A frame read from a file whose place is smaller than its plain payload packs at level 2
// (marker 1), then at level 6 (marker 2), and moves once even that does not fit: to
// AlignFileSize(min(S x 10 x capacity / (9 x count), capacity x 64 + 64)) with marker 1, told
// to the owner. Every state reads back.
TEST(MeanValueFrames, PackingLadderThenMove) {
  TestSupport::TempDir dir;
  FrameTest::PumpedDataBase db;
  const std::string path = dir.Path("mean.hds");
  int64_t position = 0;
  int64_t directory = 0;
  {
    FrameTest::NewHdbFile file(path, &db);
    RecordingOwner owner;
    TPMeanValueFrame frame(&db, &owner, file.stream.get(), kChannel, 0, kCode, 0, 8u, int16_t{0});
    Fill(frame, 0, 2, Smooth);
    frame.SaveToFile(0);
    db.RunAll();
    position = frame.GetPosition();
    directory = NameInDirectory(db, *file.stream, *file.header, 0, {{0, position}});
  }
  // Another writer's frame: 180 slots in a place of 8.
  ValueContainerTest::PatchFrameHeader(path, position, [](HDB::SPFrameHeader& header) {
    const uint32_t capacity = 180;
    std::memcpy(reinterpret_cast<uint8_t*>(&header) + 40, &capacity, sizeof capacity);
  });
  auto file = std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{});
  RecordingOwner owner;
  auto frame = std::make_unique<TPMeanValueFrame>(&db, &owner, file.get(), kChannel, 0, kCode, HDB::SPStoredMeanFrame{position, false, 0});
  frame->LoadFromFile(0);
  db.RunAll();
  ASSERT_EQ(frame->GetCount(), 2u);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(0.0f, 1.0f);
  std::vector<int> markers;
  int count = 2;
  // Records of a few bits of noise each: packing shrinks them less and less.
  while (owner.moved.empty() && count < 170) {
    Fill(*frame, count, 1, [&](int i, int) { return static_cast<float>(i % 7) + std::floor(noise(random) * 64.0f); });
    ++count;
    ASSERT_GT(frame->SaveToFile(0), 0);
    db.RunAll();
    const HDB::SPFrameHeader header = HeaderAt(*file, frame->GetPosition());
    const int marker = reinterpret_cast<const uint8_t*>(&header)[51];
    if (markers.empty() || markers.back() != marker) markers.push_back(marker);
    if (owner.moved.empty()) {
      EXPECT_EQ(frame->GetPosition(), position);
    }
  }
  ASSERT_EQ(owner.moved.size(), 1u);
  EXPECT_EQ(markers, (std::vector<int>{0, 1, 2, 1}));
  const HDB::SPFrameHeader moved = HeaderAt(*file, owner.moved[0]);
  EXPECT_NE(owner.moved[0], position);
  EXPECT_EQ(moved.MaximumSize % 16, 0u);
  EXPECT_LE(moved.MaximumSize, 180u * 64 + 64);
  EXPECT_GE(moved.MaximumSize, static_cast<uint32_t>(moved.UsedSize));
  // The directory's entry names the frame at its new place, as its container's update does.
  {
    NoIndex index;
    HDB::TPMeanFrameDirFrame entries(&db, &index, file.get(), directory, 0);
    ASSERT_GT(entries.LoadFromFile(0), 0);
    db.RunAll();
    HDB::SPValueContainerInfo info;
    info.End = kSliceEnd;
    info.FirstFramePosition = owner.moved[0];
    ASSERT_TRUE(entries.UpdateEntry(0, info));
    ASSERT_GT(entries.SaveToFile(0), 0);
    db.RunAll();
  }
  // The checker takes the file as the move left it.
  FrameTest::ExpectGoodHdbFile(path);
  // The moved frame was written packed, marker 1; the next write at its new, larger place
  // finds the plain records fit and writes them plain.
  EXPECT_GT(static_cast<uint32_t>(64 + 64 * count), static_cast<uint32_t>(moved.UsedSize));
  Fill(*frame, count, 1, Smooth);
  ++count;
  ASSERT_GT(frame->SaveToFile(0), 0);
  db.RunAll();
  ASSERT_EQ(frame->GetPosition(), owner.moved[0]);
  const HDB::SPFrameHeader rewritten = HeaderAt(*file, owner.moved[0]);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&rewritten)[51], 0);
  EXPECT_EQ(rewritten.UsedSize, 64 + 64 * count);
  EXPECT_EQ(rewritten.MaximumSize, moved.MaximumSize);
  // Read back at its new place.
  RecordingOwner reader;
  TPMeanValueFrame again(&db, &reader, file.get(), kChannel, 0, kCode, HDB::SPStoredMeanFrame{owner.moved[0], false, 0});
  again.LoadFromFile(0);
  db.RunAll();
  ASSERT_EQ(again.GetCount(), static_cast<uint32_t>(count));
  for (uint32_t i = 0; i < again.GetCount(); ++i) {
    EXPECT_EQ(again.GetRecord(i)->lastValue, frame->GetRecord(i)->lastValue) << i;
    EXPECT_EQ(again.GetRecord(i)->Sum(), frame->GetRecord(i)->Sum()) << i;
  }
  frame.reset();
  file.reset();
  FrameTest::ExpectGoodHdbFile(path);
}

// A frame that decodes given bytes as a load does, without a file.
class DecodingMeanFrame : public TestSupport::FrameFromBytes<TPMeanValueFrame> {
 public:
  static constexpr int64_t kNowhere = 1 << 20;

  DecodingMeanFrame(RecordingOwner* owner, int16_t number)
      : FrameFromBytes(nullptr, owner, nullptr, kChannel, 0, kCode, HDB::SPStoredMeanFrame{kNowhere, false, number}) {}

  bool Decode(const HDB::SPFrameHeader& given, const std::string& payload) {
    return FrameFromBytes::Decode(given, payload.data(), payload.size());
  }
};

std::string Records(int count, int16_t number, uint8_t variant = 0) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    TPMeanValue record(At(i * kMinute), kCode);
    record.slot = HDB::MeanRecordSlot(number, static_cast<uint32_t>(i));
    uint8_t raw[64];
    record.PrepareForStore(raw, variant);
    bytes.append(reinterpret_cast<const char*>(raw), sizeof raw);
  }
  return bytes;
}

HDB::SPFrameHeader MeanHeader(int16_t number, uint32_t capacity, uint32_t count, uint8_t marker, int64_t channel,
                              uint8_t variant = 0) {
  HDB::SPFrameHeader header;
  header.Variant = variant;
  header.FrameType = HDB::ftMeanValue;
  header.FrameNumber = number;
  std::memcpy(header.TypeSpecific + 8, &channel, sizeof channel);
  std::memcpy(header.TypeSpecific + 16, &capacity, sizeof capacity);
  std::memcpy(header.TypeSpecific + 20, &count, sizeof count);
  header.TypeSpecific[24] = kCode;
  header.TypeSpecific[27] = marker;
  return header;
}

std::string Zipped(const std::string& bytes) {
  auto stream = std::make_unique<Common::TPMemoryStream>();
  stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(Common::ZipStream(stream, 0, 6, true));
  return std::string(reinterpret_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->Size()));
}

// Header fields and payload come from outside: each case says why the frame is or is not
// decoded; one that is not keeps no records and counts a failure.
TEST(MeanValueFrames, DecodeOnlyWhatTheHeaderAndPayloadAgreeOn) {
  const std::string three = Records(3, 2);
  std::string badZip = Zipped(three);
  badZip[badZip.size() - 3] ^= 0x55;
  std::string wrongSlot = three;
  wrongSlot[64 + 60] ^= 1;
  const struct {
    const char* why;
    HDB::SPFrameHeader header;
    std::string payload;
    bool withCrc;
    bool decoded;
  } cases[] = {
      {"plain records", MeanHeader(2, 180, 3, 0, kChannel), three, true, true},
      {"no CRC is not checked", MeanHeader(2, 180, 3, 0, kChannel), three, false, true},
      {"packed records", MeanHeader(2, 180, 3, 1, kChannel), Zipped(three), true, true},
      {"variant 1", MeanHeader(2, 180, 3, 0, kChannel, 1), Records(3, 2, 1), true, true},
      {"padding behind the records", MeanHeader(2, 4, 3, 0, kChannel), three + std::string(64, '\0'), true, true},
      {"a foreign channel", MeanHeader(2, 180, 3, 0, kChannel + 1), three, true, false},
      {"channel 0", MeanHeader(2, 180, 3, 0, 0), three, true, false},
      {"count above capacity", MeanHeader(2, 2, 3, 0, kChannel), three, true, false},
      {"capacity above 65,536", MeanHeader(2, 65537, 3, 0, kChannel), three, true, false},
      {"hostile capacity", MeanHeader(2, 0xFFFFFFFF, 3, 0, kChannel), three, true, false},
      {"another frame number", MeanHeader(3, 180, 3, 0, kChannel), three, true, false},
      {"a wrong slot", MeanHeader(2, 180, 3, 0, kChannel), wrongSlot, true, false},
      {"short payload", MeanHeader(2, 180, 3, 0, kChannel), three.substr(0, 150), true, false},
      {"bad zlib", MeanHeader(2, 180, 3, 1, kChannel), badZip, true, false},
      {"unknown marker", MeanHeader(2, 180, 3, 3, kChannel), three, true, false},
      {"unknown variant", MeanHeader(2, 180, 3, 0, kChannel, 2), three, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RecordingOwner owner;
    HDB::SPFrameHeader header = c.header;
    if (c.withCrc) header.PayloadCrc = Crc32Update(c.payload.data(), static_cast<int32_t>(c.payload.size()), kCrc32Start);
    DecodingMeanFrame frame(&owner, 2);
    EXPECT_EQ(frame.Decode(header, c.payload), c.decoded);
    EXPECT_EQ(frame.HasRecords(), c.decoded);
    EXPECT_EQ(owner.map.size(), c.decoded ? 3u : 0u);
    EXPECT_EQ(owner.statistics.FrameFails.load(), c.decoded ? 0u : 1u);
    EXPECT_EQ(owner.statistics.FrameLoads.load(), 1u);
  }
  // A payload CRC that does not match.
  RecordingOwner owner;
  HDB::SPFrameHeader header = MeanHeader(2, 180, 3, 0, kChannel);
  header.PayloadCrc = 0x1234;
  DecodingMeanFrame frame(&owner, 2);
  EXPECT_FALSE(frame.Decode(header, three));
}

}  // namespace
