#pragma once
// The one check every export makes before it makes any file: a destination that is the
// export's own source would put the export in place of the database it reads. Main thread,
// within a conversion.
#include <cstdint>
#include <string>

namespace Morvane {

// Whether the export must not make `destination` because it is `source`: the same path, or the
// same file through a symbolic or hard link (device and inode, links followed). Then an Error
// names both and the export is to make no file at all. An empty `source` refuses nothing.
bool RefuseExportOverSource(const std::string& destination, const std::string& source);

// The source of the conversion's file `index` (SourceFileList); empty outside the list.
std::string ExportSource(int64_t index);

}  // namespace Morvane
