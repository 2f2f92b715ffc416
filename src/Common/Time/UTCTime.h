#pragma once
// The one time type of the system with its calendar conversions, arithmetic,
// texts and the readings of the current time. Local time is the machine's zone
// (TZ) with the offsets in force at the instant converted.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

// A calendar time in the layout of the Windows record (16 bytes).
struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// 100-ns units since 1601-01-01 00:00 UTC.
using FILETIME = uint64_t;

inline constexpr int64_t kNsPerSecond = 1'000'000'000;
inline constexpr int64_t kNsPerDay = 86'400 * kNsPerSecond;
// A raw count at or below this is a duration, above it an absolute time (D10).
inline constexpr int64_t kDurationLimitNs = 3'650 * kNsPerDay;
// The longest valid duration (D100); the shortest is -kDurationLimitNs.
inline constexpr int64_t kDurationMaxNs = 36'500 * kNsPerDay;
// The file time of 1979-12-30 00:00 UTC, count 0.
inline constexpr FILETIME kFileTimeOfTimeEpoch = 119'598'336'000'000'000ULL;

// A point in time (ns since 1979-12-30 UTC) or a duration, with the offsets it
// was taken under and the zone it is shown in. A plain 16-byte value: every
// operation is free of locks and callable from any thread.
class TPUTCTime {
 public:
  static constexpr uint8_t FlagValid = 0x80;
  static constexpr uint8_t FlagDuration = 0x20;
  // Zone and daylight bytes of a fresh time.
  static constexpr int8_t ZoneUnset = -127;

  // Display modes: the zone in which a time is shown and decoded.
  static constexpr uint8_t DisplayUTC = 0;
  static constexpr uint8_t DisplayStoredZone = 1;  // zone plus daylight of the time
  static constexpr uint8_t DisplayLocal = 2;       // the machine's zone
  static constexpr uint8_t DisplayFixedOffset = 3; // fixedOffset minutes

  // Fraction precisions of the texts.
  static constexpr int PrecisionMs = 0;
  static constexpr int PrecisionUs = 1;
  static constexpr int PrecisionNs = 2;
  static constexpr int PrecisionNone = 3;

  // Styles of Format.
  static constexpr int StyleFileName = 0;  // 2024-03-05_14-07-09, UTC
  static constexpr int StyleFull = 1;      // with ms-us-ns, zone and daylight minutes, UTC
  static constexpr int StyleISO = 2;       // ISO 8601 in the stored zone, or an ISO duration
  static constexpr int StyleLocalMs = 3;   // 05.03.24 15:07:09.123, machine local
  static constexpr int StyleLocalUs = 4;   // as 3 with microseconds
  static constexpr int StyleDayFirst = 255;// 05-03-2024_14-07-09-123, UTC

  // The time proper (the first 12 bytes; values keep these as their stamp).
  int64_t count = 0;        // absolute: ns since 1979-12-30 00:00 UTC; duration: its length
  int8_t zone = ZoneUnset;  // time-zone offset, 10-minute units east of UTC
  int8_t daylight = ZoneUnset;  // daylight-saving offset in force, 10-minute units
  uint8_t reserved = 0;
  uint8_t flags = 0;        // FlagValid, FlagDuration
  // The display word.
  uint8_t displayReserved = 0;
  uint8_t displayMode = DisplayLocal;
  int16_t fixedOffset = 0;  // minutes, for DisplayFixedOffset

  bool IsValid() const { return (flags & FlagValid) != 0; }
  bool IsDuration() const { return (flags & FlagDuration) != 0; }

  // Makers. Parts are not range-checked: they carry over arithmetically. A year
  // of 1980 on gives an absolute time, a smaller one a duration (see SetParts).
  static TPUTCTime FromParts(uint16_t year, uint16_t month, int16_t day, int16_t hour, int16_t minute,
                             int16_t second, uint16_t ms, uint16_t us, uint16_t ns, bool isUTC);
  // Zone and daylight minutes are clamped to -720..720.
  static TPUTCTime FromPartsZone(uint16_t year, uint16_t month, int16_t day, int16_t hour,
                                 int16_t minute, int16_t second, uint16_t ms, uint16_t us, uint16_t ns,
                                 int16_t zoneMinutes, int16_t daylightMinutes, bool isUTC);
  static TPUTCTime FromDuration(int32_t hours, int16_t minutes, int16_t seconds, int16_t ms,
                                int16_t us, int16_t ns);
  // The value taken as local time.
  static TPUTCTime FromDateTime(TDateTime value);

