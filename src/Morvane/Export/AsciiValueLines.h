#pragma once
// The value part of the CSV and plain-text exports: the Block mode's line (or line group of a
// spectrum) per value, and the Equidistant and Adaptive modes' row of one time stamp with a
// column group per channel. Both append to a memory stream that the caller empties into the
// file. GUI thread, within one export.
#include <string>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPMemoryStream;
}
namespace Client {
class TPValue;
}

namespace Morvane {

struct SPAsciiConfig;
class TPAsciiExportContext;

// Sets the context's EmptyChannelColumns: one separator per column of a channel's group.
void BuildEmptyChannelColumns(const SPAsciiConfig& config, TPAsciiExportContext& context);

// The Block-mode line of the value, or the lines of a spectrum; the value's own time.
bool WriteValueLine(Common::TPMemoryStream& stream, const Client::TPValue* value, const std::string& numberFormat,
                    const SPAsciiConfig& config);

// The row of one time stamp: each channel's column group from the values its row holds, or
// the empty channel columns.
bool WriteAsciiRow(Common::TPMemoryStream& stream, const TPUTCTime& time, const SPAsciiConfig& config,
                   const TPAsciiExportContext& context);

}  // namespace Morvane
