#!/usr/bin/env python3
"""Reads stored 64-byte mean records (docs/value-encodings.md) with struct.

  mean_record.py              stdin: one record per line as 128 hex digits, in
                              the layout with the count at 4 and the sum x 2^-52
                              as a double at 8. Prints per record one line:
    code=.. source=.. zero=.. count=.. sum=.. min=.. max=.. state=.. last=..
    time=<ns>,<zone>,<daylight>,<reserved>,<flags> unused=..
                              with the sum as the stored double times 2^52
                              (repr), doubles as repr and the state and the
                              field at 60 in hex.
  mean_record.py --variant V  the same input read as record variant V:
                              0: uint32 count at 2, the sum as ten bytes of an
                                 x87 80-bit extended number at 6;
                              1: uint16 0 at 2, uint32 count at 4, the sum x
                                 2^-52 as a double at 8.
                              Prints per record one line:
    code=.. source=.. count=.. sum=.. min=.. max=.. state=.. last=..
    time=<ns>,<zone>,<daylight>,<reserved>,<flags> slot=<frame>,<index>
                              with the sum exact: "<M>p<E>" for M x 2^E, M
                              an odd integer ("0p0" for 0), or nan, inf,
                              -inf; the slot at 60 split into the frame
                              number (bits 20-31) and the index (bits 0-19).
                              Variant 1 with bytes 2-3 not 0 prints
                              "error: bytes 2-3 not 0".

As a module: extended_value(ten bytes) and extended_bytes(number) convert
the 80-bit form exactly (round to nearest, ties to even, when encoding);
number_text and number_value write and read the sum's text;
record_fields(data, variant) gives the line of --variant, or raises
ValueError for variant-1 bytes 2-3 that are not 0; record_bytes(...) makes a
record.
"""
import math
import struct
import sys
from fractions import Fraction

LAYOUT = "<BBHid d d Q d qbbBB I"
TAIL = struct.Struct("<ddQdqbbBBI")  # minimum .. slot, offsets 16-63
HEAD0 = struct.Struct("<BBI10s")
HEAD1 = struct.Struct("<BBHId")
SLOT_SHIFT = 20
SLOT_INDEX = (1 << SLOT_SHIFT) - 1
EXPONENT_BIAS = 16383
MANTISSA_BITS = 63
EXPONENT_MAX = 0x7FFF


def extended_value(raw):
    """The number that ten bytes of an x87 extended value stand for: a Fraction,
    or a float for infinities and NaNs (pseudo forms with the integer bit clear
    and the exponent all ones are NaNs)."""
    mantissa, top = struct.unpack("<QH", raw)
    sign = -1 if top & 0x8000 else 1
    exponent = top & EXPONENT_MAX
    if exponent == EXPONENT_MAX:
        if mantissa & ((1 << MANTISSA_BITS) - 1) == 0 and mantissa >> MANTISSA_BITS:
            return sign * math.inf
        return math.nan
    scale = max(exponent, 1) - EXPONENT_BIAS - MANTISSA_BITS
    value = Fraction(mantissa) * (Fraction(2) ** scale)
    return sign * value


def extended_bytes(number):
    """Ten bytes of the x87 extended value nearest to number (Fraction, int or float)."""
    if isinstance(number, float) and not math.isfinite(number):
        if math.isnan(number):
            return struct.pack("<QH", 0xC000000000000000, EXPONENT_MAX)
        return struct.pack("<QH", 1 << MANTISSA_BITS, EXPONENT_MAX | (0x8000 if number < 0 else 0))
    number = Fraction(number)
    sign = 0x8000 if number < 0 else 0
    number = abs(number)
    if number == 0:
        return struct.pack("<QH", 0, sign)
    exponent = number.numerator.bit_length() - number.denominator.bit_length()
    if Fraction(2) ** exponent > number:
        exponent -= 1
    biased = max(exponent + EXPONENT_BIAS, 0)
    scale = max(biased, 1) - EXPONENT_BIAS - MANTISSA_BITS
    scaled = number / (Fraction(2) ** scale)
    mantissa = round(scaled)  # ties to even
    if mantissa >> (MANTISSA_BITS + 1):
        mantissa >>= 1
        biased += 1
    elif biased == 0 and mantissa >> MANTISSA_BITS:
        biased = 1  # a denormal rounded up to the smallest normal
    if biased >= EXPONENT_MAX:
        return struct.pack("<QH", 1 << MANTISSA_BITS, EXPONENT_MAX | sign)
    return struct.pack("<QH", mantissa, biased | sign)


