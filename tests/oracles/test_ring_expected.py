#!/usr/bin/env python3
"""Self-test of ring_expected.py on small sets built here, file by file: the edge cases of the
ring files and of their conversion, as tables.

Run: python3 tests/oracles/test_ring_expected.py
"""
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'generators'))

import ring_expected as rx  # noqa: E402
import ring_set as rs  # noqa: E402

SERIAL, GROUP = 0x00C0FFEE, 0x0000A001
T10 = rs.MIDNIGHT + 10 * 3600           # 10:00:00 UTC
NS10 = rs.ns_of(T10)
SECOND = 10 ** 9


def f32(channel, seconds, number, micros=0, big=True):
    return rs.f32(channel, seconds, micros, number, big)


def ring_file(entries=(), little=False, tag=0, **kw):
    return rs.RingFile('x', entries, little, tag, **kw).data(GROUP)


def description(misc=True, high='00001234', name='Kessel', group='0000A001', serial='00C0FFEE', drop=()):
    s = rs.RingSet('t', '', group_name=name)
    return rs.description_xml(s, misc=misc, drop=drop, overrides={'HighID': high, 'ID': group, 'SerialNo': serial,
                                                                  'Name': name})


def config_xml(channel, template=False):
    return ('<?xml version="1.0"?>\n<Config%s><Channel ID="%08X" Parent="00000000"><Type><Variable/></Type>'
            '</Channel></Config>\n' % (' Template="true"' if template else '', channel)).encode()


class SetDir:
    """A set in a temporary folder: description, config/ and data/."""

    def __init__(self, tmp, files, desc=None, configs=None):
        self.tmp = tmp
        os.makedirs(os.path.join(tmp, 'data'), exist_ok=True)
        os.makedirs(os.path.join(tmp, 'config'), exist_ok=True)
        self.path = os.path.join(tmp, 's.ExternalDataStorage-xml')
        with open(self.path, 'wb') as f:
            f.write(desc if desc is not None else description())
        self.names = []
        for n, data in enumerate(files):
            name = rs.ring_name(SERIAL, GROUP, n + 1)
            self.names.append(name)
            with open(os.path.join(tmp, 'data', name), 'wb') as f:
                f.write(data)
        for name, text in (configs or {}).items():
            with open(os.path.join(tmp, 'config', name), 'wb') as f:
                f.write(text)

    def expect(self, frm=rx.MIN_NS, to=rx.MAX_NS):
        return rx.expect(self.path, frm, to)


def all_configs(*channels):
    return {'%08X.xml' % c: config_xml(c) for c in channels}


class Base(unittest.TestCase):
    def run_set(self, files, frm=rx.MIN_NS, to=rx.MAX_NS, **kw):
        with tempfile.TemporaryDirectory() as tmp:
            s = SetDir(tmp, files, **kw)
            answer = s.expect(frm, to)
            answer['_names'] = s.names
            return answer

    def file(self, answer, n):
        return next(f for f in answer['files'] if f['name'] == answer['_names'][n])

    def values(self, answer, channel=1):
        return answer['values'].get('0x%016x' % ((answer['description']['device_id'] << 32) | channel), [])


