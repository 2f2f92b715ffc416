// Reading by range from databases written through the write path and reopened read-only: raw
// reads give every stored value of the range once, in time order, with the wanted values before
// the begin (as far as the begin-time search reaches); interval reads give the aligned intervals
// inside the range, stamped at their ends, with exact minima, maxima and last values and the
// time-weighted mean; a single file and day parts with and without long-time means agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "support/MarkerValueSupport.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/ReadRangeTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TimeTestSupport.h"
#include "support/TimeUnits.h"
#include "support/ValueListSupport.h"

using namespace TestTime;

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ReadRangeTest::SPDataBaseKind;
using ReadRangeTest::SPRequest;
using ReadRangeTest::TPChannelValues;
using StoringTest::ReadValue;

constexpr int64_t kDoubles = 0x3200000000000001;
constexpr int64_t kFloats = 0x3200000000000002;
constexpr int64_t kInts = 0x3200000000000003;
constexpr int64_t kTexts = 0x3200000000000004;
constexpr int64_t kDoubleStep = 10 * kSecond;
const std::vector<int64_t> kChannels{kDoubles, kFloats, kInts, kTexts};

// 2020-07-29 00:00 UTC: four days over the end of July.
int64_t Day(int day) { return TPUTCTime::FromParts(2020, 7, 29, 0, 0, 0, 0, 0, 0, true).count + day * kDay; }

double DoubleAt(int64_t time) { return static_cast<double>((time - Day(0)) / kDoubleStep) * 0.25; }

// Doubles every 10 s over the four days; floats three times a day; integers on the first and
// third day and hourly on the fourth (values 1 and 3 days before a begin on the fourth); texts
// every 6 h.
std::vector<TPValue*> Values() {
  std::vector<TPValue*> values;
  for (int64_t time = Day(0); time < Day(4); time += kDoubleStep) {
    values.push_back(TPValue::NewDouble(kDoubles, ValueFrameTest::At(time), TPValueState::ScalarPayload,
                                        TPValueKind::Sample, DoubleAt(time)));
  }
  for (int day = 0; day < 4; ++day) {
    for (const int64_t offset : {kHour, 13 * kHour, kDay - kSecond}) {
      values.push_back(TPValue::NewFloat(kFloats, ValueFrameTest::At(Day(day) + offset), TPValueState::ScalarPayload,
                                         TPValueKind::Sample, static_cast<float>(day * 10) + offset / kHour));
    }
    for (int hour = 0; hour < 24; hour += 6) {
      values.push_back(TPValue::NewText(kTexts, ValueFrameTest::At(Day(day) + hour * kHour), 0, TPValueKind::Sample,
                                        "text " + std::to_string(day) + "-" + std::to_string(hour)));
    }
  }
  values.push_back(TPValue::NewInt64(kInts, ValueFrameTest::At(Day(0) + kHour), TPValueState::ScalarPayload,
                                     TPValueKind::Sample, 100));
  values.push_back(TPValue::NewInt64(kInts, ValueFrameTest::At(Day(2) + kHour), TPValueState::ScalarPayload,
                                     TPValueKind::Sample, 200));
  for (int hour = 1; hour < 24; ++hour) {
    values.push_back(TPValue::NewInt64(kInts, ValueFrameTest::At(Day(3) + hour * kHour), TPValueState::ScalarPayload,
                                       TPValueKind::Sample, 300 + hour));
  }
  return values;
}

const SPDataBaseKind kKinds[] = {
    {"SingleFile", false, false},
    {"DayParts", true, false},
    {"DayPartsLongMeans", true, true},
};

// The three databases, written once for the suite.
class ReadRange : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir;
    for (const SPDataBaseKind& kind : kKinds) {
      written_ = ReadRangeTest::WriteDataBase(Path(kind), kind, Values(), kChannels);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const SPDataBaseKind& kind) { return dir_->Path(kind.name); }

  // Runs `check` on each database opened read-only.
  template <class DataBase = StoringTest::StoringDataBase, class Check>
  void ForEachDataBase(Check check) {
    for (const SPDataBaseKind& kind : kKinds) {
      SCOPED_TRACE(kind.name);
      EngineTest::Running<DataBase> running;
      ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running.db, Path(kind), kind.multiPart));
      check(kind, running.db);
      ASSERT_TRUE(StoringTest::CloseAndWait(running.db));
    }
  }

  static TestSupport::TempDir* dir_;
  static TPChannelValues written_;
};

TestSupport::TempDir* ReadRange::dir_ = nullptr;
TPChannelValues ReadRange::written_;

// The stored values of [begin, end] and up to `preValues` before the begin, not before `reach`.
TPChannelValues Expected(const TPChannelValues& written, int64_t begin, int64_t end, int preValues, int64_t reach) {
  TPChannelValues expected;
  for (const auto& [channel, values] : written) {
    std::vector<ReadValue> before;
    for (const ReadValue& value : values) {
      if (value.time < begin && value.time >= reach) before.push_back(value);
    }
    std::vector<ReadValue>& list = expected[channel];
    const size_t from = before.size() > static_cast<size_t>(preValues) ? before.size() - preValues : 0;
    list.assign(before.begin() + static_cast<std::ptrdiff_t>(from), before.end());
    for (const ReadValue& value : values) {
      if (value.time >= begin && value.time <= end) list.push_back(value);
    }
    if (list.empty()) expected.erase(channel);
  }
  return expected;
}

// Where the begin-time search of a day-part database stops: the begin of the part holding
// begin - 2 days.
int64_t SearchReach(const SPDataBaseKind& kind, int64_t begin) {
  if (!kind.multiPart) return std::numeric_limits<int64_t>::min();
  return Day(0) + FloorToMultiple(begin - 2 * kDay - Day(0), kDay);
}

struct RawRow {
  const char* what;
  int64_t begin;
  int64_t end;
  int preValues;
  bool smallEnoughForFullCountOne;
};

