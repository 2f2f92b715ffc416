#!/usr/bin/env python3
"""Years of ring day files into one multi-part database: the program converts them headless, one
data part a day, and every value comes back through the engine's read path (ring_tool values),
in order, none lost or twice.

Usage: day_parts_program_test.py MORVANE RING_TOOL DEVICE_CONFIG_GEN
Every program run has no display variable (headless_env) and its own HOME, XDG folders and registry folder.
"""
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from headless_env import headless_environment  # noqa: E402

MORVANE = RING_TOOL = CONFIG_GEN = None
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(TESTS, "generators", "ring_set.py")
CLOSING = 0x40000010
# Four years of days, ten float channels, a value every ten minutes: 2,108,160 values in 1,464
# parts, which the directory lists in six frames of 254.
DAYS, CHANNELS, INTERVAL = 1464, 10, 600


def make_days(folder, days, channels, interval):
    subprocess.run([sys.executable, GENERATOR, "days", folder, "--config-gen", CONFIG_GEN, "--files", str(days),
                    "--channels", str(channels), "--interval", str(interval), "--seed", "1"],
                   check=True, capture_output=True, timeout=600)
    return (os.path.join(folder, "days", "days.ExternalDataStorage-xml"), os.path.join(folder, "days", "values.txt"))


class DayParts(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.reg = os.path.join(self.home, "reg")
        os.makedirs(self.reg)
        # Program folders under the home: the log lands in its data folder.
        with open(os.path.join(self.reg, "registry.ini"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def run_program(self, args):
        env = headless_environment()
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_STATE_HOME=os.path.join(self.home, "state"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), KELDRUN_REGISTRY_DIR=self.reg)
        done = subprocess.run([MORVANE] + args, cwd=self.home, env=env, capture_output=True, text=True, timeout=900)
        return done.returncode, self.log()

    def log(self):
        path = os.path.join(self.home, "data", "Log", "Morvane.000.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def assert_read_back(self, database, expected_path):
        """The values ring_tool reads back, less one closing value per channel, are the lines of
        the generator's list, each channel's in its order."""
        done = subprocess.run([RING_TOOL, "values", database], capture_output=True, text=True, timeout=900)
        lines = done.stdout.splitlines()
        self.assertTrue(lines and lines[-1].startswith("end "), done.stderr[-2000:])
        self.assertEqual(lines[-1], "end 1 1 1 0 0", done.stderr[-2000:])
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        read = []
        closings = {}
        for line in lines[:-1]:
            channel, ns, state, number = line.split()
            if int(state, 16) & CLOSING == CLOSING:
                closings[channel] = closings.get(channel, 0) + 1
                continue
            read.append("%s %s %s" % (channel, ns, number))
        self.assertLessEqual(max(closings.values(), default=0), 1, closings)
        read.sort(key=lambda line: line.split(" ", 1)[0])
        with open(expected_path) as f:
            want = f.read().splitlines()
        self.assertEqual(len(read), len(want), "values read back")
        for n, (got, line) in enumerate(zip(read, want)):
            if got != line:
                self.fail("value %d: read %r, written %r" % (n, got, line))

    def test_four_years_of_day_parts_into_one_hdd(self):
        description, expected = make_days(os.path.join(self.home, "sets"), DAYS, CHANNELS, INTERVAL)
        database = os.path.join(self.home, "years.hdd")
        code, log = self.run_program([description, "-d", database])
        self.assertEqual(code, 0, log[-3000:])
        summary = re.findall(r"' complete: .*", log)
        self.assertEqual(len(summary), 1, log[-3000:])
        self.assertRegex(summary[0], r"\bentries %d\b" % (DAYS * CHANNELS * 86400 // INTERVAL))
        # A data part a day, beside the part of 1990 that holds the channel configurations.
        parts = {n for n in os.listdir(self.home) if n.endswith(".hdi")}
        first = datetime.date(2020, 9, 14)
        days = {"years.%s_00-00-00.hdi" % (first + datetime.timedelta(days=d)).isoformat() for d in range(DAYS)}
        self.assertEqual(parts, days | {"years.1990-01-01_00-00-00.hdi"})
        self.assert_read_back(database, expected)


if __name__ == "__main__":
    MORVANE, RING_TOOL, CONFIG_GEN = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
