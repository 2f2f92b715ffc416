#pragma once
// A registered store of the cache that is always idle and clean: the cache and timer benchmarks
// fill a database's cached-object map with it. Its access time and size are set by the
// benchmark.
#include <atomic>
#include <cstdint>

#include "HDB/Engine/THDBCachedDataObject.h"
#include "HDB/Engine/THDBDataBase.h"

namespace BenchSupport {

class BenchStore : public HDB::TPCachedDataObject {
 public:
  explicit BenchStore(HDB::TPHistoricalDataBase* db) : TPCachedDataObject(db, HDB::TPCacheSide::Value) { Register(); }
  ~BenchStore() { LeaveDataBase(); }

  int64_t GetLastAccessTime() override { return lastAccess; }
  int64_t GetLastChangeTime() override { return lastAccess; }
  int64_t GetFirstChangeTime() override { return lastAccess; }
  bool IsNotLoaded() override { return false; }
  bool IsModified() override { return false; }
  bool IsSavePending() override { return false; }
  bool HasPendingReads() override { return false; }
  bool IsGrowing() override { return false; }
  bool IsBusy() override { return false; }
  int GetMemorySize() override { return size; }
  int64_t GetFileOrderKey() override { return 0; }
  bool Unload() override { return false; }
  int Save(int waitTicket) override { return waitTicket; }

  std::atomic<int64_t> lastAccess{0};
  int size = 0;
};

}  // namespace BenchSupport
