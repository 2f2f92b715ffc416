/*
 * Turns a stream of values into time-weighted statistics in constant space: a running sum of value
 * times nanoseconds, two extremes, the last value with its time, and merged state bits. Add sorts
 * a value by kind and type and hands it to a helper; for numbers and blocks this closes the span
 * of the previous value and makes the new one the last. GetMean adds the span still open up to the
 * interval's end without changing the record, so more values may follow. PrepareForStore and
 * RestoreAfterLoad carry the record, open span included, through 64 bytes.
 */
#include "Common/ValueStreams/TPMeanValue.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Values/TimeBase.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/ValueStreams/TPGroupSettings.h"
#include "Platform/Fpu.h"

namespace Common {

namespace {

using Client::TPKindOptions;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;

// The stored form scales the sum by 2^-52 into a double; the in-memory sum
// is the x86 80-bit format with its 64-bit mantissa.
static_assert(LDBL_MANT_DIG == 64, "the mean sum is an 80-bit extended number");
constexpr size_t kSumBytes = 10;
constexpr int kStoredSumShift = 52;
constexpr uint32_t kNoSlot = 0xFFFFFFFF;
constexpr uint64_t kDecoderFlag = 0x10;  // state bit 4: an offline gap the device closed
// Merged states can hold marks that describe an input's payload, such as a block on the heap,
// which would not fit the scalar that Emit writes. Emit clears them and sets ScalarPayload anew
// where it applies. SingleValue is left in, because Add looks for it when a mean is averaged
// again.
constexpr uint64_t kEmittedClearedBits = TPValueState::HeapPayload | TPMeanValue::CarriedMark | TPValueState::ScalarPayload;

// Create and Destroy must reach the same pool, so the cell size is worked out in this one place.
TPMemoryBlockManager& MeanPool() { return *GetBlockMemManager(PoolCellSize<TPMeanValue, TPMeanValue::StoredSize>()); }

bool IsNumberType(TPValueType type) {
  switch (type) {
    case TPValueType::Bool:
    case TPValueType::Int64:
    case TPValueType::Float:
    case TPValueType::Double:
    case TPValueType::Complex:
    case TPValueType::Float24:
    case TPValueType::Characteristic:
      return true;
    default:
      return false;
  }
}

// The stored number itself, for the test whether an unusable value holds a
// NaN or an infinity (its number view reads such a value as 0).
double StoredNumber(const TPValue& value) {
  switch (value.type) {
    case TPValueType::Float:
      return value.FloatB();
    case TPValueType::Double:
      return value.PayloadDouble();
    default:
      return MeanNumber(value);
  }
}

// First nanosecond of the interval that ends at `time`, both ends included: time 1999 with
// interval 1000 gives 1000. The 128-bit step keeps the subtraction from overflowing near the ends
// of the int64 range, where the result is clamped.
int64_t SaturatedInterval(int64_t time, int64_t interval) {
  const __int128 start = static_cast<__int128>(time) - interval + 1;
  if (start > INT64_MAX) return INT64_MAX;
  if (start < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(start);
}

// Fields are copied as bytes because the stored form puts some off their natural alignment, such
// as a four-byte count at offset 2.
template <typename T>
void PutField(uint8_t* record, size_t offset, const T& field) {
  std::memcpy(record + offset, &field, sizeof(field));
}

template <typename T>
T GetField(const uint8_t* record, size_t offset) {
  T field;
  std::memcpy(&field, record + offset, sizeof(field));
  return field;
}

}  // namespace

double MeanNumber(const TPValue& value) {
  if (value.IsUnusable()) return value.GetDouble();
  switch (value.type) {
    case TPValueType::Double:
      return value.PayloadDouble();
    case TPValueType::Float:
      return value.FloatB();
    case TPValueType::Bool:
      // A mean of bools keeps its fraction as a float beside the rounded byte (see Emit), so 0.3
      // counts as 0.3 here and not as the byte's 0.
      return value.kind == TPValueKind::Mean ? value.FloatB() : value.payload[0];
    case TPValueType::Int64:
      return static_cast<double>(value.PayloadInt64());
    default:
      return value.GetDouble();
  }
}

TPMeanValue::TPMeanValue(const TPUTCTime& time, uint8_t timeBaseCode) {
  // Reset comes first, since it would wipe the time and set the code back to 1.
  Reset();
  lastTimeNs = time.count;
  lastZone = time.zone;
  lastDaylight = time.daylight;
  lastReserved = time.reserved;
  lastFlags = time.flags;
  code = timeBaseCode;
}

TPMeanValue* TPMeanValue::Create() {
  void* cell = MeanPool().Alloc();
  return cell ? new (cell) TPMeanValue : nullptr;
}

void TPMeanValue::Destroy(TPMeanValue* mean) {
  // No destructor runs: the record holds plain numbers and owns nothing.
  if (mean) MeanPool().Free(mean);
}

void TPMeanValue::Reset() {
  code = 1;
  sourceType = 0;
  SetSum(0);
  count = 0;
  // Bounds close to the limits of a double, so that an ordinary first number replaces them.
  minimum = ResetMinimum;
  maximum = ResetMaximum;
  state = 0;
  lastValue = 0;
  lastTimeNs = 0;
  lastZone = 0;
  lastDaylight = 0;
  lastReserved = 0;
  lastFlags = 0;
  slot = kNoSlot;
  ClearFpuExceptions();
}

long double TPMeanValue::Sum() const {
  // Zeroed first because the ten bytes do not fill a long double; the padding would otherwise stay
  // indeterminate.
  long double value = 0;
  std::memcpy(&value, sum, kSumBytes);
  return value;
}

void TPMeanValue::SetSum(long double value) { std::memcpy(sum, &value, kSumBytes); }

TPUTCTime TPMeanValue::LastTime() const {
  TPUTCTime time;
  time.count = lastTimeNs;
  time.zone = lastZone;
  time.daylight = lastDaylight;
  time.reserved = lastReserved;
  time.flags = lastFlags;
  return time;
}

void TPMeanValue::SetLastTime(int64_t ns, const TPValue& zoneOf) {
  lastTimeNs = ns;
  lastZone = zoneOf.timeZone;
  lastDaylight = zoneOf.timeDaylight;
  lastReserved = zoneOf.timeReserved;
  lastFlags = zoneOf.timeFlags;
}

int64_t TPMeanValue::GetIntervalStart() const { return Client::AlignTimeToTimeBase(lastTimeNs, code); }

// Marks a first value as the single one; a second value at the same time on
// the code's grid replaces the first, any other ends the mark (unless the
// first was carried in from the previous interval). The replaced value lasted
// no time: its extremes go too (a mean sets none, its Minimum and Maximum follow).
void TPMeanValue::CountSingleValue(const TPValue& value, int64_t time) {
  // Runs before the value is counted, so count is still the number of values before it. At 0 the
  // state word is assigned, not merged, and starts afresh.
  const uint64_t firstState = (value.state & CarriedMark) | SingleValue;
  if (count == 0) {
    state = firstState;
  } else if (count == 1) {
    if (lastTimeNs == time && value.kind != TPValueKind::Last && Client::AlignTimeToTimeBase(time, code) == time) {
      // Back to 0, so that AddNumber or AddBlock takes the value as the first one. A value carried
      // in at time 1000, if that is on the grid, gives way in this manner to a sample at 1000.
      count = 0;
      state = firstState;
      minimum = ResetMinimum;
      maximum = ResetMaximum;
    } else if (!(state & CarriedMark)) {
      state &= ~SingleValue;
    }
  } else if (count == 2) {
    // With a carried first value the mark outlives the second value, which is the interval's own
    // first one, and ends here with the third.
    state &= ~SingleValue;
  }
}

// Only the carried value is in, and the interval `value` stands for begins at its time:
// the carried value lasted no time, so its extremes give way to the interval's.
bool TPMeanValue::CoversCarriedValue(const TPValue& value, int64_t sourceInterval) const {
  return count == 1 && (state & CarriedMark) && lastTimeNs == SaturatedInterval(value.timeNs, sourceInterval);
}

// A value of another type than the ones before marks the change; the new
// type becomes the source type. Bool blocks after bools are no change.
void TPMeanValue::CheckType(TPValueType type, bool becomesSource, bool boolFamily) {
  const auto typeCode = static_cast<uint8_t>(type);
  if (typeCode == sourceType) return;
  const bool wasBool = sourceType == static_cast<uint8_t>(TPValueType::Bool);
  if (sourceType != 0 && !(boolFamily && wasBool)) state |= TPValueState::TypeChanged;
  if (becomesSource) sourceType = typeCode;
}

bool TPMeanValue::Add(const TPValue* value, int64_t sourceInterval, uint32_t options) {
  if (!value) return false;
  const TPValueKind kind = value->kind;
  // A mean is stamped with the end of its interval but counts from the start: with a source
  // interval of 1000, a mean stamped 1999 is weighted from 1000 on. Other kinds count from their
  // own stamp.
  const int64_t time = kind == TPValueKind::Mean ? SaturatedInterval(value->timeNs, sourceInterval) : value->timeNs;
  const bool lastAsSample = kind == TPValueKind::Last && !(options & TPKindOptions::Means);
  // Must run before the helpers raise count and merge the state. Minimum and Maximum values are
  // left out, as they do not count as values of the interval; Last values take part when no mean
  // is wanted and they stand in for samples.
  if (kind == TPValueKind::Unspecified || kind == TPValueKind::Sample || kind == TPValueKind::Mean || lastAsSample)
    CountSingleValue(*value, time);
  const bool none = value->type == TPValueType::None;
  switch (kind) {
    case TPValueKind::Minimum: {
      if (none) return false;
      const double number = MeanNumber(*value);
      // A carried sample of 5 at time 1000 has set the minimum to 5. A Minimum of 7 stamped 1999
      // with interval 1000 covers the same start, so 7 replaces 5 although it is larger. The
      // negated comparison is also true when either side is a NaN, so a NaN minimum gives way to
      // the next number.
      if (!(number >= minimum) || CoversCarriedValue(*value, sourceInterval)) minimum = number;
      return true;
    }
    case TPValueKind::Maximum: {
      if (none) return false;
      const double number = MeanNumber(*value);
      if (number > maximum || CoversCarriedValue(*value, sourceInterval)) maximum = number;
      return true;
    }
    case TPValueKind::Last:
      return AddLast(*value, sourceInterval, options);
    case TPValueKind::Sample:
    case TPValueKind::Mean:
      break;
    default:
      return false;
  }
  // A mean made of several values lacks the mark, and then this interval does not rest on a single
  // value either.
  if (kind == TPValueKind::Mean && !(value->state & SingleValue)) state &= ~SingleValue;
  if (IsNumberType(value->type)) return AddNumber(*value, time, options);
  switch (value->type) {
    case TPValueType::None:
      return AddNone(*value, time);
    case TPValueType::BlockTime: {
      const Client::TPBlockTimeValue* block = value->GetBlockTime();
      if (!block) return false;
      const Client::TPBlockStatistics statistics = block->GetStatistics();
      return AddBlock(*value, time, statistics.minimum, statistics.maximum, statistics.mean);
    }
    case TPValueType::BlockBool: {
      const Client::TPBlockBoolValue* block = value->GetBlockBool();
      if (!block) return false;
      const Client::TPBoolBlockStatistics statistics = block->GetStatistics();
      return AddBlock(*value, time, statistics.minimum, statistics.maximum, statistics.mean);
    }
    case TPValueType::Spectrum:
      return AddSpectrum(*value);
    case TPValueType::NoPayload:
      if ((state & kDecoderFlag) && lastTimeNs == time) state &= ~(TPValueState::Offline | TPValueState::Intermittent);
      Client::MergeValueState(state, value->state);
      return true;
    default:
      return false;
  }
}

// The value has two roles. Without Means it counts like a sample: it raises count, sets the source
// type and merges its state. With Means it leaves these alone and ends the previous span: after a
// mean of 10 counted from 1000, a Last of 12 at 1999 adds 999 * 10 = 9990 to the sum, and 12 is
// held from 1999 on.
bool TPMeanValue::AddLast(const TPValue& value, int64_t sourceInterval, uint32_t options) {
  const bool means = (options & TPKindOptions::Means) != 0;
  const bool none = value.type == TPValueType::None;
  if (!means) {
    ++count;
    CheckType(value.type, !none, false);
    if (!(value.state & SingleValue)) state &= ~SingleValue;
    Client::MergeValueState(state, value.state);
    // Sets the zone fields and the interval's start as the last time. Unless the value is None,
    // the nanoseconds are replaced below by its own stamp.
    if (static_cast<uint8_t>(value.type) == sourceType) SetLastTime(SaturatedInterval(value.timeNs, sourceInterval), value);
  }
  if (none) return false;
  if (means) SetSum(Sum() + (static_cast<long double>(value.timeNs) - lastTimeNs) * lastValue);
  lastValue = MeanNumber(value);
  lastTimeNs = value.timeNs;
  return true;
}

bool TPMeanValue::AddNumber(const TPValue& value, int64_t time, uint32_t options) {
  // When the gap was closed at this value's own time, the gap's two marks are dropped. This has to
  // precede MergeValueState, so that marks the new value brings itself survive.
  if ((state & kDecoderFlag) && lastTimeNs == time) state &= ~(TPValueState::Offline | TPValueState::Intermittent);
  const bool sample = value.kind == TPValueKind::Sample;
  // A NaN or infinity in the sum could not be removed by later terms. Such an unusable value is
  // counted and moves the last time, while lastValue, the sum and the extremes stay as they were.
  // Means are not held back here.
  if (value.IsUnusable() && value.kind != TPValueKind::Mean && !std::isfinite(StoredNumber(value))) {
    ++count;
    SetLastTime(time, value);
  } else {
    const double number = MeanNumber(value);
    // The first value closes no span, so it adds nothing to the sum. A first sample sets both
    // extremes whatever the options ask; later samples touch them when Minima or Maxima is wanted.
    if (count++ == 0) {
      if (sample) minimum = maximum = number;
      SetLastTime(time, value);
    } else {
      if (sample && (options & (TPKindOptions::Minima | TPKindOptions::Maxima))) {
        if (!(number >= minimum)) minimum = number;
        if (number > maximum) maximum = number;
      }
      if (time < lastTimeNs) {
        // A span of negative length must not enter the sum. The last time stays, but the number
        // still becomes lastValue and is held from that time. GetMean reads the mark and works out
        // the mean in another way.
        state |= TPValueState::BackwardTime;
      } else {
        // The cast comes before the subtraction: the 64-bit mantissa holds an int64 time exactly,
        // and the difference cannot overflow as it could in int64.
        if (options & TPKindOptions::Means) SetSum(Sum() + (static_cast<long double>(time) - lastTimeNs) * lastValue);
        SetLastTime(time, value);
      }
    }
    lastValue = number;
  }
  CheckType(value.type, true, false);
  Client::MergeValueState(state, value.state);
  return true;
}

// None is no number, so count and lastValue stay as they are. It becomes the source type if no
// type came before; after another type it marks the change and that type stays. The last time
// moves just while None is the source, so the open span of an earlier number keeps its start.
bool TPMeanValue::AddNone(const TPValue& value, int64_t time) {
  const auto none = static_cast<uint8_t>(TPValueType::None);
  if (sourceType != none) {
    if (sourceType != 0)
      state |= TPValueState::TypeChanged;
    else
      sourceType = none;
  }
  Client::MergeValueState(state, value.state);
  if (sourceType == none) SetLastTime(time, value);
  return true;
}

// Extremes and sum follow blocks whatever the options; the time before
// the block is weighted by the value before it, as for numbers.
bool TPMeanValue::AddBlock(const TPValue& value, int64_t time, double blockMinimum, double blockMaximum,
                           double blockMean) {
  if (count++ == 0) {
    minimum = blockMinimum;
    maximum = blockMaximum;
  } else {
    if (time < lastTimeNs) {
      state |= TPValueState::BackwardTime;
    } else {
      SetSum(Sum() + (static_cast<long double>(time) - lastTimeNs) * lastValue);
    }
    if (!(blockMinimum >= minimum)) minimum = blockMinimum;
    if (blockMaximum > maximum) maximum = blockMaximum;
  }
  // From here on the block acts as one number, its mean, held from `time` until the next value or
  // the interval's end.
  lastValue = blockMean;
  CheckType(value.type, true, value.type == TPValueType::BlockBool);
  Client::MergeValueState(state, value.state);
  SetLastTime(time, value);
  return true;
}

// A spectrum counts as a float sample of its largest line.
bool TPMeanValue::AddSpectrum(const TPValue& value) {
  // The line holds its number in the value itself, so the heap mark is swapped for the scalar one.
  // Going through Add again makes Float the source type, and All lets the sum and extremes follow
  // whatever options the caller gave. CountSingleValue then runs a second time before count is
  // raised; for a sample this gives the same marks again.
  const uint64_t scalarState = (value.state & ~TPValueState::HeapPayload) | TPValueState::ScalarPayload;
  TPValue* line = TPValue::NewFloat(value.channelId, value.GetStamp(), scalarState, TPValueKind::Sample,
                                    value.GetBlockActualValue());
  const bool added = Add(line, 0, TPKindOptions::All);
  TPValue::Release(line);
  return added;
}

// For numbers the sum holds the closed spans only if Add was given Means, so the same options
// belong in both calls.
bool TPMeanValue::GetMean(TPValue& result, const TPUTCTime& end, uint32_t options, long double factor,
                          int64_t start) const {
  if (count == 0) return false;
  long double mean = lastValue;
  // Take 2 at time 1000 and 4 at 1400 in the interval from 1000 to 1999. Add has put (1400 - 1000)
  // * 2 = 800 into the sum, the open span gives (1999 - 1400 + 1) * 4 = 2400, and 3200 times the
  // factor 1/1000 is 3.2. The 1 is added because `end` itself belongs to the interval.
  const long double held = (static_cast<long double>(end.count) - lastTimeNs + 1) * lastValue;
  if (count == 1) {
    // The single value is the mean.
  } else if (state & (TPValueState::BackwardTime | TPValueState::Incomplete | TPValueState::Intermittent)) {
    // After a step back in time or a gap, the last value is not held to the end, and the sum is
    // divided by the time up to that value. If it sits at the start, no time has been summed and
    // the value itself is the mean. An interval marked just Incomplete keeps the hold and its full
    // length.
    if (state & (TPValueState::BackwardTime | TPValueState::Intermittent)) {
      // The mean up to the last value, without holding it to the end.
      mean = lastTimeNs == start ? lastValue : Sum() / (static_cast<long double>(lastTimeNs) - start + 1);
    } else {
      mean = (Sum() + held) / (static_cast<long double>(end.count) - start + 1);
    }
    // The quotient can fall outside the values seen: 2 at 1000 and 4 at 1400, not held to the end,
    // give 800 / 401 = 1.995, which the minimum lifts to 2. An extreme is applied only if the
    // options say it was wanted.
    if ((options & TPKindOptions::Maxima) && mean > maximum) mean = maximum;
    if ((options & TPKindOptions::Minima) && !(mean >= minimum)) mean = minimum;
  } else {
    mean = (Sum() + held) * factor;
  }
  Emit(result, end, TPValueKind::Mean, LongDoubleToDoubleSat(&mean));
  return true;
}

bool TPMeanValue::GetMin(TPValue& result, const TPUTCTime& time) const {
  // Minimum and Maximum values do not raise count, so on their own they yield no result; a value
  // that counts must have come in too.
  if (count == 0) return false;
  Emit(result, time, TPValueKind::Minimum, minimum);
  return true;
}

bool TPMeanValue::GetMax(TPValue& result, const TPUTCTime& time) const {
  if (count == 0) return false;
  Emit(result, time, TPValueKind::Maximum, maximum);
  return true;
}

bool TPMeanValue::GetLast(TPValue& result, const TPUTCTime& time) const {
  if (count == 0) return false;
  Emit(result, time, TPValueKind::Last, lastValue);
  return true;
}

// The result in the type the source type averages to.
void TPMeanValue::Emit(TPValue& result, const TPUTCTime& time, TPValueKind kind, double number) const {
  result.kind = kind;
  result.SetStamp(time);
  const uint64_t plainState = state & ~kEmittedClearedBits;
  // Written into the result in place: a local copy read back whole after part writes stalls.
  uint8_t* payload = result.payload;
  // Clears the whole payload first, so that no bytes of the caller's earlier content remain beside
  // a shorter field.
  std::memset(payload, 0, sizeof(result.payload));
  switch (static_cast<TPValueType>(sourceType)) {
    case TPValueType::Double:
    case TPValueType::Characteristic:
      result.type = TPValueType::Double;
      std::memcpy(payload, &number, sizeof(number));
      result.state = plainState | TPValueState::ScalarPayload;
      break;
    case TPValueType::Float:
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::Float24: {
      result.type = TPValueType::Float;
      const float single = DoubleToFloatSat(&number);
      std::memcpy(payload + 4, &single, sizeof(single));
      result.state = plainState | TPValueState::ScalarPayload;
      break;
    }
    case TPValueType::Int64: {
      result.type = TPValueType::Int64;
      const int64_t integer = DoubleToInt64Sat(&number);
      std::memcpy(payload, &integer, sizeof(integer));
      result.state = plainState | TPValueState::ScalarPayload;
      break;
    }
    case TPValueType::Bool:
    case TPValueType::BlockBool: {
      result.type = TPValueType::Bool;
      // The byte is the rounded verdict and the float the share itself: 0.3 gives 0 and 0.3, 0.5
      // gives 1 and 0.5. MeanNumber uses the float when such a mean is averaged again.
      payload[0] = number >= 0.5 ? 1 : 0;
      const float fraction = DoubleToFloatSat(&number);
      std::memcpy(payload + 4, &fraction, sizeof(fraction));
      result.state = plainState;
      break;
    }
    case TPValueType::None:
      result.type = TPValueType::None;
      result.state = plainState;
      break;
    // Source types without a case above come out as a bool that says values were counted. The
    // getters turn count 0 away beforehand, so a positive count gives 1.
    default: {
      result.type = TPValueType::Bool;
      payload[0] = count > 0 ? 1 : 0;
      const float flag = count > 0 ? 1.0f : 0.0f;
      std::memcpy(payload + 4, &flag, sizeof(flag));
      result.state = plainState;
      break;
    }
  }
}

TPValue* TPMeanValue::GetLatestSample(int64_t channelId) const {
  // The state is merged over the interval and does not tell which value brought a bit, so an
  // unusable bit left in it blocks the sample whatever the last value was like.
  if (count == 0 || (state & TPValueState::UnusableMask)) return nullptr;
  const TPUTCTime time = LastTime();
  constexpr uint64_t kScalar = TPValueState::ScalarPayload;
  switch (static_cast<TPValueType>(sourceType)) {
    case TPValueType::Bool:
    case TPValueType::BlockBool:
      // A positive share of time is enough for true here: a last block with mean 0.2 gives true,
      // whereas Emit, with its limit of 0.5, gives 0.
      return TPValue::NewBool(channelId, time, 0, TPValueKind::Sample, lastValue > 0);
    case TPValueType::Int64: {
      // Drops the fraction toward zero before the conversion, so 2.7 gives 2 and -2.7 gives -2.
      const double whole = std::trunc(lastValue);
      return TPValue::NewInt64(channelId, time, kScalar, TPValueKind::Sample, DoubleToInt64Sat(&whole));
    }
    case TPValueType::Float:
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::Float24:
      return TPValue::NewFloat(channelId, time, kScalar, TPValueKind::Sample, DoubleToFloatSat(&lastValue));
    case TPValueType::Double:
    case TPValueType::Characteristic:
      return TPValue::NewDouble(channelId, time, kScalar, TPValueKind::Sample, lastValue);
    default:
      return nullptr;
  }
}

// Offsets of the stored form.
namespace {
// Both variants share the offsets from 16 on. Bytes 2 to 15 hold either a zero word, the count at
// 4 and an eight-byte sum at 8, or the count at 2 and a ten-byte sum at 6. Each layout has to stay
// within these 14 bytes.
constexpr size_t kStoredCode = 0;
constexpr size_t kStoredSourceType = 1;
constexpr size_t kStoredZeroWord = 2;
constexpr size_t kStoredCount = 4;
constexpr size_t kStoredSum = 8;
constexpr size_t kStoredMinimum = 16;
constexpr size_t kStoredMaximum = 24;
constexpr size_t kStoredState = 32;
constexpr size_t kStoredLastValue = 40;
constexpr size_t kStoredLastTime = 48;
constexpr size_t kStoredSlot = 60;
constexpr size_t kExactCount = 2;
constexpr size_t kExactSum = 6;
}  // namespace

// Either variant writes all 64 bytes, so the caller need not clear the record first.
void TPMeanValue::PrepareForStore(uint8_t (&record)[StoredSize], uint8_t variant) const {
  PutField(record, kStoredCode, code);
  PutField(record, kStoredSourceType, sourceType);
  if (variant == ExactSumVariant) {
    PutField(record, kExactCount, count);
    std::memcpy(record + kExactSum, sum, kSumBytes);
  } else {
    // Scaling by a power of two moves just the exponent: a sum of 2^53 is stored as 2.0. Precision
    // is lost in the step from 64 to 53 mantissa bits, which the exact variant avoids.
    const long double scaled = std::ldexp(Sum(), -kStoredSumShift);
    PutField(record, kStoredZeroWord, uint16_t{0});
    PutField(record, kStoredCount, count);
    PutField(record, kStoredSum, LongDoubleToDoubleSat(&scaled));
  }
  PutField(record, kStoredMinimum, minimum);
  PutField(record, kStoredMaximum, maximum);
  PutField(record, kStoredState, state);
  PutField(record, kStoredLastValue, lastValue);
  PutField(record, kStoredLastTime, lastTimeNs);
  // The time stamp takes 12 bytes: the nanoseconds at 48 and four single-byte fields from 56,
  // directly before the slot at 60.
  PutField(record, kStoredLastTime + 8, lastZone);
  PutField(record, kStoredLastTime + 9, lastDaylight);
  PutField(record, kStoredLastTime + 10, lastReserved);
  PutField(record, kStoredLastTime + 11, lastFlags);
  PutField(record, kStoredSlot, slot);
}

// The record does not say which variant wrote it, so the caller must pass the one given to
// PrepareForStore; a value other than ExactSumVariant is read as scaled. The fields replace the
// present content entirely, and Add can go on from the restored last value and time.
void TPMeanValue::RestoreAfterLoad(const uint8_t (&record)[StoredSize], uint8_t variant) {
  code = GetField<uint8_t>(record, kStoredCode);
  sourceType = GetField<uint8_t>(record, kStoredSourceType);
  if (variant == ExactSumVariant) {
    count = GetField<int32_t>(record, kExactCount);
    std::memcpy(sum, record + kExactSum, kSumBytes);
  } else {
    count = GetField<int32_t>(record, kStoredCount);
    SetSum(std::ldexp(static_cast<long double>(GetField<double>(record, kStoredSum)), kStoredSumShift));
  }
  minimum = GetField<double>(record, kStoredMinimum);
  maximum = GetField<double>(record, kStoredMaximum);
  state = GetField<uint64_t>(record, kStoredState);
  lastValue = GetField<double>(record, kStoredLastValue);
  lastTimeNs = GetField<int64_t>(record, kStoredLastTime);
  lastZone = GetField<int8_t>(record, kStoredLastTime + 8);
  lastDaylight = GetField<int8_t>(record, kStoredLastTime + 9);
  lastReserved = GetField<uint8_t>(record, kStoredLastTime + 10);
  lastFlags = GetField<uint8_t>(record, kStoredLastTime + 11);
  slot = GetField<uint32_t>(record, kStoredSlot);
}

}  // namespace Common
