#pragma once
// TPFrameDirFrame: frame type 4, one frame of a part's frame directory: the entry slots of a
// directory frame (TPDirFrameBase), one entry for every value frame written. The frames of a
// part form a chain numbered 0, 1, 2, ... through the next-frame field of their headers. A
// frame counts in the database's index statistics and tells the value index where it was
// written. The layout is described in docs/hdb-file-format.md.
//
// Ownership: the value index (TPValueFrameManager) owns its directory frames.
// Threads: as TPDirFrameBase says.
#include <cstdint>

#include "Common/Streams/TPFileStream.h"
#include "HDB/Stores/THDBDirFrameBase.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

class TPValueFrameManager;

// Results of the value index.
enum : int {
  HDBERR_DIR_FRAME_FULL = -401,  // no entry slot left, or no further directory frame
  HDBERR_DIR_FRAME_GONE = -402,  // a directory frame to link is no longer in memory
};

class TPFrameDirFrame : public TPDirFrameBase {
 public:
  // A new frame with `capacity` empty slots, to be written.
  TPFrameDirFrame(TPHistoricalDataBase* database, TPValueFrameManager* index, Common::TPFileStream* stream,
                  int32_t capacity, int16_t frameNumber);
  // The frame at `position`; its slots come with its decoding.
  TPFrameDirFrame(TPHistoricalDataBase* database, TPValueFrameManager* index, Common::TPFileStream* stream,
                  int64_t position);
  ~TPFrameDirFrame() override;

  // Fills the next slot for a value frame of the slice `info` (for frame 0 its first position
  // and open end, else the frame's position from the info): the slot's index, or -401 when the
  // frame is full. Clears the info's update mark.
  int AddEntry(SPValueContainerInfo& info, int16_t frameNumber, int64_t channelId);

  int64_t GetLoadTime() const { return AccessTime(); }

 protected:
  void TellWritten(int32_t number, int64_t position) override;

 private:
  TPValueFrameManager* const index_;
};

}  // namespace HDB
