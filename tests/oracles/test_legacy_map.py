#!/usr/bin/env python3
"""Self-test of legacy_map.py: state bytes and states, floats, digits,
texts, times in UTC and across the autumn and spring hours of
Europe/Berlin, the to time, and both round trips, with hand-derived
expectations; and its agreement with dwk_format.py.

Run: python3 tests/oracles/test_legacy_map.py
"""
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dwk_format  # noqa: E402
import legacy_map as lm  # noqa: E402

TOOL = os.path.join(HERE, "legacy_map.py")
UTC = lm.zone_of("UTC")
BERLIN = lm.zone_of("Europe/Berlin")
MS = 10**6
SECOND = 10**9
HOUR = 3600 * SECOND
DAY = 24 * HOUR
MIN_TIME = 315792000000000000     # 1990-01-01 00:00 UTC, 3,655 days
FLT_MAX_BITS = 0x7F7FFFFF
CLOSING = 0x40000010


def day_ns(days_since_1979_12_30):
    return days_since_1979_12_30 * DAY


# days from 1899-12-30: 2023-01-01 is 44927; from 1979-12-30 subtract 29219
D2023_05_05 = 44927 + 124
D2023_10_29 = 44927 + 301
D2023_07_01 = 44927 + 181
D2023_03_26 = 44927 + 84
S = day_ns(D2023_05_05 - 29219) + 10 * HOUR            # 2023-05-05 10:00 UTC
S_DAYS = Fraction(D2023_05_05) + Fraction(10, 24)


def days(frac):
    return float(frac)


def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


class States(unittest.TestCase):
    def test_state_byte(self):
        cases = [  # (state word, block sample, byte)
            (0x100, False, 0x01),
            (0x1100, False, 0x00),              # Invalid 0x1000 clears valid too
            (0x1000100, False, 0x00),
            (0x2000100, False, 0x00),
            (0x4000100, False, 0x00),
            (0x2100, False, 0x03),
            (0x2100, True, 0x01),               # a sample never offline
            (0x200100, False, 0x05),
            (0x400100, False, 0x05),
            (0x100100, False, 0x09),
            (0x703100, False, 0x0E),
            (0xFF, False, 0x01),
        ]
        for state, sample, byte in cases:
            with self.subTest(state=hex(state), sample=sample):
                self.assertEqual(lm.state_byte(state, sample), byte)

    def test_import_value(self):
        cases = [  # (value bits, byte, state, value bits)
            (fbits(1.5), 0x00, 0x1100, fbits(1.5)),
            (fbits(1.5), 0x01, 0x100, fbits(1.5)),
            (fbits(1.5), 0x06, 0x603100, fbits(1.5)),
            (fbits(1.5), 0x0F, 0x702100, fbits(1.5)),
            (fbits(1.5), 0xFF, 0x702100, fbits(1.5)),
            (0x7FC00000, 0x01, 0x4000100, 0),
            (0xFFC12345, 0x00, 0x4001100, 0),
            (0xFF800000, 0x01, 0x2000100, 0),
            (0x7F800000, 0x08, 0x2101100, 0),
            (0x80000000, 0x01, 0x100, 0x80000000),
        ]
        for vbits, byte, state, out in cases:
            with self.subTest(value=hex(vbits), byte=byte):
                self.assertEqual(lm.import_value(vbits, byte), (state, out))


