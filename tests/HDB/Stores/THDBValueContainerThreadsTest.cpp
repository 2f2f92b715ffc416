// Value containers read by a database that runs its own threads while cache checks on another
// thread unload them and a reader drains the read buffer: every read completes and every stored
// value arrives once, in time order per channel, also when the cache is far too small and the
// queued reads lose their containers before they run (pending reads do not make a container
// busy). The reloads per read are reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "support/ThreadTestSupport.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace ValueContainerTest;
using EngineTest::RunOnDataBaseThread;

constexpr int64_t kFirstChannel = 0xA01;
constexpr int kChannels = 100;
constexpr int kSlices = 3;
constexpr int kValuesPerSlice = 60;
constexpr int64_t kGroup = 0x5001;
constexpr int kCacheChecks = 3000;

using Series = std::map<int64_t, std::vector<std::pair<int64_t, float>>>;

struct Outcome {
  uint32_t reads = 0;
  uint32_t frameLoads = 0;
  size_t unloads = 0;
};

// Writes kSlices closed slices per channel (a flush behind each) with a cache of 8 MiB, then
// queues the read steps of every slice of every channel in one chain, shrinks the cache to
// `cacheSize` and lets a thread run cache checks while a reader drains the buffer; the values
// that arrived per channel.
Outcome WriteAndRead(uint32_t cacheSize, Series& expected, Series& arrived) {
  ScopedTuning<uint32_t> cache(HDB::HDBCacheSize, 8u << 20);
  TestSupport::TempDir dir;
  const std::string path = dir.Path("part.hds");
  Outcome outcome;
  EngineTest::Running<> running;
  auto& db = running.db;
  std::unique_ptr<TestPart> part;
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] { part = std::make_unique<TestPart>(&db, path, TestPart::Mode::Create); }));
  for (int slice = 0; slice < kSlices; ++slice) {
    EXPECT_EQ(RunAndWait(db, [&] {
      for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) {
        for (int i = 0; i < kValuesPerSlice; ++i) {
          const int64_t at = kStart + slice * 100 * kSecond + i * 100 * kMillisecond + channel;
          const float number = static_cast<float>(slice * 1000 + i);
          EXPECT_TRUE(part->Add(Float(channel, at, number)));
          expected[channel].emplace_back(at, number);
        }
        part->Index().GetReadContainer(channel, kStart + slice * 100 * kSecond + channel)->StopGrowing();
      }
      db.PublishValueMemoryDeltas();
      return part->SaveIndex();
    }), 0);
  }

  std::vector<int64_t> channels;
  for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) channels.push_back(channel);
  AddReadGroup(db, kGroup, channels, {.begin = kStart, .end = kStart + 1000 * kSecond, .fullCount = 1000});
  const uint32_t loadsBefore = db.ValueFrameStatistics.Loads.load();

  // The steps' last ticket is watched from the step that queues them.
  EngineTest::TicketWatch readWatch;
  WatchOnDataBaseThread(db, [&] {
    int read = 0;
    for (const int64_t channel : channels) {
      for (int slice = 0; slice < kSlices; ++slice) {
        TPChannelValueContainer* container = part->Index().GetReadContainer(channel, kStart + slice * 100 * kSecond);
        if (!container) {
          ADD_FAILURE() << channel << " " << slice;
          continue;
        }
        outcome.unloads += !container->IsInMemory();
        read = container->ReadValues(read, kGroup);
        ++outcome.reads;
      }
    }
    return read;
  }, readWatch);
  HDB::HDBCacheSize = cacheSize;
  ReadUnderCacheChecks(db, kGroup, static_cast<size_t>(kChannels) * kSlices * kValuesPerSlice, kCacheChecks,
                       readWatch, [&](TPValue* value) {
                         arrived[value->channelId].emplace_back(value->timeNs, value->GetFloat());
                         TPValue::Release(value);
                       });
  outcome.frameLoads = db.ValueFrameStatistics.Loads.load() - loadsBefore;
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] {
    for (const int64_t channel : channels) {
      for (int slice = 0; slice < kSlices; ++slice) {
        EXPECT_EQ(part->Index().GetReadContainer(channel, kStart + slice * 100 * kSecond)->GetPendingReads(), 0);
      }
    }
    part.reset();
  }));
  EXPECT_EQ(db.State.load(), HDB::dsClosed);
  return outcome;
}

void Report(const char* name, const Outcome& outcome) {
  testing::Test::RecordProperty(std::string(name) + "Reads", static_cast<int>(outcome.reads));
  testing::Test::RecordProperty(std::string(name) + "FrameLoads", static_cast<int>(outcome.frameLoads));
  std::printf("%s: %u reads, %zu of their containers out of memory when queued, %u value-frame loads (%.2f per read)\n",
              name, outcome.reads, outcome.unloads, outcome.frameLoads,
              static_cast<double>(outcome.frameLoads) / outcome.reads);
}

// A cache of 256 KiB: the checks unload containers between and during the reads.
TEST(ValueContainerThreads, ReadWhileCacheChecksUnloadAndAReaderDrains) {
  Series expected;
  Series arrived;
  const Outcome outcome = WriteAndRead(256u << 10, expected, arrived);
  EXPECT_EQ(arrived, expected);
  EXPECT_GT(outcome.frameLoads, 0u);
  Report("256 KiB cache", outcome);
}

// A cache far too small: queued reads lose their containers and load them again; every read
// still completes with exactly the stored values.
TEST(ValueContainerThreads, QueuedReadsThatLoseTheirContainersStillComplete) {
  Series expected;
  Series arrived;
  const Outcome outcome = WriteAndRead(8u << 10, expected, arrived);
  EXPECT_EQ(arrived, expected);
  EXPECT_EQ(outcome.unloads, 0u);
  EXPECT_GT(outcome.frameLoads, 0u);
  Report("8 KiB cache", outcome);
}

}  // namespace
