#!/usr/bin/env python3
"""Equidistant CSV, text and XML exports through the program: where their lines end.

Usage: equidistant_program_test.py MORVANE TEXT_EXPORT_FIXTURE
TEXT_EXPORT_FIXTURE writes the databases ("times": float channels with values at given times, the
engine adding the stop of storage 1 ms after each channel's last). Each is exported on a table of grids from
0.5 s to a year: as CSV, text and XML, as TDM with the same Interval, and in Adaptive mode, whose
lines are the times of the range's values. The export range is the database's, from its first to
its last value. The lines run, across gaps, through the grid point that closes the interval
holding the range's last value: every value of the range lies in the interval (g - Interval, g] of
a written line at g, up to the range's last grid point the lines are the TDM export's rows, and
one line past the range's end closes the interval of the values after that point. Every run has
no DISPLAY and its own HOME, XDG folders and registry folder.
"""
import csv
import datetime
import json
import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import program_test

MORVANE = FIXTURE = None
REPOSITORY = program_test.REPOSITORY
ORIGIN = datetime.datetime(1979, 12, 30, tzinfo=datetime.timezone.utc)
SECOND = 10**9
MINUTE, HOUR, DAY = 60 * SECOND, 3600 * SECOND, 86400 * SECOND


def at(year, month, day, hour=0, minute=0, second=0, ns=0):
    """ns since the time origin of a UTC time."""
    since = datetime.datetime(year, month, day, hour, minute, second, tzinfo=datetime.timezone.utc) - ORIGIN
    return (since.days * 86400 + since.seconds) * SECOND + ns


# Two channels over a few hours: values, a gap of half an hour, values, the second channel
# ending earlier than the first, the last value off every grid of the table.
HOURS = ([at(2025, 1, 1, 1, 0, 0, 200_000_000), at(2025, 1, 1, 1, 0, 1, 300_000_000), at(2025, 1, 1, 1, 1),
          at(2025, 1, 1, 1, 31), at(2025, 1, 1, 1, 35)],
         [at(2025, 1, 1, 1, 0, 40, 700_000_000), at(2025, 1, 1, 1, 2, 30)])
# Values in 1995 and in 2025, thirty years of nothing between them; the second channel ends in 1995.
DECADES = ([at(1995, 6, 1, hour, 30) for hour in range(5)] + [at(2025, 1, 1, hour, 17) for hour in range(3)],
           [at(1995, 6, 1, 2, 45), at(1995, 6, 3, 12)])
# Two days with a gap of a day and a half, for the 13-minute grid.
DAYS = ([at(2025, 1, 1, 0, 3), at(2025, 1, 1, 0, 20), at(2025, 1, 1, 5, 7), at(2025, 1, 2, 17, 40),
         at(2025, 1, 3, 0, 7, 7)],)

