#!/usr/bin/env python3
"""Ring-data sources end to end: the generator's sets converted by the program (headless) and, over
chosen ranges, by ConvertRingData in process; each database read back and compared with the
oracle's answer (tests/oracles/ring_expected.py).

Usage: ring_test.py MORVANE RING_TOOL DEVICE_CONFIG_GEN
RING_FLIPS (environment): how many seeded single-bit flips to run (default 10; under RING_CAMPAIGN, the
Slow run, 250 at full size and 40 bounded; 1000 by hand). RING_FLIP_SHARD "k/n": only the flips whose
number leaves k divided by n (the Slow run's shards side by side).
RING_TOOL converts in process over a range and reads a database back (tests/Morvane/Programs).
Every program run has no display variable (headless_env) and its own HOME, XDG folders and registry folder.
"""
import json
import math
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from campaign_size import campaign_count  # noqa: E402
from headless_env import headless_environment  # noqa: E402
from held_stderr import one_write_pipe, signal_taken  # noqa: E402

MORVANE = RING_TOOL = CONFIG_GEN = None
FLIPS = int(os.environ.get("RING_FLIPS", campaign_count(250, 40) if "RING_CAMPAIGN" in os.environ else 10))
SHARD, SHARDS = (int(n) for n in os.environ.get("RING_FLIP_SHARD", "0/1").split("/"))
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(TESTS, "generators", "ring_set.py")
ORACLE = os.path.join(TESTS, "oracles", "ring_expected.py")
HDBCHECK = os.path.join(TESTS, "oracles", "hdbcheck.py")
CLOSING = 0x40000010
SETS = None  # (folder, sets.json) made once


def generate(folder, *mode, options=()):
    subprocess.run([sys.executable, GENERATOR] + list(mode) + [folder, "--config-gen", CONFIG_GEN, "--seed", "1"] +
                   list(options), check=True, capture_output=True, timeout=300)
    with open(os.path.join(folder, "sets.json")) as f:
        return json.load(f)


def expected(description, bound_from="min", bound_to="max"):
    done = subprocess.run([sys.executable, ORACLE, description, "--from", bound_from, "--to", bound_to],
                          check=True, capture_output=True, timeout=300)
    return json.loads(done.stdout)


def read_back(path, channels=()):
    done = subprocess.run([RING_TOOL, "readback", path] + list(channels), capture_output=True, timeout=300)
    answer = json.loads(done.stdout)
    answer["code"] = done.returncode
    return answer


def stored(values):
    """What the database keeps of the values it received for one channel: one value per time
    stamp, the last one received, in time order."""
    by_time = {}
    for value in values:
        by_time[int(value["time"]["ns"])] = value
    return [by_time[t] for t in sorted(by_time)]


def float_close(got, bits_hex):
    want = struct.unpack(">f", int(bits_hex, 16).to_bytes(4, "big"))[0]
    if math.isnan(want):
        return math.isnan(got)
    step = abs(want) * 2.0 ** -23 + 1e-45
    return abs(got - want) <= step


def payload_differs(got, want):
    """Why a read-back value's payload differs from the oracle's value, or None."""
    kind = want["type"]
    number = float(got["number"])
    if kind == 1:
        return None if bool(number) == bool(want["value"]) else "bool"
    if kind == 2:
        return None if got["text"] == want["value"] else "integer"
    if kind == 3:
        if "bits" in want:
            return None if float_close(number, want["bits"]) else "float"
        sample = want["value"]["compact"] if want["value"]["compact"] is not None else want["value"]["plain"]
        return None if abs(number - sample) <= abs(sample) * 2.0 ** -23 + 1e-30 else "block sample"
    if kind == 4:
        want_value = struct.unpack(">d", int(want["bits"], 16).to_bytes(8, "big"))[0]
        return None if number == want_value or (math.isnan(number) and math.isnan(want_value)) else "double"
    if kind in (7, 16):
        return None if got["text"] == bytes.fromhex(want["utf8"]).decode("utf-8", "replace") else "text"
    if kind in (12, 14):
        same = got.get("count") == want["count"] and got.get("duration") == want["duration"]
        return None if same else "block"
    return None


