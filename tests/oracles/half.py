#!/usr/bin/env python3
"""Reference half floats (IEEE 754 binary16) from Python's struct 'e'.

half.py pack:   stdin lines of 32-bit float bit patterns (hex); prints the
                half pattern (hex, round to nearest even) or "overflow".
half.py unpack: stdin lines of half bit patterns (hex) with exponent below
                31; prints the float bit pattern of the half's value and the
                value as 16.16 fixed point (times 65,536, truncated toward
                zero, as a signed 32-bit integer modulo 2^32).
"""
import struct
import sys


def float_of_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of_float(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def pack(line):
    value = float_of_bits(int(line, 16))
    try:
        return f"{struct.unpack('<H', struct.pack('<e', value))[0]:04x}"
    except OverflowError:
        return "overflow"


def unpack(line):
    value = struct.unpack("<e", struct.pack("<H", int(line, 16)))[0]
    fixed = int(value * 65536) & 0xFFFFFFFF
    if fixed >= 0x80000000:
        fixed -= 1 << 32
    return f"{bits_of_float(value):08x} {fixed}"


def main():
    convert = {"pack": pack, "unpack": unpack}[sys.argv[1]]
    for line in sys.stdin:
        print(convert(line.strip()))


if __name__ == "__main__":
    main()
