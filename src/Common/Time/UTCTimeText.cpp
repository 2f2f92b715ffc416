/*
 * Turns times and durations into text and reads such texts back. Writing first decodes a time
 * under its display mode into plain parts and prints those; Format first sets that mode on a copy
 * according to the style. Reading runs the other way: the shape or length of the text picks one
 * form, its reader fills a record of wide integers, the year and the widths are checked, and only
 * then does SetPartsZone build the count. Durations are handled as a positive length plus a sign
 * on both paths, because decoding yields the absolute length.
 */
#include "Common/Time/UTCTimeText.h"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string_view>

#include "Common/Text/FormatSettings.h"

namespace {

constexpr int kHoursPerDay = 24;
constexpr int kMinutesPerHour = 60;
constexpr int kSecondsPerMinute = 60;
constexpr int kFractionDigits = 9;
constexpr int kDigitsPerGroup = 3;
constexpr int kMinutesPerZoneUnit = 10;
constexpr int kCentury = 100;
// A duration text counts years and months with these fixed lengths, the same ones SetParts uses
// for years 0 to 10.
constexpr int kDaysPerTextYear = 365;
constexpr int kDaysPerTextMonth = 30;

// Years 11 to 1989 are refused on reading: up to 10 the year is part of a duration, from 1990 on
// it is a calendar year.
constexpr int kLastDurationYear = 10;
constexpr int kFirstReadableYear = 1990;
constexpr int kLastReadableYear = 2269;

// Lengths of the fixed forms that FromString reads.
constexpr size_t kMinIsoLength = 19;
// Five characters hold at most 99,999 seconds, which is more than a day and more than a 16-bit
// part, so this form needs Carry.
constexpr size_t kMaxSecondsLength = 5;
constexpr size_t kFileNameLength = 19;
constexpr size_t kDayFirstLength = 23;
// 19 characters of date and time, then "_mmm-uuu-nnn" (12), "_+zzz" (5) and "_+ddd" (5).
constexpr size_t kFullLength = 41;

const char kInvalidText[] = "invalid";

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 127 characters is cut: vsnprintf returns the length the whole text would have
// had, so it is limited to what the buffer really holds. A formatting error gives an empty text.
std::string Printf(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return {};
  return std::string(buffer, static_cast<size_t>(length) < sizeof buffer ? static_cast<size_t>(length)
                                                                           : sizeof buffer - 1);
}

// For a duration these parts describe its absolute length, so callers must take the sign from the
// count.
struct DecodedParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int ms = 0, us = 0, ns = 0;
};

DecodedParts Decode(const TPUTCTime& t) {
  DecodedParts p;
  t.DecodeDate(p.year, p.month, p.day);
  t.DecodeTime(p.hour, p.minute, p.second, p.ms, p.us, p.ns);
  return p;
}

// Truncates toward zero: -36 hours gives -1 day, and -5 hours gives 0, which has lost its sign.
int64_t WholeDays(int64_t count) { return DivTrunc64(count, kNsPerDay); }

// Must agree with the switch in Format: a style without a case there falls to the UTC file-name
// form and gets UTC here too.
uint8_t DisplayModeOfStyle(int style) {
  switch (style) {
    case TPUTCTime::StyleISO: return TPUTCTime::DisplayStoredZone;
    case TPUTCTime::StyleLocalMs:
    case TPUTCTime::StyleLocalUs: return TPUTCTime::DisplayLocal;
    default: return TPUTCTime::DisplayUTC;
  }
}

// The fraction of an ISO text, as long as its smallest non-zero part needs.
std::string IsoFraction(const DecodedParts& p) {
  // Groups are kept whole, so 5 ms and 7 ns give ".005000007" and 120 ms gives ".120".
  if (p.ns != 0) return Printf(".%3.3d%3.3d%3.3d", p.ms, p.us, p.ns);
  if (p.us != 0) return Printf(".%3.3d%3.3d", p.ms, p.us);
  if (p.ms != 0) return Printf(".%3.3d", p.ms);
  return {};
}

// "Z", or the offset with the sign of the minutes also below one hour (-00:30).
std::string IsoOffset(int minutes) {
  if (minutes == 0) return "Z";
  const int magnitude = minutes < 0 ? -minutes : minutes;
  return Printf("%c%2.2d:%2.2d", minutes < 0 ? '-' : '+', magnitude / kMinutesPerHour,
                magnitude % kMinutesPerHour);
}

