/*
 * Keeps instants and lengths of time as a signed 64-bit count of nanoseconds, instants counted
 * from 1979-12-30 in UTC, with a flag that tells durations from absolute times. Setters turn
 * calendar parts, FILETIME or TDateTime values into seconds and nanoseconds, compute in 128 bits
 * and mark a result that does not fit as invalid. Readers go the other way: they add the display
 * offset, floor to seconds and days and derive the date. Clock readings come from an installed
 * fast clock, else from the system clock. Zone and date lookups are cached per thread; the clock
 * settings are shared atomics.
 */
#include "Common/Time/UTCTime.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "Platform/LocalZone.h"
#include "Platform/OsThread.h"
#include "Platform/SystemClock.h"

namespace {

using Int128 = __int128;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kSecondsPerHour = 3'600;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kMinutesPerDay = 1'440;
constexpr int64_t kHoursPerDay = 24;
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerUs = 1'000;
constexpr int64_t kUsPerMs = 1'000;
constexpr int64_t kMsPerSecond = 1'000;
constexpr int64_t kNsPerFileTimeUnit = 100;

// 1979-12-30 as a day number counted from 0001-01-01 as day 1.
constexpr int64_t kDayNumberOfTimeEpoch = 722'813;
// Days from 1899-12-30 (TDateTime 0) to 1979-12-30.
constexpr int64_t kDateTimeDaysToTimeEpoch = 29'219;
// Seconds from 1970-01-01 to 1979-12-30.
constexpr int64_t kUnixSecondsOfTimeEpoch = 315'360'000;
// Whole seconds that a 64-bit count can reach, with a day to spare for offsets.
constexpr int64_t kMaxCountSeconds = kInt64Max / kNsPerSecond + kSecondsPerDay;

constexpr int kLastDurationYear = 10;
constexpr int kFirstAbsoluteYear = 1980;
constexpr int kDaysPerDurationYear = 365;
constexpr int kDaysPerDurationMonth = 30;
constexpr int kDaysPer400Years = 146'097;
constexpr int kDaysPer100Years = 36'524;
constexpr int kDaysPer4Years = 1'461;
constexpr int kDaysPerYear = 365;
constexpr int kMonthsPerYear = 12;

constexpr int kMinutesPerZoneUnit = 10;
constexpr int kSecondsPerZoneUnit = kMinutesPerZoneUnit * 60;
// Twelve hours either way: FromPartsZone clamps to it and SetZone refuses anything beyond.
constexpr int kZoneLimitMinutes = 720;
// The widest offset a zone byte holds.
constexpr int kZoneByteLimitMinutes = 127 * kMinutesPerZoneUnit;

// SetDateTime takes values from here on as dates and smaller ones as lengths in days. It lies
// 30,000 - 29,219 = 781 days after the time epoch.
constexpr TDateTime kFirstAbsoluteDateTime = 30'000;
// Milliseconds beyond this are far past any 64-bit count.
constexpr long double kMaxDateTimeMs = 4.0e18L;
constexpr int64_t kLowLimitHours = -21'824;
// The longest span MicrosecondsSince can return in its 32-bit result, in nanoseconds.
constexpr int64_t kMaxMicrosecondsSpanNs = 1'000 * int64_t{4'294'967'295};

