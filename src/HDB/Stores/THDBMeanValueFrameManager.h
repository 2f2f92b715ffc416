#pragma once
// TPMeanValueFrameManager: the mean index of one mean class of a part (or of a long-time mean
// file). It knows every time slice of every channel of the class with the mean container of
// each slice while one exists; it chooses the slice of a new container (aligned to the class's
// interval, continuing the slice before across gaps below 30 intervals), finds the containers
// of reads and searches, and keeps the class's mean directory: a chain of type-7 frames with
// one entry per mean frame written, named by the part's header (the fields of mean class 0 or
// 1). Opening rebuilds the index from the chain; only its last frame stays in memory. Saving
// saves the containers in file order, then the queued entry changes and the directory frames.
// The slices, the directory and the save are those every container index keeps
// (TPContainerIndex).
//
// Ownership: its mean class owns the index; the index owns the slices, the containers and the
// directory frames in memory.
// Threads: the database thread; a directory frame's decoding runs on the unpack thread and
// touches only that frame, a mean frame's decoding only its container's records. No lock of
// its own.
#include <cstdint>
#include <memory>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Stores/THDBChannelMeanValueContainer.h"
#include "HDB/Stores/THDBContainerIndex.h"
#include "HDB/Stores/THDBMeanContainerOwner.h"
#include "HDB/Stores/THDBMeanFrameDirFrame.h"
#include "HDB/Stores/THDBMeanValueContainerInfo.h"