// Only days, hours, minutes and seconds are written, and zero parts are left out: 90 seconds
// become "PT1M30S", one day and two hours "P1DT2H".
std::string IsoDuration(int64_t count, const DecodedParts& p) {
  std::string text = count < 0 ? "-P" : "P";
  const size_t bareLength = text.size();
  if (p.day != 0) text += Printf("%dD", p.day);
  const bool anySecond = p.second != 0 || p.ms != 0 || p.us != 0 || p.ns != 0;
  // The T must stand before any time part, since M after it means minutes and before it months.
  if (p.hour != 0 || p.minute != 0 || anySecond) text += 'T';
  if (p.hour != 0) text += Printf("%dH", p.hour);
  if (p.minute != 0) text += Printf("%dM", p.minute);
  if (anySecond) text += Printf("%d", p.second) + IsoFraction(p) + "S";
  // A zero duration has added nothing so far; "P" alone would be no duration, so it becomes
  // "PT0S".
  if (text.size() == bareLength) text += "T0S";
  return text;
}

// ---- Reading ----

// A decimal integer with an optional sign, as the class library's StrToInt.
std::optional<int64_t> StrToInt(std::string_view text) {
  size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    at = 1;
  }
  // An empty text or a lone sign is no number. The form readers rely on this, as Field and
  // NumberBefore answer empty when nothing is there.
  if (at == text.size()) return std::nullopt;
  int64_t value = 0;
  // 2^31 passes inside the loop because -2147483648 is a legal value; without a minus it is
  // refused afterwards. Checking after every digit also keeps the 64-bit value from overflowing on
  // long texts.
  constexpr int64_t kLimit = int64_t{1} << 31;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return std::nullopt;
    value = value * 10 + (text[at] - '0');
    if (value > kLimit) return std::nullopt;
  }
  if (!negative && value == kLimit) return std::nullopt;
  return negative ? -value : value;
}

// length characters from a 0-based index; empty when the text is too short.
std::string_view Field(std::string_view text, size_t index, size_t length) {
  if (index + length > text.size()) return {};
  return text.substr(index, length);
}

// Walks back from `end` over digits and dots, so in "1H30M" with `end` at the M it gives "30". A
// sign stops the walk and is not part of the result. `end` must not exceed the text length.
std::string_view NumberBefore(std::string_view text, size_t end) {
  size_t start = end;
  while (start > 0 && ((text[start - 1] >= '0' && text[start - 1] <= '9') || text[start - 1] == '.')) --start;
  return text.substr(start, end - start);
}

// Everything a form gives; the parts are checked against their widths later.
struct TextReading {
  // Wide integers keep oversized input intact until PartsFit has judged it; narrower fields would
  // wrap silently before the check.
  int64_t year = 0, month = 0, day = 0;
  int64_t hour = 0, minute = 0, second = 0;
  int64_t ms = 0, us = 0, ns = 0;
  int64_t zoneMinutes = 0, daylightMinutes = 0;
  bool negative = false;  // a duration to be negated
};

bool ReadNumber(std::string_view text, int64_t& out) {
  const std::optional<int64_t> value = StrToInt(text);
  if (!value) return false;
  out = *value;
  return true;
}

// Seconds with an optional fraction after "."; the fraction is padded or cut
// to nine digits and split into ms, us and ns.
bool ReadSeconds(std::string_view text, TextReading& r) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return ReadNumber(text, r.second);
  if (!ReadNumber(text.substr(0, dot), r.second)) return false;
  std::string digits(text.substr(dot + 1));
  // StrToInt accepts a sign, so without this check a fraction such as "-05" would pass as a group.
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  // Pads and cuts in one step: "5" becomes "500000000", thus 500 ms, and digits after the ninth
  // are dropped without rounding.
  digits.resize(kFractionDigits, '0');
  return ReadNumber(std::string_view(digits).substr(0, kDigitsPerGroup), r.ms) &&
         ReadNumber(std::string_view(digits).substr(kDigitsPerGroup, kDigitsPerGroup), r.us) &&
         ReadNumber(std::string_view(digits).substr(2 * kDigitsPerGroup, kDigitsPerGroup), r.ns);
}

