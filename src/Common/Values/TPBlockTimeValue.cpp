/*
 * Keeps a block of samples in packed form and gives back single samples, extremes and statistics
 * as new values. The constructors take a device record, raw integers or tick and value pairs, pack
 * or store them, and set scale, limits and statistics; Read restores these fields from a stored
 * record. Sample access passes a view of the storage from Samples to DecodeBlockSample; integer
 * codings are then scaled by ToValue, float ones used as they are. Coding and SampleCount steer
 * the decoding, so they must be set before samples are read back. Times count from the owner
 * value, except in coding 9, whose samples carry their own.
 */
#include "Common/Values/TPBlockTimeValue.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"

namespace Client {

namespace {

constexpr const char* kInvalidRecord = "Invalid VeskComplexValue";
constexpr const char* kInvalidCompression = "Invalid VeskComplexValue Compression";
constexpr const char* kInvalidParameter = "Invalid Block Constructor Parameter";

// IsEqual compares the bytes up to and including RawMax; what the struct holds after that field
// does not count.
constexpr size_t kComparedBytes = offsetof(SPBlockTimeValue, RawMax) + sizeof(int32_t);
static_assert(kComparedBytes == 76, "the compared fields have no padding");

// The fixed puts in Write add up to this, from the leading 32-bit zero to DeviceWord.
// GetStreamSize relies on it, so both change together.
constexpr int64_t kRecordFixedBytes = 77;  // record size without the sample data
constexpr int kFixedPointShift = 16;        // sample intervals are 48.16 fixed point
constexpr int64_t kUnitsPerNs = int64_t{1} << kFixedPointShift;
constexpr int64_t kNsPerUs = 1000;
// Recoding divides raw values by about 4, and this factor, about 4.0004, makes up for it in the
// scale: 8191 in the new range stands for 32767 in the old one.
constexpr double kRecodeScale = 32767.0 / 8191.0;
constexpr float kFloatSearchStart = 3.4e38f;
constexpr size_t kRawBlockHead = 16;  // a stored raw device block holds its record 16 bytes in
// Indexed by the record's compression, so a value above 3 has to be rejected before the lookup.
constexpr uint8_t kCodingOfCompression[4] = {1, 2, 3, 6};
// Leaves room for the fixed bytes, so that the length of the whole record still fits 32 bits.
constexpr uint32_t kMaxPlainBytes = UINT32_MAX - kRecordFixedBytes;

// units x interval / 65536 ns, the interval in 1/65536 ns (arithmetic shift).
int64_t IntervalNs(__int128 units, int64_t interval) {
  return SaturateToInt64((units * interval) >> kFixedPointShift);
}

// Whether a device record describes a block this class can build: samples,
// an interval, a known compression whose data fit the count and, for the
// byte delta code, data that hold every sample.
bool IsUsableBlockRecord(const TPDeviceRecord& header) {
  if (header.count == 0 || header.interval == 0 || !header.DataFitsCompression()) return false;
  // For the other compressions the data length follows exactly from the count, so the length check
  // above is proof enough. Compression 2 uses one or two bytes per sample, and only decoding the
  // last sample shows that all of them are there.
  if (header.compression != 2) return true;
  TPBlockSamples samples;
  samples.coding = 3;
  samples.count = header.count;
  samples.plain = header.data;
  samples.plainBytes = header.dataBytes;
  TPDecodedSample sample;
  return DecodeBlockSample(samples, header.count - 1u, nullptr, sample);
}

// Folds `count` floats that lie `stride` bytes apart into minimum, maximum,
// last and mean (double sum).
TPBlockStatistics FloatStatistics(const uint8_t* bytes, uint32_t count, size_t stride) {
  // The count must not be 0, as the mean divides by it; both callers reject empty input first. A
  // NaN loses each comparison and so leaves the extremes alone, but it carries through to the mean
  // and, as the final sample, to last.
  TPBlockStatistics result{kFloatSearchStart, -kFloatSearchStart, 0, 0};
  double sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const float value = LoadAt<float>(bytes + i * stride);
    result.minimum = std::min(result.minimum, value);
    result.maximum = std::max(result.maximum, value);
    sum += value;
    result.last = value;
  }
  result.mean = static_cast<float>(sum / count);
  return result;
}

}  // namespace

// ---- Device records ----

bool TPDeviceRecord::Parse(const uint8_t* record, size_t length) {
  if (!record || length < kHeaderSize) return false;
  // The record states its own size, which may be smaller than the buffer but not larger, and not
  // smaller than the header, or dataBytes would wrap below.
  size = LoadAt<uint16_t>(record);
  if (size < kHeaderSize || size > length) return false;
  kind = record[2];
  compression = record[3];
  triggerOrSpeed = LoadAt<uint16_t>(record + 6);
  flags = record[9];
  count = LoadAt<uint16_t>(record + 10);
  interval = LoadAt<uint32_t>(record + 12);
  scale = LoadAt<float>(record + 16);
  offset = LoadAt<float>(record + 20);
  rawActual = LoadAt<int16_t>(record + 24);
  // Points into the caller's buffer, so the parsed header is usable only as long as that buffer
  // lives.
  data = record + kHeaderSize;
  dataBytes = size - static_cast<uint32_t>(kHeaderSize);
  return true;
}

