#!/usr/bin/env python3
"""Reads stored 64-byte mean records (docs/value-encodings.md) with struct.

stdin: one record per line as 128 hex digits. Prints per record one line:
  code=.. source=.. zero=.. count=.. sum=.. min=.. max=.. state=.. last=..
  time=<ns>,<zone>,<daylight>,<reserved>,<flags> unused=..
with the sum as the stored double times 2^52 (repr), doubles as repr and the
state and the unused field in hex.
"""
import struct
import sys

LAYOUT = "<BBHid d d Q d qbbBB I"


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        data = bytes.fromhex(line)
        (code, source, zero, count, scaled, minimum, maximum, state, last, ns, zone, daylight, reserved, flags,
         unused) = struct.unpack(LAYOUT, data)
        print("code=%d source=%d zero=%d count=%d sum=%r min=%r max=%r state=%x last=%r time=%d,%d,%d,%d,%d "
              "unused=%x" % (code, source, zero, count, scaled * 2**52, minimum, maximum, state, last, ns, zone,
                             daylight, reserved, flags, unused))


if __name__ == "__main__":
    main()
