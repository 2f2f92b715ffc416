#!/usr/bin/env python3
"""UTF-8 and UTF-16 reference from Python's codecs.

Prints two lines: the UTF-8 of every Unicode scalar value in order, and the
UTF-16 (little-endian, no byte-order mark) of the same text, both hex.
"""
text = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000)
print(text.encode("utf-8").hex())
print(text.encode("utf-16-le").hex())
