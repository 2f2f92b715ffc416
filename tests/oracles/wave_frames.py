#!/usr/bin/env python3
"""Reference for the WAVE export: header bytes, frames and sample bytes.

Python's standard library only. Three modes:

  wave_frames.py header TYPE CHANNELS RATE [SAMPLES] [--write FILE]
  wave_frames.py check FILE.wav
  wave_frames.py frames [CASE.json | -] [--wav FILE] [--no-frames]

TYPE is "float", "int16" or "int32". Every answer is one JSON object on
stdout; the exit code is 0, or 1 for a refusal, a failed check or a case the
oracle cannot read ({"error": "..."}).

header
------
The header as the export writes it after SAMPLES samples (over all channels;
default 0, the header written at the start). Fields are computed in
unbounded integers; a value outside its field refuses the header:
  {"refused": "sample rate" | "channels" | "frames" | "byte rate" |
              "block align" | "data size", "value": the offending number}
  - sample rate outside 1..1,000,000,000; channels below 1 (no header
    with zero channels); SAMPLES not a multiple of CHANNELS ("frames");
    byte rate above 0xFFFFFFFF; block align above 65,535; "data size": the
    RIFF size (header size - 8 + data size) above 0xFFFFFFFF.
Otherwise:
  {"type", "channels", "rate", "samples", "frames": SAMPLES / CHANNELS,
   "header_size": 44 (int16, int32) or 58 (float), "riff_size",
   "fmt_size": 16 or 18, "format_tag": 1 or 3, "byte_rate", "block_align",
   "bits": 16 or 32, "data_size_offset": 40 or 54, "data_size",
   "fact": the frames (float only; the fact chunk holds the frames, not the
   samples), "hex": the header bytes}
Layout (little-endian): "RIFF", RIFF size, "WAVE", "fmt ", fmt size, format
tag (2), channels (2), rate, byte rate = rate x bytes x channels, block align
(2) = channels x bytes, bits (2); float then adds extension size 0 (2),
"fact", 4, frames; then "data", data size = SAMPLES x bytes.
--write FILE writes the header followed by SAMPLES zero samples.

check
-----
Parses FILE.wav with struct and checks every header field against the file:
RIFF size = file size - 8, "WAVE", a "fmt " chunk of size 16 (format tag 1,
16 or 32 bits) or 18 (tag 3, 32 bits, extension size 0, then "fact" of size
4), byte rate and block align as above, the data chunk where the layout puts
it with data size = file size - header size, a whole number of frames, fact
= frames; finally the header must equal, byte for byte, the header mode's
bytes for the type, channels, rate and sample count found.
  {"ok": bool, "errors": [texts], "file_size", "type" (or null), and the
   fields read: "riff_size", "fmt_size", "format_tag", "channels", "rate",
   "byte_rate", "block_align", "bits", "extension_size", "fact_size",
   "fact", "data_size_offset", "data_size", "header_size", "samples",
   "frames", "data_sha256"}

frames
------
Input: one JSON object (file or stdin):
{
  "type": "float" | "int16" | "int32"            (default "float"),
  "normalization": 0 scope per channel, 1 min/max per channel, 2 min/max
                   over all channels, 3 none     (default 0),
  "rate": samples per second (default 50000); interval = 10^9 // rate ns,
  "from": ns, "to": ns                           (required, integers),
  "window_ends": [ns, ...]  ends of the read windows before the last one
                 (the hand-over times; default none: one window up to "to";
                 only a slot whose values straddle one of them changes),
  "rows": [ in row (export) order
    {"id": channel ID,
     "default": the channel's default value (double; default 0),
     "range_min", "range_max": the configured range (defaults 0 and 1),
     "measured": [minimum, maximum] the numbers of the type-3 and type-4
                 results, or null (refused or failed; the default),
     "blocks": [ the channel's stored block-time values, in stored order
        {"start": ns, "interval": ns (integer) or "interval_fixed": the
         48.16 fixed-point interval, "samples": [numbers]} ]}
  ],
  "others": [ {"channel": ID of no row, "blocks": [...]} ]  (optional)
}
Numbers: a JSON number, "nan", "-nan", "inf", "-inf", "bits:" + 16 hex
digits (a double's bit pattern) or "fbits:" + 8 hex digits (a float's).
Samples are the floats the block holds: each finite number is limited to the
float range and rounded to the nearest float (NaN and infinities stay).

Output:
{
  "type", "normalization", "rate", "interval", "bytes_per_sample",
  "channels": number of rows,
  "rows": [{"id", "min", "max": the range that scaled the row (numbers, or
            "nan"/"inf"/"-inf"), "min_bits", "max_bits": 16 hex digits,
            "scale_bits", "offset_bits": (null with normalisation 3 or a
            midpoint row), "midpoint": bool, "measured_used": bool,
            "delivered": indices of the row's blocks the read delivers}],
  "warnings": [{"id": row ID or null, "what": "midpoint" | "not measured"
                | "no measured range"}],
  "frame_count", "sample_count": frames x channels,
  "header_hex": the final header (header mode with sample_count),
  "data_size", "data_sha256": of the sample bytes,
  "frames": [{"time": the slot's first value time, "slot_end",
              "samples": [hex of each row's sample bytes, in row order]}]
             (left out with --no-frames),
  "straddling": number of frames whose values have different times (a read
                window ending between them would split such a frame)
}
or {"refused": ..., "value": ...} as the header mode refuses (zero rows:
"channels"). --wav FILE writes header and samples as the export should.

What the frames are
-------------------
Read: W0 = from - interval. A row's delivered blocks are those starting at
or after P and not after "to", where P is the latest start before W0 (the
one pre-value; W0 when there is none): a block at P's time comes too.
"others" are delivered the same way. Each block becomes its samples, sample
n at start + (n x interval_fixed >> 16) (interval_fixed = interval x 65536),
each a float. Values are kept sorted by time, then channel ID, stably
(equal times of one channel: earlier block first, then sample order).

Hand-over times: the window ends, then "to". At each hand-over H only the
samples of blocks starting not after H are present. While the first value
present is not after H: slot end = its time + interval - 1000; it and every
further present value not after the slot end (even one after H) are taken;
each becomes its row's current value (a later one of the same channel
replaces an earlier one; a value of no row is dropped but still opens its
slot); then one frame: every row's current value, in row order. Values
left over wait for the next hand-over; after "to" the rest is dropped. A
row's first current value is its default value (a double).

The number of a value: its float (or the default's double); a NaN or
infinite number counts as 0, with or without state bits.

Ranges: normalisation 0 and 3 use the configured range. 1: a row with
"measured" takes it, others keep the configured range ("not measured"
warning). 2: overall minimum and maximum over the measured rows (numbers
as above), given to every row; without any measured row every row keeps
its configured range (one "no measured range" warning).

Normalised samples (0, 1, 2): numerator N and term T are -2 and -1
(float), -65534 and -32767 (int16), -4294967294 and -2147483647 (int32).
scale = N / (min - max), offset = T - min x scale, sample = number x scale
+ offset, each operation rounded to double (no fused multiply-add). A row
with min = max, or whose min - max, scale or offset is not finite, writes
the midpoint (0, or 0.0 for float) for every sample ("midpoint" warning,
one per row). Then: int16 and int32 round to the nearest integer, halves
to even, above the upper limit 32767 / 2147483647 the limit, below the
negated limit the negated limit (-32768 and -2147483648 are never written);
float is limited to +-3.4028234663852886e38 and rounded to the nearest
float.

Normalisation 3: float writes the float itself (the default: its double
limited to the float range, rounded); int16 and int32 round the number to
the nearest integer, halves to even, and limit it to +-32767 and
+-2147483647.

Samples and header fields are little-endian.

As a module: header_bytes(type, channels, rate, samples=0) and
header_fields(...) (raise Refused), check_bytes(data) (the check answer),
frames_of(case, keep_frames=True) -> (answer, whole file bytes),
sample_bytes(type, normalization, payload, min, max, is_float=True).

Reading float files back: compare the data chunk's bytes (struct, or the
check mode's data_sha256). sox's "-t f32" dump is no bit-exact copy: it
goes through 32-bit integers, clips +-1.0 and moves some samples by one
float step.
"""
import hashlib
import heapq
import json
import math
import struct
import sys

