#pragma once
// The no-mean store of a part: the markers (type 10) and the values without payload (type 253)
// of every channel, all kept in memory per channel and time while the store exists, and in the
// part's mean stream as a chain of frames of type 8 that grow by appending. The part's header
// names the first frame, each frame the next; frames are numbered from 1 along the chain. A
// frame's payload is a run of delta-coded value records (variant 0) or a run of CRC-checked
// blocks, one per save (variant 1). The layout is described in docs/hdb-file-format.md.
//
// Ownership: the part owns the store; the store owns its frames and one reference of every
// value in its time lists; a frame owns one reference of the last value it took.
// Threads: every call and every step of the store's tickets run on the database thread (type-8
// frames are decoded there too); only the frames' read and write steps run on the IO thread.
// A cache pass on another thread reads the atomics behind GetLastAccessTime, HasPendingReads
// and GetMemorySize. No lock of its own; reads copy the group's request under "DataBase" held
// shared and hand values over with no lock held.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBCachedDataObject.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Stores/THDBNoMeanOwner.h"

namespace HDB {

class TPHeaderFrame;
class TPNoMeanValueContainer;

// Results of the no-mean store.
enum : int {
  HDBERR_NOMEAN_LINK = -1111,  // a new frame's link could not be set
  HDBERR_NOMEAN_GROUP = -1112,  // the read group does not exist (any more)
};

// Frame type 8. Header bytes 32-39: the earliest value time, 40-47: the latest, 48: the texts of
// the records are UTF-8 (such a frame takes no further value). It keeps the records added since
// its last encoding, and those of its pending write until the write's result is known.
class TPNoMeanValueFrame : public TPFileFrame {
 public:
  static constexpr size_t kEarliestByte = 32;
  static constexpr size_t kLatestByte = 40;
  static constexpr size_t kUtf8Byte = 48;
  static constexpr int64_t kBlockHeaderSize = 8;
  static constexpr int64_t kObjectBytes = 248;  // charged to HDBObjectMemory

  enum class TPAddResult : uint8_t {
    Taken,
    Closed,   // the frame takes no values (full, UTF-8 or not decoded)
    NoRoom,   // the record does not fit what is left
    Refused,  // no record of the value can be written, or none would fit any frame
  };

  // A new frame numbered `number` of payload variant `variant` (0 or 1).
  TPNoMeanValueFrame(TPHistoricalDataBase* database, TPNoMeanValueContainer* owner, Common::TPFileStream* stream,
                     int16_t number, uint8_t variant);
  // The frame at `position`, the `number`th of the chain; it takes values once decoded.
  TPNoMeanValueFrame(TPHistoricalDataBase* database, TPNoMeanValueContainer* owner, Common::TPFileStream* stream,
                     int64_t position, int16_t number);
  ~TPNoMeanValueFrame() override;

  // Appends a record of `value` for the next write (the caller keeps its reference).
  TPAddResult AddValue(Client::TPValue* value);
  // The frame refused a value for lack of room: the flag goes into the header at the next write.
  void MarkFull();

  // Database thread.
  int16_t GetNumber() const { return number_; }  // the frame's place in the chain
  uint8_t GetVariant() const { return GetHeader().Variant; }
  bool IsUtf8() const;
  int64_t GetNextFrame() const { return GetHeader().NextFrame; }
  int64_t GetEarliestTime() const;
  int64_t GetLatestTime() const;
  // Bytes of the records waiting for the next encoding, and of those in the pending write.
  int64_t GetWaitingBytes() const { return waiting_ ? waiting_->Size() : 0; }
  int64_t GetCarriedBytes() const { return static_cast<int64_t>(carried_.size()); }
  // The database clock at the last value taken (change) and at the last decoding (load).
  int64_t GetChangeTime() const { return changeTime_; }
  int64_t GetLoadTime() const { return loadTime_; }

  // The link of a new frame into the chain (the owner's bookkeeping): set once the header or
  // the predecessor names it (or that turned out impossible); queued while a step for it waits.
  bool linkSettled = false;
  bool linkQueued = false;

