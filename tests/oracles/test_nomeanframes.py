#!/usr/bin/env python3
"""Self-test of nomeanframes.py, of the checker's no-mean chain walk and of
the marker records they read and write.

Run: python3 tests/oracles/test_nomeanframes.py
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import configframes  # noqa: E402
import nomeanframes  # noqa: E402
import payload_records  # noqa: E402
import value_records  # noqa: E402

HEADER = struct.Struct("<BBhB3xIiq8xqqB3xIII")
MARKER = 0x96696996
T0 = 1400000000000000000
MS = 1000000


def run(script, *args, stdin=""):
    done = subprocess.run([sys.executable, os.path.join(HERE, script)] + list(args), input=stdin,
                          stdout=subprocess.PIPE, universal_newlines=True)
    return done.returncode, done.stdout.splitlines()


def crc32(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def database(description):
    """The bytes of the database that nomeanframes.py makes of the description."""
    version, frames = nomeanframes.parse(description.splitlines())
    return configframes.database(version, frames, nomeanframes.FIRST_NOMEAN_FIELD, nomeanframes.frame_bytes)


def three_file_part(data):
    """{extension: bytes} of a three-file part holding the one no-mean frame of the single-file database
    (at 352) in its mean file at 32: the index file keeps the header, naming it there; the value file
    its signature only."""
    size = HEADER.unpack_from(data, 352)[4]
    assert len(data) == 352 + size and HEADER.unpack_from(data, 352)[6] == 0
    header = bytearray(data[32:352])
    struct.pack_into("<q", header, 64 + nomeanframes.FIRST_NOMEAN_FIELD, 32)
    struct.pack_into("<I", header, 56, crc32(bytes(header[64:])))
    struct.pack_into("<I", header, 60, crc32(bytes(header[:60]) + bytes(4)))
    return {".hdi": data[:32] + bytes(header), ".hdv": data[:32], ".hdm": data[:32] + data[352:]}


def with_header(data, position, offset, value):
    """The file with bytes of the frame header at position replaced, its header CRC made right."""
    data = bytearray(data)
    data[position + offset:position + offset + len(value)] = value
    data[position + 60:position + 64] = struct.pack("<I", crc32(bytes(data[position:position + 60]) + bytes(4)))
    return bytes(data)


def with_payload(data, position, payload):
    """The file with the frame's payload replaced (used size set to match, header CRC right)."""
    data = bytearray(data)
    data[position + 64:position + 64 + len(payload)] = payload
    return with_header(bytes(data), position, 12, struct.pack("<i", 64 + len(payload)))


def block(records, crc_fault=0):
    head = struct.pack("<II", 0, len(records))
    return struct.pack("<II", crc32(head + records) ^ crc_fault, len(records)) + records


def value(line_kind, channel, time, **words):
    """A value of a marker or value line."""
    line = "channel %d time %d %s" % (channel, time, " ".join("%s %s" % item for item in words.items()))
    return nomeanframes.parse_value(line_kind, line.split(), False)[0]


