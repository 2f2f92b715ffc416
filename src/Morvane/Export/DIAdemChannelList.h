#pragma once
// The TDM export's channel rows: one per channel of the read group that has values (no
// spectrum, no "none" channel), sorted by name without regard to case (the user's collation),
// equal names by signed ID, indexed by ID (the first row of an ID wins). GUI thread.
#include <cstdint>

#include "Morvane/Export/DIAdemSamples.h"
#include "Morvane/Export/ExportChannelConfigs.h"

namespace Morvane {

class TPExportDatabase;

// Fills the context's rows and index (emptied first) from the group's configurations. False,
// with an Error line, for a missing group or configurations that did not arrive.
bool BuildDIAdemChannelList(TPExportDatabase& database, int64_t groupId, TPDIAdemContext& context,
                            const SPCollectWaits& waits = {});

}  // namespace Morvane
