#!/usr/bin/env python3
"""Many-files series: thousands of small memory-export files named as sources (reported, never
asserted).

  bench/manyfiles_bench.py PROGRAM [PROGRAM ...] [--files 300,1200,3000] [--channels 4]
                           [--values 10] [--rounds 1] [--keep DIR]

For each file count a memory-export tree with that many value files of CHANNELS x VALUES doubles
each (one an hour) is written, and each program in turn converts every file, named one by one on
its command line, into one .hds (headless, a home of its own). Each row: the program, the files,
wall seconds, wall and CPU milliseconds per file, the ratio of wall to CPU time, peak RSS and the
exit code. Target: at 1,200 files wall time under 1.5 x CPU time.
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dayparts_bench import run  # noqa: E402
from memexport_bench import write_tree_head  # noqa: E402

JAN_2024 = 1704067200
HOUR = 3600


def write_tree(top, files, channels, values):
    """An export tree of one storage group; the paths of its value files."""
    group = write_tree_head(top, channels)
    paths = []
    for n in range(files):
        start = JAN_2024 + n * HOUR
        name = 'bench __fromtime__%s.000+00_00__totime__%s.000+00_00.memexport' % (
            time.strftime('%Y-%m-%dT%H_%M_%S', time.gmtime(start)),
            time.strftime('%Y-%m-%dT%H_%M_%S', time.gmtime(start + HOUR)))
        records = []
        for v in range(values):
            for channel in range(1, channels + 1):
                seconds = start + v * (HOUR // values)
                records.append(struct.pack('>IBBhii4sB', channel, 0, 0, 0, seconds, 0, b'\0\0\0\0', 10) +
                               struct.pack('>d', n + v * 0.25))
        path = os.path.join(group, name)
        with open(path, 'wb') as f:
            f.write(b''.join(records))
        paths.append(path)
    return paths


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument('programs', nargs='+')
    parser.add_argument('--files', default='300,1200,3000')
    parser.add_argument('--channels', type=int, default=4)
    parser.add_argument('--values', type=int, default=10)
    parser.add_argument('--rounds', type=int, default=1)
    parser.add_argument('--keep')
    a = parser.parse_args()
    a.programs = [os.path.abspath(p) for p in a.programs]
    top = a.keep or tempfile.mkdtemp(prefix='manyfiles-')
    print('%-40s %6s %8s %10s %10s %9s %9s %5s' % ('program', 'files', 'wall s', 'wall ms/f', 'CPU ms/f',
                                                   'wall/CPU', 'RSS MiB', 'exit'))
    try:
        for files in (int(f) for f in a.files.split(',')):
            paths = write_tree(os.path.join(top, 'tree-%d' % files), files, a.channels, a.values)
            for round_ in range(a.rounds):
                for index, program in enumerate(a.programs):
                    home = os.path.join(top, 'home-%d-%d-%d' % (files, round_, index))
                    os.makedirs(home)
                    wall, code, cpu, rss, _ = run(program, paths + ['-d', os.path.join(home, 'files.hds')], home, 0)
                    print('%-40s %6d %8.2f %10.2f %10.2f %9.2f %9.1f %5d' % (
                        program[-40:], files, wall, wall * 1000 / files, cpu * 1000 / files, wall / max(cpu, 1e-9),
                        rss / 2 ** 20, code), flush=True)
                    if not a.keep:
                        shutil.rmtree(home, ignore_errors=True)
    finally:
        if not a.keep:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
