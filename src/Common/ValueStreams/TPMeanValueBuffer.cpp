#include "Common/ValueStreams/TPMeanValueBuffer.h"

#include <cmath>
#include <iterator>

#include "Common/Bytes/CompactFloat.h"
#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/Values/TimeBase.h"

namespace Common {

namespace {

using Client::SPGroupSettings;
using Client::TPKindOptions;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;

constexpr uint8_t kRawCode = 1;
constexpr uint8_t kDayCode = 10;
constexpr uint8_t kWeekCode = 11;
constexpr uint8_t kMonthCode = 12;
constexpr uint8_t kTwoDayCode = 46;
constexpr uint8_t kFourDayCode = 47;
constexpr uint8_t kTwoWeekCode = 48;
constexpr uint8_t kOutputFlagsMask = 0xFF;
// State bit 31: the Offline of an earlier value ended within the interval.
constexpr uint64_t kOfflineEnded = 0x80000000;
// A value marked Offline this close to now is also listed at once.
constexpr int64_t kNowWindowNs = 2 * kNsPerSecond;
constexpr int kMonthsPerYear = 12;

int64_t Saturate(__int128 value) {
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(value);
}

int64_t SaturatedAdd(int64_t a, int64_t b) { return Saturate(static_cast<__int128>(a) + b); }

// The interval of a time-base code; 0 for codes beyond the table.
int64_t CodeInterval(uint8_t code) { return code < Client::kTimeBaseCodeCount ? Client::TimeBaseIntervals[code] : 0; }

bool IsDayMultipleCode(uint8_t code) {
  return code == kDayCode || code == kWeekCode || code == kTwoDayCode || code == kFourDayCode || code == kTwoWeekCode;
}

bool HasValidTime(const TPValue& value) { return (value.timeFlags & TPUTCTime::FlagValid) != 0; }

// The value lies before the group's start time, both times valid.
bool IsBeforeStart(const TPValue& value, const SPGroupSettings& settings) {
  return HasValidTime(value) && settings.startTime.IsValid() && value.timeNs < settings.startTime.count;
}

// First nanosecond of a calendar month in the zone `zoneOffsetNs` east of
// UTC; month 13 is January of the next year.
int64_t MonthStart(int year, int month, int64_t zoneOffsetNs) {
  if (month > kMonthsPerYear) {
    ++year;
    month = 1;
  }
  return Saturate(static_cast<__int128>(DaysFromDate(year, month, 1)) * kNsPerDay - zoneOffsetNs);
}

// From the first day of a month this lands in the next month, whatever its length.
constexpr int64_t kMonthStep = 32 * kNsPerDay;

bool IsNearNow(const TPValue& value) {
  const TPUTCTime now = TPUTCTime::Now(false);
  if (!now.IsValid() || !HasValidTime(value)) return false;
  return value.timeNs > SaturatedAdd(now.count, -kNowWindowNs) && value.timeNs < SaturatedAdd(now.count, kNowWindowNs);
}

}  // namespace

bool IsCalendarCode(uint8_t code) { return code == kMonthCode || IsDayMultipleCode(code); }

int64_t IntervalStartInZone(int64_t time, uint8_t code, int64_t zoneOffsetNs) {
  if (!IsCalendarCode(code)) return Client::AlignTimeToTimeBase(time, code);
  const int64_t shown = SaturatedAdd(time, zoneOffsetNs);
  if (code != kMonthCode) return SaturatedAdd(FloorToMultiple(shown, CodeInterval(code)), -zoneOffsetNs);
  TPUTCTime decoded = TPUTCTime::MinTime();
  decoded.count = shown;
  decoded.displayMode = TPUTCTime::DisplayUTC;
  int year = 0, month = 0, day = 0;
  decoded.DecodeDate(year, month, day);
  return MonthStart(year, month, zoneOffsetNs);
}

TPMeanValueBuffer::TPMeanValueBuffer() = default;

TPMeanValueBuffer::TPMeanValueBuffer(int64_t id, const Client::TPGroupSettings* group, bool holdBack)
    : TPValueBuffer(id, group), holdBack_(group && holdBack) {}

TPMeanValueBuffer::~TPMeanValueBuffer() { TPMeanValueBuffer::Clear(); }

SPGroupSettings TPMeanValueBuffer::GroupSettings() const {
  SPGroupSettings fetched;
  return GroupSettingsNow(fetched);
}

void TPMeanValueBuffer::SetMeanInterval(uint8_t inputCode) {
  if (inputCode >= Client::kTimeBaseCodeCount) return;
  const bool changed = inputCode != inputCode_;
  if (changed) {
    inputCode_ = inputCode;
    inputInterval_ = CodeInterval(inputCode);
  }
  const SPGroupSettings settings = GroupSettings();
  outputCode_ = Group() ? settings.meanIntervalCode : kRawCode;
  aggregating_ = Group() && CodeInterval(inputCode_) < CodeInterval(outputCode_);
  outputInterval_ = aggregating_ ? CodeInterval(outputCode_) : 1;
  if (Group()) {
    outputFlags_ = static_cast<uint8_t>(settings.kindOptions & kOutputFlagsMask);
    thinning_ = (settings.optionWord & SPGroupSettings::OptionThinMeans) &&
                (settings.kindOptions & TPKindOptions::LastValues);
  } else {
    outputFlags_ = TPKindOptions::All;
    thinning_ = false;
  }
  if (changed) ResetEntries();
}

bool TPMeanValueBuffer::SetSourceInterval(int64_t outputInterval, uint8_t outputFlags) {
  if (Group() || outputInterval <= 0) return false;
  if (outputInterval == outputInterval_) return true;
  outputInterval_ = outputInterval;
  outputCode_ = 0;
  aggregating_ = CodeInterval(inputCode_) < outputInterval;
  outputFlags_ = outputFlags;
  thinning_ = false;
  ResetEntries();
  return true;
}

bool TPMeanValueBuffer::Append(TPValueBuffer&, bool) { return false; }

void TPMeanValueBuffer::ResetEntries() {
  ListAllPending();
  for (auto& [id, entry] : entries_) TPValue::Release(entry.carried);
  entries_.clear();
  cachedEntry_ = nullptr;
  cachedChannel_ = 0;
}

void TPMeanValueBuffer::Clear() {
  TPValueBuffer::Clear();
  for (auto& [id, value] : lastResults_) TPValue::Release(value);
  lastResults_.clear();
  for (auto& [id, value] : held_) TPValue::Release(value);
  held_.clear();
  ReleaseOutputs();
  ResetEntries();
  emitted_ = 0;
}

bool TPMeanValueBuffer::Add(TPValue* value, bool force) {
  if (!value) return false;
  return GuardCall("TPMeanValueBuffer::Add", false, [&] {
    if (holdBack_) {
      const SPGroupSettings settings = GroupSettings();
      if (settings.storing) {
        if (IsBeforeStart(*value, settings)) {
          HoldBack(value);
          return false;
        }
        if (!held_.empty()) ReleaseHeld(*value, settings, force);
      }
    }
    if (!aggregating_ || force || (value->state & TPValueState::NoMean)) return Output(value, force);
    switch (value->type) {
      case TPValueType::BlockTime:
        return AddBlockTime(value, GroupSettings());
      case TPValueType::BlockBool:
        return AddBlockBool(value, GroupSettings());
      default:
        return AddToChannel(value);
    }
  });
}

TPValue* TPMeanValueBuffer::HeldForm(TPValue* value) {
  switch (value->type) {
    case TPValueType::Bool:
    case TPValueType::Int64:
    case TPValueType::Float:
    case TPValueType::Double:
    case TPValueType::Time:
    case TPValueType::String:
    case TPValueType::None:
    case TPValueType::Spectrum:
    case TPValueType::Utf8String:
    case TPValueType::Characteristic:
      return value;
    case TPValueType::BlockTime:
    case TPValueType::BlockBool: {
      TPValue* last = BlockLastValue(*value);
      TPValue::Release(value);
      return last;
    }
    default:
      TPValue::Release(value);
      return nullptr;
  }
}

// Only the latest value before the start is kept per channel.
void TPMeanValueBuffer::HoldBack(TPValue* value) {
  const int64_t channelId = value->channelId;
  TPValue* kept = HeldForm(value);
  const auto held = held_.find(channelId);
  if (held == held_.end()) {
    if (kept) held_.emplace(channelId, kept);
    return;
  }
  TPValue::Release(held->second);
  if (kept) {
    held->second = kept;
  } else {
    held_.erase(held);
  }
}

TPValue* TPMeanValueBuffer::TakeHeld(ChannelMap<TPValue*>::iterator held, const SPGroupSettings& settings) {
  TPValue* copy = TPValue::NewCopy(*held->second);
  TPValue::Release(held->second);
  held_.erase(held);
  if (copy && settings.preStartCount == 0) copy->timeNs = settings.startTime.count;
  return copy;
}

// The first value after the start delivers the channel's held value first;
// a value at (or, with invalid times, before) the start drops it.
void TPMeanValueBuffer::ReleaseHeld(const TPValue& value, const SPGroupSettings& settings, bool force) {
  const auto held = held_.find(value.channelId);
  if (held == held_.end()) return;
  if (HasValidTime(value) && settings.startTime.IsValid() && settings.startTime.count < value.timeNs) {
    TPValue* copy = TakeHeld(held, settings);
    if (!copy) return;
    if (aggregating_ && !force && !(copy->state & TPValueState::NoMean)) {
      AddToChannel(copy);
    } else {
      Output(copy, force);
    }
    return;
  }
  if (value.timeNs <= settings.startTime.count) {
    TPValue::Release(held->second);
    held_.erase(held);
  }
}

TPMeanValueBuffer::SPMeanValueEntry& TPMeanValueBuffer::EntryOf(int64_t channelId) {
  if (cachedEntry_ && cachedChannel_ == channelId) return *cachedEntry_;
  cachedEntry_ = &entries_[channelId];
  cachedChannel_ = channelId;
  return *cachedEntry_;
}

bool TPMeanValueBuffer::AddToChannel(TPValue* value) {
  SPMeanValueEntry& entry = EntryOf(value->channelId);
  const int64_t time = value->timeNs;
  TPMeanValue& accumulator = entry.accumulator;
  if (!accumulator.IsEmpty() && entry.intervalEnd < time) {
    EmitInterval(value->channelId, entry);
    if (entry.intervalEnd < time) {
      EmitInterval(value->channelId, entry);
      StartInterval(entry, time);
    }
  }
  // An interval that does not begin with this value begins with the carried
  // value; without one it begins here and is incomplete. The accumulator
  // takes its state from its first value, so the mark is set after the add.
  bool incomplete = false;
  if (accumulator.IsEmpty()) {
    StartInterval(entry, time);
    if (entry.intervalStart != time) {
      if (!entry.carried || (entry.carried->state & TPValueState::Intermittent)) {
        entry.intervalStart = FloorToMultiple(time, inputInterval_);
        incomplete = true;
      } else {
        entry.carried->timeNs = entry.intervalStart;
        accumulator.Add(entry.carried, inputInterval_, outputFlags_);
      }
    }
  }
  const bool added = accumulator.Add(value, inputInterval_, outputFlags_);
  if (incomplete) accumulator.state |= TPValueState::Incomplete;
  entry.lastState = value->state;
  if ((value->state & TPValueState::Offline) && IsNearNow(*value)) Output(TPValue::Share(value), false);
  TPValue::Release(value);
  return added;
}

// Intervals of day multiples and months follow the calendar of the group's
// zone: the offset z of the group's start time places both the interval
// and the month that the time falls in. Other intervals follow each other
// seamlessly or lie on multiples of their length.
void TPMeanValueBuffer::StartInterval(SPMeanValueEntry& entry, int64_t time) {
  const int64_t length = outputInterval_;
  if (Group() && IsCalendarCode(outputCode_)) {
    const int64_t zoneOffset = GroupSettings().startTime.ZoneOffsetNs();
    entry.intervalStart = IntervalStartInZone(time, outputCode_, zoneOffset);
    if (outputCode_ == kMonthCode) {
      const int64_t next = IntervalStartInZone(SaturatedAdd(entry.intervalStart, kMonthStep), kMonthCode, zoneOffset);
      entry.intervalEnd = SaturatedAdd(next, -1);
      return;
    }
  } else if (IsDayMultipleCode(outputCode_)) {
    entry.intervalStart = FloorToMultiple(time, length);
  } else {
    const int64_t end = entry.intervalEnd;
    const __int128 past = static_cast<__int128>(time) - end;
    entry.intervalStart = past > 0 && past <= length ? end + 1 : FloorToMultiple(time, length);
  }
  entry.intervalEnd = SaturatedAdd(entry.intervalStart, length - 1);
}

// A complete interval's mean is divided by its real length: a calendar
// month lasts 28 to 31 days, not the 28 of its code.
long double TPMeanValueBuffer::LengthFactor(const SPMeanValueEntry& entry) {
  return 1.0L / (static_cast<long double>(entry.intervalEnd) - entry.intervalStart + 1);
}

void TPMeanValueBuffer::EmitResults(int64_t channelId, const SPMeanValueEntry& entry) {
  if (Group()) {
    const SPGroupSettings settings = GroupSettings();
    if (entry.intervalEnd < settings.startTime.count && settings.preStartCount == 0) return;
  }
  const TPMeanValue& accumulator = entry.accumulator;
  TPUTCTime resultTime;
  resultTime.count = entry.intervalEnd;
  resultTime.ValidateWithZone(accumulator.LastTime());
  const bool single = thinning_ && (accumulator.state & TPMeanValue::SingleValue);
  const auto emit = [&](auto fill) {
    TPValue* result = TPValue::NewNone(channelId, resultTime, 0, TPValueKind::Sample);
    if (!result) return;
    if (fill(*result)) {
      Output(result, false);
    } else {
      TPValue::Release(result);
    }
  };
  if ((outputFlags_ & TPKindOptions::Means) && !single)
    emit([&](TPValue& result) {
      return accumulator.GetMean(result, resultTime, outputFlags_, LengthFactor(entry), entry.intervalStart);
    });
  if ((outputFlags_ & TPKindOptions::Minima) &&
      !(thinning_ && (single || accumulator.minimum == accumulator.lastValue)))
    emit([&](TPValue& result) { return accumulator.GetMin(result, resultTime); });
  if ((outputFlags_ & TPKindOptions::Maxima) &&
      !(thinning_ && (single || accumulator.maximum == accumulator.lastValue)))
    emit([&](TPValue& result) { return accumulator.GetMax(result, resultTime); });
  if (outputFlags_ & TPKindOptions::LastValues)
    emit([&](TPValue& result) { return accumulator.GetLast(result, resultTime); });
}

// The sample that carries the interval's last value into the next one.
TPValue* TPMeanValueBuffer::MakeCarry(int64_t channelId, const SPMeanValueEntry& entry) const {
  const TPMeanValue& accumulator = entry.accumulator;
  const TPUTCTime time = accumulator.LastTime();
  const uint64_t state = entry.lastState | TPMeanValue::CarriedMark;
  const double last = accumulator.lastValue;
  constexpr auto kSample = TPValueKind::Sample;
  switch (static_cast<TPValueType>(accumulator.sourceType)) {
    case TPValueType::Bool:
      return TPValue::NewBool(channelId, time, state, kSample, last != 0);
    case TPValueType::Int64: {
      const double whole = std::trunc(last);
      return TPValue::NewInt64(channelId, time, state, kSample, DoubleToInt64Sat(&whole));
    }
    case TPValueType::Float:
      return TPValue::NewFloat(channelId, time, state, kSample, DoubleToFloatSat(&last));
    case TPValueType::Double:
    case TPValueType::Characteristic:
      return TPValue::NewDouble(channelId, time, state, kSample, last);
    case TPValueType::None:
      return TPValue::NewNone(channelId, time, state, kSample);
    case TPValueType::Float24: {
      uint8_t packed[3];
      FloatToFloat24(packed, DoubleToFloatSat(&last));
      return TPValue::NewFloat(channelId, time, state, kSample, Float24ToFloat(packed));
    }
    default:
      return nullptr;
  }
}

void TPMeanValueBuffer::EmitInterval(int64_t channelId, SPMeanValueEntry& entry) {
  TPMeanValue& accumulator = entry.accumulator;
  if (accumulator.IsEmpty()) return;
  EmitResults(channelId, entry);
  TPValue* carry = MakeCarry(channelId, entry);
  TPValue::Release(entry.carried);
  entry.carried = carry;
  const uint64_t state = accumulator.state;
  accumulator.Reset();
  const bool incomplete = (state & TPValueState::Incomplete) != 0;
  const bool gap =
      (state & TPValueState::Intermittent) || ((state & TPValueState::Offline) && !(state & kOfflineEnded));
  const bool backward = (state & TPValueState::BackwardTime) != 0;
  if (!carry || gap) return;
  if (!incomplete && carry->timeNs <= entry.intervalStart) return;
  if ((outputFlags_ & TPKindOptions::LastValues) && !(outputFlags_ & TPKindOptions::Means)) return;
  carry->state &= ~TPValueState::Incomplete;
  if (backward && carry->timeNs < entry.intervalStart) {
    StartInterval(entry, carry->timeNs);
  } else {
    StartInterval(entry, SaturatedAdd(entry.intervalEnd, 1));
  }
  carry->timeNs = entry.intervalStart;
  Add(TPValue::Share(carry), false);
}

TPMeanValueBuffer::SPChannelOutput& TPMeanValueBuffer::OutputOf(int64_t channelId) {
  if (cachedOutput_ && cachedOutputChannel_ == channelId) return *cachedOutput_;
  cachedOutput_ = &outputs_[channelId];
  cachedOutputChannel_ = channelId;
  return *cachedOutput_;
}

// Last results are thinned unless they are the only results; the results before a last value
// wait for it where one follows each interval: the intervals made here when last values are
// asked for, and a read's stored intervals, which come with their last value (the read's end
// flushes the buffer).
bool TPMeanValueBuffer::HoldsResults() const {
  if (outputFlags_ == TPKindOptions::LastValues) return false;
  return aggregating_ ? (outputFlags_ & TPKindOptions::LastValues) != 0 : Group() != nullptr;
}

bool TPMeanValueBuffer::ListValue(SPChannelOutput& output, TPValue* value, bool force) {
  const SPListedMark mark{MeanNumber(*value), value->kind == TPValueKind::Last};
  if (!TPValueBuffer::Add(value, force)) return false;
  ++emitted_;
  SPListedMarks& listed = output.listed;
  const bool repeatsRun = !mark.last && !listed.empty() && !listed.back().last && listed.back().number == mark.number;
  if (repeatsRun) return true;
  // The thinning looks back over a few marks only: a run, a last value, a run, a last value.
  if (!listed.Push(mark)) output.listedBefore = true;
  return true;
}

void TPMeanValueBuffer::ListPending(SPChannelOutput& output) {
  for (TPValue* value : output.pending) ListValue(output, value, false);
  output.pending.clear();
}

void TPMeanValueBuffer::ListAllPending() {
  for (auto& [id, output] : outputs_) ListPending(output);
}

void TPMeanValueBuffer::ReleaseOutputs() {
  for (auto& [id, output] : outputs_) {
    for (TPValue* value : output.pending) TPValue::Release(value);
  }
  outputs_.clear();
  cachedOutput_ = nullptr;
  cachedOutputChannel_ = 0;
}

bool TPMeanValueBuffer::Output(TPValue* value, bool force) {
  if (!value) return false;
  SPChannelOutput& output = OutputOf(value->channelId);
  if (force || value->kind != TPValueKind::Last || outputFlags_ == TPKindOptions::LastValues) {
    const TPValueKind kind = value->kind;
    const bool result = kind == TPValueKind::Mean || kind == TPValueKind::Minimum || kind == TPValueKind::Maximum;
    if (!force && result && HoldsResults()) {
      // An interval's results share its end time: another time begins another interval.
      if (!output.pending.empty() && output.pending.back()->timeNs != value->timeNs) ListPending(output);
      output.pending.push_back(value);
      return true;
    }
    ListPending(output);
    return ListValue(output, value, force);
  }
  // A Last result among other results: one that repeats the channel's last one takes the
  // repeating results of its interval out again.
  const auto last = lastResults_.find(value->channelId);
  TPValue* previous = last == lastResults_.end() ? nullptr : last->second;
  bool result = true;
  if (!previous || TPValue::Differs(value, previous)) {
    ListPending(output);
    result = ListValue(output, TPValue::Share(value), false);
  } else {
    result = OutputRepeatedLast(output, *value);
  }
  TPValue::Release(previous);
  if (result) {
    lastResults_[value->channelId] = value;
    return true;
  }
  if (last != lastResults_.end()) lastResults_.erase(last);
  TPValue::Release(value);
  return false;
}

// Walks back over the channel's listed marks and its held results as over one list: from the
// end, past results equal to the value that are no last values. The held results go when the
// walk ends at a last value (with Intermittent: one before which the results differ), or at the
// channel's first value, equal to the value; otherwise they are listed with the value.
bool TPMeanValueBuffer::OutputRepeatedLast(SPChannelOutput& output, TPValue& value) {
  const size_t listed = output.listed.size();
  const size_t count = listed + output.pending.size();
  if (count == 0) return true;
  const double number = MeanNumber(value);
  const auto markAt = [&](size_t at) {
    if (at < listed) return output.listed[at];
    const TPValue& held = *output.pending[at - listed];
    return SPListedMark{MeanNumber(held), held.kind == TPValueKind::Last};
  };
  const auto walkBack = [&](size_t at) {
    for (SPListedMark mark = markAt(at); at != 0 && mark.number == number && !mark.last; mark = markAt(--at)) {
    }
    return at;
  };
  const size_t back = walkBack(count - 1);
  size_t further = back;
  if ((value.state & TPValueState::Intermittent) && back != 0) further = walkBack(back - 1);
  const SPListedMark backMark = markAt(back);
  const bool repeatsLast = backMark.last && (further == back || !markAt(further).last);
  const bool equalFirst = back == 0 && !output.listedBefore && backMark.number == number;
  if (!repeatsLast && !equalFirst) {
    ListPending(output);
    return ListValue(output, TPValue::Share(&value), false);
  }
  for (TPValue* held : output.pending) TPValue::Release(held);
  output.pending.clear();
  return true;
}

void TPMeanValueBuffer::Flush(const TPUTCTime& time, bool clear) {
  GuardCall("TPMeanValueBuffer::Flush", [&] {
    if (holdBack_) {
      const SPGroupSettings settings = GroupSettings();
      const TPUTCTime& start = settings.startTime;
      if (settings.storing && start.IsValid() && time.IsValid() && start.count < time.count) {
        while (!held_.empty()) {
          TPValue* copy = TakeHeld(held_.begin(), settings);
          holdBack_ = false;
          Add(copy, false);
          holdBack_ = true;
        }
      }
    }
    if (aggregating_) {
      for (auto& [channelId, entry] : entries_) {
        if (entry.intervalEnd > time.count && !(entry.accumulator.state & TPValueState::BackwardTime)) continue;
        EmitInterval(channelId, entry);
        if (entry.intervalEnd <= time.count) EmitInterval(channelId, entry);
      }
      if (clear) ResetEntries();
    }
    // Results still waiting for a last value that has not come.
    ListAllPending();
  });
}

}  // namespace Common
