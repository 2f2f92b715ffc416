#!/usr/bin/env python3
"""Checks that the layers under src/ point down.

Every #include "..." of a file under src/ must name a header of the file's own
layer or of a layer above it in LAYERS (the order of docs/layers.md). A branch
layer (BRANCHES) stands beside the chain: it may include its own folder and the
chain up to its base, and no other layer may include it. The one exception: the
Common layers below Runtime may include the log's header for its free
functions. The Forms layer stands above the program's units; it alone may
include Qt (<Q...>) or link it (a Qt target or find_package in a CMake file
under its folder). Prints each offending include or link with file, line and
both layers and exits with 1; exits with 0 when every one fits.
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

# The program's own units: above the whole chain and every branch, included by no layer.
APPLICATION = "Morvane"
# The windows and dialogs: above the program's units, included by no layer; the only Qt user.
FORMS = "Morvane/Forms"

# Branch layer -> the highest chain layer it may include (None: its own folder only).
BRANCHES = {
    "Driver/Tarnex": "Config",
    "MemFile": None,
    "TdmWriter": None,
}

LOG_HEADER = "Common/Runtime/TPLog.h"
LOG_USERS_BELOW = "Common/Runtime"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
QT_INCLUDE = re.compile(r"^\s*#\s*include\s*<(Q[^>]*)>")
QT_LINK = re.compile(r"\bQt\d*::|find_package\s*\(\s*Qt", re.IGNORECASE)


def layer_of(path):
    """The layer whose folder holds `path` (relative to src/), or None."""
    best = None
    for layer in LAYERS + list(BRANCHES) + [APPLICATION, FORMS]:
        if path.startswith(layer + "/") and (best is None or len(layer) > len(best)):
            best = layer
    return best


def may_include(own, target):
    """Whether a file of layer `own` may include a header of layer `target`."""
    if own == target or own == FORMS:
        return True
    if target == FORMS:
        return False
    if own == APPLICATION:
        return True
    if target in BRANCHES or target == APPLICATION:
        return False
    top = BRANCHES.get(own, own)
    if top is None:
        return False
    return LAYERS.index(target) <= LAYERS.index(top)


def in_forms(src, file):
    return file.relative_to(src).as_posix().startswith(FORMS + "/")


def check_qt_links(src):
    """Qt named by a CMake file under src/ outside the Forms folder."""
    faults = []
    for file in sorted(src.rglob("*")):
        if not file.is_file() or not (file.name == "CMakeLists.txt" or file.suffix == ".cmake"):
            continue
        if in_forms(src, file):
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            if QT_LINK.search(line.split("#", 1)[0]):
                faults.append(f"{file}:{number}: links Qt outside {FORMS}")
    return faults


def check(src):
    faults = check_qt_links(src)
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp", ".in") or not file.is_file():
            continue
        own_path = file.relative_to(src).as_posix()
        own = layer_of(own_path)
        if own is None:
            faults.append(f"{file}: not in any layer of the table")
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            qt = QT_INCLUDE.match(line)
            if qt and own != FORMS:
                faults.append(f"{file}:{number}: {own} includes Qt (<{qt.group(1)}>) outside {FORMS}")
                continue
            match = INCLUDE.match(line)
            if not match:
                continue
            target = layer_of(match.group(1))
            if target is None:
                faults.append(f"{file}:{number}: {own} includes \"{match.group(1)}\", which is in no layer")
                continue
            if may_include(own, target):
                continue
            if match.group(1) == LOG_HEADER and own in LAYERS and LAYERS.index(own) < LAYERS.index(LOG_USERS_BELOW):
                continue
            kind = "a branch layer" if target in BRANCHES else "a higher layer"
            faults.append(f"{file}:{number}: {own} may not include {target} (\"{match.group(1)}\"), {kind}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    faults = check(root / "src")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
