#!/usr/bin/env python3
"""Peak memory of whole reads and Adaptive CSV exports at growing sizes.

For each size (default 10^7, 3 x 10^7 and 10^8 values) the engine benchmark writes its W1
workload (100 float channels at 1 ms) at that size into a database of its own
(`hdb_engine_bench --child engine`), then
- reads it whole twice in one fresh process (`--child engine-read`): the peak RSS after the first
  and after the second read, and the read's seconds;
- exports it through the program as Adaptive CSV (`morvane DB.hds -a SETTINGS`): seconds and the
  child's peak RSS.
The table shows whether the peak stays flat: the peak at the largest size against the smallest
(goal: within 10 %) and against the database cache budget `HDBCacheSize` + 128 MiB. Figures,
never assertions; the program exits 1 only when a child fails. --sizes takes a comma-separated
list (the CTest smoke run uses two small sizes).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from text_export_bench import run_child  # noqa: E402

FULL = 10**8  # W1 at scale 1


def run(args):
    """The stdout of one child; exits when it fails."""
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(args)} failed ({done.returncode}): {done.stderr}")
    return done.stdout


def result(text):
    """The key=value figures of a benchmark child's RESULT line."""
    line = text[text.rfind("RESULT"):].split("\n")[0]
    return {k: float(v) for k, v in (item.split("=") for item in line.split()[1:])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build", "default"))
    parser.add_argument("--sizes", default="10000000,30000000,100000000")
    parser.add_argument("--folder", help="work folder on a real disk (default: a new temporary folder)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)  # the export runs in the work folder
    bench = os.path.join(args.build, "bench", "hdb_engine_bench")
    program = os.path.join(args.build, "app", "morvane")
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    work = args.folder or tempfile.mkdtemp(prefix="morvane-read-memory-")
    os.makedirs(work, exist_ok=True)
    settings = os.path.join(work, "adaptive-csv.xml")
    with open(settings, "w") as f:
        f.write('<ASCII><FileType>CSV</FileType><Parameter Mode="Adaptive"/>'
                '<Format TimeAccuracy="MilliSecond"/><ExtFormat/></ASCII>')
    rows = []
    cache_mib = 0.0
    try:
        for size in sizes:
            folder = os.path.join(work, f"w1-{size}")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            scale = repr(size / FULL)
            out = run([bench, "--child", "engine", "--workload", "W1", "--scale", scale, "--folder", folder])
            cache_mib = result(out).get("cache_mib", cache_mib)
            out = run([bench, "--child", "engine-read", "--workload", "W1", "--scale", scale, "--folder", folder])
            read = result(out)
            if read.get("ok") != 1:
                sys.exit(f"the read of {size} values failed its checks")
            database = os.path.join(folder, "db.hds")
            seconds, rss_kib = run_child([program, database, "-a", settings, "-c", os.path.join(work, "Morvane.xml")],
                                         work, None)
            rss = rss_kib / 1024
            csv = os.path.splitext(database)[0] + ".csv"
            csv_bytes = os.path.getsize(csv)
            shutil.rmtree(folder)
            rows.append((size, read["first_seconds"], read["first_rss_mib"], read["second_rss_mib"], seconds, rss,
                         csv_bytes))
    finally:
        if not args.folder:
            shutil.rmtree(work, ignore_errors=True)

    print("# Peak memory of whole reads and Adaptive CSV exports\n")
    print(f"W1 (100 float channels at 1 ms); HDBCacheSize {cache_mib:.0f} MiB\n")
    print("| values | read s | peak RSS after first read MiB | after second read MiB | "
          "Adaptive CSV export s | export peak RSS MiB | CSV MB |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for size, read_s, first, second, export_s, export_rss, csv_bytes in rows:
        print(f"| {size:,} | {read_s:.2f} | {first:.0f} | {second:.0f} | {export_s:.2f} | {export_rss:.0f} | "
              f"{csv_bytes / 1e6:.1f} |")
    if len(rows) >= 2:
        small, large = rows[0], rows[-1]
        bound = cache_mib + 128
        for label, index in (("second read", 3), ("Adaptive CSV export", 5)):
            ratio = large[index] / small[index] if small[index] > 0 else 0
            print(f"\n{label}: peak at {large[0]:,} values ÷ peak at {small[0]:,} = {ratio:.2f} "
                  f"(goal ≤ 1.10: {'met' if ratio <= 1.10 else 'missed'}); {large[index]:.0f} MiB against "
                  f"HDBCacheSize + 128 MiB = {bound:.0f} MiB ({'within' if large[index] <= bound else 'above'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
