#!/usr/bin/env python3
"""Reference of how a part hands a block value to its mean classes: the
derived values a block-time (type 12) or block-bool (type 14) value is split
into, which samples (transitions) each stands for and its time, in exact
integers (no product is cut to 64 bits).

Usage: intervalsplit.py < cases

One case a line on stdin (blank lines are skipped), words "name=value" in
any order after the kind; integers in decimal:

  time t0=T n=N step=S duration=D code=C [end=E] [flags=F] [intermittent=0|1] [coding=K]
      a block-time value at T ns (since 1979-12-30, may be negative) of N
      samples (0 to 2^32 - 1) at the sample interval S (int64, 16.16 fixed
      point ns: sample i lies at T + ((i x S) >> 16), an arithmetic shift)
      with the block duration D ns; C the mean code of the part's first
      mean class (its interval I by timebase.py); E the part's end (ns;
      default the count of 2269-12-31 23:59:59.999999999 UTC, a single-file
      database's); F the block's flag byte (1: last sample intermittent, 2:
      all samples intermittent; default 0); intermittent: the block value's
      state carries Intermittent (default 0); K the sample coding (6: the
      block is not usable; default 0).
  bool t0=T duration=D count=N code=C [intermittent=0|1]
      a block-bool value at T ns with N transitions (0 to 2^32 - 1) over the
      duration D ns; intermittent: the block value's state carries
      Intermittent.

One line a case on stdout: the way the block is split and the derived values
in the order they are handed on, separated by blanks:

  <way>[ <kind>,<first>,<last>,<time>,<intermittent>]...

  way  unsplit           C is 0 or above 48: the part keeps no means; the
                         block goes on unsplit (to the long-time means)
       none              no samples (N = 0) or no transitions: nothing
       whole             block-time inside one interval: D <= I and
                         T + D <= (floor(T / I) + 1) x I
       interval          block-time over the intervals it touches: not
                         whole, usable (K not 6, flag 2 clear), D x 8 < I x N
                         and T + D < E
       samples           block-time otherwise: every sample singly
       bool-whole        block-bool inside one interval: D < I and
                         T + D < (floor(T / I) + 1) x I
       bool-transitions  block-bool otherwise: every transition singly
  kind 1 sample (of sample or transition <last>), 2 mean, 3 minimum,
       4 maximum, each over the samples (transitions) <first> to <last>
  time ns; "*" the transition's own time (read from the block's payload)
  intermittent  1 when the derived value carries Intermittent, else 0;
       "*" as the block flags its transition

Whole and interval pieces are handed on (the first class, then, when it
took them, the second class and the long-time means); samples and
transitions are routed (to the part whose range holds their time, or in a
single-file database to both classes).

whole: 2, 3, 4 over 0..N-1 at T, then 1 of sample N-1 at T + D - 1.
interval: with first = 0, start = T, end = floor(T / I) x I + I - 1 and
  block end T + D - 1, while block end > start: last = min(trunc((end - T) x
  N / D), N - 1); when last >= first: when last > first 2, 3, 4 over
  first..last at the time of sample first, then 1 of sample last at its
  time; first = last + 1, start = end + 1, end = end + I.
samples: 1 of each sample i at its time.
A sample's Intermittent: flag 2, or the last sample with flag 1 or the
value's Intermittent; means, minima and maxima never carry it.
bool-whole: 2, 3, 4 over 0..N-1 at T, then 1 of transition N-1 at T + D - 1
  with the value's Intermittent.
bool-transitions: 1 of each transition i at its own time, Intermittent 0
  but for the last, which the block flags.

A case that cannot be read gives "error: <why>" in its place; the exit code
is then 1.
"""
import sys
from datetime import datetime, timezone

from timebase import INTERVALS

EPOCH = datetime(1979, 12, 30, tzinfo=timezone.utc)
MAX_TIME = int((datetime(2269, 12, 31, 23, 59, 59, tzinfo=timezone.utc) - EPOCH).total_seconds()) * 10**9 + 999999999
INT64 = (-(1 << 63), (1 << 63) - 1)
UINT32 = (0, (1 << 32) - 1)
LAST_INTERMITTENT, ALL_INTERMITTENT = 1, 2
UNUSABLE_CODING = 6
SHIFT = 16
SAMPLE, MEAN, MINIMUM, MAXIMUM = 1, 2, 3, 4
OWN = "*"

