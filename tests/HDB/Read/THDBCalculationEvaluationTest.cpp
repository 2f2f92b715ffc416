// The evaluation of calculations over a record and a few values, without a database: each
// type's steps, blocks at the range ends, NaN, infinity and None values, the result values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "HDB/Read/THDBCalculationInfo.h"
#include "support/ValueListSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using HDB::SPCalculationInfo;
using HDB::TPCalculationType;

constexpr int64_t kS = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kMinute = 60 * kS;
constexpr int64_t kChannel = 0x4242;
constexpr uint8_t kMinuteCode = 5;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kNoValue = 10102;

struct SPValueRelease {
  void operator()(TPValue* value) const { TPValue::Release(value); }
};
using TPHeld = std::unique_ptr<TPValue, SPValueRelease>;

// F, the begin of most ranges: a grid line of every interval up to a day.
TPUTCTime At(int64_t offsetNs) {
  static const TPUTCTime f = TPUTCTime::FromParts(2024, 3, 4, 0, 0, 0, 0, 0, 0, true);
  return f.PlusNs(offsetNs);
}

bool ReadsFromTheNextNs(TPCalculationType type) {
  return type == HDB::ctMinimum || type == HDB::ctMaximum || type == HDB::ctNextValue;
}

// The record of a short plan: one read from F + `from` (one ns later for types 3, 4, 8) to F + `to`.
SPCalculationInfo Record(TPCalculationType type, int64_t from, int64_t to) {
  SPCalculationInfo info;
  info.Type = type;
  info.ChannelId = kChannel;
  info.From = At(from);
  info.To = At(to);
  info.TailBegin = info.From;
  info.TailEnd = info.To;
  info.ReadBegin = info.From.count + (ReadsFromTheNextNs(type) ? 1 : 0);
  return info;
}

// Input values in tables.
enum class In { Double, Float, Int64, Bool, None, Text };
struct SPIn {
  In kind;
  int64_t t;
  double v = 0;
  uint64_t state = 0;
  TPValueKind valueKind = TPValueKind::Sample;
};

TPValue* Make(const SPIn& in) {
  const TPUTCTime time = At(in.t);
  switch (in.kind) {
    case In::Double:
      return TPValue::NewDouble(kChannel, time, in.state, in.valueKind, in.v);
    case In::Float:
      return TPValue::NewFloat(kChannel, time, in.state, in.valueKind, static_cast<float>(in.v));
    case In::Int64:
      return TPValue::NewInt64(kChannel, time, in.state, in.valueKind, static_cast<int64_t>(in.v));
    case In::Bool:
      return TPValue::NewBool(kChannel, time, in.state, in.valueKind, in.v != 0);
    case In::None:
      return TPValue::NewNone(kChannel, time, in.state, in.valueKind);
    case In::Text:
      return TPValue::NewText(kChannel, time, in.state, in.valueKind, std::to_string(static_cast<int>(in.v)));
  }
  return nullptr;
}

SPIn D(int64_t t, double v, uint64_t state = 0) { return {In::Double, t, v, state}; }

void Feed(SPCalculationInfo& info, const std::vector<SPIn>& inputs) {
  for (const SPIn& in : inputs) {
    TPValue* value = Make(in);
    ASSERT_NE(value, nullptr);
    HDB::EvaluateCalculationValue(info, value);
  }
}

void Feed(SPCalculationInfo& info, TPValue* value) {
  ASSERT_NE(value, nullptr);
  HDB::EvaluateCalculationValue(info, value);
}

struct SPOutcome {
  int32_t code = -1;
  TPHeld value;
};

SPOutcome Finish(SPCalculationInfo& info) {
  SPOutcome outcome;
  outcome.value.reset(HDB::MakeCalculationResult(info, outcome.code));
  return outcome;
}

// The result number of a record that must have one.
double ResultNumber(SPCalculationInfo& info) {
  const SPOutcome outcome = Finish(info);
  EXPECT_EQ(outcome.code, 0);
  if (!outcome.value) return kNaN;
  return outcome.value->GetDouble();
}

void ExpectClose(double actual, double expected, double relative, const std::string& what) {
  EXPECT_NEAR(actual, expected, relative * std::max(1.0, std::fabs(expected))) << what;
}

bool HasIncomplete(uint64_t state) { return (state & TPValueState::Incomplete) != 0; }

// ---- Types 2, 6, 10 and 11 ----

// 2.0 holds from before F, 4.0 from F + 4 s, 1.0 from F + 6 s; the range is F .. F + 10 s.
const std::vector<SPIn> kWorked{D(-1 * kS, 2.0), D(4 * kS, 4.0), D(6 * kS, 1.0)};

struct SPWorkedCase {
  TPCalculationType type;
  double expected;
  const char* why;
};

TEST(CalculationEvaluation, WorkedNumbersOfTheTimeWeightedTypes) {
  const double squares = 4.0 * 4 + 16.0 * 2 + 1.0 * 4;
  // West's sum of d x (v - 2)^2 over the stretches 4 s, 2 s, 4 s, and W - W div 3 stretches.
  const double deviation = 0 * 4.0 + 4.0 * 2 + 1.0 * 4;
  const double divisor = (10.0 * kS - (10 * kS) / 3) / kS;
  const SPWorkedCase cases[] = {
      {HDB::ctTimeMean, (2.0 * 4 + 4.0 * 2 + 1.0 * 4) / 10, "2.0: value x seconds over T"},
      {HDB::ctIntegral, 2.0 * 4 + 4.0 * 2 + 1.0 * 4, "20.0: value x seconds"},
      {HDB::ctRms, std::sqrt(squares / 10), "2.280350850198276"},
      {HDB::ctStdDeviation, std::sqrt(deviation / divisor), "1.341640786466333"},
  };
  for (const SPWorkedCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, 10 * kS);
    Feed(info, kWorked);
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << c.why;
    ASSERT_NE(outcome.value, nullptr) << c.why;
    ExpectClose(outcome.value->GetDouble(), c.expected, 1e-12, c.why);
    EXPECT_FALSE(HasIncomplete(outcome.value->state)) << c.why;
  }
  // The figures of the worked example, as printed.
  SPCalculationInfo rms = Record(HDB::ctRms, 0, 10 * kS);
  Feed(rms, kWorked);
  ExpectClose(ResultNumber(rms), 2.280350850198276, 1e-14, "rms figure");
  SPCalculationInfo deviationRecord = Record(HDB::ctStdDeviation, 0, 10 * kS);
  Feed(deviationRecord, kWorked);
  ExpectClose(ResultNumber(deviationRecord), 1.341640786466333, 1e-14, "deviation figure");
}

