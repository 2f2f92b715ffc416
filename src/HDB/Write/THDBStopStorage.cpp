// Stopping the storage of a write group: final updates, the drain of the add queue, one
// closing value per channel and the final flush.
#include <memory>

#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/OsThread.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueState;

namespace {

// StorageOptions bits: resume after a fatal error; closing value at the latest value's time.
constexpr int64_t kOptionResume = 0x08;
constexpr int64_t kOptionKeepTime = 0x10;
// State bits every closing value gets besides Intermittent.
constexpr uint64_t kClosingMark = 0x10;
constexpr int16_t kSingleStepMode = 5;
constexpr int64_t kClosingStepNs = 1'000'000;
constexpr int64_t kUnboundedMarginNs = 48LL * 3600 * 1'000'000'000;
// Drains a foreign StopStorage waits for before it queues its closing values anyway.
constexpr int kDrainAttempts = 3;

struct GroupRelease {
  void operator()(TPHDBWriteChannelGroup* group) const { Client::TPChannelGroup::Release(group); }
};

}  // namespace

TPValue* TPWriteDataBase::MakeClosingValue(int64_t channelId, int64_t start, int64_t end, bool endBounded,
                                           bool keepTime) {
  TPValue* latest = SearchLatestValue(channelId);
  if (!latest) return nullptr;
  std::unique_ptr<TPValue, void (*)(TPValue*)> held(latest, &TPValue::Release);
  if (latest->state & (TPValueState::Offline | TPValueState::Intermittent)) return nullptr;
  const int64_t newest = latest->timeNs;
  int64_t time = newest;
  if (keepTime) {
    if (endBounded && time >= end) time = end;
  } else if (endBounded && time <= end) {
    time = end;
  } else {
    time += kClosingStepNs;
  }
  if (time <= start) time = start + kClosingStepNs;
  // No closing value where the newest value lies at or after its time: the store replaces a
  // value of an equal time, so it would put a later value's payload in place of a real value
  // at the end, or bring the newest value back marked as a closing value. Only keep-time asks
  // for that mark on the newest value at its own time.
  if (newest > time || (newest == time && !keepTime)) return nullptr;
  TPValue* closing = CopyValue(*latest, time, latest->state | TPValueState::Intermittent | kClosingMark);
  if (!closing) ReportLostCopy(*latest, time);
  return closing;
}

bool TPWriteDataBase::StopStorage(int64_t groupId, int64_t* flushId) {
  return StopStorageOn(groupId, flushId, CurrentThreadId() == ThreadID());
}

bool TPWriteDataBase::StopStorageOn(int64_t groupId, int64_t* flushId, bool onDataBaseThread) {
  if (flushId) *flushId = 0;
  TPLockHold hold(DataBaseLock);
  std::unique_ptr<TPHDBWriteChannelGroup, GroupRelease> group(GetWriteGroupRef(groupId));
  if (!group) return false;
  const SPWriteGroupSettings settings = group->GetWriteSettings();
  if (!(settings.Flags & TPHDBWriteChannelGroup::FlagStorageStarted)) return false;
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText("StopStorageHDB"),
            GetDataBasePath().c_str(), settings.StartTime.ToShortString().c_str(),
            settings.EndTime.ToShortString().c_str());
  GuardCall("TPHistoricalDataBase::StopStorage", [&] {
    if (settings.StorageInterval > 0) DoIntervalUpdate(&groupId);
    DoSingleStepUpdate(&groupId);
  });

  const int64_t start = settings.StartTime.count;
  const int64_t end = settings.EndTime.count;
  const bool endBounded = end < TPUTCTime::MaxTime().count - kUnboundedMarginNs;
  const bool keepTime = (settings.StorageOptions & kOptionKeepTime) != 0;
  const bool resume = (settings.StorageOptions & kOptionResume) != 0;
  const bool singleStep = settings.StartMode == kSingleStepMode && settings.StopMode == kSingleStepMode;
  Client::TPChannelIDSet channels;
  group->Lock();
  GuardCall("TPHistoricalDataBase::StopStorage", [&] {
    group->Flags &= ~TPHDBWriteChannelGroup::FlagStorageStarted;
    Client::SPDataRequest& request = group->Request;
    request.Active = 0;
    request.Finished = 1;
    request.BeginTime = TPUTCTime::ZeroTime();
    request.EndTime = TPUTCTime::ZeroTime();
    request.IntervalCode = 0;
    request.TypeMask = 0;
    request.KindMask = 0;
    group->GetChannelList(channels);
    DoChangeWriteGroup(groupId);
    group->Touch();
    if (settings.StorageInterval > 0) IntervalGroupCount.fetch_sub(1);
  });
  hold.Unlock();
  group->Unlock();

  // After a fatal error nothing drains: no wait, and closing values would only be released.
  const bool fatal = State.load() == dsFatalError;
  if (fatal && !endBounded && resume) ResumeStorageGroupId = groupId;
  if (!fatal && onDataBaseThread) {
    DoAddValues(true);
  } else if (!fatal) {
    for (int attempt = 0; attempt < kDrainAttempts; ++attempt) {
      uint64_t seen = 0;
      {
        TPLockHold check(DataBaseLock);
        if (AddValueList.empty()) break;
        seen = GetDrainedGeneration();
      }
      DrainAllRequested = true;
      if (AddEvent) AddEvent->Set();
      WaitForDataBaseThread(seen);
    }
  }
  if (!fatal && !singleStep) {
    hold.Lock();
    GuardCall("TPHistoricalDataBase::StopStorage", [&] {
      for (const int64_t channel : channels) {
        if (TPValue* closing = MakeClosingValue(channel, start, end, endBounded, keepTime)) QueueValueLocked(closing);
      }
    });
    hold.Unlock();
  }
  Flush(flushId);
  return true;
}

}  // namespace HDB