// Days before each month, and the year's length; common and leap years.
constexpr int kCumulativeDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Floor division and remainder for a positive divisor; in 64 bits where the dividend fits.
Int128 FloorDiv(Int128 a, int64_t b) {
  if (a >= kInt64Min && a <= kInt64Max) {
    const auto x = static_cast<int64_t>(a);
    const int64_t q = x / b;
    // C++ division truncates toward zero, so a negative dividend with a remainder needs one step
    // down: -1 / 86,400 gives 0, the floor is -1.
    return (x % b != 0 && x < 0) ? q - 1 : q;
  }
  const Int128 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
// The result lies in 0 to b - 1 for negative dividends too: -1 with 86,400 gives 86,399, the last
// second of the day before.
Int128 FloorMod(Int128 a, int64_t b) { return a - FloorDiv(a, b) * b; }

bool FitsInt64(Int128 value) { return value >= kInt64Min && value <= kInt64Max; }

struct Date {
  int64_t year;
  int month;
  int day;
};

// Gregorian date of a day number (0001-01-01 is day 1): 400-year cycles,
// centuries, four-year groups and years, the last of each taking the extra day.
Date ComputeDateFromDayNumber(int64_t dayNumber) {
  Int128 n = Int128(dayNumber) - 1;
  const Int128 cycles = FloorDiv(n, kDaysPer400Years);
  n -= cycles * kDaysPer400Years;
  int64_t centuries = static_cast<int64_t>(n / kDaysPer100Years);
  // The last day of a 400-year cycle has n = 146,096, and divided by 36,524 that is exactly 4. It
  // still belongs to the fourth century, index 3, which is one day longer than the others.
  if (centuries == 4) centuries = 3;
  n -= centuries * kDaysPer100Years;
  const int64_t groups = static_cast<int64_t>(n / kDaysPer4Years);
  n -= groups * kDaysPer4Years;
  int64_t years = static_cast<int64_t>(n / kDaysPerYear);
  // The same for the leap day's year: the last day of a four-year group has n = 1,460, which
  // divides to 4 but belongs to year index 3.
  if (years == 4) years = 3;
  n -= years * kDaysPerYear;
  const int64_t year = static_cast<int64_t>(cycles * 400) + centuries * 100 + groups * 4 + years + 1;
  const int* table = kCumulativeDays[IsLeapYear(year)];
  const int dayOfYear = static_cast<int>(n);
  int month = 1;
  while (month < kMonthsPerYear && table[month] <= dayOfYear) ++month;
  // dayOfYear counts from 0, hence the 1 added: 31 in a common year stops at month 2 and gives
  // February 1.
  return {year, month, dayOfYear - table[month - 1] + 1};
}

// The same, the last day's date kept per thread: times decoded in a row mostly share their day.
Date DateFromDayNumber(int64_t dayNumber) {
  thread_local int64_t lastDayNumber = INT64_MIN;  // a day number no time reaches
  thread_local Date lastDate{};
  if (dayNumber != lastDayNumber) {
    lastDate = ComputeDateFromDayNumber(dayNumber);
    lastDayNumber = dayNumber;
  }
  return lastDate;
}

// The machine's zone at one instant: the instant itself (seconds since the
// time epoch) and the offsets in force there.
struct MachineZone {
  int64_t utcSeconds = 0;
  int32_t offsetSeconds = 0;  // standard plus daylight, exact
  int8_t zone = 0;            // 10-minute units, truncated toward zero
  int8_t daylight = 0;
};

// The last second resolved, per thread and per kind of input (UTC or local),
// so that the times of one second cost one zone query. A thread sees only its
// own record, so input and offsets always belong together.
struct ZoneCacheEntry {
  bool filled = false;
  uint32_t generation = 0;
  int64_t seconds = 0;
  MachineZone zone;
};
thread_local ZoneCacheEntry zoneCache[2];

// seconds: since the time epoch, as UTC or as the machine's wall clock.
MachineZone ResolveMachineZone(int64_t seconds, bool isLocal) {
  // Read before the offsets are queried. Should the generation change in between, the entry is
  // stored under the old number and the next call resolves the second again.
  const uint32_t generation = Platform::LocalTimeZoneGeneration();
  ZoneCacheEntry& cache = zoneCache[isLocal ? 1 : 0];
  if (cache.filled && cache.generation == generation && cache.seconds == seconds) return cache.zone;
  // The platform calls count from 1970, this code from 1979-12-30. A wall-clock input is shifted
  // first and then turned into UTC, since offsets are looked up by the UTC instant.
  const int64_t wall = seconds + kUnixSecondsOfTimeEpoch;
  const int64_t unixSeconds = isLocal ? Platform::LocalWallToUnix(wall) : wall;
  const Platform::ZoneOffsets offsets = Platform::LocalZoneOffsetsAt(unixSeconds);
  MachineZone zone;
  zone.utcSeconds = unixSeconds - kUnixSecondsOfTimeEpoch;
  zone.offsetSeconds = offsets.standard + offsets.daylight;
  // An offset that is no multiple of ten minutes loses the rest here: 20,700 seconds (5:45) gives
  // 34 units, or 5:40. offsetSeconds keeps the exact value for the local display.
  zone.zone = static_cast<int8_t>(offsets.standard / kSecondsPerZoneUnit);
  zone.daylight = static_cast<int8_t>(offsets.daylight / kSecondsPerZoneUnit);
  cache = {true, generation, seconds, zone};
  return zone;
}

// A conversion that cannot be represented leaves the time invalid.
void MarkFailed(TPUTCTime& t) {
  // Offsets and display settings stay as they are; only the count and the flags are reset.
  t.count = 0;
  t.flags = 0;
}

// Callers set the flags before this call, because a failure clears them. Setting them afterwards
// would make a failed time valid again.
void AssignCount(TPUTCTime& t, Int128 count) {
  if (!FitsInt64(count)) {
    MarkFailed(t);
    return;
  }
  t.count = static_cast<int64_t>(count);
}

// An absolute time from whole seconds since the time epoch (UTC, or the
// machine's wall clock when isLocal) and non-negative nanoseconds, with the
// machine's offsets at that instant.
void AssignMachineAbsolute(TPUTCTime& t, Int128 seconds, Int128 subNs, bool isLocal) {
  // Carries whole seconds out of the nanoseconds, so parts such as 1,500 ms are accepted and the
  // zone is looked up at the right second.
  seconds += subNs / kNsPerSecond;
  subNs %= kNsPerSecond;
  // A coarse bound that makes the narrowing to 64 bits below possible. The spare day covers times
  // that only the zone offset moves into or out of range; AssignCount makes the exact check.
  if (seconds > kMaxCountSeconds || seconds < -kMaxCountSeconds) {
    MarkFailed(t);
    return;
  }
  const MachineZone zone = ResolveMachineZone(static_cast<int64_t>(seconds), isLocal);
  t.zone = zone.zone;
  t.daylight = zone.daylight;
  t.reserved = 0;
  t.flags = TPUTCTime::FlagValid;
  AssignCount(t, Int128(zone.utcSeconds) * kNsPerSecond + subNs);
}

// Durations carry no offsets, so the zone fields are zeroed even if the object held an absolute
// time before.
void AssignDuration(TPUTCTime& t, Int128 count) {
  t.zone = 0;
  t.daylight = 0;
  t.reserved = 0;
  t.flags = TPUTCTime::FlagValid | TPUTCTime::FlagDuration;
  AssignCount(t, count);
}

// The fields as the setters receive them, without any range check. Day to second are signed so
// that a duration can be given with negative parts.
struct Parts {
  uint16_t year;
  uint16_t month;
  int16_t day;
  int16_t hour;
  int16_t minute;
  int16_t second;
  uint16_t ms;
  uint16_t us;
  uint16_t ns;
};

// Offsets given by the caller, in minutes. A null pointer to it in AssignParts means the machine's
// own zone.
struct GivenOffsets {
  int zoneMinutes;
  int daylightMinutes;
};

// The year selects the meaning. Up to 10 the parts are a length with years of 365 and months of 30
// days, so year 1, month 2, day 3 is 428 days. Years 11 to 1979 are calendar dates but still give
// a duration, counted from the time epoch and so negative before it. From 1980 on the result is an
// absolute time.
void AssignParts(TPUTCTime& t, const Parts& p, const GivenOffsets* given, bool isUTC) {
  const Int128 days = p.year <= kLastDurationYear
                          ? Int128(p.day) + Int128(p.month) * kDaysPerDurationMonth +
                                Int128(p.year) * kDaysPerDurationYear
                          : Int128(DaysFromDate(p.year, p.month, p.day));
  Int128 seconds = days * kSecondsPerDay + SecondsOfDay(p.hour, p.minute, p.second);
  const Int128 subNs = (Int128(p.ms) * kUsPerMs + p.us) * kNsPerUs + p.ns;
  if (p.year < kFirstAbsoluteYear) {
    AssignDuration(t, seconds * kNsPerSecond + subNs);
    return;
  }
  if (!given) {
    AssignMachineAbsolute(t, seconds, subNs, !isUTC);
    return;
  }
  // The bytes hold ten-minute units, and the division truncates: 65 minutes become 6 units.
  t.zone = static_cast<int8_t>(given->zoneMinutes / kMinutesPerZoneUnit);
  t.daylight = static_cast<int8_t>(given->daylightMinutes / kMinutesPerZoneUnit);
  t.reserved = 0;
  t.flags = TPUTCTime::FlagValid;
  // Uses the stored units rather than the given minutes, so that showing the time in its stored
  // zone gives back the wall time passed in.
  if (!isUTC) seconds -= (t.zone + t.daylight) * kSecondsPerZoneUnit;
  AssignCount(t, seconds * kNsPerSecond + subNs);
}

int ClampMinutes(int minutes, int limit) { return minutes < -limit ? -limit : minutes > limit ? limit : minutes; }

// Offset of the display mode in seconds; durations have none.
int64_t DisplayOffsetSeconds(const TPUTCTime& t) {
  // Without this a duration would be shifted by a zone, although it names no instant.
  if (t.IsDuration()) return 0;
  switch (t.displayMode) {
    case TPUTCTime::DisplayStoredZone:
      return (t.zone + t.daylight) * kSecondsPerZoneUnit;
    case TPUTCTime::DisplayLocal:
      // The offsets are those in force at the time's own instant, not the present ones, so a
      // summer and a winter time can differ. The floor picks the right second for negative counts.
      return ResolveMachineZone(static_cast<int64_t>(FloorDiv(t.count, kNsPerSecond)), false).offsetSeconds;
    case TPUTCTime::DisplayFixedOffset:
      return t.fixedOffset * kSecondsPerMinute;
    default:
      return 0;
  }
}

// The shown time as whole seconds and the nanoseconds within the second.
// Absolute times are floored, so that a time shown before the epoch still
// decodes to the right time of day; durations give their absolute length.
struct ShownTime {
  Int128 seconds;
  int64_t subNs;
};

ShownTime Shown(const TPUTCTime& t) {
  if (t.IsDuration()) {
    const int64_t whole = DivTrunc64(t.count, kNsPerSecond);
    const int64_t sub = t.count - whole * kNsPerSecond;
    // Whole seconds and remainder have the same sign after truncation, so both are negated: -1.5 s
    // becomes 1 s and 500,000,000 ns. The sign itself is lost here.
    return {whole < 0 ? -Int128(whole) : Int128(whole), sub < 0 ? -sub : sub};
  }
  // The offset consists of whole seconds, so the nanoseconds do not depend on it. An absolute
  // count of -1.5 s gives second -2 and 500,000,000 ns.
  return {FloorDiv(t.count, kNsPerSecond) + DisplayOffsetSeconds(t),
          static_cast<int64_t>(FloorMod(t.count, kNsPerSecond))};
}

TPUTCTime MakePreset(int64_t count, uint8_t flags) {
  TPUTCTime t;
  t.count = count;
  t.zone = 0;
  t.daylight = 0;
  t.flags = flags;
  return t;
}

// A result of the arithmetic: count and flags as given, offsets from `source`.
TPUTCTime MakeResult(int64_t count, const TPUTCTime& source, uint8_t flags) {
  TPUTCTime t;
  t.count = count;
  t.zone = source.zone;
  t.daylight = source.daylight;
  t.reserved = source.reserved;
  t.flags = flags;
  return t;
}

void ClearValidWhen(TPUTCTime& t, bool condition) {
  // Only the valid bit goes; the count and the duration flag stay readable.
  if (condition) t.flags &= static_cast<uint8_t>(~TPUTCTime::FlagValid);
}

// A duration result loses validity above D100, any result below -D10.
void CheckRange(TPUTCTime& t) {
  ClearValidWhen(t, t.IsDuration() && t.count > kDurationMaxNs);
  ClearValidWhen(t, t.count < -kDurationLimitNs);
}

constexpr uint8_t kAbsoluteFlags = TPUTCTime::FlagValid;
constexpr uint8_t kDurationFlags = TPUTCTime::FlagValid | TPUTCTime::FlagDuration;

}  // namespace

