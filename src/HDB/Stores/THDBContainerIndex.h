#pragma once
// TPContainerIndex: what a part's value index (TPValueFrameManager) and a mean class's mean
// index (TPMeanValueFrameManager) share. It keeps the time slices of every channel (their
// directory entries) with the container of each slice while one exists, finds the containers
// of reads and searches, and keeps the directory: a chain of directory frames numbered 0, 1,
// 2, ... with one entry for every frame a container wrote. It reads the chain at opening and
// rebuilds the slices from it, appends entries (a new frame when the last one is full),
// rewrites queued entries (loading frames dropped from memory), saves the containers in file
// order and then the entries and the frames, and releases idle containers and frames.
//
// The index class derives from it (`Index`, whose base it befriends) and supplies what
// differs: its header fields, its frames and containers, the slices of new values, its names
// and results, and its ticket steps (Index::Steps), which call the step bodies here.
//
// Ownership: the index owns the slices, the containers and the directory frames in memory.
// Threads: the database thread; a directory frame's decoding runs on the unpack thread and
// touches only that frame. No lock of its own.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Engine/THDBStoreServices.h"
#include "HDB/Stores/THDBFrameDirFrame.h"
#include "HDB/Stores/THDBValueContainerInfo.h"

namespace HDB {

class TPHistoricalDataBase;

// The slices of one channel by their begin, and the channel's write cache: the container the
// last write lookup found, which takes times below WriteCacheEnd (the next slice's begin, or
// the end of the part).
template <class Info, class Container>
struct SPContainerList {
  std::map<int64_t, Info> Slices;
  int64_t WriteCacheEnd = 0;
  Container* WriteCacheContainer = nullptr;
};

// The steps of an index's tickets, for Index::Step.
enum class TPIndexStep : uint8_t {
  LoadDirDone,      // a directory frame of the chain was read: rebuild from it, read the next
  SaveUpdates,      // the containers are saved: rewrite the queued entries
  SaveFrames,       // save the directory frames
  SaveEnd,          // link new frames, name frame 0 in the header, answer the save
  AddFrameDone,     // a new directory frame was written: link it behind the frame before
  UpdateLoadDone,   // directory frames were read again for queued entries
};

// The six steps of an index's tickets (its member functions), in the order of their rows in
// the step table.
template <auto LoadDirDone, auto SaveUpdates, auto SaveFrames, auto SaveEnd, auto AddFrameDone, auto UpdateLoadDone>
struct TPIndexSteps {
  // Binds the steps to the six rows from `first` on; once, at program start.
  static void Register(TPCommandStepTag first) {
    const auto row = [first](int k) { return static_cast<TPCommandStepTag>(static_cast<int>(first) + k); };
    RegisterCommandStep<LoadDirDone>(row(0));
    RegisterCommandStep<SaveUpdates>(row(1));
    RegisterCommandStep<SaveFrames>(row(2));
    RegisterCommandStep<SaveEnd>(row(3));
    RegisterCommandStep<AddFrameDone>(row(4));
    RegisterCommandStep<UpdateLoadDone>(row(5));
  }
  template <class Object>
  static TPCommandClosure Closure(TPIndexStep step, Object* object) {
    switch (step) {
      case TPIndexStep::LoadDirDone:
        return CommandStep<LoadDirDone>(object);
      case TPIndexStep::SaveUpdates:
        return CommandStep<SaveUpdates>(object);
      case TPIndexStep::SaveFrames:
        return CommandStep<SaveFrames>(object);
      case TPIndexStep::SaveEnd:
        return CommandStep<SaveEnd>(object);
      case TPIndexStep::AddFrameDone:
        return CommandStep<AddFrameDone>(object);
      case TPIndexStep::UpdateLoadDone:
        break;
    }
    return CommandStep<UpdateLoadDone>(object);
  }
};

// What an index calls itself and answers.
struct SPIndexNames {
  const char* directory;    // "Value directory": the start of its log lines
  const char* entryFaults;  // why damaged entries are left out, for the log line
  int fullResult;           // no entry slot left, or no further directory frame
  int goneResult;           // a directory frame to link is no longer in memory
};

// The entry slots of a new directory frame: slots per channel of the database's first write
// group (10 channels assumed without one in a single file, 50 in a multi-part database) as
// the index asks for its kind of database, grown with the number of directory frames the
// header counts (x2 beyond 4, x8 beyond 8, x32 beyond 16, x128 beyond 32, x512 beyond 64), at
// most 32,768, then as many as fill the aligned frame.
int32_t DirFrameCapacity(TPHistoricalDataBase* database, int64_t singleFileSlots, int64_t partSlots, int32_t frames);

template <class Index, class Info, class Container, class DirFrame>
class TPContainerIndex {
 public:
  using List = SPContainerList<Info, Container>;

