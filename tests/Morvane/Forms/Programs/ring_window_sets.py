#!/usr/bin/env python3
"""Ring-data sets for the main window's range tests, written with ring_set.py.

  ring_window_sets.py GENERATOR_DIR OUTDIR

Writes into OUTDIR/NAME/ and prints a line per set, tab-separated: its name, its description
path and the range the registered files span (from, to: "yyyy-MM-dd HH:mm:ss.zzz" in UTC, or
"-" and "-" when no file registers):
  one-instant   one file holding one value: start equal to end; group name "Kessel:Nord"
  one-refused   a good file and a file cut inside its header with a later range
  no-files      a description without ring files
"""
import datetime
import os
import sys

sys.path.insert(0, sys.argv[1])
import ring_set as rs  # noqa: E402

OUT = sys.argv[2]
START = rs.MIDNIGHT + 6 * 3600  # 2020-09-14 06:00:00 UTC


def text(seconds, micros=0):
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc) + datetime.timedelta(microseconds=micros)
    return moment.strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (moment.microsecond // 1000)


def span(ring_file):
    times = ring_file.times()
    return text(*min(times)), text(*max(times))


def write(s, registered):
    record = rs.write_set(s, OUT, None, 1)
    return [os.path.join(OUT, record['description'])] + list(registered or ('-', '-'))


def main():
    sets = {}
    s = rs.RingSet('one-instant', 'one value', group_name='Kessel:Nord')
    s.files = [rs.RingFile(s.name_of(1), [(rs.f32(1, START, 250000, 1.5), 'long')])]
    sets[s.name] = write(s, span(s.files[0]))

    s = rs.RingSet('one-refused', 'a good file beside one cut in its header')
    good = [(rs.f32(1, START + n, 0, float(n)), 'long') for n in range(10)]
    later = [(rs.f32(1, START + 3600 + n, 0, float(n)), 'long') for n in range(10)]
    s.files = [rs.RingFile(s.name_of(1), good, tag=1), rs.RingFile(s.name_of(2), later, tag=1, cut=40)]
    sets[s.name] = write(s, span(s.files[0]))

    s = rs.RingSet('no-files', 'no ring file at all')
    sets[s.name] = write(s, None)
    for name, fields in sets.items():
        print('\t'.join([name] + fields))


if __name__ == '__main__':
    main()
