/*
 * Passes each operation to the matching pthread_rwlock call; the constructor's choice of writer
 * preference is what sets this lock apart.
 */
#include "Platform/RawRWLock.h"

TPRawRWLock::TPRawRWLock() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // glibc honours writer preference only in this non-recursive kind. The price: a thread that
  // takes a second shared lock while a writer waits blocks itself.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

TPRawRWLock::~TPRawRWLock() { pthread_rwlock_destroy(&lock_); }

void TPRawRWLock::LockExclusive() { pthread_rwlock_wrlock(&lock_); }

bool TPRawRWLock::TryLockExclusive() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void TPRawRWLock::UnlockExclusive() { pthread_rwlock_unlock(&lock_); }

void TPRawRWLock::LockShared() { pthread_rwlock_rdlock(&lock_); }

bool TPRawRWLock::TryLockShared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void TPRawRWLock::UnlockShared() { pthread_rwlock_unlock(&lock_); }
