#pragma once
// 64-bit IDs for channels, groups, log entries and other stored objects: the
// wall-clock time as a file time (100 ns steps since 1601-01-01 UTC) whose
// bits 0-12 are replaced by random bits. Bits 13-63 are the time slot
// (8,192 x 100 ns = 819.2 us).
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "Common/Runtime/TPCriticalSection.h"

// A wall-clock reading in nanoseconds since 1970-01-01 UTC.
using TPWallClock = std::function<int64_t()>;

// The system's wall clock (the platform clock in use).
int64_t ReadWallClock();

// Hands out IDs that it never repeats. The slot never goes back: when the
// clock steps back the generator stays in its last slot, and when a slot's
// 8,192 values are used up it moves on to the next slot. Any thread may call
// `NewID`; `lock_` guards the slot and the issued set, and `clock_` is called
// under it.
class IDFactory {
 public:
  static constexpr uint64_t RandomMask = 0x1FFF;     // bits 0-12
  static constexpr uint64_t SlotLength = 0x2000;     // one slot in 100 ns steps
  static constexpr size_t IdsPerSlot = SlotLength;

  explicit IDFactory(TPWallClock clock = ReadWallClock);
  IDFactory(const IDFactory&) = delete;
  IDFactory& operator=(const IDFactory&) = delete;

  // A new ID; 0 (never a valid ID) when the clock or the issued set failed.
  uint64_t NewID();

 private:
  uint64_t NextID();
  void StartSlot(uint64_t slot);

  const TPWallClock clock_;
  TPCriticalSection lock_{"IDFactorySem"};
  uint64_t lastSlot_ = 0;               // guarded by lock_
  std::unordered_set<uint32_t> issued_;  // guarded by lock_: low halves of lastSlot_'s IDs
};

// A new ID from the process's generator.
uint64_t NewID();
