#!/usr/bin/env python3
"""Self-test of meanmodel.py.

Run: python3 tests/oracles/test_meanmodel.py
"""
import os
import subprocess
import sys
import unittest
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mean_record  # noqa: E402
import meanmodel  # noqa: E402

S = 10**9
MIN = 60 * S
PLAIN = 0x100
INTERMITTENT = 0x40000000
OFFLINE = 0x2000
NAN_STATE = 0x4000000
NO_MEAN = 0x4


def run(script, *args, stdin=""):
    done = subprocess.run([sys.executable, os.path.join(HERE, script)] + list(args), input=stdin,
                          stdout=subprocess.PIPE, universal_newlines=True)
    return done.returncode, done.stdout.splitlines()


def model(settings, values, code=5, channel=1):
    """(container lines, {start: fields} of the records, refused lines) of one channel's values."""
    text = "code %d\n" % code + "".join("set %s %d\n" % item for item in settings.items())
    text += "channel %d\n" % channel + "".join("%d %r %s\n" % (t, x, hex(s)) for t, x, s in values)
    code, lines = run("meanmodel.py", stdin=text)
    assert code == 0, lines
    containers = [line for line in lines if line.startswith("container")]
    records = {}
    for line in lines:
        if line.startswith("mean "):
            words = line.split()
            records[int(words[2])] = dict(word.split("=", 1) for word in words[3:])
    return containers, records, [line for line in lines if line.startswith("refused")]


