#!/usr/bin/env python3
"""Self-test of dirfiles.py: part names and the directory files it makes.

Run: python3 tests/oracles/test_dirfiles.py
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MAKER = os.path.join(HERE, "dirfiles.py")
sys.path.insert(0, HERE)

import dirfiles  # noqa: E402

NS = 10**9
DAY = 86400 * NS
FRAME = struct.Struct("<BBhB3xIiq8siiBB10sIII")


def run(*args):
    done = subprocess.run([sys.executable, MAKER] + list(args), stdout=subprocess.PIPE, universal_newlines=True)
    return done.returncode, done.stdout.splitlines()


def make(*args):
    """The bytes of a directory file made with the options."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "line1.hdd")
        code, lines = run("make", path, *args)
        assert code == 0, lines
        with open(path, "rb") as f:
            return f.read()


def frame_at(data, position):
    """(number, full, max, used, next, capacity, count, kind, packed, payload CRC, header CRC ok)."""
    raw = data[position:position + 64]
    (variant, ftype, number, full, maxsize, used, nxt, _, capacity, count, kind, packed, _, marker,
     payload_crc, header_crc) = FRAME.unpack(raw)
    assert (variant, ftype, marker) == (0, 2, 0x96696996)
    crc_ok = header_crc == zlib.crc32(raw[:60] + bytes(4)) ^ 0xFFFFFFFF
    return number, full, maxsize, used, nxt, capacity, count, kind, packed, payload_crc, crc_ok


def header_field(data, offset, code="q"):
    return struct.unpack_from("<" + code, data, 96 + offset)[0]


