// The time type against Python's datetime and zoneinfo (tests/oracles/utctime.py)
// under TZ=UTC and TZ=Europe/Berlin, for random counts and around both
// daylight-saving edges.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "support/Oracle.h"
#include "support/TimeTestSupport.h"

namespace {

using namespace TimeTest;

constexpr int kRandomCounts = 300;
constexpr int64_t kSecondsToNs = kNsPerSecond;

// Berlin's changes of offset (seconds since 1979-12-30 UTC, from zoneinfo):
// spring and autumn of a year in the tables, of today and of a year covered
// only by the zone's rule.
constexpr int64_t kBerlinEdges[] = {322'966'800, 339'296'400, 1'396'486'800, 1'414'630'800, 8'528'288'400,
                                    8'546'432'400};

struct Wall {
  int year, month, day, hour, minute, second;
};

// Wall-clock readings in Berlin around the edges: skipped ones in spring,
// repeated ones in autumn, and the readings just outside.
const Wall kBerlinEdgeWalls[] = {
    {2024, 3, 31, 1, 59, 59},  {2024, 3, 31, 2, 0, 0},    {2024, 3, 31, 2, 30, 0},  {2024, 3, 31, 2, 59, 59},
    {2024, 3, 31, 3, 0, 0},    {2024, 10, 27, 1, 59, 59}, {2024, 10, 27, 2, 0, 0},  {2024, 10, 27, 2, 30, 0},
    {2024, 10, 27, 2, 59, 59}, {2024, 10, 27, 3, 0, 0},   {2250, 3, 31, 2, 30, 0},  {2250, 10, 27, 2, 30, 0},
    {1990, 3, 25, 2, 15, 0},   {1990, 9, 30, 2, 15, 0},
};

// Sends the requests in one run of the script and splits the answer into words, one inner vector
// per line. A failed run is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value; callers therefore have to check the number of lines before they index them.
std::vector<std::vector<std::string>> AskOracle(const std::string& zone, const std::string& requests) {
  const TestSupport::OracleResult result = TestSupport::RunOracle("utctime.py", {zone}, requests);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(result.output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    lines.emplace_back();
    for (std::string word; words >> word;) lines.back().push_back(word);
  }
  return lines;
}

struct OracleParts {
  Wall utc;
  int subNs;
  Wall local;
  int offset, dst;
  int64_t dayNumber;
  int minuteOfDay;
  double dateTime;
};

// Reads the words by position: UTC parts, nanoseconds within the second, local parts, the two
// offsets in seconds, then the day values. A line that is too short makes at() throw, which fails
// the test instead of reading past the end.
OracleParts ParseParts(const std::vector<std::string>& w) {
  auto i = [&](size_t k) { return std::stoi(w.at(k)); };
  return {{i(0), i(1), i(2), i(3), i(4), i(5)},
          i(6),
          {i(7), i(8), i(9), i(10), i(11), i(12)},
          i(13),
          i(14),
          std::stoll(w.at(15)),
          i(16),
          std::stod(w.at(17))};
}

// The request carries whole seconds, so callers add the fraction to the answer themselves. It ends
// in a line feed so that requests can simply be strung together.
std::string LocalRequest(const Wall& w) {
  std::ostringstream out;
  out << "local " << w.year << ' ' << w.month << ' ' << w.day << ' ' << w.hour << ' ' << w.minute << ' ' << w.second
      << '\n';
  return out.str();
}

// Splits the fraction into the three fields FromParts takes: 123,456,789 becomes 123 ms, 456 us
// and 789 ns.
TPUTCTime FromWall(const Wall& w, int subNs, bool isUTC) {
  return TPUTCTime::FromParts(static_cast<uint16_t>(w.year), static_cast<uint16_t>(w.month),
                              static_cast<int16_t>(w.day), static_cast<int16_t>(w.hour),
                              static_cast<int16_t>(w.minute), static_cast<int16_t>(w.second),
                              static_cast<uint16_t>(subNs / 1'000'000), static_cast<uint16_t>(subNs / 1'000 % 1'000),
                              static_cast<uint16_t>(subNs % 1'000), isUTC);
}

// Puts the three fraction fields back together into nanoseconds, in the same layout as Expected,
// so that one comparison covers date and time.
std::vector<int> Decoded(const TPUTCTime& t) {
  int y, mo, d, h, mi, s, ms, us, ns;
  t.DecodeDate(y, mo, d);
  t.DecodeTime(h, mi, s, ms, us, ns);
  return {y, mo, d, h, mi, s, ms * 1'000'000 + us * 1'000 + ns};
}

std::vector<int> Expected(const Wall& w, int subNs) { return {w.year, w.month, w.day, w.hour, w.minute, w.second, subNs}; }

// Gives both limits, 300 random counts and, for Berlin, five counts around each of the six edges:
// a second and a nanosecond before, the edge itself, a second and half an hour after. The fixed
// seed repeats the same counts on each run with the same library.
std::vector<int64_t> TestCounts(bool withBerlinEdges) {
  std::mt19937_64 random(20240305);
  std::uniform_int_distribution<int64_t> anyCount(TPUTCTime::MinTime().count, TPUTCTime::MaxTime().count);
  std::vector<int64_t> counts{TPUTCTime::MinTime().count, TPUTCTime::MaxTime().count};
  for (int i = 0; i < kRandomCounts; ++i) counts.push_back(anyCount(random));
  if (withBerlinEdges)
    for (const int64_t edge : kBerlinEdges)
      for (const int64_t delta : {-kSecondsToNs, int64_t{-1}, int64_t{0}, kSecondsToNs, 1'800 * kSecondsToNs})
        counts.push_back(edge * kSecondsToNs + delta);
  return counts;
}

class UTCTimeOracle : public ::testing::TestWithParam<const char*> {};

// Asks the script twice. The first round turns counts into parts; the second takes the local parts
// from that answer and turns them back into UTC. The second is needed because a local reading in
// the repeated autumn hour stands for two instants, so the original count cannot serve as the
// expected value there.
TEST_P(UTCTimeOracle, CountsPartsAndOffsetsAgreeWithDatetime) {
  const std::string zoneName = GetParam();
  ScopedTimeZone zone(zoneName.c_str());
  const std::vector<int64_t> counts = TestCounts(zoneName != "UTC");

  std::string requests;
  for (const int64_t c : counts) requests += "parts " + std::to_string(c) + "\n";
  const auto answers = AskOracle(zoneName, requests);
  // Answers are matched to counts by index, so the numbers must agree before the loops run.
  ASSERT_EQ(answers.size(), counts.size());

  std::vector<OracleParts> parts;
  std::string localRequests;
  for (const auto& words : answers) {
    parts.push_back(ParseParts(words));
    localRequests += LocalRequest(parts.back().local);
  }
  const auto localAnswers = AskOracle(zoneName, localRequests);
  ASSERT_EQ(localAnswers.size(), counts.size());

  for (size_t i = 0; i < counts.size(); ++i) {
    const int64_t c = counts[i];
    const OracleParts& p = parts[i];
    SCOPED_TRACE("count " + std::to_string(c));
    // The script gives the total offset. In a Berlin summer that is 7,200 s with 3,600 s of
    // daylight saving, which leaves 3,600 s of standard offset, stored as 6 and 6.
    const int standard = p.offset - p.dst;

    TPUTCTime t = FromWall(p.utc, p.subNs, true);
    EXPECT_EQ(ProperOf(t), (Proper{c, standard / 600, p.dst / 600, kAbsolute})) << "offsets in force at the instant";

    // From here on the same time is decoded under different display modes; the count stays as it
    // is and just the shown parts move.
    t.displayMode = TPUTCTime::DisplayUTC;
    EXPECT_EQ(Decoded(t), Expected(p.utc, p.subNs));
    // The minute of the day sits in the upper 32 bits and the day number in the lower 32.
    EXPECT_EQ(t.DayAndMinute(), (uint64_t{static_cast<uint32_t>(p.minuteOfDay)} << 32) | static_cast<uint32_t>(p.dayNumber));
    // The tolerance is in days and amounts to about 86 microseconds.
    EXPECT_NEAR(t.ToDateTime(), p.dateTime, 1e-9);

    t.displayMode = TPUTCTime::DisplayLocal;
    EXPECT_EQ(Decoded(t), Expected(p.local, p.subNs));
    EXPECT_EQ(t.ZoneOffsetNs(), p.offset * kSecondsToNs);
    // The stored offsets are those in force at the instant itself, so this mode has to show the
    // same as the local one.
    t.displayMode = TPUTCTime::DisplayStoredZone;
    EXPECT_EQ(Decoded(t), Expected(p.local, p.subNs));

    const int64_t localCount = std::stoll(localAnswers[i].at(0)) + p.subNs;
    EXPECT_EQ(FromWall(p.local, p.subNs, false).count, localCount) << "local parts back to UTC";

    TPUTCTime fromFileTime;
    fromFileTime.SetFileTime(kFileTimeOfTimeEpoch + static_cast<FILETIME>(c / 100), false);
    // A file time has steps of 100 ns, so the last two digits of the count are lost. The counts
    // here are positive, so the remainder cuts downwards.
    EXPECT_EQ(ProperOf(fromFileTime), (Proper{c - c % 100, standard / 600, p.dst / 600, kAbsolute}));
  }
}

// Test names may hold letters, digits and underscores, so the zone with its slash gets a short
// name.
INSTANTIATE_TEST_SUITE_P(Zones, UTCTimeOracle, ::testing::Values("UTC", "Europe/Berlin"),
                         [](const auto& info) { return std::string(info.param) == "UTC" ? "UTC" : "Berlin"; });

TEST(UTCTimeBerlinEdges, SkippedAndRepeatedWallTimesConvertLikeDatetime) {
  ScopedTimeZone zone("Europe/Berlin");
  std::string requests;
  for (const Wall& w : kBerlinEdgeWalls) requests += LocalRequest(w);
  const auto answers = AskOracle("Europe/Berlin", requests);
  ASSERT_EQ(answers.size(), std::size(kBerlinEdgeWalls));
  for (size_t i = 0; i < answers.size(); ++i) {
    const Wall& w = kBerlinEdgeWalls[i];
    SCOPED_TRACE(LocalRequest(w));
    const int64_t expected = std::stoll(answers[i].at(0));
    // At 02:30 on 31 March 2024 there is no such local time, and at 02:30 on 27 October there are
    // two. The script decides which instant is meant, and both ways of setting the time must
    // follow it.
    EXPECT_EQ(FromWall(w, 0, false).count, expected);
    SYSTEMTIME st;
    st.wYear = static_cast<uint16_t>(w.year);
    st.wMonth = static_cast<uint16_t>(w.month);
    st.wDay = static_cast<uint16_t>(w.day);
    st.wHour = static_cast<uint16_t>(w.hour);
    st.wMinute = static_cast<uint16_t>(w.minute);
    st.wSecond = static_cast<uint16_t>(w.second);
    TPUTCTime fromSystemTime;
    // The flag has the opposite sense of the one in FromParts: true here means local time, where
    // false does there.
    fromSystemTime.SetSystemTime(st, true);
    EXPECT_EQ(fromSystemTime.count, expected);
  }
}

// Both values are noon in local time, yet the July one is 10:00 UTC and the January one 11:00 UTC.
// The offset must come from the date being converted and not from the day on which the test runs.
TEST(UTCTimeBerlinEdges, DateTimeValuesUseTheOffsetOfTheirOwnSeason) {
  ScopedTimeZone zone("Europe/Berlin");
  // 2024-07-01 12:00 and 2024-01-15 12:00 local; counts from Python's datetime.
  EXPECT_EQ(ProperOf(TPUTCTime::FromDateTime(45'474.5)), (Proper{1'404'468'000'000'000'000, 6, 6, kAbsolute}));
  EXPECT_EQ(ProperOf(TPUTCTime::FromDateTime(45'306.5)), (Proper{1'389'956'400'000'000'000, 6, 0, kAbsolute}));
}

}  // namespace
