// Database calculations as a caller sees them: the plan of a request (segments, grid, pre-value
// counts), the answers of DatabaseCalculation, the reports through the event callback (one per
// accepted calculation, the result's bytes decoding to the value), failures ending with 1 and
// no data while the next waiting calculation starts, and the close's sweep. Exact statistics
// over real series are checked against the reference elsewhere; here a few values show the flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/ValueStreams/TPValueEncoding.h"
#include "Config/TPChannel.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Read/THDBCalculations.h"
#include "HDB/Read/THDBReadChannelConfig.h"
#include "support/ReadRangeTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TimeUnits.h"

using namespace TestTime;

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using HDB::SPCalculationInfo;

constexpr int64_t kNs = 1;
constexpr int64_t kDoubles = 0x3300000000000001;
constexpr int64_t kTexts = 0x3300000000000002;
constexpr int64_t kStep = 10 * kSecond;
constexpr int kSteps = 360;  // one hour of doubles

// 2021-03-01 10:00 UTC.
int64_t Base() { return TPUTCTime::FromParts(2021, 3, 1, 10, 0, 0, 0, 0, 0, true).count; }
TPUTCTime At(int64_t ns) { return ValueFrameTest::At(ns); }

// ---- The plan ----

struct SPSegments {
  std::array<int64_t, 6> bounds{};  // head, mean and tail, begin and end; 0 0: none
  std::array<uint8_t, 3> preValues{};
};

struct SPPlanRow {
  const char* what;
  int8_t type;
  int64_t from;
  int64_t to;
  uint8_t step;
  uint8_t code;
  SPSegments segments;
};

SPCalculationInfo Plan(int8_t type, int64_t from, int64_t to, int64_t firstTime = 0) {
  SPCalculationInfo info;
  info.Type = type;
  info.From = At(from);
  info.To = At(to);
  LayOutCalculationPlan(info, firstTime == 0 ? TPUTCTime::ZeroTime() : At(firstTime), HDB::SPCalculationLimits{});
  return info;
}

void ExpectPlan(const SPPlanRow& row, const SPCalculationInfo& info) {
  SCOPED_TRACE(row.what);
  EXPECT_EQ(info.Step, row.step);
  EXPECT_EQ(info.MeanTimeBaseCode, row.code);
  const std::array<int64_t, 6> bounds{info.HeadBegin.count, info.HeadEnd.count, info.MeanBegin.count,
                                      info.MeanEnd.count,   info.TailBegin.count, info.TailEnd.count};
  EXPECT_EQ(bounds, row.segments.bounds);
  const std::array<uint8_t, 3> pre{info.HeadPreValueCount, info.MeanPreValueCount, info.TailPreValueCount};
  EXPECT_EQ(pre, row.segments.preValues);
}

// The split limits: types 3 and 4 split beyond 5 minutes (1-minute grid) and beyond 7 days
// (15-minute grid); types 2 and 6 measure up to To - 1 ns, so each limit lies 1 ns further.
TEST(CalculationPlan, SplitLimitsAndGrids) {
  const int64_t f = Base() + 30 * kSecond;
  const int64_t five = 5 * kMinute;
  const int64_t week = 7 * kDay;
  const auto split = [&](int64_t to, int64_t grid, bool mean) {
    const int64_t lo = FloorToMultiple(f, grid) + grid;
    const int64_t end = mean ? to - 1 : to;
    const int64_t hi = FloorToMultiple(end, grid);
    return SPSegments{{mean ? f : f + 1, lo - 1, lo, hi - 1, hi, end}, {1, uint8_t(mean ? 1 : 0), uint8_t(mean ? 1 : 0)}};
  };
  const SPPlanRow rows[] = {
      {"minimum, exactly 5 min: short", HDB::ctMinimum, f, f + five, HDB::csTail, 0, {{0, 0, 0, 0, f + 1, f + five}, {0, 0, 1}}},
      {"minimum, 5 min + 1 ns: 1-minute split", HDB::ctMinimum, f, f + five + 1, HDB::csHead, 5, split(f + five + 1, kMinute, false)},
      {"maximum, exactly 7 days: 1-minute split", HDB::ctMaximum, f, f + week, HDB::csHead, 5, split(f + week, kMinute, false)},
      {"maximum, 7 days + 1 ns: 15-minute split", HDB::ctMaximum, f, f + week + 1, HDB::csHead, 7, split(f + week + 1, 15 * kMinute, false)},
      {"mean, 5 min + 1 ns: short", HDB::ctTimeMean, f, f + five + 1, HDB::csTail, 0, {{0, 0, 0, 0, f, f + five}, {0, 0, 1}}},
      {"mean, 5 min + 2 ns: 1-minute split", HDB::ctTimeMean, f, f + five + 2, HDB::csHead, 5, split(f + five + 2, kMinute, true)},
      {"integral, 7 days + 1 ns: 1-minute split", HDB::ctIntegral, f, f + week + 1, HDB::csHead, 5, split(f + week + 1, kMinute, true)},
      {"integral, 7 days + 2 ns: 15-minute split", HDB::ctIntegral, f, f + week + 2, HDB::csHead, 7, split(f + week + 2, 15 * kMinute, true)},
  };
  for (const SPPlanRow& row : rows) ExpectPlan(row, Plan(row.type, row.from, row.to));
}

