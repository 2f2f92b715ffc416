#!/usr/bin/env python3
"""Self-test of hdbcheck.py on small files built here frame by frame.

Run: python3 tests/oracles/test_hdbcheck.py
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "hdbcheck.py")

SIGNATURE = b"KeldrunTech.S/WAHDB V2.1 DSR 235"
FRAME_HEADER = struct.Struct("<BBhB3xIiq28sIII")
MARKER = 0x96696996
HEADER_FIELDS = {
    "ValueDirCount": (8, "i"),
    "MeanDirCount0": (12, "i"),
    "FirstValueDirPosition": (16, "q"),
    "FirstMeanDirPosition0": (24, "q"),
    "FirstConfigLogPosition": (32, "q"),
    "FirstDataDirPosition": (40, "q"),
    "FirstMeanFileDirPosition": (48, "q"),
    "FirstNoMeanPosition": (72, "q"),
    "UserConfigPosition": (80, "q"),
    "MeanDirCount1": (96, "i"),
    "FirstMeanDirPosition1": (104, "q"),
    "CleanlyClosed": (130, "B"),
    "CleanlyClosedCompanion": (134, "B"),
}


def crc(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def frame_header(ftype, maxsize, used, number=0, nxt=0, byte40=0, payload_crc=0):
    specific = bytearray(28)
    specific[40 - 24] = byte40
    raw = FRAME_HEADER.pack(0, ftype, number, 0, maxsize, used, nxt, bytes(specific), MARKER, payload_crc, 0)
    return raw[:60] + struct.pack("<I", crc(raw[:60] + b"\0" * 4))


class HdbFile:
    """A signature, a header frame and 80-byte frames, each at a multiple of 16."""

    def __init__(self):
        self.fields = {"CleanlyClosed": 1}
        self.frames = []  # [position, type, number, next, byte40]
        self.end = 352
        self.tail = 0

    def add(self, ftype, number=0, byte40=0):
        position = self.end
        self.frames.append([position, ftype, number, 0, byte40])
        self.end += 80
        return position

    def link(self, source, target):
        for frame in self.frames:
            if frame[0] == source:
                frame[3] = target

    def build(self):
        payload = bytearray(256)
        for name, value in self.fields.items():
            offset, code = HEADER_FIELDS[name]
            struct.pack_into("<" + code, payload, offset, value)
        data = bytearray(SIGNATURE)
        data += frame_header(1, 320, 320, payload_crc=crc(bytes(payload))) + payload
        for position, ftype, number, nxt, byte40 in self.frames:
            assert len(data) == position
            used = 0 if ftype == 255 else 64
            data += frame_header(ftype, 80, used, number, nxt, byte40) + b"\0" * 16
        return bytes(data) + b"\0" * self.tail


def complete():
    """A clean file whose header names a frame of each kind of chain."""
    f = HdbFile()
    f.add(255)
    f.fields["FirstValueDirPosition"] = f.add(4)
    f.fields["ValueDirCount"] = 1
    f.fields["FirstMeanDirPosition0"] = f.add(7, byte40=0)
    f.fields["MeanDirCount0"] = 1
    f.fields["FirstMeanDirPosition1"] = f.add(7, byte40=1)
    f.fields["MeanDirCount1"] = 1
    f.fields["FirstConfigLogPosition"] = f.add(5)
    f.fields["FirstNoMeanPosition"] = f.add(8, number=1)
    f.fields["UserConfigPosition"] = f.add(9)
    f.add(3)
    return f


def directory():
    """A directory file: a data-part chain of two frames and a mean-part chain."""
    f = HdbFile()
    first = f.add(2, byte40=1)
    second = f.add(2, number=1, byte40=1)
    f.link(first, second)
    f.fields["FirstDataDirPosition"] = first
    f.fields["FirstMeanFileDirPosition"] = f.add(2, byte40=2)
    return f


class HdbCheckTest(unittest.TestCase):
    def run_checker(self, data, *options, suffix=".hds"):
        handle, path = tempfile.mkstemp(suffix=suffix)
        try:
            with os.fdopen(handle, "wb") as out:
                out.write(data)
            done = subprocess.run([sys.executable, CHECKER, path] + list(options),
                                  stdout=subprocess.PIPE, universal_newlines=True)
        finally:
            os.unlink(path)
        return done.returncode, done.stdout.splitlines()

    def assert_passes(self, data, *options, suffix=".hds"):
        code, lines = self.run_checker(data, *options, suffix=suffix)
        self.assertEqual((code, lines[-1]), (0, "ok"), "\n".join(lines))
        return lines

    def assert_fails(self, data, words, *options, suffix=".hds"):
        code, lines = self.run_checker(data, *options, suffix=suffix)
        self.assertEqual(code, 1, "\n".join(lines))
        self.assertTrue(lines[-1].startswith("error: "), lines[-1])
        for word in words:
            self.assertIn(word, lines[-1])
        return lines

    def test_clean_file_passes_and_reports_its_pointers(self):
        f = complete()
        lines = self.assert_passes(f.build(), "--format", "21")
        self.assertIn("cleanly-closed yes", lines)
        self.assertIn("pointer FirstValueDirPosition %d type 4 chain 1" % f.fields["FirstValueDirPosition"], lines)
        self.assertIn("pointer FirstNoMeanPosition %d type 8 chain 1" % f.fields["FirstNoMeanPosition"], lines)
        self.assertIn("count MeanDirCount1 1", lines)

    def test_directory_file_chains_pass(self):
        lines = self.assert_passes(directory().build(), suffix=".hdd")
        self.assertIn("pointer FirstDataDirPosition 352 type 2 chain 2", lines)

    def test_header_of_a_new_empty_file_passes(self):
        self.assert_passes(HdbFile().build())

    def test_cleanly_closed_byte(self):
        cases = [
            # (CleanlyClosed, companion, options, expected error words or None, reported state)
            (1, 0, [], None, "yes"),
            (0, 0, [], ["CleanlyClosed 0", "not closed cleanly"], "no"),
            (0, 0, ["--unclean"], None, "no"),
            (1, 0, ["--unclean"], ["CleanlyClosed 1", "--unclean"], "yes"),
            (2, 0, [], ["CleanlyClosed 2"], None),
            (1, 1, [], ["CleanlyClosedCompanion 1"], None),
            (0, 1, ["--unclean"], ["CleanlyClosedCompanion 1"], None),
        ]
        for closed, companion, options, words, state in cases:
            with self.subTest(closed=closed, companion=companion, options=options):
                f = complete()
                f.fields["CleanlyClosed"] = closed
                f.fields["CleanlyClosedCompanion"] = companion
                if words is None:
                    lines = self.assert_passes(f.build(), *options)
                else:
                    lines = self.assert_fails(f.build(), words, *options)
                if state is not None:
                    self.assertIn("cleanly-closed " + state, lines)

    def test_zero_tail_only_in_an_unclean_file(self):
        f = complete()
        f.tail = 4096
        f.fields["CleanlyClosed"] = 0
        lines = self.assert_passes(f.build(), "--unclean")
        self.assertIn("tail %d zero" % f.end, lines)
        f.fields["CleanlyClosed"] = 1
        self.assert_fails(f.build(), ["marker"])

    def test_header_pointer_faults_name_the_field(self):
        cases = []
        for field in ("FirstValueDirPosition", "FirstMeanDirPosition0", "FirstMeanDirPosition1",
                      "FirstConfigLogPosition", "FirstNoMeanPosition", "UserConfigPosition"):
            cases.append((field, lambda f, field=field: f.fields[field] + 16, "no frame starts there"))
            cases.append((field, lambda f: f.frames[-1][0], "frame of type 3"))
            cases.append((field, lambda f: 32, "frame of type 1"))
            cases.append((field, lambda f: 352, "frame of type 255"))
            cases.append((field, lambda f: f.end, "outside the file"))
            cases.append((field, lambda f: -352, "outside the file"))
        for field in ("FirstDataDirPosition", "FirstMeanFileDirPosition"):
            cases.append((field, lambda f: f.fields["FirstConfigLogPosition"], "frame of type 5, expected type 2"))
        for field, position, words in cases:
            f = complete()
            f.fields[field] = position(f)
            with self.subTest(field=field, position=f.fields[field]):
                self.assert_fails(f.build(), ["header %s %d" % (field, f.fields[field]), words])

    def test_chain_numbers_and_selector_bytes(self):
        def swap_mean_classes(f):
            f.fields["FirstMeanDirPosition0"], f.fields["FirstMeanDirPosition1"] = \
                f.fields["FirstMeanDirPosition1"], f.fields["FirstMeanDirPosition0"]

        def renumber(ftype, number):
            def change(f):
                for frame in f.frames:
                    if frame[1] == ftype:
                        frame[2] = number
            return change

        cases = [
            (swap_mean_classes, ".hds", ["FirstMeanDirPosition0", "byte 40 = 1, expected 0"]),
            (renumber(5, 1), ".hds", ["FirstConfigLogPosition", "number 1, expected 0"]),
            (renumber(4, 1), ".hds", ["FirstValueDirPosition", "number 1, expected 0"]),
            (renumber(8, 0), ".hds", ["FirstNoMeanPosition", "number 0, expected 1"]),
        ]
        for change, suffix, words in cases:
            with self.subTest(words=words):
                f = complete()
                change(f)
                self.assert_fails(f.build(), words, suffix=suffix)

    def test_directory_chain_faults(self):
        f = directory()
        f.frames[1][2] = 2
        self.assert_fails(f.build(), ["FirstDataDirPosition", "number 2, expected 1"], suffix=".hdd")
        f = directory()
        f.frames[1][4] = 2
        self.assert_fails(f.build(), ["FirstDataDirPosition", "byte 40 = 2, expected 1"], suffix=".hdd")
        f = directory()
        f.link(f.frames[1][0], f.frames[0][0])
        self.assert_fails(f.build(), ["FirstDataDirPosition", "loops"], suffix=".hdd")

    def test_directory_counts_in_clean_files_only(self):
        cases = [
            ("ValueDirCount", 2, "FirstValueDirPosition holds 1"),
            ("MeanDirCount0", 0, "FirstMeanDirPosition0 holds 1"),
            ("MeanDirCount1", 3, "FirstMeanDirPosition1 holds 1"),
        ]
        for field, count, words in cases:
            with self.subTest(field=field):
                f = complete()
                f.fields[field] = count
                self.assert_fails(f.build(), ["header %s %d" % (field, count), words])
                f.fields["CleanlyClosed"] = 0
                self.assert_passes(f.build(), "--unclean")
        f = HdbFile()
        f.fields["ValueDirCount"] = 1
        self.assert_fails(f.build(), ["ValueDirCount 1", "holds 0"])

    def test_two_frame_value_directory_chain(self):
        f = complete()
        second = f.add(4, number=1)
        f.link(f.fields["FirstValueDirPosition"], second)
        self.assert_fails(f.build(), ["ValueDirCount 1", "holds 2"])
        f.fields["ValueDirCount"] = 2
        self.assertIn("count ValueDirCount 2", self.assert_passes(f.build()))

    def test_no_mean_position_of_an_index_file_lies_in_the_mean_file(self):
        f = complete()
        f.fields["FirstNoMeanPosition"] = 4096
        lines = self.assert_passes(f.build(), suffix=".hdi")
        self.assertIn("pointer FirstNoMeanPosition 4096 elsewhere", lines)
        self.assert_fails(f.build(), ["header FirstNoMeanPosition 4096"], suffix=".hdp")


if __name__ == "__main__":
    unittest.main()
