#!/usr/bin/env python3
"""Directory files (.hdd) of a multi-part HDB database, made here for tests, and the names of part files
(docs/hdb-file-format.md, directory file).

  dirfiles.py make OUT.hdd [options]   writes a directory file; prints "made <path> data <positions>
                                       mean <positions>" (frame positions in chain order, "-" for none)
  dirfiles.py name BEGIN...            per BEGIN (ns since 1979-12-30 00:00 UTC) the time text of the part
                                       that begins there, one line each
  dirfiles.py begin TEXT...            per time text the begin it names (whole seconds, ns), one line
                                       each; "error: <why>" and exit 1 for a text that names no time
Exit status 0; 1 with "error: <why>" (a number that does not parse, an unknown damage, entries with a
chain left out); 2 on a usage error (no command, an unknown option, a missing value, another version).

Part names: the database path without extension, ".", the time text, the extension (.hdp, .hdi + .hdv +
.hdm, .hdl). The time text is "%04d-%02d-%02d_%02d-%02d-%02d" of the UTC date and time of the begin,
fractions of a second dropped (the second the begin falls in, also before 1979-12-30), whatever the
count: a begin within 3,650 days of 1979-12-30 is named by its date all the same.

make writes: the 32-byte signature, the header frame at 32 (320 bytes), then the first frame of the
data-part chain at 352, the first frame of the long-time-mean-part chain behind it, then the further
frames of the data chain, then those of the mean chain; each chain as many frames as its entries need
(at least one), every frame but the last full. A frame (type 2) is 64 + capacity x 32 bytes: number 0,
1, ... along its chain, full flag 1 when count reaches capacity, next = the next frame's position (0 in
the last), capacity at 32, count at 36, kind at 40 (1 data, 2 mean), packed at 41, payload CRC
(CRC-32 from 0xFFFFFFFF without final inversion) over the payload, header CRC over the 64 header bytes
with the CRC field 0; entries {int64 begin, int64 end (inclusive), 16 bytes 0}, slots behind count 0.
The header payload holds value count (0), the chain positions (40, 48), first and last time (56, 64),
part range (88), mean part range (112), cleanly closed (130), store long-time means (132, set-marker
133: 1 when there is a mean chain), single-file parts (136, set-marker 137 = 1).

make options:
  --version N            signature format 20..23 (default 23)
  --single-file          single-file parts: capacity 2046, ranges 0, byte 136 = 1
  --data LIST            data-part entries in chain order (given as they are, repeats and overlaps
                         included); LIST: comma-separated items B:E (begin, inclusive end, ns) or
                         B+N (N parts one part range long from B: the range, 60 s with --single-file)
  --mean LIST            long-time mean entries likewise (the mean range, 60 s with --single-file)
  --range NS             header +88 (default 86,400 s in ns; 0 with --single-file)
  --mean-range NS        header +112 (default 28 days in ns; 0 with --single-file)
  --capacity N           entry slots per frame (default 254, 2046 with --single-file)
  --no-data-chain        no data-part frames, header +40 = 0 (--data must be empty)
  --no-mean-chain        no mean-part frames, header +48 = 0 (--mean must be empty)
  --unclean              cleanly closed (byte 226 of the file) 0
  --crc0                 payload CRC 0 in every directory frame
  --packed               every directory frame's payload as one zlib section {uint32 length, zlib
                         data} with packed 1; its used size 64 + the section, its maximum size still
                         64 + capacity x 32
  --value-count N, --first-time NS, --last-time NS   header +0, +56, +64
  --damage [mean:]KIND   (repeatable) damage on the data chain, or with "mean:" the mean chain:
      loop           the last frame's next names the chain's first frame
      next-off-grid  the last frame's next names its own position + 8
      next-outside   the last frame's next names the end of the file + 16
      count-over     the first frame's count is capacity + 1 (full flag 1)
      payload-crc    the first frame's payload CRC is off by one
      header-crc     the first frame's header CRC is off by one
"""
import os
import re
import struct
import sys
import zlib
from datetime import datetime, timedelta, timezone

EPOCH = datetime(1979, 12, 30, tzinfo=timezone.utc)
NS = 10**9
MINUTE = 60 * NS
DAY = 86400 * NS
DEFAULT_RANGE = DAY
DEFAULT_MEAN_RANGE = 28 * DAY
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
CAPACITY = {False: 254, True: 2046}
SIGNATURE = "KeldrunTech.S/WAHDB V2.%d DSR 235"
FRAME_HEADER = struct.Struct("<BBhB3xIiq28sIII")
FRAME_MARKER = 0x96696996
ENTRY = struct.Struct("<qq16x")
HEADER_POSITION = 32
FIRST_FRAME = 352
DIR_TYPE = 2
KINDS = {"data": 1, "mean": 2}
TEXT_FORM = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})_([0-9]{2})-([0-9]{2})-([0-9]{2})")
TEXT_SIZE = 19
DAMAGES = ("loop", "next-off-grid", "next-outside", "count-over", "payload-crc", "header-crc")