 protected:
  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  int64_t Clock() const;
  uint32_t MinimumSize() const;
  // The record bytes of the pending write, as a block of the frame's variant, behind the
  // payload's reserved header; false for a variant without a layout.
  bool EncodeCarried();
  bool Decode();
  bool DecodeRecords(Common::TPMemoryStream& records, Client::TPValue*& work, Client::TPTextEncoding encoding);
  void NoteTime(int64_t time);

  TPNoMeanValueContainer* const owner_;
  const int16_t number_;
  Client::TPValue* last_ = nullptr;  // one reference; the base of the next record's delta
  std::unique_ptr<Common::TPMemoryStream> waiting_;  // records added since the last encoding
  std::string carried_;                              // records of the pending write
  int64_t changeTime_ = 0;
  int64_t loadTime_ = 0;
};

class TPNoMeanValueContainer final : public TPCachedDataObject {
 public:
  static constexpr int64_t kObjectBytes = 248;  // charged to HDBObjectMemory
  static constexpr int64_t kValueBytes = 72;    // charged beside each value's payload
  // The least maximum size of a frame.
  static constexpr uint32_t kFrameSize = 8192;
  static constexpr uint32_t kMultiPartFrameSize = 65536;
  // Files of this format version or later announce blocks: their new frames take variant 1.
  static constexpr int32_t kBlockFormatVersion = 23;
  static constexpr size_t kChannelBuckets = 100;

  // The store of the part whose header is `header`, keeping its frames in `stream` (null: a
  // read-only part whose mean file is missing). Empty, not ready; registers with the cache.
  TPNoMeanValueContainer(TPHistoricalDataBase* database, TPHeaderFrame* header, Common::TPFileStream* stream,
                         TPNoMeanOwner* owner);
  // Leaves the cache, ends the store's tickets, deletes every frame and releases every value.
  ~TPNoMeanValueContainer();

  // Loads the chain the header names; the ticket to wait for, `wait` when there is none to
  // load, or a negative result. The store takes values once the last frame is decoded. A chain
  // named without a stream to read it from is lost: the store stays empty and not ready.
  int LoadFromFile(int wait);
  // Writes what was added, frame by frame in chain order, and links new frames; the ticket to
  // wait for, `wait` (or the pending save) when nothing changed, or a negative result.
  int SaveToFile(int wait);
  // Keeps a shared copy of a marker or type-253 value (the caller keeps its reference); false
  // while the chain is not loaded or when no frame can take the value.
  bool AddValue(Client::TPValue* value);
  // Hands the values of the group's channels and range, both ends included, to its read
  // buffer; the ticket to wait for, or `wait` when the store holds no frame. The read of a lost
  // chain ends with HDBERR_FRAME_NOT_LOADABLE: its values are missing, not absent.
  int ReadValues(int wait, int64_t groupId);
  // Without force: false, nothing released. With force: releases every value.
  bool UnloadFromMemory(bool force);

