#pragma once
// The grid of the equidistant text and TDM exports: its Interval read from the settings and
// checked before an export makes a file, and its times stepped by it. GUI thread (the check
// remembers the Warnings it gave).
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPXMLNode;
}

namespace Morvane {

// The grid interval when the settings hold none that can be read: one minute.
inline constexpr int64_t kDefaultExportInterval = 60 * kNsPerSecond;

// Why an Interval cannot be read.
enum class TPIntervalFault : uint8_t {
  None,
  Blank,           // a blank before or after it
  LowerCase,       // a letter in lower case
  Comma,           // a comma as the decimal sign
  TooLong,         // 32,768 days or more: the time reader's day count has 16 bits
  NumberTooLarge,  // a number above 2,147,483,647 (the seconds), the largest the time reader takes
  NoDuration,      // no form the time reader takes as it is meant
};

// The Interval attribute of a Parameter element as the equidistant exports take it.
struct SPExportInterval {
  int64_t ns = kDefaultExportInterval;  // the grid; one minute when missing or unreadable
  std::string text;                     // as written; empty when missing
  TPIntervalFault fault = TPIntervalFault::None;
};

// The attribute Interval of a Parameter element, read as GetAttributeTime reads it, except:
// - a duration (a text that begins with "P" or "-P") is taken only in the ISO 8601 order of its
//   parts, each a whole number but the seconds, which may have a fraction after a dot; the time
//   reader skips what is not a digit or a dot (PT0,5S would be 5 s, PT1H30 1 hour);
// - a duration with a minus after its leading sign ("PT-1S", "P-1D") is negative: the time
//   reader reads past that minus and would make it a grid of the length written where the user
//   meant a negative one, which the exports refuse as they refuse "-PT1S".
// The whole-seconds and date-time forms are taken as the time reader reads them. A text that
// is not taken keeps one minute, with the fault that says why.
SPExportInterval ReadExportInterval(Common::TPXMLNode* parameter);

// Whether an equidistant export may make `destination` with `interval`, read from the settings
// in `settingsFile`. One that cannot be read: a Warning (log and stderr) naming the file, the
// text, why and the one minute used, once per run for each file and text; true. One of 0 ns or
// below: an Error naming the file, the text, its length and `destination`; false.
bool AcceptExportInterval(const SPExportInterval& interval, const std::string& settingsFile,
                          const std::string& destination);

// `time` moved by `ns` (back for a negative amount) with its count held within the 64-bit
// range; the offsets, flags and display word stay. A grid stepped so stays ordered for an
// interval of any length, where PlusNs answers an invalid time (count 0) for an absolute time
// moved by more than 3,650 days.
TPUTCTime GridStep(const TPUTCTime& time, int64_t ns);

}  // namespace Morvane
