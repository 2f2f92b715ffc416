#!/usr/bin/env python3
"""Self-test of mean_fraction.py: python3 tests/oracles/test_mean_fraction.py"""
import os
import subprocess
import sys
import unittest
from datetime import datetime, timedelta, timezone
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import mean_fraction  # noqa: E402
from utctime import EPOCH  # noqa: E402

MIN = 60 * 10**9
HOUR = 60 * MIN
DAY = 24 * HOUR
SINGLE = 0x20
INCOMPLETE = 0x20000000


def ns(year, month, day, hour=0, minute=0):
    """The count of a UTC wall-clock time."""
    moment = datetime(year, month, day, hour, minute, tzinfo=timezone.utc)
    return (moment - EPOCH) // timedelta(microseconds=1) * 1000


def hexf(x):
    return float(x).hex()


def run_line(mode, start, code, zone, hold, flush, samples):
    words = [mode, str(start), str(code), str(zone), str(hold), str(flush)]
    for time, x in samples:
        words += [str(time), hexf(x) if mode != "int" else str(x)]
    return words


def results(start, code, zone, hold, flush, samples):
    """(start, end, mean, minimum, maximum, last, bits) per interval, exact."""
    got = mean_fraction.run_results(run_line("double", start, code, zone, hold, flush, samples))
    return [(s, e, mean, lo, hi, last, bits) for s, e, mean, _tol, lo, hi, last, bits in got]


# Hour grid used by the hourly cases: a whole UTC hour.
H0 = ns(2024, 5, 6, 10)
TENTH = mean_fraction.to_float32(0.1)


