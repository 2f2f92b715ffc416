#!/usr/bin/env python3
"""Reference for a whole CSV, plain-text or XML export: the driver's preparation,
the read loop's value preparation and the line assembly, over the values of a
database dump.

Usage: text_export_run.py CASE.json [--out FILE]
       text_export_run.py --cases CASES.json     (one JSON answer line per case)

A case is one JSON object:
  "dump"        path of the database's JSON-lines dump (the layout of the
                text-export fixture program, tests/generators/README.md), or
  "lines"       the dump's objects inline (a list)
  "destination" the destination path the conversion built (default "out.csv")
  "type"        "csv" | "ascii" | "xml" | null (the caller's flag, as in
                text_export.py; default "csv")
  "node"        XML text of the Converter/ASCII node (default: empty node)
  "settings"    record fields overriding the node's result (text_export.py)
  "begin", "end" the range (times as text_export.py reads them; default the
                dump's first and last stored time, zone and DST 0)
  "now"         the Export time of the file header (default 0)
  "install_dir" the schema folder of the XML header (default "")
  "system", "local_zone", "language", "catalogue", "collate_locale" as in
                text_export.py
  "windows"     optional: per section a list of window ends (absolute ns
                since the epoch) after which the loop wrote; only the
                last-value thinning of the mean buffer depends on them; by
                default one pass per section
  "literal_first_interval" true: a new channel entry's end 0 joins the
                interval after it, as the interval rules read (see below)
  "literal_grid_start" true: the grid point starts on the grid (see below)
  "literal_bool_blocks" true: Block mode reads block-bool values as single
                samples, as the read's value-type mask gives them (see below)
  "gap_guard"   false: Equidistant gap lines before the export begin are
                written, as the line assembly reads (see below); default
                true
  "literal_section_end" true: an Equidistant section ends with the lines of
                its last window, as the read loop reads (see below)
With --out the file's bytes go to FILE; otherwise one JSON line:
  {"path": final path, "code": requested time-base code, "precalc": bool,
   "text": the file as text, "hex": its bytes}
or {"error": "..."} when the export makes no file (an Interval of zero or
below in Equidistant mode, a FileExt holding "/" or NUL).

Decisions of the export followed here: Adaptive mode always expands block
values after the time shift, then sorts; stored means are read only when
the database stores them and the interval fits their code (or code 7 of a
multi-part database), else raw values (code 1); MinMaxValues and MeanValue
act in Equidistant mode only; no file for an Equidistant Interval of zero or
below or a FileExt holding "/" or NUL.

Readings taken where the texts leave room:
  - A value line is one whose "kind" is "value" (its value kind then
    "value_kind", default 1) or an integer value kind with "type" and
    "channel"; block samples are value objects.
  - The database hands a window's values over in time order (stable, dump
    order within a time), pre-values first. A pre-value is, per channel, the
    last delivered value before the section start; only the first read of a
    section asks for them. Types outside the read's value-type mask are
    dropped, except block-bool values, which the group's buffer turns into
    their single bool samples (in Block mode see below).
  - Stored means (code H) are the database's mean records, one per channel
    and interval [g, g + T(H)) that received a value; a read delivers the
    mean, minimum, maximum and last value of each record whose stamp
    g + T - 1 lies in the window. The records are fed the raw values in time
    order: a block-time value whole, in pieces or sample by sample, a
    block-bool value whole when it lies strictly inside one interval, else
    transition by transition. A new record whose first value lies after g
    first gets, at g, the previous record's latest sample (the latest raw
    value before g instead when that record's state has a bit from 0x200 up),
    unless there is none or it is Intermittent; then the value is marked
    Incomplete, and the record's mean still divides by the whole interval
    (then limited to the record's minimum and maximum). No record lies after a channel's last value,
    nor in the intervals of a gap: only a database with more than one write
    group carries each value off an interval start into the next interval
    (the database object's optional "write_groups", default 1). The first
    read's pre-value of a channel is the last record that starts before the
    section start; when it ends in the section it is delivered only once.
    A multi-part database's code-7 read gets 15-minute records of the raw
    values formed in the same way (the database forms them from its minute
    means: equal within rounding, except for the Incomplete and carry
    details of the first interval).
  - Block samples after the flush limit: in Adaptive mode the line assembly
    takes only values not after the flush limit (the end of the window just
    read, in the time frame of the values); expanded samples after it wait in
    the interval buffer for the next pass and are sorted in with its values,
    and after the last window, whose end is the export end, they are never
    written. In Block mode every value of a window is written, a block's
    samples up to the export end (their counts after the time shift against
    end minus the origin); a block that reaches into the range keeps its
    samples before begin. A block-bool value's samples travel with the read
    of the block's own time. Block mode on the fast path (Absolute, no
    spectrum) writes the values in the order read, without sorting.
  - Mend: in Block mode block-bool values come whole and are written as the
    block writer handles them, cut at the export end like every block. The
    read's value-type mask has no block-bool bit, so that as written the
    group's buffer hands over their single bool samples, each written whole
    without a check against the end (a transition after the export end is
    written, one before begin is not); "literal_bool_blocks": true gives
    that reading.
  - The largest line of a spectrum is its largest magnitude, or its largest
    phase as given when it has no magnitudes.
  - Block statistics: the mean of a block or of a piece is the arithmetic
    mean of its samples.
  - Mend: the grid point starts 1 ns before the first grid point at or
    after begin, in the frame of the interval values (which stand at their
    interval's end minus 1 ns). As written it starts on the grid point, so
    that gap lines before a section's first value show grid points plus
    1 ns; "literal_grid_start": true gives that reading.
  - Mend: a gap line before the export begin is not written, as the line
    at a value's own time is not. As written, the gap lines after a
    pre-value (every read of a section starts with one per channel) fill
    the grid from that value up to begin: a channel idle for 5 h before
    begin gives 18,000 lines before it at 1 s.
  - Mend: a channel's first interval lies on the grid. As written, a new
    channel entry has the end 0, so that a first value in (0, Interval] of
    a File or Section time frame opens the interval [1, Interval] and the
    channel's intervals then stay 1 ns off the grid (lines 1 ns apart);
    "literal_first_interval": true in a case gives that reading. The mend
    keeps what the line assembly relies on: an interval value stands at its
    interval's end minus 1 ns and its line at the grid point; the seamless
    start E + 1 is meant for an interval that follows another, and in the
    absolute frame a fresh end 0 never meets it.
  - Mend: the lines of an Equidistant section stand at the grid points up to
    the range's last grid point (the last one at or before the end): once the
    section has written a line, gap lines follow at every grid point, across
    gaps and after the range's last value, through that point. A section that
    has written no line by then (no value, or only values read before the
    begin and no start value line) gets none, where the TDM export fills the
    grid after such values. When the section's first value lies in its first
    interval, the lines up to the range's last grid point are the grid rows of
    the TDM export (tdm_expected.py) of the same data and Interval, in count
    and times; an end on a grid point has its own line, for which the TDM
    export, filling the points before the end, has no row. When a value of the
    range lies after the range's last grid point (in the interval that the end
    cuts), one line more, at the next grid point, closes that interval: the
    one line past the end. A range of length 0 with a value at its begin
    closes the interval after the begin in the same way: one line at the next
    grid point (the value itself stands, 1 ns early, in the interval that ends
    at the begin; the line is a gap line). Values read before the begin make
    no line past the end. As written, the flush after the last window reaches
    only to the end, so the interval that the end cuts is never emitted, and
    gap lines come only before a later value: the lines stop at the last
    interval written, without that interval and the gap lines before it, and
    without the intervals at the end that only repeat the value before them
    (taken out of the list again, below). The mend flushes once more up to the
    end of the interval holding the section's last value read (a block-time
    value by its samples; not past the closing grid point), writes what that
    gives and then the gap lines through the closing grid point. A gap line
    after the last value holds what every gap line holds (the rows advanced).
    The interval past the end is an ordinary one: it holds the values read
    (none after the end) and what was carried into it; its results stand at
    its end, its mean holds the last value to that end; every channel's
    interval that ends there is flushed with it. "literal_section_end": true
    gives the lines as written.
  - The interval rules are followed as written, also where they surprise:
    with last values only (no MeanValue, no MinMaxValues) nothing is
    carried into the next interval; a later interval that only repeats the
    last value result before it is taken out of the list again.
  - Values compare as the line assembly compares them: equal readings and
    equal states; a text reads as the number it spells (else 0), a None
    value as its state without the low byte, a spectrum as its largest
    line, a block as its last sample. Mend: two texts compare as texts (by
    their readings, "a" and "b" would be equal, and OnlyChanges would drop
    the new text).
  - The Offline rule of the mean buffer for values within 2 s of the
    current time does not apply to stored data and is not modelled.
  - The Incomplete mark that a first interval gets before its first value
    survives that value (its mean covers the covered length only).
  - Interval means are exact (fractions), rounded once to double; the C++
    sums in 80 bits, so mean cells agree within mean_fraction.py's tolerance.
"""
import copy
import json
import math
import os
import re
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import text_export as tx  # noqa: E402
from text_export import Time, Value  # noqa: E402