bool TPDeviceRecord::DataFitsCompression() const {
  const uint32_t n = count;
  switch (compression) {
    case 0:
      return dataBytes == 2 * n;
    case 1:
      return dataBytes == n;
    case 2:
      // The byte delta code takes one or two bytes per sample, so 10 samples need 10 to 20 bytes.
      // This is a range only; IsUsableBlockRecord does the exact check.
      return dataBytes >= n && dataBytes <= 2 * n;
    case 3:
      return dataBytes == 4 * n;
    default:
      return false;
  }
}

// ---- Construction, copy, storage ----

TPBlockTimeValue& TPBlockTimeValue::operator=(const TPBlockTimeValue& other) {
  samples_ = other.samples_;  // first: a failed copy leaves this block as it was
  SPBlockTimeValue::operator=(other);
  return *this;
}

bool TPBlockTimeValue::SetSegmentedSamples(const void* bytes, uint32_t count) {
  // The layout depends on the member Coding, so callers set it before they get here.
  const TPSegmentLayout layout = BlockSegmentLayout(Coding, count);
  return samples_.SetSegmented(layout.elements, layout.elementSize, layout.extraBytes, bytes);
}

// A view without ownership: its pointers lead into samples_ and must not be used after the storage
// is freed or replaced.
TPBlockSamples TPBlockTimeValue::Samples() const {
  TPBlockSamples samples;
  samples.coding = Coding;
  samples.count = SampleCount;
  samples.plain = samples_.Plain();
  samples.plainBytes = samples_.PlainBytes();
  samples.segmented = samples_.Segmented();
  return samples;
}

TPBlockTimeValue::TPBlockTimeValue(const uint8_t* record, size_t length, bool recode) {
  TPDeviceRecord header;
  if (!header.Parse(record, length) || (header.kind != 5 && header.kind != 6)) throw EPayloadError(kInvalidRecord);
  // Has to come before the usability check, which would also refuse an unknown compression but
  // report it with the general record message.
  if (header.compression > 3) throw EPayloadError(kInvalidCompression);
  if (!IsUsableBlockRecord(header)) throw EPayloadError(kInvalidRecord);

  Coding = kCodingOfCompression[header.compression];
  // The sense is turned around: the record marks blocks that are continued, the block marks those
  // that are not.
  Flags = static_cast<uint16_t>(((header.flags & TPDeviceRecord::FlagContinued) ? 0 : FlagNotContinued) |
                                (Coding == 6 ? FlagTimedSamples : 0));
  SampleBytes = header.dataBytes;
  SampleCount = header.count;
  // A trigger position of 0 in the record means none and is kept as -1.
  TriggerIndex = header.triggerOrSpeed == 0 ? -1 : header.triggerOrSpeed;
  // The record gives the interval in nanoseconds or, without the flag, in microseconds. 20 us
  // become 20 * 65536 * 1000 = 1310720000; even the largest 32-bit interval stays within 64 bits.
  SampleInterval = int64_t{header.interval} * kUnitsPerNs *
                   ((header.flags & TPDeviceRecord::FlagIntervalNs) ? 1 : kNsPerUs);
  // Coding 6 lasts to its last tick (read unsigned) plus one interval.
  const int64_t intervals = Coding == 6 ? LoadAt<uint16_t>(header.data + header.dataBytes - 2) + 1 : header.count;
  Duration = IntervalNs(intervals, SampleInterval);
  Scale = header.scale;
  Offset = header.offset;

  if (recode && Coding == 1) {
    // Set before encoding, because EncodeNibbleDeltas derives the statistics from Scale and
    // Offset.
    Scale = NarrowToFloat(Scale * kRecodeScale);
    std::vector<int32_t> values(header.count);
    for (uint32_t i = 0; i < header.count; ++i) {
      const int32_t h = LoadAt<int16_t>(header.data + 2 * i);
      // Divides by 4 to the nearest integer, halves toward zero. The different addends make the
      // result symmetric under the arithmetic shift: 100 gives 101 >> 2 = 25 and -100 gives -98 >>
      // 2 = -25.
      values[i] = h >= 0 ? (h + 1) >> 2 : (h + 2) >> 2;
    }
    EncodeNibbleDeltas(header.count, values.data());
    // Follows the encoding, which sets ActualValue to the maximum. It uses the record's own scale,
    // since rawActual was not divided by 4.
    ActualValue = NarrowToFloat(static_cast<double>(header.rawActual) * header.scale + header.offset);
    if ((header.flags & TPDeviceRecord::FlagMagnitude) && ActualValue < 0) ActualValue = -ActualValue;
    return;
  }
  // The limits of the 16-bit range; SampleState compares raw samples with them to tell which ones
  // are out of range.
  RawMin = INT16_MIN;
  RawMax = INT16_MAX;
  if (!samples_.SetPlain(header.data, header.dataBytes)) throw std::bad_alloc();
  // Decodes the samples just stored, so it needs the storage, coding, count, scale and offset to
  // be in place.
  DeviceStatistics(header.count);
  ActualValue = ToValue(header.rawActual);
}

