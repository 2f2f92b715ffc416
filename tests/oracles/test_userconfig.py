#!/usr/bin/env python3
"""Self-test of userconfig.py: the frames of each case and what its reader finds.

Run: python3 tests/oracles/test_userconfig.py
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import userconfig  # noqa: E402
import xml_etree  # noqa: E402

HEADER = struct.Struct("<BBhB3xIiq8xBIB14xIII")
MARKER = 0x96696996
POSITION = 352


def run(*args):
    done = subprocess.run([sys.executable, os.path.join(HERE, "userconfig.py")] + list(args),
                          stdout=subprocess.PIPE)
    return done.returncode, done.stdout.decode("utf-8").splitlines()


def crc32(data):
    return zlib.crc32(data) ^ 0xFFFFFFFF


def tree(document):
    return xml_etree.tree(ElementTree.fromstring(document)).splitlines()


class UserConfigTest(unittest.TestCase):
    def write(self, *args):
        handle, path = tempfile.mkstemp(suffix=".hds")
        os.close(handle)
        self.addCleanup(os.unlink, path)
        code, lines = run(args[0], path, *args[1:])
        with open(path, "rb") as f:
            return code, lines, f.read(), path

    def test_cases(self):
        document = userconfig.DOCUMENT
        cases = [
            # (case, LZO flag, zlib flag, payload unpacked to, CRC over, length field, what the reader finds)
            ("plain", 0, 0, None, document, len(document), "loads"),
            ("zlib", 0, 1, "zlib", None, None, "loads"),
            ("lzo", 1, 0, "lzo", None, None, "loads"),
            ("both", 1, 1, "zlib", None, None, "loads"),
            ("crc0", 0, 0, None, b"", len(document), "loads"),
            ("length64", 0, 0, None, document, len(document) + 64, "loads"),
            ("badcrc", 0, 0, None, "wrong", len(document), "fails CRC"),
            ("unparsable", 0, 0, None, userconfig.UNPARSABLE, len(userconfig.UNPARSABLE), "fails does not parse"),
            ("latin1", 0, 0, None, userconfig.LATIN1, len(userconfig.LATIN1), "loads"),
            ("headercrc", 0, 0, None, document, len(document), "fails header CRC"),
        ]
        for case, lzo, zlib_flag, packing, crc_over, length, found in cases:
            with self.subTest(case=case):
                code, lines, data, path = self.write(case)
                self.assertEqual(code, 0, lines)
                self.assertEqual(struct.unpack_from("<q", data, 32 + 64 + 80)[0], POSITION)
                (variant, ftype, number, full, maxsize, used, nxt, found_lzo, found_length, found_zlib, marker, crc,
                 header_crc) = HEADER.unpack_from(data, POSITION)
                self.assertEqual((variant, ftype, number, full, nxt, marker), (0, 9, 0, 0, 0, MARKER))
                self.assertEqual((found_lzo, found_zlib), (lzo, zlib_flag))
                self.assertEqual(len(data), POSITION + maxsize)
                self.assertEqual(data[POSITION + used:], bytes(maxsize - used))
                payload = data[POSITION + 64:POSITION + used]
                right_header = crc32(data[POSITION:POSITION + 60] + bytes(4))
                self.assertEqual(header_crc != right_header, case == "headercrc")
                if packing == "zlib":
                    self.assertEqual(zlib.decompress(payload[4:]), document)
                elif packing == "lzo":
                    import lzo as lzo_module
                    self.assertEqual(lzo_module.decompress(payload[4:], False, len(document)), document)
                if packing:
                    self.assertEqual(struct.unpack_from("<I", payload)[0], len(document))
                    self.assertEqual((crc, found_length), (crc32(payload), len(payload)))
                elif crc_over == "wrong":
                    self.assertNotIn(crc, (0, crc32(payload), crc32(payload[:-64])))
                else:
                    self.assertEqual(crc, crc32(crc_over) if crc_over else 0)
                    self.assertEqual(found_length, length)
                self.assertEqual(lines[0].startswith("userconfig %d %d %s" % (POSITION, maxsize, found)), True,
                                 lines[0])
                text = userconfig.LATIN1 if case == "latin1" else document
                self.assertEqual(lines[1:], tree(text) if found == "loads" else [])
                self.assertEqual(run("read", path), (0, lines))

    def test_latin1_document_holds_byte_e4(self):
        code, lines, data, _ = self.write("latin1")
        self.assertIn(b"Temperatur \xe4<", data)
        self.assertIn("  Channel [id=18] [name=K\u00e4lte] =Temperatur \u00e4", lines)

    def test_reader_passes(self):
        document = userconfig.DOCUMENT
        frame = userconfig.frame_bytes
        tail = b"<more/>" * 20
        cases = [
            # (frame, what the reader finds)
            (frame(document, length=0), None),
            (frame(document + tail, length=len(document), crc=crc32(document)), None),
            (frame(document + tail, length=0, crc=crc32(document)), "CRC"),
            (frame(document + tail, length=len(document)), "CRC"),
            (frame(document + tail, length=len(document) + 64, crc=crc32(document + tail[:64])), "does not parse"),
            (frame(document + bytes(64), length=len(document) + 64, crc=crc32(document)), None),
            (frame(document + bytes(64), length=len(document) + 128, crc=crc32(document)), "CRC"),
            (frame(document, length=64, crc=crc32(document[:64]) ^ 1), "CRC"),
            (frame(document, length=64, crc=crc32(document[:64])), "does not parse"),
            (frame(document, header_fault=0), None),
            (frame(document, crc=0, header_fault=0)[:60] + bytes(4) + document, None),
            (frame(struct.pack("<I", len(document) + 1) + zlib.compress(document), zlib_flag=1), "zlib"),
            (frame(struct.pack("<I", len(document)) + zlib.compress(document)[:-2], zlib_flag=1), "zlib"),
            (frame(struct.pack("<I", 0x4000001) + zlib.compress(document), zlib_flag=1), "zlib"),
            (frame(b"\0\0\0\0", zlib_flag=1), "zlib"),
            (frame(struct.pack("<I", len(document) - 1) + zlib.compress(document), lzo=1), "LZO"),
            (frame(document.replace(b"UTF-8", b"UTF-16", 1)), "prolog encoding"),
            (frame(document.replace(b"UTF-8", b"windows-1252", 1)), "prolog encoding"),
            (frame(document.replace(b' encoding="UTF-8"', b"", 1)), None),
            (frame(b"<Root/>"), None),
            (frame(b""), "does not parse"),
            (frame(document)[:1] + b"\x05" + frame(document)[2:], "header"),
        ]
        for data, failure in cases:
            with self.subTest(failure=failure, data=data[:80].hex()):
                if failure is None:
                    self.assertIn("UserConfig" if len(data) > 100 else "Root", userconfig.read_frame(data))
                    continue
                with self.assertRaises(userconfig.Bad) as raised:
                    userconfig.read_frame(data)
                self.assertIn(failure, str(raised.exception))

    def test_given_document(self):
        handle, document = tempfile.mkstemp(suffix=".xml")
        text = "<?xml version=\"1.0\"?>\n<A x=\"1\"><B>\u00e9t\u00e9</B><C/></A>\n".encode("utf-8")
        with os.fdopen(handle, "wb") as out:
            out.write(text)
        self.addCleanup(os.unlink, document)
        for case in ("plain", "zlib", "lzo", "length64", "latin1"):
            with self.subTest(case=case):
                code, lines, data, _ = self.write(case, document)
                self.assertEqual(code, 0, lines)
                self.assertEqual(lines[1:], ["A [x=1]", "  B =\u00e9t\u00e9", "  C"])

    def test_files_pass_the_checker_and_xmllint(self):
        for case in ("plain", "zlib", "lzo", "badcrc", "unparsable", "latin1"):
            with self.subTest(case=case):
                _, _, _, path = self.write(case)
                done = subprocess.run([sys.executable, os.path.join(HERE, "hdbcheck.py"), path, "--format", "23"],
                                      stdout=subprocess.PIPE, universal_newlines=True)
                lines = done.stdout.splitlines()
                self.assertEqual((done.returncode, lines[-1]), (0, "ok"), lines)
                self.assertIn("pointer UserConfigPosition 352 type 9 chain 1", lines)
        _, _, data, path = self.write("headercrc")
        done = subprocess.run([sys.executable, os.path.join(HERE, "hdbcheck.py"), path], stdout=subprocess.PIPE,
                              universal_newlines=True)
        self.assertEqual(done.stdout.splitlines()[-1][:31], "error: frame at 352: header CRC")
        xmllint = shutil.which("xmllint")
        if xmllint is None:
            self.skipTest("no xmllint")
        for document, accepted in ((userconfig.DOCUMENT, True), (userconfig.LATIN1, True),
                                   (userconfig.UNPARSABLE, False)):
            done = subprocess.run([xmllint, "--noout", "-"], input=document, stderr=subprocess.DEVNULL)
            self.assertEqual(done.returncode == 0, accepted, document)

    def test_unknown_case_and_missing_frame(self):
        code, lines, _, _ = self.write("packed")
        self.assertEqual((code, lines), (1, ["error: unknown case 'packed'"]))
        handle, path = tempfile.mkstemp(suffix=".hds")
        with os.fdopen(handle, "wb") as out:
            out.write(userconfig.configframes.database(23, []))
        self.addCleanup(os.unlink, path)
        self.assertEqual(run("read", path), (1, ["error: UserConfigPosition 0 names no frame"]))


if __name__ == "__main__":
    unittest.main()
