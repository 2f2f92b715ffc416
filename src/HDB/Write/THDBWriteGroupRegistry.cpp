// The registry of write groups of TPWriteDataBase and the re-application of the database to a
// group.
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

namespace {

// StorageOptions bits that DoChangeWriteGroup writes.
constexpr int64_t kOptionStored = 0x01;
constexpr int64_t kOptionReadOnly = 0x02;
constexpr int64_t kOptionMultiPart = 0x04;
constexpr int64_t kOptionNoMarkers = 0x20;
// DoChangeWriteGroup rewrites just these four bits, 0x27 together. Bits of StorageOptions outside
// this mask keep whatever value the group already had.
constexpr int64_t kAppliedOptions = kOptionStored | kOptionReadOnly | kOptionMultiPart | kOptionNoMarkers;
// DatabaseStatus bit of an open database; DatabaseError of a database after a fatal error.
constexpr int64_t kStatusOpen = 0x01;
constexpr uint32_t kFatalErrorStatus = 41;
// Trigger modes of a single-step group.
constexpr int16_t kSingleStepMode = 5;
constexpr size_t kHashBuckets = 100;

// The map stores base class pointers. The downcast holds because InsertGroupLocked, which fills
// the map here, accepts nothing but TPHDBWriteChannelGroup.
TPHDBWriteChannelGroup* AsWriteGroup(Client::TPChannelGroup* group) {
  return static_cast<TPHDBWriteChannelGroup*>(group);
}

}  // namespace

void HDBWriteStartup() {
  // Each constructor calls this, but the steps are registered once per process. A throw inside the
  // lambda would leave the flag unset, so the next constructor would try again.
  static std::once_flag registered;
  std::call_once(registered, [] {
    HDBDataBaseStartup();
    RegisterCommandStep<&TPWriteDataBase::DoOpen>(TPCommandStepTag::HistoricalDataBase_DoOpen);
    RegisterCommandStep<&TPWriteDataBase::OpenDone>(TPCommandStepTag::HistoricalDataBase_OpenDone);
    RegisterCommandStep<&TPWriteDataBase::DoClose>(TPCommandStepTag::HistoricalDataBase_DoClose);
    RegisterCommandStep<&TPWriteDataBase::DoCloseWait>(TPCommandStepTag::HistoricalDataBase_DoCloseWait);
    RegisterCommandStep<&TPWriteDataBase::CloseDone>(TPCommandStepTag::HistoricalDataBase_CloseDone);
    RegisterCommandStep<&TPWriteDataBase::DoFlush>(TPCommandStepTag::HistoricalDataBase_DoFlush);
    RegisterCommandStep<&TPWriteDataBase::DoFlush2>(TPCommandStepTag::HistoricalDataBase_DoFlush2);
    RegisterCommandStep<&TPWriteDataBase::FlushDone>(TPCommandStepTag::HistoricalDataBase_FlushDone);
    RegisterCommandStep<&TPWriteDataBase::DoDatabaseCalculation>(
        TPCommandStepTag::HistoricalDataBase_DoDatabaseCalculation);
  });
}

TPWriteDataBase::TPWriteDataBase(int64_t dataBaseId) : TPHistoricalDataBase(dataBaseId) {
  HDBWriteStartup();
  WriteGroupMap.rehash(kHashBuckets);
}

TPWriteDataBase::~TPWriteDataBase() {
  // A thread that still runs ends here, with this class's Finalization.
  EndAndWait();
  GuardCall("TPWriteDataBase::~TPWriteDataBase", [this] {
    // Index 0 is asked for every time because each removal shifts the remaining groups down. An id
    // of 0 means no group was found and ends the loop. DelWriteGroup only unregisters a group;
    // stopping its storage is left to Finalization.
    while (GetWriteGroupCount() > 0) {
      const int64_t id = GetWriteGroupID(0);
      if (id == 0) break;
      DelWriteGroup(id);
    }
    ReleaseQueuedWork(TPLossReason::Close);
    TPLockHold hold(DataBaseLock);
    ReleaseValueLists();
    TriggerInfoMap.Clear();
  });
}

