#!/usr/bin/env python3
"""Configuration records of channels and channel groups (docs/config-records.md).

  config_record.py channel VERSION [utf8]   a channel record of that version
  config_record.py group VERSION [utf8]     a channel-group record of that version
  config_record.py parse-channel [utf8]     parses the channel record given as hex on stdin

The generators print the record as one hex line, then the fields a reader must
hold afterwards, one "name=value" a line (defaults for the fields the version
lacks). The parser prints "crc=ok" or "crc=bad", "size=N", "consumed=N" (the
bytes its known fields take) and the fields as the record stores them
("version" and "valuetype" unchanged); a field the record's version lacks
shows the reader's default (DefaultValueText: the general number text of
DefaultValue, see float_text), and blocks of rights sets 7 to 15 are skipped.
Values: integers in decimal, doubles and times as the hex of their stored
bytes, texts as the hex of their UTF-8 bytes, ID sets as sorted decimals
joined by ",", lists "absent" or "list:" and hex texts joined by ",".
8-bit texts go through the Windows-1252 table of cp1252.py.

As a module: channel_record(version, utf8, overrides) and channel_expected(...)
take overrides of the generated fields ("id", "changetime", "name",
"description", ...); parse_channel(data, utf8) raises RecordError on a record
it cannot read (cut short, a text that is not UTF-8 where UTF-8 is due).
"""
import binascii
import math
import struct
import sys

import cp1252

CHANNEL_VERSION = 13
GROUP_VERSION = 17
HEAD_SIZE = 34
ZERO_DURATION = struct.pack('<qbbBBBBh', 0, 0, 0, 0, 0xA0, 0, 2, 0)
# (DefaultValue, its text in the general number format with 15 digits)
DEFAULT_VALUES = [(2.5, '2.5'), (-0.125, '-0.125'), (1e20, '1E20'), (1.5e-5, '1.5E-5'),
                  (12345.678, '12345.678'), (0.0001, '0.0001'), (1 / 3, '0.333333333333333')]


class RecordError(Exception):
    pass


def encode8(text):
    return text.encode('cp1252', errors='cp1252-table')


def decode8(data):
    return ''.join(cp1252.decode_byte(b) for b in data)


def float_text(number):
    """The class library's general number text of a double: 15 significant
    digits, trailing zeros dropped, fixed notation while the decimal exponent
    lies in -3..15, else d.dddEx ("1E20", "1.5E-5")."""
    if math.isnan(number):
        return 'NAN'
    if math.isinf(number):
        return 'INF' if number > 0 else '-INF'
    if number == 0:
        return '0'
    sign = '-' if number < 0 else ''
    mantissa, exponent = ('%.14e' % abs(number)).split('e')
    digits = mantissa.replace('.', '').rstrip('0')
    point = int(exponent) + 1  # digits before the decimal point
    if point > 15 or point < -3:
        tail = '.' + digits[1:] if len(digits) > 1 else ''
        return '%s%s%sE%d' % (sign, digits[0], tail, point - 1)
    if point <= 0:
        return sign + '0.' + '0' * -point + digits
    if len(digits) <= point:
        return sign + digits + '0' * (point - len(digits))
    return sign + digits[:point] + '.' + digits[point:]


def record_crc(body):
    """The record CRC over the bytes from offset 2 to the end."""
    return binascii.crc_hqx(body[:-2], 0x1D0F) ^ int.from_bytes(body[-2:], 'big')


def hexof(data):
    return data.hex()


def text_value(text):
    return hexof(text.encode('utf-8'))


def ids_value(ids):
    return ','.join(str(i) for i in sorted(set(ids)))


def list_value(texts):
    if texts is None or len(texts) == 0:
        return 'absent'
    return 'list:' + ','.join(text_value(t) for t in texts)


def double_value(number):
    return hexof(struct.pack('<d', number))


def time_block(count, zone=6, daylight=6, flags=0x80):
    return struct.pack('<qbbBBBBh', count, zone, daylight, 0, flags, 0, 2, 0)


