/*
 * Checks the mean accumulator by feeding it short runs of timed values and comparing what comes
 * out with hand-worked numbers or with Python scripts. Table rows become heap values in Make,
 * AddAll passes them to Add in order, and MeanOver reads the mean of an interval that begins at
 * Start. Order matters throughout, because a number is weighted by the time until the next value.
 * The later tests write an accumulator into a fixed-size record and load it into a fresh one, in
 * both storage variants. Values are reference counted, so results go into a Values keeper or are
 * released by hand.
 */
#include "Common/ValueStreams/TPMeanValue.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/EncodingTestSupport.h"
#include "support/HexText.h"
#include "support/Oracle.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using Common::MeanNumber;
using Common::TPMeanValue;
using ValueList::Values;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
// The five low option bits, handed to both Add and GetMean. The cases about stored extremes
// without a mean narrow it to 0x0C.
constexpr uint32_t kAllResults = 0x1F;
constexpr uint64_t kScalar = TPValueState::ScalarPayload;

// 2024-01-01 12:00 UTC: on the grid of every code up to a day.
TPUTCTime Start() { return TPUTCTime::FromParts(2024, 1, 1, 12, 0, 0, 0, 0, 0, true); }

// Only the count moves, in nanoseconds, so the flags set by Start carry over to each time made
// here.
TPUTCTime At(int64_t offsetNs) {
  TPUTCTime time = Start();
  time.count += offsetNs;
  return time;
}

// One value to add. The number is held as a double whatever the type and is converted in Make, and
// the offset counts from Start.
struct Input {
  TPValueType type;
  TPValueKind kind;
  double number;
  int64_t offsetNs;
  uint64_t state = kScalar;
};

// Returns a new value on channel 1 that the caller must release. The integer cast cuts off any
// fraction, a bool is true for any number but 0, and a type without its own case becomes a Double.
TPValue* Make(const Input& in) {
  const TPUTCTime time = At(in.offsetNs);
  switch (in.type) {
    case TPValueType::Float:
      return TPValue::NewFloat(1, time, in.state, in.kind, static_cast<float>(in.number));
    case TPValueType::Int64:
      return TPValue::NewInt64(1, time, in.state, in.kind, static_cast<int64_t>(in.number));
    case TPValueType::Bool:
      return TPValue::NewBool(1, time, in.state, in.kind, in.number != 0);
    default:
      return TPValue::NewDouble(1, time, in.state, in.kind, in.number);
  }
}

// Ignores what Add returns, so a table may hold values the accumulator does not count; a test sees
// that in the count. The reference is dropped right after Add, so later checks rely only on what
// the accumulator itself kept.
void AddAll(TPMeanValue& mean, const std::vector<Input>& inputs, uint32_t options = kAllResults) {
  for (const Input& in : inputs) {
    TPValue* value = Make(in);
    mean.Add(value, kMinute, options);
    TPValue::Release(value);
  }
}

// An empty shell for the getters to fill. Its Unspecified kind lets a test see whether a getter
// that returned false left it alone.
TPValue* Blank() { return TPValue::NewNone(1, TPUTCTime(), 0, TPValueKind::Unspecified); }

// The mean over [Start, Start + length - 1].
TPValue* MeanOver(const TPMeanValue& mean, int64_t length, uint32_t options = kAllResults) {
  TPValue* result = Blank();
  // Both ends of the interval belong to it, so a minute ends at offset 59,999,999,999 but is
  // divided by 60,000,000,000. Long double keeps the factor finer than the double results it is
  // checked with.
  const long double factor = 1.0L / static_cast<long double>(length);
  // When there is no mean the shell is released here, so the null returned leaves the caller
  // nothing to free.
  if (!mean.GetMean(*result, At(length - 1), options, factor, Start().count)) {
    TPValue::Release(result);
    return nullptr;
  }
  return result;
}

