/*
 * Checks the conversions between float and two compact formats, a 16-bit half and a three-byte
 * float, plus 16.16 fixed point to and from half. Bulk tests send bit patterns through OracleLines
 * to a script and compare its answers with the C++ results by position, so input and output order
 * must stay the same. Hand-written tables cover ties, overflow, denormals and wrapping with fixed
 * expectations. Small helpers turn the conversions' output pointers and byte arrays into plain
 * integers, which keeps the encoding checks bit-exact.
 */
#include "Common/Bytes/CompactFloat.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/Oracle.h"

namespace {

// Runs an oracle over hex patterns, one a line, and returns its output lines.
std::vector<std::string> OracleLines(const char* script, const char* mode, const std::vector<uint32_t>& patterns) {
  std::ostringstream input;
  input << std::hex;
  for (uint32_t p : patterns) input << p << '\n';
  const TestSupport::OracleResult oracle = TestSupport::RunOracle(script, {mode}, input.str());
  EXPECT_EQ(oracle.exitCode, 0) << oracle.output;
  std::vector<std::string> lines;
  std::istringstream output(oracle.output);
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), patterns.size());
  // The expectation above does not stop the test, so the size is forced to match and callers can
  // index a line for every pattern even after a short answer.
  lines.resize(patterns.size());
  return lines;
}

uint32_t Hex(const std::string& text) { return static_cast<uint32_t>(std::stoul(text, nullptr, 16)); }

uint16_t Half(float value) {
  uint16_t half = 0;
  FloatToHalf(&half, value);
  return half;
}

uint32_t Float24(float value) {
  uint8_t bytes[3];
  FloatToFloat24(bytes, value);
  // Byte 0 is the lowest, so 00 00 3F, the encoding of 1.0, becomes 0x3F0000, the form in which
  // patterns are compared with the script's.
  return bytes[0] | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16);
}

float FromFloat24(uint32_t pattern) {
  const uint8_t bytes[3] = {static_cast<uint8_t>(pattern), static_cast<uint8_t>(pattern >> 8),
                            static_cast<uint8_t>(pattern >> 16)};
  return Float24ToFloat(bytes);
}

float FloatOfBits(uint32_t bits) { return std::bit_cast<float>(bits); }

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Floats whose half is normal, below 65,520 (where Python refuses) and not an
// exact tie between two halves (where Python rounds to even, we round up).
TEST(CompactFloatHalf, RandomNormalValuesMatchPythonStruct) {
  std::mt19937 rng(17);
  std::vector<uint32_t> floats;
  while (floats.size() < 5000) {
    const uint32_t sign = (rng() & 1) << 31;
    // A half's exponent bias is 15 against a float's 127, so 113 becomes 113 - 112 = 1 and 142
    // becomes 30.
    const uint32_t exponent = 113 + rng() % 30;  // half exponents 1 to 30
    const uint32_t mantissa = rng() & 0x7FFFFF;
    // Going from 23 to 10 mantissa bits drops 13, and 0x1000 is exactly half of that 0x2000 step.
    if ((mantissa & 0x1FFF) == 0x1000) continue;
    // Exponent 142 stands for 2^15, and 32,768 x (1 + 0x7FF000 / 0x800000) = 65,520.
    if (exponent == 142 && mantissa >= 0x7FF000) continue;
    floats.push_back(sign | (exponent << 23) | mantissa);
  }
  const std::vector<std::string> halves = OracleLines("half.py", "pack", floats);
  for (size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(Half(FloatOfBits(floats[i])), Hex(halves[i])) << std::hex << "float bits " << floats[i];
  }
}

// Every finite half, decoded by Python: its value goes back to the same half,
// and its 16.16 value is the value times 65,536 truncated, modulo 2^32.
TEST(CompactFloatHalf, EveryFiniteHalfRoundTripsAndMatchesItsFixedValue) {
  std::vector<uint32_t> halves;
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // Exponent 31 holds infinities and NaNs; leaving out those 2,048 patterns keeps 63,488, with
    // both zeros and the denormals among them.
    if ((h & 0x7C00) != 0x7C00) halves.push_back(h);
  }
  const std::vector<std::string> lines = OracleLines("half.py", "unpack", halves);
  for (size_t i = 0; i < halves.size(); ++i) {
    std::istringstream line(lines[i]);
    std::string floatBits;
    int32_t fixed = 0;
    line >> floatBits >> fixed;
    const auto h = static_cast<uint16_t>(halves[i]);
    EXPECT_EQ(Half(FloatOfBits(Hex(floatBits))), h) << std::hex << "half " << h;
    EXPECT_EQ(HalfToFixed16(h), fixed) << std::hex << "half " << h;
  }
}

