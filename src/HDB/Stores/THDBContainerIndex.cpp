/*
 * Keeps, per channel, a map of time slices ordered by begin time, makes the container of a slice
 * when it is first needed, and records the slices as entries in a chain of directory frames in the
 * file. Opening walks that chain one frame per ticket and fills the maps; a write looks in the
 * cached container, then in the slices, and a new slice gets an entry in the current frame. A save
 * runs as tickets in a fixed order: containers, queued entry updates, directory frames, links and
 * header. Each step hands on the first failure, and the header names the directory only after a
 * save without one.
 */
#include "HDB/Stores/THDBContainerIndex.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Stores/THDBMeanValueFrameManager.h"
#include "HDB/Stores/THDBValueFrameManager.h"

namespace HDB {

namespace {

constexpr size_t kChannelBuckets = 100;
constexpr int64_t kNoArgument = 0;
constexpr int64_t kMaxCapacitySlots = 32768;
// Write channels a new directory frame assumes without a write group.
constexpr int64_t kDefaultPartChannels = 50;
constexpr int64_t kDefaultSingleFileChannels = 10;

// Old frame number in the low, new frame number in the high 32 bits.
int64_t PackFrames(int32_t before, int32_t after) {
  // The casts to uint32_t keep a negative number from spreading its sign bits into the other half.
  // Frames 3 and 4 give 0x0000000400000003, which LinkAddedFrame takes apart again.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(after)) << 32) |
                              static_cast<uint32_t>(before));
}

const char* FileNameOf(const Common::TPFileStream* stream) { return stream ? stream->FileName().c_str() : ""; }

}  // namespace

// Returns how many entries a new directory frame holds. The slots are channels times slots per
// channel, multiplied by a factor that grows with the frames already there, so that a long chain
// gains few further frames. With 50 channels, 4 slots each and 9 frames this is 200 * 8 = 1600;
// with 65 frames it would be 102400 and is cut to 32768.
int32_t DirFrameCapacity(TPHistoricalDataBase* database, int64_t singleFileSlots, int64_t partSlots, int32_t frames) {
  const int64_t channels = database->GetWriteChannelCount(false);
  int64_t slots = database->IsMultiPart() ? (channels != 0 ? channels : kDefaultPartChannels) * partSlots
                                          : (channels != 0 ? channels : kDefaultSingleFileChannels) * singleFileSlots;
  // The tests run from the largest bound down and one factor applies, not their product: 4 frames
  // leave the slots as they are, 5 to 8 double them, 9 to 16 take 8.
  if (frames > 64) {
    slots *= 512;
  } else if (frames > 32) {
    slots *= 128;
  } else if (frames > 16) {
    slots *= 32;
  } else if (frames > 8) {
    slots *= 8;
  } else if (frames > 4) {
    slots *= 2;
  }
  slots = std::min(slots, kMaxCapacitySlots);
  // The size is aligned with the header included, then the header is taken off again, so space
  // gained by the alignment becomes further entries.
  const auto bytes = static_cast<uint32_t>(slots * TPFrameDirFrame::kEntrySize + kFrameHeaderSize);
  return static_cast<int32_t>((TPHistoricalDataBase::AlignFileSize(database, bytes) - kFrameHeaderSize) /
                              TPFrameDirFrame::kEntrySize);
}

#define CONTAINER_INDEX TPContainerIndex<Index, Info, Container, DirFrame>
#define CONTAINER_INDEX_TEMPLATE template <class Index, class Info, class Container, class DirFrame>

// Charges the index itself to HDBObjectMemory; channels and slices are added as they are made, and
// DestroyIndex takes back the sum.
CONTAINER_INDEX_TEMPLATE
CONTAINER_INDEX::TPContainerIndex(TPHistoricalDataBase* database, SPValueIndexStatistics& statistics,
                                  const SPIndexNames& names, std::atomic<uint32_t>* skippedEntries)
    : database_(database),
      statistics_(statistics),
      names_(names),
      skippedEntries_(skippedEntries),
      channels_(kChannelBuckets) {
  HDBObjectMemory.fetch_add(kIndexCharge);
}

