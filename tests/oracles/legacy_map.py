#!/usr/bin/env python3
"""Reference of the legacy conversions: what a database gives as a legacy
file (.hds -> .dwk), what a legacy file gives as a database (.dwk -> .hds),
and both round trips, for a time zone TZ.

Command line (JSON in from a path or "-", JSON out on stdout):

  legacy_map.py export HDS_JSON [--tz TZ]    the .dwk the database gives
  legacy_map.py import DWK_JSON [--tz TZ]    the .hds the legacy file gives
  legacy_map.py round HDS_JSON [--tz TZ]     {"dwk": export, "hds": import
                                              of that export}
  legacy_map.py legacy-round DWK_JSON [--tz TZ]
                                             {"hds": import, "dwk": export
                                              of that import}
TZ defaults to the environment's TZ, else "UTC". Exit 0, or 2 on bad input.

Database layout (HDS_JSON, and what import predicts):
  {"start": NS, "end": NS,              (optional: the span handed to the
                                         export; default first/last time)
   "channels": [{
      "id": INT,                         database channel ID
      "type": INT,                       value type of the configuration
      "name": STR, "unit": STR,          UTF-8
      "description": STR or null,
      "format": STR,                     display format, e.g. "%.3f"
      "minimum": NUM, "maximum": NUM,    range (doubles)
      "tolerance": NUM or null,          storage tolerance
      "values": [{"time": NS,           nanoseconds since 1979-12-30 UTC
                  "type": INT,          value type code
                  "kind": 1,            (optional; only samples go over)
                  "state": INT,         state word
                  "payload": ...}]}]}
  Payload by type: 1 bool: true/false or the byte; 2 integer: INT; 3 float
  and 4 double: a number, "nan", "inf", "-inf", "-0.0" or the bits "0x" + 8
  (float) or 16 (double) hex digits; 11 none: ignored; 12 block-time:
  {"samples": [[NS, FLOAT, STATE], ...]}, each sample as the database's
  sample reader gives it (its own time, float and state word). Numbers of
  the import are NUM = number or "nan"/"inf"/"-inf"; import prints every
  value as {"time", "type": 3, "kind": 1, "state", "payload",
  "payload_bits": "0x..8"} and every channel with "type": 3,
  "channel_type": 255, "hardware_type": 0, "module_number": -1,
  "channel_number": -1, "tolerance": -1.0 (none) and the keys above;
  values in time order, channels in key order. Import answers {"error": "WRONG_TIME"}
  for a file outside 1990-01-01 .. 2269-12-31.

Legacy layout (DWK_JSON, and what export predicts): that of
dwk_format.py check (texts as Latin-1 code points = bytes); import reads
"open" (or derives it from "header" and the values), and per channel "id",
"scale_min", "scale_max", "digits", "name", "unit", "comment" and the
values' "time_bits"/"time" and "value_bits"/"value" and "state".

A value whose time the conversion cannot place for certain carries
"uncertain": true: a legacy time within 1 us of half a millisecond (the
rounding to the millisecond may go either way) or a local time inside a
spring-forward gap (taken with the offset before the gap).

Rules:
- export: channels in ascending ID here (the program declares them in its
  channel set's order, so compare channels by ID); per value of types 1, 2, 3, 4, 11 and
  the samples of 12 (kind 1 only; other types and kinds are not read): the
  float is the float payload for type 3 without any of 0x7000000 (NaN and
  infinities kept), else the value's float as TPValue::GetFloat gives it
  (bool byte, integer rounded to nearest; none: the state with its low byte
  cleared; a float or double with any of 0x7000000 whose number is NaN or
  infinite: 0; else a float as it is, a double rounded to nearest and
  limited to ±3.4028235e38, a NaN double -3.4028235e38); a sample of 12 is
  a float value of its own (the float and state word the database's sample
  reader gives) and goes by the same rule. State byte: bit 0 unless any
  of 0x1000, 0x1000000, 0x2000000, 0x4000000; bit 1 for 0x2000 (never for
  a block sample); bit 2 for 0x200000 or
  0x400000; bit 3 for 0x100000. Time: local date-time of the instant (days
  since 1899-12-30, the exact value rounded to a double). Texts to
  Windows-1252 ("?" for what it lacks), cut at 255 bytes; range as floats
  (saturated), tolerance both ways (-1 when none), digits from a 4-char
  format "%.Nf" (N a digit), else 2; comment "ConvertedFromHDS".
- import: key = ID, 0 becomes 1023; state 0x100, + Invalid 0x1000 when bit
  0 is clear, Offline 0x2000 for bit 1, 0x600000 for bit 2, 0x100000 for
  bit 3; a NaN value becomes 0 with NaN 0x4000000, an infinite one 0 with
  Infinite 0x2000000. Time: the legacy time rounded to the millisecond as
  local wall-clock time; a local time that occurs twice is the later
  instant when the earlier one is not after the channel's previous value read,
  and always for the file's end. Values before 1990-01-01 are skipped; the
  first value after the to time (end: its sub-second part above 4 ms is
  moved 2 ms earlier, else cut to the second plus 1 ms) ends its channel.
  One value per channel and time: a later one replaces an earlier one.
  When the storage stops, every channel whose latest value is neither
  Offline 0x2000 nor Intermittent 0x40000000 gets a copy of it with state
  | 0x40000010 at the to time (replacing a value there; 1 ms after the
  latest value when that is later than the to time). Configuration: texts from Windows-1252, range widened to double, format
  "%.<digits>f", value type 3; the tolerance is not carried (-1, none).
"""
import datetime
import json
import math
import os
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cp1252  # noqa: E402  (registers the "cp1252-table" error handler)
import dwk_format  # noqa: E402

