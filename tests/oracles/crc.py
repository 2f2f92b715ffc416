#!/usr/bin/env python3
"""Reference checksums for buffers given as hex lines on stdin.

For each buffer M prints two hex numbers:
- the augmented CRC-16 (polynomial 0x1021, start 0xFFFF) of M followed by two
  zero bytes, which is the CRC-16/AUG-CCITT of M: the plain CCITT CRC of M
  started at 0x1D0F (the register that two zero bytes leave behind 0xFFFF);
- the CRC-32 of M started at 0xFFFFFFFF without the final inversion, the
  complement of the common CRC-32.

As a module: crc16(data, crc) is the table form crc = T[crc >> 8] ^ (crc << 8)
^ byte (16 bits, polynomial 0x1021, not reflected, no final xor) that value
blocks carry; from 0xFFFF it gives 0xA69D for "123456789".
"""
import binascii
import sys
import zlib


def crc16_table():
    table = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = (c << 1) ^ 0x1021 if c & 0x8000 else c << 1
        table.append(c & 0xFFFF)
    return table


CRC16_TABLE = crc16_table()


def crc16(data, crc=0xFFFF):
    for byte in data:
        crc = CRC16_TABLE[crc >> 8] ^ (crc << 8 & 0xFFFF) ^ byte
    return crc


def main():
    for line in sys.stdin:
        data = bytes.fromhex(line.strip())
        augmented = binascii.crc_hqx(data, 0x1D0F)
        crc32 = zlib.crc32(data) ^ 0xFFFFFFFF
        print(f"{augmented:04x} {crc32:08x}")


if __name__ == "__main__":
    main()
