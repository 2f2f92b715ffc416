#!/usr/bin/env python3
"""Exact time-weighted interval means with fractions.Fraction.

Two modes. Values are hex floats (float.hex form) for double and float, and
decimal integers for int. Every mean is printed with tol = 1e-12 x (sum of
|value| x held ns) / length, the tolerance of an 80-bit computation:
  double: the nearest double to the exact mean and tol (both hex floats)
  float:  the lowest and highest float a result may be: the exact mean
          -tol and +tol, each rounded to double and then to float (hex)
  int:    the same bounds rounded to double and then to the nearest integer,
          ties to even (decimal)

Single intervals (no argument)
------------------------------
stdin: one interval per line: "<mode> <start> <end> <t0> <x0> <t1> <x1> ..."
with mode double, float or int, times in integer nanoseconds (inclusive
interval start and end, t0 = start, times increasing).

Each value holds from its time until the next value's time; the last one
until the end of the interval (end inclusive). The mean is the sum of
value x held nanoseconds over the interval's length end - start + 1.
Prints one line per interval: the two mean fields above.

Runs of a mean value buffer (argument "runs")
---------------------------------------------
The interval results of a mean value buffer bound to a storing group, fed
with the raw samples (input interval 1 ns) of one channel, samples without
measurement states, output flags 0x1E, no thinning, group pre-start count 0,
then flushed once. stdin, one run a line:

  <mode> <group start> <code> <zone> <hold> <flush> <t0> <x0> <t1> <x1> ...

  mode         double, float or int: the samples' type
  group start  S, integer ns since 1979-12-30 00:00 UTC
  code         the group's mean interval code, 2 to 48
  zone         the offset z used to place day, week and month starts:
               an IANA zone name (z is its UTC offset in force at S, e.g.
               +1 h for Europe/Berlin in January) or integer seconds east
               of UTC; one z serves the whole run
  hold         1: samples before S are held back, the latest of them
               enters at S when a sample after S arrives or at the flush
               (a sample at exactly S drops it); 0: every sample enters
               at its own time
  flush        F: the time of the final flush (ns)
  ti xi        the samples, times strictly increasing

Prints per run a line "intervals N", then N lines, one per interval result
in time order:

  <start> <end> <mean> <mean> <minimum> <maximum> <last> <bits>

start and end are the first and last ns of the interval the mean covers,
the two mean fields as above, minimum, maximum and last value in the mode's
form (hex floats, float-rounded for float, decimal for int), bits the result
state's bits 0x20 (single value) and 0x20000000 (Incomplete) in hex.

Interval bounds. Code 12 is the calendar month of T + z (from 00:00 of day 1
at offset z, for every count T); codes 10, 11, 46, 47 and 48 are days, weeks
(from Sunday), 2, 4 and 14 days counted from 1979-12-30 00:00 at offset z;
any other code is its fixed length on the UTC grid.

Intervals made, in time order:
- the first one: it starts at the first value's time (a held value's is S)
  and is Incomplete, unless that time is the interval's own start;
- every later interval that receives a sample; it starts with the value
  carried from before it, placed on its start;
- the interval right after one whose last value lies after its start (or
  that is the Incomplete first one), also when it gets no sample: the
  carried value alone holds it (a gap). The further intervals of a gap
  make nothing.
An interval is made when a later sample lies past its end or when F is at
or after its end; it is printed only when it ends at or after S.

Mean of an interval: the sum of value x held ns from its first value to its
end, divided by end - start + 1: the real length of a complete interval
(a 29-day month by 29 days), the covered length of the Incomplete first
one; an interval with a single value gives that value. Minimum and maximum
are those of its samples including the value carried into it; last is its
last value.

Readings taken where the buffer's description leaves room:
- The Incomplete mark of a first interval survives the first value, so its
  mean is divided by the covered length.
- After a gap only the interval right after the last one with samples is
  made; the ones between it and the next sample's interval make nothing.
- The flush makes at most two intervals: the open one and, when the one
  after it has ended by F too, that one with its carried value alone.
- A sample at the very start of an interval replaces the value carried
  there (it takes minimum and maximum alone).
- The thinning of repeated last values in the buffer's output list, which
  depends on when the consumer takes results out, is not part of these
  results.
"""
import os
import struct
import sys
from datetime import date
from fractions import Fraction
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timebase import INTERVALS  # noqa: E402  (the sibling oracles, also when run isolated)
from utctime import NS_PER_DAY, NS_PER_SECOND, utc_of  # noqa: E402

