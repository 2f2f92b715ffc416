#pragma once
// The grid of the equidistant text and TDM exports: its times stepped by the settings'
// Interval. Free functions without state, any thread.
#include <cstdint>

#include "Common/Time/UTCTime.h"

namespace Morvane {

// `time` moved by `ns` (back for a negative amount) with its count held within the 64-bit
// range; the offsets, flags and display word stay. A grid stepped so stays ordered for an
// interval of any length, where PlusNs answers an invalid time (count 0) for an absolute time
// moved by more than 3,650 days.
TPUTCTime GridStep(const TPUTCTime& time, int64_t ns);

}  // namespace Morvane
