#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HDB/Engine/THDBCacheCheck.h"
#include "support/EngineTestSupport.h"

namespace {

using namespace EngineTest;
using HDB::TPCacheSide;

constexpr uint32_t k32MiB = 33554432;
constexpr uint32_t k100MiB = 104857600;

// The engine objects' memory set for a scope.
class ObjectMemory {
 public:
  explicit ObjectMemory(int64_t bytes) : saved_(HDB::HDBObjectMemory.exchange(bytes)) {}
  ~ObjectMemory() { HDB::HDBObjectMemory = saved_; }

 private:
  const int64_t saved_;
};

std::string Join(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// --- Marks. The products are formed as the rule states them: in double from the
// single-precision shares and factor, then truncated.

struct MarksCase {
  const char* title;
  uint32_t cacheSize;
  int64_t objectMemory;
  int64_t budget;
  bool severe;
  int64_t addedThreshold;
  float factor;
};

void PrintTo(const MarksCase& c, std::ostream* out) { *out << c.title; }

class CacheMarks : public testing::TestWithParam<MarksCase> {};

TEST_P(CacheMarks, FollowFromTheBudgetSharesAndFactor) {
  const MarksCase& c = GetParam();
  const HDB::SPCacheMarks marks = HDB::ComputeCacheMarks(c.cacheSize, c.objectMemory);
  EXPECT_EQ(marks.Budget, c.budget) << c.title;
  EXPECT_EQ(marks.Severe, c.severe) << c.title;
  EXPECT_EQ(marks.AddedThreshold, c.addedThreshold) << c.title;
  EXPECT_EQ(marks.Factor, c.factor) << c.title;
  const double budget = static_cast<double>(c.budget);
  const double factor = c.factor;
  const auto valueHigh = static_cast<int64_t>((1.0 - static_cast<double>(0.4f)) * budget);
  const auto meanHigh = static_cast<int64_t>((1.0 - static_cast<double>(0.6f)) * budget);
  EXPECT_EQ(marks.ValueHigh, valueHigh) << c.title;
  EXPECT_EQ(marks.MeanHigh, meanHigh) << c.title;
  EXPECT_EQ(marks.ValueLow, static_cast<int64_t>(static_cast<double>(valueHigh) * factor)) << c.title;
  EXPECT_EQ(marks.MeanLow, static_cast<int64_t>(static_cast<double>(meanHigh) * factor)) << c.title;
  EXPECT_EQ(marks.ValueUnloadLimit, static_cast<int64_t>(budget * static_cast<double>(0.6f) * factor)) << c.title;
  EXPECT_EQ(marks.MeanUnloadLimit, static_cast<int64_t>(budget * static_cast<double>(0.4f) * factor)) << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Cache, CacheMarks,
    testing::Values(MarksCase{"32 MiB: the factor keeps the marks 4 MiB times the share apart", k32MiB, 0, k32MiB,
                              false, 524288, 0.875f},
                    MarksCase{"100 MiB: a 64th of the budget is reported before a check", k100MiB, 0, k100MiB,
                              false, 1638400, static_cast<float>(1.0 - 4194304.0 / k100MiB)},
                    MarksCase{"16 MiB: the factor is 0.85", 16777216, 0, 16777216, false, 262144, 0.85f},
                    MarksCase{"the engine objects' memory leaves the budget", k32MiB, 1048576, 32505856, false,
                              507904, 0.870967746f},
                    MarksCase{"a third of the limit is not yet severe", k32MiB, 11184810, 22369622, false, 349525,
                              0.85f},
                    MarksCase{"above a third it is", k32MiB, 11184811, 22369621, true, 349525, 0.85f},
                    MarksCase{"objects at the limit: no budget, severe, all marks 0", k32MiB, k32MiB, 0, true, 0,
                              0.85f}));

TEST(CacheMarks, ThoseOf32MiBAsStated) {
  const HDB::SPCacheMarks marks = HDB::ComputeCacheMarks(k32MiB, 0);
  EXPECT_EQ(marks.ValueHigh, 20132659);
  EXPECT_EQ(marks.ValueUnloadLimit, 17616077);
  EXPECT_EQ(marks.Factor, 0.875f);
}

// --- Reports of added bytes.

TEST(CacheCheck, ReportsGatherUntilASixtyFourthOfTheBudgetAndThenCheck) {
  SavedCacheValues saved;
  ObjectMemory objects(0);
  HDB::HDBCacheSize = k100MiB;
  HDB::HDBValueMemory = 0;
  HDB::HDBMeanMemory = 0;
  HDB::HDBCacheAddedBytes = 0;
  HDB::HDBCacheCheckCount = 5;
  HDB::TPHistoricalDataBase::CheckCache(1048576, false);
  EXPECT_EQ(HDB::HDBCacheAddedBytes.load(), 1048576u);  // returned before the lock
  HDB::TPHistoricalDataBase::CheckCache(1048576, false);
  EXPECT_EQ(HDB::HDBCacheAddedBytes.load(), 0u);  // 2,097,152 >= 1,638,400: the check went on
  EXPECT_EQ(HDB::HDBCacheCheckCount.load(), 5);   // counted are only checks without bytes
  HDB::TPHistoricalDataBase::CheckCache(0, false);
  EXPECT_EQ(HDB::HDBCacheCheckCount.load(), 6);
}

TEST(CacheCheck, SevereCaseChecksAtEveryReport) {
  SavedCacheValues saved;
  ObjectMemory objects(k100MiB / 2);
  HDB::HDBCacheSize = k100MiB;
  HDB::HDBCacheAddedBytes = 0;
  HDB::TPHistoricalDataBase::CheckCache(1, false);
  EXPECT_EQ(HDB::HDBCacheAddedBytes.load(), 0u);
}

TEST(CacheCheck, ACheckFindingThePassLockTakenReturnsAndKeepsTheBytes) {
  SavedCacheValues saved;
  ObjectMemory objects(0);
  HDB::HDBCacheSize = k100MiB;
  HDB::HDBCacheAddedBytes = 0;
  HDB::HDBCacheCheckCount = 0;
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    HDB::TPLockHold hold(HDB::HDBCacheLock());
    held = true;
    WaitUntil([&] { return release.load(); });
  });
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  HDB::TPHistoricalDataBase::CheckCache(2097152, false);
  HDB::TPHistoricalDataBase::CheckCache(0, false);
  EXPECT_EQ(HDB::HDBCacheAddedBytes.load(), 2097152u);
  EXPECT_EQ(HDB::HDBCacheCheckCount.load(), 0);
  release = true;
  holder.join();
}

