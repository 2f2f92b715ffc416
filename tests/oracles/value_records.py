#!/usr/bin/env python3
"""Decoder of value records, written from docs/value-encodings.md.

  value_records.py delta|packed [--reference ID]   stdin: the records of one run as hex
  value_records.py delta --markers cp1252|utf8     the same, reading markers with their texts
  value_records.py blocks ID                       stdin: one value block per line

The first form decodes the run of scalar-value records from an empty working
value, or with --reference from the default reference value of channel ID
(time: the zero duration, kind 1, type 3 float 0, state 0x100, channel ID),
and prints one line per value:
  id state(16 hex) kind type time-ns zone daylight reserved flags payload
with the payload as: bool 0/1, int64 decimal, float and 24-bit float bit
pattern hex, double bit pattern hex, complex "real,imaginary" float patterns,
texts and times "x" + hex of their bytes (8-bit texts as UTF-8), "-" for none.
Exits 1 on a record it cannot read ("record N: why"); payload records
(channels, markers, blocks, spectra, block-bools, characteristics, counters,
raw device blocks) are not read here, but for the markers of flag-byte
records with --markers: their payload records (payload_records.py) with the
texts in Windows-1252 or UTF-8, or the previous value's marker again (flag
0x10). A marker's payload prints as payload_records.Marker.line() says: one
comma-separated token of the fields a reader holds.

The blocks form decodes the value blocks of one value frame of channel ID in
order, each line "packed HEX", "packed continued HEX" or "delta HEX" (the
block's records, unpacked). A flag-byte (delta) block and a packed block
without "continued" start from the default reference value; a continued
packed block starts from the last value of the block before it (the default
reference before the first block). Prints "BLOCK line" per value the frame
hands on: every flag-byte value, packed values of types up to 20 and from
253; the others are decoded and left out. Exits 1 with "block B: why".
"""
import math
import struct
import sys

import payload_records

HEAP_TYPES = {5, 7, 8, 10, 12, 13, 14, 16, 19, 20}
UNUSABLE = 0x7000000
FLT_MAX = 3.4028234663852886e38
UNDEFINED_1252 = (0x81, 0x8D, 0x8F, 0x90, 0x9D)


ZERO_TIME = (0, 0, 0, 0, 0xA0)  # the zero duration: count 0, valid duration flags
REFERENCE_KIND = 1
REFERENCE_TYPE = 3
REFERENCE_STATE = 0x100
PACKED_PAYLOAD_RECORDS = {8, 10, 12, 13, 14, 19, 20}
DELTA_PAYLOAD_RECORDS = {6, 8, 10, 12, 13}


class Bad(Exception):
    pass


class PayloadRecord(Bad):
    """A record whose payload is a serialised object this decoder does not read."""


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n > self.left():
            raise Bad("short record")
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return piece

    def unpack(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]


class Value:
    def __init__(self):
        self.id = 0
        self.state = 0
        self.kind = 0
        self.type = 0
        self.time = [0, 0, 0, 0, 0]  # ns, zone, daylight, reserved, flags
        self.payload = bytearray(8)  # words A and B as in memory
        self.heap = b""
        self.marker = None  # payload_records.Marker of a marker read with its texts

    def copy(self):
        other = Value()
        other.id, other.state, other.kind, other.type = self.id, self.state, self.kind, self.type
        other.time = list(self.time)
        other.payload = bytearray(self.payload)
        other.heap = self.heap
        other.marker = self.marker
        return other

    def line(self):
        t = self.time
        head = "%d %016x %d %d %d %d %d %d %d " % (self.id, self.state, self.kind, self.type, t[0], t[1], t[2],
                                                  t[3], t[4])
        p = self.payload
        if self.type == 1:
            return head + ("1" if p[0] else "0")
        if self.type == 2:
            return head + str(struct.unpack("<q", p)[0])
        if self.type == 3:
            return head + "%08x" % struct.unpack("<I", p[4:])[0]
        if self.type == 4:
            return head + "%016x" % struct.unpack("<Q", p)[0]
        if self.type in (15, 18):
            return head + "%08x,%08x" % struct.unpack("<II", p)
        if self.type == 17:
            return head + "%06x" % (struct.unpack("<I", p[4:])[0] & 0xFFFFFF)
        if self.type in (5, 7, 16):
            return head + "x" + self.heap.hex()
        if self.type == 10 and self.marker is not None:
            return head + self.marker.line()
        return head + "-"


