#!/usr/bin/env python3
"""Mean directory frames (type 7) and mean value frames (type 6) in a whole
single-file database, made from a description.

  meanframes.py build        stdin: a description; prints per frame
                               frame <position> <hex of the whole frame>
                             and per record of a mean value frame
                               record <position> <index> <fields>
                             with the fields as "mean_record.py --variant V"
                             prints them
  meanframes.py file PATH    stdin: a description; writes PATH: signature of
                             the description's format version, header frame,
                             the frames at their positions, align frames
                             filling the gaps

Description, one item a line ('#' starts a comment, blank lines are skipped;
times and ids are integers, doubles Python float texts or float.hex texts):
  version N      file format version 20 to 23 (23 when not given)
  header NAME V  a header payload field by its hdbcheck.py name (e.g.
                 MeanPrecision0 5, CleanlyClosed 0, MeanDirCount1 2)
  dir position P class C number N next Q capacity K [count M] [full F] [crc X]
                 a mean directory frame at P (a multiple of 16, 352 or more):
                 byte 40 = C, frame number N, next position Q, capacity K;
                 count (header 36) the number of its entries and full flag
                 count == capacity unless given; payload CRC computed unless
                 given. Maximum size: 64 + K x 40 rounded up to 16.
  entry channel I begin B end E position P number N [open O] [tail HEX]
                 an entry of the dir frame above (uint16 open end, 0 when not
                 given; tail: the 4 bytes at 36, hex)
  meanframe position P channel I number N code C capacity K [variant V]
            [class C] [max M|tight] [packed 0|1|2] [count M] [full F] [crc X]
                 a mean value frame: variant (0 when not given), byte 50 = C
                 (0), maximum size M (64 + K x 64 when not given; tight: 64 +
                 64 x its records, the records filling it exactly, refused
                 unless they and one more record of a double sample pack
                 at no zlib level into it), packing
                 marker (0: plain records; 1 and 2: one zlib section of the
                 records, hdbpack.py, at level 2 and 6 whatever its size),
                 header count (the number of its records), full flag (count
                 == capacity), payload CRC (computed). At format version 20
                 the payload is padded with zeros to the maximum size.
  record time T [source S] [count N] [sum X] [min X] [max X] [state S] [last X]
         [zone Z] [code C] [slot S]
                 a record of the mean value frame above: time (offset 48),
                 source type (4), count (1), sum (0; a Fraction text "p/q" or
                 an integer, or a double; exact in variant 0, x 2^-52 rounded
                 to a double in variant 1), minimum, maximum, last value (0),
                 state (0, decimal or 0x hex), zone byte (0), code (the
                 frame's), slot (frame number x 2^20 + index)
  random N start S [seed X]
                 N records of random content in the frame above, for the
                 intervals S, S + I, ... (I the interval of the frame's code):
                 time S + k x I + a random offset below I, random count,
                 sum bytes, minimum, maximum, state and last value (random
                 bytes), source type 4, zone bytes 0, the frame's code and
                 the right slot. Such records hardly pack: a tight frame of
                 up to 5 of them cannot take one more record even packed.
  poke OFFSET HEX
                 bytes of the frame above replaced at that frame offset
                 (64 or more: in the payload) before the CRCs are computed

Header fields not given: FirstMeanDirPosition0/1 the first dir frame of that
class in the description, MeanDirCount0/1 the number of dir frames of the
class, MeanPrecision0/1 the code of the first mean value frame of that class,
CleanlyClosed 1, all others 0. Exits 1 with "error: line N: why" on a
description it cannot build.
"""
import random
import struct
import sys
from fractions import Fraction

import configframes
import hdbcheck
import hdbpack
import mean_record
from timebase import INTERVALS

DIR_TYPE = 7
MEAN_TYPE = 6
RECORD_SIZE = 64
ENTRY = struct.Struct("<qqqqhH4s")
PACK_LEVELS = {1: 2, 2: 6}
SPECIFIC_OFFSET = 24
FIRST_FRAME = 352
PLACEMENT = 16
HEADER_PAYLOAD = 256


class Bad(Exception):
    pass


def number(text):
    """A double from a Python float text or a float.hex text."""
    try:
        return float(text)
    except ValueError:
        return float.fromhex(text)


def exact(text):
    """A sum: an exact Fraction, or a double for "nan", "inf" and float.hex texts."""
    try:
        return Fraction(text)
    except ValueError:
        return number(text)


class Item:
    """A dir or meanframe line: its words, and the lines that belong to it."""

    def __init__(self, kind, words):
        self.kind = kind
        self.words = words
        self.children = []  # (kind, words) of entry, record, random and poke lines
        self.position = self.need("position")
        if self.position < FIRST_FRAME or self.position % PLACEMENT:
            raise Bad("position %d is not a multiple of 16 from %d on" % (self.position, FIRST_FRAME))

    def need(self, word):
        if word not in self.words:
            raise Bad("%s without %s" % (self.kind, word))
        return int(self.words[word])

    def get(self, word, default):
        return int(self.words[word], 0) if word in self.words else default