// --- Passes over the stores of three running databases A, B and C and of a database D
// without a thread. A runs the check; B and C are held in a done step meanwhile, so that the
// unload requests posted to them stay queued for the test to take.

enum : int { A, B, C, D };

struct StoreRow {
  const char* name;
  int db;
  TPCacheSide side;
  int64_t lastAccess;
  int64_t size;
  bool busy = false;
  bool pendingReads = false;
  int busyFromQuestion = 0;  // 2: idle when the pass sorts, busy when its walk comes to it
  bool requested = false;    // an unload request is already pending
};

struct PassCase {
  const char* title;
  int64_t objectMemory;
  int64_t valueMemory;
  int64_t meanMemory;
  uint32_t addedBytes;
  int32_t checkCount;
  std::vector<StoreRow> stores;  // in the order they register
  const char* listOrder;         // the list afterwards
  const char* unloaded;          // by A, in this order
  const char* postedToB;         // the unload requests queued for B, oldest first
  const char* postedToC;
  const char* flagged;           // unload requested afterwards
};

constexpr TPCacheSide V = TPCacheSide::Value;
constexpr TPCacheSide M = TPCacheSide::Mean;
constexpr int64_t MB = 1000000;

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.title; }

// x2 turns busy after the sort.
const std::vector<StoreRow> kTurningBusy = {{"x1", A, V, 1, 100000, true},
                                            {"x2", B, M, 2, 100000, false, false, 2},
                                            {"x3", A, V, 3, 100000},
                                            {"x4", C, V, 4, 100000}};

class CachePasses : public testing::TestWithParam<PassCase> {};

