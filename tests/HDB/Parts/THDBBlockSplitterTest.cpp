// Splitting block values for the means of a part: which split a block gets, the derived values
// of each split with the samples they stand for and their times, intervals found by floor and
// products in 128 bits, and blocks without samples or transitions.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Parts/THDBBlockSplitter.h"
#include "support/Oracle.h"
#include "support/ValueFrameTestSupport.h"
#include "support/ValueListSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using HDB::TPBlockSplitter;
using HDB::TPSplitTarget;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;
using ValueFrameTest::kStart;

constexpr int64_t kChannel = 0x42;
constexpr int64_t kMillisecond = 1'000'000;
const int64_t kNoEnd = TPUTCTime::MaxTime().count;
constexpr uint64_t kIntermittent = Client::TPValueState::Intermittent;

// One derived value as the sink saw it.
struct Derived {
  TPValueKind kind;
  Client::TPValueType type;
  uint32_t first;
  uint32_t last;
  int64_t time;
  float number;  // the float slot
  bool flag;     // the boolean of a bool
  uint64_t state;
  TPSplitTarget target;
};

std::vector<Derived> Split(const TPValue& block, int64_t interval, int64_t partEnd = kNoEnd) {
  std::vector<Derived> derived;
  const HDB::TPSplitSink sink = [&](TPValue* value, uint32_t first, uint32_t last, TPSplitTarget target) {
    float number = 0;
    std::memcpy(&number, value->payload + 4, sizeof number);
    derived.push_back({static_cast<TPValueKind>(value->kind), value->type, first, last, value->timeNs, number,
                       value->payload[0] != 0, value->state, target});
  };
  if (block.type == Client::TPValueType::BlockTime) {
    TPBlockSplitter::SplitBlockTime(block, interval, partEnd, sink);
  } else {
    TPBlockSplitter::SplitBlockBool(block, interval, sink);
  }
  return derived;
}

// A block of `count` samples 0, 1, 2, ... `spacing` ns apart at `start`.
TPValue* CountingBlock(int64_t start, int64_t spacing, uint32_t count) {
  std::vector<int32_t> raw(count);
  std::iota(raw.begin(), raw.end(), 0);
  return ValueList::BlockTimeValue(kChannel, At(start), spacing, raw);
}

// Releases the block at the end of the scope.
struct Held {
  TPValue* value;
  ~Held() { TPValue::Release(value); }
  const TPValue& operator*() const { return *value; }
};

// Which split: a block ending on its interval's end is whole for block-time, split by
// transitions for block-bool (strict bounds); a duration 0 is whole; 100 samples over 10 s are
// routed singly for 200 ms means and split into intervals for 1 s means; a block reaching the
// part's end, or one whose samples are timed singly, is never split into intervals; t0's
// interval is found by floor before 1979-12-30.
TEST(BlockSplitter, WhichSplit) {
  using Split = TPBlockSplitter::TPSplit;
  const int64_t second = Client::TimeBaseIntervals[2];
  Held exact{CountingBlock(kStart, 100 * kMillisecond, 10)};
  EXPECT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*exact, second, kNoEnd), Split::WholeBlock);
  Held boolExact{ValueList::BlockBoolValue(kChannel, At(kStart), 100 * kMillisecond, {{0, 1}, {4, 0}, {9, 1}})};
  ASSERT_EQ(boolExact.value->GetBoolBlockDuration(), second);
  EXPECT_EQ(TPBlockSplitter::ChooseBlockBoolSplit(*boolExact, second), Split::Transitions);
  Held boolInside{ValueList::BlockBoolValue(kChannel, At(kStart), 100 * kMillisecond, {{0, 1}, {4, 0}, {8, 1}})};
  EXPECT_EQ(TPBlockSplitter::ChooseBlockBoolSplit(*boolInside, second), Split::WholeBlock);

  Held noDuration{CountingBlock(kStart + second / 2, 100 * kMillisecond, 1)};
  noDuration.value->GetBlockTime()->Duration = 0;
  EXPECT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*noDuration, second, kNoEnd), Split::WholeBlock);

  Held dense{CountingBlock(kStart + second / 2, 100 * kMillisecond, 100)};
  EXPECT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*dense, Client::TimeBaseIntervals[21], kNoEnd), Split::Samples);
  EXPECT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*dense, second, kNoEnd), Split::Intervals);
  EXPECT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*dense, second, kStart + 10 * second), Split::Samples);
  dense.value->GetBlockTime()->Flags = Client::TPBlockTimeValue::FlagTimedSamples;
  EXPECT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*dense, second, kNoEnd), Split::Samples);

  // 1.5 s before the origin, 0.8 s long: it crosses -1 s (a truncated quotient would take the
  // interval up to 0 and call it whole).
  Held early{CountingBlock(-second - second / 2, 100 * kMillisecond, 8)};
  EXPECT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*early, second, kNoEnd), Split::Intervals);
  EXPECT_FALSE(TPBlockSplitter::EndsInItsInterval(-second - second / 2, 8 * 100 * kMillisecond, second, false));
  EXPECT_TRUE(TPBlockSplitter::EndsInItsInterval(-second - second / 2, 5 * 100 * kMillisecond, second, false));
}