// The number before the first `letter` of `part`; 0 when the letter is missing.
bool ReadDesignated(std::string_view part, char letter, int64_t& out) {
  const size_t at = part.find(letter);
  if (at == std::string_view::npos) {
    out = 0;
    return true;
  }
  // A letter with no number in front of it makes the whole text unreadable, unlike a missing
  // letter.
  return ReadNumber(NumberBefore(part, at), out);
}

// Seconds into minutes, minutes into hours, hours into days.
void Carry(TextReading& r) {
  // The order matters, since each step passes its surplus to the next. 99,999 seconds become 1,666
  // min 39 s, then 27 h 46 min, then 1 day 3 h, and every part then fits 16 bits.
  r.minute += r.second / kSecondsPerMinute;
  r.second %= kSecondsPerMinute;
  r.hour += r.minute / kMinutesPerHour;
  r.minute %= kMinutesPerHour;
  r.day += r.hour / kHoursPerDay;
  r.hour %= kHoursPerDay;
}

bool ReadIsoDuration(std::string_view text, TextReading& r) {
  r.negative = text[0] == '-';
  // The split at T is what tells months from minutes, which share the letter M. Without a T the
  // whole text is the date part.
  const size_t t = text.find('T');
  const std::string_view datePart = text.substr(0, t);
  const std::string_view timePart = t == std::string_view::npos ? std::string_view() : text.substr(t + 1);
  int64_t years = 0;
  int64_t months = 0;
  if (!ReadDesignated(datePart, 'Y', years) || !ReadDesignated(datePart, 'M', months) ||
      !ReadDesignated(datePart, 'D', r.day) || !ReadDesignated(timePart, 'H', r.hour) ||
      !ReadDesignated(timePart, 'M', r.minute))
    return false;
  const size_t s = timePart.find('S');
  if (s != std::string_view::npos && !ReadSeconds(NumberBefore(timePart, s), r)) return false;
  Carry(r);
  // Years and months end up in days while r.year stays 0, so SetPartsZone makes a duration:
  // "P1Y2M3D" gives 365 + 60 + 3 = 428 days.
  r.day += years * kDaysPerTextYear + months * kDaysPerTextMonth;
  return true;
}

bool IsIsoDateTime(std::string_view text) {
  auto separator = [&](size_t i) { return text[i] == ':' || text[i] == '_'; };
  // The length test comes first because it guards the indexed characters after it. An underscore
  // may replace the colons.
  return text.size() >= kMinIsoLength && text[4] == '-' && text[7] == '-' && text[10] == 'T' && separator(13) &&
         separator(16);
}

bool ReadIsoDateTime(std::string_view text, TextReading& r) {
  if (!ReadNumber(Field(text, 0, 4), r.year) || !ReadNumber(Field(text, 5, 2), r.month) ||
      !ReadNumber(Field(text, 8, 2), r.day) || !ReadNumber(Field(text, 11, 2), r.hour) ||
      !ReadNumber(Field(text, 14, 2), r.minute))
    return false;
  const size_t z = text.find('Z');
  if (z != std::string_view::npos) return ReadSeconds(NumberBefore(text, z), r);
  constexpr size_t kOffsetSearchStart = 16;
  // Starts behind the minutes so that the hyphens of the date are not taken for the sign of an
  // offset.
  size_t sign = text.find('-', kOffsetSearchStart);
  if (sign == std::string_view::npos) sign = text.find('+', kOffsetSearchStart);
  // Without Z or an offset the time counts as UTC, since FromString passes all parts as UTC.
  if (sign == std::string_view::npos) return ReadSeconds(text.substr(17), r);
  int64_t hours = 0;
  int64_t minutes = 0;
  if (!ReadNumber(Field(text, sign, 3), hours) || !ReadNumber(Field(text, sign + 4, 2), minutes)) return false;
  // The sign is applied to hours and minutes together, taken from the character: "-00" reads as 0,
  // so "-00:30" would otherwise become +30.
  const int64_t magnitude = (hours < 0 ? -hours : hours) * kMinutesPerHour + minutes;
  const int64_t offset = text[sign] == '-' ? -magnitude : magnitude;
  // Converts to UTC by moving the minutes: 15:07 at +01:00 gives hour 15 and minute -53, which
  // SetPartsZone carries to 14:07. The offset is still recorded as the zone.
  r.minute -= offset;
  r.zoneMinutes = offset;
  return ReadSeconds(NumberBefore(text, sign), r);
}

