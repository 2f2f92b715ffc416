#!/usr/bin/env python3
"""Builds the payload of a value frame: value blocks one behind the other, as
the frame's decoder sees them behind the 64-byte frame header.

  valueblocks.py build        stdin: a description; stdout: the payload as hex
  valueblocks.py corpus DIR   writes seed files into DIR, one line per file:
                              "NAME SIZE"; each file is one byte of format
                              version index (0-3 for 20-23), then a payload

Description, one item a line ('#' starts a comment):
  version N          format version 20 to 23 (before the first block)
  channel ID         the frame's channel id (before the first block)
  block WORD...      starts a block; words: packed, continued, zlib, lzo (the
                     flags VB_PACKED, VB_CONTINUED, VB_ZLIB, VB_LZO), short or
                     long (the header form; without either: the short form at
                     version 23 when 1 <= L <= 255, else the long form),
                     level=N (zlib level, 6 when not given)
  value LINE         one value, LINE as value_records.py prints it:
                     id state(hex) kind type ns zone daylight reserved flags
                     payload; encoded against the value before it
  records HEX        records given as bytes, appended as they are (they may
                     be faulty; a value behind records that do not decode,
                     or behind a payload record, cannot be encoded)

Records are packed (PackValue) when the block has VB_PACKED and the version is
21 or more, else flag-byte (WriteValueDelta) records. The first record of a
block is relative to the default reference value of the channel, or, for a
packed block with VB_CONTINUED, to the last value of the block before it.
The encoders take the scalar types 1, 2, 3, 4, 5, 7, 11, 16, 253, 254 (both
forms) and 0, 15, 17, 18 (packed only); state bit 0 must be set exactly for
the types with a text or time (5, 7, 16). Type 7 texts are given as UTF-8 and
stored in the 8-bit code page. Every value record is decoded again with
value_records.py and must give the value back.

A block's data is its records; with zlib, the zlib section of them (hdbpack:
uint32 length, zlib stream, whatever the size); else with lzo the LZO block
of them (hdbpack: uint32 length, LZO1X-1 data). The block header is
{CRC-16, flags, 0, uint32 L} or, in the short form, {CRC-16, flags, L}, the
CRC (crc.py crc16 from 0xFFFF) over the header with its CRC field 0 and the
data. Exits 1 with "error: line N: why" on a description it cannot build.

The seed corpus is built for channel id 1.
"""
import math
import os
import struct
import sys

import crc
import hdbpack
import value_records
from value_records import Bad, Reader, Value

VB_LZO = 0x01
VB_PACKED = 0x02
VB_CONTINUED = 0x04
VB_ZLIB = 0x08
FLAG_WORDS = {"lzo": VB_LZO, "packed": VB_PACKED, "continued": VB_CONTINUED, "zlib": VB_ZLIB}
VERSIONS = (20, 21, 22, 23)
SHORT_FORM_VERSION = 23
SHORT_MAX = 255
DEFAULT_LEVEL = 6
SEED_CHANNEL = 1

SIZED_TYPES = (5, 7, 16)
EMPTY_TYPES = (0, 11, 253, 254)
DELTA_TYPES = {1, 2, 3, 4, 5, 7, 11, 16, 253, 254}
FLT_MAX = value_records.FLT_MAX
HEAP_PAYLOAD = 0x1


def packed_codec(version, flags):
    return bool(flags & VB_PACKED) and version > 20


# --- values ---------------------------------------------------------------

def utf8_to_cp1252(data):
    out = bytearray()
    for ch in data.decode("utf-8"):
        if ord(ch) in value_records.UNDEFINED_1252:
            out.append(ord(ch))
        else:
            out += ch.encode("cp1252")
    return bytes(out)