TEST(CalculationEvaluation, FirstValueAfterFromLeavesTheStretchBeforeItAtZeroAndIsIncomplete) {
  // Only 3.0 at F + 2 s, none in effect at F: the 2 s before it add nothing, and the types that
  // divide still divide by the whole T = 10 s. The deviation counts two stretches (the one up
  // to the first value and the closing one): integral A = 3 x 8 = 24, of the squares
  // S = 9 x 8 = 72, so (S - A^2 / T) / (T - T / 2) = (72 - 57.6) / 5 = 2.88.
  const SPWorkedCase cases[] = {
      {HDB::ctTimeMean, 3.0 * 8 / 10, "2.4: the integral over T"},
      {HDB::ctIntegral, 3.0 * 8, "24.0"},
      {HDB::ctRms, std::sqrt(9.0 * 8 / 10), "the squares over T"},
      {HDB::ctStdDeviation, std::sqrt(2.88), "1.697056274847714"},
  };
  for (const SPWorkedCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, 10 * kS);
    Feed(info, {D(2 * kS, 3.0)});
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << c.why;
    ExpectClose(outcome.value->GetDouble(), c.expected, 1e-12, c.why);
    EXPECT_TRUE(HasIncomplete(outcome.value->state)) << c.why;
  }
}

TEST(CalculationEvaluation, StandardDeviationDoesNotCancel) {
  // 1e9 and 1e9 + 1 alternating each second for 10^4 s: the squares subtracted cancel, West's
  // update keeps the spread of 0.5 around the mean.
  constexpr int kSeconds = 10'000;
  SPCalculationInfo info = Record(HDB::ctStdDeviation, 0, kSeconds * kS);
  for (int k = 0; k < kSeconds; ++k)
    Feed(info, TPValue::NewDouble(kChannel, At(k * kS), 0, TPValueKind::Sample, 1e9 + k % 2));
  const long double w = static_cast<long double>(kSeconds) * kS;
  const long double squares = w * 0.25L;
  const int64_t weight = int64_t{kSeconds} * kS;
  const long double expected = std::sqrt(squares / static_cast<long double>(weight - weight / kSeconds));
  const double actual = ResultNumber(info);
  EXPECT_NEAR(actual, static_cast<double>(expected), 1e-9 * static_cast<double>(expected));
  EXPECT_NEAR(actual, 0.500025, 1e-5);
}

struct SPIntegralCase {
  const char* why;
  TPCalculationType type;
  std::vector<SPIn> inputs;
  int64_t to;
  double expected;
};

TEST(CalculationEvaluation, IntegralRows) {
  const uint64_t nanFlag = TPValueState::NaN;
  const uint64_t infFlag = TPValueState::Infinite;
  const uint64_t offline = TPValueState::Offline;
  const SPIntegralCase cases[] = {
      {"a NaN counts as 0", HDB::ctIntegral, {D(0, 2.0), D(4 * kS, kNaN), D(6 * kS, 1.0)}, 10 * kS,
       2.0 * 4 + 0.0 * 2 + 1.0 * 4},
      {"a flagged NaN counts as 0", HDB::ctIntegral, {D(0, 2.0), D(4 * kS, kNaN, nanFlag), D(6 * kS, 1.0)}, 10 * kS,
       2.0 * 4 + 1.0 * 4},
      {"an infinity counts as 0", HDB::ctTimeMean, {D(0, 2.0), D(5 * kS, kInf)}, 10 * kS, 2.0 * 5 / 10},
      {"a flagged infinity counts as 0", HDB::ctRms, {D(0, 2.0), D(5 * kS, -kInf, infFlag)}, 10 * kS,
       std::sqrt(4.0 * 5 / 10)},
      {"a None only merges its state: the value before it holds", HDB::ctIntegral,
       {D(0, 2.0), {In::None, 4 * kS, 0, offline}}, 10 * kS, 2.0 * 10},
      {"an Offline None holds no number: 0 holds up to the first value", HDB::ctTimeMean,
       {{In::None, 0, 0, offline}, D(5 * kS, 4.0)}, 10 * kS, 4.0 * 5 / 10},
      {"a value earlier than the last one adds nothing and holds from the last time", HDB::ctIntegral,
       {D(0, 1.0), D(5 * kS, 2.0), D(3 * kS, 9.0)}, 10 * kS, 1.0 * 5 + 9.0 * 5},
      {"the value before From holds from From", HDB::ctIntegral, {D(-5 * kS, 3.0), D(2 * kS, 1.0)}, 10 * kS,
       3.0 * 2 + 1.0 * 8},
      {"a value at To adds no area", HDB::ctRms, {D(-1 * kS, 2.0), D(10 * kS, 5.0)}, 10 * kS, 2.0},
      {"a value at To only: 0 held over the whole range", HDB::ctRms, {D(10 * kS, -5.0)}, 10 * kS, 0.0},
      {"a value at To only: no spread", HDB::ctStdDeviation, {D(10 * kS, -5.0)}, 10 * kS, 0.0},
      {"a single value before From: no spread", HDB::ctStdDeviation, {D(-1 * kS, 7.0)}, 10 * kS, 0.0},
      {"an Int64 and a Bool by their numbers", HDB::ctIntegral,
       {{In::Int64, 0, 3}, {In::Bool, 4 * kS, 1}, {In::Bool, 6 * kS, 0}}, 10 * kS, 3.0 * 4 + 1.0 * 2},
      {"a Float by its float", HDB::ctIntegral, {{In::Float, 0, 0.1}}, 10 * kS, 10.0 * 0.1f},
      {"a negative signal", HDB::ctTimeMean, {D(0, -2.0), D(5 * kS, -4.0)}, 10 * kS, -3.0},
  };
  for (const SPIntegralCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, c.to);
    Feed(info, c.inputs);
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << c.why;
    const double actual = outcome.value->GetDouble();
    EXPECT_TRUE(std::isfinite(actual)) << c.why;
    ExpectClose(actual, c.expected, 1e-12, c.why);
  }
}

