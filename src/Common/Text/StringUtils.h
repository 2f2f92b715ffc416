#pragma once
// Small operations on UTF-8 texts: replacing and translating characters, hex
// dumps of memory and address texts. A character is one UTF-8 sequence; a byte
// that does not begin a valid sequence counts as a character of its own.
// Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Replaces each occurrence of `searched` by `replacement`, left to right. The
// search goes on after the inserted replacement, so a replacement may contain
// `searched` and is never searched itself. Nothing changes when `searched` is
// empty or equals `replacement`.
void ReplaceAll(std::string& text, const std::string& searched, const std::string& replacement);

// Replaces each character of `text` that occurs in `set` by `replacement`, an
// ASCII character.
void ReplaceChars(std::string& text, const std::string& set, char replacement);

// `text` with each character that equals the k-th character of `from` replaced
// by the k-th character of `to`; the last occurrence in `from` decides, and
// every character is looked at as it was before any replacement. `text` comes
// back unchanged when one of the three is empty or `from` and `to` differ in
// their number of characters.
std::string TranslateChars(const std::string& text, const std::string& from, const std::string& to);

// The bytes as two lower-case hexadecimal digits each, "," between them, 32
// bytes per line; each line begins with its offset (`FormatAddress`) and ": ".
// No line feed after the last byte; empty for a count of 0.
std::string HexDump(const void* data, size_t count);

// An address or offset as upper-case hexadecimal digits: 8 when it fits into
// 32 bits, else 16. Used wherever the program prints an address.
std::string FormatAddress(uint64_t address);

// Control characters (C0, DEL, C1) and the Unicode line and paragraph separators: what a
// terminal acts on or a reader takes for a line end.
bool IsControlCharacter(char32_t c);

// `text` with each control character but those in `kept` (ASCII only), and each byte that
// begins no UTF-8 character, written as its escape: "\x1B" for a byte, "\u2028" for a character
// of more bytes. Shown on a terminal, such bytes of a file read are text, not commands.
std::string EscapeControls(std::string_view text, std::string_view kept = {});
// The controls a text shown on stderr keeps as they are: line breaks and tabs.
inline constexpr std::string_view kShownControls = "\n\t";
