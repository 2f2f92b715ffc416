"""The mean stores of an HDB file, checked for hdbcheck.py (docs/hdb-file-format.md).

check() walks the mean directory chains that hdbcheck.py followed from the
header (FirstMeanDirPosition0 and 1) in the index file and the mean value
frames (type 6) of the mean file (the same file in a one-file part); the
rules and the lines it prints are listed in hdbcheck.py's description.
Failures raise Bad with a text that begins "frame at <position>".
"""
import collections
import struct
import zlib

import mean_record
from timebase import INTERVALS

MEAN_TYPE = 6
MEAN_DIR_TYPE = 7
ALIGN_TYPE = 255
HEADER_SIZE = 64
PLACEMENT = 16
RECORD_SIZE = 64
CAPACITY_LIMIT = 65536
NUMBER_LIMIT = 4095
SLOT_SHIFT = 20
# Type-6 fields in the 28 type-specific bytes (frame offsets 24-51).
MEAN_FIELDS = struct.Struct("<8sqIIBBBB")
# Type-7 fields in the 28 type-specific bytes.
DIR_FIELDS = struct.Struct("<8siiBB10s")
DIR_ENTRY = struct.Struct("<qqqqhH4s")
DIR_CAPACITY_LIMIT = 1 << 20
DIR_CHAIN_LIMIT = 2048
INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
CLASSES = (0, 1)

MeanFrame = collections.namedtuple("MeanFrame", "channel number code mclass starts")
Entry = collections.namedtuple("Entry", "channel begin end position number open")


class Bad(Exception):
    pass


