#pragma once
// TPChannelMeanValueContainer: the mean records of one channel for one time slice of a mean
// class, one record per interval of the class's time-base code. The records live in mean
// frames (TPMeanValueFrame, type 6) and are found in memory by interval start. A cached object
// of the mean side: the database loads it on demand, saves it in file order and unloads it
// under the memory budget. Its mean index makes it for a directory entry and hands it values,
// reads and searches (reads and searches in THDBChannelMeanValueContainerRead.cpp).
//
// Ownership: the mean index owns the container and its slice record; the container owns its
// frames (which own the records; the map only points to them) and its deferred values.
// Threads: everything runs on the database thread, except InsertMeanValue, ChangeMemory and
// GetStatistics, which a frame's decoding calls on the unpack thread while a load is pending
// (the database thread then leaves the map alone). Cache passes on other threads ask the
// cache's questions: the fields behind them are relaxed atomics. No lock of its own.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPMeanValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBCachedDataObject.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Stores/THDBMeanContainerOwner.h"
#include "HDB/Stores/THDBMeanFrameOwner.h"
#include "HDB/Stores/THDBMeanValueContainerInfo.h"
#include "HDB/Stores/THDBMeanValueFrame.h"

namespace HDB {

// Results of the mean containers.
enum : int {
  HDBERR_MEAN_READ_GROUP_GONE = -701,    // a read step found no read group
  HDBERR_MEAN_SEARCH_GROUP_GONE = -702,  // a search step found no read group
  HDBERR_MEAN_NEVER_STORED = -703,       // a load of a container that has no frame in the file
  HDBERR_MEAN_LOAD_LOST = -704,          // the database's fatal error dropped the pending load's step
};

// Interval start -> record.
using TPMeanValueList = std::map<int64_t, Common::TPMeanValue*, std::less<int64_t>,
                                 Common::TPMemManagerAllocator<std::pair<const int64_t, Common::TPMeanValue*>>>;

class TPChannelMeanValueContainer final : public TPCachedDataObject, public TPMeanFrameOwner {
 public:
  // Bytes counted for the container object.
  static constexpr int64_t kObjectBytes = 184;
  // Record bytes beyond which the container takes no further values (65,536 records).
  static constexpr int64_t kRecordLimit = 0x400000;
  // Values handed to a read group at once, and the fill at which a block is handed over.
  static constexpr int kReadBlock = 64;
  static constexpr int kReadBlockHandOver = 61;

  // For the slice record `info` of `owner`'s index. `number` is the container's number in
  // its channel (the capacity rule), `endBound` the latest end a new container may take
  // (0: none), `statisticsSlot` the counters it counts in (0 or 1).
  TPChannelMeanValueContainer(TPHistoricalDataBase* database, TPMeanContainerOwner* owner,
                              Common::TPFileStream* stream, uint8_t timeBaseCode, uint8_t secondClass, int16_t number,
                              int64_t channelId, SPMeanValueContainerInfo* info, int64_t endBound,
                              uint8_t statisticsSlot);
  ~TPChannelMeanValueContainer();

  // Records per new frame for a container of `number` with code `code` in `database` whose
  // frames go to a stream of `streamBytes` bytes.
  static uint32_t FrameCapacity(TPHistoricalDataBase* database, uint8_t code, int16_t number, int64_t streamBytes);

  // --- Values of the write path; the caller keeps its reference. False: refused.
  bool AddValue(Client::TPValue* value);

  // --- File work; each answers a ticket to wait for, the given wait, or a negative result.
  // HDB_ORDERED_LOAD_ID asks for an ordered load.
  int LoadFromFile(int waitTicket);
  int SaveToFile(int waitTicket);
  bool UnloadFromMemory(bool force);
  int ReadValues(int waitTicket, int64_t groupId);
  int SearchPreValues(int waitTicket, int64_t groupId);
  // Whether a search's type mask takes a record of this source type.
  static bool IsMeanValueAccepted(int64_t typeMask, const Common::TPMeanValue& record);