// Ends the index: stops its tickets, deletes the containers, drops the frames and returns the
// memory charge. It calls CountContainer through Self(), so it has to run while the deriving
// manager is still whole.
CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::DestroyIndex() {
  // No step of the index runs on into what goes below.
  database_->AbortObjectCommands(&Self());
  int64_t charge = kIndexCharge;
  for (auto& [channel, list] : channels_) {
    // A channel's charge covers its first slice, so three slices cost kChannelCharge plus two
    // kSliceCharge. The max keeps an empty list from taking one off. This has to mirror the
    // charges made in ChannelList, ApplyEntry and InsertSlice.
    charge += kChannelCharge + kSliceCharge * static_cast<int64_t>(std::max<size_t>(list.Slices.size(), 1) - 1);
    for (auto& [begin, info] : list.Slices) {
      Container*& container = Index::ContainerOf(info);
      if (!container) continue;
      statistics_.ContainersDestruct.fetch_add(1, std::memory_order_relaxed);
      Self().CountContainer(-1);
      delete container;
      container = nullptr;
    }
  }
  for (auto& [number, frame] : dirFrames_) {
    // Frames that still hold unwritten changes or have a load or store under way are counted apart
    // from those that end complete.
    const bool incomplete = frame->IsModified() || frame->IsHeaderDirty() || frame->GetLoadTicket() != 0 ||
                            frame->GetStoreTicket() != 0;
    (incomplete ? statistics_.DirFramesIncomplete : statistics_.DirFramesDestruct)
        .fetch_add(1, std::memory_order_relaxed);
  }
  dirFrames_.clear();
  if (!updateQueue_.empty()) {
    statistics_.DroppedDirUpdates.fetch_add(static_cast<uint32_t>(updateQueue_.size()), std::memory_order_relaxed);
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "%s: %u directory entry updates dropped", names_.directory,
              static_cast<unsigned>(updateQueue_.size()));
    // The updates point to slice infos inside channels_, so they have to go before the map does;
    // the same holds for cachedList_.
    updateQueue_.clear();
  }
  cachedList_ = nullptr;
  channels_.clear();
  HDBObjectMemory.fetch_sub(charge);
}

CONTAINER_INDEX_TEMPLATE
DirFrame* CONTAINER_INDEX::GetDirFrame(int32_t number) const {
  const auto found = dirFrames_.find(number);
  return found == dirFrames_.end() ? nullptr : found->second.get();
}

CONTAINER_INDEX_TEMPLATE
std::vector<int32_t> CONTAINER_INDEX::GetDirFrameNumbers() const {
  std::vector<int32_t> numbers;
  for (const auto& [number, frame] : dirFrames_) numbers.push_back(number);
  return numbers;
}

CONTAINER_INDEX_TEMPLATE
const typename CONTAINER_INDEX::List* CONTAINER_INDEX::GetSlices(int64_t channelId) const {
  const auto found = channels_.find(channelId);
  return found == channels_.end() ? nullptr : &found->second;
}

// Walks n elements from the start of the map, and answers 0 for a position out of range. Positions
// may shift when a channel is added.
CONTAINER_INDEX_TEMPLATE
int64_t CONTAINER_INDEX::GetChannelId(int n) const {
  if (n < 0 || n >= GetChannelCount()) return 0;
  return std::next(channels_.begin(), n)->first;
}

// Keeps the first negative result and ignores later ones: -5 followed by -7 leaves -5. It takes 64
// bits because a failure also travels as a ticket's argument.
CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::NoteFailure(int& failure, int64_t result) {
  if (result < 0 && failure == 0) failure = static_cast<int>(result);
}

// Lets a row of saves wait for one another. A positive result is a ticket and becomes the one the
// next save waits for, 0 means nothing was queued and leaves `last` alone, and a negative one is
// noted while the row goes on.
CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::ChainSave(int saved, int& last, int& failure) {
  if (saved > 0) {
    last = saved;
  } else {
    NoteFailure(failure, saved);
  }
}

// --- Opening.

CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::OpenDirectory(int wait) {
  // Position 0 stands for a file without a directory. Frame 0 is then made in memory and the index
  // is usable at once; SaveEndStep enters its position in the header after it was written.
  const int64_t first = Self().FirstDirPosition();
  if (first != 0) {
    statistics_.DirFramesExists.fetch_add(1, std::memory_order_relaxed);
    // The first position counts as visited from the start, so a chain that leads back to its head
    // is noticed.
    visitedPositions_.assign(1, first);
    return LoadChainFrame(0, first, wait);
  }
  statistics_.DirFramesNew.fetch_add(1, std::memory_order_relaxed);
  dirFrames_[0] = Self().NewDirFrame(0);
  currentDirFrame_ = 0;
  loaded_ = true;
  return wait;
}

