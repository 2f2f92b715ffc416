// Interval results of a group-bound mean value buffer over random series of
// raw samples (gaps of whole intervals, carried values, held values before
// the group's start, a final flush) against exact fractions: the "runs" mode
// of tests/oracles/mean_fraction.py. Days, weeks and months follow the
// Europe/Berlin offset of the group's start time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/ValueStreams/TPMeanValue.h"
#include "Common/ValueStreams/TPMeanValueBuffer.h"
#include "support/HexText.h"
#include "support/Oracle.h"
#include "support/TimeTestSupport.h"
#include "support/ValueListSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueType;
using Common::TPMeanValueBuffer;

constexpr uint8_t kRawCode = 1;
constexpr uint8_t kMonthCode = 12;
constexpr int64_t kMinute = 60 * kNsPerSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
// Output flags: the results the oracle states, and the same without last
// values, whose list no repeated last value thins.
constexpr uint8_t kWithoutLastValues =
    Client::TPKindOptions::Means | Client::TPKindOptions::Minima | Client::TPKindOptions::Maxima;
constexpr uint8_t kWithLastValues = kWithoutLastValues | Client::TPKindOptions::LastValues;
constexpr uint64_t kIncomplete = Client::TPValueState::Incomplete;
constexpr uint64_t kResultBits = Common::TPMeanValue::SingleValue | kIncomplete;
const char* const kZone = "Europe/Berlin";

enum class Mode { Double, Float, Int };

TPUTCTime Utc(uint16_t year, uint16_t month, int16_t day, int16_t hour = 0) {
  return TPUTCTime::FromParts(year, month, day, hour, 0, 0, 0, 0, 0, true);
}

TPUTCTime At(int64_t count) {
  TPUTCTime time = Utc(2000, 1, 1);
  time.count = count;
  return time;
}

// Where the runs of one interval code lie and how their samples are spaced.
struct Scenario {
  uint8_t code;
  int64_t nominal;  // a typical interval length
  int64_t grid;     // sample times of snapped runs are multiples of it
  TPUTCTime anchor; // the group starts up to `nominal` after it
};

struct Sample {
  int64_t time;
  double number;
};

// One run of a buffer: the group's settings, the samples, the flush.
struct Series {
  Mode mode;
  int64_t start;  // the group's start time
  uint8_t code;
  bool hold;
  int64_t flush;
  std::vector<Sample> samples;
};

const char* ModeName(Mode mode) {
  static const char* const names[] = {"double", "float", "int"};
  return names[static_cast<int>(mode)];
}

std::string Describe(const Series& run, size_t index) {
  std::ostringstream text;
  text << "run " << index << ": code " << static_cast<int>(run.code) << ", " << ModeName(run.mode)
       << ", hold " << run.hold << ", start " << run.start << ", " << run.samples.size() << " samples";
  return text.str();
}

int64_t Uniform(std::mt19937_64& random, int64_t low, int64_t high) {
  return std::uniform_int_distribution<int64_t>(low, high)(random);
}

int64_t Snap(int64_t time, int64_t grid) { return time - ((time % grid) + grid) % grid; }

