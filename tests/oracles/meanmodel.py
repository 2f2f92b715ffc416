#!/usr/bin/env python3
"""A model of the mean records that one mean class of a part keeps: how the
values of its channels are split into container slices and intervals, and
what each interval's stored record holds, with the sum exact.

stdin, one item a line ('#' starts a comment, blank lines are skipped):
  code C           the class's time-base code (timebase.py; 2 to 48)
  set NAME V       a setting (defaults in brackets):
                     single 0|1       single-file database, not multi-part [1]
                     onefileparts 0|1 the database keeps one-file parts [0]
                     partspan NS      a multi-part database's part span [0]
                     filesize MIB     size of the file the containers are
                                      made in, in MiB [0]
                     cachebytes B     (1 - HDBValueCacheShare) x
                                      HDBCacheSize, truncated [33554432]
                     writechannels N  channels of the first write group [0]
                     groups N         write groups: above 1 a value is
                                      carried on into the next interval [0]
                     search 0|1       SearchPreviousValue answers with the
                                      latest value given before the time
                                      (the value as given, the channel's
                                      values so far), else none [0]
                     partend NS       the class's part end, also the bound of
                                      a channel's first container [none]
                     debug FLAGS      HDBDebugFlags; bit 2 keeps a new
                                      container's end [0]
                     base N           HDBMeanFrameValues of the code [the
                                      table: 19 800, 20 400, 21 300, 2 180,
                                      3 180, 4 240, 5 180, 6 144, 7 192, 8 96,
                                      others 180]
                     capacity N       records per frame of every container,
                                      in place of the capacity rule
  channel ID       the values below are of this channel
  T X S            a value of the channel: time T (int ns), double X (a
                   Python float text or a float.hex text; nan, inf allowed),
                   state S (int, 0x hex allowed; a double's constructor sets
                   0x100, so a plain value has state 0x100)

The values go in input order, each a sample (kind 1) of type double, to the
class's AddValue. Prints, for each channel in ascending id and each of its
container slices in begin order:

  container <channel> begin <b> end <e> number <k> capacity <c> open <o> frames <f> records <n>

(k the container number the capacity rule used, o the open-end mark, f the
frames, n the records), then per record of the slice in interval order:

  mean <channel> <start> <fields> sumtol=<t> read=<end> mean=<m> meantol=<t> readstate=<hex>

with <fields> exactly as "mean_record.py --variant V" prints a stored
record (code, source, count, sum as "<M>p<E>", min, max, state, last,
time with zone bytes 0, slot frame,index), sumtol the tolerance of an
80-bit sum, 1e-12 x the sum of |value| x held ns (repr); read the
interval's last ns, at which a read stamps the record's values; mean the
nearest double to the exact mean a read gives (the record's GetMean with
the kind mask 31 and the interval start; "none" for an empty record) and
meantol 1e-12 x the summed magnitude over the mean's divisor; readstate the
state of the read's mean, minimum, maximum and last values (the record's
state with bits 0, 3 and 8 cleared, then bit 8 set). Last, one line per
value the class refused:

  refused <channel> <time>

Readings taken where the description leaves room:
- The record before an interval start whose sample is carried in is the
  container's record with the greatest start below it (a new container has
  none); "its state" (no bit from 0x200 upward) is the state of the sample
  it gives (0x100 for a double), so a record with a sample always carries
  it in; only a value found by SearchPreviousValue can carry Intermittent
  and so make the next value Incomplete.
- A value carried on into the next interval (more than one write group)
  that lies after the container's end goes to the class's AddValue unless
  it lies after the part end; then it leaves the class.
"""
import math
import sys
from fractions import Fraction

from mean_fraction import TOLERANCE
from mean_record import number_text
from timebase import INTERVALS

NO_MEAN = 0x4
OFFLINE = 0x2000
TYPE_CHANGED = 0x4000
INCOMPLETE = 0x20000000
INTERMITTENT = 0x40000000
BACKWARD_TIME = 1 << 32
UNUSABLE = 0x7000000
CARRIED = 0x8
SINGLE = 0x20
BIT4 = 0x10
SCALAR = 0x100
DOUBLE = 4
MASK64 = (1 << 64) - 1
RECORD_BYTES_LIMIT = 0x400000
FRAME_LIMIT = 4095
GAP_INTERVALS = 30
MINIMUM_START, MAXIMUM_START = 1.7e308, -1.7e308
DOUBLE_MAX = sys.float_info.max
BASES = {19: 800, 20: 400, 21: 300, 2: 180, 3: 180, 4: 240, 5: 180, 6: 144, 7: 192, 8: 96}
SECOND = 10**9
MIB = 1 << 20
PLACEMENT = 16
DEFAULTS = {"single": 1, "onefileparts": 0, "partspan": 0, "filesize": 0, "cachebytes": 32 * MIB,
            "writechannels": 0, "groups": 0, "search": 0, "partend": None, "debug": 0, "base": None, "capacity": None}