// The 15-minute split of 10:07 on day D to 11:07 on day D + 7, a begin on a grid line (the head
// covers a whole grid step) and on the last nanosecond before one (the head is empty).
TEST(CalculationPlan, SegmentsOfTheWorkedRanges) {
  const int64_t d = Base();
  const int64_t from = d + 7 * kMinute;
  const int64_t to = d + 7 * kDay + kHour + 7 * kMinute;
  const int64_t meanBegin = d + 15 * kMinute;
  const int64_t tailBegin = d + 7 * kDay + kHour;
  const SPPlanRow rows[] = {
      {"minimum over a week and an hour", HDB::ctMinimum, from, to, HDB::csHead, 7,
       {{from + 1, meanBegin - 1, meanBegin, tailBegin - 1, tailBegin, to}, {1, 0, 0}}},
      {"mean over a week and an hour", HDB::ctTimeMean, from, to, HDB::csHead, 7,
       {{from, meanBegin - 1, meanBegin, tailBegin - 1, tailBegin, to - 1}, {1, 1, 1}}},
      {"minimum from a grid line", HDB::ctMinimum, d, d + 20 * kMinute, HDB::csHead, 5,
       {{d + 1, d + kMinute - 1, d + kMinute, d + 20 * kMinute - 1, d + 20 * kMinute, d + 20 * kMinute}, {1, 0, 0}}},
      {"maximum from the last ns before a grid line: empty head", HDB::ctMaximum, d + kMinute - kNs,
       d + 20 * kMinute, HDB::csHead, 5,
       {{d + kMinute, d + kMinute - 1, d + kMinute, d + 20 * kMinute - 1, d + 20 * kMinute, d + 20 * kMinute}, {1, 0, 0}}},
      {"minimum, from = to: an empty short tail", HDB::ctMinimum, d, d, HDB::csTail, 0, {{0, 0, 0, 0, d + 1, d}, {0, 0, 1}}},
  };
  for (const SPPlanRow& row : rows) ExpectPlan(row, Plan(row.type, row.from, row.to));
}

// The types without a split: their one segment, pre-value count and first step.
TEST(CalculationPlan, ShortTypes) {
  const int64_t f = Base();
  const int64_t t = f + kDay;
  const int64_t max = TPUTCTime::MaxTime().count;
  const SPPlanRow rows[] = {
      {"value at, from after the first time", HDB::ctValueAt, f, t, HDB::csTail, 0, {{0, 0, 0, 0, f, f}, {0, 0, 1}}},
      {"sum", HDB::ctSum, f, t, HDB::csTail, 0, {{0, 0, 0, 0, f, t}, {0, 0, 0}}},
      {"count", HDB::ctCount, f, t, HDB::csTail, 0, {{0, 0, 0, 0, f, t}, {0, 0, 0}}},
      {"rms", HDB::ctRms, f, t, HDB::csTail, 0, {{0, 0, 0, 0, f, t}, {0, 0, 1}}},
      {"standard deviation", HDB::ctStdDeviation, f, t, HDB::csTail, 0, {{0, 0, 0, 0, f, t}, {0, 0, 1}}},
      {"next value", HDB::ctNextValue, f, t, HDB::csTail, 0, {{0, 0, 0, 0, f + 1, max}, {0, 0, 0}}},
      {"configuration: no value read", HDB::ctChannelConfig, f, t, HDB::csRefine, 0, {{}, {}}},
      {"type 12: done at once", HDB::ctNone, f, t, HDB::csDone, 0, {{}, {}}},
  };
  for (const SPPlanRow& row : rows) ExpectPlan(row, Plan(row.type, row.from, row.to, f - kDay));
  const SPCalculationInfo early = Plan(HDB::ctValueAt, f - 2 * kDay, t, f - kDay);
  EXPECT_EQ(early.TailBegin.count, f - kDay) << "from before the first time reads at the first time";
  EXPECT_EQ(early.TailEnd.count, f - kDay);
  EXPECT_EQ(Plan(HDB::ctNextValue, f, t).TailMaxValueCount, 1);
}

// A split record marked for a raw read: its evaluation starts over and its plan becomes the one
// raw read of the short plan of its type (means up to To - 1 ns, extremes from From + 1 ns).
TEST(CalculationPlan, RawReadReplacesASplitPlan) {
  const int64_t f = Base() + 30 * kSecond;
  const int64_t t = f + kHour;
  for (const int8_t type : {HDB::ctTimeMean, HDB::ctMinimum, HDB::ctMaximum, HDB::ctIntegral}) {
    SCOPED_TRACE(int{type});
    SPCalculationInfo info = Plan(type, f, t);
    ASSERT_EQ(info.Step, HDB::csHead);
    info.Step = HDB::csTail;
    info.ReadBegin = info.MeanBegin.count;
    info.HasValue = info.Holding = 1;
    info.Sum = 12;
    info.ValueState = TPValueState::Overrange;
    info.LastTime = f;
    info.ValueFromMeans = 1;
    info.Value = TPValue::NewDouble(kDoubles, At(f), 0, TPValueKind::Minimum, 3.0);
    info.RawReadNeeded = 1;
    HDB::LayOutRawRead(info);
    SPCalculationInfo unsplit;
    unsplit.Type = type;
    unsplit.From = At(f);
    unsplit.To = At(t);
    LayOutCalculationPlan(unsplit, TPUTCTime::ZeroTime(), {.ShortRangeNs = 2 * kHour, .LongRangeNs = 2 * kHour});
    const bool mean = type == HDB::ctTimeMean || type == HDB::ctIntegral;
    ExpectPlan({"raw read", type, f, t, HDB::csTail, 0, {{0, 0, 0, 0, mean ? f : f + 1, mean ? t - 1 : t}, {0, 0, 1}}},
               info);
    ExpectPlan({"as the short plan", type, f, t, unsplit.Step, unsplit.MeanTimeBaseCode,
                {{unsplit.HeadBegin.count, unsplit.HeadEnd.count, unsplit.MeanBegin.count, unsplit.MeanEnd.count,
                  unsplit.TailBegin.count, unsplit.TailEnd.count},
                 {unsplit.HeadPreValueCount, unsplit.MeanPreValueCount, unsplit.TailPreValueCount}}},
               info);
    EXPECT_EQ(info.Value, nullptr);
    EXPECT_EQ(info.HasValue, 0);
    EXPECT_EQ(info.Holding, 0);
    EXPECT_EQ(info.Sum, 0.0L);
    EXPECT_EQ(info.ValueState, 0u);
    EXPECT_EQ(info.ValueFromMeans, 0);
    EXPECT_EQ(info.RawReadNeeded, 0);
  }
  // A failed record stays failed.
  SPCalculationInfo failed = Plan(HDB::ctTimeMean, f, t);
  failed.Failed = 1;
  failed.RawReadNeeded = 1;
  HDB::LayOutRawRead(failed);
  EXPECT_EQ(failed.Failed, 1);
}

