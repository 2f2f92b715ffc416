#!/usr/bin/env python3
"""Self-test of device_records.py.

Run: python3 tests/generators/test_device_records.py
"""
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import device_records as d  # noqa: E402

T = d.T2020


def entry(data):
    return d.read_entry(data, 0)


def result(data):
    return entry(data)['result']


class BitFields(unittest.TestCase):
    def test_known_bytes(self):
        for widths, host, device in [(d.BLOCK_KIND_WIDTHS, 0x01, 0x10), (d.BLOCK_KIND_WIDTHS, 0x0F, 0xF0),
                                     (d.BLOCK_KIND_WIDTHS, 0x80, 0x01), (d.BLOCK_KIND_WIDTHS, 0x20, 0x04),
                                     (d.SPECTRUM_KIND_WIDTHS, 0x07, 0xE0), (d.SPECTRUM_KIND_WIDTHS, 0x08, 0x10),
                                     (d.SPECTRUM_KIND_WIDTHS, 0x80, 0x01)]:
            self.assertEqual(d.bit_fields_to_device(host, widths), device)
            self.assertEqual(d.bit_fields_from_device(device, widths), host)

    def test_table_is_a_permutation_and_its_own_inverse_pair(self):
        for row in d.swap_table():
            self.assertEqual(sorted(row['from_device']), list(range(256)))
            for b in range(256):
                self.assertEqual(row['from_device'][row['to_device'][b]], b)

    def test_swaptable_cli(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, 't.json')
            subprocess.run([sys.executable, os.path.join(HERE, 'device_records.py'), 'swaptable', out], check=True)
            with open(out) as f:
                self.assertEqual(json.load(f), d.swap_table())


