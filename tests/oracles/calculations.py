#!/usr/bin/env python3
"""What a database calculation gives for a channel's raw values.

Usage: calculations.py IN.json   (or "-" for stdin); one JSON object on stdout.

Times are integer nanoseconds in the engine's time count. Input:
{"series": [{"channel": id, "type": "double"|"float"|"int64"|"bool"|"blocktime"|
             "blockbool"|"spectrum"|"text", "values": [...]}],
 "means": {"<channel>": {"code": 5|7, "grid_ns": n}}          (optional, not needed),
 "requests": [{"id": n, "channel": id, "calc": 1..12, "from": t, "to": t,
               "split_limits": [five-minute limit, seven-day limit]}]}   (optional)
A value is {"t", "v", "state"}; a block {"t", "duration", "samples": [[t, x], ...],
"state"}; a spectrum {"t", "lines": [...], "state"}; a None value {"t", "none": true,
"state"}. A non-finite number may be written as NaN/Infinity or as the strings
"nan", "inf", "-inf". Values are sorted by time; equal times keep their order.

Output: {"results": [{"id", "code": 0 | 10102 | "skip", "value", "type", "time",
"kind", "tol", "state_set", "state_clear", "incomplete"}]}. A value that is not
exactly a double is printed as the nearest double; "tol" is the allowed absolute
difference. A non-finite result value of types 1, 3, 4 and 8 is the string "NaN",
"Infinity" or "-Infinity". A code other than 0 comes with null fields.

Rules the reference assumes, one a line:
- Exact arithmetic (integers, fractions); printed values are the nearest doubles.
- Float values, block samples and spectrum lines are rounded to float32 as stored.
- The number of a value: its payload; bool 0 or 1; a spectrum its largest line.
- Flagged: a value whose state has NaN 0x4000000 or Infinite 0x2000000. A block's samples,
  mean and extremes and a spectrum's largest line carry their value's state.
- A NaN or infinite number counts as 0 in sums and integrals, flagged or not; a finite
  payload counts as itself, flagged or not (Invalid 0x1000000 changes no number either).
- Types 3, 4: a flagged value or sample competes with its number (a NaN or infinite
  payload as 0) and, when it wins, gives its payload; a NaN or infinite number without
  the flag (Invalid alone included) does not compete and only merges its state, as a None
  value does. Types 1, 8 give the payload; 9 counts the value.
- A None value only merges its state in 2-6 and 10-11; types 1, 8, 9 take it as a value.
- Text values are read only by types 1 and 8; every other type skips them (10102 if alone).
- Reads deliver values by their own (start) time; blocks never overlap other values.
- A read with a value before its begin delivers the latest value before the begin (any
  read type, a None included) and every value sharing that time.
- Type 1: the last value at or before From; a block gives its sample in effect at
  min(From, block end - 1 ns), i.e. the last sample at or before it, with its own time
  ("skip" when there is none). A From before the database's first time is not modelled.
- Type 2: values before From (the latest) and in [From, To - 1 ns]; sample and hold;
  integral over [From, To) divided by T = To - From ("skip" when T = 0).
- With no value in effect at From, 0 holds from From up to the first value (it counts in
  T and adds nothing) and Incomplete 0x20000000 is set; else no Incomplete.
- Type 6: the same integral (not divided) times 1e-9.
- Types 10, 11: values before From (the latest) and in [From, To]; T = To - From.
- Type 10: sqrt(integral of v^2 / T); T = 0 gives |v|.
- Type 11: sqrt(sum d*(v - mean)^2 / (T - T div Count)), mean = integral / T; Count
  counts each stretch closed after From (also zero-length ones and the 0 held before the
  first value) plus the closing one; Count <= 1 or T = 0 gives 0.0.
- Blocks in 2, 6, 10, 11: each sample holds from its time, the last one until the next
  value; samples before From count only as the value in effect at From.
- Types 2, 6: a block starting at or after From and ending (start + duration) before To
  (the requested To, not To - 1 ns)
  holds its stored mean (float32 of the mean of its samples; block-bool: float32 of its
  time fraction true) from its start and its last sample from its end.
- A block whose first sample lies after To (types 2, 6, 10, 11) holds 0 from that
  time (at most To), as the evaluation's block end does.
- Types 3, 4: candidates are the values at or before From (the latest, those in effect at
  From; an earlier one does not compete) and in (From, To]; the first candidate wins, a
  later one only when strictly smaller (larger); result time is its own, or From when
  older.
- Types 3, 4: a block starting at or after From and ending before To competes with its own
  minimum (maximum) sample (the first such), kind 3 (4), the sample's time; block-bool:
  its first false (true) sample, else its first sample, also kind 3 (4).
- Types 3, 4: another block competes with one sample: walking samples at or before To, a
  sample at or before From is taken always (the last of them is in effect at From), a
  later one when strictly better (bool: false < true; the start best is FLT_MAX /
  -FLT_MAX, true / false), so of equal samples the first stays; a block-bool none of
  whose samples up to To was taken (each equals the start: true for 3, false for 4)
  competes with its first sample at or before To; a block with no sample at or before
  To (all its samples after To) competes with nothing.
- Type 5: sum over values in [From, To]; a block adds its samples in [From, To]; a block
  starting before From is not read.
- Type 8: the earliest of the first value after From and a block in effect at From with a
  sample after From; a block gives its first sample after From; a None or text is
  a value.
- Type 9: values in [From, To] count 1 (None too); a block all its samples, also those
  outside [From, To].
- Types 7 and 12 answer "skip" (checked elsewhere).
- Result kind 1 except a block's own extreme (3, 4); types 2, 5, 6, 9-11 at To, double
  (9: int64), state 0x100 set and 0x1, 0x2, 0x10 clear; Incomplete as above.
- When every merged state is 0 the state of 2, 5, 6, 9-11 is exactly 0x100 (+ Incomplete)
  above the flag byte: "state_clear" then holds every other bit of 0xFFFFFF00 and 0x13.
- Types 1, 3, 4, 8 keep the value's state bits above the flag byte, without 0x2, 0x10
  (bit 0 unchecked); a block sample or spectrum float has 0x100 and not 0x1; a block-bool
  sample's state is unchecked.
- Tolerance: 1e-12 x the same statistic of |v| for 2, 5, 6, 10; 1e-9 x result for 11
  (plus 2^-64 x max |v|); 1, 3, 4, 8, 9 exact.
- Types 2, 6 add per block held by its mean max(2, n) x 2^-24 x max |sample| x duration.
- Split plans (2, 6): to' = To - 1 ns; span = to' - From; above the seven-day limit a
  15-minute grid, above the five-minute limit a 1-minute grid; lo = floor(From) + grid,
  hi = floor(to'); tol = 1e-9 x statistic of |v| plus twice (stored, then re-averaged)
  the rounding of the interval means over [lo, hi): float/bool/blocks 2^-24 x the
  integral of |v|, int64 0.5 x the covered time, double 0.
"""
import bisect
import json
import math
import struct
import sys
from fractions import Fraction
from itertools import chain

