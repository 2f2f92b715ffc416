#pragma once
// The base of every store that the engine loads, saves and unloads on its own (the value, mean
// and no-mean containers), with the questions through which the cache and the timer decide
// which objects to save and unload. An object belongs to one database and is built, used and
// destroyed on that database's thread. It is registered from the end of the most-derived
// constructor (Register) to the start of the most-derived destructor (LeaveDataBase). A cache
// pass on another thread calls GetLastAccessTime, HasPendingReads, IsBusy and GetMemorySize:
// these answer from atomic fields, without locks; a stale answer is acceptable.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"

class TPCriticalSection;

namespace HDB {

class TPHistoricalDataBase;

// The side of the cache budget an object's memory counts on: the raw-value container is a
// value object, every other store a mean object.
enum class TPCacheSide : uint8_t { Value, Mean };

class TPCachedDataObject {
 public:
  TPCachedDataObject(const TPCachedDataObject&) = delete;
  TPCachedDataObject& operator=(const TPCachedDataObject&) = delete;

  // Times in ns of the database's clock.
  virtual int64_t GetLastAccessTime() = 0;   // the later of the last read and the last change
  virtual int64_t GetLastChangeTime() = 0;   // the last value added
  virtual int64_t GetFirstChangeTime() = 0;  // the first change since the object was last clean
  virtual bool IsNotLoaded() = 0;            // contents not in memory, or a load pending
  virtual bool IsModified() = 0;             // changes that no save has taken up
  virtual bool IsSavePending() = 0;          // a save is queued or running
  virtual bool HasPendingReads() = 0;        // read or search tickets are queued
  virtual bool IsGrowing() = 0;              // the open last store of its channel
  virtual bool IsBusy() = 0;                 // must not be unloaded now
  virtual int GetMemorySize() = 0;           // bytes counted in the memory counters
  // Upper bits: the file stream written to; low 35 bits: the position of the next frame
  // written, 0x7FFFFFFFF when it has none yet.
  virtual int64_t GetFileOrderKey() = 0;
  // Gives the contents back when idle; true when released.
  virtual bool Unload() = 0;
  // Queues a save waiting for `waitTicket`: the ticket to wait for, waitTicket when there is
  // nothing to save, or a negative result code.
  virtual int Save(int waitTicket) = 0;

  TPHistoricalDataBase* DataBase() const { return dataBase_; }
  TPCacheSide CacheSide() const { return cacheSide_; }
  // The thread of the owning database, the only one that may unload the object directly.
  uint32_t OwnerThreadId() const { return ownerThreadId_; }
  // Set by a cache pass that posted an unload request; cleared when the owner handles it.
  std::atomic<bool> UnloadRequested{false};
  // The serial of the object's registration (0 while not registered); an unload request
  // carries it, so that a request for an object gone meanwhile is not applied to another one
  // built at the same address.
  uint64_t RegistrationSerial() const { return registrationSerial_.load(std::memory_order_acquire); }

 protected:
  explicit TPCachedDataObject(TPHistoricalDataBase* dataBase, TPCacheSide side = TPCacheSide::Mean);
  // Leaves the database when the derived class did not; with HDBDevelopmentChecks on, that
  // omission is logged as an error.
  ~TPCachedDataObject();

  // The last step of the most-derived constructor.
  void Register();
  // The first step of the most-derived destructor: unregisters the object and ends its
  // tickets (filed under this base, CommandOwner), waiting for a step of them that runs on
  // another thread. Any number of times.
  void LeaveDataBase();

 private:
  friend class TPHistoricalDataBase;

  TPHistoricalDataBase* const dataBase_;
  const uint32_t ownerThreadId_;
  const TPCacheSide cacheSide_;
  std::atomic<uint64_t> registrationSerial_{0};  // written under HDBCacheLock()
  bool left_ = false;                            // owner thread only
};

// The cache lock: guards CachedDataObjects() and every database's CachedObjectMap. Taken alone.
TPCriticalSection& HDBCacheLock();

// Holds HDBCacheLock() for the scope of a registration or removal. A caller that finds the
// lock taken (by a cache pass) counts in CacheLockWaiters() until it has it.
class TPCacheRegistryLock {
 public:
  TPCacheRegistryLock();
  ~TPCacheRegistryLock();
  TPCacheRegistryLock(const TPCacheRegistryLock&) = delete;
  TPCacheRegistryLock& operator=(const TPCacheRegistryLock&) = delete;
};
// Registrations and removals waiting for HDBCacheLock() now. Any thread.
int CacheLockWaiters();

// Objects to save, by their file-order key: saved in key order, each file is written front to
// back.
using TPCachedDataObjectSaveList =
    std::multimap<int64_t, TPCachedDataObject*, std::less<int64_t>,
                  Common::TPMemManagerAllocator<std::pair<const int64_t, TPCachedDataObject*>>>;

// The registered objects of all databases, least recently used first; guarded by HDBCacheLock().
using TPCachedDataObjectList = std::list<TPCachedDataObject*, Common::TPMemManagerAllocator<TPCachedDataObject*>>;
TPCachedDataObjectList& CachedDataObjects();

// Marks the calling thread as running a cache pass for the scope. Inside one, the thread must
// not wait for another thread (which may itself be waiting for the cache lock).
class TPCachePassScope {
 public:
  TPCachePassScope();
  ~TPCachePassScope();
  TPCachePassScope(const TPCachePassScope&) = delete;
  TPCachePassScope& operator=(const TPCachePassScope&) = delete;

  // Whether the registration with this serial ended inside the scope (an object that one of
  // the pass's own unloads destroyed).
  bool Removed(uint64_t serial) const;

 private:
  friend void NoteRegistrationEnded(uint64_t serial);
  TPCachePassScope* const outer_;
  std::vector<uint64_t> removed_;
};
bool InCachePass();
// Called under HDBCacheLock() when a registration ends; a pass of the calling thread notes it.
void NoteRegistrationEnded(uint64_t serial);

}  // namespace HDB