// Raw reads (code 1, all types) against the written values, at full counts 1 and 26,214.
TEST_F(ReadRange, RawReadsGiveTheStoredValuesOfTheRange) {
  const RawRow rows[] = {
      {"no pre-values", Day(1) + 11 * kHour, Day(1) + 13 * kHour, 0, true},
      {"one pre-value a day before", Day(3) + 30 * kMinute, Day(3) + 3 * kHour, 1, true},
      {"two pre-values, the second 3 days before", Day(3) + 30 * kMinute, Day(3) + 3 * kHour, 2, true},
      {"begin = end on a value", Day(2) + kHour, Day(2) + kHour, 0, true},
      {"begin before the first value, end after the last", Day(0) - 5 * kDay, Day(4) + 5 * kDay, 0, false},
      {"over the part boundaries with pre-values", Day(0) + 20 * kHour, Day(3) + 2 * kHour, 2, false},
      {"wholly after the last value", Day(4) + kDay, Day(4) + 2 * kDay, 1, true},
  };
  ForEachDataBase([&](const SPDataBaseKind& kind, StoringTest::StoringDataBase& db) {
    for (const RawRow& row : rows) {
      for (const int32_t fullCount : {1, 26'214}) {
        if (fullCount == 1 && !row.smallEnoughForFullCountOne) continue;
        SCOPED_TRACE(std::string(row.what) + ", full count " + std::to_string(fullCount));
        const SPRequest request{.begin = row.begin, .end = row.end, .preValues = row.preValues};
        const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(db, kChannels, request, fullCount);
        ASSERT_TRUE(outcome.started);
        EXPECT_EQ(outcome.result, 0);
        // A begin before the data starts at the first stored time: nothing before it.
        const int64_t begin = std::max(row.begin, Day(0));
        EXPECT_EQ(outcome.values, Expected(written_, begin, row.end, row.preValues, SearchReach(kind, begin)));
      }
    }
  });
}

// A begin 1 ns after the end is refused; a begin equal to it is not.
TEST_F(ReadRange, BeginAfterEndIsRefused) {
  ForEachDataBase([&](const SPDataBaseKind&, StoringTest::StoringDataBase& db) {
    const SPRequest refused{.begin = Day(1) + 1, .end = Day(1)};
    EXPECT_FALSE(ReadRangeTest::Read(db, kChannels, refused).started);
    const SPRequest accepted{.begin = Day(1), .end = Day(1)};
    const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(db, kChannels, accepted);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.values, Expected(written_, Day(1), Day(1), 0, 0));
  });
}

// A database that notes, once per ticket, the step of every ticket of a read group that became
// due on the database thread.
class StepRecordingDataBase : public StoringTest::StoringDataBase {
 public:
  using StoringDataBase::StoringDataBase;
  bool FindReadGroup(int64_t groupId) override {
    const bool found = StoringDataBase::FindReadGroup(groupId);
    if (!found) return false;
    HDB::TPLockHold hold(CommandLock);
    for (const auto& [id, ticket] : Commands) {
      if (ticket->Argument != groupId || ticket->DoneCalled) continue;
      const std::string name = HDB::GetCommandFunctionName(ticket->DoneFunc);
      steps_[id] = name.substr(0, name.find(' '));
    }
    return true;
  }
  // How many of the noted tickets ran `step`; forgets them.
  size_t TakeStepCount(const std::string& step) {
    HDB::TPLockHold hold(CommandLock);
    const size_t count = static_cast<size_t>(
        std::count_if(steps_.begin(), steps_.end(), [&](const auto& entry) { return entry.second == step; }));
    steps_.clear();
    return count;
  }

 private:
  std::map<int, std::string> steps_;  // guarded by CommandLock
};

// The walk over the parts: a multi-part read queues ReadNextData after each part it read, the
// last one finding no part (or the end behind it); a single file and a read within one part
// queue none.
TEST_F(ReadRange, ReadNextDataFollowsEachPartRead) {
  struct WalkRow {
    const char* what;
    int64_t begin;
    int64_t end;
    size_t dayPartSteps;
  };
  const WalkRow rows[] = {
      {"within one part", Day(1) + 11 * kHour, Day(1) + 13 * kHour, 0},
      {"over three parts", Day(0) + 12 * kHour, Day(2) + 12 * kHour, 3},
      {"from the third part to after the last", Day(2) + 12 * kHour, Day(4) + kDay, 2},
  };
  ForEachDataBase<StepRecordingDataBase>([&](const SPDataBaseKind& kind, StepRecordingDataBase& db) {
    for (const WalkRow& row : rows) {
      SCOPED_TRACE(row.what);
      db.TakeStepCount("");
      const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(db, kChannels, {.begin = row.begin, .end = row.end});
      ASSERT_TRUE(outcome.started);
      EXPECT_EQ(outcome.result, 0);
      EXPECT_EQ(outcome.values, Expected(written_, row.begin, row.end, 0, 0));
      EXPECT_EQ(db.TakeStepCount("TPHistoricalDataBase::ReadNextData"), kind.multiPart ? row.dayPartSteps : 0u);
    }
  });
}

// A middle part whose read answers a negative code while the database stays open: the walk
// passes over it, every value of the other parts comes, and that code is the read's result.
constexpr int kMiddlePartCode = HDB::HDBERR_PART_NOT_READY;

int FailTheSecondDay(HDB::TPDataFile& part, int64_t) { return part.GetBegin() == Day(1) ? kMiddlePartCode : 0; }