def pairs(words, allowed):
    given = configframes.pairs(words)
    unknown = set(given) - set(allowed)
    if unknown:
        raise Bad("unknown words %s" % sorted(unknown))
    return given


ITEM_WORDS = {
    "dir": ("position", "class", "number", "next", "capacity", "count", "full", "crc"),
    "meanframe": ("position", "channel", "number", "code", "capacity", "variant", "class", "max", "packed",
                  "count", "full", "crc"),
}
CHILD_WORDS = {
    "entry": ("dir", ("channel", "begin", "end", "position", "number", "open", "tail")),
    "record": ("meanframe", ("time", "source", "count", "sum", "min", "max", "state", "last", "zone", "code",
                             "slot")),
    "random": ("meanframe", ("start", "seed")),
    "poke": (None, ()),
}


def parse(lines):
    """(format version, header fields given, items) of a description."""
    version = 23
    header = {}
    items = []
    names = {name for _, _, name in hdbcheck.HEADER_FIELDS}
    for count, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        try:
            if not words:
                continue
            kind = words[0]
            if kind == "version" and len(words) == 2 and int(words[1]) in configframes.VERSIONS:
                version = int(words[1])
            elif kind == "header" and len(words) == 3 and words[1] in names:
                header[words[1]] = int(words[2], 0)
            elif kind in ITEM_WORDS:
                items.append(Item(kind, pairs(words[1:], ITEM_WORDS[kind])))
            elif kind in CHILD_WORDS:
                parent, allowed = CHILD_WORDS[kind]
                if not items or parent not in (None, items[-1].kind):
                    raise Bad("%s outside a %s" % (kind, parent or "frame"))
                if kind == "random":
                    items[-1].children.append((kind, [int(words[1])] + [pairs(words[2:], allowed)]))
                elif kind == "poke":
                    items[-1].children.append((kind, (int(words[1]), bytes.fromhex(words[2]))))
                else:
                    items[-1].children.append((kind, pairs(words[1:], allowed)))
            else:
                raise Bad("unknown line")
        except (Bad, ValueError, IndexError) as why:
            raise Bad("line %d: %s" % (count, why))
    return version, header, items


def poked(frame, children):
    frame = bytearray(frame)
    for kind, words in children:
        if kind == "poke":
            offset, value = words
            if offset + len(value) > len(frame):
                raise Bad("poke at %d past the frame's %d bytes" % (offset, len(frame)))
            frame[offset:offset + len(value)] = value
    return frame


def finish(item, ftype, number, full, maxsize, specific, payload, used, variant=0):
    """The whole frame: header (CRCs computed after the pokes, unless given), payload, room."""
    frame = bytearray(configframes.header_bytes(variant, ftype, number, full, maxsize, used, item.get("next", 0),
                                                bytes(specific)))
    frame += payload + bytes(maxsize - len(frame) - len(payload))
    frame = poked(frame, item.children)
    payload_crc = item.get("crc", configframes.stored_crc(bytes(frame[64:used])))
    struct.pack_into("<I", frame, 56, payload_crc)
    struct.pack_into("<I", frame, 60, configframes.stored_crc(bytes(frame[:60]) + bytes(4)))
    return bytes(frame)


def dir_frame(item):
    capacity = item.need("capacity")
    entries = []
    for kind, words in item.children:
        if kind != "entry":
            continue
        if "tail" in words:
            tail = bytes.fromhex(words["tail"])
        else:
            tail = bytes(4)
        entries.append(ENTRY.pack(*(int(words.get(w, 0)) for w in ("channel", "begin", "end", "position",
                                                                    "number", "open")), tail))
    if len(entries) > capacity:
        raise Bad("dir at %d: %d entries for capacity %d" % (item.position, len(entries), capacity))
    count = item.get("count", len(entries))
    payload = b"".join(entries) + bytes((capacity - len(entries)) * ENTRY.size)
    specific = bytearray(28)
    struct.pack_into("<iiB", specific, 32 - SPECIFIC_OFFSET, capacity, count, item.need("class"))
    used = 64 + len(payload)
    maxsize = (used + PLACEMENT - 1) // PLACEMENT * PLACEMENT
    return finish(item, DIR_TYPE, item.need("number"), item.get("full", int(count == capacity)), maxsize,
                  specific, payload, used)


def random_records(count, start, code, number, first, seed, variant):
    """count records of random content for the intervals from start on."""
    rng = random.Random(seed)
    interval = INTERVALS[code]
    records = []
    for k in range(count):
        time = start + k * interval + rng.randrange(interval)
        raw = bytearray(rng.randbytes(RECORD_SIZE))
        raw[0], raw[1] = code, 4
        if variant == 1:
            raw[2:4] = bytes(2)
        struct.pack_into("<qI", raw, 48, time, 0)
        struct.pack_into("<I", raw, 60, (number << 20) + first + k)
        records.append(bytes(raw))
    return records


