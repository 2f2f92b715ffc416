#!/usr/bin/env python3
"""Self-test of intervalsplit.py with splits worked out by hand.

Run: python3 tests/oracles/test_intervalsplit.py
"""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import intervalsplit  # noqa: E402

S = 10**9
MS = 10**6
DAY = 86400 * S
INT64_MAX = (1 << 63) - 1
# Mean codes: 1 s, 200 ms, 28 days.
SECOND, MS200, DAYS28 = 2, 21, 12


def step(ns):
    """A sample interval of ns nanoseconds in 16.16 fixed point."""
    return ns << 16


def stats(first, last, time):
    return ["%d,%d,%d,%d,0" % (kind, first, last, time) for kind in (2, 3, 4)]


def sample(i, time, intermittent=0):
    return "1,%d,%d,%d,%d" % (i, i, time, intermittent)


def line(way, pieces):
    return " ".join([way] + pieces)


T = 1000 * S  # on a 1 s boundary
TENTHS = step(100 * MS)

# 100 samples 100 ms apart over 10 s from T, the last one flagged intermittent.
HUNDRED = "time t0=%d n=100 step=%d duration=%d code=%%d flags=1" % (T, TENTHS, 10 * S)
HUNDRED_SINGLY = line("samples", [sample(i, T + i * 100 * MS, int(i == 99)) for i in range(100)])
HUNDRED_BY_SECOND = line("interval", sum((stats(10 * k, 10 * k + 9, T + k * S) +
                                          [sample(10 * k + 9, T + (10 * k + 9) * 100 * MS, int(k == 9))]
                                          for k in range(10)), []))
# 10^6 samples 1 s apart from 20 days into a 28-day interval: 8 days in it, the rest in the next one.
B = 600 * 28 * DAY
T_MILLION = B + 20 * DAY
MILLION = "time t0=%d n=1000000 step=%d duration=%d code=%d intermittent=1" % (T_MILLION, step(S), 10**6 * S,
                                                                               DAYS28)