// ---- Utility functions ----

int64_t DaysFromDate(int32_t year, int32_t month, int32_t day) {
  // Adds 365 days and the leap days of the completed years, then the days of this one. 1980-01-01
  // gives 722,814 + 1 - 722,813 = 2.
  const int64_t y = int64_t{year} - 1;
  // Wraps any month into the table without changing the year: 13 is read as January and 0 as
  // December of the same year. The second addition handles negative months.
  const int monthIndex = static_cast<int>(((int64_t{month} + 11) % kMonthsPerYear + kMonthsPerYear) % kMonthsPerYear);
  // The day is added unchecked, so day 0 is the last day of the month before and day 32 of January
  // is February 1.
  return y * kDaysPerYear + y / 4 - y / 100 + y / 400 + kCumulativeDays[IsLeapYear(year)][monthIndex] + day -
         kDayNumberOfTimeEpoch;
}

// Parts outside their usual range are simply summed, so the result may be negative or exceed a
// day. Even the extremes of 16-bit parts fit into 32 bits.
int32_t SecondsOfDay(int16_t hour, int16_t minute, int16_t second) {
  return hour * static_cast<int32_t>(kSecondsPerHour) + minute * static_cast<int32_t>(kSecondsPerMinute) + second;
}

// Leaves the display mode and fixed offset of `to` alone, which is how the assigning operators
// keep the way a time is shown.
void CopyTimeProper(TPUTCTime& to, const TPUTCTime& from) {
  to.count = from.count;
  to.zone = from.zone;
  to.daylight = from.daylight;
  to.reserved = from.reserved;
  to.flags = from.flags;
}

