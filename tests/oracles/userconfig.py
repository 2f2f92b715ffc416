#!/usr/bin/env python3
"""User-configuration frames (type 9): a writer of the frames a file may carry
and a reader of them.

  userconfig.py CASE PATH [DOCUMENT]   writes PATH: a single-file database of
                                       format 23 (signature, cleanly closed
                                       header frame whose UserConfigPosition
                                       names the frame, the frame at 352) with
                                       the document (the file DOCUMENT's bytes,
                                       else the case's own) stored as CASE says;
                                       then prints what the reader finds in it
  userconfig.py read PATH              prints what the reader finds in the
                                       frame that PATH's header names

CASE:
  plain       the document as it is; length field its length, CRC over it
  zlib        zlib flag (byte 37) 1: uint32 length + zlib stream of it
  lzo         LZO flag (byte 32) 1: uint32 length + LZO1X-1 data (hdbpack.py)
  both        both flags 1, the payload zlib-packed
  crc0        as plain with CRC field 0 (not verified)
  length64    64 bytes behind the document, the length field 64 too high, the
              CRC over the document alone (a writer that counted the header)
  badcrc      as plain with a CRC that does not match
  unparsable  as plain with a document that does not parse (its own unless
              DOCUMENT is given)
  latin1      as plain with a document whose prolog says ISO-8859-1 and that
              holds byte E4 (its own unless DOCUMENT is given)
  headercrc   as plain with a wrong header CRC

The frame is {variant 0, type 9, number 0, full 0, max = used size rounded up
to 16, used size, next 0, 8 bytes 0, byte 32 LZO flag, uint32 length at 33
(unaligned), byte 37 zlib flag, 14 bytes 0, marker 96696996, payload CRC,
header CRC} (<BBhB3xIiq8xBIB14xIII), the payload and zero bytes up to max.

The reader: the header must have marker, type 9 and, when not 0, a right CRC
(else "fails header ...": the frame cannot be read at all); the payload is
the used size minus 64 bytes. At most two passes: a length field that is
not 0 and below the payload's size cuts the payload to it; a CRC field that
is not 0 and differs from the payload's CRC-32 (from 0xFFFFFFFF, no final
inversion) lowers the length field by 64 for a second pass when the pass is
the first and the field above 64, and fails the frame otherwise. Then zlib
(when its flag is set), else LZO (when its flag is set) unpacks the payload
(uint32 length, below 0x4000001, then data unpacking to that length), and
the text must parse as XML whose prolog, if any, names UTF-8 or ISO-8859-1.

Prints one line, "userconfig <position> <size> loads" or "userconfig
<position> <size> fails <why>" (<size> the frame's maximum size), and for a
frame that loads the document's tree as xml_etree.py prints it.
Exits 1 with "error: why" when PATH holds no frame to read.
"""
import re
import struct
import sys
import types
import xml.etree.ElementTree as ElementTree

import configframes
import hdbpack
import xml_etree

HEADER = struct.Struct("<BBhB3xIiq8xBIB14xIII")
USERCONFIG_TYPE = 9
MARKER = 0x96696996
POSITION = configframes.FIRST_FRAME
USERCONFIG_FIELD = 80
FORMAT = 23
PACK_LEVEL = 6
LENGTH_SLACK = 64
MAX_LENGTH = 0x4000000
PLACEMENT = 16
ENCODINGS = ("utf-8", "iso-8859-1")
PROLOG = re.compile(rb"<\?xml\s[^>]*?encoding\s*=\s*[\"']([^\"']*)[\"']")

DOCUMENT = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<UserConfig version=\"2\">\n"
            "  <Trend name=\"Lager\" colour=\"#FF0000\">\n"
            "    <Channel id=\"17\">Drehzahl \u03a9</Channel>\n"
            "    <Channel id=\"18\" unit=\"\u00b0C\">Temperatur \u00e4</Channel>\n"
            "  </Trend>\n"
            "  <Layout columns=\"3\"/>\n"
            "</UserConfig>\n").encode("utf-8")
UNPARSABLE = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<UserConfig version=\"2\">\n"
              "  <Trend name=\"Lager\">\n"
              "    <Channel id=\"17\">Drehzahl</Trend>\n"
              "</UserConfig>\n").encode("utf-8")
LATIN1 = ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
          "<UserConfig version=\"2\">\n"
          "  <Channel id=\"18\" name=\"K\u00e4lte\">Temperatur \u00e4</Channel>\n"
          "</UserConfig>\n").encode("latin-1")
TRAILING = b"<trailing-bytes-past-the-document/>".ljust(LENGTH_SLACK, b" ")


class Bad(Exception):
    pass


def frame_bytes(payload, lzo=0, zlib_flag=0, length=None, crc=None, crc_fault=0, header_fault=0):
    """The whole frame: header, payload, zero bytes up to the maximum size."""
    used = 64 + len(payload)
    maxsize = (used + PLACEMENT - 1) // PLACEMENT * PLACEMENT
    if length is None:
        length = len(payload)
    if crc is None:
        crc = configframes.stored_crc(payload)
    raw = HEADER.pack(0, USERCONFIG_TYPE, 0, 0, maxsize, used, 0, lzo, length, zlib_flag, MARKER,
                      crc ^ crc_fault, 0)
    header = raw[:60] + struct.pack("<I", configframes.stored_crc(raw[:60] + bytes(4)) ^ header_fault)
    return header + payload + bytes(maxsize - used)