// Statistics of a device block: the range statistics up to the second last
// sample, then the last sample folded in.
void TPBlockTimeValue::DeviceStatistics(uint32_t count) {
  // GetRangeStatistics leaves its last sample out of the extremes and the mean, so it is folded in
  // here. If three samples have a mean of 2 and the last is 6, the mean becomes (3 * 2 + 6) / 4 =
  // 3. With one sample the range is empty, its start values lose against the sample, and the mean
  // is the sample itself.
  const TPBlockStatistics range = GetRangeStatistics(nullptr, count - 1, 0);
  MinValue = std::min(range.minimum, range.last);
  MaxValue = std::max(range.maximum, range.last);
  MeanValue = NarrowToFloat((static_cast<double>(count - 1) * range.mean + range.last) / count);
  LastValue = range.last;
}

TPBlockTimeValue::TPBlockTimeValue(uint8_t coding, uint8_t mode, const float* actualValue, uint32_t deviceWord,
                                   int32_t triggerIndex, uint32_t count, int64_t interval, float scale, float offset,
                                   int32_t* raw) {
  if ((coding != 7 && coding != 10) || count == 0 || interval <= 0 || !raw) throw EPayloadError(kInvalidParameter);
  const TPSegmentLayout layout = BlockSegmentLayout(coding, count);
  // Refuses a sample count whose segments would exceed the largest big memory block, before any
  // field is set.
  if (Common::TPBigMemBlock::DataSize(layout.elements, layout.elementSize) > Common::kBigMemMaxBytes)
    throw EPayloadError(kInvalidParameter);

  Mode = mode;
  Flags = mode == 3 ? FlagNotContinued : 0;
  DeviceWord = deviceWord;
  TriggerIndex = triggerIndex;
  SampleInterval = interval;
  Scale = scale;
  Offset = offset;
  // The encoder reads SampleInterval, Scale and Offset from the members, which is why they are
  // assigned before this branch.
  if (coding == 10) {
    EncodeHalfFloatDeltas(count, raw);
  } else {
    Coding = 7;
    SampleCount = count;
    Duration = IntervalNs(count, interval);
    // For float codings the integer limit fields hold the bit patterns of floats, and SampleState
    // casts them back. Reading them as integers would give meaningless limits.
    RawMin = std::bit_cast<int32_t>(-FLT_MAX);
    RawMax = std::bit_cast<int32_t>(FLT_MAX);
    // Converts in place: the caller's integers are overwritten by the floats of the same size, and
    // the array does not hold the raw values afterwards.
    for (uint32_t i = 0; i < count; ++i) {
      const float value = NarrowToFloat(static_cast<double>(raw[i]) * scale + offset);
      std::memcpy(raw + i, &value, sizeof(value));
    }
    SetFloatSamples(reinterpret_cast<float*>(raw), count);
  }
  // Comes last, because both branches preset ActualValue with the maximum.
  if (actualValue) ActualValue = *actualValue;
}

// Float samples of coding 7: scale 1 and offset 0, their statistics, and the segments.
void TPBlockTimeValue::SetFloatSamples(float* values, uint32_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(values);
  // The values were already scaled by the caller, so neutral factors replace the ones set before;
  // otherwise the scale would count twice.
  Scale = 1.0f;
  Offset = 0;
  const TPBlockStatistics statistics = FloatStatistics(bytes, count, sizeof(float));
  MinValue = statistics.minimum;
  MaxValue = statistics.maximum;
  MeanValue = statistics.mean;
  LastValue = statistics.last;
  ActualValue = MaxValue;
  SampleBytes = 4 * count;
  if (!SetSegmentedSamples(bytes, count)) throw std::bad_alloc();
}

