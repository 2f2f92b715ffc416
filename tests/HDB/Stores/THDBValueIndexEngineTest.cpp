// A part's value index through a database that runs its own threads: three channels of mixed
// types, with gaps below and above 2 s, fill many value frames and three directory frames;
// saved, destroyed and reopened by a fresh database, the index holds only the chain's last
// directory frame, knows every slice, and a full read returns every value exactly, in time
// order. The file passes the checker, whose directory entries are the index's.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/EncodingTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace ValueContainerTest;
using EngineTest::RunOnDataBaseThread;

constexpr int64_t kFirstChannel = 0x801;
constexpr int kChannels = 3;
constexpr int kFlushes = 45;
constexpr int64_t kGroup = 0x4001;

// The value of flush `flush`, position `i` of a channel: floats; doubles and 64-bit integers;
// floats and texts.
TPValue* MixedValue(int64_t channel, int64_t at, int flush, int i) {
  const int number = flush * 10 + i;
  switch (channel - kFirstChannel) {
    case 0:
      return Float(channel, at, static_cast<float>(number));
    case 1:
      return i % 2 == 0 ? TPValue::NewDouble(channel, At(at), 0, Client::TPValueKind::Sample, number / 3.0)
                        : TPValue::NewInt64(channel, At(at), 0, Client::TPValueKind::Sample, -number);
    default:
      return i % 2 == 0 ? Float(channel, at, static_cast<float>(number)) : Text(channel, at, "text " + std::to_string(number));
  }
}

// Opens the part of an existing file on the database's thread: its header, then its chain.
std::unique_ptr<TestPart> OpenRunningPart(HDB::TPHistoricalDataBase& db, const std::string& path) {
  std::unique_ptr<TestPart> part;
  EXPECT_EQ(RunAndWait(db,
                       [&] {
                         part = std::make_unique<TestPart>(&db, path, TestPart::Mode::Open);
                         return part->Header().GetLoadTicket();
                       }),
            0);
  EXPECT_EQ(RunAndWait(db, [&] { return part->OpenIndex(); }), 0);
  return part;
}

// A flush on the database's thread: the index, then the header; the index save's answer.
int FlushRunningPart(HDB::TPHistoricalDataBase& db, TestPart& part) {
  const int answer = RunAndWait(db, [&] { return part.SaveIndex(); });
  EXPECT_EQ(RunAndWait(db, [&] { return part.SaveHeader(); }), 0);
  return answer;
}

TEST(ValueIndexThroughTheEngine, ManyFramesReopenedByAFreshDataBaseReadBackExactly) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("part.hds");
  std::map<int64_t, std::vector<std::string>> written;  // per channel, in time order
  std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> slices;
  std::set<DirEntry> indexEntries;
  {
    EngineTest::Running<> running;
    const Counters start;
    std::unique_ptr<TestPart> part;
    ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
      part = std::make_unique<TestPart>(&running.db, path, TestPart::Mode::Create);
    }));
    EXPECT_EQ(FlushRunningPart(running.db, *part), 0);
    int64_t time = kStart;
    for (int flush = 0; flush < kFlushes; ++flush) {
      ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
        for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) {
          for (int i = 0; i < 4; ++i) {
            TPValue* value = MixedValue(channel, time + i * kSecond / 2 + channel % 7, flush, i);
            written[channel].push_back(EncodingTest::Line(*value));
            EXPECT_TRUE(part->Add(value));
          }
        }
        // The end of an add pass.
        running.db.PublishValueMemoryDeltas();
      }));
      // 1.5 s between the flushes' values, 8.5 s behind every third.
      time += flush % 3 == 2 ? 10 * kSecond : 3 * kSecond;
      ASSERT_EQ(FlushRunningPart(running.db, *part), 0) << flush;
    }
    ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
      EXPECT_EQ(part->Header().Fields().ValueDirCount, 3);
      indexEntries = IndexDirEntries(part->Index());
      for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) {
        for (const auto& [begin, info] : part->Index().GetSlices(channel)->Slices) {
          slices[channel].emplace_back(begin, info.End);
        }
      }
      part.reset();
      running.db.PublishValueMemoryDeltas();
    }));
    EXPECT_EQ(Counters(), start);
  }
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path);
  EXPECT_EQ(FrameTest::LinesOf(lines, "dirframe").size(), 3u);
  EXPECT_EQ(CheckedDirEntries(lines), indexEntries);
  EXPECT_GE(indexEntries.size(), 121u);
  for (const auto& [channel, channelSlices] : slices) EXPECT_GT(channelSlices.size(), 5u) << channel;

  EngineTest::Running<> running;
  std::unique_ptr<TestPart> part = OpenRunningPart(running.db, path);
  std::vector<TPChannelValueContainer*> containers;
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
    ASSERT_TRUE(part->Index().IsLoaded());
    EXPECT_EQ(part->Index().GetDirFrameNumbers(), std::vector<int32_t>{2});
    EXPECT_EQ(IndexDirEntries(part->Index()), indexEntries);
    for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) {
      std::vector<std::pair<int64_t, int64_t>> known;
      for (const auto& [begin, info] : part->Index().GetSlices(channel)->Slices) known.emplace_back(begin, info.End);
      EXPECT_EQ(known, slices[channel]) << channel;
    }
  }));
  std::vector<int64_t> channels;
  for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) channels.push_back(channel);
  AddReadGroup(running.db, kGroup, channels,
               {.begin = kStart - kSecond, .end = kStart + 100'000 * kSecond, .fullCount = 1 << 30});
  EXPECT_EQ(RunAndWait(running.db,
                       [&] {
                         // Channel by channel, slice by slice, each read behind the one before.
                         int read = 0;
                         for (const int64_t channel : channels) {
                           for (const auto& [begin, end] : slices[channel]) {
                             TPChannelValueContainer* container = part->Index().GetReadContainer(channel, begin);
                             EXPECT_NE(container, nullptr);
                             if (!container) continue;
                             EXPECT_FALSE(container->IsInMemory());
                             read = container->ReadValues(read, kGroup);
                           }
                         }
                         return read;
                       }),
            0);
  std::map<int64_t, std::vector<std::string>> readBack;
  for (TPValue* value : Drain(running.db, kGroup)) {
    readBack[value->channelId].push_back(EncodingTest::Line(*value));
    TPValue::Release(value);
  }
  EXPECT_EQ(readBack, written);
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] { part.reset(); }));
}

}  // namespace