TYPES = {"float": (4, 32, -2.0, -1.0), "int16": (2, 16, -65534.0, -32767.0),
         "int32": (4, 32, -4294967294.0, -2147483647.0)}
LIMITS = {"int16": 32767, "int32": 2147483647}
FLT_MAX = 3.4028234663852886e38
DBL_MAX = sys.float_info.max
U32 = 0xFFFFFFFF
RATE_MAX = 1_000_000_000
MIN_SLOT_GAP = 1000


class Refused(Exception):
    def __init__(self, what, value):
        super().__init__(what)
        self.what = what
        self.value = value


class Bad(Exception):
    pass


# ---------------------------------------------------------------- numbers

def number(x):
    """A double from a JSON number or one of the texts of the docstring."""
    if isinstance(x, bool) or x is None:
        raise Bad("not a number: %r" % (x,))
    if isinstance(x, (int, float)):
        return float(x)
    if isinstance(x, str):
        t = x.strip().lower()
        if t in ("nan", "-nan"):
            return float("nan") if t == "nan" else -float("nan")
        if t in ("inf", "+inf", "-inf"):
            return float(t)
        if t.startswith("bits:") and len(t) == 21:
            return struct.unpack("<d", struct.pack("<Q", int(t[5:], 16)))[0]
        if t.startswith("fbits:") and len(t) == 14:
            return struct.unpack("<f", struct.pack("<I", int(t[6:], 16)))[0]
    raise Bad("not a number: %r" % (x,))