bool ReadWholeSeconds(std::string_view text, TextReading& r) {
  if (!ReadNumber(text, r.second)) return false;
  // The sign is set aside before carrying, so "-90" becomes 1 min 30 s with `negative` set, and
  // FromString negates the finished count.
  r.negative = r.second < 0;
  if (r.negative) r.second = -r.second;
  Carry(r);
  return true;
}

// Style 0 (year first) or the day-first form of the same length.
bool ReadFileNameForm(std::string_view text, TextReading& r) {
  // Position 4 tells the two layouts apart: it is the hyphen after a four-digit year, but a month
  // digit in "05-03-2024".
  const bool yearFirst = text[4] == '-';
  const bool dateRead = yearFirst ? ReadNumber(Field(text, 0, 4), r.year) && ReadNumber(Field(text, 5, 2), r.month) &&
                                        ReadNumber(Field(text, 8, 2), r.day)
                                  : ReadNumber(Field(text, 0, 2), r.day) && ReadNumber(Field(text, 3, 2), r.month) &&
                                        ReadNumber(Field(text, 6, 4), r.year);
  return dateRead && ReadNumber(Field(text, 11, 2), r.hour) && ReadNumber(Field(text, 14, 2), r.minute) &&
         ReadNumber(Field(text, 17, 2), r.second);
}

bool ReadDayFirstForm(std::string_view text, TextReading& r) {
  return ReadNumber(Field(text, 0, 2), r.day) && ReadNumber(Field(text, 3, 2), r.month) &&
         ReadNumber(Field(text, 6, 4), r.year) && ReadNumber(Field(text, 11, 2), r.hour) &&
         ReadNumber(Field(text, 14, 2), r.minute) && ReadNumber(Field(text, 17, 2), r.second) &&
         ReadNumber(Field(text, 20, 3), r.ms);
}

// The date and time are UTC already, so zone and daylight are only recorded and never subtracted,
// unlike the offset of an ISO text.
bool ReadFullForm(std::string_view text, TextReading& r) {
  return ReadNumber(Field(text, 0, 4), r.year) && ReadNumber(Field(text, 5, 2), r.month) &&
         ReadNumber(Field(text, 8, 2), r.day) && ReadNumber(Field(text, 11, 2), r.hour) &&
         ReadNumber(Field(text, 14, 2), r.minute) && ReadNumber(Field(text, 17, 2), r.second) &&
         ReadNumber(Field(text, 20, 3), r.ms) && ReadNumber(Field(text, 24, 3), r.us) &&
         ReadNumber(Field(text, 28, 3), r.ns) && ReadNumber(Field(text, 32, 4), r.zoneMinutes) &&
         ReadNumber(Field(text, 37, 4), r.daylightMinutes);
}

// Reads the first form that fits the text.
bool ReadTimeText(std::string_view text, TextReading& r) {
  // The order of the tests decides. "PT5S" is short enough for the whole-seconds form, and
  // "2024-03-05T14:07:09" has the length of a file-name text, so the shapes must be tried before
  // the lengths.
  if (text.size() >= 2 && (text[0] == 'P' || (text[0] == '-' && text[1] == 'P'))) return ReadIsoDuration(text, r);
  if (IsIsoDateTime(text)) return ReadIsoDateTime(text, r);
  if (text.size() <= kMaxSecondsLength) return ReadWholeSeconds(text, r);
  if (text.size() == kFileNameLength) return ReadFileNameForm(text, r);
  if (text.size() == kDayFirstLength) return ReadDayFirstForm(text, r);
  if (text.size() == kFullLength) return ReadFullForm(text, r);
  return false;
}

bool YearAccepted(int64_t year) {
  return (year >= 0 && year <= kLastDurationYear) || (year >= kFirstReadableYear && year <= kLastReadableYear);
}

bool FitsSigned16(int64_t v) { return v >= INT16_MIN && v <= INT16_MAX; }
bool FitsUnsigned16(int64_t v) { return v >= 0 && v <= UINT16_MAX; }

// Guards the narrowing casts in FromString. The year is missing here because YearAccepted limits
// it more tightly.
bool PartsFit(const TextReading& r) {
  return FitsUnsigned16(r.month) && FitsSigned16(r.day) && FitsSigned16(r.hour) && FitsSigned16(r.minute) &&
         FitsSigned16(r.second) && FitsUnsigned16(r.ms) && FitsUnsigned16(r.us) && FitsUnsigned16(r.ns) &&
         FitsSigned16(r.zoneMinutes) && FitsSigned16(r.daylightMinutes);
}

}  // namespace

