#pragma once
// TPDirFrameBase: what the frames of the value directory (type 4) and of the mean directories
// (type 7) share: a fixed number of 40-byte entry slots, of which the first `count` are in use,
// with capacity and count in the header; every store rewrites the whole payload, a write that
// did not happen is made again at the next save, and a frame read from a file is taken only when
// its header and payload agree. The frame types add the owner they tell of a write, the
// statistics they count in and header bytes of their own. The layout is described in
// docs/hdb-file-format.md.
//
// Threads: the database thread makes, changes, stores and deletes a frame; its decoding runs
// on the unpack thread while the owning index keeps it out of use (its load is pending). No
// lock of its own; the tickets order the two threads.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "HDB/Stores/THDBSlotFrame.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

struct SPValueIndexStatistics;

// One entry as it lies in the payload (little-endian).
struct SPFrameDirEntry {
  int64_t ChannelId = 0;
  int64_t Begin = 0;     // the slice's first time (ns)
  int64_t End = 0;       // the slice's last time (ns)
  int64_t Position = 0;  // the value frame in the part's value stream
  int16_t FrameNumber = 0;  // of the value frame within its slice
  uint8_t OpenEnd = 0;      // entries of frame 0: 1 while the slice grew
  uint8_t Reserved[5] = {};
};
static_assert(sizeof(SPFrameDirEntry) == 40, "a directory entry is 40 bytes");

class TPDirFrameBase : public TPSlotFrame<SPFrameDirEntry> {
 public:
  // Capacities a frame may announce are below this (an index names 2^20 entries per frame).
  static constexpr int32_t kCapacityLimit = 1 << kDirIndexShift;
  // Charged to HDBObjectMemory for the frame object, beside 40 bytes per slot.
  static constexpr int64_t kObjectCharge = 184;

  ~TPDirFrameBase() override;

  // Rewrites the end, position and open end of the entry of a slice's frame 0; an entry of
  // another frame is left as it is (true). False for a slot not in use.
  bool UpdateEntry(int index, SPValueContainerInfo& info);
  int64_t GetChangeTime() const { return changeTime_; }

 protected:
  // A new frame of `frameType` with `capacity` empty slots (none for a capacity below 1),
  // numbered `frameNumber`, to be written. It counts in `statistics` (null: nowhere) and keeps
  // its packing flag in header byte `packedByte`.
  TPDirFrameBase(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType,
                 SPValueIndexStatistics* statistics, size_t packedByte, int32_t capacity, int16_t frameNumber);
  // The frame of `frameType` at `position`; its slots come with its decoding.
  TPDirFrameBase(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType,
                 SPValueIndexStatistics* statistics, size_t packedByte, int64_t position);

  // Fills the next slot for frame `frameNumber` of the slice `info` with `position` and
  // `openEnd`: the slot's index, or `fullResult` when the frame is full. Clears the info's
  // update mark.
  int FillEntry(SPValueContainerInfo& info, int16_t frameNumber, int64_t channelId, int64_t position, bool openEnd,
                int fullResult);
  // Database thread, after a write of the frame that succeeded: tells the owner where it lies.
  virtual void TellWritten(int32_t number, int64_t position) = 0;

  // The database's last timer time, or now without a database.
  int64_t Clock() const;
  // Change and access time become `time`.
  void SetTimes(int64_t time) { changeTime_ = accessTime_ = time; }
  // When the frame was last loaded (or as SetTimes set it).
  int64_t AccessTime() const { return accessTime_; }

  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  SPValueIndexStatistics* const statistics_;
  int64_t changeTime_ = 0;
  int64_t accessTime_ = 0;
};

}  // namespace HDB