def set_payload(v, text):
    t = v.type
    p = v.payload
    if t in EMPTY_TYPES:
        if text != "-":
            raise Bad("type %d carries no payload" % t)
    elif t == 1:
        value_records.set_bool(v, int(text))
    elif t == 2:
        p[:] = struct.pack("<q", int(text))
    elif t == 3:
        p[:] = struct.pack("<II", 0, int(text, 16))
    elif t == 4:
        p[:] = struct.pack("<Q", int(text, 16))
    elif t in (15, 18):
        p[:] = struct.pack("<II", *(int(part, 16) for part in text.split(",")))
    elif t == 17:
        bits = int(text, 16)
        if bits >> 24:
            raise Bad("a 24-bit float of more than 24 bits: %s" % text)
        p[:] = struct.pack("<II", 0, bits)
    elif t in SIZED_TYPES:
        if not text.startswith("x"):
            raise Bad("payload %r is not x + hex" % text)
        v.heap = bytes.fromhex(text[1:])
    else:
        raise Bad("type %d cannot be encoded here" % t)


def parse_value(words):
    if len(words) != 10:
        raise Bad("a value needs 10 fields, got %d" % len(words))
    v = Value()
    v.id = int(words[0])
    v.state = int(words[1], 16)
    v.kind, v.type = int(words[2]), int(words[3])
    v.time = [int(word) for word in words[4:9]]
    struct.pack("<qQBB", v.id, v.state, v.kind, v.type)
    full_time(v)
    set_payload(v, words[9])
    if bool(v.state & HEAP_PAYLOAD) != (v.type in SIZED_TYPES):
        raise Bad("state bit 0 must be set exactly for the types 5, 7 and 16")
    return v


def int64(v):
    return struct.unpack("<q", v.payload)[0]


def word_b(v):
    return struct.unpack("<I", v.payload[4:])[0]


def double_bits(v):
    return struct.unpack("<Q", v.payload)[0]


def double(v):
    return struct.unpack("<d", v.payload)[0]


def stored_bytes(v):
    return utf8_to_cp1252(v.heap) if v.type == 7 else v.heap


def sized_payload(v):
    data = stored_bytes(v)
    return struct.pack("<I", len(data)) + data


def full_time(v):
    return struct.pack("<qbbBB", *v.time)


def signed(x, bits):
    return (x + 2**(bits - 1)) % 2**bits - 2**(bits - 1)


def fits(x, bits):
    return -2**(bits - 1) <= x < 2**(bits - 1)


def as_float_exactly(x):
    """The float bits of a double that a float holds exactly, else None."""
    if not math.isfinite(x) or not -FLT_MAX < x < FLT_MAX:
        return None
    bits = struct.unpack("<I", struct.pack("<f", x))[0]
    back = struct.unpack("<f", struct.pack("<I", bits))[0]
    return bits if struct.pack("<d", back) == struct.pack("<d", x) else None


def integer_payload(x, previous, same_type, small, tiny, narrow):
    """Header bits and bytes of an integer, shared by both encodings."""
    if same_type:
        d = signed(x - previous, 64)
        if fits(d, 16):
            return (tiny, struct.pack("<b", d)) if fits(d, 8) else (small, struct.pack("<h", d))
    return (narrow, struct.pack("<i", x)) if fits(x, 32) else (0, struct.pack("<q", x))


# --- packed encoding --------------------------------------------------------

PACKED_FULL = 0


def high(x):
    return x % 2**64 >> 32


def low(x):
    return x % 2**32


def d40(d):
    return struct.pack("<Ib", d % 2**32, d >> 32)


def d24(us):
    return struct.pack("<HB", us & 0xFFFF, us >> 16)


