#!/usr/bin/env python3
"""Self-test of ring_set.py: headers and entries read back with struct, every XML through
xmllint, names against the ring-file pattern, and what each set was built for against the
oracle tests/oracles/ring_expected.py.

Run: python3 tests/generators/test_ring_set.py [--config-gen PATH]
(without it, build/default/tests/device_config_gen when present; the tests that write sets
are skipped without the program)
"""
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', 'oracles'))

import ring_expected as rx  # noqa: E402
import ring_set as rs  # noqa: E402

CONFIG_GEN = None


def find_config_gen():
    if '--config-gen' in sys.argv:
        at = sys.argv.index('--config-gen')
        path = sys.argv[at + 1]
        del sys.argv[at:at + 2]
        return path if os.path.exists(path) else None
    path = os.path.join(HERE, '..', '..', 'build', 'default', 'tests', 'device_config_gen')
    return path if os.path.exists(path) else None


def header_fields(data):
    """The header as its layout gives it, read here with struct alone."""
    flags, = struct.unpack_from('>H', data, 8)
    o = '<' if flags & 0x0008 else '>'
    magic, version, group = struct.unpack_from(o + 'HhI', data, 0)
    offset, = struct.unpack_from(o + 'h', data, 10)
    tag, = struct.unpack_from(o + 'I', data, 16)
    first = struct.unpack_from(o + 'ii', data, 32)
    last = struct.unpack_from(o + 'ii', data, 44)
    return {'flags': flags, 'magic': magic, 'version': version, 'group': group, 'offset': offset, 'tag': tag,
            'first': first, 'last': last}


def entry_fields(data, at, little):
    o = '<' if little else '>'
    channel, = struct.unpack_from(o + 'I', data, at)
    tflags, code = data[at + 4], data[at + 5]
    zone, seconds, micros = struct.unpack_from(o + 'hii', data, at + 6)
    status = data[at + 16:at + 20]
    length, = struct.unpack_from(o + 'I', data, at + 20)
    return {'channel': channel, 'tflags': tflags, 'code': code, 'zone': zone, 'seconds': seconds, 'micros': micros,
            'status': bytes(reversed(status)) if little else bytes(status), 'length': length}


