#pragma once
// The system's wall clock behind a small interface, so that tests (and later
// the fast clock) can swap in a clock they tick by hand. Readings are file
// times: 100-ns units since 1601-01-01 00:00 UTC.
#include <atomic>
#include <cstdint>

namespace Platform {

// 100-ns units from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;

// A source of the current UTC time. Implementations are called from any thread.
class SystemClock {
 public:
  virtual ~SystemClock() = default;
  // The current time at the clock's full resolution; only meaningful when
  // HasPreciseTime answers true.
  virtual int64_t PreciseFileTime() = 0;
  // The current time as the system's plain clock gives it; it may advance in
  // coarse steps.
  virtual int64_t SystemFileTime() = 0;
  virtual bool HasPreciseTime() = 0;
  // Asks for a timer resolution in 100-ns units; answers the resolution now in
  // force, or 0 when none can be set.
  virtual int64_t SetTimerResolution(int64_t units) = 0;
};

// The clock in use: the injected one, else the real clock (clock_gettime).
SystemClock& GetSystemClock();

// Injects `clock` (not owned; it must outlive its use) or, with nullptr,
// returns to the real clock. Meant for start-up and tests.
void SetSystemClock(SystemClock* clock);

// A clock that moves only when told to. The plain and the precise reading can
// be set apart, to stand for a coarse system clock.
class ManualSystemClock : public SystemClock {
 public:
  explicit ManualSystemClock(int64_t fileTime = 0) : precise_(fileTime), system_(fileTime) {}

  int64_t PreciseFileTime() override { return precise_.load(); }
  int64_t SystemFileTime() override { return system_.load(); }
  bool HasPreciseTime() override { return hasPrecise_.load(); }
  int64_t SetTimerResolution(int64_t units) override {
    return resolutionSettable_.load() ? units : 0;
  }

  // Sets both readings.
  void Set(int64_t fileTime) {
    precise_.store(fileTime);
    system_.store(fileTime);
  }
  // Advances both readings.
  void Advance(int64_t units) {
    precise_.fetch_add(units);
    system_.fetch_add(units);
  }
  void SetPrecise(int64_t fileTime) { precise_.store(fileTime); }
  void SetSystem(int64_t fileTime) { system_.store(fileTime); }
  void SetHasPreciseTime(bool has) { hasPrecise_.store(has); }
  void SetResolutionSettable(bool settable) { resolutionSettable_.store(settable); }

 private:
  std::atomic<int64_t> precise_;
  std::atomic<int64_t> system_;
  std::atomic<bool> hasPrecise_{true};
  std::atomic<bool> resolutionSettable_{true};
};

}  // namespace Platform
