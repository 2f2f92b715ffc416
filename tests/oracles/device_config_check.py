#!/usr/bin/env python3
"""Device channel-configuration check: channel IDs, parents and channel types.

An independent reference for the device configuration reader, from Python's
xml.etree and its own copy of the channel type table.

Usage:
  device_config_check.py channels FILE.xml [--device-id N]
      One line per `Config` element under the root's first `ChannelList`, in
      document order (index counts those `Config` elements from 0):
        channel <ID> parent <PARENT> type <CODE> category <CAT>
        none <INDEX> <REASON>
      Without --device-id, ID and PARENT are the document's 8 upper-case
      hexadecimal digits. With --device-id N (decimal, or hexadecimal with
      "0x"), they are the built 64-bit IDs as 16 upper-case hexadecimal digits:
      the device ID in the upper half; PARENT is 0000000000000000 when the
      `Parent` attribute is 0. REASON, checked in this order: device-id-zero
      (--device-id 0), no-channel, no-type, no-id, bad-id, no-parent,
      bad-parent, id-zero. "bad" means present but not exactly 8 hexadecimal
      digits, or FFFFFFFF. Exit 0; exit 1 with "error: ..." on standard error
      for a document that does not load (not well-formed, truncated, an entity
      declaration or an undefined entity, more than 1,000 element levels, more
      than 256 MiB); exit 2 for a usage error.
  device_config_check.py typetable
      The 197 rows in order, one line each:
        row <INDEX> code <CODE> category <CAT> flags <F1F2F3F4> path <PATH>
      INDEX counts from 0; the flags are four digits 0 or 1.
  device_config_check.py typeof [--attribute | --xml] ITEM...
      For each ITEM one line: the row the matching rule names for a `Type`
      element, in the typetable format, or "none code 1024 category 0" when no
      row matches. By default ITEM is a type path made into nested elements,
      one per part; with --attribute the last two parts become an attribute
      (name, value) of the element the other parts reach (a one-part path stays
      an element); with --xml ITEM is the XML text of a `Type` element itself.
      No parent is involved: 1106 and 1107 stay as they are. Exit 0; exit 1
      when an --xml text does not parse.
  device_config_check.py typepath CODE CATEGORY
      The type path of a code and category (1108 and 1109 read as 1106 and
      1107; for 1131, 1146 and 1180 the category counts as 0): one line, empty
      when no row has them. Exit 0.
  device_config_check.py copyrules
      The `Channel` elements the copy-rule document holds, one line each:
        copyrule <TYPE> include <INCLUDED TYPE or ->
      the kept table paths in table order (COM_Protocol/PROFIBUS_Logger twice),
      then BaseChannel, VibroBaseChannel, COM_Protocol/UserDefined and
      COM_Channel/Type/Userdefined; 139 lines. Exit 0.
"""
import argparse
import sys
import xml.etree.ElementTree as ElementTree
from xml.parsers import expat

NO_TYPE = 1024
MAX_LEVELS = 1000
MAX_BYTES = 256 * 1024 * 1024

