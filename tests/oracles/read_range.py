#!/usr/bin/env python3
"""What a read of a group's channels over a time range returns.

Usage: read_range.py < request.json > answer.json

Times are integer nanoseconds since 1979-12-30 00:00 UTC (the engine's time
count), signed 64-bit.

Input: one JSON object
----------------------
{
  "request": {
    "channels":   [channel IDs in the group's order],
    "begin":      t, "end": t          (both inclusive),
    "code":       time-base code c (0 or 1: raw values; 2 to 48: intervals),
    "type_mask":  value-type mask (bit per type: 1->0x1, 2->0x2, 3->0x4,
                  4->0x8, 5->0x10, 7->0x20, 8->0x80, 10->0x200, 11->0x400,
                  12->0x800, 13->0x1000, 14->0x2000, 15->0x4000,
                  16->0x8000, 18->0x10000, 19->0x20000, 20->0x40000),
    "kind_mask":  value-kind mask (0x1 samples, 0x2 means, 0x4 minima,
                  0x8 maxima, 0x10 last values),
    "pre_count":  pre-value count p (0 when absent),
    "max_count":  MaxValueCount m (0 = no limit; 0 when absent),
    "tz":         "UTC" or an IANA zone name: the display zone of begin
                  (its UTC offset at the caller's begin places local days,
                  weeks and months); "UTC" when absent
  },
  "database": {
    "kind":       "single" (one file) or "multi" (parts),
    "parts":      [{"begin": t, "end": t}, ...]  the data parts (multi),
    "part_range": the part time range (multi; 0 with single-file parts),
    "long_time_mean_part_range": the long-time mean part range (multi),
    "single_file_parts": true for one-file parts (.hdp); false when absent,
    "long_time_means": true when long-time means are stored; false when
                  absent,
    "long_time_mean_code": the long-time mean time-base code (with
                  long_time_means),
    "mean_parts": [{"begin": t, "end": t}, ...]  the long-time mean parts
                  (with long_time_means),
    "first_time": the database's first time (default: the earliest value),
    "gap_lookup": "next" (default) or "none": what a read's part lookup at a
                  time that no part holds answers: the first part after it
                  (up to the end), or no part (the read walk then ends)
  },
  "values": [{"id": n, "channel": id, "time": t, "type": type code,
              "kind": k (1 when absent), "state": s (0 when absent),
              "number": float or null, "transitions": n (block-bool
              values only, 1 when absent)}, ...]
}
Every value of a multi-part database lies in one of its parts (and, for
reads from long-time mean parts, in one of its mean parts). Values of one
channel with equal times keep their list order.

Output: one JSON object
-----------------------
Refused request (begin after end): {"refused": true}. Otherwise:
{
  "refused":    false,
  "start_time": StartTime: begin (raised to the database's first time when
                that is later), aligned to the code's grid,
  "zone_offset": the UTC offset (ns) used for local grids,
  "next_times": {"<id>": the channel's earliest read time after the
                pre-value search},
  "searched_parts": indices (into parts or mean_parts) the pre-value search
                looked in, in search order (multi-part only),
  "read_parts": indices of the parts read, in order (multi-part only),
  "source":     "single", "data_parts" or "mean_parts",
  "channels":   {"<id>": [...]} for every requested channel,
  "total":      the number of entries over all channels (with "early"),
  "count_limit": (only with m > 0) {"passed": total > m,
                "at_least": min(m + 1, total)}
}
Raw reads (code 0 or 1): a channel's list holds, in time order, the IDs of
the values delivered unchanged; a value the masks refuse but whose type the
buffer converts (block-time, spectrum, block-bool, UTF-8 text,
characteristic) appears as {"id": n, "kind": k, "type": t} once per value
made from it that the masks admit (the numbers of made values are not
computed).

Interval reads (code > 1): a channel's list holds its interval results in
delivery order, per interval (in time order) the results the kind mask's
bits 0x02 (mean), 0x04 (minimum), 0x08 (maximum), 0x10 (last) ask for, each
  {"time": the interval's last ns, "result": "mean" | "minimum" |
   "maximum" | "last", "number": its number}
the mean also with
  "tolerance": the largest allowed |engine mean - number| (an 80-bit sum's
               error, plus one float step for floats, 1 for integers),
  "bits": of its state, 0x20 (single value), 0x20000000 (Incomplete) and
          0x40000000 (Intermittent)
and every result of an interval whose last value equals the previous
interval's last value (with 0x10 and other bits) with "repeats_last": true:
the buffer then takes such results out of its list again or leaves the
last one out, depending on whether the reader has drained the earlier
results already; those entries may be missing.
Two further keys:
  "early":      {"<id>": [...]} results of intervals before StartTime; with
                a pre-value count p > 0 the buffer delivers them too (the
                pre-value's interval); empty with p = 0.
  "unmodelled": channel IDs whose values in the read range are not all
                kind-1 samples of one type among int64 (2), float (3),
                double (4) and characteristic (19) with numbers, with
                state bits only within 0x40000110 (bit 4, bit 8,
                Intermittent): their lists are empty and must not be
                compared.
Results whose type (the channel's type; double for 19) the type mask does
not admit are not delivered.

What the read delivers
----------------------
A raw read delivers per channel every value with next time <= time <= end
that the buffer admits: kind 1 with mask bit 0x1 (or with state bit 0x4
NoMean), kinds 2 to 5 with bit k-1, kind 0 never; type by the type mask.
Without a pre-value count values before StartTime are refused.

Pre-values (p > 0): walking the channel's values backward from StartTime,
each value of a requested type family (see FAMILIES) earlier than the
current next time is counted and lowers the next time to the start of its
interval of the code (raw: to its own time), until p are counted. The walk
sees the whole file of a single-file database; in a multi-part database only
the searched parts: from the part holding StartTime (or the last one before
it that ends at or after StartTime - 2 x the long-time mean part range;
with single-file parts the lower bound is the begin of the part before the
last one that begins at or before StartTime), then part after part backward
while the part's begin - 1 ns is later than StartTime - 2 x the part range
(the long-time mean part range when the mean parts are searched). Values at
or after the lowered next time are then delivered by the read, so a value at
the same time as the earliest pre-value comes too.

An interval read takes StartTime = begin aligned: for codes 10, 11, 46, 47
and 48 on the local grid (days and weeks from 1979-12-30 00:00 local time,
weeks from Sunday) with the zone offset in force at the caller's begin; for
code 12 to 00:00 local of the first day of begin's local month; otherwise to
the code's UTC grid. The pre-value count is at least 1. Every value of the
channel from its next time to end feeds the channel's interval buffer,
whose results are the intervals of that grid: time-weighted means with the
value before an interval carried onto its start (as mean_fraction.py's
runs: the first interval of a channel starts at its first value and is
Incomplete; after an interval ending in an Intermittent value nothing is
carried, the next value starts an Incomplete interval, and that interval's
mean covers the time up to its last value only; after an interval with
samples, the next interval holding only the carried value is made, later
empty ones are not; with 0x10 but not 0x02 no carried-only interval is
made). The read ends with a flush at end: an interval ending after end is
not delivered; one ending exactly at end is. A channel's list takes the
intervals starting at or after StartTime. The numbers come from the raw
samples; stored means give the same numbers where they are consistent.

MaxValueCount m > 0: the read stops after the producer step whose values
passed m. That step hands over a whole container slice (compact values in
blocks of up to 48), so how many values come beyond m+1, and in which order
the channels' containers are read, are not predictable here. What holds:
when total > m at least m + 1 entries arrive and the read reports the count
limit; each channel gets a prefix of its list; when total <= m the read is
complete.

Not modelled: containers that hold only values of types the search does not
ask for (the engine's search stops there), missing part files, the thinning
of repeated Last values of stored last-value kinds, the hard memory limit.
"""
import json
import os
import sys
from datetime import timedelta
from fractions import Fraction
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mean_fraction import INCOMPLETE, LOCAL_GRID, MONTH, SINGLE, TOLERANCE, Accumulator, MeanBuffer, month_bounds  # noqa: E402,E501
from timebase import INTERVALS  # noqa: E402
from utctime import utc_of  # noqa: E402