class MarkerRecordTest(unittest.TestCase):
    def test_records_of_the_generator_read_back(self):
        for version in (0, 1, 2, 3, 5):
            for layout in (0, 1):
                for encoding in ("cp1252", "utf8"):
                    for seed in (1, 7):
                        with self.subTest(version=version, layout=layout, encoding=encoding, seed=seed):
                            code, lines = run("payload_records.py", "marker", str(version), str(layout), encoding,
                                              str(seed))
                            self.assertEqual(code, 0, lines)
                            record = bytes.fromhex(lines[0].split()[1])
                            data = b"\x55" + record + b"\xaa"  # the stream runs on behind the record
                            marker, end = payload_records.read_marker(data, 1, len(data), encoding == "utf8")
                            self.assertEqual(end, 1 + len(record))
                            self.check_fields(marker.fields, lines[1:], min(version, 3))

    def check_fields(self, held, lines, version):
        groups = []
        for line in lines:
            kind, name, shown = (line.split(" ", 2) + [""])[:3]
            if kind == "group":
                groups.append(int(name))
            elif kind == "text":
                self.assertEqual(held[name].encode("utf-8").hex(), shown, name)
            elif name == "Count":
                self.assertEqual(held["Time"][:8], struct.pack("<q", int(shown)))
            elif name in ("Left", "UpperPos", "XReal", "YReal"):
                self.assertEqual(struct.pack("<d", held[name]).hex(), shown, name)
            else:
                self.assertEqual(str(held[name]), shown, name)
        self.assertEqual(held["Groups"], groups)
        self.assertEqual(held["Version"], version)

    def test_refused_records(self):
        fields = dict(payload_records.MARKER_DEFAULTS, Version=3, ID=5, Info="K\u00e4nal", Text="\u03a9",
                      Time=payload_records.time_block(T0, 0, 0, 0x80), Groups=[2])
        record = payload_records.marker_record(fields, "utf8")
        size = len(record)

        def resized(body):
            sized = struct.pack("<I", len(body) + 6) + body
            return struct.pack("<H", payload_records.record_crc(sized)) + sized

        cases = [
            # (bytes, end of the stream, UTF-8 texts, words of the refusal)
            (record[:2] + struct.pack("<I", size + 10) + record[6:], size + 9, True, "record size"),
            (record[:20] + bytes([record[20] ^ 1]) + record[21:], size, True, "CRC-16"),
            (record, size - 1, True, "record size %d outside 6..%d" % (size, size - 1)),
            (resized(record[6:] + b"\0"), size + 1, True, "fields of version 3 end at %d, the record at %d" %
             (size, size + 1)),
            (resized(record[6:-1]), size - 1, True, "runs past"),
            (resized(struct.pack("<i", 256) + record[10:]), size, True, "record version 256"),
            (resized(struct.pack("<i", -1) + record[10:]), size, True, "record version -1"),
            (record, size, False, None),
            (resized(record[6:18] + struct.pack("<I", 2) + b"\xc3\x28" + record[24:]), size + 1, True, "no UTF-8"),
        ]
        for data, end, utf8, words in cases:
            with self.subTest(words=words):
                if words is None:
                    marker = payload_records.read_marker(data, 0, end, utf8)[0]
                    self.assertEqual(marker.fields["Info"], "K\u00c3\u00a4nal")  # UTF-8 bytes read as Windows-1252
                    continue
                with self.assertRaises(payload_records.MarkerError) as raised:
                    payload_records.read_marker(data, 0, end, utf8)
                self.assertIn(words, str(raised.exception))

    def test_newer_record_versions_may_hold_more(self):
        fields = dict(payload_records.MARKER_DEFAULTS, Version=4, ID=5, Info="a", Text="b",
                      Time=payload_records.time_block(T0, 0, 0, 0x80))
        body = payload_records.marker_record(fields, "cp1252")[6:] + b"newer"
        sized = struct.pack("<I", len(body) + 6) + body
        record = struct.pack("<H", payload_records.record_crc(sized)) + sized
        marker, end = payload_records.read_marker(record, 0, len(record), False)
        self.assertEqual((marker.fields["Version"], end), (3, len(record)))


