#!/usr/bin/env python3
"""Windows-1252 reference from Python's own cp1252 codec.

The code page leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined (Python's
codec refuses them); our table maps each to the control character of the
same value, in both directions. Characters the code page lacks become "?".

  cp1252.py decode   one line per byte 00..FF: "<byte hex> <UTF-8 hex>"
  cp1252.py encode   two lines: the UTF-8 of every Unicode scalar value in
                     order, and its Windows-1252 encoding (both hex)
"""
import codecs
import sys

UNDEFINED = (0x81, 0x8D, 0x8F, 0x90, 0x9D)


def decode_byte(b):
    if b in UNDEFINED:
        return chr(b)
    return bytes([b]).decode("cp1252")


def unencodable(error):
    """Error handler: the undefined bytes' own characters, else "?"."""
    out = bytes(ord(ch) if ord(ch) in UNDEFINED else ord("?")
                for ch in error.object[error.start:error.end])
    return out, error.end


codecs.register_error("cp1252-table", unencodable)


def all_scalar_values():
    return "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000)


def main():
    mode = sys.argv[1]
    if mode == "decode":
        for b in range(256):
            print("%02x %s" % (b, decode_byte(b).encode("utf-8").hex()))
    elif mode == "encode":
        text = all_scalar_values()
        print(text.encode("utf-8").hex())
        print(text.encode("cp1252", errors="cp1252-table").hex())
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