# (type path, code, category, flags f1 f2 f3 f4); the first matching row wins.
TYPE_TABLE = [
    ("Device", 1025, 0, "1100"),
    ("Container/Type/CPU", 1026, 0, "0000"),
    ("Container/Type/Interfaces", 1047, 0, "0000"),
    ("Container/Type/Memory", 1048, 0, "1100"),
    ("Container/Type/UserDefined", 1050, 0, "1110"),
    ("Container/Type/ReferenceJunctions", 1128, 0, "0000"),
    ("Container/Type/Drives", 1138, 0, "0000"),
    ("Container/Type/Services", 1139, 0, "0000"),
    ("Container/Type/Library", 1148, 0, "0000"),
    ("Container/Type/Directory", 1156, 0, "0000"),
    ("Container/Type/System", 1158, 0, "0000"),
    ("Container/Type/SystemInformation", 1159, 0, "0000"),
    ("Container/Type/SystemSettings", 1160, 0, "0000"),
    ("Container", 1124, 0, "0000"),
    ("COM_Interface/COMPort", 1038, 0, "1100"),
    ("COM_Interface/Ethernet", 1042, 0, "1100"),
    ("COM_Interface/USB", 1044, 0, "1100"),
    ("COM_Interface/USBDevice", 1157, 0, "1100"),
    ("COM_Interface/CAN", 1045, 0, "1100"),
    ("COM_Interface/WLAN", 1149, 0, "1100"),
    ("COM_Interface/WWAN", 1150, 0, "1100"),
    ("COM_Interface/SDI-12", 1164, 0, "1100"),
    ("COM_Protocol/KDX", 1046, 0, "1010"),
    ("VantModule", 1027, 0, "1100"),
    ("VantModuleAlpha", 1029, 0, "1100"),
    ("VantModuleBeta", 1028, 0, "1100"),
    ("VantModuleVESK", 1075, 0, "1100"),
    ("VantAnalogOutput", 1033, 0, "1100"),
    ("VantAnalogInputStd", 1031, 0, "1100"),
    ("VantAnalogInputBeta", 1032, 0, "1100"),
    ("VantAnalogInputVESK", 1076, 0, "1100"),
    ("VantCounterInput", 1030, 0, "1101"),
    ("VantDigitalOutput", 1035, 0, "1100"),
    ("VantDigitalInput", 1034, 0, "1100"),
    ("VantDSP_FFT", 1037, 0, "1110"),
] + [
    ("VantDSPCharacteristic/CharType/" + name, 1036, category, "1110")
    for category, name in enumerate([
        "PeakToPeakValue", "MeanValue", "TrueRMSValue", "FrequencyMainAmplitude",
        "MainAmplitude", "RotationSpeed", "PhaseMainAmplitude", "Amplitude1Xcomponent",
        "Phase1Xcomponent", "Amplitude2Xcomponent", "Phase2Xcomponent",
        "MaximumOfVectorSum", "MeanOfProduct", "FrequencyMainAmplitude_Band1",
        "MainAmplitude_Band1", "RMSValue_Band1", "FrequencyMainAmplitude_Band2",
        "MainAmplitude_Band2", "RMSValue_Band2", "FrequencyMainAmplitude_Band3",
        "MainAmplitude_Band3", "RMSValue_Band3", "MaximumValue", "MinimumValue",
        "Amplitude3Xcomponent", "Phase3Xcomponent", "AmplitudexXcomponent",
        "PhasexXcomponent", "SumValue", "RemainderValue"], start=1)
] + [
    ("COM_Protocol/PROFIBUS", 1039, 0, "1110"),
    ("COM_Channel/Type/PROFIBUS/Output/true", 1103, 0, "1110"),
    ("COM_Channel/Type/PROFIBUS", 1102, 0, "1110"),
    ("COM_Protocol/PROFINET", 1185, 0, "1110"),
    ("COM_Channel/Type/PROFINET/Output/true", 1187, 0, "1110"),
    ("COM_Channel/Type/PROFINET", 1186, 0, "1110"),
    ("COM_Protocol/Modbus_RTU_Master", 1077, 0, "1110"),
    ("COM_Protocol/Modbus_RTU_Slave", 1078, 0, "1110"),
    ("COM_Protocol/Modbus_TCP_Client", 1079, 0, "1110"),
    ("COM_Protocol/Modbus_TCP_Server", 1080, 0, "1110"),
    ("COM_Protocol/SDI-12_Master", 1162, 0, "1110"),
    ("COM_Protocol/OPC_UA_Server", 1166, 0, "1100"),
    ("COM_Module/ModbusInternalDevice", 1081, 0, "1110"),
    ("COM_Module/ModbusExternalDevice", 1082, 0, "1110"),
    ("COM_Module/SDI-12_Sensor", 1161, 0, "1110"),
    ("COM_Module/OPC_UA_Client", 1167, 0, "1110"),
    ("COM_Channel/Type/Modbus/Output/true", 1107, 0, "1110"),
    ("COM_Channel/Type/Modbus", 1106, 0, "1110"),
    ("COM_Channel/Type/SDI-12", 1163, 0, "1110"),
    ("COM_Channel/Type/OPC_UA/Output", 1168, 0, "1110"),
    ("COM_Channel/Type/OPC_UA/Input", 1169, 0, "1110"),
    ("MEM_Handler", 1041, 0, "1110"),
    ("Calculation", 1049, 0, "1110"),
    ("COM_Protocol/CANraw", 1060, 0, "1110"),
    ("COM_Module/CANraw_Message/Output/true", 1190, 0, "1110"),
    ("COM_Module/CANraw_Message", 1189, 0, "1110"),
    ("COM_Channel/Type/CANraw/Output/true", 1105, 0, "1110"),
    ("COM_Channel/Type/CANraw", 1104, 0, "1110"),
    ("Trigger", 1051, 0, "1110"),
    ("ToleranceFilter", 1140, 0, "1110"),
    ("Average", 1052, 0, "1110"),
    ("ShiftRegister", 1141, 0, "1110"),
    ("Statistics", 1053, 0, "1110"),
    ("Counter", 1054, 0, "1111"),
    ("MeanKineticTemperature", 1188, 0, "1110"),
    ("Timer", 1055, 0, "1110"),
    ("AlarmClock", 1056, 0, "1110"),
    ("StopWatch", 1057, 0, "1110"),
    ("OperatingHoursCounter", 1058, 0, "1110"),
    ("Variable", 1059, 0, "1110"),
    ("Limit", 1064, 0, "1110"),
    ("Integrator", 1065, 0, "1110"),
    ("ImpulseGenerator", 1066, 0, "1110"),
    ("Logic", 1067, 0, "1110"),
    ("FlipFlop", 1068, 0, "1110"),
    ("SystemMonitor", 1069, 0, "1110"),
    ("NetworkStatus", 1193, 0, "1110"),
    ("MemoryMonitor", 1194, 0, "1110"),
    ("Setpoint", 1070, 0, "1110"),
    ("Accumulator", 1071, 0, "1110"),
    ("Differentiator", 1072, 0, "1110"),
    ("PWM", 1073, 0, "1110"),
    ("CollectiveFault", 1074, 0, "1110"),
    ("StatusMonitor", 1084, 0, "1110"),
    ("Linearisation", 1085, 0, "1110"),
    ("SpectralComponent", 1086, 0, "1110"),
    ("Clock", 1087, 0, "1110"),
    ("PID_Controller", 1088, 0, "1110"),
    ("COM_Protocol/UARTGeneric", 1089, 0, "1110"),
    ("COM_Channel/Type/Generic", 1090, 0, "1110"),
    ("COM_Channel/Type/GenericOutput", 1091, 0, "1110"),
    ("CaldorVibro", 1092, 0, "1110"),
    ("CaldorVibroTriggerGroup", 1093, 0, "1100"),
    ("CaldorVibroAnalogInput", 1094, 0, "1100"),
    ("CaldorAnalogOutput", 1099, 0, "1100"),
    ("CaldorVibroTrack/RawSamples/true", 1101, 0, "1110"),
    ("CaldorVibroTrack", 1095, 0, "1110"),
    ("CaldorVibroSpectrum", 1096, 0, "1110"),
    ("CaldorVibroCharSpectrumPhase", 1111, 0, "1110"),
    ("CaldorVibroCharSpectrumFrequency", 1112, 0, "1110"),
    ("CaldorVibroCharSpectrumAmplitude", 1113, 0, "1110"),
    ("CaldorVibroCharTimeVectorSum", 1114, 0, "1110"),
    ("CaldorVibroCharTimeMinMax", 1115, 0, "1110"),
    ("CaldorVibroCharTimeMean", 1116, 0, "1110"),
    ("CaldorVibroCharRotationSpeed", 1117, 0, "1110"),
    ("CaldorDigitalInput", 1097, 0, "1100"),
    ("CaldorDigitalOutput", 1098, 0, "1100"),
    ("Event", 1110, 0, "1110"),
    ("Display", 1118, 0, "1100"),
    ("LED", 1119, 0, "1100"),
    ("CaldorCounter", 1120, 0, "1111"),
    ("CaldorFrequency", 1121, 0, "1110"),
    ("StatusGenerator", 1122, 0, "1110"),
    ("StatusFilter", 1123, 0, "1110"),
    ("Sequencer", 1143, 0, "1110"),
    ("Table/Setpoint", 1144, 0, "1110"),
    ("Table/Linearisation", 1145, 0, "1110"),
    ("Directory/Class/Credentials", 1146, 2, "1110"),
    ("Directory/Class/Group", 1146, 1, "1110"),
    ("Directory", 1146, 0, "1110"),
    ("Formula", 1147, 0, "1110"),
    ("CaldorLogger", 1125, 0, "1100"),
    ("CaldorLoggerAnalogInputGroup", 1126, 0, "1100"),
    ("CaldorLoggerAnalogInput", 1127, 0, "1100"),
    ("CaldorLoggerReferenceJunction", 1129, 0, "1100"),
    ("CaldorLoggerExcitationSource", 1130, 0, "1000"),
    ("CaldorDigitalInputOutput/Mode/Input", 1131, 1, "1100"),
    ("CaldorDigitalInputOutput", 1131, 0, "1100"),
    ("GammaLoggerAnalogInputGroup", 1176, 0, "1100"),
    ("GammaLoggerAnalogInput", 1177, 0, "1100"),
    ("GammaLoggerReferenceJunction", 1178, 0, "1100"),
    ("GammaAnalogOutput", 1179, 0, "1100"),
    ("GammaDigitalInputOutput/Mode/Input", 1180, 1, "1100"),
    ("GammaDigitalInputOutput", 1180, 0, "1100"),
    ("GammaCounter", 1191, 0, "1111"),
    ("GammaFrequency", 1192, 0, "1110"),
    ("GammaDigitalInput", 1181, 0, "1100"),
    ("GammaDigitalOutput", 1182, 0, "1100"),
    ("GammaLogger/Interface/USB", 1183, 1, "1100"),
    ("GammaLogger", 1183, 0, "1100"),
    ("COM_Protocol/PROFIBUS_Logger", 1132, 0, "1110"),
    ("COM_Module/PROFIBUS_Pair", 1133, 0, "1110"),
    ("OpenVPN_Client", 1165, 0, "1110"),
    ("CaldorVibroCharTimeLocalMinMax", 1134, 0, "1110"),
    ("CaldorVibroCharTimeSamplingFrequency", 1142, 0, "1110"),
    ("CaldorVibroCharSpectrumAmplitudeBearing", 1171, 0, "1110"),
    ("CaldorVibroCharSpectrumAmplitudeGearSet", 1172, 0, "1110"),
    ("CaldorVibroCharSpectrumAmplitudePlanetaryGearSet", 1173, 0, "1110"),
    ("CaldorVibroCharTimeCrestFactor", 1184, 0, "1110"),
    ("PowerSaving", 1135, 0, "1100"),
    ("USB-Device", 1137, 0, "1110"),
    ("Drive", 1136, 0, "1110"),
    ("TimeSettings", 1151, 0, "1100"),
    ("SystemSettings", 1152, 0, "1100"),
    ("MailSettings", 1153, 0, "1100"),
    ("MailServer", 1154, 0, "1110"),
    ("NetworkSettings", 1155, 0, "1100"),
    ("FanControl", 1170, 0, "1110"),
    ("DisplaySettings", 1174, 0, "1110"),
    ("OstrivoWeb", 1175, 0, "1110"),
    ("Ostrivo", 1195, 0, "1110"),
    ("TessaryDatabase", 1196, 0, "1110"),
]

