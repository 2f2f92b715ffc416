#pragma once
// Fetching memory ahead of its use.

namespace Common {

// What a fetched cache line is wanted for.
enum class TPFetch { Read, Write };

// Fetches the cache line at `address` ahead of its use, owned rather than shared when it is to be
// written; never faults. Unlike __builtin_prefetch it is never dropped with a helper that the
// compiler finds free of effects.
template <TPFetch kFor>
inline void Prefetch(const void* address) {
#if defined(__x86_64__)
  if constexpr (kFor == TPFetch::Write)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
  else
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, kFor == TPFetch::Write ? 1 : 0, 3);
#endif
}

}  // namespace Common