def packed_code(v, p):
    """The header code and the bytes of its fields."""
    if p is None:
        return PACKED_FULL, struct.pack("<qQ", v.id, v.state) + full_time(v) + bytes([v.type, v.kind])
    d = v.time[0] - p.time[0]
    us, ms = d // 1000, d // 1000000
    f16 = 0 <= d <= 65535000000 and d % 1000000 == 0
    f24 = 0 <= d <= 16777215000 and d % 1000 == 0
    f32 = 0 <= d <= 4294967295000 and d % 1000 == 0
    f40 = -(2**39 - 1) <= d <= 2**39 - 1
    same_id, same_kind, same_type = v.id == p.id, v.kind == p.kind, v.type == p.type
    same_state = v.state == p.state
    state_high, state_low = high(v.state) == high(p.state), low(v.state) == low(p.state)
    id_high = high(v.id) == high(p.id)
    typ, kind = bytes([v.type]), bytes([v.kind])
    id_low = struct.pack("<I", low(v.id))
    s_low, s_high = struct.pack("<I", low(v.state)), struct.pack("<I", high(v.state))
    if v.time[1:] != p.time[1:]:
        pass
    elif d == 0 and same_state and same_type and id_high:
        return (15, kind) if same_id else (14, id_low + kind)
    elif same_id and same_kind:
        if same_state and same_type:
            if f16:
                return (16 + (ms >> 8), bytes([ms & 0xFF])) if ms <= 4095 else (12, struct.pack("<H", ms))
            if f24:
                return (32 + (us >> 16), struct.pack("<H", us & 0xFFFF)) if us <= 2097151 else (11, d24(us))
            if f32:
                return 10, struct.pack("<I", us)
            if f40:
                return 9, d40(d)
        if state_high and same_type:
            if f16:
                return 8, s_low + struct.pack("<H", ms)
            if f24:
                return 7, s_low + d24(us)
            if f40:
                return 6, s_low + d40(d)
        if state_low and f40:
            return 5, s_high + d40(d) + typ
    else:
        if same_id and same_state and same_type and f32:
            return 13, struct.pack("<I", us) + kind
        if f40 and state_high:
            if not id_high:
                return 1, struct.pack("<q", v.id) + s_low + d40(d) + typ + kind
            return (3, id_low + d40(d) + typ + kind) if same_state else (2, id_low + s_low + d40(d) + typ + kind)
    if same_id and same_kind:
        return 4, struct.pack("<Q", v.state) + full_time(v) + typ
    return PACKED_FULL, struct.pack("<qQ", v.id, v.state) + full_time(v) + typ + kind


def packed_float(bits, previous, same_type):
    if same_type:
        e = signed(bits - previous, 32)
        if fits(e, 16):
            return (0x40, b"") if e == 0 else (0xC0, struct.pack("<h", e))
        if bits >> 24 == previous >> 24:
            return 0x80, struct.pack("<I", bits)[:3]
    return 0, struct.pack("<I", bits)


def packed_double(v, p, same_type):
    bits = double_bits(v)
    if same_type and bits == double_bits(p):
        return 0xC0, b""
    narrow = as_float_exactly(double(v)) if p is not None else None
    if narrow is not None:
        return 0x40, struct.pack("<I", narrow)
    if same_type and bits >> 48 == double_bits(p) >> 48:
        return 0x80, struct.pack("<Q", bits)[:6]
    return 0, struct.pack("<Q", bits)


def packed_complex(v, p, same_type):
    form, out = 0, b""
    for part, bit in ((slice(0, 4), 0x80), (slice(4, 8), 0x40)):
        mine = bytes(v.payload[part])
        if same_type and mine[3] == p.payload[part][3]:
            form |= bit
            mine = mine[:3]
        out += mine
    return form, out


def packed_float24(v, p, same_type):
    bits = word_b(v) & 0xFFFFFF
    if same_type:
        previous = word_b(p) & 0xFFFFFF
        e = bits - previous
        if fits(e, 8):
            return (0x40, b"") if e == 0 else (0xC0, struct.pack("<b", e))
        if bits >> 16 == previous >> 16:
            return 0x80, struct.pack("<H", bits & 0xFFFF)
    return 0, struct.pack("<I", bits)[:3]