TEST_F(ReadRange, AFailingMiddlePartIsPassedOver) {
  const int64_t begin = Day(0);
  const int64_t end = Day(4) + kDay;
  TPChannelValues expected = Expected(written_, begin, end, 0, 0);
  for (auto& [channel, values] : expected) {
    std::erase_if(values, [](const ReadValue& value) { return value.time >= Day(1) && value.time < Day(2); });
  }
  ForEachDataBase([&](const SPDataBaseKind& kind, StoringTest::StoringDataBase& db) {
    if (!kind.multiPart) return;
    HDB::TPDataFile::ReadValuesSeam = FailTheSecondDay;
    const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(db, kChannels, {.begin = begin, .end = end});
    HDB::TPDataFile::ReadValuesSeam = nullptr;
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.result, kMiddlePartCode);
    EXPECT_EQ(outcome.values, expected);
    EXPECT_EQ(db.State.load(), HDB::dsOpen);
  });
}

// Block-time values over two days, in a single file (with markers) and in day parts: raw reads
// give them back exactly (a block-time channel closed with its last sample), none of a family
// the type mask leaves out.
TEST(ReadRangeNoMeanTypes, MarkersAndBlockTimesReadBackExactly) {
  constexpr int64_t kMarkers = 0x3200000000000005;
  constexpr int64_t kBlocks = 0x3200000000000006;
  constexpr int64_t kBlockSpacing = 10'000'000;
  constexpr uint64_t kNumbers = 0xC0F;
  constexpr uint64_t kMarkerBit = 0x200;
  const std::vector<int64_t> channels{kMarkers, kBlocks};
  const auto block = [](int k) {
    return ValueList::BlockTimeValue(kBlocks, ValueFrameTest::At(Day(0) + 2 * kHour + k * 5 * kHour), kBlockSpacing,
                                     {k, 2 * k, 3 * k + 1});
  };
  constexpr int kBlockCount = 8;
  struct ReadRow {
    const char* what;
    int64_t begin;
    int64_t end;
    uint64_t types;
  };
  const ReadRow rows[] = {
      {"everything", Day(0), Day(2), kNumbers | kMarkerBit},
      {"a middle range", Day(0) + 10 * kHour, Day(1) + 5 * kHour, kNumbers | kMarkerBit},
      {"markers only", Day(0), Day(2), kMarkerBit},
      {"no markers", Day(0), Day(2), kNumbers},
  };
  TestSupport::TempDir dir;
  for (const SPDataBaseKind& kind : {SPDataBaseKind{"SingleFile", false, false}, SPDataBaseKind{"DayParts", true, false}}) {
    SCOPED_TRACE(kind.name);
    std::vector<TPValue*> values;
    for (int k = 0; k < kBlockCount; ++k) values.push_back(block(k));
    TPChannelValues written = ReadRangeTest::WriteDataBase(dir.Path(kind.name), kind, values, channels);
    std::vector<TPValue*> markers;
    for (int k = 0; k < (kind.multiPart ? 0 : 6); ++k) {
      markers.push_back(TestSupport::MarkerValue(kMarkers, ValueFrameTest::At(Day(0) + kHour + k * 7 * kHour),
                                                 "marker " + std::to_string(k), k + 1));
      ReadValue read = StoringTest::Describe(*markers.back());
      read.state &= ~ReadRangeTest::kHoldingBits;
      written[kMarkers].push_back(read);
    }
    if (!markers.empty()) ReadRangeTest::AddMarkers(dir.Path(kind.name), markers);
    // The block-time channel is closed with its last sample, 1 ms after it.
    TPValue* last = block(kBlockCount - 1);
    TPValue* lastSample = last->GetBlockLastValue();
    ReadValue closing = StoringTest::Describe(*lastSample);
    closing.state = (closing.state & ~ReadRangeTest::kHoldingBits) | ReadRangeTest::kClosingState;
    closing.time += ReadRangeTest::kClosingStepNs;
    written[kBlocks].push_back(closing);
    TPValue::Release(lastSample);
    TPValue::Release(last);
    StoringTest::RunningDataBase running;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running.db, dir.Path(kind.name), kind.multiPart));
    for (const ReadRow& row : rows) {
      SCOPED_TRACE(row.what);
      TPChannelValues expected = Expected(written, row.begin, row.end, 0, 0);
      if ((row.types & kMarkerBit) == 0) expected.erase(kMarkers);
      if ((row.types & kNumbers) == 0) expected.erase(kBlocks);
      const ReadRangeTest::SPReadOutcome outcome =
          ReadRangeTest::Read(running.db, channels, {.begin = row.begin, .end = row.end, .types = row.types});
      ASSERT_TRUE(outcome.started);
      EXPECT_EQ(outcome.result, 0);
      EXPECT_EQ(outcome.values, expected);
    }
    ASSERT_TRUE(StoringTest::CloseAndWait(running.db));
  }
}

// One interval value as the read gives it.
struct SPInterval {
  int64_t stamp;
  TPValueKind kind;
  double number;
  double low = number;  // the lowest number allowed (a minimum may take the carried value)

  bool operator<(const SPInterval& other) const {
    return stamp != other.stamp ? stamp < other.stamp : kind < other.kind;
  }
};

// The interval values of a read, in stamp and kind order.
std::vector<SPInterval> IntervalsOf(const std::vector<ReadValue>& values) {
  std::vector<SPInterval> intervals;
  for (const ReadValue& value : values) {
    const size_t at = value.payload.find(" kind ");
    EXPECT_NE(at, std::string::npos) << value;
    if (at == std::string::npos) continue;
    intervals.push_back({value.time, static_cast<TPValueKind>(std::stoi(value.payload.substr(at + 6))),
                         std::stod(value.payload.substr(0, at))});
  }
  std::sort(intervals.begin(), intervals.end());
  return intervals;
}

