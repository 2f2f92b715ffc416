// Database calculations per second over one channel of 10^6 doubles at 1 s (11.6 days), written
// through the write path as the converter opens a database (1-minute means, minima and maxima;
// the multi-part one with long-time means), reopened read-only: the time mean, minimum and
// maximum split at 15-minute lines against the same read raw (split limits lifted), the
// standard deviation and the sum; one calculation at a time and five at once; a single file and
// day parts. The range leaves half a second at each end of the series.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBCalculations.h"
#include "HDB/Write/THDBWriteChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace {

using Client::TPValue;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kValues = 1'000'000;
constexpr int64_t kChannel = 0x4100000000000001;
// 2011-07-21 00:00 UTC in the engine's count (ns since 1979-12-30 00:00 UTC).
constexpr int64_t kStart = 11'526LL * 86'400 * kSecond;

TPUTCTime At(int64_t ns) {
  TPUTCTime time = TPUTCTime::FromParts(1980, 1, 1, 0, 0, 0, 0, 0, 0, true);
  time.count = ns;
  return time;
}

void WaitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// A database whose thread runs for the scope; counts the reports of each ID.
class BenchDataBase : public HDB::TPWriteDataBase {
 public:
  BenchDataBase() : TPWriteDataBase(1) {
    SetEventCallback([this](int64_t* id, int64_t* code, void* data, int32_t size) {
      if (*code == -2) return;
      const std::lock_guard<std::mutex> hold(lock_);
      reported_.push_back(*id);
      if (*code != 0 || size <= 0) failed_.fetch_add(1);
      if (*code == 0 && size > 0) last_.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    });
    Resume();
    WaitUntil([this] { return Initialized.load(); });
  }
  ~BenchDataBase() override {
    SetEventCallback(nullptr);
    Stop();
    WaitUntil([this] { return !Initialized.load(); });
    WaitFor();
  }
  bool Reported(int64_t id) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const int64_t noted : reported_) {
      if (noted == id) return true;
    }
    return false;
  }
  void Forget() {
    const std::lock_guard<std::mutex> hold(lock_);
    reported_.clear();
  }
  // The record of the last result.
  std::string Last() {
    const std::lock_guard<std::mutex> hold(lock_);
    return last_;
  }
  std::atomic<int> failed_{0};

 private:
  std::string last_;
  std::mutex lock_;
  std::vector<int64_t> reported_;
};

bool WaitOpen(BenchDataBase& db) {
  WaitUntil([&] {
    const HDB::TPDataBaseState state = db.State.load();
    const bool ended = state == HDB::dsClosed || state == HDB::dsFatalError;
    return state == HDB::dsOpen || (ended && db.GetOpenTicketId() == 0);
  });
  return db.State.load() == HDB::dsOpen;
}

void CloseAndWait(BenchDataBase& db) {
  db.Close();
  WaitUntil([&] { return db.State.load() == HDB::dsClosed; });
}

