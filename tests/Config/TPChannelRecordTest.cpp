#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Config/TPChannel.h"
#include "support/ConfigTestSupport.h"
#include "support/TimeTestSupport.h"

namespace {

using Client::TPChannel;
using Client::TPTextEncoding;
using ConfigTest::Content;
using ConfigTest::Fields;
using ConfigTest::GenerateRecord;
using ConfigTest::Load;

// Records of every version, in both encodings; the generator names what the
// reader must hold, defaults of older versions included.
struct VersionCase {
  int version;
  bool utf8;
};

class TPChannelRecordVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(TPChannelRecordVersions, ReadsGeneratorRecord) {
  TimeTest::ScopedFormatSettings settings;
  const VersionCase c = GetParam();
  const ConfigTest::OracleRecord record = GenerateRecord("channel", c.version, c.utf8);
  ASSERT_FALSE(record.bytes.empty());
  Common::TPMemoryStream stream;
  Load(stream, record.bytes);
  TPChannel channel(0, 0);
  ASSERT_TRUE(channel.Read(stream, c.utf8 ? TPTextEncoding::Utf8 : TPTextEncoding::Cp1252));
  EXPECT_EQ(Fields(channel), record.fields);
  // Fields of newer versions are skipped up to the announced end.
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(record.bytes.size()));
}

std::vector<VersionCase> AllVersions() {
  std::vector<VersionCase> cases;
  for (int version = 1; version <= 13; ++version) cases.push_back({version, false});
  cases.push_back({20, false});
  cases.push_back({13, true});
  cases.push_back({4, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Versions, TPChannelRecordVersions, ::testing::ValuesIn(AllVersions()),
                         [](const auto& info) {
                           return "V" + std::to_string(info.param.version) + (info.param.utf8 ? "Utf8" : "Cp1252");
                         });

// A channel with every optional part: texts with Windows-1252 characters,
// sets, lists and rights (an absent, an empty and a filled set).
std::unique_ptr<TPChannel> FilledChannel() {
  auto channel = std::make_unique<TPChannel>(0x1122334455667788, 9);
  TPChannel& c = *channel;
  c.ChangeTime = TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 123, 456, 789, true);
  c.Flags = 0x200 | 0x2;
  c.DeviceId = int64_t{0x42} << 32;
  c.SourceKind = 6;
  c.TypeMajor = 1031;
  c.TypeMinor = 2;
  c.ValueType = 4;
  c.ModuleNumber = 3;
  c.ChannelNumber = 17;
  c.HardwareIndex = 5;
  c.RangeMin = -40;
  c.RangeMax = 125.5;
  c.StoreTolerance = 0.01;
  c.DefaultValue = 20;
  c.ParentId = 77;
  c.FixedParentId = 78;
  c.SamplePeriod = 1000000;
  c.LinkedParents = {9, 3, 5};
  c.ExtraLinks = {1};
  c.TypeParameters[0] = 0xAB;
  c.TypeParameters[15] = 0xCD;
  c.Name = "Temperatur Kessel \xc3\xa4";  // ä
  c.Unit = "\xc2\xb0" "C";                // °C
  c.Location = "Halle 3";
  c.Description = "Vorlauf \xe2\x82\xac";  // €
  c.ValueFormat = "%.1f";
  c.Terminals = "X1:3";
  c.DefaultValueText = "20";
  c.Comments = Client::TPTextList{"eins", "", "drei"};
  c.DataTypeNames = Client::TPTextList{"F_Temp"};
  c.Rights[0] = Client::TPIDSet{4, 2};
  c.Rights[4] = Client::TPIDSet{};
  return channel;
}

// The parser checks the CRC with Python's CCITT routine: with M the bytes from
// offset 2 on, crc_hqx(M[:-2], 0x1D0F) ^ M[-2:] (big-endian) is the stored word.
TEST(TPChannelRecord, WrittenRecordsParseInPython) {
  const TPChannel plain(7, 0);
  const std::unique_ptr<TPChannel> filled = FilledChannel();
  for (const TPChannel* written : {&plain, static_cast<const TPChannel*>(filled.get())}) {
    const TPChannel& channel = *written;
    Common::TPMemoryStream stream;
    ASSERT_TRUE(channel.Write(stream, TPTextEncoding::Cp1252));
    const std::string bytes = Content(stream);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), channel.GetStreamSize(TPTextEncoding::Cp1252));
    const TestSupport::OracleResult parsed = TestSupport::RunOracle("config_record.py", {"parse-channel"},
                                                                    ConfigTest::Hex(bytes));
    ASSERT_EQ(parsed.exitCode, 0) << parsed.output;
    ConfigTest::FieldMap fields = ConfigTest::ParseFields(TestSupport::Lines(parsed.output), 0);
    EXPECT_EQ(fields["crc"], "ok");
    EXPECT_EQ(fields["size"], std::to_string(bytes.size()));
    EXPECT_EQ(fields["consumed"], std::to_string(bytes.size()));
    for (const char* key : {"crc", "size", "consumed"}) fields.erase(key);
    EXPECT_EQ(fields, Fields(channel));
  }
}

