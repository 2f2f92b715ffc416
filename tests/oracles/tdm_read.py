#!/usr/bin/env python3
"""Independent reader of a TDM pair: the .tdm XML header and the .tdx binary data it includes.

Usage: tdm_read.py FILE.tdm [--exact] [--head N]

Reads the pair with xml.etree and struct only and prints one JSON document on stdout (UTF-8,
not ASCII escaped, no indentation; integers of any size: fractions and unsigned 64-bit values
reach 2^64 - 1). Exit status 0 when the pair reads, 1 when it does not (the JSON then says why),
2 for a bad command line. The .tdm must be well formed XML 1.0 in UTF-8: invalid UTF-8, a
surrogate, U+FFFE/U+FFFF or a control character other than TAB, LF, CR (raw or as a character
reference) makes it unreadable.

--exact    also demands that the blocks of every included .tdx are all used by a sequence, do
           not overlap and cover the file from its first byte to its last (no stray bytes).
--head N   each channel's "values" holds at most its first N values ("rows" stays the full
           count); every block is still checked against its file. Use it for large pairs:
           a full channel of 10^7 doubles costs seconds and gigabytes.

Format read (the public TDM/TDX description):

- The document element is `usi:tdm` in the namespace "http://www.ni.com/Schemas/USI/1_0" with
  a `version` attribute; its children `usi:documentation` (e.g. `exporter`,
  `exporterVersion`), optional `usi:model`, `usi:include` and `usi:data`. Child elements below
  these are matched by local name (any namespace or none).
- `usi:include` holds `file` elements (`url` relative to the .tdm's folder, `byteOrder`
  "littleEndian" or "bigEndian"); each holds `block` elements (`id`, `byteOffset`, `length` =
  number of values, `valueType`) whose values lie back to back from byteOffset, or `block_bm`
  elements that add `blockSize` (bytes of this block per chunk, a multiple of the value size)
  and `blockOffset` (bytes from one chunk's start to the next, at least blockSize): chunk k
  starts at byteOffset + k * blockOffset. Value types and sizes: eInt8Usi 1, eUInt8Usi 1,
  eInt16Usi 2, eUInt16Usi 2, eInt32Usi 4, eUInt32Usi 4, eInt64Usi 8, eUInt64Usi 8,
  eFloat32Usi 4, eFloat64Usi 8, eTimeUsi 16 (an unsigned 64-bit fraction of 2^-64 s, then
  signed 64-bit seconds since 1904-01-01 00:00:00 UTC).
- `usi:data` holds instances, each with a unique `id`: one `tdm_root`, `tdm_channelgroup`,
  `tdm_channel`, `submatrix`, `localcolumn` and `*_sequence` elements. A reference is the
  element text `#xpointer(id("a") id("b") ...)` (empty text: no reference).
  - tdm_root: `channelgroups` -> tdm_channelgroup (this order is the group order).
  - tdm_channelgroup: `root` -> the tdm_root; `channels` -> tdm_channel (channel order);
    `submatrices` -> submatrix.
  - tdm_channel: `group` -> its group; `local_columns` -> localcolumn.
  - submatrix: `measurement` -> its group; `number_of_rows`; `local_columns` -> localcolumn.
  - localcolumn: `measurement_quantity` -> its channel; `submatrix` -> a submatrix that lists
    it; `sequence_representation` "explicit" (others are not read); `values` -> a sequence.
  Forward references must resolve to an instance of the right kind; back references (root,
  group, measurement, measurement_quantity, the submatrix's local_columns, the group's
  submatrices) are checked when present. Every group is listed by the root exactly once, every
  channel by exactly one group.
- Sequences and the block value types they take: byte_sequence (eInt8Usi, eUInt8Usi),
  short_sequence (eInt16Usi), ushort_sequence (eUInt16Usi), long_sequence (eInt32Usi),
  ulong_sequence (eUInt32Usi), longlong_sequence (eInt64Usi), ulonglong_sequence (eUInt64Usi),
  float_sequence (eFloat32Usi), double_sequence (eFloat64Usi), time_sequence (eTimeUsi): their
  `values` element carries `external` = a block id. string_sequence: `values` holds one `s`
  element per value, inline. A channel's `datatype` (DT_BYTE, DT_SHORT, DT_LONG, DT_LONGLONG,
  DT_FLOAT, DT_DOUBLE, DT_DATE, DT_STRING), when it is one of these, must match its sequence.
  A local column's value count must equal its submatrix's number_of_rows.
- Properties of an instance are its other child elements, in order, with their text (empty
  element: ""). `minimum` and `maximum` must be XML Schema doubles (e.g. "1.5", "NaN", "INF",
  "-INF"); `datetime` must be an XML Schema dateTime ("2022-11-04T14:37:48.5", optional "Z" or
  offset; no zone = UTC). Instance attributes are the children of `instance_attributes`:
  `<T_attribute name="...">` (the name must be present) with T string (value: the `s` child's
  text, else the element text), double, float (XML Schema double), long, short, byte, longlong
  (integer), time (dateTime), or any other T (text only).

Output of a pair that reads:

    {"ok": true, "tdm": PATH, "namespace": NS, "version": V,
     "documentation": [PROPERTY...],
     "files": [{"url", "path", "byte_order", "size", "blocks", "covered"}],
     "root": {"id", "name", "properties": [PROPERTY...], "attributes": [ATTRIBUTE...]},
     "groups": [{"id", "name", "properties", "attributes",
                 "channels": [{"id", "name", "properties", "attributes", "datatype",
                               "sequence", "value_type", "rows", "values": [VALUE...]}]}]}

  PROPERTY   {"name": local name, "value": text}, plus "bits" ("%016x" of the IEEE double)
             for minimum/maximum and "time" (a TIME) for datetime.
  ATTRIBUTE  {"name", "type": T, "value": text}, plus "bits" (double/float: "%016x" of the
             value as an IEEE double), "int" (integer types) or "time" (a TIME).
  VALUE      by sequence: doubles "%016x" and floats "%08x" of their IEEE bits (so +-0,
             subnormals, NaN payloads and +-INF compare exactly); integers as JSON integers;
             strings as JSON strings; times as a TIME.
  TIME       {"seconds": since 1904 (signed), "fraction": units of 2^-64 s,
              "ns": nanoseconds since 1970-01-01 UTC rounded to the nearest (half up),
              "ns_exact": true when that rounding lost nothing}. A dateTime's decimal
             fraction becomes the nearest 2^-64 s (half up).
  "name" is the instance's `name` property ("" when it has none); "rows" is the submatrix's
  number_of_rows (the sum over several local columns, whose values are concatenated);
  "sequence" and "value_type" are null for a channel with no local column. "covered" counts the
  bytes of the file that blocks use (overlaps once).

Output of a pair that does not read (exit 1):

    {"ok": false, "tdm": PATH, "kind": KIND, "error": reason}

  KIND: "xml" (not well formed, wrong document element or namespace, missing section),
  "missing_tdx" (an included file cannot be opened), "block_outside" (a block reaches beyond its
  file), "no_instance" (a reference or external to no instance or block), "wrong_instance" (a
  reference to an instance of another kind, a broken back reference, a group or channel listed
  twice or not at all), "length_mismatch" (value count and number_of_rows differ),
  "type_mismatch" (sequence, value type and datatype disagree), "bad_value" (a malformed
  number, time, reference or block attribute), "unsupported" (a representation not read here),
  "layout" (--exact: unused, overlapping or uncovered bytes), "duplicate_id".
"""
import json
import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

