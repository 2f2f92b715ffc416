"""Reference for enciphered settings streams (docs/cipher-stream.md).

  iv VALUE       prints the IV of a signed 64-bit IV value as hex bytes
  outer          stdin: outer plaintext; prints T (the last 8 bytes, signed,
                 little-endian) and then the inner ciphertext as hex
  inner          stdin: inner plaintext; checks the CRC-32 trailer with zlib
                 and prints "crc ok" and the content as hex, or "crc bad"
"""
import struct
import sys
import zlib


def iv_of(value):
    text = struct.pack("<q", value).hex().upper()
    return text.encode("ascii").hex()


def main():
    command = sys.argv[1]
    if command == "iv":
        print(iv_of(int(sys.argv[2])))
        return 0
    data = sys.stdin.buffer.read()
    if command == "outer":
        if len(data) < 8:
            print("short")
            return 1
        print(struct.unpack("<q", data[-8:])[0])
        print(data[:-8].hex())
        return 0
    if command == "inner":
        if len(data) < 4:
            print("short")
            return 1
        content, stored = data[:-4], struct.unpack("<I", data[-4:])[0]
        if zlib.crc32(content) != stored:
            print("crc bad")
            return 1
        print("crc ok")
        print(content.hex())
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
