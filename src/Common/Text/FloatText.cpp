/*
 * Converts numbers to display text and back, using the decimal separator of the format settings.
 * For writing, `Decompose` gets the rounded digits and the exponent, and the exponent decides
 * between `Fixed` and `Scientific`. For reading, the float text is checked piece by piece and
 * rebuilt with a point for `std::from_chars`, while integers are gathered as an unsigned magnitude
 * and given their sign last. Text that does not fit the grammar gives the caller's fallback.
 */
#include "Common/Text/FloatText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Common/Text/FormatSettings.h"

namespace {

constexpr int kMinPrecision = 1;
constexpr int kMaxPrecision = 18;
constexpr int kGeneralPrecision = 15;
// Numbers below 10^kFixedMinExponent (in the form 0.ddd x 10^e) go scientific.
constexpr int kFixedMinExponent = -3;

// An empty separator is replaced by a point: it would run the digits together when writing and
// match everywhere when reading.
const std::string& DecimalSeparator() {
  static const std::string point = ".";
  const std::string& separator = GetFormatSettings().decimalSeparator;
  return separator.empty() ? point : separator;
}

// The significant digits of |value| rounded to `precision`, trailing zeros
// dropped, and the exponent e of value = 0.digits x 10^e.
struct SPDecimal {
  std::string digits;
  int exponent = 0;
};

SPDecimal Decompose(double value, int precision) {
  char text[64];
  // One digit stands before the point, hence `precision - 1` decimals. 1234.5 at precision 15
  // gives "1.23450000000000e+03", so digits "12345" and exponent 4. Rounding that carries is
  // already in the exponent: 9.99 at precision 2 prints as "1.0e+01", so digit "1" and exponent 2.
  std::snprintf(text, sizeof(text), "%.*e", precision - 1, std::fabs(value));
  SPDecimal decimal;
  const char* p = text;
  // Takes digits only, so it does not matter which point character the C locale prints.
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') decimal.digits.push_back(*p);
  if (*p == 'e') decimal.exponent = std::atoi(p + 1) + 1;
  while (decimal.digits.size() > 1 && decimal.digits.back() == '0') decimal.digits.pop_back();
  return decimal;
}

std::string Scientific(const SPDecimal& decimal) {
  std::string text(1, decimal.digits[0]);
  if (decimal.digits.size() > 1) text += DecimalSeparator() + decimal.digits.substr(1);
  // One less, because a digit moves in front of the separator: digits "15" with exponent -4 give
  // "1.5E-5".
  return text + "E" + std::to_string(decimal.exponent - 1);
}

std::string Fixed(const SPDecimal& decimal) {
  const int integerDigits = decimal.exponent;
  // Digits "15" with exponent -3 give "0.00015": the negated exponent is the number of zeros after
  // the separator.
  if (integerDigits <= 0)
    return "0" + DecimalSeparator() + std::string(static_cast<size_t>(-integerDigits), '0') + decimal.digits;
  const auto split = static_cast<size_t>(integerDigits);
  // Digits "12" with exponent 4 are padded to "1200", without a separator.
  if (decimal.digits.size() <= split) return decimal.digits + std::string(split - decimal.digits.size(), '0');
  return decimal.digits.substr(0, split) + DecimalSeparator() + decimal.digits.substr(split);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(std::string_view text, size_t pos) {
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos;
}

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

// The length of a hexadecimal prefix at pos, 0 when there is none.
size_t HexPrefixLength(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  if (text[pos] == '$' || text[pos] == 'x' || text[pos] == 'X') return 1;
  if (text[pos] == '0' && pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) return 2;
  return 0;
}

}  // namespace

std::string FloatToStrF(double value, int precision) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  precision = std::clamp(precision, kMinPrecision, kMaxPrecision);
  const SPDecimal decimal = Decompose(value, precision);
  // Tested before the sign is added, so negative zero loses its sign.
  if (decimal.digits == "0") return "0";
  const std::string sign = std::signbit(value) ? "-" : "";
  // At precision 15, 1E14 has exponent 15 and stays fixed, while 1E15 goes scientific. At the low
  // end 0.0001 has exponent -3 and stays fixed, while 0.00001 goes scientific.
  if (decimal.exponent > precision || decimal.exponent < kFixedMinExponent) return sign + Scientific(decimal);
  return sign + Fixed(decimal);
}

std::string FloatToStr(double value) { return FloatToStrF(value, kGeneralPrecision); }

long double StrToFloatDef(std::string_view text, long double fallback) {
  const std::string& separator = DecimalSeparator();
  size_t pos = SkipBlanks(text, 0);
  std::string number;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    // `std::from_chars` refuses a leading plus sign, so only a minus is copied.
    if (text[pos] == '-') number.push_back('-');
    ++pos;
  }
  size_t end = SkipDigits(text, pos);
  size_t digitCount = end - pos;
  number.append(text.substr(pos, end - pos));
  pos = end;
  if (text.substr(pos, separator.size()) == separator) {
    pos += separator.size();
    end = SkipDigits(text, pos);
    digitCount += end - pos;
    // The point is added even with digits on one side only; "5." and ".5" are both valid for
    // `std::from_chars`.
    number.push_back('.');
    number.append(text.substr(pos, end - pos));
    pos = end;
  }
  // Counts the digits on both sides, so a lone separator or sign is no number.
  if (digitCount == 0) return fallback;
  if (pos < text.size() && (text[pos] == 'E' || text[pos] == 'e')) {
    number.push_back('e');
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) number.push_back(text[pos++]);
    end = SkipDigits(text, pos);
    // An "E" without digits makes the whole text invalid; the part before it is not used.
    if (end == pos) return fallback;
    number.append(text.substr(pos, end - pos));
    pos = end;
  }
  if (SkipBlanks(text, pos) != text.size()) return fallback;
  long double result = 0;
  const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), result);
  if (error != std::errc() || stop != number.data() + number.size()) return fallback;
  return result;
}

int64_t StrToInt64Def(std::string_view text, int64_t fallback) {
  size_t pos = SkipBlanks(text, 0);
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t prefix = HexPrefixLength(text, pos);
  const uint64_t base = prefix ? 16 : 10;
  pos += prefix;
  // A sign or prefix with nothing after it is no number.
  if (pos >= text.size()) return fallback;
  // Decimal magnitudes up to 2^63 (the negative limit), hexadecimal up to 2^64 - 1.
  const uint64_t limit = prefix ? std::numeric_limits<uint64_t>::max() : uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = HexDigit(text[pos]);
    if (digit < 0 || static_cast<uint64_t>(digit) >= base) return fallback;
    // Tested before multiplying, so the magnitude cannot wrap. In decimal, 922337203685477580 may
    // still take the digit 8, which gives exactly 2^63, but not 9.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / base) return fallback;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  // 2^63 itself is valid only with a minus sign.
  if (!prefix && !negative && magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return fallback;
  // Negated as unsigned, since 2^63 has no positive signed counterpart. Hexadecimal keeps its bit
  // pattern: "$FFFFFFFFFFFFFFFF" gives -1.
  const uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return static_cast<int64_t>(bits);
}
