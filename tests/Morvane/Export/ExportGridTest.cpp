// The equidistant exports' grid: its times stepped within the 64-bit range.
#include "Morvane/Export/ExportGrid.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace Morvane {
namespace {

constexpr int64_t kSecond = kNsPerSecond;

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
