#pragma once
// The value pool's count of cells in use, for tests that check an operation releases every
// value it made.
#include <cstdint>

#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Values/TPValue.h"

namespace TestSupport {

// Bytes of value cells the pool has handed out to threads without caches (the test thread);
// with the pools routed to the heap it stays 0 and the leak checker counts instead.
inline int64_t ValuePoolBytes() {
  return Common::GetBlockMemManager(Common::PoolCellSize<Client::TPValue, Client::TPValue::CellSize>())
      ->AllocatedBytes();
}

}  // namespace TestSupport
