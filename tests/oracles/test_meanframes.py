#!/usr/bin/env python3
"""Self-test of meanframes.py, mean_record.py and the mean checks of hdbcheck.py.

Run: python3 tests/oracles/test_meanframes.py
"""
import ctypes
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import hdbpack  # noqa: E402
import meancheck  # noqa: E402
import mean_record  # noqa: E402
import meanframes  # noqa: E402

MIN = 60 * 10**9
HOUR = 60 * MIN
# Class 0 (code 5): a chain of two directory frames; channel 7 has frames 0 and 1 in one slice, frame 1
# moved from 1024 (an align frame now) to 1280; channel 9 has a packed variant-1 frame. Class 1 (code 8):
# one directory frame, at the end, naming one frame of channel 7.
DESCRIPTION = """
version {version}
dir position 352 class 0 number 0 next 496 capacity 2
entry channel 7 begin {m1} end {m5_1} position 768 number 0 open 1
entry channel 7 begin {m1} end {m4_1} position 1024 number 1
dir position 496 class 0 number 1 next 0 capacity 2
entry channel 7 begin {m1} end {m5_1} position 1280 number 1
entry channel 9 begin 0 end {m3_1} position 1536 number 0
meanframe position 768 channel 7 number 0 code 5 capacity 3
record time 60500000000 count 3 sum 15/2 min 1.0 max 3.0 last 2.5 state 0x128
record time 120000000000 count 1 sum 0 min 2.5 max 2.5 last 2.5 state 0x128
record time 180000000001 count 2 sum 1/3 min -1e300 max 0x1.8p+3 last -0.0 state 0x20000108
meanframe position 1280 channel 7 number 1 code 5 capacity 3
record time 240000000000 count 5 sum -7 min -2.0 max 4.0 last 4.0 state 0x108
meanframe position 1536 channel 9 number 0 code 5 capacity 3 variant 1 packed 1 max 192
record time 500000000 count 2 sum 3 min 1.0 max 2.0 last 2.0
record time 60000000000 count 2 sum 3 min 1.0 max 2.0 last 2.0
record time 120700000000 count 2 sum 3 min 1.0 max 2.0 last 2.0
meanframe position 1728 channel 7 number 0 code 8 capacity 2 class 1
record time 10000000000 count 9 sum 123456789/7 min 0.5 max 9.5 last 1.0 state 0x100
dir position 2048 class 1 number 0 next 0 capacity 1
entry channel 7 begin 0 end {h2_1} position 1728 number 0 open 1
"""


def description(version=23, **changes):
    text = DESCRIPTION.format(version=version, m1=MIN, m3_1=3 * MIN - 1, m4_1=4 * MIN - 1, m5_1=5 * MIN - 1,
                              h2_1=2 * HOUR - 1)
    for old, new in changes.get("replace", []):
        assert old in text, old
        text = text.replace(old, new)
    return text + "\n".join(changes.get("append", [])) + "\n"


def run(script, *args, stdin=""):
    done = subprocess.run([sys.executable, os.path.join(HERE, script)] + list(args), input=stdin,
                          stdout=subprocess.PIPE, universal_newlines=True)
    return done.returncode, done.stdout.splitlines()


def check_file(text, *options):
    """(exit code, checker lines) of the database the description makes."""
    handle, path = tempfile.mkstemp(suffix=".hds")
    os.close(handle)
    try:
        code, lines = run("meanframes.py", "file", path, stdin=text)
        assert code == 0, lines
        return run("hdbcheck.py", path, *options)
    finally:
        os.unlink(path)


