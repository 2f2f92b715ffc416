/*
 * Turns one block value into the single values from which a part builds its means. SplitBlockTime
 * and SplitBlockBool drop empty blocks, ask the matching Choose method for the split, and run one
 * helper that calls the sink for each derived value. Statistics go out as HandOn and single
 * samples or transitions as Route. The helpers rely on the checks made before them: at least one
 * sample or transition, and an interval above 0 wherever they divide by it. Nothing is kept
 * between calls; read cursors live only within one split.
 */
#include "HDB/Parts/THDBBlockSplitter.h"

#include <algorithm>
#include <cstring>

#include "Common/Time/UTCTime.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

namespace {

using Int128 = __int128;

constexpr uint64_t kIntermittent = TPValueState::Intermittent;
// Bit 8 marks floats derived from block-time values; bools derived from block-bool values lack it.
constexpr uint64_t kDerivedMark = 0x100;
// Cleared from derived states, since a derived value carries one number of its own and not the
// block's payload.
constexpr uint64_t kOwnPayload = TPValueState::HeapPayload;
constexpr int kStepShift = 16;
// More samples than this per interval make a block dense enough to be split into intervals.
constexpr int kDenseSamples = 8;

// The start of the interval that holds t (toward minus infinity), in 128 bits.
Int128 IntervalStart(int64_t t, int64_t interval) {
  // C++ division truncates toward zero, so a negative remainder needs one step down: t = -1 with
  // interval 10 gives quotient 0, then -1, and the start -10. The interval must not be 0.
  Int128 quotient = Int128(t) / interval;
  if (Int128(t) % interval < 0) --quotient;
  return quotient * interval;
}

// The block's time with the count `ns`, in the block's zone.
TPUTCTime TimeAt(const TPValue& block, int64_t ns) {
  const TPUTCTime stamp = block.GetStamp();
  TPUTCTime time = stamp;
  time.count = ns;
  time.ValidateWithZone(stamp);
  return time;
}

// A derived float: the block's channel, `time`, the block's state without its own payload and
// intermittent mark (plus `intermittent`), marked as derived.
TPValue* DerivedFloat(const TPValue& block, const TPUTCTime& time, TPValueKind kind, float number, bool intermittent) {
  const uint64_t state =
      (block.state & ~(kOwnPayload | kIntermittent)) | kDerivedMark | (intermittent ? kIntermittent : 0);
  return TPValue::NewFloat(block.channelId, time, state, kind, number);
}

// A derived bool: the block's channel and state without its own payload and derived mark.
TPValue* DerivedBool(const TPValue& block, const TPUTCTime& time, TPValueKind kind, bool flag, uint64_t intermittent) {
  // Here intermittent is the state bit itself or 0, not a bool as in DerivedFloat; passing true
  // would set bit 0 instead.
  const uint64_t state = (block.state & ~(kOwnPayload | kDerivedMark | kIntermittent)) | intermittent;
  return TPValue::NewBool(block.channelId, time, state, kind, flag);
}

// Takes over the caller's reference and releases it after the sink has run. A null value is
// skipped, so one that could not be made does not stop the others.
void Emit(const TPSplitSink& sink, TPValue* derived, uint32_t first, uint32_t last, TPSplitTarget target) {
  if (!derived) return;
  sink(derived, first, last, target);
  TPValue::Release(derived);
}

// Whether sample i of the block is intermittent: all samples are, or the last one is marked.
bool SampleIntermittent(const TPValue& block, const Client::TPBlockTimeValue& samples, uint32_t i) {
  if (samples.Flags & Client::TPBlockTimeValue::FlagTimedSamples) return true;
  const bool lastMarked =
      (samples.Flags & Client::TPBlockTimeValue::FlagNotContinued) || (block.state & kIntermittent) != 0;
  return i + 1 == samples.SampleCount && lastMarked;
}

void SplitWholeBlockTime(const TPValue& block, const Client::TPBlockTimeValue& samples, const TPSplitSink& sink) {
  const Client::TPBlockStatistics statistics = samples.GetStatistics();
  const TPUTCTime time = block.GetStamp();
  // Needs at least one sample: a count of 0 would wrap to the largest uint32_t.
  const uint32_t last = samples.SampleCount - 1;
  Emit(sink, DerivedFloat(block, time, TPValueKind::Mean, statistics.mean, false), 0, last, TPSplitTarget::HandOn);
  Emit(sink, DerivedFloat(block, time, TPValueKind::Minimum, statistics.minimum, false), 0, last,
       TPSplitTarget::HandOn);
  Emit(sink, DerivedFloat(block, time, TPValueKind::Maximum, statistics.maximum, false), 0, last,
       TPSplitTarget::HandOn);
  // The last nanosecond inside the block. A block at 0 of 1000 ns in a 1000 ns interval puts its
  // last sample at 999; at 1000 it would fall into the next interval.
  const TPUTCTime end = time.PlusNs(samples.Duration - 1);
  Emit(sink, DerivedFloat(block, end, TPValueKind::Sample, statistics.last, SampleIntermittent(block, samples, last)),
       last, last, TPSplitTarget::HandOn);
}

void SplitIntervals(const TPValue& block, const Client::TPBlockTimeValue& samples, int64_t interval,
                    const TPSplitSink& sink) {
  const int64_t t0 = block.timeNs;
  const uint32_t n = samples.SampleCount;
  const int64_t duration = samples.Duration;
  const Int128 blockEnd = Int128(t0) + duration - 1;
  // Example with t0 = 5, 100 samples over 100 ns and interval 20: the first interval ends at 19
  // and takes samples 0 to 14, the next ends at 39 and takes 15 to 34, and the last takes 95 to
  // 99.
  Int128 intervalStart = t0;
  Int128 intervalEnd = IntervalStart(t0, interval) + interval - 1;
  Client::SPBlockReadCursor cursor;
  for (uint32_t first = 0; blockEnd > intervalStart && first < n;) {
    // The index of the sample at the interval's last nanosecond, rounded down. The product is
    // taken in 128 bits before the division.
    const Int128 reach = (intervalEnd - t0) * n / duration;
    // The last interval usually reaches beyond the block, so the index is clamped before it is
    // narrowed to 32 bits.
    const uint32_t last = static_cast<uint32_t>(std::min<Int128>(reach, n - 1));
    if (last >= first) {
      // The range is passed with its last sample before its first. The cursor is carried from
      // interval to interval.
      const Client::TPBlockStatistics range = samples.GetRangeStatistics(&cursor, last, first);
      // A lone sample gets no mean, minimum or maximum of its own; only the Sample value below
      // goes out.
      if (last > first) {
        const TPUTCTime at = TimeAt(block, TPBlockSplitter::SampleTime(t0, samples.SampleInterval, first));
        Emit(sink, DerivedFloat(block, at, TPValueKind::Mean, range.mean, false), first, last, TPSplitTarget::HandOn);
        Emit(sink, DerivedFloat(block, at, TPValueKind::Minimum, range.minimum, false), first, last,
             TPSplitTarget::HandOn);
        Emit(sink, DerivedFloat(block, at, TPValueKind::Maximum, range.maximum, false), first, last,
             TPSplitTarget::HandOn);
      }
      const TPUTCTime at = TimeAt(block, TPBlockSplitter::SampleTime(t0, samples.SampleInterval, last));
      Emit(sink, DerivedFloat(block, at, TPValueKind::Sample, range.last, SampleIntermittent(block, samples, last)),
           last, last, TPSplitTarget::HandOn);
      // Moves only past samples already handed out, so the ranges neither overlap nor leave a gap.
      first = last + 1;
    }
    intervalStart = intervalEnd + 1;
    intervalEnd += interval;
  }
}

void SplitSamples(const TPValue& block, uint32_t n, const TPSplitSink& sink) {
  Client::SPBlockReadCursor cursor;
  // Each sample is routed by its own time, as the block may run past the part's end.
  for (uint32_t i = 0; i < n; ++i) Emit(sink, block.GetBlockSample(i, &cursor), i, i, TPSplitTarget::Route);
}

void SplitWholeBlockBool(const TPValue& block, const Client::TPBlockBoolValue& transitions, const TPSplitSink& sink) {
  const Client::TPBoolBlockStatistics statistics = transitions.GetStatistics();
  const TPUTCTime time = block.GetStamp();
  const uint32_t last = transitions.TransitionCount - 1;
  // The flag is the majority state: a block true for 30 % of its time gives false here, while the
  // float slot set below keeps 0.3.
  TPValue* mean = DerivedBool(block, time, TPValueKind::Mean, statistics.mean >= 0.5f, 0);
  // The mean holds the fraction of time true in the float slot.
  if (mean) std::memcpy(mean->payload + sizeof(uint32_t), &statistics.mean, sizeof(statistics.mean));
  Emit(sink, mean, 0, last, TPSplitTarget::HandOn);
  Emit(sink, DerivedBool(block, time, TPValueKind::Minimum, statistics.minimum != 0, 0), 0, last,
       TPSplitTarget::HandOn);
  Emit(sink, DerivedBool(block, time, TPValueKind::Maximum, statistics.maximum != 0, 0), 0, last,
       TPSplitTarget::HandOn);
  // Only this value takes over the block's intermittent bit; the three statistics pass 0.
  TPValue* lastState = DerivedBool(block, time.PlusNs(transitions.Duration - 1), TPValueKind::Sample,
                                   statistics.last != 0, block.state & kIntermittent);
  Emit(sink, lastState, last, last, TPSplitTarget::HandOn);
}

void SplitTransitions(const TPValue& block, const Client::TPBlockBoolValue& transitions, const TPSplitSink& sink) {
  const uint32_t count = transitions.TransitionCount;
  Client::SPBoolBlockReadCursor cursor;
  // One value serves the transitions as long as no store keeps it.
  TPValue* value = nullptr;
  // Stops before the last transition, which is made separately below from the block. Written as i
  // + 1 < count so that nothing is subtracted from an unsigned count.
  for (uint32_t i = 0; i + 1 < count; ++i) {
    TPUTCTime time;
    bool state = false;
    if (!transitions.GetSampleTime(i, &cursor, time, state, &block)) continue;
    // A count other than 1 means that a sink took a reference. Overwriting the value would change
    // what that sink keeps, so this reference is given up and a new value is made.
    if (value && value->RefCount() != 1) {
      TPValue::Release(value);
      value = nullptr;
    }
    if (!value) {
      value = DerivedBool(block, time, TPValueKind::Sample, state, 0);
      if (!value) continue;
    } else {
      // Time, flag byte and float mirror must change together, or a reader of the float would see
      // the previous transition's state. Kind and state bits stay as they were made.
      value->SetStamp(time);
      const float mirror = state ? 1.0f : 0.0f;
      value->payload[0] = state ? 1 : 0;
      std::memcpy(value->payload + sizeof(uint32_t), &mirror, sizeof(mirror));
    }
    // The sink is called directly: Emit would release the reference that the next round reuses.
    sink(value, i, i, TPSplitTarget::Route);
  }
  if (value) TPValue::Release(value);
  Emit(sink, transitions.GetSampleValue(count - 1, &cursor, &block), count - 1, count - 1, TPSplitTarget::Route);
}

}  // namespace

