// The no-mean store in a database that runs its own threads: markers are added and saved on the
// database thread, the frames written by the IO worker, while a client thread changes its read
// group's request, starts reads, drains the read buffer and asks the cache's questions.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "support/EngineTestSupport.h"
#include "support/NoMeanTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace NoMeanTest;

constexpr int kRounds = 40;
constexpr int kPerRound = 50;
constexpr int kReads = 60;
constexpr int64_t kGroup = 0x4E4D;

// Runs work on the database thread and waits until it and the ticket it answers are done. The
// wait is entered in the same step: a ticket's ID is only sure to name it on the database thread
// while the step that got it runs.
class DataBaseCall {
 public:
  DataBaseCall(HDB::TPHistoricalDataBase& db, std::function<int()> work) : db_(db), work_(std::move(work)) {
    static constexpr int64_t kNoArgument = 0;
    if (db_.CreateCommand(0, 0, HDB::CommandStep<&DataBaseCall::Start>(this), &kNoArgument) <= 0) Done(0);
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait(hold, [this] { return done_; });
  }
  int Result() const { return result_; }

 private:
  int Start(int, HDB::SPCommandTicket*, int64_t) {
    static constexpr int64_t kNoArgument = 0;
    const int ticket = work_();
    if (ticket <= 0 || db_.CreateCommand(ticket, 0, HDB::CommandStep<&DataBaseCall::Finish>(this), &kNoArgument) <= 0) {
      Done(ticket < 0 ? ticket : 0);
    }
    return 0;
  }
  int Finish(int result, HDB::SPCommandTicket*, int64_t) {
    Done(result);
    return 0;
  }
  void Done(int result) {
    const std::lock_guard<std::mutex> hold(lock_);
    result_ = result;
    done_ = true;
    ended_.notify_all();
  }

  HDB::TPHistoricalDataBase& db_;
  std::function<int()> work_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  int result_ = 0;
};

// The markers "m<i>" of the round, alternately on channels A and B.
int64_t ChannelOf(int i) { return i % 2 == 0 ? kChannelA : kChannelB; }

TEST(NoMeanStoreThreads, ReadsFromAClientThreadWhileTheDataBaseThreadStores) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  EngineTest::Running<> running;
  std::unique_ptr<TestPart> part;
  std::unique_ptr<TPNoMeanValueContainer> store;
  EXPECT_EQ(DataBaseCall(running.db,
                         [&] {
                           part = std::make_unique<TestPart>(running.db, path, true, 23);
                           return part->header->SaveToFile(0);
                         })
                .Result(),
            0);
  EXPECT_EQ(DataBaseCall(running.db,
                         [&] {
                           store = std::make_unique<TPNoMeanValueContainer>(&running.db, part->header.get(),
                                                                            part->stream.get(), part.get());
                           return store->LoadFromFile(0);
                         })
                .Result(),
            0);
  AddReadGroup(running.db, kGroup, kStart, kStart, {kChannelA});
  std::atomic<int> stored{0};  // markers the store took, as far as the client may know
  std::thread client([&] {
    auto* group = running.db.GetReadGroupRef(kGroup);
    ASSERT_NE(group, nullptr);
    int64_t lastAccess = 0;
    for (int read = 0; read < kReads; ++read) {
      const int before = stored.load();
      // A client widens its request on its own thread while reads may run.
      group->Lock();
      group->AddChannel(kChannelB);
      group->Request.EndTime = At(kStart + int64_t{kRounds} * kPerRound * kSecond);
      group->UnlockQuiet();
      EXPECT_EQ(DataBaseCall(running.db, [&] { return store->ReadValues(0, kGroup); }).Result(), 0);
      // The cache's questions, asked from another thread.
      EXPECT_GE(store->GetMemorySize(), before * static_cast<int>(TPNoMeanValueContainer::kValueBytes));
      EXPECT_GE(store->GetLastAccessTime(), lastAccess);
      lastAccess = store->GetLastAccessTime();
      EXPECT_FALSE(store->HasPendingReads());
      Common::TPValueList values;
      ASSERT_TRUE(running.db.ReadValueBuffer(kGroup, values));
      std::set<std::string> labels;
      for (TPValue* value : values) {
        labels.insert(Label(*value));
        TPValue::Release(value);
      }
      EXPECT_EQ(labels.size(), values.size()) << "a value handed over twice";
      EXPECT_GE(values.size(), static_cast<size_t>(before));
    }
    Client::TPChannelGroup::Release(group);
  });
  for (int round = 0; round < kRounds; ++round) {
    int taken = 0;
    DataBaseCall(running.db, [&] {
      for (int i = round * kPerRound; i < (round + 1) * kPerRound; ++i) {
        TPValue* marker = Marker(ChannelOf(i), kStart + i * kSecond, "m" + std::to_string(i));
        taken += store->AddValue(marker) ? 1 : 0;
        TPValue::Release(marker);
      }
      // The save's writes run on while the next round adds.
      store->SaveToFile(0);
      return 0;
    });
    EXPECT_EQ(taken, kPerRound);
    stored += taken;
  }
  client.join();
  EXPECT_EQ(DataBaseCall(running.db, [&] { return part->header->SaveToFile(store->SaveToFile(0)); }).Result(), 0);
  EXPECT_EQ(DataBaseCall(running.db, [&] { return store->ReadValues(0, kGroup); }).Result(), 0);
  Common::TPValueList values;
  ASSERT_TRUE(running.db.ReadValueBuffer(kGroup, values));
  EXPECT_EQ(values.size(), static_cast<size_t>(kRounds * kPerRound));
  for (TPValue* value : values) TPValue::Release(value);
  running.db.DeleteReadGroup(kGroup);
  DataBaseCall(running.db, [&] {
    store.reset();
    part.reset();
    return 0;
  });
  EXPECT_EQ(running.db.State.load(), HDB::dsClosed);
  EXPECT_EQ(ChainLabels(path).size(), static_cast<size_t>(kRounds * kPerRound));
  FrameTest::ExpectGoodHdbFile(path);
}

}  // namespace