TEST(CalculationEvaluation, ValueAtFromReplacesTheStateAndEarlierOnesMerge) {
  const uint64_t over = TPValueState::Overrange;
  const uint64_t under = TPValueState::Underrange;
  SPCalculationInfo atFrom = Record(HDB::ctTimeMean, 0, 10 * kS);
  Feed(atFrom, {D(-1 * kS, 1.0, over), D(0, 2.0, under | 0x80)});
  EXPECT_EQ(atFrom.ValueState & (over | under | 0xFF), under);
  SPCalculationInfo before = Record(HDB::ctTimeMean, 0, 10 * kS);
  Feed(before, {D(-1 * kS, 1.0, over), D(3 * kS, 2.0, under)});
  EXPECT_EQ(before.ValueState & (over | under), over | under);
  EXPECT_FALSE(HasIncomplete(before.ValueState));
}

// Blocks of ValueList: coding 7, samples `spacing` apart from the block's time, duration
// count x spacing.
TPValue* Block(int64_t t, std::vector<int32_t> samples) {
  return ValueList::BlockTimeValue(kChannel, At(t), kS, std::move(samples));
}

struct SPBlockIntegralCase {
  const char* why;
  TPCalculationType type;
  double before;  // holds from before F
  int64_t blockAt;
  std::vector<int32_t> samples;
  double expected;  // F .. F + 10 s
};

TEST(CalculationEvaluation, BlocksInTheTimeWeightedTypes) {
  const SPBlockIntegralCase cases[] = {
      {"inside the range: its mean over its 4 s, then its last sample", HDB::ctIntegral, 0, 1 * kS, {1, 2, 3, 4},
       2.5 * 4 + 4.0 * 5},
      {"inside the range: the squares walk its samples", HDB::ctRms, 0, 1 * kS, {1, 2, 3, 4},
       std::sqrt((1.0 + 4 + 9 + 16 + 16.0 * 5) / 10)},
      {"across To: samples after To add nothing", HDB::ctIntegral, 0, 7 * kS, {1, 2, 3, 4, 5}, 1.0 + 2 + 3},
      {"across From: the sample in effect at From holds from From", HDB::ctIntegral, 9, -2 * kS, {5, 6, 7},
       7.0 * 10},
      {"across From, all samples before it: the last one holds", HDB::ctTimeMean, 9, -5 * kS, {5, 6, 7}, 7.0},
      {"the mean of a block inside the range", HDB::ctTimeMean, 1, 2 * kS, {3, 5}, (1.0 * 2 + 4.0 * 2 + 5.0 * 6) / 10},
      {"across To: the squares up to To", HDB::ctRms, 0, 7 * kS, {1, 2, 3, 4, 5}, std::sqrt((1.0 + 4 + 9) / 10)},
      // Six stretches: 0 before the block, its samples 1, 2, 3, 4, its end, the closing one;
      // the mean is 3.0.
      {"the spread of a block's samples", HDB::ctStdDeviation, 0, 1 * kS, {1, 2, 3, 4},
       std::sqrt((9.0 + 4 + 1 + 0 + 1 + 1.0 * 5) * kS / (10.0 * kS - (10 * kS) / 6))},
  };
  for (const SPBlockIntegralCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, 10 * kS);
    Feed(info, {D(-10 * kS, c.before)});
    Feed(info, Block(c.blockAt, c.samples));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << c.why;
    ExpectClose(outcome.value->GetDouble(), c.expected, 1e-6, c.why);
    EXPECT_FALSE(HasIncomplete(outcome.value->state)) << c.why;
  }
}

TEST(CalculationEvaluation, BoolBlockInTheMeanIsItsFractionTrue) {
  // True 0 .. 2 s, false 2 .. 4 s, true from 4 s on (the block ends at 5 s and its last state holds).
  SPCalculationInfo info = Record(HDB::ctTimeMean, 0, 10 * kS);
  Feed(info, ValueList::BlockBoolValue(kChannel, At(0), kS, {{0, 1}, {2, 0}, {4, 1}}));
  ExpectClose(ResultNumber(info), (2.0 + 6.0) / 10, 1e-6, "fraction true");
}

// The interval values of a 1-minute split: the head F + 30 s .. F + 1 min, the mean step
// F + 1 min .. F + 5 min (intervals 1 and 4 stored, 2 and 3 a gap), the tail from F + 5 min.
TEST(CalculationEvaluation, SplitMeanEqualsTheRawSignalAcrossAGap) {
  // The raw signal: 2.0 from F + 10 s, 4.0 from F + 40 s, 6.0 from F + 90 s, 8.0 from
  // F + 250 s, 1.0 from F + 310 s.
  const int64_t from = 30 * kS;
  const int64_t to = 330 * kS;
  const double rawIntegral = 2.0 * 10 + 4.0 * 50 + 6.0 * 160 + 8.0 * 60 + 1.0 * 20;
  const auto stamp = [](int interval) { return (interval + 1) * kMinute - 1; };
  const auto interval = [&](int n, double mean, double last, uint64_t state = 0) {
    return std::vector<SPIn>{{In::Double, stamp(n), mean, state, TPValueKind::Mean},
                             {In::Double, stamp(n), last, state, TPValueKind::Last}};
  };
  for (const TPCalculationType type : {HDB::ctTimeMean, HDB::ctIntegral}) {
    SPCalculationInfo info = Record(type, from, to);
    info.MeanTimeBaseCode = kMinuteCode;
    info.HeadBegin = At(from);
    info.MeanBegin = At(kMinute);
    info.TailBegin = At(5 * kMinute);
    Feed(info, {D(10 * kS, 2.0), D(40 * kS, 4.0)});
    info.ReadBegin = info.MeanBegin.count;
    // The interval before the mean read's begin comes as its value before the begin; it holds
    // values before From, whose state does not count.
    Feed(info, interval(0, 0.5, 0.5, TPValueState::Overrange));
    Feed(info, interval(1, (4.0 * 30 + 6.0 * 30) / 60, 6.0));
    Feed(info, interval(4, (6.0 * 10 + 8.0 * 50) / 60, 8.0));
    info.ReadBegin = info.TailBegin.count;
    Feed(info, {D(250 * kS, 8.0), D(310 * kS, 1.0)});
    const double expected = type == HDB::ctIntegral ? rawIntegral : rawIntegral / 300;
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0);
    ExpectClose(outcome.value->GetDouble(), expected, 1e-12, type == HDB::ctIntegral ? "integral" : "mean");
    EXPECT_EQ(outcome.value->state & (TPValueState::Overrange | TPValueState::Incomplete), 0u);
  }
}

