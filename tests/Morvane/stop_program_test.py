#!/usr/bin/env python3
"""Stopped and killed runs through the program itself.

Usage: stop_program_test.py MORVANE TEXT_EXPORT_FIXTURE
TEXT_EXPORT_FIXTURE writes the database the runs export ("bench": float channels, a value a
second), big enough that an export reads it in more than one window. SIGTERM and SIGINT go to a
real child process of the program while its temporaries exist; SIGKILL leaves them to the next run
of the same destination. A headless run that is signalled or killed writes its stderr into a pipe
that holds one write: left unread, it holds the run at its second write there, the progress line
of its first share (an export's first read window or channel), so the signal comes while the run
has shares to go, however fast the run and however slow the test. The window shows its progress
in itself: its run is not held, and its export of "bench" outlasts the test's look at the folder.
The fine-grid runs export a small database ("small": two
channels, a value a second for 50 s) on grids of 1 ns to 10 us under a file-size limit, so that a
run that misses the stop fails on the limit instead of filling the disk. A run held so between
the load and the save of its configuration file lets a second run save the file first. Every run has no DISPLAY (the window case sets the
offscreen platform) and its own HOME, XDG folders and registry folder; each starts as a
terminal's foreground job would, with SIGINT at its default.
"""
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import program_test
from cut_short_program_test import not_cleanly_closed, rewrite_header
from held_stderr import one_write_pipe, signal_taken  # noqa: E402

MORVANE = FIXTURE = None
BENCH_CHANNELS, BENCH_VALUES = 8, 100000  # "bench": more than one read window of an export
POLLS = 3000  # looks at a folder, 10 ms apart
GRID_FILE_LIMIT = 128 << 20  # RLIMIT_FSIZE of the fine-grid runs: below one window's grid
STOPPED = "The conversion was stopped by {}."
EXPORT_STOPPED = STOPPED + " The unfinished export was removed and older files kept."
IMPORT_STOPPED = STOPPED + " The database keeps the values stored before the stop."
ENDED_AT_ONCE = ("The conversion was ended at once by a second {}. An unfinished export is left as a hidden temporary "
                 "file beside its destination, which the next run to that destination removes; a database keeps the "
                 "values its flushes stored.")
REMOVED = r"Removed '(?:[^']*/)?{}', a temporary file that an earlier run left unfinished\."

# The exports of db.hds: its database, the option, the files an older run left (kept byte for
# byte; the legacy export never replaces a file), the temporaries' names while it runs, the
# settings file.
EXPORTS = {
    "csv": ("bench", ["-a", "s.xml"], ["db.csv"], r"\.db\.csv\.[0-9a-f]{16}",
            '<ASCII><FileType>CSV</FileType><Parameter Mode="Adaptive"/></ASCII>'),
    "tdm": ("bench", ["-x", "s.xml"], ["db.tdm", "db.tdx"],
            r"\.db\.tdm\.[0-9]+\.[0-9]+\.(tdx\.tmp|tdm\.tmp|c[0-9]+\.spill)",
            '<Settings><Parameter Mode="Block"/></Settings>'),
    "dwk": ("bench", ["-e", "db.dwk"], [], r"\.db\.dwk\.[A-Za-z0-9]{6}", None),
    "wave": ("wave", ["-w", "s.xml"], ["db.wav", "db.csv"], r"\.db\.(wav|csv)\.[0-9a-f]{16}",
             '<Settings><Parameter ExportType="1" Normalization="0" SampleRate="50000"><OrderList/></Parameter>'
             '</Settings>'),
}


