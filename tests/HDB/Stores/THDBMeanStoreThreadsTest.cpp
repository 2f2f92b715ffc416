// A mean class on a database that runs its own threads, while the thread of a second database
// runs cache passes over the mean containers: reads load the unloaded containers again (their
// frames decode on the unpack worker) while the passes ask the cache's questions and have the
// first database unload them, and every read completes with every record once; a class
// destroyed while its containers' frames decode waits for the running decoding and leaves the
// process counters where they were.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBMeanValueClass.h"
#include "support/EngineTestSupport.h"
#include "support/FlushedHeader.h"
#include "support/FrameTestSupport.h"
#include "support/MeanPartTestSupport.h"
#include "support/TempDir.h"
#include "support/ThreadTestSupport.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using Client::TPValue;
using EngineTest::RunAndWait;
using EngineTest::RunOnDataBaseThread;
using HDB::TPChannelMeanValueContainer;
using HDB::TPMeanValueClass;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;

constexpr int64_t kMinute = 60 * kSecond;
constexpr uint8_t kCode = 5;
constexpr int64_t kFirstChannel = 0xC01;

// Per channel: (read time, last value) of each record, in time order.
using Series = std::map<int64_t, std::vector<std::pair<int64_t, double>>>;

// A single-file part with class 0 of code 5 over the whole time line, on a running database:
// made, fed, saved and destroyed on the database's thread.
class RunningPart {
 public:
  RunningPart(EngineTest::TestDataBase& db, const std::string& path)
      : db_(db), stream_(std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{})) {
    HDB::WriteFileSignature(*stream_, HDB::TPHistoricalDataBase::kDefaultFileVersion, false);
    EXPECT_EQ(RunAndWait(db_, [&] {
      header_ = TestSupport::FlushedHeader(&db_, stream_.get());
      header_->SetMeanPrecision(0, kCode);
      return header_->SaveToFile(0);
    }), 0);
    EXPECT_EQ(Open(), 0);
  }
  ~RunningPart() {
    EXPECT_TRUE(RunOnDataBaseThread(db_, [&] {
      meanClass.reset();
      header_.reset();
    }));
  }

  // A new class over the file: the result of reading its directory.
  int Open() {
    return RunAndWait(db_, [&] {
      meanClass = std::make_unique<TPMeanValueClass>(&db_, header_.get(), stream_.get(), stream_.get(), INT64_MIN,
                                                     INT64_MAX, kCode);
      return meanClass->LoadFromFile(0);
    });
  }

  // `records` values (one a minute, 5 s into it) for each of `channels` channels; the records'
  // read times and last values into `expected`. Saved, the header too, and unloaded.
  void Write(int channels, int records, Series& expected) {
    EXPECT_TRUE(RunOnDataBaseThread(db_, [&] {
      for (int64_t channel = kFirstChannel; channel < kFirstChannel + channels; ++channel) {
        for (int i = 0; i < records; ++i) {
          const double number = static_cast<double>(channel % 7 * 1000 + i);
          TPValue* value = TPValue::NewDouble(channel, At(i * kMinute + 5 * kSecond),
                                              Client::TPValueState::ScalarPayload, Client::TPValueKind::Sample, number);
          EXPECT_TRUE(meanClass->AddValue(value));
          TPValue::Release(value);
          expected[channel].emplace_back((i + 1) * kMinute - 1, number);
        }
      }
    }));
    EXPECT_EQ(RunAndWait(db_, [&] { return meanClass->SaveToFile(0); }), 0);
    EXPECT_EQ(RunAndWait(db_, [&] { return header_->SaveToFile(0); }), 0);
    EXPECT_TRUE(RunOnDataBaseThread(db_, [&] { meanClass->UnloadAllContainers(); }));
  }

  std::unique_ptr<TPMeanValueClass> meanClass;

 private:
  EngineTest::TestDataBase& db_;
  std::unique_ptr<Common::TPFileStream> stream_;
  std::unique_ptr<HDB::TPHeaderFrame> header_;
};

