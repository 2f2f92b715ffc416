#include "Platform/LocalZone.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <optional>

namespace Platform {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
// The standard offset during daylight saving is found by looking at nearby
// instants without it: a month apart, up to a year back, then a year ahead.
constexpr int64_t kProbeStep = 30 * kSecondsPerDay;
constexpr int kProbeSteps = 12;

std::atomic<uint32_t> zoneGeneration{0};

std::optional<tm> LocalTm(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  if (!localtime_r(&t, &parts)) return std::nullopt;
  return parts;
}

std::optional<int32_t> StandardOffsetNear(int64_t unixSeconds) {
  for (const int64_t direction : {-1, 1}) {
    for (int step = 1; step <= kProbeSteps; ++step) {
      const std::optional<tm> probe = LocalTm(unixSeconds + direction * step * kProbeStep);
      if (probe && probe->tm_isdst <= 0) return static_cast<int32_t>(probe->tm_gmtoff);
    }
  }
  return std::nullopt;
}

}  // namespace

ZoneOffsets LocalZoneOffsetsAt(int64_t unixSeconds) {
  const std::optional<tm> at = LocalTm(unixSeconds);
  if (!at) return {};
  const int32_t total = static_cast<int32_t>(at->tm_gmtoff);
  if (at->tm_isdst <= 0) return {total, 0, true};
  // A zone that keeps daylight saving all year round counts it as standard.
  const int32_t standard = StandardOffsetNear(unixSeconds).value_or(total);
  return {standard, total - standard, true};
}

int32_t LocalTotalOffsetAt(int64_t unixSeconds) {
  const std::optional<tm> at = LocalTm(unixSeconds);
  return at ? static_cast<int32_t>(at->tm_gmtoff) : 0;
}

int64_t LocalWallToUnix(int64_t wallSeconds) {
  // Offsets may differ only across a transition; the offsets a day before and
  // a day after are the candidates. A candidate fits when the instant it gives
  // has that very offset.
  const int32_t before = LocalTotalOffsetAt(wallSeconds - kSecondsPerDay);
  const int32_t after = LocalTotalOffsetAt(wallSeconds + kSecondsPerDay);
  std::optional<int64_t> earliest;
  for (const int32_t candidate : {before, after}) {
    const int64_t instant = wallSeconds - candidate;
    if (LocalTotalOffsetAt(instant) != candidate) continue;
    if (!earliest || instant < *earliest) earliest = instant;
  }
  if (earliest) return *earliest;
  // Skipped reading: with the offset before the gap it lands after the gap.
  return wallSeconds - before;
}

void SetLocalTimeZone(const char* tz) {
  if (tz)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
  zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t LocalTimeZoneGeneration() { return zoneGeneration.load(std::memory_order_acquire); }

}  // namespace Platform
