// Texts of the text exports.
#include "Morvane/Export/AsciiFormat.h"

#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <locale.h>
#include <string_view>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Text/Utf8Convert.h"
#include "Common/Values/TPValue.h"
#include "Common/Xml/XMLText.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ValueStateNames.h"

namespace Morvane {

namespace {

// Switches the calling thread to the C locale for the scope.
class ScopedCLocale {
 public:
  // uselocale changes the calling thread only and returns what was active before, so other threads
  // keep their locale. The switch matters because printf takes its decimal point from the locale,
  // while FormatNumber searches for '.'.
  ScopedCLocale() : previous_(uselocale(CLocale())) {}
  ~ScopedCLocale() { uselocale(previous_); }
  // A copy would restore the previous locale a second time, possibly in the middle of another
  // scope.
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  static locale_t CLocale() {
    // Created once on first use and kept for the life of the process, since a thread may have it
    // installed at any moment.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
  }
  locale_t previous_;
};

// Tries a stack buffer first and allocates only for longer texts, whose exact size the first pass
// has already reported.
std::string VFormat(const char* format, va_list args) {
  char buffer[256];
  va_list attempt;
  // vsnprintf uses up the list it is given. The first pass works on a copy so that `args` is still
  // fresh for the second.
  va_copy(attempt, args);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, attempt);
  va_end(attempt);
  if (length < 0) return {};
  // The reported length leaves out the terminating NUL, so 255 characters still fit the 256-byte
  // buffer and 256 need the second pass.
  if (static_cast<size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<size_t>(length));
  // One byte more than the text, for the NUL that vsnprintf writes; the resize below removes it
  // again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

// The digits after the point of a format that is one plain fixed directive ("%f", "%.3f",
// "%0.0f", "%lf": no width, no other flag, nothing around it); -1 for any other format.
int FixedPrecision(std::string_view format) {
  if (format.size() < 2 || format[0] != '%') return -1;
  size_t at = 1;
  while (at < format.size() && format[at] == '0') ++at;  // zero padding without a width pads nothing
  // printf's default when no precision is given. A point without digits, as in "%.f", means 0
  // instead.
  int precision = 6;
  if (at < format.size() && format[at] == '.') {
    precision = 0;
    // The limit of 1000 keeps the number from overflowing. "%.12345f" stops after 1234, the 5 is
    // left over, and the end check below returns -1, which hands the format to printf.
    for (++at; at < format.size() && format[at] >= '0' && format[at] <= '9' && precision < 1000; ++at)
      precision = precision * 10 + (format[at] - '0');
  }
  if (at < format.size() && format[at] == 'l') ++at;
  // The conversion letter must be the last character. "%.3f" ends with `at` at 3 and size 4 and
  // returns 3; "%.3f V" has text left and returns -1. The size test comes first, so format[at] is
  // never read past the end.
  if (at + 1 != format.size() || (format[at] != 'f' && format[at] != 'F')) return -1;
  return precision;
}

// Room for a fixed text; a longer one is left to printf.
constexpr size_t kFixedTextBytes = 1024;

// Indexed by the number of digits, 0 to 9; ShortFixedText rejects a larger precision before it
// looks here.
constexpr uint64_t kPowersOfTen[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000,
                                     1'000'000'000};

// FixedText for the common case in integers: up to 9 digits after the point and a whole part
// below 2^63 (0 otherwise). The value is m * 2^e exactly; m * 10^precision * 2^e is rounded
// half to even, as printf rounds the exact binary value.
size_t ShortFixedText(double value, int precision, char (&text)[kFixedTextBytes]) {
  if (precision > 9) return 0;
  // Splits the IEEE 754 double into mantissa and exponent. 1075 is the bias 1023 plus the 52
  // fraction bits, which makes m an integer. For 2.5 the exponent field is 1024, so e = -51 and m
  // = 5 * 2^50. A field of 0 marks zero and subnormals, which have no hidden bit and the fixed
  // exponent -1074.
  const auto bits = std::bit_cast<uint64_t>(value);
  const int exponentField = static_cast<int>(bits >> 52 & 0x7FF);
  if (exponentField == 0x7FF) return 0;
  constexpr uint64_t kHiddenBit = uint64_t{1} << 52;
  const uint64_t m = exponentField == 0 ? bits & (kHiddenBit - 1) : (bits & (kHiddenBit - 1)) | kHiddenBit;
  const int e = exponentField == 0 ? -1074 : exponentField - 1075;
  if (e > 10) return 0;  // m < 2^53: below 2^63 up to here
  const uint64_t scale = kPowersOfTen[precision];
  uint64_t whole = 0;
  uint64_t fraction = 0;
  if (e >= 0) {
    whole = m << e;
  } else {
    const unsigned __int128 product = static_cast<unsigned __int128>(m) * scale;  // below 2^83
    const int shift = -e;
    unsigned __int128 rounded = 0;
    // The product is below 2^83, so for a shift of 100 or more the result is zero anyway. The test
    // also keeps tiny values, with shifts up to 1074, from shifting a 128-bit number by more than
    // its width, which is undefined.
    if (shift < 100) {
      rounded = product >> shift;
      const unsigned __int128 rest = product - (rounded << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // A tie goes to the even digit. 2.5 without decimals has product 5 * 2^50 and shift 51:
      // rounded is 2, rest and half are both 2^50, and 2 is even, so the text is "2". 3.5 gives
      // "4".
      if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
    }  // else below half of the last digit: rounds to zero
    // Value times scale must fit 64 bits. 2^50 with 9 digits is about 1.1e24 and does not;
    // returning 0 makes FixedText use to_chars.
    if (rounded >> 64 != 0) return 0;
    const auto digits = static_cast<uint64_t>(rounded);
    whole = digits / scale;
    fraction = digits % scale;
  }
  char* at = text;
  // Taken from the sign bit, not from a comparison with zero, so -0.0 and a value rounded to zero
  // keep their minus: -0.001 with two digits gives "-0.00", as printf does.
  if (bits >> 63) *at++ = '-';
  at = std::to_chars(at, text + kFixedTextBytes, whole).ptr;
  if (precision > 0) {
    *at++ = '.';
    // Written from the last digit backwards so that leading zeros appear: a fraction of 5 with
    // three digits becomes "005".
    for (int place = precision - 1; place >= 0; --place) {
      at[place] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    at += precision;
  }
  return static_cast<size_t>(at - text);
}

// `value` as the fixed directive of `precision` digits prints it (exactly rounded, as
// printf); 0 for a value that is not finite or a text that does not fit.
size_t FixedText(double value, int precision, char (&text)[kFixedTextBytes]) {
  if (precision < 0 || !std::isfinite(value)) return 0;
  // A finished text has at least one digit, so a length of 0 can stand for "not handled" here and
  // in the callers.
  if (const size_t length = ShortFixedText(value, precision, text)) return length;
  const std::to_chars_result written =
      std::to_chars(text, text + kFixedTextBytes, value, std::chars_format::fixed, precision);
  return written.ec == std::errc() ? static_cast<size_t>(written.ptr - text) : 0;
}

// Time affixes around a time part.
std::string TimeCell(const std::string& part, const SPAsciiConfig& config) {
  return config.TimePrefix + part + config.TimeSuffix;
}

// The time part: whole seconds, or with the fraction when it has no column of its own.
std::string TimePart(const TPUTCTime& time, bool timeOfDayOnly, const SPAsciiConfig& config) {
  // With a sub-second column the fraction is left out here, otherwise it would appear twice in the
  // row.
  const bool fraction = (config.AccuracyMilli || config.AccuracyMicro) && !config.SeparateSubSec;
  if (!fraction) return time.TimeToString(timeOfDayOnly);
  // Microseconds win when both accuracies are set; SubSecondCell decides the same way.
  const int precision = config.AccuracyMicro ? TPUTCTime::PrecisionUs : TPUTCTime::PrecisionMs;
  return time.TimeToStringFrac(precision, timeOfDayOnly, config.DecimalSeparator.c_str());
}

std::string SubSecondCell(const TPUTCTime& time, const SPAsciiConfig& config) {
  const int precision = config.AccuracyMicro ? TPUTCTime::PrecisionUs : TPUTCTime::PrecisionMs;
  // Starts with its own column separator, so callers append it directly to the time cell. It
  // carries the number affixes, not the time affixes.
  return config.ColumnSeparator + config.NumberPrefix + time.FractionToString(precision) + config.NumberSuffix;
}

uint8_t DisplayModeOf(const SPAsciiConfig& config) {
  // Source zone goes before local zone, and UTC is used when neither is set.
  if (config.ZoneSource) return TPUTCTime::DisplayStoredZone;
  if (config.ZoneLocal) return TPUTCTime::DisplayLocal;
  return TPUTCTime::DisplayUTC;
}

bool IsTextValue(const Client::TPValue& value) {
  return value.type == Client::TPValueType::String || value.type == Client::TPValueType::Utf8String;
}

// An XML 1.0 character: TAB, LF, CR, U+0020 and above but U+FFFE and U+FFFF.
bool IsXmlChar(char32_t c) { return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF); }

}  // namespace

std::string CFormat(const char* format, ...) {
  const ScopedCLocale cLocale;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return text;
}

void AppendText(Common::TPMemoryStream& stream, const std::string& text) {
  if (!text.empty()) stream.Write(text.data(), static_cast<int64_t>(text.size()));
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = DecodeUtf8Char(text.data() + at, text.size() - at);
    if (c.valid)
      out.append(text.substr(at, c.length));
    else
      AppendUtf8(out, UNICODE_REPLACEMENT_CHAR);
    // Advances past invalid input as well. The loop ends only if the decoder reports a length of
    // at least one for every position.
    at += c.length;
  }
  return out;
}

void AppendTextCell(std::string& out, std::string_view text, const SPAsciiConfig& config) {
  out += config.TextPrefix;
  // Only the caller's text is checked and quoted. The affixes are added as they are, because in
  // CSV they may be the enclosing quotes, which must stay single.
  const std::string valid = ValidUtf8(text);
  if (!config.TypeCsv) {
    out += valid;
  } else {
    // The text 5" pipe becomes 5"" pipe. Going byte by byte is enough, since in valid UTF-8 the
    // quote byte never occurs inside a longer sequence.
    for (const char c : valid) {
      if (c == '"') out += '"';
      out += c;
    }
  }
  out += config.TextSuffix;
}

std::string TextCell(std::string_view text, const SPAsciiConfig& config) {
  std::string out;
  AppendTextCell(out, text, config);
  return out;
}

// `time` is a copy, so the display mode and the shift set here do not reach the caller's value.
std::string FormatTimeStamp(TPUTCTime time, const SPAsciiConfig& config) {
  time.displayMode = DisplayModeOf(config);
  // Done before any part is rendered, so date, time and fraction carry over together:
  // 23:59:59.999999999 becomes midnight of the next day in every column.
  if (config.ModeEquidistant) time.PlusNsAssign(1);
  const bool subColumn = config.SubSecondColumn();
  if (config.Date && config.Time) {
    const std::string date = time.DateToString();
    const std::string timeText = TimePart(time, true, config);
    // In one column the affixes enclose date and time together; in two columns each cell gets its
    // own pair.
    std::string text = config.DateTimeOneColumn
                           ? TimeCell(date + " " + timeText, config)
                           : TimeCell(date, config) + config.ColumnSeparator + TimeCell(timeText, config);
    if (subColumn) text += SubSecondCell(time, config);
    return text;
  }
  if (config.Date) return TimeCell(time.DateToString(), config);
  if (config.Time) {
    std::string text = TimeCell(TimePart(time, false, config), config);
    if (subColumn) text += SubSecondCell(time, config);
    return text;
  }
  return {};
}

bool WriteTimeStamp(Common::TPMemoryStream& stream, TPUTCTime time, const SPAsciiConfig& config) {
  AppendText(stream, FormatTimeStamp(time, config));
  return true;
}

// n columns need n - 1 separators, because the caller adds the one before the next cell. Separate
// date and time with a sub-second column are three columns and give two separators. The count has
// to follow the branches of FormatTimeStamp, or lines without a stamp shift sideways.
std::string FormatEmptyTimeColumns(const SPAsciiConfig& config) {
  int columns = 0;
  if (config.Date && config.Time)
    columns = config.DateTimeOneColumn ? 1 : 2;
  else if (config.Date || config.Time)
    columns = 1;
  if (config.SubSecondColumn()) ++columns;
  std::string separators;
  for (int n = 1; n < columns; ++n) separators += config.ColumnSeparator;
  return separators;
}

std::string FormatNumber(const double& value, const std::string& format, const SPAsciiConfig& config) {
  char fixed[kFixedTextBytes];
  // A format that is not a plain fixed directive gives precision -1 and so length 0, which sends
  // it to CFormat on the next line. The same happens to infinities and NaN.
  const size_t length = FixedText(value, FixedPrecision(format), fixed);
  std::string text = length > 0 ? std::string(fixed, length) : CFormat(format.c_str(), value);
  if (config.DecimalNotDot) {
    // The replacement comes before the affixes are added, so a point inside a prefix or suffix is
    // left alone. A text without a point, such as an integer, stays unchanged.
    const size_t dot = text.find('.');
    if (dot != std::string::npos) text.replace(dot, 1, config.DecimalSeparator);
  }
  return config.NumberPrefix + text + config.NumberSuffix;
}

bool WriteNumber(Common::TPMemoryStream& stream, const double& value, const std::string& format,
                 const SPAsciiConfig& config) {
  // Without a separator change and without affixes the digits are already the final text and go
  // straight from the stack buffer to the stream. The bytes are the same as FormatNumber's, so a
  // change to one path must be made in both.
  if (!config.DecimalNotDot && config.NumberPrefix.empty() && config.NumberSuffix.empty()) {
    char fixed[kFixedTextBytes];
    const size_t length = FixedText(value, FixedPrecision(format), fixed);
    if (length > 0) {
      stream.Write(fixed, static_cast<int64_t>(length));
      return true;
    }
  }
  AppendText(stream, FormatNumber(value, format, config));
  return true;
}

double ValueNumber(const Client::TPValue& value) {
  // Has to come before the switch: with one of these state bits set, the payload is not read by
  // type and GetDouble decides the number.
  if ((value.state & Client::TPValueState::UnusableMask) != 0) return value.GetDouble();
  switch (value.type) {
    case Client::TPValueType::Double: return value.PayloadDouble();
    case Client::TPValueType::Float: return value.FloatB();
    case Client::TPValueType::Bool:
      // The mean of a Bool channel is a fraction held as a float. Going through GetBool would lose
      // it: a mean of 0.25 could only come out as 0 or 1.
      return value.kind == Client::TPValueKind::Mean ? value.FloatB() : (value.GetBool() ? 1.0 : 0.0);
    case Client::TPValueType::Int64: return static_cast<double>(value.PayloadInt64());
    default: return value.GetDouble();
  }
}

bool WriteValueText(Common::TPMemoryStream& stream, const Client::TPValue* value, const std::string& format,
                    const SPAsciiConfig& config) {
  // A missing value leaves its column empty. The separators around it are the caller's business.
  if (!value) return true;
  if (IsTextValue(*value)) {
    AppendText(stream, TextCell(value->GetText(), config));
    return true;
  }
  return WriteNumber(stream, ValueNumber(*value), format, config);
}

std::string FormatValueState(uint32_t low, uint32_t high, const SPAsciiConfig& config) {
  const uint64_t state = (uint64_t{high} << 32) | low;
  std::string text;
  // Bits outside the named mask do not count, so a state holding only such bits still reads "Ok".
  if ((state & kNamedStateMask) == 0) {
    text = "Ok";
  } else {
    const std::string& decimal = config.DecimalSeparator;
    // The names must not be joined by the column separator, nor by the decimal separator. Columns
    // split by ";" with decimal "," give a space, ";" with decimal "." gives ",", and columns
    // split by "," with decimal "." give ";".
    const char* listSeparator = config.ColumnSeparator == ";" ? (decimal == "," ? " " : ",")
                                                               : (decimal == ";" ? " " : ";");
    for (const SPStateName& name : kStateNames) {
      if ((state & name.bits) == 0) continue;
      if (!text.empty()) text += listSeparator;
      // An entry with a key is translated at this moment; one without a key has a fixed text that
      // is the same in every language.
      text += name.key ? AsciiText(name.key) : std::string(name.text);
    }
  }
  return config.HasTextAffix ? TextCell(text, config) : text;
}

std::string FormatXmlText(std::string_view text) {
  std::string allowed;
  allowed.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = DecodeUtf8Char(text.data() + at, text.size() - at);
    // Replacement runs before escaping, so EscapeXmlText sees only permitted characters and the
    // entities it adds are not examined again.
    if (c.valid && IsXmlChar(c.codePoint))
      allowed.append(text.substr(at, c.length));
    else
      AppendUtf8(allowed, UNICODE_REPLACEMENT_CHAR);
    at += c.length;
  }
  return Common::EscapeXmlText(allowed.data(), allowed.size());
}

std::string FormatXmlTime(const TPUTCTime& time) { return time.Format(TPUTCTime::StyleISO); }

}  // namespace Morvane
