#pragma once
// The Windows-1252 code page, for the stored records and documents that hold
// 8-bit text in it. Our own table; the five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the control characters of
// the same value. Stateless; any thread.
#include <string>
#include <string_view>

// Windows-1252 bytes -> UTF-8. Every byte has a character.
std::string Cp1252ToUtf8(std::string_view bytes);

// UTF-8 -> Windows-1252 bytes. A character the code page lacks becomes "?",
// and so does each byte that does not begin a valid UTF-8 sequence.
std::string Utf8ToCp1252(std::string_view text);