namespace HDB {

class TPHeaderFrame;
class TPHistoricalDataBase;
class TPMeanValueClass;
class TPMeanValueFrameManager;

using SPMeanValueContainerList = SPContainerList<SPMeanValueContainerInfo, TPChannelMeanValueContainer>;

class TPMeanValueFrameManager final
    : public TPContainerIndex<TPMeanValueFrameManager, SPMeanValueContainerInfo, TPChannelMeanValueContainer,
                              TPMeanFrameDirFrame>,
      public TPMeanContainerOwner,
      public TPMeanDirFrameOwner {
 public:
  // Values less than this many intervals behind a closed slice continue it without a gap.
  static constexpr int64_t kGapIntervals = 30;

  // The index of the class of `code` (0 to 48) whose directory lies in `directoryStream` and
  // whose mean frames lie in `meanStream`. It serves mean class 1 of the part when `code` is the
  // header's class-1 code, else class 0. It counts in mean statistics block 1 when both streams
  // are one (a single file, a one-file part, a long-time mean part), else in block 0.
  TPMeanValueFrameManager(TPHistoricalDataBase* database, TPMeanValueClass* meanClass, TPHeaderFrame* header,
                          Common::TPFileStream* directoryStream, Common::TPFileStream* meanStream, uint8_t code);
  // Ends its tickets, then deletes the containers, the directory frames and the maps; queued
  // entry changes are lost (counted, logged).
  ~TPMeanValueFrameManager();

  // Reads the directory chain the header names for the class (a ticket to wait for), or starts
  // directory frame 0 of a class without one (answers `wait`).
  int LoadFromFile(int wait) { return OpenDirectory(wait); }
  // Saves the busy containers in file order, then the entry changes and the directory frames;
  // the last ticket, which answers the first failure. `wait` unchanged while not loaded.
  int SaveToFile(int wait) { return SaveContainers(wait); }

  // The container that takes a value of the channel at `time`, made (with its slice) when
  // needed; null while not loaded.
  TPChannelMeanValueContainer* GetWriteContainer(int64_t channelId, int64_t time);
  // Rewrites the queued entries (loading the directory frames they lie in): the ticket to wait
  // for, or `wait`.
  int FrameUpdate(int wait) { return ApplyDirUpdates(wait); }
  // The entry slots of a new directory frame.
  int32_t GetDirFrameCapacity();

  bool IsSecondClass() const { return secondClass_; }
  uint8_t GetStatisticsSlot() const { return statisticsSlot_; }
  uint8_t GetCode() const { return code_; }
  int64_t GetInterval() const { return interval_; }

  // --- Ticket steps (database thread).
  int LoadDirDone(int result, SPCommandTicket*, int64_t) { return LoadDirStep(result); }
  int SaveContainerDone(int result, SPCommandTicket*, int64_t argument) { return SaveUpdatesStep(result, argument); }
  int SaveDirFrames(int result, SPCommandTicket*, int64_t argument) { return SaveFramesStep(result, argument); }
  int SaveDirFramesDone(int result, SPCommandTicket*, int64_t argument) { return SaveEndStep(result, argument); }
  int AddFrameDone(int result, SPCommandTicket*, int64_t argument) { return LinkAddedFrame(result, argument); }
  int FrameUpdateLoadDone(int result, SPCommandTicket*, int64_t) { return UpdateLoadStep(result); }
  using Steps = TPIndexSteps<&TPMeanValueFrameManager::LoadDirDone, &TPMeanValueFrameManager::SaveContainerDone,
                             &TPMeanValueFrameManager::SaveDirFrames, &TPMeanValueFrameManager::SaveDirFramesDone,
                             &TPMeanValueFrameManager::AddFrameDone, &TPMeanValueFrameManager::FrameUpdateLoadDone>;

  // --- The containers' side (TPMeanContainerOwner).
  int32_t AddDirEntry(int64_t channelId, SPMeanValueContainerInfo* info, int16_t frameNumber) override {
    return AppendDirEntry(channelId, info, frameNumber);
  }
  void QueueDirEntryUpdate(SPMeanValueContainerInfo* info) override { QueueDirUpdate(info->DirectoryIndex, info); }
  bool AddClassValue(Client::TPValue* value) override;
  int64_t GetPartEnd() override;
  int SearchChannelPreValues(int wait, int64_t groupId, int64_t time, int64_t channelId) override;
  int32_t GetFileVersion() override;

  // --- The directory frames' side (TPMeanDirFrameOwner).
  void MeanDirFrameWritten(int32_t number, int64_t position) override { DirFrameWritten(number, position); }

 private:
  friend class TPContainerIndex<TPMeanValueFrameManager, SPMeanValueContainerInfo, TPChannelMeanValueContainer,
                                TPMeanFrameDirFrame>;

  TPChannelMeanValueContainer* FindWriteContainer(int64_t channelId, int64_t time);

  // --- What the container index asks of it.
  int64_t FirstDirPosition();
  int32_t DirCount();
  void SetDirCount(int32_t count);
  void SetFirstDirPosition(int64_t position);
  Common::TPFileStream* DirStream() { return directoryStream_; }
  std::unique_ptr<TPMeanFrameDirFrame> NewDirFrame(int16_t number);
  std::unique_ptr<TPMeanFrameDirFrame> DirFrameAt(int64_t position);
  TPChannelMeanValueContainer* MakeContainer(int64_t channelId, SPMeanValueContainerInfo& info, int64_t limit,
                                             int16_t number);
  void CountContainer(int32_t delta);
  static bool IsEntryDamaged(const SPFrameDirEntry& entry);
  static bool IsIdle(TPChannelMeanValueContainer& container);
  static TPChannelMeanValueContainer*& ContainerOf(SPMeanValueContainerInfo& info) { return info.MeanContainer; }
  static int64_t BeginOf(const TPChannelMeanValueContainer& container) { return container.GetBegin(); }
  static int64_t EndOf(const TPChannelMeanValueContainer& container) { return container.GetEnd(); }

  TPMeanValueClass* const class_;
  TPHeaderFrame* const header_;
  Common::TPFileStream* const directoryStream_;
  Common::TPFileStream* const meanStream_;
  const uint8_t code_;
  const int64_t interval_;
  const bool secondClass_;
  const uint8_t statisticsSlot_;
};

// Registers the index's step names; once, at program start (the constructor makes sure).
void HDBMeanValueFrameManagerStartup();

}  // namespace HDB
