#!/usr/bin/env python3
"""The no-mean chain of an HDB file (frames of type 8), for hdbcheck.py.

The chain starts at the header's FirstNoMeanPosition and runs through the
frames' next fields (hdbcheck.py follows it: no loop, numbers 1, 2, ...).
Each frame is checked from its raw header <BBhB3xIiq8xqqB3xIII {variant,
type, number, full, maximum size, used size, next, 8 bytes 0, earliest time,
latest time, UTF-8 byte, 3 bytes 0, marker, payload CRC, header CRC}:

- type 8, the number of its place in the chain, marker 96696996, the header
  CRC (CRC-32 from 0xFFFFFFFF without final inversion over the 64 bytes with
  the CRC field 0) right, the reserved bytes 0, payload CRC 0 (none);
- variant 0 or 1, full flag and UTF-8 byte (48) 0 or 1;
- variant 0: the payload (up to the used size) is flag-byte value records
  back to back; variant 1: blocks {uint32 CRC, uint32 length L, L bytes of
  records}, L not 0, ending exactly at the used size, each CRC that of the
  block's 8 bytes with the CRC field 0 followed by its records;
- the records (value_records.py, markers through payload_records.py, their
  texts UTF-8 when byte 48 is 1, else Windows-1252) decode from a working
  value of state 0x2000 (zero otherwise), which runs on across the blocks;
  a record never reaches into the next block; the frame's first record is
  complete (flags 0xC3 and the full time); every value is a marker (type 10)
  or of type 253;
- the earliest and latest times are those the frame's rule gives from its
  values in record order (earliest: the value's time when the field is 0 or
  later; latest: the value's time when the field is earlier; both 0 in an
  empty frame), which is their minimum and maximum unless a time is 0 or
  below;
- a frame holding values has the maximum size that its first record fixes:
  its bytes + 64 (+ 8 in variant 1, the block header), at least the minimum
  size (8,192 bytes in a .hds file, 65,536 in .hdp, .hdl and .hdm files,
  either one in a file of another name), rounded up to 16;
- a frame that a further frame follows has its full flag or its UTF-8 byte
  set (only a frame that refused a value, or one that takes none, has a
  successor).

Prints, per frame in chain order:
  nomeanframe <pos> number <n> variant <v> utf8 <b> values <k> earliest <t> latest <t>
  nomeanblock <pos> <index> offset <o> length <L> values <k> first complete|delta
                                  (variant 1, one per block; <o> its frame offset)
  nomean <pos> <index> <value>    (with values: each value, <index> counted in
                                   the frame, as value_records.py prints it)
Faults raise Bad("frame at <pos>: ..."), for a block "frame at <pos> block
<index> (offset <o>): ...", for a record "frame at <pos> record <index>
(offset <o>): ..." (<o> the record's frame offset).
"""
import os
import struct
import zlib

import value_records

HEADER = struct.Struct("<BBhB3xIiq8xqqB3xIII")
BLOCK = struct.Struct("<II")
NOMEAN_TYPE = 8
FRAME_MARKER = 0x96696996
HEADER_SIZE = 64
RESERVED = [(5, 3), (24, 8), (49, 3)]
VARIANTS = (0, 1)
BLOCK_VARIANT = 1
WORK_STATE = 0x2000
COMPLETE_FLAGS = 0xC3
TIME_FORMS = 0x0C
HELD_TYPES = (10, 253)
ALIGNMENT = 16
SINGLE_FILE_MINIMUM = 8192
MULTI_PART_MINIMUM = 65536
MINIMUM_BY_EXTENSION = {".hds": (SINGLE_FILE_MINIMUM,), ".hdp": (MULTI_PART_MINIMUM,),
                        ".hdl": (MULTI_PART_MINIMUM,), ".hdm": (MULTI_PART_MINIMUM,)}


class Bad(Exception):
    pass


class Header:
    FIELDS = "variant type number full maxsize used next earliest latest utf8 marker payload_crc header_crc"

    def __init__(self, raw):
        for name, value in zip(self.FIELDS.split(), HEADER.unpack(raw)):
            setattr(self, name, value)


def stored_crc(data):
    """The format's CRC: CRC-32 from 0xFFFFFFFF without the final inversion."""
    return zlib.crc32(data) ^ 0xFFFFFFFF


def minimum_sizes(path):
    """The minimum frame sizes a file of this name may use."""
    extension = os.path.splitext(path)[1].lower()
    return MINIMUM_BY_EXTENSION.get(extension, (SINGLE_FILE_MINIMUM, MULTI_PART_MINIMUM))