TYPE_BITS = {1: 0, 2: 1, 3: 2, 4: 3, 5: 4, 7: 5, 8: 7, 10: 9, 11: 10, 12: 11, 13: 12,
             14: 13, 15: 14, 16: 15, 18: 16, 19: 17, 20: 18}
# Type families of the pre-value search: a type counts when the mask has any bit of its family.
FAMILIES = {}
for _types, _bits in (((1, 2, 3, 4, 11, 12, 13, 14, 19), 0x23C0F), ((5,), 0x10),
                      ((7, 16), 0x8020), ((15, 18), 0x14000)):
    for _type in _types:
        FAMILIES[_type] = _bits
NO_MEAN = 0x4
BOOL, FLOAT, DOUBLE, TEXT8 = 1, 3, 4, 7
SAMPLE, MEAN, MINIMUM, MAXIMUM, LAST = 1, 2, 3, 4, 5
BLOCK_TIME, SPECTRUM, BLOCK_BOOL, UTF8, CHARACTERISTIC = 12, 13, 14, 16, 19


class Bad(Exception):
    pass


def zone_offset(tz, time):
    """UTC offset (ns) of the zone at the time."""
    if tz in (None, "UTC"):
        return 0
    utc, _ = utc_of(time)
    return int(utc.astimezone(ZoneInfo(tz)).utcoffset() // timedelta(microseconds=1)) * 1000


def interval_start(time, code, zone):
    """The start of the code's interval holding the time (the time itself for 0, 1, > 48)."""
    if code == MONTH:
        return month_bounds(time, zone)[0]
    if code > 48:
        return time
    interval = INTERVALS[code]
    if code in LOCAL_GRID:
        return (time + zone) // interval * interval - zone
    return time // interval * interval


def type_passes(value_type, type_mask):
    bit = TYPE_BITS.get(value_type)
    return bit is not None and bool(type_mask >> bit & 1)


def kind_passes(kind, state, kind_mask):
    if kind == SAMPLE:
        return bool(kind_mask & 1) or bool(state & NO_MEAN)
    return 2 <= kind <= 5 and bool(kind_mask >> (kind - 1) & 1)


def made_from(value, kind_mask, type_mask):
    """(kind, type) of the values the buffer makes of a value it refused."""
    kind_type = value["type"]
    made = []
    if kind_type == BLOCK_TIME:
        if kind_mask & 0x2 and not kind_mask & 0x1:
            made.append((MEAN, FLOAT))
        elif kind_mask & 0x1:
            made.append((SAMPLE, FLOAT))
        if kind_mask & 0x4:
            made.append((MINIMUM, FLOAT))
        if kind_mask & 0x8:
            made.append((MAXIMUM, FLOAT))
        if kind_mask & 0x10 and not kind_mask & 0x1:
            made.append((LAST, FLOAT))
    elif kind_type == SPECTRUM and kind_mask & 0x1:
        made.append((SAMPLE, FLOAT))
    elif kind_type == BLOCK_BOOL and type_mask & 0x1:
        count = value.get("transitions", 1) if kind_mask & 0x1 and not kind_mask & 0x10 else 1
        made += [(SAMPLE, BOOL)] * count
    elif kind_type == UTF8 and kind_mask & 0x1:
        made.append((SAMPLE, TEXT8))
    elif kind_type == CHARACTERISTIC and kind_mask & 0x1:
        made.append((SAMPLE, DOUBLE))
    return made


def raw_entries(value, kind_mask, type_mask):
    """What the group-bound buffer lists for one value that passed its time gate."""
    state = value.get("state", 0)
    if kind_passes(value.get("kind", SAMPLE), state, kind_mask) and type_passes(value["type"], type_mask):
        return [value["id"]]
    return [{"id": value["id"], "kind": kind, "type": made_type}
            for kind, made_type in made_from(value, kind_mask, type_mask)
            if kind_passes(kind, state, kind_mask) and type_passes(made_type, type_mask)]


class Part:
    def __init__(self, index, begin, end):
        self.index, self.begin, self.end = index, begin, end

    def holds(self, time):
        return self.begin <= time <= self.end


def part_list(items):
    parts = [Part(i, p["begin"], p["end"]) for i, p in enumerate(items)]
    return sorted(parts, key=lambda p: p.begin)


def search_lookup(parts, time, lower):
    """The part holding time, or the last one before it that ends at or after lower."""
    before = [p for p in parts if p.begin <= time]
    if not before or before[-1].end < lower:
        return None
    return before[-1]


def read_lookup(parts, time, end, gap):
    """The part a read continues with at time (None: the walk ends)."""
    before = [p for p in parts if p.begin <= time]
    if before and before[-1].end >= time:
        return before[-1]
    if gap == "none":
        return None
    after = [p for p in parts if p.begin > time]
    return after[0] if after and after[0].begin <= end else None


def previous_part_begin(parts, time):
    before = [p for p in parts if p.begin <= time]
    if not before:
        return time
    return parts[max(parts.index(before[-1]) - 1, 0)].begin


class Read:
    def __init__(self, query):
        request, self.db = query["request"], query["database"]
        self.channels = list(request["channels"])
        self.begin, self.end = request["begin"], request["end"]
        self.code = request["code"]
        self.type_mask, self.kind_mask = request["type_mask"], request["kind_mask"]
        self.pre_count = request.get("pre_count", 0)
        self.max_count = request.get("max_count", 0)
        self.zone = zone_offset(request.get("tz", "UTC"), self.begin)
        if not 0 <= self.code <= 48:
            raise Bad("codes above 48 are not modelled")
        self.values = sorted(query["values"], key=lambda v: v["time"])
        self.multi = self.db["kind"] == "multi"

    def start_time(self):
        first = self.db.get("first_time")
        if first is None and self.values:
            first = self.values[0]["time"]
        begin = self.begin if first is None or first <= self.begin else first
        return interval_start(begin, self.code, self.zone)

    def uses_mean_parts(self):
        if not (self.multi and self.db.get("long_time_means")):
            return False
        return INTERVALS[self.code % 49] >= INTERVALS[self.db["long_time_mean_code"]]

    def effective_pre_count(self):
        return 1 if self.code > 1 and self.pre_count == 0 else self.pre_count

    def search_parts(self, start):
        """The parts the pre-value search looks in, in search order, one at a time."""
        means = self.uses_mean_parts()
        parts = part_list(self.db["mean_parts" if means else "parts"])
        data_parts = part_list(self.db.get("parts", []))
        part_range = self.db.get("part_range", 0)
        mean_range = self.db.get("long_time_mean_part_range", 0)
        if self.db.get("single_file_parts"):
            lower = previous_part_begin(data_parts, start)
        else:
            lower = start - 2 * mean_range
        limit = start - 2 * (mean_range if means else part_range)
        search = start
        while True:
            part = search_lookup(parts, search, lower)
            if part is None:
                return
            yield part
            search = part.begin - 1
            if search <= limit:
                return

    def search(self, per_channel, start, count):
        """Each channel's (next time, remaining count) after the pre-value search, and the
        parts searched (None for a single file)."""
        state = {c: (start, count) for c in self.channels}
        if count == 0:
            return state, None
        if not self.multi:
            return {c: self.search_values(per_channel[c], start, count) for c in self.channels}, None
        searched = []
        for part in self.search_parts(start):
            if all(remaining == 0 for _, remaining in state.values()):
                break
            searched.append(part.index)
            for channel, (time, remaining) in state.items():
                inside = [v for v in per_channel[channel] if part.holds(v["time"])]
                state[channel] = self.search_values(inside, time, remaining)
        return state, searched

    def search_values(self, channel_values, time, count):
        """(next time, remaining count) after searching values before time."""
        for value in reversed(channel_values):
            if count == 0:
                break
            if value["time"] < time and self.type_mask & FAMILIES.get(value["type"], 0):
                count -= 1
                time = interval_start(value["time"], self.code, self.zone)
        return time, count

    def read_parts(self, earliest):
        parts = part_list(self.db["mean_parts" if self.uses_mean_parts() else "parts"])
        walk, time = [], earliest
        while True:
            part = read_lookup(parts, time, self.end, self.db.get("gap_lookup", "next"))
            if part is None:
                return walk
            walk.append(part)
            if part.end >= self.end:
                return walk
            time = part.end + 1

    def run(self):
        if self.begin > self.end:
            return {"refused": True}
        start = self.start_time()
        wanted = set(self.channels)
        per_channel = {c: [v for v in self.values if v["channel"] == c] for c in self.channels}
        count = self.effective_pre_count()
        answer = {"refused": False, "start_time": start, "zone_offset": self.zone}
        state, searched = self.search(per_channel, start, count)
        if searched is not None:
            answer["searched_parts"] = searched
        next_times = {c: time for c, (time, _) in state.items()}
        answer["next_times"] = {str(c): t for c, t in next_times.items()}
        earliest = min([start] + list(next_times.values()))
        if self.multi:
            walk = self.read_parts(earliest)
            answer["read_parts"] = [p.index for p in walk]
            answer["source"] = "mean_parts" if self.uses_mean_parts() else "data_parts"
            read = [v for v in self.values
                    if v["channel"] in wanted and any(p.holds(v["time"]) for p in walk)]
        else:
            answer["source"] = "single"
            read = [v for v in self.values if v["channel"] in wanted]
        delivered = {c: [v for v in read if v["channel"] == c and next_times[c] <= v["time"] <= self.end]
                     for c in self.channels}
        channels = self.deliver(delivered, start)
        answer["channels"] = {str(c): channels[c] for c in self.channels}
        if self.code > 1:
            answer["early"] = {str(c): entries for c, entries in self.early.items()}
            answer["unmodelled"] = self.unmodelled
        total = sum(len(entries) for entries in channels.values())
        if self.code > 1:
            total += sum(len(entries) for entries in self.early.values())
        answer["total"] = total
        if self.max_count > 0:
            answer["count_limit"] = {"passed": total > self.max_count,
                                     "at_least": min(self.max_count + 1, total)}
        return answer

    def deliver(self, delivered, start):
        if self.code > 1:
            return self.deliver_intervals(delivered, start)
        result = {}
        for channel, values in delivered.items():
            entries = []
            for value in values:
                if self.pre_count == 0 and value["time"] < start:
                    continue
                entries += raw_entries(value, self.kind_mask, self.type_mask)
            result[channel] = entries
        return result

    def deliver_intervals(self, delivered, start):
        result, self.early, self.unmodelled = {}, {}, []
        flags = self.kind_mask & 0x1E
        for channel, values in delivered.items():
            mode = interval_mode(values)
            if mode is None:
                self.unmodelled.append(channel)
                result[channel] = []
                continue
            if not type_passes(MODE_TYPES[mode], self.type_mask):
                result[channel] = []
                continue
            buffer = GapBuffer(self.code, self.zone, flags)
            for value in values:
                buffer.feed(value["time"], number_of(mode, value), bool(value.get("state", 0) & INTERMITTENT))
            buffer.flush(self.end)
            result[channel], early = [], []
            for interval in buffer.intervals:
                if interval_start(interval[1], self.code, self.zone) >= start:
                    result[channel] += interval_entries(mode, flags, interval)
                elif self.pre_count != 0:
                    early += interval_entries(mode, flags, interval)
            if early:
                self.early[channel] = early
        return result


MODE_TYPES = {"int": 2, "float": 3, "double": 4}
INTERMITTENT = 0x40000000
# State bits an interval read models: bit 4, bit 8 and Intermittent.
MODELLED_STATE = 0x40000110


def interval_mode(values):
    """The number form of a channel fed to the interval buffer, None when not modelled."""
    types = {v["type"] for v in values}
    if len(types) > 1:
        return None
    for value in values:
        if value.get("kind", SAMPLE) != SAMPLE or value.get("state", 0) & ~MODELLED_STATE:
            return None
        number = value.get("number")
        if not isinstance(number, (int, float)) or number != number or abs(number) == float("inf"):
            return None
    kind_type = types.pop() if types else DOUBLE
    return {2: "int", 3: "float", 4: "double", 19: "double"}.get(kind_type)


def number_of(mode, value):
    if mode == "int":
        return Fraction(int(value["number"]))
    return Fraction(value["number"])


def interval_entries(mode, flags, interval):
    start, end, mean, tol, minimum, maximum, last, bits, repeats = interval
    entries = []
    if flags & 0x02:
        if mode == "float":
            tol += Fraction(abs(float(mean)) or 1e-38) * Fraction(1, 1 << 23)
        elif mode == "int":
            tol += 1
        entries.append({"time": end, "result": "mean", "number": float(mean), "tolerance": float(tol),
                        "bits": bits})
    for bit, name, number in ((0x04, "minimum", minimum), (0x08, "maximum", maximum), (0x10, "last", last)):
        if flags & bit:
            entries.append({"time": end, "result": name, "number": plain(mode, number)})
    if repeats:
        for entry in entries:
            entry["repeats_last"] = True
    return entries


def plain(mode, number):
    return int(number) if mode == "int" else float(number)


class GapAccumulator(Accumulator):
    """An interval's samples, also knowing whether its last value ends a stretch (Intermittent).
    The buffer sets `pending` for the sample it feeds next; carried values never end one."""

    def __init__(self):
        self.pending = False
        super().__init__()

    def reset(self):
        super().reset()
        self.intermittent = False

    def add(self, time, x, carried):
        super().add(time, x, carried)
        if self.intermittent:
            self.incomplete = True
        self.intermittent = self.pending and not carried

    def mean(self, start, end):
        if self.count > 1 and self.intermittent:
            if self.last_time == start:
                return self.last_value, TOLERANCE * abs(self.last_value)
            length = self.last_time - start + 1
            return self.sum / length, TOLERANCE * self.magnitude / length
        return super().mean(start, end)


class GapBuffer(MeanBuffer):
    """One channel of a read group's interval buffer over raw samples (no holding back)."""

    def __init__(self, code, zone, flags):
        super().__init__(code, -(1 << 63), zone, False)
        self.acc = GapAccumulator()
        self.flags = flags
        self.previous_last = None
        self.intervals = []

    def feed(self, time, x, intermittent):
        self.acc.pending = intermittent
        self.add_to_channel(time, x, False)

    def emit(self):
        acc = self.acc
        if acc.count == 0:
            return
        mean, tol = acc.mean(self.start, self.end)
        bits = (SINGLE if acc.single else 0) | (INCOMPLETE if acc.incomplete else 0) | \
            (INTERMITTENT if acc.intermittent else 0)
        repeats = bool(self.flags & 0x10) and self.flags != 0x10 and self.previous_last == acc.last_value
        self.previous_last = acc.last_value
        self.intervals.append((self.start, self.end, mean, tol, acc.minimum, acc.maximum, acc.last_value,
                               bits, repeats))
        # A value carried out of a stretch's end is never placed on a later interval.
        self.carry = None if acc.intermittent else acc.last_value
        carry_time, incomplete = acc.last_time, acc.incomplete
        acc.reset()
        if self.carry is None or (not incomplete and carry_time <= self.start):
            return
        if self.flags & 0x10 and not self.flags & 0x02:
            return
        self.start_interval(self.end + 1)
        self.add(self.start, self.carry, carried=True)


def main():
    try:
        answer = Read(json.load(sys.stdin)).run()
    except (Bad, KeyError, TypeError, ValueError) as error:
        print("read_range.py: %s" % (error,), file=sys.stderr)
        return 2
    json.dump(answer, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