# Table paths the copy-rule document leaves out.
COPY_RULE_EXCLUDED = {
    "Device", "Container",
    "COM_Interface/Ethernet", "COM_Interface/USB", "COM_Interface/CAN", "COM_Interface/SDI-12",
    "COM_Protocol/KDX",
    "COM_Protocol/PROFINET", "COM_Channel/Type/PROFINET/Output/true", "COM_Channel/Type/PROFINET",
    "COM_Protocol/SDI-12_Master", "COM_Module/SDI-12_Sensor",
    "COM_Module/OPC_UA_Client", "COM_Channel/Type/OPC_UA/Output", "COM_Channel/Type/OPC_UA/Input",
    "COM_Module/CANraw_Message", "COM_Module/CANraw_Message/Output/true",
    "MeanKineticTemperature", "NetworkStatus", "MemoryMonitor", "SpectralComponent",
    "Directory/Class/Credentials", "Directory/Class/Group",
    "CaldorLogger", "CaldorLoggerReferenceJunction", "CaldorLoggerExcitationSource",
    "CaldorDigitalInputOutput/Mode/Input",
    "OpenVPN_Client", "CaldorVibroCharSpectrumAmplitudeBearing",
    "CaldorVibroCharSpectrumAmplitudeGearSet", "CaldorVibroCharSpectrumAmplitudePlanetaryGearSet",
    "CaldorVibroCharTimeCrestFactor", "USB-Device", "SystemSettings", "MailServer", "FanControl",
    "DisplaySettings", "OstrivoWeb", "Ostrivo", "TessaryDatabase",
} | {path for path, _, _, _ in TYPE_TABLE
     if path.startswith("Container/Type/") and path != "Container/Type/UserDefined"} \
  | {path for path, _, _, _ in TYPE_TABLE if path.startswith("Gamma")}

