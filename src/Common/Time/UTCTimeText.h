#pragma once
// Helpers of the time texts; the texts of a time are members of TPUTCTime
// (implemented in UTCTimeText.cpp). Callable from any thread.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"

// A bare count as TPUTCTime::ToLocalStringNs shows it: a duration when at most
// 3,650 days (negative counts included), else an absolute time; offsets 0.
std::string NsToLocalString(int64_t count);

// The run of digits and dots that ends directly before the 1-based position.
std::string ExtractNumberBefore(const std::string& text, size_t position);