INCOMPLETE = 0x20000000
NON_FINITE = 0x4000000 | 0x2000000   # NaN, Infinite: the stored number is not the value
COMPUTED = 0x100
HEAP, FLAG_2, FLAG_10 = 0x1, 0x2, 0x10
MEASURED = 0xFFFFFF00       # the state bits above the value's own flag byte
FLT_MAX = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]
DBL_MAX = sys.float_info.max
MINUTE = 60 * 10**9
QUARTER = 15 * MINUTE
FIVE_MINUTES = 5 * MINUTE
SEVEN_DAYS = 7 * 24 * 60 * MINUTE
EPS32 = 2.0 ** -24

PLAIN, NONE, TEXT, BLOCK, BBLOCK = "plain", "none", "text", "block", "bblock"
SPECTRUM = "spectrum"


class Bad(Exception):
    pass


def to_float(v):
    if isinstance(v, str):
        low = v.strip().lower()
        if low in ("nan", "-nan"):
            return math.nan
        if low in ("inf", "+inf", "infinity", "+infinity"):
            return math.inf
        if low in ("-inf", "-infinity"):
            return -math.inf
        return float(v)
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    return float(v)


_FLOAT32 = struct.Struct("<f")


def f32(x):
    """x rounded to float32 (overflow to infinity)."""
    try:
        return _FLOAT32.unpack(_FLOAT32.pack(x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def finite(x):
    return not (isinstance(x, float) and not math.isfinite(x))


def counted(x):
    """The number x of a value or sample: 0 when it is not finite."""
    return x if finite(x) else 0


def den_exp(x):
    """The power of two of x's denominator."""
    if isinstance(x, int) or not math.isfinite(x):
        return 0
    return x.as_integer_ratio()[1].bit_length() - 1


class Value:
    __slots__ = ("t", "form", "state", "flagged", "x", "out", "otype", "text", "dur", "samples",
                 "mean")

    def __init__(self, t, form, state):
        self.t = t
        self.form = form
        self.state = state
        self.flagged = bool(state & NON_FINITE)
        self.x = 0          # the number (0 when not finite), exact
        self.out = None     # the value as printed
        self.otype = None
        self.text = None
        self.dur = 0
        self.samples = None  # [(t, x)] of a block
        self.mean = 0       # stored mean of a block


class Channel:
    def __init__(self, ident, kind, raw_values):
        self.ident = ident
        self.kind = kind
        parse = self.parse
        self.values = [parse(raw) for raw in raw_values]
        for before, after in zip(self.values, self.values[1:]):
            if after.t < before.t:
                raise Bad(f"channel {ident}: values not sorted by time")
        self.times = [v.t for v in self.values]
        exp = 0
        for v in self.values:
            if v.form in (PLAIN, SPECTRUM):
                exp = max(exp, den_exp(v.x))
            elif v.form in (BLOCK, BBLOCK):
                exp = max(exp, den_exp(v.mean), *(den_exp(x) for _, x in v.samples))
        self.exp = exp
        self.one = 1 << exp
        self._scaled_values = None

    def scaled_values(self):
        """Each plain or spectrum value's number, scaled (computed once)."""
        if self._scaled_values is None:
            sc = self.scaled
            self._scaled_values = [sc(v.x) if v.form in (PLAIN, SPECTRUM) else 0
                                   for v in self.values]
        return self._scaled_values

    def parse(self, raw):
        t = int(raw["t"])
        state = int(raw.get("state", 0))
        if raw.get("none"):
            v = Value(t, NONE, state)
            v.otype = "none"
            return v
        kind = self.kind
        if kind == "text":
            v = Value(t, TEXT, state)
            v.text = v.out = str(raw["v"])
            v.otype = "text"
            return v
        if kind in ("blocktime", "blockbool"):
            v = Value(t, BLOCK if kind == "blocktime" else BBLOCK, state)
            v.dur = int(raw["duration"])
            if kind == "blocktime":
                v.samples = [(int(st), f32(to_float(sx))) for st, sx in raw["samples"]]
                good = [Fraction(x) for _, x in v.samples if math.isfinite(x)]
                v.mean = f32(float(sum(good) / len(good))) if good else 0.0
            else:
                v.samples = [(int(st), 1 if bool(sx) else 0) for st, sx in raw["samples"]]
                v.mean = f32(float(self.true_fraction(v))) if v.dur > 0 else 0.0
            for (a, _), (b, _) in zip(v.samples, v.samples[1:]):
                if b < a:
                    raise Bad(f"channel {self.ident}: block samples not sorted")
            return v
        if kind == "spectrum":
            v = Value(t, SPECTRUM, state)
            lines = [f32(to_float(line)) for line in raw["lines"]]
            good = [line for line in lines if not math.isnan(line)]
            top = max(good) if good else math.nan
            v.out = top
            v.x = counted(top)
            v.otype = "float"
            return v
        v = Value(t, PLAIN, state)
        src = raw["v"]
        if kind == "double":
            v.out = to_float(src)
        elif kind == "float":
            v.out = f32(to_float(src))
        elif kind == "int64":
            v.out = int(src)
        elif kind == "bool":
            v.out = bool(src)
        else:
            raise Bad(f"unknown channel type {kind}")
        v.otype = kind
        if kind == "bool":
            v.x = counted(1 if v.out else 0)
        else:
            v.x = counted(v.out)
        return v

    @staticmethod
    def true_fraction(v):
        """Time true / duration of a block-bool value (states hold to the next one, the last
        to the block's end)."""
        end = v.t + v.dur
        true_time = 0
        for i, (st, x) in enumerate(v.samples):
            nxt = v.samples[i + 1][0] if i + 1 < len(v.samples) else end
            if x:
                true_time += max(0, min(nxt, end) - st)
        return Fraction(true_time, v.dur)

    def scaled(self, x):
        """x times 2^exp, an exact integer."""
        if isinstance(x, int):
            return x << self.exp
        n, d = x.as_integer_ratio()
        return n << (self.exp - (d.bit_length() - 1))

    # Read selections (indices into values).
    def before(self, time, admit):
        """Indices of the latest admitted values earlier than time (all sharing that time)."""
        i = bisect.bisect_left(self.times, time) - 1
        while i >= 0 and not admit(self.values[i]):
            i -= 1
        if i < 0:
            return []
        t = self.times[i]
        out = []
        while i >= 0 and self.times[i] == t:
            if admit(self.values[i]):
                out.append(i)
            i -= 1
        return out[::-1]

    def between(self, lo, hi, admit):
        """Indices of admitted values with lo <= t <= hi."""
        a = bisect.bisect_left(self.times, lo)
        b = bisect.bisect_right(self.times, hi)
        return [i for i in range(a, b) if admit(self.values[i])]


def numeric(v):
    return v.form != TEXT


def anything(v):
    return True


def frac_float(q):
    """Nearest double of a Fraction, saturated."""
    try:
        return float(q)
    except OverflowError:
        return DBL_MAX if q > 0 else -DBL_MAX


def sqrt_float(q):
    """Nearest double of sqrt(q) for a Fraction q >= 0."""
    q = Fraction(q)
    if q <= 0:
        return 0.0
    num, den = q.numerator, q.denominator
    k = max(0, (140 - (num.bit_length() - den.bit_length())) // 2 + 1)
    root = math.isqrt((num << (2 * k)) // den)
    return frac_float(Fraction(root, 1 << k))


def json_number(x):
    if isinstance(x, float) and not math.isfinite(x):
        return "NaN" if math.isnan(x) else ("Infinity" if x > 0 else "-Infinity")
    return x


def no_value(ident, code):
    """A result without a value: 10102, or "skip" for what is not modelled."""
    return {"id": ident, "code": code, "value": None, "type": None, "time": None,
            "kind": None, "tol": None, "state_set": None, "state_clear": None,
            "incomplete": None}


def result(ident, value, otype, time, kind=1, tol=0.0, state_set=0, state_clear=0,
           incomplete=False):
    tol = min(tol, DBL_MAX)
    return {"id": ident, "code": 0, "value": json_number(value), "type": otype, "time": time,
            "kind": kind, "tol": tol, "state_set": state_set, "state_clear": state_clear,
            "incomplete": incomplete}


def computed_state(states, incomplete):
    """(set, clear) of a computed result whose merged states are the given ones."""
    state_set = COMPUTED | (INCOMPLETE if incomplete else 0)
    if all(s == 0 for s in states):
        return state_set, (MEASURED & ~state_set) | HEAP | FLAG_2 | FLAG_10
    return state_set, HEAP | FLAG_2 | FLAG_10


def kept_state(v, sample=False):
    """(set, clear) of a result that is the value itself, or one made from it."""
    if v.form == BBLOCK and sample:
        return 0, FLAG_2 | FLAG_10
    base = v.state & MEASURED
    if sample or v.form == SPECTRUM:
        return base | COMPUTED, HEAP | FLAG_2 | FLAG_10
    return base, FLAG_2 | FLAG_10


def sample_output(v, x):
    if v.form == BBLOCK:
        return bool(x), "bool"
    return x, "float"


# Types 1 and 8 ------------------------------------------------------------------------

def value_result(ident, v):
    """A kept value as the result of types 1 and 8 (not a block)."""
    s_set, s_clear = kept_state(v)
    return result(ident, v.out, v.otype, v.t, 1, 0.0, s_set, s_clear)


def calc_value_at(ch, ident, frm):
    picks = ch.before(frm + 1, anything)
    if not picks:
        return no_value(ident, 10102)
    v = ch.values[picks[-1]]
    if v.form in (BLOCK, BBLOCK):
        at = min(frm, v.t + v.dur - 1)
        found = [s for s in v.samples if s[0] <= at]
        if not found:
            return no_value(ident, "skip")
        st, x = found[-1]
        out, otype = sample_output(v, x)
        s_set, s_clear = kept_state(v, sample=True)
        return result(ident, out, otype, st, 1, 0.0, s_set, s_clear)
    return value_result(ident, v)


def calc_next_value(ch, ident, frm):
    candidates = []  # (first time after From, order, value, sample or None)
    held = ch.before(frm + 1, anything)
    if held:
        v = ch.values[held[-1]]
        if v.form in (BLOCK, BBLOCK):
            later = [s for s in v.samples if s[0] > frm]
            if later:
                candidates.append((later[0][0], 0, v, later[0]))
    first = bisect.bisect_right(ch.times, frm)
    if first < len(ch.values):
        v = ch.values[first]
        if v.form in (BLOCK, BBLOCK):
            later = [s for s in v.samples if s[0] > frm]
            if later:
                candidates.append((later[0][0], 1, v, later[0]))
        else:
            candidates.append((v.t, 1, v, None))
    if not candidates:
        return no_value(ident, 10102)
    _, _, v, sample = min(candidates, key=lambda c: (c[0], c[1]))
    if sample is None:
        return value_result(ident, v)
    out, otype = sample_output(v, sample[1])
    s_set, s_clear = kept_state(v, sample=True)
    return result(ident, out, otype, sample[0], 1, 0.0, s_set, s_clear)


# Types 3 and 4 ------------------------------------------------------------------------

def calc_extreme(ch, ident, frm, to, maximum):
    better = (lambda a, b: a > b) if maximum else (lambda a, b: a < b)
    picks = ch.before(frm + 1, numeric) + ch.between(frm + 1, to, numeric)
    best = None  # (number, out, otype, time, kind, state pair)
    for i in picks:
        v = ch.values[i]
        if v.form == NONE:
            continue
        cand = None
        if v.form in (PLAIN, SPECTRUM):
            # An unflagged NaN taken first could never be beaten: it does not compete.
            if not finite(v.out) and not v.flagged:
                continue
            cand = (v.x, v.out, v.otype, v.t, 1, kept_state(v))
        else:
            # (time, number, payload) of the samples that compete
            usable = [(st, counted(x), x) for st, x in v.samples if v.flagged or finite(x)]
            if v.t >= frm and v.t + v.dur < to:
                if not usable:
                    continue
                if v.form == BBLOCK:
                    want = 1 if maximum else 0
                    hit = [s for s in usable if s[1] == want]
                    st, _, x = hit[0] if hit else usable[0]
                else:
                    pick = max if maximum else min
                    top = pick(n for _, n, _ in usable)
                    st, _, x = next(s for s in usable if s[1] == top)
                out, otype = sample_output(v, x)
                cand = (counted(x), out, otype, st, 4 if maximum else 3,
                        kept_state(v, sample=True))
            else:
                if v.form == BBLOCK:
                    level = 0 if maximum else 1
                else:
                    level = -FLT_MAX if maximum else FLT_MAX
                taken = None
                for st, n, x in usable:
                    if st > to:
                        continue
                    if st <= frm or better(n, level):
                        level = n
                        taken = (st, n, x)
                # A block-bool sample that only equals the start (true for the minimum, false
                # for the maximum) is not taken. When no sample was, every one up to To lies
                # after From and equals the start: the first of them competes, not the
                # block's time fraction true, which is no instant's value.
                if taken is None and v.form == BBLOCK:
                    taken = next(((st, n, x) for st, n, x in usable if st <= to), None)
                # A block whose samples all lie after To competes with nothing.
                if taken is None:
                    continue
                out, otype = sample_output(v, taken[2])
                cand = (taken[1], out, otype, taken[0], 1, kept_state(v, sample=True))
        if best is None or better(cand[0], best[0]):
            best = cand
    if best is None:
        return no_value(ident, 10102)
    _, out, otype, time, kind, (s_set, s_clear) = best
    return result(ident, out, otype, max(time, frm), kind, 0.0, s_set, s_clear)


# Types 5 and 9 ------------------------------------------------------------------------

def calc_sum_count(ch, ident, frm, to, count):
    picks = ch.between(frm, to, numeric)
    has = False
    total = 0       # scaled by 2^exp
    magnitude = 0
    n = 0
    states = []
    sc = ch.scaled
    numbers = ch.scaled_values()
    for i in picks:
        v = ch.values[i]
        states.append(v.state)
        if v.form == NONE:
            if count:
                has = True
                n += 1
            continue
        has = True
        if v.form in (BLOCK, BBLOCK):
            n += len(v.samples)
            for x in (x for st, x in v.samples if frm <= st <= to):
                x = sc(counted(x))
                total += x
                magnitude += abs(x)
        else:
            n += 1
            x = numbers[i]
            total += x
            magnitude += abs(x)
    if not has:
        return no_value(ident, 10102)
    s_set, s_clear = computed_state(states, False)
    if count:
        return result(ident, n, "int64", to, 1, 0.0, s_set, s_clear)
    return result(ident, frac_float(Fraction(total, ch.one)), "double", to, 1,
                  frac_float(Fraction(magnitude, ch.one)) * 1e-12, s_set, s_clear)


# Types 2, 6, 10, 11 -------------------------------------------------------------------

def block_events(v, begin, to):
    """(time, number) steps of a block, the way the evaluation walks its samples: from the
    last sample before the begin (else the first), the samples up to To, then the block
    end (the next sample's time or start + duration, at most To) with the last sample
    walked. A walk without samples holds 0 from the first sample's time (or the end)."""
    samples = v.samples
    n = len(samples)
    end = v.t + v.dur
    k = 0
    while k < n and samples[k][0] < begin:
        k += 1
    k = max(0, k - 1)
    walked = []
    while k < n and samples[k][0] <= to:
        walked.append(samples[k])
        k += 1
    if not walked:
        return [(min(samples[0][0] if n else end, to), 0)]
    walked.append((min(samples[k][0] if k < n else end, to), walked[-1][1]))
    return walked


def plan_grid(frm, to_read, limits):
    span = to_read - frm
    if span > limits[1]:
        return QUARTER
    if span > limits[0]:
        return MINUTE
    return None


def weighted_events(ch, calc, picks, frm, to, notes):
    """(time, scaled number) steps of the values read, in order; notes collects the
    states, whether a value was taken and the tolerance of block means."""
    sc = ch.scaled
    values = ch.values
    numbers = ch.scaled_values()
    for i in picks:
        v = values[i]
        notes["states"].append(v.state)
        if v.form == NONE:
            continue
        notes["has"] = True
        if v.form in (BLOCK, BBLOCK):
            end = v.t + v.dur
            if calc in (2, 6) and v.t >= frm and end < to:
                last = v.samples[-1][1] if v.samples else 0
                top = max((abs(counted(x)) for _, x in v.samples), default=0.0)
                notes["block_tol"] += max(2, len(v.samples)) * EPS32 * top * v.dur
                yield v.t, sc(counted(v.mean))
                yield end, sc(counted(last))
            else:
                for st, x in block_events(v, frm, to):
                    yield st, sc(counted(x))
        else:
            yield v.t, numbers[i]


def calc_weighted(ch, ident, calc, frm, to, limits):
    read_end = to - 1 if calc in (2, 6) and frm < to else to
    lo = hi = 0
    split = False
    if calc in (2, 6):
        grid = plan_grid(frm, read_end, limits)
        if grid is not None:
            split = True
            lo, hi = (frm // grid) * grid + grid, (read_end // grid) * grid
    picks = ch.before(frm, numeric) + ch.between(frm, read_end, numeric)
    notes = {"states": [], "has": False, "block_tol": 0.0}
    # Sample and hold from the read begin (frm); numbers are integers scaled by 2^exp.
    have = incomplete = False
    last_t = last_x = 0
    s1 = s2 = s_abs = count = max_abs = 0
    split_abs = 0         # integral of |v| over [lo, hi), scaled
    split_cover = 0       # time with a value in [lo, hi)
    # The events end with the closing stretch up to To (time None).
    for t, x in chain(weighted_events(ch, calc, picks, frm, to, notes), ((None, 0),)):
        closing = t is None
        if closing:
            if not have:
                break
            t = max(to, last_t)
        elif x > max_abs or -x > max_abs:
            max_abs = abs(x)
        if closing or t > frm:
            if have:
                d = max(0, t - last_t)
                s1 += d * last_x
                s2 += d * last_x * last_x
                s_abs += d * abs(last_x)
                count += 1
                if split:
                    over = min(t, hi) - max(last_t, lo)
                    if over > 0:
                        split_abs += over * abs(last_x)
                        split_cover += over
            else:
                # 0 held from From up to the first value: a stretch adding nothing.
                have = incomplete = True
                count += 1
            if closing:
                break
            if t > last_t:
                last_t = t
            last_x = x
        else:
            have = True
            last_t = frm
            last_x = x
    if not notes["has"]:
        return no_value(ident, 10102)
    one = ch.one
    width = to - frm
    s_set, s_clear = computed_state(notes["states"], incomplete)
    if calc in (2, 6):
        integral = Fraction(s1, one)
        magnitude = frac_float(Fraction(s_abs, one))
        extra = notes["block_tol"]
        rel = 1e-12
        if split:
            rel = 1e-9
            if ch.kind == "int64":
                extra += 2 * 0.5 * split_cover
            elif ch.kind != "double":
                extra += 2 * EPS32 * frac_float(Fraction(split_abs, one))
        if calc == 6:
            value = frac_float(integral / 10**9)
            tol = (rel * magnitude + extra) * 1e-9
        else:
            if width <= 0:
                return no_value(ident, "skip")
            value = frac_float(integral / width)
            tol = (rel * magnitude + extra) / width
        return result(ident, value, "double", to, 1, tol, s_set, s_clear, incomplete)
    if calc == 10:
        if width == 0:
            value = frac_float(Fraction(abs(last_x), one))
        else:
            value = sqrt_float(Fraction(s2, one * one * width))
        return result(ident, value, "double", to, 1, 1e-12 * value, s_set, s_clear, incomplete)
    if count <= 1 or width == 0:
        value = 0.0
    else:
        deviation = Fraction(s2) - Fraction(s1 * s1, width)
        value = sqrt_float(deviation / (one * one * (width - width // count)))
    tol = 1e-9 * value + 2.0 ** -64 * frac_float(Fraction(max_abs, one))
    return result(ident, value, "double", to, 1, tol, s_set, s_clear, incomplete)


# Driver -------------------------------------------------------------------------------

def answer(channels, request):
    ident = request["id"]
    calc = int(request["calc"])
    frm = int(request["from"])
    to = int(request["to"])
    limits = request.get("split_limits") or [FIVE_MINUTES, SEVEN_DAYS]
    limits = (int(limits[0]), int(limits[1]))
    if calc in (7, 12) or not 1 <= calc <= 12:
        return no_value(ident, "skip")
    ch = channels.get(int(request["channel"]))
    if ch is None:
        return no_value(ident, 10102)
    if calc == 1:
        return calc_value_at(ch, ident, frm)
    if calc == 8:
        return calc_next_value(ch, ident, frm)
    if calc in (3, 4):
        return calc_extreme(ch, ident, frm, to, calc == 4)
    if calc in (5, 9):
        return calc_sum_count(ch, ident, frm, to, calc == 9)
    return calc_weighted(ch, ident, calc, frm, to, limits)


def run(doc):
    channels = {}
    for series in doc.get("series", []):
        ident = int(series["channel"])
        channels[ident] = Channel(ident, series["type"], series.get("values", []))
    return {"results": [answer(channels, r) for r in doc.get("requests", [])]}


def main(argv):
    if len(argv) != 2:
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    source = sys.stdin if argv[1] == "-" else open(argv[1], encoding="utf-8")
    with source:
        doc = json.load(source)
    try:
        out = run(doc)
    except (Bad, KeyError, ValueError, TypeError) as error:
        print(f"calculations.py: {error}", file=sys.stderr)
        return 1
    json.dump(out, sys.stdout, allow_nan=False)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