def common_payload(v, p, true_bit, integer_bits):
    """Header bits and bytes of the payloads both encodings write alike (none,
    bool, integer, sized); None for the other types."""
    t = v.type
    same_type = p is not None and p.type == t
    if t in EMPTY_TYPES:
        return 0, b""
    if t == 1:
        return (true_bit if v.payload[0] else 0), b""
    if t == 2:
        return integer_payload(int64(v), int64(p) if same_type else 0, same_type, *integer_bits)
    if t in SIZED_TYPES:
        return 0, sized_payload(v)
    return None


def packed_payload(v, p):
    common = common_payload(v, p, 0x80, (0x80, 0xC0, 0x40))
    if common is not None:
        return common
    t = v.type
    same_type = p is not None and p.type == t
    if t == 3:
        return packed_float(word_b(v), word_b(p) if same_type else 0, same_type)
    if t == 4:
        return packed_double(v, p, same_type)
    if t == 15:
        return packed_complex(v, p, same_type)
    if t == 17:
        return packed_float24(v, p, same_type)
    if t == 18:
        return 0, struct.pack("<dd", *struct.unpack("<ff", v.payload))
    raise Bad("the packed encoding takes no type %d here" % t)


def pack_value(v, p):
    """PackValue: one packed record of v against p (None: no previous value)."""
    code, fields = packed_code(v, p)
    form, payload = packed_payload(v, p)
    return bytes([code | form]) + fields + payload


# --- flag-byte encoding -----------------------------------------------------

