#!/usr/bin/env python3
"""Files and names through the program itself: the system's reason in the messages of an export
that cannot make or write its file, a folder or a file that is not a regular one named as a
source, a folder named as a destination, a configuration or settings file that is not a regular
one, every destination name up to 255 bytes for every export, a file-size limit (ulimit -f)
under the exports, a database and the log, and a help text that cannot be written.

Usage: files_program_test.py MORVANE TEXT_EXPORT_FIXTURE
TEXT_EXPORT_FIXTURE writes the database every export reads ("wave": a raw-sample track and
values). Every run has no display variable and its own HOME, XDG folders and registry folder.
A read-only folder is tried as the user nobody (root ignores folder permissions); a full disk
and a read-only file system on a small tmpfs, skipped where no tmpfs can be mounted.
"""
import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import program_test
from headless_env import headless_environment

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "generators"))
import ring_set  # noqa: E402

MORVANE = FIXTURE = None
# Built with a sanitizer (its shadow memory cannot live under an address-space limit).
SANITIZED = bool(os.environ.get("MORVANE_SANITIZE"))
NOBODY = program_test.NOBODY
WAVE_SETTINGS = ('<Settings><Parameter SampleRate="50000" ExportType="1" Normalization="0"><OrderList/>'
                 '</Parameter></Settings>')


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Run:
    def __init__(self, code, out, err, root):
        self.code, self.out, self.err, self.root = code, out, err, root

    def log(self):
        path = os.path.join(self.root, "data", "Log", "Morvane.000.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()


class FilesProgram(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        os.chmod(self.root, 0o755)  # for the runs as nobody
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)
        self.homes = 0
        self.mounts = []

    def tearDown(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", mount], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def home(self):
        """A fresh HOME with its registry folder, open to nobody."""
        self.homes += 1
        home = os.path.join(self.root, "home%d" % self.homes)
        os.makedirs(os.path.join(home, "reg"))
        with open(os.path.join(home, "reg", "registry.ini"), "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n")
        os.chmod(home, 0o777)
        os.chmod(os.path.join(home, "reg"), 0o777)
        return home

    def run_program(self, args, home=None, limit=None, ignore_xfsz=False, unprivileged=False, stdout=None,
                    timeout=120, address_space=None, descriptors=None, program=None):
        """limit: RLIMIT_FSIZE in bytes, SIGXFSZ at its default action unless ignore_xfsz (as a
        shell's `ulimit -f` leaves it). unprivileged: as root, the run takes the user nobody.
        address_space: RLIMIT_AS in bytes (`ulimit -v`); descriptors: RLIMIT_NOFILE (`ulimit -n`).
        program: run in place of MORVANE."""
        home = home or self.home()
        env = headless_environment()
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   KELDRUN_REGISTRY_DIR=os.path.join(home, "reg"), TZ="UTC")
        as_nobody = unprivileged and os.geteuid() == 0

        def before_exec():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignore_xfsz else signal.SIG_DFL)
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
            if descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
            if as_nobody:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)

        try:
            done = subprocess.run([program or MORVANE] + args, cwd=self.work, env=env,
                                  stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                                  preexec_fn=before_exec)
        except subprocess.TimeoutExpired:
            self.fail("morvane %s did not end within %d s" % (" ".join(args), timeout))
        out = done.stdout.decode(errors="replace") if done.stdout is not None else ""
        return Run(done.returncode, out, done.stderr.decode(errors="replace"), home)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def database(self):
        """plant.hds: values and a raw-sample track, which every export takes."""
        if not os.path.exists(self.path("plant.hds")):
            done = subprocess.run([FIXTURE, "wave", self.path("plant")], capture_output=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            for name in ("csv.xml", "txt.xml", "xml.xml", "wave.xml"):
                with open(self.path(name), "w") as f:
                    f.write({"csv.xml": "<ASCII><FileType>CSV</FileType></ASCII>",
                             "txt.xml": "<ASCII><FileType>ASCII</FileType></ASCII>",
                             "xml.xml": "<ASCII><FileType>XML</FileType></ASCII>",
                             "wave.xml": WAVE_SETTINGS}[name])
            os.chmod(self.work, 0o777)
            for name in os.listdir(self.work):
                os.chmod(self.path(name), 0o644)
        return self.path("plant.hds")

    # The exports: (name, the arguments before the destination, its extension, the files written).
    KINDS = (("CSV", ["-a", "csv.xml"], ".csv", [".csv"]),
             ("TXT", ["-a", "txt.xml"], ".txt", [".txt"]),
             ("XML", ["-a", "xml.xml"], ".xml", [".xml"]),
             ("TDM", ["-x"], ".tdm", [".tdm", ".tdx"]),
             ("WAVE", ["-w", "wave.xml"], ".wav", [".wav", ".csv"]),
             ("DWK", [], ".dwk", [".dwk"]))

    def export(self, kind, destination, extra=(), **run):
        """Exports plant.hds as `kind` to `destination` (-e), without saving the configuration."""
        options = {k[0]: k[1] for k in self.KINDS}[kind]
        return self.run_program([self.database()] + options + ["-u", "-e", destination] + list(extra), **run)

    def mount_tmpfs(self, folder, options):
        """A tmpfs on `folder` (made) with `options`; skips the test where none can be mounted."""
        os.makedirs(folder, exist_ok=True)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + done.stderr.decode(errors="replace").strip())
        self.mounts.append(folder)

    # ---- the system's reason ----

    def expected_open_lines(self, kind, stem, reason, german=False):
        if kind == "TDM":
            return [("Datei '{}' kann nicht geöffnet werden. TDM-Fehler -6215 ({})" if german else
                     "File '{}' cannot be opened. TDM-Error -6215 ({})").format(stem + ".tdm", reason)]
        if kind == "DWK":
            return ["Could not create file {}.dwk. ({})".format(stem, reason)]
        if kind == "WAVE":
            return ["File '{}{}' cannot be opened. ({})".format(stem, ext, reason) for ext in (".wav", ".csv")]
        return ["File '{}.csv' cannot be opened. ({})".format(stem, reason)]

    def check_refused(self, run, lines, folder):
        self.assertEqual(run.code, 1, run.err)
        for line in lines:
            self.assertIn(line + "\n", run.err)
            self.assertIn(line, run.log())
        self.assertFalse([n for n in os.listdir(folder) if n.startswith(".")], "no temporary left")

    def test_an_export_that_cannot_make_its_file_names_the_systems_reason(self):
        self.database()
        closed = self.path("closed")
        os.makedirs(closed)
        os.chmod(closed, 0o555)
        missing = self.path("missing")
        for kind in ("CSV", "TDM", "WAVE", "DWK"):
            ext = {"CSV": ".csv", "TDM": ".tdm", "WAVE": ".wav", "DWK": ".dwk"}[kind]
            with self.subTest(kind=kind, folder="read-only folder"):
                run = self.export(kind, os.path.join(closed, "y" + ext), unprivileged=True)
                self.check_refused(run, self.expected_open_lines(kind, os.path.join(closed, "y"), "Permission denied"),
                                   closed)
            with self.subTest(kind=kind, folder="missing folder"):
                run = self.export(kind, os.path.join(missing, "y" + ext))
                self.check_refused(run, self.expected_open_lines(kind, os.path.join(missing, "y"),
                                                                 "No such file or directory"), self.work)
        with self.subTest("German"):
            run = self.run_program([self.database(), "-x", "-u", "-l", "2", "-e", os.path.join(missing, "y.tdm")])
            self.check_refused(run, self.expected_open_lines("TDM", os.path.join(missing, "y"),
                                                             "No such file or directory", german=True), self.work)

    def test_an_existing_legacy_file_is_named_as_existing(self):
        """Said once: one line on stderr, or, where a run shows boxes (-r), the box alone."""
        self.database()
        existing = self.path("old.dwk")
        with open(existing, "wb") as f:
            f.write(b"older")
        for boxes in ([], ["-r"]):
            with self.subTest(boxes=boxes):
                run = self.export("DWK", existing, extra=boxes)
                line = self.expected_open_lines("DWK", self.path("old"), "File exists")[0]
                self.check_refused(run, [line], self.work)
                self.assertEqual(run.err.count(line), 1, run.err)
                self.assertNotIn("cannot be opened", run.err)
                self.assertEqual(read(existing), b"older")

    def test_a_read_only_file_system_and_a_full_disk_name_their_reason(self):
        self.database()
        read_only = self.path("rofs")
        self.mount_tmpfs(read_only, "ro,size=64k")
        full = self.path("full")
        self.mount_tmpfs(full, "size=8k,mode=0777")
        # Every page taken: a file can still be made, no byte written.
        filler = os.open(os.path.join(full, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(filler, b"x" * 1024)
        except OSError:
            pass
        finally:
            os.close(filler)
        for kind in ("CSV", "TDM", "WAVE", "DWK"):
            ext = {"CSV": ".csv", "TDM": ".tdm", "WAVE": ".wav", "DWK": ".dwk"}[kind]
            with self.subTest(kind=kind, folder="read-only file system"):
                run = self.export(kind, os.path.join(read_only, "y" + ext))
                self.check_refused(run, self.expected_open_lines(kind, os.path.join(read_only, "y"),
                                                                 "Read-only file system"), read_only)
            with self.subTest(kind=kind, folder="full disk"):
                run = self.export(kind, os.path.join(full, "y" + ext))
                line = {"CSV": "The export to '{0}.csv' failed: writing failed: No space left on device. No file was "
                               "written.",
                        "TDM": "File '{0}.tdm' cannot be written. TDM-Error -6210 (No space left on device)",
                        "WAVE": "The file '{0}.wav' could not be written: No space left on device",
                        "DWK": "The export to '{0}.dwk' failed: writing failed: No space left on device. No file was "
                               "written."}[kind]
                self.check_refused(run, [line.format(os.path.join(full, "y"))], full)
                self.assertEqual(os.listdir(full), ["filler"])

    # ---- sources ----

    def test_a_folder_named_as_a_source_is_named_a_folder(self):
        folder = self.path("memexport")
        os.makedirs(folder)
        open(os.path.join(folder, "MemExportConfig.xml"), "w").close()
        for argument, language, line in (
                ("memexport", "1", "No source file found: 'memexport' is a folder. Give its MemExportConfig.xml "
                                   "or its .memexport files instead."),
                (folder + "/", "1", "No source file found: '%s/' is a folder. Give its MemExportConfig.xml or its "
                                    ".memexport files instead." % folder),
                ("memexport", "2", "Keine Quelldatei gefunden: 'memexport' ist ein Ordner. Stattdessen seine "
                                   "MemExportConfig.xml oder seine .memexport Dateien angeben.")):
            with self.subTest(argument=argument, language=language):
                run = self.run_program([argument, "-l", language])
                self.assertEqual(run.code, 1, run.err)
                self.assertIn(line + "\n", run.err)
                self.assertIn(line, run.log())
        # A name that finds nothing keeps its text.
        run = self.run_program(["nothing.dwk"])
        self.assertIn("No source file found: nothing.dwk\n", run.err)

    def test_a_source_that_is_not_a_regular_file_is_refused_at_once(self):
        hds = self.database()
        os.mkfifo(self.path("x.dwk"))
        os.mkfifo(self.path("x.hds"))
        os.mkfifo(self.path("x.memexport"))
        os.makedirs(self.path("tree"))
        os.mkfifo(self.path("tree", "MemExportConfig.xml"))
        os.symlink("/dev/null", self.path("device.dwk"))
        listening = socket.socket(socket.AF_UNIX)
        listening.bind(self.path("socket.dwk"))
        self.addCleanup(listening.close)
        cases = (("x.dwk", ["-d", "out.hds"], "1"), ("x.hds", ["-a"], "1"), ("x.memexport", [], "1"),
                 (os.path.join("tree", "MemExportConfig.xml"), [], "1"), ("device.dwk", [], "1"),
                 ("socket.dwk", [], "1"), ("x.dwk", [], "2"))
        for name, options, language in cases:
            with self.subTest(name=name, language=language):
                run = self.run_program([name] + options + ["-u", "-l", language], timeout=30)
                self.assertEqual(run.code, 1, run.err)
                line = ("Die Quelldatei '{}' ist keine reguläre Datei (sondern eine FIFO, ein Socket oder ein Gerät) "
                        "und wird nicht gelesen." if language == "2" else
                        "The source '{}' is not a regular file (but a FIFO, socket or device) and is not read.")
                self.assertIn(line.format(self.path(name)) + "\n", run.err)
                self.assertIn(line.format(self.path(name)), run.log())
                self.assertFalse(os.path.exists(self.path("out.hds")))
        # A link to a regular file stays a source.
        os.symlink(hds, self.path("link.hds"))
        run = self.run_program(["link.hds", "-a", "csv.xml", "-u"])
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.exists(self.path("link.csv")))

    # ---- files behind a source ----

    GROUP = 0x0000A001
    EXPORT_NAME = "x__fromtime__2020-09-14T00_00_00.000+00_00__totime__2020-09-15T00_00_00.000+00_00.memexport"

    def memory_export(self, name):
        """A memory-export tree: one storage group, its status and name files, a value file with
        one value of channel 0x0A and a configuration version of that channel. Its
        MemExportConfig.xml and the paths of its files by role."""
        top = self.path(name)
        group = "%08X" % self.GROUP
        files = {"export": os.path.join(top, "mem", group, self.EXPORT_NAME),
                 "status": os.path.join(top, "MemExport_Res.GetStatus.xml"),
                 "group name": os.path.join(top, "Config", group + ".xml"),
                 "channel version": os.path.join(top, "Config", "0000000A_v1.xml")}
        for path in files.values():
            os.makedirs(os.path.dirname(path), exist_ok=True)
        texts = {"status": '<Root><Hardware HighID="00001234" SerialNo="00C0FFEE"/></Root>',
                 "group name": '<Root><Channel ID="%s" Name="Kessel"/></Root>' % group,
                 "channel version": '<Root LastModified="2020-01-01T00:00:00Z"><Channel ID="0000000A"/></Root>'}
        for role, text in texts.items():
            with open(files[role], "w") as f:
                f.write(text)
        with open(files["export"], "wb") as f:
            f.write(ring_set.f32(10, ring_set.MIDNIGHT + 3600, 0, 1.5))
        config = os.path.join(top, "MemExportConfig.xml")
        with open(config, "w") as f:
            f.write('<Root><MemExportConfig><StorageGroup ID="%s"/></MemExportConfig></Root>' % group)
        return config, files

    def ring_data(self, name):
        """A ring-data set: its description, one ring file with a value of channel 1 and its
        configuration file. The description and the paths of its files by role."""
        top = self.path(name)
        ring = ring_set.RingSet(name, "", group=self.GROUP)
        files = {"ring file": os.path.join(top, "data", ring.name_of(1)),
                 "configuration": os.path.join(top, "config", "00000001.xml")}
        for path in files.values():
            os.makedirs(os.path.dirname(path), exist_ok=True)
        entries = [(ring_set.f32(1, ring_set.MIDNIGHT, 0, 1.5), "long")]
        with open(files["ring file"], "wb") as f:
            f.write(ring_set.RingFile("", entries).data(self.GROUP))
        with open(files["configuration"], "w") as f:
            f.write('<Config LastModified="2020-01-01T00:00:00Z"><Channel ID="00000001" Parent="00000000"><Type>'
                    '<Variable/></Type><Name>T1</Name><Unit>K</Unit><Datatypes><Float/></Datatypes></Channel></Config>')
        description = os.path.join(top, "set.ExternalDataStorage-xml")
        with open(description, "wb") as f:
            f.write(ring_set.description_xml(ring))
        return description, files

    def test_a_file_behind_a_source_that_is_not_a_regular_file_is_refused_at_once(self):
        """A FIFO in place of any file read for a source: the run ends at once with exit 1 and a
        line naming the FIFO (a FIFO without a writer would hold a blocking open for ever)."""
        cases = [("memory export", role) for role in ("export", "status", "group name", "channel version")]
        cases += [("ring data", role) for role in ("ring file", "configuration")]
        for number, (kind, role) in enumerate(cases):
            for language in ("1", "2") if role == "ring file" else ("1",):
                with self.subTest(kind=kind, role=role, language=language):
                    name = "source%d-%s" % (number, language)
                    source, files = (self.memory_export if kind == "memory export" else self.ring_data)(name)
                    os.remove(files[role])
                    os.mkfifo(files[role])
                    dest = self.path(name + ".hds")
                    run = self.run_program([source, "-d", dest, "-u", "-l", language], timeout=60)
                    self.assertEqual(run.code, 1, run.err)
                    line = ("Die Datei '{}' ist keine reguläre Datei (sondern eine FIFO, ein Socket oder ein Gerät) "
                            "und wird nicht gelesen." if language == "2" else
                            "The file '{}' is not a regular file (but a FIFO, socket or device) and is not read.")
                    self.assertIn(line.format(files[role]) + "\n", run.err)
                    self.assertIn(line.format(files[role]), run.log())
        # The same trees with regular files convert.
        for kind in ("memory export", "ring data"):
            with self.subTest(kind=kind, role=None):
                source, _ = (self.memory_export if kind == "memory export" else self.ring_data)("whole-" + kind[0])
                run = self.run_program([source, "-d", self.path("whole-%s.hds" % kind[0]), "-u"], timeout=60)
                self.assertNotIn("is not a regular file", run.err)

    # What an import's end adds to each failure: the destination named as incomplete, the source's
    # summary and the run's last line.
    IMPORT_END = (r"Destination '.*' holds only part of the data of '.*'\.", r"'.*' incomplete: files found .*",
                  r"Not all files could be converted correctly\.")

    def said(self, run):
        """The run's lines on stderr but its progress and the import's end (IMPORT_END)."""
        return [line for line in run.err.splitlines()
                if not re.match(r"\d+ % ", line) and not any(re.fullmatch(end, line) for end in self.IMPORT_END)]

    def test_parts_of_a_ring_set_that_cannot_be_read_name_their_cause(self):
        """A ring folder, a ring file or the configuration folder that the user may not read, a
        configuration file of another layout or cut short: one line names each and says why; a set
        whose ring files cannot be looked for makes no database. Run as nobody (root may read
        anything)."""
        malformed = "it is not well-formed XML (XML Parser Error: "
        # (why, what the case changes, the lines of the failure with {set}, {data}, {config},
        # {ring}, {file} for the configuration file, whether a database is made)
        cases = (
            ("the ring folder", lambda f: os.chmod(os.path.dirname(f["ring file"]), 0o311),
             ["The ring files of '{set}' cannot be looked for: their folder '{data}/' cannot be read (Permission "
              "denied)."], False),
            ("a ring file", lambda f: os.chmod(f["ring file"], 0),
             ["File '{ring}' cannot be read. (Permission denied)",
              "No ring file of '{set}' can be registered (1 found, 1 refused, 0 without a value): none"], False),
            ("the configuration folder", lambda f: os.chmod(os.path.dirname(f["configuration"]), 0o311),
             ["The channel configurations of '{set}' cannot be read: their folder '{config}/' cannot be read "
              "(Permission denied)."], True),
            ("a configuration of another layout", lambda f: self.write_text(
                f["configuration"], '<Root><ChannelList><Config><Channel ID="00000001"/></Config></ChannelList></Root>'),
             ["Missing channel configuration for channel 0x00000001",
              "Warning: The channel configuration '{file}' is not used: its root element <Root> holds no element "
              "<Channel>."], True),
            ("a configuration cut short", lambda f: self.write_text(f["configuration"], "<Config LastModif"),
             ["Warning: The channel configuration '{file}' is not used: " + malformed + "Missing '>').",
              "Missing channel configuration for channel 0x00000001"], True),
        )
        os.chmod(self.work, 0o777)
        for number, (why, change, lines, made) in enumerate(cases):
            with self.subTest(why):
                source, files = self.ring_data("parts%d" % number)
                change(files)
                dest = self.path("parts%d.hds" % number)
                run = self.run_program([source, "-d", dest, "-u"], unprivileged=True, timeout=60)
                self.assertEqual(run.code, 1, run.err)
                names = {"set": source, "data": os.path.dirname(files["ring file"]), "ring": files["ring file"],
                         "config": os.path.dirname(files["configuration"]), "file": files["configuration"]}
                self.assertEqual(self.said(run), [line.format(**names) for line in lines], run.err)
                self.assertEqual(os.path.exists(dest), made)

    def write_text(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def test_a_legacy_source_that_cannot_be_opened_names_the_systems_reason(self):
        """A .dwk source the user may not read (as nobody): one line names it with the system's
        reason; nothing is made."""
        legacy = self.legacy_source()
        closed = self.path("closed.dwk")
        shutil.copy(legacy, closed)
        os.chmod(closed, 0)
        os.chmod(self.work, 0o777)
        run = self.run_program([closed, "-u", "-d", self.path("closed.hds")], unprivileged=True)
        self.assertEqual(run.code, 1, run.err)
        self.assertEqual(self.own_lines(run), ["Legacy file '%s': the file cannot be opened (Permission denied)" % closed,
                                               "Not all files could be converted correctly."], run.err)
        self.assertFalse(os.path.exists(self.path("closed.hds")))

    def test_a_part_file_place_that_is_no_regular_file_is_refused_before_anything_is_made(self):
        """A folder where a part file of the multi-part destination goes (the day of the ring file's
        value, or any other): one Error names the database and the folder, exit 1, nothing made."""
        ring, _ = self.ring_data("ring")
        legacy = self.legacy_source()
        cases = (("the part of the value's day", ring, "r.2020-09-14_00-00-00.hdv", "1"),
                 ("a part of another day", legacy, "l.2001-01-01_00-00-00.hdi", "1"),
                 ("German", ring, "g.2020-09-14_00-00-00.hdv", "2"))
        for why, source, part, language in cases:
            with self.subTest(why):
                dest = self.path(part.split(".")[0] + ".hdd")
                os.makedirs(self.path(part))
                before = self.tree()
                run = self.run_program([source, "-d", dest, "-u", "-l", language], timeout=60)
                self.assertEqual(run.code, 1, run.err)
                line = ("Die mehrteilige Datenbank '{}' kann nicht geschrieben werden: '{}', wo eine ihrer Teildateien "
                        "hinkommt, ist ein Ordner, keine reguläre Datei. Es wird nichts geschrieben." if language == "2"
                        else "The multi-part database '{}' cannot be written: '{}', where one of its part files goes, is "
                        "a folder, not a regular file. Nothing is written.")
                end = ("Nicht alle Dateien konnten fehlerfrei konvertiert werden." if language == "2" else
                       "Not all files could be converted correctly.")
                self.assertEqual(self.own_lines(run), [line.format(dest, self.path(part)), end], run.err)
                self.assertEqual(self.tree(), before, "nothing made")

    def test_a_status_file_that_cannot_be_read_makes_no_database(self):
        """The device status file of a memory export that the user may not read (as nobody) or that
        is cut short: one line names it and why, exit 1, and no database is made."""
        cases = (("unreadable", lambda path: os.chmod(path, 0), True,
                  "The device status file '{}' cannot be used: it cannot be read (Permission denied)."),
                 ("cut short", lambda path: self.write_text(path, "<Root><Hard"), False,
                  "The device status file '{}' cannot be used: it is not well-formed XML (XML Parser Error: Missing '>', "
                  "read children from Root)."))
        os.chmod(self.work, 0o777)
        for number, (why, change, unprivileged, line) in enumerate(cases):
            with self.subTest(why):
                source, files = self.memory_export("status%d" % number)
                change(files["status"])
                dest = self.path("status%d.hds" % number)
                run = self.run_program([source, "-d", dest, "-u"], unprivileged=unprivileged, timeout=60)
                self.assertEqual(run.code, 1, run.err)
                self.assertEqual(self.said(run), [line.format(files["status"])], run.err)
                self.assertFalse(os.path.exists(dest))

    @unittest.skipIf(SANITIZED, "a sanitizer's runtime needs descriptors of its own to check the program")
    def test_few_file_descriptors_under_a_ring_set_name_their_cause(self):
        """A ring set into a multi-part database under small descriptor limits (ulimit -n): every line
        that names a ring file, the set's folders or a configuration file says "Too many open files",
        each ring file at most once; no line says that no ring file matches or blames the set's
        description; a channel is named without a configuration only after the configuration file
        that could not be read. Some limit stops the reading of a ring file."""
        source, files = self.ring_data("few")
        top = os.path.dirname(source)
        ring_failures = 0
        # Which open meets the limit first can move by a descriptor with the threads' order (the
        # database makes its files while the ring files are read), so the limits run again, up to
        # three rounds, until one of them stops the ring file; every run is checked.
        rounds = ((n, limit) for n in range(3) for limit in range(4, 17))
        for number, limit in rounds:
            if number > 0 and limit == 4 and ring_failures > 0:
                break
            with self.subTest(limit=limit, round=number):
                dest = self.path("few%d-%d.hdd" % (limit, number))
                run = self.run_program([source, "-d", dest, "-u"], descriptors=limit, timeout=60)
                self.assertIn(run.code, (0, 1), run.err)
                lines = [line for line in run.err.splitlines() if not re.match(r"\d+ % ", line)]
                for wrong in ("No ring file of", "Configuration for file", "cannot be opened."):
                    self.assertFalse([line for line in lines if wrong in line and top in line], run.err)
                named = [line for line in lines if top + "/" in line and "incomplete: files found" not in line and
                         "holds only part of the data" not in line and "superseded" not in line]
                for line in named:
                    self.assertIn("Too many open files", line)
                ring_lines = [line for line in named if files["ring file"] in line]
                self.assertLessEqual(len(ring_lines), 1, run.err)
                ring_failures += len(ring_lines)
                for n, line in enumerate(lines):
                    if line.startswith("Missing channel configuration"):
                        self.assertTrue([x for x in lines[:n] if files["configuration"] in x], run.err)
        self.assertGreater(ring_failures, 0, "some limit stops the reading of the ring file")

    # ---- names ----

    def test_every_destination_name_up_to_255_bytes_works_for_every_export(self):
        self.database()
        for kind, _, ext, written in self.KINDS:
            folder = self.path("names-" + kind)
            os.makedirs(folder)
            for length in range(230, 256):
                with self.subTest(kind=kind, length=length):
                    stem = os.path.join(folder, "n" * (length - len(ext)))
                    run = self.export(kind, stem + ext)
                    self.assertEqual(run.code, 0, run.err)
                    for suffix in written:
                        self.assertTrue(os.path.isfile(stem + suffix), stem + suffix)
                    self.assertFalse([n for n in os.listdir(folder) if n.startswith(".")], "no temporary left")
                    for suffix in written:
                        os.remove(stem + suffix)

    def legacy_source(self):
        """plant-legacy.dwk, exported from plant.hds."""
        legacy = self.path("plant-legacy.dwk")
        if not os.path.exists(legacy):
            self.assertEqual(self.export("DWK", legacy).code, 0)
        return legacy

    def test_a_multi_part_name_whose_part_files_would_not_fit_is_refused_before_anything_is_made(self):
        """A part file's name is its .hdd name with ".<date and time>" before the extension, 20
        bytes more: 235 bytes is the longest .hdd name that works."""
        legacy = self.legacy_source()
        for length, language in ((235, "1"), (236, "1"), (236, "2"), (255, "1")):
            with self.subTest(length=length, language=language):
                folder = self.path("multi-%d-%s" % (length, language))
                os.makedirs(folder)
                dest = os.path.join(folder, "n" * (length - 4) + ".hdd")
                run = self.run_program([legacy, "-u", "-d", dest, "-l", language])
                if length == 235:
                    self.assertEqual(run.code, 0, run.err)
                    parts = [n for n in os.listdir(folder) if n != os.path.basename(dest)]
                    self.assertTrue(parts)
                    self.assertEqual(max(len(n) for n in parts), 255, parts)
                    continue
                self.assertEqual(run.code, 1, run.err)
                line = ("Der Name der mehrteiligen Datenbank '{}' ist zu lang ({} Bytes): die Namen ihrer Teildateien "
                        "wären länger als 255 Bytes. Der längste mögliche .hdd-Name hat 235 Bytes." if language == "2"
                        else "The multi-part database name '{}' is too long ({} bytes): its part files' names would "
                             "pass 255 bytes. The longest .hdd name that works has 235 bytes.")
                self.assertIn(line.format(dest, length) + "\n", run.err)
                self.assertIn(line.format(dest, length), run.log())
                self.assertEqual(os.listdir(folder), [], "nothing is made")
                self.assertNotIn("File name too long", run.err)
                self.assertNotIn("'%s'" % legacy, run.err, "the source is not named")

    def test_an_existing_single_file_takes_the_values_of_its_multi_part_name(self):
        legacy = self.legacy_source()
        single = self.path("p.hds")
        self.assertEqual(self.run_program([legacy, "-u", "-d", single]).code, 0)
        size = os.path.getsize(single)
        for language, line in (
                ("1", "Warning: '{0}.hds' exists: the values go into this single-file database, not into the "
                      "multi-part database '{0}.hdd'."),
                ("2", "Warnung: '{0}.hds' existiert: die Messdaten kommen in diese einteilige Datenbank, nicht in die "
                      "mehrteilige Datenbank '{0}.hdd'.")):
            with self.subTest(language=language):
                run = self.run_program([legacy, "-u", "-d", self.path("p.hdd"), "-l", language])
                self.assertEqual(run.code, 0, run.err)
                self.assertIn(line.format(self.path("p")) + "\n", run.err)
                self.assertFalse(os.path.exists(self.path("p.hdd")))
        # A .hdd name without a single file beside it writes the multi-part database, without the Warning.
        run = self.run_program([legacy, "-u", "-d", self.path("q.hdd")])
        self.assertEqual(run.code, 0, run.err)
        self.assertNotIn("single-file database", run.err)
        self.assertTrue(os.path.isfile(self.path("q.hdd")))
        self.assertGreaterEqual(os.path.getsize(single), size)

    # ---- a file-size limit ----

    def test_a_file_size_limit_fails_as_a_write_error_and_keeps_the_older_file(self):
        """ulimit -f leaves SIGXFSZ at its default action: a write beyond the limit fails with
        EFBIG, the run ends with its message and exit 1, an older file stays."""
        self.database()
        for kind, limit, line in (
                ("CSV", 100, "The export to '{0}.csv' failed: writing failed: File too large. The older file was kept."),
                ("TDM", 4096, "File '{0}.tdm' cannot be written. TDM-Error -6210 (File too large)"),
                ("WAVE", 300, "The file '{0}.wav' could not be written: File too large"),
                ("DWK", 1024, "The export to '{0}.dwk' failed: writing failed: File too large. No file was written.")):
            with self.subTest(kind=kind):
                stem = self.path("limited")
                written = {k[0]: k[3] for k in self.KINDS}[kind]
                older = {} if kind == "DWK" else {stem + suffix: b"older" for suffix in written}
                for path, data in older.items():
                    with open(path, "wb") as f:
                        f.write(data)
                run = self.export(kind, stem + written[0], limit=limit)
                self.assertEqual(run.code, 1, run.err)
                self.assertIn(line.format(stem), run.err)
                for path, data in older.items():
                    self.assertEqual(read(path), data)
                self.assertEqual(sorted(n for n in os.listdir(self.work) if n.startswith("limited")),
                                 sorted(os.path.basename(p) for p in older))
                self.assertFalse([n for n in os.listdir(self.work) if n.startswith(".")], "no temporary left")
                for path in older:
                    os.remove(path)

    def test_a_file_size_limit_under_a_database_destination_fails_as_a_write_error(self):
        """The new database's first write lies beyond the limit: the open fails with its reason."""
        legacy = self.path("plant-legacy.dwk")
        self.assertEqual(self.export("DWK", legacy).code, 0)
        dest = self.path("copy.hds")
        run = self.run_program([legacy, "-u", "-d", dest], limit=16384)
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("The database '{0}' could not be opened: Can not create file: {0} (Write signature failed, "
                      "File too large (27))".format(dest), run.err)
        self.assertIn("Not all files could be converted correctly.", run.err)

    def test_a_file_size_limit_under_a_database_that_is_added_to_keeps_what_it_held(self):
        """An existing database at the limit: its first growth fails, the values of the run are
        named lost with the reason, and the database still exports what it held."""
        legacy = self.path("plant-legacy.dwk")
        self.assertEqual(self.export("DWK", legacy).code, 0)
        dest = self.path("copy.hds")
        shutil.copy(self.database(), dest)
        size = os.path.getsize(dest)
        run = self.run_program([legacy, "-u", "-d", dest], limit=size)
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("Values of '{}' were lost: Error while writing to file {}, error: File too large (27)".format(
            dest, dest), run.err)
        self.assertIn("Not all files could be converted correctly.", run.err)
        self.assertEqual(os.path.getsize(dest), size)
        run = self.run_program([dest, "-a", "csv.xml", "-u"])
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.isfile(self.path("copy.csv")))

    def test_no_log_write_ends_the_run(self):
        """A log file already beyond the limit: every log write fails, the export still ends well."""
        self.database()
        home = self.home()
        log = os.path.join(home, "data", "Log")
        os.makedirs(log)
        with open(os.path.join(log, "Morvane.000.log"), "wb") as f:
            f.write(b"x" * 200000)
        run = self.run_program([self.database(), "-a", "csv.xml", "-u", "-e", self.path("small.csv")], home=home,
                               limit=100000)
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(os.path.isfile(self.path("small.csv")))
        self.assertEqual(os.path.getsize(os.path.join(log, "Morvane.000.log")), 200000)

    # ---- an address-space limit ----

    MIB = 1024 * 1024
    # What a run that ends for want of memory says, before the activity.
    OUT_OF_MEMORY = "Out of memory while "
    # What no run may print: the fatal report of a fault.
    FAULT_REPORTS = ("GlobalUnhandledExceptionFilter", "Access violation", "Exception in ")

    def assert_no_fault_report(self, run):
        self.assertNotEqual(run.code, 3, run.err)
        for text in self.FAULT_REPORTS:
            self.assertNotIn(text, run.err)

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory needs terabytes of address space")
    def test_an_export_under_a_2_gib_address_space_limit_writes_the_same_file(self):
        """`ulimit -v 2097152`: the smallest export needs address space in proportion to its work,
        not the whole of the pools' capacity; its file is the one written without the limit but
        for the time of the export."""
        self.database()
        free = self.export("CSV", "v.csv")
        self.assertEqual(free.code, 0, free.err)
        os.rename(self.path("v.csv"), self.path("free.csv"))
        limited = self.export("CSV", "v.csv", address_space=2048 * self.MIB)
        self.assertEqual(limited.code, 0, limited.err)
        self.assert_no_fault_report(limited)

        def lines(name):
            with open(self.path(name), encoding="utf-8") as f:
                return [line for line in f.read().split("\n") if not line.startswith('"Export time";')]
        self.assertEqual(lines("v.csv"), lines("free.csv"))
        self.assertGreater(len(lines("v.csv")), 20)

    @unittest.skipIf(SANITIZED, "a sanitizer's shadow memory needs terabytes of address space")
    def test_runs_under_tighter_address_space_limits_end_cleanly(self):
        """From 256 MiB up to 2 GiB in steps of 256 MiB, then from 64 MiB up to 256 MiB in steps
        of 8 MiB (below about 90 MiB the system cannot even load the program's libraries), each
        run bounded by a time-out that only a hang reaches: it ends with exit 0 and its file, or
        with exit 1 and the message that memory ran out or that a thread of the database could
        not be started (its stack found no room), never with a fault report, a wait without
        end, another file blamed or an older file lost."""
        self.database()
        with open(self.path("v.csv"), "wb") as f:
            f.write(b"older")
        outcomes = []

        def attempt(limit):
            run = self.export("CSV", "v.csv", address_space=limit, timeout=60)
            if run.code == 127 and "error while loading shared libraries" in run.err:
                return None  # below what the program's libraries need: morvane never ran
            self.assert_no_fault_report(run)
            self.assertNotIn("is not used: it cannot be read", run.err)
            if run.code == 0:
                self.assertNotEqual(read(self.path("v.csv")), b"older")
                with open(self.path("v.csv"), "wb") as f:
                    f.write(b"older")
            else:
                self.assertEqual(run.code, 1, run.err)
                self.assertTrue(self.OUT_OF_MEMORY in run.err or re.search(
                    r"The database '.*plant\.hds' could not be opened: its thread \w+ could not be started \(", run.err),
                    run.err)
                self.assertEqual(read(self.path("v.csv")), b"older")
            outcomes.append((limit // self.MIB, run.code))
            return run.code

        for step in range(1, 9):
            with self.subTest(limit_mib=256 * step):
                attempt(256 * step * self.MIB)
        self.assertIn(0, [code for _, code in outcomes], outcomes)
        for limit_mib in range(64, 256, 8):
            with self.subTest(limit_mib=limit_mib):
                attempt(limit_mib * self.MIB)
        # Between the limit the libraries need and the one the run needs lie tens of MiB (thread
        # stacks, the first arena of the pools, the heap): some steps fail there.
        self.assertIn(1, [code for _, code in outcomes], outcomes)
        # A run ended for want of memory leaves its temporary to the next run, which removes it.
        self.assertEqual(self.export("CSV", "v.csv").code, 0)
        self.assertFalse([n for n in os.listdir(self.work) if n.startswith(".")], "no temporary left")

    # ---- the source itself ----

    def test_an_export_never_replaces_its_own_source(self):
        """A destination that is the database read, by its name (a text export's own extension) or
        through a link, for each file an export makes (.tdm and .tdx, .wav and .csv): an Error
        names both, exit 1, and no file is made, changed or removed."""
        source = self.database()
        for name, ext in (("txt-hds.xml", "hds"), ("xml-hds.xml", ".hds")):
            with open(self.path(name), "w") as f:
                f.write('<ASCII><FileType>%s</FileType><ExtFormat CustomExt="true" FileExt="%s"/></ASCII>'
                        % ("ASCII" if name.startswith("txt") else "XML", ext))
        original = read(source)
        refused = "The export to '{}' is refused: that is its source '{}' itself. Nothing is written."
        # (what, the options, the link made to the source first, the file refused, German)
        cases = [("TXT by its extension", ["-a", "txt-hds.xml"], None, source, False),
                 ("XML by its extension", ["-a", "xml-hds.xml"], None, source, True),
                 ("CSV onto a symbolic link", ["-a", "csv.xml", "-e", self.path("s.csv")], os.symlink,
                  self.path("s.csv"), False),
                 ("CSV onto a hard link", ["-a", "csv.xml", "-e", self.path("h.csv")], os.link, self.path("h.csv"),
                  False),
                 ("TDM, its data file a hard link", ["-x", "-e", self.path("h.tdm")], os.link, self.path("h.tdx"),
                  False),
                 ("TDM onto a symbolic link", ["-x", "-e", self.path("s.tdm")], os.symlink, self.path("s.tdm"), False),
                 ("WAVE, its description a symbolic link", ["-w", "wave.xml", "-e", self.path("s.wav")], os.symlink,
                  self.path("s.csv"), False),
                 ("DWK onto a symbolic link", ["-e", self.path("s.dwk")], os.symlink, self.path("s.dwk"), False)]
        for what, options, link, destination, german in cases:
            with self.subTest(what):
                if link:
                    link(source, destination)
                before = {n: os.lstat(self.path(n)) for n in os.listdir(self.work)}
                run = self.run_program([source] + options + ["-u"] + (["-l", "2"] if german else []))
                self.assertEqual(run.code, 1, run.err)
                line = refused.format(destination, source)
                if german:
                    line = ("Der Export nach '{}' wird abgelehnt: das ist seine Quelldatei '{}' selbst. Es wird nichts "
                            "geschrieben.").format(destination, source)
                self.assertIn(line + "\n", run.err)
                self.assertIn(line, run.log())
                after = {n: os.lstat(self.path(n)) for n in os.listdir(self.work)}
                self.assertEqual(sorted(after), sorted(before), "no file made or removed")
                for name, status in before.items():
                    self.assertEqual((after[name].st_ino, after[name].st_mode, after[name].st_mtime_ns),
                                     (status.st_ino, status.st_mode, status.st_mtime_ns), name)
                self.assertEqual(read(source), original)
                if link:
                    os.remove(destination)
        with self.subTest("-e naming the source: the export's own extension"):
            run = self.run_program([source, "-a", "csv.xml", "-u", "-e", source])
            self.assertEqual(run.code, 0, run.err)
            self.assertTrue(os.path.isfile(self.path("plant.csv")))
            self.assertEqual(read(source), original)

    # ---- folders named as destinations ----

    def tree(self):
        """Every path under the work folder with what identifies its file and its content."""
        found = {}
        for folder, folders, names in os.walk(self.work):
            for name in folders + names:
                path = os.path.join(folder, name)
                status = os.lstat(path)
                found[os.path.relpath(path, self.work)] = (status.st_ino, status.st_mode, status.st_size,
                                                           status.st_mtime_ns)
        return found

    def own_lines(self, run):
        """The run's lines on stderr but its progress and its Warnings."""
        return [line for line in run.err.splitlines()
                if not re.match(r"\d+ % ", line) and not line.startswith(("Warning: ", "Warnung: "))]

    def test_a_destination_that_names_a_folder_is_refused_before_anything_is_made(self):
        """By its text (a "/" at its end, "." or "..") or by the name it becomes, with the
        extension each export gives it, for each file an export makes, and for each source that
        goes into a database: one Error names the folder, exit 1, nothing in the work folder is
        made, changed or removed."""
        self.database()
        legacy = self.legacy_source()
        memory, _ = self.memory_export("memory")
        ring, _ = self.ring_data("ring")
        for folder in ("sub", "d.hds", "m.hdd", "out.hds", "x.csv", "c.csv", "t.txt", "x.xml", "t.tdm", "u.tdx",
                       "w.wav", "v.csv", "k.dwk", "memory.hds", "ring.hds"):
            os.makedirs(self.path(folder))
        db = "plant.hds"
        # (what, the arguments, the name refused, German)
        cases = (("-e ending in /", [db, "-a", "csv.xml", "-e", "sub/"], "sub/", False),
                 ("-d ending in /", [legacy, "-d", "sub/"], "sub/", False),
                 ("-e of the current folder", [db, "-a", "csv.xml", "-e", "."], ".", False),
                 ("-d of a folder's parent", [legacy, "-d", "sub/.."], "sub/..", True),
                 ("-d of a folder", [legacy, "-d", "d.hds"], "d.hds", False),
                 ("-d of a multi-part folder", [legacy, "-d", "m.hdd"], "m.hdd", False),
                 ("-d whose .hds is a folder", [legacy, "-d", "out.bin"], "out.hds", False),
                 ("a memory export into a folder", [memory, "-d", "memory.hds"], "memory.hds", False),
                 ("ring data into a folder", [ring, "-d", "ring.hds"], "ring.hds", False),
                 ("CSV", [db, "-a", "csv.xml", "-e", "x.csv"], "x.csv", False),
                 ("CSV by its extension", [db, "-a", "csv.xml", "-e", "c.out"], "c.csv", False),
                 ("TXT", [db, "-a", "txt.xml", "-e", "t.txt"], "t.txt", False),
                 ("XML", [db, "-a", "xml.xml", "-e", "x.xml"], "x.xml", True),
                 ("TDM", [db, "-x", "-e", "t.tdm"], "t.tdm", False),
                 ("TDM, its data file", [db, "-x", "-e", "u.tdm"], "u.tdx", False),
                 ("WAVE", [db, "-w", "wave.xml", "-e", "w.wav"], "w.wav", False),
                 ("WAVE, its description", [db, "-w", "wave.xml", "-e", "v.wav"], "v.csv", False),
                 ("DWK", [db, "-e", "k.dwk"], "k.dwk", False),
                 ("DWK of a database source's -d", [db, "-d", "k.hds"], "k.dwk", False))
        for what, args, named, german in cases:
            with self.subTest(what):
                before = self.tree()
                run = self.run_program(args + ["-u"] + (["-l", "2"] if german else []), timeout=60)
                self.assertEqual(run.code, 1, run.err)
                line = ("Das Ziel '{}' ist ein Ordner: stattdessen eine Datei angeben. Es wird nichts geschrieben."
                        if german else "The destination '{}' is a folder: name a file instead. Nothing is written.")
                line = line.format(named)
                lines = self.own_lines(run)
                self.assertEqual(lines[:1], [line], run.err)
                self.assertEqual(set(lines[1:]) - {"Not all files could be converted correctly.",
                                                   "Nicht alle Dateien konnten fehlerfrei konvertiert werden."},
                                 set(), run.err)
                self.assertEqual(run.log().count(line), 1)
                self.assertEqual(self.tree(), before, "nothing made, changed or removed")
        with self.subTest("a file's name converts"):
            run = self.run_program([db, "-a", "csv.xml", "-u", "-e", "sub/plant.csv"])
            self.assertEqual(run.code, 0, run.err)
            self.assertEqual(os.listdir(self.path("sub")), ["plant.csv"])

    # ---- FIFOs, sockets and devices named as destinations ----

    # (kind, what the Error calls it in English and in German, what makes it at a path, German)
    NODES = (("FIFO", "a FIFO", "eine FIFO", os.mkfifo, False),
             ("socket", "a socket", "ein Socket", "socket", True),
             ("null copy", "a character device", None, (stat.S_IFCHR, 1, 3), False),
             ("zero copy", "a character device", None, (stat.S_IFCHR, 1, 5), False),
             ("full copy", "a character device", None, (stat.S_IFCHR, 1, 7), False),
             # A block device without a driver (a major number for local use): no disk behind it.
             ("block device", "a block device", None, (stat.S_IFBLK, 60, 0), False),
             ("link to a FIFO", "a symbolic link to a FIFO", None, "link to FIFO", False),
             ("link to /dev/null", "a symbolic link to a character device", "ein symbolischer Verweis auf ein "
              "zeichenorientiertes Gerät", "link to null", True))

    def make_node(self, how, path):
        """Makes the node of NODES' `how` at `path`; skips the case where a device cannot be made."""
        if how == "socket":
            listening = socket.socket(socket.AF_UNIX)
            listening.bind(path)
            self.addCleanup(listening.close)
        elif how == "link to FIFO":
            os.mkfifo(path + ".fifo")
            os.symlink(os.path.basename(path) + ".fifo", path)
        elif how == "link to null":
            os.symlink("/dev/null", path)
        elif isinstance(how, tuple):
            kind, major, minor = how
            try:
                os.mknod(path, kind | 0o666, os.makedev(major, minor))
            except PermissionError:
                self.skipTest("device nodes cannot be made here (mknod needs root): the device rows are skipped")
        else:
            how(path)

    def test_a_destination_that_is_a_fifo_socket_or_device_is_refused_before_anything_is_made(self):
        """Each node kind (links to them too) in the place of each file an export makes and of a
        database destination, its directory file and a part file: one Error names it and what it
        is, exit 1, the node stays the same node and nothing else is made, changed or removed."""
        db = self.database()
        legacy = self.legacy_source()
        part = "p.2011-07-21_00-00-00.hdv"  # the name of a part file the import would write
        # (what, the arguments with "{}" for the case's folder, the node's name)
        destinations = (("CSV", [db, "-a", "csv.xml", "-e", "{}/x.csv"], "x.csv"),
                        ("TXT", [db, "-a", "txt.xml", "-e", "{}/x.txt"], "x.txt"),
                        ("XML", [db, "-a", "xml.xml", "-e", "{}/x.xml"], "x.xml"),
                        ("TDM", [db, "-x", "-e", "{}/x.tdm"], "x.tdm"),
                        ("TDM, its data file", [db, "-x", "-e", "{}/x.tdm"], "x.tdx"),
                        ("WAVE", [db, "-w", "wave.xml", "-e", "{}/x.wav"], "x.wav"),
                        ("WAVE, its description", [db, "-w", "wave.xml", "-e", "{}/x.wav"], "x.csv"),
                        ("DWK", [db, "-e", "{}/x.dwk"], "x.dwk"),
                        ("-d of a database", [legacy, "-d", "{}/d.hds"], "d.hds"),
                        ("-d of a multi-part database", [legacy, "-d", "{}/m.hdd"], "m.hdd"),
                        ("-d, a part file of its multi-part database", [legacy, "-d", "{}/p.hdd"], part))
        line = {False: "The destination '{}' is {}, not a regular file: name a file instead. Nothing is written.",
                True: "Das Ziel '{}' ist {}, keine reguläre Datei: stattdessen eine Datei angeben. Es wird nichts "
                      "geschrieben."}
        # A part file's place names the database and the place.
        part_line = {False: "The multi-part database '{}/p.hdd' cannot be written: '{}', where one of its part files "
                            "goes, is {}, not a regular file. Nothing is written.",
                     True: "Die mehrteilige Datenbank '{}/p.hdd' kann nicht geschrieben werden: '{}', wo eine ihrer "
                           "Teildateien hinkommt, ist {}, keine reguläre Datei. Es wird nichts geschrieben."}
        summary = {False: "Not all files could be converted correctly.",
                   True: "Nicht alle Dateien konnten fehlerfrei konvertiert werden."}
        for number, ((kind, english, german_kind, how, german), (what, args, name)) in enumerate(
                (node, destination) for node in self.NODES for destination in destinations):
            with self.subTest(kind=kind, destination=what):
                folder = "case%d" % number
                os.makedirs(self.path(folder))
                node = os.path.join(folder, name)
                self.make_node(how, self.path(node))
                before = self.tree()
                run = self.run_program([a.format(folder) for a in args] + ["-u"] + (["-l", "2"] if german else []),
                                       timeout=60)
                self.assertEqual(run.code, 1, run.err)
                shown_kind = german_kind if german else english
                refused = (part_line[german].format(folder, node, shown_kind) if name == part
                           else line[german].format(node, shown_kind))
                lines = self.own_lines(run)
                self.assertEqual(lines[:1], [refused], run.err)
                self.assertEqual(set(lines[1:]) - {summary[german]}, set(), run.err)
                self.assertEqual(run.log().count(refused), 1)
                self.assertEqual(self.tree(), before, "the node kept, nothing made, changed or removed")

    # ---- a configuration or settings file that is not a regular file ----

    def test_a_configuration_file_that_is_not_a_regular_file_is_refused_at_once(self):
        """-c naming a FIFO or a folder: one Error names it, exit 1, at once (a FIFO without a
        writer would hold a blocking open), nothing converted, the FIFO left a FIFO."""
        self.database()
        os.mkfifo(self.path("ff.xml"))
        os.makedirs(self.path("folder.xml"))
        for name, language, line in (
                ("ff.xml", "1", "The configuration file 'ff.xml' is not a regular file: it is neither read nor "
                                "replaced, and nothing is converted."),
                ("folder", "1", "The configuration file 'folder.xml' is not a regular file: it is neither read nor "
                                "replaced, and nothing is converted."),
                ("ff", "2", "Die Konfigurationsdatei 'ff.xml' ist keine reguläre Datei: sie wird weder gelesen noch "
                            "ersetzt, und es wird nichts konvertiert.")):
            with self.subTest(name=name, language=language):
                before = self.tree()
                run = self.run_program(["plant.hds", "-a", "csv.xml", "-e", "o.csv", "-c", name, "-l", language],
                                       timeout=30)
                self.assertEqual(run.code, 1, run.err)
                self.assertEqual(self.own_lines(run), [line], run.err)
                self.assertEqual(run.log().count(line), 1)
                self.assertEqual(self.tree(), before, "nothing converted or replaced")
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("ff.xml")).st_mode))

    def test_a_settings_file_that_is_not_a_regular_file_is_named_so(self):
        """-a, -x or -w naming a FIFO: the Warning says so, the stored settings export, exit 0, the
        FIFO left a FIFO."""
        self.database()
        os.mkfifo(self.path("ff.xml"))
        warning = {"1": "Warning: The settings file 'ff.xml' is not used: it is not a regular file (but a FIFO, "
                        "socket or device). The export takes the settings stored in the configuration file.",
                   "2": "Warnung: Die Einstellungsdatei 'ff.xml' wird nicht verwendet: sie ist keine reguläre Datei "
                        "(sondern eine FIFO, ein Socket oder ein Gerät). Der Export nimmt die in der "
                        "Konfigurationsdatei gespeicherten Einstellungen."}
        for option, language, made in (("-a", "1", [".csv"]), ("-x", "1", [".tdm", ".tdx"]), ("-w", "1", [".wav", ".csv"]),
                                       ("-a", "2", [".csv"])):
            with self.subTest(option=option, language=language):
                stem = self.path("s%s%s" % (option[1], language))
                run = self.run_program(["plant.hds", option, "ff.xml", "-u", "-l", language, "-e", stem + made[0]],
                                       timeout=30)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual([line for line in run.err.splitlines() if "ff.xml" in line], [warning[language]])
                for suffix in made:
                    self.assertTrue(os.path.isfile(stem + suffix), stem + suffix)
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("ff.xml")).st_mode))

    # ---- files the program keeps for itself that are FIFOs ----

    def program_copy(self):
        """A copy of the program with its libraries in a folder of its own: its program folder
        holds Brevask.ini, and without a registry its folders lie there."""
        folder = os.path.join(self.root, "program")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for name in ("morvane", "libmemfile.so", "libtdmwriter.so"):
                shutil.copy(os.path.join(os.path.dirname(MORVANE), name), folder)
        return os.path.join(folder, "morvane")

    def config_folder(self, home):
        """The configuration folder of runs with `home`, where a first run saved Morvane.xml."""
        run = self.run_program([self.database(), "-a", "csv.xml", "-e", self.path("first.csv")], home=home)
        self.assertEqual(run.code, 0, run.err)
        found = [folder for folder, _, names in os.walk(home) if "Morvane.xml" in names]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_a_fifo_in_place_of_a_file_the_program_keeps_for_itself_is_not_used_and_said_so_once(self):
        """The log file, the registry file, Brevask.ini beside the program, the service
        configuration and the configuration file's backup: the run neither waits on the FIFO nor
        replaces it, ends as it would without the file, and one Warning names it and what it is."""
        self.database()
        legacy = self.legacy_source()
        not_used = "Warning: The {} '{}' is not used: it is a FIFO, not a regular file. The run goes on without it."

        def log_file(home):
            folder = os.path.join(home, "data", "Log")
            os.makedirs(folder)
            return os.path.join(folder, "Morvane.000.log"), None, not_used.format("log file", "{}")

        def registry_file(home):
            path = os.path.join(home, "reg", "registry.ini")
            os.remove(path)
            return path, self.program_copy(), not_used.format("registry file", "{}")

        def folder_settings(home):
            return (os.path.join(os.path.dirname(self.program_copy()), "Brevask.ini"), self.program_copy(),
                    not_used.format("folder settings file", "{}"))

        def service_configuration(home):
            return (os.path.join(self.config_folder(home), "TessaryConfig.xml"), None,
                    "Warning: The service configuration '{}' is not used: it is a FIFO, not a regular file. New "
                    "channels get new IDs.")

        def configuration_backup(home):
            return (os.path.join(self.config_folder(home), "Morvane.xml.bak"), None,
                    "Warning: The backup '{}' of the configuration file is a FIFO, not a regular file: it is neither "
                    "read nor replaced, and a save keeps no backup.")

        csv = ["plant.hds", "-a", "csv.xml", "-u", "-e", "{}.csv"]
        # (what, what makes the home ready: the FIFO's path, the program, the Warning; the arguments)
        cases = (("log file", log_file, csv),
                 ("registry file", registry_file, csv),
                 ("Brevask.ini", folder_settings, csv),
                 ("service configuration", service_configuration, [legacy, "-u", "-d", "{}.hds"]),
                 ("configuration file's backup, with a save", configuration_backup,
                  ["plant.hds", "-a", "csv.xml", "-e", "{}.csv"]))
        for number, (what, ready, args) in enumerate(cases):
            with self.subTest(what):
                home = self.home()
                fifo, program, warning = ready(home)
                os.mkfifo(fifo)
                self.addCleanup(lambda path=fifo: os.path.exists(path) and os.remove(path))
                stem = self.path("own%d" % number)
                args = [a.format(stem) for a in args]
                run = self.run_program(args, home=home, timeout=30, program=program)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual([line for line in run.err.splitlines() if fifo in line], [warning.format(fifo)])
                self.assertTrue(os.path.isfile(args[-1]), run.err)
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO left a FIFO")
                os.remove(fifo)

    # ---- a database without channel configurations ----

    def test_channels_without_a_stored_configuration_are_one_warning_and_each_a_line_of_the_log(self):
        """The values of a killed import whose configurations never reached the file: the run says
        once how many channels lack one, the log names each."""
        base = self.path("killed")
        done = subprocess.run([FIXTURE, "unconfigured", base + ".hds", "3", "20"], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("csv.xml"), "w") as f:
            f.write("<ASCII><FileType>CSV</FileType></ASCII>")
        run = self.run_program([base + ".hds", "-a", self.path("csv.xml"), "-u"])
        self.assertEqual(run.code, 0, run.err)
        about = [line for line in run.err.splitlines() if "configuration" in line]
        self.assertEqual(about, ["Warning: Channels without a configuration stored in file %s.*: 3 (the log names "
                                 "each)." % base])
        log = run.log()
        for channel in range(1, 4):
            self.assertEqual(log.count("Channel 0x420000000000000%d has no configuration stored in file: %s.*."
                                       % (channel, base)), 1, log)

    def test_a_database_without_values_exports_its_headers_and_says_so(self):
        """Every export of a database that holds no value: exit 0, one Warning naming the database,
        the range's times left empty and no value row; the log names no time range."""
        base = self.path("empty")
        done = subprocess.run([FIXTURE, "bench", base + ".hds", "2", "0"], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.database()  # the settings files
        warning = ("Warning: The database '%s.hds' holds no value: its export holds no value, and the times of its "
                   "range are left empty." % base)
        for kind, options, ext, files in self.KINDS:
            if kind == "WAVE":
                continue  # needs a raw-sample track, which the float channels are not
            with self.subTest(kind=kind):
                run = self.run_program([base + ".hds"] + options + ["-u", "-e", base + ext])
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual([line for line in run.err.splitlines() if line.startswith("Warning:")
                                  and "holds no value" in line], [warning])
                for made in files:
                    self.assertTrue(os.path.exists(base + made), made)
                self.assertIn("contains 2 channels and no value", run.log())
                self.assertNotIn("timerange", run.log())
                if kind in ("CSV", "TXT"):
                    with open(base + ext, encoding="utf-8", errors="replace") as f:
                        lines = f.read().splitlines()
                    sep = ";" if kind == "CSV" else "\t"
                    start = [line for line in lines if line.startswith(("\"Start time\"", "Start time"))]
                    end = [line for line in lines if line.startswith(("\"End time\"", "End time"))]
                    self.assertEqual(len(start), 1, lines)
                    self.assertEqual(start[0].split(sep)[1:], ["", ""], lines)
                    self.assertEqual(end[0].split(sep)[1:], ["", ""], lines)
                    dated = [line for line in lines if line[:2].isdigit()]
                    self.assertEqual(dated, [], "no value row")
                if kind == "XML":
                    text = read(base + ext).decode()
                    self.assertIn('TimeBegin="" TimeEnd=""', text)
                    self.assertNotIn("<Value", text)
        german = self.run_program([base + ".hds", "-a", "csv.xml", "-u", "-l", "2", "-e", base + "-de.csv"])
        self.assertEqual(german.code, 0, german.err)
        self.assertIn("Warnung: Die Datenbank '%s.hds' enthält keine Messdaten" % base, german.err)

    # ---- the causes of a database that does not open ----

    def test_a_database_another_run_holds_is_named_in_use(self):
        """A database whose file another program holds locked: an export (read) under a writer's
        lock and an import (write) under a reader's lock each fail with one message that says so,
        exit 1, and no message calls the file corrupted or read-only."""
        self.database()
        legacy = self.export("DWK", self.path("source.dwk"))
        self.assertEqual(legacy.code, 0, legacy.err)
        shutil.copy(self.database(), self.path("held.hds"))
        in_use = ("The database '%s' could not be opened: another run of the program or another program is "
                  "using it.")
        cases = (("an export under a writer's lock", fcntl.LOCK_EX,
                  [self.path("held.hds"), "-a", "csv.xml", "-u", "-e", self.path("held.csv")], self.path("held.hds")),
                 ("an import under a reader's lock", fcntl.LOCK_SH,
                  [self.path("source.dwk"), "-u", "-d", "held.hds"], "held.hds"))
        for what, lock, args, named in cases:
            with self.subTest(what), open(self.path("held.hds"), "rb") as held:
                fcntl.flock(held, lock)
                run = self.run_program(args)
                self.assertEqual(run.code, 1, run.err)
                self.assertEqual([line for line in run.err.splitlines() if "could not be opened" in line],
                                 [in_use % named], run.err)
                self.assertNotIn("corrupted", run.err)
                self.assertNotIn("read only", run.err)
        self.assertFalse(os.path.exists(self.path("held.csv")))

    @unittest.skipIf(SANITIZED, "a sanitizer's runtime needs descriptors of its own to check the program")
    def test_few_file_descriptors_name_their_cause(self):
        """Runs under small descriptor limits (ulimit -n) end with exit 0, or with exit 1 and
        messages that name the system's reason; none calls a good file read-only or corrupted."""
        self.database()
        home = self.home()
        first = self.run_program([self.database(), "-a", "csv.xml", "-e", self.path("few.csv")], home=home)
        self.assertEqual(first.code, 0, first.err)  # the configuration file exists from here on
        for limit in range(4, 13):
            with self.subTest(limit=limit):
                def few(limit=limit):
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                env = headless_environment()
                env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                           XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
                           KELDRUN_REGISTRY_DIR=os.path.join(home, "reg"), TZ="UTC")
                done = subprocess.run([MORVANE, self.database(), "-a", "csv.xml", "-e", self.path("few.csv")],
                                      cwd=self.work, env=env, capture_output=True, timeout=120, preexec_fn=few)
                err = done.stderr.decode(errors="replace")
                self.assertIn(done.returncode, (0, 1), err)
                for wrong in ("read-only", "corrupted", "in use by another"):
                    self.assertNotIn(wrong, err)
                if done.returncode == 1:
                    self.assertIn("Too many open files", err)

    def test_a_home_that_cannot_be_written_names_the_folder_that_cannot_be_made(self):
        """As a user who may not write HOME: the configuration is not saved, and the message names
        the folder that could not be made and why."""
        self.database()
        home = self.home()
        os.chmod(home, 0o755 if os.geteuid() == 0 else 0o555)
        run = self.run_program([self.database(), "-a", "csv.xml", "-e", self.path("home.csv")], home=home,
                               unprivileged=True)
        os.chmod(home, 0o777)
        self.assertEqual(run.code, 0, run.err)
        saving = [line for line in run.err.splitlines() if line.startswith("Saving settings file")]
        self.assertEqual(len(saving), 1, run.err)
        self.assertIn("failed: cannot make its folder " + home + "/", saving[0])
        self.assertTrue(saving[0].endswith("(Permission denied)"), saving[0])

    # ---- the help ----

    def test_a_help_text_that_cannot_be_written_exits_1(self):
        with open("/dev/full", "wb") as full:
            for language, line in (("1", "The help text could not be written: No space left on device"),
                                   ("2", "Der Hilfetext konnte nicht geschrieben werden: No space left on device")):
                with self.subTest(language=language):
                    run = self.run_program(["-l", language, "-h"], stdout=full)
                    self.assertEqual(run.code, 1, run.err)
                    self.assertIn(line + "\n", run.err)
        run = self.run_program(["-h"])
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("Commandline options", run.out)


if __name__ == "__main__":
    MORVANE = program_test.MORVANE = os.path.abspath(sys.argv.pop(1))
    FIXTURE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
