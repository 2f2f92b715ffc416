#!/usr/bin/env python3
"""Self-test of tdm_expected.py: small dumps whose expected pairs are worked out by hand.

Run: python3 tests/oracles/test_tdm_expected.py
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tdm_expected as te  # noqa: E402
import tdm_read  # noqa: E402

S = 10**9
MS = 10**6
NAN_FLAGGED = 0x4000000
INVALID = 0x1000000


def channel(ident, name, value_type, unit="", comment="", low=0, high=1):
    return {"kind": "channel", "id": ident, "name": name, "unit": unit, "comment": comment,
            "value_type": value_type, "range_min": low, "range_max": high}


def value(ident, vtype, ns, number=None, text=None, state=1, samples=None, duration=0):
    item = {"kind": "value", "type": vtype, "state": state, "channel": ident,
            "time": {"ns": ns, "zone": 0, "dst": 0, "duration": False, "valid": True}}
    if number is not None:
        item["number"] = number
    if text is not None:
        item["text"] = text
    if samples is not None:
        item["samples"] = samples
        item["block"] = {"count": len(samples), "duration_ns": duration}
    return item


def float_samples(ident, first, step, numbers):
    return [value(ident, 3, first + i * step, x, state=0x100) for i, x in enumerate(numbers)]


def dump_of(lines):
    items = [{"kind": "database", "name": "t", "first": {"ns": 0}, "last": {"ns": 0}}] + lines
    return te.Dump(items)


def node(**keys):
    attributes = " ".join('%s="%s"' % (k, escape(v, {'"': "&quot;"})) for k, v in keys.items())
    return "<DIADEM><Parameter %s/></DIADEM>" % attributes


def run(lines, config, start, end, ids=None, language=1):
    return te.expect(dump_of(lines), config, start, end, ids, language)


def channels_of(result):
    return {(g["name"], c["name"]): c for g in result["groups"] for c in g["channels"]}


def time_ns(ns):
    return {"ns": ns + te.EPOCH_TO_1970}


def doubles(*xs):
    return [te.double_hex(x) for x in xs]


class SettingsTest(unittest.TestCase):
    def test_keys_and_derived_increment(self):
        # (node, language, block, interval, increment, x unit, derived, warned)
        cases = [
            (None, 1, False, 60 * S, 1.0, "Minute", True, False),
            (None, 2, False, 60 * S, 1.0, "Minute", True, False),
            (node(Interval="PT2M"), 2, False, 120 * S, 2.0, "Minuten", True, False),
            # The defaults 1 "Sekunden" give a 1 s grid: stated as they are.
            (node(Interval="PT1S"), 2, False, S, 1.0, "Sekunden", False, False),
            (node(Interval="PT1M", IntervalValue="60", IntervalUnit="Sekunde"), 1, False,
             60 * S, 60.0, "Sekunde", False, False),
            (node(Mode="block"), 1, False, 60 * S, 1.0, "Minute", True, False),
            (node(Mode="Block"), 1, True, 60 * S, 1.0, "Minute", True, False),
            (node(Interval="PT0.5S"), 1, False, 500 * MS, 500.0, "Millisecond", True, False),
            (node(Interval="no time"), 1, False, 60 * S, 1.0, "Minute", True, False),
            (node(Interval="PT1M", IntervalValue="60", IntervalUnit="Sekunden"), 1, False,
             60 * S, 60.0, "Sekunden", False, False),
            (node(Interval="PT1M", IntervalValue="1", IntervalUnit="Minute"), 2, False,
             60 * S, 1.0, "Minute", False, False),
            (node(Interval="PT1M30S", IntervalValue="1", IntervalUnit="Minute"), 1, False,
             90 * S, 90.0, "Second", True, True),
            # An unreadable value is 1: 1 "Minute" gives the grid.
            (node(Interval="PT1M", IntervalValue="x", IntervalUnit="Minute"), 1, False,
             60 * S, 1.0, "Minute", False, False),
            (node(Interval="PT2S", IntervalValue="2"), 1, False, 2 * S, 2.0, "Sekunden", False, False),
            (node(Interval="PT2S", IntervalUnit="Minuten"), 2, False, 2 * S, 2.0, "Sekunden", True, True),
            (node(Interval="PT2S", IntervalValue="two"), 1, False, 2 * S, 2.0, "Second", True, False),
            (node(Interval="PT0.0015S"), 1, False, 1500 * 1000, 1500.0, "Microsecond", True, False),
            (node(Interval="PT0.0000005S"), 1, False, 500, 5e-07, "Second", True, False),
            (node(Interval="PT0.0000005S"), 2, False, 500, 5e-07, "Sekunden", True, False),
            (node(Interval="PT2000000S"), 1, False, 2000000 * S, 2000000.0, "Second", True, False),
            (node(Mode="Block", Interval="PT0S"), 1, True, 0, 0.0, "Second", True, False),
        ]
        for text, language, block, interval, increment, unit, derived, warned in cases:
            with self.subTest(node=text, language=language):
                s = te.read_settings(text, language)
                self.assertEqual((s.block, s.interval, s.increment, s.x_unit, s.derived, s.warned),
                                 (block, interval, increment, unit, derived, warned))

    def test_interval_of_zero_or_less_fails_in_equidistant_mode(self):
        for interval in ("PT0S", "-PT1S"):
            with self.subTest(interval=interval):
                result = run([channel(1, "x", 4)], node(Interval=interval), 0, S)
                self.assertFalse(result["ok"])
                self.assertIn("Interval", result["fails"])

    def test_waveform_attributes_carry_the_increment(self):
        result = run([channel(1, "x", 4)], node(Interval="PT1M", IntervalValue="60",
                                                IntervalUnit="Sekunden"), 0, S)
        attributes = result["groups"][0]["channels"][0]["attributes"]
        self.assertEqual([a["name"] for a in attributes],
                         ["wf_xname", "wf_xunit_string", "wf_increment", "wf_start_offset",
                          "wf_time_pref", "wf_samples"])
        self.assertEqual(attributes[1]["value"], "Sekunden")
        self.assertEqual(attributes[2]["bits"], te.double_hex(60.0))
        self.assertEqual(attributes[5]["int"], 0)


class LayoutTest(unittest.TestCase):
    LINES = [channel(5, "b", 4, "V", "c", -2, 2), channel(9, "A", 2), channel(3, "a", 1),
             channel(20, "spectrum", 13), channel(21, "none", 11), channel(22, "blk", 12),
             channel(23, "bblk", 14), channel(24, "txt", 7), channel(25, "utf", 16)]

    def test_row_order_types_and_ranges(self):
        result = run(self.LINES, None, 0, S)
        got = [(c["name"], c["datatype"], "minimum" not in c["absent"])
               for c in result["groups"][0]["channels"]]
        self.assertEqual(got, [("a", "DT_LONG", False), ("A", "DT_LONG", True),
                               ("b", "DT_DOUBLE", True), ("bblk", "DT_LONG", False),
                               ("blk", "DT_FLOAT", True), ("txt", "DT_STRING", False),
                               ("utf", "DT_STRING", False)])
        b = result["groups"][0]["channels"][2]
        self.assertEqual([(p["name"], p.get("value", p.get("bits"))) for p in b["properties"]],
                         [("name", "b"), ("description", "c"), ("unit_string", "V"),
                          ("datatype", "DT_DOUBLE"), ("minimum", te.double_hex(-2.0)),
                          ("maximum", te.double_hex(2.0))])

    def test_block_mode_groups_and_time_channels(self):
        result = run(self.LINES[:3], node(Mode="Block"), 0, S)
        self.assertEqual([g["name"] for g in result["groups"]],
                         ["Group for channel a", "Group for channel A", "Group for channel b"])
        stamp = result["groups"][2]["channels"][1]
        self.assertEqual((stamp["name"], stamp["datatype"], stamp["absent"], stamp["attributes"]),
                         ("b_Timestamp", "DT_DATE", ["minimum", "maximum"], []))
        self.assertEqual(result["groups"][2]["properties"][1]["value"], "Group for channel b")
        self.assertEqual(result["groups"][2]["channels"][0]["attributes"], [])

    def test_empty_group_in_both_modes(self):
        equidistant = run(self.LINES, None, 0, S, ids=[])
        self.assertEqual([(g["name"], g["channels"]) for g in equidistant["groups"]],
                         [("Group", [])])
        self.assertEqual(run(self.LINES, node(Mode="Block"), 0, S, ids=[])["groups"], [])

    def test_unknown_channel_fails(self):
        result = run(self.LINES, None, 0, S, ids=[5, 77])
        self.assertFalse(result["ok"])

    def test_duplicate_ids(self):
        lines = [channel(5, "b", 4), value(5, 4, 2 * S, 1.5)]
        equidistant = run(lines, node(Interval="PT1S"), S, 5 * S, ids=[5, 5])
        rows = [c["rows"] for c in equidistant["groups"][0]["channels"]]
        self.assertEqual(rows, [2, 0])          # the index leads to the first row only
        blocks = run(lines, node(Mode="Block"), S, 5 * S, ids=[5, 5])
        self.assertEqual([g["channels"][0]["rows"] for g in blocks["groups"]], [1, 1])


class EquidistantTest(unittest.TestCase):
    def test_grid_rows_held_values_and_late_channel(self):
        lines = [channel(1, "d", 4), channel(2, "late", 4), channel(3, "txt", 7),
                 channel(4, "off", 4),
                 value(1, 4, 3 * S, 1.0),         # before the read begin (9 s): the pre-value
                 value(1, 4, 9500 * MS, 2.0),
                 value(1, 4, 12500 * MS, 3.0),
                 value(2, 4, 12 * S, 7.0),        # on a grid point: first copy one step later
                 value(4, 4, 12300 * MS, 8.0),    # off the grid: from the next grid point
                 value(3, 7, 11 * S, text="t")]
        result = channels_of(run(lines, node(Interval="PT1S"), 10 * S, 15 * S))
        d = result[("Group", "d")]
        # grid 10 s is the start (no row); 11, 12 hold 2.0; 13, 14 hold 3.0; 15 = end, not filled
        self.assertEqual(d["values"], doubles(2.0, 2.0, 3.0, 3.0))
        self.assertEqual(d["attributes"][5:], [
            {"name": "wf_samples", "type": "long", "int": 4},
            {"name": "wf_start_time", "type": "time", "time": time_ns(11 * S)}])
        late = result[("Group", "late")]
        self.assertEqual(late["values"], doubles(7.0, 7.0))
        self.assertEqual(late["attributes"][5:], [
            {"name": "wf_samples", "type": "long", "int": 2},
            {"name": "wf_start_time", "type": "time", "time": time_ns(13 * S)}])
        off = result[("Group", "off")]
        self.assertEqual((off["values"], off["attributes"][6]["time"]),
                         (doubles(8.0, 8.0), time_ns(13 * S)))
        text = result[("Group", "txt")]
        self.assertEqual((text["rows"], text["attributes"][5:]),
                         (0, [{"name": "wf_samples", "type": "long", "int": 0}]))

    def test_block_samples_on_the_grid_and_past_the_end(self):
        # A block-time value from 8 s, a sample every 1.5 s up to 17 s (end 14 s): its samples
        # go onto the grid one by one; the one past the end fills grid 14 s as well.
        samples = float_samples(4, 8 * S, 1500 * MS, [1, 2, 3, 4, 5, 6, 7])
        lines = [channel(4, "blk", 12), channel(1, "d", 4), value(1, 4, 5 * S, 9.0),
                 value(4, 12, 8 * S, samples=samples, duration=10500 * MS)]
        result = channels_of(run(lines, node(Interval="PT1S"), 10 * S, 14 * S))
        # samples at 8, 9.5, 11, 12.5, 14, 15.5, 17: grid 11 holds 3, 12 holds 3, 13 holds 4,
        # 14 holds 5 (the sample on 14 s; 15.5 > 14 emitted it)
        self.assertEqual(result[("Group", "blk")]["values"],
                         [te.float_hex(x) for x in (3, 3, 4, 5)])
        # the double channel is filled up to 13 s and keeps its held value in the 14 s row
        self.assertEqual(result[("Group", "d")]["values"], doubles(9.0, 9.0, 9.0, 9.0))

    def test_the_read_begins_one_interval_before_the_start(self):
        # The last value of the bool, int64, float and double family before the read begin
        # takes the slot of the value before it, also one the read then drops (a None value).
        lines = [channel(1, "d", 4), value(1, 4, 5 * S, 1.0), value(1, 11, 9500 * MS),
                 value(1, 4, 12500 * MS, 3.0)]
        cases = [(10 * S, doubles(1.0, 1.0, 3.0, 3.0)),   # begin 9 s: the slot is 5 s
                 (11 * S, doubles(3.0, 3.0))]             # begin 10 s: the None value's
        for start, values in cases:
            with self.subTest(start=start):
                result = channels_of(run(lines, node(Interval="PT1S"), start, 15 * S))
                self.assertEqual(result[("Group", "d")]["values"], values)

    def test_long_grid_counts_every_row(self):
        # One value an hour over 90 days on a 1 s grid: every grid row after the start and
        # before the end, 7,775,999 of them; the values are kept to the first head only.
        base, hours = 10**6 * S, 90 * 24
        lines = [channel(1, "d", 4)] + [value(1, 4, base + h * 3600 * S, float(h))
                                        for h in range(hours)]
        result = te.expect(dump_of(lines), node(Interval="PT1S"), base, base + hours * 3600 * S,
                           head=3601)
        d = result["groups"][0]["channels"][0]
        self.assertEqual((d["rows"], d["attributes"][5]["int"], len(d["values"])),
                         (hours * 3600 - 1, hours * 3600 - 1, 3601))
        self.assertEqual(d["values"][3597:], doubles(0.0, 0.0, 1.0, 1.0))

    def test_start_equal_to_end_has_no_rows(self):
        lines = [channel(1, "d", 4), value(1, 4, 3 * S, 1.0)]
        result = channels_of(run(lines, node(Interval="PT1S"), 10 * S, 10 * S))
        self.assertEqual(result[("Group", "d")]["rows"], 0)

    def test_block_bool_states_as_bools(self):
        states = [value(6, 1, t, n) for t, n in ((8 * S, 1), (9500 * MS, 0), (11500 * MS, 1))]
        lines = [channel(6, "bb", 14), value(6, 14, 8 * S, samples=states, duration=4 * S)]
        result = channels_of(run(lines, node(Interval="PT1S"), 10 * S, 14 * S))
        self.assertEqual(result[("Group", "bb")]["values"], [0, 1, 1])


class BlockModeTest(unittest.TestCase):
    def stamps(self, result, name):
        group = [g for g in result["groups"] if g["name"] == "Group for channel " + name][0]
        values, stamps = group["channels"]
        self.assertEqual(values["rows"], stamps["rows"])
        return values["values"], [t["ns"] - te.EPOCH_TO_1970 for t in stamps["values"]]

    def test_held_value_before_the_start(self):
        lines = [channel(1, "on", 4), channel(2, "after", 4), channel(3, "never", 4),
                 value(1, 4, 4 * S, 1.0), value(1, 4, 5 * S, 2.0), value(1, 4, 10 * S, 3.0),
                 value(2, 4, 5 * S, 4.0), value(2, 4, 11 * S, 5.0),
                 value(3, 4, 5 * S, 6.0)]
        result = run(lines, node(Mode="Block"), 10 * S, 20 * S)
        self.assertEqual(self.stamps(result, "on"), (doubles(3.0), [10 * S]))
        self.assertEqual(self.stamps(result, "after"), (doubles(4.0, 5.0), [5 * S, 11 * S]))
        self.assertEqual(self.stamps(result, "never"), ([], []))

    def test_straddling_and_earlier_blocks(self):
        straddling = float_samples(1, 9500 * MS, 500 * MS, range(13))     # 9.5 .. 15.5 s
        earlier = float_samples(2, 5 * S, 500 * MS, [7, 8])              # 5, 5.5 s
        lines = [channel(1, "s", 12), channel(2, "e", 12),
                 value(1, 12, 9500 * MS, samples=straddling, duration=6500 * MS),
                 value(2, 12, 5 * S, samples=earlier, duration=S),
                 value(2, 4, 12 * S, 9.0)]
        result = run(lines, node(Mode="Block"), 10 * S, 15 * S)
        values, stamps = self.stamps(result, "s")
        self.assertEqual(values, [te.float_hex(x) for x in range(12)])
        self.assertEqual(stamps, [9500 * MS + i * 500 * MS for i in range(12)])
        # the earlier block leaves its last value as the held value, 1 ns before its end
        self.assertEqual(self.stamps(result, "e"),
                         ([te.float_hex(8), te.float_hex(9)], [6 * S - 1, 12 * S]))

    def test_held_block_stands_one_nanosecond_before_its_end(self):
        t0 = 3 * S
        samples = float_samples(1, t0, MS, [1 + k / 2 for k in range(10)])     # last 5.5
        lines = [channel(1, "b", 12), value(1, 12, t0, samples=samples, duration=10 * MS),
                 value(1, 4, 4 * S, 7.25)]
        every = [t0 + k * MS for k in range(10)]
        rows = [  # start, stamps written, numbers written
            (3500 * MS, [t0 + 10 * MS - 1, 4 * S], [5.5, 7.25]),
            (t0 + 10 * MS + 1, [t0 + 10 * MS - 1, 4 * S], [5.5, 7.25]),
            (t0 + 10 * MS, every + [4 * S], [1 + k / 2 for k in range(10)] + [7.25]),
            (4 * S, [4 * S], [7.25]),
        ]
        for start, stamps, numbers in rows:
            with self.subTest(start=start):
                result = run(lines, node(Mode="Block"), start, 5 * S)
                self.assertEqual(self.stamps(result, "b"),
                                 ([te.float_hex(x) for x in numbers], stamps))

    def test_held_block_value_is_the_float_last_value_with_the_block_state(self):
        last = value(1, 4, 2 * S + 900 * MS, 0.1, state=0x40000100)
        block = value(1, 12, 2 * S, samples=[value(1, 4, 2 * S, 9.0, state=0x100), last],
                      duration=S, state=0x200001)
        held = te.block_last_value(te.Value(block))
        self.assertEqual((held.type, held.kind, held.time, held.number, held.state),
                         (3, 1, 3 * S - 1, te.tx.to_float32(0.1), 0x40200100))
        lines = [channel(1, "d", 4), block, value(1, 4, 5 * S, 2.0)]
        result = run(lines, node(Mode="Block"), 4 * S, 6 * S)
        self.assertEqual(self.stamps(result, "d"),
                         (doubles(te.tx.to_float32(0.1), 2.0), [3 * S - 1, 5 * S]))
        states = [value(1, 1, 2 * S, 1, state=0x100), value(1, 1, 2500 * MS, 0, state=0x100)]
        bools = value(1, 14, 2 * S, samples=states, duration=700 * MS, state=0x2101)
        held = te.block_last_value(te.Value(bools))
        self.assertEqual((held.type, held.time, held.number, held.state),
                         (1, 2700 * MS - 1, 0, 0x2000))
        self.assertIsNone(te.block_last_value(te.Value(value(1, 12, 0, samples=[]))))

    def test_block_bool_states_past_the_end_are_written(self):
        states = [value(6, 1, t, n) for t, n in
                  ((8 * S, 1), (9500 * MS, 0), (10500 * MS, 1), (16 * S, 0))]
        lines = [channel(6, "bb", 14), value(6, 14, 8 * S, samples=states, duration=9 * S)]
        result = run(lines, node(Mode="Block"), 10 * S, 15 * S)
        self.assertEqual(self.stamps(result, "bb"),
                         ([0, 1, 0], [9500 * MS, 10500 * MS, 16 * S]))

    def test_nanosecond_stamps(self):
        t = 12 * 3600 * S + 1
        lines = [channel(1, "d", 4), value(1, 4, t, 1.0)]
        _, stamps = self.stamps(run(lines, node(Mode="Block"), 0, 2 * t), "d")
        self.assertEqual(stamps, [t])


class SamplesTest(unittest.TestCase):
    def block_values(self, lines, name):
        result = run(lines, node(Mode="Block"), 0, 100 * S)
        return channels_of(result)[("Group for channel " + name, name)]

    def test_int64_saturates(self):
        numbers = [2**40, -2**40, 4294967297, -2147483648, 2147483647, 5]
        lines = [channel(1, "i", 2)] + [value(1, 2, (i + 1) * S, n) for i, n in enumerate(numbers)]
        got = self.block_values(lines, "i")
        self.assertEqual(got["values"],
                         [2147483647, -2147483647, 2147483647, -2147483647, 2147483647, 5])
        result = run(lines, node(Mode="Block"), 0, 100 * S)
        self.assertEqual(result["notes"]["clamped"], {"Group for channel i/i": 4})

    def test_doubles_flagged_or_not(self):
        cases = [("nan", 1, "7ff8000000000000"), ("nan", NAN_FLAGGED | 1, te.double_hex(0.0)),
                 ("inf", 1, te.double_hex(float("inf"))),
                 ("-inf", 0x2000000 | 1, te.double_hex(0.0)),
                 (3.5, INVALID | 1, te.double_hex(3.5))]
        lines = [channel(1, "d", 4)] + [value(1, 4, (i + 1) * S, x, state=state)
                                        for i, (x, state, _) in enumerate(cases)]
        self.assertEqual(self.block_values(lines, "d")["values"], [c[2] for c in cases])

    def test_floats_flagged_or_not(self):
        cases = [("inf", 1, "7f800000"), ("nan", NAN_FLAGGED | 1, "00000000"),
                 (0.5, INVALID | 1, "3f000000")]
        lines = [channel(1, "f", 3)] + [value(1, 3, (i + 1) * S, x, state=state)
                                        for i, (x, state, _) in enumerate(cases)]
        self.assertEqual(self.block_values(lines, "f")["values"], [c[2] for c in cases])

    def test_conversions_across_kinds(self):
        self.assertEqual(te.int_to_float32(2**24 + 1), float(2**24))
        self.assertEqual(te.int_to_float32(2**24 + 3), float(2**24 + 4))
        self.assertEqual(te.float_hex(te.double_to_float_sat(float("nan"))), "ff7fffff")
        self.assertEqual(te.float_hex(te.double_to_float_sat(1e300)), "7f7fffff")
        row = te.Row(channel(1, "i", 1))
        sample, _ = te.sample_of(row, te.Value(value(1, 4, 0, 5e9)))
        self.assertEqual(sample, 705032704)                 # low 32 bits of 5,000,000,000
        sample, _ = te.sample_of(row, te.Value(value(1, 4, 0, 2.5)))
        self.assertEqual(sample, 2)                         # ties to even
        # a Float row takes GetFloat of other numbers: an int64 rounded once, doubles clamped
        float_row = te.Row(channel(1, "f", 3))
        for item, expected in ((value(1, 2, 0, 2**60 + 2**36 + 1), "5d800001"),
                               (value(1, 4, 0, 1e300), "7f7fffff"),
                               (value(1, 4, 0, "nan"), "ff7fffff")):
            with self.subTest(item=item):
                sample, _ = te.sample_of(float_row, te.Value(item))
                self.assertEqual(te.float_hex(sample), expected)
        # one value, one sample: a text in a numeric row gives its number, a number in a text
        # row its text
        cases = [(4, value(1, 7, 0, text=" 2.5e1 "), 25.0), (4, value(1, 16, 0, text="x"), 0.0),
                 (2, value(1, 7, 0, text="3e10"), 2147483647),
                 (7, value(1, 2, 0, -12), "-12"), (7, value(1, 1, 0, 1), "TRUE")]
        for value_type, item, expected in cases:
            with self.subTest(item=item):
                sample, _ = te.sample_of(te.Row(channel(1, "x", value_type)), te.Value(item))
                self.assertEqual(sample, expected)

    def test_texts_as_a_reader_gets_them(self):
        texts = ['a<&>"\'', "x\x01y", "tab\tLF\nCR\r", "nul\x00tail", "\u00e4\U0001F600", "",
                 {"hex": "61ff62"}, "\ufffe"]
        lines = [channel(1, "t", 16)] + [value(1, 16, (i + 1) * S, text=t)
                                         for i, t in enumerate(texts)]
        self.assertEqual(self.block_values(lines, "t")["values"],
                         ['a<&>"\'', "x\ufffdy", "tab\tLF\nCR\r", "nul", "\u00e4\U0001F600", "",
                          "a\ufffdb", "\ufffd"])

    def test_names_units_and_comments_are_cleaned(self):
        lines = [channel(1, "n\x02<&>", 4, "u\x1f", "c\x00d")]
        c = run(lines, None, 0, S)["groups"][0]["channels"][0]
        self.assertEqual([p["value"] for p in c["properties"][:3]], ["n\ufffd<&>", "c", "u\ufffd"])

    def test_start_time_of_a_leap_day(self):
        # 2024-02-29 23:59:59.5 UTC: seconds 3,792,095,999 since 1904 and fraction 2^63
        ns_1970 = tdm_read.time_value(3792095999, 1 << 63)["ns"]
        t = ns_1970 - te.EPOCH_TO_1970
        self.assertEqual(te.encode(30, t), {"ns": ns_1970})
        self.assertEqual(t % S, 500 * MS)


# ---------------------------------------------------------------- a pair written by hand

def xml_text(text):
    return escape(text).replace("\t", "&#9;").replace("\n", "&#10;").replace("\r", "&#13;")


def xsd_double(bits):
    x = struct.unpack("<d", int(bits, 16).to_bytes(8, "little"))[0]
    if x != x:
        return "NaN"
    if x in (float("inf"), float("-inf")):
        return "INF" if x > 0 else "-INF"
    return repr(x)


def xsd_time(ns):
    seconds, rest = divmod(ns, S)
    days, second = divmod(seconds, 86400)
    import datetime
    date = datetime.date(1970, 1, 1) + datetime.timedelta(days=days)
    return "%sT%02d:%02d:%02d.%09d" % (date.isoformat(), second // 3600, second // 60 % 60,
                                       second % 60, rest)


def write_pair(expected, folder, name="out"):
    """A TDM pair holding what expected describes (the reader's public format)."""
    tdx, blocks, data, ids = bytearray(), [], [], iter(range(1, 10**6))
    groups = []
    for group in expected["groups"]:
        gid = "g%d" % next(ids)
        channel_ids = []
        for c in group["channels"]:
            cid, sid, lid, qid = ("%s%d" % (p, next(ids)) for p in "cslq")
            channel_ids.append(cid)
            properties = "".join("<%s>%s</%s>" % (
                p["name"], xsd_double(p["bits"]) if "bits" in p else xml_text(p["value"]),
                p["name"]) for p in c["properties"])
            attributes = ""
            for a in c["attributes"]:
                if a["type"] == "string":
                    inner = "<s>%s</s>" % xml_text(a["value"])
                elif a["type"] == "double":
                    inner = xsd_double(a["bits"])
                elif a["type"] == "long":
                    inner = str(a["int"])
                else:
                    inner = xsd_time(a["time"]["ns"])
                attributes += '<%s_attribute name="%s">%s</%s_attribute>' % (
                    a["type"], a["name"], inner, a["type"])
            data.append('<tdm_channel id="%s">%s<group>#xpointer(id("%s"))</group>'
                        '<local_columns>#xpointer(id("%s"))</local_columns>'
                        '<instance_attributes>%s</instance_attributes></tdm_channel>' % (
                            cid, properties, gid, lid, attributes))
            data.append('<submatrix id="%s"><measurement>#xpointer(id("%s"))</measurement>'
                        '<number_of_rows>%d</number_of_rows><local_columns>#xpointer(id("%s"))'
                        '</local_columns></submatrix>' % (sid, gid, c["rows"], lid))
            data.append('<localcolumn id="%s"><measurement_quantity>#xpointer(id("%s"))'
                        '</measurement_quantity><submatrix>#xpointer(id("%s"))</submatrix>'
                        '<sequence_representation>explicit</sequence_representation>'
                        '<values>#xpointer(id("%s"))</values></localcolumn>' % (lid, cid, sid, qid))
            sequence = c["sequence"]
            if sequence == "string_sequence":
                inner = "".join("<s>%s</s>" % xml_text(v) for v in c["values"])
                data.append('<%s id="%s"><values>%s</values></%s>' % (sequence, qid, inner,
                                                                       sequence))
                continue
            offset = len(tdx)
            if sequence == "double_sequence":
                kind = "eFloat64Usi"
                for v in c["values"]:
                    tdx += int(v, 16).to_bytes(8, "little")
            elif sequence == "float_sequence":
                kind = "eFloat32Usi"
                for v in c["values"]:
                    tdx += int(v, 16).to_bytes(4, "little")
            elif sequence == "long_sequence":
                kind = "eInt32Usi"
                for v in c["values"]:
                    tdx += struct.pack("<i", v)
            else:
                kind = "eTimeUsi"
                for v in c["values"]:
                    seconds, rest = divmod(v["ns"], S)
                    tdx += struct.pack("<Qq", (rest * 2**64 + S // 2) // S,
                                       seconds + tdm_read.EPOCH_1970)
            bid = "b%d" % next(ids)
            blocks.append('<block byteOffset="%d" id="%s" length="%d" valueType="%s"/>' % (
                offset, bid, len(c["values"]), kind))
            data.append('<%s id="%s"><values external="%s"/></%s>' % (sequence, qid, bid,
                                                                       sequence))
        properties = "".join("<%s>%s</%s>" % (p["name"], xml_text(p["value"]), p["name"])
                             for p in group["properties"])
        refs = " ".join('id("%s")' % i for i in channel_ids)
        data.append('<tdm_channelgroup id="%s">%s<root>#xpointer(id("r"))</root>'
                    '<channels>#xpointer(%s)</channels></tdm_channelgroup>' % (gid, properties,
                                                                               refs))
        groups.append(gid)
    root = "".join("<%s>%s</%s>" % (p["name"], xml_text(p["value"]), p["name"])
                   for p in expected["root"]["properties"])
    data.insert(0, '<tdm_root id="r">%s<channelgroups>#xpointer(%s)</channelgroups></tdm_root>'
                % (root, " ".join('id("%s")' % g for g in groups)))
    tdm = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<usi:tdm xmlns:usi="http://www.ni.com/Schemas/USI/1_0" version="1.0">'
           '<usi:documentation><usi:exporter>hand</usi:exporter></usi:documentation>'
           '<usi:include><file byteOrder="littleEndian" url="%s.tdx">%s</file></usi:include>'
           '<usi:data>%s</usi:data></usi:tdm>' % (name, "".join(blocks), "".join(data)))
    with open(os.path.join(folder, name + ".tdx"), "wb") as handle:
        handle.write(bytes(tdx))
    path = os.path.join(folder, name + ".tdm")
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(tdm)
    return path


class CheckTest(unittest.TestCase):
    LINES = [{"kind": "database", "name": "t", "first": {"ns": S}, "last": {"ns": 30 * S}},
             channel(1, "d<&>", 4, "V\t", "c", -1, 1), channel(2, "i", 2), channel(3, "t", 16),
             channel(4, "b", 1),
             value(1, 4, 2 * S, 1.25), value(1, 4, 7 * S, "nan"), value(2, 2, 3 * S, 2**40),
             value(3, 16, 4 * S, text="x\x01&y"), value(4, 1, 6 * S, 1)]

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tdm_expected_")
        self.dump = os.path.join(self.folder, "d.jsonl")
        with open(self.dump, "w", encoding="utf-8") as handle:
            for line in self.LINES:
                handle.write(json.dumps(line) + "\n")

    def tearDown(self):
        shutil.rmtree(self.folder)

    def config(self, text):
        path = os.path.join(self.folder, "node.xml")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        return path

    def command(self, *words):
        return subprocess.run([sys.executable, os.path.join(HERE, "tdm_expected.py")] +
                              list(words), capture_output=True, text=True)

    def expected(self, config, start="first", end="last"):
        answer = self.command("expect", "--dump", self.dump, "--config", config, "--from",
                              str(start), "--to", str(end))
        self.assertEqual(answer.returncode, 0, answer.stderr)
        return json.loads(answer.stdout)

    def check(self, config, tdm, start="first", end="last"):
        return self.command("check", "--dump", self.dump, "--config", config, "--from",
                            str(start), "--to", str(end), "--tdm", tdm)

    def test_pairs_as_expected_pass_and_faults_are_named(self):
        for text in (node(Interval="PT1S"), node(Mode="Block")):
            with self.subTest(node=text):
                config = self.config(text)
                expected = self.expected(config)
                self.assertTrue(any(c["rows"] for g in expected["groups"] for c in g["channels"]))
                answer = self.check(config, write_pair(expected, self.folder))
                self.assertEqual(answer.returncode, 0, answer.stdout)
                faults = [
                    ("value", lambda e: e["groups"][0]["channels"][0]["values"].__setitem__(
                        0, 42), "row 0"),
                    ("minimum", lambda e: e["groups"][-1]["channels"][0]["properties"].append(
                        {"name": "minimum", "bits": te.double_hex(0.0)}), "minimum"),
                    ("name", lambda e: e["groups"][0]["channels"][0]["properties"][0].update(
                        value="other"), "row name"),
                    ("group", lambda e: e["groups"].pop(), "groups"),
                    ("stamp", lambda e: e["groups"][0]["channels"][-1]["values"].__setitem__(
                        0, {"ns": 1}), "row 0"),
                    ("attribute", lambda e: e["groups"][0]["channels"][0]["attributes"].append(
                        {"name": "extra", "type": "long", "int": 1}), "attributes"),
                    ("repeat", lambda e: e["groups"][0]["channels"][0].update(
                        values=e["groups"][0]["channels"][0]["values"][:1] * 2 +
                        e["groups"][0]["channels"][0]["values"][1:],
                        rows=e["groups"][0]["channels"][0]["rows"] + 1),
                     "1 rows written again"),
                ]
                for what, change, word in faults:
                    with self.subTest(fault=what):
                        broken = json.loads(json.dumps(expected))
                        ranged = not broken["groups"][-1]["channels"][0]["absent"]
                        if (what == "minimum" and ranged) or (what == "stamp" and
                                                              "Block" not in text):
                            continue
                        change(broken)
                        answer = self.check(config, write_pair(broken, self.folder, what))
                        self.assertEqual(answer.returncode, 1, answer.stdout)
                        self.assertIn(word, answer.stdout)

    def test_equidistant_pair_content(self):
        expected = self.expected(self.config(node(Interval="PT1S")), 2 * S, 8 * S)
        c = channels_of(expected)
        # grid 3..7 s (8 s = end is not filled): 1.25, then the unflagged NaN lying on 7 s
        self.assertEqual(c[("Group", "d<&>")]["values"],
                         doubles(1.25, 1.25, 1.25, 1.25) + ["7ff8000000000000"])
        self.assertEqual(c[("Group", "i")]["values"], [2147483647] * 4)
        self.assertEqual(c[("Group", "b")]["values"], [1])
        self.assertEqual(c[("Group", "t")]["values"], [])

    def test_ids_and_language_on_the_command_line(self):
        answer = self.command("expect", "--dump", self.dump, "--from", "first", "--to", "last",
                              "--ids", "4,2", "--language", "2")
        expected = json.loads(answer.stdout)
        self.assertEqual([c["name"] for c in expected["groups"][0]["channels"]], ["b", "i"])
        self.assertEqual(expected["groups"][0]["channels"][0]["attributes"][1]["value"],
                         "Minute")

    def test_the_local_zone_changes_nothing(self):
        config = self.config(node(Mode="Block"))
        answers = set()
        for zone in ("UTC", "Asia/Kathmandu", "America/St_Johns"):
            answer = subprocess.run(
                [sys.executable, os.path.join(HERE, "tdm_expected.py"), "expect", "--dump",
                 self.dump, "--config", config, "--from", "first", "--to", "last"],
                capture_output=True, text=True, env=dict(os.environ, TZ=zone))
            answers.add(answer.stdout)
        self.assertEqual(len(answers), 1)

    def test_failures_and_bad_command_lines(self):
        config = self.config(node(Interval="PT0S"))
        missing = os.path.join(self.folder, "none.tdm")
        self.assertEqual(self.check(config, missing).returncode, 0)
        present = write_pair(self.expected(self.config(node(Mode="Block"))), self.folder)
        self.assertEqual(self.check(self.config(node(Interval="PT0S")), present).returncode, 1)
        self.assertEqual(self.command("check", "--dump", self.dump, "--from", "0").returncode, 2)
        self.assertEqual(self.command("expect", "--dump", missing, "--from", "0", "--to",
                                      "1").returncode, 2)
        self.assertEqual(self.command("expect", "--dump", self.dump, "--from", "0", "--to", "1",
                                      "--collate-locale", "xx_NOWHERE").returncode, 2)
        unreadable = os.path.join(self.folder, "bad.tdm")
        with open(unreadable, "w") as handle:
            handle.write("<x")
        answer = self.check(self.config(node(Mode="Block")), unreadable)
        self.assertEqual(answer.returncode, 1)
        self.assertIn("xml", answer.stdout)


if __name__ == "__main__":
    unittest.main()
