#!/usr/bin/env python3
"""What converting a ring-data set must give, computed from the files on disk: the
description, the matched ring files, their header checks, walks and registrations, the file
order, the supersede decisions, the files read for a range, the values each channel receives
(carry-in to the range start, the bounds), the configurations merged at from, the log lines
and the run's outcome.

  ring_expected.py DESCRIPTION [--from T] [--to T] [--out FILE]
  ring_expected.py all OUTDIR      for every set of OUTDIR/sets.json and each of its ranges:
                                   OUTDIR/NAME/expected.json {range name: answer}

T: "min", "max", a count of ns since 1979-12-30 00:00 UTC, or YYYY-MM-DDTHH:MM:SS[.f]Z.
The answer's layout: tests/generators/README.md. Record reading and decoding come from
tests/generators/device_records.py.

Decisions taken beside the plain reading of the file format (the mended behaviour):
- a data offset below 60 or beyond the file size refuses the header;
- a payload of 0x40400 bytes or more inside the file is skipped with a Warning;
- a trusted header whose first time is unset (MinTime) is scanned;
- a registration keeps end_to: the latest value time plus its block span (the header's To
  when unscanned); a file is read when end_to is not before from and From not after to;
- a file whose scan finds no value is not registered: refused when the walk was cut;
- no file registered: exit 1 without a database, unless every matched file opened and holds
  no entry (an empty database, exit 0);
- a refused file, a cut walk, read files whose entries decode to no value, a channel without
  configuration: exit 1 after the database was written (incomplete).
- values reach the database per file in batches (26,214 values) sorted stably by channel
  and time; the byte limit of a batch is not modelled (the generated files stay below it).
"""
import functools
import json
import os
import re
import struct
import sys
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'generators'))

import device_records as dr  # noqa: E402

HEADER_SIZE = 60
ENTRY_SIZE = 32
MAX_PAYLOAD = 0x40400
BATCH_VALUES = 26214
MAGIC = 0x5851
LENGTH_TYPES = (12, 16, 17, 18, 19, 248)
MIN_NS = dr.YEAR_1990 * 10 ** 9 - dr.SHIFT_NS
MAX_NS = 105923 * 86400 * 10 ** 9 - 1
EPOCH = datetime(1979, 12, 30, tzinfo=timezone.utc)

UNSUPPORTED = "Filetyp of '%s' is not supported."
READ_ERROR = "File '%s' cannot be read."
OPEN_ERROR = "File '%s' cannot be opened."
CONFIG_ERROR = "Configuration for file '%s' cannot be read."
END_OF_FILE = 'Unexpected ring binaery data end of file reached @ 0x%x'
MISSING_CONFIG = 'Missing channel configuration for channel 0x%08X'


# ---- Times: (valid, ns) ----

class Time:
    __slots__ = ('valid', 'ns')

    def __init__(self, ns, valid=True):
        self.ns, self.valid = ns, valid

    def earlier(self, other):
        return self.valid and other.valid and self.ns < other.ns

    def later(self, other):
        return self.valid and other.valid and self.ns > other.ns

    def __eq__(self, other):
        return self.valid == other.valid and self.ns == other.ns

    def plus(self, ns):
        return Time(self.ns + ns, self.valid)

    def json(self):
        out = {'ns': str(self.ns), 'iso': iso(self.ns)}
        if not self.valid:
            out['valid'] = False
        return out


MIN_TIME = Time(MIN_NS)
MAX_TIME = Time(MAX_NS)


def iso(ns):
    seconds, sub = divmod(ns, 10 ** 9)
    try:
        stamp = EPOCH + timedelta(seconds=seconds)
    except OverflowError:
        return None
    return stamp.strftime('%Y-%m-%dT%H:%M:%S') + '.%09dZ' % sub


def parse_time(text):
    if text == 'min':
        return MIN_NS
    if text == 'max':
        return MAX_NS
    if re.fullmatch(r'-?\d+', text):
        return int(text)
    m = re.fullmatch(r'(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?Z', text)
    if not m:
        raise ValueError('not a time: %r' % text)
    whole = datetime(*[int(x) for x in m.groups()[:6]], tzinfo=timezone.utc)
    sub = int((m.group(7) or '0').ljust(9, '0'))
    return (whole - EPOCH) // timedelta(seconds=1) * 10 ** 9 + sub


