// The hand-over of values to TPWriteDataBase: AddValue, AddValueBuffer, the add queue, the
// back-pressure signal GetFull and the start of storage.
#include <algorithm>
#include <chrono>
#include <limits>
#include <shared_mutex>
#include <thread>

#include "Common/Memory/Prefetch.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;

namespace {

// Flags bits that together admit values of type 254 after the window's end without limit.
constexpr int64_t kLateNoPayloadFlags = 0x2000 | 0x100000;
// StorageOptions bit of a group whose database stores means.
constexpr int64_t kOptionStored = 0x01;
// Request values a start of storage writes.
constexpr int64_t kKindsWithMeans = 31;
constexpr int64_t kKindsWithoutMeans = 3;
// Value memory must exceed its share of the cache by 1 % before GetFull calls it high.
constexpr double kMemoryMargin = 1.01;
constexpr int32_t kSavesPerAsyncCommand = 16;
constexpr int64_t kSavesPerChannelMultiPart = 4;
constexpr int64_t kSavesPerChannelSingleFile = 3;
constexpr uint8_t kFirstUnearlyType = 21;
constexpr char kQueueReleased[] = "values were still queued when the database closed or stopped";
constexpr char kRefusedAfterFatal[] = "handed over after a fatal error had stopped the database";

// A value earlier than the window's start may be taken when the group accepts early values.
bool IsEarlyType(TPValueType type) {
  // Whether a type may be early depends on its code: those below the limit qualify, except for the
  // two types named here.
  const auto code = static_cast<uint8_t>(type);
  return code < kFirstUnearlyType && type != TPValueType::ChannelConfig && type != TPValueType::Marker;
}

// Holds a borrowed group and gives the reference back at the end of the scope.
class GroupRef {
 public:
  // Takes over the reference that GetWriteGroupRef returned and adds none; the callers test for
  // null before they build it.
  explicit GroupRef(TPHDBWriteChannelGroup* group) : group_(group) {}
  ~GroupRef() { Client::TPChannelGroup::Release(group_); }
  GroupRef(const GroupRef&) = delete;
  GroupRef& operator=(const GroupRef&) = delete;

 private:
  TPHDBWriteChannelGroup* group_;
};

// Holds a group's change bracket for the scope.
class GroupBracket {
 public:
  explicit GroupBracket(TPHDBWriteChannelGroup& group) : group_(group) { group_.Lock(); }
  ~GroupBracket() { group_.Unlock(); }
  GroupBracket(const GroupBracket&) = delete;
  GroupBracket& operator=(const GroupBracket&) = delete;

 private:
  TPHDBWriteChannelGroup& group_;
};

}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // An addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// ---- The add queue ----

void TPWriteDataBase::QueueValueLocked(TPValue* value) {
  // The caller holds "DataBase". The queue takes over the caller's reference, so the value must
  // not be released after this call succeeds.
  AddValueList.push_back(value);
  AddQueueBytes.fetch_add(value->GetPayloadSize() + kQueuedValueBytes);
  FailureRecord.NoteQueued(TPLostValueKind::RawValues, 1);
}

// Empties the queue and passes its references to the caller, who must release them or hand them
// on.
std::vector<TPValue*> TPWriteDataBase::TakeQueuedValues() {
  TPLockHold hold(DataBaseLock);
  std::vector<TPValue*> values(AddValueList.begin(), AddValueList.end());
  AddValueList.clear();
  int64_t bytes = 0;
  // The same sum as in QueueValueLocked, payload plus the fixed share per value. If the two
  // differed, AddQueueBytes would drift and GetFull would judge the queue wrongly.
  for (const TPValue* value : values) bytes += value->GetPayloadSize() + kQueuedValueBytes;
  AddQueueBytes.fetch_sub(bytes);
  return values;
}

size_t TPWriteDataBase::ReleaseQueuedValues(TPLossReason reason) {
  const std::vector<TPValue*> values = TakeQueuedValues();
  if (values.empty()) return 0;
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (TPValue* value : values) {
    // The time is read before the release, which may end the value. The whole queue gives one loss
    // report with channel 0, the count and the time span.
    first = std::min(first, value->timeNs);
    last = std::max(last, value->timeNs);
    TPValue::Release(value);
  }
  ReportLostValues(0, first, last, static_cast<uint32_t>(values.size()), kQueueReleased, TPLostValueKind::RawValues,
                   reason);
  return values.size();
}