double RandomNumber(std::mt19937_64& random, Mode mode) {
  const double number = std::uniform_real_distribution<double>(-1'000, 1'000)(random);
  if (mode == Mode::Float) return static_cast<float>(number);
  if (mode == Mode::Int) return std::round(number * 1'000);
  return number;
}

// Mostly several samples per interval, now and then a gap over whole
// intervals.
int64_t RandomStep(std::mt19937_64& random, int64_t nominal) {
  const int64_t pick = Uniform(random, 0, 99);
  if (pick < 55) return Uniform(random, 1, nominal / 6);
  if (pick < 88) return Uniform(random, nominal / 6, nominal);
  return Uniform(random, nominal, 7 * nominal / 2);
}

// Starts before the group's start, held back or not; half of the runs lie
// on a grid, so that samples meet interval starts; a fifth of the samples
// repeat the value before them.
Series RandomSeries(std::mt19937_64& random, const Scenario& scenario, Mode mode) {
  const bool snapped = Uniform(random, 0, 1) == 1;
  const int64_t grid = snapped ? scenario.grid : 1;
  const bool hold = Uniform(random, 0, 1) == 1;
  Series run{mode, Snap(scenario.anchor.count + Uniform(random, 0, scenario.nominal), grid), scenario.code, hold, 0,
             {}};
  int64_t time = Snap(run.start - Uniform(random, 0, 2 * scenario.nominal), grid);
  const int count = static_cast<int>(Uniform(random, 30, 90));
  for (int i = 0; i < count; ++i) {
    const bool repeat = !run.samples.empty() && Uniform(random, 0, 4) == 0;
    run.samples.push_back({time, repeat ? run.samples.back().number : RandomNumber(random, mode)});
    time += std::max(grid, Snap(RandomStep(random, scenario.nominal), grid));
  }
  run.flush = run.samples.back().time + Uniform(random, 0, 5 * scenario.nominal / 2);
  return run;
}

std::string NumberText(Mode mode, double number) {
  char text[64];
  if (mode == Mode::Int) {
    std::snprintf(text, sizeof(text), "%" PRId64, static_cast<int64_t>(number));
  } else {
    std::snprintf(text, sizeof(text), "%a", number);
  }
  return text;
}

std::string OracleLine(const Series& run) {
  std::ostringstream line;
  line << ModeName(run.mode) << ' ' << run.start << ' ' << static_cast<int>(run.code) << ' ' << kZone << ' '
       << (run.hold ? 1 : 0) << ' ' << run.flush;
  for (const Sample& sample : run.samples) line << ' ' << sample.time << ' ' << NumberText(run.mode, sample.number);
  return line.str();
}

// One interval as the oracle gives it.
struct Expected {
  int64_t start = 0;
  int64_t end = 0;
  std::string meanLow;   // the mean and its tolerance (double), or its bounds
  std::string meanHigh;
  std::string minimum;
  std::string maximum;
  std::string last;
  uint64_t bits = 0;
};

std::vector<std::vector<Expected>> ParseRuns(const std::string& output) {
  std::vector<std::vector<Expected>> runs;
  for (const std::string& line : TestSupport::Lines(output)) {
    std::istringstream fields(line);
    if (line.rfind("intervals", 0) == 0) {
      runs.emplace_back();
      continue;
    }
    Expected expected;
    std::string bits;
    fields >> expected.start >> expected.end >> expected.meanLow >> expected.meanHigh >> expected.minimum >>
        expected.maximum >> expected.last >> bits;
    expected.bits = std::stoull(bits, nullptr, 16);
    if (!runs.empty()) runs.back().push_back(expected);
  }
  return runs;
}

// One result as the buffer listed it.
struct Listed {
  TPValueKind kind;
  TPValueType type;
  int64_t time;
  double number;
  uint64_t state;
};

void TakeListed(TPMeanValueBuffer& buffer, std::vector<Listed>& listed) {
  while (TPValue* value = buffer.GetNextValue(true)) {
    listed.push_back({value->kind, value->type, value->timeNs, Common::MeanNumber(*value), value->state});
  }
}

TPValue* NewSample(Mode mode, int64_t time, double number) {
  switch (mode) {
    case Mode::Float:
      return TPValue::NewFloat(1, At(time), 0, TPValueKind::Sample, static_cast<float>(number));
    case Mode::Int:
      return TPValue::NewInt64(1, At(time), 0, TPValueKind::Sample, static_cast<int64_t>(number));
    default:
      return TPValue::NewDouble(1, At(time), 0, TPValueKind::Sample, number);
  }
}

// The buffer's list over a run, taken out after every value.
std::vector<Listed> Drive(const Series& run, uint8_t flags) {
  ValueList::FakeGroup group;
  group.settings.startTime = At(run.start);
  group.settings.meanIntervalCode = run.code;
  group.settings.kindOptions = flags;
  TPMeanValueBuffer buffer(7, &group, run.hold);
  buffer.SetMeanInterval(kRawCode);
  std::vector<Listed> listed;
  for (const Sample& sample : run.samples) {
    buffer.Add(NewSample(run.mode, sample.time, sample.number));
    TakeListed(buffer, listed);
  }
  buffer.Flush(At(run.flush), true);
  TakeListed(buffer, listed);
  return listed;
}

double OracleNumber(Mode mode, const std::string& text) {
  return mode == Mode::Int ? static_cast<double>(std::stoll(text)) : std::strtod(text.c_str(), nullptr);
}

void ExpectMean(Mode mode, const Listed& mean, const Expected& expected) {
  if (mode == Mode::Double) {
    EXPECT_LE(std::fabs(mean.number - std::strtod(expected.meanLow.c_str(), nullptr)),
              std::strtod(expected.meanHigh.c_str(), nullptr));
    return;
  }
  EXPECT_GE(mean.number, OracleNumber(mode, expected.meanLow));
  EXPECT_LE(mean.number, OracleNumber(mode, expected.meanHigh));
}

TPValueType ResultType(Mode mode) {
  static const TPValueType types[] = {TPValueType::Double, TPValueType::Float, TPValueType::Int64};
  return types[static_cast<int>(mode)];
}

// The interval's results in the list from `at` on: mean, minimum, maximum
// and, when made, the last value, all stamped with the interval's end.
void ExpectInterval(Mode mode, const std::vector<Listed>& listed, size_t at, const Expected& expected,
                    bool lastValues) {
  const TPValueKind kinds[] = {TPValueKind::Mean, TPValueKind::Minimum, TPValueKind::Maximum, TPValueKind::Last};
  const std::string* numbers[] = {nullptr, &expected.minimum, &expected.maximum, &expected.last};
  const size_t count = lastValues ? 4 : 3;
  ASSERT_LE(at + count, listed.size());
  for (size_t k = 0; k < count; ++k) {
    const Listed& result = listed[at + k];
    SCOPED_TRACE(k);
    EXPECT_EQ(result.kind, kinds[k]);
    EXPECT_EQ(result.type, ResultType(mode));
    EXPECT_EQ(result.time, expected.end);
    EXPECT_EQ(result.state & kResultBits, expected.bits);
    if (numbers[k]) {
      EXPECT_EQ(result.number, OracleNumber(mode, *numbers[k]));
    } else {
      ExpectMean(mode, result, expected);
    }
  }
}

// With last values, the list leaves out an interval whose every result
// repeats the last value before it with the same marks.
bool RepeatsLastInterval(const std::vector<Expected>& intervals, size_t i) {
  if (i == 0) return false;
  const Expected& interval = intervals[i];
  const Expected& before = intervals[i - 1];
  return interval.minimum == interval.last && interval.maximum == interval.last && interval.last == before.last &&
         interval.bits == before.bits;
}

void ExpectRun(const Series& run, const std::vector<Expected>& intervals, uint8_t flags) {
  const bool lastValues = (flags & Client::TPKindOptions::LastValues) != 0;
  const std::vector<Listed> listed = Drive(run, flags);
  size_t at = 0;
  for (size_t i = 0; i < intervals.size(); ++i) {
    SCOPED_TRACE("interval " + std::to_string(i) + " ending " + std::to_string(intervals[i].end));
    const bool listedHere = at < listed.size() && listed[at].time == intervals[i].end;
    if (!listedHere && lastValues && RepeatsLastInterval(intervals, i)) continue;
    ASSERT_TRUE(listedHere);
    ExpectInterval(run.mode, listed, at, intervals[i], lastValues);
    at += lastValues ? 4 : 3;
  }
  EXPECT_EQ(at, listed.size());
}

bool IsCompleteMonth(const Series& run, const Expected& interval) {
  return run.code == kMonthCode && !(interval.bits & kIncomplete);
}

TEST(TPMeanValueBuffer, RunsAgreeWithExactFractions) {
  TimeTest::ScopedTimeZone zone(kZone);
  const Scenario scenarios[] = {
      {kMonthCode, 30 * kDay, kHour, Utc(2022, 11, 10)},  // from winter time, over two year ends
      {kMonthCode, 30 * kDay, kHour, Utc(2023, 6, 20)},   // from summer time, over February and March 2024
      {10, kDay, kHour, Utc(2024, 3, 20)},                // days over the change to summer time
      {11, 7 * kDay, kHour, Utc(2023, 9, 25)},            // weeks over the change to winter time
      {5, kMinute, 10 * kNsPerSecond, Utc(2024, 5, 6, 10)},
      {8, kHour, 5 * kMinute, Utc(2024, 5, 6, 10)},
      {44, 8 * kHour, kHour, Utc(2024, 10, 20)},
  };
  const uint64_t seeds[] = {11, 23, 47, 95};
  std::vector<Series> runs;
  std::string input;
  for (const uint64_t seed : seeds) {
    std::mt19937_64 random(seed);
    for (const Scenario& scenario : scenarios) {
      runs.push_back(RandomSeries(random, scenario, static_cast<Mode>(runs.size() % 3)));
      input += OracleLine(runs.back()) + "\n";
    }
  }
  const auto oracle = TestSupport::RunOracle("mean_fraction.py", {"runs"}, input);
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const std::vector<std::vector<Expected>> expected = ParseRuns(oracle.output);
  ASSERT_EQ(expected.size(), runs.size());
  std::set<int64_t> monthDays;
  bool summerTimeMonth = false;
  const int64_t summerTimeChange = Utc(2024, 3, 31, 1).count;
  for (size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE(Describe(runs[r], r));
    for (const uint8_t flags : {kWithLastValues, kWithoutLastValues}) {
      SCOPED_TRACE(static_cast<int>(flags));
      ExpectRun(runs[r], expected[r], flags);
    }
    for (const Expected& interval : expected[r]) {
      if (!IsCompleteMonth(runs[r], interval)) continue;
      monthDays.insert((interval.end - interval.start + 1) / kDay);
      summerTimeMonth |= interval.start < summerTimeChange && summerTimeChange <= interval.end;
    }
  }
  // The series reach months of every length and the March with the change.
  EXPECT_EQ(monthDays, (std::set<int64_t>{28, 29, 30, 31}));
  EXPECT_TRUE(summerTimeMonth);
}

}  // namespace
