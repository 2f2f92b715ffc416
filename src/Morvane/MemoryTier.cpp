// The engine's tuning by memory tier.
#include "Morvane/MemoryTier.h"

#include <unistd.h>

#include <charconv>
#include <fstream>

#include "HDB/Engine/THDBGlobals.h"
#include "Platform/VirtualMemory.h"

namespace Morvane {

namespace {

// The 64-bit type carries into 4 * kGiB, which is 4294967296 and would not fit in 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr int32_t kMaxAsyncCommands = 64;

// Each tier holds twice the values of the one before; MemoryTierValues indexes the rows by tier -
// 1.
const TPMemoryTierValues kTiers[3] = {
    {0x10000000, 0x10000, 64, 8, {400, 200, 150, 90, 90, 120, 90, 72, 96}},
    {0x20000000, 0x20000, 128, 16, {800, 400, 300, 180, 180, 240, 180, 144, 192}},
    {0x40000000, 0x40000, 256, 32, {1600, 800, 600, 360, 360, 480, 360, 288, 384}},
};

}  // namespace

int SelectMemoryTier(uint64_t physicalBytes, bool debuggerAttached) {
  if (debuggerAttached || physicalBytes > 4 * kGiB) return 3;
  // Exactly 2 GiB is still tier 1 and exactly 4 GiB tier 2. An unknown size of 0 also gives tier
  // 1.
  return physicalBytes <= 2 * kGiB ? 1 : 2;
}

// A tier outside 1 to 3 gets the values of tier 3.
const TPMemoryTierValues& MemoryTierValues(int tier) { return kTiers[(tier >= 1 && tier <= 3 ? tier : 3) - 1]; }

uint64_t PhysicalMemory(const std::string& cgroupMemoryMax) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t bytes = (pages > 0 && pageSize > 0) ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
  std::ifstream file(cgroupMemoryMax);
  std::string text;
  if (file >> text) {
    uint64_t limit = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // The whole word must be a number, so "max" changes nothing. A limit only lowers the size, or
    // supplies it when sysconf gave none.
    if (error == std::errc() && end == text.data() + text.size() && limit > 0 && (bytes == 0 || limit < bytes)) {
      bytes = limit;
    }
  }
  const uint64_t limit = Platform::AddressSpaceLimit();
  return limit == 0 ? bytes : WithinAddressSpace(bytes, limit, Platform::ReadMemoryCounters().virtualBytes);
}

uint64_t WithinAddressSpace(uint64_t memory, uint64_t limit, uint64_t mapped) {
  const uint64_t left = limit > mapped ? limit - mapped : 0;
  // With memory 8 GiB, limit 6 GiB and 1 GiB mapped, 5 GiB are left and returned.
  return memory == 0 || left < memory ? left : memory;
}

void ApplyMemoryTier(int tier) {
  const TPMemoryTierValues& values = MemoryTierValues(tier);
  HDB::HDBCacheSize = values.cacheSize;
  HDB::HDBValueFrameSize = values.valueFrameSize;
  HDB::HDBMinFrameValues = values.minFrameValues;
  HDB::HDBMinBlockFrameValues = values.minBlockFrameValues;
  for (size_t i = 0; i < std::size(kTierMeanCodes); ++i) {
    // The two arrays run in parallel: index 3 sets code 2, in tier 1 to 90.
    HDB::HDBMeanFrameValues[kTierMeanCodes[i]] = values.meanFrameValues[i];
  }
  HDB::HDBMaxAsyncCommands = kMaxAsyncCommands;
}

}  // namespace Morvane
