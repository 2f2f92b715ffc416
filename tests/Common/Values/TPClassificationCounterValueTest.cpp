/*
 * Checks that counter records from the generator are read field by field, that copies compare
 * equal, and that damaged records are refused. Generate makes the bytes, and they reach Read
 * either through a stream the test keeps, where the final position matters, or through ReadRecord.
 * The variable data block gets most of the attention: its size, its content and its part in
 * equality.
 */
#include "Common/Values/TPClassificationCounterValue.h"

#include <gtest/gtest.h>

#include <string>

#include "support/PayloadTestSupport.h"

namespace {

using Client::TPClassificationCounterValue;
using PayloadTest::OracleRecord;
using PayloadTest::ReadRecord;

OracleRecord Generate(int seed, int dataBytes, int extra, int version = 1) {
  return PayloadTest::RunPayloadOracle(
      {"counter", std::to_string(seed), std::to_string(dataBytes), std::to_string(extra), std::to_string(version)});
}

// The sizes that vary between records: dataBytes is the length of the counter data, extra the
// number of bytes a newer version put behind what Read knows.
struct ReadCase {
  const char* what;
  int dataBytes;
  int extra;
  int version;
};

// Counters are never written here: every record comes from the generator.
TEST(TPClassificationCounterValue, RecordsMadeInPythonRead) {
  const ReadCase cases[] = {
      {"no counter data", 0, 0, 1},
      {"counter data", 37, 0, 1},
      {"6 bytes of a newer record", 5, 6, 3},
  };
  for (const ReadCase& c : cases) {
    const OracleRecord generated = Generate(11, c.dataBytes, c.extra, c.version);
    Common::TPMemoryStream stream;
    PayloadTest::Load(stream, generated.record + "tail");
    TPClassificationCounterValue counter;
    ASSERT_TRUE(counter.Read(stream)) << c.what;
    // The fixed part takes 54 bytes. With 5 data bytes and 6 extra ones the stream stops at 65,
    // but GetStreamSize gives 59, since it leaves the extra bytes out.
    EXPECT_EQ(stream.Position(), 54 + c.dataBytes + c.extra) << c.what;
    EXPECT_EQ(counter.GetStreamSize(), 54 + c.dataBytes) << c.what;
    // Holds for the version 3 record too: the value reports the version it was read as.
    EXPECT_EQ(counter.Version, 1) << c.what;
    EXPECT_EQ(counter.CounterValue, generated.Field("counter")) << c.what;
    EXPECT_EQ(counter.HeaderByte, generated.Field("headerbyte")) << c.what;
    EXPECT_EQ(counter.SampleBytes, static_cast<uint32_t>(c.dataBytes)) << c.what;
    EXPECT_EQ(counter.HeaderWord, generated.UnsignedField("headerword")) << c.what;
    EXPECT_EQ(counter.HeaderQuad2, generated.UnsignedField("quad2")) << c.what;
    EXPECT_EQ(counter.HeaderQuad3, generated.UnsignedField("quad3")) << c.what;
    EXPECT_EQ(PayloadTest::Hex({reinterpret_cast<const char*>(counter.HeaderBlock), 16}), generated.fields.at("block"))
        << c.what;
    // Data() may be null when there is no counter data, and a string must not be built from a null
    // pointer.
    const std::string data = counter.Data() ? std::string(reinterpret_cast<const char*>(counter.Data()),
                                                          counter.SampleBytes)
                                            : std::string();
    EXPECT_EQ(PayloadTest::Hex(data), generated.fields.count("data") ? generated.fields.at("data") : "") << c.what;
  }
}

TEST(TPClassificationCounterValue, EqualityAndCopies) {
  const std::string record = Generate(12, 20, 0).record;
  TPClassificationCounterValue a;
  TPClassificationCounterValue b;
  ASSERT_TRUE(ReadRecord(a, record));
  ASSERT_TRUE(ReadRecord(b, record));
  EXPECT_TRUE(a.IsEqual(b));
  const TPClassificationCounterValue copy(a);
  EXPECT_TRUE(copy.IsEqual(a));
  std::string otherData = record;
  // Without extra bytes the record ends with its data, so this flips one bit of the last data
  // byte.
  otherData.back() = static_cast<char>(otherData.back() ^ 1);
  TPClassificationCounterValue c;
  ASSERT_TRUE(ReadRecord(c, otherData));
  EXPECT_FALSE(c.IsEqual(a)) << "a difference in the data block";
  c = a;
  EXPECT_TRUE(c.IsEqual(a));
}

TEST(TPClassificationCounterValue, DamagedRecordsAreRefused) {
  const std::string record = Generate(13, 9, 0).record;
  for (size_t length = 0; length < record.size(); ++length) {
    TPClassificationCounterValue counter;
    EXPECT_FALSE(ReadRecord(counter, record.substr(0, length))) << length;
  }
  std::string lying = record;
  // Byte 30 is the low byte of the data size, which was 9.
  lying[30] = 10;  // one data byte more than the record holds
  TPClassificationCounterValue counter;
  EXPECT_FALSE(ReadRecord(counter, lying));
}

}  // namespace