void TPWriteDataBase::ReportRefusedAfterFatal(TPLostValueKind kind, uint32_t count, int64_t channelId,
                                              int64_t first, int64_t last) {
  // A refusal counts as a loss only when a fatal error caused the stop; values handed to a
  // database that is merely closed or not storing are dropped without a report.
  if (count == 0 || AcceptsNow() || !FailureRecord.HadFatalError()) return;
  ReportLostValues(channelId, first, last, count, kRefusedAfterFatal, kind, TPLossReason::RefusedAfterFatal);
}

void TPWriteDataBase::ReleaseRefused(TPValue* value) {
  // The report reads the value's channel and time, so it has to come before the release.
  ReportRefusedAfterFatal(TPLostValueKind::RawValues, 1, value->channelId, value->timeNs, value->timeNs);
  TPValue::Release(value);
}

void TPWriteDataBase::SignalAdded() {
  if (AddEvent && !AddEvent->IsSet()) AddEvent->Set();
}

// ---- Shared steps ----

bool TPWriteDataBase::AcceptsNow() { return State.load() == dsOpen && StoringAllowed.load(); }

int64_t TPWriteDataBase::ResolveGroupLocked(int64_t groupId) {
  // ID 0 stands for the group that GetWriteGroupID(0) names. The result can still be 0, so callers
  // test it.
  return groupId != 0 ? groupId : GetWriteGroupID(0);
}

// Consumes the caller's reference and returns the value to go on with: the same one, a private
// copy, or null when the copy failed. Callers must overwrite their pointer with the result.
TPValue* TPWriteDataBase::NormaliseValue(TPValue* value, uint8_t sourcePrecision) {
  if (value->kind == Client::TPValueKind::Sample) return value;
  // Other holders would see the changed kind and time, so a shared value is copied before it is
  // changed.
  if (value->RefCount() > 1) {
    TPValue* copy = CopyValue(*value, value->timeNs, value->state);
    // Released even when the copy failed, so a null result leaves the caller with no reference to
    // give back.
    TPValue::Release(value);
    if (!copy) return nullptr;
    value = copy;
  }
  value->kind = Client::TPValueKind::Sample;
  value->timeNs = Client::AlignTimeToTimeBase(value->timeNs, sourcePrecision);
  return value;
}

// Breaks up a block that crosses an edge of the storage window, so that its samples are judged one
// by one. True means the samples have been handed over; the block still belongs to the caller, who
// releases it. AddValue takes "DataBase" again, so this relies on the owning thread being able to
// re-enter the lock.
bool TPWriteDataBase::SplitBlock(TPValue* value, int64_t groupId, bool lowerValid, int64_t lower, bool upperValid,
                                 int64_t upper) {
  const bool timeBlock = value->type == TPValueType::BlockTime;
  if (!timeBlock && value->type != TPValueType::BlockBool) return false;
  const int64_t t = value->timeNs;
  // Saturated, so a block near the end of the time range does not wrap to an end before its start.
  const int64_t end = SaturatingAdd(t, timeBlock ? value->GetBlockDuration() : value->GetBoolBlockDuration());
  // For a block from 100 to 150, a lower bound of 120 or an upper bound of 140 splits it. A lower
  // bound of 100 or 150 or an upper bound of 150 does not, since no edge then lies inside.
  const bool split = (lowerValid && lower > t && lower < end) || (upperValid && upper < end);
  if (!split) return false;
  if (timeBlock) {
    Client::SPBlockReadCursor cursor;
    const uint32_t count = value->GetBlockSampleCount();
    // The new sample's reference goes straight to AddValue, which takes it over in any outcome and
    // refuses a null one.
    for (uint32_t i = 0; i < count; ++i) AddValue(value->GetBlockSample(i, &cursor), groupId);
  } else {
    Client::SPBoolBlockReadCursor cursor;
    const uint32_t count = value->GetBoolBlockSampleCount();
    for (uint32_t i = 0; i < count; ++i) AddValue(value->GetBoolBlockSample(i, &cursor), groupId);
  }
  return true;
}

bool TPWriteDataBase::PlaceValueLocked(TPValue*& value, bool lowerValid, int64_t lower) {
  // A block keeps its own time: moving it would shift every one of its samples.
  const bool block = value->type == TPValueType::BlockTime || value->type == TPValueType::BlockBool;
  // An early value is stored at the window's start: with lower = 100, a value of time 90 is queued
  // with time 100.
  if (!block && lowerValid && lower > value->timeNs) {
    TPValue* copy = CopyValue(*value, lower, value->state);
    if (!copy) return false;
    // The original goes only after the copy exists. On failure `value` still names the original,
    // and the caller can release it.
    TPValue::Release(value);
    value = copy;
  }
  // From here the queue owns the reference, and the true result tells the caller not to release
  // it.
  QueueValueLocked(value);
  return true;
}