// Starts the load of one chain frame and queues LoadDirStep behind it. The step gets no argument
// and finds its frame through loadingDirFrame_, so just one chain frame may be loading at a time.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::LoadChainFrame(int32_t number, int64_t position, int wait) {
  // The place is known here, on the database thread, before the frame is decoded.
  dirFramePositions_[number] = position;
  std::unique_ptr<DirFrame> frame = Self().DirFrameAt(position);
  DirFrame* loading = frame.get();
  dirFrames_[number] = std::move(frame);
  loadingDirFrame_ = number;
  const int load = loading->LoadFromFile(wait);
  // Without a load no step is queued, so loaded_ stays false and the lookups and appends that test
  // it refuse to work.
  if (load < 0) return load;
  return database_->CreateCommand(load, 0, Step(TPIndexStep::LoadDirDone), &kNoArgument);
}

// Reports the file as damaged and gives the result that ends the walk. As loaded_ is not set, the
// part of the chain read so far does not open the index. snprintf cuts an overlong file name to
// the buffer.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::ChainBroken(const char* why, int32_t number, int64_t position) {
  char text[512];
  std::snprintf(text, sizeof text, "%s of %s broken at frame %d (position %lld): %s", names_.directory,
                FileNameOf(Self().DirStream()), static_cast<int>(number), static_cast<long long>(position), why);
  database_->FatalFileError(text);
  return HDBERR_FRAME_DECODE;
}

// Runs after each chain frame was loaded: checks it, enters its entries into the maps, then either
// finishes at a next position of 0 or drops the frame and loads its successor.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::LoadDirStep(int result) {
  if (result < 0) return result;
  const int32_t number = loadingDirFrame_;
  DirFrame* frame = GetDirFrame(number);
  const int64_t position = dirFramePositions_[number];
  if (!frame || !frame->IsDecoded()) return ChainBroken("the frame was not read", number, position);
  // A copy, because the frame is erased below before the walk goes on.
  const SPFrameHeader header = frame->GetHeader();
  if (header.FrameNumber != number) return ChainBroken("the frame has another number", number, position);
  ApplyDirFrame(number);
  const int64_t next = header.NextFrame;
  if (next == 0) {
    currentDirFrame_ = number;
    loaded_ = true;
    const int32_t counted = Self().DirCount();
    // The chain decides, not the stored count: if it ends at frame 2 while the header says 5, the
    // count becomes 3.
    if (counted != number + 1) {
      LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, "%s count %d of %s corrected to %d, the frames of its chain",
                names_.directory, static_cast<int>(counted), FileNameOf(Self().DirStream()),
                static_cast<int>(number + 1));
      Self().SetDirCount(number + 1);
    }
    return 0;
  }
  if (number + 1 >= kMaxDirFrames) return ChainBroken("the chain has too many frames", number, position);
  const Common::TPFileStream* stream = Self().DirStream();
  // A next position has to lie behind the file signature and before the end of the stream.
  // Together with the visited list and the frame limit this makes the walk end even on a damaged
  // chain.
  const bool outside = next < kFileSignatureSize || !stream || next >= stream->Size();
  const bool visited = std::find(visitedPositions_.begin(), visitedPositions_.end(), next) != visitedPositions_.end();
  if (outside || visited) {
    return ChainBroken("the next frame lies outside the file or was read before", number, position);
  }
  visitedPositions_.push_back(next);
  statistics_.DirFramesExists.fetch_add(1, std::memory_order_relaxed);
  statistics_.DirFramesDelete.fetch_add(1, std::memory_order_relaxed);
  // Its entries are in the maps now, so the frame can go. Its place stays in dirFramePositions_,
  // from where ApplyDirUpdates can load it again; the last frame of the chain is kept to take new
  // entries.
  dirFrames_.erase(number);
  return LoadChainFrame(number + 1, next, 0);
}

CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::ApplyDirFrame(int32_t number) {
  const DirFrame* frame = GetDirFrame(number);
  int skipped = 0;
  for (int i = 0; i < frame->GetCount(); ++i) {
    const SPFrameDirEntry& entry = *frame->GetEntry(i);
    // Entries that cannot key the maps, or whose times later steps cannot take, are left out.
    if (Index::IsEntryDamaged(entry)) {
      // A left-out entry still uses up its index, so the directory indexes of the entries behind
      // it keep matching their places in the frame.
      ++skipped;
      continue;
    }
    // Frame number above, entry number below kDirIndexShift: the same form AppendDirEntry returns
    // and ApplyDirUpdates splits.
    ApplyEntry(entry, static_cast<int32_t>((number << kDirIndexShift) | i));
  }
  if (skipped == 0) return;
  if (skippedEntries_) skippedEntries_->fetch_add(static_cast<uint32_t>(skipped), std::memory_order_relaxed);
  LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, "%s frame %d: %d entries %s left out", names_.directory,
            static_cast<int>(number), skipped, names_.entryFaults);
}

