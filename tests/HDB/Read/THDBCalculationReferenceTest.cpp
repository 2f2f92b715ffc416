// Database calculations end to end: series of every value type written through the write path
// into a single file (1-minute means, minima and maxima) and into day parts with long-time means,
// reopened read-only; each calculation requested and its result taken from the event callback,
// decoded, and compared with the reference (tests/oracles/calculations.py) run on the values the
// database holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "Config/TPChannel.h"
#include "HDB/Read/THDBCalculations.h"
#include "support/CalculationReferenceSupport.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"
#include "support/TimeUnits.h"
#include "support/ValueListSupport.h"

using namespace TestTime;

namespace {

using CalcReference::SPReport;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using ReadRangeTest::SPDataBaseKind;

constexpr int64_t kFiveMinuteLimit = 5 * kMinute;
constexpr int64_t kSevenDayLimit = 7 * 24 * kHour;

constexpr int64_t kDoubles = 0x3300000000000001;
constexpr int64_t kFloats = 0x3300000000000002;
constexpr int64_t kInts = 0x3300000000000003;
constexpr int64_t kBools = 0x3300000000000004;
constexpr int64_t kBlocks = 0x3300000000000005;
constexpr int64_t kBoolBlocks = 0x3300000000000006;
constexpr int64_t kSpectra = 0x3300000000000007;
constexpr int64_t kTexts = 0x3300000000000008;
constexpr int64_t kOdd = 0x3300000000000009;  // NaN, infinities and Offline None among doubles
constexpr int64_t kOne = 0x330000000000000A;  // a single value
constexpr int64_t kEmpty = 0x330000000000000B;  // never written
constexpr int64_t kWorked = 0x330000000000000C;  // 2.0 before F, 4.0 at F + 4 s, 1.0 at F + 6 s
constexpr int64_t kWorkedLate = 0x330000000000000D;  // 3.0 from F + 2 s

struct SPChannel {
  int64_t id;
  const char* name;
};
const SPChannel kChannels[] = {
    {kDoubles, "double"}, {kFloats, "float"},      {kInts, "int64"},       {kBools, "bool"},
    {kBlocks, "block-time"}, {kBoolBlocks, "block-bool"}, {kSpectra, "spectrum"}, {kTexts, "text"},
    {kOdd, "NaN/inf/None"},  {kOne, "one value"},  {kEmpty, "no value"}, {kWorked, "worked"},
    {kWorkedLate, "worked, late"},
};

// 2021-03-01 08:00 UTC, on every grid line.
int64_t B() {
  static const int64_t base = TPUTCTime::FromParts(2021, 3, 1, 8, 0, 0, 0, 0, 0, true).count;
  return base;
}

// The begin of the worked ranges (10 s long).
int64_t F() { return B() + 40 * kMinute; }

// The sequence of the numeric series: every 30 s from B − 10 min to B + 2 h and from B + 7 h
// to B + 9 h (a gap of 5 h), none in the 7 minutes after B + 1 h 30 s, and three off the grid.
std::vector<int64_t> SeriesTimes() {
  std::vector<int64_t> times;
  for (int64_t t = B() - 10 * kMinute; t <= B() + 9 * kHour; t += 30 * kSecond) {
    if (t > B() + 2 * kHour && t < B() + 7 * kHour) continue;
    if (t > B() + kHour + 30 * kSecond && t < B() + kHour + 7 * kMinute + 30 * kSecond) continue;
    times.push_back(t);
  }
  for (const int64_t t : {B() + 3 * kMinute + 1, B() + 47 * kMinute + kSecond - 1, B() + 20 * kMinute + 2 * kSecond,
                          B() + 20 * kMinute + 6 * kSecond}) {
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Both signs; equal values recur every 101 steps.
int64_t Pattern(size_t n) { return static_cast<int64_t>((n * 37) % 101) - 50; }

// The extra values inside the grid interval of B + 20 min: a smallest one 2 s after the line,
// a middling one 4 s later (the value in effect at B + 20 min 10 s).
bool SmallestAt(int64_t t) { return t == B() + 20 * kMinute + 2 * kSecond; }
bool MiddleAt(int64_t t) { return t == B() + 20 * kMinute + 6 * kSecond; }

// Block-like series: every `step` from B − 10 min + `offset`, none in the gaps.
std::vector<int64_t> SparseTimes(int64_t offset, int64_t step) {
  std::vector<int64_t> times;
  for (int64_t t = B() - 10 * kMinute + offset; t <= B() + 9 * kHour; t += step) {
    if (t > B() + 2 * kHour && t < B() + 7 * kHour) continue;
    if (t > B() + kHour + 30 * kSecond && t < B() + kHour + 7 * kMinute + 30 * kSecond) continue;
    times.push_back(t);
  }
  return times;
}

std::vector<TPValue*> Values() {
  std::vector<TPValue*> values;
  const auto at = [](int64_t t) { return ValueFrameTest::At(t); };
  const std::vector<int64_t> times = SeriesTimes();
  for (size_t n = 0; n < times.size(); ++n) {
    const int64_t t = times[n];
    const int64_t x = SmallestAt(t) ? -1000 : MiddleAt(t) ? 7 : Pattern(n);
    const double number = SmallestAt(t) || MiddleAt(t) ? static_cast<double>(x) : x * 0.731 + (n % 7) * 0.001;
    values.push_back(TPValue::NewDouble(kDoubles, at(t), 0, TPValueKind::Sample, number));
    values.push_back(TPValue::NewFloat(kFloats, at(t), 0, TPValueKind::Sample, static_cast<float>(x * 0.5 + 0.25)));
    values.push_back(TPValue::NewInt64(kInts, at(t), 0, TPValueKind::Sample, x * 1'000'003));
    values.push_back(TPValue::NewBool(kBools, at(t), 0, TPValueKind::Sample, x > 0));
  }
  const std::vector<int64_t> blocks = SparseTimes(20 * kSecond, 5 * kMinute);
  for (size_t m = 0; m < blocks.size(); ++m) {
    std::vector<int32_t> raw;
    for (int j = 0; j < 10; ++j) raw.push_back(static_cast<int32_t>((m * 37 + j * 11) % 41) - 20);
    values.push_back(ValueList::BlockTimeValue(kBlocks, at(blocks[m]), 2 * kSecond, raw));
    const int first = static_cast<int>(m % 2);
    values.push_back(ValueList::BlockBoolValue(kBoolBlocks, at(blocks[m] + 20 * kSecond), 1'000'000,
                                               {{0, first}, {5000, 1 - first}, {12000, first}}));
  }
  // Inside the grid interval of B + 20 min: the smallest block before the middling one.
  values.push_back(ValueList::BlockTimeValue(kBlocks, at(B() + 20 * kMinute + 2 * kSecond), kSecond, {-100, -99}));
  values.push_back(ValueList::BlockTimeValue(kBlocks, at(B() + 20 * kMinute + 6 * kSecond), kSecond, {30, 31}));
  const std::vector<int64_t> spectra = SparseTimes(50 * kSecond, 2 * kMinute);
  for (size_t m = 0; m < spectra.size(); ++m) {
    values.push_back(ValueList::SpectrumValue(kSpectra, at(spectra[m]), static_cast<float>(Pattern(m) * 4 + 3)));
  }
  const std::vector<int64_t> texts = SparseTimes(15 * kSecond, 10 * kMinute);
  for (size_t m = 0; m < texts.size(); ++m) {
    values.push_back(TPValue::NewText(kTexts, at(texts[m]), 0, TPValueKind::Sample, "text " + std::to_string(m)));
  }
  for (int m = 0; m <= 60; ++m) {
    const int64_t t = B() + m * kMinute;
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    switch (m % 9) {
      case 3:
        values.push_back(TPValue::NewDouble(kOdd, at(t), 0, TPValueKind::Sample, nan));
        break;
      case 4:
        values.push_back(TPValue::NewDouble(kOdd, at(t), TPValueState::NaN, TPValueKind::Sample, nan));
        break;
      case 5:
        values.push_back(TPValue::NewDouble(kOdd, at(t), 0, TPValueKind::Sample, inf));
        break;
      case 6:
        values.push_back(TPValue::NewDouble(kOdd, at(t), TPValueState::Infinite, TPValueKind::Sample, -inf));
        break;
      case 7:
        values.push_back(TPValue::NewNone(kOdd, at(t), TPValueState::Offline, TPValueKind::Sample));
        break;
      default:
        values.push_back(TPValue::NewDouble(kOdd, at(t), 0, TPValueKind::Sample, Pattern(m) * 0.5));
    }
  }
  values.push_back(TPValue::NewDouble(kOne, at(B() + 30 * kMinute), 0, TPValueKind::Sample, 3.0));
  // The worked values, each channel with one more value 20 s after F (its closing value later).
  for (const auto& [channel, offset, number] :
       std::vector<std::tuple<int64_t, int64_t, double>>{{kWorked, -kSecond, 2.0},
                                                         {kWorked, 4 * kSecond, 4.0},
                                                         {kWorked, 6 * kSecond, 1.0},
                                                         {kWorked, 20 * kSecond, 1.0},
                                                         {kWorkedLate, 2 * kSecond, 3.0},
                                                         {kWorkedLate, 20 * kSecond, 3.0}}) {
    values.push_back(TPValue::NewDouble(channel, at(F() + offset), 0, TPValueKind::Sample, number));
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const TPValue* a, const TPValue* b) { return a->timeNs < b->timeNs; });
  return values;
}

const SPDataBaseKind kKinds[] = {
    {"SingleFile", false, false},
    {"DayPartsLongMeans", true, true},
};

// A request: `from`..`to` of a channel by type.
struct SPRequest {
  int64_t channel;
  int type;
  int64_t from;
  int64_t to;
  std::string what;
};

// The split limits a batch of requests runs with (the 7-day limit lowered for 15-minute plans
// over a few hours).
struct SPLimits {
  int64_t fiveMinutes = kFiveMinuteLimit;
  int64_t sevenDays = kSevenDayLimit;
};

std::string RequestsJson(const std::vector<SPRequest>& requests, const SPLimits& limits) {
  std::string json = "[";
  for (size_t n = 0; n < requests.size(); ++n) {
    const SPRequest& request = requests[n];
    json += (n ? ",{\"id\":" : "{\"id\":") + std::to_string(n) + ",\"channel\":" + std::to_string(request.channel) +
            ",\"calc\":" + std::to_string(request.type) + ",\"from\":" + std::to_string(request.from) +
            ",\"to\":" + std::to_string(request.to) + ",\"split_limits\":[" + std::to_string(limits.fiveMinutes) +
            "," + std::to_string(limits.sevenDays) + "]}";
  }
  return json + "]";
}

// Each channel's values as the open database reads them back raw, every type. A channel's type
// is that of its first value; values of another type (the closing value of a block channel) are
// left out, and `foreign` gets the earliest time of such a value by channel.
std::string SeriesJson(StoringTest::StoringDataBase& db, std::map<int64_t, int64_t>& foreign) {
  std::string json = "[";
  bool firstChannel = true;
  for (const SPChannel& channel : kChannels) {
    const int64_t groupId = ReadRangeTest::MakeReadGroup(db, {channel.id}, 26'214);
    std::vector<TPValue*> read;
    EXPECT_TRUE(db.StartData(groupId, db.GetFirstTime(), db.GetLastTime(), 1, ~uint64_t{0}, 1, 0, 0));
    EngineTest::ExitIfHung(
        [&] {
          const bool finished = db.IsReadFinished(groupId);
          Common::TPValueList drained;
          db.ReadValueBuffer(groupId, drained);
          read.insert(read.end(), drained.begin(), drained.end());
          return finished && drained.empty();
        },
        "the read-back of a channel did not finish");
    EXPECT_EQ(db.GetReadResult(groupId), 0);
    db.DeleteReadGroup(groupId);
    TPValueType type = TPValueType::None;
    std::string entries;
    for (TPValue* value : read) {
      if (type == TPValueType::None) type = value->type;
      if (value->type == type || value->type == TPValueType::None) {
        entries += (entries.empty() ? "" : ",") + CalcReference::ValueJson(*value);
      } else if (foreign.count(channel.id) == 0) {
        foreign[channel.id] = value->timeNs;
      }
      TPValue::Release(value);
    }
    if (read.empty()) continue;
    json += (firstChannel ? "{\"channel\":" : ",{\"channel\":") + std::to_string(channel.id) + ",\"type\":\"" +
            CalcReference::TypeName(type == TPValueType::None ? TPValueType::Double : type) + "\",\"values\":[" +
            entries + "]}";
    firstChannel = false;
  }
  return json + "]";
}

// The databases, written once for the suite.
class CalculationReference : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Client::ChannelModelStartup();
    dir_ = new TestSupport::TempDir;
    std::vector<int64_t> channels;
    for (const SPChannel& channel : kChannels) {
      if (channel.id != kEmpty) channels.push_back(channel.id);
    }
    for (const SPDataBaseKind& kind : kKinds) {
      ReadRangeTest::WriteDataBase(dir_->Path(kind.name), kind, Values(), channels);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs the requests on each database against the reference.
  void ExpectAsReference(const std::vector<SPRequest>& requests, const SPLimits& limits = {});

  static TestSupport::TempDir* dir_;
};

TestSupport::TempDir* CalculationReference::dir_ = nullptr;

const char* ChannelName(int64_t id) {
  for (const SPChannel& channel : kChannels) {
    if (channel.id == id) return channel.name;
  }
  return "?";
}

// A number the reference wrote, NaN and infinities as text.
double ReferenceNumber(const MiniJson::Value& number) {
  if (number.text == "NaN") return std::nan("");
  if (number.text == "Infinity") return HUGE_VAL;
  if (number.text == "-Infinity") return -HUGE_VAL;
  return number.number;
}

// Compares one reported result with the reference's entry. Where the reference leaves a result
// to other tests ("skip"), the report still comes once; type 7 gives the channel's
// configuration (the fallback one without a stored configuration), type 12 ends with 10102.
void ExpectResult(const SPRequest& request, const SPReport& report, const MiniJson::Value& expected) {
  ASSERT_EQ(report.calls, 1) << "final reports";
  if (expected["code"].text == "skip") {
    if (request.type == 12) {
      EXPECT_EQ(report.code, 10102);
    }
    if (request.type != 7) return;
    ASSERT_EQ(report.code, 0);
    TPValue* config = CalcReference::DecodeResult(report.data);
    ASSERT_NE(config, nullptr) << "the configuration record does not decode";
    EXPECT_EQ(config->type, TPValueType::ChannelConfig);
    if (config->GetChannelConfig()) {
      EXPECT_EQ(config->GetChannelConfig()->GetID(), request.channel);
    }
    TPValue::Release(config);
    return;
  }
  const int64_t code = expected["code"].Int();
  ASSERT_EQ(report.code, code) << "the reference's value: " << expected["value"].text << " at "
                               << expected["time"].text;
  if (code != 0) {
    EXPECT_TRUE(report.data.empty());
    return;
  }
  ASSERT_FALSE(report.data.empty());
  TPValue* value = CalcReference::DecodeResult(report.data);
  ASSERT_NE(value, nullptr) << "the result record does not decode";
  const std::string type = CalcReference::TypeName(value->type);
  EXPECT_EQ(type, expected["type"].text);
  EXPECT_EQ(value->channelId, request.channel);
  EXPECT_EQ(static_cast<int>(value->kind), expected["kind"].Int());
  EXPECT_EQ(value->timeNs, expected["time"].Int());
  const MiniJson::Value& number = expected["value"];
  if (type == "text") {
    EXPECT_EQ(value->GetText(), number.text);
  } else if (type == "bool") {
    EXPECT_EQ(value->GetBool(), number.boolean);
  } else if (type == "int64") {
    EXPECT_NEAR(static_cast<double>(value->GetInt64()), number.number, expected["tol"].number);
  } else {
    const double got = value->GetDouble();
    const double want = ReferenceNumber(number);
    if (std::isfinite(want)) {
      EXPECT_NEAR(got, want, expected["tol"].number) << "exact: " << number.text;
    } else {
      EXPECT_EQ(std::isnan(got), std::isnan(want)) << got;
      if (!std::isnan(want)) {
        EXPECT_EQ(got, want);
      }
    }
  }
  const uint64_t mustSet = expected["state_set"].UInt();
  const uint64_t mustClear = expected["state_clear"].UInt();
  EXPECT_EQ(value->state & mustSet, mustSet) << std::hex << value->state;
  EXPECT_EQ(value->state & mustClear, 0u) << std::hex << value->state;
  EXPECT_EQ((value->state & TPValueState::Incomplete) != 0, expected["incomplete"].boolean) << std::hex
                                                                                           << value->state;
  // The statistics' own form, whatever the reference says.
  if (request.type == 2 || request.type == 5 || request.type == 6 || (request.type >= 9 && request.type <= 11)) {
    EXPECT_EQ(value->kind, TPValueKind::Sample);
    EXPECT_EQ(value->timeNs, request.to);
    EXPECT_EQ(value->type, request.type == 9 ? TPValueType::Int64 : TPValueType::Double);
    EXPECT_NE(value->state & TPValueState::ScalarPayload, 0u);
    EXPECT_EQ(value->state & (TPValueState::HeapPayload | 0x2 | 0x10), 0u) << std::hex << value->state;
    EXPECT_TRUE(std::isfinite(value->GetDouble())) << value->GetDouble();
  }
  TPValue::Release(value);
}

// Lowers the database's split limits for the batch.
void InjectLimits(StoringTest::StoringDataBase& db, const SPLimits& limits) {
  HDB::SPCalculationLimits lowered;
  lowered.ShortRangeNs = limits.fiveMinutes;
  lowered.LongRangeNs = limits.sevenDays;
  db.GetCalculations().SetLimits(lowered);
}

// The answers of the requests and what the event callback reported for the accepted ones.
struct SPOutcome {
  int32_t answer = 0;
  SPReport report;
};

// Requests every calculation at once and waits for the reports of the accepted ones.
std::vector<SPOutcome> RunCalculations(StoringTest::StoringDataBase& db, const std::vector<SPRequest>& requests,
                                       const SPLimits& limits) {
  auto reports = std::make_shared<CalcReference::SPReports>();
  db.SetEventCallback([reports](int64_t* id, int64_t* code, void* data, int32_t size) {
    reports->Note(*id, *code, data, size);
  });
  InjectLimits(db, limits);
  std::vector<SPOutcome> outcomes(requests.size());
  std::vector<int64_t> ids(requests.size(), 0);
  std::vector<int64_t> accepted;
  for (size_t n = 0; n < requests.size(); ++n) {
    const SPRequest& request = requests[n];
    outcomes[n].answer = db.DatabaseCalculation(request.channel, static_cast<int8_t>(request.type),
                                                ValueFrameTest::At(request.from), ValueFrameTest::At(request.to),
                                                &ids[n]);
    if (outcomes[n].answer == -1) accepted.push_back(ids[n]);
  }
  EngineTest::ExitIfHung([&] { return reports->Has(accepted); }, "calculations were not reported");
  db.SetEventCallback(nullptr);
  for (size_t n = 0; n < requests.size(); ++n) {
    if (outcomes[n].answer == -1) outcomes[n].report = reports->Get(ids[n]);
  }
  return outcomes;
}

// A range the request refuses with 7: `from` after `to`, or `from` = `to` for the mean, the RMS
// and the standard deviation.
bool BadRange(const SPRequest& request) {
  const bool widthless = request.type == 2 || request.type == 10 || request.type == 11;
  return request.from > request.to || (request.from == request.to && widthless);
}

std::string RowName(const SPRequest& request) {
  return std::string(ChannelName(request.channel)) + ", type " + std::to_string(request.type) + ", " + request.what;
}

void CalculationReference::ExpectAsReference(const std::vector<SPRequest>& requests, const SPLimits& limits) {
  for (const SPDataBaseKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    EngineTest::Running<StoringTest::StoringDataBase> running;
    StoringTest::StoringDataBase& db = running.db;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db, dir_->Path(kind.name), kind.multiPart));
    std::map<int64_t, int64_t> foreign;
    const std::string input =
        "{\"series\":" + SeriesJson(db, foreign) + ",\"requests\":" + RequestsJson(requests, limits) + "}";
    // The values left out lie beyond every range (and beyond the next value after it).
    for (const SPRequest& request : requests) {
      const auto found = foreign.find(request.channel);
      if (found == foreign.end()) continue;
      ASSERT_LT(std::max(request.from, request.to) + kMinute, found->second) << request.what;
    }
    const TestSupport::TempDir scratch;
    {
      std::ofstream file(scratch.Path("in.json"), std::ios::binary);
      file << input;
    }
    const TestSupport::OracleResult answer = TestSupport::RunOracle("calculations.py", {scratch.Path("in.json")});
    ASSERT_EQ(answer.exitCode, 0) << answer.output;
    const MiniJson::Value reference = MiniJson::Parse(answer.output);
    std::map<int64_t, const MiniJson::Value*> expected;
    for (const MiniJson::Value& result : reference["results"].items) expected[result["id"].Int()] = &result;
    ASSERT_EQ(expected.size(), requests.size());

    const std::vector<SPOutcome> outcomes = RunCalculations(db, requests, limits);
    for (size_t n = 0; n < requests.size(); ++n) {
      SCOPED_TRACE(RowName(requests[n]));
      const MiniJson::Value& result = *expected.at(static_cast<int64_t>(n));
      if (result["code"].text == "7" || BadRange(requests[n])) {
        EXPECT_EQ(outcomes[n].answer, 7);
        continue;
      }
      EXPECT_EQ(outcomes[n].answer, -1);
      if (outcomes[n].answer == -1) ExpectResult(requests[n], outcomes[n].report, result);
    }
    ASSERT_TRUE(StoringTest::CloseAndWait(db));
  }
}

// Every type of every channel over each range.
std::vector<SPRequest> AllTypes(const std::vector<std::pair<int64_t, int64_t>>& ranges, const std::string& what,
                                const std::vector<int64_t>& channels = {}) {
  std::vector<SPRequest> requests;
  for (size_t r = 0; r < ranges.size(); ++r) {
    for (const SPChannel& channel : kChannels) {
      if (!channels.empty() && std::find(channels.begin(), channels.end(), channel.id) == channels.end()) continue;
      for (int type = 1; type <= 12; ++type) {
        requests.push_back({channel.id, type, ranges[r].first, ranges[r].second, what + " " + std::to_string(r)});
      }
    }
  }
  return requests;
}

// Ranges of at most 5 minutes, read raw in one part: on values and grid lines, between values
// at odd nanoseconds, inside the 7-minute gap.
TEST_F(CalculationReference, ShortRangesAgree) {
  ExpectAsReference(AllTypes({{B() + 10 * kMinute, B() + 14 * kMinute},
                              {B() + 21 * kMinute + 7 * kSecond + 123'456'789, B() + 25 * kMinute + 13 * kSecond},
                              {B() + kHour + 2 * kMinute, B() + kHour + 6 * kMinute},
                              {B() + 3 * kMinute + 1, B() + 8 * kMinute + 1}},
                             "short"));
}

// Ranges split at 1-minute lines: across the 7-minute gap, from a value off the grid to the last
// nanosecond before a line, inside the 5-hour gap, from the last nanosecond before a line.
TEST_F(CalculationReference, MinuteSplitRangesAgree) {
  ExpectAsReference(AllTypes({{B() + 20 * kMinute + 10 * kSecond, B() + kHour + 30 * kMinute},
                              {B() + 3 * kMinute + 1, B() + kHour - 1},
                              {B() + 2 * kHour + 30 * kMinute, B() + 4 * kHour},
                              {B() + 30 * kMinute - 1, B() + 40 * kMinute}},
                             "1-minute split"));
}

// Ranges split at 15-minute lines (the 7-day limit lowered to 2 h): across both gaps, on grid
// lines at both ends, a head that begins on the last nanosecond before a line.
TEST_F(CalculationReference, QuarterSplitRangesAgree) {
  const SPLimits limits{kFiveMinuteLimit, 2 * kHour};
  ExpectAsReference(AllTypes({{B() + 5 * kMinute + 7 * kSecond, B() + 8 * kHour + 40 * kMinute + 3 * kSecond},
                              {B(), B() + 8 * kHour + 45 * kMinute},
                              {B() + 15 * kMinute - 1, B() + 2 * kHour + 30 * kMinute + 1}},
                             "15-minute split"),
                    limits);
}

// The split limits ± 1 ns on the doubles (types 2 and 6 split 1 ns further, as they read up to
// the end − 1 ns).
TEST_F(CalculationReference, SplitLimitsAgree) {
  const SPLimits limits{kFiveMinuteLimit, 2 * kHour};
  std::vector<SPRequest> requests;
  const int64_t from = B() + 10 * kMinute + 7 * kSecond;
  for (const int64_t length : {kFiveMinuteLimit - 1, kFiveMinuteLimit, kFiveMinuteLimit + 1, kFiveMinuteLimit + 2,
                               2 * kHour - 1, 2 * kHour, 2 * kHour + 1, 2 * kHour + 2}) {
    for (int type = 1; type <= 11; ++type) {
      requests.push_back({kDoubles, type, from, from + length, "length " + std::to_string(length)});
    }
  }
  ExpectAsReference(requests, limits);
}

// One value (and its closing value) inside the range, at its begin, at its end, before it in a
// split and a short range, after it; no value; from = to; from after to.
TEST_F(CalculationReference, EdgesAgree) {
  std::vector<SPRequest> requests =
      AllTypes({{B() + 25 * kMinute, B() + 35 * kMinute},
                {B() + 30 * kMinute, B() + 34 * kMinute},
                {B() + 26 * kMinute, B() + 30 * kMinute},
                {B() + 31 * kMinute, B() + 40 * kMinute},
                {B() + 20 * kMinute, B() + 29 * kMinute},
                {B() + 31 * kMinute, B() + 35 * kMinute}},
               "one value", {kOne, kEmpty});
  const std::vector<SPRequest> equal =
      AllTypes({{B() + 10 * kMinute, B() + 10 * kMinute},
                {B() + 20 * kMinute + 10 * kSecond, B() + 20 * kMinute + 10 * kSecond},
                {B() + 10 * kMinute + 1, B() + 10 * kMinute}},
               "from = to, from after to", {kDoubles, kInts, kBlocks, kBoolBlocks, kTexts});
  requests.insert(requests.end(), equal.begin(), equal.end());
  ExpectAsReference(requests);
}

// Minimum and maximum refined from interval extremes: a block wholly inside the head whose grid
// interval holds a smaller value before `from`; `from` on a grid line and on the last
// nanosecond before one; blocks across both ends.
TEST_F(CalculationReference, ExtremesAgree) {
  std::vector<SPRequest> requests;
  const std::vector<std::pair<int64_t, int64_t>> ranges = {
      {B() + 20 * kMinute + 10 * kSecond, B() + 50 * kMinute},
      {B() + 20 * kMinute + 10 * kSecond, B() + 22 * kMinute},
      {B() + 20 * kMinute, B() + 55 * kMinute + 25 * kSecond},
      {B() + 21 * kMinute - 1, B() + 34 * kMinute + 31 * kSecond},
      {B() + 5 * kMinute + 30 * kSecond, B() + 7 * kHour + 15 * kMinute + 30 * kSecond},
  };
  for (size_t r = 0; r < ranges.size(); ++r) {
    for (const SPChannel& channel : kChannels) {
      for (const int type : {3, 4}) {
        requests.push_back({channel.id, type, ranges[r].first, ranges[r].second, "extreme " + std::to_string(r)});
      }
    }
  }
  ExpectAsReference(requests);
  ExpectAsReference(requests, SPLimits{kFiveMinuteLimit, 2 * kHour});
}

// The worked numbers over F .. F + 10 s, with the reference's agreement besides: the mean 2.0,
// the integral 20.0, the RMS and the standard deviation. A signal that begins 2 s late (3.0 from
// F + 2 s, none in effect at F) is Incomplete, and 0 holds over its first 2 s, counted in
// T = 10 s: the integral 3 x 8 = 24.0, the mean 24 / 10 = 2.4, the RMS sqrt(9 x 8 / 10) =
// sqrt(7.2); the deviation has two stretches (the 0 before the first value and the closing
// one), so sqrt((9 x 8 - 24^2 / 10) / (10 - 10 div 2)) = sqrt(14.4 / 5) = sqrt(2.88).
TEST_F(CalculationReference, WorkedNumbers) {
  struct SPWorked {
    int64_t channel;
    int type;
    double value;
    bool incomplete;
  };
  const SPWorked rows[] = {
      {kWorked, 2, 2.0, false},        {kWorked, 6, 20.0, false},         {kWorked, 10, 2.280350850198276, false},
      {kWorked, 11, 1.341640786466333, false}, {kWorkedLate, 2, 2.4, true}, {kWorkedLate, 6, 24.0, true},
      {kWorkedLate, 10, 2.683281572999748, true}, {kWorkedLate, 11, 1.697056274847714, true},
  };
  std::vector<SPRequest> requests;
  for (const SPWorked& row : rows) requests.push_back({row.channel, row.type, F(), F() + 10 * kSecond, "worked"});
  for (const SPDataBaseKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    EngineTest::Running<StoringTest::StoringDataBase> running;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running.db, dir_->Path(kind.name), kind.multiPart));
    const std::vector<SPOutcome> outcomes = RunCalculations(running.db, requests, {});
    for (size_t n = 0; n < requests.size(); ++n) {
      SCOPED_TRACE(RowName(requests[n]));
      ASSERT_EQ(outcomes[n].answer, -1);
      ASSERT_EQ(outcomes[n].report.code, 0);
      TPValue* value = CalcReference::DecodeResult(outcomes[n].report.data);
      ASSERT_NE(value, nullptr);
      EXPECT_NEAR(value->GetDouble(), rows[n].value, 1e-12 * rows[n].value);
      EXPECT_EQ((value->state & TPValueState::Incomplete) != 0, rows[n].incomplete);
      TPValue::Release(value);
    }
    ASSERT_TRUE(StoringTest::CloseAndWait(running.db));
  }
  std::vector<SPRequest> all = requests;
  for (int type = 1; type <= 12; ++type) all.push_back({kWorkedLate, type, F(), F() + 10 * kSecond, "worked"});
  ExpectAsReference(all);
}

}  // namespace