def case_frame(case, document):
    """The frame of a case holding the document (None: the case's own)."""
    own = {"unparsable": UNPARSABLE, "latin1": LATIN1}.get(case, DOCUMENT)
    text = own if document is None else document
    zipped = hdbpack.section(text, PACK_LEVEL)
    cases = {
        "plain": lambda: frame_bytes(text),
        "zlib": lambda: frame_bytes(zipped, zlib_flag=1),
        "lzo": lambda: frame_bytes(hdbpack.lzo_block(text), lzo=1),
        "both": lambda: frame_bytes(zipped, lzo=1, zlib_flag=1),
        "crc0": lambda: frame_bytes(text, crc=0),
        "length64": lambda: frame_bytes(text + TRAILING, length=len(text) + LENGTH_SLACK,
                                        crc=configframes.stored_crc(text)),
        "badcrc": lambda: frame_bytes(text, crc_fault=1),
        "unparsable": lambda: frame_bytes(text),
        "latin1": lambda: frame_bytes(text),
        "headercrc": lambda: frame_bytes(text, header_fault=1),
    }
    if case not in cases:
        raise Bad("unknown case %r" % case)
    return cases[case]()


def unlzo(payload):
    import lzo
    if len(payload) <= 4:
        return None
    length = struct.unpack_from("<I", payload)[0]
    if length > MAX_LENGTH:
        return None
    try:
        plain = lzo.decompress(payload[4:], False, length)
    except lzo.error:
        return None
    return plain if len(plain) == length else None


def checked_payload(payload, length, crc):
    """The payload the CRC passes leave; Bad when the CRC never matches."""
    for first in (True, False):
        if length != 0 and length < len(payload):
            payload = payload[:length]
        if crc == 0 or configframes.stored_crc(payload) == crc:
            return payload
        if not (first and length > LENGTH_SLACK):
            break
        length -= LENGTH_SLACK
    raise Bad("CRC %08x matches neither pass" % crc)


def document_tree(text):
    """The document's tree as xml_etree.py prints it; Bad when it does not parse."""
    prolog = PROLOG.match(text)
    if prolog and prolog.group(1).decode("ascii", "replace").lower() not in ENCODINGS:
        raise Bad("prolog encoding %r" % prolog.group(1).decode("ascii", "replace"))
    try:
        return xml_etree.tree(ElementTree.fromstring(text))
    except ElementTree.ParseError as why:
        raise Bad("does not parse: %s" % why)


def read_frame(frame):
    """The tree of the document in the frame (its bytes from its header on); Bad with the reason."""
    if len(frame) < 64:
        raise Bad("header cut short")
    (variant, ftype, number, full, maxsize, used, nxt, lzo, length, zlib_flag, marker, crc,
     header_crc) = HEADER.unpack_from(frame)
    if marker != MARKER or ftype != USERCONFIG_TYPE:
        raise Bad("header: marker %08x, type %d" % (marker, ftype))
    if header_crc != 0 and header_crc != configframes.stored_crc(frame[:60] + bytes(4)):
        raise Bad("header CRC %08x does not match" % header_crc)
    if not 64 <= used <= len(frame):
        raise Bad("header: used size %d of %d bytes" % (used, len(frame)))
    payload = checked_payload(frame[64:used], length, crc)
    if zlib_flag:
        text = hdbpack.unpack(payload, 0, len(payload))
    elif lzo:
        text = unlzo(payload)
    else:
        text = payload
    if text is None:
        raise Bad("%s section does not unpack" % ("zlib" if zlib_flag else "LZO"))
    return document_tree(text)


def report(data):
    """The reader's lines for the frame that the file's header names."""
    position = struct.unpack_from("<q", data, configframes.HEADER_POSITION + 64 + USERCONFIG_FIELD)[0]
    if not configframes.FIRST_FRAME <= position <= len(data) - 64:
        raise Bad("UserConfigPosition %d names no frame" % position)
    maxsize = struct.unpack_from("<I", data, position + 8)[0]
    try:
        tree = read_frame(data[position:position + maxsize])
    except Bad as why:
        return "userconfig %d %d fails %s\n" % (position, maxsize, why)
    return "userconfig %d %d loads\n%s" % (position, maxsize, tree)


def main():
    try:
        if sys.argv[1] == "read":
            with open(sys.argv[2], "rb") as f:
                data = f.read()
        else:
            document = None
            if len(sys.argv) > 3:
                with open(sys.argv[3], "rb") as f:
                    document = f.read()
            frame = case_frame(sys.argv[1], document)
            data = configframes.database(FORMAT, [types.SimpleNamespace(position=POSITION)], USERCONFIG_FIELD,
                                         lambda _: frame)
            with open(sys.argv[2], "wb") as out:
                out.write(data)
        sys.stdout.buffer.write(report(data).encode("utf-8"))
    except Bad as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
