// The evaluation of database calculations: folding read values into a calculation record and
// turning the record into the result value. No lock and no database: it works on a record and
// the values handed to it.
#include <cmath>
#include <memory>
#include <string>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/ValueStreams/TPMeanValue.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Read/THDBCalculationInfo.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;

namespace {

struct SPValueRelease {
  void operator()(TPValue* value) const { TPValue::Release(value); }
};
using TPHeldValue = std::unique_ptr<TPValue, SPValueRelease>;

// State bits a result value never carries.
constexpr uint64_t kResultClearedBits = 0x2 | 0x10;
constexpr uint64_t kLowStateByte = 0xFF;
// Marks the mean classes set on an interval value about the interval itself (its coverage, one
// value only, a carried first value, mixed types, a time going back); raw values carry none.
constexpr uint64_t kIntervalMarks = TPValueState::Incomplete | 0x20 | 0x8 | TPValueState::TypeChanged |
                                    TPValueState::BackwardTime;
constexpr long double kNsPerSecond = 1e9L;

// `made`, or a failure when it could not be made (no pool cell, a payload that does not decode).
TPHeldValue Made(TPValue* made, const char* what) {
  if (!made) throw TPException(std::string("Calculation evaluation: could not make ") + what);
  return TPHeldValue(made);
}

// Time comparisons hold only between two valid times.
bool IsBefore(const TPUTCTime& a, const TPUTCTime& b) { return a.IsValid() && b.IsValid() && a.count < b.count; }
bool IsAtOrBefore(const TPUTCTime& a, const TPUTCTime& b) {
  return a.IsValid() && b.IsValid() && a.count <= b.count;
}

bool IsBlock(const TPValue& value) {
  return value.type == TPValueType::BlockTime || value.type == TPValueType::BlockBool;
}

bool IsNone(const TPValue& value) { return value.type == TPValueType::None; }

// Whether the value's number is NaN or infinite, whatever its state says.
bool IsNonFinite(const TPValue& value) {
  switch (value.type) {
    case TPValueType::Float:
      return !std::isfinite(value.FloatB());
    case TPValueType::Double:
      return !std::isfinite(value.PayloadDouble());
    case TPValueType::Spectrum:
      return !std::isfinite(value.GetBlockActualValue());
    default:
      return !std::isfinite(Common::MeanNumber(value));
  }
}

// The number a value counts with: its stored number, 0 for NaN or infinity.
double NumberOf(const TPValue& value) { return IsNonFinite(value) ? 0 : Common::MeanNumber(value); }

// A difference of two nanosecond counts without overflow.
long double NsBetween(int64_t from, int64_t to) {
  return static_cast<long double>(static_cast<__int128>(to) - from);
}

// The samples of a block-time or block-bool value, fetched in order with one decoding cursor.
class TPSampleWalk {
 public:
  explicit TPSampleWalk(const TPValue& block) : block_(block), bool_(block.type == TPValueType::BlockBool) {}

  uint32_t Count() const { return bool_ ? block_.GetBoolBlockSampleCount() : block_.GetBlockSampleCount(); }
  int64_t Duration() const { return block_.GetAnyBlockDuration(); }
  TPUTCTime End() const { return block_.GetStamp().PlusNs(Duration()); }

  // Sample n (below Count) as a new value.
  TPHeldValue Sample(uint32_t n) {
    return Made(bool_ ? block_.GetBoolBlockSample(n, &boolCursor_) : block_.GetBlockSample(n, &cursor_),
                "a block sample");
  }

  // The block's own minimum or maximum, null for a block without samples.
  TPHeldValue Extreme(bool maximum) const {
    if (Count() == 0) return nullptr;
    if (bool_) return Made(maximum ? block_.GetBoolBlockMaxValue() : block_.GetBoolBlockMinValue(), "an extreme");
    return Made(maximum ? block_.GetBlockMaxValue() : block_.GetBlockMinValue(), "an extreme");
  }

  // The block's stored mean (for a block-bool the fraction of time true).
  TPHeldValue Mean() const {
    return Made(bool_ ? block_.GetBoolBlockMeanValue() : block_.GetBlockMeanValue(), "a block mean");
  }

  // Time of sample n; n = Count is the block's end.
  TPUTCTime Time(uint32_t n) {
    return bool_ ? block_.GetBoolBlockSampleTime(n, &timeCursor_) : block_.GetBlockSampleTime(n);
  }