// The doubles' intervals between the starts: mean, minimum, maximum and last of the samples
// inside (samples every 10 s from each interval's start, so the time-weighted mean is their
// average).
std::vector<SPInterval> ExpectedIntervals(const std::vector<int64_t>& starts) {
  std::vector<SPInterval> expected;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    const int64_t s = std::max(starts[i], Day(0));
    const int64_t e = std::min(starts[i + 1], Day(4));
    const double first = DoubleAt(s);
    const double last = DoubleAt(e - kDoubleStep);
    // The value before an interval is carried onto its start: a minimum made from raw values
    // counts it, one from stored means may not.
    const double carried = s > Day(0) ? DoubleAt(s - kDoubleStep) : first;
    expected.push_back({starts[i + 1] - 1, TPValueKind::Mean, (first + last) / 2});
    expected.push_back({starts[i + 1] - 1, TPValueKind::Minimum, first, std::min(first, carried)});
    expected.push_back({starts[i + 1] - 1, TPValueKind::Maximum, last});
    expected.push_back({starts[i + 1] - 1, TPValueKind::Last, last});
  }
  return expected;
}

struct IntervalRow {
  const char* what;
  const char* zone;
  uint8_t code;
  int64_t begin;
  int64_t end;
  std::vector<int64_t> starts;  // the interval starts, and the end of the last interval
};

// Reads of the doubles as intervals of codes 5, 10 (local days under Europe/Berlin) and 12,
// from every database; the values of the intervals inside the range, stamped at their ends.
TEST_F(ReadRange, IntervalReadsGiveTheIntervalsInsideTheRange) {
  // Local midnights in Berlin (summer time) lie at 22:00 UTC.
  const int64_t berlinDay1 = Day(1) - 2 * kHour;
  const std::vector<IntervalRow> rows = {
      {"code 5, begin rounded down", "UTC", 5, Day(1) + 10 * kHour + 30 * kSecond + 500'000'000,
       Day(1) + 12 * kHour - 1,
       [] {
         std::vector<int64_t> starts;
         for (int64_t s = Day(1) + 10 * kHour; s <= Day(1) + 12 * kHour; s += kMinute) starts.push_back(s);
         return starts;
       }()},
      {"code 5, an interval ending after the end is not delivered", "UTC", 5, Day(2), Day(2) + 3 * kMinute - 2,
       {Day(2), Day(2) + kMinute, Day(2) + 2 * kMinute}},
      {"code 10, local days over UTC part boundaries", "Europe/Berlin", 10, berlinDay1 + 3 * kHour,
       berlinDay1 + 2 * kDay - 1, {berlinDay1, berlinDay1 + kDay, berlinDay1 + 2 * kDay}},
      {"code 12, the month before the end", "UTC", 12, Day(0) - kDay, Day(4) - 1,
       {TPUTCTime::FromParts(2020, 7, 1, 0, 0, 0, 0, 0, 0, true).count,
        TPUTCTime::FromParts(2020, 8, 1, 0, 0, 0, 0, 0, 0, true).count}},
  };
  for (const IntervalRow& row : rows) {
    SCOPED_TRACE(row.what);
    TimeTest::ScopedTimeZone zone(row.zone);
    ForEachDataBase([&](const SPDataBaseKind&, StoringTest::StoringDataBase& db) {
      for (const int32_t fullCount : {1, 26'214}) {
        SCOPED_TRACE("full count " + std::to_string(fullCount));
        const SPRequest request{.begin = row.begin, .end = row.end, .code = row.code, .types = 0x8, .kinds = 0x1E};
        const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(db, {kDoubles}, request, fullCount);
        ASSERT_TRUE(outcome.started);
        EXPECT_EQ(outcome.result, 0);
        std::vector<SPInterval> expected = ExpectedIntervals(row.starts);
        std::sort(expected.begin(), expected.end());
        const auto found = outcome.values.find(kDoubles);
        ASSERT_NE(found, outcome.values.end());
        const std::vector<SPInterval> got = IntervalsOf(found->second);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_EQ(got[i].stamp, expected[i].stamp);
          EXPECT_EQ(got[i].kind, expected[i].kind);
          const double tolerance = 1e-6 * std::max(1.0, std::fabs(expected[i].number));
          EXPECT_GE(got[i].number, expected[i].low - tolerance);
          EXPECT_LE(got[i].number, expected[i].number + tolerance);
        }
      }
    });
  }
}

}  // namespace