TEST(TPChannelRecord, NewChannelIs239Bytes) {
  Common::TPMemoryStream stream;
  ASSERT_TRUE(TPChannel(1, 2).Write(stream, TPTextEncoding::Cp1252));
  EXPECT_EQ(stream.Size(), 239);
}

TEST(TPChannelRecord, RoundTripInBothEncodings) {
  const std::unique_ptr<TPChannel> filled = FilledChannel();
  const TPChannel& original = *filled;
  for (const TPTextEncoding encoding : {TPTextEncoding::Cp1252, TPTextEncoding::Utf8}) {
    Common::TPMemoryStream stream;
    ASSERT_TRUE(original.Write(stream, encoding));
    EXPECT_EQ(stream.Size(), original.GetStreamSize(encoding));
    stream.Seek(0, Common::soBeginning);
    TPChannel copy(0, 0);
    ASSERT_TRUE(copy.Read(stream, encoding));
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.GroupId, 0);
  }
}

// Texts outside Windows-1252 become "?" in 8-bit records: the channel read
// back differs in memory but is the same on disk.
TEST(TPChannelRecord, CharactersOutsideCp1252CompareOnDisk) {
  const std::unique_ptr<TPChannel> filled = FilledChannel();
  TPChannel& original = *filled;
  original.Name = "Druck \xce\xa9";  // Ω
  Common::TPMemoryStream stream;
  ASSERT_TRUE(original.Write(stream, TPTextEncoding::Cp1252));
  stream.Seek(0, Common::soBeginning);
  TPChannel copy(0, 0);
  ASSERT_TRUE(copy.Read(stream, TPTextEncoding::Cp1252));
  EXPECT_EQ(copy.Name, "Druck ?");
  EXPECT_FALSE(copy == original);
  EXPECT_TRUE(Client::EqualOnDisk(copy, original));
  copy.Unit = "bar";
  EXPECT_FALSE(Client::EqualOnDisk(copy, original));
}

TEST(TPChannelRecord, LocalFlagsAreNotStored) {
  TPChannel channel(5, 0);
  channel.Flags = 0x200 | TPChannel::LocalFlags;
  Common::TPMemoryStream stream;
  ASSERT_TRUE(channel.Write(stream, TPTextEncoding::Cp1252));
  uint64_t stored = 0;
  std::memcpy(&stored, stream.Memory() + 34, sizeof(stored));
  EXPECT_EQ(stored, 0x200u);
  EXPECT_EQ(channel.Flags, 0x200 | TPChannel::LocalFlags);
}

// An empty comment list is stored as count 0 and read back as absent.
TEST(TPChannelRecord, EmptyListReadsBackAbsent) {
  TPChannel channel(5, 0);
  channel.Comments = Client::TPTextList{};
  Common::TPMemoryStream stream;
  ASSERT_TRUE(channel.Write(stream, TPTextEncoding::Cp1252));
  stream.Seek(0, Common::soBeginning);
  TPChannel copy(0, 0);
  ASSERT_TRUE(copy.Read(stream, TPTextEncoding::Cp1252));
  EXPECT_FALSE(copy.Comments.has_value());
  EXPECT_TRUE(copy == TPChannel(5, 0));
}

// A version 9 channel keeps its version; written again it is a version 13
// record, so the two differ only in the version.
TEST(TPChannelRecord, OldVersionIsRewrittenAsCurrent) {
  const ConfigTest::OracleRecord record = GenerateRecord("channel", 9, false);
  Common::TPMemoryStream stream;
  Load(stream, record.bytes);
  TPChannel old(0, 0);
  ASSERT_TRUE(old.Read(stream, TPTextEncoding::Cp1252));
  EXPECT_EQ(old.Version, 9u);
  Common::TPMemoryStream again;
  ASSERT_TRUE(old.Write(again, TPTextEncoding::Cp1252));
  again.Seek(0, Common::soBeginning);
  TPChannel current(0, 0);
  ASSERT_TRUE(current.Read(again, TPTextEncoding::Cp1252));
  EXPECT_EQ(current.Version, 13u);
  EXPECT_FALSE(current == old);
  current.Version = old.Version;
  EXPECT_TRUE(current == old);
}