// Writes the series into `path`; false on a failure.
bool WriteSeries(const std::string& path, bool multiPart) {
  HDB::HDBWriteStartup();
  BenchDataBase db;
  db.SetMeanValuePrecision(5);
  db.SetStoreMeanMinMaxValues(true);
  db.SetStoreLongtimeMeanValues(multiPart);
  if (!db.Open(path, false, true, multiPart, false) || !WaitOpen(db)) return false;
  const int64_t groupId = db.CreateWriteGroup(0, 3, 0);
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
  group->Lock();
  group->AddChannel(kChannel);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  if (!db.StartStorage(groupId, At(kStart - kSecond), TPUTCTime::MaxTime(), false)) return false;
  for (int64_t n = 0; n < kValues; ++n) {
    while (db.GetFull()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double value = static_cast<double>((n * 7919) % 20011) * 0.01 - 100.0;
    if (!db.AddValue(TPValue::NewDouble(kChannel, At(kStart + n * kSecond), 0, Client::TPValueKind::Sample, value),
                     groupId)) {
      return false;
    }
  }
  int64_t stopFlush = 0;
  if (!db.StopStorage(groupId, &stopFlush)) return false;
  if (stopFlush != 0) WaitUntil([&] { return db.Reported(stopFlush); });
  int64_t flush = 0;
  db.Flush(&flush);
  if (flush != 0) WaitUntil([&] { return db.Reported(flush); });
  CloseAndWait(db);
  return true;
}

// The two databases, written on first use into a fresh folder under $TMPDIR.
class Series {
 public:
  static Series& Get() {
    static Series series;
    return series;
  }
  std::string Path(bool multiPart) const { return folder_ + (multiPart ? "/DayParts" : "/SingleFile"); }
  bool ok = false;

 private:
  Series() {
    const char* tmp = getenv("TMPDIR");
    folder_ = std::string(tmp ? tmp : "/tmp") + "/hdb_calculation_bench_XXXXXX";
    if (!mkdtemp(folder_.data())) return;
    ok = WriteSeries(Path(false), false) && WriteSeries(Path(true), true);
  }
  ~Series() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string folder_;
};

// The count in a result record, -1 when it does not decode.
int64_t CountOf(const std::string& record) {
  Common::TPMemoryStream stream;
  stream.Write(record.data(), static_cast<int64_t>(record.size()));
  stream.Seek(0, Common::soBeginning);
  TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, Client::TPValueKind::Unspecified);
  const int64_t count = Client::ReadValueDelta(working, stream) ? working->GetInt64() : -1;
  TPValue::Release(working);
  return count;
}

// Arguments: multi-part (0/1), calculation type, raw (limits lifted: 1), calculations at once.
void BM_Calculation(benchmark::State& state) {
  const bool multiPart = state.range(0) != 0;
  const auto type = static_cast<int8_t>(state.range(1));
  const bool raw = state.range(2) != 0;
  const auto atOnce = static_cast<int>(state.range(3));
  Series& series = Series::Get();
  if (!series.ok) {
    state.SkipWithError("the series could not be written");
    return;
  }
  BenchDataBase db;
  if (!db.Open(series.Path(multiPart), true, false, multiPart, false) || !WaitOpen(db)) {
    state.SkipWithError("the database did not open");
    return;
  }
  HDB::SPCalculationLimits limits;
  if (raw) limits.ShortRangeNs = limits.LongRangeNs = INT64_MAX;
  db.GetCalculations().SetLimits(limits);
  const TPUTCTime from = At(kStart + kSecond / 2);
  const TPUTCTime to = At(kStart + (kValues - 1) * kSecond - kSecond / 2);
  // The workload as claimed: the count of the range is the series less its two ends.
  int64_t countId = 0;
  if (db.DatabaseCalculation(kChannel, 9, from, to, &countId) != -1) {
    state.SkipWithError("the count was refused");
    return;
  }
  WaitUntil([&] { return db.Reported(countId); });
  if (CountOf(db.Last()) != kValues - 2) {
    state.SkipWithError("the database does not hold the series");
    return;
  }
  db.Forget();
  std::vector<int64_t> ids(static_cast<size_t>(atOnce));
  for (auto _ : state) {
    for (int64_t& id : ids) {
      if (db.DatabaseCalculation(kChannel, type, from, to, &id) != -1) {
        state.SkipWithError("a calculation was refused");
        break;
      }
    }
    WaitUntil([&] {
      for (const int64_t id : ids) {
        if (!db.Reported(id)) return false;
      }
      return true;
    });
    db.Forget();
  }
  if (db.failed_.load() != 0) state.SkipWithError("a calculation gave no value");
  state.SetItemsProcessed(state.iterations() * atOnce);
  state.SetLabel(std::string(multiPart ? "multi-part" : "single file") + (raw ? ", raw" : ", split"));
  CloseAndWait(db);
}

void Arguments(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"multi", "type", "raw", "at_once"});
  for (const int multi : {0, 1}) {
    for (const int type : {2, 3, 4}) {
      for (const int raw : {0, 1}) {
        for (const int atOnce : {1, 5}) bench->Args({multi, type, raw, atOnce});
      }
    }
    for (const int type : {11, 5}) {
      for (const int atOnce : {1, 5}) bench->Args({multi, type, 1, atOnce});
    }
  }
  bench->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Calculation)->Apply(Arguments);

}  // namespace
