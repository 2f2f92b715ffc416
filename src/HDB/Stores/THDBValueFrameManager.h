#pragma once
// TPValueFrameManager: the value index of one part file. It knows every time slice of every
// channel of the part (its directory entry) and the value container of each slice while one
// exists; it decides which slice a new value belongs to, finds the containers that reads and
// searches need, and keeps the part's frame directory: a chain of directory frames (type 4) in
// the part's index stream with one entry for every value frame written. Opening a part
// rebuilds the index from that chain; only the chain's last frame stays in memory, earlier
// ones are read again when an entry in them changes. Saving saves the containers in file
// order, then the queued entry changes and the directory frames. The slices, the directory and
// the save are those every container index keeps (TPContainerIndex).
//
// Ownership: the part owns the index; the index owns the entries, the containers and the
// directory frames in memory.
// Threads: the database thread; a directory frame's decoding runs on the unpack thread and
// touches only that frame. No lock of its own.
#include <cstdint>
#include <memory>

#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Stores/THDBChannelValueContainer.h"
#include "HDB/Stores/THDBContainerIndex.h"
#include "HDB/Stores/THDBFrameDirFrame.h"
#include "HDB/Stores/THDBPartServices.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

class TPHistoricalDataBase;
class TPHeaderFrame;
class TPValueFrameManager;

using SPValueContainerList = SPContainerList<SPValueContainerInfo, TPChannelValueContainer>;

class TPValueFrameManager
    : public TPContainerIndex<TPValueFrameManager, SPValueContainerInfo, TPChannelValueContainer, TPFrameDirFrame> {
 public:
  // Values this close behind a closed slice continue it without a gap.
  static constexpr int64_t kContiguousNs = 2'000'000'000;

  TPValueFrameManager(TPHistoricalDataBase* database, TPPartServices* part);
  // Deletes the containers and the directory frames; queued entry changes are lost (logged).
  ~TPValueFrameManager();

  // Reads the directory chain that the part's header names (a ticket to wait for), or starts
  // the first directory frame of a new part (answers `wait`).
  int LoadFromFile(int wait) { return OpenDirectory(wait); }
  // Saves the containers that need it in file order, then the entry changes and the directory
  // frames; the last ticket. Answers the first failure of the save.
  int SaveToFile(int wait) { return SaveContainers(wait); }

  // The container for a value of the channel, made when needed; null while not loaded.
  TPChannelValueContainer* GetWriteContainer(int64_t channelId, const Client::TPValue* value);

  // A value frame of the slice was written for the first time: its entry goes into the current
  // directory frame (a new one when that is full). The entry's directory index, or -1 (not
  // loaded), -401 (full, or no directory frame left).
  int AddFrame(int64_t channelId, SPValueContainerInfo* info, int16_t frameNumber) {
    return AppendDirEntry(channelId, info, frameNumber);
  }

  // The entry slots of a new directory frame.
  int32_t GetDirFrameCapacity();

  // --- Ticket steps (database thread).
  int LoadDirDone(int result, SPCommandTicket*, int64_t) { return LoadDirStep(result); }
  int SaveDirFrames(int result, SPCommandTicket*, int64_t argument) { return SaveUpdatesStep(result, argument); }
  int SaveDirFramesDone(int result, SPCommandTicket*, int64_t argument) { return SaveFramesStep(result, argument); }
  int SaveDirDone(int result, SPCommandTicket*, int64_t argument) { return SaveEndStep(result, argument); }
  int AddFrameDone(int result, SPCommandTicket*, int64_t argument) { return LinkAddedFrame(result, argument); }
  int FrameUpdateLoadDone(int result, SPCommandTicket*, int64_t) { return UpdateLoadStep(result); }
  using Steps = TPIndexSteps<&TPValueFrameManager::LoadDirDone, &TPValueFrameManager::SaveDirFrames,
                             &TPValueFrameManager::SaveDirFramesDone, &TPValueFrameManager::SaveDirDone,
                             &TPValueFrameManager::AddFrameDone, &TPValueFrameManager::FrameUpdateLoadDone>;

 private:
  friend class TPContainerIndex<TPValueFrameManager, SPValueContainerInfo, TPChannelValueContainer, TPFrameDirFrame>;

  TPHeaderFrame* Header() const;
  TPChannelValueContainer* GetOrCreateWriteContainer(int64_t channelId, int64_t time);

  // --- What the container index asks of it.
  int64_t FirstDirPosition();
  int32_t DirCount();
  void SetDirCount(int32_t count);
  void SetFirstDirPosition(int64_t position);
  Common::TPFileStream* DirStream() { return part_->GetIndexStream(); }
  std::unique_ptr<TPFrameDirFrame> NewDirFrame(int16_t number);
  std::unique_ptr<TPFrameDirFrame> DirFrameAt(int64_t position);
  TPChannelValueContainer* MakeContainer(int64_t channelId, SPValueContainerInfo& info, int64_t, int16_t);
  void CountContainer(int32_t delta) { part_->AddValueContainerCount(delta); }
  int64_t GetPartEnd() { return part_->GetEnd(); }
  static bool IsEntryDamaged(const SPFrameDirEntry& entry);
  static bool IsIdle(TPChannelValueContainer& container);
  static TPChannelValueContainer*& ContainerOf(SPValueContainerInfo& info) { return info.Container; }
  static int64_t BeginOf(const TPChannelValueContainer& container) { return container.GetSliceBegin(); }
  static int64_t EndOf(const TPChannelValueContainer& container) { return container.GetSliceEnd(); }

  TPPartServices* const part_;
};

// Registers the index's step names; once, at program start (the constructor makes sure).
void HDBValueFrameManagerStartup();

}  // namespace HDB