TPBlockTimeValue::TPBlockTimeValue(const float* actualValue, uint32_t deviceWord, uint32_t count, int64_t interval,
                                   int64_t duration, float scale, float offset, int32_t* pairs) {
  constexpr uint32_t kPairBytes = 8;
  // The limit is 4294967218 / 8 = 536870902 pairs. It also keeps the 32-bit product for
  // SampleBytes from wrapping.
  if (count == 0 || interval <= 0 || !pairs || count > kMaxPlainBytes / kPairBytes)
    throw EPayloadError(kInvalidParameter);
  Coding = 11;
  Flags = FlagTimedSamples;
  DeviceWord = deviceWord;
  SampleCount = count;
  SampleInterval = interval;
  RawMin = std::bit_cast<int32_t>(-FLT_MAX);
  RawMax = std::bit_cast<int32_t>(FLT_MAX);
  int32_t lastTick = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Input pairs are tick then raw value, stored pairs are value then tick. The swap happens in
    // the caller's array, so the tick has to be saved before the value overwrites it.
    const int32_t tick = pairs[2 * i];
    const float value = NarrowToFloat(static_cast<double>(pairs[2 * i + 1]) * scale + offset);
    std::memcpy(pairs + 2 * i, &value, sizeof(value));
    pairs[2 * i + 1] = tick;
    lastTick = tick;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(pairs);
  // The stride of 8 skips the ticks, as the value now stands first in each pair.
  const TPBlockStatistics statistics = FloatStatistics(bytes, count, kPairBytes);
  MinValue = statistics.minimum;
  MaxValue = statistics.maximum;
  MeanValue = statistics.mean;
  LastValue = statistics.last;
  ActualValue = actualValue ? *actualValue : MaxValue;
  // The duration reaches at least the last tick and at most 65,536 intervals.
  Duration = std::max(duration, IntervalNs(lastTick, interval));
  // kUnitsPerNs serves here as the number 65536. With an interval of 1 us the cap is 65536 us.
  Duration = std::min(Duration, IntervalNs(kUnitsPerNs, interval));
  SampleBytes = kPairBytes * count;
  if (!samples_.SetPlain(bytes, SampleBytes)) throw std::bad_alloc();
}

uint64_t TPBlockTimeValue::EncodeNibbleDeltas(uint32_t count, int32_t* values) {
  // Encodes into the same array, so the caller's values are replaced by the packed bytes. Storing
  // them comes before the first field is changed, so running out of memory leaves the fields as
  // they were.
  const TPEncodedRange range = EncodeNibbleDeltaArray(values, count);
  if (!samples_.SetPlain(values, range.bytes)) throw std::bad_alloc();
  Coding = 5;
  // Nibble deltas carry no ticks; samples lie one interval apart.
  Flags &= static_cast<uint16_t>(~FlagTimedSamples);
  SampleCount = count;
  SampleBytes = range.bytes;
  // Needs SampleInterval to be set by the caller beforehand, just as the statistics below need
  // Scale and Offset.
  Duration = IntervalNs(count, SampleInterval);
  RawMin = -kNibbleDeltaLimit;
  RawMax = kNibbleDeltaLimit;
  MinValue = ToValue(range.minimum);
  MaxValue = ToValue(range.maximum);
  // A negative scale turns the order around: with scale -2, raw extremes 1 and 5 become -2 and
  // -10, so the raw minimum gives the larger value.
  if (Scale < 0) std::swap(MinValue, MaxValue);
  // An empty block takes 1 as divisor, which leaves the mean at the offset if the sum is 0.
  const double divisor = count == 0 ? 1 : count;
  MeanValue = NarrowToFloat(Offset + static_cast<double>(Scale) * static_cast<double>(range.sum) / divisor);
  LastValue = ToValue(range.last);
  ActualValue = MaxValue;
  return range.rangeState;
}

uint64_t TPBlockTimeValue::EncodeHalfFloatDeltas(uint32_t count, int32_t* values) {
  const TPEncodedRange range = EncodeHalfFloatDeltaArray(values, count);
  // Old samples go first, because an empty encoding stores nothing and would otherwise leave them
  // behind a count of 0.
  samples_.Free();
  Coding = 10;
  SampleCount = count;
  SampleBytes = range.bytes;
  Duration = IntervalNs(count, SampleInterval);
  RawMin = -kHalfDeltaLimit;
  RawMax = kHalfDeltaLimit;
  // The fields are already set at this point, so a failure takes count and size back to 0 and the
  // block announces no samples it does not hold.
  if (count > 0 && !SetSegmentedSamples(values, count)) {
    SampleBytes = 0;
    SampleCount = 0;
    throw std::bad_alloc();
  }
  MinValue = ToValue(range.minimum);
  MaxValue = ToValue(range.maximum);
  const double divisor = count == 0 ? 1 : count;
  MeanValue = NarrowToFloat(static_cast<double>(range.sum) * Scale / divisor + Offset);
  LastValue = ToValue(range.last);
  ActualValue = MaxValue;
  return range.rangeState;
}

void TPBlockTimeValue::CreateFromDeviceRecord(const uint8_t* record, size_t length, TPBlockTimeValue** block,
                                              TPSpectrumValue** spectrum, bool recode) {
  // The outputs are cleared before any check, so a record that is refused or of another kind shows
  // up as two null pointers.
  if (block) *block = nullptr;
  if (spectrum) *spectrum = nullptr;
  TPDeviceRecord header;
  if (!header.Parse(record, length) || header.count == 0 || !header.DataFitsCompression()) return;
  if ((header.kind == 5 || header.kind == 6) && block) {
    // Checking here turns unusable data into a null result, where the constructor would throw.
    // Running out of memory still throws. The new object passes to the caller.
    if (IsUsableBlockRecord(header)) *block = new TPBlockTimeValue(record, length, recode);
  } else if ((header.kind == 7 || header.kind == 8) && spectrum && header.compression <= 1) {
    // Spectra come in 16-bit values or companded bytes only.
    *spectrum = new TPSpectrumValue(record, length);
  }
}