class Description(Base):
    def test_device_id_and_group_name(self):
        for name, desc, device, group_name in [
                ('with Misc', description(), 0x1234, 'Kessel'),
                ('without Misc', description(misc=False), SERIAL, 'Kessel'),
                ('HighID 00000000', description(high='00000000'), SERIAL, 'Kessel'),
                ('HighID unreadable', description(high='1234'), SERIAL, 'Kessel'),
                ('empty Name', description(name=''), 0x1234, 'Group_0x0000A001')]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                d = rx.read_description(SetDir(tmp, [], desc=desc).path)
                self.assertTrue(d['usable'])
                self.assertEqual((d['device_id'], d['group_name'], d['group_id'], d['serial']),
                                 (device, group_name, GROUP, SERIAL))

    def test_unusable(self):
        rows = [(item, description(drop=(item,)), item) for item in
                ('ConfigPath', 'DataPath', 'StorageGroup', 'Name', 'ID', 'Hardware', 'SerialNo')]
        rows += [('ID 0', description(group='00000000'), 'ID'),
                 ('SerialNo 0', description(serial='00000000'), 'SerialNo'),
                 ('ID FFFFFFFF', description(group='FFFFFFFF'), 'ID'),
                 ('ID 7 digits', description(group='000A001'), 'ID'),
                 ('broken XML', description()[:-20], None)]
        for name, desc, problem in rows:
            with self.subTest(name):
                answer = self.run_set([ring_file([(f32(1, T10, 1.0), 'long')])], desc=desc)
                self.assertFalse(answer['description']['usable'])
                if problem:
                    self.assertEqual(answer['description']['problem'], problem)
                self.assertEqual(answer['outcome'], {'exit': 1, 'failure': 'description', 'database': False,
                                                     'empty': True, 'incomplete': False})
                self.assertEqual(answer['found'], [])

    def test_paths_take_both_separators(self):
        d = rx.resolve('/a/b/', 'x\\y/z')
        self.assertEqual(d, '/a/b/x/y/z/')
        self.assertEqual(rx.resolve('/a/', ''), '/a/')

    def test_pattern_takes_serial_not_high_id_and_ignores_decoys(self):
        with tempfile.TemporaryDirectory() as tmp:
            s = SetDir(tmp, [ring_file([(f32(1, T10, 1.0), 'long')])], configs=all_configs(1))
            good = ring_file([(f32(1, T10, 1.0), 'long')])
            for decoy in [rs.ring_name(0x1234, GROUP, 1), rs.ring_name(SERIAL, GROUP + 1, 1),
                          rs.ring_name(SERIAL, GROUP, 1).replace('.ring', '.rin'),
                          'Quenix_SN-%08x_MEM-%08x_IDX-1_TIME-200914-000000.ring' % (SERIAL, GROUP)]:
                with open(os.path.join(tmp, 'data', decoy), 'wb') as f:
                    f.write(good)
            answer = s.expect()
            self.assertEqual(answer['found'], s.names)


