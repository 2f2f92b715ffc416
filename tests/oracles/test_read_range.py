#!/usr/bin/env python3
"""Self-test of read_range.py with reads worked out by hand.

Run: python3 tests/oracles/test_read_range.py
"""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import read_range  # noqa: E402

S = 10**9
MIN = 60 * S
HOUR = 60 * MIN
DAY = 24 * HOUR
ALL_TYPES = 0x7FEBF
D0 = 14000 * DAY  # a UTC midnight


def value(ident, channel, time, kind_type, kind=1, state=0, number=0.0, **extra):
    entry = {"id": ident, "channel": channel, "time": time, "type": kind_type, "kind": kind,
             "state": state, "number": number}
    entry.update(extra)
    return entry


def request(channels, begin, end, code=1, type_mask=ALL_TYPES, kind_mask=1, pre=0, **extra):
    entry = {"channels": channels, "begin": begin, "end": end, "code": code,
             "type_mask": type_mask, "kind_mask": kind_mask, "pre_count": pre}
    entry.update(extra)
    return entry


def single():
    return {"kind": "single"}


def day_parts(days, skip=()):
    return [{"begin": D0 + d * DAY, "end": D0 + (d + 1) * DAY - 1} for d in range(days) if d not in skip]


def multi(days, skip=(), **extra):
    entry = {"kind": "multi", "parts": day_parts(days, skip), "part_range": DAY,
             "long_time_mean_part_range": 28 * DAY}
    entry.update(extra)
    return entry


def run(req, database, values):
    return read_range.Read({"request": req, "database": database, "values": values}).run()


# Channel 1: doubles every hour of day 0 and day 1 (ids 100 + hour of the two days); channel 2
# a float, a string and a mean over the same time.
HOURLY = [value(100 + h, 1, D0 + h * HOUR, 4, number=float(h)) for h in range(48)]
MIXED = [value(1, 2, D0 + 10 * HOUR, 3), value(2, 2, D0 + 11 * HOUR, 7),
         value(3, 2, D0 + 12 * HOUR, 4, kind=2), value(4, 2, D0 + 12 * HOUR, 16),
         value(5, 2, D0 + 13 * HOUR, 4, kind=2, state=0x4)]