// A whole block: its mean, minimum and maximum at its time, its last sample at its end; all
// four stand for every sample; floats marked as derived, the last intermittent by its rule.
TEST(BlockSplitter, WholeBlockTime) {
  for (const bool lastMarked : {false, true}) {
    Held block{CountingBlock(kStart, 100 * kMillisecond, 10)};
    block.value->state |= kIntermittent;
    if (!lastMarked) block.value->state &= ~kIntermittent;
    const std::vector<Derived> derived = Split(*block, kSecond);
    ASSERT_EQ(derived.size(), 4u);
    const TPValueKind kinds[] = {TPValueKind::Mean, TPValueKind::Minimum, TPValueKind::Maximum, TPValueKind::Sample};
    const float numbers[] = {4.5f, 0.0f, 9.0f, 9.0f};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(derived[i].kind, kinds[i]);
      EXPECT_EQ(derived[i].type, Client::TPValueType::Float);
      EXPECT_EQ(derived[i].number, numbers[i]) << i;
      EXPECT_EQ(derived[i].first, i < 3 ? 0u : 9u);
      EXPECT_EQ(derived[i].last, 9u);
      EXPECT_EQ(derived[i].time, i < 3 ? kStart : kStart + kSecond - 1);
      EXPECT_EQ(derived[i].target, TPSplitTarget::HandOn);
      EXPECT_NE(derived[i].state & 0x100, 0u);
      EXPECT_EQ((derived[i].state & kIntermittent) != 0, i == 3 && lastMarked) << i;
      EXPECT_EQ(derived[i].state & Client::TPValueState::HeapPayload, 0u);
    }
  }
}

// An interval split: 100 samples 100 ms apart from 0.5 s into a second, 1 s means: samples 0-4,
// 5-14, ..., 85-94, 95-99; each range's mean, minimum and maximum at the time of its first
// sample, its last sample at its own time.
TEST(BlockSplitter, IntervalSplit) {
  const int64_t t0 = kStart + kSecond / 2;
  Held block{CountingBlock(t0, 100 * kMillisecond, 100)};
  block.value->GetBlockTime()->Flags = Client::TPBlockTimeValue::FlagNotContinued;
  const std::vector<Derived> derived = Split(*block, kSecond);
  ASSERT_EQ(derived.size(), 11u * 4u);
  const Client::TPBlockTimeValue& samples = *block.value->GetBlockTime();
  Client::SPBlockReadCursor cursor;
  for (size_t range = 0; range < 11; ++range) {
    const uint32_t first = range == 0 ? 0 : static_cast<uint32_t>(range * 10 - 5);
    const uint32_t last = range == 10 ? 99 : static_cast<uint32_t>(range * 10 + 4);
    const Client::TPBlockStatistics expected = samples.GetRangeStatistics(&cursor, last, first);
    const float numbers[] = {expected.mean, expected.minimum, expected.maximum, static_cast<float>(last)};
    for (size_t k = 0; k < 4; ++k) {
      const Derived& value = derived[range * 4 + k];
      EXPECT_EQ(value.kind, k == 0   ? TPValueKind::Mean
                            : k == 1 ? TPValueKind::Minimum
                            : k == 2 ? TPValueKind::Maximum
                                     : TPValueKind::Sample);
      EXPECT_EQ(value.first, k < 3 ? first : last) << range;
      EXPECT_EQ(value.last, last) << range;
      EXPECT_EQ(value.time, t0 + (k < 3 ? first : last) * 100 * kMillisecond) << range << " " << k;
      EXPECT_EQ(value.number, numbers[k]) << range << " " << k;
      EXPECT_EQ(value.target, TPSplitTarget::HandOn);
    }
  }
  EXPECT_NE(derived.back().state & kIntermittent, 0u) << "the block's last sample";
}

