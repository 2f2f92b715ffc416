/*
 * Checks that times in nanoseconds are rounded down to a multiple of the interval behind a time
 * base code. One test compares many random and edge times with a Python script, which gets all
 * queries as input and answers line by line; the others pin single codes and the codes that change
 * nothing.
 */
#include "Common/Values/TimeBase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/HexText.h"
#include "support/Oracle.h"

namespace {

using Client::AlignTimeToTimeBase;
using Client::AlignTimeToTimeBaseSigned;

constexpr int64_t kDay = 86'400'000'000'000;

// Random times over the whole range (away from its minimum, where the floor
// leaves 64 bits) and edge times, each aligned with every code, against
// Python's floor modulo.
TEST(TimeBase, AlignsLikePython) {
  constexpr int kRandomTimes = 100'000;
  std::mt19937_64 rng(20240101);
  std::uniform_int_distribution<int64_t> anyTime(std::numeric_limits<int64_t>::min() / 2,
                                                 std::numeric_limits<int64_t>::max());
  std::uniform_int_distribution<int64_t> nearOrigin(-100 * kDay, 100 * kDay);
  struct Query {
    int64_t time;
    int code;
  };
  std::vector<Query> queries;
  // Every other time lies within 100 days of zero, where the sign changes; the rest spread over
  // the range. The codes take turns.
  for (int i = 0; i < kRandomTimes; ++i)
    queries.push_back({i % 2 ? anyTime(rng) : nearOrigin(rng), i % Client::kTimeBaseCodeCount});
  for (int code = 0; code < Client::kTimeBaseCodeCount; ++code)
    for (int64_t time : {int64_t{0}, int64_t{-1}, int64_t{1}, Client::TimeBaseIntervals[code],
                         -Client::TimeBaseIntervals[code], Client::TimeBaseIntervals[code] - 1,
                         std::numeric_limits<int64_t>::max()})
      queries.push_back({time, code});
  std::ostringstream input;
  for (const Query& q : queries) input << q.time << ' ' << q.code << '\n';
  const TestSupport::OracleResult oracle = TestSupport::RunOracle("timebase.py", {}, input.str());
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const std::vector<std::string> lines = TestSupport::Lines(oracle.output);
  // Answers are matched to queries by position, so a lost or extra line must stop the test before
  // the loop indexes them.
  ASSERT_EQ(lines.size(), queries.size());
  int mismatches = 0;
  // Stops after ten mismatches, so a general fault does not print one message for each query.
  for (size_t i = 0; i < queries.size() && mismatches < 10; ++i) {
    const int64_t aligned = AlignTimeToTimeBase(queries[i].time, static_cast<uint8_t>(queries[i].code));
    if (std::to_string(aligned) == lines[i]) continue;
    ++mismatches;
    ADD_FAILURE() << queries[i].time << " code " << queries[i].code << ": " << aligned << " vs " << lines[i];
  }
}

TEST(TimeBase, CalendarCodesCountFromTheOrigin) {
  EXPECT_EQ(Client::TimeBaseIntervals[12], 28 * kDay);
  EXPECT_EQ(Client::TimeBaseIntervals[48], 14 * kDay);
  // One nanosecond before zero goes down to -1 second; cutting toward zero would give 0.
  EXPECT_EQ(AlignTimeToTimeBase(-1, 2), -1'000'000'000);
  EXPECT_EQ(AlignTimeToTimeBase(3 * kDay + 5 * kDay / 24, 11), 0);
  // Steps are counted from time 0, so day 8 falls back to day 7.
  EXPECT_EQ(AlignTimeToTimeBase(8 * kDay, 11), 7 * kDay);
  EXPECT_EQ(AlignTimeToTimeBase(29 * kDay, 12), 28 * kDay);
  EXPECT_EQ(AlignTimeToTimeBase(5 * kDay, 46), 4 * kDay);
}

TEST(TimeBase, OtherCodesLeaveTheTime) {
  constexpr int64_t kTime = 123'456'789'123;
  EXPECT_EQ(AlignTimeToTimeBase(kTime, 0), kTime);
  EXPECT_EQ(AlignTimeToTimeBase(kTime, 1), kTime);
  EXPECT_EQ(AlignTimeToTimeBase(kTime, 49), kTime);
  EXPECT_EQ(AlignTimeToTimeBase(kTime, 255), kTime);
  EXPECT_EQ(AlignTimeToTimeBaseSigned(kTime, -1), kTime);
  // 123.456789123 seconds drop to 123 whole seconds.
  EXPECT_EQ(AlignTimeToTimeBaseSigned(kTime, 2), 123'000'000'000);
}

}  // namespace
