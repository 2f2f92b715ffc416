#!/usr/bin/env python3
"""Self-test of text_export_run.py: whole exports of small dumps, lines worked out by hand.

Run: python3 tests/oracles/test_text_export_run.py
"""
import csv
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tdm_expected  # noqa: E402
import text_export  # noqa: E402
import text_export_run  # noqa: E402

S = 10**9
MS = 10**6
B = 1400000000 * S            # the export begin of most cases
M0 = 1400000040 * S           # a whole multiple of 2 minutes: 16:54:00 UTC
INCOMPLETE = 0x20000000
OFFLINE = 0x2000


def node(parameter=None, fmt=None, ext=None):
    def attrs(items):
        return "".join(' %s="%s"' % (k, v) for k, v in (items or {}).items())
    return "<ASCII><Parameter%s/><Format%s/><ExtFormat%s/></ASCII>" % (
        attrs(parameter), attrs(fmt), attrs(ext))


def database(first, last, **extra):
    item = {"kind": "database", "name": "t", "first": {"ns": first}, "last": {"ns": last},
            "base_path": "/d/t", "multi_part": False, "means": False, "mean_code": 0}
    item.update(extra)
    return item


def channel(ident, name, value_type=4, fmt="%.1f"):
    return {"kind": "channel", "id": ident, "name": name, "unit": "V", "value_type": value_type,
            "display_format": fmt}


def value(ident, ns, number, state=1, vtype=4, **extra):
    item = {"kind": "value", "type": vtype, "state": state, "channel": ident, "time": {"ns": ns},
            "number": number}
    item.update(extra)
    return item


# Plain text, no file header, one time column (durations under the Section time base).
PLAIN_FORMAT = {"Header": "false", "Date": "false"}
PLAIN_EXT = {"ColumnSeparator": "|", "LineSeparator": "&#10;"}


def plain(parameter, fmt=None):
    merged = dict(PLAIN_FORMAT)
    merged.update(fmt or {})
    return node(parameter, merged, PLAIN_EXT)


def export(lines, node_text, begin, end, kind="ascii", **extra):
    case = {"lines": lines, "node": node_text, "begin": {"ns": begin}, "end": {"ns": end},
            "type": kind, "destination": "/out/run.txt"}
    case.update(extra)
    return text_export_run.run(case)


def data_lines(answer, header_lines):
    lines = answer["text"].split("\n")
    assert lines[-1] == "", answer["text"]
    return lines[header_lines:-1]


