#pragma once
// Named locks. TPCriticalSection is the one lock type of the program: exclusive entry that
// its owner may re-enter (also as shared entry), and shared entry for readers; a waiting
// writer goes before new readers. Shared entry is not re-entrant, and a thread holding a lock
// shared must not ask for it exclusively. Any thread may use any lock. Each lock's record
// fills cache lines of its own and comes from a process-wide pool.
// Lock order of the runtime: CriticalSectionListLock() before the thread-registry lock.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct TPRawCriticalSection;

class TPCriticalSection {
 public:
  static constexpr uint32_t kDefaultSpinCount = 2048;

  // The spin count, the level and the flag are accepted for the callers' sake and change
  // nothing (a waiting entry tries a fixed few microseconds before it sleeps). The lock starts
  // free and named "Unnamed".
  explicit TPCriticalSection(uint32_t spinCount = kDefaultSpinCount, uint8_t level = 0, bool flag = false);
  // A lock named `name` from the start.
  explicit TPCriticalSection(const std::string& name);
  // Destroying a lock that somebody holds is the caller's error.
  ~TPCriticalSection();
  TPCriticalSection(const TPCriticalSection&) = delete;
  TPCriticalSection& operator=(const TPCriticalSection&) = delete;

  void SetName(const std::string& name);
  std::string GetName() const;

  // Exclusive entry, waiting; true when this call took the lock, false when the owner re-entered.
  bool Lock();
  // Exclusive entry without waiting; true when the caller holds the lock afterwards.
  bool TryLock();
  // Leaves one level of exclusive entry; true when that released the lock.
  bool Unlock();
  // Shared entry; the exclusive owner enters by recursion and never waits.
  void LockShared();
  void UnlockShared();

  // The standard names, so that std::lock_guard and std::shared_lock hold the lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  void lock_shared() { LockShared(); }
  void unlock_shared() { UnlockShared(); }

 private:
  // The owner enters once more (true), or the caller is not the owner (false).
  bool EnterAgain(uint32_t self);
  void BecomeOwner(uint32_t self);
  void Release();
  void CheckUse(bool ok, const char* what) const;

  TPRawCriticalSection* raw_;
  std::string name_;  // guarded by CriticalSectionListLock()
};

// Holds a lock exclusively for its scope.
class TPLockHolder {
 public:
  explicit TPLockHolder(TPCriticalSection& lock) : lock_(lock) { lock_.Lock(); }
  ~TPLockHolder() { lock_.Unlock(); }
  TPLockHolder(const TPLockHolder&) = delete;
  TPLockHolder& operator=(const TPLockHolder&) = delete;

 private:
  TPCriticalSection& lock_;
};

// Guards the set of live locks and their names; exception reports are serialised by it too.
std::recursive_mutex& CriticalSectionListLock();

// Diagnostics: the live locks, and the record blocks the pool has taken from the system.
size_t CriticalSectionCount();
size_t CriticalSectionPoolBlockCount();