// An interval value of the mean step that cannot stand for the raw values of its interval marks
// the record for a raw read; later values are dropped until the reset.
struct SPMarkCase {
  const char* what;
  TPCalculationType type;
  bool inEffect;  // a raw value in effect before the mean step
  SPIn interval;  // a value of the interval F + 1 min .. F + 2 min
  bool marks;
};

TEST(CalculationEvaluation, IntervalValuesThatCannotStandForTheirRawValuesMarkARawRead) {
  const int64_t stamp = 2 * kMinute - 1;
  const auto mean = [&](double v, uint64_t state = 0, TPValueKind kind = TPValueKind::Mean) {
    return SPIn{In::Double, stamp, v, state, kind};
  };
  const SPMarkCase rows[] = {
      {"mean: infinite", HDB::ctTimeMean, true, mean(kInf), true},
      {"integral: NaN", HDB::ctIntegral, true, mean(kNaN), true},
      {"mean: flagged NaN", HDB::ctTimeMean, true, mean(1.5, TPValueState::NaN), true},
      {"integral: last value flagged infinite", HDB::ctIntegral, true,
       mean(1.5, TPValueState::Infinite, TPValueKind::Last), true},
      {"mean: flagged unusable", HDB::ctTimeMean, true, mean(1.5, TPValueState::InvalidUnusable), true},
      {"mean: no value in effect before it", HDB::ctTimeMean, false, mean(1.5), true},
      {"integral: no value in effect before it", HDB::ctIntegral, false, mean(1.5), true},
      {"mean: overrange stands", HDB::ctTimeMean, true, mean(1.5, TPValueState::Overrange), false},
      {"minimum: -infinity", HDB::ctMinimum, true, mean(-kInf, 0, TPValueKind::Minimum), true},
      {"maximum: infinity", HDB::ctMaximum, true, mean(kInf, 0, TPValueKind::Maximum), true},
      {"maximum: flagged NaN", HDB::ctMaximum, true, mean(5.0, TPValueState::NaN, TPValueKind::Maximum), true},
      {"minimum: flagged unusable", HDB::ctMinimum, false,
       mean(5.0, TPValueState::InvalidUnusable, TPValueKind::Minimum), true},
      {"minimum: finite stands without a value before it", HDB::ctMinimum, false,
       mean(1.0, 0, TPValueKind::Minimum), false},
  };
  for (const SPMarkCase& row : rows) {
    SCOPED_TRACE(row.what);
    SPCalculationInfo info = Record(row.type, 30 * kS, 330 * kS);
    info.MeanTimeBaseCode = kMinuteCode;
    info.MeanBegin = At(kMinute);
    if (row.inEffect) Feed(info, {D(10 * kS, 2.0)});
    info.ReadBegin = info.MeanBegin.count;
    Feed(info, {row.interval});
    EXPECT_EQ(info.RawReadNeeded, row.marks ? 1 : 0);
    if (!row.marks) continue;
    EXPECT_EQ(info.HasValue, row.inEffect ? 1 : 0) << "the marking value is not taken";
    const long double sum = info.Sum;
    const uint64_t state = info.ValueState;
    Feed(info, {mean(-7.0, TPValueState::Overrange, TPValueKind::Minimum), mean(-7.0), mean(9.0, 0, TPValueKind::Maximum)});
    info.ReadBegin = At(5 * kMinute).count;
    Feed(info, {D(301 * kS, -7.0, TPValueState::Overrange)});
    EXPECT_EQ(info.Sum, sum) << "values after the mark are dropped";
    EXPECT_EQ(info.ValueState, state);
    HDB::ResetEvaluation(info);
    EXPECT_EQ(info.RawReadNeeded, 0);
    EXPECT_EQ(info.HasValue, 0);
    EXPECT_EQ(info.Holding, 0);
    EXPECT_EQ(info.Value, nullptr);
    EXPECT_EQ(Finish(info).code, kNoValue);
  }
}

// The merged state of a split mean is that of the raw values: the marks the mean classes set on
// interval values (coverage, a single value, mixed types) stay out, and the value in effect at
// From, read again before the tail's begin, merges once as in a short read.
TEST(CalculationEvaluation, SplitMeanStateIsTheRawValuesState) {
  constexpr uint64_t kClosing = TPValueState::Intermittent | 0x10;
  constexpr uint64_t kMarks = TPValueState::Incomplete | 0x20 | TPValueState::TypeChanged;
  for (const TPCalculationType type : {HDB::ctTimeMean, HDB::ctIntegral}) {
    SCOPED_TRACE(type);
    SPCalculationInfo shortRead = Record(type, 30 * kS, 330 * kS);
    Feed(shortRead, {D(10 * kS, 3.0, kClosing)});
    const SPOutcome raw = Finish(shortRead);
    ASSERT_EQ(raw.code, 0);
    // A gap over the whole range: no interval values, the tail's value before is the same one.
    SPCalculationInfo gap = Record(type, 30 * kS, 330 * kS);
    gap.MeanTimeBaseCode = kMinuteCode;
    gap.MeanBegin = At(kMinute);
    Feed(gap, {D(10 * kS, 3.0, kClosing)});
    gap.ReadBegin = At(5 * kMinute).count;
    Feed(gap, {D(10 * kS, 3.0, kClosing)});
    const SPOutcome split = Finish(gap);
    ASSERT_EQ(split.code, 0);
    EXPECT_EQ(split.value->GetDouble(), raw.value->GetDouble());
    EXPECT_EQ(split.value->state, raw.value->state) << std::hex << split.value->state;
    EXPECT_FALSE(HasIncomplete(split.value->state));
    // Interval values with the mean classes' marks and a raw value's Overrange.
    SPCalculationInfo marked = Record(type, 30 * kS, 330 * kS);
    marked.MeanTimeBaseCode = kMinuteCode;
    marked.MeanBegin = At(kMinute);
    Feed(marked, {D(10 * kS, 2.0)});
    marked.ReadBegin = marked.MeanBegin.count;
    const uint64_t state = kMarks | TPValueState::Overrange;
    Feed(marked, {{In::Double, 2 * kMinute - 1, 2.0, state, TPValueKind::Mean},
                  {In::Double, 2 * kMinute - 1, 2.0, state, TPValueKind::Last}});
    const SPOutcome result = Finish(marked);
    ASSERT_EQ(result.code, 0);
    EXPECT_NE(result.value->state & TPValueState::Overrange, 0u);
    EXPECT_EQ(result.value->state & kMarks, 0u) << std::hex << result.value->state;
  }
}

