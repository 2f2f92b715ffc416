// The timer's flush schedule and idle unload over fake stores, on a database whose thread the
// test plays.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/EngineTestSupport.h"

namespace {

using EngineTest::FakeStore;
using HDB::TPCacheSide;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kNow = 1'000'000 * kSecond;

class ScheduleDataBase : public HDB::TPWriteDataBase {
 public:
  ScheduleDataBase() : TPWriteDataBase(1) { LastTimerTime = kNow; }
  ~ScheduleDataBase() override { EndAndWait(); }

  using TPWriteDataBase::FlushSchedule;
  using TPWriteDataBase::SaveChainTicketId;
  using TPWriteDataBase::UnloadIdleObjects;

  // The stores in the order the passes walk them.
  std::vector<HDB::TPCachedDataObject*> WalkOrder() {
    HDB::TPLockHold hold(HDB::HDBCacheLock());
    std::vector<HDB::TPCachedDataObject*> order;
    for (const auto& [object, entry] : CachedObjectMap) order.push_back(object);
    return order;
  }
  // Runs and prunes the tickets the saves made.
  void RunTickets() {
    while (ExecuteOnWakeUp()) {
    }
  }
  bool TicketLive(int id) {
    HDB::TPLockHold hold(CommandLock);
    return FindTicket(id) != nullptr;
  }
};

// The tuning values the passes read, restored at the end.
class SavedTuning {
 public:
  SavedTuning()
      : dirty_(HDB::HDBSaveDirtyTime.load()),
        idle_(HDB::HDBSaveIdleTime.load()),
        unload_(HDB::HDBUnloadIdleTime.load()),
        async_(HDB::HDBMaxAsyncCommands.load()) {}
  ~SavedTuning() {
    HDB::HDBSaveDirtyTime = dirty_;
    HDB::HDBSaveIdleTime = idle_;
    HDB::HDBUnloadIdleTime = unload_;
    HDB::HDBMaxAsyncCommands = async_;
  }

