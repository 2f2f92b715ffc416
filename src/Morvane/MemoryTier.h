#pragma once
// The database engine's tuning by the machine's memory: tier 1 up to 2 GiB, tier 2 up to
// 4 GiB, tier 3 above that or when a debugger is attached.
#include <cstdint>
#include <string>

namespace Morvane {

struct TPMemoryTierValues {
  uint32_t cacheSize;
  uint32_t valueFrameSize;
  uint32_t minFrameValues;
  uint32_t minBlockFrameValues;
  // Mean records per mean frame of the codes 19, 20, 21, 2, 3, 4, 5, 6, 7.
  uint32_t meanFrameValues[9];
};

inline constexpr uint8_t kTierMeanCodes[9] = {19, 20, 21, 2, 3, 4, 5, 6, 7};

int SelectMemoryTier(uint64_t physicalBytes, bool debuggerAttached);
const TPMemoryTierValues& MemoryTierValues(int tier);

// The memory the tuning goes by: the machine's physical memory, lowered to a numeric limit in
// `cgroupMemoryMax` (the cgroup's "memory.max"; "max" or a missing file: no limit) and to the
// address space the process may still map under its address-space limit (RLIMIT_AS, `ulimit
// -v`): that limit less the address space it maps already.
uint64_t PhysicalMemory(const std::string& cgroupMemoryMax = "/sys/fs/cgroup/memory.max");

// The address space left under the address-space limit `limit` with `mapped` bytes mapped; at
// most `memory` (0: not known).
uint64_t WithinAddressSpace(uint64_t memory, uint64_t limit, uint64_t mapped);

// Sets the engine's tuning values of the tier and the limit of asynchronous IO tickets (64).
void ApplyMemoryTier(int tier);

}  // namespace Morvane
