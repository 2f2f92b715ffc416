#!/usr/bin/env python3
"""WAVE exports through the program itself: `morvane db.hds -w s.xml` against the driver's
export of the same database and settings, the frames reference and its header check; a
failing settings file exits 1 and keeps an older pair.

Usage: wave_program_test.py MORVANE TEXT_EXPORT_FIXTURE
TEXT_EXPORT_FIXTURE writes the matrix database ("wave"), its frames case ("wave-case") and the
driver's export ("wave-export"). Every run has no DISPLAY and its own HOME, XDG folders and
registry folder.
"""
import csv
import json
import os
import subprocess
import sys
import unittest

import program_test

MORVANE = FIXTURE = None
ORACLE = os.path.join(program_test.REPOSITORY, "tests", "oracles", "wave_frames.py")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WaveProgram(unittest.TestCase):
    setUp = program_test.ProgramTest.setUp
    tearDown = program_test.ProgramTest.tearDown
    registry = program_test.ProgramTest.registry

    def run_program(self, args):
        return program_test.ProgramTest.run_program(self, args, None, {"TZ": "UTC"})

    def path(self, name):
        return os.path.join(self.work, name)

    def fixture(self, *args):
        done = subprocess.run([FIXTURE] + list(args), capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode()

    def database(self):
        """plant.hds of the matrix; its first and last time, the program's range."""
        first, last = self.fixture("wave", self.path("plant")).split()
        return self.path("plant.hds"), int(first), int(last)

    def settings(self, name, parameter):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(f"<Settings><Parameter {parameter}><OrderList/></Parameter></Settings>")
        return path

    def check(self, wav):
        done = subprocess.run([sys.executable, ORACLE, "check", wav], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_every_type_writes_the_drivers_files_and_the_references_frames(self):
        hds, first, last = self.database()
        for kind, type_name in ((0, "float"), (1, "int16"), (2, "int32")):
            for normalization in (0, 3):
                with self.subTest(type=type_name, normalization=normalization):
                    s = self.settings("s.xml", f'SampleRate="50000" ExportType="{kind}" '
                                               f'Normalization="{normalization}"')
                    run = self.run_program([hds, "-w", s])
                    self.assertEqual(run.code, 0, run.err)
                    wav, description = self.path("plant.wav"), self.path("plant.csv")
                    self.check(wav)
                    driver = os.path.join(self.root, "driver.wav")
                    self.fixture("wave-export", hds, s, driver)
                    self.assertEqual(read(wav), read(driver), "the WAVE file is the driver's")
                    self.assertEqual(read(description), read(os.path.join(self.root, "driver.csv")))
                    case = os.path.join(self.root, "case.json")
                    with open(case, "w") as f:
                        f.write(self.fixture("wave-case", str(kind), str(normalization), str(first), str(last)))
                    expected = os.path.join(self.root, "expected.wav")
                    done = subprocess.run([sys.executable, ORACLE, "frames", case, "--wav", expected, "--no-frames"],
                                          capture_output=True, timeout=300)
                    self.assertEqual(done.returncode, 0, done.stdout)
                    self.assertEqual(json.loads(done.stdout)["warnings"], [])
                    self.assertEqual(read(wav), read(expected), "the frames are the reference's")
                    with open(description, encoding="utf-8", newline="") as f:
                        rows = list(csv.reader(f, delimiter=";"))
                    self.assertEqual(rows[2][:2], [type_name, "scope (per channel)" if normalization == 0
                                                   else "none"])
                    self.assertEqual([r[0] for r in rows[5:]], ['a "b"; c', "Gerät °C", "Mic1"])
        self.assertFalse([n for n in os.listdir(self.work) if n.startswith(".")], "no working file left")

    def test_a_failing_settings_file_exits_1_and_keeps_the_older_pair(self):
        hds, _, _ = self.database()
        run = self.run_program([hds, "-w", self.settings("s.xml", 'ExportType="1" Normalization="0"')])
        self.assertEqual(run.code, 0, run.err)
        wav, description = read(self.path("plant.wav")), read(self.path("plant.csv"))
        for parameter in ('SampleRate="0"', 'SampleRate="-5"', 'SampleRate="2000000000"',
                          'SampleRate="1000000000" ExportType="0"'):
            with self.subTest(parameter=parameter):
                run = self.run_program([hds, "-w", self.settings("bad.xml", parameter)])
                self.assertEqual(run.code, 1, run.err)
                self.assertIn("Not all files could be converted correctly.", run.err)
                self.assertEqual(read(self.path("plant.wav")), wav)
                self.assertEqual(read(self.path("plant.csv")), description)
                self.assertEqual(sorted(os.listdir(self.work)), ["plant.csv", "plant.hds", "plant.wav"])


if __name__ == "__main__":
    MORVANE = program_test.MORVANE = os.path.abspath(sys.argv.pop(1))
    FIXTURE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