  // --- Ticket steps (the database thread).
  int LoadFromFileDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoAbortLoadFromFile(int result, SPCommandTicket* ticket, int64_t argument);
  int DoSaveToFile(int result, SPCommandTicket* ticket, int64_t argument);
  int DoSaveToFileDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId);
  int DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId);

  // --- The cache's questions.
  int64_t GetLastAccessTime() override;
  int64_t GetLastChangeTime() override;
  int64_t GetFirstChangeTime() override;
  bool IsNotLoaded() override;
  bool IsModified() override;
  bool IsSavePending() override;
  bool HasPendingReads() override;
  // A read's abort removed one of its pending read or search steps; never below 0.
  void ReadStepAborted();
  bool IsGrowing() override;
  bool IsBusy() override;
  int GetMemorySize() override;
  int64_t GetFileOrderKey() override;
  bool Unload() override;
  int Save(int waitTicket) override;

  // --- State, for the mean index, the mean class and the tests (database thread).
  int64_t GetFirstFramePosition() const { return info_->FirstFramePosition; }
  int64_t GetBegin() const { return begin_; }
  int64_t GetEnd() const { return end_; }
  uint32_t GetCapacity() const { return capacity_; }
  SPMeanValueContainerInfo* GetInfo() const { return info_; }
  bool HasContents() const { return contentsPresent_.load(std::memory_order_relaxed); }
  bool IsLoadCompleted() const { return loadCompleted_.load(std::memory_order_relaxed); }
  int GetLoadTicket() const { return loadDoneTicket_.load(std::memory_order_relaxed); }
  int GetFirstLoadTicket() const { return firstLoadTicket_; }
  int GetSaveTicket() const { return saveTicket_.load(std::memory_order_relaxed); }
  int GetNextSaveTicket() const { return nextSaveTicket_.load(std::memory_order_relaxed); }
  size_t GetFrameCount() const { return frames_.size(); }
  TPMeanValueFrame* GetFrame(size_t index) const { return frames_[index].get(); }
  size_t GetDeferredCount() const { return deferred_ ? deferred_->size() : 0; }
  const TPMeanValueList& GetRecords() const { return records_; }
  int64_t GetRecordBytes() const { return recordBytes_.load(std::memory_order_relaxed); }

  // --- The frames' side (TPMeanFrameOwner).
  int64_t GetChannelId() override { return channelId_; }
  bool InsertMeanValue(Common::TPMeanValue* record) override;
  bool FrameStored(TPMeanValueFrame* frame) override;
  void FrameMoved(TPMeanValueFrame* frame) override;
  void ClearOpenEnd(bool keep) override;
  void ChangeMemory(int64_t recordBytes, int64_t memoryBytes) override;
  int32_t GetFileVersion() override;
  SPMeanStatistics& GetStatistics() override;

 private:
  struct SPReadSnapshot;

  int64_t Clock() const;
  void MarkChanged();
  void EnsureLoaded();
  void QueueDirEntryUpdate();
  // Takes `value` into its interval's record; `carried` values come from the interval before.
  bool AddToInterval(Client::TPValue* value);
  void CarryForward(const Client::TPValue& value, int64_t nextStart);
  Client::TPValue* GetPreviousValue(TPMeanValueList::iterator record, int64_t start);
  bool NewFrame();
  TPMeanValueFrame* FrameByNumber(int16_t number) const;
  void CreateFrames();
  void DestroyFrames();
  void ReplayDeferred();
  bool ForgetLostLoad();
  void ReleaseDeferred();
  int QueueReadStep(int waitTicket, int64_t groupId, TPCommandClosure step);
  bool StartReadStep(int result, SPCommandTicket* ticket, int64_t groupId, bool search, SPReadSnapshot& snapshot,
                     int& answer);

  TPMeanContainerOwner* const owner_;
  Common::TPFileStream* const stream_;
  SPMeanValueContainerInfo* const info_;
  const int64_t channelId_;
  const uint8_t code_;
  const int64_t interval_;
  const uint8_t secondClass_;
  const uint8_t statisticsSlot_;
  uint32_t capacity_ = 0;
  int64_t begin_;
  int64_t end_;

  TPMeanValueList records_;
  std::vector<std::unique_ptr<TPMeanValueFrame>> frames_;  // in frame-number order
  TPMeanValueFrame* currentFrame_ = nullptr;
  std::unique_ptr<Common::TPValueList> deferred_;  // arrived while loading; one reference each
  int firstLoadTicket_ = 0;
  bool saveRunning_ = false;

  // Read by cache passes on other threads.
  std::atomic<int64_t> lastChangeTime_;
  std::atomic<int64_t> firstChangeTime_;
  std::atomic<int64_t> lastReadTime_;
  std::atomic<int64_t> recordBytes_{0};
  std::atomic<int64_t> memorySize_{kObjectBytes};
  std::atomic<int> pendingReads_{0};
  std::atomic<int> loadDoneTicket_{0};
  std::atomic<int> saveTicket_{0};
  std::atomic<int> nextSaveTicket_{0};
  std::atomic<bool> contentsPresent_{false};
  std::atomic<bool> loadCompleted_{false};
  std::atomic<bool> changed_{false};
};

// Registers the container's step names; once (the constructor makes sure).
void HDBChannelMeanValueContainerStartup();

}  // namespace HDB
