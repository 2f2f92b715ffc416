#pragma once
// Number texts as the class library writes and reads them for display: the
// general float format ("1E20", "1.5E-5", "0.0001", "NAN", "INF") and the
// tolerant readers with a default. The decimal separator is the one of the
// format settings. Not for files: those use printf in the C locale.
// Stateless apart from the format settings; any thread.
#include <cstdint>
#include <string>
#include <string_view>

// The general format with `precision` significant digits (1 to 18): fixed
// notation while the decimal exponent fits (from 1E-4 up to precision integer
// digits), else scientific "d.dddE[-]x" without a plus sign or leading zeros
// in the exponent; trailing zeros dropped; zero (also negative zero) is "0".
std::string FloatToStrF(double value, int precision);

// FloatToStrF with 15 significant digits.
std::string FloatToStr(double value);

// The number of a text, or `fallback` when the text is not one: blanks around
// it, an optional sign, digits with at most one decimal separator (at least one
// digit), an optional exponent "E" or "e" with optional sign and digits. A
// number beyond the extended range gives `fallback`.
long double StrToFloatDef(std::string_view text, long double fallback);

// The integer of a text, or `fallback`: leading blanks, an optional sign, then
// decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X"
// (hexadecimal up to 64 bits, taken as two's complement); nothing may follow.
// A decimal number beyond 64 bits gives `fallback`.
int64_t StrToInt64Def(std::string_view text, int64_t fallback);
