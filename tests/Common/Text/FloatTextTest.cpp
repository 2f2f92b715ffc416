/*
 * Checks how floating-point numbers become text and are read back, and how text is read as a
 * 64-bit integer. The tests walk tables of inputs and expected results and print the row's text on
 * a mismatch. The float tests share a fixture that holds scoped format settings, because the
 * decimal separator comes from there. Text that cannot be read must give back the caller's
 * fallback.
 */
#include "Common/Text/FloatText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/TimeTestSupport.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr long double kFallback = -99;

class FloatTextTest : public ::testing::Test {
 protected:
  TimeTest::ScopedFormatSettings settings_;
};

TEST_F(FloatTextTest, GeneralFormatWith15Digits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1e20, "1E20"},
      {1.5e-5, "1.5E-5"},
      {0.0001, "0.0001"},           // the smallest fixed magnitude
      {0.00001, "1E-5"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
      {100, "100"},
      {123456789012345, "123456789012345"},  // 15 integer digits stay fixed
      {1e15, "1E15"},
      {999999999999999.9, "1E15"},  // rounds up into the next decade
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {1.23456789012345678e-10, "1.23456789012346E-10"},
      {-1e-300, "-1E-300"},
      {0, "0"},
      {-0.0, "0"},
      {std::nan(""), "NAN"},
      {kInf, "INF"},
      {-kInf, "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text) << c.text;
}

// 0.1f is really about 0.10000000149, so the limit of seven digits is what makes it read 0.1.
// 12345678 has eight integer digits and therefore switches to the exponent form, rounded to
// 1.234568E7.
TEST_F(FloatTextTest, GeneralFormatWith7Digits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {3.14159265f, "3.141593"},
      {123456.7f, "123456.7"},
      {1234567.0f, "1234567"},
      {12345678.0f, "1.234568E7"},
      {1e10f, "1E10"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStrF(c.value, 7), c.text) << c.text;
}

// Blanks around the number are accepted, but a tab or a blank inside it is not. The comparison is
// exact, so "1e-2" has to be read with the full precision of long double to equal 0.01L.
TEST_F(FloatTextTest, ReadsNumbers) {
  const struct {
    const char* text;
    long double value;
  } cases[] = {
      {"2.5", 2.5L},    {" 2.5 ", 2.5L},  {"-1E3", -1000.0L}, {"1e-2", 0.01L},   {"+7", 7.0L},
      {".5", 0.5L},     {"5.", 5.0L},     {"", kFallback},    {".", kFallback},  {"1e", kFallback},
      {"abc", kFallback}, {"1 2", kFallback}, {"\t2", kFallback}, {"2,5", kFallback}, {"1e5000", kFallback},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToFloatDef(c.text, kFallback), c.value) << c.text;
}

TEST_F(FloatTextTest, RegionalSeparator) {
  // Takes effect over the fixture's settings until the end of the test. With "," as separator,
  // "2.5" is no longer a number.
  TimeTest::ScopedFormatSettings comma({"%d.%m.%Y", "%H:%M:%S", ",", "", ""});
  EXPECT_EQ(FloatToStr(2.5), "2,5");
  EXPECT_EQ(FloatToStr(1.5e-5), "1,5E-5");
  EXPECT_EQ(StrToFloatDef("2,5", kFallback), 2.5L);
  EXPECT_EQ(StrToFloatDef("2.5", kFallback), kFallback);
}

// Leading blanks are skipped but a trailing one is refused, unlike in StrToFloatDef. Hexadecimal
// digits may fill all 64 bits and are taken as two's complement, so sixteen F give -1, while a
// decimal one above the maximum falls back.
TEST(StrToInt64Def, ReadsIntegers) {
  constexpr int64_t kFallbackInt = -99;
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {
      {"42", 42},
      {"  -17", -17},
      {"+5", 5},
      {"$FF", 255},
      {"0x10", 16},
      {"x1f", 31},
      {"-$10", -16},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", kFallbackInt},
      {"12 ", kFallbackInt},
      {"1.5", kFallbackInt},
      {"", kFallbackInt},
      {"-", kFallbackInt},
      {"$", kFallbackInt},
      {"0x", kFallbackInt},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToInt64Def(c.text, kFallbackInt), c.value) << c.text;
}

}  // namespace