class Runs(unittest.TestCase):
    def test_constant_months_divide_by_their_real_length(self):
        # Europe/Berlin in January: z = +1 h, months start at 23:00 UTC the day before,
        # also the March one, although the zone changes to summer time on March 31.
        start = ns(2023, 12, 31, 23)
        samples = [(start, 1.0), (ns(2024, 1, 15), 1.0), (ns(2024, 2, 15), 1.0), (ns(2024, 3, 15), 1.0)]
        got = results(start, 12, "Europe/Berlin", 0, ns(2024, 3, 31, 23) - 1, samples)
        bounds = [(ns(2023, 12, 31, 23), ns(2024, 1, 31, 23) - 1),   # January, 31 days
                  (ns(2024, 1, 31, 23), ns(2024, 2, 29, 23) - 1),    # February 2024, 29 days
                  (ns(2024, 2, 29, 23), ns(2024, 3, 31, 23) - 1)]    # March, 31 days
        self.assertEqual([(s, e) for s, e, *_ in got], bounds)
        # February and March hold the carried value and one sample of their own: still single.
        self.assertEqual([tuple(r[2:]) for r in got], [(1, 1, 1, 1, 0), (1, 1, 1, 1, SINGLE), (1, 1, 1, 1, SINGLE)])

    def test_february_of_a_common_year_has_28_days(self):
        start = ns(2023, 1, 31, 23)
        samples = [(start, 2.0), (ns(2023, 2, 14, 23), 4.0)]
        got = results(start, 12, 3600, 0, ns(2023, 2, 28, 23) - 1, samples)
        self.assertEqual(got, [(start, ns(2023, 2, 28, 23) - 1, Fraction(2 * 14 + 4 * 14, 28), 2, 4, 4, 0)])

    def test_table(self):
        cases = [
            ("step function across a gap: the hour after the samples holds the carried value, "
             "the hour after that makes nothing, the next sample's hour starts with the carry",
             H0, 8, 0, 0, H0 + 4 * HOUR - 1,
             [(H0, 0.5), (H0 + 1000 * 10**9, 3.0), (H0 + 3 * HOUR + 30 * MIN, 1.0)],
             [(H0, H0 + HOUR - 1, Fraction(500 + 3 * 2600, 3600), 0.5, 3, 3, 0),
              (H0 + HOUR, H0 + 2 * HOUR - 1, 3, 3, 3, 3, SINGLE),
              (H0 + 3 * HOUR, H0 + 4 * HOUR - 1, Fraction(3 * 30 + 1 * 30, 60), 1, 3, 1, SINGLE)]),
            ("a held value before the group start enters at the start; the first hour covers "
             "only start to end, the flush also makes the carried value's hour",
             H0 + 20 * MIN, 8, 0, 1, H0 + 2 * HOUR - 1,
             [(H0 - 2 * HOUR, 5.0), (H0 + 30 * MIN, 7.0)],
             [(H0 + 20 * MIN, H0 + HOUR - 1, Fraction(5 * 10 + 7 * 30, 40), 5, 7, 7, INCOMPLETE),
              (H0 + HOUR, H0 + 2 * HOUR - 1, 7, 7, 7, 7, SINGLE)]),
            ("without hold back an hour before the group start makes no result but carries on",
             H0 + HOUR, 8, 0, 0, H0 + 2 * HOUR - 1,
             [(H0 + 10 * MIN, 5.0), (H0 + HOUR + 30 * MIN, 7.0)],
             [(H0 + HOUR, H0 + 2 * HOUR - 1, Fraction(5 * 30 + 7 * 30, 60), 5, 7, 7, SINGLE)]),
            ("a sample at exactly the group start drops the held value",
             H0 + 20 * MIN, 8, 0, 1, H0 + HOUR - 1,
             [(H0 - HOUR, 5.0), (H0 + 20 * MIN, 7.0), (H0 + 40 * MIN, 1.0)],
             [(H0 + 20 * MIN, H0 + HOUR - 1, Fraction(7 * 20 + 1 * 20, 40), 1, 7, 1, INCOMPLETE)]),
            ("the Incomplete first hour carries its only value, although it lies on the moved start",
             H0, 8, 0, 0, H0 + 2 * HOUR - 1,
             [(H0 + 10 * MIN, 3.0)],
             [(H0 + 10 * MIN, H0 + HOUR - 1, 3, 3, 3, 3, INCOMPLETE | SINGLE),
              (H0 + HOUR, H0 + 2 * HOUR - 1, 3, 3, 3, 3, SINGLE)]),
            ("a first sample inside its hour starts the interval there (Incomplete)",
             H0, 8, 0, 0, H0 + HOUR - 1,
             [(H0 + 15 * MIN, 2.0), (H0 + 45 * MIN, 6.0), (H0 + 50 * MIN, -1.0)],
             [(H0 + 15 * MIN, H0 + HOUR - 1, Fraction(2 * 30 + 6 * 5 - 1 * 10, 45), -1, 6, -1, INCOMPLETE)]),
            ("a sample on the interval start replaces the carried value",
             H0, 5, 0, 0, H0 + 2 * MIN - 1,
             [(H0, 9.0), (H0 + 30 * 10**9, 5.0), (H0 + MIN, 1.0), (H0 + MIN + 30 * 10**9, 3.0)],
             [(H0, H0 + MIN - 1, 7, 5, 9, 5, 0),
              (H0 + MIN, H0 + 2 * MIN - 1, 2, 1, 3, 3, 0)]),
            ("an hour whose only sample lies on its start carries nothing; the next sample's "
             "hour starts with the carried value",
             H0, 8, 0, 0, H0 + 3 * HOUR - 1,
             [(H0, 1.0), (H0 + 2 * HOUR + 15 * MIN, 2.0)],
             [(H0, H0 + HOUR - 1, 1, 1, 1, 1, SINGLE),
              (H0 + 2 * HOUR, H0 + 3 * HOUR - 1, Fraction(1 * 15 + 2 * 45, 60), 1, 2, 2, SINGLE)]),
            ("a flush before the open interval's end makes nothing of it",
             H0, 8, 0, 0, H0 + HOUR + 59 * MIN,
             [(H0, 1.0), (H0 + HOUR + 10 * MIN, 2.0)],
             [(H0, H0 + HOUR - 1, 1, 1, 1, 1, SINGLE)]),
        ]
        for name, start, code, zone, hold, flush, samples, expected in cases:
            with self.subTest(name):
                self.assertEqual(results(start, code, zone, hold, flush, samples), expected)

    def test_weeks_start_on_sunday_at_the_summer_offset_of_the_group_start(self):
        start = ns(2024, 7, 6, 22)   # Sunday 2024-07-07 00:00 in Europe/Berlin (+2 h)
        samples = [(start, 1.0), (start + 3 * DAY, 3.0), (start + 7 * DAY, 0.0)]
        got = results(start, 11, "Europe/Berlin", 0, start + 7 * DAY, samples)
        self.assertEqual(got, [(start, start + 7 * DAY - 1, Fraction(1 * 3 + 3 * 4, 7), 1, 3, 3, 0)])

    def test_days_at_a_fixed_offset_in_seconds(self):
        start = ns(2024, 3, 1, 5)    # 00:00 at UTC-5: the held value enters on the day's start
        samples = [(start - 2 * HOUR, 2.0), (start + 6 * HOUR, 4.0), (start + DAY + 12 * HOUR, 8.0)]
        got = results(start, 10, -18000, 1, start + 2 * DAY - 1, samples)
        self.assertEqual(got, [(start, start + DAY - 1, Fraction(2 * 6 + 4 * 18, 24), 2, 4, 4, 0),
                               (start + DAY, start + 2 * DAY - 1, 6, 4, 8, 8, SINGLE)])

    def test_zone_offset_is_the_one_in_force_at_the_group_start(self):
        cases = [("Europe/Berlin", ns(2024, 1, 10), 3600), ("Europe/Berlin", ns(2024, 7, 10), 7200),
                 ("America/New_York", ns(2024, 7, 10), -14400), ("UTC", ns(2024, 7, 10), 0),
                 ("-18000", ns(2024, 7, 10), -18000)]
        for zone, start, seconds in cases:
            with self.subTest(zone=zone, start=start):
                self.assertEqual(mean_fraction.zone_offset_ns(zone, start), seconds * 10**9)


