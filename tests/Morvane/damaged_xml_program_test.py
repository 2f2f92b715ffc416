#!/usr/bin/env python3
"""Damaged XML files through the program itself: every XML file a run reads, cut short. The
parser's own line goes to the log only; stderr has one message that names the file and carries
the parser's text (as the log has it) as its cause, in the run's language; the exit code says
whether the conversion could go on without the file. The program configuration, cut anywhere
from 100 to 700 bytes, with and without its backup, with and without -u: one Warning that names
what was used instead, and the settings of the run come from there.

Usage: damaged_xml_program_test.py MORVANE DEVICE_CONFIG_GEN [DamagedXml | DamagedXmlLegacyFiles]
Ring-data sets and memory-export trees come from their generators in tests/generators/ (with
DEVICE_CONFIG_GEN), legacy files from the library beside MORVANE, the database with a damaged
user configuration from tests/oracles/userconfig.py. Every run has no display variable and its
own HOME, XDG folders and registry folder.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import legacy_program_test
import program_test

GENERATORS = os.path.join(program_test.REPOSITORY, "tests", "generators")
USERCONFIG = os.path.join(program_test.REPOSITORY, "tests", "oracles", "userconfig.py")
MORVANE = CONFIG_GEN = None
FIXTURE_ROOT = None  # this process's generated ring set and memory-export tree, made once
RING_SET = "scalar-le"
PARSER_LINE = re.compile(r"\] (XML Parser Error: [^\r\n]*?)(?: \(ErrorCode: -?\d+\))?\r?$", re.M)


def fixtures():
    """(ring set folder, memory-export tree folder), generated on first use."""
    global FIXTURE_ROOT
    if FIXTURE_ROOT is None:
        root = tempfile.mkdtemp(prefix="damaged-xml-fixtures-")
        env = dict(os.environ, MORVANE_DEVICE_CONFIG_GEN=CONFIG_GEN)
        for args in ([os.path.join(GENERATORS, "ring_set.py"), os.path.join(root, "rings"), "--config-gen",
                      CONFIG_GEN, "--only", RING_SET],
                     [os.path.join(GENERATORS, "memexport_tree.py"), "sample", os.path.join(root, "tree")]):
            subprocess.run([sys.executable] + args, check=True, capture_output=True, env=env, timeout=300)
        FIXTURE_ROOT = root
    return os.path.join(FIXTURE_ROOT, "rings", RING_SET), os.path.join(FIXTURE_ROOT, "tree")


def cut(path, size):
    """Cuts the file at `path` to its first `size` bytes; answers what it held."""
    with open(path, "rb") as f:
        whole = f.read()
    assert size < len(whole), (path, size, len(whole))
    with open(path, "wb") as f:
        f.write(whole[:size])
    return whole


class DamagedXmlRuns(unittest.TestCase):
    """The program tests' folders, registry and headless runs, and what the cases look for."""
    setUp = program_test.ProgramTest.setUp
    tearDown = program_test.ProgramTest.tearDown
    registry = program_test.ProgramTest.registry
    run_program = program_test.ProgramTest.run_program

    def copy(self, fixture, name):
        """A copy of a fixture folder as work/<name>."""
        folder = os.path.join(self.work, name)
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(fixture, folder)
        return folder

    def logged_parser_lines(self, run, before):
        """The parser's lines the run added to the log (its log is appended to across runs)."""
        return PARSER_LINE.findall(run.log()[len(before):])

    def assert_named_with_parser_cause(self, run, before, message, count=1):
        """`message` (with "{}" for the parser's text) stands once on stderr with the parser's text
        the log has; no parser line of its own on stderr. Answers the parser's texts."""
        parsed = self.logged_parser_lines(run, before)
        self.assertEqual(len(parsed), count, run.log()[len(before):])
        self.assertNotRegex(run.err, r"(?m)^XML Parser Error")
        lines = run.err.splitlines()
        self.assertEqual(lines.count(message.format(*parsed)), 1, run.err)
        self.assertEqual(sum("XML Parser Error" in line for line in lines), 1, run.err)
        return parsed


