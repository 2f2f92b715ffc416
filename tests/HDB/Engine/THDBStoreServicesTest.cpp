// What the database offers its value stores: the clock that its timer takes, the value-memory
// deltas it publishes, and the report of values that could not be stored.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Common/Time/UTCTimeText.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;

// The reading is handed over as the address of a plain function, which carries no state of its
// own, so the value it reports lives here and a test can change it between two timer events.
std::atomic<int64_t> testClock{0};
int64_t TestClock() { return testClock.load(); }

TEST(StoreServices, TimerTakesTheClockFromAnInjectedReading) {
  TestDataBase db(1);
  const int64_t before = TPUTCTime::Now(false).count;
  db.TimerEvent();
  EXPECT_GE(db.LastTimerTime.load(), before);  // the system clock
  db.SetClockReading(&TestClock);
  // The last value lies below the ones before it and is negative, so the timer must store the
  // reading as it is, without holding on to a later time.
  for (const int64_t now : {int64_t{5'000'000'000}, int64_t{5'200'000'000}, int64_t{-7}}) {
    testClock = now;
    // The old time still stands before the event, so the match afterwards can only come from
    // TimerEvent.
    EXPECT_NE(db.LastTimerTime.load(), now);
    db.TimerEvent();
    EXPECT_EQ(db.LastTimerTime.load(), now);
  }
  // Null brings the system clock back. LastTimerTime is -7 at this point, so reaching the earlier
  // system time again proves a fresh reading.
  db.SetClockReading(nullptr);
  db.TimerEvent();
  EXPECT_GE(db.LastTimerTime.load(), before);
}

TEST(StoreServices, DeltasArePublishedTogetherAndCleared) {
  SavedCacheValues saved;
  TestDataBase db(1);
  // The total is shared by the whole process, so the checks compare against its value at the
  // start: 1000 - 300 adds 700.
  const int64_t start = HDB::HDBValueMemory.load();
  db.ValueMemoryDelta = 1'000;
  db.FrameMemoryDelta = -300;
  db.PublishValueMemoryDeltas();
  EXPECT_EQ(HDB::HDBValueMemory.load(), start + 700);
  EXPECT_EQ(db.ValueMemoryDelta, 0);
  EXPECT_EQ(db.FrameMemoryDelta, 0);
  // With both deltas back at 0, publishing again must leave the total unchanged.
  db.PublishValueMemoryDeltas();
  EXPECT_EQ(HDB::HDBValueMemory.load(), start + 700);
}

// Deltas left by the database thread are published when the thread ends.
TEST(StoreServices, EndOfTheDataBaseThreadPublishesTheDeltas) {
  SavedCacheValues saved;
  const int64_t start = HDB::HDBValueMemory.load();
  {
    // The inner scope ends the database thread before the total is read; 56 + 88 gives the 144
    // expected below.
    Running<> running;
    ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
      running.db.ValueMemoryDelta += 56;
      running.db.FrameMemoryDelta += 88;
    }));
  }
  EXPECT_EQ(HDB::HDBValueMemory.load(), start + 144);
}

TEST(StoreServices, LossReportIsOneLineAnErrorForRawValuesAWarningForMeans) {
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  const int64_t first = TPUTCTime::FromParts(2024, 5, 6, 7, 8, 9, 0, 0, 0, true).count;
  // The channel has 15 hex digits and is reported with 16, so a leading zero is filled in. The end
  // lies 1.5 seconds after the start.
  db.ReportLostValues(0x123456789ABCDEF, first, first + 1'500'000'000, 12, "write refused (-108)",
                      HDB::TPLostValueKind::RawValues);
  // A negative channel is printed as its unsigned 64-bit pattern, so -2 becomes FFFFFFFFFFFFFFFE.
  // A single value gives the same start and end time and keeps the plural wording.
  db.ReportLostValues(-2, first, first, 1, "no part", HDB::TPLostValueKind::DerivedMeans);
  const auto entries = log.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].priority, LOG_ERROR);
  EXPECT_EQ(entries[1].priority, LOG_WARNING);
  EXPECT_EQ(entries[0].text, "Values lost: channel 0123456789ABCDEF, 12 raw values from " + NsToLocalString(first) +
                                 " to " + NsToLocalString(first + 1'500'000'000) + ": write refused (-108)");
  EXPECT_EQ(entries[1].text, "Values lost: channel FFFFFFFFFFFFFFFE, 1 derived means from " + NsToLocalString(first) +
                                 " to " + NsToLocalString(first) + ": no part");
}

}  // namespace