// An interval holding one sample gives only that sample.
TEST(BlockSplitter, AnIntervalOfOneSampleGivesOnlyTheSample) {
  // Samples 60 ms apart from 0.95 s into a second: 0 alone, then 1-17, then 18-19.
  const int64_t t0 = kStart + 950 * kMillisecond;
  Held block{CountingBlock(t0, 60 * kMillisecond, 20)};
  const std::vector<Derived> derived = Split(*block, kSecond);
  ASSERT_EQ(derived.size(), 9u);
  EXPECT_EQ(derived[0].kind, TPValueKind::Sample);
  EXPECT_EQ(derived[0].first, 0u);
  EXPECT_EQ(derived[0].last, 0u);
  EXPECT_EQ(derived[1].kind, TPValueKind::Mean);
  EXPECT_EQ(derived[1].first, 1u);
  EXPECT_EQ(derived[1].last, 17u);
  EXPECT_EQ(derived[5].first, 18u);
  EXPECT_EQ(derived[8].last, 19u);
}

// 10^6 samples a second apart under 28-day means, starting 100.5 s before a 28-day boundary:
// the products of times and counts leave 64 bits (from about 3,800 samples); samples 0-100
// and 101-999,999.
TEST(BlockSplitter, TwentyEightDayIntervalsOfAMillionSamples) {
  const int64_t interval = Client::TimeBaseIntervals[12];
  const int64_t boundary = (kStart / interval + 1) * interval;
  const int64_t t0 = boundary - 100 * kSecond - kSecond / 2;
  // The codecs hold no more than 256 KiB of samples: a block of 65,536 floats is given the count
  // and duration of a million (what the samples beyond its data hold does not matter here).
  constexpr uint32_t kSamples = 1'000'000;
  Held block{CountingBlock(t0, kSecond, 65'536)};
  block.value->GetBlockTime()->SampleCount = kSamples;
  block.value->GetBlockTime()->Duration = int64_t{kSamples} * kSecond;
  ASSERT_EQ(TPBlockSplitter::ChooseBlockTimeSplit(*block, interval, kNoEnd), TPBlockSplitter::TPSplit::Intervals);
  const std::vector<Derived> derived = Split(*block, interval);
  ASSERT_EQ(derived.size(), 8u);
  EXPECT_EQ(derived[0].first, 0u);
  EXPECT_EQ(derived[0].last, 100u);
  EXPECT_EQ(derived[3].time, t0 + 100 * kSecond);
  EXPECT_EQ(derived[3].number, 100.0f);
  EXPECT_EQ(derived[4].first, 101u);
  EXPECT_EQ(derived[4].time, t0 + 101 * kSecond);
  EXPECT_EQ(derived[7].last, kSamples - 1);
  EXPECT_EQ(derived[7].time, t0 + int64_t{kSamples - 1} * kSecond);
}

// Samples routed singly, each at its own time, the last one intermittent when the block says so.
TEST(BlockSplitter, SampleSplit) {
  Held block{CountingBlock(kStart, 100 * kMillisecond, 100)};
  block.value->GetBlockTime()->Flags = Client::TPBlockTimeValue::FlagNotContinued;
  const std::vector<Derived> derived = Split(*block, Client::TimeBaseIntervals[21]);
  ASSERT_EQ(derived.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(derived[i].first, i);
    EXPECT_EQ(derived[i].last, i);
    EXPECT_EQ(derived[i].kind, TPValueKind::Sample);
    EXPECT_EQ(derived[i].time, kStart + i * 100 * kMillisecond);
    EXPECT_EQ(derived[i].number, static_cast<float>(i));
    EXPECT_EQ(derived[i].target, TPSplitTarget::Route);
    EXPECT_EQ((derived[i].state & kIntermittent) != 0, i == 99) << i;
  }
}

// A whole block-bool: the mean (true when true at least half the time, the fraction in its
// float slot), minimum, maximum and last state; derived bools lack bit 8.
TEST(BlockSplitter, WholeBlockBool) {
  Held block{ValueList::BlockBoolValue(kChannel, At(kStart), 100 * kMillisecond, {{0, 1}, {3, 0}, {8, 1}})};
  const Client::TPBoolBlockStatistics statistics = block.value->GetBlockBool()->GetStatistics();
  const std::vector<Derived> derived = Split(*block, kSecond);
  ASSERT_EQ(derived.size(), 4u);
  EXPECT_EQ(derived[0].kind, TPValueKind::Mean);
  EXPECT_EQ(derived[0].flag, statistics.mean >= 0.5f);
  EXPECT_EQ(derived[0].number, statistics.mean);
  EXPECT_EQ(derived[1].flag, statistics.minimum != 0);
  EXPECT_EQ(derived[2].flag, statistics.maximum != 0);
  EXPECT_EQ(derived[3].kind, TPValueKind::Sample);
  EXPECT_EQ(derived[3].flag, statistics.last != 0);
  EXPECT_EQ(derived[3].time, kStart + block.value->GetBoolBlockDuration() - 1);
  for (const Derived& value : derived) {
    EXPECT_EQ(value.type, Client::TPValueType::Bool);
    EXPECT_EQ(value.state & 0x101, 0u);
    EXPECT_EQ(value.target, TPSplitTarget::HandOn);
  }
}

// Transitions routed singly at their times; a sink that keeps a transition gets a value of its
// own for the next one; one transition gives exactly that one; blocks without samples or
// transitions give nothing.
TEST(BlockSplitter, TransitionsAndEmptyBlocks) {
  Held block{ValueList::BlockBoolValue(kChannel, At(kStart), 500 * kMillisecond, {{0, 1}, {3, 0}, {9, 1}, {12, 0}})};
  std::vector<TPValue*> kept;
  std::vector<std::pair<int64_t, bool>> seen;
  TPBlockSplitter::SplitBlockBool(*block, kSecond,
                                  [&](TPValue* value, uint32_t first, uint32_t last, TPSplitTarget target) {
                                    EXPECT_EQ(first, last);
                                    EXPECT_EQ(first, seen.size());
                                    EXPECT_EQ(target, TPSplitTarget::Route);
                                    seen.emplace_back(value->timeNs, value->payload[0] != 0);
                                    if (first == 1) kept.push_back(TPValue::Share(value));
                                  });
  const std::vector<std::pair<int64_t, bool>> expected{{kStart, true},
                                                       {kStart + 1500 * kMillisecond, false},
                                                       {kStart + 4500 * kMillisecond, true},
                                                       {kStart + 6000 * kMillisecond, false}};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->timeNs, kStart + 1500 * kMillisecond) << "a kept transition is not overwritten";
  TPValue::Release(kept[0]);

  Held single{ValueList::BlockBoolValue(kChannel, At(kStart), 2 * kSecond, {{0, 1}})};
  ASSERT_EQ(single.value->GetBoolBlockSampleCount(), 1u);
  const std::vector<Derived> one = Split(*single, kSecond);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].time, kStart);

  Held noTransitions{TPValue::NewBlockBool(kChannel, At(kStart), 0, new Client::TPBlockBoolValue)};
  noTransitions.value->GetBlockBool()->Duration = 3 * kSecond;
  EXPECT_TRUE(Split(*noTransitions, kSecond).empty());
  Held noSamples{TPValue::NewBlockTime(kChannel, At(kStart), 0, new Client::TPBlockTimeValue)};
  EXPECT_TRUE(Split(*noSamples, kSecond).empty());
  noSamples.value->GetBlockTime()->Duration = 3 * kSecond;
  EXPECT_TRUE(Split(*noSamples, kSecond).empty());
}

