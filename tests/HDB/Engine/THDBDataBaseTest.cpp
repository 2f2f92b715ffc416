#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"
#include "HDB/Engine/THDBGlobals.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;

constexpr int64_t kNoArgument = 0;

TEST(DataBase, NewObjectHasItsDefaultsAndEmptyTables) {
  TestDataBase db(0x1234);
  EXPECT_EQ(db.GetDataBaseId(), 0x1234);
  EXPECT_EQ(db.State.load(), HDB::dsClosed);
  EXPECT_FALSE(db.Initialized.load());
  EXPECT_EQ(db.FileVersionNow(), 21);
  EXPECT_EQ(db.BeginSearchPartsNow(), 2);
  EXPECT_EQ(db.MeanPrecisionNow(), 5);
  EXPECT_EQ(db.MeanFilePrecisionNow(), 7);
  EXPECT_EQ(db.SourcePrecisionNow(), 1);
  EXPECT_EQ(db.FirstLockName(), "DataBase");
  EXPECT_TRUE(db.AllTablesEmpty());
  EXPECT_FALSE(db.HasWorkers());
}

// The channel count of the first write group, with and without the lock "DataBase" held; the
// database gives its reference of the group back when it goes.
TEST(DataBase, WriteChannelCountIsThatOfTheFirstWriteGroup) {
  auto* group = new Client::TPChannelGroup(0x77, false, 1, 1, 21);
  group->Lock();
  for (const int64_t channel : {11, 12, 13}) group->AddChannel(channel);
  group->Unlock();
  group->RefCount.fetch_add(1);  // the test's own
  {
    TestDataBase db(1);
    EXPECT_EQ(db.GetWriteChannelCount(false), 0);
    db.AddWriteGroup(group);
    EXPECT_EQ(db.GetWriteChannelCount(false), 3);
    HDB::TPLockHold hold(db.GetDataBaseLock());
    EXPECT_EQ(db.GetWriteChannelCount(true), 3);
  }
  EXPECT_EQ(group->RefCount.load(), 1);
  Client::TPChannelGroup::Release(group);
}

// Whether any write group holds a channel.
TEST(DataBase, WriteChannelCheckAsksEveryWriteGroup) {
  TestDataBase db(1);
  const int64_t channels[] = {11, 12, 21, 99};
  for (const int64_t channel : channels) EXPECT_FALSE(db.CheckWriteChannel(&channel)) << channel;
  const std::vector<std::vector<int64_t>> groups{{11, 12}, {21}};
  for (size_t g = 0; g < groups.size(); ++g) {
    auto* group = new Client::TPChannelGroup(0x70 + static_cast<int64_t>(g), false, 1, 1, 21);
    group->Lock();
    for (const int64_t channel : groups[g]) group->AddChannel(channel);
    group->Unlock();
    db.AddWriteGroup(group);
  }
  for (const int64_t channel : channels) EXPECT_EQ(db.CheckWriteChannel(&channel), channel != 99) << channel;
}

// A file object that counts the garbage collections it is asked for and tells when it goes.
class CountingFileObject : public HDB::TPFileObject {
 public:
  explicit CountingFileObject(std::atomic<bool>& gone) : gone_(gone) {}
  ~CountingFileObject() override { gone_ = true; }
  void ReleaseIdleObjects() override { ++releases; }
  int releases = 0;

 private:
  std::atomic<bool>& gone_;
};

// The garbage collection of a single-file database goes to its data file, that of a
// multi-part one does not; the database deletes a data file it still holds.
TEST(DataBase, GarbageCollectionOfASingleFileGoesToItsDataFile) {
  std::atomic<bool> gone{false};
  {
    TestDataBase db(1);
    db.GarbageCollection();
    auto* file = new CountingFileObject(gone);
    db.DataFile = file;
    db.GarbageCollection();
    db.GarbageCollection();
    EXPECT_EQ(file->releases, 2);
    db.SetMultiPart(true);
    db.GarbageCollection();
    EXPECT_EQ(file->releases, 2);
    EXPECT_FALSE(gone.load());
  }
  EXPECT_TRUE(gone.load());
}

TEST(DataBase, IdZeroAsksForANewId) {
  TestDataBase first(0);
  TestDataBase second(0);
  EXPECT_NE(first.GetDataBaseId(), 0);
  EXPECT_NE(second.GetDataBaseId(), 0);
  EXPECT_NE(first.GetDataBaseId(), second.GetDataBaseId());
}

TEST(DataBase, ObjectsChargeTheProcessCountersWhileTheyExist) {
  const int64_t memory = HDB::HDBObjectMemory.load();
  const int64_t count = HDB::HDBDataBaseCount.load();
  EngineTest::MakeProcessWideObjects();
  const size_t locks = CriticalSectionCount();
  {
    std::vector<std::unique_ptr<TestDataBase>> dataBases;
    for (int i = 0; i < 3; ++i) dataBases.push_back(std::make_unique<TestDataBase>(i + 1));
    EXPECT_EQ(HDB::HDBObjectMemory.load(), memory + 3 * HDB::TPHistoricalDataBase::kObjectMemoryCharge);
    EXPECT_EQ(HDB::HDBDataBaseCount.load(), count + 3);
    EXPECT_EQ(CriticalSectionCount(), locks + 3 * 5);
  }
  EXPECT_EQ(HDB::HDBObjectMemory.load(), memory);
  EXPECT_EQ(HDB::HDBDataBaseCount.load(), count);
  EXPECT_EQ(CriticalSectionCount(), locks);
}