void TPBlockTimeValue::CreateFromRawBlock(const uint8_t* buffer, size_t length, TPBlockTimeValue** block,
                                          TPSpectrumValue** spectrum) {
  if (block) *block = nullptr;
  if (spectrum) *spectrum = nullptr;
  // Without this test the subtraction below would wrap to a huge length for a buffer shorter than
  // the head.
  if (!buffer || length < kRawBlockHead) return;
  // Recoding is off, so 16-bit samples keep their full resolution.
  CreateFromDeviceRecord(buffer + kRawBlockHead, length - kRawBlockHead, block, spectrum, false);
}

// ---- Samples and derived values ----

float TPBlockTimeValue::ToValue(int32_t raw) const { return NarrowToFloat(static_cast<double>(raw) * Scale + Offset); }

int64_t TPBlockTimeValue::OffsetNs(uint64_t position) const { return IntervalNs(position, SampleInterval); }

TPUTCTime TPBlockTimeValue::GetSampleTime(uint32_t n, const TPUTCTime* ownerTime) const {
  if (!ownerTime || n > SampleCount) return TPUTCTime::ZeroTime();
  // One past the last sample asks for the end of the block, which Duration gives without decoding.
  if (n == SampleCount) return ownerTime->PlusNs(Duration);
  TPDecodedSample sample;
  // These codings place samples individually, so the data have to be decoded; for the others the
  // index times the interval is enough.
  if (IsTickCoding(Coding) || Coding == 9) {
    if (!DecodeBlockSample(Samples(), n, nullptr, sample)) return TPUTCTime::ZeroTime();
    if (Coding == 9) {
      // The sample's own count replaces the owner's, while the other fields of the owner's time
      // are kept.
      TPUTCTime own = *ownerTime;
      own.count = sample.timeNs;
      return own;
    }
    return ownerTime->PlusNs(OffsetNs(sample.tick));
  }
  return ownerTime->PlusNs(OffsetNs(n));
}

uint64_t TPBlockTimeValue::SampleState(uint64_t ownerState, const TPDecodedSample& sample, bool lastMarked) const {
  constexpr uint64_t kRangeBits = TPValueState::Overrange | TPValueState::Underrange;
  // The owner's range bits only say that some sample is out of range. They are removed and each
  // sample is tested on its own; if the owner has neither bit, no sample gets one.
  const bool rangeCheck = (ownerState & kRangeBits) != 0;
  uint64_t state = ownerState & ~(kRangeBits | TPValueState::Intermittent);
  if (rangeCheck) {
    if (IsInteger()) {
      // The limits themselves count as out of range, since a clipped sample sits exactly on them.
      if (sample.raw >= RawMax)
        state |= TPValueState::Overrange;
      else if (sample.raw <= RawMin)
        state |= TPValueState::Underrange;
    } else if (sample.value >= std::bit_cast<float>(RawMax)) {
      state |= TPValueState::Overrange;
    } else if (!(sample.value > std::bit_cast<float>(RawMin))) {
      // Written as a negated comparison, so a NaN, which fails both tests, ends up as underrange.
      state |= TPValueState::Underrange;
    }
  }
  // Samples with their own ticks are marked throughout; otherwise only the one the caller singles
  // out.
  if ((Flags & FlagTimedSamples) || lastMarked) state |= TPValueState::Intermittent;
  return state;
}

TPValue* TPBlockTimeValue::GetSample(uint32_t n, SPBlockReadCursor* cursor, const TPValue* owner) const {
  TPDecodedSample sample;
  if (!owner || !DecodeBlockSample(Samples(), n, cursor, sample)) return nullptr;
  // Ticks stand in for the index where samples are not evenly spaced, and the time offset is taken
  // from this position.
  const uint64_t position = IsTickCoding(Coding) ? sample.tick : n;
  const bool lastMarked = position == SampleCount - 1u &&
                          ((owner->state & TPValueState::Intermittent) || (Flags & FlagNotContinued));
  TPUTCTime time = owner->GetStamp();
  // Added in 128 bits and then clamped, so an offset near the end of the time range cannot
  // overflow.
  time.count = Coding == 9 ? sample.timeNs : SaturateToInt64(__int128{time.count} + OffsetNs(position));
  const float value = IsInteger() ? ToValue(sample.raw) : sample.value;
  return TPValue::NewFloat(owner->channelId, time, SampleState(owner->state, sample, lastMarked), TPValueKind::Sample,
                           value);
}

