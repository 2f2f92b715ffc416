#!/usr/bin/env python3
"""Expected content of a TDM export (.tdm header and .tdx data) from a database dump.

Usage:
  tdm_expected.py expect --dump D.jsonl [--config NODE.xml] --from NS --to NS [--ids 1,2,..]
                         [--language 1|2] [--collate-locale NAME] [--head N]
      prints one JSON document: the pair the export must write, in the shape tdm_read.py
      prints (only the fields decided by the export's rules), or the failure it must end in.
  tdm_expected.py check --dump D.jsonl [--config NODE.xml] --from NS --to NS --tdm F.tdm
                        [--ids 1,2,..] [--language 1|2] [--collate-locale NAME] [--head N]
      reads F.tdm (and its .tdx) through tdm_read.py and compares: exit 0 when the pair holds
      what is expected, 1 with the first differences listed (channel, row, expected, got),
      2 for a bad command line or an unreadable dump or node.

Inputs:
  --dump     the JSON-lines dump of a database (layout of text_export_fixture in
             tests/generators/README.md): channel lines and value lines; block values carry
             their samples.
  --config   the settings node Converter/DIADEM as an XML file: its root is the node, the keys
             are attributes of its first child element "Parameter" (Mode, Interval,
             IntervalValue, IntervalUnit). Missing file option, element or keys: defaults
             (Equidistant, 1 minute, 1, "Sekunden").
  --from/--to  the export range, inclusive, in nanoseconds counted as the dump's times (from
             1979-12-30 00:00 UTC); "first"/"last" take the dump's database line.
  --ids      the read group's channel IDs in group order (duplicates kept); default every
             channel line of the dump.
  --language 1 English (default), 2 German: the unit text of a derived waveform x unit.
  --collate-locale  locale of the case-insensitive name order (default "C.UTF-8").
  --head N   each channel's "values" holds (check: compares) only its first N values; "rows"
             stays the full count (for long grids; tdm_read.py reads with the same limit).

Output of expect:
  {"ok": true, "mode": "equidistant" | "block",
   "settings": {"Interval", "IntervalValue", "IntervalUnit", "increment", "x_unit",
                "derived": bool (increment and unit derived from Interval),
                "warned": bool (the Warning of a derived increment is due)},
   "root": {"name", "properties": [{"name", "value"}]},
   "groups": [{"name", "properties": [...],
               "channels": [{"name", "properties": [{"name", "value"[, "bits"]}],
                             "absent": property names that must not be there,
                             "attributes": [ATTRIBUTE...] (the whole list, in order),
                             "datatype", "sequence", "rows", "values": [VALUE...]}]}],
   "notes": {"clamped": {"<group>/<channel>": samples saturated to the Int32 range}},
   "not_compared": [...]}
  or {"ok": false, "fails": reason} when the export must fail (nothing is written; check then
  passes only when F.tdm does not exist).
  VALUE and ATTRIBUTE as tdm_read.py prints them: doubles "%016x", floats "%08x" of their IEEE
  bits, integers, strings; a time as {"ns": nanoseconds since 1970-01-01 UTC}.

Not compared: the .tdm's namespace, version, documentation and exporter; the root's save time
(datetime) and any property besides name, description, title, author (root), name,
description (group), name, description, unit_string, datatype, minimum, maximum (channel);
instance ids; block layout; a time's fraction beyond its nanosecond rounding; NaN payloads
(a NaN matches any NaN). A property expected as "" may be absent (title, author, an empty
unit or description). A channel that holds the expected values with some rows written twice
is named with those rows ("repeated").

What the export gives (the rules followed, with the decided mends):
- Settings: Mode exactly "Block" is block mode, anything else equidistant. Interval is an
  ISO 8601 duration (or date-time: its count) else 1 minute. Equidistant mode with Interval
  <= 0 fails before any file is touched. IntervalValue (missing, or no 32-bit decimal
  integer: 1) and IntervalUnit (missing: "Sekunden") are stated as they are when their
  product (the unit one of the unit texts, English or German) equals Interval; otherwise both
  are derived from Interval ("derived" in the output): the first of hour, minute, second,
  millisecond, microsecond that divides it with a quotient of at most 1,000,000 (unit text
  in the given language), or, when none fits, Interval in seconds, unit "Second"/"Sekunden".
  A derived pair is a Warning ("warned") when the node held a readable IntervalValue or an
  IntervalUnit; missing keys alone are silent.
- Rows: one per group channel with a configuration, none for value types 11 and 13; an ID
  without a configuration fails the export. Value type 12 is taken as 3, 14 as 1. Sorted by
  name without regard to case (towlower, then the locale's collation), ties by signed ID.
  Data type: 7/16 -> 23 DT_STRING, 1/2 -> 3 DT_LONG, 3 -> 9 DT_FLOAT, others -> 10 DT_DOUBLE.
  "Minimum"/"Maximum" (the range) unless the type is 1, 7 or 16.
- Root "Keldrun TDM-Export" (name and description), empty title and author. Equidistant: one
  group "Group" ("Data for an equidistant export"), a channel per row (name, comment as
  description, unit) with wf_xname "Zeit", wf_xunit_string, wf_increment, wf_start_offset 0.0,
  wf_time_pref "absolute", wf_samples (long) and, for a channel with samples, wf_start_time.
  Block mode: per row a group "Group for channel NAME" (same description) with the value
  channel and "NAME_Timestamp" (same description, empty unit, DT_DATE); no attributes.
- Reads: each channel's last value before the read begin (a value of the read's type family
  takes the slot even when the read then drops it; values at that same time come too), then
  every value of the range. Type masks: equidistant 0x80F (bool, int64, float, double,
  block-time), block 0x882F (plus string, UTF-8 string). Block-bool values come as their
  transitions (bool samples at their own times, all of them, also past the range end); a
  UTF-8 text in equidistant mode is dropped; types the mask does not take are dropped.
- Equidistant: the read begins one Interval before the start. Per channel (the ID's first
  row) the grid holds, at every multiple g of Interval after the floor of its first value's
  time and before the later of the export end and its last value's time, the value last
  offered at or before g (block-time values sample by sample). A row is written at every grid
  point after the start and at or before the end that holds a copy of some channel; each row
  with a held value (its channel's latest copy) gets one sample. wf_start_time is a channel's
  first written grid time, wf_samples its sample count. Text rows stay empty.
- Block mode: every row reads its own channel from the start. A value wholly before the start
  (its time plus its block duration before the start) becomes the held value, a block value
  as its last value (below). The first value reaching the start writes the held value first
  (with its own time) when that value lies after the start. Block-time samples are written
  up to the end (also those before the start); other values whole. Every value gives one
  sample and one time stamp.
- Samples: Int32 rows: int64 saturated to +-2,147,483,647; bool 0/1; a float or double the
  low 32 bits of its rounded int64. Float rows: an unflagged float as it is, else the value's
  float (flagged NaN/INF 0, doubles clamped to the float range, NaN to -3.4028235e38). Double
  rows: flagged values their number (0 for NaN/INF), else the double, the float, the bool
  0/1, the int64 rounded. String rows: the text as UTF-8. A value of another kind than its
  row (text in a numeric row, number in a text row) gives its number or its text.
- Texts as a reader gets them back: cut at the first NUL (the library takes C strings),
  invalid UTF-8 decoded with one U+FFFD per maximal ill-formed part, and every character XML
  1.0 forbids (C0 controls but TAB, LF, CR; U+FFFE, U+FFFF; surrogates) as U+FFFD.

Readings taken where the rules leave room are marked "Reading:" in the code. Among them:
- A held block-time value is the block's last value: a float of the block's stored last value
  (taken as its last sample's number: the dump carries the samples, not the field), stamped
  one nanosecond before the block end (block time + block duration - 1 ns), not at its last
  sample's time; the block's state, Intermittent when its last sample is. The dump names no
  coding, so a block with tick-stamped samples also ends at block time + duration. A held
  block-bool value is likewise a bool of its last state at block time + duration - 1 ns, with
  the block's state (its read hands block-bool values over as transitions, so block mode
  does not meet one). A block without samples comes only from a stored record whose last
  value the dump does not carry: it is held as nothing.
"""
import argparse
import json
import locale
import math
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tdm_read  # noqa: E402
import text_export as tx  # noqa: E402

