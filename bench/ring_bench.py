#!/usr/bin/env python3
"""Ring-data conversion benchmark: reported, never asserted.

Usage: ring_bench.py MORVANE [--values N] [--files F] [--channels C] [--folder DIR] [--format hds|hdd]

Writes a ring-data set of N values (default 10^7) in F ring files (default 20) over C channels
(default 100): doubles in 32-byte entries, 2.5 % texts and 2.5 % analog blocks of 16 samples,
one value per channel every 10 ms; once with untrusted headers (every file scanned when it is
registered) and once with trusted ones. Each set is converted by the program headless and the
log's time stamps and summary give: registration time, conversion values/s and MB/s of ring
files, peak RSS of the run, the share of the conversion spent waiting on a full database. A
plain read of the files is timed beside it. Goal: peak RSS within the cache budget + 64 MiB.
"""
import argparse
import datetime
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SERIAL = 0x00C0FFEE
GROUP = 0x0000B001
START = 1_700_000_000  # device seconds: 2023-11-14
STEP_US = 10_000


def entry(channel, seconds, micros, kind, payload, status=b"\0\0\0\0"):
    """One big-endian ring entry carrying a record of type `kind`."""
    inline = len(payload) <= 8 and kind in (10,)
    head = struct.pack(">IBBhii", channel, 0, kind, 0, seconds, micros) + status
    if inline:
        return head + struct.pack(">I", 32) + payload.ljust(8, b"\0")
    return head + struct.pack(">I", 32 + len(payload)) + b"\0" * 8 + payload


def block_body(n):
    fields = struct.pack("<IIffBxxxiIf", 1000, 0, 0.5, -1.0, 1, -1, 0, 7.5)
    data = struct.pack("<" + "i" * 16, *[(n + i) % 200 - 100 for i in range(16)])
    return struct.pack("<HHI", 4, 1, len(fields)) + fields + struct.pack("<HHI", 4, 2, len(data)) + data


def header(trusted, first, last):
    flags = 0x4000 if trusted else 0
    times = struct.pack(">BBhii", 0, 0, 0, first[0], first[1]) + struct.pack(">BBhii", 0, 0, 0, last[0], last[1])
    return (struct.pack(">HhIHhiIII", 0x5851, 2, GROUP, flags, 60, 0, 1, 0, 0) + times + struct.pack(">ii", 0, 0))


