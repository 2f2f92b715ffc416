// The latest-value and combine-value lists: their updates, the searches and the clean-up.
#include <gtest/gtest.h>

#include "support/StoringTestSupport.h"
#include "support/ValuePoolSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using StoringTest::StoringDataBase;

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kChannel = 0x3200000000000001;
constexpr int64_t kStart = ValueFrameTest::kStart;

TPValue* DoubleAt(int64_t ns, double number, int64_t channel = kChannel) {
  return TPValue::NewDouble(channel, ValueFrameTest::At(ns), TPValueState::ScalarPayload, TPValueKind::Sample, number);
}

// Offsets in s from kStart.
std::vector<int64_t> Seconds(std::initializer_list<int64_t> offsets) {
  std::vector<int64_t> times;
  for (const int64_t offset : offsets) times.push_back(kStart + offset * kSecondNs);
  return times;
}

void Last(StoringDataBase& db, TPValue* value) {
  db.UpdateLast(value);
  TPValue::Release(value);
}

void Combine(StoringDataBase& db, TPValue* value) {
  db.UpdateCombine(value);
  TPValue::Release(value);
}

double Number(TPValue* value) {
  const double number = value ? value->GetDouble() : -1.0;
  TPValue::Release(value);
  return number;
}

// The 33rd newer value replaces the oldest; the count stays 32.
TEST(LastValueList, FullListReusesTheOldestEntry) {
  StoringDataBase db;
  Last(db, DoubleAt(kStart, 0));
  EXPECT_EQ(db.LastValueTimes(kChannel), Seconds({0}));
  for (int i = 1; i <= 32; ++i) Last(db, DoubleAt(kStart + i * kSecondNs, i));
  const std::vector<int64_t> kept = db.LastValueTimes(kChannel);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept.front(), kStart + 32 * kSecondNs);
  EXPECT_EQ(kept.back(), kStart + kSecondNs);
}

