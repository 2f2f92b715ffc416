#!/usr/bin/env python3
"""Event-loop gaps while the window converts a memory export (reported, never asserted).

  bench/gui_conversion_bench.py [--values N] [--channels N] [--files N] [--build DIR]

Writes the export tree of bench/memexport_bench.py (default 10^6 values over 100 channels in 24
hourly files) and converts its MemExportConfig.xml into a .hds with bench/gui_conversion_bench:
the program's run with its window on the offscreen platform, started by its command line. It
prints the gaps between the event loop's passes (p50, p99, max) during the run.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'bench'))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'support'))

import memexport_bench  # noqa: E402
from headless_env import headless_environment  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--values', type=int, default=10 ** 6)
    parser.add_argument('--channels', type=int, default=100)
    parser.add_argument('--files', type=int, default=24)
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'default'))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='morvane-gui-bench-')
    try:
        top = os.path.join(work, 'tree')
        _, values, size = memexport_bench.write_tree(top, args.values, args.channels, args.files)
        print('tree: %d values, %d files, %.1f MB' % (values, args.files, size / 1e6))
        home = os.path.join(work, 'home')
        os.makedirs(os.path.join(home, 'reg'))
        with open(os.path.join(home, 'reg', 'registry.ini'), 'w') as f:
            f.write('[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n')
        env = headless_environment()
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, 'config'), XDG_DATA_HOME=os.path.join(home, 'data'),
                   XDG_STATE_HOME=os.path.join(home, 'state'), KELDRUN_REGISTRY_DIR=os.path.join(home, 'reg'))
        program = os.path.join(args.build, 'bench', 'gui_conversion_bench')
        done = subprocess.run([program, os.path.join(top, 'MemExportConfig.xml'), '-d', os.path.join(work, 'bench.hds'),
                               '-u'], env=env, cwd=home, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        sys.stdout.write(done.stdout.decode(errors='replace'))
        if done.returncode != 0:
            print('the run ended with %d' % done.returncode)
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
