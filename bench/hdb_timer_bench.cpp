// The timer's housekeeping: µs of one tick of a database with 0, 10,000 and 100,000 registered
// stores (clean, so the flush schedule snapshots and walks them but saves none), on a tick of the
// flush schedule and on a plain tick; and µs of the trigger check of 100 write groups with
// time-of-day triggers. The database's thread does not run: the benchmark plays it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "BenchCachedStore.h"
#include "HDB/Engine/THDBCachedDataObject.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace {

constexpr int64_t kHourNs = 3'600'000'000'000;
// Tick numbers before a flush-schedule tick (21 mod 25, no cache pressure) and a plain one.
constexpr uint32_t kBeforeFlushTick = 20;
constexpr uint32_t kBeforePlainTick = 6;

using BenchSupport::BenchStore;

class TimerDataBase : public HDB::TPWriteDataBase {
 public:
  TimerDataBase() : TPWriteDataBase(1) {}
  ~TimerDataBase() override { EndAndWait(); }

  void TickAfter(uint32_t tick) {
    TickCount = tick;
    TimerEvent();
  }
  using TPWriteDataBase::CheckAllTriggers;
};

void BM_Tick(benchmark::State& state) {
  HDB::HDBCacheSize = 1u << 31;
  HDB::HDBValueMemory = 0;
  TimerDataBase db;
  std::vector<std::unique_ptr<BenchStore>> stores;
  for (int64_t i = 0; i < state.range(0); ++i) stores.push_back(std::make_unique<BenchStore>(&db));
  const uint32_t before = state.range(1) != 0 ? kBeforeFlushTick : kBeforePlainTick;
  for (auto _ : state) db.TickAfter(before);
  stores.clear();
}

BENCHMARK(BM_Tick)
    ->ArgNames({"stores", "flush"})
    ->ArgsProduct({{0, 10000, 100000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);

void BM_TriggerCheck(benchmark::State& state) {
  TimerDataBase db;
  db.State = HDB::dsOpen;
  db.StoringAllowed = true;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int64_t id = db.CreateWriteGroup(0, 3, 0);
    HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(id);
    group->Lock();
    group->AddChannel(0x3500000000000001 + 2 * i);
    group->AddChannel(0x3500000000000002 + 2 * i);
    group->StartTrigger = {1, TPUTCTime::ZeroTime().PlusNs(8 * kHourNs), 0};
    group->StopTrigger = {1, TPUTCTime::ZeroTime().PlusNs(17 * kHourNs), 0};
    group->UnlockQuiet();
    Client::TPChannelGroup::Release(group);
    db.StartStorage(id, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false);
    // The first buffer handed over makes the group's trigger entry.
    Common::TPValueBuffer empty;
    db.AddValueBuffer(&empty, id);
  }
  for (auto _ : state) db.CheckAllTriggers();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_TriggerCheck)->ArgNames({"groups"})->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