class RawSingleFile(unittest.TestCase):
    def test_range_ends_are_inclusive_and_one_ns_after_end_is_refused(self):
        rows = [  # begin, end, channel 1's ids
            (D0 + 5 * HOUR, D0 + 7 * HOUR, [105, 106, 107]),
            (D0 + 5 * HOUR, D0 + 5 * HOUR, [105]),
            (D0 + 5 * HOUR + 1, D0 + 6 * HOUR - 1, []),
            (D0 - DAY, D0 + HOUR, [100, 101]),           # begin before the first value
            (D0 + 47 * HOUR, D0 + 9 * DAY, [147]),       # end after the last value
            (D0 + 48 * HOUR, D0 + 9 * DAY, []),          # wholly after the last value
        ]
        for begin, end, ids in rows:
            with self.subTest(begin=begin, end=end):
                answer = run(request([1], begin, end), single(), HOURLY)
                self.assertFalse(answer["refused"])
                self.assertEqual(answer["channels"]["1"], ids)
        self.assertEqual(run(request([1], D0 + 1, D0), single(), HOURLY), {"refused": True})

    def test_begin_before_the_first_time_starts_at_it(self):
        answer = run(request([1], D0 - DAY, D0 + HOUR), single(), HOURLY)
        self.assertEqual(answer["start_time"], D0)
        answer = run(request([1], D0 - DAY, D0 + HOUR), {"kind": "single", "first_time": D0 - HOUR}, HOURLY)
        self.assertEqual(answer["start_time"], D0 - HOUR)

    def test_masks_choose_kinds_and_types(self):
        rows = [  # type mask, kind mask, channel 2's entries
            (ALL_TYPES, 0x1, [1, 2, 4]),              # a mean with NoMean is still a mean
            (ALL_TYPES, 0x2, [3, 5]),
            (0x8, 0x3, [3, 5]),                       # doubles only
            (0x4, 0x1, [1]),                          # floats only; the UTF-8 text becomes type 7
            (0x24, 0x1, [1, 2, {"id": 4, "kind": 1, "type": 7}]),
        ]
        for type_mask, kind_mask, entries in rows:
            with self.subTest(type_mask=type_mask, kind_mask=kind_mask):
                answer = run(request([2], D0, D0 + DAY, type_mask=type_mask, kind_mask=kind_mask),
                             single(), MIXED)
                self.assertEqual(answer["channels"]["2"], entries)

    def test_no_mean_samples_pass_without_the_sample_bit(self):
        values = [value(1, 3, D0, 4), value(2, 3, D0 + S, 4, state=0x4)]
        answer = run(request([3], D0, D0 + MIN, kind_mask=0x2), single(), values)
        self.assertEqual(answer["channels"]["3"], [2])

    def test_refused_blocks_are_converted_by_the_kind_mask(self):
        values = [value(7, 4, D0, 12), value(8, 4, D0 + S, 14, transitions=3), value(9, 4, D0 + 2 * S, 13)]
        rows = [  # type mask, kind mask, entries
            (0x2C0F, 0x1, [7, 8, {"id": 9, "kind": 1, "type": 3}]),
            (0x0C0F, 0x1, [7] + [{"id": 8, "kind": 1, "type": 1}] * 3 + [{"id": 9, "kind": 1, "type": 3}]),
            (0x0C0F, 0x11, [7, {"id": 8, "kind": 1, "type": 1}, {"id": 9, "kind": 1, "type": 3}]),
            (0x000F, 0x1, [{"id": 7, "kind": 1, "type": 3}] + [{"id": 8, "kind": 1, "type": 1}] * 3
             + [{"id": 9, "kind": 1, "type": 3}]),
            (0x000E, 0x1D, [{"id": 7, "kind": 1, "type": 3}, {"id": 7, "kind": 3, "type": 3},
                            {"id": 7, "kind": 4, "type": 3}, {"id": 9, "kind": 1, "type": 3}]),
            (0x000C, 0x0E, [{"id": 7, "kind": 2, "type": 3}, {"id": 7, "kind": 3, "type": 3},
                            {"id": 7, "kind": 4, "type": 3}]),
        ]
        for type_mask, kind_mask, entries in rows:
            with self.subTest(type_mask=type_mask, kind_mask=kind_mask):
                answer = run(request([4], D0, D0 + MIN, type_mask=type_mask, kind_mask=kind_mask),
                             single(), values)
                self.assertEqual(answer["channels"]["4"], entries)

    def test_pre_values_of_the_requested_families(self):
        values = [value(1, 5, D0 - 3 * DAY, 4), value(2, 5, D0 - DAY, 3), value(3, 5, D0 - DAY, 4),
                  value(4, 5, D0 - HOUR, 7), value(5, 5, D0 - MIN, 12), value(6, 5, D0, 4),
                  value(7, 5, D0 + S, 4)]
        rows = [  # pre-value count, type mask, ids
            (0, 0xC0F, [6, 7]),
            (1, 0xC0F, [5, 6, 7]),
            # two back: the block-time value, then the later of two values at one time; the
            # other value at that time comes too; the string in between is outside the mask.
            (2, 0xC0F, [2, 3, 5, 6, 7]),
            (2, 0xC2F, [4, 5, 6, 7]),
            (3, 0x8, [1, 3, 6, 7]),   # the float and block-time still count as pre-values
            (9, 0xC0F, [1, 2, 3, 5, 6, 7]),
        ]
        for pre, type_mask, ids in rows:
            with self.subTest(pre=pre, type_mask=type_mask):
                answer = run(request([5], D0, D0 + MIN, type_mask=type_mask, pre=pre), single(), values)
                self.assertEqual(answer["channels"]["5"], ids)

    def test_channels_are_kept_apart_in_group_order(self):
        answer = run(request([2, 1], D0 + 10 * HOUR, D0 + 11 * HOUR), single(), HOURLY + MIXED)
        self.assertEqual(list(answer["channels"]), ["2", "1"])
        self.assertEqual(answer["channels"], {"2": [1, 2], "1": [110, 111]})
        self.assertEqual(answer["total"], 4)


