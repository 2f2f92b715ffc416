#!/usr/bin/env python3
"""Device value records: the record bytes of every type code in both byte orders, and
what sizing, reading and decoding a record must give.

  device_records.py OUTDIR [--seed N]    writes OUTDIR/records.bin, one file per record
                                         that ends its stream (failed reads, refused codes)
                                         and OUTDIR/manifest.json
  device_records.py read OUTDIR          parses the streams back; exit 0 when they give
                                         the manifest, 1 with the first difference
  device_records.py swaptable OUT.json   the bit-field table: for each width list, the
                                         host byte of every device byte and back

A record: 4-byte channel number, 12-byte device time, status bytes S0-S3, type code,
payload (big-endian unless S0 bit 7); length types carry a 4-byte length and a body.

Functions for other generators:
  record(code, payload, channel, time, status, big_endian)  the bytes of one record
  case_* functions and cases(rng): (name, bytes, expectation) triples
  expect_*: the expectation parts; read_stream(data): what a reader finds
The manifest's fields: README.md beside this file.
"""
import json
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'oracles'))

import cp1252  # noqa: E402
import payload_records  # noqa: E402

LITTLE = 0x80                 # S0 bit 7: the payload is little-endian
YEAR_1990 = 631152000         # seconds since 1970 of 1990-01-01
SHIFT_NS = 315360000000000000  # 1970-01-01 to 1979-12-30
MAX_BODY = 0x40400
FLT_MAX = 3.4028234663852886e38
DBL_MAX = sys.float_info.max
DEGREES = 57.29577951308232

BEFORE_1990 = 'before 1990'
NOT_A_VALUE = 'not a value type'
MALFORMED = 'malformed block'
BIG_ENDIAN_BLOCK = 'big-endian block'
NO_MEMORY = 'no memory'

LEN_MESSAGE = 'Value len too large or not received, len: %d'
SWAPPED_V4 = 'Swapped Block_V4 is not supported'
LONG_INVALID = ('Block_V4 header invalid, header format %d, header type %d, header length %d, data format %d, '
                'data type %d, data length %d, trigger index %d, gain %f, char %f, offset %f, resolution %u, '
                'sub_resolution %u, data length %d')
SHORT_INVALID = ('Block_V4 header invalid, header format %d, header type %d, header length %d, data format %d, '
                 'data type %d, data length %d, data length %d')
DIGITAL_DUMP = 'Block_V4 digital samples dump: %d shiftdown %d bytes, '

LENGTH_TYPES = (12, 16, 17, 18, 19, 248)
SIZE_TABLE = {0: 1, 1: 1, 2: 1, 249: 1, 3: 2, 4: 2, 13: 0, 15: 16}
SIZE_TABLE.update({code: 4 for code in (5, 6, 9, 12, 16, 17, 18, 19, 247, 248)})
SIZE_TABLE.update({code: 8 for code in (7, 8, 10, 11, 14)})
READ_TABLE = dict(SIZE_TABLE)
READ_TABLE.update({253: 8, 254: 0, 255: 0})
# Byte-order words of the fixed payloads: (offset, width) reversed when big-endian.
SWAP_WORDS = {3: [(0, 2)], 4: [(0, 2)], 5: [(0, 4)], 6: [(0, 4)], 9: [(0, 4)], 247: [(0, 4)],
              7: [(0, 8)], 8: [(0, 8)], 10: [(0, 8)], 11: [(0, 4), (4, 4)], 14: [(0, 4), (4, 4)],
              15: [(0, 8), (8, 8)]}
# The complex-value record's fields converted when big-endian, in order: (offset, width); byte 9
# and the field at 6 depend on the kind.
COMPLEX_FIELDS = [(0, 2), (4, 2), (10, 2), (12, 4), (16, 4), (20, 4), (24, 2)]
BLOCK_KIND_WIDTHS = (4, 1, 1, 1, 1)
SPECTRUM_KIND_WIDTHS = (3, 1, 1, 1, 1, 1)
WIDTH_LISTS = (BLOCK_KIND_WIDTHS, SPECTRUM_KIND_WIDTHS)

# ---- Numbers ----


def s32(value):
    return payload_records.signed(value, 32)


def f32(value):
    return payload_records.f32(value)


def f32_bits(value):
    return struct.unpack('<I', struct.pack('<f', value))[0]


def d_bits(value):
    return struct.unpack('<Q', struct.pack('<d', value))[0]


def sat_f32(value):
    """DoubleToFloatSat: limited to the float range, then the nearest float."""
    return f32(max(-FLT_MAX, min(FLT_MAX, value)))


def c_format(text, *args):
    """printf of %d, %u and %f arguments as C gives them for int32, uint32 and double."""
    return text % args


def reverse_words(data, words):
    out = bytearray(data)
    for at, width in words:
        out[at:at + width] = out[at:at + width][::-1]
    return bytes(out)


# ---- Bit fields ----

def move_bit_fields(byte, widths, to_device):
    """Host bit fields (widths from the lowest bit up) lie in the device's byte in reverse
    order, the first field at the top; moves them from one order into the other."""
    out, low, high = 0, 0, 8
    for width in widths:
        high -= width
        mask = (1 << width) - 1
        if to_device:
            out |= ((byte >> low) & mask) << high
        else:
            out |= ((byte >> high) & mask) << low
        low += width
    return out


def bit_fields_to_device(byte, widths):
    return move_bit_fields(byte, widths, True)


def bit_fields_from_device(byte, widths):
    """What SwapBitFields gives from the device."""
    return move_bit_fields(byte, widths, False)


def swap_table():
    return [{'widths': list(widths),
             'from_device': [bit_fields_from_device(b, widths) for b in range(256)],
             'to_device': [bit_fields_to_device(b, widths) for b in range(256)]}
            for widths in WIDTH_LISTS]


# ---- Device time and status ----

def device_time(seconds, micros=0, zone=0, flags=0):
    return struct.pack('>BBhii', flags, 0, zone, seconds, micros)


def expect_time(seconds, micros=0, zone=0, flags=0):
    """The 12-byte time stamp of a device time: ns since 1979-12-30, zone and daylight bytes
    (10-minute units), reserved byte, flags (0x80 valid)."""
    ns = seconds * 10 ** 9 + micros * 1000 - SHIFT_NS
    ns = payload_records.signed(ns, 64)
    if -720 <= zone <= 840:
        zone_byte = int(zone / 10)
        daylight = 0
        if flags & 0x10:
            zone_byte -= 6
            daylight = 6
    else:
        zone_byte = daylight = 0
    return {'ns': str(ns), 'zone': zone_byte, 'daylight': daylight, 'reserved': 0,
            'flags': 0 if flags & 1 else 0x80}


def device_ns(seconds, micros):
    ns = payload_records.signed(seconds * 10 ** 9 + micros * 1000, 64)
    return ns - SHIFT_NS if seconds >= YEAR_1990 else ns


