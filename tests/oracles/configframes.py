#!/usr/bin/env python3
"""Configuration-log frames (type 5) and chains of them, made from a description.

  configframes.py build        stdin: a description; prints per frame
                                 frame <position> <hex of the whole frame>
                               followed by one line per record of the frame:
                                 record <position> <index> <name=value ...>
                               the fields a reader holds after reading the
                               record (config_record.py's lines of the channel
                               generator, space-separated)
  configframes.py file PATH    stdin: a description; writes PATH: a single-file
                               database of the description's format version
                               (signature, header frame, the frames at their
                               positions, align frames filling the gaps)

Description, one item a line ('#' starts a comment, blank lines are skipped):
  version N      file format version 20 to 23 (the signature; 23 when not given)
  frame position P number N next Q utf8 0|1 packed 0|1 max M [full 0|1]
                 starts a frame at file position P (a multiple of 16, 352 or
                 more) with frame number N (int16), next-frame field Q, header
                 byte 32 (texts are UTF-8), byte 33 (payload packed), maximum
                 size M (header included) and full flag (0 when not given)
  channel V [id I] [time T] [name TEXT] [description TEXT]
                 a channel record of record version V (1 to 13, or above: then
                 with 12 bytes of a newer version behind its fields) in the
                 frame above, made by config_record.py's channel generator; id
                 and time (the change time's 64-bit nanosecond count) replace
                 the generator's, name and description its texts. TEXT is
                 UTF-8 in which "%XX" stands for the byte XX ("%20" a blank,
                 "%25" a percent sign). The record's texts are UTF-8 in a frame
                 with utf8 1, else Windows-1252 (characters it lacks become "?").

A frame is its 64-byte header {variant 0, type 5, number, full, maximum size
M, used size 64 + payload, next Q, byte 32, byte 33, the other type-specific
bytes 0, marker 96696996, payload CRC 0 (none), header CRC}, the payload and
zero bytes up to M. The payload is the records back to back, or with packed 1
one zlib section of them (hdbpack.py: uint32 length, zlib stream at level 8,
whatever the size). The header frame of a file names the first frame of the
description as its first configuration-log frame; the file is cleanly closed.
Exits 1 with "error: line N: why" on a description it cannot build.
"""
import struct
import sys
import urllib.parse
import zlib

import config_record
import hdbpack

FRAME_HEADER = struct.Struct("<BBhB3xIiq28sIII")
MARKER = 0x96696996
CONFIG_TYPE = 5
HEADER_TYPE = 1
ALIGN_TYPE = 255
UTF8_BYTE = 32
PACKED_BYTE = 33
SPECIFIC_OFFSET = 24
PACK_LEVEL = 8
HEADER_POSITION = 32
HEADER_PAYLOAD = 256
FIRST_CONFIG_FIELD = 32
CLEANLY_CLOSED_FIELD = 130
FIRST_FRAME = HEADER_POSITION + 64 + HEADER_PAYLOAD
PLACEMENT = 16
SIGNATURE = "KeldrunTech.S/WAHDB V2.%d DSR 100"
VERSIONS = (20, 21, 22, 23)
FRAME_WORDS = ("position", "number", "next", "utf8", "packed", "max")


class Bad(Exception):
    pass


class Frame:
    def __init__(self, position, number, nxt, utf8, packed, maxsize, full):
        self.position = position
        self.number = number
        self.next = nxt
        self.utf8 = utf8
        self.packed = packed
        self.maxsize = maxsize
        self.full = full
        self.records = []  # (record version, overrides)


def stored_crc(data):
    """The frame CRC: CRC-32 from 0xFFFFFFFF without the final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def header_bytes(variant, ftype, number, full, maxsize, used, nxt, specific=bytes(28), payload_crc=0):
    raw = FRAME_HEADER.pack(variant, ftype, number, full, maxsize, used, nxt, specific, MARKER, payload_crc, 0)
    return raw[:60] + struct.pack("<I", stored_crc(raw[:60] + bytes(4)))


def pairs(words):
    if len(words) % 2:
        raise Bad("%r lacks its value" % words[-1])
    return dict(zip(words[::2], words[1::2]))


def frame_numbers(words, required, optional, flags):
    """The numbers of a frame line's words: the required words given, no other than the optional
    ones, the flags 0 or 1, number an int16, max (when given) 64..2^31-1, next, earliest and
    latest int64, position a multiple of 16 from the first frame's on."""
    given = pairs(words)
    unknown = set(given) - set(required) - set(optional)
    missing = [word for word in required if word not in given]
    if unknown or missing:
        raise Bad("frame words: unknown %s, missing %s" % (sorted(unknown), missing))
    numbers = {word: int(value) for word, value in given.items()}
    for word in flags:
        if numbers.get(word, 0) not in (0, 1):
            raise Bad("%s %d is neither 0 nor 1" % (word, numbers[word]))
    if not -0x8000 <= numbers["number"] < 0x8000:
        raise Bad("number %d is no int16" % numbers["number"])
    if not 64 <= numbers.get("max", 64) <= 0x7FFFFFFF:
        raise Bad("max %d outside 64..%d" % (numbers["max"], 0x7FFFFFFF))
    for word in ("next", "earliest", "latest"):
        if not -(1 << 63) <= numbers.get(word, 0) < 1 << 63:
            raise Bad("%s %d is no int64" % (word, numbers[word]))
    if numbers["position"] < FIRST_FRAME or numbers["position"] % PLACEMENT:
        raise Bad("position %d is not a multiple of 16 from %d on" % (numbers["position"], FIRST_FRAME))
    return numbers