class Header(Base):
    def test_open_rows(self):
        e = [(f32(1, T10, 1.0), 'long')]
        rows = [
            ('XQ, other group, flags 0x0003', ring_file(e, group=0x12345678, flags=3), 'ok'),
            ('XQ little-endian', ring_file(e, little=True), 'ok'),
            ('no magic, version 2, same group', ring_file(e, magic=False, version=2), 'ok'),
            ('no magic, version 2, flags 0x0001', ring_file(e, magic=False, version=2, flags=1), 'refused'),
            ('no magic, version 2, flags 0x0002', ring_file(e, magic=False, version=2, flags=2), 'refused'),
            ('no magic, version 2, other group', ring_file(e, magic=False, version=2, group=GROUP + 1), 'refused'),
            ('no magic, version 1', ring_file(e, magic=False, version=1), 'refused'),
            ('60 bytes', ring_file(e)[:60], 'refused'),
            ('59 bytes', ring_file(e)[:59], 'refused'),
            ('data offset -1', ring_file(e, data_offset=-1), 'refused'),
            ('data offset 59', ring_file(e, data_offset=59), 'refused'),
            ('data offset size + 1', ring_file([], data_offset=66, pad=bytes(5)), 'refused'),
            ('data offset size', ring_file([], data_offset=65, pad=bytes(5)), 'ok'),
        ]
        for name, data, state in rows:
            with self.subTest(name):
                answer = self.run_set([data], configs=all_configs(1))
                f = self.file(answer, 0)
                self.assertEqual(f['open'], state)
                if state == 'refused':
                    self.assertIn({'level': 'Error', 'phase': 'register',
                                   'text': "Filetyp of '%s' is not supported." % (
                                       answer['description']['data_folder'] + f['name'])}, answer['log'])
                    self.assertEqual(answer['refused'], [f['name']])

    def test_little_endian_header_and_entries(self):
        entries = [(f32(1, T10, 1.5), 'long'), (rs.rec(5, struct.pack('<I', 77), 2, T10 + 1), 'inline'),
                   (rs.rec(16, channel=3, seconds=T10 + 2, body=b'abcdefgh'), 40)]
        little = ring_file(entries, little=True, tag=0x01020304)
        big = ring_file(entries, tag=0x01020304)
        self.assertEqual(little[8:10], b'\x00\x08')
        self.assertEqual(little[0:2], b'QX')
        self.assertEqual(big[0:2], b'XQ')
        answers = [self.run_set([data], configs=all_configs(1, 2, 3)) for data in (big, little)]
        self.assertEqual(answers[0]['values'], answers[1]['values'])
        self.assertEqual(self.file(answers[1], 0)['tag'], 0x01020304)
        self.assertTrue(self.file(answers[1], 0)['little_endian'])
        self.assertEqual(len(answers[0]['values']), 3)

    def test_header_times(self):
        for seconds, ns in [(631151999, rx.MIN_NS), (631152000, rx.MIN_NS), (631152001, rx.MIN_NS + SECOND),
                            (0, rx.MIN_NS), (-5, rx.MIN_NS)]:
            with self.subTest(seconds):
                t = rx.header_time((0, 0, 0, seconds, 0))
                self.assertEqual((t.valid, t.ns), (True, ns))
        self.assertEqual(rx.header_time((0, 0, 0, 631152000, 0)), rx.MIN_TIME)

    def test_registration_rows(self):
        e = [(f32(1, T10 + n, float(n)), 'long') for n in range(5)]
        first, last = (T10, 0), (T10 + 4, 0)
        rows = [  # name, file, scanned, registered range (seconds from T10)
            ('untrusted, header disagrees', ring_file(e, first=(T10 - 50, 0), last=(T10 + 50, 0)), True, (0, 4)),
            ('trusted, ordered, disagrees', ring_file(e, trusted=True, first=(T10 - 50, 0), last=(T10 + 50, 0)),
             False, (-50, 50)),
            ('trusted, first after last', ring_file(e, trusted=True, first=last, last=first), True, (0, 4)),
            ('trusted, first equals last', ring_file(e, trusted=True, first=last, last=last), True, (0, 4)),
            ('trusted, unset first', ring_file(e, trusted=True, first=(0, 0), last=last), True, (0, 4)),
            ('trusted, unset last', ring_file(e, trusted=True, first=first, last=(5, 0)), True, (0, 4)),
            ('trusted, both unset', ring_file(e, trusted=True, first=(0, 0), last=(0, 0)), True, (0, 4)),
        ]
        for name, data, scanned, (a, b) in rows:
            with self.subTest(name):
                f = self.file(self.run_set([data], configs=all_configs(1)), 0)
                self.assertEqual(f['scanned'], scanned)
                self.assertTrue(f['registered'])
                self.assertEqual((int(f['from']['ns']), int(f['to']['ns'])), (NS10 + a * SECOND, NS10 + b * SECOND))
                self.assertEqual(int(f['end_to']['ns']), NS10 + b * SECOND)

    def test_end_to_takes_the_block_span(self):
        rng = rs.random.Random(1)
        block = rs.analog_block(1, T10, 0, rng, count=10, interval_us=1000)
        f = self.file(self.run_set([ring_file([(f32(1, T10 - 1, 1.0), 'long'), (block, 'long')])],
                                   configs=all_configs(1)), 0)
        self.assertEqual(int(f['to']['ns']), NS10)
        self.assertEqual(int(f['end_to']['ns']), NS10 + 10 * 10 ** 6)