  // The cached object's questions.
  int64_t GetLastAccessTime() override;
  int64_t GetLastChangeTime() override { return lastChange_.load(std::memory_order_relaxed); }
  int64_t GetFirstChangeTime() override { return firstChange_; }
  bool IsNotLoaded() override { return !loaded_; }
  bool IsModified() override { return modified_; }
  bool IsSavePending() override { return saveTicket_ != 0; }
  bool HasPendingReads() override { return pendingReads_.load(std::memory_order_relaxed) != 0; }
  // A read's abort removed one of its pending read steps; never below 0.
  void ReadStepAborted() {
    int32_t count = pendingReads_.load(std::memory_order_relaxed);
    while (count > 0 && !pendingReads_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
  }
  bool IsGrowing() override { return true; }
  bool IsBusy() override { return true; }
  int GetMemorySize() override;
  int64_t GetFileOrderKey() override;
  bool Unload() override { return UnloadFromMemory(false); }
  int Save(int waitTicket) override { return SaveToFile(waitTicket); }

  // Database thread.
  bool IsReady() const { return ready_; }
  bool IsLoaded() const { return loaded_; }
  bool IsChainLost() const { return chainLost_; }
  size_t GetFrameCount() const { return frames_.size(); }
  TPNoMeanValueFrame* GetFrame(size_t index) const { return frames_.at(index).get(); }
  TPNoMeanValueFrame* GetCurrentFrame() const { return frames_.empty() ? nullptr : frames_.back().get(); }
  int GetSaveTicket() const { return saveTicket_; }
  int GetLinkTicket() const { return linkTicket_; }
  // The time lists: the values kept, the one at a channel and time (null: none), and the number
  // of the frame that holds it (0: none).
  size_t GetValueCount() const;
  // The first and last time of the values kept; false when none is kept.
  bool GetTimeRange(int64_t& first, int64_t& last) const;
  const Client::TPValue* FindValue(int64_t channelId, int64_t time) const;
  int16_t FindFrameNumber(int64_t channelId, int64_t time) const;

 private:
  friend class TPNoMeanValueFrame;
  struct SPNoMeanValueListEntry {
    Client::TPValue* value = nullptr;  // one reference
    int16_t frameNumber = 0;           // the frame that held the first value at this time
  };
  using TPNoMeanValueTimeList =
      std::map<int64_t, SPNoMeanValueListEntry, std::less<int64_t>,
               Common::TPMemManagerAllocator<std::pair<const int64_t, SPNoMeanValueListEntry>>>;
  using TPNoMeanValueChannelMap =
      std::unordered_map<int64_t, TPNoMeanValueTimeList, std::hash<int64_t>, std::equal_to<int64_t>,
                         TPAllocator<std::pair<const int64_t, TPNoMeanValueTimeList>>>;

  static void Startup();
  int64_t Clock() const;
  // Whether the time lists refuse a value for frame `frameNumber`: an entry at its channel and
  // time came from a later frame.
  bool Refuses(const Client::TPValue& value, int16_t frameNumber) const;
  // Keeps a shared copy of the value with the frame's number (a later frame's entry refuses).
  bool InsertValue(Client::TPValue* value, int16_t frameNumber);
  // A new frame following the current one; its variant by the file it goes into.
  std::unique_ptr<TPNoMeanValueFrame> NewFrame();
  uint8_t NewFrameVariant();
  // `wait` joined with the pending save's ticket, if any.
  int JoinPendingSave(int wait);
  int QueueLoad(TPNoMeanValueFrame& frame, int wait);
  void LogNumberMismatch(const TPNoMeanValueFrame& frame) const;

  // Ticket steps.
  int LoadNextFrame(int result, SPCommandTicket* ticket, int64_t argument);
  int DoSaveToFile(int result, SPCommandTicket* ticket, int64_t wait);
  int NewFrameWritten(int result, SPCommandTicket* ticket, int64_t number);
  int DoSaveToFileDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId);
  // DoReadValues after the group's request was copied.
  int HandOver(int64_t groupId, int64_t begin, int64_t end, const std::vector<int64_t>& channels);

  TPHistoricalDataBase* const dataBase_;
  TPHeaderFrame* const header_;
  Common::TPFileStream* const stream_;
  TPNoMeanOwner* const owner_;
  std::vector<std::unique_ptr<TPNoMeanValueFrame>> frames_;  // in chain order
  std::unordered_set<int64_t> visited_;                     // positions of the chain loaded so far
  TPNoMeanValueChannelMap channels_;
  bool ready_ = false;
  bool loaded_ = false;
  bool chainLost_ = false;  // the header names a chain, the part has no stream for it
  bool modified_ = false;
  int saveTicket_ = 0;  // the pending DoSaveToFileDone; 0 none
  int linkTicket_ = 0;  // the last NewFrameWritten queued; 0 none
  std::atomic<int32_t> pendingReads_{0};
  std::atomic<int64_t> lastChange_{0};
  std::atomic<int64_t> lastRead_{0};
  int64_t firstChange_ = 0;
  std::atomic<int64_t> memorySize_{0};
};

}  // namespace HDB