// ---- A database ----

double DoubleAt(int i) {
  if (i == 200) return -5.0;  // the minimum, inside the mean segment of a split range
  if (i == 250) return 500.0;
  return 100.0 + (i * 37) % 50;
}

std::vector<TPValue*> Series() {
  std::vector<TPValue*> values;
  for (int i = 0; i < kSteps; ++i) {
    values.push_back(TPValue::NewDouble(kDoubles, At(Base() + i * kStep), TPValueState::ScalarPayload,
                                        TPValueKind::Sample, DoubleAt(i)));
  }
  values.push_back(TPValue::NewText(kTexts, At(Base() + 5 * kMinute), 0, TPValueKind::Sample, "first"));
  values.push_back(TPValue::NewText(kTexts, At(Base() + 15 * kMinute), 0, TPValueKind::Sample, "second"));
  return values;
}

// One report of the event callback.
struct SPReport {
  int64_t code = 0;
  std::string bytes;
};

// A database opened read-only whose event callback collects the reports by ID.
class CalculationDataBase : public StoringTest::StoringDataBase {
 public:
  explicit CalculationDataBase(int64_t id = 1) : StoringDataBase(id) {
    SetEventCallback([this](int64_t* id, int64_t* result, void* data, int32_t size) {
      const std::lock_guard<std::mutex> hold(lock);
      if (*result == HDB::HDB_CALCULATION_RUNNING) return;
      reports[*id].push_back({*result, std::string(static_cast<const char*>(data), data ? size : 0)});
      changed.notify_all();
    });
  }
  std::vector<SPReport> ReportsOf(int64_t id) {
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = reports.find(id);
    return found == reports.end() ? std::vector<SPReport>{} : found->second;
  }
  size_t ReportCount() {
    const std::lock_guard<std::mutex> hold(lock);
    size_t count = 0;
    for (const auto& [id, list] : reports) count += list.size();
    return count;
  }
  bool WaitReports(size_t count) {
    return EngineTest::WaitUntil([&] { return ReportCount() >= count; }, std::chrono::seconds(60));
  }

  std::mutex lock;
  std::condition_variable changed;
  std::map<int64_t, std::vector<SPReport>> reports;  // guarded by lock
};

// The decoded result of a report with data.
struct SPResult {
  int32_t answer = 0;
  int64_t code = -100;
  std::optional<double> number;
  std::string text;
  TPValueKind kind = TPValueKind::Unspecified;
  Client::TPValueType type{};
  int64_t time = 0;
  uint64_t state = 0;
};

SPResult Decode(const SPReport& report) {
  SPResult result;
  result.code = report.code;
  if (report.bytes.empty()) return result;
  Client::ChannelModelStartup();
  Common::TPMemoryStream stream;
  stream.Write(report.bytes.data(), static_cast<int64_t>(report.bytes.size()));
  stream.Seek(0, Common::soBeginning);
  TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, TPValueKind::Unspecified);
  working->type = static_cast<Client::TPValueType>(0);
  EXPECT_TRUE(Client::ReadValueDelta(working, stream));
  EXPECT_EQ(stream.Position(), stream.Size()) << "one record";
  if (working->type == Client::TPValueType::String) {
    result.text = working->GetText();
  } else {
    result.number = working->GetDouble();
  }
  result.kind = working->kind;
  result.type = working->type;
  result.time = working->timeNs;
  result.state = working->state;
  TPValue::Release(working);
  return result;
}

class Calculations : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir;
    ReadRangeTest::WriteDataBase(dir_->Path("single"), {"SingleFile", false, false}, Series(), {kDoubles, kTexts});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db(), dir_->Path("single"), false)); }
  void TearDown() override {
    if (db().State.load() == HDB::dsOpen) {
      EXPECT_TRUE(StoringTest::CloseAndWait(db()));
    }
    HDB::TPDataFile::ReadValuesSeam = nullptr;
  }
  CalculationDataBase& db() { return running_.db; }
  HDB::TPCalculations& calculations() { return db().GetCalculations(); }

  // Requests and waits for the one report.
  SPResult Run(int64_t channel, int8_t type, int64_t from, int64_t to) { return Run(channel, type, At(from), At(to)); }
  SPResult Run(int64_t channel, int8_t type, const TPUTCTime& from, const TPUTCTime& to) {
    int64_t id = 0;
    SPResult result;
    result.answer = db().DatabaseCalculation(channel, type, from, to, &id);
    if (result.answer != HDB::HDB_CALCULATION_ACCEPTED) return result;
    EXPECT_TRUE(EngineTest::WaitUntil([&] { return !db().ReportsOf(id).empty(); }, std::chrono::seconds(60)));
    const std::vector<SPReport> reports = db().ReportsOf(id);
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return result;
    const int32_t answer = result.answer;
    result = Decode(reports.front());
    result.answer = answer;
    return result;
  }

  static TestSupport::TempDir* dir_;
  EngineTest::Running<CalculationDataBase> running_;
};

TestSupport::TempDir* Calculations::dir_ = nullptr;