def to_float32(x):
    """The float that a double becomes: a finite one limited to the float range, then rounded."""
    if math.isinf(x):
        return x
    if x > FLT_MAX:
        x = FLT_MAX
    elif x < -FLT_MAX:
        x = -FLT_MAX
    return struct.unpack("<f", struct.pack("<f", x))[0]


def double_bits(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def json_number(x):
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return x


def count_of(x):
    """The number of a value: a NaN or infinite number counts as 0."""
    return x if math.isfinite(x) else 0.0


def round_sat(x, limit):
    """Nearest integer, halves to even, limited to -limit..limit (NaN gives limit)."""
    if math.isnan(x) or x > limit:
        return limit
    if x < -limit:
        return -limit
    return max(-limit, min(limit, round(x)))


def float_sat_bytes(x):
    """DoubleToFloatSat and the store as a 4-byte single (NaN gives -FLT_MAX)."""
    if math.isnan(x):
        x = -FLT_MAX
    return struct.pack("<f", min(FLT_MAX, max(-FLT_MAX, x)))


def int_bytes(kind, n):
    return struct.pack("<h" if kind == "int16" else "<i", n)


class RowScale:
    """The conversion of one row's numbers into sample bytes."""

    def __init__(self, kind, normalization, mn, mx):
        self.kind = kind
        self.normalized = normalization != 3
        self.midpoint = False
        self.scale = self.offset = None
        if self.normalized:
            numerator, term = TYPES[kind][2], TYPES[kind][3]
            diff = mn - mx
            scale = numerator / diff if diff != 0 else math.inf
            offset = term - mn * scale if math.isfinite(scale) else math.nan
            if mn == mx or not (math.isfinite(diff) and math.isfinite(scale) and math.isfinite(offset)):
                self.midpoint = True
            else:
                self.scale, self.offset = scale, offset
        self.cache = {}

    def sample(self, x, is_float):
        """The bytes of a value whose payload is x (a float sample or a double)."""
        key = (x if x == x else "nan", is_float, math.copysign(1.0, x) if x == 0 else 0)
        got = self.cache.get(key)
        if got is None:
            got = self.compute(x, is_float)
            if len(self.cache) < 1 << 16:
                self.cache[key] = got
        return got

    def compute(self, x, is_float):
        x = count_of(x)
        kind = self.kind
        if self.normalized:
            if self.midpoint:
                return struct.pack("<f", 0.0) if kind == "float" else int_bytes(kind, 0)
            s = x * self.scale
            s = s + self.offset
            if kind == "float":
                return float_sat_bytes(s)
            return int_bytes(kind, round_sat(s, LIMITS[kind]))
        if kind == "float":
            return struct.pack("<f", x) if is_float else float_sat_bytes(x)
        return int_bytes(kind, round_sat(x, LIMITS[kind]))


def sample_bytes(kind, normalization, x, mn=0.0, mx=1.0, is_float=True):
    """One sample's bytes (see the docstring); x is the payload, mn and mx the range."""
    return RowScale(kind, normalization, mn, mx).compute(x, is_float)


# ---------------------------------------------------------------- header

def header_fields(kind, channels, rate, samples=0):
    if kind not in TYPES:
        raise Bad("unknown type %r" % (kind,))
    if not 1 <= rate <= RATE_MAX:
        raise Refused("sample rate", rate)
    if channels < 1:
        raise Refused("channels", channels)
    if samples < 0 or samples % channels:
        raise Refused("frames", samples)
    size, bits = TYPES[kind][0], TYPES[kind][1]
    is_float = kind == "float"
    header_size = 58 if is_float else 44
    fields = {
        "type": kind, "channels": channels, "rate": rate, "samples": samples,
        "frames": samples // channels, "header_size": header_size,
        "riff_size": header_size - 8 + samples * size, "fmt_size": 18 if is_float else 16,
        "format_tag": 3 if is_float else 1, "byte_rate": rate * bits // 8 * channels,
        "block_align": channels * bits // 8, "bits": bits,
        "data_size_offset": header_size - 4, "data_size": samples * size}
    if is_float:
        fields["fact"] = samples // channels
    if fields["byte_rate"] > U32:
        raise Refused("byte rate", fields["byte_rate"])
    if fields["block_align"] > 0xFFFF:
        raise Refused("block align", fields["block_align"])
    if fields["riff_size"] > U32:
        raise Refused("data size", fields["riff_size"])
    return fields


def header_bytes(kind, channels, rate, samples=0):
    f = header_fields(kind, channels, rate, samples)
    out = b"RIFF" + struct.pack("<I", f["riff_size"]) + b"WAVE" + b"fmt "
    out += struct.pack("<IHHIIHH", f["fmt_size"], f["format_tag"], channels, rate,
                       f["byte_rate"], f["block_align"], f["bits"])
    if kind == "float":
        out += struct.pack("<H", 0) + b"fact" + struct.pack("<II", 4, f["fact"])
    out += b"data" + struct.pack("<I", f["data_size"])
    assert len(out) == f["header_size"]
    return out


def header_answer(kind, channels, rate, samples=0):
    f = header_fields(kind, channels, rate, samples)
    f["hex"] = header_bytes(kind, channels, rate, samples).hex()
    return f


# ---------------------------------------------------------------- check

def check_bytes(data):
    """The fields of a WAVE file's bytes and what does not hold (see the docstring)."""
    errors = []
    out = {"file_size": len(data), "type": None}

    def need(cond, text):
        if not cond:
            errors.append(text)
        return cond

    def u32(at):
        return struct.unpack_from("<I", data, at)[0]

    def u16(at):
        return struct.unpack_from("<H", data, at)[0]

    if not need(len(data) >= 44, "shorter than 44 bytes"):
        out.update(ok=False, errors=errors)
        return out
    need(data[0:4] == b"RIFF", "no RIFF at 0")
    out["riff_size"] = u32(4)
    need(out["riff_size"] == len(data) - 8, "RIFF size %d, file size - 8 is %d" % (out["riff_size"], len(data) - 8))
    need(data[8:12] == b"WAVE", "no WAVE at 8")
    need(data[12:16] == b"fmt ", "no fmt chunk at 12")
    out["fmt_size"] = u32(16)
    out["format_tag"] = u16(20)
    out["channels"] = u16(22)
    out["rate"] = u32(24)
    out["byte_rate"] = u32(28)
    out["block_align"] = u16(32)
    out["bits"] = u16(34)
    tag, bits = out["format_tag"], out["bits"]
    kind = None
    if tag == 1 and out["fmt_size"] == 16 and bits in (16, 32):
        kind = "int16" if bits == 16 else "int32"
        header_size = 44
    elif tag == 3 and out["fmt_size"] == 18 and bits == 32:
        kind = "float"
        header_size = 58
    else:
        errors.append("format tag %d, fmt size %d, bits %d: no layout of the export" % (tag, out["fmt_size"], bits))
        header_size = 44
    out["type"] = kind
    if kind == "float" and need(len(data) >= 58, "float layout shorter than 58 bytes"):
        out["extension_size"] = u16(36)
        need(out["extension_size"] == 0, "extension size %d" % out["extension_size"])
        need(data[38:42] == b"fact", "no fact chunk at 38")
        out["fact_size"] = u32(42)
        need(out["fact_size"] == 4, "fact size %d" % out["fact_size"])
        out["fact"] = u32(46)
    elif kind == "float":
        out.update(ok=False, errors=errors)
        return out
    out["header_size"] = header_size
    out["data_size_offset"] = header_size - 4
    need(data[header_size - 8:header_size - 4] == b"data", "no data chunk at %d" % (header_size - 8))
    out["data_size"] = u32(header_size - 4)
    need(out["data_size"] == len(data) - header_size,
         "data size %d, file holds %d bytes of samples" % (out["data_size"], len(data) - header_size))
    size = bits // 8
    need(out["channels"] >= 1, "no channels")
    need(out["block_align"] == out["channels"] * size,
         "block align %d, channels x bytes is %d" % (out["block_align"], out["channels"] * size))
    need(out["byte_rate"] == out["rate"] * size * out["channels"],
         "byte rate %d, rate x bytes x channels is %d" % (out["byte_rate"], out["rate"] * size * out["channels"]))
    align = max(1, out["channels"] * size)
    need(out["data_size"] % align == 0, "data size %d is no whole number of frames" % out["data_size"])
    out["samples"] = out["data_size"] // size
    out["frames"] = out["data_size"] // align
    if kind == "float":
        need(out["fact"] == out["frames"], "fact %d, frames %d" % (out["fact"], out["frames"]))
    if kind is not None and not errors:
        try:
            expected = header_bytes(kind, out["channels"], out["rate"], out["samples"])
            need(data[:header_size] == expected, "header differs from %s" % expected.hex())
        except Refused as r:
            errors.append("the export refuses this header: %s %d" % (r.what, r.value))
    out["data_sha256"] = hashlib.sha256(data[header_size:]).hexdigest()
    out["ok"] = not errors
    out["errors"] = errors
    return out


# ---------------------------------------------------------------- frames

def block_times(block):
    """Start and fixed-point interval of a block."""
    start = int(block["start"])
    fixed = int(block["interval_fixed"]) if "interval_fixed" in block else int(block["interval"]) << 16
    return start, fixed


def block_samples(block, channel):
    """(time, channel, payload) of each sample of a block, in sample order."""
    start, fixed = block_times(block)
    for n, x in enumerate(block["samples"]):
        yield start + ((n * fixed) >> 16), channel, to_float32(number(x))


def delivered(blocks, w0, to):
    """Indices of the blocks the read delivers (one pre-value before w0)."""
    starts = [int(b["start"]) for b in blocks]
    before = [s for s in starts if s < w0]
    low = max(before) if before else w0
    return [i for i, s in enumerate(starts) if low <= s <= to]


def channel_stream(blocks, picked, channel):
    """The channel's samples in buffer order (by time, stable), each as
    (time, channel, seq, payload, start of its block); lazy when the blocks
    follow one another."""
    ends = []
    for i in picked:
        start, fixed = block_times(blocks[i])
        count = len(blocks[i]["samples"])
        if count:
            ends.append((start, start + (((count - 1) * fixed) >> 16)))
    in_order = all(ends[k][1] <= ends[k + 1][0] for k in range(len(ends) - 1))

    def tagged():
        for i in picked:
            start = int(blocks[i]["start"])
            for t, c, x in block_samples(blocks[i], channel):
                yield t, c, x, start

    if in_order:
        return ((t, c, n, x, start) for n, (t, c, x, start) in enumerate(tagged()))
    values = sorted(tagged(), key=lambda v: v[0])
    return iter([(t, c, n, x, start) for n, (t, c, x, start) in enumerate(values)])


def frames_of(case, keep_frames=True, force_windows=False):
    kind = case.get("type", "float")
    if kind not in TYPES:
        raise Bad("unknown type %r" % (kind,))
    norm = case.get("normalization", 0)
    if norm not in (0, 1, 2, 3):
        raise Bad("normalization %r" % (norm,))
    rate = case.get("rate", 50000)
    if not isinstance(rate, int) or not 1 <= rate <= RATE_MAX:
        raise Refused("sample rate", rate)
    rows = case.get("rows", [])
    header_fields(kind, len(rows), rate, 0)
    interval = 10**9 // rate
    t_from, t_to = int(case["from"]), int(case["to"])
    w0 = t_from - interval
    ids = [int(r["id"]) for r in rows]
    if len(set(ids)) != len(ids):
        raise Bad("two rows with one channel ID")

    # ranges
    warnings = []
    ranges = [(number(r.get("range_min", 0)), number(r.get("range_max", 1))) for r in rows]
    measured_used = [False] * len(rows)
    if norm in (1, 2):
        measured = []
        for r in rows:
            m = r.get("measured")
            measured.append(None if m is None else (count_of(number(m[0])), count_of(number(m[1]))))
        if norm == 1:
            for i, m in enumerate(measured):
                if m is None:
                    warnings.append({"id": ids[i], "what": "not measured"})
                else:
                    ranges[i] = m
                    measured_used[i] = True
        else:
            got = [m for m in measured if m is not None]
            for i, m in enumerate(measured):
                if m is None:
                    warnings.append({"id": ids[i], "what": "not measured"})
            if got:
                low, high = DBL_MAX, -DBL_MAX
                for mn, mx in got:
                    low = mn if mn < low else low
                    high = mx if mx > high else high
                ranges = [(low, high)] * len(rows)
                measured_used = [True] * len(rows)
            else:
                warnings.append({"id": None, "what": "no measured range"})
    scales = [RowScale(kind, norm, mn, mx) for mn, mx in ranges]
    for i, s in enumerate(scales):
        if s.midpoint:
            warnings.append({"id": ids[i], "what": "midpoint"})

    # delivered samples per channel
    sources = [(ids[i], r.get("blocks", [])) for i, r in enumerate(rows)]
    for o in case.get("others", []):
        if int(o["channel"]) in ids:
            raise Bad("an \"others\" channel has a row")
        sources.append((int(o["channel"]), o.get("blocks", [])))
    picked = [delivered(blocks, w0, t_to) if w0 <= t_to else [] for _, blocks in sources]
    streams = [channel_stream(blocks, p, ch) for (ch, blocks), p in zip(sources, picked)]
    window_ends = sorted(int(t) for t in case.get("window_ends", []) if w0 <= int(t) < t_to)
    by_windows = w0 <= t_to and (force_windows or bool(window_ends))
    if by_windows:
        streams = [list(stream) for stream in streams]

    row_of = {ch: i for i, ch in enumerate(ids)}
    current = [s.sample(number(r.get("default", 0)), False) for s, r in zip(scales, rows)]
    data = bytearray()
    frames = []
    count = 0
    straddling = 0

    def emit(first_time, slot_end, times):
        nonlocal count, straddling
        frame = b"".join(current)
        data.extend(frame)
        count += 1
        if times[0] != times[1]:
            straddling += 1
        if keep_frames:
            frames.append({"time": first_time, "slot_end": slot_end,
                           "samples": [c.hex() for c in current]})

    def take(v):
        i = row_of.get(v[1])
        if i is not None:
            current[i] = scales[i].sample(v[3], True)

    if w0 <= t_to and not by_windows:
        merged = heapq.merge(*streams)
        pending = next(merged, None)
        while pending is not None and pending[0] <= t_to:
            t0 = pending[0]
            slot_end = t0 + interval - MIN_SLOT_GAP
            take(pending)
            last = t0
            pending = next(merged, None)
            while pending is not None and pending[0] <= slot_end:
                take(pending)
                last = pending[0]
                pending = next(merged, None)
            emit(t0, slot_end, (t0, last))
    elif by_windows:
        buffer = []
        handed = set()
        for hand_over in window_ends + [t_to]:
            new = []
            for stream in streams:
                for v in stream:
                    if v[4] <= hand_over and (v[1], v[2]) not in handed:
                        handed.add((v[1], v[2]))
                        new.append(v)
            buffer = sorted(buffer + new, key=lambda v: (v[0], v[1]))
            i = 0
            while i < len(buffer) and buffer[i][0] <= hand_over:
                t0 = buffer[i][0]
                slot_end = t0 + interval - MIN_SLOT_GAP
                take(buffer[i])
                last = t0
                i += 1
                while i < len(buffer) and buffer[i][0] <= slot_end:
                    take(buffer[i])
                    last = buffer[i][0]
                    i += 1
                emit(t0, slot_end, (t0, last))
            buffer = buffer[i:]

    samples = count * len(rows)
    header = header_bytes(kind, len(rows), rate, samples)
    out = {
        "type": kind, "normalization": norm, "rate": rate, "interval": interval,
        "bytes_per_sample": TYPES[kind][0], "channels": len(rows),
        "rows": [{"id": ids[i], "min": json_number(ranges[i][0]), "max": json_number(ranges[i][1]),
                  "min_bits": double_bits(ranges[i][0]), "max_bits": double_bits(ranges[i][1]),
                  "scale_bits": None if scales[i].scale is None else double_bits(scales[i].scale),
                  "offset_bits": None if scales[i].offset is None else double_bits(scales[i].offset),
                  "midpoint": scales[i].midpoint, "measured_used": measured_used[i],
                  "delivered": picked[i]} for i in range(len(rows))],
        "warnings": warnings, "frame_count": count, "sample_count": samples,
        "header_hex": header.hex(), "data_size": len(data),
        "data_sha256": hashlib.sha256(bytes(data)).hexdigest(), "straddling": straddling}
    if keep_frames:
        out["frames"] = frames
    return out, header + bytes(data)


# ---------------------------------------------------------------- command line

def main(argv):
    def say(obj):
        sys.stdout.write(json.dumps(obj) + "\n")

    if not argv or argv[0] not in ("header", "check", "frames"):
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    mode, rest = argv[0], argv[1:]
    try:
        if mode == "header":
            write = None
            if "--write" in rest:
                k = rest.index("--write")
                write = rest[k + 1]
                rest = rest[:k] + rest[k + 2:]
            kind, channels, rate = rest[0], int(rest[1]), int(rest[2])
            samples = int(rest[3]) if len(rest) > 3 else 0
            answer = header_answer(kind, channels, rate, samples)
            if write:
                with open(write, "wb") as f:
                    f.write(bytes.fromhex(answer["hex"]) + bytes(samples * TYPES[kind][0]))
            say(answer)
            return 0
        if mode == "check":
            with open(rest[0], "rb") as f:
                answer = check_bytes(f.read())
            say(answer)
            return 0 if answer["ok"] else 1
        wav = None
        keep = "--no-frames" not in rest
        rest = [a for a in rest if a != "--no-frames"]
        if "--wav" in rest:
            k = rest.index("--wav")
            wav = rest[k + 1]
            rest = rest[:k] + rest[k + 2:]
        if rest and rest[0] != "-":
            with open(rest[0], encoding="utf-8") as f:
                case = json.load(f)
        else:
            case = json.load(sys.stdin)
        answer, whole = frames_of(case, keep)
        if wav:
            with open(wav, "wb") as f:
                f.write(whole)
        say(answer)
        return 0
    except Refused as r:
        say({"refused": r.what, "value": r.value})
        return 1
    except (Bad, KeyError, IndexError, ValueError, TypeError) as e:
        say({"error": "%s: %s" % (type(e).__name__, e)})
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
