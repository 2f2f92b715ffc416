#pragma once
// The temporaries that an earlier run left in a destination folder when it was killed before it
// could remove them. Before a writer makes its own for a destination, the files of its naming
// for that destination that no live run holds locked are removed, each with a Warning; nothing
// else in the folder is touched. Main thread, within a conversion.
#include <string>

namespace Morvane {

// The pending files of `finalPath` (text and WAVE exports): `.<name>.<16 hex digits>`, the
// name cut as PendingFile cuts it.
void RemoveStalePendingFiles(const std::string& finalPath);
// The legacy-format library's temporaries of `path`: `.<name>.` and six letters or digits, the
// name cut to 247 bytes as the library cuts it.
void RemoveStaleDwkTemporaries(const std::string& path);
// The TDM library's working files of `tdmPath`: `.<name>.<process>.<serial>` followed by
// ".tdx.tmp", ".tdm.tmp" or ".c<channel>.spill", the name cut to 194 bytes as the library
// cuts it.
void RemoveStaleTdmWorkFiles(const std::string& tdmPath);

}  // namespace Morvane
