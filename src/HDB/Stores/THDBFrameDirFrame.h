#pragma once
// TPFrameDirFrame: frame type 4, one frame of a part's frame directory: a fixed number of
// 40-byte entry slots, one entry for every value frame written, of which the first `count` are
// in use. The frames of a part form a chain numbered 0, 1, 2, ... through the next-frame field
// of their headers. Every store rewrites the whole payload. The layout is described in
// docs/hdb-file-format.md.
//
// Ownership: the value index (TPValueFrameManager) owns its directory frames.
// Threads: the database thread makes, changes, stores and deletes a frame; its decoding runs
// on the unpack thread while the index keeps it out of use (its load is pending). No lock of
// its own; the tickets order the two threads.
#include <cstdint>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

class TPValueFrameManager;

// Results of the value index.
enum : int {
  HDBERR_DIR_FRAME_FULL = -401,  // no entry slot left, or no further directory frame
  HDBERR_DIR_FRAME_GONE = -402,  // a directory frame to link is no longer in memory
};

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

class TPFrameDirFrame : public TPFileFrame {
 public:
  static constexpr int32_t kEntrySize = sizeof(SPFrameDirEntry);
  // Capacities a frame may announce are below this (an index names 2^20 entries per frame).
  static constexpr int32_t kCapacityLimit = 1 << kDirIndexShift;
  // Charged to HDBObjectMemory for the frame object, beside 40 bytes per slot.
  static constexpr int64_t kObjectCharge = 184;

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
  // Rewrites the end, position and open end of the entry of a slice's frame 0; an entry of
  // another frame is left as it is (true). False for a slot not in use.
  bool UpdateEntry(int index, SPValueContainerInfo& info);
  // The entry in use at `index`, null beyond the count.
  const SPFrameDirEntry* GetEntry(int index) const;

  int32_t GetCapacity() const { return static_cast<int32_t>(entries_.size()); }
  int32_t GetCount() const { return count_; }
  int64_t GetChangeTime() const { return changeTime_; }
  int64_t GetLoadTime() const { return loadTime_; }

 protected:
  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
  int GetFrameSize() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  int64_t Clock() const;
  // Decodes the payload into the slots; false (nothing taken) when it is refused.
  bool Decode();
  // The slots become `entries`; HDBObjectMemory follows their number.
  void TakeEntries(std::vector<SPFrameDirEntry>&& entries);

  TPValueFrameManager* const index_;
  std::vector<SPFrameDirEntry> entries_;  // capacity slots
  int32_t count_ = 0;
  int64_t changeTime_ = 0;
  int64_t loadTime_ = 0;
};

}  // namespace HDB
