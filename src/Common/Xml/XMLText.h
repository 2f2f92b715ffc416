#pragma once
// The texts of the settings store's XML dialect: escaping for the writer,
// unescaping for the reader (the five named entities and character
// references, nothing else) and the two searches the reader splits tags with.
// Stateless; any thread.
#include <cstddef>
#include <string>

namespace Common {

// The bytes with double quote, ampersand, apostrophe, less-than and
// greater-than replaced by their named entities and each byte 0 to 31 and 127
// by a decimal character reference ("&#9;"); every other byte, those of
// multi-byte UTF-8 sequences included, unchanged.
std::string EscapeXmlText(const char* bytes, size_t length);
// Whether EscapeXmlText would replace any byte.
bool NeedsXmlEscape(const char* bytes, size_t length);

// The bytes with "&lt;", "&gt;", "&amp;", "&quot;", "&apos;" and character
// references ("&#" and 1 to 7 decimal digits, or "&#x" and 1 to 6 hexadecimal
// digits, then ";") replaced. A reference to code 0 ends the text. With toUtf8
// a reference becomes the UTF-8 form of its code point (U+FFFD for surrogates
// and codes above U+10FFFF), without it the code's low 8 bits. Any other "&"
// stays as it is.
std::string UnescapeXmlText(const char* bytes, size_t length, bool toUtf8);

// The index just past the first occurrence of `pattern` that begins at or
// after `start`; 0 when there is none.
size_t FindSubText(const char* buffer, size_t length, size_t start, const char* pattern);

// Whether the byte separates a tag's name and attributes: space, tab, CR or LF.
inline bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The index just past the first separator (IsXmlBlank) at or after `start`; 0 when there is none.
size_t FindBlank(const char* buffer, size_t length, size_t start);

}  // namespace Common
