#pragma once
// What the ring-data range dialog shows without its widgets: the registered ring files' ranges
// and sizes, and the mebibytes a chosen range touches.
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"

namespace Morvane {

// One registered ring file: its first and last value's time and its size in bytes.
struct TPRingFileSpan {
  TPUTCTime from;
  TPUTCTime to;
  int64_t size = 0;
};

// What the last ring-data probe registered.
struct TPRingProbeResult {
  std::string groupName;  // "Group_0x" and the ID when the description has none
  std::vector<TPRingFileSpan> files;
};

// The bytes of the files that [start, end] touches: start not later than a file's last time,
// end not earlier than its first, all four times valid.
int64_t RingRangeBytes(const std::vector<TPRingFileSpan>& files, const TPUTCTime& start, const TPUTCTime& end);

// Whole mebibytes, rounded down, and " MiB".
std::string MebibyteText(int64_t bytes);

}  // namespace Morvane
