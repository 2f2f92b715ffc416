// Obligation storage of a multi-part database, with the test playing the database thread: the
// latest value of each channel from before the current part is stored again at the part's
// begin, marked Forced; the roll-over check runs it once after its armed time, with a flush.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Common/Values/TPValue.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/FileDirTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueState;

constexpr int64_t kBegin = FileDirTest::kJuly21;  // a day part's begin
constexpr int64_t kSecond = FileDirTest::kSecondNs;
constexpr int64_t kNormal = 1;
constexpr int64_t kAtBegin = 2;
constexpr int64_t kOffline = 3;
constexpr int64_t kIntermittent = 4;
constexpr int64_t kLate = 5;

class ObligationDataBase : public StoringTest::PumpedStoringDataBase {
 public:
  using PumpedStoringDataBase::ObligationStorage;
  using PumpedStoringDataBase::ObligationStorageTime;
  using PumpedStoringDataBase::QueuedFlushTicketId;
  using PumpedStoringDataBase::RollOverCheck;

  // The queued values as (channel, time, state).
  std::vector<std::tuple<int64_t, int64_t, uint64_t>> Queued() {
    HDB::TPLockHold hold(DataBaseLock);
    std::vector<std::tuple<int64_t, int64_t, uint64_t>> queued;
    for (const TPValue* value : AddValueList) queued.emplace_back(value->channelId, value->timeNs, value->state);
    return queued;
  }
};

TPValue* Value(int64_t channel, int64_t time, uint64_t state = TPValueState::ScalarPayload) {
  TPUTCTime stamp = TPUTCTime::MinTime();
  stamp.count = time;
  return TPValue::NewDouble(channel, stamp, state, Client::TPValueKind::Sample, static_cast<double>(channel));
}

// A multi-part database storing five channels: one with its latest value 1 ns before the day
// part's begin, one exactly at the begin, an Offline and an Intermittent one before it, and one
// whose newest value lies after the begin, handed over before a late value 20 s before it (the
// late value restarts the channel's latest-value list).
class ObligationStorage : public testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBWriteStartup();
    ASSERT_TRUE(db.OpenNow(dir.Path("db"), true));
    const int64_t group = StoringTest::MakeGroup(db, {kNormal, kAtBegin, kOffline, kIntermittent, kLate});
    ASSERT_TRUE(db.StartStorage(group, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
    const uint64_t scalar = TPValueState::ScalarPayload;
    ASSERT_TRUE(db.AddValue(Value(kNormal, kBegin - 1), group));
    ASSERT_TRUE(db.AddValue(Value(kAtBegin, kBegin), group));
    ASSERT_TRUE(db.AddValue(Value(kOffline, kBegin - 1, scalar | TPValueState::Offline), group));
    ASSERT_TRUE(db.AddValue(Value(kIntermittent, kBegin - 1, scalar | TPValueState::Intermittent), group));
    Drain();
    // One after the other, with both parts open: the list sees them in this order.
    ASSERT_TRUE(db.AddValue(Value(kLate, kBegin + kSecond), group));
    Drain();
    ASSERT_TRUE(db.AddValue(Value(kLate, kBegin - 20 * kSecond), group));
    Drain();
  }
  void TearDown() override {
    db.Close();
    db.RunAll();
  }
  // Drains until every value is stored (parts open between the passes).
  void Drain() {
    for (int pass = 0; pass < 10 && !db.Queued().empty(); ++pass) {
      db.DoAddValues(true);
      db.RunAll();
    }
    ASSERT_TRUE(db.Queued().empty());
  }

  TestSupport::TempDir dir;
  ObligationDataBase db;
};

TEST_F(ObligationStorage, OnlyAValueFromBeforeThePartGetsAForcedCopyAtItsBegin) {
  db.LastTimerTime = kBegin + 10 * kSecond;
  db.ObligationStorage();
  const std::vector<std::tuple<int64_t, int64_t, uint64_t>> queued = db.Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<0>(queued[0]), kNormal);
  EXPECT_EQ(std::get<1>(queued[0]), kBegin);
  EXPECT_NE(std::get<2>(queued[0]) & TPValueState::Forced, 0u);
  Drain();
  EXPECT_FALSE(db.GetFailureRecord().Failing());
}

// The late value before the begin is the only entry of its channel's list, yet the channel's
// newest value lies after the begin: no forced copy of the late one.
TEST_F(ObligationStorage, ALateValueBeforeTheBeginIsNotRepeated) {
  ASSERT_EQ(db.LastValueTimes(kLate), std::vector<int64_t>{kBegin - 20 * kSecond});
  db.LastTimerTime = kBegin + 10 * kSecond;
  db.ObligationStorage();
  for (const auto& [channel, time, state] : db.Queued()) EXPECT_NE(channel, kLate) << "a copy at " << time;
  TPValue* newest = db.SearchLatestValue(kLate);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->timeNs, kBegin + kSecond);
  TPValue::Release(newest);
}

TEST_F(ObligationStorage, NoPartForTheCurrentTimeStoresNothing) {
  db.LastTimerTime = kBegin - 40 * FileDirTest::kDayNs;
  db.ObligationStorage();
  EXPECT_TRUE(db.Queued().empty());
}

// The roll-over check waits for its armed time; then it drains, stores the obligation values,
// queues a flush and disarms.
TEST_F(ObligationStorage, RollOverRunsOnceAfterItsArmedTime) {
  db.ObligationStorageTime = kBegin + 20 * kSecond;
  db.LastTimerTime = kBegin + 20 * kSecond;
  db.RollOverCheck();
  EXPECT_TRUE(db.Queued().empty()) << "before the armed time";
  EXPECT_EQ(db.ObligationStorageTime.load(), kBegin + 20 * kSecond);
  db.LastTimerTime = kBegin + 20 * kSecond + 1;
  db.RollOverCheck();
  EXPECT_EQ(db.ObligationStorageTime.load(), TPUTCTime::MaxTime().count);
  EXPECT_EQ(db.Queued().size(), 1u);
  EXPECT_TRUE(db.GetFlushTicketId() != 0 || db.QueuedFlushTicketId.load() != 0) << "no flush queued";
  db.RunAll();
  EXPECT_TRUE(db.Queued().empty()) << "the flush drains the copy";
  db.RollOverCheck();
  EXPECT_TRUE(db.Queued().empty()) << "disarmed";
  EXPECT_FALSE(db.GetFailureRecord().Failing());
}

}  // namespace