class DamagedXml(DamagedXmlRuns):
    # ---- the files of the sources ----

    def test_each_source_xml_cut_short_is_named_with_the_parsers_cause(self):
        rings, tree = fixtures()
        description = RING_SET + ".ExternalDataStorage-xml"
        malformed = "it is not well-formed XML ({})"
        # (why, fixture, files cut to sizes, source, message with "{path}" and "{}", exit code)
        cases = (
            ("ring-data description", rings, {description: 120}, description,
             "The ring-data description '{path}' cannot be used: " + malformed + ".", 1),
            # The channel gets no configuration: the run fails.
            ("ring-data channel configuration", rings, {"config/00000002.xml": 150}, description,
             "Warning: The channel configuration '{path}' is not used: " + malformed + ".", 1),
            ("storage-group list", tree, {"MemExportConfig.xml": 80}, "MemExportConfig.xml",
             "The storage-group list '{path}' cannot be used: " + malformed + ".", 1),
            ("device status file", tree, {"MemExport_Res.GetStatus.xml": 80}, "MemExportConfig.xml",
             "The device status file '{path}' cannot be used: " + malformed + ".", 1),
            ("group name file", tree, {"Config/0000A001.xml": 60}, "MemExportConfig.xml",
             "Warning: The name file '{path}' of storage group 0000A001 is not used: " + malformed +
             ". The group is called 'Group_0x0000A001'.", 0),
            # Its other version is taken.
            ("one of two channel configuration versions", tree, {"Config/00000001_v1.xml": 120},
             "MemExportConfig.xml", "Warning: The channel configuration '{path}' is not used: " + malformed + ".", 0),
        )
        for why, fixture, sizes, source, message, code in cases:
            with self.subTest(why):
                folder = self.copy(fixture, "case")
                (name, size), = sizes.items()
                path = os.path.join(folder, name)
                cut(path, size)
                before = program_test.Run(0, "", "", self.root).log()
                dest = os.path.join(self.work, why.replace(" ", "-") + ".hds")
                run = self.run_program([os.path.join(folder, source), "-d", dest])
                self.assertEqual(run.code, code, run.err)
                self.assert_named_with_parser_cause(run, before, message.replace("{path}", path))
                if name == "MemExport_Res.GetStatus.xml":
                    # The value files are fine: the status file alone is named.
                    self.assertNotIn(".memexport' cannot be opened", run.err)
                if name == description:
                    self.assertIn("read children from DataPath", run.err)

    def test_each_damage_before_the_document_element_says_what_is_wrong(self):
        """A description that is empty, cut in its prolog, only a prolog, in an encoding the reader
        does not read or in UTF-16: its one line says what is wrong. Control bytes of a damaged
        name reach stderr escaped, never as the terminal's commands."""
        rings, _ = fixtures()
        prolog = b'<?xml version="1.0" encoding="UTF-8" ?>\r\n'
        cases = (
            ("empty", b"", "XML Parser Error: The document is empty"),
            ("one byte", b"<", "XML Parser Error: The document holds a single byte"),
            ("cut in the prolog", prolog[:20], "XML Parser Error: Missing '>', reading the prolog"),
            ("only a prolog", prolog, "XML Parser Error: No document element after the prolog"),
            ("cut in the first tag", prolog + b"<External", "XML Parser Error: Missing '>'"),
            ("an unknown encoding", b'<?xml version="1.0" encoding="KOI8-R" ?><ExternalDataStorage/>',
             "XML Parser Error: Encoding 'KOI8-R' is not read (only UTF-8 and ISO-8859-1 are)"),
            ("UTF-16 declared", b'<?xml version="1.0" encoding="UTF-16" ?><ExternalDataStorage/>',
             "XML Parser Error: Encoding 'UTF-16' is not read (only UTF-8 and ISO-8859-1 are)"),
            ("UTF-16", '<?xml version="1.0" encoding="UTF-16" ?><ExternalDataStorage/>'.encode("utf-16"),
             "XML Parser Error: The document is in UTF-16 (only UTF-8 and ISO-8859-1 are read)"),
            ("control bytes in a name", prolog + b"<Ext\x1b[2J\x1b]0;x\x07\xc2\x9bernal>",
             "XML Parser Error: Missing '<', reading value from Ext\\x1B[2J\\x1B]0;x\\x07\\u009Bernal"),
        )
        for why, data, cause in cases:
            with self.subTest(why):
                folder = self.copy(rings, "case")
                path = os.path.join(folder, RING_SET + ".ExternalDataStorage-xml")
                with open(path, "wb") as f:
                    f.write(data)
                run = self.run_program([path, "-d", os.path.join(self.work, "o.hds")])
                self.assertEqual(run.code, 1, run.err)
                lines = [line for line in run.err.splitlines() if not re.match(r"\d+ % ", line)]
                self.assertEqual(lines, ["The ring-data description '%s' cannot be used: it is not well-formed XML "
                                         "(%s)." % (path, cause), "Not all files could be converted correctly."],
                                 run.err)
                self.assertFalse(re.search("[\x00-\x08\x0b-\x1f\x7f\x80-\x9f]", run.err), repr(run.err))

    def test_a_channel_without_a_version_that_loads_fails_its_file(self):
        _, tree = fixtures()
        folder = self.copy(tree, "tree")
        paths = [os.path.join(folder, "Config", "00000001_v%d.xml" % v) for v in (1, 2)]
        for path in paths:
            cut(path, 150)
        before = program_test.Run(0, "", "", self.root).log()
        run = self.run_program([os.path.join(folder, "MemExportConfig.xml"), "-d", os.path.join(self.work, "o.hds")])
        self.assertEqual(run.code, 1, run.err)
        parsed = self.logged_parser_lines(run, before)
        self.assertEqual(len(parsed), 2, run.log())
        for path, parser in zip(paths, parsed):
            self.assertIn("Warning: The channel configuration '%s' is not used: it is not well-formed XML (%s)."
                          % (path, parser), run.err.splitlines())
        self.assertRegex(run.err, r"Configuration for file '[^']*Sample 1 [^']*\.memexport' cannot be read\.")
        self.assertNotRegex(run.err, r"(?m)^XML Parser Error")

    def test_a_status_file_that_is_no_regular_file_is_named_alone(self):
        _, tree = fixtures()
        folder = self.copy(tree, "tree")
        status = os.path.join(folder, "MemExport_Res.GetStatus.xml")
        os.remove(status)
        os.mkfifo(status)
        run = self.run_program([os.path.join(folder, "MemExportConfig.xml"), "-d", os.path.join(self.work, "o.hds")])
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("The file '%s' is not a regular file" % status, run.err)
        self.assertNotIn("cannot be opened", run.err)

    def test_the_status_file_message_in_german(self):
        _, tree = fixtures()
        folder = self.copy(tree, "tree")
        status = os.path.join(folder, "MemExport_Res.GetStatus.xml")
        cut(status, 80)
        before = program_test.Run(0, "", "", self.root).log()
        run = self.run_program([os.path.join(folder, "MemExportConfig.xml"), "-d", os.path.join(self.work, "o.hds"),
                                "-l", "2"])
        self.assertEqual(run.code, 1, run.err)
        self.assert_named_with_parser_cause(
            run, before, "Die Gerätestatusdatei '%s' ist nicht verwendbar: sie ist kein wohlgeformtes XML ({})." % status)

    def test_a_database_whose_user_configuration_does_not_parse(self):
        db = os.path.join(self.work, "db.hds")
        made = subprocess.run([sys.executable, USERCONFIG, "unparsable", db], capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(self.work, "s.xml"), "w") as f:
            f.write("<ASCII><FileType>CSV</FileType></ASCII>")
        before = program_test.Run(0, "", "", self.root).log()
        run = self.run_program([db, "-a", "s.xml", "-u"])
        self.assertEqual(run.code, 0, run.err)
        self.assert_named_with_parser_cause(run, before, "Error while decoding from file %s, type 9, position 352: {}"
                                            % db)

    # ---- the program configuration ----

    def configuration_text(self, marker):
        """A configuration file of the program's layout, longer than 700 bytes, with `marker` in
        an element of its own (kept by a save)."""
        return ('<?xml version="1.0" encoding="UTF-8" ?>\r\n<Config>\r\n\t<Header>\r\n\t\t<Version>\r\n'
                '\t\t\t<ConfigVersion>1.0</ConfigVersion>\r\n\t\t\t<MinVersionRequired>1.0</MinVersionRequired>\r\n'
                '\t\t</Version>\r\n\t</Header>\r\n\t<Converter>\r\n\t\t<Options>\r\n'
                '\t\t\t<CompressBlockValues>true</CompressBlockValues>\r\n\t\t\t<UseChannelList>true</UseChannelList>\r\n'
                '\t\t\t<SaveChannelList>true</SaveChannelList>\r\n\t\t</Options>\r\n'
                '\t\t<ConfigVersion>1.0</ConfigVersion>\r\n\t\t<MinVersionRequired>1.0</MinVersionRequired>\r\n'
                '\t\t<OldHdbFileVersion>false</OldHdbFileVersion>\r\n\t\t<Marker>%s</Marker>\r\n\t\t<Channels/>\r\n'
                '\t\t<ASCII>\r\n\t\t\t<FileType>CSV</FileType>\r\n'
                '\t\t\t<Parameter Mode="Equidistant" Interval="PT1M" MeanValue="false"/>\r\n'
                '\t\t\t<Format Header="true" Date="true" Time="true" TimeAccuracy="MilliSecond"/>\r\n'
                '\t\t\t<ExtFormat DecimalSeparator="." ColumnSeparator="TAB"/>\r\n\t\t</ASCII>\r\n'
                '\t</Converter>\r\n</Config>\r\n') % marker

    def test_a_configuration_cut_short_warns_once_with_what_is_used_instead(self):
        rings, _ = fixtures()
        folder = self.copy(rings, "set")
        source = os.path.join(folder, RING_SET + ".ExternalDataStorage-xml")
        default = os.path.join(self.root, "Documents", "Config", "Morvane.xml")
        own = os.path.join(self.work, "cfg.xml")
        os.makedirs(os.path.dirname(default))
        file_text = self.configuration_text("from-the-file").encode()
        backup_text = self.configuration_text("from-the-backup").encode()
        self.assertGreater(len(file_text), 700)
        not_used = "Warning: The configuration file '{path}' cannot be used: it is not well-formed XML ({})."
        instead = {
            "no backup": " The default settings are used.",
            "good backup": " Its backup '{path}.bak' is used instead.",
            "damaged backup": " Its backup '{path}.bak' cannot be used either: it is not well-formed XML ({}). The "
                              "file was set aside as '{path}.org' and its backup as '{path}.bak.org'; the default "
                              "settings are used.",
        }
        runs = 0
        for index, size in enumerate((100, 250, 400, 550, 700)):
            # -c and the default file take turns: both load the same way.
            path = own if index % 2 else default
            for backup, tail in instead.items():
                for save in (True, False):
                    with self.subTest(size=size, backup=backup, save=save, path=path):
                        for name in (path, path + ".bak", path + ".org", path + ".bak.org"):
                            if os.path.exists(name):
                                os.remove(name)
                        with open(path, "wb") as f:
                            f.write(file_text[:size])
                        backup_bytes = None
                        if backup != "no backup":
                            backup_bytes = backup_text if backup == "good backup" else backup_text[:size // 2 + 50]
                            with open(path + ".bak", "wb") as f:
                                f.write(backup_bytes)
                        runs += 1
                        args = [source, "-d", os.path.join(self.work, "out%d.hds" % runs)]
                        args += (["-c", path] if path == own else []) + ([] if save else ["-u"])
                        before = program_test.Run(0, "", "", self.root).log()
                        run = self.run_program(args)
                        self.assertEqual(run.code, 0, run.err)
                        message = (not_used + tail).replace("{path}", path)
                        self.assert_named_with_parser_cause(run, before, message,
                                                            2 if backup == "damaged backup" else 1)
                        self.assertEqual(run.err.count("configuration file"), 1, run.err)
                        self.assertNotIn("Try load backup", run.err)
                        added = run.log()[len(before):]
                        self.assertEqual(added.count("Try load backup file of " + path), int(backup != "no backup"))
                        self.assert_what_was_used(path, backup, save, file_text[:size], backup_bytes)

    def assert_what_was_used(self, path, backup, saved, damaged, backup_bytes):
        """The configuration file after the run: the settings it was given, the damaged file where
        the run leaves it, and the backup kept byte for byte."""
        def content(name):
            if not os.path.exists(name):
                return None
            with open(name, "rb") as f:
                return f.read()
        now = content(path)
        if backup == "damaged backup":
            self.assertEqual(content(path + ".org"), damaged, "the damaged file is set aside")
            self.assertEqual(content(path + ".bak.org"), backup_bytes, "the damaged backup is set aside")
            self.assertIsNone(content(path + ".bak"))
            if saved:
                self.assertNotIn(b"<Marker>", now)
            else:
                self.assertIsNone(now, "-u writes nothing, not even the new file")
        elif not saved:
            self.assertEqual(now, damaged, "-u writes nothing")
            self.assertEqual(content(path + ".bak"), backup_bytes)
        else:
            marker = b"from-the-backup" if backup == "good backup" else None
            self.assertEqual(re.findall(rb"<Marker>(.*?)</Marker>", now), [marker] if marker else [])
            self.assertEqual(content(path + ".org"), damaged, "the save sets the damaged file aside")
            self.assertEqual(content(path + ".bak"), backup_bytes, "the backup stays as it was")

    def test_no_copy_of_the_configuration_is_replaced(self):
        """A configuration file that does not read is set aside under a name of its own and never
        becomes the backup; a backup that does not read either is set aside too; and a copy set
        aside by an earlier run keeps its name, the next one taking the next number."""
        rings, _ = fixtures()
        folder = self.copy(rings, "set")
        source = os.path.join(folder, RING_SET + ".ExternalDataStorage-xml")
        path = os.path.join(self.work, "cfg.xml")
        good = self.configuration_text("from-the-backup").encode()

        def damaged(n):
            return self.configuration_text("x").encode()[:200 + 50 * n]

        # (why, a (file, backup or None) per run, the files after the last run by name end (None:
        # none), the marker the configuration file holds then)
        cases = (
            ("damaged file, good backup", [(damaged(1), good)], {".org": damaged(1), ".bak": good}, b"from-the-backup"),
            ("damaged file and backup", [(damaged(1), damaged(2))],
             {".org": damaged(1), ".bak.org": damaged(2), ".bak": None}, None),
            ("damaged file, no backup", [(damaged(1), None)], {".org": damaged(1), ".bak": None}, None),
            ("two set-asides in two runs", [(damaged(1), damaged(2)), (damaged(3), damaged(4))],
             {".org": damaged(1), ".bak.org": damaged(2), ".org.1": damaged(3), ".bak.org.1": damaged(4),
              ".bak": None}, None),
            ("two recoveries in two runs", [(damaged(1), good), (damaged(3), good)],
             {".org": damaged(1), ".org.1": damaged(3), ".bak": good}, b"from-the-backup"),
        )
        for why, runs, after, marker in cases:
            with self.subTest(why):
                for name in os.listdir(self.work):
                    if name.startswith("cfg.xml"):
                        os.remove(os.path.join(self.work, name))
                for number, (file_bytes, backup_bytes) in enumerate(runs):
                    with open(path, "wb") as f:
                        f.write(file_bytes)
                    if backup_bytes is not None:
                        with open(path + ".bak", "wb") as f:
                            f.write(backup_bytes)
                    run = self.run_program([source, "-d", os.path.join(self.work, "out.hds"), "-c", path])
                    self.assertEqual(run.code, 0, run.err)
                    if backup_bytes is not None and backup_bytes != good:
                        aside = ".org" + (".%d" % number if number else "")
                        self.assertIn("The file was set aside as '%s%s' and its backup as '%s.bak%s'; the default "
                                      "settings are used." % (path, aside, path, aside), run.err)
                for end, kept in after.items():
                    if kept is None:
                        self.assertFalse(os.path.exists(path + end), end)
                    else:
                        with open(path + end, "rb") as f:
                            self.assertEqual(f.read(), kept, end)
                with open(path, "rb") as f:
                    self.assertEqual(re.findall(rb"<Marker>(.*?)</Marker>", f.read()), [marker] if marker else [])

    def test_the_configuration_warning_in_german(self):
        rings, _ = fixtures()
        folder = self.copy(rings, "set")
        path = os.path.join(self.work, "cfg.xml")
        with open(path, "wb") as f:
            f.write(self.configuration_text("x").encode()[:300])
        with open(path + ".bak", "wb") as f:
            f.write(self.configuration_text("y").encode())
        before = program_test.Run(0, "", "", self.root).log()
        run = self.run_program([os.path.join(folder, RING_SET + ".ExternalDataStorage-xml"), "-d",
                                os.path.join(self.work, "o.hds"), "-c", path, "-u", "-l", "2"])
        self.assertEqual(run.code, 0, run.err)
        self.assert_named_with_parser_cause(
            run, before, "Warnung: Die Konfigurationsdatei '%s' ist nicht verwendbar: sie ist kein wohlgeformtes XML "
                         "({}). Stattdessen wird ihre Sicherung '%s.bak' verwendet." % (path, path))


class DamagedXmlLegacyFiles(DamagedXmlRuns):
    """The cases whose legacy files are written and read through the library beside the program
    (ctypes), which an instrumented build cannot load into this interpreter."""

    def test_a_damaged_service_configuration_gives_new_ids(self):
        # A legacy channel that joins the channel list takes its ID from TessaryConfig.xml; the
        # file cut short gives it a new one, with a Warning.
        config = os.path.join(self.root, "Documents", "Config")
        os.makedirs(config)
        service = os.path.join(config, "TessaryConfig.xml")
        text = ('<?xml version="1.0" encoding="UTF-8" ?>\r\n<Tessary>\r\n\t<DataBases>\r\n\t\t<DataBaseConfig>\r\n'
                '\t\t\t<Channels>\r\n\t\t\t\t<ChannelReference>\r\n\t\t\t\t\t<ChannelName>T1</ChannelName>\r\n'
                '\t\t\t\t\t<ChannelID>0x00000000ABCDEF12</ChannelID>\r\n\t\t\t\t</ChannelReference>\r\n'
                '\t\t\t</Channels>\r\n\t\t</DataBaseConfig>\r\n\t</DataBases>\r\n</Tessary>\r\n')
        library = legacy_program_test.Library(os.path.join(os.path.dirname(MORVANE), "libmemfile.so"))
        ids = {}
        for damaged in (False, True):
            with open(service, "w", newline="") as f:
                f.write(text)
            if damaged:
                cut(service, 140)
            name = "d%d" % damaged
            src, hds, back = (os.path.join(self.work, name + suffix) for suffix in (".dwk", ".hds", "-back.dwk"))
            library.write(src, [(0x30005, b"T1", [(1.0, 45000.5, 1)])], 45000.0, 45000.5)
            before = program_test.Run(0, "", "", self.root).log()
            run = self.run_program([src, "-d", hds, "-u"])
            self.assertEqual(run.code, 0, run.err)
            if damaged:
                self.assert_named_with_parser_cause(
                    run, before, "Warning: The service configuration '%s' is not used: it is not well-formed XML ({}). "
                                 "New channels get new IDs." % service)
            else:
                self.assertEqual(run.err.count("service configuration"), 0, run.err)
            self.assertEqual(self.run_program([hds, "-e", back, "-u"]).code, 0)
            ids[damaged], = library.read(back)
        self.assertEqual(ids[False], 0xABCDEF12)
        self.assertNotEqual(ids[True], 0xABCDEF12)


if __name__ == "__main__":
    MORVANE = program_test.MORVANE = legacy_program_test.MORVANE = os.path.abspath(sys.argv.pop(1))
    CONFIG_GEN = os.path.abspath(sys.argv.pop(1))
    try:
        unittest.main()
    finally:
        if FIXTURE_ROOT is not None:
            shutil.rmtree(FIXTURE_ROOT, ignore_errors=True)
