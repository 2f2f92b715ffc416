#!/usr/bin/env python3
"""Self-test of valueblocks.py and of the block decoding of value_records.py.

Run: python3 tests/oracles/test_valueblocks.py
"""
import binascii
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import lzo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import crc  # noqa: E402
import value_records  # noqa: E402
import valueblocks  # noqa: E402
from valueblocks import value_line  # noqa: E402

CHANNEL = 77
T0 = 400 * 10**15
MS = 10**6
US = 10**3


def run(script, args, text):
    done = subprocess.run([sys.executable, os.path.join(HERE, script)] + args, input=text,
                          stdout=subprocess.PIPE, universal_newlines=True)
    return done.returncode, done.stdout.splitlines()


def parsed(line):
    return valueblocks.parse_value(line.split()[1:])


def time_hex(ns, zone=0):
    return struct.pack("<qbbBB", ns, zone, 0, 0, 0x80).hex()


def f32(x):
    return "%08x" % struct.unpack("<I", struct.pack("<f", x))[0]


def f64(x):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


def split(payload):
    """(flags, records) of each block, read here with zlib and python3-lzo."""
    blocks = []
    i = 0
    while i < len(payload):
        flags, short = payload[i + 2], payload[i + 3]
        size, length = (4, short) if short else (8, struct.unpack_from("<I", payload, i + 4)[0])
        block = payload[i:i + size + length]
        assert len(block) == size + length, "block %d cut short" % len(blocks)
        assert crc.crc16(b"\0\0" + block[2:]) == struct.unpack_from("<H", block)[0], "CRC of block %d" % len(blocks)
        data = block[size:]
        if flags & valueblocks.VB_ZLIB:
            data = zlib.decompress(data[4:])
        elif flags & valueblocks.VB_LZO:
            data = lzo.decompress(data[4:], False, struct.unpack_from("<I", data)[0])
        blocks.append((flags, data))
        i += size + length
    return blocks


def block_lines(version, payload):
    """The payload's blocks as value_records.py blocks takes them."""
    lines = []
    for flags, data in split(payload):
        codec = "packed" if valueblocks.packed_codec(version, flags) else "delta"
        lines.append("%s%s %s" % (codec, " continued" if flags & valueblocks.VB_CONTINUED else "", data.hex()))
    return "\n".join(lines) + "\n"