  // Year 0..10: a duration of years of 365 and months of 30 days. Year 11..1979:
  // a duration counted from 1979-12-30 (negative). Year 1980 on: an absolute
  // time; isUTC false means the parts are the machine's local time. The month
  // selects its table entry by (month + 11) % 12. ms, us and ns are unsigned.
  // A result beyond the 64-bit count leaves the time with count 0 and flags 0.
  void SetParts(uint16_t year, uint16_t month, int16_t day, int16_t hour, int16_t minute,
                int16_t second, uint16_t ms, uint16_t us, uint16_t ns, bool isUTC);
  // As SetParts with the given offsets (minutes, stored truncated to 10-minute
  // units, kept within the byte) instead of the machine's.
  void SetPartsZone(uint16_t year, uint16_t month, int16_t day, int16_t hour, int16_t minute,
                    int16_t second, uint16_t ms, uint16_t us, uint16_t ns, int16_t zoneMinutes,
                    int16_t daylightMinutes, bool isUTC);
  void SetSystemTime(const SYSTEMTIME& time, bool isLocal);
  // Values before 1979-12-30 are durations (count = value x 100).
  void SetFileTime(FILETIME value, bool isLocal);
  // Values from 30,000 (1982-02-18) on are absolute times to the millisecond,
  // smaller ones durations; a value that is no number or out of range gives
  // count 0 and flags 0.
  void SetDateTime(TDateTime value, bool isLocal);
  // Changes the recorded offsets of a valid absolute time; each must lie in
  // -720..720 and be a multiple of 10. False with nothing changed otherwise.
  bool SetZone(int zoneMinutes, int daylightMinutes);
  // After the count was written directly: zone and daylight from `reference`,
  // flags from the count (a duration at or below 3,650 days).
  void ValidateWithZone(const TPUTCTime& reference);
  void ValidateWithZoneOf(const TPUTCTime& reference) { ValidateWithZone(reference); }
  void ValidateWithZoneFrom(const TPUTCTime& reference) { ValidateWithZone(reference); }

  // Readers of the time as its display mode shows it. Durations decode their
  // absolute length; invalid times give zeros.
  TDateTime ToDateTime() const;
  long double ToDateTimeExt() const;
  void DecodeDate(int& year, int& month, int& day) const;
  void DecodeTime(int& hour, int& minute, int& second, int& ms, int& us, int& ns) const;
  // Day number (0001-01-01 is 1) in the low 32 bits, minute of the day in the high.
  uint64_t DayAndMinute() const;
  // The offset of the display mode in ns (0 for durations and display mode UTC).
  int64_t ZoneOffsetNs() const;

  // Arithmetic. The two-operand forms return a time with a fresh display word;
  // the assigning forms replace only the time proper of this time. Results out
  // of range lose FlagValid; forbidden combinations and results beyond the
  // 64-bit count give an invalid time (count 0, zone and daylight -127, flags 0).
  TPUTCTime Plus(const TPUTCTime& other) const;
  TPUTCTime& PlusAssign(const TPUTCTime& other);
  TPUTCTime PlusNs(int64_t ns) const;
  TPUTCTime& PlusNsAssign(int64_t ns);
  TPUTCTime Minus(const TPUTCTime& other) const;
  TPUTCTime& MinusAssign(const TPUTCTime& other);
  TPUTCTime MinusNs(int64_t ns) const;
  TPUTCTime& MinusNsAssign(int64_t ns);
  // Flags unchanged; a count that would leave 64 bits stays and loses FlagValid.
  void AddMicroseconds(uint32_t us);
  // The whole microseconds from `base` to this time, when both carry the same
  // offsets and flags and the difference lies in 0 .. 1,000 x (2^32 - 1) ns.
  bool MicrosecondsSince(const TPUTCTime& base, uint32_t& us) const;

  // Presets.
  static TPUTCTime MinTime();       // 1990-01-01 00:00 UTC
  static TPUTCTime MaxTime();       // 2269-12-31 23:59:59.999999999 UTC
  static TPUTCTime ZeroTime();      // a duration of 0
  static TPUTCTime LowLimitTime();  // a duration of -21,824 hours