// The first entry of a slice makes it; entries of frame 0 set its first place and open end,
// those of later frames their places (a later entry of a frame replaces an earlier one).
CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::ApplyEntry(const SPFrameDirEntry& entry, int32_t directoryIndex) {
  bool made = false;
  List& list = ChannelList(entry.ChannelId, made);
  const auto [slice, inserted] = list.Slices.try_emplace(entry.Begin);
  Info& info = slice->second;
  if (inserted) {
    // A channel made just now has its first slice paid for already.
    if (!made) HDBObjectMemory.fetch_add(kSliceCharge);
    info.Begin = entry.Begin;
    info.End = entry.End;
    info.DirectoryIndex = directoryIndex;
    info.Stored = true;
    // The new slice may begin inside the range the cached write container was good for, so the
    // list's cache is dropped.
    list.WriteCacheContainer = nullptr;
    list.WriteCacheEnd = 0;
  }
  if (entry.FrameNumber == 0) {
    info.FirstFramePosition = entry.Position;
    info.OpenEnd = (entry.OpenEnd & 1) != 0;
    // Once a table of frame places exists it carries the first place too, so both copies are set.
    if (info.FramePositions) info.SetFramePosition(0, entry.Position);
  } else {
    info.SetFramePosition(entry.FrameNumber, entry.Position);
  }
}

// `made` tells the caller that the channel charge was just added, so that it does not charge the
// first slice again.
CONTAINER_INDEX_TEMPLATE
typename CONTAINER_INDEX::List& CONTAINER_INDEX::ChannelList(int64_t channelId, bool& made) {
  const auto [list, inserted] = channels_.try_emplace(channelId);
  made = inserted;
  if (inserted) HDBObjectMemory.fetch_add(kChannelCharge);
  return list->second;
}

// --- Finding containers.

CONTAINER_INDEX_TEMPLATE
Container* CONTAINER_INDEX::ContainerFor(int64_t channelId, Info& info, TPUse use) {
  // Remembered before the container is made, because the statistics tell found containers from
  // created ones. The container belongs to the slice info until DeleteContainer or DestroyIndex
  // deletes it.
  const bool exists = Index::ContainerOf(info) != nullptr;
  if (!exists) Index::ContainerOf(info) = Self().MakeContainer(channelId, info, 0, 0);
  switch (use) {
    case TPUse::Write:
      (exists ? statistics_.WriteExists : statistics_.WriteCreate).fetch_add(1, std::memory_order_relaxed);
      break;
    case TPUse::Read:
      (exists ? statistics_.ReadExists : statistics_.ReadCreate).fetch_add(1, std::memory_order_relaxed);
      break;
    case TPUse::Search:
      (exists ? statistics_.SearchExists : statistics_.SearchCreate).fetch_add(1, std::memory_order_relaxed);
      break;
  }
  return Index::ContainerOf(info);
}

// Call it once the slice has its container. The cache ends where the next slice begins: with
// slices from 100 and 200, a container of the first serves 199 but not 200. Behind the last slice
// the end of the part is the limit.
CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::SetWriteCache(List& list, TPSlice slice) {
  list.WriteCacheContainer = Index::ContainerOf(slice->second);
  const auto next = std::next(slice);
  list.WriteCacheEnd = next != list.Slices.end() ? next->first : Self().GetPartEnd();
}

// Finds the write container without searching the slices when writes stay on one channel and move
// within one slice. Null means only that the cache does not help; the slices may still hold a
// fitting container.
CONTAINER_INDEX_TEMPLATE
Container* CONTAINER_INDEX::CachedWriteContainer(int64_t channelId, int64_t time) {
  if (channelId != cachedChannel_ || !cachedList_) {
    const auto found = channels_.find(channelId);
    if (found == channels_.end()) {
      // Forgetting the list makes the next call search again, so a channel added in the meantime
      // is found.
      CacheList(0, nullptr);
      return nullptr;
    }
    CacheList(channelId, &found->second);
  }
  Container* cached = cachedList_->WriteCacheContainer;
  // A growing container takes times behind its present end, up to the cache end; others only times
  // within their own range.
  if (cached && time < cachedList_->WriteCacheEnd && time >= Index::BeginOf(*cached) &&
      (cached->IsGrowing() || time <= Index::EndOf(*cached))) {
    return cached;
  }
  return nullptr;
}

// Returns the container of the slice that can take `time`, or null. `candidate` is set either way:
// the latest slice beginning at or before the time, the first one if all begin later, end() for an
// empty list. With a closed slice 100 to 150, time 160 gives null and that slice as candidate; an
// open end would accept it.
CONTAINER_INDEX_TEMPLATE
Container* CONTAINER_INDEX::JoinSlice(int64_t channelId, List& list, int64_t time, TPSlice& candidate) {
  candidate = list.Slices.end();
  if (list.Slices.empty()) return nullptr;
  auto slice = list.Slices.upper_bound(time);
  if (slice != list.Slices.begin()) --slice;
  candidate = slice;
  Info& found = slice->second;
  if (found.Begin > time || (time > found.End && !found.OpenEnd)) return nullptr;
  Container* container = ContainerFor(channelId, found, TPUse::Write);
  SetWriteCache(list, slice);
  return container;
}