void TPWriteDataBase::Finalization() {
  GuardCall("TPHistoricalDataBase::Finalization", [this] {
    // Unlike the destructor, this uses DeleteWriteGroup, so each group's storage is stopped before
    // the group goes. Stopping can queue closing values, which is why the queued work is released
    // after this loop and not before it.
    while (GetWriteGroupCount() > 0) {
      const int64_t id = GetWriteGroupID(0);
      if (id == 0 || !DeleteWriteGroup(id)) break;
    }
    // The closing values of the groups' stops, which a closed database never drains.
    ReleaseQueuedWork(TPLossReason::Close);
    TPLockHold hold(DataBaseLock);
    ReleaseValueLists();
  });
  TPHistoricalDataBase::Finalization();
}

void TPWriteDataBase::SetInfo(int64_t totalFileSize, const TPUTCTime& firstTime, const TPUTCTime& lastTime) {
  // One lock covers all three values, so a re-application cannot copy a new size with old times.
  // Groups see the values at their next ApplyDataBaseLocked, not from this call.
  TPLockHold hold(DataBaseLock);
  TotalFileSize = totalFileSize;
  FirstTime = firstTime;
  LastTime = lastTime;
}

// ---- Lookup ----

TPHDBWriteChannelGroup* TPWriteDataBase::FindGroupLocked(int64_t groupId) const {
  // The caller holds DataBaseLock and gets a bare pointer with no reference added. It is valid
  // only while that lock is held; GetWriteGroupRef gives one that outlives it.
  const auto entry = WriteGroupMap.find(groupId);
  return entry == WriteGroupMap.end() ? nullptr : AsWriteGroup(entry->second);
}

// Turns a position into a group id, or 0 when the position is out of range. It takes the exclusive
// hold although it only looks up, because it moves the shared cache cursor.
int64_t TPWriteDataBase::GetWriteGroupID(int index) {
  TPLockHold hold(DataBaseLock);
  return GuardCall("TPHistoricalDataBase::GetWriteGroupID", int64_t{0}, [&] {
    if (WriteGroupMap.empty() || index < 0) {
      WriteGroupCacheIndex = -1;
      return int64_t{0};
    }
    int position = 0;
    auto entry = WriteGroupMap.begin();
    // A walk with rising indexes resumes at the cached entry. After index 4, a request for 5
    // starts at position 4 and takes one step, while a request for 2 starts again from the
    // beginning. The iterator is usable only because insertion and erasure reset the cache index
    // to -1.
    if (WriteGroupCacheIndex >= 0 && WriteGroupCacheIndex <= index) {
      position = WriteGroupCacheIndex;
      entry = WriteGroupCacheIterator;
    }
    for (; position < index && entry != WriteGroupMap.end(); ++position) ++entry;
    if (entry == WriteGroupMap.end()) {
      WriteGroupCacheIndex = -1;
      return int64_t{0};
    }
    WriteGroupCacheIndex = position;
    WriteGroupCacheIterator = entry;
    return entry->first;
  });
}

TPHDBWriteChannelGroup* TPWriteDataBase::GetWriteGroupRef(int64_t groupId) {
  std::shared_lock hold(DataBaseLock);
  return GuardCall("TPHistoricalDataBase::GetWriteGroupRef", static_cast<TPHDBWriteChannelGroup*>(nullptr), [&] {
    TPHDBWriteChannelGroup* group = FindGroupLocked(groupId);
    // The count is raised while the lock still blocks DelWriteGroup, so the group cannot be
    // released between lookup and use. The caller must release a non-null result.
    if (group) group->RefCount.fetch_add(1);
    return group;
  });
}

bool TPWriteDataBase::FindWriteGroup(int64_t groupId) {
  // The answer can be outdated as soon as the lock is dropped. Code that goes on to use the group
  // needs GetWriteGroupRef instead.
  std::shared_lock hold(DataBaseLock);
  return GuardCall("TPHistoricalDataBase::FindWriteGroup", false,
                   [&] { return FindGroupLocked(groupId) != nullptr; });
}

// ---- Creation and removal ----

