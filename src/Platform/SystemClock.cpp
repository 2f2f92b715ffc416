#include "Platform/SystemClock.h"

#include <time.h>

namespace Platform {

namespace {

constexpr int64_t kNsPerFileTimeUnit = 100;
constexpr int64_t kFileTimeUnitsPerSecond = 10'000'000;

// CLOCK_REALTIME has nanosecond resolution on Linux, so the plain reading is
// as fine as the precise one, and timers need no resolution to be set.
class RealSystemClock : public SystemClock {
 public:
  int64_t PreciseFileTime() override { return Read(); }
  int64_t SystemFileTime() override { return Read(); }
  bool HasPreciseTime() override { return true; }
  int64_t SetTimerResolution(int64_t units) override { return units; }

 private:
  static int64_t Read() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return kFileTimeUnixEpoch + static_cast<int64_t>(now.tv_sec) * kFileTimeUnitsPerSecond +
           now.tv_nsec / kNsPerFileTimeUnit;
  }
};

RealSystemClock realClock;
std::atomic<SystemClock*> injectedClock{nullptr};

}  // namespace

SystemClock& GetSystemClock() {
  SystemClock* clock = injectedClock.load(std::memory_order_acquire);
  return clock ? *clock : realClock;
}

void SetSystemClock(SystemClock* clock) { injectedClock.store(clock, std::memory_order_release); }

}  // namespace Platform