// The answers of requests: refused ones (7, 8, 19) leave the out parameter alone and report
// nothing; the range rows of a single file.
TEST_F(Calculations, RequestAnswers) {
  const int64_t first = Base();
  const int64_t last = Base() + (kSteps - 1) * kStep + ReadRangeTest::kClosingStepNs;
  const int64_t inside = Base() + 10 * kMinute;
  TPUTCTime invalid = At(inside);
  invalid.flags = 0;
  struct Row {
    const char* what;
    int64_t channel;
    int8_t type;
    TPUTCTime from;
    TPUTCTime to;
    int32_t answer;
  };
  const Row rows[] = {
      {"channel 0", 0, HDB::ctMinimum, At(inside), At(inside + kMinute), HDB::HDB_CALCULATION_BAD_ARGUMENT},
      {"type 0", kDoubles, 0, At(inside), At(inside + kMinute), HDB::HDB_CALCULATION_BAD_ARGUMENT},
      {"type 13", kDoubles, 13, At(inside), At(inside + kMinute), HDB::HDB_CALCULATION_BAD_ARGUMENT},
      {"from after to", kDoubles, HDB::ctValueAt, At(inside + 1), At(inside), HDB::HDB_CALCULATION_BAD_RANGE},
      {"mean, from = to", kDoubles, HDB::ctTimeMean, At(inside), At(inside), HDB::HDB_CALCULATION_BAD_RANGE},
      {"rms, from = to", kDoubles, HDB::ctRms, At(inside), At(inside), HDB::HDB_CALCULATION_BAD_RANGE},
      {"deviation, from = to", kDoubles, HDB::ctStdDeviation, At(inside), At(inside), HDB::HDB_CALCULATION_BAD_RANGE},
      {"invalid from", kDoubles, HDB::ctMinimum, invalid, At(inside), HDB::HDB_CALCULATION_ACCEPTED},
      {"invalid to", kDoubles, HDB::ctMaximum, At(inside), invalid, HDB::HDB_CALCULATION_ACCEPTED},
      {"invalid from after to", kDoubles, HDB::ctSum, invalid, At(inside - 1), HDB::HDB_CALCULATION_ACCEPTED},
      {"mean, from = to, one invalid", kDoubles, HDB::ctTimeMean, invalid, At(inside), HDB::HDB_CALCULATION_ACCEPTED},
      {"mean, from = to, both invalid", kDoubles, HDB::ctTimeMean, invalid, invalid, HDB::HDB_CALCULATION_BAD_RANGE},
      {"minimum, from = to", kDoubles, HDB::ctMinimum, At(inside), At(inside), HDB::HDB_CALCULATION_ACCEPTED},
      {"sum, from = to", kDoubles, HDB::ctSum, At(inside), At(inside), HDB::HDB_CALCULATION_ACCEPTED},
      {"from before the first value", kDoubles, HDB::ctMinimum, At(first - 1), At(inside), HDB::HDB_CALCULATION_BAD_RANGE},
      {"next value, from before the first value", kDoubles, HDB::ctNextValue, At(first - 1), At(inside), HDB::HDB_CALCULATION_ACCEPTED},
      {"configuration, from before the first value", kDoubles, HDB::ctChannelConfig, At(first - kDay), At(last + kDay), HDB::HDB_CALCULATION_ACCEPTED},
      {"to after the last value", kDoubles, HDB::ctMaximum, At(inside), At(last + 1), HDB::HDB_CALCULATION_BAD_RANGE},
      {"value at, to after the last value", kDoubles, HDB::ctValueAt, At(inside), At(last + 1), HDB::HDB_CALCULATION_ACCEPTED},
      {"the whole file", kDoubles, HDB::ctCount, At(first), At(last), HDB::HDB_CALCULATION_ACCEPTED},
  };
  size_t accepted = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int64_t id = 0x5A5A;
    EXPECT_EQ(db().DatabaseCalculation(row.channel, row.type, row.from, row.to, &id), row.answer);
    if (row.answer != HDB::HDB_CALCULATION_ACCEPTED) {
      EXPECT_EQ(id, 0x5A5A);
      continue;
    }
    EXPECT_NE(id, 0x5A5A);
    ++accepted;
  }
  ASSERT_TRUE(db().WaitReports(accepted));
  EXPECT_TRUE(StoringTest::CloseAndWait(db()));
  int64_t id = 0x5A5A;
  EXPECT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctMinimum, At(inside), At(inside + kMinute), &id),
            HDB::HDB_CALCULATION_NOT_OPEN);
  EXPECT_EQ(id, 0x5A5A);
  EXPECT_EQ(db().ReportCount(), accepted) << "one report per accepted request";
}