USI_NAMESPACE = "http://www.ni.com/Schemas/USI/1_0"
EPOCH_1970 = 2082844800          # seconds from 1904-01-01 to 1970-01-01
TWO64 = 1 << 64

# value type: (struct code, size)
VALUE_TYPES = {
    "eInt8Usi": ("b", 1), "eUInt8Usi": ("B", 1),
    "eInt16Usi": ("h", 2), "eUInt16Usi": ("H", 2),
    "eInt32Usi": ("i", 4), "eUInt32Usi": ("I", 4),
    "eInt64Usi": ("q", 8), "eUInt64Usi": ("Q", 8),
    "eFloat32Usi": ("f", 4), "eFloat64Usi": ("d", 8),
    "eTimeUsi": ("Qq", 16),
}

SEQUENCES = {
    "byte_sequence": ("eInt8Usi", "eUInt8Usi"),
    "short_sequence": ("eInt16Usi",),
    "ushort_sequence": ("eUInt16Usi",),
    "long_sequence": ("eInt32Usi",),
    "ulong_sequence": ("eUInt32Usi",),
    "longlong_sequence": ("eInt64Usi",),
    "ulonglong_sequence": ("eUInt64Usi",),
    "float_sequence": ("eFloat32Usi",),
    "double_sequence": ("eFloat64Usi",),
    "time_sequence": ("eTimeUsi",),
    "string_sequence": (),
}