class PartNameTest(unittest.TestCase):
    def test_time_texts_of_begins(self):
        cases = [
            (0, "1979-12-30_00-00-00"),
            (-1, "1979-12-29_23-59-59"),
            (NS - 1, "1979-12-30_00-00-00"),
            # The data part of 2011-07-21 13:45:10 and the 28-day long-time part holding 1990-01-01.
            (11526 * DAY, "2011-07-21_00-00-00"),
            (3655 * DAY // (28 * DAY) * 28 * DAY, "1989-12-17_00-00-00"),
            (11526 * DAY + (13 * 3600 + 45 * 60) * NS, "2011-07-21_13-45-00"),
            (-(1 << 63), "1687-09-19_00-12-43"),
            ((1 << 63) - 1, "2272-04-08_23-47-16"),
        ]
        for begin, text in cases:
            with self.subTest(begin=begin):
                self.assertEqual(dirfiles.time_text(begin), text)
        self.assertEqual(run("name", *(str(begin) for begin, _ in cases)), (0, [text for _, text in cases]))

    def test_begins_of_texts_are_whole_seconds(self):
        for begin in (0, -1, 1, 11526 * DAY + 7 * NS + 5, -400 * DAY - 3, 3640 * DAY):
            with self.subTest(begin=begin):
                self.assertEqual(dirfiles.begin_of(dirfiles.time_text(begin)), begin // NS * NS)
        self.assertEqual(run("begin", "2011-07-21_00-00-00", "1979-12-29_23-59-59"),
                         (0, [str(11526 * DAY), str(-NS)]))

    def test_texts_that_name_no_time(self):
        for text in ("2011-02-30_00-00-00", "2011-07-21T00-00-00", "2011-07-21_00-00-0", "2011-07-21_24-00-00",
                     "2011-07-21_00-00-00.hdi", "x011-07-21_00-00-00", "2300-01-01_00-00-00"):
            with self.subTest(text=text):
                with self.assertRaises(dirfiles.Bad):
                    dirfiles.begin_of(text)
                code, lines = run("begin", text)
                self.assertEqual(code, 1)
                self.assertTrue(lines[-1].startswith("error: "), lines)

    def test_part_file_names(self):
        self.assertEqual(dirfiles.part_name("/data/line1.hdd", 11526 * DAY, ".hdi"),
                         "/data/line1.2011-07-21_00-00-00.hdi")
        self.assertEqual(dirfiles.part_name("/data/a.b*?[", 0, ".hdl"), "/data/a.1979-12-30_00-00-00.hdl")


class MakerTest(unittest.TestCase):
    def test_new_file_layouts(self):
        cases = [([], 8544, 254), (["--single-file"], 65888, 2046)]
        for options, mean_position, capacity in cases:
            with self.subTest(options=options):
                data = make(*options)
                self.assertEqual(data[:24], b"KeldrunTech.S/WAHDB V2.3")
                self.assertEqual(len(data), mean_position + 64 + capacity * 32)
                self.assertEqual((header_field(data, 40), header_field(data, 48)), (352, mean_position))
                self.assertEqual(data[226], 1)
                self.assertEqual((data[96 + 136], data[96 + 137]), (int(bool(options)), 1))
                self.assertEqual(header_field(data, 88), 0 if options else DAY)
                self.assertEqual(header_field(data, 112), 0 if options else 28 * DAY)
                for position, kind in ((352, 1), (mean_position, 2)):
                    size = 64 + capacity * 32
                    payload = data[position + 64:position + size]
                    self.assertEqual(frame_at(data, position),
                                     (0, 0, size, size, 0, capacity, 0, kind, 0,
                                      zlib.crc32(payload) ^ 0xFFFFFFFF, True))

    def test_the_255th_part_starts_a_second_frame(self):
        data = make("--data", "%d+255" % (11000 * DAY))
        first, second = frame_at(data, 352), frame_at(data, 16736)
        self.assertEqual(first[:7], (0, 1, 8192, 8192, 16736, 254, 254))
        self.assertEqual(second[:7], (1, 0, 8192, 8192, 0, 254, 1))
        self.assertEqual(struct.unpack_from("<qq16s", data, 16736 + 64), (11254 * DAY, 11255 * DAY - 1, bytes(16)))
        self.assertEqual(struct.unpack_from("<qq", data, 352 + 64 + 253 * 32), (11253 * DAY, 11254 * DAY - 1))

    def test_variants(self):
        entries = "%d:%d,%d:%d" % (5 * DAY, 6 * DAY - 1, 5 * DAY, 6 * DAY - 1)
        packed = make("--packed", "--data", entries)
        number, full, maxsize, used, nxt, capacity, count, kind, flag, crc, ok = frame_at(packed, 352)
        stored = packed[352 + 64:352 + used]
        self.assertEqual((maxsize, count, flag, crc, ok), (8192, 2, 1, zlib.crc32(stored) ^ 0xFFFFFFFF, True))
        plain = zlib.decompress(stored[4:])
        self.assertEqual((struct.unpack_from("<I", stored)[0], len(plain)), (8128, 8128))
        self.assertEqual(struct.unpack_from("<qq16xqq", plain), (5 * DAY, 6 * DAY - 1) * 2)
        self.assertEqual(frame_at(make("--crc0"), 352)[9], 0)
        bare = make("--no-data-chain", "--no-mean-chain", "--unclean")
        self.assertEqual((len(bare), header_field(bare, 40), header_field(bare, 48), bare[226]), (352, 0, 0, 0))

    def test_damages(self):
        size = 352 + 3 * 8192
        cases = [
            ("loop", 16736, 4, 352),
            ("next-off-grid", 16736, 4, 16744),
            ("next-outside", 16736, 4, size + 16),
            ("mean:loop", 8544, 4, 8544),
            ("count-over", 352, 6, 255),
        ]
        for damage, position, field, value in cases:
            with self.subTest(damage=damage):
                data = make("--data", "0+255", "--damage", damage)
                self.assertEqual(frame_at(data, position)[field], value)
                self.assertTrue(frame_at(data, position)[10])
        data = make("--damage", "payload-crc")
        self.assertEqual(frame_at(data, 352)[9], (zlib.crc32(data[416:8544]) ^ 0xFFFFFFFF) + 1 & 0xFFFFFFFF)
        self.assertFalse(frame_at(make("--damage", "header-crc"), 352)[10])
        code, lines = run("make", os.devnull, "--damage", "tear")
        self.assertEqual((code, lines[-1][:7]), (1, "error: "))
        for args in (["make", os.devnull, "--bogus"], ["make", os.devnull, "--data"], ["make", os.devnull,
                     "--version", "24"], ["name"], ["list", "x"]):
            with self.subTest(args=args):
                self.assertEqual(subprocess.run([sys.executable, MAKER] + args, stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE).returncode, 2)


if __name__ == "__main__":
    unittest.main()