class Bytes(unittest.TestCase):
    def test_entry_layouts(self):
        record = rs.rec(9, struct.pack('<f', 1.5), 0x0102, 1600000000, 250, status=(0x01, 0x02, 0x04, 0x08))
        text = rs.rec(16, channel=7, seconds=1600000001, body=b'ABCDEFGH')
        for little in (False, True):
            for name, rec, form, length, payload in [
                    ('36', record, 'long', 36, struct.pack('>f', 1.5)),
                    ('32', record, 'inline', 32, b''),
                    ('40 padded', record, 40, 40, struct.pack('>f', 1.5) + b'\x5a' * 4),
                    ('40 text', text, 'long', 40, b'ABCDEFGH')]:
                with self.subTest(name, little=little):
                    data = rs.ring_entry(rec, little, form)
                    e = entry_fields(data, 0, little)
                    self.assertEqual(e['length'], length)
                    self.assertEqual(len(data), length)
                    self.assertEqual(e['code'], rec[20])
                    self.assertEqual((e['channel'], e['seconds'], e['micros']),
                                     struct.unpack_from('>I', rec)[:1] + struct.unpack_from('>ii', rec, 8))
                    self.assertEqual(e['status'], rec[16:20])
                    self.assertEqual(data[32:], payload)
                    if form == 'inline':
                        self.assertEqual(data[24:32], struct.pack('>f', 1.5) + bytes(4))

    def test_every_header(self):
        for s in rs.build_sets():
            for rf in s.files + s.decoys:
                data = rf.data(s.group)
                if rf.raw is not None or len(data) < rs.HEADER_SIZE:
                    continue
                with self.subTest(s.name, file=rf.name):
                    h = header_fields(data)
                    self.assertEqual(bool(h['flags'] & 0x0008), rf.little)
                    self.assertEqual(data[0:2], (b'QX' if rf.little else b'XQ') if rf.magic else b'\0\0')
                    self.assertEqual(h['version'], rf.version)
                    self.assertEqual(h['group'], s.group if rf.group is None else rf.group)
                    self.assertEqual(h['offset'], rf.data_offset)
                    self.assertEqual(h['tag'], rf.tag)
                    self.assertEqual(bool(h['flags'] & 0x4000), rf.trusted)
                    stamps = rf.times()
                    if rf.first is None and stamps:
                        self.assertEqual(h['first'], min(stamps))
                    if rf.last is None and stamps:
                        self.assertEqual(h['last'], max(stamps))
                    if rf.cut is None and not rf.tail:
                        self.walk_entries(data, h, rf)

    def walk_entries(self, data, h, rf):
        """The entries lie behind the header and its padding, whatever the data offset says."""
        at = rs.HEADER_SIZE + len(rf.pad)
        for rec, form in rf.entries:
            e = entry_fields(data, at, rf.little)
            self.assertEqual((e['channel'], e['code'], e['seconds']),
                             (struct.unpack_from('>I', rec)[0], rec[20], struct.unpack_from('>i', rec, 8)[0]))
            if isinstance(form, int):
                self.assertEqual(e['length'], form)
            at += len(rs.ring_entry(rec, rf.little, form))
        self.assertEqual(at, len(data))

    def test_names(self):
        for s in rs.build_sets():
            pattern = rx.ring_pattern(s.serial, s.group)
            with self.subTest(s.name):
                for rf in s.files:
                    self.assertTrue(pattern.fullmatch(rf.name), rf.name)
                for rf in s.decoys:
                    self.assertFalse(pattern.fullmatch(rf.name), rf.name)
                self.assertEqual(len({rf.name for rf in s.files + s.decoys}), len(s.files + s.decoys))

    def test_seeded(self):
        one = [rf.data(s.group) for s in rs.build_sets() for rf in s.files]
        two = [rf.data(s.group) for s in rs.build_sets() for rf in s.files]
        self.assertEqual(one, two)

    def test_corpus(self):
        with tempfile.TemporaryDirectory() as tmp:
            rings, descriptions = rs.write_corpus(tmp)
            self.assertEqual(len(os.listdir(os.path.join(tmp, 'ring'))), rings)
            self.assertEqual(len(os.listdir(os.path.join(tmp, 'description'))), descriptions)
            self.assertEqual(descriptions, len(rs.build_sets()))
            sizes = {os.path.getsize(p) for p in glob.glob(os.path.join(tmp, 'ring', '*'))}
            self.assertIn(rs.HEADER_SIZE, sizes)
            self.assertGreater(max(sizes), rs.dr.MAX_BODY)  # the skipped large entry

    def test_little_twin_holds_the_same_records(self):
        sets = {s.name: s for s in rs.build_sets()}
        be, le = sets['main-be'], sets['main-le']
        for a, b in zip(be.files, le.files):
            self.assertEqual(a.entries, b.entries)
            self.assertNotEqual(a.data(be.group), b.data(le.group))


