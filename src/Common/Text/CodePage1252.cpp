#include "Common/Text/CodePage1252.h"

#include <array>

#include "Common/Text/Utf8Convert.h"

namespace {

constexpr unsigned char TABLE_FIRST = 0x80;  // bytes below are ASCII
constexpr unsigned char LATIN1_FIRST = 0xA0;  // bytes from here on equal their code point
constexpr char UNMAPPED = '?';

// Code points of the bytes 0x80 to 0x9F.
constexpr std::array<char16_t, LATIN1_FIRST - TABLE_FIRST> HIGH_CONTROL_RANGE = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

char32_t CodePointOf(unsigned char byte) {
  if (byte < TABLE_FIRST || byte >= LATIN1_FIRST) return byte;
  return HIGH_CONTROL_RANGE[byte - TABLE_FIRST];
}

char ByteOf(char32_t codePoint) {
  if (codePoint < TABLE_FIRST) return static_cast<char>(codePoint);
  if (codePoint >= LATIN1_FIRST && codePoint <= 0xFF) return static_cast<char>(codePoint);
  for (size_t i = 0; i < HIGH_CONTROL_RANGE.size(); ++i) {
    if (HIGH_CONTROL_RANGE[i] == codePoint) return static_cast<char>(TABLE_FIRST + i);
  }
  return UNMAPPED;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  for (const char byte : bytes) AppendUtf8(result, CodePointOf(static_cast<unsigned char>(byte)));
  return result;
}

std::string Utf8ToCp1252(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = DecodeUtf8Char(text.data() + i, text.size() - i);
    i += c.length;
    result += ByteOf(c.codePoint);  // an invalid byte decodes as U+FFFD, which has no byte
  }
  return result;
}
