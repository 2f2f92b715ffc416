#pragma once
// The one check every export makes before it makes any file: a destination that is a folder,
// FIFO, socket or device cannot take the file, and one that is the export's own source would
// put the export in place of the database it reads. Main thread, within a conversion.
#include <cstdint>
#include <string>

namespace Morvane {

// Whether the export must not make `destination`: no file can take its name (a folder, FIFO,
// socket or device: RefusedAsDestination), or it is `source`, the same path or the same file
// through a symbolic or hard link (device and inode, links followed; an empty `source` is no
// file). Then an Error names the destination and what it is, or both files, and the export is
// to make no file at all.
bool RefuseExportDestination(const std::string& destination, const std::string& source);

// The source of the conversion's file `index` (SourceFileList); empty outside the list.
std::string ExportSource(int64_t index);

}  // namespace Morvane