TPValue* TPBlockTimeValue::GetSampleAtTime(int64_t timeNs, SPBlockReadCursor* cursor, const TPValue* owner) const {
  if (!owner) return nullptr;
  const __int128 d = __int128{timeNs} - owner->timeNs;
  if (d < 0 || d > Duration) return nullptr;
  int64_t n = -1;
  if (IsTickCoding(Coding) || Coding == 9) {
    const TPBlockSamples samples = Samples();
    // The search walks with its own cursor; the caller's is touched only by the final GetSample.
    SPBlockReadCursor scan;
    TPDecodedSample sample;
    // A linear pass that keeps the last sample not later than the time. If already the first one
    // is later, n stays -1 and the result is null.
    for (uint32_t i = 0; i < SampleCount && DecodeBlockSample(samples, i, &scan, sample); ++i) {
      const bool after = Coding == 9 ? sample.timeNs > timeNs
                                     : IntervalNs(static_cast<int32_t>(sample.tick), SampleInterval) > d;
      if (after) break;
      n = i;
    }
  } else {
    if (SampleInterval <= 0) return nullptr;
    // The added 65535 undoes the rounding down of OffsetNs, so the time reported for a sample
    // finds that sample again. At an interval of 98304 (1.5 ns) sample 3 is reported at 4 ns: (4 *
    // 65536 + 65535) / 98304 is 3, while without the addition it would be 2.
    n = SaturateToInt64((d * kUnitsPerNs + (kUnitsPerNs - 1)) / SampleInterval);
  }
  // An evenly spaced block asked for its very end comes out at n = SampleCount and gives null
  // here.
  if (n < 0 || n >= SampleCount) return nullptr;
  return GetSample(static_cast<uint32_t>(n), cursor, owner);
}

bool TPBlockTimeValue::FindExtreme(bool largest, uint32_t& index) const {
  if (SampleCount == 0 || !IsValidBlockCoding(Coding)) return false;
  const auto better = [largest](auto a, auto b) { return largest ? a > b : a < b; };
  if (Coding == 1 || Coding == 2) {
    // Pairs: the first extreme of the even and of the odd samples; the odd one
    // wins only when strictly more extreme, and so does an odd count's last
    // sample. Companded codes compare as int8, ordered like their values.
    const auto key = [this](uint32_t n) -> int32_t {
      const uint8_t* plain = samples_.Plain();
      return Coding == 1 ? LoadAt<int16_t>(plain + 2 * n) : static_cast<int8_t>(plain[n]);
    };
    index = 0;
    if (SampleCount >= 2) {
      // Even and odd samples are searched apart, so ties do not simply go to the earliest one. For
      // a maximum over 5, 9, 9, 2 the even side finds index 2 and the odd side index 1; 9 is not
      // strictly more than 9, so index 2 wins. A plain scan would return 1 and with it another
      // sample time.
      uint32_t even = 0;
      uint32_t odd = 1;
      for (uint32_t k = 1; k < SampleCount / 2; ++k) {
        if (better(key(2 * k), key(even))) even = 2 * k;
        if (better(key(2 * k + 1), key(odd))) odd = 2 * k + 1;
      }
      index = better(key(odd), key(even)) ? odd : even;
    }
    if ((SampleCount & 1) && better(key(SampleCount - 1), key(index))) index = SampleCount - 1;
    return true;
  }
  const TPBlockSamples samples = Samples();
  // The cursor carries the decoder from sample to sample, so deltas are not summed again from the
  // start each time.
  SPBlockReadCursor cursor;
  TPDecodedSample best;
  for (uint32_t n = 0; n < SampleCount; ++n) {
    TPDecodedSample sample;
    if (!DecodeBlockSample(samples, n, &cursor, sample)) return false;
    // Strict comparison keeps the first of several equal extremes. Raw values are compared for
    // integer codings, so the caller has to allow for a negative scale.
    const bool takes = n == 0 || (IsInteger() ? better(sample.raw, best.raw) : better(sample.value, best.value));
    if (!takes) continue;
    best = sample;
    index = n;
  }
  return true;
}

TPValue* TPBlockTimeValue::MakeExtreme(bool maximum, const TPValue* owner) const {
  if (!owner) return nullptr;
  // A negative scale turns the raw order around (not for the float codings 7-9).
  const bool reversed = Scale < 0 && Coding != 7 && Coding != 8 && Coding != 9;
  uint32_t index = 0;
  TPDecodedSample sample;
  // The comparison acts as an exclusive or: with a negative scale the maximum is found by
  // searching for the smallest raw value. The sample is then decoded once more, as the search
  // returns only its index.
  if (!FindExtreme(maximum != reversed, index) || !DecodeBlockSample(Samples(), index, nullptr, sample))
    return nullptr;
  const bool lastMarked = index == SampleCount - 1u && (Flags & FlagNotContinued);
  const TPUTCTime ownerTime = owner->GetStamp();
  const float value = IsInteger() ? ToValue(sample.raw) : sample.value;
  return TPValue::NewFloat(owner->channelId, GetSampleTime(index, &ownerTime),
                           SampleState(owner->state, sample, lastMarked),
                           maximum ? TPValueKind::Maximum : TPValueKind::Minimum, value);
}

TPValue* TPBlockTimeValue::GetMinValue(const TPValue* owner) const { return MakeExtreme(false, owner); }

TPValue* TPBlockTimeValue::GetMaxValue(const TPValue* owner) const { return MakeExtreme(true, owner); }