DATATYPES = {
    "DT_BYTE": "byte_sequence", "DT_SHORT": "short_sequence", "DT_LONG": "long_sequence",
    "DT_LONGLONG": "longlong_sequence", "DT_FLOAT": "float_sequence",
    "DT_DOUBLE": "double_sequence", "DT_DATE": "time_sequence", "DT_STRING": "string_sequence",
}

INTEGER_ATTRIBUTES = ("long", "short", "byte", "longlong")
DOUBLE_ATTRIBUTES = ("double", "float")

XSD_DOUBLE = re.compile(r"[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?\Z")
XSD_INTEGER = re.compile(r"[+-]?\d+\Z")
XSD_DATETIME = re.compile(
    r"(-?\d{4,})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)?\Z")
REFERENCE = re.compile(r"\s*#xpointer\(((?:\s*id\(\"[^\"]*\"\))*)\s*\)\s*\Z")
REFERENCE_ID = re.compile(r"id\(\"([^\"]*)\"\)")


class TdmError(Exception):
    def __init__(self, kind, reason):
        super().__init__(reason)
        self.kind = kind
        self.reason = reason


def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def text_of(element):
    return element.text or "" if element is not None else ""


def child(element, name):
    for node in element:
        if local(node.tag) == name:
            return node
    return None


def children(element, name):
    return [node for node in element if local(node.tag) == name]


# --- numbers and times -----------------------------------------------------------------------

def double_bits(value):
    return "%016x" % struct.unpack("<Q", struct.pack("<d", value))[0]


def parse_xsd_double(text, what):
    """The IEEE double an XML Schema double text means."""
    spelled = text.strip()
    if spelled == "NaN":
        return float("nan")
    if spelled in ("INF", "+INF"):
        return float("inf")
    if spelled == "-INF":
        return float("-inf")
    if not XSD_DOUBLE.match(spelled):
        raise TdmError("bad_value", "%s is no double: %r" % (what, text))
    return float(spelled)


def parse_integer(text, what):
    spelled = text.strip()
    if not XSD_INTEGER.match(spelled):
        raise TdmError("bad_value", "%s is no integer: %r" % (what, text))
    return int(spelled)


def days_from_civil(year, month, day):
    """Days from 1970-01-01 to the proleptic Gregorian date."""
    year -= month <= 2
    era = (year if year >= 0 else year - 399) // 400
    yoe = year - era * 400
    doy = (153 * (month + (-3 if month > 2 else 9)) + 2) // 5 + day - 1
    doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
    return era * 146097 + doe - 719468