// A minimum alone does not start an accumulation: the count stays 0, each getter refuses and no
// latest sample exists.
TEST(TPMeanValue, EmptyAccumulatorGivesNothing) {
  Values keep;
  TPMeanValue mean;
  AddAll(mean, {{TPValueType::Double, TPValueKind::Minimum, 0.5, 0}});
  TPValue* result = keep(Blank());
  EXPECT_EQ(mean.count, 0);
  EXPECT_EQ(MeanOver(mean, kMinute), nullptr);
  EXPECT_FALSE(mean.GetMin(*result, Start()));
  EXPECT_FALSE(mean.GetMax(*result, Start()));
  EXPECT_FALSE(mean.GetLast(*result, Start()));
  EXPECT_EQ(result->kind, TPValueKind::Unspecified);
  EXPECT_EQ(mean.GetLatestSample(1), nullptr);
}

// One row of the table: what goes in, the interval asked for, and the count, mean and single-value
// flag expected.
struct MeanCase {
  const char* what;
  uint8_t code;
  std::vector<Input> inputs;
  int64_t length;  // of the interval from Start
  // Values counted after all were added. A sample that replaces another and a minimum after a
  // sample do not raise it.
  int count;
  // A lone value is its own mean, not thinned by the time before it: 5.0 at 20 s in a minute gives
  // 5.0, not 5.0 × 40 / 60.
  double mean;
  bool single;  // state bit 5
};

// What the accumulator makes of small sets of values.
TEST(TPMeanValue, MeansOfSmallSets) {
  constexpr auto D = TPValueType::Double;
  constexpr auto S = TPValueKind::Sample;
  // Off the grid, 1.0 and 3.0 both come at 0.5 s, so 1.0 lasts no time and 3.0 lasts 1.5 s of the
  // 2 s: 4.5 / 2 = 2.25. In the backward case 2.0 lasts 2 s, giving 4.0 s, and the divisor is the
  // 2 s up to the last time plus one nanosecond, not the minute. The integers give (2 × 30 + 3 ×
  // 30) / 60 = 2.5, which becomes 2.
  const MeanCase cases[] = {
      {"one sample", 1, {{D, S, 5.0, 20 * kSecond}}, kMinute, 1, 5.0, true},
      {"second sample at the same time on the grid replaces the first", 2, {{D, S, 1.0, 0}, {D, S, 3.0, 0}}, kMinute,
       1, 3.0, true},
      {"off the grid both count", 2, {{D, S, 1.0, kSecond / 2}, {D, S, 3.0, kSecond / 2}}, 2 * kSecond, 2,
       (3.0 * (1.5 * kSecond)) / (2 * kSecond), false},
      {"two samples a second apart", 1, {{D, S, 1.0, 0}, {D, S, 3.0, kSecond}}, 2 * kSecond, 2, 2.0, false},
      {"a sample back in time: the mean up to the last time", 1,
       {{D, S, 2.0, 0}, {D, S, 3.0, 2 * kSecond}, {D, S, 1.0, kSecond}}, kMinute, 3,
       4.0 * kSecond / (2.0 * kSecond + 1), false},
      {"a minimum after a sample", 1, {{D, S, 1.0, 0}, {D, TPValueKind::Minimum, 0.5, kSecond}}, kMinute, 1, 1.0,
       true},
      {"integer mean 2.5 rounds to even", 1,
       {{TPValueType::Int64, S, 2, 0}, {TPValueType::Int64, S, 3, 30 * kSecond}}, kMinute, 2, 2.0, false},
  };
  for (const MeanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Values keep;
    TPMeanValue mean(Start(), c.code);
    AddAll(mean, c.inputs);
    EXPECT_EQ(mean.count, c.count);
    TPValue* result = keep(MeanOver(mean, c.length));
    // The checks below read through the pointer, so a missing mean has to end the test here.
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->kind, TPValueKind::Mean);
    EXPECT_DOUBLE_EQ(result->GetDouble(), c.mean);
    EXPECT_EQ((result->state & TPMeanValue::SingleValue) != 0, c.single);
    // The result carries the end of the interval asked for, even in the backward case, whose mean
    // covers only the time up to the last sample.
    EXPECT_EQ(result->timeNs, At(c.length - 1).count);
  }
}

