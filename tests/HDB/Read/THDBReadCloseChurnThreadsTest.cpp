// A close under whole-range reads while another thread churns read groups: it makes a group of
// some channels, starts a whole read and deletes the group at once or after up to 3 ms. One
// whole-range reader drains no more after its first values until the database has closed: its
// read fills the buffer and waits for room, so every close meets it in its middle. Every read
// that ended 0 holds all values of the range; one the close ended says so and holds, per channel,
// a beginning of its values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using ReadRangeTest::SPReadOutcome;
using ReadRangeTest::SPRequest;
using ReadRangeTest::CountOf;
using ReadRangeTest::PrefixFault;
using ReadRangeTest::TPChannelValues;

constexpr int kProducers = 4;
constexpr int kKinds = 6;
constexpr int kIndexes = 6000;
constexpr int64_t kStepNs = 50'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
const int64_t kBase = TPUTCTime::FromParts(2020, 7, 29, 23, 57, 0, 0, 0, 0, true).count;

int64_t ChannelOf(int producer, int kind) { return 0x3800000000000000 + producer * 16 + kind + 1; }

std::vector<int64_t> AllChannels() {
  std::vector<int64_t> channels;
  for (int p = 0; p < kProducers; ++p) {
    for (int k = 0; k < kKinds; ++k) channels.push_back(ChannelOf(p, k));
  }
  return channels;
}

TPValue* MakeValue(int producer, int kind, int index) {
  const int64_t channel = ChannelOf(producer, kind);
  const TPUTCTime at = ValueFrameTest::At(kBase + index * kStepNs + producer * 5'000'000);
  const std::string number = std::to_string(index);
  switch (kind) {
    case 0:
      return TPValue::NewDouble(channel, at, 0, TPValueKind::Sample, index * 0.5);
    case 1:
      return TPValue::NewFloat(channel, at, 0, TPValueKind::Sample, static_cast<float>(index) * 0.25f);
    case 2:
      return TPValue::NewInt64(channel, at, 0, TPValueKind::Sample, int64_t{index} * 7);
    case 3:
      return TPValue::NewBool(channel, at, 0, TPValueKind::Sample, index % 3 == 0);
    case 4:
      return TPValue::NewText(channel, at, 0, TPValueKind::Sample, "text " + number);
    default:
      return TPValue::NewWideText(channel, at, 0, TPValueKind::Sample, u"Wert " + std::u16string(number.begin(), number.end()));
  }
}

TEST(ReadCloseChurnThreads, ReadsEndedByTheCloseSaySoWhileGroupsComeAndGo) {
  constexpr int kCloses = 10;
  constexpr int kWholeReaders = 3;
  constexpr int kHeldReader = 0;  // the whole-range reader held under each close
  constexpr int32_t kFullCount = 26'214;
  constexpr int32_t kHeldFullCount = 5'000;  // the held read's buffer, full soon
  constexpr int kChurnsMost = 5000;  // groups of the churning thread per close, at most
  TestSupport::TempDir dir;
  const std::string path = dir.Path("closechurn");
  std::vector<TPValue*> values;
  for (int i = 0; i < kIndexes; ++i) {
    for (int p = 0; p < kProducers; ++p) {
      for (int k = 0; k < kKinds; ++k) values.push_back(MakeValue(p, k, i));
    }
  }
  const TPChannelValues written = ReadRangeTest::WriteDataBase(path, {"single", false, false}, values, AllChannels());
  const int64_t end = kBase + (kIndexes + 10) * kStepNs;
  int closed = 0;  // reads the close ended
  for (int run = 0; run < kCloses; ++run) {
    SCOPED_TRACE("close " + std::to_string(run));
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db, path, false));
    std::mt19937 random(static_cast<uint32_t>(run * 17 + 3));
    std::atomic<bool> closing{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&, seed = random()] {
      std::mt19937 own(seed);
      for (int k = 0; k < kChurnsMost && !closing.load(); ++k) {
        std::vector<int64_t> channels = AllChannels();
        std::shuffle(channels.begin(), channels.end(), own);
        channels.resize(1 + own() % channels.size());
        const int64_t groupId = ReadRangeTest::MakeReadGroup(db, channels, 300);
        db.StartData(groupId, ValueFrameTest::At(kBase - kSecondNs), ValueFrameTest::At(end), 1, 0xC0F | 0x20 | 0x8000, 1,
                     static_cast<int32_t>(own() % 2), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(own() % 3001));
        db.DeleteReadGroup(groupId);
      }
    });
    std::vector<SPReadOutcome> outcomes(kWholeReaders);
    std::atomic<bool> heldWaited{false};
    for (int r = 0; r < kWholeReaders; ++r) {
      threads.emplace_back([&, r] {
        SPRequest request;
        request.begin = kBase - kSecondNs;
        request.end = end;
        // Each counts once its first values came (the held one once its read waits for room).
        const auto firstValues = [&](int64_t groupId) {
          if (r != kHeldReader) {
            ++started;
          } else {
            heldWaited = ReadRangeTest::HoldUntilClosed(db, groupId, [&] { ++started; });
          }
        };
        const int32_t fullCount = r == kHeldReader ? kHeldFullCount : kFullCount;
        outcomes[r] = ReadRangeTest::Read(db, AllChannels(), request, fullCount, firstValues);
        if (!outcomes[r].started || outcomes[r].values.empty()) ++started;
      });
    }
    // The close comes while the whole reads run: after their first values, within 100 ms; the
    // held read waits for room then.
    EngineTest::ExitIfHung([&] { return started.load() >= kWholeReaders; }, "the whole reads did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 101));
    db.Close();
    closing = true;
    for (std::thread& thread : threads) thread.join();
    EngineTest::ExitIfHung([&] { return db.State.load() == HDB::dsClosed; }, "the close");
    EXPECT_TRUE(heldWaited.load()) << "the held read ended before the close";
    EXPECT_EQ(outcomes[kHeldReader].result, HDB::HDB_READ_STOPPED_BY_CLOSE) << "the held read";
    for (const SPReadOutcome& outcome : outcomes) {
      ASSERT_TRUE(outcome.started);
      const std::string what = "result " + std::to_string(outcome.result) + ", " + std::to_string(CountOf(outcome.values)) +
                               " of " + std::to_string(CountOf(written)) + " values";
      if (outcome.result == 0) {
        EXPECT_TRUE(outcome.values == written) << "a read ended 0 without all its values: " << what;
      } else {
        EXPECT_EQ(outcome.result, HDB::HDB_READ_STOPPED_BY_CLOSE) << what;
        EXPECT_EQ(PrefixFault(outcome.values, written), "") << "a read the close ended: " << what;
        ++closed;
      }
    }
  }
  // Every close ended the held read in its middle.
  EXPECT_GE(closed, kCloses);
}

}  // namespace