def time_value(seconds, fraction):
    """The TIME object of seconds since 1904 and a fraction of 2^-64 s."""
    scaled = fraction * 10**9
    ns_part = (scaled + TWO64 // 2) // TWO64
    return {"seconds": seconds, "fraction": fraction,
            "ns": (seconds - EPOCH_1970) * 10**9 + ns_part,
            "ns_exact": scaled % TWO64 == 0}


def parse_datetime(text, what):
    match = XSD_DATETIME.match(text.strip())
    if not match:
        raise TdmError("bad_value", "%s is no dateTime: %r" % (what, text))
    year, month, day, hour, minute, second = (int(match.group(i)) for i in range(1, 7))
    digits, zone = match.group(7), match.group(8)
    leap = year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)
    month_days = [31, 29 if leap else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    if not (1 <= month <= 12 and 1 <= day <= month_days[month - 1] and hour < 24
            and minute < 60 and second < 60):
        raise TdmError("bad_value", "%s is out of range: %r" % (what, text))
    seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second
    if zone and zone != "Z":
        offset = int(zone[1:3]) * 3600 + int(zone[4:6]) * 60
        seconds -= offset if zone[0] == "+" else -offset
    fraction = 0
    if digits:
        scale = 10 ** len(digits)
        fraction = (int(digits) * TWO64 + scale // 2) // scale
        if fraction == TWO64:
            seconds, fraction = seconds + 1, 0
    return time_value(seconds + EPOCH_1970, fraction)


# --- instances -------------------------------------------------------------------------------

def parse_reference(element, what):
    """The ids of a reference element (none for a missing or empty element)."""
    if element is None or not text_of(element).strip():
        return []
    match = REFERENCE.match(text_of(element))
    if not match:
        raise TdmError("bad_value", "%s is no reference: %r" % (what, text_of(element)))
    return REFERENCE_ID.findall(match.group(1))


class Instances:
    def __init__(self, data):
        self.by_id = {}
        self.by_kind = {}
        for element in data:
            kind = local(element.tag)
            key = element.get("id")
            if key is None:
                raise TdmError("bad_value", "%s instance without an id" % kind)
            if key in self.by_id:
                raise TdmError("duplicate_id", "instance id %r is used twice" % key)
            self.by_id[key] = element
            self.by_kind.setdefault(kind, []).append(element)

    def resolve(self, owner, field, kinds):
        """The instances a reference of owner names, each of one of kinds."""
        what = "%s %r %s" % (local(owner.tag), owner.get("id"), field)
        found = []
        for key in parse_reference(child(owner, field), what):
            element = self.by_id.get(key)
            if element is None:
                raise TdmError("no_instance", "%s refers to no instance %r" % (what, key))
            if local(element.tag) not in kinds:
                raise TdmError("wrong_instance", "%s refers to %s %r" % (
                    what, local(element.tag), key))
            found.append(element)
        return found

    def back(self, owner, field, kinds, expected):
        """Checks an optional back reference: when present it names exactly expected."""
        if child(owner, field) is None or not text_of(child(owner, field)).strip():
            return
        found = self.resolve(owner, field, kinds)
        if len(found) != 1 or found[0] is not expected:
            raise TdmError("wrong_instance", "%s %r %s does not refer to %r" % (
                local(owner.tag), owner.get("id"), field, expected.get("id")))


def properties(element, skip):
    out = []
    for node in element:
        name = local(node.tag)
        if name in skip or name == "instance_attributes":
            continue
        value = text_of(node)
        entry = {"name": name, "value": value}
        what = "%s %r %s" % (local(element.tag), element.get("id"), name)
        if name in ("minimum", "maximum"):
            entry["bits"] = double_bits(parse_xsd_double(value, what))
        elif name == "datetime":
            entry["time"] = parse_datetime(value, what)
        out.append(entry)
    return out


def attributes(element):
    holder = child(element, "instance_attributes")
    out = []
    if holder is None:
        return out
    for node in holder:
        tag = local(node.tag)
        kind = tag[:-len("_attribute")] if tag.endswith("_attribute") else tag
        strings = children(node, "s")
        value = text_of(strings[0]) if kind == "string" and strings else text_of(node)
        if node.get("name") is None:
            raise TdmError("bad_value", "%s %r has a %s without a name" % (
                local(element.tag), element.get("id"), tag))
        entry = {"name": node.get("name"), "type": kind, "value": value}
        what = "attribute %r" % entry["name"]
        if kind in DOUBLE_ATTRIBUTES:
            entry["bits"] = double_bits(parse_xsd_double(value, what))
        elif kind in INTEGER_ATTRIBUTES:
            entry["int"] = parse_integer(value, what)
        elif kind == "time":
            entry["time"] = parse_datetime(value, what)
        out.append(entry)
    return out


def property_value(element, name):
    node = child(element, name)
    return text_of(node) if node is not None else ""


# --- the binary file -------------------------------------------------------------------------

class DataFile:
    def __init__(self, element, folder):
        self.url = element.get("url", "")
        if not self.url or os.path.isabs(self.url):
            raise TdmError("bad_value", "include url %r is not a relative path" % self.url)
        self.path = os.path.join(folder, self.url)
        self.byte_order = element.get("byteOrder", "littleEndian")
        if self.byte_order not in ("littleEndian", "bigEndian"):
            raise TdmError("bad_value", "byteOrder %r" % self.byte_order)
        try:
            with open(self.path, "rb") as stream:
                self.bytes = stream.read()
        except OSError as failure:
            raise TdmError("missing_tdx", "%s cannot be read: %s" % (self.path, failure.strerror))
        self.blocks = [node for node in element if local(node.tag) in ("block", "block_bm")]


class Block:
    def __init__(self, element, data_file):
        self.id = element.get("id", "")
        self.file = data_file
        self.value_type = element.get("valueType", "")
        if self.value_type not in VALUE_TYPES:
            raise TdmError("bad_value", "block %r has value type %r" % (self.id, self.value_type))
        code, self.size = VALUE_TYPES[self.value_type]

        def number(name, default=None):
            text = element.get(name)
            if text is None and default is not None:
                return default
            if text is None or not re.match(r"\d+\Z", text.strip()):
                raise TdmError("bad_value", "block %r %s is %r" % (self.id, name, text))
            return int(text)

        self.offset = number("byteOffset")
        self.length = number("length")
        if local(element.tag) == "block_bm":
            self.chunk = number("blockSize")
            self.stride = number("blockOffset")
            if self.chunk == 0 or self.chunk % self.size or self.stride < self.chunk:
                raise TdmError("bad_value", "block %r blockSize %d blockOffset %d" % (
                    self.id, self.chunk, self.stride))
        else:
            self.chunk = self.stride = max(self.length * self.size, 1)
        self.ranges = self.byte_ranges()
        end = max((stop for _, stop in self.ranges), default=self.offset)
        if end > len(data_file.bytes):
            raise TdmError("block_outside", "block %r ends at byte %d of %s, %d bytes long" % (
                self.id, end, data_file.url, len(data_file.bytes)))
        self.code = ("<" if data_file.byte_order == "littleEndian" else ">") + code

    def byte_ranges(self):
        """The [start, stop) byte ranges of the block's values, chunk by chunk."""
        ranges, left, start = [], self.length * self.size, self.offset
        while left > 0:
            take = min(left, self.chunk)
            ranges.append((start, start + take))
            left -= take
            start += self.stride
        return ranges

    def values(self, head=None):
        count = self.length if head is None else min(head, self.length)
        chunks_read, left = [], count * self.size
        for start, stop in self.ranges:
            if left <= 0:
                break
            chunks_read.append(self.file.bytes[start:min(stop, start + left)])
            left -= stop - start
        raw = b"".join(chunks_read)
        if self.value_type == "eTimeUsi":
            pairs = struct.unpack(self.code[0] + "Qq" * count, raw)
            return [time_value(pairs[2 * i + 1], pairs[2 * i]) for i in range(count)]
        if self.value_type == "eFloat64Usi":
            return ["%016x" % v for v in struct.unpack(self.code[0] + "Q" * count, raw)]
        if self.value_type == "eFloat32Usi":
            return ["%08x" % v for v in struct.unpack(self.code[0] + "I" * count, raw)]
        return list(struct.unpack(self.code[0] + self.code[1] * count, raw))


def check_layout(files, blocks, used):
    for block in blocks.values():
        if block.id not in used:
            raise TdmError("layout", "block %r is used by no sequence" % block.id)
    for data_file in files:
        ranges = sorted(r for b in blocks.values() if b.file is data_file for r in b.ranges)
        position = 0
        for start, stop in ranges:
            if start < position:
                raise TdmError("layout", "%s: blocks overlap at byte %d" % (data_file.url, start))
            if start > position:
                raise TdmError("layout", "%s: bytes %d-%d are in no block" % (
                    data_file.url, position, start - 1))
            position = stop
        if position != len(data_file.bytes):
            raise TdmError("layout", "%s: bytes %d-%d are in no block" % (
                data_file.url, position, len(data_file.bytes) - 1))


def covered(data_file, blocks):
    ranges = sorted(r for b in blocks.values() if b.file is data_file for r in b.ranges)
    total, position = 0, 0
    for start, stop in ranges:
        start = max(start, position)
        if stop > start:
            total += stop - start
            position = stop
    return total


# --- the pair --------------------------------------------------------------------------------

def read_sequence(sequence, blocks, used, head):
    """(value type, value count, the first head values or all) of a sequence instance."""
    kind = local(sequence.tag)
    values_node = child(sequence, "values")
    if values_node is None:
        raise TdmError("bad_value", "%s %r has no values" % (kind, sequence.get("id")))
    if kind == "string_sequence":
        if values_node.get("external") is not None:
            raise TdmError("unsupported", "string_sequence %r is external" % sequence.get("id"))
        strings = [text_of(node) for node in children(values_node, "s")]
        return None, len(strings), strings
    external = values_node.get("external")
    if external is None:
        raise TdmError("unsupported", "%s %r has inline values" % (kind, sequence.get("id")))
    block = blocks.get(external)
    if block is None:
        raise TdmError("no_instance", "%s %r refers to no block %r" % (
            kind, sequence.get("id"), external))
    if block.value_type not in SEQUENCES[kind]:
        raise TdmError("type_mismatch", "%s %r holds a %s block" % (
            kind, sequence.get("id"), block.value_type))
    used.add(external)
    return block.value_type, block.length, block.values(head)


def read_channel(channel, group, group_submatrices, instances, blocks, used, head):
    instances.back(channel, "group", ("tdm_channelgroup",), group)
    datatype = property_value(channel, "datatype").strip()
    entry = {"id": channel.get("id"), "name": property_value(channel, "name"),
             "properties": properties(channel, ("group", "local_columns")),
             "attributes": attributes(channel), "datatype": datatype,
             "sequence": None, "value_type": None, "rows": 0, "values": []}
    for column in instances.resolve(channel, "local_columns", ("localcolumn",)):
        column_id = column.get("id")
        instances.back(column, "measurement_quantity", ("tdm_channel",), channel)
        representation = property_value(column, "sequence_representation").strip()
        if representation != "explicit":
            raise TdmError("unsupported", "localcolumn %r sequence_representation %r" % (
                column_id, representation))
        submatrices = instances.resolve(column, "submatrix", ("submatrix",))
        if len(submatrices) != 1:
            raise TdmError("wrong_instance", "localcolumn %r names %d submatrices" % (
                column_id, len(submatrices)))
        submatrix = submatrices[0]
        if group_submatrices is not None and submatrix not in group_submatrices:
            raise TdmError("wrong_instance", "group %r does not list submatrix %r" % (
                group.get("id"), submatrix.get("id")))
        instances.back(submatrix, "measurement", ("tdm_channelgroup",), group)
        if child(submatrix, "local_columns") is not None and column not in instances.resolve(
                submatrix, "local_columns", ("localcolumn",)):
            raise TdmError("wrong_instance", "submatrix %r does not list localcolumn %r" % (
                submatrix.get("id"), column_id))
        rows = parse_integer(property_value(submatrix, "number_of_rows"),
                             "submatrix %r number_of_rows" % submatrix.get("id"))
        sequences = instances.resolve(column, "values", tuple(SEQUENCES))
        if len(sequences) != 1:
            raise TdmError("no_instance" if not sequences else "wrong_instance",
                           "localcolumn %r names %d sequences" % (column_id, len(sequences)))
        kind = local(sequences[0].tag)
        if entry["sequence"] not in (None, kind):
            raise TdmError("type_mismatch", "channel %r mixes %s and %s" % (
                channel.get("id"), entry["sequence"], kind))
        if datatype in DATATYPES and DATATYPES[datatype] != kind:
            raise TdmError("type_mismatch", "channel %r of %s has a %s" % (
                channel.get("id"), datatype, kind))
        value_type, count, values = read_sequence(sequences[0], blocks, used, head)
        if count != rows:
            raise TdmError("length_mismatch", "localcolumn %r has %d values, submatrix %r %d rows"
                           % (column_id, count, submatrix.get("id"), rows))
        entry["sequence"], entry["value_type"] = kind, value_type
        entry["rows"] += rows
        entry["values"].extend(values[:None if head is None else head - len(entry["values"])])
    return entry


def read_pair(tdm_path, exact=False, head=None):
    """The JSON-ready description of a pair; raises TdmError when it does not read."""
    try:
        document = ElementTree.parse(tdm_path).getroot()
    except ElementTree.ParseError as failure:
        raise TdmError("xml", "not well formed: %s" % failure)
    except OSError as failure:
        raise TdmError("xml", "%s cannot be read: %s" % (tdm_path, failure.strerror))
    if document.tag != "{%s}tdm" % USI_NAMESPACE:
        raise TdmError("xml", "document element is %r" % document.tag)

    def section(name):
        node = document.find("{%s}%s" % (USI_NAMESPACE, name))
        if node is None:
            raise TdmError("xml", "no usi:%s section" % name)
        return node

    documentation = section("documentation")
    include = document.find("{%s}include" % USI_NAMESPACE)
    data = section("data")
    folder = os.path.dirname(os.path.abspath(tdm_path))
    files = [DataFile(node, folder) for node in
             (children(include, "file") if include is not None else [])]
    blocks = {}
    for data_file in files:
        for node in data_file.blocks:
            block = Block(node, data_file)
            if block.id in blocks:
                raise TdmError("duplicate_id", "block id %r is used twice" % block.id)
            blocks[block.id] = block

    instances = Instances(data)
    roots = instances.by_kind.get("tdm_root", [])
    if len(roots) != 1:
        raise TdmError("xml", "%d tdm_root instances" % len(roots))
    root = roots[0]
    used = set()
    result = {
        "ok": True, "tdm": tdm_path, "namespace": USI_NAMESPACE,
        "version": document.get("version"),
        "documentation": [{"name": local(n.tag), "value": text_of(n)} for n in documentation],
        "root": {"id": root.get("id"), "name": property_value(root, "name"),
                 "properties": properties(root, ("channelgroups",)),
                 "attributes": attributes(root)},
        "groups": [],
    }
    listed_groups, listed_channels = set(), set()
    for group in instances.resolve(root, "channelgroups", ("tdm_channelgroup",)):
        if group.get("id") in listed_groups:
            raise TdmError("wrong_instance", "group %r is listed twice" % group.get("id"))
        listed_groups.add(group.get("id"))
        instances.back(group, "root", ("tdm_root",), root)
        group_submatrices = (instances.resolve(group, "submatrices", ("submatrix",))
                             if child(group, "submatrices") is not None else None)
        entry = {"id": group.get("id"), "name": property_value(group, "name"),
                 "properties": properties(group, ("root", "channels", "submatrices")),
                 "attributes": attributes(group), "channels": []}
        for channel in instances.resolve(group, "channels", ("tdm_channel",)):
            if channel.get("id") in listed_channels:
                raise TdmError("wrong_instance", "channel %r is listed twice" % channel.get("id"))
            listed_channels.add(channel.get("id"))
            entry["channels"].append(read_channel(channel, group, group_submatrices, instances,
                                                  blocks, used, head))
        result["groups"].append(entry)
    for kind, listed in (("tdm_channelgroup", listed_groups), ("tdm_channel", listed_channels)):
        for element in instances.by_kind.get(kind, []):
            if element.get("id") not in listed:
                raise TdmError("wrong_instance", "%s %r is listed nowhere" % (
                    kind, element.get("id")))
    if exact:
        check_layout(files, blocks, used)
    result["files"] = [{"url": f.url, "path": f.path, "byte_order": f.byte_order,
                        "size": len(f.bytes), "blocks": len(f.blocks),
                        "covered": covered(f, blocks)} for f in files]
    return result


def read_or_error(tdm_path, exact=False, head=None):
    """read_pair's result, or the error document."""
    try:
        return read_pair(tdm_path, exact, head)
    except TdmError as failure:
        return {"ok": False, "tdm": tdm_path, "kind": failure.kind, "error": failure.reason}


def main(argv):
    arguments, exact, head = [], False, None
    words = iter(argv[1:])
    for word in words:
        if word == "--exact":
            exact = True
        elif word == "--head":
            head = next(words, "")
            if not head.isdigit():
                arguments = []
                break
            head = int(head)
        else:
            arguments.append(word)
    if len(arguments) != 1 or arguments[0].startswith("--"):
        sys.stderr.write("usage: tdm_read.py FILE.tdm [--exact] [--head N]\n")
        return 2
    answer = read_or_error(arguments[0], exact, head)
    sys.stdout.buffer.write(json.dumps(answer, ensure_ascii=False).encode("utf-8") + b"\n")
    return 0 if answer["ok"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
