// Storing through a running database: values per second from the first AddValue to the report
// 0 of the flush that follows the last, for 1, 100 and 1,000 channels, into a single file and
// into a multi-part database; and the drain passes' durations (p50, p99, max, in µs), which is
// how long each pass holds "DataBase".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchStatistics.h"
#include "PassTimedDataBase.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the channels: 1,000 channels get 200 values each, a single one gets all 200,000.
constexpr int kValues = 200'000;
constexpr int64_t kMsNs = 1'000'000;
// 2011-07-21 00:00 UTC less 50 s: a multi-part run crosses a part boundary.
constexpr int64_t kFirst = 11'526LL * 86'400 * 1'000'000'000 - 50'000 * kMsNs;

void WaitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

// A database whose thread runs for the whole life of the object: the constructor returns once it
// is initialized, the destructor once it has ended.
class StoringBenchDataBase : public BenchSupport::PassTimedDataBase {
 public:
  StoringBenchDataBase() : PassTimedDataBase(1) {
    // The result is stored before the count goes up, so whoever sees the new count also finds its
    // result. The callback is set before Resume, so it is in place when the thread starts.
    SetEventCallback([this](int64_t*, int64_t* result, void*, int32_t) {
      lastReport.store(*result);
      reports.fetch_add(1);
    });
    Resume();
    WaitUntil([this] { return Initialized.load(); });
  }
  // The callback writes to reports and lastReport, which are destroyed right after this body and
  // before the base class, so the thread has to be over by then.
  ~StoringBenchDataBase() override {
    Stop();
    WaitUntil([this] { return !Initialized.load(); });
    WaitFor();
  }

  std::atomic<int> reports{0};
  std::atomic<int64_t> lastReport{-1};
};

using BenchSupport::Percentile;

// Every iteration builds a fresh folder and database. Only the span from the first value to the
// flush report is handed over as the iteration's time; opening, closing and deleting stay outside
// it. The pass durations of all iterations are pooled.
void Storing(benchmark::State& state, bool multi) {
  HDB::HDBWriteStartup();
  const int channels = static_cast<int>(state.range(0));
  int round = 0;
  std::vector<double> passes;
  for (auto _ : state) {
    const std::string folder =
        std::filesystem::temp_directory_path() / ("morvane-storing-bench-" + std::to_string(round++));
    std::filesystem::create_directories(folder);
    {
      StoringBenchDataBase db;
      db.Open(folder + "/db", false, true, multi, false);
      WaitUntil([&] { return db.State.load() != HDB::dsOpening; });
      const int64_t groupId = db.CreateWriteGroup(0, 3, 0);
      HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
      group->Lock();
      for (int c = 1; c <= channels; ++c) group->AddChannel(0x4000000000000000 + c);
      group->Unlock();
      Client::TPChannelGroup::Release(group);
      db.StartStorage(groupId, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false);
      const auto start = Clock::now();
      for (int i = 0; i < kValues; ++i) {
        while (db.GetFull()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The channels take turns and share a time per turn: with 100 channels, i = 250 falls on
        // kFirst + 2 ms and the 51st channel.
        const int64_t time = kFirst + static_cast<int64_t>(i / channels) * kMsNs;
        TPUTCTime stamp = TPUTCTime::MinTime();
        stamp.count = time;
        db.AddValue(Client::TPValue::NewDouble(0x4000000000000000 + 1 + i % channels, stamp,
                                               Client::TPValueState::ScalarPayload, Client::TPValueKind::Sample, i),
                    groupId);
      }
      int64_t id = 0;
      // Read before Flush, because the report may arrive before Flush returns; a count taken
      // afterwards could already include it, and the wait would not end.
      const int before = db.reports.load();
      db.Flush(&id);
      WaitUntil([&] { return db.reports.load() > before; });
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(seconds);
      if (db.lastReport.load() != 0) state.SkipWithError("the flush did not report 0");
      db.Close();
      WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
      // Copied after the close has finished but inside the block, as the durations go with the
      // database.
      passes.insert(passes.end(), db.passMicroseconds.begin(), db.passMicroseconds.end());
    }
    // The inner block has ended, so the database is destroyed before its folder is deleted.
    std::filesystem::remove_all(folder);
  }
  // The rate divides by the summed manual times: three iterations count 600,000 values.
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(kValues) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["pass_p50_us"] = Percentile(passes, 0.5);
  state.counters["pass_p99_us"] = Percentile(passes, 0.99);
  state.counters["pass_max_us"] = Percentile(passes, 1.0);
}

void BM_StoringSingleFile(benchmark::State& state) { Storing(state, false); }
void BM_StoringMultiPart(benchmark::State& state) { Storing(state, true); }

BENCHMARK(BM_StoringSingleFile)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoringMultiPart)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
