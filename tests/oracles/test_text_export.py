#!/usr/bin/env python3
"""Self-test of text_export.py with texts worked out by hand.

Run: python3 tests/oracles/test_text_export.py
"""
import csv
import ctypes
import io
import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from datetime import timedelta

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import text_export  # noqa: E402

S = 10**9
T = 1394287629 * S + 789123456            # 2024-03-05 14:07:09.789123456 UTC
T_WHOLE = 1394287629 * S                  # 2024-03-05 14:07:09 UTC
JANUARY = 1389960000 * S                  # 2024-01-15 12:00:00 UTC
JULY = 1405684800 * S                     # 2024-07-15 12:00:00 UTC
YEAR_END = 1420329599 * S + 999999999     # 2024-12-31 23:59:59.999999999 UTC

US = {"short_date": "%m/%d/%y", "long_time": "%H:%M:%S", "decimal": "."}
DE = {"short_date": "%d.%m.%Y", "long_time": "%H:%M:%S", "decimal": ","}
AMPM = {"short_date": "%m/%d/%y", "long_time": "%I:%M:%S %p", "decimal": ".", "am": "AM", "pm": "PM"}

AFFIXES = {"TimePrefix": "<", "TimeSuffix": ">", "ColumnSeparator": "|", "NumberPrefix": "[",
           "NumberSuffix": "]", "DecimalSeparator": ","}
PLAIN = {"ColumnSeparator": "|", "LineSeparator": "\n"}
ABS = {"ns": T}


def run(case):
    answer = text_export.run_case(case)
    if "error" in answer:
        raise AssertionError(answer["error"])
    assert bytes.fromhex(answer["hex"]) == answer["text"].encode("utf-8")
    return answer


def text(kind, **case):
    case["kind"] = kind
    return run(case)["text"]


def record(node=None, **settings):
    if node is not None:
        settings["node"] = node
    return run({"kind": "settings", "settings": settings})


def stamp(settings, time, system=US, **extra):
    return text("time_stamp", settings=settings, time=time, system=system, **extra)


