#!/usr/bin/env python3
"""Memory-export conversion figures (reported, never asserted).

  bench/memexport_bench.py [--values N] [--channels N] [--files N] [--build DIR] [--keep DIR]

Writes an export tree of one storage group (default 10^7 values over 100 channels in 24 hourly
files: doubles, with 2.5 % texts and 2.5 % blocks), converts it with the program into a .hds and
a .hdd database and prints, for each, a row named by the value count ("10^7 values -> .hds"):
values/s, MB/s of value files, the program's CPU seconds (user and system, every thread), peak
RSS; then the conversion target; beside them a plain read of the value files, the decode-only
rate (bench/memexport_decode_bench) and the engine's AddValue figure (bench/hdb_write_bench,
BM_AddValuePlain). The build folder defaults to build/default; --keep leaves the tree and the
databases in DIR.
"""
import argparse
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'generators'))

import device_records as dr  # noqa: E402

JAN_2024 = 1704067200
HOUR = 3600
TARGET_RATE = 2e6  # values/s of the conversion of 10^7 values, end to end


def block_record():
    """A record that decodes to a block value, from the record generator's cases."""
    for name, data, _ in dr.cases(random.Random(1)):
        result = dr.read_entry(data, 0).get('result', {})
        if result.get('kind') == 'value' and result.get('type') == 12 and len(data) < 400:
            return bytearray(data)
    raise SystemExit('no block record among the generator cases')


def head(channel, seconds, code):
    return struct.pack('>IBBhii4sB', channel, 0, 0, 0, seconds, 0, b'\0\0\0\0', code)


def write_tree_head(top, channels):
    """The files of an export tree of one storage group but its value files, with a float
    channel configuration each; the group's folder."""
    group = os.path.join(top, 'mem', '00000001')
    os.makedirs(group)
    os.makedirs(os.path.join(top, 'Config'))
    with open(os.path.join(top, 'MemExportConfig.xml'), 'w') as f:
        f.write('<?xml version="1.0"?>\n<Root><MemExportConfig><StorageGroup ID="00000001"/></MemExportConfig></Root>\n')
    with open(os.path.join(top, 'MemExport_Res.GetStatus.xml'), 'w') as f:
        f.write('<?xml version="1.0"?>\n<Root><Hardware HighID="00BE0001"/></Root>\n')
    for channel in range(1, channels + 1):
        with open(os.path.join(top, 'Config', '%08X_v1.xml' % channel), 'w') as f:
            f.write('<?xml version="1.0"?>\n<Config LastModified="2023-01-01T00:00:00Z"><Channel ID="%08X" '
                    'Parent="00000000"><Type><Variable/></Type><Name>Channel %d</Name><Unit>bar</Unit>'
                    '<Datatypes><Float/></Datatypes></Channel></Config>\n' % (channel, channel))
    return group


def write_tree(top, values, channels, files):
    group = write_tree_head(top, channels)
    block = block_record()
    total_bytes = 0
    for n in range(files):
        per_file = values // files + (1 if n < values % files else 0)
        start = JAN_2024 + n * HOUR
        name = 'bench __fromtime__%s.000+00_00__totime__%s.000+00_00.memexport' % (
            time.strftime('%Y-%m-%dT%H_%M_%S', time.gmtime(start)),
            time.strftime('%Y-%m-%dT%H_%M_%S', time.gmtime(start + HOUR)))
        chunks = []
        rounds = -(-per_file // channels)  # the last, partial round stays inside the hour
        step_us = HOUR * 1000000 // max(rounds, 1)
        for i in range(per_file):
            channel = 1 + i % channels
            us = (i // channels) * step_us
            seconds, micros = start + us // 1000000, us % 1000000
            kind = i % 40
            if kind == 13:
                text = b'state %d' % i
                chunks.append(head(channel, seconds, 16) + struct.pack('>I', len(text)) + text)
            elif kind == 27:
                struct.pack_into('>I', block, 0, channel)
                struct.pack_into('>ii', block, 8, seconds, micros)
                chunks.append(bytes(block))
            else:
                record = bytearray(head(channel, seconds, 10) + struct.pack('>d', i * 0.25))
                struct.pack_into('>i', record, 12, micros)
                chunks.append(bytes(record))
        data = b''.join(chunks)
        total_bytes += len(data)
        with open(os.path.join(group, name), 'wb') as f:
            f.write(data)
    return group, values, total_bytes


def run_program(program, source, dest, home):
    env = {k: v for k, v in os.environ.items() if k != 'DISPLAY'}
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, 'config'), XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_STATE_HOME=os.path.join(home, 'state'), KELDRUN_REGISTRY_DIR=os.path.join(home, 'reg'))
    os.makedirs(os.path.join(home, 'reg'), exist_ok=True)
    with open(os.path.join(home, 'reg', 'registry.ini'), 'w') as f:
        f.write('[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n')
    began = time.monotonic()
    child = subprocess.Popen([program, source, '-d', dest], env=env, cwd=home, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    return (time.monotonic() - began, os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime,
            usage.ru_maxrss * 1024)


def count_label(values):
    """'10^7 values' for a power of ten, else the count."""
    exponent = round(math.log10(values)) if values > 0 else 0
    return '10^%d values' % exponent if exponent >= 2 and 10 ** exponent == values else '%d values' % values


def plain_read(folder):
    began = time.monotonic()
    total = 0
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), 'rb') as f:
            while True:
                chunk = f.read(8 << 20)
                if not chunk:
                    break
                total += len(chunk)
    return total / max(time.monotonic() - began, 1e-9)