def write_set(folder, values, files, channels, trusted):
    data = os.path.join(folder, "data")
    config = os.path.join(folder, "config")
    os.makedirs(data)
    os.makedirs(config)
    for c in range(1, channels + 1):
        with open(os.path.join(config, f"{c:08X}.xml"), "w") as f:
            f.write(f'<?xml version="1.0" encoding="UTF-8"?>\n<Config><Channel ID="{c:08X}" Parent="00000000">'
                    f"<Type><Device/></Type><Name>Channel {c}</Name></Channel></Config>\n")
    with open(os.path.join(folder, "bench.ExternalDataStorage-xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<ExternalDataStorage><ConfigPath>config</ConfigPath>'
                f'<DataPath>data</DataPath><StorageGroup Name="Bench" ID="{GROUP:08X}"/>'
                f'<Status><Hardware SerialNo="{SERIAL:08X}"/></Status></ExternalDataStorage>\n')
    per_file = values // files
    n = 0
    total = 0
    for index in range(files):
        parts = []
        first = last = None
        for _ in range(per_file):
            tick = n // channels
            channel = n % channels + 1
            us = tick * STEP_US
            seconds, micros = START + us // 1_000_000, us % 1_000_000
            if n % 40 == 7:
                parts.append(entry(channel, seconds, micros, 16, b"text %08d" % n))
            elif n % 40 == 27:
                parts.append(entry(channel, seconds, micros, 19, block_body(n), b"\x80\0\0\0"))
            else:
                parts.append(entry(channel, seconds, micros, 10, struct.pack(">d", n * 0.5)))
            first = first or (seconds, micros)
            last = (seconds, micros)
            n += 1
        name = f"Quenix_SN-{SERIAL:08x}_MEM-{GROUP:08x}_IDX-{index:08d}_TIME-231114-{index:06d}.ring"
        body = header(trusted, first, last) + b"".join(parts)
        total += len(body)
        with open(os.path.join(data, name), "wb") as f:
            f.write(body)
    return os.path.join(folder, "bench.ExternalDataStorage-xml"), data, total, n


def stamp(line):
    return datetime.datetime.strptime(line[:24], "%d.%m.%y %H:%M:%S.%f").timestamp()


def convert(morvane, description, dest, home):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    registry = os.path.join(home, "reg")
    os.makedirs(registry, exist_ok=True)
    with open(os.path.join(registry, "registry.ini"), "w") as f:
        f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n")
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_STATE_HOME=os.path.join(home, "state"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               KELDRUN_REGISTRY_DIR=registry)
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    started = time.monotonic()
    code = subprocess.run([morvane, description, "-d", dest], env=env, cwd=home, capture_output=True).returncode
    wall = time.monotonic() - started
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    log = ""
    for folder, _, names in os.walk(home):
        if "Morvane.000.log" in names:
            with open(os.path.join(folder, "Morvane.000.log"), encoding="utf-8", errors="replace") as f:
                log = f.read()
    lines = log.splitlines()
    begin = next(stamp(l) for l in lines if "Ring data of" in l)
    opened = next(stamp(l) for l in lines if "Open HDS/HDD file" in l)
    closed = next(stamp(l) for l in lines if "HDS/HDD file closed" in l)
    summary = next(l for l in lines if "complete:" in l)
    numbers = {k: int(v) for k, v in ((m.group(1), m.group(2)) for m in
                                       re.finditer(r"(values in range|full waits|batches) (\d+)", summary))}
    return code, wall, begin, opened, closed, numbers, rss if rss > before else rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("morvane")
    parser.add_argument("--values", type=int, default=10_000_000)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--channels", type=int, default=100)
    parser.add_argument("--folder")
    parser.add_argument("--format", choices=("hds", "hdd"), default="hds")
    args = parser.parse_args()
    args.morvane = os.path.abspath(args.morvane)
    root = args.folder or tempfile.mkdtemp(prefix="ring-bench-")
    try:
        for trusted in (False, True):
            kind = "trusted" if trusted else "scanned"
            folder = os.path.join(root, kind)
            shutil.rmtree(folder, ignore_errors=True)
            made = time.monotonic()
            description, data, size, count = write_set(folder, args.values, args.files, args.channels, trusted)
            print(f"{kind}: {count} values in {args.files} files, {size / 2**20:.1f} MiB, written in "
                  f"{time.monotonic() - made:.1f} s")
            read = time.monotonic()
            for name in sorted(os.listdir(data)):
                with open(os.path.join(data, name), "rb") as f:
                    while f.read(1 << 20):
                        pass
            read = time.monotonic() - read
            home = os.path.join(folder, "home")
            os.makedirs(home)
            dest = os.path.join(folder, "bench." + args.format)
            code, wall, begin, opened, closed, numbers, rss = convert(args.morvane, description, dest, home)
            conversion = closed - opened
            stored = numbers.get("values in range", 0)
            waits = numbers.get("full waits", 0)
            print(f"  exit {code}, wall {wall:.1f} s, registration {opened - begin:.2f} s, conversion "
                  f"{conversion:.2f} s: {stored / conversion:,.0f} values/s, {size / 2**20 / conversion:.1f} MB/s; "
                  f"peak RSS {rss / 1024:.0f} MiB; {numbers.get('batches', 0)} batches, back-pressure "
                  f"{waits / 1000 / conversion:.1%} ({waits} waits of 1 ms); plain read {size / 2**20 / read:.0f} MB/s")
    finally:
        if not args.folder:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