// The splits of blocks of every kind compared with the independent reference in exact
// integers: the way, and for each derived value its kind, the samples (transitions) it stands
// for, its time ("*": a transition's own) and its intermittent mark.
struct ReferenceCase {
  TPValue* block;
  uint8_t code;
  int64_t partEnd;
};

std::string ReferenceLine(const ReferenceCase& test) {
  const TPValue& block = *test.block;
  const bool intermittent = (block.state & kIntermittent) != 0;
  if (const Client::TPBlockTimeValue* samples = block.GetBlockTime()) {
    return "time t0=" + std::to_string(block.timeNs) + " n=" + std::to_string(samples->SampleCount) +
           " step=" + std::to_string(samples->SampleInterval) + " duration=" + std::to_string(samples->Duration) +
           " code=" + std::to_string(test.code) + " end=" + std::to_string(test.partEnd) +
           " flags=" + std::to_string(samples->Flags) + " intermittent=" + std::to_string(intermittent) +
           " coding=" + std::to_string(samples->Coding);
  }
  const Client::TPBlockBoolValue* transitions = block.GetBlockBool();
  return "bool t0=" + std::to_string(block.timeNs) + " duration=" + std::to_string(transitions->Duration) +
         " count=" + std::to_string(transitions->TransitionCount) + " code=" + std::to_string(test.code) +
         " intermittent=" + std::to_string(intermittent);
}

