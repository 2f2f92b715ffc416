#!/usr/bin/env python3
"""Reference for the CSV, plain-text and XML export texts.

Usage: text_export.py [CASES.json]   (stdin when no file is named)

Input: a JSON array of cases, one JSON object, or one JSON object per line.
Output: one JSON line per case, in input order:
  {"name": ..., "kind": ..., "text": the bytes as text (UTF-8), "hex": the
   same bytes in hexadecimal, ...extra fields of the kind}
or {"name": ..., "kind": ..., "error": "..."} for a case the oracle cannot
read. Python's standard library only; the process locale is never read.

Common inputs (fields of a case; every one optional unless named):

  settings   the settings record. Built in three steps:
             1. "node": XML text of a Converter/ASCII node (the root element's
                name is free); missing: an empty node. It is read as
                ReadAsciiConfig reads it, with
                "type": "csv" | "ascii" | "xml" | null (the caller's flag;
                null = all three false, the node's FileType decides;
                default "ascii"), "system_decimal" (default: the case's
                system.decimal), "file_start", "range_start" (times, default
                zero duration).
             2. Any record field named below overrides the result, e.g.
                {"ValueState": true, "ColumnSeparator": ","}. Setting one
                flag of an exclusive group (TypeCsv/TypeAscii/TypeXml,
                ModeBlock/ModeEquidistant/ModeAdaptive, ZoneUtc/ZoneLocal/
                ZoneSource, TimebaseAbsolute/TimebaseFile/TimebaseSection,
                AccuracyMilli/AccuracyMicro) true clears the group's other
                flags unless they are given too.
             3. The derived flags DecimalNotDot, DecimalSingleChar,
                HasNumberAffix, HasTextAffix are computed from the final
                texts unless given explicitly.
             Record fields: TypeCsv TypeAscii TypeXml ModeBlock
             ModeEquidistant ModeAdaptive UsePreCalcValues StartValue
             ValueState OnlyChanges MeanValue MinMaxValues Header Comment
             Location Range Date Time DateTimeOneColumn AccuracyMilli
             AccuracyMicro SeparateSubSec ZoneUtc ZoneLocal ZoneSource
             FractionalDigitsFixed FractionalDigits DecimalNotDot
             DecimalSingleChar HasNumberAffix HasTextAffix DecimalSeparator
             ColumnSeparator LineSeparator NumberPrefix NumberSuffix
             TextPrefix TextSuffix TimePrefix TimeSuffix FileExt
             TimebaseAbsolute TimebaseFile TimebaseSection HasSpectrum
             Interval TimebaseOrigin RelativeStart.
  system     the machine's regional settings: {"short_date": "%m/%d/%y",
             "long_time": "%H:%M:%S", "decimal": ".", "am": "AM",
             "pm": "PM"} (these are the defaults). Date and time formats
             take %Y %y %m %d %H %I %M %S %p %% and literal text.
  local_zone the machine's zone for Timezone "Local": {"tz": "Europe/Berlin"}
             (IANA rules, the offset in force at each time) or
             {"offset_minutes": 60}; default UTC.
  language   1 English, 2 German, 3 a third catalogue language (whose
             texts are empty, so English shows); default 1.
  catalogue  false: no message catalogue exists (each translated text is a
             single blank); default true.

Times: an integer is a raw nanosecond count since 1979-12-30 00:00 UTC
(zone 0, valid, a duration when at most 3,650 days); an object is
{"ns": N, "zone": minutes, "dst": minutes, "duration": bool,
"valid": bool} (defaults 0, 0, false, true).

Numbers (doubles): a JSON number, or "nan", "-nan", "inf", "-inf", or
"bits:" and 16 hex digits (the IEEE 754 bit pattern).

Texts: a JSON string, or {"hex": "..."}: bytes decoded as UTF-8 with every
ill-formed subsequence replaced by U+FFFD (Python's "replace", maximal
subparts).

Channel rows (as the list holds them, in list order):
  {"id": signed 64-bit, "name", "unit", "comment", "location" (texts,
   default empty), "format": NumberFormat (default "%f"), "value_type"
   (default 3), "range_min" (0), "range_max" (1)}
  For "value_row" a row also carries "current", "mean", "min", "max"
  (values or null) and "changed" (bool).

Values:
  {"type": code, "kind": 1, "state": 64-bit state word, "channel": id,
   "time": time, "number": the payload of a Bool (0/1), Int64 (integer),
   Float (rounded to float) or Double, "mean": the fraction of a Bool of
   kind 2, "text": the text of a String (7) or Utf8String (16),
   "general": what the value's general numeric reading gives for other
   types (default 0; type 11: the state word), "spectrum": {"speed": x,
   "coding": "mp" | "phase" | "mag", "lines": [[frequency, magnitude,
   phase], ...]} or null for a spectrum without payload}

Kinds and their own fields:
  settings          (settings fields above) -> "record": every record field
                    (times as time objects), "children": the node's child
                    elements after reading; text = the record as JSON.
  text              "key" -> the key's text (language, catalogue).
  text_table        -> "rows": [[key, text], ...] of the 37 rows in the
                    current language; text = "key\\ttext\\n" per row.
  channel_rows      settings, "channels": [{"id", "name", "unit",
                    "comment", "location", "value_type", "range_min",
                    "range_max", "display_format" (default "%f")}],
                    "collate_locale" (default "C.UTF-8") -> "rows" (the
                    sorted rows with all row fields), "index" (IDs in index
                    order, first row of an ID), "has_spectrum",
                    "warnings" (IDs whose format became "%f", in input
                    order); text = one JSON row per line.
  format_check      settings, "format" -> "accepted" (bool), text = the
                    row format that results ("%f" when refused).
  time_stamp        settings, system, local_zone, "time" -> FormatTimeStamp.
  empty_time_columns settings -> FormatEmptyTimeColumns.
  number            settings, "number", "format" (checked as a row format
                    first) -> FormatNumber.
  value_text        settings, "value", "format", language -> WriteValueText.
  state_text        settings, "state" (64-bit), language, catalogue ->
                    FormatValueState.
  text_cell         settings, "text" -> one text cell (affixes; in CSV
                    every double quote doubled).
  file_header       settings, system, local_zone, language, catalogue,
                    "export_path", "database_name", "range_start",
                    "range_end", "now" (times), "rows" -> the file header.
  column_header     settings, language, catalogue, "rows".
  block_header      settings, language, catalogue, "rows", "index".
  empty_channel_columns settings -> EmptyChannelColumns.
  value_line        settings, system, local_zone, language, "value",
                    "format" -> the Block-mode line or line group.
  value_row         settings, system, local_zone, language, "time",
                    "rows" (with their values) -> one Equidistant or
                    Adaptive row.
  xml_text          "text" -> FormatXmlText.
  xml_time          "time" -> FormatXmlTime.
  xml_header        settings (mode), "source_name", "begin", "end",
                    "install_dir" -> prolog, root start, Header element.
  xml_data_begin, xml_data_end, xml_export_end -> the fixed pieces.
  xml_config        "rows", "index" -> one Config element.
  xml_configs       "rows" -> every Config element in list order.
  xml_measurement_begin settings, "time"; xml_measurement_end.
  xml_value         "value", "row_type", "kind_text" (null, "Avg", "Min",
                    "Max"), "value_state" (bool), "block_form" (bool).
  xml_states        "state", "indent" (text).

Decisions taken where the texts leave room:
  - Row formats: one conversion %[-+ #0]*W?(.P)?l?[fFeEgGaA], W and P of 1
    to 3 digits; "%%" anywhere in the literal text; in CSV a literal text
    holding '"', the column separator, CR or LF is refused.
  - Interval texts: an ISO 8601 duration [-]P[nD][T[nH][nM][n[.f]S]] or a
    date-time YYYY-MM-DDTHH:MM:SS[.f][Z|+hh:mm]; anything else does not
    parse. FractionalDigits: [+-]digits within 32 bits, else not a number.
  - Collation: towlower per character, then the C library's collation of
    "collate_locale" (set for LC_COLLATE and LC_CTYPE while sorting).
"""
import json
import locale
import math
import os
import re
import struct
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import utctime  # noqa: E402

