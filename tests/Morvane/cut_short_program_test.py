#!/usr/bin/env python3
"""Imports cut short, through the program: a ring-data import into a database killed by SIGKILL
while it stores values and right after its header was written, then the database exported to
CSV and the same source imported into it again; an import cut short by a file-size limit, and
the loss its message counts against what the database then exports.

Usage: cut_short_program_test.py MORVANE DEVICE_CONFIG_GEN
The source is the ring-data generator's bulk set of doubles: values 1 ms apart from midnight over
two channels, one value a time but for the closing values of the import's end; the adaptive
export writes a row for each time. What a killed database holds is told by the independent
checker (hdbcheck.py): the values of the value frames its frame directory names. Every run has
no display variable, TZ=UTC, LC_ALL=C and its own HOME, XDG folders and registry folder.
"""
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from headless_env import headless_environment  # noqa: E402

import program_test  # noqa: E402

MORVANE = CONFIG_GEN = None
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GENERATOR = os.path.join(TESTS, "generators", "ring_set.py")
HDBCHECK = os.path.join(TESTS, "oracles", "hdbcheck.py")
VALUES = 50000
EPOCH = datetime(1979, 12, 30, tzinfo=timezone.utc)
SOURCE_FIRST = (datetime(2020, 9, 14, tzinfo=timezone.utc) - EPOCH) // timedelta(microseconds=1) * 1000
POLLS = 20000  # looks at the database, 2 ms apart at most
FILE_SIZE_LIMIT = 300 * 1024  # `ulimit -f 300`: below the size of the source's database
FRAME = 32  # the header frame's place in the file
HEADER = 96  # its payload's
GROWTH = 65536  # the step a database file grows by ahead of its frames
CSV_SETTINGS = '<ASCII><FileType>CSV</FileType><Parameter Mode="Adaptive"/></ASCII>'


def header_of(path):
    """(value count, cleanly-closed byte) of the file's header as it lies; None before it is there."""
    try:
        with open(path, "rb") as f:
            data = f.read(HEADER + 256)
    except FileNotFoundError:
        return None
    if len(data) < HEADER + 256 or data[32:36] == b"\0\0\0\0":
        return None
    return struct.unpack_from("<q", data, HEADER)[0], data[HEADER + 130]


def crc(data):
    """The format's CRC: zlib's CRC-32 without its final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def rewrite_header(path, change):
    """Applies `change` to the header's payload (a bytearray) and makes its CRCs fit."""
    with open(path, "r+b") as f:
        frame = bytearray(f.read(HEADER + 256))
        payload = frame[HEADER:]
        change(payload)
        frame[HEADER:] = payload
        struct.pack_into("<I", frame, FRAME + 56, crc(bytes(frame[HEADER:])))
        struct.pack_into("<I", frame, FRAME + 60, 0)
        struct.pack_into("<I", frame, FRAME + 60, crc(bytes(frame[FRAME:HEADER])))
        f.seek(0)
        f.write(frame)


def not_cleanly_closed(payload):
    """The header's cleanly-closed byte and the one cleared with it set to 0."""
    payload[130] = payload[134] = 0


def header_as_made(path):
    """Sets the header back to what its first value's write leaves (value count, first and last time
    0, not cleanly closed), its CRCs made to fit: the header of a database killed before any
    further write of it."""
    def as_made(payload):
        for offset in (0, 56, 64):
            struct.pack_into("<q", payload, offset, 0)
        not_cleanly_closed(payload)
    rewrite_header(path, as_made)


