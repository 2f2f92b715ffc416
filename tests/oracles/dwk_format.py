#!/usr/bin/env python3
"""Reference reader, writer and damager of legacy files (.dwk), written from
docs/legacy-format.md alone (standard library only: struct, zlib).

Command line (exit 0 when done and, for check, the file is sound; 1 when
check finds damage; 2 on a usage or input error):

  dwk_format.py check FILE [--no-values]
      Makes every check of an open in the document's order. Prints one JSON
      object: sound {"code": 0, "open": {...}, "header": {...}, "comment",
      "channels": [...]}, damaged {"code": N, "reason": "..."}. With
      --no-values every channel's "values" is left empty (the counts and
      blocks stay).
  dwk_format.py walk FILE
      Sound file: per channel the values the library's read loop gives
      (t = open start, then t = time + step until 1), as JSON
      {"code": 0, "channels": [{"id", "reads": [VALUE + "step"]}]}.
  dwk_format.py write JSON OUT
      Writes OUT from the description in JSON (a path, "-" for stdin); a
      JSON in the check layout (it has "header"; legacy_map.py export
      prints one) is written with the same content.
  dwk_format.py damage KIND IN OUT
      Writes the damaged variant KIND of the sound file IN to OUT and prints
      {"kind", "code", "reason"}: the code an open of OUT must answer.
  dwk_format.py damage all IN DIR
      Every kind that IN supports as DIR/<kind>.dwk plus DIR/manifest.json
      ({"<kind>.dwk": code, ...}).
  dwk_format.py kinds
      The damage kinds with their codes, as JSON.

Damage kinds (code): empty, one_byte, cut_127 (5); bad_magic (6); major_2
(7); header_crc (8); reserved_header (9); length_plus_1, length_minus_1
(10: the file one byte longer or shorter); directory_length_plus_1,
directory_length_minus_1, wrapping_directory_offset (12: the header's
directory length +-1, offset 2^64 - 8); directory_crc (13); channels_2_31
(14); text_zero_byte (15); count_70000 (16: a block entry's count);
nan_start_time, nan_time (17: the header's start, a block's first time);
totals (18); duplicate_ids (19: the second channel, its blocks following);
wrapping_block_offset (20: an entry at 2^64 - 8), overlapping_blocks (20:
the second block 8 bytes into the first); block_head (21); block_crc (22);
block_padding (23); block_times (24). Every CRC but the one damaged is
made to match. A kind that needs what the file lacks (a block, two
blocks, two channels, a padded block, a block of two times, a name) is
refused (exit 2) and left out of "damage all".

Numbers in JSON. A time (f64, days since 1899-12-30 local) or a value (f32)
is written as a JSON number, as "nan", "inf", "-inf", "-0.0", or as its bits
"0x" + 16 (time) or 8 (value) hex digits. check prints each as
{"time": T, "time_bits": "0x..16", "value": V, "value_bits": "0x..8",
"state": S} where T and V are numbers when finite, else "nan"/"inf"/"-inf".
Texts are JSON strings whose code points 0..255 are the bytes (Latin-1
mapping, byte exact); write also takes {"hex": "..."} for a text.

Check layout: "open": {"channel_count", "start", "end"} as an open
reports them; "header": every header field by name (major, minor,
header_size, file_size, start, end, directory_offset, directory_length,
channel_count, block_count, value_count) plus start_bits and end_bits;
"comment"; "channels" in declaration order, each {"id", "digits",
"value_count", "scale_min", "scale_max", "tol_min", "tol_max" (each also
as "<name>_bits"), "name", "unit", "comment", "blocks": [{"offset",
"count", "min", "max"}] in stored order, "values": [VALUE] in stored
order}.

Write input:
  {"comment": TEXT, "start": TIME, "end": TIME,           (start/end: 0.0)
   "minor": 0,                                            (optional)
   "channels": [{"id": INT, "name": TEXT, "unit": TEXT, "comment": TEXT,
                 "scale_min": F, "scale_max": F, "tol_min": F, "tol_max": F,
                 "digits": INT, "values": [[TIME, VALUE, STATE], ...]}],
   "writes": [[ID, TIME, VALUE, STATE], ...],             (optional)
   "blocks": [{"channel": ID, "values": [[TIME, VALUE, STATE], ...]}],
   "block_size": 16384}                                   (optional)
The "0x..." bit strings of the check layout are numbers in this sense:
write_description(check output) gives the write input that rebuilds the
content bit for bit (blocks as the library writes them).
Blocks: "blocks" gives them explicitly in file order (1..65,536 values
each; channels' "values" and "writes" then unused). Else "writes" is the
write order the library gets (a block closes at block_size values or when
another channel's value arrives), after which come the channels' own
"values" in declaration order, split the same way. Missing channel fields
are empty texts, 0.0 limits and digits 0.
"""
import json
import math
import os
import struct
import sys
import zlib

