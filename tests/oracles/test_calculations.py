#!/usr/bin/env python3
"""Self-test of calculations.py with results worked out by hand.

Run: python3 tests/oracles/test_calculations.py
"""
import json
import math
import os
import subprocess
import sys
import unittest
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import calculations  # noqa: E402

S = 10**9
F = 20000 * 86400 * S           # From of most rows: a UTC midnight, on every grid line
TEN = F + 10 * S                # To of most rows
COMPUTED, INCOMPLETE = 0x100, 0x20000000
EPS32 = 2.0 ** -24


def plain(t, v, state=0):
    return {"t": t, "v": v, "state": state}


def block(t, duration, samples, state=0):
    return {"t": t, "duration": duration, "samples": samples, "state": state}


def none(t, state=0):
    return {"t": t, "none": True, "state": state}


def run(kind, values, requests):
    """The oracle's results for one channel (1) and requests (calc, from, to[, extra])."""
    reqs = []
    for n, row in enumerate(requests):
        calc, frm, to = row[:3]
        req = {"id": n, "channel": 1, "calc": calc, "from": frm, "to": to}
        if len(row) > 3:
            req.update(row[3])
        reqs.append(req)
    doc = {"series": [{"channel": 1, "type": kind, "values": values}], "requests": reqs}
    return calculations.run(doc)["results"]


class Check(unittest.TestCase):
    def check_rows(self, kind, values, rows):
        """rows: (calc, from, to, value, type, time, kind[, extra]); value and type None:
        10102."""
        got = run(kind, values, [(r[0], r[1], r[2]) + tuple(r[7:]) for r in rows])
        for row, res in zip(rows, got):
            calc, frm, to, value, otype, time, vkind = row[:7]
            with self.subTest(calc=calc, frm=frm - F, to=to - F):
                if value is None and otype is None:
                    self.assertEqual(res["code"], 10102)
                    continue
                self.assertEqual(res["code"], 0)
                self.assertEqual(res["type"], otype)
                self.assertEqual(res["time"], time)
                self.assertEqual(res["kind"], vkind)
                if isinstance(value, float) and otype == "double" and res["tol"]:
                    self.assertLessEqual(abs(res["value"] - value), res["tol"])
                else:
                    self.assertEqual(res["value"], value)
                    self.assertEqual(type(res["value"]), type(value))
        return got


