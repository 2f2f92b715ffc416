// Storing: values and configurations handed over reach the single data file or the data parts
// through the drain passes; stopping storage queues closing values; what a pass cannot store
// is counted in the failure record.
#include <gtest/gtest.h>

#include <filesystem>

#include "HDB/Engine/THDBGlobals.h"
#include "support/FileDirTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"
#include "support/WriteTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using HDB::dsOpen;
using StoringTest::ReadValue;
using StoringTest::RunningDataBase;
using StoringTest::StoringDataBase;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kDoubles = 0x3000000000000001;
constexpr int64_t kTexts = 0x3000000000000002;
constexpr int64_t kBlocks = 0x3000000000000003;
// 50 s before a UTC midnight: the 100 s of doubles cross it.
constexpr int64_t kFirst = FileDirTest::kJuly21 - 50 * kSecondNs;
constexpr int kDoubleCount = 100'000;
constexpr uint64_t kClosingState = 0x40000010;
// Bits that say how a payload is held, not what it is.
constexpr uint64_t kHoldingBits = TPValueState::HeapPayload | TPValueState::ScalarPayload;

TPValue* DoubleAt(int64_t channel, int64_t ns, double number) {
  return TPValue::NewDouble(channel, ValueFrameTest::At(ns), TPValueState::ScalarPayload, TPValueKind::Sample, number);
}

ReadValue Comparable(ReadValue value) {
  value.state &= ~kHoldingBits;
  return value;
}

std::vector<ReadValue> Comparable(std::vector<ReadValue> values) {
  for (ReadValue& value : values) value = Comparable(value);
  return values;
}

// Hands 100,000 doubles (1 ms apart), a text each second and a block each 10 s over; the values
// as they should read back.
std::vector<ReadValue> HandOverAll(StoringDataBase& db, int64_t groupId) {
  std::vector<ReadValue> expected;
  for (int i = 0; i < kDoubleCount; ++i) {
    const int64_t time = kFirst + i * kMs;
    TPValue* value = DoubleAt(kDoubles, time, i * 0.5);
    expected.push_back(StoringTest::Describe(*value));
    EXPECT_TRUE(StoringTest::HandOver(db, value, groupId)) << i;
    if (i % 1000 == 0) {
      TPValue* text = TPValue::NewWideText(kTexts, ValueFrameTest::At(time), 0, TPValueKind::Sample,
                                           u"text " + std::u16string(1, static_cast<char16_t>(u'a' + i / 1000 % 26)));
      expected.push_back(StoringTest::Describe(*text));
      EXPECT_TRUE(StoringTest::HandOver(db, text, groupId)) << i;
    }
    if (i % 10'000 == 0) {
      TPValue* block = ValueList::BlockTimeValue(kBlocks, ValueFrameTest::At(time), 10 * kMs, {1, 2, 3, i / 1000});
      expected.push_back(StoringTest::Describe(*block));
      EXPECT_TRUE(StoringTest::HandOver(db, block, groupId)) << i;
    }
  }
  return expected;
}

// The closing value StopStorage makes of the channel's latest value (window without end).
ReadValue ClosingOf(TPValue* latest) {
  ReadValue closing = StoringTest::Describe(*latest);
  closing.time += kMs;
  closing.state |= kClosingState;
  TPValue::Release(latest);
  return closing;
}

struct EndToEndCase {
  const char* name;
  bool multiPart;
};

class StoringEndToEnd : public testing::TestWithParam<EndToEndCase> {};

// Channels, configurations, storage started, values through the GetFull loop, storage stopped,
// flushed with a report of 0 and closed: every value reads back from the files with the closing
// values at the latest value + 1 ms, the checker accepts the files, the failure record is
// empty, the pools are at their baseline and the info block covers the data.
TEST_P(StoringEndToEnd, EveryValueReadsBackFromTheFiles) {
  const EndToEndCase& tested = GetParam();
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  const std::string path = dir.Path("line1");
  const ValueContainerTest::Counters countersBefore;
  std::vector<ReadValue> expected;
  {
    RunningDataBase running;
    StoringDataBase& db = running.db;
    ASSERT_TRUE(StoringTest::OpenAndWait(db, path, tested.multiPart));
    const std::vector<int64_t> channels{kDoubles, kTexts, kBlocks};
    const int64_t groupId = StoringTest::MakeGroup(db, channels);
    for (const int64_t channel : channels) {
      EXPECT_TRUE(db.AddChannelConfig(StoringTest::Config(channel), groupId, ValueFrameTest::At(kFirst)));
    }
    ASSERT_TRUE(db.StartStorage(groupId, ValueFrameTest::At(kFirst - kSecondNs), TPUTCTime::MaxTime(), false));
    expected = HandOverAll(db, groupId);

    const int64_t lastDouble = kFirst + (kDoubleCount - 1) * kMs;
    expected.push_back(ClosingOf(DoubleAt(kDoubles, lastDouble, (kDoubleCount - 1) * 0.5)));
    TPValue* lastBlock = ValueList::BlockTimeValue(kBlocks, ValueFrameTest::At(kFirst + 90'000 * kMs), 10 * kMs,
                                                     {1, 2, 3, 90});
    expected.push_back(ClosingOf(lastBlock->GetBlockLastValue()));
    TPValue::Release(lastBlock);

    int64_t stopFlush = 0;
    ASSERT_TRUE(db.StopStorage(groupId, &stopFlush));
    EXPECT_EQ(db.DrainWaitTimeouts.load(), 0u);
    ASSERT_NE(stopFlush, 0);
    ASSERT_TRUE(db.WaitReport(stopFlush));
    EXPECT_EQ(db.Report(stopFlush), 0);
    EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
    ASSERT_TRUE(StoringTest::CloseAndWait(db));
    const HDB::SPFailureRecord record = db.GetFailureRecord();
    EXPECT_FALSE(record.Failing()) << record.FirstError;
    EXPECT_EQ(record.TotalLostValues(), 0u);
    EXPECT_EQ(record.TotalLostConfigs(), 0u);
    // The info block read at the next open covers the data.
    ASSERT_TRUE(StoringTest::OpenAndWait(db, path, tested.multiPart));
    EXPECT_LE(db.GetFirstTime().count, kFirst);
    EXPECT_GE(db.GetLastTime().count, lastDouble + kMs);
    ASSERT_TRUE(StoringTest::CloseAndWait(db));
  }
  EXPECT_EQ(ValueContainerTest::Counters(), countersBefore);
  std::sort(expected.begin(), expected.end());

  const std::vector<int64_t> channels{kDoubles, kTexts, kBlocks};
  if (tested.multiPart) {
    FileDirTest::ExpectGoodDatabase(path + ".hdd");
    const std::vector<ReadValue> read = StoringTest::ReadBack(dir.Root(), ".hdi", true, channels);
    EXPECT_EQ(Comparable(read), Comparable(expected));
    size_t parts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) parts += entry.path().extension() == ".hdi";
    EXPECT_EQ(parts, 2u) << "the values cross one midnight";
  } else {
    FrameTest::ExpectGoodHdbFile(path + ".hds", {"--mean-code", "0"});
    const std::vector<ReadValue> read = StoringTest::ReadBack(dir.Root(), ".hds", false, channels);
    EXPECT_EQ(Comparable(read), Comparable(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StoringEndToEnd,
                         testing::Values(EndToEndCase{"SingleFile", false}, EndToEndCase{"MultiPart", true}),
                         [](const testing::TestParamInfo<EndToEndCase>& info) { return info.param.name; });

}  // namespace
