// The read buffer's protocol between producers and reader: the end of a read at its maximum
// count, the drain by single values, the wait ticket, the new-data signal of the timer, the
// source code and a deleted group.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "support/EngineTestSupport.h"
#include "support/ReadGroupTestSupport.h"

namespace {

using Client::TPValue;
using HDB::TPHDBReadChannelGroup;

// Exercises the read buffer of one group without a real read behind it: the fixture writes a
// request already marked active, feeds samples in singly or in blocks, and drains them as a reader
// would. The database subclass replaces the calls by which the buffer ends a read or starts a
// calculation with ones that only note a line of text. A test therefore sees exactly what the
// buffer asked for, in order, while the request itself stays as written. Values taken out of the
// buffer belong to the test, which has to release them.
constexpr int64_t kGroup = 0x5151;
constexpr int64_t kChannel = 9;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kBegin = 100 * kSecond;

// Records the ends of reads that the buffer asks for, and the calculations it starts.
class RecordingDataBase : public EngineTest::TestDataBase {
 public:
  using TestDataBase::TestDataBase;
  // Neither forwards to the base nor reports a stopped read, so nothing but the buffer's own state
  // can keep a second end from being requested. The suffix lets a plain comparison with "StopData
  // 20817" also prove that no abort was asked for.
  bool StopData(int64_t groupId, bool abort) override {
    calls.push_back("StopData " + std::to_string(groupId) + (abort ? " abort" : ""));
    return false;
  }
  void StopDataAbortCommands(int64_t groupId) override {
    calls.push_back("StopDataAbortCommands " + std::to_string(groupId));
  }
  void DoCalculation(int64_t groupId) override { calls.push_back("DoCalculation " + std::to_string(groupId)); }
  // Takes no lock itself: the caller has to hold DataBaseLock, which guards the set.
  bool IsCalculationGroup(int64_t groupId) override { return calculationGroups.count(groupId) != 0; }
  void AddCalculationGroup(int64_t groupId) {
    HDB::TPLockHold hold(DataBaseLock);
    calculationGroups.insert(groupId);
  }
  std::vector<std::string> calls;
  std::set<int64_t> calculationGroups;  // guarded by "DataBase"
};

// The new value is the caller's until it is handed to the buffer, which passes it on to the reader
// or releases it.
TPValue* Sample(int64_t ns, float number = 1.0f) {
  TPUTCTime time;
  time.count = ns;
  time.flags = TPUTCTime::FlagValid;
  return TPValue::NewFloat(kChannel, time, 0x100, Client::TPValueKind::Sample, number);
}

class ReadBuffer : public testing::Test {
 protected:
  // The group must not exist yet, so a test that starts several times deletes it in between. The
  // open end time keeps the range from ending the read, which leaves the maximum count as the only
  // limit.
  void Start(uint32_t maxCount, uint8_t intervalCode = 1, int64_t kindMask = 1) {
    db.CreateReadGroup(TPHDBReadChannelGroup::kPreset, kGroup);
    Client::SPDataRequest request;
    request.BeginTime.count = kBegin;
    request.BeginTime.flags = TPUTCTime::FlagValid;
    request.EndTime = TPUTCTime::MaxTime();
    request.Option2 = maxCount;
    request.IntervalCode = intervalCode;
    request.KindMask = kindMask;
    request.Active = 1;
    ASSERT_TRUE(ReadGroupTest::WriteReadRequest(db, kGroup, {kChannel}, request, 0));
    // Drops what earlier rows and the setup recorded, so that a test compares only the calls its
    // own steps cause.
    db.calls.clear();
  }
  void AddSingles(int count) {
    for (int i = 0; i < count; ++i) db.AddReadValue(kGroup, Sample(kBegin + added_++), false);
  }
  void AddBlock(int count) {
    std::vector<TPValue*> values;
    for (int i = 0; i < count; ++i) values.push_back(Sample(kBegin + added_++));
    // The values pass to the buffer; only the array of pointers stays here and goes away on
    // return.
    db.AddReadValueBlock(kGroup, values.data(), count);
  }
  // The pointers outlive the list they were drained into, so each result needs a Release.
  std::vector<TPValue*> Drain() {
    Common::TPValueList list;
    db.ReadValueBuffer(kGroup, list);
    return {list.begin(), list.end()};
  }
  static void Release(const std::vector<TPValue*>& values) {
    for (TPValue* value : values) TPValue::Release(value);
  }