def stamp_of(time_dict):
    """A Time from a device_records time dict."""
    return Time(int(time_dict['ns']), bool(time_dict['flags'] & 0x80))


def device_time(seconds, micros, zone, flags):
    return stamp_of(dr.expect_time(seconds, micros, zone, flags))


# ---- The description ----

def hex32(text):
    """The store's 32-bit hexadecimal attribute: exactly 8 digits, FFFFFFFF fails."""
    if text is None or not re.fullmatch(r'[0-9A-Fa-f]{8}', text):
        return None
    value = int(text, 16)
    return None if value == 0xFFFFFFFF else value


def resolve(folder, text):
    path = folder + (text or '').replace('\\', '/')
    return path if path.endswith('/') else path + '/'


def read_description(path):
    out = {'path': path, 'usable': False, 'problem': None, 'config_folder': None, 'data_folder': None,
           'group_id': None, 'group_name': None, 'serial': None, 'device_id': 0}
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError) as e:
        out['problem'] = 'not loadable: %s' % e.__class__.__name__
        return out
    folder = os.path.dirname(os.path.abspath(path)) + '/'

    def child(node, tag):
        return None if node is None else node.find(tag)
    config, data, group, status = (child(root, t) for t in ('ConfigPath', 'DataPath', 'StorageGroup', 'Status'))
    hardware = child(status, 'Hardware')
    misc = child(status, 'Misc')
    checks = [('ConfigPath', config is not None), ('DataPath', data is not None), ('StorageGroup', group is not None),
              ('Name', group is not None and group.get('Name') is not None),
              ('ID', group is not None and bool(hex32(group.get('ID')))),
              ('Hardware', hardware is not None),
              ('SerialNo', hardware is not None and bool(hex32(hardware.get('SerialNo'))))]
    for item, ok in checks:
        if not ok:
            out['problem'] = item
            return out
    group_id, serial = hex32(group.get('ID')), hex32(hardware.get('SerialNo'))
    high = hex32(misc.get('HighID')) if misc is not None else None
    out.update(usable=True, config_folder=resolve(folder, config.text), data_folder=resolve(folder, data.text),
               group_id=group_id, serial=serial, device_id=high if high else serial,
               group_name=group.get('Name') or 'Group_0x%08X' % group_id)
    return out


def ring_pattern(serial, group):
    return re.compile(r'quenix_sn-%08x_mem-%08x_idx-.{8}_time-.{6}-.{6}\.ring' % (serial, group), re.I | re.S)


def find_ring_files(desc):
    folder = desc['data_folder']
    pattern = ring_pattern(desc['serial'], desc['group_id'])
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return sorted((n for n in names if pattern.fullmatch(n) and os.path.isfile(os.path.join(folder, n))),
                  key=lambda n: n.encode())


# ---- One ring file ----

class Header:
    pass


def read_header(data, group_asked):
    """(header, refusal): refusal None when accepted."""
    if len(data) <= HEADER_SIZE:
        return None, 'size %d' % len(data)
    h = Header()
    h.flags, = struct.unpack_from('>H', data, 8)
    h.little = bool(h.flags & 0x0008)
    o = '<' if h.little else '>'
    h.magic, h.version = struct.unpack_from(o + 'Hh', data, 0)
    h.group, = struct.unpack_from(o + 'I', data, 4)
    h.data_offset, = struct.unpack_from(o + 'h', data, 10)
    h.tag, = struct.unpack_from(o + 'I', data, 16)
    h.blocks = [struct.unpack_from('>BB', data, at) + struct.unpack_from(o + 'hii', data, at + 2) for at in (28, 40)]
    h.trusted = bool(h.flags & 0x4000)
    if not (h.magic == MAGIC or (h.version == 2 and h.group == group_asked and not h.flags & 0x0003)):
        return h, 'magic %04x, version %d, group %08x, flags %04x' % (h.magic, h.version, h.group, h.flags)
    if h.data_offset < HEADER_SIZE or h.data_offset > len(data):
        return h, 'data offset %d' % h.data_offset
    return h, None


def header_time(block):
    flags, _, zone, seconds, micros = block
    if seconds < dr.YEAR_1990:
        return MIN_TIME
    return device_time(seconds, micros, zone, flags)


def block_span(result):
    if result.get('type') in (12, 14):
        return int(result['duration'])
    return 0


