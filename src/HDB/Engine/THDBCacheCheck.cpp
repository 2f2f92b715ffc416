#include "HDB/Engine/THDBCacheCheck.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/Mailbox.h"
#include "Platform/OsThread.h"

namespace HDB {

namespace {

constexpr float kReductionFactor = 0.85f;
constexpr double kMaxMarkDistance = 4194304.0;  // 4 MiB: the widest gap between a high and a low mark
constexpr int kAddedThresholdShift = 6;         // a 64th of the budget
constexpr int64_t kSevereQuotaDivisor = 8;
constexpr int64_t kSevereObjectDivisor = 3;
constexpr unsigned kRequestedWaitMs = 20;

int64_t Truncated(double value) { return static_cast<int64_t>(value); }

// What a pass knows of one registered object. The answers are taken once, under the cache
// lock, so that the sort compares values that do not change beneath it.
struct SPCacheEntry {
  TPCachedDataObjectList::iterator Position;
  TPCachedDataObject* Object;
  uint64_t Serial;
  int64_t MemorySize;
  bool ValueSide;
};

// The sort key of an entry: idle objects without pending reads first, then those with pending
// reads, busy ones last, each least recently used first; equal ones in list order.
struct SPCacheOrder {
  int64_t LastAccess;
  uint32_t Index;  // in the list
  uint8_t Rank;

