#pragma once
// The machine's time zone (the TZ variable, else /etc/localtime) through the
// C library. Offsets are those in force at the instant asked about, so a
// winter date is converted with the winter offset whatever the season now.
// Callable from any thread; SetLocalTimeZone only while no other thread converts.
#include <cstdint>

namespace Platform {

// Offsets in force at one instant, in seconds east of UTC.
struct ZoneOffsets {
  int32_t standard = 0;  // the zone's standard offset
  int32_t daylight = 0;  // the daylight-saving offset while it is in force, else 0
  bool known = false;    // false: the zone could not be read and both are 0
};

// Offsets at a UTC instant given in seconds since 1970-01-01 00:00 UTC.
ZoneOffsets LocalZoneOffsetsAt(int64_t unixSeconds);

// Standard plus daylight offset at a UTC instant (0 when the zone cannot be read).
int32_t LocalTotalOffsetAt(int64_t unixSeconds);

// The UTC instant of a local wall-clock reading, both as seconds since 1970
// (the wall reading counted as if it were UTC). A reading that occurs twice
// when daylight saving ends gives the earlier instant; one skipped when it
// starts is moved forward by the gap. Without a readable zone: the reading.
int64_t LocalWallToUnix(int64_t wallSeconds);

// Sets TZ (nullptr removes it) and makes the C library read the zone again.
void SetLocalTimeZone(const char* tz);

// Changes with every SetLocalTimeZone, so that callers can drop cached offsets.
uint32_t LocalTimeZoneGeneration();

}  // namespace Platform
