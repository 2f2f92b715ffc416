#!/usr/bin/env python3
"""TDM exports through the program itself: both modes read back by the independent reader, a
library lacking an entry point, a program without the library (working copies of it in the
current folder and on LD_LIBRARY_PATH are never loaded).

Usage: tdm_program_test.py MORVANE TDMWRITER_STUB NOMEMORY_STUB TEXT_EXPORT_FIXTURE
The database is made by the program from a legacy file written through the library beside
MORVANE, or written by TEXT_EXPORT_FIXTURE (fixture "tdmtypes": every type the export takes). Every run has no DISPLAY and its own HOME, XDG folders and registry folder.
NOMEMORY_STUB is a library whose save runs out of memory. The runs under descriptor limits run in
the uninstrumented build only (this suite's label keeps it from the sanitizer builds).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import legacy_program_test
import program_test

MORVANE = STUB = NOMEMORY = FIXTURE = None
ORACLE = os.path.join(program_test.REPOSITORY, "tests", "oracles", "tdm_read.py")
EXPECTED = os.path.join(program_test.REPOSITORY, "tests", "oracles", "tdm_expected.py")
SECOND = 1.0 / 86400
DAY = 45000.0  # 2023-03-15, the legacy files' day count


class TdmProgram(unittest.TestCase):
    setUp = program_test.ProgramTest.setUp
    tearDown = program_test.ProgramTest.tearDown
    registry = program_test.ProgramTest.registry

    def run_program(self, args, program=None):
        return program_test.ProgramTest.run_program(self, args, program, {"TZ": "UTC"})

    def path(self, name):
        return os.path.join(self.work, name)

    def database(self):
        """x.hds with channel 5 "a" (a value every 10 s for 10 minutes) and 6 "b" (two values)."""
        library = legacy_program_test.Library(os.path.join(os.path.dirname(MORVANE), "libmemfile.so"))
        start = DAY + 0.5
        first = [(float(i), start + i * 10 * SECOND, 0x01) for i in range(61)]
        second = [(7.5, start + 95 * SECOND, 0x01), (8.5, start + 300 * SECOND, 0x01)]
        src = self.path("x.dwk")
        library.write(src, [(5, b"a", first), (6, b"b", second)], start, start + 600 * SECOND)
        run = self.run_program([src, "-o", "-d", self.path("x.hds")])
        self.assertEqual(run.code, 0, run.err)
        return self.path("x.hds")

    def bytes(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def read(self, tdm):
        done = subprocess.run([sys.executable, ORACLE, tdm, "--exact"], capture_output=True, timeout=300)
        pair = json.loads(done.stdout)
        self.assertTrue(pair["ok"], pair)
        return pair

    def settings(self, mode):
        path = self.path("s.xml")
        with open(path, "w") as f:
            f.write(f'<Settings><Parameter Mode="{mode}" Interval="PT10S" IntervalValue="10" '
                    f'IntervalUnit="Second"/></Settings>')
        return path

    def test_equidistant_export_on_a_ten_second_grid(self):
        hds = self.database()
        run = self.run_program([hds, "-x", self.settings("Equidistant")])
        self.assertEqual(run.code, 0, run.err)
        pair = self.read(self.path("x.tdm"))
        self.assertEqual([g["name"] for g in pair["groups"]], ["Group"])
        channels = pair["groups"][0]["channels"]
        self.assertEqual([c["name"] for c in channels], ["a", "b"])
        a, b = channels
        attributes = {x["name"]: x for x in a["attributes"]}
        self.assertEqual(attributes["wf_increment"]["value"], "10")
        self.assertEqual(attributes["wf_xunit_string"]["value"], "Second")
        self.assertEqual(attributes["wf_samples"]["int"], a["rows"])
        self.assertGreater(a["rows"], 50)
        self.assertEqual({x["name"]: x for x in b["attributes"]}["wf_samples"]["int"], b["rows"])
        self.assertLess(b["rows"], a["rows"], "the late channel starts at its own first grid point")
        self.assertFalse([n for n in os.listdir(self.work) if n.startswith(".")], "no working file left")

    def test_block_export_keeps_every_value_and_its_time(self):
        hds = self.database()
        run = self.run_program([hds, "-x", self.settings("Block")])
        self.assertEqual(run.code, 0, run.err)
        pair = self.read(self.path("x.tdm"))
        self.assertEqual([g["name"] for g in pair["groups"]], ["Group for channel a", "Group for channel b"])
        values, times = pair["groups"][1]["channels"]
        self.assertEqual(times["name"], "b_Timestamp")
        self.assertEqual(len(values["values"]), len(times["values"]))
        self.assertEqual(values["values"][:2], ["40f00000", "41080000"])  # 7.5f, 8.5f: legacy channels are floats
        unix = (DAY - 25569) * 86400  # legacy day count to Unix seconds
        self.assertEqual(times["values"][0]["ns"], round((unix + 43200 + 95) * 1e9))

    def test_every_type_in_both_modes_reads_back(self):
        done = subprocess.run([FIXTURE, self.work, "--only", "tdmtypes"], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        hds = self.path("tdmtypes.hds")
        names = ["bblk", "blk", "bool", "dbl\ttab", "flt", "i64 <&>", "late", "txt8 'q'", "utf8 \u00e4\u20ac"]
        path = self.path("s.xml")
        # Without IntervalValue and IntervalUnit their defaults 1 "Sekunden" are stated when they
        # give the grid, else the grid by the display rule; silently either way.
        for mode, parameter, language in (("Equidistant", 'Mode="Equidistant" Interval="PT1S"', "1"),
                                          ("Block", 'Mode="Block"', "1"), ("default", "", "1"),
                                          ("default", "", "2")):
            with self.subTest(mode=mode, language=language):
                with open(path, "w") as f:
                    f.write(f"<Settings><Parameter {parameter}/></Settings>")
                run = self.run_program([hds, "-x", path, "-l", language])
                self.assertEqual(run.code, 0, run.err)
                self.assertNotIn("The TDM settings", run.log())
                self.assertNotIn("Die TDM-Einstellungen", run.log())
                tdm = self.path("tdmtypes.tdm")
                self.assertEqual(subprocess.run(["xmllint", "--noout", tdm]).returncode, 0)
                pair = self.read(tdm)
                if mode == "Block":
                    self.assertEqual([g["name"] for g in pair["groups"]], ["Group for channel " + n for n in names])
                    for group in pair["groups"]:
                        values, times = group["channels"]
                        self.assertEqual(times["name"], values["name"] + "_Timestamp")
                        self.assertEqual(len(values["values"]), len(times["values"]))
                else:
                    channels = pair["groups"][0]["channels"]
                    self.assertEqual([c["name"] for c in channels], names)
                    attributes = {x["name"]: x for x in channels[3]["attributes"]}
                    self.assertEqual((attributes["wf_increment"]["value"], attributes["wf_xunit_string"]["value"]),
                                     ("1", "Sekunden" if mode == "Equidistant" else "Minute"))
                    self.assertEqual(attributes["wf_samples"]["int"], channels[3]["rows"])
                done = subprocess.run([sys.executable, EXPECTED, "check", "--dump", self.path("tdmtypes.jsonl"),
                                       "--config", path, "--from", "first", "--to", "last", "--tdm", tdm,
                                       "--language", language],
                                      capture_output=True, timeout=300)
                self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
                self.assertFalse([n for n in os.listdir(self.work) if n.startswith(".")], "no working file left")

    def test_a_channel_configuration_stored_as_a_value_does_not_stop_the_export(self):
        """A value frame that holds a channel configuration (type 8) decodes in the program: the
        export reads the text channel to its end. The export reads no type-8 values, so the text
        after it is the channel's only sample."""
        hds = self.path("cfg.hds")
        done = subprocess.run([FIXTURE, "configvalue", hds], capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        run = self.run_program([hds, "-x", self.settings("Block"), "-u"])
        self.assertEqual(run.code, 0, run.err)
        values, times = self.read(self.path("cfg.tdm"))["groups"][0]["channels"]
        self.assertEqual(values["values"], ["after"])
        self.assertEqual(len(times["values"]), 1)

    def test_a_failed_export_says_why_exits_1_and_keeps_the_older_pair(self):
        hds = self.database()
        grids = {}
        for name, interval in (("second", "PT1S"), ("zero", "PT0S")):
            grids[name] = self.path(name + ".xml")
            with open(grids[name], "w") as f:
                f.write(f'<Settings><Parameter Mode="Equidistant" Interval="{interval}"/></Settings>')
        run = self.run_program([hds, "-x", self.settings("Equidistant")])
        self.assertEqual(run.code, 0, run.err)
        older = {n: self.bytes(n) for n in ("x.tdm", "x.tdx")}
        self.assertLess(len(older["x.tdx"]), 4096)
        cases = (("a zero interval", grids["zero"], None,
                  "The Interval 'PT0S' in the settings file '{}' is 0 ns; the export needs one longer than 0 ns: "
                  "nothing is written to '{}'.".format(grids["zero"], self.path("x.tdm"))),
                 # 601 rows of two doubles do not fit.
                 ("a file size limit", grids["second"], 4096,
                  "File '{}' cannot be written. TDM-Error -6210".format(self.path("x.tdm"))))
        for why, settings, limit, says in cases:
            with self.subTest(why):
                done = program_test.ProgramTest.run_program(self, [hds, "-x", settings], None, {"TZ": "UTC"}, limit)
                self.assertEqual(done.code, 1, done.err)
                self.assertIn(says, done.err)
                for name, data in older.items():
                    self.assertEqual(self.bytes(name), data, name)
                self.assertFalse([n for n in os.listdir(self.work) if n.startswith(".")], "no working file left")

    def program_beside(self, library):
        """A copy of the program in a folder of its own, with `library` as libtdmwriter.so."""
        alone = os.path.join(self.root, "alone")
        os.makedirs(alone)
        program = os.path.join(alone, "morvane")
        shutil.copy(MORVANE, program)
        if library:
            shutil.copy(library, os.path.join(alone, "libtdmwriter.so"))
        return program

    def decoys(self):
        """The working library in the current folder and in a folder on LD_LIBRARY_PATH."""
        real = os.path.join(os.path.dirname(MORVANE), "libtdmwriter.so")
        shelf = os.path.join(self.root, "shelf")
        os.makedirs(shelf)
        shutil.copy(real, os.path.join(shelf, "libtdmwriter.so"))
        shutil.copy(real, self.path("libtdmwriter.so"))
        return {"LD_LIBRARY_PATH": shelf}

    def own_lines(self, run):
        """The run's lines on stderr but its progress."""
        return [line for line in run.err.splitlines() if not re.match(r"\d+ % ", line)]

    def test_a_library_lacking_an_entry_point_fails_and_writes_nothing(self):
        """One line names the file, the code and the loader's reason: the library and the name it
        lacks."""
        hds = self.database()
        program = self.program_beside(STUB)
        decoys = self.decoys()
        library = os.path.join(os.path.dirname(program), "libtdmwriter.so")
        before = sorted(os.listdir(self.work))
        for language, text, end in (
                ("1", "File '{}' cannot be opened. TDM-Error -6204 (", "Not all files could be converted correctly."),
                ("2", "Datei '{}' kann nicht geöffnet werden. TDM-Fehler -6204 (",
                 "Nicht alle Dateien konnten fehlerfrei konvertiert werden.")):
            run = program_test.ProgramTest.run_program(self, [hds, "-x", "-l", language], program,
                                                       dict(decoys, TZ="UTC"))
            self.assertEqual(run.code, 1, run.err)
            lines = self.own_lines(run)
            self.assertEqual(len(lines), 2, run.err)
            self.assertTrue(lines[0].startswith(text.format(self.path("x.tdm")) + library), run.err)
            self.assertRegex(lines[0], r"DDC_CloseFile.*\)$")
            self.assertEqual(lines[1], end)
            self.assertEqual(sorted(os.listdir(self.work)), before)

    def test_a_library_out_of_memory_says_so(self):
        """The library's out-of-memory code at the save: one line names the file and that memory
        ran out; nothing is written."""
        hds = self.database()
        program = self.program_beside(NOMEMORY)
        before = sorted(os.listdir(self.work))
        for language, line, end in (
                ("1", "File '{}' cannot be written. TDM-Error -6201 (Cannot allocate memory)",
                 "Not all files could be converted correctly."),
                ("2", "Datei '{}' kann nicht geschrieben werden. TDM-Fehler -6201 (Cannot allocate memory)",
                 "Nicht alle Dateien konnten fehlerfrei konvertiert werden.")):
            with self.subTest(language=language):
                run = program_test.ProgramTest.run_program(self, [hds, "-x", "-l", language, "-u"], program,
                                                           {"TZ": "UTC"})
                self.assertEqual(run.code, 1, run.err)
                self.assertEqual(self.own_lines(run), [line.format(self.path("x.tdm")), end], run.err)
                self.assertEqual(sorted(os.listdir(self.work)), before)

    def test_few_file_descriptors_name_the_libraries_cause(self):
        """Under descriptor limits (ulimit -n) from where the database opens to where the export
        works: each TDM-Error line carries its cause in parentheses; the limit at which the
        library itself cannot be loaded names the library and the system's reason."""
        hds = self.database()
        self.assertEqual(self.run_program([hds, "-x", "-u"]).code, 0)
        loads = []
        for limit in range(4, 17):
            with self.subTest(limit=limit):
                run = program_test.ProgramTest.run_program(self, [hds, "-x", "-u"], None, {"TZ": "UTC"},
                                                           descriptors=limit)
                self.assertIn(run.code, (0, 1), run.err)
                for line in run.err.splitlines():
                    if "TDM-Error" in line:
                        self.assertRegex(line, r"TDM-Error -\d+ \(.*\)$")
                    if "TDM-Error -6204" in line:
                        loads.append(line)
        self.assertTrue(loads, "some limit stops the library's load")
        library = os.path.join(os.path.dirname(MORVANE), "libtdmwriter.so")
        for line in loads:
            self.assertEqual(line, "File '%s' cannot be opened. TDM-Error -6204 (%s: cannot open shared object file: "
                                   "Too many open files)" % (self.path("x.tdm"), library))

    def test_without_the_library_x_is_ignored_with_its_warning(self):
        """The Warning names the library looked for (beside the program, not the decoys) and the
        file written instead."""
        hds = self.database()
        program = self.program_beside(None)
        shutil.copy(os.path.join(os.path.dirname(MORVANE), "libmemfile.so"), os.path.dirname(program))
        library = os.path.join(os.path.dirname(program), "libtdmwriter.so")
        environment = dict(self.decoys(), TZ="UTC")
        for language, line in (("1", "Warning: Option -x is ignored: the DIAdem export is not available, its library "
                                     "'{}' was not found. Written instead: '{}'."),
                               ("2", "Warnung: Option -x wird ignoriert: der DIAdem Export ist nicht verfügbar, seine "
                                     "Bibliothek '{}' wurde nicht gefunden. Stattdessen geschrieben: '{}'.")):
            with self.subTest(language=language):
                name = "b%s" % language
                run = program_test.ProgramTest.run_program(self, [hds, "-x", "-l", language, "-e", name + ".tdm"],
                                                           program, environment)
                self.assertEqual(run.code, 0, run.err)
                self.assertIn(line.format(library, name + ".dwk"), run.err.splitlines())
                self.assertTrue(os.path.isfile(self.path(name + ".dwk")))
                self.assertFalse(os.path.exists(self.path(name + ".tdm")))


if __name__ == "__main__":
    MORVANE = program_test.MORVANE = legacy_program_test.MORVANE = os.path.abspath(sys.argv.pop(1))
    STUB = os.path.abspath(sys.argv.pop(1))
    NOMEMORY = os.path.abspath(sys.argv.pop(1))
    FIXTURE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