class MeanModelTest(unittest.TestCase):
    def test_capacity_rule(self):
        cases = [
            # (code, container number, settings, capacity)
            (5, 0, {}, 22),
            (5, 2, {}, 45),
            (5, 3, {}, 45),
            (5, 4, {}, 180),
            (2, 0, {}, 90),
            (2, 4, {"filesize": 100}, 1800),
            (2, 4, {"filesize": 10000, "cachebytes": 0xC000000}, 16383),
            (2, 4, {"filesize": 10000, "cachebytes": 0xC000000, "writechannels": 65}, 8065),
            (2, 4, {"filesize": 10000, "cachebytes": 0x40000000, "writechannels": 65}, 8191),
            (5, 4, {"cachebytes": 0x100000, "writechannels": 1000}, 45),
            (19, 4, {}, 800),
            (5, 4, {"single": 0, "partspan": 1000 * MIN}, 125),
            (5, 4, {"single": 0, "partspan": 100 * MIN}, 45),
            (5, 4, {"single": 0, "onefileparts": 1, "partspan": 100 * MIN}, 180),
            (5, 0, {"base": 20}, 8),
        ]
        for code, number, changes, capacity in cases:
            with self.subTest(code=code, number=number, changes=changes):
                settings = dict(meanmodel.DEFAULTS, **changes)
                self.assertEqual(meanmodel.frame_capacity(code, number, settings), capacity)

    def test_container_slices(self):
        a = [(42 * S, 1.0, PLAIN)]
        filled = [(k * MIN + S, 1.0, PLAIN) for k in range(3)]  # fills frame 0 of capacity 3
        cases = [
            # (settings, values, container lines)
            ({}, a, ["container 1 begin 0 end %d number 0 capacity 22 open 1 frames 1 records 1" % (22 * MIN - 1)]),
            ({"debug": 4}, a, ["container 1 begin 0 end %d number 0 capacity 22 open 1 frames 1 records 1" %
                               (MIN - 1)]),
            ({"capacity": 3}, filled + [(13 * MIN + 5 * S, 2.0, PLAIN)],
             ["container 1 begin 0 end %d number 0 capacity 3 open 0 frames 1 records 3" % (3 * MIN - 1),
              "container 1 begin %d end %d number 2 capacity 3 open 1 frames 1 records 1" % (3 * MIN, 14 * MIN - 1)]),
            ({"capacity": 3}, filled + [(33 * MIN + 5 * S, 2.0, PLAIN)],
             ["container 1 begin 0 end %d number 0 capacity 3 open 0 frames 1 records 3" % (3 * MIN - 1),
              "container 1 begin %d end %d number 2 capacity 3 open 1 frames 1 records 1" % (33 * MIN, 36 * MIN - 1)]),
            ({"capacity": 10}, [(10 * MIN + S, 1.0, PLAIN), (2 * MIN + S, 1.0, PLAIN)],
             ["container 1 begin %d end %d number 2 capacity 10 open 1 frames 1 records 1" % (2 * MIN, 10 * MIN - 1),
              "container 1 begin %d end %d number 0 capacity 10 open 1 frames 1 records 1" % (10 * MIN, 20 * MIN - 1)]),
            ({"capacity": 3}, [(S, 1.0, PLAIN), (2 * S, 1.0, PLAIN | OFFLINE), (4 * MIN, 1.0, PLAIN)],
             ["container 1 begin 0 end %d number 0 capacity 3 open 0 frames 1 records 1" % (3 * MIN - 1),
              "container 1 begin %d end %d number 2 capacity 3 open 1 frames 1 records 1" % (3 * MIN, 6 * MIN - 1)]),
            ({"capacity": 3}, [(S, 1.0, PLAIN), (9 * MIN, 1.0, PLAIN)],
             ["container 1 begin 0 end %d number 0 capacity 3 open 1 frames 1 records 2" % (10 * MIN - 1)]),
            ({"partend": 10 * MIN + 7}, a,
             ["container 1 begin 0 end %d number 0 capacity 22 open 1 frames 1 records 1" % (10 * MIN + 6)]),
        ]
        for settings, values, expected in cases:
            with self.subTest(settings=settings, values=values):
                self.assertEqual(model(settings, values)[0], expected)

    def test_records_of_one_interval(self):
        half = S // 2
        cases = [
            # (values, settings, start of the record looked at, expected fields)
            ([(MIN + half, 1.0, PLAIN)], {}, MIN,
             {"count": "1", "state": "20000120", "min": "1.0", "max": "1.0", "sum": "0p0", "mean": "1.0",
              "time": "%d,0,0,0,0" % (MIN + half), "slot": "0,0", "read": str(2 * MIN - 1)}),
            ([(MIN + half, 1.0, PLAIN), (2 * MIN + S // 4, 3.0, PLAIN)], {}, 2 * MIN,
             {"count": "2", "state": "128", "min": "1.0", "max": "3.0", "sum": mean_record.number_text(S // 4),
              "mean": repr(float(Fraction(S // 4 + (MIN - S // 4) * 3, MIN))), "slot": "0,1", "readstate": "120"}),
            ([(MIN + half, 1.0, PLAIN), (2 * MIN, 3.0, PLAIN), (2 * MIN, 5.0, PLAIN)], {}, 2 * MIN,
             {"count": "1", "state": "120", "min": "5.0", "max": "5.0", "last": "5.0", "mean": "5.0"}),
            ([(MIN + half, 2.0, PLAIN), (MIN + 2 * half, 4.0, PLAIN), (MIN + 3 * half, -8.0, PLAIN),
              (MIN + S // 4, 1.0, PLAIN)], {}, MIN,
             {"count": "4", "state": "120000100", "min": "-8.0", "max": "4.0", "last": "1.0",
              "time": "%d,0,0,0,0" % (MIN + 3 * half), "sum": mean_record.number_text(half * 2 + half * 4),
              "mean": repr(float(Fraction(3 * S, 3 * half + 1)))}),
            ([(MIN + half, 2.0, PLAIN), (MIN + 2 * half, float("nan"), PLAIN | NAN_STATE),
              (MIN + 3 * half, 4.0, PLAIN)], {}, MIN,
             {"count": "3", "state": "24000100", "min": "2.0", "max": "4.0", "last": "4.0",
              "sum": mean_record.number_text(half * 2)}),
            ([(MIN + half, 1.0, PLAIN)], {"groups": 2}, 2 * MIN,
             {"count": "1", "state": "128", "min": "1.0", "last": "1.0", "time": "%d,0,0,0,0" % (2 * MIN),
              "slot": "0,1"}),
            ([(S, 1.0, PLAIN), (2 * S, 3.0, PLAIN)], {"capacity": 1}, 0,
             {"count": "2", "slot": "0,0", "max": "3.0"}),
            ([(MIN + half, 2.0, PLAIN), (MIN + 3 * half, 6.0, PLAIN | INTERMITTENT), (2 * MIN + half, 1.0, PLAIN)],
             {}, MIN,
             {"count": "2", "state": "60000100", "mean": "2.0",
              "sum": mean_record.number_text(2 * half * 2)}),
        ]
        for values, settings, start, expected in cases:
            with self.subTest(values=values, settings=settings):
                records = model(settings, values)[1]
                self.assertEqual({k: records[start][k] for k in expected}, expected)

    def test_carried_value_from_the_database(self):
        first = [(S, 1.0, PLAIN), (MIN + S, 2.0, PLAIN)]  # fill frame 0 of capacity 2: closed
        cases = [
            # (state of the last value before the new container, search, state, count, minimum)
            (PLAIN, 1, "128", "2", "2.0"),
            (PLAIN | INTERMITTENT, 1, "20000120", "1", "7.0"),
            (PLAIN | NO_MEAN, 1, "20000120", "1", "7.0"),
            (PLAIN, 0, "20000120", "1", "7.0"),
        ]
        for state, search, record_state, count, minimum in cases:
            with self.subTest(state=state, search=search):
                values = first[:1] + [(MIN + S, 2.0, state), (2 * MIN + S, 7.0, PLAIN)]
                containers, records, _ = model({"capacity": 2, "search": search}, values)
                self.assertEqual(len(containers), 2)
                found = records[2 * MIN]
                self.assertEqual((found["state"], found["count"], found["min"], found["slot"]),
                                 (record_state, count, minimum, "0,0"))
        # Within a container the record before is carried in whatever the state of its last value.
        records = model({}, first[:1] + [(MIN + S, 2.0, PLAIN | INTERMITTENT), (2 * MIN + S, 7.0, PLAIN)])[1]
        self.assertEqual((records[2 * MIN]["state"], records[2 * MIN]["count"]), ("128", "2"))

    def test_sum_and_mean_agree_with_mean_fraction(self):
        times = [0, 3 * S + 17, 17 * S + 5, 40 * S + 999, 59 * S + 1]
        xs = [1.25, -3.5, 1e-3, 7.0, 2.0 ** 40]
        start = 7 * MIN
        values = [(start - 5 * S, 0.5, PLAIN)] + [(start + t, x, PLAIN) for t, x in zip(times[1:], xs[1:])]
        records = model({}, values)[1]
        record = records[start]
        # The carried value 0.5 holds from the start.
        line = "double %d %d %d %s" % (start, start + MIN - 1, start, (0.5).hex()) + "".join(
            " %d %s" % (start + t, x.hex()) for t, x in zip(times[1:], xs[1:]))
        code, out = run("mean_fraction.py", stdin=line + "\n")
        mean, tol = (float.fromhex(word) for word in out[0].split())
        self.assertEqual(float(record["mean"]), mean)
        self.assertAlmostEqual(float(record["meantol"]), tol, delta=tol * 1e-9)
        exact = Fraction(0.5) * times[1] + sum(Fraction(x) * (b - a) for x, a, b in zip(xs[1:], times[1:-1],
                                                                                     times[2:]))
        self.assertEqual(mean_record.number_value(record["sum"]), exact)
        self.assertGreater(float(record["sumtol"]), 0)

    def test_merge_state(self):
        cases = [
            # (accumulated, value, merged)
            (0x20, 0x100, 0x120),
            (0x30, 0x100, 0x120),
            (0x120, 0x40000100, 0x40000120),
            (0x40000120, 0x100, 0x20000120),
            (0x120, 0x2100, 0x2120),
            (0x2120, 0x100, 0x80002120),
            (0x80002120, 0x2100, 0x2120),
            (0x08000120, 0x10000100 | (5 << 56), 0x10000120 | (5 << 56)),
            (0x10000120 | (9 << 56), 0x10000100 | (5 << 56), 0x10000120 | (9 << 56)),
            (0x20, 0x110, 0x130),
            (0x20, 0x2110, 0x2130),
            (0x2020, 0x110, 0x80002120),
        ]
        for accumulated, value, merged in cases:
            with self.subTest(accumulated=hex(accumulated), value=hex(value)):
                self.assertEqual(hex(meanmodel.merge_state(accumulated, value)), hex(merged))


if __name__ == "__main__":
    unittest.main()