NS_PER_SECOND = 10**9
NS_PER_DAY = 86400 * NS_PER_SECOND
DURATION_LIMIT = 3650 * NS_PER_DAY
EPOCH = utctime.EPOCH
MIN_TIME_NS = (datetime(1990, 1, 1, tzinfo=timezone.utc) - EPOCH) // timedelta(microseconds=1) * 1000

INVALID_BITS = 0x1000000 | 0x2000000 | 0x4000000
XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance"


# ---------------------------------------------------------------- texts

MESSAGES = [
    ("FILE_HEADER_FILENAME", "Filename", "Dateiname"),
    ("FILE_HEADER_SOURCE", "Source", "Measurement file"),
    ("FILE_HEADER_COUNT", "Number of channels", "Kanalanzahl"),
    ("FILE_HEADER_TYPE", "Type of export", "Art des Exports"),
    ("FILE_HEADER_TYPE_BLOCK", "block", "Block"),
    ("FILE_HEADER_TYPE_EQUISISTANT", "equidistant", "\u00c4quidistant"),
    ("FILE_HEADER_TYPE_ADAPTIVE", "adaptive", "Adaptiv"),
    ("FILE_HEADER_TIME", "Export time", "Exportzeit"),
    ("FILE_HEADER_STARTTIME", "Start time", "Startzeit"),
    ("FILE_HEADER_ENDTIME", "End time", "Endzeit"),
    ("FILE_HEADER_TIMEZONE", "Time zone", "Zeitzone"),
    ("FILE_HEADER_LOCALTIME", "Local time zone", "Lokale Zeitzone"),
    ("FILE_HEADER_DEVICETIME", "Source time zone", "Daten Zeitzone"),
    ("FILE_HEADER_UTCTIME", "UTC time", "UTC Zeit"),
    ("FILE_HEADER_NAME", "Channel name", "Kanalname"),
    ("FILE_HEADER_UNIT", "Unit", "Einheit"),
    ("FILE_HEADER_COMMENT", "Comment", "Kommentar"),
    ("FILE_HEADER_LOCATION", "Location", "Ort"),
    ("FILE_HEADER_MIN", "Scope min", "G\u00fcltigkeitsbereich von"),
    ("FILE_HEADER_MAX", "Scope max", "G\u00fcltigkeitsbereich bis"),
    ("FILE_HEADER_END", "End", "Ende"),
    ("BLOCK_HEADER_DATE", "Date", "Datum"),
    ("BLOCK_HEADER_TIME", "Time", "Zeit"),
    ("BLOCK_HEADER_VALUE", "value", "Wert"),
    ("BLOCK_HEADER_MEAN", "average", "Mittelwert"),
    ("BLOCK_HEADER_MIN", "minimum", "Minimum"),
    ("BLOCK_HEADER_MAX", "maximum", "Maximum"),
    ("VALUE_STATE_FORCED", "Forced", "Erzwungen"),
    ("VALUE_STATE_INVALID", "Invalid", "Ung\u00fcltig"),
    ("VALUE_STATE_CONFIG_ERROR", "ConfigError", "KonfigFehler"),
    ("VALUE_STATE_HW_FAILURE", "HWFailure", "HWFehler"),
    ("VALUE_STATE_WIREBREAK", "Wirebreak", "Drahtbruch"),
    ("VALUE_STATE_OVERRANGE", "Overrange", "ObererMB"),
    ("VALUE_STATE_UNDERRANGE", "Underrange", "UntererMB"),
    ("VALUE_STATE_INFINITE", "Infinite", "Unendlich"),
    ("VALUE_STATE_INCOMPLETE", "Incomplete", "Unvollst\u00e4ndig"),
    ("VALUE_STATE_INTERMITTENT", "Intermittent", "Unterbrochen"),
]
MESSAGE_INDEX = {row[0]: row for row in MESSAGES}


