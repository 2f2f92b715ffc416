#!/usr/bin/env python3
"""Self-test of hdbcheck.py on the files of a part (one file, or an index,
value and mean file) and of partfiles.py.

Run: python3 tests/oracles/test_partfiles.py
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import test_hdbcheck as base  # noqa: E402
from test_hdbcheck import HdbFile, crc32, dir_entry  # noqa: E402
from timebase import INTERVALS  # noqa: E402

CHECKER = os.path.join(HERE, "hdbcheck.py")
PARTFILES = os.path.join(HERE, "partfiles.py")
MEAN_ENTRY = struct.Struct("<qqqqhH4s")
SECOND = 10**9
MINUTE = 60 * SECOND
STEP = 65536
CHANNEL = base.VALUE_CHANNEL
SECOND_CLASS = {2: 5, 19: 2, 20: 3, 21: 4}
PAYLOAD_CRC = 32 + 56
HEADER_CRC = 32 + 60
CLEANLY_CLOSED_BYTE = 226


def mean_entry(position, number=0, begin=0, end=MINUTE - 1, channel=CHANNEL):
    """A mean directory entry; open end 1 on frame 0."""
    return MEAN_ENTRY.pack(channel, begin, end, position, number, int(number == 0), bytes(4))


def add_mean_dir(f, mclass, entries=(), number=0):
    """A mean directory frame of class mclass holding the entries (capacity at least 1)."""
    capacity = max(1, len(entries))
    payload = b"".join(entries) + bytes(40 * (capacity - len(entries)))
    return f.add(7, number=number, byte40=mclass, payload=payload, maxsize=(64 + len(payload) + 15) // 16 * 16,
                 payload_crc=crc32(payload), full=int(len(entries) == capacity),
                 fields={32: struct.pack("<ii", capacity, len(entries))})


def add_mean_frame(f, code, mclass=0, number=0, channel=CHANNEL):
    """An empty mean value frame (capacity 1) of the class and code."""
    return f.add(6, number=number, channel=channel, payload_crc=crc32(b""),
                 fields={40: struct.pack("<IIBBBB", 1, 0, code, 0, mclass, 0)})


def set_entries(f, position, entries):
    """The mean directory frame at position with these entries in place of its own."""
    frame = f.frame(position)
    capacity = len(frame[5]) // 40
    frame[5] = b"".join(entries) + bytes(40 * (capacity - len(entries)))
    frame[7].update(payload_crc=crc32(frame[5]), full=int(len(entries) == capacity),
                    fields={32: struct.pack("<ii", capacity, len(entries))})


class Part:
    """A part as a new one is: its index file with the header, the value
    directory and a mean directory per class of the mean code; with three
    files a value and a mean file holding their signatures only."""

    def __init__(self, code=2, three=False, version=21, mean_dirs=True):
        self.three = three
        self.index = HdbFile(version)
        self.values = HdbFile(version, header=False) if three else self.index
        self.means = HdbFile(version, header=False) if three else self.index
        second = SECOND_CLASS.get(code if code <= 48 else 0, 0)
        f = self.index.fields
        f.update(MeanPrecision0=code, MeanPrecision1=second)
        f["FirstValueDirPosition"] = self.index.add_dir(2)
        f["ValueDirCount"] = 1
        for mclass, kept in enumerate((code, second)):
            if 0 < kept <= 48 and mean_dirs:
                f["FirstMeanDirPosition%d" % mclass] = add_mean_dir(self.index, mclass)
                f["MeanDirCount%d" % mclass] = 1

    def files(self, extension=".hds"):
        """{extension: bytes} of the part's files."""
        if not self.three:
            return {extension: self.index.build()}
        return {".hdi": self.index.build(), ".hdv": self.values.build(), ".hdm": self.means.build()}