std::string OwnLine(const ReferenceCase& test) {
  using Way = TPBlockSplitter::TPSplit;
  const TPValue& block = *test.block;
  const int64_t interval = Client::TimeBaseIntervals[test.code];
  const bool isTime = block.type == Client::TPValueType::BlockTime;
  const uint32_t count = isTime ? block.GetBlockSampleCount() : block.GetBoolBlockSampleCount();
  std::string line;
  if (count == 0) {
    line = "none";
  } else if (isTime) {
    const Way way = TPBlockSplitter::ChooseBlockTimeSplit(block, interval, test.partEnd);
    line = way == Way::WholeBlock ? "whole" : way == Way::Intervals ? "interval" : "samples";
  } else {
    line =
        TPBlockSplitter::ChooseBlockBoolSplit(block, interval) == Way::WholeBlock ? "bool-whole" : "bool-transitions";
  }
  const bool transitions = line == "bool-transitions";
  for (const Derived& value : Split(block, interval, test.partEnd)) {
    const bool own = transitions && value.last + 1 == count;
    const bool flagged = (value.state & kIntermittent) != 0;
    line += " " + std::to_string(static_cast<int>(value.kind)) + "," + std::to_string(value.first) + "," +
            std::to_string(value.last) + "," + (transitions ? "*" : std::to_string(value.time)) + "," +
            (own ? "*" : std::to_string(flagged));
  }
  return line;
}

