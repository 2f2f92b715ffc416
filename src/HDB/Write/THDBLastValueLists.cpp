// The latest-value and combine-value lists of the channels: kept in memory only, updated by the
// drain pass and by AddValueBuffer under "DataBase", searched by the mean stores, StopStorage
// and the triggers.
#include <algorithm>
#include <utility>

#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueState;
using Client::TPValueType;

namespace {

// A newer value more than this much older than a list's newest empties the list (ns).
constexpr int64_t kLastValueSpan = 10'000'000'000;
// A combine list keeps more than kCombineKeep values only while they span at most this (ns)
// and number at most kCombineMost; it trims kCombineStep at a time.
constexpr int64_t kCombineSpan = 4'000'000'000;
constexpr int32_t kCombineKeep = 32;
constexpr int32_t kCombineMost = 512;
constexpr int32_t kCombineStep = 32;

void ReleaseValues(TPWriteDataBase::SPLastValueList& list) {
  for (TPValue* value : list.Values) TPValue::Release(value);
  list.Values.clear();
  list.Count = 0;
}

void ReleaseList(TPWriteDataBase::SPLastValueList& list) {
  ReleaseValues(list);
  TPValue::Release(std::exchange(list.Newest, nullptr));
}

template <class Map>
void ReleaseMap(Map& map) {
  for (auto& [channel, list] : map) ReleaseList(list);
  map.clear();
}

bool CombineType(TPValueType type) {
  switch (type) {
    case TPValueType::Bool:
    case TPValueType::Int64:
    case TPValueType::Float:
    case TPValueType::Double:
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::BlockBool:
    case TPValueType::Characteristic:
      return true;
    default:
      return false;
  }
}

// What a search hands out of a queued value: a block's last sample, nothing for a text.
TPValue* LatestOf(TPValue* value) {
  if (value->type == TPValueType::BlockTime) return value->GetBlockLastValue();
  if (value->type == TPValueType::BlockBool) return value->GetBoolBlockLastValue();
  if (value->state & TPValueState::NoMean) return nullptr;
  return TPValue::Share(value);
}

}  // namespace

void TPWriteDataBase::UpdateLastValueList(TPValue* value) {
  // K: the list's own value (a block's last sample, a heap value shared) or, for a value
  // without heap payload, the value itself, copied wherever it is kept.
  TPValue* own = nullptr;
  if (value->type == TPValueType::BlockTime) {
    own = value->GetBlockLastValue();
    if (!own) return;
  } else if (value->type == TPValueType::BlockBool) {
    own = value->GetBoolBlockLastValue();
    if (!own) return;
  } else if (value->state & TPValueState::NoMean) {
    return;
  } else if (value->HasHeapPayload()) {
    own = ShareValue(value);
    if (!own) return;
  }
  const TPValue& kept = own ? *own : *value;
  const auto keep = [&]() -> TPValue* { return own ? own : ShareValue(value); };
  if (!LastUpdatedList || LastUpdatedChannel != kept.channelId) {
    LastUpdatedList = &LastValueListMap[kept.channelId];
    LastUpdatedChannel = kept.channelId;
  }
  SPLastValueList& list = *LastUpdatedList;
  // A value at or after the newest kept beside the list is the channel's newest again.
  if (list.Newest && kept.timeNs >= list.Newest->timeNs) TPValue::Release(std::exchange(list.Newest, nullptr));
  if (list.Count == 0) {
    if (TPValue* entry = keep()) {
      list.Values.push_front(entry);
      list.Count = 1;
    }
    return;
  }
  const int64_t newest = list.Values.front()->timeNs;
  const int64_t time = kept.timeNs;
  if (time > newest) {
    if (list.Count < kLastValueCount) {
      if (TPValue* entry = keep()) {
        list.Values.push_front(entry);
        ++list.Count;
      }
      return;
    }
    // Full: the oldest node moves to the front and takes the new value, in its old cell when
    // only the list holds that cell and the new value has no heap payload.
    list.Values.splice(list.Values.begin(), list.Values, std::prev(list.Values.end()));
    TPValue*& slot = list.Values.front();
    if (!own && slot->RefCount() == 1 && !slot->HasHeapPayload()) {
      *slot = *value;
      return;
    }
    TPValue* entry = keep();
    TPValue::Release(slot);
    slot = entry;
    if (!entry) {
      list.Values.pop_front();
      --list.Count;
    }
    return;
  }
  if (newest > time + kLastValueSpan) {
    TPValue* entry = keep();
    // The list restarts at the late value; the newest by time stays beside it.
    if (!list.Newest) {
      list.Newest = list.Values.front();
      list.Values.pop_front();
    }
    ReleaseValues(list);
    if (entry) {
      list.Values.push_front(entry);
      list.Count = 1;
    }
    return;
  }
  if (time == newest) {
    TPValue* entry = keep();
    if (!entry) return;
    TPValue::Release(list.Values.front());
    list.Values.front() = entry;
    return;
  }
  if (own) TPValue::Release(own);
}

