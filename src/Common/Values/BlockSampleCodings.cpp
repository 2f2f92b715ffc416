/*
 * Decodes single samples of a stored block and encodes two of the delta codings in place.
 * DecodeBlockSample checks the request and then branches by storage (plain bytes or segments) and
 * by kind (fixed width or delta). Fixed-width samples are addressed directly, while a delta sample
 * needs the codes before it, so the delta decoders replay from sample 0 or resume from the
 * caller's cursor. Running values are kept as uint32_t, where overflow wraps, and become signed on
 * output. The encoders work from the same previous value the decoders will hold, so both sides
 * must change together.
 */
#include "Common/Values/BlockSampleCodings.h"

#include <cstring>

#include "Common/Bytes/CompactFloat.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPValue.h"

namespace Client {

namespace {

using Common::TPBigMemBlock;

// Entries 0-127 of the companding table; entry 255 - i is the negative of entry i.
constexpr int32_t kCompandingHalf[128] = {
    0,     8,     12,    20,    24,    32,    40,    48,    56,    64,    72,    80,    92,    100,   112,   124,
    132,   144,   156,   172,   184,   200,   212,   228,   244,   260,   280,   296,   316,   336,   356,   376,
    400,   424,   448,   476,   500,   532,   560,   592,   624,   656,   692,   728,   768,   808,   848,   892,
    936,   984,   1036,  1088,  1140,  1196,  1256,  1320,  1384,  1452,  1524,  1596,  1672,  1752,  1836,  1924,
    2016,  2112,  2212,  2316,  2428,  2540,  2660,  2784,  2916,  3052,  3192,  3340,  3496,  3656,  3828,  4004,
    4188,  4380,  4584,  4792,  5012,  5240,  5480,  5732,  5992,  6268,  6552,  6852,  7164,  7488,  7828,  8184,
    8552,  8940,  9348,  9768,  10212, 10672, 11156, 11660, 12184, 12736, 13308, 13908, 14536, 15188, 15872, 16588,
    17332, 18112, 18928, 19776, 20668, 21596, 22564, 23576, 24636, 25740, 26896, 28100, 29360, 30676, 32052, 33488,
};

constexpr int kNibbleBits = 4;
constexpr int kByteDeltaAbsolute = 0x80;    // coding 3: a two-byte absolute value follows
constexpr int kByteDeltaNegative = 0x40;    // coding 3: 0x40-0x7F add b - 128
// The 15-bit absolute value is in two's complement: above 0x3FFF it is negative, and subtracting
// 0x8000 yields it. The range is -16384 to 16383, before the doubling at output.
constexpr uint32_t kByteDeltaHighHalf = 0x3FFF;
constexpr uint32_t kByteDeltaWrap = 0x8000;

// Moves the field's top bit to bit 31 and shifts back arithmetically, so that this bit fills the
// upper ones: the 7-bit 0x7F becomes -1, 0x3F stays 63. `bits` must be 1 to 32.
int32_t SignExtend(uint32_t value, int bits) { return static_cast<int32_t>(value << (32 - bits)) >> (32 - bits); }

// The first element of the deltas of a segmented delta coding, and how
// sample k (k >= 1) finds its delta: at element k + kDeltaShift.
struct TPSegmentedDelta {
  // One less than the number of elements the start value occupies: in coding 10 its four bytes
  // fill the 2-byte elements 0 and 1, so sample 1 finds its delta at element 2.
  int deltaShift;
  int elementSize;
};

// Coding 14 has one-byte elements, so its four-byte start value fills elements 0-3 and the delta
// of sample 1 is element 1 + 3 = 4. In coding 18 start value and deltas are equally wide, hence no
// shift.
TPSegmentedDelta SegmentedDelta(uint8_t coding) {
  switch (coding) {
    case 10:
    case 15:
    case 16:
    case 17:
      return {1, coding == 15 ? 12 : coding == 17 ? 20 : 2};
    case 14:
      return {3, 1};
    default:  // 18
      return {0, 24};
  }
}

// ---- Codings 3, 4, 5: variable-length codes in a plain block ----

// The running state of a plain delta coding: the position after the last
// decoded sample and its value and delta (as the cursor keeps them).
struct TPDeltaState {
  // All three fields start at 0, so the first code of a block applies to a value and delta of 0,
  // just as EncodeNibbleDeltaArray assumes.
  uint64_t position = 0;
  uint32_t value = 0;
  uint32_t delta = 0;
};

// Coding 3: one step from `state`; false when the data end inside the code.
bool StepByteDelta(const uint8_t* data, uint64_t size, TPDeltaState& state) {
  if (state.position >= size) return false;
  const uint32_t b = data[state.position++];
  if (b >= kByteDeltaAbsolute) {
    if (state.position >= size) return false;
    // The high part comes first: 0xFF 0xFE gives 0x7FFE, which the next line turns into -2, and
    // the caller sees -4 after doubling.
    uint32_t absolute = ((b & 0x7F) << 8) | data[state.position++];
    if (absolute > kByteDeltaHighHalf) absolute -= kByteDeltaWrap;
    state.value = absolute;
  } else if (b >= kByteDeltaNegative) {
    // The unsigned difference wraps, so adding it lowers the value by 1 to 64: b = 0x7F subtracts
    // 1.
    state.value += b - 128;
  } else {
    state.value += b;
  }
  return true;
}

// `count` nibbles from nibble `position`, most significant first.
uint32_t ReadNibbles(const uint8_t* data, uint64_t position, int count) {
  // The caller has already checked that all `count` nibbles exist. Even positions are the high
  // half of a byte, odd ones the low half.
  uint32_t bits = 0;
  for (int i = 0; i < count; ++i, ++position) {
    const uint8_t byte = data[position >> 1];
    bits = (bits << kNibbleBits) | ((position & 1) ? byte & 0x0F : byte >> 4);
  }
  return bits;
}

// One code of coding 4 (`wide` false: coding 5) from `state`; false when the
// data end inside the code.
bool StepNibbleDelta(const uint8_t* data, uint64_t size, bool wide, TPDeltaState& state) {
  const uint64_t nibbles = size * 2;
  if (state.position >= nibbles) return false;
  const uint32_t first = ReadNibbles(data, state.position, 1);
  int length = 0;   // nibbles
  int selector = 0;  // 0 first-order, 1 second-order, 2 absolute
  // The leading bits pick length and selector together. Coding 4 leaves payloads of 6, 10, 14 or
  // 18 bits; coding 5 leaves 7, 10 or 14.
  if (wide) {
    static constexpr int kLengths[4] = {2, 3, 4, 5};
    static constexpr int kSelectors[4] = {0, 1, 1, 2};
    length = kLengths[first >> 2];
    selector = kSelectors[first >> 2];
  } else if ((first & 0x8) == 0) {
    length = 2;
  } else {
    length = (first & 0x4) ? 4 : 3;
    selector = (first & 0x4) ? 2 : 1;
  }
  // The whole code must be present before it is read, as ReadNibbles does not check the size.
  if (state.position + static_cast<uint64_t>(length) > nibbles) return false;
  const uint32_t code = ReadNibbles(data, state.position, length);
  state.position += static_cast<uint64_t>(length);
  // The payload is what the selector leaves: 2 selector bits in coding 4,
  // 1 or 2 in coding 5.
  const int payloadBits = length * kNibbleBits - (wide || selector != 0 ? 2 : 1);
  // Masks off the selector bits and widens the rest with its sign. In coding 5 the nibbles 8, 6, 4
  // form 0x864: selector 1 with ten payload bits 0x064, so the delta grows by 100.
  const auto payload = static_cast<uint32_t>(SignExtend(code & ((1u << payloadBits) - 1), payloadBits));
  if (selector == 0)
    state.delta = payload;
  else if (selector == 1)
    state.delta += payload;
  else
    state.delta = payload - state.value;
  // An absolute code takes this path too: its delta was set to payload minus value, so the sum is
  // the payload and a following second-order code finds the right delta to build on.
  state.value += state.delta;
  return true;
}

bool StepPlainDelta(const TPBlockSamples& samples, TPDeltaState& state) {
  if (samples.coding == 3) return StepByteDelta(samples.plain, samples.plainBytes, state);
  return StepNibbleDelta(samples.plain, samples.plainBytes, samples.coding == 4, state);
}

bool DecodePlainDelta(const TPBlockSamples& samples, uint32_t n, SPBlockReadCursor* cursor, TPDecodedSample& out) {
  TPDeltaState state;
  uint32_t next = 0;
  // A cursor already at n leaves the loop nothing to do, and its stored value is returned. One
  // beyond n cannot be stepped back, so decoding restarts at sample 0.
  if (cursor && cursor->index != kNoSample && cursor->index <= n) {
    state = {cursor->position, cursor->value, cursor->delta};
    next = cursor->index + 1;
  }
  for (uint64_t i = next; i <= n; ++i)
    if (!StepPlainDelta(samples, state)) return false;
  // Reached only when every step succeeded; after a failure the cursor still describes its earlier
  // sample.
  if (cursor) *cursor = {n, state.position, state.value, state.delta};
  // Coding 3 is doubled only here, because the following deltas apply to the undoubled value kept
  // in the cursor.
  out.raw = static_cast<int32_t>(samples.coding == 3 ? state.value * 2 : state.value);
  return true;
}

// ---- Codings 10, 14-18: start value and fixed-width deltas in segments ----

bool StartValue(const TPBigMemBlock& block, uint8_t coding, uint32_t& value) {
  // Codings 15 and 18 start with a 24-bit value, the others with 32 bits. The length check comes
  // first so that a block too short for its start value is refused.
  if (coding == 15 || coding == 18) {
    if (block.Length(0) < 3) return false;
    value = static_cast<uint32_t>(block.Get24Bit(0));
    return true;
  }
  if (block.Length(0) < 4) return false;
  value = LoadAt<uint32_t>(block.Segment(0));
  return true;
}

// Deltas are returned sign-extended in a uint32_t, so adding them wraps to the right sum: an 8-bit
// -1 becomes 0xFFFFFFFF.
bool SegmentedDeltaAt(const TPBigMemBlock& block, uint8_t coding, uint64_t element, uint32_t& delta) {
  switch (coding) {
    case 10: {
      uint16_t code = 0;
      if (!ReadSegmentElement(block, element, code)) return false;
      delta = HalfDeltaValue(code);
      return true;
    }
    case 14: {
      int8_t small = 0;
      if (!ReadSegmentElement(block, element, small)) return false;
      delta = static_cast<uint32_t>(small);
      return true;
    }
    case 16: {
      int16_t half = 0;
      if (!ReadSegmentElement(block, element, half)) return false;
      delta = static_cast<uint32_t>(half);
      return true;
    }
    default:
      break;
  }
  // The packed readers give 0 for bytes beyond the data.
  const int bits = SegmentedDelta(coding).elementSize;
  const int32_t packed = bits == 12 ? block.Get12Bit(element) : bits == 20 ? block.Get20Bit(element)
                                                                           : block.Get24Bit(element);
  delta = static_cast<uint32_t>(packed);
  return true;
}

bool DecodeSegmentedDelta(const TPBlockSamples& samples, uint32_t n, SPBlockReadCursor* cursor,
                          TPDecodedSample& out) {
  const TPBigMemBlock& block = *samples.segmented;
  const int shift = SegmentedDelta(samples.coding).deltaShift;
  uint32_t value = 0;
  uint32_t next = 0;
  if (cursor && cursor->index != kNoSample && cursor->index <= n) {
    value = cursor->value;
    next = cursor->index + 1;
  } else {
    if (!StartValue(block, samples.coding, value)) return false;
    // The start value is sample 0 itself, so the first delta to add is that of sample 1; for n = 0
    // the loop does not run.
    next = 1;
  }
  for (uint64_t k = next; k <= n; ++k) {
    uint32_t delta = 0;
    if (!SegmentedDeltaAt(block, samples.coding, k + static_cast<uint64_t>(shift), delta)) return false;
    value += delta;
  }
  // The position names the element of the next delta, but resuming above uses only index and
  // value. The delta field has no meaning for these codings and stays 0.
  if (cursor) *cursor = {n, uint64_t{n} + 1 + static_cast<uint64_t>(shift), value, 0};
  out.raw = static_cast<int32_t>(value);
  return true;
}

// ---- Fixed-width codings ----

bool DecodePlainFixed(const TPBlockSamples& samples, uint32_t n, TPDecodedSample& out) {
  const uint32_t width = PlainSampleWidth(samples.coding);
  // Computed in 64 bits, since n times a width of up to 12 can exceed 32 bits and would then slip
  // past the size check.
  const uint64_t offset = uint64_t{n} * width;
  if (offset + width > samples.plainBytes) return false;
  const uint8_t* at = samples.plain + offset;
  switch (samples.coding) {
    case 1:
      out.raw = LoadAt<int16_t>(at);
      return true;
    case 2:
      out.raw = CompandedValue(*at);
      return true;
    case 6:
      out.raw = LoadAt<int16_t>(at);
      // The cast through int32_t carries the sign along: a stored 0xFFFF becomes the tick
      // 0xFFFFFFFF.
      out.tick = static_cast<uint32_t>(static_cast<int32_t>(LoadAt<int16_t>(at + 2)));
      return true;
    case 8:
      out.value = Float24ToFloat(at);
      return true;
    case 9:
      out.value = LoadAt<float>(at);
      out.timeNs = LoadAt<int64_t>(at + 4);
      return true;
    default:  // 11
      out.value = LoadAt<float>(at);
      out.tick = LoadAt<uint32_t>(at + 4);
      return true;
  }
}

bool DecodeSegmentedFixed(const TPBlockSamples& samples, uint32_t n, TPDecodedSample& out) {
  // The type of the destination selects the four-byte element read, and ReadSegmentElement does
  // the bounds check.
  if (samples.coding == 7) return ReadSegmentElement(*samples.segmented, n, out.value);
  return ReadSegmentElement(*samples.segmented, n, out.raw);  // 12
}

// ---- Encoders ----

// Writes codes of whole nibbles, most significant first, into a byte array.
class TPNibbleWriter {
 public:
  explicit TPNibbleWriter(uint8_t* out) : out_(out) {}
  void Put(uint32_t code, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      const auto nibble = static_cast<uint8_t>((code >> (i * kNibbleBits)) & 0x0F);
      // The first half of a byte is assigned, not merged, because the buffer may still hold old
      // input there; only the second half is ORed in.
      if (position_ & 1)
        out_[position_ >> 1] = static_cast<uint8_t>(out_[position_ >> 1] | nibble);
      else
        out_[position_ >> 1] = static_cast<uint8_t>(nibble << kNibbleBits);
      ++position_;
    }
  }
  // Bytes used; a pending half byte counts as a whole one.
  uint32_t Bytes() const { return static_cast<uint32_t>((position_ + 1) >> 1); }