// Ordered loads: load n waits for load n - L, L = min(HDBMaxAsyncCommands, 64).
struct RingCase {
  const char* title;
  int32_t limit;
  int chains;  // L
};

class OrderedLoads : public testing::TestWithParam<RingCase> {};

TEST_P(OrderedLoads, EachLoadWaitsForTheOneLChainsBefore) {
  const RingCase& c = GetParam();
  const int32_t saved = HDB::HDBMaxAsyncCommands.exchange(c.limit);
  TestDataBase db(1);
  constexpr int kLoads = 200;
  constexpr int kFirstId = 100;  // any positive IDs will do: the ring only keeps them
  for (int n = 0; n < kLoads; ++n) {
    const int expected = n < c.chains ? 0 : kFirstId + n - c.chains;
    ASSERT_EQ(db.GetOrderedLoadTicketId(), expected) << c.title << ", load " << n;
    db.SetOrderedLoadTicketId(kFirstId + n);
  }
  HDB::HDBMaxAsyncCommands = saved;
}

INSTANTIATE_TEST_SUITE_P(DataBase, OrderedLoads,
                         testing::Values(RingCase{"one chain", 1, 1}, RingCase{"eight chains", 8, 8},
                                         RingCase{"at most 64 chains", 100, 64},
                                         RingCase{"a limit below 1 is one chain", 0, 1}));

TEST(DataBase, OrderedLoadRingTakesOnlyTicketIdsAndFollowsALoweredLimit) {
  const int32_t saved = HDB::HDBMaxAsyncCommands.exchange(64);
  TestDataBase db(1);
  db.SetOrderedLoadTicketId(-101);
  db.SetOrderedLoadTicketId(0);
  EXPECT_EQ(db.OrderedLoadPosition(), 0);
  EXPECT_EQ(db.GetOrderedLoadTicketId(), 0);
  db.SetOrderedLoadPosition(30);
  HDB::HDBMaxAsyncCommands = 8;
  db.SetOrderedLoadTicketId(5);
  EXPECT_EQ(db.OrderedLoadPosition(), 7);  // 31 mod 8
  HDB::HDBMaxAsyncCommands = saved;
}

// A store of no size that the cache never sees busy.
class TestStore : public FakeStore {
 public:
  explicit TestStore(HDB::TPHistoricalDataBase* db) : FakeStore(db, "store", HDB::TPCacheSide::Mean, 0, 0) {}
};

TEST(DataBase, CachedObjectsAreRegisteredOnce) {
  TestDataBase db(1);
  const size_t listed = [] {
    HDB::TPLockHold hold(HDB::HDBCacheLock());
    return HDB::CachedDataObjects().size();
  }();
  {
    TestStore store(&db);
    EXPECT_TRUE(db.IsRegistered(&store));
    EXPECT_NE(store.RegistrationSerial(), 0u);
    EXPECT_FALSE(db.AddCachedDataObject(&store));
    HDB::TPLockHold hold(HDB::HDBCacheLock());
    EXPECT_EQ(HDB::CachedDataObjects().size(), listed + 1);
  }
  TestStore other(&db);
  EXPECT_TRUE(db.DelCachedDataObject(&other));
  EXPECT_FALSE(db.DelCachedDataObject(&other));
  EXPECT_FALSE(db.IsRegistered(&other));
}

// A class laid out before the store's bases, so that its cached-object base does not start
// at the object's address.
struct LeadingPart {
  virtual ~LeadingPart() = default;
  int64_t padding = 0;
};

// A store with a step of an intermediate class of its own.
class StepStore : public FakeStore {
 public:
  StepStore(HDB::TPHistoricalDataBase* db, Journal& journal)
      : FakeStore(db, "stepping", HDB::TPCacheSide::Mean, 0, 0), journal_(journal) {}
  int BaseStep(int previous, SPCommandTicket*, int64_t) {
    journal_.Add("store:" + std::to_string(previous));
    return previous;
  }

 private:
  Journal& journal_;
};

// The most-derived store, with a step of its own.
class OffsetStore : public LeadingPart, public StepStore {
 public:
  using StepStore::StepStore;
  int OwnStep(int previous, SPCommandTicket* ticket, int64_t argument) { return BaseStep(previous, ticket, argument); }
};

// Restores the development checks at the end of the scope.
class SavedDevelopmentChecks {
 public:
  SavedDevelopmentChecks() : saved_(HDB::HDBDevelopmentChecks.load()) {}
  ~SavedDevelopmentChecks() { HDB::HDBDevelopmentChecks = saved_; }
  SavedDevelopmentChecks(const SavedDevelopmentChecks&) = delete;
  SavedDevelopmentChecks& operator=(const SavedDevelopmentChecks&) = delete;

