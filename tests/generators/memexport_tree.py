#!/usr/bin/env python3
"""Memory-export trees: status file, storage-group list, channel-configuration versions and
.memexport value files, each tree with a manifest of what converting it must give.

  memexport_tree.py OUTDIR [--seed N] [--config-gen PATH]
        one tree per scenario in OUTDIR/<scenario>/, each with its manifest.json, and
        OUTDIR/manifest.json listing the scenarios (seed 1 unless given)
  memexport_tree.py read DIR
        reads every tree of DIR (or the one tree DIR) back with this module's reader;
        exit 0 when each gives its manifest, 1 with the first difference
  memexport_tree.py flip TREE SEED
        flips one seeded bit of one non-empty .memexport file of TREE and rewrites
        TREE/manifest.json as this module's reading of the mutated tree ("flip" names the bit)
  memexport_tree.py sample OUTDIR [--config-gen PATH]
        the sample tree (fixed seed, one group, two configuration versions, a few thousand
        values across a UTC midnight, then a raw-samples track at 50 kHz) with
        OUTDIR/manifest.json

The configuration versions come from the program device_config_gen: --config-gen, else the
environment variable MORVANE_DEVICE_CONFIG_GEN, else build/*/tests/device_config_gen of this
checkout. Its files are rewritten into the tree's layout (document element "Config" carrying
"LastModified" and "Template", child "Channel"); its JSON gives each version's expected channel.
Record bytes and expected values come from device_records.py.

A tree:
  MemExportConfig.xml               Root/MemExportConfig/StorageGroup ID="XXXXXXXX" ...
  MemExport_Res.GetStatus.xml       Root/Hardware HighID, SerialNo (some scenarios lack it)
  Config/<group ID>.xml             Root/Channel/Name: the group's name (some missing)
  Config/<channel>_v<n>.xml         one channel-configuration version
  mem/<group ID>/*.memexport        value records; names with __fromtime__ and __totime__
  manifest.json                     the expected outcome (README.md beside this file)

manifest.json of a tree (README.md beside this file has the full table; times are engine ns
since 1979-12-30 as strings, paths relative to the tree):
  scenario, kind ("complete"/"damaged"), seed, source, source_kind ("config"/"file"),
  versions {"Config/<file>": device_config_gen entry}, damaged_xml [paths],
  groups [{id, name, name_file}], chosen_group, group_warning, folder, device_id (hex or null
  when made up), status, range {from, to, from_iso, to_iso},
  files [{name, from, to, order}] in search order,
  chosen [{file, start, opened, decoded, records, values, stored, skipped, corrupt_at, channels,
           configs [{channel, file, ok, expected, log}]}] in conversion order,
  values [device_records value fields + channel, file, offset, stored] in offering order,
  skipped [{file, offset, length, reason, dump, log}], errors [{key, reason, file, ...}],
  database, summary, exit, complete; flip {file, offset, bit, seed} after a flip.

Module functions: simulate(tree, source, versions) reads a tree as the conversion does and
gives the manifest's outcome fields; decode_file(data, lo, hi); name_span(name);
find_config(folder, channel, ref); scenarios(); build(outdir, seed, gen); flip(tree, seed).
"""
import datetime
import fnmatch
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import device_records as dr  # noqa: E402

STATUS_FILE = 'MemExport_Res.GetStatus.xml'
GROUPS_FILE = 'MemExportConfig.xml'
FROM_MARK = '__fromtime__'
TO_MARK = '__totime__'
EPOCH_2000 = 946684800
MIN_NS = dr.YEAR_1990 * 10 ** 9 - dr.SHIFT_NS      # TPUTCTime::MinTime
MAX_NS = (1 << 63) - 1
DUMP_CAP = 64
PROLOG = '<?xml version="1.0" encoding="UTF-8" ?>\n'
HOUR = 3600
DAY = 86400

# Reasons of the manifest's errors.
MISNAMED = 'misnamed'
STATUS_DAMAGED = 'status file'
NO_GROUP = 'no group'
NO_EXPORT = 'no export'
EMPTY_SPAN = 'empty span'
NO_VALUE = 'no value'
AMBIGUOUS = 'ambiguous name'
CORRUPT = 'corrupt record'
NO_CONFIG = 'no configuration'

CORRUPT_LOG = 'Corrupt mem export binaery data @ 0x%lx'
DECODE_LOG = 'Vork value decode failed: %s @ 0x%lx'
NO_CONFIG_LOG = 'Find configuratio failed for channel: 0x%8.8x'

NAME_TIME = re.compile(r'(\d{4})-(\d\d)-(\d\d)T(\d\d)[_:](\d\d)[_:](\d\d)\.(\d{3})([+-])(\d\d)[_:](\d\d)$')


# ---- Times ----

def ns_of_unix(seconds, micros=0):
    """Engine nanoseconds (since 1979-12-30) of a Unix time."""
    return seconds * 10 ** 9 + micros * 1000 - dr.SHIFT_NS