// A time that is not valid is no reason to refuse a request: the read it needs is refused and
// reports 1; the value at From, whose read begins at the first time when From is not valid,
// still has one.
TEST_F(Calculations, InvalidTimesReportTheirRefusedRead) {
  const int64_t b = Base();
  TPUTCTime from = At(b + kMinute);
  TPUTCTime to = At(b + 3 * kMinute);
  TPUTCTime invalidFrom = from;
  invalidFrom.flags = 0;
  TPUTCTime invalidTo = to;
  invalidTo.flags = 0;
  struct Row {
    const char* what;
    int8_t type;
    TPUTCTime from, to;
    int64_t code;
  };
  const Row rows[] = {
      {"minimum, invalid from", HDB::ctMinimum, invalidFrom, to, 1},
      {"mean, invalid to", HDB::ctTimeMean, from, invalidTo, 1},
      // Between two invalid times the read is not refused, but no time lies in that range.
      {"count, both invalid", HDB::ctCount, invalidTo, invalidFrom, 10102},
      {"value at, invalid from", HDB::ctValueAt, invalidFrom, to, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const SPResult result = Run(kDoubles, row.type, row.from, row.to);
    EXPECT_EQ(result.answer, HDB::HDB_CALCULATION_ACCEPTED);
    EXPECT_EQ(result.code, row.code);
    if (row.code != 0) continue;
    EXPECT_EQ(result.number, DoubleAt(0));
    EXPECT_EQ(result.time, b);
  }
  EXPECT_EQ(calculations().PendingCount(), 0u);
}

// Results of the flow: the split minimum refined to its raw sample (kind 1, own time), the
// value in effect at From for an empty tail or head, the result frame of the statistics
// (kind 1, time To, 0x100 set, 0x1/0x2/0x10 clear), a text, type 12 and a range without values.
TEST_F(Calculations, ResultsOfTheSteps) {
  const int64_t b = Base();
  const SPResult minimum = Run(kDoubles, HDB::ctMinimum, b + 5 * kSecond, b + 50 * kMinute);
  EXPECT_EQ(minimum.code, 0);
  EXPECT_EQ(minimum.number, -5.0);
  EXPECT_EQ(minimum.kind, TPValueKind::Sample) << "refined to the raw sample";
  EXPECT_EQ(minimum.time, b + 200 * kStep);
  const SPResult maximum = Run(kDoubles, HDB::ctMaximum, b + 5 * kSecond, b + 50 * kMinute);
  EXPECT_EQ(maximum.number, 500.0);
  EXPECT_EQ(maximum.time, b + 250 * kStep);

  // A value at From and a smaller one before it: From = To gives the one in effect at From.
  int at = 1;
  while (!(DoubleAt(at - 1) < DoubleAt(at))) ++at;
  const int64_t f = b + at * kStep;
  for (const int8_t type : {HDB::ctMinimum, HDB::ctMaximum}) {
    const SPResult same = Run(kDoubles, type, f, f);
    EXPECT_EQ(same.code, 0);
    EXPECT_EQ(same.number, DoubleAt(at)) << "type " << int{type};
    EXPECT_EQ(same.time, f);
  }
  // From on the last ns before a grid line (empty head): the value in effect at From counts.
  const int64_t grid = FloorToMultiple(b + 20 * kMinute, kMinute) - kNs;
  const int64_t inEffect = (grid - b) / kStep;
  const SPResult lastNs = Run(kDoubles, HDB::ctMinimum, grid, grid + 8 * kMinute);
  double expected = DoubleAt(static_cast<int>(inEffect));
  for (int i = static_cast<int>(inEffect) + 1; b + i * kStep <= grid + 8 * kMinute; ++i) expected = std::min(expected, DoubleAt(i));
  EXPECT_EQ(lastNs.number, expected);

  const int64_t to = b + 3 * kMinute;
  for (const int8_t type : {HDB::ctTimeMean, HDB::ctSum, HDB::ctIntegral, HDB::ctCount, HDB::ctRms, HDB::ctStdDeviation}) {
    SCOPED_TRACE(int{type});
    const SPResult result = Run(kDoubles, type, b + kMinute, to);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.kind, TPValueKind::Sample);
    EXPECT_EQ(result.time, to);
    EXPECT_NE(result.state & 0x100, 0u);
    EXPECT_EQ(result.state & (0x1 | 0x2 | 0x10), 0u);
  }
  EXPECT_EQ(Run(kDoubles, HDB::ctCount, b + kMinute, to).number, 13.0) << "values at 1:00 ... 3:00";

  const SPResult next = Run(kDoubles, HDB::ctNextValue, b + 15 * kSecond, b + 20 * kMinute);
  EXPECT_EQ(next.code, 0) << "the count limit of its read is its plan";
  EXPECT_EQ(next.number, DoubleAt(2));
  EXPECT_EQ(next.time, b + 20 * kSecond);

  const SPResult text = Run(kTexts, HDB::ctValueAt, b + 10 * kMinute, b + 11 * kMinute);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.text, "first");
  EXPECT_EQ(Run(kTexts, HDB::ctSum, b + 4 * kMinute, b + 20 * kMinute).code, HDB::HDB_CALCULATION_NO_VALUE);
  EXPECT_EQ(Run(kDoubles, HDB::ctNone, b + kMinute, to).code, HDB::HDB_CALCULATION_NO_VALUE);
  EXPECT_EQ(calculations().PendingCount(), 0u);
  EXPECT_EQ(db().GetReadGroupCount(), 0) << "each calculation's group deleted";
}

// A split plan (interval values in the middle) gives what the raw values give: the same
// extremes, and means and integrals within rounding.
TEST_F(Calculations, SplitAgreesWithRaw) {
  const int64_t from = Base() + 5 * kSecond;
  const int64_t to = Base() + 40 * kMinute + 3 * kSecond;
  std::map<int8_t, SPResult> split;
  for (const int8_t type : {HDB::ctTimeMean, HDB::ctMinimum, HDB::ctMaximum, HDB::ctIntegral}) {
    split[type] = Run(kDoubles, type, from, to);
  }
  calculations().SetLimits({.ShortRangeNs = 100 * kDay, .LongRangeNs = 200 * kDay});
  for (const auto& [type, result] : split) {
    SCOPED_TRACE(int{type});
    const SPResult raw = Run(kDoubles, type, from, to);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(raw.code, 0);
    ASSERT_TRUE(result.number && raw.number);
    EXPECT_NEAR(*result.number, *raw.number, 1e-9 * std::abs(*raw.number));
    EXPECT_EQ(result.time, raw.time);
    EXPECT_EQ(result.kind, raw.kind);
  }
}

// A calculation whose mean step marks it for a raw read reads its whole range raw after the mean
// read and gives exactly the raw result.
TEST_F(Calculations, MarkedSplitReadsItsRangeRaw) {
  const int64_t from = Base() + 5 * kSecond;
  const int64_t to = Base() + 40 * kMinute + 3 * kSecond;
  const int8_t types[] = {HDB::ctTimeMean, HDB::ctMinimum, HDB::ctMaximum, HDB::ctIntegral};
  calculations().SetLimits({.ShortRangeNs = 100 * kDay, .LongRangeNs = 200 * kDay});
  std::map<int8_t, SPResult> raw;
  for (const int8_t type : types) raw[type] = Run(kDoubles, type, from, to);
  calculations().SetLimits({});
  // The read begins each calculation evaluated values of, in order; the first interval value
  // marks the record as the evaluation does for one that cannot stand for its raw values.
  std::mutex lock;
  std::map<int8_t, std::vector<int64_t>> begins;
  calculations().SetEvaluator([&](SPCalculationInfo& info, TPValue* value) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      std::vector<int64_t>& seen = begins[info.Type];
      if (seen.empty() || seen.back() != info.ReadBegin) seen.push_back(info.ReadBegin);
    }
    if (info.MeanTimeBaseCode != 0 && info.ReadBegin == info.MeanBegin.count) info.RawReadNeeded = 1;
    HDB::EvaluateCalculationValue(info, value);
  });
  for (const int8_t type : types) {
    SCOPED_TRACE(int{type});
    const SPResult marked = Run(kDoubles, type, from, to);
    ASSERT_EQ(marked.code, 0);
    EXPECT_EQ(marked.number, raw[type].number);
    EXPECT_EQ(marked.time, raw[type].time);
    EXPECT_EQ(marked.kind, raw[type].kind);
    EXPECT_EQ(marked.state, raw[type].state);
    const std::lock_guard<std::mutex> hold(lock);
    const std::vector<int64_t>& seen = begins[type];
    const int64_t meanBegin = FloorToMultiple(from, kMinute) + kMinute;
    const int64_t rawBegin = type == HDB::ctTimeMean || type == HDB::ctIntegral ? from : from + 1;
    const auto mean = std::find(seen.begin(), seen.end(), meanBegin);
    ASSERT_NE(mean, seen.end()) << "the mean step was read";
    EXPECT_NE(std::find(mean, seen.end(), rawBegin), seen.end()) << "the raw read follows it";
  }
  calculations().SetEvaluator(HDB::EvaluateCalculationValue);
}

