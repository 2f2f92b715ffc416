#!/usr/bin/env python3
"""Self-test of dwk_format.py: files built here byte by byte, the writer's
block rules, every check of an open with its code and order, the damaged
variants and the read loop.

Run: python3 tests/oracles/test_dwk_format.py
"""
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dwk_format as dwk  # noqa: E402

TOOL = os.path.join(HERE, "dwk_format.py")
MAGIC = bytes([0x89, 0x44, 0x57, 0x4B, 0x0D, 0x0A, 0x1A, 0x0A])
FIVE_MS = 5.0 / 86400000.0


def crc(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def header(size, doff, dlen, nch, nblk, nval, start=40000.0, end=40001.0, major=1, minor=0):
    h = MAGIC + struct.pack("<HHIQddQQIIQ", major, minor, 128, size, start, end, doff, dlen,
                            nch, nblk, nval) + bytes(52)
    return h + struct.pack("<I", crc(h))


def block(cid, times, values, states):
    """A block written out from the layout table by hand."""
    n = len(times)
    head = b"DWKB" + struct.pack("<Iqdd", n, cid, min(times), max(times)) + bytes(4)
    body = struct.pack("<%dd" % n, *times) + struct.pack("<%dI" % n, *values) + bytes(states)
    raw = head + struct.pack("<I", crc(head + body)) + body
    return raw + bytes((-len(raw)) % 8)


def text(b):
    return bytes([len(b)]) + b


def record(cid, entries, name=b"", unit=b"", comment=b"", limits=(0.0, 0.0, 0.0, 0.0),
           digits=0, count=None):
    r = struct.pack("<q4fB", cid, *limits, digits) + text(name) + text(unit) + text(comment)
    total = sum(e[1] for e in entries) if count is None else count
    r += struct.pack("<IQ", len(entries), total)
    for off, n, lo, hi in entries:
        r += struct.pack("<QIIdd", off, n, 0, lo, hi)
    return r


def directory(records, comment=b""):
    d = b"DWKD" + text(comment) + b"".join(records)
    return d + struct.pack("<I", crc(d))


def assemble(blocks, records, comment=b"", **head):
    """Blocks [(raw)] at 128.., then the directory; header totals given."""
    body = b"".join(blocks)
    d = directory(records, comment)
    doff = 128 + len(body)
    nch = head.pop("nch", len(records))
    nblk = head.pop("nblk", len(blocks))
    nval = head.pop("nval", 0)
    return header(doff + len(d), doff, len(d), nch, nblk, nval, **head) + body + d


def two_channel_file():
    """Channel 7: blocks at 128 (2 values) and 256 (1); channel -3: 200 (1)."""
    b1 = block(7, [40000.25, 40000.5], [0x3F800000, 0x7FC00001], [1, 255])
    b2 = block(-3, [40000.3], [0x80000000], [6])
    b3 = block(7, [40000.1], [0x7F800000], [0])
    assert (len(b1), len(b2), len(b3)) == (72, 56, 56)
    recs = [record(7, [(128, 2, 40000.25, 40000.5), (256, 1, 40000.1, 40000.1)], b"temp",
                   b"\xb0C", b"x" * 255, (1.0, 2.0, -1.0, -1.0), 3),
            record(-3, [(200, 1, 40000.3, 40000.3)])]
    return assemble([b1, b2, b3], recs, b"file", nval=4)


class HandBuiltFiles(unittest.TestCase):
    def test_file_without_channels(self):
        data = assemble([], [])
        self.assertEqual(len(data), 137)
        p = dwk.parse(data)
        self.assertEqual(p["channels"], [])
        self.assertEqual(p["open"], {"channel_count": 0, "start": 40000.0,
                                     "end": 40001.0 + FIVE_MS})

    def test_two_channels_interleaved(self):
        p = dwk.parse(two_channel_file())
        a, b = p["channels"]
        self.assertEqual((a["id"], b["id"]), (7, -3))
        self.assertEqual(a["values"], [(40000.25, 0x3F800000, 1), (40000.5, 0x7FC00001, 255),
                                       (40000.1, 0x7F800000, 0)])
        self.assertEqual(b["values"], [(40000.3, 0x80000000, 6)])
        self.assertEqual((a["name"], a["unit"], a["comment"], a["digits"]),
                         (b"temp", b"\xb0C", b"x" * 255, 3))
        self.assertEqual((a["scale_min"], a["scale_max"], a["tol_min"], a["tol_max"]),
                         (1.0, 2.0, -1.0, -1.0))
        self.assertEqual(p["comment"], b"file")
        # start: smallest time of all blocks; end: header end (later) + 5 ms
        self.assertEqual(p["open"]["start"], 40000.0)
        self.assertEqual(p["open"]["end"], 40001.0 + FIVE_MS)

    def test_open_span_from_the_values(self):
        b = block(1, [40002.0, 39999.5], [0, 0], [1, 1])
        data = assemble([b], [record(1, [(128, 2, 39999.5, 40002.0)])], nval=2)
        self.assertEqual(dwk.parse(data)["open"]["start"], 39999.5)
        self.assertEqual(dwk.parse(data)["open"]["end"], 40002.0 + (5.0 / 86400000.0))

    def test_signed_zero_times_are_equal(self):
        # smallest -0.0 in the head while a time is 0.0: equal as numbers
        b = block(1, [0.0, -0.0], [0, 0], [1, 1])
        lo = struct.unpack_from("<d", b, 16)[0]
        data = assemble([b], [record(1, [(128, 2, lo, struct.unpack_from("<d", b, 24)[0])])],
                        start=0.0, end=0.0, nval=2)
        self.assertEqual(len(dwk.parse(data)["channels"][0]["values"]), 2)

    def test_any_minor_version(self):
        self.assertEqual(dwk.parse(assemble([], [], minor=7))["header"]["minor"], 7)


def patch(data, at, fmt, *vals):
    b = bytearray(data)
    struct.pack_into(fmt, b, at, *vals)
    return bytes(b)


def fix_header(data):
    b = bytearray(data)
    dwk.fix_header_crc(b)
    return bytes(b)


def fix_dir(data):
    b = bytearray(data)
    dwk.fix_dir_crc(b)
    return bytes(b)


def fix_block(data, off):
    b = bytearray(data)
    dwk.fix_block_crc(b, off)
    return bytes(b)


DIR = 312   # directory offset of two_channel_file (128 + 72 + 56 + 56)
REC7 = DIR + 4 + 5                        # channel 7's record
ENTRY7 = REC7 + 25 + 5 + 3 + 256 + 12     # its first block entry
REC3 = ENTRY7 + 64                        # channel -3's record
ENTRY3 = REC3 + 25 + 3 + 12


def damaged_cases():
    """(name, bytes, code): hand-made damage of two_channel_file, several
    with two faults to pin the order of the checks."""
    f = two_channel_file()
    size = len(f)
    dlen = size - DIR
    return [
        ("major before header CRC", patch(f, 8, "<H", 3), 7),
        ("header CRC before header size", patch(f, 12, "<I", 129), 8),
        ("header size", fix_header(patch(f, 12, "<I", 129)), 9),
        ("reserved header before size field", fix_header(patch(patch(f, 72, "<B", 1), 16, "<Q",
                                                               size + 8)), 9),
        ("reserved header byte", fix_header(patch(f, 123, "<B", 1)), 9),
        ("size field before times", fix_header(patch(patch(f, 16, "<Q", size + 1), 32, "<d",
                                                     math.inf)), 10),
        ("end time infinite", fix_header(patch(f, 32, "<d", -math.inf)), 17),
        ("directory offset not a multiple of 8", fix_header(patch(f, 40, "<Q", DIR + 4)), 12),
        ("directory offset below 128", fix_header(patch(patch(f, 40, "<Q", 120), 48, "<Q",
                                                        size - 120)), 12),
        ("directory length 8", fix_header(patch(f, 48, "<Q", 8)), 12),
        ("directory magic", fix_dir(patch(f, DIR, "<B", 0x64)), 13),
        ("directory CRC before its structure", fix_header(patch(patch(f, size - 1, "<B", 0),
                                                                56, "<I", 2**31)), 13),
        ("channel count one past the fit", fix_header(patch(f, 56, "<I", (dlen - 9) // 40 + 1)),
         14),
        ("channel count one more", fix_header(patch(f, 56, "<I", 3)), 14),
        ("comment into the CRC", fix_dir(patch(assemble([], []), 128 + 4, "<B", 1)), 14),
        ("name into the CRC", fix_dir(patch(assemble([], [record(1, [])], nch=1), 128 + 5 + 25,
                                            "<B", 16)), 14),
        ("zero byte in the file comment", fix_dir(patch(f, DIR + 6, "<B", 0)), 15),
        ("zero byte in a unit", fix_dir(patch(f, REC7 + 25 + 5 + 1, "<B", 0)), 15),
        ("block count past the end", fix_dir(patch(f, ENTRY7 - 12, "<I", 1000)), 14),
        ("entry count 0", fix_dir(patch(f, ENTRY7 + 8, "<I", 0)), 16),
        ("entry count 65,537", fix_dir(patch(f, ENTRY7 + 8, "<I", 65537)), 16),
        ("entry reserved", fix_dir(patch(f, ENTRY7 + 12, "<I", 1)), 14),
        ("entry time NaN", fix_dir(patch(f, ENTRY7 + 24, "<d", math.nan)), 17),
        ("channel value count", fix_dir(patch(f, ENTRY7 - 8, "<Q", 4)), 18),
        ("header block count", fix_header(patch(f, 60, "<I", 4)), 18),
        ("totals before duplicate IDs", fix_dir(patch(patch(f, REC3, "<q", 7), ENTRY7 - 8, "<Q",
                                                      9)), 18),
        ("duplicate ID before block places", fix_dir(patch(patch(f, REC3, "<q", 7),
                                                           ENTRY3, "<Q", 8)), 19),
        ("entries of a channel not ascending",
         fix_dir(patch(patch(f, ENTRY7, "<QIIdd", 256, 1, 0, 40000.1, 40000.1), ENTRY7 + 32,
                       "<QIIdd", 128, 2, 0, 40000.25, 40000.5)), 20),
        ("block offset off by 8", fix_dir(patch(f, ENTRY3, "<Q", 208)), 20),
        ("block head channel", fix_block(patch(f, 200 + 8, "<q", 8), 200), 21),
        ("block head count", fix_block(patch(f, 128 + 4, "<I", 1), 128), 21),
        ("block head smallest -0.0 for entry 0.0", None, 21),
        ("block CRC", patch(f, 128 + 36, "<I", 0), 22),
        ("block padding", patch(f, 128 + 40 + 26, "<B", 1), 23),
        ("block time infinite", fix_block(patch(f, 128 + 40, "<d", math.inf), 128), 17),
        ("block largest time absent", fix_block(patch(f, 128 + 48, "<d", 40000.4), 128), 24),
    ]


class Checks(unittest.TestCase):
    def test_hand_made_damage(self):
        for name, data, code in damaged_cases():
            if data is None:
                b = block(1, [0.0], [0], [1])
                data = assemble([b], [record(1, [(128, 1, 0.0, 0.0)])], start=0.0, end=0.0,
                                nval=1)
                data = fix_block(patch(patch(data, 128 + 16, "<d", -0.0), 128 + 24, "<d", -0.0),
                                 128)
            with self.subTest(name):
                with self.assertRaises(dwk.Damage) as e:
                    dwk.parse(data)
                self.assertEqual(e.exception.code, code, e.exception.reason)

    def test_the_cases_start_sound(self):
        dwk.parse(two_channel_file())

    def test_every_byte_is_checked(self):
        """No bit of a sound file flips unnoticed: every byte lies in a CRC
        or a checked field."""
        data = dwk.build({"comment": "c", "start": 40000.0, "end": 40000.5, "channels": [
            {"id": 1, "name": "n", "values": desc_values(2)}, {"id": 2, "values": []}]})
        for at in range(len(data)):
            for bit in (0, 7):
                with self.subTest(at=at, bit=bit):
                    b = bytearray(data)
                    b[at] ^= 1 << bit
                    with self.assertRaises(dwk.Damage):
                        dwk.parse(bytes(b))

    def test_sizes_below_the_header(self):
        f = two_channel_file()
        for n in (0, 1, 127):
            with self.subTest(n):
                with self.assertRaises(dwk.Damage) as e:
                    dwk.parse(f[:n])
                self.assertEqual(e.exception.code, 5)

    def test_files_that_cannot_be_opened(self):
        with tempfile.TemporaryDirectory() as d:
            for path in (os.path.join(d, "missing.dwk"), d, ""):
                with self.subTest(path):
                    with self.assertRaises(dwk.Damage) as e:
                        dwk.parse_file(path)
                    self.assertEqual(e.exception.code, 3)


def desc_values(n, t0=40000.0, state=1):
    return [[t0 + i / 86400.0, float(i), state] for i in range(n)]


class Writer(unittest.TestCase):
    def test_block_layout_of_one_value(self):
        data = dwk.build({"start": 40000.0, "end": 40000.0, "channels": [
            {"id": 1, "values": [[40000.0, 2.0, 9]]}]})
        # 128 header, a 53-byte block padded to 56, directory of 4+1+40+32+4
        self.assertEqual(len(data), 128 + 56 + 81)
        self.assertEqual(data[:8], MAGIC)
        self.assertEqual(struct.unpack_from("<QQQ", data, 16)[0], len(data))
        self.assertEqual(struct.unpack_from("<QQ", data, 40), (184, 81))
        blk = data[128:184]
        self.assertEqual(struct.unpack_from("<I", blk, 36)[0], crc(blk[:36] + blk[40:53]))
        self.assertEqual(blk[53:], bytes(3))
        self.assertEqual(struct.unpack_from("<I", data, 124)[0], crc(data[:124]))

    def test_write_order_makes_blocks(self):
        desc = {"channels": [{"id": 1}, {"id": 2}],
                "writes": [[1, 40000.0, 1, 1], [1, 40000.1, 2, 1], [2, 40000.0, 3, 1],
                           [1, 40000.2, 4, 1]]}
        p = dwk.parse(dwk.build(desc))
        blocks = [(e["offset"], e["count"]) for e in p["channels"][0]["blocks"]]
        self.assertEqual(blocks, [(128, 2), (256, 1)])     # 40+26 -> 72, then 56
        self.assertEqual([(e["offset"], e["count"]) for e in p["channels"][1]["blocks"]],
                         [(200, 1)])
        self.assertEqual([v[1] for v in p["channels"][0]["values"]],
                         [0x3F800000, 0x40000000, 0x40800000])

    def test_sixteen_thousand_values_a_block(self):
        p = dwk.parse(dwk.build({"channels": [{"id": 4, "values": desc_values(16385)}]}))
        self.assertEqual([e["count"] for e in p["channels"][0]["blocks"]], [16384, 1])

    def test_largest_block(self):
        vals = desc_values(65536)
        p = dwk.parse(dwk.build({"channels": [{"id": 4}], "blocks": [
            {"channel": 4, "values": vals}]}))
        self.assertEqual(p["channels"][0]["blocks"][0]["count"], 65536)
        self.assertEqual(len(p["channels"][0]["values"]), 65536)
        with self.assertRaises(ValueError):
            dwk.build({"channels": [{"id": 4}], "blocks": [
                {"channel": 4, "values": vals + [[40002.0, 0.0, 1]]}]})

    def test_texts_of_255_bytes(self):
        t = "\xff" * 255
        p = dwk.parse(dwk.build({"comment": t, "channels": [
            {"id": 1, "name": t, "unit": {"hex": "01" * 255}, "comment": t}]}))
        c = p["channels"][0]
        self.assertEqual((c["name"], c["unit"], p["comment"]), (b"\xff" * 255, b"\x01" * 255,
                                                                b"\xff" * 255))
        with self.assertRaises(ValueError):
            dwk.build({"channels": [{"id": 1, "name": "a" * 256}]})

    def test_numbers_bit_for_bit(self):
        cases = [  # (time, value, expected time bits, expected value bits)
            ("0x7ff0000000000001", "nan", None, 0x7FC00000),
            (40000.5, "-0.0", 0x40E3881000000000, 0x80000000),
            (40000.5, "inf", 0x40E3881000000000, 0x7F800000),
            (40000.5, "-inf", 0x40E3881000000000, 0xFF800000),
            (40000.5, "0xffc12345", 0x40E3881000000000, 0xFFC12345),
            (40000.5, 0.1, 0x40E3881000000000, 0x3DCCCCCD),
        ]
        for t, v, tbits, vbits in cases:
            with self.subTest(v=v):
                data = dwk.build({"channels": [{"id": 0, "values": [[t, v, 0x80]]}],
                                  "start": 40000.0, "end": 40000.0})
                if tbits is None:
                    with self.assertRaises(dwk.Damage) as e:
                        dwk.parse(data)
                    self.assertEqual(e.exception.code, 17)
                    continue
                (time, value, state), = dwk.parse(data)["channels"][0]["values"]
                self.assertEqual((dwk.f64_bits(time), value, state), (tbits, vbits, 0x80))

    def test_ids_and_all_state_bytes(self):
        ids = [0, -1, -2**63, 2**63 - 1]
        chans = [{"id": i, "values": [[40000.0, 1.0, s] for s in range(256)]} for i in ids]
        p = dwk.parse(dwk.build({"channels": chans}))
        self.assertEqual([c["id"] for c in p["channels"]], ids)
        for c in p["channels"]:
            self.assertEqual([v[2] for v in c["values"]], list(range(256)))

    def test_rebuilt_from_the_check_output(self):
        data = two_channel_file()
        out = dwk.check_json(dwk.parse(data))
        again = dwk.check_json(dwk.parse(dwk.build(dwk.write_description(out))))
        for key in ("comment", "open"):
            self.assertEqual(out[key], again[key])
        for a, b in zip(out["channels"], again["channels"]):
            a.pop("blocks"), b.pop("blocks")
            self.assertEqual(a, b)


class Damage(unittest.TestCase):
    def source(self):
        return dwk.build({"comment": "c", "start": 40000.0, "end": 40000.5, "channels": [
            {"id": 1, "name": "a", "values": desc_values(3)},
            {"id": 2, "name": "b", "values": desc_values(2)}]})

    def test_every_kind_gives_its_code(self):
        data = self.source()
        for kind, (_, code) in dwk.KINDS.items():
            with self.subTest(kind):
                out, expected = dwk.damage(kind, data)
                self.assertEqual(expected, code)
                with self.assertRaises(dwk.Damage) as e:
                    dwk.parse(out)
                self.assertEqual(e.exception.code, code, e.exception.reason)

    def test_codes_of_the_named_variants(self):
        named = {"empty": 5, "one_byte": 5, "cut_127": 5, "bad_magic": 6, "major_2": 7,
                 "header_crc": 8, "directory_crc": 13, "block_crc": 22, "length_plus_1": 10,
                 "length_minus_1": 10, "wrapping_directory_offset": 12,
                 "wrapping_block_offset": 20, "overlapping_blocks": 20, "count_70000": 16,
                 "channels_2_31": 14, "duplicate_ids": 19, "nan_time": 17}
        for kind, code in named.items():
            self.assertEqual(dwk.KINDS[kind][1], code, kind)

    def test_kind_needing_more_than_the_file_holds(self):
        with self.assertRaises(ValueError):
            dwk.damage("duplicate_ids", dwk.build({"channels": [{"id": 1}]}))


class RandomFiles(unittest.TestCase):
    def test_written_values_come_back_in_order(self):
        import random
        rnd = random.Random(39)
        for case in range(40):
            with self.subTest(case=case):
                ids = rnd.sample([0, -1, 5, 2**40, -2**63, 2**63 - 1], rnd.randint(1, 4))
                size = rnd.choice([1, 2, 3, 16384])
                writes = [[rnd.choice(ids), 40000.0 + rnd.randint(-5, 5) / 7.0,
                           "0x%08x" % rnd.getrandbits(32), rnd.randint(0, 255)]
                          for _ in range(rnd.randint(0, 60))]
                p = dwk.parse(dwk.build({"channels": [{"id": i} for i in ids], "writes": writes,
                                         "block_size": size, "start": 40000.0,
                                         "end": 40000.0}))
                for c in p["channels"]:
                    mine = [(w[1], int(w[2], 16), w[3]) for w in writes if w[0] == c["id"]]
                    self.assertEqual(c["values"], mine)
                    self.assertTrue(all(e["count"] <= size for e in c["blocks"]))
                    reads = dwk.walk(p)[[x["id"] for x in p["channels"]].index(c["id"])]
                    self.assertEqual([int(r["value_bits"], 16) for r in reads["reads"]],
                                     [m[1] for m in mine])
                runs = 1 + sum(1 for a, b in zip(writes, writes[1:]) if a[0] != b[0])
                self.assertGreaterEqual(p["header"]["block_count"], runs if writes else 0)


def walk_file(times):
    return dwk.parse(dwk.build({"start": min(times), "end": max(times), "channels": [
        {"id": 5, "values": [[t, float(i), 1] for i, t in enumerate(times)]}]}))


class Reading(unittest.TestCase):
    def test_loop_gives_every_value_once_in_stored_order(self):
        times = [40000.0, 40001.0, 40001.0, 40000.5, 40002.0]
        reads = dwk.walk(walk_file(times))[0]["reads"]
        self.assertEqual([r["value"] for r in reads], [0.0, 1.0, 2.0, 3.0, 4.0])
        up = math.nextafter(40001.0, math.inf) - 40001.0
        self.assertEqual([r["step"] for r in reads], [1.0, up, up, 1.5, 0.0])

    def test_reads_by_time(self):
        r = dwk.Reader(walk_file([40000.0, 40001.0, 40001.0, 40000.5, 40002.0]))
        cases = [  # (key, t, code, value index)
            (5, 40000.7, 0, 1),       # first in stored order with time >= t
            (5, 40000.0, 0, 0),
            (5, 40002.5, 1, None),
            (5, math.nan, 1, None),
            (6, 40000.0, 1, None),    # no channel of that key
        ]
        for key, t, code, index in cases:
            with self.subTest(t=t, key=key):
                got = r.read(key, t)
                self.assertEqual(got[0], code)
                if index is not None:
                    self.assertEqual(dwk.bits_f32(got[2]), float(index))

    def test_cursor_continues_only_at_its_time(self):
        r = dwk.Reader(walk_file([40000.0, 40001.0, 40001.0, 40000.5]))
        got = r.read(5, 40000.0)
        seen = [dwk.bits_f32(got[2])]
        while got[4] != 0.0:
            got = r.read(5, got[1] + got[4])
            seen.append(dwk.bits_f32(got[2]))
        self.assertEqual(seen, [0.0, 1.0, 2.0, 3.0])
        self.assertEqual(r.read(5, got[1] + got[4]), (1,))   # cursor at the last value
        again = r.read(5, 40000.4)       # any other t: the first with time >= t
        self.assertEqual(dwk.bits_f32(again[2]), 1.0)
        again = r.read(5, 40001.0)       # not the continuation time (40001.0 + step)
        self.assertEqual(dwk.bits_f32(again[2]), 1.0)


class CommandLine(unittest.TestCase):
    def run_tool(self, *args, stdin=None):
        return subprocess.run([sys.executable, TOOL] + list(args), input=stdin,
                              capture_output=True, text=True)

    def test_write_check_damage(self):
        with tempfile.TemporaryDirectory() as d:
            src, out = os.path.join(d, "a.dwk"), os.path.join(d, "dmg")
            desc = json.dumps({"channels": [{"id": 3, "name": "\u00b5", "values": [
                [40000.0, "nan", 6], [40000.25, 1.5, 1]]}, {"id": 4}]})
            self.assertEqual(self.run_tool("write", "-", src, stdin=desc).returncode, 0)
            r = self.run_tool("check", src)
            self.assertEqual(r.returncode, 0, r.stderr)
            got = json.loads(r.stdout)
            c = got["channels"][0]
            self.assertEqual((c["id"], c["name"], c["value_count"]), (3, "\u00b5", 2))
            self.assertEqual(c["values"][0], {"time": 40000.0, "time_bits": "0x40e3880000000000",
                                              "value": "nan", "value_bits": "0x7fc00000",
                                              "state": 6})
            r = self.run_tool("check", src, "--no-values")
            c = json.loads(r.stdout)["channels"][0]
            self.assertEqual((c["value_count"], c["values"]), (2, []))
            r = self.run_tool("damage", "all", src, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "manifest.json")) as f:
                manifest = json.load(f)
            self.assertEqual(manifest["count_70000.dwk"], 16)
            for name, code in manifest.items():
                r = self.run_tool("check", os.path.join(out, name))
                self.assertEqual((r.returncode, json.loads(r.stdout)["code"]), (1, code), name)
            r = self.run_tool("damage", "no_such_kind", src, os.path.join(d, "x"))
            self.assertEqual(r.returncode, 2)

    def test_walk(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "a.dwk")
            with open(src, "wb") as f:
                f.write(two_channel_file())
            r = self.run_tool("walk", src)
            got = json.loads(r.stdout)["channels"]
            self.assertEqual([len(c["reads"]) for c in got], [3, 1])


if __name__ == "__main__":
    unittest.main()
