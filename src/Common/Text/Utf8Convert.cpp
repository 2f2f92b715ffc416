/*
 * Converts between byte texts and UTF-16 with two loops, both built on single-character helpers.
 * Going to UTF-16, DecodeUtf8Char checks and measures one sequence at a time and the loop advances
 * by the length it reports. Going to UTF-8, surrogate pairs are joined into one code point before
 * AppendUtf8 writes it. The Ansi and UTF-8 forms are the same bytes, so those conversions are
 * plain copies and check nothing.
 */
#include "Common/Text/Utf8Convert.h"

#include <algorithm>

namespace {

constexpr char32_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr char32_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr char32_t SURROGATE_END = 0xE000;  // one past the last low surrogate
constexpr char32_t FIRST_SUPPLEMENTARY = 0x10000;
constexpr unsigned char ASCII_END = 0x80;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::string CopyBytes(const char* data, size_t length) {
  // A length of 0 returns before `data` is used, so an empty text may come with a null pointer.
  return length == 0 ? std::string() : std::string(data, length);
}

}  // namespace

bool IsPureAscii(const char* data, size_t length) {
  // The cast matters where char is signed: byte 0xC3 would be negative there and pass as less than
  // 0x80.
  return std::all_of(data, data + length,
                     [](char c) { return static_cast<unsigned char>(c) < ASCII_END; });
}

std::string Utf8ToAnsi(const char* data, size_t length) { return CopyBytes(data, length); }

std::string Utf8StringToAnsi(const std::string& text) { return text; }

std::string AnsiToUtf8(const char* data, size_t length) { return CopyBytes(data, length); }

std::string AnsiStringToUtf8(const std::string& text) { return text; }

Utf8Char DecodeUtf8Char(const char* data, size_t left) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const unsigned char lead = bytes[0];
  if (lead < ASCII_END) return {lead, 1, true};

  // The lead byte fixes the length and the range of the second byte, which
  // rules out overlong forms, surrogates and values above U+10FFFF.
  size_t length = 0;
  unsigned char secondMin = 0x80;
  unsigned char secondMax = 0xBF;
  char32_t codePoint = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    // E0 80 80 would be an overlong form, so the second byte starts at A0, which gives U+0800.
    // After ED it ends at 9F, because ED A0 80 would be U+D800, the first surrogate.
    if (lead == 0xE0) secondMin = 0xA0;
    if (lead == 0xED) secondMax = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is U+10FFFF,
    // the last one allowed.
    if (lead == 0xF0) secondMin = 0x90;
    if (lead == 0xF4) secondMax = 0x8F;
  } else {
    return {};
  }
  // A sequence cut off by the end of the text is invalid. The default result has length 1, so the
  // caller skips just the lead byte and looks at the next one afresh.
  if (left < length) return {};
  if (bytes[1] < secondMin || bytes[1] > secondMax) return {};
  for (size_t i = 1; i < length; ++i) {
    if (!IsContinuation(bytes[i])) return {};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
  }
  return {codePoint, length, true};
}

void AppendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < FIRST_SUPPLEMENTARY) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

std::string WideToUtf8(const char16_t* data, size_t length) {
  std::string result;
  result.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char32_t unit = data[i];
    if (unit < ASCII_END) {
      result += static_cast<char>(unit);
      continue;
    }
    if (unit < HIGH_SURROGATE_FIRST || unit >= SURROGATE_END) {
      AppendUtf8(result, unit);
      continue;
    }
    // Only a high surrogate directly followed by a low one makes a pair. The test of i + 1 keeps a
    // high surrogate at the end of the text from reading past it.
    const bool pairs = unit < LOW_SURROGATE_FIRST && i + 1 < length &&
                       data[i + 1] >= LOW_SURROGATE_FIRST && data[i + 1] < SURROGATE_END;
    if (!pairs) {
      AppendUtf8(result, UNICODE_REPLACEMENT_CHAR);
      continue;
    }
    // The increment consumes the low surrogate too. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = U+1F600.
    const char32_t low = data[++i];
    AppendUtf8(result, FIRST_SUPPLEMENTARY + ((unit - HIGH_SURROGATE_FIRST) << 10) +
                           (low - LOW_SURROGATE_FIRST));
  }
  return result;
}

std::string WideStringToUtf8(const std::u16string& text) { return WideToUtf8(text.data(), text.size()); }

std::u16string Utf8ToWide(const char* data, size_t length) {
  std::u16string result;
  // Enough for the whole result: sequences of one to three bytes give one unit and those of four
  // bytes give two.
  result.reserve(length);
  size_t i = 0;
  while (i < length) {
    const Utf8Char c = DecodeUtf8Char(data + i, length - i);
    i += c.length;
    if (c.codePoint < FIRST_SUPPLEMENTARY) {
      result += static_cast<char16_t>(c.codePoint);
      continue;
    }
    // The offset has 20 bits, ten for each surrogate: U+1F600 leaves 0xF600, which splits into
    // 0x3D and 0x200, so D83D DE00.
    const char32_t offset = c.codePoint - FIRST_SUPPLEMENTARY;
    result += static_cast<char16_t>(HIGH_SURROGATE_FIRST + (offset >> 10));
    result += static_cast<char16_t>(LOW_SURROGATE_FIRST + (offset & 0x3FF));
  }
  return result;
}

std::u16string AnsiToWide(const char* data, size_t length) { return Utf8ToWide(data, length); }

std::u16string AnsiStringToWide(const std::string& text) { return AnsiToWide(text.data(), text.size()); }
