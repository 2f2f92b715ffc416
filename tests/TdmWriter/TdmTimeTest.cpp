/*
 * Checks the conversion of calendar components to a TDM time and of such a time to text. A time is
 * a signed count of seconds since the start of 1904 plus a fraction in units of 2^-64 second.
 * Refused components give an empty optional, so the tests look for a value before reading it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "TdmWriter/TdmTime.h"

namespace TdmWriter {
namespace {

// One row for both component tests; the refusal table leaves the last two columns at 0 and does
// not compare them.
struct TimeCase {
  const char* why;
  uint32_t year, month, day, hour, minute, second;
  double milliseconds;
  int64_t seconds;
  uint64_t fraction;
};

// Half a second is 2^63 and a quarter 2^62. The start of 1970 lies 2082844800 s after the epoch.
// Before the epoch the seconds turn negative while the fraction still counts forward.
TEST(TdmTime, ComponentsGiveSecondsSince1904AndFraction) {
  const TimeCase cases[] = {
      {"the epoch itself", 1904, 1, 1, 0, 0, 0, 0.0, 0, 0},
      {"a known instant", 2022, 11, 4, 14, 37, 48, 0.0, 3750417468LL, 0},
      {"leap day, half a second", 2024, 2, 29, 23, 59, 59, 500.0, 3792095999LL, 1ULL << 63},
      {"a quarter second", 1970, 1, 1, 0, 0, 0, 250.0, 2082844800LL, 1ULL << 62},
      {"before the epoch", 1903, 12, 31, 23, 59, 59, 0.0, -1, 0},
      {"year one", 1, 1, 1, 0, 0, 0, 0.0, -60052752000LL, 0},
      {"the last second", 9999, 12, 31, 23, 59, 59, 0.0, 253402300799LL + 2082844800LL, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.why);
    const auto time = TimeFromComponents(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milliseconds);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->seconds, c.seconds);
    EXPECT_EQ(time->fraction, c.fraction);
  }
}

TEST(TdmTime, OneNanosecondReturnsToTheNanosecond) {
  // 12:00:00.000000001 as the export hands it over: 0 ms + 0 us * 0.001 + 1 ns * 0.000001.
  const auto time = TimeFromComponents(2020, 6, 1, 12, 0, 0, 1 * 0.000001);
  ASSERT_TRUE(time.has_value());
  // Back to nanoseconds: 18446744074 * 10^9 / 2^64 is a hair above 1 and rounds to 1.
  const long double ns = static_cast<long double>(time->fraction) * 1e9L / 0x1p64L;
  EXPECT_EQ(std::llroundl(ns), 1);
  EXPECT_EQ(time->fraction, 18446744074ULL);  // 2^64 / 10^9, rounded
}

TEST(TdmTime, ComponentsOutOfRangeAreRefused) {
  const TimeCase cases[] = {
      {"month 13", 2020, 13, 1, 0, 0, 0, 0.0, 0, 0},
      {"month 0", 2020, 0, 1, 0, 0, 0, 0.0, 0, 0},
      {"day 0", 2020, 1, 0, 0, 0, 0, 0.0, 0, 0},
      {"February 29 of a common year", 2023, 2, 29, 0, 0, 0, 0.0, 0, 0},
      {"February 29 of 1900", 1900, 2, 29, 0, 0, 0, 0.0, 0, 0},
      {"April 31", 2020, 4, 31, 0, 0, 0, 0.0, 0, 0},
      {"hour 24", 2020, 1, 1, 24, 0, 0, 0.0, 0, 0},
      {"minute 60", 2020, 1, 1, 0, 60, 0, 0.0, 0, 0},
      {"second 60", 2020, 1, 1, 0, 0, 60, 0.0, 0, 0},
      {"year 0", 0, 1, 1, 0, 0, 0, 0.0, 0, 0},
      {"year 10000", 10000, 1, 1, 0, 0, 0, 0.0, 0, 0},
      {"milliseconds negative", 2020, 1, 1, 0, 0, 0, -0.001, 0, 0},
      {"milliseconds 1000", 2020, 1, 1, 0, 0, 0, 1000.0, 0, 0},
      {"milliseconds NaN", 2020, 1, 1, 0, 0, 0, std::nan(""), 0, 0},
      {"milliseconds infinite", 2020, 1, 1, 0, 0, 0, INFINITY, 0, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(TimeFromComponents(c.year, c.month, c.day, c.hour, c.minute, c.second, c.milliseconds));
  }
  // The last double below 1000 is still accepted, here on a valid leap day.
  EXPECT_TRUE(TimeFromComponents(2024, 2, 29, 0, 0, 0, 999.9999999999999));
}

// The braces hold the fraction first and the seconds second, the reverse of TimeCase. One unit of
// 2^-64 is about 5.4e-20, so twenty digits are enough to tell neighbouring fractions apart.
TEST(TdmTime, TextHasTwentyFractionDigitsThatReadBack) {
  EXPECT_EQ(TimeText({1ULL << 63, 3792095999LL}), "2024-02-29T23:59:59.50000000000000000000");
  EXPECT_EQ(TimeText({0, 3750417468LL}), "2022-11-04T14:37:48.00000000000000000000");
  EXPECT_EQ(TimeText({0, -1}), "1903-12-31T23:59:59.00000000000000000000");
  EXPECT_EQ(TimeText({1, 0}), "1904-01-01T00:00:00.00000000000000000005");
  EXPECT_EQ(TimeText({~0ULL, 0}), "1904-01-01T00:00:00.99999999999999999995");
  // Every fraction reads back from its digits to the nearest 2^-64.
  for (const uint64_t fraction : {1ULL, 3ULL, 18446744074ULL, 1ULL << 63, ~0ULL, 0x123456789ABCDEFULL}) {
    const std::string text = TimeText({fraction, 0});
    const std::string digits = text.substr(text.find('.') + 1);
    ASSERT_EQ(digits.size(), 20u);
    // Twenty digits can exceed 64 bits, so they are read as two halves of ten and joined in 128
    // bits.
    const unsigned __int128 decimal =
        static_cast<unsigned __int128>(std::stoull(digits.substr(0, 10))) * 10000000000ULL +
        std::stoull(digits.substr(10));
    // round(decimal * 2^64 / 10^20) = round(decimal * 2^44 / 5^20)
    const unsigned __int128 fivePow20 = 95367431640625ULL;
    // The shortened form keeps the product below 2^111; a shift by 64 would overflow 128 bits.
    // Adding half the divisor rounds to nearest: the digits of fraction 1 give decimal 5, and (5 *
    // 2^44 + 47683715820312) / 5^20 is 1.42, cut to 1.
    const unsigned __int128 back = ((decimal << 44) + fivePow20 / 2) / fivePow20;
    EXPECT_EQ(static_cast<uint64_t>(back), fraction) << text;
  }
}

}  // namespace
}  // namespace TdmWriter