SECOND = 10**9
MS = 10**6
DAY_NS = 86400 * SECOND
DAY_MS = 86400000
EPOCH_DAYS = 29219          # 1899-12-30 .. 1979-12-30
EPOCH = datetime.datetime(1979, 12, 30, tzinfo=datetime.timezone.utc)
EPOCH_NAIVE = datetime.datetime(1979, 12, 30)
MIN_TIME = 315792000000000000      # 1990-01-01 00:00 UTC
FIRST_DAY = 32874.0                # 1990-01-01 as a date-time
LAST_DAY = float((datetime.date(2269, 12, 31) - datetime.date(1899, 12, 30)).days)
FLT_MAX = 3.4028234663852886e38
EXPORT_TYPES = (1, 2, 3, 4, 11, 12)
UNUSABLE = 0x1000000 | 0x2000000 | 0x4000000
NOT_VALID = 0x1000 | UNUSABLE
FILE_COMMENT = "ConvertedFromHDS"
MAX_TIME = (int(LAST_DAY) - EPOCH_DAYS + 1) * 86400 * 10**9 - 1   # 2269-12-31 23:59:59.999999999
CLOSING_STATE = 0x40000000 | 0x10
NO_CLOSING = 0x2000 | 0x40000000                                # Offline, Intermittent


def zone_of(name):
    if not name or name in ("UTC", "UTC0", "Etc/UTC", "GMT"):
        return datetime.timezone.utc
    import zoneinfo
    return zoneinfo.ZoneInfo(name)


# ---------------------------------------------------------------- numbers

f32_from_bits = dwk_format.bits_f32
f32_bits = dwk_format.f32_bits


def int_to_f32_bits(n):
    """An integer rounded once to the nearest float (ties to even); every
    64-bit integer lies within the float range."""
    m = abs(n)
    shift = max(m.bit_length() - 24, 0)
    q, r = divmod(m, 1 << shift)
    half = (1 << shift) >> 1
    if shift and (r > half or (r == half and q & 1)):
        q += 1
    return f32_bits(math.copysign(float(q) * float(1 << shift), -1 if n < 0 else 1))


def double_to_f32_bits(v):
    """A double as a float: NaN and infinities kept, beyond the range
    saturated, else rounded to nearest."""
    if math.isfinite(v) and abs(v) > FLT_MAX:
        return f32_bits(math.copysign(FLT_MAX, v))
    return f32_bits(v)


def number_json(x):
    return dwk_format.number_json(x)


def payload_float_bits(p):
    return dwk_format.parse_number(p, 32)


def payload_double(p):
    return dwk_format.bits_f64(dwk_format.parse_number(p, 64))