namespace {

// --- Against the reference reader (tests/oracles/read_range.py).

// The written values with their IDs (their positions) as the reference reads them.
struct SPNumbered {
  int64_t channel;
  ReadValue value;
};

std::vector<SPNumbered> Numbered(const TPChannelValues& written) {
  std::vector<SPNumbered> numbered;
  for (const auto& [channel, values] : written) {
    for (const ReadValue& value : values) numbered.push_back({channel, value});
  }
  return numbered;
}

// A numeric payload text as a JSON number.
std::string NumberJson(std::string text) {
  std::replace(text.begin(), text.end(), ',', '.');
  char number[40];
  std::snprintf(number, sizeof number, "%.17g", std::stod(text));
  return number;
}

std::string ValuesJson(const std::vector<SPNumbered>& numbered) {
  std::string json = "[";
  for (size_t id = 0; id < numbered.size(); ++id) {
    const ReadValue& value = numbered[id].value;
    const bool numeric = value.type == 2 || value.type == 3 || value.type == 4;
    json += (id ? "," : "") + std::string("{\"id\":") + std::to_string(id) +
            ",\"channel\":" + std::to_string(numbered[id].channel) + ",\"time\":" + std::to_string(value.time) +
            ",\"type\":" + std::to_string(value.type) + ",\"state\":" + std::to_string(value.state) +
            ",\"number\":" + (numeric ? NumberJson(value.payload) : std::string("null")) + "}";
  }
  return json + "]";
}

std::string RangesJson(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::string json = "[";
  for (size_t i = 0; i < ranges.size(); ++i) {
    json += (i ? "," : "") + std::string("{\"begin\":") + std::to_string(ranges[i].first) +
            ",\"end\":" + std::to_string(ranges[i].second) + "}";
  }
  return json + "]";
}

// The database's description for the reference: its parts as the open database lists them.
std::string DataBaseJson(const SPDataBaseKind& kind, StoringTest::StoringDataBase& db) {
  if (!kind.multiPart) return "{\"kind\":\"single\"}";
  std::vector<std::pair<int64_t, int64_t>> parts;
  std::vector<std::pair<int64_t, int64_t>> meanParts;
  int64_t partRange = 0;
  int64_t meanRange = 0;
  db.OnThread([&] {
    const HDB::TPFileDirFile* directory = db.DirectoryFile();
    for (const auto& [begin, entry] : directory->DataParts().Entries) parts.emplace_back(entry.Begin, entry.End);
    for (const auto& [begin, entry] : directory->MeanParts().Entries) meanParts.emplace_back(entry.Begin, entry.End);
    partRange = directory->GetPartRange();
    meanRange = directory->GetMeanPartRange();
  });
  std::string json = "{\"kind\":\"multi\",\"parts\":" + RangesJson(parts) +
                     ",\"part_range\":" + std::to_string(partRange) +
                     ",\"long_time_mean_part_range\":" + std::to_string(meanRange);
  if (kind.longMeans) {
    json += ",\"long_time_means\":true,\"long_time_mean_code\":" + std::to_string(db.GetMeanFilePrecision()) +
            ",\"mean_parts\":" + RangesJson(meanParts);
  }
  return json + "}";
}

struct OracleRow {
  const char* what;
  SPRequest request;
  const char* zone;
};

std::string RequestJson(const SPRequest& request, const std::vector<int64_t>& channels, const char* zone) {
  std::string ids;
  for (const int64_t channel : channels) ids += (ids.empty() ? "" : ",") + std::to_string(channel);
  return "{\"channels\":[" + ids + "],\"begin\":" + std::to_string(request.begin) +
         ",\"end\":" + std::to_string(request.end) + ",\"code\":" + std::to_string(request.code) +
         ",\"type_mask\":" + std::to_string(request.types) + ",\"kind_mask\":" + std::to_string(request.kinds) +
         ",\"pre_count\":" + std::to_string(request.preValues) + ",\"max_count\":" + std::to_string(request.maxValues) +
         ",\"tz\":\"" + zone + "\"}";
}

const char* ResultName(TPValueKind kind) {
  switch (kind) {
    case TPValueKind::Mean:
      return "mean";
    case TPValueKind::Minimum:
      return "minimum";
    case TPValueKind::Maximum:
      return "maximum";
    default:
      return "last";
  }
}

// Compares one channel's interval results with the reference's list (entries that may repeat
// a last value may be missing).
void ExpectIntervalsAsReference(const std::vector<ReadValue>& got, const MiniJson::Value& expected) {
  size_t at = 0;
  const std::vector<SPInterval> intervals = IntervalsOf(got);
  for (const MiniJson::Value& entry : expected.items) {
    const bool optional = entry.Has("repeats_last") && entry["repeats_last"].boolean;
    const bool matches = at < intervals.size() && intervals[at].stamp == entry["time"].Int() &&
                         entry["result"].text == ResultName(intervals[at].kind);
    if (!matches && optional) continue;
    ASSERT_LT(at, intervals.size()) << "missing " << entry["result"].text << " at " << entry["time"].text;
    EXPECT_EQ(intervals[at].stamp, entry["time"].Int());
    EXPECT_EQ(ResultName(intervals[at].kind), entry["result"].text) << "at " << entry["time"].text;
    const double tolerance = entry.Has("tolerance") ? entry["tolerance"].number : 0.0;
    EXPECT_NEAR(intervals[at].number, entry["number"].number, tolerance + 1e-12) << "at " << entry["time"].text;
    ++at;
  }
  EXPECT_EQ(at, intervals.size()) << "results beyond the reference's";
}

// Each request on each database, at full counts 1 and 26,214, against the reference reader.
TEST_F(ReadRange, ReadsAgreeWithTheReferenceReader) {
  const int64_t berlinDay1 = Day(1) - 2 * kHour;
  const std::vector<OracleRow> rows = {
      {"raw, no pre-values", {.begin = Day(1) + 11 * kHour, .end = Day(1) + 13 * kHour}, "UTC"},
      {"raw, one pre-value", {.begin = Day(3) + 30 * kMinute, .end = Day(3) + 3 * kHour, .preValues = 1}, "UTC"},
      {"raw, two pre-values", {.begin = Day(3) + 30 * kMinute, .end = Day(3) + 3 * kHour, .preValues = 2}, "UTC"},
      {"raw, begin = end on a value", {.begin = Day(2) + kHour, .end = Day(2) + kHour}, "UTC"},
      {"raw, begin 1 ns after end", {.begin = Day(2) + kHour + 1, .end = Day(2) + kHour}, "UTC"},
      {"raw, from before the first value", {.begin = Day(0) - kDay, .end = Day(0) + 2 * kHour}, "UTC"},
      {"raw, to after the last value", {.begin = Day(3) + 22 * kHour, .end = Day(4) + kDay, .preValues = 1}, "UTC"},
      {"raw, wholly after the last value", {.begin = Day(4) + kDay, .end = Day(4) + 2 * kDay, .preValues = 2},
       "UTC"},
      {"code 5", {.begin = Day(1) + 10 * kHour + 30 * kSecond, .end = Day(1) + 11 * kHour, .code = 5, .kinds = 0x1E},
       "UTC"},
      {"code 2", {.begin = Day(2) + 5 * kMinute, .end = Day(2) + 7 * kMinute, .code = 2, .kinds = 0x1E}, "UTC"},
      {"code 10, local days",
       {.begin = berlinDay1 + 3 * kHour, .end = berlinDay1 + 2 * kDay - 1, .code = 10, .kinds = 0x1E},
       "Europe/Berlin"},
      {"code 10, local days, extremes without means",
       {.begin = berlinDay1 + 3 * kHour, .end = berlinDay1 + 2 * kDay - 1, .code = 10, .kinds = 0x0C},
       "Europe/Berlin"},
      {"code 12, a month", {.begin = Day(0) - kDay, .end = Day(4) - 1, .code = 12, .kinds = 0x1E}, "UTC"},
  };
  const std::vector<SPNumbered> numbered = Numbered(written_);
  const std::string values = ValuesJson(numbered);
  for (const OracleRow& row : rows) {
    SCOPED_TRACE(row.what);
    TimeTest::ScopedTimeZone zone(row.zone);
    const bool interval = row.request.code > 1;
    const std::vector<int64_t> channels = interval ? std::vector<int64_t>{kDoubles} : kChannels;
    SPRequest request = row.request;
    if (interval) request.types = 0x8;
    ForEachDataBase([&](const SPDataBaseKind& kind, StoringTest::StoringDataBase& db) {
      const std::string input = "{\"request\":" + RequestJson(request, channels, row.zone) +
                                ",\"database\":" + DataBaseJson(kind, db) + ",\"values\":" + values + "}";
      const TestSupport::OracleResult answer = TestSupport::RunOracle("read_range.py", {}, input);
      ASSERT_EQ(answer.exitCode, 0) << answer.output;
      const MiniJson::Value reference = MiniJson::Parse(answer.output);
      for (const int32_t fullCount : {1, 26'214}) {
        SCOPED_TRACE("full count " + std::to_string(fullCount));
        const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(db, channels, request, fullCount);
        ASSERT_EQ(outcome.started, !reference["refused"].boolean);
        if (!outcome.started) continue;
        EXPECT_EQ(outcome.result, 0);
        for (const int64_t channel : channels) {
          SCOPED_TRACE("channel " + std::to_string(channel));
          const MiniJson::Value& list = reference["channels"][std::to_string(channel)];
          const auto found = outcome.values.find(channel);
          const std::vector<ReadValue> got = found == outcome.values.end() ? std::vector<ReadValue>{} : found->second;
          if (interval) {
            ExpectIntervalsAsReference(got, list);
            continue;
          }
          std::vector<ReadValue> expected;
          for (const MiniJson::Value& id : list.items) expected.push_back(numbered.at(id.Int()).value);
          EXPECT_EQ(got, expected);
        }
      }
    });
  }
}

}  // namespace

namespace {

using TPFileBytes = std::map<std::string, std::string>;

// Copies the files of the database `kind` into `copy`; their paths in name order.
std::vector<std::filesystem::path> CopyDataBase(const std::string& path, const SPDataBaseKind& kind,
                                                const TestSupport::TempDir& copy) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kind.name, 0) != 0 || (std::string(kind.name) == "DayParts" && name.rfind("DayPartsLongMeans", 0) == 0)) {
      continue;
    }
    std::filesystem::copy_file(entry.path(), copy.Path(name));
    files.push_back(copy.Path(name));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The files of `files` whose extension is `extension`, in name order.