class Writer:
    def __init__(self, utf8):
        self.data = bytearray()
        self.utf8 = utf8

    def put(self, fmt, *values):
        self.data += struct.pack('<' + fmt, *values)

    def raw(self, data):
        self.data += data

    def text(self, text, always_cp1252=False):
        stored = text.encode('utf-8') if self.utf8 and not always_cp1252 else encode8(text)
        self.put('I', len(stored))
        self.raw(stored)

    def ids(self, ids):
        self.put('I', len(ids))
        for i in ids:
            self.put('q', i)

    def text_list(self, texts, always_cp1252=False):
        self.put('I', len(texts or []))
        for t in texts or []:
            self.text(t, always_cp1252)

    def rights(self, sets, unknown=None):
        """sets: 7 entries, None for absent; unknown: {bit: ids} of bits 7-15."""
        mask = 0
        for i, s in enumerate(sets):
            if s is not None:
                mask |= 1 << i
        for bit in (unknown or {}):
            mask |= 1 << bit
        self.put('H', mask)
        for bit in range(16):
            if bit < 7 and sets[bit] is not None:
                self.ids(sorted(sets[bit]))
            elif unknown and bit in unknown:
                self.ids(unknown[bit])

    def record(self, object_id, version, change_time, trailing=b''):
        body = bytearray(struct.pack('<qI', object_id, version)) + change_time + self.data + trailing
        size = 6 + len(body)
        message = struct.pack('<I', size) + body
        return struct.pack('<H', record_crc(message)) + message


def rights_lines(sets):
    lines = []
    for i, s in enumerate(sets):
        lines.append(f'rights{i}=' + ('absent' if s is None else 'set:' + ids_value(s)))
    return lines


NO_RIGHTS = [None] * 7


def channel_fields(version, utf8, overrides=None):
    """The field values a channel record of `version` carries."""
    v = version
    default_value, default_text = DEFAULT_VALUES[v % len(DEFAULT_VALUES)]
    value_types = {1: (6, 1037, 13), 2: (6, 7, 12), 3: (6, 25, 13)}
    stored_type, type_major, read_type = value_types.get(v, (4, 100 + v, 4))
    name = 'Kanal \u00e4 ' + str(v) + (' \u03a9' if utf8 else '')
    fields = {
        'id': 0x0123456789ABC000 + v,
        'changetime': time_block(1_400_000_000_000_000_000 + v),
        'flags': 0x200 | 0x40 | 0x10000 | v,
        'extra1': -7 - v, 'deviceid': (0x1234 + v) << 32,
        'sourcekind': 6, 'hardwaretype': 26 + v % 10,
        'typemajor': type_major, 'storedvaluetype': stored_type, 'valuetype': read_type,
        'modulenumber': v, 'channelnumber': 100 + v,
        'rangemin': -10.5, 'rangemax': 250.25, 'storetolerance': 0.125, 'defaultvalue': default_value,
        'parentid': 0x5000 + v,
        'name': name, 'unit': '\u00b0C', 'description': 'Beschreibung \u20ac ' + str(v),
        'valueformat': '%.2f \u00e9', 'terminals': 'T1;T2',
        'typeminor': 2 + v % 3, 'linkedparents': [0x7003, 0x7001, 0x7002],
        'extralinks': [0x8001], 'extra2': 0x42,
        'location': 'Halle \u00b5', 'sampleperiod': 1_000_000 + v,
        'typeparameters': bytes(range(1, 17)), 'fixedparentid': 0x6000 + v,
        'comments': ['erste', '', 'dritte \u00df'], 'defaultvaluetext': 'Vorgabe ' + str(v),
        'defaulttext_old': default_text,
        'rights': [[3, 1, 2], None, None, None, [], None, [-5]],
        'hardwareindex': 40 + v, 'datatypenames': ['F_Wert', 'S_Text \u00e9'],
    }
    fields.update(overrides or {})
    return fields