// Damaged records are refused without reading past the record's end.
struct DamageCase {
  const char* what;
  size_t offset;      // where to patch a 32-bit word (or flip a byte)
  uint32_t value;     // the word written there
  bool recomputeCrc;  // keep the CRC valid so that the field check decides
  bool flipByte;
};

class TPChannelRecordDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(TPChannelRecordDamage, IsRefused) {
  const DamageCase c = GetParam();
  Common::TPMemoryStream stream;
  ASSERT_TRUE(FilledChannel()->Write(stream, TPTextEncoding::Cp1252));
  std::string bytes = Content(stream);
  if (c.flipByte)
    bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x40);
  else
    std::memcpy(bytes.data() + c.offset, &c.value, sizeof(c.value));
  if (c.recomputeCrc) {
    const uint16_t crc = Crc16Update(bytes.data() + 2, static_cast<int32_t>(bytes.size() - 2), kCrc16Start);
    std::memcpy(bytes.data(), &crc, sizeof(crc));
  }
  // Bytes behind the record must stay unread.
  const size_t recordSize = bytes.size();
  bytes += std::string(64, '\x7F');
  Common::TPMemoryStream damaged;
  Load(damaged, bytes);
  TPChannel channel(0, 0);
  EXPECT_FALSE(channel.Read(damaged, TPTextEncoding::Cp1252)) << c.what;
  EXPECT_LE(damaged.Position(), static_cast<int64_t>(recordSize)) << c.what;
}

// Offsets in the filled channel's record: the name's length at 138; the
// LinkedParents count follows the five texts and TypeMinor.
constexpr size_t kNameLength = 138;

INSTANTIATE_TEST_SUITE_P(
    Cases, TPChannelRecordDamage,
    ::testing::Values(DamageCase{"flipped byte", 60, 0, false, true},
                      DamageCase{"size beyond the stream", 2, 100000, false, false},
                      DamageCase{"size below the head", 2, 20, false, false},
                      DamageCase{"text beyond the record", kNameLength, 0x10000, true, false},
                      DamageCase{"text length near 4 GiB", kNameLength, 0xFFFFFFF0u, true, false}));

TEST(TPChannelRecord, IdSetBeyondRecordIsRefused) {
  Common::TPMemoryStream stream;
  ASSERT_TRUE(FilledChannel()->Write(stream, TPTextEncoding::Cp1252));
  std::string bytes = Content(stream);
  // The LinkedParents count: after the fixed part, the five texts and TypeMinor.
  size_t offset = kNameLength;
  for (int text = 0; text < 5; ++text) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + offset, sizeof(length));
    offset += 4 + length;
  }
  offset += 2;
  const uint32_t count = 0x20000000;
  std::memcpy(bytes.data() + offset, &count, sizeof(count));
  const uint16_t crc = Crc16Update(bytes.data() + 2, static_cast<int32_t>(bytes.size() - 2), kCrc16Start);
  std::memcpy(bytes.data(), &crc, sizeof(crc));
  Common::TPMemoryStream damaged;
  Load(damaged, bytes);
  TPChannel copy(0, 0);
  EXPECT_FALSE(copy.Read(damaged, TPTextEncoding::Cp1252));
}

// A refused record leaves the channel untouched.
TEST(TPChannelRecord, RefusedRecordChangesNothing) {
  Common::TPMemoryStream stream;
  ASSERT_TRUE(FilledChannel()->Write(stream, TPTextEncoding::Cp1252));
  stream.Memory()[40] ^= 1;
  stream.Seek(0, Common::soBeginning);
  TPChannel channel(3, 4);
  EXPECT_FALSE(channel.Read(stream, TPTextEncoding::Cp1252));
  EXPECT_TRUE(channel == TPChannel(3, 4));
  EXPECT_EQ(stream.Position(), 0);
}

TEST(TPChannelRecord, ChecksumIsCrc32OfRecord) {
  const std::unique_ptr<TPChannel> filled = FilledChannel();
  const TPChannel& channel = *filled;
  Common::TPMemoryStream stream;
  ASSERT_TRUE(channel.Write(stream, TPTextEncoding::Cp1252));
  const TestSupport::OracleResult crc = TestSupport::RunOracle("crc.py", {}, ConfigTest::Hex(Content(stream)) + "\n");
  ASSERT_EQ(crc.exitCode, 0) << crc.output;
  char expected[16];
  std::snprintf(expected, sizeof(expected), "%08x", channel.GetChecksum());
  EXPECT_EQ(crc.output.substr(5, 8), expected);
}

}  // namespace