STATUS_MAP = [  # (status byte, bit, state bits)
    (1, 0x02, 0x40000000), (1, 0x04, 0x8000), (1, 0x08, 1 << 34), (1, 0x10, 0x800000), (1, 0x40, 0x8000000),
    (1, 0x80, 0x10000000), (2, 0x01, 0x4000000), (2, 0x02, 0x2000000), (2, 0x20, 1 << 35), (2, 0x40, 0x400000),
    (2, 0x80, 0x200000), (3, 0x01, 0x400), (3, 0x02, 0x100000), (3, 0x04, 0x10000), (3, 0x08, 0x1000),
    (3, 0x10, 0x200000), (3, 0x20, 0x400000), (3, 0x40, 0x20000), (3, 0x80, 0x200)]
HEAP_PAYLOAD = 0x1
NO_MEAN = 0x4
SCALAR = 0x100
INTERMITTENT = 0x40000000
INFINITE = 0x2000000
NAN = 0x4000000


def state_word(status):
    state = (status[0] & 0x7F) << 56
    for index, bit, mapped in STATUS_MAP:
        if status[index] & bit:
            state |= mapped
    return state


def hex64(value):
    return '0x%016x' % (value & (1 << 64) - 1)


# ---- Sizing and reading ----

def record_size(data, pos):
    """GetValueRecordSize: (21 + payload, or 0 for too few header bytes, codes outside its
    table and body lengths above the limit; the log lines)."""
    if len(data) - pos < 21:
        return 0, []
    code = data[pos + 20]
    if code not in SIZE_TABLE:
        return 0, []
    size = SIZE_TABLE[code]
    if code in LENGTH_TYPES and len(data) - pos - 21 >= 4:
        length = struct.unpack_from('>I', data, pos + 21)[0]
        if length > MAX_BODY:
            return 0, [LEN_MESSAGE % s32(length)]
        size = 4 + length
    return 21 + size, []


class Read:
    """One record as reading leaves it: header in host order, status with repair bits,
    payload (host order) or body (as swapped in the stream copy), log lines."""

    def __init__(self):
        self.ok = False
        self.consumed = 0
        self.logs = []
        self.body = None


def float_repair(bits, status):
    """A float's bits after repair, the status bytes updated."""
    if bits & 0x7F800000 == 0x7F800000:
        if bits & 0x7FFFFF == 0:
            status[2] |= 0x02
            return f32_bits(FLT_MAX) | (bits & 0x80000000)
        if not bits & 0x400000:
            status[3] |= 0x08
        else:
            status[2] |= 0x01
        return 0
    return bits


def double_repair(bits, status):
    if bits & 0x7FF0000000000000 == 0x7FF0000000000000:
        if bits & 0xFFFFFFFFFFFFF == 0:
            status[2] |= 0x02
            return d_bits(DBL_MAX) | (bits & 1 << 63)
        status[2] |= 0x01
        return 0
    return bits


