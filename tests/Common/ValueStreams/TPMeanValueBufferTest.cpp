#include "Common/ValueStreams/TPMeanValueBuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <tuple>
#include <utility>
#include <vector>

#include "support/TimeTestSupport.h"
#include "support/ValueListSupport.h"

namespace {

using Client::TPKindOptions;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using Common::TPMeanValueBuffer;
using ValueList::FakeGroup;
using ValueList::Values;

constexpr int64_t kSecond = kNsPerSecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr uint8_t kRawCode = 1;
constexpr uint8_t kMinuteCode = 5;
constexpr uint8_t kDayCode = 10;
constexpr uint8_t kWeekCode = 11;
constexpr uint8_t kMonthCode = 12;
constexpr uint8_t kNoSamples = 0x1E;
constexpr auto kMean = TPValueKind::Mean;
constexpr auto kMin = TPValueKind::Minimum;
constexpr auto kMax = TPValueKind::Maximum;
constexpr auto kLast = TPValueKind::Last;
constexpr auto kSample = TPValueKind::Sample;

// 2024-01-01 12:00 UTC: on the grid of a minute.
TPUTCTime At(int64_t offsetNs) {
  TPUTCTime time = TPUTCTime::FromParts(2024, 1, 1, 12, 0, 0, 0, 0, 0, true);
  time.count += offsetNs;
  return time;
}

TPUTCTime Utc(uint16_t year, uint16_t month, int16_t day, int16_t hour, int16_t minute) {
  return TPUTCTime::FromParts(year, month, day, hour, minute, 0, 0, 0, 0, true);
}

TPValue* Sample(double number, int64_t offsetNs, int64_t channel = 1, uint64_t state = 0) {
  return TPValue::NewDouble(channel, At(offsetNs), state, kSample, number);
}

// One listed value as the tests compare it.
struct Listed {
  TPValueKind kind;
  double number;
  int64_t offset;  // from At(0)
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& listed) {
  return out << "{kind " << static_cast<int>(listed.kind) << ", " << listed.number << " at " << listed.offset << "}";
}

double NumberOf(const TPValue& value) {
  switch (value.type) {
    case TPValueType::Double:
      return value.PayloadDouble();
    case TPValueType::Float:
      return value.FloatB();
    case TPValueType::Int64:
      return static_cast<double>(value.PayloadInt64());
    case TPValueType::Bool:
      return value.kind == kMean ? value.FloatB() : value.payload[0];
    default:
      return 0;
  }
}

std::vector<Listed> Drain(TPMeanValueBuffer& buffer, uint64_t* meanState = nullptr) {
  std::vector<Listed> drained;
  while (TPValue* value = buffer.GetNextValue(true)) {
    if (meanState && value->kind == kMean) *meanState |= value->state;
    drained.push_back({value->kind, NumberOf(*value), value->timeNs - At(0).count});
  }
  return drained;
}

// A buffer without group making minute results of raw values.
struct MinuteBuffer : TPMeanValueBuffer {
  explicit MinuteBuffer(uint8_t flags = kNoSamples) {
    SetMeanInterval(kRawCode);
    SetSourceInterval(kMinute, flags);
  }
};

constexpr int64_t kEnd = kMinute - 1;  // last nanosecond of the first minute

TEST(TPMeanValueBuffer, WithoutIntervalsValuesPassThrough) {
  TPMeanValueBuffer buffer;
  buffer.SetMeanInterval(kRawCode);
  EXPECT_FALSE(buffer.IsAggregating());
  EXPECT_TRUE(buffer.Add(Sample(1, 0)));
  EXPECT_TRUE(buffer.Add(TPValue::NewText(1, At(kSecond), 0, kSample, "text")));
  EXPECT_TRUE(buffer.Add(TPValue::NewDouble(1, At(2 * kSecond), 0, kMean, 2)));
  EXPECT_EQ(Drain(buffer), (std::vector<Listed>{{kSample, 1, 0}, {kSample, 0, kSecond}, {kMean, 2, 2 * kSecond}}));
  TPMeanValueBuffer other;
  EXPECT_FALSE(buffer.Append(other, false));
}

TEST(TPMeanValueBuffer, SourceInterval) {
  FakeGroup group;
  TPMeanValueBuffer bound(7, &group, false);
  EXPECT_FALSE(bound.SetSourceInterval(kMinute, kNoSamples));
  MinuteBuffer buffer;
  EXPECT_TRUE(buffer.IsAggregating());
  EXPECT_EQ(buffer.OutputCode(), 0);
  EXPECT_FALSE(buffer.SetSourceInterval(0, kNoSamples));
  EXPECT_TRUE(buffer.SetSourceInterval(kMinute, TPKindOptions::Means));
  EXPECT_EQ(buffer.OutputFlags(), kNoSamples);
}

struct ReplayCase {
  const char* what;
  std::vector<std::pair<double, int64_t>> samples;  // number, offset
  int64_t flushAt;                                  // 0: no flush
  std::vector<Listed> expected;
  bool incomplete;  // a mean is marked Incomplete
};

// Minute results of double samples, computed by hand from the time weights.
TEST(TPMeanValueBuffer, MinuteResults) {
  const ReplayCase cases[] = {
      {"1.0 at 12:00:00 and 3.0 at 12:00:30; a sample at 12:01:00 ends the minute",
       {{1, 0}, {3, 30 * kSecond}, {7, kMinute}},
       0,
       {{kMean, 2, kEnd}, {kMin, 1, kEnd}, {kMax, 3, kEnd}, {kLast, 3, kEnd}},
       false},
      {"a first value at 12:00:20: the mean covers 12:00:20 to the end",
       {{1, 20 * kSecond}, {3, 30 * kSecond}, {7, kMinute}},
       0,
       {{kMean, 2.5, kEnd}, {kMin, 1, kEnd}, {kMax, 3, kEnd}, {kLast, 3, kEnd}},
       true},
      {"a gap: the minute after 12:00 holds only the carried 2.0; after it nothing, then 2.0 opens 12:04",
       {{1, 0}, {2, 30 * kSecond}, {5, 250 * kSecond}},
       300 * kSecond,
       {{kMean, 1.5, kEnd},
        {kMin, 1, kEnd},
        {kMax, 2, kEnd},
        {kLast, 2, kEnd},
        {kMean, 2, 2 * kMinute - 1},
        {kMin, 2, 2 * kMinute - 1},
        {kMax, 2, 2 * kMinute - 1},
        {kLast, 2, 2 * kMinute - 1},
        {kMean, 4.5, 5 * kMinute - 1},
        {kMin, 2, 5 * kMinute - 1},
        {kMax, 5, 5 * kMinute - 1},
        {kLast, 5, 5 * kMinute - 1}},
       false},
  };
  for (const ReplayCase& c : cases) {
    SCOPED_TRACE(c.what);
    MinuteBuffer buffer;
    for (const auto& [number, offset] : c.samples) EXPECT_TRUE(buffer.Add(Sample(number, offset)));
    if (c.flushAt) buffer.Flush(At(c.flushAt), false);
    uint64_t meanState = 0;
    EXPECT_EQ(Drain(buffer, &meanState), c.expected);
    EXPECT_EQ((meanState & TPValueState::Incomplete) != 0, c.incomplete);
  }
}

// Times counted from 0 (durations from a file's or section's begin): a
// channel's first interval lies on the grid like any other, whatever the
// first value's time; the intervals after it follow on the grid, the last
// one holding only the carried value.
TEST(TPMeanValueBuffer, FirstIntervalNearZeroLiesOnTheGrid) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;  // of samples 1, 2, 3 ...
    std::vector<int64_t> ends;   // of the listed means
  };
  const Case cases[] = {
      {"first value 1 ns after 0", {1, 90 * kSecond}, {kEnd, 2 * kMinute - 1, 3 * kMinute - 1}},
      {"first value inside the first minute", {20 * kSecond, 70 * kSecond}, {kEnd, 2 * kMinute - 1, 3 * kMinute - 1}},
      {"first value on the first minute's end",
       {kMinute, 150 * kSecond},
       {2 * kMinute - 1, 3 * kMinute - 1, 4 * kMinute - 1}},
      {"first value at 0", {0, 60 * kSecond}, {kEnd, 2 * kMinute - 1}},
      {"first value before 0", {-30 * kSecond, 30 * kSecond}, {-1, kEnd, 2 * kMinute - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MinuteBuffer buffer(TPKindOptions::Means);
    double number = 1;
    for (const int64_t time : c.times) {
      TPUTCTime at = TPUTCTime::ZeroTime();
      at.count = time;
      EXPECT_TRUE(buffer.Add(TPValue::NewDouble(1, at, 0, kSample, number++)));
    }
    buffer.Flush(TPUTCTime::MaxTime(), false);
    std::vector<int64_t> ends;
    while (TPValue* value = buffer.GetNextValue(true)) {
      EXPECT_EQ(value->kind, kMean);
      ends.push_back(value->timeNs);
    }
    EXPECT_EQ(ends, c.ends);
  }
}

TEST(TPMeanValueBuffer, NoMeanAndForcedValuesPassThrough) {
  MinuteBuffer buffer;
  EXPECT_TRUE(buffer.Add(Sample(1, 0, 1, TPValueState::NoMean)));
  EXPECT_TRUE(buffer.Add(Sample(2, kSecond), true));
  EXPECT_EQ(Drain(buffer), (std::vector<Listed>{{kSample, 1, 0}, {kSample, 2, kSecond}}));
}

// A constant signal: each later minute's results repeat the last ones and
// are taken out again when its last value comes; an empty list stays empty.
TEST(TPMeanValueBuffer, ConstantSignalIsThinned) {
  MinuteBuffer buffer;
  for (int64_t s = 0; s <= 120; s += 30) buffer.Add(Sample(5, s * kSecond));
  const std::vector<Listed> first = {{kMean, 5, kEnd}, {kMin, 5, kEnd}, {kMax, 5, kEnd}, {kLast, 5, kEnd}};
  EXPECT_EQ(buffer.Emitted(), 4);
  EXPECT_EQ(buffer.Added(), 4);
  EXPECT_EQ(Drain(buffer), first);
  for (int64_t s = 150; s <= 240; s += 30) buffer.Add(Sample(5, s * kSecond));
  EXPECT_EQ(buffer.Count(), 0);
  EXPECT_EQ(buffer.Emitted(), 4);
  buffer.Add(Sample(6, 270 * kSecond));
  buffer.Add(Sample(6, 300 * kSecond));
  EXPECT_EQ(Drain(buffer),
            (std::vector<Listed>{{kMean, 5.5, 5 * kMinute - 1}, {kMin, 5, 5 * kMinute - 1},
                                 {kMax, 6, 5 * kMinute - 1}, {kLast, 6, 5 * kMinute - 1}}));
}

// A read's stored minute intervals pass through; an interval that repeats the channel's last
// value is left out by the channel's own results, whenever the consumer takes values out and
// whatever other channels list in between (here with the same numbers).
TEST(TPMeanValueBuffer, RepeatedIntervalsLeaveOutTheSameWhateverTheOrder) {
  struct Case {
    const char* what;
    bool interleaved;  // the two channels value by value, else one after the other
    int drainEvery;    // values between the consumer's looks; 0: once at the end
  };
  const Case cases[] = {
      {"one channel after the other", false, 0},
      {"drained after every value", false, 1},
      {"channels interleaved", true, 0},
      {"interleaved, drained every third value", true, 3},
  };
  // Per channel four intervals: 5, 5, 5, then 6 (mean, minimum, maximum, last value each).
  const double levels[] = {5, 5, 5, 6};
  const TPValueKind kinds[] = {kMean, kMin, kMax, kLast};
  const auto make = [&] {
    std::vector<std::tuple<TPValueKind, double, int64_t>> made;
    for (int i = 0; i < 4; ++i) {
      for (const TPValueKind kind : kinds) made.emplace_back(kind, levels[i], (i + 1) * kMinute - 1);
    }
    return made;
  };
  const std::vector<Listed> expected = {{kMean, 5, kEnd}, {kMin, 5, kEnd}, {kMax, 5, kEnd}, {kLast, 5, kEnd},
                                        {kMean, 6, 4 * kMinute - 1}, {kMin, 6, 4 * kMinute - 1},
                                        {kMax, 6, 4 * kMinute - 1}, {kLast, 6, 4 * kMinute - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGroup group;
    group.settings.meanIntervalCode = kMinuteCode;
    group.settings.kindOptions = kNoSamples;
    TPMeanValueBuffer buffer(7, &group, false);
    buffer.SetMeanInterval(kMinuteCode);
    ASSERT_FALSE(buffer.IsAggregating());
    std::vector<std::pair<int64_t, std::tuple<TPValueKind, double, int64_t>>> order;
    const auto one = make();
    const auto two = make();
    for (size_t i = 0; i < one.size(); ++i) {
      order.emplace_back(1, one[i]);
      if (c.interleaved) order.emplace_back(2, two[i]);
    }
    if (!c.interleaved) {
      for (const auto& value : two) order.emplace_back(2, value);
    }
    std::map<int64_t, std::vector<Listed>> listed;
    const auto drain = [&] {
      while (TPValue* value = buffer.GetNextValue(true)) {
        listed[value->channelId].push_back({value->kind, NumberOf(*value), value->timeNs - At(0).count});
      }
    };
    int added = 0;
    for (const auto& [channel, value] : order) {
      const auto& [kind, number, offset] = value;
      buffer.Add(TPValue::NewDouble(channel, At(offset), 0, kind, number));
      if (c.drainEvery != 0 && ++added % c.drainEvery == 0) drain();
    }
    buffer.Flush(At(4 * kMinute), true);
    drain();
    EXPECT_EQ(listed[1], expected);
    EXPECT_EQ(listed[2], expected);
  }
}

// With the group's thinning an interval that repeats a single value makes
// only its last value; a minimum or maximum equal to the last is left out.
TEST(TPMeanValueBuffer, GroupThinning) {
  FakeGroup group;
  group.settings.meanIntervalCode = kMinuteCode;
  group.settings.optionWord = Client::SPGroupSettings::OptionThinMeans;
  TPMeanValueBuffer buffer(7, &group, false);
  buffer.SetMeanInterval(kRawCode);
  EXPECT_TRUE(buffer.IsThinning());
  const std::pair<double, int64_t> samples[] = {{1, 0}, {3, 30 * kSecond}, {4, 90 * kSecond}, {4, 150 * kSecond}};
  for (const auto& [number, offset] : samples) buffer.Add(Sample(number, offset));
  EXPECT_EQ(Drain(buffer), (std::vector<Listed>{{kMean, 2, kEnd}, {kMin, 1, kEnd}, {kLast, 3, kEnd},
                                                {kLast, 4, 2 * kMinute - 1}}));
}

// The first value after the start releases the held one: at the start time,
// or with a pre-start count at its own time; a value at the start drops it.
TEST(TPMeanValueBuffer, HoldBack) {
  struct Case {
    const char* what;
    uint32_t preStartCount;
    int64_t laterOffset;
    std::vector<Listed> expected;
  };
  const int64_t start = kMinute;
  const Case cases[] = {
      {"pre-start count 0", 0, 90 * kSecond, {{kSample, 2, start}, {kSample, 3, 90 * kSecond}}},
      {"pre-start count 1", 1, 90 * kSecond, {{kSample, 2, 20 * kSecond}, {kSample, 3, 90 * kSecond}}},
      {"a value at the start", 0, start, {{kSample, 3, start}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGroup group;
    group.settings.startTime = At(start);
    group.settings.preStartCount = c.preStartCount;
    TPMeanValueBuffer buffer(7, &group, true);
    buffer.SetMeanInterval(kRawCode);
    EXPECT_FALSE(buffer.Add(Sample(1, 10 * kSecond)));
    EXPECT_FALSE(buffer.Add(Sample(2, 20 * kSecond)));
    EXPECT_EQ(buffer.Count(), 0);
    EXPECT_TRUE(buffer.Add(Sample(3, c.laterOffset)));
    EXPECT_EQ(Drain(buffer), c.expected);
  }
}

TEST(TPMeanValueBuffer, FlushDeliversHeldValuesAndEndedIntervals) {
  FakeGroup group;
  group.settings.startTime = At(kMinute);
  group.settings.meanIntervalCode = kMinuteCode;
  TPMeanValueBuffer buffer(7, &group, true);
  buffer.SetMeanInterval(kRawCode);
  EXPECT_FALSE(buffer.Add(Sample(2, 10 * kSecond)));
  buffer.Flush(At(kMinute), false);
  EXPECT_EQ(buffer.Count(), 0);
  buffer.Flush(At(kMinute + 1), false);
  EXPECT_EQ(buffer.Count(), 0);
  buffer.Flush(At(2 * kMinute), true);
  EXPECT_EQ(Drain(buffer), (std::vector<Listed>{{kMean, 2, 2 * kMinute - 1}, {kMin, 2, 2 * kMinute - 1},
                                                {kMax, 2, 2 * kMinute - 1}, {kLast, 2, 2 * kMinute - 1}}));
  buffer.Flush(At(10 * kMinute), false);
  EXPECT_EQ(buffer.Count(), 0);
}

// A flush before every interval's end emits only the interval that went
// backwards in time.
TEST(TPMeanValueBuffer, FlushEmitsBackwardIntervals) {
  MinuteBuffer buffer;
  buffer.Add(Sample(1, 10 * kSecond, 1));
  buffer.Add(Sample(2, 5 * kSecond, 1));
  buffer.Add(Sample(3, 10 * kSecond, 2));
  buffer.Flush(At(20 * kSecond), false);
  ASSERT_GT(buffer.Count(), 0);
  for (const TPValue* value : buffer.Values()) {
    EXPECT_EQ(value->channelId, 1);
    EXPECT_TRUE(value->state & TPValueState::BackwardTime);
  }
}

// An Offline value at the current time is also listed at once.
TEST(TPMeanValueBuffer, OfflineValueNowIsListedAtOnce) {
  const TPUTCTime now = TPUTCTime::Now(false);
  for (const auto& [offset, listed] : {std::pair{int64_t{0}, 1}, {-kHour, 0}}) {
    SCOPED_TRACE(offset);
    MinuteBuffer buffer;
    TPUTCTime time = now;
    time.count += offset;
    buffer.Add(TPValue::NewDouble(1, time, TPValueState::Offline, kSample, 1));
    EXPECT_EQ(buffer.Count(), listed);
  }
}

// Day, week and month intervals of a group follow the calendar of the zone
// of the group's start time.
TEST(TPMeanValueBuffer, CalendarIntervals) {
  struct Case {
    const char* what;
    const char* tz;
    uint8_t code;
    int16_t fixedOffsetMinutes;  // of the group's start time; -1: the machine's zone
    TPUTCTime first;
    TPUTCTime second;
    TPUTCTime expectedEnd;  // 0: the second value lies in the first one's interval
  };
  const TPUTCTime none{};
  const Case cases[] = {
      {"month edge at +1 h: 31 January 23:30", "UTC", kMonthCode, 60, Utc(2024, 1, 31, 22, 30),
       Utc(2024, 1, 31, 23, 30), TPUTCTime::FromParts(2024, 1, 31, 22, 59, 59, 999, 999, 999, true)},
      {"month at +1 h: both in January", "UTC", kMonthCode, 60, Utc(2024, 1, 31, 21, 30), Utc(2024, 1, 31, 22, 30),
       none},
      {"Berlin, start in winter: April starts at 01:00 summer time", "Europe/Berlin", kMonthCode, -1,
       Utc(2024, 3, 31, 22, 30), Utc(2024, 3, 31, 23, 0),
       TPUTCTime::FromParts(2024, 3, 31, 22, 59, 59, 999, 999, 999, true)},
      {"Berlin: April ends at 01:00 summer time", "Europe/Berlin", kMonthCode, -1, Utc(2024, 4, 30, 22, 30),
       Utc(2024, 4, 30, 23, 0), TPUTCTime::FromParts(2024, 4, 30, 22, 59, 59, 999, 999, 999, true)},
      {"day at +1 h", "UTC", kDayCode, 60, Utc(2024, 6, 1, 22, 30), Utc(2024, 6, 1, 23, 30),
       TPUTCTime::FromParts(2024, 6, 1, 22, 59, 59, 999, 999, 999, true)},
      {"week from Saturday to Sunday", "UTC", kWeekCode, 0, Utc(2024, 6, 1, 23, 0), Utc(2024, 6, 2, 1, 0),
       TPUTCTime::FromParts(2024, 6, 1, 23, 59, 59, 999, 999, 999, true)},
      {"week from Sunday to Saturday", "UTC", kWeekCode, 0, Utc(2024, 6, 2, 1, 0), Utc(2024, 6, 8, 23, 0), none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimeTest::ScopedTimeZone zone(c.tz);
    FakeGroup group;
    group.settings.startTime = Utc(2024, 1, 1, 0, 0);
    if (c.fixedOffsetMinutes >= 0) {
      group.settings.startTime.displayMode = TPUTCTime::DisplayFixedOffset;
      group.settings.startTime.fixedOffset = c.fixedOffsetMinutes;
    }
    group.settings.meanIntervalCode = c.code;
    TPMeanValueBuffer buffer(7, &group, false);
    buffer.SetMeanInterval(kRawCode);
    buffer.Add(TPValue::NewDouble(1, c.first, 0, kSample, 1));
    buffer.Add(TPValue::NewDouble(1, c.second, 0, kSample, 2));
    if (c.expectedEnd.count == 0) {
      EXPECT_EQ(buffer.Count(), 0);
      continue;
    }
    ASSERT_GT(buffer.Count(), 0);
    for (const TPValue* value : buffer.Values()) EXPECT_EQ(value->timeNs, c.expectedEnd.count);
  }
}

// A constant 1.0 over February 2024 (29 days) and March 2024 (31 days, in
// Berlin from the winter offset of the group's start) has the mean 1.0:
// each month is divided by its own length, not by the 28 days of its code.
TEST(TPMeanValueBuffer, MonthMeansDivideByTheMonthsLength) {
  TimeTest::ScopedTimeZone zone("Europe/Berlin");
  FakeGroup group;
  group.settings.startTime = Utc(2024, 1, 31, 23, 0);  // 1 February 00:00 in Berlin
  group.settings.meanIntervalCode = kMonthCode;
  group.settings.kindOptions = TPKindOptions::Means;
  TPMeanValueBuffer buffer(7, &group, false);
  buffer.SetMeanInterval(kRawCode);
  for (const TPUTCTime& time : {Utc(2024, 1, 31, 23, 0), Utc(2024, 2, 10, 8, 0), Utc(2024, 3, 15, 12, 0)})
    buffer.Add(TPValue::NewDouble(1, time, 0, kSample, 1.0));
  buffer.Flush(Utc(2024, 3, 31, 23, 0), false);
  const int64_t february = Utc(2024, 2, 29, 23, 0).count - 1 - At(0).count;
  const int64_t march = Utc(2024, 3, 31, 23, 0).count - 1 - At(0).count;
  EXPECT_EQ(Drain(buffer), (std::vector<Listed>{{kMean, 1.0, february}, {kMean, 1.0, march}}));
}

// A new input code drops the open intervals; the same code keeps them.
TEST(TPMeanValueBuffer, NewInputCodeDropsChannelState) {
  for (const auto& [code, results] : {std::pair{kRawCode, 4}, {uint8_t{0}, 0}}) {
    SCOPED_TRACE(static_cast<int>(code));
    FakeGroup group;
    group.settings.meanIntervalCode = kMinuteCode;
    TPMeanValueBuffer buffer(7, &group, false);
    buffer.SetMeanInterval(kRawCode);
    buffer.Add(Sample(1, 0));
    buffer.SetMeanInterval(code);
    EXPECT_TRUE(buffer.IsAggregating());
    buffer.Flush(At(10 * kMinute), false);
    EXPECT_EQ(buffer.Count(), results);
  }
}

TEST(TPMeanValueBuffer, ClearReleasesEverything) {
  Values keep;
  TPValue* text = keep(TPValue::NewText(1, At(0), 0, kSample, "held"));
  FakeGroup group;
  group.settings.startTime = At(kHour);
  group.settings.meanIntervalCode = kMinuteCode;
  TPMeanValueBuffer buffer(7, &group, true);
  buffer.SetMeanInterval(kRawCode);
  EXPECT_FALSE(buffer.Add(TPValue::Share(text)));
  EXPECT_EQ(text->RefCount(), 2u);
  buffer.Clear();
  EXPECT_EQ(text->RefCount(), 1u);
  EXPECT_EQ(buffer.Emitted(), 0);
}

TPValue* BlockTime(int64_t offset, int64_t spacing, std::vector<int32_t> raw) {
  return ValueList::BlockTimeValue(1, At(offset), spacing, std::move(raw));
}

// Ticks of a second.
TPValue* BlockBool(int64_t offset, const std::vector<std::pair<uint64_t, int>>& samples) {
  return ValueList::BlockBoolValue(1, At(offset), kSecond, samples);
}

std::vector<int32_t> Ramp(int count, int step) {
  std::vector<int32_t> raw;
  for (int n = 0; n < count; ++n) raw.push_back(n * step);
  return raw;
}

struct BlockCase {
  const char* what;
  std::function<TPValue*()> block;
  int64_t flushAt;
  std::vector<Listed> expected;
  uint8_t flags = kNoSamples;
};

// Minute results of blocks, from their statistics (whole or per minute) or
// from their samples, computed by hand from the time weights.
TEST(TPMeanValueBuffer, BlockValues) {
  constexpr int64_t kEnd2 = 2 * kMinute - 1;
  const BlockCase cases[] = {
      {"block-time filling 12:00 is summarised whole: the mean at its start, the last sample at its end",
       [] { return BlockTime(0, 10 * kSecond, {4, 1, 6, 2, 3, 5}); },
       kMinute,
       {{kMean, 3.5, kEnd}, {kMin, 1, kEnd}, {kMax, 6, kEnd}, {kLast, 5, kEnd}}},
      {"block-time of 90 samples a second apart from 12:00:30 in two pieces; the carried 29, replaced by the "
       "piece at 12:01:00, is no minimum",
       [] { return BlockTime(30 * kSecond, kSecond, Ramp(90, 1)); },
       2 * kMinute,
       {{kMean, 14.5, kEnd}, {kMin, 0, kEnd}, {kMax, 29, kEnd}, {kLast, 29, kEnd},
        {kMean, 59.5, kEnd2}, {kMin, 30, kEnd2}, {kMax, 89, kEnd2}, {kLast, 89, kEnd2}}},
      {"block-time of 9 samples 10 s apart from 12:00:30, sample by sample",
       [] { return BlockTime(30 * kSecond, 10 * kSecond, Ramp(9, 10)); },
       2 * kMinute,
       {{kMean, 10, kEnd}, {kMin, 0, kEnd}, {kMax, 20, kEnd}, {kLast, 20, kEnd},
        {kMean, 55, kEnd2}, {kMin, 30, kEnd2}, {kMax, 80, kEnd2}, {kLast, 80, kEnd2}}},
      {"block-bool of 45 s, true two thirds of it, summarised whole",
       [] { return BlockBool(0, {{0, 1}, {15, 0}, {30, 1}, {44, 1}}); },
       kMinute,
       {{kMean, 0.75, kEnd}, {kMin, 0, kEnd}, {kMax, 1, kEnd}, {kLast, 1, kEnd}}},
      {"block-bool filling 12:00 is fed transition by transition",
       [] { return BlockBool(0, {{0, 1}, {20, 0}, {40, 1}, {59, 1}}); },
       kMinute,
       {{kMean, 2.0f / 3, kEnd}, {kMin, 0, kEnd}, {kMax, 1, kEnd}, {kLast, 1, kEnd}}},
      {"block-bool from 12:00:30 over two minutes, by transitions",
       [] { return BlockBool(30 * kSecond, {{0, 1}, {20, 0}, {40, 1}, {59, 1}}); },
       2 * kMinute,
       {{kMean, 2.0f / 3, kEnd}, {kMin, 0, kEnd}, {kMax, 1, kEnd}, {kLast, 0, kEnd},
        {kMean, 5.0f / 6, kEnd2}, {kMin, 0, kEnd2}, {kMax, 1, kEnd2}, {kLast, 1, kEnd2}}},
      // Minima or maxima alone: the block's level still makes the interval and is carried on.
      {"minima alone of a block-time summarised whole, the level carried into 12:01",
       [] { return BlockTime(20 * kSecond, 2 * kSecond, {-3, -7, 4, 2}); },
       2 * kMinute,
       {{kMin, -7, kEnd}, {kMin, 2, kEnd2}},
       TPKindOptions::Minima},
      {"maxima alone of a block-time in two pieces",
       [] { return BlockTime(30 * kSecond, kSecond, Ramp(90, 1)); },
       2 * kMinute,
       {{kMax, 29, kEnd}, {kMax, 89, kEnd2}},
       TPKindOptions::Maxima},
      {"minima and maxima of a block-bool summarised whole",
       [] { return BlockBool(0, {{0, 1}, {15, 0}, {30, 1}, {44, 1}}); },
       kMinute,
       {{kMin, 0, kEnd}, {kMax, 1, kEnd}},
       TPKindOptions::Minima | TPKindOptions::Maxima},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    MinuteBuffer buffer(c.flags);
    EXPECT_TRUE(buffer.Add(c.block()));
    buffer.Flush(At(c.flushAt), false);
    EXPECT_EQ(Drain(buffer), c.expected);
  }
}

// A group from 12:00:50 to 12:01:25 wanting one value before its start: the
// block's samples from the one before the start to the end.
TEST(TPMeanValueBuffer, BlockSamplesInTheGroupsWindow) {
  FakeGroup group;
  group.settings.startTime = At(50 * kSecond);
  group.settings.endTime = At(85 * kSecond);
  group.settings.preStartCount = 1;
  group.settings.meanIntervalCode = kMinuteCode;
  group.settings.kindOptions = kNoSamples;
  TPMeanValueBuffer buffer(7, &group, false);
  buffer.SetMeanInterval(kRawCode);
  EXPECT_TRUE(buffer.Add(BlockTime(30 * kSecond, 10 * kSecond, Ramp(9, 10))));
  buffer.Flush(At(2 * kMinute), false);
  constexpr int64_t kEnd2 = 2 * kMinute - 1;
  EXPECT_EQ(Drain(buffer), (std::vector<Listed>{{kMean, 15, kEnd}, {kMin, 10, kEnd}, {kMax, 20, kEnd},
                                                {kLast, 20, kEnd}, {kMean, 45, kEnd2}, {kMin, 30, kEnd2},
                                                {kMax, 50, kEnd2}, {kLast, 50, kEnd2}}));
}

// Before the start a block is held as its last sample or state.
TEST(TPMeanValueBuffer, HeldBlockIsItsLastValue) {
  const std::pair<std::function<TPValue*()>, double> cases[] = {
      {[] { return BlockTime(0, 10 * kSecond, {1, 3, 2}); }, 2},
      {[] { return BlockBool(0, {{0, 0}, {10, 1}, {20, 1}}); }, 1},
  };
  for (const auto& [block, last] : cases) {
    FakeGroup group;
    group.settings.startTime = At(kMinute);
    TPMeanValueBuffer buffer(7, &group, true);
    buffer.SetMeanInterval(kRawCode);
    EXPECT_FALSE(buffer.Add(block()));
    EXPECT_TRUE(buffer.Add(Sample(7, 90 * kSecond)));
    EXPECT_EQ(Drain(buffer), (std::vector<Listed>{{kSample, last, kMinute}, {kSample, 7, 90 * kSecond}}));
  }
}

// The interval start that the buffer's calendar intervals and the stores' searches share: one
// zone offset places days and months, the month decoded from time + offset for every count (a
// count of up to 3,650 days, 1979 to 1989, too); other codes lie on their multiples in UTC.
TEST(IntervalStartInZone, CalendarCodesFollowTheZoneOthersTheirMultiples) {
  const struct {
    const char* why;
    uint8_t code;
    int64_t zoneMinutes;
    TPUTCTime time;
    TPUTCTime start;
  } cases[] = {
      {"day at +2 h", kDayCode, 120, Utc(2024, 7, 1, 21, 59), Utc(2024, 6, 30, 22, 0)},
      {"day at +2 h, just after local midnight", kDayCode, 120, Utc(2024, 7, 1, 22, 0), Utc(2024, 7, 1, 22, 0)},
      {"week at 0 h starts on Sunday", kWeekCode, 0, Utc(2024, 7, 3, 12, 0), Utc(2024, 6, 30, 0, 0)},
      {"month at +1 h in 1985, a duration's count", kMonthCode, 60, Utc(1985, 3, 10, 5, 0), Utc(1985, 2, 28, 23, 0)},
      {"month at +1 h, first local hour", kMonthCode, 60, Utc(1985, 2, 28, 23, 30), Utc(1985, 2, 28, 23, 0)},
      {"month at 0 h in 2024", kMonthCode, 0, Utc(2024, 2, 29, 23, 59), Utc(2024, 2, 1, 0, 0)},
      {"minute ignores the zone", kMinuteCode, 90, Utc(2024, 7, 1, 21, 59) , Utc(2024, 7, 1, 21, 59)},
  };
  for (const auto& test : cases) {
    const int64_t offset = test.zoneMinutes * kMinute;
    EXPECT_EQ(Common::IntervalStartInZone(test.time.count + 17 * kSecond, test.code, offset), test.start.count)
        << test.why;
  }
  EXPECT_TRUE(Common::IsCalendarCode(46));
  EXPECT_FALSE(Common::IsCalendarCode(9));
}

}  // namespace
