#pragma once
// The side of a mean index (and its mean class) that a mean container calls: the directory
// entries of its frames, values and searches that go on beyond the container, and the part's
// facts the container needs. The mean index implements it; containers keep a pointer to it and
// never own it. Database thread only.
#include <cstdint>

#include "Common/Values/TPValue.h"
#include "HDB/Stores/THDBMeanValueContainerInfo.h"

namespace HDB {

struct SPMeanStatistics;

class TPMeanContainerOwner {
 public:
  TPMeanContainerOwner(const TPMeanContainerOwner&) = delete;
  TPMeanContainerOwner& operator=(const TPMeanContainerOwner&) = delete;

  // Lists a frame written for the first time: the directory reference (directory frame number
  // x 2^20 + entry index), -1 while the directory is not ready, or a negative result.
  virtual int32_t AddDirEntry(int64_t channelId, SPMeanValueContainerInfo* info, int16_t frameNumber) = 0;
  // Queues the rewrite of a slice's directory entry (its range, marks or frame 0 changed).
  virtual void QueueDirEntryUpdate(SPMeanValueContainerInfo* info) = 0;
  // Hands a carried value to the mean class (its write container of the value's time); the
  // caller keeps its reference. False when no container took it.
  virtual bool AddClassValue(Client::TPValue* value) = 0;
  // The end of the class's part (inclusive, ns); values beyond go to the database.
  virtual int64_t GetPartEnd() = 0;
  // Goes on with a search of a read group in the channel's container that holds `time`: that
  // container's search ticket, or `wait` without one.
  virtual int SearchChannelPreValues(int wait, int64_t groupId, int64_t time, int64_t channelId) = 0;
  // The format version of the file that holds the mean frames (20 to 23).
  virtual int32_t GetFileVersion() = 0;

 protected:
  TPMeanContainerOwner() = default;
  ~TPMeanContainerOwner() = default;
};

}  // namespace HDB