def number_float_bits(vtype, state, payload):
    """The value of a database value as a float (NaN and infinities kept)."""
    if vtype == 1:
        if isinstance(payload, bool):
            return f32_bits(1.0 if payload else 0.0)
        return f32_bits(float(int(payload) & 0xFF))
    if vtype == 2:
        return int_to_f32_bits(int(payload))
    if vtype == 3:
        return payload_float_bits(payload)
    if vtype == 4:
        return double_to_f32_bits(payload_double(payload))
    if vtype == 11:
        return int_to_f32_bits(int(state) & ~0xFF & (2**64 - 1))
    raise ValueError("type %d carries no float" % vtype)


def get_float_bits(vtype, state, payload):
    """TPValue::GetFloat of a database value: a float or double with any of
    0x7000000 whose number is NaN or infinite gives 0; a double is limited
    to the float range, a NaN double giving -3.4028235e38."""
    if vtype == 3:
        bits = payload_float_bits(payload)
        return 0 if state & UNUSABLE and not math.isfinite(f32_from_bits(bits)) else bits
    if vtype == 4:
        v = payload_double(payload)
        if state & UNUSABLE and not math.isfinite(v):
            return 0
        return f32_bits(-FLT_MAX) if math.isnan(v) else double_to_f32_bits(max(-FLT_MAX, min(FLT_MAX, v)))
    return number_float_bits(vtype, state, payload)


def export_float_bits(vtype, state, payload):
    """The float a value of the database goes as: the payload of a float
    without any of 0x7000000, else its GetFloat (finite for such a value)."""
    if vtype == 3 and not state & UNUSABLE:
        return payload_float_bits(payload)
    return get_float_bits(vtype, state, payload)


def state_byte(state, sample=False):
    b = 0 if state & NOT_VALID else 1
    if state & 0x2000 and not sample:
        b |= 2
    if state & 0x600000:
        b |= 4
    if state & 0x100000:
        b |= 8
    return b


def import_value(vbits, byte):
    """(state word, float bits) of a legacy value."""
    state = 0x100
    if not byte & 1:
        state |= 0x1000
    if byte & 2:
        state |= 0x2000
    if byte & 4:
        state |= 0x600000
    if byte & 8:
        state |= 0x100000
    v = f32_from_bits(vbits)
    if math.isnan(v):
        return state | 0x4000000, 0
    if math.isinf(v):
        return state | 0x2000000, 0
    return state, vbits


# ---------------------------------------------------------------- times