class FlagByteRecordTest(unittest.TestCase):
    """The records of the encoder, bytes derived by hand from the record layout."""

    def test_records_against_the_value_before(self):
        first = value("marker", 5, T0, info="a")
        record = first.marker.record
        time = struct.pack("<qbbBB", T0, 0, 0, 0, 0x80)
        cases = [
            # (value, previous, expected record)
            (first, None, b"\xc3" + struct.pack("<qQBB", 5, 1, 0, 10) + time + record),
            (value("marker", 5, T0 + MS, info="a"), first, b"\x14" + struct.pack("<H", 1)),
            (value("marker", 5, T0 + MS, info="b"), first,
             b"\x04" + struct.pack("<H", 1) + value("marker", 5, T0, info="b").marker.record),
            (value("marker", 6, T0 + 1500 * 1000, info="a"), first, b"\x19" + struct.pack("<qI", 6, 1500)),
            (value("marker", 5, T0 + 65535 * MS, info="a"), first, b"\x14" + struct.pack("<H", 65535)),
            (value("marker", 5, T0 + 65536 * MS, info="a"), first, b"\x18" + struct.pack("<I", 65536000)),
            (value("marker", 5, T0 + 4294967295000, info="a"), first, b"\x18" + struct.pack("<I", 4294967295)),
            (value("marker", 5, T0 + 4294967296000, info="a"), first,
             b"\x10" + struct.pack("<qbbBB", T0 + 4294967296000, 0, 0, 0, 0x80)),
            (value("marker", 5, T0 - MS, info="a"), first, b"\x10" + struct.pack("<qbbBB", T0 - MS, 0, 0, 0, 0x80)),
            (value("marker", 5, T0 + 1, info="a"), first, b"\x10" + struct.pack("<qbbBB", T0 + 1, 0, 0, 0, 0x80)),
            (value("marker", 5, T0 + MS, zone=2, info="a"), first,
             b"\x10" + struct.pack("<qbbBB", T0 + MS, 2, 0, 0, 0x80)),
            (value("value", 5, T0, kind=3), first, b"\xc6" + struct.pack("<QBBH", 0, 3, 253, 0)),
            (value("marker", 5, T0, state=6, info="a"), first, b"\x16" + struct.pack("<QH", 7, 0)),
        ]
        for current, previous, expected in cases:
            with self.subTest(expected=expected.hex()):
                self.assertEqual(nomeanframes.record(current, previous), expected)
                # The decoder, run on from the previous value, gives the value back.
                work = value_records.Value()
                work.state = 0x2000
                data = (nomeanframes.record(previous, None) if previous else b"") + expected
                reader = value_records.Reader(data)
                while reader.left():
                    value_records.decode_delta(reader, work, "cp1252")
                self.assertEqual(work.line(), current.line())

    def test_marker_reuse_needs_a_marker_before(self):
        cases = [
            # (records, words of the refusal)
            (nomeanframes.record(value("value", 5, T0), None) + b"\x54\x0a\x01\x00", "holds none"),
            (b"\xd7" + struct.pack("<qQBB", 5, 1, 0, 10) + struct.pack("<qbbBB", T0, 0, 0, 0, 0x80), "holds none"),
        ]
        for data, words in cases:
            with self.subTest(words=words):
                work = value_records.Value()
                reader = value_records.Reader(data)
                with self.assertRaises(value_records.Bad) as raised:
                    while reader.left():
                        value_records.decode_delta(reader, work, "cp1252")
                self.assertIn(words, str(raised.exception))


CHAIN = """version 23
frame position 352 number 1 next 8544 variant 1 utf8 0 full 1
marker channel 5 time %(t0)d info K%%C3%%A4nal text %%CE%%A9 id 7 groups 3,1,3
value channel 5 time %(t1)d
block
marker channel 5 time %(t2)d info K%%C3%%A4nal text %%CE%%A9 id 7 groups 3,1,3
marker channel 6 time %(t2)d layout 1 font Arial user 9
block
marker channel 6 time %(t2)d version 1 complete 1
frame position 8544 number 2 next 0 variant 0 utf8 1
marker channel 5 time %(t0)d info %%CE%%A9
value channel 5 time %(t3)d zone 2
""" % {"t0": T0, "t1": T0 + MS, "t2": T0 + 2 * MS, "t3": T0 + MS + 500}


