#!/usr/bin/env python3
"""The program run headless: exit codes, stderr, the log file, the help, the configuration file.

Usage: program_test.py MORVANE MORVANE_FAKES
MORVANE is the program itself (no converters built in yet); MORVANE_FAKES the same program with
fake converters (a legacy source becomes an empty database, "crash.dwk" faults, an ASCII export
writes its flags and FileType into its destination). Every run has its own HOME, XDG folders
and registry folder, and no display variable (headless_env) but those a test sets.
"""
import csv
import fcntl
import glob
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from headless_env import headless_environment  # noqa: E402

MORVANE = FAKES = None
# Built with a sanitizer (its shadow memory cannot live under an address-space limit).
SANITIZED = bool(os.environ.get("MORVANE_SANITIZE"))
NOBODY = 65534  # the unprivileged user and group of unprivileged runs
REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# This process's own folders for the sample jobs (their sources, their outputs) and the sample
# database once made, so that runs of the tests side by side share nothing.
SAMPLE_ROOT = None


class Run:
    def __init__(self, code, out, err, root):
        self.code, self.out, self.err, self.root = code, out, err, root

    def files(self, name):
        found = []
        for folder, _, names in os.walk(self.root):
            found += [os.path.join(folder, n) for n in names if n == name]
        return found

    def log(self):
        logs = self.files("Morvane.000.log")
        return open(logs[0], encoding="utf-8", errors="replace").read() if logs else ""


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.work = os.path.join(self.root, "work")
        self.reg = os.path.join(self.root, "reg")
        os.makedirs(self.work)
        os.makedirs(self.reg)
        self.registry()

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def registry(self, language=None):
        text = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n"
        if language is not None:
            text += f"[HKEY_LOCAL_MACHINE\\Software\\Keldrun\\Defaults]\nLanguage={language}\n"
        with open(os.path.join(self.reg, "registry.ini"), "w") as f:
            f.write(text)

    def run_program(self, args, program=None, extra_env=None, file_size_limit=None, unprivileged=False,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, closed=(), address_space=None, descriptors=None):
        """unprivileged: as root the run takes the user nobody, whom file permissions bind (see
        open_to_nobody). A variable of extra_env whose value is None is taken away. stdout and
        stderr: where the run writes (captured by default); closed: its descriptors closed at start.
        address_space: RLIMIT_AS in bytes (`ulimit -v`); descriptors: RLIMIT_NOFILE (`ulimit -n`)."""
        env = headless_environment()
        env.update(extra_env or {})
        env = {k: v for k, v in env.items() if v is not None}
        env.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_STATE_HOME=os.path.join(self.root, "state"),
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"), KELDRUN_REGISTRY_DIR=self.reg)
        as_nobody = unprivileged and os.geteuid() == 0

        def before_exec():
            for descriptor in closed:
                os.close(descriptor)
            if file_size_limit:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            if address_space:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
            if as_nobody:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)

        needed = file_size_limit or as_nobody or closed or address_space or descriptors
        done = subprocess.run([program or MORVANE] + args, cwd=self.work, env=env, stdout=stdout, stderr=stderr,
                              timeout=300, preexec_fn=before_exec if needed else None)
        return Run(done.returncode, (done.stdout or b"").decode(errors="replace"),
                   (done.stderr or b"").decode(errors="replace"), self.root)

    def open_to_nobody(self):
        """As root, opens everything of the run to the user nobody of unprivileged runs."""
        if os.geteuid() == 0:
            subprocess.run(["chmod", "-R", "a+rwX", self.root], check=True)

    def touch(self, name):
        path = os.path.join(self.work, name)
        open(path, "w").close()
        return path

    def listing(self):
        """Every file under the run's folder, relative to it."""
        found = []
        for folder, _, names in os.walk(self.root):
            found += [os.path.relpath(os.path.join(folder, n), self.root) for n in names]
        return sorted(found)

    def assert_only_the_log_written(self, before, configuration=False):
        """configuration: a run that tried to convert also writes the configuration file back."""
        written = sorted(set(self.listing()) - set(before))
        config = os.path.join("Documents", "Config", "Morvane.xml")
        if configuration:
            self.assertTrue(os.path.exists(os.path.join(self.root, config)))
            written = [name for name in written if name not in (config, config + ".bak")]
        self.assertEqual(written, [os.path.join("data", "Log", "Morvane.000.log")])

    def config(self, run):
        configs = run.files("Morvane.xml")
        self.assertEqual(len(configs), 1, configs)
        subprocess.run(["xmllint", "--noout", configs[0]], check=True)
        return configs[0]

    # ---- exit codes, stderr and the log ----

    def test_the_window_run_ends_as_the_headless_run(self):
        source = self.touch("x.txt")
        out = os.path.join(self.work, "out")
        offscreen = {"QT_QPA_PLATFORM": "offscreen"}
        # (-h shows its form modally there: the window tests close it.)
        for args, code, shown in (([source, "-d", out], 1, "Not all files could be converted correctly."),
                                  (["-v", source, "-d", out], 1, "-l n\tOption to set language"),
                                  (["-d"], 1, "")):
            with self.subTest(args=args):
                windowed = self.run_program(args, extra_env=offscreen)
                headless = self.run_program(args)
                self.assertEqual(windowed.code, code, windowed.err)
                self.assertEqual(headless.code, code, headless.err)
                self.assertIn(shown, windowed.out + windowed.err)
                self.assertIn(shown, headless.out + headless.err)

    def test_an_unreachable_display_runs_headless_with_a_warning(self):
        # A display number no server of this machine's tests uses. The Warning is in the run's
        # language, -l included.
        warning = 'No display could be reached (platforms "xcb;offscreen"); running without a window.'
        wayland = 'No display could be reached (platforms "wayland;offscreen"); running without a window.'
        source = self.touch("x.txt")
        args = [source, "-d", os.path.join(self.work, "out")]
        english = ([], "Warning: ", "Not all files could be converted correctly.")
        german = (["-l", "2"], "Warnung: ", "Nicht alle Dateien konnten fehlerfrei konvertiert werden.")
        headless = {tuple(language[0]): self.run_program(args + language[0]).err.splitlines()
                    for language in (english, german)}
        for extra, (language, prefix, not_all), warned in (
                ({"DISPLAY": ":987"}, english, True),
                ({"DISPLAY": ":987"}, german, True),
                ({"DISPLAY": ":987", "XDG_RUNTIME_DIR": None}, english, True),
                ({"QT_QPA_PLATFORM": "offscreen"}, english, False),
                ({}, english, False)):
            with self.subTest(extra=extra, args=language):
                logged = Run(0, "", "", self.root).log().count(warning)
                run = self.run_program(args + language, extra_env=extra)
                self.assertEqual(run.code, 1, run.err)
                self.assertIn(not_all, run.err)
                self.assertEqual(prefix + warning in run.err.splitlines(), warned, run.err)
                self.assertEqual(run.log().count(warning) - logged, int(warned))
                if warned:
                    # The display adds the one warning line to the headless run's, nothing of Qt's.
                    lines = run.err.splitlines()
                    self.assertEqual([line for line in lines if warning not in line], headless[tuple(language)],
                                     run.err)
                    self.assertEqual(len(lines), len(headless[tuple(language)]) + 1, run.err)
                    # The X display was found silent before Qt tried it.
                    self.assertNotIn("could not connect to display", run.log())
        # A Wayland display that Qt cannot use: its one line on stderr, Qt's reason in the log.
        logged = Run(0, "", "", self.root).log().count(wayland)
        run = self.run_program(args, extra_env={"WAYLAND_DISPLAY": "wayland-morvane-none"})
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual([line for line in run.err.splitlines() if wayland not in line], headless[()], run.err)
        self.assertIn("Warning: " + wayland, run.err.splitlines())
        self.assertEqual(run.log().count(wayland) - logged, 1)
        self.assertRegex(run.log(), r"\] Qt[^\n]*wayland")

    def test_unsupported_source_fails_in_both_languages(self):
        source = self.touch("x.txt")
        out = os.path.join(self.work, "out")
        for args, unsupported, not_all in (
                ([], "Filetyp of '{}' is not supported.", "Not all files could be converted correctly."),
                (["-l", "2"], "Datei '{}' hat ein nicht unterstütztes Format.",
                 "Nicht alle Dateien konnten fehlerfrei konvertiert werden.")):
            with self.subTest(args=args):
                before = self.listing()
                run = self.run_program([source, "-d", out] + args)
                self.assert_only_the_log_written(before, configuration=True)
                self.assertEqual(run.code, 1, run.err)
                line = re.escape(unsupported.format(source))
                self.assertRegex(run.err, line)
                self.assertRegex(run.err, re.escape(not_all))
                log = run.log()
                self.assertRegex(log, r"\[Error\s*\]|\[Fehler\s*\]")
                self.assertRegex(log, line)
                self.assertRegex(log, re.escape(not_all))
                shutil.rmtree(os.path.join(self.root, "data"))

    def test_help_on_stdout(self):
        run = self.run_program(["-h"])
        self.assertEqual(run.code, 0)
        self.assertEqual(len(run.out.splitlines()), 16)
        self.assertIn("-u\tOption to not save the channellist at exit", run.out)
        german = self.run_program(["-l", "2", "-h"])
        self.assertEqual(german.out.splitlines()[0], "Aufruf")
        self.assertEqual(run.files("Morvane.xml"), [])

    def test_the_export_rows_of_the_help_name_hds_sources_only(self):
        """-a and -x export .hds sources only (a .hdd source is refused), as their help rows say in
        both languages; -l sets the language of the help only when it comes before -h."""
        def rows(run):
            return {line.split("\t")[0]: line.split("\t", 1)[1] for line in run.out.splitlines()
                    if line.startswith(("-a\t", "-x\t"))}

        tdm = "Option to convert into DIAdem-TDM format. Only for .hds input files."
        english, german, after = (self.run_program(args) for args in (["-h"], ["-l", "2", "-h"], ["-h", "-l", "2"]))
        self.assertEqual(rows(english), {"-a": "Option to convert into ASCII format. Only for .hds input files.",
                                         "-x": tdm})
        self.assertEqual(rows(german), {
            "-a": "Option für die Konvertierung ins ASCII format. Nur für .hds Quelldateien möglich.", "-x": tdm})
        self.assertEqual((after.code, after.out), (0, english.out))
        self.touch("db.hdd")
        refused = self.run_program(["db.hdd", "-a"])
        self.assertEqual(refused.code, 1, refused.err)
        self.assertIn("Filetyp of '" + os.path.join(self.work, "db.hdd") + "' is not supported.", refused.err)

    def log_lines_not_of_the_log(self, run):
        """Lines of the log file that no log entry wrote: each entry's line starts with its date,
        its further lines with blanks."""
        return [line for line in run.log().splitlines() if line and not re.match(r"\S+ \d\d:\d\d:\d\d\S* \[|\s", line)]

    def test_closed_standard_handles_never_become_the_log(self):
        # -h with stdout closed: nothing to write the help to.
        run = self.run_program(["-h"], closed=(1,))
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("The help text could not be written: Bad file descriptor", run.err)
        self.assertNotIn("Commandline options", run.log())
        self.assertEqual(self.log_lines_not_of_the_log(run), [])
        # A run with Warnings and progress, stdin and stderr closed.
        self.touch("a.dwk")
        self.touch("b.dwk")
        for closed in ((2,), (0, 2)):
            with self.subTest(closed=closed):
                run = self.run_program(["a.dwk", "b.dwk", "-a", "-1"], FAKES, closed=closed)
                self.assertEqual(run.code, 0, run.err)
                self.assertIn("Option -a applies only to .hds sources and is ignored.", run.log())
                self.assertEqual(self.log_lines_not_of_the_log(run), [])
        self.assertTrue(os.path.exists(os.path.join(self.work, "b.hds")))

    def run_into_pipe_without_reader(self, args, program=None, both=True):
        """A run whose stdout (and stderr when both) is a pipe that nobody reads any more."""
        reader, writer = os.pipe()
        os.close(reader)
        try:
            return self.run_program(args, program, stdout=writer, stderr=writer if both else subprocess.PIPE)
        finally:
            os.close(writer)

    def test_a_reader_that_has_gone_ends_no_run(self):
        # "-h | true": the help fails with its reason, the process is not killed by SIGPIPE.
        run = self.run_into_pipe_without_reader(["-h"], both=False)
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("The help text could not be written: Broken pipe", run.err)
        # "2>&1 | head -1" after its line: the run goes on to its end, with its own exit code;
        # the export is whole and nothing is left behind; the log has every entry.
        self.sample_database()
        self.settings("CSV")
        source = self.touch("x.txt")
        for name, args, code in (("export", ["db.hds", "-a", "s.xml"], 0),
                                 ("failed run", [source, "-d", "out"], 1)):
            with self.subTest(name):
                before = sorted(os.listdir(self.work))
                logged = len(Run(0, "", "", self.root).log().splitlines())
                reference = self.run_program(args)
                self.assertEqual(reference.code, code, reference.err)
                written = self.written_since(before)
                entries = len(reference.log().splitlines()) - logged
                for n in written:
                    os.remove(os.path.join(self.work, n))
                run = self.run_into_pipe_without_reader(args)
                self.assertEqual(run.code, code)
                self.assertEqual(self.written_since(before), written)
                self.assertEqual(len(run.log().splitlines()) - logged - entries, entries)

    def written_since(self, before):
        """The run folder's files not in `before`, each as its lines but for the header's first 10
        (they hold the time of the export)."""
        written = {}
        for name in sorted(set(os.listdir(self.work)) - set(before)):
            with open(os.path.join(self.work, name), "rb") as f:
                lines = f.read().splitlines()
            written[name] = (len(lines), lines[10:])
        return written

    def test_nothing_to_convert_fails(self):
        pattern = os.path.join(self.work, "none*.dwk")
        for args in ([], ["-i"], [pattern]):
            with self.subTest(args=args):
                before = self.listing()
                run = self.run_program(args)
                self.assertEqual(run.code, 1)
                self.assertIn("Commandline options", run.err)
                self.assert_only_the_log_written(before)
                shutil.rmtree(os.path.join(self.root, "data"))
        self.assertIn("No source file found: " + pattern, self.run_program([pattern]).err)

    def test_destination_option_without_value_fails(self):
        self.touch("a.dwk")
        before = self.listing()
        run = self.run_program(["a.dwk", "-d"], FAKES)
        self.assertEqual(run.code, 1)
        self.assertIn("Option -d needs a destination file name.", run.err)
        self.assert_only_the_log_written(before)

    def test_convert_disabled_is_an_error(self):
        self.touch("a.dwk")
        before = self.listing()
        run = self.run_program(["a.dwk", "-d", "x", "-e"], FAKES)
        self.assertEqual(run.code, 1)
        self.assertIn("Nothing is converted: no common destination file is given", run.err)
        self.assert_only_the_log_written(before)

    def test_a_fault_in_a_converter_exits_3(self):
        self.touch("crash.dwk")
        run = self.run_program(["crash.dwk"], FAKES)
        self.assertEqual(run.code, 3)
        self.assertRegex(run.log(), r"Exception in Thread: [0-9a-f]+ \(MainThread\)")
        # A fault ends the process at once: the configuration file is not written back.
        self.assertEqual(run.files("Morvane.xml"), [])

    def test_a_log_file_that_cannot_be_opened_is_named_with_its_reason(self):
        self.touch("a.dwk")
        self.assertEqual(self.run_program(["a.dwk", "-u"], FAKES).code, 0)
        folder = os.path.join(self.root, "data", "Log")
        log = os.path.join(folder, "Morvane.000.log")
        with open(log, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            run = self.run_program(["a.dwk", "-u"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn(f"Cannot open the log file {log} (it is in use by another run of the program)",
                      run.err.splitlines())
        # A home the user may not write: the log's folder cannot be made.
        shutil.rmtree(os.path.join(self.root, "data"))
        self.open_to_nobody()
        os.chmod(self.root, 0o555)
        try:
            run = self.run_program(["a.dwk", "-u"], FAKES, unprivileged=True)
        finally:
            os.chmod(self.root, 0o755)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn(f"Cannot open the log file {log} (its folder {folder} cannot be made: Permission denied)",
                      run.err.splitlines())

    def test_a_source_link_without_target_is_named(self):
        os.symlink(os.path.join(self.work, "gone.dwk"), os.path.join(self.work, "a.dwk"))
        os.symlink("loop.dwk", os.path.join(self.work, "loop.dwk"))
        for name, reason in (("a.dwk", "No such file or directory"), ("loop.dwk", "Too many levels of symbolic links")):
            with self.subTest(name):
                run = self.run_program([name, "-d", "out.hds"])
                self.assertEqual(run.code, 1, run.err)
                line = (f"The source '{os.path.join(self.work, name)}' is a symbolic link whose target cannot be "
                        f"reached. ({reason})")
                self.assertIn(line, run.err.splitlines())
                self.assertIn(line, run.log())
                self.assertNotIn("corrupted", run.err)
                self.assertFalse(os.path.exists(os.path.join(self.work, "out.hds")))

    def test_a_current_folder_deeper_than_the_system_takes_is_named(self):
        # Folders of 200 characters, made and entered by descriptor: 4,400 characters deep.
        handle = os.open(self.work, os.O_RDONLY)
        try:
            for _ in range(22):
                os.mkdir("d" * 200, dir_fd=handle)
                deeper = os.open("d" * 200, os.O_RDONLY, dir_fd=handle)
                os.close(handle)
                handle = deeper
            os.close(os.open("deep.dwk", os.O_WRONLY | os.O_CREAT, dir_fd=handle))
            env = headless_environment()
            env.update(HOME=self.root, XDG_DATA_HOME=os.path.join(self.root, "data"), KELDRUN_REGISTRY_DIR=self.reg)
            done = subprocess.run([FAKES, "deep.dwk", "-u"], env=env, capture_output=True, timeout=300,
                                  preexec_fn=lambda: os.fchdir(handle))
        finally:
            os.close(handle)
        err = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 1, err)
        self.assertIn("No source file found: deep.dwk (its folder cannot be read: File name too long)",
                      err.splitlines())

    # ---- a database that cannot be opened ----

    def test_a_database_that_cannot_be_opened_is_named_with_its_reason(self):
        # A source that is no database, and a destination in a folder the user may not write:
        # nothing was lost, the line names the database and why it did not open.
        garbage = os.path.join(self.work, "garbage.hds")
        with open(garbage, "wb") as f:
            f.write(bytes(range(256)) * 20)
        tree = os.path.join(self.root, "tree")
        made = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "generators", "memexport_tree.py"),
                               "sample", tree], capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        source = os.path.join(tree, "MemExportConfig.xml")
        closed = os.path.join(self.work, "closed")
        os.makedirs(closed)
        dest = os.path.join(closed, "x.hds")
        cases = (
            ("unreadable source", [garbage, "-a"], False,
             f"The database '{garbage}' could not be opened: Unknown filetype, file: {garbage}"),
            ("read-only folder", [source, "-d", dest], True,
             f"The database '{dest}' could not be opened: Can not create file: {dest} "
             f"(Permission denied (13), '{dest}')"),
            ("read-only folder, German", ["-l", "2", source, "-d", dest], True,
             f"Die Datenbank '{dest}' konnte nicht geöffnet werden: Datei kann nicht erzeugt werden: {dest} "
             f"(Permission denied (13), '{dest}')"))
        for name, args, unprivileged, line in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.root, "data"), ignore_errors=True)
                self.open_to_nobody()
                os.chmod(closed, 0o555)
                run = self.run_program(args, unprivileged=unprivileged)
                self.assertEqual(run.code, 1, run.err)
                self.assertIn(line, run.err)
                self.assertIn(line, run.log())
                # Nor is a close blamed that had nothing to close.
                for wrong in ("were lost", "gingen verloren", "cannot be closed", "nicht geschlossen"):
                    self.assertNotIn(wrong, run.err + run.log())
                self.assertFalse(os.path.exists(dest))

    # ---- the start-up ----

    def test_threads_run_relative_to_nice_5_with_64_async_commands(self):
        # The niceness is set before the first thread starts: the database's threads inherit it
        # and set their own priorities relative to it. An unprivileged run cannot go below the
        # niceness it has (a parent's higher one included).
        root = os.geteuid() == 0
        base = 5 if root else max(5, os.getpriority(os.PRIO_PROCESS, 0))
        self.touch("a.dwk")
        probe = os.path.join(self.root, "probe.txt")
        run = self.run_program(["a.dwk", "-u"], FAKES, {"MORVANE_FAKE_PROBE": probe})
        self.assertEqual(run.code, 0, run.err)
        with open(probe) as f:
            lines = f.read().splitlines()
        nice = {}
        for line in lines:
            if line.startswith("task "):
                name = line[line.index("(") + 1:line.rindex(")")]
                nice[name.split(":")[0]] = int(line[line.rindex(")") + 2:].split()[16])
        expected = {
            os.path.basename(FAKES)[:15]: base,
            "HDBThread": base,                          # normal
            "UnpackThread": min(base + 10, 19),         # lowest
            "IOThread": base - 5 if root else base,     # above normal
        }
        self.assertEqual({name: nice.get(name) for name in expected}, expected, lines)
        self.assertIn("async 64", lines)

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory needs terabytes of address space")
    def test_the_memory_tier_follows_the_address_space_limit(self):
        """The engine's tuning goes by the address space a limit leaves as well as by the memory:
        under 2 GiB the tier of up to 2 GiB (a 256 MiB cache), under 3 GiB at most the tier of up
        to 4 GiB (512 MiB)."""
        self.touch("a.dwk")
        probe = os.path.join(self.root, "probe.txt")

        def cache(limit):
            run = self.run_program(["a.dwk", "-u"], FAKES, {"MORVANE_FAKE_PROBE": probe}, address_space=limit)
            self.assertEqual(run.code, 0, run.err)
            with open(probe) as f:
                return int(next(line for line in f.read().splitlines() if line.startswith("cache ")).split()[1])
        unlimited = cache(None)
        gib = 1 << 30
        self.assertEqual(cache(2 * gib), 0x10000000)
        self.assertEqual(cache(3 * gib), min(unlimited, 0x20000000))

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory needs terabytes of address space")
    def test_memory_that_runs_out_ends_the_run_with_what_it_was_doing(self):
        """The legacy converter takes blocks from the memory manager until none can be had under a
        512 MiB address-space limit: the run ends with the line that says what it was doing, in
        the user's language, and exit 1; no fault report, no other file blamed, the older
        destination kept, the line in the log too."""
        source = self.touch("a.dwk")
        dest = os.path.join(self.work, "a.hds")
        for language, line in (
                ("1", "Out of memory while converting '{0}' into '{1}'. The run ends here: older files are kept, a "
                      "file it was writing is left unfinished (the next run removes an unfinished export; a "
                      "database keeps what it had stored).\n"),
                ("2", "Kein Speicher mehr beim Konvertieren von '{0}' nach '{1}'. Der Lauf endet hier: ältere "
                      "Dateien bleiben, eine Datei, die er schrieb, bleibt unfertig (der nächste Lauf entfernt einen "
                      "unfertigen Export; eine Datenbank behält, was sie gespeichert hatte).\n")):
            with self.subTest(language=language):
                with open(dest, "wb") as f:
                    f.write(b"older")
                run = self.run_program(["-l", language, "a.dwk", "-u"], FAKES,
                                       {"MORVANE_FAKE_HOARD_BYTES": str(16 << 30)}, address_space=512 << 20)
                self.assertEqual(run.code, 1, run.err)
                self.assertTrue(run.err.endswith(line.format(source, dest)), run.err)
                for text in ("GlobalUnhandledExceptionFilter", "Exception in ", "AllocFromBlock", "ReserveMemBlock",
                             "cannot be read", "kann nicht gelesen"):
                    self.assertNotIn(text, run.err)
                self.assertIn(line.format(source, dest), run.log())
                with open(dest, "rb") as f:
                    self.assertEqual(f.read(), b"older")

    def test_the_log_is_morvane_and_turns_over_at_10_mib(self):
        limit = 10 * 1024 * 1024
        self.touch("a.dwk")
        run = self.run_program(["a.dwk", "-u"], FAKES, {"MORVANE_FAKE_LOG_BYTES": str(limit + 256 * 1024)})
        self.assertEqual(run.code, 0, run.err)
        folder = os.path.join(self.root, "data", "Log")
        self.assertEqual(sorted(os.listdir(folder)), ["Morvane.000.log", "Morvane.001.log"])
        # The line that crossed the limit is the last one of the turned-over file.
        size = os.path.getsize(os.path.join(folder, "Morvane.001.log"))
        self.assertGreater(size, limit)
        self.assertLess(size, limit + 2000)

    # ---- development builds ----

    @unittest.skipIf(os.environ.get("MORVANE_PLAIN_ALLOC") == "1", "the pools are plain new and delete here")
    def test_a_development_build_leaves_a_leak_summary_in_the_log_folder(self):
        """At exit a development build writes Allocated.txt into the log folder when the size-class
        pools still hold more than 196,608 bytes: the bytes held, then size class and bytes, one
        line per class. A leak is made of 100-byte blocks, cells of the class 108."""
        self.touch("a.dwk")
        cases = [  # development, bytes kept back, summary written
            (True, 0, False),         # the program gives back what it took
            (True, 150000, False),    # 1,500 cells held: under the limit
            (True, 200000, True),     # 2,000 cells held
            (False, 200000, False),   # a release build writes none
        ]
        for development, leak, written in cases:
            with self.subTest(development=development, leak=leak):
                env = {"MORVANE_FAKE_LEAK_BYTES": str(leak), "MORVANE_FAKE_DEVELOPMENT": "1" if development else None}
                run = self.run_program(["a.dwk", "-u"], FAKES, env)
                self.assertEqual(run.code, 0, run.err)
                found = run.files("Allocated.txt")
                self.assertEqual(found, [os.path.join(self.root, "data", "Log", "Allocated.txt")] if written else [])
                if not written:
                    continue
                with open(found[0]) as f:
                    lines = f.read().split("\n")
                os.remove(found[0])
                self.assertEqual(lines[-1], "")
                classes = [tuple(int(field) for field in line.split()) for line in lines[1:-1]]
                self.assertEqual(len(classes), 58)
                self.assertEqual(lines[1:-1], ["%4d %d" % pair for pair in classes], "the class size at least 4 wide")
                held = dict(classes)
                self.assertEqual(sum(held.values()), int(lines[0]))
                self.assertGreaterEqual(held[108], 2000 * 112, "2,000 cells of at least 112 bytes")
                self.assertGreater(int(lines[0]), 196608)
                self.assertEqual((classes[0][0], classes[-1][0]), (12, 37436))

    def test_a_development_build_reports_the_usage_around_the_ring_data_it_reads(self):
        """The process and thread usage is logged before the ring files are read and again after
        them, in development builds only."""
        sets = os.path.join(self.root, "sets")
        generator = os.environ.get("MORVANE_DEVICE_CONFIG_GEN") or os.path.join(
            REPOSITORY, "build", "default", "tests", "device_config_gen")
        subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "generators", "ring_set.py"), sets,
                        "--config-gen", generator, "--seed", "1", "--only", "scalar-le"],
                       check=True, capture_output=True, timeout=300)
        with open(os.path.join(sets, "sets.json")) as f:
            description = os.path.join(sets, next(s["description"] for s in json.load(f)["sets"]
                                                  if s["name"] == "scalar-le"))
        for development in (True, False):
            with self.subTest(development=development):
                dest = os.path.join(self.work, "ring-%d.hds" % development)
                log_file = os.path.join(self.root, "data", "Log", "Morvane.000.log")
                if os.path.exists(log_file):
                    os.remove(log_file)
                run = self.run_program([description, "-d", dest], FAKES,
                                       {"MORVANE_FAKE_DEVELOPMENT": "1" if development else None})
                self.assertEqual(run.code, 0, run.err)
                lines = run.log().splitlines()
                process = [n for n, line in enumerate(lines) if "] Total used " in line]
                main = [n for n, line in enumerate(lines) if re.search(r"\] Used .* by Thread MainThread$", line)]
                summary = [n for n, line in enumerate(lines) if "complete" in line and description in line]
                if not development:
                    self.assertEqual(process + main, [])
                    continue
                self.assertEqual(len(process), 2, lines)
                self.assertEqual(len(main), 2, lines)
                self.assertEqual(len(summary), 1, lines)
                # Each report: the process line, then the main thread's; both before the summary.
                self.assertLess(process[0], main[0])
                self.assertLess(main[0], process[1])
                self.assertLess(process[1], main[1])
                self.assertLess(main[1], summary[0])

    # ---- the configuration file ----

    def test_first_run_writes_the_configuration(self):
        self.touch("a.dwk")
        run = self.run_program(["a.dwk"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.exists(os.path.join(self.work, "a.hds")))
        root = ET.parse(self.config(run)).getroot()
        self.assertEqual(root.tag, "Config")
        for section in (root.find("Header/Version"), root.find("Converter")):
            self.assertEqual(section.findtext("ConfigVersion"), "1.0")
            self.assertEqual(section.findtext("MinVersionRequired"), "1.0")
        converter = root.find("Converter")
        self.assertIsNotNone(converter.find("OldHdbFileVersion"))
        self.assertEqual(len(converter.find("Options")), 0)
        self.assertEqual(len(converter.find("Channels")), 0)

    def test_channels_stay_without_their_row(self):
        # A stored list in the file's own layout keeps its bytes through a run without the list's
        # row, whether its version is accepted or refused; the version sections are rewritten 1.0.
        self.touch("a.dwk")
        path = self.config(self.run_program(["a.dwk"], FAKES))
        first = open(path, "rb").read()
        channels = b"<Channels>\r\n\t\t\t<Channel>\r\n\t\t\t\t<Key>k1</Key>\r\n\t\t\t</Channel>\r\n\t\t</Channels>"
        stored = first.replace(b"<Channels/>", channels)
        self.assertIn(channels, stored)
        stored = stored.replace(b"<OldHdbFileVersion>false</OldHdbFileVersion>",
                                b"<OldHdbFileVersion>false</OldHdbFileVersion>"
                                b"<SaveOldHdbFileVersion>1</SaveOldHdbFileVersion>")
        converter_version = b"\t\t<MinVersionRequired>1.0</MinVersionRequired>\r\n\t\t<OldHdb"
        self.assertIn(converter_version, stored)
        for version in ("1.0", "1.1", "10", None):
            with self.subTest(version=version):
                text = stored
                if version is None:
                    text = text.replace(converter_version, b"\t\t<OldHdb")
                else:
                    text = text.replace(converter_version, converter_version.replace(b"1.0", version.encode()))
                with open(path, "wb") as f:
                    f.write(text)
                run = self.run_program(["a.dwk"], FAKES)
                self.assertEqual(run.code, 0, run.err)
                after = open(path, "rb").read()
                self.assertEqual(re.findall(rb"<Channels>.*?</Channels>", after, re.S), [channels])
                self.assertNotIn(b"SaveOldHdbFileVersion", after)
                root = ET.parse(path).getroot()
                for section in (root.find("Header/Version"), root.find("Converter")):
                    self.assertEqual(section.findtext("ConfigVersion"), "1.0")
                    self.assertEqual(section.findtext("MinVersionRequired"), "1.0")

    def test_u_writes_nothing_and_c_names_the_file(self):
        self.touch("a.dwk")
        run = self.run_program(["a.dwk", "-u"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.files("Morvane.xml"), [])
        run = self.run_program(["a.dwk", "-c", "myconf"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.exists(os.path.join(self.work, "myconf.xml")))
        self.assertEqual(run.files("Morvane.xml"), [])

    def test_registry_language(self):
        source = self.touch("x.txt")
        self.registry(language=5)
        self.assertIn("nicht unterstütztes Format", self.run_program([source]).err)
        self.assertIn("is not supported", self.run_program([source, "-l", "5"]).err)

    def test_ascii_export_takes_the_settings_file(self):
        self.touch("a.dwk")
        self.assertEqual(self.run_program(["a.dwk", "-d", "data.hds"], FAKES).code, 0)
        with open(os.path.join(self.work, "s.xml"), "w") as f:
            f.write("<Settings><FileType>ASCII</FileType><Decimals>3</Decimals></Settings>")
        run = self.run_program(["data.hds", "-a", "s.xml"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(open(os.path.join(self.work, "data.txt")).read(), "txt ASCII\n")
        ascii_section = ET.parse(self.config(run)).getroot().find("Converter/ASCII")
        self.assertEqual(ascii_section.findtext("Decimals"), "3")

    def test_a_of_a_legacy_source_is_ignored(self):
        self.touch("a.dwk")
        run = self.run_program(["a.dwk", "-a"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.exists(os.path.join(self.work, "a.hds")))
        self.assertIn("Option -a applies only to .hds sources and is ignored.", run.err)

    def test_a_concurrent_run_converts_without_saving(self):
        self.touch("a.dwk")
        path = self.config(self.run_program(["a.dwk"], FAKES))
        before = open(path, "rb").read()
        with open(path, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            os.remove(os.path.join(self.work, "a.hds"))
            run = self.run_program(["a.dwk", "-p", "7"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.exists(os.path.join(self.work, "a.hds")))
        self.assertIn(f"Warning: The configuration file {path} is in use by another run and is not saved.",
                      run.err.splitlines())
        self.assertEqual(run.err.count("in use"), 1, run.err)
        self.assertEqual(open(path, "rb").read(), before)


    # ---- Warnings on stderr ----

    def assert_warned(self, run, line):
        """`line` (with its "Warning: " or "Warnung: ") stands alone on stderr; the log has its text."""
        self.assertIn(line, run.err.splitlines())
        self.assertIn(line.split(": ", 1)[1], run.log())

    def test_warnings_of_the_command_line_start_alike_in_both_languages(self):
        self.touch("a.dwk")
        self.touch("b.hds")
        work = self.work
        cases = (
            ("a value that an option does not read", ["a.dwk", "-i", "b.dwk"],
             "Option -i takes no value: 'b.dwk' is not read as a source file.",
             "Option -i erwartet keinen Wert: 'b.dwk' wird nicht als Quelldatei gelesen."),
            ("an export option of a legacy source", ["a.dwk", "-a"],
             "Option -a applies only to .hds sources and is ignored.",
             "Option -a gilt nur für .hds Quelldateien und wird ignoriert."),
            ("a source of another kind", ["a.dwk", "b.hds"],
             f"'{work}/b.hds' is of another kind than the first source: it and the rest of 'b.hds' are not converted.",
             f"'{work}/b.hds' ist von anderer Art als die erste Quelldatei: sie und der Rest von 'b.hds' werden "
             "nicht konvertiert."),
            ("a digit after the dash", ["a.dwk", "-1"],
             "'-1' is no option (its second character is not a letter a to z) and is ignored.",
             "'-1' ist keine Option (ihr zweites Zeichen ist kein Buchstabe a bis z) und wird ignoriert."),
            ("a question mark after the dash", ["a.dwk", "-?"],
             "'-?' is no option (its second character is not a letter a to z) and is ignored.",
             "'-?' ist keine Option (ihr zweites Zeichen ist kein Buchstabe a bis z) und wird ignoriert."))
        for name, args, english, german in cases:
            for language, prefix, text in ((["-l", "1"], "Warning: ", english), (["-l", "2"], "Warnung: ", german)):
                with self.subTest(name, language=language):
                    run = self.run_program(args + language, FAKES)
                    self.assertEqual(run.code, 0, run.err)
                    self.assert_warned(run, prefix + text)

    def test_an_argument_that_is_no_option_still_takes_its_value(self):
        self.touch("a.dwk")
        self.touch("b.dwk")
        run = self.run_program(["a.dwk", "-1", "b.dwk"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assert_warned(run, "Warning: '-1' is no option (its second character is not a letter a to z) and is "
                                "ignored.")
        self.assert_warned(run, "Warning: Option -1 takes no value: 'b.dwk' is not read as a source file.")
        self.assertTrue(os.path.exists(os.path.join(self.work, "a.hds")))
        self.assertFalse(os.path.exists(os.path.join(self.work, "b.hds")))

    def test_the_letters_that_are_ignored_stay_silent(self):
        self.touch("a.dwk")
        run = self.run_program(["a.dwk", "-b", "-G", "-j", "-k", "-n", "-q", "-y"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        self.assertNotIn("Warning", run.err)
        self.assertTrue(os.path.exists(os.path.join(self.work, "a.hds")))

    def test_a_refused_temporary_folder_is_a_warning_before_the_command_line(self):
        # Written while the folders are made, before the log and the command line: English.
        temp = os.path.join(self.root, "data", "Ostrivo", "Temp")
        os.makedirs(temp)
        os.chmod(temp, 0o777)
        self.touch("a.dwk")
        run = self.run_program(["a.dwk"], FAKES)
        self.assertEqual(run.code, 0, run.err)
        # Once, though the folders are read twice at start-up, and one private folder made.
        refused = [line for line in run.err.splitlines() if "Temporary folder" in line]
        self.assertEqual(len(refused), 1, run.err)
        self.assertRegex(refused[0], "^Warning: Temporary folder " + re.escape(temp) + "/ refused: its mode is not 0700; "
                                     "using " + re.escape(temp) + r"\.\w{6}/$")
        self.assertEqual(len(glob.glob(glob.escape(temp) + ".??????")), 1)

    def test_a_database_source_to_a_legacy_file_is_named_when_not_asked_for(self):
        # -d names a database, -e without value names nothing: the legacy file the run writes is
        # named in a Warning. -e with a value names it itself.
        self.touch("a.dwk")
        self.assertEqual(self.run_program(["a.dwk", "-d", "data.hds"], FAKES).code, 0)
        to_dwk = ("A .hds source is exported as a DWK file: 'copy.dwk' is written, not the database named with -d.",
                  "Eine .hds Quelldatei wird als DWK Datei exportiert: 'copy.dwk' wird geschrieben, nicht die mit -d "
                  "genannte Datenbank.")
        beside = ("Option -e has no value: the output goes beside the source.",
                  "Option -e hat keinen Wert: die Ausgabe wird neben die Quelldatei geschrieben.")
        cases = ((["-d", "copy.hds"], "copy.dwk", "Warning: " + to_dwk[0]),
                 (["-d", "copy.hds", "-l", "2"], "copy.dwk", "Warnung: " + to_dwk[1]),
                 (["-d", "copy"], "copy.dwk", "Warning: " + to_dwk[0]),
                 (["-e", "-u"], "data.dwk", "Warning: " + beside[0]),
                 (["-e"], "data.dwk", "Warning: " + beside[0]),
                 (["-e", "-l", "2"], "data.dwk", "Warnung: " + beside[1]),
                 (["-d", "copy.hds", "-e"], "data.dwk", "Warning: " + beside[0]),
                 (["-e", "named.dwk"], "named.dwk", None),
                 (["-d", "copy.hds", "-e", "named.dwk"], "named.dwk", None))
        for args, written, warning in cases:
            with self.subTest(args=args):
                for name in os.listdir(self.work):
                    if name.endswith(".dwk") and name != "a.dwk":
                        os.remove(os.path.join(self.work, name))
                run = self.run_program(["data.hds"] + args)
                self.assertEqual(run.code, 0, run.err)
                self.assertTrue(os.path.exists(os.path.join(self.work, written)), written)
                if warning is None:
                    self.assert_no_warning_but_no_value(run)
                else:
                    self.assert_warned(run, warning)
                    self.assertEqual(run.err.count(warning.split(": ", 1)[1]), 1, run.err)

    def test_a_settings_file_that_is_not_used_is_named_with_its_reason(self):
        # The fake ASCII export writes which layout and FileType it got: the stored settings
        # (FileType ASCII) decide unless the file named is used.
        self.touch("a.dwk")
        self.assertEqual(self.run_program(["a.dwk", "-d", "data.hds"], FAKES).code, 0)
        with open(os.path.join(self.work, "stored.xml"), "w") as f:
            f.write("<ASCII><FileType>ASCII</FileType></ASCII>")
        self.assertEqual(self.run_program(["data.hds", "-a", "stored.xml"], FAKES).code, 0)
        os.makedirs(os.path.join(self.work, "folder.xml"))
        stored = ("data.txt", "txt ASCII\n")
        not_used = "Warning: The settings file '{}' is not used: {}. The export takes the settings stored in the " \
                   "configuration file."
        cases = (
            ("missing", ["-a", "none"], None, not_used.format("none.xml", "there is no file of that name")),
            ("a folder", ["-a", "folder.xml"], None, not_used.format("folder.xml", "it is a folder")),
            ("a folder, German", ["-a", "folder.xml", "-l", "2"], None,
             "Warnung: Die Einstellungsdatei 'folder.xml' wird nicht verwendet: sie ist ein Ordner. Der Export nimmt "
             "die in der Konfigurationsdatei gespeicherten Einstellungen."),
            ("a name below a file", ["-a", "stored.xml/s.xml"], None,
             not_used.format("stored.xml/s.xml", "there is no file of that name")),
            ("empty", ["-a", "s.xml"], "", not_used.format("s.xml", "it is empty")),
            ("malformed", ["-a", "s.xml"], "<ASCII><FileType>XML</FileType>",
             not_used.format("s.xml", "it is not well-formed XML (XML Parser Error: Missing '>', read children from "
                                      "ASCII)")),
            ("malformed attribute", ["-a", "s.xml"], "<ASCII Mode=Block><FileType>XML</FileType></ASCII>",
             not_used.format("s.xml", "it is not well-formed XML (XML Parser Error: Read Attribute from ASCII failed)")),
            ("a whole configuration file", ["-a", "s.xml"],
             "<Config><Converter><ASCII><FileType>XML</FileType></ASCII></Converter></Config>",
             not_used.format("s.xml", "its root element is <Config>, not <ASCII> or <Settings>")),
            ("another export's settings", ["-a", "s.xml"], "<DIADEM><FileType>XML</FileType></DIADEM>",
             not_used.format("s.xml", "its root element is <DIADEM>, not <ASCII> or <Settings>")),
            ("malformed, German", ["-a", "s.xml", "-l", "2"], "<ASCII><FileType>XML</FileType>",
             "Warnung: Die Einstellungsdatei 's.xml' wird nicht verwendet: sie ist kein wohlgeformtes XML (XML Parser "
             "Error: Missing '>', read children from ASCII). Der Export nimmt die in der Konfigurationsdatei "
             "gespeicherten Einstellungen."),
            ("missing, German", ["-a", "none", "-l", "2"], None,
             "Warnung: Die Einstellungsdatei 'none.xml' wird nicht verwendet: es gibt keine Datei dieses Namens. Der "
             "Export nimmt die in der Konfigurationsdatei gespeicherten Einstellungen."),
            ("another root, German", ["-a", "s.xml", "-l", "2"], "<Export><FileType>XML</FileType></Export>",
             "Warnung: Die Einstellungsdatei 's.xml' wird nicht verwendet: ihr Wurzelelement ist <Export>, nicht "
             "<ASCII> oder <Settings>. Der Export nimmt die in der Konfigurationsdatei gespeicherten Einstellungen."))
        for name, args, content, warning in cases:
            with self.subTest(name):
                if content is not None:
                    with open(os.path.join(self.work, "s.xml"), "w") as f:
                        f.write(content)
                os.remove(os.path.join(self.work, stored[0]))
                run = self.run_program(["data.hds"] + args, FAKES)
                self.assertEqual(run.code, 0, run.err)
                self.assert_warned_alone(run, warning)
                with open(os.path.join(self.work, stored[0])) as f:
                    self.assertEqual(f.read(), stored[1])
                section = ET.parse(self.config(run)).getroot().find("Converter/ASCII")
                self.assertEqual(section.findtext("FileType"), "ASCII")
        # The section's own root and "Settings" are used, without a word.
        for root, written in (("ASCII", ("data.csv", "csv CSV\n")), ("Settings", ("data.xml", "xml XML\n"))):
            with self.subTest(root=root):
                file_type = written[1].split()[1]
                with open(os.path.join(self.work, "s.xml"), "w") as f:
                    f.write(f"<{root}><FileType>{file_type}</FileType></{root}>")
                run = self.run_program(["data.hds", "-a", "s.xml"], FAKES)
                self.assertEqual(run.code, 0, run.err)
                self.assert_no_warning_but_no_value(run)
                with open(os.path.join(self.work, written[0])) as f:
                    self.assertEqual(f.read(), written[1])
        # The other exports name their own section.
        with open(os.path.join(self.work, "s.xml"), "w") as f:
            f.write("<ASCII><FileType>XML</FileType></ASCII>")
        run = self.run_program(["data.hds", "-w", "s.xml"], FAKES)
        self.assert_warned(run, not_used.format("s.xml", "its root element is <ASCII>, not <WAVE> or <Settings>"))
        # A file the user may not read, and a name in a folder the user may not look into.
        os.makedirs(os.path.join(self.work, "closed"))
        self.open_to_nobody()
        os.chmod(os.path.join(self.work, "s.xml"), 0)
        os.chmod(os.path.join(self.work, "closed"), 0o600)
        for name in ("s.xml", "closed/s.xml"):
            with self.subTest(unreadable=name):
                run = self.run_program(["data.hds", "-a", name], FAKES, unprivileged=True)
                self.assertEqual(run.code, 0, run.err)
                self.assert_warned_alone(run, not_used.format(name, "it cannot be read (Permission denied)"))

    def assert_no_warning_but_no_value(self, run):
        """No Warning but the one of the fake legacy source's database, which holds no value."""
        others = [line for line in run.err.splitlines() if "Warning" in line and "holds no value" not in line]
        self.assertEqual(others, [], run.err)

    def assert_warned_alone(self, run, warning):
        """The Warning stands on stderr and says why; no line of the reader's of its own beside it."""
        self.assert_warned(run, warning)
        others = [line for line in run.err.splitlines()
                  if line != warning and re.search(r"XML Parser|settings file", line, re.I)]
        self.assertEqual(others, [], run.err)

    # ---- the text exports of a database ----

    def sample_database(self):
        """The sample jobs' database (made by the first call), copied into the run's folder."""
        kept = os.path.join(SAMPLE_ROOT, "sample.hds")
        if not os.path.exists(kept):
            code, out = self.run_samples(os.path.join(REPOSITORY, "samples", "jobs.txt"))
            self.assertEqual(code, 0, out)
            shutil.copy(os.path.join(SAMPLE_ROOT, "sample-out", "sample.hds"), kept)
        path = os.path.join(self.work, "db.hds")
        shutil.copy(kept, path)
        return path

    def settings(self, file_type, ext_format=""):
        with open(os.path.join(self.work, "s.xml"), "w") as f:
            f.write(f"<ASCII><FileType>{file_type}</FileType><Parameter Mode=\"Adaptive\"/>"
                    f"<ExtFormat {ext_format}/></ASCII>")

    def test_ascii_exports_of_a_database(self):
        self.sample_database()
        for file_type, name in (("CSV", "db.csv"), ("ASCII", "db.txt"), ("XML", "db.xml")):
            self.settings(file_type)
            run = self.run_program(["db.hds", "-a", "s.xml"])
            self.assertEqual(run.code, 0, run.err)
            path = os.path.join(self.work, name)
            self.assertTrue(os.path.exists(path), file_type)
            self.assertEqual([n for n in os.listdir(self.work) if n.startswith(".")], [], file_type)
        with open(os.path.join(self.work, "db.csv"), newline="", encoding="utf-8") as f:
            self.assertGreater(len(list(csv.reader(f, delimiter=";"))), 10)
        self.assertEqual(subprocess.run(["xmllint", "--noout", "--schema",
                                         os.path.join(REPOSITORY, "src", "Morvane", "Export", "KeldrunDataExport.xsd"),
                                         os.path.join(self.work, "db.xml")], capture_output=True).returncode, 0)
        ET.parse(os.path.join(self.work, "db.xml"))

    def test_a_window_run_puts_only_its_own_lines_on_stderr(self):
        """A converting window on a platform that cannot raise windows, without XDG_RUNTIME_DIR:
        nothing of Qt's on stderr; its diagnostics are in the log, no failed raise among them."""
        self.sample_database()
        self.settings("CSV")
        run = self.run_program(["db.hds", "-a", "s.xml"],
                               extra_env={"QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": None})
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.exists(os.path.join(self.work, "db.csv")))
        self.assertEqual(run.err, "")
        log = run.log()
        self.assertIn("XDG_RUNTIME_DIR not set", log)
        self.assertNotIn("raise()", log)

    def test_a_full_disk_exits_1_and_keeps_the_older_file(self):
        self.sample_database()
        with open(os.path.join(self.work, "db.csv"), "w") as f:
            f.write("older")
        self.settings("CSV")
        run = self.run_program(["db.hds", "-a", "s.xml"], file_size_limit=20000)
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("failed: writing failed: File too large. The older file was kept.", run.err + run.log())
        self.assertEqual(open(os.path.join(self.work, "db.csv")).read(), "older")
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith(".")], [])

    def test_a_damaged_user_configuration_frame_still_exports(self):
        # "plain" is the undamaged frame the damaged ones are measured against.
        for case in ("plain", "badcrc", "unparsable"):
            db = os.path.join(self.work, "db.hds")
            made = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "oracles", "userconfig.py"), case, db],
                                  capture_output=True)
            self.assertEqual(made.returncode, 0, made.stderr)
            self.settings("CSV")
            run = self.run_program(["db.hds", "-a", "s.xml"])
            self.assertEqual(run.code, 0, case + ": " + run.err)
            with open(os.path.join(self.work, "db.csv"), newline="", encoding="utf-8") as f:
                rows = list(csv.reader(f, delimiter=";"))
            self.assertEqual((rows[0], rows[1][0], rows[-1]), (["sep=;"], "Filename", ["End"]), case)
            self.assertEqual(sorted(os.listdir(self.work)), ["db.csv", "db.hds", "s.xml"], case)
            os.remove(os.path.join(self.work, "db.csv"))

    def test_run_sh_runs_the_program_in_the_callers_folder(self):
        """./run.sh with arguments resolves them from the caller's folder; an up-to-date build says nothing."""
        if os.path.realpath(MORVANE) != os.path.join(REPOSITORY, "build", "default", "app", "morvane"):
            self.skipTest("run.sh builds and runs the default preset's program")
        self.sample_database()
        self.settings("CSV")
        run = self.run_program(["db.hds", "-a", "s.xml"], program=os.path.join(REPOSITORY, "run.sh"))
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.exists(os.path.join(self.work, "db.csv")))
        self.assertNotIn("ninja", run.out + run.err)

    def test_a_refused_file_extension_exits_1_without_a_file(self):
        self.sample_database()
        with open(os.path.join(self.work, "db.txt"), "w") as f:
            f.write("older")
        self.settings("ASCII", 'CustomExt="true" FileExt="a/b"')
        before = sorted(os.listdir(self.work))
        run = self.run_program(["db.hds", "-a", "s.xml"])
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("The file extension 'a/b' holds '/'", run.err + run.log())
        self.assertEqual(sorted(os.listdir(self.work)), before)
        self.assertEqual(open(os.path.join(self.work, "db.txt")).read(), "older")

    def test_a_grid_interval_of_more_than_ten_years_gives_its_grid_points(self):
        """Interval PT98634H: its 4th grid point, 2025-01-01 00:00 UTC, lies inside the sample data,
        its next one, 2036-04-02 18:00 UTC, after it. The CSV export has the value line at that
        point and the line past the range's end at the next one, which closes the interval of the
        values after it; the TDM export one sample at 2025-01-01 for the same channels (those with a
        value by then)."""
        self.sample_database()
        utc = {"TZ": "UTC", "LC_ALL": "C"}
        with open(os.path.join(self.work, "csv.xml"), "w") as f:
            f.write('<ASCII><FileType>CSV</FileType><Parameter Mode="Equidistant" Interval="PT98634H"/>'
                    '<Format TimeAccuracy="MilliSecond" SeparateSubSec="false" Timezone="UTC"/></ASCII>')
        run = self.run_program(["db.hds", "-a", "csv.xml"], extra_env=utc)
        self.assertEqual(run.code, 0, run.err)
        with open(os.path.join(self.work, "db.csv"), newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f, delimiter=";"))
        names = next(row for row in rows if row[:2] == ["Date", "Time"])[2:]
        lines = [row for row in rows if row and re.fullmatch(r"\d\d/\d\d/\d\d", row[0])]
        self.assertEqual([line[:2] for line in lines], [["01/01/25", "00:00:00.000"], ["04/02/36", "18:00:00.000"]],
                         rows)
        with_value = [name for name, cell in zip(names, lines[0][2:]) if cell]

        with open(os.path.join(self.work, "tdm.xml"), "w") as f:
            f.write('<DIADEM><Parameter Mode="Equidistant" Interval="PT98634H"/></DIADEM>')
        run = self.run_program(["db.hds", "-x", "tdm.xml", "-e", "db.tdm"], extra_env=utc)
        self.assertEqual(run.code, 0, run.err)
        channels = self.read_tdm(os.path.join(self.work, "db.tdm"))["groups"][0]["channels"]
        self.assertEqual([c["name"] for c in channels], names)
        sampled = []
        for channel in channels:
            attributes = {a["name"]: a for a in channel["attributes"]}
            self.assertIn(channel["rows"], (0, 1), channel["name"])
            if channel["rows"]:
                sampled.append(channel["name"])
                self.assertEqual(attributes["wf_start_time"]["value"][:19], "2025-01-01T00:00:00", channel["name"])
        self.assertEqual(sampled, with_value)
        self.assertGreater(len(sampled), 1)

    def test_a_minus_inside_the_interval_is_refused_as_a_leading_one(self):
        """Each equidistant export refuses an Interval with a minus inside its duration with the
        words (but for the text it names) and exit code of the same duration with a leading minus,
        and writes nothing; PT1S gives its 1 s grid."""
        self.sample_database()
        def text(file_type):
            return lambda interval: (f'<ASCII><FileType>{file_type}</FileType><Parameter Mode="Equidistant" '
                                     f'Interval="{interval}"/></ASCII>')

        exports = {
            "CSV": (text("CSV"), ["-a", "s.xml"], ["db.csv"]),
            "ASCII": (text("ASCII"), ["-a", "s.xml"], ["db.txt"]),
            "XML": (text("XML"), ["-a", "s.xml"], ["db.xml"]),
            "TDM": (lambda interval: f'<DIADEM><Parameter Mode="Equidistant" Interval="{interval}"/></DIADEM>',
                    ["-x", "s.xml", "-e", "db.tdm"], ["db.tdm", "db.tdx"]),
        }
        # Each Interval with a minus inside and the same duration with a leading minus.
        cases = (("PT-1S", "-PT1S", -10**9), ("PT-1M", "-PT1M", -60 * 10**9), ("PT-0.5S", "-PT0.5S", -5 * 10**8),
                 ("P-1D", "-P1D", -86400 * 10**9), ("-PT1S", "-PT1S", -10**9))

        def export(name, interval):
            settings, args, _ = exports[name]
            with open(os.path.join(self.work, "s.xml"), "w") as f:
                f.write(settings(interval))
            return self.run_program(["db.hds"] + args, extra_env={"TZ": "UTC", "LC_ALL": "C"})

        for name, (_, _, outputs) in exports.items():
            for inner, leading, ns in cases:
                with self.subTest(export=name, interval=inner):
                    refused, reference = export(name, inner), export(name, leading)
                    self.assertEqual((refused.code, refused.err.replace(f"'{inner}'", f"'{leading}'")),
                                     (reference.code, reference.err))
                    self.assertEqual(refused.code, 1, refused.err)
                    # The destination as -e names it, or beside the source found.
                    named = outputs[0] if name == "TDM" else os.path.join(self.work, outputs[0])
                    words = (f"The Interval '{inner}' in the settings file 's.xml' is {ns} ns; the export needs one "
                             f"longer than 0 ns: nothing is written to '{named}'.")
                    self.assertIn(words, refused.err)
                    # Nothing made: neither the file (nor for TDM its .tdx) nor a temporary.
                    self.assertEqual([n for n in os.listdir(self.work) if n.startswith(".") or n in outputs], [])
            with self.subTest(export=name, interval="PT1S"):
                run = export(name, "PT1S")
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual([n for n in outputs if os.path.exists(os.path.join(self.work, n))], outputs)
        with open(os.path.join(self.work, "db.csv"), newline="", encoding="utf-8") as f:
            times = [row[1] for row in csv.reader(f, delimiter=";") if row and re.fullmatch(r"\d\d/\d\d/\d\d", row[0])]
        self.assertEqual(times[:3], ["22:00:01", "22:00:02", "22:00:03"])
        self.assertEqual(len(times), len(set(times)))

    def interval_export(self, name, interval, config_file=False, mode="Equidistant"):
        """The sample database exported by `name` (CSV, ASCII, XML or TDM) in `mode` with `interval`
        in s.xml (config_file: in the configuration file, -a or -x naming no file); the run and its
        output without the line of the export time (TDM: its channels read back)."""
        attribute = f'<Parameter Mode="{mode}" Interval="{interval}"/>'
        if name == "TDM":
            section, args = f"<DIADEM>{attribute}</DIADEM>", ["-x"]
        else:
            section, args = f"<ASCII><FileType>{name}</FileType>{attribute}</ASCII>", ["-a"]
        output = {"CSV": "db.csv", "ASCII": "db.txt", "XML": "db.xml", "TDM": "db.tdm"}[name]
        if config_file:
            folder = os.path.join(self.root, "Documents", "Config")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "Morvane.xml"), "w") as f:
                f.write(f"<Config><Converter>{section}</Converter></Config>")
        else:
            with open(os.path.join(self.work, "s.xml"), "w") as f:
                f.write(section)
            args.append("s.xml")
        if name == "TDM":
            args += ["-e", output]
        run = self.run_program(["db.hds"] + args, extra_env={"TZ": "UTC", "LC_ALL": "C"})
        path = os.path.join(self.work, output)
        if not os.path.exists(path):
            return run, None
        if name == "TDM":
            written = self.read_tdm(path)["groups"]
        else:
            with open(path, encoding="utf-8") as f:
                written = [line for line in f.read().splitlines() if "Export time" not in line]
        for made in (output, "db.tdx"):
            if os.path.exists(os.path.join(self.work, made)):
                os.remove(os.path.join(self.work, made))
        return run, written

    def test_an_interval_the_reader_cannot_read_keeps_one_minute_with_one_warning(self):
        """An equidistant Interval that the time reader cannot read as it is meant (too long for its
        16-bit day count, lower case, a blank around it, a comma, a number it would pass over)
        writes what PT1M writes, exit 0, with one Warning on stderr and in the log naming the
        settings file, the text, why and the minute used. One it reads gives its own grid without
        a Warning; 0 ns or below is refused, naming the file and the text."""
        self.sample_database()
        too_long = "it is 32,768 days or longer; the reader takes up to 32,767 days and a part of a day"
        lower = "its letters must be upper case (P, Y, M, D, T, H, S)"
        # Each text and why it cannot be read.
        unreadable = (("P40000D", too_long), ("PT2562047H", too_long), ("P292Y", too_long),
                      ("PT9223372036S", too_long), ("P32768D", too_long), ("PT-2562047H", too_long),
                      ("-PT2562048H", too_long),
                      ("PT2147483648S", "its seconds are above 2,147,483,647, the largest number the reader takes"),
                      (" PT-1S", "it begins or ends with a blank"), ("pt-1s", lower), ("-pt1s", lower),
                      ("PT0,5S", "its decimal sign must be a dot, not a comma"),
                      ("PT1H30", "it is no duration such as PT1M, PT0.5S or P1DT2H (the parts in this order, a "
                                 "fraction only in the seconds)"))
        # The full table for the CSV and the TDM export; the plain-text and XML exports share the
        # CSV export's settings and take one text of it.
        exports = {"CSV": unreadable, "TDM": unreadable, "ASCII": unreadable[:1], "XML": unreadable[:1]}
        for name, cases in exports.items():
            reference_run, reference = self.interval_export(name, "PT1M")
            self.assertEqual(reference_run.code, 0, reference_run.err)
            self.assertNotIn("Interval", reference_run.err)
            for text, why in cases:
                with self.subTest(export=name, interval=text):
                    run, written = self.interval_export(name, text)
                    self.assertEqual(run.code, 0, run.err)
                    self.assertEqual(written, reference)
                    warning = (f"The Interval '{text}' in the settings file 's.xml' cannot be read: {why}. "
                               "The export uses 1 minute (PT1M).")
                    self.assertEqual([line for line in run.err.splitlines() if "Interval" in line],
                                     ["Warning: " + warning])
                    self.assertEqual(len([line for line in run.log().splitlines() if warning in line]), 1)
                    self.assertIn("[Warning", [line for line in run.log().splitlines() if warning in line][0])
                    shutil.rmtree(os.path.join(self.root, "data"))

        # A text that is read: its own grid; a CSV line every 5 s instead of every minute.
        run, written = self.interval_export("CSV", "PT5S")
        self.assertEqual((run.code, [line for line in run.err.splitlines() if "Interval" in line]), (0, []))
        times = [row[1] for row in csv.reader(written, delimiter=";")
                 if row and re.fullmatch(r"\d\d/\d\d/\d\d", row[0])]
        self.assertEqual(times[:3], ["22:00:05", "22:00:10", "22:00:15"])
        # The refusals name the file and the text.
        for text, ns in (("PT-1S", -10**9), ("PT0S", 0)):
            with self.subTest(refused=text):
                run, written = self.interval_export("TDM", text)
                self.assertEqual((run.code, written), (1, None), run.err)
                self.assertIn(f"The Interval '{text}' in the settings file 's.xml' is {ns} ns; the export needs one "
                              "longer than 0 ns: nothing is written to 'db.tdm'.", run.err)
        # The block mode takes no Interval: nothing is said.
        run, written = self.interval_export("TDM", "P40000D", mode="Block")
        self.assertEqual(run.code, 0, run.err)
        self.assertNotIn("Interval", run.err)
        # Settings in the configuration file name it.
        run, written = self.interval_export("CSV", "P40000D", config_file=True)
        self.assertEqual(run.code, 0, run.err)
        config = os.path.join(self.root, "Documents", "Config", "Morvane.xml")
        self.assertIn(f"Warning: The Interval 'P40000D' in the settings file '{config}' cannot be read: {too_long}.",
                      run.err)

    def test_an_unreadable_interval_is_warned_once_per_run(self):
        """Two sources exported with one settings file: both get the 1 minute grid, one Warning."""
        self.sample_database()
        shutil.copy(os.path.join(self.work, "db.hds"), os.path.join(self.work, "db2.hds"))
        with open(os.path.join(self.work, "s.xml"), "w") as f:
            f.write('<ASCII><FileType>CSV</FileType><Parameter Mode="Equidistant" Interval="P40000D"/></ASCII>')
        run = self.run_program(["db.hds", "db2.hds", "-a", "s.xml"], extra_env={"TZ": "UTC", "LC_ALL": "C"})
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(all(os.path.exists(os.path.join(self.work, n)) for n in ("db.csv", "db2.csv")))
        self.assertEqual(len(re.findall("Warning: The Interval 'P40000D'", run.err)), 1, run.err)
        self.assertEqual(len(re.findall("The Interval 'P40000D'", run.log())), 1)

    # ---- the sample jobs ----

    def run_samples(self, jobs):
        env = headless_environment()
        env.update(HOME=self.root, XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_STATE_HOME=os.path.join(self.root, "state"),
                   KELDRUN_REGISTRY_DIR=self.reg, MORVANE_SAMPLES=os.path.join(SAMPLE_ROOT, "samples"),
                   MORVANE_SAMPLE_OUT=os.path.join(SAMPLE_ROOT, "sample-out"))
        done = subprocess.run([os.path.join(REPOSITORY, "scripts", "run-samples.sh"), jobs, MORVANE], env=env,
                              capture_output=True, timeout=300)
        return done.returncode, done.stdout.decode(errors="replace")

    def read_tdm(self, tdm):
        done = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "oracles", "tdm_read.py"), tdm,
                               "--exact"], capture_output=True, timeout=300)
        pair = json.loads(done.stdout)
        self.assertTrue(pair["ok"], pair)
        return pair

    def check_sample_tdm_pairs(self, out_folder):
        """The sample jobs' TDM pairs: the one-minute grid and the block export of the same channels."""
        grid = self.read_tdm(os.path.join(out_folder, "sample.tdm"))
        self.assertEqual([g["name"] for g in grid["groups"]], ["Group"])
        channels = grid["groups"][0]["channels"]
        self.assertGreater(len(channels), 1)
        for channel in channels:
            samples = {a["name"]: a for a in channel["attributes"]}["wf_samples"]["int"]
            self.assertEqual(samples, channel["rows"], channel["name"])
            # The raw-samples track (channel 6) starts after the other values: its rows begin late.
            if channel["datatype"] != "DT_STRING" and not channel["name"].startswith("Channel 00000006"):
                self.assertGreater(channel["rows"], 60, channel["name"])
            if channel["datatype"] != "DT_STRING":
                self.assertGreater(channel["rows"], 0, channel["name"])
        block = self.read_tdm(os.path.join(out_folder, "sample-block.tdm"))
        self.assertEqual([g["name"] for g in block["groups"]], ["Group for channel " + c["name"] for c in channels])
        for group in block["groups"]:
            values, times = group["channels"]
            self.assertEqual(times["name"], values["name"] + "_Timestamp")
            self.assertEqual(times["datatype"], "DT_DATE")
            self.assertEqual(len(values["values"]), len(times["values"]))
            self.assertGreater(len(times["values"]), 0)
            stamps = [t["ns"] for t in times["values"]]
            self.assertEqual(stamps, sorted(stamps))

    def hdbcheck(self, *args):
        """The checker's header value count of a database it finds sound."""
        done = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "oracles", "hdbcheck.py"), *args],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, args)
        return int(re.search(r"^header ValueCount (\d+)$", done.stdout, re.M).group(1))

    def check_sample_databases(self, out_folder):
        """The memory export's database, its legacy file and the database read back from it, and the
        ring data's multi-part database: each sound and holding values."""
        stored = self.hdbcheck(os.path.join(out_folder, "sample.hds"))
        self.assertGreater(stored, 0)
        legacy = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "oracles", "dwk_format.py"), "check",
                                 os.path.join(out_folder, "sample.dwk"), "--no-values"], capture_output=True)
        self.assertEqual(legacy.returncode, 0, legacy.stdout)
        self.assertEqual(len(json.loads(legacy.stdout)["channels"]), 6)
        # The 50 kHz track's samples merge into one value per millisecond on the way back.
        self.assertGreater(self.hdbcheck(os.path.join(out_folder, "legacy.hds")), 0)
        self.assertGreater(self.hdbcheck("--database", os.path.join(out_folder, "ring.hdd")), 0)
        self.assertTrue([n for n in os.listdir(out_folder) if re.fullmatch(r"ring\.\d{4}-\d\d-\d\d_[\d-]{8}\.hdi", n)])

    def check_sample_text_exports(self, out_folder):
        """The plain-text export on its one-minute grid, tab-separated; the XML export valid by its schema."""
        with open(os.path.join(out_folder, "sample.txt"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], "Filename\t" + os.path.join(out_folder, "sample.txt"))
        rows = [line for line in lines if re.match(r"\d\d/\d\d/\d\d\t\d\d:\d\d:00\t", line)]
        self.assertGreater(len(rows), 60)
        document = os.path.join(out_folder, "sample.xml")
        self.assertEqual(subprocess.run(["xmllint", "--noout", "--schema",
                                         os.path.join(REPOSITORY, "src", "Morvane", "Export", "KeldrunDataExport.xsd"),
                                         document], capture_output=True).returncode, 0)
        self.assertEqual(ET.parse(document).getroot().find("Header").get("Type"), "Equidistant")

    def check_sample_outputs_listed(self, out, out_folder):
        """The list at the end names every output once, a multi-part database with its part count."""
        listed = out[out.index("\nOutputs:\n"):].split("\n")[2:-1]
        parts = len([n for n in os.listdir(out_folder) if n.startswith("ring.") and not n.endswith(".hdd")])
        names = ["Morvane.xml", "legacy.hds", "ring.hdd", "sample-block.tdm", "sample-block.tdx", "sample-track.csv",
                 "sample-track.wav", "sample.csv", "sample.dwk", "sample.hds", "sample.tdm", "sample.tdx",
                 "sample.txt", "sample.xml"]
        self.assertEqual(listed, ["  " + os.path.join(out_folder, n) for n in names[:2]] +
                         ["  %s (with %d part files ring.<date>.* beside it)" % (os.path.join(out_folder, "ring.hdd"),
                                                                                  parts)] +
                         ["  " + os.path.join(out_folder, n) for n in names[3:]])

    def test_sample_jobs(self):
        code, out = self.run_samples(os.path.join(REPOSITORY, "samples", "jobs.txt"))
        self.assertEqual(code, 0, out)
        self.assertIn("memexport/MemExportConfig.xml -d " + os.path.join(SAMPLE_ROOT, "sample-out", "sample.hds"), out)
        self.assertEqual(re.findall(r"^exit code (\d+)$", out, re.M), ["0"] * 10)
        out_folder = os.path.join(SAMPLE_ROOT, "sample-out")
        self.check_sample_tdm_pairs(out_folder)
        self.check_sample_databases(out_folder)
        self.check_sample_text_exports(out_folder)
        self.check_sample_outputs_listed(out, out_folder)
        with open(os.path.join(out_folder, "sample.csv"), newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f, delimiter=";"))
        self.assertEqual(rows[0], ["sep=;"])
        self.assertEqual(rows[-1], ["End"])
        self.assertGreater(len(rows), 60)
        # The raw-samples track: one WAVE channel, a frame a sample, and its description.
        track = os.path.join(out_folder, "sample-track.wav")
        checked = subprocess.run([sys.executable, os.path.join(REPOSITORY, "tests", "oracles", "wave_frames.py"),
                                  "check", track], capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        header = json.loads(checked.stdout)
        self.assertEqual((header["channels"], header["rate"], header["bits"], header["frames"]), (1, 50000, 16, 5000))
        with open(os.path.join(out_folder, "sample-track.csv"), newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f, delimiter=";"))
        self.assertEqual(rows[2][:2], ["int16", "min/max (per channel)"])
        self.assertEqual(len(rows), 6)
        empty = os.path.join(self.root, "empty.txt")
        open(empty, "w").close()
        self.assertEqual(self.run_samples(empty), (0, "no sample jobs yet\n"))
        jobs = os.path.join(self.root, "jobs.txt")
        with open(jobs, "w") as f:
            f.write("# help first\n\n-h\n{samples}/missing.dwk\n-h -l 2\n")
        code, out = self.run_samples(jobs)
        self.assertEqual(code, 1)
        self.assertEqual(re.findall(r"^exit code (\d+)$", out, re.M), ["0", "1"])
        self.assertIn("Commandline options", out)
        self.assertIn("No source file found: " + os.path.join(SAMPLE_ROOT, "samples", "missing.dwk"), out)
        self.assertNotIn("Aufruf", out)


if __name__ == "__main__":
    MORVANE, FAKES = sys.argv[1], sys.argv[2]
    SAMPLE_ROOT = tempfile.mkdtemp()
    try:
        unittest.main(argv=sys.argv[:1] + sys.argv[3:])
    finally:
        shutil.rmtree(SAMPLE_ROOT, ignore_errors=True)
