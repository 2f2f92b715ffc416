/*
 * Checks two CRC updates, in-place byte swaps, a bit-field rearrangement and saturating number
 * conversions. The CRC tests compare against slow reference loops, fixed check values and a
 * script, and also chain partial updates, since a call can start from the register left by the one
 * before. The bit-field tests run both directions on the same word and expect the original back.
 * Conversion results are computed while the case tables are built, so a row holds the actual
 * value, the expected value and a label that names the failing case. Random data comes from fixed
 * seeds, which makes a failure repeatable.
 */
#include "Common/Bytes/SwapAndConvert.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/Oracle.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes RandomBytes(std::mt19937& rng, size_t count) {
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

uint16_t Crc16(const Bytes& data, uint16_t start = kCrc16Start) {
  return Crc16Update(data.data(), static_cast<int32_t>(data.size()), start);
}

uint32_t Crc32(const Bytes& data, uint32_t start = kCrc32Start) {
  return Crc32Update(data.data(), static_cast<int32_t>(data.size()), start);
}

// The plain table CRC-32 register update, byte by byte, as a reference for
// the zlib-based one.
uint32_t TableCrc32(const Bytes& data, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0xEDB88320 is the CRC-32 polynomial with its bits reversed, so the register shifts right
      // and bit 0 decides on the XOR.
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Register in, register out: there is no inversion before or after the loop, so the result can
  // serve directly as the next start value.
  for (uint8_t b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The CRC-16 register update, one bit at a time, as a reference for the table-driven one.
uint16_t BitwiseCrc16(const Bytes& data, uint16_t crc) {
  for (uint8_t b : data) {
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    // The byte enters at the low end only after the eight shifts, so it reaches the feedback while
    // later bytes are processed. From register 0, a single byte 0x5A just leaves 0x005A; two more
    // zero bytes are needed to push a message right through.
    crc = static_cast<uint16_t>(crc ^ b);
  }
  return crc;
}

TEST(SwapAndConvertCrc, CheckValues) {
  struct Case {
    Bytes data;
    uint16_t crc16;
    uint32_t crc32;
  };
  // The CRC-32 column has no final inversion: 0x340BC6D9 is the complement of 0xCBF43926, the
  // usual CRC-32 check value for these nine digits.
  const Case cases[] = {
      {BytesOf("123456789"), 0xA69D, 0x340BC6D9},
      {BytesOf("abc"), 0xD278, 0xCADBBE3D},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc16(c.data), c.crc16);
    EXPECT_EQ(Crc32(c.data), c.crc32);
  }
  // Two zero bytes after the message give CRC-16/AUG-CCITT.
  EXPECT_EQ(Crc16(BytesOf(std::string("123456789\0\0", 11))), 0xE5CC);
}

TEST(SwapAndConvertCrc, NothingToReadReturnsTheStartValue) {
  const uint8_t byte = 0x5A;
  // A negative length has to count as empty; turned into an unsigned size it would run far past
  // this single byte.
  for (int32_t length : {0, -1, std::numeric_limits<int32_t>::min()}) {
    EXPECT_EQ(Crc16Update(&byte, length, 0x1234), 0x1234);
    EXPECT_EQ(Crc32Update(&byte, length, 0x12345678u), 0x12345678u);
  }
  // zlib would answer 0 for a null buffer whatever the start value.
  EXPECT_EQ(Crc16Update(nullptr, 5, 0x1234), 0x1234);
  EXPECT_EQ(Crc32Update(nullptr, 5, 0x12345678u), 0x12345678u);
}

// Every length up to a few eight-byte steps and their rests, from several start values.
TEST(SwapAndConvertCrc, Crc16EqualsTheBitwiseUpdate) {
  std::mt19937 rng(11);
  for (const uint16_t start : {kCrc16Start, uint16_t{0}, uint16_t{0x8D3A}}) {
    for (size_t length = 0; length <= 40; ++length) {
      SCOPED_TRACE(testing::Message() << "start " << start << " length " << length);
      const Bytes data = RandomBytes(rng, length);
      EXPECT_EQ(Crc16(data, start), BitwiseCrc16(data, start));
    }
  }
}

TEST(SwapAndConvertCrc, ChainedPiecesGiveTheWholeAtEveryAlignment) {
  std::mt19937 rng(7);
  // Eight spare bytes let a 64-byte window start at eight consecutive addresses, which covers
  // every alignment modulo 8 wherever the vector's storage begins.
  const Bytes storage = RandomBytes(rng, 64 + 8);
  for (size_t offset = 0; offset < 8; ++offset) {
    // The copy gives the expected CRCs in one call; the pieces below are read in place at the
    // offset, because a copy would lose the alignment under test.
    const Bytes whole(storage.begin() + offset, storage.begin() + offset + 64);
    const uint16_t crc16 = Crc16(whole);
    const uint32_t crc32 = Crc32(whole);
    for (size_t split = 0; split <= whole.size(); ++split) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " split " << split);
      const uint8_t* first = storage.data() + offset;
      const auto firstLength = static_cast<int32_t>(split);
      const auto restLength = static_cast<int32_t>(whole.size() - split);
      EXPECT_EQ(Crc16Update(first + split, restLength, Crc16Update(first, firstLength, kCrc16Start)), crc16);
      EXPECT_EQ(Crc32Update(first + split, restLength, Crc32Update(first, firstLength, kCrc32Start)), crc32);
    }
  }
}

