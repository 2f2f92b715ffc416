// The life cycle of a database through its running thread: ms from Open to dsOpen and from
// Close to dsClosed for a new single file, a new multi-part database and a multi-part database
// of 100 parts, and from Flush to its report on an open idle database; 20 repetitions, their
// median.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "HDB/Write/THDBWriteDataBase.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls without a time limit, so a condition that stays false hangs the benchmark. The condition
// runs on the calling thread while the database's thread changes what it reads, which is why the
// callers test atomics.
void WaitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

class BenchDataBase : public HDB::TPWriteDataBase {
 public:
  BenchDataBase() : TPWriteDataBase(1) {
    // The callback is set before Resume so that no report of the running thread is missed. It
    // counts each call, whatever the report says.
    SetEventCallback([this](int64_t*, int64_t*, void*, int32_t) { reports.fetch_add(1); });
    Resume();
    WaitUntil([this] { return Initialized.load(); });
  }
  ~BenchDataBase() override {
    // The thread must have ended before this body does: reports is destroyed right afterwards, and
    // the callback still points to this object.
    Stop();
    WaitUntil([this] { return !Initialized.load(); });
    WaitFor();
  }
  std::atomic<int> reports{0};
};

// Work done by a done step on the database's thread.
struct ThreadStep {
  std::function<void()> work;
  std::atomic<bool> done{false};
  int Step(int, HDB::SPCommandTicket*, int64_t) {
    work();
    // Set last, because RunOnDataBaseThread destroys the step as soon as it sees the flag. Nothing
    // after this line may touch a member.
    done = true;
    return 0;
  }
};

// The step lives on this stack frame and the command holds its address, so the wait below must not
// be dropped. It also lets the work capture the caller's locals by reference.
void RunOnDataBaseThread(BenchDataBase& db, std::function<void()> work) {
  static constexpr int64_t kNoArgument = 0;
  ThreadStep step{std::move(work)};
  db.CreateCommand(0, 0, HDB::CommandStep<&ThreadStep::Step>(&step), &kNoArgument);
  WaitUntil([&] { return step.done.load(); });
}

// A multi-part database at `path` with `count` data parts, one after the other from July 2021.
void MakeParts(const std::string& path, int count) {
  // 11,526 days of 86,400 s give 995,846,400 s, here in nanoseconds. The LL suffix keeps the
  // product in 64 bits.
  constexpr int64_t kFirstPart = 11'526LL * 86'400 * 1'000'000'000;
  BenchDataBase db;
  db.Open(path, false, true, true, false);
  WaitUntil([&] { return db.State.load() != HDB::dsOpening; });
  RunOnDataBaseThread(db, [&] {
    HDB::TPFileDirFile* directory = db.DirectoryFile();
    if (!directory) return;
    for (int i = 0; i < count; ++i) {
      // Times one part range apart fall into different parts: i = 0 gives kFirstPart, i = 99 lies
      // 99 ranges later. Only the creation of the part matters; the returned pointer goes unused.
      int64_t time = kFirstPart + i * directory->GetPartRange();
      HDB::TPDataFile* part = nullptr;
      directory->GetWritePart(&time, &part);
    }
  });
  db.Close();
  WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
}

double Ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// One span covers opening and closing together. Starting and stopping the thread and handling the
// folder stay outside it.
void OpenAndClose(benchmark::State& state, bool multi) {
  HDB::HDBWriteStartup();
  int round = 0;
  for (auto _ : state) {
    // The count starts at 0 in each call, so with one iteration per repetition the same folder
    // name comes back. Removing the folder at the end of the round keeps the next database new.
    const std::string folder = std::filesystem::temp_directory_path() / ("morvane-lifecycle-bench-" + std::to_string(round++));
    std::filesystem::create_directories(folder);
    BenchDataBase db;
    const auto start = Clock::now();
    db.Open(folder + "/db", false, true, multi, false);
    // Waits for the end of dsOpening rather than for dsOpen, so an opening that ends in another
    // state does not hang here.
    WaitUntil([&] { return db.State.load() != HDB::dsOpening; });
    db.Close();
    WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
    // SetIterationTime takes seconds, hence the division: 250 ms is passed as 0.25.
    state.SetIterationTime(Ms(Clock::now() - start) / 1000.0);
    std::filesystem::remove_all(folder);
  }
}

void BM_OpenCloseNewSingleFile(benchmark::State& state) { OpenAndClose(state, false); }
void BM_OpenCloseNewMultiPart(benchmark::State& state) { OpenAndClose(state, true); }

void BM_OpenCloseHundredParts(benchmark::State& state) {
  HDB::HDBWriteStartup();
  const std::string folder = std::filesystem::temp_directory_path() / "morvane-lifecycle-bench-parts";
  // Parts left by an interrupted run would otherwise be opened along with the new ones.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Built once and untimed; each round then reopens the same database, so the loop must leave the
  // folder in place.
  MakeParts(folder + "/db", 100);
  for (auto _ : state) {
    BenchDataBase db;
    const auto start = Clock::now();
    db.Open(folder + "/db", false, true, true, false);
    WaitUntil([&] { return db.State.load() != HDB::dsOpening; });
    db.Close();
    WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
    state.SetIterationTime(Ms(Clock::now() - start) / 1000.0);
  }
  std::filesystem::remove_all(folder);
}

void BM_IdleFlushToReport(benchmark::State& state) {
  HDB::HDBWriteStartup();
  const std::string folder = std::filesystem::temp_directory_path() / "morvane-lifecycle-bench-flush";
  std::filesystem::create_directories(folder);
  {
    BenchDataBase db;
    db.Open(folder + "/db", false, true, false, false);
    WaitUntil([&] { return db.State.load() == HDB::dsOpen; });
    for (auto _ : state) {
      // Read before Flush, so that a report arriving at once still counts. Any report ends the
      // wait, so the figure holds only while the database has nothing else to report.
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

// Manual time makes the benchmark use the spans passed to SetIterationTime. With one iteration per
// repetition, the median is taken over 20 single measurements and not over averages.
BENCHMARK(BM_OpenCloseNewSingleFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenCloseNewMultiPart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenCloseHundredParts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);
BENCHMARK(BM_IdleFlushToReport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