class RecordEdges(unittest.TestCase):
    def test_sizes(self):
        thirteen = d.record(13)
        self.assertEqual(len(thirteen), 21)
        self.assertEqual(d.record_size(thirteen[:20], 0), (0, []))
        self.assertFalse(d.read_record(thirteen[:20], 0).ok)
        self.assertEqual(entry(thirteen)['size'], 21)
        self.assertTrue(entry(thirteen)['read'])
        r = entry(d.record(253, bytes(8)))
        self.assertEqual((r['size'], r['read'], r['consumed']), (0, True, 29))
        text = entry(d.record(16, body=b'A' * d.MAX_BODY))
        self.assertEqual((text['size'], text['read']), (21 + 4 + d.MAX_BODY, True))
        over = entry(d.record(16, body=b'A' * (d.MAX_BODY + 1)))
        self.assertEqual((over['size'], over['read']), (0, False))
        self.assertEqual(over['logs'], ['Value len too large or not received, len: 263169'])

    def test_type12_reads_only_little_endian(self):
        big = entry(d.record(12, body=bytes(8)))
        self.assertEqual((big['size'], big['read'], big['consumed']), (33, False, 33))
        self.assertEqual(result(d.record(12, body=bytes(8), big_endian=False)),
                         {'kind': 'none', 'reason': d.NOT_A_VALUE})

    def test_times(self):
        self.assertEqual(d.expect_time(0)['ns'], str(-d.SHIFT_NS))
        self.assertEqual(d.device_ns(0, 0), 0)
        self.assertEqual(d.device_ns(d.YEAR_1990, 0), 315792000000000000)
        self.assertEqual(d.expect_time(d.YEAR_1990)['ns'], '315792000000000000')
        self.assertEqual(d.expect_time(T, zone=-90, flags=0x10)['zone'], -15)
        self.assertEqual(d.expect_time(T, zone=-90, flags=0x10)['daylight'], 6)
        self.assertEqual((d.expect_time(T, zone=125)['zone'], d.expect_time(T, zone=125)['daylight']), (12, 0))
        self.assertEqual(d.expect_time(T, flags=1)['flags'], 0)
        self.assertEqual(d.expect_time(T, zone=850, flags=0x10)['zone'], 0)
        self.assertEqual(result(d.record(13, seconds=d.YEAR_1990 - 1))['reason'], d.BEFORE_1990)
        self.assertEqual(result(d.record(13, seconds=d.YEAR_1990))['type'], 11)
        duration = result(d.record(11, struct.pack('<ii', 100, 0)))['value']
        self.assertEqual((duration['ns'], duration['flags']), ('100000000000', 0xA0))

    def test_scalars_and_repairs(self):
        self.assertEqual(result(d.record(2, b'\xff'))['value'], '-1')
        self.assertEqual(result(d.record(1, b'\xff'))['value'], '255')
        infinite = entry(bytes(d.record(9, bytes([0, 0, 0x80, 0x7F]))))
        self.assertEqual(infinite['result']['bits'], '0x7f7fffff')
        self.assertEqual(int(infinite['result']['state'], 16), d.INFINITE | 0x100)
        self.assertEqual(result(d.record(9, bytes([0x7F, 0x80, 0, 0]), big_endian=False))['bits'], '0x0000807f')
        pair = result(d.record(15, struct.pack('<Qd', 0x7FF8000000000000, 2.0), big_endian=False))
        self.assertEqual(pair['bits'], ['0x00000000', '0x40000000'])
        self.assertEqual(int(pair['state'], 16), d.NAN | 0x100)
        signalling = result(d.record(9, struct.pack('<I', 0x7FA00000)))
        self.assertEqual((signalling['bits'], int(signalling['state'], 16)), ('0x00000000', 0x1000 | 0x100))
        state = result(d.record(13, status=(0, 0x08, 0, 0x80)))['state']
        self.assertEqual(int(state, 16), (1 << 34) | 0x200)

    def test_text_and_time_values_take_no_part_in_means(self):
        status = (0x05, 0x02, 0x20, 0x80)
        mapped = (5 << 56) | d.INTERMITTENT | (1 << 35) | 0x200
        for code, payload, body, vtype in [(11, struct.pack('<ii', T, 0), None, 5), (16, b'', b'ab', 7),
                                           (17, b'', b'ab', 16)]:
            with self.subTest(code=code):
                got = result(d.record(code, payload, body=body, status=status))
                self.assertEqual((got['type'], int(got['state'], 16)), (vtype, mapped | d.NO_MEAN))
        for code, payload in [(5, struct.pack('<I', 1)), (9, struct.pack('<f', 1.0)), (13, b'')]:
            with self.subTest(code=code):
                self.assertFalse(int(result(d.record(code, payload, status=status))['state'], 16) & d.NO_MEAN)

    def test_texts(self):
        self.assertEqual(result(d.record(16, body=b'ab\0cd'))['utf8'], b'ab'.hex())
        self.assertEqual(result(d.record(16, body=b'\x80'))['utf8'], '\u20ac'.encode().hex())
        self.assertEqual(result(d.record(17, body=b'A\xffB'))['utf8'], 'A\ufffdB'.encode().hex())
        self.assertEqual(result(d.record(16, body=b''))['utf8'], '')


