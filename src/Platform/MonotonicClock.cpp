/*
 * Answers both kinds of reading through one helper, which asks the injected clock first and the
 * kernel second.
 */
#include "Platform/MonotonicClock.h"

#include <time.h>

namespace Platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

std::atomic<MonotonicClock*> injectedClock{nullptr};

// The acquire load pairs with the release store in SetMonotonicClock, so a thread that sees the
// pointer also sees the clock behind it set up.
int64_t ReadNs(clockid_t id) {
  if (MonotonicClock* clock = injectedClock.load(std::memory_order_acquire)) return clock->NowNs();
  timespec now{};
  if (clock_gettime(id, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

}  // namespace

int64_t MonotonicNowNs() { return ReadNs(CLOCK_MONOTONIC); }

int64_t MonotonicCoarseNowNs() { return ReadNs(CLOCK_MONOTONIC_COARSE); }

void SetMonotonicClock(MonotonicClock* clock) { injectedClock.store(clock, std::memory_order_release); }

}  // namespace Platform