class CommandLine(unittest.TestCase):
    def run_script(self, args, text):
        script = os.path.join(HERE, "mean_fraction.py")
        return subprocess.run([sys.executable, script] + args, input=text, capture_output=True, text=True,
                              check=True).stdout.split("\n")[:-1]

    def test_single_interval_mode_is_unchanged(self):
        text = "double 0 3 0 0x1p+0 2 0x1.8p+1\nint 0 3 0 1 2 3\nfloat 0 9 0 0x1.99999ap-4 4 -0x1p+0\n"
        out = self.run_script([], text)
        self.assertEqual(out, ["0x1.0000000000000p+1 0x1.19799812dea11p-39", "2 2",
                               "-0x1.1eb8520000000p-1 -0x1.1eb8520000000p-1"])

    def test_runs_print_a_count_then_one_line_per_interval(self):
        lines = [" ".join(run_line("double", H0, 8, 0, 0, H0 + 2 * HOUR - 1, [(H0, 1.0), (H0 + 30 * MIN, 2.0)])),
                 " ".join(run_line("int", H0, 8, "UTC", 0, H0 + HOUR - 1, [(H0, 2), (H0 + 30 * MIN, 3)])),
                 " ".join(run_line("float", H0, 8, 0, 0, H0 + HOUR - 1, [(H0, TENTH)])),
                 " ".join(run_line("float", H0, 8, 0, 0, H0, [(H0 + MIN, TENTH)]))]
        out = self.run_script(["runs"], "\n".join(lines) + "\n")
        mean = Fraction(3, 2)
        tol = Fraction(1, 10**12) * mean
        self.assertEqual(out, [
            "intervals 2",
            "%d %d %s %s 0x1.0000000000000p+0 0x1.0000000000000p+1 0x1.0000000000000p+1 0x0"
            % (H0, H0 + HOUR - 1, hexf(mean), hexf(tol)),
            "%d %d 0x1.0000000000000p+1 %s 0x1.0000000000000p+1 0x1.0000000000000p+1 0x1.0000000000000p+1 0x20"
            % (H0 + HOUR, H0 + 2 * HOUR - 1, hexf(Fraction(2, 10**12))),
            "intervals 1",
            "%d %d 2 3 2 3 3 0x0" % (H0, H0 + HOUR - 1),   # 2.5 lies on the tie: either integer
            "intervals 1",
            "%d %d %s %s %s %s %s 0x20" % ((H0, H0 + HOUR - 1) + (hexf(TENTH),) * 5),
            "intervals 0"])   # the flush comes before the interval's end


if __name__ == "__main__":
    unittest.main()
