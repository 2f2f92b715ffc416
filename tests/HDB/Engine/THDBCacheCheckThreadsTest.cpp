#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "support/EngineTestSupport.h"

namespace {

using namespace EngineTest;
using HDB::TPCacheSide;

constexpr int64_t kNoArgument = 0;

// One database's share of the load: stores that its thread loads one after another in done
// steps, each load reported to the cache check, with a store made and dropped now and then.
class Loader {
 public:
  static constexpr int kStores = 30;
  static constexpr int kRounds = 400;
  static constexpr int64_t kStoreSize = 65536;

  Loader(TestDataBase& db, uint32_t seed, std::atomic<int64_t>& clock) : db_(db), random_(seed), clock_(clock) {}

  void MakeStores() {
    for (int i = 0; i < kStores; ++i) {
      const TPCacheSide side = i % 3 == 0 ? TPCacheSide::Mean : TPCacheSide::Value;
      stores_.push_back(std::make_unique<FakeStore>(&db_, "s" + std::to_string(i), side, kStoreSize, 0));
      stores_.back()->loaded = false;
      stores_.back()->onUnload = [this] {
        if (HDB::InCachePass()) ++ownUnloads;
      };
    }
  }
  void DropStores() { stores_.clear(); }
  void Start() { Next(); }

  int Round(int, SPCommandTicket*, int64_t) {
    FakeStore& store = *stores_[random_() % stores_.size()];
    store.Load(++clock_);
    FakeStore& other = *stores_[random_() % stores_.size()];
    other.pendingReads = random_() % 4 == 0;
    other.busy = random_() % 8 == 0;
    if (rounds_ % 25 == 0) {
      FakeStore passing(&db_, "passing", TPCacheSide::Value, 0, clock_);
    }
    HDB::TPHistoricalDataBase::CheckCache(static_cast<uint32_t>(kStoreSize), rounds_ % 10 == 0);
    if (++rounds_ < kRounds) {
      Next();
    } else {
      done = true;
    }
    return 0;
  }

  // Memory of the loaded stores, by side.
  std::array<int64_t, 2> LoadedMemory() const {
    std::array<int64_t, 2> memory{};
    for (const auto& store : stores_) {
      if (store->loaded) memory[store->CacheSide() == TPCacheSide::Value ? 0 : 1] += store->size;
    }
    return memory;
  }
  int UnloadsByMessage() const {
    int count = 0;
    for (const auto& store : stores_) count += store->unloads;
    return count - ownUnloads;
  }

  std::atomic<bool> done{false};
  std::atomic<int> ownUnloads{0};

 private:
  void Next() { db_.CreateCommand(0, 0, HDB::CommandStep<&Loader::Round>(this), &kNoArgument); }

  TestDataBase& db_;
  std::minstd_rand random_;
  std::atomic<int64_t>& clock_;
  std::vector<std::unique_ptr<FakeStore>> stores_;
  int rounds_ = 0;  // the database thread only
};

TEST(CacheCheckThreads, FourDataBaseThreadsCheckTheCacheTogether) {
  SavedCacheValues saved;
  // 120 stores of 64 KiB against 4 MiB: well over the budget.
  HDB::HDBCacheSize = 4 * 1048576;
  HDB::HDBValueMemory = 0;
  HDB::HDBMeanMemory = 0;
  constexpr int kDataBases = 4;
  std::array<std::unique_ptr<Running<>>, kDataBases> dataBases;
  std::array<std::unique_ptr<Loader>, kDataBases> loaders;
  std::atomic<int64_t> clock{0};
  for (int i = 0; i < kDataBases; ++i) {
    dataBases[i] = std::make_unique<Running<>>(i + 1);
    loaders[i] = std::make_unique<Loader>(dataBases[i]->db, 17 + i, clock);
    ASSERT_TRUE(RunOnDataBaseThread(dataBases[i]->db, [&, i] { loaders[i]->MakeStores(); }));
  }
  for (auto& loader : loaders) loader->Start();
  for (auto& loader : loaders) ASSERT_TRUE(WaitUntil([&] { return loader->done.load(); }));

  std::array<int64_t, 2> loaded{};
  int ownUnloads = 0;
  int messageUnloads = 0;
  for (int i = 0; i < kDataBases; ++i) {
    // Requests still queued are handled first; the stores go on their own thread.
    ASSERT_TRUE(RunOnDataBaseThread(dataBases[i]->db, [] {}));
    const auto memory = loaders[i]->LoadedMemory();
    loaded[0] += memory[0];
    loaded[1] += memory[1];
    ownUnloads += loaders[i]->ownUnloads;
    messageUnloads += loaders[i]->UnloadsByMessage();
    ASSERT_TRUE(RunOnDataBaseThread(dataBases[i]->db, [&, i] { loaders[i]->DropStores(); }));
  }
  EXPECT_EQ(HDB::HDBValueMemory.load(), loaded[0]);
  EXPECT_EQ(HDB::HDBMeanMemory.load(), loaded[1]);
  // Whether a pass finds the own stores or those of other threads first depends on how the
  // threads interleave (a thread running alone finds only the others' stores oldest).
  EXPECT_GT(ownUnloads + messageUnloads, 0);
}

// An IO step of `registering` on the IO thread that registers a new store with the database
// once the pass is inside an unload, so that it waits for the cache lock the pass holds.
class RegisteringStep {
 public:
  RegisteringStep(TestDataBase& db, std::atomic<bool>& passInside) : db_(db), passInside_(passInside) {}