NS_S = 10**9
MINUTE = 60 * NS_S
INTERVALS = {0: 1, 1: 1, 2: NS_S, 3: 10 * NS_S, 4: 30 * NS_S, 5: MINUTE, 6: 5 * MINUTE,
             7: 15 * MINUTE}

NO_MEAN = 0x4
OFFLINE = 0x2000
INCOMPLETE = 0x20000000
INTERMITTENT = 0x40000000
BIT31 = 0x80000000
BACKWARD = 1 << 32
FLOAT_MAX = 3.4028234663852886e38
DOUBLE_MAX = 1.7976931348623157e308

SAMPLE, MEAN, MINIMUM, MAXIMUM, LAST = 1, 2, 3, 4, 5


class ExportError(Exception):
    pass


# ---------------------------------------------------------------- values

def new_value(vtype, kind, state, channel, time, number=0.0, mean=0.0):
    v = Value({"type": vtype, "kind": kind, "state": state, "channel": channel})
    v.time = time
    if vtype == 2:
        v.number = int(number)
    elif vtype == 3:
        v.number = tx.to_float32(float(number))
    elif vtype == 1:
        v.number = 1 if number else 0
    else:
        v.number = float(number)
    v.mean = tx.to_float32(float(mean))
    v.samples, v.duration = [], 0
    return v


def is_value_line(item):
    kind = item.get("kind")
    return kind == "value" or (isinstance(kind, int) and "channel" in item and "type" in item)


def value_from_dump(item):
    if not isinstance(item.get("kind"), int):
        item = dict(item, kind=int(item.get("value_kind", 1)))
    v = Value(item)
    v.samples = [value_from_dump(s) for s in item.get("samples", [])]
    v.duration = int((item.get("block") or {}).get("duration_ns", 0))
    return v


def retimed(v, ns=None, duration=None, state=None, kind=None):
    """A copy with another time count (block samples follow), state or kind."""
    c = copy.copy(v)
    delta = 0
    if ns is not None:
        delta = ns - v.time.ns
        t = Time(ns, v.time.zone, v.time.dst, v.time.duration if duration is None else duration,
                 v.time.valid)
        c.time = t
    if state is not None:
        c.state = state & (2**64 - 1)
    if kind is not None:
        c.kind = kind
    if delta or duration is not None:
        c.samples = [retimed(s, s.time.ns + delta, duration) for s in v.samples]
    return c


def spectrum_max(v):
    """The float sample of a spectrum's largest line."""
    coding, _, lines = tx.spectrum_lines(v.spectrum or {})
    mags = [m for _, m, _ in lines]
    if coding != "phase" and mags:
        x = max(mags)
    else:
        x = max([p for _, _, p in lines], default=0.0)
    state = (v.state & ~0x1) | 0x100
    return new_value(3, SAMPLE, state, v.channel, v.time, x)


NUMBER_TEXT = re.compile(r"^\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*$")


def general_reading(v):
    """GetDouble of the types without a number of their own."""
    if v.type in (7, 16):
        return float(v.text) if NUMBER_TEXT.match(v.text) else 0.0
    if v.type == 11:
        return float(v.state & ~0xFF)
    if v.type == 13:
        return 0.0 if v.flagged() else spectrum_max(v).number
    if v.type == 12:
        return 0.0 if v.flagged() or not v.samples else v.samples[-1].number
    return v.general_double()


def numeric(v):
    """The number of a value as accumulators and comparisons read it."""
    if v.type in (1, 2, 3, 4) or v.flagged() and v.type not in (7, 16, 11, 13, 12):
        return v.number_reading()
    return general_reading(v)


def value_differs(a, b):
    """TPValue::Differs: type, payload, then state."""
    if a.type != b.type:
        return True
    if a.type in (1, 2):
        same = a.number == b.number
    elif a.type in (3, 4):
        x, y = a.number, b.number
        same = math.isnan(x) or math.isnan(y) or x == y
    elif a.type in (7, 16):
        same = a.text == b.text
    elif a.type == 11:
        same = True
    else:
        return True
    return not same or a.state != b.state


