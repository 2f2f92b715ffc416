#include "Common/Runtime/TPCriticalSection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Platform/OsThread.h"
#include "Platform/RawRWLock.h"

namespace {

constexpr size_t kCacheLineSize = 64;  // CACHE_LINE_SIZE

// Misuse (leaving a lock one does not hold, re-entering shared entry, asking for exclusive
// entry while holding the lock shared, destroying a held lock) stops checked builds.
#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckLockUse = true;
#else
constexpr bool kCheckLockUse = false;
#endif

// A waiting entry tries again this many times, a pause apart, before it sleeps: most sections
// end sooner than a sleep and a wake-up would take.
constexpr int kSpinTries = 256;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

template <class Try>
bool SpinFor(Try tryEntry) {
  for (int i = 0; i < kSpinTries; ++i) {
    Pause();
    if (tryEntry()) return true;
  }
  return false;
}

}  // namespace

// The state of one lock. Owner and recursion drive re-entry and release and are written
// only by the exclusive holder; the counters serve diagnostics.
struct alignas(kCacheLineSize) TPRawCriticalSection {
  std::atomic<uint32_t> owner{0};  // thread ID of the exclusive holder; 0: none
  uint32_t recursion = 0;          // depth of the owner's entries, its shared ones included
  std::atomic<uint32_t> waitingWriters{0};
  std::atomic<uint32_t> waitingReaders{0};
  uint64_t totalWriters = 0;  // exclusive entries, re-entries included
  TPRawRWLock lock;
};

namespace {

// Lock records, taken in blocks and reused through a free list; blocks live as long as the
// process. With plain allocation (sanitizer builds) every record is its own allocation.
class LockRecordPool {
 public:
  void* Allocate() {
#ifdef MORVANE_PLAIN_ALLOC
    return ::operator new(sizeof(TPRawCriticalSection), std::align_val_t{alignof(TPRawCriticalSection)});
#else
    std::lock_guard guard(lock_);
    if (!freeList_) AddBlock();
    FreeRecord* record = freeList_;
    freeList_ = record->next;
    return record;
#endif
  }

  void Free(void* record) {
    if (!record) return;
#ifdef MORVANE_PLAIN_ALLOC
    ::operator delete(record, std::align_val_t{alignof(TPRawCriticalSection)});
#else
    std::lock_guard guard(lock_);
    freeList_ = new (record) FreeRecord{freeList_};
#endif
  }

  size_t BlockCount() {
    std::lock_guard guard(lock_);
    return blockCount_;
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kMaxBlocks = 256;  // MAX_CRITICAL_SECTION_LIST_MEM_BLOCKS
  static constexpr size_t kRecordSize = sizeof(TPRawCriticalSection);

  struct FreeRecord {
    FreeRecord* next;
  };

  void AddBlock() {
    auto* block = static_cast<char*>(std::aligned_alloc(kCacheLineSize, kBlockSize));
    if (!block) throw std::bad_alloc();
    blocks_[blockCount_++] = block;
    if (blockCount_ >= kMaxBlocks) StopAtLimit();
    for (size_t offset = kBlockSize / kRecordSize * kRecordSize; offset > 0;) {
      offset -= kRecordSize;
      freeList_ = new (block + offset) FreeRecord{freeList_};
    }
  }

  [[noreturn]] static void StopAtLimit() {
    static const char kAssertion[] = "CriticalSectionListMemBlockCount < MAX_CRITICAL_SECTION_LIST_MEM_BLOCKS";
    LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, LOG_FLAG_FLUSH, "Assertion failed: %s", kAssertion);
    std::fprintf(stderr, "Assertion failed: %s\n", kAssertion);
    std::abort();
  }

  std::mutex lock_;
  FreeRecord* freeList_ = nullptr;            // guarded by lock_
  std::array<char*, kMaxBlocks> blocks_{};    // never released; guarded by lock_
  size_t blockCount_ = 0;                     // CriticalSectionListMemBlockCount; guarded by lock_
};

LockRecordPool& RecordPool() {
  static LockRecordPool* const pool = new LockRecordPool;
  return *pool;
}

// The set of live locks, by address; guarded by CriticalSectionListLock().
std::set<const TPCriticalSection*>& LiveLocks() {
  static auto* const locks = new std::set<const TPCriticalSection*>;
  return *locks;
}

// Locks the calling thread holds shared (checked builds only).
thread_local std::vector<const TPCriticalSection*> sharedHeld;

bool HoldsShared(const TPCriticalSection* lock) {
  return std::find(sharedHeld.begin(), sharedHeld.end(), lock) != sharedHeld.end();
}

}  // namespace

std::recursive_mutex& CriticalSectionListLock() {
  static auto* const lock = new std::recursive_mutex;
  return *lock;
}

