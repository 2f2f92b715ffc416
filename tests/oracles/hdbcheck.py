#!/usr/bin/env python3
"""Independent checker of an HDB file (docs/hdb-file-format.md).

Usage: hdbcheck.py FILE [--format N]

Walks the file as a cleanly closed HDB file: the 32-byte signature, the header
frame at offset 32 and every frame behind it, each at the end of its
predecessor rounded up to 16, the last one ending exactly at the end of the
file. Prints one line per finding:

  signature <format> <32-character text>
  frame <position> type <t> number <n> full <f> max <m> used <u> next <p>
  header <field> <value>          (the header frame's payload, by name)
  ok

or "error: <why>" and exits with 1.
"""
import re
import struct
import sys
import zlib

SIGNATURE_HEAD = "KeldrunTech.S/WAHDB V2."
FORMATS = {20: "0", 21: "1", 22: "2", 23: "3"}
FRAME_HEADER = struct.Struct("<BBhB3xIiq28sIII")
FRAME_MARKER = 0x96696996
FRAME_TYPES = {1, 2, 3, 4, 5, 6, 7, 8, 9, 255}
HEADER_TYPE = 1
ALIGN_TYPE = 255
HEADER_POSITION = 32
HEADER_FRAME_SIZE = 320
HEADER_PAYLOAD = 256
PLACEMENT = 16

# The header frame's payload: (offset, struct code, name).
HEADER_FIELDS = [
    (0, "q", "ValueCount"),
    (8, "i", "ValueDirCount"),
    (12, "i", "MeanDirCount0"),
    (16, "q", "FirstValueDirPosition"),
    (24, "q", "FirstMeanDirPosition0"),
    (32, "q", "FirstConfigLogPosition"),
    (40, "q", "FirstDataDirPosition"),
    (48, "q", "FirstMeanFileDirPosition"),
    (56, "q", "FirstTime"),
    (64, "q", "LastTime"),
    (72, "q", "FirstNoMeanPosition"),
    (80, "q", "UserConfigPosition"),
    (88, "q", "FileTimeRange"),
    (96, "i", "MeanDirCount1"),
    (104, "q", "FirstMeanDirPosition1"),
    (112, "q", "MeanFileTimeRange"),
    (128, "B", "StoreMeanMinMaxValues"),
    (129, "B", "StoreMeanMinMaxValuesSet"),
    (130, "B", "CleanlyClosed"),
    (131, "B", "MeanPrecision0"),
    (132, "B", "StoreLongtimeMeanValues"),
    (133, "B", "StoreLongtimeMeanValuesSet"),
    (134, "B", "CleanlyClosedCompanion"),
    (135, "B", "MeanPrecision1"),
    (136, "B", "SingleFileParts"),
    (137, "B", "SingleFilePartsSet"),
]
HEADER_RESERVED = [(100, 4), (120, 8), (138, 118)]


class Bad(Exception):
    pass


def stored_crc(data):
    """The format's CRC: CRC-32 from 0xFFFFFFFF without the final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def check_signature(data, wanted):
    if len(data) < 32:
        raise Bad("file shorter than its 32-byte signature")
    text = data[:32].decode("latin-1")
    found = None
    for version, digit in FORMATS.items():
        if text[:24] == SIGNATURE_HEAD + digit:
            found = version
    if found is None:
        raise Bad("no known signature: %r" % text)
    if text[24:27] != " DS" or text[27] not in "RB" or not re.fullmatch(r" *[0-9]{1,4}", text[28:32]):
        raise Bad("signature tail malformed: %r" % text)
    if wanted is not None and found != wanted:
        raise Bad("format %d, expected %d" % (found, wanted))
    print("signature %d %s" % (found, text))


def check_frame(data, position):
    if len(data) - position < 64:
        raise Bad("frame header at %d cut short" % position)
    header = data[position:position + 64]
    variant, ftype, number, full, maxsize, used, nxt, specific, marker, payload_crc, header_crc = \
        FRAME_HEADER.unpack(header)
    where = "frame at %d" % position
    if marker != FRAME_MARKER:
        raise Bad("%s: marker %08x" % (where, marker))
    if header[5:8] != b"\0\0\0":
        raise Bad("%s: reserved bytes not 0" % where)
    if header_crc != 0 and header_crc != stored_crc(header[:60] + b"\0" * 4):
        raise Bad("%s: header CRC %08x does not match" % (where, header_crc))
    if ftype not in FRAME_TYPES:
        raise Bad("%s: unknown type %d" % (where, ftype))
    if ftype == ALIGN_TYPE:
        if used != 0 or maxsize < 64:
            raise Bad("%s: align frame with used %d, max %d" % (where, used, maxsize))
    elif used < 64 or used > maxsize:
        raise Bad("%s: used size %d, max %d" % (where, used, maxsize))
    if position + maxsize > len(data):
        raise Bad("%s: max size %d reaches past the end %d" % (where, maxsize, len(data)))
    if ftype in (HEADER_TYPE, ALIGN_TYPE) and (specific != b"\0" * 28 or variant != 0 or nxt != 0):
        raise Bad("%s: type %d with type-specific bytes, variant or link" % (where, ftype))
    print("frame %d type %d number %d full %d max %d used %d next %d" %
          (position, ftype, number, full, maxsize, used, nxt))
    return ftype, maxsize, used, nxt, payload_crc


def check_header_frame(data, ftype, maxsize, used, payload_crc):
    if ftype != HEADER_TYPE or maxsize != HEADER_FRAME_SIZE or used != HEADER_FRAME_SIZE:
        raise Bad("first frame is not a header frame of 320 bytes")
    payload = data[HEADER_POSITION + 64:HEADER_POSITION + 64 + HEADER_PAYLOAD]
    if payload_crc != stored_crc(payload):
        raise Bad("header frame payload CRC %08x does not match" % payload_crc)
    for offset, size in HEADER_RESERVED:
        if payload[offset:offset + size] != b"\0" * size:
            raise Bad("header payload reserved bytes at %d not 0" % offset)
    for offset, code, name in HEADER_FIELDS:
        value = struct.unpack_from("<" + code, payload, offset)[0]
        print("header %s %d" % (name, value))


def check(path, wanted):
    with open(path, "rb") as f:
        data = f.read()
    check_signature(data, wanted)
    frames = {}
    links = []
    position = HEADER_POSITION
    while True:
        ftype, maxsize, used, nxt, payload_crc = check_frame(data, position)
        if position == HEADER_POSITION:
            check_header_frame(data, ftype, maxsize, used, payload_crc)
        elif ftype == HEADER_TYPE:
            raise Bad("second header frame at %d" % position)
        frames[position] = ftype
        if nxt != 0:
            links.append((position, ftype, nxt))
        end = position + maxsize
        following = (end + PLACEMENT - 1) // PLACEMENT * PLACEMENT
        if following >= len(data):
            if end != len(data):
                raise Bad("last frame ends at %d, the file at %d" % (end, len(data)))
            break
        position = following
    for source, ftype, target in links:
        if frames.get(target) != ftype:
            raise Bad("frame at %d links to %d, which is no frame of type %d" % (source, target, ftype))
    print("ok")


def main():
    args = sys.argv[1:]
    wanted = None
    if "--format" in args:
        i = args.index("--format")
        wanted = int(args[i + 1])
        del args[i:i + 2]
    try:
        check(args[0], wanted)
    except Bad as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