def align(size):
    return (size + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def check_header(data, position, number):
    where = "frame at %d" % position
    if len(data) - position < HEADER_SIZE:
        raise Bad("%s: header cut short" % where)
    raw = data[position:position + HEADER_SIZE]
    h = Header(raw)
    if h.marker != FRAME_MARKER:
        raise Bad("%s: marker %08x" % (where, h.marker))
    if h.header_crc != stored_crc(raw[:60] + bytes(4)):
        raise Bad("%s: header CRC %08x, computed %08x" % (where, h.header_crc, stored_crc(raw[:60] + bytes(4))))
    if h.type != NOMEAN_TYPE:
        raise Bad("%s: type %d, expected %d" % (where, h.type, NOMEAN_TYPE))
    if h.number != number:
        raise Bad("%s: number %d, expected %d (its place in the chain)" % (where, h.number, number))
    for offset, size in RESERVED:
        if any(raw[offset:offset + size]):
            raise Bad("%s: bytes %d-%d not 0" % (where, offset, offset + size - 1))
    if h.variant not in VARIANTS:
        raise Bad("%s: variant %d, expected 0 or 1" % (where, h.variant))
    if h.full not in (0, 1):
        raise Bad("%s: full flag %d, expected 0 or 1" % (where, h.full))
    if h.utf8 not in (0, 1):
        raise Bad("%s: byte 48 (UTF-8 texts) %d, expected 0 or 1" % (where, h.utf8))
    if h.payload_crc != 0:
        raise Bad("%s: payload CRC %08x, expected 0 (none)" % (where, h.payload_crc))
    if not HEADER_SIZE <= h.used <= h.maxsize or position + h.maxsize > len(data):
        raise Bad("%s: used size %d, max %d, file %d bytes" % (where, h.used, h.maxsize, len(data)))
    return h


def blocks(payload, variant, where):
    """(offset, records) of each block of the payload."""
    if variant != BLOCK_VARIANT:
        return [(0, payload)]
    found = []
    offset = 0
    while offset < len(payload):
        at = "%s block %d (offset %d)" % (where, len(found), HEADER_SIZE + offset)
        if len(payload) - offset < BLOCK.size:
            raise Bad("%s: block header cut short, %d bytes before the used size" % (at, len(payload) - offset))
        crc, length = BLOCK.unpack_from(payload, offset)
        end = offset + BLOCK.size + length
        if length == 0:
            raise Bad("%s: empty block" % at)
        if end > len(payload):
            raise Bad("%s: length %d runs past the used size by %d" % (at, length, end - len(payload)))
        computed = stored_crc(bytes(4) + payload[offset + 4:end])
        if crc != computed:
            raise Bad("%s: CRC %08x, computed %08x" % (at, crc, computed))
        found.append((offset + BLOCK.size, payload[offset + BLOCK.size:end]))
        offset = end
    return found


def is_complete(flags):
    return flags & COMPLETE_FLAGS == COMPLETE_FLAGS and flags & TIME_FORMS == 0


def decode_block(records, base, work, texts, where, first_index):
    """The values of one block's records (copies), decoded into work, and the bytes of each record."""
    reader = value_records.Reader(records)
    found = []
    sizes = []
    while reader.left() > 0:
        index = first_index + len(found)
        start = reader.pos
        at = "%s record %d (offset %d)" % (where, index, HEADER_SIZE + base + start)
        if index == 0 and not is_complete(records[start]):
            raise Bad("%s: the frame's first record is not complete (flags %02x)" % (at, records[start]))
        try:
            value_records.decode_delta(reader, work, texts)
        except (value_records.Bad, struct.error) as why:
            raise Bad("%s: does not decode: %s" % (at, why))
        if work.type not in HELD_TYPES:
            raise Bad("%s: value of type %d; the store holds markers (10) and type 253 only" % (at, work.type))
        found.append(work.copy())
        sizes.append(reader.pos - start)
    return found, sizes


def frame_times(values):
    """Earliest and latest time as the frame's rule sets them, value by value."""
    earliest = latest = 0
    for value in values:
        time = value.time[0]
        if earliest == 0 or earliest > time:
            earliest = time
        if latest < time:
            latest = time
    return earliest, latest


def check_frame(data, position, number, minimums):
    """(header, [(block offset, length, values, first record complete)], values) of one frame."""
    where = "frame at %d" % position
    h = check_header(data, position, number)
    payload = data[position + HEADER_SIZE:position + h.used]
    work = value_records.Value()
    work.state = WORK_STATE
    texts = "utf8" if h.utf8 else "cp1252"
    found = []
    values = []
    sizes = []
    for base, records in blocks(payload, h.variant, where):
        block_values, block_sizes = decode_block(records, base, work, texts, where, len(values))
        found.append((base - BLOCK.size, len(records), len(block_values),
                      bool(records) and is_complete(records[0])))
        values += block_values
        sizes += block_sizes
    if (h.earliest, h.latest) != frame_times(values):
        raise Bad("%s: earliest %d, latest %d; its values give %d and %d" %
                  ((where, h.earliest, h.latest) + frame_times(values)))
    if values:
        first = sizes[0] + HEADER_SIZE + (BLOCK.size if h.variant == BLOCK_VARIANT else 0)
        expected = sorted({align(max(minimum, first)) for minimum in minimums})
        if h.maxsize not in expected:
            raise Bad("%s: max size %d, its first record of %d bytes gives %s" %
                      (where, h.maxsize, sizes[0], " or ".join(str(size) for size in expected)))
    return h, found, values


def check_chain(data, chain, minimums, print_values):
    """Checks the frames of the chain (positions in chain order) and prints their lines."""
    for place, position in enumerate(chain):
        h, found, values = check_frame(data, position, place + 1, minimums)
        if place + 1 < len(chain) and not (h.full or h.utf8):
            raise Bad("frame at %d: followed by frame %d, but neither full nor with byte 48 set" %
                      (position, place + 2))
        print("nomeanframe %d number %d variant %d utf8 %d values %d earliest %d latest %d" %
              (position, h.number, h.variant, h.utf8, len(values), h.earliest, h.latest))
        if h.variant == BLOCK_VARIANT:
            for index, (offset, length, count, complete) in enumerate(found):
                print("nomeanblock %d %d offset %d length %d values %d first %s" %
                      (position, index, HEADER_SIZE + offset, length, count, "complete" if complete else "delta"))
        if print_values:
            for index, value in enumerate(values):
                print("nomean %d %d %s" % (position, index, value.line()))
