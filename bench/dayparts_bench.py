#!/usr/bin/env python3
"""Day-part series: years of ring day files into one multi-part database (reported, never
asserted).

  bench/dayparts_bench.py PROGRAM [PROGRAM ...] [--parts 183,366,732,1464] [--channels 10]
                          [--interval 600] [--nofile N] [--rounds 1] [--keep DIR]

For each part count a set of that many ring day files (tests/generators/ring_set.py days: a float
per channel every INTERVAL seconds) is converted by each program in turn (headless, a home of its
own) into one .hdd, a data part a day. Each row: the program, the parts, wall seconds, wall
milliseconds per part, CPU seconds (user and system, every thread), peak RSS, the peak number of
open descriptors (sampled from /proc every 10 ms) and the exit code. With --nofile the runs have
that soft and hard RLIMIT_NOFILE. The device configuration generator is taken from the first
program's build folder (build/<preset>/tests/device_config_gen). Targets: time per part at the
largest count within 1.3 x that at the smallest; peak RSS at the largest at most that at the
smallest plus a quarter of the cache budget; with --nofile 1024 every run exits 0.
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
GENERATOR = os.path.join(ROOT, 'tests', 'generators', 'ring_set.py')


def config_generator(program):
    build = os.path.dirname(os.path.dirname(os.path.abspath(program)))
    return os.path.join(build, 'tests', 'device_config_gen')


def make_days(folder, days, channels, interval, config_gen):
    subprocess.run([sys.executable, GENERATOR, 'days', folder, '--config-gen', config_gen, '--files', str(days),
                    '--channels', str(channels), '--interval', str(interval), '--seed', '1'],
                   check=True, capture_output=True)
    return os.path.join(folder, 'days', 'days.ExternalDataStorage-xml')


def home_environment(home):
    env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM')}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, 'config'), XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_STATE_HOME=os.path.join(home, 'state'), XDG_CACHE_HOME=os.path.join(home, 'cache'),
               KELDRUN_REGISTRY_DIR=os.path.join(home, 'reg'))
    os.makedirs(os.path.join(home, 'reg'), exist_ok=True)
    with open(os.path.join(home, 'reg', 'registry.ini'), 'w') as f:
        f.write('[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n')
    return env


def open_descriptors(pid):
    try:
        return len(os.listdir('/proc/%d/fd' % pid))
    except OSError:
        return 0


def run(program, args, home, nofile):
    """(wall s, exit code, CPU s, peak RSS bytes, peak descriptors) of one run."""
    env = home_environment(home)

    def limits():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    began = time.monotonic()
    child = subprocess.Popen([program] + args, env=env, cwd=home, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=limits)
    peak_fds = 0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid != 0:
            break
        peak_fds = max(peak_fds, open_descriptors(child.pid))
        time.sleep(0.01)
    return (time.monotonic() - began, os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime,
            usage.ru_maxrss * 1024, peak_fds)


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument('programs', nargs='+')
    parser.add_argument('--parts', default='183,366,732,1464')
    parser.add_argument('--channels', type=int, default=10)
    parser.add_argument('--interval', type=int, default=600)
    parser.add_argument('--nofile', type=int, default=0)
    parser.add_argument('--rounds', type=int, default=1)
    parser.add_argument('--keep')
    a = parser.parse_args()
    a.programs = [os.path.abspath(p) for p in a.programs]
    top = a.keep or tempfile.mkdtemp(prefix='dayparts-')
    config_gen = config_generator(a.programs[0])
    print('%-40s %6s %8s %9s %8s %9s %6s %5s' % ('program', 'parts', 'wall s', 'ms/part', 'CPU s', 'RSS MiB',
                                                  'fds', 'exit'))
    try:
        for parts in (int(p) for p in a.parts.split(',')):
            description = make_days(os.path.join(top, 'set-%d' % parts), parts, a.channels, a.interval, config_gen)
            for round_ in range(a.rounds):
                for index, program in enumerate(a.programs):
                    home = os.path.join(top, 'home-%d-%d-%d' % (parts, round_, index))
                    os.makedirs(home)
                    wall, code, cpu, rss, fds = run(program, [description, '-d', os.path.join(home, 'y.hdd')], home,
                                                    a.nofile)
                    print('%-40s %6d %8.2f %9.2f %8.2f %9.1f %6d %5d' % (
                        program[-40:], parts, wall, wall * 1000 / parts, cpu, rss / 2 ** 20, fds, code), flush=True)
                    if not a.keep:
                        shutil.rmtree(home, ignore_errors=True)
    finally:
        if not a.keep:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == '__main__':
    main()
