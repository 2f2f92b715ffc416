#pragma once
// Durations in the engine's nanoseconds, for the tests' series and ranges.
#include <cstdint>

namespace TestTime {

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

}  // namespace TestTime