COPY_RULE_EXTRA = ["BaseChannel", "VibroBaseChannel", "COM_Protocol/UserDefined",
                   "COM_Channel/Type/Userdefined"]
DSP_FIRST = "VantDSPCharacteristic/CharType/PeakToPeakValue"
VIBRO_INCLUDERS = ("CaldorVibroTrack", "CaldorVibroSpectrum", "CaldorVibroChar")


class Refused(Exception):
    """A document that does not load."""


def row_line(index):
    path, code, category, flags = TYPE_TABLE[index]
    return "row %d code %d category %d flags %s path %s" % (index, code, category, flags, path)


def child_named(node, name):
    """The first child element with exactly that name, or None."""
    return next((child for child in node if child.tag == name), None)


def match_type_path(node, path):
    head, _, rest = path.partition("/")
    child = child_named(node, head)
    if child is not None:
        return rest == "" or match_type_path(child, rest)
    value = node.get(head)
    return value is not None and value == rest


def rows_by_head():
    rows = {}
    for index, (path, _, _, _) in enumerate(TYPE_TABLE):
        rows.setdefault(path.split("/", 1)[0], []).append(index)
    return rows


ROWS_BY_HEAD = rows_by_head()


def type_row(type_element):
    """Index of the first row whose path the `Type` element matches, or None."""
    # Only rows whose first name is a child or an attribute of the element can match.
    names = {child.tag for child in type_element} | set(type_element.attrib)
    for index in sorted(index for name in names for index in ROWS_BY_HEAD.get(name, ())):
        if match_type_path(type_element, TYPE_TABLE[index][0]):
            return index
    return None