class Texts:
    """The catalogue as the export sees it: current language, or none at all."""

    def __init__(self, language=1, catalogue=True):
        self.language = language
        self.catalogue = catalogue

    def __call__(self, key):
        if not self.catalogue:
            return " "
        row = MESSAGE_INDEX.get(key)
        if row is None:
            return ""
        text = row[self.language] if 1 <= self.language < len(row) else ""
        return text if text else row[1]


# ---------------------------------------------------------------- input decoding

def text_of(item):
    if item is None:
        return ""
    if isinstance(item, dict):
        return bytes.fromhex(item["hex"]).decode("utf-8", errors="replace")
    return str(item)


def double_of(item):
    if isinstance(item, str):
        word = item.strip().lower()
        if word.startswith("bits:"):
            return struct.unpack("<d", int(word[5:], 16).to_bytes(8, "little"))[0]
        if word in ("nan", "+nan"):
            return math.nan
        if word == "-nan":
            return -math.nan if math.copysign(1.0, -math.nan) < 0 else struct.unpack(
                "<d", (0xFFF8000000000000).to_bytes(8, "little"))[0]
        if word in ("inf", "+inf", "infinity"):
            return math.inf
        if word in ("-inf", "-infinity"):
            return -math.inf
        return float(word)
    if item is None:
        return 0.0
    return float(item)