TEST(TPMeanValue, BackwardTimeKeepsTheLastTime) {
  TPMeanValue mean;
  AddAll(mean, {{TPValueType::Double, TPValueKind::Sample, 1.0, 0},
                {TPValueType::Double, TPValueKind::Sample, 3.0, 2 * kSecond},
                {TPValueType::Double, TPValueKind::Sample, 2.0, kSecond}});
  EXPECT_TRUE(mean.state & TPValueState::BackwardTime);
  EXPECT_EQ(mean.lastTimeNs, At(2 * kSecond).count);
  // The last value does follow the late sample, although the last time stays at 2 s.
  EXPECT_EQ(mean.lastValue, 2.0);
}

struct ExtremesCase {
  const char* what;
  std::vector<Input> inputs;
  double minimum;
  double maximum;
  // With 0x0C the minima and maxima are taken without a mean.
  uint32_t options = kAllResults;
};

// A value carried in at the interval's start and replaced at once by a value of the same time
// lasts no time: its number is no extreme. One that lasts counts.
TEST(TPMeanValue, ReplacedCarriedValueIsNoExtreme) {
  constexpr auto D = TPValueType::Double;
  constexpr auto S = TPValueKind::Sample;
  constexpr auto M = TPValueKind::Mean;
  // Marks a value brought in at the interval's start. The last case adds the same 1.0 without the
  // mark, and there it stays both minimum and maximum.
  constexpr uint64_t kCarried = kScalar | TPMeanValue::CarriedMark;
  // A stored value stamped at the last nanosecond of the first minute covers that minute back to
  // Start, so the carried number has no time of its own and the extremes are 2 and 4. Stamped a
  // minute later it covers only the second minute; the carried 1.0 lasts through the first and
  // remains the minimum. The later minimum of 2.5 does not raise the 2.0 already found.
  const ExtremesCase cases[] = {
      {"replaced by a sample", {{D, S, 1.0, 0, kCarried}, {D, S, 3.0, 0}, {D, S, 4.0, kSecond}}, 3.0, 4.0},
      {"replaced by a stored mean, below its minimum",
       {{D, S, 1.0, 0, kCarried},
        {D, M, 3.0, kMinute - 1},
        {D, TPValueKind::Minimum, 2.0, kMinute - 1},
        {D, TPValueKind::Maximum, 4.0, kMinute - 1}},
       2.0,
       4.0},
      {"replaced by a stored mean, above its maximum",
       {{D, S, 9.0, 0, kCarried},
        {D, M, 3.0, kMinute - 1},
        {D, TPValueKind::Minimum, 2.0, kMinute - 1},
        {D, TPValueKind::Maximum, 4.0, kMinute - 1}},
       2.0,
       4.0},
      {"followed by a stored mean a minute later",
       {{D, S, 1.0, 0, kCarried},
        {D, M, 3.0, 2 * kMinute - 1},
        {D, TPValueKind::Minimum, 2.0, 2 * kMinute - 1},
        {D, TPValueKind::Maximum, 4.0, 2 * kMinute - 1}},
       1.0,
       4.0},
      {"replaced by stored extremes without a mean",
       {{D, S, 1.0, 0, kCarried},
        {D, TPValueKind::Minimum, 2.0, kMinute - 1},
        {D, TPValueKind::Maximum, 4.0, kMinute - 1},
        {D, TPValueKind::Last, 3.0, kMinute - 1},
        {D, TPValueKind::Minimum, 2.5, 2 * kMinute - 1}},
       2.0,
       4.0,
       0x0C},
      {"followed by stored extremes without a mean a minute later",
       {{D, S, 1.0, 0, kCarried},
        {D, TPValueKind::Minimum, 2.0, 2 * kMinute - 1},
        {D, TPValueKind::Maximum, 4.0, 2 * kMinute - 1}},
       1.0,
       4.0,
       0x0C},
      {"a value not carried in is no replaced one",
       {{D, S, 1.0, 0}, {D, TPValueKind::Minimum, 2.0, kMinute - 1}, {D, TPValueKind::Maximum, 0.5, kMinute - 1}},
       1.0,
       1.0,
       0x0C},
  };
  for (const ExtremesCase& c : cases) {
    SCOPED_TRACE(c.what);
    TPMeanValue mean;
    AddAll(mean, c.inputs, c.options);
    EXPECT_EQ(mean.minimum, c.minimum);
    EXPECT_EQ(mean.maximum, c.maximum);
  }
}

