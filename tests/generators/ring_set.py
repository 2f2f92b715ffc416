#!/usr/bin/env python3
"""Ring-data sets: ExternalDataStorage descriptions, configuration folders and ring files,
good and damaged, seeded.

  ring_set.py OUTDIR --config-gen PATH [--seed N] [--only NAME[,NAME...]]
                                  every set into OUTDIR/NAME/ and OUTDIR/sets.json
  ring_set.py flips OUTDIR --config-gen PATH [--seed N] [--count K]
                                  K single-bit flips (default 1000) over the scalar-entry
                                  sets (kept unchanged in OUTDIR/base-NAME/), each into
                                  OUTDIR/flip-NNNN/, and OUTDIR/sets.json
  ring_set.py corpus OUTDIR       fuzz corpora: every ring file of every set as
                                  OUTDIR/ring/SET-N.ring, every description as
                                  OUTDIR/description/SET.ExternalDataStorage-xml
  ring_set.py bulk OUTDIR --config-gen PATH [--values N] [--files K] [--channels C] [--seed N]
                  [--doubles] [--skipped-tail S]
                                  one large set OUTDIR/bulk/ (default 100,000 values, 20 files,
                                  100 channels; with --doubles every value a double; the first
                                  file ending in S entries too long to be read) and
                                  OUTDIR/sets.json
  ring_set.py days OUTDIR --config-gen PATH [--files D] [--channels C] [--interval S] [--seed N]
                                  one set OUTDIR/days/ of D files (default 20), one a UTC day
                                  from MIDNIGHT, each with a float value per channel every S
                                  seconds (default 600) over C channels (default 100); the values
                                  the set holds, one line "channel ns number" each (the channel
                                  ID in 16 hexadecimal digits) in time order per channel, in
                                  OUTDIR/days/values.txt; and OUTDIR/sets.json
  ring_set.py list                the set names, one a line

A ring file: a 60-byte header (magic "XQ", version, storage-group ID, flags always
big-endian with bit 3 = little-endian, data offset, tag, first and last device time) and
entries of a 32-byte header (channel, device time with the type code in its byte 1,
status, length, 8 inline bytes) and a payload. Record bytes come from device_records.py;
configuration files and their expected channels from device_config_gen.

The set folder and sets.json layouts: README.md beside this file. What a set must give is
computed from the files on disk by tests/oracles/ring_expected.py.

Functions for other generators and tests:
  ring_entry(rec, little, form)   the entry of one record (form "inline", "long", or a length)
  ring_header(little, **fields)   the 60 header bytes
  RingFile / RingSet              a file and a set; build_sets() every set
  write_all(outdir, config_gen, seed) / write_flips(outdir, config_gen, seed, count)
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import device_records as dr  # noqa: E402

MAGIC = 0x5851                # "X" high, "Q" low
FLAG_NO_MAGIC_1 = 0x0001
FLAG_NO_MAGIC_2 = 0x0002
FLAG_LITTLE = 0x0008
FLAG_TRUSTED = 0x4000
HEADER_SIZE = 60
ENTRY_SIZE = 32
SKIPPED_PAYLOAD = 0x40400     # the shortest entry payload that is skipped unread
NAME_FORMAT = 'Quenix_SN-%08x_MEM-%08x_IDX-%08d_TIME-%06d-%06d.ring'
MIDNIGHT = 1600041600         # 2020-09-14 00:00:00 UTC, device seconds since 1970
NS_1979 = dr.SHIFT_NS          # 1970-01-01 to 1979-12-30
MIN_NS = dr.YEAR_1990 * 10 ** 9 - NS_1979
MAX_NS = 105923 * 86400 * 10 ** 9 - 1
FILLER = b'\xa5' * 8


def ns_of(seconds, micros=0):
    """The program time count of a device time."""
    return seconds * 10 ** 9 + micros * 1000 - NS_1979


# ---- Bytes ----

def device_time(seconds, micros=0, zone=0, flags=0, little=False, code=0):
    order = '<' if little else '>'
    return bytes([flags, code]) + struct.pack(order + 'hii', zone, seconds, micros)


def ring_entry(rec, little, form='long'):
    """The entry of one device record (big-endian header order, as device_records.record gives
    it). form: "inline" (length 32, the fixed payload in the 8 inline bytes), "long" (length 32 +
    payload; a length type's body without its length word) or an int: that length, the payload
    cut or padded with 0x5a."""
    channel, = struct.unpack_from('>I', rec, 0)
    tflags, _, zone, seconds, micros = struct.unpack_from('>BBhii', rec, 4)
    status = rec[16:20]
    code = rec[20]
    payload = rec[25:] if code in dr.LENGTH_TYPES else rec[21:]
    if form == 'inline':
        if len(payload) > 8:
            raise ValueError('payload of %d bytes does not fit inline' % len(payload))
        length, inline, tail = ENTRY_SIZE, payload + bytes(8 - len(payload)), b''
    else:
        if isinstance(form, int):
            want = form - ENTRY_SIZE
            payload = (payload + b'\x5a' * max(0, want - len(payload)))[:max(0, want)]
        length, inline, tail = ENTRY_SIZE + len(payload), FILLER, payload
        if isinstance(form, int):
            length = form
    order = '<' if little else '>'
    head = struct.pack(order + 'I', channel) + device_time(seconds, micros, zone, tflags, little, code)
    head += bytes(reversed(status)) if little else bytes(status)
    return head + struct.pack(order + 'I', length & 0xFFFFFFFF) + inline + tail


def ring_header(little=False, magic=True, version=1, group=0, flags=0, data_offset=HEADER_SIZE, tag=0,
                first=None, last=None, extras=(0, 0, 0, 0, 0)):
    """first, last: (seconds, micros) device times, or None for zero blocks."""
    order = '<' if little else '>'
    flags = (flags | FLAG_LITTLE) if little else (flags & ~FLAG_LITTLE)
    out = struct.pack(order + 'Hh', MAGIC if magic else 0x0000, version)
    out += struct.pack(order + 'I', group & 0xFFFFFFFF)
    out += struct.pack('>H', flags & 0xFFFF)
    out += struct.pack(order + 'h', data_offset)
    out += struct.pack(order + 'iIII', extras[0], tag, extras[1], extras[2])
    for t in (first, last):
        out += device_time(*(t or (0, 0)), little=little)
    out += struct.pack(order + 'ii', extras[3], extras[4])
    assert len(out) == HEADER_SIZE
    return out


# ---- Entries: (record bytes, form); values from device_records ----

def rec(code, payload=b'', channel=1, seconds=MIDNIGHT, micros=0, **kw):
    return dr.record(code, payload, channel=channel, seconds=seconds, micros=micros, **kw)


def f32(channel, seconds, micros, number, big=True):
    return rec(9, struct.pack('<f', number), channel, seconds, micros, big_endian=big)


def analog_block(channel, seconds, micros, rng, count=8, interval_us=1000):
    """A Block_V4 analog block of count samples, interval_us apart (status little-endian)."""
    raws = dr.exact_walk(rng, count)
    body = dr.block_v4(1, dr.analog_header(res=interval_us, sub=0), 2, dr.samples32(raws))
    return rec(19, channel=channel, seconds=seconds, micros=micros, big_endian=False, body=body)


def digital_block(channel, seconds, micros, states, ticks):
    body = dr.block_v4(6, dr.digital_header(), 7, dr.bool_words(states, ticks))
    return rec(19, channel=channel, seconds=seconds, micros=micros, big_endian=False, body=body)


# The scalar kind of a channel: type code, the entry forms it takes in turn, configured type.
SCALAR_KINDS = [(9, ('long', 'inline', 40), 'Float'), (5, ('inline', 'long', 40), 'Integer'),
                (10, ('long', 48), 'Float'), (0, ('inline', 'long'), 'Boolean'), (4, (40, 'inline', 'long'), 'Integer')]


def scalar_kind(channel):
    return SCALAR_KINDS[(channel - 1) % len(SCALAR_KINDS)]


def scalar_configs(channels):
    return {c: scalar_kind(c)[2] for c in channels}


def mixed_entries(rng, start, count, channels=(1, 2, 3, 4), step_us=700000):
    """Scalar entries over several channels in time order, each channel of one kind (scalar_kind),
    its entries in the kind's forms in turn (lengths 32, 36, 40 and more)."""
    out = []
    t = start * 10 ** 6
    for n in range(count):
        seconds, micros = divmod(t, 10 ** 6)
        channel = channels[n % len(channels)]
        code, forms, _ = scalar_kind(channel)
        form = forms[(n // len(channels)) % len(forms)]
        big = rng.random() < 0.7
        if code == 9:
            payload = struct.pack('<f', rng.uniform(-1000, 1000))
        elif code == 10:
            payload = struct.pack('<d', rng.uniform(-1e6, 1e6))
        elif code == 5:
            payload = struct.pack('<I', rng.randrange(1 << 32))
        elif code == 4:
            payload = struct.pack('<h', rng.randint(-30000, 30000))
        else:
            payload = bytes([rng.randint(0, 1)])
        out.append((rec(code, payload, channel, seconds, micros, big_endian=big), form))
        t += step_us
    return out


def rich_entries(rng, start):
    """Every value kind once or twice, on channels 0x10 to 0x1B, 0.5 s apart."""
    s = start
    out = [
        (rec(16, channel=0x10, seconds=s, body=b'Ofen 1'), 'long'),
        (rec(16, channel=0x10, seconds=s, micros=250000, body=b'ABCDEFGH'), 40),
        (rec(17, channel=0x11, seconds=s, micros=500000, body='Grüße'.encode()), 'long'),
        (rec(11, struct.pack('<ii', MIDNIGHT - 7200, 5), 0x12, s + 1), 'inline'),
        (rec(13, channel=0x13, seconds=s + 1, micros=500000, status=(0, 0x02, 0, 0)), 'inline'),
        (rec(14, struct.pack('<ff', 1.5, -2.5), 0x14, s + 2), 'inline'),
        (rec(15, struct.pack('<dd', 3.25, -4.0), 0x15, s + 2, 500000), 'long'),
        (analog_block(0x16, s + 3, 0, rng), 'long'),
        (digital_block(0x17, s + 3, 500000, [0, 1, 1, 0, 1], [0, 3, 4, 9, 12]), 'long'),
        (rec(253, bytes(range(8)), 0x18, s + 4), 'inline'),
        (rec(254, channel=0x18, seconds=s + 4, micros=100000), 'inline'),
        (rec(255, channel=0x18, seconds=s + 4, micros=200000), 'long'),
        (rec(3, struct.pack('<H', 0xBEEF), 0x19, s + 4, 500000, big_endian=False), 'inline'),
        (rec(7, struct.pack('<q', -(1 << 40)), 0x1A, s + 5), 'long'),
        (rec(13, channel=0x1B, seconds=s + 5, micros=500000, tflags=0x01), 'inline'),
    ]
    return out


# ---- Files and sets ----

class RingFile:
    """One file of a set's data folder. entries: (record, form) pairs; header fields default
    to the set's group and the entries' first and last times."""

    def __init__(self, name, entries=(), little=False, tag=0, trusted=False, magic=True, version=1,
                 group=None, flags=0, data_offset=HEADER_SIZE, first=None, last=None, pad=b'', tail=b'',
                 cut=None, raw=None):
        self.name, self.entries, self.little, self.tag = name, list(entries), little, tag
        self.trusted, self.magic, self.version, self.group = trusted, magic, version, group
        self.flags, self.data_offset, self.first, self.last = flags, data_offset, first, last
        self.pad, self.tail, self.cut, self.raw = pad, tail, cut, raw

    def times(self):
        stamps = []
        for data, _ in self.entries:
            _, _, _, seconds, micros = struct.unpack_from('>BBhii', data, 4)
            stamps.append((seconds, micros))
        return stamps

    def data(self, group):
        if self.raw is not None:
            return self.raw
        stamps = self.times()
        first = self.first if self.first is not None else (min(stamps) if stamps else None)
        last = self.last if self.last is not None else (max(stamps) if stamps else None)
        flags = self.flags | (FLAG_TRUSTED if self.trusted else 0)
        out = ring_header(self.little, self.magic, self.version, group if self.group is None else self.group,
                          flags, self.data_offset, self.tag, first, last,
                          extras=(7, 0x11111111, 0x22222222, -3, 12345))
        out += self.pad
        for data, form in self.entries:
            out += ring_entry(data, self.little, form)
        out += self.tail
        return out[:self.cut] if self.cut is not None else out


def ring_name(serial, group, index, hhmmss=0):
    return NAME_FORMAT % (serial, group, index, 200914, hhmmss)


class RingSet:
    def __init__(self, name, about, kind='good', serial=0x00C0FFEE, group=0x0000A001, high_id=0x00001234,
                 group_name='Kessel', config_path='config', data_path='data', description=None,
                 channels=None, config_extra=(), files=(), decoys=(), ranges=None, twin=None, scalar=False,
                 intent=None):
        self.name, self.about, self.kind = name, about, kind
        self.serial, self.group, self.high_id, self.group_name = serial, group, high_id, group_name
        self.config_path, self.data_path = config_path, data_path
        self.description = description  # None: the standard one; bytes: written as they are
        self.channels = channels or {}  # channel number -> device_config_gen type, one file each
        self.config_extra = list(config_extra)  # (file name, channel, type, template)
        self.files, self.decoys = list(files), list(decoys)
        self.ranges = ranges or []
        self.twin, self.scalar, self.intent = twin, scalar, intent or {}

    def device_id(self):
        return self.high_id if self.high_id else self.serial

    def name_of(self, index, hhmmss=0, serial=None, group=None):
        return ring_name(self.serial if serial is None else serial, self.group if group is None else group,
                         index, hhmmss)


def description_xml(s, misc=True, drop=(), overrides=None):
    """The description text; drop: item names left out; overrides: attribute texts."""
    o = {'Name': s.group_name, 'ID': '%08X' % s.group, 'SerialNo': '%08X' % s.serial,
         'HighID': '%08X' % s.high_id}
    o.update(overrides or {})
    lines = ['<?xml version="1.0" encoding="UTF-8" ?>', '<ExternalDataStorage>']
    if 'ConfigPath' not in drop:
        lines.append('\t<ConfigPath>%s</ConfigPath>' % s.config_path)
    if 'DataPath' not in drop:
        lines.append('\t<DataPath>%s</DataPath>' % s.data_path)
    if 'StorageGroup' not in drop:
        attrs = ''.join(' %s="%s"' % (k, o[k]) for k in ('Name', 'ID') if k not in drop)
        lines.append('\t<StorageGroup%s/>' % attrs)
    if 'Status' not in drop:
        lines.append('\t<Status>')
        if 'Hardware' not in drop:
            serial = '' if 'SerialNo' in drop else ' SerialNo="%s"' % o['SerialNo']
            lines.append('\t\t<Hardware%s Firmware="1.2"/>' % serial)
        if misc:
            lines.append('\t\t<Misc HighID="%s"/>' % o['HighID'])
        lines.append('\t</Status>')
    lines.append('</ExternalDataStorage>')
    return ('\n'.join(lines) + '\n').encode()


# ---- Configuration files from device_config_gen ----

def repack_config(path):
    """A memory-export configuration file as a ring-data configuration file: the Config node
    becomes the root; the root's Template moves onto it."""
    tree = ET.parse(path)
    root = tree.getroot()
    config = root.find('ChannelList/Config')
    if root.get('Template') is not None:
        config.set('Template', root.get('Template'))
    text = ET.tostring(config, encoding='unicode')
    return ('<?xml version="1.0" encoding="UTF-8" ?>\n' + text.strip() + '\n').encode()


def make_configs(config_gen, folder, device_id, seed, items):
    """items: (file name, channel, type, template). One device_config_gen run for each round of
    distinct channels with one template flag; writes the repacked files and returns {file name:
    expected channel}."""
    rounds = []
    for item in items:
        for r in rounds:
            if r[0][3] == item[3] and all(other[1] != item[1] for other in r):
                r.append(item)
                break
        else:
            rounds.append([item])
    expected = {}
    work = os.path.join(folder, '.gen')
    for n, items_of_round in enumerate(rounds):
        out = os.path.join(work, str(n))
        os.makedirs(out, exist_ok=True)
        version = '%d%s' % (650000000 + n, ':template' if items_of_round[0][3] else '')
        args = [config_gen, '--seed', str(seed + n), '--device-id', '0x%x' % device_id, '--version', version,
                '--out', out, '--names', '{id}']
        for _, channel, ctype, _ in items_of_round:
            args += ['--channel', '%X:%s' % (channel, ctype)]
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(out, 'expected.json')) as f:
            made = {int(e['id'], 16) & 0xFFFFFFFF: e for e in json.load(f)}
        for name, channel, _, _ in items_of_round:
            entry = made[channel]
            source = os.path.join(out, entry['file'])
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(repack_config(source))
            if not expected:
                # a decoy that the pattern matches but whose root has no Channel child
                shutil.copy(source, os.path.join(folder, 'Z%07X.xml' % channel))
            expected[name] = dict(entry, file=name)
    shutil.rmtree(work)
    with open(os.path.join(folder, 'notes.xml'), 'w') as f:
        f.write('<?xml version="1.0"?>\n<Config><Channel ID="%08X" Parent="00000000"/></Config>\n'
                % (items[0][1] if items else 1))
    return expected


def write_set(s, outdir, config_gen, seed):
    folder = os.path.join(outdir, s.name)
    if os.path.exists(folder):
        shutil.rmtree(folder)
    config_dir = os.path.join(folder, *s.config_path.replace('\\', '/').split('/'))
    data_dir = os.path.join(folder, *s.data_path.replace('\\', '/').split('/'))
    os.makedirs(config_dir, exist_ok=True)
    os.makedirs(data_dir, exist_ok=True)
    desc = s.description if s.description is not None else description_xml(s)
    desc_name = s.name + '.ExternalDataStorage-xml'
    with open(os.path.join(folder, desc_name), 'wb') as f:
        f.write(desc)
    items = [('%08X.xml' % ch, ch, t, False) for ch, t in sorted(s.channels.items())] + s.config_extra
    expected = make_configs(config_gen, config_dir, s.device_id(), seed, items) if items else {}
    with open(os.path.join(folder, 'configs.json'), 'w') as f:
        json.dump(expected, f, indent=1, sort_keys=True)
    for rf in s.files + s.decoys:
        with open(os.path.join(data_dir, rf.name), 'wb') as f:
            f.write(rf.data(s.group))
    return {'name': s.name, 'description': os.path.join(s.name, desc_name), 'kind': s.kind, 'about': s.about,
            'ranges': [{'name': n, 'from': str(a), 'to': str(b)} for n, a, b in s.ranges],
            'twin': s.twin, 'scalar': s.scalar, 'flip': None, 'intent': s.intent}


# ---- The sets ----

WHOLE = ('whole', MIN_NS, MAX_NS)
SCALAR_TYPES = scalar_configs(range(1, 5))
RICH_TYPES = {0x10: 'String', 0x11: 'String', 0x12: 'DateTime', 0x13: 'StatusOnly', 0x14: 'Float',
              0x15: 'Float', 0x16: 'Float', 0x17: 'Boolean', 0x18: 'Float', 0x19: 'Integer', 0x1A: 'Integer',
              0x1B: 'StatusOnly'}


def main_set(name, little, rng_seed):
    """Four registered files across a UTC midnight, a superseded copy, a foreign-group "XQ" file with
    flags 0x0003, a version-2 file without magic, decoys."""
    rng = random.Random(rng_seed)
    s = RingSet(name, 'files across midnight, %s-endian' % ('little' if little else 'big'))
    start = MIDNIGHT - 1800
    a = mixed_entries(rng, start, 40)                 # 23:30:00 .. 23:30:27.3
    a += rich_entries(rng, start + 60)
    b = mixed_entries(rng, MIDNIGHT - 30, 60)          # 23:59:30 .. 00:00:11.3
    b.append((rec(4, struct.pack('<h', -7), 5, MIDNIGHT + 12), 'inline'))  # the file's last value, alone
    c = mixed_entries(rng, MIDNIGHT + 600, 30)         # 00:10
    d = mixed_entries(rng, start, 12, channels=(5,))   # same From as a, other tag
    s.channels = {**SCALAR_TYPES, **RICH_TYPES}
    s.channels.update(scalar_configs([5]))
    s.files = [
        RingFile(s.name_of(1, 233000), a, little, tag=1),
        RingFile(s.name_of(2, 235930), b, little, tag=1, trusted=True),
        RingFile(s.name_of(3, 235930), b[:45], little, tag=1),          # superseded by the file above
        RingFile(s.name_of(4, 1000), c, little, tag=1, group=0x0BADBEEF,
                 flags=FLAG_NO_MAGIC_1 | FLAG_NO_MAGIC_2),
        RingFile(s.name_of(5, 233000), d, little, tag=2, magic=False, version=2),
    ]
    s.decoys = [RingFile(s.name_of(1, 233000, serial=0x00C0FFEF), a, little, tag=1),
                RingFile(s.name_of(1, 233000, group=0x0000A002), a, little, tag=1),
                RingFile('Quenix_SN-%08x_MEM-%08x_IDX-1_TIME-200914-233000.ring' % (s.serial, s.group), a, little)]
    cut = ns_of(MIDNIGHT)
    s.ranges = [WHOLE, ('midnight', cut, cut + 300 * 10 ** 9), ('before-midnight', ns_of(start + 61), cut - 1),
                ('file2-end', ns_of(MIDNIGHT + 12), ns_of(MIDNIGHT + 700))]
    s.intent = {'failure': None, 'superseded': [s.files[2].name],
                'registered': sorted(f.name for f in s.files)}
    return s


def scalar_set(name, rng_seed, little=False, files=3):
    rng = random.Random(rng_seed)
    s = RingSet(name, 'scalar entries only (flip base)', scalar=True)
    s.channels = dict(SCALAR_TYPES)
    t = MIDNIGHT + 3600
    for n in range(files):
        s.files.append(RingFile(s.name_of(n + 1, n), mixed_entries(rng, t + 40 * n, 24), little, tag=n % 2,
                                trusted=n == 1))
    s.ranges = [WHOLE, ('inner', ns_of(t + 10), ns_of(t + 60))]
    s.intent = {'failure': None, 'registered': sorted(f.name for f in s.files), 'superseded': []}
    return s


def carry_set():
    """The carry-in and bound rows: range 10:00 .. 10:05."""
    s = RingSet('carry', 'carry-in, held blocks and pairs, straddling block, bounds')
    t10 = MIDNIGHT + 10 * 3600
    rng = random.Random(5)
    s.channels = {1: 'Float', 2: 'Float', 3: 'Float', 4: 'Boolean', 6: 'Float', 7: 'Float', 8: 'Float', 9: 'Float'}
    first = [
        (f32(8, t10 - 120, 0, 8.5), 'long'),                               # before from, previous file only
    ]
    main = [
        (f32(1, t10 - 60, 0, 1.0), 'long'),                                # 09:59
        (analog_block(2, t10 - 50, 0, rng, count=4), 'long'),              # held block
        (rec(14, struct.pack('<ff', 1.0, 2.0), 3, t10 - 40), 'inline'),    # held float pair: dropped
        (digital_block(4, t10 - 30, 0, [0, 1, 0], [0, 2, 5]), 'long'),     # held bool block
        (analog_block(6, t10 - 1, 999000, rng, count=8, interval_us=1000), 'long'),  # straddles from
        (f32(1, t10 + 60, 0, 2.0), 'long'),                                # 10:01
        (f32(2, t10 + 61, 0, 2.5), 'inline'),
        (rec(14, struct.pack('<ff', 3.0, 4.0), 3, t10 + 62), 'inline'),
        (rec(0, b'\x01', 4, t10 + 63), 'inline'),
        (analog_block(6, t10 + 64, 0, rng, count=4), 'long'),
        (f32(8, t10 + 100, 0, 8.0), 'long'),                               # no carry from file 1
        (f32(7, t10 + 300, 0, 7.0), 'long'),                               # exactly on to
        (f32(9, t10 + 301, 0, 9.0), 'long'),                               # after to only
    ]
    s.files = [RingFile(s.name_of(1, 95800), first, tag=1), RingFile(s.name_of(2, 95900), main, tag=1)]
    frm, to = ns_of(t10), ns_of(t10 + 300)
    s.ranges = [WHOLE, ('ten', frm, to), ('to-minus-1ns', frm, to - 1),
                ('from-on-file1-to', ns_of(t10 - 120), ns_of(t10 - 100)),
                ('to-on-file2-from', ns_of(t10 - 200), ns_of(t10 - 60))]
    s.intent = {'failure': None, 'registered': sorted(f.name for f in s.files), 'superseded': []}
    return s


def supersede_set():
    """Same From and tag: the later end kept; equal ends: the larger kept, both when the smaller
    comes second; other tags all kept. The files read hold other channels at the same times
    (channels 9-12 and 14-17 are of the same kinds, so their files differ only in padding)."""
    rng = random.Random(6)
    s = RingSet('supersede', 'supersede and tags', high_id=0)
    s.channels = scalar_configs(range(1, 18))
    t = MIDNIGHT + 7200

    def entries(first_channel, count=20):
        return mixed_entries(rng, t, count, channels=tuple(range(first_channel, first_channel + 4)))
    tag6 = entries(5)
    s.files = [
        RingFile(s.name_of(1), entries(1), tag=5),
        RingFile(s.name_of(2), entries(1, 12), tag=5),          # earlier end: removed by file 1
        RingFile(s.name_of(3), tag6, tag=6),                    # other tag: kept
        RingFile(s.name_of(4), tag6, tag=6),                    # equal: the later name removes file 3
        RingFile(s.name_of(5), entries(9), tag=7, data_offset=64, pad=bytes(4)),   # larger, named first
        RingFile(s.name_of(6), entries(14), tag=7),             # equal ends, smaller, second: both kept
    ]
    s.ranges = [WHOLE]
    s.intent = {'failure': None, 'superseded': [s.files[1].name, s.files[2].name],
                'registered': sorted(f.name for f in s.files)}
    return s


def header_set():
    """Trusted ranges kept unscanned, scanned when unordered or with an unset first time, the
    walk's tolerated oddities: a skipped large payload, a file holding no entry. Each file has
    its own channels."""
    rng = random.Random(7)
    s = RingSet('headers', 'trusted and untrusted ranges, skipped large entry, empty file')
    s.description = description_xml(s, misc=False)
    s.high_id = 0
    s.channels = scalar_configs(range(1, 21))
    t = MIDNIGHT + 4 * 3600
    e = [mixed_entries(rng, t, 16, channels=tuple(range(4 * n + 1, 4 * n + 5))) for n in range(5)]
    big = (rec(16, channel=17, seconds=t + 20, body=b'x' * (dr.MAX_BODY + 4)), 'long')
    s.files = [
        RingFile(s.name_of(1), e[0], tag=1, trusted=True, first=(t - 100, 0), last=(t + 500, 0)),  # kept as is
        RingFile(s.name_of(2), e[1], tag=2, trusted=True, first=(t + 500, 0), last=(t - 100, 0)),  # unordered
        RingFile(s.name_of(3), e[2], tag=3, trusted=True, first=(0, 0)),                           # unset first
        RingFile(s.name_of(4), e[3], tag=4, first=(t - 1000, 0), last=(t + 1000, 0)),              # untrusted
        RingFile(s.name_of(5), e[4][:4] + [big] + e[4][4:8], tag=5, little=True),                  # large skipped
        RingFile(s.name_of(6), [], tag=6, data_offset=64, pad=bytes(4)),                           # no entry
    ]
    s.ranges = [WHOLE, ('header-range', ns_of(t + 400), ns_of(t + 450))]
    s.intent = {'failure': None, 'superseded': [],
                'registered': sorted(f.name for f in s.files[:5])}
    return s


def names_set():
    """HighID 00000000 and an empty Name; two configuration files for one channel."""
    rng = random.Random(8)
    s = RingSet('names', 'HighID 00000000, empty Name, two configuration files for a channel',
                group_name='', high_id=0, config_path='.\\cfg/sub', data_path='ring\\files')
    s.description = description_xml(s, overrides={'HighID': '00000000'})
    s.channels = {1: 'Float', 2: 'Integer', 3: 'Float'}
    s.config_extra = [('B0000001.xml', 1, 'Float', False),     # a second file: the first in order is used
                      ('A0000002.xml', 2, 'Integer', True),     # a template behind the real one
                      ('-0000003.xml', 3, 'Float', True)]       # a template before the real one
    s.files = [RingFile(s.name_of(1), mixed_entries(rng, MIDNIGHT + 5 * 3600, 12, channels=(1, 2, 3)))]
    s.ranges = [WHOLE]
    s.intent = {'failure': None, 'registered': [s.files[0].name], 'superseded': []}
    return s


def empty_source_set():
    s = RingSet('empty-files', 'matched files holding no entry: an empty database, exit 0')
    s.channels = {1: 'Float'}
    s.files = [RingFile(s.name_of(1), [], data_offset=64, pad=bytes(4)), RingFile(s.name_of(2), [], data_offset=61,
                                                                                  pad=b'\x00')]
    s.ranges = [WHOLE]
    s.intent = {'failure': None, 'registered': [], 'superseded': []}
    return s


def tail_sets():
    """Fewer than 32 bytes behind the last whole entry hold no entry: the files convert whole.
    The same entries as the damaged sets."""
    rng = random.Random(9)
    good = mixed_entries(rng, MIDNIGHT + 6 * 3600, 16)
    out = []

    def add(name, about, files, registered):
        s = RingSet(name, about, channels=dict(SCALAR_TYPES))
        s.files = files(s)
        s.ranges = [WHOLE]
        s.intent = {'failure': None, 'refused': [], 'registered': [s.files[i].name for i in registered]}
        out.append(s)
    ten = HEADER_SIZE + sum(len(ring_entry(d, False, f)) for d, f in good[:10])
    add('cut-entry-header', 'the last entry cut inside its header: 20 bytes behind 10 whole entries',
        lambda s: [RingFile(s.name_of(1), good, cut=ten + 20)], [0])
    add('tail-bytes', '7 zero bytes behind the last entry', lambda s: [RingFile(s.name_of(1), good, tail=bytes(7))],
        [0])
    add('one-byte-tail', 'a 61-byte file with data offset 60 (no entry) beside a good file',
        lambda s: [RingFile(s.name_of(1), good, tag=1), RingFile(s.name_of(2), [], tail=b'\x00')], [0])
    return out


def damaged_sets():
    rng = random.Random(9)
    t = MIDNIGHT + 6 * 3600
    good = mixed_entries(rng, t, 16)
    out = []

    def add(name, about, failure, files, refused=(), registered=None, ranges=None, **kw):
        s = RingSet(name, about, kind='damaged', **kw)
        s.channels = s.channels or dict(SCALAR_TYPES)
        s.files = files(s)
        s.ranges = ranges or [WHOLE]
        s.intent = {'failure': failure, 'refused': [s.files[i].name for i in refused]}
        if registered is not None:
            s.intent['registered'] = [s.files[i].name for i in registered]
        out.append(s)
        return s

    def with_good(bad):
        return lambda s: [RingFile(s.name_of(1), good, tag=1)] + [bad(s, n + 2) for n in range(1)]

    add('cut-header', 'a file cut inside its header beside a good one', 'refused files',
        with_good(lambda s, i: RingFile(s.name_of(i), good, cut=40)), refused=[1], registered=[0])
    add('cut-payload', 'the last entry cut inside its payload', 'read error',
        lambda s: [RingFile(s.name_of(1), good[:9] + [(f32(1, t + 30, 0, 1.0), 40)], cut=-3)], registered=[0])
    add('short-length', 'an entry length of 16', 'read error',
        lambda s: [RingFile(s.name_of(1), good[:5] + [(f32(1, t + 30, 0, 1.0), 16)] + good[5:])], registered=[0])
    for key, change in [('magic', dict(magic=False, version=3)), ('version', dict(magic=False, version=1)),
                        ('group', dict(magic=False, version=2, group=0x0000A002)),
                        ('flags1', dict(magic=False, version=2, flags=FLAG_NO_MAGIC_1)),
                        ('flags2', dict(magic=False, version=2, flags=FLAG_NO_MAGIC_2)),
                        ('offset-negative', dict(data_offset=-1)), ('offset-59', dict(data_offset=59)),
                        ('size-60', dict(raw=None, cut=HEADER_SIZE))]:
        add('refused-' + key, 'a refused header (%s) beside a good file' % key, 'refused files',
            with_good(lambda s, i, change=change: RingFile(s.name_of(i), good[:3], **change)),
            refused=[1], registered=[0])
    add('offset-beyond', 'a data offset one byte beyond the file size', 'refused files',
        with_good(lambda s, i: RingFile(s.name_of(i), [], data_offset=HEADER_SIZE + 5, pad=bytes(4))),
        refused=[1], registered=[0])
    old = [(f32(1, dr.YEAR_1990 - 100 + n, 0, float(n)), 'long') for n in range(6)]
    add('before-1990', 'every entry before 1990', 'no value',
        lambda s: [RingFile(s.name_of(1), old), RingFile(s.name_of(2), old, tag=1)], registered=[])
    add('trusted-before-1990', 'a trusted header over entries before 1990: read, no value', 'no value decoded',
        lambda s: [RingFile(s.name_of(1), old, trusted=True, first=(t, 0), last=(t + 10, 0))], registered=[0])
    add('no-ring-files', 'only decoys in the data folder', 'no ring files',
        lambda s: [], registered=[])
    out[-1].decoys = [RingFile(ring_name(0x00C0FFEF, 0x0000A001, 1, 0), good),
                      RingFile(ring_name(0x00C0FFEE, 0x0000A002, 1, 0), good)]
    missing = add('missing-config', 'channel 7 without a configuration file', 'missing configuration',
                  lambda s: [RingFile(s.name_of(1), good + [(f32(7, t + 40, 0, 7.0), 'long')])], registered=[0])
    missing.channels = dict(SCALAR_TYPES)
    for item in ('ConfigPath', 'DataPath', 'StorageGroup', 'Name', 'ID', 'Status', 'Hardware', 'SerialNo'):
        s = add('description-no-' + item, 'a description without %s' % item, 'description',
                lambda s: [RingFile(s.name_of(1), good)])
        s.description = description_xml(s, drop=(item,))
    for key, over in [('id-0', {'ID': '00000000'}), ('serial-0', {'SerialNo': '00000000'}),
                      ('id-7-digits', {'ID': '000A001'}), ('serial-ffffffff', {'SerialNo': 'FFFFFFFF'})]:
        s = add('description-' + key, 'a description with %s' % key, 'description',
                lambda s: [RingFile(s.name_of(1), good)])
        s.description = description_xml(s, overrides=over)
    s = add('description-broken', 'a description that is no XML', 'description',
            lambda s: [RingFile(s.name_of(1), good)])
    s.description = description_xml(s)[:-30]
    return out


def build_sets():
    sets = [main_set('main-be', False, 11), main_set('main-le', True, 11), scalar_set('scalar-be', 12),
            scalar_set('scalar-le', 13, little=True), carry_set(), supersede_set(), header_set(), names_set(),
            empty_source_set()] + tail_sets()
    sets[0].twin, sets[1].twin = 'main-le', 'main-be'
    sets += damaged_sets()
    return sets


# ---- Flips ----

def write_flips(outdir, config_gen, seed, count):
    """Each flip set: the base's description (its configuration folder shared in base-NAME/),
    configs.json and data folder, one file with one bit flipped."""
    rng = random.Random(seed)
    bases = [s for s in build_sets() if s.scalar]
    listed = []
    for s in bases:
        write_set(s, outdir, config_gen, seed)
        shutil.rmtree(os.path.join(outdir, 'base-' + s.name), ignore_errors=True)
        os.rename(os.path.join(outdir, s.name), os.path.join(outdir, 'base-' + s.name))
    for n in range(count):
        s = rng.choice(bases)
        rf = rng.choice(s.files)
        data = bytearray(rf.data(s.group))
        offset = rng.randrange(len(data))
        bit = rng.randrange(8)
        data[offset] ^= 1 << bit
        name = 'flip-%04d' % n
        folder = os.path.join(outdir, name)
        base = os.path.join(outdir, 'base-' + s.name)
        if os.path.exists(folder):
            shutil.rmtree(folder)
        shutil.copytree(os.path.join(base, 'data'), os.path.join(folder, 'data'))
        shutil.copy(os.path.join(base, 'configs.json'), folder)
        s.config_path = '../base-%s/config' % s.name
        desc = os.path.join(folder, s.name + '.ExternalDataStorage-xml')
        with open(desc, 'wb') as f:
            f.write(description_xml(s))
        s.config_path = 'config'
        with open(os.path.join(folder, 'data', rf.name), 'wb') as f:
            f.write(bytes(data))
        listed.append({'name': name, 'description': os.path.relpath(desc, outdir), 'kind': 'flip',
                       'about': 'bit %d of byte %d of %s flipped' % (bit, offset, rf.name),
                       'ranges': [{'name': r[0], 'from': str(r[1]), 'to': str(r[2])} for r in s.ranges],
                       'twin': None, 'scalar': True, 'intent': {},
                       'flip': {'base': s.name, 'file': os.path.join('data', rf.name), 'offset': offset, 'bit': bit}})
    return listed


DOUBLE_ENTRY = struct.Struct('>IBBhii4sI8sd')


def bulk_set(values, files, channels, seed, doubles=False, skipped_tail=0):
    """A large set for back-pressure runs and benchmarks: values spread over files of equal count
    and channels in turn, 1 ms apart from midnight; 90 % doubles (entries of 40 bytes), 5 % texts,
    5 % analog blocks of 16 samples; with `doubles` all doubles. The first file ends with
    `skipped_tail` entries whose payloads are too long to be read, each skipped with a Warning."""
    rng = random.Random(seed)
    s = RingSet('bulk', '%d values in %d files over %d channels' % (values, files, channels))
    s.channels = {c: ('String' if c % 20 == 0 and not doubles else 'Float') for c in range(1, channels + 1)}
    blocks = [rec(19, channel=0, seconds=MIDNIGHT, big_endian=False,
                  body=dr.block_v4(1, dr.analog_header(res=100, sub=0), 2,
                                   dr.samples32(dr.exact_walk(rng, 16)))) for _ in range(8)]
    texts = [b'Meldung %d' % n for n in range(16)]
    per_file = -(-values // files)
    start = MIDNIGHT * 10 ** 6
    for index in range(files):
        out = bytearray(ring_header(group=s.group, tag=1))
        first = last = None
        for n in range(index * per_file, min(values, (index + 1) * per_file)):
            channel = n % channels + 1
            seconds, micros = divmod(start + n * 1000, 10 ** 6)
            first = first or (seconds, micros)
            last = (seconds, micros)
            pick = -1 if doubles else n % 20
            if channel % 20 == 0 and not doubles:
                data = rec(16, channel=channel, seconds=seconds, micros=micros, body=texts[n % len(texts)])
                out += ring_entry(data, False)
            elif pick == 7:
                block = bytearray(blocks[n % len(blocks)])
                struct.pack_into('>I', block, 0, channel)
                struct.pack_into('>ii', block, 8, seconds, micros)
                out += ring_entry(bytes(block), False)
            else:
                out += DOUBLE_ENTRY.pack(channel, 0, 10, 0, seconds, micros, b'\0\0\0\0', 40, FILLER,
                                         rng.uniform(-1e3, 1e3))
        if index == 0:
            for _ in range(skipped_tail):
                out += ring_entry(f32(1, *last, 0.0), False, ENTRY_SIZE + SKIPPED_PAYLOAD)
        out[0:HEADER_SIZE] = ring_header(group=s.group, tag=1, first=first, last=last)
        s.files.append(RingFile(s.name_of(index + 1), raw=bytes(out)))
    s.ranges = [WHOLE]
    s.intent = {'failure': None, 'superseded': []}
    return s


FLOAT_ENTRY = struct.Struct('>IBBhii4sIf4s')


def day_value(channel, day, slot):
    """The float of a day set's value: exact in 32 bits, different per channel and time."""
    return float((day * 1000 + slot) % 1000000) + channel / 8.0


def days_set(days, channels, interval, seed):
    """One file a day, a float per channel every `interval` seconds, inline entries of a
    big-endian file; (set, the values in "channel ns number" lines per channel)."""
    s = RingSet('days', '%d day files, %d float channels every %d s' % (days, channels, interval))
    s.channels = {c: 'Float' for c in range(1, channels + 1)}
    slots = 86400 // interval
    # The packed entry is the one ring_entry makes of the float's record.
    sample = ring_entry(f32(1, MIDNIGHT, 0, day_value(1, 0, 0)), False, 'inline')
    assert sample == FLOAT_ENTRY.pack(1, 0, 9, 0, MIDNIGHT, 0, bytes(4), ENTRY_SIZE, day_value(1, 0, 0), bytes(4))
    for day in range(days):
        out = bytearray()
        for slot in range(slots):
            seconds = MIDNIGHT + day * 86400 + slot * interval
            for channel in range(1, channels + 1):
                out += FLOAT_ENTRY.pack(channel, 0, 9, 0, seconds, 0, bytes(4), ENTRY_SIZE,
                                        day_value(channel, day, slot), bytes(4))
        first = (MIDNIGHT + day * 86400, 0)
        last = (MIDNIGHT + day * 86400 + (slots - 1) * interval, 0)
        out[0:0] = ring_header(group=s.group, tag=1, first=first, last=last)
        s.files.append(RingFile(s.name_of(day + 1), raw=bytes(out)))
    s.ranges = [WHOLE]
    s.intent = {'failure': None, 'superseded': []}

    def lines():
        for channel in range(1, channels + 1):
            for day in range(days):
                for slot in range(slots):
                    yield '0x%016x %d %.17g\n' % ((s.device_id() << 32) | channel, ns_of(MIDNIGHT + day * 86400 + slot * interval),
                                             day_value(channel, day, slot))
    return s, lines


def write_corpus(outdir):
    """The files of every set, flat, without configurations: (ring files, descriptions) written."""
    counts = [0, 0]
    for kind in ('ring', 'description'):
        os.makedirs(os.path.join(outdir, kind), exist_ok=True)
    for s in build_sets():
        for n, rf in enumerate(s.files + s.decoys):
            with open(os.path.join(outdir, 'ring', '%s-%d.ring' % (s.name, n)), 'wb') as f:
                f.write(rf.data(s.group))
            counts[0] += 1
        with open(os.path.join(outdir, 'description', s.name + '.ExternalDataStorage-xml'), 'wb') as f:
            f.write(s.description if s.description is not None else description_xml(s))
        counts[1] += 1
    return counts


def write_all(outdir, config_gen, seed, only=None):
    os.makedirs(outdir, exist_ok=True)
    listed = []
    for s in build_sets():
        if only and s.name not in only:
            continue
        listed.append(write_set(s, outdir, config_gen, seed))
    with open(os.path.join(outdir, 'sets.json'), 'w') as f:
        json.dump({'seed': seed, 'sets': listed}, f, indent=1)
    return listed


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument('words', nargs='+')
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--config-gen')
    parser.add_argument('--count', type=int, default=1000)
    parser.add_argument('--only')
    parser.add_argument('--values', type=int, default=100000)
    parser.add_argument('--files', type=int, default=20)
    parser.add_argument('--channels', type=int, default=100)
    parser.add_argument('--doubles', action='store_true')
    parser.add_argument('--interval', type=int, default=600)
    parser.add_argument('--skipped-tail', type=int, default=0)
    a = parser.parse_args(argv)
    if a.words == ['list']:
        for s in build_sets():
            print(s.name)
        return 0
    if len(a.words) == 2 and a.words[0] == 'corpus':
        write_corpus(a.words[1])
        return 0
    if len(a.words) == 2 and a.words[0] == 'bulk' and a.config_gen:
        s = bulk_set(a.values, a.files, a.channels, a.seed, a.doubles, a.skipped_tail)
        listed = [write_set(s, a.words[1], a.config_gen, a.seed)]
        with open(os.path.join(a.words[1], 'sets.json'), 'w') as f:
            json.dump({'seed': a.seed, 'sets': listed}, f, indent=1)
        return 0
    if len(a.words) == 2 and a.words[0] == 'days' and a.config_gen:
        s, lines = days_set(a.files, a.channels, a.interval, a.seed)
        listed = [write_set(s, a.words[1], a.config_gen, a.seed)]
        with open(os.path.join(a.words[1], 'days', 'values.txt'), 'w') as f:
            f.writelines(lines())
        with open(os.path.join(a.words[1], 'sets.json'), 'w') as f:
            json.dump({'seed': a.seed, 'sets': listed}, f, indent=1)
        return 0
    if not a.config_gen or len(a.words) != (2 if a.words[0] == 'flips' else 1):
        parser.print_usage(sys.stderr)
        return 2
    if a.words[0] == 'flips':
        outdir = a.words[1]
        os.makedirs(outdir, exist_ok=True)
        listed = write_flips(outdir, a.config_gen, a.seed, a.count)
        with open(os.path.join(outdir, 'sets.json'), 'w') as f:
            json.dump({'seed': a.seed, 'sets': listed}, f, indent=1)
        return 0
    write_all(a.words[0], a.config_gen, a.seed, set(a.only.split(',')) if a.only else None)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