 private:
  uint8_t* out_;
  uint64_t position_ = 0;
};

// The range flags are only ever added, so after a whole array they tell whether any input was
// limited on either side.
int32_t Clamp(int32_t value, int32_t limit, uint64_t& rangeState) {
  if (value > limit) {
    rangeState |= TPValueState::Overrange;
    return limit;
  }
  if (value < -limit) {
    rangeState |= TPValueState::Underrange;
    return -limit;
  }
  return value;
}

// The first value must seed both extremes. With the initial zeros alone, the values 5 and 7 would
// report a minimum of 0.
void Fold(TPEncodedRange& range, int32_t value, bool first) {
  if (first || value < range.minimum) range.minimum = value;
  if (first || value > range.maximum) range.maximum = value;
  range.sum += value;
  range.last = value;
}

}  // namespace

// The upper codes mirror the lower ones: 127 gives 33488, 128 gives -33488, and both 0 and 255
// give 0.
int32_t CompandedValue(uint8_t code) { return code < 128 ? kCompandingHalf[code] : -kCompandingHalf[255 - code]; }

// A new coding number has to be entered in these predicates and in the switches as well: the
// decoders' last branches take whatever remains as coding 11, 12 or 18.
bool IsValidBlockCoding(uint8_t coding) { return coding >= 1 && coding <= 18 && coding != 13; }