// Cache passes on a database's thread: a step that runs at most `limit` passes, until stopped.
class CachePasses {
 public:
  CachePasses(HDB::TPHistoricalDataBase& db, int limit) : limit_(limit) {
    static constexpr int64_t kNoArgument = 0;
    EXPECT_GT(db.CreateCommand(0, 0, HDB::CommandStep<&CachePasses::Step>(this), &kNoArgument), 0);
  }
  ~CachePasses() {
    stop_ = true;
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return done_.load(); }));
  }
  int Passes() const { return passes_.load(); }

 private:
  int Step(int, HDB::SPCommandTicket*, int64_t) {
    for (int i = 0; i < limit_ && !stop_.load(); ++i) {
      HDB::TPHistoricalDataBase::CheckCache(0, false);
      passes_.fetch_add(1);
      std::this_thread::yield();
    }
    done_ = true;
    return 0;
  }

  const int limit_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> passes_{0};
};

// Two databases whose threads run: the first holds the part, the second runs cache passes.
class MeanStoreThreads : public testing::Test {
 protected:
  // The part, with `records` values for each of `channels` channels written with a cache of
  // `cacheBytes`, saved and unloaded.
  RunningPart& Write(int channels, int records, uint32_t cacheBytes) {
    HDB::HDBCacheSize = cacheBytes;
    part = std::make_unique<RunningPart>(db, path);
    part->Write(channels, records, expected);
    return *part;
  }

  const EngineTest::SavedCacheValues saved;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  EngineTest::Running<> first{1};
  EngineTest::Running<> second{2};
  EngineTest::TestDataBase& db = first.db;
  Series expected;
  std::unique_ptr<RunningPart> part;
};

// Reads of every channel, each round by a new read group: the containers were unloaded, so
// the reads load them again and their frames decode on the unpack worker, while the second
// database's thread runs cache passes over them (a cache of 64 KiB: the passes have the first
// database unload containers between and during the reads) and a reader drains the buffer.
// Every read completes with the last value of every record, once; the frame loads of a round
// stay below four per container.
TEST_F(MeanStoreThreads, ReadsDecodeWhileAnotherDataBaseRunsCachePasses) {
  constexpr int kChannels = 24;
  constexpr int kRecords = 60;  // two containers per channel: 22 and 38 records
  constexpr int kRounds = 6;
  constexpr int kPassLimit = 3000;
  constexpr int64_t kGroup = 0x7101;
  RunningPart& part = Write(kChannels, kRecords, 8u << 20);
  int containers = 0;
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] { containers = part.meanClass->GetContainerCount(); }));
  EXPECT_EQ(containers, 2 * kChannels);
  std::vector<int64_t> channels;
  for (const auto& [channel, records] : expected) channels.push_back(channel);

  HDB::HDBCacheSize = 64u << 10;
  int passes = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int64_t group = kGroup + round;
    ValueContainerTest::AddReadGroup(db, group, channels, {.begin = 0, .end = kRecords * kMinute, .fullCount = 200});
    const uint32_t loadsBefore = db.MeanStatistics[MeanTest::kOneFileBlock].FrameLoads.load();
    Series arrived;
    {
      CachePasses cachePasses(second.db, kPassLimit);
      EngineTest::TicketWatch read;
      EngineTest::WatchOnDataBaseThread(db, [&] { return part.meanClass->ReadValues(0, group); }, read);
      size_t total = 0;
      EXPECT_TRUE(ThreadTest::WaitUntil([&] {
        for (TPValue* value : ValueContainerTest::Drain(db, group)) {
          arrived[value->channelId].emplace_back(value->timeNs, value->GetDouble());
          TPValue::Release(value);
          ++total;
        }
        return total >= static_cast<size_t>(kChannels) * kRecords && read.done.load();
      }));
      EXPECT_EQ(read.result.load(), 0);
      passes += cachePasses.Passes();
    }
    EXPECT_EQ(arrived, expected);
    const uint32_t loads = db.MeanStatistics[MeanTest::kOneFileBlock].FrameLoads.load() - loadsBefore;
    EXPECT_GE(loads, static_cast<uint32_t>(containers));
    EXPECT_LE(loads, 4u * containers);
    EXPECT_TRUE(RunOnDataBaseThread(db, [&] { part.meanClass->UnloadAllContainers(); }));
  }
  EXPECT_GT(passes, 0);
  HDB::HDBCacheSize = 8u << 20;
  EXPECT_NE(db.State.load(), HDB::dsFatalError);
}