CASES = [
    # (case, result)
    # D equal to the interval, from a boundary: inside one interval (block-time admits the end).
    ("time t0=%d n=10 step=%d duration=%d code=%d" % (T, TENTHS, S, SECOND),
     line("whole", stats(0, 9, T) + [sample(9, T + S - 1)])),
    # The same bounds for a block-bool value: split by transitions; 1 ns shorter: inside.
    ("bool t0=%d duration=%d count=3 code=%d" % (T, S, SECOND), "bool-transitions 1,0,0,*,0 1,1,1,*,0 1,2,2,*,*"),
    ("bool t0=%d duration=%d count=3 code=%d intermittent=1" % (T, S - 1, SECOND),
     line("bool-whole", stats(0, 2, T) + [sample(2, T + S - 2, 1)])),
    # D = 0 at the last nanosecond of an interval: whole, its sample 1 ns before the block.
    ("time t0=%d n=5 step=%d duration=0 code=%d" % (T + S - 1, TENTHS, SECOND),
     line("whole", stats(0, 4, T + S - 1) + [sample(4, T + S - 2)])),
    # 100 samples over 10 s: 8 x 10 s >= 200 ms x 100, every sample singly; 8 x 10 s < 1 s x 100: ten
    # intervals of ten samples.
    (HUNDRED % MS200, HUNDRED_SINGLY),
    (HUNDRED % SECOND, HUNDRED_BY_SECOND),
    # Reaching the part's end: never split into intervals; ending 1 ns before it: split.
    (HUNDRED % SECOND + " end=%d" % (T + 10 * S), HUNDRED_SINGLY),
    (HUNDRED % SECOND + " end=%d" % (T + 10 * S + 1), HUNDRED_BY_SECOND),
    # Not usable (coding 6, or every sample intermittent): samples singly.
    (HUNDRED % SECOND + " coding=6", HUNDRED_SINGLY),
    ("time t0=%d n=4 step=%d duration=%d code=%d flags=2" % (T, TENTHS, 2 * S, SECOND),
     line("samples", [sample(i, T + i * 100 * MS, 1) for i in range(4)])),
    # The first interval holds only sample 0 (the block starts 1 ns before a boundary): its value alone.
    ("time t0=%d n=10 step=%d duration=%d code=%d" % (T - 1, TENTHS, S, SECOND),
     line("interval", [sample(0, T - 1)] + stats(1, 9, T - 1 + 100 * MS) + [sample(9, T - 1 + 900 * MS)])),
    # Before 1979-12-30: the interval of -1.5 s is [-2 s, -1 s) (by trunc the block would lie inside [-1 s, 0)).
    ("time t0=%d n=10 step=%d duration=%d code=%d" % (-1500 * MS, TENTHS, S, SECOND),
     line("interval", stats(0, 4, -1500 * MS) + [sample(4, -1100 * MS)] + stats(5, 9, -1000 * MS) +
          [sample(9, -600 * MS)])),
    ("bool t0=%d duration=%d count=2 code=%d" % (-1500 * MS, 700 * MS, SECOND), "bool-transitions 1,0,0,*,0 1,1,1,*,*"),
    ("bool t0=%d duration=%d count=2 code=%d" % (-1500 * MS, 400 * MS, SECOND),
     line("bool-whole", stats(0, 1, -1500 * MS) + [sample(1, -1100 * MS - 1)])),
    # Sample times whose products i x step pass 64 bits.
    ("time t0=0 n=3 step=%d duration=%d code=%d" % (INT64_MAX // 2, 3 * DAY, SECOND),
     line("samples", [sample(i, (i * (INT64_MAX // 2)) >> 16, 0) for i in range(3)])),
    (MILLION, line("interval", stats(0, 691199, T_MILLION) + [sample(691199, T_MILLION + 691199 * S)] +
                   stats(691200, 999999, B + 28 * DAY) + [sample(999999, T_MILLION + 999999 * S, 1)])),
    # No samples or transitions: nothing; one: that one.
    ("time t0=%d n=0 step=%d duration=%d code=%d" % (T, TENTHS, 10 * S, SECOND), "none"),
    ("time t0=%d n=0 step=%d duration=0 code=%d" % (T, TENTHS, SECOND), "none"),
    ("bool t0=%d duration=%d count=0 code=%d" % (T, 10 * S, SECOND), "none"),
    ("bool t0=%d duration=%d count=1 code=%d" % (T, 10 * S, SECOND), "bool-transitions 1,0,0,*,*"),
    ("time t0=%d n=1 step=%d duration=%d code=%d intermittent=1" % (T + S // 2, TENTHS, S, SECOND),
     line("samples", [sample(0, T + S // 2, 1)])),
    # No mean class (code 0, or above 48): the block goes on unsplit.
    ("time t0=%d n=10 step=%d duration=%d code=0" % (T, TENTHS, S), "unsplit"),
    ("bool t0=%d duration=%d count=4 code=49" % (T, S), "unsplit"),
]

# Cases it cannot read, each answered in its place.
REFUSED = [
    ("time t0=1 n=2 step=3 duration=4", "error: code missing"),
    ("time t0=1 n=2 step=3 duration=4 code=2 code=2", "error: word 'code=2': not one of"),
    ("time t0=1 n=-1 step=3 duration=4 code=2", "error: n=-1 outside 0..4294967295"),
    ("time t0=%d n=1 step=3 duration=4 code=2" % (INT64_MAX + 1), "error: t0=9223372036854775808 outside"),
    ("bool t0=1 duration=4 count=2 code=2 step=3", "error: word 'step=3': not one of"),
    ("block t0=1", "error: unknown kind 'block'"),
    ("time t0=x n=1 step=3 duration=4 code=2", "error: word 't0=x': no integer"),
]


def run(text):
    done = subprocess.run([sys.executable, os.path.join(HERE, "intervalsplit.py")], input=text,
                          stdout=subprocess.PIPE, universal_newlines=True)
    return done.returncode, done.stdout.splitlines()


class IntervalSplitTest(unittest.TestCase):
    def test_hand_worked_splits(self):
        code, lines = run("\n".join(case for case, _ in CASES) + "\n")
        self.assertEqual(code, 0, lines[:3])
        self.assertEqual(len(lines), len(CASES))
        for (case, result), found in zip(CASES, lines):
            with self.subTest(case=case[:100]):
                self.assertEqual(found, result)

    def test_million_samples_need_more_than_64_bits(self):
        # The products of the 28-day case that a 64-bit computation would wrap.
        interval_end = B + 28 * DAY - 1
        self.assertGreater((interval_end - T_MILLION) * 10**6, INT64_MAX)
        self.assertGreater(28 * DAY * 10**6, INT64_MAX)
        self.assertGreater(691200 * step(S), INT64_MAX)
        way, pieces = intervalsplit.split_time(intervalsplit.parse(MILLION)[1])
        self.assertEqual((way, len(pieces)), ("interval", 8))

    def test_refused_cases_are_answered_in_place(self):
        good = CASES[0]
        text = "\n".join([good[0]] + [case for case, _ in REFUSED] + ["", good[0]]) + "\n"
        code, lines = run(text)
        self.assertEqual(code, 1)
        self.assertEqual(len(lines), len(REFUSED) + 2)
        self.assertEqual((lines[0], lines[-1]), (good[1], good[1]))
        for (case, words), found in zip(REFUSED, lines[1:]):
            with self.subTest(case=case):
                self.assertTrue(found.startswith(words), found)

    def test_default_end_is_the_latest_time(self):
        # 2269-12-31 23:59:59.999999999 UTC is 1 ns before the end of 2269: 2 days of 1979, then the 290
        # years 1980-2269, 71 of them leap years (every fourth from 1980, but 2100 and 2200).
        days = 2 + 290 * 365 + 71
        self.assertEqual(intervalsplit.MAX_TIME, days * DAY - 1)


if __name__ == "__main__":
    unittest.main()