TEST(BlockSplitter, SplitsEqualTheReference) {
  const int64_t month = Client::TimeBaseIntervals[12];
  const int64_t boundary = (kStart / month + 1) * month;
  std::vector<ReferenceCase> cases;
  const auto add = [&](TPValue* block, uint8_t code, int64_t partEnd = TPUTCTime::MaxTime().count) {
    cases.push_back({block, code, partEnd});
    return block;
  };
  add(CountingBlock(kStart + 200 * kMillisecond, 100 * kMillisecond, 7), 2);  // whole
  add(CountingBlock(kStart, 100 * kMillisecond, 10), 2);                      // whole, ends on the boundary
  add(CountingBlock(kStart + kSecond / 2, 100 * kMillisecond, 100), 2);       // intervals
  add(CountingBlock(kStart + kSecond / 2, 100 * kMillisecond, 100), 21);      // samples: too sparse
  add(CountingBlock(kStart + kSecond / 2, 100 * kMillisecond, 100), 2, kStart + 10 * kSecond + kSecond / 2);
  add(CountingBlock(kStart + 950 * kMillisecond, 60 * kMillisecond, 20), 2);  // an interval of one sample
  add(CountingBlock(-kSecond - kSecond / 2, 100 * kMillisecond, 8), 2);       // before 1979-12-30
  add(CountingBlock(-5 * kSecond - 7, 333 * kMillisecond, 40), 3);
  add(CountingBlock(kStart + 3, 100 * kMillisecond + 1, 1000), 5);  // odd steps
  add(CountingBlock(kStart, 20 * kSecond, 5), 2);                   // long, few samples
  TPValue* flagged = add(CountingBlock(kStart + kSecond / 2, 100 * kMillisecond, 30), 2);
  flagged->GetBlockTime()->Flags = Client::TPBlockTimeValue::FlagNotContinued;
  TPValue* allFlagged = add(CountingBlock(kStart + kSecond / 2, 100 * kMillisecond, 30), 2);
  allFlagged->GetBlockTime()->Flags = Client::TPBlockTimeValue::FlagTimedSamples;
  TPValue* stateFlagged = add(CountingBlock(kStart + 100 * kMillisecond, 50 * kMillisecond, 12), 2);
  stateFlagged->state |= kIntermittent;
  TPValue* noDuration = add(CountingBlock(kStart + kSecond / 2, 100 * kMillisecond, 3), 2);
  noDuration->GetBlockTime()->Duration = 0;
  TPValue* fractional = add(CountingBlock(kStart + 123, 1, 50), 2);
  fractional->GetBlockTime()->SampleInterval = 100 * kMillisecond * 65536 + 54321;
  fractional->GetBlockTime()->Duration = (int64_t{50} * fractional->GetBlockTime()->SampleInterval) >> 16;
  TPValue* million = add(CountingBlock(boundary - 100 * kSecond - kSecond / 2, kSecond, 65'536), 12);
  million->GetBlockTime()->SampleCount = 1'000'000;
  million->GetBlockTime()->Duration = int64_t{1'000'000} * kSecond;
  add(TPValue::NewBlockTime(kChannel, At(kStart), 0, new Client::TPBlockTimeValue), 2);
  add(ValueList::BlockBoolValue(kChannel, At(kStart), 100 * kMillisecond, {{0, 1}, {3, 0}, {8, 1}}), 2);
  add(ValueList::BlockBoolValue(kChannel, At(kStart), 100 * kMillisecond, {{0, 1}, {3, 0}, {9, 1}}), 2);
  add(ValueList::BlockBoolValue(kChannel, At(kStart), 500 * kMillisecond, {{0, 1}, {3, 0}, {9, 1}, {12, 0}}), 2);
  add(ValueList::BlockBoolValue(kChannel, At(kStart), 2 * kSecond, {{0, 1}}), 2);
  add(ValueList::BlockBoolValue(kChannel, At(-kSecond - kSecond / 2), 100 * kMillisecond, {{0, 0}, {6, 1}}), 2);
  TPValue* boolFlagged = add(ValueList::BlockBoolValue(kChannel, At(kStart), 100 * kMillisecond, {{0, 1}, {4, 0}}), 2);
  boolFlagged->state |= kIntermittent;
  add(TPValue::NewBlockBool(kChannel, At(kStart), 0, new Client::TPBlockBoolValue), 2);

  std::string input;
  for (const ReferenceCase& test : cases) input += ReferenceLine(test) + "\n";
  const TestSupport::OracleResult reference = TestSupport::RunOracle("intervalsplit.py", {}, input);
  ASSERT_EQ(reference.exitCode, 0) << reference.output;
  const std::vector<std::string> expected = TestSupport::Lines(reference.output);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string own = OwnLine(cases[i]);
    EXPECT_TRUE(own == expected[i]) << ReferenceLine(cases[i]) << "\nown:       " << own.substr(0, 400)
                                    << "\nreference: " << expected[i].substr(0, 400);
    TPValue::Release(cases[i].block);
  }
}

}  // namespace
