#pragma once
// TPChannelValueContainer: the raw values of one channel for one time slice of a part file, in
// memory as a time-ordered list of packed values (one per time stamp), on disk as the value
// frames of the slice. A cached object of the value side: the database loads it on demand,
// saves it in file order and unloads it under the memory budget. Its part's value index
// (TPValueFrameManager) makes it for a directory entry and hands it the values of its slice;
// reads and searches hand its values to read buffers (THDBChannelValueContainerRead.cpp).
//
// Ownership: the value index owns the container and its directory entry; the container owns
// its frames, its packed list (one reference of each full value) and its queued values.
// Threads: everything runs on the database thread, except InsertValue, which a frame's decoding
// calls on the unpack thread while a load is pending; meanwhile the database thread leaves the
// packed list alone (values that arrive are queued). A cache pass on another thread asks
// GetLastAccessTime, HasPendingReads, IsBusy and GetMemorySize: their fields are relaxed
// atomics. No lock of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBCachedDataObject.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Stores/THDBChannelValueFrame.h"
#include "HDB/Stores/THDBPackedValue.h"
#include "HDB/Stores/THDBPartServices.h"
#include "HDB/Stores/THDBValueContainerInfo.h"
#include "HDB/Stores/THDBValueFrameOwner.h"

namespace HDB {

// Results of the value containers.
enum : int {
  HDBERR_READ_GROUP_GONE = -201,    // a read step found no read group
  HDBERR_SEARCH_GROUP_GONE = -202,  // a search step found no read group
  HDBERR_NEVER_STORED = -203,       // a load of a container whose slice has no frames
  HDBERR_LOAD_LOST = -204,          // the database's fatal error dropped the pending load's step
};

class TPChannelValueContainer final : public TPCachedDataObject, public TPValueFrameOwner {
 public:
  // Bytes charged for the container object to its objects and to value memory; per packed
  // entry: its record to the values, its list node to the objects.
  static constexpr int32_t kObjectBytes = 248;
  static constexpr int32_t kEntryValueBytes = 24;
  static constexpr int32_t kEntryObjectBytes = 8;
  // Value bytes beyond which the container takes no further values.
  static constexpr uint32_t kValueLimit = 0x400000;
  // Compact values handed to a read buffer at once.
  static constexpr int kReadBlock = 48;

  // For the directory entry `info` of the part's value index: a stored entry starts not in
  // memory, a new one in memory and empty. Registers with the database's cache.
  TPChannelValueContainer(TPHistoricalDataBase* database, TPPartServices* part, Common::TPFileStream* valueStream,
                          int64_t channelId, SPValueContainerInfo* info);
  ~TPChannelValueContainer();

  // --- Values. True: the container took over the caller's reference; false: the caller keeps
  // it (outside the slice, a type no record holds, the container full or its frame refused).
  bool AddValue(Client::TPValue* value);
  // Ends the slice's growth: later values of the channel go to a new slice.
  void StopGrowing() override;
  // The byte estimate at which frames close; from the write channels and the first value
  // (null: none) while the slice has no frame in the file, else from the current frame.
  void ComputeFrameSize(const Client::TPValue* value);

  // --- File work; each answers a ticket to wait for, the given wait, or a negative result.
  // HDB_ORDERED_LOAD_ID asks for an ordered load.
  int LoadFromFile(int waitTicket);
  int SaveToFile(int waitTicket) override;
  // Forced: releases the contents whatever they are; else only when idle and stored.
  bool UnloadFromMemory(bool force);
  // Queue the read (search) step of a read group behind the container's load.
  int ReadValues(int waitTicket, int64_t groupId);
  int SearchPreValues(int waitTicket, int64_t groupId);
  // Queues the count of the stored values behind the container's load: the part hears the
  // samples and the first and last time (TPPartServices::NoteStoredValues); a container loaded
  // for the count leaves memory again after it.
  int CountValues(int waitTicket);
  // Whether a read's type mask asks for values of `type`.
  static bool IsTypeRequested(int64_t typeMask, Client::TPValueType type);
  // The samples a stored value stands for (those of a block, else 1); `last` becomes the time
  // of its last sample.
  static uint32_t SamplesOf(const Client::TPValue& value, int64_t& last);

