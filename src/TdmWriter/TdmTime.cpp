/*
 * Converts between UTC calendar components and TDM times, passing through a day count relative to
 * 1970-01-01. Building a time checks the components first, then adds up days, seconds and the 1904
 * offset; writing one as text takes the same steps backwards. The day arithmetic relies on integer
 * division that rounds down, so times before 1970 are adjusted wherever C++ would round towards
 * zero.
 */
#include "TdmWriter/TdmTime.h"

#include <cmath>
#include <cstdio>

namespace TdmWriter {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 1904-01-01 to 1970-01-01.
constexpr int64_t kUnixOffsetSeconds = 2082844800;

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1..12, since it indexes the table; the caller tests it first.
uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's civil algorithms).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Years run from March here, so that a leap day comes last: January 1970 counts as month 10 of
  // 1969. That gives era 4, year 369 and day 306, hence 584388 + 135080 - 719468 = 0.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // The corrections take out the leap days, so that the last day of a leap year does not spill
  // into the next year.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Month 0 is March; 10 and 11 are January and February, which belong to the next calendar year.
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = yearOfEra + era * 400 + (month <= 2);
}

}  // namespace

std::optional<TdmTime> TimeFromComponents(uint32_t year, uint32_t month, uint32_t day,
                                          uint32_t hour, uint32_t minute, uint32_t second,
                                          double milliseconds) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (!std::isfinite(milliseconds) || milliseconds < 0 || milliseconds >= 1000) return std::nullopt;
  TdmTime time;
  time.seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                 second + kUnixOffsetSeconds;
  // The largest double below 1000 ms lies about 2^-43 s below the second, far more than
  // half a 2^-64 step: the rounded fraction stays below 2^64 and never carries.
  time.fraction = static_cast<uint64_t>(
      std::roundl(static_cast<long double>(milliseconds) / 1000.0L * 0x1p64L));
  return time;
}

std::string TimeText(const TdmTime& time) {
  const int64_t unixSeconds = time.seconds - kUnixOffsetSeconds;
  int64_t days = unixSeconds / kSecondsPerDay;
  int64_t secondOfDay = unixSeconds % kSecondsPerDay;
  // Division truncates towards zero: one second before 1970 gives day 0 and second -1, which
  // becomes day -1 and second 86399, 23:59:59 on 1969-12-31.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    days -= 1;
  }
  int64_t year, month, day;
  CivilFromDays(days, year, month, day);
  // round(fraction * 10^20 / 2^64) without overflow: 10^20 = 10^10 * 10^10.
  constexpr unsigned __int128 kTenPow10 = 10000000000ULL;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(time.fraction) * kTenPow10;
  const unsigned __int128 high = scaled >> 64;
  const unsigned __int128 low = static_cast<uint64_t>(scaled);
  // The added 2^63 rounds to nearest. A fraction of 2^63 gives 5 * 10^19, printed as 5 and
  // nineteen zeros. Even the largest fraction stays below 10^20, so no carry into the seconds
  // arises.
  const unsigned __int128 digits =
      high * kTenPow10 + ((low * kTenPow10 + (static_cast<unsigned __int128>(1) << 63)) >> 64);
  char text[160];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%010llu%010llu",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60),
                static_cast<long long>(secondOfDay % 60),
                static_cast<unsigned long long>(digits / kTenPow10),
                static_cast<unsigned long long>(digits % kTenPow10));
  return text;
}

}  // namespace TdmWriter