class Walk(Base):
    def test_entry_forms(self):
        for name, entry, length, result in [
                ('32 inline integer', (rs.rec(5, struct.pack('<I', 0xDEADBEEF), 1, T10), 'inline'), 32,
                 {'type': 2, 'value': str(0xDEADBEEF)}),
                ('36 float', (f32(1, T10, 1.5), 'long'), 36, {'type': 3, 'bits': '0x3fc00000'}),
                ('40 text', (rs.rec(16, channel=1, seconds=T10, body=b'ABCDEFGH'), 'long'), 40,
                 {'type': 7, 'utf8': b'ABCDEFGH'.hex()}),
                ('40 float padded', (f32(1, T10, -2.0), 40), 40, {'type': 3, 'bits': '0xc0000000'}),
                ('32 status only', (rs.rec(13, channel=1, seconds=T10), 'inline'), 32, {'type': 11}),
                ('32 time', (rs.rec(11, struct.pack('<ii', T10, 0), 1, T10), 'inline'), 32, {'type': 5})]:
            with self.subTest(name):
                data = ring_file([entry])
                self.assertEqual(struct.unpack_from('>I', data, 60 + 20)[0], length)
                self.assertEqual(len(data), 60 + length)
                v = self.values(self.run_set([data], configs=all_configs(1)))
                self.assertEqual(len(v), 1)
                for key, want in result.items():
                    self.assertEqual(v[0][key], want)

    def test_text_entry_is_rebuilt_with_a_body_length(self):
        entry = rs.ring_entry(rs.rec(16, channel=1, seconds=T10, body=b'ABCDEFGH'), False)
        rebuilt = rx.rebuild(entry[:32], False, entry[32:], entry[24:32])
        self.assertEqual(len(rebuilt), 21 + 4 + 8)
        self.assertEqual(rebuilt[20], 16)
        self.assertEqual(rebuilt[21:25], struct.pack('>I', 8))
        self.assertEqual(rebuilt[25:], b'ABCDEFGH')

    def test_walk_rows(self):
        good = [(f32(1, T10 + n, float(n)), 'long') for n in range(4)]
        whole = ring_file(good)
        rows = [  # name, data, entries, values, cut offset (None: not cut), tail
            ('whole', whole, 4, 4, None, 0),
            ('last payload cut', whole[:-1], 3, 3, 60 + 3 * 36, 0),
            ('last header cut: 20 bytes, no entry', whole[:60 + 3 * 36 + 20], 3, 3, None, 20),
            ('1-byte tail', whole + b'\x00', 4, 4, None, 1),
            ('31-byte tail', whole + bytes(31), 4, 4, None, 31),
            ('32 zero bytes: an entry of length 0', whole + bytes(32), 4, 4, 60 + 4 * 36, 0),
            ('length 16', ring_file(good[:2] + [(f32(1, T10 + 9, 9.0), 16)] + good[2:]), 2, 2, 60 + 2 * 36, 0),
            ('length 0', ring_file(good[:1] + [(f32(1, T10 + 9, 9.0), 0)]), 1, 1, 60 + 36, 0),
            ('61 bytes, offset 60', ring_file([], tail=b'\x00'), 0, 0, None, 1),
            ('types 253-255', ring_file([(rs.rec(253, bytes(8), 1, T10), 'inline'),
                                         (rs.rec(254, b'', 1, T10), 'inline'),
                                         (rs.rec(255, b'', 1, T10), 'long')] + good), 7, 4, None, 0),
            ('skipped large payload', ring_file(good[:1] + [(rs.rec(16, channel=1, seconds=T10 + 8,
                                                                    body=b'x' * 0x40400), 'long')] + good[1:]),
             5, 4, None, 0),
        ]
        for name, data, entries, values, cut, tail in rows:
            with self.subTest(name):
                h, refusal = rx.read_header(data, GROUP)
                self.assertIsNone(refusal)
                w, items = rx.walk(data, h, 0x1234)
                self.assertEqual((w.entries, w.values, w.cut, w.tail), (entries, values, cut, tail))
        w, _ = rx.walk(rows[-1][1], rx.read_header(rows[-1][1], GROUP)[0], 0)
        self.assertEqual(w.skipped_large, [60 + 36])
        w, _ = rx.walk(rows[-2][1], rx.read_header(rows[-2][1], GROUP)[0], 0)
        self.assertEqual(w.none, {'not a value type': 3})

    def test_bytes_behind_the_last_entry(self):
        good = [(f32(1, T10 + n, float(n)), 'long') for n in range(4)]
        whole = ring_file(good)
        rows = [  # name, files, values of channel 1, exit, failure
            ('1 byte', [whole + b'\x00'], 4, 0, None),
            ('7 zero bytes', [whole + bytes(7)], 4, 0, None),
            ('31 bytes', [whole + b'\xff' * 31], 4, 0, None),
            ('an entry header cut at 20', [whole[:60 + 3 * 36 + 20]], 3, 0, None),
            ('61 bytes beside a good file', [whole, ring_file([], tail=b'\x00')], 4, 0, None),
            ('32 zero bytes', [whole + bytes(32)], 4, 1, 'read error'),
            ('a payload cut', [whole[:-1]], 3, 1, 'read error'),
        ]
        for name, files, values, code, failure in rows:
            with self.subTest(name):
                answer = self.run_set(files, configs=all_configs(1))
                self.assertEqual((answer['outcome']['exit'], answer['outcome']['failure']), (code, failure))
                self.assertEqual(answer['outcome']['incomplete'], code == 1)
                self.assertEqual(len(self.values(answer)), values)
                self.assertEqual(answer['refused'], [])
                ends = [line for line in answer['log'] if line.get('text', '').startswith('Unexpected ring')]
                self.assertEqual(bool(ends), code == 1)
                self.assertEqual(any(line['level'] == 'Error' for line in answer['log']), code == 1)

    def test_cut_file_registered_then_read_error(self):
        good = [(f32(1, T10 + n, float(n)), 'long') for n in range(4)]
        answer = self.run_set([ring_file(good)[:-2]], configs=all_configs(1))
        self.assertTrue(self.file(answer, 0)['registered'])
        self.assertEqual(answer['outcome']['failure'], 'read error')
        self.assertEqual(answer['outcome']['exit'], 1)
        self.assertEqual(len(self.values(answer)), 3)
        texts = [line.get('text') for line in answer['log']]
        self.assertIn('Unexpected ring binaery data end of file reached @ 0x%x' % (60 + 3 * 36), texts)

    def test_files_without_a_value(self):
        old = [(f32(1, rs.dr.YEAR_1990 - 10 + n, 1.0), 'long') for n in range(3)]
        good = [(f32(1, T10, 1.0), 'long')]
        rows = [  # name, files, registered, refused, failure, database
            ('every entry before 1990', [ring_file(old)], 0, 0, 'no value', False),
            ('no entry at all', [ring_file([], data_offset=64, pad=bytes(4))], 0, 0, None, True),
            ('61 bytes, offset 60, only', [ring_file([], tail=b'\x00')], 0, 0, None, True),
            ('61 bytes, offset 60, beside a good file', [ring_file([], tail=b'\x00'), ring_file(good)], 1, 0, None,
             True),
            ('before 1990 beside a good file', [ring_file(old), ring_file(good)], 1, 0, None, True),
            ('trusted header over old entries', [ring_file(old, trusted=True, first=(T10, 0), last=(T10 + 1, 0))],
             1, 0, 'no value decoded', True),
        ]
        for name, files, registered, refused, failure, database in rows:
            with self.subTest(name):
                answer = self.run_set(files, configs=all_configs(1))
                self.assertEqual(answer['counts']['registered'], registered)
                self.assertEqual(answer['counts']['refused'], refused)
                self.assertEqual(answer['outcome']['failure'], failure)
                self.assertEqual(answer['outcome']['database'], database)
                self.assertEqual(answer['outcome']['exit'], 1 if failure else 0)