// With debug flag 0x10 each result and each report without data writes its trace line.
TEST_F(Calculations, TraceLines) {
  const int64_t b = Base();
  const int64_t from = b + kMinute;
  const int64_t to = b + 3 * kMinute;
  const uint32_t flags = HDB::HDBDebugFlags.exchange(0x10);
  TestSupport::ScopedRecordingLog log;
  int64_t countId = 0;
  int64_t noneId = 0;
  ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctCount, At(from), At(to), &countId), HDB::HDB_CALCULATION_ACCEPTED);
  ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctNone, At(from), At(to), &noneId), HDB::HDB_CALCULATION_ACCEPTED);
  ASSERT_TRUE(db().WaitReports(2));
  HDB::HDBDebugFlags = flags;
  const SPResult count = Decode(db().ReportsOf(countId).at(0));
  const std::string range = At(from).ToString(1, false) + " - " + At(to).ToString(1, false);
  char result[400];
  std::snprintf(result, sizeof result, "Calculation 9, %s, Result: 0x%16.16llX, 13 %s 0x%8.8X, Ticket: %16.16llX",
                range.c_str(), static_cast<unsigned long long>(kDoubles), At(to).ToString(1, false).c_str(),
                static_cast<unsigned>(count.state & 0xFFFFFFFF), static_cast<unsigned long long>(countId));
  char failed[400];
  std::snprintf(failed, sizeof failed, "Calculation 12, %s, %16.16llX failed, Result: 10102, Ticket: %16.16llX",
                range.c_str(), static_cast<unsigned long long>(kDoubles), static_cast<unsigned long long>(noneId));
  size_t found = 0;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    if (entry.text != result && entry.text != failed) continue;
    ++found;
    EXPECT_EQ(entry.priority, LOG_DEBUG);
    EXPECT_EQ(entry.logClass, LOG_CLASS_SYSTEM);
    EXPECT_EQ(entry.flags, 0x14u);
  }
  EXPECT_EQ(found, 2u) << result << "\n" << failed;
}

// Failures end the calculation with 1 and no data, delete its group and start the next waiting
// one: an exception in the evaluation, a read refused at the mean step, an injected -509, a
// failing part read.
TEST_F(Calculations, FailuresEndWithOneAndStartTheNextWaiting) {
  const int64_t b = Base();
  struct Row {
    const char* what;
    std::function<void(CalculationDataBase&)> arm;
  };
  static std::atomic<int> partCode{0};
  const Row rows[] = {
      {"an exception in the evaluation",
       [](CalculationDataBase& db) {
         db.GetCalculations().SetEvaluator([](SPCalculationInfo&, TPValue* value) {
           TPValue::Release(value);
           throw std::runtime_error("evaluation failed");
         });
       }},
      {"a read refused at the mean step",
       [](CalculationDataBase& db) {
         db.GetCalculations().SetEvaluator([&db](SPCalculationInfo& info, TPValue* value) {
           // The database leaves state 2 while the head is read: the mean read is refused.
           if (info.Step == HDB::csMeans) db.State = HDB::dsOpening;
           HDB::EvaluateCalculationValue(info, value);
         });
       }},
      {"an injected -509",
       [](CalculationDataBase&) {
         partCode = HDB::TPHistoricalDataBase::kReadStartFailed;
         HDB::TPDataFile::ReadValuesSeam = [](HDB::TPDataFile&, int64_t) { return partCode.load(); };
       }},
      {"a failing part read",
       [](CalculationDataBase&) {
         partCode = HDB::HDBERR_PART_NOT_READY;
         HDB::TPDataFile::ReadValuesSeam = [](HDB::TPDataFile&, int64_t) { return partCode.load(); };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Six calculations: one waits until the failing first one ends.
    calculations().SetLimits({.MaxRunning = 1});
    std::vector<int64_t> order;
    calculations().SetGroupProbe([&](int64_t id, size_t running) {
      order.push_back(id);
      EXPECT_LE(running, 1u);
    });
    row.arm(db());
    int64_t failing = 0;
    int64_t waiting = 0;
    ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctMinimum, At(b + 5 * kSecond), At(b + 50 * kMinute), &failing),
              HDB::HDB_CALCULATION_ACCEPTED);
    ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctNone, At(b), At(b + kMinute), &waiting),
              HDB::HDB_CALCULATION_ACCEPTED);
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return !db().ReportsOf(failing).empty(); }, std::chrono::seconds(60)));
    db().State = HDB::dsOpen;
    HDB::TPDataFile::ReadValuesSeam = nullptr;
    calculations().SetEvaluator(HDB::EvaluateCalculationValue);
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return !db().ReportsOf(waiting).empty(); }, std::chrono::seconds(60)));
    const std::vector<SPReport> reports = db().ReportsOf(failing);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, HDB::HDB_CALCULATION_FAILED);
    EXPECT_TRUE(reports[0].bytes.empty());
    EXPECT_EQ(db().ReportsOf(waiting).size(), 1u) << "the waiting one started and ended";
    EXPECT_EQ(order, (std::vector<int64_t>{failing, waiting}));
    EXPECT_EQ(calculations().PendingCount(), 0u);
    EXPECT_EQ(db().GetReadGroupCount(), 0);
    calculations().SetGroupProbe(nullptr);
  }
}

