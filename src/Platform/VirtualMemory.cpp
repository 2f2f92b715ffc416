/*
 * Implements the address-range calls with mmap, mprotect and madvise, and gathers memory figures
 * from /proc, getrusage, sysinfo and the C heap. A range goes from Reserve through Commit to use,
 * may be emptied by Reset, Discard or Decommit, and ends with Release. A figure whose source
 * cannot be read stays 0.
 */
#include "Platform/VirtualMemory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>

namespace Platform {

// PROT_NONE makes a touch before Commit fault, and MAP_NORESERVE keeps the range from being
// charged as swap space.
void* TPVirtualMemory::Reserve(size_t bytes) {
  void* address = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return address == MAP_FAILED ? nullptr : address;
}

void TPVirtualMemory::Release(void* address, size_t bytes) { munmap(address, bytes); }

bool TPVirtualMemory::Commit(void* address, size_t bytes) {
  return mprotect(address, bytes, PROT_READ | PROT_WRITE) == 0;
}

// Only a hint: the result is dropped, and headers without MADV_POPULATE_WRITE leave the body
// empty, hence the maybe_unused parameters.
void TPVirtualMemory::Populate([[maybe_unused]] void* address, [[maybe_unused]] size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  madvise(address, bytes, MADV_POPULATE_WRITE);
#endif
}

// MADV_FREE takes the pages only when memory runs short, so until then the old contents may still
// be read and the resident size may not fall.
void TPVirtualMemory::Reset(void* address, size_t bytes) { madvise(address, bytes, MADV_FREE); }

void TPVirtualMemory::Discard(void* address, size_t bytes) { madvise(address, bytes, MADV_DONTNEED); }

// Taking the access away alone would keep the pages resident, so they are dropped first. Commit
// makes the range usable again, and it then reads as zeros.
void TPVirtualMemory::Decommit(void* address, size_t bytes) {
  madvise(address, bytes, MADV_DONTNEED);
  mprotect(address, bytes, PROT_NONE);
}

TPVirtualMemory& TPVirtualMemory::System() {
  static TPVirtualMemory system;
  return system;
}

size_t SystemPageSize() {
  static const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return pageSize;
}

uint64_t AddressSpaceLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

void FitHeapToAddressSpaceLimit() {
  constexpr uint64_t kBytesPerArena = uint64_t{1} << 30;
  const uint64_t limit = AddressSpaceLimit();
  if (limit == 0) return;
  const uint64_t arenas = limit / kBytesPerArena;
  // A limit of 3.5 GiB gives 3 arenas, one of 512 MiB divides to 0 and is raised to 1, and one of
  // 100 GiB is held at 64.
  mallopt(M_ARENA_MAX, arenas < 1 ? 1 : arenas > 64 ? 64 : static_cast<int>(arenas));
}

namespace {

// The first four fields of /proc/self/statm, in pages: size, resident, shared, text.
// The sixth is data (private writable memory and stack).
struct SPStatm {
  uint64_t size = 0;
  uint64_t resident = 0;
  uint64_t data = 0;
};

SPStatm ReadStatm() {
  SPStatm statm;
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return statm;
  char text[256];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return statm;
  text[length] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0, code = 0, library = 0, data = 0;
  // All six fields must parse, since data is the last of them; otherwise the zeros set at the
  // start are returned.
  if (std::sscanf(text, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &code, &library,
                  &data) != 6)
    return statm;
  const uint64_t page = SystemPageSize();
  statm.size = size * page;
  statm.resident = resident * page;
  statm.data = data * page;
  return statm;
}

}  // namespace

TPMemoryCounters ReadMemoryCounters() {
  TPMemoryCounters counters;
  const SPStatm statm = ReadStatm();
  counters.virtualBytes = statm.size;
  counters.residentBytes = statm.resident;
  counters.privateBytes = statm.data;

  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    // Linux reports ru_maxrss in KiB.
    counters.peakResidentBytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    counters.pageFaults = static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt);
  }

  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    counters.physicalBytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    counters.freePhysicalBytes = static_cast<uint64_t>(info.freeram) * info.mem_unit;
  }

  const struct mallinfo2 heap = mallinfo2();
  // uordblks leaves out the blocks that malloc maps one by one, so hblkhd is added here and to the
  // arena size below.
  counters.heapAllocatedBytes = heap.uordblks + heap.hblkhd;
  counters.heapCommittedBytes = heap.arena + heap.hblkhd;
  return counters;
}

uint64_t HeapAllocatedBytes() {
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

uint64_t ResidentBytes() { return ReadStatm().resident; }

}  // namespace Platform