// An unusable NaN sample counts, and changes neither sum, extremes nor last value.
TEST(TPMeanValue, UnusableNaNSampleIsCountedOnly) {
  TPMeanValue mean;
  AddAll(mean, {{TPValueType::Float, TPValueKind::Sample, 1.0, 0},
                {TPValueType::Float, TPValueKind::Sample, std::nan(""), kSecond, kScalar | TPValueState::NaN}});
  EXPECT_EQ(mean.count, 2);
  // The second that 1.0 lasted is not added when the NaN arrives; a usable sample there would have
  // made the sum 1.0 × 1,000,000,000.
  EXPECT_EQ(mean.Sum(), 0);
  EXPECT_EQ(mean.minimum, 1.0);
  EXPECT_EQ(mean.maximum, 1.0);
  EXPECT_EQ(mean.lastValue, 1.0);
  EXPECT_TRUE(mean.state & TPValueState::NaN);
}

// Results take the type the source averages to; a bool mean carries the fraction.
TEST(TPMeanValue, ResultTypes) {
  Values keep;
  TPMeanValue boolMean;
  // True for the first half minute and false for the second, so the fraction is 0.5.
  AddAll(boolMean, {{TPValueType::Bool, TPValueKind::Sample, 1, 0},
                    {TPValueType::Bool, TPValueKind::Sample, 0, 30 * kSecond}});
  TPValue* fraction = keep(MeanOver(boolMean, kMinute));
  ASSERT_NE(fraction, nullptr);
  EXPECT_EQ(fraction->type, TPValueType::Bool);
  // The payload holds the bool in its first byte and the fraction as a float beside it, which goes
  // with ScalarPayload being off below.
  EXPECT_EQ(fraction->payload[0], 1);
  EXPECT_EQ(fraction->FloatB(), 0.5f);
  EXPECT_FALSE(fraction->state & TPValueState::ScalarPayload);

  TPMeanValue floatMean;
  AddAll(floatMean, {{TPValueType::Float, TPValueKind::Sample, 1.5, 0, kScalar | TPMeanValue::CarriedMark}});
  TPValue* single = keep(MeanOver(floatMean, kMinute));
  EXPECT_EQ(single->type, TPValueType::Float);
  EXPECT_EQ(single->FloatB(), 1.5f);
  // One comparison checks two bits: ScalarPayload must be set, and the carried mark of the input
  // must not reach the result.
  EXPECT_EQ(single->state & (TPMeanValue::CarriedMark | TPValueState::ScalarPayload), TPValueState::ScalarPayload);
  // The channel ID comes from the argument, not from the value added, which was on channel 1.
  TPValue* latest = keep(floatMean.GetLatestSample(7));
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->type, TPValueType::Float);
  EXPECT_EQ(latest->channelId, 7);
  EXPECT_EQ(latest->timeNs, Start().count);
}

// Raw samples lie 10 s apart, so three of them fill the half minute up to the next block.
TPValue* BlockTimeAt(int64_t offsetNs, std::vector<int32_t> raw) {
  return ValueList::BlockTimeValue(1, At(offsetNs), 10 * kSecond, std::move(raw));
}