int64_t FloorToMultiple(int64_t value, int64_t unit) {
  if (unit == 0) return value;
  // Only the size of the unit counts. It is negated in 128 bits because the smallest 64-bit value
  // has no positive counterpart.
  const Int128 magnitude = unit < 0 ? -Int128(unit) : Int128(unit);
  Int128 remainder = Int128(value) % magnitude;
  // Moves the remainder into 0 to magnitude - 1, which makes the result a floor: -7 with unit 5
  // has remainder -2, then 3, and gives -10.
  if (remainder < 0) remainder += magnitude;
  const Int128 result = Int128(value) - remainder;
  return FitsInt64(result) ? static_cast<int64_t>(result) : kInt64Min;
}

int64_t DivTrunc64(int64_t a, int64_t b) {
  if (b == 0) return 0;
  // The one quotient that does not fit into 64 bits; it is capped instead of overflowing.
  if (a == kInt64Min && b == -1) return kInt64Max;
  return a / b;
}

// ---- Makers and setters ----

TPUTCTime TPUTCTime::FromParts(uint16_t year, uint16_t month, int16_t day, int16_t hour, int16_t minute,
                               int16_t second, uint16_t ms, uint16_t us, uint16_t ns, bool isUTC) {
  TPUTCTime t;
  t.SetParts(year, month, day, hour, minute, second, ms, us, ns, isUTC);
  return t;
}

TPUTCTime TPUTCTime::FromPartsZone(uint16_t year, uint16_t month, int16_t day, int16_t hour,
                                   int16_t minute, int16_t second, uint16_t ms, uint16_t us, uint16_t ns,
                                   int16_t zoneMinutes, int16_t daylightMinutes, bool isUTC) {
  TPUTCTime t;
  // Clamps to twelve hours, tighter than SetPartsZone itself, which accepts whatever the zone
  // bytes can hold.
  t.SetPartsZone(year, month, day, hour, minute, second, ms, us, ns,
                 static_cast<int16_t>(ClampMinutes(zoneMinutes, kZoneLimitMinutes)),
                 static_cast<int16_t>(ClampMinutes(daylightMinutes, kZoneLimitMinutes)), isUTC);
  return t;
}