def foreground():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class StopProgram(unittest.TestCase):
    setUp = program_test.ProgramTest.setUp
    tearDown = program_test.ProgramTest.tearDown
    registry = program_test.ProgramTest.registry

    @classmethod
    def setUpClass(cls):
        """The databases, once: float channels a value a second, and a 50 kHz Raw Track channel."""
        cls.folder = tempfile.mkdtemp()
        cls.databases = {name: os.path.join(cls.folder, name + ".hds") for name in ("bench", "wave", "small")}
        for args in (["bench", cls.databases["bench"], str(BENCH_CHANNELS), str(BENCH_VALUES)], ["wave-long", cls.databases["wave"][:-4], "500"],
                     ["bench", cls.databases["small"], "2", "50"]):
            done = subprocess.run([FIXTURE] + args, capture_output=True, timeout=300)
            assert done.returncode == 0, done.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def start(self, args, extra_env=None, file_size_limit=None, held=False):
        """file_size_limit: RLIMIT_FSIZE of the run, in bytes. held: the run's stderr goes into a
        pipe in packet mode of one page, which holds one write: until the test reads it
        (held_until_share, finish) the run cannot make its second write there."""
        env = program_test.headless_environment()
        env.update(extra_env or {})
        env.update(TZ="UTC", HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_STATE_HOME=os.path.join(self.root, "state"),
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"), KELDRUN_REGISTRY_DIR=self.reg)
        def before_exec():
            foreground()
            if file_size_limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        stderr, held_end = subprocess.PIPE, None
        if held:
            held_end, stderr = one_write_pipe()
        try:
            process = subprocess.Popen([MORVANE] + args, cwd=self.work, env=env, stdout=subprocess.PIPE,
                                       stderr=stderr, preexec_fn=before_exec)
        finally:
            if held:
                os.close(stderr)
        process.held, process.held_output = held_end, []
        return process

    def held_until_share(self, process):
        """Reads a held run's stderr up to the first progress line of a share done with more to
        come (between 0 and 100 %); the run is then at most two writes further on."""
        while True:
            written = os.read(process.held, 65536)
            self.assertTrue(written, "the run ended after " + repr(b"".join(process.held_output)))
            process.held_output.append(written)
            share = re.match(rb"(\d+) % ", written)
            if share and 0 < int(share.group(1)) < 100:
                return

    def finish(self, process):
        """Lets a held run go on, waits for its end; (exit code, stdout and stderr)."""
        drain = None
        if process.held is not None:
            def read_rest():
                while written := os.read(process.held, 65536):
                    process.held_output.append(written)
            drain = threading.Thread(target=read_rest)
            drain.start()
        try:
            out, err = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("the run did not end")
        finally:
            if drain:
                drain.join()
                os.close(process.held)
        if drain:
            err = b"".join(process.held_output)
        return process.returncode, out.decode(errors="replace") + err.decode(errors="replace")

    def log(self):
        return program_test.Run(0, "", "", self.root).log()

    def names(self, pattern):
        return sorted(n for n in os.listdir(self.work) if re.fullmatch(pattern, n))

    def await_state(self, process, reached, what):
        """Polls until `reached()` holds while the run goes on."""
        for _ in range(POLLS):
            if reached():
                return
            self.assertIsNone(process.poll(), "the run ended before " + what)
            time.sleep(0.01)
        self.fail("never reached: " + what)

    def await_names(self, process, pattern):
        """Polls the folder until names match `pattern` while the run goes on; the names."""
        self.await_state(process, lambda: self.names(pattern), "its temporaries showed")
        return self.names(pattern)

    def export(self, kind, database=None, settings=None):
        """db.hds with the settings of `kind` (or `settings`) and older destination files; (args, older
        bytes, pattern). `database`: another of the class's databases."""
        default_database, args, older, pattern, default_settings = EXPORTS[kind]
        database = database or default_database
        settings = settings or default_settings
        os.symlink(self.databases[database], self.path("db.hds"))
        if settings:
            with open(self.path("s.xml"), "w") as f:
                f.write(settings)
        before = {}
        for name in older:
            with open(self.path(name), "wb") as f:
                f.write(b"older " + name.encode())
            before[name] = b"older " + name.encode()
        return ["db.hds"] + args, before, pattern

    def assert_older_kept(self, before):
        for name, data in before.items():
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_sigterm_and_sigint_stop_every_export_and_remove_its_temporaries(self):
        cases = [("csv", signal.SIGTERM, {}), ("csv", signal.SIGINT, {}), ("tdm", signal.SIGTERM, {}),
                 ("dwk", signal.SIGINT, {}), ("wave", signal.SIGTERM, {}),
                 ("csv", signal.SIGTERM, {"QT_QPA_PLATFORM": "offscreen"})]
        for kind, sent, extra in cases:
            with self.subTest(kind=kind, signal=sent.name, window=bool(extra)):
                self.tearDown()
                self.setUp()
                args, before, pattern = self.export(kind)
                listing = sorted(os.listdir(self.work))
                process = self.start(args, extra, held=not extra)  # the window case is not held
                self.await_names(process, pattern)
                process.send_signal(sent)
                code, output = self.finish(process)
                self.assertEqual(sorted(os.listdir(self.work)), listing, "nothing left, nothing new")
                self.assertEqual(code, 1, output)
                stopped = EXPORT_STOPPED.format(sent.name)
                self.assertIn(stopped + "\n", output)
                self.assertIn(stopped, self.log())
                self.assertNotIn("cannot be read", output)
                self.assertEqual(self.names(r"\..*"), [], "no temporaries left")
                self.assert_older_kept(before)

    def test_a_stop_while_the_source_opens_ends_nothing_under_way(self):
        """SIGTERM while the source database opens: the open writes the Warning that the source was
        not closed cleanly, and the run's stderr holds it until the stop was taken; the open ends
        at the stop, nothing of the export was begun, and the one line says that the run was
        stopped, neither that the source cannot be opened nor that an export was removed."""
        shutil.copy(self.databases["small"], self.path("db.hds"))
        rewrite_header(self.path("db.hds"), not_cleanly_closed)
        with open(self.path("s.xml"), "w") as f:
            f.write(EXPORTS["csv"][4])
        listing = sorted(os.listdir(self.work))
        process = self.start(["db.hds", "-a", "s.xml", "-u"], held=True)
        # The source's progress line, written before the open, waits unread: the open's Warning
        # cannot be written, and the open waits for it.
        ready, _, _ = select.select([process.held], [], [], 120)
        self.assertEqual(ready, [process.held], "the run's first line came")
        process.send_signal(signal.SIGTERM)
        self.await_delivered(process, signal.SIGTERM)
        code, output = self.finish(process)
        self.assertEqual(code, 1, output)
        said = [line for line in output.splitlines() if not re.match(r"\d+ % ", line) and "not properly closed" not in line]
        self.assertEqual(said, [STOPPED.format("SIGTERM")], output)
        self.assertEqual(sorted(os.listdir(self.work)), listing, "nothing made")

    def await_delivered(self, process, sent):
        """Waits until the process has taken `sent` from its pending signals (a second signal sent
        before would merge with it)."""
        self.await_state(process, lambda: signal_taken(process.pid, sent), "the signal was taken")

    def test_a_second_signal_ends_the_run_at_once_with_its_line(self):
        """A run held after its first signal (it cannot write stderr until the test reads it) takes
        a second one: the process ends at once with exit 1 and the prepared line that names the
        second signal, without the first signal's line; its temporary is left, and the next run to
        the destination removes it."""
        for first, second in ((signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGTERM),
                              (signal.SIGTERM, signal.SIGINT)):
            with self.subTest(first=first.name, second=second.name):
                self.tearDown()
                self.setUp()
                args, before, pattern = self.export("csv")
                process = self.start(args, held=True)
                left = self.await_names(process, pattern)
                self.held_until_share(process)
                process.send_signal(first)
                self.await_delivered(process, first)
                process.send_signal(second)
                self.await_delivered(process, second)
                code, output = self.finish(process)
                self.assertEqual(code, 1, output)
                self.assertEqual(output.count(ENDED_AT_ONCE.format(second.name) + "\n"), 1, output)
                self.assertNotIn(STOPPED.format(first.name), output)
                self.assertEqual(self.names(pattern), left, "the temporary is left")
                self.assert_older_kept(before)
                code, output = self.finish(self.start(args))
                self.assertEqual(code, 0, output)
                self.assertRegex(output, "(?m)^Warning: " + REMOVED.format(re.escape(left[0])) + "$")
                self.assertEqual(self.names(pattern), [])

    def test_a_stop_ends_an_export_on_a_fine_grid_while_it_fills_the_grid(self):
        """Between two values a second apart a grid of 1 ns holds a billion lines (CSV) and one of
        1 us a million samples a channel (TDM): the stop comes while the first window's grid is
        filled and written, and ends the run there. A run that missed it would end on the file-size
        limit, with its write error as the cause."""
        csv = '<ASCII><FileType>CSV</FileType><Parameter Mode="Equidistant" Interval="{}"/></ASCII>'
        tdm = '<Settings><Parameter Mode="Equidistant" Interval="{}"/></Settings>'
        cases = [("csv", csv.format("PT0.00001S"), signal.SIGTERM), ("csv", csv.format("PT0.000000001S"), signal.SIGINT),
                 ("tdm", tdm.format("PT0.000001S"), signal.SIGTERM)]
        for kind, settings, sent in cases:
            with self.subTest(settings=settings, signal=sent.name):
                self.tearDown()
                self.setUp()
                args, before, pattern = self.export(kind, "small", settings)
                listing = sorted(os.listdir(self.work))
                process = self.start(args, file_size_limit=GRID_FILE_LIMIT)
                self.await_state(process, lambda: sum(os.path.getsize(self.path(n)) for n in self.names(pattern))
                                 > 1 << 20, "its grid was being written")
                process.send_signal(sent)
                code, output = self.finish(process)
                self.assertEqual(code, 1, output)
                self.assertIn(STOPPED.format(sent.name), output)
                self.assertIn("the conversion was stopped", output)
                self.assertNotIn("File too large", output)
                self.assertEqual(sorted(os.listdir(self.work)), listing, "nothing left, nothing new")
                self.assert_older_kept(before)

    def test_the_first_stop_signal_closes_a_window_that_waits_for_its_user(self):
        """The options window of -h and the idle main window close on the first signal through the
        stop flag: the program says so and ends with 1. The main window's closing writes the
        configuration file back as closing it by hand does: its options only without parameters,
        nothing with parameters while the channel list is not saved; -h writes none."""
        # Without "Header", so that a save adds it; channel-list saving off.
        unsaved = ('<?xml version="1.0" encoding="UTF-8" ?>\n<Config><Converter><Options>'
                   '<SaveChannelList>false</SaveChannelList></Options></Converter></Config>\n')
        # (arguments, signal, German, the file before, the file after: None none, "kept", or
        # whether its options were written)
        cases = [(["-h"], signal.SIGTERM, False, None, None), (["-h"], signal.SIGINT, False, None, None),
                 ([], signal.SIGTERM, False, None, True), ([], signal.SIGINT, False, None, True),
                 (["-u"], signal.SIGTERM, False, unsaved, "kept"), ([], signal.SIGTERM, False, unsaved, True),
                 (["-l", "2"], signal.SIGTERM, True, None, False), (["-l", "2", "-h"], signal.SIGINT, True, None, None)]
        for args, sent, german, before, after in cases:
            with self.subTest(args=args, signal=sent.name, before=bool(before)):
                self.tearDown()
                self.setUp()
                config = os.path.join(self.root, "Documents", "Config", "Morvane.xml")
                if before:
                    os.makedirs(os.path.dirname(config))
                    with open(config, "w") as f:
                        f.write(before)
                process = self.start(args, {"QT_QPA_PLATFORM": "offscreen"})
                self.await_state(process, lambda: os.path.exists(os.path.join(self.root, "data", "Log",
                                                                              "Morvane.000.log")), "its log was made")
                process.send_signal(sent)
                code, output = self.finish(process)
                self.assertEqual(code, 1, output)
                closed = ("Das Fenster wurde durch {} geschlossen." if german else
                          "The window was closed by {}.").format(sent.name)
                self.assertEqual(output.splitlines(), [closed])
                self.assertIn(closed, self.log())
                self.assertEqual(program_test.Run(0, "", "", self.root).files("Morvane.xml"),
                                 [] if after is None else [config])
                if after == "kept":
                    with open(config) as f:
                        self.assertEqual(f.read(), before)
                elif after is not None:
                    root = ET.parse(config).getroot()
                    self.assertEqual(root.findtext("Header/Version/ConfigVersion"), "1.0")
                    self.assertEqual(root.find("Converter/Options/UseChannelList") is not None, after)

    def test_the_message_in_german(self):
        args, before, pattern = self.export("csv")
        process = self.start(args + ["-l", "2"], held=True)
        self.await_names(process, pattern)
        process.send_signal(signal.SIGTERM)
        code, output = self.finish(process)
        self.assertEqual(code, 1, output)
        self.assertIn("Die Konvertierung wurde durch SIGTERM angehalten.", output)
        self.assert_older_kept(before)

    def test_a_run_whose_log_file_is_a_fifo_starts_and_stops_at_sigterm(self):
        """A FIFO in the log file's place holds no open at start: the run says so, goes on, and
        the first SIGTERM stops it as any run."""
        folder = os.path.join(self.root, "data", "Log")
        os.makedirs(folder)
        log = os.path.join(folder, "Morvane.000.log")
        os.mkfifo(log)
        args, before, pattern = self.export("csv")
        process = self.start(args, held=True)
        # A run that waits where it must not is ended by the test.
        self.addCleanup(lambda: process.poll() is None and process.kill())
        # Its first write is the Warning, made as the log starts; the read lets the run go on to
        # its progress lines. A run that never writes fails the test after a minute.
        self.assertTrue(select.select([process.held], [], [], 60)[0], "the run wrote nothing")
        process.held_output.append(os.read(process.held, 65536))
        self.assertEqual(process.held_output[0].decode(), "Warning: The log file '%s' is not used: it is a FIFO, not "
                         "a regular file. The run goes on without it.\n" % log)
        self.await_names(process, pattern)
        process.send_signal(signal.SIGTERM)
        code, output = self.finish(process)
        self.assertEqual(code, 1, output)
        self.assertIn(EXPORT_STOPPED.format("SIGTERM") + "\n", output)
        self.assertEqual(self.names(r"\..*"), [], "no temporaries left")
        self.assert_older_kept(before)
        self.assertTrue(stat.S_ISFIFO(os.lstat(log).st_mode))

    def test_a_killed_runs_temporaries_are_removed_by_the_next_run_and_a_live_runs_kept(self):
        for kind in ("csv", "tdm", "dwk"):
            with self.subTest(kind=kind):
                self.tearDown()
                self.setUp()
                args, before, pattern = self.export(kind)
                process = self.start(args, held=True)
                self.await_names(process, pattern)
                process.kill()
                self.finish(process)
                left = self.names(pattern)
                self.assertNotEqual(left, [], "a killed run leaves its temporaries")
                # The next run of the destination cleans up whatever it exports.
                os.remove(self.path("db.hds"))
                os.symlink(self.databases["small"], self.path("db.hds"))
                # A live run's temporary of the same naming, and files of other names.
                live = {"csv": ".db.csv.00000000000000aa", "tdm": ".db.tdm.1.1.c1.spill",
                        "dwk": ".db.dwk.LiveRn"}[kind]
                others = [".db.csv.0123", ".other.csv.0123456789abcdef", "db.csv.0123456789abcdef", "notes.txt"]
                for name in others + [live]:
                    with open(self.path(name), "w") as f:
                        f.write("not a stale temporary")
                with open(self.path(live), "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_EX)
                    process = self.start(args)
                    code, output = self.finish(process)
                self.assertEqual(code, 0, output)
                log = self.log()
                for name in left:
                    self.assertRegex(log, REMOVED.format(re.escape(name)))
                    self.assertRegex(output, "(?m)^Warning: " + REMOVED.format(re.escape(name)) + "$")
                self.assertNotIn(live, log)
                self.assertEqual(self.names(pattern), [live])
                for name in others:
                    self.assertTrue(os.path.exists(self.path(name)), name)

    def test_a_run_that_found_no_configuration_keeps_the_one_another_run_made(self):
        """Run A finds no configuration file at its start and is held in its export while run B,
        started after it, makes the file with its own export settings and ends. A's save at its end
        finds B's file: it stays byte for byte, and A warns as a run whose file another run holds."""
        args, _, _ = self.export("csv")
        os.symlink(self.databases["small"], self.path("small.hds"))
        with open(self.path("mine.xml"), "w") as f:
            f.write('<ASCII><FileType>CSV</FileType><Parameter Mode="Adaptive"/><Marker>B</Marker></ASCII>')
        config = os.path.join(self.root, "Documents", "Config", "Morvane.xml")
        first = self.start(args, held=True)
        self.held_until_share(first)
        self.assertFalse(os.path.exists(config))
        code, output = self.finish(self.start(["small.hds", "-e", "small.csv", "-a", "mine.xml"]))
        self.assertEqual(code, 0, output)
        with open(config, "rb") as f:
            made = f.read()
        self.assertEqual(ET.fromstring(made).findtext("Converter/ASCII/Marker"), "B")
        code, output = self.finish(first)
        self.assertEqual(code, 0, output)
        self.assertIn("Warning: The configuration file %s is in use by another run and is not saved.\n" % config,
                      output)
        with open(config, "rb") as f:
            self.assertEqual(f.read(), made)
        self.assertEqual(sorted(n for n in os.listdir(os.path.dirname(config)) if n.startswith("Morvane.xml")),
                         ["Morvane.xml"])

    def test_a_stopped_import_keeps_what_the_database_stored(self):
        # A big legacy file from the database, then its import stopped.
        os.symlink(self.databases["bench"], self.path("db.hds"))
        code, output = self.finish(self.start(["db.hds", "-e", "big.dwk"]))
        self.assertEqual(code, 0, output)
        process = self.start(["big.dwk", "-o", "-d", "imported.hds", "-c", "stopped"], held=True)
        # The import reads the channels one after another, a share each: after the first share
        # shown the run is held before the last channels, and the database stores what it has.
        self.held_until_share(process)
        imported = self.path("imported.hds")
        self.await_state(process, lambda: os.path.exists(imported) and os.path.getsize(imported) > 300000,
                         "the database grew")
        process.send_signal(signal.SIGTERM)
        code, output = self.finish(process)
        self.assertEqual(code, 1, output)
        self.assertIn(IMPORT_STOPPED.format("SIGTERM") + "\n", output)
        self.assertIn("holds only part of the data", output + self.log())
        self.assertNotIn("cannot be read", output)
        # The configuration file is written back at the end of a stopped run too.
        root = ET.parse(self.path("stopped.xml")).getroot()
        self.assertEqual(root.find("Converter").findtext("MinVersionRequired"), "1.0")
        # The database opens and gives back what was stored before the stop.
        with open(self.path("s.xml"), "w") as f:
            f.write('<ASCII><FileType>CSV</FileType><Parameter Mode="Adaptive"/></ASCII>')
        code, output = self.finish(self.start(["imported.hds", "-a", "s.xml"]))
        self.assertEqual(code, 0, output)
        with open(self.path("imported.csv"), encoding="utf-8") as f:
            values = sum(1 for line in f if re.match(r"\d", line)
                         for cell in line.rstrip("\n").split(";")[2:] if cell not in ("", '""'))
        self.assertGreater(values, 0)
        self.assertLess(values, BENCH_CHANNELS * BENCH_VALUES)


if __name__ == "__main__":
    MORVANE = os.path.abspath(sys.argv.pop(1))
    FIXTURE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
