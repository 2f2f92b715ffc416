/*
 * Checks how characteristic values are read, written and compared, using records that the payload
 * oracle makes or parses. Reading starts from an oracle record loaded into a memory stream;
 * writing goes the other way and hands the written bytes to the oracle. Both directions end in
 * ExpectFields, so they are held to the same fields. The remaining tests damage an oracle record,
 * or change one field at a time, and expect a refusal or an inequality.
 */
#include "Common/Values/TPCharacteristicValue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/PayloadTestSupport.h"

namespace {

using Client::TPCharacteristicValue;
using PayloadTest::OracleRecord;

std::string DoubleHex(double value) {
  // Hex of the raw bytes compares the double bit for bit, so no rounding in a decimal text can
  // hide a difference.
  std::string bytes(sizeof(value), '\0');
  std::memcpy(bytes.data(), &value, sizeof(value));
  return PayloadTest::Hex(bytes);
}

void ExpectFields(const TPCharacteristicValue& value, const OracleRecord& expected) {
  EXPECT_EQ(value.Flags, expected.Field("flags"));
  EXPECT_EQ(value.DeviceCode, expected.Field("code"));
  EXPECT_EQ(value.DeviceTime1, expected.Field("time1"));
  EXPECT_EQ(value.DeviceTime2, expected.Field("time2"));
  EXPECT_EQ(value.DeviceTime3, expected.Field("time3"));
  EXPECT_EQ(DoubleHex(value.Value), expected.fields.at("value"));
}

// A record whose size says 50 is read as far as known and left 50 bytes after its start.
TEST(TPCharacteristicValue, RecordsReadAsFarAsKnown) {
  for (const int extra : {0, 7}) {
    const OracleRecord generated = PayloadTest::RunPayloadOracle({"characteristic", "3", std::to_string(extra)});
    Common::TPMemoryStream stream;
    PayloadTest::Load(stream, generated.record + "tail");
    TPCharacteristicValue value;
    ASSERT_TRUE(value.Read(stream)) << extra;
    // The known fields end at byte 43. With 7 extra bytes the position must be 50, which leaves
    // exactly "tail" unread.
    EXPECT_EQ(stream.Position(), 43 + extra);
    EXPECT_EQ(value.Version, 1);
    ExpectFields(value, generated);
  }
}

TEST(TPCharacteristicValue, WrittenRecordParsesWithTheOracle) {
  const double number = -2.5e-7;
  const int64_t times[] = {1, -2, INT64_MAX};
  TPCharacteristicValue value(&number, -77, &times[0], &times[1], &times[2]);
  // The constructor takes no flags, so they are set afterwards.
  value.Flags = 0xBEEF;
  const OracleRecord parsed =
      PayloadTest::ParseWritten("parse-characteristic", [&](Common::TPMemoryStream& s) { return value.Write(s); });
  EXPECT_EQ(parsed.Field("size"), 43);
  EXPECT_EQ(parsed.Field("version"), 1);
  ExpectFields(value, parsed);
}

TEST(TPCharacteristicValue, Version0AndShortRecordsAreRefused) {
  const std::string record = PayloadTest::RunPayloadOracle({"characteristic", "4"}).record;
  std::string version0 = record;
  // Byte 4 holds the version.
  version0[4] = 0;
  TPCharacteristicValue value;
  Common::TPMemoryStream stream;
  PayloadTest::Load(stream, version0);
  EXPECT_FALSE(value.Read(stream));
  // Each proper prefix is tried, from the empty stream to one byte short.
  for (size_t length = 0; length < record.size(); ++length) {
    PayloadTest::Load(stream, record.substr(0, length));
    EXPECT_FALSE(value.Read(stream)) << length;
  }
  std::string small = record;
  // Byte 0 is the low byte of the size: 20 instead of 43.
  small[0] = 20;  // the size ends inside the fields
  PayloadTest::Load(stream, small);
  EXPECT_FALSE(value.Read(stream));
}

TEST(TPCharacteristicValue, EqualityComparesEveryField) {
  const double number = 4.25;
  const int64_t times[] = {10, 20, 30};
  const TPCharacteristicValue base(&number, 9, &times[0], &times[1], &times[2]);
  TPCharacteristicValue same(&number, 9, &times[0], &times[1], &times[2]);
  EXPECT_TRUE(same.IsEqual(base));
  TPCharacteristicValue copy;
  copy = base;
  EXPECT_TRUE(copy.IsEqual(base));
  const std::function<void(TPCharacteristicValue&)> changes[] = {
      [](TPCharacteristicValue& v) { v.Flags = 1; },       [](TPCharacteristicValue& v) { v.Value = -4.25; },
      [](TPCharacteristicValue& v) { v.DeviceCode = 8; },  [](TPCharacteristicValue& v) { v.DeviceTime1 = 11; },
      [](TPCharacteristicValue& v) { v.DeviceTime2 = 0; }, [](TPCharacteristicValue& v) { v.DeviceTime3 = -30; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    // A fresh copy for each round, so that exactly one field differs from base.
    TPCharacteristicValue changed = base;
    changes[i](changed);
    EXPECT_FALSE(changed.IsEqual(base)) << i;
  }
}

}  // namespace