def type_path(code, category):
    if code in (1108, 1109):
        code -= 2
    if code in (1131, 1146, 1180):
        category = 0
    for path, row_code, row_category, _ in TYPE_TABLE:
        if (row_code, row_category) == (code, category):
            return path
    return ""


def copy_rules():
    """(Type, included Type or None) of each `Channel` element of the copy-rule document."""
    def include(path):
        if path.startswith("VantDSPCharacteristic/") and path != DSP_FIRST:
            return DSP_FIRST
        if path.startswith(VIBRO_INCLUDERS):
            return "VibroBaseChannel"
        return "BaseChannel"
    kept = [path for path, _, _, _ in TYPE_TABLE if path not in COPY_RULE_EXCLUDED]
    kept.insert(kept.index("COM_Protocol/PROFIBUS_Logger"), "COM_Protocol/PROFIBUS_Logger")
    rules = [(path, include(path)) for path in kept]
    rules.append(("BaseChannel", None))
    rules += [(path, "BaseChannel") for path in COPY_RULE_EXTRA[1:]]
    return rules


def hex32(text):
    """The value of exactly 8 hexadecimal digits, None for anything else and FFFFFFFF."""
    if text is None or len(text) != 8 or any(c not in "0123456789abcdefABCDEF" for c in text):
        return None
    value = int(text, 16)
    return None if value == 0xFFFFFFFF else value


