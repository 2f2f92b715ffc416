#!/usr/bin/env python3
"""The files of an HDB part and the format versions their signatures carry.

  partfiles.py versions FILE

FILE is a single-file database (.hds), a one-file part (.hdp) or the index
file of a three-file part (.hdi); the value (.hdv) and mean (.hdm) files of a
three-file part are found beside its index file (below). Prints one line per
file of the part, index file first, then the value and the mean file:

  <ext> <version>    ext the file kind without its point (hds, hdp, hdi,
                     hdv, hdm); version 20 to 23 as the file's 32-byte
                     signature says, 0 when the file holds no known
                     signature (shorter than 32 bytes, or other bytes)
  <ext> missing      (.hdv, .hdm) no such file beside the index file

and exits 0; "error: <why>" and exit 1 when FILE is missing or a name is
ambiguous.

A file of the part is looked up under the name the database gives it: the
index file's name without its extension, then the extension in lower case
(data.hdv beside data.hdi, DATA.hdv beside DATA.HDI). When that file does not
exist, the folder is searched once for the name without regard to case: one
match is taken with its own spelling (DATA.HDV); two or more are ambiguous.

A signature is 32 bytes of Latin-1 text: "KeldrunTech.S/WAHDB V2." and the
digit 0 to 3 (versions 20 to 23), then " DS", "R" or "B" and a number of up
to four digits right-aligned in four places.
"""
import os
import re
import sys

SIGNATURE_SIZE = 32
SIGNATURE_HEAD = "KeldrunTech.S/WAHDB V2."
FORMATS = {20: "0", 21: "1", 22: "2", 23: "3"}
# The files of a part beside its index file, by role, in the order they are listed.
COMPANIONS = (("value", ".hdv"), ("mean", ".hdm"))
THREE_FILE_INDEX = ".hdi"


class Bad(Exception):
    pass


def signature_version(head):
    """The format version the first 32 bytes name (head: bytes), 0 when they name none."""
    if len(head) < SIGNATURE_SIZE:
        return 0
    text = head[:SIGNATURE_SIZE].decode("latin-1")
    if text[24:27] != " DS" or text[27] not in "RB" or not re.fullmatch(r" *[0-9]{1,4}", text[28:32]):
        return 0
    for version, digit in FORMATS.items():
        if text[:24] == SIGNATURE_HEAD + digit:
            return version
    return 0


def extension(path):
    return os.path.splitext(path)[1].lower()


def beside(index_path, ext):
    """The path of the part's file of that extension beside its index file, None when there is none."""
    folder, name = os.path.split(index_path)
    wanted = os.path.splitext(name)[0] + ext
    exact = os.path.join(folder, wanted)
    if os.path.exists(exact):
        return exact
    found = sorted(entry for entry in os.listdir(folder or ".") if entry.lower() == wanted.lower())
    if len(found) > 1:
        raise Bad("%s is ambiguous: %s" % (exact, ", ".join(found)))
    return os.path.join(folder, found[0]) if found else None


def companions(index_path):
    """[(role, path or None)] of the value and mean files of a three-file part."""
    return [(role, beside(index_path, ext)) for role, ext in COMPANIONS]


def part_files(path):
    """[(ext without point, path or None)] of the part's files, the given one first."""
    files = [(extension(path)[1:], path)]
    if extension(path) == THREE_FILE_INDEX:
        files += [(ext[1:], found) for (_, ext), (_, found) in zip(COMPANIONS, companions(path))]
    return files


def versions(path):
    """Lines "<ext> <version>" or "<ext> missing" of each file of the part."""
    if not os.path.exists(path):
        raise Bad("%s does not exist" % path)
    lines = []
    for ext, found in part_files(path):
        if found is None:
            lines.append("%s missing" % ext)
            continue
        with open(found, "rb") as f:
            lines.append("%s %d" % (ext, signature_version(f.read(SIGNATURE_SIZE))))
    return lines


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "versions":
        sys.exit("usage: partfiles.py versions FILE")
    try:
        print("\n".join(versions(sys.argv[2])))
    except (Bad, OSError) as why:
        print("error: %s" % why)
        sys.exit(1)


if __name__ == "__main__":
    main()
