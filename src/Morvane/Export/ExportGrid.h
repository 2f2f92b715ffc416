#pragma once
// The grid of the equidistant text and TDM exports: its Interval read from the settings, and
// its times stepped by it. Free functions without state, any thread.
#include <cstdint>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPXMLNode;
}

namespace Morvane {

// The attribute Interval of a Parameter element, read as GetAttributeTime reads it (false, and
// the zero duration, when missing or unreadable), except that a duration with a minus after
// its leading sign ("PT-1S", "P-1D") is negative. The time parser takes a number's digits only
// and would make it a grid of the length written where the user meant a negative one; the
// exports refuse it as they refuse "-PT1S".
bool ReadExportInterval(Common::TPXMLNode* parameter, TPUTCTime& interval);

// `time` moved by `ns` (back for a negative amount) with its count held within the 64-bit
// range; the offsets, flags and display word stay. A grid stepped so stays ordered for an
// interval of any length, where PlusNs answers an invalid time (count 0) for an absolute time
// moved by more than 3,650 days.
TPUTCTime GridStep(const TPUTCTime& time, int64_t ns);

}  // namespace Morvane
