// Message round trip between two message threads, and uncontended lock entry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPMsgThread.h"

namespace {

constexpr uint32_t kPing = 0x2001;
constexpr uint32_t kPong = 0x2002;
constexpr long kRoundTripsPerBatch = 1000;

// Answers kPing with kPong to its peer; counts the kPongs it gets and sends the next kPing
// until a batch is complete.
class Bouncer : public TPMsgThread {
 public:
  // The thread has to end here, while the members below still exist; by the time the base
  // destructor runs they are gone, and a message still being handled would use them.
  ~Bouncer() override { EndAndWait(); }
  // Not owned. Set on both objects before either thread is resumed, so that no handler meets a
  // null peer.
  Bouncer* peer = nullptr;
  // Set by the benchmark's thread and counted down on this object's own thread, hence atomic.
  std::atomic<long> remaining{0};
  std::atomic<bool> batchDone{false};

 protected:
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override {
    handled = true;
    if (message.message == kPing) {
      peer->Post(kPong);
    } else if (message.message == kPong && --remaining > 0) {
      // Only a kPong lowers `remaining`, as the message is tested first. From 1000, the first 999
      // kPongs each send another kPing; the last one reaches 0 and falls through to the branch
      // that reports the batch as done.
      peer->Post(kPing);
    } else if (message.message == kPong) {
      // Stored before the notification, because a woken waiter looks at the value again and would
      // go back to sleep on false.
      batchDone = true;
      batchDone.notify_one();
    }
  }
};

void BM_MessageRoundTrip(benchmark::State& state) {
  TPThreadPtr<Bouncer> first(new Bouncer);
  TPThreadPtr<Bouncer> second(new Bouncer);
  first->peer = second.get();
  second->peer = first.get();
  first->Resume();
  second->Resume();
  for (auto _ : state) {
    // Both fields are reset before the first kPing is posted. A `batchDone` left true from the
    // previous batch would end the wait at once.
    first->batchDone = false;
    first->remaining = kRoundTripsPerBatch;
    const auto start = std::chrono::steady_clock::now();
    second->Post(kPing);  // answered to `first`, which goes on bouncing
    first->batchDone.wait(false);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // An iteration is a batch of 1000 round trips but reports the time of one: a batch of 2 ms
    // counts as 2 microseconds.
    state.SetIterationTime(elapsed.count() / kRoundTripsPerBatch);
  }
}
BENCHMARK(BM_MessageRoundTrip)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_LockUnlock(benchmark::State& state) {
  TPCriticalSection lock;
  for (auto _ : state) {
    lock.Lock();
    lock.Unlock();
  }
}
BENCHMARK(BM_LockUnlock)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_LockReentered(benchmark::State& state) {
  TPCriticalSection lock;
  // Holding the lock throughout makes each Lock in the loop a second entry by its owner, so this
  // needs a lock its owner may enter again. The Unlock after the loop balances this one.
  lock.Lock();
  for (auto _ : state) {
    lock.Lock();
    lock.Unlock();
  }
  lock.Unlock();
}
BENCHMARK(BM_LockReentered)->Repetitions(9)->ReportAggregatesOnly(true);

// No other thread uses the lock, so this is the cost of shared entry and exit without waiting.
void BM_LockSharedUnlockShared(benchmark::State& state) {
  TPCriticalSection lock;
  for (auto _ : state) {
    lock.LockShared();
    lock.UnlockShared();
  }
}
BENCHMARK(BM_LockSharedUnlockShared)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
