// The triggers of write groups: the trigger state moves on with every buffer handed to
// AddValueBuffer and with the timer; a window that opens queues the channels' latest earlier
// values at its begin (start values), one that closed queues them at its end, marked
// Intermittent (end values), once the wall clock is 1.5 s past the end or the next window opens.
#include "HDB/Write/THDBTriggers.h"

#include <cstdint>
#include <shared_mutex>

#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueState;

namespace {

// The end values of a closed window are queued this long after its end.
constexpr int64_t kEndFillDelayNs = 1'500'000'000;
constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerUs = 1'000;

// Trigger modes.
constexpr int16_t kTimeOfDay = 1;
constexpr int16_t kLevel = 2;
constexpr int16_t kRisingEdge = 3;
constexpr int16_t kFallingEdge = 4;
constexpr int16_t kSingleStep = 5;

// A group's trigger settings, read under its lock; times of day as the signed remainder of a
// day (ns).
struct SPTriggerSettings {
  int16_t StartMode;
  int16_t StopMode;
  int64_t StartTimeOfDay;
  int64_t StopTimeOfDay;
  int64_t StartChannel;
  int64_t StopChannel;
};

SPTriggerSettings ReadTriggerSettings(const TPHDBWriteChannelGroup& group) {
  std::shared_lock hold(group.WriteLock());
  return {group.StartTrigger.Mode,
          group.StopTrigger.Mode,
          group.StartTrigger.Time.count % kNsPerDay,
          group.StopTrigger.Time.count % kNsPerDay,
          group.StartTrigger.ChannelId,
          group.StopTrigger.ChannelId};
}

// The local calendar day of an instant and its local clock time since midnight (ns).
struct SPLocalDay {
  int Year;
  int Month;
  int Day;
  int64_t TimeOfDay;
};

SPLocalDay LocalDayOf(TPUTCTime now) {
  now.displayMode = TPUTCTime::DisplayLocal;
  SPLocalDay day{};
  now.DecodeDate(day.Year, day.Month, day.Day);
  int hour = 0, minute = 0, second = 0, ms = 0, us = 0, ns = 0;
  now.DecodeTime(hour, minute, second, ms, us, ns);
  day.TimeOfDay = ((int64_t{hour} * 60 + minute) * 60 + second) * kNsPerSecond + ms * kNsPerMs + us * kNsPerUs + ns;
  return day;
}

// The instant at which the local clock shows `timeOfDay` on the day `days` after `day`, by the
// calendar (a clock time that day skips moves forward by the gap, a repeated one is the earlier
// instant), not as midnight plus elapsed time, which is an hour off on a change day.
int64_t LocalClockTime(const SPLocalDay& day, int64_t timeOfDay, int days) {
  int64_t seconds = timeOfDay / kNsPerSecond;
  int64_t fraction = timeOfDay % kNsPerSecond;
  if (fraction < 0) {
    fraction += kNsPerSecond;
    --seconds;
  }
  return TPUTCTime::FromParts(
             static_cast<uint16_t>(day.Year), static_cast<uint16_t>(day.Month), static_cast<int16_t>(day.Day + days),
             static_cast<int16_t>(seconds / 3600), static_cast<int16_t>(seconds / 60 % 60),
             static_cast<int16_t>(seconds % 60), static_cast<uint16_t>(fraction / kNsPerMs),
             static_cast<uint16_t>(fraction / kNsPerUs % 1000), static_cast<uint16_t>(fraction % kNsPerUs), false)
      .count;
}

// Whether the value is an edge after `last` (null: no value yet): a true value after a false
// one for rising edges, a false value after a true one for falling edges.
bool IsEdge(const TPValue& value, const TPValue* last, bool rising) {
  if (value.GetBool() != rising) return false;
  return !last || last->GetBool() != rising;
}

// Calls `visit` for each value of the channel in the buffer, in buffer order (none without a
// buffer); the values stay in the buffer.
template <class Visit>
void ForChannelValues(const Common::TPValueBuffer* buffer, int64_t channel, Visit visit) {
  if (!buffer) return;
  for (TPValue* value : buffer->Values()) {
    if (value->channelId == channel) visit(value);
  }
}

}  // namespace