def stored_crc(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def align(size):
    return (size + PLACEMENT - 1) // PLACEMENT * PLACEMENT


def unpack_section(payload, padded):
    """The data of a zlib section {uint32 length, zlib stream}; padded: zero bytes may follow it."""
    if len(payload) <= 4:
        raise Bad("packed payload of %d bytes" % len(payload))
    length = struct.unpack_from("<I", payload)[0]
    inflater = zlib.decompressobj()
    try:
        plain = inflater.decompress(payload[4:])
    except zlib.error as why:
        raise Bad("packed payload does not unpack: %s" % why)
    if not inflater.eof:
        raise Bad("packed payload: the zlib stream is cut short")
    rest = inflater.unused_data
    if rest and not (padded and rest.count(0) == len(rest)):
        raise Bad("packed payload: %d bytes behind the zlib stream" % len(rest))
    if len(plain) != length:
        raise Bad("packed payload: length field %d, unpacked %d bytes" % (length, len(plain)))
    return plain, len(payload) - len(rest)


def mean_payload(data, position, frame, version, capacity, count, marker):
    """The records' bytes of a type-6 frame (count x 64), after the used-size, CRC and packing rules."""
    payload = data[position + HEADER_SIZE:position + frame.used]
    if frame.payload_crc != stored_crc(payload):
        raise Bad("payload CRC %08x, computed %08x" % (frame.payload_crc, stored_crc(payload)))
    plain_size = count * RECORD_SIZE
    padded = version == 20
    if padded and frame.used != frame.maxsize:
        raise Bad("used size %d at format version 20, expected the maximum size %d" % (frame.used, frame.maxsize))
    if marker == 0:
        if len(payload) < plain_size:
            raise Bad("plain payload of %d bytes for %d records" % (len(payload), count))
        rest = payload[plain_size:]
        if (not padded and rest) or rest.count(0) != len(rest):
            raise Bad("%d bytes behind the %d records%s" % (len(rest), count, " not 0" if padded else ""))
        return payload[:plain_size]
    records, used = unpack_section(payload, padded)
    if len(records) != plain_size:
        raise Bad("packed payload holds %d bytes, expected %d records" % (len(records), count))
    if used >= plain_size:
        raise Bad("packed section of %d bytes is not smaller than its %d bytes" % (used, plain_size))
    if HEADER_SIZE + plain_size <= frame.maxsize:
        check_moved_frame(frame, capacity, count, marker, used)
    return records


def moved_size(capacity, count, size):
    """The least maximum size a frame moved with a packed stream of size bytes (header included) gets.

    A move sets the file's alignment of this; sizing from the plain stream gives the upper bound alone.
    """
    return min(size * 10 * capacity // (9 * count), HEADER_SIZE + capacity * RECORD_SIZE)


def check_moved_frame(frame, capacity, count, marker, used):
    """A packed frame whose plain records fit its maximum size: only the write that moved it packs those.

    Packing is chosen against the old maximum size; the move then sets the new one from the packed size
    (rounded up to the file's alignment) and marker 1, whatever level packed. Later writes to the new
    place store the records plain while they fit.
    """
    if marker != 1:
        raise Bad("packed (marker %d), but the %d plain records fit the maximum size %d (a move writes marker 1)" %
                  (marker, count, frame.maxsize))
    least = moved_size(capacity, count, HEADER_SIZE + used)
    if frame.maxsize < least:
        raise Bad("packed (marker 1) with the %d plain records fitting the maximum size %d, below the %d of a move"
                  % (count, frame.maxsize, least))


def check_mean_record(where, raw, index, number, code, variant):
    """The interval start of one record; Bad when a field breaks the rules."""
    try:
        mean_record.record_fields(raw, variant)
    except ValueError as why:
        raise Bad("%s record %d: %s" % (where, index, why))
    if raw[0] != code:
        raise Bad("%s record %d: code %d, the frame's %d" % (where, index, raw[0], code))
    slot = struct.unpack_from("<I", raw, 60)[0]
    expected = (number << SLOT_SHIFT) + index
    if slot != expected:
        raise Bad("%s record %d: slot %08x, expected frame %d x 2^20 + %d = %08x" %
                  (where, index, slot, number, index, expected))
    time = struct.unpack_from("<q", raw, 48)[0]
    return time - time % INTERVALS[code]


def check_mean_frame(data, position, frame, version, values):
    """A type-6 frame alone: header fields, payload and records."""
    where = "frame at %d" % position
    zero, channel, capacity, count, code, byte49, mclass, marker = MEAN_FIELDS.unpack(frame.specific)
    if frame.variant not in (0, 1):
        raise Bad("%s: mean frame variant %d" % (where, frame.variant))
    if any(zero) or byte49 or frame.next:
        raise Bad("%s: mean frame with bytes 24-31, byte 49 or the next position not 0" % where)
    if channel == 0:
        raise Bad("%s: mean frame with channel id 0" % where)
    if not 0 <= frame.number <= NUMBER_LIMIT:
        raise Bad("%s: mean frame number %d outside 0..%d" % (where, frame.number, NUMBER_LIMIT))
    if not 0 < capacity <= CAPACITY_LIMIT or count > capacity:
        raise Bad("%s: capacity %d, count %d (needs count <= capacity <= %d)" % (where, capacity, count,
                                                                                CAPACITY_LIMIT))
    if frame.full != (count == capacity):
        raise Bad("%s: full flag %d with count %d of capacity %d" % (where, frame.full, count, capacity))
    if code >= len(INTERVALS) or mclass not in CLASSES or marker not in (0, 1, 2):
        raise Bad("%s: code %d, class byte %d, packing marker %d" % (where, code, mclass, marker))
    if frame.maxsize % PLACEMENT or frame.maxsize > HEADER_SIZE + capacity * RECORD_SIZE:
        raise Bad("%s: maximum size %d, capacity %d" % (where, frame.maxsize, capacity))
    try:
        records = mean_payload(data, position, frame, version, capacity, count, marker)
    except Bad as why:
        raise Bad("%s: %s" % (where, why))
    starts = []
    for index in range(count):
        raw = records[index * RECORD_SIZE:(index + 1) * RECORD_SIZE]
        starts.append(check_mean_record(where, raw, index, frame.number, code, frame.variant))
    print("meanframe %d channel %d number %d variant %d count %d" % (position, channel, frame.number,
                                                                     frame.variant, count))
    if values:
        for index in range(count):
            raw = records[index * RECORD_SIZE:(index + 1) * RECORD_SIZE]
            print("mean %d %d %s" % (position, index, mean_record.record_fields(raw, frame.variant)))
    return MeanFrame(channel, frame.number, code, mclass, starts)


def check_dir_entry(where, raw, interval, first_frame):
    channel, begin, end, position, number, open_end, tail = DIR_ENTRY.unpack(raw)
    entry = Entry(channel, begin, end, position, number, open_end)
    if channel == 0:
        raise Bad("%s: channel id 0" % where)
    if begin > end or begin == INT64_MIN or end == INT64_MAX:
        raise Bad("%s: slice %d..%d" % (where, begin, end))
    if interval and begin % interval:
        raise Bad("%s: slice begin %d not on the interval grid (%d ns)" % (where, begin, interval))
    if number < 0 or position < first_frame:
        raise Bad("%s: frame number %d, position %d" % (where, number, position))
    if open_end not in (0, 1) or (open_end and number != 0):
        raise Bad("%s: open end %d with frame number %d (1 only on frame 0)" % (where, open_end, number))
    if any(tail):
        raise Bad("%s: bytes 36-39 not 0" % where)
    return entry


def check_dir_frame(data, position, frame, interval, first_frame):
    """The entries in use of a mean directory frame."""
    where = "frame at %d" % position
    zero, capacity, count, mclass, packed, rest = DIR_FIELDS.unpack(frame.specific)
    if frame.variant != 0 or any(zero) or any(rest):
        raise Bad("%s: mean directory variant %d, or type-specific bytes beside 32-41 not 0" %
                  (where, frame.variant))
    if not 0 < capacity < DIR_CAPACITY_LIMIT or not 0 <= count <= capacity:
        raise Bad("%s: mean directory capacity %d, count %d" % (where, capacity, count))
    if packed:
        raise Bad("%s: mean directory byte 41 (packed) %d, expected 0" % (where, packed))
    if frame.full != (count == capacity):
        raise Bad("%s: full flag %d with count %d of capacity %d" % (where, frame.full, count, capacity))
    used = HEADER_SIZE + capacity * DIR_ENTRY.size
    if frame.used != used or frame.maxsize != align(used):
        raise Bad("%s: used size %d, maximum %d; expected 64 + capacity %d x 40 = %d and %d" %
                  (where, frame.used, frame.maxsize, capacity, used, align(used)))
    payload = data[position + HEADER_SIZE:position + used]
    if frame.payload_crc != stored_crc(payload):
        raise Bad("%s: payload CRC %08x, computed %08x" % (where, frame.payload_crc, stored_crc(payload)))
    print("meandirframe %d class %d number %d capacity %d count %d" % (position, mclass, frame.number, capacity,
                                                                      count))
    entries = []
    for index in range(capacity):
        raw = payload[index * DIR_ENTRY.size:(index + 1) * DIR_ENTRY.size]
        if index >= count:
            if any(raw):
                raise Bad("%s entry %d: past the count %d, not 0" % (where, index, count))
            continue
        entry = check_dir_entry("%s entry %d" % (where, index), raw, interval, first_frame)
        print("meandirentry %d %d channel %d begin %d end %d position %d number %d" %
              (position, index, entry.channel, entry.begin, entry.end, entry.position, entry.number))
        entries.append(("%s entry %d" % (where, index), entry))
    return entries


class Slot:
    """One container slice as the directory's entries build it."""

    def __init__(self, entry):
        self.begin, self.end = entry.begin, entry.end
        self.frames = {}  # frame number -> (position, where)
        self.stale = []  # (position, where) of entries a later one replaced


def apply_entries(entries, unclean):
    """Slots by (channel, begin), entries in chain order; a later entry of a frame n > 0 replaces one before it."""
    slots = {}
    for where, entry in entries:
        key = (entry.channel, entry.begin)
        slot = slots.get(key)
        if slot is None:
            if entry.number != 0 and not unclean:
                raise Bad("%s: the first entry of slice %d of channel %d names frame %d, not frame 0" %
                          (where, entry.begin, entry.channel, entry.number))
            slot = slots[key] = Slot(entry)
        elif entry.number in slot.frames:
            if entry.number == 0:
                raise Bad("%s: a second entry for frame 0 of slice %d of channel %d" %
                          (where, entry.begin, entry.channel))
            slot.stale.append(slot.frames[entry.number])
        if entry.number and entry.end > slot.end and not unclean:
            raise Bad("%s: end %d after the slice end %d" % (where, entry.end, slot.end))
        slot.frames[entry.number] = (entry.position, where)
    return slots


def check_overlaps(slots):
    by_channel = collections.defaultdict(list)
    for (channel, begin), slot in slots.items():
        by_channel[channel].append((begin, slot))
    for channel, listed in by_channel.items():
        listed.sort(key=lambda item: item[0])
        for (begin, slot), (following, _) in zip(listed, listed[1:]):
            if slot.end >= following:
                raise Bad("mean directory: slice %d..%d of channel %d reaches the slice at %d" %
                          (begin, slot.end, channel, following))


def check_named(slots, mclass, code, means, meanframes, named, unclean):
    """The frames the slots name in the mean file: type 6, of the entry's channel, number and class, each
    named once; the old places of moved frames are align frames or still pending release."""
    for (channel, begin), slot in sorted(slots.items()):
        starts = set()
        for number, (position, where) in sorted(slot.frames.items()):
            target = meanframes.get(position)
            if target is None:
                raise Bad("%s: position %d is no mean value frame" % (where, position))
            if (target.channel, target.number, target.mclass, target.code) != (channel, number, mclass, code):
                raise Bad("%s: channel %d, number %d, class %d, code %d; the frame at %d holds %d, %d, %d, %d" %
                          (where, channel, number, mclass, code, position, target.channel, target.number,
                           target.mclass, target.code))
            if position in named:
                raise Bad("%s: position %d, the mean frame is named twice (also by %s)" %
                          (where, position, named[position]))
            named[position] = where
            for start in target.starts:
                if start in starts or (not unclean and not begin <= start <= slot.end):
                    raise Bad("frame at %d: a record of interval %d %s" %
                              (position, start, "twice in its slice" if start in starts else
                               "outside its slice %d..%d" % (begin, slot.end)))
                starts.add(start)
        for position, where in slot.stale:
            if unclean or position in means.pending:
                continue
            if position not in means.frames or means.frames[position].type != ALIGN_TYPE:
                raise Bad("%s: position %d of a moved frame is no align frame" % (where, position))


def check(version, fields, chains, index, means, first_frame, unclean, values):
    """index, means: the files (data, frames by position, places pending release) that hold the mean
    directories and the mean value frames; means None: not at hand, the entries' positions are not
    followed. first_frame: the lowest position of a mean value frame."""
    meanframes = {} if means is None else {p: check_mean_frame(means.data, p, means.frames[p], version, values)
                                           for p in sorted(means.frames) if means.frames[p].type == MEAN_TYPE}
    named = {}
    on_chain = set()
    for mclass in CLASSES:
        chain = chains["FirstMeanDirPosition%d" % mclass]
        if len(chain) > DIR_CHAIN_LIMIT:
            raise Bad("mean directory of class %d: %d frames, at most %d" % (mclass, len(chain), DIR_CHAIN_LIMIT))
        code = fields["MeanPrecision%d" % mclass]
        interval = INTERVALS[code] if code < len(INTERVALS) else 0
        entries = []
        for position in chain:
            entries += check_dir_frame(index.data, position, index.frames[position], interval, first_frame)
        on_chain.update(chain)
        slots = apply_entries(entries, unclean)
        check_overlaps(slots)
        if means is not None and chain:
            check_named(slots, mclass, code, means, meanframes, named, unclean)
    if unclean:
        return
    for position, frame in sorted(index.frames.items()):
        if frame.type == MEAN_DIR_TYPE and position not in on_chain and position not in index.pending:
            raise Bad("frame at %d: mean directory frame on no chain of the header" % position)
    for position in sorted(meanframes):
        if means is not None and position not in named and position not in means.pending:
            raise Bad("frame at %d: mean value frame named by no directory entry" % position)