def parse_frame(words):
    numbers = frame_numbers(words, FRAME_WORDS, ("full",), ("utf8", "packed", "full"))
    return Frame(numbers["position"], numbers["number"], numbers["next"], numbers["utf8"], numbers["packed"],
                 numbers["max"], numbers.get("full", 0))


def parse_channel(words):
    if not words:
        raise Bad("channel without its record version")
    version = int(words[0])
    overrides = {}
    for word, value in pairs(words[1:]).items():
        if word == "id":
            overrides["id"] = int(value)
        elif word == "time":
            overrides["changetime"] = config_record.time_block(int(value))
        elif word in ("name", "description"):
            overrides[word] = urllib.parse.unquote(value, errors="strict")
        else:
            raise Bad("unknown channel word %r" % word)
    return version, overrides


def add_channel(frames, words):
    if not frames:
        raise Bad("channel before the first frame")
    frames[-1].records.append(parse_channel(words))


def parse(lines, frame_parser=parse_frame, items=None):
    """(format version, frames) of a description; items: per first word of the other lines the
    function (frames so far, the line's further words) that takes the line (channel lines when
    not given)."""
    items = items or {"channel": add_channel}
    version = 23
    frames = []
    for number, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        try:
            if not words:
                continue
            if words[0] == "version" and len(words) == 2 and int(words[1]) in VERSIONS:
                version = int(words[1])
            elif words[0] == "frame":
                frames.append(frame_parser(words[1:]))
            elif words[0] in items:
                items[words[0]](frames, words[1:])
            else:
                raise Bad("unknown line")
        except (Bad, ValueError) as why:
            raise Bad("line %d: %s" % (number, why))
    return version, frames


def records(frame):
    return b"".join(config_record.channel_record(version, bool(frame.utf8), overrides)
                    for version, overrides in frame.records)


def frame_bytes(frame):
    """The whole frame: header, payload and zero room up to its maximum size."""
    payload = records(frame)
    if frame.packed:
        payload = hdbpack.section(payload, PACK_LEVEL)
    used = FRAME_HEADER.size + len(payload)
    if used > frame.maxsize:
        raise Bad("frame at %d: used size %d above max %d" % (frame.position, used, frame.maxsize))
    specific = bytearray(28)
    specific[UTF8_BYTE - SPECIFIC_OFFSET] = frame.utf8
    specific[PACKED_BYTE - SPECIFIC_OFFSET] = frame.packed
    header = header_bytes(0, CONFIG_TYPE, frame.number, frame.full, frame.maxsize, used, frame.next, bytes(specific))
    return header + payload + bytes(frame.maxsize - used)


def expected_lines(frame):
    """Per record the fields a reader holds, one "name=value" a line."""
    return [config_record.channel_expected(version, bool(frame.utf8), overrides)
            for version, overrides in frame.records]


def header_frame(payload):
    """The header frame around its 256-byte payload."""
    size = 64 + HEADER_PAYLOAD
    return header_bytes(0, HEADER_TYPE, 0, 0, size, size, 0, payload_crc=stored_crc(bytes(payload))) + payload


def align_frame(size):
    return header_bytes(0, ALIGN_TYPE, 0, 0, size, 0, 0) + bytes(size - 64)


def layout(version, header_payload, placed):
    """A whole single-file database: signature, header frame and the frames
    [(position, whole frame bytes)] at their positions, align frames in the gaps."""
    data = bytearray(SIGNATURE.encode("ascii") % (version - 20))
    data += header_frame(bytes(header_payload))
    for position, frame in sorted(placed, key=lambda item: item[0]):
        start = (len(data) + PLACEMENT - 1) // PLACEMENT * PLACEMENT
        gap = position - start
        if gap < 0 or 0 < gap < 64:
            raise Bad("frame at %d: %d bytes behind the frame before it, leaving no room for an align frame" %
                      (position, position - len(data)))
        data += bytes(start - len(data))
        if gap:
            data += align_frame(gap)
        data += frame
    return bytes(data)


def database(version, frames, field=FIRST_CONFIG_FIELD, encode=None):
    """A whole single-file database holding the frames (each made by encode, frame_bytes when
    not given), its header's position field at payload offset field naming the first."""
    encode = encode or frame_bytes
    payload = bytearray(HEADER_PAYLOAD)
    struct.pack_into("<q", payload, field, frames[0].position if frames else 0)
    payload[CLEANLY_CLOSED_FIELD] = 1
    return layout(version, payload, [(frame.position, encode(frame)) for frame in frames])


def main():
    mode = sys.argv[1]
    try:
        version, frames = parse(sys.stdin.read().splitlines())
        if mode == "build":
            for frame in frames:
                print("frame %d %s" % (frame.position, frame_bytes(frame).hex()))
                for index, lines in enumerate(expected_lines(frame)):
                    print("record %d %d %s" % (frame.position, index, " ".join(lines)))
        elif mode == "file":
            data = database(version, frames)
            with open(sys.argv[2], "wb") as out:
                out.write(data)
        else:
            sys.exit("unknown mode " + mode)
    except Bad as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