def full_time(r, v):
    v.time = list(struct.unpack("<qbbBB", r.take(12)))


def add_ns(v, ns):
    v.time[0] = (v.time[0] + ns + 2**63) % 2**64 - 2**63


def set_low(word, low):
    return (word & ~0xFFFFFFFF) | low


def set_high(word, high):
    return (word & 0xFFFFFFFF) | (high << 32)


def signed64(x):
    return (x + 2**63) % 2**64 - 2**63


def cp1252_to_utf8(data):
    return "".join(chr(b) if b in UNDEFINED_1252 else bytes([b]).decode("cp1252") for b in data).encode("utf-8")


def sized(r, v):
    n = r.unpack("I")
    raw = r.take(n)
    v.heap = cp1252_to_utf8(raw) if v.type == 7 else raw


def float_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def reference_float_bits(state, double):
    """The previous double as a float (the flag-byte form's reference)."""
    if state & UNUSABLE and not math.isfinite(double):
        return float_bits(0.0)
    if math.isnan(double):
        return float_bits(-FLT_MAX)
    return float_bits(max(-FLT_MAX, min(FLT_MAX, double)))


def clamp_to_float(x):
    if math.isnan(x):
        return -FLT_MAX
    return max(-FLT_MAX, min(FLT_MAX, x))


def set_bool(v, flag):
    v.payload[:] = struct.pack("<Bxxxf", 1 if flag else 0, 1.0 if flag else 0.0)


def add_int(v, step):
    v.payload[:] = struct.pack("<q", signed64(struct.unpack("<q", v.payload)[0] + step))


def marker_payload(r, v, flags, aside, texts):
    """A marker's payload: the previous marker again (0x10), else its payload record."""
    if flags & 0x10:
        if aside is None:
            raise Bad("marker record reuses the previous marker, but the value before holds none")
        v.marker = aside
        return
    try:
        v.marker, r.pos = payload_records.read_marker(r.data, r.pos, len(r.data), texts == "utf8")
    except payload_records.MarkerError as why:
        raise Bad("marker payload record: %s" % why)


def decode_delta(r, v, texts=None):
    """One flag-byte record into v. texts None leaves payload records unread (PayloadRecord);
    "cp1252" or "utf8" reads markers with their texts in that encoding."""
    flags = r.unpack("B")
    aside = v.marker if v.type == 10 and v.state & 1 and flags & 0x10 else None
    v.marker = None
    prev_state = v.state
    prev_double = struct.unpack("<d", v.payload)[0]
    if flags & 0x01:
        v.id = r.unpack("q")
    if flags & 0x02:
        v.state = r.unpack("Q")
    if flags & 0x80:
        v.kind = r.unpack("B")
    if flags & 0x40:
        v.type = r.unpack("B")
    form = flags & 0x0C
    if form == 0x04:
        add_ns(v, r.unpack("H") * 1000000)
    elif form == 0x08:
        add_ns(v, r.unpack("I") * 1000)
    else:
        full_time(r, v)
    v.state = v.state | 1 if v.type in HEAP_TYPES else v.state & ~1
    short, narrow = flags & 0x10, flags & 0x20
    t = v.type
    if t in (0, 11, 253, 254):
        v.payload[:] = bytes(8)
    elif t == 1:
        set_bool(v, short)
    elif t == 2:
        if short:
            add_int(v, r.unpack("b") if narrow else r.unpack("h"))
        elif narrow:
            v.payload[:] = struct.pack("<q", r.unpack("i"))
        else:
            v.payload[:] = r.take(8)
    elif t == 3:
        v.payload[0:4] = bytes(4)
        if short:
            v.payload[4:7] = r.take(3)
        else:
            v.payload[4:8] = r.take(4)
    elif t == 4:
        if narrow:
            if short:
                top = reference_float_bits(prev_state, prev_double) >> 24
                bits = int.from_bytes(r.take(3), "little") | top << 24
            else:
                bits = r.unpack("I")
            f = struct.unpack("<f", struct.pack("<I", bits))[0]
            v.payload[:] = struct.pack("<d", f)
        elif short:
            v.payload[0:6] = r.take(6)
        else:
            v.payload[:] = r.take(8)
    elif t in (5, 7, 16):
        sized(r, v)
    elif t == 10 and texts is not None:
        marker_payload(r, v, flags, aside, texts)
    elif t in DELTA_PAYLOAD_RECORDS:
        raise PayloadRecord("payload record of type %d" % t)
    else:
        raise Bad("type %d" % t)


