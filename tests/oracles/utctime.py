#!/usr/bin/env python3
"""Reference for the time type, from its description and Python's datetime.

Usage: utctime.py ZONE   (an IANA zone name such as UTC or Europe/Berlin)

Times are counts of nanoseconds since 1979-12-30 00:00 UTC. One request per
line on stdin, one answer line per request on stdout:

  parts COUNT
      UTC parts: year month day hour minute second nanoseconds-in-second,
      then local parts in ZONE: year month day hour minute second,
      then the UTC offset and the daylight-saving offset in seconds,
      the day number of the UTC date (0001-01-01 is 1), the minute of the
      UTC day, and the UTC time as days since 1899-12-30 (float)
  local YEAR MONTH DAY HOUR MINUTE SECOND
      the count of that wall-clock time in ZONE; a time that occurs twice
      gives the earlier instant, a skipped time is moved forward by the gap
  texts COUNT ZONE_MINUTES DAYLIGHT_MINUTES
      the texts of an absolute time in the styles 0, 1, 2 and 255, one
      after the other separated by blanks
  duration COUNT
      the ISO 8601 duration text of a length of COUNT nanoseconds
"""
import sys
from datetime import datetime, timedelta, timezone
from fractions import Fraction
from zoneinfo import ZoneInfo

EPOCH = datetime(1979, 12, 30, tzinfo=timezone.utc)
DATETIME_EPOCH = datetime(1899, 12, 30, tzinfo=timezone.utc)
NS_PER_SECOND = 10**9
NS_PER_DAY = 86400 * NS_PER_SECOND


def utc_of(count):
    """The UTC datetime (whole seconds) and the nanoseconds within the second."""
    seconds, sub = divmod(count, NS_PER_SECOND)
    return EPOCH + timedelta(seconds=seconds), sub


def parts(count, zone):
    utc, sub = utc_of(count)
    local = utc.astimezone(zone)
    offset = int(local.utcoffset().total_seconds())
    dst = int(local.dst().total_seconds()) if local.dst() is not None else 0
    minute_of_day = utc.hour * 60 + utc.minute
    days = Fraction((utc - DATETIME_EPOCH) // timedelta(seconds=1), 86400) + Fraction(sub, NS_PER_DAY)
    return [utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, sub,
            local.year, local.month, local.day, local.hour, local.minute, local.second,
            offset, dst, utc.toordinal(), minute_of_day, repr(float(days))]


def local_count(fields, zone):
    wall = datetime(*fields, tzinfo=zone, fold=0)
    return (wall - EPOCH) // timedelta(microseconds=1) * 1000


def fraction_groups(sub):
    return sub // 1000000, sub // 1000 % 1000, sub % 1000


def fraction_digits(sub):
    """A dot and as many groups of three digits as the smallest non-zero part needs."""
    ms, us, ns = fraction_groups(sub)
    if ns:
        return ".%03d%03d%03d" % (ms, us, ns)
    if us:
        return ".%03d%03d" % (ms, us)
    if ms:
        return ".%03d" % ms
    return ""


def texts(count, zone_minutes, daylight_minutes):
    utc, sub = utc_of(count)
    ms, us, ns = fraction_groups(sub)
    date_time = (utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second)
    style0 = "%04d-%02d-%02d_%02d-%02d-%02d" % date_time
    style1 = style0 + "_%03d-%03d-%03d_%s_%s" % (ms, us, ns, signed3(zone_minutes), signed3(daylight_minutes))
    style255 = "%02d-%02d-%04d_%02d-%02d-%02d-%03d" % (utc.day, utc.month, utc.year, utc.hour, utc.minute,
                                                       utc.second, ms)
    offset = zone_minutes + daylight_minutes
    shown = utc.astimezone(timezone(timedelta(minutes=offset)))
    iso = shown.strftime("%Y-%m-%dT%H:%M:%S") + fraction_digits(sub)
    if offset == 0:
        iso += "Z"
    else:
        iso += "%s%02d:%02d" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)
    return [style0, style1, iso, style255]


def signed3(value):
    return ("-" if value < 0 else "+") + "%03d" % abs(value)


def duration(count):
    days, rest = divmod(abs(count), NS_PER_DAY)
    hours, rest = divmod(rest, 3600 * NS_PER_SECOND)
    minutes, rest = divmod(rest, 60 * NS_PER_SECOND)
    seconds, sub = divmod(rest, NS_PER_SECOND)
    text = "-P" if count < 0 else "P"
    if days:
        text += "%dD" % days
    if hours or minutes or seconds or sub:
        text += "T"
    if hours:
        text += "%dH" % hours
    if minutes:
        text += "%dM" % minutes
    if seconds or sub:
        text += "%d%sS" % (seconds, fraction_digits(sub))
    if text in ("P", "-P"):
        text += "T0S"
    return text


def main():
    zone = ZoneInfo(sys.argv[1])
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        kind, numbers = words[0], [int(w) for w in words[1:]]
        if kind == "parts":
            answer = parts(numbers[0], zone)
        elif kind == "local":
            answer = [local_count(numbers, zone)]
        elif kind == "texts":
            answer = texts(*numbers)
        elif kind == "duration":
            answer = [duration(numbers[0])]
        else:
            raise SystemExit("unknown request " + kind)
        print(" ".join(str(a) for a in answer))


if __name__ == "__main__":
    main()