// ---- Display texts ----

std::string TPUTCTime::FractionToString(int precision) const {
  if (!IsValid()) return kInvalidText;
  const DecodedParts p = Decode(*this);
  const int parts[3] = {p.ms, p.us, p.ns};
  const int count = precision == PrecisionMs ? 1 : precision == PrecisionUs ? 2 : precision == PrecisionNs ? 3 : 0;
  std::string text;
  for (int i = 0; i < count; ++i) {
    const int part = parts[i];
    // The digit arithmetic below holds for 0 to 999 only; anything else goes through Printf, which
    // may write more than three characters.
    if (part < 0 || part > 999) {
      text += Printf("%3.3i", part);
      continue;
    }
    const char digits[3] = {static_cast<char>('0' + part / 100), static_cast<char>('0' + part / 10 % 10),
                            static_cast<char>('0' + part % 10)};
    text.append(digits, 3);
  }
  return text;
}

std::string TPUTCTime::TimeToString(bool timeOfDayOnly) const {
  if (!IsValid()) return kInvalidText;
  const DecodedParts p = Decode(*this);
  if (!IsDuration()) return TimeToStr(p.hour, p.minute, p.second);
  // Days and sign are left out here; ToString puts the day number in front of this text.
  if (timeOfDayOnly) return Printf("%.2i:%2.2i:%2.2i", p.hour, p.minute, p.second);
  const int64_t days = WholeDays(count);
  // Days are folded into the hours: -30 hours decode to 6 hours with -1 day, which gives 6 + 24 =
  // 30 and prints "-30:00:00".
  const int64_t hours = p.hour + kHoursPerDay * (days < 0 ? -days : days);
  return Printf(count < 0 ? "-%.2lli:%2.2i:%2.2i" : "%.2lli:%2.2i:%2.2i", static_cast<long long>(hours), p.minute,
                p.second);
}

std::string TPUTCTime::TimeToStringFrac(int precision, bool timeOfDayOnly, const char* separator) const {
  if (!IsValid()) return kInvalidText;
  std::string text = TimeToString(timeOfDayOnly);
  if (precision == PrecisionNone) return text;
  const std::string fraction =
      (separator ? std::string(separator) : GetFormatSettings().decimalSeparator) + FractionToString(precision);
  // A 12-hour clock's day-half designator ("AM", "pm") stays last.
  const size_t n = text.size();
  // "3:07:09 PM" has its space three characters from the end, so the fraction goes in there and
  // gives "3:07:09.123 PM".
  const bool designator = n >= 3 && (text[n - 1] == 'M' || text[n - 1] == 'm') && text[n - 3] == ' ';
  if (designator)
    text.insert(n - 3, fraction);
  else
    text += fraction;
  return text;
}

std::string TPUTCTime::DateToString() const {
  if (!IsValid()) return kInvalidText;
  if (IsDuration()) {
    const int64_t days = WholeDays(count);
    // Keeps the sign of a negative duration shorter than a day, which the number 0 cannot carry.
    if (days == 0 && count < 0) return "-0";
    return std::to_string(days);
  }
  const DecodedParts p = Decode(*this);
  return DateToStr(p.year, p.month, p.day);
}

std::string TPUTCTime::ToString(int precision, bool showInvalid) const {
  if (IsValid()) {
    // Holds for absolute times and for durations of a day or more, so 36 hours read "1
    // 12:00:00.000". Negative durations of any length take the next line and show total hours.
    if (count >= kNsPerDay) return DateToString() + " " + TimeToStringFrac(precision, true, nullptr);
    return TimeToStringFrac(precision, false, nullptr);
  }
  if (!showInvalid || (count < 0 && IsDuration())) return kInvalidText;
  // Shows the count as if it were valid, in UTC, with the flags it really has.
  TPUTCTime shown;
  shown.count = count;
  shown.ValidateWithZone(ZeroTime());
  shown.displayMode = DisplayUTC;
  // Passing false for showInvalid ends the recursion after one level even if the copy is not valid
  // either.
  return Printf("%s UTC, %2.2X Flags, Invalid", shown.ToString(precision, false).c_str(), flags);
}