  // --- Ticket steps (the database thread).
  int LoadFromFileDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoAbortLoadFromFile(int result, SPCommandTicket* ticket, int64_t argument);
  int DoSaveToFile(int result, SPCommandTicket* ticket, int64_t argument);
  int DoSaveToFileDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId);
  int DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId);
  int DoCountValues(int result, SPCommandTicket* ticket, int64_t loadedForCount);

  // --- The cache's questions.
  int64_t GetLastAccessTime() override;
  int64_t GetLastChangeTime() override;
  int64_t GetFirstChangeTime() override;
  bool IsNotLoaded() override;
  bool IsModified() override;
  bool IsSavePending() override;
  bool HasPendingReads() override;
  bool IsGrowing() override;
  bool IsBusy() override;
  int GetMemorySize() override;
  int64_t GetFileOrderKey() override;
  bool Unload() override;
  int Save(int waitTicket) override;

  // --- State, for the value index and the tests (database thread).
  int64_t GetSliceBegin() const { return sliceBegin_; }
  int64_t GetSliceEnd() const { return sliceEnd_; }
  // The part reads containers in the order of their first frames.
  int64_t GetFirstFramePosition() const { return info_->FirstFramePosition; }
  SPValueContainerInfo* GetInfo() const { return info_; }
  bool IsInMemory() const { return inMemory_.load(std::memory_order_relaxed); }
  bool IsLoaded() const { return loaded_.load(std::memory_order_relaxed); }
  bool IsReadyForValues() const { return IsInMemory(); }
  int GetLoadTicket() const { return loadTicket_.load(std::memory_order_relaxed); }
  int GetSaveTicket() const { return saveTicket_.load(std::memory_order_relaxed); }
  int GetNextSaveTicket() const { return nextSaveTicket_.load(std::memory_order_relaxed); }
  int GetPendingReads() const { return pendingReads_.load(std::memory_order_relaxed); }
  // A read's abort removed one of its pending read or search steps (database thread); the count
  // never goes below 0.
  void ReadStepAborted();
  int32_t GetObjectBytes() const { return objectBytes_.load(std::memory_order_relaxed); }
  size_t GetValueCount() const { return values_.size(); }
  size_t GetQueuedCount() const { return queued_ ? queued_->size() : 0; }
  size_t GetFrameCount() const { return frames_.size(); }
  TPChannelValueFrame* GetFrame(size_t index) const { return frames_[index].get(); }
  TPChannelValueFrame* GetCurrentFrame() const { return currentFrame_; }
  const TPPackedValueList& GetValues() const { return values_; }

  // --- The frames' side (TPValueFrameOwner).
  int64_t GetChannelId() override { return channelId_; }
  uint32_t GetFrameSize() override { return frameSize_; }
  uint32_t GetValueBytes() override { return valueBytes_.load(std::memory_order_relaxed); }
  int32_t GetMemoryThreshold() override { return memoryThreshold_; }
  bool AddValueToFrame(Client::TPValue* value) override;
  bool FrameWritten(TPChannelValueFrame* frame) override;
  bool InsertValue(Client::TPValue* value, SPInsertCounts& counts) override;
  void ApplyInsertCounts(const SPInsertCounts& counts) override;
  void ChangeObjectBytes(int32_t bytes) override;
  int32_t GetFileVersion() override;
  bool RaiseFileVersion(int32_t version) override;

 private:
  using TPPosition = TPPackedValueList::iterator;
  // A read or search step's copy of its read group.
  struct SPReadSnapshot;

  int64_t Clock() const;
  TPValueFrameManager* Index() const;
  bool RefusesType(Client::TPValueType type) const;
  void RefuseAtLimit(Client::TPValue* value);
  void EnsureLoaded();
  // A pending load whose step the database's fatal error dropped never ends: its tickets are
  // forgotten (true), so that nothing waits for it again.
  bool ForgetLostLoad();
  void QueueValue(Client::TPValue* value);
  void MarkModified();
  void MarkInfoChanged();
  void NewFrame();
  int16_t NextFrameNumber() const;
  void BuildFrameList();
  void DeleteFrames();
  // InsertValue's search for the entry of `time`: equal (found) or the entry to insert before.
  TPPosition FindInsertPosition(int64_t time, bool& equal);
  // The first entry at or after `time`, searched from the nearer end; the list end when none.
  TPPosition FindStart(int64_t time);
  void ReplayQueuedValues();
  void ReleaseQueuedValues();
  int QueueReadStep(int waitTicket, int64_t groupId, TPCommandClosure step);
  // The start of a step that QueueReadStep queued: false ends the step with `answer`, its
  // failure or, when the container left memory meanwhile, the step queued again behind a load.
  bool StepFindsValues(int result, TPCommandClosure step, int64_t argument, int& answer);
  // The common start of the read and search steps: false ends the step with `answer`.
  bool StartReadStep(int result, SPCommandTicket* ticket, int64_t groupId, bool search, SPReadSnapshot& snapshot,
                     int& answer);
  void HandOverBlock(int64_t groupId, Client::TPValue** block, int& filled);
  int64_t IntervalStart(int64_t time, const SPReadSnapshot& snapshot) const;
  void WriteBackPosition(int64_t groupId, int64_t nextTime, int32_t remaining);
  // A fresh scratch value of the channel (time zero, float 0, state 0x100).
  Client::TPValue* NewScratch() const;

  TPPartServices* const part_;
  Common::TPFileStream* const valueStream_;
  const int64_t channelId_;
  SPValueContainerInfo* const info_;

  std::vector<std::unique_ptr<TPChannelValueFrame>> frames_;  // in frame-number order
  TPChannelValueFrame* currentFrame_ = nullptr;  // takes new values; null before the first
  TPPackedValueList values_;  // by time, one per time stamp
  TPPosition readPosition_;   // list end: none
  TPPosition insertPosition_;  // list end: none
  std::unique_ptr<Common::TPValueList> queued_;  // arrived while loading; one reference each

  int64_t sliceBegin_;
  int64_t sliceEnd_;
  uint32_t frameSize_ = 0;  // 0 until the first value reaches a frame
  int32_t memoryThreshold_ = 0;
  int firstFrameLoadTicket_ = 0;
  bool saveRunning_ = false;
  bool endValueFed_ = false;
  bool limitReported_ = false;
  // A load brought the container into memory while read steps were queued: it stays until
  // they have run.
  bool keepForReads_ = false;

  // Read by cache passes on other threads.
  std::atomic<int64_t> lastReadTime_;
  std::atomic<int64_t> lastChangeTime_;
  std::atomic<int64_t> firstChangeTime_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> inMemory_{false};  // contents present for reading and adding
  std::atomic<bool> modified_{false};
  std::atomic<int> loadTicket_{0};
  std::atomic<int> saveTicket_{0};
  std::atomic<int> nextSaveTicket_{0};
  std::atomic<int> pendingReads_{0};
  std::atomic<uint32_t> valueBytes_{0};
  std::atomic<int32_t> objectBytes_{kObjectBytes};
};

// Registers the container's step names; once, at program start (the constructor makes sure).
void HDBChannelValueContainerStartup();

}  // namespace HDB