def channel_record(version, utf8, overrides=None):
    f = channel_fields(version, utf8, overrides)
    v = version
    w = Writer(utf8)
    w.put('QqqHHHHii', f['flags'], f['extra1'], f['deviceid'], f['sourcekind'], f['hardwaretype'],
          f['typemajor'], f['storedvaluetype'], f['modulenumber'], f['channelnumber'])
    w.put('dddd', f['rangemin'], f['rangemax'], f['rangemin'], f['rangemax'])
    w.put('ddq', f['storetolerance'], f['defaultvalue'], f['parentid'])
    w.raw(bytes(8))
    w.text(f['name'])
    w.text(f['unit'])
    w.text(f['description'])
    w.text(f['valueformat'], always_cp1252=True)
    if v >= 2:
        w.text(f['terminals'])
    if v >= 3:
        w.put('H', f['typeminor'])
        w.ids(f['linkedparents'])
    if v >= 4:
        w.ids(f['extralinks'])
        w.put('q', f['extra2'])
    if v >= 5:
        w.text(f['location'])
    if v >= 6:
        w.put('q', f['sampleperiod'])
    if v >= 7:
        w.raw(f['typeparameters'])
    if v >= 8:
        w.put('q', f['fixedparentid'])
    if v >= 9:
        w.text_list(f['comments'])
    if v >= 10:
        w.text(f['defaultvaluetext'])
    if v >= 11:
        # Version 12 also carries a block of a rights set this reader does not know.
        w.rights(f['rights'], {9: [11, 12]} if v == 12 else None)
    if v >= 12:
        w.put('i', f['hardwareindex'])
    if v >= 13:
        w.text_list(f['datatypenames'], always_cp1252=True)
    trailing = bytes(range(12)) if v > CHANNEL_VERSION else b''
    return w.record(f['id'], v, f['changetime'], trailing)


def channel_expected(version, utf8, overrides=None):
    """What a reader holds after reading the record of `version`."""
    f = channel_fields(version, utf8, overrides)
    v = version
    cp1252_roundtrip = lambda t: decode8(encode8(t))
    stored = (lambda t: t) if utf8 else cp1252_roundtrip
    lines = [
        f'id={f["id"]}', f'version={min(v, CHANNEL_VERSION)}', f'changetime={hexof(f["changetime"])}',
        f'flags={f["flags"]}', f'extra1={f["extra1"]}', f'deviceid={f["deviceid"]}',
        f'sourcekind={f["sourcekind"]}', f'hardwaretype={f["hardwaretype"]}', f'typemajor={f["typemajor"]}',
        f'typeminor={f["typeminor"] if v >= 3 else 0}', f'valuetype={f["valuetype"]}',
        f'modulenumber={f["modulenumber"]}', f'channelnumber={f["channelnumber"]}',
        f'hardwareindex={f["hardwareindex"] if v >= 12 else -1}',
        f'rangemin={double_value(f["rangemin"])}', f'rangemax={double_value(f["rangemax"])}',
        f'storetolerance={double_value(f["storetolerance"])}', f'defaultvalue={double_value(f["defaultvalue"])}',
        f'parentid={f["parentid"]}', f'fixedparentid={f["fixedparentid"] if v >= 8 else 0}',
        f'extra2={f["extra2"] if v >= 4 else 0}', f'sampleperiod={f["sampleperiod"] if v >= 6 else 0}',
        'linkedparents=' + (ids_value(f['linkedparents']) if v >= 3 else ''),
        'extralinks=' + (ids_value(f['extralinks']) if v >= 4 else ''),
        'typeparameters=' + hexof(f['typeparameters'] if v >= 7 else bytes(16)),
        'name=' + text_value(stored(f['name'])), 'unit=' + text_value(stored(f['unit'])),
        'location=' + text_value(stored(f['location']) if v >= 5 else ''),
        'description=' + text_value(stored(f['description'])),
        'valueformat=' + text_value(cp1252_roundtrip(f['valueformat'])),
        'terminals=' + text_value(stored(f['terminals']) if v >= 2 else ''),
        'defaultvaluetext=' + text_value(stored(f['defaultvaluetext']) if v >= 10 else f['defaulttext_old']),
        'comments=' + list_value([stored(t) for t in f['comments']] if v >= 9 else None),
        'datatypenames=' + list_value([cp1252_roundtrip(t) for t in f['datatypenames']] if v >= 13 else None),
    ]
    return lines + rights_lines(f['rights'] if v >= 11 else NO_RIGHTS)


