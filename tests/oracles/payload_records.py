#!/usr/bin/env python3
"""Payload records of blocks, spectra, characteristics, counters and markers,
and device complex-value records (docs/payload-records.md).

Generators (pseudo-random content from SEED) print "record HEX", then what a
reader must find; parsers take a record as hex on stdin and print the fields
and what the record holds.

  payload_records.py block CODING SEED COUNT [VERSION]
  payload_records.py parse-block
  payload_records.py boolblock CODING SEED COUNT [VERSION]
  payload_records.py parse-boolblock
  payload_records.py spectrum CODING SEED COUNT [VERSION]
  payload_records.py parse-spectrum
  payload_records.py characteristic SEED [EXTRA]
  payload_records.py parse-characteristic
  payload_records.py counter SEED DATA EXTRA [VERSION]
  payload_records.py marker VERSION LAYOUT ENCODING SEED
  payload_records.py parse-marker ENCODING
  payload_records.py device KIND COMPRESSION SEED COUNT

Output lines:
  field NAME VALUE            integers in decimal, floats as the hex of their binary32 bits
  sample N VALUEBITS TIME     a block sample: value as binary32 bits; TIME is the offset in ns
                              from the owner's time, or "at NS" for an own absolute time
  raw N RAW                   the raw integer of a sample of an integer coding, or of a device record
  transition N STATE MARK TIME   a block-bool transition, TIME as for samples
  line N MAGNITUDE PHASE FREQUENCY  a spectrum line (decimal floats, phase in degrees)
  text NAME HEX               a marker text as the hex of its UTF-8 bytes
  group ID                    a marker's user group

For other scripts: read_marker() reads a marker record as a reader holds it
(Marker, whose line() is the one-token form value_records.py prints) and
refuses what the reader refuses; marker_record() writes one from its fields.
"""
import binascii
import cp1252
import math
import random
import struct
import sys

FIXED_SHIFT = 16

COMPANDING_HALF = [
    0, 8, 12, 20, 24, 32, 40, 48, 56, 64, 72, 80, 92, 100, 112, 124, 132, 144, 156, 172, 184,
    200, 212, 228, 244, 260, 280, 296, 316, 336, 356, 376, 400, 424, 448, 476, 500, 532, 560,
    592, 624, 656, 692, 728, 768, 808, 848, 892, 936, 984, 1036, 1088, 1140, 1196, 1256, 1320,
    1384, 1452, 1524, 1596, 1672, 1752, 1836, 1924, 2016, 2112, 2212, 2316, 2428, 2540, 2660,
    2784, 2916, 3052, 3192, 3340, 3496, 3656, 3828, 4004, 4188, 4380, 4584, 4792, 5012, 5240,
    5480, 5732, 5992, 6268, 6552, 6852, 7164, 7488, 7828, 8184, 8552, 8940, 9348, 9768, 10212,
    10672, 11156, 11660, 12184, 12736, 13308, 13908, 14536, 15188, 15872, 16588, 17332, 18112,
    18928, 19776, 20668, 21596, 22564, 23576, 24636, 25740, 26896, 28100, 29360, 30676, 32052,
    33488]


def companded(code):
    return COMPANDING_HALF[code] if code < 128 else -COMPANDING_HALF[255 - code]


def f32(value):
    """The binary32 nearest to a double, as a float."""
    return struct.unpack('<f', struct.pack('<f', value))[0]


def f32_bits(value):
    return struct.unpack('<I', struct.pack('<f', value))[0]


def bits_f32(bits):
    return struct.unpack('<f', struct.pack('<I', bits))[0]