std::vector<std::filesystem::path> FilesEndingIn(const std::vector<std::filesystem::path>& files,
                                                 const char* extension) {
  std::vector<std::filesystem::path> found;
  for (const std::filesystem::path& file : files) {
    if (file.extension() == extension) found.push_back(file);
  }
  return found;
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of every file of the folder, by path.
TPFileBytes FolderBytes(const std::string& folder) {
  TPFileBytes bytes;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    bytes[entry.path().string()] = FileBytes(entry.path());
  }
  return bytes;
}

void ExpectUnchanged(const TPFileBytes& before) {
  for (const auto& [path, bytes] : before) EXPECT_EQ(FileBytes(path), bytes) << path;
}

void FlipByte(const std::filesystem::path& path, int64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  char byte = 0;
  file.seekg(offset);
  file.read(&byte, 1);
  file.seekp(offset);
  byte = static_cast<char>(byte ^ 0x5A);
  file.write(&byte, 1);
}

// The fatal error reports logged.
size_t FatalReports(const TestSupport::RecordingLog& log) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) count += text.rfind("A fatal error has occured", 0) == 0;
  return count;
}

// Closes the database and waits until it is closed, fatal state or not.
void CloseAnyway(StoringTest::StoringDataBase& db) {
  db.Close();
  EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
}

// A copy of the day-part database whose middle part's index file has a bad signature: the read
// over all parts ends (no hang), finished with a negative result; each channel got a beginning
// of its values; the files are left as they were.
TEST_F(ReadRange, BadSignatureOfAMiddlePartEndsTheReadWithAFailure) {
  const SPDataBaseKind& kind = kKinds[1];
  TestSupport::TempDir copy;
  const std::vector<std::filesystem::path> indexes = FilesEndingIn(CopyDataBase(Path(kind), kind, copy), ".hdi");
  ASSERT_GE(indexes.size(), 3u);
  FlipByte(indexes[1], 0);
  const TPFileBytes before = FolderBytes(copy.Root());
  {
    StoringTest::RunningDataBase running;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running.db, copy.Path(kind.name), true));
    const ReadRangeTest::SPReadOutcome outcome =
        ReadRangeTest::Read(running.db, kChannels, {.begin = Day(0), .end = Day(4) + kDay});
    ASSERT_TRUE(outcome.started);
    EXPECT_LT(outcome.result, 0);
    for (const auto& [channel, values] : outcome.values) {
      const std::vector<ReadValue>& all = written_.at(channel);
      ASSERT_LE(values.size(), all.size());
      EXPECT_TRUE(std::equal(values.begin(), values.end(), all.begin())) << "channel " << channel;
      for (const ReadValue& value : values) EXPECT_LT(value.time, Day(1)) << "a value behind the bad part";
    }
    CloseAnyway(running.db);
  }
  ExpectUnchanged(before);
}

