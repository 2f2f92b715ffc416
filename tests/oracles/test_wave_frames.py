#!/usr/bin/env python3
"""Self-test of wave_frames.py with headers, samples and frames worked out by hand.

Run: python3 tests/oracles/test_wave_frames.py
"""
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import wave
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wave_frames as wf  # noqa: E402

ORACLE = os.path.join(HERE, "wave_frames.py")
US = 1000
SLOT = 20 * US                                    # 50 kHz
FLT_MAX = 3.4028234663852886e38

INT16_3CH_50K = bytes.fromhex(
    "52494646" "24000000" "57415645" "666d7420" "10000000" "0100" "0300"
    "50c30000" "e0930400" "0600" "1000" "64617461" "00000000")
FLOAT_2CH_50K = bytes.fromhex(
    "52494646" "32000000" "57415645" "666d7420" "12000000" "0300" "0200"
    "50c30000" "801a0600" "0800" "2000" "0000" "66616374" "04000000" "00000000"
    "64617461" "00000000")
INT32_1CH_44K = bytes.fromhex(
    "52494646" "24000000" "57415645" "666d7420" "10000000" "0100" "0100"
    "44ac0000" "10b10200" "0400" "2000" "64617461" "00000000")


def unpack(kind, data):
    code = {"float": "f", "int16": "h", "int32": "i"}[kind]
    return list(struct.unpack("<%d%s" % (len(data) // struct.calcsize(code), code), data))


def row(ident, blocks=(), **more):
    r = {"id": ident, "range_min": 0, "range_max": 10, "blocks": list(blocks)}
    r.update(more)
    return r


def block(start, samples, interval=SLOT):
    return {"start": start, "interval": interval, "samples": list(samples)}


def frames(case, **kw):
    answer, whole = wf.frames_of(case, **kw)
    return answer, whole


def sample_table(case):
    """Frames as lists of numbers, one list per frame in row order."""
    answer, _ = frames(case)
    kind = answer["type"]
    return [[unpack(kind, bytes.fromhex(h))[0] for h in f["samples"]] for f in answer["frames"]], answer


class Header(unittest.TestCase):
    def test_layouts_at_count_zero(self):
        for kind, channels, rate, expected in (("int16", 3, 50000, INT16_3CH_50K),
                                               ("float", 2, 50000, FLOAT_2CH_50K),
                                               ("int32", 1, 44100, INT32_1CH_44K)):
            with self.subTest(kind=kind):
                self.assertEqual(wf.header_bytes(kind, channels, rate), expected)
                self.assertEqual(len(expected), 58 if kind == "float" else 44)

    def test_fields_after_samples(self):
        # (type, channels, rate, samples) -> RIFF size, data size, fact
        for kind, channels, samples, riff, data, fact in (
                ("int16", 3, 30, 36 + 60, 60, None),
                ("int32", 2, 10, 36 + 40, 40, None),
                ("float", 2, 10, 50 + 40, 40, 5),
                ("float", 3, 3, 50 + 12, 12, 1)):
            with self.subTest(kind=kind, channels=channels):
                f = wf.header_fields(kind, channels, 50000, samples)
                self.assertEqual((f["riff_size"], f["data_size"]), (riff, data))
                self.assertEqual(f.get("fact"), fact)
                h = wf.header_bytes(kind, channels, 50000, samples)
                self.assertEqual(struct.unpack_from("<I", h, 4)[0], riff)
                self.assertEqual(struct.unpack_from("<I", h, f["data_size_offset"])[0], data)
                if fact is not None:
                    self.assertEqual(struct.unpack_from("<I", h, 46)[0], fact)

    def test_refusals(self):
        for args, what in ((("int16", 3, 0), "sample rate"), (("int16", 3, -5), "sample rate"),
                           (("float", 1, 2 * 10**9), "sample rate"), (("int16", 0, 50000), "channels"),
                           (("float", 2, 10**9), "byte rate"),
                           (("float", 16384, 1), "block align"),
                           (("int16", 3, 50000, 4), "frames"),
                           (("int16", 1, 50000, (0xFFFFFFFF - 36) // 2 + 1), "data size"),
                           (("float", 1, 50000, (0xFFFFFFFF - 50) // 4 + 1), "data size")):
            with self.subTest(args=args):
                with self.assertRaises(wf.Refused) as got:
                    wf.header_bytes(*args)
                self.assertEqual(got.exception.what, what)
        # the largest that fits
        self.assertEqual(wf.header_fields("int16", 1, 50000, (0xFFFFFFFF - 36) // 2)["riff_size"], 0xFFFFFFFF - 1)
        self.assertEqual(wf.header_fields("float", 16383, 1)["block_align"], 65532)
        self.assertEqual(wf.header_fields("int16", 1, 10**9)["byte_rate"], 2 * 10**9)

    def test_python_wave_opens_header_mode_files(self):
        with tempfile.TemporaryDirectory() as d:
            for kind, width in (("int16", 2), ("int32", 4)):
                path = os.path.join(d, kind + ".wav")
                done = subprocess.run([sys.executable, ORACLE, "header", kind, "3", "50000", "12",
                                       "--write", path], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["frames"], 4)
                with wave.open(path, "rb") as w:
                    self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()),
                                     (3, width, 50000, 4))
                    self.assertEqual(w.readframes(4), bytes(12 * width))


class Check(unittest.TestCase):
    def good(self, kind="float"):
        return wf.header_bytes(kind, 2, 50000, 6) + bytes(6 * wf.TYPES[kind][0])

    def test_accepts_each_layout(self):
        for kind in ("float", "int16", "int32"):
            with self.subTest(kind=kind):
                got = wf.check_bytes(self.good(kind))
                self.assertTrue(got["ok"], got["errors"])
                self.assertEqual((got["type"], got["channels"], got["frames"], got["samples"]), (kind, 2, 3, 6))

    def test_finds_each_fault(self):
        def patched(at, fmt, value, kind="float"):
            data = bytearray(self.good(kind))
            struct.pack_into(fmt, data, at, value)
            return bytes(data)

        for name, data, word in (
                ("riff size", patched(4, "<I", 90), "RIFF size"),
                ("fact holds samples", patched(46, "<I", 6), "fact"),
                ("data size", patched(54, "<I", 20), "data size"),
                ("truncated", self.good()[:-2], "RIFF size"),
                ("block align", patched(32, "<H", 4), "block align"),
                ("byte rate", patched(28, "<I", 200000), "byte rate"),
                ("extension", patched(36, "<H", 1), "extension size"),
                ("no fact", patched(38, "<4s", b"LIST"), "fact"),
                ("int16 data id", patched(36, "<4s", b"date", "int16"), "data chunk"),
                ("format tag", patched(20, "<H", 2, "int16"), "format tag"),
                ("half frame", wf.header_bytes("int16", 2, 50000, 0)[:4] + struct.pack("<I", 38)
                 + wf.header_bytes("int16", 2, 50000, 0)[8:40] + struct.pack("<I", 2) + b"\0\0", "frames")):
            with self.subTest(name=name):
                got = wf.check_bytes(data)
                self.assertFalse(got["ok"])
                self.assertTrue(any(word in e for e in got["errors"]), got["errors"])

    def test_cli_exit_codes(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "f.wav")
            with open(path, "wb") as f:
                f.write(self.good())
            done = subprocess.run([sys.executable, ORACLE, "check", path], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0)
            self.assertEqual(json.loads(done.stdout)["fact"], 3)
            with open(path, "ab") as f:
                f.write(b"\0")
            done = subprocess.run([sys.executable, ORACLE, "check", path], capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)
            self.assertFalse(json.loads(done.stdout)["ok"])


class Samples(unittest.TestCase):
    def value(self, kind, norm, x, mn=0.0, mx=10.0, is_float=True):
        if is_float:
            x = wf.to_float32(x)
        return unpack(kind, wf.sample_bytes(kind, norm, x, mn, mx, is_float))[0]

    def test_normalised_table(self):
        nan, inf = float("nan"), float("inf")
        for kind, x, expected in (
                ("int16", 5, 0), ("int16", 0, -32767), ("int16", 10, 32767), ("int16", 20, 32767),
                ("int16", -20, -32767), ("int16", 2.5, -16384), ("int16", 7.3, 15073),
                ("float", 2.5, -0.5), ("float", 0, -1.0), ("float", 10, 1.0), ("float", 5, 0.0),
                ("int32", 2.5, -1073741824), ("int32", 0, -2147483647), ("int32", 10, 2147483647),
                ("int32", 1e30, 2147483647), ("int32", -1e30, -2147483647),
                ("int16", nan, -32767), ("int16", inf, -32767), ("int16", -inf, -32767),
                ("float", nan, -1.0), ("int32", -inf, -2147483647)):
            for norm in (0, 1, 2):
                with self.subTest(kind=kind, x=x, norm=norm):
                    self.assertEqual(self.value(kind, norm, x), expected)

    def test_float_limited_and_rounded(self):
        # 1e30 over 0..1 scales past the float range: the limit, not infinity
        self.assertEqual(self.value("float", 0, 1e300, 0.0, 1.0, False), FLT_MAX)
        self.assertEqual(self.value("float", 0, -1e300, 0.0, 1.0, False), -FLT_MAX)
        # 1/3 of the range: the double -1/3 rounded to the nearest float
        got = wf.sample_bytes("float", 0, 1.0, 0.0, 3.0, False)
        self.assertEqual(got, struct.pack("<f", 2.0 / 3.0 * 1.0 - 1.0))

    def test_halves_to_even(self):
        # range 0..2 for int16: scale 32767 and offset -32767 exactly; x = n / 32767 + ...
        for target, expected in ((0.5, 0), (1.5, 2), (2.5, 2), (-0.5, 0), (-1.5, -2), (-2.5, -2)):
            x = (target + 32767) / 32767
            two = x * 32767.0 - 32767.0
            if two != target:
                continue
            with self.subTest(target=target):
                self.assertEqual(self.value("int16", 0, x, 0.0, 2.0, False), expected)
        # int32 over 0..10: 2.5 gives -1073741823.5 exactly
        self.assertEqual(2.5 * (-4294967294.0 / -10.0) + (-2147483647.0), -1073741823.5)

    def test_two_roundings_without_fused_multiply_add(self):
        # this double over 0..2 scales to 1.5 after rounding the product, to 1.49999999999996 in one step
        x = float.fromhex("0x1.00030006000c0p+0")
        exact = Fraction(x) * 32767 - 32767
        self.assertLess(exact, Fraction(3, 2))
        self.assertEqual(round(float(exact)), 1)
        self.assertEqual(self.value("int16", 0, x, 0.0, 2.0, False), 2)
        self.assertEqual(self.value("int16", 0, float.fromhex("0x1.fff9fff3ffe80p-1"), 0.0, 2.0, False), -2)

    def test_midpoint_rows(self):
        for kind, mn, mx, zero in (("int16", 5.0, 5.0, 0), ("int32", 0.0, -0.0, 0), ("float", 3.0, 3.0, 0.0),
                                   ("int16", 0.0, float("inf"), 0), ("float", float("nan"), 1.0, 0.0),
                                   ("int32", -1e308, 1e308, 0), ("float", 0.0, 5e-324, 0.0)):
            with self.subTest(kind=kind, mn=mn, mx=mx):
                scale = wf.RowScale(kind, 1, mn, mx)
                self.assertTrue(scale.midpoint)
                for x in (0.0, 5.0, -7.0, float("nan")):
                    got = unpack(kind, scale.sample(x, True))[0]
                    self.assertEqual(got, zero)
                    self.assertFalse(math.copysign(1.0, got) < 0)
        self.assertFalse(wf.RowScale("int16", 3, 5.0, 5.0).midpoint)
        # the widest finite range with a finite difference still scales
        self.assertFalse(wf.RowScale("int16", 0, -1.7976931348623157e308, 0.0).midpoint)
        self.assertEqual(self.value("int16", 0, 0.0, -1.7976931348623157e308, 0.0, False), 32767)
        # a reversed range is no midpoint: it scales the other way round
        self.assertEqual(self.value("int16", 0, 0.0, 10.0, 0.0), 32767)

    def test_normalisation_none(self):
        nan, inf = float("nan"), float("inf")
        for kind, x, is_float, expected in (
                ("float", 2.5, True, 2.5), ("float", -0.0, True, -0.0), ("float", 1e39, False, FLT_MAX),
                ("float", -1e39, False, -FLT_MAX), ("float", 0.1, False, wf.to_float32(0.1)),
                ("float", nan, True, 0.0), ("float", -inf, False, 0.0),
                ("int16", 2.5, True, 2), ("int16", 3.5, True, 4), ("int16", -2.5, False, -2),
                ("int16", 40000.0, True, 32767), ("int16", -32768.0, True, -32767),
                ("int16", 32767.6, False, 32767), ("int16", 3e38, True, 32767), ("int16", inf, True, 0),
                ("int32", 3e9, True, 2147483647), ("int32", -2147483648.0, False, -2147483647),
                ("int32", 1234567.5, False, 1234568), ("int32", nan, False, 0)):
            with self.subTest(kind=kind, x=x):
                got = unpack(kind, wf.sample_bytes(kind, 3, x, 0.0, 10.0, is_float))[0]
                self.assertEqual(got, expected)
                self.assertEqual(math.copysign(1.0, got), math.copysign(1.0, expected))

    def test_saturation_helpers(self):
        for x, limit, expected in ((-32768.0, 32767, -32767), (2.5, 32767, 2), (3.5, 32767, 4),
                                   (32767.6, 32767, 32767), (float("nan"), 32767, 32767),
                                   (-2147483647.5, 2147483647, -2147483647),
                                   (2147483646.5, 2147483647, 2147483646)):
            with self.subTest(x=x):
                self.assertEqual(wf.round_sat(x, limit), expected)
        self.assertEqual(wf.float_sat_bytes(float("nan")), struct.pack("<f", -FLT_MAX))


class Frames(unittest.TestCase):
    def case(self, rows, **more):
        c = {"type": "int16", "normalization": 3, "rate": 50000, "from": 100 * SLOT, "to": 200 * SLOT,
             "rows": rows}
        c.update(more)
        return c

    def test_frame_rule_table(self):
        t = 100 * SLOT
        cases = [
            ("equal times, row order", [row(7, [block(t, [1, 2, 3])]), row(3, [block(t, [4, 5, 6])])],
             {}, [[1, 4], [2, 5], [3, 6]], [t, t + SLOT, t + 2 * SLOT]),
            ("every second slot holds", [row(1, [block(t, [1, 2, 3, 4])]),
                                         row(2, [block(t, [9, 8], 2 * SLOT)])],
             {}, [[1, 9], [2, 9], [3, 8], [4, 8]], None),
            ("default before the first value", [row(1, [block(t, [1, 2, 3])]),
                                                row(2, [block(t + 2 * SLOT, [5])], default=-7)],
             {}, [[1, -7], [2, -7], [3, 5]], None),
            ("no row: dropped, slot still opened", [row(1, [block(t, [1, 2])])],
             {"others": [{"channel": 99, "blocks": [block(t + 5 * SLOT, [42])]}]},
             [[1], [2], [2]], [t, t + SLOT, t + 5 * SLOT]),
            ("later of two in a slot", [row(1, [block(t, [1]), block(t + 500, [2]), block(t + SLOT, [3])])],
             {}, [[2], [3]], [t, t + SLOT]),
            ("value at the slot end joins", [row(1, [block(t, [1])]), row(2, [block(t + SLOT - US, [2])])],
             {}, [[1, 2]], None),
            ("value one ns after the slot end opens a slot",
             [row(1, [block(t, [1])]), row(2, [block(t + SLOT - US + 1, [2])])],
             {}, [[1, 0], [1, 2]], None),
            ("half-rate channel on the grid", [row(1, [block(t, [1, 2, 3, 4, 5])]),
                                               row(2, [block(t + SLOT, [6, 7], 2 * SLOT)])],
             {}, [[1, 0], [2, 6], [3, 6], [4, 7], [5, 7]], None),
            ("no values: no frame", [row(1), row(2)], {}, [], []),
        ]
        for name, rows, more, expected, times in cases:
            with self.subTest(name=name):
                got, answer = sample_table(self.case(rows, **more))
                self.assertEqual(got, expected)
                if times is not None:
                    self.assertEqual([f["time"] for f in answer["frames"]], times)
                self.assertEqual(answer["frame_count"], len(expected))
                self.assertEqual(answer["sample_count"], len(expected) * len(rows))

    def test_pre_values_and_range_ends(self):
        t = 100 * SLOT
        rows = [row(1, [block(t - 10 * SLOT, [11]), block(t - 3 * SLOT, [1, 2, 3]),
                        block(t, [4, 5]), block(200 * SLOT, [6, 7]), block(200 * SLOT + 1, [8])]),
                row(2, [block(t - SLOT, [20]), block(t - SLOT - 5, [30])])]
        got, answer = sample_table(self.case(rows))
        # row 1: the pre-value is the block at t - 3 slots (its samples before from too); the block at
        # t - 10 slots is not read; the block at "to" is, its second sample is after "to" and dropped;
        # a block starting after "to" is not read. Row 2: the block at from - interval is in the first
        # window, its pre-value the one 5 ns before.
        self.assertEqual(answer["rows"][0]["delivered"], [1, 2, 3])
        self.assertEqual(answer["rows"][1]["delivered"], [0, 1])
        # the value 5 ns before from - interval opens its own slot, which takes the two at from - interval
        self.assertEqual(got, [[1, 0], [2, 0], [3, 20], [4, 20], [5, 20], [6, 20]])
        self.assertEqual(answer["frames"][2]["time"], t - SLOT - 5)
        self.assertEqual(answer["straddling"], 1)

    def test_equal_times_of_one_channel_keep_block_order(self):
        t = 100 * SLOT
        got, _ = sample_table(self.case([row(1, [block(t, [1, 2]), block(t, [5])])]))
        self.assertEqual(got, [[5], [2]])
        # overlapping blocks interleave by time
        got, _ = sample_table(self.case([row(1, [block(t, [1, 2, 3], 2 * SLOT), block(t + SLOT, [7, 8])])]))
        self.assertEqual(got, [[1], [7], [8], [3]])

    def test_slot_spanning_a_window_end_gives_two_frames(self):
        t = 100 * SLOT
        rows = [row(1, [block(t, [1, 2, 3])]), row(2, [block(t + 500, [5]), block(t + SLOT + 500, [6, 7])])]
        one, answer = sample_table(self.case(rows))
        self.assertEqual(one, [[1, 5], [2, 6], [3, 7]])
        self.assertEqual(answer["straddling"], 3)
        two, answer = sample_table(self.case(rows, window_ends=[t + SLOT + 100]))
        self.assertEqual(two, [[1, 5], [2, 5], [2, 6], [3, 7]])
        self.assertEqual([f["time"] for f in answer["frames"]], [t, t + SLOT, t + SLOT + 500, t + 2 * SLOT])
        # an end between slots changes nothing
        same, _ = sample_table(self.case(rows, window_ends=[t + SLOT - 1, t + 2 * SLOT - 1]))
        self.assertEqual(same, one)
        # a block's samples after the window end wait for the next hand-over
        rows = [row(1, [block(t, [1, 2, 3, 4])]), row(2, [block(t + 2 * SLOT, [9])])]
        split, _ = sample_table(self.case(rows, window_ends=[t + SLOT]))
        self.assertEqual(split, [[1, 0], [2, 0], [3, 9], [4, 9]])

    def test_rates_above_a_megahertz_give_a_frame_per_value(self):
        rows = [row(1, [block(0, [1, 2], 500)]), row(2, [block(0, [3], 500)])]
        got, answer = sample_table(self.case(rows, rate=2_000_000, **{"from": 0, "to": 10_000}))
        self.assertEqual(answer["interval"], 500)
        self.assertEqual(got, [[1, 0], [1, 3], [2, 3]])

    def test_ranges_by_normalisation(self):
        t = 100 * SLOT
        rows = [row(1, [block(t, [5])], measured=[0, 20]), row(2, [block(t, [5])], measured=None),
                row(3, [block(t, [5])], measured=[-10, 10], range_min=5, range_max=5)]
        for norm, ranges, warnings in (
                (0, [(0, 10), (0, 10), (5, 5)], [(3, "midpoint")]),
                (1, [(0, 20), (0, 10), (-10, 10)], [(2, "not measured")]),
                (2, [(-10, 20)] * 3, [(2, "not measured")]),
                (3, [(0, 10), (0, 10), (5, 5)], [])):
            with self.subTest(norm=norm):
                answer, _ = frames(self.case(rows, normalization=norm))
                self.assertEqual([(r["min"], r["max"]) for r in answer["rows"]], ranges)
                self.assertEqual([(w["id"], w["what"]) for w in answer["warnings"]], warnings)
        # nothing measured: the configured ranges stay, with one warning
        answer, _ = frames(self.case([row(1, measured=None), row(2, range_min=-1, range_max=1)],
                                     normalization=2))
        self.assertEqual([(r["min"], r["max"]) for r in answer["rows"]], [(0, 10), (-1, 1)])
        self.assertEqual([w["what"] for w in answer["warnings"]],
                         ["not measured", "not measured", "no measured range"])
        # a measured NaN counts as 0
        answer, _ = frames(self.case([row(1, measured=["nan", 4]), row(2, measured=[-2, "inf"])],
                                     normalization=2))
        self.assertEqual((answer["rows"][0]["min"], answer["rows"][0]["max"]), (-2, 4))

    def test_scaled_frames_and_default(self):
        t = 100 * SLOT
        rows = [row(1, [block(t, [0, 5, 10, 2.5, 7.3, "nan", "inf", 20])], default=5),
                row(2, [block(t + 7 * SLOT, [1])], default="nan", range_min=0, range_max=2)]
        got, _ = sample_table(self.case(rows, normalization=0, **{"from": t - 2 * SLOT}))
        self.assertEqual(got, [[-32767, -32767], [0, -32767], [32767, -32767], [-16384, -32767],
                               [15073, -32767], [-32767, -32767], [-32767, -32767], [32767, 0]])
        got, _ = sample_table(self.case(rows, type="float", normalization=0))
        self.assertEqual([f[0] for f in got][:4], [-1.0, 0.0, 1.0, -0.5])

    def test_wav_output_reads_back(self):
        t = 100 * SLOT
        rows = [row(1, [block(t, [1, 2, 3])]), row(2, [block(t, [4, 5, 6])]), row(3, [block(t, [7, 8, 9])])]
        with tempfile.TemporaryDirectory() as d:
            for kind, width in (("int16", 2), ("int32", 4), ("float", 4)):
                case_path = os.path.join(d, "case.json")
                path = os.path.join(d, kind + ".wav")
                with open(case_path, "w") as f:
                    json.dump(self.case(rows, type=kind, normalization=0), f)
                done = subprocess.run([sys.executable, ORACLE, "frames", case_path, "--wav", path, "--no-frames"],
                                      capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                answer = json.loads(done.stdout)
                self.assertNotIn("frames", answer)
                checked = wf.check_bytes(open(path, "rb").read())
                self.assertTrue(checked["ok"], checked["errors"])
                self.assertEqual(checked["data_sha256"], answer["data_sha256"])
                self.assertEqual(checked["frames"], 3)
                if kind != "float":
                    with wave.open(path, "rb") as w:
                        self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getnframes()), (3, width, 3))
                        data = w.readframes(3)
                    scale = -65534.0 / -10.0 if kind == "int16" else -4294967294.0 / -10.0
                    term = -32767.0 if kind == "int16" else -2147483647.0
                    self.assertEqual(unpack(kind, data), [round(x * scale + term) for x in (1, 4, 7, 2, 5, 8, 3, 6, 9)])

    def test_refused_cases(self):
        for more, what in (({"rows": []}, "channels"), ({"rate": 0}, "sample rate"),
                           ({"rate": -5}, "sample rate"), ({"rate": 2 * 10**9}, "sample rate"),
                           ({"type": "float", "rows": [row(i) for i in range(16384)]}, "block align")):
            with self.subTest(what=what, more=str(more)[:40]):
                c = self.case([row(1)])
                c.update(more)
                with self.assertRaises(wf.Refused) as got:
                    frames(c)
                self.assertEqual(got.exception.what, what)
        done = subprocess.run([sys.executable, ORACLE, "frames", "-"], input=json.dumps(self.case([], rate=0)),
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(json.loads(done.stdout)["refused"], "sample rate")

    def test_streaming_equals_window_path(self):
        rng = random.Random(43)
        for n in range(60):
            rows = []
            for ident in rng.sample(range(1, 50), rng.randint(1, 4)):
                blocks = []
                for _ in range(rng.randint(0, 4)):
                    interval = rng.choice([SLOT, 2 * SLOT, SLOT // 2, SLOT + 700])
                    start = rng.randint(90, 140) * SLOT + rng.choice([0, 0, 0, 300, -300])
                    blocks.append(block(start, [rng.uniform(-20, 20) for _ in range(rng.randint(1, 6))], interval))
                rows.append(row(ident, blocks, default=rng.uniform(-5, 5), range_min=-10, range_max=10))
            c = self.case(rows, normalization=rng.randint(0, 3), type=rng.choice(["int16", "int32", "float"]),
                          to=rng.randint(100, 150) * SLOT)
            with self.subTest(n=n):
                a, whole_a = frames(c)
                b, whole_b = frames(c, force_windows=True)
                self.assertEqual(whole_a, whole_b)
                self.assertEqual(a["frames"], b["frames"])


class Numbers(unittest.TestCase):
    def test_number_texts(self):
        self.assertTrue(math.isnan(wf.number("nan")))
        self.assertEqual(wf.number("-inf"), float("-inf"))
        self.assertEqual(wf.number("bits:3ff8000000000000"), 1.5)
        self.assertEqual(wf.number("fbits:3fc00000"), 1.5)
        self.assertEqual(wf.to_float32(0.1), struct.unpack("<f", struct.pack("<f", 0.1))[0])
        self.assertEqual(wf.to_float32(1e39), FLT_MAX)
        for bad in (None, True, "x", [1]):
            with self.assertRaises(wf.Bad):
                wf.number(bad)


if __name__ == "__main__":
    unittest.main()