bool IsSegmentedCoding(uint8_t coding) { return coding == 7 || coding == 10 || coding == 12 || (coding >= 14 && coding <= 18); }

bool IsFloatCoding(uint8_t coding) { return coding == 7 || coding == 8 || coding == 9 || coding == 11; }

bool IsDeltaCoding(uint8_t coding) { return (coding >= 3 && coding <= 5) || coding == 10 || (coding >= 14 && coding <= 18); }

uint32_t PlainSampleWidth(uint8_t coding) {
  switch (coding) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 6:
      return 4;
    case 8:
      return 3;
    case 9:
      return 12;
    case 11:
      return 8;
    default:
      return 0;
  }
}

// For the delta codings the element count is `count` plus the deltaShift of SegmentedDelta, and
// the two must agree. Five samples in coding 14 need 8 one-byte elements: 4 for the start value
// and 4 deltas.
TPSegmentLayout BlockSegmentLayout(uint8_t coding, uint32_t count) {
  const uint64_t n = count;
  switch (coding) {
    case 7:
    case 12:
      return {n, 0, 4};
    case 10:
    case 16:
      return {n + 1, 0, 2};
    case 14:
      return {n + 3, 0, 1};
    case 15:
      return {n + 1, 1, 12};
    case 17:
      return {n + 1, 2, 20};
    case 18:
      return {n, 1, 24};
    default:
      return {};
  }
}