// A copy of the day-part database with a marker in each of its first three parts, the middle
// part's .hdm (its means and its markers) removed, opened read-only: the part opens without it
// and no fatal error comes. Raw reads give every value; a read that asks for markers gives the
// other parts' markers and ends with the lost chain's failure, as every interval read over the
// part does; the open names the missing file; the files are left as they were.
TEST_F(ReadRange, AReadOnlyPartWithoutItsMeanFileReadsItsRawValues) {
  constexpr int64_t kMarkers = 0x3200000000000005;
  constexpr uint64_t kRawTypes = 0xC0F | 0x20 | 0x8000;
  constexpr uint64_t kMarkerBit = 0x200;
  const SPDataBaseKind& kind = kKinds[1];
  TestSupport::TempDir copy;
  const std::vector<std::filesystem::path> meanFiles = FilesEndingIn(CopyDataBase(Path(kind), kind, copy), ".hdm");
  ASSERT_GE(meanFiles.size(), 3u);
  std::vector<TPValue*> markers;
  TPChannelValues intact;  // the markers outside the middle part
  for (int day = 0; day < 3; ++day) {
    markers.push_back(TestSupport::MarkerValue(kMarkers, ValueFrameTest::At(Day(day) + 5 * kHour),
                                               "marker " + std::to_string(day), day + 1));
    if (day == 1) continue;
    ReadValue read = StoringTest::Describe(*markers.back());
    read.state &= ~ReadRangeTest::kHoldingBits;
    intact[kMarkers].push_back(read);
  }
  ReadRangeTest::AddMarkers(copy.Path(kind.name), markers, true);
  ASSERT_TRUE(std::filesystem::remove(meanFiles[1]));
  const std::string lostPart = (meanFiles[1].parent_path() / meanFiles[1].stem()).string();
  const TPFileBytes before = FolderBytes(copy.Root());
  std::vector<int64_t> channels = kChannels;
  channels.push_back(kMarkers);
  const TPChannelValues raw = Expected(written_, Day(0), Day(4) + kDay, 0, 0);
  TPChannelValues rawAndMarkers = raw;
  rawAndMarkers[kMarkers] = intact[kMarkers];
  const struct {
    const char* what;
    SPRequest request;
    const TPChannelValues* values;  // null: not compared
    int32_t result;
  } reads[] = {
      {"raw values", {.begin = Day(0), .end = Day(4) + kDay, .types = kRawTypes}, &raw, 0},
      {"raw values and markers", {.begin = Day(0), .end = Day(4) + kDay, .types = kRawTypes | kMarkerBit},
       &rawAndMarkers, HDB::HDBERR_FRAME_NOT_LOADABLE},
      {"markers", {.begin = Day(0), .end = Day(4) + kDay, .types = kMarkerBit}, &intact,
       HDB::HDBERR_FRAME_NOT_LOADABLE},
      {"1 min intervals", {.begin = Day(0), .end = Day(4) + kDay, .code = 5, .kinds = 0x1E}, nullptr,
       HDB::HDBERR_FRAME_NOT_LOADABLE},
  };
  {
    TestSupport::ScopedRecordingLog log;
    StoringTest::RunningDataBase running;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running.db, copy.Path(kind.name), true));
    for (const auto& read : reads) {
      SCOPED_TRACE(read.what);
      const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(running.db, channels, read.request);
      ASSERT_TRUE(outcome.started);
      EXPECT_EQ(outcome.result, read.result);
      if (read.values) {
        EXPECT_EQ(outcome.values, *read.values);
      }
    }
    EXPECT_EQ(running.db.State.load(), HDB::dsOpen);
    EXPECT_EQ(running.db.GetFailureRecord().FatalErrors, 0u);
    EXPECT_EQ(FatalReports(log), 0u);
    EXPECT_GE(log.Count("Mean file " + lostPart +
                        ".hdm is missing: the means and markers of the part cannot be read, its raw values can"),
              1u);
    ASSERT_TRUE(StoringTest::CloseAndWait(running.db));
  }
  ExpectUnchanged(before);
  EXPECT_FALSE(std::filesystem::exists(meanFiles[1]));
}

// Which frame to damage: its type and, when not 0, the channel (bytes 32-39) and the mean code
// (byte 48) it holds.
struct SPFrameWanted {
  uint8_t type;
  int64_t channel = 0;
  int code = -1;
};

// The position of the first wanted frame in a single-file database (frames follow each other
// from byte 32, each at a multiple of 16); -1 when there is none.
int64_t FirstFrame(const std::string& bytes, const SPFrameWanted& wanted) {
  constexpr size_t kHeaderSize = 64;
  for (size_t position = 32; position + kHeaderSize <= bytes.size();) {
    uint32_t maxSize = 0;
    int64_t channel = 0;
    std::memcpy(&maxSize, bytes.data() + position + 8, sizeof maxSize);
    std::memcpy(&channel, bytes.data() + position + 32, sizeof channel);
    const int code = static_cast<uint8_t>(bytes[position + 48]);
    if (static_cast<uint8_t>(bytes[position + 1]) == wanted.type && (wanted.channel == 0 || channel == wanted.channel) &&
        (wanted.code < 0 || code == wanted.code)) {
      return static_cast<int64_t>(position);
    }
    if (maxSize < kHeaderSize) return -1;
    position = (position + maxSize + 15) / 16 * 16;
  }
  return -1;
}

uint32_t CrcOf(const char* bytes, size_t size) {
  return Crc32Update(bytes, static_cast<int32_t>(size), kCrc32Start);
}

