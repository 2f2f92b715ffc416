#pragma once
// TPValueFrameManager: the value index of one part file. It knows every time slice of every
// channel of the part (its directory entry) and the value container of each slice while one
// exists; it decides which slice a new value belongs to, finds the containers that reads and
// searches need, and keeps the part's frame directory: a chain of directory frames (type 4) in
// the part's index stream with one entry for every value frame written. Opening a part
// rebuilds the index from that chain; only the chain's last frame stays in memory, earlier
// ones are read again when an entry in them changes. Saving saves the containers in file
// order, then the queued entry changes and the directory frames.
//
// Ownership: the part owns the index; the index owns the entries, the containers and the
// directory frames in memory.
// Threads: the database thread; a directory frame's decoding runs on the unpack thread and
// touches only that frame. No lock of its own.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Stores/THDBChannelValueContainer.h"
#include "HDB/Stores/THDBFrameDirFrame.h"
#include "HDB/Stores/THDBPartServices.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

class TPHistoricalDataBase;

// The slices of one channel by their begin, and the channel's write cache.
struct SPValueContainerList {
  std::map<int64_t, SPValueContainerInfo> Slices;
  int64_t WriteCacheEnd = 0;  // the write-cache container takes times below this
  TPChannelValueContainer* WriteCacheContainer = nullptr;
};

class TPValueFrameManager {
 public:
  // Charged to HDBObjectMemory: the index, a channel with its first slice, a further slice.
  static constexpr int64_t kIndexCharge = 1044;
  static constexpr int64_t kChannelCharge = 128;
  static constexpr int64_t kSliceCharge = 64;
  // Directory frames a chain may have: an index (number x 2^20 + entry) stays an int32.
  static constexpr int32_t kMaxDirFrames = 2048;
  // Values this close behind a closed slice continue it without a gap.
  static constexpr int64_t kContiguousNs = 2'000'000'000;

  TPValueFrameManager(TPHistoricalDataBase* database, TPPartServices* part);
  // Deletes the containers and the directory frames; queued entry changes are lost (logged).
  ~TPValueFrameManager();
  TPValueFrameManager(const TPValueFrameManager&) = delete;
  TPValueFrameManager& operator=(const TPValueFrameManager&) = delete;

  // Reads the directory chain that the part's header names (a ticket to wait for), or starts
  // the first directory frame of a new part (answers `wait`).
  int LoadFromFile(int wait);
  // Saves the containers that need it in file order, then the entry changes and the directory
  // frames; the last ticket. Answers the first failure of the save.
  int SaveToFile(int wait);

  // The container for a value of the channel, made when needed; null while not loaded.
  TPChannelValueContainer* GetWriteContainer(int64_t channelId, const Client::TPValue* value);
  // The channel's first container whose slice ends at or after `time`; null when none.
  TPChannelValueContainer* GetReadContainer(int64_t channelId, int64_t time);
  // The channel's container whose slice begins last at or before `time`; null when none.
  TPChannelValueContainer* GetSearchContainer(int64_t channelId, int64_t time);
  // Whether a slice of the channel ends at or after `time`.
  bool IsTimeCovered(int64_t channelId, int64_t time);

  // A value frame of the slice was written for the first time: its entry goes into the current
  // directory frame (a new one when that is full). The entry's directory index, or -1 (not
  // loaded), -401 (full, or no directory frame left).
  int AddFrame(int64_t channelId, SPValueContainerInfo* info, int16_t frameNumber);
  // The entry of a slice's frame 0 is to be rewritten.
  void QueueDirUpdate(int directoryIndex, SPValueContainerInfo* info);
  // Rewrites the queued entries whose directory frames are in memory, loading the others whose
  // place is known; the ticket to wait for, or `wait`.
  int ApplyDirUpdates(int wait);
  // A directory frame was written at `position` (database thread).
  void DirFrameWritten(int32_t frameNumber, int64_t position);

  void UnloadAllContainers();
  // Unloads (with the unload-after-use option) and deletes idle containers, applies and saves
  // entry changes and drops clean directory frames from memory.
  void ReleaseIdleObjects();

  int GetChannelCount() const { return static_cast<int>(channels_.size()); }
  // The n-th channel in the map's order; 0 out of range.
  int64_t GetChannelId(int n) const;
  bool HasChannel(int64_t channelId) const { return channels_.count(channelId) != 0; }

