// Obligation storage of a multi-part database, with the test playing the database thread: the
// latest value of each channel from before the current part is stored again at the part's
// begin, marked Forced; the roll-over check runs it once after its armed time, with a flush, or
// at once after the message that clears that time. A value posted for the long-time means.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/FileDirTestSupport.h"
#include "support/DataFileTestSupport.h"
#include "HDB/Parts/THDBMeanValueFile.h"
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
  using PumpedStoringDataBase::HandleThreadMessage;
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

// The message that clears the next obligation-storage time: a duration in two 32-bit halves,
// the high one in wParam. Only above 60 s is the time cleared; the next roll-over check then runs.
TEST_F(ObligationStorage, ClearRollOverMessageAboveSixtySeconds) {
  struct Case {
    const char* what;
    int64_t duration;
    bool cleared;
  };
  const Case cases[] = {
      {"exactly 60 s", 60 * kSecond, false},
      {"60 s and 1 ns (low half with its top bit set)", 60 * kSecond + 1, true},
      {"2^62 ns (high half only)", int64_t{1} << 62, true},
      {"0", 0, false},
      {"-1 ns", -1, false},
      {"the lowest duration", INT64_MIN, false},
  };
  constexpr int64_t kArmed = kBegin + 20 * kSecond;
  const auto send = [&](int64_t duration) {
    const auto bits = static_cast<uint64_t>(duration);
    TPThreadMessage message{HDB::HDB_MSG_CLEAR_ROLLOVER, static_cast<uintptr_t>(bits >> 32),
                            static_cast<intptr_t>(bits & 0xFFFFFFFF)};
    bool handled = false;
    db.HandleThreadMessage(message, handled);
    EXPECT_TRUE(handled);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db.ObligationStorageTime = kArmed;
    send(c.duration);
    EXPECT_EQ(db.ObligationStorageTime.load(), c.cleared ? 0 : kArmed);
  }
  // Cleared, the check runs before the armed time.
  db.ObligationStorageTime = kArmed;
  db.LastTimerTime = kBegin + 10 * kSecond;
  send(60 * kSecond + 1);
  db.RollOverCheck();
  EXPECT_EQ(db.Queued().size(), 1u);
  EXPECT_EQ(db.ObligationStorageTime.load(), TPUTCTime::MaxTime().count);
  Drain();
}

// A value posted to the running database thread reaches the long-time means of its part, and
// the message's reference goes back: the sender's own reference is the only one left. The first
// value makes its part, so it is kept while the part opens and handed on after: counted once
// when kept and once when handed on. A second value for the open part is taken at once.
TEST(LongMeanMessage, APostedValueReachesTheLongTimeMeansAndItsReferenceIsReleased) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  db.SetStoreLongtimeMeanValues(true);
  ASSERT_TRUE(StoringTest::OpenAndWait(db, dir.Path("db"), true));
  constexpr int64_t kChannel = 0x51;
  constexpr uint8_t kScaledFloats = 7;  // the block's coding
  constexpr int64_t kQuarterHour = 900 * kSecond;  // the interval of the long-time means
  const auto post = [&](int64_t time) {
    std::vector<int32_t> raw(10, 7);  // the block turns it into its float samples
    TPUTCTime stamp = TPUTCTime::MinTime();
    stamp.count = time;
    TPValue* value = TPValue::NewBlockTime(
        kChannel, stamp, 0,
        new Client::TPBlockTimeValue(kScaledFloats, 0, nullptr, 0, -1, static_cast<uint32_t>(raw.size()),
                                     int64_t{10'000'000} << 16, 0.01f, 0.0f, raw.data()));
    TPValue* kept = TPValue::Share(value);
    EXPECT_EQ(kept->RefCount(), 2u);
    EXPECT_EQ(db.Post(HDB::HDB_MSG_LONG_MEAN_VALUE, reinterpret_cast<uintptr_t>(value)), 0);
    return kept;
  };
  const HDB::SPLongMeanStatistics& statistics = db.LongMeanStatistics;

  // The part's open hands the kept value on (QueuedHandedOn) before it adds it (Values).
  TPValue* first = post(kBegin + kSecond);
  ASSERT_TRUE(EngineTest::WaitUntil(
      [&] { return statistics.QueuedHandedOn.load() == 1 && statistics.Values.load() == 2; }));
  EXPECT_EQ(statistics.Queued.load(), 1u);

  // A value is counted as it comes and refused later in its add: the counters are read on the
  // database thread, after the message's handling has returned.
  TPValue* second = post(kBegin + kSecond + kQuarterHour);
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return statistics.Values.load() == 3; }));
  db.OnThread([&] {
    EXPECT_EQ(statistics.Queued.load(), 1u);
    EXPECT_EQ(statistics.QueuedHandedOn.load(), 1u);
    EXPECT_EQ(statistics.Refused.load(), 0u);
    EXPECT_EQ(statistics.Misses.load(), 0u);
  });

  std::string meanName;
  int64_t meanBegin = 0;
  int64_t meanEnd = 0;
  db.OnThread([&] {
    const auto& entries = db.DirectoryFile()->MeanParts().Entries;
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries.begin()->second;
    ASSERT_NE(entry.Object, nullptr);
    meanName = entry.Object->GetName();
    meanBegin = entry.Begin;
    meanEnd = entry.End;
  });
  const uint8_t code = db.GetMeanFilePrecision();
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
  for (TPValue* kept : {first, second}) {
    EXPECT_EQ(kept->RefCount(), 1u);
    TPValue::Release(kept);
  }
  EXPECT_FALSE(db.GetFailureRecord().Failing());

  // Both values read back from the closed long-time mean file, each as its quarter hour's mean.
  DataFileTest::PartDataBase reader({.multiPart = true, .readOnly = true});
  HDB::TPMeanValueFile file(&reader, meanName, meanBegin, meanEnd, code);
  ASSERT_EQ(DataFileTest::RunChain(reader, [&] { return file.Open(0); }).result, 0);
  ValueContainerTest::AddReadGroup(reader, 1, {kChannel},
                                   {.begin = meanBegin, .end = meanEnd, .typeMask = 0x7FFFF, .intervalCode = code, .kindMask = 0x1F});
  ASSERT_EQ(DataFileTest::RunChain(reader, [&] { return file.ReadValues(0, 1); }).result, 0);
  std::vector<std::pair<int64_t, double>> means;  // (the interval's end, its mean)
  for (TPValue* mean : ValueContainerTest::Drain(reader, 1)) {
    if (mean->kind == Client::TPValueKind::Mean) {
      means.emplace_back(mean->timeNs, mean->GetDouble());
    }
    TPValue::Release(mean);
  }
  const double mean = static_cast<double>(7 * 0.01f);
  EXPECT_EQ(means, (std::vector<std::pair<int64_t, double>>{{kBegin + kQuarterHour - 1, mean},
                                                             {kBegin + 2 * kQuarterHour - 1, mean}}));
}

}  // namespace