def mean_records(item, code, number, variant):
    records = []
    for kind, words in item.children:
        if kind == "random":
            given = words[1]
            records += random_records(words[0], int(given["start"]), code, number, len(records),
                                      int(given.get("seed", 1)), variant)
        elif kind == "record":
            values = {w: number_word(words, w) for w in ("min", "max", "last")}
            records.append(mean_record.record_bytes(
                variant, int(words.get("code", code)), int(words.get("source", 4)), int(words.get("count", 1)),
                exact(words.get("sum", "0")), values["min"], values["max"], int(words.get("state", "0"), 0),
                values["last"], int(words["time"]), int(words.get("slot", (number << 20) + len(records))),
                zone=int(words.get("zone", 0))))
    return records


def number_word(words, word):
    return number(words.get(word, "0"))


def check_tight(item, records, code, number, variant, maxsize):
    """Bad when the records and one more record of a double sample would fit maxsize packed at any zlib level."""
    last = struct.unpack_from("<q", records[-1], 48)[0] if records else 0
    extra = mean_record.record_bytes(variant, code, 4, 1, 0, 1.0, 1.0, 0x128, 1.0, last + INTERVALS[code],
                                     (number << 20) + len(records))
    smallest = min(len(hdbpack.section(b"".join(records) + extra, level)) for level in range(1, 10))
    if 64 + smallest <= maxsize:
        raise Bad("meanframe at %d: with one more record it packs into %d bytes, within its maximum size %d" %
                  (item.position, 64 + smallest, maxsize))


def mean_frame(item, version):
    """(whole frame, records) of a meanframe item."""
    code, number, variant = item.need("code"), item.need("number"), item.get("variant", 0)
    capacity = item.need("capacity")
    records = mean_records(item, code, number, variant)
    plain = b"".join(records)
    marker = item.get("packed", 0)
    payload = plain if marker == 0 else hdbpack.section(plain, PACK_LEVELS[marker])
    if item.words.get("max") == "tight":
        maxsize = 64 + len(plain)
        check_tight(item, records, code, number, variant, maxsize)
    else:
        maxsize = item.get("max", 64 + capacity * RECORD_SIZE)
    if 64 + len(payload) > maxsize:
        raise Bad("meanframe at %d: payload of %d bytes above the maximum size %d" %
                  (item.position, len(payload), maxsize))
    count = item.get("count", len(records))
    used = maxsize if version == 20 else 64 + len(payload)
    specific = bytearray(28)
    struct.pack_into("<qIIBBBB", specific, 32 - SPECIFIC_OFFSET, item.need("channel"), capacity, count, code, 0,
                     item.get("class", 0), marker)
    full = item.get("full", int(count == capacity))
    return finish(item, MEAN_TYPE, number, full, maxsize, specific, payload, used, variant), records


def header_payload(header, items):
    fields = {"CleanlyClosed": 1}
    for mclass in (0, 1):
        dirs = [i for i in items if i.kind == "dir" and i.need("class") == mclass]
        means = [i for i in items if i.kind == "meanframe" and i.get("class", 0) == mclass]
        fields["FirstMeanDirPosition%d" % mclass] = dirs[0].position if dirs else 0
        fields["MeanDirCount%d" % mclass] = len(dirs)
        fields["MeanPrecision%d" % mclass] = means[0].need("code") if means else 0
    fields.update(header)
    payload = bytearray(HEADER_PAYLOAD)
    for offset, code, name in hdbcheck.HEADER_FIELDS:
        if name in fields:
            struct.pack_into("<" + code, payload, offset, fields[name])
    return payload


def built(version, items):
    """[(position, whole frame, records or None)] of the items."""
    frames = []
    for item in items:
        if item.kind == "dir":
            frames.append((item.position, dir_frame(item), None))
        else:
            frames.append((item.position,) + mean_frame(item, version))
    return frames


def database(version, header, items):
    placed = [(position, frame) for position, frame, _ in built(version, items)]
    try:
        return configframes.layout(version, header_payload(header, items), placed)
    except configframes.Bad as why:
        raise Bad(str(why))


def main():
    mode = sys.argv[1]
    try:
        version, header, items = parse(sys.stdin.read().splitlines())
        if mode == "build":
            for item, (position, frame, records) in zip(items, built(version, items)):
                print("frame %d %s" % (position, frame.hex()))
                for index, raw in enumerate(records or []):
                    print("record %d %d %s" % (position, index,
                                               mean_record.record_fields(raw, item.get("variant", 0))))
        elif mode == "file":
            data = database(version, header, items)
            with open(sys.argv[2], "wb") as out:
                out.write(data)
        else:
            sys.exit("unknown mode " + mode)
    except (Bad, ValueError) as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
