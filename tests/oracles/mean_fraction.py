#!/usr/bin/env python3
"""Exact time-weighted interval means with fractions.Fraction.

stdin: one interval per line: "<mode> <start> <end> <t0> <x0> <t1> <x1> ..."
with mode double, float or int, times in integer nanoseconds (inclusive
interval start and end, t0 = start, times increasing), values as hex floats
(float.hex form) or, for int, decimal integers.

Each value holds from its time until the next value's time; the last one
until the end of the interval (end inclusive). The mean is the sum of
value x held nanoseconds over the interval's length end - start + 1.

Prints one line per interval, with tol = 1e-12 x (sum of |value| x held ns)
/ length, the tolerance of an 80-bit computation:
  double: the nearest double to the exact mean and tol (both hex floats)
  float:  the lowest and highest float a result may be: the exact mean
          -tol and +tol, each rounded to double and then to float (hex)
  int:    the same bounds rounded to double and then to the nearest integer,
          ties to even (decimal)
"""
import struct
import sys
from fractions import Fraction


def to_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def main():
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        mode, start, end = fields[0], int(fields[1]), int(fields[2])
        pairs = fields[3:]
        times = [int(t) for t in pairs[0::2]]
        if mode == "int":
            values = [Fraction(int(x)) for x in pairs[1::2]]
        else:
            values = [Fraction(float.fromhex(x)) for x in pairs[1::2]]
        ends = times[1:] + [end + 1]
        length = end - start + 1
        total = sum(x * (e - t) for x, t, e in zip(values, times, ends))
        magnitude = sum(abs(x) * (e - t) for x, t, e in zip(values, times, ends))
        exact = total / length
        tol = Fraction(1, 10**12) * magnitude / length
        if mode == "double":
            print(float(exact).hex(), float(tol).hex())
        elif mode == "float":
            print(to_float32(float(exact - tol)).hex(), to_float32(float(exact + tol)).hex())
        else:
            print(round(float(exact - tol)), round(float(exact + tol)))


if __name__ == "__main__":
    main()
