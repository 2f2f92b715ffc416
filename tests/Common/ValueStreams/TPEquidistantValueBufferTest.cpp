/*
 * Checks a buffer that resamples irregular values onto a grid of equal steps. Add takes in a value
 * and emits copies of the previous one for the grid points passed, while FillUntil does so up to a
 * given time without a new value. Drain then empties the buffer into pairs of number and offset,
 * which the tests compare with the expected grid. Blocks, several channels and a gap far beyond
 * the memory limit are covered too.
 */
#include "Common/ValueStreams/TPEquidistantValueBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "support/RecordingLog.h"
#include "support/ValueListSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Common::TPEquidistantValueBuffer;
using ValueList::Values;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000 * kMs;

// 2024-06-01 00:00 UTC: on the grid of a second and a millisecond.
TPUTCTime At(int64_t offsetNs) {
  TPUTCTime time = TPUTCTime::FromParts(2024, 6, 1, 0, 0, 0, 0, 0, 0, true);
  time.count += offsetNs;
  return time;
}

TPValue* Sample(float number, int64_t offsetNs, int64_t channel = 1) {
  return TPValue::NewFloat(channel, At(offsetNs), 0, TPValueKind::Sample, number);
}

// The listed values as (number, offset from At(0)) pairs, taken out.
std::vector<std::pair<float, int64_t>> Drain(TPEquidistantValueBuffer& buffer) {
  std::vector<std::pair<float, int64_t>> drained;
  while (TPValue* value = buffer.GetNextValue(true)) drained.emplace_back(value->FloatB(), value->timeNs - At(0).count);
  return drained;
}

using Grid = std::vector<std::pair<float, int64_t>>;

// The interval is left at its default, so Add refuses. The count of 1 afterwards shows that Add
// gives up the shared reference even when it returns false; only the one held by keep remains.
TEST(TPEquidistantValueBuffer, OffWithoutInterval) {
  Values keep;
  TPValue* text = keep(TPValue::NewText(1, At(0), 0, TPValueKind::Sample, "x"));
  TPEquidistantValueBuffer buffer;
  EXPECT_FALSE(buffer.Add(TPValue::Share(text)));
  EXPECT_EQ(text->RefCount(), 1u);
  EXPECT_EQ(buffer.Count(), 0);
}

struct GridCase {
  const char* what;
  std::vector<std::pair<float, int64_t>> samples;  // number, offset
  Grid expected;
};

