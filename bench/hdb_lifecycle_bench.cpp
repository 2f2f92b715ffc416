// The life cycle of a database through its running thread: ms from Open to dsOpen and from
// Close to dsClosed for a new single file and a new multi-part database, and from Flush to
// its report on an open idle database; 20 repetitions, their median.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "HDB/Write/THDBWriteDataBase.h"

namespace {

using Clock = std::chrono::steady_clock;

void WaitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

class BenchDataBase : public HDB::TPWriteDataBase {
 public:
  BenchDataBase() : TPWriteDataBase(1) {
    SetEventCallback([this](int64_t*, int64_t*, void*, int32_t) { reports.fetch_add(1); });
    Resume();
    WaitUntil([this] { return Initialized.load(); });
  }
  ~BenchDataBase() override {
    Stop();
    WaitUntil([this] { return !Initialized.load(); });
    WaitFor();
  }
  std::atomic<int> reports{0};
};

double Ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

void OpenAndClose(benchmark::State& state, bool multi) {
  HDB::HDBWriteStartup();
  int round = 0;
  for (auto _ : state) {
    const std::string folder = std::filesystem::temp_directory_path() / ("morvane-lifecycle-bench-" + std::to_string(round++));
    std::filesystem::create_directories(folder);
    BenchDataBase db;
    const auto start = Clock::now();
    db.Open(folder + "/db", false, true, multi, false);
    WaitUntil([&] { return db.State.load() != HDB::dsOpening; });
    db.Close();
    WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
    state.SetIterationTime(Ms(Clock::now() - start) / 1000.0);
    std::filesystem::remove_all(folder);
  }
}

void BM_OpenCloseNewSingleFile(benchmark::State& state) { OpenAndClose(state, false); }
void BM_OpenCloseNewMultiPart(benchmark::State& state) { OpenAndClose(state, true); }

void BM_IdleFlushToReport(benchmark::State& state) {
  HDB::HDBWriteStartup();
  const std::string folder = std::filesystem::temp_directory_path() / "morvane-lifecycle-bench-flush";
  std::filesystem::create_directories(folder);
  {
    BenchDataBase db;
    db.Open(folder + "/db", false, true, false, false);
    WaitUntil([&] { return db.State.load() == HDB::dsOpen; });
    for (auto _ : state) {
      const int before = db.reports.load();
      int64_t id = 0;
      const auto start = Clock::now();
      db.Flush(&id);
      WaitUntil([&] { return db.reports.load() > before; });
      state.SetIterationTime(Ms(Clock::now() - start) / 1000.0);
    }
    db.Close();
    WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_OpenCloseNewSingleFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenCloseNewMultiPart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleFlushToReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
