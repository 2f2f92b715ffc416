#!/usr/bin/env python3
"""Self-test of memexport_tree.py (needs device_config_gen, found as memexport_tree finds it).

Run: python3 tests/generators/test_memexport_tree.py
"""
import datetime
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import device_records as dr  # noqa: E402
import memexport_tree as mt  # noqa: E402

GEN = mt.find_config_gen()
H = 3600 * 10 ** 9
BASE = mt.ns_of_unix(1700006400)  # a UTC midnight


def float_record(seconds, channel=1, value=1.5):
    return dr.record(9, struct.pack('<f', value), channel=channel, seconds=seconds)


class Trees(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.out = os.path.join(cls.tmp, 'trees')
        mt.build(cls.out, 1, GEN)
        cls.manifests = {name: mt.load_manifest(os.path.join(cls.out, name)) for name in mt.scenarios()}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def files(self, name, suffix):
        root = os.path.join(self.out, name)
        for folder, _, names in os.walk(root):
            for n in names:
                if n.lower().endswith(suffix):
                    yield os.path.relpath(os.path.join(folder, n), root).replace(os.sep, '/')

    def test_every_xml_is_well_formed_except_the_damaged_ones(self):
        checked = 0
        for name, manifest in self.manifests.items():
            for rel in self.files(name, '.xml'):
                path = os.path.join(self.out, name, rel)
                run = subprocess.run(['xmllint', '--noout', path], capture_output=True)
                self.assertEqual(run.returncode != 0, rel in manifest['damaged_xml'], (name, rel, run.stderr))
                checked += 1
        self.assertGreater(checked, 100)

    def test_names_parse_with_fromisoformat_unless_misnamed(self):
        for name, manifest in self.manifests.items():
            listed = {f['name']: f for f in manifest['files']}
            for rel in self.files(name, '.memexport'):
                base = rel.split('/')[-1]
                texts = []
                for mark in (mt.FROM_MARK, mt.TO_MARK):
                    at = base.find(mark)
                    texts.append(None if at < 0 else base[at + len(mark):at + len(mark) + 29])
                try:
                    times = [datetime.datetime.fromisoformat(t[:11] + t[11:].replace('_', ':')) for t in texts]
                except (TypeError, ValueError):
                    times = None
                if base in listed:
                    entry = listed[base]
                    self.assertEqual(times is None, entry['from'] is None or entry['to'] is None, (name, base))
                if times:
                    ns = [mt.ns_of_unix(int(t.timestamp())) for t in times]
                    if base in listed:
                        self.assertEqual([str(n) for n in ns], [listed[base]['from'], listed[base]['to']])

    def test_each_tree_reads_back_to_its_manifest(self):
        for name in mt.scenarios():
            self.assertIsNone(mt.differences(os.path.join(self.out, name)))
        self.assertEqual(subprocess.run([sys.executable, os.path.join(HERE, 'memexport_tree.py'), 'read',
                                         self.out]).returncode, 0)

    def test_group1_layout(self):
        m = self.manifests['group1']
        self.assertEqual(m['exit'], 0)
        self.assertEqual(len(m['files']), 6)
        self.assertEqual(sorted(f['order'] for f in m['files'] if f['order'] is not None), [0, 1, 2, 3, 4])
        inner = [f for f in m['files'] if f['order'] is None]
        self.assertEqual(len(inner), 1)
        self.assertIn('inner', inner[0]['name'])
        starts = [c['start'] for c in m['chosen']]
        self.assertEqual(starts[2], starts[3], 'two files with one start')
        self.assertTrue(any('+01_00' in c['file'] for c in m['chosen']))
        self.assertTrue(any('+00_00' in c['file'] for c in m['chosen']))
        self.assertEqual(m['chosen'][-1]['records'], 0)
        span = m['range']
        self.assertLess(span['from_iso'][:10], span['to_iso'][:10], 'across a UTC midnight')
        templates = [k for k, v in m['versions'].items() if v['template']]
        self.assertTrue(templates)
        chosen = {k['file'] for c in m['chosen'] for k in c['configs']}
        self.assertFalse(chosen & set(templates))
        self.assertTrue(all(k['expected']['id'].startswith(m['device_id']) for c in m['chosen'] for k in c['configs']))
        capped = [s for s in m['skipped'] if s['length'] > mt.DUMP_CAP]
        self.assertTrue(capped and capped[0]['dump'].endswith('...(%d bytes)' % capped[0]['length']))
        self.assertEqual(capped[0]['dump'].count('$'), mt.DUMP_CAP)
        per_channel = {}
        for v in m['values']:
            per_channel.setdefault(v['channel'], []).append(int(v['time']['ns']))
        for times in per_channel.values():
            self.assertEqual(times, sorted(times))

    def test_groups_and_device_ids(self):
        m = self.manifests['group3']
        self.assertEqual([g['name'] for g in m['groups']], ['Kessel Nord', 'Group_0x0000B002', 'Halle 3'])
        self.assertTrue(m['group_warning'])
        self.assertEqual(m['folder'], 'mem/0000B001/')
        self.assertEqual(m['device_id'], '%08X' % mt.SERIAL)
        for name in ('status-zero', 'status-seven', 'status-missing'):
            self.assertIsNone(self.manifests[name]['device_id'], name)
        self.assertEqual(self.manifests['group1']['device_id'], '%08X' % mt.DEVICE)

    def test_damaged_outcomes(self):
        for name, m in self.manifests.items():
            if m['kind'] != 'damaged':
                continue
            self.assertEqual(m['exit'], 1, name)
            self.assertTrue(m['errors'], name)
        cut = self.manifests['cut-header']
        self.assertEqual(len(cut['chosen']), 2)
        self.assertEqual(cut['chosen'][1]['decoded'], 'corrupt')
        self.assertIsNone(cut['chosen'][1]['configs'])
        self.assertEqual([f['order'] for f in cut['files']], [0, 1, 2], 'the third is chosen, never opened')
        for name in ('misnamed-single', 'status-damaged', 'no-group', 'no-exports', 'empty-span'):
            self.assertFalse(self.manifests[name]['database'], name)
            self.assertFalse(self.manifests[name]['values'], name)
        template = self.manifests['template-in-force']
        chosen = template['chosen'][0]['configs'][0]['file']
        self.assertTrue(template['versions'][chosen]['template'])
        before = self.manifests['before-1990']
        self.assertEqual(before['errors'][0]['refused'], {dr.BEFORE_1990: 12})

    def test_same_seed_same_trees(self):
        other = os.path.join(self.tmp, 'again')
        mt.build_tree(other, 'group1', dict(mt.SCENARIOS)['group1'], 1, GEN)
        self.assertEqual(mt.load_manifest(other), self.manifests['group1'])

    def test_flips_read_back_to_the_rewritten_manifest(self):
        exits = set()
        for seed in range(40):
            tree = os.path.join(self.tmp, 'flip%d' % seed)
            shutil.copytree(os.path.join(self.out, 'scalar'), tree)
            run = subprocess.run([sys.executable, os.path.join(HERE, 'memexport_tree.py'), 'flip', tree, str(seed)])
            self.assertEqual(run.returncode, 0)
            manifest = mt.load_manifest(tree)
            flipped = manifest['flip']
            with open(os.path.join(tree, flipped['file']), 'rb') as f:
                data = f.read()
            with open(os.path.join(self.out, 'scalar', flipped['file']), 'rb') as f:
                original = f.read()
            diff = [i for i in range(len(data)) if data[i] != original[i]]
            self.assertEqual(diff, [flipped['offset']])
            self.assertEqual(data[diff[0]] ^ original[diff[0]], 1 << flipped['bit'])
            self.assertIsNone(mt.differences(tree))
            exits.add(manifest['exit'])
            shutil.rmtree(tree)
        self.assertEqual(exits, {0, 1})


class Sample(unittest.TestCase):
    def test_sample(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, 'memexport')
            self.assertEqual(subprocess.run([sys.executable, os.path.join(HERE, 'memexport_tree.py'), 'sample',
                                             out, '--config-gen', GEN]).returncode, 0)
            m = mt.load_manifest(out)
            self.assertEqual(m['exit'], 0)
            self.assertEqual(len(m['groups']), 1)
            self.assertEqual(sum(v['stored'] for v in m['values']), 3000 + mt.RAW_BLOCKS)
            raw = [v for v in m['values'] if v['channel'] == '%08X' % mt.RAW_TRACK]
            self.assertEqual(len(raw), mt.RAW_BLOCKS)
            self.assertTrue(all(v['stored'] for v in raw))
            self.assertEqual(len({v['version'] for v in m['versions'].values()}), 2)
            used = {k['expected']['version'] for c in m['chosen'] for k in c['configs']}
            self.assertEqual(used, {1, 2})
            days = {mt.iso_of_ns(int(v['time']['ns']))[:10] for v in m['values']}
            self.assertEqual(len(days), 2)
            self.assertIsNone(mt.differences(out))


class Choosing(unittest.TestCase):
    def spans(self, *pairs):
        return [('f%d' % i, BASE + a, BASE + b) for i, (a, b) in enumerate(pairs)]

    def test_cases(self):
        run = mt.Run('/nonexistent', 'x')
        hour = H
        table = [
            # 08-10, 09-11, 09:30-09:45 with a range around them: the first two
            (self.spans((8 * hour, 10 * hour), (9 * hour, 11 * hour), (9 * hour + hour // 2, 9 * hour + 3 * hour // 4)),
             0, 12 * hour, [0, 1]),
            # equal starts: the first found, then the other when it ends later
            (self.spans((8 * hour, 9 * hour), (8 * hour, 10 * hour)), 0, 12 * hour, [0, 1]),
            (self.spans((8 * hour, 10 * hour), (8 * hour, 9 * hour)), 0, 12 * hour, [0]),
            # a file starting at the range's end or ending at its start is never chosen
            (self.spans((12 * hour, 13 * hour), (7 * hour, 8 * hour), (8 * hour, 9 * hour)), 8 * hour, 12 * hour, [2]),
            # a name without a time is never chosen
            ([('x', None, BASE + hour), ('y', BASE, BASE + hour)], 0, 12 * hour, [1]),
        ]
        for spans, lo, hi, want in table:
            self.assertEqual(run.choose(spans, BASE + lo, BASE + hi), want)


class Configs(unittest.TestCase):
    def folder(self, versions):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        for name, iso in versions:
            root = ET.Element('Config')
            if iso is not None:
                root.set('LastModified', iso)
            ET.SubElement(root, 'Channel', ID='00000001')
            mt.write_xml(os.path.join(tmp, name), root)
        return tmp

    def test_find_config_cases(self):
        day = '2023-11-15T'
        ref = BASE + 10 * H
        table = [
            ([('00000001_a.xml', day + '09:00:00Z'), ('00000001_b.xml', day + '11:00:00Z')], ref, '00000001_a.xml'),
            ([('00000001_a.xml', day + '10:00:00Z'), ('00000001_b.xml', day + '11:00:00Z')], ref, '00000001_a.xml'),
            ([('00000001_b.xml', day + '12:00:00Z'), ('00000001_a.xml', day + '11:00:00Z')], ref, '00000001_a.xml'),
            ([('00000001_b.xml', day + '09:00:00Z'), ('00000001_a.xml', day + '09:00:00Z')], ref, '00000001_a.xml'),
            ([('00000001_a.xml', '1985-01-01T00:00:00Z'), ('00000001_b.xml', day + '11:00:00Z')], ref,
             '00000001_a.xml'),
            ([('00000001_a.xml', '1985-01-01T00:00:00Z'), ('00000001_b.xml', day + '09:00:00Z')], ref,
             '00000001_b.xml'),
            ([('00000001_a.xml', None), ('00000001_b.xml', day + '11:00:00Z')], ref, '00000001_b.xml'),
            ([('00000002_a.xml', day + '09:00:00Z')], ref, None),
            ([('00000001_a.xml', day + '09:00:00Z'), ('00000001_b.xml', day + '08:00:00Z')], None, '00000001_b.xml'),
        ]
        for versions, ref_time, want in table:
            self.assertEqual(mt.find_config(self.folder(versions), 1, ref_time), want, versions)

    def test_missing_channel_logs_lower_case(self):
        got = mt.config_of('/', self.folder([]), 0xABCDEF12, BASE, {})
        self.assertEqual(got['log'], 'Find configuratio failed for channel: 0xabcdef12')
        self.assertFalse(got['ok'])


class Reading(unittest.TestCase):
    def test_empty_file(self):
        self.assertEqual(mt.decode_file(b'', 0, mt.MAX_NS), ([], [], None, 0))

    def test_short_tails(self):
        good = float_record(1700000000) + float_record(1700000001)
        for tail in range(1, 21):
            values, _, corrupt, records = mt.decode_file(good + bytes(tail), 0, mt.MAX_NS)
            self.assertEqual((len(values), corrupt, records), (2, len(good), 2))

    def test_undecodable_between_two_good(self):
        bad = dr.record(247, struct.pack('<I', 7), seconds=1700000000)
        data = float_record(1700000000) + bad + float_record(1700000002)
        values, skipped, corrupt, records = mt.decode_file(data, 0, mt.MAX_NS)
        self.assertEqual((len(values), corrupt, records), (2, None, 3))
        self.assertEqual(skipped[0]['dump'], ''.join('$%02x' % b for b in bad))
        self.assertEqual(skipped[0]['log'], 'Vork value decode failed: %s @ 0x%x' % (skipped[0]['dump'], 25))

    def test_window_is_inclusive(self):
        data = float_record(1700000000) + float_record(1700000001) + float_record(1700000002)
        lo, hi = mt.ns_of_unix(1700000000), mt.ns_of_unix(1700000001)
        values, _, _, _ = mt.decode_file(data, lo, hi)
        self.assertEqual([v['stored'] for v in values], [True, True, False])

    def test_size_beyond_the_bytes_left(self):
        data = float_record(1700000000) + dr.record(16, seconds=1700000000, body=b'abcdef')[:-1]
        self.assertEqual(mt.decode_file(data, 0, mt.MAX_NS)[2], 25)


class Names(unittest.TestCase):
    def test_name_times(self):
        text = mt.name_time(1700000000, 60)
        self.assertEqual(len(text), 29)
        self.assertTrue(text.endswith('+01_00'))
        name = 'a %s%s b %s%s c.memexport' % (mt.FROM_MARK, text, mt.TO_MARK, mt.name_time(1700003600))
        self.assertEqual(mt.name_span(name), (mt.ns_of_unix(1700000000), mt.ns_of_unix(1700003600)))
        self.assertEqual(mt.name_span('x%s%s.memexport' % (mt.FROM_MARK, text))[1], None)
        self.assertIsNone(mt.parse_name_time('__fromtime__2024-13-45T25_00_00.000+00_00', mt.FROM_MARK))

    def test_hex32(self):
        for text, want in [('0000A001', 0xA001), ('1234567', None), ('123456789', None), ('FFFFFFFF', None),
                           ('0000A00G', None), (None, None), ('00000000', 0)]:
            self.assertEqual(mt.hex32(text), want, text)


if __name__ == '__main__':
    unittest.main()