class SettingsTest(unittest.TestCase):
    def test_empty_node_with_the_ascii_flag(self):
        answer = record("<ASCII/>", type="ascii", system_decimal=",")
        r = answer["record"]
        expected = {"TypeAscii": True, "TypeCsv": False, "TypeXml": False, "ModeEquidistant": True,
                    "TimebaseAbsolute": True, "Interval": 60 * S, "Header": True, "Date": True,
                    "Time": True, "DateTimeOneColumn": False, "AccuracyMilli": False,
                    "AccuracyMicro": False, "SeparateSubSec": True, "ZoneSource": True,
                    "FractionalDigits": 2, "FractionalDigitsFixed": False, "DecimalSeparator": ",",
                    "ColumnSeparator": "\t", "LineSeparator": "\n", "TextPrefix": "",
                    "TextSuffix": "", "NumberPrefix": "", "HasTextAffix": False,
                    "HasNumberAffix": False, "FileExt": "", "HasSpectrum": False}
        for name, value in expected.items():
            self.assertEqual(r[name], value, name)
        self.assertEqual(r["RelativeStart"]["ns"], 3655 * 86400 * S)   # 1990-01-01
        self.assertEqual(answer["children"], ["Parameter", "Format", "ExtFormat"])
        self.assertEqual(list(r), text_export.RECORD_FIELDS)

    def test_empty_node_with_the_csv_flag_ignores_the_node_texts(self):
        node = ('<ASCII><ExtFormat ColumnSeparator="," LineSeparator="x" TextPrefix="\'" '
                'NumberPrefix="N" DecimalSeparator="." CustomExt="true" FileExt="dat"/></ASCII>')
        for source in ("<ASCII/>", node):
            r = record(source, type="csv", system_decimal=",")["record"]
            self.assertEqual((r["ColumnSeparator"], r["LineSeparator"], r["TextPrefix"], r["TextSuffix"],
                              r["NumberPrefix"], r["DecimalSeparator"], r["FileExt"]),
                             (";", "\r\n", '"', '"', "", ",", "csv"))
            self.assertTrue(r["HasTextAffix"])
            self.assertFalse(r["HasNumberAffix"])
        self.assertEqual(record("<ASCII/>", type="csv")["children"], ["Parameter", "Format", "ExtFormat"])

    def test_file_type_from_the_node(self):
        rows = [("XML", "TypeXml"), ("xml", "TypeCsv"), ("ASCII", "TypeAscii"), ("", "TypeCsv")]
        for word, flag in rows:
            r = record("<ASCII><FileType>%s</FileType></ASCII>" % word, type=None)["record"]
            self.assertTrue(r[flag], word)
            self.assertEqual(sum(r[f] for f in ("TypeCsv", "TypeAscii", "TypeXml")), 1)
        self.assertTrue(record("<ASCII/>", type=None)["record"]["TypeCsv"])
        # The caller's flag wins over the node.
        self.assertTrue(record("<ASCII><FileType>XML</FileType></ASCII>", type="ascii")["record"]["TypeAscii"])

    def test_text_keys_are_exact(self):
        rows = [('Mode="block"', "ModeEquidistant"), ('Mode="Block"', "ModeBlock"),
                ('Mode="Adaptive"', "ModeAdaptive"), ('Timebase="File"', "TimebaseFile"),
                ('Timebase="section"', "TimebaseAbsolute")]
        for attribute, flag in rows:
            self.assertTrue(record("<ASCII><Parameter %s/></ASCII>" % attribute)["record"][flag], attribute)
        zones = [("Local", "ZoneLocal"), ("UTC", "ZoneUtc"), ("utc", "ZoneSource"), ("Source", "ZoneSource"),
                 ("PC", "ZoneSource")]
        for word, flag in zones:
            r = record('<ASCII><Format Timezone="%s"/></ASCII>' % word)["record"]
            self.assertTrue(r[flag], word)
            self.assertEqual(r["ZoneUtc"] + r["ZoneLocal"] + r["ZoneSource"], 1)
        accuracy = [("MilliSecond", (True, False)), ("MicroSecond", (False, True)), ("millisecond", (False, False))]
        for word, flags in accuracy:
            r = record('<ASCII><Format TimeAccuracy="%s"/></ASCII>' % word)["record"]
            self.assertEqual((r["AccuracyMilli"], r["AccuracyMicro"]), flags, word)

    def test_time_base_origin(self):
        node = '<ASCII><Parameter Timebase="%s"/></ASCII>'
        self.assertEqual(record(node % "File", file_start=T, range_start=JULY)["record"]["TimebaseOrigin"]["ns"], T)
        self.assertEqual(record(node % "Section", file_start=T, range_start=JULY)["record"]["TimebaseOrigin"]["ns"],
                         JULY)
        origin = record(node % "Absolute", file_start=T, range_start=JULY)["record"]["TimebaseOrigin"]
        self.assertEqual((origin["ns"], origin["duration"]), (0, True))

    def test_custom_extension(self):
        rows = [('true', '.dat', "dat"), ('true', '..dat', ".dat"), ('true', '.', ""), ('true', 'dat', "dat"),
                ('false', 'dat', ""), ('true', None, "txt")]
        for custom, ext, expected in rows:
            attributes = 'CustomExt="%s"' % custom + ('' if ext is None else ' FileExt="%s"' % ext)
            r = record("<ASCII><ExtFormat %s/></ASCII>" % attributes)["record"]
            self.assertEqual(r["FileExt"], expected, attributes)
        r = record('<ASCII><ExtFormat CustomExt="true" FileExt=".dat"/></ASCII>', type="xml")["record"]
        self.assertEqual(r["FileExt"], "dat")

    def test_decimal_separator_flags(self):
        rows = [(",", True, True), (".", False, True), ("", True, False), ("&lt;-&gt;", True, False)]
        for separator, not_dot, single in rows:
            r = record('<ASCII><ExtFormat DecimalSeparator="%s"/></ASCII>' % separator)["record"]
            self.assertEqual((r["DecimalNotDot"], r["DecimalSingleChar"]), (not_dot, single), separator)
        r = record("<ASCII/>", system_decimal=".")["record"]
        self.assertEqual((r["DecimalSeparator"], r["DecimalNotDot"]), (".", False))

    def test_empty_column_separator_and_affix_flags(self):
        r = record('<ASCII><ExtFormat ColumnSeparator="" NumberSuffix="s" TextPrefix="&quot;"/></ASCII>')["record"]
        self.assertEqual(r["ColumnSeparator"], "")
        self.assertTrue(r["HasNumberAffix"])
        self.assertTrue(r["HasTextAffix"])

    def test_numbers_and_interval(self):
        rows = [('FractionalDigits="25"', "FractionalDigits", 25), ('FractionalDigits="x"', "FractionalDigits", 2),
                ('FractionalDigits="-1"', "FractionalDigits", -1)]
        for attribute, field, expected in rows:
            self.assertEqual(record("<ASCII><Format %s/></ASCII>" % attribute)["record"][field], expected)
        intervals = [("PT90S", 90 * S), ("x", 60 * S), ("PT0.5S", S // 2), ("P1DT1H", 25 * 3600 * S),
                     ("", 60 * S)]
        for word, expected in intervals:
            r = record('<ASCII><Parameter Interval="%s"/></ASCII>' % word)["record"]
            self.assertEqual(r["Interval"], expected, word)
        self.assertEqual(record("<ASCII/>")["record"]["Interval"], 60 * S)

    def test_booleans(self):
        r = record('<ASCII><Parameter ValueState="TRUE" OnlyChanges="1" MeanValue="yes"/>'
                   '<Format Header="false" SeparateDateTime="false" SeparateSubSec="0"/></ASCII>')["record"]
        self.assertEqual((r["ValueState"], r["OnlyChanges"], r["MeanValue"], r["Header"], r["DateTimeOneColumn"],
                          r["SeparateSubSec"]), (True, True, False, False, True, False))

    def test_overrides_clear_their_group_and_rederive(self):
        r = record(ModeBlock=True, ZoneUtc=True, DecimalSeparator=",", NumberPrefix="P")["record"]
        self.assertEqual((r["ModeBlock"], r["ModeEquidistant"], r["ZoneUtc"], r["ZoneSource"]),
                         (True, False, True, False))
        self.assertEqual((r["DecimalNotDot"], r["HasNumberAffix"]), (True, True))


class TextsTest(unittest.TestCase):
    def test_table(self):
        self.assertEqual(len(text_export.MESSAGES), 37)
        english = run({"kind": "text_table", "language": 1})["rows"]
        german = run({"kind": "text_table", "language": 2})["rows"]
        third = run({"kind": "text_table", "language": 3})["rows"]
        self.assertEqual(len(english), 37)
        self.assertEqual(third, english)
        self.assertIn(["FILE_HEADER_TYPE_EQUISISTANT", "equidistant"], english)
        self.assertNotIn("BLOCK_HEADER_STATE", [key for key, _ in english])
        self.assertEqual(english[0], ["FILE_HEADER_FILENAME", "Filename"])
        self.assertEqual(german[-1], ["VALUE_STATE_INTERMITTENT", "Unterbrochen"])

    def test_lookups(self):
        rows = [("FILE_HEADER_SOURCE", 2, True, "Measurement file"),
                ("FILE_HEADER_TYPE_EQUISISTANT", 2, True, "\u00c4quidistant"),
                ("FILE_HEADER_MIN", 2, True, "G\u00fcltigkeitsbereich von"),
                ("FILE_HEADER_SOURCE", 3, True, "Source"),
                ("BLOCK_HEADER_STATE", 1, True, ""),
                ("BLOCK_HEADER_STATE", 1, False, " "),
                ("FILE_HEADER_END", 1, False, " ")]
        for key, language, catalogue, expected in rows:
            self.assertEqual(text("text", key=key, language=language, catalogue=catalogue), expected, key)
        self.assertEqual(run({"kind": "text", "key": "FILE_HEADER_TYPE_EQUISISTANT", "language": 2})["hex"],
                         "c38471756964697374616e74")


def channel(ident, name, **extra):
    entry = {"id": ident, "name": name}
    entry.update(extra)
    return entry


class ChannelRowsTest(unittest.TestCase):
    def build(self, channels, **settings):
        return run({"kind": "channel_rows", "settings": settings, "channels": channels})

    def test_order(self):
        answer = self.build([channel(5, "b"), channel(9, "A"), channel(3, "a")])
        self.assertEqual([(r["Name"], r["ChannelId"]) for r in answer["rows"]], [("a", 3), ("A", 9), ("b", 5)])
        answer = self.build([channel(1, "x"), channel(-1, "x"), channel(2, ""), channel(7, "x")])
        self.assertEqual([r["ChannelId"] for r in answer["rows"]], [2, -1, 1, 7])

    def test_case_is_folded_character_by_character(self):
        answer = self.build([channel(3, "j"), channel(2, "\u0130"), channel(1, "i"), channel(4, "\u00c4"),
                             channel(5, "\u00e4")])
        self.assertEqual([r["ChannelId"] for r in answer["rows"]], [1, 2, 3, 4, 5])

    def test_unknown_collation_locale_is_an_error(self):
        answer = text_export.run_case({"kind": "channel_rows", "channels": [channel(1, "a")],
                                       "collate_locale": "xx_XX.NOPE"})
        self.assertIn("error", answer)

    def test_index_keeps_the_first_row_of_an_id(self):
        answer = self.build([channel(4, "b"), channel(4, "a"), channel(6, "c")])
        self.assertEqual(answer["index"], [[4, 0], [6, 2]])
        self.assertEqual(answer["rows"][0]["Name"], "a")

    def test_types(self):
        types = [(12, 3, False), (14, 1, False), (13, 13, True), (7, 7, False), (16, 16, False), (11, 11, False)]
        answer = self.build([channel(i, "c%d" % i, value_type=stored) for i, (stored, _, _) in enumerate(types)])
        self.assertEqual([(r["ValueType"], r["IsSpectrum"]) for r in answer["rows"]],
                         [(row_type, spectrum) for _, row_type, spectrum in types])
        self.assertTrue(answer["has_spectrum"])
        self.assertFalse(self.build([channel(1, "a", value_type=12)])["has_spectrum"])

    def test_formats(self):
        answer = self.build([channel(1, "a", display_format="%.3f")], FractionalDigitsFixed=True,
                            FractionalDigits=0)
        self.assertEqual(answer["rows"][0]["NumberFormat"], "%.0f")
        self.assertEqual(self.build([channel(1, "a", display_format="%.3f")])["rows"][0]["NumberFormat"], "%.3f")
        self.assertEqual(self.build([channel(1, "a")])["rows"][0]["NumberFormat"], "%f")
        refused = self.build([channel(1, "a", display_format="%s kg"), channel(2, "b", display_format="%n"),
                              channel(3, "c", display_format="%d"), channel(4, "d", display_format="%.2f kg")])
        self.assertEqual([r["NumberFormat"] for r in refused["rows"]], ["%f", "%f", "%f", "%.2f kg"])
        self.assertEqual(refused["warnings"], [1, 2, 3])
        negative = self.build([channel(1, "a")], FractionalDigitsFixed=True, FractionalDigits=-1)
        self.assertEqual((negative["rows"][0]["NumberFormat"], negative["warnings"]), ("%f", [1]))
        wide = self.build([channel(1, "a")], FractionalDigitsFixed=True, FractionalDigits=25)
        self.assertEqual(wide["rows"][0]["NumberFormat"], "%.25f")

    def test_start_value_done_follows_the_mode(self):
        rows = [({"StartValue": True}, False), ({"StartValue": True, "ModeBlock": True}, True),
                ({"StartValue": True, "ModeAdaptive": True}, True), ({}, True)]
        for settings, done in rows:
            self.assertEqual(self.build([channel(1, "a")], **settings)["rows"][0]["StartValueDone"], done)

    def test_format_check_table(self):
        rows = [("%f", True), ("%.3f", True), ("%lf", True), ("%-+ #010.3e", True), ("%G", True), ("%a", True),
                ("%.300f", True), ("%.1000f", False), ("%1000f", False), ("%999.999A", True),
                ("%%%.1f%%", True), ("v=%g V", True), ("%f%f", False), ("%Lf", False), ("%s", False),
                ("%n", False), ("%d", False), ("%.-1f", False), ("%*f", False), ("%.f", False), ("", False),
                ("%", False), ("100%", False), ("%5", False)]
        for fmt, accepted in rows:
            answer = run({"kind": "format_check", "format": fmt})
            self.assertEqual(answer["accepted"], accepted, fmt)
            self.assertEqual(answer["text"], fmt if accepted else "%f")

    def test_csv_literal_text(self):
        rows = [("%.2f kg", True), ('%.2f "kg"', False), ("%.2f;", False), ("%.2f\r", False), ("a\n%f", False),
                ("%.2f,", True)]
        for fmt, accepted in rows:
            answer = run({"kind": "format_check", "format": fmt, "settings": {"type": "csv"}})
            self.assertEqual(answer["accepted"], accepted, fmt)
        plain = run({"kind": "format_check", "format": '%.2f "kg";', "settings": {"type": "ascii"}})
        self.assertTrue(plain["accepted"])


class TimeStampTest(unittest.TestCase):
    LAYOUTS = [
        # Date, Time, one column, accuracy, SeparateSubSec, text, empty time columns
        (True, True, True, "s", True, "<03/05/24 14:07:09>", ""),
        (True, True, True, "ms", False, "<03/05/24 14:07:09,789>", ""),
        (True, True, True, "ms", True, "<03/05/24 14:07:09>|[789]", "|"),
        (True, True, False, "s", True, "<03/05/24>|<14:07:09>", "|"),
        (True, True, False, "us", False, "<03/05/24>|<14:07:09,789123>", "|"),
        (True, True, False, "us", True, "<03/05/24>|<14:07:09>|[789123]", "||"),
        (True, False, False, "ms", True, "<03/05/24>", ""),
        (False, True, False, "s", True, "<14:07:09>", ""),
        (False, True, True, "ms", False, "<14:07:09,789>", ""),
        (False, True, False, "us", True, "<14:07:09>|[789123]", "|"),
        (False, False, False, "us", True, "", ""),
    ]

    @staticmethod
    def layout(date, time, one, accuracy, subsec):
        settings = dict(AFFIXES, Date=date, Time=time, DateTimeOneColumn=one, SeparateSubSec=subsec,
                        AccuracyMilli=accuracy == "ms", AccuracyMicro=accuracy == "us", ModeAdaptive=True,
                        ZoneUtc=True)
        return settings

    def test_layouts(self):
        for date, time, one, accuracy, subsec, expected, empty in self.LAYOUTS:
            settings = self.layout(date, time, one, accuracy, subsec)
            self.assertEqual(stamp(settings, T), expected, (date, time, one, accuracy, subsec))
            self.assertEqual(text("empty_time_columns", settings=settings), empty)

    def test_defaults_have_two_columns(self):
        settings = {"ModeAdaptive": True}
        self.assertEqual(stamp(settings, T), "03/05/24\t14:07:09")
        self.assertEqual(text("empty_time_columns", settings=settings), "\t")

    def test_pinned_settings(self):
        milli = {"ModeAdaptive": True, "AccuracyMilli": True, "SeparateSubSec": False}
        rows = [
            (US, {"ModeAdaptive": True}, T, "03/05/24\t14:07:09"),
            (DE, {"ModeAdaptive": True}, T, "05.03.2024\t14:07:09"),
            (DE, milli, T, "05.03.2024\t14:07:09,789"),
            (DE, dict(milli, DecimalSeparator=""), T, "05.03.2024\t14:07:09789"),
            (DE, dict(milli, AccuracyMilli=False, AccuracyMicro=True), T, "05.03.2024\t14:07:09,789123"),
            (AMPM, dict(milli, Date=False), T, "02:07:09.789 PM"),
            (AMPM, dict(milli, Date=False, DecimalSeparator=","), T, "02:07:09,789 PM"),
            (AMPM, dict(milli, Date=False, AccuracyMilli=False, AccuracyMicro=True, DecimalSeparator=""), T,
             "02:07:09789123 PM"),
            (AMPM, dict(milli, Date=False), JANUARY - 11 * 3600 * S, "01:00:00.000 AM"),
            (AMPM, dict(milli, Date=False), JANUARY, "12:00:00.000 PM"),
            (AMPM, dict(milli, DateTimeOneColumn=True), T, "03/05/24 02:07:09.789 PM"),
            (AMPM, {"ModeAdaptive": True, "Date": False, "AccuracyMilli": True}, T, "02:07:09 PM\t789"),
        ]
        for system, settings, time, expected in rows:
            self.assertEqual(stamp(settings, time, system), expected, (system, settings))

    def test_date_and_time_formats_agree_with_strftime(self):
        system = text_export.System({"system": AMPM})
        pattern = "%Y-%y-%m-%d %H %I:%M:%S %p %%"
        for seconds in (0, 43199, 43200, 86399, 1394287629, 2**32, -86400 * 400):
            shown = text_export.Shown(text_export.Time(seconds * S), 0)
            expected = (text_export.EPOCH + timedelta(seconds=seconds)).strftime(pattern)
            self.assertEqual(system.strftime(pattern, shown.fields()), expected, seconds)

    def test_am_pm_marker_must_end_in_m(self):
        system = dict(AMPM, am="vorm.", pm="nachm.")
        settings = {"ModeAdaptive": True, "Date": False, "AccuracyMilli": True, "SeparateSubSec": False}
        self.assertEqual(stamp(settings, T, system), "02:07:09 nachm..789")

    def test_zones(self):
        rows = [
            ({"ZoneSource": True}, {"ns": T, "zone": 60, "dst": 60}, {}, "03/05/24\t16:07:09"),
            ({"ZoneSource": True}, {"ns": T, "zone": -300}, {}, "03/05/24\t09:07:09"),
            ({"ZoneUtc": True}, {"ns": T, "zone": 60, "dst": 60}, {}, "03/05/24\t14:07:09"),
            ({"ZoneLocal": True}, {"ns": JANUARY, "zone": 600}, {"tz": "Europe/Berlin"}, "01/15/24\t13:00:00"),
            ({"ZoneLocal": True}, {"ns": JULY}, {"tz": "Europe/Berlin"}, "07/15/24\t14:00:00"),
            ({"ZoneLocal": True}, {"ns": JULY}, {"offset_minutes": -90}, "07/15/24\t10:30:00"),
            ({"ZoneLocal": True}, {"ns": YEAR_END - 999999999}, {"tz": "Europe/Berlin"}, "01/01/25\t00:59:59"),
        ]
        for zone, time, local, expected in rows:
            settings = dict(zone, ModeAdaptive=True)
            self.assertEqual(stamp(settings, time, local_zone=local), expected, (zone, time))

    def test_durations(self):
        length = ((24 + 2) * 60 + 3) * 60 + 4
        rows = [({}, length * S, "1\t02:03:04"), ({"Date": False}, length * S, "26:03:04"),
                ({"Time": False}, -30 * S, "-0"), ({}, -30 * S, "-0\t-00:00:30"),
                ({"Date": False}, -length * S, "-26:03:04"), ({"Time": False}, -length * S, "-1"),
                ({"Date": False, "AccuracyMilli": True, "SeparateSubSec": False}, 90 * S + 5 * 10**6,
                 "00:01:30.005"),
                ({"ZoneSource": True}, {"ns": length * S, "zone": 60, "dst": 60, "duration": True}, "1\t02:03:04")]
        for settings, time, expected in rows:
            self.assertEqual(stamp(dict(settings, ModeAdaptive=True), time), expected, (settings, time))

    def test_invalid_time(self):
        settings = {"ModeAdaptive": True, "AccuracyMilli": True}
        self.assertEqual(stamp(settings, {"ns": T, "valid": False}), "invalid\tinvalid\tinvalid")
        settings["SeparateSubSec"] = False
        self.assertEqual(stamp(settings, {"ns": T, "valid": False}), "invalid\tinvalid")

    def test_equidistant_nudge(self):
        self.assertEqual(stamp({}, YEAR_END), "01/01/25\t00:00:00")
        self.assertEqual(stamp({"ModeAdaptive": True}, YEAR_END), "12/31/24\t23:59:59")
        self.assertEqual(stamp({"ModeBlock": True}, YEAR_END), "12/31/24\t23:59:59")
        self.assertEqual(stamp({"AccuracyMicro": True}, T_WHOLE - 1), "03/05/24\t14:07:09\t000000")


class NumberTest(unittest.TestCase):
    def number(self, x, fmt, **settings):
        return text("number", number=x, format=fmt, settings=settings)

    def test_separator_and_affixes(self):
        affixes = {"NumberPrefix": "P", "NumberSuffix": "S"}
        rows = [(12.5, "%.2f", dict(affixes, DecimalSeparator=","), "P12,50S"),
                (12.5, "%.2f", dict(affixes, DecimalSeparator=""), "P1250S"),
                (12.5, "%.2f", dict(affixes, DecimalSeparator="<->"), "P12<->50S"),
                (12.5, "%.2f", {"DecimalSeparator": "."}, "12.50"),
                (12345.5, "%.3e", {"DecimalSeparator": ","}, "1,235e+04"),
                (-0.000125, "%.2E", {"DecimalSeparator": ","}, "-1,25E-04"),
                (3.0, "v.%.1f", {"DecimalSeparator": ","}, "v,3.0"),
                (1e-10, "%g", {"DecimalSeparator": ","}, "1e-10"),
                (7.0, "%.0f", {"DecimalSeparator": ","}, "7")]
        for x, fmt, settings, expected in rows:
            self.assertEqual(self.number(x, fmt, **settings), expected, (x, fmt, settings))

    def test_c_printf(self):
        rows = [("%+08.2f", 3.14159, "+0003.14"), ("%-8.1f|", 3.14159, "3.1     |"), ("% .3e", 3.14159, " 3.142e+00"),
                ("%#.0f", 3.0, "3."), ("%G", 1e-10, "1E-10"), ("%.3a", 1.0, "0x1.000p+0"), ("%A", 0.5, "0X1P-1"),
                ("%a", 0.0, "0x0p+0"), ("%a", -12345.5, "-0x1.81ccp+13"), ("%.0a", 1.5, "0x2p+0"),
                ("%a", 5e-324, "0x0.0000000000001p-1022"), ("%010a", 1.0, "0x00001p+0"), ("%-10a|", 1.0, "0x1p+0    |"),
                ("%f", "inf", "inf"), ("%F", "-inf", "-INF"), ("%08.2f", "-nan", "    -nan"),
                ("%-6f|", "nan", "nan   |"), ("%+f", "nan", "+nan"), ("%.0f", 2.5, "2"), ("%.0f", 3.5, "4"),
                ("%.2f", 0.125, "0.12"), ("%.2lf", 2.5, "2.50"), ("%%%.1f%%", 5.0, "%5.0%"),
                ("%f", -0.0, "-0.000000"), ("%.2f", -0.0001, "-0.00"), ("%#g", 1.5, "1.50000"),
                ("%.15g", 0.1, "0.1"), ("%.17g", 0.1, "0.10000000000000001"), ("%5.1f", "-inf", " -inf")]
        for fmt, x, expected in rows:
            self.assertEqual(self.number(x, fmt, DecimalSeparator="."), expected, fmt)
        self.assertEqual(self.number(1.0, "%.300f", DecimalSeparator="."), "1." + "0" * 300)

    def test_c_printf_agrees_with_the_c_library(self):
        libc = ctypes.CDLL(None)
        buffer = ctypes.create_string_buffer(2048)
        formats = ["%f", "%.0f", "%.3f", "%+.2e", "%E", "%g", "%.15g", "%#.3g", "%G", "%a", "%.2a", "%A",
                   "%#.0a", "%-12.4f|", "%012.3f", "% 9.1e", "%+010a", "%lf", "%5F", "v=%.1f %%"]
        values = [0.0, -0.0, 1.0, -1.5, 0.1, 2.5, 1e-310, 5e-324, 123456789.125, -9.87654321e-7, 1e300,
                  1.7976931348623157e308, 0.5, 0.05, 1 / 3, float("inf"), float("-inf"), float("nan"), -float("nan")]
        for fmt in formats:
            for x in values:
                length = libc.snprintf(buffer, len(buffer), fmt.encode(), ctypes.c_double(x))
                self.assertEqual(text_export.c_format(fmt, x), buffer.raw[:length].decode(), (fmt, x))

    def test_refused_format_becomes_f(self):
        self.assertEqual(self.number(2.5, "%d", DecimalSeparator="."), "2.500000")

    def test_value_texts(self):
        fmt = "%.2f"
        rows = [({"type": 4, "number": "nan", "state": 0x4000000}, "0.00"),
                ({"type": 4, "number": "inf", "state": 0x2000000}, "0.00"),
                ({"type": 4, "number": 2.5, "state": 0x1000000}, "2.50"),
                ({"type": 3, "number": 0.1}, "0.10"),
                ({"type": 1, "number": 1}, "1.00"),
                ({"type": 1, "number": 0}, "0.00"),
                ({"type": 1, "kind": 2, "number": 1, "mean": 0.25}, "0.25"),
                ({"type": 2, "number": 2**53 + 1}, "9007199254740992.00"),
                ({"type": 12, "general": 4.5}, "4.50"),
                ({"type": 11, "state": 8}, "8.00"),
                ({"type": 7, "text": ""}, ""),
                ({"type": 16, "text": 'a;"b"'}, 'a;"b"')]
        for value, expected in rows:
            self.assertEqual(text("value_text", value=value, format=fmt, settings={"DecimalSeparator": "."}),
                             expected, value)
        self.assertEqual(text("value_text", value={"type": 3, "number": 0.1}, format="%.7f",
                              settings={"DecimalSeparator": ","}), "0,1000000")
        self.assertEqual(text("value_text", value=None, settings={}), "")

    def test_text_cells(self):
        rows = [("csv", 'say "hi";x', '"say ""hi"";x"'), ("csv", "", '""'), ("ascii", 'say "hi"', 'say "hi"')]
        for file_type, value, expected in rows:
            self.assertEqual(text("value_text", value={"type": 7, "text": value}, settings={"type": file_type}),
                             expected)
        affixed = {"TextPrefix": "'", "TextSuffix": "'"}
        self.assertEqual(text("value_text", value={"type": 7, "text": 'a"b'}, settings=affixed), "'a\"b'")
        self.assertEqual(text("text_cell", text={"hex": "61ff62"}, settings={"type": "csv"}), '"a\ufffdb"')


ALL_STATES = (0x200 | 0x1000 | 0x1000000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000 | 0x100000 | 0x200000 |
              0x400000 | 0x2000000 | 0x4000000 | 0x20000000 | 0x40000000 | (7 << 32))
ENGLISH_NAMES = ["Forced", "Invalid", "Offline", "DatatypeChanged", "ParamError", "ConfigError", "HWFailure",
                 "Wirebreak", "Overrange", "Underrange", "Infinite", "NaN", "Incomplete", "Intermittent",
                 "BackwardTime", "SyncFailed", "Recursion"]
GERMAN_NAMES = ["Erzwungen", "Ung\u00fcltig", "Offline", "DatatypeChanged", "ParamError", "KonfigFehler",
                "HWFehler", "Drahtbruch", "ObererMB", "UntererMB", "Unendlich", "NaN", "Unvollst\u00e4ndig",
                "Unterbrochen", "BackwardTime", "SyncFailed", "Recursion"]


class StateTest(unittest.TestCase):
    def state(self, state, language=1, catalogue=True, **settings):
        return text("state_text", state=state, settings=settings, language=language, catalogue=catalogue)

    def test_all_names_in_order(self):
        rows = [({"ColumnSeparator": ";", "DecimalSeparator": "."}, ","),
                ({"ColumnSeparator": ";", "DecimalSeparator": ","}, " "),
                ({"ColumnSeparator": "\t", "DecimalSeparator": "."}, ";"),
                ({"ColumnSeparator": "\t", "DecimalSeparator": ";"}, " "),
                ({"ColumnSeparator": ",", "DecimalSeparator": ","}, ";")]
        for settings, separator in rows:
            self.assertEqual(self.state(ALL_STATES, **settings), separator.join(ENGLISH_NAMES), settings)
            self.assertEqual(self.state(ALL_STATES, 2, **settings), separator.join(GERMAN_NAMES), settings)
        blank_names = [" " if name in ("Forced", "Invalid", "ConfigError", "HWFailure", "Wirebreak", "Overrange",
                                       "Underrange", "Infinite", "Incomplete", "Intermittent") else name
                       for name in ENGLISH_NAMES]
        self.assertEqual(self.state(ALL_STATES, catalogue=False, ColumnSeparator="|"), ";".join(blank_names))

    def test_edge_states(self):
        rows = [(0, "Ok"), (0x100 | 0x1, "Ok"), (0x1000 | 0x1000000, "Invalid"), (0x1000, "Invalid"),
                (0x40000, ""), (0x800000 | 0x10000000 | (8 << 32), ""), (0x80000000, "Ok"), (1 << 40, "Ok"),
                (0x40000 | 0x2000, "Offline"), (0x200 | 0x2000, "Forced,Offline")]
        for state, expected in rows:
            self.assertEqual(self.state(state, ColumnSeparator=";", DecimalSeparator="."), expected, hex(state))

    def test_affixes(self):
        self.assertEqual(self.state(0, type="csv"), '"Ok"')
        self.assertEqual(self.state(0x40000, type="csv"), '""')
        self.assertEqual(self.state(0x200 | 0x2000, type="csv", system_decimal=","), '"Forced Offline"')
        self.assertEqual(self.state(0, TextPrefix="(", TextSuffix=")"), "(Ok)")


# Two channels as the list holds them.
T1 = {"id": 1, "name": "T1", "unit": "K", "comment": "inlet", "location": "hall", "format": "%.2f",
      "range_min": -1.5, "range_max": 100}
P = {"id": 2, "name": "P", "unit": "bar", "comment": "", "location": "roof", "format": "%.1f",
     "range_min": 0, "range_max": 2.25}


class FileHeaderTest(unittest.TestCase):
    def header(self, rows=(T1, P), language=1, **settings):
        base = {"type": "csv", "system_decimal": "."}
        base.update(settings)
        return text("file_header", settings=base, system=US, language=language, rows=list(rows),
                    export_path="C:/x/out.csv", database_name="C:/x/db.hds", range_start=JANUARY,
                    range_end=JULY, now=T_WHOLE)

    def test_csv_english_and_german(self):
        english = ('"Filename";"C:/x/out.csv"\r\n"Source";"C:/x/db.hds"\r\n"Number of channels";2\r\n\r\n'
                   '"Type of export";"equidistant"\r\n"Export time";03/05/24;14:07:09\r\n'
                   '"Start time";01/15/24;12:00:00;"UTC"\r\n"End time";07/15/24;12:00:00;"UTC"\r\n'
                   '"Time zone";"Source time zone"\r\n\r\n"Channel name";"Unit"\r\n"T1";"K"\r\n"P";"bar"\r\n'
                   '\r\n\r\n')
        self.assertEqual(self.header(), english)
        german = ('"Dateiname";"C:/x/out.csv"\r\n"Measurement file";"C:/x/db.hds"\r\n"Kanalanzahl";2\r\n\r\n'
                  '"Art des Exports";"\u00c4quidistant"\r\n"Exportzeit";03/05/24;14:07:09\r\n'
                  '"Startzeit";01/15/24;12:00:00;"UTC"\r\n"Endzeit";07/15/24;12:00:00;"UTC"\r\n'
                  '"Zeitzone";"Daten Zeitzone"\r\n\r\n"Kanalname";"Einheit"\r\n"T1";"K"\r\n"P";"bar"\r\n'
                  '\r\n\r\n')
        self.assertEqual(self.header(language=2), german)

    def test_time_base_and_zone_lines(self):
        for base in ("TimebaseFile", "TimebaseSection"):
            lines = self.header(**{base: True}).split("\r\n")
            self.assertEqual(lines[7:10], ['"End time";07/15/24;12:00:00;"UTC"', "", '"Channel name";"Unit"'])
        utc = self.header(ZoneUtc=True).split("\r\n")
        self.assertEqual(utc[6:10], ['"Start time";01/15/24;12:00:00', '"End time";07/15/24;12:00:00',
                                     '"Time zone";"UTC time"', ""])
        local = text("file_header", settings={"type": "csv", "ZoneLocal": True, "ModeBlock": True}, system=US,
                     local_zone={"tz": "Europe/Berlin"}, rows=[], export_path="a", database_name="b",
                     range_start=JANUARY, range_end=JULY, now=JULY).split("\r\n")
        self.assertEqual(local[4:9], ['"Type of export";"block"', '"Export time";07/15/24;14:00:00',
                                      '"Start time";01/15/24;13:00:00', '"End time";07/15/24;14:00:00',
                                      '"Time zone";"Local time zone"'])

    def test_range_comment_location(self):
        lines = self.header(system_decimal=",", Range=True, Comment=True, Location=True).split("\r\n")
        self.assertEqual(lines[10:13], ['"Channel name";"Unit";"Comment";"Location";"Scope min";"Scope max"',
                                        '"T1";"K";"inlet";"hall";-1,50;100,00', '"P";"bar";"";"roof";0,0;2,2'])
        plain = text("file_header", settings=dict(PLAIN, Range=True, NumberPrefix="[", NumberSuffix="]",
                                                  TextPrefix="'", TextSuffix="'", ModeAdaptive=True),
                     system=US, rows=[T1], export_path="p", database_name="d", range_start=T_WHOLE,
                     range_end=T_WHOLE, now=T_WHOLE)
        self.assertIn("'Number of channels'|[1]\n\n", plain)
        self.assertIn("'T1'|'K'|[-1.50]|[100.00]\n", plain)

    def test_empty_list_and_quotes(self):
        lines = self.header(rows=[]).split("\r\n")
        self.assertEqual(lines[2], '"Number of channels";0')
        self.assertEqual(lines[10:], ['"Channel name";"Unit"', "", "", ""])
        quoted = text("file_header", settings={"type": "csv"}, system=US, rows=[{"name": 'a"b;c', "unit": "\u00b0C"}],
                      export_path='C:/"x"/o.csv', database_name="d;b.hds", range_start=T_WHOLE,
                      range_end=T_WHOLE, now=T_WHOLE)
        self.assertIn('"Filename";"C:/""x""/o.csv"\r\n"Source";"d;b.hds"', quoted)
        self.assertIn('"a""b;c";"\u00b0C"\r\n', quoted)


class ColumnHeaderTest(unittest.TestCase):
    AFFIX = dict(PLAIN, TextPrefix="<", TextSuffix=">")

    def header(self, rows=(T1, P), **settings):
        return text("column_header", settings=dict(self.AFFIX, **settings), rows=list(rows))

    def test_defaults(self):
        self.assertEqual(self.header(), "<Date>|<Time>|<T1>|<P>\n||<K>|<bar>\n")

    def test_one_column_with_milliseconds(self):
        self.assertEqual(self.header(DateTimeOneColumn=True, AccuracyMilli=True),
                         "<Time>|<1/1000>|<T1>|<P>\n||<K>|<bar>\n")
        self.assertEqual(self.header(Date=False, AccuracyMicro=True), "<Time>|<1/1000000>|<T1>|<P>\n||<K>|<bar>\n")
        self.assertEqual(self.header(Time=False, AccuracyMilli=True), "<Time>|<T1>|<P>\n|<K>|<bar>\n")

    def test_neither_date_nor_time(self):
        self.assertEqual(self.header(Date=False, Time=False, Comment=True), "|<T1>|<P>\n|<K>|<bar>\n|<inlet>|<>\n")

    def test_mean_min_max_state(self):
        self.assertEqual(self.header(MinMaxValues=True, MeanValue=True, ValueState=True),
                         "<Date>|<Time>|<T1>||||<P>|||\n||<K>||||<bar>|||\n"
                         "||<average>|<minimum>|<maximum>|<>|<average>|<minimum>|<maximum>|<>\n")
        self.assertEqual(self.header(MinMaxValues=True),
                         "<Date>|<Time>|<T1>||<P>|\n||<K>||<bar>|\n||<minimum>|<maximum>|<minimum>|<maximum>\n")
        self.assertEqual(self.header(MeanValue=True), "<Date>|<Time>|<T1>|<P>\n||<K>|<bar>\n")

    def test_min_max_off_outside_equidistant(self):
        self.assertEqual(self.header(MinMaxValues=True, MeanValue=True, ModeAdaptive=True),
                         "<Date>|<Time>|<T1>|<P>\n||<K>|<bar>\n")
        self.assertEqual(self.header(MinMaxValues=True, ValueState=True, ModeAdaptive=True),
                         "<Date>|<Time>|<T1>||<P>|\n||<K>||<bar>|\n||<value>|<>|<value>|<>\n")

    def test_value_state_alone(self):
        self.assertEqual(self.header(ValueState=True, Comment=True, Location=True, Range=True),
                         "<Date>|<Time>|<T1>||<P>|\n||<K>||<bar>|\n||<inlet>||<>|\n||<hall>||<roof>|\n"
                         "||-1.50||0.0|\n||100.00||2.2|\n||<value>|<>|<value>|<>\n")

    def test_location_without_comment(self):
        self.assertEqual(self.header(Location=True), "<Date>|<Time>|<T1>|<P>\n||<K>|<bar>\n||<hall>|<roof>\n")
        self.assertEqual(self.header(Comment=True), "<Date>|<Time>|<T1>|<P>\n||<K>|<bar>\n||<inlet>|<>\n")

    def test_csv_titles_and_german(self):
        self.assertEqual(text("column_header", settings={"type": "csv", "ValueState": True}, rows=[T1], language=2),
                         '"Datum";"Zeit";"T1";\r\n;;"K";\r\n;;"Wert";""\r\n')
        self.assertEqual(text("column_header", settings=dict(self.AFFIX, ValueState=True), rows=[T1],
                              catalogue=False), "< >|< >|<T1>|\n||<K>|\n||< >|< >\n")


SPECTRUM_ROW = {"id": 3, "name": "S", "unit": "mm/s", "format": "%.1f", "value_type": 13}


class BlockHeaderTest(unittest.TestCase):
    AFFIX = dict(PLAIN, TextPrefix="<", TextSuffix=">", ModeBlock=True)

    def header(self, index=0, rows=(T1, SPECTRUM_ROW), **settings):
        return text("block_header", settings=dict(self.AFFIX, **settings), rows=list(rows), index=index)

    def test_scalar(self):
        self.assertEqual(self.header(), "<T1>||<K>\n\n")
        self.assertEqual(self.header(ValueState=True), "<T1>||<K>|\n\n")
        self.assertEqual(self.header(Comment=True, Location=True, Range=True),
                         "<T1>||<K>|<inlet>|<hall>|-1.50|100.00\n\n")
        self.assertEqual(self.header(AccuracyMicro=True), "<T1>|||<K>\n\n")
        self.assertEqual(self.header(Date=False, Time=False), "<T1>|<K>\n\n")

    def test_spectrum(self):
        self.assertEqual(self.header(1), "<S>||<1/min>|<index>|<Hz>|<mm/s>|<\u00b0>\n\n")
        self.assertEqual(self.header(1, ValueState=True), "<S>||<1/min>|<index>||<Hz>|<mm/s>|<\u00b0>\n\n")
        self.assertEqual(run({"kind": "block_header", "settings": self.AFFIX, "rows": [SPECTRUM_ROW]})["hex"][-12:],
                         "3cc2b03e0a0a")

    def test_index_beyond_the_rows(self):
        self.assertEqual(self.header(2), "")


def spectrum(coding, lines, speed=1500):
    return {"type": 13, "time": T_WHOLE, "spectrum": {"speed": speed, "coding": coding, "lines": lines}}


LINES = [[10, 1, 90], [20, 2, 180], [30, 3, -90]]


class ValueLineTest(unittest.TestCase):
    BLOCK = dict(PLAIN, ModeBlock=True, ZoneUtc=True, DecimalSeparator=".")

    def line(self, value, fmt="%.1f", **settings):
        return text("value_line", value=value, format=fmt, settings=dict(self.BLOCK, **settings), system=US)

    def test_scalars(self):
        self.assertEqual(self.line({"type": 11, "time": T}), "03/05/24|14:07:09|\n")
        self.assertEqual(self.line({"type": 11, "time": T}, ValueState=True), "03/05/24|14:07:09||Ok\n")
        self.assertEqual(self.line({"type": 4, "time": T, "number": 1.25}, "%.2f"), "03/05/24|14:07:09|1.25\n")
        self.assertEqual(self.line({"type": 4, "time": T, "number": 1.25, "state": 0x2000}, "%.2f", ValueState=True),
                         "03/05/24|14:07:09|1.25|Offline\n")
        self.assertEqual(self.line({"type": 4, "time": T_WHOLE - 1, "number": 1}), "03/05/24|14:07:08|1.0\n")

    def test_strings(self):
        csv_line = text("value_line", value={"type": 7, "time": T, "text": 'say "hi";x'}, format="%f",
                        settings={"type": "csv", "ModeBlock": True}, system=US)
        self.assertEqual(csv_line, '03/05/24;14:07:09;"say ""hi"";x"\r\n')
        self.assertEqual(self.line({"type": 16, "time": T, "text": 'a|"b"'}, TextPrefix="'", TextSuffix="'"),
                         "03/05/24|14:07:09|'a|\"b\"'\n")

    def test_spectra(self):
        self.assertEqual(self.line(spectrum("mp", LINES)),
                         "03/05/24|14:07:09|1500.0|1|10.0|1.0|90.0\n|||2|20.0|2.0|180.0\n|||3|30.0|3.0|-90.0\n")
        self.assertEqual(self.line(spectrum("mp", LINES[:2]), ValueState=True),
                         "03/05/24|14:07:09|1500.0|1|Ok|10.0|1.0|90.0\n|||2||20.0|2.0|180.0\n")
        self.assertEqual(self.line(spectrum("phase", LINES[:2])),
                         "03/05/24|14:07:09|1500.0|1|10.0||90.0\n|||2|20.0||180.0\n")
        self.assertEqual(self.line(spectrum("mag", LINES[:2])), "03/05/24|14:07:09|1500.0|1|10.0|1.0\n|||2|20.0|2.0\n")
        self.assertEqual(self.line(spectrum("mp", [])), "03/05/24|14:07:09|1500.0|1|0.0|0.0|0.0\n")
        self.assertEqual(self.line(spectrum("mag", [])), "03/05/24|14:07:09|1500.0|1|0.0|0.0\n")
        self.assertEqual(self.line({"type": 13, "time": T, "spectrum": None}), "")
        self.assertEqual(self.line(spectrum("mag", LINES[:2]), NumberPrefix="[", NumberSuffix="]"),
                         "03/05/24|14:07:09|[1500.0]|[1]|[10.0]|[1.0]\n|||[2]|[20.0]|[2.0]\n")

    def test_spectrum_lines_have_the_header_column_count(self):
        for state in (False, True):
            header = text("block_header", settings=dict(self.BLOCK, ValueState=state), rows=[SPECTRUM_ROW])
            lines = self.line(spectrum("mp", LINES), ValueState=state).splitlines()
            for line in lines:
                self.assertEqual(line.count("|"), header.splitlines()[0].count("|"))


def row(ident, fmt="%.2f", **values):
    entry = {"id": ident, "name": "c%d" % ident, "format": fmt}
    entry.update(values)
    return entry


def number(x, kind=1, state=0, value_type=3):
    return {"type": value_type, "kind": kind, "number": x, "state": state}


class ValueRowTest(unittest.TestCase):
    def row_text(self, rows, **settings):
        return text("value_row", settings=dict(PLAIN, DecimalSeparator=".", **settings), rows=rows, time=T_WHOLE - 1,
                    system=US)

    def test_mean_min_max(self):
        rows = [row(1, current=number(1.75), mean=number(1.5, 2, 0x200), min=number(1.0, 3), max=number(2.0, 4)),
                row(2, current=number(3.0)), row(3)]
        self.assertEqual(self.row_text(rows, MinMaxValues=True, MeanValue=True),
                         "03/05/24|14:07:09|1.50|1.00|2.00|3.00|3.00|3.00|||\n")
        self.assertEqual(self.row_text(rows, MinMaxValues=True, MeanValue=True, ValueState=True),
                         "03/05/24|14:07:09|1.50|1.00|2.00|Forced|3.00|3.00|3.00|Ok||||\n")
        self.assertEqual(self.row_text(rows, MinMaxValues=True), "03/05/24|14:07:09|1.00|2.00|3.00|3.00||\n")
        self.assertEqual(self.row_text(rows, MeanValue=True), "03/05/24|14:07:09|1.50|3.00|\n")
        self.assertEqual(self.row_text(rows), "03/05/24|14:07:09|1.75|3.00|\n")

    def test_adaptive_rows_hold_current_values_only(self):
        rows = [row(1, current=number(1.75), mean=number(1.5, 2), min=number(1.0, 3)), row(3)]
        self.assertEqual(self.row_text(rows, MinMaxValues=True, MeanValue=True, ValueState=True, ModeAdaptive=True),
                         "03/05/24|14:07:08|1.75|Ok||\n")

    def test_only_changes(self):
        rows = [row(1, current=number(1.0), changed=False), row(2, current=number(2.0), changed=True)]
        self.assertEqual(self.row_text(rows, OnlyChanges=True), "03/05/24|14:07:09||2.00\n")
        self.assertEqual(self.row_text(rows), "03/05/24|14:07:09|1.00|2.00\n")

    def test_empty_channel_columns(self):
        rows = [({"MinMaxValues": True, "MeanValue": True}, "|||"),
                ({"MinMaxValues": True, "MeanValue": True, "ValueState": True}, "||||"),
                ({"MinMaxValues": True}, "||"), ({"MeanValue": True}, "|"), ({"ValueState": True}, "||"),
                ({}, "|"), ({"MinMaxValues": True, "MeanValue": True, "ValueState": True, "ModeAdaptive": True}, "||"),
                ({"MinMaxValues": True, "ModeBlock": True}, "|")]
        for settings, expected in rows:
            self.assertEqual(text("empty_channel_columns", settings=dict(PLAIN, **settings)), expected, settings)

    def test_no_time_columns_and_strings(self):
        rows = [row(1, current={"type": 7, "text": 'x"y'}), row(2, current=number(7, value_type=2))]
        self.assertEqual(text("value_row", settings={"type": "csv", "system_decimal": ",", "Date": False, "Time": False,
                                                     "ModeAdaptive": True}, rows=rows, time=T), ';"x""y";7,00\r\n')


class XmlTest(unittest.TestCase):
    def value(self, value, row_type=3, kind_text=None, value_state=False, block_form=False):
        return text("xml_value", value=value, row_type=row_type, kind_text=kind_text, value_state=value_state,
                    block_form=block_form)

    def test_fixed_pieces(self):
        self.assertEqual(text("xml_data_begin"), "\t<Data>\n")
        self.assertEqual(text("xml_data_end"), "\t</Data>\n")
        self.assertEqual(text("xml_export_end"), "</Export>\n")
        self.assertEqual(text("xml_measurement_end"), "\t\t</Measurement>\n")

    def test_header(self):
        header = text("xml_header", settings={"ModeBlock": True}, source_name="C:/a&b.hds",
                      begin={"ns": JANUARY, "zone": 60}, end=90 * S, install_dir="/opt/m<1>/")
        self.assertEqual(header, '<?xml version="1.0" encoding="UTF-8"?>\n<Export xmlns:xsi="'
                         'http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="'
                         '/opt/m&lt;1&gt;/KeldrunDataExport.xsd">\n\t<Header Version="1.0.0" Type="Adaptive Block" '
                         'SourceFilename="C:/a&amp;b.hds" TimeBegin="2024-01-15T13:00:00+01:00" '
                         'TimeEndRel="PT1M30S"/>\n')
        modes = [({}, "Equidistant"), ({"ModeAdaptive": True}, "Adaptive Line"),
                 ({"ModeBlock": False, "ModeEquidistant": False, "ModeAdaptive": False}, "Unknown")]
        for settings, word in modes:
            self.assertIn('Type="%s"' % word, text("xml_header", settings=settings, begin=T, end=T))

    def test_avg_min_max(self):
        self.assertEqual(self.value({"type": 3, "kind": 2, "channel": 16, "number": 1.5}, kind_text="Avg"),
                         '\t\t\t<Value ID="0000000000000010" Kind="Avg">\n\t\t\t\t<Scalar>1.5</Scalar>'
                         '\n\t\t\t</Value>\n')
        self.assertEqual(self.value({"type": 3, "kind": 3, "channel": -1, "number": 0.1}, kind_text="Min"),
                         '\t\t\t<Value ID="ffffffffffffffff" Kind="Min">\n\t\t\t\t<Scalar>0.1</Scalar>'
                         '\n\t\t\t</Value>\n')

    def test_type_attribute(self):
        self.assertEqual(self.value({"type": 4, "channel": 1, "number": 0.1}),
                         '\t\t\t<Value ID="0000000000000001" Type="Float">\n\t\t\t\t<Scalar>0.1</Scalar>\n'
                         '\t\t\t</Value>\n')
        self.assertEqual(self.value({"type": 4, "channel": 1, "number": 0.1}, 4),
                         '\t\t\t<Value ID="0000000000000001">\n\t\t\t\t<Scalar>0.1</Scalar>\n\t\t\t</Value>\n')
        self.assertIn(' Type="Integer">', self.value({"type": 2, "number": 5}))
        self.assertIn(' Type="String">', self.value({"type": 16, "text": ""}, 7))

    def test_payloads(self):
        rows = [({"type": 1, "number": 1}, 1, "<Scalar>true</Scalar>"),
                ({"type": 1, "number": 0}, 1, "<Scalar>false</Scalar>"),
                ({"type": 2, "number": -9007199254740993}, 2, "<Scalar>-9007199254740993</Scalar>"),
                ({"type": 4, "number": 1 / 3}, 4, "<Scalar>0.333333333333333</Scalar>"),
                ({"type": 4, "number": "nan", "state": 0x4000000}, 4, "<Scalar>0</Scalar>"),
                ({"type": 3, "number": 1 / 3}, 3, "<Scalar>0.3333333</Scalar>"),
                ({"type": 3, "number": "inf", "state": 0x2000000}, 3, "<Scalar>0</Scalar>"),
                ({"type": 12, "general": 1e300}, 3, "<Scalar>3.402823e+38</Scalar>"),
                ({"type": 7, "text": 'a<"&\'>\tb\x01\ufffe'}, 7,
                 "<Scalar>a&lt;&quot;&amp;&apos;&gt;&#9;b\ufffd\ufffd</Scalar>")]
        for value, row_type, payload in rows:
            self.assertIn("\n\t\t\t\t" + payload + "\n\t\t\t</Value>\n", self.value(value, row_type), value)

    def test_block_form_and_time_rel(self):
        self.assertEqual(self.value({"type": 2, "time": {"ns": T, "zone": 60}, "number": 7}, 2, "Avg", block_form=True),
                         '\t\t<Value Time="2024-03-05T15:07:09.789123456+01:00">\n\t\t\t<Scalar>7</Scalar>'
                         '\n\t\t</Value>\n')
        self.assertEqual(self.value({"type": 11, "time": 90 * S}, 11, block_form=True),
                         '\t\t<Value TimeRel="PT1M30S">\n\t\t</Value>\n')
        self.assertEqual(text("xml_measurement_begin", settings={}, time=90 * S - 1),
                         '\t\t<Measurement TimeRel="PT1M30S">\n')
        self.assertEqual(text("xml_measurement_begin", settings={"ModeAdaptive": True}, time=T),
                         '\t\t<Measurement Time="2024-03-05T14:07:09.789123456Z">\n')

    def test_none_and_states(self):
        self.assertEqual(self.value({"type": 11, "channel": 2, "state": 0x2000}, 11),
                         '\t\t\t<Value ID="0000000000000002">\n\t\t\t</Value>\n')
        self.assertEqual(self.value({"type": 11, "channel": 2, "state": 0x1000 | 0x1000000 | 0x4000 | (1 << 34)}, 11,
                                    value_state=True),
                         '\t\t\t<Value ID="0000000000000002">\n\t\t\t\t<State>Invalid</State>\n\t\t\t\t'
                         '<State>TypeChanged</State>\n\t\t\t\t<State>Recursion</State>\n\t\t\t</Value>\n')
        names = ["Forced", "Invalid", "Offline", "TypeChanged", "ParamError", "ConfigError", "HWFailure", "Wirebreak",
                 "Overrange", "Underrange", "Infinite", "NaN", "Incomplete", "Intermittent", "BackwardTime",
                 "SyncFailed", "Recursion"]
        self.assertEqual(text("xml_states", state=ALL_STATES | 0x40000 | (8 << 32), indent="\n\t"),
                         "".join("\n\t<State>%s</State>" % name for name in names))
        self.assertEqual(text("xml_states", state=0x40000, indent="\n"), "")

    def test_spectra(self):
        self.assertEqual(self.value({"type": 13, "channel": 3, "spectrum": {"speed": 0, "coding": "phase",
                                                                             "lines": [[10, 0, 45.5]]}}, 13),
                         '\t\t\t<Value ID="0000000000000003">\n\t\t\t\t<Spectralline Frequency="10" Phase="45.5"/>'
                         '\n\t\t\t</Value>\n')
        self.assertEqual(self.value({"type": 13, "spectrum": {"speed": 1500, "coding": "mp", "lines": [[0.1, 1, 90]]}},
                                    13, block_form=True),
                         '\t\t<Value Time="1979-12-30T00:00:00Z">\n\t\t\t<Speed>1500</Speed>\n\t\t\t'
                         '<Spectralline Frequency="0.1" Magnitude="1" Phase="90"/>\n\t\t</Value>\n')
        self.assertIn('<Spectralline Frequency="2" Magnitude="0.25"/>',
                      self.value({"type": 13, "spectrum": {"coding": "mag", "lines": [[2, 0.25, 9]]}}, 13))

    def test_configs(self):
        rows = [{"id": 1, "name": "B", "value_type": 1, "comment": "", "location": ""},
                {"id": -1, "name": "a&b", "unit": "K", "comment": "x\ny", "location": "<l>", "value_type": 3,
                 "range_min": 0, "range_max": 100},
                {"id": 2, "name": "S", "value_type": 7, "range_min": 5},
                {"id": 3, "name": "D", "value_type": 4, "range_min": 0.1, "range_max": -1e300}]
        expected = ['\t\t<Config ID="0000000000000001" Name="B" Unit="" DefaultType="Boolean"/>\n',
                    '\t\t<Config ID="ffffffffffffffff" Name="a&amp;b" Unit="K" Comment="x&#10;y" Location="&lt;l&gt;" '
                    'DefaultType="Float" MinValue="0" MaxValue="100"/>\n',
                    '\t\t<Config ID="0000000000000002" Name="S" Unit="" DefaultType="String"/>\n',
                    '\t\t<Config ID="0000000000000003" Name="D" Unit="" DefaultType="Float" MinValue="0.1" '
                    'MaxValue="-1e+300"/>\n']
        self.assertEqual(text("xml_configs", rows=rows), "".join(expected))
        self.assertEqual(text("xml_config", rows=rows, index=1), expected[1])
        self.assertEqual(text("xml_config", rows=rows, index=4), "")

    def test_lines(self):
        begin = '\t\t<Measurement Time="2024-03-05T14:07:09Z">\n'
        rows = [{"id": 1, "value_type": 3, "current": {"type": 3, "channel": 1, "number": 1.75},
                 "mean": {"type": 3, "kind": 2, "channel": 1, "number": 1.5},
                 "max": {"type": 4, "kind": 4, "channel": 1, "number": 2.0}},
                {"id": 2, "value_type": 3}]
        self.assertEqual(text("xml_line", settings={"MinMaxValues": True, "MeanValue": True}, rows=rows,
                              time=T_WHOLE - 1),
                         begin + '\t\t\t<Value ID="0000000000000001" Kind="Avg">\n\t\t\t\t<Scalar>1.5</Scalar>'
                         '\n\t\t\t</Value>\n\t\t\t<Value ID="0000000000000001" Kind="Min">\n\t\t\t\t'
                         '<Scalar>1.75</Scalar>\n\t\t\t</Value>\n\t\t\t<Value ID="0000000000000001" Type="Float" '
                         'Kind="Max">\n\t\t\t\t<Scalar>2</Scalar>\n\t\t\t</Value>\n\t\t</Measurement>\n')
        self.assertEqual(text("xml_line", settings={"MinMaxValues": True, "ModeAdaptive": True, "ValueState": True},
                              rows=rows, time=T_WHOLE),
                         begin + '\t\t\t<Value ID="0000000000000001">\n\t\t\t\t<Scalar>1.75</Scalar>'
                         '\n\t\t\t</Value>\n\t\t</Measurement>\n')
        self.assertEqual(text("xml_line", settings={"OnlyChanges": True, "ModeAdaptive": True}, rows=rows,
                              time=T_WHOLE), begin + "\t\t</Measurement>\n")

    def test_xml_text_and_time(self):
        rows = [("a&b", "a&amp;b"), ("x\r\ny", "x&#13;&#10;y"), ("\x7f\x1f", "&#127;\ufffd"), ("\uffff", "\ufffd"),
                ("\u00e4\u00b0", "\u00e4\u00b0")]
        for value, expected in rows:
            self.assertEqual(text("xml_text", text=value), expected)
        self.assertEqual(text("xml_text", text={"hex": "41c3"}), "A\ufffd")
        self.assertEqual(text("xml_time", time={"ns": T_WHOLE, "zone": -330}), "2024-03-05T08:37:09-05:30")
        self.assertEqual(text("xml_time", time={"ns": T, "valid": False}), "")
        self.assertEqual(text("xml_time", time=-30 * S), "-PT30S")

    def test_document_reads_back(self):
        rows = [{"id": 5, "name": 'n"&<\x01>', "unit": "\u00b0C", "comment": "c\nd", "value_type": 3}]
        document = "".join([
            text("xml_header", settings={}, source_name="s&.hds", begin=JANUARY, end=JULY, install_dir="/o&p/"),
            text("xml_data_begin"), text("xml_configs", rows=rows),
            text("xml_measurement_begin", settings={}, time=JANUARY - 1),
            self.value({"type": 3, "channel": 5, "number": 2.5, "state": 0x200}, value_state=True),
            self.value({"type": 7, "channel": 5, "text": "t\x02<&>"}, value_state=True),
            text("xml_measurement_end"), text("xml_data_end"), text("xml_export_end")])
        root = ElementTree.fromstring(document.encode("utf-8"))
        config = root.find("Data/Config")
        self.assertEqual(config.get("Name"), 'n"&<\ufffd>')
        self.assertEqual(config.get("Comment"), "c\nd")
        self.assertEqual(config.get("Unit"), "\u00b0C")
        values = root.findall("Data/Measurement/Value")
        self.assertEqual(values[0].find("State").text, "Forced")
        self.assertIsNone(values[1].find("State"))
        self.assertEqual(values[1].find("Scalar").text, "t\ufffd<&>")
        self.assertEqual(root.find("Data/Measurement").get("Time"), "2024-01-15T12:00:00Z")


class CsvReadBackTest(unittest.TestCase):
    def test_python_csv_reads_every_text_back(self):
        names = ['a;b', 'q"uote', 'line\r\nbreak', '\u00e4\u00b0']
        rows = [{"id": i + 1, "name": name, "unit": name, "format": "%.2f"} for i, name in enumerate(names)]
        settings = {"type": "csv", "system_decimal": ",", "ValueState": True, "ModeAdaptive": True}
        header = text("file_header", settings=settings, system=DE, rows=rows, export_path='C:/"a";b.csv',
                      database_name="d.hds", range_start=T, range_end=T, now=T)
        columns = text("column_header", settings=settings, rows=rows)
        value_rows = [dict(r, current={"type": 7, "text": r["name"], "state": 0x2000}) for r in rows]
        line = text("value_row", settings=settings, system=DE, rows=value_rows, time=T)
        records = list(csv.reader(io.StringIO(header + columns + line, newline=""), delimiter=";"))
        self.assertEqual(records[0], ["Filename", 'C:/"a";b.csv'])
        self.assertEqual(records[2], ["Number of channels", "4"])
        self.assertEqual(records[11:15], [[name, name] for name in names])
        table = records[17:]
        self.assertEqual(table[0], ["Date", "Time"] + sum(([name, ""] for name in names), []))
        self.assertEqual(table[-1], ["05.03.2024", "14:07:09"] + sum(([name, "Offline"] for name in names), []))


class CommandLineTest(unittest.TestCase):
    def test_json_lines_and_array(self):
        cases = [{"name": "n", "kind": "number", "number": 2.5, "format": "%.1f",
                  "settings": {"DecimalSeparator": ","}},
                 {"name": "bad", "kind": "nothing"},
                 {"name": "t", "kind": "text", "key": "FILE_HEADER_END", "language": 2}]
        script = os.path.join(HERE, "text_export.py")
        for source in ("\n".join(json.dumps(c) for c in cases), json.dumps(cases)):
            out = subprocess.run([sys.executable, script], input=source.encode(), stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
            answers = [json.loads(line) for line in out.splitlines()]
            self.assertEqual([a["name"] for a in answers], ["n", "bad", "t"])
            self.assertEqual((answers[0]["text"], answers[0]["hex"]), ("2,5", "322c35"))
            self.assertIn("error", answers[1])
            self.assertEqual(answers[2]["text"], "Ende")


if __name__ == "__main__":
    unittest.main()
