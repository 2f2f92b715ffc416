#pragma once
// Fetching memory ahead of its use.

namespace Common {

// Fetches the cache line at `address` owned, not shared, for a write soon after; never faults.
inline void PrefetchForWrite(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1, 3);
#endif
}

}  // namespace Common
