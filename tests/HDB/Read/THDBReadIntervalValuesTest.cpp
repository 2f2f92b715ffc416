// Interval values of block channels read from day parts without means (the read buffer averages
// their raw values) and from their long-time means, against the same series in a single file
// with 1-minute means: the extremes of every interval that holds a block, and 15-minute means
// that follow the block's samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"
#include "support/TimeUnits.h"
#include "support/ValueListSupport.h"

using namespace TestTime;

namespace {

using Client::TPValue;
using Client::TPValueKind;
using ReadRangeTest::SPDataBaseKind;

constexpr int64_t kBlocks = 0x3400000000000001;
constexpr int64_t kBoolBlocks = 0x3400000000000002;
constexpr uint8_t kMinuteCode = 5;
constexpr uint8_t kQuarterCode = 7;
constexpr uint64_t kTypeChanged = Client::TPValueState::TypeChanged;

int64_t B() { return TPUTCTime::FromParts(2021, 3, 1, 8, 0, 0, 0, 0, 0, true).count; }

constexpr int kBlockCount = 9;
constexpr int kSamples = 10;
constexpr int64_t kSpacing = 2 * kSecond;

// Block m starts 20 s into minute 5 m.
int64_t BlockTime(int m) { return B() + 20 * kSecond + m * 5 * kMinute; }
int32_t SampleOf(int m, int j) { return static_cast<int32_t>((m * 37 + j * 11) % 41) - 20; }

// A block-time of 10 samples over 20 s and a block-bool of 12 s every 5 minutes, each inside
// its minute, with gaps between them.
std::vector<TPValue*> Values() {
  std::vector<TPValue*> values;
  const auto at = [](int64_t t) { return ValueFrameTest::At(t); };
  for (int m = 0; m < kBlockCount; ++m) {
    const int64_t t = BlockTime(m);
    std::vector<int32_t> raw;
    for (int j = 0; j < kSamples; ++j) raw.push_back(SampleOf(m, j));
    values.push_back(ValueList::BlockTimeValue(kBlocks, at(t), kSpacing, raw));
    const int first = m % 2;
    values.push_back(ValueList::BlockBoolValue(kBoolBlocks, at(t + 20 * kSecond), 1'000'000,
                                               {{0, first}, {5000, 1 - first}, {12000, first}}));
  }
  return values;
}

const SPDataBaseKind kSingle{"single", false, false};
const SPDataBaseKind kDays{"days", true, true};

// The interval values of one kind by their time: number and state.
struct SPEntry {
  double number;
  uint64_t state;
};
using TPEntries = std::map<int64_t, SPEntry>;

class ReadIntervalValues : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Client::ChannelModelStartup();
    dir_ = new TestSupport::TempDir;
    for (const SPDataBaseKind& kind : {kSingle, kDays}) {
      ReadRangeTest::WriteDataBase(dir_->Path(kind.name), kind, Values(), {kBlocks, kBoolBlocks});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The entries of `wanted` kind that a read of `kinds` at `code` over the series gives.
  static TPEntries Read(const SPDataBaseKind& kind, int64_t channel, uint8_t code, uint64_t kinds,
                        TPValueKind wanted) {
    EngineTest::Running<StoringTest::StoringDataBase> running;
    EXPECT_TRUE(ReadRangeTest::OpenReadOnly(running.db, dir_->Path(kind.name), kind.multiPart));
    ReadRangeTest::SPRequest request;
    request.begin = B();
    request.end = B() + 30 * kMinute - 1;
    request.code = code;
    request.kinds = kinds;
    const ReadRangeTest::SPReadOutcome outcome = ReadRangeTest::Read(running.db, {channel}, request);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(StoringTest::CloseAndWait(running.db));
    TPEntries entries;
    const auto found = outcome.values.find(channel);
    if (found == outcome.values.end()) return entries;
    const std::string suffix = " kind " + std::to_string(static_cast<int>(wanted));
    for (const StoringTest::ReadValue& value : found->second) {
      const size_t at = value.payload.rfind(suffix);
      if (at == std::string::npos || at + suffix.size() != value.payload.size()) continue;
      entries[value.time] = {std::strtod(value.payload.c_str(), nullptr), value.state};
    }
    return entries;
  }

  static TestSupport::TempDir* dir_;
};

TestSupport::TempDir* ReadIntervalValues::dir_ = nullptr;

// Minima and maxima read alone at 1 minute: the day parts list every interval with a block, as
// the single file's stored means do (an interval the read buffer carries a block's last level
// into may come besides).
TEST_F(ReadIntervalValues, BlockExtremesOfDayPartsAgreeWithTheSingleFile) {
  const struct {
    int64_t channel;
    uint64_t kinds;
    TPValueKind kind;
  } cases[] = {
      {kBlocks, 0x4, TPValueKind::Minimum},
      {kBlocks, 0x8, TPValueKind::Maximum},
      {kBoolBlocks, 0x4, TPValueKind::Minimum},
      {kBoolBlocks, 0x8, TPValueKind::Maximum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.channel << " kinds " << c.kinds);
    const TPEntries single = Read(kSingle, c.channel, kMinuteCode, c.kinds, c.kind);
    const TPEntries days = Read(kDays, c.channel, kMinuteCode, c.kinds, c.kind);
    ASSERT_EQ(single.size(), 6u);
    for (const auto& [time, entry] : single) {
      SCOPED_TRACE(time - B());
      const auto found = days.find(time);
      ASSERT_NE(found, days.end()) << "the interval's extreme is missing";
      EXPECT_EQ(found->second.number, entry.number);
    }
  }
}

// The time-weighted mean of the block-time samples over [from, to): each sample holds 2 s, a
// block's last sample up to the next block.
double RawMean(int64_t from, int64_t to) {
  long double sum = 0;
  for (int m = 0; m + 1 < kBlockCount; ++m) {
    for (int j = 0; j < kSamples; ++j) {
      const int64_t begin = BlockTime(m) + j * kSpacing;
      const int64_t end = j + 1 < kSamples ? begin + kSpacing : BlockTime(m + 1);
      const int64_t lo = std::max(begin, from);
      const int64_t hi = std::min(end, to);
      if (hi > lo) sum += static_cast<long double>(hi - lo) * SampleOf(m, j);
    }
  }
  return static_cast<double>(sum / (to - from));
}

// The 15-minute means of the day parts' long-time means follow the blocks' samples (each block's
// mean over its samples, its last sample held up to the next block) as the single file's
// 1-minute means do; no type change.
TEST_F(ReadIntervalValues, LongTimeMeansOfBlocksFollowTheirSamples) {
  const int64_t quarter = 15 * kMinute;
  for (const int64_t channel : {kBlocks, kBoolBlocks}) {
    SCOPED_TRACE(testing::Message() << std::hex << channel);
    const TPEntries single = Read(kSingle, channel, kQuarterCode, 0x2, TPValueKind::Mean);
    const TPEntries days = Read(kDays, channel, kQuarterCode, 0x2, TPValueKind::Mean);
    ASSERT_EQ(single.size(), 2u);
    ASSERT_EQ(days.size(), single.size());
    for (const auto& [time, entry] : single) {
      SCOPED_TRACE(time - B());
      const auto found = days.find(time);
      ASSERT_NE(found, days.end());
      // Both are float means of the same samples.
      EXPECT_NEAR(found->second.number, entry.number, 1e-6 * std::fabs(entry.number) + 1e-7);
      EXPECT_EQ(found->second.state & kTypeChanged, 0u);
    }
  }
  // The second quarter lies wholly inside the series.
  const TPEntries days = Read(kDays, kBlocks, kQuarterCode, 0x2, TPValueKind::Mean);
  const double raw = RawMean(B() + quarter, B() + 2 * quarter);
  ASSERT_EQ(days.count(B() + 2 * quarter - 1), 1u);
  EXPECT_NEAR(days.at(B() + 2 * quarter - 1).number, raw, 1e-6 * std::fabs(raw));
}

}  // namespace