// One-second grid: each passed grid point gets the latest value before it.
TEST(TPEquidistantValueBuffer, GridPoints) {
  // A grid point stays open until a value later than it arrives, because a value exactly on the
  // point still counts for it. In the third case the 2 at 11 s replaces the 1 for that point, and
  // is emitted only once the 3 arrives at 12 s.
  const GridCase cases[] = {
      {"first value only", {{1, 10'300 * kMs}}, {}},
      {"a later value emits the passed grid points",
       {{1, 10'300 * kMs}, {2, 12'500 * kMs}},
       {{1, 11 * kSecond}, {1, 12 * kSecond}}},
      {"a value on the next grid point emits nothing yet",
       {{1, 10'300 * kMs}, {2, 11 * kSecond}, {3, 12 * kSecond}},
       {{2, 11 * kSecond}}},
      {"a first value on a grid point is not emitted there",
       {{1, 10 * kSecond}, {2, 12 * kSecond}},
       {{1, 11 * kSecond}}},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.what);
    TPEquidistantValueBuffer buffer;
    buffer.Interval = kSecond;
    for (const auto& [number, offset] : c.samples) EXPECT_TRUE(buffer.Add(Sample(number, offset)));
    EXPECT_EQ(Drain(buffer), c.expected);
  }
}

TEST(TPEquidistantValueBuffer, FillUntil) {
  TPEquidistantValueBuffer buffer;
  buffer.Interval = kSecond;
  buffer.Add(Sample(1, 10'300 * kMs, 1));
  buffer.Add(Sample(2, 10'700 * kMs, 2));
  // The end is exclusive: 11 s and 12 s are filled for both channels, 13 s is not.
  buffer.FillUntil(At(13 * kSecond));
  Grid filled = Drain(buffer);
  // Sorted so that the test does not depend on the order in which the channels are filled.
  std::sort(filled.begin(), filled.end());
  EXPECT_EQ(filled, (Grid{{1, 11 * kSecond}, {1, 12 * kSecond}, {2, 11 * kSecond}, {2, 12 * kSecond}}));
  // Filling to the same time again must add nothing, since the grid has already moved on to 13 s.
  buffer.FillUntil(At(13 * kSecond));
  EXPECT_EQ(buffer.Count(), 0);
}

// Blocks go in sample by sample (transition by transition), in order.
TEST(TPEquidistantValueBuffer, BlocksGoInSampleBySample) {
  // The first block has samples at 10.3, 10.8, 11.3, 11.8 and 12.3 s, so the grid points 11, 12
  // and 13 s get the numbers 2, 4 and 5. The second changes at 10.3, 11.3 and 12.3 s, which gives
  // 1, 0 and 1.
  TPValue* blocks[] = {
      ValueList::BlockTimeValue(1, At(10'300 * kMs), 500 * kMs, {1, 2, 3, 4, 5}),
      ValueList::BlockBoolValue(1, At(10'300 * kMs), kSecond, {{0, 1}, {1, 0}, {2, 1}}),
  };
  const Grid expected[] = {{{2, 11 * kSecond}, {4, 12 * kSecond}, {5, 13 * kSecond}},
                           {{1, 11 * kSecond}, {0, 12 * kSecond}, {1, 13 * kSecond}}};
  for (int i = 0; i < 2; ++i) {
    TPEquidistantValueBuffer buffer;
    buffer.Interval = kSecond;
    EXPECT_TRUE(buffer.Add(blocks[i]));
    buffer.FillUntil(At(13'500 * kMs));
    EXPECT_EQ(Drain(buffer), expected[i]);
  }
}

// A year between two values at a 1 ms grid: the copies up to the hard
// limit, one overflow line, and the grid where copying one by one would end.
TEST(TPEquidistantValueBuffer, LongGapFinishesAtOnce) {
  // At 1 ms this is over 31 billion grid points, far too many to step through one by one.
  constexpr int64_t kYear = 365 * 86'400 * kSecond;
  // One copy more than the whole number that fits into the hard limit is expected.
  const int64_t fits = TPEquidistantValueBuffer::DefaultHardBytes / TPValue::AccountedSize + 1;
  Common::RegisterValueBufferMessages();
  for (const bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "FillUntil" : "Add");
    TestSupport::ScopedRecordingLog log;
    TPEquidistantValueBuffer buffer;
    buffer.Interval = kMs;
    buffer.Add(Sample(1, 0));
    if (fill)
      buffer.FillUntil(At(kYear));
    else
      buffer.Add(Sample(2, kYear));
    EXPECT_EQ(buffer.Count(), fits);
    // The first copy is at 1 ms, so the last one kept is at as many milliseconds as there are
    // copies.
    EXPECT_EQ(buffer.Values().back()->timeNs, At(fits * kMs).count);
    EXPECT_EQ(log.Take().size(), 1u);
    // Empties the buffer so that the next fill has room again.
    Drain(buffer);
    buffer.FillUntil(At(kYear + 2 * kMs));
    // The grid must have jumped to the end of the year instead of staying where the limit was hit.
    // The point at kYear was still open in both runs: it gets 1 after FillUntil, and 2 after Add,
    // whose value lies exactly on it.
    EXPECT_EQ(Drain(buffer), (Grid{{fill ? 1.0f : 2.0f, kYear}, {fill ? 1.0f : 2.0f, kYear + kMs}}));
  }
}

}  // namespace
