#!/usr/bin/env python3
"""Reference checksums for buffers given as hex lines on stdin.

For each buffer M prints two hex numbers:
- the augmented CRC-16 (polynomial 0x1021, start 0xFFFF) of M followed by two
  zero bytes, which is the CRC-16/AUG-CCITT of M: the plain CCITT CRC of M
  started at 0x1D0F (the register that two zero bytes leave behind 0xFFFF);
- the CRC-32 of M started at 0xFFFFFFFF without the final inversion, the
  complement of the common CRC-32.
"""
import binascii
import sys
import zlib


def main():
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        crc16 = binascii.crc_hqx(data, 0x1D0F)
        crc32 = zlib.crc32(data) ^ 0xFFFFFFFF
        print(f"{crc16:04x} {crc32:08x}")


if __name__ == "__main__":
    main()