NS_S = 10**9
MINUTE = 60 * NS_S
EPOCH_TO_1970 = 3650 * 86400 * NS_S      # 1970-01-01 -> 1979-12-30, in ns
FLOAT_MAX = 3.4028234663852886e38
INT32_MAX = 2147483647
INT64_MAX = 2**63 - 1
UNUSABLE = 0x7000000
INTERMITTENT = 0x40000000

# Unit texts by language (German plural and singular), with their length in ns, in the display
# rule's order.
UNITS = [("Hour", "Stunden", "Stunde", 3600 * NS_S), ("Minute", "Minuten", "Minute", MINUTE),
         ("Second", "Sekunden", "Sekunde", NS_S), ("Millisecond", "Millisekunden", "Millisekunde", 10**6),
         ("Microsecond", "Mikrosekunden", "Mikrosekunde", 10**3)]
UNIT_NS = {text: ns for english, german, singular, ns in UNITS for text in (english, german, singular)}

MASK_EQUIDISTANT = 0x80F
MASK_BLOCK = 0x882F
TYPE_BITS = {1: 0x1, 2: 0x2, 3: 0x4, 4: 0x8, 5: 0x10, 7: 0x20, 8: 0x80, 10: 0x200, 11: 0x400,
             12: 0x800, 13: 0x1000, 14: 0x2000, 15: 0x4000, 16: 0x8000, 18: 0x10000,
             19: 0x20000, 20: 0x40000}
