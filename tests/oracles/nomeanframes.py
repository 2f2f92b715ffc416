#!/usr/bin/env python3
"""No-mean frames (type 8) and chains of them, made from a description.

  nomeanframes.py build        stdin: a description; prints per frame
                                 frame <position> <hex of the whole frame>
                               then the value and held lines below
  nomeanframes.py file PATH    stdin: a description; writes PATH: a single-file
                               database of the description's format version
                               (signature, cleanly closed header frame naming
                               the description's first frame as its first
                               no-mean frame, the frames at their positions,
                               align frames filling the gaps); prints the value
                               and held lines

Value and held lines:
  nomean <position> <index> <value>   each value of each frame in description
                               order, <index> counted in the frame, as a reader
                               holds it (value_records.py's line; a marker as
                               payload_records.Marker.line())
  held <channel> <time> <value>       what a store holds after loading the
                               frames in description order (a value at a
                               channel and time replaces the one before), by
                               channel, then time

Description, one item a line ('#' starts a comment, blank lines are skipped):
  version N      file format version 20 to 23 (the signature; 23 when not given)
  frame position P number N next Q variant 0|1 utf8 0|1 [max M] [full 0|1]
        [earliest T] [latest T]
                 starts a frame at file position P (a multiple of 16, 352 or
                 more) with frame number N (int16), next-frame field Q, variant,
                 header byte 48 (texts are UTF-8) and full flag (0 when not
                 given). The maximum size M (header included) is, when not
                 given, what the store gives a single-file frame: the first
                 record's bytes + 64 (+ 8 in variant 1), at least 8,192, rounded
                 up to 16 (8,192 for a frame without values). Earliest and latest
                 time are, when not given, those the store's rule gives from the
                 values (the value's time when earliest is 0 or later; when
                 latest is earlier).
  block          (variant 1) starts the frame's next block; the frame line
                 starts its first block. A block without values is written as
                 a block header of length 0.
  marker channel C time T [zone Z] [state S] [kind K] [complete 1] [id I]
        [info TEXT] [text TEXT] [changed T] [version V] [user U] [groups G,G..]
        [layout 0|1] [font TEXT]
                 a marker value (type 10) of channel C at T ns (zone Z in
                 10-minute units, daylight 0, flags 0x80); state S (bit 0 always
                 set: the value owns its marker) and kind K default to 0.
                 Marker fields: ID I (0), Info and Text (empty), LastChange at
                 T ns (0), record version V (0 to 3; 3), user ID
                 U (0), groups (none), layout 1: a label layout whose fields
                 differ from each other, its two font names TEXT ("Verdana").
                 TEXT is UTF-8 in which "%XX" stands for the byte XX ("%20" a
                 blank, "%25" a percent sign); stored as UTF-8 in a frame with
                 utf8 1, else in Windows-1252 (characters it lacks become "?").
  value channel C time T [zone Z] [state S] [kind K] [complete 1]
                 a value of type 253 (no payload; state bit 0 always clear).

Records are flag-byte records as the store writes them: the frame's first
record complete, each further one against the value before it in the frame
(across blocks), or complete with "complete 1" (as after a reload). A frame
is its 64-byte header {variant, type 8, number, full, max M, used size 64 +
payload, next Q, 8 bytes 0, earliest, latest, byte 48, 3 bytes 0, marker
96696996, payload CRC 0, header CRC}, the payload (variant 0: the records;
variant 1: per block {uint32 CRC, uint32 length, records}, the CRC taken
with its field 0) and zero bytes up to M.
Exits 1 with "error: line N: why" or "error: frame at P: why" on a
description it cannot build.
"""
import struct
import sys
import urllib.parse

import configframes
import cp1252
import payload_records
import value_records
from configframes import Bad, pairs

HEADER = struct.Struct("<BBhB3xIiq8xqqB3xIII")
BLOCK = struct.Struct("<II")
MARKER = 0x96696996
NOMEAN_TYPE = 8
MARKER_TYPE = 10
PLAIN_TYPE = 253
FIRST_NOMEAN_FIELD = 72
FIRST_FRAME = configframes.FIRST_FRAME
PLACEMENT = 16
MINIMUM_SIZE = 8192
TIME_FLAGS = 0x80
OWNS_PAYLOAD = 1
DEFAULT_FONT = "Verdana"
FRAME_WORDS = ("position", "number", "next", "variant", "utf8")
FRAME_OPTIONS = ("max", "full", "earliest", "latest")
VALUE_WORDS = ("channel", "time")
VALUE_OPTIONS = ("zone", "state", "kind", "complete")
MARKER_OPTIONS = ("id", "info", "text", "changed", "version", "user", "groups", "layout", "font")
TEXT_WORDS = ("info", "text", "font")
MAX_MICROSECONDS = 4294967295
MAX_MILLISECONDS = 65535


