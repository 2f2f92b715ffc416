#pragma once
// Time-base codes: a code from 0 to 48 names an interval length, and times are
// aligned to the grid of that interval, anchored at the time origin
// (1979-12-30 00:00 UTC, a Sunday: days start at 00:00 UTC, weeks on Sundays).
// Kept with the values, whose mean accumulators align to it. Constant data and
// pure functions; any thread.
#include <cstdint>

namespace Client {

inline constexpr int kTimeBaseCodeCount = 49;

// The interval of each code in nanoseconds.
extern const int64_t TimeBaseIntervals[kTimeBaseCodeCount];

// The largest multiple of the code's interval not above `time` (toward minus
// infinity); a code above 48 returns the time unchanged.
int64_t AlignTimeToTimeBase(int64_t time, uint8_t code);

// The same for a signed code; a negative code returns the time unchanged.
int64_t AlignTimeToTimeBaseSigned(int64_t time, int8_t code);

}  // namespace Client