  // Charged to HDBObjectMemory: the index, a channel with its first slice, a further slice.
  static constexpr int64_t kIndexCharge = 1044;
  static constexpr int64_t kChannelCharge = 128;
  static constexpr int64_t kSliceCharge = 64;
  // Directory frames a chain may have: a directory index (number x 2^20 + entry) stays an int32.
  static constexpr int32_t kMaxDirFrames = 2048;

  TPContainerIndex(const TPContainerIndex&) = delete;
  TPContainerIndex& operator=(const TPContainerIndex&) = delete;

  // The directory chain is read (or a new one started): lookups find containers.
  bool IsLoaded() const { return loaded_; }

  // The channel's first container whose slice ends at or after `time`; null when none.
  Container* GetReadContainer(int64_t channelId, int64_t time);
  // The slice GetReadContainer serves at `time`, without making its container; null when none.
  Info* FindReadInfo(int64_t channelId, int64_t time);
  // The found slice's container, made (not loaded) when it has none; counted as a read use.
  Container* ReadContainerOf(int64_t channelId, Info& info);
  // The channel's container whose slice begins last at or before `time`; null when none.
  Container* GetSearchContainer(int64_t channelId, int64_t time);
  // Whether a slice of the channel ends at or after `time`.
  bool IsTimeCovered(int64_t channelId, int64_t time);
  // The channel's slice that begins at `begin`; null when none.
  Info* FindSlice(int64_t channelId, int64_t begin);
  // Calls `visit`(channelId, info) for every slice of every channel, the channels in no set
  // order; `visit` changes no slice list.
  template <class Visit>
  void ForEachSlice(Visit&& visit) {
    for (auto& [channelId, list] : channels_) {
      for (auto& [begin, info] : list.Slices) visit(channelId, info);
    }
  }

  // The entry of a slice's frame 0 is to be rewritten (directory index: frame x 2^20 + entry).
  void QueueDirUpdate(int32_t directoryIndex, Info* info);
  // Rewrites the queued entries whose directory frames are in memory, loading the others whose
  // place is known; the ticket to wait for, or `wait`.
  int ApplyDirUpdates(int wait);
  // A directory frame was written at `position` (database thread, after the write).
  void DirFrameWritten(int32_t frameNumber, int64_t position);

  // Asks every container to unload (without force).
  void UnloadAllContainers();
  // Unloads (with the unload-after-use option) and deletes idle containers, rewrites the
  // queued entries and saves the directory frames (not in a read-only file), and drops clean
  // directory frames other than the last from memory. The ticket of the directory's save, 0
  // without one, or a negative result.
  int ReleaseIdleObjects();

  // --- State, for the owner and the tests (database thread).
  int GetChannelCount() const { return static_cast<int>(channels_.size()); }
  // The n-th channel in the map's order; 0 out of range.
  int64_t GetChannelId(int n) const;
  bool HasChannel(int64_t channelId) const { return channels_.count(channelId) != 0; }
  const List* GetSlices(int64_t channelId) const;
  int32_t GetCurrentDirFrameNumber() const { return currentDirFrame_; }
  // The directory frame in memory, null when it is not.
  DirFrame* GetDirFrame(int32_t number) const;
  std::vector<int32_t> GetDirFrameNumbers() const;
  // The known places of the directory frames.
  const std::map<int32_t, int64_t>& GetDirFramePositions() const { return dirFramePositions_; }
  size_t GetQueuedDirUpdates() const { return updateQueue_.size(); }

 protected:
  using TPChannelMap = std::unordered_map<int64_t, List, std::hash<int64_t>, std::equal_to<int64_t>,
                                          Common::TPMemManagerAllocator<std::pair<const int64_t, List>>>;
  using TPSlice = typename std::map<int64_t, Info>::iterator;
  enum class TPUse { Write, Read, Search };

  TPContainerIndex(TPHistoricalDataBase* database, SPValueIndexStatistics& statistics, const SPIndexNames& names,
                   std::atomic<uint32_t>* skippedEntries);
  ~TPContainerIndex() = default;

  // The first thing of the index's destructor: no step of the index runs on; the containers
  // go (each ending its own tickets), then the directory frames, then the maps. Queued entry
  // rewrites are lost (counted, logged).
  void DestroyIndex();

  // --- Opening: reads the chain the header names (the ticket of its last step), or starts
  // directory frame 0 of a new file (answers `wait`).
  int OpenDirectory(int wait);
  // Step body: the chain frame just read is applied and the next one read; the chain's end
  // makes the index loaded. A damaged chain is a fatal file error (-104).
  int LoadDirStep(int result);

  // --- Directory appends: a frame of the slice was written for the first time. The entry's
  // directory index, -1 while not loaded, or the full result.
  int AppendDirEntry(int64_t channelId, Info* info, int16_t frameNumber);
  // Step body: links a new directory frame behind the frame before (argument: the old frame's
  // number in the low, the new one's in the high 32 bits).
  int LinkAddedFrame(int result, int64_t argument);
  // Step body: directory frames were read again for queued entries.
  int UpdateLoadStep(int result);

