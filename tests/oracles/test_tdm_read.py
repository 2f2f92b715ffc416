#!/usr/bin/env python3
"""Self-test of tdm_read.py with TDM pairs written by hand.

Run: python3 tests/oracles/test_tdm_read.py
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tdm_read  # noqa: E402

HEAD = ('<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n'
        '<usi:tdm xmlns:usi="http://www.ni.com/Schemas/USI/1_0" version="1.0">\n'
        '<usi:documentation><usi:exporter>hand</usi:exporter>'
        '<usi:exporterVersion>1</usi:exporterVersion></usi:documentation>\n'
        '<usi:model modelName="m" uri="http://www.ni.com/Schemas/USI/1_0">'
        '<usi:include nsUri="http://www.ni.com/DataModels/USI/TDM/1_0"/></usi:model>\n')

# The .tdx of PAIR, value by value, with the offsets PAIR's blocks name.
TDX = (bytes.fromhex("00ff")                                     # 0: u8 0, 255
       + bytes.fromhex("807f")                                   # 2: i8 -128, 127
       + bytes.fromhex("0080ff7f")                               # 4: i16 -32768, 32767
       + bytes.fromhex("ffff0100")                               # 8: u16 65535, 1
       + bytes.fromhex("00000080ffffff7f")                       # 12: i32 min, max
       + bytes.fromhex("ffffffff00000000")                       # 20: u32 max, 0
       + bytes.fromhex("0000000000000080" "0000000000010000")    # 28: i64 -2^63, 2^40
       + bytes.fromhex("ffffffffffffffff" "0100000001000000")    # 44: u64 max, 4294967297
       + bytes.fromhex("0000c03f" "00000080" "0000807f")         # 60: f32 1.5, -0, +INF
       + bytes.fromhex("0000000000000000" "0000000000000080"     # 72: f64 +0, -0,
                       "0100000000000000" "010000000000f87f"     #  min subnormal, NaN payload 1,
                       "000000000000f07f" "000000000000f0ff"     #  +INF, -INF,
                       "ffffffffffffef7f")                       #  largest finite
       + struct.pack("<Qq", 0, 3750417468)                       # 128: 2022-11-04 14:37:48
       + struct.pack("<Qq", 1 << 63, 3792095999)                 # 144: 2024-02-29 23:59:59.5
       + struct.pack("<Qq", 18446744074, 3792052800))            # 160: ... 12:00:00.000000001

BLOCKS = [("b_u8", 0, 2, "eUInt8Usi"), ("b_i8", 2, 2, "eInt8Usi"), ("b_i16", 4, 2, "eInt16Usi"),
          ("b_u16", 8, 2, "eUInt16Usi"), ("b_i32", 12, 2, "eInt32Usi"),
          ("b_u32", 20, 2, "eUInt32Usi"), ("b_i64", 28, 2, "eInt64Usi"),
          ("b_u64", 44, 2, "eUInt64Usi"), ("b_f32", 60, 3, "eFloat32Usi"),
          ("b_f64", 72, 7, "eFloat64Usi"), ("b_time", 128, 3, "eTimeUsi"),
          ("b_empty", 176, 0, "eFloat64Usi")]

STRINGS = ("<s>a&amp;b&lt;c&gt;&quot;&apos;</s><s>&#9;&#10;&#13;&#13;&#10;</s>"
           "<s>]]&gt;</s><s>\ufffd\ufffd</s><s>\U0001F600\u00e4</s><s/>")

# (channel id, name, datatype, sequence, block or inline values, rows, group)
CHANNELS = [
    ("c_u8", "Ch", "DT_BYTE", "byte_sequence", "b_u8", 2, "g1"),
    ("c_i8", "Ch", "DT_BYTE", "byte_sequence", "b_i8", 2, "g1"),
    ("c_i16", "short", "DT_SHORT", "short_sequence", "b_i16", 2, "g1"),
    ("c_u16", "ushort", "", "ushort_sequence", "b_u16", 2, "g1"),
    ("c_i32", "long", "DT_LONG", "long_sequence", "b_i32", 2, "g1"),
    ("c_u32", "ulong", "", "ulong_sequence", "b_u32", 2, "g1"),
    ("c_i64", "longlong", "DT_LONGLONG", "longlong_sequence", "b_i64", 2, "g1"),
    ("c_u64", "ulonglong", "", "ulonglong_sequence", "b_u64", 2, "g1"),
    ("c_f32", "float", "DT_FLOAT", "float_sequence", "b_f32", 3, "g1"),
    ("c_f64", "double &lt;1&gt;", "DT_DOUBLE", "double_sequence", "b_f64", 7, "g1"),
    ("c_time", "time", "DT_DATE", "time_sequence", "b_time", 3, "g1"),
    ("c_text", "text", "DT_STRING", "string_sequence", STRINGS, 6, "g2"),
    ("c_empty", "empty", "DT_DOUBLE", "double_sequence", "b_empty", 0, "g2"),
]


def ref(*ids):
    return "#xpointer(" + " ".join('id("%s")' % i for i in ids) + ")"


def channel_xml(cid, name, datatype, sequence, source, rows, group):
    n = cid[2:]
    values = ('<values external="%s"/>' % source if not source.startswith("<")
              else "<values>%s</values>" % source)
    extra = ("<unit_string>V</unit_string><minimum>-INF</minimum><maximum>1.5e300</maximum>"
             if cid == "c_f64" else "")
    attribute = ('<instance_attributes><string_attribute name="Comment"><s>x&amp;y</s>'
                 "</string_attribute></instance_attributes>" if cid == "c_text" else "")
    return ('<tdm_channel id="%s"><name>%s</name><description/>%s<datatype>%s</datatype>'
            "<group>%s</group>%s<local_columns>%s</local_columns></tdm_channel>\n"
            '<submatrix id="m_%s"><name>%s</name><measurement>%s</measurement>'
            "<number_of_rows>%d</number_of_rows><local_columns>%s</local_columns></submatrix>\n"
            '<localcolumn id="l_%s"><name>%s</name><measurement_quantity>%s</measurement_quantity>'
            "<submatrix>%s</submatrix><global_flag>15</global_flag><independent>0</independent>"
            "<sequence_representation>explicit</sequence_representation>"
            "<values>%s</values></localcolumn>\n"
            '<%s id="s_%s">%s</%s>\n') % (
        cid, name, extra, datatype, ref(group), attribute, ref("l_" + n),
        n, name, ref(group), rows, ref("l_" + n),
        n, name, ref(cid), ref("m_" + n), ref("s_" + n),
        sequence, n, values, sequence)


def pair_xml(blocks=BLOCKS, channels=CHANNELS, url="pair.tdx", byte_order="littleEndian"):
    include = '<usi:include>\n<file byteOrder="%s" url="%s">\n%s</file>\n</usi:include>\n' % (
        byte_order, url, "".join('<block byteOffset="%d" id="%s" length="%d" valueType="%s"/>\n'
                                 % (offset, bid, length, kind)
                                 for bid, offset, length, kind in blocks))
    groups = {}
    for entry in channels:
        groups.setdefault(entry[6], []).append(entry[0])
    group_xml = "".join(
        '<tdm_channelgroup id="%s"><name>G</name><description>d%s</description>'
        "<root>%s</root><instance_attributes><long_attribute name=\"Index\">%s</long_attribute>"
        "</instance_attributes><channels>%s</channels><submatrices>%s</submatrices>"
        "</tdm_channelgroup>\n" % (g, g, ref("r"), g[1:], ref(*ids),
                                   ref(*("m_" + i[2:] for i in ids)))
        for g, ids in groups.items())
    root = ('<tdm_root id="r"><name>Root &amp; &lt;x&gt;</name><description>about</description>'
            "<title>T</title><author>A</author><datetime>2022-11-04T14:37:48Z</datetime>"
            '<instance_attributes><string_attribute name="Operator"><s>Ann</s></string_attribute>'
            '<double_attribute name="Gain">NaN</double_attribute>'
            '<long_attribute name="Count">-7</long_attribute>'
            '<time_attribute name="Start">2024-02-29T23:59:59.5</time_attribute>'
            '<time_attribute name="Noon">2024-02-29T12:00:00.000000001</time_attribute>'
            '</instance_attributes><channelgroups>%s</channelgroups></tdm_root>\n'
            % ref(*groups))
    body = "".join(channel_xml(*entry) for entry in channels)
    return HEAD + include + "<usi:data>\n" + root + group_xml + body + "</usi:data>\n</usi:tdm>\n"


PAIR = pair_xml()


class PairCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def write(self, xml=PAIR, tdx=TDX, name="pair"):
        path = os.path.join(self.folder, name + ".tdm")
        with open(path, "wb") as stream:
            stream.write(xml.encode("utf-8") if isinstance(xml, str) else xml)
        if tdx is not None:
            with open(os.path.join(self.folder, name + ".tdx"), "wb") as stream:
                stream.write(tdx)
        return path

    def read(self, xml=PAIR, tdx=TDX, exact=False):
        answer = tdm_read.read_or_error(self.write(xml, tdx), exact)
        self.assertTrue(answer["ok"], answer.get("error"))
        return answer

    def refused(self, kind, xml=PAIR, tdx=TDX, exact=False):
        answer = tdm_read.read_or_error(self.write(xml, tdx), exact)
        self.assertFalse(answer["ok"], "read although it should fail with " + kind)
        self.assertEqual(answer["kind"], kind, answer["error"])
        return answer["error"]


def channel(answer, cid):
    return next(c for g in answer["groups"] for c in g["channels"] if c["id"] == cid)


class TestLayout(PairCase):
    def test_table_lays_out_the_bytes_it_names(self):
        self.assertEqual(len(TDX), 176)
        sizes = {"eUInt8Usi": 1, "eInt8Usi": 1, "eInt16Usi": 2, "eUInt16Usi": 2, "eInt32Usi": 4,
                 "eUInt32Usi": 4, "eInt64Usi": 8, "eUInt64Usi": 8, "eFloat32Usi": 4,
                 "eFloat64Usi": 8, "eTimeUsi": 16}
        position = 0
        for _, offset, length, kind in BLOCKS:
            self.assertEqual(offset, position)
            position += length * sizes[kind]
        self.assertEqual(position, len(TDX))

    def test_tree_in_order_with_duplicate_names(self):
        answer = self.read(exact=True)
        self.assertEqual(answer["version"], "1.0")
        self.assertEqual(answer["documentation"], [{"name": "exporter", "value": "hand"},
                                                   {"name": "exporterVersion", "value": "1"}])
        self.assertEqual([g["name"] for g in answer["groups"]], ["G", "G"])
        self.assertEqual([g["properties"][1]["value"] for g in answer["groups"]], ["dg1", "dg2"])
        self.assertEqual([c["name"] for c in answer["groups"][0]["channels"]],
                         ["Ch", "Ch", "short", "ushort", "long", "ulong", "longlong",
                          "ulonglong", "float", "double <1>", "time"])
        self.assertEqual([c["id"] for c in answer["groups"][1]["channels"]], ["c_text", "c_empty"])
        self.assertEqual(answer["groups"][1]["attributes"],
                         [{"name": "Index", "type": "long", "value": "2", "int": 2}])
        self.assertEqual(answer["files"], [{"url": "pair.tdx", "path": os.path.join(
            self.folder, "pair.tdx"), "byte_order": "littleEndian", "size": 176, "blocks": 12,
            "covered": 176}])

    def test_root_properties_and_attributes(self):
        root = self.read()["root"]
        self.assertEqual(root["name"], "Root & <x>")
        self.assertEqual([(p["name"], p["value"]) for p in root["properties"]],
                         [("name", "Root & <x>"), ("description", "about"), ("title", "T"),
                          ("author", "A"), ("datetime", "2022-11-04T14:37:48Z")])
        self.assertEqual(root["properties"][4]["time"], {
            "seconds": 3750417468, "fraction": 0, "ns": 1667572668 * 10**9, "ns_exact": True})
        gain, count, start, noon = root["attributes"][1:]
        self.assertEqual(root["attributes"][0],
                         {"name": "Operator", "type": "string", "value": "Ann"})
        self.assertEqual((gain["type"], gain["bits"]), ("double", "7ff8000000000000"))
        self.assertEqual(count["int"], -7)
        self.assertEqual(start["time"], {"seconds": 3792095999, "fraction": 1 << 63,
                                         "ns": 1709251199500000000, "ns_exact": True})
        self.assertEqual(noon["time"], {"seconds": 3792052800, "fraction": 18446744074,
                                        "ns": 1709208000000000001, "ns_exact": False})

    def test_channel_properties_and_attributes(self):
        answer = self.read()
        double = channel(answer, "c_f64")
        self.assertEqual([(p["name"], p["value"]) for p in double["properties"]],
                         [("name", "double <1>"), ("description", ""), ("unit_string", "V"),
                          ("minimum", "-INF"), ("maximum", "1.5e300"), ("datatype", "DT_DOUBLE")])
        self.assertEqual(double["properties"][3]["bits"], "fff0000000000000")
        self.assertEqual(double["properties"][4]["bits"], "7e41eb2d66005835")
        self.assertEqual(channel(answer, "c_text")["attributes"],
                         [{"name": "Comment", "type": "string", "value": "x&y"}])
        self.assertEqual(channel(answer, "c_u16")["datatype"], "")


class TestValues(PairCase):
    def test_every_sequence_type(self):
        answer = self.read()
        expected = {
            "c_u8": ("byte_sequence", "eUInt8Usi", [0, 255]),
            "c_i8": ("byte_sequence", "eInt8Usi", [-128, 127]),
            "c_i16": ("short_sequence", "eInt16Usi", [-32768, 32767]),
            "c_u16": ("ushort_sequence", "eUInt16Usi", [65535, 1]),
            "c_i32": ("long_sequence", "eInt32Usi", [-2147483648, 2147483647]),
            "c_u32": ("ulong_sequence", "eUInt32Usi", [4294967295, 0]),
            "c_i64": ("longlong_sequence", "eInt64Usi", [-(1 << 63), 1 << 40]),
            "c_u64": ("ulonglong_sequence", "eUInt64Usi", [(1 << 64) - 1, 4294967297]),
            "c_f32": ("float_sequence", "eFloat32Usi", ["3fc00000", "80000000", "7f800000"]),
            "c_f64": ("double_sequence", "eFloat64Usi",
                      ["0000000000000000", "8000000000000000", "0000000000000001",
                       "7ff8000000000001", "7ff0000000000000", "fff0000000000000",
                       "7fefffffffffffff"]),
            "c_empty": ("double_sequence", "eFloat64Usi", []),
        }
        for cid, (sequence, value_type, values) in expected.items():
            with self.subTest(cid):
                got = channel(answer, cid)
                self.assertEqual((got["sequence"], got["value_type"], got["values"], got["rows"]),
                                 (sequence, value_type, values, len(values)))

    def test_times(self):
        self.assertEqual(channel(self.read(), "c_time")["values"], [
            {"seconds": 3750417468, "fraction": 0, "ns": 1667572668000000000, "ns_exact": True},
            {"seconds": 3792095999, "fraction": 1 << 63, "ns": 1709251199500000000,
             "ns_exact": True},
            {"seconds": 3792052800, "fraction": 18446744074, "ns": 1709208000000000001,
             "ns_exact": False}])

    def test_time_edges(self):
        tdx = (struct.pack("<Qq", 1 << 62, 0) + struct.pack("<Qq", 0, -86400)
               + struct.pack("<Qq", 18446744073, 3792052800))
        xml = pair_xml([("b", 0, 3, "eTimeUsi")],
                       [("c_t", "t", "DT_DATE", "time_sequence", "b", 3, "g1")])
        self.assertEqual(channel(self.read(xml, tdx), "c_t")["values"], [
            {"seconds": 0, "fraction": 1 << 62, "ns": -2082844800 * 10**9 + 250000000,
             "ns_exact": True},
            {"seconds": -86400, "fraction": 0, "ns": -2082931200 * 10**9, "ns_exact": True},
            {"seconds": 3792052800, "fraction": 18446744073, "ns": 1709208000000000001,
             "ns_exact": False}])

    def test_datetime_texts(self):
        cases = [
            ("2024-02-29T23:59:59.5", 3792095999, 1 << 63),
            ("2024-03-01T00:59:59.5+01:00", 3792095999, 1 << 63),
            ("2024-02-29T23:29:59.25-00:30", 3792095999, 1 << 62),
            ("2024-02-29T23:59:58.99999999999999999999Z", 3792095999, 0),
            ("1904-01-01T00:00:00.000000000000000000054", 0, 1),
            ("2000-01-01T00:00:00", 3029529600, 0),
        ]
        for text, seconds, fraction in cases:
            with self.subTest(text):
                xml = swap(PAIR, ">2024-02-29T23:59:59.5<", ">%s<" % text)
                start = self.read(xml)["root"]["attributes"][3]["time"]
                self.assertEqual((start["seconds"], start["fraction"]), (seconds, fraction))

    def test_strings_inline(self):
        self.assertEqual(channel(self.read(), "c_text")["values"], [
            "a&b<c>\"'", "\t\n\r\r\n", "]]>", "\ufffd\ufffd", "\U0001F600\u00e4", ""])

    def test_json_output_keeps_text_beyond_ascii(self):
        path = self.write()
        run = subprocess.run([sys.executable, os.path.join(HERE, "tdm_read.py"), path, "--exact"],
                             capture_output=True, check=False)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("\U0001F600".encode("utf-8"), run.stdout)
        answer = json.loads(run.stdout.decode("utf-8"))
        self.assertEqual(channel(answer, "c_u64")["values"], [(1 << 64) - 1, 4294967297])

    def test_head_limits_values_not_checks(self):
        answer = tdm_read.read_or_error(self.write(), head=2)
        self.assertEqual([len(c["values"]) for g in answer["groups"] for c in g["channels"]],
                         [2] * 12 + [0])
        self.assertEqual(channel(answer, "c_f64")["rows"], 7)
        self.assertEqual(channel(answer, "c_text")["values"], ["a&b<c>\"'", "\t\n\r\r\n"])
        self.assertEqual(channel(answer, "c_time")["values"][1]["fraction"], 1 << 63)
        self.assertEqual(tdm_read.read_or_error(self.write(tdx=TDX[:-1]), head=0)["kind"],
                         "block_outside")
        xml = pair_xml([], [("c_d", "d", "DT_DOUBLE", "double_sequence", "d", 3, "g1")])
        xml = xml.replace('url="pair.tdx">\n', 'url="pair.tdx">\n<block_bm blockOffset="12" '
                          'blockSize="8" byteOffset="4" id="d" length="3" '
                          'valueType="eFloat64Usi"/>\n')
        tdx = b"".join(struct.pack("<id", r, r + 0.5) for r in range(3))
        answer = tdm_read.read_or_error(self.write(xml, tdx), head=2)
        self.assertEqual(channel(answer, "c_d")["values"], ["3fe0000000000000", "3ff8000000000000"])

    def test_big_endian_file(self):
        tdx = (bytes.fromhex("fff0000000000000") + bytes.fromhex("fffffffe")
               + struct.pack(">Qq", 1 << 63, 3792095999))
        xml = pair_xml([("d", 0, 1, "eFloat64Usi"), ("i", 8, 1, "eInt32Usi"),
                        ("t", 12, 1, "eTimeUsi")],
                       [("c_d", "d", "DT_DOUBLE", "double_sequence", "d", 1, "g1"),
                        ("c_i", "i", "DT_LONG", "long_sequence", "i", 1, "g1"),
                        ("c_t", "t", "DT_DATE", "time_sequence", "t", 1, "g1")],
                       byte_order="bigEndian")
        answer = self.read(xml, tdx, exact=True)
        self.assertEqual([channel(answer, c)["values"] for c in ("c_d", "c_i")],
                         [["fff0000000000000"], [-2]])
        self.assertEqual(channel(answer, "c_t")["values"][0]["seconds"], 3792095999)

    def test_interleaved_blocks(self):
        # rows of (double, int16 pair): d0 a0 b0 | d1 a1 b1 | d2 a2 b2
        tdx = b"".join(struct.pack("<dhh", 0.5 * r, r, -r) for r in range(3))
        bm = ('<block_bm blockOffset="12" blockSize="8" byteOffset="0" id="d" length="3" '
              'valueType="eFloat64Usi"/>\n<block_bm blockOffset="12" blockSize="4" '
              'byteOffset="8" id="s" length="6" valueType="eInt16Usi"/>\n')
        xml = pair_xml([], [("c_d", "d", "DT_DOUBLE", "double_sequence", "d", 3, "g1"),
                            ("c_s", "s", "DT_SHORT", "short_sequence", "s", 6, "g1")])
        xml = xml.replace('url="pair.tdx">\n', 'url="pair.tdx">\n' + bm)
        answer = self.read(xml, tdx, exact=True)
        self.assertEqual(channel(answer, "c_d")["values"],
                         ["0000000000000000", "3fe0000000000000", "3ff0000000000000"])
        self.assertEqual(channel(answer, "c_s")["values"], [0, 0, 1, -1, 2, -2])
        self.assertEqual(answer["files"][0]["covered"], 36)


def swap(text, old, new, count=1):
    assert text.count(old) >= count, old
    return text.replace(old, new, count)


class TestInconsistentPairs(PairCase):
    def test_missing_tdx(self):
        self.assertIn("pair.tdx", self.refused("missing_tdx", tdx=None))

    def test_refusals(self):
        cases = [
            ("block_outside", PAIR, TDX[:-1]),
            ("block_outside", swap(PAIR, 'byteOffset="176"', 'byteOffset="177"'), TDX),
            ("block_outside", swap(PAIR, 'id="b_time" length="3"', 'id="b_time" length="4"'), TDX),
            ("no_instance", swap(PAIR, ref("l_f64"), ref("l_gone")), TDX),
            ("no_instance", swap(PAIR, '<channelgroups>' + ref("g1", "g2"),
                                 '<channelgroups>' + ref("g1", "g3")), TDX),
            ("no_instance", swap(PAIR, 'external="b_i32"', 'external="b_none"'), TDX),
            ("no_instance", swap(PAIR, "<values>%s</values>" % ref("s_i16"), "<values/>"), TDX),
            ("no_instance", swap(PAIR, "<submatrix>%s" % ref("m_u8"), "<submatrix>%s" % ref("m_x")),
             TDX),
            ("length_mismatch", swap(PAIR, "<number_of_rows>7<", "<number_of_rows>6<"), TDX),
            ("length_mismatch", swap(PAIR, "<s/>", ""), TDX),
            ("type_mismatch", swap(PAIR, 'external="b_f64"', 'external="b_i64"'), TDX),
            ("type_mismatch", swap(PAIR, "<datatype>DT_DOUBLE</datatype>",
                                   "<datatype>DT_LONG</datatype>"), TDX),
            ("type_mismatch", swap(PAIR, "<datatype>DT_STRING</datatype>",
                                   "<datatype>DT_DATE</datatype>"), TDX),
            ("wrong_instance", swap(PAIR, "<local_columns>%s</local_columns></tdm_channel>"
                                    % ref("l_u8"), "<local_columns>%s</local_columns>"
                                    "</tdm_channel>" % ref("c_i8")), TDX),
            ("wrong_instance", swap(PAIR, "<measurement_quantity>%s" % ref("c_i8"),
                                    "<measurement_quantity>%s" % ref("c_u8")), TDX),
            ("wrong_instance", swap(PAIR, "<datatype>DT_STRING</datatype><group>" + ref("g2"),
                                    "<datatype>DT_STRING</datatype><group>" + ref("g1")), TDX),
            ("wrong_instance", swap(PAIR, ref("c_text", "c_empty"), ref("c_text")), TDX),
            ("wrong_instance", swap(PAIR, ref("c_text", "c_empty"), ref("c_text", "c_text")), TDX),
            ("wrong_instance", swap(PAIR, '<channelgroups>' + ref("g1", "g2"),
                                    '<channelgroups>' + ref("g1")), TDX),
            ("wrong_instance", swap(PAIR, "<root>%s</root>" % ref("r"), "<root>%s</root>"
                                    % ref("g1")), TDX),
            ("xml", swap(PAIR, "<title>T</title>", "<title>&#1;</title>"), TDX),
            ("xml", swap(PAIR, "<title>T</title>", "<title>T</titel>"), TDX),
            ("xml", PAIR.replace("http://www.ni.com/Schemas/USI/1_0", "urn:other"), TDX),
            ("xml", swap(PAIR, "<usi:data>", "<usi:daten>").replace("</usi:data>", "</usi:daten>"),
             TDX),
            ("xml", swap(PAIR, '<tdm_root id="r">', '<tdm_root id="r2"/><tdm_root id="r">'), TDX),
            ("bad_value", swap(PAIR, "<minimum>-INF<", "<minimum>-inf<"), TDX),
            ("bad_value", swap(PAIR, "<maximum>1.5e300<", "<maximum>nan<"), TDX),
            ("bad_value", swap(PAIR, "2022-11-04T14:37:48Z", "2022-13-04T14:37:48Z"), TDX),
            ("bad_value", swap(PAIR, "2022-11-04T14:37:48Z", "2022-11-04T24:00:00Z"), TDX),
            ("bad_value", swap(PAIR, "2024-02-29T23:59:59.5", "2023-02-29T23:59:59.5"), TDX),
            ("bad_value", swap(PAIR, ">-7<", ">1.5<"), TDX),
            ("bad_value", swap(PAIR, ">NaN<", ">NAN<"), TDX),
            ("bad_value", swap(PAIR, 'id="b_u8" length="2"', 'id="b_u8" length="-2"'), TDX),
            ("bad_value", swap(PAIR, 'valueType="eUInt8Usi"', 'valueType="eUInt12Usi"'), TDX),
            ("bad_value", swap(PAIR, "<group>%s" % ref("g1"), "<group>usi_g1"), TDX),
            ("bad_value", swap(PAIR, 'url="pair.tdx"', 'url="/tmp/pair.tdx"'), TDX),
            ("xml", PAIR.encode("utf-8").replace(b"<title>T", b"<title>\xc3("), TDX),
            ("xml", PAIR.encode("utf-8").replace(b"<title>T", b"<title>\x01"), TDX),
            ("xml", PAIR.encode("utf-8").replace(b"<title>T", b"<title>\xed\xa0\x80"), TDX),
            ("xml", PAIR.encode("utf-8").replace(b"<title>T", b"<title>\xef\xbf\xbe"), TDX),
            ("bad_value", swap(PAIR, '<long_attribute name="Count">', "<long_attribute>"), TDX),
            ("wrong_instance", swap(PAIR, "<submatrices>" + ref("m_text", "m_empty"),
                                    "<submatrices>" + ref("m_text")), TDX),
            ("duplicate_id", swap(PAIR, 'id="m_u8"', 'id="m_i8"'), TDX),
            ("duplicate_id", swap(PAIR, 'id="b_i8"', 'id="b_u8"'), TDX),
            ("unsupported", swap(PAIR, "explicit", "implicit_linear"), TDX),
            ("unsupported", swap(PAIR, "<values>" + STRINGS, '<values external="b_u8">' + STRINGS),
             TDX),
        ]
        for number, (kind, xml, tdx) in enumerate(cases):
            with self.subTest(number=number, kind=kind):
                self.refused(kind, xml, tdx)

    def test_exact_layout(self):
        gap = [(b, o + (b == "b_time") * 8, n, k) for b, o, n, k in BLOCKS]
        cases = [
            (PAIR, TDX + b"\0"),
            (pair_xml(gap), TDX + bytes(8)),
            (swap(PAIR, 'byteOffset="60"', 'byteOffset="56"'), TDX),
            (pair_xml(BLOCKS + [("b_spare", 176, 0, "eFloat64Usi")]), TDX),
        ]
        for number, (xml, tdx) in enumerate(cases):
            with self.subTest(number=number):
                self.read(xml, tdx)
                self.refused("layout", xml, tdx, exact=True)

    def test_command_line_status(self):
        script = os.path.join(HERE, "tdm_read.py")
        missing = self.write(tdx=None, name="lonely")
        run = subprocess.run([sys.executable, script, missing], capture_output=True, check=False)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(json.loads(run.stdout)["kind"], "missing_tdx")
        for bad in ([], [missing, missing], [missing, "--head"], [missing, "--head", "x"]):
            run = subprocess.run([sys.executable, script] + bad, capture_output=True, check=False)
            self.assertEqual(run.returncode, 2, bad)
        run = subprocess.run([sys.executable, script, "--head", "1", self.write()],
                             capture_output=True, check=False)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(channel(json.loads(run.stdout), "c_i32")["values"], [-2147483648])


if __name__ == "__main__":
    unittest.main()
