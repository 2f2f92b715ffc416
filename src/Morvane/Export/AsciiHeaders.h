#pragma once
// The header lines of the CSV and plain-text exports: the file header, the column header of
// the Equidistant and Adaptive modes and the block header of each channel in Block mode. Each
// is collected in memory and reaches the file in one write; false when that write fell short.
// GUI thread, within one export.
#include <string>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPStream;
}

namespace Morvane {

struct SPAsciiConfig;
class TPAsciiExportContext;

// Writes `bytes` whole; false on a short or failed write.
bool WriteAll(Common::TPStream& file, const std::string& bytes);

// The file header. `now` is the Export time (the current time; tests pin it).
bool WriteAsciiFileHeader(Common::TPStream& file, const SPAsciiConfig& config, const TPAsciiExportContext& context,
                          const std::string& exportPath, const std::string& databaseName, TPUTCTime rangeStart,
                          TPUTCTime rangeEnd, TPUTCTime now);

// The column header of all channel rows.
bool WriteColumnHeader(Common::TPStream& file, const SPAsciiConfig& config, const TPAsciiExportContext& context);

// The block header of one row and an empty line; nothing (true) for an index beyond the rows.
bool WriteChannelBlockHeader(Common::TPStream& file, unsigned index, const SPAsciiConfig& config,
                             const TPAsciiExportContext& context);

}  // namespace Morvane