size_t CriticalSectionCount() {
  std::lock_guard guard(CriticalSectionListLock());
  return LiveLocks().size();
}

size_t CriticalSectionPoolBlockCount() { return RecordPool().BlockCount(); }

TPCriticalSection::TPCriticalSection(uint32_t, uint8_t, bool) : name_("Unnamed") {
  {
    std::lock_guard guard(CriticalSectionListLock());
    LiveLocks().insert(this);
  }
  raw_ = new (RecordPool().Allocate()) TPRawCriticalSection;
}

TPCriticalSection::TPCriticalSection(const std::string& name) : TPCriticalSection() { SetName(name); }

TPCriticalSection::~TPCriticalSection() {
  if (kCheckLockUse) CheckUse(raw_->owner.load() == 0 && !HoldsShared(this), "destroyed while held");
  {
    std::lock_guard guard(CriticalSectionListLock());
    LiveLocks().erase(this);
  }
  raw_->~TPRawCriticalSection();
  RecordPool().Free(raw_);
}

void TPCriticalSection::SetName(const std::string& name) {
  std::lock_guard guard(CriticalSectionListLock());
  name_ = name;
}

std::string TPCriticalSection::GetName() const {
  std::lock_guard guard(CriticalSectionListLock());
  return name_;
}

bool TPCriticalSection::Lock() {
  const uint32_t self = CurrentThreadId();
  if (EnterAgain(self)) return false;
  if (kCheckLockUse) CheckUse(!HoldsShared(this), "exclusive entry while holding the lock shared");
  if (!raw_->lock.TryLockExclusive() && !SpinFor([this] { return raw_->lock.TryLockExclusive(); })) {
    raw_->waitingWriters.fetch_add(1, std::memory_order_relaxed);
    raw_->lock.LockExclusive();
    raw_->waitingWriters.fetch_sub(1, std::memory_order_relaxed);
  }
  BecomeOwner(self);
  return true;
}

bool TPCriticalSection::TryLock() {
  const uint32_t self = CurrentThreadId();
  if (EnterAgain(self)) return true;
  if (!raw_->lock.TryLockExclusive()) return false;
  BecomeOwner(self);
  return true;
}

bool TPCriticalSection::Unlock() {
  if (kCheckLockUse) {
    CheckUse(raw_->owner.load(std::memory_order_relaxed) == CurrentThreadId(),
             "Unlock by a thread that does not hold the lock");
  }
  if (--raw_->recursion > 0) return false;
  Release();
  return true;
}

void TPCriticalSection::LockShared() {
  if (raw_->owner.load(std::memory_order_relaxed) == CurrentThreadId()) {
    ++raw_->recursion;
    return;
  }
  if (kCheckLockUse) CheckUse(!HoldsShared(this), "shared entry is not re-entrant");
  if (!raw_->lock.TryLockShared() && !SpinFor([this] { return raw_->lock.TryLockShared(); })) {
    raw_->waitingReaders.fetch_add(1, std::memory_order_relaxed);
    raw_->lock.LockShared();
    raw_->waitingReaders.fetch_sub(1, std::memory_order_relaxed);
  }
  if (kCheckLockUse) sharedHeld.push_back(this);
}

void TPCriticalSection::UnlockShared() {
  if (raw_->owner.load(std::memory_order_relaxed) == CurrentThreadId()) {
    // The owner's shared entries count as depth; when the owner left its exclusive entries
    // first, the last shared one releases the lock instead of leaving it held for ever.
    if (--raw_->recursion == 0) Release();
    return;
  }
  if (kCheckLockUse) {
    const auto held = std::find(sharedHeld.begin(), sharedHeld.end(), this);
    CheckUse(held != sharedHeld.end(), "UnlockShared by a thread that does not hold the lock");
    sharedHeld.erase(held);
  }
  raw_->lock.UnlockShared();
}

bool TPCriticalSection::EnterAgain(uint32_t self) {
  if (raw_->owner.load(std::memory_order_relaxed) != self) return false;
  ++raw_->recursion;
  ++raw_->totalWriters;
  return true;
}

void TPCriticalSection::BecomeOwner(uint32_t self) {
  raw_->owner.store(self, std::memory_order_relaxed);
  raw_->recursion = 1;
  ++raw_->totalWriters;
}

void TPCriticalSection::Release() {
  raw_->owner.store(0, std::memory_order_relaxed);
  raw_->lock.UnlockExclusive();
}

void TPCriticalSection::CheckUse(bool ok, const char* what) const {
  if (ok) return;
  std::fprintf(stderr, "TPCriticalSection \"%s\": %s\n", GetName().c_str(), what);
  std::abort();
}