void TPWriteDataBase::UpdateCombineValueList(TPValue* value) {
  SPLastValueList& list = CombineValueListMap[value->channelId];
  while (list.Count > kCombineKeep) {
    const int64_t span = list.Values.front()->timeNs - list.Values.back()->timeNs;
    if (list.Count <= kCombineMost && span <= kCombineSpan) break;
    const int32_t drop = std::min(list.Count - kCombineKeep, kCombineStep);
    for (int32_t i = 0; i < drop; ++i) {
      TPValue::Release(list.Values.back());
      list.Values.pop_back();
    }
    list.Count -= drop;
  }
  if (list.Count > 0 && list.Values.front()->timeNs > value->timeNs) return;
  if (!CombineType(value->type)) return;
  if (list.Count > 0 && list.Values.front()->timeNs == value->timeNs) {
    TPValue::Release(list.Values.front());
    list.Values.pop_front();
    --list.Count;
  }
  TPValue* entry = ShareValue(value);
  if (!entry) return;
  list.Values.push_front(entry);
  ++list.Count;
}

TPValue* TPWriteDataBase::SearchPreviousValue(int64_t channelId, int64_t time) {
  TPLockHold hold(DataBaseLock);
  return GuardCall("TPHistoricalDataBase::SearchPreviousValue", static_cast<TPValue*>(nullptr), [&]() -> TPValue* {
    const auto entry = LastValueListMap.find(channelId);
    if (entry == LastValueListMap.end()) return nullptr;
    for (TPValue* kept : entry->second.Values) {
      if (kept->timeNs < time) return TPValue::Share(kept);
    }
    return nullptr;
  });
}

TPValue* TPWriteDataBase::SearchLatestValue(int64_t channelId) {
  TPLockHold hold(DataBaseLock);
  TPValue* candidate = nullptr;
  GuardCall("TPHistoricalDataBase::SearchLatestValue", [&] {
    // The newest by time, not a late value the list restarted at: the closing and forced values
    // copy it, and a late value's payload would stand at a time it was never measured.
    const auto entry = LastValueListMap.find(channelId);
    if (entry != LastValueListMap.end() && entry->second.Newest) candidate = TPValue::Share(entry->second.Newest);
    if (!candidate) candidate = SearchPreviousValue(channelId, TPUTCTime::MaxTime().count);
    int64_t best = candidate ? candidate->timeNs : TPUTCTime::MinTime().count;
    for (TPValue* queued : AddValueList) {
      if (queued->channelId != channelId || queued->timeNs <= best) continue;
      best = queued->timeNs;
      TPValue::Release(candidate);
      candidate = LatestOf(queued);
    }
  });
  return candidate;
}

TPValue* TPWriteDataBase::SearchPreviousTriggerValue(int64_t channelId, int64_t time) {
  TPLockHold hold(DataBaseLock);
  const auto entry = CombineValueListMap.find(channelId);
  if (entry == CombineValueListMap.end()) return nullptr;
  const Common::TPValueList& values = entry->second.Values;
  const auto found = std::find_if(values.begin(), values.end(), [&](TPValue* kept) { return kept->timeNs < time; });
  return found == values.end() ? nullptr : TPValue::Share(*found);
}

TPValue* TPWriteDataBase::SearchNextEqualTriggerValue(int64_t channelId, int64_t time) {
  TPLockHold hold(DataBaseLock);
  const auto entry = CombineValueListMap.find(channelId);
  if (entry == CombineValueListMap.end()) return nullptr;
  const Common::TPValueList& values = entry->second.Values;
  const auto found = std::find_if(values.rbegin(), values.rend(), [&](TPValue* kept) { return kept->timeNs >= time; });
  return found == values.rend() ? nullptr : TPValue::Share(*found);
}

void TPWriteDataBase::CheckPreviousValues() {
  TPLockHold hold(DataBaseLock);
  GuardCall("TPHistoricalDataBase::CheckPreviousValues", [&] {
    const auto held = [&](int64_t channel, bool withTrigger) {
      return std::any_of(WriteGroupMap.begin(), WriteGroupMap.end(), [&](const auto& entry) {
        const auto* group = static_cast<TPHDBWriteChannelGroup*>(entry.second);
        return group->CheckChannel(channel) && (!withTrigger || group->GetWriteSettings().HasTrigger());
      });
    };
    const auto sweep = [&](TPLastValueListMap& map, bool withTrigger) {
      for (auto entry = map.begin(); entry != map.end();) {
        if (held(entry->first, withTrigger)) {
          ++entry;
          continue;
        }
        ReleaseList(entry->second);
        entry = map.erase(entry);
      }
    };
    LastUpdatedList = nullptr;
    sweep(LastValueListMap, false);
    sweep(CombineValueListMap, true);
  });
}

void TPWriteDataBase::ReleaseValueLists() {
  LastUpdatedList = nullptr;
  ReleaseMap(LastValueListMap);
  ReleaseMap(CombineValueListMap);
}

}  // namespace HDB
