#!/usr/bin/env python3
"""Self-test of device_config_check.py on small hand-written device documents.

Run: python3 tests/oracles/test_device_config_check.py
"""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import device_config_check as check  # noqa: E402


def run(*args, stdin=None):
    done = subprocess.run([sys.executable, os.path.join(HERE, "device_config_check.py")] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.returncode, done.stdout.decode("utf-8").splitlines(), done.stderr.decode("utf-8")


def config(channel_id, parent, type_xml, extra="", config_attributes=""):
    """One `Config` element; None leaves the attribute out."""
    attributes = ""
    if channel_id is not None:
        attributes += ' ID="%s"' % channel_id
    if parent is not None:
        attributes += ' Parent="%s"' % parent
    return ('<Config%s><Channel%s><Name>n</Name><Type>%s</Type>%s</Channel></Config>'
            % (config_attributes, attributes, type_xml, extra))


def document(*configs):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Root><ChannelList>%s</ChannelList></Root>\n'
            % "".join(configs)).encode("utf-8")


MODBUS = "<COM_Channel><Type><Modbus/></Type></COM_Channel>"
MODBUS_OUT = '<COM_Channel><Type><Modbus Output="true"/></Type></COM_Channel>'
EXTERNAL = "<COM_Module><ModbusExternalDevice/></COM_Module>"
INTERNAL = "<COM_Module><ModbusInternalDevice/></COM_Module>"