TPUTCTime TPUTCTime::FromDuration(int32_t hours, int16_t minutes, int16_t seconds, int16_t ms, int16_t us,
                                  int16_t ns) {
  TPUTCTime t;
  // Year and month 0 lead AssignParts to its duration case. Days and hours take the sign of
  // `hours`: 50 gives 2 and 2, -50 gives -2 and -2.
  t.SetParts(0, 0, static_cast<int16_t>(hours / kHoursPerDay), static_cast<int16_t>(hours % kHoursPerDay),
             minutes, seconds, static_cast<uint16_t>(ms), static_cast<uint16_t>(us), static_cast<uint16_t>(ns),
             true);
  return t;
}

TPUTCTime TPUTCTime::FromDateTime(TDateTime value) {
  TPUTCTime t;
  // The value is read as the machine's wall clock, not as UTC.
  t.SetDateTime(value, true);
  return t;
}

void TPUTCTime::SetParts(uint16_t year, uint16_t month, int16_t day, int16_t hour, int16_t minute,
                         int16_t second, uint16_t ms, uint16_t us, uint16_t ns, bool isUTC) {
  AssignParts(*this, Parts{year, month, day, hour, minute, second, ms, us, ns}, nullptr, isUTC);
}

void TPUTCTime::SetPartsZone(uint16_t year, uint16_t month, int16_t day, int16_t hour, int16_t minute,
                             int16_t second, uint16_t ms, uint16_t us, uint16_t ns, int16_t zoneMinutes,
                             int16_t daylightMinutes, bool isUTC) {
  // The limit is 127 units of ten minutes, so the narrowing to a signed byte in AssignParts keeps
  // the value.
  const GivenOffsets given{ClampMinutes(zoneMinutes, kZoneByteLimitMinutes),
                           ClampMinutes(daylightMinutes, kZoneByteLimitMinutes)};
  AssignParts(*this, Parts{year, month, day, hour, minute, second, ms, us, ns}, &given, isUTC);
}

// The year does not select a duration here as it does in SetParts: earlier years also give an
// absolute time, as long as the count fits.
void TPUTCTime::SetSystemTime(const SYSTEMTIME& time, bool isLocal) {
  const Int128 seconds =
      Int128(DaysFromDate(time.wYear, time.wMonth, time.wDay)) * kSecondsPerDay +
      SecondsOfDay(static_cast<int16_t>(time.wHour), static_cast<int16_t>(time.wMinute),
                   static_cast<int16_t>(time.wSecond));
  AssignMachineAbsolute(*this, seconds, Int128(time.wMilliseconds) * kNsPerMs, isLocal);
}

void TPUTCTime::SetFileTime(FILETIME value, bool isLocal) {
  // Values before the time epoch are read as a length in 100-ns units, not as a date: 10,000,000
  // is a duration of one second.
  if (value < kFileTimeOfTimeEpoch) {
    AssignDuration(*this, Int128(value) * kNsPerFileTimeUnit);
    return;
  }
  const Int128 ns = Int128(value - kFileTimeOfTimeEpoch) * kNsPerFileTimeUnit;
  AssignMachineAbsolute(*this, ns / kNsPerSecond, ns % kNsPerSecond, isLocal);
}

void TPUTCTime::SetDateTime(TDateTime value, bool isLocal) {
  // NaN and the infinities must go first, since converting them to an integer below is undefined.
  if (!std::isfinite(value)) {
    MarkFailed(*this);
    return;
  }
  if (value >= kFirstAbsoluteDateTime) {
    // To the nearest millisecond, as the class library's DateTimeToSystemTime.
    const long double ms = std::round(static_cast<long double>(value) * kMsPerDay);
    if (ms > kMaxDateTimeMs) {
      MarkFailed(*this);
      return;
    }
    // The bound above makes this conversion defined. For 30,000.5 the total is 2,592,043,200,000
    // ms, which splits into day 781 after the epoch and 43,200 seconds.
    const int64_t totalMs = static_cast<int64_t>(ms);
    const Int128 days = totalMs / kMsPerDay - kDateTimeDaysToTimeEpoch;
    const int64_t msOfDay = totalMs % kMsPerDay;
    AssignMachineAbsolute(*this, days * kSecondsPerDay + msOfDay / kMsPerSecond,
                          Int128(msOfDay % kMsPerSecond) * kNsPerMs, isLocal);
    return;
  }
  const long double seconds = static_cast<long double>(value) * kSecondsPerDay;
  // Only the lower end needs a check, as values of 30,000 days and more were handled above.
  if (seconds < -static_cast<long double>(kMaxCountSeconds)) {
    MarkFailed(*this);
    return;
  }
  // Flooring keeps the fraction non-negative for negative values too: -0.5 s becomes -1 s plus 500
  // ms.
  const long double whole = std::floor(seconds);
  const long double fractionMs = (seconds - whole) * kMsPerSecond;
  long double ms = std::trunc(fractionMs);
  // Halves round up. A fraction of 999.6 ms becomes 1,000 ms, which simply carries into the next
  // second when both are summed into the count.
  if (fractionMs - ms >= 0.5L) ms += 1;
  AssignDuration(*this, Int128(static_cast<int64_t>(whole)) * kNsPerSecond + Int128(static_cast<int64_t>(ms)) * kNsPerMs);
}

