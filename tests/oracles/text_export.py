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

Settings nodes: control characters in attribute values are written as
character references (&#9; &#13; &#10;); XML turns literal ones into blanks.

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
                    sorted rows with all row fields), "index" ([ID, row position]
                    pairs, an ID's first row), "has_spectrum",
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
  xml_line          settings, "time", "rows" (with their values) -> one
                    Measurement element with the Value elements of every
                    written row (kind texts Avg, Min, Max by the settings).

Rules beyond the plain layouts:
  - CSV (TypeCsv): every double quote inside a text cell is doubled (names,
    units, comments, locations, string values, state texts, the file
    header's paths, titles); plain text writes texts unchanged.
  - MinMaxValues and MeanValue act in Equidistant mode only; in the other
    modes they count as off everywhere (headers, rows, empty channel
    columns, XML lines).
  - XML text: C0 controls other than TAB, LF and CR, U+FFFE and U+FFFF become
    U+FFFD, then the escapes (0-31 and 127 as decimal references, the five
    entities); the install folder in the schema location is escaped too.
  - Timezone "Local" shifts each time by the offset in force at that time.
  - Row formats that are refused become "%f" (and are listed as warnings
    by channel_rows); the fixed-digit format is checked the same way.
  - Spectrum numbers are taken as given for the text lines and rounded to
    float for XML (%.7g); Float values are rounded to float on input.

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



# ---------------------------------------------------------------- printf in the C locale

CONVERSION_RE = re.compile(r"%([-+ #0]*)(\d{1,3})?(?:\.(\d{1,3}))?l?([fFeEgGaA])")


def split_row_format(fmt):
    """(literal before, flags, width, precision, conversion, literal after) or None."""
    pieces = []
    pos = 0
    conversion = None
    while pos < len(fmt):
        if fmt[pos] != "%":
            pieces.append(fmt[pos])
            pos += 1
            continue
        if fmt.startswith("%%", pos):
            pieces.append("%")
            pos += 2
            continue
        match = CONVERSION_RE.match(fmt, pos)
        if match is None or conversion is not None:
            return None
        conversion = (len(pieces), match.group(1), match.group(2), match.group(3), match.group(4))
        pos = match.end()
    if conversion is None:
        return None
    at, flags, width, precision, conv = conversion
    return ("".join(pieces[:at]), flags, width, precision, conv, "".join(pieces[at:]))


def check_row_format(fmt, settings):
    """True when fmt is a row format that the export accepts under the settings."""
    parts = split_row_format(fmt)
    if parts is None:
        return False
    if settings.TypeCsv:
        literal = parts[0] + parts[5]
        refused = ['"', "\r", "\n"] + ([settings.ColumnSeparator] if settings.ColumnSeparator else [])
        if any(bad in literal for bad in refused):
            return False
    return True


def c_format(fmt, x):
    """The bytes that C's printf gives for one double under an accepted row format."""
    before, flags, width, precision, conv, after = split_row_format(fmt)
    return before + c_convert(flags, int(width) if width else 0,
                              int(precision) if precision is not None else None, conv, x) + after


def sign_text(negative, flags):
    if negative:
        return "-"
    if "+" in flags:
        return "+"
    if " " in flags:
        return " "
    return ""


def pad(sign, body, flags, width, zero_ok, prefix=""):
    text = sign + prefix + body
    if len(text) >= width:
        return text
    if "-" in flags:
        return text + " " * (width - len(text))
    if "0" in flags and zero_ok:
        return sign + prefix + "0" * (width - len(text)) + body
    return " " * (width - len(text)) + text


def c_convert(flags, width, precision, conv, x):
    negative = math.copysign(1.0, x) < 0
    if math.isnan(x) or math.isinf(x):
        body = "nan" if math.isnan(x) else "inf"
        if conv.isupper():
            body = body.upper()
        return pad(sign_text(negative, flags), body, flags, width, False)
    if conv in "aA":
        body = hex_float(abs(x), precision, "#" in flags)
        if conv == "A":
            body = body.upper()
        prefix, body = body[:2], body[2:]
        return pad(sign_text(negative, flags), body, flags, width, True, prefix)
    directive = "%" + "".join(sorted(set(flags.replace("-", "").replace("0", "")))) + \
        ("" if precision is None else "." + str(precision)) + conv
    body = directive % abs(x)
    if body.startswith(("+", " ")):
        body = body[1:]
    return pad(sign_text(negative, flags), body, flags, width, True)


def hex_float(x, precision, alternate):
    """glibc's %a of a non-negative finite double, without the sign."""
    if x == 0.0:
        lead, mantissa, exponent = 0, 0, 0
    else:
        bits = struct.unpack("<Q", struct.pack("<d", x))[0]
        raw_exponent, mantissa = bits >> 52, bits & ((1 << 52) - 1)
        if raw_exponent == 0:
            lead, exponent = 0, -1022
        else:
            lead, exponent = 1, raw_exponent - 1023
    digits = "%013x" % mantissa
    if precision is None:
        digits = digits.rstrip("0")
    elif precision < 13:
        full = (lead << 52) | mantissa
        drop = 4 * (13 - precision)
        kept, rest = full >> drop, full & ((1 << drop) - 1)
        half = 1 << (drop - 1)
        if rest > half or (rest == half and kept & 1):
            kept += 1
        lead, kept_digits = kept >> (4 * precision), kept & ((1 << (4 * precision)) - 1)
        digits = ("%0*x" % (precision, kept_digits)) if precision else ""
    else:
        digits = digits + "0" * (precision - 13)
    point = "." if digits or alternate else ""
    return "0x%x%s%sp%+d" % (lead, point, digits, exponent)


def c_g(precision, x):
    """printf %.<precision>g of a double in the C locale."""
    return c_convert("", 0, precision, "g", x)


# ---------------------------------------------------------------- times

class System:
    """The machine's regional settings and zone, as given by the case."""

    def __init__(self, case):
        system = case.get("system") or {}
        self.short_date = text_of(system.get("short_date", "%m/%d/%y"))
        self.long_time = text_of(system.get("long_time", "%H:%M:%S"))
        self.decimal = text_of(system.get("decimal", "."))
        self.am = text_of(system.get("am", "AM"))
        self.pm = text_of(system.get("pm", "PM"))
        zone = case.get("local_zone") or {}
        self.tz = ZoneInfo(zone["tz"]) if "tz" in zone else None
        self.offset_minutes = int(zone.get("offset_minutes", 0))

    def local_offset_minutes(self, ns):
        if self.tz is None:
            return self.offset_minutes
        utc, _ = utctime.utc_of(ns)
        return int(utc.astimezone(self.tz).utcoffset().total_seconds()) // 60

    def strftime(self, pattern, fields):
        year, month, day, hour, minute, second = fields
        out = []
        pos = 0
        while pos < len(pattern):
            ch = pattern[pos]
            if ch != "%" or pos + 1 >= len(pattern):
                out.append(ch)
                pos += 1
                continue
            code = pattern[pos + 1]
            pos += 2
            if code == "Y":
                out.append("%04d" % year)
            elif code == "y":
                out.append("%02d" % (year % 100))
            elif code == "m":
                out.append("%02d" % month)
            elif code == "d":
                out.append("%02d" % day)
            elif code == "H":
                out.append("%02d" % hour)
            elif code == "I":
                out.append("%02d" % ((hour + 11) % 12 + 1))
            elif code == "M":
                out.append("%02d" % minute)
            elif code == "S":
                out.append("%02d" % second)
            elif code == "p":
                out.append(self.am if hour < 12 else self.pm)
            elif code == "%":
                out.append("%")
            else:
                raise ValueError("unsupported date/time directive %" + code)
        return "".join(out)


class Shown:
    """A time shifted by its display mode: the parts that the texts need."""

    def __init__(self, time, offset_minutes):
        self.time = time
        if time.duration:
            self.ns = time.ns
        else:
            self.ns = time.ns + offset_minutes * 60 * NS_PER_SECOND

    def fields(self):
        utc, _ = utctime.utc_of(self.ns)
        return (utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second)

    def sub(self):
        return abs(self.ns) % NS_PER_SECOND if self.time.duration else self.ns % NS_PER_SECOND


def display_offset(time, settings, system):
    """Minutes by which the zone setting shifts an absolute time."""
    if settings.ZoneSource:
        return time.zone + time.dst
    if settings.ZoneLocal:
        return system.local_offset_minutes(time.ns)
    return 0


def date_text(shown, system):
    if not shown.time.valid:
        return "invalid"
    if shown.time.duration:
        days = abs(shown.ns) // NS_PER_DAY
        return ("-%d" % days) if shown.ns < 0 else ("%d" % days)
    return system.strftime(system.short_date, shown.fields())


def time_text(shown, system, day_only):
    if not shown.time.valid:
        return "invalid"
    if shown.time.duration:
        length = abs(shown.ns) // NS_PER_SECOND
        hours, rest = divmod(length, 3600)
        if day_only:
            hours %= 24
        text = "%.2i:%2.2i:%2.2i" % (hours, rest // 60, rest % 60)
        return ("-" + text) if shown.ns < 0 else text
    return system.strftime(system.long_time, shown.fields())


def fraction_text(shown, micro):
    if not shown.time.valid:
        return "invalid"
    sub = shown.sub()
    if micro:
        return "%3.3i%3.3i" % (sub // 1000000, sub // 1000 % 1000)
    return "%3.3i" % (sub // 1000000)


def time_frac_text(shown, system, day_only, micro, separator):
    if not shown.time.valid:
        return "invalid"
    text = time_text(shown, system, day_only)
    digits = separator + fraction_text(shown, micro)
    if len(text) >= 3 and text[-3] == " " and text[-1] in "Mm":
        return text[:-3] + digits + text[-3:]
    return text + digits


def time_columns(settings):
    """The number of time columns that a time stamp has under the settings."""
    subsec = settings.SeparateSubSec and (settings.AccuracyMilli or settings.AccuracyMicro)
    if settings.Date and settings.Time:
        return (1 if settings.DateTimeOneColumn else 2) + (1 if subsec else 0)
    if settings.Date:
        return 1
    if settings.Time:
        return 1 + (1 if subsec else 0)
    return 0


def format_time_stamp(time, settings, system):
    s = settings
    if s.ModeEquidistant:
        time = time.plus_ns(1)
    shown = Shown(time, display_offset(time, s, system))
    fine = s.AccuracyMilli or s.AccuracyMicro
    micro = s.AccuracyMicro and not s.AccuracyMilli
    subsec = fine and s.SeparateSubSec
    tp, ts, cs = s.TimePrefix, s.TimeSuffix, s.ColumnSeparator

    def number_cell():
        return cs + s.NumberPrefix + fraction_text(shown, micro) + s.NumberSuffix

    if s.Date and s.Time:
        date = date_text(shown, system)
        if fine and not subsec:
            clock = time_frac_text(shown, system, True, micro, s.DecimalSeparator)
        else:
            clock = time_text(shown, system, True)
        if s.DateTimeOneColumn:
            text = tp + date + " " + clock + ts
        else:
            text = tp + date + ts + cs + tp + clock + ts
        return text + (number_cell() if subsec else "")
    if s.Date:
        return tp + date_text(shown, system) + ts
    if s.Time:
        if fine and not subsec:
            return tp + time_frac_text(shown, system, False, micro, s.DecimalSeparator) + ts
        return tp + time_text(shown, system, False) + ts + (number_cell() if subsec else "")
    return ""


def format_empty_time_columns(settings):
    return settings.ColumnSeparator * max(time_columns(settings) - 1, 0)


def format_xml_time(time):
    if not time.valid:
        return ""
    if time.duration:
        return utctime.duration(time.ns)
    return utctime.texts(time.ns, time.zone, time.dst)[2]


# ---------------------------------------------------------------- numbers, values, states

FIXED_FORMAT = "%%.%df"
INDEX_NUMBER_FORMAT = "%0.0f"


def format_number(x, fmt, settings):
    text = c_format(fmt, x)
    if settings.DecimalNotDot:
        text = text.replace(".", settings.DecimalSeparator, 1)
    return settings.NumberPrefix + text + settings.NumberSuffix


class Value:
    def __init__(self, item):
        self.type = int(item.get("type", 4))
        self.kind = int(item.get("kind", 1))
        self.state = int(item.get("state", 0)) & (2**64 - 1)
        self.channel = int(item.get("channel", 0))
        self.time = Time.of(item.get("time", 0)) if "time" in item else Time(0)
        raw = item.get("number", 0)
        if self.type == 2:
            self.number = int(raw)
        elif self.type == 3:
            self.number = to_float32(double_of(raw))
        elif self.type == 1:
            self.number = 1 if int(double_of(raw)) != 0 else 0
        else:
            self.number = double_of(raw)
        self.mean = to_float32(double_of(item.get("mean", 0)))
        self.text = text_of(item.get("text"))
        self.general = double_of(item["general"]) if "general" in item else (
            float(self.state) if self.type == 11 else 0.0)
        self.spectrum = item.get("spectrum")

    def flagged(self):
        return bool(self.state & INVALID_BITS)

    def general_double(self):
        """The general reading (GetDouble)."""
        if self.type in (1, 2):
            return float(self.number)
        if self.type in (3, 4):
            x = self.number
            if self.flagged() and (math.isnan(x) or math.isinf(x)):
                return 0.0
            return x
        return self.general

    def general_float(self):
        """The float reading (GetFloat): the general reading limited to the float range."""
        x = self.mean if self.type == 1 and self.kind == 2 else self.general_double()
        limit = 3.4028234663852886e38
        if not math.isnan(x):
            x = max(-limit, min(limit, x))
        return to_float32(x)

    def number_reading(self):
        if self.flagged():
            return self.general_double()
        if self.type in (3, 4):
            return self.number
        if self.type == 1:
            return self.mean if self.kind == 2 else float(self.number)
        if self.type == 2:
            return float(self.number)
        return self.general_double()


def value_of(item):
    return None if item is None else Value(item)


def text_cell(text, settings):
    """A text between the text affixes; in CSV every double quote is doubled."""
    if settings.TypeCsv:
        text = text.replace('"', '""')
    return settings.TextPrefix + text + settings.TextSuffix


def value_text(value, fmt, settings):
    if value is None:
        return ""
    if value.type in (7, 16):
        return text_cell(value.text, settings)
    return format_number(value.number_reading(), fmt, settings)


STATE_NAMES = [
    (0x200, "VALUE_STATE_FORCED", None, "Forced"),
    (0x1000 | 0x1000000, "VALUE_STATE_INVALID", None, "Invalid"),
    (0x2000, None, "Offline", "Offline"),
    (0x4000, None, "DatatypeChanged", "TypeChanged"),
    (0x8000, None, "ParamError", "ParamError"),
    (0x10000, "VALUE_STATE_CONFIG_ERROR", None, "ConfigError"),
    (0x20000, "VALUE_STATE_HW_FAILURE", None, "HWFailure"),
    (0x100000, "VALUE_STATE_WIREBREAK", None, "Wirebreak"),
    (0x200000, "VALUE_STATE_OVERRANGE", None, "Overrange"),
    (0x400000, "VALUE_STATE_UNDERRANGE", None, "Underrange"),
    (0x2000000, "VALUE_STATE_INFINITE", None, "Infinite"),
    (0x4000000, None, "NaN", "NaN"),
    (0x20000000, "VALUE_STATE_INCOMPLETE", None, "Incomplete"),
    (0x40000000, "VALUE_STATE_INTERMITTENT", None, "Intermittent"),
    (1 << 32, None, "BackwardTime", "BackwardTime"),
    (1 << 33, None, "SyncFailed", "SyncFailed"),
    (1 << 34, None, "Recursion", "Recursion"),
]


def format_value_state(state, settings, texts):
    low, high = state & 0xFFFFFFFF, state >> 32
    if not (low & 0x77F7F200) and not (high & 0xF):
        text = "Ok"
    else:
        if settings.ColumnSeparator == ";":
            separator = " " if settings.DecimalSeparator == "," else ","
        else:
            separator = " " if settings.DecimalSeparator == ";" else ";"
        text = ""
        for bits, key, literal, _ in STATE_NAMES:
            if state & bits:
                name = texts(key) if key else literal
                text = text + separator + name if text else name
    if settings.HasTextAffix:
        return text_cell(text, settings)
    return text


# ---------------------------------------------------------------- channel rows

ROW_FIELDS = ["ChannelId", "Name", "Unit", "Comment", "Location", "NumberFormat", "ValueType",
              "StartValueDone", "Changed", "IsSpectrum", "RangeMin", "RangeMax"]


def lower_char(c):
    """towlower: the simple lower-case mapping of one character."""
    if c == "\u0130":
        return "i"
    lowered = c.lower()
    return lowered if len(lowered) == 1 else c


def collation_key(locale_name):
    previous = (locale.setlocale(locale.LC_COLLATE), locale.setlocale(locale.LC_CTYPE))
    locale.setlocale(locale.LC_COLLATE, locale_name)
    locale.setlocale(locale.LC_CTYPE, locale_name)

    def restore():
        locale.setlocale(locale.LC_COLLATE, previous[0])
        locale.setlocale(locale.LC_CTYPE, previous[1])

    def key(name):
        lowered = "".join(lower_char(c) for c in name)
        return locale.strxfrm(lowered)
    return key, restore


def build_channel_rows(channels, settings, locale_name="C.UTF-8"):
    """The sorted rows, the index order, HasSpectrum and the IDs whose format was refused."""
    rows, warnings = [], []
    has_spectrum = False
    for channel in channels:
        stored = int(channel.get("value_type", 3))
        if settings.FractionalDigitsFixed:
            fmt = FIXED_FORMAT % settings.FractionalDigits
        else:
            fmt = text_of(channel.get("display_format", "%f"))
        if not check_row_format(fmt, settings):
            fmt = "%f"
            warnings.append(int(channel["id"]))
        rows.append({
            "ChannelId": int(channel["id"]),
            "Name": text_of(channel.get("name")),
            "Unit": text_of(channel.get("unit")),
            "Comment": text_of(channel.get("comment")),
            "Location": text_of(channel.get("location")),
            "NumberFormat": fmt,
            "ValueType": {12: 3, 14: 1}.get(stored, stored),
            "StartValueDone": not (settings.ModeEquidistant and settings.StartValue),
            "Changed": False,
            "IsSpectrum": stored == 13,
            "RangeMin": double_of(channel.get("range_min", 0)),
            "RangeMax": double_of(channel.get("range_max", 1)),
        })
        has_spectrum = has_spectrum or stored == 13
    key, restore = collation_key(locale_name)
    try:
        rows.sort(key=lambda row: (key(row["Name"]), row["ChannelId"]))
    finally:
        restore()
    index = {}
    for position, row in enumerate(rows):
        index.setdefault(row["ChannelId"], position)
    return rows, [[ident, position] for ident, position in index.items()], has_spectrum, warnings


class Row:
    """A channel row as the writers read it."""

    def __init__(self, item):
        self.id = int(item.get("id", 0))
        self.name = text_of(item.get("name"))
        self.unit = text_of(item.get("unit"))
        self.comment = text_of(item.get("comment"))
        self.location = text_of(item.get("location"))
        self.format = text_of(item.get("format", "%f"))
        self.value_type = int(item.get("value_type", 3))
        self.range_min = double_of(item.get("range_min", 0))
        self.range_max = double_of(item.get("range_max", 1))
        self.is_spectrum = self.value_type == 13
        self.current = value_of(item.get("current"))
        self.mean = value_of(item.get("mean"))
        self.min = value_of(item.get("min"))
        self.max = value_of(item.get("max"))
        self.changed = bool(item.get("changed", False))


def rows_of(case):
    return [Row(item) for item in case.get("rows", [])]


# ---------------------------------------------------------------- file header

def row_detail_cells(row, settings):
    """The comment, location and range cells of a channel line, each after a separator."""
    s = settings
    cells = ""
    if s.Comment:
        cells += s.ColumnSeparator + text_cell(row.comment, s)
    if s.Location:
        cells += s.ColumnSeparator + text_cell(row.location, s)
    if s.Range:
        cells += s.ColumnSeparator + format_number(row.range_min, row.format, s) + s.ColumnSeparator + \
            format_number(row.range_max, row.format, s)
    return cells


def write_file_header(settings, system, texts, export_path, database_name, range_start,
                      range_end, now, rows):
    s = settings
    cs, ls = s.ColumnSeparator, s.LineSeparator

    def label(key):
        return text_cell(texts(key), s)

    lines = [
        label("FILE_HEADER_FILENAME") + cs + text_cell(export_path, s) + ls,
        label("FILE_HEADER_SOURCE") + cs + text_cell(database_name, s) + ls,
        label("FILE_HEADER_COUNT") + cs + s.NumberPrefix + "%d" % len(rows) + s.NumberSuffix + ls + ls,
    ]
    mode = ("FILE_HEADER_TYPE_BLOCK" if s.ModeBlock else "FILE_HEADER_TYPE_EQUISISTANT"
            if s.ModeEquidistant else "FILE_HEADER_TYPE_ADAPTIVE" if s.ModeAdaptive else None)
    lines.append(label("FILE_HEADER_TYPE") + cs + (label(mode) if mode else text_cell("", s)) + ls)
    lines.append(label("FILE_HEADER_TIME") + cs + format_time_stamp(now, s, system) + ls)
    utc_cell = (cs + text_cell("UTC", s)) if s.ZoneSource else ""
    lines.append(label("FILE_HEADER_STARTTIME") + cs + format_time_stamp(range_start, s, system)
                 + utc_cell + ls)
    lines.append(label("FILE_HEADER_ENDTIME") + cs + format_time_stamp(range_end, s, system)
                 + utc_cell + ls)
    if s.TimebaseAbsolute:
        zone = ("FILE_HEADER_LOCALTIME" if s.ZoneLocal else "FILE_HEADER_DEVICETIME"
                if s.ZoneSource else "FILE_HEADER_UTCTIME")
        lines.append(label("FILE_HEADER_TIMEZONE") + cs + label(zone) + ls + ls)
    else:
        lines.append(ls)
    title = label("FILE_HEADER_NAME") + cs + label("FILE_HEADER_UNIT")
    if s.Comment:
        title += cs + label("FILE_HEADER_COMMENT")
    if s.Location:
        title += cs + label("FILE_HEADER_LOCATION")
    if s.Range:
        title += cs + label("FILE_HEADER_MIN") + cs + label("FILE_HEADER_MAX")
    lines.append(title + ls)
    for row in rows:
        lines.append(text_cell(row.name, s) + cs + text_cell(row.unit, s) + row_detail_cells(row, s) + ls)
    lines.append(ls + ls)
    return "".join(lines)


# ---------------------------------------------------------------- column and block headers

def group_filler(settings):
    s = settings
    count = 0
    if s.min_max:
        count += 2 if s.mean else 1
    if s.ValueState:
        count += 1
    return s.ColumnSeparator * count


def empty_channel_columns(settings):
    s = settings
    count = (2 if s.min_max else 1) + (1 if s.min_max and s.mean else 0) + (1 if s.ValueState else 0)
    return s.ColumnSeparator * count


def write_column_header(settings, texts, rows):
    s = settings
    cs, ls = s.ColumnSeparator, s.LineSeparator

    def title(key):
        return text_cell(texts(key), s)

    if s.Date and s.Time and not s.DateTimeOneColumn:
        first, prefix = title("BLOCK_HEADER_DATE") + cs + title("BLOCK_HEADER_TIME"), cs
    elif s.Date or s.Time:
        first, prefix = title("BLOCK_HEADER_TIME"), ""
    else:
        first, prefix = "", ""
    if s.Time and s.SeparateSubSec and (s.AccuracyMilli or s.AccuracyMicro):
        first += cs + text_cell("1/1000" if s.AccuracyMilli else "1/1000000", s)
        prefix += cs
    filler = group_filler(s)
    out = [first + "".join(cs + text_cell(r.name, s) + filler for r in rows) + ls,
           prefix + "".join(cs + text_cell(r.unit, s) + filler for r in rows) + ls]
    if s.Comment:
        out.append(prefix + "".join(cs + text_cell(r.comment, s) + filler for r in rows) + ls)
    if s.Location:
        out.append(prefix + "".join(cs + text_cell(r.location, s) + filler for r in rows) + ls)
    if s.Range:
        out.append(prefix + "".join(cs + format_number(r.range_min, r.format, s) + filler
                                    for r in rows) + ls)
        out.append(prefix + "".join(cs + format_number(r.range_max, r.format, s) + filler
                                    for r in rows) + ls)
    if s.min_max or s.ValueState:
        if s.ValueState:
            keys = (["BLOCK_HEADER_MEAN", "BLOCK_HEADER_MIN", "BLOCK_HEADER_MAX"] if s.min_max and s.mean
                    else ["BLOCK_HEADER_MIN", "BLOCK_HEADER_MAX"] if s.min_max
                    else ["BLOCK_HEADER_VALUE"]) + ["BLOCK_HEADER_STATE"]
        else:
            keys = (["BLOCK_HEADER_MEAN", "BLOCK_HEADER_MIN", "BLOCK_HEADER_MAX"] if s.mean
                    else ["BLOCK_HEADER_MIN", "BLOCK_HEADER_MAX"])
        group = "".join(cs + title(key) for key in keys)
        out.append(prefix + group * len(rows) + ls)
    return "".join(out)


def write_channel_block_header(settings, rows, index):
    s = settings
    if not 0 <= index < len(rows):
        return ""
    row = rows[index]
    cs, ls = s.ColumnSeparator, s.LineSeparator
    line = text_cell(row.name, s) + format_empty_time_columns(s)
    if row.is_spectrum:
        line += cs + text_cell("1/min", s) + cs + text_cell("index", s)
    else:
        line += cs + text_cell(row.unit, s)
    if s.ValueState:
        line += cs
    if row.is_spectrum:
        line += cs + text_cell("Hz", s) + cs + text_cell(row.unit, s) + cs + text_cell("\u00b0", s)
    return line + row_detail_cells(row, s) + ls + ls


# ---------------------------------------------------------------- value lines and rows

def spectrum_lines(spectrum):
    """(coding, speed, [(frequency, magnitude, phase), ...]) of a spectrum payload."""
    coding = spectrum.get("coding", "mag")
    lines = [tuple(double_of(x) for x in (list(line) + [0, 0, 0])[:3])
             for line in spectrum.get("lines", [])]
    return coding, double_of(spectrum.get("speed", 0)), lines


def write_value_line(value, fmt, settings, system, texts):
    s = settings
    cs, ls = s.ColumnSeparator, s.LineSeparator
    if value.type == 11:
        line = format_time_stamp(value.time, s, system) + cs
        if s.ValueState:
            line += cs + format_value_state(value.state, s, texts)
        return line + ls
    if value.type != 13:
        line = format_time_stamp(value.time, s, system) + cs + value_text(value, fmt, s)
        if s.ValueState:
            line += cs + format_value_state(value.state, s, texts)
        return line + ls
    if value.spectrum is None:
        return ""
    coding, speed, lines = spectrum_lines(value.spectrum)

    def line_at(i):
        return lines[i] if i < len(lines) else (0.0, 0.0, 0.0)

    def data(i):
        _, magnitude, phase = line_at(i)
        if coding == "mp":
            return format_number(magnitude, fmt, s) + cs + format_number(phase, fmt, s)
        if coding == "phase":
            return cs + format_number(phase, fmt, s)
        return format_number(magnitude, fmt, s)

    out = format_time_stamp(value.time, s, system) + cs + format_number(speed, fmt, s) + cs + \
        format_number(1.0, INDEX_NUMBER_FORMAT, s) + cs
    if s.ValueState:
        out += format_value_state(value.state, s, texts) + cs
    out += format_number(line_at(0)[0], fmt, s) + cs + data(0) + ls
    for i in range(1, len(lines)):
        out += format_empty_time_columns(s) + cs + cs + format_number(float(i + 1), INDEX_NUMBER_FORMAT, s)
        if s.ValueState:
            out += cs
        out += cs + format_number(line_at(i)[0], fmt, s) + cs + data(i) + ls
    return out


def row_values(row, settings):
    """The values that a written row contributes, with the XML kind texts."""
    def pick(ref):
        return ref if ref is not None else row.current
    if settings.min_max and settings.mean:
        return [(pick(row.mean), "Avg"), (pick(row.min), "Min"), (pick(row.max), "Max")]
    if settings.min_max:
        return [(pick(row.min), "Min"), (pick(row.max), "Max")]
    if settings.mean:
        return [(pick(row.mean), "Avg")]
    return [(row.current, None)]


def row_written(row, settings):
    return row.current is not None and (not settings.OnlyChanges or row.changed)


def write_ascii_row(time, rows, settings, system, texts):
    s = settings
    out = format_time_stamp(time, s, system)
    empty = empty_channel_columns(s)
    for row in rows:
        if not row_written(row, s):
            out += empty
            continue
        values = row_values(row, s)
        for value, _ in values:
            out += s.ColumnSeparator + value_text(value, row.format, s)
        if s.ValueState:
            out += s.ColumnSeparator + format_value_state(values[0][0].state, s, texts)
    return out + s.LineSeparator


# ---------------------------------------------------------------- XML

def xml_text(text):
    """FormatXmlText: forbidden characters become U+FFFD, then the escapes."""
    out = []
    for ch in text:
        code = ord(ch)
        if (code < 0x20 and ch not in "\t\n\r") or code in (0xFFFE, 0xFFFF) or 0xD800 <= code < 0xE000:
            ch, code = "\ufffd", 0xFFFD
        if code < 0x20 or code == 127:
            out.append("&#%d;" % code)
        elif ch == '"':
            out.append("&quot;")
        elif ch == "&":
            out.append("&amp;")
        elif ch == "'":
            out.append("&apos;")
        elif ch == "<":
            out.append("&lt;")
        elif ch == ">":
            out.append("&gt;")
        else:
            out.append(ch)
    return "".join(out)


def hex_id(ident):
    return "%16.16x" % (ident & (2**64 - 1))


def type_name(code):
    return {1: "Boolean", 2: "Integer", 7: "String", 16: "String", 11: "None",
            13: "Spectrum"}.get(code, "Float")


def write_xml_header(settings, source_name, begin, end, install_dir):
    s = settings
    mode = ("Equidistant" if s.ModeEquidistant else "Adaptive Block" if s.ModeBlock
            else "Adaptive Line" if s.ModeAdaptive else "Unknown")
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Export xmlns:xsi="' + XSI_NAMESPACE +
            '" xsi:noNamespaceSchemaLocation="' + xml_text(install_dir) + 'KeldrunDataExport.xsd">\n' +
            '\t<Header Version="1.0.0" Type="%s" SourceFilename="%s" %s="%s" %s="%s"/>\n' % (
                mode, xml_text(source_name),
                "TimeBeginRel" if begin.duration else "TimeBegin", format_xml_time(begin),
                "TimeEndRel" if end.duration else "TimeEnd", format_xml_time(end)))


def write_xml_config(row):
    comment = ' Comment="%s"' % xml_text(row.comment) if row.comment else ""
    location = ' Location="%s"' % xml_text(row.location) if row.location else ""
    ranged = "" if row.value_type in (1, 7, 11, 16) else ' MinValue="%s" MaxValue="%s"' % (
        c_g(15, row.range_min), c_g(15, row.range_max))
    return '\t\t<Config ID="%s" Name="%s" Unit="%s"%s%s DefaultType="%s"%s/>\n' % (
        hex_id(row.id), xml_text(row.name), xml_text(row.unit), comment, location,
        type_name(row.value_type), ranged)


def write_xml_measurement_begin(time, settings):
    if settings.ModeEquidistant:
        time = time.plus_ns(1)
    return '\t\t<Measurement %s="%s">\n' % ("TimeRel" if time.duration else "Time",
                                          format_xml_time(time))


def write_xml_states(state, indent):
    out = ""
    for bits, _, _, name in STATE_NAMES:
        if state & bits:
            out += indent + "<State>%s</State>" % name
    return out


def xml_payload(value, indent):
    t = value.type
    if t == 1:
        return indent + ("<Scalar>true</Scalar>" if value.number else "<Scalar>false</Scalar>")
    if t == 2:
        return indent + "<Scalar>%d</Scalar>" % value.number
    if t == 4:
        x = value.general_double() if value.flagged() else value.number
        return indent + "<Scalar>" + c_g(15, x) + "</Scalar>"
    if t in (7, 16):
        return indent + "<Scalar>" + xml_text(value.text) + "</Scalar>"
    if t == 11:
        return ""
    if t == 13:
        if value.spectrum is None:
            return ""
        coding, speed, lines = spectrum_lines(value.spectrum)
        out = ""
        if speed != 0:
            out += indent + "<Speed>" + c_g(7, to_float32(speed)) + "</Speed>"
        for frequency, magnitude, phase in lines:
            out += indent + '<Spectralline Frequency="' + c_g(7, to_float32(frequency))
            if coding == "mp":
                out += '" Magnitude="' + c_g(7, to_float32(magnitude)) + '" Phase="' + \
                    c_g(7, to_float32(phase))
            elif coding == "phase":
                out += '" Phase="' + c_g(7, to_float32(phase))
            else:
                out += '" Magnitude="' + c_g(7, to_float32(magnitude))
            out += '"/>'
        return out
    if t == 3 and not value.flagged():
        return indent + "<Scalar>" + c_g(7, value.number) + "</Scalar>"
    return indent + "<Scalar>" + c_g(7, value.general_float()) + "</Scalar>"


def write_xml_value(value, row_type, kind_text, value_state, block_form):
    indent = "\n\t\t\t" if block_form else "\n\t\t\t\t"
    out = "\t\t<Value" if block_form else '\t\t\t<Value ID="' + hex_id(value.channel) + '"'
    if value.type != row_type:
        out += ' Type="%s"' % type_name(value.type)
    if kind_text is not None and not block_form:
        out += ' Kind="%s"' % kind_text
    if block_form:
        out += (' TimeRel="' if value.time.duration else ' Time="') + format_xml_time(value.time) + '"'
    out += ">"
    if value_state:
        out += write_xml_states(value.state, indent)
    out += xml_payload(value, indent)
    return out + ("\n\t\t</Value>\n" if block_form else "\n\t\t\t</Value>\n")


def write_xml_line(time, rows, settings):
    """One Measurement element: the values of every written row, in list order."""
    out = write_xml_measurement_begin(time, settings)
    for row in rows:
        if row_written(row, settings):
            for value, kind_text in row_values(row, settings):
                out += write_xml_value(value, row.value_type, kind_text, settings.ValueState, False)
    return out + "\t\t</Measurement>\n"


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


def case_channel_rows(case):
    settings, _ = settings_of(case)
    rows, index, has_spectrum, warnings = build_channel_rows(
        case.get("channels", []), settings, case.get("collate_locale", "C.UTF-8"))
    text = "".join(json.dumps([row[f] for f in ROW_FIELDS]) + "\n" for row in rows)
    return text, {"rows": rows, "index": index, "has_spectrum": has_spectrum, "warnings": warnings}


def case_format_check(case):
    settings, _ = settings_of(case)
    fmt = text_of(case.get("format"))
    accepted = check_row_format(fmt, settings)
    return (fmt if accepted else "%f"), {"accepted": accepted}


def checked_format(case, settings):
    fmt = text_of(case.get("format", "%f"))
    return fmt if check_row_format(fmt, settings) else "%f"


def formatting(case):
    """The settings, regional settings and catalogue of a formatting case."""
    settings, _ = settings_of(case)
    return settings, System(case), texts_of(case)


def case_time_stamp(case):
    settings, system, _ = formatting(case)
    return format_time_stamp(Time.of(case["time"]), settings, system), {}


def case_empty_time_columns(case):
    settings, _ = settings_of(case)
    return format_empty_time_columns(settings), {}


def case_number(case):
    settings, _ = settings_of(case)
    return format_number(double_of(case["number"]), checked_format(case, settings), settings), {}


def case_value_text(case):
    settings, _ = settings_of(case)
    return value_text(value_of(case.get("value")), checked_format(case, settings), settings), {}


def case_state_text(case):
    settings, _, texts = formatting(case)
    return format_value_state(int(case["state"]) & (2**64 - 1), settings, texts), {}


def case_text_cell(case):
    settings, _ = settings_of(case)
    return text_cell(text_of(case.get("text")), settings), {}


def case_file_header(case):
    settings, system, texts = formatting(case)
    return write_file_header(settings, system, texts, text_of(case.get("export_path")),
                             text_of(case.get("database_name")), Time.of(case.get("range_start", 0)),
                             Time.of(case.get("range_end", 0)), Time.of(case.get("now", 0)),
                             rows_of(case)), {}


def case_column_header(case):
    settings, _, texts = formatting(case)
    return write_column_header(settings, texts, rows_of(case)), {}


def case_block_header(case):
    settings, _ = settings_of(case)
    return write_channel_block_header(settings, rows_of(case), int(case.get("index", 0))), {}


def case_empty_channel_columns(case):
    settings, _ = settings_of(case)
    return empty_channel_columns(settings), {}


def case_value_line(case):
    settings, system, texts = formatting(case)
    return write_value_line(Value(case["value"]), checked_format(case, settings), settings,
                            system, texts), {}


def case_value_row(case):
    settings, system, texts = formatting(case)
    return write_ascii_row(Time.of(case["time"]), rows_of(case), settings, system, texts), {}


def case_xml_text(case):
    return xml_text(text_of(case.get("text"))), {}


def case_xml_time(case):
    return format_xml_time(Time.of(case["time"])), {}


def case_xml_header(case):
    settings, _ = settings_of(case)
    return write_xml_header(settings, text_of(case.get("source_name")), Time.of(case.get("begin", 0)),
                            Time.of(case.get("end", 0)), text_of(case.get("install_dir"))), {}


def case_xml_config(case):
    rows = rows_of(case)
    index = int(case.get("index", 0))
    return (write_xml_config(rows[index]) if 0 <= index < len(rows) else ""), {}


def case_xml_configs(case):
    return "".join(write_xml_config(row) for row in rows_of(case)), {}


def case_xml_measurement_begin(case):
    settings, _ = settings_of(case)
    return write_xml_measurement_begin(Time.of(case["time"]), settings), {}


def case_xml_value(case):
    return write_xml_value(Value(case["value"]), int(case.get("row_type", 3)), case.get("kind_text"),
                           bool(case.get("value_state", False)), bool(case.get("block_form", False))), {}


def case_xml_line(case):
    settings, _ = settings_of(case)
    return write_xml_line(Time.of(case["time"]), rows_of(case), settings), {}


def case_xml_states(case):
    return write_xml_states(int(case["state"]) & (2**64 - 1), text_of(case.get("indent"))), {}


def fixed(text):
    return lambda case: (text, {})


KINDS = {
    "settings": case_settings,
    "text": case_text,
    "text_table": case_text_table,
    "channel_rows": case_channel_rows,
    "format_check": case_format_check,
    "time_stamp": case_time_stamp,
    "empty_time_columns": case_empty_time_columns,
    "number": case_number,
    "value_text": case_value_text,
    "state_text": case_state_text,
    "text_cell": case_text_cell,
    "file_header": case_file_header,
    "column_header": case_column_header,
    "block_header": case_block_header,
    "empty_channel_columns": case_empty_channel_columns,
    "value_line": case_value_line,
    "value_row": case_value_row,
    "xml_text": case_xml_text,
    "xml_time": case_xml_time,
    "xml_header": case_xml_header,
    "xml_data_begin": fixed("\t<Data>\n"),
    "xml_data_end": fixed("\t</Data>\n"),
    "xml_export_end": fixed("</Export>\n"),
    "xml_config": case_xml_config,
    "xml_configs": case_xml_configs,
    "xml_measurement_begin": case_xml_measurement_begin,
    "xml_measurement_end": fixed("\t\t</Measurement>\n"),
    "xml_value": case_xml_value,
    "xml_states": case_xml_states,
    "xml_line": case_xml_line,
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
    except (KeyError, ValueError, TypeError, IndexError, ElementTree.ParseError, locale.Error) as error:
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