// ---- AddValue ----

bool TPWriteDataBase::AddValue(TPValue* value, int64_t groupId) {
  // The reference passes to this method in every outcome: a value that is not queued is released
  // here, so the caller must not touch it after the call.
  if (!value) return false;
  // A cheap test without the lock, which spares a stopped database the wait; it is repeated under
  // the lock because the state can change in between.
  if (!AcceptsNow()) {
    ReleaseRefused(value);
    return false;
  }
  bool queued = false;
  bool accepting = true;
  {
    TPLockHold hold(DataBaseLock);
    // The state again, under the lock that the fatal path takes to release the queue.
    accepting = AcceptsNow();
    // AddValueLocked gets the pointer by reference and may replace it with a copy or null, so the
    // release below acts on what is left of the value.
    queued = accepting &&
             GuardCall("TPHistoricalDataBase::AddValue", false, [&] { return AddValueLocked(value, groupId); });
  }
  if (queued) {
    // Set after "DataBase" is given up, so a thread woken by the event does not run straight into
    // the lock.
    SignalAdded();
  } else if (!accepting) {
    ReleaseRefused(value);
  } else {
    // Turned away by a filter or held by the interval grid: that is normal operation and no loss
    // is reported.
    TPValue::Release(value);
  }
  return queued;
}

// Hands over a run under one lock. Values before `handed` were taken over, queued or not; those
// from `handed` on still belong to the caller. `refused` counts values not queued while the
// database was storing, null entries included, and `taken`, if given, needs room for `count`
// flags. False means that storing has stopped.
bool TPWriteDataBase::AddValues(TPValue* const* values, size_t count, int64_t groupId, size_t& handed,
                                size_t& refused, bool* taken) {
  handed = 0;
  refused = 0;
  bool queuedAny = false;
  bool storing = true;
  {
    TPLockHold hold(DataBaseLock);
    while (handed < count) {
      // The values of a long run have left the cache since they were made.
      if (const size_t ahead = handed + Common::kValuesFetchedAhead; ahead < count && values[ahead])
        Common::Prefetch<Common::TPFetch::Write>(values[ahead]);
      TPValue* value = values[handed];
      const bool accepting = AcceptsNow();
      const bool queued = value && accepting && GuardCall("TPHistoricalDataBase::AddValue", false, [&] {
                            return AddValueLocked(value, groupId);
                          });
      if (taken) taken[handed] = queued;
      // Counted before the outcome is looked at, because the value is consumed even if it is
      // refused and the run ends with it.
      ++handed;
      if (queued) {
        queuedAny = true;
        continue;
      }
      if (!accepting) {
        if (value) ReleaseRefused(value);
        storing = false;
        break;
      }
      TPValue::Release(value);
      // The state can change during the call above. Then the run ends and the value is not counted
      // as refused by a filter.
      storing = AcceptsNow();
      if (!storing) break;
      ++refused;
    }
  }
  // One signal serves the whole run and comes after the lock is released.
  if (queuedAny) SignalAdded();
  return storing;
}