bool TPUTCTime::SetZone(int zoneMinutes, int daylightMinutes) {
  if (!IsValid() || IsDuration()) return false;
  // Both values are checked before either is stored, so a refused call leaves the time unchanged.
  for (const int minutes : {zoneMinutes, daylightMinutes})
    if (minutes < -kZoneLimitMinutes || minutes > kZoneLimitMinutes || minutes % kMinutesPerZoneUnit != 0)
      return false;
  // The count stays, so the instant is the same and only its stored-zone display moves.
  zone = static_cast<int8_t>(zoneMinutes / kMinutesPerZoneUnit);
  daylight = static_cast<int8_t>(daylightMinutes / kMinutesPerZoneUnit);
  return true;
}

void TPUTCTime::ValidateWithZone(const TPUTCTime& reference) {
  zone = reference.zone;
  daylight = reference.daylight;
  // Makes the time valid whatever its flags were, and picks the kind from the count alone: up to
  // kDurationLimitNs, negative counts included, it is a duration.
  flags = count <= kDurationLimitNs ? kDurationFlags : kAbsoluteFlags;
}

// ---- Readers ----

long double TPUTCTime::ToDateTimeExt() const {
  if (!IsValid()) return 0;
  const long double seconds = static_cast<long double>(count) / kNsPerSecond;
  // A duration keeps its sign and gets neither a display offset nor the distance between the two
  // epochs. An absolute count of 0 shown without offset gives 29,219.
  if (IsDuration()) return seconds / kSecondsPerDay;
  return (seconds + static_cast<long double>(DisplayOffsetSeconds(*this))) / kSecondsPerDay +
         kDateTimeDaysToTimeEpoch;
}

TDateTime TPUTCTime::ToDateTime() const { return static_cast<TDateTime>(ToDateTimeExt()); }

void TPUTCTime::DecodeDate(int& year, int& month, int& day) const {
  year = month = day = 0;
  if (!IsValid()) return;
  // A duration yields only its number of whole days, without sign; year and month stay 0.
  // DecodeTime supplies the rest: minus 26 hours is day 1 here and hour 2 there.
  if (IsDuration()) {
    const int64_t days = DivTrunc64(count, kNsPerDay);
    day = static_cast<int>(days < 0 ? -days : days);
    return;
  }
  const Date date =
      DateFromDayNumber(static_cast<int64_t>(FloorDiv(Shown(*this).seconds, kSecondsPerDay)) + kDayNumberOfTimeEpoch);
  year = static_cast<int>(date.year);
  month = date.month;
  day = date.day;
}

void TPUTCTime::DecodeTime(int& hour, int& minute, int& second, int& ms, int& us, int& ns) const {
  hour = minute = second = ms = us = ns = 0;
  if (!IsValid()) return;
  const ShownTime shown = Shown(*this);
  // The floored remainder lies in 0 to 86,399, also for times shown before the epoch.
  const int secondOfDay = static_cast<int>(FloorMod(shown.seconds, kSecondsPerDay));
  hour = static_cast<int>(secondOfDay / kSecondsPerHour);
  minute = static_cast<int>(secondOfDay / kSecondsPerMinute % 60);
  second = static_cast<int>(secondOfDay % kSecondsPerMinute);
  ms = static_cast<int>(shown.subNs / kNsPerMs);
  // For 123,456,789 ns the three lines give 123, 456 and 789.
  us = static_cast<int>(shown.subNs / kNsPerUs % kUsPerMs);
  ns = static_cast<int>(shown.subNs % kNsPerUs);
}

uint64_t TPUTCTime::DayAndMinute() const {
  int64_t day = 0;
  int64_t minute = 0;
  if (IsDuration()) {
    // Truncates toward zero and keeps the sign, unlike the decoders: a duration of -1 minute gives
    // day 722,813 and minute -1.
    const int64_t minutes = DivTrunc64(count, kSecondsPerMinute * kNsPerSecond);
    day = minutes / kMinutesPerDay + kDayNumberOfTimeEpoch;
    minute = minutes % kMinutesPerDay;
  } else {
    const Int128 minutes = FloorDiv(Shown(*this).seconds, kSecondsPerMinute);
    day = static_cast<int64_t>(FloorDiv(minutes, kMinutesPerDay)) + kDayNumberOfTimeEpoch;
    minute = static_cast<int64_t>(FloorMod(minutes, kMinutesPerDay));
  }
  // The minute of the day goes into the upper 32 bits and the day number into the lower. Casting
  // to 32 bits first keeps a negative day from spilling its sign bits into the minute.
  return (uint64_t{static_cast<uint32_t>(minute)} << 32) | static_cast<uint32_t>(day);
}

int64_t TPUTCTime::ZoneOffsetNs() const { return DisplayOffsetSeconds(*this) * kNsPerSecond; }

// ---- Arithmetic ----

