#include "Common/Runtime/IDFactory.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <random>
#include <utility>

#include "Common/Runtime/TPLog.h"
#include "Platform/SystemClock.h"

namespace {

constexpr int64_t NanosecondsPerFileTimeStep = 100;
constexpr size_t IssuedSetRoom = 100;
constexpr size_t IssuedSetMaxBuckets = 200;
constexpr int RandomShift = 16;          // the generator's upper 15 bits
constexpr uint32_t Random15Mask = 0x7FFF;

uint64_t FileTimeSlot(int64_t unixNanoseconds) {
  const int64_t fileTime = unixNanoseconds / NanosecondsPerFileTimeStep + Platform::kFileTimeUnixEpoch;
  return static_cast<uint64_t>(fileTime) & ~IDFactory::RandomMask;
}

// Each thread draws from its own generator, seeded on its first ID from the
// system's entropy, so threads started together still draw differently.
struct ThreadRandom {
  bool seeded = false;
  std::minstd_rand generator;
};
thread_local ThreadRandom threadRandom;

uint32_t NextRandom15() {
  if (!threadRandom.seeded) {
    threadRandom.seeded = true;
    threadRandom.generator.seed(std::random_device{}());
  }
  return (threadRandom.generator() >> RandomShift) & Random15Mask;
}

}  // namespace

int64_t ReadWallClock() {
  const int64_t fileTime = Platform::GetSystemClock().PreciseFileTime();
  return (fileTime - Platform::kFileTimeUnixEpoch) * NanosecondsPerFileTimeStep;
}

IDFactory::IDFactory(TPWallClock clock) : clock_(std::move(clock)) { issued_.reserve(IssuedSetRoom); }

void IDFactory::StartSlot(uint64_t slot) {
  lastSlot_ = slot;
  // A set whose table grew is rebuilt small, so that emptying it stays cheap.
  if (issued_.bucket_count() > IssuedSetMaxBuckets) {
    std::unordered_set<uint32_t> fresh;
    fresh.reserve(IssuedSetRoom);
    issued_.swap(fresh);
    return;
  }
  issued_.clear();
}

uint64_t IDFactory::NextID() {
  for (;;) {
    // A clock that stepped back does not take the slot back with it.
    const uint64_t slot = std::max(FileTimeSlot(clock_()), lastSlot_);
    if (slot != lastSlot_) StartSlot(slot);
    if (issued_.size() >= IdsPerSlot) {
      StartSlot(lastSlot_ + SlotLength);
      continue;
    }
    const uint64_t id = lastSlot_ | (NextRandom15() & RandomMask);
    if (issued_.insert(static_cast<uint32_t>(id)).second) return id;
  }
}

uint64_t IDFactory::NewID() {
  try {
    std::lock_guard guard(lock_);
    return NextID();
  } catch (const std::exception& e) {
    // Logged after the lock is released: the log itself takes IDs.
    LogError("IDFactory::NewID: %s", e.what());
  } catch (...) {
    LogError("IDFactory::NewID: unknown exception");
  }
  return 0;
}

uint64_t NewID() {
  // Never destroyed: the log takes IDs until the very end.
  static IDFactory* const factory = new IDFactory;
  return factory->NewID();
}
