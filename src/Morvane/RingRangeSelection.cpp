/*
 * Adds up the sizes of the ring files a chosen time range touches and gives a byte count as text,
 * without keeping any state.
 */
#include "Morvane/RingRangeSelection.h"

namespace Morvane {

namespace {

constexpr int64_t kMebibyte = 1'048'576;

}  // namespace

int64_t RingRangeBytes(const std::vector<TPRingFileSpan>& files, const TPUTCTime& start, const TPUTCTime& end) {
  int64_t bytes = 0;
  if (!start.IsValid() || !end.IsValid()) return bytes;
  for (const TPRingFileSpan& file : files) {
    if (!file.from.IsValid() || !file.to.IsValid()) continue;
    // Touching at one instant is enough, and the file then counts with its whole size.
    if (start.count <= file.to.count && end.count >= file.from.count) bytes += file.size;
  }
  return bytes;
}

// Integer division drops the rest: 1,572,864 bytes give "1 MiB".
std::string MebibyteText(int64_t bytes) { return std::to_string(bytes / kMebibyte) + " MiB"; }

}  // namespace Morvane