class Frame:
    def __init__(self, numbers):
        self.position = numbers["position"]
        self.number = numbers["number"]
        self.next = numbers["next"]
        self.variant = numbers["variant"]
        self.utf8 = numbers["utf8"]
        self.full = numbers.get("full", 0)
        self.maxsize = numbers.get("max")
        self.earliest = numbers.get("earliest")
        self.latest = numbers.get("latest")
        self.blocks = [[]]  # per block its values: (value_records.Value, complete)


def parse_frame(words):
    return Frame(configframes.frame_numbers(words, FRAME_WORDS, FRAME_OPTIONS, ("variant", "utf8", "full")))


def held_text(text, utf8):
    """The text as a reader of the frame holds it."""
    if utf8:
        return text
    return "".join(cp1252.decode_byte(b) for b in text.encode("cp1252", errors="cp1252-table"))


def layout_fields(font):
    """A label layout whose fields differ from each other."""
    fields = {}
    for index, (name, fmt) in enumerate(payload_records.LAYOUT_FIELDS):
        fields[name] = {"B": index + 1, "i": -1000 * index - 7, "I": 0x01020300 + index, "d": index + 0.25,
                        "text": font}[fmt]
    return fields


def marker_fields(given, utf8):
    """The record fields of a marker line's words."""
    version = int(given.get("version", payload_records.MARKER_VERSION))
    if not 0 <= version <= payload_records.MARKER_VERSION:
        raise Bad("marker version %d outside 0..%d" % (version, payload_records.MARKER_VERSION))
    layout = int(given.get("layout", 0))
    if layout not in (0, 1):
        raise Bad("layout %d is neither 0 nor 1" % layout)
    lacking = [word for word, since in (("layout", 2), ("font", 2), ("user", 3), ("groups", 3))
               if word in given and version < since]
    if lacking:
        raise Bad("a marker of version %d holds no %s" % (version, " or ".join(lacking)))
    texts = {word: held_text(urllib.parse.unquote(given.get(word, ""), errors="strict"), utf8)
             for word in TEXT_WORDS}
    groups = [int(group) for group in given["groups"].split(",")] if "groups" in given else []
    fields = dict(payload_records.MARKER_DEFAULTS)
    fields.update({"Version": version, "ID": int(given.get("id", 0)), "Info": texts["info"], "Text": texts["text"],
                   "Time": payload_records.time_block(int(given.get("changed", 0)), 0, 0, TIME_FLAGS),
                   "HasLayout": layout, "UserID": int(given.get("user", 0)), "Groups": groups})
    if layout:
        fields.update(layout_fields(texts["font"] or DEFAULT_FONT))
    return fields


def parse_value(kind, words, utf8):
    """(value, complete) of a marker or value line."""
    given = pairs(words)
    options = VALUE_OPTIONS + (MARKER_OPTIONS if kind == "marker" else ())
    unknown = set(given) - set(VALUE_WORDS) - set(options)
    missing = [word for word in VALUE_WORDS if word not in given]
    if unknown or missing:
        raise Bad("words: unknown %s, missing %s" % (sorted(unknown), missing))
    v = value_records.Value()
    v.id = int(given["channel"])
    v.kind = int(given.get("kind", 0))
    v.time = [int(given["time"]), int(given.get("zone", 0)), 0, 0, TIME_FLAGS]
    state = int(given.get("state", 0))
    if kind == "marker":
        v.type = MARKER_TYPE
        v.state = state | OWNS_PAYLOAD
        v.marker = payload_records.Marker(marker_fields(given, utf8))
        v.marker.record = payload_records.marker_record(v.marker.fields, "utf8" if utf8 else "cp1252")
    else:
        v.type = PLAIN_TYPE
        v.state = state & ~OWNS_PAYLOAD
    complete = int(given.get("complete", 0))
    if complete not in (0, 1):
        raise Bad("complete %d is neither 0 nor 1" % complete)
    for name, number, low, high in (("channel", v.id, -(1 << 63), 1 << 63), ("time", v.time[0], -(1 << 63), 1 << 63),
                                    ("zone", v.time[1], -128, 128), ("state", state, 0, 1 << 64),
                                    ("kind", v.kind, 0, 256)):
        if not low <= number < high:
            raise Bad("%s %d outside %d..%d" % (name, number, low, high - 1))
    return v, bool(complete)


def in_frame(name, function):
    """The function of an item line, refused before the first frame."""
    def take(frames, words):
        if not frames:
            raise Bad("%s before the first frame" % name)
        function(frames[-1], words)
    return take


def add_block(frame, words):
    if words:
        raise Bad("block line with words")
    if frame.variant != 1:
        raise Bad("block in a frame of variant %d" % frame.variant)
    frame.blocks.append([])