class Floats(unittest.TestCase):
    def test_export_float(self):
        cases = [  # (type, state, payload, float bits)
            (1, 0x100, True, fbits(1.0)),
            (1, 0x100, False, 0),
            (1, 0x100, 255, fbits(255.0)),
            (2, 0x100, 2**40 + 1, fbits(2.0**40)),
            (2, 0x100, 2**24 + 1, fbits(2.0**24)),              # tie to even
            (2, 0x100, 2**24 + 3, fbits(2.0**24 + 4)),          # tie to even
            (2, 0x100, 2**54 + 2**30 + 1, fbits(2.0**54 + 2**31)),  # one rounding only
            (2, 0x100, -(2**63), fbits(-(2.0**63))),
            (2, 0x100, 2**63 - 1, fbits(2.0**63)),
            (3, 0x4000100, "nan", 0),                           # unusable: GetFloat, 0 for NaN
            (3, 0x100, "0xffc12345", 0xFFC12345),               # a usable float: its payload
            (3, 0x100, "nan", 0x7FC00000),
            (3, 0x100, "-inf", 0xFF800000),
            (3, 0x100, "-0.0", 0x80000000),
            (3, 0x2000100, "-inf", 0),
            (3, 0x1000100, 2.5, fbits(2.5)),
            (3, 0x2000100, lm.FLT_MAX, FLT_MAX_BITS),            # a repaired infinity stays finite
            (4, 0x100, 0.1, 0x3DCCCCCD),
            (4, 0x100, 1e39, FLT_MAX_BITS),                    # saturated
            (4, 0x100, -1e39, 0x80000000 | FLT_MAX_BITS),
            (4, 0x100, 3.4028235677973366e38, FLT_MAX_BITS),   # FLT_MAX + half an ulp
            (4, 0x100, "inf", FLT_MAX_BITS),                   # a double is always GetFloat
            (4, 0x100, "nan", 0x80000000 | FLT_MAX_BITS),      # a NaN double: -3.4028235e38
            (4, 0x4000100, "nan", 0),
            (4, 0x2000100, "-inf", 0),
            (4, 0x2000100, -1.797e308, 0x80000000 | FLT_MAX_BITS),
            (4, 0x100, "-0.0", 0x80000000),
            (4, 0x100, 1e-46, 0),
            (3, 0x4000100, 0.0, 0),                            # the states do not change a number
            (3, 0x6000100, 1.0, fbits(1.0)),
            (3, 0x2000100, 0.0, 0),
            (3, 0x2000100, -2.0, fbits(-2.0)),
            (4, 0x4000100, 2.0, fbits(2.0)),
            (2, 0x2000100, -5, fbits(-5.0)),
            (1, 0x4000100, True, fbits(1.0)),
            (3, 0x1000100, 0.0, 0),
            (11, 0x4000155, None, fbits(float(0x4000100))),
            (11, 0xFF, None, 0),
            (4, 0, "nan", 0x80000000 | FLT_MAX_BITS),          # state 0: GetFloat, not NaN
            (4, 0, "0xfff8000000000001", 0x80000000 | FLT_MAX_BITS),  # whatever the NaN's sign
            (4, 0x2100, "nan", 0x80000000 | FLT_MAX_BITS),     # Offline is usable
            (4, 0x100, "-inf", 0x80000000 | FLT_MAX_BITS),
            (4, 0x1000100, "nan", 0),                          # Invalid bit 24 is unusable too
            (4, 0x1100, "inf", FLT_MAX_BITS),                  # Invalid 0x1000 is not
            (4, 0x4000100, 1e39, FLT_MAX_BITS),                # unusable but finite: saturated
            (4, 0x2000100, 1.797e308, FLT_MAX_BITS),
            (3, 0x4000100, "0xffc12345", 0),                   # any NaN of an unusable float
            (3, 0x1000100, "inf", 0),
            (3, 0x1100, "nan", 0x7FC00000),                    # Invalid 0x1000: the payload
            (3, 0x2000100, -lm.FLT_MAX, 0x80000000 | FLT_MAX_BITS),
            (3, 0x4000100, 1e38, fbits(1e38)),
        ]
        for vtype, state, payload, bits in cases:
            with self.subTest(type=vtype, payload=payload):
                self.assertEqual(lm.export_float_bits(vtype, state, payload), bits)

    def test_digits(self):
        cases = [("%.3f", 3), ("%.0f", 0), ("%.9f", 9), ("%f", 2), ("%.10f", 2), ("%.xf", 2),
                 ("%5.f", 2), ("%.3e", 2), ("", 2), (None, 2)]
        for fmt, digits in cases:
            with self.subTest(fmt):
                self.assertEqual(lm.digits_of(fmt), digits)

    def test_texts(self):
        cases = [("\u00b5m", "\xb5m"), ("\u20ac", "\x80"), ("\u4e2d", "?"), ("\u0081", "\x81"),
                 ("a" * 300, "a" * 255), ("\u20ac" * 256, "\x80" * 255), ("", ""), (None, "")]
        for text, legacy in cases:
            with self.subTest(text=text and text[:3]):
                self.assertEqual(lm.to_legacy_text(text), legacy)
        back = [("\x80", "\u20ac"), ("\x81", "\u0081"), ("\xb5", "\u00b5"), ("\x9f", "\u0178")]
        for legacy, text in back:
            self.assertEqual(lm.from_legacy_text(legacy), text)


