// The equidistant exports' grid: the Interval read from a Parameter element, and grid times
// stepped within the 64-bit range.
#include "Morvane/Export/ExportGrid.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "Common/Xml/TPXMLConfig.h"

namespace Morvane {
namespace {

constexpr int64_t kSecond = kNsPerSecond;

TEST(ExportGrid, AMinusInsideTheDurationMakesTheIntervalNegative) {
  struct Case {
    const char* text;
    int64_t count;
  };
  const Case cases[] = {
      {"PT1S", kSecond},
      {"-PT1S", -kSecond},
      {"PT-1S", -kSecond},
      {"PT-1M", -60 * kSecond},
      {"PT-0.5S", -kSecond / 2},
      {"P-1D", -kNsPerDay},
      {"-PT-1S", -kSecond},
      // One minus anywhere in the duration makes the whole of it negative.
      {"P1DT-1H", -25 * 3'600 * kSecond},
      {"PT-0S", 0},
      // Forms that are no duration keep what the parser reads: whole seconds, a point in time.
      {"42", 42 * kSecond},
      {"-5", -5 * kSecond},
      {"2024-03-05T14:07:09Z", TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 0, 0, 0, true).count},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Common::TPXMLConfig document({});
    Common::TPXMLNode* parameter = document.GetNode(nullptr, "Converter/ASCII", true)->GetChild("Parameter", true);
    parameter->InternalSetAttribute("Interval", c.text, false);
    const SPExportInterval interval = ReadExportInterval(parameter);
    EXPECT_EQ(interval.fault, TPIntervalFault::None);
    EXPECT_EQ(interval.ns, c.count);
    EXPECT_EQ(interval.text, c.text);
  }
}

// An Interval the time reader does not take as it is meant keeps one minute, with why.
TEST(ExportGrid, AnIntervalThatCannotBeReadKeepsOneMinuteAndSaysWhy) {
  using enum TPIntervalFault;
  struct Case {
    const char* text;  // none: the attribute is missing
    TPIntervalFault fault;
    int64_t count;
  };
  const Case cases[] = {
      {nullptr, None, kDefaultExportInterval},
      {"P40000D", TooLong, kDefaultExportInterval},
      {"PT2562047H", TooLong, kDefaultExportInterval},
      {"P292Y", TooLong, kDefaultExportInterval},
      {"PT9223372036S", TooLong, kDefaultExportInterval},
      {"PT-2562047H", TooLong, kDefaultExportInterval},
      {"-PT2562048H", TooLong, kDefaultExportInterval},
      // The day count's limit: 32,767 whole days and a part of a day are read, 32,768 days not.
      {"P32767DT23H59M59.999999999S", None, 32'768 * kNsPerDay - 1},
      {"P32768D", TooLong, kDefaultExportInterval},
      {"P89Y", None, 89 * 365 * kNsPerDay},
      {"P90Y", TooLong, kDefaultExportInterval},
      // Seconds within the days but above the reader's largest number.
      {"PT2147483647S", None, 2'147'483'647 * kSecond},
      {"PT2147483648S", NumberTooLarge, kDefaultExportInterval},
      {" PT-1S", Blank, kDefaultExportInterval},
      {"PT5S ", Blank, kDefaultExportInterval},
      {" 42", Blank, kDefaultExportInterval},
      {"pt-1s", LowerCase, kDefaultExportInterval},
      {"-pt1s", LowerCase, kDefaultExportInterval},
      {"PT1m", LowerCase, kDefaultExportInterval},
      {"PT0,5S", Comma, kDefaultExportInterval},
      // What the reader would pass over: a number without its letter, a fraction outside the
      // seconds, parts out of order, other characters.
      {"PT1H30", NoDuration, kDefaultExportInterval},
      {"PT1.5M", NoDuration, kDefaultExportInterval},
      {"PT1S1M", NoDuration, kDefaultExportInterval},
      {"PT1H1D", NoDuration, kDefaultExportInterval},
      {"P1Y1Y", NoDuration, kDefaultExportInterval},
      {"PT1HT1M", NoDuration, kDefaultExportInterval},
      {"PT--1S", NoDuration, kDefaultExportInterval},
      {"PT+1S", NoDuration, kDefaultExportInterval},
      {"P", NoDuration, kDefaultExportInterval},
      {"x", NoDuration, kDefaultExportInterval},
      {"", NoDuration, kDefaultExportInterval},
      {"  ", NoDuration, kDefaultExportInterval},
      // Refused by the exports, not unreadable: zero and a minus.
      {"P1DT", None, kNsPerDay},
      {"P1Y2M3DT4H5M6.5S", None, ((425 + 3) * 24 * 3'600 + 4 * 3'600 + 5 * 60 + 6) * kSecond + kSecond / 2},
      {"PT", None, 0},
      {"-P", None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    Common::TPXMLConfig document({});
    Common::TPXMLNode* parameter = document.GetNode(nullptr, "Converter/ASCII", true)->GetChild("Parameter", true);
    if (c.text) parameter->InternalSetAttribute("Interval", c.text, false);
    const SPExportInterval interval = ReadExportInterval(parameter);
    EXPECT_EQ(interval.fault, c.fault);
    EXPECT_EQ(interval.ns, c.count);
    EXPECT_EQ(interval.text, c.text ? c.text : "");
  }
}

TEST(ExportGrid, StepsStayWithinTheSixtyFourBitCount) {
  TPUTCTime like = TPUTCTime::FromParts(2025, 1, 1, 0, 0, 0, 0, 0, 0, true);
  ASSERT_TRUE(like.SetZone(60, 60));
  like.displayMode = TPUTCTime::DisplayStoredZone;
  struct Case {
    const char* why;
    int64_t count;
    int64_t ns;
    int64_t expected;
  };
  const Case cases[] = {
      {"a second on", like.count, kSecond, like.count + kSecond},
      {"more than 3,650 days on", like.count, 4'000 * kNsPerDay, like.count + 4'000 * kNsPerDay},
      {"more than 3,650 days back", like.count, -4'000 * kNsPerDay, like.count - 4'000 * kNsPerDay},
      {"beyond the largest count", like.count, INT64_MAX, INT64_MAX},
      {"below the smallest count", -like.count, INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TPUTCTime from = like;
    from.count = c.count;
    const TPUTCTime stepped = GridStep(from, c.ns);
    EXPECT_EQ(stepped.count, c.expected);
    EXPECT_EQ(stepped.flags, like.flags);
    EXPECT_EQ(stepped.zone, like.zone);
    EXPECT_EQ(stepped.daylight, like.daylight);
    EXPECT_EQ(stepped.displayMode, like.displayMode);
  }
}

}  // namespace
}  // namespace Morvane