  // --- Ticket steps (database thread).
  int LoadDirDone(int result, SPCommandTicket* ticket, int64_t argument);
  int SaveDirFrames(int result, SPCommandTicket* ticket, int64_t argument);
  int SaveDirFramesDone(int result, SPCommandTicket* ticket, int64_t argument);
  int SaveDirDone(int result, SPCommandTicket* ticket, int64_t argument);
  int AddFrameDone(int result, SPCommandTicket* ticket, int64_t argument);
  int FrameUpdateLoadDone(int result, SPCommandTicket* ticket, int64_t argument);

  // The entry slots of a new directory frame.
  int32_t GetDirFrameCapacity();

  // --- State, for the part and the tests (database thread).
  bool IsLoaded() const { return loaded_; }
  int32_t GetCurrentDirFrameNumber() const { return currentDirFrame_; }
  // The directory frame in memory, null when it is not.
  TPFrameDirFrame* GetDirFrame(int32_t number) const;
  std::vector<int32_t> GetDirFrameNumbers() const;
  // The known places of the directory frames.
  const std::map<int32_t, int64_t>& GetDirFramePositions() const { return dirFramePositions_; }
  const SPValueContainerList* GetSlices(int64_t channelId) const;
  size_t GetQueuedDirUpdates() const { return updateQueue_.size(); }

 private:
  struct SPQueuedUpdate {
    int32_t directoryIndex;
    SPValueContainerInfo* info;
  };
  using TPChannelMap =
      std::unordered_map<int64_t, SPValueContainerList, std::hash<int64_t>, std::equal_to<int64_t>,
                         Common::TPMemManagerAllocator<std::pair<const int64_t, SPValueContainerList>>>;
  using TPSlice = std::map<int64_t, SPValueContainerInfo>::iterator;
  enum class TPUse { Write, Read, Search };

  TPHeaderFrame* Header() const;
  int64_t Clock() const;
  TPChannelValueContainer* GetOrCreateWriteContainer(int64_t channelId, int64_t time);
  // The slice's container, made (not loaded) when it has none; counted for `use`.
  TPChannelValueContainer* ContainerOf(int64_t channelId, SPValueContainerInfo& info, TPUse use);
  TPChannelValueContainer* NewContainer(int64_t channelId, SPValueContainerInfo& info);
  void SetWriteCache(SPValueContainerList& list, TPSlice slice);
  // The slice of the read search (the channel's first slice ending at or after `time`).
  TPSlice FindReadSlice(SPValueContainerList& list, int64_t time);
  SPValueContainerList& ChannelList(int64_t channelId, bool& made);
  void DeleteContainer(SPValueContainerInfo& info, SPValueContainerList& list);
  // Rebuilds the slices from the entries of directory frame `number`; false when it is not in
  // memory.
  bool RebuildFromDirFrame(int32_t number);
  void RebuildEntry(const SPFrameDirEntry& entry, int32_t directoryIndex);
  // Starts the load of directory frame `number` at `position`; the ticket of its LoadDirDone.
  int LoadChainFrame(int32_t number, int64_t position, int wait);
  // A broken chain: fatal for the database; -104.
  int ChainBroken(const char* why, int32_t number, int64_t position);
  void NoteFailure(int result);
  // Links the pending links whose new frame has a place now; the last save's ticket.
  int LinkPendingFrames();
  bool IsPendingLink(int32_t number) const;
  int32_t NextDirFrameNumber() const;

  TPHistoricalDataBase* const database_;
  TPPartServices* const part_;
  bool loaded_ = false;

  int64_t cachedChannel_ = 0;  // 0: none
  SPValueContainerList* cachedList_ = nullptr;
  TPChannelMap channels_;

  int dirUpdateTicket_ = 0;
  int addFrameTicket_ = 0;
  std::list<SPQueuedUpdate> updateQueue_;
  std::map<int32_t, int64_t> dirFramePositions_;
  int32_t currentDirFrame_ = 0;
  std::map<int32_t, std::unique_ptr<TPFrameDirFrame>> dirFrames_;

  // Directory frames to link once the new frame has a place: (frame before, new frame).
  std::vector<std::pair<int32_t, int32_t>> pendingLinks_;
  // The first failure since the last SaveDirDone (0 none).
  int saveFailure_ = 0;
  // Opening: the chain frame being read and the places visited.
  int32_t loadingDirFrame_ = 0;
  std::vector<int64_t> visitedPositions_;
  bool dirLimitLogged_ = false;
};

// Registers the index's step names; once, at program start (the constructor makes sure).
void HDBValueFrameManagerStartup();

}  // namespace HDB