class DeviceConfigCheckTest(unittest.TestCase):
    def channels(self, data, *args):
        handle, path = tempfile.mkstemp(suffix=".xml")
        with os.fdopen(handle, "wb") as f:
            f.write(data)
        self.addCleanup(os.unlink, path)
        return run("channels", path, *args)

    def types(self, data):
        code, lines, err = self.channels(data)
        self.assertEqual((code, err), (0, ""))
        return [tuple(int(word) for word in line.split()[5::2]) if line.startswith("channel")
                else line for line in lines]

    def test_table_rows_and_order(self):
        code, lines, _ = run("typetable")
        self.assertEqual(code, 0)
        self.assertEqual(len(lines), 197)
        self.assertEqual(lines[0], "row 0 code 1025 category 0 flags 1100 path Device")
        self.assertEqual(lines[196], "row 196 code 1196 category 0 flags 1110 path TessaryDatabase")
        paths = [line.split()[-1] for line in lines]
        self.assertEqual(len(set(paths)), 197)
        codes = [int(line.split()[3]) for line in lines]
        self.assertTrue(all(1025 <= value <= 1196 for value in codes))
        # The rows the table leaves to us stand where their neighbours say.
        for before, chosen in [("VantModule", ["VantModuleAlpha", "VantModuleBeta"]),
                               ("VantAnalogInputStd", ["VantAnalogInputBeta"]),
                               ("CaldorDigitalInputOutput", [
                                   "GammaLoggerAnalogInputGroup", "GammaLoggerAnalogInput",
                                   "GammaLoggerReferenceJunction", "GammaAnalogOutput",
                                   "GammaDigitalInputOutput/Mode/Input", "GammaDigitalInputOutput",
                                   "GammaCounter", "GammaFrequency", "GammaDigitalInput",
                                   "GammaDigitalOutput", "GammaLogger/Interface/USB",
                                   "GammaLogger"])]:
            at = paths.index(before) + 1
            self.assertEqual(paths[at:at + len(chosen)], chosen)
        rows = {line.split()[-1]: line.split()[2:8] for line in lines}
        self.assertEqual(rows["VantModuleAlpha"], ["code", "1029", "category", "0", "flags", "1100"])
        self.assertEqual(rows["VantModuleBeta"][1], "1028")
        self.assertEqual(rows["VantAnalogInputBeta"][1], "1032")
        self.assertEqual(rows["GammaCounter"][1::2], ["1191", "0", "1111"])
        self.assertEqual(rows["GammaFrequency"][1::2], ["1192", "0", "1110"])
        self.assertEqual(rows["GammaDigitalInputOutput/Mode/Input"][1::2], ["1180", "1", "1100"])
        self.assertEqual(rows["GammaLogger/Interface/USB"][1::2], ["1183", "1", "1100"])
        self.assertEqual(rows["CaldorLoggerExcitationSource"][1::2], ["1130", "0", "1000"])
        self.assertEqual(rows["COM_Protocol/KDX"][1::2], ["1046", "0", "1010"])
        self.assertEqual(rows["VantCounterInput"][1::2], ["1030", "0", "1101"])
        self.assertEqual(rows["VantDSPCharacteristic/CharType/RemainderValue"][1::2],
                         ["1036", "30", "1110"])
        self.assertEqual(rows["Directory/Class/Credentials"][1::2], ["1146", "2", "1110"])
        # A path that refines another stands ahead of it, so the first match is the longest.
        for at, path in enumerate(paths):
            for shorter in paths[:at]:
                self.assertFalse(path.startswith(shorter + "/"), (path, shorter))

    def test_every_row_found_from_its_own_type_element(self):
        for form in ([], ["--attribute"]):
            code, lines, _ = run("typeof", *(form + [path for path, _, _, _ in check.TYPE_TABLE]))
            self.assertEqual(code, 0)
            self.assertEqual(lines, run("typetable")[1])

    def test_matching_rule(self):
        cases = [
            ('<Type><CaldorVibroTrack RawSamples="true"/></Type>', 1101),
            ('<Type><CaldorVibroTrack RawSamples="false"/></Type>', 1095),
            ('<Type><CaldorVibroTrack RawSamples="TRUE"/></Type>', 1095),
            ('<Type><CaldorVibroTrack><RawSamples><true/></RawSamples></CaldorVibroTrack></Type>', 1101),
            (MODBUS.join(["<Type>", "</Type>"]), 1106),
            (MODBUS_OUT.join(["<Type>", "</Type>"]), 1107),
            ('<Type><COM_Channel Type="Modbus"/></Type>', 1106),
            # an attribute holds the whole rest of the path
            ('<Type><COM_Channel Type="PROFIBUS/Output/true"/></Type>', 1103),
            ('<Type><COM_Channel><Type PROFIBUS="Output/true"/></COM_Channel></Type>', 1103),
            # a child of that name is followed, its attribute twin is never looked at
            ('<Type><Container Type="CPU"><Type/></Container></Type>', 1124),
            ('<Type><Container Type="CPU"/></Type>', 1026),
            # table order decides, not the order of the children
            ('<Type><VantModule/><Device/></Type>', 1025),
            ('<Type Device=""/>', 1025),
            ('<Type><Directory Class="Group"/></Type>', 1146),
            ('<Type><GammaDigitalInputOutput Mode="Input"/></Type>', 1180),
            ('<Type><GammaDigitalInputOutput Mode="SwitchOutput"/></Type>', 1180),
            ('<Type><VantModuleX/></Type>', 1024),
            ('<Type>Device</Type>', 1024),
            ('<Type/>', 1024),
            ('<Type><device/></Type>', 1024),
        ]
        code, lines, _ = run("typeof", "--xml", *[text for text, _ in cases])
        self.assertEqual(code, 0)
        self.assertEqual([int(line.split()[line.split().index("code") + 1]) for line in lines],
                         [expected for _, expected in cases])
        self.assertEqual(run("typeof", "--xml", "<Type><Directory Class='Group'/></Type>")[1],
                         ["row 153 code 1146 category 1 flags 1110 path Directory/Class/Group"])
        self.assertEqual(run("typeof", "--xml", "<Type>")[0], 1)

    def test_type_path_of_code(self):
        for code, category, path in [
                (1108, 0, "COM_Channel/Type/Modbus"),
                (1109, 0, "COM_Channel/Type/Modbus/Output/true"),
                (1131, 1, "CaldorDigitalInputOutput"), (1146, 2, "Directory"),
                (1146, 1, "Directory"), (1180, 1, "GammaDigitalInputOutput"),
                (1183, 1, "GammaLogger/Interface/USB"), (1183, 0, "GammaLogger"),
                (1036, 5, "VantDSPCharacteristic/CharType/MainAmplitude"),
                (1036, 0, ""), (1024, 0, ""), (1106, 0, "COM_Channel/Type/Modbus")]:
            self.assertEqual(run("typepath", str(code), str(category))[1], [path], (code, category))

    def test_copy_rules(self):
        code, lines, _ = run("copyrules")
        self.assertEqual(code, 0)
        self.assertEqual(len(lines), 139)
        includes = [line.split()[3] for line in lines]
        self.assertEqual(includes.count("BaseChannel"), 97)
        self.assertEqual(includes.count("VibroBaseChannel"), 12)
        self.assertEqual(includes.count("VantDSPCharacteristic/CharType/PeakToPeakValue"), 29)
        self.assertEqual(includes.count("-"), 1)
        types = [line.split()[1] for line in lines]
        self.assertEqual(types.count("COM_Protocol/PROFIBUS_Logger"), 2)
        table = [path for path, _, _, _ in check.TYPE_TABLE]
        self.assertEqual(len(set(table) - set(types)), 63)
        self.assertEqual(set(types) - set(table), {
            "BaseChannel", "VibroBaseChannel", "COM_Protocol/UserDefined",
            "COM_Channel/Type/Userdefined"})
        for kept in ("Container/Type/UserDefined", "GammaLogger/Interface/USB"):
            self.assertEqual(kept in types, kept == "Container/Type/UserDefined")
        self.assertIn("copyrule VantDSPCharacteristic/CharType/PeakToPeakValue include BaseChannel",
                      lines)
        self.assertIn("copyrule CaldorVibroTrack/RawSamples/true include VibroBaseChannel", lines)
        self.assertIn("copyrule BaseChannel include -", lines)

    def test_modbus_channels_under_an_external_device(self):
        data = document(
            config("00000010", "00000000", EXTERNAL),
            config("00000011", "00000010", MODBUS),
            config("00000012", "00000010", MODBUS_OUT),
            config("00000020", "00000000", INTERNAL),
            config("00000021", "00000020", MODBUS),
            config("00000022", "00000020", MODBUS_OUT),
            config("00000023", "00000099", MODBUS))
        self.assertEqual(self.types(data), [(1082, 0), (1108, 0), (1109, 0), (1081, 0),
                                            (1106, 0), (1107, 0), (1106, 0)])
        code, lines, _ = self.channels(data)
        self.assertEqual(lines[1], "channel 00000011 parent 00000010 type 1108 category 0")
        code, lines, _ = self.channels(data, "--device-id", "0x0012AB34")
        self.assertEqual(lines[0], "channel 0012AB3400000010 parent 0000000000000000 type 1082 category 0")
        self.assertEqual(lines[2], "channel 0012AB3400000012 parent 0012AB3400000010 type 1109 category 0")

    def test_parent_lookup_follows_the_finding_rule(self):
        # The first non-template channel of an ID is the parent; a seven-digit parent is none.
        data = document(
            config("00000010", "00000000", INTERNAL, config_attributes=' Template="true"'),
            config("00000010", "00000000", EXTERNAL),
            config("00000010", "00000000", INTERNAL),
            config("00000030", "00000000", EXTERNAL, config_attributes=' Template="1"'),
            config("00000011", "00000010", MODBUS),
            config("00000031", "00000030", MODBUS),
            config("00000032", "0000010", MODBUS),
            config("00000033", "00000000", MODBUS),
            '<Config><Name/><Channel ID="00000040" Parent="00000000"><Type>%s</Type></Channel></Config>'
            % EXTERNAL,
            config("00000041", "00000040", MODBUS_OUT),
            '<Config Template="false"><Channel ID="0000000a" Parent="00000000"><Type>%s</Type>'
            '</Channel></Config>' % EXTERNAL,
            config("00000042", "0000000A", MODBUS))
        self.assertEqual(self.types(data), [(1081, 0), (1082, 0), (1081, 0), (1082, 0), (1108, 0),
                                            (1106, 0), "none 6 bad-parent", (1106, 0), (1082, 0),
                                            (1109, 0), (1082, 0), (1108, 0)])

    def test_parent_outside_the_channel_list_or_not_first_is_not_found(self):
        data = ('<Root><Other><Config><Channel ID="00000010" Parent="00000000"><Type>%s</Type>'
                '</Channel></Config></Other><ChannelList>%s%s</ChannelList>'
                '<ChannelList>%s</ChannelList></Root>'
                % (EXTERNAL, config("00000011", "00000010", MODBUS),
                   '<Config><Channel ID="00000020" Parent="00000000"><Type>%s</Type></Channel>'
                   '<Channel ID="00000030" Parent="00000000"><Type>%s</Type></Channel></Config>'
                   % (INTERNAL, EXTERNAL) + config("00000031", "00000030", MODBUS),
                   config("00000012", "00000010", MODBUS))).encode("utf-8")
        code, lines, _ = self.channels(data)
        self.assertEqual(lines, ["channel 00000011 parent 00000010 type 1106 category 0",
                                 "channel 00000020 parent 00000000 type 1081 category 0",
                                 "channel 00000031 parent 00000030 type 1106 category 0"])

    def test_cycles_end(self):
        data = document(
            config("00000001", "00000001", MODBUS),
            config("00000002", "00000003", MODBUS_OUT),
            config("00000003", "00000002", MODBUS))
        self.assertEqual(self.types(data), [(1106, 0), (1107, 0), (1106, 0)])

    def test_refused_channels(self):
        cases = [
            ('<Config><Name/></Config>', "no-channel"),
            ('<Config><Channel ID="00000001" Parent="00000000"/></Config>', "no-type"),
            ('<Config><Channel ID="00000001" Parent="00000000"><type/></Channel></Config>', "no-type"),
            (config(None, "00000000", "<Device/>"), "no-id"),
            (config("0000001", "00000000", "<Device/>"), "bad-id"),
            (config("000000001", "00000000", "<Device/>"), "bad-id"),
            (config("FFFFFFFF", "00000000", "<Device/>"), "bad-id"),
            (config("ffffffff", "00000000", "<Device/>"), "bad-id"),
            (config("0000000G", "00000000", "<Device/>"), "bad-id"),
            (config("", "00000000", "<Device/>"), "bad-id"),
            (config("0x000001", "00000000", "<Device/>"), "bad-id"),
            (config("00000001", None, "<Device/>"), "no-parent"),
            (config("00000001", "0000000", "<Device/>"), "bad-parent"),
            (config("00000001", "000000000", "<Device/>"), "bad-parent"),
            (config("00000001", "FFFFFFFF", "<Device/>"), "bad-parent"),
            (config("00000000", "00000000", "<Device/>"), "id-zero"),
            (config(None, None, "<Device/>"), "no-id"),
            (config("00000000", None, "<Device/>"), "no-parent"),
        ]
        data = document(*[text for text, _ in cases] + [config("0000ABcd", "00000000", "<Device/>")])
        code, lines, err = self.channels(data)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(lines, ["none %d %s" % (index, reason)
                                 for index, (_, reason) in enumerate(cases)]
                         + ["channel 0000ABCD parent 00000000 type 1025 category 0"])
        code, lines, _ = self.channels(data, "--device-id", "0")
        self.assertEqual(lines, ["none %d device-id-zero" % index for index in range(len(cases) + 1)])
        code, lines, _ = self.channels(data, "--device-id", "4294967295")
        self.assertEqual(lines[-1], "channel FFFFFFFF0000ABCD parent 0000000000000000 type 1025 category 0")
        self.assertEqual(self.channels(data, "--device-id", "4294967296")[0], 2)

    def test_templates_duplicates_and_unknown_types_are_listed(self):
        data = document(
            config("00000001", "00000000", "<Device/>", config_attributes=' Template="true"'),
            config("00000001", "00000000", "<Container/>"),
            config("00000002", "00000001", "<Unknown/>"),
            config("00000003", "00000001", ""))
        self.assertEqual(self.types(data), [(1025, 0), (1124, 0), (1024, 0), (1024, 0)])
        self.assertEqual(self.channels(document())[:2], (0, []))
        self.assertEqual(self.channels(b"<Root/>")[:2], (0, []))

    def test_texts_do_not_stop_a_document(self):
        name = "Ger\u00e4t \u20ac &amp; &lt;"
        data = document(config("00000001", "00000000", "<Device/>", "<Unit>%s</Unit>" % name))
        self.assertEqual(self.types(data), [(1025, 0)])
        invalid = data.replace("Gerät".encode("utf-8"), b"Ger\xe4\xff\xfet")
        self.assertEqual(self.types(invalid), [(1025, 0)])
        latin = ('<?xml version="1.0" encoding="ISO-8859-1"?>\n<Root><ChannelList>%s</ChannelList></Root>'
                 % config("00000001", "00000000", "<Device/>", "<Unit>Ger\u00e4t</Unit>")).encode("latin-1")
        self.assertEqual(self.types(latin), [(1025, 0)])

    def test_documents_that_do_not_load(self):
        whole = document(config("00000001", "00000000", "<Device/>"))
        deep = 2000
        cases = [
            whole[:len(whole) // 2],
            b"",
            b"<Root><ChannelList></Root>",
            b'<!DOCTYPE Root [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
            b'<Root><ChannelList>' + config("00000001", "00000000", "<Device/>", "<Name>&b;</Name>")
            .encode() + b'</ChannelList></Root>',
            b'<!DOCTYPE Root [<!ENTITY e SYSTEM "file:///etc/passwd">]><Root>&e;</Root>',
            b"<Root>&undefined;</Root>",
            b"<Root>" + b"<a>" * deep + b"</a>" * deep + b"</Root>",
        ]
        for data in cases:
            code, lines, err = self.channels(data)
            self.assertEqual((code, lines), (1, []), data[:80])
            self.assertTrue(err.startswith("error: "), err)
        self.assertEqual(run("channels", os.path.join(HERE, "no-such-file.xml"))[0], 1)

    def test_level_limit(self):
        def nested(levels):
            return b"<a>" * levels + b"</a>" * levels
        self.assertEqual(self.channels(nested(1000))[:2], (0, []))
        self.assertEqual(self.channels(nested(1001))[0], 1)

    def test_document_type_without_entities_loads(self):
        data = document(config("00000001", "00000000", "<Device/>")).replace(
            b"\n<Root>", b'\n<!DOCTYPE Root SYSTEM "none.dtd">\n<Root>')
        self.assertEqual(self.types(data), [(1025, 0)])

    def test_module_helpers_agree_with_the_program(self):
        self.assertEqual(check.type_row(ElementTree.fromstring("<Type><Device/></Type>")), 0)
        self.assertIsNone(check.hex32("FFFFFFFF"))
        self.assertEqual(check.hex32("0000ffff"), 0xFFFF)


if __name__ == "__main__":
    unittest.main()
