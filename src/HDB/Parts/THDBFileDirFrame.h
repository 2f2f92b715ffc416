#pragma once
// TPFileDirFrame: one frame (type 2) of a directory chain of a multi-part database: a fixed
// number of 32-byte entry slots, each the begin and end of one listed part, of which the first
// `count` are in use. Capacity, count and the chain's kind lie in the frame header; every store
// rewrites the whole payload in place. A frame read from a file is outside input: it is taken
// only when its header and payload agree. The layout is described in docs/hdb-file-format.md.
//
// Threads: the database thread makes, changes, stores and deletes a frame; its decoding runs on
// the unpack thread while its load is pending. No lock of its own; the tickets order the threads.
#include <cstdint>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "HDB/Stores/THDBSlotFrame.h"

namespace HDB {

// One entry as it lies in the payload (little-endian).
struct SPFileDirFrameEntry {
  int64_t Begin = 0;  // the part's first time (ns)
  int64_t End = 0;    // the part's last time (ns, inclusive)
  uint8_t Reserved[16] = {};
};
static_assert(sizeof(SPFileDirFrameEntry) == 32);

// Results of the directory frames.
enum : int {
  HDBERR_DIRFRAME_NOT_INITIALISED = -1,
  HDBERR_DIRFRAME_FULL = -601,
};

class TPFileDirFrame : public TPSlotFrame<SPFileDirFrameEntry> {
 public:
  // Capacities of new frames: 8 KiB and 64 KiB frames, header included.
  static constexpr int32_t kThreeFileCapacity = 254;
  static constexpr int32_t kOneFileCapacity = 2046;
  // Chain kinds.
  static constexpr uint8_t kDataParts = 1;
  static constexpr uint8_t kMeanParts = 2;
  // Charged to HDBObjectMemory for the frame object, beside 32 bytes per slot.
  static constexpr int64_t kObjectCharge = 160;

  // A new frame of `capacity` empty slots, numbered `frameNumber` in a chain of `kind`.
  TPFileDirFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int32_t capacity, uint16_t frameNumber,
                 uint8_t kind);
  // The frame at `position`; its slots come with its decoding.
  TPFileDirFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position);
  ~TPFileDirFrame() override;

  // Appends an entry: its index, -1 when the frame is not initialised, -601 when it is full.
  int AddEntry(int64_t begin, int64_t end);
  // Raises the end of the last entry with that begin; false when there is none.
  bool ExtendEntryEnd(int64_t begin, int64_t end);
  // Removes the first entry with that begin, moving the later ones down; false when none.
  bool RemoveEntry(int64_t begin);

  uint8_t GetKind() const;
  uint16_t GetNumber() const { return static_cast<uint16_t>(GetHeader().FrameNumber); }
  int64_t GetNextFrame() const { return GetHeader().NextFrame; }
  // When an entry last changed (the database clock), or when the frame was last decoded.
  int64_t GetChangeTime() const { return changeTime_; }
  int64_t GetLoadTime() const { return loadTime_; }

 protected:
  bool DoLoadFromMemStream() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  int64_t Clock() const;
  void Changed();

  int64_t changeTime_ = 0;
  int64_t loadTime_ = 0;
};

}  // namespace HDB