TEST_P(CachePasses, TakeIdleObjectsLeastRecentlyUsedFirst) {
  const PassCase& c = GetParam();
  SavedCacheValues saved;
  HDB::HDBCacheSize = k32MiB;
  Running<> a(1);
  Running<> b(2);
  Running<> cc(3);
  TestDataBase d(4);
  HDB::TPHistoricalDataBase* const dataBases[] = {&a.db, &b.db, &cc.db, &d};
  Journal journal;
  std::vector<std::unique_ptr<FakeStore>> stores;
  std::map<const HDB::TPCachedDataObject*, std::string> names;
  for (const StoreRow& row : c.stores) {
    auto store = std::make_unique<FakeStore>(dataBases[row.db], row.name, row.side, row.size, row.lastAccess);
    store->busy = row.busy;
    store->pendingReads = row.pendingReads;
    store->busyFromQuestion = row.busyFromQuestion;
    store->UnloadRequested = row.requested;
    store->onUnload = [&journal, name = std::string(row.name)] { journal.Add(name); };
    names[store.get()] = row.name;
    stores.push_back(std::move(store));
  }
  auto namesOf = [&](const std::vector<HDB::TPCachedDataObject*>& objects) {
    std::vector<std::string> taken;
    for (const HDB::TPCachedDataObject* object : objects) taken.push_back(names[object]);
    return Join(taken);
  };
  HDB::HDBValueMemory = c.valueMemory;
  HDB::HDBMeanMemory = c.meanMemory;
  HDB::HDBCacheAddedBytes = 0;
  HDB::HDBCacheCheckCount = c.checkCount;
  std::string postedToB;
  std::string postedToC;
  {
    ThreadGate holdB(b.db);
    ThreadGate holdC(cc.db);
    {
      ObjectMemory objects(c.objectMemory);
      ASSERT_TRUE(RunOnDataBaseThread(a.db, [&] { HDB::TPHistoricalDataBase::CheckCache(c.addedBytes, false); }));
    }
    postedToB = namesOf(b.db.TakeUnloadRequests());
    postedToC = namesOf(cc.db.TakeUnloadRequests());
  }
  std::vector<std::string> listed;
  {
    HDB::TPLockHold hold(HDB::HDBCacheLock());
    for (HDB::TPCachedDataObject* object : HDB::CachedDataObjects()) {
      if (names.count(object) != 0) listed.push_back(names[object]);
    }
  }
  std::vector<std::string> flagged;
  for (const auto& store : stores) {
    if (store->UnloadRequested) flagged.push_back(store->name);
    if (store->unloads > 0) {
      EXPECT_EQ(store->unloadThread.load(), a.db.ThreadID()) << c.title << ": " << store->name;
    }
  }
  EXPECT_EQ(Join(listed), c.listOrder) << c.title;
  EXPECT_EQ(journal.Text(), c.unloaded) << c.title;
  EXPECT_EQ(postedToB, c.postedToB) << c.title;
  EXPECT_EQ(postedToC, c.postedToC) << c.title;
  EXPECT_EQ(Join(flagged), c.flagged) << c.title;
}

