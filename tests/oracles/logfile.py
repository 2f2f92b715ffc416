#!/usr/bin/env python3
"""Checks log files against the layout of docs/log-file.md.

Usage: logfile.py [--summary] FILE...

Every file must be UTF-8, end with CR LF, and hold no CR or LF but in its line
ends. Every line must be an entry line (time, padded priority and class names
from the documented sets, thread ID and a 22-character thread name, text,
optional error code) or a continuation line: exactly as many blanks as the
entry line it continues has characters before its text, then the next piece.

Prints one record per line, tab-separated:
  E <priority name> <class name> <thread id> <thread name> <error code or -> <text>
  C <text after the blanks>
With --summary only the counts: "entries N" and "continuations M". Problems are
printed as "bad FILE:LINE: reason" and make the exit code 1.
"""
import re
import sys

PRIORITIES = {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug",
              "Ausnahme", "Alarm", "Kritisch", "Fehler", "Warnung", "Notiz", "Information"}
CLASSES = {"None", "Security", "System", "Network", "Config", "User", "Audit", "Device",
           "Keine", "Sicherheit", "Netzwerk", "Konfiguration", "Benutzer", "Gerät"}

ENTRY = re.compile(
    r"(?P<time>\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}(?:\d{3})?)"
    r" \[(?P<priority>[^\]]+)\]"
    r" \[(?P<cls>[^\]]+)\]"
    r" \[(?P<tid>[0-9a-f]{4,});(?P<tname>.{22})\] "
    r"(?P<text>.*?)"
    r"(?: \(ErrorCode: (?P<code>-?[1-9]\d*)\))?")

# No control characters, line or paragraph separators in a line of the log's own.
FORBIDDEN = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def padded_name(field, width, names):
    """The name of a field padded with blanks to at least `width` characters, or None."""
    name = field.rstrip(" ")
    if name not in names:
        return None
    if len(field) != max(width, len(name)):
        return None
    return name


def check_file(path, out, counts):
    problems = []
    data = open(path, "rb").read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        return [f"{path}:0: not UTF-8 ({error})"]
    if text and not text.endswith("\r\n"):
        problems.append(f"{path}:0: does not end with CR LF")
    lines = text.split("\r\n")[:-1] if text else []
    prefix_width = None
    for number, line in enumerate(lines, 1):
        if FORBIDDEN.search(line):
            problems.append(f"{path}:{number}: control character: {line!r}")
            continue
        match = ENTRY.fullmatch(line)
        if match:
            priority = padded_name(match["priority"], 11, PRIORITIES)
            cls = padded_name(match["cls"], 13, CLASSES)
            if priority is None or cls is None:
                problems.append(f"{path}:{number}: bad priority or class: {line!r}")
                continue
            prefix_width = match.start("text")
            counts["entries"] += 1
            code = match["code"] or "-"
            out.append(f"E\t{priority}\t{cls}\t{match['tid']}\t{match['tname'].rstrip(' ')}\t{code}\t{match['text']}")
            continue
        if prefix_width is not None and line.startswith(" " * prefix_width):
            counts["continuations"] += 1
            out.append(f"C\t{line[prefix_width:]}")
            continue
        problems.append(f"{path}:{number}: neither entry nor continuation: {line!r}")
    return problems


def main():
    args = sys.argv[1:]
    summary = bool(args) and args[0] == "--summary"
    if summary:
        args = args[1:]
    out = []
    counts = {"entries": 0, "continuations": 0}
    problems = []
    for path in args:
        problems += check_file(path, out, counts)
    if summary:
        print(f"entries {counts['entries']}")
        print(f"continuations {counts['continuations']}")
    else:
        for record in out:
            print(record)
    for problem in problems[:20]:
        print(f"bad {problem}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