def swap_complex(body):
    """The complex-value record of a big-endian body in host order (body length >= 32)."""
    out = bytearray(body)
    out[0:2] = out[0:2][::-1]
    kind = out[2]
    if kind in (5, 6):
        out[9] = bit_fields_from_device(out[9], BLOCK_KIND_WIDTHS)
        out[6:8] = out[6:8][::-1]
    else:
        out[9] = bit_fields_from_device(out[9], SPECTRUM_KIND_WIDTHS)
    for at, width in COMPLEX_FIELDS[1:]:
        out[at:at + width] = out[at:at + width][::-1]
    length = struct.unpack_from('<H', out)[0]
    if out[3] in (0, 3) and 32 <= length <= len(out):
        for at in range(32, 32 + (length - 32) // 2 * 2, 2):
            out[at:at + 2] = out[at:at + 2][::-1]
    return bytes(out)


def read_record(data, pos):
    """ReadValueRecord at pos."""
    r = Read()
    left = len(data) - pos
    if left < 21:
        return r
    r.channel, = struct.unpack_from('>I', data, pos)
    r.tflags, _, r.zone, r.seconds, r.micros = struct.unpack_from('>BBhii', data, pos + 4)
    r.status = bytearray(data[pos + 16:pos + 20])
    r.code = data[pos + 20]
    r.consumed = 21
    if r.code not in READ_TABLE:
        return r
    size = READ_TABLE[r.code]
    if left - 21 < size:
        return r
    payload = data[pos + 21:pos + 21 + size]
    r.consumed += size
    little = r.status[0] & LITTLE
    if r.code in LENGTH_TYPES:
        length, = struct.unpack('>I', payload)
        if length > MAX_BODY or length > left - r.consumed:
            r.logs.append(c_format(LEN_MESSAGE, s32(length)))
            return r
        r.body = data[pos + r.consumed:pos + r.consumed + length]
        r.consumed += length
    if not little:
        if r.code == 12 or r.code not in READ_TABLE:
            return r
        if r.code == 19:
            r.logs.append(SWAPPED_V4)
        payload = reverse_words(payload, SWAP_WORDS.get(r.code, []))
        if r.code == 18 and len(r.body) >= 32:
            r.body = swap_complex(r.body)
    if r.code in (9, 14):
        payload = b''.join(struct.pack('<I', float_repair(w, r.status)) for w in
                           struct.unpack('<%dI' % (len(payload) // 4), payload))
    elif r.code in (10, 15):
        payload = b''.join(struct.pack('<Q', double_repair(w, r.status)) for w in
                           struct.unpack('<%dQ' % (len(payload) // 8), payload))
    r.payload = payload
    r.ok = True
    return r


# ---- Decoding ----

def none(reason):
    return {'kind': 'none', 'reason': reason}


def value(vtype, state, time, **fields):
    out = {'kind': 'value', 'type': vtype, 'state': hex64(state & ~1), 'time': time}
    out.update(fields)
    return out


def text_state(state):
    """The state the text, wide-text and time values are made with: the scalar bit cleared,
    the heap-payload and no-mean bits set."""
    return (state & ~SCALAR) | HEAP_PAYLOAD | NO_MEAN


def last_value_time(time, duration):
    """The time of a block's last value: the owner's time stamp plus the duration less 1 ns
    (the owner times of the generated blocks are valid absolute times)."""
    return dict(time, ns=str(int(time['ns']) + duration - 1))


ONE_NS = 1 << 16               # 1 ns in the 48.16 sample interval


def interval_48_16(resolution, sub):
    """The sample interval of an analog or timed block in 1/65,536 ns, at least 1 ns: a
    one-sample block of resolutions 0 lasts 1 ns and its value lies on the record's time."""
    return max(ONE_NS, ((resolution * 1000) << 16) + ((sub * 1000) >> 16))


def decode(r):
    """TPVorkValue::GetValue of a read record: the manifest's result."""
    if not r.ok:
        return {'kind': 'unread'}
    state = state_word(r.status)
    if r.seconds < YEAR_1990:
        return none(BEFORE_1990)
    time = expect_time(r.seconds, r.micros, r.zone, r.tflags)
    code, p = r.code, r.payload
    scalar = (state & ~1) | 0x100
    if code == 0:
        return value(1, state & ~0x101, time, value=p[0] != 0)
    if 1 <= code <= 8:
        fmt = {1: '<B', 2: '<b', 3: '<H', 4: '<h', 5: '<I', 6: '<i', 7: '<q', 8: '<q'}[code]
        return value(2, scalar, time, value=str(struct.unpack_from(fmt, p)[0]))
    if code == 9:
        return value(3, scalar, time, bits='0x%08x' % struct.unpack('<I', p)[0])
    if code == 10:
        return value(4, scalar, time, bits='0x%016x' % struct.unpack('<Q', p)[0])
    if code == 11:
        seconds, micros = struct.unpack('<ii', p)
        ns = device_ns(seconds, micros)
        flags = 0x80 | (0x20 if ns <= SHIFT_NS else 0)
        return value(5, text_state(state), time, value={'ns': str(ns), 'zone': 0, 'daylight': 0, 'flags': flags})
    if code == 13:
        return value(11, state & ~0x101, time)
    if code in (14, 15):
        if code == 14:
            pair = [struct.unpack('<I', p[i:i + 4])[0] for i in (0, 4)]
        else:
            pair = [f32_bits(sat_f32(struct.unpack('<d', p[i:i + 8])[0])) for i in (0, 8)]
        return value(15, scalar, time, bits=['0x%08x' % b for b in pair])
    if code in (16, 17):
        body = r.body
        if code == 16:
            text = ''.join(cp1252.decode_byte(b) for b in body)
        else:
            text = body.decode('utf-8', errors='replace')
        text = text.split('\0')[0]
        return value(7 if code == 16 else 16, text_state(state), time, utf8=text.encode('utf-8').hex())
    if code == 18:
        return decode_complex(r.body, state, time)
    if code == 19:
        return decode_v4(r, state, time)
    return none(NOT_A_VALUE)


def complex_samples(compression, data, count):
    """Raw samples of a complex-value record: ints, or (raw, tick) pairs for compression 3."""
    if compression == 0:
        return list(struct.unpack('<%dh' % count, data[:2 * count]))
    if compression == 1:
        return [payload_records.companded(b) for b in data[:count]]
    if compression == 2:
        return [s[0] for s in payload_records.decode_block_data(3, count, data)]
    return [struct.unpack_from('<hH', data, 4 * n) for n in range(count)]


def recoded(raw):
    raw = (raw + 1) >> 2 if raw >= 0 else (raw + 2) >> 2
    return max(-8191, min(8191, raw))


def scaled(raw, scale, offset):
    return sat_f32(raw * scale + offset)


def block_summary(count, interval, duration, first, last):
    """first and last: (compact, plain) sample values."""
    return {'payload': 'block', 'count': count, 'interval': str(interval), 'duration': str(duration),
            'first': {'compact': first[0], 'plain': first[1]}, 'last': {'compact': last[0], 'plain': last[1]}}


def complex_summary(kind, compression, flags, interval_field, scale, offset, field6, samples):
    count = len(samples)
    if kind in (7, 8):
        def line(raw):
            magnitude = scaled(raw, scale, offset)
            return {'magnitude': {'compact': magnitude, 'plain': magnitude}, 'phase': {'compact': 0.0, 'plain': 0.0}}
        return {'payload': 'spectrum', 'lines': count, 'speed': float(field6),
                'first': line(samples[0]), 'last': line(samples[-1])}
    interval = interval_field * 65536 * (1 if flags & 0x20 else 1000)
    factor = samples[-1][1] + 1 if compression == 3 else count
    raws = [s[0] if compression == 3 else s for s in samples]

    def both(raw):
        plain = scaled(raw, scale, offset)
        if compression != 0:
            return plain, plain
        return scaled(recoded(raw), f32(scale * 4.000366255646441), offset), plain
    return block_summary(count, interval, (interval * factor) >> 16, both(raws[0]), both(raws[-1]))


def complex_fits(compression, count, data_bytes):
    return {0: data_bytes == 2 * count, 1: data_bytes == count, 2: count <= data_bytes <= 2 * count,
            3: data_bytes == 4 * count}.get(compression, False)


def decode_complex(body, state, time):
    if len(body) < 32:
        return none(MALFORMED)
    length, kind, compression, field6, flags, count, interval, scale, offset = \
        struct.unpack_from('<HBBxxHxBHIff', body)
    made = None
    if 32 <= length <= len(body) and count and complex_fits(compression, count, length - 32) and kind in (5, 6, 7, 8):
        if kind in (7, 8) and compression > 1:
            return none(MALFORMED)  # the spectrum constructor refuses the compression
        samples = complex_samples(compression, body[32:length], count)
        made = complex_summary(kind, compression, flags, interval, scale, offset, field6, samples)
    if made is None:
        if state & 1 << 35:
            return value(3, state | 0x100, time, bits='0x00000000')
        return none(MALFORMED)
    if made['payload'] == 'spectrum':
        return value(13, state, time, **made)
    if not flags & 0x80 or compression == 3:
        state |= INTERMITTENT
    return value(12, state, time, **made)


class Body:
    """Little-endian fields of a Block_V4 body; bytes past its end read as 0."""

    def __init__(self, data):
        self.data = data

    def get(self, fmt, at):
        size = struct.calcsize('<' + fmt)
        if at < 0 or at >= len(self.data):
            chunk = b''
        else:
            chunk = self.data[at:at + size]
        return struct.unpack('<' + fmt, chunk + bytes(size - len(chunk)))[0]


def finite(x):
    return not (math.isnan(x) or math.isinf(x))


def decode_v4(r, state, time):
    body = r.body
    if not r.status[0] & LITTLE:
        return none(BIG_ENDIAN_BLOCK)
    if len(body) < 40:
        return none(MALFORMED)
    b = Body(body)
    fmt, htype, h = b.get('H', 0), b.get('H', 2), b.get('I', 4)
    if htype not in (1, 3, 6, 8, 11):
        return none(MALFORMED)
    if not len(body) > h + 16:
        return none(MALFORMED)
    dfmt, dtype, dlen = b.get('H', 8 + h), b.get('H', 10 + h), b.get('I', 12 + h)
    fields = Fields(b, h)
    common = (fmt, htype, s32(h), dfmt, dtype, s32(dlen))
    short_line = c_format(SHORT_INVALID, *(common + (s32(len(body)),)))
    data_at = 16 + h
    if htype == 1:
        res, sub, gain, offset, mode = fields.u32(0), fields.u32(4), fields.f(8), fields.f(12), fields.byte(16)
        trigger, word, char = fields.i32(20), fields.u32(24), fields.f(28)
        ok = (fmt == 4 and h >= 20 and dfmt == 4 and dtype == 2 and dlen >= 4 and h + dlen + 16 <= len(body)
              and dlen <= 0x40000 and dlen % 4 == 0 and (trigger == -1 or trigger & 0xFFFFFFFF < dlen // 4)
              and finite(gain) and finite(offset) and (h < 32 or finite(char))
              and not (res == 0 and sub == 0 and dlen != 4))
        if not ok:
            r.logs.append(c_format(LONG_INVALID, *(common + (trigger, gain, char, offset, res, sub, s32(len(body))))))
            return none(MALFORMED)
        raws = [b.get('i', data_at + 4 * n) for n in range(dlen // 4)]
        return analog_value(state, time, res, sub, gain, offset, mode, raws)
    if htype == 3:
        return decode_v4_spectrum(b, fields, state, time, fmt, h, dtype, dfmt, dlen)
    if htype == 6:
        shift, num, den, word = fields.u32(0), fields.u32(4), fields.u32(8), fields.u32(12)
        ok = (fmt == 4 and h >= 12 and dfmt == 4 and dtype == 7 and dlen >= 8 and h + dlen + 16 <= len(body)
              and dlen <= 0x10000 and dlen % 8 == 0 and 1 <= shift <= 62 and num and den)
        if not ok:
            r.logs.append(short_line)
            return none(MALFORMED)
        words = [b.get('Q', data_at + 8 * n) for n in range(dlen // 8)]
        made = bool_block(shift, num, den, words)
        if made is None:
            r.logs.append(c_format(DIGITAL_DUMP, shift, s32(dlen)))
            return none(MALFORMED)
        return bool_value(state, time, made)
    if htype == 8:
        ok = (fmt == 4 and h >= 28 and dfmt == 4 and dtype == 10 and dlen >= 8 and h + dlen + 16 <= len(body))
        if not ok:
            r.logs.append(short_line)
            return none(MALFORMED)
        bits = double_repair_state(b.get('Q', data_at))
        state |= bits[1]
        return value(19, state, time, payload='characteristic', bits='0x%016x' % bits[0], field=fields.u32(0),
                     times=[str(fields.time(4)), str(fields.time(12)), str(fields.time(20))])
    # timed samples
    res, sub, gain, offset, word, char = (fields.u32(0), fields.u32(4), fields.f(8), fields.f(12), fields.u32(16),
                                          fields.f(36))
    ok = (fmt == 4 and h >= 36 and dfmt == 4 and dtype == 12 and dlen >= 8 and h + dlen + 16 <= len(body)
          and dlen % 8 == 0 and finite(gain) and finite(offset) and (h < 40 or finite(char)))
    if not ok:
        r.logs.append(short_line)
        return none(MALFORMED)
    pairs = [struct.unpack_from('<ii', body, data_at + 8 * n) for n in range(dlen // 8)]
    return timed_value(state, time, res, sub, gain, offset, fields.time(28) - fields.time(20), pairs)


class Fields:
    """Header fields at body offset 8; a device time is (seconds, microseconds), 0 beyond H."""

    def __init__(self, body, h):
        self.b, self.h = body, h

    def u32(self, at):
        return self.b.get('I', 8 + at)

    def i32(self, at):
        return self.b.get('i', 8 + at)

    def f(self, at):
        return self.b.get('f', 8 + at)

    def byte(self, at):
        return self.b.get('B', 8 + at)

    def time(self, at):
        if self.h < at + 8:
            return 0
        return device_ns(self.i32(at), self.i32(at + 4))


def double_repair_state(bits):
    status = bytearray(4)
    repaired = double_repair(bits, status)
    return repaired, (NAN if status[2] & 1 else 0) | (INFINITE if status[2] & 2 else 0)


RAW_LIMIT = 2146435072  # the clamp of the compact sample coding


def half_exact(delta):
    """Whether a difference of compact samples is a half float x 65536 exactly."""
    x = delta / 65536.0
    try:
        return struct.unpack('<e', struct.pack('<e', x))[0] == x
    except OverflowError:
        return False


def analog_value(state, time, res, sub, gain, offset, mode, raws):
    interval = interval_48_16(res, sub)
    count = len(raws)
    clamped = [max(-RAW_LIMIT, min(RAW_LIMIT, raw)) for raw in raws]
    exact = all(half_exact(b - a) for a, b in zip(clamped, clamped[1:]))

    def both(n):
        compact = scaled(clamped[n], gain, offset) if n == 0 or exact else None
        return compact, scaled(raws[n], gain, offset)
    if mode >= 2:
        state |= INTERMITTENT
    duration = (interval * count) >> 16
    if count == 1:
        first = both(0)
        return value(3, state | SCALAR, last_value_time(time, duration),
                     value={'compact': first[0], 'plain': first[1]})
    return value(12, state, time, **block_summary(count, interval, duration, both(0), both(-1)))


def timed_value(state, time, res, sub, gain, offset, span, pairs):
    interval = interval_48_16(res, sub)
    duration = max(span, (pairs[-1][0] * interval) >> 16)
    duration = min(duration, interval)
    first, last = (scaled(pairs[n][1], gain, offset) for n in (0, -1))
    return value(12, state | INTERMITTENT, time,
                 **block_summary(len(pairs), interval, duration, (first, first), (last, last)))


def phase_code(phase):
    code = int(round(phase * 10430.37835047045))
    code = max(-2 ** 31, min(2 ** 31 - 1, code))
    return payload_records.signed(code, 16)


def spectrum_line(mag_raw, phase_raw, mscale, pscale, phase_offset):
    """(magnitude, phase in degrees) of one line, each {compact, plain}."""
    if mag_raw is None:
        magnitude = {'compact': 0.0, 'plain': 0.0}
    else:
        plain = sat_f32(mag_raw * mscale)
        magnitude = {'compact': plain if half_exact(mag_raw) else None, 'plain': plain}
    if phase_raw is None:
        return magnitude, {'compact': 0.0, 'plain': 0.0}
    p = sat_f32(phase_raw * pscale)
    plain = f32((payload_records.normalize(p) + phase_offset) * DEGREES)
    compact = f32(phase_offset * DEGREES + phase_code(p) * 180.0 / 32768.0)
    return magnitude, {'compact': compact, 'plain': plain}


def decode_v4_spectrum(b, fields, state, time, fmt, h, dtype, dfmt, dlen):
    size = len(b.data)
    floats_ok = all(finite(fields.f(at)) for at in (0, 4, 8, 12)) and \
        (h < 40 or finite(fields.f(36))) and (h < 44 or finite(fields.f(40)))
    common = fmt == 4 and h >= 12 and dfmt == 4 and dlen >= 4 and dlen <= 0x20000 and dlen % 4 == 0 and floats_ok
    mags = phases = None
    offset_from = 40
    if dtype == 4 and size > h + dlen + 24:
        f2, t2, l2 = b.get('H', 16 + h + dlen), b.get('H', 18 + h + dlen), b.get('I', 20 + h + dlen)
        if not (common and t2 == 5 and f2 == 4 and l2 >= 4 and h + dlen + l2 + 24 <= size and l2 == dlen):
            return none(MALFORMED)
        mags, phases, offset_from = 16 + h, 24 + h + dlen, 48
    elif dtype in (4, 5):
        if not (common and h + dlen + 16 <= size):
            return none(MALFORMED)
        if dtype == 4:
            mags = 16 + h
        else:
            phases = 16 + h
    else:
        return none(MALFORMED)
    count = dlen // 4
    mscale = fields.f(4) if mags is not None else 0.0
    pscale = fields.f(8) if phases is not None else 0.0
    phase_offset = fields.f(36) if h >= offset_from else 0.0

    def line(n):
        mag = b.get('i', mags + 4 * n) if mags is not None else None
        phase = b.get('i', phases + 4 * n) if phases is not None else None
        magnitude, degrees = spectrum_line(mag, phase, mscale, pscale, phase_offset)
        return {'magnitude': magnitude, 'phase': degrees}
    return value(13, state, time, payload='spectrum', lines=count, speed=f32(fields.f(12) * 60.0),
                 times=[str(fields.time(20)), str(fields.time(28))], first=line(0), last=line(count - 1))


def bool_block(shift, num, den, words):
    """The tick constructor's transitions: count, last state, duration and intermittent, or
    None when it raises (a tick difference beyond 30 bits)."""
    samples = [(w & 1, (w >> 1) & ((1 << (shift - 1)) - 1) != 0, w >> shift) for w in words]
    tick_interval = (65536 * num) // den
    running, previous_tick, previous_flag, count = 1 - samples[0][0], samples[0][2], False, 0
    i = 0
    while i < len(samples):
        state, flag, tick = samples[i]
        if i > 0 and state == running and flag == previous_flag:
            i += 1
            continue
        diff = tick - previous_tick
        again = False
        if not flag and previous_flag and state == running:
            if diff > 1:
                diff -= 1
            again = True
            flag = False
        if diff < 0 or diff > 0x3FFFFFFF:
            return None
        previous_tick += diff
        running = 1 - running
        previous_flag = flag
        count += 1
        if not again:
            i += 1
    duration = ((samples[-1][2] - samples[0][2] + 1) * tick_interval) >> 16
    return {'count': count, 'last': running, 'duration': duration, 'tick_interval': tick_interval,
            'intermittent': samples[-1][1]}


def bool_value(state, time, made):
    if made['intermittent']:
        state |= INTERMITTENT
    if made['count'] == 1:
        return value(1, state & ~(HEAP_PAYLOAD | SCALAR), last_value_time(time, made['duration']),
                     value=bool(made['last']))
    return value(14, state, time, payload='boolblock', count=made['count'], last=bool(made['last']),
                 duration=str(made['duration']), tick_interval=str(made['tick_interval']))


# ---- Reading a stream ----

def read_entry(data, pos):
    """What sizing, reading and decoding the record at pos give, as a manifest entry
    (without its name)."""
    r = read_record(data, pos)
    result = decode(r)
    size, size_logs = record_size(data, pos)
    entry = {'offset': pos, 'size': size, 'size_logs': size_logs, 'read': r.ok, 'consumed': r.consumed}
    if r.consumed >= 21:
        entry.update(channel=r.channel, time=expect_time(r.seconds, r.micros, r.zone, r.tflags),
                     seconds=r.seconds, status=list(data[pos + 16:pos + 20]), code=r.code)
    entry['logs'] = r.logs
    entry['result'] = result
    return entry


def read_stream(data):
    """Every record of a stream in turn; a failed read ends it."""
    entries, pos = [], 0
    while pos < len(data):
        entry = read_entry(data, pos)
        entries.append(entry)
        if not entry['read']:
            break
        pos += entry['consumed']
    return entries


# ---- Records ----

T2020 = 1600000000


def record(code, payload=b'', channel=1, seconds=T2020, micros=0, zone=0, tflags=0, status=(0, 0, 0, 0),
           big_endian=True, body=None, length=None):
    """One record. payload: a fixed payload in host (little-endian) order, turned big-endian
    here; body: a length type's body as the device stores it; length: a stated length other
    than the body's."""
    status = bytearray(status)
    if big_endian:
        status[0] &= ~LITTLE
        payload = reverse_words(payload, SWAP_WORDS.get(code, []))
    else:
        status[0] |= LITTLE
    head = struct.pack('>I', channel) + device_time(seconds, micros, zone, tflags) + bytes(status) + bytes([code])
    if body is not None:
        payload = struct.pack('>I', len(body) if length is None else length) + body
    return head + payload


def complex_to_device(body, field6_big=None):
    """A little-endian complex-value record as a big-endian device writes it: the converted
    header fields reversed, the bit fields of byte 9 in the device's order, the 16-bit
    samples of compressions 0 and 3 reversed within the block. The field at 6 is reversed
    for block kinds; for spectra only when field6_big is set."""
    out = bytearray(body)
    kind, compression, length = out[2], out[3], struct.unpack_from('<H', body)[0]
    block = kind in (5, 6)
    out[9] = bit_fields_to_device(out[9], BLOCK_KIND_WIDTHS if block else SPECTRUM_KIND_WIDTHS)
    words = list(COMPLEX_FIELDS) + ([(6, 2)] if block or field6_big else [])
    if compression in (0, 3):
        end = min(length, len(body))
        words += [(at, 2) for at in range(32, 32 + (end - 32) // 2 * 2, 2)]
    return reverse_words(bytes(out), words)


def block_v4(htype, header, dtype, data, fmt=4, dfmt=4, h=None, dlen=None, second=None, extra=b''):
    """A Block_V4 body; second: (data type, data) of a phase part."""
    body = struct.pack('<HHI', fmt, htype, len(header) if h is None else h) + header
    body += struct.pack('<HHI', dfmt, dtype, len(data) if dlen is None else dlen) + data
    if second is not None:
        body += struct.pack('<HHI', 4, second[0], len(second[1])) + second[1]
    return body + extra


# ---- Cases: (name, record bytes, intent); intent names what the record was built to give ----

def both_orders(name, code, payload, intent, **kw):
    for big in (True, False):
        yield ('%s-%s' % (name, 'be' if big else 'le'), record(code, payload, big_endian=big, **kw), intent)


def scalar_cases():
    for code, fmt, number, vtype in [(0, 'B', 1, 1), (0, 'B', 0, 1), (1, 'B', 0xFF, 2), (2, 'B', 0xFF, 2),
                                     (3, 'H', 0xBEEF, 2), (4, 'h', -2, 2), (5, 'I', 0xDEADBEEF, 2),
                                     (6, 'i', -5, 2), (7, 'q', 2 ** 63 - 1, 2), (8, 'q', -3, 2),
                                     (9, 'f', 1.5, 3), (10, 'd', 2.25, 4), (247, 'I', 7, None),
                                     (249, 'B', 1, None)]:
        intent = {'type': vtype} if vtype else {'reason': NOT_A_VALUE}
        if vtype == 2:
            intent['value'] = str(number if code != 1 and code != 2 else (255 if code == 1 else -1))
        yield from both_orders('type%d-%s' % (code, number), code, struct.pack('<' + fmt, number), intent)
    for seconds, micros, duration in [(100, 0, True), (YEAR_1990, 0, False), (T2020, 999999, False)]:
        yield from both_orders('time-%d' % seconds, 11, struct.pack('<ii', seconds, micros), {'type': 5})
    yield from both_orders('status-only', 13, b'', {'type': 11})
    yield from both_orders('float-pair', 14, struct.pack('<ff', 1.5, -2.5), {'type': 15})
    yield from both_orders('double-pair', 15, struct.pack('<dd', 1e40, -3.0),
                           {'type': 15, 'bits': ['0x%08x' % f32_bits(FLT_MAX), '0x%08x' % f32_bits(-3.0)]})
    for code, payload in [(253, bytes(range(8))), (254, b''), (255, b'')]:
        yield from both_orders('type%d' % code, code, payload, {'reason': NOT_A_VALUE, 'size': 0})


def repair_cases():
    for name, bits, out, added in [('qnan', 0x7FC00000, 0, (2, 1)), ('snan', 0x7FA00000, 0, (3, 8)),
                                   ('inf', 0x7F800000, 0x7F7FFFFF, (2, 2)), ('-inf', 0xFF800000, 0xFF7FFFFF, (2, 2)),
                                   ('denormal', 0x00000001, 0x00000001, None)]:
        yield from both_orders('float-' + name, 9, struct.pack('<I', bits), {'bits': '0x%08x' % out})
    yield ('float-bytes-7f800000-host', record(9, bytes([0x7F, 0x80, 0, 0]), big_endian=False), {'bits': '0x0000807f'})
    yield ('float-bytes-7f800000-device', record(9, bytes([0, 0, 0x80, 0x7F])), {'bits': '0x7f7fffff'})
    yield from both_orders('float-pair-nan-inf', 14, struct.pack('<II', 0x7FC00001, 0xFF800000),
                           {'bits': ['0x00000000', '0xff7fffff']})
    for name, bits, out in [('nan', 0x7FF8000000000000, 0), ('inf', 0x7FF0000000000000, d_bits(DBL_MAX)),
                            ('-inf', 0xFFF0000000000000, d_bits(-DBL_MAX)), ('denormal', 1, 1)]:
        yield from both_orders('double-' + name, 10, struct.pack('<Q', bits), {'bits': '0x%016x' % out})
    yield from both_orders('double-pair-nan', 15, struct.pack('<Qd', 0x7FF8000000000001, 2.0),
                           {'bits': ['0x00000000', '0x40000000']})


def status_cases():
    singles = [(0, 1 << bit) for bit in range(7)] + [(index, bit) for index, bit, _ in STATUS_MAP]
    for index, bit in singles:
        status = [0, 0, 0, 0]
        status[index] = bit
        yield from both_orders('status-s%d-%02x' % (index, bit), 13, b'', {'type': 11}, status=status)
    yield from both_orders('status-all', 13, b'', {'type': 11}, status=(0x7F, 0xDE, 0xE3, 0xFF))
    yield from both_orders('status-recursion-forced', 13, b'', {'state': hex64((1 << 34) | 0x200)},
                           status=(0, 0x08, 0, 0x80))


def time_cases():
    yield ('seconds-631151999', record(5, struct.pack('<I', 1), seconds=YEAR_1990 - 1), {'reason': BEFORE_1990})
    yield ('seconds-631152000', record(5, struct.pack('<I', 1), seconds=YEAR_1990),
           {'type': 2, 'ns': str(YEAR_1990 * 10 ** 9 - SHIFT_NS)})
    yield ('seconds-negative', record(13, seconds=-5), {'reason': BEFORE_1990})
    yield ('time-invalid-flag', record(13, tflags=0x01), {'type': 11})
    for zone, flags, zone_byte, daylight in [(-90, 0x10, -15, 6), (125, 0, 12, 0), (-720, 0x10, -78, 6),
                                             (840, 0, 84, 0), (840, 0x10, 78, 6), (-730, 0x10, 0, 0),
                                             (850, 0, 0, 0), (-32768, 0, 0, 0)]:
        yield ('zone%d-flags%02x' % (zone, flags), record(13, zone=zone, tflags=flags, micros=123456),
               {'zone': zone_byte, 'daylight': daylight})


def text_cases():
    for name, body in [('inner-nul', b'abc\0def'), ('empty', b''), ('cp1252', bytes(range(0x80, 0xA0)) + b'\xe9'),
                       ('max', b'A' * MAX_BODY)]:
        yield from both_orders('text16-' + name, 16, b'', {'type': 7}, body=body)
    for name, body in [('inner-nul', 'Grüße\0x'.encode()), ('empty', b''), ('invalid', b'A\xffB\x80C\xc0D')]:
        yield from both_orders('text17-' + name, 17, b'', {'type': 16}, body=body)
    yield from both_orders('type248', 248, b'', {'reason': NOT_A_VALUE}, body=b'\x01\x02\x03')
    yield ('type12-le', record(12, body=bytes(8), big_endian=False), {'reason': NOT_A_VALUE})


def ending_cases():
    """Records whose read fails: each ends its stream."""
    yield ('type12-be', record(12, body=bytes(8)), {'read': False, 'consumed': 33})
    yield ('text16-over', record(16, body=b'A' * (MAX_BODY + 1)), {'read': False, 'size': 0,
                                                                   'logs': [LEN_MESSAGE % (MAX_BODY + 1)]})
    yield ('length-ffffffff', record(16, body=b'xyz', length=0xFFFFFFFF), {'read': False, 'logs': [LEN_MESSAGE % -1]})
    for code in (20, 246, 250, 251, 252):
        for big in (True, False):
            yield ('refused%d-%s' % (code, 'be' if big else 'le'), record(code, bytes(8), big_endian=big),
                   {'read': False, 'size': 0})


def complex_cases(rng):
    for kind in (5, 6, 7, 8):
        for compression in range(4):
            body, _, _ = payload_records.device_record(kind, compression, rng.randrange(1 << 30), rng.randint(1, 40))
            refused = kind in (7, 8) and compression > 1
            intent = {'reason': MALFORMED} if refused else {'type': 12 if kind < 7 else 13}
            name = 'complex-k%d-c%d' % (kind, compression)
            yield (name + '-le', record(18, body=body, big_endian=False), intent)
            yield (name + '-be', record(18, body=complex_to_device(body)), intent)
    body, _, _ = payload_records.device_record(5, 0, 7, 12)
    longer = body + b'\x11' * 6
    yield ('complex-shorter-block-be', record(18, body=complex_to_device(body) + b'\x11' * 6), {'type': 12})
    yield ('complex-shorter-block-le', record(18, body=longer, big_endian=False), {'type': 12})
    cut = body[:-2]
    yield ('complex-longer-block-be', record(18, body=complex_to_device(cut)), {'reason': MALFORMED})
    yield ('complex-longer-block-le', record(18, body=cut, big_endian=False), {'reason': MALFORMED})
    for s2 in (0, 0x20):
        yield ('complex-under32-s2-%02x' % s2, record(18, body=body[:31], status=(0, 0, s2, 0)), {'reason': MALFORMED})
    bad = bytearray(body)
    bad[10] += 1  # the count no longer fits the samples
    yield ('complex-refused-s2-20', record(18, body=complex_to_device(bytes(bad)), status=(0, 0, 0x20, 0)),
           {'type': 3, 'bits': '0x00000000'})
    spectrum, _, _ = payload_records.device_record(7, 0, 9, 8)
    spectrum = spectrum[:6] + struct.pack('<H', 1500) + spectrum[8:]
    yield ('complex-spectrum-field6-written-big', record(18, body=complex_to_device(spectrum, field6_big=True)),
           {'speed': 56325.0})
    yield ('complex-spectrum-field6-written-little', record(18, body=complex_to_device(spectrum)), {'speed': 1500.0})


def exact_walk(rng, count, start=None):
    """Samples whose differences are half floats x 65536 exactly (the compact coding keeps them)."""
    raws = [rng.randint(-1 << 20, 1 << 20) if start is None else start]
    for _ in range(count - 1):
        step = rng.choice([0, rng.randint(1, 2047) << rng.randint(2, 10)]) * rng.choice([1, -1])
        raws.append(raws[-1] + step)
    return raws


def analog_header(res=0, sub=1000 << 16, gain=0.5, offset=-3.0, mode=0, trigger=-1, word=7, char=1.25, pad=b''):
    return struct.pack('<IIffBxxxiIf', res, sub, gain, offset, mode, trigger, word, char) + pad


def samples32(raws):
    return struct.pack('<%di' % len(raws), *raws)


def spectrum_header(step=0.5, mscale=0.25, pscale=0.001, freq=12.5, field=3, t1=(T2020, 5), t2=(T2020 + 1, 0),
                    f36=0.5, f40=100.0, pad=b''):
    return struct.pack('<ffffIiiiiff', step, mscale, pscale, freq, field, t1[0], t1[1], t2[0], t2[1], f36, f40) + pad


def digital_header(shift=4, num=1000, den=3, word=9, time=(T2020, 250)):
    return struct.pack('<IIIIii', shift, num, den, word, time[0], time[1])


def timed_header(res=0, sub=500 << 16, gain=2.0, offset=1.0, word=5, t1=(T2020, 0), t2=(T2020, 400), f36=3.5):
    return struct.pack('<IIffIiiiif', res, sub, gain, offset, word, t1[0], t1[1], t2[0], t2[1], f36)


def bool_words(states, ticks, shift=4):
    return struct.pack('<%dQ' % len(states), *[(t << shift) | s for s, t in zip(states, ticks)])


def v4(name, body, intent, big_endian=False):
    return (name, record(19, body=body, big_endian=big_endian), intent)


def v4_cases(rng):
    raws = exact_walk(rng, 16)
    ok_analog = (analog_header(mode=2), 2, samples32(raws))
    yield v4('v4-analog', block_v4(1, *ok_analog), {'type': 12})
    yield v4('v4-analog-be', block_v4(1, *ok_analog), {'reason': BIG_ENDIAN_BLOCK, 'logs': [SWAPPED_V4]}, True)
    yield v4('v4-analog-one', block_v4(1, analog_header(), 2, samples32([1000])), {'type': 3})
    for pad in (1, 2, 3):
        yield v4('v4-analog-h%d' % (32 + pad), block_v4(1, analog_header(pad=bytes(pad)), 2, samples32(raws)),
                 {'type': 12})
    yield v4('v4-analog-zero-interval-one', block_v4(1, analog_header(sub=0), 2, samples32([5])),
             {'type': 3, 'ns': expect_time(T2020)['ns']})
    yield v4('v4-analog-sub-ns', block_v4(1, analog_header(sub=4294967), 2, samples32([1, 2, 3])),
             {'type': 12, 'interval': str(ONE_NS)})
    yield v4('v4-analog-res5e6', block_v4(1, analog_header(res=5000000, sub=0), 2, samples32([1, 2])),
             {'type': 12, 'interval': str(5000000 * 1000 << 16)})
    yield v4('v4-analog-trigger-last', block_v4(1, analog_header(trigger=3), 2, samples32([1, 2, 3, 4])), {'type': 12})
    invalid = [('format', dict(fmt=3)), ('h16', dict(h=16)), ('dformat', dict(dfmt=3)), ('dtype', dict(dtype=3)),
               ('l0', dict(data=bytes(4), dlen=0)), ('l6', dict(data=bytes(6))), ('l-huge', dict(dlen=0xFFFFFFF8)),
               ('l-long', dict(dlen=100)), ('l-over', dict(data=bytes(0x40004))),
               ('trigger', dict(header=analog_header(trigger=4))), ('gain', dict(header=analog_header(gain=math.nan))),
               ('offset', dict(header=analog_header(offset=math.inf))),
               ('char', dict(header=analog_header(char=-math.inf))),
               ('zero-interval', dict(header=analog_header(res=0, sub=0), data=bytes(8)))]
    for name, change in invalid:
        args = dict(header=analog_header(), dtype=2, data=samples32([1, 2, 3, 4]))
        args.update(change)
        yield v4('v4-analog-bad-' + name, block_v4(1, **args), {'reason': MALFORMED, 'log': True})
    yield v4('v4-short-body', block_v4(1, b'', 2, b'', extra=bytes(16))[:39], {'reason': MALFORMED})
    yield v4('v4-header-type2', block_v4(2, analog_header(), 2, samples32([1])), {'reason': MALFORMED, 'logs': []})
    yield v4('v4-h-huge', block_v4(1, analog_header(), 2, samples32([1]), h=0xFFFFFFF0),
             {'reason': MALFORMED, 'logs': []})
    yield v4('v4-h-no-data', block_v4(1, analog_header(), 2, b'', h=40)[:56], {'reason': MALFORMED, 'logs': []})

    mags, phases = [rng.randint(1, 2047) << 4 for _ in range(6)], [rng.randint(-4000, 4000) for _ in range(6)]
    both = (spectrum_header(pad=bytes(4)), 4, samples32(mags))
    yield v4('v4-spectrum-both', block_v4(3, *both, second=(5, samples32(phases))), {'type': 13})
    yield v4('v4-spectrum-both-h44', block_v4(3, spectrum_header(), 4, samples32(mags), second=(5, samples32(phases))),
             {'type': 13})
    yield v4('v4-spectrum-magnitude', block_v4(3, spectrum_header(), 4, samples32(mags)), {'type': 13})
    yield v4('v4-spectrum-phase', block_v4(3, spectrum_header()[:40], 5, samples32(phases)), {'type': 13})
    yield v4('v4-spectrum-one', block_v4(3, spectrum_header(), 4, samples32([64])), {'type': 13})
    for name, change in [('format', dict(fmt=3)), ('h8', dict(h=8)), ('dformat', dict(dfmt=3)),
                         ('l0', dict(data=bytes(4), dlen=0)), ('l6', dict(data=bytes(6))),
                         ('l-huge', dict(dlen=0xFFFFFFFC)),
                         ('l-over', dict(data=bytes(0x20004))), ('float', dict(header=spectrum_header(step=math.nan))),
                         ('dtype6', dict(dtype=6)), ('second-type', dict(second=(6, samples32(phases)))),
                         ('second-length', dict(second=(5, samples32(phases[:5]))))]:
        args = dict(header=spectrum_header(), dtype=4, data=samples32(mags))
        args.update(change)
        yield v4('v4-spectrum-bad-' + name, block_v4(3, **args), {'reason': MALFORMED, 'logs': []})

    ticks = sorted(rng.sample(range(0, 5000), 10))
    states = [rng.randint(0, 1) for _ in ticks]
    ok_bool = (digital_header(), 7, bool_words(states, ticks))
    yield v4('v4-digital', block_v4(6, *ok_bool), {'type': 14})
    yield v4('v4-digital-one', block_v4(6, digital_header(), 7, bool_words([1], [3])), {'type': 1, 'value': True})
    yield v4('v4-digital-h12', block_v4(6, digital_header()[:12], 7, bool_words([0, 1, 1, 0], [0, 2, 3, 4])),
             {'type': 14})
    for name, change in [('format', dict(fmt=3)), ('h8', dict(h=8)), ('dformat', dict(dfmt=3)),
                         ('dtype', dict(dtype=8)), ('l0', dict(data=bytes(8), dlen=0)), ('l12', dict(data=bytes(12))),
                         ('l-over', dict(data=bytes(0x10008))),
                         ('l-huge', dict(dlen=0xFFFFFFF8)), ('shift0', dict(header=digital_header(shift=0))),
                         ('shift63', dict(header=digital_header(shift=63))),
                         ('num0', dict(header=digital_header(num=0))),
                         ('den0', dict(header=digital_header(den=0)))]:
        args = dict(header=digital_header(), dtype=7, data=bool_words([0, 1], [0, 5]))
        args.update(change)
        yield v4('v4-digital-bad-' + name, block_v4(6, **args), {'reason': MALFORMED, 'log': True})
    yield v4('v4-digital-tick-jump', block_v4(6, digital_header(), 7, bool_words([0, 1], [0, 1 << 31])),
             {'reason': MALFORMED, 'log': True})

    char = digital_header()[:4] + struct.pack('<iiiiii', T2020, 1, T2020 + 1, 2, 100, 3)
    for name, number, intent in [('', 2.5, {'type': 19}), ('-inf', -math.inf, {'bits': '0x%016x' % d_bits(-DBL_MAX)}),
                                 ('-nan', math.nan, {'bits': '0x0000000000000000'})]:
        yield v4('v4-characteristic' + name, block_v4(8, char, 10, struct.pack('<d', number)), intent)
    for name, change in [('format', dict(fmt=3)), ('h24', dict(header=char[:24])), ('dformat', dict(dfmt=3)),
                         ('dtype', dict(dtype=9)), ('l4', dict(data=bytes(4))), ('l-huge', dict(dlen=0xFFFFFFF0))]:
        args = dict(header=char, dtype=10, data=struct.pack('<d', 1.0))
        args.update(change)
        yield v4('v4-characteristic-bad-' + name, block_v4(8, **args), {'reason': MALFORMED, 'log': True})

    pairs = [(t, rng.randint(-1000, 1000)) for t in sorted(rng.sample(range(0, 300), 5))]
    timed = samples32([x for pair in pairs for x in pair])
    yield v4('v4-timed', block_v4(11, timed_header(), 12, timed), {'type': 12})
    yield v4('v4-timed-h36', block_v4(11, timed_header()[:36], 12, timed), {'type': 12})
    yield v4('v4-timed-one', block_v4(11, timed_header(), 12, samples32([0, 42])), {'type': 12})
    yield v4('v4-timed-sub-ns', block_v4(11, timed_header(sub=1000), 12, timed), {'type': 12, 'interval': str(ONE_NS)})
    for name, change in [('format', dict(fmt=3)), ('h32', dict(header=timed_header()[:32])), ('dformat', dict(dfmt=3)),
                         ('dtype', dict(dtype=11)), ('l4', dict(data=bytes(4))), ('l12', dict(data=bytes(12))),
                         ('l-huge', dict(dlen=0xFFFFFFF8)), ('gain', dict(header=timed_header(gain=math.nan))),
                         ('char', dict(header=timed_header(f36=math.inf)))]:
        args = dict(header=timed_header(), dtype=12, data=timed)
        args.update(change)
        yield v4('v4-timed-bad-' + name, block_v4(11, **args), {'reason': MALFORMED, 'log': True})


def cases(rng):
    """Every case in stream order: those that read, then those that end their stream."""
    yield from scalar_cases()
    yield from repair_cases()
    yield from status_cases()
    yield from time_cases()
    yield from text_cases()
    yield from complex_cases(rng)
    yield from v4_cases(rng)


def intent_differences(entry, intent):
    """Where a read entry differs from what its case was built to give."""
    result = entry['result']
    found = {'type': result.get('type'), 'reason': result.get('reason'), 'value': result.get('value'),
             'bits': result.get('bits'), 'state': result.get('state'), 'speed': result.get('speed'),
             'interval': result.get('interval'), 'read': entry['read'], 'consumed': entry['consumed'],
             'size': entry['size'], 'logs': entry['logs'], 'log': bool(entry['logs'])}
    time = result.get('time') or {}
    found.update(ns=time.get('ns'), zone=time.get('zone'), daylight=time.get('daylight'))
    return ['%s: built for %r, reads %r' % (key, want, found[key]) for key, want in intent.items()
            if found[key] != want]


def build(seed):
    """(streams: {file: bytes}, manifest dict)."""
    rng = random.Random(seed)
    main = bytearray()
    streams = {'records.bin': main}
    records = []
    items = [(name, data, intent, False) for name, data, intent in cases(rng)]
    items += [(name, data, intent, True) for name, data, intent in ending_cases()]
    for name, data, intent, alone in items:
        if alone:
            stream = name + '.bin'
            streams[stream] = bytearray(data)
            offset = 0
        else:
            stream, offset = 'records.bin', len(main)
            main += data
        entry = read_entry(bytes(streams[stream]), offset)
        problems = intent_differences(entry, intent)
        if problems:
            raise AssertionError('%s: %s' % (name, '; '.join(problems)))
        records.append(dict(name=name, stream=stream, length=len(data), **entry))
    manifest = {'seed': seed, 'reasons': [BEFORE_1990, NOT_A_VALUE, MALFORMED, BIG_ENDIAN_BLOCK, NO_MEMORY],
                'streams': {name: len(data) for name, data in streams.items()}, 'records': records}
    return {name: bytes(data) for name, data in streams.items()}, manifest


def write(outdir, seed):
    streams, manifest = build(seed)
    os.makedirs(outdir, exist_ok=True)
    for name, data in streams.items():
        with open(os.path.join(outdir, name), 'wb') as out:
            out.write(data)
    with open(os.path.join(outdir, 'manifest.json'), 'w') as out:
        json.dump(manifest, out, indent=1, allow_nan=False)
    return manifest


def read_back(outdir):
    """The records the streams of OUTDIR give, in manifest order (main stream first)."""
    with open(os.path.join(outdir, 'manifest.json')) as f:
        manifest = json.load(f)
    entries = []
    for stream in manifest['streams']:
        with open(os.path.join(outdir, stream), 'rb') as f:
            data = f.read()
        entries += [(stream, e) for e in read_stream(data)]
    return manifest, entries


def compare(outdir):
    manifest, entries = read_back(outdir)
    by_place = {(r['stream'], r['offset']): r for r in manifest['records']}
    if len(entries) != len(by_place):
        return 'the streams hold %d records, the manifest %d' % (len(entries), len(by_place))
    for stream, entry in entries:
        listed = dict(by_place.get((stream, entry['offset']), {}))
        for key in ('name', 'stream', 'length'):
            listed.pop(key, None)
        if json.loads(json.dumps(entry)) != listed:
            return 'record at %s+%d differs' % (stream, entry['offset'])
    return None


def main(argv):
    if len(argv) >= 2 and argv[0] == 'swaptable':
        with open(argv[1], 'w') as out:
            json.dump(swap_table(), out, indent=1)
        return 0
    if len(argv) >= 2 and argv[0] == 'read':
        problem = compare(argv[1])
        if problem:
            print(problem, file=sys.stderr)
            return 1
        return 0
    seed = 1
    args = list(argv)
    if '--seed' in args:
        at = args.index('--seed')
        seed = int(args[at + 1])
        del args[at:at + 2]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    write(args[0], seed)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