 private:
  const uint32_t dirty_;
  const uint32_t idle_;
  const uint32_t unload_;
  const int32_t async_;
};

std::unique_ptr<FakeStore> Store(ScheduleDataBase& db, const std::string& name, int64_t key = 0) {
  auto store = std::make_unique<FakeStore>(&db, name, TPCacheSide::Value, 0, kNow);
  store->modified = true;
  store->fileOrderKey = key;
  return store;
}

// A growing store that keeps changing: `firstAgo` since its first change, `lastAgo` since its
// last.
void Growing(FakeStore& store, int64_t firstAgo, int64_t lastAgo) {
  store.growing = true;
  store.firstChange = kNow - firstAgo;
  store.lastChange = kNow - lastAgo;
}

struct GrowingCase {
  int64_t firstAgo;
  int64_t lastAgo;
  int32_t pendingSaves;
  bool due;
};

class GrowingStore : public testing::TestWithParam<GrowingCase> {};

// A growing store waits 10 s after its last change or until its dirty age; 513 pending saves
// against 64 async commands and 100 write channels (threshold 512) double the ages.
TEST_P(GrowingStore, IsDueAfterTenQuietSecondsOrItsDirtyAge) {
  const GrowingCase& c = GetParam();
  SavedTuning saved;
  HDB::HDBMaxAsyncCommands = 64;
  ScheduleDataBase db;
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(db.CreateWriteGroup(0, 3, 0));
  group->Lock();
  for (int64_t channel = 1; channel <= 100; ++channel) group->AddChannel(channel);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  ASSERT_EQ(db.GetWriteChannelCount(false), 100);
  db.PendingContainerSaves = c.pendingSaves;
  auto store = Store(db, "growing");
  Growing(*store, c.firstAgo, c.lastAgo);
  db.FlushSchedule();
  EXPECT_EQ(store->savedAfter.size(), c.due ? 1u : 0u)
      << c.firstAgo / kSecond << " s / " << c.lastAgo / kSecond << " s, pending " << c.pendingSaves;
  db.PendingContainerSaves = 0;
}

INSTANTIATE_TEST_SUITE_P(FlushSchedule, GrowingStore,
                         testing::Values(GrowingCase{60 * kSecond, 9 * kSecond, 0, false},
                                         GrowingCase{60 * kSecond, 11 * kSecond, 0, true},
                                         GrowingCase{60 * kSecond, 10 * kSecond, 0, false},
                                         GrowingCase{91 * kSecond, 1 * kSecond, 0, true},
                                         GrowingCase{90 * kSecond, 1 * kSecond, 0, false},
                                         GrowingCase{100 * kSecond, 1 * kSecond, 512, true},
                                         GrowingCase{100 * kSecond, 1 * kSecond, 513, false},
                                         GrowingCase{181 * kSecond, 1 * kSecond, 513, true}));

// Due stores are saved in ascending key order, each waiting for the save before it; the next
// pass chains to the last save while its ticket lives, and to nothing once it has ended.
TEST(FlushSchedule, SavesRunInFileOrderEachWaitingForThePrevious) {
  ScheduleDataBase db;
  auto seven = Store(db, "7", 7);
  auto three = Store(db, "3", 3);
  auto five = Store(db, "5", 5);
  db.FlushSchedule();
  ASSERT_EQ(three->savedAfter, std::vector<int>{0});
  ASSERT_EQ(five->savedAfter, three->saveTickets);
  ASSERT_EQ(seven->savedAfter, five->saveTickets);
  EXPECT_GT(seven->saveTickets[0], 0);
  EXPECT_EQ(db.SaveChainTicketId, seven->saveTickets[0]);

  db.FlushSchedule();
  EXPECT_EQ(three->savedAfter[1], seven->saveTickets[0]) << "chained to the last pass";

  db.RunTickets();
  ASSERT_FALSE(db.TicketLive(db.SaveChainTicketId));
  db.FlushSchedule();
  EXPECT_EQ(three->savedAfter[2], 0) << "an ended ticket is no wait";
}

// Unmodified and save-pending stores are never queued, however old their change; with nothing
// due the chain keeps its ticket.
TEST(FlushSchedule, OnlyModifiedStoresWithoutAPendingSaveAreQueued) {
  ScheduleDataBase db;
  auto clean = Store(db, "clean");
  clean->modified = false;
  auto pending = Store(db, "pending");
  pending->savePending = true;
  pending->firstChange = kNow - 1000 * kSecond;
  pending->lastChange = kNow - 1000 * kSecond;
  const int kept = db.CreateCommand(0, 0, {}, nullptr);
  ASSERT_GT(kept, 0);
  db.SaveChainTicketId = kept;
  for (int pass = 0; pass < 3; ++pass) db.FlushSchedule();
  EXPECT_TRUE(clean->savedAfter.empty());
  EXPECT_TRUE(pending->savedAfter.empty());
  EXPECT_EQ(db.SaveChainTicketId, kept);
}

// A store that a save ends after the snapshot is skipped.
TEST(FlushSchedule, AStoreEndedDuringThePassIsSkipped) {
  ScheduleDataBase db;
  auto first = Store(db, "first", 1);
  auto second = Store(db, "second", 2);
  auto third = Store(db, "third", 3);
  first->onSave = [&] { second.reset(); };
  db.FlushSchedule();
  EXPECT_EQ(first->savedAfter.size(), 1u);
  ASSERT_EQ(third->savedAfter.size(), 1u);
  EXPECT_EQ(third->savedAfter[0], first->saveTickets[0]);
}

struct StaggerCase {
  const char* title;
  uint32_t dirtyTime;
  // Seconds since the first change of the growing stores (0: a store that is not growing),
  // in walk order, and whether each is due.
  std::vector<int64_t> firstAgo;
  std::vector<bool> due;
};

void PrintTo(const StaggerCase& c, std::ostream* out) { *out << c.title; }

class Stagger : public testing::TestWithParam<StaggerCase> {};

// Over the due stores of a pass the dirty test is shifted by 0, +5 s, -5 s, 0, ...; not at all
// for a dirty age of 30 s or less.
TEST_P(Stagger, ShiftsTheDirtyTestOfTheStoresThatFollow) {
  const StaggerCase& c = GetParam();
  SavedTuning saved;
  HDB::HDBSaveDirtyTime = c.dirtyTime;
  ScheduleDataBase db;
  std::vector<std::unique_ptr<FakeStore>> stores;
  for (size_t i = 0; i < c.firstAgo.size(); ++i) stores.push_back(Store(db, std::to_string(i)));
  const std::vector<HDB::TPCachedDataObject*> order = db.WalkOrder();
  for (size_t i = 0; i < order.size(); ++i) {
    FakeStore& store = *static_cast<FakeStore*>(order[i]);
    if (c.firstAgo[i] != 0) Growing(store, c.firstAgo[i] * kSecond, kSecond);
  }
  db.FlushSchedule();
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(!static_cast<FakeStore*>(order[i])->savedAfter.empty(), c.due[i]) << c.title << ": store " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FlushSchedule, Stagger,
    testing::Values(
        // due 0 (stagger 0 -> +5), 86 + 5 > 90 (-> -5), 94 - 5 not, due 0 (-> 0), 90 + 0 not, 91 (-> +5).
        StaggerCase{"dirty age 90", 90, {0, 86, 94, 0, 90, 91}, {true, true, false, true, false, true}},
        StaggerCase{"dirty age 30", 30, {0, 27, 31, 0, 30}, {true, false, true, true, false}}));

// The idle unload gives back every store not busy and last accessed more than the idle time
// before the tick.
TEST(FlushSchedule, IdleUnloadTakesStoresAccessedBeforeTheLimit) {
  SavedTuning saved;
  HDB::HDBUnloadIdleTime = 60;
  ScheduleDataBase db;
  auto old = Store(db, "old");
  old->lastAccess = kNow - 61 * kSecond;
  auto busy = Store(db, "busy");
  busy->lastAccess = kNow - 61 * kSecond;
  busy->busy = true;
  auto atLimit = Store(db, "at limit");
  atLimit->lastAccess = kNow - 60 * kSecond;
  db.UnloadIdleObjects();
  EXPECT_EQ(old->unloads.load(), 1);
  EXPECT_EQ(busy->unloads.load(), 0);
  EXPECT_EQ(atLimit->unloads.load(), 0);
}

}  // namespace