def text_of(ns):
    """A program time as the CSV export writes date and time (C locale, UTC, whole seconds)."""
    return (EPOCH + timedelta(microseconds=ns // 1000)).strftime("%m/%d/%y;%H:%M:%S")


def size_past(path, size):
    return os.path.exists(path) and os.path.getsize(path) > size


def checked(path):
    """The checker's lines (split) of a killed writer's file, with its values: room the file stream
    grew ahead may stay behind the frames."""
    unclean = ["--unclean"] if header_of(path)[1] == 0 else []
    done = subprocess.run([sys.executable, HDBCHECK, path, "--values", "--crash", str(GROWTH)] + unclean,
                          capture_output=True, text=True, timeout=300)
    lines = [line.split() for line in done.stdout.splitlines()]
    assert lines and lines[-1] == ["ok"], done.stdout[-2000:]
    return lines


def stored_values(lines):
    """The times of the values whose value frames the frame directory names, sorted."""
    named = {int(line[8]) for line in lines if line[0] == "direntry"}
    return sorted(int(line[7]) for line in lines if line[0] == "value" and int(line[1]) in named)


class CutShort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sets = tempfile.mkdtemp()
        subprocess.run([sys.executable, GENERATOR, "bulk", cls.sets, "--config-gen", CONFIG_GEN, "--values",
                        str(VALUES), "--files", "5", "--channels", "2", "--doubles"],
                       check=True, capture_output=True, timeout=300)
        cls.source = os.path.join(cls.sets, "bulk", "bulk.ExternalDataStorage-xml")
        # The rows of the source imported into a new database, and exported.
        reference = cls()
        reference.setUp()
        code, output = reference.run_program([cls.source, "-d", "r.hds"])
        assert code == 0, output
        code, output, _, cls.rows = reference.export("r.hds", "r.csv", True)
        assert code == 0 and len(cls.rows) > VALUES, output
        cls.times = stored_values(checked(reference.path("r.hds")))
        cls.size = os.path.getsize(reference.path("r.hds"))
        reference.tearDown()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.sets, ignore_errors=True)

    setUp = program_test.ProgramTest.setUp
    tearDown = program_test.ProgramTest.tearDown
    registry = program_test.ProgramTest.registry

    def path(self, name):
        return os.path.join(self.work, name)

    def environment(self):
        env = headless_environment()
        env.update(TZ="UTC", LC_ALL="C", HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_STATE_HOME=os.path.join(self.root, "state"),
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"), KELDRUN_REGISTRY_DIR=self.reg)
        return env

    def run_program(self, args):
        run = program_test.ProgramTest.run_program(self, args, MORVANE, {"TZ": "UTC", "LC_ALL": "C"})
        return run.code, run.out + run.err

    def run_limited(self, args, limit):
        """A run under the file-size limit `limit` (bytes), SIGXFSZ at its default action as a
        shell's `ulimit -f` leaves it: (exit code, output)."""
        def before_exec():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        done = subprocess.run([MORVANE] + args, cwd=self.work, env=self.environment(), capture_output=True,
                              timeout=300, preexec_fn=before_exec)
        return done.returncode, done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")

    def kill_import(self, destination, reached, may_end=False):
        """Starts the import of the source into `destination` and kills it once `reached()` holds:
        stopped first, so that no write of it is cut in the middle (the checker reads what the
        writes left), then SIGKILL. With `may_end` the import may end by itself first (a point
        so close to its end that a slow look misses it)."""
        process = subprocess.Popen([MORVANE, self.source, "-d", destination], cwd=self.work, env=self.environment(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(POLLS):
            if process.poll() is not None:
                break
            if reached():
                process.send_signal(signal.SIGSTOP)
                os.waitpid(process.pid, os.WUNTRACED)
                process.kill()
                break
            time.sleep(0.002)
        code = process.wait(timeout=120)
        ends = (-signal.SIGKILL, 0) if may_end else (-signal.SIGKILL,)
        self.assertIn(code, ends, "the import ended before the kill point")

    def export(self, database, csv, whole=False):
        """The CSV export of the database: (exit code, output, "Start time" text, the rows: their date
        and time texts, or with `whole` the rows as they are)."""
        with open(self.path("csv.xml"), "w") as f:
            f.write(CSV_SETTINGS)
        code, output = self.run_program([database, "-a", "csv.xml", "-e", csv])
        start, rows = None, []
        if os.path.exists(self.path(csv)):
            with open(self.path(csv), encoding="utf-8") as f:
                for line in f:
                    fields = line.rstrip("\n").split(";")
                    if fields[0] == '"Start time"':
                        start = ";".join(fields[1:3])
                    elif fields[0][:1].isdigit():
                        rows.append(line if whole else ";".join(fields[:2]))
        return code, output, start, rows

    def check_unclean_warning(self, output, database, unclean):
        """The Warning that the database was not properly closed: once when its header says so,
        else not at all."""
        warnings = [line for line in output.splitlines() if "was not properly closed" in line]
        self.assertEqual(len(warnings), 1 if unclean else 0, output)
        if unclean:
            self.assertIn(database, warnings[0])

    def check_export(self, database, csv, times):
        """The export succeeds with a row for every time in `times` (sorted), from the first to the
        last, with the Warning that the database was not properly closed when its header says so."""
        unclean = header_of(self.path(database))[1] == 0
        code, output, start, rows = self.export(database, csv)
        self.assertEqual(code, 0, output)
        self.check_unclean_warning(output, self.path(database[:-4]), unclean)
        self.assertEqual(len(rows), len(set(times)), output)
        if times:
            self.assertEqual(start, text_of(times[0]))
            self.assertEqual(rows[0], text_of(times[0]))
            self.assertEqual(rows[-1], text_of(times[-1]))

    def check_imported_again(self, database, csv):
        """The source imported into the database again: the export gives the rows of the source
        imported into a new database, from the source's first time."""
        code, output = self.run_program([self.source, "-d", database])
        self.assertEqual(code, 0, output)
        code, output, start, rows = self.export(database, csv, True)
        self.assertEqual(code, 0, output)
        self.assertEqual(start, text_of(SOURCE_FIRST))
        self.assertEqual(len(rows), len(self.rows), output)
        self.assertTrue(rows == self.rows, "the rows differ from those of a new database")

    def test_an_import_killed_exports_what_it_stored_and_imports_again(self):
        """Kill points: while values are stored (the file past a size, its header as the first value
        wrote it), right after that header write, right after the close's header write, and such a
        database with its header set back to the first value's write (a kill before any further
        write of it, once the frame directory named the values). Each database exports the values
        its frame directory names, from the first one's time, exit 0; the same source imported into
        it again exports as into a new database."""
        def header_says(test):
            return lambda name: header_of(self.path(name)) not in (None, (0, 1)) and test(header_of(self.path(name)))

        kills = [
            ("storing", lambda name: size_past(self.path(name), 256 * 1024)),
            ("first value's header write", header_says(lambda header: header[1] == 0)),
            ("close's header write", header_says(lambda header: header[0] != 0)),
        ]
        databases = []
        for n, (point, reached) in enumerate(kills):
            name = "k%d.hds" % n
            self.kill_import(name, lambda: reached(name), point == "close's header write")
            databases.append((point, name, stored_values(checked(self.path(name)))))
        shutil.copy(self.path("k2.hds"), self.path("k3.hds"))
        header_as_made(self.path("k3.hds"))
        databases.append(("frame directory written, header not", "k3.hds", databases[-1][2]))
        for point, name, times in databases:
            with self.subTest(point=point):
                self.check_export(name, name[:-4] + ".csv", times)
                self.check_imported_again(name, name[:-4] + "-again.csv")

    def test_an_import_onto_a_full_disk_counts_every_value_its_database_lacks(self):
        """An import under `ulimit -f 300` meets the limit: exit 1, and its message counts as lost
        at least every value of the source that the export of the database then lacks (each row
        of the adaptive export stands for at least one value of its time), and no value twice:
        not more than the source offered."""
        self.assertGreater(self.size, FILE_SIZE_LIMIT, "the limit is not met")
        code, output = self.run_limited([self.source, "-d", "f.hds"], FILE_SIZE_LIMIT)
        self.assertEqual(code, 1, output)
        counted = re.search(r"\((\d+) values, (\d+) configurations lost, \d+ fatal errors\)", output)
        self.assertIsNotNone(counted, output)
        summary = re.search(r"values in range (\d+), carried (\d+).*; configurations (\d+);", output)
        self.assertIsNotNone(summary, output)
        offered = int(summary.group(1)) + int(summary.group(2))
        self.assertGreater(offered, 0, output)
        lost, configurations_lost = int(counted.group(1)), int(counted.group(2))
        code, export_output, _, rows = self.export("f.hds", "f.csv")
        self.assertEqual(code, 0, export_output)
        self.assertGreaterEqual(lost, offered - len(rows), output)
        self.assertLessEqual(lost, offered, output)
        self.assertLessEqual(configurations_lost, int(summary.group(3)), output)

    def test_a_torn_header_fails_with_its_reason(self):
        """A header whose bytes do not fit its CRC (a write torn by a power cut) is refused with
        the reason, exit 1 and no export: nothing reads as an empty database."""
        self.kill_import("t.hds", lambda: size_past(self.path("t.hds"), 256 * 1024))
        with open(self.path("t.hds"), "r+b") as f:
            f.seek(HEADER + 56)
            first = f.read(8)
            f.seek(HEADER + 56)
            f.write(bytes(b ^ 0xFF for b in first))
        code, output, start, rows = self.export("t.hds", "t.csv")
        self.assertEqual(code, 1, output)
        self.assertIn("Error while decoding from file " + self.path("t.hds") + ", type 1, position 32", output)
        self.assertFalse(os.path.exists(self.path("t.csv")))

    def test_a_multi_part_import_killed_then_imported_again(self):
        """A .hdd import killed right after its data part's header was made, and while the part
        stores values; imported into again: the part holds the values of a new database and its
        header, written by that import's close, the first and last of them."""
        part = "m.2020-09-14_00-00-00"
        points = [
            ("part made", lambda folder: header_of(os.path.join(folder, part + ".hdi")) is not None),
            ("storing", lambda folder: size_past(os.path.join(folder, part + ".hdv"), 256 * 1024)),
        ]
        for n, (point, reached) in enumerate(points):
            with self.subTest(point=point):
                folder = self.path("m%d" % n)
                os.makedirs(folder)
                self.kill_import(os.path.join(folder, "m.hdd"), lambda: reached(folder))
                code, output = self.run_program([self.source, "-d", os.path.join(folder, "m.hdd")])
                self.assertEqual(code, 0, output)
                # The directory file and its part were left unclean: one Warning for the database.
                self.check_unclean_warning(output, folder, True)
                lines = checked(os.path.join(folder, part + ".hdi"))
                times = stored_values(lines)
                self.assertEqual(set(times), set(self.times))
                fields = {line[1]: line[2] for line in lines if line[0] == "header"}
                self.assertEqual(fields["CleanlyClosed"], "1")
                self.assertEqual(int(fields["FirstTime"]), SOURCE_FIRST)
                self.assertEqual(int(fields["LastTime"]), max(times))


if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv.pop(1))
    CONFIG_GEN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