// ---- Types 3 and 4 ----

struct SPExtremeCase {
  const char* why;
  TPCalculationType type;
  std::vector<SPIn> inputs;
  double number;
  int64_t time;  // offset from F
};

TEST(CalculationEvaluation, ExtremesOfPlainValues) {
  const uint64_t nanFlag = TPValueState::NaN;
  const uint64_t offline = TPValueState::Offline;
  const SPExtremeCase cases[] = {
      {"the smallest value", HDB::ctMinimum, {D(0, 5.0), D(2 * kS, 3.0), D(3 * kS, 4.0)}, 3.0, 2 * kS},
      {"the largest value", HDB::ctMaximum, {D(0, 5.0), D(2 * kS, 3.0), D(3 * kS, 7.0)}, 7.0, 3 * kS},
      {"equal minima keep the earliest", HDB::ctMinimum, {D(1 * kS, 3.0), D(2 * kS, 3.0)}, 3.0, 1 * kS},
      {"equal maxima keep the earliest", HDB::ctMaximum, {D(1 * kS, 3.0), D(2 * kS, 3.0)}, 3.0, 1 * kS},
      {"the value in effect at From carries From's time", HDB::ctMinimum, {D(-2 * kS, 1.0), D(2 * kS, 3.0)}, 1.0, 0},
      {"a NaN first does not compete", HDB::ctMinimum, {D(1 * kS, kNaN), D(2 * kS, 5.0)}, 5.0, 2 * kS},
      // A NaN whose state says so has the number 0 and competes with it; one that does not say
      // so stays out (taken first, no later number could beat it).
      {"a flagged NaN competes as 0, below 2", HDB::ctMaximum, {D(1 * kS, 2.0), D(2 * kS, kNaN, nanFlag)}, 2.0,
       1 * kS},
      {"a flagged NaN Float competes as 0", HDB::ctMinimum, {D(1 * kS, 2.0), {In::Float, 2 * kS, kNaN, nanFlag}}, 0.0,
       2 * kS},
      {"a flagged NaN first wins as 0", HDB::ctMaximum, {D(1 * kS, kNaN, nanFlag), D(2 * kS, -1.0)}, 0.0, 1 * kS},
      {"the first value wins whatever its number", HDB::ctMaximum, {D(1 * kS, -7.0), D(2 * kS, -9.0)}, -7.0, 1 * kS},
      {"an infinity does not compete", HDB::ctMaximum, {D(1 * kS, 2.0), D(2 * kS, kInf)}, 2.0, 1 * kS},
      {"a negative infinity does not compete", HDB::ctMinimum, {D(1 * kS, 2.0), D(2 * kS, -kInf)}, 2.0, 1 * kS},
      {"an Offline None does not compete", HDB::ctMaximum, {D(1 * kS, 1.0), {In::None, 2 * kS, 0, offline}}, 1.0,
       1 * kS},
      {"negative numbers", HDB::ctMinimum, {D(1 * kS, -1.0), D(2 * kS, -3.0)}, -3.0, 2 * kS},
      {"bools: the earliest false", HDB::ctMinimum,
       {{In::Bool, 1 * kS, 1}, {In::Bool, 2 * kS, 0}, {In::Bool, 3 * kS, 0}}, 0.0, 2 * kS},
      {"Int64 values", HDB::ctMaximum, {{In::Int64, 1 * kS, 5}, {In::Int64, 2 * kS, 9}}, 9.0, 2 * kS},
  };
  for (const SPExtremeCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, 10 * kS);
    Feed(info, c.inputs);
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << c.why;
    EXPECT_EQ(outcome.value->GetDouble(), c.number) << c.why;
    EXPECT_EQ(outcome.value->timeNs, At(c.time).count) << c.why;
    EXPECT_EQ(outcome.value->kind, TPValueKind::Sample) << c.why;
  }
}

TEST(CalculationEvaluation, ExtremesWithoutACompetingValueHaveNone) {
  for (const TPCalculationType type : {HDB::ctMinimum, HDB::ctMaximum}) {
    SPCalculationInfo info = Record(type, 0, 10 * kS);
    Feed(info, {{In::None, 1 * kS, 0, TPValueState::Offline}, D(2 * kS, kNaN)});
    EXPECT_EQ(Finish(info).code, kNoValue);
    // A block whose samples all lie after To: none of them is a value of the range.
    SPCalculationInfo late = Record(type, 0, 10 * kS);
    Feed(late, Block(11 * kS, {1, 2}));
    EXPECT_EQ(Finish(late).code, kNoValue);
  }
}

struct SPBlockExtremeCase {
  const char* why;
  TPCalculationType type;
  int64_t to;
  int64_t blockAt;
  std::vector<int32_t> samples;
  double number;
  int64_t time;
  TPValueKind kind;
};

TEST(CalculationEvaluation, ExtremesOfBlocks) {
  const SPBlockExtremeCase cases[] = {
      {"inside the range: its own minimum", HDB::ctMinimum, 10 * kS, 1 * kS, {4, 2, 3}, 2.0, 2 * kS,
       TPValueKind::Minimum},
      {"inside the range: its own maximum", HDB::ctMaximum, 10 * kS, 1 * kS, {4, 2, 3}, 4.0, 1 * kS,
       TPValueKind::Maximum},
      {"across To: samples after To do not count", HDB::ctMinimum, 9 * kS, 8 * kS, {5, 1, 0}, 1.0, 9 * kS,
       TPValueKind::Sample},
      {"across To: the largest sample up to To", HDB::ctMaximum, 9 * kS, 8 * kS, {5, 1, 9}, 5.0, 8 * kS,
       TPValueKind::Sample},
      {"across From: the sample at From is in effect, not the one before", HDB::ctMaximum, 10 * kS, -1 * kS,
       {9, 5, 6}, 6.0, 1 * kS, TPValueKind::Sample},
      {"across From: the sample in effect at From carries From's time", HDB::ctMinimum, 10 * kS, -1500 * kMs,
       {9, 1, 6}, 1.0, 0, TPValueKind::Sample},
  };
  for (const SPBlockExtremeCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, c.to);
    Feed(info, Block(c.blockAt, c.samples));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << c.why;
    EXPECT_EQ(outcome.value->GetDouble(), c.number) << c.why;
    EXPECT_EQ(outcome.value->timeNs, At(c.time).count) << c.why;
    EXPECT_EQ(outcome.value->kind, c.kind) << c.why;
    EXPECT_EQ(info.ValueFromMeans, 0) << c.why;
  }
}