  // --- Saving: the containers that need it in file order, then SaveUpdates, SaveFrames and
  // SaveEnd. Each step carries the first failure of the save in its ticket's argument to
  // SaveEnd, which answers it.
  int SaveContainers(int wait);
  int SaveUpdatesStep(int result, int64_t argument);
  int SaveFramesStep(int result, int64_t argument);
  int SaveEndStep(int result, int64_t argument);

  // --- Finding containers.
  // The channel's write cache when it takes `time`; null otherwise (the cache then names the
  // channel's list, or none for a channel without slices).
  Container* CachedWriteContainer(int64_t channelId, int64_t time);
  // The slice that takes a value of `time`: the last one beginning at or before it (the first
  // one when all begin later). Its container (made when it has none) when the slice holds the
  // time or grows; null otherwise, with `candidate` the slice looked at (list end: none).
  Container* JoinSlice(int64_t channelId, List& list, int64_t time, TPSlice& candidate);
  // A new slice at `begin` (open end, not stored), or the slice there already (inserted false).
  std::pair<TPSlice, bool> InsertSlice(List& list, int64_t begin, bool listMade);
  // The slice's container, made (not loaded) when it has none; counted for `use`.
  Container* ContainerFor(int64_t channelId, Info& info, TPUse use);
  void SetWriteCache(List& list, TPSlice slice);
  // The channel's list, made when absent (`made`).
  List& ChannelList(int64_t channelId, bool& made);
  // Remembers the list the write lookups of the channel use.
  void CacheList(int64_t channelId, List* list) {
    cachedChannel_ = channelId;
    cachedList_ = list;
  }

  TPHistoricalDataBase* const database_;
  SPValueIndexStatistics& statistics_;

 private:
  struct SPQueuedUpdate {
    int32_t directoryIndex;
    Info* info;
  };

  Index& Self() { return static_cast<Index&>(*this); }
  TPCommandClosure Step(TPIndexStep step) { return Index::Steps::Closure(step, &Self()); }
  // The slice of the read search (the channel's first slice ending at or after `time`).
  TPSlice FindReadSlice(List& list, int64_t time);
  void DeleteContainer(Info& info, List& list);
  // Rebuilds the slices from the entries of directory frame `number` (in memory).
  void ApplyDirFrame(int32_t number);
  void ApplyEntry(const SPFrameDirEntry& entry, int32_t directoryIndex);
  // Starts the load of chain frame `number` at `position`; the ticket of its LoadDirDone.
  int LoadChainFrame(int32_t number, int64_t position, int wait);
  // A broken chain: a fatal file error of the database; -104.
  int ChainBroken(const char* why, int32_t number, int64_t position);
  int32_t NextDirFrameNumber();
  bool IsPendingLink(int32_t number) const;
  // Links the pending links whose new frame has a place now; the last save's ticket. A link
  // whose frames are gone notes the gone result in `failure`.
  int LinkPendingFrames(int& failure);
  // Whether a directory frame has something to write, or a link waits.
  bool HasDirWork() const;
  // The first failure of `failure` and `result`.
  static void NoteFailure(int& failure, int64_t result);
  // A save chained behind `last`: its ticket becomes `last`, a failure goes to `failure`.
  static void ChainSave(int saved, int& last, int& failure);
  // The first failure a save step was given: carried in its argument, or its waits' result.
  static int FirstFailure(int result, int64_t argument);
  // Queues the save step `step` waiting for both, carrying `failure` in its argument.
  int QueueSaveStep(int wait1, int wait2, TPIndexStep step, int failure);

  const SPIndexNames names_;
  std::atomic<uint32_t>* const skippedEntries_;
  bool loaded_ = false;

  int64_t cachedChannel_ = 0;  // 0: none
  List* cachedList_ = nullptr;
  TPChannelMap channels_;

  int dirUpdateTicket_ = 0;
  int addFrameTicket_ = 0;
  std::list<SPQueuedUpdate> updateQueue_;
  std::map<int32_t, int64_t> dirFramePositions_;
  int32_t currentDirFrame_ = 0;
  std::map<int32_t, std::unique_ptr<DirFrame>> dirFrames_;
  // Directory frames to link once the new frame has a place: (frame before, new frame).
  std::vector<std::pair<int32_t, int32_t>> pendingLinks_;
  // A failure of a new directory frame's first write that no save chain waited for; the next
  // SaveEnd answers it.
  int linkFailure_ = 0;
  // Opening: the chain frame being read and the places visited.
  int32_t loadingDirFrame_ = 0;
  std::vector<int64_t> visitedPositions_;
  bool dirLimitLogged_ = false;
};

}  // namespace HDB