class Blocks(unittest.TestCase):
    def v4(self, htype, header, dtype, data, **kw):
        return entry(d.record(19, body=d.block_v4(htype, header, dtype, data, **kw), big_endian=False))

    def test_analog_edges(self):
        one = self.v4(1, d.analog_header(res=0, sub=0), 2, d.samples32([8]))
        self.assertEqual((one['result']['type'], one['result']['value']['plain']), (3, 1.0))
        logged = self.v4(1, d.analog_header(res=0, sub=0), 2, d.samples32([8, 9]))
        self.assertEqual(logged['result']['reason'], d.MALFORMED)
        self.assertTrue(logged['logs'][0].startswith('Block_V4 header invalid, header format 4, header type 1'))
        self.assertTrue(self.v4(1, d.analog_header(trigger=2), 2, d.samples32([1, 2]))['logs'])
        self.assertEqual(self.v4(1, d.analog_header(trigger=-1), 2, d.samples32([1, 2]))['result']['type'], 12)
        self.assertEqual(d.interval_48_16(5000000, 0), 5000000000 << 16)
        for sub, interval in [(0, 65536), (1, 65536), (4294967, 65536), (4294968, 65536), (8589934, 131071),
                              (1000 << 16, 1000000)]:
            with self.subTest(sub=sub):
                self.assertEqual(d.interval_48_16(0, sub), interval)

    def test_sample_interval_below_one_ns_is_raised_to_one_ns(self):
        pairs = d.samples32([0, 5, 3, 6])
        for name, args in [('analog', (1, d.analog_header(res=0, sub=4294967), 2, d.samples32([1, 2, 3]))),
                           ('analog sub 1', (1, d.analog_header(res=0, sub=1), 2, d.samples32([1, 2]))),
                           ('timed', (11, d.timed_header(sub=1000), 12, pairs))]:
            with self.subTest(name):
                got = self.v4(*args)['result']
                self.assertEqual((got['type'], got['interval']), (12, str(1 << 16)))

    def test_one_sample_blocks_give_their_last_value_one_ns_before_the_block_end(self):
        stamp = int(d.expect_time(T)['ns'])
        cases = [('analog 15 ns', (1, d.analog_header(), 2, d.samples32([1000])), 3, 14),
                 ('analog 5 s', (1, d.analog_header(res=5000000, sub=0), 2, d.samples32([7])), 3, 5 * 10 ** 9 - 1),
                 ('analog resolutions 0: 1 ns, on the stamp', (1, d.analog_header(res=0, sub=0), 2, d.samples32([8])),
                  3, 0),
                 ('analog below 1 ns: 1 ns', (1, d.analog_header(res=0, sub=1000), 2, d.samples32([8])), 3, 0),
                 ('digital 1000 ns', (6, d.digital_header(num=1000, den=1), 7, d.bool_words([1], [3])), 1, 999),
                 ('digital one transition of two words',
                  (6, d.digital_header(num=1000, den=1), 7, d.bool_words([1, 1], [3, 5])), 1, 2999),
                 ('analog block of two', (1, d.analog_header(), 2, d.samples32([1, 2])), 12, 0),
                 ('digital block of two', (6, d.digital_header(), 7, d.bool_words([0, 1], [0, 2])), 14, 0)]
        for name, args, vtype, offset in cases:
            with self.subTest(name):
                got = self.v4(*args)['result']
                self.assertEqual((got['type'], got['time']), (vtype, dict(d.expect_time(T), ns=str(stamp + offset))))

    def test_digital_spectrum_characteristic_edges(self):
        bad = self.v4(6, d.digital_header(shift=63), 7, d.bool_words([0, 1], [0, 1]))
        self.assertEqual(bad['logs'], [d.SHORT_INVALID % (4, 6, 24, 4, 7, 16, 56)])
        words = d.bool_words([0, 0, 1, 1, 0], [0, 1, 2, 3, 4])
        made = d.bool_block(4, 1, 1, struct.unpack('<5Q', words))
        self.assertEqual((made['count'], made['last'], made['duration']), (3, 0, 5))
        mags = d.samples32([64, 128])
        silent = self.v4(3, d.spectrum_header(), 4, mags, second=(5, d.samples32([1])))
        self.assertEqual((silent['result']['reason'], silent['logs']), (d.MALFORMED, []))
        inf = self.v4(8, d.digital_header()[:4] + bytes(24), 10, struct.pack('<d', float('inf')))
        self.assertEqual(inf['result']['bits'], '0x%016x' % d.d_bits(d.DBL_MAX))
        self.assertEqual(int(inf['result']['state'], 16), d.INFINITE)

    def test_spectrum_field6_read_byte_reversed_when_written_big_endian(self):
        body, _, _ = d.payload_records.device_record(7, 0, 3, 4)
        body = body[:6] + struct.pack('<H', 1500) + body[8:]
        self.assertEqual(result(d.record(18, body=d.complex_to_device(body, field6_big=True)))['speed'], 56325)
        self.assertEqual(result(d.record(18, body=d.complex_to_device(body)))['speed'], 1500)


