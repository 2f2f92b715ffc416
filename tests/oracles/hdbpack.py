#!/usr/bin/env python3
"""Reference packing of HDB payloads (docs/hdb-file-format.md, packed payloads).

Reads one hex line from stdin and prints one hex line (or a word):

  zip KEEP LEVEL       the packed section of the bytes: the first KEEP bytes
                       unchanged, the uint32 length of the rest, the zlib stream
                       of the rest; "unpacked" when the rest is under 40 bytes or
                       packing does not make it smaller
  unzip OFFSET SIZE    the data of the packed section of SIZE bytes at OFFSET
                       (its length field first); "refused" when it is not valid
  lzo                  an LZO block of the bytes: uint32 length, then LZO1X-1
                       data without a header of its own (python3-lzo)
"""
import struct
import sys
import zlib

MIN_PACKED = 40
MAX_LENGTH = 0x4000000


def section(data, level):
    """The zlib section of the bytes, whatever its size: uint32 length, zlib stream."""
    return struct.pack("<I", len(data)) + zlib.compress(data, level)


def pack(data, keep, level):
    rest = data[keep:]
    if len(rest) < MIN_PACKED:
        return None
    packed = section(rest, level)
    if len(packed) >= len(rest):
        return None
    return data[:keep] + packed


def unpack(data, offset, size):
    if size <= 4 or offset < 0 or offset + size > len(data):
        return None
    length = struct.unpack_from("<I", data, offset)[0]
    if length > MAX_LENGTH:
        return None
    try:
        plain = zlib.decompress(data[offset + 4:offset + size])
    except zlib.error:
        return None
    return plain if len(plain) == length else None


def lzo_block(data):
    import lzo
    return struct.pack("<I", len(data)) + lzo.compress(data, 1, False)


def main():
    mode = sys.argv[1]
    data = bytes.fromhex(sys.stdin.readline().strip())
    if mode == "zip":
        result = pack(data, int(sys.argv[2]), int(sys.argv[3]))
        print("unpacked" if result is None else result.hex())
    elif mode == "unzip":
        result = unpack(data, int(sys.argv[2]), int(sys.argv[3]))
        print("refused" if result is None else result.hex())
    elif mode == "lzo":
        print(lzo_block(data).hex())
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