class MeanRecordTest(unittest.TestCase):
    def test_extended_bytes_match_the_machine_and_read_back_exactly(self):
        cases = [1.0, -2.5, 0.0, 5e-324, 1.7976931348623157e308, 123456789.125, -1e-300]
        for x in cases:
            with self.subTest(x=x):
                raw = mean_record.extended_bytes(x)
                if ctypes.sizeof(ctypes.c_longdouble) >= 10:
                    self.assertEqual(raw, bytes(ctypes.c_longdouble(x))[:10])
                self.assertEqual(mean_record.extended_value(raw), Fraction(x))
        self.assertEqual(mean_record.extended_bytes(1).hex(), "0000000000000080ff3f")
        # 1/3 rounds to the nearest of 64 mantissa bits, ties to even.
        third = mean_record.extended_value(mean_record.extended_bytes(Fraction(1, 3)))
        self.assertLessEqual(abs(third - Fraction(1, 3)), Fraction(1, 3) / 2**64)

    def test_both_variants_give_the_same_fields(self):
        cases = [
            # (sum, exact in variant 1)
            (Fraction(15, 2), True),
            (Fraction(-3 * 10**20), True),
            (Fraction(1, 3), False),
        ]
        for total, exact in cases:
            with self.subTest(total=total):
                lines = {}
                for variant in (0, 1):
                    raw = mean_record.record_bytes(variant, 5, 4, 7, total, 1.0, 2.0, 0x128, 1.5, 10**12,
                                                   (3 << 20) + 17)
                    self.assertEqual(len(raw), 64)
                    code, out = run("mean_record.py", "--variant", str(variant), stdin=raw.hex())
                    self.assertEqual(code, 0)
                    lines[variant] = dict(field.split("=") for field in out[0].split())
                    self.assertEqual(lines[variant]["slot"], "3,17")
                    self.assertEqual(lines[variant]["count"], "7")
                sums = {v: mean_record.number_value(lines[v].pop("sum")) for v in (0, 1)}
                self.assertEqual(lines[0], lines[1])
                self.assertLessEqual(abs(sums[0] - total), abs(total) / 2**63)
                self.assertEqual(sums[1] == total, exact)
                self.assertLessEqual(abs(sums[1] - total), abs(total) / 2**52)

    def test_variant_one_layout_and_the_old_output(self):
        raw = mean_record.record_bytes(1, 5, 4, 7, 2**52 * 3, 1.0, 2.0, 0x128, 1.5, 10**12, 5)
        self.assertEqual(struct.unpack_from("<HId", raw, 2), (0, 7, 3.0))
        code, out = run("mean_record.py", stdin=raw.hex())
        self.assertEqual(out, ["code=5 source=4 zero=0 count=7 sum=1.3510798882111488e+16 min=1.0 max=2.0 "
                               "state=128 last=1.5 time=1000000000000,0,0,0,0 unused=5"])
        code, out = run("mean_record.py", "--variant", "1", stdin=(raw[:2] + b"\1" + raw[3:]).hex())
        self.assertEqual(out, ["error: bytes 2-3 not 0"])


