/*
 * Converts floats to half and 24-bit patterns and back, working on the bits in integer arithmetic.
 * Both encoders share one routine driven by a small format table, so a change to its rounding or
 * overflow handling affects both formats. Decoding is written separately for each format: halves
 * go to 16.16 fixed point, 24-bit floats to float.
 */
#include "Common/Bytes/CompactFloat.h"

#include <bit>

namespace {

constexpr uint32_t kFloatSignShift = 31;
constexpr uint32_t kFloatExponentShift = 23;
constexpr uint32_t kFloatExponentMask = 0xFF;
constexpr uint32_t kFloatMantissaMask = 0x7FFFFF;
constexpr uint32_t kFloatHiddenBit = 0x800000;
constexpr int kFloatMaxExponent = 255;
constexpr uint32_t kFloatInfinity = 0x7F800000;
constexpr uint32_t kFloatNaN = 0x7FFFFFFF;

// What a narrower format keeps of a float: the exponent bias is reduced by
// `biasDifference`, the top of the 23 mantissa bits stay after dropping
// `droppedBits`.
struct CompactFormat {
  int biasDifference;
  int maxExponent;  // largest finite exponent
  int droppedBits;
  int exponentShift;
  int signShift;
};

// The bias difference is 127 minus the format's own bias (127 - 15 = 112, 127 - 63 = 64), the
// dropped bits 23 minus its mantissa width (23 - 10 = 13, 23 - 16 = 7).
constexpr CompactFormat kHalf{112, 30, 13, 10, 15};
constexpr CompactFormat kFloat24{64, 126, 7, 16, 23};

// A right shift by the operand's width or more gives 0.
uint32_t ShiftRight(uint32_t value, int count) { return count >= 32 ? 0 : value >> count; }

uint32_t Encode(const CompactFormat& format, float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (bits >> kFloatSignShift) << format.signShift;
  const int floatExponent = static_cast<int>((bits >> kFloatExponentShift) & kFloatExponentMask);
  uint32_t mantissa = bits & kFloatMantissaMask;
  const uint32_t infinity = static_cast<uint32_t>(format.maxExponent + 1) << format.exponentShift;
  const uint32_t allOnes = (uint32_t{1} << format.signShift) - 1;

  // Must come before the range check, which would turn a NaN into infinity.
  if (floatExponent == kFloatMaxExponent) return sign | (mantissa == 0 ? infinity : allOnes);
  if (floatExponent == 0) return sign;
  int exponent = floatExponent - format.biasDifference;
  if (exponent > format.maxExponent) return sign | infinity;
  if (exponent <= 0) {
    // The exponent can be as low as -111 for a half, a shift of 112. 2^-15 has exponent 0:
    // 0x800000 >> 1 >> 13 gives 0x200.
    mantissa = ShiftRight(mantissa | kFloatHiddenBit, 1 - exponent);
    exponent = 0;
  } else if (mantissa & (uint32_t{1} << (format.droppedBits - 1))) {
    // Adds one unit of the last kept bit; the dropped bits below it vanish in the final shift.
    // 65520.0f has mantissa 0x7FF000, which carries to 0x801000, so exponent 30 becomes 31 and the
    // half is 0x7C00.
    mantissa += uint32_t{1} << format.droppedBits;
    if (mantissa & kFloatHiddenBit) {
      // Carried into the hidden bit; past the largest exponent this is infinity.
      mantissa = 0;
      ++exponent;
    }
  }
  return sign | (static_cast<uint32_t>(exponent) << format.exponentShift) | (mantissa >> format.droppedBits);
}

}  // namespace

void FloatToHalf(uint16_t* out, float value) { *out = static_cast<uint16_t>(Encode(kHalf, value)); }

void Fixed16ToHalf(uint16_t* out, int32_t fixed) { FloatToHalf(out, static_cast<float>(fixed) / 65536.0f); }

int32_t HalfToFixed16(uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  uint32_t magnitude;
  if (exponent == 0) {
    magnitude = (half >> 8) & 3;  // the top two bits of a denormal's mantissa
  } else {
    // The fixed-point number is mantissa x 2^(exponent - 9): 0x3C00 (1.0) gives 0x400 << 6 =
    // 0x10000.
    const uint32_t mantissa = (half & 0x3FFu) | 0x400u;
    // Unsigned, so magnitudes of 2^32 and more wrap instead of overflowing.
    magnitude = exponent >= 9 ? mantissa << (exponent - 9) : mantissa >> (9 - exponent);
  }
  // Negating after the shift makes negative numbers truncate toward zero too.
  if (half & 0x8000) magnitude = 0u - magnitude;
  return static_cast<int32_t>(magnitude);
}

void FloatToFloat24(uint8_t* out, float value) {
  const uint32_t pattern = Encode(kFloat24, value);
  out[0] = static_cast<uint8_t>(pattern);
  out[1] = static_cast<uint8_t>(pattern >> 8);
  out[2] = static_cast<uint8_t>(pattern >> 16);
}

float Float24ToFloat(const uint8_t* bytes) {
  constexpr int kMaxExponent = 127;
  constexpr uint32_t kHiddenBit = 0x10000;
  uint32_t mantissa = bytes[0] | (uint32_t{bytes[1]} << 8);
  int exponent = bytes[2] & 0x7F;
  const uint32_t sign = static_cast<uint32_t>(bytes[2] >> 7) << kFloatSignShift;

  if (exponent == kMaxExponent) {
    const uint32_t rest = mantissa == 0 ? kFloatInfinity : kFloatNaN;
    return std::bit_cast<float>(sign | rest);
  }
  if (exponent == 0) {
    // A zero mantissa must leave here, since the loop below would never find a set bit.
    if (mantissa == 0) return std::bit_cast<float>(sign);
    while (!(mantissa & kHiddenBit)) {
      mantissa <<= 1;
      --exponent;
    }
    // Denormals share the scale of exponent 1. Mantissa 1 takes 16 shifts and ends at exponent
    // -15, float exponent 49, which is 2^-78.
    ++exponent;
    mantissa &= kHiddenBit - 1;
  }
  const uint32_t floatExponent = static_cast<uint32_t>(exponent + kFloat24.biasDifference);
  return std::bit_cast<float>(sign | (floatExponent << kFloatExponentShift) | (mantissa << kFloat24.droppedBits));
}