MAGIC = bytes.fromhex("8944574B0D0A1A0A")
BLOCK_MAGIC = b"DWKB"
DIR_MAGIC = b"DWKD"
HEADER_SIZE = 128
HEADER = struct.Struct("<8sHHIQddQQIIQ52sI")
BLOCK_HEAD = struct.Struct("<4sIqddII")
ENTRY = struct.Struct("<QIIdd")
CHANNEL_FIXED = struct.Struct("<qffffB")
MAX_BLOCK = 65536
WRITE_BLOCK = 16384
DAY_MS = 5.0 / 86400000.0

REASONS = {
    0: "open",
    1: "no more values",
    2: "call refused",
    3: "the file cannot be opened",
    4: "an I/O error or a file that became shorter while reading",
    5: "shorter than the 128-byte header",
    6: "wrong magic",
    7: "unsupported major version",
    8: "header CRC mismatch",
    9: "header size not 128, or reserved header bytes not zero",
    10: "file size field differs from the real size",
    12: "directory place impossible",
    13: "directory magic or CRC mismatch",
    14: "directory structure: counts that cannot fit, fields past its end, "
        "bytes left over, reserved not zero",
    15: "a text holding a zero byte",
    16: "a block value count of 0 or above 65,536",
    17: "a time that is not finite (NaN or infinite)",
    18: "channel, block or value totals disagree",
    19: "two channels with the same ID",
    20: "blocks not tiling the space between header and directory, "
        "or out of order within a channel",
    21: "block head differing from its directory entry",
    22: "block CRC mismatch",
    23: "block padding not zero",
    24: "block times disagreeing with its smallest or largest time",
    25: "out of memory",
}


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def block_length(n):
    return 40 + 13 * n


def padded_length(n):
    return (block_length(n) + 7) // 8 * 8


