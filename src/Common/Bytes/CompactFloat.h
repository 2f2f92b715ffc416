#pragma once
// Compact float formats of stored values and sample blocks, and their
// conversions. Plain functions without state; any thread may call them.
//
// Half float: IEEE 754 binary16 (sign bit 15, exponent bits 10-14 with bias
// 15, mantissa bits 0-9; exponent 31 is infinity or NaN).
// 24-bit float: sign bit 23, exponent bits 16-22 with bias 63, mantissa bits
// 0-15 with a hidden leading 1 for exponents 1-126; exponent 127 is infinity
// or NaN, exponent 0 is zero or a denormal of mantissa x 2^-78. Stored
// little-endian in three bytes: mantissa in bytes 0-1, sign and exponent in
// byte 2.
// 16.16 fixed point: a signed 32-bit integer holding the number x 65,536.
#include <cstdint>

// Both encoders round a normal result half up on the first dropped bit
// (ties away from zero), truncate denormal results, flush float denormals to
// a signed zero, turn overflow into infinity and any NaN into the all-ones
// pattern of its sign (half 0x7FFF or 0xFFFF, 24-bit 0x7FFFFF or 0xFFFFFF).
void FloatToHalf(uint16_t* out, float value);
void FloatToFloat24(uint8_t* out, float value);

// FloatToHalf of fixed / 65,536.
void Fixed16ToHalf(uint16_t* out, int32_t fixed);

// The half as 16.16 fixed point, truncated toward zero. Exponent 31 is read
// as an ordinary exponent; magnitudes of 32,768 and more wrap modulo 2^32
// (0x7800 and 0xF800 both give INT32_MIN).
int32_t HalfToFixed16(uint16_t half);

// The float of a 24-bit float; a NaN becomes 0x7FFFFFFF or 0xFFFFFFFF by its sign.
float Float24ToFloat(const uint8_t* bytes);
