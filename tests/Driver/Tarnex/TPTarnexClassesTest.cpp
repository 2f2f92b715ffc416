/*
 * Checks how device records turn into values, from raw bytes to decoded result. Most tests build a
 * record byte by byte, load it into a memory stream, let ReadValueRecord bring header and payload
 * into host order, and then ask the record for a value with GetValue. Sizing is tested apart from
 * reading, because it must find a record's length without moving the stream. Two decisions run
 * through all stages: bit 7 of the first status byte tells the payload's byte order, and a type
 * code at byte 20 selects the payload form. Expected host bytes are written little-endian, so the
 * tests need a little-endian host.
 */
#include "Driver/Tarnex/TPTarnexClasses.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "TarnexTestSupport.h"
#include "support/DeviceRecordSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace std::string_literals;
using Client::TPValue;
using Client::TPValueState;
using Client::TPValueType;
using DeviceRecordTest::BigEndian;
using DeviceRecordTest::Head;
using DeviceRecordTest::LengthPayload;
using DeviceRecordTest::LittleEndian;
using DeviceRecordTest::Record;
using DeviceRecordTest::RecordHead;
using TarnexTest::Reading;
using TarnexTest::ValueOf;
using TarnexTest::ValuePtr;
using Tarnex::TPNoValueReason;

// Must match the logged text character by character, as the tests compare whole lines. The %d is
// signed, so a length of 0xFFFFFFFF appears as -1.
constexpr const char* kLengthLine = "Value len too large or not received, len: %d";

// Takes the length as int to give the same signed output as the log line. The buffer holds the
// fixed text plus the at most 11 characters of a 32-bit number.
std::string LengthLine(int length) {
  char text[80];
  std::snprintf(text, sizeof(text), kLengthLine, length);
  return text;
}

// ---- Device time ----