def berlin(days_since_1899, hour, minute=0):
    """The UTC count of a Berlin wall-clock reading given its UTC offset."""
    return day_ns(days_since_1899 - 29219) + hour * HOUR + minute * 60 * SECOND


class Times(unittest.TestCase):
    def test_utc(self):
        self.assertEqual(lm.ns_to_days(0, UTC), 29219.0)
        self.assertEqual(lm.ns_to_days(MIN_TIME, UTC), 32874.0)
        self.assertEqual(lm.ns_to_days(S, UTC), days(S_DAYS))
        self.assertEqual(lm.days_to_ns(32874.0, UTC), (MIN_TIME, False))

    def test_to_the_millisecond(self):
        cases = [  # (offset in ns after S, the counts it may be read as, uncertain)
            (400000, (S,), False),
            (600000, (S + MS,), False),
            (1497000, (S + MS,), False),
            (-400000, (S,), False),
            (500000, (S, S + MS), True),             # half a millisecond: either way
            (1499500, (S + MS, S + 2 * MS), True),
        ]
        for off, back, uncertain in cases:
            with self.subTest(off=off):
                got, flag = lm.days_to_ns(lm.ns_to_days(S + off, UTC), UTC)
                self.assertEqual(flag, uncertain)
                self.assertIn(got, back)

    def test_no_absolute_time(self):
        for d in (29999.9, 0.25, -1.0, math.nan, math.inf):
            self.assertEqual(lm.days_to_ns(d, UTC), (None, False))

    def test_berlin_offsets(self):
        cases = [  # (UTC count, local date-time)
            (berlin(D2023_07_01, 12), Fraction(D2023_07_01) + Fraction(14, 24)),
            (berlin(44927 + 14, 12), Fraction(44927 + 14) + Fraction(13, 24)),
            (berlin(D2023_10_29, 0, 30), Fraction(D2023_10_29) + Fraction(5, 48)),  # 02:30 CEST
            (berlin(D2023_10_29, 1, 30), Fraction(D2023_10_29) + Fraction(5, 48)),  # 02:30 CET
        ]
        for ns, local in cases:
            with self.subTest(ns=ns):
                self.assertEqual(lm.ns_to_days(ns, BERLIN), days(local))

    def test_autumn_hour(self):
        twice = days(Fraction(D2023_10_29) + Fraction(5, 48))      # 02:30 occurs twice
        first, second = berlin(D2023_10_29, 0, 30), berlin(D2023_10_29, 1, 30)
        cases = [  # (previous value read, file end, instant)
            (None, False, first),
            (berlin(D2023_10_29, 0, 10), False, first),
            (first, False, second),                    # on the previous value: the later
            (berlin(D2023_10_29, 0, 50), False, second),
            (None, True, second),                      # the file's end: always later
        ]
        for previous, end, instant in cases:
            with self.subTest(previous=previous, end=end):
                self.assertEqual(lm.days_to_ns(twice, BERLIN, previous, end), (instant, False))

    def test_spring_gap(self):
        gap = days(Fraction(D2023_03_26) + Fraction(5, 48))         # 02:30 does not exist
        self.assertEqual(lm.days_to_ns(gap, BERLIN), (berlin(D2023_03_26, 1, 30), True))

    def test_to_time(self):
        cases = [(3, 1), (10, 8), (4, 1), (5, 3), (0, 1), (999, 997), (505, 503)]  # ms
        for end_ms, to_ms in cases:
            with self.subTest(end_ms=end_ms):
                end = days(S_DAYS + Fraction(end_ms, 86400000))
                self.assertEqual(lm.to_time(end, UTC), S + to_ms * MS)


