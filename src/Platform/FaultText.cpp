/*
 * Builds report text in a buffer the caller supplies, with no allocation or printf. Every append
 * ends in the one that takes a length, which cuts the text at the capacity, so a full buffer drops
 * the rest silently. No append writes a terminating zero; FormatExtendedE adds its own after its
 * last append. Numbers are produced digit by digit in reverse and then copied out backwards.
 */
#include "Platform/FaultText.h"

#include <cstring>

namespace {

constexpr size_t kMaxDescription = 255;
constexpr const char* kContinuation = "\n       ";  // line feed and the report's indentation

// Length of `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
size_t CutAtCharacter(const char* text, size_t limit) {
  // Looking one byte past the limit tells a text that fits exactly from a longer one, and makes
  // text[limit] readable below.
  size_t length = strnlen(text, limit + 1);
  if (length <= limit) return length;
  length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

}  // namespace

void TPFaultText::Append(const char* text) { Append(text, strlen(text)); }

void TPFaultText::Append(const char* text, size_t length) {
  // Relies on size_ never exceeding capacity_; otherwise the unsigned difference would wrap.
  const size_t room = capacity_ - size_;
  if (length > room) length = room;
  memcpy(data_ + size_, text, length);
  size_ += length;
}

void TPFaultText::AppendChar(char c) { Append(&c, 1); }

void TPFaultText::AppendHex(uint64_t value, int minDigits, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[16];
  int count = 0;
  do {
    reversed[count++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (int i = count; i < minDigits; ++i) AppendChar('0');
  while (count > 0) AppendChar(reversed[--count]);
}

void TPFaultText::AppendDecimal(int64_t value) {
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    AppendChar('-');
    // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed
    // counterpart.
    magnitude = 0 - magnitude;
  }
  char reversed[20];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) AppendChar(reversed[--count]);
}

void TPFaultText::AppendPadded(const char* text, size_t width) {
  const size_t length = strlen(text);
  Append(text, length);
  for (size_t i = length; i < width; ++i) AppendChar(' ');
}

void TPFaultText::TrimTrailingSpace() {
  while (size_ > 0 && strchr(" \t\r\n", data_[size_ - 1]) != nullptr) --size_;
}

// The value must be finite, since dividing an infinity never ends the scaling; FormatFpuRegisters
// keeps those out by their tag.
size_t FormatExtendedE(long double value, char* out) {
  TPFaultText text(out, 32);
  if (value < 0) {
    text.AppendChar('-');
    value = -value;
  }
  int exponent = 0;
  if (value != 0) {
    // Exact powers of ten keep the error of the scaling far below the seven digits shown.
    for (; value >= 1e16L; exponent += 16) value /= 1e16L;
    for (; value >= 10; ++exponent) value /= 10;
    for (; value < 1e-15L; exponent -= 16) value *= 1e16L;
    for (; value < 1; --exponent) value *= 10;
  }
  uint64_t digits = static_cast<uint64_t>(value * 1e6L + 0.5L);
  // Rounding can carry into an eighth digit: 9.9999996 gives 10000000, which becomes 1.000000 with
  // the exponent raised by one.
  if (digits >= 10000000) {
    digits /= 10;
    ++exponent;
  }
  text.AppendChar(static_cast<char>('0' + digits / 1000000));
  text.AppendChar('.');
  char decimals[7];
  TPFaultText decimalText(decimals, sizeof decimals);
  // The added 1000000 keeps leading zeros: 50000 becomes 1050000, and skipping the first digit
  // leaves "050000".
  decimalText.AppendDecimal(static_cast<int64_t>(digits % 1000000 + 1000000));
  text.Append(decimals + 1, 6);
  text.AppendChar('e');
  text.AppendChar(exponent < 0 ? '-' : '+');
  if (exponent < 0) exponent = -exponent;
  if (exponent < 10) text.AppendChar('0');
  text.AppendDecimal(exponent);
  out[text.Size()] = '\0';
  return text.Size();
}

void AppendExceptionDescription(TPFaultText& out, const char* message) {
  // Trailing line breaks are dropped because one continuation always follows the last line.
  size_t length = CutAtCharacter(message, kMaxDescription);
  while (length > 0 && message[length - 1] == '\n') {
    --length;
    if (length > 0 && message[length - 1] == '\r') --length;
  }
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (message[i] != '\n') continue;
    const size_t end = (i > start && message[i - 1] == '\r') ? i - 1 : i;
    out.Append(message + start, end - start);
    out.Append(kContinuation);
    start = i + 1;
  }
  out.Append(message + start, length - start);
  out.Append(kContinuation);
}