// Where the encoding differs from Python's (or Python has no answer).
TEST(CompactFloatHalf, RoundingOverflowAndSpecialValues) {
  struct Case {
    const char* what;
    float value;
    uint16_t half;
  };
  // 0x3F801000 is 1 + 2^-11, midway between the halves 0x3C00 and 0x3C01. Denormal halves count in
  // steps of 2^-24, so 1.9 steps are cut to 1.
  const Case cases[] = {
      {"an exact tie rounds up, not to even", FloatOfBits(0x3F801000), 0x3C01},
      {"a negative tie rounds away from zero", FloatOfBits(0xBF801000), 0xBC01},
      {"65,504 is the largest half", 65504.0f, 0x7BFF},
      {"just below 65,520 stays finite", FloatOfBits(0x477FEFFF), 0x7BFF},
      {"65,520 rounds up into infinity", 65520.0f, 0x7C00},
      {"-65,520 rounds down into -infinity", -65520.0f, 0xFC00},
      {"too large for the exponent", 1e6f, 0x7C00},
      {"infinity", kInf, 0x7C00},
      {"-infinity", -kInf, 0xFC00},
      {"NaN", kNaN, 0x7FFF},
      {"negative NaN", -kNaN, 0xFFFF},
      {"negative zero", -0.0f, 0x8000},
      {"a float denormal becomes zero", 1e-40f, 0x0000},
      {"a negative float denormal becomes -0", -1e-40f, 0x8000},
      {"a half denormal is truncated, not rounded", 1.9f * 0x1p-24f, 0x0001},
      {"just below the smallest normal half is truncated", FloatOfBits(0x387FFFFF), 0x03FF},
      {"far below the half range shifts out to zero", 1e-30f, 0x0000},
      {"the smallest normal float shifts out to -0", -std::numeric_limits<float>::min(), 0x8000},
  };
  for (const Case& c : cases) EXPECT_EQ(Half(c.value), c.half) << c.what;
}

TEST(CompactFloatHalf, FixedPointToHalf) {
  struct Case {
    int32_t fixed;
    uint16_t half;
  };
  // The input counts 1/65,536ths. A fixed value of 1 is 2^-16, or 256 denormal steps of 2^-24,
  // hence 0x0100.
  const Case cases[] = {
      {65536, 0x3C00},      // 1.0
      {-65536, 0xBC00},     // -1.0
      {98304, 0x3E00},      // 1.5
      {1, 0x0100},          // 2^-16, a half denormal
      {0x7FFFFFFF, 0x7800}, // rounds to 2^31 as a float: 32,768
      {0, 0x0000},
  };
  for (const Case& c : cases) {
    uint16_t half = 0;
    Fixed16ToHalf(&half, c.fixed);
    EXPECT_EQ(half, c.half) << "fixed " << c.fixed;
  }
}

// Exponents 30 and 31 reach 2^31 and beyond: the result wraps modulo 2^32.
TEST(CompactFloatHalf, FixedValuesWrapBeyond32Bits) {
  struct Case {
    uint16_t half;
    int32_t fixed;
  };
  // For these halves the fixed value is the 11-bit mantissa, hidden bit included, shifted left by
  // exponent - 9: 0x3C00 gives 0x400 << 6 = 65,536, and 0x7FFF gives 0x7FF << 22, whose low 32
  // bits are 0xFFC00000, or -4,194,304.
  const Case cases[] = {
      {0x3C00, 65536},
      {0xBC00, -65536},
      {0x7800, std::numeric_limits<int32_t>::min()},  // 32,768 x 65,536 = 2^31
      {0xF800, std::numeric_limits<int32_t>::min()},  // negating 2^31 stays 2^31
      {0x7C00, 0},                                    // 2^32 with exponent 31 read as a number
      {0x7FFF, -4194304},                             // 0x7FF << 22 = 0x1FFC00000
      {0xFFFF, 4194304},
  };
  for (const Case& c : cases) EXPECT_EQ(HalfToFixed16(c.half), c.fixed) << std::hex << "half " << c.half;
}

TEST(CompactFloat24, RandomFloatsMatchTheOracle) {
  std::mt19937 rng(23);
  // Seven mantissa bits are lost in encoding. The last four values sit on either side of a
  // rounding step: low bits of 0x40 are exactly half of 0x80, and 0x3F is just less.
  std::vector<uint32_t> floats = {0x3F800000, 0x80000000, 0x00000001, 0x00800000, 0x80800000, 0x7F7FFFFF,
                                  0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001, 0x20000000, 0x1FFFFFFF,
                                  0x5F7FFFC0, 0x5F7FFFBF, 0x3F808040, 0x3F80803F};
  for (int i = 0; i < 20000; ++i) floats.push_back(static_cast<uint32_t>(rng()));
  // Mantissas that round up and carry into the exponent.
  for (int i = 0; i < 500; ++i) floats.push_back((static_cast<uint32_t>(rng()) & 0xFF800000) | 0x7FFFC0);
  const std::vector<std::string> patterns = OracleLines("float24.py", "encode", floats);
  for (size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(Float24(FloatOfBits(floats[i])), Hex(patterns[i])) << std::hex << "float bits " << floats[i];
  }
}

TEST(CompactFloat24, RandomPatternsDecodeLikeTheOracle) {
  std::mt19937 rng(29);
  std::vector<uint32_t> patterns = {0x3F0000, 0x000000, 0x800000, 0x000001, 0x008000, 0x00FFFF,
                                    0x7F0000, 0xFF0000, 0x7F0001, 0xFFFFFF, 0x7EFFFF, 0x010000};
  for (int i = 0; i < 20000; ++i) patterns.push_back(static_cast<uint32_t>(rng()) & 0xFFFFFF);
  const std::vector<std::string> floats = OracleLines("float24.py", "decode", patterns);
  for (size_t i = 0; i < patterns.size(); ++i) {
    // Comparing bits rather than floats lets NaN results match and tells -0 from +0.
    EXPECT_EQ(std::bit_cast<uint32_t>(FromFloat24(patterns[i])), Hex(floats[i]))
        << std::hex << "pattern " << patterns[i];
  }
}

TEST(CompactFloat24, OneIsStoredLittleEndian) {
  // The filler makes a byte that is never written show up, since none of the expected bytes is
  // 0xAA.
  uint8_t bytes[3] = {0xAA, 0xAA, 0xAA};
  FloatToFloat24(bytes, 1.0f);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x00);
  EXPECT_EQ(bytes[2], 0x3F);
  EXPECT_EQ(Float24ToFloat(bytes), 1.0f);
}

}  // namespace