  bool operator<(const SPCacheOrder& other) const {
    if (Rank != other.Rank) return Rank < other.Rank;
    if (LastAccess != other.LastAccess) return LastAccess < other.LastAccess;
    return Index < other.Index;
  }
};

// Guarded by HDBCacheLock(); kept between passes to spare the allocations.
struct SPPassTables {
  std::vector<SPCacheEntry, TPAllocator<SPCacheEntry>> Entries;
  std::vector<SPCacheOrder, TPAllocator<SPCacheOrder>> Order;
};

SPPassTables& PassTables() {
  static auto* const tables = new SPPassTables;
  return *tables;
}

struct SPMemoryNow {
  int64_t Value;
  int64_t Mean;
};

SPMemoryNow ReadMemory() { return {Clamped(HDBValueMemory), Clamped(HDBMeanMemory)}; }

// The list's objects as entries, sorted, and the list in that order (splicing keeps every
// object's list position valid).
SPPassTables& SortedEntries() {
  TPCachedDataObjectList& list = CachedDataObjects();
  SPPassTables& tables = PassTables();
  tables.Entries.clear();
  tables.Order.clear();
  tables.Entries.reserve(list.size());
  tables.Order.reserve(list.size());
  uint32_t index = 0;
  for (auto position = list.begin(); position != list.end(); ++position, ++index) {
    TPCachedDataObject* object = *position;
    const uint8_t rank = object->IsBusy() ? 2 : object->HasPendingReads() ? 1 : 0;
    tables.Order.push_back({object->GetLastAccessTime(), index, rank});
    tables.Entries.push_back({position, object, object->RegistrationSerial(), object->GetMemorySize(),
                              object->CacheSide() == TPCacheSide::Value});
  }
  std::sort(tables.Order.begin(), tables.Order.end());
  for (const SPCacheOrder& order : tables.Order) list.splice(list.end(), list, tables.Entries[order.Index].Position);
  return tables;
}

}  // namespace

SPCacheMarks ComputeCacheMarks(uint32_t cacheSize, int64_t objectMemory) {
  SPCacheMarks marks;
  const int64_t limit = cacheSize;
  marks.Budget = limit > objectMemory ? limit - objectMemory : 0;
  marks.Severe = objectMemory > limit / kSevereObjectDivisor;
  marks.AddedThreshold = marks.Budget >> kAddedThresholdShift;
  const double budget = static_cast<double>(marks.Budget);
  marks.Factor = kReductionFactor;
  if (static_cast<double>(1.0f - kReductionFactor) * budget > kMaxMarkDistance) {
    marks.Factor = static_cast<float>(1.0 - kMaxMarkDistance / budget);
  }
  const double factor = marks.Factor;
  marks.ValueHigh = Truncated((1.0 - static_cast<double>(HDBMeanCacheShare)) * budget);
  marks.MeanHigh = Truncated((1.0 - static_cast<double>(HDBValueCacheShare)) * budget);
  marks.ValueLow = Truncated(static_cast<double>(marks.ValueHigh) * factor);
  marks.MeanLow = Truncated(static_cast<double>(marks.MeanHigh) * factor);
  marks.ValueUnloadLimit = Truncated(budget * static_cast<double>(HDBValueCacheShare) * factor);
  marks.MeanUnloadLimit = Truncated(budget * static_cast<double>(HDBMeanCacheShare) * factor);
  return marks;
}

void TPHistoricalDataBase::CheckCache(uint32_t addedBytes, bool wait) {
  const uint32_t self = CurrentThreadId();
  SPCacheMarks marks = ComputeCacheMarks(HDBCacheSize.load(std::memory_order_relaxed), Clamped(HDBObjectMemory));
  if (addedBytes != 0) {
    const uint32_t added = HDBCacheAddedBytes.fetch_add(addedBytes, std::memory_order_relaxed) + addedBytes;
    if (!marks.Severe && added < marks.AddedThreshold) return;
  }
  // A pass of this very thread (an unload that checks again) counts as a pass running.
  if (InCachePass() || !HDBCacheLock().TryLock()) return;
  int requested = 0;
  int alreadyRequested = 0;
  GuardCall("TPHistoricalDataBase::CheckCache", [&] {
    TPCachePassScope pass;
    TPCachedDataObjectList& list = CachedDataObjects();
    int64_t quota = marks.Severe ? static_cast<int64_t>(list.size()) / kSevereQuotaDivisor + 1 : 0;
    const bool stopAtBusy =
        addedBytes != 0 || StopsAtBusy(HDBCacheCheckCount.fetch_add(1, std::memory_order_relaxed));
    HDBCacheAddedBytes.store(0, std::memory_order_relaxed);
    const SPMemoryNow start = ReadMemory();
    if (!marks.Severe && start.Value <= marks.ValueHigh && start.Mean <= marks.MeanHigh &&
        start.Value + start.Mean <= marks.Budget) {
      return;
    }
    const SPPassTables& tables = SortedEntries();
    for (const SPCacheOrder& order : tables.Order) {
      const SPCacheEntry& entry = tables.Entries[order.Index];
      const SPMemoryNow memory = ReadMemory();
      if (quota <= 0 && memory.Value <= marks.ValueLow && memory.Mean <= marks.MeanLow &&
          memory.Value + memory.Mean <= marks.Budget) {
        break;
      }
      if (pass.Removed(entry.Serial)) continue;
      TPCachedDataObject* object = entry.Object;
      TPHistoricalDataBase* dataBase = object->DataBase();
      const bool own = object->OwnerThreadId() == self;
      // No worker starts a step of the own database between the question and the unload.
      std::optional<TPLockHold> command;
      if (own) command.emplace(dataBase->CommandLock);
      if (object->IsBusy() || (own && dataBase->ObjectStepRunning(object, self))) {
        if (stopAtBusy) break;
        continue;
      }
      int64_t& low = entry.ValueSide ? marks.ValueLow : marks.MeanLow;
      int64_t& unloadLimit = entry.ValueSide ? marks.ValueUnloadLimit : marks.MeanUnloadLimit;
      if (!marks.Severe && (entry.ValueSide ? memory.Value : memory.Mean) <= unloadLimit) continue;
      --quota;
      if (own) {
        object->Unload();
        continue;
      }
      // Counted as given back: the owner thread unloads it.
      low += entry.MemorySize;
      unloadLimit += entry.MemorySize;
      if (object->UnloadRequested.load()) {
        ++alreadyRequested;
        continue;
      }
      const TPThreadMessage message{HDB_MSG_UNLOAD_OBJECT, reinterpret_cast<uintptr_t>(object),
                                    static_cast<intptr_t>(entry.Serial)};
      const bool posted = PostThreadMessage(object->OwnerThreadId(), message) == 0;
      object->UnloadRequested = posted;
      requested += posted;
    }
  });
  HDBCacheLock().Unlock();
  if (!wait) return;
  const SPMemoryNow memory = ReadMemory();
  if (memory.Value + memory.Mean <= marks.Budget) return;
  if (alreadyRequested > 0) {
    SleepMilliseconds(kRequestedWaitMs);
  } else if (requested > 0) {
    YieldProcessor();
  }
}

}  // namespace HDB