def to_float32(x):
    if math.isnan(x):
        return x
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


class Time:
    def __init__(self, ns=0, zone=0, dst=0, duration=False, valid=True):
        self.ns, self.zone, self.dst = ns, zone, dst
        self.duration, self.valid = duration, valid

    @staticmethod
    def of(item):
        if item is None:
            return Time(0, duration=True)
        if isinstance(item, Time):
            return item
        if isinstance(item, int):
            return Time(item, duration=item <= DURATION_LIMIT)
        return Time(int(item.get("ns", 0)), int(item.get("zone", 0)), int(item.get("dst", 0)),
                    bool(item.get("duration", False)), bool(item.get("valid", True)))

    def json(self):
        return {"ns": self.ns, "zone": self.zone, "dst": self.dst, "duration": self.duration,
                "valid": self.valid}

    def plus_ns(self, amount):
        valid = self.valid and (self.duration or -DURATION_LIMIT <= amount <= DURATION_LIMIT)
        return Time(self.ns + amount, self.zone, self.dst, self.duration, valid)


def zero_duration():
    return Time(0, duration=True)


# ---------------------------------------------------------------- settings record

RECORD_FIELDS = [
    "TypeCsv", "TypeAscii", "TypeXml", "ModeBlock", "ModeEquidistant", "ModeAdaptive",
    "UsePreCalcValues", "StartValue", "ValueState", "OnlyChanges", "MeanValue", "MinMaxValues",
    "Header", "Comment", "Location", "Range", "Date", "Time", "DateTimeOneColumn",
    "AccuracyMilli", "AccuracyMicro", "SeparateSubSec", "ZoneUtc", "ZoneLocal", "ZoneSource",
    "FractionalDigitsFixed", "FractionalDigits", "DecimalNotDot", "DecimalSingleChar",
    "HasNumberAffix", "HasTextAffix", "DecimalSeparator", "ColumnSeparator", "LineSeparator",
    "NumberPrefix", "NumberSuffix", "TextPrefix", "TextSuffix", "TimePrefix", "TimeSuffix",
    "FileExt", "TimebaseAbsolute", "TimebaseFile", "TimebaseSection", "HasSpectrum", "Interval",
    "TimebaseOrigin", "RelativeStart",
]
TEXT_FIELDS = {"DecimalSeparator", "ColumnSeparator", "LineSeparator", "NumberPrefix",
               "NumberSuffix", "TextPrefix", "TextSuffix", "TimePrefix", "TimeSuffix", "FileExt"}