def iso_of_ns(ns):
    unix = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (unix + datetime.timedelta(microseconds=(ns + dr.SHIFT_NS) // 1000)).isoformat()


def name_time(seconds, zone_minutes=0, millis=0):
    """The 29-character name text of a UTC Unix time shown in a zone."""
    local = datetime.datetime.fromtimestamp(seconds + zone_minutes * 60, datetime.timezone.utc)
    sign = '+' if zone_minutes >= 0 else '-'
    zone = abs(zone_minutes)
    return '%s.%03d%s%02d_%02d' % (local.strftime('%Y-%m-%dT%H_%M_%S'), millis, sign, zone // 60, zone % 60)


def parse_name_time(name, marker):
    """Engine ns of the 29 characters after the first marker, None when no valid time."""
    at = name.find(marker)
    if at < 0:
        return None
    text = name[at + len(marker):at + len(marker) + 29]
    if not NAME_TIME.match(text):
        return None
    try:
        moment = datetime.datetime.fromisoformat(text[:10] + 'T' + text[11:].replace('_', ':'))
    except ValueError:
        return None
    delta = moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (delta.days * DAY + delta.seconds) * 10 ** 9 + delta.microseconds * 1000 - dr.SHIFT_NS


def name_span(name):
    return parse_name_time(name, FROM_MARK), parse_name_time(name, TO_MARK)


def parse_iso(text):
    """LastModified as engine ns, None when it does not parse."""
    if text is None:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.replace('Z', '+00:00'))
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    delta = moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (delta.days * DAY + delta.seconds) * 10 ** 9 + delta.microseconds * 1000 - dr.SHIFT_NS


# ---- Folders and XML ----

def sorted_entries(folder, mask):
    """The driver's wildcard search: case-insensitive match, sorted case-insensitively."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    return sorted((n for n in names if fnmatch.fnmatchcase(n.lower(), mask.lower())), key=lambda n: (n.lower(), n))


def fixed_name(folder, name):
    """A fixed name as spelt, else the one case-insensitive match: (name or None, ambiguous)."""
    if os.path.exists(os.path.join(folder, name)):
        return name, False
    try:
        found = [n for n in os.listdir(folder) if n.lower() == name.lower()]
    except OSError:
        return None, False
    if len(found) > 1:
        return None, True
    return (found[0] if found else None), False


def load_xml(path):
    try:
        return ET.parse(path).getroot()
    except (ET.ParseError, OSError, UnicodeDecodeError):
        return None


def hex32(text):
    """The store's 32-bit hexadecimal attribute: exactly 8 digits, not FFFFFFFF; None else."""
    if text is None or not re.fullmatch(r'[0-9A-Fa-f]{8}', text):
        return None
    value = int(text, 16)
    return None if value == 0xFFFFFFFF else value


def true_attribute(text):
    return text is not None and (text.lower() == 'true' or text == '1')


def write_xml(path, root):
    ET.indent(root, space='\t')
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8', newline='\n') as out:
        out.write(PROLOG + ET.tostring(root, encoding='unicode').replace(' />', '/>') + '\n')


# ---- Reading a file ----

def dump(data):
    text = ''.join('$%2.2x' % b for b in data[:DUMP_CAP])
    if len(data) > DUMP_CAP:
        text += '...(%d bytes)' % len(data)
    return text


def decode_file(data, lo, hi):
    """DecodeMemExport over bytes: (values, skipped, corrupt offset or None, record count).
    A value is stored when its time is valid and lo <= ns <= hi."""
    values, skipped, pos, records = [], [], 0, 0
    while pos < len(data):
        size, _ = dr.record_size(data, pos)
        if size == 0 or size > len(data) - pos:
            return values, skipped, pos, records
        r = dr.read_record(data[pos:pos + size], 0)
        if not r.ok or r.consumed != size:
            return values, skipped, pos, records
        records += 1
        result = dr.decode(r)
        if result['kind'] != 'value':
            text = dump(data[pos:pos + size])
            skipped.append({'offset': pos, 'length': size, 'reason': result.get('reason'), 'dump': text,
                            'log': DECODE_LOG % (text, pos)})
        else:
            ns = int(result['time']['ns'])
            entry = {'channel': '%08X' % r.channel, 'offset': pos,
                     'stored': bool(result['time']['flags'] & 0x80) and lo <= ns <= hi}
            entry.update((k, v) for k, v in result.items() if k != 'kind')
            values.append(entry)
        pos += size
    return values, skipped, None, records


# ---- Configurations ----

def find_config(folder, channel, ref):
    """FindConfigFile over folder + 'XXXXXXXX*.xml': the chosen entry's name or None."""
    entries = []
    for name in sorted_entries(folder, '%08X*.xml' % channel):
        root = load_xml(os.path.join(folder, name))
        if root is not None:
            t = parse_iso(root.get('LastModified'))
            if t is not None:
                entries.append((name, t))
    best, best_t = None, MIN_NS
    for name, t in entries:
        if ref is not None and t < ref and t > best_t:
            best, best_t = name, t
    if best is None:
        best_t = MAX_NS
        for name, t in entries:
            if t < best_t:
                best, best_t = name, t
    return best


def config_of(tree, folder, channel, ref, versions):
    """The configuration a channel gets at ref: {channel, file, ok, expected}."""
    name = find_config(folder, channel, ref)
    out = {'channel': '%08X' % channel, 'file': None, 'ok': False, 'expected': None}
    if name is None:
        out['log'] = NO_CONFIG_LOG % channel
        return out
    path = os.path.join(folder, name)
    out['file'] = os.path.relpath(path, tree).replace(os.sep, '/')
    root = load_xml(path)
    if root is None or true_attribute(root.get('Template')):
        return out
    for node in root.findall('Channel'):
        if hex32(node.get('ID')) == channel:
            break
    else:
        return out
    out['ok'] = True
    out['expected'] = versions.get(out['file'])
    return out


# ---- The conversion as a whole ----

class Run:
    def __init__(self, tree, source):
        self.tree = tree
        self.out = {'source': source, 'source_kind': None, 'groups': [], 'chosen_group': None,
                    'group_warning': False, 'folder': None, 'device_id': None, 'status': None,
                    'range': None, 'files': [], 'chosen': [], 'values': [], 'skipped': [],
                    'errors': [], 'database': False}

    def error(self, reason, key=None, file=None, **more):
        entry = {'key': key, 'reason': reason, 'file': file}
        entry.update(more)
        self.out['errors'].append(entry)

    def rel(self, path):
        return os.path.relpath(path, self.tree).replace(os.sep, '/')

    def read_status(self, top):
        """(device id or None when made up, description), or raises ValueError when damaged."""
        name, ambiguous = fixed_name(top, STATUS_FILE)
        if ambiguous:
            raise ValueError(AMBIGUOUS)
        if name is None:
            return None, 'missing'
        root = load_xml(os.path.join(top, name))
        if root is None:
            raise ValueError(STATUS_DAMAGED)
        hardware = root.find('Hardware')
        if hardware is None:
            return None, 'no hardware'
        if 'HighID' in hardware.attrib:
            value = hex32(hardware.get('HighID')) or 0
            return (value or None), 'HighID'
        value = hex32(hardware.get('SerialNo')) or 0
        return (value or None), 'SerialNo'

    def open_status(self, file_path):
        top = os.path.dirname(os.path.dirname(os.path.dirname(file_path)))
        try:
            device, how = self.read_status(top)
        except ValueError as problem:
            self.error(str(problem), 'FILE_OPEN_ERROR', self.rel(os.path.join(top, STATUS_FILE)))
            return False
        self.out['device_id'] = None if device is None else '%08X' % device
        self.out['status'] = how
        return True

    def groups(self, path):
        root = load_xml(path)
        found = []
        node = None if root is None else root.find('MemExportConfig')
        for group in ([] if node is None else node.findall('StorageGroup')):
            ident = hex32(group.get('ID'))
            if ident is None:
                continue
            text = '%08X' % ident
            config = os.path.join(os.path.dirname(path), fixed_name(os.path.dirname(path), 'Config')[0] or 'Config')
            name_root = load_xml(os.path.join(config, text + '.xml'))
            name = ''
            if name_root is not None:
                channel = name_root.find('Channel')
                if channel is not None and channel.find('Name') is not None:
                    name = channel.find('Name').text or ''
            found.append({'id': text, 'name': name or 'Group_0x' + text, 'name_file': bool(name)})
        return found

    def config_source(self, path):
        self.out['source_kind'] = 'config'
        groups = self.groups(path)
        self.out['groups'] = groups
        if not groups:
            self.error(NO_GROUP, file=self.rel(path))
            return None
        self.out['chosen_group'] = 0
        self.out['group_warning'] = len(groups) > 1
        top = os.path.dirname(path)
        mem, ambiguous = fixed_name(top, 'mem')
        group = None
        if mem is not None:
            group, ambiguous = fixed_name(os.path.join(top, mem), groups[0]['id'])
        if ambiguous:
            self.error(AMBIGUOUS, file=self.rel(path))
            return None
        folder = os.path.join(top, mem or 'mem', group or groups[0]['id'])
        self.out['folder'] = self.rel(folder) + '/'
        names = sorted_entries(folder, '*.memexport')
        if not names:
            self.error(NO_EXPORT, file=self.out['folder'])
            return None
        spans = [(n,) + name_span(n) for n in names]
        valid = [(a, b) for _, a, b in spans if a is not None and b is not None]
        lo = min((a for a, _ in valid), default=None)
        hi = max((b for _, b in valid), default=None)
        if lo is None or not lo < hi:
            self.error(EMPTY_SPAN, file=self.out['folder'])
            return None
        return folder, spans, lo, hi

    def choose(self, spans, lo, hi):
        """The passes: indexes into spans in conversion order."""
        chosen, cursor = [], lo
        while True:
            best, best_from, best_to = None, MAX_NS, MAX_NS
            for i, (_, a, b) in enumerate(spans):
                if a is None or b is None:
                    continue
                if b > cursor and a < hi and a < best_from:
                    best, best_from, best_to = i, a, b
            if best is None:
                return chosen
            chosen.append(best)
            cursor = best_to

    def convert(self, paths, starts, lo, hi, versions):
        made_up = None
        for path, start in zip(paths, starts):
            item = {'file': self.rel(path), 'start': str(start), 'opened': False, 'decoded': None,
                    'records': 0, 'values': 0, 'stored': 0, 'skipped': {}, 'corrupt_at': None,
                    'channels': [], 'configs': None}
            self.out['chosen'].append(item)
            if not self.open_status(path):
                return False
            made_up = made_up or self.out['device_id'] is None
            item['opened'] = True
            with open(path, 'rb') as f:
                data = f.read()
            values, skipped, corrupt, records = decode_file(data, lo, hi)
            index = len(self.out['chosen']) - 1
            for v in values:
                v['file'] = index
            for s in skipped:
                s['file'] = index
                item['skipped'][s['reason']] = item['skipped'].get(s['reason'], 0) + 1
            self.out['values'] += values
            self.out['skipped'] += skipped
            channels = sorted({int(v['channel'], 16) for v in values})
            item.update(records=records, values=len(values), stored=sum(v['stored'] for v in values),
                        channels=['%08X' % c for c in channels], corrupt_at=corrupt)
            if corrupt is not None:
                item['decoded'] = 'corrupt'
                self.error(CORRUPT, 'FILE_READ_ERROR', item['file'], offset=corrupt, log=CORRUPT_LOG % corrupt,
                           logs=dr.record_size(data, corrupt)[1])
                return False
            item['decoded'] = 'ok'
            top = os.path.dirname(os.path.dirname(os.path.dirname(path)))
            folder = os.path.join(top, fixed_name(top, 'Config')[0] or 'Config')
            item['configs'] = [config_of(self.tree, folder, c, start, versions) for c in channels]
            missing = [c['channel'] for c in item['configs'] if not c['ok']]
            if missing:
                self.error(NO_CONFIG, 'FILE_CONFIG_READ_ERROR', item['file'], channels=missing)
                return False
        return True

    def run(self, versions):
        source = self.out['source']
        path = os.path.join(self.tree, source)
        if os.path.basename(source).lower() == GROUPS_FILE.lower():
            found = self.config_source(path)
            if found is None:
                return self.finish()
            folder, spans, lo, hi = found
            self.out['range'] = {'from': str(lo), 'to': str(hi), 'from_iso': iso_of_ns(lo), 'to_iso': iso_of_ns(hi)}
            self.out['database'] = True
            order = self.choose(spans, lo, hi)
            for i, (name, a, b) in enumerate(spans):
                self.out['files'].append({'name': name, 'from': None if a is None else str(a),
                                          'to': None if b is None else str(b),
                                          'order': order.index(i) if i in order else None})
            misnamed = [name for name, a, b in spans if a is None or b is None]
            for name in misnamed:
                self.error(MISNAMED, file=self.rel(os.path.join(folder, name)))
            self.convert([os.path.join(folder, spans[i][0]) for i in order], [spans[i][1] for i in order],
                         lo, hi, versions)
        else:
            self.out['source_kind'] = 'file'
            lo, hi = name_span(os.path.basename(source))
            self.out['files'].append({'name': os.path.basename(source), 'from': None if lo is None else str(lo),
                                      'to': None if hi is None else str(hi), 'order': 0})
            if lo is None or hi is None:
                self.out['files'][0]['order'] = None
                self.error(MISNAMED, file=source)
                return self.finish()
            self.out['range'] = {'from': str(lo), 'to': str(hi), 'from_iso': iso_of_ns(lo), 'to_iso': iso_of_ns(hi)}
            if not self.open_status(path):
                self.out['chosen'].append({'file': source, 'start': str(lo), 'opened': False})
                return self.finish()
            self.out['database'] = True
            self.convert([path], [lo], lo, hi, versions)
        return self.finish()

    def finish(self):
        out = self.out
        records = sum(c.get('records', 0) for c in out['chosen'])
        if not out['errors'] and records and not out['values']:
            reasons = {}
            for s in out['skipped']:
                reasons[s['reason']] = reasons.get(s['reason'], 0) + 1
            self.error(NO_VALUE, file=out['source'], refused=reasons)
        stored = {}
        for v in out['values']:
            if v['stored']:
                stored[v['channel']] = stored.get(v['channel'], 0) + 1
        out['summary'] = {
            'chosen': len(out['chosen']),
            'converted': sum(1 for c in out['chosen'] if c.get('decoded') == 'ok'),
            'records': records, 'offered': len(out['values']),
            'refused': sum(1 for v in out['values'] if not v['stored']),
            'skipped': {r: sum(1 for s in out['skipped'] if s['reason'] == r)
                        for r in sorted({s['reason'] for s in out['skipped']})},
            'channels': len({v['channel'] for v in out['values']}),
            'configurations': sum(1 for c in out['chosen'] for k in (c.get('configs') or []) if k['ok']),
            'stored_per_channel': stored}
        out['exit'] = 1 if out['errors'] else 0
        out['complete'] = out['exit'] == 0
        return out


def simulate(tree, source, versions):
    """The outcome of converting source (relative to tree) as the manifest lists it."""
    return Run(tree, source).run(versions)


OUTCOME_KEYS = ('source', 'source_kind', 'groups', 'chosen_group', 'group_warning', 'folder', 'device_id',
                'status', 'range', 'files', 'chosen', 'values', 'skipped', 'errors', 'database', 'summary',
                'exit', 'complete')


# ---- Generating ----

def find_config_gen(given=None):
    if given:
        return given
    if os.environ.get('MORVANE_DEVICE_CONFIG_GEN'):
        return os.environ['MORVANE_DEVICE_CONFIG_GEN']
    repo = os.path.normpath(os.path.join(HERE, '..', '..'))
    for preset in ('default', 'asan', 'tsan', 'fuzz'):
        path = os.path.join(repo, 'build', preset, 'tests', 'device_config_gen')
        if os.path.isfile(path):
            return path
    raise SystemExit('device_config_gen not found: build it or pass --config-gen')


def scalar_payload(rng, kind, channel):
    """(code, payload in host order, body) of one record for a channel kind."""
    if kind == 'float':
        return 9, struct.pack('<f', round(rng.uniform(-500, 500), 3)), None
    if kind == 'double':
        return 10, struct.pack('<d', rng.uniform(-1e6, 1e6)), None
    if kind == 'integer':
        code = rng.choice((1, 2, 3, 4, 5, 6, 7, 8))
        fmt = {1: '<B', 2: '<B', 3: '<H', 4: '<h', 5: '<I', 6: '<i', 7: '<q', 8: '<q'}[code]
        bits = int(fmt[-1] in 'bB') and 8 or {'H': 16, 'h': 16, 'I': 32, 'i': 32, 'q': 64}[fmt[-1]]
        number = rng.randrange(1 << bits)
        if fmt[-1].islower():
            number -= 1 << (bits - 1)
        return code, struct.pack(fmt, number), None
    if kind == 'bool':
        return 0, bytes([rng.randrange(2)]), None
    if kind == 'text':
        if rng.randrange(2):
            return 16, b'', ('Wert %d \xe9\x80' % rng.randrange(10 ** 6)).encode('latin-1')
        return 17, b'', ('Größe %d ✓' % rng.randrange(10 ** 6)).encode('utf-8')
    if kind == 'time':
        return 11, struct.pack('<ii', rng.randrange(dr.YEAR_1990, 1900000000), rng.randrange(10 ** 6)), None
    if kind == 'status':
        return 13, b'', None
    if kind == 'block':
        raws = dr.exact_walk(rng, rng.randint(2, 40))
        return 19, b'', dr.block_v4(1, dr.analog_header(mode=2), 2, dr.samples32(raws))
    raise ValueError(kind)


# device_config_gen's channel type for each record kind
GEN_TYPE = {'float': 'Float', 'double': 'Float', 'block': 'Float', 'integer': 'Integer', 'bool': 'Boolean',
            'text': 'String', 'time': 'DateTime', 'status': 'StatusOnly', 'rawtrack': 'RawTrack'}


def records(rng, channels, first, last, count, zone=0):
    """count records over [first, last] (Unix seconds), channels {number: kind} in turn, times rising."""
    out = bytearray()
    numbers = sorted(channels)
    span_us = (last - first) * 10 ** 6
    for i in range(count):
        at = first * 10 ** 6 + (span_us * i) // max(1, count - 1) if count > 1 else first * 10 ** 6
        channel = numbers[i % len(numbers)]
        code, payload, body = scalar_payload(rng, channels[channel], channel)
        big = code != 19 and bool(rng.randrange(2))  # a device writes its blocks little-endian
        out += dr.record(code, payload, channel=channel, seconds=at // 10 ** 6, micros=at % 10 ** 6, zone=zone,
                         big_endian=big, body=body)
    return bytes(out)


class Tree:
    """One export tree under construction."""

    def __init__(self, root, gen, rng):
        self.root, self.gen, self.rng = root, gen, rng
        self.versions = {}
        self.damaged_xml = []
        os.makedirs(root, exist_ok=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def status(self, high=None, serial=None, hardware=True, damaged=False):
        path = self.path(STATUS_FILE)
        if damaged:
            with open(path, 'w') as out:
                out.write(PROLOG + '<Root>\n\t<Hardware HighID="12345678"')
            self.damaged_xml.append(STATUS_FILE)
            return
        root = ET.Element('Root')
        ET.SubElement(root, 'Device', Name='Tarnex')
        if hardware:
            attrs = {}
            if high is not None:
                attrs['HighID'] = high
            if serial is not None:
                attrs['SerialNo'] = serial
            ET.SubElement(root, 'Hardware', attrs)
        write_xml(path, root)

    def groups(self, groups):
        """groups: [(ID text, name or None for a missing name file)]."""
        root = ET.Element('Root')
        node = ET.SubElement(root, 'MemExportConfig')
        for ident, name in groups:
            ET.SubElement(node, 'StorageGroup', ID=ident, Name='ignored')
            if name is not None:
                named = ET.Element('Root')
                channel = ET.SubElement(named, 'Channel', ID=ident)
                ET.SubElement(channel, 'Name').text = name
                write_xml(self.path('Config', ident + '.xml'), named)
        write_xml(self.path(GROUPS_FILE), root)

    def configs(self, device_id, channels, versions, pattern='{id}_v{version}.xml'):
        """Runs device_config_gen for channels {number: kind} and versions [(Unix seconds, template)]
        and rewrites its files into Config/."""
        with tempfile.TemporaryDirectory() as tmp:
            args = [self.gen, '--seed', str(self.rng.randrange(1, 1 << 30)), '--device-id', '0x%08X' % device_id,
                    '--out', tmp, '--names', pattern, '--json', os.path.join(tmp, 'expected.json')]
            for number, kind in sorted(channels.items()):
                args += ['--channel', '%X:%s' % (number, GEN_TYPE[kind])]
            for seconds, template in versions:
                args += ['--version', '%d%s' % (seconds - EPOCH_2000, ':template' if template else '')]
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
            with open(os.path.join(tmp, 'expected.json'), encoding='utf-8') as f:
                expected = json.load(f)
            for entry in expected:
                made = ET.parse(os.path.join(tmp, entry['file'])).getroot()
                config = made.find('ChannelList/Config')
                root = ET.Element('Config', dict(config.attrib))
                if true_attribute(made.get('Template')):
                    root.set('Template', 'true')
                root.extend(list(config))
                write_xml(self.path('Config', entry['file']), root)
                self.versions['Config/' + entry['file']] = entry

    def export(self, group, data, first, last, zone=0, before='', middle=' ', after='', name=None):
        """A .memexport of group spanning [first, last] (Unix seconds) with free text around the markers."""
        if name is None:
            name = '%s%s%s%s%s%s%s.memexport' % (before, FROM_MARK, name_time(first, zone), middle, TO_MARK,
                                                  name_time(last, zone), after)
        path = self.path('mem', group, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as out:
            out.write(data)
        return 'mem/%s/%s' % (group, name)

    def manifest(self, name, kind, source, seed, intent=None):
        outcome = simulate(self.root, source, self.versions)
        manifest = {'scenario': name, 'kind': kind, 'seed': seed, 'versions': self.versions,
                    'damaged_xml': self.damaged_xml}
        manifest.update(outcome)
        if intent:
            problems = intent_differences(manifest, intent)
            if problems:
                raise AssertionError('%s: %s' % (name, '; '.join(problems)))
        with open(self.path('manifest.json'), 'w', encoding='utf-8') as out:
            json.dump(manifest, out, indent=1, ensure_ascii=False)
        return manifest


def intent_differences(manifest, intent):
    """Where an outcome differs from what its scenario was built to give."""
    found = {'exit': manifest['exit'], 'database': manifest['database'],
             'order': [c['file'].split('/')[-1] for c in manifest['chosen']],
             'reasons': [e['reason'] for e in manifest['errors']],
             'keys': [e['key'] for e in manifest['errors']],
             'device_id': manifest['device_id'], 'groups': [g['name'] for g in manifest['groups']],
             'stored': sum(1 for v in manifest['values'] if v['stored']),
             'refused': sum(1 for v in manifest['values'] if not v['stored']),
             'configs': [[k['file'].split('/')[-1] if k['file'] else None for k in (c.get('configs') or [])]
                         for c in manifest['chosen']],
             'skipped': len(manifest['skipped'])}
    return ['%s: built for %r, reads %r' % (key, want, found[key]) for key, want in intent.items()
            if found[key] != want]


def base_midnight(rng):
    """A seeded UTC midnight in 2021-2025."""
    return 1609459200 + rng.randrange(5 * 365) * DAY


# ---- Scenarios: each fills a Tree and answers (kind, source, intent) ----

DEVICE = 0x1A2B3C4D
SERIAL = 0x00BC614E
GROUP = '0000A001'
MIN = 60


def skipped_records(at):
    """A record of a type that is no value, and a long one whose dump is capped."""
    return (dr.record(247, struct.pack('<I', 7), channel=3, seconds=at) +
            dr.record(248, channel=3, seconds=at + 1, body=bytes(range(100))))


def scenario_group1(t, m):
    """One group across a UTC midnight: overlaps, a file inside another, two with one start, an empty file,
    zones +00_00 and +01_00, skipped records, versions chosen at each start (one template)."""
    rng = t.rng
    t.status(high='%08X' % DEVICE, serial='%08X' % SERIAL)
    t.groups([(GROUP, 'Kessel Nord')])
    t.configs(DEVICE, {1: 'float', 2: 'double', 3: 'integer'}, [(m - 30 * DAY, False), (m - 210 * MIN, False),
                                                                 (m + 10 * DAY, True)])
    t.configs(DEVICE, {4: 'bool', 5: 'text'}, [(m - 225 * MIN, False), (m + DAY, False)])
    t.configs(DEVICE, {6: 'time', 7: 'status', 8: 'block'}, [(m - 2 * DAY, False), (m - 2 * DAY, False),
                                                             (m - HOUR, False)])
    first = {1: 'float', 2: 'double', 3: 'integer', 4: 'bool'}
    a = records(rng, first, m - 4 * HOUR + MIN, m - 210 * MIN, 20) + skipped_records(m - 200 * MIN)
    a += records(rng, first, m - 190 * MIN, m - 3 * HOUR, 20)
    t.export(GROUP, a, m - 4 * HOUR, m - 2 * HOUR, before='Anlage 1 ', after=' (Teil 1)')
    t.export(GROUP, records(rng, {1: 'float', 3: 'integer', 5: 'text', 6: 'time'}, m - 170 * MIN, m - 130 * MIN, 30,
                            zone=60),
             m - 3 * HOUR, m - HOUR, zone=60, before='Anlage 1 ', middle=' bis ')
    t.export(GROUP, records(rng, {1: 'float'}, m - 205 * MIN, m - 200 * MIN, 5), m - 210 * MIN, m - 195 * MIN,
             before='Anlage 1 inner ')
    t.export(GROUP, records(rng, {1: 'float', 2: 'double', 7: 'status', 8: 'block'}, m - 50 * MIN, m + 50 * MIN, 40),
             m - HOUR, m + HOUR, zone=60, before='dev part-a ')
    t.export(GROUP, records(rng, {1: 'float', 4: 'bool', 5: 'text'}, m + 70 * MIN, m + 110 * MIN, 30),
             m - HOUR, m + 2 * HOUR, before='dev part-b ')
    t.export(GROUP, b'', m + 2 * HOUR, m + 3 * HOUR, before='leer ', after=' (leer)')
    configs = [['00000001_v1.xml', '00000002_v1.xml', '00000003_v1.xml', '00000004_v1.xml'],
               ['00000001_v2.xml', '00000003_v2.xml', '00000005_v1.xml', '00000006_v1.xml'],
               ['00000001_v2.xml', '00000002_v2.xml', '00000007_v1.xml', '00000008_v1.xml'],
               ['00000001_v2.xml', '00000004_v1.xml', '00000005_v1.xml'], []]
    order = [n for n in sorted_entries(t.path('mem', GROUP), '*.memexport') if 'inner' not in n]
    return 'complete', GROUPS_FILE, {'exit': 0, 'order': order, 'configs': configs, 'device_id': '%08X' % DEVICE,
                                     'skipped': 2, 'refused': 0, 'groups': ['Kessel Nord']}


def scenario_group3(t, m):
    """Three readable groups among unreadable IDs, one without its name file: the first is converted."""
    rng = t.rng
    t.status(serial='%08X' % SERIAL)
    t.groups([('12345', None), ('0000B001', 'Kessel Nord'), ('0000B002', None), ('0000B003', 'Halle 3'),
              ('FFFFFFFF', None)])
    t.configs(SERIAL, {1: 'float', 3: 'integer'}, [(m - 10 * DAY, False), (m + 10 * DAY, True)])
    first = t.export('0000B001', records(rng, {1: 'float', 3: 'integer'}, m + 10 * HOUR, m + 11 * HOUR - MIN, 30),
                     m + 10 * HOUR, m + 11 * HOUR)
    second = t.export('0000B001', records(rng, {1: 'float'}, m + 11 * HOUR + MIN, m + 12 * HOUR - MIN, 30),
                      m + 11 * HOUR, m + 12 * HOUR, zone=60)
    for group in ('0000B002', '0000B003'):
        t.export(group, records(rng, {1: 'float', 3: 'integer'}, m + 13 * HOUR, m + 14 * HOUR, 10),
                 m + 13 * HOUR, m + 14 * HOUR)
    return 'complete', GROUPS_FILE, {'exit': 0, 'order': [first.split('/')[-1], second.split('/')[-1]],
                                     'device_id': '%08X' % SERIAL,
                                     'groups': ['Kessel Nord', 'Group_0x0000B002', 'Halle 3']}


def one_group(t, m, status, device, channels=None, count=30):
    """A tree of one group and one file, its versions built for device (0: made up)."""
    channels = channels or {1: 'float', 3: 'integer'}
    if status is not None:
        t.status(**status)
    t.groups([(GROUP, 'Halle')])
    t.configs(device, channels, [(m - DAY, False), (m + 30 * MIN, False)])
    return t.export(GROUP, records(t.rng, channels, m + MIN, m + HOUR - MIN, count), m, m + HOUR)


def scenario_status_zero(t, m):
    """HighID 00000000 with a valid SerialNo: a made-up device id."""
    one_group(t, m + 5 * HOUR, {'high': '00000000', 'serial': '%08X' % SERIAL}, 0)
    return 'complete', GROUPS_FILE, {'exit': 0, 'device_id': None}


def scenario_status_seven(t, m):
    """HighID of 7 digits: a made-up device id, SerialNo not consulted."""
    one_group(t, m + 5 * HOUR, {'high': '1234567', 'serial': '%08X' % SERIAL}, 0)
    return 'complete', GROUPS_FILE, {'exit': 0, 'device_id': None}


def scenario_status_missing(t, m):
    """No status file: a made-up device id."""
    one_group(t, m + 5 * HOUR, None, 0)
    return 'complete', GROUPS_FILE, {'exit': 0, 'device_id': None}


def scenario_single(t, m):
    """A single file in zone +01_00 with records before and after its span (refused by the window)."""
    rng = t.rng
    chans = {1: 'float', 3: 'integer', 5: 'text'}
    t.status(high='%08X' % DEVICE)
    t.configs(DEVICE, chans, [(m - DAY, False), (m + 8 * HOUR + 30 * MIN, False), (m + 8 * HOUR + 40 * MIN, True)])
    data = records(rng, chans, m + 7 * HOUR + 50 * MIN, m + 7 * HOUR + 55 * MIN, 3)
    data += records(rng, chans, m + 8 * HOUR, m + 9 * HOUR, 30)
    data += records(rng, chans, m + 9 * HOUR + 1, m + 9 * HOUR + 10 * MIN, 3)
    source = t.export(GROUP, data, m + 8 * HOUR, m + 9 * HOUR, zone=60, before='Einzel ')
    return 'complete', source, {'exit': 0, 'refused': 6, 'stored': 30, 'database': True}


def scenario_empty_alone(t, m):
    """A single empty file: no failure."""
    t.status(high='%08X' % DEVICE)
    source = t.export(GROUP, b'', m + 8 * HOUR, m + 9 * HOUR)
    return 'complete', source, {'exit': 0, 'stored': 0, 'database': True}


SCALARS = {1: 'float', 2: 'double', 3: 'integer', 4: 'bool', 7: 'status'}


def scenario_scalar(t, m):
    """Scalar records only, two files: the base of the bit flips."""
    rng = t.rng
    t.status(high='%08X' % DEVICE)
    t.groups([(GROUP, 'Skalar')])
    t.configs(DEVICE, SCALARS, [(m - DAY, False), (m + 15 * HOUR, False)])
    t.export(GROUP, records(rng, SCALARS, m + 14 * HOUR, m + 15 * HOUR - MIN, 40), m + 14 * HOUR, m + 15 * HOUR)
    t.export(GROUP, records(rng, SCALARS, m + 15 * HOUR + MIN, m + 16 * HOUR - MIN, 40), m + 15 * HOUR,
             m + 16 * HOUR)
    return 'complete', GROUPS_FILE, {'exit': 0, 'stored': 80}


def halle(t, m, channels=None, group=True):
    """The status file, the group "Halle" and one version per channel: the channels."""
    channels = channels or {1: 'float', 3: 'integer'}
    t.status(high='%08X' % DEVICE)
    if group:
        t.groups([(GROUP, 'Halle')])
    t.configs(DEVICE, channels, [(m - DAY, False)])
    return channels


def damaged_single(t, m, tail):
    """A single file of ten good records followed by tail: its path in the tree."""
    data = records(t.rng, halle(t, m, group=False), m + MIN, m + 30 * MIN, 10) + tail
    return t.export(GROUP, data, m, m + HOUR)


def corrupt_intent(**more):
    return dict({'exit': 1, 'database': True, 'reasons': [CORRUPT], 'keys': ['FILE_READ_ERROR']}, **more)


def scenario_cut_header(t, m):
    """Three files, the second cut inside a record header: the third is not opened."""
    rng, chans = t.rng, halle(t, m)
    names = []
    for i in range(3):
        data = records(rng, chans, m + i * HOUR + MIN, m + (i + 1) * HOUR - MIN, 10)
        if i == 1:
            data += dr.record(9, struct.pack('<f', 1.0), channel=1, seconds=m + 2 * HOUR - 30)[:10]
        names.append(t.export(GROUP, data, m + i * HOUR, m + (i + 1) * HOUR).split('/')[-1])
    return 'damaged', GROUPS_FILE, corrupt_intent(order=names[:2], stored=20)


def scenario_cut_payload(t, m):
    """A single file cut inside a fixed payload."""
    source = damaged_single(t, m, dr.record(10, struct.pack('<d', 2.5), channel=1, seconds=m + 40 * MIN)[:24])
    return 'damaged', source, corrupt_intent(stored=10)


def scenario_cut_body(t, m):
    """A single file cut inside a text body."""
    source = damaged_single(t, m, dr.record(16, channel=1, seconds=m + 40 * MIN, body=b'abcdefghij')[:30])
    return 'damaged', source, corrupt_intent(stored=10)


def scenario_bad_type(t, m):
    """An impossible type byte between good records."""
    tail = dr.record(20, bytes(8), channel=1, seconds=m + 40 * MIN) + records(t.rng, {1: 'float'}, m + 41 * MIN,
                                                                               m + 42 * MIN, 3)
    source = damaged_single(t, m, tail)
    return 'damaged', source, corrupt_intent(stored=10)


def scenario_bad_length(t, m):
    """A text record whose length exceeds any body, between good records."""
    tail = dr.record(16, channel=1, seconds=m + 40 * MIN, body=b'abc', length=0x7FFFFFFF)
    tail += records(t.rng, {1: 'float'}, m + 41 * MIN, m + 42 * MIN, 3)
    source = damaged_single(t, m, tail)
    return 'damaged', source, corrupt_intent(stored=10)


def scenario_misnamed_folder(t, m):
    """A folder with one file whose end time does not read: named, left out, the others stored."""
    rng, chans = t.rng, halle(t, m)
    good = [t.export(GROUP, records(rng, chans, m + MIN, m + HOUR - MIN, 10), m, m + HOUR).split('/')[-1]]
    t.export(GROUP, records(rng, chans, m + HOUR + MIN, m + 2 * HOUR - MIN, 10), m, m,
             name='x %s%s %s2024-13-45T25_00_00.000+00_00.memexport' % (FROM_MARK, name_time(m + HOUR), TO_MARK))
    good.append(t.export(GROUP, records(rng, chans, m + 2 * HOUR + MIN, m + 3 * HOUR - MIN, 10), m + 2 * HOUR,
                         m + 3 * HOUR).split('/')[-1])
    return 'damaged', GROUPS_FILE, {'exit': 1, 'database': True, 'order': good, 'reasons': [MISNAMED], 'stored': 20}


def scenario_misnamed_single(t, m):
    """A single file without an end marker: refused before the database is opened."""
    t.status(high='%08X' % DEVICE)
    source = t.export(GROUP, records(t.rng, {1: 'float'}, m + MIN, m + 2 * MIN, 5), m, m,
                      name='nur %s%s.memexport' % (FROM_MARK, name_time(m)))
    return 'damaged', source, {'exit': 1, 'database': False, 'reasons': [MISNAMED]}


def scenario_status_damaged(t, m):
    """A single file under a status file that does not load: refused before the database is opened."""
    t.status(damaged=True)
    source = t.export(GROUP, records(t.rng, {1: 'float'}, m + MIN, m + 2 * MIN, 5), m, m + HOUR)
    return 'damaged', source, {'exit': 1, 'database': False, 'reasons': [STATUS_DAMAGED], 'keys': ['FILE_OPEN_ERROR']}


def scenario_no_group(t, m):
    """No storage group with a readable ID."""
    t.status(high='%08X' % DEVICE)
    t.groups([('1234567', None), ('FFFFFFFF', None), ('0000A00G', None)])
    return 'damaged', GROUPS_FILE, {'exit': 1, 'database': False, 'reasons': [NO_GROUP]}


def scenario_no_exports(t, m):
    """The group's folder holds no .memexport file."""
    t.status(high='%08X' % DEVICE)
    t.groups([(GROUP, 'Halle')])
    os.makedirs(t.path('mem', GROUP), exist_ok=True)
    with open(t.path('mem', GROUP, 'readme.txt'), 'w') as out:
        out.write('nothing exported\n')
    return 'damaged', GROUPS_FILE, {'exit': 1, 'database': False, 'reasons': [NO_EXPORT]}


def scenario_empty_span(t, m):
    """The group's only export starts where it ends."""
    t.status(high='%08X' % DEVICE)
    t.groups([(GROUP, 'Halle')])
    t.export(GROUP, records(t.rng, {1: 'float'}, m, m, 1), m, m)
    return 'damaged', GROUPS_FILE, {'exit': 1, 'database': False, 'reasons': [EMPTY_SPAN]}


def scenario_missing_config(t, m):
    """A channel without any configuration file: its values stay, the file fails."""
    halle(t, m, {1: 'float'})
    t.export(GROUP, records(t.rng, {1: 'float', 2: 'double'}, m + MIN, m + HOUR - MIN, 20), m, m + HOUR)
    return 'damaged', GROUPS_FILE, {'exit': 1, 'database': True, 'reasons': [NO_CONFIG],
                                    'keys': ['FILE_CONFIG_READ_ERROR'], 'stored': 20}


def scenario_template_in_force(t, m):
    """The version in force at the file's start is a template: the channel search skips it."""
    t.status(high='%08X' % DEVICE)
    t.groups([(GROUP, 'Halle')])
    t.configs(DEVICE, {1: 'float'}, [(m - DAY, True), (m + DAY, False)])
    t.export(GROUP, records(t.rng, {1: 'float'}, m + MIN, m + HOUR - MIN, 10), m, m + HOUR)
    return 'damaged', GROUPS_FILE, {'exit': 1, 'database': True, 'reasons': [NO_CONFIG], 'stored': 10,
                                    'configs': [['00000001_v1.xml']]}


def scenario_before_1990(t, m):
    """Every record dated before 1990: read, none a value."""
    t.status(high='%08X' % DEVICE)
    data = records(t.rng, {1: 'float', 3: 'integer'}, 500000000, 500003600, 12)
    source = t.export(GROUP, data, m, m + HOUR)
    return 'damaged', source, {'exit': 1, 'database': True, 'reasons': [NO_VALUE], 'skipped': 12, 'stored': 0}


SCENARIOS = [(name[len('scenario_'):].replace('_', '-'), function) for name, function in list(globals().items())
             if name.startswith('scenario_')]


def scenarios():
    return [name for name, _ in SCENARIOS]


def build_tree(root, name, function, seed, gen):
    rng = random.Random('%d/%s' % (seed, name))
    if os.path.exists(root):
        shutil.rmtree(root)
    tree = Tree(root, gen, rng)
    kind, source, intent = function(tree, base_midnight(rng))
    return tree.manifest(name, kind, source, seed, intent)


def build(outdir, seed, gen):
    os.makedirs(outdir, exist_ok=True)
    index = {'seed': seed, 'scenarios': {}}
    for name, function in SCENARIOS:
        manifest = build_tree(os.path.join(outdir, name), name, function, seed, gen)
        index['scenarios'][name] = {'kind': manifest['kind'], 'source': manifest['source'], 'exit': manifest['exit']}
    with open(os.path.join(outdir, 'manifest.json'), 'w') as out:
        json.dump(index, out, indent=1)
    return index


# ---- The sample ----

SAMPLE_SEED = 37
RAW_TRACK = 6             # the sample's raw-samples track channel (type 1101)
RAW_BLOCKS, RAW_BLOCK_SAMPLES, RAW_RESOLUTION_US = 20, 250, 20   # 50 kHz


def raw_track_records(rng, first_us):
    """RAW_BLOCKS contiguous analog blocks of channel RAW_TRACK from first_us (Unix microseconds)."""
    out = bytearray()
    header = dr.analog_header(res=RAW_RESOLUTION_US, sub=0, mode=2)
    for k in range(RAW_BLOCKS):
        at = first_us + k * RAW_BLOCK_SAMPLES * RAW_RESOLUTION_US
        body = dr.block_v4(1, header, 2, dr.samples32(dr.exact_walk(rng, RAW_BLOCK_SAMPLES)))
        out += dr.record(19, b'', channel=RAW_TRACK, seconds=at // 10 ** 6, micros=at % 10 ** 6, big_endian=False,
                         body=body)
    return bytes(out)


def sample(outdir, gen):
    """One group, two configuration versions, a few thousand values across a UTC midnight, and a
    raw-samples track at 50 kHz after them (its own random numbers: the others stay as they were)."""
    rng = random.Random(SAMPLE_SEED)
    m = 1735689600  # 2025-01-01 00:00 UTC
    if os.path.exists(outdir):
        shutil.rmtree(outdir)
    t = Tree(outdir, gen, rng)
    chans = {1: 'float', 2: 'double', 3: 'integer', 4: 'bool', 5: 'text'}
    t.status(high='%08X' % DEVICE, serial='%08X' % SERIAL)
    t.groups([(GROUP, 'Sample')])
    t.configs(DEVICE, chans, [(m - 10 * DAY, False), (m, False)])
    for i, (first, last, zone) in enumerate([(m - 2 * HOUR, m - HOUR, 0), (m - HOUR, m + 30 * MIN, 60),
                                              (m + 30 * MIN, m + 90 * MIN, 0)]):
        t.export(GROUP, records(rng, chans, first + 1, last - 1, 1000), first, last, zone=zone,
                 before='Sample %d ' % (i + 1))
    raw = random.Random(SAMPLE_SEED + 1)
    t.rng = raw
    t.configs(DEVICE, {RAW_TRACK: 'rawtrack'}, [(m - 10 * DAY, False), (m, False)])
    t.export(GROUP, raw_track_records(raw, (m + 91 * MIN) * 10 ** 6), m + 90 * MIN, m + 95 * MIN, before='Sample 4 ')
    return t.manifest('sample', 'complete', GROUPS_FILE, SAMPLE_SEED, {'exit': 0, 'stored': 3000 + RAW_BLOCKS})


# ---- Reading back and flipping ----

def load_manifest(tree):
    with open(os.path.join(tree, 'manifest.json'), encoding='utf-8') as f:
        return json.load(f)


def differences(tree):
    """None when the tree reads back to its manifest, else the first difference."""
    manifest = load_manifest(tree)
    outcome = json.loads(json.dumps(simulate(tree, manifest['source'], manifest['versions'])))
    for key in OUTCOME_KEYS:
        if outcome.get(key) != manifest.get(key):
            return '%s: %s differs' % (tree, key)
    return None


def trees(path):
    manifest = load_manifest(path)
    if 'scenarios' in manifest:
        return [os.path.join(path, name) for name in manifest['scenarios']]
    return [path]


def flip(tree, seed):
    """Flips one seeded bit of a non-empty .memexport of tree; the manifest becomes the reading of it."""
    manifest = load_manifest(tree)
    rng = random.Random(seed)
    files = []
    for folder, _, names in sorted(os.walk(os.path.join(tree, 'mem'))):
        files += [os.path.join(folder, n) for n in sorted(names)
                  if n.lower().endswith('.memexport') and os.path.getsize(os.path.join(folder, n))]
    if not files:
        raise SystemExit('no non-empty .memexport in %s' % tree)
    path = rng.choice(files)
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    bit = rng.randrange(len(data) * 8)
    data[bit // 8] ^= 1 << (bit % 8)
    with open(path, 'wb') as f:
        f.write(data)
    outcome = simulate(tree, manifest['source'], manifest['versions'])
    manifest.update(outcome)
    manifest['flip'] = {'file': os.path.relpath(path, tree).replace(os.sep, '/'), 'offset': bit // 8,
                        'bit': bit % 8, 'seed': seed}
    with open(os.path.join(tree, 'manifest.json'), 'w', encoding='utf-8') as out:
        json.dump(manifest, out, indent=1, ensure_ascii=False)
    return manifest


def option(args, name, default=None):
    if name in args:
        at = args.index(name)
        value = args[at + 1]
        del args[at:at + 2]
        return value
    return default


def main(argv):
    args = list(argv)
    if len(args) == 2 and args[0] == 'read':
        for tree in trees(args[1]):
            problem = differences(tree)
            if problem:
                print(problem, file=sys.stderr)
                return 1
        return 0
    if len(args) == 3 and args[0] == 'flip':
        flip(args[1], int(args[2]))
        return 0
    gen = option(args, '--config-gen')
    if len(args) == 2 and args[0] == 'sample':
        sample(args[1], find_config_gen(gen))
        return 0
    seed = int(option(args, '--seed', '1'))
    if len(args) != 1 or args[0].startswith('-'):
        print(__doc__, file=sys.stderr)
        return 2
    build(args[0], seed, find_config_gen(gen))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
