#pragma once
// The line assembly of the CSV, plain-text and XML export: the values of one read window,
// prepared and sorted by time, become lines. Equidistant and Adaptive mode group the values by
// time in the channel rows (the rows keep the latest values between windows) and fill the gaps
// of the grid; Block mode writes one channel's values one after the other. Lines are collected
// in memory and written in chunks. GUI thread, within one export.
#include <cstdint>
#include <functional>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPMemoryStream;
class TPStream;
class TPValueBuffer;
}  // namespace Common

namespace Morvane {

struct SPAsciiConfig;
class TPAsciiExportContext;

// The line buffer is written out once it holds more than this many bytes.
inline constexpr int64_t kLineFlushBytes = 458'752;
inline constexpr uint32_t kLineBufferCapacity = 524'288;

// The lines of the values not after `flushLimit` (later ones stay in `values`); moves the grid
// point. False when a write to `file` failed (the values taken are given to the rows or
// released). The lines between two values on the grid end at a failed write, and when
// `stopped`, asked every kStopCheckLines of them, says so (a fine grid may give billions of
// lines); the values not taken then stay in `values`.
bool WriteAsciiLines(Common::TPStream& file, const TPUTCTime& begin, const TPUTCTime& flushLimit,
                     TPUTCTime& gridPoint, const SPAsciiConfig& config, TPAsciiExportContext& context,
                     Common::TPValueBuffer& values, const std::function<bool()>& stopped);
inline constexpr uint32_t kStopCheckLines = 4096;

// Equidistant mode: the gap lines at the grid points after `gridPoint` up to `until` (both in
// the frame of the interval values), the rows advanced as between two values; moves the grid
// point. False when a write to `file` failed; the lines end early when `stopped` says so.
bool WriteAsciiGapLinesUntil(Common::TPStream& file, const TPUTCTime& until, TPUTCTime& gridPoint,
                             const SPAsciiConfig& config, TPAsciiExportContext& context,
                             const std::function<bool()>& stopped);

// One line of every row at `time`: a CSV or text row, or an XML Measurement element.
bool WriteAsciiLine(Common::TPMemoryStream& lines, const TPUTCTime& time, const SPAsciiConfig& config,
                    const TPAsciiExportContext& context);

// Block mode: every value of `values` for the row `rowIndex`, block values sample by sample
// up to `end`; values that end before `begin` are dropped. False when the row does not exist
// (nothing is written; the values stay) or a write to `file` failed.
bool WriteAsciiBlock(Common::TPStream& file, unsigned rowIndex, const TPUTCTime& begin, const TPUTCTime& end,
                     const SPAsciiConfig& config, const TPAsciiExportContext& context,
                     Common::TPValueBuffer& values);

}  // namespace Morvane
