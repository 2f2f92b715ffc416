#!/usr/bin/env python3
"""Text-export figures, database to closed file (reported, never asserted).

  bench/text_export_bench.py [--values N] [--channels N] [--build DIR] [--keep DIR] [--quick]
                             [--python PYTHON] [--repeat FACTOR]

Writes a database of float channels (default 10 x 10^6 values, one a second) with the fixture
program (text_export_fixture bench), then runs `morvane DB.hds -a SETTINGS` for: Equidistant 1 s
CSV, Adaptive CSV, Adaptive TXT and Adaptive XML. For each: seconds, lines/s, MB/s and the
program's peak RSS; then the same export in the counting program (text_export_probe): StartData
calls, overflow re-reads, the share of the export spent in polling waits, fdatasync calls and
their time. Beside them the peer: pandas `to_csv` of the same table (one time column,
";", CR LF, "%f") in a child process, with its seconds and peak RSS, and the speed of our
Equidistant and Adaptive CSV exports, database to closed file, relative to the peer's to_csv
against the goal of 3 times pandas' speed (with one value a second per channel both exports
give the peer's table: a row a second with every channel). The Equidistant and Adaptive CSV
exports are repeated at --repeat (2) times the values to show whether the RSS stays flat. The fixture program waits while the
database is full (GetFull), yet its own peak RSS grows with the values: the database keeps each
value it took (a 48-byte pooled cell) until the value's frame is saved, and with one value a
second per channel no cell went back within the first 25 s (7 x 10^6 values); the cache budget
counts about 32 bytes a value. Measured here: 20 channels x 10^5 values 187 MiB, x 4 x 10^5
718 MiB, x 2 x 10^6 (4 x 10^7 values) 3.5 GiB in 111 s, exit 0. --quick: 10^4 values, no
repeat (the CTest smoke run).
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL = 3.0

PEER = r'''
import resource, sys, time
import numpy as np
import pandas as pd
channels, values, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
k = np.arange(values, dtype=np.float64)
table = pd.DataFrame({"ch%d" % n: (np.sin(k / 600.0 + n) * 50.0).astype(np.float32) for n in range(channels)})
table.insert(0, "time", pd.date_range("2024-03-31 00:30:00", periods=values, freq="s"))
start = time.perf_counter()
table.to_csv(path, sep=";", lineterminator="\r\n", float_format="%f", index=False)
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
'''


def settings(folder, name, file_type, mode, interval=None):
    parameter = f'Mode="{mode}"' + (f' Interval="{interval}"' if interval else "")
    path = os.path.join(folder, name + ".xml")
    with open(path, "w") as f:
        f.write(f"<ASCII><FileType>{file_type}</FileType><Parameter {parameter}/>"
                '<Format TimeAccuracy="MilliSecond"/><ExtFormat/></ASCII>')
    return path


def run_child(args, cwd, env):
    """Seconds and peak RSS (KiB) of one child."""
    start = time.perf_counter()
    child = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(args)} failed: {err}")
    return seconds, usage.ru_maxrss


def export(program, database, folder, file_type, mode, interval, extension, env):
    conf = settings(folder, f"{mode}-{file_type}", file_type, mode, interval)
    seconds, rss = run_child([program, database, "-a", conf, "-c", os.path.join(folder, "Morvane.xml")], folder, env)
    out = os.path.splitext(database)[0] + extension
    size = os.path.getsize(out)
    with open(out, "rb") as f:
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    os.remove(out)
    return seconds, rss, size, lines


def probe(program, database, folder, file_type, mode, interval, extension):
    """The counted export's figures (text_export_probe's key=value line)."""
    conf = settings(folder, f"{mode}-{file_type}", file_type, mode, interval)
    out = os.path.join(folder, "probe" + extension)
    done = subprocess.run([program, database, conf, out], capture_output=True, text=True, check=True)
    os.remove(out)
    return {key: float(value) for key, value in (item.split("=") for item in done.stdout.split())}


def report_probe(figures):
    seconds = figures["seconds"]
    print(f"{'':22s} counted: {seconds:.2f} s, StartData {figures['starts']:.0f}, overflow re-reads "
          f"{figures['rereads']:.0f}, polls {figures['polls']:.0f}, polling-wait share "
          f"{100 * figures['wait_seconds'] / seconds:.1f} %, fdatasync {figures['fdatasyncs']:.0f} x "
          f"{1000 * figures['fdatasync_seconds']:.1f} ms ({100 * figures['fdatasync_seconds'] / seconds:.1f} %), "
          f"peak RSS {figures['rss_kib'] / 1024:.1f} MiB")


def make_database(fixture, path, channels, values):
    start = time.perf_counter()
    # A writer that ran out of memory does not end: bounded by 60 s a million values (at least 10 min).
    subprocess.run([fixture, "bench", path, str(channels), str(values)], check=True,
                   timeout=max(600, 60 * channels * values // 10**6))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--values", type=int, default=10**6)
    parser.add_argument("--channels", type=int, default=10)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    parser.add_argument("--keep")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeat", type=int, default=2, help="the RSS repeat's factor of values (0: none)")
    parser.add_argument("--python", default="/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable,
                        help="the Python with pandas for the peer")
    args = parser.parse_args()
    if args.quick:
        args.values = 10**4
    args.build = os.path.abspath(args.build)  # the children run in the work folder
    program = os.path.join(args.build, "app", "morvane")
    fixture = os.path.join(args.build, "tests", "text_export_fixture")
    counter = os.path.join(args.build, "bench", "text_export_probe")
    folder = args.keep or tempfile.mkdtemp(prefix="text-export-bench-")
    os.makedirs(folder, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    env.update(HOME=folder, XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_DATA_HOME=os.path.join(folder, "data"),
               XDG_STATE_HOME=os.path.join(folder, "state"), KELDRUN_REGISTRY_DIR=os.path.join(folder, "reg"))
    os.makedirs(env["KELDRUN_REGISTRY_DIR"], exist_ok=True)
    try:
        database = os.path.join(folder, "bench.hds")
        made = make_database(fixture, database, args.channels, args.values)
        print(f"database: {args.channels} float channels x {args.values} values at 1 s, written in {made:.2f} s")
        runs = [("Equidistant 1 s CSV", "CSV", "Equidistant", "PT1S", ".csv"),
                ("Adaptive CSV", "CSV", "Adaptive", None, ".csv"),
                ("Adaptive TXT", "ASCII", "Adaptive", None, ".txt"),
                ("Adaptive XML", "XML", "Adaptive", None, ".xml")]
        ours = {}
        for name, file_type, mode, interval, extension in runs:
            seconds, rss, size, lines = export(program, database, folder, file_type, mode, interval, extension, env)
            ours[name] = seconds
            print(f"{name:22s} {seconds:8.2f} s  {lines / seconds:12.0f} lines/s  {size / seconds / 1e6:8.1f} MB/s  "
                  f"peak RSS {rss / 1024:8.1f} MiB  ({lines} lines, {size} bytes)")
            report_probe(probe(counter, database, folder, file_type, mode, interval, extension))
        peer_out = os.path.join(folder, "peer.csv")
        try:
            done = subprocess.run([args.python, "-c", PEER, str(args.channels), str(args.values), peer_out],
                                  capture_output=True, text=True, check=True)
            peer_seconds, peer_rss = (float(x) for x in done.stdout.split())
            print(f"{'pandas to_csv':22s} {peer_seconds:8.2f} s  {args.values / peer_seconds:12.0f} lines/s  "
                  f"peak RSS {peer_rss / 1024:8.1f} MiB")
            # Both exports give the same table here (a row a second, every channel in each row).
            for name in ("Equidistant 1 s CSV", "Adaptive CSV"):
                ratio = peer_seconds / ours[name]
                verdict = "met" if ratio >= GOAL else "missed"
                print(f"speed ours/pandas ({name}, end to end): {ratio:.2f}x -> goal of {GOAL:g}x pandas {verdict}")
        except (subprocess.CalledProcessError, ValueError) as failure:
            print(f"pandas peer not run: {getattr(failure, 'stderr', '') or failure}")
        if not args.quick and args.repeat > 0:
            os.remove(database)
            big = os.path.join(folder, "bench-repeat.hds")
            made = make_database(fixture, big, args.channels, args.repeat * args.values)
            print(f"database: {args.channels} float channels x {args.repeat * args.values} values, written in {made:.2f} s")
            for name, file_type, mode, interval, extension in runs[:2]:
                seconds, rss, size, lines = export(program, big, folder, file_type, mode, interval, extension, env)
                print(f"{name + f' at {args.repeat}x':22s} {seconds:8.2f} s  {lines / seconds:12.0f} lines/s  "
                      f"{size / seconds / 1e6:8.1f} MB/s  peak RSS {rss / 1024:8.1f} MiB  ({lines} lines)")
                report_probe(probe(counter, big, folder, file_type, mode, interval, extension))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
