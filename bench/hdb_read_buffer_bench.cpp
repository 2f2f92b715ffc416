// A read buffer between a producer chain on the database thread (blocks of 48 values, each
// step held back by the buffer's wait ticket) and a reader thread that drains it: values per
// second, and the time from the reader's latest drain call to the next step of the held-back
// chain.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BenchDataBase.h"
#include "Common/Memory/TPStackMemCache.h"
#include "Common/Values/TPValue.h"

namespace {

using Client::TPValue;
using Clock = std::chrono::steady_clock;

constexpr int64_t kGroup = 0x6200;
constexpr int kBlockSize = 48;
constexpr int kBlocks = 4000;  // 192,000 values a round

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Each Step stores one block and queues its own successor, so a single step is pending at a time
// and the plain members need no lock. The benchmark thread reads the latency totals only after it
// has seen done. The queued commands are bound to this object, which therefore has to outlive its
// last step.
class Producer {
 public:
  explicit Producer(HDB::TPHistoricalDataBase& db) : db_(db) {}

  void Start() {
    static constexpr int64_t kNoArgument = 0;
    db_.CreateCommand(0, 0, HDB::CommandStep<&Producer::Step>(this), &kNoArgument);
  }
  int Step(int, HDB::SPCommandTicket*, int64_t) {
    // The step before was given a ticket to wait for, so this one ran only once that ticket let
    // go. The delay counts from the reader's newest stamp, even if that drain came back empty.
    if (held_) {
      latencySum_ += Now() - lastDrain.load(std::memory_order_acquire);
      ++latencyCount_;
      held_ = false;
    }
    TPValue* values[kBlockSize];
    for (int i = 0; i < kBlockSize; ++i) {
      TPUTCTime time;
      // Times run on across blocks without gap or repeat: value 5 of block 2 gets 2 * 48 + 5 = 101
      // ns.
      time.count = int64_t{block_} * kBlockSize + i;
      time.flags = TPUTCTime::FlagValid;
      values[i] = TPValue::NewDouble(1, time, 0x100, Client::TPValueKind::Sample, 0.5 * i);
    }
    db_.AddReadValueBlock(kGroup, values, kBlockSize);
    if (++block_ == kBlocks) {
      // No member is touched after this store, since the benchmark thread may destroy the producer
      // as soon as it sees done.
      done.store(true, std::memory_order_release);
      return 0;
    }
    static constexpr int64_t kNoArgument = 0;
    // The result is the ticket the next step waits for; with 0 nothing holds it back and no pause
    // is counted.
    const int gate = db_.IsReadBufferFull(kGroup);
    held_ = gate > 0;
    db_.CreateCommand(gate, 0, HDB::CommandStep<&Producer::Step>(this), &kNoArgument);
    return 0;
  }
  double MeanLatencyUs() const { return latencyCount_ == 0 ? 0.0 : latencySum_ / 1000.0 / latencyCount_; }
  int64_t Pauses() const { return latencyCount_; }

  std::atomic<int64_t> lastDrain{0};
  std::atomic<bool> done{false};

 private:
  HDB::TPHistoricalDataBase& db_;
  int block_ = 0;
  bool held_ = false;
  int64_t latencySum_ = 0;
  int64_t latencyCount_ = 0;
};

// Argument: the buffer's full count.
void BM_ReadBufferDrainedByAReader(benchmark::State& state) {
  Common::EnableThreadMemCache(true);
  BenchSupport::RunningDataBase running;
  double latencyUs = 0;
  int64_t pauses = 0;
  int64_t values = 0;
  for (auto _ : state) {
    Client::SPDataRequest request;
    request.BeginTime.count = 0;
    request.BeginTime.flags = TPUTCTime::FlagValid;
    request.EndTime = TPUTCTime::MaxTime();
    request.Active = 1;
    BenchSupport::StartReadGroup(running.db, kGroup, 1, request, static_cast<int32_t>(state.range(0)));
    Producer producer(running.db);
    std::thread reader([&] {
      Common::EnableThreadMemCache(true);
      int64_t received = 0;
      while (received < int64_t{kBlocks} * kBlockSize) {
        Common::TPValueList drained;
        // Stamped before the call: the step it lets go may run before the call returns.
        producer.lastDrain.store(Now(), std::memory_order_release);
        running.db.ReadValueBuffer(kGroup, drained);
        if (drained.empty()) {
          std::this_thread::yield();
          continue;
        }
        received += static_cast<int64_t>(drained.size());
        for (TPValue* value : drained) TPValue::Release(value);
      }
      Common::EnableThreadMemCache(false);
    });
    producer.Start();
    // Having received all values does not prove that the last step has ended, as it adds its block
    // before it stores done. The group and the producer have to stay until then.
    reader.join();
    while (!producer.done.load(std::memory_order_acquire)) std::this_thread::yield();
    running.db.DeleteReadGroup(kGroup);
    latencyUs += producer.MeanLatencyUs();
    pauses += producer.Pauses();
    values += int64_t{kBlocks} * kBlockSize;
  }
  state.SetItemsProcessed(values);
  // A mean of the rounds' means: rounds at 10 and 20 us give 15, however many pauses each had.
  state.counters["drain_to_step_us"] = latencyUs / static_cast<double>(state.iterations());
  state.counters["pauses"] = static_cast<double>(pauses) / static_cast<double>(state.iterations());
  Common::EnableThreadMemCache(false);
}
// The largest count, 0x5FFFF = 393,215, is above the 192,000 values of a whole round.
BENCHMARK(BM_ReadBufferDrainedByAReader)
    ->Arg(100)
    ->Arg(26'214)
    ->Arg(0x5FFFF)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