// A slice that already begins at `begin` comes back untouched with false, so its places and
// container are not lost. `listMade` is the `made` of ChannelList and keeps the first slice from
// being charged twice.
CONTAINER_INDEX_TEMPLATE
std::pair<typename CONTAINER_INDEX::TPSlice, bool> CONTAINER_INDEX::InsertSlice(List& list, int64_t begin,
                                                                                bool listMade) {
  const auto [slice, inserted] = list.Slices.try_emplace(begin);
  if (!inserted) return {slice, false};
  if (!listMade) HDBObjectMemory.fetch_add(kSliceCharge);
  slice->second.Begin = begin;
  slice->second.OpenEnd = true;
  statistics_.WriteNew.fetch_add(1, std::memory_order_relaxed);
  return {slice, true};
}

// Gives the first slice that ends at or after `time`, which may begin later than it. With slices
// 100 to 150 and 200 to 300, time 120 gives the first, 170 the second and 350 end(). Because
// lower_bound steps back, a time at which one slice ends and the next begins goes to the earlier
// one.
CONTAINER_INDEX_TEMPLATE
typename CONTAINER_INDEX::TPSlice CONTAINER_INDEX::FindReadSlice(List& list, int64_t time) {
  auto slice = list.Slices.lower_bound(time);
  if (slice != list.Slices.begin()) --slice;
  if (slice != list.Slices.end() && slice->second.End < time) ++slice;
  return slice;
}

CONTAINER_INDEX_TEMPLATE
Container* CONTAINER_INDEX::GetReadContainer(int64_t channelId, int64_t time) {
  Info* info = FindReadInfo(channelId, time);
  return info ? ContainerFor(channelId, *info, TPUse::Read) : nullptr;
}

CONTAINER_INDEX_TEMPLATE
Info* CONTAINER_INDEX::FindReadInfo(int64_t channelId, int64_t time) {
  if (!loaded_) return nullptr;
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return nullptr;
  const TPSlice slice = FindReadSlice(found->second, time);
  if (slice == found->second.Slices.end() || time > slice->second.End) return nullptr;
  return &slice->second;
}

CONTAINER_INDEX_TEMPLATE
Container* CONTAINER_INDEX::ReadContainerOf(int64_t channelId, Info& info) {
  return ContainerFor(channelId, info, TPUse::Read);
}

CONTAINER_INDEX_TEMPLATE
Info* CONTAINER_INDEX::FindSlice(int64_t channelId, int64_t begin) {
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return nullptr;
  const auto slice = found->second.Slices.find(begin);
  return slice == found->second.Slices.end() ? nullptr : &slice->second;
}

CONTAINER_INDEX_TEMPLATE
bool CONTAINER_INDEX::IsTimeCovered(int64_t channelId, int64_t time) {
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return false;
  const TPSlice slice = FindReadSlice(found->second, time);
  return slice != found->second.Slices.end() && time <= slice->second.End;
}

// Takes the latest slice beginning at or before `time` and does not look at its end: a slice 100
// to 150 also answers for 500. A time before the first slice gives null.
CONTAINER_INDEX_TEMPLATE
Container* CONTAINER_INDEX::GetSearchContainer(int64_t channelId, int64_t time) {
  if (!loaded_) return nullptr;
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return nullptr;
  auto slice = found->second.Slices.upper_bound(time);
  if (slice == found->second.Slices.begin()) return nullptr;
  --slice;
  return ContainerFor(channelId, slice->second, TPUse::Search);
}

// --- The directory.

CONTAINER_INDEX_TEMPLATE
int32_t CONTAINER_INDEX::NextDirFrameNumber() {
  // Takes the highest of three sources, since each can lag behind: a dropped frame is known only
  // by its position, a new unwritten one only in memory. A count of 3, positions up to frame 3 and
  // frames up to 4 give 5.
  int32_t next = Self().DirCount();
  if (!dirFramePositions_.empty()) next = std::max(next, dirFramePositions_.rbegin()->first + 1);
  if (!dirFrames_.empty()) next = std::max(next, dirFrames_.rbegin()->first + 1);
  return next;
}