# The type family a value of a type counts in when the read looks for the value before begin.
FAMILIES = {}
for _types, _bits in (((1, 2, 3, 4, 11, 12, 13, 14, 19), 0x23C0F), ((5,), 0x10),
                      ((7, 16), 0x8020), ((15, 18), 0x14000)):
    for _type in _types:
        FAMILIES[_type] = _bits

DATATYPES = {23: ("DT_STRING", "string_sequence"), 3: ("DT_LONG", "long_sequence"),
             9: ("DT_FLOAT", "float_sequence"), 10: ("DT_DOUBLE", "double_sequence"),
             30: ("DT_DATE", "time_sequence")}

NOT_COMPARED = [
    "namespace, version, documentation and exporter of the .tdm",
    "root datetime (save time) and properties beyond name, description, title, author",
    "group properties beyond name, description",
    "channel properties beyond name, description, unit_string, datatype, minimum, maximum",
    "instance ids and the .tdx block layout",
    "time fractions beyond their nanosecond rounding",
    "NaN payloads (a NaN matches any NaN)",
]


class Failure(Exception):
    """The export must fail: nothing is written."""


# ---------------------------------------------------------------- numbers and texts

def double_hex(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def float_hex(x):
    return "%08x" % struct.unpack("<I", struct.pack("<f", x))[0]


def int_to_float32(n):
    """An integer rounded once to the nearest float (ties to even)."""
    magnitude = abs(n)
    length = magnitude.bit_length()
    if length > 24:
        shift = length - 24
        q, r = divmod(magnitude, 1 << shift)
        half = 1 << (shift - 1)
        if r > half or (r == half and q & 1):
            q += 1
        magnitude = q << shift
    return float(-magnitude if n < 0 else magnitude)


def double_to_float_sat(x):
    if math.isnan(x):
        return -FLOAT_MAX
    return max(-FLOAT_MAX, min(FLOAT_MAX, x))


def round_even_sat(x, limit):
    """DoubleToInt64Sat, DoubleToInt32Sat: nearest, ties to even, within +-limit, NaN limit."""
    if math.isnan(x):
        return limit
    if math.isinf(x):
        return limit if x > 0 else -limit
    return max(-limit, min(limit, round(x)))


def low32(n):
    n &= 0xFFFFFFFF
    return n - (1 << 32) if n & 0x80000000 else n


def sat32(n):
    return max(-INT32_MAX, min(INT32_MAX, n))


def xml_clean(text):
    """What a reader gets back of a text the library wrote: cut at NUL, forbidden as U+FFFD."""
    # Reading: the library's calls take C strings, so a text ends at its first NUL.
    text = text.split("\0", 1)[0]
    out = []
    for c in text:
        o = ord(c)
        if (o < 0x20 and c not in "\t\n\r") or o in (0xFFFE, 0xFFFF) or 0xD800 <= o <= 0xDFFF:
            out.append("\ufffd")
        else:
            out.append(c)
    return "".join(out)


def text_of(item):
    # Reading: bytes that are not UTF-8 decode with one U+FFFD per maximal ill-formed part.
    return tx.text_of(item)


# ---------------------------------------------------------------- settings

class Settings:
    def __init__(self):
        self.block = False
        self.interval = MINUTE
        self.interval_value = 1
        self.interval_unit = "Sekunden"
        self.increment = 1.0
        self.x_unit = "Sekunden"
        self.derived = False
        self.warned = False

    def json(self):
        return {"Mode": "Block" if self.block else "Equidistant", "Interval": self.interval,
                "IntervalValue": self.interval_value, "IntervalUnit": self.interval_unit,
                "increment": self.increment, "x_unit": self.x_unit, "derived": self.derived,
                "warned": self.warned}


def display_unit(interval, language):
    """(value, unit text) by the dialog's rule, or None when no unit fits; in German a value of 1
    takes the singular."""
    for english, german, singular, ns in UNITS:
        if interval > 0 and interval % ns == 0 and interval // ns <= 1000000:
            value = interval // ns
            return value, english if language == 1 else singular if value == 1 else german
    return None


def read_settings(node_text, language=1):
    s = Settings()
    root = ElementTree.fromstring(node_text) if node_text else ElementTree.Element("DIADEM")
    element = root.find("Parameter")
    attributes = element.attrib if element is not None else {}
    s.block = attributes.get("Mode", "Equidistant") == "Block"
    text = attributes.get("Interval")
    parsed = tx.parse_time_text(text) if text is not None else None
    s.interval = MINUTE if parsed is None else parsed
    value_text = attributes.get("IntervalValue")
    value_ok = value_text is not None and tx.INT_RE.match(value_text) is not None and \
        -2**31 <= int(value_text) < 2**31
    s.interval_value = int(value_text) if value_ok else 1
    s.interval_unit = attributes.get("IntervalUnit", "Sekunden")
    if not s.block and s.interval <= 0:
        raise Failure("Interval %d ns in equidistant mode" % s.interval)
    unit_ns = UNIT_NS.get(s.interval_unit)
    consistent = unit_ns is not None and s.interval_value * unit_ns == s.interval
    if consistent:
        s.increment, s.x_unit = float(s.interval_value), s.interval_unit
    else:
        s.derived = True
        s.warned = value_ok or "IntervalUnit" in attributes
        shown = display_unit(s.interval, language)
        if shown is None:
            s.increment = s.interval / NS_S
            s.x_unit = "Second" if language == 1 else "Sekunden"
        else:
            s.increment, s.x_unit = float(shown[0]), shown[1]
    return s


# ---------------------------------------------------------------- the dump

class Value:
    """One value of the dump (block samples as Values)."""

    def __init__(self, item):
        self.type = int(item.get("type", 0))
        self.kind = int(item["kind"]) if isinstance(item.get("kind"), int) else \
            int(item.get("value_kind", 1))
        self.state = int(item.get("state", 0))
        self.channel = int(item.get("channel", 0))
        time = item.get("time", 0)
        self.time = int(time["ns"]) if isinstance(time, dict) else int(time)
        number = item.get("number", 0)
        if self.type in (1, 2):
            self.number = int(number) if not isinstance(number, str) else int(float(number))
        else:
            self.number = tx.double_of(number)
        self.mean = tx.double_of(item.get("mean", 0))
        self.text = text_of(item.get("text")) if "text" in item else ""
        self.samples = [Value(s) for s in item.get("samples", [])]
        self.duration = int((item.get("block") or {}).get("duration_ns", 0))
        self.lines = (item.get("spectrum") or {}).get("lines") or []
        self.coding = (item.get("spectrum") or {}).get("coding", "mp")

    def copy(self, vtype, number=None, state=None):
        c = Value.__new__(Value)
        c.__dict__.update(self.__dict__)
        if vtype is not None:
            c.type = vtype
        if number is not None:
            c.number = number
        if state is not None:
            c.state = state
        return c

    def unusable(self):
        return bool(self.state & UNUSABLE)


def is_value_line(item):
    kind = item.get("kind")
    return kind == "value" or (isinstance(kind, int) and "channel" in item and "type" in item)


class Dump:
    def __init__(self, lines):
        self.info = next((item for item in lines if item.get("kind") == "database"), {})
        self.channels = [item for item in lines if item.get("kind") == "channel"]
        self.values = {}
        for item in lines:
            if is_value_line(item):
                v = Value(item)
                self.values.setdefault(v.channel, []).append(v)
        for values in self.values.values():
            values.sort(key=lambda v: v.time)          # stable: dump order within a time

    @staticmethod
    def load(path):
        with open(path, encoding="utf-8") as handle:
            return Dump([json.loads(line) for line in handle if line.strip()])

    def time_word(self, word):
        if word in ("first", "last"):
            item = self.info.get(word, 0)
            return int(item["ns"]) if isinstance(item, dict) else int(item)
        return int(word)


# ---------------------------------------------------------------- rows

class Row:
    def __init__(self, channel):
        self.id = int(channel["id"])
        self.name = text_of(channel.get("name"))
        self.unit = text_of(channel.get("unit"))
        self.comment = text_of(channel.get("comment"))
        stored = int(channel.get("value_type", 3))
        self.sample_type = {12: 3, 14: 1}.get(stored, stored)
        self.range_min = tx.double_of(channel.get("range_min", 0))
        self.range_max = tx.double_of(channel.get("range_max", 1))

    def data_type(self):
        if self.sample_type in (7, 16):
            return 23
        if self.sample_type in (1, 2):
            return 3
        if self.sample_type == 3:
            return 9
        return 10

    def has_range(self):
        return self.sample_type not in (1, 7, 11, 16)


def build_rows(dump, ids, locale_name):
    configs = {}
    for channel in dump.channels:
        configs.setdefault(int(channel["id"]), channel)
    chosen = []
    if ids is None:
        chosen = list(dump.channels)
    else:
        for ident in ids:
            if ident not in configs:
                # Reading: a group channel the database has no configuration for is the short
                # list that fails the export.
                raise Failure("channel %d has no configuration" % ident)
            chosen.append(configs[ident])
    rows = [Row(c) for c in chosen if int(c.get("value_type", 3)) not in (11, 13)]
    key, restore = tx.collation_key(locale_name)
    try:
        rows.sort(key=lambda row: (key(row.name), row.id))
    finally:
        restore()
    return rows


# ---------------------------------------------------------------- reads

def largest_line(v):
    magnitudes = [float(line[1]) for line in v.lines]
    if v.coding != "phase" and magnitudes:
        return max(magnitudes)
    return max([float(line[2]) for line in v.lines], default=0.0)


def admitted(v, mask):
    """The values the group's buffer lists for one value of the read."""
    if mask & TYPE_BITS.get(v.type, 0):
        return [v]
    derived_state = (v.state & ~0x1) | 0x100
    if v.type == 14 and mask & 0x1:
        # Reading: every transition, also those past the read's end (only the start is gated).
        return list(v.samples)
    if v.type == 16 and mask & 0x20:
        return [v.copy(vtype=7)]
    if v.type == 13 and mask & 0x4:
        return [v.copy(vtype=3, number=tx.to_float32(largest_line(v)), state=derived_state)]
    return []


def delivered(dump, channel, mask, begin, end):
    """A channel's values as the export's reads hand them over, in arrival order."""
    if begin > end:
        return []
    values = dump.values.get(channel, [])
    # Reading: the value before begin is the last of the read's type family, even one the
    # buffer then drops; values at its time come too. The read is one window: a block
    # reaching past a window end that lies on the grid is not modelled.
    family = [v for v in values if v.time < begin and mask & FAMILIES.get(v.type, 0)]
    pre_time = family[-1].time if family else begin
    out = []
    for v in values:
        if pre_time <= v.time <= end:
            out.extend(admitted(v, mask))
    return out


# ---------------------------------------------------------------- samples

def sample_of(row, v):
    """(sample, clamped) of one value collected for a row."""
    data_type = row.data_type()
    # Reading: values of the row's own kind follow the sample table (texts through their
    # UTF-8 form); a value of the other kind gives its number or its display text.
    if data_type == 23:
        if v.type in (7, 16):
            return v.text, False
        return display_text(v), False
    if v.type in (7, 16):
        number = number_of_text(v.text)
        if data_type == 3:
            return round_even_sat(number, INT32_MAX), False
        if data_type == 9:
            return tx.to_float32(double_to_float_sat(number)), False
        return number, False
    if data_type == 3:
        if v.type == 2:
            return sat32(v.number), sat32(v.number) != v.number
        if v.type == 1:
            return 1 if v.number else 0, False
        return low32(int64_of(v)), False
    if data_type == 9:
        if v.type == 3 and not v.unusable():
            return v.number, False
        return float_of(v), False
    return double_of(v), False


def number_of_text(text):
    # StrToFloatDef with the decimal point; a text that is no number gives 0.
    if re.match(r"^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$", text):
        x = float(text)
        return max(-1.7976931348623157e308, min(1.7976931348623157e308, x))
    return 0.0


def display_text(v):
    if v.type == 1:
        return "TRUE" if v.number else "FALSE"
    if v.type == 2:
        return str(v.number)
    if v.type == 3:
        return "%.7g" % v.number
    return "%.15g" % v.number


def number_reading(v, integer):
    """A bool 0 or 1 (a mean its fraction), an int64 through integer, a float or double its
    number, 0 for a flagged NaN or INF."""
    # Reading: a flagged finite number keeps its value, as GetDouble gives it.
    if v.type == 1:
        return tx.to_float32(v.mean) if v.kind == 2 else float(1 if v.number else 0)
    if v.type == 2:
        return integer(v.number)
    x = v.number
    if v.unusable() and (math.isnan(x) or math.isinf(x)):
        return 0.0
    return x


def int64_of(v):
    """GetInt64."""
    if v.type in (1, 2):
        return int(v.number)
    return round_even_sat(number_reading(v, int), INT64_MAX)


def float_of(v):
    """GetFloat."""
    x = number_reading(v, int_to_float32)
    return x if v.type in (1, 2, 3) else tx.to_float32(double_to_float_sat(x))


def double_of(v):
    """The sample of a Double row: GetDouble."""
    return number_reading(v, float)


def encode(data_type, sample):
    if data_type == 3:
        return sample
    if data_type == 9:
        return float_hex(sample)
    if data_type == 10:
        return double_hex(sample)
    if data_type == 23:
        return xml_clean(sample)
    return {"ns": sample + EPOCH_TO_1970}


# ---------------------------------------------------------------- the two modes

def grid_runs(items, interval, end):
    """Per-channel grid copies as runs (first g, last g, value), and the value last offered."""
    runs = []
    grid, held = None, None

    def emit(limit):
        nonlocal grid
        d = limit - grid
        if d > interval:
            n = (d - 1) // interval
            runs.append((grid + interval, grid + n * interval, held))
            grid += n * interval

    for v in items:
        if grid is None:
            grid, held = v.time // interval * interval, v
            continue
        emit(v.time)
        held = v
    if grid is not None:
        emit(end)
    return runs


def equidistant(dump, rows, settings, start, end, head=None):
    interval = settings.interval
    begin = start - interval
    channel_runs = {}
    for row in rows:
        if row.id in channel_runs:
            continue
        items = []
        for v in delivered(dump, row.id, MASK_EQUIDISTANT, begin, end):
            items.extend(v.samples if v.type == 12 else [v])
        channel_runs[row.id] = grid_runs(items, interval, end)
    # Rows stand at the grid points after the start, up to the end, that hold a copy of some
    # channel: every channel is filled to its last point before the end, so they are one span.
    first_points = [r[0][0] for r in channel_runs.values() if r]
    last_points = [r[-1][1] for r in channel_runs.values() if r]
    low = max(min(first_points, default=0), start // interval * interval + interval)
    high = min(max(last_points, default=0), end)
    owner = {}
    for position, row in enumerate(rows):
        owner.setdefault(row.id, position)
    channels = []
    for position, row in enumerate(rows):
        data_type = row.data_type()
        samples, first_time, clamped, total = [], None, 0, 0
        runs = channel_runs[row.id] if owner[row.id] == position else []
        if runs:
            # A row without a copy at a point keeps its latest copy (only the end row can).
            spans = list(runs)
            spans.append((runs[-1][1] + interval, high, runs[-1][2]))
            for first, last, v in spans:
                first, last = max(first, low), min(last, high)
                if first > last:
                    continue
                count = (last - first) // interval + 1
                sample, was_clamped = sample_of(row, v)
                clamped += count if was_clamped else 0
                total += count
                room = count if head is None else max(0, min(count, head - len(samples)))
                samples.extend([encode(data_type, sample)] * room)
                if first_time is None:
                    first_time = first
        attributes = [
            {"name": "wf_xname", "type": "string", "value": "Zeit"},
            {"name": "wf_xunit_string", "type": "string", "value": xml_clean(settings.x_unit)},
            {"name": "wf_increment", "type": "double", "bits": double_hex(settings.increment)},
            {"name": "wf_start_offset", "type": "double", "bits": double_hex(0.0)},
            {"name": "wf_time_pref", "type": "string", "value": "absolute"},
            {"name": "wf_samples", "type": "long", "int": total},
        ]
        if first_time is not None:
            attributes.append({"name": "wf_start_time", "type": "time",
                               "time": {"ns": first_time + EPOCH_TO_1970}})
        channels.append(channel_entry(row, row.name, row.comment, row.unit, data_type,
                                      row.has_range(), attributes, samples, clamped, total))
    group = {"name": "Group", "properties": [
        {"name": "name", "value": "Group"},
        {"name": "description", "value": "Data for an equidistant export"}],
        "channels": channels}
    return [group]


def block_last_value(v):
    """The last value a block-time or block-bool value hands out: the block's last value, one
    nanosecond before the block end; None for a block without samples."""
    # Reading: the stored last value is the last sample's number; the end is time + duration.
    if not v.samples:
        return None
    last = v.samples[-1]
    if v.type == 12:
        # The block's flag bits 0 and 1 are what make its last sample Intermittent.
        state = (((v.state | (last.state & INTERMITTENT)) & ~0x1) | 0x100)
        held = last.copy(vtype=3, number=tx.to_float32(last.number), state=state)
    else:
        held = last.copy(vtype=1, number=1 if last.number else 0, state=v.state & ~0x101)
    held.kind = 1
    held.time = v.time + v.duration - 1
    return held


def block_samples(dump, row, start, end):
    """(time, value) of every sample a row collects in block mode."""
    out, held, started = [], None, False
    for v in delivered(dump, row.id, MASK_BLOCK, start, end):
        duration = v.duration if v.type in (12, 14) else 0
        if v.time + duration < start:
            held = block_last_value(v) if v.type in (12, 14) else v
            continue
        if not started:
            if v.time > start and held is not None:
                out.append(held)
            started = True
        if v.type == 12:
            out.extend(s for s in v.samples if s.time <= end)
        else:
            out.append(v)
    return out


def block(dump, rows, start, end):
    groups = []
    for row in rows:
        data_type = row.data_type()
        collected = block_samples(dump, row, start, end)
        samples, clamped = [], 0
        for v in collected:
            sample, was_clamped = sample_of(row, v)
            clamped += was_clamped
            samples.append(encode(data_type, sample))
        times = [encode(30, v.time) for v in collected]
        name = "Group for channel " + row.name
        stamp_name = row.name + "_Timestamp"
        groups.append({"name": name, "properties": [
            {"name": "name", "value": xml_clean(name)},
            {"name": "description", "value": xml_clean(name)}], "channels": [
            channel_entry(row, row.name, row.comment, row.unit, data_type, row.has_range(), [],
                          samples, clamped),
            channel_entry(row, stamp_name, stamp_name, "", 30, False, [], times, 0)]})
    return groups


def channel_entry(row, name, description, unit, data_type, ranged, attributes, values, clamped,
                  rows=None):
    datatype, sequence = DATATYPES[data_type]
    properties = [{"name": "name", "value": xml_clean(name)},
                  {"name": "description", "value": xml_clean(description)},
                  {"name": "unit_string", "value": xml_clean(unit)},
                  {"name": "datatype", "value": datatype}]
    absent = []
    if ranged:
        properties.append({"name": "minimum", "bits": double_hex(row.range_min)})
        properties.append({"name": "maximum", "bits": double_hex(row.range_max)})
    else:
        absent = ["minimum", "maximum"]
    return {"name": xml_clean(name), "properties": properties, "absent": absent,
            "attributes": attributes, "datatype": datatype, "sequence": sequence,
            "rows": len(values) if rows is None else rows, "values": values,
            "clamped": clamped}


def expect(dump, node_text, start, end, ids=None, language=1, locale_name="C.UTF-8",
           head=None):
    """The expected pair as a JSON-ready dict (with head, each channel's first head values)."""
    try:
        settings = read_settings(node_text, language)
        rows = build_rows(dump, ids, locale_name)
    except Failure as failure:
        return {"ok": False, "fails": str(failure)}
    if settings.block:
        groups = block(dump, rows, start, end)
        for channel in (c for g in groups for c in g["channels"]):
            channel["values"] = channel["values"][:head]
    else:
        groups = equidistant(dump, rows, settings, start, end, head)
    clamped = {}
    for group in groups:
        for channel in group["channels"]:
            count = channel.pop("clamped")
            if count:
                clamped["%s/%s" % (group["name"], channel["name"])] = count
    root_properties = [{"name": "name", "value": "Keldrun TDM-Export"},
                       {"name": "description", "value": "Keldrun TDM-Export"},
                       {"name": "title", "value": ""}, {"name": "author", "value": ""}]
    return {"ok": True, "mode": "block" if settings.block else "equidistant",
            "settings": settings.json(),
            "root": {"name": "Keldrun TDM-Export", "properties": root_properties},
            "groups": groups, "notes": {"clamped": clamped}, "not_compared": NOT_COMPARED}


# ---------------------------------------------------------------- comparing with a pair

def same_bits(expected, got, width):
    if expected == got:
        return True
    try:
        x = int(expected, 16)
        y = int(got, 16)
    except (TypeError, ValueError):
        return False
    if width == 64:
        nan = lambda b: (b >> 52) & 0x7FF == 0x7FF and b & ((1 << 52) - 1)  # noqa: E731
    else:
        nan = lambda b: (b >> 23) & 0xFF == 0xFF and b & ((1 << 23) - 1)  # noqa: E731
    return bool(nan(x) and nan(y))


def same_value(sequence, expected, got):
    if sequence == "double_sequence":
        return same_bits(expected, got, 64)
    if sequence == "float_sequence":
        return same_bits(expected, got, 32)
    if sequence == "time_sequence":
        return isinstance(got, dict) and got.get("ns") == expected["ns"]
    return expected == got


def property_of(entry, name):
    """A property of a tdm_read entry by name without regard to case, or None."""
    for prop in entry.get("properties", []):
        if prop["name"].lower() == name:
            return prop
    return None


def same_attribute(expected, got):
    if expected["name"] != got.get("name") or expected["type"] != got.get("type"):
        return False
    if "bits" in expected:
        return same_bits(expected["bits"], got.get("bits"), 64)
    if "int" in expected:
        return got.get("int") == expected["int"]
    if "time" in expected:
        return (got.get("time") or {}).get("ns") == expected["time"]["ns"]
    return got.get("value") == expected["value"]


class Differences:
    def __init__(self, limit=20):
        self.lines, self.limit, self.count = [], limit, 0

    def add(self, where, row, expected, got):
        self.count += 1
        if len(self.lines) < self.limit:
            self.lines.append("%s: row %s: expected %s, got %s" % (
                where, row, json.dumps(expected, ensure_ascii=False),
                json.dumps(got, ensure_ascii=False)))


def compare_properties(where, expected, got, differences):
    for prop in expected["properties"]:
        found = property_of(got, prop["name"])
        if "bits" in prop:
            if found is None or not same_bits(prop["bits"], found.get("bits"), 64):
                differences.add(where, prop["name"], prop["bits"],
                                found.get("bits") if found else None)
        else:
            value = found["value"] if found is not None else ""
            if value != prop["value"]:
                differences.add(where, prop["name"], prop["value"],
                                found["value"] if found else None)
    for name in expected.get("absent", []):
        found = property_of(got, name)
        if found is not None:
            differences.add(where, name, None, found.get("value"))
        for attribute in got.get("attributes", []):
            if attribute["name"].lower() == name:
                differences.add(where, name, None, attribute)


def repeated_rows(sequence, values, got_values):
    """The rows a pair holds twice in a row when it is otherwise as expected, else [] (a
    repeat among equal values counts at the last of them)."""
    if len(got_values) <= len(values):
        return []
    position, repeated = 0, []
    for got in got_values:
        if position < len(values) and same_value(sequence, values[position], got):
            position += 1
        elif position and same_value(sequence, values[position - 1], got):
            repeated.append(position - 1)
        else:
            return []
    return repeated if position == len(values) else []


def compare_channel(where, expected, got, head, differences):
    compare_properties(where, expected, got, differences)
    if got.get("sequence") != expected["sequence"]:
        differences.add(where, "sequence", expected["sequence"], got.get("sequence"))
        return
    attributes = got.get("attributes", [])
    names = [a["name"] for a in expected["attributes"]]
    if [a.get("name") for a in attributes] != names:
        differences.add(where, "attributes", names, [a.get("name") for a in attributes])
    else:
        for exp, found in zip(expected["attributes"], attributes):
            if not same_attribute(exp, found):
                differences.add(where, exp["name"], exp, found)
    if got.get("rows") != expected["rows"]:
        differences.add(where, "rows", expected["rows"], got.get("rows"))
    values = expected["values"] if head is None else expected["values"][:head]
    got_values = got.get("values", [])
    repeated = repeated_rows(expected["sequence"], values, got_values)
    if repeated:
        differences.add(where, "repeated", "each row once",
                        "%d rows written again, the first at rows %s" % (
                            len(repeated), sorted(set(repeated))[:10]))
    for index, value in enumerate(values):
        if index >= len(got_values):
            differences.add(where, index, value, None)
            break
        if not same_value(expected["sequence"], value, got_values[index]):
            differences.add(where, index, value, got_values[index])


def compare(expected, got, head=None):
    """The differences between an expected pair and tdm_read's answer, as text lines."""
    differences = Differences()
    if not got.get("ok"):
        differences.add("pair", "-", "a readable pair", "%s: %s" % (got.get("kind"),
                                                                     got.get("error")))
        return differences
    compare_properties("root", expected["root"], got["root"], differences)
    groups = got.get("groups", [])
    if len(groups) != len(expected["groups"]):
        differences.add("groups", "count", [g["name"] for g in expected["groups"]],
                        [g.get("name") for g in groups])
    for gi, (exp_group, got_group) in enumerate(zip(expected["groups"], groups)):
        where = "group %d %r" % (gi, exp_group["name"])
        compare_properties(where, exp_group, got_group, differences)
        channels = got_group.get("channels", [])
        if len(channels) != len(exp_group["channels"]):
            differences.add(where, "channel count", [c["name"] for c in exp_group["channels"]],
                            [c.get("name") for c in channels])
        for ci, (exp_channel, got_channel) in enumerate(zip(exp_group["channels"], channels)):
            compare_channel("%s channel %d %r" % (where, ci, exp_channel["name"]), exp_channel,
                            got_channel, head, differences)
    return differences


# ---------------------------------------------------------------- command line

def parse_ids(text):
    return [int(word) for word in text.split(",") if word.strip()]


def arguments(argv):
    parser = argparse.ArgumentParser(prog="tdm_expected.py")
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("expect", "check"):
        sub = commands.add_parser(name)
        sub.add_argument("--dump", required=True)
        sub.add_argument("--config")
        sub.add_argument("--from", dest="start", required=True)
        sub.add_argument("--to", dest="end", required=True)
        sub.add_argument("--ids", type=parse_ids)
        sub.add_argument("--language", type=int, choices=(1, 2), default=1)
        sub.add_argument("--collate-locale", default="C.UTF-8")
        sub.add_argument("--head", type=int)
        if name == "check":
            sub.add_argument("--tdm", required=True)
    return parser.parse_args(argv)


def main(argv):
    args = arguments(argv[1:])
    try:
        dump = Dump.load(args.dump)
        node_text = None
        if args.config:
            with open(args.config, encoding="utf-8") as handle:
                node_text = handle.read()
            ElementTree.fromstring(node_text)
        start, end = dump.time_word(args.start), dump.time_word(args.end)
        expected = expect(dump, node_text, start, end, args.ids, args.language,
                          args.collate_locale, args.head)
    except (OSError, ValueError, KeyError, ElementTree.ParseError, locale.Error) as failure:
        sys.stderr.write("tdm_expected.py: %s\n" % failure)
        return 2
    if args.command == "expect":
        sys.stdout.buffer.write(json.dumps(expected, ensure_ascii=False).encode("utf-8") + b"\n")
        return 0
    if not expected["ok"]:
        if os.path.exists(args.tdm):
            print("the export must fail (%s), yet %s exists" % (expected["fails"], args.tdm))
            return 1
        return 0
    got = tdm_read.read_or_error(args.tdm, head=args.head)
    differences = compare(expected, got, args.head)
    if differences.count:
        print("%d differences; the first:" % differences.count)
        for line in differences.lines:
            print(line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
