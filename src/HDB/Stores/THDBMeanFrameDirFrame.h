#pragma once
// TPMeanFrameDirFrame: frame type 7, one frame of a mean class's frame directory: a fixed number
// of 40-byte entry slots (the entries of the value directory), one entry for every mean frame
// written, of which the first `count` are in use. The frames of a mean class form a chain
// numbered 0, 1, 2, ... through the next-frame field of their headers. Every store rewrites the
// whole payload. The layout is described in docs/hdb-file-format.md.
//
// Ownership: the mean index (TPMeanValueFrameManager) owns its directory frames.
// Threads: the database thread makes, changes, stores and deletes a frame; its decoding runs
// on the unpack thread while the index keeps it out of use (its load is pending). No lock of
// its own; the tickets order the two threads.
#include <cstdint>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Stores/THDBFrameDirFrame.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

struct SPMeanStatistics;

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

class TPMeanFrameDirFrame : public TPFileFrame {
 public:
  static constexpr int32_t kEntrySize = sizeof(SPFrameDirEntry);
  // Capacities a frame may announce are below this (a reference names 2^20 entries per frame).
  static constexpr int32_t kCapacityLimit = 1 << kDirIndexShift;
  // Charged to HDBObjectMemory for the frame object, beside 40 bytes per slot.
  static constexpr int64_t kObjectCharge = 184;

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
  // Rewrites end, position and open end of the entry of a slice's frame 0; an entry of another
  // frame is left as it is (true). False for an index at or beyond the capacity.
  bool UpdateEntry(int index, SPValueContainerInfo& info);
  // The entry in use at `index`, null beyond the count.
  const SPFrameDirEntry* GetEntry(int index) const;

  int32_t GetCapacity() const { return static_cast<int32_t>(entries_.size()); }
  int32_t GetCount() const { return count_; }
  int64_t GetChangeTime() const { return changeTime_; }
  int64_t GetAccessTime() const { return accessTime_; }

 protected:
  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
  int GetFrameSize() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  int64_t Clock() const;
  SPMeanStatistics* Statistics() const;
  // Decodes the payload into the slots; false (nothing taken) when it is refused.
  bool Decode();
  // The slots become `entries`; HDBObjectMemory follows their number.
  void TakeEntries(std::vector<SPFrameDirEntry>&& entries);

  TPMeanDirFrameOwner* const owner_;
  const uint8_t statisticsSlot_;
  std::vector<SPFrameDirEntry> entries_;  // capacity slots
  int32_t count_ = 0;
  int64_t changeTime_ = 0;
  int64_t accessTime_ = 0;
};

}  // namespace HDB