TEST(TarnexDeviceTime, ToUTCTime) {
  // The zone goes in as minutes and comes out in units of ten minutes. The count is in
  // nanoseconds, moved back by 315,360,000 s, so 631,152,000 s gives 315,792,000 s.
  struct Case {
    const char* why;
    uint8_t flags;
    int16_t zone;
    int32_t seconds;
    int32_t microseconds;
    int64_t ns;
    int8_t zoneByte;
    // Daylight saving (flag 0x10) gives 6 units here and also takes 6 from the zone: -90 minutes
    // are -9 units, less 6 is -15. The range check uses the minutes as stored, so -720 passes and
    // ends at -72 - 6 = -78.
    int8_t daylightByte;
    // 0x80 marks a valid time. Flag bit 0x01 of the device clears it, while count and zone are
    // still converted.
    uint8_t flagByte;
  };
  // Both sides of each zone limit are listed, because a zone outside -720 to 840 drops to 0
  // together with daylight, while the time itself stays valid. The extreme seconds need 64-bit
  // arithmetic before the multiplication.
  const Case cases[] = {
      {"1970 is shifted like any time", 0, 0, 0, 0, -315'360'000'000'000'000, 0, 0, 0x80},
      {"1990-01-01", 0, 0, 631'152'000, 0, 315'792'000'000'000'000, 0, 0, 0x80},
      {"microseconds add", 0, 0, 631'152'000, 999'999, 315'792'000'999'999'000, 0, 0, 0x80},
      {"negative microseconds subtract", 0, 0, 631'152'000, -1, 315'791'999'999'999'000, 0, 0, 0x80},
      {"-90 minutes with daylight saving", 0x10, -90, 631'152'000, 0, 315'792'000'000'000'000, -15, 6, 0x80},
      {"125 minutes truncate to 12 units", 0, 125, 631'152'000, 0, 315'792'000'000'000'000, 12, 0, 0x80},
      {"-125 minutes truncate towards zero", 0, -125, 631'152'000, 0, 315'792'000'000'000'000, -12, 0, 0x80},
      {"the invalid flag clears the valid flag", 0x01, 60, 631'152'000, 0, 315'792'000'000'000'000, 6, 0, 0},
      {"other flag bits are not read", 0xEE, 60, 631'152'000, 0, 315'792'000'000'000'000, 6, 0, 0x80},
      {"zone -720 is the lowest kept", 0x10, -720, 631'152'000, 0, 315'792'000'000'000'000, -78, 6, 0x80},
      {"zone +840 is the highest kept", 0, 840, 631'152'000, 0, 315'792'000'000'000'000, 84, 0, 0x80},
      {"zone -721 gives zone and daylight 0", 0x10, -721, 631'152'000, 0, 315'792'000'000'000'000, 0, 0, 0x80},
      {"zone +841 gives zone and daylight 0", 0x10, 841, 631'152'000, 0, 315'792'000'000'000'000, 0, 0, 0x80},
      {"zone 32767 would wrap the byte", 0, 32767, 631'152'000, 0, 315'792'000'000'000'000, 0, 0, 0x80},
      {"largest seconds", 0, 0, INT32_MAX, 0, int64_t{INT32_MAX} * 1'000'000'000 - 315'360'000'000'000'000, 0, 0,
       0x80},
      {"smallest seconds", 0, 0, INT32_MIN, INT32_MIN,
       int64_t{INT32_MIN} * 1'000'000'000 + int64_t{INT32_MIN} * 1000 - 315'360'000'000'000'000, 0, 0, 0x80},
  };
  for (const Case& c : cases) {
    Tarnex::SPDeviceTime time;
    time.flags = c.flags;
    time.zone = c.zone;
    time.seconds = c.seconds;
    time.microseconds = c.microseconds;
    TPUTCTime result;
    // Set to a value other than 0 beforehand, so that a conversion which clears the whole result
    // would be noticed.
    result.displayMode = 1;
    Tarnex::DeviceTimeToUTCTime(result, time);
    EXPECT_EQ(result.count, c.ns) << c.why;
    EXPECT_EQ(result.zone, c.zoneByte) << c.why;
    EXPECT_EQ(result.daylight, c.daylightByte) << c.why;
    EXPECT_EQ(result.reserved, 0) << c.why;
    EXPECT_EQ(result.flags, c.flagByte) << c.why;
    EXPECT_EQ(result.displayMode, 1) << c.why << ": the display word stays";
  }
}

// DeviceTimeToNs treats one number as either a duration or a point in time, split at 631,152,000
// s. Below that the value is kept, from there on 315,360,000 s are subtracted, so the result drops
// at the border instead of growing.
TEST(TarnexDeviceTime, ToNs) {
  struct Case {
    const char* why;
    int32_t seconds;
    int32_t microseconds;
    int64_t ns;
  };
  // The microseconds do not take part in the choice: 631,151,999 s with 999,999 microseconds is
  // still a duration. They carry their own sign, so -5 s and -1 microsecond add up to
  // -5,000,001,000 ns.
  const Case cases[] = {
      {"1970 is a zero duration", 0, 0, 0},
      {"a second before 1990 stays unshifted", 631'151'999, 999'999, 631'151'999'999'999'000},
      {"1990 is shifted", 631'152'000, 0, 315'792'000'000'000'000},
      {"a negative duration", -5, -1, -5'000'001'000},
      {"largest seconds", INT32_MAX, INT32_MAX,
       int64_t{INT32_MAX} * 1'000'000'000 + int64_t{INT32_MAX} * 1000 - 315'360'000'000'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(Tarnex::DeviceTimeToNs(c.seconds, c.microseconds), c.ns) << c.why;
}

TEST(TarnexDeviceTime, SwapConvertsAllButTheFlagByte) {
  // Two different single bytes come first, followed by the zone and the two 32-bit numbers, 12
  // bytes in all. The single bytes would show if the swap took them for a 16-bit field.
  const std::string stored = "\x11\x22" + BigEndian<int16_t>(-90) + BigEndian<int32_t>(631'152'000) +
                             BigEndian<int32_t>(123'456);
  Tarnex::SPDeviceTime time;
  // Copying the raw bytes relies on SPDeviceTime having the stored layout without padding.
  std::memcpy(&time, stored.data(), sizeof(time));
  Tarnex::SwapDeviceTime(time);
  EXPECT_EQ(time.flags, 0x11);
  EXPECT_EQ(time.reserved, 0x22);
  EXPECT_EQ(time.zone, -90);
  EXPECT_EQ(time.seconds, 631'152'000);
  EXPECT_EQ(time.microseconds, 123'456);
  // Swapping is its own inverse, so a second call has to restore the stored bytes exactly.
  Tarnex::SwapDeviceTime(time);
  EXPECT_EQ(std::memcmp(&time, stored.data(), sizeof(time)), 0);
}

// ---- Sizing ----

// Payload sizes of the sizing table, -1 where sizing refuses the code.
int SizingPayload(int type) {
  // Codes with a length prefix also end in the default branch, so callers must sort them out with
  // IsLengthCode first. Refusal is -1 and not 0, because code 13 has no payload and is still a
  // record of 21 bytes.
  switch (type) {
    case 0: case 1: case 2: case 249: return 1;
    case 3: case 4: return 2;
    case 5: case 6: case 9: case 247: return 4;
    case 7: case 8: case 10: case 11: case 14: return 8;
    case 13: return 0;
    case 15: return 16;
    default: return -1;
  }
}

// These codes store a 32-bit length in front of their body, so their size depends on the data and
// not on the code alone.
bool IsLengthCode(int type) { return type == 12 || (type >= 16 && type <= 19) || type == 248; }

// Sizes the record at the given position and checks that the stream has not moved. Callers size a
// record and then read it from the same place, as the test that cuts the stream does.
uint32_t SizeOf(const std::string& bytes, int64_t at = 0) {
  Common::TPMemoryStream stream;
  TarnexTest::Load(stream, bytes);
  stream.Seek(at, Common::soBeginning);
  const uint32_t size = Tarnex::GetValueRecordSize(stream);
  EXPECT_EQ(stream.Position(), at) << "sizing leaves the position";
  return size;
}

TEST(TarnexRecordSize, EveryTypeCode) {
  // Ten body bytes give 21 for the header, 4 for the length and 10 for the body, together 35.
  const std::string body(10, 'x');
  for (int type = 0; type < 256; ++type) {
    const RecordHead head = Head(static_cast<uint8_t>(type));
    if (IsLengthCode(type)) {
      EXPECT_EQ(SizeOf(Record(head, LengthPayload(body))), 35u) << type;
      continue;
    }
    const int payload = SizingPayload(type);
    // A refused code has size 0, which no record can have, since the header alone takes 21 bytes.
    // Sixteen payload bytes are supplied for each code, enough for the largest fixed payload.
    const uint32_t expected = payload < 0 ? 0 : 21 + payload;
    EXPECT_EQ(SizeOf(Record(head, std::string(16, '\0'))), expected) << type;
  }
}

TEST(TarnexRecordSize, EdgeCases) {
  TestSupport::ScopedRecordingLog log;
  // A status record is the smallest one, header without payload, so cutting one byte leaves less
  // than a header.
  const std::string status = Record(Head(13), "");
  EXPECT_EQ(SizeOf(status.substr(0, 20)), 0u) << "20 bytes";
  EXPECT_EQ(SizeOf(status), 21u) << "a status record alone";
  EXPECT_EQ(SizeOf("ab" + status, 2), 21u) << "at a position inside the stream";
  // The size comes from the type code and not from the bytes present: 21 + 8 = 29, although two
  // payload bytes are there. A caller must compare it with the available data itself.
  EXPECT_EQ(SizeOf(Record(Head(10), "\x01\x02")), 29u) << "cut inside its payload: the computed size";
  // With two of the four length bytes the body size is unknown, so the result is 21 + 4 = 25, the
  // bytes needed to see the length.
  EXPECT_EQ(SizeOf(Record(Head(16), "\x00\x00"s)), 25u) << "the length cut: payload 4";
  EXPECT_EQ(SizeOf(Record(Head(16), BigEndian<uint32_t>(0x40400))), 21u + 4 + 0x40400)
      << "the largest body, not present";
  EXPECT_EQ(SizeOf(Record(Head(253), std::string(8, '\0'))), 0u) << "253 is refused by sizing";
  // Checked before the oversized lengths follow: a short header, a cut payload or a refused code
  // is not logged by sizing.
  EXPECT_TRUE(log.Texts().empty());
  EXPECT_EQ(SizeOf(Record(Head(18), BigEndian<uint32_t>(0x40401))), 0u);
  // Adding 25 to this length in 32 bits would wrap to 24 and look like a small record, so the
  // limit has to be checked before the sum.
  EXPECT_EQ(SizeOf(Record(Head(248), BigEndian<uint32_t>(0xFFFFFFFF))), 0u) << "no size past the limit";
  const std::vector<TestSupport::LogEntry> entries = log.Take();
  // Stops the test here on a wrong number of entries, since the lines below index into the list.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, LengthLine(0x40401));
  EXPECT_EQ(entries[1].text, LengthLine(-1));
  EXPECT_EQ(entries[0].priority, LOG_ERROR);
  EXPECT_EQ(entries[0].logClass, LOG_CLASS_SYSTEM);
  EXPECT_EQ(entries[0].flags, LOG_FLAG_NOVIEW);
}

// ---- Reading ----

TEST(TarnexReadRecord, ConsumesAndRefuses) {
  // The position matters as much as the result, because a refused record does not give back what
  // was read. Fewer than 21 bytes leave the stream at 0, a bad code or cut payload stops at 21,
  // and a bad length at 25.
  struct Case {
    const char* why;
    std::string bytes;
    bool ok;
    int64_t position;
    std::string logLine;
  };
  // The limit itself is allowed: 0x40400 bytes read to position 25 + 0x40400, and one byte more is
  // refused with a log line.
  const std::string largest(0x40400, 'a');
  // Reading and sizing differ for codes 253 to 255: sizing gives 0 for them, reading accepts them
  // with 8, 0 and 0 payload bytes. Code 12 depends on the byte order: its body is consumed in both
  // cases, to 25 + 3 = 28, but the record is accepted only in host order.
  const Case cases[] = {
      {"20 bytes", Record(Head(13), "").substr(0, 20), false, 0, ""},
      {"a status record of 21 bytes", Record(Head(13), ""), true, 21, ""},
      {"253 reads 8 payload bytes", Record(Head(253), std::string(8, '\1')), true, 29, ""},
      {"254 reads none", Record(Head(254), "tail"), true, 21, ""},
      {"255 reads none", Record(Head(255), ""), true, 21, ""},
      {"a payload cut short", Record(Head(10), "\1\2\3"), false, 21, ""},
      {"code 20 is no record", Record(Head(20), std::string(8, '\0')), false, 21, ""},
      {"code 246 is no record", Record(Head(246), std::string(8, '\0')), false, 21, ""},
      {"code 250 is no record", Record(Head(250), std::string(8, '\0')), false, 21, ""},
      {"code 252 is no record", Record(Head(252), std::string(8, '\0')), false, 21, ""},
      {"a text of the largest body", Record(Head(16), LengthPayload(largest)), true, 25 + 0x40400, ""},
      {"a body one above the limit", Record(Head(16), LengthPayload(largest + "a")), false, 25,
       LengthLine(0x40401)},
      {"a body beyond the data", Record(Head(17), BigEndian<uint32_t>(5) + "abcd"), false, 25, LengthLine(5)},
      {"a length of 0xFFFFFFFF", Record(Head(248), BigEndian<uint32_t>(0xFFFFFFFF)), false, 25, LengthLine(-1)},
      {"type 12 is consumed, then refused", Record(Head(12), LengthPayload("abc")), false, 28, ""},
      {"type 12 in host order reads", Record(Head(12, 0x80), LengthPayload("abc")), true, 28, ""},
      {"type 248 keeps its body", Record(Head(248), LengthPayload("abc") + "next"), true, 28, ""},
  };
  for (const Case& c : cases) {
    // A fresh log for each case keeps lines of one record from being counted for the next.
    TestSupport::ScopedRecordingLog log;
    Reading reading(c.bytes);
    EXPECT_EQ(reading.ok, c.ok) << c.why;
    EXPECT_EQ(reading.stream.Position(), c.position) << c.why;
    const std::vector<std::string> lines = log.Texts();
    if (c.logLine.empty())
      EXPECT_TRUE(lines.empty()) << c.why;
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.logLine}) << c.why;
  }
}

TEST(TarnexReadRecord, HeaderInHostOrderAndBodyInTheStream) {
  // The four status bytes get different values, so that a wrong order would show. They are single
  // bytes and must not be swapped as one 32-bit number.
  RecordHead head = Head(16, 0, 1, 2, 3);
  head.channel = 0xDEADBEEF;
  head.timeFlags = 0x11;
  head.zone = -330;
  head.seconds = 700'000'000;
  head.microseconds = 654'321;
  Reading reading(Record(head, LengthPayload("text")));
  ASSERT_TRUE(reading.ok);
  const Tarnex::TPVorkValue& record = reading.record;
  EXPECT_EQ(record.channel, 0xDEADBEEF);
  EXPECT_EQ(record.time.flags, 0x11);
  EXPECT_EQ(record.time.zone, -330);
  EXPECT_EQ(record.time.seconds, 700'000'000);
  EXPECT_EQ(record.time.microseconds, 654'321);
  EXPECT_EQ(std::vector<uint8_t>(record.status, record.status + 4), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(record.type, 16);
  EXPECT_EQ(record.BodyLength(), 4u);
  // The body is not copied: it points into the stream's memory behind 21 header and 4 length
  // bytes. A record with a body is therefore usable only as long as that memory stays in place.
  EXPECT_EQ(record.Body(), reading.stream.Memory() + 25);
}

// A scalar payload: big-endian, `fields` numbers of `width` bytes each.
struct Scalar {
  uint8_t type;
  std::string bigEndian;
  // Must be above 0 even for an empty payload, as HostOrder steps by it. Code 13 uses 1 for this
  // reason; with 0 its loop would never end.
  int width;
};

// The same payload in host order: each field reversed.
std::string HostOrder(const Scalar& scalar) {
  // Reverses within each field and keeps the order of the fields. Code 15 with width 8 turns bytes
  // 0-7 and 8-15 around separately; reversing all 16 at once would also exchange the two numbers.
  std::string bytes = scalar.bigEndian;
  for (size_t at = 0; at + scalar.width <= bytes.size(); at += scalar.width)
    std::reverse(bytes.begin() + at, bytes.begin() + at + scalar.width);
  return bytes;
}

// Shared by the tests for byte order, for unset clocks and for equal values. The floating-point
// entries are finite on purpose: infinities and NaNs would be changed by the repair while reading,
// and the payload would no longer match the plain swap.
const std::vector<Scalar>& Scalars() {
  static const std::vector<Scalar> scalars = {
      {0, "\x01", 1},
      {1, "\xFF", 1},
      {2, "\xFF", 1},
      {3, BigEndian<uint16_t>(0xFFFE), 2},
      {4, BigEndian<int16_t>(-2), 2},
      {5, BigEndian<uint32_t>(0xFFFFFFF0), 4},
      {6, BigEndian<int32_t>(-16), 4},
      {7, BigEndian<int64_t>(-0x123456789AB), 8},
      {8, BigEndian<int64_t>(0x7FFFFFFFFFFFFFFF), 8},
      {9, BigEndian<float>(1.5f), 4},
      {10, BigEndian<double>(-2.25), 8},
      {11, BigEndian<int32_t>(631'152'001) + BigEndian<int32_t>(5), 4},
      {13, "", 1},
      {14, BigEndian<float>(0.5f) + BigEndian<float>(-7.0f), 4},
      {15, BigEndian<double>(1e39) + BigEndian<double>(-3.0), 8},
      {247, BigEndian<uint32_t>(7), 4},
      {249, "\x07", 1},
      {253, std::string(8, '\x05'), 8},
  };
  return scalars;
}

TEST(TarnexReadRecord, ScalarsInEitherOrderReadTheSame) {
  for (const Scalar& scalar : Scalars()) {
    Reading big(Record(Head(scalar.type), scalar.bigEndian));
    // The 0x80 in the first status byte says that the payload is already in host order, so reading
    // must leave it as it is.
    Reading little(Record(Head(scalar.type, 0x80), HostOrder(scalar)));
    ASSERT_TRUE(big.ok && little.ok) << int{scalar.type};
    // Compares the whole 16-byte payload area, also for shorter payloads. The bytes behind the
    // payload must therefore be the same after each read and not left over from memory.
    EXPECT_EQ(std::memcmp(big.record.payload, little.record.payload, 16), 0) << int{scalar.type};
    // Comparing the two records alone would pass if both were wrong in the same way, so the result
    // is also held against the expected host bytes.
    EXPECT_EQ(std::memcmp(big.record.payload, HostOrder(scalar).data(), scalar.bigEndian.size()), 0)
        << int{scalar.type};
  }
}

// ---- Float repair ----

TEST(TarnexReadRecord, FloatRepairByBitPattern) {
  // Infinities become the largest finite number of the same sign and NaNs become 0, and a status
  // bit records what was there. The decision is made on the bit pattern in host order, after any
  // swap.
  struct Case {
    const char* why;
    uint8_t type;
    uint8_t s0;
    std::string payload;  // as stored
    std::string expected;  // the payload area in host order
    // Bits the repair adds: 0x01 for a NaN and 0x02 for an infinity. A pair collects both, so NaN
    // with infinity gives 0x03.
    uint8_t s2;
    // Signalling NaNs of 32-bit floats are reported here with 0x08 instead. For doubles there is
    // no such distinction: a signalling one sets 0x01 in the other byte.
    uint8_t s3;
  };
  const std::string maxFloat = LittleEndian(FLT_MAX);
  const std::string minFloat = LittleEndian(-FLT_MAX);
  const std::string zeroFloat(4, '\0');
  const std::string zeroDouble(8, '\0');
  // The same four bytes 7F 80 00 00 are infinity when big-endian, but 0x0000807F, a denormal, when
  // in host order. A repair before the swap would get both cases wrong. Denormals keep their bits.
  const Case cases[] = {
      {"+infinity (7F 80 00 00)", 9, 0, "\x7F\x80\x00\x00"s, maxFloat, 0x02, 0},
      {"-infinity", 9, 0, "\xFF\x80\x00\x00"s, minFloat, 0x02, 0},
      {"quiet NaN", 9, 0, "\x7F\xC0\x00\x00"s, zeroFloat, 0x01, 0},
      {"quiet NaN with sign and payload", 9, 0, "\xFF\xC0\x00\x01"s, zeroFloat, 0x01, 0},
      {"signalling NaN", 9, 0, "\x7F\x80\x00\x01"s, zeroFloat, 0, 0x08},
      {"signalling NaN, high mantissa", 9, 0, "\x7F\xBF\xFF\xFF"s, zeroFloat, 0, 0x08},
      {"a denormal stays bit-exact", 9, 0, "\x00\x00\x00\x01"s, "\x01\x00\x00\x00"s, 0, 0},
      {"7F 80 00 00 in host order is a denormal", 9, 0x80, "\x7F\x80\x00\x00"s, "\x7F\x80\x00\x00"s, 0, 0},
      {"a float pair: NaN and infinity", 14, 0, "\x7F\xC0\x00\x00\x7F\x80\x00\x00"s, zeroFloat + maxFloat, 0x03, 0},
      {"a float pair: finite and signalling", 14, 0, "\x3F\x80\x00\x00\xFF\x80\x00\x02"s,
       LittleEndian(1.0f) + zeroFloat, 0, 0x08},
      {"+infinite double", 10, 0, BigEndian(0x7FF0000000000000ull), LittleEndian(DBL_MAX), 0x02, 0},
      {"-infinite double", 10, 0, BigEndian(0xFFF0000000000000ull), LittleEndian(-DBL_MAX), 0x02, 0},
      {"a signalling double is a NaN", 10, 0, BigEndian(0x7FF0000000000001ull), zeroDouble, 0x01, 0},
      {"a quiet double NaN", 10, 0x80, LittleEndian(0x7FF8000000000000ull), zeroDouble, 0x01, 0},
      {"a double denormal", 10, 0, BigEndian(uint64_t{1}), LittleEndian(uint64_t{1}), 0, 0},
      {"a double pair, NaN then finite", 15, 0, BigEndian(0x7FF8000000000000ull) + BigEndian(2.5),
       zeroDouble + LittleEndian(2.5), 0x01, 0},
      {"a double pair, finite then -infinity", 15, 0x80, LittleEndian(2.5) + LittleEndian(0xFFF0000000000000ull),
       LittleEndian(2.5) + LittleEndian(-DBL_MAX), 0x02, 0},
  };
  for (const Case& c : cases) {
    // Each of the later status bytes starts with a bit set, so the checks below show that the
    // repair adds its bits and does not overwrite the byte.
    Reading reading(Record(Head(c.type, c.s0, 0x11, 0x40, 0x01), c.payload));
    ASSERT_TRUE(reading.ok) << c.why;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reading.record.payload), c.expected.size()), c.expected)
        << c.why;
    EXPECT_EQ(reading.record.status[2], 0x40 | c.s2) << c.why;
    EXPECT_EQ(reading.record.status[3], 0x01 | c.s3) << c.why;
    EXPECT_EQ(reading.record.status[1], 0x11) << c.why;
  }
}

// ---- Type 18 byte order ----

// The sample count a complex record announces for its data bytes.
uint16_t CountOf(uint8_t compression, size_t dataBytes) {
  // Compression 0 counts two bytes per sample, 3 counts four, and the rest one. Ten data bytes are
  // announced as 5, 2 or 10 samples; an incomplete sample at the end is not counted.
  switch (compression) {
    case 0: return static_cast<uint16_t>(dataBytes / 2);
    case 3: return static_cast<uint16_t>(dataBytes / 4);
    default: return static_cast<uint16_t>(dataBytes);
  }
}

// A complex record of kind `kind` in host order: 32-byte header, then samples.
std::string ComplexHost(uint8_t kind, uint8_t compression, uint16_t blockLength, uint16_t field6,
                        const std::string& samples) {
  // The block length is the caller's and is not derived from the samples, so tests can announce
  // more or less than the body holds.
  std::string bytes = LittleEndian(blockLength);
  bytes += static_cast<char>(kind);
  bytes += static_cast<char>(compression);
  bytes += LittleEndian<uint16_t>(0x1234);
  bytes += LittleEndian(field6);
  bytes += '\x5A';
  bytes += '\x25';  // bit fields in host order
  bytes += LittleEndian<uint16_t>(CountOf(compression, samples.size()));
  bytes += LittleEndian<uint32_t>(0x01020304);
  // Factor and offset of the samples: a raw 300 reads as 300 * 0.5 - 1.25 = 148.75.
  bytes += LittleEndian(0.5f) + LittleEndian(-1.25f);
  bytes += LittleEndian<int16_t>(-300);
  // Six single bytes complete the 32-byte header. They are the same in both byte orders.
  bytes += "\x01\x02\x03\x04\x05\x06"s;
  return bytes + samples;
}

// The device form of ComplexHost, every field written big-endian by hand.
std::string ComplexDevice(uint8_t kind, uint8_t compression, uint16_t blockLength, uint16_t field6,
                          const std::string& samples, uint8_t deviceBits) {
  // Fields must stay in step with ComplexHost, offset by offset. The samples are appended as
  // given, so the caller has to pass them big-endian already.
  std::string bytes = BigEndian(blockLength);
  bytes += static_cast<char>(kind);
  bytes += static_cast<char>(compression);
  bytes += BigEndian<uint16_t>(0x1234);
  bytes += BigEndian(field6);
  bytes += '\x5A';
  // The bit fields cannot be derived by swapping bytes, since the device packs them from the high
  // end of the same byte. The caller therefore gives the value that belongs to 0x25 for its kind.
  bytes += static_cast<char>(deviceBits);
  bytes += BigEndian<uint16_t>(CountOf(compression, samples.size()));
  bytes += BigEndian<uint32_t>(0x01020304);
  bytes += BigEndian(0.5f) + BigEndian(-1.25f);
  bytes += BigEndian<int16_t>(-300);
  bytes += "\x01\x02\x03\x04\x05\x06"s;
  return bytes + samples;
}

// 16-bit samples in either order.
std::string Samples16(const std::vector<int16_t>& values, bool bigEndian) {
  std::string bytes;
  // Each value is converted on its own, so the order of the samples is the same in both forms.
  for (const int16_t v : values) bytes += bigEndian ? BigEndian(v) : LittleEndian(v);
  return bytes;
}

// Copies the body out of the stream's memory, which allows comparing it as a string, including NUL
// bytes.
std::string BodyOf(const Reading& reading) {
  return std::string(reinterpret_cast<const char*>(reading.record.Body()), reading.record.BodyLength());
}

TEST(TarnexReadRecord, ComplexRecordSwap) {
  const std::vector<int16_t> values = {1, -2, 300, -32768, 32767};
  const std::string hostSamples = Samples16(values, false);
  const std::string deviceSamples = Samples16(values, true);
  // Host 0x25 with widths 4,1,1,1,1 from the low end is 5,0,1,0,0; on the
  // device the first field is the highest: 0101 0 1 0 0 = 0x54. With widths
  // 3,1,1,1,1,1 the fields are 5,0,0,1,0,0: 101 0 0 1 0 0 = 0xA4.
  struct Case {
    const char* why;
    uint8_t kind;
    uint8_t compression;
    uint16_t blockLength;
    std::string extra;  // body bytes behind the block
    uint8_t deviceBits;
    // Samples are converted for compression 0 and 3 when the block length covers at least the
    // 32-byte header and does not pass the end of the body. The header is converted in all cases,
    // even when the samples are left alone.
    bool samplesSwapped;
  };
  // 32 header bytes and five samples of 2 bytes make 42.
  const uint16_t exact = static_cast<uint16_t>(32 + hostSamples.size());
  // With compression 3 the header announces 10 / 4 = 2 samples, yet all five 16-bit words are
  // expected in host order. So the extent of the swap follows from the block length and not from
  // the sample count.
  const Case cases[] = {
      {"kind 5, compression 0, block = body", 5, 0, exact, "", 0x54, true},
      {"kind 6, compression 3, block = body", 6, 3, exact, "", 0x54, true},
      {"kind 5, compression 0, block shorter than the body", 5, 0, exact, "zz", 0x54, true},
      {"kind 5, compression 1 keeps its bytes", 5, 1, exact, "", 0x54, false},
      {"kind 8, compression 0", 8, 0, exact, "", 0xA4, true},
      {"a block longer than its body keeps its samples", 5, 0, static_cast<uint16_t>(exact + 2), "", 0x54, false},
      {"a block length below 32 keeps the samples", 5, 0, 31, "", 0x54, false},
  };
  for (const Case& c : cases) {
    const uint16_t field6 = 0x0A0B;
    const std::string device =
        ComplexDevice(c.kind, c.compression, c.blockLength, field6, deviceSamples, c.deviceBits) + c.extra;
    Reading reading(Record(Head(18), LengthPayload(device)));
    ASSERT_TRUE(reading.ok) << c.why;
    const std::string body = BodyOf(reading);
    // The field at 6 is converted only for the block kinds.
    const uint16_t expected6 = (c.kind == 5 || c.kind == 6) ? field6 : 0x0B0A;
    // The expected body is built independently from the device form, so a field forgotten by the
    // swap shows as a difference. Where samples are kept, the big-endian ones stand behind a
    // host-order header.
    const std::string host = ComplexHost(c.kind, c.compression, c.blockLength, expected6,
                                         c.samplesSwapped ? hostSamples : deviceSamples) +
                             c.extra;
    EXPECT_EQ(body, host) << c.why;
  }
}

TEST(TarnexReadRecord, ComplexBodyUnder32BytesIsNotTouched) {
  // Exactly 31 bytes that begin like a big-endian header with block length 31, kind 5 and
  // compression 0. One byte short of a header, nothing may be converted, not even the length in
  // front.
  const std::string body = "\x00\x1F\x05\x00"s + std::string(27, '\x07');
  Reading reading(Record(Head(18), LengthPayload(body)));
  ASSERT_TRUE(reading.ok);
  EXPECT_EQ(BodyOf(reading), body);
}

// A spectrum's field at 6 written big-endian by the device reads byte-reversed.
TEST(TarnexReadRecord, SpectrumSpeedWrittenBigEndianReadsReversed) {
  // 1500 is 0x05DC and is stored as 05 DC. For kind 7 these two bytes are left alone, so the host
  // reads 0xDC05 = 56325. Decoding a spectrum has to reckon with this.
  const std::string device = ComplexDevice(7, 0, 36, 1500, Samples16({10, 20}, true), 0xA4);
  Reading reading(Record(Head(18), LengthPayload(device)));
  ASSERT_TRUE(reading.ok);
  uint16_t speed = 0;
  std::memcpy(&speed, reading.record.Body() + 6, sizeof(speed));
  EXPECT_EQ(speed, 56325);
}

// Big-endian code 19 fails late: the record is read, so the stream stands behind it and later
// records can follow, and only the request for a value is refused.
TEST(TarnexReadRecord, BigEndianBlockV4IsReadAndLogged) {
  TestSupport::ScopedRecordingLog log;
  const std::string body(40, '\x04');
  Reading reading(Record(Head(19), LengthPayload(body)));
  EXPECT_TRUE(reading.ok);
  EXPECT_EQ(BodyOf(reading), body) << "nothing swapped";
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Swapped Block_V4 is not supported"});
  const ValuePtr value = reading.Value();
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(reading.reason, TPNoValueReason::BigEndianBlock);
}

// ---- The stream cut at every byte of its last record ----

TEST(TarnexReadRecord, CutAtEveryByte) {
  // A complete record in front makes the cut record start at position 25, so sizes and positions
  // counted from the stream's start would be noticed.
  const std::string first = Record(Head(9), BigEndian(2.0f));
  const std::vector<std::string> lasts = {
      Record(Head(15), BigEndian(1.0) + BigEndian(2.0)),
      Record(Head(16), LengthPayload("some text")),
      Record(Head(18), LengthPayload(ComplexDevice(5, 0, 36, 3, Samples16({1, 2}, true), 0x54))),
      Record(Head(253), std::string(8, '\x01')),
  };
  for (const std::string& last : lasts) {
    // Runs up to and including the full size, so the last round is the one case in which the
    // record must read.
    for (size_t cut = 0; cut <= last.size(); ++cut) {
      // The stream holds exactly the bytes up to the cut, so that a read past them is seen by asan.
      const std::string bytes = first + last.substr(0, cut);
      Common::TPMemoryStream stream;
      TarnexTest::Load(stream, bytes);
      Tarnex::TPVorkValue record;
      ASSERT_TRUE(Tarnex::ReadValueRecord(record, stream));
      const int64_t at = stream.Position();
      // The type code is byte 20 and exists only once 21 bytes are there; the expectations must
      // not look at it before.
      const uint8_t type = cut > 20 ? static_cast<uint8_t>(last[20]) : 0;
      const bool lengthType = type == 16 || type == 18;
      // Sizing names the full size as soon as the type, and for length codes also the length, can
      // be seen. A text cut at 23 bytes gives 25, and cut at 26 it gives its full 34. Code 253
      // stays at 0 however many bytes are there.
      uint32_t expected = static_cast<uint32_t>(last.size());
      if (cut < 21 || type == 253) expected = 0;
      else if (lengthType && cut < 25) expected = 25;
      EXPECT_EQ(Tarnex::GetValueRecordSize(stream), expected) << "cut at " << cut;
      EXPECT_EQ(stream.Position(), at);
      // Comes after the sizing checks because it moves the stream. The record object still holds
      // the previous record, which must not make an incomplete one appear complete.
      EXPECT_EQ(Tarnex::ReadValueRecord(record, stream), cut == last.size()) << "cut at " << cut;
      // Holds for refused reads too: the position may advance, but not beyond the bytes present.
      EXPECT_LE(stream.Position(), static_cast<int64_t>(bytes.size()));
    }
  }
}

// ---- Decoding ----

TEST(TarnexGetValue, StateOfTheStatusBytes) {
  // The status bytes s0 to s3 are translated bit by bit into one 64-bit state. The low seven bits
  // of s0 form a level in the state's bits 56 to 62, while bit 7 is byte order and leaves no
  // trace.
  struct Case {
    const char* why;
    uint8_t s0, s1, s2, s3;
    uint64_t state;
  };
  // Overrange and Underrange can come from two bytes with the bits in opposite order: in S2 0x40
  // is under and 0x80 over, in S3 0x10 is over and 0x20 under. Bits without a mapping, 0x21 in S1
  // and 0x1C in S2, are dropped.
  const Case cases[] = {
      {"nothing", 0, 0, 0, 0, 0},
      {"S0 bits 0-6 as the level", 0x7F, 0, 0, 0, 0x7Full << 56},
      {"S0 bit 7 is the byte order", 0x80, 0, 0, 0, 0},
      {"S1 0x02", 0, 0x02, 0, 0, TPValueState::Intermittent},
      {"S1 0x04", 0, 0x04, 0, 0, TPValueState::ParamError},
      {"S1 0x08", 0, 0x08, 0, 0, TPValueState::Recursion},
      {"S1 0x10", 0, 0x10, 0, 0, 0x800000},
      {"S1 0x40", 0, 0x40, 0, 0, 0x8000000},
      {"S1 0x80", 0, 0x80, 0, 0, 0x10000000},
      {"S2 0x01", 0, 0, 0x01, 0, TPValueState::NaN},
      {"S2 0x02", 0, 0, 0x02, 0, TPValueState::Infinite},
      {"S2 0x20", 0, 0, 0x20, 0, 1ull << 35},
      {"S2 0x40", 0, 0, 0x40, 0, TPValueState::Underrange},
      {"S2 0x80", 0, 0, 0x80, 0, TPValueState::Overrange},
      {"S3 0x01", 0, 0, 0, 0x01, 0x400},
      {"S3 0x02", 0, 0, 0, 0x02, TPValueState::Wirebreak},
      {"S3 0x04", 0, 0, 0, 0x04, TPValueState::ConfigError},
      {"S3 0x08", 0, 0, 0, 0x08, TPValueState::Invalid},
      {"S3 0x10", 0, 0, 0, 0x10, TPValueState::Overrange},
      {"S3 0x20", 0, 0, 0, 0x20, TPValueState::Underrange},
      {"S3 0x40", 0, 0, 0, 0x40, TPValueState::HWFailure},
      {"S3 0x80", 0, 0, 0, 0x80, TPValueState::Forced},
      {"unmapped bits", 0, 0x21, 0x1C, 0, 0},
      {"S1 0x08 with S3 0x80", 0, 0x08, 0, 0x80, TPValueState::Recursion | TPValueState::Forced},
      {"all together", 0xFF, 0xFF, 0xFF, 0xFF,
       (0x7Full << 56) | TPValueState::Intermittent | TPValueState::ParamError | TPValueState::Recursion |
           0x800000 | 0x8000000 | 0x10000000 | TPValueState::NaN | TPValueState::Infinite | (1ull << 35) |
           TPValueState::Underrange | TPValueState::Overrange | 0x400 | TPValueState::Wirebreak |
           TPValueState::ConfigError | TPValueState::Invalid | TPValueState::HWFailure | TPValueState::Forced},
  };
  for (const Case& c : cases) {
    // Code 13 has no payload, so the state contains nothing but the translated status. It still
    // gives a value object, of type None, and not a null pointer.
    const ValuePtr value = ValueOf(Record(Head(13, c.s0, c.s1, c.s2, c.s3), ""));
    ASSERT_NE(value, nullptr) << c.why;
    EXPECT_EQ(value->type, TPValueType::None) << c.why;
    EXPECT_EQ(value->state, c.state) << c.why;
  }
}

TEST(TarnexGetValue, FieldsOfEveryValue) {
  RecordHead head = Head(6);
  head.channel = 0x00000102;
  head.zone = -90;
  head.timeFlags = 0x10;
  Reading reading(Record(head, BigEndian<int32_t>(42)));
  ASSERT_TRUE(reading.ok);
  // The first argument becomes the upper half of the channel id, above the 32 bits from the
  // record. The reason pointer may be null when the caller does not need it.
  const ValuePtr value(reading.record.GetValue(0x8000000F, false, nullptr));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(static_cast<uint64_t>(value->channelId), 0x8000000F00000102ull);
  EXPECT_EQ(value->timeNs, TarnexTest::DefaultStampNs());
  // -90 minutes are -9 units, and daylight saving takes another 6.
  EXPECT_EQ(value->timeZone, -15);
  EXPECT_EQ(value->timeDaylight, 6);
  EXPECT_EQ(value->timeFlags, 0x80);
  EXPECT_EQ(value->kind, Client::TPValueKind::Sample);
  // The new value carries one reference, and it belongs to the caller.
  EXPECT_EQ(value->RefCount(), 1u);
  EXPECT_EQ(value->ConversionFlags(), 0);
}

// The time stamp is checked before the type. Code 12 alone would give NotAValueType, but with an
// early stamp the reason is Before1990. The border is exact: 631,152,000 s is accepted.
TEST(TarnexGetValue, Before1990GivesNoneFirst) {
  struct Case {
    int32_t seconds;
    uint8_t type;
    TPNoValueReason reason;
  };
  const Case cases[] = {
      {631'151'999, 13, TPNoValueReason::Before1990},
      {631'151'999, 12, TPNoValueReason::Before1990},
      {631'151'999, 19, TPNoValueReason::Before1990},
      {-1, 9, TPNoValueReason::Before1990},
      {631'152'000, 13, TPNoValueReason::None},
  };
  for (const Case& c : cases) {
    // Host order is needed here, since code 12 in big-endian form would already be refused while
    // reading and never reach GetValue.
    RecordHead head = Head(c.type, 0x80);
    head.seconds = c.seconds;
    // Code 9 takes the first four of these bytes as its float. What it reads does not matter,
    // because the stamp decides first.
    Reading reading(Record(head, c.type == 13 ? "" : LengthPayload("abcd")));
    ASSERT_TRUE(reading.ok);
    const ValuePtr value = reading.Value();
    EXPECT_EQ(value != nullptr, c.reason == TPNoValueReason::None) << c.seconds;
    EXPECT_EQ(reading.reason, c.reason) << c.seconds << " " << int{c.type};
  }
}

// A device whose clock was never set: every record of its stream reads and gives none, before 1990.
TEST(TarnexGetValue, AllPre1990StreamGivesOnlyBefore1990) {
  std::string bytes;
  for (const Scalar& scalar : Scalars()) {
    RecordHead head = Head(scalar.type);
    // Gives each record its own early time. The highest code, 253, gives 21,859,200 s, far below
    // the border of 631,152,000 s.
    head.seconds = 86'400 * static_cast<int32_t>(scalar.type);
    bytes += Record(head, scalar.bigEndian);
  }
  RecordHead text = Head(16);
  text.seconds = 0;
  bytes += Record(text, LengthPayload("clock unset"));
  Common::TPMemoryStream stream;
  TarnexTest::Load(stream, bytes);
  size_t records = 0;
  // Relies on each read moving the stream forward. The assertion ends the test on a failed read,
  // so a bad record cannot keep the loop running.
  while (stream.Position() < stream.Size()) {
    Tarnex::TPVorkValue record;
    ASSERT_TRUE(Tarnex::ReadValueRecord(record, stream));
    TPNoValueReason reason = TPNoValueReason::None;
    EXPECT_EQ(ValuePtr(record.GetValue(1, true, &reason)), nullptr);
    EXPECT_STREQ(Tarnex::NoValueReasonText(reason), "before 1990");
    ++records;
  }
  // Shows that refusing a value does not disturb the reading: all scalar records and the text
  // behind them are reached.
  EXPECT_EQ(records, Scalars().size() + 1);
}

TEST(TarnexGetValue, Scalars) {
  // Codes 1, 3 and 5 are widened without a sign and 2, 4 and 6 with one, so the byte FF is 255 for
  // code 1 and -1 for code 2. A bool is true for any byte other than 0.
  struct Case {
    uint8_t type;
    std::string payload;  // big-endian
    TPValueType valueType;
    double number;        // GetDouble
    // The numeric results carry the ScalarPayload bit in their state. Bool and None do not, so
    // code comparing states has to allow for it.
    uint64_t stateBits;   // ScalarPayload or not
  };
  const Case cases[] = {
      {0, "\x00"s, TPValueType::Bool, 0, 0},
      {0, "\x80", TPValueType::Bool, 1, 0},
      {1, "\xFF", TPValueType::Int64, 255, TPValueState::ScalarPayload},
      {2, "\xFF", TPValueType::Int64, -1, TPValueState::ScalarPayload},
      {3, "\xFF\xFF", TPValueType::Int64, 65535, TPValueState::ScalarPayload},
      {4, "\xFF\xFE", TPValueType::Int64, -2, TPValueState::ScalarPayload},
      {5, "\xFF\xFF\xFF\xFF", TPValueType::Int64, 4294967295.0, TPValueState::ScalarPayload},
      {6, "\xFF\xFF\xFF\xFE", TPValueType::Int64, -2, TPValueState::ScalarPayload},
      {7, BigEndian<int64_t>(-1234567890123), TPValueType::Int64, -1234567890123.0, TPValueState::ScalarPayload},
      {8, BigEndian<int64_t>(1ll << 40), TPValueType::Int64, 1099511627776.0, TPValueState::ScalarPayload},
      {9, BigEndian(1.5f), TPValueType::Float, 1.5, TPValueState::ScalarPayload},
      {10, BigEndian(-2.25), TPValueType::Double, -2.25, TPValueState::ScalarPayload},
      {13, "", TPValueType::None, 512, 0},  // a status reads as its state
  };
  for (const Case& c : cases) {
    // The Forced bit is set in each record to show that decoding adds to the state and does not
    // replace it. It is also where the 512 of code 13 comes from.
    const ValuePtr value = ValueOf(Record(Head(c.type, 0, 0, 0, 0x80), c.payload));
    ASSERT_NE(value, nullptr) << int{c.type};
    EXPECT_EQ(value->type, c.valueType) << int{c.type};
    EXPECT_EQ(value->GetDouble(), c.number) << int{c.type};
    EXPECT_EQ(value->state, TPValueState::Forced | c.stateBits) << int{c.type};
  }
}

TEST(TarnexGetValue, BoolCarriesItsFloatForm) {
  for (const bool flag : {false, true}) {
    const ValuePtr value = ValueOf(Record(Head(0), flag ? "\x02" : "\x00"s));
    ASSERT_NE(value, nullptr);
    // The stored byte 2 is reduced to 1, so two true values compare equal whatever the device
    // wrote.
    EXPECT_EQ(value->payload[0], flag ? 1 : 0);
    EXPECT_EQ(value->FloatB(), flag ? 1.0f : 0.0f);
  }
}

TEST(TarnexGetValue, Pairs) {
  struct Case {
    const char* why;
    uint8_t type;
    std::string payload;
    float first;
    float second;
  };
  // Doubles are limited, not cast: 1e39 exceeds the float range and becomes FLT_MAX. An infinite
  // double takes two steps, first to DBL_MAX while reading and then to FLT_MAX while decoding.
  const Case cases[] = {
      {"two floats in order", 14, BigEndian(0.5f) + BigEndian(-7.0f), 0.5f, -7.0f},
      {"doubles limited to the float range", 15, BigEndian(1e39) + BigEndian(-1e300), FLT_MAX, -FLT_MAX},
      {"doubles inside the range", 15, BigEndian(0.25) + BigEndian(-3.0), 0.25f, -3.0f},
      {"an infinite double: its largest finite, then the float range", 15,
       BigEndian(0x7FF0000000000000ull) + BigEndian(1.0), FLT_MAX, 1.0f},
  };
  for (const Case& c : cases) {
    const ValuePtr value = ValueOf(Record(Head(c.type), c.payload));
    ASSERT_NE(value, nullptr) << c.why;
    EXPECT_EQ(value->type, TPValueType::Complex) << c.why;
    EXPECT_EQ(value->FloatA(), c.first) << c.why;
    EXPECT_EQ(value->FloatB(), c.second) << c.why;
  }
}

TEST(TarnexGetValue, Times) {
  struct Case {
    const char* why;
    int32_t seconds;
    int32_t microseconds;
    int64_t ns;
    uint8_t flags;
  };
  // The border of 1990 decides again between duration and absolute time. Short durations also set
  // 0x20, giving 0xA0, but the one just below the border has 0x80 alone, so that flag cannot be
  // used to recognise all durations.
  const Case cases[] = {
      {"100 s is a duration", 100, 0, 100'000'000'000, 0xA0},
      {"1990 is absolute", 631'152'000, 0, 315'792'000'000'000'000, 0x80},
      {"just before 1990 is a long duration", 631'151'999, 1, 631'151'999'000'001'000, 0x80},
      {"a negative duration", -1, 0, -1'000'000'000, 0xA0},
  };
  for (const Case& c : cases) {
    // The payload may lie before 1990 without the record being refused, because that check looks
    // at the time stamp in the header, which here is the default one.
    const ValuePtr value =
        ValueOf(Record(Head(11), BigEndian<int32_t>(c.seconds) + BigEndian<int32_t>(c.microseconds)));
    ASSERT_NE(value, nullptr) << c.why;
    EXPECT_EQ(value->type, TPValueType::Time) << c.why;
    const TPUTCTime time = value->GetTime();
    EXPECT_EQ(time.count, c.ns) << c.why;
    EXPECT_EQ(time.zone, 0) << c.why;
    EXPECT_EQ(time.daylight, 0) << c.why;
    EXPECT_EQ(time.flags, c.flags) << c.why;
  }
}

TEST(TarnexGetValue, Texts) {
  struct Case {
    const char* why;
    uint8_t type;
    std::string body;
    TPValueType valueType;
    std::string text;
  };
  // The text ends at the first NUL even when the length covers more. Code 16 is converted from
  // Windows-1252, code 17 is taken as UTF-8, where each of the two faulty bytes FF and C3 becomes
  // its own U+FFFD. An empty body is an empty text, not a missing value.
  const Case cases[] = {
      {"8-bit text", 16, "abc", TPValueType::String, "abc"},
      {"cut at the first NUL", 16, "ab\0cd"s, TPValueType::String, "ab"},
      {"empty", 16, "", TPValueType::String, ""},
      {"only a NUL", 16, "\0"s, TPValueType::String, ""},
      {"Windows-1252 bytes become UTF-8", 16, "\x80 \xE4\xFC\x9F", TPValueType::String,
       "\u20AC \u00E4\u00FC\u0178"},
      {"UTF-8 text", 17, "\xC3\xA4x", TPValueType::Utf8String, "\u00E4x"},
      {"UTF-8 cut at the first NUL", 17, "ok\0\xC3\xA4"s, TPValueType::Utf8String, "ok"},
      {"invalid UTF-8 becomes U+FFFD", 17, "a\xFF\xC3", TPValueType::Utf8String, "a\uFFFD\uFFFD"},
      {"empty UTF-8", 17, "", TPValueType::Utf8String, ""},
  };
  for (const Case& c : cases) {
    const ValuePtr value = ValueOf(Record(Head(c.type), LengthPayload(c.body)));
    ASSERT_NE(value, nullptr) << c.why;
    EXPECT_EQ(value->type, c.valueType) << c.why;
    EXPECT_EQ(value->GetText(), c.text) << c.why;
  }
}

TEST(TarnexGetValue, LargestTextBody) {
  std::string body(0x40400, 'q');
  // A different last byte shows that the text arrives up to its end and is not one byte short.
  body[0x40400 - 1] = 'z';
  const ValuePtr value = ValueOf(Record(Head(16), LengthPayload(body)));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->GetText(), body);
}

// These records read without error but hold nothing to show as a value. Callers must tell this
// from a failed read: the result is null and the reason says why.
TEST(TarnexGetValue, CodesWithoutValue) {
  struct Case {
    uint8_t type;
    uint8_t s0;
    std::string payload;
  };
  // Code 12 is given in host order because its big-endian form would already fail while reading.
  const Case cases[] = {
      {12, 0x80, LengthPayload("abc")}, {247, 0, "\0\0\0\1"s},           {248, 0, LengthPayload("xy")},
      {249, 0, "\1"},                   {253, 0, std::string(8, '\0')}, {254, 0, ""},
      {255, 0, ""},
  };
  for (const Case& c : cases) {
    TPNoValueReason reason = TPNoValueReason::None;
    EXPECT_EQ(ValueOf(Record(Head(c.type, c.s0), c.payload), &reason), nullptr) << int{c.type};
    EXPECT_EQ(reason, TPNoValueReason::NotAValueType) << int{c.type};
  }
}

TEST(TarnexGetValue, ReasonTexts) {
  // Having no reason gives an empty string and not a null pointer, so the result can be printed
  // without a check.
  EXPECT_STREQ(Tarnex::NoValueReasonText(TPNoValueReason::None), "");
  EXPECT_STREQ(Tarnex::NoValueReasonText(TPNoValueReason::Before1990), "before 1990");
  EXPECT_STREQ(Tarnex::NoValueReasonText(TPNoValueReason::NotAValueType), "not a value type");
  EXPECT_STREQ(Tarnex::NoValueReasonText(TPNoValueReason::MalformedBlock), "malformed block");
  EXPECT_STREQ(Tarnex::NoValueReasonText(TPNoValueReason::BigEndianBlock), "big-endian block");
  EXPECT_STREQ(Tarnex::NoValueReasonText(TPNoValueReason::NoMemory), "no memory");
}

// ---- Complex records (type 18) ----

TEST(TarnexGetValue, ComplexRecords) {
  const std::string samples = Samples16({100, -200, 300}, false);
  // 32 header bytes and three samples of 2 bytes make 38; the last case announces 40 and so
  // reaches past its body.
  const uint16_t exact = static_cast<uint16_t>(32 + samples.size());
  struct Case {
    const char* why;
    std::string body;  // host order, read with S0 bit 7
    uint8_t s2;
    TPValueType valueType;  // None: no value
    bool intermittent;
  };
  std::string continued = ComplexHost(5, 0, exact, 0, samples);
  // Byte 9 holds the bit fields. Its top bit marks a block that continues the one before;
  // ComplexHost leaves it clear with 0x25, and a block-time value then becomes intermittent.
  continued[9] = static_cast<char>(0x80);  // continued: no intermittent mark
  // S2 bit 5 turns an unknown kind into a float of 0.0, but only if the 32-byte header is
  // complete. A body of 31 bytes stays malformed with or without that bit.
  const Case cases[] = {
      {"a block-time value", continued, 0, TPValueType::BlockTime, false},
      {"a block that is not continued is intermittent", ComplexHost(5, 0, exact, 0, samples), 0,
       TPValueType::BlockTime, true},
      {"a spectrum", ComplexHost(7, 0, exact, 0, samples), 0, TPValueType::Spectrum, false},
      {"a body under 32 bytes", continued.substr(0, 31), 0, TPValueType::None, false},
      {"a body under 32 bytes with S2 bit 5", continued.substr(0, 31), 0x20, TPValueType::None, false},
      {"kind 9 makes nothing", ComplexHost(9, 0, exact, 0, samples), 0, TPValueType::None, false},
      {"kind 9 with S2 bit 5 is 0.0", ComplexHost(9, 0, exact, 0, samples), 0x20, TPValueType::Float, false},
      {"a block longer than its body", ComplexHost(5, 0, static_cast<uint16_t>(exact + 2), 0, samples), 0,
       TPValueType::None, false},
  };
  for (const Case& c : cases) {
    TPNoValueReason reason = TPNoValueReason::None;
    const ValuePtr value = ValueOf(Record(Head(18, 0x80, 0, c.s2), LengthPayload(c.body)), &reason, false);
    // None in the table stands for a null result here, unlike a status record, which is a real
    // value of type None.
    if (c.valueType == TPValueType::None) {
      EXPECT_EQ(value, nullptr) << c.why;
      EXPECT_EQ(reason, TPNoValueReason::MalformedBlock) << c.why;
      continue;
    }
    ASSERT_NE(value, nullptr) << c.why;
    EXPECT_EQ(value->type, c.valueType) << c.why;
    EXPECT_EQ((value->state & TPValueState::Intermittent) != 0, c.intermittent) << c.why;
    EXPECT_EQ(value->state & (1ull << 35), c.s2 ? (1ull << 35) : 0) << c.why;
    if (c.valueType == TPValueType::Float) {
      EXPECT_EQ(value->GetFloat(), 0.0f) << c.why;
    }
    if (c.valueType == TPValueType::BlockTime) {
      // Six data bytes with compression 0 are three samples.
      EXPECT_EQ(value->GetBlockSampleCount(), 3u) << c.why;
      const ValuePtr last(value->GetBlockLastValue());
      EXPECT_FLOAT_EQ(last->GetFloat(), 300 * 0.5f - 1.25f) << c.why;
    }
  }
}

// ---- Byte-order twins and repeated decoding ----

TEST(TarnexGetValue, ByteOrderTwinsGiveEqualValues) {
  const std::vector<int16_t> values = {5, -6, 7, 8};
  // The first of each pair is big-endian, the second the same content in host order. The status
  // bits are equal apart from bit 7 of the first byte, which must not reach the value.
  std::vector<std::pair<std::string, std::string>> twins;
  for (const Scalar& scalar : Scalars())
    twins.emplace_back(Record(Head(scalar.type, 0, 0x02, 0x40, 0x10), scalar.bigEndian),
                       Record(Head(scalar.type, 0x80, 0x02, 0x40, 0x10), HostOrder(scalar)));
  // The second text is valid Windows-1252 but not valid UTF-8, so code 17 has to replace its bytes
  // in the same way for both orders. The length prefix is built alike for both, as the byte-order
  // bit does not apply to it.
  for (const char* text : {"plain", "\xE4\xF6"}) {
    twins.emplace_back(Record(Head(16), LengthPayload(text)), Record(Head(16, 0x80), LengthPayload(text)));
    twins.emplace_back(Record(Head(17), LengthPayload(text)), Record(Head(17, 0x80), LengthPayload(text)));
  }
  for (const uint8_t kind : {5, 6, 7, 8}) {
    const uint8_t compression = kind == 6 ? 3 : 0;
    // Compression 3 uses four bytes per sample, so four 16-bit words make two samples. The block
    // length is 32 + 8 = 40 for each kind.
    const std::vector<int16_t> used = compression == 3 ? std::vector<int16_t>{5, 0, 6, 1} : values;
    const auto length = static_cast<uint16_t>(32 + 2 * used.size());
    // Kinds 5 and 6 pack their bit fields differently from 7 and 8, so the same host byte 0x25 has
    // two device forms. The field at 6 differs too: for 7 and 8 a stored 00 02 stays unswapped and
    // reads as 0x200.
    const uint8_t bits = kind <= 6 ? 0x54 : 0xA4;
    twins.emplace_back(
        Record(Head(18), LengthPayload(ComplexDevice(kind, compression, length, 2, Samples16(used, true), bits))),
        Record(Head(18, 0x80), LengthPayload(ComplexHost(kind, compression, length, kind <= 6 ? 2 : 0x200,
                                                         Samples16(used, false)))));
  }
  for (const auto& [big, little] : twins) {
    TPNoValueReason bigReason = TPNoValueReason::None;
    TPNoValueReason littleReason = TPNoValueReason::None;
    const ValuePtr a = ValueOf(big, &bigReason);
    const ValuePtr b = ValueOf(little, &littleReason);
    EXPECT_EQ(bigReason, littleReason) << int{big[20]};
    // Some scalar codes give no value. Both sides must then be null, and the reasons compared
    // above must agree.
    ASSERT_EQ(a == nullptr, b == nullptr) << int{big[20]};
    if (a) {
      EXPECT_TRUE(TarnexTest::SameValue(a.get(), b.get()))
          << int{static_cast<uint8_t>(big[20])} << "\n" << a->GetDebugText() << "\n" << b->GetDebugText();
    }
  }
}

TEST(TarnexGetValue, DecodingTwiceGivesEqualValuesAndLeavesTheStream) {
  const std::vector<std::string> records = {
      Record(Head(14), BigEndian(1.0f) + BigEndian(2.0f)),
      Record(Head(16), LengthPayload("twice")),
      Record(Head(18), LengthPayload(ComplexDevice(5, 0, 40, 1, Samples16({1, 2, 3, 4}, true), 0x54))),
  };
  for (const std::string& bytes : records) {
    Reading reading(bytes);
    ASSERT_TRUE(reading.ok);
    // Taken after reading, because the swap of a complex body happens in the stream's own memory.
    // From here on decoding must leave these bytes alone, or a second value from the same record
    // would differ.
    const std::string after(reinterpret_cast<const char*>(reading.stream.Memory()), bytes.size());
    const ValuePtr first = reading.Value(false);
    const ValuePtr second = reading.Value(false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(TPValue::IsEqual(first.get(), second.get()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reading.stream.Memory()), bytes.size()), after);
  }
}

}  // namespace