def legacy_file(channels, start=None, end=None, span=None):
    """A JSON legacy file: channels (id, digits, [(ms after S, value, byte)])."""
    out = {"header": {"start": days(S_DAYS) if start is None else start,
                      "end": days(S_DAYS) if end is None else end}, "channels": []}
    for cid, digits, values in channels:
        out["channels"].append({
            "id": cid, "digits": digits, "name": "\xb5\x80", "unit": "", "comment": "k",
            "scale_min": 1.0, "scale_max": 2.5, "tol_min": -1.0, "tol_max": -1.0,
            "values": [{"time": days(S_DAYS + Fraction(ms, 86400000)) if isinstance(ms, int)
                        else ms, "value": v, "state": b} for ms, v, b in values]})
    if span is not None:
        out["open"] = span
    return out


def stored(hds, index=0):
    return [(v["time"], v["state"], int(v["payload_bits"], 16))
            for v in hds["channels"][index]["values"]]


def measured(hds, index=0):
    """The values without the closing value (state Intermittent | 0x10)."""
    return [v for v in stored(hds, index) if not v[1] & CLOSING]


class Import(unittest.TestCase):
    def test_key_digits_states_nan_and_last_values(self):
        for last in (500, 3):
            with self.subTest(last=last):
                hds = lm.import_file(legacy_file([(0, 12, [(0, 1.5, 0x06), (1, "nan", 0x01),
                                                           (last, 2.0, 0x0F)])]), UTC)
                c = hds["channels"][0]
                self.assertEqual((c["id"], c["format"], c["name"], c["description"]),
                                 (1023, "%.12f", "\u00b5\u20ac", "k"))
                self.assertEqual((c["minimum"], c["maximum"], c["tolerance"], c["type"]),
                                 (1.0, 2.5, -1.0, 3))
                expected = [(S, 0x603100, fbits(1.5)), (S + MS, 0x4000100, 0),
                            (S + last * MS, 0x702100, fbits(2.0))]
                self.assertEqual(stored(hds), sorted(expected))

    def test_to_time_ends_a_channel(self):
        # open end 3 ms after the second: to time second + 1 ms
        span = {"start": days(S_DAYS), "end": days(S_DAYS + Fraction(3, 86400000))}
        hds = lm.import_file(legacy_file([(4, 2, [(0, 1.0, 1), (1, 2.0, 1), (3, 3.0, 1),
                                                  (-1000, 4.0, 1)])], span=span), UTC)
        # the closing value lands on the to time and replaces the value there
        self.assertEqual(stored(hds), [(S, 0x100, fbits(1.0)),
                                       (S + MS, 0x100 | CLOSING, fbits(2.0))])

    def test_before_1990_skipped(self):
        span = {"start": 32874.0, "end": days(S_DAYS)}
        hds = lm.import_file(legacy_file([(4, 2, [(32873.5, 1.0, 1), (0, 2.0, 1)])],
                                         span=span), UTC)
        self.assertEqual(stored(hds), [(S, 0x100, fbits(2.0)),
                                       (S + MS, 0x100 | CLOSING, fbits(2.0))])

    def test_wrong_time(self):
        cases = [(32873.99, days(S_DAYS)), (days(S_DAYS), lm.LAST_DAY + 0.5),
                 (days(S_DAYS), lm.LAST_DAY)]       # the end gains 5 ms at the open
        for start, end in cases:
            with self.subTest(start=start, end=end):
                hds = lm.import_file(legacy_file([(1, 2, [])], start=start, end=end), UTC)
                self.assertEqual(hds, {"error": "WRONG_TIME"})
        ok = lm.import_file(legacy_file([(1, 2, [])], start=32874.0), UTC)
        self.assertIsNone(ok["error"])

    def test_one_value_per_millisecond(self):
        vals = [(S_DAYS + Fraction(1, 86400000 * 10), 1.0, 1),
                (S_DAYS + Fraction(2, 86400000 * 10), 2.0, 0)]
        hds = lm.import_file(legacy_file([(3, 2, [(days(t), v, b) for t, v, b in vals])]), UTC)
        self.assertEqual(stored(hds), [(S, 0x1100, fbits(2.0)),
                                       (S + 3 * MS, 0x1100 | CLOSING, fbits(2.0))])

    def test_closing_values(self):
        # the second value at S replaces the first; the open's end S + 5 ms gives the to time
        # S + 3 ms, where the closing value goes
        cases = [  # (the last value's byte, value, closing value stored)
            (0x01, 2.0, (S + 3 * MS, 0x100 | CLOSING, fbits(2.0))),
            (0x00, "inf", (S + 3 * MS, 0x2001100 | CLOSING, 0)),
            (0x03, 2.0, None),                                         # Offline: none
        ]
        for byte, value, closing in cases:
            with self.subTest(byte=byte, value=value):
                hds = lm.import_file(legacy_file([(3, 2, [(0, 1.0, 1), (0, value, byte)]),
                                                  (4, 2, [])]), UTC)
                got = stored(hds)
                if closing:
                    self.assertEqual(got, [got[0], closing])
                else:
                    self.assertEqual(len(got), 1)
                self.assertEqual(stored(hds, 1), [])                  # nothing to repeat

    def test_duplicate_key_keeps_the_first(self):
        hds = lm.import_file(legacy_file([(5, 1, [(0, 1.0, 1)]), (5, 2, [(1, 2.0, 1)])]), UTC)
        self.assertEqual(len(hds["channels"]), 1)
        self.assertEqual((hds["channels"][0]["format"], stored(hds)),
                         ("%.1f", [(S, 0x100, fbits(1.0)), (S + 4 * MS, 0x100 | CLOSING,
                                                             fbits(1.0))]))