def stored_part(values, means, code=2):
    """A three-file part (code 2) whose value file holds two value frames and whose mean file holds a
    mean value frame and a no-mean frame, all named from the index file; returns (part, positions)."""
    part = Part(code, three=True)
    frames = {"value0": part.values.add(3), "value1": part.values.add(3, channel=base.CHANNEL_B, byte40=0),
              "mean": add_mean_frame(part.means, code), "nomean": part.means.add(8, number=1)}
    part.index.set_entries(part.index.fields["FirstValueDirPosition"], [
        dir_entry(frames["value0"]), dir_entry(frames["value1"], channel=base.CHANNEL_B, open_end=0)])
    set_entries(part.index, part.index.fields["FirstMeanDirPosition0"], [mean_entry(frames["mean"])])
    part.index.fields["FirstNoMeanPosition"] = frames["nomean"]
    return part, frames


def with_header_byte(data, offset, value):
    """The file with one byte of the header payload (file offset) changed and both header CRCs made right."""
    data = bytearray(data)
    data[offset] = value
    data[PAYLOAD_CRC:PAYLOAD_CRC + 4] = struct.pack("<I", crc32(bytes(data[96:352])))
    data[HEADER_CRC:HEADER_CRC + 4] = struct.pack("<I", crc32(bytes(data[32:92]) + bytes(4)))
    return bytes(data)


