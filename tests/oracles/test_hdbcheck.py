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
sys.path.insert(0, HERE)

import config_record  # noqa: E402
import configframes  # noqa: E402
import crc  # noqa: E402
import dirfiles  # noqa: E402
import nomeanframes  # noqa: E402
import valueblocks  # noqa: E402

SIGNATURE = b"KeldrunTech.S/WAHDB V2.%d DSR 235"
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
    "MeanPrecision0": (131, "B"),
    "CleanlyClosedCompanion": (134, "B"),
    "MeanPrecision1": (135, "B"),
}


def crc32(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def frame_header(ftype, maxsize, used, number=0, nxt=0, byte40=0, payload_crc=0, channel=0, full=0, variant=0,
                 fields=None):
    """fields: {frame offset: bytes} placed over the type-specific bytes."""
    specific = bytearray(28)
    specific[40 - 24] = byte40
    struct.pack_into("<q", specific, 32 - 24, channel)
    for offset, value in (fields or {}).items():
        specific[offset - 24:offset - 24 + len(value)] = value
    raw = FRAME_HEADER.pack(variant, ftype, number, full, maxsize, used, nxt, bytes(specific), MARKER, payload_crc, 0)
    return raw[:60] + struct.pack("<I", crc32(raw[:60] + b"\0" * 4))


def dir_entry(position, number=0, channel=None, begin=1000, end=2000, open_end=None, tail=b"\0" * 5):
    """A 40-byte directory entry; open end 1 on frame 0 unless given."""
    if channel is None:
        channel = VALUE_CHANNEL
    if open_end is None:
        open_end = 1 if number == 0 else 0
    return struct.pack("<qqqqhB", channel, begin, end, position, number, open_end) + tail


VALUE_CHANNEL = 1001
# A packed record of a marker value (code 4: state, time, type 10), then bytes of its payload record.
MARKER_RECORD = "records 04" + "0001000000000000" + "0000000000000000" + "00000080" + "0a" + "abcdef"


class HdbFile:
    """A signature, a header frame (without header: none, as in a value or
    mean file of a part) and frames with 16 bytes of room behind their
    payloads, each at a multiple of 16; value frames (type 3) carry the
    channel id VALUE_CHANNEL unless given another."""

    def __init__(self, version=21, header=True):
        self.version = version
        self.header = header
        self.fields = {"CleanlyClosed": 1}
        # [position, type, number, next, byte40, payload, channel, header], header: frame_header's
        # keyword arguments beyond those before it
        self.frames = []
        self.end = 352 if header else 32
        self.tail = 0

    def add(self, ftype, number=0, byte40=0, payload=b"", channel=None, **header):
        position = self.end
        if channel is None:
            channel = VALUE_CHANNEL if ftype == 3 else 0
        self.frames.append([position, ftype, number, 0, byte40, payload, channel, header])
        self.end += header.get("maxsize") or self.frame_size(payload)
        return position

    def add_mean_dir(self, mclass):
        """An empty mean directory frame of capacity 1, its maximum size the used size rounded up to 16."""
        payload = bytes(40)
        return self.add(7, byte40=mclass, payload=payload, maxsize=112, payload_crc=crc32(payload),
                        fields={32: struct.pack("<ii", 1, 0)})

    def frame(self, position):
        return next(frame for frame in self.frames if frame[0] == position)

    def add_dir(self, capacity, entries=(), number=0):
        """A frame-directory frame of that capacity holding the entries."""
        position = self.add(4, number=number, payload=b"\0" * (capacity * 40))
        self.set_entries(position, entries)
        return position

    def set_entries(self, position, entries):
        frame = self.frame(position)
        capacity = len(frame[5]) // 40
        payload = b"".join(entries) + b"\0" * ((capacity - len(entries)) * 40)
        frame[5] = payload
        frame[7] = {"payload_crc": crc32(payload), "full": int(len(entries) == capacity),
                    "fields": {32: struct.pack("<ii", capacity, len(entries))}}

    @staticmethod
    def frame_size(payload):
        return 64 + (len(payload) + 31) // 16 * 16

    def link(self, source, target):
        for frame in self.frames:
            if frame[0] == source:
                frame[3] = target

    def build(self):
        payload = bytearray(256)
        for name, value in self.fields.items():
            offset, code = HEADER_FIELDS[name]
            struct.pack_into("<" + code, payload, offset, value)
        data = bytearray(SIGNATURE % (self.version - 20))
        if self.header:
            data += frame_header(1, 320, 320, payload_crc=crc32(bytes(payload))) + payload
        for position, ftype, number, nxt, byte40, content, channel, header in self.frames:
            # Zero bytes up to a frame placed further on (end moved ahead by hand).
            assert len(data) <= position
            data += bytes(position - len(data))
            used = 0 if ftype == 255 else 64 + len(content)
            header = dict(header)
            size = header.pop("maxsize", None) or self.frame_size(content)
            data += frame_header(ftype, size, used, number, nxt, byte40, channel=channel, **header)
            data += content + b"\0" * (size - 64 - len(content))
        return bytes(data) + b"\0" * self.tail


def values(count, start=400 * 10**15, vtype=3):
    """Value lines of the frame's channel, 1.5 ms apart: floats, or integers with vtype 2."""
    lines = []
    for i in range(count):
        payload = "%08x" % (0x40000000 + i * 3) if vtype == 3 else str(i * 1000 - 7)
        lines.append(valueblocks.value_line(start + i * 1500000, vtype, payload, channel=VALUE_CHANNEL))
    return lines


def value_blocks(version, *blocks):
    """The bytes of each block: blocks given as (block words, description lines)."""
    lines = ["version %d" % version, "channel %d" % VALUE_CHANNEL]
    for words, items in blocks:
        lines += ["block " + words] + items
    version, channel, parsed = valueblocks.parse(lines)
    builder = valueblocks.Builder(version, channel)
    return [builder.block(block) for block in parsed]


def with_crc(block):
    """The block with its CRC field computed again."""
    block = bytearray(block)
    block[0:2] = b"\0\0"
    return struct.pack("<H", crc.crc16(block)) + bytes(block[2:])


def value_file(version, payload, channel=VALUE_CHANNEL, open_byte=1):
    """A file with one frame before the value frame; returns (file, value frame position)."""
    f = HdbFile(version)
    f.add(255)
    position = f.add(3, byte40=open_byte, payload=payload, channel=channel)
    return f, position


def index_file():
    """A clean file, as the index file of a three-file part is, whose header
    names a frame of each chain the index file keeps, behind an align frame."""
    f = HdbFile()
    f.add(255)
    f.fields["FirstValueDirPosition"] = f.add_dir(2)
    f.fields["ValueDirCount"] = 1
    f.fields["FirstMeanDirPosition0"] = f.add_mean_dir(0)
    f.fields["MeanDirCount0"] = 1
    f.fields["FirstMeanDirPosition1"] = f.add_mean_dir(1)
    f.fields["MeanDirCount1"] = 1
    f.fields["FirstConfigLogPosition"] = f.add(5)
    return f


def complete():
    """A clean file whose header names a frame of each kind of chain; the
    directory names the value frame, the last frame."""
    f = index_file()
    f.fields["FirstNoMeanPosition"] = f.add(8, number=1)
    f.fields["UserConfigPosition"] = f.add(9)
    f.set_entries(f.fields["FirstValueDirPosition"], [dir_entry(f.add(3))])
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


CHANNEL_B = 2002


def indexed():
    """A clean file whose value directory, two linked frames, names three value frames: frames 0
    and 1 of a slice of VALUE_CHANNEL and frame 0 of a slice of CHANNEL_B. Returns (file, directory
    frame positions, value frame positions)."""
    f = HdbFile()
    f.add(255)
    frames = [f.add(3), f.add(3, number=1), f.add(3, channel=CHANNEL_B, byte40=0)]
    first = f.add_dir(2, [dir_entry(frames[0], end=5000), dir_entry(frames[1], number=1, end=3000)])
    second = f.add_dir(3, [dir_entry(frames[2], channel=CHANNEL_B, begin=7000, end=7001, open_end=0)], number=1)
    f.link(first, second)
    f.fields["FirstValueDirPosition"] = first
    f.fields["ValueDirCount"] = 2
    return f, [first, second], frames


def with_header(data, position, offset, value):
    """The file with bytes of the frame header at position replaced, its header CRC made right."""
    data = bytearray(data)
    data[position + offset:position + offset + len(value)] = value
    data[position + 60:position + 64] = struct.pack("<I", crc32(bytes(data[position:position + 60]) + bytes(4)))
    return bytes(data)


def with_record(data, start, offset, value, fix_crc=True):
    """The file with bytes of the record at start replaced, its CRC-16 made right unless not asked."""
    data = bytearray(data)
    data[start + offset:start + offset + len(value)] = value
    if fix_crc:
        size = struct.unpack_from("<I", data, start + 2)[0]
        data[start:start + 2] = struct.pack("<H", config_record.record_crc(bytes(data[start + 2:start + size])))
    return bytes(data)


# A configuration-log chain: per frame its header words and channel lines.
CONFIG_CHAIN = [
    ("utf8 0 packed 0 max 1440",
     ["channel 13 id 5 name K%C3%A4nal%20\u03a9", "channel 9 id 6", "channel 14 id 7"]),
    ("utf8 1 packed 0 max 512", ["channel 13 id 5 time 1400000000000000099 name K%C3%A4nal%20\u03a9"]),
    ("utf8 0 packed 1 max 1024 full 1", ["channel 13 id 8", "channel 13 id 9", "channel 9 id 10"]),
]


def config_chain():
    """The chain of CONFIG_CHAIN as a database made by configframes.py: (file, frames)."""
    lines = ["version 23"]
    position = 352
    for number, (words, channels) in enumerate(CONFIG_CHAIN):
        size = int(words.split("max ")[1].split()[0])
        following = 0 if number + 1 == len(CONFIG_CHAIN) else position + size
        lines += ["frame position %d number %d next %d %s" % (position, number, following, words)] + channels
        position += size
    version, frames = configframes.parse(lines)
    return configframes.database(version, frames), frames


def record_starts(frame):
    """File offsets of the records of an unpacked frame."""
    starts = [frame.position + 64]
    for version, overrides in frame.records[:-1]:
        starts.append(starts[-1] + len(config_record.channel_record(version, bool(frame.utf8), overrides)))
    return starts


def assert_refused(test, code, lines, words):
    """The checker's exit code and lines say "error:" with each of the words in its last line."""
    test.assertEqual(code, 1, "\n".join(lines))
    test.assertTrue(lines[-1].startswith("error: "), lines[-1])
    for word in words:
        test.assertIn(word, lines[-1])
    return lines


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
        return assert_refused(self, *self.run_checker(data, *options, suffix=suffix), words)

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
        second = f.add_dir(2, number=1)
        f.link(f.fields["FirstValueDirPosition"], second)
        self.assert_fails(f.build(), ["ValueDirCount 1", "holds 2"])
        f.fields["ValueDirCount"] = 2
        self.assertIn("count ValueDirCount 2", self.assert_passes(f.build()))

    def test_no_mean_position_of_an_index_file_lies_in_the_mean_file(self):
        f = index_file()
        f.fields["FirstNoMeanPosition"] = 4096
        lines = self.assert_passes(f.build(), suffix=".hdi")
        self.assertIn("pointer FirstNoMeanPosition 4096 elsewhere", lines)
        self.assert_fails(f.build(), ["header FirstNoMeanPosition 4096"], suffix=".hdp")

    def test_value_frames_pass_and_hand_on_their_values(self):
        cases = [
            # (version, options, blocks, blocks whose values are skipped)
            (20, [], [("", values(5)), ("", values(3, vtype=2))], []),
            (21, [], [("packed", values(4)), ("packed continued", values(3, start=401 * 10**15))], []),
            (22, ["--compressed"], [("packed zlib", values(40)), ("packed continued", values(2, vtype=2))], []),
            (23, [], [("packed", values(2)), ("packed continued", values(30, vtype=2))], []),
            (23, [], [("packed", values(2) + [MARKER_RECORD]), ("packed continued", values(3)), ("packed", values(2))],
             [0, 1]),
        ]
        for version, options, blocks, skipped in cases:
            with self.subTest(version=version, blocks=[words for words, _ in blocks]):
                f, position = value_file(version, b"".join(value_blocks(version, *blocks)))
                lines = self.assert_passes(f.build(), "--values", *options)
                for index, (_, items) in enumerate(blocks):
                    found = [line.split(" ", 3)[3] for line in lines
                             if line.startswith("value %d %d " % (position, index))]
                    block_line = [line for line in lines if line.startswith("block %d %d " % (position, index))]
                    self.assertEqual(len(block_line), 1, lines)
                    if index in skipped:
                        self.assertIn("values skipped", block_line[0])
                        self.assertEqual(found, [])
                    else:
                        self.assertEqual(found, [item[len("value "):] for item in items])
                count = sum(len(items) for index, (_, items) in enumerate(blocks) if index not in skipped)
                self.assertIn("valueframe %d channel %d open 1 blocks %d values %d" %
                              (position, VALUE_CHANNEL, len(blocks), count), lines)

    def test_block_forms_by_version(self):
        # 255 bytes of records take the short form at version 23, 256 the long form. Fillers:
        # "4f01" repeats the value at the same time (code 15, kind 1, float unchanged), "600100"
        # follows it by 1 us (code 32, float unchanged).
        head = values(1)
        size = len(value_blocks(23, ("packed", head))[0]) - 4
        for length, form in ((255, "short"), (256, "long")):
            with self.subTest(form=form):
                odd = (length - size) % 2
                items = head + ["records " + "600100" * odd + "4f01" * ((length - size - 3 * odd) // 2)]
                block = value_blocks(23, ("packed", items))[0]
                self.assertEqual(len(block), length + (4 if form == "short" else 8))
                f, position = value_file(23, block)
                lines = self.assert_passes(f.build())
                self.assertIn("block %d 0 offset 64 %s flags 02 length %d data %d values %d" %
                              (position, form, length, length, 1 + odd + (length - size - 3 * odd) // 2), lines)

    def test_value_block_faults_name_frame_and_block(self):
        def flip_crc(blocks):
            blocks[1] = bytes([blocks[1][0] ^ 0x01]) + blocks[1][1:]

        def past_used(blocks):
            block = bytearray(blocks[1])
            struct.pack_into("<I", block, 4, struct.unpack_from("<I", block, 4)[0] + 1)
            blocks[1] = with_crc(block)

        def gap(blocks):
            blocks.append(b"\0" * 16)

        def cut_header(blocks):
            blocks.append(b"\x01\x02\x03")

        def short_records(blocks):
            block = bytearray(blocks[1][:-1])
            struct.pack_into("<I", block, 4, len(block) - 8)
            blocks[1] = with_crc(block)

        def empty(blocks):
            blocks.append(with_crc(struct.pack("<HBBI", 0, 2 | 4, 0, 0)))

        def unknown_flag(blocks):
            block = bytearray(blocks[1])
            block[2] |= 0x10
            blocks[1] = with_crc(block)

        two = [("packed", values(3)), ("packed continued", values(3, start=401 * 10**15))]
        cases = [
            # (version, blocks, change, options, block index, words)
            (21, two, flip_crc, [], 1, ["CRC"]),
            (21, two, past_used, [], 1, ["runs past the used size by 1"]),
            (21, two, gap, [], 2, ["16 zero bytes before the used size"]),
            (21, two, cut_header, [], 2, ["header cut short"]),
            (21, two, short_records, [], 1, ["records do not decode", "short"]),
            (21, two, empty, [], 2, ["empty block"]),
            (21, two, unknown_flag, [], 1, ["unknown flags 10"]),
            (22, [("packed short", values(2))], None, [], 0, ["short form at format version 22"]),
            (23, [("packed long", values(2))], None, [], 0, ["long form for"]),
            (21, [("packed continued", values(2))], None, [], 0, ["VB_CONTINUED on the frame's first block"]),
            (20, [("packed", values(2))], None, [], 0, ["VB_PACKED at format version 20"]),
            (20, [("", values(2)), ("continued", values(2))], None, [], 1, ["VB_CONTINUED at format version 20"]),
            (22, [("", values(2))], None, [], 0, ["VB_PACKED missing at format version 22"]),
            (21, [("packed lzo", values(20))], None, [], 0, ["VB_LZO"]),
            (21, [("packed zlib", values(20))], None, [], 0, ["VB_ZLIB", "--compressed"]),
            (21, [("packed zlib", values(2))], None, ["--compressed"], 0, ["packing keeps only sections smaller"]),
            (20, [("", values(2) + ["records 4009" + "00" * 12])], None, [], 0, ["records do not decode", "type 9"]),
        ]
        for version, blocks, change, options, index, words in cases:
            with self.subTest(version=version, words=words):
                parts = value_blocks(version, *blocks)
                if change is not None:
                    change(parts)
                f, position = value_file(version, b"".join(parts))
                offset = 64 + sum(len(part) for part in parts[:index])
                self.assert_fails(f.build(), ["frame at %d block %d (offset %d)" % (position, index, offset)] + words,
                                  *options)

    def test_blocks_written_before_a_format_raise(self):
        # A frame of a file raised from format 20 to 21: flag-byte blocks, then packed ones.
        raised = [("", values(2)), ("", values(2)), ("packed", values(3)), ("packed continued", values(2))]
        f, position = value_file(21, b"".join(value_blocks(21, *raised)))
        self.assert_fails(f.build(), ["frame at %d block 0" % position, "VB_PACKED missing at format version 21"])
        lines = self.assert_passes(f.build(), "--raised-from", "20", "--values")
        self.assertIn("valueframe %d channel %d open 1 blocks 4 values 9" % (position, VALUE_CHANNEL), lines)
        # Once a block follows the raised format only, the older form is refused.
        back = [("packed", values(3)), ("", values(2))]
        f, position = value_file(21, b"".join(value_blocks(21, *back)))
        self.assert_fails(f.build(), ["frame at %d block 1" % position, "VB_PACKED missing at format version 21"],
                          "--raised-from", "20")
        # The short form of format 23 after long-form blocks of format 22.
        short = [("packed long", values(2)), ("packed continued", values(1))]
        f, position = value_file(23, b"".join(value_blocks(23, *short)))
        self.assert_fails(f.build(), ["frame at %d block 0" % position, "long form for"])
        self.assert_passes(f.build(), "--raised-from", "22")

    def test_value_frame_header_faults(self):
        payload = b"".join(value_blocks(21, ("packed", values(2))))
        cases = [
            ({"channel": 0}, "channel id 0"),
            ({"open_byte": 2}, "open byte 2"),
        ]
        for change, words in cases:
            with self.subTest(words=words):
                f, position = value_file(21, payload, **change)
                self.assert_fails(f.build(), ["frame at %d" % position, words])
        f, position = value_file(21, payload, open_byte=0)
        self.assertIn("valueframe %d channel %d open 0 blocks 1 values 2" % (position, VALUE_CHANNEL),
                      self.assert_passes(f.build()))
        data = bytearray(f.build())
        data[position + 41] = 1
        data[position + 60:position + 64] = struct.pack("<I", crc32(bytes(data[position:position + 60]) + bytes(4)))
        self.assert_fails(bytes(data), ["frame at %d" % position, "type-specific bytes"])

    def test_skipped_block_keeps_its_crc_checked(self):
        parts = value_blocks(21, ("packed", values(2) + [MARKER_RECORD]), ("packed continued", values(1)))
        parts[0] = bytes([parts[0][0] ^ 0x80]) + parts[0][1:]
        f, position = value_file(21, b"".join(parts))
        self.assert_fails(f.build(), ["frame at %d block 0" % position, "CRC"])


    def test_directory_entries_printed_in_chain_order(self):
        f, dirs, frames = indexed()
        lines = self.assert_passes(f.build())
        self.assertIn("dirframe %d number 0 capacity 2 count 2" % dirs[0], lines)
        self.assertIn("dirframe %d number 1 capacity 3 count 1" % dirs[1], lines)
        self.assertIn("count ValueDirCount 2", lines)
        self.assertEqual([line for line in lines if line.startswith("direntry ")], [
            "direntry %d 0 channel %d number 0 position %d begin 1000 end 5000 open 1" %
            (dirs[0], VALUE_CHANNEL, frames[0]),
            "direntry %d 1 channel %d number 1 position %d begin 1000 end 3000 open 0" %
            (dirs[0], VALUE_CHANNEL, frames[1]),
            "direntry %d 0 channel %d number 0 position %d begin 7000 end 7001 open 0" %
            (dirs[1], CHANNEL_B, frames[2]),
        ])

    def test_directory_frame_faults_name_frame_and_field(self):
        def header(index, key, value):
            def change(f, dirs, frames):
                f.frame(dirs[index])[7][key] = value
            return change

        def field(index, offset, value):
            def change(f, dirs, frames):
                f.frame(dirs[index])[7]["fields"][offset] = value
            return change

        def longer_payload(f, dirs, frames):
            frame = f.frame(dirs[1])
            frame[5] += bytes(16)
            frame[7]["payload_crc"] = crc32(frame[5])

        def past_count(f, dirs, frames):
            f.set_entries(dirs[1], [dir_entry(frames[2], channel=CHANNEL_B, open_end=0), dir_entry(frames[0])])
            f.frame(dirs[1])[7].update(full=0, fields={32: struct.pack("<ii", 3, 1)})

        def entry(**change):
            def apply(f, dirs, frames):
                f.set_entries(dirs[1], [dir_entry(frames[2], channel=CHANNEL_B, **dict({"open_end": 0}, **change))])
            return apply

        cases = [
            # (change, directory frame, words)
            (field(0, 32, struct.pack("<i", 0)), 0, ["directory capacity 0 outside 1..1048575"]),
            (field(0, 32, struct.pack("<i", 1 << 20)), 0, ["directory capacity 1048576"]),
            (field(0, 36, struct.pack("<i", -1)), 0, ["directory count -1 outside 0..capacity 2"]),
            (field(0, 36, struct.pack("<i", 3)), 0, ["directory count 3 outside 0..capacity 2"]),
            (field(1, 40, b"\x01"), 1, ["byte 40 (packed) 1"]),
            (field(1, 44, b"\x01"), 1, ["type-specific byte 44 is 1"]),
            (header(1, "variant", 1), 1, ["variant 1"]),
            (header(0, "full", 0), 0, ["full flag 0 with count 2 of capacity 2"]),
            (header(1, "full", 1), 1, ["full flag 1 with count 1 of capacity 3"]),
            (header(1, "payload_crc", 0), 1, ["payload CRC 00000000, computed"]),
            (longer_payload, 1, ["used size 200, expected 64 + capacity 3 x 40 = 184"]),
            (past_count, 1, ["entry 1: past the count 1, not 0"]),
            (entry(begin=7001), 1, ["entry 0: slice end 2000 not after its begin 7001"]),
            (entry(number=-1), 1, ["entry 0: frame number -1"]),
            (entry(open_end=2), 1, ["entry 0: open end 2"]),
            (entry(number=1, open_end=1), 1, ["entry 0: open end 1 with frame number 1"]),
            (entry(tail=b"\0\0\x01\0\0"), 1, ["entry 0: bytes 35-39 not 0"]),
        ]
        for change, index, words in cases:
            with self.subTest(words=words):
                f, dirs, frames = indexed()
                change(f, dirs, frames)
                self.assert_fails(f.build(), ["frame at %d" % dirs[index]] + words)

    def test_entries_name_each_value_frame_once(self):
        def entry(**change):
            def apply(f, dirs, frames):
                fields = dict(channel=CHANNEL_B, open_end=0)
                fields.update(change)
                position = fields.pop("position", frames[2])
                f.set_entries(dirs[1], [dir_entry(position if not callable(position) else position(f, frames),
                                                  **fields)])
            return apply

        cases = [
            # (change, words)
            (entry(position=lambda f, frames: frames[2] + 16), "position %d is no value frame"),
            (entry(position=lambda f, frames: 352), "position %d is no value frame"),
            (entry(channel=VALUE_CHANNEL), "channel %d, the value frame at %%d holds channel %d" %
             (VALUE_CHANNEL, CHANNEL_B)),
            (entry(number=1), "frame number 1, the value frame at %d has number 0"),
            (entry(position=lambda f, frames: frames[0], channel=VALUE_CHANNEL),
             "position %d, the value frame is named twice (also by frame at"),
        ]
        for change, words in cases:
            with self.subTest(words=words):
                f, dirs, frames = indexed()
                change(f, dirs, frames)
                position = struct.unpack_from("<q", f.frame(dirs[1])[5], 24)[0]
                words = words.replace("%d", str(position), 1)
                self.assert_fails(f.build(), ["frame at %d entry 0: %s" % (dirs[1], words)])
        # A value frame that no entry names: refused in a clean file only.
        f, dirs, frames = indexed()
        f.set_entries(dirs[1], [])
        self.assert_fails(f.build(), ["frame at %d: value frame named by no directory entry" % frames[2]])
        f.fields["CleanlyClosed"] = 0
        self.assert_passes(f.build(), "--unclean")

    def test_value_frames_of_an_index_file_lie_in_the_value_file(self):
        f = HdbFile()
        dirs = [f.add_dir(2, [dir_entry(4096)]), f.add_dir(3, [dir_entry(8192, channel=CHANNEL_B, open_end=0)],
                                                          number=1)]
        f.link(dirs[0], dirs[1])
        f.fields.update(FirstValueDirPosition=dirs[0], ValueDirCount=2)
        self.assert_fails(f.build(), ["frame at %d entry 0: position 4096 is no value frame" % dirs[0]])
        lines = self.assert_passes(f.build(), suffix=".hdi")
        self.assertIn("direntry %d 0 channel %d number 0 position 8192 begin 1000 end 2000 open 0" %
                      (dirs[1], CHANNEL_B), lines)

    def test_frames_off_the_chains_are_checked_as_frames_only(self):
        # Frames of types 4 and 5 that the header's chains do not reach, whatever their payload.
        f, dirs, frames = indexed()
        f.add(4, payload=b"\x01" * 24, payload_crc=crc32(b"\x01" * 24), fields={44: b"\x07"})
        f.add(5, payload=b"\xff" * 40, payload_crc=1, full=1)
        lines = self.assert_passes(f.build())
        self.assertEqual([line.split(" ")[1] for line in lines if line.startswith("dirframe ")],
                         [str(position) for position in dirs])
        self.assertFalse([line for line in lines if line.startswith("configframe ") or line.startswith("config ")])
        data, chain = config_chain()
        data = with_header(data, chain[0].position, 16, struct.pack("<q", 0))
        lines = self.assert_passes(data)
        self.assertEqual([line.split(" ")[1] for line in lines if line.startswith("configframe ")],
                         [str(chain[0].position)])

    def test_configuration_records_printed_in_chain_order(self):
        data, chain = config_chain()
        lines = self.assert_passes(data)
        self.assertIn("pointer FirstConfigLogPosition 352 type 5 chain 3", lines)
        expected = []
        for frame in chain:
            words = (frame.position, frame.number, frame.utf8, frame.packed, len(frame.records))
            self.assertIn("configframe %d number %d utf8 %d packed %d records %d" % words, lines)
            for index, (version, overrides) in enumerate(frame.records):
                record = config_record.channel_record(version, bool(frame.utf8), overrides)
                fields = config_record.parse_channel(record, bool(frame.utf8))
                expected.append("config %d %d %s" % (frame.position, index, " ".join(fields)))
        found = [line for line in lines if line.startswith("config ")]
        self.assertEqual(found, expected)
        # "K\u00e4nal \u03a9": 0xE4 and "?" in the 8-bit frame, intact in the UTF-8 frame.
        self.assertIn(" name=4bc3a46e616c203f ", found[0])
        self.assertIn(" name=4bc3a46e616c20cea9 ", found[3])
        self.assertIn(" version=9 ", found[1])
        self.assertIn(" defaultvaluetext=%s " % "1E20".encode().hex(), found[1])

    def test_configuration_frame_faults_name_frame_and_field(self):
        data, chain = config_chain()
        starts = record_starts(chain[0])
        sizes = [b - a for a, b in zip(starts, starts[1:])]
        left = len(configframes.records(chain[0])) - sizes[0]
        utf8_record = record_starts(chain[1])[0]
        packed_data = chain[2].position + 64 + 10
        cases = [
            # (file, frame, words)
            (with_header(data, chain[1].position, 32, b"\x02"), 1, ["byte 32 (UTF-8 texts) 2"]),
            (with_header(data, chain[2].position, 33, b"\x02"), 2, ["byte 33 (packed) 2"]),
            (with_header(data, chain[0].position, 34, b"\x01"), 0, ["type-specific byte 34 is 1"]),
            (with_header(data, chain[0].position, 0, b"\x01"), 0, ["variant 1"]),
            (with_header(data, chain[0].position, 56, struct.pack("<I", 1)), 0, ["payload CRC 00000001, expected 0"]),
            (data[:packed_data] + bytes([data[packed_data] ^ 0xFF]) + data[packed_data + 1:], 2,
             ["packed payload of", "no zlib section that unpacks"]),
            (with_record(data, starts[1], 150, b"x", fix_crc=False), 0, ["record 1 (offset %d)" % (64 + sizes[0]),
                                                                         "CRC-16 does not match"]),
            (with_record(data, starts[1], 2, struct.pack("<I", left + 1), fix_crc=False), 0,
             ["record 1 (offset %d)" % (64 + sizes[0]), "size %d outside 34..%d" % (left + 1, left)]),
            (with_record(data, starts[0], 2, struct.pack("<I", 20), fix_crc=False), 0,
             ["record 0 (offset 64)", "size 20 outside"]),
            (with_record(data, starts[0], 14, struct.pack("<I", 0)), 0, ["record 0 (offset 64)", "record version 0"]),
            # The version 14 record, with bytes behind its fields, relabelled 13.
            (with_record(data, starts[2], 14, struct.pack("<I", 13)), 0,
             ["record 2 (offset %d)" % (64 + sum(sizes)), "the fields of version 13 end at"]),
            (with_record(data, starts[0], 138, struct.pack("<I", 0x7FFFFFFF)), 0,
             ["record 0 (offset 64)", "text at offset 142 needs 2147483647 bytes"]),
            (with_record(data, utf8_record, 142, b"\xff"), 1,
             ["record 0 (offset 64)", "text at offset 138 is not UTF-8"]),
        ]
        for file, index, words in cases:
            with self.subTest(words=words):
                self.assert_fails(file, ["frame at %d" % chain[index].position] + words)

    def test_looping_configuration_chain_is_refused(self):
        data, chain = config_chain()
        data = with_header(data, chain[1].position, 16, struct.pack("<q", chain[0].position))
        self.assert_fails(data, ["header FirstConfigLogPosition 352", "the chain loops back to 352"])


DAY = 86400 * 10**9
MINUTE = 60 * 10**9
# 2011-07-21 00:00 UTC and the 28-day long-time part holding it.
JULY21 = 11526 * DAY
JULY3 = JULY21 - 18 * DAY


def value_part(start, count=3):
    """A one-file part whose value frame holds count values 1.5 ms apart from start."""
    f, _ = value_file(23, b"".join(value_blocks(23, ("packed", values(count, start=start)))))
    return f.build()


def three_file_part(start, count=3):
    """{extension: bytes} of a three-file part whose value file holds count values from start."""
    values_file = HdbFile(23, header=False)
    values_file.add(3, byte40=1, payload=b"".join(value_blocks(23, ("packed", values(count, start=start)))))
    return {".hdi": HdbFile(23).build(), ".hdv": values_file.build(), ".hdm": HdbFile(23, header=False).build()}


class DatabaseCheckTest(unittest.TestCase):
    """hdbcheck.py --database on directory files made by dirfiles.py and parts built here."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "line1.hdd")

    def make(self, *options):
        data, positions = dirfiles.build(dirfiles.parse_make(list(options)))
        with open(self.path, "wb") as f:
            f.write(data)
        return positions

    def put(self, begin, extension, data, spelling=None):
        path = os.path.join(self.folder.name, "line1.%s%s" % (dirfiles.time_text(begin), spelling or extension))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def put_three(self, begin, start, spellings=(".hdi", ".hdv", ".hdm")):
        for (extension, data), spelling in zip(sorted(three_file_part(start).items(),
                                                      key=lambda item: (".hdi", ".hdv", ".hdm").index(item[0])),
                                               spellings):
            self.put(begin, extension, data, spelling)

    def check(self, *options):
        done = subprocess.run([sys.executable, CHECKER, "--database", self.path] + list(options),
                              stdout=subprocess.PIPE, universal_newlines=True)
        return done.returncode, done.stdout.splitlines()

    def assert_passes(self, *options):
        code, lines = self.check(*options)
        self.assertEqual((code, lines[-1]), (0, "ok"), "\n".join(lines[-30:]))
        return lines

    def assert_fails(self, words, *options):
        return assert_refused(self, *self.check(*options), words)

    def test_three_file_database_passes_and_reports_its_parts(self):
        self.make("--data", "%d+2" % JULY21, "--mean", "%d+1" % JULY3)
        self.put_three(JULY21, JULY21 + 13 * 3600 * 10**9)
        hdl = self.put(JULY3, ".hdl", HdbFile(23).build())
        lines = self.assert_passes()
        hdi = os.path.join(self.folder.name, "line1.2011-07-21_00-00-00.hdi")
        start = JULY21 + 13 * 3600 * 10**9
        self.assertIn("database single-file 0 range %d mean-range %d" % (DAY, 28 * DAY), lines)
        self.assertIn("partdir 352 kind data number 0 capacity 254 count 2 packed 0 crc yes", lines)
        self.assertIn("entry data %d %d 2011-07-21_00-00-00" % (JULY21, JULY21 + DAY - 1), lines)
        self.assertIn("part data %d %d %s times %d %d" % (JULY21, JULY21 + DAY - 1, hdi, start, start + 3000000),
                      lines)
        self.assertIn("part data %d %d missing" % (JULY21 + DAY, JULY21 + 2 * DAY - 1), lines)
        self.assertIn("part mean %d %d %s times none" % (JULY3, JULY3 + 28 * DAY - 1, hdl), lines)
        # Without its value file the part is incomplete.
        os.unlink(hdi[:-1] + "v")
        self.assert_fails(["part %s" % hdi, "value file", "missing"])
        self.assertEqual(self.check("--crash", "4096")[0], 0)

    def test_long_time_part_of_1990_is_named_by_its_date(self):
        begin = 3655 * DAY // (28 * DAY) * 28 * DAY
        self.make("--data", "%d+1" % (3655 * DAY), "--mean", "%d+1" % begin)
        path = self.put(begin, ".hdl", HdbFile(23).build())
        self.assertTrue(path.endswith("line1.1989-12-17_00-00-00.hdl"))
        self.assertIn("part mean %d %d %s times none" % (begin, begin + 28 * DAY - 1, path), self.assert_passes())

    def test_no_mean_values_of_a_long_time_part(self):
        self.make("--data", "%d+1" % JULY21, "--mean", "%d+2" % JULY3)
        for first, last, inside in ((JULY3 + 1, JULY21, True), (JULY3 + 1, JULY3 + 28 * DAY, False)):
            with self.subTest(first=first, last=last):
                version, frames = nomeanframes.parse([
                    "frame position 352 number 1 next 0 variant 0 utf8 1 max 65536",
                    "value channel 5 time %d" % last, "value channel 5 time %d" % first])
                path = self.put(JULY3, ".hdl", configframes.database(version, frames, nomeanframes.FIRST_NOMEAN_FIELD,
                                                                     nomeanframes.frame_bytes))
                if inside:
                    self.assertIn("part mean %d %d %s times %d %d" % (JULY3, JULY3 + 28 * DAY - 1, path, first, last),
                                  self.assert_passes())
                else:
                    self.assert_fails(["part %s" % path, "value times %d to %d outside" % (first, last)])

    def test_extension_case(self):
        self.make("--data", "%d+1" % JULY21, "--mean", "%d+1" % JULY3)
        self.put_three(JULY21, JULY21, (".HDI", ".HDV", ".HDM"))
        self.put(JULY3, ".hdl", HdbFile(23).build(), ".HDL")
        lines = self.assert_passes()
        self.assertIn("part data %d %d %s times %d %d" % (JULY21, JULY21 + DAY - 1, os.path.join(
            self.folder.name, "line1.2011-07-21_00-00-00.HDI"), JULY21, JULY21 + 3000000), lines)
        self.put(JULY21, ".hdi", HdbFile(23).build(), ".Hdi")
        self.assert_fails(["ambiguous", ".HDI", ".Hdi"])

    def test_single_file_parts_and_values_past_the_listed_end(self):
        first = JULY21 + 13 * 3600 * 10**9 + 45 * MINUTE
        self.make("--single-file", "--data", "%d+1,%d:%d" % (first, first + 5 * MINUTE, first + 7 * MINUTE - 1))
        self.put(first + 5 * MINUTE, ".hdp", value_part(first + 5 * MINUTE))
        lines = self.assert_passes()
        self.assertIn("partdir 352 kind data number 0 capacity 2046 count 2 packed 0 crc yes", lines)
        self.assertIn("part data %d %d missing" % (first, first + MINUTE - 1), lines)
        # A killed writer may have stored a stretch past the listed end, up to the next begin - 1 ns.
        path = self.put(first, ".hdp", value_part(first + 5 * MINUTE - 3000001))
        self.assert_fails(["part %s" % path, "value times %d to %d outside %d to %d" % (
            first + 5 * MINUTE - 3000001, first + 5 * MINUTE - 1, first, first + MINUTE - 1)])
        self.assert_passes("--crash", "4096")
        self.put(first, ".hdp", value_part(first + 5 * MINUTE - 3000000))
        self.assert_fails(["outside %d to %d" % (first, first + 5 * MINUTE - 1)], "--crash", "4096")
        # The last part has no next begin.
        self.put(first + 5 * MINUTE, ".hdp", value_part(first + 60 * MINUTE))
        self.put(first, ".hdp", value_part(first))
        self.assert_fails(["outside"])
        self.assert_passes("--crash", "4096")

    def test_values_outside_a_three_file_part(self):
        self.make("--data", "%d+2" % JULY21)
        self.put_three(JULY21 + DAY, JULY21 + DAY - 1000000)
        self.assert_fails(["value times %d to %d outside %d to %d" % (
            JULY21 + DAY - 1000000, JULY21 + DAY + 2000000, JULY21 + DAY, JULY21 + 2 * DAY - 1)])
        self.assert_fails(["outside"], "--crash", "4096")

    def test_unlisted_part_files(self):
        self.make("--data", "%d+1" % JULY21)
        stray = [(JULY21 + DAY, ".hdi"), (JULY21, ".hdp"), (JULY3, ".hdl")]
        for begin, extension in stray:
            with self.subTest(extension=extension):
                path = self.put(begin, extension, HdbFile(23).build())
                self.assert_fails(["unlisted part file %s" % os.path.basename(path)])
                self.assertIn("unlisted %s" % path, self.assert_passes("--allow-unlisted"))
                os.unlink(path)
        for name in ("line1.2011-07-22_00-00-00.txt", "line1.2011-07-22.hdi", "line1x2011-07-22_00-00-00.hdi",
                     "line1.old.zip"):
            with open(os.path.join(self.folder.name, name), "wb") as f:
                f.write(b"x")
        os.mkdir(os.path.join(self.folder.name, "line1.2011-07-21_00-00-00.hdi"))
        lines = self.assert_passes()
        self.assertIn("part data %d %d missing" % (JULY21, JULY21 + DAY - 1), lines)
        # Not closed cleanly: unlisted files are only reported.
        self.make("--data", "%d+1" % JULY21, "--unclean")
        path = self.put(JULY21 + DAY, ".hdi", HdbFile(23).build())
        self.assert_fails(["CleanlyClosed 0"])
        self.assertIn("unlisted %s" % path, self.assert_passes("--crash", "4096"))

    def test_made_variants_that_pass(self):
        cases = [
            (["--crc0"], "crc none"),
            (["--packed"], "packed 1 crc yes"),
            (["--packed", "--crc0", "--single-file"], "packed 1 crc none"),
            (["--no-mean-chain"], "chain mean none"),
            (["--version", "20", "--range", str(10**9), "--mean-range", str(7 * 10**9)], "crc yes"),
            (["--range", "0", "--mean-range", "0"], "crc yes"),
        ]
        for options, words in cases:
            with self.subTest(options=options):
                data = "0+3" if "--single-file" in options else "%d+300" % JULY21
                if "--range" in options and options[options.index("--range") + 1] != "0":
                    data = "%d+300" % (JULY21 // 10**9 * 10**9)
                self.make("--data", data, *options)
                lines = self.assert_passes()
                self.assertTrue(any(words in line for line in lines if line.startswith(("partdir", "chain"))),
                                lines)

    def test_damaged_directory_files_are_refused(self):
        minute = "0+2"
        day = "%d+255" % JULY21
        cases = [
            ([day, "--damage", "loop"], ["FirstDataDirPosition", "loops back to 352"]),
            ([day, "--damage", "mean:loop"], ["FirstMeanFileDirPosition", "loops back to 8544"]),
            ([day, "--damage", "next-off-grid"], ["links to 16744"]),
            ([day, "--damage", "next-outside"], ["links to %d" % (352 + 3 * 8192 + 16)]),
            ([day, "--damage", "count-over"], ["frame at 352", "count 255 outside 0..capacity 254"]),
            ([day, "--damage", "payload-crc"], ["frame at 352", "payload CRC"]),
            ([day, "--damage", "header-crc"], ["frame at 352", "header CRC"]),
            (["%d+1,%d+1" % (JULY21, JULY21)], ["begin %d listed twice" % JULY21]),
            (["%d:%d,%d+1" % (JULY21 - 1, JULY21 + DAY - 2, JULY21 + DAY)], ["not a part of the range"]),
            (["%d+1,%d:%d" % (JULY21, JULY21 + 10, JULY21 + 20)], ["overlaps the entry before it"]),
            (["%d+1" % JULY21, "--capacity", "253"], ["capacity 253, expected 254 with SingleFileParts 0"]),
            (["%d+2" % (JULY21 + 10**9), "--single-file"], ["not on whole minutes"]),
            ([minute, "--single-file", "--capacity", "254"], ["capacity 254, expected 2046"]),
            (["%d:%d" % (MINUTE, 2 * MINUTE), "--single-file"], ["not on whole minutes"]),
            (["%d:%d" % (MINUTE + 1, 2 * MINUTE - 1), "--single-file"], ["not on whole minutes"]),
            (["%d+1" % JULY21, "--range", str(10**9 - 1)], ["FileTimeRange 999999999: below 1 s"]),
            (["%d+1" % JULY21, "--unclean"], ["CleanlyClosed 0"]),
            (["%d:%d" % (JULY21 + 5, JULY21 + 4)], ["end %d before its begin" % (JULY21 + 4)]),
        ]
        for options, words in cases:
            with self.subTest(options=options):
                self.make("--data", *options)
                self.assert_fails(words)
        # A long-time entry of single-file parts keeps only order and no overlap.
        self.make("--single-file", "--mean", "5:7,8:8")
        self.assert_passes()
        self.make("--single-file", "--mean", "5:7,7:9")
        self.assert_fails(["mean entry 7 to 9", "overlaps"])

    def test_header_and_frame_fields(self):
        def poke(offset, value):
            def change(data):
                data[offset:offset + len(value)] = value
            return change

        def payload(offset, value):
            def change(data):
                data[96 + offset:96 + offset + len(value)] = value
                data[32 + 56:32 + 60] = struct.pack("<I", crc32(bytes(data[96:352])))
                data[32 + 60:32 + 64] = struct.pack("<I", crc32(bytes(data[32:92]) + bytes(4)))
            return change

        def frame(offset, value):
            def change(data):
                data[352 + offset:352 + offset + len(value)] = value
                data[352 + 60:352 + 64] = struct.pack("<I", crc32(bytes(data[352:412]) + bytes(4)))
            return change
        cases = [
            (payload(136, b"\x02"), ["SingleFileParts 2"]),
            (payload(137, b"\x00"), ["SingleFilePartsSet 0"]),
            (payload(16, struct.pack("<q", 8544)), ["FirstValueDirPosition", "expected type 4"]),
            (payload(88, struct.pack("<q", 5 * DAY)), ["not a part of the range %d" % (5 * DAY)]),
            (frame(40, b"\x02"), ["byte 40 = 2, expected 1"]),
            (frame(41, b"\x02"), ["packed 2"]),
            (frame(0, b"\x01"), ["variant 1"]),
            (frame(24, b"\x01"), ["reserved type-specific bytes"]),
            (frame(4, b"\x00"), ["full flag 0 with count 254 of capacity 254"]),
            (frame(2, struct.pack("<h", 1)), ["number 1, expected 0"]),
            (poke(352 + 64 + 16, b"\x01"), ["entry 0: bytes 16-31 not 0"]),
            (poke(16736 + 64 + 32, b"\x01"), ["entry 1: past the count 1, not 0"]),
        ]
        self.make("--data", "%d+255" % JULY21, "--crc0")
        with open(self.path, "rb") as f:
            good = f.read()
        for change, words in cases:
            with self.subTest(words=words):
                data = bytearray(good)
                change(data)
                with open(self.path, "wb") as f:
                    f.write(data)
                self.assert_fails(words)

    def test_full_frame_with_an_entry_removed(self):
        # Only single-file parts remove entries from a full frame, which keeps its full flag.
        for single, code in ((["--single-file"], 0), ([], 1)):
            with self.subTest(single=single):
                self.make("--data", "%d+2" % JULY21, *single)
                with open(self.path, "r+b") as f:
                    f.seek(352 + 4)
                    f.write(b"\x01")
                    f.seek(352)
                    header = bytearray(f.read(64))
                    header[60:64] = struct.pack("<I", crc32(bytes(header[:60]) + bytes(4)))
                    f.seek(352)
                    f.write(header)
                found, lines = self.check()
                self.assertEqual(found, code, lines)

    def test_chains_cut_by_a_killed_writer(self):
        # The data chain not yet named in the header: only a killed writer leaves it.
        self.make("--no-data-chain")
        self.assert_fails(["FirstDataDirPosition 0"])
        self.assertIn("chain data none", self.assert_passes("--crash", "4096"))
        # A second frame written but not yet linked: on no chain.
        self.make("--data", "%d+255" % JULY21)
        with open(self.path, "r+b") as f:
            f.seek(352)
            header = bytearray(f.read(64))
            header[16:24] = bytes(8)
            header[60:64] = struct.pack("<I", crc32(bytes(header[:60]) + bytes(4)))
            f.seek(352)
            f.write(header)
        self.assert_fails(["frame at 16736: directory frame on neither chain"])
        self.assert_passes("--crash", "4096")
        # A creation cut short: nothing, zeros, or the signature and zeros.
        for data in (b"", bytes(4096), dirfiles.SIGNATURE.encode() % 3 + bytes(4064)):
            with self.subTest(size=len(data)):
                with open(self.path, "wb") as f:
                    f.write(data)
                self.assert_fails([])
                self.assert_passes("--crash", "4096")

    def test_usage(self):
        for options in ([], ["x.hdd", "--crash"], ["x.hdd", "--crash", "0"], ["x.hdd", "--format", "x"],
                        ["x.hdd", "--values"]):
            with self.subTest(options=options):
                done = subprocess.run([sys.executable, CHECKER, "--database"] + options, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                self.assertEqual(done.returncode, 2)
        self.make()
        os.rename(self.path, self.path[:-1] + "s")
        self.path = self.path[:-1] + "s"
        self.assert_fails(["no directory file"])


if __name__ == "__main__":
    unittest.main()
