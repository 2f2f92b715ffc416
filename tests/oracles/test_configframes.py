#!/usr/bin/env python3
"""Self-test of configframes.py and the record reading it relies on.

Run: python3 tests/oracles/test_configframes.py
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import config_record  # noqa: E402

FRAME_HEADER = struct.Struct("<BBhB3xIiq28sIII")
MARKER = 0x96696996


def run(script, *args, stdin=""):
    done = subprocess.run([sys.executable, os.path.join(HERE, script)] + list(args), input=stdin,
                          stdout=subprocess.PIPE, universal_newlines=True)
    return done.returncode, done.stdout.splitlines()


def fields(lines):
    return dict(line.split("=", 1) for line in lines)


def crc32(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def read_records(data, utf8):
    """The field lines of the records back to back in data."""
    found = []
    while data:
        lines = config_record.parse_channel(data, utf8)
        found.append(lines)
        data = data[int(fields(lines)["size"]):]
    return found


class ConfigFramesTest(unittest.TestCase):
    def build(self, description):
        code, lines = run("configframes.py", "build", stdin=description)
        self.assertEqual(code, 0, lines)
        frames = {}
        records = {}
        for line in lines:
            words = line.split(" ")
            if words[0] == "frame":
                frames[int(words[1])] = bytes.fromhex(words[2])
            else:
                self.assertEqual(words[0], "record", line)
                records.setdefault(int(words[1]), []).append(words[3:])
        return frames, records

    def check_frame(self, frame, number, nxt, utf8, packed, maxsize, full, count):
        """The frame's header; returns its records' field lines."""
        (variant, ftype, found_number, found_full, found_max, used, found_next, specific, marker, payload_crc,
         header_crc) = FRAME_HEADER.unpack_from(frame)
        self.assertEqual((variant, ftype, found_number, found_full, found_max, found_next, marker, payload_crc),
                         (0, 5, number, full, maxsize, nxt, MARKER, 0))
        self.assertEqual(header_crc, crc32(frame[:60] + bytes(4)))
        self.assertEqual(specific, bytes(8) + bytes([utf8, packed]) + bytes(18))
        self.assertEqual(len(frame), maxsize)
        self.assertEqual(frame[used:], bytes(maxsize - used))
        payload = frame[64:used]
        if packed:
            length = struct.unpack_from("<I", payload)[0]
            payload = zlib.decompress(payload[4:])
            self.assertEqual(len(payload), length)
        records = read_records(payload, bool(utf8))
        self.assertEqual(len(records), count)
        return records

    def test_frames_hold_the_described_records(self):
        cases = [
            # (frame words, channel lines, (number, next, utf8, packed, max, full))
            ("position 352 number 0 next 0 utf8 0 packed 0 max 8128", ["channel 13 id 17", "channel 13 id 18"],
             (0, 0, 0, 0, 8128, 0)),
            ("position 8480 number 1 next 352 utf8 1 packed 0 max 1024", ["channel 13 id 17 name \u03a9"],
             (1, 352, 1, 0, 1024, 0)),
            ("position 4096 number 2 next 0 utf8 0 packed 1 max 800 full 1",
             ["channel 13 id 1", "channel 13 id 2", "channel 13 id 3"], (2, 0, 0, 1, 800, 1)),
            ("position 352 number 0 next 0 utf8 0 packed 0 max 2000",
             ["channel 9 id 5 time 1400000000000000777", "channel 14 id 6"], (0, 0, 0, 0, 2000, 0)),
            ("position 352 number -1 next 0 utf8 1 packed 1 max 512", [], (-1, 0, 1, 1, 512, 0)),
        ]
        for words, channels, header in cases:
            with self.subTest(words=words):
                position = int(words.split()[1])
                frames, expected = self.build("version 22\nframe %s\n%s\n" % (words, "\n".join(channels)))
                self.assertEqual(list(frames), [position])
                records = self.check_frame(frames[position], *header, count=len(channels))
                for index, (record, reader) in enumerate(zip(records, expected.get(position, []))):
                    read = fields(record)
                    held = fields(reader)
                    self.assertEqual(read["crc"], "ok")
                    version = int(channels[index].split()[1])
                    self.assertEqual(int(read["version"]), version)
                    self.assertEqual(int(held["version"]), min(version, 13))
                    self.assertEqual(held["id"], channels[index].split()[3])
                    # What a reader holds equals the record's fields, but for the version it lowers.
                    self.assertEqual({k: v for k, v in read.items() if k not in ("crc", "size", "consumed", "version")},
                                     {k: v for k, v in held.items() if k != "version"})

    def test_texts_by_frame_encoding(self):
        description = ("frame position 352 number 0 next 0 utf8 %d packed 0 max 1024\n"
                       "channel 13 id 3 time 5 name K%%C3%%A4nal%%20%%25%%20\u03a9 description a%%20b\n")
        cases = [
            # (utf8, stored name, stored description)
            (0, b"K\xe4nal % ?", b"a b"),
            (1, "K\u00e4nal % \u03a9".encode("utf-8"), b"a b"),
        ]
        for utf8, name, description_text in cases:
            with self.subTest(utf8=utf8):
                frames, expected = self.build(description % utf8)
                record = frames[352][64:]
                self.assertEqual(record[138:142 + len(name)], struct.pack("<I", len(name)) + name)
                start = 142 + len(name) + 4 + len("\u00b0C".encode("utf-8" if utf8 else "cp1252"))
                self.assertEqual(record[start:start + 4 + len(description_text)],
                                 struct.pack("<I", len(description_text)) + description_text)
                held = fields(expected[352][0])
                self.assertEqual(held["name"], name.decode("utf-8" if utf8 else "cp1252").encode("utf-8").hex())
                self.assertEqual(held["changetime"][:16], struct.pack("<q", 5).hex())

    def test_description_faults(self):
        frame = "frame position 352 number 0 next 0 utf8 0 packed 0 max 1024\n"
        cases = [
            (frame + "channel 13\nchannel 13\nchannel 13\n", "error: frame at 352: used size"),
            ("channel 13\n", "error: line 1: channel before the first frame"),
            ("frame position 352 number 0 next 0 utf8 2 packed 0 max 1024\n", "error: line 1: utf8 2"),
            ("frame position 360 number 0 next 0 utf8 0 packed 0 max 1024\n", "error: line 1: position 360"),
            ("frame position 352 number 0 utf8 0 packed 0 max 1024\n", "error: line 1: frame words"),
            ("frame position 352 number 40000 next 0 utf8 0 packed 0 max 1024\n", "error: line 1: number 40000"),
            ("frame position 352 number 0 next 0 utf8 0 packed 0 max 63\n", "error: line 1: max 63"),
            ("frame position 352 number 0 next %d utf8 0 packed 0 max 64\n" % (1 << 63), "error: line 1: next"),
            (frame + "channel 13 colour 5\n", "error: line 2: unknown channel word"),
            (frame + "channel 13 name\n", "error: line 2: 'name' lacks its value"),
            (frame + "channel 13 name %ff\n", "error: line 2:"),
            ("version 19\n", "error: line 1: unknown line"),
        ]
        for description, words in cases:
            with self.subTest(words=words):
                code, lines = run("configframes.py", "build", stdin=description)
                self.assertEqual(code, 1, lines)
                self.assertTrue(lines[-1].startswith(words), lines)

    def write_file(self, description):
        handle, path = tempfile.mkstemp(suffix=".hds")
        os.close(handle)
        self.addCleanup(os.unlink, path)
        code, lines = run("configframes.py", "file", path, stdin=description)
        with open(path, "rb") as f:
            return code, lines, f.read()

    def test_files_pass_the_checker(self):
        chain = [
            "frame position 352 number 0 next 1344 utf8 0 packed 1 max 800 full 1",
            "channel 13 id 1\nchannel 13 id 2\nchannel 9 id 3",
            "frame position 1344 number 1 next 2432 utf8 1 packed 0 max 1024",
            "channel 13 id 1 time 1400000000000000099 name \u03a9mega",
            "frame position 2432 number 2 next 0 utf8 0 packed 0 max 8128",
            "channel 9 id 4 name K%C3%A4nal",
        ]
        code, lines, data = self.write_file("version 21\n" + "\n".join(chain) + "\n")
        self.assertEqual(code, 0, lines)
        self.assertEqual(data[:32], b"KeldrunTech.S/WAHDB V2.1 DSR 100")
        self.assertEqual(len(data), 2432 + 8128)
        code, lines = run("hdbcheck.py", self.file_path(data), "--format", "21")
        self.assertEqual((code, lines[-1]), (0, "ok"), lines)
        # Align frames fill the room between the frames.
        self.assertIn("frame 1152 type 255 number 0 full 0 max 192 used 0 next 0", lines)
        self.assertIn("frame 2368 type 255 number 0 full 0 max 64 used 0 next 0", lines)
        self.assertIn("pointer FirstConfigLogPosition 352 type 5 chain 3", lines)
        configs = [line.split(" ")[:3] for line in lines if line.startswith("config ")]
        self.assertEqual(configs, [["config", "352", "0"], ["config", "352", "1"], ["config", "352", "2"],
                                   ["config", "1344", "0"], ["config", "2432", "0"]])
        names = [fields(line.split(" ")[3:])["name"] for line in lines if line.startswith("config ")]
        self.assertEqual(names[3], "\u03a9mega".encode("utf-8").hex())
        self.assertEqual(names[4], "K\u00e4nal".encode("utf-8").hex())

    def file_path(self, data):
        handle, path = tempfile.mkstemp(suffix=".hds")
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        self.addCleanup(os.unlink, path)
        return path

    def test_looping_chain_is_refused_by_the_checker(self):
        description = ("version 23\n"
                       "frame position 352 number 0 next 1376 utf8 0 packed 0 max 1024\nchannel 13 id 1\n"
                       "frame position 1376 number 1 next 352 utf8 0 packed 0 max 1024\nchannel 13 id 2\n")
        code, lines, data = self.write_file(description)
        self.assertEqual(code, 0, lines)
        code, lines = run("hdbcheck.py", self.file_path(data))
        self.assertEqual(code, 1, lines)
        self.assertEqual(lines[-1], "error: header FirstConfigLogPosition 352: the chain loops back to 352")

    def test_frame_placement(self):
        # The frame before ends at 1352: the next frame starts at 1360 or leaves room for an align frame.
        cases = [(1360, None), (1424, "frame 1360 type 255 number 0 full 0 max 64 used 0 next 0"),
                 (1376, "error"), (1344, "error")]
        for position, found in cases:
            with self.subTest(position=position):
                description = ("frame position 352 number 0 next %d utf8 0 packed 0 max 1000\n"
                               "frame position %d number 1 next 0 utf8 0 packed 0 max 512\n" % (position, position))
                code, lines, data = self.write_file(description)
                if found == "error":
                    self.assertEqual(code, 1, lines)
                    self.assertIn("error: frame at %d:" % position, lines[-1])
                    self.assertEqual(data, b"")
                    continue
                self.assertEqual(code, 0, lines)
                code, lines = run("hdbcheck.py", self.file_path(data))
                self.assertEqual((code, lines[-1]), (0, "ok"), lines)
                self.assertIn("pointer FirstConfigLogPosition 352 type 5 chain 2", lines)
                if found:
                    self.assertIn(found, lines)

    def test_reading_every_record_version(self):
        # The reader's defaults for the fields a version lacks; "version" and "valuetype" as stored.
        for version in range(1, 15):
            for utf8 in (False, True):
                with self.subTest(version=version, utf8=utf8):
                    record = config_record.channel_record(version, utf8)
                    read = fields(config_record.parse_channel(record, utf8))
                    held = fields(config_record.channel_expected(version, utf8))
                    stored = struct.unpack_from("<I", record, 14)[0], struct.unpack_from("<H", record, 64)[0]
                    self.assertEqual((int(read["version"]), int(read["valuetype"])), stored)
                    self.assertEqual((read["crc"], int(read["size"])), ("ok", len(record)))
                    self.assertEqual(int(read["consumed"]), len(record) - (12 if version > 13 else 0))
                    for key in ("version", "valuetype"):
                        del read[key], held[key]
                    self.assertEqual({k: v for k, v in read.items() if k not in ("crc", "size", "consumed")}, held)

    def test_records_cut_short_are_refused(self):
        record = config_record.channel_record(13, True)
        cases = [
            (record[:33], "33 bytes, fewer than a record head of 34"),
            (record[:-1], "size %d outside 34..%d" % (len(record), len(record) - 1)),
            (record[:2] + struct.pack("<I", 40) + record[6:], "needs"),
        ]
        for data, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(config_record.RecordError) as raised:
                    config_record.parse_channel(data, True)
                self.assertIn(words, str(raised.exception))

    def test_general_number_text(self):
        cases = config_record.DEFAULT_VALUES + [
            (0.0, "0"), (100.0, "100"), (1e15, "1E15"), (999999999999999.0, "999999999999999"),
            (1e-5, "1E-5"), (-2.5e-7, "-2.5E-7"), (123456789012345678.0, "1.23456789012346E17"),
            (float("inf"), "INF"), (float("-inf"), "-INF"), (float("nan"), "NAN"),
        ]
        for number, text in cases:
            with self.subTest(number=number):
                self.assertEqual(config_record.float_text(number), text)


if __name__ == "__main__":
    unittest.main()