bool DecodeBlockSample(const TPBlockSamples& samples, uint32_t n, SPBlockReadCursor* cursor, TPDecodedSample& out) {
  if (n >= samples.count || !IsValidBlockCoding(samples.coding)) return false;
  // Clears the result first, so fields that a coding does not carry read as 0.
  out = {};
  if (IsSegmentedCoding(samples.coding)) {
    if (!samples.segmented) return false;
    const bool decoded = IsDeltaCoding(samples.coding) ? DecodeSegmentedDelta(samples, n, cursor, out)
                                                       : DecodeSegmentedFixed(samples, n, out);
    // Fixed-width samples do not depend on each other, so only the index is kept in the cursor.
    if (decoded && cursor && !IsDeltaCoding(samples.coding)) cursor->index = n;
    return decoded;
  }
  if (!samples.plain) return false;
  if (IsDeltaCoding(samples.coding)) return DecodePlainDelta(samples, n, cursor, out);
  if (!DecodePlainFixed(samples, n, out)) return false;
  if (cursor) cursor->index = n;
  return true;
}

uint16_t HalfDeltaCode(uint32_t difference) {
  uint16_t code = 0;
  Fixed16ToHalf(&code, static_cast<int32_t>(difference));
  return code;
}

uint32_t HalfDeltaValue(uint16_t code) { return static_cast<uint32_t>(HalfToFixed16(code)); }