def is_true(text):
    return text is not None and (text.lower() == "true" or text == "1")


def utf8_text(data):
    """A UTF-8 document's bytes with invalid sequences as U+FFFD; other encodings as they are."""
    if data.startswith((b"\xfe\xff", b"\xff\xfe")):
        return data
    if data.startswith(b"<?xml"):
        declaration = data[:200].split(b"?>", 1)[0].lower()
        if b"encoding" in declaration and b"utf-8" not in declaration:
            return data
    return data.decode("utf-8", errors="replace").encode("utf-8")


def load(data):
    """The document element of a device document, or Refused."""
    if len(data) > MAX_BYTES:
        raise Refused("document larger than 256 MiB")
    builder = ElementTree.TreeBuilder()
    parser = expat.ParserCreate()
    parser.buffer_text = True
    level = [0]

    def start(name, attributes):
        level[0] += 1
        if level[0] > MAX_LEVELS:
            raise Refused("more than %d element levels" % MAX_LEVELS)
        builder.start(name, attributes)

    def end(name):
        level[0] -= 1
        builder.end(name)

    def entity_declaration(name, *_):
        raise Refused("entity declaration %s" % name)

    def other(text):
        if text.startswith("&") and text.endswith(";"):
            raise Refused("entity reference %s" % text)

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = builder.data
    parser.EntityDeclHandler = entity_declaration
    parser.DefaultHandler = other
    try:
        parser.Parse(utf8_text(data), True)
    except expat.ExpatError as error:
        raise Refused(str(error)) from None
    return builder.close()


def configs(root):
    channel_list = child_named(root, "ChannelList")
    return [] if channel_list is None else [child for child in channel_list if child.tag == "Config"]


class Document:
    """The channels of one document, found by ID as the reader finds them."""

    def __init__(self, root):
        self.by_id = {}
        for config in configs(root):
            channel = child_named(config, "Channel")
            if channel is None or is_true(config.get("Template")):
                continue
            key = hex32(channel.get("ID"))
            if key:
                self.by_id.setdefault(key, channel)

    def channel_type(self, channel):
        """(code, category) of a channel, 1106/1107 under a 1082 parent as 1108/1109."""
        index = self.own_row(channel)
        if index is None:
            return NO_TYPE, 0
        _, code, category, _ = TYPE_TABLE[index]
        if code in (1106, 1107):
            parent = self.by_id.get(hex32(channel.get("Parent")) or 0)
            parent_row = None if parent is None else self.own_row(parent)
            if parent_row is not None and TYPE_TABLE[parent_row][1] == 1082:
                code += 2
        return code, category

    @staticmethod
    def own_row(channel):
        # A parent's own 1106/1107 never turns into 1082, so its row alone decides.
        type_element = child_named(channel, "Type")
        return None if type_element is None else type_row(type_element)