class Walk:
    def __init__(self):
        self.entries = self.values = self.unread = 0
        self.none = {}
        self.skipped_large = []
        self.cut = None
        self.tail = 0
        self.errors = 0

    def json(self):
        return {'entries': self.entries, 'values': self.values, 'unread': self.unread, 'none': self.none,
                'skipped_large': self.skipped_large, 'cut': self.cut, 'tail': self.tail,
                'decoder_errors': self.errors}


def rebuild(entry, little, payload, inline):
    """The value record of an entry: header bytes 0-19 in big-endian order, the type code, the
    payload (a length type's behind its big-endian length) or the 8 inline bytes."""
    if little:
        channel, = struct.unpack_from('<I', entry, 0)
        zone, seconds, micros = struct.unpack_from('<hii', entry, 6)
        head = struct.pack('>I', channel) + entry[4:6] + struct.pack('>hii', zone, seconds, micros) + entry[16:20][::-1]
    else:
        head = bytes(entry[0:20])
    code = entry[5]
    out = head + bytes([code])
    if payload:
        if code in LENGTH_TYPES:
            out += struct.pack('>I', len(payload))
        out += payload
    else:
        out += inline
    return out


def walk(data, h, device_id):
    """The entry walk: (Walk, [(entry offset, decoded value)]) with the values' channel IDs.
    It runs while an entry header fits; fewer than 32 bytes behind the last whole entry hold
    no entry (the walk's tail, no end-of-file line). Only an entry running past the end cuts
    the walk."""
    w = Walk()
    o = '<' if h.little else '>'
    size = len(data)
    pos = h.data_offset
    items = []
    while pos + ENTRY_SIZE <= size:
        entry = data[pos:pos + ENTRY_SIZE]
        length, = struct.unpack_from(o + 'I', entry, 20)
        payload_len = (length - ENTRY_SIZE) & 0xFFFFFFFF
        end = pos + ENTRY_SIZE + payload_len
        if end > size:
            w.cut = pos
            break
        w.entries += 1
        if payload_len < MAX_PAYLOAD:
            rec = rebuild(entry, h.little, data[pos + ENTRY_SIZE:end], entry[24:32])
            r = dr.read_record(rec, 0)
            if not r.ok:
                w.unread += 1
            else:
                try:
                    result = dr.decode(r)
                except Exception:  # the decoder's error: reported, no value
                    w.errors += 1
                    result = dr.none('decoder error')
                if result['kind'] == 'value':
                    w.values += 1
                    result = dict(result, channel='0x%016x' % ((device_id << 32) | r.channel))
                    items.append((pos, result))
                else:
                    w.none[result['reason']] = w.none.get(result['reason'], 0) + 1
        else:
            w.skipped_large.append(pos)
        pos = end
    if w.cut is None:
        w.tail = size - pos
    return w, items


def examine(path, name, desc):
    """The open, walk and registration of one matched file."""
    info = {'name': name, 'size': None, 'open': 'ok', 'refusal': None, 'registered': False, 'not_registered': None,
            'scanned': False, 'walk': None, 'from': None, 'to': None, 'end_to': None}
    try:
        with open(path, 'rb') as f:
            data = f.read()
    except OSError:
        info.update(open='unreadable')
        return info, None, None
    info['size'] = len(data)
    h, refusal = read_header(data, desc['group_id'])
    if h is not None:
        info.update(little_endian=h.little, magic=h.magic, version=h.version, group=h.group, flags=h.flags,
                    data_offset=h.data_offset, tag=h.tag, trusted=h.trusted)
    if refusal:
        info.update(open='refused', refusal=refusal)
        return info, None, None
    frm, to = header_time(h.blocks[0]), header_time(h.blocks[1])
    info.update(header_from=frm.json(), header_to=to.json())
    w, items = walk(data, h, desc['device_id'])
    info['walk'] = w.json()
    end_to = to
    if not h.trusted or (frm.valid and to.valid and not to.later(frm)) or frm == MIN_TIME:
        info['scanned'] = True
        frm, to, end_to = MAX_TIME, MIN_TIME, None
        for _, v in items:
            t = stamp_of(v['time'])
            if t.valid and t.earlier(frm):
                frm = t
            if t.valid and t.later(to):
                to = t
            if t.valid:
                e = t.plus(block_span(v))
                if end_to is None or e.later(end_to):
                    end_to = e
    if to.earlier(frm):
        frm, to = to, frm
    if frm == MIN_TIME or to == MAX_TIME:
        if info['scanned'] and not w.values:
            info['not_registered'] = 'no value, cut' if w.cut is not None else 'no value'
        else:
            info['not_registered'] = 'at a limit'
        return info, h, data
    info.update(registered=True, **{'from': frm.json(), 'to': to.json(), 'end_to': end_to.json()})
    info['_times'] = (frm, to, end_to)
    return info, h, data


