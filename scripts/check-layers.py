#!/usr/bin/env python3
"""Checks that the layers under src/ point down.

Every #include "..." of a file under src/ must name a header of the file's own
layer or of a layer above it in LAYERS (the order of docs/layers.md). The one
exception: the Common layers below Runtime may include the log's header for its
free functions. Prints each offending include with file, line and both layers
and exits with 1; exits with 0 when every include fits.
"""
import pathlib
import re
import sys

# From the bottom up; a layer may include its own folder and the ones before it.
LAYERS = [
    "Platform",
    "Common/Bytes",
    "Common/Text",
    "Common/Time",
    "Common/Memory",
    "Common/Runtime",
    "Common/Streams",
    "Common/Xml",
    "Common/Values",
    "Common/ValueStreams",
    "Config",
    "HDB/Engine",
    "HDB/File",
    "HDB/Stores",
    "HDB/Parts",
    "HDB/Write",
    "HDB/Read",
]

LOG_HEADER = "Common/Runtime/TPLog.h"
LOG_USERS_BELOW = "Common/Runtime"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The layer whose folder holds `path` (relative to src/), or None."""
    best = None
    for layer in LAYERS:
        if path.startswith(layer + "/") and (best is None or len(layer) > len(best)):
            best = layer
    return best


def check(src):
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".in") or not file.is_file():
            continue
        own_path = file.relative_to(src).as_posix()
        own = layer_of(own_path)
        if own is None:
            faults.append(f"{file}: not in any layer of the table")
            continue
        rank = LAYERS.index(own)
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = layer_of(match.group(1))
            if target is None:
                faults.append(f"{file}:{number}: {own} includes \"{match.group(1)}\", which is in no layer")
                continue
            if LAYERS.index(target) <= rank:
                continue
            if match.group(1) == LOG_HEADER and rank < LAYERS.index(LOG_USERS_BELOW):
                continue
            faults.append(f"{file}:{number}: {own} may not include {target} (\"{match.group(1)}\"), a higher layer")
    return faults


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root / "src")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
