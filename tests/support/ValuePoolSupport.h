#pragma once
// The value pool's count of cells in use, for tests that check an operation releases every
// value it made.
#include <cstdint>

#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Values/TPValue.h"

namespace TestSupport {

// Bytes of value cells in use or in a thread's cache: cells a cache handed back (a code path
// that switches the test thread's caches on for a while) are returned to their blocks first.
// With the pools routed to the heap it stays 0 and the leak checker counts instead.
inline int64_t ValuePoolBytes() {
  Common::TPMemoryBlockManager* pool =
      Common::GetBlockMemManager(Common::PoolCellSize<Client::TPValue, Client::TPValue::CellSize>());
  pool->DrainBatchList();
  return pool->AllocatedBytes();
}

}  // namespace TestSupport
