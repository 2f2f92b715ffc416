// Whole-range reads of a multi-part database (one part a day) taken while producers go on
// writing across a UTC midnight and flushing as they go: every value whose flush had reported 0
// before the read's StartData is read, exactly, per channel in time order and once, whichever
// day part holds it. Values stored after the read has looked at their part may be missing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileDirTestSupport.h"
#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using StoringTest::ReadValue;

constexpr int64_t kMs = 1'000'000;
constexpr int kProducers = 3;
constexpr int kChannelsEach = 4;
constexpr int kValues = 800;  // per channel, one every ms
constexpr int kReaders = 3;
constexpr int kReadsEach = 12;  // per reader and case
constexpr int kReadSpan = 200;  // reads start while the acknowledged values are this close to midnight
constexpr int32_t kReadBufferValues = 1'000;
constexpr int64_t kFirstChannel = 0x3500000000000001;
constexpr int64_t kMidnight = FileDirTest::kJuly21;
constexpr int64_t kHourNs = 3'600'000 * kMs;

struct SPCase {
  unsigned seed;
  // An end after now lies within the save-idle age: the read first stores the values still
  // queued. MaxTime does not.
  bool endAfterNow;
};

void PrintTo(const SPCase& c, std::ostream* out) {
  *out << "seed " << c.seed << (c.endAfterNow ? ", end after now" : ", end MaxTime");
}

std::string CaseName(const ::testing::TestParamInfo<SPCase>& info) {
  return "Seed" + std::to_string(info.param.seed) + (info.param.endAfterNow ? "EndAfterNow" : "EndMaxTime");
}

// A case's layout: where midnight falls among the values and how often each producer flushes.
struct SPLayout {
  int midnightIndex;  // the first value at or after midnight
  int flushEvery[kProducers];
};

SPLayout MakeLayout(unsigned seed) {
  std::mt19937 random(seed);
  SPLayout layout{};
  layout.midnightIndex = std::uniform_int_distribution<int>(kValues / 3, 2 * kValues / 3)(random);
  for (int& every : layout.flushEvery) every = std::uniform_int_distribution<int>(7, 60)(random);
  return layout;
}

int64_t ChannelOf(int producer, int n) { return kFirstChannel + producer * kChannelsEach + n; }

TPValue* NewValue(int64_t channel, int64_t first, int index) {
  return TPValue::NewDouble(channel, ValueFrameTest::At(first + index * kMs), Client::TPValueState::ScalarPayload,
                            Client::TPValueKind::Sample, static_cast<double>(index) + 0.25);
}

// The values of a channel as they read back, by index.
std::vector<ReadValue> ExpectedValues(int64_t channel, int64_t first) {
  std::vector<ReadValue> values;
  for (int i = 0; i < kValues; ++i) {
    TPValue* value = NewValue(channel, first, i);
    ReadValue read = StoringTest::Describe(*value);
    read.state &= ~ReadRangeTest::kHoldingBits;
    values.push_back(read);
    TPValue::Release(value);
  }
  return values;
}

int64_t MsFromMidnight(int64_t first, int64_t index) { return (first + index * kMs - kMidnight) / kMs; }

// One channel of a read: times rising, every value one that was written, and values
// [0, acknowledged) all there. Empty when it holds, else what went wrong.
std::string CheckChannel(const std::vector<ReadValue>& read, const std::vector<ReadValue>& expected, int64_t first,
                         int acknowledged) {
  std::ostringstream fault;
  int wanted = 0;  // the next acknowledged index the read must hold
  for (size_t n = 0; n < read.size(); ++n) {
    if (n > 0 && read[n].time <= read[n - 1].time) {
      fault << "value " << n << " at " << read[n].time << " not after " << read[n - 1].time;
      return fault.str();
    }
    const int64_t offset = read[n].time - first;
    if (offset < 0 || offset % kMs != 0 || offset / kMs >= kValues || !(read[n] == expected[offset / kMs])) {
      fault << "value " << n << " was never written: " << read[n];
      return fault.str();
    }
    const int index = static_cast<int>(offset / kMs);
    if (index >= acknowledged) continue;
    if (index != wanted) break;
    ++wanted;
  }
  if (wanted == acknowledged) return "";
  fault << "acknowledged values from " << wanted << " (" << MsFromMidnight(first, wanted)
        << " ms from midnight) missing, " << acknowledged << " acknowledged";
  return fault.str();
}

class MultiPartLiveReadThreads : public ::testing::TestWithParam<SPCase> {};