def compare(test, back, answer):
    """Every value the database keeps of the oracle's, once, in order per channel, equal in time,
    type, state and payload; a channel may hold one closing value beside them."""
    want = {channel: stored(values) for channel, values in answer["values"].items() if values}
    test.assertTrue(back["opened"])
    test.assertEqual(back["result"], 0)
    if not want:
        test.assertEqual(back["values"], [])
        return
    test.assertEqual(back["code"], 0, "read-back failed")
    got = {}
    for value in back["values"]:
        got.setdefault(value["channel"], []).append(value)
    test.assertEqual(sorted(got), sorted(want))
    for channel, values in want.items():
        read = got[channel]
        if len(read) == len(values) + 1:
            # The closing value follows the last value stored before the storage ended, which is
            # not the latest when a value lies far ahead.
            closing = [n for n, v in enumerate(read) if int(v["state"], 16) & CLOSING == CLOSING]
            test.assertTrue(closing, channel)
            read = read[:closing[-1]] + read[closing[-1] + 1:]
        test.assertEqual(len(read), len(values), channel)
        for n, (g, w) in enumerate(zip(read, values)):
            where = f"{channel} #{n} {w.get('file')}@{w.get('offset')}"
            test.assertEqual(g["ns"], w["time"]["ns"], where)
            test.assertEqual(g["type"], w["type"], where)
            test.assertEqual(int(g["state"], 16) & ~1, int(w["state"], 16) & ~1, where)
            test.assertIsNone(payload_differs(g, w), where)


MIN_TIME = "315792000000000000"

def check_configs(test, path, answer, at=MIN_TIME):
    """The configuration in force at the range start, per channel, is the merged one the oracle
    picks (by name)."""
    done = subprocess.run([RING_TOOL, "configs", path, at], capture_output=True, timeout=300)
    got = json.loads(done.stdout)
    want = {channel[-8:]: config["expected"]["name"] for channel, config in answer["configs"].items()
            if config.get("expected")}
    test.assertEqual(got, want)


def channels_of(answer):
    return [channel for channel, values in answer["values"].items() if values]


