// The hand-over of values to a database: ns per value through AddValue for a plain group, a
// group with a tolerance band and a group with a storage interval, per value through
// AddValueBuffer in buffers of 1,000, and ns per GetFull, free and while another thread holds
// "DataBase" 20 ms at a time. The database's thread does not run: the queue is emptied
// outside the timing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace {

using Client::TPValue;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = (1'704'067'200 - 315'360'000) * kSecond;
constexpr int64_t kChannel = 0x3000000000000001;
constexpr int kDrainEvery = 10'000;
constexpr int kBufferValues = 1000;

TPUTCTime At(int64_t ns) {
  TPUTCTime time = TPUTCTime::ZeroTime();
  time.count = ns;
  time.flags = TPUTCTime::FlagValid;
  return time;
}

class BenchDataBase : public HDB::TPWriteDataBase {
 public:
  BenchDataBase() : TPWriteDataBase(1) {
    State = HDB::dsOpen;
    StoringAllowed = true;
    groupId = CreateWriteGroup(0, 3, 0);
    group = GetWriteGroupRef(groupId);
    group->Lock();
    group->AddChannel(kChannel);
    group->Unlock();
  }
  ~BenchDataBase() override {
    Drain();
    Client::TPChannelGroup::Release(group);
    State = HDB::dsClosed;
  }
  void Start() { StartStorage(groupId, At(kStart), TPUTCTime::MaxTime(), false); }
  void Drain() {
    for (TPValue* value : TakeQueuedValues()) TPValue::Release(value);
  }
  TPCriticalSection& Lock() { return DataBaseLock; }

  int64_t groupId = 0;
  HDB::TPHDBWriteChannelGroup* group = nullptr;
};

enum Setup { kPlain, kTolerance, kInterval };

void AddValues(benchmark::State& state, Setup setup) {
  BenchDataBase db;
  db.group->Lock();
  if (setup == kTolerance) db.group->Tolerance = 0.01;
  if (setup == kInterval) {
    db.group->StorageInterval = At(kSecond);
    db.group->StorageInterval.flags |= TPUTCTime::FlagDuration;
  }
  db.group->UnlockQuiet();
  db.Start();
  db.group->SetChannelValueRange(kChannel, 0.0, 100.0);
  int64_t n = 0;
  for (auto _ : state) {
    // 100 ms apart; values step by 0.7 over a range of 100 (a band of 1.0 drops about a third).
    db.AddValue(TPValue::NewDouble(kChannel, At(kStart + n * kSecond / 10), 0, Client::TPValueKind::Sample,
                                   static_cast<double>((n * 7) % 1000) / 10.0),
                0);
    if (++n % kDrainEvery == 0) {
      state.PauseTiming();
      db.Drain();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
}

void BM_AddValuePlain(benchmark::State& state) { AddValues(state, kPlain); }
void BM_AddValueTolerance(benchmark::State& state) { AddValues(state, kTolerance); }
void BM_AddValueInterval(benchmark::State& state) { AddValues(state, kInterval); }
BENCHMARK(BM_AddValuePlain);
BENCHMARK(BM_AddValueTolerance);
BENCHMARK(BM_AddValueInterval);

void BM_AddValueBuffer(benchmark::State& state) {
  BenchDataBase db;
  db.Start();
  Common::TPValueBuffer buffer;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBufferValues; ++i, ++n)
      buffer.Add(TPValue::NewDouble(kChannel, At(kStart + n * 1000), 0, Client::TPValueKind::Sample, 1.0 * i));
    state.ResumeTiming();
    db.AddValueBuffer(&buffer, 0);
    state.PauseTiming();
    db.Drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_AddValueBuffer);

void BM_GetFull(benchmark::State& state) {
  BenchDataBase db;
  for (auto _ : state) benchmark::DoNotOptimize(db.GetFull());
}
BENCHMARK(BM_GetFull);

// Another thread holds "DataBase" for 20 ms, leaves it for 1 ms, and so on.
void BM_GetFullWhileLockHeld(benchmark::State& state) {
  BenchDataBase db;
  std::atomic<bool> stop{false};
  std::thread holder([&] {
    while (!stop.load()) {
      db.Lock().Lock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      db.Lock().Unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(db.GetFull());
  stop = true;
  holder.join();
}
BENCHMARK(BM_GetFullWhileLockHeld)->UseRealTime();

}  // namespace
