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
    const char* text;  // none: the attribute is missing
    bool read;
    int64_t count;
  };
  const Case cases[] = {
      {"PT1S", true, kSecond},
      {"-PT1S", true, -kSecond},
      {"PT-1S", true, -kSecond},
      {"PT-1M", true, -60 * kSecond},
      {"PT-0.5S", true, -kSecond / 2},
      {"P-1D", true, -kNsPerDay},
      {"-PT-1S", true, -kSecond},
      // One minus anywhere in the duration makes the whole of it negative.
      {"P1DT-1H", true, -25 * 3'600 * kSecond},
      {"PT-0S", true, 0},
      // Forms that are no duration keep what the parser reads: whole seconds, a point in time.
      {"42", true, 42 * kSecond},
      {"-5", true, -5 * kSecond},
      {"2024-03-05T14:07:09Z", true, TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 0, 0, 0, true).count},
      {"x", false, 0},
      {"", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    Common::TPXMLConfig document({});
    Common::TPXMLNode* parameter = document.GetNode(nullptr, "Converter/ASCII", true)->GetChild("Parameter", true);
    if (c.text) parameter->InternalSetAttribute("Interval", c.text, false);
    TPUTCTime interval = TPUTCTime::MinTime();
    EXPECT_EQ(ReadExportInterval(parameter, interval), c.read);
    EXPECT_EQ(interval.count, c.count);
    EXPECT_TRUE(!c.read || interval.IsValid());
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