class Reader:
    """Reads fields of a record; RecordError on a field that runs past its end."""

    def __init__(self, data, utf8):
        self.data = data
        self.pos = 0
        self.utf8 = utf8

    def need(self, count, what):
        if count > len(self.data) - self.pos:
            raise RecordError('%s at offset %d needs %d bytes, %d left in the record' %
                              (what, self.pos, count, len(self.data) - self.pos))

    def get(self, fmt):
        self.need(struct.calcsize('<' + fmt), 'field')
        values = struct.unpack_from('<' + fmt, self.data, self.pos)
        self.pos += struct.calcsize('<' + fmt)
        return values if len(values) > 1 else values[0]

    def raw(self, count, what='field'):
        self.need(count, what)
        data = self.data[self.pos:self.pos + count]
        self.pos += count
        return data

    def text(self, always_cp1252=False):
        start = self.pos
        data = self.raw(self.get('I'), 'text')
        if not self.utf8 or always_cp1252:
            return decode8(data)
        try:
            return data.decode('utf-8')
        except UnicodeDecodeError:
            raise RecordError('text at offset %d is not UTF-8' % start) from None

    def ids(self):
        return [self.get('q') for _ in range(self.get('I'))]

    def text_list(self, always_cp1252=False):
        return [self.text(always_cp1252) for _ in range(self.get('I'))]

    def rights(self):
        """The seven sets of a rights block; blocks of the bits 7 to 15 are skipped."""
        mask = self.get('H')
        sets = [None] * 7
        for bit in range(16):
            if mask & (1 << bit):
                ids = self.ids()
                if bit < 7:
                    sets[bit] = ids
        return sets


def parse_channel(data, utf8):
    if len(data) < HEAD_SIZE:
        raise RecordError('%d bytes, fewer than a record head of %d' % (len(data), HEAD_SIZE))
    size = struct.unpack_from('<I', data, 2)[0]
    if size < HEAD_SIZE or size > len(data):
        raise RecordError('size %d outside %d..%d' % (size, HEAD_SIZE, len(data)))
    crc_ok = struct.unpack_from('<H', data, 0)[0] == record_crc(data[2:size])
    r = Reader(data[:size], utf8)
    r.pos = 6
    object_id, version = r.get('qI')
    change_time = r.raw(16)
    v = version
    (flags, extra1, device_id, source_kind, hardware_type, type_major, value_type, module_number,
     channel_number) = r.get('QqqHHHHii')
    range_min, range_max, _, _ = r.get('dddd')
    store_tolerance, default_value, parent_id = r.get('ddq')
    r.raw(8)
    name, unit, description = r.text(), r.text(), r.text()
    value_format = r.text(always_cp1252=True)
    terminals = r.text() if v >= 2 else ''
    type_minor, linked = (r.get('H'), r.ids()) if v >= 3 else (0, [])
    extra_links, extra2 = (r.ids(), r.get('q')) if v >= 4 else ([], 0)
    location = r.text() if v >= 5 else ''
    sample_period = r.get('q') if v >= 6 else 0
    type_parameters = r.raw(16) if v >= 7 else bytes(16)
    fixed_parent = r.get('q') if v >= 8 else 0
    comments = r.text_list() if v >= 9 else []
    default_text = r.text() if v >= 10 else float_text(default_value)
    rights = r.rights() if v >= 11 else NO_RIGHTS
    hardware_index = r.get('i') if v >= 12 else -1
    data_type_names = r.text_list(always_cp1252=True) if v >= 13 else []
    return [
        f'crc={"ok" if crc_ok else "bad"}', f'size={size}', f'consumed={r.pos}',
        f'id={object_id}', f'version={version}', f'changetime={hexof(change_time)}', f'flags={flags}',
        f'extra1={extra1}', f'deviceid={device_id}', f'sourcekind={source_kind}',
        f'hardwaretype={hardware_type}', f'typemajor={type_major}', f'typeminor={type_minor}',
        f'valuetype={value_type}', f'modulenumber={module_number}', f'channelnumber={channel_number}',
        f'hardwareindex={hardware_index}', f'rangemin={double_value(range_min)}',
        f'rangemax={double_value(range_max)}', f'storetolerance={double_value(store_tolerance)}',
        f'defaultvalue={double_value(default_value)}', f'parentid={parent_id}',
        f'fixedparentid={fixed_parent}', f'extra2={extra2}', f'sampleperiod={sample_period}',
        'linkedparents=' + ids_value(linked), 'extralinks=' + ids_value(extra_links),
        'typeparameters=' + hexof(type_parameters), 'name=' + text_value(name), 'unit=' + text_value(unit),
        'location=' + text_value(location), 'description=' + text_value(description),
        'valueformat=' + text_value(value_format), 'terminals=' + text_value(terminals),
        'defaultvaluetext=' + text_value(default_text), 'comments=' + list_value(comments),
        'datatypenames=' + list_value(data_type_names),
    ] + rights_lines(rights)