class RingData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global SETS
        cls.root = tempfile.mkdtemp()
        cls.sets_folder = os.path.join(cls.root, "sets")
        SETS = generate(cls.sets_folder)
        cls.sets = {s["name"]: s for s in SETS["sets"]}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(dir=self.root)
        self.reg = os.path.join(self.home, "reg")
        os.makedirs(self.reg)
        # The install folder holds a stand-in for the measurement software that notes its arguments
        # and the signals it was started with ignored.
        self.install = os.path.join(self.home, "install")
        os.makedirs(self.install)
        self.started = os.path.join(self.home, "started.txt")
        with open(os.path.join(self.install, "Ostrivo"), "w") as f:
            f.write(f'#!/bin/sh\ngrep SigIgn /proc/$$/status > "{self.started}.signals"\n'
                    f'printf "%s\\n" "$@" > "{self.started}.part" && mv "{self.started}.part" "{self.started}"\n')
        os.chmod(os.path.join(self.install, "Ostrivo"), 0o755)
        with open(os.path.join(self.reg, "registry.ini"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n"
                    f"InstallDir={self.install}/\n")

    def description(self, name):
        return os.path.join(self.sets_folder, self.sets[name]["description"])

    def environment(self):
        env = headless_environment()
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_STATE_HOME=os.path.join(self.home, "state"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"), KELDRUN_REGISTRY_DIR=self.reg)
        return env

    def run_program(self, args):
        """(exit code, log); the run's stderr stays in self.err."""
        done = subprocess.run([MORVANE] + args, cwd=self.home, env=self.environment(), capture_output=True,
                              timeout=300)
        self.err = done.stderr.decode(errors="replace")
        return done.returncode, self.log()

    def log(self):
        for folder, _, names in os.walk(self.home):
            if "Morvane.000.log" in names:
                with open(os.path.join(folder, "Morvane.000.log"), encoding="utf-8", errors="replace") as f:
                    return f.read()
        return ""

    def check_file(self, path):
        args = ["--database", path] if path.endswith(".hdd") else [path]
        done = subprocess.run([sys.executable, HDBCHECK] + args, capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout.decode()[-2000:] + done.stderr.decode()[-2000:])

    def summary(self, log, description):
        found = re.findall(r"'" + re.escape(description) + r"' (complete|incomplete): (.*)", log)
        self.assertEqual(len(found), 1, log[-3000:])
        return found[0]

    def check_summary(self, text, counts):
        numbers = {}
        for key, label in (("found", "files found"), ("registered", "registered"), ("refused", "refused"),
                           ("superseded", "superseded"), ("read", "read"), ("entries", "entries"),
                           ("in_range", "values in range"), ("carried", "carried"), ("dropped", "dropped"),
                           ("outside", "outside"), ("channels", "channels"),
                           ("configurations", "configurations")):
            match = re.search(r"(?:^|[,;] )" + label + r" (\d+)", text)
            self.assertIsNotNone(match, label + " in " + text)
            numbers[key] = int(match.group(1))
            self.assertEqual(numbers[key], counts[key], f"{label}: {text}")

    # ---- the program, the whole range ----

    def converted(self, kind, names=None):
        """Each set of the kind (or of the names) converted by the program over the whole range,
        inside its subtest: (description, the oracle's answer, destination, exit code, log)."""
        for name, info in self.sets.items():
            if info["kind"] != kind or (names is not None and name not in names):
                continue
            with self.subTest(set=name):
                description = self.description(name)
                dest = os.path.join(self.home, name + ".hds")
                code, log = self.run_program([description, "-d", dest])
                yield description, expected(description), dest, code, log

    def test_good_sets_into_hds(self):
        for description, answer, dest, code, log in self.converted("good"):
            self.assertEqual(code, answer["outcome"]["exit"], log[-3000:])
            self.assertNotRegex(log, r"\[Error")
            state, text = self.summary(log, description)
            self.assertEqual(state, "complete")
            self.check_summary(text, answer["counts"])
            self.check_file(dest)
            compare(self, read_back(dest, channels_of(answer)), answer)
            check_configs(self, dest, answer)

    def test_superseded_files_are_counted_once_on_stderr(self):
        """Files that another file of the set supersedes are not read: one Warning says how many,
        in the run's language; a set without such files says nothing of them."""
        texts = {"1": "Warning: {} of the {} ring files of '{}' are not read: each is superseded by a file of the "
                      "same start and tag that ends later or is not smaller.",
                 "2": "Warnung: {} der {} Ringdateien von '{}' werden nicht gelesen: jede wird von einer Datei mit "
                      "gleichem Beginn und gleicher Kennung abgelöst, die später endet oder nicht kleiner ist."}
        for name, language in (("supersede", "1"), ("main-be", "1"), ("main-be", "2"), ("scalar-be", "1")):
            with self.subTest(set=name, language=language):
                description = self.description(name)
                counts = expected(description)["counts"]
                code, log = self.run_program([description, "-d", os.path.join(self.home, name + language + ".hds"),
                                              "-l", language])
                self.assertEqual(code, 0, self.err)
                said = [line for line in self.err.splitlines() if "superseded" in line or "abgelöst" in line]
                if counts["superseded"] == 0:
                    self.assertEqual(said, [], self.err)
                    continue
                self.assertEqual(said, [texts[language].format(counts["superseded"], counts["registered"],
                                                               description)], self.err)

    def test_midnight_into_hdd_and_twins_identical(self):
        backs = {}
        for name in ("main-be", "main-le"):
            description = self.description(name)
            dest = os.path.join(self.home, name + ".hdd")
            code, log = self.run_program([description, "-d", dest])
            self.assertEqual(code, 0, log[-3000:])
            self.check_file(dest)
            answer = expected(description)
            backs[name] = read_back(dest, channels_of(answer))
            compare(self, backs[name], answer)
            check_configs(self, dest, answer)
        self.assertEqual(backs["main-be"]["values"], backs["main-le"]["values"])

    def test_damaged_sets(self):
        for description, answer, dest, code, log in self.converted("damaged"):
            self.assertEqual(code, 1, log[-3000:])
            self.assertRegex(log, r"\[Error")
            self.assertEqual(os.path.exists(dest), answer["outcome"]["database"], log[-3000:])
            if not answer["outcome"]["database"]:
                continue
            self.assertIn(f"Destination '{dest}' holds only part of the data of '{description}'.", log)
            state, text = self.summary(log, description)
            self.assertEqual(state, "incomplete")
            self.check_file(dest)
            # What was stored before the failure stays: the good files' values, those met before
            # a cut entry.
            compare(self, read_back(dest, channels_of(answer)), answer)

    def test_dialog_defaults_headless(self):
        description = self.description("main-be")
        code, log = self.run_program([description, "-r", "-f", "-d", os.path.join(self.home, "x.hds")])
        self.assertEqual(code, 0, log[-3000:])
        made = [os.path.join(folder, n) for folder, _, names in os.walk(self.home) for n in names
                if n.endswith(".hds")]
        self.assertEqual(len(made), 1, made)
        self.assertTrue(os.path.basename(made[0]).startswith("Kessel-"), made)
        self.assertIn(made[0], log)
        answer = expected(description)
        compare(self, read_back(made[0], channels_of(answer)), answer)

    def bulk(self, *options):
        """The generator's bulk set with `options`, in this test's folder: its description."""
        subprocess.run([sys.executable, GENERATOR, "bulk", self.home, "--config-gen", CONFIG_GEN, "--seed", "1"] +
                       list(options), check=True, capture_output=True, timeout=300)
        return os.path.join(self.home, "bulk", "bulk.ExternalDataStorage-xml")

    def assert_stopped_where_the_reading_ended(self, lines, description, dest, files):
        """A run stopped by SIGTERM with files left unread: its message, the destination named as
        incomplete, and the steps after the reading (configurations, closing) at the share of the
        files read, not 100 %. Answers how many files were read."""
        output = "\n".join(lines)
        self.assertIn("The conversion was stopped by SIGTERM.", output)
        # Files left unread make the conversion incomplete, whether the stop met a file in its
        # middle or came between two files.
        self.assertIn("Destination '%s' holds only part of the data of '%s'." % (dest, description), output)
        progress = [(int(m.group(1)), m.group(2)) for m in (re.fullmatch(r"(\d+) % (.*)", line) for line in lines) if m]
        read = len({label for _, label in progress if label.endswith(".ring")})
        self.assertLess(read, files, "the stop came before the last file")
        reached = read * 100 // files
        after = [(position, label) for position, label in progress
                 if label in ("Read channel configuration", "Close HDS/HDD file", "-")]
        self.assertEqual(after, [(reached, "Read channel configuration"), (reached, "Close HDS/HDD file"),
                                 (reached, "-")], output)
        return read

    def test_a_stopped_conversion_keeps_its_progress_where_the_reading_ended(self):
        """SIGTERM while the second of 40 ring files is read: the reading ends after the file in
        hand, and the steps after it (configurations, closing) show the files read, not 100 %."""
        files = 40
        description = self.bulk("--values", "400000", "--files", str(files), "--channels", "10")
        dest = os.path.join(self.home, "stopped.hds")
        process = subprocess.Popen([MORVANE, description, "-d", dest], cwd=self.home, env=self.environment(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        lines = []
        sent = False
        # A line per progress step and per message: far fewer than the bound.
        for _ in range(10000):
            line = process.stderr.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if not sent and re.search(r"_IDX-00000002_.*\.ring$", line):
                process.send_signal(signal.SIGTERM)
                sent = True
        process.stderr.close()
        self.assertEqual(process.wait(timeout=120), 1, "\n".join(lines))
        self.assert_stopped_where_the_reading_ended(lines, description, dest, files)

    def test_a_stop_between_two_ring_files_leaves_the_conversion_incomplete(self):
        """The first of three files ends with two entries too long to be read, a Warning each on
        stderr, which is held (tests/support/held_stderr.py): once the first Warning waits unread,
        the run has taken the file's last value and cannot get past the second Warning, so SIGTERM
        comes after the file's values and before the next file. No value is left to meet the stop:
        the loop over the files ends the reading, and the files it leaves make the conversion
        incomplete."""
        files = 3
        description = self.bulk("--values", "30", "--files", str(files), "--channels", "3", "--skipped-tail", "2")
        dest = os.path.join(self.home, "stopped.hds")
        held, stderr = one_write_pipe()
        try:
            process = subprocess.Popen([MORVANE, description, "-d", dest], cwd=self.home, env=self.environment(),
                                       stdout=subprocess.DEVNULL, stderr=stderr)
        finally:
            os.close(stderr)
        written = []
        try:
            # A write per progress step and per message: far fewer than the bound.
            for _ in range(1000):
                written.append(os.read(held, 65536))
                self.assertTrue(written[-1], "the run ended after " + repr(b"".join(written)))
                if re.search(rb"_IDX-00000001_.*\.ring\n", written[-1]):
                    break
            else:
                self.fail("the first file's progress line never came")
            ready, _, _ = select.select([held], [], [], 120)
            self.assertEqual(ready, [held], "the first file's first Warning came")
            process.send_signal(signal.SIGTERM)
            for _ in range(3000):
                if signal_taken(process.pid, signal.SIGTERM):
                    break
                time.sleep(0.01)
            else:
                self.fail("the signal was not taken")
            for _ in range(1000):
                written.append(os.read(held, 65536))
                if not written[-1]:
                    break
        finally:
            os.close(held)
            code = process.wait(timeout=120)
        lines = b"".join(written).decode(errors="replace").splitlines()
        self.assertEqual(code, 1, "\n".join(lines))
        # The registration's scan skips the two entries too; the reading's Warnings follow the
        # first file's progress line.
        first = next(n for n, line in enumerate(lines) if re.fullmatch(r"\d+ % .*_IDX-00000001_.*\.ring", line))
        self.assertEqual([line.endswith("was skipped.") for line in lines[first + 1:first + 3]], [True, True],
                         "\n".join(lines))
        self.assertEqual(self.assert_stopped_where_the_reading_ended(lines, description, dest, files), 1)
        state, text = self.summary(self.log(), description)
        self.assertEqual(state, "incomplete")
        self.assertRegex(text, r", read 1;")

    def started_with(self):
        """The arguments the stand-in was started with, waited for a bounded number of looks."""
        for _ in range(100):
            if os.path.exists(self.started):
                with open(self.started) as f:
                    return f.read().splitlines()
            time.sleep(0.1)
        return None

    def test_measurement_software_after_success_only(self):
        dest = os.path.join(self.home, "z.hds")
        code, log = self.run_program([self.description("scalar-be"), "-z", "-d", dest])
        self.assertEqual(code, 0, log[-3000:])
        self.assertEqual(self.started_with(), ["d=" + dest])
        # What the program ignores for its own writes (SIGPIPE, SIGXFSZ) the started program does not.
        with open(self.started + ".signals") as f:
            ignored = int(f.read().split(":")[1], 16)
        self.assertEqual(ignored & (1 << (signal.SIGPIPE - 1) | 1 << (signal.SIGXFSZ - 1)), 0, hex(ignored))
        os.remove(self.started)
        code, log = self.run_program([self.description("cut-payload"), "-z", "-d", dest])
        self.assertEqual(code, 1)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(self.started))

    def test_block_coding_follows_compress_block_values(self):
        description = self.description("main-be")
        answer = expected(description)
        codings = {}
        for flag in ("compact", "plain"):
            dest = os.path.join(self.home, f"coding-{flag}.hds")
            done = subprocess.run([RING_TOOL, "convert", description, dest, "min", "max", flag],
                                  capture_output=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
            back = read_back(dest, channels_of(answer))
            codings[flag] = {v["coding"] for v in back["values"] if v["type"] == 12}
        self.assertEqual(codings, {"compact": {10}, "plain": {7}})

    def test_tiny_cache_stays_equal(self):
        description = self.description("main-be")
        answer = expected(description)
        dest = os.path.join(self.home, "tiny-cache.hds")
        done = subprocess.run([RING_TOOL, "convert", description, dest, "min", "max", "compact", "1"],
                              capture_output=True, timeout=300)
        log = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, log[-3000:])
        # How often it waited depends on the engine's threads; what it stored must not.
        self.assertRegex(self.summary(log, description)[1], r"full waits \d+")
        compare(self, read_back(dest, channels_of(answer)), answer)

    # ---- single-bit flips over scalar-entry sets ----

    def test_flips(self):
        folder = os.path.join(self.root, "flips")
        flips = generate(folder, "flips", options=("--count", str(FLIPS)))
        for number, info in enumerate(flips["sets"]):
            if number % SHARDS != SHARD:
                continue
            with self.subTest(flip=info["name"], at=info["flip"]):
                description = os.path.join(folder, info["description"])
                answer = expected(description)
                dest = os.path.join(self.home, info["name"] + ".hds")
                code, log = self.run_program([description, "-d", dest])
                self.assertEqual(code, answer["outcome"]["exit"], log[-3000:])
                if code != 0:
                    self.assertRegex(log, r"\[Error")
                if os.path.exists(dest):
                    self.check_file(dest)
                if code == 0:
                    compare(self, read_back(dest, channels_of(answer)), answer)
                if os.path.exists(dest):
                    os.remove(dest)

    # ---- in process, chosen ranges ----

    def test_chosen_ranges_in_process(self):
        for name, info in self.sets.items():
            if info["kind"] != "good":
                continue
            description = self.description(name)
            for bounds in info["ranges"]:
                with self.subTest(set=name, range=bounds["name"]):
                    answer = expected(description, bounds["from"], bounds["to"])
                    dest = os.path.join(self.home, f"{name}-{bounds['name']}.hds")
                    done = subprocess.run([RING_TOOL, "convert", description, dest, bounds["from"], bounds["to"]],
                                          capture_output=True, timeout=300)
                    log = done.stderr.decode(errors="replace")
                    self.assertEqual(done.returncode, answer["outcome"]["exit"], log[-3000:])
                    self.check_summary(self.summary(log, description)[1], answer["counts"])
                    self.check_file(dest)
                    compare(self, read_back(dest, channels_of(answer)), answer)
                    check_configs(self, dest, answer, bounds["from"])


if __name__ == "__main__":
    MORVANE, RING_TOOL, CONFIG_GEN = (os.path.abspath(p) for p in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main(verbosity=2)