def d40(r):
    low = r.unpack("I")
    high = r.unpack("b")
    return high * 2**32 + low


def d24(r):
    low = r.unpack("H")
    return (r.unpack("B") << 16 | low) * 1000


def packed_fields(r, v, code):
    if code >= 32:
        add_ns(v, ((code & 0x1F) * 65536 + r.unpack("H")) * 1000)
    elif code >= 16:
        add_ns(v, ((code & 0x0F) * 256 + r.unpack("B")) * 1000000)
    elif code == 0:
        v.id = r.unpack("q")
        v.state = r.unpack("Q")
        full_time(r, v)
        v.type = r.unpack("B")
        v.kind = r.unpack("B")
    elif code in (1, 2, 3):
        if code == 1:
            v.id = r.unpack("q")
        else:
            v.id = signed64(set_low(v.id % 2**64, r.unpack("I")))
        if code in (1, 2):
            v.state = set_low(v.state, r.unpack("I"))
        add_ns(v, d40(r))
        v.type = r.unpack("B")
        v.kind = r.unpack("B")
    elif code == 4:
        v.state = r.unpack("Q")
        full_time(r, v)
        v.type = r.unpack("B")
    elif code == 5:
        v.state = set_high(v.state, r.unpack("I"))
        add_ns(v, d40(r))
        v.type = r.unpack("B")
    elif code in (6, 7, 8):
        v.state = set_low(v.state, r.unpack("I"))
        add_ns(v, d40(r) if code == 6 else d24(r) if code == 7 else r.unpack("H") * 1000000)
    elif code == 9:
        add_ns(v, d40(r))
    elif code in (10, 13):
        add_ns(v, r.unpack("I") * 1000)
        if code == 13:
            v.kind = r.unpack("B")
    elif code == 11:
        add_ns(v, d24(r))
    elif code == 12:
        add_ns(v, r.unpack("H") * 1000000)
    elif code == 14:
        v.id = signed64(set_low(v.id % 2**64, r.unpack("I")))
        v.kind = r.unpack("B")
    else:
        v.kind = r.unpack("B")


def decode_packed(r, v):
    header = r.unpack("B")
    code, form = header & 0x3F, header & 0xC0
    sizes = [30, 19, 15, 11, 21, 10, 9, 7, 6, 5, 4, 3, 2, 5, 5, 1]
    need = 2 if code >= 32 else 1 if code >= 16 else sizes[code]
    if need > r.left():
        raise Bad("short fields")
    packed_fields(r, v, code)
    v.state = v.state | 1 if v.type in HEAP_TYPES else v.state & ~1
    t = v.type
    p = v.payload
    if t in (0, 11, 253, 254):
        p[:] = bytes(8)
    elif t == 1:
        set_bool(v, form & 0x80)
    elif t == 2:
        if form == 0xC0:
            add_int(v, r.unpack("b"))
        elif form == 0x80:
            add_int(v, r.unpack("h"))
        elif form == 0x40:
            p[:] = struct.pack("<q", r.unpack("i"))
        else:
            p[:] = r.take(8)
    elif t == 3:
        p[0:4] = bytes(4)
        if form == 0xC0:
            bits = (struct.unpack("<I", p[4:])[0] + r.unpack("h")) % 2**32
            p[4:8] = struct.pack("<I", bits)
        elif form == 0x80:
            p[4:7] = r.take(3)
        elif form == 0:
            p[4:8] = r.take(4)
    elif t == 4:
        if form == 0x40:
            p[:] = struct.pack("<d", r.unpack("f"))
        elif form == 0x80:
            p[0:6] = r.take(6)
        elif form == 0:
            p[:] = r.take(8)
    elif t == 15:
        if form & 0x80:
            p[0:3] = r.take(3)
        else:
            p[0:4] = r.take(4)
        if form & 0x40:
            p[4:7] = r.take(3)
        else:
            p[4:8] = r.take(4)
    elif t == 17:
        previous = struct.unpack("<I", p[4:])[0] & 0xFFFFFF
        p[:] = bytes(8)
        if form == 0x40:
            bits = previous
        elif form == 0xC0:
            bits = (previous + r.unpack("b")) & 0xFFFFFF
        elif form == 0x80:
            bits = int.from_bytes(r.take(2), "little") | (previous & 0xFF0000)
        else:
            bits = int.from_bytes(r.take(3), "little")
        p[4:8] = struct.pack("<I", bits)
    elif t == 18:
        real, imaginary = r.unpack("d"), r.unpack("d")
        p[:] = struct.pack("<ff", clamp_to_float(real), clamp_to_float(imaginary))
    elif t in (5, 7, 16):
        sized(r, v)
    elif t in PACKED_PAYLOAD_RECORDS:
        raise PayloadRecord("payload record of type %d" % t)
    else:
        start = r.pos
        length = r.unpack("I")
        if length < 4:
            raise Bad("skip length")
        r.pos = start
        r.take(length)
        p[:] = bytes(8)