 private:
  const TPValue& block_;
  const bool bool_;
  Client::SPBlockReadCursor cursor_;
  Client::SPBoolBlockReadCursor boolCursor_;
  Client::SPBoolBlockReadCursor timeCursor_;
};

// A block lying wholly inside From..To: beginning at or after From, ending before To.
bool IsInsideRange(const SPCalculationInfo& info, const TPValue& block) {
  const TPSampleWalk walk(block);
  return IsAtOrBefore(info.From, block.GetStamp()) && IsBefore(walk.End(), info.To);
}

// A spectrum as the Float value of its actual value (its largest line).
TPHeldValue SpectrumAsFloat(const TPValue& spectrum) {
  return Made(TPValue::NewFloat(spectrum.channelId, spectrum.GetStamp(), spectrum.state, TPValueKind::Sample,
                                spectrum.GetBlockActualValue()),
              "a spectrum's float");
}

void Keep(SPCalculationInfo& info, TPHeldValue value) {
  if (info.Value) TPValue::Release(info.Value);
  info.Value = value.release();
  info.HasValue = 1;
}

// An interval value of the mean step (a mean, minimum, maximum or last value read while the
// mean read runs); raw reads keep a value of another kind as it is.
bool IsIntervalValue(const SPCalculationInfo& info, const TPValue& value) {
  return info.MeanTimeBaseCode != 0 && info.ReadBegin == info.MeanBegin.count && value.kind != TPValueKind::Sample &&
         value.kind != TPValueKind::Unspecified;
}

// The first nanosecond of the interval the value stands for.
int64_t IntervalStart(const SPCalculationInfo& info, const TPValue& value) {
  return Client::AlignTimeToTimeBase(value.timeNs, info.MeanTimeBaseCode);
}

// An interval value of an interval that begins before the mean read's begin (delivered as the
// read's value before its begin): it would count a stretch of the range twice, or lie before From.
bool IsEarlierInterval(const SPCalculationInfo& info, const TPValue& value) {
  return IsIntervalValue(info, value) && IntervalStart(info, value) < info.MeanBegin.count;
}

// Whether an interval value can stand for the raw values of its interval: a finite number
// without an unusable state (an interval holding NaN or infinity hides its finite values).
bool StandsForRawValues(const TPValue& value) {
  return !IsNonFinite(value) && (value.state & TPValueState::UnusableMask) == 0;
}

// ---- Types 3 and 4 ----

bool Beats(long double number, long double best, bool maximum) { return maximum ? number > best : number < best; }

// Whether a value's number competes: a NaN or infinity whose state says so has the number 0
// and competes with it; one whose state does not say so stays out, since a NaN taken first
// could never be beaten and an infinite extreme leaves no finite range.
bool Competes(const TPValue& value) { return std::isfinite(Common::MeanNumber(value)); }

// What a block competes with: its own extreme when it lies wholly inside the range, else its
// best sample up to To, where the last sample at or before From (the value in effect there)
// replaces whatever came before it; null when nothing of it competes. Samples after To never
// compete, also when all of them lie after it: a value outside the range is not its extreme.
// A block-bool's best starts at true for the minimum and false for the maximum, so a later
// sample is taken only when it is false (true). When none is taken, its first sample after From
// competes (it holds the start value), not the block: the block's own number is the fraction of
// its time that is true, a value of no instant of the range.
TPHeldValue BlockCandidate(const SPCalculationInfo& info, const TPValue& block, bool maximum) {
  TPSampleWalk walk(block);
  if (IsInsideRange(info, block)) return walk.Extreme(maximum);
  const bool boolBlock = block.type == TPValueType::BlockBool;
  TPHeldValue best;
  TPHeldValue firstInRange;  // block-bool: what competes when no sample beats the start
  long double bestNumber = boolBlock && !maximum ? 1 : 0;
  const uint32_t count = walk.Count();
  for (uint32_t n = 0; n < count; ++n) {
    TPHeldValue sample = walk.Sample(n);
    const TPUTCTime time = sample->GetStamp();
    if (!IsAtOrBefore(time, info.To)) continue;
    const bool competes = Competes(*sample);
    if (IsAtOrBefore(time, info.From)) {
      best = competes ? std::move(sample) : nullptr;
      if (best) bestNumber = Common::MeanNumber(*best);
      continue;
    }
    if (!competes) continue;
    const long double number = Common::MeanNumber(*sample);
    if ((best || boolBlock) && !Beats(number, bestNumber, maximum)) {
      if (!best && !firstInRange) firstInRange = std::move(sample);
      continue;
    }
    best = std::move(sample);
    bestNumber = number;
  }
  return best ? std::move(best) : std::move(firstInRange);
}

// The first value wins whatever its number; a later one only with a strictly better number,
// so of equal extremes the earlier stays.
void Compete(SPCalculationInfo& info, TPHeldValue value, bool maximum, bool fromMeans) {
  if (IsNone(*value) || !Competes(*value)) {
    Client::MergeValueState(info.ValueState, value->state);
    return;
  }
  const long double number = Common::MeanNumber(*value);
  if (info.HasValue && !Beats(number, info.Sum, maximum)) return;
  info.Sum = number;
  info.ValueFromMeans = fromMeans ? 1 : 0;
  Keep(info, std::move(value));
}

void EvaluateExtreme(SPCalculationInfo& info, TPHeldValue value) {
  const bool maximum = info.Type == ctMaximum;
  if (IsEarlierInterval(info, *value)) return;
  if (IsBlock(*value)) {
    TPHeldValue candidate = BlockCandidate(info, *value, maximum);
    if (candidate) Compete(info, std::move(candidate), maximum, false);
    return;
  }
  if (value->type == TPValueType::Spectrum) {
    Compete(info, SpectrumAsFloat(*value), maximum, false);
    return;
  }
  const bool fromMeans = IsIntervalValue(info, *value);
  if (fromMeans && !StandsForRawValues(*value)) {
    info.RawReadNeeded = 1;
    return;
  }
  Compete(info, std::move(value), maximum, fromMeans);
}

// ---- Types 5 and 9 ----

// Calls `visit` with every sample of the block whose time lies in From..To.
template <typename Visit>
void ForSamplesInRange(const SPCalculationInfo& info, const TPValue& block, Visit&& visit) {
  TPSampleWalk walk(block);
  const uint32_t count = walk.Count();
  for (uint32_t n = 0; n < count; ++n) {
    const TPHeldValue sample = walk.Sample(n);
    const TPUTCTime time = sample->GetStamp();
    if (IsAtOrBefore(info.From, time) && IsAtOrBefore(time, info.To)) visit(*sample);
  }
}

void EvaluateSum(SPCalculationInfo& info, const TPValue& value) {
  if (!IsNone(value)) {
    info.HasValue = 1;
    if (IsBlock(value))
      ForSamplesInRange(info, value, [&](const TPValue& sample) { info.Sum += NumberOf(sample); });
    else
      info.Sum += NumberOf(value);
  }
  Client::MergeValueState(info.ValueState, value.state);
}

// A block counts all its samples, also those outside the range.
void EvaluateCount(SPCalculationInfo& info, const TPValue& value) {
  info.HasValue = 1;
  info.Count += IsBlock(value) ? TPSampleWalk(value).Count() : 1;
  Client::MergeValueState(info.ValueState, value.state);
}

// ---- Type 8 ----

// A block's first sample after From, null when none lies after it.
TPHeldValue FirstSampleAfterFrom(const SPCalculationInfo& info, const TPValue& block) {
  TPSampleWalk walk(block);
  const uint32_t count = walk.Count();
  for (uint32_t n = 0; n < count; ++n) {
    TPHeldValue sample = walk.Sample(n);
    if (IsBefore(info.From, sample->GetStamp())) return sample;
  }
  return nullptr;
}

// The first time after From of a value (a block's first sample after From); false without one.
bool FirstTimeAfterFrom(const SPCalculationInfo& info, const TPValue& value, int64_t& time) {
  if (!IsBlock(value)) {
    time = value.timeNs;
    return IsBefore(info.From, value.GetStamp());
  }
  const TPHeldValue sample = FirstSampleAfterFrom(info, value);
  if (!sample) return false;
  time = sample->timeNs;
  return true;
}

// The value whose first time after From is the earliest wins, whatever the order of arrival: a
// kept block is not replaced by a value that arrives later with a later time, which would answer
// a value that is not the first after From.
void EvaluateNextValue(SPCalculationInfo& info, TPHeldValue value) {
  int64_t time = 0;
  if (!FirstTimeAfterFrom(info, *value, time)) return;
  if (info.HasValue && info.Value && time >= info.NextTime) return;
  info.NextTime = time;
  Keep(info, std::move(value));
}

// ---- Types 2, 6, 10 and 11 ----

// Adds the stretch of d ns during which LastValue held (d >= 0).
void AddStretch(SPCalculationInfo& info, long double d) {
  const long double v = info.LastValue;
  switch (info.Type) {
    case ctRms:
      info.Sum += v * v * d;
      return;
    case ctStdDeviation: {
      // West's weighted update: the weight so far is the integral's length up to LastTime.
      ++info.Count;
      if (d <= 0) return;
      const long double before = NsBetween(info.From.count, info.LastTime);
      const long double delta = v - info.DeviationMean;
      const long double share = delta * d / (before + d);
      info.DeviationMean += share;
      info.SquareSum += before * delta * share;
      return;
    }
    default:
      info.Sum += d * v;
  }
}

enum class TPAdvanceOf { Sample, Value };

// Moves the integral forward to time t, from where the number x holds. A time at or before
// the read's begin stands for the read's begin (the value in effect there); the integral
// covers From..To: without a value in effect at From the number 0 holds up to the first value
// (one stretch of type 11) and the result is Incomplete; a time before LastTime adds nothing
// and holds from LastTime.
void Advance(SPCalculationInfo& info, int64_t t, double x, uint64_t state, TPAdvanceOf of) {
  const bool afterBegin = t > info.ReadBegin;
  const int64_t at = afterBegin ? t : info.ReadBegin;
  // The value before a later read's begin was taken already: read raw before it, or through
  // its interval value.
  const bool seen = info.Holding && t < info.ReadBegin && info.ReadBegin > info.From.count;
  if (!info.Holding) {
    info.Holding = 1;
    info.LastTime = info.From.count;
    info.LastValue = 0;
    info.DeviationMean = 0;
    if (at > info.From.count) info.ValueState |= TPValueState::Incomplete;
  }
  if (afterBegin || at > info.LastTime) {
    AddStretch(info, at > info.LastTime ? NsBetween(info.LastTime, at) : 0);
    if (at > info.LastTime) info.LastTime = at;
  }
  info.LastValue = x;
  if (afterBegin) {
    Client::MergeValueState(info.ValueState, state);
  } else if (of == TPAdvanceOf::Value) {
    if (t == info.From.count)
      info.ValueState = state & ~kLowStateByte;
    else if (!seen)
      Client::MergeValueState(info.ValueState, state);
  }
}

// Time from which a plain value holds: its own time; for types 2 and 6 a mean from its
// interval's start and an interval's last value from the interval's end.
int64_t HoldsFrom(const SPCalculationInfo& info, const TPValue& value) {
  const bool meanTypes = info.Type == ctTimeMean || info.Type == ctIntegral;
  if (!meanTypes || !IsIntervalValue(info, value)) return value.timeNs;
  const int64_t start = IntervalStart(info, value);
  if (value.kind != TPValueKind::Last) return start;
  return Client::SaturateToInt64(static_cast<__int128>(start) + Client::TimeBaseIntervals[info.MeanTimeBaseCode]);
}

// A block: its samples from the one in effect at the read's begin up to To (types 2 and 6 take
// a block wholly inside the range by its stored mean), then its last sample holds from the
// block's end (or To, when that comes first).
void IntegrateBlock(SPCalculationInfo& info, const TPValue& block) {
  TPSampleWalk walk(block);
  const uint32_t count = walk.Count();
  const bool meanTypes = info.Type == ctTimeMean || info.Type == ctIntegral;
  bool any = false;
  uint32_t last = 0;
  double lastNumber = 0;
  if (meanTypes && IsInsideRange(info, block)) {
    const TPHeldValue mean = walk.Mean();
    Advance(info, block.timeNs, NumberOf(*mean), mean->state, TPAdvanceOf::Sample);
    if (count > 0) {
      any = true;
      last = count - 1;
      lastNumber = NumberOf(*walk.Sample(last));
    }
  } else {
    const uint64_t blockState = block.state;
    TPHeldValue pending;  // the latest sample before the read's begin, not yet taken
    const auto take = [&](TPHeldValue sample, uint32_t n) {
      lastNumber = NumberOf(*sample);
      Advance(info, sample->timeNs, lastNumber, meanTypes ? sample->state : blockState, TPAdvanceOf::Sample);
      any = true;
      last = n;
    };
    uint32_t pendingIndex = 0;
    for (uint32_t n = 0; n < count; ++n) {
      TPHeldValue sample = walk.Sample(n);
      if (!IsAtOrBefore(sample->GetStamp(), info.To)) break;
      if (sample->timeNs < info.ReadBegin) {
        pending = std::move(sample);
        pendingIndex = n;
        continue;
      }
      if (pending) take(std::move(pending), pendingIndex);
      take(std::move(sample), n);
    }
    if (pending) take(std::move(pending), pendingIndex);
  }
  TPUTCTime end = any ? walk.Time(last + 1) : walk.Time(0);
  if (count == 0) end = walk.End();
  int64_t t = end.count;
  if (t > info.To.count) t = info.To.count;
  Advance(info, t, any ? lastNumber : 0, block.state, TPAdvanceOf::Value);
}

void EvaluateIntegral(SPCalculationInfo& info, const TPValue& value) {
  if (IsEarlierInterval(info, value)) return;
  const bool interval = IsIntervalValue(info, value);
  const uint64_t state = interval ? value.state & ~kIntervalMarks : value.state;
  if (IsNone(value)) {
    Client::MergeValueState(info.ValueState, state);
    return;
  }
  // A mean holds from its interval's start: without a value in effect before it, the raw values
  // may begin later inside that interval.
  if (interval && (!StandsForRawValues(value) || !info.Holding)) {
    info.RawReadNeeded = 1;
    return;
  }
  info.HasValue = 1;
  if (IsBlock(value)) {
    IntegrateBlock(info, value);
    return;
  }
  Advance(info, HoldsFrom(info, value), NumberOf(value), state, TPAdvanceOf::Value);
}

// ---- Results ----

// The record's result for types 2, 6, 10 and 11: the integral closed at To; the mean types
// divide by the range's length W = To - From.
long double IntegralResult(const SPCalculationInfo& info) {
  const int64_t to = info.To.count;
  const long double d = to > info.LastTime ? NsBetween(info.LastTime, to) : 0;
  const long double w = to > info.From.count ? NsBetween(info.From.count, to) : 0;
  const long double v = info.LastValue;
  switch (info.Type) {
    case ctTimeMean:
      return w > 0 ? (info.Sum + d * v) / w : v;
    case ctIntegral:
      return (info.Sum + d * v) / kNsPerSecond;
    case ctRms:
      return w > 0 ? std::sqrt((info.Sum + d * v * v) / w) : std::fabs(v);
    default: {
      const int64_t count = info.Count + 1;
      if (count <= 1 || w <= 0) return 0;
      long double squares = info.SquareSum;
      if (d > 0) {
        const long double before = NsBetween(info.From.count, info.LastTime);
        const long double delta = v - info.DeviationMean;
        squares += before * delta * delta * d / (before + d);
      }
      const __int128 weight = static_cast<__int128>(to) - info.From.count;
      const long double divisor = static_cast<long double>(weight - weight / count);
      return std::sqrt(squares / divisor);
    }
  }
}

// A new Sample value at To with the record's merged state (the makers clear bit 0 and set 0x100).
TPValue* NewResult(const SPCalculationInfo& info, long double number) {
  const uint64_t state = info.ValueState;
  if (info.Type == ctCount) return TPValue::NewInt64(info.ChannelId, info.To, state, TPValueKind::Sample, info.Count);
  const double result = LongDoubleToDoubleSat(&number);
  return TPValue::NewDouble(info.ChannelId, info.To, state, TPValueKind::Sample, result);
}

// Types 1 and 8: the sample of a block that stands for it (null when it has none).
TPValue* BlockSampleResult(const SPCalculationInfo& info, const TPValue& block) {
  if (info.Type == ctNextValue) return FirstSampleAfterFrom(info, block).release();
  // The sample in effect at From, or the last one when the block ended before From.
  const TPUTCTime end = TPSampleWalk(block).End();
  const TPUTCTime at = IsAtOrBefore(end, info.From) ? end.MinusNs(1) : info.From;
  if (block.type == TPValueType::BlockBool) return block.GetBoolBlockSampleAtTime(at);
  Client::SPBlockReadCursor cursor;
  return block.GetBlockSampleAtTime(at.count, &cursor);
}

// The kept value as the result: one reference of the caller's that may be changed.
TPValue* KeptResult(const SPCalculationInfo& info) {
  const TPValue& kept = *info.Value;
  switch (info.Type) {
    case ctValueAt:
    case ctNextValue:
      if (IsBlock(kept)) return BlockSampleResult(info, kept);
      if (kept.type == TPValueType::Spectrum) return SpectrumAsFloat(kept).release();
      break;
    case ctMinimum:
    case ctMaximum:
      if (IsBefore(kept.GetStamp(), info.From)) {
        TPUTCTime time = kept.GetStamp();
        time.count = info.From.count;
        time.ValidateWithZone(kept.GetStamp());
        return TPValue::NewCopy(kept, time);
      }
      break;
    default:
      break;
  }
  return TPValue::NewCopy(kept);
}

TPValue* ResultOf(const SPCalculationInfo& info) {
  switch (info.Type) {
    case ctTimeMean:
    case ctIntegral:
    case ctRms:
    case ctStdDeviation:
      return NewResult(info, IntegralResult(info));
    case ctSum:
    case ctCount:
      return NewResult(info, info.Sum);
    default:
      return info.Value ? KeptResult(info) : nullptr;
  }
}

// One more reference of a record's Value (a copy for a value without heap payload); marks the
// record Failed when the pool gives no cell.
TPValue* ShareInto(SPCalculationEvaluation& record, TPValue* value) {
  if (!value) return nullptr;
  TPValue* shared = TPValue::Share(value);
  if (!shared) record.Failed = 1;
  return shared;
}

}  // namespace