std::string TPUTCTime::ToShortString() const { return ToString(PrecisionMs, false); }

std::string TPUTCTime::ToLocalStringNs() const {
  TPUTCTime local = *this;
  local.displayMode = DisplayLocal;
  return local.ToString(PrecisionNs, false);
}

std::string NsToLocalString(int64_t count) {
  TPUTCTime t;
  t.count = count;
  // A fresh time has no flags and would print as invalid. This sets them from the count: up to
  // 3,650 days it is a duration, above that an absolute time.
  t.ValidateWithZone(TPUTCTime::ZeroTime());
  return t.ToLocalStringNs();
}

std::string TPUTCTime::Format(int style) const {
  // Invalid times give an empty text here, not the word the display texts use.
  if (!IsValid()) return {};
  TPUTCTime shown = *this;
  shown.displayMode = DisplayModeOfStyle(style);
  const DecodedParts p = Decode(shown);
  switch (style) {
    case StyleFull:
      // The offsets are printed with a sign and three digits, so a zone of 6 units gives "+060";
      // ReadFullForm depends on these fixed positions.
      return Printf("%4.4d-%2.2d-%2.2d_%2.2d-%2.2d-%2.2d_%3.3d-%3.3d-%3.3d_%+3.3d_%+3.3d", p.year, p.month, p.day,
                    p.hour, p.minute, p.second, p.ms, p.us, p.ns, zone * kMinutesPerZoneUnit,
                    daylight * kMinutesPerZoneUnit);
    case StyleISO:
      if (IsDuration()) return IsoDuration(count, p);
      // Zone and daylight merge into one offset, so reading the text back puts the sum into the
      // zone and leaves daylight 0.
      return Printf("%4.4d-%2.2d-%2.2dT%2.2d:%2.2d:%2.2d", p.year, p.month, p.day, p.hour, p.minute, p.second) +
             IsoFraction(p) + IsoOffset((zone + daylight) * kMinutesPerZoneUnit);
    case StyleLocalMs:
      return Printf("%2.2d.%2.2d.%2.2d %2.2d:%2.2d:%2.2d.%3.3d", p.day, p.month, p.year % kCentury, p.hour,
                    p.minute, p.second, p.ms);
    case StyleLocalUs:
      return Printf("%2.2d.%2.2d.%2.2d %2.2d:%2.2d:%2.2d.%3.3d%3.3d", p.day, p.month, p.year % kCentury, p.hour,
                    p.minute, p.second, p.ms, p.us);
    case StyleDayFirst:
      return Printf("%2.2d-%2.2d-%4.4d_%2.2d-%2.2d-%2.2d-%3.3d", p.day, p.month, p.year, p.hour, p.minute,
                    p.second, p.ms);
    default:
      return Printf("%4.4d-%2.2d-%2.2d_%2.2d-%2.2d-%2.2d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  }
}

// ---- Reading ----

std::string ExtractNumberBefore(const std::string& text, size_t position) {
  // `position` is 1-based and names the character after the number: in "12:30" position 3 gives
  // "12". The test also keeps position 0 from wrapping in the subtraction below; positions past
  // the end are cut to it.
  if (position <= 1) return {};
  const size_t end = position - 1 < text.size() ? position - 1 : text.size();
  return std::string(NumberBefore(text, end));
}

bool TPUTCTime::FromString(const std::string& text) {
  if (text.empty()) return false;
  TextReading r;
  // The checks must precede the casts below. On failure only the count and FlagValid change; the
  // offsets and the display word stay.
  if (!ReadTimeText(text, r) || !YearAccepted(r.year) || !PartsFit(r)) {
    count = 0;
    flags &= static_cast<uint8_t>(~FlagValid);
    return false;
  }
  SetPartsZone(static_cast<uint16_t>(r.year), static_cast<uint16_t>(r.month), static_cast<int16_t>(r.day),
               static_cast<int16_t>(r.hour), static_cast<int16_t>(r.minute), static_cast<int16_t>(r.second),
               static_cast<uint16_t>(r.ms), static_cast<uint16_t>(r.us), static_cast<uint16_t>(r.ns),
               static_cast<int16_t>(r.zoneMinutes), static_cast<int16_t>(r.daylightMinutes), true);
  // Only the duration forms set `negative`, and they leave the year 0, so an absolute time is
  // never negated.
  if (r.negative) count = -count;
  return true;
}