def f64_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def bits_f64(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def bits_f32(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


class Damage(Exception):
    """A failed check: code and reason."""

    def __init__(self, code, detail=""):
        super().__init__(code, detail)
        self.code = code
        self.reason = REASONS[code] + (": " + detail if detail else "")


# ---------------------------------------------------------------- reading

class Cursor:
    def __init__(self, data, limit, pos):
        self.data, self.limit, self.pos = data, limit, pos

    def take(self, size, what):
        if self.pos + size > self.limit:
            raise Damage(14, "%s reaches past the directory's end" % what)
        chunk = self.data[self.pos:self.pos + size]
        self.pos += size
        return chunk

    def unpack(self, fmt, what):
        s = struct.Struct(fmt)
        return s.unpack(self.take(s.size, what))

    def text(self, what):
        (length,) = self.unpack("<B", what + " length")
        raw = self.take(length, what)
        if 0 in raw:
            raise Damage(15, what)
        return raw


def read_header(data):
    if len(data) < HEADER_SIZE:
        raise Damage(5, "%d bytes" % len(data))
    (magic, major, minor, hsize, fsize, start, end, doff, dlen, nch, nblk, nval,
     reserved, hcrc) = HEADER.unpack(data[:HEADER_SIZE])
    if magic != MAGIC:
        raise Damage(6)
    if major != 1:
        raise Damage(7, "major %d" % major)
    if hcrc != crc32(data[:124]):
        raise Damage(8)
    if hsize != HEADER_SIZE or any(reserved):
        raise Damage(9)
    if fsize != len(data):
        raise Damage(10, "field %d, real %d" % (fsize, len(data)))
    if not (math.isfinite(start) and math.isfinite(end)):
        raise Damage(17, "header start or end time")
    return dict(major=major, minor=minor, header_size=hsize, file_size=fsize,
                start=start, end=end, directory_offset=doff,
                directory_length=dlen, channel_count=nch, block_count=nblk,
                value_count=nval)


def read_directory(data, head):
    doff, dlen = head["directory_offset"], head["directory_length"]
    if doff % 8 or doff < HEADER_SIZE or dlen < 9 or doff + dlen >= 2**64 \
            or doff + dlen != len(data):
        raise Damage(12, "offset %d, length %d" % (doff, dlen))
    d = data[doff:]
    if d[:4] != DIR_MAGIC or struct.unpack("<I", d[-4:])[0] != crc32(d[:-4]):
        raise Damage(13)
    nch = head["channel_count"]
    if nch > 2147483647 or nch > (dlen - 9) // 40:
        raise Damage(14, "channel count %d" % nch)
    cur = Cursor(d, dlen - 4, 4)
    comment = cur.text("file comment")
    channels = []
    for _ in range(nch):
        cid, smin, smax, tmin, tmax, digits = cur.unpack(CHANNEL_FIXED.format, "channel record")
        name = cur.text("name")
        unit = cur.text("unit")
        ccomment = cur.text("comment")
        (k,) = cur.unpack("<I", "block count")
        if k > (cur.limit - cur.pos) // 32:
            raise Damage(14, "block count %d of channel %d" % (k, cid))
        (count,) = cur.unpack("<Q", "value count")
        entries = []
        for _ in range(k):
            off, n, res, tlo, thi = ENTRY.unpack(cur.take(32, "block entry"))
            if n == 0 or n > MAX_BLOCK:
                raise Damage(16, "%d values" % n)
            if res:
                raise Damage(14, "entry reserved field")
            if not (math.isfinite(tlo) and math.isfinite(thi)):
                raise Damage(17, "block entry time")
            entries.append(dict(offset=off, count=n, min=tlo, max=thi))
        channels.append(dict(id=cid, scale_min=smin, scale_max=smax, tol_min=tmin,
                             tol_max=tmax, digits=digits, name=name, unit=unit,
                             comment=ccomment, value_count=count, blocks=entries))
    if cur.pos != cur.limit:
        raise Damage(14, "%d bytes left over" % (cur.limit - cur.pos))
    return comment, channels


def check_places(head, channels):
    every = []
    for ch in channels:
        if ch["value_count"] != sum(e["count"] for e in ch["blocks"]):
            raise Damage(18, "channel %d" % ch["id"])
        every.extend(ch["blocks"])
    if head["block_count"] != len(every):
        raise Damage(18, "block count")
    if head["value_count"] != sum(e["count"] for e in every):
        raise Damage(18, "value count")
    ids = [ch["id"] for ch in channels]
    if len(set(ids)) != len(ids):
        raise Damage(19)
    for ch in channels:
        offs = [e["offset"] for e in ch["blocks"]]
        if any(a >= b for a, b in zip(offs, offs[1:])):
            raise Damage(20, "channel %d" % ch["id"])
    at = HEADER_SIZE
    for e in sorted(every, key=lambda e: e["offset"]):
        if e["offset"] != at:
            raise Damage(20, "block at %d, expected %d" % (e["offset"], at))
        at += padded_length(e["count"])
    if at != head["directory_offset"]:
        raise Damage(20, "blocks end at %d" % at)


def read_block(data, entry, cid):
    """The block's values after the checks of open step 16; raises Damage."""
    off, n = entry["offset"], entry["count"]
    if off + padded_length(n) > len(data):
        raise Damage(4, "block at %d" % off)
    raw = data[off:off + padded_length(n)]
    magic, count, bid, tlo, thi, res, bcrc = BLOCK_HEAD.unpack(raw[:40])
    if magic != BLOCK_MAGIC or count != n or bid != cid or res \
            or f64_bits(tlo) != f64_bits(entry["min"]) or f64_bits(thi) != f64_bits(entry["max"]):
        raise Damage(21, "block at %d" % off)
    if bcrc != crc32(raw[:36] + raw[40:block_length(n)]):
        raise Damage(22, "block at %d" % off)
    if any(raw[block_length(n):]):
        raise Damage(23, "block at %d" % off)
    times = struct.unpack("<%dd" % n, raw[40:40 + 8 * n])
    if not all(math.isfinite(t) for t in times):
        raise Damage(17, "block at %d" % off)
    if min(times) != tlo or max(times) != thi:
        raise Damage(24, "block at %d" % off)
    values = struct.unpack("<%dI" % n, raw[40 + 8 * n:40 + 12 * n])
    states = raw[40 + 12 * n:40 + 13 * n]
    return [(times[i], values[i], states[i]) for i in range(n)]


def parse(data):
    """Sound file: dict(header, comment, channels (with "values": [(time,
    value bits, state)]), open); else raises Damage."""
    head = read_header(data)
    comment, channels = read_directory(data, head)
    check_places(head, channels)
    owner = {}
    for ch in channels:
        ch["values"] = []
        for e in ch["blocks"]:
            owner[e["offset"]] = (ch, e)
    for off in sorted(owner):
        ch, e = owner[off]
        e["values"] = read_block(data, e, ch["id"])
    for ch in channels:
        for e in ch["blocks"]:
            ch["values"].extend(e.pop("values"))
    start, end = head["start"], head["end"]
    every = [e for ch in channels for e in ch["blocks"]]
    if every:
        start = min([start] + [e["min"] for e in every])
        end = max([end] + [e["max"] for e in every])
    opened = dict(channel_count=len(channels), start=start, end=end + DAY_MS)
    return dict(header=head, comment=comment, channels=channels, open=opened)


def parse_file(path):
    try:
        with open(path, "rb") as f:
            if not os.path.isfile(path):
                raise Damage(3, "not a regular file")
            data = f.read()
    except OSError as e:
        raise Damage(3, str(e))
    return parse(data)


class Reader:
    """MemFileReadValue over a parsed sound file: read(key, t) gives
    (0, time, value bits, state, step) or (1,)."""

    def __init__(self, parsed):
        self.channels = {ch["id"]: ch["values"] for ch in parsed["channels"]}
        self.cursor = {}

    def read(self, key, t):
        values = self.channels.get(key)
        if values is None:
            return (1,)
        at = None
        if key in self.cursor and t == self.cursor[key][1]:
            at = self.cursor[key][0] + 1
            if at >= len(values):
                return (1,)
        else:
            for i, v in enumerate(values):
                if v[0] >= t:
                    at = i
                    break
            if at is None:
                return (1,)
        this = values[at][0]
        if at == len(values) - 1:
            step = 0.0
        else:
            step = values[at + 1][0] - this
            if not step > 0:
                step = math.nextafter(this, math.inf) - this
        self.cursor[key] = (at, this + step)
        return (0, this, values[at][1], values[at][2], step)


def walk(parsed):
    """The read loop per channel: t = open start, then time + step."""
    reader = Reader(parsed)
    out = []
    for ch in parsed["channels"]:
        t, reads = parsed["open"]["start"], []
        while True:
            r = reader.read(ch["id"], t)
            if r[0] != 0:
                break
            item = value_json(r[1], r[2], r[3])
            item["step"] = number_json(r[4])
            reads.append(item)
            t = r[1] + r[4]
        out.append(dict(id=ch["id"], reads=reads))
    return out


# ---------------------------------------------------------------- JSON

def number_json(x):
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return x


def value_json(time, vbits, state):
    return {"time": number_json(time), "time_bits": "0x%016x" % f64_bits(time),
            "value": number_json(bits_f32(vbits)), "value_bits": "0x%08x" % vbits,
            "state": state}


def text_json(raw):
    return raw.decode("latin-1")


def check_json(parsed):
    chans = []
    for ch in parsed["channels"]:
        item = {k: ch[k] for k in ("id", "digits", "value_count")}
        for k in ("scale_min", "scale_max", "tol_min", "tol_max"):
            item[k] = number_json(ch[k])
            item[k + "_bits"] = "0x%08x" % f32_bits(ch[k])
        for k in ("name", "unit", "comment"):
            item[k] = text_json(ch[k])
        item["blocks"] = [dict(offset=e["offset"], count=e["count"],
                               min=number_json(e["min"]), max=number_json(e["max"]))
                          for e in ch["blocks"]]
        item["values"] = [value_json(*v) for v in ch["values"]]
        chans.append(item)
    head = dict(parsed["header"])
    head["start_bits"] = "0x%016x" % f64_bits(head["start"])
    head["end_bits"] = "0x%016x" % f64_bits(head["end"])
    return {"code": 0, "open": parsed["open"], "header": head,
            "comment": text_json(parsed["comment"]), "channels": chans}


def write_description(checked):
    """The write input that gives back the content of a check output (or
    of any JSON in its layout), bit for bit, in the library's block order."""
    chans = []
    for c in checked["channels"]:
        item = {"id": c["id"], "digits": c.get("digits", 0)}
        for k in ("name", "unit", "comment"):
            item[k] = c.get(k, "")
        for k in ("scale_min", "scale_max", "tol_min", "tol_max"):
            item[k] = c.get(k + "_bits", c.get(k, 0.0))
        item["values"] = [[v.get("time_bits", v.get("time")), v.get("value_bits", v.get("value")),
                           v["state"]] for v in c.get("values", [])]
        chans.append(item)
    head = checked.get("header", {})
    return {"comment": checked.get("comment", ""),
            "start": head.get("start_bits", head.get("start", 0.0)),
            "end": head.get("end_bits", head.get("end", 0.0)), "channels": chans}


def parse_number(x, width):
    """A JSON time (width 64) or value (width 32) as its bits."""
    if isinstance(x, str):
        s = x.strip().lower()
        if s.startswith("0x"):
            return int(s, 16)
        x = float(s)
    pack = "<d" if width == 64 else "<f"
    unpack = "<Q" if width == 64 else "<I"
    if width == 32 and math.isfinite(x) and abs(x) > 3.4028234663852886e38:
        raise ValueError("value %r outside f32" % x)
    return struct.unpack(unpack, struct.pack(pack, x))[0]


def byte(x):
    x = int(x)
    if not 0 <= x <= 255:
        raise ValueError("%d is no byte" % x)
    return x


def parse_value(v):
    """[TIME, VALUE, STATE] as (time bits, value bits, state)."""
    return (parse_number(v[0], 64), parse_number(v[1], 32), byte(v[2]))


def parse_text(x):
    if isinstance(x, dict):
        raw = bytes.fromhex(x["hex"])
    else:
        raw = (x or "").encode("latin-1")
    return raw


# ---------------------------------------------------------------- writing

def encode_text(raw):
    if len(raw) > 255:
        raise ValueError("text over 255 bytes")
    return bytes([len(raw)]) + raw


def encode_block(cid, values, tweak=None):
    """values: [(time bits, value bits, state)]; returns the padded block."""
    n = len(values)
    times = [bits_f64(v[0]) for v in values]
    tlo = min(times)
    thi = max(times)
    lo_bits = f64_bits(tlo)
    hi_bits = f64_bits(thi)
    body = struct.pack("<%dQ" % n, *[v[0] for v in values]) + \
        struct.pack("<%dI" % n, *[v[1] for v in values]) + bytes(v[2] for v in values)
    head = struct.pack("<4sIqQQI", BLOCK_MAGIC, n, cid, lo_bits, hi_bits, 0)
    raw = head + struct.pack("<I", crc32(head + body)) + body
    return raw + bytes(padded_length(n) - len(raw)), lo_bits, hi_bits


def build(desc):
    """The file bytes of a write description (see the module text)."""
    channels = []
    for c in desc.get("channels", []):
        channels.append(dict(
            id=int(c["id"]), name=parse_text(c.get("name")), unit=parse_text(c.get("unit")),
            comment=parse_text(c.get("comment")), digits=byte(c.get("digits", 0)),
            limits=[parse_number(c.get(k, 0.0), 32)
                    for k in ("scale_min", "scale_max", "tol_min", "tol_max")],
            values=[parse_value(v) for v in c.get("values", [])]))
    size = int(desc.get("block_size", WRITE_BLOCK))
    blocks = []
    if "blocks" in desc:
        for b in desc["blocks"]:
            values = [parse_value(v) for v in b["values"]]
            if not 1 <= len(values) <= MAX_BLOCK:
                raise ValueError("a block holds 1..65,536 values")
            blocks.append((int(b["channel"]), values))
    else:
        for w in desc.get("writes", []):
            v = parse_value(w[1:])
            cid = int(w[0])
            if blocks and blocks[-1][0] == cid and len(blocks[-1][1]) < size:
                blocks[-1][1].append(v)
            else:
                blocks.append((cid, [v]))
        for c in channels:
            for i in range(0, len(c["values"]), size):
                blocks.append((c["id"], c["values"][i:i + size]))
    return serialize(desc, channels, blocks)


def serialize(desc, channels, blocks):
    body = bytearray()
    entries = {c["id"]: [] for c in channels}
    for cid, values in blocks:
        if cid not in entries:
            raise ValueError("block of undeclared channel %d" % cid)
        raw, lo, hi = encode_block(cid, values)
        entries[cid].append(
            ENTRY.pack(HEADER_SIZE + len(body), len(values), 0, bits_f64(lo), bits_f64(hi)))
        body += raw
    d = bytearray(DIR_MAGIC + encode_text(parse_text(desc.get("comment"))))
    nval = 0
    for c in channels:
        own = entries.get(c["id"], [])
        count = sum(struct.unpack("<I", e[8:12])[0] for e in own)
        nval += count
        d += struct.pack("<q4IB", c["id"], *c["limits"], c["digits"] & 0xFF)
        for k in ("name", "unit", "comment"):
            d += encode_text(c[k])
        d += struct.pack("<IQ", len(own), count) + b"".join(own)
    d += struct.pack("<I", crc32(bytes(d)))
    doff = HEADER_SIZE + len(body)
    size = doff + len(d)
    head = struct.pack("<8sHHIQQQQQIIQ52s", MAGIC, 1, int(desc.get("minor", 0)), HEADER_SIZE,
                       size, parse_number(desc.get("start", 0.0), 64),
                       parse_number(desc.get("end", 0.0), 64), doff, len(d), len(channels),
                       len(blocks), nval, bytes(52))
    head += struct.pack("<I", crc32(head))
    return head + bytes(body) + bytes(d)


# ---------------------------------------------------------------- damage

def fix_header_crc(buf):
    buf[124:128] = struct.pack("<I", crc32(bytes(buf[:124])))


def fix_dir_crc(buf):
    doff = struct.unpack_from("<Q", buf, 40)[0]
    buf[-4:] = struct.pack("<I", crc32(bytes(buf[doff:-4])))


def fix_block_crc(buf, off):
    n = struct.unpack_from("<I", buf, off + 4)[0]
    buf[off + 36:off + 40] = struct.pack(
        "<I", crc32(bytes(buf[off:off + 36]) + bytes(buf[off + 40:off + block_length(n)])))


def entry_places(buf):
    """(entry position in the file, channel index) for every block entry,
    in directory order, and the channel record positions."""
    head = read_header(bytes(buf))
    doff = head["directory_offset"]
    cur = Cursor(bytes(buf), len(buf) - 4, doff + 4)
    cur.text("file comment")
    places, records = [], []
    for ci in range(head["channel_count"]):
        records.append(cur.pos)
        cur.take(CHANNEL_FIXED.size, "channel")
        for what in ("name", "unit", "comment"):
            cur.text(what)
        (k,) = cur.unpack("<I", "block count")
        cur.take(8, "value count")
        for _ in range(k):
            places.append((cur.pos, ci))
            cur.take(32, "entry")
    return places, records


def first_block(buf):
    return HEADER_SIZE if struct.unpack_from("<I", buf, 60)[0] else None


def need(cond, what):
    if not cond:
        raise ValueError("damage needs " + what)


def header_field(at, fmt, value):
    """A damage setting one header field (value, or a function of the old
    one) with the header CRC made to match."""
    def damage(buf):
        old = struct.unpack_from(fmt, buf, at)[0]
        struct.pack_into(fmt, buf, at, value(old) if callable(value) else value)
        fix_header_crc(buf)
        return buf
    return damage


def first_block_field(at, fmt, value):
    """A damage setting one field of the first block with its CRC made to
    match."""
    def damage(buf):
        off = first_block(buf)
        need(off, "a block")
        struct.pack_into(fmt, buf, off + at, value)
        fix_block_crc(buf, off)
        return buf
    return damage


NAN_BITS = 0x7FF8000000000000


def d_empty(buf):
    return bytearray()


def d_one_byte(buf):
    return buf[:1]


def d_cut_127(buf):
    return buf[:127]


def d_bad_magic(buf):
    buf[1] ^= 0x20
    return buf


def d_header_crc(buf):
    buf[124] ^= 0x01
    return buf


def d_directory_crc(buf):
    buf[-1] ^= 0x80
    return buf


def d_block_crc(buf):
    need(first_block(buf), "a block")
    buf[HEADER_SIZE + 40] ^= 0x01
    return buf


def d_length_plus_1(buf):
    return buf + b"\0"


def d_length_minus_1(buf):
    return buf[:-1]


def d_wrapping_block_offset(buf):
    places, _ = entry_places(buf)
    need(places, "a block")
    pos = places[-1][0]
    struct.pack_into("<Q", buf, pos, 2**64 - 8)
    fix_dir_crc(buf)
    return buf


def d_overlapping_blocks(buf):
    places, _ = entry_places(buf)
    need(len(places) >= 2, "two blocks")
    # the second block (by offset) moved 8 bytes back into the first one
    offs = sorted((struct.unpack_from("<Q", buf, p)[0], p) for p, _ in places)
    struct.pack_into("<Q", buf, offs[1][1], offs[1][0] - 8)
    fix_dir_crc(buf)
    return buf


def d_count_70000(buf):
    places, _ = entry_places(buf)
    need(places, "a block")
    struct.pack_into("<I", buf, places[0][0] + 8, 70000)
    fix_dir_crc(buf)
    return buf


def d_duplicate_ids(buf):
    places, records = entry_places(buf)
    need(len(records) >= 2, "two channels")
    first = struct.unpack_from("<q", buf, records[0])[0]
    struct.pack_into("<q", buf, records[1], first)
    for pos, ci in places:
        if ci == 1:
            off = struct.unpack_from("<Q", buf, pos)[0]
            struct.pack_into("<q", buf, off + 8, first)
            fix_block_crc(buf, off)
    fix_dir_crc(buf)
    return buf


def d_block_padding(buf):
    places, _ = entry_places(buf)
    pads = [(struct.unpack_from("<Q", buf, p)[0], struct.unpack_from("<I", buf, p + 8)[0])
            for p, _ in places]
    pads = [(o, n) for o, n in pads if padded_length(n) > block_length(n)]
    need(pads, "a padded block")
    o, n = pads[0]
    buf[o + block_length(n)] = 1
    return buf


def d_block_times(buf):
    places, _ = entry_places(buf)
    spans = []
    for p, _ in places:
        off, n = struct.unpack_from("<QI", buf, p)
        lo, hi = struct.unpack_from("<dd", buf, off + 16)
        if lo < hi:
            spans.append((off, n, lo))
    need(spans, "a block with two times")
    off, n, lo = spans[0]
    # every time of the block set to its smallest: the largest no longer occurs
    for i in range(n):
        struct.pack_into("<d", buf, off + 40 + 8 * i, lo)
    fix_block_crc(buf, off)
    return buf


def d_text_zero_byte(buf):
    _, records = entry_places(buf)
    need(records, "a channel")
    pos = records[0] + CHANNEL_FIXED.size
    need(buf[pos] > 0, "a channel name")
    buf[pos + 1] = 0
    fix_dir_crc(buf)
    return buf


# kind: (function, code the open answers)
KINDS = {
    "empty": (d_empty, 5),
    "one_byte": (d_one_byte, 5),
    "cut_127": (d_cut_127, 5),
    "bad_magic": (d_bad_magic, 6),
    "major_2": (header_field(8, "<H", 2), 7),
    "header_crc": (d_header_crc, 8),
    "reserved_header": (header_field(100, "<B", 1), 9),
    "length_plus_1": (d_length_plus_1, 10),
    "length_minus_1": (d_length_minus_1, 10),
    "nan_start_time": (header_field(24, "<Q", NAN_BITS), 17),
    "directory_length_plus_1": (header_field(48, "<Q", lambda v: v + 1), 12),
    "directory_length_minus_1": (header_field(48, "<Q", lambda v: v - 1), 12),
    "wrapping_directory_offset": (header_field(40, "<Q", 2**64 - 8), 12),
    "directory_crc": (d_directory_crc, 13),
    "channels_2_31": (header_field(56, "<I", 2**31), 14),
    "text_zero_byte": (d_text_zero_byte, 15),
    "count_70000": (d_count_70000, 16),
    "totals": (header_field(64, "<Q", lambda v: v + 1), 18),
    "duplicate_ids": (d_duplicate_ids, 19),
    "wrapping_block_offset": (d_wrapping_block_offset, 20),
    "overlapping_blocks": (d_overlapping_blocks, 20),
    "block_head": (first_block_field(32, "<I", 1), 21),
    "block_crc": (d_block_crc, 22),
    "block_padding": (d_block_padding, 23),
    "nan_time": (first_block_field(40, "<Q", NAN_BITS), 17),
    "block_times": (d_block_times, 24),
}


def damage(kind, data):
    """(damaged bytes, expected code); raises ValueError when the sound
    file lacks what the kind needs."""
    parse(data)
    func, code = KINDS[kind]
    return bytes(func(bytearray(data))), code


# ---------------------------------------------------------------- CLI

def emit(obj):
    json.dump(obj, sys.stdout, indent=1)
    sys.stdout.write("\n")


def main(argv):
    if len(argv) in (2, 3) and argv[0] in ("check", "walk") \
            and argv[2:] in ([], ["--no-values"]):
        try:
            parsed = parse_file(argv[1])
        except Damage as e:
            emit({"code": e.code, "reason": e.reason})
            return 1
        if argv[0] == "walk":
            emit({"code": 0, "channels": walk(parsed)})
            return 0
        if argv[2:]:
            for ch in parsed["channels"]:
                ch["values"] = []
        emit(check_json(parsed))
        return 0
    if len(argv) == 3 and argv[0] == "write":
        src = sys.stdin if argv[1] == "-" else open(argv[1])
        with src:
            desc = json.load(src)
        if "header" in desc:
            desc = write_description(desc)
        with open(argv[2], "wb") as f:
            f.write(build(desc))
        return 0
    if len(argv) == 1 and argv[0] == "kinds":
        emit({k: v[1] for k, v in KINDS.items()})
        return 0
    if len(argv) == 4 and argv[0] == "damage":
        with open(argv[2], "rb") as f:
            data = f.read()
        if argv[1] == "all":
            os.makedirs(argv[3], exist_ok=True)
            manifest = {}
            for kind in KINDS:
                try:
                    out, code = damage(kind, data)
                except ValueError:
                    continue
                with open(os.path.join(argv[3], kind + ".dwk"), "wb") as f:
                    f.write(out)
                manifest[kind + ".dwk"] = code
            with open(os.path.join(argv[3], "manifest.json"), "w") as f:
                json.dump(manifest, f, indent=1)
            emit(manifest)
            return 0
        if argv[1] not in KINDS:
            sys.stderr.write("unknown damage kind %s\n" % argv[1])
            return 2
        out, code = damage(argv[1], data)
        with open(argv[3], "wb") as f:
            f.write(out)
        emit({"kind": argv[1], "code": code, "reason": REASONS[code]})
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (ValueError, KeyError, OSError, Damage) as e:
        sys.stderr.write("dwk_format.py: %s\n" % (e,))
        sys.exit(2)
