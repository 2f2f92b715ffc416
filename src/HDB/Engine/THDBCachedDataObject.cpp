/*
 * Handles the registration of cached objects and holds the cache lock, the object list and the
 * per-thread record of running cache passes. Objects enter through Register and leave once through
 * LeaveDataBase, which unregisters them before it aborts their commands. Passes on one thread can
 * nest: each scope links to the one outside it, and a registration that ends is noted in all of
 * them.
 */
#include "HDB/Engine/THDBCachedDataObject.h"

#include <algorithm>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

namespace {

thread_local TPCachePassScope* currentPass = nullptr;
std::atomic<int> cacheLockWaiters{0};

}  // namespace

TPCachedDataObject::TPCachedDataObject(TPHistoricalDataBase* dataBase, TPCacheSide side)
    : dataBase_(dataBase), ownerThreadId_(dataBase->ThreadID()), cacheSide_(side) {}

TPCachedDataObject::~TPCachedDataObject() {
  if (!left_ && HDBDevelopmentChecks.load(std::memory_order_relaxed)) {
    // The derived part is gone already: a step of it may have run on it meanwhile.
    LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
              "Cached object %s destroyed without LeaveDataBase", FormatObjectAddress(this).c_str());
    StopInDebugger();
  }
  LeaveDataBase();
}

void TPCachedDataObject::Register() { dataBase_->AddCachedDataObject(this); }

void TPCachedDataObject::LeaveDataBase() {
  if (left_) return;
  // Set before the calls below, so that a repeated call, such as the one from the destructor,
  // returns at once.
  left_ = true;
  dataBase_->DelCachedDataObject(this);
  // The object's steps are filed under this base (CommandOwner).
  dataBase_->AbortObjectCommands(this);
}

TPCriticalSection& HDBCacheLock() {
  // Allocated and never freed, so objects destroyed late at process exit still find a valid lock.
  static TPCriticalSection* const lock = new TPCriticalSection(TPCriticalSection::kDefaultSpinCount);
  return *lock;
}

TPCacheRegistryLock::TPCacheRegistryLock() {
  if (HDBCacheLock().TryLock()) return;
  // Counted only after the first try failed, so an uncontended registration leaves the count
  // alone.
  cacheLockWaiters.fetch_add(1);
  HDBCacheLock().Lock();
  cacheLockWaiters.fetch_sub(1);
}

TPCacheRegistryLock::~TPCacheRegistryLock() { HDBCacheLock().Unlock(); }

int CacheLockWaiters() { return cacheLockWaiters.load(); }

TPCachedDataObjectList& CachedDataObjects() {
  static TPCachedDataObjectList* const list = new TPCachedDataObjectList;
  return *list;
}

TPCachePassScope::TPCachePassScope() : outer_(currentPass) { currentPass = this; }

TPCachePassScope::~TPCachePassScope() { currentPass = outer_; }

bool TPCachePassScope::Removed(uint64_t serial) const {
  return std::find(removed_.begin(), removed_.end(), serial) != removed_.end();
}

bool InCachePass() { return currentPass != nullptr; }

void NoteRegistrationEnded(uint64_t serial) {
  // Outer passes need the serial too, since their sorted entries may still point to the object.
  for (TPCachePassScope* pass = currentPass; pass; pass = pass->outer_) pass->removed_.push_back(serial);
}

}  // namespace HDB