// Type 7 gives the channel's configuration value; a channel without values gives 10102.
TEST_F(Calculations, ConfigurationResultAndRangeWithoutValues) {
  const int64_t b = Base();
  const SPResult config = Run(kDoubles, HDB::ctChannelConfig, b, b + kMinute);
  EXPECT_EQ(config.code, 0);
  EXPECT_EQ(config.type, Client::TPValueType::ChannelConfig);
  EXPECT_EQ(Run(0x3300000000000077, HDB::ctMinimum, b, b + kMinute).code, HDB::HDB_CALCULATION_NO_VALUE);
}

// Blocks the database thread inside a done step until released.
struct SPThreadGate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  int Step(int, HDB::SPCommandTicket*, int64_t) {
    entered = true;
    EngineTest::WaitUntil([&] { return open.load(); }, std::chrono::seconds(60));
    return 0;
  }
};

// A start ticket that is not queued: the request answers 1 and leaves nothing pending, no
// report follows; a waiting calculation whose ticket is not queued when it is due ends with 1
// and the next waiting one starts.
TEST_F(Calculations, UnqueuedStartTickets) {
  const int64_t b = Base();
  calculations().FailStartTickets(1);
  int64_t id = 0;
  EXPECT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctSum, At(b), At(b + kMinute), &id), HDB::HDB_CALCULATION_FAILED);
  EXPECT_EQ(calculations().PendingCount(), 0u);
  EXPECT_EQ(db().GetReadGroupCount(), 0);
  calculations().SetLimits({.MaxRunning = 1});
  SPThreadGate gate;
  static constexpr int64_t kNoArgument = 0;
  db().CreateCommand(0, 0, HDB::CommandStep<&SPThreadGate::Step>(&gate), &kNoArgument);
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return gate.entered.load(); }));
  int64_t first = 0;
  int64_t unqueued = 0;
  int64_t last = 0;
  ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctMinimum, At(b + 5 * kSecond), At(b + 50 * kMinute), &first),
            HDB::HDB_CALCULATION_ACCEPTED);
  ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctSum, At(b + kMinute), At(b + 2 * kMinute), &unqueued),
            HDB::HDB_CALCULATION_ACCEPTED);
  ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctSum, At(b + 2 * kMinute), At(b + 3 * kMinute), &last),
            HDB::HDB_CALCULATION_ACCEPTED);
  calculations().FailStartTickets(1);
  gate.open = true;
  ASSERT_TRUE(db().WaitReports(3));
  EXPECT_EQ(db().ReportsOf(id).size(), 0u) << "no report for the request answered 1";
  ASSERT_EQ(db().ReportsOf(first).size(), 1u);
  EXPECT_EQ(db().ReportsOf(first)[0].code, 0);
  ASSERT_EQ(db().ReportsOf(unqueued).size(), 1u);
  EXPECT_EQ(db().ReportsOf(unqueued)[0].code, HDB::HDB_CALCULATION_FAILED);
  ASSERT_EQ(db().ReportsOf(last).size(), 1u);
  EXPECT_EQ(db().ReportsOf(last)[0].code, 0);
  EXPECT_EQ(calculations().PendingCount(), 0u);
  EXPECT_EQ(db().GetReadGroupCount(), 0);
}

// Close (or a fatal file error) with five running and three waiting: each reported once with 1,
// none started after, none reported after the close ended.
TEST_F(Calculations, CloseSweepsRunningAndWaiting) {
  const int64_t b = Base();
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "fatal file error" : "close");
    if (db().State.load() != HDB::dsOpen) {
      ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db(), dir_->Path("single"), false));
    }
    const size_t before = db().ReportCount();
    SPThreadGate gate;
    static constexpr int64_t kNoArgument = 0;
    db().CreateCommand(0, 0, HDB::CommandStep<&SPThreadGate::Step>(&gate), &kNoArgument);
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return gate.entered.load(); }));
    std::vector<int64_t> ids(8);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctSum, At(b + kMinute), At(b + 2 * kMinute), &ids[i]),
                HDB::HDB_CALCULATION_ACCEPTED);
    }
    EXPECT_EQ(calculations().RunningCount(), 5u);
    EXPECT_EQ(calculations().WaitingCount(), 3);
    if (fatal) {
      db().FatalFileError("injected");
    } else {
      EXPECT_TRUE(db().Close());
    }
    gate.open = true;
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return db().State.load() == HDB::dsClosed; }));
    const size_t after = db().ReportCount();
    EXPECT_EQ(after - before, ids.size());
    for (const int64_t id : ids) {
      const std::vector<SPReport> reports = db().ReportsOf(id);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].code, HDB::HDB_CALCULATION_FAILED);
    }
    EXPECT_EQ(calculations().PendingCount(), 0u);
    EXPECT_EQ(db().GetReadGroupCount(), 0);
    // The thread goes on: a step queued now runs after any late report would have come.
    db().OnThread([] {});
    EXPECT_EQ(db().ReportCount(), after) << "no report after the close";
  }
}

}  // namespace

// ---- Threads ----

class CalculationsThreads : public Calculations {};