class WorkedNumbers(Check):
    # 2.0 at F - 1 s, 4.0 at F + 4 s, 1.0 at F + 6 s; [F, F + 10 s].
    # Held: 2.0 for 4 s, 4.0 for 2 s, 1.0 for 4 s: integral 8 + 8 + 4 = 20 value-s, W = 10 s.
    VALUES = [plain(F - S, 2.0), plain(F + 4 * S, 4.0), plain(F + 6 * S, 1.0)]

    def test_every_type(self):
        rows = [
            (2, F, TEN, 2.0, "double", TEN, 1),                    # 20 / 10
            (6, F, TEN, 20.0, "double", TEN, 1),
            (10, F, TEN, 2.280350850198276, "double", TEN, 1),     # sqrt((16 + 32 + 4) / 10)
            # mean 2.0; sum d (v - m)^2 = 4*0 + 2*4 + 4*1 = 12 value^2 s; stretches F+4, F+6
            # and the close: Count 3; W - W div 3 = 10e9 - 3333333333 ns.
            (11, F, TEN, 1.341640786466333, "double", TEN, 1),
            (3, F, TEN, 1.0, "double", F + 6 * S, 1),
            (4, F, TEN, 4.0, "double", F + 4 * S, 1),
            (1, F, TEN, 2.0, "double", F - S, 1),                  # own time, before From
            (8, F, TEN, 4.0, "double", F + 4 * S, 1),
            (5, F, TEN, 5.0, "double", TEN, 1),                    # 4 + 1; F - 1 s is outside
            (9, F, TEN, 2, "int64", TEN, 1),
            # [F, F + 5 s]: 2.0 in effect at From is the minimum, stamped From.
            (3, F, F + 5 * S, 2.0, "double", F, 1),
        ]
        got = self.check_rows("double", self.VALUES, rows)
        for res in got[:2] + got[8:10]:
            # All states 0: exactly 0x100, no Incomplete.
            self.assertEqual(res["state_set"], COMPUTED)
            self.assertEqual(res["state_clear"], 0xFFFFFE13)
            self.assertFalse(res["incomplete"])
        self.assertEqual(got[0]["tol"], 1e-12 * 2.0)              # mean of |v| = 2.0
        self.assertEqual(got[3]["value"], 1.341640786466333)

    def test_first_value_after_from_is_incomplete(self):
        # Only 3.0 at F + 2 s: 0 holds from F to F + 2 s and counts in T = 10 s.
        # Type 11: mean 2.4; sum d (v - m)^2 = 9 * 8 - 24^2 / 10 = 14.4 value^2 s; Count:
        # the 0 before F + 2 s and the close = 2; T - T div 2 = 5 s.
        values = [plain(F + 2 * S, 3.0)]
        rows = [
            (2, F, TEN, 2.4, "double", TEN, 1),                    # 24 / 10, not 24 / 8
            (6, F, TEN, 24.0, "double", TEN, 1),                   # 3.0 * 8 s
            (10, F, TEN, math.sqrt(7.2), "double", TEN, 1),        # sqrt(9 * 8 / 10)
            (11, F, TEN, math.sqrt(2.88), "double", TEN, 1),       # sqrt(14.4 / 5)
            (1, F, TEN, None, None, None, None),                   # nothing at or before F
        ]
        got = self.check_rows("double", values, rows)
        for res in got[:4]:
            self.assertTrue(res["incomplete"])
            self.assertEqual(res["state_set"], COMPUTED | INCOMPLETE)

    def test_count_holds_0_before_the_first_value(self):
        # 3.0 @+2, 1.0 @+6, nothing before: 0 for 2 s, 3.0 for 4 s, 1.0 for 4 s; T = 10 s.
        # Mean (12 + 4) / 10 = 1.6; sum d (v - m)^2 = 9*4 + 1*4 - 16^2 / 10 = 14.4. Count:
        # the 0 before F + 2 s, F + 6 s and the close = 3; T - T div 3 = 6666666667 ns.
        # (Without the 0 before the first value: Count 2, 5 s, sqrt(2.88).)
        values = [plain(F + 2 * S, 3.0), plain(F + 6 * S, 1.0)]
        std = math.sqrt(Fraction(144 * 10**8, 10**10 - 10**10 // 3))
        self.check_rows("double", values, [(11, F, TEN, std, "double", TEN, 1),
                                           (2, F, TEN, 1.6, "double", TEN, 1),
                                           (10, F, TEN, 2.0, "double", TEN, 1)])

    def test_cancellation(self):
        # 1e9 and 1e9 + 1 alternating each second for 10^4 s from F: mean 1e9 + 0.5, every
        # second deviates by 0.5: sum d (v - m)^2 = 0.25 * 1e13 ns. The value at F is at the
        # read begin; 9999 later values and the close: Count 10^4; W - W div Count =
        # 1e13 - 1e9. Result 0.5 * sqrt(10^4 / 9999) = 0.50002500187515 (the issue's
        # 0.500025 rounded to six digits).
        values = [plain(F + k * S, 1e9 + (k % 2)) for k in range(10**4)]
        res = run("double", values, [(11, F, F + 10**4 * S)])[0]
        expected = 0.5 * math.sqrt(10**4 / 9999)
        self.assertLessEqual(abs(res["value"] - expected), 1e-12)
        # 1e-9 relative plus 2^-64 * 1e9 for the 80-bit mean.
        self.assertGreater(res["tol"], 1e-9 * expected)
        self.assertLess(res["tol"], 1.2e-9 * expected)


class Blocks(Check):
    # A at F - 1 s (1 s): 0.5, ends at F: the value in effect at From.
    # B at F + 1 s (4 s, ends F + 5 s), wholly inside: 1.0 @+1, 3.0 @+1.5, -2.0 @+3, 5.0 @+4.
    # C at F + 7 s (5 s, ends F + 12 s), across To: 2.0 @+7, 6.0 @+9, 8.0 @+11.
    VALUES = [
        block(F - S, S, [[F - S, 0.5]]),
        block(F + S, 4 * S,
              [[F + S, 1.0], [F + 3 * S // 2, 3.0], [F + 3 * S, -2.0], [F + 4 * S, 5.0]]),
        block(F + 7 * S, 5 * S, [[F + 7 * S, 2.0], [F + 9 * S, 6.0], [F + 11 * S, 8.0]]),
    ]

    def test_table(self):
        # Types 2, 6: 0.5*1 + B's mean 1.75 * 4 + 5.0 (B's last) * 2 + 2.0*2 + 6.0*1 (C held to
        # To) = 0.5 + 7 + 10 + 4 + 6 = 27.5; B's samples held would give 8, not 7.
        # Type 10 walks B: 0.25*1 + 1*0.5 + 9*1.5 + 4*1 + 25*1 + 25*2 + 4*2 + 36*1 = 137.25.
        # Type 11: sum d v = 0.5 + 0.5 + 4.5 - 2 + 5 + 10 + 4 + 6 = 28.5; sum d (v-m)^2 =
        # 137.25 - 28.5^2 / 10 = 56.025; Count: B's 4 samples and end, C's 2 samples and end
        # (at To), the close = 9; W - W div 9 = 10e9 - 1111111111 ns.
        std = math.sqrt(Fraction(56025 * 10**6, 10**10 - 10**10 // 9))
        rows = [
            (2, F, TEN, 2.75, "double", TEN, 1),
            (6, F, TEN, 27.5, "double", TEN, 1),
            (10, F, TEN, math.sqrt(13.725), "double", TEN, 1),
            (11, F, TEN, std, "double", TEN, 1),
            # 3: A's 0.5 (before From), B's own minimum -2.0 (kind 3), C's best up to To 2.0.
            (3, F, TEN, -2.0, "float", F + 3 * S, 3),
            # 4: B's own maximum 5.0, then C's 6.0 @+9 (8.0 lies after To) wins as a sample.
            (4, F, TEN, 6.0, "float", F + 9 * S, 1),
            # 5 and 9: B and C are read (A begins before From): 7 + (2 + 6); 9 counts every
            # sample of both, also C's 8.0 after To: 4 + 3.
            (5, F, TEN, 15.0, "double", TEN, 1),
            (9, F, TEN, 7, "int64", TEN, 1),
            # 1: B's sample in effect at F + 2 s is 3.0 @+1.5; after B's end its last sample.
            (1, F + 2 * S, TEN, 3.0, "float", F + 3 * S // 2, 1),
            (1, F + 6 * S, TEN, 5.0, "float", F + 4 * S, 1),
            # 8: B (in effect at F + 2 s) has -2.0 @+3 before C begins.
            (8, F + 2 * S, TEN, -2.0, "float", F + 3 * S, 1),
            (8, F + 4 * S, TEN, 2.0, "float", F + 7 * S, 1),
        ]
        got = self.check_rows("blocktime", self.VALUES, rows)
        # B held by its float mean: max(2, 4) * 2^-24 * 5.0 * 4 s on top of 1e-12 * 2.75.
        self.assertAlmostEqual(got[0]["tol"], 2.75e-12 + 4 * EPS32 * 5.0 * 4 * S / (10 * S),
                               delta=1e-18)
        self.assertAlmostEqual(got[0]["value"], 2.75, delta=got[0]["tol"])
        # A sample carries 0x100 and not bit 0.
        self.assertEqual(got[5]["state_set"] & COMPUTED, COMPUTED)
        self.assertTrue(got[5]["state_clear"] & 1)

    def test_block_after_to(self):
        # X @+1 (1 s, wholly inside): 2.0 @+1. Y @To (3 s): -5.0 @+11, 9.0 @+12, all after To.
        # Y is read (it starts at To) but has no sample at or before To: it competes with
        # nothing (its last sample 9.0 would win the maximum), 9 counts both its samples.
        # 10: 0 to F + 1 s, 2.0 from F + 1 s until Y at To: 4 * 9 / 10. 2 reads to To - 1 ns
        # and does not see Y: 2.0 for 9 s over 10 s.
        x = block(F + S, S, [[F + S, 2.0]])
        y = block(TEN, 3 * S, [[TEN + S, -5.0], [TEN + 2 * S, 9.0]])
        cases = [
            ([x, y], [(3, F, TEN, 2.0, "float", F + S, 3),
                      (4, F, TEN, 2.0, "float", F + S, 4),
                      (5, F, TEN, 2.0, "double", TEN, 1),
                      (9, F, TEN, 3, "int64", TEN, 1),
                      (10, F, TEN, math.sqrt(3.6), "double", TEN, 1),
                      (2, F, TEN, 1.8, "double", TEN, 1)]),
            ([y], [(3, F, TEN, None, None, None, None),
                   (4, F, TEN, None, None, None, None),
                   (9, F, TEN, 2, "int64", TEN, 1)]),
        ]
        for values, rows in cases:
            with self.subTest(blocks=len(values)):
                self.check_rows("blocktime", values, rows)

    def test_bool_block_across_from(self):
        # false @-3, true @-1, false @+1, true @+2; the block ends at F + 3 s.
        values = [block(F - 3 * S, 6 * S, [[F - 3 * S, False], [F - S, True],
                                           [F + S, False], [F + 2 * S, True]])]
        rows = [
            (3, F, TEN, False, "bool", F + S, 1),       # its first false sample in range
            (4, F, TEN, True, "bool", F, 1),            # true @-1 in effect, stamped From
            # Type 2: true F..F+1, false to F+2, true to the end and on: 1 + 0 + 1 + 7 = 9.
            (2, F, TEN, 0.9, "double", TEN, 1),
            (5, F, TEN, None, None, None, None),        # the block begins before From
            (9, F, TEN, None, None, None, None),
        ]
        self.check_rows("blockbool", values, rows)

    def test_bool_block_across_to(self):
        # Each block starts at F + 1 s and ends at F + 13 s, after To, so it is walked; its
        # sample @+11 lies after To. The walk starts at true (3) / false (4) and takes a
        # sample only when strictly better, so the first false (true) stays. When none is
        # better, the first sample up to To competes (bool, its own time), not the block's
        # time fraction true and not nothing.
        tables = [
            # false @+3 and @+7: the first of them; true @+1 beats the start of 4.
            ([[F + S, True], [F + 3 * S, False], [F + 5 * S, True], [F + 7 * S, False],
              [F + 11 * S, True]],
             [(3, F, TEN, False, "bool", F + 3 * S, 1),
              (4, F, TEN, True, "bool", F + S, 1)]),
            # true up to To (false @+11 after To): 3 has no better sample, true @+1 stays.
            ([[F + S, True], [F + 4 * S, True], [F + 11 * S, False]],
             [(3, F, TEN, True, "bool", F + S, 1),
              (4, F, TEN, True, "bool", F + S, 1)]),
            # false up to To (true @+11 after To): 4 has no better sample, false @+1 stays.
            ([[F + S, False], [F + 4 * S, False], [F + 11 * S, True]],
             [(3, F, TEN, False, "bool", F + S, 1),
              (4, F, TEN, False, "bool", F + S, 1)]),
        ]
        for samples, rows in tables:
            with self.subTest(samples=[x for _, x in samples]):
                self.check_rows("blockbool", [block(F + S, 12 * S, samples)], rows)


class Plain(Check):
    def test_bool(self):
        # false @-1, true @+2, false @+5, true @+9: true for 3 + 1 of 10 s.
        values = [plain(F - S, False), plain(F + 2 * S, True), plain(F + 5 * S, False),
                  plain(F + 9 * S, True)]
        rows = [
            (2, F, TEN, 0.4, "double", TEN, 1),
            (3, F, TEN, False, "bool", F, 1),           # the earliest false, stamped From
            (4, F, TEN, True, "bool", F + 2 * S, 1),
            (5, F, TEN, 2.0, "double", TEN, 1),
            (9, F, TEN, 3, "int64", TEN, 1),
            (8, F + 5 * S, TEN, True, "bool", F + 9 * S, 1),   # F + 5 s is not after F + 5 s
        ]
        self.check_rows("bool", values, rows)

    def test_int64(self):
        # -5 @-1, 7 @+3, -9 @+5: -5*3 + 7*2 - 9*5 = -46.
        values = [plain(F - S, -5), plain(F + 3 * S, 7), plain(F + 5 * S, -9)]
        rows = [
            (2, F, TEN, -4.6, "double", TEN, 1),
            (3, F, TEN, -9, "int64", F + 5 * S, 1),
            (4, F, TEN, 7, "int64", F + 3 * S, 1),
            (5, F, TEN, -2.0, "double", TEN, 1),
        ]
        got = self.check_rows("int64", values, rows)
        self.assertAlmostEqual(got[0]["tol"], 1e-12 * 7.4, delta=1e-20)   # (15 + 14 + 45) / 10

    def test_text(self):
        values = [plain(F - S, "a"), plain(F + 3 * S, "b")]
        rows = [(1, F, TEN, "a", "text", F - S, 1), (8, F, TEN, "b", "text", F + 3 * S, 1)]
        rows += [(calc, F, TEN, None, None, None, None) for calc in (2, 3, 4, 5, 6, 9, 10, 11)]
        self.check_rows("text", values, rows)

    def test_equal_values_keep_the_earliest(self):
        values = [plain(F + S, 2.0), plain(F + 3 * S, 2.0), plain(F + 5 * S, 5.0),
                  plain(F + 7 * S, 5.0)]
        rows = [
            (3, F, TEN, 2.0, "double", F + S, 1),
            (4, F, TEN, 5.0, "double", F + 5 * S, 1),
            (2, F, TEN, 3.3, "double", TEN, 1),        # (0*1 + 2*4 + 5*5) / 10 s
        ]
        self.check_rows("double", values, rows)

    def test_value_at_to_only(self):
        values = [plain(TEN, -4.0)]
        rows = [
            (10, F, TEN, 0.0, "double", TEN, 1),       # 0 held over all of T = 10 s
            (10, TEN, TEN, 4.0, "double", TEN, 1),     # T = 0: its magnitude
            (11, F, TEN, 0.0, "double", TEN, 1),
            (2, F, TEN, None, None, None, None),       # read up to To - 1 ns
            (3, F, TEN, -4.0, "double", TEN, 1),
            (9, F, TEN, 1, "int64", TEN, 1),
        ]
        self.check_rows("double", values, rows)

    def test_none_and_non_finite(self):
        # 1.0 @-1, NaN @+2, Offline None @+4, +inf flagged Infinite @+6, 3.0 @+8.
        values = [plain(F - S, 1.0), plain(F + 2 * S, "nan"), none(F + 4 * S, 0x2000),
                  plain(F + 6 * S, "inf", 0x2000000), plain(F + 8 * S, 3.0)]
        rows = [
            # The unflagged NaN and the None do not compete; the flagged inf competes as 0
            # and, winning, gives its payload.
            (3, F, TEN, "Infinity", "double", F + 6 * S, 1),
            (4, F, TEN, 3.0, "double", F + 8 * S, 1),
            (5, F, TEN, 3.0, "double", TEN, 1),         # 0 + 0 + 3
            (9, F, TEN, 4, "int64", TEN, 1),            # NaN, None, inf, 3.0
            # 1.0 for 2 s, NaN as 0 through the None to F + 6 s, inf as 0, 3.0 for 2 s: 8.
            (2, F, TEN, 0.8, "double", TEN, 1),
            (6, F, TEN, 8.0, "double", TEN, 1),
            (3, F + 3 * S, F + 5 * S, None, None, None, None),   # NaN, None: nothing competes
            (3, F + 3 * S, F + 7 * S, "Infinity", "double", F + 6 * S, 1),
            (1, F + 5 * S, TEN, None, "none", F + 4 * S, 1),
            (1, F + 3 * S, TEN, "NaN", "double", F + 2 * S, 1),
            (8, F + 5 * S, TEN, "Infinity", "double", F + 6 * S, 1),
        ]
        got = self.check_rows("double", values, rows)
        # Non-zero states merged: only 0x100 set and bits 0x1, 0x2, 0x10 clear are known.
        self.assertEqual(got[2]["state_set"], COMPUTED)
        self.assertEqual(got[2]["state_clear"], 0x13)
        self.assertEqual(got[8]["value"], None)
        self.assertEqual(got[8]["code"], 0)


class Flagged(Check):
    """Values stored with the NaN or Infinite state bit. A NaN or infinite payload counts as
    0 in sums and competes as 0 in minimum and maximum; a finite payload counts and competes
    as itself (the write path stores a NaN or infinite number as 0 so flagged)."""
    NAN, INF, INVALID = 0x4000000, 0x2000000, 0x1000000

    def test_flagged_nan_among_positives(self):
        # 4.0 @-1, P flagged NaN @+2, 1.5 @+4, 3.0 @+7 (float) on [F, F + 10 s].
        # P = NaN or 0.0 counts as 0. 3: 4.0 in effect at F, P's 0 is smaller, 1.5 and 3.0
        # are not: P wins with its payload. 4: 4.0 stays.
        # Held: 4.0 for 2 s, 0 for 2 s, 1.5 for 3 s, 3.0 for 3 s: 8 + 0 + 4.5 + 9 = 21.5.
        # Squares: 16*2 + 0*2 + 2.25*3 + 9*3 = 65.75; sum d (v - m)^2 = 65.75 - 21.5^2 / 10 =
        # 19.525; Count: F+2, F+4, F+7 and the close = 4: T - T div 4 = 7.5 s.
        # 5: 0 + 1.5 + 3.0 (4.0 lies before From); 9: three values in [F, F + 10 s].
        # P = 5.0 counts as 5.0: 3 gives 1.5, 4 gives P. Held: 8 + 10 + 4.5 + 9 = 31.5;
        # squares 32 + 50 + 6.75 + 27 = 115.75, less 31.5^2 / 10: 16.525; 5: 5 + 1.5 + 3.
        zero = [(2, F, TEN, 2.15, "double", TEN, 1),
                (6, F, TEN, 21.5, "double", TEN, 1),
                (10, F, TEN, math.sqrt(6.575), "double", TEN, 1),
                (11, F, TEN, math.sqrt(19.525 / 7.5), "double", TEN, 1),
                (5, F, TEN, 4.5, "double", TEN, 1)]
        five = [(2, F, TEN, 3.15, "double", TEN, 1),
                (6, F, TEN, 31.5, "double", TEN, 1),
                (10, F, TEN, math.sqrt(11.575), "double", TEN, 1),
                (11, F, TEN, math.sqrt(16.525 / 7.5), "double", TEN, 1),
                (5, F, TEN, 9.5, "double", TEN, 1)]
        cases = [
            ("nan", "NaN", (3, F, TEN, "NaN", "float", F + 2 * S, 1),
             (4, F, TEN, 4.0, "float", F, 1), zero),
            (0.0, 0.0, (3, F, TEN, 0.0, "float", F + 2 * S, 1),
             (4, F, TEN, 4.0, "float", F, 1), zero),
            (5.0, 5.0, (3, F, TEN, 1.5, "float", F + 4 * S, 1),
             (4, F, TEN, 5.0, "float", F + 2 * S, 1), five),
        ]
        for payload, shown, low, high, sums in cases:
            values = [plain(F - S, 4.0), plain(F + 2 * S, payload, self.NAN),
                      plain(F + 4 * S, 1.5), plain(F + 7 * S, 3.0)]
            rows = [low, high] + sums + [
                (9, F, TEN, 3, "int64", TEN, 1),
                # 1 and 8 give the value itself: its payload, its state.
                (1, F + 3 * S, TEN, shown, "float", F + 2 * S, 1),
                (8, F + S, TEN, shown, "float", F + 2 * S, 1),
            ]
            with self.subTest(payload=payload):
                got = self.check_rows("float", values, rows)
                self.assertEqual(got[8]["state_set"], self.NAN)
                self.assertEqual(got[6]["state_clear"], 0x13)   # a state other than 0 merged
        # The flagged winner of 3 keeps its state.
        self.assertEqual(run("float", [plain(F + 2 * S, "nan", self.NAN), plain(F + 4 * S, 1.5)],
                             [(3, F, TEN)])[0]["state_set"], self.NAN)

    def test_flagged_infinite_among_negatives(self):
        # -3.0 @-1, Q flagged Infinite @+1, -1.0 @+3, -2.5 @+6 (float).
        # Q = inf or 0.0 counts as 0. 4: -3.0 in effect at F, Q's 0 larger, -1.0 is not: Q
        # wins with its payload. 3: -3.0 at F; -2.5 is not smaller. 5: 0 - 1.0 - 2.5.
        # 2: -3.0 for 1 s, 0 for 2 s, -1.0 for 3 s, -2.5 for 4 s: -3 - 3 - 10 = -16.
        # Q = 7.0: 4 gives it; 5: 7 - 3.5; 2: -16 + 14 = -2.
        cases = [
            ("inf", [(4, F, TEN, "Infinity", "float", F + S, 1),
                     (5, F, TEN, -3.5, "double", TEN, 1),
                     (2, F, TEN, -1.6, "double", TEN, 1)]),
            (0.0, [(4, F, TEN, 0.0, "float", F + S, 1),
                   (5, F, TEN, -3.5, "double", TEN, 1),
                   (2, F, TEN, -1.6, "double", TEN, 1)]),
            (7.0, [(4, F, TEN, 7.0, "float", F + S, 1),
                   (5, F, TEN, 3.5, "double", TEN, 1),
                   (2, F, TEN, -0.2, "double", TEN, 1)]),
        ]
        for payload, rows in cases:
            values = [plain(F - S, -3.0), plain(F + S, payload, self.INF),
                      plain(F + 3 * S, -1.0), plain(F + 6 * S, -2.5)]
            with self.subTest(payload=payload):
                self.check_rows("float", values, rows + [(3, F, TEN, -3.0, "float", F, 1)])

    def test_flagged_values_alone(self):
        # A flagged value alone is the first to compete, so 3 and 4 give it (a NaN payload
        # as "NaN"); 2 and 5 give 0 (2 holds 0 before it, Incomplete, when nothing was in
        # effect at From), 9 counts it.
        def both(out, otype, time, kind=(1, 1)):
            return [(3, F, TEN, out[0], otype, time[0], kind[0]),
                    (4, F, TEN, out[1], otype, time[1], kind[1])]
        late = (F + 2 * S, F + 2 * S)
        cases = [
            ("double", [plain(F + 2 * S, "nan", self.NAN)], both(("NaN", "NaN"), "double", late) + [
                (2, F, TEN, 0.0, "double", TEN, 1),
                (5, F, TEN, 0.0, "double", TEN, 1),
                (9, F, TEN, 1, "int64", TEN, 1)]),
            ("double", [plain(F + 2 * S, 0.0, self.NAN)], both((0.0, 0.0), "double", late) + [
                (2, F, TEN, 0.0, "double", TEN, 1),
                (5, F, TEN, 0.0, "double", TEN, 1)]),
            # In effect at From, flagged Infinite: stamped From.
            ("double", [plain(F - S, 0.0, self.INF)], both((0.0, 0.0), "double", (F, F)) + [
                (2, F, TEN, 0.0, "double", TEN, 1)]),
            ("double", [plain(F - S, "-inf", self.INF)],
             both(("-Infinity", "-Infinity"), "double", (F, F))),
            ("int64", [plain(F + 2 * S, 0, self.NAN)], both((0, 0), "int64", late)),
            # A spectrum's largest line carries its state and counts as itself.
            ("spectrum", [{"t": F + 2 * S, "lines": [1.0, 5.0], "state": self.NAN}],
             both((5.0, 5.0), "float", late) + [(5, F, TEN, 5.0, "double", TEN, 1)]),
            # Wholly inside: its own extremes, kind 3 and 4.
            ("blockbool", [block(F + S, 2 * S, [[F + S, True], [F + 2 * S, False]], self.NAN)],
             both((False, True), "bool", (F + 2 * S, F + S), (3, 4)) + [
                 (9, F, TEN, 2, "int64", TEN, 1)]),
            # A NaN sample of a flagged block competes as 0: the minimum is that sample.
            ("blocktime", [block(F + S, 2 * S, [[F + S, "nan"], [F + 2 * S, 3.0]], self.NAN)],
             both(("NaN", 3.0), "float", (F + S, F + 2 * S), (3, 4)) + [
                 (5, F, TEN, 3.0, "double", TEN, 1)]),
            # Across To: walked, 2.0 @+8 then 6.0 @+9 for the maximum.
            ("blocktime", [block(F + 8 * S, 4 * S, [[F + 8 * S, 2.0], [F + 9 * S, 6.0]],
                                 self.INF)], both((2.0, 6.0), "float", (F + 8 * S, F + 9 * S)) + [
                (5, F, TEN, 8.0, "double", TEN, 1),
                (9, F, TEN, 2, "int64", TEN, 1)]),
        ]
        for kind, values, rows in cases:
            with self.subTest(kind=kind, t=values[0]["t"] - F):
                self.check_rows(kind, values, rows)
        for values, incomplete in (([plain(F + 2 * S, 0.0, self.NAN)], True),
                                   ([plain(F - S, 0.0, self.INF)], False)):
            got = run("double", values, [(2, F, TEN)])[0]
            self.assertEqual(got["incomplete"], incomplete)

    def test_flagged_blocks(self):
        # A @+1 (2 s) flagged NaN: -9.0 @+1, 4.0 @+2. B @+4 (3 s): 1.0 @+4, 2.0 @+5, 0.5 @+6.
        # C @+8 (4 s, ends F + 12 s, across To) flagged Infinite: -7.0 @+8, 8.0 @+9, 20.0 @+11.
        # Finite samples of flagged blocks count and compete as themselves.
        # 3: A's own minimum -9.0 (kind 3). 4: A's own maximum 4.0, B's 2.0, then C walked:
        # 8.0 @+9 (20.0 lies after To). 5: -5 + 3.5 + (-7 + 8). 9: 2 + 3 + 3 (20.0 too).
        # 2: 0 from F to F + 1 s (Incomplete), A's mean -2.5 for 2 s, its last 4.0 to
        # F + 4 s, B's float mean m = f32(3.5 / 3) for 3 s, its last 0.5 to F + 8 s, C walked:
        # -7.0 and 8.0 for 1 s each: -5 + 4 + 3m + 0.5 - 7 + 8 = 0.5 + 3m. m lies within
        # 2^-24 of 7/6 (half a float step in [1, 2)), so the integral is 4.0 within
        # 3 * 2^-24 value-s, inside the tolerance checked below; T = 10 s.
        # 10 walks all samples: A 81 + 16 + 16 (4.0 held to F + 4 s), B 1 + 4 + 0.25 + 0.25,
        # C 49 + 64: 231.5.
        values = [
            block(F + S, 2 * S, [[F + S, -9.0], [F + 2 * S, 4.0]], self.NAN),
            block(F + 4 * S, 3 * S, [[F + 4 * S, 1.0], [F + 5 * S, 2.0], [F + 6 * S, 0.5]]),
            block(F + 8 * S, 4 * S, [[F + 8 * S, -7.0], [F + 9 * S, 8.0], [F + 11 * S, 20.0]],
                  self.INF),
        ]
        rows = [
            (3, F, TEN, -9.0, "float", F + S, 3),
            (4, F, TEN, 8.0, "float", F + 9 * S, 1),
            (5, F, TEN, -0.5, "double", TEN, 1),
            (9, F, TEN, 8, "int64", TEN, 1),
            (2, F, TEN, 0.4, "double", TEN, 1),
            (6, F, TEN, 4.0, "double", TEN, 1),
            (10, F, TEN, math.sqrt(23.15), "double", TEN, 1),
            # 1 gives A's sample in effect at F + 2.5 s, its payload.
            (1, F + 5 * S // 2, TEN, 4.0, "float", F + 2 * S, 1),
        ]
        got = self.check_rows("blocktime", values, rows)
        self.assertEqual(got[0]["state_set"], self.NAN | COMPUTED)
        # Both means add to the tolerance: A 2 * 2^-24 * 9.0 * 2 s, B 3 * 2^-24 * 2.0 * 3 s,
        # on top of 1e-12 * 28 value-s of |v| (5 + 4 + 3.5 + 0.5 + 7 + 8), all over 10 s.
        self.assertAlmostEqual(
            got[4]["tol"], (28e-12 * S + (2 * 9.0 * 2 + 3 * 2.0 * 3) * EPS32 * S) / (10 * S),
            delta=1e-18)
        self.assertTrue(got[4]["incomplete"])

    def test_invalid_keeps_its_payload(self):
        # Invalid 0x1000000 alone: the payload counts and competes. 4.0 @-1, R @+2, 1.5 @+4,
        # 3.0 @+7. R = 0.0: 3 gives it; 2: 8 + 0 + 4.5 + 9 = 21.5. R = 9.0: 4 gives it;
        # 2: 8 + 18 + 4.5 + 9 = 39.5; 5: 9 + 1.5 + 3. R = NaN: as an unflagged NaN, 0 and
        # no competing.
        cases = [
            (0.0, [(3, F, TEN, 0.0, "double", F + 2 * S, 1),
                   (2, F, TEN, 2.15, "double", TEN, 1)]),
            (9.0, [(4, F, TEN, 9.0, "double", F + 2 * S, 1),
                   (2, F, TEN, 3.95, "double", TEN, 1),
                   (5, F, TEN, 13.5, "double", TEN, 1)]),
            ("nan", [(3, F, TEN, 1.5, "double", F + 4 * S, 1),
                     (4, F, TEN, 4.0, "double", F, 1),
                     (5, F, TEN, 4.5, "double", TEN, 1)]),
        ]
        for payload, rows in cases:
            values = [plain(F - S, 4.0), plain(F + 2 * S, payload, self.INVALID),
                      plain(F + 4 * S, 1.5), plain(F + 7 * S, 3.0)]
            with self.subTest(payload=payload):
                self.check_rows("double", values, rows)


class SampleAtFrom(Check):
    """Types 3, 4 with a value exactly at From: the one in effect there, so an earlier
    value, better or not, no longer competes once From is reached."""
    HALF = F + S // 2

    def test_block_across_from(self):
        # Each block starts at F - 3 s and ends at F + 3 s, so it crosses From and is walked.
        # Minimum walk over 1.0 @-2, 4.0 @0, 3.0 @+1, 6.0 @+2: 1.0 and 4.0 (at or before F)
        # are taken whatever their number, leaving 4.0; 3.0 is better, 6.0 is not. Up to
        # F + 0.5 s only 4.0 is left. From F - 1 ns, 4.0 is later than From and not better
        # than 1.0. (Taking only samples strictly before From would keep 1.0 every time.)
        low = [[F - 2 * S, 1.0], [F, 4.0], [F + S, 3.0], [F + 2 * S, 6.0]]
        # Maximum walk over 9.0 @-2, 4.0 @0, 5.0 @+1, 3.0 @+2: 4.0 left at F, 5.0 better.
        high = [[F - 2 * S, 9.0], [F, 4.0], [F + S, 5.0], [F + 2 * S, 3.0]]
        # false @-2, true @0, false @+1: true is in effect at F.
        flags = [[F - 2 * S, False], [F, True], [F + S, False]]
        cases = [
            ("blocktime", low, [
                (3, F, TEN, 3.0, "float", F + S, 1),
                (3, F, self.HALF, 4.0, "float", F, 1),
                (3, F - 1, TEN, 1.0, "float", F - 1, 1),
                (4, F, TEN, 6.0, "float", F + 2 * S, 1),
                (1, F, TEN, 4.0, "float", F, 1),
            ]),
            ("blocktime", high, [
                (4, F, TEN, 5.0, "float", F + S, 1),
                (4, F, self.HALF, 4.0, "float", F, 1),
                (4, F - 1, TEN, 9.0, "float", F - 1, 1),
            ]),
            ("blockbool", flags, [
                (3, F, self.HALF, True, "bool", F, 1),
                (3, F, TEN, False, "bool", F + S, 1),
                (4, F, TEN, True, "bool", F, 1),
            ]),
        ]
        for kind, samples, rows in cases:
            with self.subTest(kind=kind, first=samples[0][1]):
                self.check_rows(kind, [block(F - 3 * S, 6 * S, samples)], rows)

    def test_plain_value_at_from(self):
        # 1.0 @-2, 4.0 @0, 3.0 @+1: from F on 4.0 is in effect and 1.0 does not compete.
        values = [plain(F - 2 * S, 1.0), plain(F, 4.0), plain(F + S, 3.0)]
        rows = [
            (3, F, TEN, 3.0, "double", F + S, 1),
            (3, F, self.HALF, 4.0, "double", F, 1),
            (3, F - 1, TEN, 1.0, "double", F - 1, 1),       # 1.0 in effect at F - 1 ns
            (4, F - 1, self.HALF, 4.0, "double", F, 1),
        ]
        self.check_rows("double", values, rows)
        # 9.0 @-2 instead: the maximum from F is 4.0, not the earlier 9.0.
        values[0] = plain(F - 2 * S, 9.0)
        self.check_rows("double", values, [(4, F, TEN, 4.0, "double", F, 1),
                                           (4, F - 1, TEN, 9.0, "double", F - 1, 1)])


class SplitTolerance(unittest.TestCase):
    # 2.0 held from F - 1 s; [F + 30 s, F + 630 s): 600 s - 1 ns > 5 min, a 1-minute split,
    # mean segment [F + 60 s, F + 600 s): 540 s of W = 600 s.
    FROM, TO = F + 30 * S, F + 630 * S

    def tol(self, kind, value, calc=2, extra=None):
        req = (calc, self.FROM, self.TO) + ((extra,) if extra else ())
        res = run(kind, [plain(F - S, value)], [req])[0]
        self.assertEqual(res["code"], 0)
        return res

    def test_split_rows(self):
        rows = [
            # kind, value, calc, tolerance
            ("float", 2.0, 2, 1e-9 * 2.0 + 2 * EPS32 * 2.0 * 540 / 600),
            ("int64", 3, 2, 1e-9 * 3 + 2 * 0.5 * 540 / 600),
            ("double", 2.0, 2, 1e-9 * 2.0),
            ("bool", True, 2, 1e-9 + 2 * EPS32 * 540 / 600),
            # Type 6: 1e-9 * 1200 value-s plus twice 2^-24 * 2.0 * 540 s.
            ("float", 2.0, 6, 1e-9 * 1200 + 2 * EPS32 * 2.0 * 540),
        ]
        for kind, value, calc, tol in rows:
            with self.subTest(kind=kind, calc=calc):
                res = self.tol(kind, value, calc)
                self.assertAlmostEqual(res["tol"], tol, delta=tol * 1e-9)
                self.assertEqual(res["value"], float(value) * (600 if calc == 6 else 1))

    def test_limits_decide_the_split(self):
        # Injected limits above the span: one raw read, tolerance 1e-12 * 2.0.
        res = self.tol("float", 2.0, 2, {"split_limits": [10**15, 10**16]})
        self.assertEqual(res["tol"], 1e-12 * 2.0)
        # Types 2, 6 measure up to To - 1 ns: To = F + 5 min + 1 ns is short, + 2 ns split.
        for to, split in ((F + 300 * S + 1, False), (F + 300 * S + 2, True)):
            res = run("float", [plain(F - S, 2.0)], [(2, F, to)])[0]
            with self.subTest(split=split):
                self.assertEqual(res["tol"] > 1e-8, split)


class CommandLine(unittest.TestCase):
    def test_file_in_json_out(self):
        doc = {"series": [{"channel": 7, "type": "double",
                           "values": [{"t": F, "v": 1.5}, {"t": F + S, "v": float("nan")}]}],
               "requests": [{"id": 1, "channel": 7, "calc": 7, "from": F, "to": TEN},
                            {"id": 2, "channel": 7, "calc": 12, "from": F, "to": TEN},
                            {"id": 3, "channel": 7, "calc": 8, "from": F, "to": TEN},
                            {"id": 4, "channel": 7, "calc": 2, "from": F, "to": TEN}]}
        path = os.path.join(HERE, "__calc_cli_test.json")
        try:
            with open(path, "w", encoding="utf-8") as out:
                json.dump(doc, out)
            proc = subprocess.run([sys.executable, os.path.join(HERE, "calculations.py"), path],
                                  capture_output=True, text=True, check=True)
        finally:
            os.remove(path)
        got = json.loads(proc.stdout, parse_constant=lambda c: self.fail(c))["results"]
        self.assertEqual([r["code"] for r in got], ["skip", "skip", 0, 0])
        self.assertEqual(got[2]["value"], "NaN")
        self.assertEqual(got[3]["value"], 0.15)    # 1.5 for 1 s, NaN as 0 for 9 s


if __name__ == "__main__":
    unittest.main()