// Destroys a mean class in a done step once the unpack worker runs one of `decodings` (at most
// a bounded number of looks): notes whether it met one, and that none runs once the class is
// gone.
class Destroyer {
 public:
  Destroyer(HDB::TPHistoricalDataBase& db, std::unique_ptr<TPMeanValueClass>& meanClass, const std::set<int>& decodings)
      : db_(db), meanClass_(meanClass), decodings_(decodings) {}

  int Step(int, HDB::SPCommandTicket*, int64_t) {
    constexpr int64_t kLooks = 200'000'000;
    for (int64_t look = 0; look < kLooks && decodings_.count(db_.GetCurrentUnpackId()) == 0; ++look) {
    }
    met = decodings_.count(db_.GetCurrentUnpackId()) != 0;
    meanClass_.reset();
    runningAfter = decodings_.count(db_.GetCurrentUnpackId()) != 0;
    done = true;
    return 0;
  }

  std::atomic<bool> met{false};
  std::atomic<bool> runningAfter{false};
  std::atomic<bool> done{false};

 private:
  HDB::TPHistoricalDataBase& db_;
  std::unique_ptr<TPMeanValueClass>& meanClass_;
  const std::set<int>& decodings_;
};

// Containers of 2,047 records a frame, loaded behind one closed gate (their frames may decode
// ahead of it, one after the other on the unpack worker); a step that destroys the class waits
// behind it as well. The step destroys the class once the worker is inside one
// of those decodings, while the second database's thread runs cache passes. The destruction
// returns only when no decoding of the class runs any more, every ticket of the class goes, and
// the mean and object counters are where they were before the class was opened, round after
// round.
TEST_F(MeanStoreThreads, ClassDestroyedWhileItsFramesDecodeWaitsForTheDecoding) {
  constexpr int kChannels = 16;
  constexpr int kRecords = 2047;
  constexpr int kRounds = 6;
  // 2,047 records a frame for a channel's first container (a single file divides by 8).
  ValueContainerTest::ScopedTuning<uint32_t> frameValues(HDB::HDBMeanFrameValues[kCode], 2047 * 8);
  RunningPart& part = Write(kChannels, kRecords, 32u << 20);
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] { part.meanClass.reset(); }));

  int met = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const ValueContainerTest::Counters before;
    ASSERT_EQ(part.Open(), 0);
    CachePasses cachePasses(second.db, 1'000'000);
    std::set<int> decodings;  // the frames' load tickets
    Destroyer destroyer(db, part.meanClass, decodings);
    EXPECT_TRUE(RunOnDataBaseThread(db, [&] {
      static constexpr int64_t kNoArgument = 0;
      int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
      ASSERT_GT(gate, 0);
      for (int64_t channel = kFirstChannel; channel < kFirstChannel + kChannels; ++channel) {
        TPChannelMeanValueContainer* container = part.meanClass->GetManager()->GetReadContainer(channel, 0);
        ASSERT_NE(container, nullptr);
        ASSERT_EQ(container->GetCapacity(), static_cast<uint32_t>(kRecords));
        EXPECT_GT(container->LoadFromFile(gate), 0);
        // Reading and decoding may run ahead of the gate: a load already decoded has no ticket.
        if (const int load = container->GetFrame(0)->GetLoadTicket(); load > 0) decodings.insert(load);
      }
      EXPECT_GT(db.CreateCommand(gate, 0, HDB::CommandStep<&Destroyer::Step>(&destroyer), &kNoArgument), 0);
      db.SetCommandDone(&gate);
    }));
    EngineTest::ExitIfHung([&] { return destroyer.done.load(); }, "the class's destruction");
    met += destroyer.met.load();
    EXPECT_FALSE(destroyer.runningAfter.load());
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return db.TicketCount() == 0; }));
    EXPECT_EQ(ValueContainerTest::Counters(), before);
  }
  EXPECT_GT(met, 0);
  EXPECT_NE(db.State.load(), HDB::dsFatalError);
}

}  // namespace