def group_fields(version):
    v = version
    return {
        'id': 0x0AB0000000000000 + v, 'changetime': time_block(1_500_000_000_000_000_000 + v),
        'flags': 0x28 | (0 if v % 2 else 0x80) | 0x400000, 'statusflags': 2,
        'name': 'Gruppe \u00fc ' + str(v), 'text1': 'eins', 'param1': 11, 'param2': -12, 'param3': 13,
        'databaseid': 0x0DB0 + v, 'param6': 16,
        'starttrigger': (1, time_block(1_500_000_000_000_000_100), 0x501),
        'stoptrigger': (2, time_block(5_000_000_000, 0, 0, 0xA0), 0x502),
        'storageoptions': 0x25, 'tolerance': 0.5, 'storageinterval': time_block(1_000_000_000, 0, 0, 0xA0),
        'param7': 7, 'limit1': 100, 'limit2': 2000, 'limit3': 3000, 'text2': 'zwei', 'text3': 'drei \u20ac',
        'databasestatus': 1, 'databaseerror': 41, 'databasepath': '/daten/db.hds',
        'firsttime': time_block(1_450_000_000_000_000_000), 'lasttime': time_block(1_460_000_000_000_000_000),
        'active': v % 2, 'begintime': time_block(1_470_000_000_000_000_000),
        'endtime': time_block(1_480_000_000_000_000_000), 'intervalcode': 5, 'typemask': 0x7FEBF, 'kindmask': 0x1F,
        'channelids': [5, 3, 5, 9],
        'groupclass': 3, 'databasesize': 1 << 33, 'option1': 21, 'option2': 22, 'finished': 0, 'param5': 15,
        'option3': 23, 'flag1': 1, 'param4': 14, 'flag3': 1,
        'prestarttime': time_block(60_000_000_000, 0, 0, 0xA0), 'meanintervalcode': 8, 'flag2': 0,
        'sourceprecisioncode': 2, 'tolerances': [(3, 0.5), (9, 1.25), (3, 0.75)],
        'rights': [None, [4, 2], None, None, None, None, None],
    }


def group_record(version, utf8):
    f = group_fields(version)
    v = version
    w = Writer(utf8)
    w.put('qq', f['flags'], f['statusflags'])
    w.text(f['name'])
    w.text(f['text1'])
    w.put('qqqqq', f['param1'], f['param2'], f['param3'], f['databaseid'], f['param6'])
    for mode, time, channel in (f['starttrigger'], f['stoptrigger']):
        w.put('h', mode)
        w.raw(time)
        w.put('q', channel)
    w.put('qd', f['storageoptions'], f['tolerance'])
    w.raw(f['storageinterval'])
    w.put('IIqq', f['param7'], f['limit1'], f['limit2'], f['limit3'])
    w.text(f['text2'])
    w.text(f['text3'])
    w.put('qI', f['databasestatus'], f['databaseerror'])
    w.text(f['databasepath'])
    w.raw(f['firsttime'] + f['lasttime'])
    w.put('B', f['active'])
    w.raw(f['begintime'] + f['endtime'])
    w.put('Bqq', f['intervalcode'], f['typemask'], f['kindmask'])
    w.ids(f['channelids'])
    versioned = [(2, 'h', 'groupclass'), (3, 'q', 'databasesize'), (4, 'I', 'option1'), (5, 'I', 'option2'),
                 (6, 'B', 'finished'), (7, 'q', 'param5'), (8, 'I', 'option3'), (9, 'B', 'flag1'),
                 (10, 'q', 'param4'), (11, 'B', 'flag3')]
    for since, fmt, name in versioned:
        if v >= since:
            w.put(fmt, f[name])
    if v >= 12:
        w.raw(f['prestarttime'])
    for since, fmt, name in [(13, 'B', 'meanintervalcode'), (14, 'B', 'flag2'), (15, 'B', 'sourceprecisioncode')]:
        if v >= since:
            w.put(fmt, f[name])
    if v >= 16:
        w.put('I', len(f['tolerances']))
        for channel, tolerance in f['tolerances']:
            w.put('qd', channel, tolerance)
    if v >= 17:
        w.rights(f['rights'])
    trailing = bytes(range(20)) if v > GROUP_VERSION else b''
    return w.record(f['id'], v, f['changetime'], trailing)