def ns_to_days(ns, zone):
    """Local date-time of an instant: the exact value rounded to a double."""
    utc = EPOCH + datetime.timedelta(microseconds=ns // 1000)
    off = utc.astimezone(zone).utcoffset()
    off_ns = (off.days * 86400 + off.seconds) * SECOND + off.microseconds * 1000
    return float(Fraction(ns + off_ns, DAY_NS) + EPOCH_DAYS)


def _utc_ns(aware):
    d = aware.astimezone(datetime.timezone.utc) - EPOCH
    return (d.days * 86400 + d.seconds) * SECOND + d.microseconds * 1000


def local_instants(local_ms, zone):
    """(instants, gap): the UTC counts of a local wall-clock reading in ms
    since 1979-12-30, earliest first; gap when the reading does not exist."""
    naive = EPOCH_NAIVE + datetime.timedelta(milliseconds=local_ms)
    found = []
    for fold in (0, 1):
        aware = naive.replace(tzinfo=zone, fold=fold)
        u = _utc_ns(aware)
        back = aware.astimezone(datetime.timezone.utc).astimezone(zone).replace(tzinfo=None)
        if back == naive and u not in found:
            found.append(u)
    if found:
        return sorted(found), False
    return [_utc_ns(naive.replace(tzinfo=zone, fold=0))], True


def days_to_ns(days, zone, previous=None, later=False):
    """(UTC count or None for a duration/non-finite time, uncertain)."""
    if not math.isfinite(days) or days < 30000:
        return None, False
    exact = Fraction(days) * DAY_MS
    ms = round(exact)
    uncertain = abs(exact - math.floor(exact) - Fraction(1, 2)) < Fraction(1, 1000)
    instants, gap = local_instants(ms - EPOCH_DAYS * DAY_MS, zone)
    if len(instants) == 1:
        return instants[0], uncertain or gap
    earlier, last = instants
    if later or (previous is not None and earlier <= previous):
        return last, uncertain
    return earlier, uncertain


def to_time(end_days, zone):
    end, _ = days_to_ns(end_days, zone, later=True)
    if end is None:
        return None
    sub = end % SECOND
    return end - 2 * MS if sub > 4 * MS else end - sub + MS


# ---------------------------------------------------------------- texts

def to_legacy_text(text):
    raw = (text or "").encode("cp1252", errors="cp1252-table")
    return raw[:255].decode("latin-1")


def from_legacy_text(text):
    return "".join(cp1252.decode_byte(b) for b in (text or "").encode("latin-1"))


def digits_of(fmt):
    fmt = fmt or ""
    if len(fmt) == 4 and fmt[3] == "f" and fmt[2] in "0123456789":
        return int(fmt[2])
    return 2


# ---------------------------------------------------------------- export

def legacy_value(days, vbits, byte):
    return {"time": number_json(days), "time_bits": "0x%016x" % dwk_format.f64_bits(days),
            "value": number_json(f32_from_bits(vbits)), "value_bits": "0x%08x" % vbits,
            "state": byte}


def sample_items(payload):
    for s in payload.get("samples", []):
        if isinstance(s, dict):
            yield int(s["time"]), s["value"], int(s["state"])
        else:
            yield int(s[0]), s[1], int(s[2])


def export(db, zone):
    """The legacy file (dwk_format check layout) of a database."""
    channels, times = [], []
    for c in sorted(db.get("channels", []), key=lambda c: int(c["id"])):
        tol = c.get("tolerance")
        tol_bits = double_to_f32_bits(-1.0 if tol is None else float(tol))
        item = {"id": int(c["id"]), "digits": digits_of(c.get("format")),
                "name": to_legacy_text(c.get("name")), "unit": to_legacy_text(c.get("unit")),
                "comment": to_legacy_text(c.get("description"))}
        for key, bits in (("scale_min", double_to_f32_bits(payload_double(c.get("minimum", 0.0)))),
                          ("scale_max", double_to_f32_bits(payload_double(c.get("maximum", 0.0)))),
                          ("tol_min", tol_bits), ("tol_max", tol_bits)):
            item[key] = number_json(f32_from_bits(bits))
            item[key + "_bits"] = "0x%08x" % bits
        values = []
        ordered = sorted(c.get("values", []), key=lambda v: int(v["time"]))
        for v in ordered:
            vtype, state = int(v["type"]), int(v["state"])
            if int(v.get("kind", 1)) != 1 or vtype not in EXPORT_TYPES:
                continue
            if vtype == 12:
                for t, f, s in sample_items(v["payload"]):
                    values.append(legacy_value(ns_to_days(t, zone), export_float_bits(3, s, f),
                                               state_byte(s, sample=True)))
                    times.append(t)
                continue
            values.append(legacy_value(ns_to_days(int(v["time"]), zone),
                                       export_float_bits(vtype, state, v.get("payload")),
                                       state_byte(state)))
            times.append(int(v["time"]))
        item["value_count"] = len(values)
        item["values"] = values
        channels.append(item)
    start = db.get("start", min(times) if times else MIN_TIME)
    end = db.get("end", max(times) if times else MIN_TIME)
    head = {"start": ns_to_days(int(start), zone), "end": ns_to_days(int(end), zone)}
    head["start_bits"] = "0x%016x" % dwk_format.f64_bits(head["start"])
    head["end_bits"] = "0x%016x" % dwk_format.f64_bits(head["end"])
    out = {"code": 0, "header": head, "comment": FILE_COMMENT, "channels": channels}
    out["open"] = open_span(out)
    return out


# ---------------------------------------------------------------- import

def time_of(v):
    if "time_bits" in v:
        return dwk_format.bits_f64(int(v["time_bits"], 16))
    return dwk_format.bits_f64(dwk_format.parse_number(v["time"], 64))


def value_bits_of(v):
    if "value_bits" in v:
        return int(v["value_bits"], 16)
    return dwk_format.parse_number(v["value"], 32)


def header_time(head, key):
    if key + "_bits" in head:
        return dwk_format.bits_f64(int(head[key + "_bits"], 16))
    return dwk_format.bits_f64(dwk_format.parse_number(head[key], 64))


def open_span(dwk):
    """Channel count, start and end as an open reports them."""
    start, end = header_time(dwk["header"], "start"), header_time(dwk["header"], "end")
    times = [time_of(v) for c in dwk["channels"] for v in c.get("values", [])]
    if times:
        start, end = min([start] + times), max([end] + times)
    return {"channel_count": len(dwk["channels"]), "start": start,
            "end": end + dwk_format.DAY_MS}


def limit_double(c, key):
    if key + "_bits" in c:
        return f32_from_bits(int(c[key + "_bits"], 16))
    return f32_from_bits(dwk_format.parse_number(c.get(key, 0.0), 32))


def closing_value(values, until):
    """The copy of a channel's latest value that the database stores when
    its storage stops: at the to time when the latest value is not later,
    else 1 ms after it; none after an Offline or Intermittent value."""
    if not values:
        return
    latest = max(values)
    state, bits, uncertain = values[latest]
    if state & NO_CLOSING:
        return
    at = until if until < MAX_TIME - 48 * 3600 * SECOND and latest <= until else latest + MS
    if at <= MIN_TIME:
        at = MIN_TIME + MS
    values[at] = (state | CLOSING_STATE, bits, uncertain)


def import_file(dwk, zone):
    """The database (layout above) a legacy file gives."""
    span = dwk.get("open") or open_span(dwk)
    start = dwk_format.bits_f64(dwk_format.parse_number(span["start"], 64))
    end = dwk_format.bits_f64(dwk_format.parse_number(span["end"], 64))
    if not (FIRST_DAY <= start <= LAST_DAY and FIRST_DAY <= end <= LAST_DAY):
        return {"error": "WRONG_TIME"}
    until = to_time(end, zone)
    entries = {}
    for c in dwk.get("channels", []):
        entries.setdefault(int(c["id"]), c)
    stored = {}
    configs = {}
    for key in sorted(entries):
        c = entries[key]
        cid = 1023 if key == 0 else key
        configs.setdefault(cid, c)
        values = stored.setdefault(cid, {})
        previous = None
        for v in c.get("values", []):
            ns, uncertain = days_to_ns(time_of(v), zone, previous)
            if ns is not None:
                previous = ns
            if ns is None or ns < MIN_TIME:
                continue
            if until is None or ns > until:
                break
            state, bits = import_value(value_bits_of(v), int(v["state"]))
            values[ns] = (state, bits, uncertain)
    for values in stored.values():
        closing_value(values, until)
    channels = []
    for cid in stored:
        c = configs[cid]
        smin, smax = limit_double(c, "scale_min"), limit_double(c, "scale_max")
        item = {"id": cid, "type": 3, "name": from_legacy_text(c.get("name")),
                "unit": from_legacy_text(c.get("unit")),
                "description": from_legacy_text(c.get("comment")),
                "format": "%%.%df" % int(c.get("digits", 0)),
                "minimum": number_json(smin), "maximum": number_json(smax),
                "tolerance": -1.0, "channel_type": 255, "hardware_type": 0,
                "module_number": -1, "channel_number": -1, "values": []}
        for ns in sorted(stored[cid]):
            state, bits, uncertain = stored[cid][ns]
            val = {"time": ns, "type": 3, "kind": 1, "state": state,
                   "payload": number_json(f32_from_bits(bits)), "payload_bits": "0x%08x" % bits}
            if uncertain:
                val["uncertain"] = True
            item["values"].append(val)
        channels.append(item)
    return {"error": None, "channels": channels}


def main(argv):
    args = list(argv)
    tz = os.environ.get("TZ") or "UTC"
    if "--tz" in args:
        i = args.index("--tz")
        tz = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2 or args[0] not in ("export", "import", "round", "legacy-round"):
        sys.stderr.write(__doc__)
        return 2
    src = sys.stdin if args[1] == "-" else open(args[1])
    with src:
        data = json.load(src)
    zone = zone_of(tz)
    if args[0] == "export":
        out = export(data, zone)
    elif args[0] == "import":
        out = import_file(data, zone)
    elif args[0] == "round":
        dwk = export(data, zone)
        out = {"dwk": dwk, "hds": import_file(dwk, zone)}
    else:
        hds = import_file(data, zone)
        back = export(hds, zone) if hds.get("error") is None else None
        out = {"hds": hds, "dwk": back}
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (ValueError, KeyError, OSError) as e:
        sys.stderr.write("legacy_map.py: %s\n" % (e,))
        sys.exit(2)