def default_reference(channel):
    """The value a frame's block starts from when it does not continue."""
    v = Value()
    v.id = channel
    v.state = REFERENCE_STATE
    v.kind = REFERENCE_KIND
    v.type = REFERENCE_TYPE
    v.time = list(ZERO_TIME)
    return v


def handed_on(packed, v):
    return not packed or v.type <= 20 or v.type >= 253


class BlockChain:
    """The value blocks of one frame, decoded in order.

    decode() returns the values a block hands on (copies) or raises Bad; after
    a PayloadRecord a continued packed block raises PayloadRecord as well,
    since the value it continues from is unknown."""

    def __init__(self, channel):
        self.channel = channel
        self.carried = None
        self.unknown = False

    def decode(self, data, packed, continued):
        if packed and continued and self.unknown:
            raise PayloadRecord("continues a block whose values are unknown")
        v = self.carried if packed and continued and self.carried is not None else default_reference(self.channel)
        self.carried = None
        self.unknown = True
        decode = decode_packed if packed else decode_delta
        r = Reader(data)
        values = []
        try:
            while r.left() > 0:
                decode(r, v)
                if handed_on(packed, v):
                    values.append(v.copy())
        except struct.error as error:
            raise Bad(str(error))
        except Bad as error:
            raise type(error)("record %d: %s" % (len(values), error))
        self.carried = v
        self.unknown = False
        return values


def decode_run(decode, data, v):
    r = Reader(data)
    out = []
    try:
        while r.left() > 0:
            decode(r, v)
            out.append(v.line())
    except (Bad, struct.error) as error:
        print("record %d: %s" % (len(out), error))
        return 1
    sys.stdout.write("".join(line + "\n" for line in out))
    return 0


def decode_blocks(channel, lines):
    chain = BlockChain(channel)
    out = []
    for index, line in enumerate(lines):
        words = line.split()
        data = bytes.fromhex("".join(word for word in words[1:] if word != "continued"))
        try:
            values = chain.decode(data, words[0] == "packed", "continued" in words)
        except Bad as error:
            sys.stdout.write("".join(out))
            print("block %d: %s" % (index, error))
            return 1
        out.extend("%d %s\n" % (index, v.line()) for v in values)
    sys.stdout.write("".join(out))
    return 0


def main():
    args = sys.argv[1:]
    if args[0] == "blocks":
        return decode_blocks(int(args[1]), [line for line in sys.stdin.read().splitlines() if line.strip()])
    decode = decode_packed if args[0] == "packed" else decode_delta
    if args[1:2] == ["--markers"]:
        texts = args[2]
        decode = lambda r, v: decode_delta(r, v, texts)  # noqa: E731
        del args[1:3]
    v = default_reference(int(args[2])) if args[1:2] == ["--reference"] else Value()
    return decode_run(decode, bytes.fromhex(sys.stdin.read().strip()), v)


if __name__ == "__main__":
    sys.exit(main())