def add_value(kind):
    def add(frame, words):
        frame.blocks[-1].append(parse_value(kind, words, frame.utf8))
    return add


ITEMS = {name: in_frame(name, function) for name, function in
         (("block", add_block), ("marker", add_value("marker")), ("value", add_value("value")))}


def parse(lines):
    """(format version, frames) of a description."""
    return configframes.parse(lines, parse_frame, ITEMS)


def time_difference(value, previous):
    """The flags and bytes of the value's time against the previous one's."""
    if previous is not None and value.time[1:] == previous.time[1:]:
        nanoseconds = value.time[0] - previous.time[0]
        if 0 <= nanoseconds <= MAX_MICROSECONDS * 1000 and nanoseconds % 1000 == 0:
            microseconds = nanoseconds // 1000
            if microseconds <= MAX_MILLISECONDS * 1000 and microseconds % 1000 == 0:
                return 0x04, struct.pack("<H", microseconds // 1000)
            return 0x08, struct.pack("<I", microseconds)
    return 0, struct.pack("<qbbBB", *value.time)


def record(value, previous):
    """The flag-byte record of a marker or type-253 value against the previous value or none."""
    fields = [(0x01, "<q", value.id, previous and previous.id),
              (0x02, "<Q", value.state, previous and previous.state),
              (0x80, "<B", value.kind, previous and previous.kind),
              (0x40, "<B", value.type, previous and previous.type)]
    flags = 0
    body = b""
    for flag, fmt, own, other in fields:
        if previous is None or own != other:
            flags |= flag
            body += struct.pack(fmt, own)
    time_flags, time_bytes = time_difference(value, previous)
    flags |= time_flags
    body += time_bytes
    if value.type == MARKER_TYPE:
        if previous is not None and previous.type == MARKER_TYPE and previous.marker == value.marker:
            flags |= 0x10
        else:
            body += value.marker.record
    return bytes([flags]) + body


def payload(frame):
    """The frame's payload and its values in record order."""
    previous = None
    parts = []
    values = []
    first_record = None
    for block in frame.blocks:
        records = b""
        for value, complete in block:
            written = record(value, None if complete else previous)
            first_record = first_record or written
            records += written
            values.append(value)
            previous = value
        if frame.variant == 1:
            head = BLOCK.pack(0, len(records))
            crc = configframes.stored_crc(head + records)
            records = BLOCK.pack(crc, len(records)) + records
        parts.append(records)
    return b"".join(parts), values, first_record


def store_times(values):
    earliest = latest = 0
    for value in values:
        if earliest == 0 or earliest > value.time[0]:
            earliest = value.time[0]
        if latest < value.time[0]:
            latest = value.time[0]
    return earliest, latest


def frame_bytes(frame):
    """The whole frame: header, payload and zero room up to its maximum size."""
    data, values, first_record = payload(frame)
    maxsize = frame.maxsize
    if maxsize is None:
        first = len(first_record) + 64 + 8 * frame.variant if first_record else 0
        maxsize = (max(MINIMUM_SIZE, first) + PLACEMENT - 1) // PLACEMENT * PLACEMENT
    used = HEADER.size + len(data)
    if used > maxsize:
        raise Bad("frame at %d: used size %d above max %d" % (frame.position, used, maxsize))
    earliest, latest = store_times(values)
    earliest = earliest if frame.earliest is None else frame.earliest
    latest = latest if frame.latest is None else frame.latest
    raw = HEADER.pack(frame.variant, NOMEAN_TYPE, frame.number, frame.full, maxsize, used, frame.next, earliest,
                      latest, frame.utf8, MARKER, 0, 0)
    header = raw[:60] + struct.pack("<I", configframes.stored_crc(raw[:60] + bytes(4)))
    return header + data + bytes(maxsize - used)


def value_lines(frames):
    lines = []
    held = {}
    for frame in frames:
        values = payload(frame)[1]
        for index, value in enumerate(values):
            lines.append("nomean %d %d %s" % (frame.position, index, value.line()))
            held[(value.id, value.time[0])] = value
    for (channel, time), value in sorted(held.items()):
        lines.append("held %d %d %s" % (channel, time, value.line()))
    return lines


def main():
    mode = sys.argv[1]
    if mode not in ("build", "file"):
        sys.exit("unknown mode " + mode)
    try:
        version, frames = parse(sys.stdin.read().splitlines())
        out = ["frame %d %s" % (frame.position, frame_bytes(frame).hex()) for frame in frames if mode == "build"]
        if mode == "file":
            with open(sys.argv[2], "wb") as f:
                f.write(configframes.database(version, frames, FIRST_NOMEAN_FIELD, frame_bytes))
        sys.stdout.write("".join(line + "\n" for line in out + value_lines(frames)))
    except (Bad, struct.error) as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