TIME_FIELDS = {"TimebaseOrigin", "RelativeStart"}
INT_FIELDS = {"FractionalDigits", "Interval"}
DERIVED_FIELDS = ("DecimalNotDot", "DecimalSingleChar", "HasNumberAffix", "HasTextAffix")
EXCLUSIVE_GROUPS = [
    ("TypeCsv", "TypeAscii", "TypeXml"),
    ("ModeBlock", "ModeEquidistant", "ModeAdaptive"),
    ("ZoneUtc", "ZoneLocal", "ZoneSource"),
    ("TimebaseAbsolute", "TimebaseFile", "TimebaseSection"),
    ("AccuracyMilli", "AccuracyMicro"),
]

DURATION_RE = re.compile(r"^(-)?P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)(?:\.(\d{1,9}))?S)?)?$")
DATETIME_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?"
                         r"(Z|[+-]\d{2}:\d{2})?$")
INT_RE = re.compile(r"^[+-]?\d+$")


def parse_time_text(text):
    """The nanosecond count of an ISO 8601 duration or date-time text, or None."""
    match = DURATION_RE.match(text)
    if match and text not in ("P", "-P") and not text.endswith("T"):
        days, hours, minutes, seconds = (int(g) if g else 0 for g in match.group(2, 3, 4, 5))
        fraction = int((match.group(6) or "").ljust(9, "0"))
        total = (((days * 24 + hours) * 60 + minutes) * 60 + seconds) * NS_PER_SECOND + fraction
        return -total if match.group(1) else total
    match = DATETIME_RE.match(text)
    if match:
        fields = [int(g) for g in match.group(1, 2, 3, 4, 5, 6)]
        try:
            stamp = datetime(*fields, tzinfo=timezone.utc)
        except ValueError:
            return None
        zone = match.group(8)
        if zone and zone != "Z":
            minutes = int(zone[1:3]) * 60 + int(zone[4:6])
            stamp -= timedelta(minutes=minutes if zone[0] == "+" else -minutes)
        fraction = int((match.group(7) or "").ljust(9, "0"))
        return (stamp - EPOCH) // timedelta(seconds=1) * NS_PER_SECOND + fraction
    return None


class Node:
    """Reads attributes of a settings element as the configuration store does."""

    def __init__(self, element):
        self.element = element

    def text(self, name, default):
        value = self.element.get(name)
        return default if value is None else value

    def boolean(self, name, default):
        value = self.element.get(name)
        if value is None:
            return default
        return value.lower() == "true" or value == "1"

    def integer(self, name, default):
        value = self.element.get(name)
        if value is None or not INT_RE.match(value):
            return default
        number = int(value)
        return number if -2**31 <= number < 2**31 else default