class Manifest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, os.path.join(HERE, 'device_records.py'), cls.tmp.name, '--seed', '5'],
                       check=True)
        with open(os.path.join(cls.tmp.name, 'manifest.json')) as f:
            cls.manifest = json.load(f)
        cls.by_name = {r['name']: r for r in cls.manifest['records']}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_reader_gives_the_manifest(self):
        self.assertIsNone(d.compare(self.tmp.name))
        subprocess.run([sys.executable, os.path.join(HERE, 'device_records.py'), 'read', self.tmp.name], check=True)

    def test_a_changed_byte_is_found(self):
        path = os.path.join(self.tmp.name, 'records.bin')
        with open(path, 'rb') as f:
            data = bytearray(f.read())
        spot = self.by_name['type9-1.5-be']['offset'] + 21
        data[spot] ^= 0x40
        with tempfile.TemporaryDirectory() as other:
            for name in list(self.manifest['streams']) + ['manifest.json']:
                with open(os.path.join(self.tmp.name, name), 'rb') as f, open(os.path.join(other, name), 'wb') as g:
                    g.write(f.read())
            with open(os.path.join(other, 'records.bin'), 'wb') as g:
                g.write(data)
            self.assertIsNotNone(d.compare(other))

    def test_coverage(self):
        codes = {(r['code'], r['status'][0] & 0x80) for r in self.manifest['records'] if 'code' in r}
        for code in list(range(20)) + [246, 247, 248, 249, 250, 251, 252, 253, 254, 255]:
            for order in (0, 0x80):
                self.assertIn((code, order), codes)
        reasons = {r['result']['reason'] for r in self.manifest['records'] if r['result']['kind'] == 'none'}
        self.assertEqual(reasons, {d.BEFORE_1990, d.NOT_A_VALUE, d.MALFORMED, d.BIG_ENDIAN_BLOCK})
        for r in self.manifest['records']:
            if r['result']['kind'] == 'none':
                self.assertIn(r['result']['reason'], self.manifest['reasons'])

    def test_byte_order_twins_are_equal(self):
        twins = 0
        for name, r in self.by_name.items():
            if not name.endswith('-be') or r['code'] in (12, 19):
                continue
            twin = self.by_name.get(name[:-3] + '-le')
            if twin is None:
                continue
            twins += 1
            self.assertEqual(r['result'], twin['result'], name)
        self.assertGreater(twins, 60)

    def test_streams_cut_inside_their_last_record(self):
        for name in ('v4-timed-bad-char', 'complex-k6-c3-le', 'text17-invalid-be'):
            r = self.by_name[name]
            with open(os.path.join(self.tmp.name, r['stream']), 'rb') as f:
                data = f.read()[:r['offset'] + r['length']]
            for cut in range(r['offset'], len(data)):
                piece = data[:cut]
                size, _ = d.record_size(piece, r['offset'])
                self.assertFalse(d.read_record(piece, r['offset']).ok)
                self.assertIn(size, (0, 25, r['size']))

    def test_all_pre_1990_stream_gives_only_before_1990(self):
        rng = random.Random(3)
        data = b''
        for name, record, _ in d.cases(rng):
            data += record[:8] + struct.pack('>i', d.YEAR_1990 - 1 - len(data)) + record[12:]
        kinds = {(e['result']['kind'], e['result'].get('reason')) for e in d.read_stream(data)}
        self.assertEqual(kinds, {('none', d.BEFORE_1990)})

    def test_big_endian_block_shorter_than_body_decodes_as_little_endian(self):
        self.assertEqual(self.by_name['complex-shorter-block-be']['result'],
                         self.by_name['complex-shorter-block-le']['result'])

    def test_seed_changes_blocks_only(self):
        streams, manifest = d.build(6)
        self.assertEqual(len(manifest['records']), len(self.manifest['records']))
        self.assertNotEqual(manifest['records'], self.manifest['records'])


if __name__ == '__main__':
    unittest.main()