# Interval text, its length, the database, the time base.
CASES = (
    ("PT0.5S", SECOND // 2, HOURS, "Absolute"),
    ("PT7S", 7 * SECOND, HOURS, "Absolute"),
    ("PT13M", 13 * MINUTE, DAYS, "Absolute"),
    ("PT5H", 5 * HOUR, DECADES, "Absolute"),
    ("PT7H", 7 * HOUR, DECADES, "Absolute"),
    ("PT25H", 25 * HOUR, DECADES, "Absolute"),
    ("P30D", 30 * DAY, DECADES, "Absolute"),
    ("P1Y", 365 * DAY, DECADES, "Absolute"),  # the reader's year: 365 days
    # Grid points counted from the export's begin (times from it are durations up to 3,650 days).
    ("PT7S", 7 * SECOND, HOURS, "Section"),
    ("PT13M", 13 * MINUTE, DAYS, "Section"),
)

FILE_TYPES = {"CSV": "db.csv", "ASCII": "db.txt", "XML": "db.xml"}
XML_TIME = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$")
DATE = re.compile(r"(\d\d)/(\d\d)/(\d\d)$")
CLOCK = re.compile(r"(\d+):(\d\d):(\d\d)\.(\d{3})$")


def xml_time(text):
    year, month, day, hour, minute, second, fraction, zone = XML_TIME.match(text).groups()
    ns = at(int(year), int(month), int(day), int(hour), int(minute), int(second))
    ns += int((fraction or "").ljust(9, "0"))
    if zone != "Z":
        ns -= (1 if zone[0] == "+" else -1) * (int(zone[1:3]) * HOUR + int(zone[4:6]) * MINUTE)
    return ns


def clock(text):
    hour, minute, second, ms = (int(part) for part in CLOCK.match(text).groups())
    return ((hour * 60 + minute) * 60 + second) * SECOND + ms * 10**6


# tdm_read.py gives times in ns since the Unix epoch.
UNIX_EPOCH = at(1970, 1, 1)


def ceil_grid(ns, interval):
    return -(-ns // interval) * interval


class EquidistantExports(unittest.TestCase):
    setUp = program_test.ProgramTest.setUp
    tearDown = program_test.ProgramTest.tearDown
    registry = program_test.ProgramTest.registry
    run_program = program_test.ProgramTest.run_program

    def assert_times(self, actual, expected, what):
        """Equal lists of times, a difference named by its first place (a diff of long lists takes minutes)."""
        if actual == expected:
            return
        k = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
        self.fail(f"{what}: {len(actual)} times, {len(expected)} expected; from index {k}: {actual[k:k + 3]} "
                  f"!= {expected[k:k + 3]}")

    def export(self, args, settings):
        with open(os.path.join(self.work, "s.xml"), "w") as f:
            f.write(settings)
        run = self.run_program(["db.hds"] + args, program=MORVANE, extra_env={"TZ": "UTC", "LC_ALL": "C"})
        self.assertEqual(run.code, 0, run.err)

    def text_export(self, file_type, interval, timebase):
        """The line times of the export, in ns since the time origin (Absolute) or since begin."""
        relative = timebase != "Absolute"
        self.export(["-a", "s.xml"], f'<ASCII><FileType>{file_type}</FileType><Parameter Mode="Equidistant" '
                    f'Interval="{interval}" Timebase="{timebase}"/><Format Timezone="UTC" TimeAccuracy="MilliSecond" '
                    f'SeparateSubSec="false" Date="{"false" if relative else "true"}"/></ASCII>')
        path = os.path.join(self.work, FILE_TYPES[file_type])
        if file_type == "XML":
            measurements = ET.parse(path).getroot().find("Data").findall("Measurement")
            if relative:
                return [self.duration(m.get("TimeRel")) for m in measurements]
            return [xml_time(m.get("Time")) for m in measurements]
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f, delimiter=";" if file_type == "CSV" else "\t"))
        if relative:
            return [clock(row[0]) for row in rows if row and CLOCK.match(row[0])]
        times = []
        for row in rows:
            date = DATE.match(row[0]) if row else None
            if date:
                month, day, year = (int(part) for part in date.groups())
                times.append(at(year + (1900 if year >= 70 else 2000), month, day) + clock(row[1]))
        return times

    def duration(self, text):
        match = re.fullmatch(r"P(?:(\d+)D)?T?(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?", text)
        self.assertTrue(match, text)
        days, hours, minutes, seconds = match.groups()
        whole, _, fraction = (seconds or "0").partition(".")
        return (((int(days or 0) * 24 + int(hours or 0)) * 60 + int(minutes or 0)) * 60 + int(whole)) * SECOND + \
            int(fraction.ljust(9, "0"))

    def range_and_values(self):
        """The export's range (the Adaptive XML header) and the times of its values (its lines)."""
        self.export(["-a", "s.xml"], '<ASCII><FileType>XML</FileType><Parameter Mode="Adaptive"/></ASCII>')
        root = ET.parse(os.path.join(self.work, "db.xml")).getroot()
        header = root.find("Header")
        values = [xml_time(m.get("Time")) for m in root.find("Data").findall("Measurement")]
        return xml_time(header.get("TimeBegin")), xml_time(header.get("TimeEnd")), values

    def tdm_rows(self, text, interval):
        """The times of the TDM export's rows: every channel's grid from its start time."""
        self.export(["-x", "s.xml", "-e", "db.tdm"],
                    f'<DIADEM><Parameter Mode="Equidistant" Interval="{text}"/></DIADEM>')
        done = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "oracles", "tdm_read.py"),
                               os.path.join(self.work, "db.tdm"), "--exact"], capture_output=True, timeout=300)
        read = json.loads(done.stdout)
        self.assertTrue(read["ok"], read)
        rows = set()
        for channel in read["groups"][0]["channels"]:
            attributes = {a["name"]: a for a in channel["attributes"]}
            start = attributes["wf_start_time"]["time"]["ns"] + UNIX_EPOCH
            rows.update(start + k * interval for k in range(channel["rows"]))
        return sorted(rows)

    def test_the_lines_run_through_the_interval_of_the_ranges_last_value(self):
        made = None
        for text, interval, database, timebase in CASES:
            if database is not made:
                if os.path.exists(os.path.join(self.work, "db.hds")):
                    os.remove(os.path.join(self.work, "db.hds"))
                done = subprocess.run([FIXTURE, "times", os.path.join(self.work, "db.hds")] +
                                      [",".join(str(ns) for ns in channel) for channel in database],
                                      capture_output=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stderr)
                made = database
                begin, end, values = self.range_and_values()
                # Every value of the fixture lies in the range; the engine's stop of storage adds one
                # to each channel 1 ms after its last, the range's last value.
                stops = {channel[-1] + 10**6 for channel in database}
                self.assertEqual(sorted(set(values)), sorted({ns for channel in database for ns in channel} | stops))
                self.assertEqual((values[0], values[-1]), (begin, end))
            origin = 0 if timebase == "Absolute" else begin
            first, last = begin - origin, end - origin
            last_grid = last // interval * interval
            # Every case's range ends between two grid points: its last value needs the line past the end.
            self.assertGreater(ceil_grid(last, interval), last_grid, text)
            # From the first grid point after begin (the line at begin is written only with StartValue).
            expected = list(range(first // interval * interval + interval, ceil_grid(last, interval) + 1, interval))
            tdm = self.tdm_rows(text, interval) if timebase == "Absolute" else None
            for file_type in FILE_TYPES:
                with self.subTest(interval=text, timebase=timebase, file_type=file_type):
                    lines = self.text_export(file_type, text, timebase)
                    self.assert_times(lines, expected, "lines")
                    written = set(lines) | {first}
                    outside = [ns for ns in values if ceil_grid(ns - origin, interval) not in written]
                    self.assertEqual(outside, [])
                    if tdm is not None:
                        self.assert_times([ns for ns in lines if ns <= last_grid], tdm, "lines against the TDM rows")

if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv.pop(1))
    FIXTURE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