// ---- TriggerInfoMap ----

void ReplaceTriggerValue(TPValue*& slot, TPValue* value) {
  TPValue::Release(slot);
  slot = value;
}

SPTriggerInfo* TPTriggerInfoMap::Find(int64_t groupId) {
  const auto found = entries_.find(groupId);
  return found == entries_.end() ? nullptr : &found->second;
}

SPTriggerInfo& TPTriggerInfoMap::FindOrCreate(int64_t groupId, bool& created) {
  const auto [entry, inserted] = entries_.try_emplace(groupId);
  created = inserted;
  return entry->second;
}

void TPTriggerInfoMap::Erase(int64_t groupId) {
  const auto found = entries_.find(groupId);
  if (found == entries_.end()) return;
  ReplaceTriggerValue(found->second.LastStartValue, nullptr);
  ReplaceTriggerValue(found->second.LastStopValue, nullptr);
  entries_.erase(found);
}

void TPTriggerInfoMap::Clear() {
  for (auto& [groupId, info] : entries_) {
    ReplaceTriggerValue(info.LastStartValue, nullptr);
    ReplaceTriggerValue(info.LastStopValue, nullptr);
  }
  entries_.clear();
}

// ---- The trigger check ----

void TPWriteDataBase::CheckTriggers(TPHDBWriteChannelGroup* group, Common::TPValueBuffer* buffer, int64_t* begin,
                                    int64_t* end) {
  const SPTriggerSettings settings = ReadTriggerSettings(*group);
  bool created = false;
  SPTriggerInfo& info = TriggerInfoMap.FindOrCreate(group->ID, created);
  const bool wasTriggered = info.Triggered;
  // One reading of the wall clock serves the whole check.
  const TPUTCTime now = TPUTCTime::Now(false);
  const SPLocalDay today = LocalDayOf(now);
  const int64_t maxTime = TPUTCTime::MaxTime().count;
  const auto openAt = [&](int64_t from) {
    info.Triggered = true;
    info.Begin = from;
    info.End = maxTime;
  };

  switch (settings.StartMode) {
    case kTimeOfDay:
      if (!info.Triggered && today.TimeOfDay > settings.StartTimeOfDay)
        openAt(LocalClockTime(today, settings.StartTimeOfDay, 0));
      break;
    case kLevel:
      ForChannelValues(buffer, settings.StartChannel, [&](TPValue* value) {
        const bool on = value->GetBool();
        if (on && !info.Triggered) {
          openAt(value->timeNs);
        } else if (!on && info.Triggered) {
          info.Triggered = false;
          info.End = value->timeNs;
        }
      });
      break;
    case kRisingEdge:
    case kFallingEdge:
      ForChannelValues(buffer, settings.StartChannel, [&](TPValue* value) {
        if (IsEdge(*value, info.LastStartValue, settings.StartMode == kRisingEdge)) openAt(value->timeNs);
        ReplaceTriggerValue(info.LastStartValue, ShareValue(value));
      });
      break;
    case kSingleStep:
      if (settings.StartChannel == 0) break;
      ForChannelValues(buffer, settings.StartChannel, [&](TPValue* value) {
        if (IsEdge(*value, info.LastStartValue, true)) AddSingleStep(value->GetStamp(), group->ID);
        ReplaceTriggerValue(info.LastStartValue, ShareValue(value));
      });
      break;
    default:
      break;
  }

  switch (settings.StopMode) {
    case kTimeOfDay:
      if (!info.Triggered) break;
      info.End = LocalClockTime(today, settings.StopTimeOfDay, 0);
      // A window that opened before midnight ends on the next day.
      if (settings.StartMode == kTimeOfDay && info.Begin > info.End) {
        info.End = LocalClockTime(today, settings.StopTimeOfDay, 1);
      }
      if (now.count > info.End) info.Triggered = false;
      break;
    case kRisingEdge:
    case kFallingEdge:
      ForChannelValues(buffer, settings.StopChannel, [&](TPValue* value) {
        if (IsEdge(*value, info.LastStopValue, settings.StopMode == kRisingEdge) && value->timeNs > info.Begin) {
          info.Triggered = false;
          info.End = value->timeNs;
        }
        ReplaceTriggerValue(info.LastStopValue, ShareValue(value));
      });
      break;
    default:
      break;
  }

  if (info.Triggered != wasTriggered || created) GroupsChanged = true;
  if (!wasTriggered && info.Triggered) {
    if (info.EndFillTime != 0) {
      QueueTriggerEndValues(group, info.EndValuesTime);
      info.EndFillTime = 0;
    }
    QueueTriggerStartValues(*group, buffer, info.Begin);
  } else if (wasTriggered && !info.Triggered) {
    info.EndValuesTime = info.End;
    info.EndFillTime = SaturatingAdd(info.End, kEndFillDelayNs);
  } else if (!created && !info.Triggered && info.EndFillTime != 0 && now.count > info.EndFillTime) {
    QueueTriggerEndValues(group, info.EndValuesTime);
    info.EndFillTime = 0;
  }
  *begin = info.Begin;
  *end = info.End;
}

