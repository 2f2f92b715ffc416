#pragma once
// A reader/writer lock that lets a waiting writer go before new readers (the system's
// default lets readers overtake writers, which can starve them). Neither kind of entry is
// re-entrant. Any thread; a lock must be free when it is destroyed.
#include <pthread.h>

class TPRawRWLock {
 public:
  TPRawRWLock();
  ~TPRawRWLock();
  TPRawRWLock(const TPRawRWLock&) = delete;
  TPRawRWLock& operator=(const TPRawRWLock&) = delete;

  void LockExclusive();
  bool TryLockExclusive();
  void UnlockExclusive();
  void LockShared();
  bool TryLockShared();
  void UnlockShared();

 private:
  pthread_rwlock_t lock_;
};