TPUTCTime TPUTCTime::Plus(const TPUTCTime& other) const {
  // At least one operand must be a duration, since two instants have no sum.
  if (!IsValid() || !other.IsValid() || (!IsDuration() && !other.IsDuration())) return {};
  int64_t sum = 0;
  if (__builtin_add_overflow(count, other.count, &sum)) return {};
  // The absolute operand, if there is one, supplies offsets and kind. With two durations `other`
  // does.
  const TPUTCTime& source = IsDuration() ? other : *this;
  TPUTCTime result = MakeResult(sum, source, source.flags);
  // Only sums that are durations are held to the duration limits; an absolute sum just has to fit
  // into 64 bits.
  ClearValidWhen(result, result.IsDuration() && (sum > kDurationMaxNs || sum < -kDurationLimitNs));
  return result;
}

TPUTCTime TPUTCTime::PlusNs(int64_t ns) const {
  // A bare count above kDurationLimitNs is taken for an absolute time, so it can be added to a
  // duration but not to another absolute time.
  if (!IsValid() || ns < -kDurationLimitNs || (!IsDuration() && ns > kDurationLimitNs)) return {};
  int64_t sum = 0;
  if (__builtin_add_overflow(count, ns, &sum)) return {};
  // Duration plus duration stays a duration; as soon as either side is absolute, so is the sum.
  const bool duration = IsDuration() && ns <= kDurationLimitNs;
  TPUTCTime result = MakeResult(sum, *this, duration ? kDurationFlags : kAbsoluteFlags);
  CheckRange(result);
  return result;
}

TPUTCTime TPUTCTime::Minus(const TPUTCTime& other) const {
  // An absolute time cannot be taken from a duration; the other three combinations are allowed.
  if (!IsValid() || !other.IsValid() || (IsDuration() && !other.IsDuration())) return {};
  int64_t difference = 0;
  if (__builtin_sub_overflow(count, other.count, &difference)) return {};
  // Operands of the same kind give a duration, the distance between two instants or two lengths.
  // What remains is absolute minus duration, which is absolute again.
  const bool duration = IsDuration() == other.IsDuration();
  TPUTCTime result = MakeResult(difference, *this, duration ? kDurationFlags : kAbsoluteFlags);
  CheckRange(result);
  return result;
}

TPUTCTime TPUTCTime::MinusNs(int64_t ns) const {
  if (!IsValid() || ns < -kDurationLimitNs || (IsDuration() && ns > kDurationLimitNs)) return {};
  int64_t difference = 0;
  if (__builtin_sub_overflow(count, ns, &difference)) return {};
  // A count above the limit stands for an instant, as in PlusNs. The check above has ruled it out
  // for durations, so here it means instant minus instant, a duration.
  const bool duration = IsDuration() || ns > kDurationLimitNs;
  TPUTCTime result = MakeResult(difference, *this, duration ? kDurationFlags : kAbsoluteFlags);
  CheckRange(result);
  return result;
}

TPUTCTime& TPUTCTime::PlusAssign(const TPUTCTime& other) {
  // The result is complete before anything is copied, so a time may be added to itself. If the sum
  // is refused, this time takes over the refused result's count and flags but keeps its display
  // settings.
  CopyTimeProper(*this, Plus(other));
  return *this;
}

TPUTCTime& TPUTCTime::PlusNsAssign(int64_t ns) {
  CopyTimeProper(*this, PlusNs(ns));
  return *this;
}

TPUTCTime& TPUTCTime::MinusAssign(const TPUTCTime& other) {
  CopyTimeProper(*this, Minus(other));
  return *this;
}

TPUTCTime& TPUTCTime::MinusNsAssign(int64_t ns) {
  CopyTimeProper(*this, MinusNs(ns));
  return *this;
}

void TPUTCTime::AddMicroseconds(uint32_t us) {
  int64_t sum = 0;
  // The product fits easily, at most about 4.3e12; only the sum can overflow. In that case the
  // count stays as it was and the time becomes invalid. No duration limit is applied here.
  if (__builtin_add_overflow(count, int64_t{us} * kNsPerUs, &sum)) {
    ClearValidWhen(*this, true);
    return;
  }
  count = sum;
}

bool TPUTCTime::MicrosecondsSince(const TPUTCTime& base, uint32_t& us) const {
  // Succeeds only if AddMicroseconds on `base` would rebuild this time exactly: same offsets and
  // flags, and a whole, non-negative number of microseconds. On false `us` is not written.
  if (zone != base.zone || daylight != base.daylight || reserved != base.reserved || flags != base.flags)
    return false;
  const Int128 difference = Int128(count) - base.count;
  if (difference < 0 || difference > kMaxMicrosecondsSpanNs || difference % kNsPerUs != 0) return false;
  us = static_cast<uint32_t>(difference / kNsPerUs);
  return true;
}

// ---- Presets ----

TPUTCTime TPUTCTime::MinTime() { return MakePreset(DaysFromDate(1990, 1, 1) * kNsPerDay, kAbsoluteFlags); }

// The last nanosecond of 2269. A 64-bit count ends about 292 years after the epoch, so 2270 is
// near the limit.
TPUTCTime TPUTCTime::MaxTime() { return MakePreset(DaysFromDate(2270, 1, 1) * kNsPerDay - 1, kAbsoluteFlags); }