class Bad(Exception):
    pass


def floor_to(time, interval):
    return time - time % interval


def align(size):
    return (size + PLACEMENT - 1) // PLACEMENT * PLACEMENT


def frame_capacity(code, number, settings):
    """Records per new frame of a container with that number."""
    if settings["capacity"] is not None:
        return settings["capacity"]
    interval = INTERVALS[code]
    base = settings["base"] if settings["base"] is not None else BASES.get(code, 180)
    if settings["single"] and number < 4:
        if interval >= 60 * SECOND:
            base //= 4
        elif interval > SECOND:
            base //= 2
        if number == 0:
            base //= 2
    lower = max(base // 4, 8)
    if interval <= SECOND:
        base *= math.isqrt(max(1, settings["filesize"]))
    if not settings["single"] and not settings["onefileparts"]:
        base = min(base, settings["partspan"] // (8 * interval))
    budget = settings["cachebytes"]
    channels = settings["writechannels"]
    limit = 2047 if budget < 0xC000000 else (8191 if channels > 64 else 16383)
    base = min(base, limit)
    share = min(budget // 4, 256 * MIB if budget > 0x30000000 else 128 * MIB) // (96 * max(1, channels))
    capacity = max(lower, min(share, base))
    return (align(capacity * 64 + 64) - 64) // 64


def merge_state(a, v):
    """MergeValueState: the accumulated state a with the state v of one more value."""
    a_low, a_high = a & 0xFFFFFFFF, a >> 32
    v_low, v_high = v & 0xFFFFFFFF, v >> 32
    if not ((a_low | v_low) & 0x78002010) and not ((a_high | v_high) & 0xFF000000):
        return ((a_low & 0xBFFFFFEF) | (v_low & 0xE7FFFF00)) | ((a_high | (v_high & 0x00FFFFFF)) << 32)
    if a_low & INTERMITTENT:
        a_low |= INCOMPLETE
    if v_low & BIT4 and not a_low & (INTERMITTENT | OFFLINE):
        a_low = a_low | (v_low & 0xE7FFFF00) | BIT4
    else:
        a_low = (a_low & 0xBFFFFFEF) | (v_low & 0xE7FFFF00)
    a_high = a_high | (v_high & 0x00FFFFFF)
    if a_low & OFFLINE:
        if not v_low & OFFLINE:
            a_low |= 0x80000000
        elif not v_low & 0x80000000:
            a_low &= ~0x80000000
    a_class, v_class = a_low & 0x18000000, v_low & 0x18000000
    if v_class > a_class or (v_class == a_class and v_high >> 24 > a_high >> 24):
        a_low = (a_low & 0xE7FFFFFF) | v_class
        a_high = (a_high & 0x00FFFFFF) | (v_high & 0xFF000000)
    return (a_low | (a_high << 32)) & MASK64


def times(ns, x):
    """ns x a double, exact when x is finite (0 x inf is nan, as in the 80-bit unit)."""
    return Fraction(x) * ns if math.isfinite(x) else float(ns) * x


def plus(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return float(a) + float(b)
    return a + b


class Record:
    """One interval's accumulator, as the class keeps it (kind mask 31)."""

    def __init__(self, code, start, frame, index):
        self.code, self.start, self.frame, self.index = code, start, frame, index
        self.source = self.count = 0
        self.sum = Fraction(0)
        self.magnitude = Fraction(0)
        self.minimum, self.maximum = MINIMUM_START, MAXIMUM_START
        self.state = 0
        self.last = 0.0
        self.time = start

    def add(self, time, x, state):
        """TPMeanValue::Add of a double sample; always taken."""
        if self.count == 0:
            self.state = (state & CARRIED) | SINGLE
        elif self.count == 1:
            if self.time == time and floor_to(time, INTERVALS[self.code]) == time:
                self.count = 0
                self.state = (state & CARRIED) | SINGLE
            elif not self.state & CARRIED:
                self.state &= ~SINGLE
        elif self.count == 2:
            self.state &= ~SINGLE
        if self.state & BIT4 and self.time == time:
            self.state &= ~(OFFLINE | INTERMITTENT)
        if state & UNUSABLE and not math.isfinite(x):
            self.count += 1
            self.time = time
        else:
            self.count += 1
            if self.count == 1:
                self.minimum = self.maximum = x
                self.time = time
            else:
                if not x >= self.minimum:
                    self.minimum = x
                if x > self.maximum:
                    self.maximum = x
                if time < self.time:
                    self.state |= BACKWARD_TIME
                else:
                    self.sum = plus(self.sum, times(time - self.time, self.last))
                    if math.isfinite(self.last):
                        self.magnitude += abs(times(time - self.time, self.last))
                    self.time = time
            self.last = x
        if self.source != DOUBLE:
            if self.source:
                self.state |= TYPE_CHANGED
            self.source = DOUBLE
        self.state = merge_state(self.state, state)

    def fields(self):
        return ("code=%d source=%d count=%d sum=%s min=%r max=%r state=%x last=%r time=%d,0,0,0,0 slot=%d,%d" %
                (self.code, self.source, self.count, number_text(self.sum), self.minimum, self.maximum,
                 self.state, self.last, self.time, self.frame, self.index))

    def mean(self):
        """(exact mean or a float, tolerance) of a read; None for an empty record."""
        interval = INTERVALS[self.code]
        start, end = self.start, self.start + interval - 1
        if self.count == 0:
            return None
        if self.count == 1:
            return self.last, TOLERANCE * abs(Fraction(self.last)) if math.isfinite(self.last) else 0
        held = end - self.time + 1
        full = plus(self.sum, times(held, self.last))
        magnitude = self.magnitude + (abs(times(held, self.last)) if math.isfinite(self.last) else 0)
        if self.state & (BACKWARD_TIME | INCOMPLETE | INTERMITTENT):
            if self.state & (BACKWARD_TIME | INTERMITTENT):
                if self.time == start:
                    m, divisor, magnitude = self.last, 1, abs(Fraction(self.last)) if math.isfinite(self.last) else 0
                else:
                    divisor = self.time - start + 1
                    m, magnitude = self.sum, self.magnitude
                    m = m / divisor
            else:
                divisor = end - start + 1
                m = full / divisor
            if m > self.maximum:
                m = self.maximum
            if not m >= self.minimum:
                m = self.minimum
        else:
            divisor = interval
            m = full / divisor
        return m, TOLERANCE * magnitude / divisor

    def line(self, channel):
        found = self.mean()
        if found is None:
            mean = "mean=none meantol=0.0"
        else:
            m, tol = found
            m = float(m)
            if not math.isnan(m):
                m = max(-DOUBLE_MAX, min(DOUBLE_MAX, m))
            mean = "mean=%r meantol=%r" % (m, float(tol))
        read_state = (self.state & ~(0x1 | CARRIED | SCALAR)) | SCALAR
        return "mean %d %d %s sumtol=%r read=%d %s readstate=%x" % (
            channel, self.start, self.fields(), float(TOLERANCE * self.magnitude),
            self.start + INTERVALS[self.code] - 1, mean, read_state)


class Container:
    """One slice of a channel with its records and frames."""

    def __init__(self, model, channel, begin, number, bound):
        self.model, self.channel, self.number = model, channel, number
        self.begin = begin
        self.end = begin + model.interval - 1
        self.open = True
        self.capacity = frame_capacity(model.code, number, model.settings)
        self.records = {}  # interval start -> Record
        self.frames = []  # records per frame
        if not model.settings["debug"] & 4:
            wanted = begin + self.capacity * model.interval
            if bound:
                wanted = min(wanted, bound)
            self.end = max(self.end, wanted - 1)

    def add_value(self, time, x, state):
        if time < self.begin or (not self.open and time > self.end) or \
                len(self.records) * 64 > RECORD_BYTES_LIMIT or not self.add_to_interval(time, x, state):
            return False
        if state & OFFLINE:
            self.open = False
        return True

    def new_record(self, start):
        if not self.frames or self.frames[-1] == self.capacity:
            if len(self.frames) > FRAME_LIMIT:
                return None
            self.frames.append(0)
            if len(self.frames) >= 2:
                self.open = False
        frame = len(self.frames) - 1
        record = self.records[start] = Record(self.model.code, start, frame, self.frames[frame])
        self.frames[frame] += 1
        if self.frames[frame] == self.capacity and frame == 0 and self.open:
            self.open = False
        return record

    def previous_value(self, start):
        """The value carried in at start, (x, state), or None: the latest sample of the record
        before start, else the database's latest kept value before start unless it has NoMean."""
        before = [s for s in self.records if s < start]
        record = self.records[max(before)] if before else None
        if record is not None and record.count and not record.state & UNUSABLE:
            return record.last, SCALAR
        kept = self.model.search_previous(self.channel, start)
        if kept is None or kept[1] & NO_MEAN:
            return None
        return kept

    def add_to_interval(self, time, x, state):
        interval = self.model.interval
        if time > self.end:
            self.end = floor_to(time, interval) + interval - 1
        latest = max(self.records) if self.records else None
        if latest is not None and 0 <= time - latest < interval:
            record = self.records[latest]
        else:
            record = self.records.get(floor_to(time, interval))
        incomplete = False
        if record is None:
            record = self.new_record(floor_to(time, interval))
            if record is None:
                return False
            if time != record.start:
                carried = self.previous_value(record.start)
                if carried is not None and not carried[1] & INTERMITTENT:
                    record.add(record.start, carried[0], carried[1] | CARRIED)
                else:
                    incomplete = True
        record.add(time, x, state | (INCOMPLETE if incomplete else 0))
        if self.model.settings["groups"] > 1 and time != record.start:
            self.carry_on(record.start + interval, x, state | CARRIED)
        return True

    def carry_on(self, time, x, state):
        if time <= self.end:
            self.add_to_interval(time, x, state)
        elif self.model.settings["partend"] is None or time <= self.model.settings["partend"]:
            self.model.add_value(self.channel, time, x, state)


class Model:
    def __init__(self, code, settings):
        if not 2 <= code < len(INTERVALS):
            raise Bad("code %d outside 2..48" % code)
        self.code, self.settings = code, settings
        self.interval = INTERVALS[code]
        self.channels = {}  # channel -> {begin: Container}
        self.refused = []
        self.kept = {}  # channel -> [(time, x, state)] of the input so far

    def new_slot(self, channel, begin, number, bound):
        container = Container(self, channel, begin, number, bound)
        self.channels.setdefault(channel, {})[begin] = container
        return container

    def write_container(self, channel, time):
        """FindWriteContainer: the container that takes a value of the channel at time."""
        slots = self.channels.get(channel)
        part_end = self.settings["partend"]
        if not slots:
            return self.new_slot(channel, floor_to(time, self.interval), 0, part_end)
        begins = sorted(slots)
        at_or_before = [b for b in begins if b <= time]
        candidate = slots[at_or_before[-1] if at_or_before else begins[0]]
        if time >= candidate.begin and (time <= candidate.end or candidate.open):
            return candidate
        if time < candidate.begin:
            begin = time
        elif time - candidate.end < GAP_INTERVALS * self.interval:
            begin = candidate.end + 1
        else:
            begin = time
        begin = floor_to(begin, self.interval)
        after = [b for b in begins if b > time]
        bound = after[0] if after else part_end
        return self.new_slot(channel, begin, len(slots) + 1, bound)

    def add_value(self, channel, time, x, state):
        return self.write_container(channel, time).add_value(time, x, state)

    def search_previous(self, channel, time):
        """SearchPreviousValue: with set search 1 the latest input value of the channel before time."""
        found = None
        if self.settings["search"]:
            for t, x, state in self.kept.get(channel, []):
                if t < time and (found is None or t >= found[0]):
                    found = (t, x, state)
        return found and found[1:]

    def lines(self):
        out = []
        for channel in sorted(self.channels):
            for begin, c in sorted(self.channels[channel].items()):
                out.append("container %d begin %d end %d number %d capacity %d open %d frames %d records %d" %
                           (channel, c.begin, c.end, c.number, c.capacity, c.open, len(c.frames), len(c.records)))
                out += [c.records[s].line(channel) for s in sorted(c.records)]
        out += ["refused %d %d" % item for item in self.refused]
        return out


def parse_double(text):
    try:
        return float(text)
    except ValueError:
        return float.fromhex(text)


def run(lines):
    """The output lines of a description."""
    settings = dict(DEFAULTS)
    model = code = channel = None
    for count, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        try:
            if not words:
                continue
            if words[0] == "code" and len(words) == 2 and model is None:
                code = int(words[1])
            elif words[0] == "set" and len(words) == 3 and words[1] in DEFAULTS and model is None:
                settings[words[1]] = int(words[2], 0)
            elif words[0] == "channel" and len(words) == 2:
                channel = int(words[1])
                if channel == 0:
                    raise Bad("channel id 0")
            elif len(words) == 3 and channel is not None:
                if model is None:
                    if code is None:
                        raise Bad("a value before the code line")
                    model = Model(code, settings)
                time, x, state = int(words[0]), parse_double(words[1]), int(words[2], 0)
                model.kept.setdefault(channel, []).append((time, x, state))
                if not model.add_value(channel, time, x, state):
                    model.refused.append((channel, time))
            else:
                raise Bad("unknown line")
        except (Bad, ValueError) as why:
            raise Bad("line %d: %s" % (count, why))
    return model.lines() if model else []


def main():
    try:
        print("\n".join(run(sys.stdin.read().splitlines())))
    except Bad as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