// Each pair is a sample index and the state that begins there, with samples one second apart.
TPValue* BlockBoolAt(int64_t offsetNs, const std::vector<std::pair<uint64_t, int>>& samples) {
  return ValueList::BlockBoolValue(1, At(offsetNs), kSecond, samples);
}

struct BlockMeanCase {
  const char* what;
  // A function rather than a list, so the values are made only when their case runs, and the loop
  // below releases them.
  std::function<std::vector<TPValue*>()> values;
  double mean;
  double minimum;
  double maximum;
  TPValueType resultType;
  bool typeChanged;
};

// A block counts as one value with its extremes and mean, held until the
// next value; a spectrum as a float of its largest line.
TEST(TPMeanValue, BlocksCountAsTheirStatistics) {
  // Each mean is weighted by holding time. Block-time: (2 × 30 + 6 × 30) / 60 = 4, with minimum 1
  // from the first block and maximum 7 from the second. Block-bool: (0.5 × 30 + 1 × 30) / 60 =
  // 0.75. Bool sample, then block: (0 × 30 + 1 × 30) / 60 = 0.5. Spectra: (9 × 45 + 3 × 15) / 60 =
  // 7.5.
  const BlockMeanCase cases[] = {
      {"block-time means 2 and 6 half a minute each",
       [] { return std::vector<TPValue*>{BlockTimeAt(0, {1, 2, 3}), BlockTimeAt(30 * kSecond, {5, 6, 7})}; }, 4, 1, 7,
       TPValueType::Float, false},
      {"block-bool true half of the time, then true all the time",
       [] {
         // True from sample 0 and false from 10. The entry at 19 changes no state but stretches
         // the block to 20 samples, which makes the true share exactly half.
         return std::vector<TPValue*>{BlockBoolAt(0, {{0, 1}, {10, 0}, {19, 0}}), BlockBoolAt(30 * kSecond, {{0, 1}})};
       },
       0.75, 0, 1, TPValueType::Bool, false},
      {"a bool sample before a block-bool is no type change",
       [] {
         return std::vector<TPValue*>{TPValue::NewBool(1, At(0), 0, TPValueKind::Sample, false),
                                      BlockBoolAt(30 * kSecond, {{0, 1}})};
       },
       0.5, 0, 1, TPValueType::Bool, false},
      {"spectra of largest lines 9 and 3",
       [] {
         return std::vector<TPValue*>{ValueList::SpectrumValue(1, At(0), 9),
                                      ValueList::SpectrumValue(1, At(45 * kSecond), 3)};
       },
       7.5, 3, 9, TPValueType::Float, false},
  };
  for (const BlockMeanCase& c : cases) {
    SCOPED_TRACE(c.what);
    Values keep;
    TPMeanValue mean(Start(), 1);
    for (TPValue* value : c.values()) {
      EXPECT_TRUE(mean.Add(value, kMinute, kAllResults));
      TPValue::Release(value);
    }
    EXPECT_EQ(mean.count, 2);
    TPValue* result = keep(MeanOver(mean, kMinute));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->type, c.resultType);
    EXPECT_DOUBLE_EQ(MeanNumber(*result), c.mean);
    EXPECT_EQ(mean.minimum, c.minimum);
    EXPECT_EQ(mean.maximum, c.maximum);
    EXPECT_EQ((mean.state & TPValueState::TypeChanged) != 0, c.typeChanged);
  }
}