# ---- Order and supersede ----

def range_less(a, b):
    fa, ta, fb, tb = a['_times'][0], a['_times'][1], b['_times'][0], b['_times'][1]
    if fa.earlier(fb):
        return True
    if fa == fb:
        if ta.earlier(tb):
            return True
        if ta == tb:
            if a['tag'] != b['tag']:
                return a['tag'] < b['tag']
            return a['name'].encode() < b['name'].encode()
    return False


def order_files(files):
    def cmp(a, b):
        return -1 if range_less(a, b) else (1 if range_less(b, a) else 0)
    return sorted(files, key=functools.cmp_to_key(cmp))


def supersede(ordered):
    """(kept, removed [(name, by)]): neighbours only."""
    kept = list(ordered)
    removed = []
    i = 0
    while i + 1 < len(kept):
        prev, cur = kept[i], kept[i + 1]
        fp, tp, fc, tc = prev['_times'][0], prev['_times'][1], cur['_times'][0], cur['_times'][1]
        if fc == fp and cur['tag'] == prev['tag'] and (tp.earlier(tc) or (tp == tc and cur['size'] >= prev['size'])):
            removed.append({'name': prev['name'], 'by': cur['name']})
            del kept[i]
            continue  # cur is now at i and becomes previous
        i += 1
    return kept, removed


# ---- Conversion of one file ----

def carried(h, frm):
    """The value carried to the range start for a held value h, or None."""
    stamp = {'ns': str(frm.ns), 'zone': 0, 'daylight': 0, 'reserved': 0, 'flags': 0x80}
    state = int(h['state'], 16)
    base = {'channel': h['channel'], 'file': h['file'], 'offset': h['offset'], 'carried': True}
    t = h['type']
    if t in (1, 2, 3, 4, 5, 7, 11, 13, 16, 19):
        out = dict(h, time=stamp)
        out.update(base)
        return out
    if t == 12:
        return dict(dr.value(3, state | dr.SCALAR, stamp, value=h['last']), **base)
    if t == 14:
        return dict(dr.value(1, state & ~(dr.HEAP_PAYLOAD | dr.SCALAR), stamp, value=h['last']), **base)
    return None


def convert_file(name, items, frm, to, counts, channels, values):
    held = {}
    batch = []

    def hand_over():
        batch.sort(key=lambda v: (int(v['channel'], 16), int(v['time']['ns'])))
        for v in batch:
            values.setdefault(v['channel'], []).append(v)
        batch.clear()
    for offset, v in items:
        v = dict(v, file=name, offset=offset, carried=False)
        c = v['channel']
        channels.add(c)
        t = stamp_of(v['time'])
        e = t.plus(block_span(v))
        if t.valid and not e.earlier(frm) and not t.later(to):
            counts['in_range'] += 1
            h = held.pop(c, None)
            if h is not None:
                carry = carried(h, frm)
                if carry is not None:
                    counts['carried'] += 1
                    batch.append(carry)
                else:
                    counts['dropped'] += 1
            batch.append(v)
            if len(batch) > BATCH_VALUES:
                hand_over()
        elif t.valid and t.earlier(frm):
            if c in held:
                counts['dropped'] += 1
            held[c] = v
        else:
            counts['outside'] += 1
    hand_over()
    counts['dropped'] += len(held)


# ---- Configurations ----

def config_entries(folder):
    pattern = re.compile(r'.{8}\.xml', re.I | re.S)
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return sorted((n for n in names if pattern.fullmatch(n)), key=lambda n: n.encode())


def merged_configs(folder):
    """[(file name, Config element)] of the files whose root has a direct Channel child."""
    out = []
    for name in config_entries(folder):
        try:
            root = ET.parse(os.path.join(folder, name)).getroot()
        except (ET.ParseError, OSError):
            continue
        if root.find('Channel') is not None:
            out.append((name, root))
    return out