class IntervalBuffer(unittest.TestCase):
    """The export's interval buffer against Part edge cases and mean_fraction.py."""

    NOON = 1400025600 * S          # 12:00:00 UTC

    def results(self, samples, flush, flags=0x1E, interval=60 * S):
        buffer = text_export_run.MeanBuffer(1, interval, flags)
        for ns, x in samples:
            buffer.add(text_export_run.new_value(4, 1, 1, 7, text_export_run.Time(ns), x))
        buffer.flush(flush)
        return [(v.kind, v.time.ns, v.number, v.state & INCOMPLETE) for v in buffer.list]

    def test_minute_of_two_samples(self):
        got = self.results([(self.NOON, 1.0), (self.NOON + 30 * S, 3.0), (self.NOON + 60 * S, 5.0)],
                           self.NOON + 60 * S - 1)
        end = self.NOON + 60 * S - 1
        self.assertEqual(got, [(2, end, 2.0, 0), (3, end, 1.0, 0), (4, end, 3.0, 0), (5, end, 3.0, 0)])

    def test_first_value_off_the_interval_start_is_incomplete(self):
        got = self.results([(self.NOON + 20 * S, 1.0), (self.NOON + 40 * S, 4.0)],
                           self.NOON + 60 * S - 1)
        end = self.NOON + 60 * S - 1
        self.assertEqual(got[0], (2, end, 2.5, INCOMPLETE))   # 20 s of 1.0, 20 s of 4.0

    def test_against_mean_fraction(self):
        import mean_fraction
        import random
        rnd = random.Random(7)
        for run in range(20):
            times, t = [], self.NOON + rnd.randrange(0, 120) * S
            for _ in range(rnd.randrange(1, 40)):
                t += rnd.choice([S, 7 * S, 61 * S, 250 * S, 3 * S // 2])
                times.append(t)
            samples = [(ns, rnd.choice([-2.5, 0.0, 1.0, 4.25, 1e6])) for ns in times]
            flush = times[-1] + rnd.randrange(0, 200) * S
            reference = mean_fraction.MeanBuffer(5, 0, 0, False)
            for ns, x in samples:
                reference.add(ns, mean_fraction.Fraction(x))
            reference.flush(flush)
            expected = []
            for start, end, mean, tol, lo, hi, last, bits in reference.results:
                expected.append((2, end, mean, tol, bits & INCOMPLETE))
                expected += [(3, end, lo), (4, end, hi), (5, end, last)]
            buffer = text_export_run.MeanBuffer(1, 60 * S, 0x1E, thinning=False)
            for ns, x in samples:
                buffer.add(text_export_run.new_value(4, 1, 1, 7, text_export_run.Time(ns), x))
            buffer.flush(flush)
            got = buffer.list
            with self.subTest(run=run):
                self.assertEqual(len(got), len(expected))
                for v, e in zip(got, expected):
                    self.assertEqual((v.kind, v.time.ns), e[:2])
                    if v.kind == 2:
                        self.assertLessEqual(abs(mean_fraction.Fraction(v.number) - e[2]), e[3] + 1e-300)
                        self.assertEqual(v.state & INCOMPLETE, e[4])
                    else:
                        self.assertEqual(v.number, float(e[2]))


class Equidistant(unittest.TestCase):
    DB = database(B - 10 * S, B + 10 * S)
    CH = channel(5, "dbl")

    def run_values(self, values, parameter, end=B + 5 * S):
        params = {"Timebase": "Section", "Interval": "PT1S", "ValueState": "true"}
        params.update(parameter)
        return export([self.DB, self.CH] + values, plain(params), B, end)

    def test_held_values_fill_the_grid_and_lose_incomplete(self):
        # File time base (origin 10 s before begin); last values only: nothing is carried.
        answer = self.run_values([value(5, B + S // 2, 1.0), value(5, B + 3 * S + S // 2, 2.0)],
                                 {"Timebase": "File"})
        self.assertEqual(data_lines(answer, 3), [
            "00:00:11|1.0|Incomplete",   # first interval starts at its first value
            "00:00:12|1.0|Ok",           # gap lines: the held value, Incomplete cleared
            "00:00:13|1.0|Ok",
            "00:00:14|2.0|Ok",           # the value carried to the interval start held
            "00:00:15|2.0|Ok"])          # gap line at the end, the range's last grid point

    def test_offline_held_value_gives_empty_cells(self):
        answer = self.run_values([value(5, B + S // 2, 1.0, state=1 | OFFLINE),
                                  value(5, B + 3 * S + S // 2, 2.0)], {"Timebase": "File"})
        self.assertEqual(data_lines(answer, 3), [
            "00:00:11|1.0|Offline;Incomplete",
            "00:00:12||",
            "00:00:13||",
            "00:00:14|2.0|Offline",      # the carried offline value merged in, bit 31 set
            "00:00:15|2.0|Ok"])          # gap line: bit 31 set, so only Offline is cleared

    def test_means_carry_into_the_next_interval(self):
        answer = self.run_values([value(5, B + S // 2, 1.0), value(5, B + 3 * S + S // 2, 2.0)],
                                 {"Timebase": "File", "MeanValue": "true"})
        self.assertEqual(data_lines(answer, 3), [
            "00:00:11|1.0|Incomplete",
            "00:00:12|1.0|Ok",           # the carried value alone
            "00:00:13|1.0|Ok",           # gap line
            "00:00:14|1.5|Ok",           # 1.0 carried to 13 s, 2.0 from 13.5 s
            "00:00:15|2.0|Ok"])
        # The last interval holds the carried 2.0 alone: its results repeat the last value
        # result before them and are taken out of the list again; 15 s is a gap line.

    def test_start_value_line_shows_begin_with_incomplete_cleared(self):
        values = [value(5, B - S // 2, 1.0)]
        without = self.run_values(values, {}, end=B + S)
        self.assertEqual(data_lines(without, 3), [])
        # Once the start value line is written, the gap lines run to the end.
        with_start = self.run_values(values, {"StartValue": "true"}, end=B + S)
        self.assertEqual(data_lines(with_start, 3), ["00:00:00|1.0|Ok", "00:00:01|1.0|Ok"])
        no_state = self.run_values(values, {"StartValue": "true", "ValueState": "false"}, end=B + S)
        self.assertEqual(data_lines(no_state, 2), ["00:00:00|1.0", "00:00:01|1.0"])
        with_means = self.run_values(values, {"StartValue": "true", "MeanValue": "true"}, end=B + S)
        # The state column follows the mean, which keeps its Incomplete mark.
        self.assertEqual(data_lines(with_means, 3), ["00:00:00|1.0|Incomplete", "00:00:01|1.0|Ok"])

    def test_gap_lines_after_a_pre_value_before_begin(self):
        values = [value(5, B - 3 * S - S // 2, 1.0), value(5, B + S // 2, 2.0)]
        literal = export([self.DB, self.CH] + values, plain(
            {"Timebase": "Section", "Interval": "PT1S", "ValueState": "true"}), B, B + S,
            gap_guard=False)
        self.assertEqual(data_lines(literal, 3), [
            "-00:00:02|1.0|Ok", "-00:00:01|1.0|Ok", "00:00:00|1.0|Ok", "00:00:01|2.0|Ok"])
        lines = [self.DB, self.CH] + values
        params = {"Timebase": "Section", "Interval": "PT1S", "ValueState": "true"}
        guarded = export(lines, plain(params), B, B + S)
        self.assertEqual(data_lines(guarded, 3), ["00:00:01|2.0|Ok"])
        params["StartValue"] = "true"
        guarded = export(lines, plain(params), B, B + S)
        self.assertEqual(data_lines(guarded, 3), ["00:00:00|1.0|Ok", "00:00:01|2.0|Ok"])

    def test_first_interval_of_a_new_channel_lies_on_the_grid(self):
        # a has an interval before begin; b's first value lies 0.6 s after the Section origin.
        lines = [self.DB, channel(1, "a"), channel(2, "b"), value(1, B - S // 2, 1.0),
                 value(1, B + S // 3, 2.0), value(2, B + 6 * S // 10, 3.0)]
        params = plain({"Timebase": "Section", "Interval": "PT1S"})
        mended = export(lines, params, B, B + S)
        self.assertEqual(data_lines(mended, 2), ["00:00:01|2.0|3.0"])
        literal = export(lines, params, B, B + S, literal_first_interval=True)
        # b's interval [1 ns, 1 s] ends 1 ns after a's: two lines for one grid point.
        self.assertEqual(data_lines(literal, 2), ["00:00:01|2.0|", "00:00:01|2.0|3.0"])

    def test_gap_lines_before_the_first_value_stand_on_the_grid(self):
        lines = [database(B, B + 10 * S), self.CH, value(5, B + 5 * S // 2, 1.0)]
        params = node({"Timebase": "Section", "Interval": "PT1S"})
        for literal, shown in ((False, ["PT1S", "PT2S", "PT3S"]),
                               (True, ["PT1.000000001S", "PT2.000000001S", "PT3S"])):
            with self.subTest(literal=literal):
                answer = export(lines, params, B, B + 3 * S, kind="xml", literal_grid_start=literal)
                root = ElementTree.fromstring(answer["text"])
                self.assertEqual([m.get("TimeRel") for m in root.findall("./Data/Measurement")], shown)

    def test_mean_min_max_state_columns(self):
        # 1.0 on begin falls into the interval that ends there (1 ns shift); 3.0 at 0.5 s.
        answer = self.run_values([value(5, B, 1.0), value(5, B + S // 2, 3.0)],
                                 {"MeanValue": "true", "MinMaxValues": "true"}, end=B + S)
        self.assertEqual(data_lines(answer, 3), ["00:00:01|2.0|1.0|3.0|Ok"])

    def test_range_of_length_zero_and_empty_range(self):
        for begin, end in ((B, B), (B + 100 * S, B + 200 * S)):
            answer = export([self.DB, self.CH, value(5, B + S, 1.0)],
                            plain({"Timebase": "Section", "Interval": "PT1S"}), begin, end)
            self.assertEqual(data_lines(answer, 2), [])

    def test_interval_zero_makes_no_file(self):
        answer = self.run_values([], {"Interval": "PT0S"})
        self.assertIn("error", answer)


def measurements(answer):
    """(time in ns, first scalar) of each Measurement of an XML export."""
    root = ElementTree.fromstring(answer["text"])
    return [(text_export.parse_time_text(m.get("Time") or m.get("TimeRel")),
             float(m.findtext("Value/Scalar"))) for m in root.findall("./Data/Measurement")]


def tdm_rows(lines, interval_text, begin, end):
    """(time in ns, value) of the grid rows of the TDM export of one double channel."""
    answer = tdm_expected.expect(tdm_expected.Dump(lines),
                                 '<DIADEM><Parameter Interval="%s"/></DIADEM>' % interval_text,
                                 begin, end)
    channel = answer["groups"][0]["channels"][0]
    if not channel["values"]:
        return []
    first = next(a["time"]["ns"] for a in channel["attributes"] if a["name"] == "wf_start_time")
    first -= tdm_expected.EPOCH_TO_1970
    interval = text_export.parse_time_text(interval_text)
    return [(first + k * interval, struct.unpack("<d", struct.pack("<Q", int(bits, 16)))[0])
            for k, bits in enumerate(channel["values"])]


class SectionEnd(unittest.TestCase):
    """Equidistant lines run through the range's last grid point; one line past the end closes
    the interval that the end cuts when a value of the range lies in it."""

    def test_intervals_from_sub_second_to_a_year(self):
        # On a grid from g: 1.0 in the first interval, a gap, 2.0, a gap to the end 7.75
        # intervals after g. 3.0 in the interval that the end cuts has its line past the end;
        # without it the gap lines hold 2.0 through the range's last grid point, g + 7 intervals.
        for text in ("PT0.000001S", "PT0.25S", "PT7S", "PT15M", "P1D", "P365D"):
            interval = text_export.parse_time_text(text)
            g = B // interval * interval
            end = g + 7 * interval + 3 * interval // 4
            head = [channel(5, "dbl"), value(5, g + interval // 2, 1.0),
                    value(5, g + 3 * interval + interval // 4, 2.0)]
            held = [(g + k * interval, x) for k, x in
                    zip(range(1, 8), (1.0, 1.0, 1.0, 2.0, 2.0, 2.0, 2.0))]
            cases = [
                # (reason, values after 2.0, end, lines, TDM rows)
                ("3.0 in the interval the end cuts", [value(5, g + 7 * interval + interval // 2, 3.0)],
                 end, held + [(g + 8 * interval, 3.0)], held),
                ("nothing after 2.0", [], end, held, held),
                ("nothing after 2.0, the end on a grid point", [], g + 7 * interval, held, held[:-1]),
            ]
            for reason, tail, last, expected, rows in cases:
                lines = [database(g, last)] + head + tail
                with self.subTest(interval=text, case=reason):
                    got = measurements(export(lines, node({"Interval": text}), g, last, kind="xml"))
                    self.assertEqual(got, expected)
                    self.assertEqual(tdm_rows(lines, text, g, last), rows)

    def test_where_the_last_line_stands(self):
        # Interval 7 s on the absolute grid; times count from the grid point g: 1.0 at i / 2,
        # then 2.0. Before the end the lines are the TDM rows.
        i = 7 * S
        g = B // i * i
        one_two = [(1, 1.0), (2, 1.0), (3, 2.0)]
        cases = [
            # (reason, begin, time of 2.0, end, [(line, value)])
            ("2.0 inside the interval the end cuts", 0, 2 * i + i // 2, 2 * i + 3 * i // 4, one_two),
            ("2.0 on a grid point before the end", 0, 2 * i, 2 * i + 3 * i // 4, [(1, 1.0), (2, 2.0)]),
            ("end on a grid point", 0, 2 * i + i // 2, 3 * i, one_two),
            ("2.0 on the end on a grid point", 0, 3 * i, 3 * i, one_two),
            ("2.0 on the end 1 ns past a grid point", 0, 3 * i + 1, 3 * i + 1,
             [(1, 1.0), (2, 1.0), (3, 1.0), (4, 2.0)]),
            ("2.0 well before the end: gap lines to the range's last grid point", 0, 2 * i + i // 2,
             5 * i + i // 4, one_two + [(4, 2.0), (5, 2.0)]),
            ("2.0 well before an end on a grid point", 0, 2 * i + i // 2, 5 * i,
             one_two + [(4, 2.0), (5, 2.0)]),
            ("2.0 on a grid point well before the end", 0, 2 * i, 5 * i + i // 4,
             [(1, 1.0)] + [(k, 2.0) for k in range(2, 6)]),
            ("range of length 0 on a grid point, 2.0 at its begin", 3 * i, 3 * i, 3 * i, [(4, 2.0)]),
            ("range of length 0 on a grid point, 2.0 read before it", 3 * i, 2 * i + i // 2, 3 * i, []),
            ("range of length 0 off the grid, 2.0 at its begin", 3 * i + i // 4, 3 * i + i // 4,
             3 * i + i // 4, [(4, 2.0)]),
            ("2.0 read before the begin, after the range's last grid point", 3 * i + i // 2,
             3 * i + i // 4, 3 * i + 3 * i // 4, []),
        ]
        for reason, begin, last, end, expected in cases:
            lines = [database(g, g + end), channel(5, "dbl"), value(5, g + i // 2, 1.0),
                     value(5, g + last, 2.0)]
            with self.subTest(reason):
                got = measurements(export(lines, node({"Interval": "PT7S"}), g + begin, g + end,
                                          kind="xml"))
                self.assertEqual(got, [(g + k * i, x) for k, x in expected])
                self.assertEqual(tdm_rows(lines, "PT7S", g + begin, g + end),
                                 [line for line in got if line[0] < g + end])

    def test_ranges_off_the_grid_and_a_range_of_length_0(self):
        day = 16208 * 86400 * S                  # 2024-05-15 00:00:00 UTC
        minute, hour = 60 * S, 3600 * S
        every_7s = [value(5, day + k * 7 * S, float(k)) for k in range(1000)]
        every_minute = [value(5, day + k * minute, float(k)) for k in range(344)]
        cases = [
            # (reason, database, values, parameters, begin, end, line count, the first line and
            #  the last ones as (time after day, value), the TDM rows equal in times and values
            #  or, for stored means, in times only)
            ("1 minute, start value, values every 7 s to 01:51:25, range 00:00:30 - 01:51:30: "
             "the line past the end at 01:52", database(day, day + 6993 * S), every_7s,
             {"Interval": "PT1M", "StartValue": "true"}, day + 30 * S,
             day + hour + 51 * minute + 30 * S,
             112, [(minute, 8.0), (hour + 51 * minute, 951.0), (hour + 52 * minute, 955.0)],
             "rows"),
            ("stored 5-minute means of values every minute to 05:43, range 04:02:30 - 05:52:30: "
             "a gap line at the range's last grid point 05:50",
             database(day, day + 343 * minute, means=True, mean_code=6),
             every_minute, {"Interval": "PT5M", "UsePreCalcValues": "true"},
             day + 4 * hour + 150 * S, day + 5 * hour + 52 * minute + 30 * S,
             22, [(4 * hour + 5 * minute, 244.0), (5 * hour + 45 * minute, 343.0),
                  (5 * hour + 50 * minute, 343.0)], "times"),
            ("1 minute, range of length 0 at 00:30 with a value there: a line at 00:31",
             database(day, day + 343 * minute), every_minute, {"Interval": "PT1M"},
             day + 30 * minute, day + 30 * minute, 1, [(31 * minute, 30.0)], "rows"),
        ]
        for reason, db, values, params, begin, end, count, ends, compared in cases:
            lines = [db, channel(5, "dbl")] + values
            with self.subTest(reason):
                got = measurements(export(lines, node(params), begin, end, kind="xml"))
                self.assertEqual(len(got), count)
                self.assertEqual(got[:1] + got[count - len(ends) + 1:],
                                 [(day + t, x) for t, x in ends])
                rows = tdm_rows(lines, params["Interval"], begin, end)
                before_end = got[:-1] if got[-1][0] > end else got
                if compared == "times":
                    rows, before_end = [t for t, _ in rows], [t for t, _ in before_end]
                self.assertEqual(rows, before_end)

    def test_values_every_second_to_the_end(self):
        # 2024-05-15 00:00:00 UTC lies 3 s before a multiple of 7 s; the values run to 01:35:00,
        # whose interval closes at 01:35:01, the one line past the end.
        day = 16208 * 86400 * S
        lines = [database(day, day + 5700 * S), channel(5, "x", fmt="%.0f")] + [
            value(5, day + k * S, float(k)) for k in range(5701)]
        answer = text_export_run.run({"lines": lines, "type": "ascii", "node": plain({"Interval": "PT7S"})})
        got = data_lines(answer, 2)
        self.assertEqual(len(got), 815)
        self.assertEqual(got[:2], ["00:00:03|3", "00:00:10|10"])
        self.assertEqual(got[-3:], ["01:34:47|5687", "01:34:54|5694", "01:35:01|5700"])

    def test_values_at_both_ends_of_a_long_span(self):
        # A day at 1 minute: 1.0 in the first minute, 2.0 in the last one, which the end cuts.
        minute = 60 * S
        g = B // minute * minute
        end = g + 1440 * minute - 10 * S
        lines = [database(g, end), channel(5, "dbl"), value(5, g + 30 * S, 1.0),
                 value(5, end - 5 * S, 2.0)]
        got = measurements(export(lines, node({"Interval": "PT1M"}), g, end, kind="xml"))
        self.assertEqual(got, [(g + k * minute, 1.0) for k in range(1, 1440)] +
                         [(g + 1440 * minute, 2.0)])
        self.assertEqual(tdm_rows(lines, "PT1M", g, end), got[:-1])

    def test_last_interval_means_hold_the_last_value_to_its_end(self):
        # Section, 1 s: 1.0 at 0.5 s, 3.0 at 1.25 s, end 1.5 s. The interval up to 2 s holds the
        # carried 1.0 from 1 s and 3.0 from 1.25 s - 1 ns to its end: (0.25 s - 1 ns) x 1.0 +
        # (0.75 s + 1 ns) x 3.0 over 1 s.
        lines = [Equidistant.DB, channel(5, "dbl", fmt="%.9f"), value(5, B + S // 2, 1.0),
                 value(5, B + S + S // 4, 3.0)]
        params = plain({"Timebase": "Section", "Interval": "PT1S", "MeanValue": "true",
                        "MinMaxValues": "true", "ValueState": "true"})
        answer = export(lines, params, B, B + S + S // 2)
        self.assertEqual(data_lines(answer, 3), [
            "00:00:01|1.000000000|1.000000000|1.000000000|Incomplete",
            "00:00:02|2.500000002|1.000000000|3.000000000|Ok"])
        # With the end at 2.5 s, the interval up to 2 s is the last value's: the 3.0 it carries
        # into the interval up to 3 s makes no line.
        lines.append(value(5, B + S + S // 2, 3.0))
        answer = export(lines, params, B, B + 2 * S + S // 2)
        self.assertEqual([line.split("|")[0] for line in data_lines(answer, 3)],
                         ["00:00:01", "00:00:02"])

    def test_intervals_that_repeat_the_value_before_them_still_get_their_lines(self):
        # With means, an interval that only repeats the last value before it is taken out of the
        # list again; the gap lines still run to the last value's grid point (5 s), also when the
        # end cuts that interval.
        lines = [Equidistant.DB, channel(5, "dbl", fmt="%.9f"), value(5, B + S // 2, 1.0)] + [
            value(5, B + k * S + S // 2, 2.0) for k in range(1, 5)]
        params = plain({"Timebase": "Section", "Interval": "PT1S", "MeanValue": "true"})
        for end in (B + 5 * S, B + 4 * S + 3 * S // 4):
            with self.subTest(end=end - B):
                self.assertEqual(data_lines(export(lines, params, B, end), 2), [
                    "00:00:01|1.000000000", "00:00:02|1.500000001", "00:00:03|2.000000000",
                    "00:00:04|2.000000000", "00:00:05|2.000000000"])
        # As the read loop reads, the lines stop with the last interval the list kept.
        literal = export(lines, params, B, B + 5 * S, literal_section_end=True)
        self.assertEqual(data_lines(literal, 2), ["00:00:01|1.000000000", "00:00:02|1.500000001"])

    def test_a_channel_that_ended_earlier_keeps_its_value_on_the_last_lines(self):
        lines = [Equidistant.DB, channel(1, "a"), channel(2, "b"), value(1, B + S // 2, 1.0),
                 value(1, B + S + S // 2, 2.0), value(2, B + S // 4, 5.0),
                 value(2, B + 3 * S + S // 2, 6.0)]
        params = plain({"Timebase": "Section", "Interval": "PT1S"})
        answer = export(lines, params, B, B + 3 * S + 3 * S // 4)
        self.assertEqual(data_lines(answer, 2), [
            "00:00:01|1.0|5.0", "00:00:02|2.0|5.0", "00:00:03|2.0|5.0", "00:00:04|2.0|6.0"])

    def test_stored_means_of_the_interval_that_the_end_cuts(self):
        # Minute means, 2-minute interval, end 3:20 after M0: the minute from 2:00 lies in the
        # range, its 2-minute interval closes at 4:00 (16:58:00), past the end.
        lines = [database(M0, M0 + 120 * S, means=True, mean_code=5), channel(5, "dbl")] + \
            StoredMeans.VALUES
        answer = export(lines, plain(StoredMeans.PARAMS), M0, M0 + 200 * S)
        self.assertEqual((answer["code"], answer["precalc"]), (5, True))
        self.assertEqual(data_lines(answer, 2), ["16:56:00|3.5", "16:58:00|5.0"])
        literal = export(lines, plain(StoredMeans.PARAMS), M0, M0 + 200 * S, literal_section_end=True)
        self.assertEqual(data_lines(literal, 2), ["16:56:00|3.5"])

    def test_window_ends_leave_the_last_lines_alone(self):
        values = [value(5, B + k * S // 3, float(k % 4)) for k in range(41)]
        lines = [database(B - 10 * S, B + 20 * S), channel(5, "dbl")] + values
        params = plain({"Timebase": "Section", "Interval": "PT1S", "MeanValue": "true",
                        "MinMaxValues": "true", "ValueState": "true"})
        end = B + 13 * S + S // 2     # the last value lies at 13.33 s
        whole = export(lines, params, B, end)
        split = export(lines, params, B, end, windows=[[B + 2 * S + 7, B + 5 * S, B + 9 * S]])
        self.assertEqual(whole["text"], split["text"])
        self.assertEqual(data_lines(whole, 3)[-1].split("|")[0], "00:00:14")


class Adaptive(unittest.TestCase):
    DB = database(B - 10 * S, B + 10 * S)
    VALUES = [value(1, B - 9 * S, 0.0), value(1, B - 5 * S, 1.0), value(2, B - 3 * S, 7.0),
              value(1, B + S, 2.0), value(2, B + S, 8.0, state=1 | OFFLINE),
              value(1, B + 2 * S, 2.0), value(2, B + 3 * S, 9.0)]

    def run_values(self, parameter):
        params = {"Timebase": "Section", "Mode": "Adaptive"}
        params.update(parameter)
        return export([self.DB, channel(2, "b"), channel(1, "a")] + self.VALUES, plain(params),
                      B, B + 5 * S)

    def test_pre_values_and_latest_values(self):
        self.assertEqual(data_lines(self.run_values({}), 2), [
            "-00:00:05|1.0|",            # pre-values: each channel's last before begin
            "-00:00:03|1.0|7.0",
            "00:00:01|2.0|8.0",
            "00:00:02|2.0|",             # the offline value dropped when a later time began
            "00:00:03|2.0|9.0"])

    def test_only_changes(self):
        self.assertEqual(data_lines(self.run_values({"OnlyChanges": "true"}), 2), [
            "-00:00:05|1.0|",
            "-00:00:03||7.0",
            "00:00:01|2.0|8.0",
            "00:00:02||",                # a: same reading and state; b: no value
            "00:00:03||9.0"])

    def test_only_changes_compares_texts_as_texts(self):
        texts = [{"kind": "value", "type": 7, "state": 1, "channel": 6, "time": {"ns": B + k * S},
                  "text": text} for k, text in ((1, "a"), (2, "b"), (3, "b"), (4, "1.0"), (5, "1"))]
        answer = export([self.DB, channel(6, "t", value_type=7)] + texts,
                        plain({"Timebase": "Section", "Mode": "Adaptive", "OnlyChanges": "true"}),
                        B, B + 5 * S)
        self.assertEqual(data_lines(answer, 2), [
            "00:00:01|a", "00:00:02|b", "00:00:03|", "00:00:04|1.0", "00:00:05|1"])

    def test_blocks_expanded_under_the_file_time_base(self):
        samples = [value(3, B + (10 + k) * S, 20.0 + k, vtype=3) for k in range(3)]
        block = {"kind": "value", "type": 12, "state": 1, "channel": 3, "time": {"ns": B + 10 * S},
                 "block": {"count": 3, "interval_ns": S, "duration_ns": 3 * S}, "samples": samples}
        db = database(B, B + 20 * S)
        answer = export([db, channel(3, "blk", value_type=12), block],
                        plain({"Timebase": "File", "Mode": "Adaptive"}), B, B + 20 * S)
        self.assertEqual(data_lines(answer, 2), ["00:00:10|20.0", "00:00:11|21.0", "00:00:12|22.0"])

    def test_block_samples_after_the_flush_limit_wait_and_past_the_end_are_dropped(self):
        # Block samples at 1, 3, 5, 7 s; a at 2, 4, 6 s; the export ends at 6 s.
        samples = [value(3, B + k * S, 10.0 + k, vtype=3) for k in (1, 3, 5, 7)]
        block = {"kind": "value", "type": 12, "state": 1, "channel": 3, "time": {"ns": B + S},
                 "block": {"count": 4, "interval_ns": 2 * S, "duration_ns": 8 * S},
                 "samples": samples}
        lines = [database(B, B + 20 * S), channel(1, "a"), channel(3, "blk", value_type=12),
                 block] + [value(1, B + k * S, k / 2) for k in (2, 4, 6)]
        cells = ["|11.0", "1.0|11.0", "1.0|13.0", "2.0|13.0", "2.0|15.0", "3.0|15.0"]
        # Section: durations from begin; Absolute (the fast path): 16:53:20 is begin.
        for timebase, clock in (("Section", "00:00:0%d"), ("Absolute", "16:53:2%d")):
            expected = [clock % (k + 1) + "|" + c for k, c in enumerate(cells)]
            params = plain({"Timebase": timebase, "Mode": "Adaptive"})
            for windows in (None, [[B + 2 * S]], [[B + S, B + 4 * S]]):
                with self.subTest(timebase=timebase, windows=windows):
                    answer = export(lines, params, B, B + 6 * S, windows=windows)
                    self.assertEqual(data_lines(answer, 2), expected)
        block_mode = export(lines, plain({"Timebase": "Section", "Mode": "Block"}), B, B + 6 * S)
        self.assertEqual(block_mode["text"].split("\n\n\n")[1],
                         "blk|V\n\n00:00:01|11.0\n00:00:03|13.0\n00:00:05|15.0\n")

    def test_spectrum_is_its_largest_line_in_text_and_whole_in_xml(self):
        spectrum = {"kind": "value", "type": 13, "state": 1, "channel": 4, "time": {"ns": B + S},
                    "spectrum": {"speed": 0, "coding": "mp", "lines": [[1, 2.5, 0], [2, 4.5, 90]]}}
        lines = [database(B, B + 5 * S), channel(4, "sp", value_type=13), spectrum]
        text = export(lines, plain({"Timebase": "Section", "Mode": "Adaptive"}), B, B + 5 * S)
        self.assertEqual(data_lines(text, 2), ["00:00:01|4.5"])
        xml = export(lines, node({"Mode": "Adaptive"}), B, B + 5 * S, kind="xml")
        root = ElementTree.fromstring(xml["text"])
        self.assertEqual(len(root.findall("./Data/Measurement/Value/Spectralline")), 2)


class Block(unittest.TestCase):
    def test_three_sections_a_block_across_begin_and_a_value_before_it(self):
        samples = [value(1, B + (k - 2) * S, 10.0 + k, vtype=3) for k in range(4)]
        block = {"kind": "value", "type": 12, "state": 1, "channel": 1, "time": {"ns": B - 2 * S},
                 "block": {"count": 4, "interval_ns": S, "duration_ns": 4 * S}, "samples": samples}
        lines = [database(B - 10 * S, B + 10 * S), channel(1, "a", value_type=12), channel(2, "b"),
                 channel(3, "c"), block, value(2, B - S, 4.0), value(2, B + S // 4, 5.0)]
        answer = export(lines, plain({"Timebase": "Section", "Mode": "Block"}), B, B + S // 2)
        self.assertEqual(answer["text"],
                         "a|V\n\n-00:00:02|10.0\n-00:00:01|11.0\n00:00:00|12.0\n\n\n"
                         "b|V\n\n00:00:00|5.0\n\n\n"
                         "c|V\n\n")


    @staticmethod
    def bool_block(at, transitions, duration):
        samples = [value(8, at + k * S, bit, vtype=1) for k, bit in transitions]
        return {"kind": "value", "type": 14, "state": 1, "channel": 8, "time": {"ns": at},
                "block": {"count": len(samples), "duration_ns": duration}, "samples": samples}

    def test_bool_blocks_are_cut_at_the_range_like_other_blocks(self):
        # A: -2 s .. 2 s, true then false at 1 s; C: 3 s .. 8 s, transitions at 3, 4 and 6 s.
        lines = [database(B - 10 * S, B + 20 * S), channel(8, "bb", value_type=14),
                 self.bool_block(B - 2 * S, ((0, 1), (3, 0)), 4 * S),
                 self.bool_block(B + 3 * S, ((0, 1), (1, 0), (3, 1)), 5 * S)]
        params = plain({"Timebase": "Section", "Mode": "Block"})
        whole = export(lines, params, B, B + 5 * S)
        self.assertEqual(data_lines(whole, 2), [
            "-00:00:02|1.0", "00:00:01|0.0", "00:00:03|1.0", "00:00:04|0.0"])
        # As the read's type mask has it: single bool samples, each written or not by its own
        # time against begin only.
        literal = export(lines, params, B, B + 5 * S, literal_bool_blocks=True)
        self.assertEqual(data_lines(literal, 2), [
            "00:00:01|0.0", "00:00:03|1.0", "00:00:04|0.0", "00:00:06|1.0"])

    def test_block_mode_sorts_only_off_the_fast_path(self):
        # Two overlapping bool blocks read as single samples: the fast path (Absolute, no
        # spectrum) writes them in the order read, the other path sorts them by time.
        lines = [database(B - 10 * S, B + 20 * S), channel(8, "bb", value_type=14),
                 self.bool_block(B, ((0, 0), (2, 1)), 4 * S),
                 self.bool_block(B + S, ((0, 1), (2, 0)), 4 * S)]
        for timebase, shown in (("Absolute", ["16:53:20", "16:53:22", "16:53:21", "16:53:23"]),
                                ("Section", ["00:00:00", "00:00:01", "00:00:02", "00:00:03"])):
            with self.subTest(timebase=timebase):
                answer = export(lines, plain({"Timebase": timebase, "Mode": "Block"}), B, B + 5 * S,
                                literal_bool_blocks=True)
                self.assertEqual([line.split("|")[0] for line in data_lines(answer, 2)], shown)

    def test_xml_block_form(self):
        lines = [database(B - 10 * S, B + 10 * S), channel(2, "b"), channel(3, "c", value_type=11),
                 value(2, B + S, 5.0, state=1 | OFFLINE), value(3, B + 2 * S, 0, state=0x1000000, vtype=11)]
        answer = export(lines, node({"Mode": "Block", "Timebase": "Section", "ValueState": "true"}),
                        B, B + 5 * S, kind="xml")
        root = ElementTree.fromstring(answer["text"])
        data = root.findall("Data")
        self.assertEqual([d.find("Config").get("Name") for d in data], ["b", "c"])
        first, second = (d.findall("Value") for d in data)
        self.assertEqual([(v.get("TimeRel"), v.findtext("Scalar"), [x.text for x in v.findall("State")])
                          for v in first], [("PT1S", "5", ["Offline"])])
        self.assertEqual([(v.get("TimeRel"), v.findtext("Scalar"), [x.text for x in v.findall("State")])
                          for v in second], [("PT2S", None, ["Invalid"])])


class Windows(unittest.TestCase):
    def test_window_ends_leave_a_single_channel_export_alone(self):
        values = [value(5, B + k * S // 3, float(k % 4)) for k in range(40)]
        lines = [database(B - 10 * S, B + 20 * S), channel(5, "dbl")] + values
        params = plain({"Timebase": "Section", "Interval": "PT1S", "MeanValue": "true",
                        "MinMaxValues": "true", "ValueState": "true"})
        whole = export(lines, params, B, B + 15 * S)
        split = export(lines, params, B, B + 15 * S, windows=[[B + 2 * S + 7, B + 5 * S, B + 9 * S]])
        self.assertEqual(whole["text"], split["text"])
        self.assertEqual(len(data_lines(whole, 3)), 15)


class StoredMeans(unittest.TestCase):
    VALUES = [value(5, M0, 1.0), value(5, M0 + 30 * S, 3.0), value(5, M0 + 60 * S, 5.0),
              value(5, M0 + 90 * S, 5.0), value(5, M0 + 120 * S, 5.0)]
    PARAMS = {"Interval": "PT2M", "UsePreCalcValues": "true", "MeanValue": "true"}

    def run_db(self, params, **db):
        lines = [database(M0, M0 + 120 * S, **db), channel(5, "dbl")] + self.VALUES
        return export(lines, plain(params), M0, M0 + 240 * S)

    def test_means_of_stored_minute_means(self):
        answer = self.run_db(self.PARAMS, means=True, mean_code=5)
        self.assertEqual((answer["code"], answer["precalc"]), (5, True))
        # Minutes: mean 2.0 (last 3.0) and 5.0; the 2-minute mean 3.5; then the carried 5.0.
        self.assertEqual(data_lines(answer, 2), ["16:56:00|3.5", "16:58:00|5.0"])

    def records(self, values, carry_forward=False):
        store = text_export_run.StoredChannel(5, carry_forward)
        for item in values:
            store.route(text_export_run.value_from_dump(item))
        # a bool mean reads as its fraction
        return [(start - M0, [(v.kind, v.mean if v.type == 1 and v.kind == 2 else v.number,
                               v.time.ns - start) for v in results])
                for start, _, results in store.results(5)]

    def test_records_only_where_values_lie(self):
        end = 60 * S - 1
        # Minute 0: 1.0 on its start, 3.0 at 30 s; then 5.0 at 5:30 with 3.0 carried to 5:00.
        values = [value(5, M0, 1.0), value(5, M0 + 30 * S, 3.0), value(5, M0 + 330 * S, 5.0)]
        minute0 = (0, [(2, 2.0, end), (3, 1.0, end), (4, 3.0, end), (5, 3.0, end)])
        minute5 = (300 * S, [(2, 4.0, end), (3, 3.0, end), (4, 5.0, end), (5, 5.0, end)])
        self.assertEqual(self.records(values), [minute0, minute5])
        # Several write groups: each value off an interval start is carried to the next one.
        self.assertEqual(self.records(values, True), [
            minute0, (60 * S, [(2, 3.0, end), (3, 3.0, end), (4, 3.0, end), (5, 3.0, end)]),
            minute5, (360 * S, [(2, 5.0, end), (3, 5.0, end), (4, 5.0, end), (5, 5.0, end)])])

    def test_carry_after_a_gap_from_the_record_or_from_the_raw_value(self):
        def minute5(state):
            store = text_export_run.StoredChannel(5, False)
            for item in (value(5, M0, 1.0), value(5, M0 + 30 * S, 3.0, state=state),
                         value(5, M0 + 330 * S, 5.0)):
                store.route(text_export_run.value_from_dump(item))
            start, _, results = store.results(5)[-1]
            self.assertEqual(start, M0 + 300 * S)
            return results[0].number, results[0].state & OFFLINE
        # A clean minute 0 hands on its latest sample (state 0x100); one marked Offline
        # hands on the raw value before 5:00 itself, Offline and all. 3.0 held to 5:30, then 5.0.
        self.assertEqual(minute5(1), (4.0, 0))
        self.assertEqual(minute5(1 | OFFLINE), (4.0, OFFLINE))

    def test_bool_block_whole_inside_a_minute_or_by_transitions(self):
        def block(at):
            samples = [value(8, at + k * S, bit, vtype=1) for k, bit in ((0, 0), (2, 1), (5, 0))]
            return {"kind": "value", "type": 14, "state": 1, "channel": 8, "time": {"ns": at},
                    "block": {"count": 3, "duration_ns": 10 * S}, "samples": samples}
        # Inside minute 0: mean (true 3 s of 10 s) at 10 s, minimum, maximum, last state at
        # 19.999999999 s; the first value lies off the minute's start: Incomplete, and the mean
        # covers 10 s .. 60 s of the whole minute: 0.3 x (10 s - 1 ns) / 60 s.
        got = self.records([block(M0 + 10 * S)])
        self.assertEqual(len(got), 1)
        kinds = [(kind, number) for kind, number, _ in got[0][1]]
        self.assertEqual([k for k, _ in kinds], [2, 3, 4, 5])
        self.assertAlmostEqual(kinds[0][1], 0.3 * (10 * S - 1) / (60 * S), places=7)
        self.assertEqual(kinds[1:], [(3, 0), (4, 1), (5, 0)])
        # Across the end of minute 0: the transitions one by one; the last one opens minute 1.
        got = self.records([block(M0 + 55 * S)])
        self.assertEqual([start for start, _ in got], [0, 60 * S])
        self.assertEqual([(k, n) for k, n, _ in got[1][1]], [(2, 0.0), (3, 0), (4, 0), (5, 0)])
        # Minute 0: false from 55 s, true from 57 s to its end: (3 s x 1) / 60 s.
        self.assertAlmostEqual(got[0][1][0][1], 3 * S / (60 * S), places=7)

    def test_no_interval_after_a_channel_s_last_value(self):
        # dbl stops after minute 0; late keeps the database going.  The 2-minute interval holds
        # one stored minute (mean 2.0, then its last value 3.0): a single mean gives the last
        # value, 3.0; an interval carrying 3.0 through minute 1 would give 2.5.
        lines = [database(M0, M0 + 200 * S, means=True, mean_code=5), channel(5, "dbl"),
                 channel(6, "late"), value(5, M0, 1.0), value(5, M0 + 30 * S, 3.0),
                 value(6, M0 + 200 * S, 7.0)]
        answer = export(lines, plain(self.PARAMS), M0, M0 + 240 * S)
        self.assertEqual(data_lines(answer, 2), ["16:56:00|3.0|", "16:58:00|3.0|7.0"])
        lines[0] = database(M0, M0 + 200 * S, means=True, mean_code=5, write_groups=2)
        answer = export(lines, plain(self.PARAMS), M0, M0 + 240 * S)
        self.assertEqual(data_lines(answer, 2), ["16:56:00|2.5|", "16:58:00|3.0|7.0"])

    def test_first_record_of_a_channel_spans_its_whole_minute(self):
        # 2.0 at 30 s and 4.0 at 45 s, nothing before: Incomplete, (15 s x 2.0 + 15 s x 4.0) / 60 s
        # = 1.5, held up by the minimum to 2.0.
        lines = [database(M0, M0 + 60 * S, means=True, mean_code=5), channel(5, "dbl"),
                 value(5, M0 + 30 * S, 2.0), value(5, M0 + 45 * S, 4.0), value(5, M0 + 60 * S, 1.0)]
        params = dict(self.PARAMS, Interval="PT1M", ValueState="true")
        answer = export(lines, plain(params), M0, M0 + 120 * S)
        self.assertEqual(data_lines(answer, 3), ["16:55:00|2.0|Incomplete", "16:56:00|1.0|Ok"])

    def test_pre_value_is_the_last_record_starting_before_the_section(self):
        from types import SimpleNamespace
        settings = SimpleNamespace(HasSpectrum=False, ModeBlock=False, ModeAdaptive=False,
                                   TypeXml=False, ModeEquidistant=True, MinMaxValues=False)
        lines = [database(M0 - 120 * S, M0 + 200 * S, means=True, mean_code=5), channel(5, "dbl"),
                 value(5, M0 - 120 * S, 9.0), value(5, M0 - 60 * S, 8.0), value(5, M0, 1.0),
                 value(5, M0 + 60 * S, 2.0), value(5, M0 + 120 * S, 3.0)]
        db = text_export_run.Database(lines)

        def minutes(start, end):
            got = text_export_run.delivered(db, {5}, settings, 5, start, end)
            # each record by its minute after M0 (stamped at the minute's end - 1 ns)
            return [((v.time.ns + 1 - M0) // (60 * S) - 1, v.kind) for _, v in got]
        # Section start on a minute: the minute before it is the pre-value.
        self.assertEqual(minutes(M0, M0 + 120 * S - 1),
                         [(-1, 2), (-1, 5), (0, 2), (0, 5), (1, 2), (1, 5)])
        # Section start inside minute 0: the search finds that minute, which lies in the
        # range anyway; nothing earlier comes.
        self.assertEqual(minutes(M0 + 30 * S, M0 + 120 * S - 1), [(0, 2), (0, 5), (1, 2), (1, 5)])

    def test_requested_codes(self):
        cases = [
            (dict(self.PARAMS), dict(means=False), 1),
            (dict(self.PARAMS, Timebase="Section"), dict(means=True, mean_code=5), 1),
            (dict(self.PARAMS, Interval="PT90S"), dict(means=True, mean_code=5), 1),
            (dict(self.PARAMS, Interval="PT15M"), dict(means=True, mean_code=5, multi_part=True), 7),
            (dict(self.PARAMS, Interval="PT15M", Timebase="Section"),
             dict(means=True, mean_code=5, multi_part=True), 1),
            (dict(self.PARAMS, Mode="Adaptive"), dict(means=True, mean_code=5), 1),
        ]
        for params, db, code in cases:
            with self.subTest(params=params, db=db):
                self.assertEqual(self.run_db(params, **db)["code"], code)


class Document(unittest.TestCase):
    LINES = [database(B, B + 10 * S), channel(5, 'x;"q"'), value(5, B + 2 * S, 1.5)]

    def test_file_names(self):
        cases = [
            ("ascii", {"CustomExt": "true", "FileExt": "dat"}, "/o/run.txt", "/o/run.dat"),
            ("ascii", {"CustomExt": "true", "FileExt": ".dat"}, "/o/run", "/o/run.dat"),
            ("ascii", {"CustomExt": "true", "FileExt": "dat"}, "/a.b/run", "/a.b/run.dat"),
            ("ascii", {}, "/o/run.txt", "/o/run.txt"),
            ("csv", {}, "/o/run.txt", "/o/run.csv"),
            ("xml", {}, "/o/run.xml", "/o/run.xml"),
        ]
        for kind, ext, destination, path in cases:
            with self.subTest(destination=destination, ext=ext):
                answer = export(self.LINES, node({}, {}, ext), B, B + 5 * S, kind=kind,
                                destination=destination)
                self.assertEqual(answer["path"], path)

    def test_file_ext_with_a_slash_makes_no_file(self):
        for ext in ("../x", "a/b"):
            answer = export(self.LINES, node({}, {}, {"CustomExt": "true", "FileExt": ext}), B,
                            B + 5 * S)
            self.assertIn("error", answer)

    def test_csv_reads_back(self):
        answer = export(self.LINES, node({"Mode": "Adaptive"}), B, B + 5 * S, kind="csv")
        text = answer["text"]
        self.assertTrue(text.startswith('"sep=;"\r\n'))
        self.assertTrue(text.endswith("\r\nEnd\r\n"))
        rows = list(csv.reader(io.StringIO(text[text.index("\r\n") + 2:], newline=""), delimiter=";"))
        self.assertIn(['x;"q"', "V"], rows)
        self.assertIn("1.5", rows[-3])

    def test_xml_document(self):
        answer = export(self.LINES, node({"Mode": "Adaptive", "ValueState": "true"}), B, B + 5 * S,
                        kind="xml")
        root = ElementTree.fromstring(answer["text"])
        self.assertEqual(root.find("Header").get("SourceFilename"), "/d/t.hds")
        measurements = root.findall("./Data/Measurement")
        self.assertEqual([m.get("Time") for m in measurements], ["2024-05-10T16:53:22Z"])
        self.assertEqual(measurements[0].find("Value/Scalar").text, "1.5")

    def test_cases_file_gives_one_answer_per_case(self):
        cases = [{"lines": self.LINES, "node": node({"Mode": "Adaptive"}), "begin": {"ns": B},
                  "end": {"ns": B + 5 * S}, "type": kind} for kind in ("csv", "xml")]
        cases.append(dict(cases[0], node=node({"Interval": "-PT1S"})))
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "cases.json")
            with open(path, "w", encoding="utf-8") as handle:
                json.dump(cases, handle)
            done = subprocess.run([sys.executable, os.path.join(HERE, "text_export_run.py"),
                                   "--cases", path], check=True, capture_output=True, text=True)
        answers = [json.loads(line) for line in done.stdout.splitlines()]
        # XML keeps the destination as the conversion named it (no FileExt).
        self.assertEqual([a.get("path") for a in answers], ["out.csv", "out.csv", None])
        self.assertIn("error", answers[2])
        self.assertEqual(bytes.fromhex(answers[0]["hex"]).decode("utf-8"), answers[0]["text"])

    def test_command_line(self):
        case = {"lines": self.LINES, "node": node({"Mode": "Adaptive"}), "begin": {"ns": B},
                "end": {"ns": B + 5 * S}, "type": "csv", "destination": "/o/r.csv"}
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "case.json")
            with open(path, "w", encoding="utf-8") as handle:
                json.dump(case, handle)
            out = os.path.join(folder, "r.csv")
            subprocess.run([sys.executable, os.path.join(HERE, "text_export_run.py"), path,
                            "--out", out], check=True)
            with open(out, "rb") as handle:
                self.assertEqual(handle.read(), text_export_run.run(case)["text"].encode("utf-8"))


if __name__ == "__main__":
    unittest.main()