class Written(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not CONFIG_GEN:
            raise unittest.SkipTest('device_config_gen not built')
        cls.tmp = tempfile.mkdtemp()
        cls.listed = rs.write_all(cls.tmp, CONFIG_GEN, 1)
        rx.run_all(cls.tmp)
        cls.expected = {}
        for s in cls.listed:
            with open(os.path.join(cls.tmp, s['name'], 'expected.json')) as f:
                cls.expected[s['name']] = json.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_xmllint(self):
        if not shutil.which('xmllint'):
            self.skipTest('xmllint missing')
        files = glob.glob(os.path.join(self.tmp, '**', '*.xml'), recursive=True)
        files += glob.glob(os.path.join(self.tmp, '*', '*.ExternalDataStorage-xml'))
        self.assertGreater(len(files), 100)
        broken = [p for p in files if 'description-broken' in p and p.endswith('-xml')]
        self.assertEqual(len(broken), 1)
        run = subprocess.run(['xmllint', '--noout'] + [p for p in files if p not in broken], capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors='replace'))
        run = subprocess.run(['xmllint', '--noout'] + broken, capture_output=True)
        self.assertNotEqual(run.returncode, 0)

    def test_intent_against_the_oracle(self):
        for s in self.listed:
            answer = self.expected[s['name']]['whole']
            intent = s['intent']
            with self.subTest(s['name']):
                self.assertEqual(answer['outcome']['failure'], intent['failure'])
                self.assertEqual(answer['outcome']['exit'], 1 if s['kind'] == 'damaged' else 0)
                if 'registered' in intent:
                    self.assertEqual(sorted(r['name'] for r in answer['registered']), sorted(intent['registered']))
                if 'superseded' in intent:
                    self.assertEqual([r['name'] for r in answer['superseded']], intent['superseded'])
                if 'refused' in intent:
                    self.assertEqual(answer.get('refused', []), intent['refused'])

    def test_good_sets_store_values_and_configure_every_channel(self):
        for s in self.listed:
            if s['kind'] != 'good' or s['name'] == 'empty-files':
                continue
            answer = self.expected[s['name']]['whole']
            with self.subTest(s['name']):
                self.assertGreater(sum(len(v) for v in answer['values'].values()), 0)
                for channel, config in answer['configs'].items():
                    self.assertIsNotNone(config['expected'], channel)
                    self.assertEqual(config['expected']['id'], '%016X' % int(channel, 16))

    def test_twins_give_the_same_values(self):
        for s in self.listed:
            if not s['twin']:
                continue
            for name, answer in self.expected[s['name']].items():
                with self.subTest(s['name'], range=name):
                    self.assertEqual(answer['values'], self.expected[s['twin']][name]['values'])
                    self.assertEqual(answer['counts'], self.expected[s['twin']][name]['counts'])

    def test_sets_show_their_rows(self):
        e = self.expected
        main = e['main-be']
        self.assertEqual(main['whole']['counts']['read'], 4)
        self.assertGreater(main['midnight']['counts']['carried'], 0)
        self.assertEqual(main['file2-end']['counts']['read'], 2)   # the file whose To is from
        files = {f['name']: f for f in e['headers']['whole']['files']}
        scanned = [f['scanned'] for f in sorted(files.values(), key=lambda f: f['name'])]
        self.assertEqual(scanned, [False, True, True, True, True, True])
        self.assertEqual(e['headers']['whole']['counts']['skipped_large'], 1)
        self.assertTrue(e['headers']['header-range']['outcome']['empty'])
        configs = e['names']['whole']['configs']
        self.assertEqual(sorted(len(c['candidates']) for c in configs.values()), [1, 1, 2])
        self.assertEqual(e['names']['whole']['description']['group_name'], 'Group_0x0000A001')
        self.assertEqual(e['carry']['ten']['counts']['carried'], 3)
        self.assertEqual(e['carry']['to-minus-1ns']['counts']['in_range'] + 1, e['carry']['ten']['counts']['in_range'])
        self.assertTrue(e['empty-files']['whole']['outcome']['database'])
        for name, tail, values in [('cut-entry-header', 20, 10), ('tail-bytes', 7, 16)]:
            answer = e[name]['whole']
            walk = answer['files'][0]['walk']
            self.assertEqual((walk['cut'], walk['tail'], answer['counts']['in_range']), (None, tail, values), name)
        one = e['one-byte-tail']['whole']
        small = [f for f in one['files'] if f['size'] == rs.HEADER_SIZE + 1]
        self.assertEqual(len(small), 1)
        self.assertEqual((small[0]['open'], small[0]['walk']['entries'], small[0]['walk']['cut']), ('ok', 0, None))
        self.assertEqual(small[0]['not_registered'], 'no value')
        self.assertEqual((one['counts']['registered'], one['counts']['refused'], one['counts']['in_range']), (1, 0, 16))
        lines = [line.get('text') for line in e['missing-config']['whole']['log']]
        self.assertIn('Missing channel configuration for channel 0x00000007', lines)

    def test_configuration_files_are_repacked(self):
        folder = os.path.join(self.tmp, 'names', 'cfg', 'sub')
        for name in os.listdir(folder):
            if not rx.re.fullmatch(r'.{8}\.xml', name):
                continue
            root = rx.ET.parse(os.path.join(folder, name)).getroot()
            with self.subTest(name):
                if name.startswith('Z'):
                    self.assertIsNone(root.find('Channel'))   # the memory-export layout: a decoy
                else:
                    self.assertEqual(root.tag, 'Config')
                    self.assertIsNotNone(root.find('Channel'))
        self.assertEqual(rx.ET.parse(os.path.join(folder, '-0000003.xml')).getroot().get('Template'), 'true')