// True means the queue owns the value. On false the caller releases whatever `value` points to by
// then, which may be a copy or null.
bool TPWriteDataBase::AddValueLocked(TPValue*& value, int64_t groupId) {
  if (!AcceptsNow()) return false;
  groupId = ResolveGroupLocked(groupId);
  if (groupId == 0) return false;
  TPHDBWriteChannelGroup* group = GetWriteGroupRef(groupId);
  if (!group) return false;
  const GroupRef held(group);
  bool holdsChannel = false;
  double channelTolerance = 0;
  // Settings, channel membership and tolerance come from one call, and this snapshot serves all
  // later tests of the value.
  const SPWriteGroupSettings settings = group->GetWriteSettings(value->channelId, holdsChannel, channelTolerance);
  // Done before the window tests, so that they see the aligned time.
  value = NormaliseValue(value, settings.SourcePrecision);
  if (!value) return false;
  if (!holdsChannel) return false;
  if (!value->GetStamp().IsValid()) return false;

  const int64_t t = value->timeNs;
  const bool noPayload = value->type == TPValueType::NoPayload;
  const TPUTCTime& start = settings.StartTime;
  const TPUTCTime& end = settings.EndTime;
  const bool startPasses = settings.Storing && ((start.IsValid() && start.count <= t) ||
                                                (settings.AcceptEarlyValues && IsEarlyType(value->type)));
  // A NoPayload value may also precede the start, back to FirstTime, and needs neither Storing nor
  // the early-value setting.
  const bool earlyNoPayload = noPayload && settings.FirstTime.IsValid() && settings.FirstTime.count <= t;
  if (!startPasses && !earlyNoPayload) return false;
  const TPUTCTime lateLimit = settings.LastTime.PlusNs(kLateNoPayloadNs);
  const bool endPasses = end.IsValid() && t <= end.count;
  // After the window's end a NoPayload value still passes up to LastTime plus the fixed allowance,
  // or without limit when both flag bits are set; one of the two bits is not enough.
  const bool lateNoPayload = noPayload && ((lateLimit.IsValid() && t <= lateLimit.count) ||
                                           (settings.Flags & kLateNoPayloadFlags) == kLateNoPayloadFlags);
  if (!endPasses && !lateNoPayload) return false;

  // The tolerance test has a side effect: a passing value becomes the channel's reference. It
  // therefore runs after the window and type tests, so that a value they refuse cannot displace
  // the reference.
  if (!TypeAccepted(value->type, settings.TypeMask) || !PassesTolerance(value, group, settings, channelTolerance))
    return false;
  // Only a buffer's values feed the combine list: single values, the database's own copies and
  // the samples of a block the buffer already fed would become start and end values.
  if (!PassesInterval(value, group, settings)) return false;
  // The false result concerns the block alone: its samples have gone through AddValue by
  // themselves, and the caller now releases the block.
  if (SplitBlock(value, groupId, start.IsValid(), start.count, end.IsValid(), end.count)) return false;
  return PlaceValueLocked(value, start.IsValid(), start.count);
}

// ---- AddValueBuffer ----

bool TPWriteDataBase::AddValueBuffer(Common::TPValueBuffer* buffer, int64_t groupId) {
  if (!buffer) return false;
  bool result = false;
  if (AcceptsNow()) {
    TPLockHold hold(DataBaseLock);
    // A true result means that the buffer was worked through, not that its values were stored;
    // single values can still fail the filters.
    GuardCall("TPHistoricalDataBase::AddValueBuffer", [&] { result = AddBufferLocked(*buffer, groupId); });
  }
  if (result) {
    SignalAdded();
    return true;
  }
  // The time span has to be collected before Clear. The report itself is made only after a fatal
  // error.
  if (!buffer->Values().empty()) {
    int64_t first = std::numeric_limits<int64_t>::max();
    int64_t last = std::numeric_limits<int64_t>::min();
    for (const TPValue* value : buffer->Values()) {
      first = std::min(first, value->timeNs);
      last = std::max(last, value->timeNs);
    }
    ReportRefusedAfterFatal(TPLostValueKind::RawValues, static_cast<uint32_t>(buffer->Count()), 0, first, last);
  }
  // A refused buffer is emptied as well, so the caller can fill it again without handing over the
  // same values twice.
  buffer->Clear();
  return false;
}

bool TPWriteDataBase::AddBufferLocked(Common::TPValueBuffer& buffer, int64_t groupId) {
  if (!AcceptsNow()) return false;
  groupId = ResolveGroupLocked(groupId);
  TPHDBWriteChannelGroup* group = groupId != 0 ? GetWriteGroupRef(groupId) : nullptr;
  if (!group) return false;
  const GroupRef held(group);
  // Declared after the group reference and so destroyed before it: the bracket is closed while the
  // reference still keeps the group alive.
  const GroupBracket bracket(*group);
  const SPWriteGroupSettings settings = group->GetWriteSettings();
  if (!settings.Storing) return false;
  int64_t lower = settings.StartTime.count;
  const int64_t minTime = TPUTCTime::MinTime().count;
  // Only an absolute start is raised to the earliest time; the count of a duration is relative and
  // must stay as it is.
  if (settings.StartTime.IsValid() && !settings.StartTime.IsDuration() && lower < minTime) lower = minTime;
  const int64_t upper = settings.EndTime.count;
  SPTriggerWindow window;
  if (settings.HasTrigger()) {
    window.Active = true;
    // Runs once per buffer and before the loop, because it examines the buffer's values and the
    // loop takes them out.
    CheckTriggers(group, &buffer, &window.Begin, &window.End);
  }
  while (TPValue* value = buffer.GetNextValue(false)) {
    // The guard encloses a single value, and the value's reference left the buffer with it: either
    // the queue takes it over or the line after the guard releases it.
    const bool queued = GuardCall("TPHistoricalDataBase::AddValueBuffer", false, [&] {
      return TakeBufferValue(value, group, settings, groupId, lower, upper, window, buffer);
    });
    if (!queued) TPValue::Release(value);
  }
  return true;
}

