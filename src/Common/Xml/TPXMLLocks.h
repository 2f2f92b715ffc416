#pragma once
// Scoped entry to a settings file's locks for the store's own units: exclusive
// or shared, skipped when the caller already holds the lock (the lock-held flag
// of the `Internal` node operations). Used on one thread, within one scope.
#include "Common/Runtime/TPCriticalSection.h"

namespace Common {

class TPXMLExclusiveEntry {
 public:
  explicit TPXMLExclusiveEntry(TPCriticalSection& lock, bool held = false) : lock_(held ? nullptr : &lock) {
    if (lock_) lock_->Lock();
  }
  ~TPXMLExclusiveEntry() {
    if (lock_) lock_->Unlock();
  }
  TPXMLExclusiveEntry(const TPXMLExclusiveEntry&) = delete;
  TPXMLExclusiveEntry& operator=(const TPXMLExclusiveEntry&) = delete;

 private:
  TPCriticalSection* lock_;
};

class TPXMLSharedEntry {
 public:
  explicit TPXMLSharedEntry(TPCriticalSection& lock, bool held = false) : lock_(held ? nullptr : &lock) {
    if (lock_) lock_->LockShared();
  }
  ~TPXMLSharedEntry() {
    if (lock_) lock_->UnlockShared();
  }
  TPXMLSharedEntry(const TPXMLSharedEntry&) = delete;
  TPXMLSharedEntry& operator=(const TPXMLSharedEntry&) = delete;

 private:
  TPCriticalSection* lock_;
};

}  // namespace Common