int64_t TPWriteDataBase::CreateWriteGroup(uint8_t defaultFlag, uint8_t preset, int64_t id) {
  if (ShuttingDown) return 0;
  TPHDBWriteChannelGroup* group = nullptr;
  {
    TPLockHold hold(DataBaseLock);
    GuardCall("TPHistoricalDataBase::CreateWriteGroup", [&] {
      // An id of 0 asks for a generated one. If that is 0 too, no group is made and the method
      // returns 0, which callers read as "no group".
      if (id == 0) id = static_cast<int64_t>(NewID());
      if (id == 0) return;
      group = new TPHDBWriteChannelGroup(id, defaultFlag, preset, DataBaseId);
      // The callback captures this database, so it must be cleared before a group leaves the
      // registry; a group kept alive by another reference could otherwise call into a destroyed
      // database.
      group->OnGroupChanged = [this](int64_t changed) { ChangeWriteGroup(changed); };
      if (ReadOnly) group->StatusFlags |= TPHDBWriteChannelGroup::StatusReadOnly;
      if (NoFlushOnClose) group->Flags &= ~TPHDBWriteChannelGroup::FlagNoFlushPreset;
    });
  }
  if (!group) return 0;
  // Hands over the only reference, so the group must not be touched afterwards. If the id was
  // already registered, the existing group takes over the settings and the same id is returned.
  AddWriteGroup(group);
  GroupsChanged = true;
  return id;
}

// Needs the exclusive lock and an id not yet in the map: emplace ignores a duplicate, but the
// count would still rise. The cache is dropped because an insertion may rehash and invalidate its
// iterator.
void TPWriteDataBase::InsertGroupLocked(TPHDBWriteChannelGroup* group) {
  WriteGroupMap.emplace(group->ID, group);
  WriteGroupCount.fetch_add(1);
  WriteGroupCacheIndex = -1;
}

void TPWriteDataBase::EraseGroupLocked(ChannelGroupMap::iterator entry) {
  // The cached iterator may point at this very entry, and later positions move down by one, so the
  // cache cannot survive an erasure.
  WriteGroupMap.erase(entry);
  WriteGroupCount.fetch_sub(1);
  WriteGroupCacheIndex = -1;
}

void TPWriteDataBase::AddWriteGroup(TPHDBWriteChannelGroup* group) {
  if (!group) return;
  TPLockHold hold(DataBaseLock);
  GuardCall("TPHistoricalDataBase::AddWriteGroup", [&] {
    TPHDBWriteChannelGroup* registered = FindGroupLocked(group->ID);
    if (!registered) {
      InsertGroupLocked(group);
      // The map now owns the reference; clearing the pointer keeps the release at the end from
      // dropping it.
      group = nullptr;
      return;
    }
    // Updates the registered object in place, so pointers held elsewhere stay valid. The cast
    // limits the assignment to the base class part; members of TPHDBWriteChannelGroup itself are
    // not copied.
    if (*registered != *group) static_cast<Client::TPChannelGroup&>(*registered) = *group;
  });
  // The caller's reference on a group that was not inserted.
  Client::TPChannelGroup::Release(group);
}

void TPWriteDataBase::DelWriteGroup(int64_t groupId) {
  TPLockHold hold(DataBaseLock);
  GuardCall("TPHistoricalDataBase::DelWriteGroup", [&] {
    const auto entry = WriteGroupMap.find(groupId);
    if (entry == WriteGroupMap.end()) return;
    TPHDBWriteChannelGroup* group = AsWriteGroup(entry->second);
    group->ClearChangeCallback();
    EraseGroupLocked(entry);
    Client::TPChannelGroup::Release(group);
  });
}

bool TPWriteDataBase::DeleteWriteGroup(int64_t groupId) {
  // This extra reference keeps the group alive while its storage is stopped. It is released before
  // DelWriteGroup, which drops the registry's own reference.
  TPHDBWriteChannelGroup* group = GetWriteGroupRef(groupId);
  if (!group) return false;
  int64_t discarded = 0;
  GuardCall("TPHistoricalDataBase::DeleteWriteGroup", [&] { StopStorage(groupId, &discarded); });
  GuardCall("TPHistoricalDataBase::DeleteWriteGroup", [&] { group->ClearChangeCallback(); });
  Client::TPChannelGroup::Release(group);
  DelWriteGroup(groupId);
  {
    TPLockHold hold(DataBaseLock);
    GuardCall("TPHistoricalDataBase::DeleteWriteGroup", [&] { TriggerInfoMap.Erase(groupId); });
  }
  GroupsChanged = true;
  CheckPreviousValuesPending = true;
  return true;
}

