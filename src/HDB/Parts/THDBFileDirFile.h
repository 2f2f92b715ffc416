#pragma once
// The directory file of a multi-part database: so far its message table, whose rows about
// deleting parts the part files log too.

namespace HDB {

// Registers the unit's message texts; once, at program start (the part files make sure).
void HDBFileDirFileStartup();

}  // namespace HDB
