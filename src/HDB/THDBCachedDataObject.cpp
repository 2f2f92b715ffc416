/*
 * Ties a cached store to its database through Register and LeaveDataBase, and holds the
 * process-wide cache lock and object list and a per-thread depth of cache passes.
 */
#include "HDB/THDBCachedDataObject.h"

#include "Common/TPCriticalSection.h"
#include "HDB/THDBDataBase.h"

namespace HDB {

namespace {

thread_local int cachePassDepth = 0;

}  // namespace

TPCachedDataObject::TPCachedDataObject(TPHistoricalDataBase* dataBase)
    : dataBase_(dataBase), ownerThreadId_(dataBase->ThreadID()) {}

TPCachedDataObject::~TPCachedDataObject() { LeaveDataBase(); }

void TPCachedDataObject::Register() { dataBase_->AddCachedDataObject(this); }

void TPCachedDataObject::LeaveDataBase() {
  // Makes a second call harmless, so a derived destructor can leave first; in the base destructor
  // the cast below no longer reaches the most-derived object.
  if (left_) return;
  left_ = true;
  dataBase_->DelCachedDataObject(this);
  // Closures are bound to the most-derived object.
  dataBase_->AbortObjectCommands(dynamic_cast<void*>(this));
}

TPCriticalSection& HDBCacheLock() {
  // Never deleted, so it stays usable during static destruction.
  static TPCriticalSection* const lock = new TPCriticalSection(TPCriticalSection::kDefaultSpinCount);
  return *lock;
}

TPCachedDataObjectList& CachedDataObjects() {
  static TPCachedDataObjectList* const list = new TPCachedDataObjectList;
  return *list;
}

TPCachePassScope::TPCachePassScope() { ++cachePassDepth; }

TPCachePassScope::~TPCachePassScope() { --cachePassDepth; }

bool InCachePass() { return cachePassDepth > 0; }

}  // namespace HDB
