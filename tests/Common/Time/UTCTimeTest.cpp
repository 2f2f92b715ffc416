/*
 * Checks the time type on its own, with expected values written out in the tables. A time is a
 * count of nanoseconds plus two offsets and flags, and the flags tell an absolute time from a
 * duration; ProperOf takes these four for comparison and leaves the display fields aside. The
 * tests go from setting a time through decoding it to arithmetic, and end with the integer helpers
 * underneath. Many rows sit exactly on a limit or one step past it, because size decides whether a
 * count is a duration, an absolute time or invalid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "support/TimeTestSupport.h"

namespace {

using namespace TimeTest;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Counts below were computed with Python's datetime (ns since 1979-12-30 UTC).
constexpr int64_t k2024Mar05_140709 = 1'394'287'629'000'000'000;
constexpr int64_t kLastWritable = 9'151'747'199'999'999'999;  // 2269-12-31 23:59:59.999999999

// With UTC as the local zone, local and UTC readings agree and the offsets taken from the zone are
// 0, so the tables hold on any machine.
class UTCTimeCore : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC"};
};

// The offsets of a fresh time are -127, which sets them apart from a real offset of 0. The same
// state comes back from several operations that fail.
TEST_F(UTCTimeCore, FreshTimeIsInvalidWithUnsetOffsets) {
  const TPUTCTime t;
  EXPECT_EQ(ProperOf(t), (Proper{0, -127, -127, 0}));
  EXPECT_EQ(t.displayMode, TPUTCTime::DisplayLocal);
  EXPECT_EQ(t.fixedOffset, 0);
  int y = -1, m = -1, d = -1;
  t.DecodeDate(y, m, d);
  // The variables start at -1, so a sum of 0 shows that decoding an invalid time writes zeros and
  // does not leave its outputs untouched.
  EXPECT_EQ(y + m + d, 0);
  EXPECT_EQ(t.ToDateTime(), 0.0);
}

TEST_F(UTCTimeCore, Presets) {
  // 3,655 days after 1979-12-30, which is 1990-01-01.
  EXPECT_EQ(ProperOf(TPUTCTime::MinTime()), (Proper{315'792'000'000'000'000, 0, 0, kAbsolute}));
  EXPECT_EQ(ProperOf(TPUTCTime::MaxTime()), (Proper{kLastWritable, 0, 0, kAbsolute}));
  EXPECT_EQ(ProperOf(TPUTCTime::ZeroTime()), (Proper{0, 0, 0, kDuration}));
  EXPECT_EQ(ProperOf(TPUTCTime::LowLimitTime()), (Proper{-(909 * 24 + 8) * kNsPerHour, 0, 0, kDuration}));
}

// The fields stand in the order and with the types of the arguments of FromParts.
struct PartsCase {
  const char* why;
  uint16_t year, month;
  int16_t day, hour, minute, second;
  uint16_t ms, us, ns;
  Proper expected;
};

// Months outside 1 to 12 wrap without changing the year, whereas hours and milliseconds carry:
// 25:00 on 5 March is 01:00 on 6 March. A small year is a length and not a date, so 5 years, 2
// months and 3 days give 5 * 365 + 60 + 3 days. A year whose count does not fit leaves the state
// of a fresh time.
TEST_F(UTCTimeCore, FromPartsAsUTC) {
  const PartsCase cases[] = {
      {"the lower bound of source times", 1990, 1, 1, 0, 0, 0, 0, 0, 0, ProperOf(TPUTCTime::MinTime())},
      {"fraction parts", 2024, 3, 5, 14, 7, 9, 123, 456, 789, {1'394'287'629'123'456'789, 0, 0, kAbsolute}},
      {"month 13 counts as January of the same year", 2024, 13, 5, 0, 0, 0, 0, 0, 0,
       {1'389'052'800'000'000'000, 0, 0, kAbsolute}},
      {"month 0 counts as December of the same year", 2024, 0, 5, 0, 0, 0, 0, 0, 0,
       {1'417'996'800'000'000'000, 0, 0, kAbsolute}},
      {"an hour beyond the day carries", 2024, 3, 5, 25, 0, 0, 0, 0, 0, {1'394'326'800'000'000'000, 0, 0, kAbsolute}},
      {"milliseconds beyond a second carry", 2024, 3, 5, 14, 7, 7, 2000, 0, 0, {k2024Mar05_140709, 0, 0, kAbsolute}},
      {"year 1979 is a negative duration", 1979, 1, 1, 0, 0, 0, 0, 0, 0, {-363 * kNsPerDay, 0, 0, kDuration}},
      {"years and months of a short duration", 5, 2, 3, 0, 0, 0, 0, 0, 0,
       {(5 * 365 + 60 + 3) * kNsPerDay, 0, 0, kDuration}},
      {"a year past the 64-bit count fails", 2300, 1, 1, 0, 0, 0, 0, 0, 0, {0, -127, -127, 0}},
  };
  for (const PartsCase& c : cases) {
    const TPUTCTime t = TPUTCTime::FromParts(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms, c.us, c.ns, true);
    EXPECT_EQ(ProperOf(t), c.expected) << c.why;
  }
}

TEST_F(UTCTimeCore, FromPartsZoneAppliesAndClampsGivenOffsets) {
  // The parts are local here, so both offsets are taken off: 16:07:09 minus 60 and 60 minutes is
  // 14:07:09 UTC.
  const TPUTCTime local = TPUTCTime::FromPartsZone(2024, 3, 5, 16, 7, 9, 0, 0, 0, 60, 60, false);
  EXPECT_EQ(ProperOf(local), (Proper{k2024Mar05_140709, 6, 6, kAbsolute}));
  // Offsets are limited to 720 minutes either way and then stored in tens, so 800 and -900 end as
  // 72 and -72. The parts are UTC, so the count does not move with them.
  const TPUTCTime clamped = TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 0, 0, 0, 800, -900, true);
  EXPECT_EQ(ProperOf(clamped), (Proper{k2024Mar05_140709, 72, -72, kAbsolute}));
  // Offsets that are no multiple of 10 minutes are stored truncated.
  const TPUTCTime truncated = TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 0, 0, 0, 345, -15, true);
  // Truncation goes towards zero: -15 minutes become -1, where rounding down would give -2.
  EXPECT_EQ(truncated.zone, 34);
  EXPECT_EQ(truncated.daylight, -1);
  // Set directly, an offset wider than the byte holds stays at its limit.
  TPUTCTime wide;
  // SetPartsZone does not apply the limit of 12 hours. 1,380 minutes would be 138 steps and stop
  // at 127; the lower end is -127, not -128.
  wide.SetPartsZone(2024, 3, 5, 14, 7, 9, 0, 0, 0, 1'380, -1'380, true);
  EXPECT_EQ(ProperOf(wide), (Proper{k2024Mar05_140709, 127, -127, kAbsolute}));
}

TEST_F(UTCTimeCore, FromDurationMatchesLowLimit) {
  // 909 days and 8 hours are 21,824 hours.
  EXPECT_EQ(ProperOf(TPUTCTime::FromDuration(-21'824, 0, 0, 0, 0, 0)), ProperOf(TPUTCTime::LowLimitTime()));
  EXPECT_EQ(TPUTCTime::FromDuration(26, 30, 15, 0, 0, 0).count, (26 * 3600 + 30 * 60 + 15) * kNsPerSecond);
}

// Values from the epoch constant upwards are dates, while small ones are plain lengths: 10,000,000
// units are one second. The highest quotient that fits is 92,233,720,368,547,758, since times 100
// it stays just below the 64-bit limit, so one more fails. A failure leaves offsets of 0 here, not
// the -127 that SetDateTime leaves.
TEST_F(UTCTimeCore, SetFileTime) {
  struct Case {
    const char* why;
    FILETIME value;
    Proper expected;
  } const cases[] = {
      {"the epoch is an absolute count 0", kFileTimeOfTimeEpoch, {0, 0, 0, kAbsolute}},
      {"one second before the epoch range is a duration", 10'000'000, {kNsPerSecond, 0, 0, kDuration}},
      {"100-ns units", kFileTimeOfTimeEpoch + 12'345, {1'234'500, 0, 0, kAbsolute}},
      {"beyond 2272 the count does not fit", kFileTimeOfTimeEpoch + 92'233'720'368'547'758ULL + 1, {0, 0, 0, 0}},
      {"a duration too long for the count", 92'233'720'368'547'758ULL + 1, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    TPUTCTime t;
    t.SetFileTime(c.value, false);
    EXPECT_EQ(ProperOf(t), c.expected) << c.why;
  }
}

// The value counts days, and 30,000 is the border between a duration and a date. Day 29,219 is
// 1979-12-30, so 30,000 lies 781 days after it. Results are rounded to milliseconds: -0.00001 days
// are -864 ms, and 0.4996 ms vanish. NaN, infinities and huge values must be refused before the
// conversion, as turning them into an integer is undefined.
TEST_F(UTCTimeCore, SetDateTime) {
  struct Case {
    const char* why;
    TDateTime value;
    Proper expected;
  } const cases[] = {
      {"just below 30,000 is a duration", 29'999.5, {int64_t{2'591'956'800} * kNsPerSecond, 0, 0, kDuration}},
      {"a quarter day", 0.25, {6 * kNsPerHour, 0, 0, kDuration}},
      {"negative fractions round to the millisecond", -0.00001, {-864'000'000, 0, 0, kDuration}},
      {"30,000 is 1982-02-18", 30'000.0, {67'478'400'000'000'000, 0, 0, kAbsolute}},
      {"rounded to the nearest millisecond", 30'000.0 + 0.4996 / 86'400'000, {67'478'400'000'000'000, 0, 0, kAbsolute}},
      {"no number", std::nan(""), {0, -127, -127, 0}},
      {"infinite", std::numeric_limits<double>::infinity(), {0, -127, -127, 0}},
      {"far beyond the count", 1e300, {0, -127, -127, 0}},
      {"far below the count", -1e300, {0, -127, -127, 0}},
  };
  for (const Case& c : cases) {
    TPUTCTime t;
    t.SetDateTime(c.value, false);
    EXPECT_EQ(ProperOf(t), c.expected) << c.why;
  }
}

TEST_F(UTCTimeCore, SetSystemTimeTakesMilliseconds) {
  SYSTEMTIME st;
  st.wYear = 2024;
  st.wMonth = 3;
  st.wDay = 5;
  st.wHour = 14;
  st.wMinute = 7;
  st.wSecond = 9;
  st.wMilliseconds = 123;
  TPUTCTime t;
  t.SetSystemTime(st, false);
  EXPECT_EQ(ProperOf(t), (Proper{k2024Mar05_140709 + 123'000'000, 0, 0, kAbsolute}));
}

// SetZone refuses what FromPartsZone would clamp or truncate: 65 and -730 are errors here. A
// refusal changes neither offset, even when one of them is fine, as in the row with 0 and 5. An
// accepted 60 is stored as 6.
TEST_F(UTCTimeCore, SetZoneRefusals) {
  struct Case {
    const char* why;
    TPUTCTime time;
    int zone, daylight;
    bool accepted;
  } const cases[] = {
      {"multiples of 10 within 12 hours", TPUTCTime::MinTime(), 60, 60, true},
      {"the limits themselves", TPUTCTime::MinTime(), -720, 720, true},
      {"not a multiple of 10", TPUTCTime::MinTime(), 65, 0, false},
      {"beyond 12 hours", TPUTCTime::MinTime(), -730, 0, false},
      {"daylight checked too", TPUTCTime::MinTime(), 0, 5, false},
      {"a duration has no zone", TPUTCTime::ZeroTime(), 60, 0, false},
      {"an invalid time", TPUTCTime(), 60, 0, false},
  };
  for (const Case& c : cases) {
    TPUTCTime t = c.time;
    EXPECT_EQ(t.SetZone(c.zone, c.daylight), c.accepted) << c.why;
    EXPECT_EQ(t.zone, c.accepted ? c.zone / 10 : c.time.zone) << c.why;
    EXPECT_EQ(t.daylight, c.accepted ? c.daylight / 10 : c.time.daylight) << c.why;
  }
}

TEST_F(UTCTimeCore, ValidateWithZoneSetsFlagsFromCount) {
  const TPUTCTime reference = TPUTCTime::FromPartsZone(2024, 3, 5, 0, 0, 0, 0, 0, 0, 60, 60, true);
  // The counts lie on both sides of the limit: the limit itself still belongs to the durations,
  // one nanosecond more is an absolute time. Writing int64_t{0} gives the list a single element
  // type, which the loop needs.
  for (const int64_t count : {-kNsPerDay, int64_t{0}, kDurationLimitNs, kDurationLimitNs + 1}) {
    TPUTCTime t;
    t.count = count;
    t.displayMode = TPUTCTime::DisplayFixedOffset;
    // Offsets come from the reference, the flags from the time's own count; the display mode must
    // survive.
    t.ValidateWithZoneFrom(reference);
    EXPECT_EQ(ProperOf(t), (Proper{count, 6, 6, count <= kDurationLimitNs ? kDuration : kAbsolute})) << count;
    EXPECT_EQ(t.displayMode, TPUTCTime::DisplayFixedOffset);
  }
}

// The parts of a duration carry no sign: -90 minutes decode to 1 and 30, so a caller has to look
// at the count for the direction. The date part holds whole days with year and month 0; -50 hours
// give 2 days.
TEST_F(UTCTimeCore, DecodeDurationGivesAbsoluteParts) {
  const TPUTCTime t = TPUTCTime::FromDuration(-1, -30, 0, 0, 0, 0);
  ASSERT_EQ(t.count, -90 * 60 * kNsPerSecond);
  int h, m, s, ms, us, ns;
  t.DecodeTime(h, m, s, ms, us, ns);
  EXPECT_EQ((std::vector<int>{h, m, s, ms, us, ns}), (std::vector<int>{1, 30, 0, 0, 0, 0}));
  int y, mo, d;
  TPUTCTime::FromDuration(-50, 0, 0, 0, 0, 0).DecodeDate(y, mo, d);
  EXPECT_EQ((std::vector<int>{y, mo, d}), (std::vector<int>{0, 0, 2}));
  EXPECT_DOUBLE_EQ(TPUTCTime::FromDuration(36, 0, 0, 0, 0, 0).ToDateTime(), 1.5);
}

// The first three rows share one instant, 00:30 UTC on 5 March 2024. Minus 90 minutes crosses
// midnight to 23:00 on the 4th, and the stored 6 and 6 add 120 minutes for 02:30. The last row
// shifts the count below zero, where the day has to be rounded down: 00:30 minus 90 minutes is
// 23:00 on 29 December, not a negative hour on the 30th.
TEST_F(UTCTimeCore, DisplayModesShiftTheDecodedTime) {
  struct Case {
    const char* why;
    int64_t count;
    uint8_t mode;
    int16_t fixedOffset;
    int zone, daylight;
    int year, month, day, hour, minute;
    int64_t dayNumber;  // Python's date.toordinal
  } const cases[] = {
      {"UTC", 1'394'238'600'000'000'000, TPUTCTime::DisplayUTC, 0, 6, 6, 2024, 3, 5, 0, 30, 738'950},
      {"fixed -90 minutes shows the day before", 1'394'238'600'000'000'000, TPUTCTime::DisplayFixedOffset, -90, 0, 0,
       2024, 3, 4, 23, 0, 738'949},
      {"stored zone plus daylight", 1'394'238'600'000'000'000, TPUTCTime::DisplayStoredZone, 0, 6, 6, 2024, 3, 5, 2,
       30, 738'950},
      {"west of UTC on the epoch day shows 1979-12-29", 30 * 60 * kNsPerSecond, TPUTCTime::DisplayFixedOffset, -90, 0,
       0, 1979, 12, 29, 23, 0, 722'812},
  };
  for (const Case& c : cases) {
    TPUTCTime t;
    t.count = c.count;
    t.zone = static_cast<int8_t>(c.zone);
    t.daylight = static_cast<int8_t>(c.daylight);
    t.flags = kAbsolute;
    t.displayMode = c.mode;
    t.fixedOffset = c.fixedOffset;
    int y, mo, d, h, mi, s, ms, us, ns;
    t.DecodeDate(y, mo, d);
    t.DecodeTime(h, mi, s, ms, us, ns);
    EXPECT_EQ((std::vector<int>{y, mo, d, h, mi}), (std::vector<int>{c.year, c.month, c.day, c.hour, c.minute}))
        << c.why;
    const uint64_t dayAndMinute = t.DayAndMinute();
    EXPECT_EQ(dayAndMinute >> 32, static_cast<uint64_t>(c.hour * 60 + c.minute)) << c.why;
    EXPECT_EQ(static_cast<int64_t>(dayAndMinute & 0xFFFFFFFFu), c.dayNumber) << c.why;
  }
}

// Times decoded one after the other: the same day again, the next, back to an earlier one, far
// away and before the epoch; each gives its own day and time of day.
TEST_F(UTCTimeCore, DecodesEachTimeInASequenceOfDays) {
  // Days 7,366 and 7,367 are 29 February and 1 March 2000. The order jumps back and forth on
  // purpose of the sequence: a decode that relied on the day of the call before would give a wrong
  // date here.
  const int64_t days[] = {0, 0, 1, 0, -1, -1, 59, 60, 7'366, 7'367, 7'366, -36'000, 100'000, 3, 3, -2};
  // The first and last nanosecond of a day and a time just past noon. On day -1 the last one is
  // the count -1, which must still fall on that day.
  const int64_t nsIntoDay[] = {0, kNsPerDay - 1, 12 * 3'600 * kNsPerSecond + 7};
  for (const int64_t day : days) {
    for (const int64_t into : nsIntoDay) {
      TPUTCTime t;
      t.count = day * kNsPerDay + into;
      t.flags = kAbsolute;
      t.displayMode = TPUTCTime::DisplayUTC;
      int y, mo, d, h, mi, s, ms, us, ns;
      t.DecodeDate(y, mo, d);
      t.DecodeTime(h, mi, s, ms, us, ns);
      // DaysFromDate serves as the way back from the decoded date to the day number.
      EXPECT_EQ(DaysFromDate(y, mo, d), day) << "day " << day << " + " << into << " ns";
      // Starting from int64_t{h} makes the whole expression 64 bits wide; the nanoseconds of a day
      // do not fit in 32.
      const int64_t decodedNs = ((((int64_t{h} * 60 + mi) * 60 + s) * 1000 + ms) * 1000 + us) * 1000 + ns;
      EXPECT_EQ(decodedNs, into) << "day " << day << " + " << into << " ns";
    }
  }
}

TEST_F(UTCTimeCore, ZoneOffsetOfEachDisplayMode) {
  TPUTCTime t = TPUTCTime::FromPartsZone(2024, 3, 5, 0, 0, 0, 0, 0, 0, 60, 60, true);
  const int64_t kNsPerMinute = 60 * kNsPerSecond;
  t.displayMode = TPUTCTime::DisplayUTC;
  EXPECT_EQ(t.ZoneOffsetNs(), 0);
  t.displayMode = TPUTCTime::DisplayStoredZone;
  EXPECT_EQ(t.ZoneOffsetNs(), 120 * kNsPerMinute);
  t.displayMode = TPUTCTime::DisplayFixedOffset;
  t.fixedOffset = -330;
  EXPECT_EQ(t.ZoneOffsetNs(), -330 * kNsPerMinute);
  // A duration has no place on the clock face, so its offset stays 0 even with a fixed offset of
  // 60 minutes set.
  TPUTCTime duration = TPUTCTime::ZeroTime();
  duration.displayMode = TPUTCTime::DisplayFixedOffset;
  duration.fixedOffset = 60;
  EXPECT_EQ(duration.ZoneOffsetNs(), 0);
}

// ---- Arithmetic ----

constexpr int64_t kD10 = kDurationLimitNs;
// A duration above this length loses its validity. kD10 is the shorter bound: it limits durations
// downwards and decides how a bare count is read.
constexpr int64_t kD100 = kDurationMaxNs;
constexpr int64_t kT = k2024Mar05_140709;
// The same state as a fresh time, so nothing of the operands is left in it.
const Proper kInvalidResult{0, -127, -127, 0};

// There are two kinds of failure. A duration out of range keeps its count and loses just the flag
// bit 0x80, so the number can still be read. A meaningless pair, such as two absolute times added,
// or a sum beyond 64 bits gives kInvalidResult. The range is uneven, from -kD10 up to kD100.
TEST_F(UTCTimeCore, PlusAndMinus) {
  struct Case {
    const char* why;
    TPUTCTime result;
    Proper expected;
  } const cases[] = {
      {"absolute + duration keeps the absolute offsets", Absolute(kT, 6, 6).Plus(Duration(kNsPerDay)),
       {kT + kNsPerDay, 6, 6, kAbsolute}},
      {"duration + absolute takes the absolute offsets", Duration(kNsPerDay).Plus(Absolute(kT, 6, 6)),
       {kT + kNsPerDay, 6, 6, kAbsolute}},
      {"two absolute times cannot be added", Absolute(kT).Plus(Absolute(kT)), kInvalidResult},
      {"an invalid operand", TPUTCTime().Plus(Duration(1)), kInvalidResult},
      {"a duration sum above D100 loses validity", Duration(kD100).Plus(Duration(1)), {kD100 + 1, 0, 0, kDuration & ~0x80}},
      {"a duration sum below -D10 loses validity", Duration(-kD10).Plus(Duration(-1)),
       {-kD10 - 1, 0, 0, kDuration & ~0x80}},
      {"a sum beyond 64 bits is invalid", Absolute(kInt64Max - 10).Plus(Duration(11)), kInvalidResult},
      {"absolute - absolute is a duration", Absolute(kT, 6, 0).Minus(Absolute(kT - kNsPerDay)),
       {kNsPerDay, 6, 0, kDuration}},
      {"40,000 days apart is a duration without validity",
       Absolute(40'001 * kNsPerDay).Minus(Absolute(kNsPerDay)), {40'000 * kNsPerDay, 0, 0, kDuration & ~0x80}},
      {"absolute - duration is absolute", Absolute(kT).Minus(Duration(kNsPerDay)), {kT - kNsPerDay, 0, 0, kAbsolute}},
      {"a duration minus an absolute time is invalid", Duration(kNsPerDay).Minus(Absolute(kT)), kInvalidResult},
      {"a difference below -D10 loses validity", Duration(0).Minus(Duration(kD10 + 1)),
       {-kD10 - 1, 0, 0, kDuration & ~0x80}},
      {"a difference beyond 64 bits is invalid", Absolute(kInt64Max).Minus(Absolute(kInt64Min + 1)), kInvalidResult},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProperOf(c.result), c.expected) << c.why;
    EXPECT_EQ(c.result.displayMode, TPUTCTime::DisplayLocal) << c.why;
  }
}

// A bare count has no flags, so its size gives the meaning: up to kD10 it is a duration, above
// that an absolute time, and below -kD10 it is refused. This is why adding 3,651 days to an
// absolute time fails like adding two dates, and why subtracting kT less one day from kT leaves a
// duration of one day.
TEST_F(UTCTimeCore, PlusNsAndMinusNs) {
  struct Case {
    const char* why;
    TPUTCTime result;
    Proper expected;
  } const cases[] = {
      {"absolute + ns", Absolute(kT, 6, 6).PlusNs(kNsPerSecond), {kT + kNsPerSecond, 6, 6, kAbsolute}},
      {"absolute + 3,651 days is invalid", Absolute(kT).PlusNs(3'651 * kNsPerDay), kInvalidResult},
      {"ns below -D10 are invalid", Absolute(kT).PlusNs(-kD10 - 1), kInvalidResult},
      {"duration + ns up to D10 stays a duration", Duration(kNsPerDay).PlusNs(kD10), {kNsPerDay + kD10, 0, 0, kDuration}},
      {"duration + a count above D10 is absolute", Duration(kNsPerDay).PlusNs(kT), {kT + kNsPerDay, 0, 0, kAbsolute}},
      {"a duration above D100 loses validity", Duration(kD100).PlusNs(1), {kD100 + 1, 0, 0, kDuration & ~0x80}},
      {"a result below -D10 loses validity", Duration(-kD10).PlusNs(-1), {-kD10 - 1, 0, 0, kDuration & ~0x80}},
      {"a sum beyond 64 bits is invalid", Duration(kNsPerDay).PlusNs(kInt64Max), kInvalidResult},
      {"absolute - a count above D10 is a duration", Absolute(kT).MinusNs(kT - kNsPerDay), {kNsPerDay, 0, 0, kDuration}},
      {"absolute - a short count stays absolute", Absolute(kT, 6, 0).MinusNs(kNsPerDay), {kT - kNsPerDay, 6, 0, kAbsolute}},
      {"duration - a count above D10 is invalid", Duration(kNsPerDay).MinusNs(kD10 + 1), kInvalidResult},
      {"absolute - ns below -D10 is invalid", Absolute(kT).MinusNs(-kD10 - 1), kInvalidResult},
      {"an absolute result below -D10 loses validity", Absolute(-1).MinusNs(kD10), {-kD10 - 1, 0, 0, 0}},
      {"a difference beyond 64 bits is invalid", Absolute(kInt64Max).MinusNs(-kD10), kInvalidResult},
  };
  for (const Case& c : cases) EXPECT_EQ(ProperOf(c.result), c.expected) << c.why;
}

TEST_F(UTCTimeCore, AssigningFormsKeepTheDisplayWord) {
  TPUTCTime t = Absolute(kT, 6, 6);
  t.displayMode = TPUTCTime::DisplayFixedOffset;
  t.fixedOffset = -90;
  // The calls change t itself and return it, so the chain adds up: plus 1 s, plus 1 s, minus 3 s
  // leaves kT - 1 s. Taking off kT - 2 s then gives a duration of 1 s.
  t.PlusAssign(Duration(kNsPerSecond)).PlusNsAssign(kNsPerSecond).MinusNsAssign(3 * kNsPerSecond);
  EXPECT_EQ(ProperOf(t), (Proper{kT - kNsPerSecond, 6, 6, kAbsolute}));
  t.MinusAssign(Absolute(kT - 2 * kNsPerSecond));
  EXPECT_EQ(ProperOf(t), (Proper{kNsPerSecond, 6, 6, kDuration}));
  EXPECT_EQ(t.displayMode, TPUTCTime::DisplayFixedOffset);
  EXPECT_EQ(t.fixedOffset, -90);
}

TEST_F(UTCTimeCore, AddMicroseconds) {
  TPUTCTime t = Duration(5);
  // Four billion fits in an unsigned 32-bit argument but its nanoseconds do not, so the product
  // has to be formed in 64 bits.
  t.AddMicroseconds(4'000'000'000u);
  EXPECT_EQ(ProperOf(t), (Proper{5 + 4'000'000'000'000, 0, 0, kDuration}));
  // One microsecond is 1,000 ns and would end one past the maximum. Unlike Plus, this keeps the
  // old count and offsets and just clears the flags.
  TPUTCTime nearLimit = Absolute(kInt64Max - 999);
  nearLimit.AddMicroseconds(1);
  EXPECT_EQ(ProperOf(nearLimit), (Proper{kInt64Max - 999, 0, 0, 0})) << "overflow keeps the count, drops validity";
}

// An answer is given when the difference is a whole, non-negative number of microseconds that fits
// in 32 bits, which is a little over 71 minutes. Offsets and flags must agree as well, so equal
// counts with different zones are refused. After a refusal the output has to read 0.
TEST_F(UTCTimeCore, MicrosecondsSince) {
  const int64_t kMaxSpan = 1'000 * int64_t{4'294'967'295};
  struct Case {
    const char* why;
    TPUTCTime later;
    TPUTCTime base;
    bool answered;
    uint32_t us;
  } const cases[] = {
      {"whole microseconds", Absolute(kT + 2'500'000), Absolute(kT), true, 2'500},
      {"equal times", Absolute(kT), Absolute(kT), true, 0},
      {"the longest span", Absolute(kT + kMaxSpan), Absolute(kT), true, 4'294'967'295u},
      {"one microsecond too long", Absolute(kT + kMaxSpan + 1'000), Absolute(kT), false, 0},
      {"not a whole microsecond", Absolute(kT + 1'500), Absolute(kT), false, 0},
      {"backwards", Absolute(kT), Absolute(kT + 1'000), false, 0},
      {"different zones with equal counts", Absolute(kT, 6, 0), Absolute(kT, 0, 0), false, 0},
      {"different flags", Duration(1'000), Absolute(0), false, 0},
  };
  for (const Case& c : cases) {
    uint32_t us = 0;
    EXPECT_EQ(c.later.MicrosecondsSince(c.base, us), c.answered) << c.why;
    EXPECT_EQ(us, c.us) << c.why;
  }
}

// Comparison looks at the count and ignores offsets and flags: times with different zones are
// equal when their counts are, and a duration can be greater than an absolute time.
TEST_F(UTCTimeCore, OrderedByCount) {
  EXPECT_LT(Absolute(1, 6, 6), Absolute(2));
  EXPECT_EQ(Absolute(2, 6, 6), Absolute(2));
  EXPECT_GT(Duration(3), Absolute(2));
}

// ---- Utility functions ----

TEST(UTCTimeUtilities, DaysFromDateAndSecondsOfDay) {
  EXPECT_EQ(DaysFromDate(1979, 12, 30), 0);
  EXPECT_EQ(DaysFromDate(1990, 1, 1), 3'655);
  EXPECT_EQ(DaysFromDate(2000, 3, 1) - DaysFromDate(2000, 2, 28), 2) << "2000 is a leap year";
  EXPECT_EQ(DaysFromDate(2100, 3, 1) - DaysFromDate(2100, 2, 28), 1) << "2100 is not";
  // Month -1 wraps to November, in line with month 0 standing for December, and the year stays
  // 2024.
  EXPECT_EQ(DaysFromDate(2024, -1, 1), DaysFromDate(2024, 11, 1)) << "negative months stay in the table";
  // The parts are summed without a range check: -3,600 + 4,200 + 5 is 605.
  EXPECT_EQ(SecondsOfDay(-1, 70, 5), -3'600 + 4'200 + 5);
}

// Rounds towards minus infinity, so -7 with unit 5 gives -10. The sign of the unit does not
// matter, and unit 0 returns the value as it is. The rows at the minimum cover what cannot be
// computed directly: the unit kInt64Min has no positive counterpart in 64 bits, and a floor below
// the range stops at the minimum.
TEST(UTCTimeUtilities, FloorToMultiple) {
  struct Case {
    int64_t value, unit, expected;
  } const cases[] = {
      {7, 5, 5},
      {-7, 5, -10},
      {-10, 5, -10},
      {7, -5, 5},
      {7, 0, 7},
      {kInt64Max, 10, kInt64Max - 7},
      {kInt64Min, 1, kInt64Min},
      {kInt64Min, 3, kInt64Min},  // the true floor lies below 64 bits
      {kInt64Min + 10, kInt64Min, kInt64Min},
      {1'394'287'629'123'456'789, kNsPerSecond, 1'394'287'629'000'000'000},
  };
  for (const Case& c : cases) EXPECT_EQ(FloorToMultiple(c.value, c.unit), c.expected) << c.value << " " << c.unit;
}

// Two divisions that C++ leaves undefined have fixed results here: a zero divisor gives 0, and the
// minimum divided by -1, one more than the maximum, gives the maximum.
TEST(UTCTimeUtilities, DivTrunc64) {
  struct Case {
    int64_t a, b, expected;
  } const cases[] = {
      {7, 2, 3}, {-7, 2, -3}, {7, -2, -3}, {5, 0, 0}, {kInt64Min, -1, kInt64Max}, {kInt64Min, 1, kInt64Min},
  };
  for (const Case& c : cases) EXPECT_EQ(DivTrunc64(c.a, c.b), c.expected) << c.a << " " << c.b;
}

}  // namespace