def differs(a, b):
    if a.type in (7, 16) and b.type in (7, 16):
        return a.text != b.text or a.state != b.state
    x, y = numeric(a), numeric(b)
    if math.isnan(x) or math.isnan(y):
        same = True
    else:
        same = x == y
    return (not same) or a.state != b.state


# ---------------------------------------------------------------- mean accumulator and buffer

def merge_state(a, v):
    low, high = a & 0xFFFFFFFF, a >> 32
    vlow, vhigh = v & 0xFFFFFFFF, v >> 32
    if not ((low | vlow) & 0x78002010) and not ((high | vhigh) & 0xFF000000):
        low = (low & 0xBFFFFFEF) | (vlow & 0xE7FFFF00)
        return (high | (vhigh & 0x00FFFFFF)) << 32 | low
    if low & INTERMITTENT:
        low |= INCOMPLETE
    if vlow & 0x10 and not (low & (INTERMITTENT | OFFLINE)):
        low = low | (vlow & 0xE7FFFF00) | 0x10
    else:
        low = (low & 0xBFFFFFEF) | (vlow & 0xE7FFFF00)
    high = high | (vhigh & 0x00FFFFFF)
    if low & OFFLINE:
        if not (vlow & OFFLINE):
            low |= BIT31
        elif not (vlow & BIT31):
            low &= ~BIT31
    ca, cv = (low >> 27) & 3, (vlow >> 27) & 3
    if cv > ca or (cv == ca and (vhigh >> 24) > (high >> 24)):
        low = (low & 0xE7FFFFFF) | (vlow & 0x18000000)
        high = (high & 0x00FFFFFF) | (vhigh & 0xFF000000)
    return (high << 32) | low


class Accumulator:
    def __init__(self):
        self.reset()

    def reset(self):
        self.code = 1
        self.source = 0
        self.count = 0
        self.sum = Fraction(0)
        self.minimum, self.maximum = DOUBLE_MAX, -DOUBLE_MAX
        self.state = 0
        self.last = 0.0
        self.last_time = Time(0)

    def type_check(self, v):
        if v.type != self.source:
            if self.source:
                self.state |= 0x4000
            self.source = v.type

    def add(self, v, source_interval, options):
        t = v.time.ns - source_interval + 1 if v.kind == MEAN else v.time.ns
        x = numeric(v)
        if v.kind in (0, SAMPLE, MEAN) or (v.kind == LAST and not options & 2):
            if self.count == 0:
                self.state = (v.state & 0x8) | 0x20 | (self.state & INCOMPLETE)
            elif self.count == 1:
                if self.last_time.ns == t and v.kind != LAST and t % INTERVALS.get(self.code, 1) == 0:
                    self.count = 0
                    self.state = (v.state & 0x8) | 0x20
                elif not self.state & 0x8:
                    self.state &= ~0x20
            elif self.count == 2:
                self.state &= ~0x20
        if v.kind == MINIMUM:
            if v.type == 11:
                return False
            if not x >= self.minimum:
                self.minimum = x
            return True
        if v.kind == MAXIMUM:
            if v.type == 11:
                return False
            if x > self.maximum:
                self.maximum = x
            return True
        if v.kind == LAST:
            if not options & 2:
                self.count += 1
                if v.type != 11:
                    self.type_check(v)
                if not v.state & 0x20:
                    self.state &= ~0x20
                self.state = merge_state(self.state, v.state)
                if v.type == self.source:
                    self.last_time = retimed(v, v.time.ns - source_interval + 1).time
            if v.type == 11:
                return False
            if options & 2:
                self.sum += (v.time.ns - self.last_time.ns) * Fraction(self.last)
            self.last = x
            lt = self.last_time if self.count else v.time
            self.last_time = Time(v.time.ns, lt.zone, lt.dst, v.time.duration, v.time.valid)
            return True
        if v.kind not in (SAMPLE, MEAN):
            return False
        if v.kind == MEAN and not v.state & 0x20:
            self.state &= ~0x20
        if v.type in (1, 2, 3, 4):
            if self.state & 0x10 and self.last_time.ns == t:
                self.state &= ~(OFFLINE | INTERMITTENT)
            if v.flagged() and v.kind != MEAN and (math.isnan(x) or math.isinf(x)):
                self.count += 1
                self.last_time = retimed(v, t).time
            else:
                self.count += 1
                if self.count == 1:
                    if v.kind == SAMPLE:
                        self.minimum = self.maximum = x
                    self.last_time = retimed(v, t).time
                else:
                    if v.kind == SAMPLE and options & 0xC:
                        if not x >= self.minimum:
                            self.minimum = x
                        if x > self.maximum:
                            self.maximum = x
                    if t < self.last_time.ns:
                        self.state |= BACKWARD
                    else:
                        if options & 2:
                            self.sum += (t - self.last_time.ns) * Fraction(self.last)
                        self.last_time = retimed(v, t).time
                self.last = x
            self.type_check(v)
            self.state = merge_state(self.state, v.state)
            return True
        if v.type == 11:
            if self.source != 11:
                if self.source:
                    self.state |= 0x4000
                else:
                    self.source = 11
            self.state = merge_state(self.state, v.state)
            if self.source == 11:
                self.last_time = retimed(v, t).time
            return True
        if v.type == 13:
            return self.add(spectrum_max(v), source_interval, 31)
        return False

    def mean(self, start, end):
        if self.count == 1:
            return self.last
        if self.state & (BACKWARD | INCOMPLETE | INTERMITTENT):
            if self.state & (BACKWARD | INTERMITTENT):
                m = self.last if self.last_time.ns == start else \
                    self.sum / (self.last_time.ns - start + 1)
            else:
                m = (self.sum + (end - self.last_time.ns + 1) * Fraction(self.last)) / (end - start + 1)
            return float(m)
        return float((self.sum + (end - self.last_time.ns + 1) * Fraction(self.last)) / (end - start + 1))

    def emit(self, kind, time, number, channel, options=0, start=0):
        src = self.source
        if kind == MEAN and self.count > 1 and self.state & (BACKWARD | INCOMPLETE | INTERMITTENT):
            if options & 8 and number > self.maximum:
                number = self.maximum
            if options & 4 and not number >= self.minimum:
                number = self.minimum
        number = max(-DOUBLE_MAX, min(DOUBLE_MAX, number)) if not math.isnan(number) else number
        numbered = (self.state & ~0x109) | 0x100
        plain = self.state & ~0x109
        if src in (4, 19):
            return new_value(4, kind, numbered, channel, time, number)
        if src in (3, 12, 13, 17):
            x = number if math.isnan(number) else max(-FLOAT_MAX, min(FLOAT_MAX, number))
            return new_value(3, kind, numbered, channel, time, x)
        if src == 2:
            x = 0 if math.isnan(number) else int(round(max(-2.0**63, min(2.0**63 - 1, number))))
            return new_value(2, kind, numbered, channel, time, x)
        if src in (1, 14):
            return new_value(1, kind, plain, channel, time, 1 if number >= 0.5 else 0, number)
        if src == 11:
            return new_value(11, kind, plain, channel, time)
        return new_value(1, kind, plain, channel, time, 1 if self.count > 0 else 0,
                         1.0 if self.count > 0 else 0.0)


