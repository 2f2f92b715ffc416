#pragma once
// TDM times: a 2^-64 s fraction and signed whole seconds since 1904-01-01 00:00 UTC, built
// from UTC calendar components and written as text for the XML.
#include <cstdint>
#include <optional>
#include <string>

namespace TdmWriter {

struct TdmTime {
  uint64_t fraction = 0;  // units of 2^-64 s
  int64_t seconds = 0;    // since 1904-01-01 00:00:00 UTC
};

// Empty for components out of range: year outside 1..9999, month outside 1..12, a day the
// month lacks, hour above 23, minute or second above 59, milliseconds negative, not finite
// or 1000 and above. Milliseconds go to the nearest fraction.
std::optional<TdmTime> TimeFromComponents(uint32_t year, uint32_t month, uint32_t day,
                                          uint32_t hour, uint32_t minute, uint32_t second,
                                          double milliseconds);

// "YYYY-MM-DDTHH:MM:SS." and 20 digits of the fraction, rounded to the nearest 10^-20 s.
std::string TimeText(const TdmTime& time);

}  // namespace TdmWriter