void TPWriteDataBase::CheckAllTriggers() {
  TPLockHold hold(DataBaseLock);
  // Only AddValueBuffer makes entries, so this walk meets no insert.
  for (auto& [groupId, info] : TriggerInfoMap) {
    TPHDBWriteChannelGroup* group = FindGroupLocked(groupId);
    if (!group) continue;
    int64_t begin = 0;
    int64_t end = 0;
    CheckTriggers(group, nullptr, &begin, &end);
  }
}

bool TPWriteDataBase::TriggerAllowsStoring(int64_t groupId) {
  const SPTriggerInfo* info = TriggerInfoMap.Find(groupId);
  return !info || info->Triggered;
}

// ---- Start and end values ----

void TPWriteDataBase::QueueTriggerStartValues(TPHDBWriteChannelGroup& group, const Common::TPValueBuffer* buffer,
                                              int64_t begin) {
  const int count = group.GetChannelCount();
  for (int i = 0; i < count; ++i) {
    const int64_t channel = group.GetChannelID(static_cast<unsigned>(i));
    if (channel == 0) continue;
    TPValue* candidate = SearchPreviousTriggerValue(channel, begin);
    ForChannelValues(buffer, channel, [&](TPValue* value) {
      if (value->timeNs == begin) {
        ReplaceTriggerValue(candidate, nullptr);
      } else if (value->timeNs < begin && !(candidate && candidate->timeNs >= value->timeNs)) {
        ReplaceTriggerValue(candidate, ShareValue(value));
      }
    });
    if (!candidate) continue;
    if (TPValue* copy = CopyValue(*candidate, begin, candidate->state)) {
      QueueValueLocked(copy);
    } else {
      ReportLostCopy(*candidate, begin);
    }
    TPValue::Release(candidate);
  }
}

void TPWriteDataBase::QueueTriggerEndValues(TPHDBWriteChannelGroup* group, int64_t time) {
  const int count = group->GetChannelCount();
  for (int i = 0; i < count; ++i) {
    const int64_t channel = group->GetChannelID(static_cast<unsigned>(i));
    if (channel != 0) QueueTriggerEndValue(channel, time);
  }
}

bool TPWriteDataBase::QueueTriggerEndValue(int64_t channelId, int64_t time) {
  TPValue* found = SearchPreviousTriggerValue(channelId, SaturatingAdd(time, 1));
  if (!found) return false;
  bool queued = false;
  if (found->timeNs < time) {
    if (TPValue* copy = CopyValue(*found, time, found->state | TPValueState::Intermittent)) {
      QueueValueLocked(copy);
      DrainAllRequested = true;
      queued = true;
    } else {
      ReportLostCopy(*found, time);
    }
  }
  TPValue::Release(found);
  return queued;
}

bool TPWriteDataBase::PassesTriggerWindow(const TPValue& value, const SPTriggerWindow& window,
                                          Common::TPValueBuffer& buffer) {
  if (value.timeNs < window.Begin) return false;
  if (value.timeNs <= window.End) return true;
  const int64_t channel = value.channelId;
  if (QueueTriggerEndValue(channel, window.End)) {
    while (TPValue* later = buffer.GetNextChannelValue(channel, false)) TPValue::Release(later);
  }
  return false;
}

}  // namespace HDB