class Sequence:
    """Pseudo-random values whose neighbours share or change each field, so that
    every header code and payload form of both encodings occurs."""

    DELTA_TYPES = [1, 2, 3, 4, 5, 7, 11, 16, 253, 254]
    PACKED_TYPES = DELTA_TYPES + [0, 15, 17, 18]
    STEPS = [0, 1 * MS, 4095 * MS, 4096 * MS, 65535 * MS, 65536 * MS, 1500 * US, 2097151 * US, 2097153 * US,
             16777215 * US, 16777216 * US, 4294967295 * US, 4294967296 * US, -MS, 7, -(2**39 - 1), 2**39,
             86400 * 10**9]

    def __init__(self, seed, packed):
        self.rng = random.Random(seed)
        self.types = self.PACKED_TYPES if packed else self.DELTA_TYPES
        self.ns, self.id, self.state, self.kind = T0, CHANNEL, 0x100, 1
        self.zone = [0, 0, 0, 0x80]
        self.last = {}
        self.type = None

    def change(self, x, width):
        r = self.rng.random()
        if r < 0.8:
            return x
        if r < 0.9:
            return x ^ self.rng.choice([1, 0x100, 0x2000]) << 4
        return x ^ self.rng.randrange(1, 2**16) << (width - 16)

    def payload(self, t):
        rng = self.rng
        last = self.last.get(t)
        if t == 1:
            return str(rng.randrange(2))
        if t == 2:
            base = int(last) if last is not None else 0
            step = rng.choice([0, 1, -128, 127, 128, -129, 32767, -32768, 32768, 2**31, -2**31 - 1, 2**62])
            return str((base + step + 2**63) % 2**64 - 2**63)
        if t == 3:
            base = int(last, 16) if last is not None else 0x3F800000
            bits = rng.choice([base, base + 1, base - 32768, base + 32767, base ^ 0xFFFF00, base ^ 0x7F000000,
                               0x7FC00000])
            return "%08x" % (bits % 2**32)
        if t == 4:
            choice = rng.randrange(6)
            if choice == 0 and last is not None:
                return last
            if choice == 1 and last is not None:
                return "%016x" % (int(last, 16) ^ rng.randrange(1, 2**40))
            return f64(rng.choice([0.5, 0.25, 0.75, 0.625, 1 / 3, 1e300, float("nan"), float("inf"), -2.0,
                                   3.4028234663852886e38, rng.uniform(-1e6, 1e6)]))
        if t in (15, 18):
            parts = [f32(rng.choice([1.5, -2.25, 1e-3])) for _ in range(2)]
            if last is not None and rng.random() < 0.5:
                parts[0] = last.split(",")[0][:2] + parts[0][2:]
            return ",".join(parts)
        if t == 17:
            base = int(last, 16) if last is not None else 0x123456
            return "%06x" % ((base + rng.choice([0, 1, -128, 127, 128, 300, 0x10000])) % 2**24)
        if t in (5, 7, 16):
            text = rng.choice(["", "abc", "Grüße €", "x" * 40]).encode("utf-8")
            if t == 5:
                text = struct.pack("<qbbBB", rng.randrange(2**40), 0, 0, 0, 0x80)
            return "x" + (text + (b"\0" if t == 16 else b"")).hex()
        return "-"

    def next(self):
        rng = self.rng
        self.ns += rng.choice(self.STEPS)
        if rng.random() < 0.05:
            self.zone = [rng.choice([0, 6, -30]), rng.choice([0, 6]), 0, 0x80]
        self.id = value_records.signed64(self.change(self.id, 64))
        self.state = self.change(self.state, 64)
        self.kind = rng.choice([self.kind] * 4 + [1, 2, 3])
        t = self.type if self.type is not None and rng.random() < 0.7 else rng.choice(self.types)
        self.type = t
        state = self.state | 1 if t in (5, 7, 16) else self.state & ~1
        payload = self.payload(t)
        self.last[t] = payload
        return value_line(self.ns, t, payload, state=state, kind=self.kind, channel=self.id, zone=tuple(self.zone))


