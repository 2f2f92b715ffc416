#include "Common/Bytes/SwapAndConvert.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

constexpr uint16_t kCrc16Polynomial = 0x1021;

// Entry i is the CRC of the byte i shifted MSB first through the polynomial.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < table.size(); ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ kCrc16Polynomial : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

// The register update is linear: after eight bytes the register is the sum of what its two
// bytes and the first six bytes give after the steps still to come, plus the last two bytes.
// Table j holds S^(j+1)(x << 8), S being one step with a zero byte (table 0 is kCrc16Table).
constexpr std::array<std::array<uint16_t, 256>, 8> MakeCrc16Slices() {
  std::array<std::array<uint16_t, 256>, 8> slices{};
  slices[0] = kCrc16Table;
  for (size_t j = 1; j < slices.size(); ++j) {
    for (unsigned x = 0; x < 256; ++x) {
      const unsigned before = slices[j - 1][x];
      slices[j][x] = static_cast<uint16_t>(kCrc16Table[before >> 8] ^ ((before << 8) & 0xFFFF));
    }
  }
  return slices;
}

constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16Slices = MakeCrc16Slices();

template <typename T>
T* ReverseBytes(T* value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, value, sizeof(T));
  std::reverse(std::begin(bytes), std::end(bytes));
  std::memcpy(value, bytes, sizeof(T));
  return value;
}

// Bit fields of a device word: the word as read and as a 32-bit register.
constexpr int kRegisterBits = 32;

int WordBits(int width) { return width == 8 || width == 16 ? width : kRegisterBits; }

uint32_t ReadWord(const void* value, int bits) {
  if (bits == 8) return *static_cast<const uint8_t*>(value);
  if (bits == 16) {
    uint16_t word;
    std::memcpy(&word, value, sizeof(word));
    return word;
  }
  uint32_t word;
  std::memcpy(&word, value, sizeof(word));
  return word;
}

void WriteWord(void* value, int bits, uint32_t word) {
  if (bits == 8) {
    *static_cast<uint8_t*>(value) = static_cast<uint8_t>(word);
    return;
  }
  if (bits == 16) {
    const uint16_t half = static_cast<uint16_t>(word);
    std::memcpy(value, &half, sizeof(half));
    return;
  }
  std::memcpy(value, &word, sizeof(word));
}

// How many leading fields fill a word of `bits` bits exactly, or 0 when they do not.
size_t FieldsFillingWord(std::span<const int> fieldWidths, int bits) {
  int position = 0;
  for (size_t i = 0; i < fieldWidths.size(); ++i) {
    const int w = fieldWidths[i];
    if (w < 1 || w > bits - position) return 0;
    position += w;
    if (position == bits) return i + 1;
  }
  return 0;
}

// Rounds to the nearest integer, ties to even, whatever the rounding mode.
double RoundHalfEven(double x) {
  const double r = std::round(x);  // ties away from zero
  if (std::fabs(r - x) == 0.5 && std::fmod(r, 2.0) != 0.0) return r - std::copysign(1.0, x);
  return r;
}

// Rounds and clamps to [-max, max] (signed) or [0, max] (unsigned); NaN gives max.
template <std::integral Int>
Int RoundToIntSat(double x) {
  constexpr Int upper = std::numeric_limits<Int>::max();
  if (std::isnan(x)) return upper;
  // One above the upper limit, a power of two and so exact in a double; the
  // rounded value is an integer, so it exceeds the limit exactly when it
  // reaches this bound.
  const double aboveUpper = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  const double r = RoundHalfEven(x);
  if (r >= aboveUpper) return upper;
  if constexpr (std::is_signed_v<Int>) {
    if (r <= -aboveUpper) return -upper;
  } else {
    if (r < 0) return 0;
  }
  return static_cast<Int>(r);
}

template <std::signed_integral Int>
Int ClampInt(int64_t v) {
  constexpr int64_t upper = std::numeric_limits<Int>::max();
  return static_cast<Int>(std::clamp(v, -upper, upper));
}

// Clamps to [-max, max] of the narrower floating type; the limit is exact in From.
template <std::floating_point To, std::floating_point From>
To ClampFloat(From x, To nanResult) {
  constexpr To upper = std::numeric_limits<To>::max();
  if (std::isnan(x)) return nanResult;
  if (x > static_cast<From>(upper)) return upper;
  if (x < -static_cast<From>(upper)) return -upper;
  return static_cast<To>(x);
}

}  // namespace

