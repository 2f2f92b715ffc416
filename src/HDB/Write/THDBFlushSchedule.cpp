// The timer's saving and unloading of the database's cached stores. Both passes work on a
// snapshot of the registered stores taken under the cache lock; a store is asked and called
// without the lock, and only while its registration (by serial) still stands, since a call of
// the pass may end another store.
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"
#include "HDB/Engine/THDBFileObject.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

namespace {

constexpr int64_t kNsPerSecondTimer = 1'000'000'000;
// A growing store is saved once it has not changed for this long.
constexpr int64_t kGrowingQuietNs = 10 * kNsPerSecondTimer;
constexpr int64_t kStaggerStepNs = 5 * kNsPerSecondTimer;
// Staggering of the dirty ages is on above this dirty age (s).
constexpr uint32_t kStaggerFromDirtyTime = 30;
constexpr int64_t kPendingSavesPerAsyncCommand = 8;

using TPStoreEntry = std::pair<TPCachedDataObject*, uint64_t>;
using TPStoreSnapshot = std::vector<TPStoreEntry>;

// The stores of a map with their registration serials, under the cache lock.
template <class Map>
TPStoreSnapshot Snapshot(const Map& map) {
  TPLockHold hold(HDBCacheLock());
  TPStoreSnapshot stores;
  stores.reserve(map.size());
  for (const auto& [object, entry] : map) stores.emplace_back(object, entry.Serial);
  return stores;
}

// Whether the store of the snapshot entry is still registered under its serial.
template <class Map>
bool Registered(const Map& map, const TPStoreEntry& store) {
  if (!store.first) return false;
  TPLockHold hold(HDBCacheLock());
  const auto found = map.find(store.first);
  return found != map.end() && found->second.Serial == store.second;
}

}  // namespace

void TPWriteDataBase::FlushSchedule() {
  int64_t dirty = int64_t{HDBSaveDirtyTime.load(std::memory_order_relaxed)} * kNsPerSecondTimer;
  int64_t idle = int64_t{HDBSaveIdleTime.load(std::memory_order_relaxed)} * kNsPerSecondTimer;
  const int64_t threshold =
      std::max<int64_t>(kPendingSavesPerAsyncCommand * HDBMaxAsyncCommands.load(std::memory_order_relaxed),
                        GetWriteChannelCount(false));
  if (PendingContainerSaves.load() > threshold) {
    dirty *= 2;
    idle *= 2;
  }
  const bool staggered = HDBSaveDirtyTime.load(std::memory_order_relaxed) > kStaggerFromDirtyTime;
  int64_t stagger = 0;
  const int64_t now = LastTimerTime.load(std::memory_order_acquire);

  // The saves by file-order key; equal keys keep the order of insertion.
  std::multimap<int64_t, TPStoreEntry> saves;
  for (const TPStoreEntry& store : Snapshot(CachedObjectMap)) {
    if (!Registered(CachedObjectMap, store)) continue;
    TPCachedDataObject* const object = store.first;
    if (!object->IsModified() || object->IsSavePending()) continue;
    const bool due = now - object->GetFirstChangeTime() + stagger > dirty || now - object->GetLastChangeTime() > idle ||
                     !object->IsGrowing() || now - object->GetLastChangeTime() > kGrowingQuietNs;
    if (!due) continue;
    saves.emplace(object->GetFileOrderKey(), store);
    if (staggered) stagger = stagger >= kStaggerStepNs ? -kStaggerStepNs : stagger + kStaggerStepNs;
  }

  int prev = SaveChainTicketId;
  if (prev != 0) {
    // A kept ticket that has ended is no wait (and its ID may come again for another one).
    TPLockHold hold(CommandLock);
    if (!FindTicket(prev)) prev = 0;
  }
  // The saves' writes in place that name frames go out at their end, behind one data sync of
  // each file with appended frames.
  TPFileObject* const file = saves.empty() ? nullptr : DataFile.load();
  if (file) file->BeginSavePasses();
  for (const auto& [key, store] : saves) {
    if (!Registered(CachedObjectMap, store)) continue;
    const int ticket = store.first->Save(prev);
    if (ticket > 0) prev = ticket;
  }
  if (file) prev = file->EndSavePasses(prev);
  SaveChainTicketId = prev;
}

void TPWriteDataBase::UnloadIdleObjects() {
  const int64_t limit =
      LastTimerTime.load(std::memory_order_acquire) -
      int64_t{HDBUnloadIdleTime.load(std::memory_order_relaxed)} * kNsPerSecondTimer;
  for (const TPStoreEntry& store : Snapshot(CachedObjectMap)) {
    if (!Registered(CachedObjectMap, store)) continue;
    TPCachedDataObject* const object = store.first;
    if (!object->IsBusy() && object->GetLastAccessTime() < limit) object->Unload();
  }
}

}  // namespace HDB