class PartCheck(unittest.TestCase):
    def write(self, files, name="part"):
        """Writes {extension or file name: bytes} into a new folder; returns the folder."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for key, data in files.items():
            with open(os.path.join(folder, name + key if key.startswith(".") else key), "wb") as out:
                out.write(data)
        return folder

    def run_checker(self, files, *options, given=None):
        folder = self.write(files)
        given = given or (".hdi" if ".hdi" in files else next(iter(files)))
        path = os.path.join(folder, "part" + given if given.startswith(".") else given)
        done = subprocess.run([sys.executable, CHECKER, path] + list(options), stdout=subprocess.PIPE,
                              universal_newlines=True)
        return done.returncode, done.stdout.splitlines()

    def assert_passes(self, files, *options, given=None):
        code, lines = self.run_checker(files, *options, given=given)
        self.assertEqual((code, lines[-1] if lines else ""), (0, "ok"), "\n".join(lines))
        return lines

    def assert_fails(self, files, words, *options, given=None):
        return base.assert_refused(self, *self.run_checker(files, *options, given=given), words)


class NewPartTest(PartCheck):
    def test_new_parts_pass(self):
        cases = [
            # (three files, extension, mean code)
            (False, ".hds", 2), (False, ".hdp", 19), (False, ".hds", 5), (False, ".hds", 0),
            (True, None, 20), (True, None, 21), (True, None, 0),
        ]
        for three, extension, code in cases:
            with self.subTest(three=three, extension=extension, code=code):
                part = Part(code, three)
                lines = self.assert_passes(part.files(extension), "--mean-code", str(code), "--format", "21")
                self.assertIn("frame 32 type 1 number 0 full 0 max 320 used 320 next 0", lines)
                self.assertIn("frame 352 type 4 number 0 full 0 max 160 used 144 next 0", lines)
                self.assertIn("cleanly-closed yes", lines)
                second = SECOND_CLASS.get(code, 0)
                self.assertIn("meanclass 0 code %d interval %s" % (code, INTERVALS[code] if code else "none"),
                              lines)
                self.assertIn("meanclass 1 code %d interval %s" %
                              (second, INTERVALS[second] if second else "none"), lines)
                files = [line for line in lines if line.startswith("file ")]
                signatures = [line for line in lines if line.startswith("signature 21 ")]
                if three:
                    self.assertEqual([line.split()[1] for line in files], ["index", "value", "mean"])
                    self.assertTrue(files[1].endswith("part.hdv") and files[2].endswith("part.hdm"), files)
                    self.assertEqual(len(signatures), 3)
                else:
                    self.assertEqual((files, len(signatures)), ([], 1))

    def test_byte_226_is_the_cleanly_closed_flag(self):
        data = Part().files()[".hds"]
        self.assertEqual(data[CLEANLY_CLOSED_BYTE], 1)
        cleared = with_header_byte(data, CLEANLY_CLOSED_BYTE, 0)
        self.assert_fails({".hds": cleared}, ["CleanlyClosed 0", "not closed cleanly"])
        self.assertIn("cleanly-closed no", self.assert_passes({".hds": cleared}, "--unclean"))
        self.assert_fails({".hds": with_header_byte(data, CLEANLY_CLOSED_BYTE, 2)}, ["CleanlyClosed 2"])

    def test_frame_types_by_file(self):
        refused = [
            (".hds", [2]), (".hdp", [2, 9]), (".hdi", [2, 3, 6, 8, 9]),
            (".hdv", [1, 2, 4, 5, 6, 7, 8, 9]), (".hdm", [1, 2, 3, 4, 5, 7, 9]),
        ]
        holds = {".hds": "1, 3, 4, 5, 6, 7, 8, 9, 255", ".hdp": "1, 3, 4, 5, 6, 7, 8, 255",
                 ".hdi": "1, 4, 5, 7, 255", ".hdv": "3, 255", ".hdm": "6, 8, 255"}
        for extension, types in refused:
            for ftype in types + [255]:
                with self.subTest(extension=extension, type=ftype):
                    if extension in (".hdv", ".hdm"):
                        f = HdbFile(header=False)
                        f.add(255)
                        position = f.add(ftype)
                        files = {extension: f.build()}
                    else:
                        part = Part(three=extension == ".hdi")
                        position = part.index.add(ftype)
                        files = part.files(extension)
                    if ftype == 255:
                        self.assert_passes(files)
                    else:
                        self.assert_fails(files, ["frame at %d: type %d in a %s file, which holds types %s" %
                                                  (position, ftype, extension, holds[extension])])

    def test_value_and_mean_files_alone(self):
        part, frames = stored_part(True, True)
        files = part.files()
        lines = self.assert_passes({".hdv": files[".hdv"]})
        self.assertIn("valueframe %d channel %d open 0 blocks 0 values 0" % (frames["value0"], CHANNEL), lines)
        self.assertFalse([line for line in lines if line.startswith("header ") or line.startswith("pointer ")])
        lines = self.assert_passes({".hdm": files[".hdm"]})
        self.assertIn("frame 32 type 6 number 0 full 0 max 80 used 64 next 0", lines)
        self.assertEqual(self.assert_passes({".hdv": files[".hdv"][:32]}), [
            "signature 21 %s" % files[".hdv"][:32].decode("latin-1"), "ok"])
        self.assert_fails({".hdm": b"KeldrunTech.S/WAHDB V2.9 DSR 235"}, ["no known signature"])
        self.assert_fails({".hdv": files[".hdv"][:32] + bytes(64)}, ["frame at 32: marker 00000000"])


class ThreeFilePartTest(PartCheck):
    def test_positions_are_followed_in_their_files(self):
        part, frames = stored_part(True, True)
        lines = self.assert_passes(part.files(), "--mean-code", "2")
        self.assertIn("pointer FirstNoMeanPosition %d type 8 chain 1" % frames["nomean"], lines)
        self.assertIn("nomeanframe %d number 1 variant 0 utf8 0 values 0 earliest 0 latest 0" % frames["nomean"],
                      lines)
        self.assertIn("meandirentry %d 0 channel %d begin 0 end %d position 32 number 0" %
                      (part.index.fields["FirstMeanDirPosition0"], CHANNEL, MINUTE - 1), lines)
        self.assertIn("direntry 352 1 channel %d number 0 position %d begin 1000 end 2000 open 0" %
                      (base.CHANNEL_B, frames["value1"]), lines)
        # The value and mean files' lines follow their file lines.
        at = {line.split()[1]: lines.index(line) for line in lines if line.startswith("file ")}
        self.assertLess(at["value"], lines.index("valueframe 32 channel %d open 0 blocks 0 values 0" % CHANNEL))
        self.assertLess(at["mean"], lines.index("frame 32 type 6 number 0 full 0 max 80 used 64 next 0"))

    def test_positions_naming_the_wrong_file_or_frame(self):
        def value_entry(position):
            def change(part, frames):
                part.index.set_entries(352, [dir_entry(position(frames)), dir_entry(
                    frames["value1"], channel=base.CHANNEL_B, open_end=0)])
            return change

        def mean_position(position):
            def change(part, frames):
                set_entries(part.index, part.index.fields["FirstMeanDirPosition0"], [mean_entry(position(frames))])
            return change

        def no_mean(position):
            def change(part, frames):
                part.index.fields["FirstNoMeanPosition"] = position(frames)
            return change

        def unnamed_value(part, frames):
            frames["stray"] = part.values.add(3)

        def unnamed_mean(part, frames):
            frames["stray"] = add_mean_frame(part.means, 2, number=1)

        cases = [
            # (change, error words, of the positions)
            (value_entry(lambda frames: 352), lambda frames: ["frame at 352 entry 0: position 352 is no value frame"]),
            (value_entry(lambda frames: frames["value0"] + 16),
             lambda frames: ["entry 0: position %d is no value frame" % (frames["value0"] + 16)]),
            (mean_position(lambda frames: frames["nomean"]),
             lambda frames: ["entry 0: position %d is no mean value frame" % frames["nomean"]]),
            (mean_position(lambda frames: 16), lambda frames: ["entry 0: frame number 0, position 16"]),
            (no_mean(lambda frames: frames["mean"]),
             lambda frames: ["header FirstNoMeanPosition 32: frame of type 6, expected type 8"]),
            (no_mean(lambda frames: 352), lambda frames: ["header FirstNoMeanPosition 352", "outside the file"]),
            (unnamed_value, lambda frames: ["frame at %d: value frame named by no directory entry" % frames["stray"]]),
            (unnamed_mean,
             lambda frames: ["frame at %d: mean value frame named by no directory entry" % frames["stray"]]),
        ]
        for change, words in cases:
            part, frames = stored_part(True, True)
            change(part, frames)
            with self.subTest(words=words(frames)):
                self.assert_fails(part.files(), words(frames))

    def test_companions_are_found_beside_the_index_file(self):
        part, frames = stored_part(True, True)
        files = part.files()
        # A missing file: its positions are not followed (--whole-part: an error).
        lines = self.assert_passes({".hdi": files[".hdi"], ".hdm": files[".hdm"]})
        self.assertIn("file value missing", lines)
        self.assertIn("pointer FirstNoMeanPosition %d type 8 chain 1" % frames["nomean"], lines)
        self.assert_fails({".hdi": files[".hdi"], ".hdm": files[".hdm"]},
                          ["the value file of the part", "part.hdi is missing (--whole-part)"], "--whole-part")
        lines = self.assert_passes({".hdi": files[".hdi"], ".hdv": files[".hdv"]})
        self.assertIn("file mean missing", lines)
        self.assertIn("pointer FirstNoMeanPosition %d elsewhere" % frames["nomean"], lines)
        self.assert_fails({".hdi": files[".hdi"], ".hdv": files[".hdv"]}, ["the mean file of the part"],
                          "--whole-part")
        self.assert_passes(files, "--whole-part")
        # The index file alone: without the other files beside it, or with --index-only.
        for given, options in (({".hdi": files[".hdi"]}, []), (files, ["--index-only"])):
            lines = self.assert_passes(given, *options)
            self.assertIn("pointer FirstNoMeanPosition %d elsewhere" % frames["nomean"], lines)
            self.assertFalse([line for line in lines if line.startswith("file ")])
        self.assert_fails({".hdi": files[".hdi"]}, ["the value file of the part"], "--whole-part")
        # Another case: one match is taken; the database's own spelling first; two others are ambiguous.
        lines = self.assert_passes({"DATA.HDI": files[".hdi"], "DATA.HDV": files[".hdv"], "Data.hdm": files[".hdm"]},
                                   given="DATA.HDI")
        self.assertTrue([line for line in lines if line.startswith("file value ") and line.endswith("DATA.HDV")])
        self.assertTrue([line for line in lines if line.startswith("file mean ") and line.endswith("Data.hdm")])
        self.assert_passes({".hdi": files[".hdi"], ".hdv": files[".hdv"], ".hdm": files[".hdm"],
                            ".HDV": b"not a part file"})
        self.assert_fails({".hdi": files[".hdi"], ".Hdv": files[".hdv"], ".HDV": files[".hdv"],
                           ".hdm": files[".hdm"]}, ["part.hdv is ambiguous: part.HDV, part.Hdv"])

    def test_format_applies_to_each_file(self):
        part, _ = stored_part(True, True)
        files = part.files()
        files[".hdv"] = b"KeldrunTech.S/WAHDB V2.2" + files[".hdv"][24:]
        lines = self.assert_passes(files)
        self.assertIn("signature 22 KeldrunTech.S/WAHDB V2.2 DSR 235", lines)
        self.assert_fails(files, ["format 22, expected 21"], "--format", "21")


class MeanCodeTest(PartCheck):
    def test_codes_by_the_second_class_table(self):
        cases = [
            # (code given, byte 131, byte 135, classes with a directory, options, error words or None)
            (2, 2, 5, (0, 1), [], None),
            (19, 19, 2, (0, 1), [], None),
            (7, 7, 0, (0,), [], None),
            (60, 60, 0, (), [], None),
            (0, 0, 0, (), [], None),
            (2, 2, 0, (0,), [], ["MeanPrecision0 2 and MeanPrecision1 0, a part of mean code 2 has 2 and 5"]),
            (19, 19, 3, (0, 1), [], ["a part of mean code 19 has 19 and 2"]),
            (20, 2, 5, (0, 1), [], ["a part of mean code 20 has 20 and 3"]),
            (60, 60, 0, (0,), [], ["FirstMeanDirPosition0 352, MeanDirCount0 1: mean class 0 has no code"]),
            (0, 0, 0, (1,), [], ["FirstMeanDirPosition1 352, MeanDirCount1 1: mean class 1 has no code"]),
            (2, 2, 5, (0,), [], ["FirstMeanDirPosition1 0: mean class 1 of code 5 has no directory frame"]),
            (2, 2, 5, (0,), ["--unclean"], None),
            (21, 21, 4, (1,), ["--crash", str(STEP)], None),
        ]
        for code, first, second, classes, options, words in cases:
            with self.subTest(code=code, bytes=(first, second), classes=classes, options=options):
                f = HdbFile()
                f.fields.update(MeanPrecision0=first, MeanPrecision1=second, CleanlyClosed=int("--unclean" not in
                                                                                               options))
                for mclass in classes:
                    f.fields["FirstMeanDirPosition%d" % mclass] = add_mean_dir(f, mclass)
                    f.fields["MeanDirCount%d" % mclass] = 1
                options = ["--mean-code", str(code)] + options
                if words is None:
                    lines = self.assert_passes({".hds": f.build()}, *options)
                    counted = first if first <= 48 else 0
                    self.assertIn("meanclass 0 code %d interval %s" %
                                  (counted, INTERVALS[counted] if counted else "none"), lines)
                else:
                    self.assert_fails({".hds": f.build()}, words, *options)
        # Without --mean-code the codes are not compared with the table.
        f = HdbFile()
        f.fields.update(MeanPrecision0=5, MeanPrecision1=8)
        self.assertFalse([line for line in self.assert_passes({".hds": f.build()}) if line.startswith("meanclass")])


def crashed(tail, frames_behind=False):
    """A one-file part (code 2) with a named value frame, its file grown by zero bytes up to tail; with
    frames_behind an align frame and a second value frame follow there. Returns (file, end of the
    frames before the zeros, position of the second value frame or None)."""
    part = Part()
    first = part.index.add(3)
    end = part.index.end
    entries = [dir_entry(first)]
    second = None
    if frames_behind:
        part.index.end = tail
        part.index.add(255)
        second = part.index.add(3, channel=base.CHANNEL_B, byte40=0)
        entries.append(dir_entry(second, channel=base.CHANNEL_B, open_end=0))
    part.index.set_entries(part.index.fields["FirstValueDirPosition"], entries)
    data = part.files()[".hds"]
    return data + bytes(max(0, tail - len(data))), end, second


class CrashTest(PartCheck):
    def test_zero_bytes_up_to_a_multiple_of_the_growth_step(self):
        data, end, _ = crashed(STEP)
        lines = self.assert_passes({".hds": data}, "--crash", str(STEP))
        self.assertIn("tail %d zero" % end, lines)
        self.assert_passes({".hds": data}, "--crash", "4096")
        self.assert_fails({".hds": data}, ["frame at %d: marker 00000000" % end])
        self.assert_fails({".hds": data}, ["zero bytes from %d to the end of the file at 65536, which is no multiple "
                                           "of the growth step 3000" % end], "--crash", "3000")
        data, end, _ = crashed(STEP + 16)
        self.assert_fails({".hds": data}, ["zero bytes from %d to the end of the file at 65552, which is no multiple "
                                           "of the growth step 65536" % end], "--crash", str(STEP))

    def test_frames_behind_a_zero_stretch(self):
        data, end, second = crashed(STEP, frames_behind=True)
        lines = self.assert_passes({".hds": data}, "--crash", str(STEP))
        self.assertIn("zero %d 65536" % end, lines)
        self.assertIn("frame 65536 type 255 number 0 full 0 max 80 used 0 next 0", lines)
        self.assertIn("valueframe %d channel %d open 0 blocks 0 values 0" % (second, base.CHANNEL_B), lines)
        self.assert_fails({".hds": data}, ["not up to a multiple of the growth step 131072"], "--crash", str(2 * STEP))
        self.assert_fails({".hds": data}, ["frame at %d: marker 00000000" % end])
        self.assert_fails({".hds": with_header_byte(data, CLEANLY_CLOSED_BYTE, 0)},
                          ["frame at %d: marker 00000000" % end], "--unclean")
        data, end, _ = crashed(STEP + 16, frames_behind=True)
        self.assert_fails({".hds": data}, ["zero bytes from %d to 65553 where a frame should begin, not up to a "
                                           "multiple of the growth step 65536" % end], "--crash", str(STEP))

    def test_value_and_mean_files_grown_ahead(self):
        part, frames = stored_part(True, True)
        files = part.files()
        files[".hdv"] += bytes(STEP - len(files[".hdv"]))
        files[".hdm"] = files[".hdm"][:32] + bytes(STEP - 32)
        part.index.fields["FirstNoMeanPosition"] = 0
        set_entries(part.index, part.index.fields["FirstMeanDirPosition0"], [])
        files[".hdi"] = part.index.build()
        lines = self.assert_passes(files, "--crash", str(STEP))
        self.assertEqual([line for line in lines if line.startswith("tail ")], ["tail 192 zero", "tail 32 zero"])
        self.assert_fails(files, ["frame at 192: marker 00000000"])
        unclean = dict(files, **{".hdi": with_header_byte(files[".hdi"], CLEANLY_CLOSED_BYTE, 0)})
        self.assertEqual([line for line in self.assert_passes(unclean, "--unclean") if line.startswith("tail ")],
                         ["tail 192 zero", "tail 32 zero"])
        self.assert_fails(files, ["no multiple of the growth step 65000"], "--crash", "65000")

    def test_last_frame_reaching_past_the_end(self):
        part = Part()
        position = part.index.add(3, maxsize=STEP)
        part.index.set_entries(part.index.fields["FirstValueDirPosition"], [dir_entry(position)])
        data = part.files()[".hds"]
        cut = data[:STEP]
        lines = self.assert_passes({".hds": cut}, "--crash", str(STEP))
        self.assertIn("cut %d max %d file %d" % (position, STEP, STEP), lines)
        self.assert_fails({".hds": cut}, ["frame at %d: max size 65536 reaches past the end 65536" % position])
        self.assert_fails({".hds": data[:STEP - 16]}, ["max size 65536 reaches past the end 65520"],
                          "--crash", str(STEP))
        self.assert_fails({".hds": data[:position + 48]}, ["frame header at %d cut short" % position],
                          "--crash", str(position + 48))

    def test_bytes_behind_the_used_size_are_not_read(self):
        part = Part()
        position = part.index.add(3, payload=b"".join(base.value_blocks(21, ("packed", base.values(2)))),
                                  maxsize=512)
        part.index.set_entries(part.index.fields["FirstValueDirPosition"], [dir_entry(position)])
        data = bytearray(part.files()[".hds"])
        used = struct.unpack_from("<i", data, position + 12)[0]
        self.assertLess(used, 512)
        data[position + used:position + 512] = b"\xa5" * (512 - used)
        for options in ([], ["--crash", str(STEP)]):
            lines = self.assert_passes({".hds": bytes(data)}, *options)
            self.assertIn("valueframe %d channel %d open 0 blocks 1 values 2" % (position, CHANNEL), lines)

    def test_either_closing_state_and_the_rules_of_an_open_file(self):
        cases = [
            # (CleanlyClosed, options, error words or None)
            (1, ["--crash", str(STEP)], None),
            (0, ["--crash", str(STEP)], None),
            (0, ["--crash", str(STEP), "--unclean"], None),
            (1, ["--crash", str(STEP), "--unclean"], ["CleanlyClosed 1"]),
            (1, [], ["header ValueDirCount 3, but the chain of FirstValueDirPosition holds 1 frames"]),
            (0, ["--unclean"], None),
        ]
        for closed, options, words in cases:
            with self.subTest(closed=closed, options=options):
                part = Part()
                part.index.add(3)
                part.index.fields["CleanlyClosed"] = closed
                part.index.fields["ValueDirCount"] = 3
                data = part.files()[".hds"]
                if "--crash" in options:
                    data += bytes(STEP - len(data))
                if words is None:
                    self.assert_passes({".hds": data}, *options)
                else:
                    self.assert_fails({".hds": data}, words, *options)


class PendingReleaseTest(PartCheck):
    def moved_mean_frame(self, old_type):
        """A one-file part whose class-0 slice names frame 0 and frame 1, frame 1 moved from its first
        place (a frame of old_type there) to a new one; returns (file, old place)."""
        part = Part(mean_dirs=False)
        frame0 = add_mean_frame(part.index, 2)
        old = add_mean_frame(part.index, 2, number=1) if old_type == 6 else part.index.add(old_type)
        new = add_mean_frame(part.index, 2, number=1)
        part.index.fields["FirstMeanDirPosition0"] = add_mean_dir(
            part.index, 0, [mean_entry(frame0), mean_entry(old, 1), mean_entry(new, 1)])
        part.index.fields["MeanDirCount0"] = 1
        return part.files()[".hds"], old

    def test_old_copies_of_moved_frames(self):
        part = Part()
        old = part.index.add(3)
        data = part.files()[".hds"]
        self.assert_fails({".hds": data}, ["frame at %d: value frame named by no directory entry" % old])
        lines = self.assert_passes({".hds": data}, "--pending-release", "%d,%d" % (352, old))
        self.assertIn("pending %d type 3" % old, lines)
        self.assertIn("pending 352 type 4", lines)
        self.assert_fails({".hds": data}, ["--pending-release %d: no frame begins at %d" % (old + 16, old + 16)],
                          "--pending-release", str(old + 16))
        self.assert_fails({".hds": data}, ["unknown file kind hdx"], "--pending-release", "hdx:%d" % old)
        data, old = self.moved_mean_frame(6)
        self.assert_fails({".hds": data}, ["position %d of a moved frame is no align frame" % old])
        self.assert_passes({".hds": data}, "--pending-release", str(old))
        self.assert_passes({".hds": data}, "--pending-release", "hdm:%d" % old)
        data, old = self.moved_mean_frame(255)
        self.assert_passes({".hds": data})
        self.assert_passes({".hds": data}, "--pending-release", str(old))

    def test_unchained_mean_directory_frame(self):
        part = Part()
        stray = add_mean_dir(part.index, 0)
        data = part.files()[".hds"]
        self.assert_fails({".hds": data}, ["frame at %d: mean directory frame on no chain" % stray])
        self.assert_passes({".hds": data}, "--pending-release", str(stray))

    def test_places_in_the_value_and_mean_files(self):
        part, frames = stored_part(True, True)
        old_value = part.values.add(3)
        old_mean = add_mean_frame(part.means, 2, number=1)
        files = part.files()
        self.assert_fails(files, ["frame at %d: value frame named by no directory entry" % old_value])
        self.assert_fails(files, ["--pending-release %d: no frame begins at %d in" % (old_value, old_value),
                                  "part.hdi"], "--pending-release", str(old_value))
        self.assert_fails(files, ["frame at %d: mean value frame named by no directory entry" % old_mean],
                          "--pending-release", "hdv:%d" % old_value)
        lines = self.assert_passes(files, "--pending-release", "hdv:%d" % old_value, "--pending-release",
                                   "hdm:%d" % old_mean)
        self.assertIn("pending hdv:%d type 3" % old_value, lines)
        self.assertIn("pending hdm:%d type 6" % old_mean, lines)
        self.assert_fails(files, ["--pending-release hdm:%d: names a file that is not checked here" % old_mean],
                          "--index-only", "--pending-release", "hdm:%d" % old_mean)
        del files[".hdm"]
        self.assert_fails(files, ["--pending-release hdm:%d: names a file that is not checked here" % old_mean],
                          "--pending-release", "hdv:%d,hdm:%d" % (old_value, old_mean))
        self.assert_passes(files, "--pending-release", "hdv:%d" % old_value)


class SignatureVersionsTest(PartCheck):
    def versions(self, files, given):
        folder = self.write(files)
        done = subprocess.run([sys.executable, PARTFILES, "versions", os.path.join(folder, given)],
                              stdout=subprocess.PIPE, universal_newlines=True)
        return done.returncode, done.stdout.splitlines()

    def test_versions_of_each_file(self):
        signature = b"KeldrunTech.S/WAHDB V2.%d DSR 235"
        cases = [
            # (files, file given, lines)
            ({".hds": signature % 1 + bytes(320)}, "part.hds", ["hds 21"]),
            ({".hdp": signature % 3}, "part.hdp", ["hdp 23"]),
            ({".hdi": signature % 3, ".hdv": signature % 3, ".hdm": signature % 3}, "part.hdi",
             ["hdi 23", "hdv 23", "hdm 23"]),
            ({".hdi": signature % 1, ".hdv": signature % 0}, "part.hdi", ["hdi 21", "hdv 20", "hdm missing"]),
            ({".hdi": signature % 1, ".HDV": signature % 2, ".hdm": b"KeldrunTech.S/WAHDB V2.1 DSX 235"}, "part.hdi",
             ["hdi 21", "hdv 22", "hdm 0"]),
            ({".hds": (signature % 1)[:31]}, "part.hds", ["hds 0"]),
            ({".hds": signature % 4}, "part.hds", ["hds 0"]),
        ]
        for files, given, expected in cases:
            with self.subTest(files=sorted(files), expected=expected):
                self.assertEqual(self.versions(files, given), (0, expected))
        code, lines = self.versions({".hds": signature % 1}, "other.hds")
        self.assertEqual(code, 1)
        self.assertTrue(lines[-1].startswith("error: ") and "does not exist" in lines[-1], lines)
        code, lines = self.versions({".hdi": signature % 1, ".Hdm": signature % 1, ".HDM": signature % 1}, "part.hdi")
        self.assertEqual((code, len(lines)), (1, 1))
        self.assertTrue(lines[0].startswith("error: ") and lines[0].endswith("part.hdm is ambiguous: part.HDM, part.Hdm"),
                        lines)


if __name__ == "__main__":
    unittest.main()
