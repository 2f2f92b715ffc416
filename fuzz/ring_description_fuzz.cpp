// Arbitrary bytes as an ExternalDataStorage description: read as the ring-data set reads it.
// A description read as usable names non-zero group, serial and device IDs, both folders end
// with a separator, and the ring-file pattern names the group; nothing crashes, hangs or leaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "Morvane/Import/RingDataSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzSupport::FuzzFolder() + "/morvane-ring-" + std::to_string(getpid()) +
                           ".ExternalDataStorage-xml";
  if (!FuzzSupport::WriteBytes(path, data, size)) return 0;
  Morvane::SPRingDescription description;
  const bool usable = Morvane::ReadExternalDataStorage(path, description);
  if (usable != description.problem.empty()) FuzzSupport::Fail();
  if (!usable) return 0;
  if (description.groupId == 0 || description.serialNo == 0 || description.deviceId == 0 ||
      description.configFolder.empty() || description.configFolder.back() != '/' ||
      description.dataFolder.empty() || description.dataFolder.back() != '/') {
    FuzzSupport::Fail();
  }
  char group[16];
  std::snprintf(group, sizeof(group), "MEM-%8.8x_", description.groupId);
  if (Morvane::RingFilePattern(description).find(group) == std::string::npos) FuzzSupport::Fail();
  return 0;
}
