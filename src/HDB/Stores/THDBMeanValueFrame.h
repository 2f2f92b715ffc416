#pragma once
// TPMeanValueFrame: frame type 6, the mean records of one channel for one mean container: a
// fixed number of 64-byte record slots of which the first `count` are in use, in the order the
// records were made. A frame is written whole; its payload is plain while it fits the frame's
// place, packed (zlib level 2, then 6) when a frame read from the file has grown beyond its
// place, and moved to a larger place when even that does not fit. The layout is described in
// docs/hdb-file-format.md.
//
// Ownership: the container owns its frames; a frame owns its records (pooled TPMeanValue
// cells), which the container's record map only points to.
// Threads: the database thread makes, fills, encodes and deletes a frame; its decoding runs on
// the unpack thread while the container keeps its records out of use (its load is pending).
// No lock of its own; the tickets order the two threads.
#include <atomic>
#include <cstdint>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/ValueStreams/TPMeanValue.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Stores/THDBMeanFrameOwner.h"

namespace HDB {

// Where a stored frame lies, as its container's directory entries list it.
struct SPStoredMeanFrame {
  int64_t Position = 0;
  bool Full = false;  // not the container's last frame
  int16_t Number = 0;
};

class TPMeanValueFrame : public TPFileFrame {
 public:
  static constexpr int32_t kRecordSize = Common::TPMeanValue::StoredSize;
  // The most records a frame may announce (4 MiB of records).
  static constexpr uint32_t kCapacityLimit = 65536;
  // A record's slot word: frame number x 2^20 + index.
  static constexpr int kSlotShift = 20;
  // The highest frame number of a container (the slot word stays 32 bits).
  static constexpr int16_t kMaxFrameNumber = 4095;
  // Bytes counted for the frame object, for each record slot and, per record, for the record
  // (record bytes) and its map node (memory size).
  static constexpr int64_t kObjectBytes = 249;
  static constexpr int64_t kSlotBytes = 4;
  static constexpr int64_t kNodeBytes = 32;
  // The packing markers of header byte 51.
  static constexpr uint8_t kPlain = 0;
  static constexpr uint8_t kPacked = 1;
  static constexpr uint8_t kPackedHard = 2;

  // A new frame with `capacity` empty slots, to be written; the record variant follows the
  // database's one-file parts now.
  TPMeanValueFrame(TPHistoricalDataBase* database, TPMeanFrameOwner* owner, Common::TPFileStream* stream,
                   int64_t channelId, int64_t containerBegin, uint8_t timeBaseCode, uint8_t secondClass,
                   uint32_t capacity, int16_t frameNumber);
  // The frame at `stored`; its records come with its decoding.
  TPMeanValueFrame(TPHistoricalDataBase* database, TPMeanFrameOwner* owner, Common::TPFileStream* stream,
                   int64_t channelId, int64_t containerBegin, uint8_t timeBaseCode, const SPStoredMeanFrame& stored);
  ~TPMeanValueFrame() override;

  // Makes the record of the interval that starts at `time` in the next slot and enters it into
  // the container's map; null when the frame holds no records or is full.
  Common::TPMeanValue* AddMeanValue(const TPUTCTime& time);
  // Gives the records back to the pool; without `force` refused while the frame is changed or
  // has a ticket.
  bool ReleaseMeanValues(bool force);
  // A record of the frame changed: the frame is written again.
  void RecordChanged();

  int16_t GetFrameNumber() const { return frameNumber_; }
  uint32_t GetCount() const { return count_; }
  uint32_t GetCapacity() const { return capacity_; }
  uint8_t GetVariant() const { return variant_; }
  bool HasRecords() const { return recordsPresent_; }
  bool IsNew() const { return new_; }
  bool IsMoved() const { return moved_; }
  // The record in slot `index`, null beyond the count.
  Common::TPMeanValue* GetRecord(uint32_t index) const { return index < count_ ? records_[index] : nullptr; }
  int64_t GetChangeTime() const { return changeTime_; }
  int64_t GetFirstChangeTime() const { return firstChangeTime_; }
  int64_t GetAccessTime() const { return accessTime_.load(std::memory_order_relaxed); }

 protected:
  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
  int GetFrameSize() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  int64_t Clock() const;
  // Counts record bytes and memory to the container and both to HDBMeanMemory.
  void Charge(int64_t recordBytes, int64_t memoryBytes);
  void FrameFilled();
  // Encodes the records (plain) behind the 64 reserved bytes of `stream`.
  bool WriteRecords(Common::TPMemoryStream& stream) const;
  // Packs the plain payload to fit the frame's place, or moves the frame; the packing marker.
  uint8_t PackToFit(uint8_t marker);
  // Decodes the payload into records; false (nothing taken) when it is refused.
  bool Decode();
  void FreeRecords();

  TPMeanFrameOwner* const owner_;
  const int64_t channelId_;
  const int64_t containerBegin_;
  uint8_t timeBaseCode_;
  uint8_t variant_ = Common::TPMeanValue::ExactSumVariant;
  int16_t frameNumber_;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  std::vector<Common::TPMeanValue*> records_;  // capacity slots while records are present
  bool recordsPresent_ = false;
  bool new_ = false;
  bool moved_ = false;
  int64_t changeTime_ = 0;
  int64_t firstChangeTime_ = 0;
  std::atomic<int64_t> accessTime_{0};
};

// The slot word of record `index` of frame `frameNumber`.
inline uint32_t MeanRecordSlot(int16_t frameNumber, uint32_t index) {
  return (static_cast<uint32_t>(frameNumber) << TPMeanValueFrame::kSlotShift) | index;
}

}  // namespace HDB
