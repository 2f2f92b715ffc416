#pragma once
// The side of a mean container that its mean frames call (TPMeanValueFrame): the container
// implements it. A frame reaches its container only through these calls.
//
// Threads: every call comes from the database thread, except GetChannelId, InsertMeanValue,
// ChangeMemory and GetStatistics, which a frame's decoding calls on the unpack thread while the
// container keeps its records out of use (a load is pending).
#include <cstdint>

#include "Common/ValueStreams/TPMeanValue.h"

namespace HDB {

class TPMeanValueFrame;
struct SPMeanStatistics;

class TPMeanFrameOwner {
 public:
  TPMeanFrameOwner(const TPMeanFrameOwner&) = delete;
  TPMeanFrameOwner& operator=(const TPMeanFrameOwner&) = delete;

  // The channel whose means the container keeps.
  virtual int64_t GetChannelId() = 0;
  // Enters a record under its interval start; false when that start has a record already
  // (the first one stays).
  virtual bool InsertMeanValue(Common::TPMeanValue* record) = 0;
  // After the first write of a new frame: the container records where it lies and lists it in
  // the directory; false when the listing failed.
  virtual bool FrameStored(TPMeanValueFrame* frame) = 0;
  // After a frame moved to a new place.
  virtual void FrameMoved(TPMeanValueFrame* frame) = 0;
  // Frame 0 of the open last container filled up: the container stops growing.
  virtual void ClearOpenEnd(bool keep) = 0;
  // Whether the container is the open last one of its channel.
  virtual bool IsGrowing() = 0;
  // Adds to (negative: takes from) the container's record bytes and its memory size.
  virtual void ChangeMemory(int64_t recordBytes, int64_t memoryBytes) = 0;
  // The format version of the file that holds the frames (20 to 23).
  virtual int32_t GetFileVersion() = 0;
  // The counters of the container's mean class.
  virtual SPMeanStatistics& GetStatistics() = 0;

 protected:
  TPMeanFrameOwner() = default;
  ~TPMeanFrameOwner() = default;
};

}  // namespace HDB