namespace {

// Values that sum up the whole block keep the owner's bits, range bits included, and gain
// Intermittent when the block is not continued or has timed samples.
uint64_t SummaryState(uint64_t ownerState, uint16_t flags) {
  constexpr uint16_t kIntermittentFlags = TPBlockTimeValue::FlagNotContinued | TPBlockTimeValue::FlagTimedSamples;
  return (flags & kIntermittentFlags) ? ownerState | TPValueState::Intermittent : ownerState;
}

}  // namespace

TPValue* TPBlockTimeValue::GetMeanValue(const TPValue* owner) const {
  if (!owner) return nullptr;
  return TPValue::NewFloat(owner->channelId, owner->GetStamp(), SummaryState(owner->state, Flags), TPValueKind::Mean,
                           MeanValue);
}

TPValue* TPBlockTimeValue::GetLastValue(const TPValue* owner) const {
  if (!owner) return nullptr;
  int64_t end = Duration;
  TPDecodedSample sample;
  // With ticks the last sample may end before the block does. A last tick of 9 at 1 ms ends at 10
  // ms, and the value is stamped one nanosecond earlier.
  if (IsTickCoding(Coding) && DecodeBlockSample(Samples(), SampleCount - 1u, nullptr, sample))
    end = IntervalNs(__int128{static_cast<int32_t>(sample.tick)} + 1, SampleInterval);
  const TPUTCTime time = owner->GetStamp().PlusNs(end).MinusNs(1);
  return TPValue::NewFloat(owner->channelId, time, SummaryState(owner->state, Flags), TPValueKind::Sample,
                           LastValue);
}

// ---- Statistics ----

TPBlockStatistics TPBlockTimeValue::GetStatistics() const {
  TPBlockStatistics result{MinValue, MaxValue, LastValue, MeanValue};
  // EncodeHalfFloatDeltas stores the extremes in raw order, so a negative scale can leave them
  // reversed. The second condition spares those that were already put in order.
  if (Scale < 0 && result.minimum > result.maximum) std::swap(result.minimum, result.maximum);
  return result;
}

TPBlockStatistics TPBlockTimeValue::GetRangeStatistics(SPBlockReadCursor* cursor, uint32_t last,
                                                       uint32_t first) const {
  // An empty or impossible range returns zeroed statistics, which a caller cannot tell from a
  // block of zeros.
  if (last < first || last >= SampleCount || !IsValidBlockCoding(Coding)) return {};
  const TPBlockSamples samples = Samples();
  SPBlockReadCursor walk;
  // A cursor is taken over only if it stands before the first sample; otherwise the walk starts
  // fresh.
  if (cursor && cursor->index != kNoSample && cursor->index < first) walk = *cursor;
  // Extremes and mean cover first up to, but not including, last, while the result's last is the
  // sample at last. Raw values 2, 4, 6, 9 over 0 to 3 at scale 1 give minimum 2, maximum 6, mean
  // 12 / 3 = 4 and last 9. With first equal to last the divisor is 1 instead of 0.
  const double divisor = std::max<uint32_t>(1, last - first);
  TPBlockStatistics result;
  TPDecodedSample sample;
  if (IsInteger()) {
    int32_t minimum = INT32_MAX;
    int32_t maximum = INT32_MIN;
    __int128 sum = 0;
    for (uint32_t n = first; n < last; ++n) {
      if (!DecodeBlockSample(samples, n, &walk, sample)) return {};
      minimum = std::min(minimum, sample.raw);
      maximum = std::max(maximum, sample.raw);
      sum += sample.raw;
    }
    // Decoded for its value only; it enters neither the sum nor the extremes.
    if (!DecodeBlockSample(samples, last, &walk, sample)) return {};
    result.minimum = ToValue(minimum);
    result.maximum = ToValue(maximum);
    if (Scale < 0) std::swap(result.minimum, result.maximum);
    result.mean = NarrowToFloat(Offset + static_cast<double>(Scale) * static_cast<double>(sum) / divisor);
    result.last = ToValue(sample.raw);
  } else {
    result.minimum = kFloatSearchStart;
    result.maximum = -kFloatSearchStart;
    double sum = 0;
    for (uint32_t n = first; n < last; ++n) {
      if (!DecodeBlockSample(samples, n, &walk, sample)) return {};
      result.minimum = std::min(result.minimum, sample.value);
      result.maximum = std::max(result.maximum, sample.value);
      sum += sample.value;
    }
    if (!DecodeBlockSample(samples, last, &walk, sample)) return {};
    result.mean = NarrowToFloat(sum / divisor);
    result.last = sample.value;
  }
  // Written back only when the whole range was decoded, so a failure does not move the caller's
  // cursor.
  if (cursor) *cursor = walk;
  return result;
}

// ---- Equality and the payload record ----

bool TPBlockTimeValue::IsEqual(const TPBlockTimeValue& other) const {
  return IsEqualPayload<SPBlockTimeValue>(*this, other, kComparedBytes, samples_, other.samples_, SampleBytes);
}