class Bad(Exception):
    pass


class Usage(Bad):
    pass


def stored_crc(data):
    """The format's CRC: CRC-32 from 0xFFFFFFFF without the final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def time_text(begin):
    """The time text of a part's name: the UTC date and time of the second the begin falls in."""
    moment = EPOCH + timedelta(seconds=begin // NS)
    return "%04d-%02d-%02d_%02d-%02d-%02d" % (moment.year, moment.month, moment.day, moment.hour,
                                              moment.minute, moment.second)


def begin_of(text):
    """The begin (ns, whole seconds) a time text names; Bad when it names none."""
    found = TEXT_FORM.fullmatch(text)
    if found is None:
        raise Bad("%r is no part time text (YYYY-MM-DD_hh-mm-ss)" % text)
    try:
        moment = datetime(*(int(group) for group in found.groups()), tzinfo=timezone.utc)
    except ValueError as why:
        raise Bad("%r names no time: %s" % (text, why))
    begin = (moment - EPOCH) // timedelta(seconds=1) * NS
    if not INT64_MIN <= begin <= INT64_MAX:
        raise Bad("%r lies outside the 64-bit time" % text)
    return begin


def part_name(database, begin, extension):
    """The file name of a part: the database path without extension, ".", the time text, the extension."""
    return "%s.%s%s" % (os.path.splitext(database)[0], time_text(begin), extension)


def frame_header(number, full, maxsize, used, nxt, capacity, count, kind, packed, payload_crc):
    specific = bytearray(28)
    struct.pack_into("<iiBB", specific, 8, capacity, count, kind, packed)
    raw = FRAME_HEADER.pack(0, DIR_TYPE, number, full, maxsize, used, nxt, bytes(specific), FRAME_MARKER,
                            payload_crc, 0)
    return bytearray(raw[:60] + struct.pack("<I", stored_crc(raw[:60] + bytes(4))))


def parse_entries(text, step):
    """[(begin, end)] of a LIST option."""
    entries = []
    for item in filter(None, (text or "").split(",")):
        if "+" in item[1:]:
            begin, count = item.rsplit("+", 1)
            begin = int(begin)
            entries += [(begin + i * step, begin + (i + 1) * step - 1) for i in range(int(count))]
        else:
            begin, end = item.split(":")
            entries.append((int(begin), int(end)))
    return entries


class Chain:
    """The frames of one chain: [entries] per frame, their positions once placed."""

    def __init__(self, kind, entries, capacity):
        self.kind = kind
        self.frames = [entries[i:i + capacity] for i in range(0, len(entries), capacity)] or [[]]
        self.positions = []


def build(options):
    """The bytes of the directory file and {kind: [frame positions]}."""
    single = options["single_file"]
    capacity = options["capacity"] or CAPACITY[single]
    frame_size = 64 + capacity * 32
    chains = {}
    if not options["no_data_chain"]:
        chains["data"] = Chain("data", options["data"], capacity)
    elif options["data"]:
        raise Bad("--data with --no-data-chain")
    if not options["no_mean_chain"]:
        chains["mean"] = Chain("mean", options["mean"], capacity)
    elif options["mean"]:
        raise Bad("--mean with --no-mean-chain")
    order = [(kind, 0) for kind in ("data", "mean") if kind in chains]
    order += [(kind, i) for kind in ("data", "mean") if kind in chains for i in range(1, len(chains[kind].frames))]
    position = FIRST_FRAME
    for kind, _ in order:
        chains[kind].positions.append(position)
        position += frame_size
    size = position
    data = bytearray(SIGNATURE % (options["version"] - 20), "latin-1")
    data += header_frame(options, chains, single)
    damages = {}
    for text in options["damage"]:
        kind, _, what = text.rpartition(":")
        kind = kind or "data"
        if what not in DAMAGES or kind not in chains:
            raise Bad("--damage %s: unknown damage or no %s chain" % (text, kind))
        damages.setdefault(kind, set()).add(what)
    for kind, index in order:
        chain = chains[kind]
        data += dir_frame(chain, index, capacity, options, damages.get(kind, set()), size)
    return bytes(data), {kind: chain.positions for kind, chain in chains.items()}


def header_frame(options, chains, single):
    payload = bytearray(256)
    data_range = 0 if single else options["range"]
    mean_range = 0 if single else options["mean_range"]
    struct.pack_into("<qqq", payload, 40, chains["data"].positions[0] if "data" in chains else 0,
                     chains["mean"].positions[0] if "mean" in chains else 0, options["first_time"])
    struct.pack_into("<q", payload, 0, options["value_count"])
    struct.pack_into("<q", payload, 64, options["last_time"])
    struct.pack_into("<q", payload, 88, data_range if data_range is not None else DEFAULT_RANGE)
    struct.pack_into("<q", payload, 112, mean_range if mean_range is not None else DEFAULT_MEAN_RANGE)
    payload[130] = 0 if options["unclean"] else 1
    payload[132] = payload[133] = int("mean" in chains)
    payload[136], payload[137] = int(single), 1
    raw = FRAME_HEADER.pack(0, 1, 0, 0, 320, 320, 0, bytes(28), FRAME_MARKER, stored_crc(bytes(payload)), 0)
    return raw[:60] + struct.pack("<I", stored_crc(raw[:60] + bytes(4))) + payload


def dir_frame(chain, index, capacity, options, damages, size):
    entries = chain.frames[index]
    payload = b"".join(ENTRY.pack(begin, end) for begin, end in entries) + bytes((capacity - len(entries)) * 32)
    stored = payload
    if options["packed"]:
        stored = struct.pack("<I", len(payload)) + zlib.compress(payload)
    count = len(entries)
    last = index == len(chain.frames) - 1
    nxt = 0 if last else chain.positions[index + 1]
    if last and "loop" in damages:
        nxt = chain.positions[0]
    if last and "next-off-grid" in damages:
        nxt = chain.positions[index] + 8
    if last and "next-outside" in damages:
        nxt = size + 16
    if index == 0 and "count-over" in damages:
        count = capacity + 1
    crc = 0 if options["crc0"] else stored_crc(stored)
    if index == 0 and "payload-crc" in damages:
        crc = (crc + 1) & 0xFFFFFFFF
    header = frame_header(index, int(count >= capacity), 64 + capacity * 32, 64 + len(stored), nxt, capacity,
                          count, KINDS[chain.kind], int(options["packed"]), crc)
    if index == 0 and "header-crc" in damages:
        struct.pack_into("<I", header, 60, (struct.unpack_from("<I", header, 60)[0] + 1) & 0xFFFFFFFF)
    return bytes(header) + stored + bytes(capacity * 32 - len(stored))


def parse_make(args):
    options = {"version": 23, "single_file": False, "data": "", "mean": "", "range": None, "mean_range": None,
               "capacity": None, "no_data_chain": False, "no_mean_chain": False, "unclean": False, "crc0": False,
               "packed": False, "value_count": 0, "first_time": 0, "last_time": 0, "damage": []}
    numbers = {"--version", "--range", "--mean-range", "--capacity", "--value-count", "--first-time", "--last-time"}
    i = 0
    while i < len(args):
        option = args[i]
        key = option[2:].replace("-", "_")
        if option in numbers or option in ("--data", "--mean", "--damage"):
            if i + 1 >= len(args):
                raise Usage("%s needs a value" % option)
            value = args[i + 1]
            if option == "--damage":
                options["damage"].append(value)
            else:
                options[key] = int(value) if option in numbers else value
            i += 2
        elif key in options and isinstance(options[key], bool):
            options[key] = True
            i += 1
        else:
            raise Usage("unknown option %s" % option)
    if options["version"] not in (20, 21, 22, 23):
        raise Usage("--version %d: 20 to 23" % options["version"])
    single = options["single_file"]
    options["data"] = parse_entries(options["data"], MINUTE if single else options["range"] or DEFAULT_RANGE)
    options["mean"] = parse_entries(options["mean"], MINUTE if single else options["mean_range"] or DEFAULT_MEAN_RANGE)
    return options


def main():
    args = sys.argv[1:]
    if not args or args[0] not in ("make", "name", "begin") or len(args) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        if args[0] == "name":
            print("\n".join(time_text(int(begin)) for begin in args[1:]))
        elif args[0] == "begin":
            print("\n".join(str(begin_of(text)) for text in args[1:]))
        else:
            options = parse_make(args[2:])
            data, positions = build(options)
            with open(args[1], "wb") as f:
                f.write(data)
            print("made %s data %s mean %s" % (args[1], ",".join(map(str, positions.get("data", []))) or "-",
                                               ",".join(map(str, positions.get("mean", []))) or "-"))
    except Usage as why:
        print("usage error: %s" % why, file=sys.stderr)
        sys.exit(2)
    except (Bad, ValueError) as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
