#pragma once
// TPMeanFrameDirFrame: frame type 7, one frame of a mean class's frame directory: the entry
// slots of a directory frame (TPDirFrameBase, the entries of the value directory), one entry
// for every mean frame written, and the mean class in the header. The frames of a mean class
// form a chain numbered 0, 1, 2, ... through the next-frame field of their headers. The layout
// is described in docs/hdb-file-format.md.
//
// Ownership: the mean index (TPMeanValueFrameManager) owns its directory frames.
// Threads: as TPDirFrameBase says.
#include <cstdint>

#include "Common/Streams/TPFileStream.h"
#include "HDB/Stores/THDBDirFrameBase.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

// Results of the mean index.
enum : int {
  HDBERR_MEAN_DIR_FULL = -801,  // no entry slot left, or no further directory frame
  HDBERR_MEAN_DIR_GONE = -802,  // a directory frame to link is no longer in memory
};

// The side of the mean index that its directory frames call: where a frame was written.
class TPMeanDirFrameOwner {
 public:
  TPMeanDirFrameOwner(const TPMeanDirFrameOwner&) = delete;
  TPMeanDirFrameOwner& operator=(const TPMeanDirFrameOwner&) = delete;
  // Database thread, after a write of directory frame `number` that succeeded.
  virtual void MeanDirFrameWritten(int32_t number, int64_t position) = 0;

 protected:
  TPMeanDirFrameOwner() = default;
  ~TPMeanDirFrameOwner() = default;
};

class TPMeanFrameDirFrame : public TPDirFrameBase {
 public:
  // A new frame of mean class `meanClass` (0 or 1) with `capacity` empty slots, to be written;
  // it counts in the database's mean statistics slot `statisticsSlot`.
  TPMeanFrameDirFrame(TPHistoricalDataBase* database, TPMeanDirFrameOwner* owner, Common::TPFileStream* stream,
                      int32_t capacity, uint8_t meanClass, int16_t frameNumber, uint8_t statisticsSlot);
  // The frame at `position`; its slots come with its decoding.
  TPMeanFrameDirFrame(TPHistoricalDataBase* database, TPMeanDirFrameOwner* owner, Common::TPFileStream* stream,
                      int64_t position, uint8_t statisticsSlot);
  ~TPMeanFrameDirFrame() override;

  // Fills the next slot for mean frame `frameNumber` of the slice `info` (for frame 0 its first
  // position and open end, else the frame's position from the info, an unknown one recorded as
  // 0): the slot's index, or -801 when the frame is full. Clears the info's update mark.
  int AddEntry(SPValueContainerInfo& info, int16_t frameNumber, int64_t channelId);

  int64_t GetAccessTime() const { return AccessTime(); }

 protected:
  void TellWritten(int32_t number, int64_t position) override;

 private:
  TPMeanDirFrameOwner* const owner_;
};

}  // namespace HDB