def database():
    c5 = [  # (ms after S, type, state, payload, kind)
        (0, 1, 0x100, True),
        (1, 2, 0x100, 2**40 + 1),
        (2, 3, 0x4000100, "nan"),
        (3, 4, 0x100, "-inf"),
        (4, 4, 0x2100, "-0.0"),
        (5, 11, 0x600100, None),
        (6, 12, 0x100, {"samples": [[S + 6 * MS, 1.25, 0x2100], [S + 7 * MS, 2.5, 0x1000100]]}),
        (8, 7, 0x100, "text"),
        (10, 4, 0x100100, 1e39),
        (11, 3, 0x1100, 0.1),
    ]
    values = [{"time": S + ms * MS, "type": t, "state": st, "payload": p} for ms, t, st, p in c5]
    values.append({"time": S + 9 * MS, "type": 3, "kind": 2, "state": 0x100, "payload": 9.0})
    return {"channels": [
        {"id": 5, "type": 4, "name": "Druck \u00b5\u20ac\u4e2d", "unit": "\u00b0C",
         "description": None, "format": "%.3f", "minimum": -1e40, "maximum": 0.1,
         "tolerance": 0.5, "values": values},
        {"id": 0, "type": 3, "name": "z", "unit": "", "description": "d", "format": "%.10f",
         "minimum": 0, "maximum": 1, "tolerance": None,
         "values": [{"time": S, "type": 3, "state": 0x100, "payload": 4.0}]}]}