// Adds a user configuration frame (an XML document) behind the last frame of a single-file
// database and names it in the header; its position.
int64_t PlantUserConfig(const std::filesystem::path& path) {
  constexpr size_t kHeaderFrame = 32;
  constexpr size_t kHeaderPayload = 256;
  constexpr size_t kUserConfigField = kHeaderFrame + 64 + 80;
  const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root><Plant name=\"North\"/></Root>\n";
  std::string bytes = FileBytes(path);
  const int64_t position = static_cast<int64_t>((bytes.size() + 15) / 16 * 16);
  const uint32_t used = static_cast<uint32_t>(64 + document.size());
  std::string frame(64, '\0');
  frame[1] = 9;
  const uint32_t marker = 0x96696996;
  const uint32_t payloadCrc = CrcOf(document.data(), document.size());
  std::memcpy(frame.data() + 8, &used, 4);
  std::memcpy(frame.data() + 12, &used, 4);
  std::memcpy(frame.data() + 52, &marker, 4);
  std::memcpy(frame.data() + 56, &payloadCrc, 4);
  bytes.resize(static_cast<size_t>(position), '\0');
  bytes += frame + document;
  // The header names the frame; its payload and header CRCs follow.
  std::memcpy(bytes.data() + kUserConfigField, &position, 8);
  const uint32_t headerPayloadCrc = CrcOf(bytes.data() + kHeaderFrame + 64, kHeaderPayload);
  std::memcpy(bytes.data() + kHeaderFrame + 56, &headerPayloadCrc, 4);
  std::memset(bytes.data() + kHeaderFrame + 60, 0, 4);
  const uint32_t headerCrc = CrcOf(bytes.data() + kHeaderFrame, 64);
  std::memcpy(bytes.data() + kHeaderFrame + 60, &headerCrc, 4);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return position;
}

// A single-file database with one flipped payload byte of a frame: every read ends (no hang),
// finished; a damaged value frame fails the raw read, a damaged mean frame only the interval
// read from stored means, a damaged user configuration neither; the files are left as they were.
TEST_F(ReadRange, DamagedFramesOfASingleFile) {
  struct DamageRow {
    const char* what;
    int64_t (*frame)(const std::filesystem::path& file);  // the position of the frame to damage
    bool rawFails;
    bool meansFail;  // after a complete raw read
  };
  const DamageRow rows[] = {
      {"a value frame", [](const std::filesystem::path& file) { return FirstFrame(FileBytes(file), {3, kDoubles}); },
       true, false},
      {"a mean frame", [](const std::filesystem::path& file) { return FirstFrame(FileBytes(file), {6, kDoubles, 5}); },
       false, true},
      {"the user configuration frame", PlantUserConfig, false, false},
  };
  const SPDataBaseKind& kind = kKinds[0];
  const SPRequest raw{.begin = Day(0), .end = Day(4) + kDay};
  const SPRequest means{.begin = Day(0), .end = Day(4) + kDay, .code = 5, .types = 0x8, .kinds = 0x1E};
  for (const DamageRow& row : rows) {
    SCOPED_TRACE(row.what);
    TestSupport::TempDir copy;
    const std::vector<std::filesystem::path> files = CopyDataBase(Path(kind), kind, copy);
    ASSERT_EQ(files.size(), 1u);
    const int64_t position = row.frame(files[0]);
    ASSERT_GT(position, 0);
    FlipByte(files[0], position + 64 + 10);
    const TPFileBytes before = FolderBytes(copy.Root());
    {
      TestSupport::ScopedRecordingLog log;
      StoringTest::RunningDataBase running;
      ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running.db, copy.Path(kind.name), false));
      // A read that fails reports the fatal error once and ends with a negative result.
      const auto read = [&](const std::vector<int64_t>& channels, const SPRequest& request, bool fails) {
        const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(running.db, channels, request);
        EXPECT_TRUE(outcome.started);
        EXPECT_EQ(FatalReports(log), fails ? 1u : 0u);
        if (fails) {
          EXPECT_LT(outcome.result, 0);
        } else {
          EXPECT_EQ(outcome.result, 0);
        }
        return outcome;
      };
      const ReadRangeTest::SPReadOutcome rawOutcome = read(kChannels, raw, row.rawFails);
      if (!row.rawFails) {
        EXPECT_EQ(rawOutcome.values, written_);
        read({kDoubles}, means, row.meansFail);
      }
      CloseAnyway(running.db);
      // The damage was found where it was made.
      const std::string where = "Error while decoding from file " + files[0].string() + ", type " +
                                std::to_string(static_cast<int>(FileBytes(files[0])[position + 1])) +
                                ", position " + std::to_string(position);
      const std::vector<std::string> texts = log.Texts();
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                              [&](const std::string& text) { return text.find(where) != std::string::npos; }))
          << where;
    }
    ExpectUnchanged(before);
  }
}

// A read group lives through a fatal file error, and so does its read buffer: once the database
// is open again the group reads the range as before. (A group left without its buffer would
// drop every value it reads and end as though the range held none.)
TEST_F(ReadRange, AReadGroupKeepsItsBufferThroughAFatalError) {
  const SPDataBaseKind& kind = kKinds[0];
  const SPRequest request{Day(1), Day(2)};
  const TPChannelValues expected = Expected(written_, request.begin, request.end, 0, request.begin);
  ASSERT_FALSE(expected.empty());
  EngineTest::Running<StoringTest::StoringDataBase> running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db, Path(kind), kind.multiPart));
  const int64_t groupId = ReadRangeTest::MakeReadGroup(db, kChannels, 26'214);
  const auto read = [&] {
    TPChannelValues values;
    EXPECT_TRUE(db.StartData(groupId, ValueFrameTest::At(request.begin), ValueFrameTest::At(request.end), request.code,
                             request.types, request.kinds, request.preValues, request.maxValues));
    ReadRangeTest::DrainUntilFinished(db, groupId, values);
    EXPECT_EQ(db.GetReadResult(groupId), 0);
    return values;
  };
  EXPECT_EQ(read(), expected);
  {
    TestSupport::ScopedRecordingLog log;
    db.FatalFileError("a test failure");
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsClosed; }));
  }
  ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db, Path(kind), kind.multiPart));
  EXPECT_EQ(read(), expected) << "the group's reads after the reopen";
  db.DeleteReadGroup(groupId);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

}  // namespace