  RecordingDataBase db{1};
  // Never reset by Start: sample times keep rising by 1 ns over all adds of a test. A first row
  // that adds 10, 1 and 5 values leaves the next row to begin at kBegin + 16.
  int64_t added_ = 0;
};

// MaxValueCount ends the read once the added count passes it: 10 by StopDataAbortCommands at
// 11 (per value and per whole block), 1 by StopData at the second value; 0 never.
TEST_F(ReadBuffer, TheMaximumCountEndsTheReadOnce) {
  const std::string abort = "StopDataAbortCommands " + std::to_string(kGroup);
  const std::string stop = "StopData " + std::to_string(kGroup);
  struct {
    const char* name;
    uint32_t maxCount;
    bool block;
    int before;  // values added without an end
    const char* end;
  } const kCases[] = {
      {"10, single values", 10, false, 10, "abort"},
      {"10, blocks", 10, true, 10, "abort"},
      {"1, single values", 1, false, 1, "stop"},
      {"0, single values", 0, false, 500, nullptr},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    Start(test.maxCount);
    if (test.block) {
      AddBlock(4);
      // 4 + 6 = 10 lands exactly on the limit, which must not end the read yet; the block of 3
      // below then takes the count to 13 and may cause only one call.
      AddBlock(test.before - 4);
    } else {
      AddSingles(test.before);
    }
    EXPECT_TRUE(db.calls.empty());
    EXPECT_FALSE(db.CheckReadBufferFull(kGroup));
    if (test.block) {
      AddBlock(3);
    } else {
      AddSingles(1);
    }
    if (!test.end) {
      EXPECT_TRUE(db.calls.empty());
      EXPECT_FALSE(db.CheckReadBufferFull(kGroup));
    } else {
      EXPECT_EQ(db.calls, (std::vector<std::string>{std::string(test.end) == "abort" ? abort : stop}));
      EXPECT_TRUE(db.CheckReadBufferFull(kGroup));
      // The recorded stop changed nothing in the database, so the buffer itself has to remember
      // that it already asked for the end.
      AddSingles(5);
      EXPECT_EQ(db.calls.size(), 1u) << "the read ends once";
      Release(Drain());
      // Unlike a buffer that is full by its full count, one closed by the maximum count is not
      // reopened by draining.
      EXPECT_TRUE(db.CheckReadBufferFull(kGroup)) << "until the next start";
      // No step here asks for a signal, so the one counted comes from the buffer passing its
      // maximum.
      EXPECT_EQ(db.NewDataSignals(kGroup), 1u);
    }
    // Frees the 501 values of the row without an end; the other rows were drained above.
    Release(Drain());
    ASSERT_TRUE(db.DeleteReadGroup(kGroup));
  }
}

// ReadNextValue gives the values in order, then null, which opens the wait ticket.
TEST_F(ReadBuffer, ReadNextValueDrainsOneByOne) {
  Start(0);
  // A full count asks producers to wait but cuts nothing off: both values added next are kept.
  ASSERT_TRUE(db.SetReadBufferFullCount(kGroup, 1));
  AddSingles(2);
  // Returns the ID of the ticket that producers wait for, not a yes or no; 0 means there is
  // nothing to wait for.
  const int ticket = db.IsReadBufferFull(kGroup);
  ASSERT_GT(ticket, 0);
  EXPECT_TRUE(db.CheckReadBufferFull(kGroup));
  TPValue* first = db.ReadNextValue(kGroup, false);
  TPValue* second = db.ReadNextValue(kGroup, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->timeNs, kBegin);
  EXPECT_EQ(second->timeNs, kBegin + 1);
  // Both values are out, yet the reader learns that the buffer is empty only from the null of the
  // next call, and that call is what lets the producers go on.
  EXPECT_TRUE(db.CheckReadBufferFull(kGroup)) << "not yet drained to the end";
  EXPECT_TRUE(db.Ticket(ticket).has_value());
  EXPECT_EQ(db.ReadNextValue(kGroup, false), nullptr);
  EXPECT_FALSE(db.CheckReadBufferFull(kGroup));
  // The opened ticket is removed by the database's own steps, so these have to run before the
  // check.
  db.RunUntilIdle();
  EXPECT_FALSE(db.Ticket(ticket).has_value()) << "completed and pruned";
  TPValue::Release(first);
  TPValue::Release(second);
  EXPECT_EQ(db.ReadNextValue(kGroup + 1, false), nullptr);
}

// A calculation's group gets its DoCalculation once per filling; others get none.
TEST_F(ReadBuffer, NewDataOfACalculationGroupRunsItsCalculation) {
  Start(0);
  db.CallNewGroupDataCallback(kGroup);
  EXPECT_TRUE(db.calls.empty()) << "no new values";
  AddSingles(1);
  db.CallNewGroupDataCallback(kGroup);
  EXPECT_TRUE(db.calls.empty()) << "not a calculation's group";
  // Ends the filling that was already signalled. Without this drain the next value would join it
  // and the calculation would not be started.
  Release(Drain());
  db.AddCalculationGroup(kGroup);
  AddSingles(1);
  db.CallNewGroupDataCallback(kGroup);
  db.CallNewGroupDataCallback(kGroup);
  EXPECT_EQ(db.calls, (std::vector<std::string>{"DoCalculation " + std::to_string(kGroup)}));
  // One signal for each of the two fillings, the one before the group became a calculation's
  // included; the repeated call added none.
  EXPECT_EQ(db.NewDataSignals(kGroup), 2u);
  Release(Drain());
}

// The timer's step signals a buffer whose first value is more than 3 s old, once.
TEST_F(ReadBuffer, TheTimerSignalsOldUnsignalledValues) {
  Start(0);
  AddSingles(3);
  // The current time is passed in, so nothing waits: the first value lies at 100 s, 103 s is not
  // yet too old, and 1 ns later is.
  db.SignalStaleReadBuffers(kBegin + 3 * kSecond);
  EXPECT_EQ(db.NewDataSignals(kGroup), 0u) << "exactly 3 s";
  db.SignalStaleReadBuffers(kBegin + 3 * kSecond + 1);
  EXPECT_EQ(db.NewDataSignals(kGroup), 1u);
  db.SignalStaleReadBuffers(kBegin + 10 * kSecond);
  EXPECT_EQ(db.NewDataSignals(kGroup), 1u) << "once per filling";
  Release(Drain());
  db.SignalStaleReadBuffers(kBegin + 10 * kSecond);
  EXPECT_EQ(db.NewDataSignals(kGroup), 1u) << "nothing new";
  // First time plus 3 s would overflow here. Held at INT64_MAX, the sum is not below the current
  // time and no signal follows; a wrapped, negative sum would signal at once.
  db.AddReadValue(kGroup, Sample(INT64_MAX - 1), false);
  db.SignalStaleReadBuffers(INT64_MAX);
  EXPECT_EQ(db.NewDataSignals(kGroup), 1u) << "the sum saturates";
  Release(Drain());
}

// The same source code changes nothing; another code drops the open interval of the old one.
TEST_F(ReadBuffer, ANewSourceCodeDropsTheOpenIntervals) {
  static constexpr uint8_t kSecondCode = 2;
  static constexpr int64_t kMeans = 0x2;
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "another code" : "the same code");
    Start(0, kSecondCode, kMeans);
    // 100.1 s and 100.2 s fall into the same second, so neither value closes the interval.
    db.AddReadValue(kGroup, Sample(kBegin + kSecond / 10, 1.0f), false);
    db.AddReadValue(kGroup, Sample(kBegin + kSecond / 5, 3.0f), false);
    EXPECT_EQ(db.BufferedValues(kGroup), 0) << "the interval is open";
    const int64_t group = kGroup;
    db.SetSourcePrecision(&group, change ? 13 : 1);
    EXPECT_EQ(db.GetSourcePrecision(kGroup), change ? 13 : 1);
    // The open interval is dropped, not written out early as a result.
    EXPECT_EQ(db.BufferedValues(kGroup), 0);
    // 101.5 s lies in the next second. With the code unchanged it closes the interval of the first
    // two values and gives one result; after a change it merely opens a new interval, so nothing
    // comes out.
    db.AddReadValue(kGroup, Sample(kBegin + 3 * kSecond / 2, 5.0f), false);
    const std::vector<TPValue*> values = Drain();
    EXPECT_EQ(values.size(), change ? 0u : 1u);
    Release(values);
    ASSERT_TRUE(db.DeleteReadGroup(kGroup));
  }
}

// A deleted group: values for it are released, its read counts as finished.
TEST_F(ReadBuffer, ADeletedGroupReleasesValuesAndIsFinished) {
  Start(0);
  EXPECT_FALSE(db.IsReadFinished(kGroup)) << "the written request runs";
  // Taken before the first add, so that equality below proves all seven values released: three
  // buffered at the delete, two added singly afterwards and two in a block.
  const int64_t values = HDB::HDBValueMemory.load();
  AddSingles(3);
  ASSERT_TRUE(db.DeleteReadGroup(kGroup));
  AddSingles(2);
  std::vector<TPValue*> block{Sample(1), Sample(2)};
  db.AddReadValueBlock(kGroup, block.data(), 2);
  EXPECT_EQ(HDB::HDBValueMemory.load(), values);
  EXPECT_TRUE(db.IsReadFinished(kGroup));
  // Not full and without a ticket, so a producer still running for the deleted group has nothing
  // to wait on.
  EXPECT_FALSE(db.CheckReadBufferFull(kGroup));
  EXPECT_EQ(db.IsReadBufferFull(kGroup), 0);
  EXPECT_EQ(db.calls, (std::vector<std::string>{"StopData " + std::to_string(kGroup)})) << "by the delete";
}

}  // namespace