// Picks the shortest code that fits. The values 10, 150, 5000 become 0x0A (delta 10), 0x882
// (second-order 130) and 0xD388 (absolute): 9 nibbles, so 5 bytes.
TPEncodedRange EncodeNibbleDeltaArray(int32_t* values, uint32_t count) {
  constexpr int32_t kFirstOrderMin = -64;
  constexpr int32_t kFirstOrderMax = 63;
  constexpr int32_t kSecondOrderMin = -512;
  constexpr int32_t kSecondOrderMax = 511;
  TPEncodedRange range;
  // The codes never overtake the values still to be read: value i starts at
  // byte 4i, its code ends at byte 2i + 2 at the latest.
  TPNibbleWriter writer(reinterpret_cast<uint8_t*>(values));
  int32_t previous = 0;
  int32_t previousDelta = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The value must be read before its code is put: at i = 0 the code lands on the value's own
    // bytes. The limit of 8191 keeps each value within the 14-bit absolute payload.
    const int32_t value = Clamp(LoadAt<int32_t>(reinterpret_cast<const uint8_t*>(values + i)), kNibbleDeltaLimit,
                                range.rangeState);
    const int32_t delta = value - previous;
    const int32_t secondOrder = delta - previousDelta;
    if (delta >= kFirstOrderMin && delta <= kFirstOrderMax)
      writer.Put(static_cast<uint32_t>(delta) & 0x7F, 2);                   // 0 + 7 bits
    else if (secondOrder >= kSecondOrderMin && secondOrder <= kSecondOrderMax)
      writer.Put(0x800 | (static_cast<uint32_t>(secondOrder) & 0x3FF), 3);  // 10 + 10 bits
    else
      writer.Put(0xC000 | (static_cast<uint32_t>(value) & 0x3FFF), 4);      // 11 + 14 bits
    // Updated after every code form, as the decoder also does, or the next second-order code would
    // refer to a different delta.
    previous = value;
    previousDelta = delta;
    Fold(range, value, i == 0);
  }
  range.bytes = writer.Bytes();
  return range;
}

TPEncodedRange EncodeHalfFloatDeltaArray(int32_t* values, uint32_t count) {
  TPEncodedRange range;
  // Without this exit there would be no start value to read, and count - 1 would wrap below.
  if (count == 0) return range;
  auto* bytes = reinterpret_cast<uint8_t*>(values);
  const int32_t start = Clamp(values[0], kHalfDeltaLimit, range.rangeState);
  std::memcpy(bytes, &start, sizeof(start));
  Fold(range, start, true);
  // Differences, their decoding and the running value wrap in 32 bits: the
  // extreme difference 0xFFE00000 is coded as -0x200000 and still lands on
  // the right value.
  auto reconstructed = static_cast<uint32_t>(start);
  for (uint32_t k = 1; k < count; ++k) {
    const int32_t value = Clamp(values[k], kHalfDeltaLimit, range.rangeState);
    // Taking the difference to the reconstructed value, not to the previous input, lets each code
    // make up for the rounding of the one before, so errors do not add up.
    const uint16_t code = HalfDeltaCode(static_cast<uint32_t>(value) - reconstructed);
    reconstructed += HalfDeltaValue(code);
    std::memcpy(bytes + 4 + 2 * (k - 1), &code, sizeof(code));
    const auto current = static_cast<int32_t>(reconstructed);
    if (value > range.maximum) range.maximum = current;
    if (value < range.minimum) range.minimum = current;
    range.sum += current;
    range.last = current;
  }
  // Five values take 4 + 2 * 4 = 12 bytes.
  range.bytes = 4 + 2 * (count - 1);
  return range;
}

}  // namespace Client
