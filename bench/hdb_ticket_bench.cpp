// The cost of one link of a ticket chain (each ticket waits for the one before): on the
// database thread alone, through the IO worker, and through the IO and unpack workers; and the
// time from a database's stop to its deletion.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "HDB/Engine/THDBDataBase.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kChainLinks = 1000;
constexpr int64_t kNoArgument = 0;

// A database whose engine the benchmark drives on its own thread, or a started one.
class BenchDataBase : public HDB::TPHistoricalDataBase {
 public:
  BenchDataBase() : TPHistoricalDataBase(1) {}
  ~BenchDataBase() override { EndAndWait(); }
  using TPHistoricalDataBase::ExecuteOnWakeUp;

  void Start() {
    Resume();
    while (!Initialized.load()) std::this_thread::yield();
  }
};

// The steps of a chain: the last link's done step reports the end.
struct ChainSteps {
  std::atomic<int> done{0};

  int Io(int previous, HDB::SPCommandTicket*, int64_t) { return previous; }
  int Done(int previous, HDB::SPCommandTicket*, int64_t last) {
    if (last != 0) {
      done = 1;
      done.notify_one();
    }
    return previous;
  }
};

void BM_ChainLinkWithoutWorkers(benchmark::State& state) {
  BenchDataBase db;
  ChainSteps steps;
  int previous = 0;
  for (auto _ : state) {
    previous = db.CreateCommand(previous, 0, HDB::CommandStep<&ChainSteps::Done>(&steps), &kNoArgument);
    db.ExecuteOnWakeUp();
  }
}
BENCHMARK(BM_ChainLinkWithoutWorkers)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Chains of kChainLinks tickets with an IO step; the done steps run on the unpack thread when
// `unpack`, else on the database thread.
void RunChains(benchmark::State& state, bool unpack) {
  BenchDataBase db;
  db.Start();
  ChainSteps steps;
  for (auto _ : state) {
    steps.done = 0;
    const auto start = Clock::now();
    int previous = 0;
    for (int link = 1; link <= kChainLinks; ++link) {
      const int64_t last = link == kChainLinks;
      previous = db.CreateCommand(previous, 0, HDB::CommandStep<&ChainSteps::Done>(&steps), &last,
                                  HDB::CommandStep<&ChainSteps::Io>(&steps), false, unpack);
    }
    steps.done.wait(0);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count() / kChainLinks);
  }
  db.Stop();
}

void BM_ChainLinkThroughIOWorker(benchmark::State& state) { RunChains(state, false); }
BENCHMARK(BM_ChainLinkThroughIOWorker)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ChainLinkThroughIOAndUnpackWorkers(benchmark::State& state) { RunChains(state, true); }
BENCHMARK(BM_ChainLinkThroughIOAndUnpackWorkers)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_StopToDeletion(benchmark::State& state) {
  for (auto _ : state) {
    auto db = std::make_unique<BenchDataBase>();
    db->Start();
    const auto start = Clock::now();
    db->Stop();
    while (db->Initialized.load()) std::this_thread::yield();
    db->WaitFor();
    db.reset();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetIterationTime(elapsed.count());
  }
}
BENCHMARK(BM_StopToDeletion)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
