#pragma once
// Virtual memory and the process's memory counters. TPVirtualMemory is the seam
// the block store uses to reserve, commit and give back address ranges; tests
// derive from it to make a call fail. Callable from any thread.
#include <cstddef>
#include <cstdint>

namespace Platform {

class TPVirtualMemory {
 public:
  virtual ~TPVirtualMemory() = default;

  // Reserves address space without memory behind it; null on failure.
  virtual void* Reserve(size_t bytes);
  // Gives a reserved range back to the system.
  virtual void Release(void* address, size_t bytes);
  // Makes a reserved range readable and writable; false when the system refuses.
  virtual bool Commit(void* address, size_t bytes);
  // Brings a committed range's memory in at once, cheaper than a fault at each first touch of a
  // page. Where the system cannot, the pages come at their first touch as before.
  virtual void Populate(void* address, size_t bytes);
  // Keeps the range usable but lets the system discard its contents.
  virtual void Reset(void* address, size_t bytes);
  // Drops the range's memory (the resident size falls); it stays readable and writable and
  // reads as zeros.
  virtual void Discard(void* address, size_t bytes);
  // Drops the range's memory (the resident size falls) and makes it inaccessible.
  virtual void Decommit(void* address, size_t bytes);

  // The system's own calls.
  static TPVirtualMemory& System();
};

size_t SystemPageSize();

// The process's address-space limit (RLIMIT_AS, `ulimit -v`) in bytes; 0 without one.
uint64_t AddressSpaceLimit();

// Under an address-space limit (RLIMIT_AS, `ulimit -v`) lets the C heap make at most one arena
// per GiB of the limit (at least one): each arena reserves 64 MiB of address space, twice that
// while it is made, so the arenas of a few threads would take the room that the threads' stacks
// and the pools' blocks need. Without a limit, nothing changes. Once at start-up.
void FitHeapToAddressSpaceLimit();

// Figures of the process and the machine, as far as the system keeps them.
struct TPMemoryCounters {
  uint64_t virtualBytes = 0;        // address space in use
  uint64_t privateBytes = 0;        // private writable memory (data and stack)
  uint64_t residentBytes = 0;       // resident set
  uint64_t peakResidentBytes = 0;   // highest resident set so far
  uint64_t pageFaults = 0;          // minor and major faults since the start
  uint64_t physicalBytes = 0;       // memory of the machine
  uint64_t freePhysicalBytes = 0;   // memory of the machine not in use
  uint64_t heapAllocatedBytes = 0;  // C heap: bytes in allocated blocks
  uint64_t heapCommittedBytes = 0;  // C heap: bytes taken from the system
};

TPMemoryCounters ReadMemoryCounters();
// The bytes of the C heap in use now (its allocated blocks, mapped large ones included).
uint64_t HeapAllocatedBytes();

// The resident set of the process in bytes (0 when it cannot be read).
uint64_t ResidentBytes();

}  // namespace Platform