def split_block(v, o, flags, cut, sink):
    """A block-time value for intervals of o: its statistics when it lies in one
    interval, else (when cut) those of its pieces between the multiples of o,
    else its samples one by one; every value made goes to sink."""
    t, d = v.time.ns, v.duration
    b = len(v.samples)
    s = ((v.state & ~INTERMITTENT) & ~0x1) | 0x100
    xs = [numeric(x) for x in v.samples]

    def made(kind, time_ns, x, state):
        return new_value(3, kind, state, v.channel, retimed(v, time_ns).time, x)
    if d <= o and t + d <= (trunc_div(t, o) + 1) * o and b:
        mean = sum(xs) / b
        if flags & 0x12:
            sink(made(MEAN, t, mean, s))
        if flags & 4:
            sink(made(MINIMUM, t, min(xs), s))
        if flags & 8:
            sink(made(MAXIMUM, t, max(xs), s))
        if flags & 0x12:
            sink(made(SAMPLE, t + d - 1, xs[-1], s | (v.state & INTERMITTENT)))
        return True
    if b and d > 0 and cut:
        p, e, h = t, t // o * o + o - 1, 0
        while p < t + d - 1:
            last = min(b - 1, ((e - t) * b) // d)
            if last >= h:
                if h < last:
                    piece = xs[h:last]
                    at = v.samples[h].time.ns
                    if flags & 0x12:
                        sink(made(MEAN, at, sum(piece) / len(piece), s))
                    if flags & 4:
                        sink(made(MINIMUM, at, min(piece), s))
                    if flags & 8:
                        sink(made(MAXIMUM, at, max(piece), s))
                if flags & 0x12 or last == h:
                    state = s | (v.state & INTERMITTENT if last >= b - 1 else 0)
                    sink(made(SAMPLE, v.samples[last].time.ns, xs[last], state))
            h, p, e = last + 1, e + 1, e + o
        return True
    for x in v.samples:
        sink(x)
    return True


class Entry:
    def __init__(self):
        self.acc = Accumulator()
        self.start = self.end = 0
        self.fresh = True
        self.last_state = 0
        self.carried = None


class MeanBuffer:
    """A mean value buffer without group, after SetMeanInterval(code) and
    SetSourceInterval(interval, flags)."""

    def __init__(self, code, interval, flags, thinning=True, literal_first=False):
        self.thinning, self.literal_first = thinning, literal_first
        self.code, self.input = code, INTERVALS.get(code, 1)
        self.output, self.flags = interval, flags
        self.aggregating = self.input < interval
        self.entries = {}
        self.last_results = {}
        self.list = []

    def start_interval(self, e, t):
        o = self.output
        fresh, e.fresh = e.fresh, False
        if (not fresh or self.literal_first) and e.end < t <= e.end + o:
            e.start = e.end + 1
        else:
            e.start = t // o * o
        e.end = e.start + o - 1

    def add(self, v):
        if not self.aggregating or v.state & NO_MEAN:
            return self.output_value(v)
        if v.type == 12:
            return self.add_block(v)
        return self.add_to_channel(v)

    def add_block(self, v):
        o = self.output
        cut = o >= 5 * MINUTE or o * len(v.samples) > 8 * v.duration
        return split_block(v, o, self.flags, cut, self.add_to_channel)

    def add_to_channel(self, v):
        e = self.entries.setdefault(v.channel, Entry())
        t = v.time.ns
        if e.acc.count and e.end < t:
            self.emit_interval(v.channel, e)
            if e.end < t:
                if e.acc.count:
                    self.emit_interval(v.channel, e)
                self.start_interval(e, t)
        if e.acc.count == 0:
            self.start_interval(e, t)
            if e.start != t:
                if e.carried is None or e.carried.state & INTERMITTENT:
                    e.start = t // self.input * self.input
                    e.acc.state |= INCOMPLETE
                else:
                    e.carried = retimed(e.carried, e.start)
                    e.acc.add(e.carried, self.input, self.flags)
        r = e.acc.add(v, self.input, self.flags)
        e.last_state = v.state
        return r

    def emit_interval(self, channel, e):
        acc = e.acc
        if acc.count == 0:
            return
        r = Time(e.end, acc.last_time.zone, acc.last_time.dst, acc.last_time.duration)
        if self.flags & 2:
            self.output_value(acc.emit(MEAN, r, acc.mean(e.start, e.end), channel, self.flags))
        if self.flags & 4:
            self.output_value(acc.emit(MINIMUM, r, acc.minimum, channel))
        if self.flags & 8:
            self.output_value(acc.emit(MAXIMUM, r, acc.maximum, channel))
        if self.flags & 0x10:
            self.output_value(acc.emit(LAST, r, acc.last, channel))
        c = self.carry_of(acc, channel, e.last_state)
        e.carried = c
        inc = acc.state & INCOMPLETE
        gap = acc.state & INTERMITTENT or (acc.state & OFFLINE and not acc.state & BIT31)
        back = acc.state & BACKWARD
        acc.reset()
        if c is None or gap or (not inc and not c.time.ns > e.start) or \
                (self.flags & 0x10 and not self.flags & 2):
            return
        c = retimed(c, state=c.state & ~INCOMPLETE)
        if back and c.time.ns < e.start:
            self.start_interval(e, c.time.ns)
        else:
            self.start_interval(e, e.end + 1)
        c = retimed(c, e.start)
        e.carried = c
        self.add(c)

    @staticmethod
    def carry_of(acc, channel, last_state):
        """The value carried out of an interval, or None."""
        state = last_state | 0x8
        src, time = acc.source, acc.last_time
        if src == 1:
            return new_value(1, SAMPLE, state & ~0x101, channel, time, acc.last != 0,
                             1.0 if acc.last != 0 else 0.0)
        if src == 2:
            return new_value(2, SAMPLE, (state & ~1) | 0x100, channel, time, int(acc.last))
        if src in (3, 17):
            return new_value(3, SAMPLE, (state & ~1) | 0x100, channel, time, acc.last)
        if src in (4, 19):
            return new_value(4, SAMPLE, (state & ~1) | 0x100, channel, time, acc.last)
        if src == 11:
            return new_value(11, SAMPLE, state, channel, time)
        return None

    def output_value(self, v):
        if v.kind != LAST or self.flags == 0x10 or not self.thinning:
            self.list.append(v)
            return True
        p = self.last_results.get(v.channel)
        queued = True
        if p is None or value_differs(v, p):
            self.list.append(v)
        elif self.list:
            x = numeric(v)
            i = len(self.list) - 1
            while i > 0 and numeric(self.list[i]) == x and self.list[i].kind != LAST:
                i -= 1
            f = i
            if v.state & INTERMITTENT and i > 0:
                f = i - 1
                while f > 0 and numeric(self.list[f]) == x and self.list[f].kind != LAST:
                    f -= 1
            d = self.list[i]
            if (d.kind == LAST and (f == i or self.list[f].kind != LAST)) or \
                    (i == 0 and numeric(d) == x):
                del self.list[i + 1 if d.kind == LAST else i:]
            else:
                self.list.append(v)
        self.last_results[v.channel] = v if queued else None
        return queued

    def flush(self, limit_ns):
        if not self.aggregating:
            return
        for channel, e in list(self.entries.items()):
            if e.end <= limit_ns or e.acc.state & BACKWARD:
                self.emit_interval(channel, e)
                if e.end <= limit_ns:
                    self.emit_interval(channel, e)

    def take_until(self, limit):
        """The values not after the limit, in list order; later ones stay."""
        taken = [v for v in self.list if not v.time.ns > limit]
        self.list = [v for v in self.list if v.time.ns > limit]
        return taken


# ---------------------------------------------------------------- stored means

class StoredRecord:
    def __init__(self, start, code):
        self.start = start
        self.acc = Accumulator()
        self.acc.code = code


class StoredChannel:
    """The mean records the database keeps for one channel: one accumulator per
    interval [g, g + T) that received a value of its own (or, with several write
    groups, a value carried forward from the interval before)."""

    def __init__(self, code, carry_forward):
        self.code, self.interval = code, INTERVALS[code]
        self.carry_forward = carry_forward
        self.records = {}
        self.kept = []

    def keep(self, v):
        """The latest-value list: every routed value except those with state bit 2;
        a block as its last sample."""
        if v.type == 12:
            if v.samples:
                self.kept.append(v.samples[-1])
        elif v.type == 14:
            if v.samples:
                last = v.samples[-1]
                self.kept.append(retimed(last, v.time.ns + v.duration - 1,
                                         state=v.state & ~0x101))
        elif not v.state & NO_MEAN:
            self.kept.append(v)

    def previous_value(self, start):
        """The value carried into a new record that starts at start, or None."""
        before = [r for g, r in self.records.items() if g < start]
        sample = None
        if before:
            record = max(before, key=lambda r: r.start)
            sample = latest_sample(record.acc, record.acc.state)
            if sample is not None and not record.acc.state >> 9:
                return sample
        found = None
        for v in self.kept:
            if v.time.ns < start and (found is None or v.time.ns >= found.time.ns):
                found = v
        if found is not None and found.state & NO_MEAN:
            return sample
        return found

    def add(self, v):
        t, T = v.time.ns, self.interval
        record = None
        if self.records:
            last = self.records[max(self.records)]
            if 0 <= t - last.start < T:
                record = last
        if record is None:
            start = t // T * T
            record = self.records.get(start)
        created = record is None
        if created:
            start = t // T * T
            record = self.records[start] = StoredRecord(start, self.code)
            if t != start:
                carried = self.previous_value(start)
                if carried is not None and not carried.state & INTERMITTENT:
                    record.acc.add(retimed(carried, start, state=carried.state | 0x8), 1, 31)
                else:
                    v = retimed(v, state=v.state | INCOMPLETE)
        changed = record.acc.add(v, 1, 31) or created
        if changed and self.carry_forward and t != record.start and v.kind in (SAMPLE, MEAN):
            self.add(retimed(v, record.start + T, state=v.state | 0x8))

    def route_block(self, v):
        """A block-time value split as the part file hands it to its mean class."""
        T = self.interval
        split_block(v, T, 0x1E, T * len(v.samples) > 8 * v.duration, self.add)

    def route_bool_block(self, v):
        """A block-bool value: whole inside one interval, else transition by transition."""
        T, t, d = self.interval, v.time.ns, v.duration
        n = len(v.samples)
        if not n:
            return
        s = v.state & ~0x101 & ~INTERMITTENT
        states = [1 if x.number else 0 for x in v.samples]
        if d < T and t + d < (trunc_div(t, T) + 1) * T:
            if n < 2:
                fraction = float(states[0])
            else:
                ends = [x.time.ns for x in v.samples[1:]] + [t + d]
                on = sum(e - x.time.ns for x, e, k in zip(v.samples, ends, states) if k)
                fraction = tx.to_float32(on / d) if d > 0 else float(states[-1])
            low, high = (0, 1) if n >= 2 else (states[0], states[0])
            self.add(new_value(1, MEAN, s, v.channel, v.time, fraction >= 0.5, fraction))
            self.add(new_value(1, MINIMUM, s, v.channel, v.time, low))
            self.add(new_value(1, MAXIMUM, s, v.channel, v.time, high))
            last = retimed(v, t + d - 1).time
            self.add(new_value(1, SAMPLE, v.state & ~0x101, v.channel, last, states[-1]))
            return
        for x, k in zip(v.samples[:-1], states):
            self.add(new_value(1, SAMPLE, s, v.channel, x.time, k))
        self.add(v.samples[-1])

    def route(self, v):
        self.keep(v)
        if v.type == 12:
            self.route_block(v)
        elif v.type == 14:
            self.route_bool_block(v)
        else:
            self.add(v)

    def results(self, channel):
        """Per record in start order: (start, source type, mean, minimum, maximum, last)."""
        out = []
        for start in sorted(self.records):
            acc = self.records[start].acc
            if acc.count == 0:
                out.append((start, acc.source, []))
                continue
            end = start + self.interval - 1
            r = Time(end, acc.last_time.zone, acc.last_time.dst, acc.last_time.duration)
            out.append((start, acc.source, [
                acc.emit(MEAN, r, acc.mean(start, end), channel, 31),
                acc.emit(MINIMUM, r, acc.minimum, channel),
                acc.emit(MAXIMUM, r, acc.maximum, channel),
                acc.emit(LAST, r, acc.last, channel)]))
        return out


def latest_sample(acc, state):
    """TPMeanValue::GetLatestSample of a record, or None."""
    if acc.count == 0 or state & tx.INVALID_BITS:
        return None
    src, time, x = acc.source, acc.last_time, acc.last
    if src in (1, 14):
        return new_value(1, SAMPLE, 0, 0, time, x > 0, 1.0 if x > 0 else 0.0)
    if src == 2:
        return new_value(2, SAMPLE, 0x100, 0, time, int(x))
    if src in (3, 12, 13, 17):
        return new_value(3, SAMPLE, 0x100, 0, time, x)
    if src in (4, 19):
        return new_value(4, SAMPLE, 0x100, 0, time, x)
    return None


# ---------------------------------------------------------------- the database dump

class Database:
    def __init__(self, lines):
        self.info = next((item for item in lines if item.get("kind") == "database"), {})
        self.channels = [item for item in lines if item.get("kind") == "channel"]
        self.values = [value_from_dump(item) for item in lines if is_value_line(item)]
        self.first = Time.of(self.info.get("first", 0))
        self.last = Time.of(self.info.get("last", 0))
        self.multi_part = bool(self.info.get("multi_part", False))
        self.means = bool(self.info.get("means", False))
        self.mean_code = int(self.info.get("mean_code", 0))
        base = tx.text_of(self.info.get("base_path", ""))
        self.source_name = base + (".hdd" if self.multi_part else ".hds")
        self.write_groups = int(self.info.get("write_groups", 1))
        self.stored = {}

    def stored_means(self, code):
        """Per channel the database's mean records of code: (start, source type, results)."""
        if code not in self.stored:
            records = {}
            by_channel = {}
            for v in self.values:
                by_channel.setdefault(v.channel, []).append(v)
            for channel, values in by_channel.items():
                store = StoredChannel(code, self.write_groups > 1)
                for v in sorted(values, key=lambda x: x.time.ns):
                    store.route(v)
                records[channel] = store.results(channel)
            self.stored[code] = records
        return self.stored[code]


TYPE_BITS = {1: 0x1, 2: 0x2, 3: 0x4, 4: 0x8, 5: 0x10, 7: 0x20, 8: 0x80, 11: 0x400, 12: 0x800,
             13: 0x1000, 14: 0x2000, 15: 0x4000, 16: 0x8000, 18: 0x10000, 19: 0x20000}


def type_mask(settings):
    mask = 2063
    if settings.HasSpectrum:
        mask |= 4096
    if settings.ModeBlock or settings.ModeAdaptive:
        mask |= 32800
    if settings.ModeBlock or settings.TypeXml:
        mask |= 1024
    return mask


def kind_mask(settings, code):
    if settings.ModeEquidistant and code != 1:
        return 18 | (12 if settings.MinMaxValues else 0)
    return 1


SEARCHED_SOURCES = (1, 2, 3, 4, 11, 12, 13, 14, 19)


def delivered(db, channels, settings, code, start, end, whole_bool_blocks=False):
    """The values a section's reads hand over: pre-values, then the range, in time order;
    each with the time of the read that brings it."""
    tmask, kmask = type_mask(settings), kind_mask(settings, code)
    if whole_bool_blocks:
        tmask |= TYPE_BITS[14]

    def passes(v):
        if v.channel not in channels or not kmask & (1 << (v.kind - 1)):
            return False
        if v.type == 14 and not tmask & TYPE_BITS[14]:
            return bool(tmask & 1)
        return bool(tmask & TYPE_BITS.get(v.type, 0))
    if code == 1:
        chosen = [v for v in db.values if passes(v)]
        before = {}
        for v in chosen:
            if v.time.ns < start:
                last = before.get(v.channel)
                if last is None or v.time.ns >= last.time.ns:
                    before[v.channel] = v
        pre = {id(v) for v in before.values()}
        picked = [v for v in chosen if id(v) in pre or start <= v.time.ns <= end]
    else:
        interval, picked = INTERVALS[code], []
        for channel, records in db.stored_means(code).items():
            if channel not in channels:
                continue
            # The search back finds the last record that starts before the read's begin
            # (its results are a pre-value unless they lie in the range anyway).
            found = None
            for record in records:
                if record[0] < start and record[1] in SEARCHED_SOURCES:
                    found = record
            for record in records:
                stamp = record[0] + interval - 1
                if start <= stamp <= end or (record is found and stamp < start):
                    picked.extend(v for v in record[2] if passes(v))
    out = []
    for v in sorted(picked, key=lambda x: x.time.ns):
        # A block-bool value's samples arrive with the read of the block's own time.
        if v.type == 14 and not whole_bool_blocks:
            out.extend((v.time.ns, sample) for sample in v.samples)
        else:
            out.append((v.time.ns, v))
    return out


# ---------------------------------------------------------------- rows and line assembly

def sort_by_time(values):
    return sorted(values, key=lambda v: (v.time.ns, v.channel, v.kind))


class Assembly:
    """WriteAsciiLines, WriteAsciiLine and WriteAsciiBlock over the channel rows."""

    def __init__(self, settings, system, texts, rows, begin, gap_guard=False):
        self.s, self.system, self.texts, self.rows = settings, system, texts, rows
        self.gap_guard = gap_guard
        self.begin = begin
        self.index = {}
        for row in rows:
            self.index.setdefault(row.id, row)

    def line(self, time):
        if self.s.TypeXml:
            return tx.write_xml_line(time, self.rows, self.s)
        return tx.write_ascii_row(time, self.rows, self.s, self.system, self.texts)

    def store(self, row, v):
        slot = {SAMPLE: "current", LAST: "current", MEAN: "mean", MINIMUM: "min",
                MAXIMUM: "max"}.get(v.kind)
        if slot is None:
            return
        previous = getattr(row, slot)
        if self.s.OnlyChanges:
            if slot == "current":
                if previous is None or differs(v, previous):
                    row.changed = True
            elif previous is not None:
                if differs(v, previous):
                    row.changed = True
            elif row.current is not None:
                if differs(v, row.current):
                    row.changed = True
            else:
                row.changed = True
        setattr(row, slot, v)

    def advance(self, row):
        for slot in ("mean", "min", "max"):
            ref = getattr(row, slot)
            if ref is not None:
                if self.s.OnlyChanges and row.current is not None and differs(row.current, ref):
                    row.changed = True
                setattr(row, slot, None)
        cur = row.current
        if cur is None:
            return
        if cur.state & INCOMPLETE:
            cur = retimed(cur, state=cur.state & ~INCOMPLETE)
        if cur.state & (INTERMITTENT | OFFLINE):
            low = cur.state & 0xFFFFFFFF
            if low & 0xC0000000 == 0x80000000:
                cur = retimed(cur, state=(cur.state & ~0xFFFFFFFF) | (low & 0x7FFFDFFF))
            else:
                cur = None
        row.current = cur

    def start_fix(self, v):
        s = self.s
        if s.ValueState and s.StartValue and v.kind == LAST and v.state & INCOMPLETE and \
                v.time.ns + s.TimebaseOrigin.ns - self.begin.ns == -1:
            return retimed(v, state=v.state & ~INCOMPLETE)
        return v

    def shows(self, t):
        rel = self.s.RelativeStart
        return t.ns > rel.ns or (self.s.StartValue and t.ns >= rel.ns - 1)

    def lines(self, values, grid):
        """The lines of the values taken (all at or before the flush limit); the new grid point."""
        s, out = self.s, []
        i = 0
        while i < len(values):
            v = self.start_fix(values[i])
            i += 1
            t = v.time
            if s.ModeEquidistant:
                first = True
                while t.ns > grid.ns + s.Interval:
                    grid = grid.plus_ns(s.Interval)
                    if first:
                        for row in self.rows:
                            row.changed = False
                            self.advance(row)
                        first = False
                    if not self.gap_guard or self.shows(grid):
                        out.append(self.line(grid))
            for row in self.rows:
                row.changed = False
            for row in self.rows:
                if row.id == v.channel:
                    self.store(row, v)
                else:
                    self.advance(row)
            while i < len(values) and values[i].time.ns == t.ns:
                w = self.start_fix(values[i])
                i += 1
                row = self.index.get(w.channel)
                if row is not None:
                    self.store(row, w)
            if s.ModeAdaptive or self.shows(t):
                out.append(self.line(t))
            grid = t
        return "".join(out), grid

    def close(self, stamp, grid):
        """The gap lines after the last value taken, through stamp (a grid point's interval
        end)."""
        if not grid.ns < stamp:
            return ""
        out = []
        for row in self.rows:
            row.changed = False
            self.advance(row)
        while grid.ns < stamp:
            grid = grid.plus_ns(min(self.s.Interval, stamp - grid.ns))
            if not self.gap_guard or self.shows(grid):
                out.append(self.line(grid))
        return "".join(out)

    def block(self, row, values, start, end):
        s, out = self.s, []

        def one(v):
            if s.TypeXml:
                out.append(tx.write_xml_value(v, row.value_type, None, s.ValueState, True))
            else:
                out.append(tx.write_value_line(v, row.format, s, self.system, self.texts))
        for v in values:
            if v.time.ns + (v.duration if v.type in (12, 14) else 0) < start:
                continue
            if v.type in (12, 14):
                for sample in v.samples:
                    if not sample.time.ns > end:
                        one(sample)
            else:
                one(v)
        return "".join(out)


# ---------------------------------------------------------------- the export

def extract_ext_cut(path):
    slash = path.rfind("/")
    dot = path.rfind(".")
    return path[:dot] if dot > slash else path


def fits(settings, code):
    t = INTERVALS.get(code)
    if t is None or settings.TimebaseSection:
        return False
    if settings.Interval % t:
        return False
    return settings.TimebaseAbsolute or settings.TimebaseOrigin.ns % t == 0


def requested_code(settings, db):
    if not (settings.UsePreCalcValues and settings.ModeEquidistant):
        return 1, False
    if db.multi_part and fits(settings, 7):
        return 7, True
    if db.means and db.mean_code in INTERVALS and db.mean_code >= 2 and fits(settings, db.mean_code):
        return db.mean_code, True
    return 1, False


def relative(t, origin, settings):
    if settings.TimebaseAbsolute:
        return t
    return Time(t.ns - origin.ns, t.zone, t.dst, True, t.valid)


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def prepared(values, settings, origin, precalc):
    """The read loop's preparation of one pass: values for the interval buffer."""
    s, out = settings, []
    for v in values:
        if v.type == 13 and not s.ModeBlock and not s.TypeXml:
            v = spectrum_max(v)
        shift = 1 if s.ModeEquidistant and not precalc else 0
        if not s.TimebaseAbsolute:
            v = retimed(v, v.time.ns - origin.ns - shift, duration=True)
        elif shift:
            v = retimed(v, v.time.ns - 1)
        if s.ModeAdaptive and v.type == 12:
            out.extend(v.samples)
        else:
            out.append(v)
    return out


def latest_read(values, low, bound, latest):
    """The latest times at or before bound among values and latest: of all values and of
    those at or after low (block-time values by their samples); None where there is none."""
    last, last_in_range = latest
    for v in values:
        for t in ([x.time.ns for x in v.samples] if v.type == 12 else [v.time.ns]):
            if t <= bound:
                last = t if last is None else max(last, t)
                if t >= low:
                    last_in_range = t if last_in_range is None else max(last_in_range, t)
    return last, last_in_range


def close_section(buffer, assembly, grid, latest, end, zero_length, written):
    """The lines after the last window: through the range's last grid point at or before end,
    and one grid point further when a value of the range lies after that point."""
    last, last_in_range = latest
    if last is None:
        return ""
    interval = assembly.s.Interval
    last_point = end // interval * interval
    extra = last_in_range is not None and (last_in_range >= last_point or zero_length)
    closing = last_point + (interval if extra else 0) - 1
    limit = min(last // interval * interval + interval - 1, closing)
    buffer.flush(limit)
    buffer.list = sort_by_time(buffer.list)
    text, grid = assembly.lines(buffer.take_until(limit), grid)
    if written or text or extra:
        text += assembly.close(closing, grid)
    return text


def export(case):
    lines = case.get("lines")
    if lines is None:
        with open(case["dump"], encoding="utf-8") as handle:
            lines = [json.loads(line) for line in handle if line.strip()]
    db = Database(lines)
    begin = Time.of(case["begin"]) if "begin" in case else Time(db.first.ns)
    end = Time.of(case["end"]) if "end" in case else Time(db.last.ns)
    given = dict(case.get("settings") or {})
    given["node"] = case.get("node")
    given["type"] = case.get("type", "csv")
    given["file_start"] = {"ns": db.first.ns, "zone": db.first.zone, "dst": db.first.dst}
    given["range_start"] = begin.json()
    settings, _ = tx.settings_of({"settings": given, "system": case.get("system")})
    s = settings
    if s.ModeEquidistant and s.Interval <= 0:
        raise ExportError("Interval of zero or below in Equidistant mode")
    if "/" in s.FileExt or "\0" in s.FileExt:
        raise ExportError("FileExt holds '/' or NUL")
    path = tx.text_of(case.get("destination", "out.csv"))
    if s.FileExt:
        path = extract_ext_cut(path) + "." + s.FileExt
    system, texts = tx.System(case), tx.texts_of(case)
    raw_rows, _, has_spectrum, _ = tx.build_channel_rows(db.channels, s,
                                                        case.get("collate_locale", "C.UTF-8"))
    s.HasSpectrum = has_spectrum
    rows = [tx.Row({"id": r["ChannelId"], "name": r["Name"], "unit": r["Unit"],
                    "comment": r["Comment"], "location": r["Location"], "format": r["NumberFormat"],
                    "value_type": r["ValueType"], "range_min": r["RangeMin"],
                    "range_max": r["RangeMax"]}) for r in raw_rows]
    for row, r in zip(rows, raw_rows):
        row.is_spectrum = r["IsSpectrum"]
    code, precalc = requested_code(s, db)
    flags = 0x10 | (2 if s.MeanValue else 0) | (0xC if s.MinMaxValues else 0)
    out = []
    cs, ls = s.ColumnSeparator, s.LineSeparator
    if s.TypeXml:
        out.append(tx.write_xml_header(s, db.source_name, begin, end,
                                       tx.text_of(case.get("install_dir", ""))))
    if s.TypeCsv:
        out.append('"sep=' + cs + '"' + ls)
    if not s.TypeXml and s.Header:
        out.append(tx.write_file_header(s, system, texts, path, db.source_name, begin, end,
                                        Time.of(case.get("now", 0)), rows))
    origin = s.TimebaseOrigin
    windows = case.get("windows") or []
    count = len(rows) if s.ModeBlock else 1
    assembly = Assembly(s, system, texts, rows, begin, bool(case.get("gap_guard", True)))
    for i in range(count):
        if s.TypeXml:
            out.append("\t<Data>\n")
            out.append(tx.write_xml_config(rows[i]) if s.ModeBlock else
                       "".join(tx.write_xml_config(row) for row in rows))
        else:
            out.append(tx.write_channel_block_header(s, rows, i) if s.ModeBlock else
                       tx.write_column_header(s, texts, rows))
        channels = {rows[i].id} if s.ModeBlock else {row.id for row in rows}
        start = begin.ns - s.Interval if s.ModeEquidistant else begin.ns
        if s.ModeEquidistant:
            rb = relative(begin, origin, s)
            g = trunc_div(rb.ns, s.Interval) * s.Interval
            if g < rb.ns:
                g += s.Interval
            # Interval values stand at their end minus 1 ns; the grid point does too.
            grid = Time(g - (0 if case.get("literal_grid_start") else 1), 0, 0, rb.duration)
            s.RelativeStart = rb
        else:
            grid = Time(0, duration=True)
        buffer = MeanBuffer(code, s.Interval, flags, literal_first=bool(
            case.get("literal_first_interval", False))) if s.ModeEquidistant else None
        values = delivered(db, channels, s, code, start, end.ns, s.ModeBlock and not bool(
            case.get("literal_bool_blocks", False)))
        ends = [w for w in (windows[i] if i < len(windows) else []) if start <= w < end.ns]
        ends.append(end.ns)
        if start > end.ns:
            ends = []
        taken = 0
        held = []
        latest = (None, None)
        written = False
        # The range in the frame of the interval values.
        low = relative(begin, origin, s).ns - (0 if precalc else 1)
        bound = relative(end, origin, s).ns - (0 if precalc else 1)
        for window_end in ends:
            chunk = []
            while taken < len(values) and (values[taken][0] <= window_end or
                                           values[taken][0] < start):
                chunk.append(values[taken][1])
                taken += 1
            limit = relative(Time(window_end), origin, s)
            pending = prepared(chunk, s, origin, precalc)
            if s.ModeEquidistant:
                for v in pending:
                    buffer.add(v)
                latest = latest_read(pending, low, bound, latest)
                buffer.flush(limit.ns)
                buffer.list = sort_by_time(buffer.list)
                ready = buffer.take_until(limit.ns)
            elif s.ModeAdaptive:
                # Values after the flush limit wait for the next pass; after the last
                # window (limit = end) they are never written.
                pending = sort_by_time(held + pending)
                ready = [v for v in pending if not v.time.ns > limit.ns]
                held = [v for v in pending if v.time.ns > limit.ns]
            elif s.TimebaseAbsolute and not s.HasSpectrum:
                ready = pending            # Block mode's fast path keeps the read order
            else:
                ready = sort_by_time(pending)
            if s.ModeBlock:
                out.append(assembly.block(rows[i], ready, relative(begin, origin, s).ns,
                                          relative(end, origin, s).ns))
            else:
                text, grid = assembly.lines(ready, grid)
                written = written or bool(text)
                out.append(text)
        if s.ModeEquidistant and not case.get("literal_section_end"):
            out.append(close_section(buffer, assembly, grid, latest, relative(end, origin, s).ns,
                                     begin.ns == end.ns, written))
        if s.TypeXml:
            out.append("\t</Data>\n")
        elif i != count - 1:
            out.append(ls + ls)
    if s.TypeXml:
        out.append("</Export>\n")
    elif s.Header:
        out.append(ls + texts("FILE_HEADER_END") + ls)
    return path, code, precalc, "".join(out)


def run(case):
    try:
        path, code, precalc, text = export(case)
    except ExportError as error:
        return {"name": case.get("name"), "error": str(error)}
    return {"name": case.get("name"), "path": path, "code": code, "precalc": precalc,
            "text": text, "hex": text.encode("utf-8").hex()}


def main(argv):
    if len(argv) >= 3 and argv[1] == "--cases":
        with open(argv[2], encoding="utf-8") as handle:
            cases = tx.read_cases(handle.read())
        for case in cases:
            sys.stdout.write(json.dumps(run(case), ensure_ascii=True) + "\n")
        return 0
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as handle:
        case = json.load(handle)
    answer = run(case)
    if "--out" in argv:
        if "error" in answer:
            sys.stderr.write(answer["error"] + "\n")
            return 1
        with open(argv[argv.index("--out") + 1], "wb") as handle:
            handle.write(answer["text"].encode("utf-8"))
        return 0
    sys.stdout.write(json.dumps(answer, ensure_ascii=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