// With a 32 MiB budget: value high mark 20,132,659, low mark 17,616,076, unload limit
// 17,616,077; mean high mark 13,421,772, low mark 11,744,050, unload limit 11,744,051. A
// request to another thread raises the low mark and the unload limit of its side by the
// object's size.
INSTANTIATE_TEST_SUITE_P(
    Cache, CachePasses,
    testing::Values(
        // Walk: m1 is a mean object (mean memory within its limit), b1 requested (marks
        // +1 MB), a4 and a2 unloaded (value memory 19 MB), c1 requested (marks +1 MB); then
        // value memory is at the raised low mark. Pending reads sort after all idle objects,
        // busy ones last; a1 and a5 keep their order.
        PassCase{"value memory over its high mark",
                 0,
                 21 * MB,
                 5 * MB,
                 0,
                 1,
                 {{"a1", A, V, 50, MB},
                  {"a2", A, V, 20, MB},
                  {"a3", A, V, 0, MB, true},
                  {"a4", A, V, 15, MB},
                  {"b1", B, V, 10, MB},
                  {"b2", B, V, 40, MB},
                  {"m1", B, M, 1, MB},
                  {"c1", C, V, 30, MB},
                  {"c2", C, V, 2, MB, false, true},
                  {"a5", A, V, 50, MB}},
                 "m1 b1 a4 a2 c1 b2 a1 a5 c2 a3",
                 "a4 a2",
                 "b1",
                 "c1",
                 "b1 c1"},
        // Walk: v1 passed (value memory within its unload limit), ma1 unloaded (mean 12.5 MB),
        // d1's post fails but its size counts, mc0 requested, mb1 already requested: counted,
        // not posted again; then mean memory is at the raised low mark.
        PassCase{"mean memory over its high mark, value memory within its limit",
                 0,
                 10 * MB,
                 14 * MB,
                 0,
                 1,
                 {{"v1", A, V, 1, 2 * MB},
                  {"ma1", A, M, 5, 1500000},
                  {"d1", D, M, 6, 500000},
                  {"mc0", C, M, 7, 200000},
                  {"mb1", B, M, 8, MB, false, false, 0, true},
                  {"ma2", A, M, 9, MB}},
                 "v1 ma1 d1 mc0 mb1 ma2",
                 "ma1",
                 "",
                 "mc0",
                 "mc0 mb1"},
        // Object memory above a third of the limit: a quota of 9 / 8 + 1 = 2 idle objects of
        // either side. x2 turns busy after the sort: this walk passes it without using quota.
        PassCase{"severe case",
                 12 * MB,
                 100000,
                 0,
                 0,
                 0,
                 {{"x1", A, V, 1, 100000, true},
                  {"x2", B, M, 2, 100000, false, false, 2},
                  {"x3", A, V, 3, 100000},
                  {"x4", C, V, 4, 100000},
                  {"x5", A, M, 5, 100000},
                  {"x6", A, M, 6, 100000},
                  {"x7", B, M, 7, 100000},
                  {"x8", C, M, 8, 100000},
                  {"x9", A, V, 9, 100000}},
                 "x2 x3 x4 x5 x6 x7 x8 x9 x1",
                 "x3",
                 "",
                 "x4",
                 "x4"},
        // Budget 21,554,432, value low mark 10,992,760: the two requests (quota 2) raise it
        // above the value memory, so the walk ends with the quota.
        PassCase{"severe case, requested objects count as given back",
                 12 * MB,
                 10992760 + 150000,
                 0,
                 0,
                 1,
                 {{"y1", B, V, 1, 100000},
                  {"y2", C, V, 2, 100000},
                  {"y3", A, V, 3, 100000},
                  {"y4", A, M, 4, 100000},
                  {"y5", A, M, 5, 100000},
                  {"y6", A, M, 6, 100000},
                  {"y7", A, M, 7, 100000},
                  {"y8", A, M, 8, 100000},
                  {"y9", A, M, 9, 100000}},
                 "y1 y2 y3 y4 y5 y6 y7 y8 y9",
                 "",
                 "y1",
                 "y2",
                 "y1 y2"},
        PassCase{"severe case, a check taking count 17 stops at the object that turned busy",
                 12 * MB,
                 100000,
                 0,
                 0,
                 17,
                 kTurningBusy,
                 "x2 x3 x4 x1",
                 "",
                 "",
                 "",
                 ""},
        PassCase{"severe case, a check reporting bytes stops at the object that turned busy",
                 12 * MB,
                 100000,
                 0,
                 4096,
                 0,
                 kTurningBusy,
                 "x2 x3 x4 x1",
                 "",
                 "",
                 "",
                 ""},
        PassCase{"memory at the high marks: no pass",
                 0,
                 20132659,
                 13421772,
                 0,
                 0,
                 {{"p1", A, V, 30, MB}, {"p2", B, M, 10, MB}, {"p3", C, V, 20, MB}},
                 "p1 p2 p3",
                 "",
                 "",
                 "",
                 ""}));

TEST(CacheCheck, AStoreDestroyedByAnUnloadOfThePassIsLeftOutAndNoSecondPassStarts) {
  SavedCacheValues saved;
  ObjectMemory objects(0);
  HDB::HDBCacheSize = k32MiB;
  Running<> a(1);
  std::unique_ptr<FakeStore> first;
  std::unique_ptr<FakeStore> second;
  std::unique_ptr<FakeStore> third;
  ASSERT_TRUE(RunOnDataBaseThread(a.db, [&] {
    first = std::make_unique<FakeStore>(&a.db, "first", V, 1, MB);
    second = std::make_unique<FakeStore>(&a.db, "second", V, 2, MB);
    third = std::make_unique<FakeStore>(&a.db, "third", V, 3, MB);
  }));
  int32_t checksInside = -1;
  first->onUnload = [&] {
    second.reset();
    HDB::TPHistoricalDataBase::CheckCache(0, false);
    checksInside = HDB::HDBCacheCheckCount.load();
  };
  HDB::HDBValueMemory = 23 * MB;
  HDB::HDBCacheCheckCount = 0;
  ASSERT_TRUE(RunOnDataBaseThread(a.db, [&] { HDB::TPHistoricalDataBase::CheckCache(0, false); }));
  EXPECT_EQ(checksInside, 1);  // the inner check returned before counting
  EXPECT_EQ(first->unloads.load(), 1);
  EXPECT_EQ(third->unloads.load(), 1);
  ASSERT_TRUE(RunOnDataBaseThread(a.db, [&] {
    first.reset();
    third.reset();
  }));
}

}  // namespace
