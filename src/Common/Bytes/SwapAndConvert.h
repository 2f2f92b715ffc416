#pragma once
// Checksums, byte-order swaps and clamping numeric conversions used by every
// serialised format. Free functions without state: they never allocate, lock
// or fail, and any thread may call them.
#include <concepts>
#include <cstdint>
#include <span>

// Start values every caller passes.
inline constexpr uint16_t kCrc16Start = 0xFFFF;
inline constexpr uint32_t kCrc32Start = 0xFFFFFFFF;

// CRC-16, polynomial 0x1021 MSB first, in the augmented form: each byte enters
// the low end of the register after the table step. The function appends no
// zero bytes and inverts nothing; a caller that wants CRC-16/AUG-CCITT feeds
// two zero bytes after the message itself. Callers start with kCrc16Start and
// store the result as it is. A null pointer or a length of 0 or less returns
// `crc` unchanged.
uint16_t Crc16Update(const void* data, int32_t length, uint16_t crc);

// CRC-32 (reflected polynomial 0xEDB88320) without inversion inside: callers
// start with kCrc32Start and store the result without the final inversion,
// the complement of the common CRC-32. Chaining calls over consecutive pieces
// gives the value of one call over the whole. A null pointer or a length of 0
// or less returns `crc` unchanged.
uint32_t Crc32Update(const void* data, int32_t length, uint32_t crc);

// Reverse the bytes of the value in place and return the pointer.
int16_t* SwapInt16(int16_t* value);
uint16_t* SwapUInt16(uint16_t* value);
int32_t* SwapInt32(int32_t* value);
uint32_t* SwapUInt32(uint32_t* value);
float* SwapFloat(float* value);
int64_t* SwapInt64(int64_t* value);
double* SwapDouble(double* value);

// Reorders the bit fields of an 8-, 16- or 32-bit word in place (`width` 8 or
// 16, anything else 32) between the device's big-endian form, fields counted
// from the most significant bit, and the host form, fields counted from the
// least significant bit. `toDevice` false converts device to host, true back.
// The fields are used in order until they reach the word width; each must be
// 1 to 32 bits wide and together they must fill the word exactly. A list that
// breaks this leaves the value untouched and returns false.
bool SwapBitFields(bool toDevice, void* value, int width, std::span<const int> fieldWidths);

// The same with the field widths as arguments: SwapBitFields(false, &v, 8, 2, 6).
template <std::convertible_to<int>... Widths>
bool SwapBitFields(bool toDevice, void* value, int width, Widths... fieldWidths) {
  const int widths[] = {static_cast<int>(fieldWidths)...};
  return SwapBitFields(toDevice, value, width, std::span<const int>(widths));
}

// Clamping conversions. A source above the upper limit gives the upper limit,
// one below the lower limit the lower limit. The signed integer limits are
// symmetric (INT16_MAX and -INT16_MAX, so never the type's minimum); the
// unsigned lower limit is 0. Floating sources going to integers are rounded to
// the nearest integer, ties to even. Limits are compared exactly. NaN gives the
// upper limit, except for the conversions to float, where it gives -FLT_MAX.
int16_t DoubleToInt16Sat(const double* value);
int16_t Int64ToInt16Sat(const int64_t* value);
int32_t FloatToInt32Sat(float value);
int32_t DoubleToInt32Sat(const double* value);
int32_t Int64ToInt32Sat(const int64_t* value);
uint32_t FloatToUInt32Sat(float value);
int64_t FloatToInt64Sat(float value);
int64_t DoubleToInt64Sat(const double* value);

// Clamp to +-FLT_MAX or +-DBL_MAX; values inside pass through and are rounded
// by the narrowing conversion. Infinities clamp to the limit of their sign.
float DoubleToFloatSat(const double* value);
float LongDoubleToFloatSat(const long double* value);
double LongDoubleToDoubleSat(const long double* value);
