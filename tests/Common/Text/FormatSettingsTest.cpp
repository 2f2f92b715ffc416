#include <gtest/gtest.h>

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
  for (const PatternCase& c : cases) {
    TimeTest::ScopedFormatSettings settings({c.date, c.time, ".", "AM", "PM"});
    EXPECT_EQ(DateToStr(2024, 3, 5), c.expectedDate) << c.date;
    EXPECT_EQ(TimeToStr(c.hour, 7, 9), c.expectedTime) << c.time;
  }
}

TEST(FormatSettings, UserLocaleIsReadOnce) {
  const TPFormatSettings& settings = GetFormatSettings();
  EXPECT_FALSE(settings.shortDateFormat.empty());
  EXPECT_FALSE(settings.longTimeFormat.empty());
  EXPECT_FALSE(settings.decimalSeparator.empty());
  EXPECT_EQ(&settings, &GetFormatSettings());
}

}  // namespace