def google_benchmark(program, name):
    if not os.path.exists(program):
        return None
    done = subprocess.run([program, '--benchmark_filter=' + name, '--benchmark_format=json'], capture_output=True)
    if done.returncode != 0:
        return None
    for entry in json.loads(done.stdout)['benchmarks']:
        if 'items_per_second' in entry:
            return entry['items_per_second']
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--values', type=int, default=10 ** 7)
    parser.add_argument('--channels', type=int, default=100)
    parser.add_argument('--files', type=int, default=24)
    parser.add_argument('--build', default=os.path.join(ROOT, 'build', 'default'))
    parser.add_argument('--keep')
    args = parser.parse_args()
    work = args.keep or tempfile.mkdtemp(prefix='morvane-memexport-bench-')
    os.makedirs(work, exist_ok=True)
    try:
        top = os.path.join(work, 'tree')
        shutil.rmtree(top, ignore_errors=True)
        folder, values, size = write_tree(top, args.values, args.channels, args.files)
        print('tree: %d values, %d files, %.1f MB' % (values, args.files, size / 1e6))
        program = os.path.join(args.build, 'app', 'morvane')
        rates = {}
        for extension in ('.hds', '.hdd'):
            dest = os.path.join(work, 'bench' + extension)
            shutil.rmtree(dest, ignore_errors=True)
            if os.path.exists(dest):
                os.remove(dest)
            seconds, code, cpu, rss = run_program(program, os.path.join(top, 'MemExportConfig.xml'), dest,
                                                  os.path.join(work, 'home' + extension))
            rates[extension] = values / seconds if code == 0 else 0
            print('%s -> %s: exit %d, %.1f s, %.0f values/s, %.1f MB/s, CPU %.1f s, peak RSS %.0f MiB' % (
                count_label(values), extension, code, seconds, values / seconds, size / 1e6 / seconds, cpu,
                rss / 2 ** 20))
        verdicts = ', '.join('%s %s' % (extension, 'met' if rate >= TARGET_RATE else 'missed')
                             for extension, rate in rates.items())
        print('target (printed, never asserted): the conversion of 10^7 values >= 2 M values/s end to end (%s), '
              'peak RSS unchanged or lower (against an earlier run)' % (
                  verdicts if values == 10 ** 7 else 'not checked: this run converts %s' % count_label(values)))
        print('plain read of the value files: %.0f MB/s' % (plain_read(folder) / 1e6))
        decode = google_benchmark(os.path.join(args.build, 'bench', 'memexport_decode_bench'), 'BM_DecodeMemExport')
        print('decode only: %s' % ('%.0f values/s' % decode if decode else 'not built'))
        engine = google_benchmark(os.path.join(args.build, 'bench', 'hdb_write_bench'), 'BM_AddValuePlain')
        print('engine AddValue: %s' % ('%.0f values/s' % engine if engine else 'not built'))
        print('back-pressure share: not measured (the program does not report its waits)')
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