TEST(SwapAndConvertCrc, Crc32MatchesTheTableUpdateFromAnyStart) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    const Bytes data = RandomBytes(rng, rng() % 300);
    // zlib's crc32 inverts the register on entry and on exit, so random start values show whether
    // that is undone for other registers than the usual start.
    const uint32_t start = static_cast<uint32_t>(rng());
    EXPECT_EQ(Crc32(data, start), TableCrc32(data, start)) << "buffer " << i;
  }
}

TEST(SwapAndConvertCrc, RandomBuffersMatchTheOracle) {
  std::mt19937 rng(3);
  std::vector<Bytes> buffers;
  std::ostringstream input;
  input << std::hex << std::setfill('0');
  for (int i = 0; i < 300; ++i) {
    // The first buffer is empty and goes to the script as a blank line, which must still produce
    // an answer.
    buffers.push_back(RandomBytes(rng, i == 0 ? 0 : rng() % 3000));
    // setw lasts for one output only, so it is repeated for each byte; unsigned keeps a uint8_t
    // from being printed as a character. Byte 0x05 becomes 05.
    for (uint8_t b : buffers.back()) input << std::setw(2) << unsigned{b};
    input << '\n';
  }
  const TestSupport::OracleResult oracle = TestSupport::RunOracle("crc.py", {}, input.str());
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;

  std::istringstream output(oracle.output);
  output >> std::hex;
  for (const Bytes& message : buffers) {
    unsigned augmented = 0;
    uint32_t jam = 0;
    ASSERT_TRUE(output >> augmented >> jam);
    Bytes padded = message;
    padded.insert(padded.end(), {0, 0});
    EXPECT_EQ(Crc16(padded), augmented) << "length " << message.size();
    EXPECT_EQ(Crc32(message), jam) << "length " << message.size();
  }
}

// Fills the value with bytes 1..N, swaps, and checks the reversal and the result.
template <typename T, typename Swap>
void ExpectReversed(Swap swap) {
  T value;
  uint8_t bytes[sizeof(T)];
  // Distinct bytes expose a wrong position, and memcpy keeps the check free of host byte order:
  // for four bytes, 1 2 3 4 has to become 4 3 2 1.
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  std::memcpy(&value, bytes, sizeof(T));
  EXPECT_EQ(swap(&value), &value);
  std::memcpy(bytes, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) EXPECT_EQ(bytes[i], sizeof(T) - i) << sizeof(T) << " bytes, byte " << i;
}

TEST(SwapAndConvertSwap, EveryOverloadReversesItsBytes) {
  ExpectReversed<int16_t>(SwapInt16);
  ExpectReversed<uint16_t>(SwapUInt16);
  ExpectReversed<int32_t>(SwapInt32);
  ExpectReversed<uint32_t>(SwapUInt32);
  ExpectReversed<float>(SwapFloat);
  ExpectReversed<int64_t>(SwapInt64);
  ExpectReversed<double>(SwapDouble);
}