uint16_t Crc16Update(const void* data, int32_t length, uint16_t crc) {
  if (data == nullptr || length <= 0) return crc;
  const auto* bytes = static_cast<const uint8_t*>(data);
  int32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint8_t* b = bytes + i;
    const auto& s = kCrc16Slices;
    crc = static_cast<uint16_t>(s[7][crc >> 8] ^ s[6][crc & 0xFF] ^ s[5][b[0]] ^ s[4][b[1]] ^ s[3][b[2]] ^
                                s[2][b[3]] ^ s[1][b[4]] ^ s[0][b[5]] ^ (b[6] << 8) ^ b[7]);
  }
  for (; i < length; ++i) {
    crc = static_cast<uint16_t>(kCrc16Table[crc >> 8] ^ (crc << 8) ^ bytes[i]);
  }
  return crc;
}

uint32_t Crc32Update(const void* data, int32_t length, uint32_t crc) {
  // zlib inverts before and after; undoing both leaves the bare register update.
  if (data == nullptr || length <= 0) return crc;
  const uLong inverted = crc32(static_cast<uLong>(~crc), static_cast<const Bytef*>(data), static_cast<uInt>(length));
  return ~static_cast<uint32_t>(inverted);
}

int16_t* SwapInt16(int16_t* value) { return ReverseBytes(value); }
uint16_t* SwapUInt16(uint16_t* value) { return ReverseBytes(value); }
int32_t* SwapInt32(int32_t* value) { return ReverseBytes(value); }
uint32_t* SwapUInt32(uint32_t* value) { return ReverseBytes(value); }
float* SwapFloat(float* value) { return ReverseBytes(value); }
int64_t* SwapInt64(int64_t* value) { return ReverseBytes(value); }
double* SwapDouble(double* value) { return ReverseBytes(value); }

bool SwapBitFields(bool toDevice, void* value, int width, std::span<const int> fieldWidths) {
  const int bits = WordBits(width);
  const size_t fieldCount = FieldsFillingWord(fieldWidths, bits);
  if (fieldCount == 0) return false;

  // 64-bit arithmetic keeps the shifts and the mask of a 32-bit field defined.
  uint64_t source = ReadWord(value, bits);
  if (!toDevice) source = __builtin_bswap32(static_cast<uint32_t>(source));
  uint64_t result = 0;
  int position = 0;
  for (size_t i = 0; i < fieldCount; ++i) {
    const int w = fieldWidths[i];
    const uint64_t mask = (uint64_t{1} << w) - 1;
    const int fromTop = kRegisterBits - position - w;  // the field's low bit, counted from the top
    if (toDevice) {
      result |= ((source >> position) & mask) << fromTop;
    } else {
      result |= ((source >> fromTop) & mask) << position;
    }
    position += w;
  }
  uint32_t word = static_cast<uint32_t>(result);
  if (toDevice) word = __builtin_bswap32(word);
  WriteWord(value, bits, word);
  return true;
}

int16_t DoubleToInt16Sat(const double* value) { return RoundToIntSat<int16_t>(*value); }
int16_t Int64ToInt16Sat(const int64_t* value) { return ClampInt<int16_t>(*value); }
int32_t FloatToInt32Sat(float value) { return RoundToIntSat<int32_t>(value); }
int32_t DoubleToInt32Sat(const double* value) { return RoundToIntSat<int32_t>(*value); }
int32_t Int64ToInt32Sat(const int64_t* value) { return ClampInt<int32_t>(*value); }
uint32_t FloatToUInt32Sat(float value) { return RoundToIntSat<uint32_t>(value); }
int64_t FloatToInt64Sat(float value) { return RoundToIntSat<int64_t>(value); }
int64_t DoubleToInt64Sat(const double* value) { return RoundToIntSat<int64_t>(*value); }

float DoubleToFloatSat(const double* value) {
  return ClampFloat<float>(*value, -std::numeric_limits<float>::max());
}

float LongDoubleToFloatSat(const long double* value) {
  return ClampFloat<float>(*value, -std::numeric_limits<float>::max());
}

double LongDoubleToDoubleSat(const long double* value) {
  return ClampFloat<double>(*value, std::numeric_limits<double>::max());
}