def is_true(text):
    return text is not None and text.strip().lower() in ('true', '1')


def find_config(merged, number):
    """(chosen file, candidates, templates skipped)."""
    chosen, candidates, skipped = None, [], []
    if number == 0:
        return chosen, candidates, skipped
    for name, config in merged:
        channel = config.find('Channel')
        if hex32(channel.get('ID')) != number:
            continue
        if is_true(config.get('Template')):
            skipped.append(name)
            continue
        candidates.append(name)
        if chosen is None:
            chosen = name
    return chosen, candidates, skipped


# ---- The whole answer ----

def expect(desc_path, frm_ns=MIN_NS, to_ns=MAX_NS):
    desc = read_description(desc_path)
    frm, to = Time(frm_ns), Time(to_ns)
    answer = {'description': desc, 'found': [], 'files': [], 'registered': [], 'order': [], 'superseded': [],
              'kept': [], 'range': {'from': frm.json(), 'to': to.json()}, 'selected': [], 'values': {},
              'channels': [], 'configs': {}, 'log': [], 'unordered': [], 'uncertain': [],
              'counts': {k: 0 for k in ('found', 'registered', 'refused', 'superseded', 'read', 'entries',
                                        'in_range', 'carried', 'dropped', 'outside', 'unread', 'skipped_large',
                                        'channels', 'configurations')}}
    answer['counts']['none'] = {}
    outcome = {'exit': 1, 'failure': None, 'database': False, 'empty': True, 'incomplete': False}
    answer['outcome'] = outcome
    log = answer['log']

    def fail(kind):
        if outcome['failure'] is None:
            outcome['failure'] = kind

    if not desc['usable']:
        log.append({'level': 'Error', 'text': 'description not usable: %s' % desc['problem']})
        fail('description')
        return answer
    found = find_ring_files(desc)
    answer['found'] = found
    answer['counts']['found'] = len(found)
    if not found:
        log.append({'level': 'Error', 'text': 'no ring files'})
        fail('no ring files')
        return answer

    opened = {}
    refused = []
    for name in found:
        path = desc['data_folder'] + name
        info, h, data = examine(path, name, desc)
        answer['files'].append(info)
        if info['open'] == 'refused':
            log.append({'level': 'Error', 'phase': 'register', 'text': UNSUPPORTED % path})
        elif info['open'] == 'unreadable':
            log.append({'level': 'Error', 'phase': 'register', 'text': READ_ERROR % path})
        if info['walk'] and info['walk']['cut'] is not None and info['scanned']:
            log.append({'level': 'Error', 'phase': 'register',
                        'text': END_OF_FILE % (info['walk']['cut'] & 0xFFFFFFFF)})
        for at in (info['walk'] or {}).get('skipped_large', []) if info['scanned'] else []:
            log.append({'level': 'Warning', 'phase': 'register', 'text': 'entry skipped @ 0x%x' % at})
        if info['open'] != 'ok' or info['not_registered'] == 'no value, cut':
            refused.append(name)
        elif info['not_registered']:
            log.append({'level': 'Warning', 'phase': 'register', 'text': 'not registered: %s' % name,
                        'none': info['walk']['none'], 'unread': info['walk']['unread']})
        if info['registered']:
            opened[name] = (info, h, data)
            answer['registered'].append({'name': name, 'from': info['from'], 'to': info['to'], 'tag': info['tag'],
                                         'size': info['size'], 'end_to': info['end_to']})
    answer['counts']['registered'] = len(opened)
    answer['counts']['refused'] = len(refused)
    answer['refused'] = refused

    if not opened:
        empty = all(f['open'] == 'ok' and f['walk']['entries'] == 0 and f['walk']['cut'] is None
                    for f in answer['files'])
        if not empty:
            log.append({'level': 'Error', 'text': 'no ring file registered'})
            fail('no value' if not refused or any(f['walk'] and f['walk']['entries'] for f in answer['files'])
                 else 'refused files')
            return answer
        log.append({'level': 'Warning', 'text': 'the ring files hold no entry'})

    outcome['database'] = True
    registered = [opened[r['name']][0] for r in answer['registered']]
    ordered = order_files(registered)
    answer['order'] = [f['name'] for f in ordered]
    kept, removed = supersede(ordered)
    answer['superseded'] = removed
    answer['counts']['superseded'] = len(removed)
    answer['kept'] = [f['name'] for f in kept]
    if refused:
        fail('refused files')

    channels = set()
    counts = answer['counts']
    decoded = entries = 0
    for f in kept:
        times = f['_times']
        if times[2].earlier(frm) or times[0].later(to):
            continue
        answer['selected'].append(f['name'])
        info, h, data = opened[f['name']]
        w, items = walk(data, h, desc['device_id'])
        counts['entries'] += w.entries
        counts['unread'] += w.unread
        counts['skipped_large'] += len(w.skipped_large)
        for reason, n in w.none.items():
            counts['none'][reason] = counts['none'].get(reason, 0) + n
        entries += w.entries
        decoded += w.values
        for at in w.skipped_large:
            log.append({'level': 'Warning', 'phase': 'convert', 'text': 'entry skipped @ 0x%x' % at})
        convert_file(f['name'], items, frm, to, counts, channels, answer['values'])
        if w.cut is not None:
            log.append({'level': 'Error', 'phase': 'convert', 'text': END_OF_FILE % (w.cut & 0xFFFFFFFF)})
            log.append({'level': 'Error', 'phase': 'convert', 'text': READ_ERROR % (desc['data_folder'] + f['name'])})
            fail('read error')
    counts['read'] = len(answer['selected'])
    if entries and not decoded:
        log.append({'level': 'Error', 'text': 'no entry of the files read decoded to a value'})
        fail('no value decoded')

    answer['channels'] = sorted(channels, key=lambda c: int(c, 16))
    counts['channels'] = len(channels)
    merged = merged_configs(desc['config_folder'])
    expected = {}
    listed = os.path.join(os.path.dirname(os.path.abspath(desc_path)), 'configs.json')
    if os.path.exists(listed):
        with open(listed) as f:
            expected = json.load(f)
    missing = False
    for c in answer['channels']:
        number = int(c, 16) & 0xFFFFFFFF
        chosen, candidates, skipped = find_config(merged, number)
        entry = expected.get(chosen) if chosen else None
        if entry is not None:
            entry = dict(entry, id='%016X' % ((desc['device_id'] << 32) | number))
        answer['configs'][c] = {'file': chosen, 'candidates': candidates, 'template_skipped': skipped,
                                'expected': entry}
        if chosen is None:
            log.append({'level': 'Error', 'text': MISSING_CONFIG % number})
            missing = True
        else:
            counts['configurations'] += 1
    if missing:
        log.append({'level': 'Error', 'text': CONFIG_ERROR % desc_path})
        fail('missing configuration')

    outcome['empty'] = not any(answer['values'].values())
    answer['unordered'] = [c for c, vs in answer['values'].items()
                           if any(int(b['time']['ns']) <= int(a['time']['ns']) for a, b in zip(vs, vs[1:]))]
    answer['uncertain'] = ['%s: %s not valid' % (r['name'], k) for r in answer['registered']
                           for k in ('from', 'to', 'end_to') if r[k].get('valid') is False]
    if outcome['failure']:
        outcome['incomplete'] = True
        log.append({'level': 'Error', 'key': 'DEST_INCOMPLETE'})
    else:
        outcome['exit'] = 0
        if outcome['empty']:
            log.append({'level': 'Warning', 'text': 'no value in the range'})
    for f in answer['files']:
        f.pop('_times', None)
    return answer


def run_all(outdir):
    with open(os.path.join(outdir, 'sets.json')) as f:
        listed = json.load(f)['sets']
    for s in listed:
        desc = os.path.join(outdir, s['description'])
        out = {r['name']: expect(desc, int(r['from']), int(r['to'])) for r in s['ranges']}
        with open(os.path.join(outdir, s['name'], 'expected.json'), 'w') as f:
            json.dump(out, f, indent=1, allow_nan=False)
    return 0


def main(argv):
    args = list(argv)
    if len(args) == 2 and args[0] == 'all':
        return run_all(args[1])

    def option(name, default=None):
        if name in args:
            at = args.index(name)
            value = args[at + 1]
            del args[at:at + 2]
            return value
        return default
    frm = parse_time(option('--from', 'min'))
    to = parse_time(option('--to', 'max'))
    out = option('--out')
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    text = json.dumps(expect(args[0], frm, to), indent=1, allow_nan=False)
    if out:
        with open(out, 'w') as f:
            f.write(text)
    else:
        print(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