# Words of each kind: name -> (range, default or None when it must be given).
WORDS = {
    "time": {"t0": (INT64, None), "n": (UINT32, None), "step": (INT64, None), "duration": (INT64, None),
             "code": ((0, 255), None), "end": (INT64, MAX_TIME), "flags": ((0, 255), 0),
             "intermittent": ((0, 1), 0), "coding": ((0, 255), 0)},
    "bool": {"t0": (INT64, None), "duration": (INT64, None), "count": (UINT32, None), "code": ((0, 255), None),
             "intermittent": ((0, 1), 0)},
}


class Bad(Exception):
    pass


def interval_of(code):
    """The mean interval of a part's first class; None when the code keeps no means."""
    return INTERVALS[code] if 0 < code < len(INTERVALS) else None


def sample_time(t0, i, step):
    return t0 + ((i * step) >> SHIFT)


def sample_intermittent(block, i):
    flags = block["flags"]
    return int(bool(flags & ALL_INTERMITTENT) or (i == block["n"] - 1 and
                                                  bool(flags & LAST_INTERMITTENT or block["intermittent"])))


def statistics(first, last, time):
    return [(kind, first, last, time, 0) for kind in (MEAN, MINIMUM, MAXIMUM)]


def split_time(block):
    """(way, pieces) of a block-time value."""
    t0, n, step, d = block["t0"], block["n"], block["step"], block["duration"]
    interval = interval_of(block["code"])
    if interval is None:
        return "unsplit", []
    if n == 0:
        return "none", []
    boundary = (t0 // interval + 1) * interval
    if d <= interval and t0 + d <= boundary:
        return "whole", statistics(0, n - 1, t0) + [(SAMPLE, n - 1, n - 1, t0 + d - 1, sample_intermittent(block, n - 1))]
    usable = block["coding"] != UNUSABLE_CODING and not block["flags"] & ALL_INTERMITTENT
    if usable and d * 8 < interval * n and t0 + d < block["end"]:
        pieces = []
        first, start = 0, t0
        end = t0 // interval * interval + interval - 1
        block_end = t0 + d - 1
        while block_end > start:
            last = min((end - t0) * n // d, n - 1)
            if last >= first:
                if last > first:
                    pieces += statistics(first, last, sample_time(t0, first, step))
                pieces.append((SAMPLE, last, last, sample_time(t0, last, step), sample_intermittent(block, last)))
            first, start, end = last + 1, end + 1, end + interval
        return "interval", pieces
    return "samples", [(SAMPLE, i, i, sample_time(t0, i, step), sample_intermittent(block, i)) for i in range(n)]


def split_bool(block):
    """(way, pieces) of a block-bool value."""
    t0, d, count = block["t0"], block["duration"], block["count"]
    interval = interval_of(block["code"])
    if interval is None:
        return "unsplit", []
    if count == 0:
        return "none", []
    if d < interval and t0 + d < (t0 // interval + 1) * interval:
        return "bool-whole", statistics(0, count - 1, t0) + [(SAMPLE, count - 1, count - 1, t0 + d - 1,
                                                               block["intermittent"])]
    pieces = [(SAMPLE, i, i, OWN, 0) for i in range(count - 1)]
    return "bool-transitions", pieces + [(SAMPLE, count - 1, count - 1, OWN, OWN)]


def parse(line):
    words = line.split()
    kind = words[0]
    if kind not in WORDS:
        raise Bad("unknown kind %r (time or bool)" % kind)
    block = {}
    for word in words[1:]:
        name, sign, value = word.partition("=")
        if not sign or name not in WORDS[kind] or name in block:
            raise Bad("word %r: not one of %s, or given twice" % (word, ", ".join(WORDS[kind])))
        try:
            block[name] = int(value)
        except ValueError:
            raise Bad("word %r: no integer" % word)
    for name, ((low, high), default) in WORDS[kind].items():
        if name not in block:
            if default is None:
                raise Bad("%s missing" % name)
            block[name] = default
        if not low <= block[name] <= high:
            raise Bad("%s=%d outside %d..%d" % (name, block[name], low, high))
    return kind, block


def split(line):
    """The result line of one case."""
    kind, block = parse(line)
    way, pieces = split_time(block) if kind == "time" else split_bool(block)
    return " ".join([way] + [",".join(str(field) for field in piece) for piece in pieces])


def main():
    failed = False
    out = sys.stdout
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            out.write(split(line) + "\n")
        except Bad as why:
            failed = True
            out.write("error: %s\n" % why)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