class MeanFramesTest(unittest.TestCase):
    def test_clean_database_passes_with_its_lines(self):
        for version in (20, 23):
            with self.subTest(version=version):
                code, lines = check_file(description(version), "--values")
                self.assertEqual((code, lines[-1]), (0, "ok"), "\n".join(lines))
                mean_lines = [line for line in lines if line.startswith("mean")]
                self.assertEqual([line for line in mean_lines if not line.startswith("mean ")], [
                    "meanframe 768 channel 7 number 0 variant 0 count 3",
                    "meanframe 1280 channel 7 number 1 variant 0 count 1",
                    "meanframe 1536 channel 9 number 0 variant 1 count 3",
                    "meanframe 1728 channel 7 number 0 variant 0 count 1",
                    "meandirframe 352 class 0 number 0 capacity 2 count 2",
                    "meandirentry 352 0 channel 7 begin %d end %d position 768 number 0" % (MIN, 5 * MIN - 1),
                    "meandirentry 352 1 channel 7 begin %d end %d position 1024 number 1" % (MIN, 4 * MIN - 1),
                    "meandirframe 496 class 0 number 1 capacity 2 count 2",
                    "meandirentry 496 0 channel 7 begin %d end %d position 1280 number 1" % (MIN, 5 * MIN - 1),
                    "meandirentry 496 1 channel 9 begin 0 end %d position 1536 number 0" % (3 * MIN - 1),
                    "meandirframe 2048 class 1 number 0 capacity 1 count 1",
                    "meandirentry 2048 0 channel 7 begin 0 end %d position 1728 number 0" % (2 * HOUR - 1),
                ])
                self.assertIn("count MeanDirCount0 2", lines)
                self.assertIn("frame 1024 type 255 number 0 full 0 max 256 used 0 next 0", lines)
                # The mean lines are the records the generator wrote.
                code, built = run("meanframes.py", "build", stdin=description(version))
                expected = ["mean " + line.split(" ", 1)[1] for line in built if line.startswith("record")]
                self.assertEqual([line for line in mean_lines if line.startswith("mean ")], expected)
                self.assertIn("mean 768 2 code=5 source=4 count=2 sum=12297829382473034411p-65 min=-1e+300 "
                              "max=12.0 state=20000108 last=-0.0 time=180000000001,0,0,0,0 slot=0,2", expected)

    def test_frame_layout_on_disk(self):
        for version in (20, 23):
            with self.subTest(version=version):
                code, built = run("meanframes.py", "build", stdin=description(version))
                frames = {int(line.split()[1]): bytes.fromhex(line.split()[2]) for line in built
                          if line.startswith("frame")}
                packed = frames[1536]
                variant, ftype, number, full, maxsize, used = struct.unpack_from("<BBhB3xIi", packed)
                channel, capacity, count, fcode, zero, mclass, marker = struct.unpack_from("<qIIBBBB", packed, 32)
                self.assertEqual((variant, ftype, number, full, maxsize), (1, 6, 0, 1, 192))
                self.assertEqual((channel, capacity, count, fcode, zero, mclass, marker), (9, 3, 3, 5, 0, 0, 1))
                payload = packed[64:used]
                self.assertEqual(struct.unpack_from("<I", packed, 56)[0], zlib.crc32(payload) ^ 0xFFFFFFFF)
                records = hdbpack.unpack(payload, 0, len(payload))
                self.assertEqual(len(records), 192)
                self.assertEqual(struct.unpack_from("<I", records, 64 + 60)[0], 1)
                self.assertEqual(used, 192 if version == 20 else 64 + len(hdbpack.section(records, 2)))
                directory = frames[352]
                self.assertEqual(struct.unpack_from("<iiBB", directory, 32), (2, 2, 0, 0))
                self.assertEqual(struct.unpack_from("<q", directory, 16)[0], 496)
                self.assertEqual(len(directory), 144)

    def test_faults_are_found(self):
        zlib_byte = "poke 80 ff"  # inside the zlib stream of the packed frame at 1536
        cases = [
            # (replacements, appended lines, error text)
            ([("capacity 3\nrecord time 240", "capacity 70000 max 256\nrecord time 240")], [],
             "frame at 1280: capacity 70000, count 1"),
            ([("code 5 capacity 3 variant 1", "code 5 capacity 3 count 4 variant 1")], [],
             "frame at 1536: capacity 3, count 4"),
            ([("sum -7", "sum -7 slot 3")], [], "frame at 1280 record 0: slot 00000003"),
            ([("position 1280 channel 7 number 1", "position 1280 channel 7 number 2")], [],
             "frame at 496 entry 0: channel 7, number 1, class 0, code 5; the frame at 1280 holds 7, 2, 0, 5"),
            ([("record time 500000000", zlib_byte + "\nrecord time 500000000")], [],
             "frame at 1536: packed payload does not unpack"),
            ([("next 0 capacity 2", "next 352 capacity 2")], [], "chain loops back to 352"),
            ([("next 496 capacity 2", "next 496 capacity 2 count 3")], [],
             "frame at 352: mean directory capacity 2, count 3"),
            ([("code 8 capacity 2 class 1", "code 8 capacity 2 class 1 crc 5")], [], "frame at 1728: payload CRC"),
            ([("position 1728 number 0 open 1", "position 1280 number 0 open 1")], [],
             "frame at 2048 entry 0: channel 7, number 0, class 1, code 8; the frame at 1280 holds 7, 1, 0, 5"),
            ([("position 1024 number 1", "position 1280 number 1")], [],
             "frame at 352 entry 1: position 1280 of a moved frame is no align frame"),
            ([("channel 9 begin 0 end %d position 1536" % (3 * MIN - 1),
               "channel 7 begin %d end %d position 768" % (5 * MIN, 6 * MIN - 1))], [],
             "frame at 496 entry 1: position 768, the mean frame is named twice (also by frame at 352 entry 0)"),
            ([("end %d position 1024" % (4 * MIN - 1), "end %d position 1024" % (6 * MIN - 1))], [],
             "frame at 352 entry 1: end %d after the slice end" % (6 * MIN - 1)),
            ([("record time 180000000001", "record time 300000000001")], [],
             "frame at 768: a record of interval %d outside its slice" % (5 * MIN)),
            ([("record time 120000000000", "record time 60000000001")], [],
             "frame at 768: a record of interval %d twice in its slice" % MIN),
            ([("record time 60000000000 count 2", "record time 60000000000 count 2 code 6")], [],
             "frame at 1536 record 1: code 6, the frame's 5"),
            ([("channel 9 begin 0 end", "channel 7 begin 0 end")], [],
             "slice 0..%d of channel 7 reaches the slice at %d" % (3 * MIN - 1, MIN)),
            ([("channel 9 begin 0", "channel 9 begin 5")], [], "frame at 496 entry 1: slice begin 5 not on the"),
            ([("entry channel 9 begin 0 end %d position 1536 number 0" % (3 * MIN - 1), "")], [],
             "frame at 1536: mean value frame named by no directory entry"),
            ([], ["dir position 2304 class 1 number 1 next 0 capacity 1", "header MeanDirCount1 1"],
             "frame at 2304: mean directory frame on no chain"),
            ([("number 1 code 5 capacity 3", "number 1 code 5 capacity 3 variant 1"), ("sum -7", "sum -7\npoke 66 01")],
             [], "frame at 1280 record 0: bytes 2-3 not 0"),
            ([], ["header MeanDirCount1 2"], "header MeanDirCount1 2, but the chain"),
            ([("position 1280 number 1\n", "position 1280 number 1 open 1\n")], [], "open end 1 with frame number 1"),
        ]
        for replace, append, error in cases:
            with self.subTest(error=error):
                code, lines = check_file(description(replace=replace, append=append))
                self.assertEqual(code, 1, "\n".join(lines))
                self.assertIn(error, lines[-1])

    def test_packed_frame_whose_records_fit_is_a_moves_write(self):
        # Packing is chosen against the old maximum size; the move gives marker 1 and a new maximum size of at
        # least min(S x 10 x capacity / (9 x count), 64 + capacity x 64), S the packed stream's size.
        third = "record time 120700000000 count 2 sum 3 min 1.0 max 2.0 last 2.0\n"
        code, built = run("meanframes.py", "build", stdin=description(replace=[(third, "")]))
        frame = next(bytes.fromhex(line.split()[2]) for line in built if line.startswith("frame 1536 "))
        used = struct.unpack_from("<i", frame, 12)[0]
        self.assertLess(meancheck.moved_size(3, 2, used), 192)
        self.assertEqual(meancheck.moved_size(2, 1, 64 + 63), 192)
        cases = [
            # (replacements, error text or None)
            ([(third, "")], None),  # 2 records fit 192 bytes; the move's size is below that
            ([("class 1\n", "class 1 packed 1\n")], None),  # moved to the size of its whole capacity
            ([("class 1\n", "class 1 packed 1 max 176\n")],
             "frame at 1728: packed (marker 1) with the 1 plain records fitting the maximum size 176, below the "
             "192 of a move"),
            ([("class 1\n", "class 1 packed 2\n")],
             "frame at 1728: packed (marker 2), but the 1 plain records fit the maximum size 192"),
            ([(third, ""), ("variant 1 packed 1", "variant 1 packed 2")],
             "frame at 1536: packed (marker 2), but the 2 plain records fit the maximum size 192"),
        ]
        for version in (20, 23):
            for replace, error in cases:
                with self.subTest(version=version, replace=replace):
                    code, lines = check_file(description(version, replace=replace))
                    if error is None:
                        self.assertEqual((code, lines[-1]), (0, "ok"), "\n".join(lines))
                    else:
                        self.assertEqual(code, 1, "\n".join(lines))
                        self.assertIn(error, lines[-1])

    def test_unclean_file_skips_the_cleanliness_rules(self):
        text = description(replace=[("entry channel 9 begin 0 end %d position 1536 number 0" % (3 * MIN - 1), "")],
                           append=["header CleanlyClosed 0", "dir position 2304 class 1 number 1 next 0 capacity 1"])
        code, lines = check_file(text, "--unclean")
        self.assertEqual((code, lines[-1]), (0, "ok"), "\n".join(lines))

    def test_tight_frame_of_random_records_cannot_take_one_more(self):
        for count in (1, 3, 5):
            with self.subTest(count=count):
                text = ("meanframe position 352 channel 7 number 1 code 5 capacity 40 max tight\n"
                        "random %d start %d seed %d\n" % (count, 4 * MIN, count))
                code, built = run("meanframes.py", "build", stdin=text)
                self.assertEqual(code, 0, built)
                frame = bytes.fromhex(built[0].split()[2])
                self.assertEqual(len(frame), 64 + 64 * count)
                records = frame[64:]
                for index in range(count):
                    raw = records[64 * index:64 * index + 64]
                    self.assertEqual(struct.unpack_from("<I", raw, 60)[0], (1 << 20) + index)
                    self.assertEqual((struct.unpack_from("<q", raw, 48)[0] - 4 * MIN) // MIN, index)
                # Whatever record comes next, the whole does not pack into the frame.
                extra = mean_record.record_bytes(0, 5, 4, 2, 10**12, 0.5, 7.25, 0x108, 3.0, (4 + count) * MIN + 1,
                                                 (1 << 20) + count)
                for level in (2, 6):
                    self.assertGreater(len(hdbpack.section(records + extra, level)), 64 * count)
        code, built = run("meanframes.py", "build",
                          stdin="meanframe position 352 channel 7 number 1 code 5 capacity 40 max tight\n"
                                "random 9 start 0\n")
        self.assertEqual(code, 1)
        self.assertIn("packs into", built[-1])

    def test_description_errors(self):
        cases = [
            ("entry channel 1 begin 0 end 1 position 352 number 0\n", "line 1: entry outside a dir"),
            ("dir position 360 class 0 number 0 next 0 capacity 1\n", "line 1: position 360"),
            ("meanframe position 352 channel 7 number 0 code 5 capacity 1 color 3\n", "unknown words ['color']"),
            ("meanframe position 352 channel 7 number 0 code 5 capacity 1\nrecord time 1\nrecord time 2\n"
             "record time 3\n", "payload of 192 bytes above the maximum size 128"),
        ]
        for text, error in cases:
            with self.subTest(error=error):
                code, lines = run("meanframes.py", "build", stdin=text)
                self.assertEqual(code, 1)
                self.assertIn(error, lines[-1])


if __name__ == "__main__":
    unittest.main()
