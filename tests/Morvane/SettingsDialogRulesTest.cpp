// The escaped form of separator and affix texts, and the interval a dialog shows.
#include "Morvane/SettingsDialogRules.h"

#include <gtest/gtest.h>

using namespace Morvane;

namespace {

struct EscapeRow {
  std::string stored;
  std::string shown;
};

// Each row is checked in both directions. A stored backslash and line feed become four characters,
// two for each. Bytes without an escape, such as 0x01 or those of a UTF-8 letter, pass unchanged.
TEST(SettingsDialogRules, EachControlCharacterAndTheBackslashHaveOneEscape) {
  const EscapeRow rows[] = {
      {"\n", "\\n"},         {"\r", "\\r"},          {"\t", "\\t"},       {"\a", "\\a"},
      {"\b", "\\b"},         {"\v", "\\v"},          {"\f", "\\f"},       {"\\", "\\\\"},
      {"\r\n", "\\r\\n"},    {";", ";"},             {"", ""},            {"C:\\new", "C:\\\\new"},
      {"a\tb\\t", "a\\tb\\\\t"}, {"\\\n", "\\\\\\n"}, {"ä\x01", "ä\x01"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(EscapeText(row.stored), row.shown) << row.shown;
    EXPECT_EQ(UnescapeText(row.shown), row.stored) << row.shown;
  }
}

TEST(SettingsDialogRules, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  // The counter is an int because an unsigned char could never reach 256. Zero is left out.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  // Doubling the text also puts byte 255 directly before byte 1.
  all += all;
  EXPECT_EQ(UnescapeText(EscapeText(all)), all);
}

// Only unescaping is checked, since typed text need not be what EscapeText produces: a typed \x
// reads back as \x, but escaping that gives \\x.
TEST(SettingsDialogRules, TypedTextsKeepTheirMeaning) {
  const EscapeRow rows[] = {
      {";\r\n", ";\\r\\n"},  // typed escapes become the characters
      {"\\x", "\\x"},        // a backslash before another letter stays
      {"a\\", "a\\"},        // and so does one at the end
      {"\\\n", "\\\\\\n"},   // "\\" first, then "\n": one left-to-right scan
      {"\\n", "\\\\n"},
      {"\\", "\\\\"},
  };
  for (const auto& row : rows) EXPECT_EQ(UnescapeText(row.shown), row.stored) << row.shown;
}

// The interval is in nanoseconds; units 0 to 4 are microseconds, milliseconds, seconds, minutes
// and hours.
struct IntervalRow {
  int64_t interval;
  int32_t value;
  size_t unit;
};

// 90 s is no whole number of minutes, so it stays 90 in unit 2. Zero, negative values, fractions
// of a microsecond and counts above 1,000,000 fall back to 1 second.
TEST(SettingsDialogRules, ShownIntervalTakesTheLargestWholeUnitOrOneSecond) {
  constexpr int64_t kSecond = 1'000'000'000;
  const IntervalRow rows[] = {
      {90 * kSecond, 90, 2},
      {2 * 3600 * kSecond, 2, 4},
      {1'500'000, 1500, 0},
      {60 * kSecond, 1, 3},
      {1'000, 1, 0},
      {999, 1, 2},
      {500, 1, 2},
      {0, 1, 2},
      {-60 * kSecond, 1, 2},
      {1'000'001LL * 60 * kSecond, 1, 2},
      {1'000'000LL * 3600 * kSecond, 1'000'000, 4},
      {1'000'001'000, 1, 2},  // 1,000,001 us: too many microseconds
      {1'234'567, 1, 2},
  };
  for (const auto& row : rows) {
    const SPIntervalDisplay shown = ShownInterval(row.interval);
    EXPECT_EQ(shown.value, row.value) << row.interval;
    EXPECT_EQ(shown.unit, row.unit) << row.interval;
  }
  // The largest shown value in hours is 3.6e18 ns, which still fits a signed 64-bit integer.
  EXPECT_EQ(IntervalOfShown(1'000'000, 4), 1'000'000LL * 3600 * kSecond);
  EXPECT_EQ(IntervalOfShown(7, 1), 7'000'000);
}

}  // namespace