TEST(CalculationEvaluation, BoolBlockAcrossToGivesItsFirstFalseAndFirstTrue) {
  // Transitions at 1 s (true), 3 s (false), 5 s (true), 7 s (false); To = 6 s.
  const std::vector<std::pair<uint64_t, int>> samples{{0, 1}, {2, 0}, {4, 1}, {6, 0}};
  const std::pair<TPCalculationType, int64_t> cases[] = {{HDB::ctMinimum, 3 * kS}, {HDB::ctMaximum, 1 * kS}};
  for (const auto& [type, time] : cases) {
    SPCalculationInfo info = Record(type, 0, 6 * kS);
    Feed(info, ValueList::BlockBoolValue(kChannel, At(1 * kS), kS, samples));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.value->type, TPValueType::Bool);
    EXPECT_EQ(outcome.value->GetBool(), type == HDB::ctMaximum);
    EXPECT_EQ(outcome.value->timeNs, At(time).count);
  }
}

// A block-bool across To whose samples in the range all hold the start (true for the minimum,
// false for the maximum) competes with its first sample after From: it beats a plain value before
// it; neither the block's fraction of time true nor nothing competes.
TEST(CalculationEvaluation, BoolBlockWithNoSampleBeyondTheStartCompetesWithItsFirstSample) {
  struct SPCase {
    const char* why;
    TPCalculationType type;
    double plain;  // at 0.5 s, before the block
    std::vector<std::pair<uint64_t, int>> samples;  // from 1 s on; To = 6 s
    bool state;
  };
  const SPCase cases[] = {
      {"minimum: true up to To, false after it", HDB::ctMinimum, 2.0, {{0, 1}, {6, 0}}, true},
      {"maximum: false up to To, true after it", HDB::ctMaximum, -1.0, {{0, 0}, {6, 1}}, false},
  };
  for (const SPCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, 6 * kS);
    Feed(info, {D(500 * kMs, c.plain)});
    Feed(info, ValueList::BlockBoolValue(kChannel, At(1 * kS), kS, c.samples));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << c.why;
    EXPECT_EQ(outcome.value->type, TPValueType::Bool) << c.why;
    EXPECT_EQ(outcome.value->kind, TPValueKind::Sample) << c.why;
    EXPECT_EQ(outcome.value->GetBool(), c.state) << c.why;
    EXPECT_EQ(outcome.value->timeNs, At(1 * kS).count) << c.why;
  }
}

TEST(CalculationEvaluation, SpectrumCompetesAsTheFloatOfItsLargestLine) {
  for (const TPCalculationType type : {HDB::ctMinimum, HDB::ctMaximum, HDB::ctValueAt}) {
    SPCalculationInfo info = Record(type, 0, 10 * kS);
    if (type == HDB::ctValueAt) info.ReadBegin = info.From.count;
    Feed(info, ValueList::SpectrumValue(kChannel, At(-1 * kS), 7.5f));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.value->type, TPValueType::Float);
    EXPECT_EQ(outcome.value->kind, TPValueKind::Sample);
    EXPECT_EQ(outcome.value->GetFloat(), 7.5f);
    EXPECT_NE(outcome.value->state & TPValueState::ScalarPayload, 0u);
    EXPECT_EQ(outcome.value->state & TPValueState::HeapPayload, 0u);
  }
}

TEST(CalculationEvaluation, IntervalExtremesOfTheMeanStep) {
  // From = F + 30 s in a 1-minute split: the interval F .. F + 1 min begins before the mean
  // read's begin; its minimum 0.5 may lie before From and is not the result.
  SPCalculationInfo info = Record(HDB::ctMinimum, 30 * kS, 330 * kS);
  info.MeanTimeBaseCode = kMinuteCode;
  info.MeanBegin = At(kMinute);
  // A raw value of kind Minimum in the head is a value like any other.
  Feed(info, {{In::Double, 31 * kS, 3.0, 0, TPValueKind::Minimum}});
  EXPECT_EQ(info.Sum, 3.0L);
  EXPECT_EQ(info.ValueFromMeans, 0);
  info.ReadBegin = info.MeanBegin.count;
  const auto minimum = [](int interval, double v) {
    return SPIn{In::Double, (interval + 1) * kMinute - 1, v, 0, TPValueKind::Minimum};
  };
  Feed(info, {minimum(0, 0.5), minimum(1, 2.0), minimum(2, 2.5)});
  EXPECT_EQ(info.Sum, 2.0L);
  EXPECT_EQ(info.ValueFromMeans, 1);
  // The tail's raw value below it replaces it: no refinement.
  info.ReadBegin = At(5 * kMinute).count;
  Feed(info, {D(301 * kS, 1.5)});
  EXPECT_EQ(info.ValueFromMeans, 0);
  EXPECT_EQ(ResultNumber(info), 1.5);
}

// ---- Types 5 and 9 ----

struct SPCountingCase {
  const char* why;
  TPCalculationType type;
  double expected;
};

