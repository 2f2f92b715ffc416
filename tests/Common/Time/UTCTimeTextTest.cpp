/*
 * Checks the text forms of TPUTCTime in both directions: Format and the display methods turn a
 * count, zone and flags into text, and FromString turns text back into them. Fixed tables pin
 * single forms, refusals and year bounds. Two randomized tests then send counts to a Python
 * oracle, compare its lines with Format and read the texts back. The fixture pins the time zone
 * and format settings, because local and display texts depend on both.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Common/Time/UTCTimeText.h"
#include "support/Oracle.h"
#include "support/TimeTestSupport.h"

namespace {

using namespace TimeTest;

// Counts from Python's datetime (ns since 1979-12-30 UTC).
constexpr int64_t k2024Mar05_140709 = 1'394'287'629'000'000'000;
constexpr int64_t kExample = k2024Mar05_140709 + 123'456'789;  // 2024-03-05 14:07:09.123456789
constexpr int64_t kNsPerMinute = 60 * kNsPerSecond;
constexpr int kRoundTrips = 200;
// The largest day number the randomized durations use. The longest one adds 23:59:59.999999999 to
// it, while the refusal table has P40000D as too many days.
constexpr int kMaxDurationDays = 32'767;

// Zone and daylight are 60 minutes each, so the stored offset is +02:00 while Berlin is at +01:00
// in March. The hour in a text therefore tells its source: 14 is UTC, 15 is local time and 16 is
// the stored offset.
TPUTCTime Example() { return TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 123, 456, 789, 60, 60, true); }

// The parts are UTC and stay the same whatever the offset. With zone 330 the ISO text reads
// 19:37:09+05:30, which is 14:07:09 plus five and a half hours.
TPUTCTime WithZone(int zoneMinutes, int daylightMinutes) {
  return TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 0, 0, 0, static_cast<int16_t>(zoneMinutes),
                                  static_cast<int16_t>(daylightMinutes), true);
}

class UTCTimeText : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"Europe/Berlin"};  // UTC+1 in March, as the examples assume
  ScopedFormatSettings settings_;
};

TEST_F(UTCTimeText, FormatStylesOfTheExample) {
  const TPUTCTime t = Example();
  // Stops here if the parts give a wrong count, since each text below would then fail for the same
  // reason.
  ASSERT_EQ(t.count, kExample);
  const std::pair<int, const char*> cases[] = {
      {0, "2024-03-05_14-07-09"},
      {1, "2024-03-05_14-07-09_123-456-789_+060_+060"},
      {2, "2024-03-05T16:07:09.123456789+02:00"},
      {3, "05.03.24 15:07:09.123"},
      {4, "05.03.24 15:07:09.123456"},
      {255, "05-03-2024_14-07-09-123"},
      {7, "2024-03-05_14-07-09"},  // any other style is style 0
  };
  for (const auto& [style, text] : cases) EXPECT_EQ(t.Format(style), text) << "style " << style;
  for (const auto& [style, text] : cases) EXPECT_EQ(TPUTCTime().Format(style), "") << "invalid, style " << style;
}

// The fraction is written in groups of three digits, as few as hold the value: 120 ms gives .120,
// 5 us gives .000005 and 1 ns gives nine digits. A negative duration has one sign in front of the
// whole text, and parts that are zero are left out, except that zero itself is PT0S.
TEST_F(UTCTimeText, IsoTextsOfOffsetsAndDurations) {
  const std::pair<TPUTCTime, const char*> cases[] = {
      {WithZone(0, 0), "2024-03-05T14:07:09Z"},
      {WithZone(330, 0), "2024-03-05T19:37:09+05:30"},
      {WithZone(-30, 0), "2024-03-05T13:37:09-00:30"},
      {WithZone(-60, -60), "2024-03-05T12:07:09-02:00"},
      {TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 120, 0, 0, 0, 0, true), "2024-03-05T14:07:09.120Z"},
      {TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 0, 5, 0, 0, 0, true), "2024-03-05T14:07:09.000005Z"},
      {TPUTCTime::ZeroTime(), "PT0S"},
      {Duration(-26 * kNsPerHour), "-P1DT2H"},
      {Duration(1'500'000'000), "PT1.500S"},
      {Duration(90 * kNsPerMinute), "PT1H30M"},
      {Duration(kNsPerDay), "P1D"},
      {Duration(1), "PT0.000000001S"},
      {Duration(-2'000), "-PT0.000002S"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(time.Format(TPUTCTime::StyleISO), text);
}

struct ReadCase {
  const char* text;
  bool read;
  // Count, zone, daylight and flags, in this order. Zone and daylight are in units of ten minutes,
  // so +02:00 is 12.
  Proper expected;
};

// An ISO offset is taken off the count exactly but stored in tens of minutes: +05:45 moves the
// count by 345 minutes and leaves zone 34. It goes into zone alone, with daylight 0. A year counts
// as 365 days and a month as 30, so P1Y2M is 425 days. Parts above their usual range carry over:
// P1DT25H61M61S is 2 days, 2 hours, 2 minutes and 1 second. Short plain numbers are seconds of a
// duration.
TEST_F(UTCTimeText, FromStringReadsEveryStoredForm) {
  const ReadCase cases[] = {
      {"-P1DT2H", true, {-26 * kNsPerHour, 0, 0, kDuration}},
      {"P1Y2M", true, {425 * kNsPerDay, 0, 0, kDuration}},
      {"PT90M", true, {90 * kNsPerMinute, 0, 0, kDuration}},
      {"PT1.5S", true, {1'500'000'000, 0, 0, kDuration}},
      {"PT0.0000000005S", true, {0, 0, 0, kDuration}},
      {"P1DT25H61M61.000000001S", true, {(2 * 24 * 3600 + 2 * 3600 + 2 * 60 + 1) * kNsPerSecond + 1, 0, 0, kDuration}},
      {"2024-03-05T16:07:09.123+02:00", true, {k2024Mar05_140709 + 123'000'000, 12, 0, kAbsolute}},
      {"2024-03-05T14:07:09", true, {k2024Mar05_140709, 0, 0, kAbsolute}},
      {"2024-03-05T14:07:09-00:30", true, {k2024Mar05_140709 + 30 * kNsPerMinute, -3, 0, kAbsolute}},
      {"2024-03-05T14:07:09+05:45", true, {1'394'266'929'000'000'000, 34, 0, kAbsolute}},
      {"2024-03-05T14:07:09.5Z", true, {k2024Mar05_140709 + 500'000'000, 0, 0, kAbsolute}},
      {"2024-03-05T14_07_09Z", true, {k2024Mar05_140709, 0, 0, kAbsolute}},
      {"2269-12-31T23:59:59Z", true, {9'151'747'199'000'000'000, 0, 0, kAbsolute}},
      {"42", true, {42 * kNsPerSecond, 0, 0, kDuration}},
      {"-9999", true, {-9'999 * kNsPerSecond, 0, 0, kDuration}},
      {"99999", true, {99'999 * kNsPerSecond, 0, 0, kDuration}},
      {"2024-03-05_14-07-09", true, {k2024Mar05_140709, 0, 0, kAbsolute}},
      {"05.03.2024 14:07:09", true, {k2024Mar05_140709, 0, 0, kAbsolute}},
      {"05-03-2024_14-07-09-123", true, {k2024Mar05_140709 + 123'000'000, 0, 0, kAbsolute}},
      {"2024-03-05_14-07-09_123-456-789_+060_+060", true, {kExample, 6, 6, kAbsolute}},
      {"2024-03-05_14-07-09_123-456-789_-030_+000", true, {kExample, -3, 0, kAbsolute}},
  };
  for (const ReadCase& c : cases) {
    TPUTCTime t;
    EXPECT_EQ(t.FromString(c.text), c.read) << c.text;
    EXPECT_EQ(ProperOf(t), c.expected) << c.text;
  }
}

// Each text is read into a time that already holds a value, so the test sees what a refusal clears
// and what it leaves alone.
TEST_F(UTCTimeText, FromStringRefusals) {
  const char* const refused[] = {
      "1989-12-31T00:00:00Z",       // before 1990
      "2270-01-01T00:00:00Z",       // after 2269
      "0011-01-01T00:00:00Z",       // neither a short duration nor a source time
      "-999-01-01T00:00:00Z",       // a negative year
      "05.03.24 15:07:09.123",      // style 3 cannot be read back
      "05.03.24 15:07:09.123456",   // nor style 4
      "P1.5D",                      // a fraction outside the seconds
      "PT1.5.5S",                   // two dots
      "PTS",                        // no number before the letter
      "P40000D",                    // more days than the parts hold
      "2024-03-05T14:07:09+05",     // an offset without minutes
      "2024-03-05T14:07:xxZ",       // seconds that are no number
      "2024-xx-05_14-07-09",        // style 0 with a bad month
      "abcdef",                     // fits no form
      "P",                          // too short for a duration, no number either
  };
  for (const char* text : refused) {
    TPUTCTime t = Example();
    // Checked on its own below, because Proper holds only the count, zone, daylight and flags.
    t.displayMode = TPUTCTime::DisplayFixedOffset;
    EXPECT_FALSE(t.FromString(text)) << text;
    EXPECT_EQ(ProperOf(t), (Proper{0, 6, 6, 0})) << text << ": count 0 and not valid, the rest kept";
    EXPECT_EQ(t.displayMode, TPUTCTime::DisplayFixedOffset) << text;
  }
  // This refusal leaves the time as it was, unlike those in the loop, which clear the count and
  // flags.
  TPUTCTime untouched = Example();
  EXPECT_FALSE(untouched.FromString(""));
  EXPECT_EQ(ProperOf(untouched), ProperOf(Example()));
}

// The year bounds apply to the year in the text, not to the UTC instant. 1990-01-01 00:00 UTC at
// -01:00 is written as 1989-12-31T23:00:00-01:00 and refused, though the count itself is in range.
// The same instant at +01:00 is written in 1990 and reads back.
TEST_F(UTCTimeText, IsoYearIsTheWrittenLocalYear) {
  const std::pair<TPUTCTime, bool> cases[] = {
      {TPUTCTime::FromPartsZone(1990, 1, 1, 0, 0, 0, 0, 0, 0, -60, 0, true), false},  // written 1989-12-31
      {TPUTCTime::FromPartsZone(1990, 1, 1, 0, 0, 0, 0, 0, 0, 60, 0, true), true},
      {TPUTCTime::FromPartsZone(2269, 12, 31, 23, 30, 0, 0, 0, 0, 60, 0, true), false},  // written 2270-01-01
      {TPUTCTime::FromPartsZone(2269, 12, 31, 23, 30, 0, 0, 0, 0, -60, 0, true), true},
  };
  for (const auto& [time, readable] : cases) {
    const std::string text = time.Format(TPUTCTime::StyleISO);
    TPUTCTime back;
    EXPECT_EQ(back.FromString(text), readable) << text;
    if (readable) {
      EXPECT_EQ(back.count, time.count) << text;
    }
  }
}

// ---- Against the oracle, and back through FromString ----

std::vector<std::string> OracleLines(const std::string& requests) {
  // The oracle answers each request line with one line in the same order, so callers can match
  // answers to requests by index.
  const TestSupport::OracleResult result = TestSupport::RunOracle("utctime.py", {"UTC"}, requests);
  // A failure here does not stop the test, so callers assert the number of lines before they index
  // into them.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(UTCTimeText, AbsoluteTextsMatchTheOracleAndReadBack) {
  // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 random(1990);
  // A day inside the bounds, so that the written year stays within 1990..2269.
  std::uniform_int_distribution<int64_t> anyCount(TPUTCTime::MinTime().count + kNsPerDay,
                                                  TPUTCTime::MaxTime().count - kNsPerDay);
  // In tens of minutes, this is -12:00 to +14:00. With up to two hours of daylight the total stays
  // below a day, which is why a one-day margin on the count is enough.
  std::uniform_int_distribution<int> anyZone(-72, 84);
  std::uniform_int_distribution<int> anyDaylight(0, 12);
  std::uniform_int_distribution<int> anyPrecision(0, 3);
  // Rounding down to one of these units yields times with nine, six, three or no fraction digits,
  // so the shorter ISO fractions come up too. Purely random counts would nearly always need all
  // nine.
  const int64_t kUnits[] = {1, 1'000, 1'000'000, kNsPerSecond};

  std::vector<TPUTCTime> times;
  std::string requests;
  for (int i = 0; i < kRoundTrips; ++i) {
    TPUTCTime t;
    t.count = FloorToMultiple(anyCount(random), kUnits[anyPrecision(random)]);
    t.ValidateWithZone(TPUTCTime::MinTime());
    // Set after ValidateWithZone, so that the random zone and daylight are the ones formatted and
    // sent to the oracle.
    t.zone = static_cast<int8_t>(anyZone(random));
    t.daylight = static_cast<int8_t>(anyDaylight(random));
    times.push_back(t);
    // The oracle takes minutes, hence the factor of ten.
    requests += "texts " + std::to_string(t.count) + " " + std::to_string(t.zone * 10) + " " +
                std::to_string(t.daylight * 10) + "\n";
  }
  const std::vector<std::string> expected = OracleLines(requests);
  ASSERT_EQ(expected.size(), times.size());

  for (size_t i = 0; i < times.size(); ++i) {
    const TPUTCTime& t = times[i];
    const std::string texts = t.Format(0) + " " + t.Format(1) + " " + t.Format(2) + " " + t.Format(255);
    EXPECT_EQ(texts, expected[i]);

    // The styles that can be read back, each with the smallest unit its text holds. Style 255 ends
    // at milliseconds, so the count that returns is the original rounded down to 1'000'000 ns.
    struct Back {
      int style;
      int64_t unit;
    } const backs[] = {{0, kNsPerSecond}, {1, 1}, {2, 1}, {255, 1'000'000}};
    for (const Back& b : backs) {
      TPUTCTime back;
      ASSERT_TRUE(back.FromString(t.Format(b.style))) << t.Format(b.style);
      EXPECT_EQ(back.count, FloorToMultiple(t.count, b.unit)) << t.Format(b.style);
      EXPECT_EQ(back.flags, kAbsolute);
      // Only style 1 writes zone and daylight separately, so only here can both be compared.
      if (b.style == 1) {
        EXPECT_EQ(ProperOf(back), ProperOf(t)) << t.Format(b.style);
      }
      // The ISO text holds just the sum of zone and daylight, so the split between them is lost
      // and only the sum can match.
      if (b.style == 2) {
        EXPECT_EQ(back.zone + back.daylight, t.zone + t.daylight) << t.Format(b.style);
      }
    }
  }
}

TEST_F(UTCTimeText, DurationTextsMatchTheOracleAndReadBack) {
  std::mt19937_64 random(2269);
  // About 2.8e18 ns, which fits in int64_t with either sign.
  const int64_t longest = int64_t{kMaxDurationDays} * kNsPerDay + kNsPerDay - 1;
  std::uniform_int_distribution<int64_t> anyCount(-longest, longest);
  std::uniform_int_distribution<int> anyPrecision(0, 5);
  const int64_t kUnits[] = {1, 1'000, 1'000'000, kNsPerSecond, 60 * kNsPerSecond, kNsPerDay};

  // Zero and both extremes are tested on each run, whatever the random counts are.
  std::vector<int64_t> counts{0, longest, -longest};
  for (int i = 0; i < kRoundTrips; ++i) {
    const int64_t unit = kUnits[anyPrecision(random)];
    // Integer division cuts toward zero, so a rounded count never gets longer than the drawn one.
    // Rounding down could turn a negative count near the limit into -32768 days.
    counts.push_back(anyCount(random) / unit * unit);
  }
  std::string requests;
  for (const int64_t c : counts) requests += "duration " + std::to_string(c) + "\n";
  const std::vector<std::string> expected = OracleLines(requests);
  ASSERT_EQ(expected.size(), counts.size());

  for (size_t i = 0; i < counts.size(); ++i) {
    const std::string text = Duration(counts[i]).Format(TPUTCTime::StyleISO);
    EXPECT_EQ(text, expected[i]);
    TPUTCTime back;
    ASSERT_TRUE(back.FromString(text)) << text;
    // The ISO form goes down to the nanosecond, so a duration must come back exactly, without
    // rounding to a unit.
    EXPECT_EQ(ProperOf(back), (Proper{counts[i], 0, 0, kDuration})) << text;
  }
}

// ---- Display texts ----

TEST_F(UTCTimeText, DisplayTextsOfAbsoluteTimes) {
  TPUTCTime t = Example();
  t.displayMode = TPUTCTime::DisplayUTC;
  EXPECT_EQ(t.ToString(TPUTCTime::PrecisionNs, false), "2024-03-05 14:07:09.123456789");
  EXPECT_EQ(t.ToShortString(), "2024-03-05 14:07:09.123");
  EXPECT_EQ(t.TimeToStringFrac(TPUTCTime::PrecisionNone, false, nullptr), "14:07:09");
  // Local time is used although the display mode is UTC, so this method does not follow
  // displayMode.
  EXPECT_EQ(t.ToLocalStringNs(), "2024-03-05 15:07:09.123456789");
  EXPECT_EQ(NsToLocalString(kExample), "2024-03-05 15:07:09.123456789");
  t.displayMode = TPUTCTime::DisplayStoredZone;
  EXPECT_EQ(t.DateToString(), "2024-03-05");
  EXPECT_EQ(t.TimeToString(true), "16:07:09");
  const std::pair<int, const char*> fractions[] = {{0, "123"}, {1, "123456"}, {2, "123456789"}, {3, ""}, {9, ""}};
  for (const auto& [precision, text] : fractions) EXPECT_EQ(t.FractionToString(precision), text) << precision;
  // 5 ms and 40 us must give 005 040 000: each group of three digits keeps its leading zeros.
  const TPUTCTime leading = TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 5, 40, 0, 60, 60, true);
  EXPECT_EQ(leading.FractionToString(TPUTCTime::PrecisionNs), "005040000");
}

// With true, TimeToString leaves whole days out, so 3 days and 4 hours show as 04; with false they
// show as 76 hours. ToString puts the days in front for the positive duration but writes -26 hours
// as hours only. DateToString cuts toward zero and keeps the sign, so minus one hour gives -0.
TEST_F(UTCTimeText, DisplayTextsOfDurations) {
  const TPUTCTime longOne = Duration(((3 * 24 + 4) * 3600 + 5 * 60 + 6) * kNsPerSecond + 789'000'000);
  EXPECT_EQ(longOne.ToString(TPUTCTime::PrecisionMs, false), "3 04:05:06.789");
  EXPECT_EQ(longOne.TimeToString(false), "76:05:06");
  EXPECT_EQ(longOne.TimeToString(true), "04:05:06");
  const TPUTCTime negative = Duration(-26 * kNsPerHour);
  EXPECT_EQ(negative.ToString(TPUTCTime::PrecisionMs, false), "-26:00:00.000");
  EXPECT_EQ(negative.DateToString(), "-1");
  EXPECT_EQ(Duration(-kNsPerHour).DateToString(), "-0");
  EXPECT_EQ(Duration(kNsPerHour).DateToString(), "0");
  // NsToLocalString gets only a count, yet shows this one as a duration and kExample as a date, so
  // the number alone decides.
  EXPECT_EQ(NsToLocalString(90 * kNsPerMinute), "01:30:00.000000000");
}

// Passing true as the second argument of ToString describes an invalid time instead of just naming
// it so, in UTC and without applying the zone of 6. The duration flag alone does not make a time
// valid, and with it even the detailed form is just "invalid".
TEST_F(UTCTimeText, InvalidTimes) {
  TPUTCTime t = TPUTCTime::MinTime();
  t.flags = 0;
  t.zone = 6;
  EXPECT_EQ(t.ToString(TPUTCTime::PrecisionMs, true), "1990-01-01 00:00:00.000 UTC, 00 Flags, Invalid");
  EXPECT_EQ(t.ToString(TPUTCTime::PrecisionMs, false), "invalid");
  TPUTCTime negative;
  negative.count = -kNsPerSecond;
  negative.flags = TPUTCTime::FlagDuration;
  EXPECT_EQ(negative.ToString(TPUTCTime::PrecisionMs, true), "invalid");
  negative.flags = 0;
  EXPECT_EQ(negative.ToString(TPUTCTime::PrecisionMs, true), "-00:00:01.000 UTC, 00 Flags, Invalid");
  for (const std::string& text : {t.DateToString(), t.TimeToString(true), t.FractionToString(0),
                                  t.TimeToStringFrac(0, true, ".")})
    EXPECT_EQ(text, "invalid");
}

TEST_F(UTCTimeText, FractionStaysBeforeTheDayHalfDesignator) {
  // Replaces the fixture's settings until the end of this test; being the inner object, it is
  // destroyed first.
  ScopedFormatSettings twelveHour({"%d.%m.%Y", "%I:%M:%S %p", ",", "AM", "PM"});
  TPUTCTime t = Example();
  t.displayMode = TPUTCTime::DisplayUTC;
  EXPECT_EQ(t.TimeToStringFrac(TPUTCTime::PrecisionUs, true, "."), "02:07:09.123456 PM");
  // With a null separator the comma from the settings is used; in the call above, the argument
  // takes its place.
  EXPECT_EQ(t.TimeToStringFrac(TPUTCTime::PrecisionMs, true, nullptr), "02:07:09,123 PM");
  EXPECT_EQ(t.TimeToStringFrac(TPUTCTime::PrecisionNone, true, "."), "02:07:09 PM");
  EXPECT_EQ(t.ToShortString(), "05.03.2024 02:07:09,123 PM");
}

// Positions count from 1, so 7 is the S and the number in front of it is 12.5. At 3 the character
// before is the T, and at 1 there is nothing before. A position past the end reads from the end of
// the text.
TEST(UTCTimeTextHelpers, ExtractNumberBefore) {
  const std::string text = "PT12.5S";
  EXPECT_EQ(ExtractNumberBefore(text, 7), "12.5");
  EXPECT_EQ(ExtractNumberBefore(text, 3), "");
  EXPECT_EQ(ExtractNumberBefore(text, 1), "");
  EXPECT_EQ(ExtractNumberBefore("15", 99), "15");
}

}  // namespace