 private:
  const bool saved_;
};

struct LeaveCase {
  const char* why;
  bool ownStep;         // the step is of the most-derived class, else of an intermediate one
  bool leaves;          // the store's destructor leaves the database, else the base's does
  bool checks;          // HDBDevelopmentChecks
  size_t errorLines;    // "destroyed without LeaveDataBase"
};

class LeavingStores : public testing::TestWithParam<LeaveCase> {};

// Whichever class's step a ticket binds and whichever destructor leaves the database, the
// store's tickets are filed under its cached-object base and end when it goes; only the
// development checks report a store that left it to the base.
TEST_P(LeavingStores, EndTheTicketsOfEveryStepOfTheStore) {
  const LeaveCase& c = GetParam();
  SavedDevelopmentChecks saved;
  HDB::HDBDevelopmentChecks = c.checks;
  TestSupport::ScopedRecordingLog log;
  TestDataBase db(1);
  Journal journal;
  JournalStep after(journal, "after");
  auto store = std::make_unique<OffsetStore>(&db, journal);
  const HDB::TPCachedDataObject* base = store.get();
  ASSERT_NE(static_cast<const void*>(base), static_cast<const void*>(store.get()));
  int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  const TPCommandClosure step = c.ownStep ? HDB::CommandStep<&OffsetStore::OwnStep>(store.get())
                                          : HDB::CommandStep<&StepStore::BaseStep>(store.get());
  const int ticket = db.CreateCommand(gate, 0, step, &kNoArgument);
  db.CreateCommand(ticket, 0, after.Closure(), &kNoArgument);
  EXPECT_EQ(db.IndexEntries(base), 1u) << c.why;
  store->leavesDataBase = c.leaves;
  store.reset();
  EXPECT_EQ(db.IndexEntries(base), 0u) << c.why;
  db.SetCommandDone(&gate);
  db.RunUntilIdle();
  EXPECT_EQ(journal.Text(), "after:0") << c.why;
  EXPECT_TRUE(db.AllTablesEmpty()) << c.why;
  char line[96];
  std::snprintf(line, sizeof line, "Cached object 0x%016lx destroyed without LeaveDataBase",
                reinterpret_cast<unsigned long>(base));
  EXPECT_EQ(log.Count(line), c.errorLines) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    DataBase, LeavingStores,
    testing::Values(LeaveCase{"own step, left by the store", true, true, true, 0},
                    LeaveCase{"intermediate step, left by the store", false, true, true, 0},
                    LeaveCase{"own step, left to the base", true, false, true, 1},
                    LeaveCase{"intermediate step, left to the base", false, false, true, 1},
                    LeaveCase{"left to the base without development checks", true, false, false, 0}));

struct UnloadCase {
  const char* title;
  bool modified;
  bool savePending;
  bool notLoaded;
  bool staleSerial;  // the request names an earlier registration of the address
  int unloads;
};

class UnloadRequests : public testing::TestWithParam<UnloadCase> {};

TEST_P(UnloadRequests, UnloadOnlyAnIdleLoadedObjectOfThisRegistration) {
  const UnloadCase& c = GetParam();
  TestDataBase db(1);
  TestStore store(&db);
  store.modified = c.modified;
  store.savePending = c.savePending;
  store.loaded = !c.notLoaded;
  store.UnloadRequested = true;
  uint64_t serial = store.RegistrationSerial();
  if (c.staleSerial) {
    db.DelCachedDataObject(&store);
    db.AddCachedDataObject(&store);
  }
  ASSERT_EQ(db.Post(HDB::HDB_MSG_UNLOAD_OBJECT, reinterpret_cast<uintptr_t>(&store), static_cast<intptr_t>(serial)),
            0);
  db.ExecuteOnWakeUp();  // takes unload requests before anything else
  EXPECT_EQ(store.unloads.load(), c.unloads) << c.title;
  EXPECT_EQ(store.UnloadRequested.load(), c.staleSerial) << c.title;
}

INSTANTIATE_TEST_SUITE_P(DataBase, UnloadRequests,
                         testing::Values(UnloadCase{"idle", false, false, false, false, 1},
                                         UnloadCase{"modified", true, false, false, false, 0},
                                         UnloadCase{"saving", false, true, false, false, 0},
                                         UnloadCase{"not loaded", false, false, true, false, 0},
                                         UnloadCase{"registered anew meanwhile", false, false, false, true, 0}));

TEST(DataBase, UnloadRequestForAnObjectGoneIsIgnored) {
  TestDataBase db(1);
  uintptr_t address = 0;
  uint64_t serial = 0;
  {
    TestStore store(&db);
    address = reinterpret_cast<uintptr_t>(&store);
    serial = store.RegistrationSerial();
  }
  TPThreadMessage message{HDB::HDB_MSG_UNLOAD_OBJECT, address, static_cast<intptr_t>(serial)};
  bool handled = false;
  db.HandleThreadMessage(message, handled);
  EXPECT_TRUE(handled);
}

}  // namespace