// The buffer's counterpart of AddValueLocked, with the same ownership rule for `value`. The group
// and its bounds are settled once by AddBufferLocked; here nothing passes after `upper`, not even
// a NoPayload value.
bool TPWriteDataBase::TakeBufferValue(TPValue*& value, TPHDBWriteChannelGroup* group,
                                      const SPWriteGroupSettings& settings, int64_t groupId, int64_t lower,
                                      int64_t upper, const SPTriggerWindow& window, Common::TPValueBuffer& buffer) {
  value = NormaliseValue(value, settings.SourcePrecision);
  if (!value) return false;
  if (!group->CheckChannel(value->channelId)) return false;
  if (!value->GetStamp().IsValid()) return false;
  const int64_t t = value->timeNs;
  if (t > upper) return false;
  // An early value let through here keeps its time until PlaceValueLocked moves it to `lower`.
  if (t < lower && !(settings.AcceptEarlyValues && IsEarlyType(value->type))) return false;
  if (!TypeAccepted(value->type, settings.TypeMask) || !PassesTolerance(value, group, settings)) return false;
  // The trigger searches read a trigger group's values before its window opens.
  if (settings.HasTrigger()) UpdateCombineValueList(value);
  if (!PassesInterval(value, group, settings)) return false;
  // The trigger window is tested after the type and tolerance filters, so a value outside it may
  // already have become the tolerance reference.
  if (window.Active && !PassesTriggerWindow(*value, window, buffer)) return false;
  if (SplitBlock(value, groupId, true, lower, true, upper)) return false;
  return PlaceValueLocked(value, true, lower);
}

// ---- Back-pressure ----

void TPWriteDataBase::WaitWhileFull(int milliseconds) {
  const auto limit = std::chrono::milliseconds(milliseconds);
  bool passRuns = false;
  // Raised before AddingValues is read, so a pass that ends after that read finds the waiter
  // already counted.
  PassEndWaiters.fetch_add(1);
  {
    std::unique_lock hold(PassEndLock);
    passRuns = AddingValues.load();
    // The predicate sends a spurious wake-up back to waiting; the time limit bounds the wait even
    // when the pass goes on.
    if (passRuns) PassEnded.wait_for(hold, limit, [this] { return !AddingValues.load(); });
  }
  PassEndWaiters.fetch_sub(1);
  // Full for another reason (value memory, pending saves, queued bytes): those ease with time.
  if (!passRuns) std::this_thread::sleep_for(limit);
}

bool TPWriteDataBase::GetFull() {
  // Only a database that is opening or open holds a writer back. In any other state its
  // counters can be left over (a fatal error drops container saves that never count down), and a
  // writer waiting on them would wait for ever; it hands over instead, and the refusal ends it.
  const TPDataBaseState state = State.load();
  if (state != dsOpening && state != dsOpen) return false;
  // A running pass counts as full by itself, and WaitWhileFull can wait for its end.
  if (AddingValues.load()) return true;
  // The part of the cache not reserved for means, plus the margin: a share of 0.25 and a cache of
  // 1000 give 750 * 1.01 = 757.5.
  const double limit = (1.0 - static_cast<double>(HDBMeanCacheShare)) * static_cast<double>(HDBCacheSize.load()) *
                       kMemoryMargin;
  const bool memoryHigh = static_cast<double>(Clamped(HDBValueMemory)) > limit;
  const int64_t maxAsync = HDBMaxAsyncCommands.load();
  bool full = false;
  std::shared_lock hold(DataBaseLock);
  GuardCall("TPHistoricalDataBase::GetFull", [&] {
    const int64_t pending = PendingContainerSaves.load();
    // High memory alone does not hold a writer back; more saves than the allowed asynchronous
    // commands must be pending too.
    if (memoryHigh && pending > maxAsync) {
      full = true;
      return;
    }
    const int64_t perChannel = IsMultiPart() ? kSavesPerChannelMultiPart : kSavesPerChannelSingleFile;
    // The larger limit wins. With 4 commands and 10 channels in multi-part mode it is max(64, 40)
    // = 64; with 100 channels it is 400, or 300 for a single file.
    const int64_t threshold = std::max(kSavesPerAsyncCommand * maxAsync, GetWriteChannelCount(true) * perChannel);
    if (pending > threshold) {
      full = true;
      return;
    }
    full = AddQueueBytes.load() > kAddQueueByteLimit;
  });
  return full;
}

