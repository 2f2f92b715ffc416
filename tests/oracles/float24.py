#!/usr/bin/env python3
"""Reference 24-bit floats, computed from the values they stand for.

The format: sign bit 23, exponent bits 16-22 (bias 63), mantissa bits 0-15
with a hidden leading 1 for exponents 1-126. Exponent 127 is infinity
(mantissa 0) or NaN; exponent 0 is zero or the denormal mantissa x 2^-78.

float24.py encode: stdin lines of 32-bit float bit patterns (hex); prints the
    24-bit pattern (hex). Normal results round half up on the magnitude,
    denormal results are truncated, float denormals become a signed zero,
    magnitudes beyond the largest exponent infinity, NaN the all-ones pattern
    of its sign.
float24.py decode: stdin lines of 24-bit patterns (hex); prints the float bit
    pattern (hex); NaN gives 0x7FFFFFFF with the sign bit.
"""
import math
import struct
import sys

BIAS = 63
MAX_EXPONENT = 127
MANTISSA_BITS = 16
DENORMAL_SCALE = 78  # a denormal mantissa counts units of 2^-78
SMALLEST_NORMAL_FLOAT = 2.0 ** -126


def float_of_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of_float(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def encode(bits):
    value = float_of_bits(bits)
    sign = (bits >> 31) << 23
    infinity = MAX_EXPONENT << MANTISSA_BITS
    if math.isnan(value):
        return sign | 0x7FFFFF
    magnitude = abs(value)
    if math.isinf(magnitude):
        return sign | infinity
    if magnitude < SMALLEST_NORMAL_FLOAT:
        return sign
    _, e = math.frexp(magnitude)  # 2^(e-1) <= magnitude < 2^e
    exponent = e - 1 + BIAS
    if exponent >= MAX_EXPONENT:
        return sign | infinity
    if exponent <= 0:
        return sign | math.floor(math.ldexp(magnitude, DENORMAL_SCALE))
    scaled = math.ldexp(magnitude, MANTISSA_BITS - (e - 1))  # in [2^16, 2^17)
    mantissa = math.floor(scaled + 0.5) - (1 << MANTISSA_BITS)
    if mantissa == 1 << MANTISSA_BITS:
        exponent += 1
        mantissa = 0
    return sign | (exponent << MANTISSA_BITS) | mantissa


def decode(pattern):
    mantissa = pattern & 0xFFFF
    exponent = (pattern >> 16) & 0x7F
    sign = pattern >> 23
    if exponent == MAX_EXPONENT:
        return (sign << 31) | (0x7F800000 if mantissa == 0 else 0x7FFFFFFF)
    if exponent == 0:
        value = math.ldexp(mantissa, -DENORMAL_SCALE)
    else:
        value = math.ldexp((1 << MANTISSA_BITS) + mantissa, exponent - BIAS - MANTISSA_BITS)
    return bits_of_float(-value if sign else value)


def main():
    mode = sys.argv[1]
    for line in sys.stdin:
        pattern = int(line.strip(), 16)
        if mode == "encode":
            print(f"{encode(pattern):06x}")
        else:
            print(f"{decode(pattern):08x}")


if __name__ == "__main__":
    main()
