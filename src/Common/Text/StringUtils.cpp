/*
 * Helpers that replace, map, dump and escape text, without shared state. `ReplaceAll` searches by
 * bytes; the functions that work on single characters step through the UTF-8 text with
 * `DecodeUtf8Char`, so a character of several bytes is handled whole. Hex dumps and formatted
 * addresses share `AppendAddress`.
 */
#include "Common/Text/StringUtils.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "Common/Text/Utf8Convert.h"

namespace {

constexpr size_t HEX_DUMP_LINE_BYTES = 32;
constexpr std::string_view HEX_DUMP_OFFSET_END = ": ";
constexpr size_t SHORT_ADDRESS_DIGITS = 8;
constexpr size_t LONG_ADDRESS_DIGITS = 16;
constexpr uint64_t SHORT_ADDRESS_MAX = 0xFFFFFFFFu;
constexpr char LOWER_HEX[] = "0123456789abcdef";
constexpr char UPPER_HEX[] = "0123456789ABCDEF";

// The characters of a text, each as its bytes.
std::vector<std::string_view> SplitChars(std::string_view text) {
  std::vector<std::string_view> chars;
  chars.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = DecodeUtf8Char(text.data() + i, text.size() - i).length;
    chars.push_back(text.substr(i, length));
    i += length;
  }
  return chars;
}

void AppendAddress(std::string& out, uint64_t address) {
  const size_t digits = address > SHORT_ADDRESS_MAX ? LONG_ADDRESS_DIGITS : SHORT_ADDRESS_DIGITS;
  // Counts down from the highest digit, so leading zeros are kept: 0x1A gives "0000001A".
  // Addresses above 32 bits get 16 digits.
  for (size_t i = digits; i-- > 0;) out += UPPER_HEX[(address >> (4 * i)) & 0xF];
}

}  // namespace

void ReplaceAll(std::string& text, const std::string& searched, const std::string& replacement) {
  // An empty search text would match at every position, and the loop would not end.
  if (searched.empty() || searched == replacement) return;
  size_t pos = text.find(searched);
  while (pos != std::string::npos) {
    text.replace(pos, searched.size(), replacement);
    // Goes on behind the inserted text, so replacing "a" with "aa" does not find its own output.
    pos = text.find(searched, pos + replacement.size());
  }
}

void ReplaceChars(std::string& text, const std::string& set, char replacement) {
  if (set.empty()) return;
  const std::vector<std::string_view> setChars = SplitChars(set);
  std::string result;
  result.reserve(text.size());
  for (const std::string_view c : SplitChars(text)) {
    if (std::find(setChars.begin(), setChars.end(), c) != setChars.end()) {
      result += replacement;
    } else {
      result += c;
    }
  }
  // Assigned only after the loop, because the views being read point into `text`. A character of
  // several bytes has become one replacement byte.
  text = std::move(result);
}

std::string TranslateChars(const std::string& text, const std::string& from, const std::string& to) {
  if (text.empty() || from.empty() || to.empty()) return text;
  const std::vector<std::string_view> fromChars = SplitChars(from);
  const std::vector<std::string_view> toChars = SplitChars(to);
  // Compares numbers of characters, not bytes; without a partner for each character the text is
  // returned unchanged.
  if (fromChars.size() != toChars.size()) return text;
  std::string result;
  result.reserve(text.size());
  for (const std::string_view c : SplitChars(text)) {
    // Searches from the back, so the last of several equal entries wins: from "aa" to "xy" turns
    // "a" into "y".
    const auto last = std::find(fromChars.rbegin(), fromChars.rend(), c);
    // The distance to `rend` is the index plus one: for "b" in "abc" it is 2, hence index 1.
    result += last == fromChars.rend() ? c : toChars[static_cast<size_t>(fromChars.rend() - last) - 1];
  }
  return result;
}

std::string HexDump(const void* data, size_t count) {
  if (!data || count == 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Rounds up, so 33 bytes take two lines.
  const size_t lines = (count + HEX_DUMP_LINE_BYTES - 1) / HEX_DUMP_LINE_BYTES;
  std::string result;
  result.reserve(3 * count + lines * (LONG_ADDRESS_DIGITS + HEX_DUMP_OFFSET_END.size()));
  for (size_t i = 0; i < count; ++i) {
    const size_t column = i % HEX_DUMP_LINE_BYTES;
    if (column == 0) {
      AppendAddress(result, i);
      result += HEX_DUMP_OFFSET_END;
    }
    result += LOWER_HEX[bytes[i] >> 4];
    result += LOWER_HEX[bytes[i] & 0xF];
    // Each byte is followed by a separator, a line break after the 32nd of a line. The bytes 01
    // and AB give "00000000: 01,ab" once the last separator is dropped.
    result += column == HEX_DUMP_LINE_BYTES - 1 ? '\n' : ',';
  }
  result.pop_back();  // the separator after the last byte
  return result;
}

std::string FormatAddress(uint64_t address) {
  std::string result;
  AppendAddress(result, address);
  return result;
}

bool IsControlCharacter(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

std::string EscapeControls(std::string_view text, std::string_view kept) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char c = DecodeUtf8Char(text.data() + i, text.size() - i);
    // Only characters of a single byte can be kept, such as a line break.
    const bool keptByte = c.length == 1 && kept.find(text[i]) != std::string_view::npos;
    // An invalid byte is escaped even when `kept` contains it.
    if (c.valid && (keptByte || !IsControlCharacter(c.codePoint))) {
      out.append(text.substr(i, c.length));
    } else {
      char escape[12];
      if (c.valid && c.length > 1) {
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c.codePoint));
      } else {
        std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[i]));
      }
      out += escape;
    }
    i += c.length;
  }
  return out;
}