class NoMeanChainTest(unittest.TestCase):
    def path(self, data=None, suffix=".hds"):
        if isinstance(data, dict):
            folder = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, folder)
            for extension, content in data.items():
                with open(os.path.join(folder, "part" + extension), "wb") as out:
                    out.write(content)
            return os.path.join(folder, "part" + suffix)
        handle, path = tempfile.mkstemp(suffix=suffix)
        with os.fdopen(handle, "wb") as out:
            out.write(data or b"")
        self.addCleanup(os.unlink, path)
        return path

    def check(self, data, *options, suffix=".hds"):
        return run("hdbcheck.py", self.path(data, suffix), *options)

    def assert_passes(self, data, suffix=".hds"):
        code, lines = self.check(data, "--values", suffix=suffix)
        self.assertEqual((code, lines[-1]), (0, "ok"), "\n".join(lines))
        return lines

    def assert_fails(self, data, words, suffix=".hds"):
        code, lines = self.check(data, suffix=suffix)
        self.assertEqual(code, 1, "\n".join(lines))
        self.assertTrue(lines[-1].startswith("error: "), lines[-1])
        for word in words:
            self.assertIn(word, lines[-1])

    def test_generated_chain_reads_back(self):
        path = self.path()
        code, made = run("nomeanframes.py", "file", path, stdin=CHAIN)
        self.assertEqual(code, 0, made)
        with open(path, "rb") as f:
            data = f.read()
        lines = self.assert_passes(data)
        self.assertIn("pointer FirstNoMeanPosition 352 type 8 chain 2", lines)
        mine = [line for line in lines if line.startswith("nomean")]
        self.assertEqual(mine, [
            "nomeanframe 352 number 1 variant 1 utf8 0 values 5 earliest %d latest %d" % (T0, T0 + 2 * MS),
            "nomeanblock 352 0 offset 64 length 126 values 2 first complete",
            "nomeanblock 352 1 offset 198 length 298 values 2 first delta",
            "nomeanblock 352 2 offset 504 length 73 values 1 first complete",
        ] + [line for line in made if line.startswith("nomean 352 ")] + [
            "nomeanframe 8544 number 2 variant 0 utf8 1 values 2 earliest %d latest %d" % (T0, T0 + MS + 500),
        ] + [line for line in made if line.startswith("nomean 8544 ")])
        self.assertEqual(len([line for line in made if line.startswith("nomean ")]), 7)
        # Frame 1's maximum size is the single-file minimum; the file ends with frame 2.
        self.assertEqual(HEADER.unpack_from(data, 352)[4], 8192)
        self.assertEqual(len(data), 8544 + 8192)
        # The held values: frame 2's marker replaces frame 1's at the same channel and time,
        # the later record of frame 1 the earlier one.
        held = [line.split(" ", 3) for line in made if line.startswith("held ")]
        self.assertEqual([(int(c), int(t)) for _, c, t, _ in held],
                         [(5, T0), (5, T0 + MS), (5, T0 + MS + 500), (5, T0 + 2 * MS), (6, T0 + 2 * MS)])
        self.assertIn(",xcea9,x,", held[0][3])
        self.assertTrue(held[4][3].startswith("6 0000000000000001 0 10 %d 0 0 0 128 1,0," % (T0 + 2 * MS)))

    def test_texts_by_frame_encoding(self):
        cases = [
            # (utf8, info escaped, bytes on disk, text the checker reads)
            (0, "K%C3%A4nal", b"K\xe4nal", "K\u00e4nal"),
            (1, "K%C3%A4nal", b"K\xc3\xa4nal", "K\u00e4nal"),
            (1, "%CE%A9", b"\xce\xa9", "\u03a9"),
            (0, "%CE%A9", b"?", "?"),
            (0, "%C2%81", b"\x81", "\x81"),
        ]
        for utf8, info, stored, read in cases:
            with self.subTest(utf8=utf8, info=info):
                data = database("frame position 352 number 1 next 0 variant 0 utf8 %d\n"
                                "marker channel 5 time %d info %s\n" % (utf8, T0, info))
                self.assertIn(struct.pack("<I", len(stored)) + stored, data[352 + 64:])
                self.assertEqual(data[352 + 48], utf8)
                lines = self.assert_passes(data)
                value_line = [line for line in lines if line.startswith("nomean 352 0 ")][0]
                self.assertIn(",x%s,x," % read.encode("utf-8").hex(), value_line)

    def test_maximum_size_follows_the_first_record(self):
        big = "%41" * 9000
        cases = [
            # (suffix, frame words, first value words, error words or None)
            (".hds", "variant 0 utf8 0", "info " + big, None),
            (".hds", "variant 1 utf8 0", "info " + big, None),
            (".hds", "variant 0 utf8 0 max 8208", "info a", ["max size 8208", "gives 8192"]),
            (".hdp", "variant 0 utf8 0 max 65536", "info a", None),
            (".hdp", "variant 0 utf8 0", "info a", ["max size 8192", "gives 65536"]),
            (".hdm", "variant 1 utf8 0", "info " + big, ["gives 65536"]),
            (".hdm", "variant 1 utf8 0 max 65536", "info " + big, None),
            (".bin", "variant 1 utf8 0 max 65536", "info a", None),
            (".hds", "variant 0 utf8 0", "", None),
        ]
        for suffix, words, first, error in cases:
            with self.subTest(suffix=suffix, words=words, first=first[:10]):
                description = "frame position 352 number 1 next 0 %s\nmarker channel 5 time %d %s\n" % (
                    words, T0, first)
                data = database(description)
                record = len(nomeanframes.parse(description.splitlines())[1][0].blocks[0][0][0].marker.record)
                if "max" not in words:
                    expected = max(8192, (31 + record + 64 + 8 * ("variant 1" in words) + 15) // 16 * 16)
                    self.assertEqual(HEADER.unpack_from(data, 352)[4], expected)
                place = 352
                if suffix == ".hdm":
                    # The frame in the mean file of a three-file part, checked through its index file.
                    data, suffix, place = three_file_part(data), ".hdi", 32
                if error:
                    self.assert_fails(data, ["frame at %d" % place] + error, suffix=suffix)
                else:
                    self.assert_passes(data, suffix=suffix)

    def test_chain_pointing_back_is_refused(self):
        description = ("frame position 352 number 1 next 8544 variant 0 utf8 0 full 1\nvalue channel 5 time %d\n"
                       "frame position 8544 number 2 next 352 variant 0 utf8 0 full 1\nvalue channel 5 time %d\n"
                       % (T0, T0 + MS))
        path = self.path()
        code, lines = run("nomeanframes.py", "file", path, stdin=description)
        self.assertEqual(code, 0, lines)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack_from("<q", data, 32 + 64 + 72)[0], 352)
        self.assertEqual(HEADER.unpack_from(data, 8544)[6], 352)
        self.assert_fails(data, ["header FirstNoMeanPosition 352: the chain loops back to 352"])

    def test_frame_faults_are_caught(self):
        good = database(CHAIN)
        first_block = good[352 + 64:352 + 64 + 8 + 126]
        records = first_block[8:]
        one = nomeanframes.record(value("marker", 5, T0, info="a"), None)
        float_record = b"\xc3" + struct.pack("<qQBB", 5, 0, 0, 3) + struct.pack("<qbbBB", T0, 0, 0, 0, 0x80) + \
            struct.pack("<f", 1.5)
        cases = [
            # (file, error words)
            (with_header(good, 8544, 2, struct.pack("<h", 3)), ["chain frame at 8544 has number 3, expected 2"]),
            (with_header(good, 352, 0, b"\x02"), ["frame at 352: variant 2"]),
            (with_header(good, 352, 48, b"\x02"), ["frame at 352: byte 48 (UTF-8 texts) 2"]),
            (with_header(good, 352, 4, b"\x00"), ["frame at 352: followed by frame 2, but neither full"]),
            (with_header(good, 352, 4, b"\x02"), ["frame at 352: full flag 2"]),
            (with_header(good, 352, 56, b"\x01"), ["frame at 352: payload CRC 00000001"]),
            (with_header(good, 352, 26, b"\x01"), ["frame at 352: bytes 24-31 not 0"]),
            (with_header(good, 8544, 50, b"\x01"), ["frame at 8544: bytes 49-51 not 0"]),
            (with_header(good, 352, 32, struct.pack("<q", T0 + 1)), ["frame at 352: earliest %d" % (T0 + 1)]),
            (with_header(good, 8544, 40, struct.pack("<q", T0)), ["frame at 8544: earliest", "latest %d" % T0]),
            (with_header(good, 352, 12, struct.pack("<i", 64 + 8 + 126 + 4)),
             ["frame at 352 block 1 (offset 198): block header cut short, 4 bytes"]),
            (with_header(good, 352, 12, struct.pack("<i", 64 + 8 + 126 + 8 + 200)),
             ["frame at 352 block 1 (offset 198): length 298 runs past the used size by 98"]),
            (with_payload(good, 352, block(records, crc_fault=0x100)), ["frame at 352 block 0 (offset 64): CRC"]),
            (with_payload(good, 352, block(records) + block(b"")), ["frame at 352 block 1 (offset 198): empty block"]),
            (with_payload(good, 352, block(records[:40]) + block(records[40:])),
             ["frame at 352 record 0 (offset 72): does not decode"]),
            (with_payload(good, 352, block(records + one[:30]) + block(one[30:])),
             ["frame at 352 record 2 (offset 198): does not decode"]),
            (with_payload(good, 352, block(records[30:])), ["frame at 352 record 0 (offset 72)", "not complete"]),
            (with_payload(good, 352, block(float_record)),
             ["frame at 352 record 0 (offset 72): value of type 3; the store holds markers (10) and type 253 only"]),
            (with_payload(good, 352, block(records[:50] + bytes([records[50] ^ 1]) + records[51:])),
             ["frame at 352 record 0 (offset 72): does not decode: marker payload record: CRC-16"]),
            (with_payload(good, 8544, one[:-3]), ["frame at 8544 record 0 (offset 64): does not decode"]),
        ]
        for data, words in cases:
            with self.subTest(words=words):
                self.assert_fails(data, words)

    def test_header_crc_of_a_no_mean_frame(self):
        data = bytearray(database(CHAIN))
        data[8544 + 60] ^= 1
        self.assert_fails(bytes(data), ["frame at 8544: header CRC"])
        data[8544 + 60:8544 + 64] = bytes(4)
        self.assert_fails(bytes(data), ["frame at 8544: header CRC 00000000, computed"])

    def test_utf8_frame_text_must_be_utf8(self):
        data = database("frame position 352 number 1 next 0 variant 0 utf8 1\nmarker channel 5 time %d info %%CE%%A9\n"
                        % T0)
        start = 352 + 64 + 31
        size = struct.unpack_from("<I", data, start + 2)[0]
        record = bytearray(data[start:start + size])
        at = record.index(b"\xce\xa9")
        record[at + 1] = 0x28
        record[0:2] = struct.pack("<H", payload_records.record_crc(bytes(record[2:])))
        self.assert_fails(data[:start] + bytes(record) + data[start + size:], ["frame at 352 record 0", "no UTF-8"])

    def test_value_lines_keep_the_delta_chain_across_blocks(self):
        description = ["frame position 352 number 1 next 0 variant 1 utf8 0"]
        for save in range(3):
            if save:
                description.append("block")
            description += ["marker channel %d time %d info s%d" % (5 + save % 2, T0 + (save * 2 + i) * MS, save)
                            for i in range(2)]
        data = database("\n".join(description) + "\n")
        lines = self.assert_passes(data)
        blocks = [line for line in lines if line.startswith("nomeanblock ")]
        self.assertEqual([line.split(" ", 5)[5] for line in blocks][1:],
                         ["length 77 values 2 first delta", "length 77 values 2 first delta"])
        # The second block's first record is a delta against the last of the first block: a
        # new channel and the time as a millisecond difference.
        second = int(blocks[1].split()[4]) + 8
        self.assertEqual(data[352 + second:352 + second + 11], b"\x05" + struct.pack("<qH", 6, 1))
        times = [int(line.split()[7]) for line in lines if line.startswith("nomean 352 ")]
        self.assertEqual(times, [T0 + i * MS for i in range(6)])

    def test_description_faults(self):
        frame = "frame position 352 number 1 next 0 variant 0 utf8 0\n"
        cases = [
            (frame + "block\n", "error: line 2: block in a frame of variant 0"),
            ("marker channel 5 time 1\n", "error: line 1: marker before the first frame"),
            (frame + "marker channel 5 time 1 colour 2\n", "error: line 2: words: unknown ['colour']"),
            (frame + "value channel 5 time 1 info a\n", "error: line 2: words: unknown ['info']"),
            (frame + "marker channel 5\n", "error: line 2: words: unknown [], missing ['time']"),
            (frame + "marker channel 5 time 1 version 1 layout 1\n", "error: line 2: a marker of version 1 holds"),
            (frame + "marker channel 5 time 1 version 2 groups 1\n", "error: line 2: a marker of version 2 holds"),
            (frame + "marker channel 5 time 1 version 4\n", "error: line 2: marker version 4"),
            (frame + "marker channel 5 time 1 info %ff\n", "error: line 2:"),
            (frame + "value channel 5 time 1 zone 128\n", "error: line 2: zone 128 outside -128..127"),
            (frame + "value channel 5 time 1 state -1\n", "error: line 2: state -1 outside"),
            ("frame position 352 number 1 next 0 variant 2 utf8 0\n", "error: line 1: variant 2"),
            ("frame position 360 number 1 next 0 variant 0 utf8 0\n", "error: line 1: position 360"),
            ("frame position 352 number 1 next 0 variant 0 utf8 0 max 128\nmarker channel 5 time 1 info "
             + "%41" * 100 + "\n", "error: frame at 352: used size"),
        ]
        for description, words in cases:
            with self.subTest(words=words):
                code, lines = run("nomeanframes.py", "build", stdin=description)
                self.assertEqual(code, 1, lines)
                self.assertTrue(lines[-1].startswith(words), lines)

    def test_build_prints_whole_frames(self):
        code, lines = run("nomeanframes.py", "build", stdin=CHAIN)
        self.assertEqual(code, 0, lines)
        frames = {int(line.split()[1]): bytes.fromhex(line.split()[2]) for line in lines if line.startswith("frame ")}
        data = database(CHAIN)
        for position, frame in frames.items():
            self.assertEqual(data[position:position + len(frame)], frame)
            fields = HEADER.unpack_from(frame)
            self.assertEqual((fields[1], fields[10], fields[11]), (8, MARKER, 0))
            self.assertEqual(fields[12], crc32(frame[:60] + bytes(4)))


if __name__ == "__main__":
    unittest.main()
