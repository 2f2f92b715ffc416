#!/usr/bin/env python3
"""Years of ring day files into one multi-part database: the program converts them headless, one
data part a day, and every value comes back through the engine's read path (ring_tool values),
in order, none lost or twice; also under the usual limit of 1,024 open descriptors, and under an
address-space limit that half a year of days fits.

Usage: day_parts_program_test.py MORVANE RING_TOOL DEVICE_CONFIG_GEN
Every program run has no display variable (headless_env) and its own HOME, XDG folders and registry folder.
"""
import datetime
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from headless_env import headless_environment  # noqa: E402

MORVANE = RING_TOOL = CONFIG_GEN = None
SANITIZED = bool(os.environ.get("MORVANE_SANITIZE"))
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(TESTS, "generators", "ring_set.py")
CLOSING = 0x40000010
# Four years of days, ten float channels, a value every ten minutes: 2,108,160 values in 1,464
# parts, which the directory lists in six frames of 254.
DAYS, CHANNELS, INTERVAL = 1464, 10, 600
HALF_YEAR = 183
SETS = None  # {days: (description, values list)}, made once


def make_days(folder, days, channels, interval):
    subprocess.run([sys.executable, GENERATOR, "days", folder, "--config-gen", CONFIG_GEN, "--files", str(days),
                    "--channels", str(channels), "--interval", str(interval), "--seed", "1"],
                   check=True, capture_output=True, timeout=600)
    return (os.path.join(folder, "days", "days.ExternalDataStorage-xml"), os.path.join(folder, "days", "values.txt"))


def limited(**limits):
    """A preexec function that sets the child's resource limits (soft and hard alike)."""
    def apply():
        for name, value in limits.items():
            resource.setrlimit(getattr(resource, name), (value, value))
    return apply


def peak_address_space(command, **kwargs):
    """The exit code of `command` and the peak of its address space (VmPeak, bytes), read from
    /proc until it ends."""
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    peak = 0
    while child.poll() is None:
        try:
            with open("/proc/%d/status" % child.pid) as f:
                found = re.search(r"^VmPeak:\s+(\d+) kB", f.read(), re.M)
            if found:
                peak = max(peak, int(found.group(1)) * 1024)
        except OSError:
            pass
        time.sleep(0.01)
    return child.returncode, peak


class DayParts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global SETS
        cls.root = tempfile.mkdtemp()
        SETS = {days: make_days(os.path.join(cls.root, "set-%d" % days), days, CHANNELS, INTERVAL)
                for days in (HALF_YEAR, DAYS)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.reg = os.path.join(self.home, "reg")
        os.makedirs(self.reg)
        # Program folders under the home: the log lands in its data folder.
        with open(os.path.join(self.reg, "registry.ini"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def environment(self):
        env = headless_environment()
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_STATE_HOME=os.path.join(self.home, "state"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), KELDRUN_REGISTRY_DIR=self.reg)
        return env

    def run_program(self, args, limits=None):
        done = subprocess.run([MORVANE] + args, cwd=self.home, env=self.environment(), capture_output=True,
                              text=True, timeout=900, preexec_fn=limits)
        return done.returncode, self.log()

    def log(self):
        path = os.path.join(self.home, "data", "Log", "Morvane.000.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def assert_read_back(self, database, expected_path, limits=None):
        """The values ring_tool reads back, less one closing value per channel, are the lines of
        the generator's list, each channel's in its order."""
        done = subprocess.run([RING_TOOL, "values", database], capture_output=True, text=True, timeout=900,
                              preexec_fn=limits)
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

    def convert_and_read_back(self, limits=None):
        description, expected = SETS[DAYS]
        database = os.path.join(self.home, "years.hdd")
        code, log = self.run_program([description, "-d", database], limits)
        self.assertEqual(code, 0, log[-3000:])
        summary = re.findall(r"' complete: .*", log)
        self.assertEqual(len(summary), 1, log[-3000:])
        self.assertRegex(summary[0], r"\bentries %d\b" % (DAYS * CHANNELS * 86400 // INTERVAL))
        # A data part a day, beside the part of 1990 that holds the channel configurations.
        parts = {n for n in os.listdir(self.home) if n.endswith(".hdi")}
        first = datetime.date(2020, 9, 14)
        days = {"years.%s_00-00-00.hdi" % (first + datetime.timedelta(days=d)).isoformat() for d in range(DAYS)}
        self.assertEqual(parts, days | {"years.1990-01-01_00-00-00.hdi"})
        return database, expected

    def test_four_years_of_day_parts_into_one_hdd(self):
        database, expected = self.convert_and_read_back()
        self.assert_read_back(database, expected)

    @unittest.skipIf(SANITIZED, "a sanitizer's runtime needs descriptors of its own to check the program")
    def test_four_years_under_the_usual_descriptor_limit(self):
        """Soft and hard limit 1,024: three files a part would need 4,392 descriptors; the parts
        that are done are closed as the limit nears, and opened again to be read."""
        limits = limited(RLIMIT_NOFILE=1024)
        database, expected = self.convert_and_read_back(limits)
        self.assert_read_back(database, expected, limits)

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory needs terabytes of address space")
    def test_four_years_in_the_address_space_of_half_a_year(self):
        """The address space the half-year run takes, with a margin, is enough for four years:
        what the parts hold does not grow with their number."""
        os.makedirs(os.path.join(self.home, "half"))
        code, peak = peak_address_space(
            [MORVANE, SETS[HALF_YEAR][0], "-d", os.path.join(self.home, "half", "half.hdd")], cwd=self.home,
            env=self.environment())
        self.assertEqual(code, 0, self.log()[-3000:])
        self.assertGreater(peak, 0)
        shutil.rmtree(os.path.join(self.home, "data", "Log"))
        database, expected = self.convert_and_read_back(limited(RLIMIT_AS=peak * 13 // 10))
        self.assert_read_back(database, expected)


if __name__ == "__main__":
    MORVANE, RING_TOOL, CONFIG_GEN = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