def signed(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def wrap32(value):
    return signed(value, 32)


def float24(data):
    """The float of a 24-bit float: mantissa in bytes 0-1, sign and exponent in byte 2."""
    mantissa = data[0] | (data[1] << 8)
    exponent = data[2] & 0x7F
    sign = -1.0 if data[2] & 0x80 else 1.0
    if exponent == 127:
        return sign * math.inf if mantissa == 0 else math.nan
    if exponent == 0:
        return sign * mantissa * 2.0 ** -78
    return sign * (1 + mantissa / 65536.0) * 2.0 ** (exponent - 63)


def half_fixed(code):
    """The half float's value x 65,536 truncated, modulo 2^32 as int32."""
    value = struct.unpack('<e', struct.pack('<H', code))[0]
    return wrap32(int(value * 65536))


def interval_offset(units, interval):
    return (units * interval) >> FIXED_SHIFT


class Nibbles:
    """4-bit units, each byte high nibble first; codes most significant bit first."""

    def __init__(self, data=b''):
        self.data = data
        self.position = 0
        self.units = []

    def put(self, code, nibbles):
        for i in reversed(range(nibbles)):
            self.units.append((code >> (4 * i)) & 0xF)

    def bytes(self):
        units = self.units + [0] * (len(self.units) % 2)
        return bytes((units[i] << 4) | units[i + 1] for i in range(0, len(units), 2))

    def get(self, nibbles):
        code = 0
        for _ in range(nibbles):
            byte = self.data[self.position >> 1]
            code = (code << 4) | (byte & 0xF if self.position & 1 else byte >> 4)
            self.position += 1
        return code


# ---- Block sample codings: encoders of generated samples ----

def encode_byte_delta(rng, values):
    """Coding 3 of 15-bit values; raw samples are twice the values."""
    out = bytearray()
    previous = 0
    for value in values:
        delta = value - previous
        if 0 <= delta <= 0x3F and rng.random() < 0.8:
            out.append(delta)
        elif -64 <= delta < 0 and rng.random() < 0.8:
            out.append(delta + 128)
        else:
            stored = value & 0x7FFF
            out += bytes([0x80 | (stored >> 8), stored & 0xFF])
        previous = value
    return bytes(out)


# (first bits, selector length, payload bits, kind): kind 0 first order, 1 second order, 2 absolute
NIBBLE_FORMS = {
    4: [(0b00, 2, 6, 0), (0b01, 2, 10, 1), (0b10, 2, 14, 1), (0b11, 2, 18, 2)],
    5: [(0b0, 1, 7, 0), (0b10, 2, 10, 1), (0b11, 2, 14, 2)],
}


def fits(value, bits):
    return -(1 << (bits - 1)) <= value < (1 << (bits - 1))


def encode_nibble_delta(rng, coding, values):
    writer = Nibbles()
    previous = 0
    difference = 0
    for value in values:
        delta = value - previous
        choices = []
        for first, selector, bits, kind in NIBBLE_FORMS[coding]:
            payload = (delta, delta - difference, value)[kind]
            if fits(payload, bits):
                choices.append((first, selector, bits, payload))
        first, selector, bits, payload = rng.choice(choices)
        writer.put((first << bits) | (payload & ((1 << bits) - 1)), (selector + bits) // 4)
        previous, difference = value, delta
    return writer.bytes()


def random_values(rng, count, low, high, step):
    """A walk inside low..high with steps up to `step` and now and then a jump."""
    values = []
    value = rng.randint(low, high)
    for _ in range(count):
        if rng.random() < 0.1:
            value = rng.randint(low, high)
        else:
            value = min(high, max(low, value + rng.randint(-step, step)))
        values.append(value)
    return values


def pack_bits(elements, bits):
    """Little-endian packing of `bits`-bit elements (two's complement)."""
    out = bytearray()
    pending = pending_bits = 0
    for element in elements:
        pending |= (element & ((1 << bits) - 1)) << pending_bits
        pending_bits += bits
        while pending_bits >= 8:
            out.append(pending & 0xFF)
            pending >>= 8
            pending_bits -= 8
    if pending_bits:
        out.append(pending)
    return bytes(out)


def unpack_bits(data, i, bits):
    """Element i of `bits`-bit little-endian packed elements, signed."""
    first = i * bits
    chunk = int.from_bytes(data[first // 8:(first + bits + 7) // 8 + 1], 'little')
    return signed(chunk >> (first % 8), bits)


DELTA_WIDTHS = {14: 8, 15: 12, 16: 16, 17: 20, 18: 24}


def generate_block_data(rng, coding, count):
    """Sample data of a coding and the samples: (raw or float, tick or None, own time or None)."""
    if coding == 1:
        raws = [rng.randint(-32768, 32767) for _ in range(count)]
        return struct.pack(f'<{count}h', *raws), [(r, None, None) for r in raws]
    if coding == 2:
        codes = [rng.randint(0, 255) for _ in range(count)]
        return bytes(codes), [(companded(c), None, None) for c in codes]
    if coding == 3:
        values = random_values(rng, count, -16384, 16383, 90)
        return encode_byte_delta(rng, values), [(2 * v, None, None) for v in values]
    if coding in (4, 5):
        limit = 131071 if coding == 4 else 8191
        values = random_values(rng, count, -limit, limit, 3000)
        return encode_nibble_delta(rng, coding, values), [(v, None, None) for v in values]
    if coding == 6:
        ticks = sorted(rng.sample(range(0, 32768), count))
        raws = [rng.randint(-32768, 32767) for _ in range(count)]
        data = b''.join(struct.pack('<hH', r, t) for r, t in zip(raws, ticks))
        return data, [(r, t, None) for r, t in zip(raws, ticks)]
    if coding in (7, 9, 11):
        floats = [f32(rng.uniform(-1e6, 1e6)) for _ in range(count)]
        if coding == 7:
            return struct.pack(f'<{count}f', *floats), [(f, None, None) for f in floats]
        if coding == 9:
            times = sorted(rng.randint(10 ** 17, 2 * 10 ** 17) for _ in range(count))
            data = b''.join(struct.pack('<fq', f, t) for f, t in zip(floats, times))
            return data, [(f, None, t) for f, t in zip(floats, times)]
        ticks = sorted(rng.sample(range(0, 1 << 20), count))
        data = b''.join(struct.pack('<fI', f, t) for f, t in zip(floats, ticks))
        return data, [(f, t, None) for f, t in zip(floats, ticks)]
    if coding == 8:
        patterns = [bytes([rng.randint(0, 255), rng.randint(0, 255), rng.randint(0, 255) & 0x80 | rng.randint(40, 90)])
                    for _ in range(count)]
        return b''.join(patterns), [(f32(float24(p)), None, None) for p in patterns]
    if coding == 10:
        start = rng.randint(-2 ** 31, 2 ** 31 - 1)
        codes = [rng.choice([rng.randint(0, 0x7BFF), rng.randint(0x8000, 0xFBFF), rng.randint(0, 0x3FFF)])
                 for _ in range(count - 1)]
        raws = [start]
        for code in codes:
            raws.append(wrap32(raws[-1] + half_fixed(code)))
        return struct.pack('<i', start) + struct.pack(f'<{len(codes)}H', *codes), [(r, None, None) for r in raws]
    if coding == 12:
        raws = [rng.randint(-2 ** 31, 2 ** 31 - 1) for _ in range(count)]
        return struct.pack(f'<{count}i', *raws), [(r, None, None) for r in raws]
    width = DELTA_WIDTHS[coding]
    start = rng.randint(-2 ** 23, 2 ** 23 - 1) if coding in (15, 18) else rng.randint(-2 ** 31, 2 ** 31 - 1)
    deltas = [rng.randint(-(1 << (width - 1)), (1 << (width - 1)) - 1) for _ in range(count - 1)]
    raws = [start]
    for delta in deltas:
        raws.append(wrap32(raws[-1] + delta))
    if coding == 14:
        data = struct.pack('<i', start) + struct.pack(f'<{len(deltas)}b', *deltas)
    elif coding == 16:
        data = struct.pack('<i', start) + struct.pack(f'<{len(deltas)}h', *deltas)
    elif coding == 15:
        # Elements 0-1 hold the 24-bit start value.
        data = pack_bits([start & 0xFFF, (start >> 12) & 0xFFF] + deltas, 12)
    elif coding == 17:
        # The start value fills the first four bytes of elements 0-1.
        data = pack_bits([start & 0xFFFFF, (start >> 20) & 0xFFF] + deltas, 20)
    else:
        data = pack_bits([start] + deltas, 24)
    return data, [(r, None, None) for r in raws]


SEGMENTED = {7: (0, 4), 10: (1, 2), 12: (0, 4), 14: (3, 1), 15: (1, 12), 16: (1, 2), 17: (1, 20), 18: (0, 24)}


def segmented_bytes(coding, count):
    extra, size = SEGMENTED[coding]
    elements = count + extra
    return elements * size if size <= 8 else (elements * size + 7) // 8


# ---- Block sample codings: decoders of stored data ----

def decode_block_data(coding, count, data):
    """The samples of stored data as generate_block_data gives them (none of an invalid coding)."""
    samples = []
    if count == 0 or coding not in range(1, 19) or coding == 13:
        return samples
    if coding in (1, 2, 6, 8, 9, 11, 7, 12):
        width = {1: 2, 2: 1, 6: 4, 8: 3, 9: 12, 11: 8, 7: 4, 12: 4}[coding]
        for n in range(count):
            at = data[n * width:(n + 1) * width]
            if coding == 1:
                samples.append((struct.unpack('<h', at)[0], None, None))
            elif coding == 2:
                samples.append((companded(at[0]), None, None))
            elif coding == 6:
                raw, tick = struct.unpack('<hH', at)
                samples.append((raw, tick, None))
            elif coding == 8:
                samples.append((f32(float24(at)), None, None))
            elif coding == 9:
                value, time = struct.unpack('<fq', at)
                samples.append((value, None, time))
            elif coding == 11:
                value, tick = struct.unpack('<fI', at)
                samples.append((value, tick, None))
            elif coding == 7:
                samples.append((struct.unpack('<f', at)[0], None, None))
            else:
                samples.append((struct.unpack('<i', at)[0], None, None))
        return samples
    if coding == 3:
        value, position = 0, 0
        for _ in range(count):
            b = data[position]
            position += 1
            if b >= 0x80:
                value = ((b & 0x7F) << 8) | data[position]
                position += 1
                if value > 0x3FFF:
                    value -= 0x8000
            elif b >= 0x40:
                value += b - 128
            else:
                value += b
            samples.append((2 * value, None, None))
        return samples
    if coding in (4, 5):
        reader = Nibbles(data)
        value = difference = 0
        for _ in range(count):
            first = reader.get(1)
            reader.position -= 1
            for form_first, selector, bits, kind in NIBBLE_FORMS[coding]:
                if first >> (4 - selector) == form_first:
                    break
            payload = signed(reader.get((selector + bits) // 4), bits)
            if kind == 0:
                difference = payload
            elif kind == 1:
                difference += payload
            else:
                difference = payload - value
            value += difference
            samples.append((value, None, None))
        return samples
    if coding == 10:
        raw = struct.unpack('<i', data[:4])[0]
        samples.append((raw, None, None))
        for k in range(1, count):
            code = struct.unpack('<H', data[2 + 2 * k:4 + 2 * k])[0]
            raw = wrap32(raw + half_fixed(code))
            samples.append((raw, None, None))
        return samples
    width = DELTA_WIDTHS[coding]
    if coding == 14:
        raw, first, step = struct.unpack('<i', data[:4])[0], 4, 8
    elif coding == 16:
        raw, first, step = struct.unpack('<i', data[:4])[0], 2, 16
    elif coding == 15:
        raw, first, step = unpack_bits(data, 0, 24), 2, 12
    elif coding == 17:
        raw, first, step = struct.unpack('<i', data[:4])[0], 2, 20
    else:
        raw, first, step = unpack_bits(data, 0, 24), 1, 24
    samples.append((raw, None, None))
    for k in range(1, count):
        raw = wrap32(raw + unpack_bits(data, first + k - 1, step))
        samples.append((raw, None, None))
    return samples


FLOAT_CODINGS = (7, 8, 9, 11)


def print_samples(coding, samples, interval, scale, offset):
    for n, (number, tick, own) in enumerate(samples):
        value = number if coding in FLOAT_CODINGS else f32(number * scale + offset)
        if own is not None:
            time = f'at {own}'
        else:
            time = str(interval_offset(tick if tick is not None else n, interval))
        print(f'sample {n} {f32_bits(value):08x} {time}')
        if coding not in FLOAT_CODINGS:
            print(f'raw {n} {number}')


BLOCK_FLOATS = ('scale', 'offset', 'min', 'max', 'mean', 'last', 'actual')


def block_record(coding, flags, count, trigger, duration, interval, floats, raw_min, raw_max, data, version,
                 mode, device_word):
    interval_field = struct.pack('<I', interval >> FIXED_SHIFT) if version == 0 else struct.pack('<q', interval)
    body = (struct.pack('<BBHIIiq', version, coding, flags, len(data), count, trigger, duration) + interval_field +
            struct.pack('<7f', *floats) + struct.pack('<ii', raw_min, raw_max) + data)
    if version >= 2:
        body += struct.pack('<BI', mode, device_word)
    return struct.pack('<I', 4 + len(body)) + body


def block(coding, seed, count, version=2):
    rng = random.Random(seed)
    data, samples = generate_block_data(rng, coding, count)
    interval = rng.randint(1, 10 ** 6) << FIXED_SHIFT if version == 0 else rng.randint(1, 10 ** 12)
    scale = f32(rng.uniform(-2, 2)) if coding not in FLOAT_CODINGS else 1.0
    offset = f32(rng.uniform(-10, 10)) if coding not in FLOAT_CODINGS else 0.0
    floats = [scale, offset] + [f32(rng.uniform(-100, 100)) for _ in range(5)]
    duration = interval_offset(count, interval)
    record = block_record(coding, rng.randint(0, 3), count, rng.randint(-1, count), duration, interval, floats,
                          -32768, 32767, data, version, rng.randint(0, 3), rng.randint(0, 2 ** 32 - 1))
    print(f'record {record.hex()}')
    print(f'field interval {interval}')
    print(f'field version {min(version, 2)}')
    print_samples(coding, samples, interval, scale, offset)


def parse_block(record):
    size, version, coding, flags, sample_bytes, count, trigger, duration = struct.unpack_from('<IBBHIIiq', record)
    at = 28
    if version == 0:
        interval = struct.unpack_from('<I', record, at)[0] << FIXED_SHIFT
        at += 4
    else:
        interval = struct.unpack_from('<q', record, at)[0]
        at += 8
    floats = struct.unpack_from('<7f', record, at)
    raw_min, raw_max = struct.unpack_from('<ii', record, at + 28)
    at += 36
    data = record[at:at + sample_bytes]
    at += sample_bytes
    mode, device_word = struct.unpack_from('<BI', record, at) if version >= 2 else (0, 0)
    fields = [('size', size), ('version', version), ('coding', coding), ('flags', flags),
              ('samplebytes', sample_bytes), ('count', count), ('trigger', trigger), ('duration', duration),
              ('interval', interval)]
    fields += [(name, f'{f32_bits(value):08x}') for name, value in zip(BLOCK_FLOATS, floats)]
    fields += [('rawmin', raw_min), ('rawmax', raw_max), ('mode', mode), ('deviceword', device_word)]
    for name, value in fields:
        print(f'field {name} {value}')
    print_samples(coding, decode_block_data(coding, count, data), interval, floats[0], floats[1])


# ---- Block-bool records ----

def generate_transitions(rng, coding, count):
    """Transition data and the transitions: (mark, tick sum or own time)."""
    if coding == 1:
        times = sorted(rng.randint(10 ** 17, 2 * 10 ** 17) for _ in range(count))
        return struct.pack(f'<{count}q', *times), [(0, t) for t in times]
    out = bytearray()
    transitions = []
    ticks = 0
    for n in range(count):
        difference = rng.choice([rng.randint(0, 0x7F), rng.randint(0, 0x3FFF), rng.randint(0, 0x3FFFFFFF)])
        if coding == 2:
            if n == 0:
                transitions.append((0, 0))
                continue
            if difference <= 0x7F and rng.random() < 0.7:
                out.append(0x80 | difference)
            elif difference <= 0x3FFF and rng.random() < 0.7:
                out += struct.pack('>H', 0x4000 | difference)
            else:
                out += struct.pack('>I', difference)
            ticks += difference
            transitions.append((0, ticks))
            continue
        if n == 0:
            difference = 0
        mark = rng.randint(0, 1)
        if difference <= 0x3FFF and rng.random() < 0.7:
            out += struct.pack('<H', (difference << 2) | mark)
        else:
            out += struct.pack('<I', (difference << 2) | 2 | mark)
        ticks += difference
        transitions.append((mark, ticks))
    return bytes(out), transitions


def decode_transitions(coding, count, data):
    if coding == 1:
        return [(0, t) for t in struct.unpack(f'<{count}q', data[:8 * count])]
    transitions = []
    position = ticks = 0
    for n in range(count):
        mark = 0
        if coding == 2:
            if n > 0:
                first = data[position]
                if first >= 0x80:
                    difference, position = first & 0x7F, position + 1
                elif first >= 0x40:
                    difference, position = struct.unpack_from('>H', data, position)[0] & 0x3FFF, position + 2
                else:
                    difference, position = struct.unpack_from('>I', data, position)[0] & 0x3FFFFFFF, position + 4
                ticks += difference
        else:
            word = struct.unpack_from('<H', data, position)[0]
            if word & 2:
                word = struct.unpack_from('<I', data, position)[0]
                position += 4
            else:
                position += 2
            ticks += word >> 2
            mark = word & 1
        transitions.append((mark, ticks))
    return transitions


def print_transitions(coding, transitions, start, tick):
    for n, (mark, ticks) in enumerate(transitions):
        state = start if n % 2 == 0 else 1 - start
        time = f'at {ticks}' if coding == 1 else str(interval_offset(ticks, tick))
        print(f'transition {n} {state} {mark} {time}')


def bool_record(version, coding, flags, count, duration, tick, states, mean, data, device_word, device_time):
    body = struct.pack('<BBHIIqq4Bf', version, coding, flags, len(data), count, duration, tick, *states, mean) + data
    if version >= 1:
        body += struct.pack('<Iq', device_word, device_time)
    return struct.pack('<I', 4 + len(body)) + body


def boolblock(coding, seed, count, version=1):
    rng = random.Random(seed)
    data, transitions = generate_transitions(rng, coding, count)
    tick = rng.randint(1, 10 ** 9)
    start = rng.randint(0, 1)
    last = start if count % 2 == 1 else 1 - start
    ticks = transitions[-1][1] if coding != 1 else 0
    duration = interval_offset(ticks + 1, tick)
    record = bool_record(version, coding, rng.randint(0, 0xFFFF), count, duration, tick,
                         (0, 1, last, start), f32(rng.random()), data, rng.randint(0, 2 ** 32 - 1),
                         rng.randint(0, 2 ** 62))
    print(f'record {record.hex()}')
    print(f'field tick {tick}')
    print(f'field duration {duration}')
    print_transitions(coding, transitions, start, tick)


def parse_boolblock(record):
    (size, version, coding, flags, sample_bytes, count, duration, tick, minimum, maximum, last, start,
     mean) = struct.unpack_from('<IBBHIIqq4Bf', record)
    data = record[40:40 + sample_bytes]
    device_word, device_time = struct.unpack_from('<Iq', record, 40 + sample_bytes) if version >= 1 else (0, 0)
    for name, value in [('size', size), ('version', version), ('coding', coding), ('flags', flags),
                        ('samplebytes', sample_bytes), ('count', count), ('duration', duration), ('tick', tick),
                        ('min', minimum), ('max', maximum), ('last', last), ('start', start),
                        ('mean', f'{f32_bits(mean):08x}'), ('deviceword', device_word),
                        ('devicetime', device_time)]:
        print(f'field {name} {value}')
    print_transitions(coding, decode_transitions(coding, count, data), start, tick)


# ---- Spectrum records ----

# coding: (plain width or 0, elements per line, element size), element sizes in bytes or bits (24)
LINE_LAYOUTS = {1: (2, 0, 0), 2: (1, 0, 0), 4: (3, 0, 0), 5: (4, 0, 0), 7: (6, 0, 0),
                3: (0, 1, 4), 9: (0, 1, 4), 14: (0, 1, 4), 15: (0, 1, 4), 6: (0, 2, 4), 10: (0, 2, 4),
                16: (0, 2, 4), 8: (0, 3, 4), 11: (0, 1, 2), 12: (0, 1, 2), 17: (0, 1, 2), 13: (0, 2, 2),
                18: (0, 1, 24), 19: (0, 1, 24), 20: (0, 2, 24)}
DEGREES = 57.29577951308232


def normalize(angle):
    while angle > math.pi:
        angle -= 2 * math.pi
    while angle < -math.pi:
        angle += 2 * math.pi
    return angle


def half_float(code):
    return struct.unpack('<e', struct.pack('<H', code))[0]


def decode_line(coding, data, n, scale, offset, phase_scale, phase_offset):
    """(magnitude or None, phase in degrees or None, stored frequency or None) of line n."""
    plain, per_line, size = LINE_LAYOUTS[coding]
    if plain:
        at = data[n * plain:(n + 1) * plain]
    else:
        first = n * per_line

    def element(i, fmt):
        return struct.unpack_from(fmt, data, i * struct.calcsize(fmt))[0]

    def int24(i):
        return signed(int.from_bytes(data[3 * i:3 * i + 3], 'little'), 24)

    def raw_phase(raw):
        return (normalize(raw * phase_scale) + phase_offset) * DEGREES

    def code_phase(code):
        return phase_offset * DEGREES + code * 180.0 / 32768.0

    def pair(re, im):
        return math.sqrt(re * re + im * im), math.atan2(im, re) * DEGREES

    if coding == 1:
        return struct.unpack('<h', at)[0] * scale + offset, None, None
    if coding == 2:
        return companded(at[0]) * scale + offset, None, None
    if coding == 4:
        return float24(at), None, None
    if coding == 5:
        re, im = struct.unpack('<hh', at)
        return pair(re * scale + offset, im * scale + offset) + (None,)
    if coding == 7:
        return pair(float24(at[:3]), float24(at[3:])) + (None,)
    if coding == 3:
        return element(first, '<f'), None, None
    if coding == 9:
        return None, (normalize(element(first, '<f')) + phase_offset) * DEGREES, None
    if coding in (6, 8):
        magnitude, phase = pair(element(first, '<f'), element(first + 1, '<f'))
        return magnitude, phase, element(first + 2, '<f') if coding == 8 else None
    if coding == 10:
        return element(first, '<f'), (normalize(element(first + 1, '<f')) + phase_offset) * DEGREES, None
    if coding == 11:
        return half_fixed(element(first, '<H')) * scale, None, None
    if coding == 12:
        return None, code_phase(element(first, '<h')), None
    if coding == 13:
        return half_fixed(element(first, '<H')) * scale, code_phase(element(first + 1, '<h')), None
    if coding == 14:
        return element(first, '<i') * scale + offset, None, None
    if coding == 15:
        return None, raw_phase(element(first, '<i')), None
    if coding == 16:
        return element(first, '<i') * scale + offset, raw_phase(element(first + 1, '<i')), None
    if coding == 17:
        return element(first, '<H') * scale + offset, None, None
    if coding == 18:
        return int24(first) * scale + offset, None, None
    if coding == 19:
        return None, raw_phase(int24(first)), None
    return int24(first) * scale + offset, raw_phase(int24(first + 1)), None


def print_lines(coding, data, count, floats):
    scale, offset, start, step, phase_offset, phase_scale = floats
    for n in range(count):
        magnitude, phase, frequency = decode_line(coding, data, n, scale, offset, phase_scale, phase_offset)
        if frequency is None:
            frequency = start + n * step
        print(f'line {n} {0.0 if magnitude is None else magnitude!r} {0.0 if phase is None else phase!r} '
              f'{frequency!r}')


PHASE_LIMIT = 12.0  # radians; angles stay below 4 pi, where one reduction step is exact


def random_line_data(rng, coding, count, phase_scale):
    plain, per_line, size = LINE_LAYOUTS[coding]
    if plain:
        if coding in (4, 7):
            return bytes(b for _ in range(count * plain // 3)
                         for b in (rng.randint(0, 255), rng.randint(0, 255), rng.randint(0, 255) & 0x80 | 60))
        return bytes(rng.randint(0, 255) for _ in range(count * plain))
    elements = count * per_line
    if coding in (3, 6, 8, 9, 10):
        return struct.pack(f'<{elements}f', *(f32(rng.uniform(-10, 10)) for _ in range(elements)))
    if coding in (11, 13):
        codes = [rng.randint(0, 0x7BFF) | (0x8000 if rng.random() < 0.3 else 0) for _ in range(elements)]
        if coding == 13:
            codes[1::2] = [rng.randint(0, 0xFFFF) for _ in range(count)]
        return struct.pack(f'<{elements}H', *codes)
    if size == 2:
        return bytes(rng.randint(0, 255) for _ in range(2 * elements))
    # Integer elements of 32 or 24 bits; phases (codings 15 and 19, the second of 16 and 20) stay small.
    bits = 32 if size == 4 else 24
    phase_raw = int(PHASE_LIMIT / phase_scale)
    values = []
    for i in range(elements):
        is_phase = coding in (15, 19) or (coding in (16, 20) and i % 2 == 1)
        limit = min(phase_raw, (1 << (bits - 1)) - 1) if is_phase else (1 << (bits - 1)) - 1
        values.append(rng.randint(-limit, limit))
    return pack_bits(values, bits)


def spectrum_record(version, coding, flags, count, micro_hertz, speed_int, scale, offset, actual, data, start, step,
                    speed, device_word, start_time, end_time, phase_offset, phase_scale):
    body = struct.pack('<BBHIIIifff', version, coding, flags, len(data), count, micro_hertz, speed_int, scale, offset,
                       actual) + data
    if version >= 1:
        body += struct.pack('<f', start)
    if version >= 2:
        body += struct.pack('<ffI', step, speed, device_word)
    if version >= 3:
        body += struct.pack('<qq', start_time, end_time)
    if version >= 4:
        body += struct.pack('<f', phase_offset)
    if version >= 6:
        body += struct.pack('<f', phase_scale)
    return struct.pack('<I', 4 + len(body)) + body


def spectrum(coding, seed, count, version=6):
    rng = random.Random(seed)
    scale, offset = f32(rng.uniform(-3, 3)), f32(rng.uniform(-5, 5))
    start = f32(rng.uniform(0, 100)) if version >= 1 else 0.0
    micro_hertz = rng.randint(1, 10 ** 7)
    step = f32(rng.uniform(0.01, 10)) if version >= 2 else f32(micro_hertz * 0.000001)
    phase_offset = f32(rng.uniform(-1, 1)) if version >= 4 else 0.0
    phase_scale = f32(rng.uniform(0.0001, 0.01)) if version >= 6 else 1.0
    data = random_line_data(rng, coding, count, phase_scale)
    flags = rng.randint(0, 0xFFFF)
    record = spectrum_record(version, coding, flags, count, micro_hertz, rng.randint(0, 5000), scale, offset,
                             f32(rng.uniform(0, 50)), data, start, step, f32(rng.uniform(0, 5000)),
                             rng.randint(0, 2 ** 32 - 1), rng.randint(0, 2 ** 62), rng.randint(0, 2 ** 62),
                             phase_offset, phase_scale)
    print(f'record {record.hex()}')
    print_lines(coding, data, count, (scale, offset, start, step, phase_offset, phase_scale))


def parse_spectrum(record):
    (size, version, coding, flags, sample_bytes, count, micro_hertz, speed_int, scale, offset,
     actual) = struct.unpack_from('<IBBHIIIifff', record)
    data = record[36:36 + sample_bytes]
    start, step, speed, device_word, start_time, end_time, phase_offset, phase_scale = struct.unpack_from(
        '<fffIqqff', record, 36 + sample_bytes)
    for name, value in [('size', size), ('version', version), ('coding', coding), ('flags', flags),
                        ('samplebytes', sample_bytes), ('count', count), ('microhertz', micro_hertz),
                        ('speedint', speed_int), ('scale', f'{f32_bits(scale):08x}'),
                        ('offset', f'{f32_bits(offset):08x}'), ('actual', f'{f32_bits(actual):08x}'),
                        ('start', f'{f32_bits(start):08x}'), ('step', f'{f32_bits(step):08x}'),
                        ('speed', f'{f32_bits(speed):08x}'), ('deviceword', device_word),
                        ('starttime', start_time), ('endtime', end_time),
                        ('phaseoffset', f'{f32_bits(phase_offset):08x}'),
                        ('phasescale', f'{f32_bits(phase_scale):08x}')]:
        print(f'field {name} {value}')
    print_lines(coding, data, count, (scale, offset, start, step, phase_offset, phase_scale))


# ---- Characteristic and counter records ----

def characteristic(seed, extra=0):
    rng = random.Random(seed)
    flags, value, code = rng.randint(0, 0xFFFF), rng.uniform(-1e9, 1e9), rng.randint(-2 ** 31, 2 ** 31 - 1)
    times = [rng.randint(-2 ** 63, 2 ** 63 - 1) for _ in range(3)]
    body = struct.pack('<BHdi3q', 1, flags, value, code, *times) + bytes(extra)
    print(f'record {(struct.pack("<I", 4 + len(body)) + body).hex()}')
    for name, number in [('flags', flags), ('code', code), ('time1', times[0]), ('time2', times[1]),
                         ('time3', times[2])]:
        print(f'field {name} {number}')
    print(f'field value {struct.pack("<d", value).hex()}')


def parse_characteristic(record):
    size, version, flags, value, code, t1, t2, t3 = struct.unpack_from('<IBHdi3q', record)
    for name, number in [('size', size), ('version', version), ('flags', flags), ('code', code), ('time1', t1),
                         ('time2', t2), ('time3', t3)]:
        print(f'field {name} {number}')
    print(f'field value {struct.pack("<d", value).hex()}')


def counter(seed, data_bytes, extra, version=1):
    rng = random.Random(seed)
    value = rng.randint(-2 ** 63, 2 ** 63 - 1)
    block = bytes(rng.randint(0, 255) for _ in range(16))
    header_byte, word = rng.randint(0, 255), rng.randint(0, 2 ** 32 - 1)
    quad2, quad3 = rng.randint(0, 2 ** 64 - 1), rng.randint(0, 2 ** 64 - 1)
    data = bytes(rng.randint(0, 255) for _ in range(data_bytes))
    body = (struct.pack('<Bq', version, value) + block + struct.pack('<BIIQQ', header_byte, len(data), word, quad2,
                                                                       quad3) + data + bytes(extra))
    print(f'record {(struct.pack("<I", 4 + len(body)) + body).hex()}')
    for name, number in [('counter', value), ('headerbyte', header_byte), ('samplebytes', len(data)),
                         ('headerword', word), ('quad2', quad2), ('quad3', quad3)]:
        print(f'field {name} {number}')
    print(f'field block {block.hex()}')
    print(f'field data {data.hex()}')


# ---- Marker records ----

LAYOUT_FIELDS = [('FixedPos', 'B'), ('Border', 'B'), ('BorderWidth', 'i'), ('BorderColor', 'I'),
                 ('AttachToData', 'i'), ('Left', 'd'), ('UpperPos', 'd'), ('Width', 'i'), ('Height', 'i'),
                 ('Anchors', 'i'), ('Transparent', 'B'), ('TextTransparent', 'B'), ('BGAuto', 'B'),
                 ('BGColor', 'I'), ('TextHAlign', 'i'), ('TextVAlign', 'i'), ('InfoFontAuto', 'B'),
                 ('TextFontAuto', 'B'), ('InfoFont', 'text'), ('InfoFontSize', 'i'), ('InfoFontColor', 'I'),
                 ('InfoFontStyle', 'B'), ('TextFontStyle', 'B'), ('TextFont', 'text'), ('TextFontSize', 'i'),
                 ('TextFontColor', 'I'), ('LineType', 'i'), ('LineColor', 'I'), ('LineWidth', 'i'),
                 ('LineSymbol', 'i'), ('LineAnchor', 'i'), ('XReal', 'd'), ('YReal', 'd')]
TEXTS = ['', 'Stillstand', 'Lager \u00fcberhitzt \u20ac 5', 'Druck > 3 bar, \u00c4nderung']


def record_crc(body):
    """CRC-16 of M, the bytes from offset 2 to the record's end (docs/payload-records.md)."""
    return binascii.crc_hqx(body[:-2], 0x1D0F) ^ int.from_bytes(body[-2:], 'big')


def stored_text(text, encoding):
    """A text field: its byte count and bytes; in Windows-1252 characters it lacks become "?"."""
    data = text.encode('utf-8') if encoding == 'utf8' else text.encode('cp1252', errors='cp1252-table')
    return struct.pack('<I', len(data)) + data


def time_block(count, zone, daylight, flags):
    return struct.pack('<qbbBBBBh', count, zone, daylight, 0, flags, 0, 2, 0)


def marker_record(fields, encoding):
    """The record of a marker's fields, named as marker_fields() gives them (Time its 16
    bytes), written by the fields' version."""
    version = fields['Version']
    body = struct.pack('<iq', version, fields['ID']) + stored_text(fields['Info'], encoding)
    body += stored_text(fields['Text'], encoding) + fields['Time']
    if version >= 2:
        body += struct.pack('<BBiB', fields['Prio'], fields['TrendType'], fields['MarkerCode'], fields['HasLayout'])
        if fields['HasLayout']:
            for name, fmt in LAYOUT_FIELDS:
                value = fields[name]
                body += stored_text(value, encoding) if fmt == 'text' else struct.pack('<' + fmt, value)
    if version >= 3:
        groups = fields['Groups']
        body += struct.pack('<qI', fields['UserID'], len(groups)) + struct.pack(f'<{len(groups)}q', *groups)
    sized = struct.pack('<I', 6 + len(body)) + body
    return struct.pack('<H', record_crc(sized)) + sized


def marker(version, layout, encoding, seed):
    rng = random.Random(seed)
    fields = {'ID': rng.randint(-2 ** 63, 2 ** 63 - 1), 'Info': rng.choice(TEXTS), 'Text': rng.choice(TEXTS),
              'Count': rng.randint(0, 2 ** 62), 'Prio': rng.randint(0, 255), 'TrendType': rng.randint(0, 255),
              'MarkerCode': rng.randint(-2 ** 31, 2 ** 31 - 1), 'UserID': rng.randint(0, 2 ** 62)}
    groups = [rng.randint(-100, 100) for _ in range(rng.randint(0, 5))]
    groups += groups[:2]  # duplicates read as one
    shown = {'Prio': 0, 'TrendType': 1, 'MarkerCode': 550101, 'UserID': 0, 'HasLayout': 0}
    layout_values = {}
    if version >= 2:
        shown.update({k: fields[k] for k in ('Prio', 'TrendType', 'MarkerCode')})
        shown['HasLayout'] = layout
        if layout:
            for name, fmt in LAYOUT_FIELDS:
                if fmt == 'text':
                    value = rng.choice(['Arial', 'Courier New', 'Segoe \u00e9'])
                else:
                    value = {'B': lambda: rng.randint(0, 255), 'i': lambda: rng.randint(-2 ** 31, 2 ** 31 - 1),
                             'I': lambda: rng.randint(0, 2 ** 32 - 1), 'd': lambda: rng.uniform(-1e3, 1e3)}[fmt]()
                layout_values[name] = value
    if version >= 3:
        shown['UserID'] = fields['UserID']
    stored = dict(fields, Version=version, Time=time_block(fields['Count'], 6, 6, 0x80), HasLayout=layout,
                  Groups=groups, **layout_values)
    record = marker_record(stored, encoding)
    print(f'record {record.hex()}')
    print(f'field ID {fields["ID"]}')
    print(f'field Count {fields["Count"]}')
    for name, value in shown.items():
        print(f'field {name} {value}')
    print(f'text Info {fields["Info"].encode("utf-8").hex()}')
    print(f'text Text {fields["Text"].encode("utf-8").hex()}')
    print_layout(layout_values)
    for group in sorted(set(groups)) if version >= 3 else []:
        print(f'group {group}')


def print_layout(values):
    for name, fmt in LAYOUT_FIELDS:
        if name not in values:
            continue
        if fmt == 'text':
            print(f'text {name} {values[name].encode("utf-8").hex()}')
        elif fmt == 'd':
            print(f'field {name} {struct.pack("<d", values[name]).hex()}')
        else:
            print(f'field {name} {values[name]}')


class MarkerError(Exception):
    pass


class Reader:
    """Fields from position up to end; a field past end is a MarkerError."""

    def __init__(self, data, position, encoding, end=None):
        self.data, self.position, self.encoding = data, position, encoding
        self.end = len(data) if end is None else end

    def take(self, size):
        if self.position + size > self.end:
            raise MarkerError('field of %d bytes at %d runs past %d' % (size, self.position, self.end))
        piece = bytes(self.data[self.position:self.position + size])
        self.position += size
        return piece

    def get(self, fmt):
        return struct.unpack('<' + fmt, self.take(struct.calcsize('<' + fmt)))[0]

    def text(self):
        raw = self.take(self.get('I'))
        if self.encoding == 'utf8':
            try:
                return raw.decode('utf-8')
            except UnicodeDecodeError as why:
                raise MarkerError('text %s is no UTF-8: %s' % (raw.hex(), why))
        return ''.join(cp1252.decode_byte(b) for b in raw)


def marker_fields(reader):
    """The stored fields of a marker record in record order, from its version on:
    (name, value) pairs, texts as str, Time its 16 bytes, Groups a list."""
    version = reader.get('i')
    fields = [('Version', version), ('ID', reader.get('q')), ('Info', reader.text()), ('Text', reader.text()),
              ('Time', reader.take(16))]
    if version < 2:
        return fields
    fields += [('Prio', reader.get('B')), ('TrendType', reader.get('B')), ('MarkerCode', reader.get('i'))]
    has_layout = reader.get('B')
    fields.append(('HasLayout', has_layout))
    if has_layout:
        fields += [(name, reader.text() if fmt == 'text' else reader.get(fmt)) for name, fmt in LAYOUT_FIELDS]
    if version < 3:
        return fields
    fields.append(('UserID', reader.get('q')))
    fields.append(('Groups', [reader.get('q') for _ in range(reader.get('I'))]))
    return fields


def parse_marker(record, encoding):
    crc, size = struct.unpack_from('<HI', record)
    print('crc=' + ('ok' if record_crc(record[2:size]) == crc else 'bad'))
    print(f'field size {size}')
    fields = marker_fields(Reader(record, 6, encoding))
    layout = {}
    for name, value in fields:
        if name in LAYOUT_NAMES:
            layout[name] = value
            continue
        print_layout(layout)
        layout = {}
        if name in ('Info', 'Text'):
            print(f'text {name} {value.encode("utf-8").hex()}')
        elif name == 'Time':
            print(f'field Time {value.hex()}')
        elif name == 'Groups':
            for group in value:
                print(f'group {group}')
        else:
            print(f'field {name} {value}')
    print_layout(layout)


LAYOUT_NAMES = {name for name, _ in LAYOUT_FIELDS}
MARKER_DEFAULTS = [('Prio', 0), ('TrendType', 1), ('MarkerCode', 550101), ('HasLayout', 0), ('UserID', 0),
                   ('Groups', [])]
MARKER_VERSION = 3
MARKER_VERSION_LIMIT = 255


class Marker:
    """A marker as a reader holds it."""

    def __init__(self, fields):
        self.fields = dict(MARKER_DEFAULTS)
        self.fields.update(fields)
        self.fields['Version'] = min(self.fields['Version'], MARKER_VERSION)
        self.fields['Groups'] = sorted(set(self.fields['Groups']))

    def __eq__(self, other):
        return isinstance(other, Marker) and self.line() == other.line()

    def line(self):
        """One token: Version, ID, Info, Text, the 12 bytes of LastChange (without its display
        word), Prio, TrendType, MarkerCode, HasLayout, with HasLayout the layout fields in record
        order, UserID, then "g" and the groups joined by ";"; comma-separated, texts as "x" and
        the hex of their UTF-8, doubles as the hex of their 8 bytes, the other numbers decimal."""
        f = self.fields
        words = [str(f['Version']), str(f['ID']), 'x' + f['Info'].encode('utf-8').hex(),
                 'x' + f['Text'].encode('utf-8').hex(), f['Time'][:12].hex()]
        words += [str(f[name]) for name in ('Prio', 'TrendType', 'MarkerCode', 'HasLayout')]
        if f['HasLayout']:
            for name, fmt in LAYOUT_FIELDS:
                value = f[name]
                if fmt == 'text':
                    words.append('x' + value.encode('utf-8').hex())
                elif fmt == 'd':
                    words.append(struct.pack('<d', value).hex())
                else:
                    words.append(str(value))
        words.append(str(f['UserID']))
        words.append('g' + ';'.join(str(group) for group in f['Groups']))
        return ','.join(words)


def read_marker(data, start, end, utf8):
    """The marker record at start of data that ends by end: (Marker, its end); MarkerError when
    the reader refuses it, or (strictly, as this system writes them) when the fields of a
    record of version 0 to 3 do not end at its size."""
    head = Reader(data, start, None, end)
    crc, size = head.get('H'), head.get('I')
    if size < 6 or start + size > end:
        raise MarkerError('record size %d outside 6..%d' % (size, end - start))
    if record_crc(bytes(data[start + 2:start + size])) != crc:
        raise MarkerError('CRC-16 %04x does not match' % crc)
    reader = Reader(data, start + 6, 'utf8' if utf8 else 'cp1252', start + size)
    fields = marker_fields(reader)
    version = fields[0][1]
    if not 0 <= version <= MARKER_VERSION_LIMIT:
        raise MarkerError('record version %d outside 0..%d' % (version, MARKER_VERSION_LIMIT))
    if version <= MARKER_VERSION and reader.position != start + size:
        raise MarkerError('fields of version %d end at %d, the record at %d' %
                          (version, reader.position - start, size))
    return Marker(fields), start + size


# ---- Device records ----

def device_record(kind, compression, seed, count):
    """A complex-value record (little-endian) and what it holds: (record, fields, raw samples);
    with compression 3 a raw sample is the pair (raw, tick)."""
    rng = random.Random(seed)
    if compression == 0:
        raws = [rng.randint(-32768, 32767) for _ in range(count)]
        data, samples = struct.pack(f'<{count}h', *raws), raws
    elif compression == 1:
        codes = [rng.randint(0, 255) for _ in range(count)]
        data, samples = bytes(codes), [companded(c) for c in codes]
    elif compression == 2:
        values = random_values(rng, count, -16384, 16383, 90)
        data, samples = encode_byte_delta(rng, values), [2 * v for v in values]
    else:
        ticks = sorted(rng.sample(range(0, 30000), count))
        samples = [rng.randint(-32768, 32767) for _ in range(count)]
        data = b''.join(struct.pack('<hH', r, t) for r, t in zip(samples, ticks))
        samples = list(zip(samples, ticks))
    flags = rng.choice([0x00, 0x80, 0x20, 0xA0, 0x10, 0x90])
    interval = rng.randint(1, 100000)
    scale, offset = f32(rng.uniform(0.001, 2)), f32(rng.uniform(-5, 5))
    trigger, actual = rng.randint(0, 100), rng.randint(-32768, 32767)
    header = struct.pack('<HBBHHBBHIffh6x', 32 + len(data), kind, compression, 0, trigger, 0, flags, count, interval,
                         scale, offset, actual)
    fields = {'flags': flags, 'interval': interval, 'trigger': trigger, 'actual': actual,
              'scale': scale, 'offset': offset}
    return header + data, fields, samples


def device(kind, compression, seed, count):
    record, fields, samples = device_record(kind, compression, seed, count)
    print(f'record {record.hex()}')
    for name in ('flags', 'interval', 'trigger', 'actual'):
        print(f'field {name} {fields[name]}')
    print(f'field scale {f32_bits(fields["scale"]):08x}')
    print(f'field offset {f32_bits(fields["offset"]):08x}')
    for n, raw in enumerate(samples):
        print(f'raw {n} {raw[0] if compression == 3 else raw}')


def read_hex():
    return bytes.fromhex(sys.stdin.read().strip())


def main():
    command, args = sys.argv[1], sys.argv[2:]
    numbers = [int(a) for a in args if a.lstrip('-').isdigit()]
    if command == 'block':
        block(*numbers)
    elif command == 'parse-block':
        parse_block(read_hex())
    elif command == 'boolblock':
        boolblock(*numbers)
    elif command == 'parse-boolblock':
        parse_boolblock(read_hex())
    elif command == 'spectrum':
        spectrum(*numbers)
    elif command == 'parse-spectrum':
        parse_spectrum(read_hex())
    elif command == 'characteristic':
        characteristic(*numbers)
    elif command == 'parse-characteristic':
        parse_characteristic(read_hex())
    elif command == 'counter':
        counter(*numbers)
    elif command == 'marker':
        marker(int(args[0]), int(args[1]), args[2], int(args[3]))
    elif command == 'parse-marker':
        parse_marker(read_hex(), args[0])
    elif command == 'device':
        device(*numbers)
    else:
        sys.exit(f'unknown command {command}')


if __name__ == '__main__':
    main()