// Same time replaces, up to 10 s older is ignored, more than 10 s older empties the list.
TEST(LastValueList, OlderAndEqualTimes) {
  const struct {
    const char* name;
    int64_t offsetMs;  // from the newest at 20 s
    std::vector<int64_t> kept;
    double newest;
  } cases[] = {
      {"same time replaces", 0, Seconds({20, 19}), 9.0},
      {"5 s older is ignored", -5000, Seconds({20, 19}), 2.0},
      {"10 s older is ignored", -10000, Seconds({20, 19}), 2.0},
      // The list starts over at the late value; the newest by time stays beside it.
      {"10.001 s older empties", -10001, {kStart + 9'999 * kMs}, 2.0},
  };
  for (const auto& c : cases) {
    StoringDataBase db;
    Last(db, DoubleAt(kStart + 19 * kSecondNs, 1));
    Last(db, DoubleAt(kStart + 20 * kSecondNs, 2));
    Last(db, DoubleAt(kStart + 20 * kSecondNs + c.offsetMs * kMs, 9));
    EXPECT_EQ(db.LastValueTimes(kChannel), c.kept) << c.name;
    EXPECT_EQ(Number(db.SearchLatestValue(kChannel)), c.newest) << c.name;
  }
}

// The newest by time stays beside a list that a late value started over, through later values
// before its time and another restart, until a value at its time replaces it; the clean-up
// releases it.
TEST(LastValueList, TheNewestByTimeWaitsBesideARestartedList) {
  const int64_t before = TestSupport::ValuePoolBytes();
  {
    StoringDataBase db;
    const struct {
      int64_t second;
      double number;
      std::vector<int64_t> kept;
      double latest;
    } steps[] = {
        {20, 2, Seconds({20}), 2},     {9, 9, Seconds({9}), 2},      {15, 15, Seconds({15, 9}), 2},
        {3, 3, Seconds({3}), 2},       {20, 20, Seconds({20, 3}), 20}, {21, 21, Seconds({21, 20, 3}), 21},
    };
    for (const auto& step : steps) {
      Last(db, DoubleAt(kStart + step.second * kSecondNs, step.number));
      SCOPED_TRACE(step.second);
      EXPECT_EQ(db.LastValueTimes(kChannel), step.kept);
      EXPECT_EQ(Number(db.SearchLatestValue(kChannel)), step.latest);
    }
    db.CheckPreviousValues();
    EXPECT_EQ(db.SearchLatestValue(kChannel), nullptr);
  }
  EXPECT_EQ(TestSupport::ValuePoolBytes(), before);
}

// Texts never enter; a block enters as its last sample.
TEST(LastValueList, TextsStayOutBlocksGiveTheirLastSample) {
  StoringDataBase db;
  Last(db, TPValue::NewWideText(kChannel, ValueFrameTest::At(kStart), 0, TPValueKind::Sample, u"x"));
  EXPECT_TRUE(db.LastValueTimes(kChannel).empty());
  TPValue* block = ValueList::BlockTimeValue(kChannel, ValueFrameTest::At(kStart), 10 * kMs, {1, 2, 3});
  TPValue* last = block->GetBlockLastValue();
  Last(db, block);
  EXPECT_EQ(db.LastValueTimes(kChannel), std::vector<int64_t>{last->timeNs});
  EXPECT_EQ(Number(db.SearchLatestValue(kChannel)), last->GetDouble());
  TPValue::Release(last);
}

// SearchPreviousValue takes the first kept value strictly before the time.
TEST(LastValueList, SearchPreviousValue) {
  StoringDataBase db;
  for (int i = 1; i <= 3; ++i) Last(db, DoubleAt(kStart + i * kSecondNs, i));
  EXPECT_EQ(Number(db.SearchPreviousValue(kChannel, kStart + 3 * kSecondNs)), 2.0);
  EXPECT_EQ(Number(db.SearchPreviousValue(kChannel, kStart + 30 * kSecondNs)), 3.0);
  EXPECT_EQ(db.SearchPreviousValue(kChannel, kStart + kSecondNs), nullptr);
  EXPECT_EQ(db.SearchPreviousValue(0x99, kStart + kSecondNs), nullptr);
}

// SearchLatestValue prefers a later queued value; a later queued text gives null.
TEST(LastValueList, SearchLatestValuePrefersTheQueue) {
  StoringTest::PumpedStoringDataBase db;
  Last(db, DoubleAt(kStart + kSecondNs, 1));
  db.Queue(DoubleAt(kStart + 5 * kSecondNs, 5));
  db.Queue(DoubleAt(kStart + 2 * kSecondNs, 2));
  EXPECT_EQ(Number(db.SearchLatestValue(kChannel)), 5.0);
  db.Queue(TPValue::NewWideText(kChannel, ValueFrameTest::At(kStart + 6 * kSecondNs), 0, TPValueKind::Sample, u"t"));
  EXPECT_EQ(db.SearchLatestValue(kChannel), nullptr);
}

// 513 values inside 4 s are cut to 481 before the next is added (482); values spanning more
// than 4 s go 32 at a time until the rest spans 4 s or at most 32 remain.
TEST(CombineValueList, TrimsBy32) {
  StoringDataBase db;
  for (int i = 0; i < 513; ++i) Combine(db, DoubleAt(kStart + i * kMs, i));
  EXPECT_EQ(db.LastValueTimes(kChannel, true).size(), 513u);
  Combine(db, DoubleAt(kStart + 513 * kMs, 513));
  EXPECT_EQ(db.LastValueTimes(kChannel, true).size(), 482u);

  // Once the values span more than 4 s the oldest go 32 at a time: only the newest and 31 more
  // remain before the next addition.
  Combine(db, DoubleAt(kStart + 10 * kSecondNs, 10));
  EXPECT_EQ(db.LastValueTimes(kChannel, true).size(), 483u);
  Combine(db, DoubleAt(kStart + 11 * kSecondNs, 11));
  const std::vector<int64_t> kept = db.LastValueTimes(kChannel, true);
  ASSERT_EQ(kept.size(), 33u);
  EXPECT_EQ(kept[1], kStart + 10 * kSecondNs);
  EXPECT_EQ(kept.back(), kStart + 483 * kMs);
}

// Older values are not kept, an equal time replaces, other types stay out.
TEST(CombineValueList, OrderAndTypes) {
  StoringDataBase db;
  Combine(db, DoubleAt(kStart + 2 * kSecondNs, 2));
  Combine(db, DoubleAt(kStart + kSecondNs, 1));
  Combine(db, DoubleAt(kStart + 2 * kSecondNs, 3));
  Combine(db, TPValue::NewWideText(kChannel, ValueFrameTest::At(kStart + 3 * kSecondNs), 0, TPValueKind::Sample,
                                   u"t"));
  EXPECT_EQ(db.LastValueTimes(kChannel, true), Seconds({2}));
  EXPECT_EQ(Number(db.SearchNextEqualTriggerValue(kChannel, kStart + 2 * kSecondNs)), 3.0);
}

// The trigger searches at, before and after kept times.
TEST(CombineValueList, TriggerSearches) {
  StoringDataBase db;
  for (int i = 1; i <= 3; ++i) Combine(db, DoubleAt(kStart + i * kSecondNs, i));
  const struct {
    int64_t at;
    double previous;  // -1: none
    double nextEqual;
  } cases[] = {
      {kStart, -1, 1}, {kStart + kSecondNs, -1, 1}, {kStart + 2 * kSecondNs, 1, 2},
      {kStart + 2500 * kMs, 2, 3}, {kStart + 3 * kSecondNs, 2, 3}, {kStart + 4 * kSecondNs, 3, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Number(db.SearchPreviousTriggerValue(kChannel, c.at)), c.previous) << c.at - kStart;
    EXPECT_EQ(Number(db.SearchNextEqualTriggerValue(kChannel, c.at)), c.nextEqual) << c.at - kStart;
  }
  EXPECT_EQ(db.SearchPreviousTriggerValue(0x99, kStart), nullptr);
}

// The clean-up drops the lists of channels no write group holds, and the combine list of a
// channel whose groups have no trigger.
TEST(CheckPreviousValues, DropsListsOfChannelsWithoutGroup) {
  StoringDataBase db;
  const int64_t kept = 0x3200000000000002;
  const int64_t groupId = StoringTest::MakeGroup(db, {kept});
  for (const int64_t channel : {kChannel, kept}) {
    Last(db, DoubleAt(kStart, 1, channel));
    Combine(db, DoubleAt(kStart, 1, channel));
  }
  db.CheckPreviousValues();
  EXPECT_TRUE(db.LastValueTimes(kChannel).empty());
  EXPECT_TRUE(db.LastValueTimes(kChannel, true).empty());
  EXPECT_EQ(db.LastValueTimes(kept), Seconds({0}));
  EXPECT_TRUE(db.LastValueTimes(kept, true).empty()) << "its group has no trigger";
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
  group->Lock();
  group->StartTrigger.Mode = group->StopTrigger.Mode = 1;
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  Combine(db, DoubleAt(kStart, 1, kept));
  db.CheckPreviousValues();
  EXPECT_EQ(db.LastValueTimes(kept, true), Seconds({0}));
}

}  // namespace