// Adds an entry for a slice to the current directory frame and returns its directory index, or an
// error result. A full frame is first succeeded by a new one, which takes the entry.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::AppendDirEntry(int64_t channelId, Info* info, int16_t frameNumber) {
  if (!loaded_) return -1;
  DirFrame* current = GetDirFrame(currentDirFrame_);
  if (!current) return -1;
  if (current->GetCount() >= current->GetCapacity()) {
    const int32_t number = NextDirFrameNumber();
    if (number >= kMaxDirFrames) {
      if (!dirLimitLogged_) {
        dirLimitLogged_ = true;
        LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "%s of %s is full: it has %d frames", names_.directory,
                  FileNameOf(Self().DirStream()), static_cast<int>(kMaxDirFrames));
      }
      return names_.fullResult;
    }
    statistics_.DirFramesNew.fetch_add(1, std::memory_order_relaxed);
    const int32_t before = currentDirFrame_;
    std::unique_ptr<DirFrame> frame = Self().NewDirFrame(static_cast<int16_t>(number));
    current = frame.get();
    dirFrames_[number] = std::move(frame);
    currentDirFrame_ = number;
    Self().SetDirCount(number + 1);
    // Written before it has the entry, because the frame needs a place in the file before its
    // predecessor can name it. The entry itself goes out with a later save.
    const int saved = current->SaveToFile(0);
    const int64_t argument = PackFrames(before, number);
    // Waiting for the previous add ticket as well keeps the links in the order in which the frames
    // were added.
    const int id = saved < 0 ? 0
                             : database_->CreateCommand(saved, addFrameTicket_, Step(TPIndexStep::AddFrameDone),
                                                        &argument);
    if (id > 0) {
      addFrameTicket_ = id;
    } else {
      // Saved and linked by the next save.
      NoteFailure(linkFailure_, saved < 0 ? saved : HDBERR_FRAME_WRITE);
      pendingLinks_.emplace_back(before, number);
    }
  }
  const int index = current->AddEntry(*info, frameNumber, channelId);
  return index < 0 ? index : index | (currentDirFrame_ << kDirIndexShift);
}

// Runs after the first write of an added frame and stores its position in the predecessor, which
// is then saved again. Failures are kept in linkFailure_, from where SaveEndStep reports them.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::LinkAddedFrame(int result, int64_t argument) {
  const auto before = static_cast<int32_t>(static_cast<uint32_t>(argument));
  const auto after = static_cast<int32_t>(static_cast<uint64_t>(argument) >> 32);
  // If another frame was added meanwhile, the field names that later ticket and has to stay.
  if (addFrameTicket_ == database_->GetCurrentId()) addFrameTicket_ = 0;
  NoteFailure(linkFailure_, result);
  DirFrame* previous = GetDirFrame(before);
  DirFrame* added = GetDirFrame(after);
  if (!previous || !added) return names_.goneResult;
  // A frame whose first write failed is written again by the next save and linked then.
  if (added->GetPosition() == 0) {
    pendingLinks_.emplace_back(before, after);
    return result < 0 ? result : 0;
  }
  previous->SetNextFramePosition(added->GetPosition());
  const int saved = previous->SaveToFile(0);
  NoteFailure(linkFailure_, saved);
  return result < 0 ? result : saved;
}

// Both ends of an open link count, because LinkPendingFrames needs both frames in memory;
// ReleaseIdleObjects keeps them for that reason.
CONTAINER_INDEX_TEMPLATE
bool CONTAINER_INDEX::IsPendingLink(int32_t number) const {
  return std::any_of(pendingLinks_.begin(), pendingLinks_.end(),
                     [number](const auto& link) { return link.first == number || link.second == number; });
}

// Makes up for links that could not be made when their frame was added. A link whose new frame
// still has no position waits for the next save, one with a missing frame is noted as a failure
// and given up, the others are entered and saved one after another. Returns the last ticket, or 0.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::LinkPendingFrames(int& failure) {
  int last = 0;
  for (auto link = pendingLinks_.begin(); link != pendingLinks_.end();) {
    DirFrame* previous = GetDirFrame(link->first);
    DirFrame* added = GetDirFrame(link->second);
    if (previous && added && added->GetPosition() == 0) {
      ++link;
      continue;
    }
    if (!previous || !added) {
      NoteFailure(failure, names_.goneResult);
    } else {
      previous->SetNextFramePosition(added->GetPosition());
      ChainSave(previous->SaveToFile(last), last, failure);
    }
    link = pendingLinks_.erase(link);
  }
  return last;
}

CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::DirFrameWritten(int32_t frameNumber, int64_t position) {
  dirFramePositions_[frameNumber] = position;
}