def number_text(value):
    """An exact sum as text: "<M>p<E>" for M x 2^E with M an odd integer ("0p0" for 0), or
    "p/q" for a number whose denominator is no power of two; nan, inf or -inf."""
    if isinstance(value, float):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    value = Fraction(value)
    if value == 0:
        return "0p0"
    numerator, denominator = value.numerator, value.denominator
    if denominator & (denominator - 1):
        return "%d/%d" % (numerator, denominator)
    exponent = 1 - denominator.bit_length()
    while numerator % 2 == 0:
        numerator //= 2
        exponent += 1
    return "%dp%d" % (numerator, exponent)


def number_value(text):
    """The number of a number_text text: a Fraction, or a float for nan, inf and -inf."""
    if "p" in text:
        mantissa, exponent = text.split("p")
        return Fraction(int(mantissa)) * Fraction(2) ** int(exponent)
    if text in ("nan", "inf", "-inf"):
        return float(text)
    return Fraction(text)


def stored_sum(raw, variant):
    """(count, exact sum, bytes 2-3 of variant 1) of a record's first 16 bytes."""
    if variant == 0:
        _, _, count, ten = HEAD0.unpack_from(raw)
        return count, extended_value(ten), 0
    _, _, zero, count, scaled = HEAD1.unpack_from(raw)
    total = scaled * 2.0 ** 52 if not math.isfinite(scaled) else Fraction(scaled) * 2 ** 52
    return count, total, zero


def record_fields(data, variant):
    """The --variant line of a 64-byte record."""
    count, total, zero = stored_sum(data, variant)
    if zero:
        raise ValueError("bytes 2-3 not 0")
    minimum, maximum, state, last, ns, zone, daylight, reserved, flags, slot = TAIL.unpack_from(data, 16)
    return ("code=%d source=%d count=%d sum=%s min=%r max=%r state=%x last=%r time=%d,%d,%d,%d,%d slot=%d,%d" %
            (data[0], data[1], count, number_text(total), minimum, maximum, state, last, ns, zone, daylight,
             reserved, flags, slot >> SLOT_SHIFT, slot & SLOT_INDEX))


def record_bytes(variant, code, source, count, total, minimum, maximum, state, last, time, slot,
                 zone=0, daylight=0, reserved=0, flags=0):
    """A stored record; total the exact sum (Fraction, int or float)."""
    if variant == 0:
        head = HEAD0.pack(code, source, count, extended_bytes(total))
    else:
        scaled = float(total) if isinstance(total, float) else float(Fraction(total) / 2 ** 52)
        head = HEAD1.pack(code, source, 0, count, scaled)
    return head + TAIL.pack(minimum, maximum, state, last, time, zone, daylight, reserved, flags, slot)


def main():
    args = sys.argv[1:]
    variant = None
    if args[:1] == ["--variant"]:
        variant = int(args[1])
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        data = bytes.fromhex(line)
        if variant is not None:
            try:
                print(record_fields(data, variant))
            except ValueError as why:
                print("error: %s" % why)
            continue
        (code, source, zero, count, scaled, minimum, maximum, state, last, ns, zone, daylight, reserved, flags,
         unused) = struct.unpack(LAYOUT, data)
        print("code=%d source=%d zero=%d count=%d sum=%r min=%r max=%r state=%x last=%r time=%d,%d,%d,%d,%d "
              "unused=%x" % (code, source, zero, count, scaled * 2**52, minimum, maximum, state, last, ns, zone,
                             daylight, reserved, flags, unused))


if __name__ == "__main__":
    main()