// Three producers with a write group each hand over values of their four channels, one every ms
// across midnight, and flush every few values; three readers start whole-range reads right
// after flushes have reported, while the acknowledged values lie around midnight.
TEST_P(MultiPartLiveReadThreads, ReadsHoldEveryValueFlushedBeforeTheirStart) {
  HDB::HDBWriteStartup();
  const SPCase& c = GetParam();
  const SPLayout layout = MakeLayout(c.seed);
  const int64_t first = kMidnight - layout.midnightIndex * kMs;
  std::vector<int64_t> channels;
  std::map<int64_t, std::vector<ReadValue>> expected;
  for (int p = 0; p < kProducers; ++p) {
    for (int n = 0; n < kChannelsEach; ++n) {
      channels.push_back(ChannelOf(p, n));
      expected[ChannelOf(p, n)] = ExpectedValues(ChannelOf(p, n), first);
    }
  }

  TestSupport::TempDir dir;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, dir.Path("line1"), true));
  int64_t groups[kProducers];
  for (int p = 0; p < kProducers; ++p) {
    groups[p] = StoringTest::MakeGroup(
        db, std::vector<int64_t>(channels.begin() + p * kChannelsEach, channels.begin() + (p + 1) * kChannelsEach));
    ASSERT_TRUE(db.StartStorage(groups[p], ValueFrameTest::At(first - 1000 * kMs), TPUTCTime::MaxTime(), false));
  }

  // Per producer: its values [0, acknowledged) were handed over before a flush that reported 0.
  std::atomic<int> acknowledged[kProducers] = {};
  std::atomic<int> producersDone{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kValues; ++i) {
        for (int n = 0; n < kChannelsEach; ++n) {
          EXPECT_TRUE(StoringTest::HandOver(db, NewValue(ChannelOf(p, n), first, i), groups[p]));
        }
        if ((i + 1) % layout.flushEvery[p] != 0 && i + 1 != kValues) continue;
        const int64_t report = StoringTest::FlushAndWait(db);
        EXPECT_EQ(report, 0) << "producer " << p << " at value " << i;
        if (report == 0) acknowledged[p].store(i + 1, std::memory_order_release);
      }
      producersDone.fetch_add(1, std::memory_order_release);
    });
  }
  std::mutex faultsLock;
  std::vector<std::string> faults;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int k = 0; k < kReadsEach; ++k) {
        // The sum of the acknowledged counts after which this read starts, spread over the readers.
        const int step = k * kReaders + r;
        const int offset = 2 * kReadSpan * step / (kReaders * kReadsEach) - kReadSpan;
        const int due = kProducers * (layout.midnightIndex + offset);
        EngineTest::ExitIfHung(
            [&] {
              int sum = 0;
              for (const std::atomic<int>& count : acknowledged) sum += count.load(std::memory_order_acquire);
              return sum >= due || producersDone.load(std::memory_order_acquire) == kProducers;
            },
            "the producers stopped");
        int before[kProducers];
        for (int p = 0; p < kProducers; ++p) before[p] = acknowledged[p].load(std::memory_order_acquire);
        const TPUTCTime end =
            c.endAfterNow ? ValueFrameTest::At(TPUTCTime::NowNs(false) + kHourNs) : TPUTCTime::MaxTime();
        const int64_t readGroup = ReadRangeTest::MakeReadGroup(db, channels, kReadBufferValues);
        ASSERT_TRUE(db.StartData(readGroup, TPUTCTime::MinTime(), end, 1, 0x8, 1, 0, 0));
        ReadRangeTest::TPChannelValues values;
        ReadRangeTest::DrainUntilFinished(db, readGroup, values);
        const int32_t result = db.GetReadResult(readGroup);
        db.DeleteReadGroup(readGroup);
        std::string fault = result == 0 ? "" : "result " + std::to_string(result);
        for (size_t n = 0; n < channels.size() && fault.empty(); ++n) {
          const int64_t channel = channels[n];
          const std::string found =
              CheckChannel(values[channel], expected[channel], first, before[n / kChannelsEach]);
          if (!found.empty()) fault = "channel " + std::to_string(n) + ": " + found;
        }
        if (fault.empty()) continue;
        const std::lock_guard<std::mutex> hold(faultsLock);
        faults.push_back("reader " + std::to_string(r) + ", read " + std::to_string(k) + ": " + fault);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  for (std::thread& reader : readers) reader.join();
  for (const std::string& fault : faults) ADD_FAILURE() << fault;

  // Once everything is acknowledged a read holds every value.
  ASSERT_EQ(StoringTest::FlushAndWait(db), 0);
  const ReadRangeTest::SPReadOutcome all = ReadRangeTest::Read(
      db, channels, {.begin = TPUTCTime::MinTime().count, .end = TPUTCTime::MaxTime().count, .types = 0x8});
  ASSERT_TRUE(all.started);
  EXPECT_EQ(all.result, 0);
  for (const int64_t channel : channels) {
    const auto found = all.values.find(channel);
    ASSERT_NE(found, all.values.end()) << channel;
    EXPECT_EQ(CheckChannel(found->second, expected[channel], first, kValues), "") << channel;
  }
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

const SPCase kCases[] = {{1, false}, {2, false}, {3, false}, {4, true}, {5, true}, {6, true}};

INSTANTIATE_TEST_SUITE_P(Cases, MultiPartLiveReadThreads, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