TEST(CalculationEvaluation, SumTakesBlockSamplesWithinTheRangeCountTakesThemAll) {
  // Range F .. F + 2 s; the block's samples lie at -2 .. 3 s, of which 0, 1, 2 s are summed;
  // the count takes all six.
  const SPCountingCase cases[] = {
      {"sum: samples 3, 4, 5 and the plain values", HDB::ctSum, 3.0 + 4 + 5 + 10 + 0},
      {"count: six samples and two plain values", HDB::ctCount, 6 + 2},
  };
  for (const SPCountingCase& c : cases) {
    SPCalculationInfo info = Record(c.type, 0, 2 * kS);
    Feed(info, Block(-2 * kS, {1, 2, 3, 4, 5, 6}));
    Feed(info, {D(1 * kS, 10.0), D(2 * kS, kNaN)});
    EXPECT_EQ(ResultNumber(info), c.expected) << c.why;
  }
  // Block-bool transitions at 0, 2, 4 s (true, false, true) in F .. F + 3 s: two are summed, one
  // of them true; all three count.
  const SPCountingCase boolCases[] = {{"bool sum", HDB::ctSum, 1.0}, {"bool count", HDB::ctCount, 3.0}};
  for (const SPCountingCase& c : boolCases) {
    SPCalculationInfo info = Record(c.type, 0, 3 * kS);
    Feed(info, ValueList::BlockBoolValue(kChannel, At(0), kS, {{0, 1}, {2, 0}, {4, 1}}));
    EXPECT_EQ(ResultNumber(info), c.expected) << c.why;
  }
}

TEST(CalculationEvaluation, NoneValuesInSumAndCount) {
  SPCalculationInfo sum = Record(HDB::ctSum, 0, 10 * kS);
  Feed(sum, {{In::None, 1 * kS, 0, TPValueState::Offline}});
  EXPECT_EQ(Finish(sum).code, kNoValue);
  SPCalculationInfo count = Record(HDB::ctCount, 0, 10 * kS);
  Feed(count, {{In::None, 1 * kS, 0, TPValueState::Offline}, D(2 * kS, 1.0)});
  EXPECT_EQ(ResultNumber(count), 2.0);
}

// ---- Types 1, 7 and 8 ----

TEST(CalculationEvaluation, ValueAtFromIsTheLastValueRead) {
  SPCalculationInfo info = Record(HDB::ctValueAt, 0, 0);
  Feed(info, {{In::Text, -2 * kS, 41}, {In::Text, 0, 42}});
  const SPOutcome outcome = Finish(info);
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.value->GetText(), "42");
  EXPECT_EQ(outcome.value->timeNs, At(0).count);
}

TEST(CalculationEvaluation, ValueAtFromReducesABlockToTheSampleInEffect) {
  // Samples at -3 .. 1 s, the block ends at 2 s.
  const std::pair<int64_t, double> cases[] = {{0, 4.0}, {5 * kS, 5.0}};
  for (const auto& [from, expected] : cases) {
    SPCalculationInfo info = Record(HDB::ctValueAt, from, from);
    Feed(info, Block(-3 * kS, {1, 2, 3, 4, 5}));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.value->type, TPValueType::Float);
    EXPECT_EQ(outcome.value->GetDouble(), expected) << "from " << from;
  }
}

TEST(CalculationEvaluation, BoolBlocksReduceToTheSampleInEffectAndTheNextSample) {
  // Transitions at -3 s (true), -1 s (false), 1 s (true).
  const std::vector<std::pair<uint64_t, int>> samples{{0, 1}, {2, 0}, {4, 1}};
  const std::tuple<TPCalculationType, bool, int64_t> cases[] = {{HDB::ctValueAt, false, -1 * kS},
                                                                {HDB::ctNextValue, true, 1 * kS}};
  for (const auto& [type, state, time] : cases) {
    SPCalculationInfo info = Record(type, 0, 0);
    Feed(info, ValueList::BlockBoolValue(kChannel, At(-3 * kS), kS, samples));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.value->type, TPValueType::Bool);
    EXPECT_EQ(outcome.value->GetBool(), state);
    EXPECT_EQ(outcome.value->timeNs, At(time).count);
  }
}

TEST(CalculationEvaluation, ChannelConfigIsTheLastConfigurationRead) {
  SPCalculationInfo info = Record(HDB::ctChannelConfig, 0, 0);
  for (const char* name : {"Old", "New"}) {
    auto* channel = new Client::TPChannel(kChannel, 0);
    channel->Name = name;
    Feed(info, TPValue::NewChannelConfig(channel));
  }
  const SPOutcome outcome = Finish(info);
  ASSERT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.value->type, TPValueType::ChannelConfig);
  EXPECT_NE(outcome.value->GetText().find("Name: New"), std::string::npos);
}

TEST(CalculationEvaluation, NextValueIsTheEarliestAfterFromWhateverTheOrder) {
  // The block's samples lie at -1, 0, 1 s: its first after From is at 1 s, before the plain 3 s.
  for (const bool blockFirst : {false, true}) {
    SPCalculationInfo info = Record(HDB::ctNextValue, 0, 0);
    if (blockFirst) Feed(info, Block(-1 * kS, {1, 2, 3}));
    Feed(info, {D(0, 9.0), D(3 * kS, 5.0)});
    if (!blockFirst) Feed(info, Block(-1 * kS, {1, 2, 3}));
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.value->GetDouble(), 3.0) << "block first " << blockFirst;
    EXPECT_EQ(outcome.value->timeNs, At(1 * kS).count);
  }
  SPCalculationInfo plain = Record(HDB::ctNextValue, 0, 0);
  Feed(plain, {D(0, 9.0), D(3 * kS, 5.0), D(2 * kS, 6.0)});
  EXPECT_EQ(ResultNumber(plain), 6.0);
  SPCalculationInfo none = Record(HDB::ctNextValue, 0, 0);
  Feed(none, {D(0, 9.0), D(-1 * kS, 5.0)});
  EXPECT_EQ(Finish(none).code, kNoValue);
}

// ---- Result values ----

TEST(CalculationEvaluation, ComputedResultsAreSamplesAtToWithTheMergedState) {
  const uint64_t over = TPValueState::Overrange;
  const uint64_t cleared = 0x1 | 0x2 | 0x10;
  const TPCalculationType types[] = {HDB::ctTimeMean, HDB::ctSum, HDB::ctIntegral,
                                     HDB::ctCount,    HDB::ctRms, HDB::ctStdDeviation};
  for (const TPCalculationType type : types) {
    SPCalculationInfo info = Record(type, 0, 10 * kS);
    info.To.zone = 4;
    info.To.daylight = 4;
    Feed(info, {D(1 * kS, 1.0, over | 0x12), D(2 * kS, 2.0)});
    const SPOutcome outcome = Finish(info);
    ASSERT_EQ(outcome.code, 0) << int(type);
    const TPValue& v = *outcome.value;
    EXPECT_EQ(v.type, type == HDB::ctCount ? TPValueType::Int64 : TPValueType::Double) << int(type);
    EXPECT_EQ(v.kind, TPValueKind::Sample);
    EXPECT_EQ(v.channelId, kChannel);
    EXPECT_EQ(v.timeNs, info.To.count);
    EXPECT_EQ(v.timeZone, 4);
    EXPECT_EQ(v.timeDaylight, 4);
    EXPECT_EQ(v.timeFlags, info.To.flags);
    EXPECT_NE(v.state & TPValueState::ScalarPayload, 0u) << int(type);
    EXPECT_EQ(v.state & cleared, 0u) << int(type);
    EXPECT_NE(v.state & over, 0u) << int(type);
    EXPECT_EQ(v.RefCount(), 1u);
  }
}