  // The current time, absolute with the machine's offsets: from the fast clock
  // while it runs, else from the system clock, rounded down to the floor unit
  // without precise. Lock-free.
  static TPUTCTime Now(bool precise);
  static int64_t NowNs(bool precise);

  // Texts (UTCTimeText.cpp).
  std::string FractionToString(int precision) const;
  std::string TimeToString(bool timeOfDayOnly) const;
  // separator nullptr: the decimal separator of the format settings.
  std::string TimeToStringFrac(int precision, bool timeOfDayOnly, const char* separator) const;
  std::string DateToString() const;
  std::string ToString(int precision, bool showInvalid) const;
  std::string ToShortString() const;
  std::string ToLocalStringNs() const;
  std::string ToLocalStringNs2() const { return ToLocalStringNs(); }
  std::string Format(int style) const;
  // Reads the ISO 8601 date-time and duration forms, the whole-second form of 1
  // to 5 characters and the texts of styles 0, 1 and 255. False (count 0,
  // FlagValid cleared) when the text fits no form or its year is refused; an
  // empty text answers false and changes nothing.
  bool FromString(const std::string& text);

  // Times are ordered by their counts.
  friend std::strong_ordering operator<=>(const TPUTCTime& a, const TPUTCTime& b) {
    return a.count <=> b.count;
  }
  friend bool operator==(const TPUTCTime& a, const TPUTCTime& b) { return a.count == b.count; }
};

static_assert(sizeof(TPUTCTime) == 16);
static_assert(offsetof(TPUTCTime, flags) == 11 && offsetof(TPUTCTime, fixedOffset) == 14);

// Days from 1979-12-30 to the given Gregorian date; the month selects its
// entry by (month + 11) % 12, so 13 counts as January and 0 as December.
int64_t DaysFromDate(int32_t year, int32_t month, int32_t day);
int32_t SecondsOfDay(int16_t hour, int16_t minute, int16_t second);
// Copies the time proper (count, offsets, reserved byte and flags) and leaves
// the target's display word.
void CopyTimeProper(TPUTCTime& to, const TPUTCTime& from);
// The largest multiple of |unit| not above value (unit 0: value). A result
// below the 64-bit range gives the smallest 64-bit value.
int64_t FloorToMultiple(int64_t value, int64_t unit);
// a / b truncated toward zero; b 0 gives 0 and the one overflow (INT64_MIN / -1)
// the largest 64-bit value.
int64_t DivTrunc64(int64_t a, int64_t b);

// The nanoseconds from 1979-12-30 to a file time; a result beyond the 64-bit
// range gives the largest 64-bit value.
int64_t NsSinceTimeEpoch(FILETIME value);

// Start-up (before the first reading): asks the system clock for a 1 ms timer
// resolution and whether it has a precise clock. With both, readings that are
// not precise are rounded down to that resolution; otherwise to 15.625 ms
// until StartFastTimer decides.
void InitTimerResolution();
// The timer resolution in force (100-ns units, 0 when none could be set) and
// whether a precise clock exists.
void GetTimerResolution(int64_t& currentResolution, bool& precisePresent);

// A clock that answers every reading while it is installed: the fast clock
// thread (Common/Runtime/TPFastUTCTimer.h) installs one when the system clock is
// coarse. Readers call it from any thread.
class TPFastClock {
 public:
  // The reading as a file time and as nanoseconds since 1979-12-30.
  virtual FILETIME GetTime() const = 0;
  virtual int64_t GetTimeNs() const = 0;

 protected:
  ~TPFastClock() = default;
};

// The timer resolution the start-up asks for: 1 ms in 100-ns units.
inline constexpr int64_t kRequestedTimerResolution = 10'000;

// Start-up of the fast clock, on the main thread. Readings that are not precise
// are rounded down to `unit` (100-ns units) from now on.
void SetReadingFloor(int64_t unit);
// Whether a fast clock is installed.
bool FastClockInstalled();
// Every reading comes from `clock` until RemoveFastClock; the caller keeps it.
void InstallFastClock(const TPFastClock* clock);
// Readings go back to the system clock; returns once no reading uses the fast
// clock any more.
void RemoveFastClock();