// ---- Re-application ----

void TPWriteDataBase::ChangeWriteGroup(int64_t groupId) {
  // Also runs as the groups' OnGroupChanged callback. DoChangeWriteGroup ends with a quiet unlock,
  // without which a re-application would call back into this method again.
  TPHDBWriteChannelGroup* group = GetWriteGroupRef(groupId);
  if (!group) return;
  DoChangeWriteGroup(groupId);
  CheckPreviousValuesPending = true;
  Client::TPChannelGroup::Release(group);
}

void TPWriteDataBase::ChangeAllWriteGroups() {
  // The lock is not held across the loop, so groups may come and go between steps. An id of 0 from
  // a list that has shrunk finds no group and is skipped.
  for (int i = 0; i < GetWriteGroupCount(); ++i) ChangeWriteGroup(GetWriteGroupID(i));
}

// The caller holds both DataBaseLock and the group's lock. With means stored, several parts and no
// read-only mode, the applied bits become 0x01 + 0x04 + 0x20 = 0x25.
void TPWriteDataBase::ApplyDataBaseLocked(TPHDBWriteChannelGroup& group) {
  const bool means = StoreMeanMinMaxValues || StoreLongtimeMeanValues;
  group.StorageOptions &= ~kAppliedOptions;
  if (ReadOnly) group.StorageOptions |= kOptionReadOnly;
  if (means) group.StorageOptions |= kOptionStored;
  if (MultiPart) group.StorageOptions |= kOptionMultiPart;
  group.StorageOptions |= kOptionNoMarkers;

  // MeanPrecision wins when both kinds of means are stored.
  group.MeanIntervalCode = StoreMeanMinMaxValues ? MeanPrecision : StoreLongtimeMeanValues ? MeanFilePrecision : 0;
  group.SourcePrecisionCode = SourcePrecision;
  group.DatabasePath = GetDataBasePath();
  group.DatabaseSize = TotalFileSize;
  CopyTimeProper(group.FirstTime, FirstTime);
  CopyTimeProper(group.LastTime, LastTime);

  const TPDataBaseState state = State.load();
  if (state == dsOpen) {
    group.DatabaseStatus |= kStatusOpen;
    const bool started = (group.Flags & TPHDBWriteChannelGroup::FlagStorageStarted) != 0;
    const int16_t start = group.StartTrigger.Mode;
    const int16_t stop = group.StopTrigger.Mode;
    // A started group stores when it has no triggers (0 and 0) or is single-step on both sides (5
    // and 5). Any other pair, such as 0 and 5, is decided by TriggerAllowsStoring.
    const bool storing = started && ((start == 0 && stop == 0) ||
                                     (start == kSingleStepMode && stop == kSingleStepMode) ||
                                     TriggerAllowsStoring(group.ID));
    if (storing) {
      group.StatusFlags |= TPHDBWriteChannelGroup::StatusStoringNow;
    } else {
      group.StatusFlags &= ~TPHDBWriteChannelGroup::StatusStoringNow;
    }
    group.DatabaseError = 0;
  } else {
    group.DatabaseStatus &= ~kStatusOpen;
    group.StatusFlags &= ~TPHDBWriteChannelGroup::StatusStoringNow;
  }
  // Must come after the reset to 0 above: an open database whose previous state was a fatal error
  // still reports 41. A database that is neither open nor fatal leaves the group's earlier error
  // as it was.
  if (state == dsFatalError || PreviousState.load() == dsFatalError) group.DatabaseError = kFatalErrorStatus;
}

void TPWriteDataBase::DoChangeWriteGroup(int64_t groupId) {
  // Lock order is DataBaseLock first, then the group. GetWriteGroupRef takes DataBaseLock again in
  // shared mode on this thread, so the lock has to allow that.
  TPLockHold hold(DataBaseLock);
  TPHDBWriteChannelGroup* group = GetWriteGroupRef(groupId);
  if (!group) return;
  group->Lock();
  GuardCall("TPHistoricalDataBase::DoChangeWriteGroup", [&] {
    ApplyDataBaseLocked(*group);
    group->Touch();
  });
  // The database's own re-application marks nothing and calls no callback.
  group->UnlockQuiet();
  Client::TPChannelGroup::Release(group);
}

}  // namespace HDB
