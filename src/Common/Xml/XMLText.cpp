/*
 * Escapes text byte by byte for the writer, undoes that for the reader, and searches tag text for
 * a pattern or a separator. EntityOf and IsControl decide for both EscapeXmlText and
 * NeedsXmlEscape, so the check and the replacement agree. UnescapeXmlText tries the named entities
 * first, then hands a numeric reference to ReadCharReference and AppendReference. It makes a
 * single pass, so "&amp;lt;" gives "&lt;" and not "<".
 */
#include "Common/Xml/XMLText.h"

#include <string_view>

#include "Common/Text/Utf8Convert.h"

namespace Common {

namespace {

struct NamedEntity {
  std::string_view text;
  char character;
};

constexpr NamedEntity kNamedEntities[] = {
    {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''},
};

// The digit limits keep a code well inside char32_t: at most 9999999 in decimal or 0xFFFFFF in
// hexadecimal. Both can still exceed kMaxCodePoint, which AppendReference handles.
constexpr size_t kMaxDecimalDigits = 7;
constexpr size_t kMaxHexDigits = 6;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kLastAscii = 0x7F;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kFirstPrintable = 0x20;

const char* EntityOf(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

bool IsControl(char c) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there, count
  // as below 0x20 and be turned into references.
  const auto byte = static_cast<unsigned char>(c);
  return byte < kFirstPrintable || byte == kDelete;
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character reference at the start of `text` (which begins with "&#"): its
// code and length, or length 0 when the text holds none.
struct CharReference {
  char32_t code = 0;
  size_t length = 0;
};

CharReference ReadCharReference(std::string_view text) {
  const bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
  const size_t first = hex ? 3 : 2;
  const size_t maxDigits = hex ? kMaxHexDigits : kMaxDecimalDigits;
  char32_t code = 0;
  size_t at = first;
  for (; at < text.size() && at - first < maxDigits; ++at) {
    const int digit = DigitValue(text[at], hex);
    if (digit < 0) break;
    code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  // Digits beyond the limit fail here: "&#12345678;" stops at the 8, which is no semicolon.
  if (at == first || at >= text.size() || text[at] != ';') return {};
  return {code, at + 1};
}

void AppendReference(std::string& out, char32_t code, bool toUtf8) {
  if (!toUtf8) {
    // Code 0x20AC leaves the single byte 0xAC.
    out += static_cast<char>(code & 0xFF);
    return;
  }
  if (code <= kLastAscii) {
    out += static_cast<char>(code);
    return;
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  AppendUtf8(out, surrogate || code > kMaxCodePoint ? UNICODE_REPLACEMENT_CHAR : code);
}

}  // namespace

std::string EscapeXmlText(const char* bytes, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (const char* entity = EntityOf(c)) {
      out += entity;
    } else if (IsControl(c)) {
      out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
    } else {
      out += c;
    }
  }
  return out;
}

bool NeedsXmlEscape(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (EntityOf(bytes[i]) || IsControl(bytes[i])) return true;
  }
  return false;
}

std::string UnescapeXmlText(const char* bytes, size_t length, bool toUtf8) {
  const std::string_view text(bytes, length);
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length;) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::string_view rest = text.substr(i);
    size_t used = 0;
    for (const NamedEntity& entity : kNamedEntities) {
      if (!rest.starts_with(entity.text)) continue;
      out += entity.character;
      used = entity.text.size();
      break;
    }
    if (used == 0 && rest.starts_with("&#")) {
      const CharReference reference = ReadCharReference(rest);
      // The length is tested as well because a failed read also carries code 0.
      if (reference.length > 0 && reference.code == 0) break;
      if (reference.length > 0) AppendReference(out, reference.code, toUtf8);
      used = reference.length;
    }
    // Just the ampersand is consumed, so i moves on by at least one and what follows is read as
    // plain text: "&#x;" comes out unchanged.
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i += used;
  }
  out.shrink_to_fit();
  return out;
}

size_t FindSubText(const char* buffer, size_t length, size_t start, const char* pattern) {
  const std::string_view pat(pattern);
  if (start > length || pat.empty()) return 0;
  const size_t found = std::string_view(buffer, length).find(pat, start);
  // 0 can stand for "none" because a hit ends at 1 or later: "-->" in "a-->b" is found at 1 and
  // gives 4.
  return found == std::string_view::npos ? 0 : found + pat.size();
}

size_t FindBlank(const char* buffer, size_t length, size_t start) {
  for (size_t at = start; at < length; ++at) {
    if (IsXmlBlank(buffer[at])) return at + 1;
  }
  return 0;
}

}  // namespace Common