// Waiting calculations start by earliest From, not by the order of their requests.
TEST_F(CalculationsThreads, WaitingOnesStartByEarliestFrom) {
  const int64_t b = Base();
  SPThreadGate gate;
  static constexpr int64_t kNoArgument = 0;
  db().CreateCommand(0, 0, HDB::CommandStep<&SPThreadGate::Step>(&gate), &kNoArgument);
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return gate.entered.load(); }));
  std::mutex lock;
  std::vector<int64_t> started;
  calculations().SetGroupProbe([&](int64_t id, size_t running) {
    const std::lock_guard<std::mutex> hold(lock);
    started.push_back(id);
    EXPECT_LE(running, 5u);
  });
  std::map<int64_t, int64_t> fromOf;
  for (const int minute : {1, 2, 3, 4, 5, 30, 10, 20}) {
    int64_t id = 0;
    const int64_t from = b + minute * kMinute;
    ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctCount, At(from), At(from + kMinute), &id),
              HDB::HDB_CALCULATION_ACCEPTED);
    fromOf[id] = from;
  }
  gate.open = true;
  ASSERT_TRUE(db().WaitReports(fromOf.size()));
  calculations().SetGroupProbe(nullptr);
  const std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(started.size(), fromOf.size());
  std::vector<int64_t> waitingFroms;
  for (size_t i = 5; i < started.size(); ++i) waitingFroms.push_back(fromOf[started[i]]);
  EXPECT_EQ(waitingFroms, (std::vector<int64_t>{b + 10 * kMinute, b + 20 * kMinute, b + 30 * kMinute}));
}

// Four threads request 50 calculations each while others finish: never more than five groups,
// each accepted calculation reported exactly once with a result.
TEST_F(CalculationsThreads, FourThreadsRequestWhileOthersFinish) {
  const int64_t b = Base();
  std::atomic<size_t> most{0};
  calculations().SetGroupProbe([&](int64_t, size_t running) {
    size_t seen = most.load();
    while (running > seen && !most.compare_exchange_weak(seen, running)) {
    }
  });
  const int8_t types[] = {HDB::ctValueAt, HDB::ctTimeMean, HDB::ctMinimum, HDB::ctMaximum, HDB::ctSum,
                          HDB::ctCount,   HDB::ctRms,      HDB::ctNextValue, HDB::ctNone};
  std::mutex lock;
  std::vector<int64_t> accepted;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 50; ++n) {
        const int64_t from = b + ((t * 50 + n) % 40) * kMinute + 5 * kSecond;
        const int8_t type = types[(t + n) % std::size(types)];
        const int64_t length = n % 7 == 0 ? 12 * kMinute : kMinute;
        int64_t id = 0;
        const int32_t answer = db().DatabaseCalculation(kDoubles, type, At(from), At(from + length), &id);
        EXPECT_EQ(answer, HDB::HDB_CALCULATION_ACCEPTED);
        if (answer != HDB::HDB_CALCULATION_ACCEPTED) continue;
        const std::lock_guard<std::mutex> hold(lock);
        accepted.push_back(id);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(db().WaitReports(accepted.size()));
  calculations().SetGroupProbe(nullptr);
  EXPECT_LE(most.load(), 5u);
  EXPECT_EQ(most.load(), 5u) << "the requests outnumber the slots";
  EXPECT_EQ(db().ReportCount(), accepted.size());
  for (const int64_t id : accepted) {
    const std::vector<SPReport> reports = db().ReportsOf(id);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].code == 0 || reports[0].code == HDB::HDB_CALCULATION_NO_VALUE) << reports[0].code;
  }
  EXPECT_EQ(calculations().PendingCount(), 0u);
}

// Requests racing Close: each is refused (8) or accepted and reported exactly once.
TEST_F(CalculationsThreads, RequestsRacingClose) {
  const int64_t b = Base();
  std::mutex lock;
  std::vector<int64_t> accepted;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      EngineTest::WaitUntil([&] { return go.load(); });
      for (int n = 0; n < 50; ++n) {
        int64_t id = 0;
        const int64_t from = b + ((t + n) % 40) * kMinute;
        const int32_t answer = db().DatabaseCalculation(kDoubles, HDB::ctSum, At(from), At(from + kMinute), &id);
        EXPECT_TRUE(answer == HDB::HDB_CALCULATION_ACCEPTED || answer == HDB::HDB_CALCULATION_NOT_OPEN) << answer;
        if (answer != HDB::HDB_CALCULATION_ACCEPTED) continue;
        const std::lock_guard<std::mutex> hold(lock);
        accepted.push_back(id);
      }
    });
  }
  go = true;
  EXPECT_TRUE(db().Close());
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return db().State.load() == HDB::dsClosed; }));
  ASSERT_TRUE(db().WaitReports(accepted.size()));
  db().OnThread([] {});
  EXPECT_EQ(db().ReportCount(), accepted.size());
  for (const int64_t id : accepted) EXPECT_EQ(db().ReportsOf(id).size(), 1u);
  EXPECT_EQ(calculations().PendingCount(), 0u);
}

// The callback is cleared from another thread while results arrive; once the clear returned
// the old one is never called, so its context can be freed.
TEST_F(CalculationsThreads, CallbackClearedWhileResultsArrive) {
  const int64_t b = Base();
  struct SPContext {
    std::atomic<int> calls{0};
  };
  auto* context = new SPContext;
  db().SetEventCallback([context](int64_t*, int64_t*, void*, int32_t) { context->calls.fetch_add(1); });
  std::vector<int64_t> ids;
  for (int n = 0; n < 40; ++n) {
    int64_t id = 0;
    const int64_t from = b + (n % 40) * kMinute;
    ASSERT_EQ(db().DatabaseCalculation(kDoubles, HDB::ctMinimum, At(from), At(from + kMinute), &id),
              HDB::HDB_CALCULATION_ACCEPTED);
    ids.push_back(id);
  }
  std::thread clearer([&] {
    EngineTest::WaitUntil([&] { return context->calls.load() > 0; });
    db().SetEventCallback(nullptr);
  });
  clearer.join();
  const int seen = context->calls.load();
  EXPECT_TRUE(EngineTest::WaitUntil([&] { return calculations().PendingCount() == 0; }, std::chrono::seconds(60)));
  db().OnThread([] {});
  EXPECT_EQ(context->calls.load(), seen) << "called after the clear returned";
  delete context;
}
