#pragma once
// The numbers by which a cache check decides: the budget that the engine objects leave of the
// cache limit, the severe case, the high marks that start a pass, the low marks that end it and
// the unload limits of the two sides. Pure functions; any thread.
#include <cstdint>

namespace HDB {

struct SPCacheMarks {
  int64_t Budget = 0;            // the cache limit less the engine objects' memory, at least 0
  bool Severe = false;           // the engine objects take more than a third of the limit
  int64_t AddedThreshold = 0;    // bytes reported before a report leads to a check: budget / 64
  float Factor = 0;              // low mark / high mark
  int64_t ValueHigh = 0;         // value memory above it starts a pass
  int64_t MeanHigh = 0;          // mean memory above it starts a pass
  int64_t ValueLow = 0;          // a pass goes on while value memory is above it
  int64_t MeanLow = 0;           // a pass goes on while mean memory is above it
  int64_t ValueUnloadLimit = 0;  // value objects go only while value memory is above it
  int64_t MeanUnloadLimit = 0;   // mean objects go only while mean memory is above it
};

// Products are formed in double from the single-precision shares and factor and truncated.
SPCacheMarks ComputeCacheMarks(uint32_t cacheSize, int64_t objectMemory);

// Whether a check that reported no bytes, taking `checkCount` from the count of such checks,
// stops its walk at the first busy object: all but every 16th (counts 0, 16, 32, ...) do. A
// check that reported bytes always does.
inline bool StopsAtBusy(int32_t checkCount) { return checkCount % 16 != 0; }

}  // namespace HDB