// Random sets of double, float and integer samples against exact fractions.
TEST(TPMeanValue, MeansAgreeWithExactFractions) {
  constexpr int kSets = 300;
  const TPValueType types[] = {TPValueType::Double, TPValueType::Float, TPValueType::Int64};
  const char* const modes[] = {"double", "float", "int"};
  // A fixed seed repeats the same sets on each run with a given standard library; the
  // distribution's algorithm is left to the library.
  std::mt19937_64 random(31);
  // One line per set, gathered so that the script runs once for all 300.
  std::string input;
  std::vector<std::pair<int, TPValue*>> results;
  for (int set = 0; set < kSets; ++set) {
    const int kind = set % 3;
    const int64_t length = kMinute;
    const int samples = 1 + static_cast<int>(random() % 40);
    TPMeanValue mean;
    std::ostringstream line;
    line << modes[kind] << ' ' << Start().count << ' ' << At(length - 1).count;
    int64_t offset = 0;
    // The first sample sits at Start, so no time is left uncovered before it. A set ends early
    // once the offset leaves the minute.
    for (int i = 0; i < samples && offset < length; ++i) {
      double number = std::uniform_real_distribution<double>(-1'000, 1'000)(random);
      // Rounded to float before it is printed, so the script works with the number the accumulator
      // receives.
      if (kind == 1) number = static_cast<float>(number);
      if (kind == 2) number = std::round(number * 1'000);
      // Integers are written in decimal and the others with %a, whose hexadecimal digits give the
      // double exactly; a rounded decimal text would shift the reference.
      char text[64];
      if (kind == 2)
        std::snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(number));
      else
        std::snprintf(text, sizeof(text), "%a", number);
      line << ' ' << At(offset).count << ' ' << text;
      AddAll(mean, {{types[kind], TPValueKind::Sample, number, offset}});
      // At least one nanosecond is added, so no two samples share a time and none can replace
      // another.
      offset += 1 + static_cast<int64_t>(random() % (3 * kSecond));
    }
    input += line.str() + "\n";
    results.emplace_back(kind, MeanOver(mean, length));
  }
  const auto oracle = TestSupport::RunOracle("mean_fraction.py", {}, input);
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const std::vector<std::string> lines = TestSupport::Lines(oracle.output);
  // Results and output lines are matched by index, so the counts must agree first.
  ASSERT_EQ(lines.size(), results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto& [kind, result] = results[i];
    ASSERT_NE(result, nullptr);
    std::istringstream bounds(lines[i]);
    std::string first;
    std::string second;
    bounds >> first >> second;
    // For doubles the two fields are the reference mean and the allowed error; for floats and
    // integers they are the lowest and highest result accepted, both included.
    if (kind == 0) {
      EXPECT_LE(std::fabs(result->PayloadDouble() - std::strtod(first.c_str(), nullptr)),
                std::strtod(second.c_str(), nullptr));
    } else if (kind == 1) {
      EXPECT_GE(result->FloatB(), std::strtof(first.c_str(), nullptr));
      EXPECT_LE(result->FloatB(), std::strtof(second.c_str(), nullptr));
    } else {
      EXPECT_GE(result->PayloadInt64(), std::stoll(first));
      EXPECT_LE(result->PayloadInt64(), std::stoll(second));
    }
    TPValue::Release(result);
  }
}

// The stored record, read by Python's struct, and back.
TEST(TPMeanValue, StoredRecord) {
  TPMeanValue mean(Start(), 5);
  AddAll(mean, {{TPValueType::Double, TPValueKind::Sample, 1.0, 0},
                {TPValueType::Double, TPValueKind::Sample, 3.0, kSecond}});
  uint8_t record[TPMeanValue::StoredSize];
  mean.PrepareForStore(record);
  const auto oracle = TestSupport::RunOracle("mean_record.py", {}, TestSupport::HexOfBytes(record, sizeof(record)));
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const TPUTCTime last = At(kSecond);
  // The sum holds only the second that has passed, 1.0 × 1,000,000,000. The 3.0 shows up as last
  // value and maximum but has lasted no time yet.
  EXPECT_EQ(oracle.output, "code=5 source=4 zero=0 count=2 sum=1000000000.0 min=1.0 max=3.0 state=100 last=3.0 time=" +
                               std::to_string(last.count) + ",0,0,0," + std::to_string(last.flags) +
                               " unused=ffffffff\n");

  TPMeanValue loaded;
  loaded.RestoreAfterLoad(record);
  EXPECT_EQ(loaded.count, 2);
  EXPECT_EQ(loaded.Sum(), mean.Sum());
  EXPECT_EQ(loaded.lastTimeNs, mean.lastTimeNs);
  EXPECT_EQ(loaded.state, mean.state);
}