TPUTCTime TPUTCTime::ZeroTime() { return MakePreset(0, kDurationFlags); }

TPUTCTime TPUTCTime::LowLimitTime() {
  return MakePreset(kLowLimitHours * kSecondsPerHour * kNsPerSecond, kDurationFlags);
}

// ---- Clock readings ----

namespace {

// What readings that were not asked for precisely are rounded down to, until
// the timer resolution is known: 15.625 ms in 100-ns units.
constexpr int64_t kCoarseFloorUnit = 156'250;

// Written by the start-up routines, read by every reading.
std::atomic<int64_t> currentResolution{0};
std::atomic<bool> preciseClockPresent{false};
// In 100-ns units; applies only to system clock readings that were not asked for precisely.
std::atomic<int64_t> floorUnit{kCoarseFloorUnit};

// The installed fast clock. A reader counts itself in flight before it looks at
// the pointer, so RemoveFastClock can wait until no reader still uses the clock.
std::atomic<const TPFastClock*> fastClock{nullptr};
std::atomic<int32_t> fastClockReaders{0};

// Calls `read` with the fast clock when one runs; whether it did.
template <class Read>
bool ReadFastClock(Read read) {
  // Leaves the shared counter alone in the common case that no clock is installed.
  if (!fastClock.load()) return false;
  fastClockReaders.fetch_add(1);
  // The pointer must be loaded again after counting, because the clock may have been removed since
  // the first look. With this order either the reader sees null or RemoveFastClock sees the
  // reader.
  const TPFastClock* const clock = fastClock.load();
  if (clock) read(*clock);
  // Must come after the last use of the clock, as its removal waits for this.
  fastClockReaders.fetch_sub(1);
  return clock != nullptr;
}

FILETIME ReadClock(bool precise) {
  FILETIME fast = 0;
  // A running fast clock answers precise and coarse requests alike, and its value is not rounded.
  if (ReadFastClock([&fast](const TPFastClock& clock) { fast = clock.GetTime(); })) return fast;
  Platform::SystemClock& clock = Platform::GetSystemClock();
  int64_t reading = 0;
  if (!precise)
    reading = FloorToMultiple(clock.SystemFileTime(), floorUnit.load(std::memory_order_relaxed));
  else if (preciseClockPresent.load(std::memory_order_relaxed))
    reading = clock.PreciseFileTime();
  else
    reading = clock.SystemFileTime();
  return reading < 0 ? 0 : static_cast<FILETIME>(reading);
}

}  // namespace

int64_t NsSinceTimeEpoch(FILETIME value) {
  const Int128 count = (Int128(value) - Int128(kFileTimeOfTimeEpoch)) * kNsPerFileTimeUnit;
  return FitsInt64(count) ? static_cast<int64_t>(count) : kInt64Max;
}

// Has to run before precise readings can use the precise clock. Without such a clock the coarse
// rounding unit stays until SetReadingFloor replaces it.
void InitTimerResolution() {
  Platform::SystemClock& clock = Platform::GetSystemClock();
  const int64_t current = clock.SetTimerResolution(kRequestedTimerResolution);
  currentResolution.store(current);
  const bool precise = clock.HasPreciseTime();
  preciseClockPresent.store(precise);
  // With a precise clock no fast clock is ever needed, so readings that are
  // not precise can be rounded to the timer resolution from the start.
  floorUnit.store(precise && current > 0 ? current : kCoarseFloorUnit);
}

void GetTimerResolution(int64_t& resolution, bool& precisePresent) {
  resolution = currentResolution.load();
  precisePresent = preciseClockPresent.load();
}

// The unit is in 100-ns steps; 0 turns the rounding off, because FloorToMultiple then returns the
// value itself.
void SetReadingFloor(int64_t unit) { floorUnit.store(unit); }

bool FastClockInstalled() { return fastClock.load() != nullptr; }

// Stores only the pointer, so the clock must stay alive until RemoveFastClock has returned.
void InstallFastClock(const TPFastClock* clock) { fastClock.store(clock); }

void RemoveFastClock() {
  // The pointer is cleared before the wait, so that new readers turn away and the count can reach
  // 0. Calling this from inside a fast clock's reading would wait for itself forever.
  fastClock.store(nullptr);
  while (fastClockReaders.load() != 0) YieldProcessor();
}

TPUTCTime TPUTCTime::Now(bool precise) {
  TPUTCTime t;
  // The reading is UTC; SetFileTime adds the machine's offsets for that instant.
  t.SetFileTime(ReadClock(precise), false);
  return t;
}

int64_t TPUTCTime::NowNs(bool precise) {
  int64_t fast = 0;
  // Takes the nanoseconds from the fast clock directly instead of passing through 100-ns units,
  // and needs no zone lookup. If no clock is installed at this point, ReadClock checks once more
  // before it turns to the system clock.
  if (ReadFastClock([&fast](const TPFastClock& clock) { fast = clock.GetTimeNs(); })) return fast;
  return NsSinceTimeEpoch(ReadClock(precise));
}