class Conversion(Base):
    def test_supersede_rows(self):
        e = [(f32(1, T10 + n, float(n)), 'long') for n in range(6)]
        shorter = e[:4]
        rows = [  # name, files (in name order), superseded indexes, kept count
            ('same From and tag, later end kept', [ring_file(e, tag=1), ring_file(shorter, tag=1)], [1], 1),
            ('equal ends, the larger second', [ring_file(e, tag=1), ring_file(e, tag=1, data_offset=61, pad=b'\x00')],
             [0], 1),
            ('equal ends and sizes: the first removed', [ring_file(e, tag=1), ring_file(e, tag=1)], [0], 1),
            ('equal ends, the smaller second: both kept',
             [ring_file(e, tag=1, data_offset=61, pad=b'\x00'), ring_file(e, tag=1)], [], 2),
            ('other tags all kept', [ring_file(e, tag=1), ring_file(e, tag=2), ring_file(shorter, tag=3)], [], 3),
            ('other From kept', [ring_file(e, tag=1), ring_file(e[1:], tag=1)], [], 2),
        ]
        for name, files, removed, kept in rows:
            with self.subTest(name):
                answer = self.run_set(files, configs=all_configs(1))
                self.assertEqual([r['name'] for r in answer['superseded']], [answer['_names'][i] for i in removed])
                self.assertEqual(len(answer['kept']), kept)
                self.assertEqual(answer['selected'], answer['kept'])

    def test_order(self):
        e = [(f32(1, T10 + n, float(n)), 'long') for n in range(6)]
        files = [ring_file(e[2:], tag=1), ring_file(e[:3], tag=9), ring_file(e[:3], tag=2), ring_file(e, tag=2)]
        answer = self.run_set(files, configs=all_configs(1))
        n = answer['_names']
        self.assertEqual(answer['order'], [n[2], n[1], n[3], n[0]])

    def carry_rows(self):
        rng = rs.random.Random(3)
        held_block = rs.analog_block(2, T10 - 50, 0, rng, count=4)
        straddle = rs.analog_block(6, T10 - 1, 999000, rng, count=8, interval_us=1000)
        return [
            (f32(1, T10 - 60, 1.0), 'long'),
            (held_block, 'long'),
            (rs.rec(14, struct.pack('<ff', 1.0, 2.0), 3, T10 - 40), 'inline'),
            (rs.digital_block(4, T10 - 30, 0, [0, 1, 0, 1], [0, 2, 5, 6]), 'long'),
            (straddle, 'long'),
            (rs.rec(5, struct.pack('<I', 9), 5, T10 - 20), 'inline'),
            (f32(1, T10 + 60, 2.0), 'long'),
            (f32(2, T10 + 61, 2.5), 'long'),
            (rs.rec(14, struct.pack('<ff', 3.0, 4.0), 3, T10 + 62), 'inline'),
            (rs.rec(0, b'\x00', 4, T10 + 63), 'inline'),
            (f32(6, T10 + 64, 6.0), 'long'),
            (rs.rec(5, struct.pack('<I', 10), 5, T10 + 65), 'inline'),
            (f32(7, T10 + 300, 7.0), 'long'),
            (f32(9, T10 + 301, 9.0), 'long'),
        ]

    def test_carry_in(self):
        answer = self.run_set([ring_file(self.carry_rows())], NS10, NS10 + 300 * SECOND,
                              configs=all_configs(1, 2, 3, 4, 5, 6, 7, 9))
        rows = [  # channel, [(type, time offset in ns from 10:00, carried)]
            (1, [(3, 0, True), (3, 60 * SECOND, False)]),
            (2, [(3, 0, True), (3, 61 * SECOND, False)]),
            (3, [(15, 62 * SECOND, False)]),
            (4, [(1, 0, True), (1, 63 * SECOND, False)]),
            (5, [(2, 0, True), (2, 65 * SECOND, False)]),
            (6, [(12, -10 ** 6, False), (3, 64 * SECOND, False)]),
            (7, [(3, 300 * SECOND, False)]),
            (9, []),
        ]
        for channel, want in rows:
            with self.subTest(channel=channel):
                got = [(v['type'], int(v['time']['ns']) - NS10, v['carried']) for v in self.values(answer, channel)]
                self.assertEqual(got, want)
        self.assertEqual(self.values(answer, 1)[0]['bits'], '0x3f800000')
        self.assertIs(self.values(answer, 4)[0]['value'], True)
        self.assertEqual(self.values(answer, 5)[0]['value'], '9')
        block_last = self.values(answer, 2)[0]['value']
        self.assertIn('compact', block_last)
        self.assertEqual(answer['counts']['carried'], 4)
        self.assertEqual(answer['counts']['dropped'], 1)  # the float pair
        self.assertEqual(answer['counts']['outside'], 1)
        self.assertIn('0x%016x' % ((0x1234 << 32) | 9), answer['channels'])  # outside only, still configured
        self.assertEqual(answer['configs']['0x%016x' % ((0x1234 << 32) | 9)]['file'], '00000009.xml')

    def test_to_kept_one_ns_later_dropped(self):
        for to, kept in [(NS10 + 300 * SECOND, True), (NS10 + 300 * SECOND - 1, False)]:
            with self.subTest(to=to):
                answer = self.run_set([ring_file(self.carry_rows())], NS10, to,
                                      configs=all_configs(1, 2, 3, 4, 5, 6, 7, 9))
                self.assertEqual(bool(self.values(answer, 7)), kept)

    def test_whole_range_holds_nothing(self):
        answer = self.run_set([ring_file(self.carry_rows())], configs=all_configs(1, 2, 3, 4, 5, 6, 7, 9))
        self.assertEqual(answer['counts']['carried'], 0)
        self.assertEqual(answer['counts']['dropped'], 0)
        self.assertEqual(answer['counts']['in_range'], len(self.carry_rows()))

    def test_bounds_of_the_files_read(self):
        first = [(f32(1, T10 - 120, 1.0), 'long')]
        second = [(f32(1, T10 - 60, 2.0), 'long'), (f32(1, T10 + 60, 3.0), 'long')]
        files = [ring_file(first, tag=1), ring_file(second, tag=1)]
        rows = [  # name, from, to, files read, values of channel 1 (seconds from 10:00)
            ('To on from', NS10 - 120 * SECOND, NS10 - 100 * SECOND, [0], [(-120, False)]),
            ('From on to', NS10 - 200 * SECOND, NS10 - 60 * SECOND, [0, 1], [(-120, False), (-60, False)]),
            ('before-from value of the previous file not carried', NS10 - 100 * SECOND, NS10 - 70 * SECOND, [], []),
            ('carried within the second file', NS10, NS10 + 100 * SECOND, [1], [(0, True), (60, False)]),
        ]
        for name, frm, to, read, want in rows:
            with self.subTest(name):
                answer = self.run_set(files, frm, to, configs=all_configs(1))
                self.assertEqual(answer['selected'], [answer['_names'][i] for i in read])
                got = [((int(v['time']['ns']) - NS10) // SECOND, v['carried']) for v in self.values(answer)]
                self.assertEqual(got, want)
        answer = self.run_set(files, NS10 - 100 * SECOND, NS10 - 70 * SECOND, configs=all_configs(1))
        self.assertEqual(answer['outcome']['exit'], 0)
        self.assertTrue(answer['outcome']['empty'])

    def test_value_before_from_in_previous_file_not_carried(self):
        files = [ring_file([(f32(1, T10 - 120, 1.0), 'long'), (f32(1, T10 - 10, 1.5), 'long')], tag=1),
                 ring_file([(f32(1, T10 + 60, 2.0), 'long')], tag=1)]
        answer = self.run_set(files, NS10, NS10 + 100 * SECOND, configs=all_configs(1))
        self.assertEqual(answer['selected'], [answer['_names'][1]])
        self.assertEqual([v['carried'] for v in self.values(answer)], [False])

    def test_batches_sorted_by_channel_then_time(self):
        e = [(f32(2, T10, 1.0), 'long'), (f32(1, T10 + 1, 2.0), 'long'), (f32(2, T10 + 2, 3.0), 'long'),
             (f32(1, T10 + 3, 4.0), 'long')]
        answer = self.run_set([ring_file(e)], configs=all_configs(1, 2))
        self.assertEqual([v['bits'] for v in self.values(answer, 1)], ['0x40000000', '0x40800000'])
        self.assertEqual([v['bits'] for v in self.values(answer, 2)], ['0x3f800000', '0x40400000'])

    def test_configurations(self):
        e = [(f32(1, T10, 1.0), 'long'), (f32(2, T10, 1.0), 'long'), (f32(3, T10, 1.0), 'long'),
             (f32(0xAB, T10, 1.0), 'long')]
        configs = {'00000001.xml': config_xml(1), 'B0000001.xml': config_xml(1),
                   '-0000002.xml': config_xml(2, template=True), '00000002.xml': config_xml(2),
                   '00000003.XML': config_xml(3), 'notes.xml': config_xml(0xAB),
                   'Z00000AB.xml': b'<?xml version="1.0"?><Root><ChannelList><Config><Channel ID="000000AB"/>'
                                   b'</Config></ChannelList></Root>',
                   'Y00000AB.xml': b'<Config><Channel ID="000000AB"'}
        answer = self.run_set([ring_file(e)], configs=configs)
        ids = {n: '0x%016x' % ((0x1234 << 32) | n) for n in (1, 2, 3, 0xAB)}
        c = answer['configs']
        self.assertEqual((c[ids[1]]['file'], c[ids[1]]['candidates']), ('00000001.xml', ['00000001.xml',
                                                                                          'B0000001.xml']))
        self.assertEqual((c[ids[2]]['file'], c[ids[2]]['template_skipped']), ('00000002.xml', ['-0000002.xml']))
        self.assertEqual(c[ids[3]]['file'], '00000003.XML')
        self.assertIsNone(c[ids[0xAB]]['file'])
        texts = [line.get('text') for line in answer['log']]
        self.assertIn('Missing channel configuration for channel 0x000000AB', texts)
        self.assertIn("Configuration for file '%s' cannot be read." % answer['description']['path'], texts)
        self.assertEqual(answer['outcome']['failure'], 'missing configuration')
        self.assertTrue(answer['outcome']['incomplete'])
        self.assertEqual(len(self.values(answer, 0xAB)), 1)  # the values stay stored

    def test_empty_list_gives_an_empty_database(self):
        answer = self.run_set([ring_file([], data_offset=64, pad=bytes(4))])
        self.assertEqual(answer['outcome'], {'exit': 0, 'failure': None, 'database': True, 'empty': True,
                                             'incomplete': False})
        self.assertEqual(answer['configs'], {})

    def test_refused_file_beside_good_ones(self):
        good = [(f32(1, T10, 1.0), 'long')]
        answer = self.run_set([ring_file(good), ring_file(good, magic=False, version=3)], configs=all_configs(1))
        self.assertEqual(answer['outcome']['failure'], 'refused files')
        self.assertTrue(answer['outcome']['database'])
        self.assertEqual(len(self.values(answer)), 1)


class CommandLine(unittest.TestCase):
    def test_times(self):
        self.assertEqual(rx.parse_time('min'), rx.MIN_NS)
        self.assertEqual(rx.parse_time('max'), rx.MAX_NS)
        self.assertEqual(rx.parse_time('1990-01-01T00:00:00Z'), rx.MIN_NS)
        self.assertEqual(rx.parse_time('2269-12-31T23:59:59.999999999Z'), rx.MAX_NS)
        self.assertEqual(rx.parse_time('1979-12-30T00:00:00.5Z'), 5 * 10 ** 8)
        self.assertEqual(rx.parse_time('12'), 12)
        self.assertEqual(rx.iso(rx.MIN_NS), '1990-01-01T00:00:00.000000000Z')
        with self.assertRaises(ValueError):
            rx.parse_time('yesterday')

    def test_cli_writes_json(self):
        import json
        import subprocess
        with tempfile.TemporaryDirectory() as tmp:
            s = SetDir(tmp, [ring_file([(f32(1, T10, 1.0), 'long')])], configs=all_configs(1))
            out = os.path.join(tmp, 'a.json')
            subprocess.run([sys.executable, os.path.join(HERE, 'ring_expected.py'), s.path, '--from',
                            '2020-09-14T10:00:00Z', '--to', 'max', '--out', out], check=True)
            with open(out) as f:
                answer = json.load(f)
            self.assertEqual(answer['range']['from']['ns'], str(NS10))
            self.assertEqual(answer['outcome']['exit'], 0)
            self.assertEqual(answer['counts']['in_range'], 1)


if __name__ == '__main__':
    unittest.main()