TOLERANCE = Fraction(1, 10**12)
SINGLE = 0x20
INCOMPLETE = 0x20000000
MONTH = 12
LOCAL_GRID = (10, 11, 46, 47, 48)
EPOCH_ORDINAL = date(1979, 12, 30).toordinal()


def to_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def parse_value(mode, text):
    if mode == "int":
        return Fraction(int(text))
    return Fraction(float.fromhex(text))


def mean_fields(mode, exact, tol):
    if mode == "double":
        return float(exact).hex(), float(tol).hex()
    if mode == "float":
        return to_float32(float(exact - tol)).hex(), to_float32(float(exact + tol)).hex()
    return str(round(float(exact - tol))), str(round(float(exact + tol)))


def number_field(mode, x):
    if mode == "double":
        return float(x).hex()
    if mode == "float":
        return to_float32(float(x)).hex()
    return str(int(x))


def single_intervals(lines):
    for line in lines:
        fields = line.split()
        if not fields:
            continue
        mode, start, end = fields[0], int(fields[1]), int(fields[2])
        pairs = fields[3:]
        times = [int(t) for t in pairs[0::2]]
        values = [parse_value(mode, x) for x in pairs[1::2]]
        ends = times[1:] + [end + 1]
        length = end - start + 1
        total = sum(x * (e - t) for x, t, e in zip(values, times, ends))
        magnitude = sum(abs(x) * (e - t) for x, t, e in zip(values, times, ends))
        print(*mean_fields(mode, total / length, TOLERANCE * magnitude / length))


def day_count(year, month):
    """ns from the epoch to 00:00 UTC of the first day of a month."""
    return (date(year, month, 1).toordinal() - EPOCH_ORDINAL) * NS_PER_DAY