// Device bytes in, the word after SwapBitFields(false, ...) out.
TEST(SwapAndConvertBitFields, DeviceWordsToHostFields) {
  struct Case {
    const char* what;
    Bytes device;
    int width;
    // Widths taken from the top of the device word downwards; the first lands in the lowest host
    // bits.
    std::vector<int> fields;
    uint32_t host;
  };
  // 0xB3 is 10 110011: the top 10 goes to bits 0-1, and 110011 (0x33) shifted left by two gives
  // 0xCC, together 0xCE. In the same way 0xABCD as 4 + 12 puts 0xA lowest and 0xBCD above it. Once
  // the widths add up to the word, a later entry such as 99 changes nothing.
  const Case cases[] = {
      {"top two bits to bits 0-1, low six to bits 2-7", {0xB3}, 8, {2, 6}, 0xCE},
      {"a field list that goes on after the word is full", {0xB3}, 8, {2, 6, 99}, 0xCE},
      {"16-bit big-endian word 0xABCD as 4 + 12", {0xAB, 0xCD}, 16, {4, 12}, 0xBCDA},
      {"32-bit word 0x12345678 as 8 + 8 + 16", {0x12, 0x34, 0x56, 0x78}, 32, {8, 8, 16}, 0x56783412},
      {"one 32-bit field is a plain byte swap", {0x12, 0x34, 0x56, 0x78}, 32, {32}, 0x12345678},
      {"a width other than 8 and 16 counts as 32", {0x12, 0x34, 0x56, 0x78}, 24, {32}, 0x12345678},
      {"single bits", {0x80}, 8, {1, 1, 1, 1, 1, 1, 1, 1}, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes word = c.device;
    word.push_back(0xEE);  // the byte after the word stays as it is
    ASSERT_TRUE(SwapBitFields(false, word.data(), c.width, c.fields));
    uint32_t host = 0;
    // Fills the low bytes of a zeroed word, so 8- and 16-bit results compare directly with the
    // expected number on a little-endian machine.
    std::memcpy(&host, word.data(), c.device.size());
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(word.back(), 0xEE);
    ASSERT_TRUE(SwapBitFields(true, word.data(), c.width, c.fields));
    EXPECT_EQ(Bytes(word.begin(), word.end() - 1), c.device);
  }
}

TEST(SwapAndConvertBitFields, ArgumentFormTakesTheWidthsInOrder) {
  uint8_t value = 0xB3;
  EXPECT_TRUE(SwapBitFields(false, &value, 8, 2, 6));
  EXPECT_EQ(value, 0xCE);
}

TEST(SwapAndConvertBitFields, EachDirectionUndoesTheOther) {
  std::mt19937 rng(5);
  for (int width : {8, 16, 32}) {
    for (int i = 0; i < 200; ++i) {
      std::vector<int> fields;
      for (int used = 0; used < width; used += fields.back()) {
        // Each width is between 1 and what is left, so the list ends exactly on the word size: at
        // width 8, a first 3 leaves 1 to 5 for the next.
        fields.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(width - used)));
      }
      const uint32_t original = static_cast<uint32_t>(rng());
      for (bool toDevice : {false, true}) {
        uint32_t value = original;
        ASSERT_TRUE(SwapBitFields(toDevice, &value, width, fields));
        ASSERT_TRUE(SwapBitFields(!toDevice, &value, width, fields));
        // All 32 bits are compared, so for widths 8 and 16 a lasting change to the bytes beyond
        // the word would also fail.
        EXPECT_EQ(value, original) << "width " << width << " case " << i;
      }
    }
  }
}

TEST(SwapAndConvertBitFields, ListsThatDoNotFillTheWordLeaveItUntouched) {
  // Sums of 7, 8, 8, 10 and 0. The second and third reach 8 yet are refused for holding a zero or
  // a negative width, and {4, 6} steps over 8 without meeting it.
  const std::vector<int> lists[] = {{2, 5}, {0, 8}, {-1, 9}, {4, 6}, {}};
  for (const std::vector<int>& fields : lists) {
    uint8_t value = 0xB3;
    EXPECT_FALSE(SwapBitFields(false, &value, 8, fields)) << fields.size() << " fields";
    EXPECT_EQ(value, 0xB3);
  }
}

