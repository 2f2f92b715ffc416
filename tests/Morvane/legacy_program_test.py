#!/usr/bin/env python3
"""Legacy files through the program itself: both directions, damage, a missing library, a full
disk, values left out by design.

Usage: legacy_program_test.py MORVANE
The legacy files are written and read through the library built beside MORVANE (ctypes), so
the test sees what any caller of the library sees. Every run has no DISPLAY and its own HOME,
XDG folders and registry folder. The sample memory-export tree comes from its generator with
the configuration generator $MORVANE_DEVICE_CONFIG_GEN (else build/default/tests/device_config_gen).
"""
import ctypes
import json
import math
import os
import re
import shutil
import subprocess
import sys
import unittest

import program_test

sys.path.insert(0, os.path.join(program_test.REPOSITORY, "tests", "oracles"))
import legacy_map  # noqa: E402

MORVANE = None
HANDLE = 3
SECOND = 1.0 / 86400


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        c = ctypes
        lib.MemFileCreateChannel.argtypes = [c.c_int32, c.c_int64, c.c_char_p, c.c_char_p, c.c_char_p, c.c_float,
                                             c.c_float, c.c_float, c.c_float, c.c_uint8]
        lib.MemFileCreate.argtypes = [c.c_int32, c.c_char_p, c.c_char_p, c.c_double]
        lib.MemFileWriteValue.argtypes = [c.c_int32, c.c_int64, c.c_float, c.c_double, c.c_uint8, c.c_int32]
        lib.MemFileCloseCreated.argtypes = [c.c_int32, c.c_double]
        lib.MemFileOpen.argtypes = [c.c_int32, c.c_char_p, c.POINTER(c.c_int32), c.POINTER(c.c_double),
                                    c.POINTER(c.c_double)]
        lib.MemFileReadValue.argtypes = [c.c_int32, c.c_int64, c.c_double, c.POINTER(c.c_float),
                                         c.POINTER(c.c_double), c.POINTER(c.c_double), c.POINTER(c.c_uint8)]
        lib.MemFileGetChannelInfo.argtypes = [c.c_int32, c.c_int32, c.POINTER(c.c_int32), c.POINTER(c.c_int32),
                                              c.c_char_p, c.c_char_p, c.c_char_p] + [c.POINTER(c.c_float)] * 4 + [
                                                  c.POINTER(c.c_uint8)]
        self.lib = lib

    def write(self, path, channels, start, end):
        """channels: [(id, name, [(value, time, state)])]"""
        lib = self.lib
        assert lib.MemFileAcquireHandle(HANDLE) == 1
        for cid, name, _ in channels:
            assert lib.MemFileCreateChannel(HANDLE, cid, name, b"V", b"", 0, 10, 0, 0, 2) == 1
        assert lib.MemFileCreate(HANDLE, path.encode(), b"test", start) == 1
        for cid, _, values in channels:
            for value, time, state in values:
                assert lib.MemFileWriteValue(HANDLE, cid, value, time, state, 1) == 1
        assert lib.MemFileCloseCreated(HANDLE, end) == 1
        assert lib.MemFileReleaseHandle(HANDLE) == 1

    def read(self, path):
        """{id: [(value, time, state)]} of every channel, read as the converter does."""
        c, lib = ctypes, self.lib
        assert lib.MemFileAcquireHandle(HANDLE) == 1
        count, start, end = c.c_int32(), c.c_double(), c.c_double()
        assert lib.MemFileOpen(HANDLE, path.encode(), c.byref(count), c.byref(start), c.byref(end)) == 0
        channels = {}
        for index in range(count.value):
            low, high = c.c_int32(), c.c_int32()
            texts = [c.create_string_buffer(256) for _ in range(3)]
            floats = [c.c_float() for _ in range(4)]
            digits = c.c_uint8()
            assert lib.MemFileGetChannelInfo(HANDLE, index, c.byref(low), c.byref(high), *texts,
                                             *[c.byref(f) for f in floats], c.byref(digits)) == 1
            key = ((high.value & 0xFFFFFFFF) << 32) | (low.value & 0xFFFFFFFF)
            key = key - (1 << 64) if key >= 1 << 63 else key
            values, asked = [], -1e300
            v, t, s, b = c.c_float(), c.c_double(), c.c_double(), c.c_uint8()
            while lib.MemFileReadValue(HANDLE, key, asked, c.byref(v), c.byref(t), c.byref(s), c.byref(b)) == 0:
                values.append((v.value, t.value, b.value))
                if s.value == 0:
                    break
                asked = t.value + s.value
            channels[key] = values
        lib.MemFileClose(HANDLE)
        lib.MemFileReleaseHandle(HANDLE)
        return channels


