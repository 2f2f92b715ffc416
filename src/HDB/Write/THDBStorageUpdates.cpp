// Values the database stores on its own: the interval update repeats each silent channel's held
// value with a time that follows the wall clock, so that the interval test keeps storing grid
// points; the single-step update stores one value of every channel of a group at a request time.
#include <limits>
#include <memory>

#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueState;
using Client::TPValueType;

namespace {

constexpr char kIntervalUpdate[] = "TPHistoricalDataBase::DoIntervalUpdate";
constexpr char kSingleStepUpdate[] = "TPHistoricalDataBase::DoSingleStepUpdate";
constexpr int64_t kSecondNs = 1'000'000'000;
// The periodic pass that carries out a single-step request.
constexpr int32_t kSingleStepPasses = 5;

bool IsBlock(TPValueType type) { return type == TPValueType::BlockTime || type == TPValueType::BlockBool; }

int64_t Saturated(__int128 value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

using GroupHold = std::unique_ptr<TPHDBWriteChannelGroup, void (*)(Client::TPChannelGroup*)>;

}  // namespace

// ---- Interval update ----

void TPWriteDataBase::DoIntervalUpdate(const int64_t* groupId) {
  const int64_t wanted = groupId ? *groupId : 0;
  TPLockHold hold(DataBaseLock);
  GuardCall(kIntervalUpdate, [&] {
    for (int index = 0; index < GetWriteGroupCount(); ++index) {
      const int64_t id = GetWriteGroupID(index);
      if (id == 0 || (wanted != 0 && wanted != id)) continue;
      const GroupHold group(GetWriteGroupRef(id), &Client::TPChannelGroup::Release);
      if (!group) continue;
      GuardCall(kIntervalUpdate, [&] {
        const SPWriteGroupSettings settings = group->GetWriteSettings();
        if (!settings.Storing || settings.StorageInterval <= 0) return;
        TPLockHolder visit(group->WriteLock());
        RepeatHeldValues(*group, id, settings.StorageInterval, wanted != 0);
      });
    }
  });
}

void TPWriteDataBase::RepeatHeldValues(TPHDBWriteChannelGroup& group, int64_t groupId, int64_t interval, bool final) {
  const int64_t now = TPUTCTime::NowNs(false);
  // Hands a copy of the held value, `shift` later, to AddValue, which may replace the held value.
  const auto repeat = [&](const TPValue& held, int64_t shift) {
    const int64_t time = Saturated(static_cast<__int128>(held.timeNs) + shift);
    TPValue* copy = CopyValue(held, time, held.state);
    if (!copy) {
      ReportLostCopy(held, time);
      return;
    }
    AddValue(copy, groupId);
  };
  group.ForEachChannelInfo([&](int64_t, SPWriteChannelInfo& info) {
    const TPValue* held = info.PendingValue;
    if (!held) return;
    const __int128 lastStore = info.LastStoreTime;
    if (final) {
      // The group's stop: the held value once more, blocks included; the state stays.
      if (lastStore + interval >= now) return;
      const __int128 shift = static_cast<__int128>(now) - info.LastUpdateTime;
      repeat(*held, shift > 0 ? Saturated(shift) : 0);
      return;
    }
    if (IsBlock(held->type) || lastStore + interval + kSecondNs >= now) return;
    const __int128 shift = static_cast<__int128>(now) - info.LastUpdateTime - kSecondNs;
    if (shift <= 0) return;
    const int64_t updatedBefore = info.LastUpdateTime;
    repeat(*held, Saturated(shift));
    info.LastUpdateTime = Saturated(updatedBefore + shift);
    info.LastStoreTime = Saturated(static_cast<__int128>(info.LastStoreTime) - kSecondNs);
  });
}

// ---- Single-step update ----

void TPWriteDataBase::AddSingleStep(const TPUTCTime& time, int64_t groupId) {
  TPLockHold hold(DataBaseLock);
  GuardCall(kSingleStepUpdate, [&] { SingleStepInfoList.push_back({time, groupId, 0, 0}); });
}

void TPWriteDataBase::DoSingleStepUpdate(const int64_t* groupId) {
  const int64_t wanted = groupId ? *groupId : 0;
  // Requests carry no report, so no callback runs and "DataBase" stays held for the whole walk.
  TPLockHold hold(DataBaseLock);
  GuardCall(kSingleStepUpdate, [&] {
    for (auto entry = SingleStepInfoList.begin(); entry != SingleStepInfoList.end();) {
      bool due = entry->GroupId == wanted;
      if (!due && wanted == 0) due = ++entry->PassCount >= kSingleStepPasses;
      if (!due) {
        ++entry;
        continue;
      }
      const SPSingleStepInfo request = *entry;
      GuardCall(kSingleStepUpdate, [&] { CarryOutSingleStep(request); });
      entry = SingleStepInfoList.erase(entry);
    }
  });
}

void TPWriteDataBase::CarryOutSingleStep(const SPSingleStepInfo& request) {
  const GroupHold group(GetWriteGroupRef(request.GroupId), &Client::TPChannelGroup::Release);
  if (!group) return;
  const int64_t time = request.Time.count;
  const int count = group->GetChannelCount();
  for (int index = 0; index < count; ++index) {
    const int64_t channel = group->GetChannelID(static_cast<unsigned>(index));
    if (channel == 0) break;
    TPValue* source = SearchPreviousTriggerValue(channel, time);
    if (!source) source = SearchNextEqualTriggerValue(channel, time);
    if (!source) continue;
    const std::unique_ptr<TPValue, void (*)(TPValue*)> held(source, &TPValue::Release);
    TPValue* step = nullptr;
    if (source->type == TPValueType::BlockTime) {
      step = source->GetBlockSampleAtTime(time, nullptr);
      if (!step) step = source->GetBlockSample(0, nullptr);
    } else if (source->type == TPValueType::BlockBool) {
      step = source->GetBoolBlockSampleAtTime(request.Time);
      if (!step) step = source->GetBoolBlockSample(0, nullptr);
    } else {
      step = CopyValue(*source, time, source->state);
      if (!step) ReportLostCopy(*source, time);
    }
    if (!step) continue;
    step->state |= TPValueState::Intermittent;
    step->timeNs = time;
    QueueValueLocked(step);
  }
}

}  // namespace HDB