class Bulk(unittest.TestCase):
    def test_bulk(self):
        if not CONFIG_GEN:
            self.skipTest('device_config_gen not built')
        with tempfile.TemporaryDirectory() as tmp:
            s = rs.bulk_set(2000, 3, 40, 2)
            listed = rs.write_set(s, tmp, CONFIG_GEN, 2)
            answer = rx.expect(os.path.join(tmp, listed['description']))
            self.assertEqual(answer['outcome']['exit'], 0)
            self.assertEqual(answer['counts']['read'], 3)
            self.assertEqual((answer['counts']['in_range'], answer['counts']['channels']), (2000, 40))
            self.assertEqual(answer['counts']['configurations'], 40)
            self.assertEqual(answer['unordered'], [])
            types = {}
            for values in answer['values'].values():
                for v in values:
                    types[v['type']] = types.get(v['type'], 0) + 1
            self.assertEqual(types[7], 2000 // 20)          # channels 20 and 40: texts
            blocks = sum(1 for n in range(2000) if (n % 40 + 1) % 20 and n % 20 == 7)
            self.assertEqual(types[12], blocks)             # every 20th value of the others: a block
            self.assertGreater(blocks, 0)
            self.assertEqual(types[4], 2000 - types[7] - types[12])

    def test_bulk_of_doubles(self):
        if not CONFIG_GEN:
            self.skipTest('device_config_gen not built')
        with tempfile.TemporaryDirectory() as tmp:
            listed = rs.write_set(rs.bulk_set(600, 2, 40, 2, doubles=True), tmp, CONFIG_GEN, 2)
            answer = rx.expect(os.path.join(tmp, listed['description']))
            self.assertEqual((answer['counts']['in_range'], answer['counts']['channels']), (600, 40))
            types = {v['type'] for values in answer['values'].values() for v in values}
            self.assertEqual(types, {4})


class Flips(unittest.TestCase):
    def test_flips(self):
        if not CONFIG_GEN:
            self.skipTest('device_config_gen not built')
        with tempfile.TemporaryDirectory() as tmp:
            listed = rs.write_flips(tmp, CONFIG_GEN, 4, 40)
            self.assertEqual(len(listed), 40)
            outcomes = set()
            for s in listed:
                flip = s['flip']
                with open(os.path.join(tmp, s['name'], flip['file']), 'rb') as f:
                    mutated = f.read()
                with open(os.path.join(tmp, 'base-' + flip['base'], flip['file']), 'rb') as f:
                    base = f.read()
                diff = [i for i in range(len(base)) if base[i] != mutated[i]]
                self.assertEqual(diff, [flip['offset']])
                self.assertEqual(base[flip['offset']] ^ mutated[flip['offset']], 1 << flip['bit'])
                for r in s['ranges']:
                    answer = rx.expect(os.path.join(tmp, s['description']), int(r['from']), int(r['to']))
                    json.dumps(answer, allow_nan=False)
                    self.assertEqual(answer['outcome']['exit'] == 1, answer['outcome']['failure'] is not None)
                    outcomes.add(answer['outcome']['exit'])
            self.assertEqual(outcomes, {0, 1})


if __name__ == '__main__':
    CONFIG_GEN = find_config_gen()
    unittest.main()