  int Register(int, SPCommandTicket*, int64_t) {
    started = true;
    WaitUntil([&] { return passInside_.load(); });
    made = std::make_unique<FakeStore>(&db_, "new", TPCacheSide::Value, 0, 0);
    registered = true;
    return 0;
  }

  std::atomic<bool> started{false};
  std::atomic<bool> registered{false};
  std::unique_ptr<FakeStore> made;  // read once registered is set

 private:
  TestDataBase& db_;
  std::atomic<bool>& passInside_;
};

// A store with an IO step.
class StoreWithStep : public FakeStore {
 public:
  using FakeStore::FakeStore;
  int Step(int previous, SPCommandTicket* ticket, int64_t argument) {
    return registering->Register(previous, ticket, argument);
  }
  RegisteringStep* registering = nullptr;
};

TEST(CacheCheckThreads, APassUnloadsItsOwnStoresWhileAStepWaitsToRegisterAndSkipsTheStoreOfThatStep) {
  SavedCacheValues saved;
  HDB::HDBCacheSize = 33554432;
  HDB::HDBValueMemory = 21000000;  // over the value high mark
  HDB::HDBCacheCheckCount = 0;     // the walk goes past busy stores
  Running<> running;
  TestDataBase& db = running.db;
  std::atomic<bool> passInside{false};
  RegisteringStep registering(db, passInside);
  std::unique_ptr<FakeStore> idle;
  std::unique_ptr<StoreWithStep> stepping;
  ASSERT_TRUE(RunOnDataBaseThread(db, [&] {
    idle = std::make_unique<FakeStore>(&db, "idle", TPCacheSide::Value, 1000000, 1);
    stepping = std::make_unique<StoreWithStep>(&db, "stepping", TPCacheSide::Value, 1000000, 2);
  }));
  stepping->registering = &registering;
  // The first unload of the pass lets the step go on and holds the pass until the step's
  // registration waits for the cache lock.
  std::atomic<bool> registrationWaited{false};
  idle->onUnload = [&] {
    passInside = true;
    registrationWaited = WaitUntil([] { return HDB::CacheLockWaiters() > 0; });
  };
  db.CreateCommand(0, 0, {}, &kNoArgument, HDB::CommandStep<&StoreWithStep::Step>(stepping.get()));
  ASSERT_TRUE(WaitUntil([&] { return registering.started.load(); }));
  ASSERT_TRUE(RunOnDataBaseThread(db, [] { HDB::TPHistoricalDataBase::CheckCache(0, false); }));
  ASSERT_TRUE(WaitUntil([&] { return registering.registered.load(); }));
  EXPECT_TRUE(registrationWaited.load());
  EXPECT_EQ(idle->unloads.load(), 1);
  EXPECT_EQ(stepping->unloads.load(), 0);  // its step was running
  EXPECT_TRUE(db.IsRegistered(registering.made.get()));
  ASSERT_TRUE(RunOnDataBaseThread(db, [&] {
    registering.made.reset();
    idle.reset();
    stepping.reset();
  }));
}

}  // namespace