TEST(CalculationEvaluation, KeptResultsClearTheirBitsOnACopy) {
  SPCalculationInfo info = Record(HDB::ctValueAt, 0, 0);
  Feed(info, {D(0, 1.0, 0x12)});
  const SPOutcome outcome = Finish(info);
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.value->state & 0x12, 0u);
  ASSERT_NE(info.Value, nullptr);
  EXPECT_EQ(info.Value->state & 0x12, 0x12u);
  EXPECT_NE(outcome.value.get(), info.Value);
}

TEST(CalculationEvaluation, NoValueFailedAndTypeTwelve) {
  for (int type = HDB::ctValueAt; type <= HDB::ctNone; ++type) {
    SPCalculationInfo empty = Record(static_cast<TPCalculationType>(type), 0, 10 * kS);
    const SPOutcome nothing = Finish(empty);
    EXPECT_EQ(nothing.code, kNoValue) << type;
    EXPECT_EQ(nothing.value, nullptr);
    SPCalculationInfo failed = Record(static_cast<TPCalculationType>(type), 0, 10 * kS);
    Feed(failed, {D(1 * kS, 1.0)});
    failed.Failed = 1;
    const SPOutcome failure = Finish(failed);
    EXPECT_EQ(failure.code, 1) << type;
    EXPECT_EQ(failure.value, nullptr);
  }
  SPCalculationInfo twelve = Record(HDB::ctNone, 0, 10 * kS);
  Feed(twelve, {D(1 * kS, 1.0)});
  EXPECT_EQ(twelve.Value, nullptr);
  EXPECT_EQ(Finish(twelve).code, kNoValue);
}

// A block-bool value whose transitions cannot be decoded (a damaged coding byte).
TPValue* DamagedBoolBlock(int64_t t) {
  TPValue* value = ValueList::BlockBoolValue(kChannel, At(t), kS, {{0, 1}, {2, 0}});
  value->GetBlockBool()->Coding = 0;
  return value;
}

TEST(CalculationEvaluation, AFailingStepThrowsAndGivesTheValueBack) {
  // A count takes a block's sample count without decoding it.
  for (const TPCalculationType type : {HDB::ctSum, HDB::ctStdDeviation, HDB::ctMinimum, HDB::ctRms}) {
    SPCalculationInfo info = Record(type, -10 * kS, 10 * kS);
    TPValue* value = DamagedBoolBlock(0);
    TPValue* extra = TPValue::Share(value);
    ASSERT_EQ(extra, value);
    EXPECT_THROW(HDB::EvaluateCalculationValue(info, value), std::exception) << int(type);
    EXPECT_EQ(extra->RefCount(), 1u) << int(type);
    TPValue::Release(extra);
  }
}

TEST(CalculationEvaluation, AResultThatCannotBeMadeAnswersOne) {
  SPCalculationInfo info = Record(HDB::ctNextValue, 0, 0);
  Feed(info, ValueList::BlockBoolValue(kChannel, At(-1 * kS), kS, {{0, 1}, {2, 0}}));
  ASSERT_NE(info.Value, nullptr);
  info.Value->GetBlockBool()->Coding = 0;
  const SPOutcome outcome = Finish(info);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.value, nullptr);
}

// ---- The record ----

TEST(CalculationEvaluation, RecordCopiesShareTheValue) {
  SPCalculationInfo info = Record(HDB::ctValueAt, 0, 0);
  Feed(info, Block(0, {1, 2}));
  TPValue* kept = info.Value;
  ASSERT_EQ(kept->RefCount(), 1u);
  {
    SPCalculationInfo copy(info);
    EXPECT_EQ(copy.Value, kept);
    EXPECT_EQ(kept->RefCount(), 2u);
    SPCalculationInfo other = Record(HDB::ctValueAt, 0, 0);
    Feed(other, Block(0, {3}));
    TPValue* replaced = other.Value;
    other = info;
    EXPECT_EQ(other.Value, kept);
    EXPECT_EQ(kept->RefCount(), 3u);
    EXPECT_NE(replaced, kept);
  }
  EXPECT_EQ(kept->RefCount(), 1u);
}

TEST(CalculationEvaluation, StoreEvaluationCopiesOnlyTheEvaluationsFields) {
  SPCalculationInfo stored = Record(HDB::ctStdDeviation, 0, 10 * kS);
  SPCalculationInfo working = stored;
  Feed(working, kWorked);
  // The advancing changed the stored record meanwhile.
  stored.Step = HDB::csDone;
  stored.ReadBegin = 77;
  HDB::StoreEvaluation(stored, working);
  EXPECT_EQ(stored.Step, HDB::csDone);
  EXPECT_EQ(stored.ReadBegin, 77);
  EXPECT_EQ(stored.HasValue, working.HasValue);
  EXPECT_EQ(stored.Count, working.Count);
  EXPECT_EQ(stored.SquareSum, working.SquareSum);
  EXPECT_EQ(stored.DeviationMean, working.DeviationMean);
  EXPECT_EQ(stored.LastTime, working.LastTime);
  EXPECT_EQ(stored.Holding, working.Holding);
  stored.ReadBegin = working.ReadBegin;
  stored.Step = working.Step;
  ExpectClose(ResultNumber(stored), ResultNumber(working), 0, "stored result");

  SPCalculationInfo keptStored = Record(HDB::ctValueAt, 0, 0);
  SPCalculationInfo keptWorking = keptStored;
  Feed(keptWorking, Block(0, {1}));
  HDB::StoreEvaluation(keptStored, keptWorking);
  EXPECT_EQ(keptStored.Value, keptWorking.Value);
  EXPECT_EQ(keptWorking.Value->RefCount(), 2u);
}

}  // namespace
