// Reads by range while a writer keeps appending to the read channels and flushing: four readers
// with one value wanted before the begin read overlapping ranges; every read ends with result 0
// and holds every value accepted before its StartData in its range, none twice, in time order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ReadRangeTest::TPChannelValues;
using StoringTest::ReadValue;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kChannels[] = {0x3400000000000001, 0x3400000000000002};
constexpr int kValues = 20'000;  // per channel
constexpr int kFlushEvery = 5'000;
constexpr int kReaders = 4;
constexpr int kReadsPerReader = 4;
const int64_t kBase = TPUTCTime::FromParts(2020, 7, 29, 0, 0, 0, 0, 0, 0, true).count;

int64_t TimeOf(int index) { return kBase + index * kMs; }

TEST(ReadConcurrentThreads, ReadsWhileAWriterAppends) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  db.SetMeanValuePrecision(5);
  ASSERT_TRUE(StoringTest::OpenAndWait(db, dir.Path("concurrent"), false));
  const std::vector<int64_t> channels(std::begin(kChannels), std::end(kChannels));
  const int64_t groupId = StoringTest::MakeGroup(db, channels);
  ASSERT_TRUE(db.StartStorage(groupId, ValueFrameTest::At(kBase - 1000 * kMs), TPUTCTime::MaxTime(), false));
  // Values [0, accepted) of every channel have been handed over.
  std::atomic<int> accepted{0};
  std::thread writer([&] {
    for (int i = 0; i < kValues; ++i) {
      for (const int64_t channel : kChannels) {
        EXPECT_TRUE(StoringTest::HandOver(db, TPValue::NewDouble(channel, ValueFrameTest::At(TimeOf(i)),
                                                                 TPValueState::ScalarPayload, TPValueKind::Sample, i),
                                          groupId));
      }
      accepted.store(i + 1, std::memory_order_release);
      if ((i + 1) % kFlushEvery == 0) { EXPECT_EQ(StoringTest::FlushAndWait(db), 0); }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int k = 0; k < kReadsPerReader; ++k) {
        // Each read starts once the writer has got a step further.
        const int due = (k + 1) * kValues / (kReadsPerReader + 1);
        EngineTest::ExitIfHung([&] { return accepted.load(std::memory_order_acquire) >= due; }, "the writer stopped");
        const int before = accepted.load(std::memory_order_acquire);
        // Overlapping ranges: from a quarter of what is there (shifted per reader) to beyond it.
        const int first = before / 4 + r * 10;
        const int64_t begin = TimeOf(first);
        const int64_t end = TimeOf(before + 500);
        const int64_t readGroup = ReadRangeTest::MakeReadGroup(db, channels, 1000);
        ASSERT_TRUE(db.StartData(readGroup, ValueFrameTest::At(begin), ValueFrameTest::At(end), 1, 0x8, 1, 1, 0));
        TPChannelValues values;
        ReadRangeTest::DrainUntilFinished(db, readGroup, values);
        EXPECT_EQ(db.GetReadResult(readGroup), 0);
        db.DeleteReadGroup(readGroup);
        for (const int64_t channel : kChannels) {
          SCOPED_TRACE("reader " + std::to_string(r) + ", read " + std::to_string(k) + ", channel " +
                       std::to_string(channel));
          const std::vector<ReadValue>& list = values[channel];
          // Strictly rising times, inside the range but for the one value before the begin.
          for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1].time, list[i].time);
          for (size_t i = 0; i < list.size(); ++i) {
            ASSERT_LE(list[i].time, end);
            if (i > 0) { ASSERT_GE(list[i].time, begin); }
          }
          // Every value accepted before the start that lies in the range.
          std::vector<int64_t> times;
          for (const ReadValue& value : list) {
            if (value.time >= begin) times.push_back(value.time);
          }
          const int wanted = std::max(0, before - first);
          ASSERT_GE(times.size(), static_cast<size_t>(wanted));
          for (int i = 0; i < wanted; ++i) ASSERT_EQ(times[i], TimeOf(first + i)) << i;
          if (first > 0 && before > first) {
            ASSERT_FALSE(list.empty());
            EXPECT_EQ(list.front().time, TimeOf(first - 1)) << "the value before the begin";
          }
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  writer.join();
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

}  // namespace
