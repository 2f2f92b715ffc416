#!/usr/bin/env python3
"""Self-test of read_range.py with reads worked out by hand.

Run: python3 tests/oracles/test_read_range.py
"""
import json
import os
import subprocess
import sys
import unittest
from datetime import datetime, timedelta, timezone
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import read_range  # noqa: E402
from utctime import EPOCH  # noqa: E402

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


def utc(year, month, day, hour=0, minute=0, second=0):
    moment = datetime(year, month, day, hour, minute, second, tzinfo=timezone.utc)
    return (moment - EPOCH) // timedelta(microseconds=1) * 1000


def results(answer, channel=1, key="channels"):
    """(time, result, number) of a channel's interval results."""
    return [(e["time"], e["result"], e["number"]) for e in answer[key].get(str(channel), [])]


def interval(end, mean, minimum, maximum, last):
    return [(end, "mean", mean), (end, "minimum", minimum), (end, "maximum", maximum), (end, "last", last)]


class Intervals(unittest.TestCase):
    # Doubles k at D0 + 5 s + k x 10 s for k = -6 .. 11.
    TENS = [value(200 + k, 1, D0 + 5 * S + 10 * S * k, 4, number=float(k)) for k in range(-6, 12)]

    def test_minutes_with_the_carried_value_and_the_end(self):
        rows = [  # end, pre-value count, results, early results
            (D0 + 2 * MIN - 1, 0, interval(D0 + MIN - 1, 2.0, -1.0, 5.0, 5.0)
             + interval(D0 + 2 * MIN - 1, 8.0, 5.0, 11.0, 11.0), []),
            (D0 + 2 * MIN - 2, 0, interval(D0 + MIN - 1, 2.0, -1.0, 5.0, 5.0), []),
            # The pre-value's minute comes early; it began at its first value (Incomplete).
            (D0 + MIN - 1, 1, interval(D0 + MIN - 1, 2.0, -1.0, 5.0, 5.0),
             interval(D0 - 1, -205 / 55, -6.0, -1.0, -1.0)),
        ]
        for end, pre, expected, early in rows:
            with self.subTest(end=end, pre=pre):
                answer = run(request([1], D0 + 30 * S, end, code=5, type_mask=0x8, kind_mask=0x1E, pre=pre),
                             single(), self.TENS)
                self.assertEqual(answer["start_time"], D0)
                self.assertEqual(results(answer), expected)
                self.assertEqual(results(answer, key="early"), early)
        means = [e for e in answer["early"]["1"] if e["result"] == "mean"]
        self.assertEqual(means[0]["bits"], 0x20000000)
        self.assertLess(abs(means[0]["number"] - float(Fraction(-205, 55))), means[0]["tolerance"])

    def test_kind_mask_picks_the_results(self):
        rows = [(0x02, ["mean"]), (0x0C, ["minimum", "maximum"]), (0x11, ["last"]), (0x1F, None)]
        for kind_mask, names in rows:
            with self.subTest(kind_mask=kind_mask):
                answer = run(request([1], D0, D0 + MIN - 1, code=5, type_mask=0x8, kind_mask=kind_mask),
                             single(), self.TENS)
                got = [name for _, name, _ in results(answer)]
                self.assertEqual(got, names or ["mean", "minimum", "maximum", "last"])
        answer = run(request([1], D0, D0 + MIN - 1, code=5, type_mask=0x4, kind_mask=0x1E), single(), self.TENS)
        self.assertEqual(answer["channels"]["1"], [])

    def test_an_intermittent_value_ends_the_carry(self):
        def values(state):
            return [value(1, 1, D0 + 5 * S, 4, number=1.0), value(2, 1, D0 + 15 * S, 4, state=state, number=3.0),
                    value(3, 1, D0 + 3 * MIN + 5 * S, 4, number=7.0)]
        rows = [  # state of the second value, results
            (0x40000010, interval(D0 + MIN - 1, 10 * S / (10 * S + 1), 1.0, 3.0, 3.0)
             + interval(D0 + 4 * MIN - 1, 7.0, 7.0, 7.0, 7.0)),
            (0, interval(D0 + MIN - 1, 145 / 55, 1.0, 3.0, 3.0) + interval(D0 + 2 * MIN - 1, 3.0, 3.0, 3.0, 3.0)
             + interval(D0 + 4 * MIN - 1, 400 / 60, 3.0, 7.0, 7.0)),
        ]
        for state, expected in rows:
            with self.subTest(state=state):
                answer = run(request([1], D0, D0 + 4 * MIN - 1, code=5, type_mask=0x8, kind_mask=0x1E),
                             single(), values(state))
                got = results(answer)
                self.assertEqual([(t, n) for t, n, _ in got], [(t, n) for t, n, _ in expected])
                for (_, name, number), (_, _, wanted) in zip(got, expected):
                    self.assertAlmostEqual(number, wanted, places=12, msg=name)
        bits = [e["bits"] for e in answer["channels"]["1"] if e["result"] == "mean"]
        # The carried value does not end the single-value mark.
        self.assertEqual(bits, [0x20000000, 0x20, 0x20])

    def test_local_grids(self):
        rows = [  # code, tz, begin, start time
            (10, "Europe/Berlin", utc(2020, 1, 15, 10), utc(2020, 1, 14, 23)),
            (11, "Europe/Berlin", utc(2020, 3, 15, 9), utc(2020, 3, 14, 23)),     # a Sunday
            (12, "Europe/Berlin", utc(2020, 3, 15, 9), utc(2020, 2, 29, 23)),
            (10, "Europe/Berlin", utc(2020, 7, 1, 22, 30), utc(2020, 7, 1, 22)),  # summer time
            (10, "UTC", utc(2020, 1, 15, 10), utc(2020, 1, 15)),
            (5, "Europe/Berlin", utc(2020, 1, 15, 10, 0, 30) + 500_000_000, utc(2020, 1, 15, 10)),
        ]
        for code, tz, begin, start in rows:
            with self.subTest(code=code, tz=tz, begin=begin):
                values = [value(1, 1, begin - DAY * 40, 4)]
                answer = run(request([1], begin, begin + DAY, code=code, kind_mask=0x2, tz=tz), single(), values)
                self.assertEqual(answer["start_time"], start)

    def test_local_days(self):
        first = utc(2020, 1, 14)
        values = [value(h, 1, first + h * HOUR, 4, number=float(h)) for h in range(24 * 4)]
        rows = [  # end, results (local days of Berlin, +1 h in January)
            (utc(2020, 1, 16, 23) - 1, interval(utc(2020, 1, 15, 23) - 1, 34.5, 23.0, 46.0, 46.0)
             + interval(utc(2020, 1, 16, 23) - 1, 58.5, 47.0, 70.0, 70.0)),
            (utc(2020, 1, 16, 23) - 2, interval(utc(2020, 1, 15, 23) - 1, 34.5, 23.0, 46.0, 46.0)),
        ]
        for end, expected in rows:
            with self.subTest(end=end):
                answer = run(request([1], utc(2020, 1, 15, 10), end, code=10, kind_mask=0x1E, tz="Europe/Berlin"),
                             single(), values)
                self.assertEqual(results(answer), expected)

    def test_months_across_a_month_end(self):
        values = [value(d, 1, utc(2020, 2, 25, 12) + d * DAY, 4, number=1.0 if d < 5 else 2.0) for d in range(10)]
        end = utc(2020, 3, 31, 23) - 1
        answer = run(request([1], utc(2020, 2, 26), end, code=12, kind_mask=0x1E, tz="Europe/Berlin"),
                     single(), values)
        self.assertEqual(answer["start_time"], utc(2020, 1, 31, 23))
        self.assertEqual(results(answer), interval(utc(2020, 2, 29, 23) - 1, 1.0, 1.0, 1.0, 1.0)
                         + interval(end, 1475 / 744, 1.0, 2.0, 2.0))

    def test_repeated_last_values_are_marked(self):
        values = [value(k, 1, D0 + k * 20 * S, 4, number=1.0) for k in range(9)]
        answer = run(request([1], D0, D0 + 3 * MIN - 1, code=5, kind_mask=0x1E), single(), values)
        marks = [e.get("repeats_last", False) for e in answer["channels"]["1"]]
        self.assertEqual(marks, [False] * 4 + [True] * 8)
        answer = run(request([1], D0, D0 + 3 * MIN - 1, code=5, kind_mask=0x10), single(), values)
        self.assertNotIn("repeats_last", str(answer["channels"]))

    def test_unmodelled_channels_are_named(self):
        values = [value(1, 1, D0, 4, number=1.0), value(2, 1, D0 + S, 7), value(3, 2, D0, 3, number=0.5),
                  value(4, 3, D0, 4, kind=2, number=0.5), value(5, 4, D0, 2, number=3)]
        answer = run(request([1, 2, 3, 4], D0, D0 + MIN - 1, code=5, kind_mask=0x2), single(), values)
        self.assertEqual(answer["unmodelled"], [1, 3])
        self.assertEqual(results(answer, 2), [(D0 + MIN - 1, "mean", 0.5)])
        self.assertEqual(results(answer, 4), [(D0 + MIN - 1, "mean", 3)])
        self.assertGreaterEqual(answer["channels"]["4"][0]["tolerance"], 1)

    def test_long_time_mean_parts_take_over_for_long_codes(self):
        database = multi(5, long_time_means=True, long_time_mean_code=8,
                         mean_parts=[{"begin": D0 - 10 * DAY, "end": D0 + 18 * DAY - 1}])
        values = [value(d, 1, D0 + d * DAY + 12 * HOUR, 4, number=float(d)) for d in range(5)]
        rows = [(10, "mean_parts", [0], [0]), (8, "mean_parts", [0], [0]), (5, "data_parts", [1], [1, 2])]
        for code, source, searched, read in rows:
            with self.subTest(code=code):
                answer = run(request([1], D0 + DAY + 13 * HOUR, D0 + 2 * DAY + 14 * HOUR, code=code, kind_mask=0x2),
                             database, values)
                self.assertEqual((answer["source"], answer["searched_parts"], answer["read_parts"]),
                                 (source, searched, read))


class Command(unittest.TestCase):
    def test_json_in_and_out(self):
        query = {"request": request([1], D0 + 5 * HOUR, D0 + 6 * HOUR), "database": single(), "values": HOURLY}
        done = subprocess.run([sys.executable, os.path.join(HERE, "read_range.py")], input=json.dumps(query),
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