def delta_time(v, p):
    d = v.time[0] - p.time[0]
    if v.time[1:] == p.time[1:] and 0 <= d <= 4294967295000 and d % 1000 == 0:
        us = d // 1000
        if us <= 65535000 and us % 1000 == 0:
            return 0x04, struct.pack("<H", us // 1000)
        return 0x08, struct.pack("<I", us)
    return 0, full_time(v)


def delta_double(v, p, same_type):
    bits = double_bits(v)
    narrow = as_float_exactly(double(v))
    if narrow is not None and same_type:
        reference = value_records.reference_float_bits(p.state, double(p))
        if narrow >> 24 == reference >> 24:
            return 0x30, struct.pack("<I", narrow)[:3]
        return 0x20, struct.pack("<I", narrow)
    if same_type and bits >> 48 == double_bits(p) >> 48:
        return 0x10, struct.pack("<Q", bits)[:6]
    return 0, struct.pack("<Q", bits)


def delta_payload(v, p):
    common = common_payload(v, p, 0x10, (0x10, 0x30, 0x20))
    if common is not None:
        return common
    same_type = p is not None and p.type == v.type
    if v.type == 3:
        bits = word_b(v)
        if same_type and bits >> 24 == word_b(p) >> 24:
            return 0x10, struct.pack("<I", bits)[:3]
        return 0, struct.pack("<I", bits)
    if p is None:
        return 0, struct.pack("<Q", double_bits(v))
    return delta_double(v, p, same_type)


def write_value_delta(v, p):
    """WriteValueDelta: one flag-byte record of v against p (None: no previous value)."""
    if v.type not in DELTA_TYPES:
        raise Bad("the flag-byte encoding takes no type %d" % v.type)
    if p is None:
        flags, fields = 0xC3, struct.pack("<qQBB", v.id, v.state, v.kind, v.type) + full_time(v)
    else:
        flags, fields = 0, b""
        for bit, differs, raw in ((0x01, v.id != p.id, struct.pack("<q", v.id)),
                                  (0x02, v.state != p.state, struct.pack("<Q", v.state)),
                                  (0x80, v.kind != p.kind, bytes([v.kind])),
                                  (0x40, v.type != p.type, bytes([v.type]))):
            if differs:
                flags |= bit
                fields += raw
        form, time = delta_time(v, p)
        flags |= form
        fields += time
    form, payload = delta_payload(v, p)
    return bytes([flags | form]) + fields + payload


# --- blocks -----------------------------------------------------------------

def block_bytes(version, flags, data, form=None):
    """One block: header (short or long form) with its CRC, then the data."""
    length = len(data)
    short = form == "short" or (form is None and version >= SHORT_FORM_VERSION and 1 <= length <= SHORT_MAX)
    if short:
        if not 1 <= length <= SHORT_MAX:
            raise Bad("a short block holds 1 to 255 bytes, not %d" % length)
        header = struct.pack("<HBB", 0, flags, length)
    else:
        header = struct.pack("<HBBI", 0, flags, 0, length)
    block = header + data
    return struct.pack("<H", crc.crc16(block)) + block[2:]


class Block:
    def __init__(self, words):
        self.flags = 0
        self.form = None
        self.level = DEFAULT_LEVEL
        self.items = []
        for word in words:
            if word in FLAG_WORDS:
                self.flags |= FLAG_WORDS[word]
            elif word in ("short", "long"):
                self.form = word
            elif word.startswith("level="):
                self.level = int(word[6:])
            else:
                raise Bad("unknown block word %r" % word)


class Builder:
    """Encodes blocks in order, keeping the value a continued block starts from."""

    def __init__(self, version, channel):
        if version not in VERSIONS:
            raise Bad("format version %d" % version)
        self.version = version
        self.channel = channel
        self.carried = None  # the last value of the block before; None: unknown or none

    def records(self, block):
        packed = packed_codec(self.version, block.flags)
        if packed and block.flags & VB_CONTINUED and self.carried is not None:
            previous = self.carried
        else:
            previous = value_records.default_reference(self.channel)
        encode = pack_value if packed else write_value_delta
        decode = value_records.decode_packed if packed else value_records.decode_delta
        data = b""
        for kind, item in block.items:
            if kind == "records":
                data += item
                previous = self.follow(decode, item, previous)
                continue
            if previous is None:
                raise Bad("a value behind a payload record: its previous value is unknown")
            record = encode(item, previous)
            check = Reader(record)
            working = previous.copy()
            decode(check, working)
            if check.left() or working.line() != item.line():
                raise Bad("the record %s decodes to %s" % (record.hex(), working.line()))
            data += record
            previous = item
        self.carried = previous
        return data

    @staticmethod
    def follow(decode, records, previous):
        """The working value after records given as bytes; None when unknown (a
        payload record, or records that do not decode)."""
        if previous is None:
            return None
        working = previous.copy()
        r = Reader(records)
        try:
            while r.left() > 0:
                decode(r, working)
        except Bad:
            return None
        return working

    def block(self, block):
        data = self.records(block)
        if block.flags & VB_ZLIB:
            data = hdbpack.section(data, block.level)
        elif block.flags & VB_LZO:
            data = hdbpack.lzo_block(data)
        return block_bytes(self.version, block.flags, data, block.form)


def parse(lines):
    """(version, channel, blocks) of a description."""
    version = channel = None
    blocks = []
    for number, line in enumerate(lines, 1):
        words = line.split("#")[0].split()
        if not words:
            continue
        try:
            head, rest = words[0], words[1:]
            if head in ("version", "channel") and blocks:
                raise Bad("%s after the first block" % head)
            if head == "version":
                version = int(rest[0])
            elif head == "channel":
                channel = int(rest[0])
            elif head == "block":
                blocks.append(Block(rest))
            elif head in ("value", "records") and not blocks:
                raise Bad("%s before the first block" % head)
            elif head == "value":
                blocks[-1].items.append(("value", parse_value(rest)))
            elif head == "records":
                blocks[-1].items.append(("records", bytes.fromhex("".join(rest))))
            else:
                raise Bad("unknown item %r" % head)
        except (Bad, ValueError, IndexError, UnicodeError, struct.error) as why:
            raise Bad("line %d: %s" % (number, why))
    if version is None or channel is None:
        raise Bad("line %d: the description names no version or no channel" % (len(lines) + 1))
    return version, channel, blocks


def build(lines):
    version, channel, blocks = parse(lines)
    builder = Builder(version, channel)
    out = b""
    for index, block in enumerate(blocks):
        try:
            out += builder.block(block)
        except Bad as why:
            raise Bad("block %d: %s" % (index, why))
    return out


# --- seed corpus --------------------------------------------------------------

def value_line(ns, vtype, payload, state=0x100, kind=1, channel=SEED_CHANNEL, zone=(0, 0, 0, 0x80)):
    return "value %d %016x %d %d %d %d %d %d %d %s" % ((channel, state, kind, vtype, ns) + zone + (payload,))


def seed_values(count, start=400 * 10**15, step=10**6):
    """Values of the scalar types at mixed spacings and states."""
    lines = []
    ns = start
    for i in range(count):
        ns += step * (1 + i % 5) + (i % 3) * 1000
        choice = i % 8
        if choice == 0:
            lines.append(value_line(ns, 3, "%08x" % (0x3F800000 + i * 37)))
        elif choice == 1:
            lines.append(value_line(ns, 2, str(i * i - 50)))
        elif choice == 2:
            lines.append(value_line(ns, 4, "%016x" % struct.unpack("<Q", struct.pack("<d", i / 4))[0]))
        elif choice == 3:
            lines.append(value_line(ns, 1, str(i % 2), state=0x2000 * (i % 2)))
        elif choice == 4:
            lines.append(value_line(ns, 7, "x" + ("t%d" % i).encode().hex(), state=0x105))
        elif choice == 5:
            lines.append(value_line(ns, 11, "-", state=0x1000))
        elif choice == 6:
            lines.append(value_line(ns, 253 + i % 2, "-", state=0))
        else:
            lines.append(value_line(ns, 3, "%08x" % (0x3F800000 + i * 37), kind=2))
    return lines


def skipped_record(vtype, body):
    """A packed record (code 4) of a type without decoder: its payload is skipped by its length."""
    fields = struct.pack("<Q", 0x100) + struct.pack("<qbbBB", 400 * 10**15, 0, 0, 0, 0x80) + bytes([vtype])
    return (bytes([4]) + fields + struct.pack("<I", 4 + len(body)) + body).hex()


def seeds():
    """(name, version, description lines) of the seed corpus."""
    def head(version):
        return ["version %d" % version, "channel %d" % SEED_CHANNEL]

    many = seed_values(60)
    return [
        ("v20-flagbyte", 20, head(20) + ["block"] + seed_values(12)),
        ("v20-packedflag", 20, head(20) + ["block packed"] + seed_values(6)),
        ("v21-continued", 21, head(21) + ["block packed"] + seed_values(8) + ["block packed continued"] +
         seed_values(8, start=401 * 10**15)),
        ("v22-zlib", 22, head(22) + ["block packed zlib"] + many + ["block packed continued"] + seed_values(3)),
        ("v22-lzo", 22, head(22) + ["block packed lzo"] + many),
        ("v23-short-long", 23, head(23) + ["block packed"] + seed_values(4) + ["block packed continued"] + many),
        ("v23-zlib-and-lzo", 23, head(23) + ["block packed zlib lzo level=4"] + many),
        ("v21-flagbyte-block", 21, head(21) + ["block"] + seed_values(5)),
        ("v23-empty", 23, head(23)),
        ("v21-skipped-types", 21, head(21) + ["block packed", "records " + skipped_record(9, b"ab"),
                                               "records " + skipped_record(30, b"")] + seed_values(2)),
    ]


def corpus(directory):
    os.makedirs(directory, exist_ok=True)
    for index, (name, version, lines) in enumerate(seeds()):
        data = bytes([VERSIONS.index(version)]) + build(lines)
        file_name = "%02d-%s" % (index, name)
        with open(os.path.join(directory, file_name), "wb") as out:
            out.write(data)
        print("%s %d" % (file_name, len(data)))


def main():
    args = sys.argv[1:]
    try:
        if args == ["build"]:
            print(build(sys.stdin.read().splitlines()).hex())
        elif len(args) == 2 and args[0] == "corpus":
            corpus(args[1])
        else:
            print(__doc__.strip())
            return 2
    except Bad as why:
        print("error: %s" % why)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