int64_t TPBlockSplitter::SampleTime(int64_t t0, int64_t step, uint32_t i) {
  // Multiplying before the shift keeps the fraction from being lost at each step: a step of 1.5 ns
  // is 98304, and sample 3 lies at 294912 >> 16 = 4 ns after t0, not at 3.
  return static_cast<int64_t>(Int128(t0) + ((Int128(i) * step) >> kStepShift));
}

bool TPBlockSplitter::EndsInItsInterval(int64_t t0, int64_t duration, int64_t interval, bool strict) {
  const Int128 end = Int128(t0) + duration;
  const Int128 next = IntervalStart(t0, interval) + interval;
  // The end is exclusive. A block at 500 of 500 ns with interval 1000 ends at 1000, where the next
  // interval starts: accepted normally, refused when strict.
  return strict ? duration < interval && end < next : duration <= interval && end <= next;
}

TPBlockSplitter::TPSplit TPBlockSplitter::ChooseBlockTimeSplit(const TPValue& block, int64_t interval,
                                                               int64_t partEnd) {
  const Client::TPBlockTimeValue* samples = block.GetBlockTime();
  // Also keeps an interval of 0 away from the division in IntervalStart.
  if (!samples || interval <= 0) return TPSplit::Samples;
  const int64_t duration = samples->Duration;
  if (EndsInItsInterval(block.timeNs, duration, interval, false)) return TPSplit::WholeBlock;
  // Cross-multiplied to avoid a rounding division. Over 10 s with a 1 s interval, 80 samples are
  // exactly 8 per interval and not dense; 81 are.
  const bool dense = Int128(duration) * kDenseSamples < Int128(interval) * samples->SampleCount;
  // A block that reaches partEnd is not split into intervals, since those are handed to this
  // part's own classes; its samples are routed one by one instead.
  if (block.IsBlockUsable() && dense && Int128(block.timeNs) + duration < partEnd) return TPSplit::Intervals;
  return TPSplit::Samples;
}

