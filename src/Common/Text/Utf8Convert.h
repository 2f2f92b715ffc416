#pragma once
// Conversions between the program's 8-bit texts, UTF-8 and UTF-16 (wide) texts.
// Texts in memory are UTF-8, so the 8-bit ("Ansi") forms are UTF-8 as well and
// their conversions pass the bytes through unchanged. Stateless; any thread.
#include <cstddef>
#include <string>

// Put in place of every byte that does not begin a valid UTF-8 sequence and of
// every unpaired UTF-16 surrogate.
inline constexpr char32_t UNICODE_REPLACEMENT_CHAR = 0xFFFD;

// Whether none of the `length` bytes has a value of 128 or more.
bool IsPureAscii(const char* data, size_t length);

// 8-bit text <-> UTF-8: the bytes unchanged.
std::string Utf8ToAnsi(const char* data, size_t length);
std::string Utf8StringToAnsi(const std::string& text);
std::string AnsiToUtf8(const char* data, size_t length);
std::string AnsiStringToUtf8(const std::string& text);

// UTF-16 -> UTF-8. An unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(const char16_t* data, size_t length);
std::string WideStringToUtf8(const std::u16string& text);

// UTF-8 -> UTF-16. Each byte that does not begin a valid, complete UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included)
// becomes one U+FFFD, and decoding goes on with the next byte.
std::u16string Utf8ToWide(const char* data, size_t length);
std::u16string AnsiToWide(const char* data, size_t length);
std::u16string AnsiStringToWide(const std::string& text);

// One character decoded from UTF-8: its code point and how many bytes it
// takes. An invalid byte is a character of length 1 with valid false and the
// replacement character as its code point.
struct Utf8Char {
  char32_t codePoint = UNICODE_REPLACEMENT_CHAR;
  size_t length = 1;
  bool valid = false;
};

// Decodes the character at `data`; `left` (at least 1) bytes are readable.
Utf8Char DecodeUtf8Char(const char* data, size_t left);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void AppendUtf8(std::string& out, char32_t codePoint);
