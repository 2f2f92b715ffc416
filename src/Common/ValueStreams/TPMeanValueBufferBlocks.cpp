#include "Common/ValueStreams/TPMeanValueBuffer.h"

#include <algorithm>
#include <cstring>

#include "Common/Values/TimeBase.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"

// Block values while aggregating: a block inside one output interval becomes
// its statistics; a block-time value with many samples per interval becomes
// the statistics of each interval's piece; other blocks go in sample by
// sample (block-bool values transition by transition).

namespace Common {

namespace {

using Client::SPGroupSettings;
using Client::TPBlockBoolValue;
using Client::TPBlockTimeValue;
using Client::TPKindOptions;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

constexpr uint8_t kFiveMinuteCode = 6;
// Pieces pay off from more than this many samples per output interval.
constexpr int64_t kSamplesPerPiece = 8;
constexpr int kSampleIntervalShift = 16;  // sample intervals count 1/65536 ns
constexpr uint64_t kBoolClearedBits = TPValueState::HeapPayload | TPValueState::ScalarPayload;
constexpr size_t kWordBytes = 4;

TPUTCTime StampAt(const TPValue& value, __int128 timeNs) {
  TPUTCTime time = value.GetStamp();
  time.count = static_cast<int64_t>(std::clamp<__int128>(timeNs, INT64_MIN, INT64_MAX));
  return time;
}

// The block lies between the group's start and end (always without group).
bool InWindow(const TPValue& value, int64_t duration, const SPGroupSettings* settings) {
  if (!settings) return true;
  return settings->startTime.count <= value.timeNs &&
         static_cast<__int128>(value.timeNs) + duration < settings->endTime.count;
}

// The end of the output interval that holds `time`, counted from the time
// origin with truncation as the whole-block rules count it.
__int128 NextMultiple(int64_t time, int64_t interval) {
  return (static_cast<__int128>(time / interval) + 1) * interval;
}

// The first index from which samples before the group's start are fed: the
// first at or after the start, less the group's pre-start count.
int64_t FirstFedIndex(int64_t firstAtStart, uint32_t preStartCount) {
  return firstAtStart > preStartCount ? firstAtStart - preStartCount : 0;
}

TPValue* NewBool(const TPValue& owner, const TPUTCTime& time, uint64_t state, TPValueKind kind, bool flag) {
  return TPValue::NewBool(owner.channelId, time, state, kind, flag);
}

}  // namespace

TPValue* TPMeanValueBuffer::BlockLastValue(const TPValue& value) {
  return value.type == Client::TPValueType::BlockTime ? value.GetBlockLastValue() : value.GetBoolBlockLastValue();
}

void TPMeanValueBuffer::AddMade(TPValue* value) {
  if (value) AddToChannel(value);
}

void TPMeanValueBuffer::AddMadeFloat(const TPValue& block, TPValueKind kind, float number, const TPUTCTime& time,
                                     uint64_t state) {
  AddMade(TPValue::NewFloat(block.channelId, time, state, kind, number));
}

// Every interval result needs the level of the block: the level counts as the interval's value
// (a minimum or maximum alone leaves the interval empty, so it would never be listed) and is what
// the interval carries on.
bool TPMeanValueBuffer::FeedsLevel() const {
  return (outputFlags_ & (TPKindOptions::Means | TPKindOptions::Minima | TPKindOptions::Maxima |
                          TPKindOptions::LastValues)) != 0;
}

void TPMeanValueBuffer::AddBlockStatistics(const TPValue& value, const Client::TPBlockStatistics& statistics,
                                           const TPUTCTime& time, uint64_t state) {
  if (FeedsLevel()) AddMadeFloat(value, TPValueKind::Mean, statistics.mean, time, state);
  if (outputFlags_ & TPKindOptions::Minima) AddMadeFloat(value, TPValueKind::Minimum, statistics.minimum, time, state);
  if (outputFlags_ & TPKindOptions::Maxima) AddMadeFloat(value, TPValueKind::Maximum, statistics.maximum, time, state);
}

bool TPMeanValueBuffer::AddBlockTime(TPValue* value, const SPGroupSettings& settings) {
  const TPBlockTimeValue* block = value->GetBlockTime();
  if (!block) {
    TPValue::Release(value);
    return false;
  }
  const SPGroupSettings* group = Group() ? &settings : nullptr;
  const int64_t duration = value->GetBlockDuration();
  const int64_t count = value->GetBlockSampleCount();
  const int64_t length = outputInterval_;
  const bool whole = InWindow(*value, duration, group) && duration <= length &&
                     static_cast<__int128>(value->timeNs) + duration <= NextMultiple(value->timeNs, length);
  if (whole) {
    AddWholeBlockTime(*value, *block);
  } else if (value->IsBlockUsable() &&
             (length >= Client::TimeBaseIntervals[kFiveMinuteCode] ||
              static_cast<__int128>(length) * count > static_cast<__int128>(kSamplesPerPiece) * duration)) {
    AddBlockTimePieces(*value, *block);
  } else {
    AddBlockTimeSamples(*value, group);
  }
  TPValue::Release(value);
  return true;
}

// Made values carry the block's state as a number's, without Intermittent;
// the last sample is intermittent when the block is not continued.
uint64_t TPMeanValueBuffer::MadeState(const TPValue& value) {
  return (value.state & ~(TPValueState::Intermittent | TPValueState::HeapPayload)) | TPValueState::ScalarPayload;
}

void TPMeanValueBuffer::AddWholeBlockTime(const TPValue& value, const TPBlockTimeValue& block) {
  const Client::TPBlockStatistics statistics = block.GetStatistics();
  const uint64_t state = MadeState(value);
  AddBlockStatistics(value, statistics, value.GetStamp(), state);
  if (!FeedsLevel()) return;
  const bool gap = (block.Flags & (TPBlockTimeValue::FlagNotContinued | TPBlockTimeValue::FlagTimedSamples)) ||
                   (value.state & TPValueState::Intermittent);
  const TPUTCTime end = StampAt(value, static_cast<__int128>(value.timeNs) + block.Duration - 1);
  AddMadeFloat(value, TPValueKind::Sample, statistics.last, end, state | (gap ? TPValueState::Intermittent : 0));
}

// The block cut at the multiples of the output interval: per piece the mean,
// minimum and maximum of its samples but the last, at its first sample, and
// its last sample.
void TPMeanValueBuffer::AddBlockTimePieces(const TPValue& value, const TPBlockTimeValue& block) {
  const int64_t time = value.timeNs;
  const int64_t duration = value.GetBlockDuration();
  const int64_t count = value.GetBlockSampleCount();
  const int64_t length = outputInterval_;
  const uint64_t state = MadeState(value);
  const bool means = FeedsLevel();
  const auto sampleTime = [&](int64_t n) {
    return StampAt(value, time + ((static_cast<__int128>(block.SampleInterval) * n) >> kSampleIntervalShift));
  };
  Client::SPBlockReadCursor cursor;
  const __int128 blockLast = static_cast<__int128>(time) + duration - 1;
  __int128 pieceStart = time;
  __int128 pieceEnd = static_cast<__int128>(FloorToMultiple(time, length)) + length - 1;
  int64_t first = 0;
  // The loop runs only for durations of 2 ns and more, so the division is safe.
  while (pieceStart < blockLast) {
    const int64_t last = static_cast<int64_t>(std::min<__int128>(count - 1, (pieceEnd - time) * count / duration));
    if (last >= first) {
      const Client::TPBlockStatistics statistics =
          block.GetRangeStatistics(&cursor, static_cast<uint32_t>(last), static_cast<uint32_t>(first));
      if (first < last) {
        AddBlockStatistics(value, statistics, sampleTime(first), state);
      }
      if (means || last == first) {
        const bool gap = (block.Flags & TPBlockTimeValue::FlagTimedSamples) ||
                         (last >= count - 1 && ((block.Flags & TPBlockTimeValue::FlagNotContinued) ||
                                                (value.state & TPValueState::Intermittent)));
        const uint64_t lastState = state | (gap ? TPValueState::Intermittent : 0);
        AddMadeFloat(value, TPValueKind::Sample, statistics.last, sampleTime(last), lastState);
      }
    }
    first = last + 1;
    pieceStart = pieceEnd + 1;
    pieceEnd += length;
  }
}

void TPMeanValueBuffer::AddBlockTimeSamples(const TPValue& value, const SPGroupSettings* group) {
  const int64_t count = value.GetBlockSampleCount();
  int64_t first = 0;
  if (group && value.timeNs < group->startTime.count) {
    int64_t atStart = 0;
    while (atStart < count && value.GetBlockSampleTime(static_cast<uint32_t>(atStart)).count < group->startTime.count)
      ++atStart;
    first = FirstFedIndex(atStart, group->preStartCount);
  }
  Client::SPBlockReadCursor cursor;
  for (int64_t n = first; n < count; ++n) {
    TPValue* sample = value.GetBlockSample(static_cast<uint32_t>(n), &cursor);
    if (!sample) continue;
    if (group && sample->timeNs > group->endTime.count) {
      TPValue::Release(sample);
      continue;
    }
    AddToChannel(sample);
  }
}

bool TPMeanValueBuffer::AddBlockBool(TPValue* value, const SPGroupSettings& settings) {
  const TPBlockBoolValue* block = value->GetBlockBool();
  if (!block) {
    TPValue::Release(value);
    return false;
  }
  const SPGroupSettings* group = Group() ? &settings : nullptr;
  const int64_t duration = value->GetBoolBlockDuration();
  const bool whole = InWindow(*value, duration, group) && duration < outputInterval_ &&
                     static_cast<__int128>(value->timeNs) + duration < NextMultiple(value->timeNs, outputInterval_);
  if (whole) {
    AddWholeBlockBool(*value, *block);
  } else {
    AddBlockBoolTransitions(*value, *block, group);
  }
  TPValue::Release(value);
  return true;
}

void TPMeanValueBuffer::AddWholeBlockBool(const TPValue& value, const TPBlockBoolValue& block) {
  const Client::TPBoolBlockStatistics statistics = block.GetStatistics();
  const uint64_t state = value.state & ~(TPValueState::Intermittent | kBoolClearedBits);
  const TPUTCTime start = value.GetStamp();
  const bool means = FeedsLevel();
  if (means) {
    TPValue* mean = NewBool(value, start, state, TPValueKind::Mean, statistics.mean >= 0.5f);
    if (mean) std::memcpy(mean->payload + kWordBytes, &statistics.mean, sizeof(statistics.mean));
    AddMade(mean);
  }
  if (outputFlags_ & TPKindOptions::Minima)
    AddMade(NewBool(value, start, state, TPValueKind::Minimum, statistics.minimum != 0));
  if (outputFlags_ & TPKindOptions::Maxima)
    AddMade(NewBool(value, start, state, TPValueKind::Maximum, statistics.maximum != 0));
  if (means)
    AddMade(NewBool(value, StampAt(value, static_cast<__int128>(value.timeNs) + block.Duration - 1),
                    value.state & ~kBoolClearedBits, TPValueKind::Sample, statistics.last != 0));
}

void TPMeanValueBuffer::AddBlockBoolTransitions(const TPValue& value, const TPBlockBoolValue& block,
                                                const SPGroupSettings* group) {
  const int64_t count = block.TransitionCount;
  if (count == 0) return;
  int64_t first = 0;
  if (group && value.timeNs < group->startTime.count && count != 1) {
    int64_t atStart = 0;
    for (; atStart < count - 1; ++atStart) {
      TPValue* transition = block.GetSampleValue(static_cast<uint32_t>(atStart), nullptr, &value);
      const bool reached = transition && transition->timeNs >= group->startTime.count;
      TPValue::Release(transition);
      if (reached) break;
    }
    first = FirstFedIndex(atStart, group->preStartCount);
  }
  const uint64_t state = value.state & ~(TPValueState::Intermittent | kBoolClearedBits);
  const auto inTime = [&](int64_t timeNs) { return !group || timeNs <= group->endTime.count; };
  Client::SPBoolBlockReadCursor cursor;
  for (int64_t n = first; n < count - 1; ++n) {
    TPUTCTime time;
    bool flag = false;
    if (!block.GetSampleTime(static_cast<uint32_t>(n), &cursor, time, flag, &value) || !inTime(time.count)) continue;
    AddMade(NewBool(value, time, state, TPValueKind::Sample, flag));
  }
  TPValue* last = block.GetSampleValue(static_cast<uint32_t>(count - 1), &cursor, &value);
  if (last && !inTime(last->timeNs)) {
    TPValue::Release(last);
    return;
  }
  AddMade(last);
}

}  // namespace Common