def month_bounds(time, zone_ns):
    """First and last ns of the calendar month of time + zone, at that offset."""
    day = date.fromordinal((time + zone_ns) // NS_PER_DAY + EPOCH_ORDINAL)
    following = (day.year + 1, 1) if day.month == 12 else (day.year, day.month + 1)
    return day_count(day.year, day.month) - zone_ns, day_count(*following) - zone_ns - 1


def zone_offset_ns(zone, group_start):
    try:
        return int(zone) * NS_PER_SECOND
    except ValueError:
        utc, _ = utc_of(group_start)
        return int(utc.astimezone(ZoneInfo(zone)).utcoffset().total_seconds()) * NS_PER_SECOND


class Accumulator:
    """One interval's samples: count, exact time-weighted sum, extremes, last value."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.count = 0
        self.sum = Fraction(0)
        self.magnitude = Fraction(0)
        self.minimum = self.maximum = self.last_value = Fraction(0)
        self.last_time = 0
        self.incomplete = self.carried = self.single = False

    def add(self, time, x, carried):
        if self.count == 1 and self.last_time == time:
            self.count = 0
        if self.count == 0:
            self.carried, self.single = carried, True
            self.minimum = self.maximum = x
        else:
            if time < self.last_time:
                raise SystemExit("backward times are not modelled")
            if self.count == 2 or (self.count == 1 and not self.carried):
                self.single = False
            self.minimum, self.maximum = min(self.minimum, x), max(self.maximum, x)
            self.sum += (time - self.last_time) * self.last_value
            self.magnitude += (time - self.last_time) * abs(self.last_value)
        self.count += 1
        self.last_time, self.last_value = time, x

    def mean(self, start, end):
        if self.count == 1:
            return self.last_value, TOLERANCE * abs(self.last_value)
        held = end - self.last_time + 1
        length = end - start + 1
        total = self.sum + held * self.last_value
        return total / length, TOLERANCE * (self.magnitude + held * abs(self.last_value)) / length


class MeanBuffer:
    """One channel of a group-bound mean value buffer over raw samples."""

    def __init__(self, code, group_start, zone_ns, hold):
        self.code, self.interval = code, INTERVALS[code]
        self.group_start, self.zone_ns, self.hold = group_start, zone_ns, hold
        self.acc = Accumulator()
        self.start = self.end = 0
        self.carry = None
        self.held = None
        self.results = []

    def start_interval(self, time):
        if self.code == MONTH:
            self.start, self.end = month_bounds(time, self.zone_ns)
            return
        if self.code in LOCAL_GRID:
            self.start = (time + self.zone_ns) // self.interval * self.interval - self.zone_ns
        elif self.end < time <= self.end + self.interval:
            self.start = self.end + 1
        else:
            self.start = time // self.interval * self.interval
        self.end = self.start + self.interval - 1

    def add(self, time, x, carried=False, hold=True):
        if self.hold and hold:
            if time < self.group_start:
                self.held = x
                return
            if self.held is not None:
                held, self.held = self.held, None
                if self.group_start < time:
                    self.add_to_channel(self.group_start, held, False)
        self.add_to_channel(time, x, carried)

    def add_to_channel(self, time, x, carried):
        if self.acc.count and self.end < time:
            self.emit()
        if self.end < time:
            if self.acc.count:
                self.emit()
            self.start_interval(time)
        if self.acc.count == 0:
            self.start_interval(time)
            if self.start != time:
                if self.carry is None:
                    self.start = time
                    self.acc.incomplete = True
                else:
                    self.acc.add(self.start, self.carry, True)
        self.acc.add(time, x, carried)

    def emit(self):
        acc = self.acc
        if acc.count == 0:
            return
        if self.end >= self.group_start:
            mean, tol = acc.mean(self.start, self.end)
            bits = (SINGLE if acc.single else 0) | (INCOMPLETE if acc.incomplete else 0)
            self.results.append((self.start, self.end, mean, tol, acc.minimum, acc.maximum, acc.last_value, bits))
        self.carry = acc.last_value
        carry_time, incomplete = acc.last_time, acc.incomplete
        acc.reset()
        if not incomplete and carry_time <= self.start:
            return
        self.start_interval(self.end + 1)
        self.add(self.start, self.carry, carried=True)

    def flush(self, time):
        if self.hold and self.held is not None and self.group_start < time:
            held, self.held = self.held, None
            self.add(self.group_start, held, hold=False)
        if self.end <= time:
            self.emit()
            if self.end <= time:
                self.emit()


def run_results(fields):
    """The interval results of one run line's fields."""
    mode, group_start, code, zone, hold, flush = fields[:6]
    group_start, code, flush = int(group_start), int(code), int(flush)
    if not 2 <= code < len(INTERVALS):
        raise SystemExit("interval code must be 2 to 48")
    buffer = MeanBuffer(code, group_start, zone_offset_ns(zone, group_start), hold == "1")
    pairs = fields[6:]
    times = [int(t) for t in pairs[0::2]]
    if any(a >= b for a, b in zip(times, times[1:])):
        raise SystemExit("sample times must increase")
    for time, text in zip(times, pairs[1::2]):
        buffer.add(time, parse_value(mode, text))
    buffer.flush(flush)
    return buffer.results


def runs(lines):
    for line in lines:
        fields = line.split()
        if not fields:
            continue
        mode = fields[0]
        results = run_results(fields)
        print("intervals", len(results))
        for start, end, mean, tol, minimum, maximum, last, bits in results:
            print(start, end, *mean_fields(mode, mean, tol), number_field(mode, minimum),
                  number_field(mode, maximum), number_field(mode, last), "0x%x" % bits)


def main():
    if sys.argv[1:] == ["runs"]:
        runs(sys.stdin)
    else:
        single_intervals(sys.stdin)


if __name__ == "__main__":
    main()