class RawMultiPart(unittest.TestCase):
    # One value a day at 12:00 on days 0 to 4 (ids = day) and one on day 3 at 06:00 (id 30).
    VALUES = [value(d, 1, D0 + d * DAY + 12 * HOUR, 4) for d in range(5)] + [value(30, 1, D0 + 3 * DAY + 6 * HOUR, 4)]

    def test_search_reaches_back_two_part_ranges(self):
        begin = D0 + 4 * DAY + 18 * HOUR  # the search limit is day 2, 18:00
        rows = [  # database, pre-values, ids, searched parts
            (single(), 5, [1, 2, 30, 3, 4], None),
            (multi(5), 5, [2, 30, 3, 4], [4, 3, 2]),
            (multi(5), 1, [4], [4]),                      # satisfied in the first part
            # day 3 missing: the search takes day 2 as the last part before the gap
            (multi(5, skip=(3,)), 5, [2, 4], [3, 2]),
        ]
        for database, pre, ids, searched in rows:
            with self.subTest(database=database["kind"], pre=pre, parts=len(database.get("parts", ()))):
                values = [v for v in self.VALUES
                          if database["kind"] == "single"
                          or any(p["begin"] <= v["time"] <= p["end"] for p in database["parts"])]
                answer = run(request([1], begin, begin + HOUR, pre=pre), database, values)
                self.assertEqual(answer["channels"]["1"], ids)
                self.assertEqual(answer.get("searched_parts"), searched)

    def test_search_lookup_does_not_go_below_two_long_ranges(self):
        parts = [{"begin": D0, "end": D0 + DAY - 1}, {"begin": D0 + 60 * DAY, "end": D0 + 61 * DAY - 1}]
        values = [value(1, 1, D0 + HOUR, 4), value(2, 1, D0 + 60 * DAY + HOUR, 4)]
        database = {"kind": "multi", "parts": parts, "part_range": DAY, "long_time_mean_part_range": 28 * DAY}
        for begin, ids in ((D0 + 50 * DAY, [1, 2]), (D0 + 60 * DAY, [2])):
            with self.subTest(begin=begin):
                answer = run(request([1], begin, D0 + 61 * DAY, pre=1), database, values)
                self.assertEqual(answer["channels"]["1"], ids)
        # From day 60 the lookup finds day 60's own part; day 0 lies beyond the search limit.
        answer = run(request([1], D0 + 60 * DAY + 2 * HOUR, D0 + 61 * DAY, pre=1), database, values)
        self.assertEqual(answer["searched_parts"], [1])
        # 58 days back is beyond 2 x 28 days: no part for the first lookup, no pre-value.
        answer = run(request([1], D0 + 58 * DAY, D0 + 59 * DAY, pre=1), database, values)
        self.assertEqual((answer["searched_parts"], answer["channels"]["1"]), ([], []))

    def test_single_file_parts_search_only_the_part_at_the_begin(self):
        database = multi(5, part_range=0, long_time_mean_part_range=0, single_file_parts=True)
        begin = D0 + 3 * DAY + 18 * HOUR
        answer = run(request([1], begin, D0 + 5 * DAY, pre=3), database, self.VALUES)
        self.assertEqual(answer["searched_parts"], [3])
        self.assertEqual(answer["channels"]["1"], [30, 3, 4])
        answer = run(request([1], begin, D0 + 5 * DAY, pre=3), multi(5), self.VALUES)
        self.assertEqual(answer["searched_parts"], [3, 2])
        self.assertEqual(answer["channels"]["1"], [2, 30, 3, 4])

    def test_read_walk_across_a_gap(self):
        database = multi(5, skip=(2,))
        values = [v for v in self.VALUES if v["id"] != 2]
        answer = run(request([1], D0 + 2 * DAY, D0 + 5 * DAY), database, values)
        self.assertEqual(answer["read_parts"], [2, 3])
        self.assertEqual(answer["channels"]["1"], [30, 3, 4])
        answer = run(request([1], D0, D0 + 5 * DAY), database, values)
        self.assertEqual(answer["read_parts"], [0, 1, 2, 3])
        database["gap_lookup"] = "none"
        answer = run(request([1], D0, D0 + 5 * DAY), database, values)
        self.assertEqual((answer["read_parts"], answer["channels"]["1"]), ([0, 1], [0, 1]))
        answer = run(request([1], D0 + 2 * DAY, D0 + 5 * DAY), database, values)
        self.assertEqual((answer["read_parts"], answer["channels"]["1"]), ([], []))

    def test_count_limit(self):
        rows = [(0, None), (3, {"passed": True, "at_least": 4}), (6, {"passed": False, "at_least": 6}),
                (1, {"passed": True, "at_least": 2})]
        for limit, expected in rows:
            with self.subTest(limit=limit):
                answer = run(request([1], D0, D0 + 5 * DAY, max_count=limit), multi(5), self.VALUES)
                self.assertEqual(answer["total"], 6)
                self.assertEqual(answer.get("count_limit"), expected)


class Command(unittest.TestCase):
    def test_json_in_and_out(self):
        spec = {"request": request([1], D0 + 5 * HOUR, D0 + 6 * HOUR), "database": single(), "values": HOURLY}
        done = subprocess.run([sys.executable, os.path.join(HERE, "read_range.py")], input=json.dumps(spec),
                              capture_output=True, text=True, check=True)
        answer = json.loads(done.stdout)
        self.assertEqual(answer["channels"], {"1": [105, 106]})
        self.assertEqual(answer["start_time"], D0 + 5 * HOUR)

    def test_bad_input_is_an_error(self):
        done = subprocess.run([sys.executable, os.path.join(HERE, "read_range.py")], input="{}",
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    unittest.main()