SPCalculationInfo::SPCalculationInfo(const SPCalculationInfo& other) : SPCalculationFields(other) {
  Value = ShareInto(*this, other.Value);
}

SPCalculationInfo& SPCalculationInfo::operator=(const SPCalculationInfo& other) {
  if (this == &other) return *this;
  TPValue* const old = Value;
  SPCalculationFields::operator=(other);
  Value = ShareInto(*this, other.Value);
  if (old) TPValue::Release(old);
  return *this;
}

SPCalculationInfo::~SPCalculationInfo() {
  if (Value) TPValue::Release(Value);
}

void EvaluateCalculationValue(SPCalculationInfo& info, TPValue* value) {
  TPHeldValue held(value);
  if (!held || info.RawReadNeeded) return;
  switch (info.Type) {
    case ctValueAt:
    case ctChannelConfig:
      Keep(info, std::move(held));
      return;
    case ctNextValue:
      EvaluateNextValue(info, std::move(held));
      return;
    case ctMinimum:
    case ctMaximum:
      EvaluateExtreme(info, std::move(held));
      return;
    case ctSum:
      EvaluateSum(info, *held);
      return;
    case ctCount:
      EvaluateCount(info, *held);
      return;
    case ctTimeMean:
    case ctIntegral:
    case ctRms:
    case ctStdDeviation:
      EvaluateIntegral(info, *held);
      return;
    default:
      return;
  }
}

void ResetEvaluation(SPCalculationInfo& info) {
  const uint8_t failed = info.Failed;
  if (info.Value) TPValue::Release(info.Value);
  static_cast<SPCalculationEvaluation&>(info) = SPCalculationEvaluation{};
  info.Failed = failed;
}

void StoreEvaluation(SPCalculationInfo& stored, const SPCalculationInfo& working) {
  TPValue* const old = stored.Value;
  static_cast<SPCalculationEvaluation&>(stored) = working;
  if (old == working.Value) return;
  stored.Value = ShareInto(stored, working.Value);
  if (old) TPValue::Release(old);
}

TPValue* MakeCalculationResult(SPCalculationInfo& info, int32_t& code) {
  if (info.Failed) {
    code = 1;
    return nullptr;
  }
  if (!info.HasValue) {
    code = 10102;
    return nullptr;
  }
  TPValue* result = GuardCall("MakeCalculationResult", nullptr, [&info] { return ResultOf(info); });
  if (!result) {
    code = 1;
    return nullptr;
  }
  result->state &= ~kResultClearedBits;
  code = 0;
  return result;
}

}  // namespace HDB