// ---- Start of storage ----

bool TPWriteDataBase::StartStorage(int64_t groupId, TPUTCTime from, TPUTCTime to, bool acceptEarlyValues) {
  if (State.load() != dsOpen) return false;
  // Absolute times are clamped to the valid range, while durations are left alone because their
  // counts are relative.
  if (!from.IsDuration() && from.IsValid() && from.count < TPUTCTime::MinTime().count) from = TPUTCTime::MinTime();
  if (!to.IsDuration() && to.IsValid() && to.count > TPUTCTime::MaxTime().count) to = TPUTCTime::MaxTime();

  TPLockHold hold(DataBaseLock);
  // The state is read again under the lock, since the database may have closed after the first
  // test.
  TPHDBWriteChannelGroup* group = State.load() == dsOpen ? GetWriteGroupRef(groupId) : nullptr;
  if (!group) return false;
  const GroupRef held(group);
  const SPWriteGroupSettings settings = group->GetWriteSettings();
  // Refusing a second start also keeps IntervalGroupCount from counting the same group twice.
  if ((settings.Flags & TPHDBWriteChannelGroup::FlagStorageStarted) ||
      (settings.StatusFlags & TPHDBWriteChannelGroup::StatusReadOnly))
    return false;
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText("StartStorageHDB"),
            GetDataBasePath().c_str(), from.ToShortString().c_str(), to.ToShortString().c_str());

  // Locked by hand and not through GroupBracket, because the bracket has to close after "DataBase"
  // is released but before the file is extended.
  group->Lock();
  GuardCall("TPHistoricalDataBase::StartStorage", [&] {
    const TPUTCTime preStart = group->PreStartTime;
    const bool preStartSet = preStart.IsValid() != TPUTCTime::ZeroTime().IsValid() || preStart.count != 0;
    // Moves the start back by the pre-start time: 5 with a start of 100 gives 95. The comparison
    // keeps the result above zero.
    if (preStartSet && preStart.IsValid() && from.IsValid() && preStart.count < from.count)
      from = from.PlusNs(-preStart.count);
    const bool means = StoreMeanMinMaxValues || StoreLongtimeMeanValues;
    // The bit is set or cleared to match the database, so a value left from an earlier setting
    // does not survive the start.
    group->StorageOptions = means ? group->StorageOptions | kOptionStored : group->StorageOptions & ~kOptionStored;
    group->Flags |= Client::TPChannelGroup::FlagChanged | TPHDBWriteChannelGroup::FlagStorageStarted;
    Client::SPDataRequest& request = group->Request;
    request.Active = 1;
    request.Finished = 0;
    CopyTimeProper(request.BeginTime, from);
    CopyTimeProper(request.EndTime, to);
    request.IntervalCode = 0;
    request.TypeMask = Client::SPDataRequest::DefaultTypeMask;
    request.KindMask = means ? kKindsWithMeans : kKindsWithoutMeans;
    request.Option1 = acceptEarlyValues ? 1 : 0;
    request.Option2 = 0;
    request.Flag3 = 0;
    request.Flag2 = 0;
    // Called once the flags and the request are filled in, so the change is made with the new
    // values.
    DoChangeWriteGroup(groupId);
    group->Touch();
    group->InitChannelInfo();
    if (group->StorageInterval.count > 0) IntervalGroupCount.fetch_add(1);
  });
  // The database lock goes first, so that the group's Unlock does not run while "DataBase" is held
  // by this scope.
  hold.Unlock();
  group->Unlock();

  TPFileObject* file = DataFile.load();
  if (!IsMultiPart() && file) {
    // Only a single-file database has one file whose range must cover the new window. `from`
    // already includes the pre-start shift, and both locks have been given up by now.
    if (auto* dataFile = dynamic_cast<TPDataFile*>(file)) dataFile->ExtendTimeRange(from, to);
  }
  return true;
}

}  // namespace HDB