def read_ascii_config(node_text, caller_type, system_decimal, file_start, range_start):
    """ReadAsciiConfig: the record and the node's child names afterwards."""
    root = ElementTree.fromstring(node_text) if node_text else ElementTree.Element("ASCII")
    children = {}
    for name in ("Parameter", "Format", "ExtFormat"):
        element = root.find(name)
        if element is None:
            element = ElementTree.SubElement(root, name)
        children[name] = Node(element)
    parameter, fmt, ext = children["Parameter"], children["Format"], children["ExtFormat"]
    r = {}
    if caller_type in ("csv", "ascii", "xml"):
        file_type = caller_type
    else:
        child = root.find("FileType")
        word = (child.text or "") if child is not None else ""
        file_type = {"XML": "xml", "ASCII": "ascii"}.get(word, "csv")
    r["TypeCsv"], r["TypeAscii"], r["TypeXml"] = (file_type == "csv", file_type == "ascii",
                                                  file_type == "xml")
    mode = parameter.text("Mode", "Equidistant")
    r["ModeBlock"], r["ModeAdaptive"] = mode == "Block", mode == "Adaptive"
    r["ModeEquidistant"] = not (r["ModeBlock"] or r["ModeAdaptive"])
    for name in ("UsePreCalcValues", "StartValue", "ValueState", "OnlyChanges", "MeanValue",
                 "MinMaxValues"):
        r[name] = parameter.boolean(name, False)
    base = parameter.text("Timebase", "Absolute")
    r["TimebaseFile"], r["TimebaseSection"] = base == "File", base == "Section"
    r["TimebaseAbsolute"] = not (r["TimebaseFile"] or r["TimebaseSection"])
    origin = file_start if r["TimebaseFile"] else range_start if r["TimebaseSection"] else zero_duration()
    interval_text = parameter.text("Interval", None)
    interval = parse_time_text(interval_text) if interval_text is not None else None
    r["Interval"] = 60 * NS_PER_SECOND if interval is None else interval
    for name, default in (("Header", True), ("Comment", False), ("Location", False),
                          ("Range", False), ("Date", True), ("Time", True)):
        r[name] = fmt.boolean(name, default)
    r["DateTimeOneColumn"] = not fmt.boolean("SeparateDateTime", True)
    accuracy = fmt.text("TimeAccuracy", "Second")
    r["AccuracyMilli"], r["AccuracyMicro"] = accuracy == "MilliSecond", accuracy == "MicroSecond"
    r["SeparateSubSec"] = fmt.boolean("SeparateSubSec", True)
    zone = fmt.text("Timezone", "Source")
    r["ZoneUtc"], r["ZoneLocal"] = zone == "UTC", zone == "Local"
    r["ZoneSource"] = not (r["ZoneUtc"] or r["ZoneLocal"])
    r["FractionalDigitsFixed"] = fmt.boolean("FractionalDigitsFixed", False)
    r["FractionalDigits"] = fmt.integer("FractionalDigits", 2)
    csv = r["TypeCsv"]
    r["DecimalSeparator"] = system_decimal if csv else ext.text("DecimalSeparator", system_decimal)
    r["ColumnSeparator"] = ";" if csv else ext.text("ColumnSeparator", "\t")
    r["LineSeparator"] = "\r\n" if csv else ext.text("LineSeparator", "\n")
    for name in ("NumberPrefix", "NumberSuffix", "TimePrefix", "TimeSuffix"):
        r[name] = "" if csv else ext.text(name, "")
    for name in ("TextPrefix", "TextSuffix"):
        r[name] = '"' if csv else ext.text(name, "")
    file_ext = ""
    if ext.boolean("CustomExt", False):
        file_ext = ext.text("FileExt", "txt")
        if file_ext.startswith("."):
            file_ext = file_ext[1:]
    r["FileExt"] = "csv" if csv else file_ext
    r["HasSpectrum"] = False
    r["TimebaseOrigin"] = origin
    r["RelativeStart"] = Time(MIN_TIME_NS)
    derive(r, {})
    record = {name: r[name] for name in RECORD_FIELDS}
    return record, [child.tag for child in root]


def derive(r, given):
    if "DecimalNotDot" not in given:
        r["DecimalNotDot"] = r["DecimalSeparator"] != "."
    if "DecimalSingleChar" not in given:
        r["DecimalSingleChar"] = len(r["DecimalSeparator"]) == 1
    if "HasNumberAffix" not in given:
        r["HasNumberAffix"] = bool(r["NumberPrefix"] or r["NumberSuffix"])
    if "HasTextAffix" not in given:
        r["HasTextAffix"] = bool(r["TextPrefix"] or r["TextSuffix"])


