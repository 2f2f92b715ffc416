/*
 * Formats dates and times from strftime-style patterns held in one process-wide settings object,
 * which its first use fills from the user's locale. `DateToStr` and `TimeToStr` pack their numbers
 * into `DateTimeFields` and pass them to `AppendPattern`, which copies plain text and hands each
 * field to `AppendField`. Shorthand fields go back into `AppendPattern` with a longer pattern. No
 * lock guards the settings.
 */
#include "Common/Text/FormatSettings.h"

#include <charconv>
#include <cstdio>

#include "Platform/UserLocale.h"

namespace {

struct DateTimeFields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

constexpr int kHoursPerHalfDay = 12;

// Replacing the settings also passes through here, so the locale is read even when its values are
// overwritten at once.
TPFormatSettings& Settings() {
  static TPFormatSettings settings = [] {
    const Platform::LocaleFormats locale = Platform::ReadUserLocaleFormats();
    return TPFormatSettings{locale.dateFormat, locale.timeFormat, locale.decimalSeparator,
                            locale.amString, locale.pmString};
  }();
  return settings;
}

void AppendNumber(std::string& out, const char* format, int value) {
  // Room for any 32-bit number: the longest, -2147483648, takes 11 characters and the terminator.
  char digits[16];
  const int length = std::snprintf(digits, sizeof digits, format, value);
  if (length > 0) out.append(digits, static_cast<size_t>(length));
}

// "%02d" (or "%2d" with `pad` a space) without the format's cost for 0 - 99.
void AppendTwoDigits(std::string& out, int value, char pad = '0') {
  // Values outside two digits are printed in full: 100 gives "100".
  if (value < 0 || value > 99) return AppendNumber(out, pad == '0' ? "%02d" : "%2d", value);
  const char digits[2] = {value < 10 ? pad : static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
  out.append(digits, 2);
}

// Hours 0 and 12 both give 12, and 13 gives 1.
int TwelveHour(int hour) {
  const int h = hour % kHoursPerHalfDay;
  return h == 0 ? kHoursPerHalfDay : h;
}

void AppendPattern(std::string& out, const std::string& pattern, const DateTimeFields& f,
                   const TPFormatSettings& settings);

// Appends one field; answers false for a field it does not know.
bool AppendField(std::string& out, char field, const DateTimeFields& f, const TPFormatSettings& settings) {
  switch (field) {
    case 'd': AppendTwoDigits(out, f.day); return true;
    case 'e': AppendTwoDigits(out, f.day, ' '); return true;
    case 'm': AppendTwoDigits(out, f.month); return true;
    case 'y': AppendTwoDigits(out, f.year % 100); return true;
    case 'Y': {
      char digits[16];
      // `std::to_chars` writes no terminator; the returned pointer marks the end of the digits.
      out.append(digits, std::to_chars(digits, digits + sizeof digits, f.year).ptr);
      return true;
    }
    case 'H': AppendTwoDigits(out, f.hour); return true;
    case 'I': AppendTwoDigits(out, TwelveHour(f.hour)); return true;
    case 'M': AppendTwoDigits(out, f.minute); return true;
    case 'S': AppendTwoDigits(out, f.second); return true;
    case 'p': out += f.hour < kHoursPerHalfDay ? settings.timeAMString : settings.timePMString; return true;
    // The shorthand patterns contain no shorthands themselves, so the recursion goes one level
    // deep.
    case 'D': AppendPattern(out, "%m/%d/%y", f, settings); return true;
    case 'F': AppendPattern(out, "%Y-%m-%d", f, settings); return true;
    case 'R': AppendPattern(out, "%H:%M", f, settings); return true;
    case 'T': AppendPattern(out, "%H:%M:%S", f, settings); return true;
    case '%': out += '%'; return true;
    default: return false;
  }
}

void AppendPattern(std::string& out, const std::string& pattern, const DateTimeFields& f,
                   const TPFormatSettings& settings) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign at the very end has no field and is copied.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    size_t field = i + 1;
    // The alternative-representation modifiers E and O change nothing here.
    if ((pattern[field] == 'E' || pattern[field] == 'O') && field + 1 < pattern.size()) ++field;
    // An unknown field is copied with its percent sign and modifier: "%EQ" stays as all three
    // characters.
    if (!AppendField(out, pattern[field], f, settings)) out.append(pattern, i, field - i + 1);
    // Continues after the field character, so the second sign of "%%" does not start another
    // field.
    i = field;
  }
}

}  // namespace

const TPFormatSettings& GetFormatSettings() { return Settings(); }

// Assigns in place, so references from `GetFormatSettings` show the new values.
void SetFormatSettings(const TPFormatSettings& settings) { Settings() = settings; }

std::string DateToStr(int year, int month, int day) {
  std::string out;
  // The time fields are 0, so a date pattern with %H prints "00". The numbers are not checked:
  // month 13 prints as 13.
  AppendPattern(out, Settings().shortDateFormat, DateTimeFields{year, month, day, 0, 0, 0}, Settings());
  return out;
}

std::string TimeToStr(int hour, int minute, int second) {
  std::string out;
  AppendPattern(out, Settings().longTimeFormat, DateTimeFields{0, 0, 0, hour, minute, second}, Settings());
  return out;
}
