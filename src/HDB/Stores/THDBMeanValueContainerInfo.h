#pragma once
// The directory entry of one time slice of a channel in a mean index: the slice record of the
// value index (time range, frame positions, directory reference, marks) with the slice's mean
// container while one exists. The mean index owns the records; a container keeps a pointer to
// its own. Database thread only.
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

class TPChannelMeanValueContainer;

struct SPMeanValueContainerInfo : SPValueContainerInfo {
  // Owned by the mean index; null while none. (The value index's Container stays null.)
  TPChannelMeanValueContainer* MeanContainer = nullptr;
};

}  // namespace HDB