// Lets table rows pass a literal to a converter that reads through a pointer. S is deduced from
// both arguments, so the literal's type must match the converter's exactly, hence int64_t{-5} and
// 1.5f. For a by-value converter this deduction fails and the overload below is chosen.
template <typename R, typename S>
R Call(R (*convert)(const S*), S value) {
  return convert(&value);
}

template <typename R, typename S>
R Call(R (*convert)(S), S value) {
  return convert(value);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr double kDoubleMax = std::numeric_limits<double>::max();

TEST(SwapAndConvertSat, IntegerTargetsAtTheirLimits) {
  struct Case {
    const char* what;
    int64_t result;
    int64_t expected;
  };
  // Signed targets are clipped to minus the maximum, one above the type's minimum, so the range is
  // symmetric. -32767.5 would tie to even at -32768, which lies outside it, so -32767 is expected.
  // NaN gives the target's upper limit. Just under 2^63 doubles lie 1,024 apart, so the largest
  // below it is 2^63 - 1,024, or kInt64Max - 1023.
  const Case cases[] = {
      {"DoubleToInt16Sat -32768 stops one above the minimum", Call(DoubleToInt16Sat, -32768.0), -32767},
      {"DoubleToInt16Sat 2.5 ties to even", Call(DoubleToInt16Sat, 2.5), 2},
      {"DoubleToInt16Sat 3.5 ties to even", Call(DoubleToInt16Sat, 3.5), 4},
      {"DoubleToInt16Sat -2.5 ties to even", Call(DoubleToInt16Sat, -2.5), -2},
      {"DoubleToInt16Sat 32767.6", Call(DoubleToInt16Sat, 32767.6), 32767},
      {"DoubleToInt16Sat -32767.5", Call(DoubleToInt16Sat, -32767.5), -32767},
      {"DoubleToInt16Sat -inf", Call(DoubleToInt16Sat, -kInf), -32767},
      {"DoubleToInt16Sat NaN", Call(DoubleToInt16Sat, kNaN), 32767},
      {"Int64ToInt16Sat -32768", Call(Int64ToInt16Sat, int64_t{-32768}), -32767},
      {"Int64ToInt16Sat 32768", Call(Int64ToInt16Sat, int64_t{32768}), 32767},
      {"Int64ToInt16Sat INT64_MIN", Call(Int64ToInt16Sat, std::numeric_limits<int64_t>::min()), -32767},
      {"Int64ToInt16Sat -5", Call(Int64ToInt16Sat, int64_t{-5}), -5},
      {"FloatToInt32Sat 2^31", Call(FloatToInt32Sat, 0x1p31f), 2147483647},
      {"FloatToInt32Sat -2^31", Call(FloatToInt32Sat, -0x1p31f), -2147483647},
      {"FloatToInt32Sat largest float below 2^31", Call(FloatToInt32Sat, 2147483520.0f), 2147483520},
      {"FloatToInt32Sat 1.5", Call(FloatToInt32Sat, 1.5f), 2},
      {"FloatToInt32Sat NaN", Call(FloatToInt32Sat, std::numeric_limits<float>::quiet_NaN()), 2147483647},
      {"DoubleToInt32Sat 2147483647.5 rounds past the limit", Call(DoubleToInt32Sat, 2147483647.5), 2147483647},
      {"DoubleToInt32Sat 2147483646.5", Call(DoubleToInt32Sat, 2147483646.5), 2147483646},
      {"DoubleToInt32Sat -2^31", Call(DoubleToInt32Sat, -0x1p31), -2147483647},
      {"DoubleToInt32Sat NaN", Call(DoubleToInt32Sat, kNaN), 2147483647},
      {"Int64ToInt32Sat -2^31", Call(Int64ToInt32Sat, int64_t{-2147483648LL}), -2147483647},
      {"Int64ToInt32Sat 2^31", Call(Int64ToInt32Sat, int64_t{2147483648LL}), 2147483647},
      {"FloatToUInt32Sat 2^32", Call(FloatToUInt32Sat, 0x1p32f), 4294967295},
      {"FloatToUInt32Sat largest float below 2^32", Call(FloatToUInt32Sat, 4294967040.0f), 4294967040},
      {"FloatToUInt32Sat -0.4", Call(FloatToUInt32Sat, -0.4f), 0},
      {"FloatToUInt32Sat -1", Call(FloatToUInt32Sat, -1.0f), 0},
      {"FloatToUInt32Sat 4.5", Call(FloatToUInt32Sat, 4.5f), 4},
      {"FloatToUInt32Sat -inf", Call(FloatToUInt32Sat, -std::numeric_limits<float>::infinity()), 0},
      {"FloatToUInt32Sat NaN", Call(FloatToUInt32Sat, std::numeric_limits<float>::quiet_NaN()), 4294967295},
      {"FloatToInt64Sat 2^63", Call(FloatToInt64Sat, 0x1p63f), kInt64Max},
      {"FloatToInt64Sat -2^63", Call(FloatToInt64Sat, -0x1p63f), -kInt64Max},
      {"FloatToInt64Sat 2^62", Call(FloatToInt64Sat, 0x1p62f), int64_t{1} << 62},
      {"FloatToInt64Sat NaN", Call(FloatToInt64Sat, std::numeric_limits<float>::quiet_NaN()), kInt64Max},
      {"DoubleToInt64Sat 2^63", Call(DoubleToInt64Sat, 0x1p63), kInt64Max},
      {"DoubleToInt64Sat largest double below 2^63", Call(DoubleToInt64Sat, 0x1.fffffffffffffp62), kInt64Max - 1023},
      {"DoubleToInt64Sat -2^63", Call(DoubleToInt64Sat, -0x1p63), -kInt64Max},
      {"DoubleToInt64Sat 1e300", Call(DoubleToInt64Sat, 1e300), kInt64Max},
      {"DoubleToInt64Sat NaN", Call(DoubleToInt64Sat, kNaN), kInt64Max},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

TEST(SwapAndConvertSat, FloatingTargetsAtTheirLimits) {
  constexpr long double kLongNaN = std::numeric_limits<long double>::quiet_NaN();
  struct Case {
    const char* what;
    // A double holds every float exactly, so the float converters' results lose nothing here.
    double result;
    double expected;
  };
  // DoubleToFloatSat clips infinities like other values beyond the limits. NaN differs by target:
  // the two float converters give the lowest float, while LongDoubleToDoubleSat gives the largest
  // double. The 1e4000L rows need a long double with a wider exponent range than double.
  const Case cases[] = {
      {"DoubleToFloatSat 1e300", Call(DoubleToFloatSat, 1e300), kFloatMax},
      {"DoubleToFloatSat -1e300", Call(DoubleToFloatSat, -1e300), -kFloatMax},
      {"DoubleToFloatSat inf", Call(DoubleToFloatSat, kInf), kFloatMax},
      {"DoubleToFloatSat -inf", Call(DoubleToFloatSat, -kInf), -kFloatMax},
      {"DoubleToFloatSat NaN", Call(DoubleToFloatSat, kNaN), -kFloatMax},
      {"DoubleToFloatSat just above FLT_MAX", Call(DoubleToFloatSat, std::nextafter(double{kFloatMax}, kInf)), kFloatMax},
      {"DoubleToFloatSat 0.1 passes through", Call(DoubleToFloatSat, 0.1), 0.1f},
      {"LongDoubleToFloatSat 1e4000", Call(LongDoubleToFloatSat, 1e4000L), kFloatMax},
      {"LongDoubleToFloatSat -1e4000", Call(LongDoubleToFloatSat, -1e4000L), -kFloatMax},
      {"LongDoubleToFloatSat NaN", Call(LongDoubleToFloatSat, kLongNaN), -kFloatMax},
      {"LongDoubleToFloatSat 1.5 passes through", Call(LongDoubleToFloatSat, 1.5L), 1.5},
      {"LongDoubleToDoubleSat 1e4000", Call(LongDoubleToDoubleSat, 1e4000L), kDoubleMax},
      {"LongDoubleToDoubleSat -1e4000", Call(LongDoubleToDoubleSat, -1e4000L), -kDoubleMax},
      {"LongDoubleToDoubleSat just above DBL_MAX", Call(LongDoubleToDoubleSat, kDoubleMax * 1.0000001L), kDoubleMax},
      {"LongDoubleToDoubleSat NaN", Call(LongDoubleToDoubleSat, kLongNaN), kDoubleMax},
      {"LongDoubleToDoubleSat 0.1 passes through", Call(LongDoubleToDoubleSat, 0.1L), static_cast<double>(0.1L)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

}  // namespace