// Keeps the pointer and reads the slice when the update is applied, so the entry gets the values
// of that moment and a repeated update does no harm. The slice has to stay in place until then.
CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::QueueDirUpdate(int32_t directoryIndex, Info* info) {
  updateQueue_.push_back({directoryIndex, info});
}

// Writes queued updates into the frames that are in memory and starts loads for the others, whose
// updates stay queued. When loads were started, UpdateLoadStep calls it again behind them. Returns
// the ticket to wait for, or `wait` unchanged.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::ApplyDirUpdates(int wait) {
  bool loading = false;
  for (auto update = updateQueue_.begin(); update != updateQueue_.end();) {
    const int32_t number = update->directoryIndex >> kDirIndexShift;
    DirFrame* frame = GetDirFrame(number);
    if (frame && frame->IsInitialised()) {
      frame->UpdateEntry(update->directoryIndex & kDirEntryMask, *update->info);
      update = updateQueue_.erase(update);
      continue;
    }
    int load = 0;
    if (frame && frame->IsStored()) {
      // A load already under way is joined rather than repeated, so several updates of one frame
      // share it.
      load = frame->GetLoadTicket() != 0 ? database_->CreateCommand(wait, frame->GetLoadTicket(), {}, &kNoArgument)
                                         : frame->LoadFromFile(wait);
    } else if (!frame) {
      const auto position = dirFramePositions_.find(number);
      if (position != dirFramePositions_.end()) {
        statistics_.DirFramesUpdate.fetch_add(1, std::memory_order_relaxed);
        std::unique_ptr<DirFrame> made = Self().DirFrameAt(position->second);
        frame = made.get();
        dirFrames_[number] = std::move(made);
        load = frame->LoadFromFile(wait);
      }
    }
    // A load that could not start does not disturb the wait chain; its update stays queued for the
    // next pass.
    if (load > 0) {
      wait = load;
      loading = true;
    }
    ++update;
  }
  if (!loading) return wait;
  const int id = database_->CreateCommand(wait, 0, Step(TPIndexStep::UpdateLoadDone), &kNoArgument);
  dirUpdateTicket_ = id > 0 ? id : 0;
  return id > 0 ? id : wait;
}

CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::UpdateLoadStep(int result) {
  if (dirUpdateTicket_ == database_->GetCurrentId()) dirUpdateTicket_ = 0;
  // After a failed load the pass is not repeated at once, which could go on without end. The
  // updates stay queued for the next save or release.
  if (result < 0) return result;
  return ApplyDirUpdates(0);
}

// --- Saving.

CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::SaveContainers(int wait) {
  if (!loaded_) return wait;
  // The busy containers are first gathered under their file order key and then saved in the order
  // of that list, each save waiting for the one before.
  TPCachedDataObjectSaveList saves;
  for (auto& [channel, list] : channels_) {
    for (auto& [begin, info] : list.Slices) {
      Container* container = Index::ContainerOf(info);
      if (container && container->IsBusy()) saves.emplace(container->GetFileOrderKey(), container);
    }
  }
  int last = wait;
  int failure = 0;
  for (const auto& [key, container] : saves) ChainSave(container->Save(last), last, failure);
  // Waits for a running update load too, so that SaveUpdatesStep finds those frames in memory.
  return QueueSaveStep(last, dirUpdateTicket_, TPIndexStep::SaveUpdates, failure);
}

// The steps run later and on their own, so the first failure travels in the ticket's argument from
// one to the next.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::QueueSaveStep(int wait1, int wait2, TPIndexStep step, int failure) {
  const int64_t carried = failure;
  return database_->CreateCommand(wait1, wait2, Step(step), &carried);
}

// The argument comes from earlier steps and therefore goes first: argument -3 with result -7 gives
// -3, argument 0 gives -7.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::FirstFailure(int result, int64_t argument) {
  int failure = 0;
  NoteFailure(failure, argument);
  NoteFailure(failure, result);
  return failure;
}

// The updates have to be in their frames before SaveFramesStep writes these, or the file would
// keep the old entries. It goes on after a failure, which is only passed along.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::SaveUpdatesStep(int result, int64_t argument) {
  const int updated = ApplyDirUpdates(0);
  return QueueSaveStep(updated > 0 ? updated : 0, 0, TPIndexStep::SaveFrames, FirstFailure(result, argument));
}

// Queues the save of the frames held in memory and then waits for the last add ticket as well, so
// that SaveEndStep sees the outcome of its link.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::SaveFramesStep(int result, int64_t argument) {
  int failure = FirstFailure(result, argument);
  int last = 0;
  for (const auto& [number, frame] : dirFrames_) ChainSave(frame->SaveToFile(last), last, failure);
  return QueueSaveStep(last, addFrameTicket_, TPIndexStep::SaveEnd, failure);
}

CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::SaveEndStep(int result, int64_t argument) {
  int failure = FirstFailure(result, argument);
  NoteFailure(failure, linkFailure_);
  // Cleared once taken over, so a failed link is reported by one save and not by all that follow.
  linkFailure_ = 0;
  const int linked = LinkPendingFrames(failure);
  // The header is left alone after a failure. A new directory thus gets its first position entered
  // only when its frames were written, and a later save can still do it.
  if (failure < 0) return failure;
  const auto first = dirFramePositions_.find(0);
  if (Self().FirstDirPosition() == 0 && first != dirFramePositions_.end()) {
    Self().SetFirstDirPosition(first->second);
    Self().SetDirCount(std::max(Self().DirCount(), 1));
  }
  return linked;
}

// --- Releasing.

CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::DeleteContainer(Info& info, List& list) {
  // Needs a slice that has a container, since the count goes down regardless. The slice itself
  // stays, and ContainerFor makes a container again on the next use.
  statistics_.ContainersDelete.fetch_add(1, std::memory_order_relaxed);
  Container*& container = Index::ContainerOf(info);
  // Without this CachedWriteContainer would hand out the deleted container.
  if (list.WriteCacheContainer == container) list.WriteCacheContainer = nullptr;
  Self().CountContainer(-1);
  delete container;
  container = nullptr;
}

CONTAINER_INDEX_TEMPLATE
bool CONTAINER_INDEX::HasDirWork() const {
  if (!pendingLinks_.empty()) return true;
  return std::any_of(dirFrames_.begin(), dirFrames_.end(),
                     [](const auto& entry) { return entry.second->IsModified() || entry.second->IsHeaderDirty(); });
}

// Unloads and deletes containers no longer in use, writes open directory changes and then drops
// the frames nobody needs. Returns the ticket of the save, 0 when nothing was written, or a
// negative result.
CONTAINER_INDEX_TEMPLATE
int CONTAINER_INDEX::ReleaseIdleObjects() {
  if (!loaded_) return 0;
  for (auto& [channel, list] : channels_) {
    for (auto& [begin, info] : list.Slices) {
      Container* container = Index::ContainerOf(info);
      if (!container) continue;
      if (database_->UnloadAfterUse && !container->IsBusy()) container->Unload();
      if (Index::IsIdle(*container)) DeleteContainer(info, list);
    }
  }
  // A read-only file takes no writes: a directory frame written there would fail for good.
  const Common::TPFileStream* stream = Self().DirStream();
  int saved = 0;
  if (stream && !stream->ReadOnly()) {
    // While an update load is pending its own step will apply the queue, so no second pass is
    // started.
    if (dirUpdateTicket_ == 0) ApplyDirUpdates(0);
    if (HasDirWork()) saved = SaveFramesStep(0, 0);
  }
  for (auto entry = dirFrames_.begin(); entry != dirFrames_.end();) {
    const auto& [number, frame] = *entry;
    // The current frame takes the next entries and the frames of an open link are looked up by
    // number, so these stay. So does a frame with unwritten changes or a running load or store; a
    // later call can drop it.
    const bool releasable = !frame->IsModified() && !frame->IsHeaderDirty() && addFrameTicket_ == 0 &&
                            number != currentDirFrame_ && frame->GetLoadTicket() == 0 &&
                            frame->GetStoreTicket() == 0 && !IsPendingLink(number);
    if (!releasable) {
      ++entry;
      continue;
    }
    statistics_.DirFramesDelete.fetch_add(1, std::memory_order_relaxed);
    entry = dirFrames_.erase(entry);
  }
  return saved;
}

// Asks each container to unload without testing whether it is busy or idle. The container objects
// and slices stay, so pointers to them and the write caches remain valid.
CONTAINER_INDEX_TEMPLATE
void CONTAINER_INDEX::UnloadAllContainers() {
  for (auto& [channel, list] : channels_) {
    for (auto& [begin, info] : list.Slices) {
      if (Container* container = Index::ContainerOf(info)) container->UnloadFromMemory(false);
    }
  }
}

#undef CONTAINER_INDEX_TEMPLATE
#undef CONTAINER_INDEX

// The member bodies are in this source file, so other units can link only against the
// instantiations named here; a further manager type needs its own line.
template class TPContainerIndex<TPValueFrameManager, SPValueContainerInfo, TPChannelValueContainer, TPFrameDirFrame>;
template class TPContainerIndex<TPMeanValueFrameManager, SPMeanValueContainerInfo, TPChannelMeanValueContainer,
                                TPMeanFrameDirFrame>;

}  // namespace HDB