class LegacyProgram(unittest.TestCase):
    # The program tests' folders, registry and headless runs.
    setUp = program_test.ProgramTest.setUp
    tearDown = program_test.ProgramTest.tearDown
    registry = program_test.ProgramTest.registry

    def run_program(self, args, tz="UTC", program=None):
        run = self.run_full(args, tz, program)
        return run.code, run.out + run.err

    def run_full(self, args, tz="UTC", program=None, file_size_limit=None):
        return program_test.ProgramTest.run_program(self, args, program, {"TZ": tz}, file_size_limit)

    @property
    def library(self):
        return Library(os.path.join(os.path.dirname(MORVANE), "libmemfile.so"))

    def path(self, name):
        return os.path.join(self.work, name)

    def test_both_directions_value_for_value(self):
        for tz, day in (("UTC", 45000.0), ("Europe/Berlin", 45228.0)):
            with self.subTest(tz=tz):
                # Europe/Berlin: 2023-10-29, local 02:00-03:00 twice; the values step over it
                # every 10 minutes from 01:30 to 03:30 local, so 02:xx readings come twice.
                base = day + 1.5 / 24
                first = [(float(i), base + i * 600 * SECOND, 0x01) for i in range(13)]
                first[3] = (float("nan"), first[3][1], 0x01)
                first[4] = (4.0, first[4][1], 0x06)
                second = [(7.5, base + 0.5 * SECOND, 0x01), (8.5, base + 120.003 * SECOND, 0x09)]
                src = self.path(f"x-{tz.replace('/', '_')}.dwk")
                self.library.write(src, [(5, b"a", first), (0, b"zero", second)], base, second[-1][1])
                hds, back = src[:-4] + ".hds", src[:-4] + "-back.dwk"
                code, out = self.run_program([src, "-o", "-d", hds], tz)
                self.assertEqual(code, 0, out)
                code, out = self.run_program([hds, "-e", back], tz)
                self.assertEqual(code, 0, out)
                got = self.library.read(back)
                self.assertEqual(sorted(got), [5, 1023], "key 0 becomes the database channel 1023")
                for key, want in ((5, first), (1023, second)):
                    values = got[key]
                    self.assertGreaterEqual(len(values), len(want))
                    for (value, time, state), (gv, gt, gs) in zip(want, values):
                        self.assertAlmostEqual(gt, time, delta=0.5e-3 * SECOND)
                        if math.isnan(value):
                            # stored as 0 with the NaN state, it goes as GetFloat: 0, not valid
                            self.assertEqual(gv, 0.0)
                            self.assertEqual(gs, state & 0x0E, "a NaN comes back invalid")
                        else:
                            self.assertEqual(gv, value)
                            self.assertEqual(gs, state)
                    # The database repeats a channel's last value at the end of its storage.
                    for gv, gt, gs in values[len(want):]:
                        self.assertEqual((gv, gs), (values[len(want) - 1][0], values[len(want) - 1][2]))

    def test_a_measuring_point_keeps_its_database_id_across_runs(self):
        config = os.path.join(self.root, "Morvane.xml")
        ids = []
        for run in range(2):
            src, hds, back = (self.path(f"m{run}{suffix}") for suffix in (".dwk", ".hds", "-back.dwk"))
            self.library.write(src, [(0x30005, b"T1", [(1.0 + run, 45000.5, 1)])], 45000.0, 45000.5)
            code, out = self.run_program([src, "-d", hds, "-c", config])
            self.assertEqual(code, 0, out)
            code, out = self.run_program([hds, "-e", back, "-c", config])
            self.assertEqual(code, 0, out)
            got = self.library.read(back)
            self.assertEqual(len(got), 1)
            ids += list(got)
        self.assertEqual(ids[0], ids[1])
        self.assertGreater(ids[0], 1_000_000, "a new ID from the list, not the legacy key")
        with open(config, encoding="utf-8") as f:
            self.assertEqual(f.read().count(f'ID="{ids[0]:016x}"'), 1)

    def test_a_failed_run_keeps_the_channels_it_stored(self):
        # a.dwk goes in, b.dwk fails: the configuration file still learns a.dwk's channels and
        # their database IDs, so that a.dwk into the same database again adds no channel.
        channels = [(0x30000 + i, f"T{i}".encode(), [(float(i), 45000.5, 1)]) for i in range(10)]
        a, b = self.path("a.dwk"), self.path("b.dwk")
        self.library.write(a, channels, 45000.0, 45000.5)
        self.library.write(b, channels[:1], 45000.0, 45000.5)
        with open(b, "r+b") as f:
            f.truncate(os.path.getsize(b) - 1)
        for name, extra in (("headless", {}), ("window", {"QT_QPA_PLATFORM": "offscreen"})):
            with self.subTest(name):
                config, hds, back = (self.path(name + suffix) for suffix in (".xml", ".hds", "-back.dwk"))
                env = dict(extra, TZ="UTC")
                run = program_test.ProgramTest.run_program(self, [a, b, "-d", hds, "-c", config], extra_env=env)
                self.assertEqual(run.code, 1, run.err)
                run = program_test.ProgramTest.run_program(self, [a, "-d", hds, "-c", config], extra_env=env)
                self.assertEqual(run.code, 0, run.err)
                code, out = self.run_program([hds, "-e", back])
                self.assertEqual(code, 0, out)
                self.assertEqual(len(self.library.read(back)), len(channels))

    def test_a_damaged_file_names_its_reason_and_creates_nothing(self):
        src = self.path("bad.dwk")
        self.library.write(src, [(5, b"a", [(1.0, 45000.5, 1)])], 45000.0, 45000.5)
        with open(src, "rb") as f:
            data = f.read()
        with open(src, "wb") as f:
            f.write(data[:-1])
        code, out = self.run_program([src, "-o", "-d", self.path("out.hds")])
        self.assertEqual(code, 1, out)
        self.assertIn(f"Legacy file '{src}': file size field differs from the real size (code 10)", out)
        self.assertFalse(os.path.exists(self.path("out.hds")))

    def test_every_damage_of_the_reference_fails_with_its_reason(self):
        src = self.path("sound.dwk")
        self.library.write(src, [(5, b"a", [(1.0, 45000.5, 1), (2.0, 45000.6, 1)]), (6, b"b", [(3.0, 45000.7, 1)])],
                           45000.0, 45000.7)
        damaged = os.path.join(self.root, "damaged")
        oracle = os.path.join(program_test.REPOSITORY, "tests", "oracles", "dwk_format.py")
        subprocess.run([sys.executable, oracle, "damage", "all", src, damaged], check=True, capture_output=True)
        with open(os.path.join(damaged, "manifest.json")) as f:
            manifest = json.load(f)
        self.assertGreaterEqual(len(manifest), 20)
        for name, code in manifest.items():
            with self.subTest(name):
                dest = self.path(name[:-4] + ".hds")
                status, out = self.run_program([os.path.join(damaged, name), "-o", "-d", dest])
                self.assertEqual(status, 1, out)
                self.assertIn(f"(code {code})", out)
                self.assertFalse(os.path.exists(dest))

    def test_a_missing_library_fails_both_directions_and_creates_nothing(self):
        alone = os.path.join(self.root, "alone")
        os.makedirs(alone)
        program = os.path.join(alone, "morvane")
        shutil.copy(MORVANE, program)
        src = self.path("x.dwk")
        self.library.write(src, [(5, b"a", [(1.0, 45000.5, 1)])], 45000.0, 45000.5)
        code, out = self.run_program([src, "-o", "-d", self.path("y.hds")])
        self.assertEqual(code, 0, out)
        before = sorted(os.listdir(self.work))
        for args in ([src, "-o", "-d", self.path("z.hds")], [self.path("y.hds"), "-e", self.path("z.dwk")]):
            code, out = self.run_program(args, program=program)
            self.assertEqual(code, 1, out)
            self.assertEqual(out.count("The legacy-format library '" + alone + "/libmemfile.so' cannot be used"), 1,
                             out)
            self.assertEqual(sorted(os.listdir(self.work)), before)

    def test_a_full_disk_names_the_destination_and_its_reason(self):
        # 60,000 values fail at a block written on the way, 5,000 at the close that completes
        # the file; the log and the database's reading stay below the limit.
        for count, limit in ((60000, 150000), (5000, 40000)):
            with self.subTest(count=count):
                src, hds, dest = (self.path(f"big{count}{suffix}") for suffix in (".dwk", ".hds", "-out.dwk"))
                values = [(float(i % 1000), 45000.5 + i * SECOND / 100, 1) for i in range(count)]
                self.library.write(src, [(5, b"a", values)], 45000.5, values[-1][1])
                code, out = self.run_program([src, "-o", "-d", hds])
                self.assertEqual(code, 0, out)
                before = sorted(os.listdir(self.work))
                run = self.run_full([hds, "-e", dest], file_size_limit=limit)
                self.assertEqual(run.code, 1, run.err)
                failed = f"The export to '{dest}' failed: writing failed: File too large. No file was written."
                self.assertIn(failed, run.err)
                self.assertIn(failed, run.log())
                self.assertNotIn("cannot be read", run.err + run.log())
                self.assertEqual(sorted(os.listdir(self.work)), before, "no file, no temporary")

    def sample_export(self):
        """The sample memory-export tree into a database, that into a legacy file: (the tree's
        manifest, its channel IDs' high part, the export's run, the legacy file)."""
        tree = os.path.join(self.root, "tree")
        generator = os.environ.get("MORVANE_DEVICE_CONFIG_GEN") or os.path.join(
            program_test.REPOSITORY, "build", "default", "tests", "device_config_gen")
        script = os.path.join(program_test.REPOSITORY, "tests", "generators", "memexport_tree.py")
        subprocess.run([sys.executable, script, "sample", tree, "--config-gen", generator], check=True,
                       capture_output=True)
        with open(os.path.join(tree, "manifest.json")) as f:
            manifest = json.load(f)
        hds, dwk = self.path("sample.hds"), self.path("sample.dwk")
        run = self.run_full([os.path.join(tree, "MemExportConfig.xml"), "-d", hds])
        self.assertEqual(run.code, 0, run.err)
        run = self.run_full([hds, "-e", dwk])
        self.assertEqual(run.code, 0, run.err)
        return manifest, int(manifest["device_id"], 16) << 32, run, dwk

    def test_a_text_channel_left_out_is_named_on_stderr(self):
        """The sample's text channel is no part of its legacy file: a Warning on stderr and in the
        log names the channel and its values; exit 0."""
        manifest, high, run, dwk = self.sample_export()
        texts = [v for v in manifest["values"] if v["stored"] and v["type"] in (7, 16)]
        self.assertEqual({v["channel"] for v in texts}, {"00000005"})
        left_out = re.findall(r"^Warning: Channel (0x[0-9a-f]{16}) '[^']*': values left out: (\d+) \(legacy files "
                              r"hold numbers only, no texts, times or complex values\)\.$", run.err, re.M)
        self.assertEqual(left_out, [(f"0x{high | 5:016x}", str(len(texts)))], run.err)
        self.assertEqual(len(re.findall(r"\[Warning *\] .*'[^']*': values left out: \d+ ", run.log())), 1)
        self.assertEqual(self.library.read(dwk)[high | 5], [], "declared without values")

    def test_samples_sharing_a_millisecond_are_named_on_stderr(self):
        """The sample's 50 kHz track, read back from its legacy file, keeps one value a millisecond:
        a Warning on stderr and in the log names the channel and the values merged; exit 0."""
        _, high, _, dwk = self.sample_export()
        expected = {}
        for key, values in self.library.read(dwk).items():
            stamps = [legacy_map.days_to_ns(time, legacy_map.zone_of("UTC"))[0] for _, time, _ in values]
            merged = sum(1 for a, b in zip(stamps, stamps[1:]) if a == b)
            if merged:
                expected[f"0x{key:016x}"] = str(merged)
        self.assertEqual(list(expected), [f"0x{high | 6:016x}"], "only the 50 kHz track shares milliseconds")
        self.assertGreater(int(expected[f"0x{high | 6:016x}"]), 4800)
        run = self.run_full([dwk, "-o", "-d", self.path("back.hds")])
        self.assertEqual(run.code, 0, run.err)
        merged = re.findall(r"^Warning: Channel (0x[0-9a-f]{16}) '[^']*': values merged into the value before them in "
                            r"the same millisecond: (\d+) \(legacy times are read to the millisecond\)\.$", run.err,
                            re.M)
        self.assertEqual(dict(merged), expected, run.err)
        self.assertEqual(len(re.findall(r"\[Warning *\] .*'[^']*': values merged into the value before", run.log())), 1)


if __name__ == "__main__":
    MORVANE = program_test.MORVANE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