class RoundTrips(unittest.TestCase):
    def test_database_to_legacy(self):
        dwk = lm.export(database(), UTC)
        self.assertEqual([c["id"] for c in dwk["channels"]], [0, 5])
        c = dwk["channels"][1]
        self.assertEqual((c["name"], c["unit"], c["comment"], c["digits"]),
                         ("Druck \xb5\x80?", "\xb0C", "", 3))
        self.assertEqual((c["scale_min_bits"], c["scale_max_bits"], c["tol_min"], c["tol_max"]),
                         ("0xff7fffff", "0x3dcccccd", 0.5, 0.5))
        self.assertEqual(dwk["channels"][0]["tol_min"], -1.0)
        got = [(v["time"], int(v["value_bits"], 16), v["state"]) for v in c["values"]]
        t = [days(S_DAYS + Fraction(ms, 86400000)) for ms in range(12)]
        self.assertEqual(got, [
            (t[0], fbits(1.0), 1), (t[1], fbits(2.0**40), 1), (t[2], 0, 0),
            (t[3], 0x80000000 | FLT_MAX_BITS, 1), (t[4], 0x80000000, 3), (t[5], fbits(6291712.0), 5),
            (t[6], fbits(1.25), 1), (t[7], fbits(2.5), 0), (t[10], FLT_MAX_BITS, 9),
            (t[11], 0x3DCCCCCD, 0)])
        self.assertEqual(dwk["comment"], "ConvertedFromHDS")

    def test_database_to_legacy_and_back(self):
        hds = lm.import_file(lm.export(database(), UTC), UTC)
        self.assertEqual([c["id"] for c in hds["channels"]], [1023, 5])
        c = hds["channels"][1]
        self.assertEqual((c["name"], c["unit"], c["description"], c["format"]),
                         ("Druck \u00b5\u20ac?", "\u00b0C", "", "%.3f"))
        self.assertEqual((c["minimum"], c["maximum"]), (-3.4028234663852886e38,
                                                         0.10000000149011612))
        self.assertEqual(stored(hds, 1), [
            (S, 0x100, fbits(1.0)), (S + MS, 0x100, fbits(2.0**40)),
            (S + 2 * MS, 0x1100, 0), (S + 3 * MS, 0x100, 0x80000000 | FLT_MAX_BITS),
            (S + 4 * MS, 0x2100, 0x80000000), (S + 5 * MS, 0x600100, fbits(6291712.0)),
            (S + 6 * MS, 0x100, fbits(1.25)), (S + 7 * MS, 0x1100, fbits(2.5)),
            (S + 10 * MS, 0x100100, FLT_MAX_BITS), (S + 11 * MS, 0x1100, 0x3DCCCCCD),
            (S + 14 * MS, 0x1100 | CLOSING, 0x3DCCCCCD)])        # to time: end 16 ms - 2 ms
        self.assertEqual(hds["channels"][0]["format"], "%.2f")
        self.assertEqual(stored(hds, 0), [(S, 0x100, fbits(4.0)),
                                          (S + 14 * MS, 0x100 | CLOSING, fbits(4.0))])

    def test_autumn_hour_round_trip(self):
        first = berlin(D2023_10_29, 0, 10) - 40 * 60 * SECOND      # 23:30 UTC the day before
        times = [first + k * 20 * 60 * SECOND + 7 * MS for k in range(10)]
        db = {"channels": [{"id": 9, "type": 3, "name": "a", "format": "%.2f", "values": [
            {"time": t, "type": 3, "state": 0x100, "payload": float(k)}
            for k, t in enumerate(times)]}]}
        for zone in (UTC, BERLIN):
            with self.subTest(zone=str(zone)):
                hds = lm.import_file(lm.export(db, zone), zone)
                self.assertEqual([t for t, _, _ in measured(hds)], times)

    def test_autumn_hour_first_pass_without_values(self):
        # 00:10 UTC (02:10 CEST), then 01:30 UTC (02:30 CET): the earlier
        # reading of 02:30 (00:30 UTC) does not precede 00:10, so it is taken
        a, b = berlin(D2023_10_29, 0, 10), berlin(D2023_10_29, 1, 30)
        db = {"channels": [{"id": 9, "type": 3, "name": "a", "format": "%.2f", "values": [
            {"time": t, "type": 3, "state": 0x100, "payload": 1.0} for t in (a, b)]}]}
        hds = lm.import_file(lm.export(db, BERLIN), BERLIN)
        self.assertEqual([t for t, _, _ in measured(hds)], [a, berlin(D2023_10_29, 0, 30)])

    def test_autumn_hour_same_reading_twice(self):
        # 00:30 UTC (02:30 CEST), then 01:30 UTC (02:30 CET): one local reading;
        # its earlier instant is the previous value's time, so the later is taken
        a, b = berlin(D2023_10_29, 0, 30), berlin(D2023_10_29, 1, 30)
        db = {"channels": [{"id": 9, "type": 3, "name": "a", "format": "%.2f", "values": [
            {"time": t, "type": 3, "state": 0x100, "payload": float(k)}
            for k, t in enumerate((a, b))]}]}
        hds = lm.import_file(lm.export(db, BERLIN), BERLIN)
        self.assertEqual([t for t, _, _ in measured(hds)], [a, b])

    def test_dense_values_across_the_autumn_hour_come_back(self):
        import random
        rnd = random.Random(39)
        start = berlin(D2023_10_29, -2)
        for case in range(10):
            with self.subTest(case=case):
                times, t = [], start
                while t < start + 6 * HOUR:
                    t += rnd.randint(1, 5 * 60 * 1000) * MS
                    times.append(t)
                values = [{"time": t, "type": 3, "state": 0x100, "payload": float(k)}
                          for k, t in enumerate(times)]
                db = {"channels": [{"id": 1, "type": 3, "values": values}]}
                hds = lm.import_file(lm.export(db, BERLIN), BERLIN)
                self.assertEqual([(t, b) for t, _, b in measured(hds)],
                                 [(t, fbits(float(k))) for k, t in enumerate(times)])

    def test_unusable_and_non_finite_values_there_and_back(self):
        cases = [  # (type, state, payload, float written, state byte, state and float stored)
            (3, 0x2000100, lm.FLT_MAX, FLT_MAX_BITS, 0, 0x1100, FLT_MAX_BITS),  # repaired infinity
            (3, 0x4000100, "nan", 0, 0, 0x1100, 0),
            (3, 0x4000100, 7.0, fbits(7.0), 0, 0x1100, fbits(7.0)),
            (4, 0x2000100, -1.797e308, 0x80000000 | FLT_MAX_BITS, 0, 0x1100,
             0x80000000 | FLT_MAX_BITS),
            (4, 0, "nan", 0x80000000 | FLT_MAX_BITS, 1, 0x100, 0x80000000 | FLT_MAX_BITS),
            (3, 0x100, "inf", 0x7F800000, 1, 0x2000100, 0),      # a usable float: its payload
            (3, 0x1100, "-inf", 0xFF800000, 0, 0x2001100, 0),
        ]
        for vtype, state, payload, written, byte, back, bits in cases:
            with self.subTest(type=vtype, state=hex(state), payload=payload):
                db = {"channels": [{"id": 2, "type": vtype, "values": [
                    {"time": S, "type": vtype, "state": state, "payload": payload}]}]}
                dwk = lm.export(db, UTC)
                v = dwk["channels"][0]["values"][0]
                self.assertEqual((int(v["value_bits"], 16), v["state"]), (written, byte))
                self.assertEqual(measured(lm.import_file(dwk, UTC)), [(S, back, bits)])

    def test_block_samples_go_as_float_values(self):
        samples = [  # (float, sample state, float written, state byte)
            ("nan", 0x4000100, 0, 0),
            ("inf", 0x1000100, 0, 0),
            ("-inf", 0x2002100, 0, 0),
            (lm.FLT_MAX, 0x2000100, FLT_MAX_BITS, 0),
            ("nan", 0x1100, 0x7FC00000, 0),                   # Invalid 0x1000: the payload
            ("-inf", 0x100, 0xFF800000, 1),
            (-3.5, 0x2100, fbits(-3.5), 1),
        ]
        block = {"samples": [[S + k * MS, f, st] for k, (f, st, _, _) in enumerate(samples)]}
        db = {"channels": [{"id": 2, "type": 12, "values": [
            {"time": S, "type": 12, "state": 0x100, "payload": block}]}]}
        got = [(int(v["value_bits"], 16), v["state"])
               for v in lm.export(db, UTC)["channels"][0]["values"]]
        self.assertEqual(got, [(bits, byte) for _, _, bits, byte in samples])

    def test_legacy_to_database_and_back(self):
        src = legacy_file([(0, 12, [(0, 1.5, 0x06), (500, "nan", 0x01)])])
        hds = lm.import_file(src, UTC)
        back = lm.export(hds, UTC)
        c = back["channels"][0]
        self.assertEqual((c["id"], c["digits"], c["name"], c["comment"], c["tol_min"]),
                         (1023, 2, "\xb5\x80", "k", -1.0))
        # the NaN, stored as 0 with the NaN state, goes as 0, not valid; the closing value at
        # the to time follows
        self.assertEqual([(v["time"], v["value_bits"], v["state"]) for v in c["values"]],
                         [(days(S_DAYS), "0x%08x" % fbits(1.5), 0x06),
                          (days(S_DAYS + Fraction(500, 86400000)), "0x00000000", 0x00),
                          (days(S_DAYS + Fraction(503, 86400000)), "0x00000000", 0x00)])

    def test_agrees_with_the_format_reference(self):
        """The predicted file written and checked by dwk_format.py imports
        as the prediction itself does."""
        for zone in (UTC, BERLIN):
            with self.subTest(zone=str(zone)):
                dwk = lm.export(database(), zone)
                written = dwk_format.check_json(dwk_format.parse(
                    dwk_format.build(dwk_format.write_description(dwk))))
                for a, b in zip(written["channels"], dwk["channels"]):
                    self.assertEqual([v["time_bits"] for v in a["values"]],
                                     [v["time_bits"] for v in b["values"]])
                    self.assertEqual((a["name"], a["digits"]), (b["name"], b["digits"]))
                self.assertEqual(written["open"], dwk["open"])
                self.assertEqual(lm.import_file(written, zone), lm.import_file(dwk, zone))


class CommandLine(unittest.TestCase):
    def test_round_with_a_zone(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "db.json")
            with open(src, "w") as f:
                json.dump(database(), f)
            r = subprocess.run([sys.executable, TOOL, "round", src, "--tz", "Europe/Berlin"],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = json.loads(r.stdout)
            self.assertEqual(got["hds"], json.loads(json.dumps(
                lm.import_file(lm.export(database(), BERLIN), BERLIN))))
            r = subprocess.run([sys.executable, TOOL, "export", src, "--tz", "UTC"],
                               capture_output=True, text=True)
            out = os.path.join(d, "y.dwk")
            w = subprocess.run([sys.executable, os.path.join(HERE, "dwk_format.py"), "write", "-",
                                out], input=r.stdout, capture_output=True, text=True)
            self.assertEqual(w.returncode, 0, w.stderr)
            written = dwk_format.check_json(dwk_format.parse_file(out))
            self.assertEqual([len(c["values"]) for c in written["channels"]], [1, 10])
            r = subprocess.run([sys.executable, TOOL, "nothing", src], capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