def group_expected(version, utf8):
    f = group_fields(version)
    v = version
    stored = (lambda t: t) if utf8 else (lambda t: t.encode('cp1252', errors='replace').decode('cp1252'))
    since = lambda first, name, default: f[name] if v >= first else default
    flag1 = since(9, 'flag1', 0)
    tolerances = dict(f['tolerances']) if v >= 16 else None
    lines = [
        f'id={f["id"]}', f'version={min(v, GROUP_VERSION)}', f'changetime={hexof(f["changetime"])}',
        f'flags={f["flags"]}', f'statusflags={f["statusflags"]}', 'name=' + text_value(stored(f['name'])),
        'text1=' + text_value(stored(f['text1'])), 'text2=' + text_value(stored(f['text2'])),
        'text3=' + text_value(stored(f['text3'])), 'databasepath=' + text_value(stored(f['databasepath'])),
        f'param1={f["param1"]}', f'param2={f["param2"]}', f'param3={f["param3"]}',
        f'param4={since(10, "param4", 0)}', f'param5={since(7, "param5", 0)}', f'param6={f["param6"]}',
        f'param7={f["param7"]}', f'databaseid={f["databaseid"]}', f'groupclass={since(2, "groupclass", 0)}',
    ]
    for name in ('starttrigger', 'stoptrigger'):
        mode, time, channel = f[name]
        lines.append(f'{name}={mode};{hexof(time)};{channel}')
    lines += [
        f'storageoptions={f["storageoptions"]}', f'tolerance={double_value(f["tolerance"])}',
        f'storageinterval={hexof(f["storageinterval"])}',
        'prestarttime=' + hexof(f['prestarttime'] if v >= 12 else ZERO_DURATION),
        f'meanintervalcode={since(13, "meanintervalcode", 0)}',
        f'sourceprecisioncode={since(15, "sourceprecisioncode", 0)}',
        f'limit1={f["limit1"]}', f'limit2={f["limit2"]}', f'limit3={f["limit3"]}',
        f'databasestatus={f["databasestatus"]}', f'databaseerror={f["databaseerror"]}',
        f'firsttime={hexof(f["firsttime"])}', f'lasttime={hexof(f["lasttime"])}',
        f'databasesize={since(3, "databasesize", 0)}', 'channelids=' + ids_value(f['channelids']),
        'tolerances=' + ('absent' if tolerances is None else
                         'map:' + ','.join(f'{k}:{double_value(tolerances[k])}' for k in sorted(tolerances))),
        f'begintime={hexof(f["begintime"])}', f'endtime={hexof(f["endtime"])}', f'typemask={f["typemask"]}',
        f'kindmask={f["kindmask"]}', f'option1={since(4, "option1", 0)}', f'option2={since(5, "option2", 0)}',
        f'option3={since(8, "option3", 0)}', f'intervalcode={f["intervalcode"]}', f'active={f["active"]}',
        f'finished={since(6, "finished", 1 if f["active"] == 0 else 0)}', f'flag1={flag1}',
        f'flag2={since(14, "flag2", 1 if flag1 and not f["flags"] & 0x80 else 0)}',
        f'flag3={since(11, "flag3", 0)}',
    ]
    return lines + rights_lines(f['rights'] if v >= 17 else NO_RIGHTS)


def main():
    command = sys.argv[1]
    utf8 = sys.argv[-1] == 'utf8'
    if command == 'parse-channel':
        lines = parse_channel(bytes.fromhex(sys.stdin.read().strip()), utf8)
    else:
        version = int(sys.argv[2])
        make, expected = (channel_record, channel_expected) if command == 'channel' else (group_record,
                                                                                        group_expected)
        lines = [hexof(make(version, utf8))] + expected(version, utf8)
    print('\n'.join(lines))


if __name__ == '__main__':
    main()