class EncodingTest(unittest.TestCase):
    def test_block_crc(self):
        self.assertEqual(crc.crc16(b"123456789"), 0xA69D)
        rng = random.Random(5)
        for size in range(2, 80):
            data = bytes(rng.randrange(256) for _ in range(size))
            formula = binascii.crc_hqx(data[:-2], 0x1D0F) ^ int.from_bytes(data[-2:], "big")
            self.assertEqual(crc.crc16(data), formula, data.hex())

    def test_packed_records(self):
        float_one = value_line(T0, 3, "3f800000", channel=CHANNEL)
        later = lambda ns, t=3, p="3f800000", **kw: value_line(T0 + ns, t, p, channel=CHANNEL, **kw)  # noqa: E731
        cases = [
            # (previous, value, record hex, why)
            (float_one, later(MS), "5001", "1 ms later, float unchanged: code 16"),
            (float_one, later(-MS), "49" + "c0bdf0ff" + "ff", "1 ms earlier: code 9, d40 -1,000,000"),
            (float_one, later(4095 * MS), "5fff", "4,095 ms: code 31 with the byte 0xFF"),
            (float_one, later(65535 * MS), "4cffff", "65,535 ms: code 12"),
            (float_one, later(65536 * MS), "4a0000e803", "65,536 ms: code 10"),
            (float_one, later(1500 * US), "60dc05", "1,500 us: code 32"),
            (float_one, later(2097153 * US), "4b010020", "2,097,153 us: code 11"),
            (float_one, later(0, zone=(6, 0, 0, 0x80)), "44" + "0001000000000000" + time_hex(T0, 6) + "03",
             "another zone: code 4, full time"),
            (float_one, later(0, kind=2), "4f02", "same time, kind 2: code 15"),
            (later(0, t=2, p="999"), later(MS, t=2, p="1000"), "d001" + "01", "integer +1: 0xC0 and one byte"),
            (later(0, t=2, p="0"), later(MS, t=2, p="-40000"), "5001" + "c063ffff", "-40,000: 0x40, four bytes"),
            (later(0, t=4, p=f64(0.25)), later(MS, t=4, p=f64(0.5)), "5001" + "0000003f", "0.5: 0x40 and a float"),
            (later(0, t=17, p="120034"), later(MS, t=17, p="1200b3"), "d001" + "7f", "float24 +127: one byte"),
            (later(0, t=17, p="120034"), later(MS, t=17, p="1200b6"), "9001" + "b600", "+128, same third byte"),
            (later(0, t=17, p="120034"), later(MS, t=17, p="1301b6"), "1001" + "b60113", "third byte differs"),
        ]
        for previous, value, record, why in cases:
            with self.subTest(why=why):
                self.assertEqual(valueblocks.pack_value(parsed(value), parsed(previous)).hex(), record)

    def test_flag_byte_records(self):
        bool_line = lambda flag: value_line(T0, 1, flag, state=0, channel=CHANNEL)  # noqa: E731
        head = struct.pack("<qQBB", CHANNEL, 0, 1, 1) + struct.pack("<qbbBB", T0, 0, 0, 0, 0x80)
        later = lambda ns, t, p: value_line(T0 + ns, t, p, channel=CHANNEL)  # noqa: E731
        cases = [
            # (previous or None, value, record hex, why)
            (None, bool_line("0"), "c3" + head.hex(), "first false bool: 0xC3 and 30 bytes"),
            (None, bool_line("1"), "d3" + head.hex(), "first true bool: 0xD3"),
            (later(0, 2, "999"), later(MS, 2, "1000"), "34" + "0100" + "01", "integer +1: 0x30, one byte"),
            (later(0, 4, f64(0.25)), later(MS, 4, f64(0.5)), "24" + "0100" + "0000003f", "0.5 after 0.25: 0x20"),
            (later(0, 3, "3f800000"), later(-MS, 3, "3f800001"), "10" + time_hex(T0 - MS) + "010080",
             "1 ms earlier: full time; float with the same top byte: 0x10"),
            (later(0, 3, "3f800000"), later(1500 * US, 3, "40000000"), "08" + "dc050000" + "00000040",
             "1.5 ms: 32-bit microseconds"),
        ]
        for previous, value, record, why in cases:
            with self.subTest(why=why):
                before = parsed(previous) if previous else None
                self.assertEqual(valueblocks.write_value_delta(parsed(value), before).hex(), record)

    def test_first_record_of_a_block_is_relative_to_the_default_reference(self):
        # Same channel, kind and type as the reference, another zone (its time is a duration): code 4;
        # the float 0 is the reference's float, so no payload byte follows (0x40).
        value = value_line(T0, 3, "00000000", channel=CHANNEL)
        code, lines = run("valueblocks.py", ["build"], "version 23\nchannel %d\nblock packed\n%s\n" % (CHANNEL, value))
        record = "44" + "0001000000000000" + time_hex(T0) + "03"
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[0][4:], "02%02x" % (len(record) // 2) + record)
        stored = struct.unpack("<H", bytes.fromhex(lines[0][:4]))[0]
        self.assertEqual(stored, crc.crc16(bytes.fromhex("0000" + lines[0][4:])))

    def test_block_forms(self):
        cases = [
            # (version, records bytes, form word, header size or error words)
            (23, 255, "", 4),
            (23, 256, "", 8),
            (23, 1, "", 4),
            (22, 10, "", 8),
            (21, 10, "short", 4),
            (23, 10, "long", 8),
            (23, 256, "short", "a short block holds 1 to 255 bytes, not 256"),
            (23, 0, "short", "a short block holds 1 to 255 bytes, not 0"),
            (23, 0, "", 8),
        ]
        for version, size, form, expected in cases:
            with self.subTest(version=version, size=size, form=form):
                text = "version %d\nchannel 1\nblock packed %s\nrecords %s\n" % (version, form, "4f01" * (size // 2) +
                                                                               "4e" * (size % 2))
                code, lines = run("valueblocks.py", ["build"], text)
                if isinstance(expected, str):
                    self.assertEqual((code, lines), (1, ["error: block 0: " + expected]))
                    continue
                payload = bytes.fromhex(lines[0])
                self.assertEqual(len(payload), expected + size)
                self.assertEqual(payload[3], size if expected == 4 else 0)
                self.assertEqual(split(payload), [(valueblocks.VB_PACKED, payload[expected:])])

    def test_values_come_back_through_every_block_kind(self):
        cases = [
            # (version, block words in turn)
            (20, ["", "packed", "continued zlib", "lzo"]),
            (21, ["packed", "packed continued", "packed continued zlib level=4", "packed lzo", "packed continued"]),
            (22, ["packed zlib lzo", "", "packed continued", "packed long"]),
            (23, ["packed", "packed continued", "packed continued zlib", "packed continued lzo short"]),
        ]
        for seed, (version, kinds) in enumerate(cases):
            with self.subTest(version=version):
                text = ["version %d" % version, "channel %d" % CHANNEL]
                expected = []
                for index, words in enumerate(kinds):
                    packed = valueblocks.packed_codec(version, valueblocks.Block(words.split()).flags)
                    sequence = Sequence(seed * 10 + index, packed)
                    count = 3 if "short" in words else 60
                    items = [sequence.next() for _ in range(count)]
                    text += ["block " + words] + items
                    expected += ["%d %s" % (index, item[len("value "):]) for item in items]
                code, lines = run("valueblocks.py", ["build"], "\n".join(text))
                self.assertEqual(code, 0, lines)
                payload = bytes.fromhex(lines[0])
                code, decoded = run("value_records.py", ["blocks", str(CHANNEL)], block_lines(version, payload))
                self.assertEqual((code, decoded), (0, expected))

    def test_refused_descriptions(self):
        good = value_line(T0, 3, "3f800000", channel=CHANNEL)
        cases = [
            # (description, error)
            ("version 20\nchannel 1\nblock\n" + value_line(T0, 17, "123456") + "\n",
             "error: block 0: the flag-byte encoding takes no type 17"),
            ("version 21\nchannel 1\nblock packed\n" + value_line(T0, 9, "-") + "\n",
             "error: line 4: type 9 cannot be encoded here"),
            ("version 21\nchannel 1\nblock packed\n" + value_line(T0, 7, "x41", state=0x100) + "\n",
             "error: line 4: state bit 0 must be set exactly for the types 5, 7 and 16"),
            ("version 21\nchannel 1\nblock packed\n" + value_line(T0, 3, "3f800000", state=0x101) + "\n",
             "error: line 4: state bit 0 must be set exactly for the types 5, 7 and 16"),
            ("version 24\nchannel 1\nblock\n", "error: format version 24"),
            ("version 21\nblock packed\n", "error: line 3: the description names no version or no channel"),
            ("version 21\nchannel 1\n" + good + "\n", "error: line 3: value before the first block"),
            ("version 21\nchannel 1\nblock packed huge\n", "error: line 3: unknown block word 'huge'"),
            ("version 21\nchannel 1\nblock packed\nrecords 04\n" + good + "\n",
             "error: block 0: a value behind a payload record: its previous value is unknown"),
        ]
        for text, error in cases:
            with self.subTest(error=error):
                self.assertEqual(run("valueblocks.py", ["build"], text), (1, [error]))

    def test_seed_corpus(self):
        with tempfile.TemporaryDirectory() as directory:
            code, lines = run("valueblocks.py", ["corpus", directory], "")
            self.assertEqual(code, 0, lines)
            names = sorted(os.listdir(directory))
            self.assertEqual(names, [line.split()[0] for line in lines])
            self.assertGreaterEqual(len(names), 8)
            versions = set()
            for name in names:
                with open(os.path.join(directory, name), "rb") as seed:
                    data = seed.read()
                version = valueblocks.VERSIONS[data[0]]
                versions.add(version)
                chain = value_records.BlockChain(valueblocks.SEED_CHANNEL)
                for flags, records in split(data[1:]):
                    packed = valueblocks.packed_codec(version, flags)
                    chain.decode(records, packed, bool(flags & valueblocks.VB_CONTINUED))
            self.assertEqual(versions, {20, 21, 22, 23})


class BlockDecodingTest(unittest.TestCase):
    REFERENCE = "%d 0000000000000100 1 3 %%d 0 0 0 160 00000000" % CHANNEL

    def test_one_run_from_the_empty_value_or_the_default_reference(self):
        self.assertEqual(run("value_records.py", ["packed"], "4f01\n"),
                         (0, ["0 0000000000000000 1 0 0 0 0 0 0 -"]))
        self.assertEqual(run("value_records.py", ["packed", "--reference", str(CHANNEL)], "4f01 5001\n"),
                         (0, [self.REFERENCE % 0, self.REFERENCE % MS]))
        self.assertEqual(run("value_records.py", ["delta", "--reference", str(CHANNEL)], "140100000000\n"),
                         (0, [self.REFERENCE % MS]))

    def test_continued_blocks_start_from_the_last_value(self):
        first = value_line(T0, 3, "3f800000", channel=CHANNEL)[len("value "):]
        later = value_line(T0 + MS, 3, "3f800000", channel=CHANNEL)[len("value "):]
        head = valueblocks.pack_value(parsed("value " + first), value_records.default_reference(CHANNEL)).hex()
        cases = [
            # (blocks, expected lines)
            (["packed " + head, "packed continued 5001"], ["0 " + first, "1 " + later]),
            (["packed " + head, "packed 5001"], ["0 " + first, "1 " + self.REFERENCE % MS]),
            (["packed continued 5001"], ["0 " + self.REFERENCE % MS]),
            (["packed " + head, "delta 140100000000"], ["0 " + first, "1 " + self.REFERENCE % MS]),
            (["packed " + head, "delta continued 140100000000"], ["0 " + first, "1 " + self.REFERENCE % MS]),
        ]
        for blocks, expected in cases:
            with self.subTest(blocks=blocks):
                self.assertEqual(run("value_records.py", ["blocks", str(CHANNEL)], "\n".join(blocks)), (0, expected))

    def test_packed_values_of_types_without_decoder_are_skipped_by_length(self):
        # Type 30 is decoded but not handed on; type 9 is handed on without payload, and the record
        # behind it (1 ms later, same type) carries a length of its own again.
        record = valueblocks.skipped_record(30, b"") + valueblocks.skipped_record(9, b"ab") + "5001" + "04000000"
        ns = 400 * 10**15
        self.assertEqual(run("value_records.py", ["blocks", str(CHANNEL)], "packed " + record),
                         (0, ["0 %d 0000000000000100 1 9 %d 0 0 0 128 -" % (CHANNEL, ns),
                              "0 %d 0000000000000100 1 9 %d 0 0 0 128 -" % (CHANNEL, ns + MS)]))

    def test_payload_records_are_refused(self):
        marker = "04" + "0001000000000000" + "0000000000000000" + "00000080" + "0a" + "abcdef"
        cases = [
            (["packed"], marker, "record 0: payload record of type 10"),
            (["delta"], "40" + "0c" + "00" * 12, "record 0: payload record of type 12"),
            (["delta"], "40" + "09" + "00" * 12, "record 0: type 9"),
            (["blocks", str(CHANNEL)], "packed " + marker + "\npacked continued 5001\n",
             "block 0: record 0: payload record of type 10"),
        ]
        for args, text, error in cases:
            with self.subTest(error=error):
                self.assertEqual(run("value_records.py", args, text + "\n"), (1, [error]))


if __name__ == "__main__":
    unittest.main()