def channel_lines(root, device_id):
    document = Document(root)
    lines = []
    for index, config in enumerate(configs(root)):
        reason, ids = refusal(config, device_id)
        if reason:
            lines.append("none %d %s" % (index, reason))
            continue
        channel = child_named(config, "Channel")
        code, category = document.channel_type(channel)
        own, parent = ids
        if device_id is None:
            shown = "%08X" % own, "%08X" % parent
        else:
            shown = ("%016X" % (device_id << 32 | own),
                     "%016X" % (device_id << 32 | parent if parent else 0))
        lines.append("channel %s parent %s type %d category %d" % (shown + (code, category)))
    return lines


def refusal(config, device_id):
    """(reason, None) for a channel the builder refuses, else (None, (ID, parent))."""
    if device_id == 0:
        return "device-id-zero", None
    channel = child_named(config, "Channel")
    if channel is None:
        return "no-channel", None
    if child_named(channel, "Type") is None:
        return "no-type", None
    values = []
    for attribute in ("ID", "Parent"):
        text = channel.get(attribute)
        if text is None:
            return "no-" + attribute.lower(), None
        value = hex32(text)
        if value is None:
            return "bad-" + attribute.lower(), None
        values.append(value)
    if values[0] == 0:
        return "id-zero", None
    return None, tuple(values)


def made_type(item, form):
    """A `Type` element for a typeof item."""
    if form == "xml":
        return ElementTree.fromstring(item)
    top = ElementTree.Element("Type")
    parts = item.split("/")
    attribute = None
    if form == "attribute" and len(parts) >= 2:
        attribute = parts[-2:]
        parts = parts[:-2]
    node = top
    for part in parts:
        node = ElementTree.SubElement(node, part)
    if attribute:
        node.set(attribute[0], attribute[1])
    return top


def number(text):
    return int(text, 0)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 2)[2] if __doc__.count("\n\n") >= 2 else None)
    commands = parser.add_subparsers(dest="command", required=True)
    channels = commands.add_parser("channels")
    channels.add_argument("file")
    channels.add_argument("--device-id", type=number)
    commands.add_parser("typetable")
    typeof = commands.add_parser("typeof")
    form = typeof.add_mutually_exclusive_group()
    form.add_argument("--attribute", dest="form", action="store_const", const="attribute")
    form.add_argument("--xml", dest="form", action="store_const", const="xml")
    typeof.add_argument("items", nargs="+")
    typepath = commands.add_parser("typepath")
    typepath.add_argument("code", type=number)
    typepath.add_argument("category", type=number)
    commands.add_parser("copyrules")
    args = parser.parse_args(argv)

    out = []
    if args.command == "channels":
        if args.device_id is not None and not 0 <= args.device_id <= 0xFFFFFFFF:
            parser.error("the device ID is a 32-bit unsigned number")
        try:
            with open(args.file, "rb") as f:
                out = channel_lines(load(f.read()), args.device_id)
        except (Refused, OSError) as error:
            sys.stderr.write("error: %s\n" % error)
            return 1
    elif args.command == "typetable":
        out = [row_line(index) for index in range(len(TYPE_TABLE))]
    elif args.command == "typeof":
        for item in args.items:
            try:
                index = type_row(made_type(item, args.form))
            except ElementTree.ParseError as error:
                sys.stderr.write("error: %s\n" % error)
                return 1
            out.append("none code %d category 0" % NO_TYPE if index is None else row_line(index))
    elif args.command == "typepath":
        out = [type_path(args.code, args.category)]
    else:
        out = ["copyrule %s include %s" % (path, include or "-") for path, include in copy_rules()]
    sys.stdout.buffer.write("".join(line + "\n" for line in out).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
