// Mean containers read by a database that runs its own threads while cache checks on another
// thread unload them and a reader drains the read buffer: every read completes with the last
// value of every record, once, also when the cache is far too small and the queued reads lose
// their containers before they run (pending reads do not make a container busy); the frame
// loads per read stay below a fixed bound.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Stores/THDBChannelMeanValueContainer.h"
#include "support/FlushedHeader.h"
#include "support/FrameTestSupport.h"
#include "support/MeanTestSupport.h"
#include "support/TempDir.h"
#include "support/ThreadTestSupport.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using Client::TPValue;
using EngineTest::RunOnDataBaseThread;
using HDB::TPChannelMeanValueContainer;
using EngineTest::RunAndWait;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;

constexpr int64_t kFirstChannel = 0xB01;
constexpr int kChannels = 40;
constexpr int kRecords = 60;
constexpr int64_t kMinute = 60 * kSecond;
constexpr uint8_t kCode = 5;
constexpr int64_t kGroup = 0x6001;
constexpr int kCacheChecks = 3000;
// Frame loads a read may cause at most (its container's frame, and once more after an unload
// between the queueing and the step).
constexpr uint32_t kLoadsPerRead = 4;

using Series = std::map<int64_t, std::vector<std::pair<int64_t, double>>>;

// Writes kRecords records for each of kChannels containers (one frame each), saves and unloads
// them, then queues the reads of every container in one chain, shrinks the cache to
// `cacheSize` and lets a thread run cache checks while a reader drains the buffer. The values
// that arrived per channel; the frame loads the reads caused.
uint32_t WriteAndRead(uint32_t cacheSize, Series& expected, Series& arrived) {
  ValueContainerTest::ScopedTuning<uint32_t> cache(HDB::HDBCacheSize, 8u << 20);
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  EngineTest::Running<> running;
  auto& db = running.db;
  auto stream = std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{});
  HDB::WriteFileSignature(*stream, HDB::TPHistoricalDataBase::kDefaultFileVersion, false);
  std::unique_ptr<HDB::TPHeaderFrame> header;
  MeanTest::TestIndex index(&db, stream.get());
  std::vector<std::unique_ptr<HDB::SPMeanValueContainerInfo>> infos;
  std::vector<std::unique_ptr<TPChannelMeanValueContainer>> containers;
  EXPECT_EQ(RunAndWait(db, [&] {
    header = TestSupport::FlushedHeader(&db, stream.get());
    return header->SaveToFile(0);
  }), 0);
  EXPECT_EQ(RunAndWait(db, [&] {
    int saved = 0;
    for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) {
      auto info = std::make_unique<HDB::SPMeanValueContainerInfo>();
      info->Begin = 0;
      info->End = kMinute - 1;
      auto container = std::make_unique<TPChannelMeanValueContainer>(&db, &index, stream.get(), kCode, 0, int16_t{4},
                                                                     channel, info.get(), 0, 0);
      for (int i = 0; i < kRecords; ++i) {
        const double number = static_cast<double>(channel % 7 * 100 + i);
        TPValue* value = TPValue::NewDouble(channel, At(i * kMinute + 5 * kSecond), Client::TPValueState::ScalarPayload,
                                            Client::TPValueKind::Sample, number);
        EXPECT_TRUE(container->AddValue(value));
        TPValue::Release(value);
        expected[channel].emplace_back((i + 1) * kMinute - 1, number);
      }
      saved = container->SaveToFile(saved);
      infos.push_back(std::move(info));
      containers.push_back(std::move(container));
    }
    return saved;
  }), 0);
  EXPECT_EQ(RunAndWait(db, [&] { return index.SaveDirectory(); }), 0);
  EXPECT_EQ(RunAndWait(db, [&] { return index.NameInHeader(*header, kCode); }), 0);
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] {
    for (const auto& container : containers) EXPECT_TRUE(container->Unload());
  }));

  std::vector<int64_t> channels;
  for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) channels.push_back(channel);
  ValueContainerTest::AddReadGroup(db, kGroup, channels, {.begin = 0, .end = kRecords * kMinute, .fullCount = 200});
  const uint32_t loadsBefore = db.MeanStatistics[0].FrameLoads.load();
  EngineTest::TicketWatch readWatch;
  EngineTest::WatchOnDataBaseThread(db, [&] {
    int read = 0;
    for (const auto& container : containers) read = container->ReadValues(read, kGroup);
    return read;
  }, readWatch);
  HDB::HDBCacheSize = cacheSize;
  ValueContainerTest::ReadUnderCacheChecks(db, kGroup, static_cast<size_t>(kChannels) * kRecords, kCacheChecks,
                                           readWatch, [&](TPValue* value) {
                                             arrived[value->channelId].emplace_back(value->timeNs, value->GetDouble());
                                             TPValue::Release(value);
                                           });
  const uint32_t loads = db.MeanStatistics[0].FrameLoads.load() - loadsBefore;
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] {
    for (const auto& container : containers) EXPECT_FALSE(container->HasPendingReads());
    containers.clear();
    index.directory.reset();
    header.reset();
  }));
  stream.reset();
  FrameTest::ExpectGoodHdbFile(path);
  return loads;
}

// A cache of 64 KiB: the checks unload containers between and during the reads.
TEST(MeanContainerThreads, ReadWhileCacheChecksUnloadAndAReaderDrains) {
  Series expected;
  Series arrived;
  const uint32_t loads = WriteAndRead(64u << 10, expected, arrived);
  EXPECT_EQ(arrived, expected);
  EXPECT_GE(loads, static_cast<uint32_t>(kChannels));
  EXPECT_LE(loads, kLoadsPerRead * kChannels);
}

// A cache far too small: queued reads lose their containers and load them again; every read
// still completes with exactly the stored records.
TEST(MeanContainerThreads, QueuedReadsThatLoseTheirContainersStillComplete) {
  Series expected;
  Series arrived;
  const uint32_t loads = WriteAndRead(8u << 10, expected, arrived);
  EXPECT_EQ(arrived, expected);
  EXPECT_LE(loads, kLoadsPerRead * kChannels);
}

}  // namespace