// A sum beyond double precision keeps double precision through the stored form.
TEST(TPMeanValue, StoredSumKeepsDoublePrecision) {
  TPMeanValue mean;
  // About 1.2e20, where neighbouring doubles lie 16,384 apart, so the long double has bits that a
  // double drops.
  const long double sum = 123456789.123456789L * 1e12L;
  mean.SetSum(sum);
  uint8_t record[TPMeanValue::StoredSize];
  mean.PrepareForStore(record);
  TPMeanValue loaded;
  loaded.RestoreAfterLoad(record);
  // Compared as a ratio because the possible loss grows with the size of the sum; one epsilon is
  // the relative step of a double at 1.
  EXPECT_NEAR(static_cast<double>(loaded.Sum() / sum), 1.0, std::numeric_limits<double>::epsilon());
}

// A created accumulator starts with code 1 and a slot word of all ones, at an address that meets
// the type's alignment. It goes back through Destroy, not delete.
TEST(TPMeanValue, PoolCells) {
  TPMeanValue* mean = TPMeanValue::Create();
  ASSERT_NE(mean, nullptr);
  EXPECT_EQ(mean->code, 1);
  EXPECT_EQ(mean->slot, 0xFFFFFFFFu);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mean) % alignof(TPMeanValue), 0u);
  TPMeanValue::Destroy(mean);
}

}  // namespace

// Variant 0 keeps the count at offset 2 and the ten bytes of the 80-bit sum at offset 6, so a
// sum that no double holds comes back exactly; both variants write the slot word at 60.
TEST(TPMeanValue, ExactSumVariant) {
  TPMeanValue mean(Start(), 5);
  AddAll(mean, {{TPValueType::Double, TPValueKind::Sample, 1.0 / 3.0, 0},
                {TPValueType::Double, TPValueKind::Sample, 7.0 / 3.0, kSecond + 1}});
  // A seventh added in long double gives the sum low bits that a double cannot hold, which the
  // comparisons below depend on.
  mean.SetSum(mean.Sum() + 1.0L / 7.0L);
  // Sets bits both above and below bit 20, so a slot word stored only in part would be noticed.
  mean.slot = 3u << 20 | 17u;
  uint8_t record[TPMeanValue::StoredSize];
  mean.PrepareForStore(record, TPMeanValue::ExactSumVariant);
  int32_t count = 0;
  // Offset 2 is not aligned for a 32-bit integer, so the bytes are copied out instead of read
  // through a cast pointer.
  std::memcpy(&count, record + 2, sizeof count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::memcmp(record + 6, mean.sum, 10), 0);
  uint32_t slot = 0;
  std::memcpy(&slot, record + 60, sizeof slot);
  EXPECT_EQ(slot, (3u << 20) | 17u);
  TPMeanValue loaded;
  // The variant passed here must match the one used for storing, because the two lay out the sum
  // differently.
  loaded.RestoreAfterLoad(record, TPMeanValue::ExactSumVariant);
  EXPECT_EQ(loaded.Sum(), mean.Sum());
  EXPECT_EQ(loaded.count, 2);
  EXPECT_EQ(loaded.minimum, mean.minimum);
  EXPECT_EQ(loaded.lastTimeNs, mean.lastTimeNs);
  EXPECT_EQ(loaded.slot, mean.slot);
  // The scaled variant loses the bits beyond a double and writes the same slot.
  uint8_t scaled[TPMeanValue::StoredSize];
  mean.PrepareForStore(scaled);
  EXPECT_EQ(std::memcmp(scaled + 60, record + 60, 4), 0);
  TPMeanValue fromScaled;
  fromScaled.RestoreAfterLoad(scaled);
  // Also proves that the sum really has bits beyond a double; without them the exact match above
  // would show nothing.
  EXPECT_NE(fromScaled.Sum(), mean.Sum());
}