TPBlockSplitter::TPSplit TPBlockSplitter::ChooseBlockBoolSplit(const TPValue& block, int64_t interval) {
  const Client::TPBlockBoolValue* transitions = block.GetBlockBool();
  if (!transitions || interval <= 0) return TPSplit::Transitions;
  // Strict, unlike the block-time choice: a block-bool value that ends exactly on the interval's
  // boundary is split into its transitions.
  return EndsInItsInterval(block.timeNs, transitions->Duration, interval, true) ? TPSplit::WholeBlock
                                                                                : TPSplit::Transitions;
}

void TPBlockSplitter::SplitBlockTime(const TPValue& block, int64_t interval, int64_t partEnd, const TPSplitSink& sink) {
  const Client::TPBlockTimeValue* samples = block.GetBlockTime();
  // A block without samples stands for nothing.
  if (!samples || samples->SampleCount == 0) return;
  switch (ChooseBlockTimeSplit(block, interval, partEnd)) {
    case TPSplit::WholeBlock:
      SplitWholeBlockTime(block, *samples, sink);
      return;
    case TPSplit::Intervals:
      SplitIntervals(block, *samples, interval, sink);
      return;
    default:
      SplitSamples(block, samples->SampleCount, sink);
      return;
  }
}

void TPBlockSplitter::SplitBlockBool(const TPValue& block, int64_t interval, const TPSplitSink& sink) {
  const Client::TPBlockBoolValue* transitions = block.GetBlockBool();
  // The helpers subtract 1 from the count, so an empty block must end here.
  if (!transitions || transitions->TransitionCount == 0) return;
  if (ChooseBlockBoolSplit(block, interval) == TPSplit::WholeBlock) {
    SplitWholeBlockBool(block, *transitions, sink);
  } else {
    SplitTransitions(block, *transitions, sink);
  }
}

}  // namespace HDB
