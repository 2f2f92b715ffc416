/*
 * Checks that date and time patterns are expanded field by field from the current format settings.
 * Each case installs its own patterns with a ScopedFormatSettings and then calls DateToStr and
 * TimeToStr, which take no pattern themselves. The last test looks at the settings without such an
 * override.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "Common/Text/FormatSettings.h"
#include "support/TimeTestSupport.h"

namespace {

struct PatternCase {
  const char* date;
  const char* time;
  int hour;
  const char* expectedDate;
  const char* expectedTime;
};

TEST(FormatSettings, DateAndTimePatterns) {
  const PatternCase cases[] = {
      {"%d.%m.%Y", "%H:%M:%S", 14, "05.03.2024", "14:07:09"},
      {"%m/%d/%y", "%I:%M:%S %p", 14, "03/05/24", "02:07:09 PM"},
      {"%e/%m/%Y", "%I:%M:%S %p", 0, " 5/03/2024", "12:07:09 AM"},
      {"%D", "%I:%M %p", 12, "03/05/24", "12:07 PM"},
      {"%F", "%T", 9, "2024-03-05", "09:07:09"},
      {"%Ey %Od", "%R", 23, "24 05", "23:07"},
      {"%Y年%m月%d日", "%H時%M分", 8, "2024年03月05日", "08時07分"},
      {"%% %Q %", "%Z", 8, "% %Q %", "%Z"},  // unknown fields stay as written
  };
  // The date is fixed and so are minute 7 and second 9; the hour varies to reach the edges of the
  // 12-hour clock: 0 gives 12 AM, 12 gives 12 PM and 14 gives 02 PM.
  for (const PatternCase& c : cases) {
    TimeTest::ScopedFormatSettings settings({c.date, c.time, ".", "AM", "PM"});
    EXPECT_EQ(DateToStr(2024, 3, 5), c.expectedDate) << c.date;
    EXPECT_EQ(TimeToStr(c.hour, 7, 9), c.expectedTime) << c.time;
  }
}

// Every numeric field writes what printf's "%02d", "%2d" and "%d" write, in range and out of it.
TEST(FormatSettings, NumericFieldsAsPrintfWritesThem) {
  TimeTest::ScopedFormatSettings settings({"%Y|%y|%m|%d|%e", "%H|%I|%M|%S", ".", "AM", "PM"});
  for (const int v : {-123, -10, -5, 0, 5, 9, 10, 42, 99, 100, 123, 2024, 12345}) {
    char date[96];
    // The two-digit year keeps the sign of the remainder: -123 % 100 is -23, and 12345 gives 45.
    std::snprintf(date, sizeof date, "%d|%02d|%02d|%02d|%2d", v, v % 100, v, v, v);
    EXPECT_EQ(DateToStr(v, v, v), date) << v;
    // Negative values are compared for the date fields alone.
    if (v < 0) continue;
    char time[96];
    std::snprintf(time, sizeof time, "%02d|%02d|%02d|%02d", v, v % 12 == 0 ? 12 : v % 12, v, v);
    EXPECT_EQ(TimeToStr(v, v, v), time) << v;
  }
}

TEST(FormatSettings, UserLocaleIsReadOnce) {
  const TPFormatSettings& settings = GetFormatSettings();
  EXPECT_FALSE(settings.shortDateFormat.empty());
  EXPECT_FALSE(settings.longTimeFormat.empty());
  EXPECT_FALSE(settings.decimalSeparator.empty());
  // Equal addresses mean that a second call hands out the same object and not a fresh one.
  EXPECT_EQ(&settings, &GetFormatSettings());
}

}  // namespace