class Settings:
    """The settings record with attribute access."""

    def __init__(self, record):
        self.__dict__.update(record)

    def record(self):
        return {name: getattr(self, name) for name in RECORD_FIELDS}

    # Min/max/mean columns act in Equidistant mode only.
    @property
    def min_max(self):
        return self.MinMaxValues and self.ModeEquidistant

    @property
    def mean(self):
        return self.MeanValue and self.ModeEquidistant


def settings_of(case):
    given = dict(case.get("settings") or {})
    system_decimal = text_of(given.get("system_decimal", (case.get("system") or {}).get("decimal", ".")))
    record, children = read_ascii_config(
        text_of(given.get("node")) if given.get("node") is not None else "",
        given.get("type", "ascii"), system_decimal,
        Time.of(given["file_start"]) if "file_start" in given else zero_duration(),
        Time.of(given["range_start"]) if "range_start" in given else zero_duration())
    overrides = {k: v for k, v in given.items() if k in RECORD_FIELDS}
    unknown = [k for k in given if k not in RECORD_FIELDS and
               k not in ("node", "type", "system_decimal", "file_start", "range_start")]
    if unknown:
        raise ValueError("unknown settings fields: " + ", ".join(sorted(unknown)))
    for group in EXCLUSIVE_GROUPS:
        if any(overrides.get(name) is True for name in group):
            for name in group:
                if name not in overrides:
                    record[name] = False
    for name, value in overrides.items():
        if name in TEXT_FIELDS:
            record[name] = text_of(value)
        elif name in TIME_FIELDS:
            record[name] = Time.of(value)
        elif name in INT_FIELDS:
            record[name] = int(value)
        else:
            record[name] = bool(value)
    derive(record, overrides)
    return Settings(record), children


def record_json(record):
    return {k: (v.json() if isinstance(v, Time) else v) for k, v in record.items()}


# ---------------------------------------------------------------- cases

def hex_text(text):
    return text.encode("utf-8").hex()


def case_settings(case):
    settings, children = settings_of(case)
    record = record_json(settings.record())
    return json.dumps(record), {"record": record, "children": children}


def case_text(case):
    return texts_of(case)(case["key"]), {}


def case_text_table(case):
    texts = texts_of(case)
    rows = [[key, texts(key)] for key, _, _ in MESSAGES]
    return "".join("%s\t%s\n" % (key, text) for key, text in rows), {"rows": rows}


def texts_of(case):
    return Texts(int(case.get("language", 1)), bool(case.get("catalogue", True)))


KINDS = {
    "settings": case_settings,
    "text": case_text,
    "text_table": case_text_table,
}


def run_case(case):
    kind = case.get("kind")
    answer = {"name": case.get("name"), "kind": kind}
    try:
        handler = KINDS[kind]
    except KeyError:
        answer["error"] = "unknown kind %r" % kind
        return answer
    try:
        text, extra = handler(case)
    except (KeyError, ValueError, TypeError, IndexError, ElementTree.ParseError) as error:
        answer["error"] = "%s: %s" % (type(error).__name__, error)
        return answer
    answer["text"] = text
    answer["hex"] = hex_text(text)
    answer.update(extra)
    return answer


def read_cases(source):
    try:
        data = json.loads(source)
    except json.JSONDecodeError:
        return [json.loads(line) for line in source.splitlines() if line.strip()]
    if isinstance(data, dict):
        return data["cases"] if "cases" in data and isinstance(data["cases"], list) else [data]
    return data


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as handle:
            source = handle.read()
    else:
        source = sys.stdin.read()
    out = sys.stdout
    for case in read_cases(source):
        out.write(json.dumps(run_case(case), ensure_ascii=True) + "\n")


if __name__ == "__main__":
    main()
