#pragma once
// The size of the long fault campaigns (label slow): bounded by default, every kind of point,
// layout and fault with fewer seeds; at full size when MORVANE_TEST_SIZE is "full" (what
// `./test.sh slow` sets).
#include <cstdlib>
#include <string_view>

namespace TestSupport {

inline bool FullCampaigns() {
  const char* size = std::getenv("MORVANE_TEST_SIZE");
  return size != nullptr && std::string_view(size) == "full";
}

// `full` at full size, else `bounded`.
inline int CampaignCount(int full, int bounded) { return FullCampaigns() ? full : bounded; }

}  // namespace TestSupport