int64_t TPBlockTimeValue::GetStreamSize() const { return kRecordFixedBytes + SampleBytes; }

bool TPBlockTimeValue::Write(Common::TPMemoryStream& stream) const {
  return WritePayloadRecord(
      stream, "TPBlockTimeValue::Write", TPRecordFrame::Sized, "TPBlockTimeValue size mismatch, %d;%d",
      GetStreamSize(), [this](TPPayloadWriter& writer) {
        writer.Put(uint32_t{0});
        // Records are written in the current layout, whichever version the block was read from.
        writer.Put(kVersion);
        writer.Put(Coding);
        writer.Put(Flags);
        writer.Put(SampleBytes);
        writer.Put(SampleCount);
        writer.Put(TriggerIndex);
        writer.Put(Duration);
        writer.Put(SampleInterval);
        for (const float field : {Scale, Offset, MinValue, MaxValue, MeanValue, LastValue, ActualValue})
          writer.Put(field);
        writer.Put(RawMin);
        writer.Put(RawMax);
        if (!samples_.Write(writer)) writer.Fail();
        // These two follow the sample data because Read expects them there, and only from version
        // 2 on.
        writer.Put(Mode);
        writer.Put(DeviceWord);
      });
}

bool TPBlockTimeValue::Read(Common::TPMemoryStream& stream) {
  return ReadPayloadRecord(stream, "TPBlockTimeValue::Read", TPRecordFrame::Sized, [this](TPPayloadReader& reader) {
    samples_.Free();
    // The record does not carry these bytes, so they are cleared rather than left with earlier
    // content.
    std::memset(Reserved, 0, sizeof(Reserved));
    if (!(reader.Get(Version) && reader.Get(Coding) && reader.Get(Flags) && reader.Get(SampleBytes) &&
          reader.Get(SampleCount) && reader.Get(TriggerIndex) && reader.Get(Duration)))
      return false;
    // Version 0 stores the interval as whole nanoseconds in 32 bits: 1000 becomes 65536000 in
    // units of 1/65536 ns.
    if (Version == 0) {
      uint32_t intervalNs = 0;
      if (!reader.Get(intervalNs)) return false;
      SampleInterval = int64_t{intervalNs} * kUnitsPerNs;
    } else if (!reader.Get(SampleInterval)) {
      return false;
    }
    for (float* field : {&Scale, &Offset, &MinValue, &MaxValue, &MeanValue, &LastValue, &ActualValue})
      if (!reader.Get(*field)) return false;
    if (!(reader.Get(RawMin) && reader.Get(RawMax))) return false;
    // A block with samples needs an interval to place them.
    if (SampleCount > 0 && SampleInterval <= 0) return false;
    if (!ReadSamples(reader)) return false;
    // Cleared first, so that a record older than version 2 does not leave values from an earlier
    // content.
    Mode = 0;
    DeviceWord = 0;
    if (Version >= 2 && !(reader.Get(Mode) && reader.Get(DeviceWord))) return false;
    Version = std::min(Version, kVersion);
    return true;
  });
}

bool TPBlockTimeValue::ReadSamples(TPPayloadReader& reader) {
  // Tested before storage is requested, so a wrong size cannot ask for more memory than the record
  // could fill.
  if (SampleBytes > reader.Left()) return false;
  if (SampleBytes != 0) {
    if (IsSegmentedCoding(Coding)) {
      // The segments hold what the count needs, which must be the data's length.
      const TPSegmentLayout layout = BlockSegmentLayout(Coding, SampleCount);
      // SampleBytes and SampleCount come from the record separately; data of another length than
      // the count requires would shift the fields that follow.
      if (Common::TPBigMemBlock::DataSize(layout.elements, layout.elementSize) != SampleBytes ||
          !samples_.ReadSegmented(reader, layout.elements, layout.elementSize, layout.extraBytes))
        return false;
    } else if (!samples_.ReadPlain(reader, SampleBytes)) {
      return false;
    }
  }
  // Also covers a SampleBytes of 0: a positive count without data fails there when the coding is a
  // known one.
  return SamplesFitCount();
}

// Whether the data hold every sample the count announces.
bool TPBlockTimeValue::SamplesFitCount() const {
  if (SampleCount == 0 || !IsValidBlockCoding(Coding)) return true;
  // ReadSamples has already matched the segment size with the count, so it is enough that segments
  // exist.
  if (IsSegmentedCoding(Coding)) return samples_.Segmented() != nullptr;
  // Fixed-width codings need only a multiplication, done in 64 bits so that a large count cannot
  // wrap to a small size.
  if (const uint32_t width = PlainSampleWidth(Coding)) return uint64_t{SampleCount} * width <= SampleBytes;
  TPDecodedSample sample;
  // In the remaining codings a sample's place depends on those before it, so decoding the last one
  // shows that the data reach far enough.
  return DecodeBlockSample(Samples(), SampleCount - 1, nullptr, sample);
}

}  // namespace Client
