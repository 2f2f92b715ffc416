#include "HDB/Stores/THDBValueFrameManager.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>

#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"

namespace HDB {

using Client::TPValue;

namespace {

constexpr size_t kChannelBuckets = 100;
constexpr int64_t kNoArgument = 0;
constexpr int64_t kMaxCapacitySlots = 32768;
// Slots per write channel of a new directory frame: a multi-part database's one-file parts,
// its parts with mean minima and maxima, its other parts, a single file; and the channels
// assumed without a write group.
constexpr int64_t kOneFilePartSlots = 12;
constexpr int64_t kMinMaxPartSlots = 24;
constexpr int64_t kPartSlots = 6;
constexpr int64_t kSingleFileSlots = 6;
constexpr int64_t kDefaultPartChannels = 50;
constexpr int64_t kDefaultSingleFileChannels = 10;

int64_t PlusOne(int64_t time) { return time == INT64_MAX ? time : time + 1; }

int64_t PackFrames(int32_t before, int32_t after) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(before)) << 32) |
                              static_cast<uint32_t>(after));
}

}  // namespace

void HDBValueFrameManagerStartup() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterCommandStep<&TPValueFrameManager::LoadDirDone>(TPCommandStepTag::ValueFrameManager_LoadDirDone);
    RegisterCommandStep<&TPValueFrameManager::SaveDirFrames>(TPCommandStepTag::ValueFrameManager_SaveDirFrames);
    RegisterCommandStep<&TPValueFrameManager::SaveDirFramesDone>(TPCommandStepTag::ValueFrameManager_SaveDirFramesDone);
    RegisterCommandStep<&TPValueFrameManager::SaveDirDone>(TPCommandStepTag::ValueFrameManager_SaveDirDone);
    RegisterCommandStep<&TPValueFrameManager::AddFrameDone>(TPCommandStepTag::ValueFrameManager_AddFrameDone);
    RegisterCommandStep<&TPValueFrameManager::FrameUpdateLoadDone>(
        TPCommandStepTag::ValueFrameManager_FrameUpdateLoadDone);
  });
}

TPValueFrameManager::TPValueFrameManager(TPHistoricalDataBase* database, TPPartServices* part)
    : database_(database), part_(part), channels_(kChannelBuckets) {
  HDBValueFrameManagerStartup();
  HDBObjectMemory.fetch_add(kIndexCharge);
}

TPValueFrameManager::~TPValueFrameManager() {
  // No step of the index runs on into what goes below.
  database_->AbortObjectCommands(this);
  SPValueIndexStatistics& statistics = database_->IndexStatistics;
  int64_t charge = kIndexCharge;
  for (auto& [channel, list] : channels_) {
    charge += kChannelCharge + kSliceCharge * static_cast<int64_t>(std::max<size_t>(list.Slices.size(), 1) - 1);
    for (auto& [begin, info] : list.Slices) {
      if (!info.Container) continue;
      statistics.ContainersDestruct.fetch_add(1, std::memory_order_relaxed);
      part_->AddValueContainerCount(-1);
      delete info.Container;
      info.Container = nullptr;
    }
  }
  channels_.clear();
  for (auto& [number, frame] : dirFrames_) {
    const bool incomplete = frame->IsModified() || frame->IsHeaderDirty() || frame->GetLoadTicket() != 0 ||
                            frame->GetStoreTicket() != 0;
    (incomplete ? statistics.DirFramesIncomplete : statistics.DirFramesDestruct).fetch_add(1, std::memory_order_relaxed);
  }
  dirFrames_.clear();
  if (!updateQueue_.empty()) {
    statistics.DroppedDirUpdates.fetch_add(static_cast<uint32_t>(updateQueue_.size()), std::memory_order_relaxed);
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Value index: %u directory entry updates dropped",
              static_cast<unsigned>(updateQueue_.size()));
  }
  HDBObjectMemory.fetch_sub(charge);
}

TPHeaderFrame* TPValueFrameManager::Header() const { return part_->GetHeader(); }

int64_t TPValueFrameManager::Clock() const { return database_->LastTimerTime.load(std::memory_order_acquire); }

TPFrameDirFrame* TPValueFrameManager::GetDirFrame(int32_t number) const {
  const auto found = dirFrames_.find(number);
  return found == dirFrames_.end() ? nullptr : found->second.get();
}

std::vector<int32_t> TPValueFrameManager::GetDirFrameNumbers() const {
  std::vector<int32_t> numbers;
  for (const auto& [number, frame] : dirFrames_) numbers.push_back(number);
  return numbers;
}

const SPValueContainerList* TPValueFrameManager::GetSlices(int64_t channelId) const {
  const auto found = channels_.find(channelId);
  return found == channels_.end() ? nullptr : &found->second;
}

int64_t TPValueFrameManager::GetChannelId(int n) const {
  if (n < 0 || n >= GetChannelCount()) return 0;
  return std::next(channels_.begin(), n)->first;
}

void TPValueFrameManager::NoteFailure(int result) {
  if (result < 0 && saveFailure_ == 0) saveFailure_ = result;
}

// --- Opening.

int TPValueFrameManager::LoadFromFile(int wait) {
  const int64_t first = Header()->Fields().FirstValueDirPosition;
  if (first != 0) {
    database_->IndexStatistics.DirFramesExists.fetch_add(1, std::memory_order_relaxed);
    visitedPositions_.assign(1, first);
    return LoadChainFrame(0, first, wait);
  }
  database_->IndexStatistics.DirFramesNew.fetch_add(1, std::memory_order_relaxed);
  dirFrames_[0] = std::make_unique<TPFrameDirFrame>(database_, this, part_->GetIndexStream(), GetDirFrameCapacity(), 0);
  currentDirFrame_ = 0;
  loaded_ = true;
  return wait;
}

int TPValueFrameManager::LoadChainFrame(int32_t number, int64_t position, int wait) {
  // The place is known here, on the database thread, before the frame is decoded.
  dirFramePositions_[number] = position;
  auto frame = std::make_unique<TPFrameDirFrame>(database_, this, part_->GetIndexStream(), position);
  TPFrameDirFrame* loading = frame.get();
  dirFrames_[number] = std::move(frame);
  loadingDirFrame_ = number;
  const int load = loading->LoadFromFile(wait);
  if (load < 0) return load;
  return database_->CreateCommand(load, 0, CommandStep<&TPValueFrameManager::LoadDirDone>(this), &kNoArgument);
}

int TPValueFrameManager::ChainBroken(const char* why, int32_t number, int64_t position) {
  const Common::TPFileStream* stream = part_->GetIndexStream();
  char text[512];
  std::snprintf(text, sizeof text, "Value directory of %s broken at frame %d (position %lld): %s",
                stream ? stream->FileName().c_str() : "", static_cast<int>(number), static_cast<long long>(position),
                why);
  database_->FatalFileError(text);
  return HDBERR_FRAME_DECODE;
}

int TPValueFrameManager::LoadDirDone(int result, SPCommandTicket*, int64_t) {
  if (result < 0) return result;
  const int32_t number = loadingDirFrame_;
  TPFrameDirFrame* frame = GetDirFrame(number);
  const int64_t position = dirFramePositions_[number];
  if (!frame || !frame->IsDecoded()) return ChainBroken("the frame was not read", number, position);
  const SPFrameHeader header = frame->GetHeader();
  if (header.FrameNumber != number) return ChainBroken("the frame has another number", number, position);
  RebuildFromDirFrame(number);
  const int64_t next = header.NextFrame;
  if (next == 0) {
    currentDirFrame_ = number;
    loaded_ = true;
    const int32_t counted = Header()->Fields().ValueDirCount;
    if (counted != number + 1) {
      LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0,
                "Value directory count %d of %s corrected to %d, the frames of its chain", static_cast<int>(counted),
                part_->GetIndexStream() ? part_->GetIndexStream()->FileName().c_str() : "",
                static_cast<int>(number + 1));
      Header()->SetValueDirCount(number + 1);
    }
    return 0;
  }
  if (number + 1 >= kMaxDirFrames) return ChainBroken("the chain has too many frames", number, position);
  const Common::TPFileStream* stream = part_->GetIndexStream();
  const bool outside = next < kFileSignatureSize || !stream || next >= stream->Size();
  const bool visited = std::find(visitedPositions_.begin(), visitedPositions_.end(), next) != visitedPositions_.end();
  if (outside || visited) return ChainBroken("the next frame lies outside the file or was read before", number, position);
  visitedPositions_.push_back(next);
  database_->IndexStatistics.DirFramesExists.fetch_add(1, std::memory_order_relaxed);
  database_->IndexStatistics.DirFramesDelete.fetch_add(1, std::memory_order_relaxed);
  dirFrames_.erase(number);
  return LoadChainFrame(number + 1, next, 0);
}

bool TPValueFrameManager::RebuildFromDirFrame(int32_t number) {
  const TPFrameDirFrame* frame = GetDirFrame(number);
  if (!frame) return false;
  int skipped = 0;
  for (int i = 0; i < frame->GetCount(); ++i) {
    const SPFrameDirEntry& entry = *frame->GetEntry(i);
    // Frame numbers and channels key the maps: entries that cannot be keyed are left out.
    if (entry.FrameNumber < 0 || entry.ChannelId == 0) {
      ++skipped;
      continue;
    }
    RebuildEntry(entry, static_cast<int32_t>((number << kDirIndexShift) | i));
  }
  if (skipped > 0) {
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0,
              "Value directory frame %d: %d entries without a channel or with a negative frame number left out",
              static_cast<int>(number), skipped);
  }
  return true;
}

void TPValueFrameManager::RebuildEntry(const SPFrameDirEntry& entry, int32_t directoryIndex) {
  bool made = false;
  SPValueContainerList& list = ChannelList(entry.ChannelId, made);
  const auto [slice, inserted] = list.Slices.try_emplace(entry.Begin);
  SPValueContainerInfo& info = slice->second;
  if (inserted) {
    if (!made) HDBObjectMemory.fetch_add(kSliceCharge);
    info.Begin = entry.Begin;
    info.End = entry.End;
    info.DirectoryIndex = directoryIndex;
    info.Stored = true;
    list.WriteCacheContainer = nullptr;
  }
  if (entry.FrameNumber == 0) {
    info.FirstFramePosition = entry.Position;
    info.OpenEnd = (entry.OpenEnd & 1) != 0;
    if (info.FramePositions) info.SetFramePosition(0, entry.Position);
  } else {
    info.SetFramePosition(entry.FrameNumber, entry.Position);
  }
}

SPValueContainerList& TPValueFrameManager::ChannelList(int64_t channelId, bool& made) {
  const auto [list, inserted] = channels_.try_emplace(channelId);
  made = inserted;
  if (inserted) HDBObjectMemory.fetch_add(kChannelCharge);
  return list->second;
}

int32_t TPValueFrameManager::GetDirFrameCapacity() {
  int64_t slots = database_->GetWriteChannelCount(false);
  if (database_->IsMultiPart()) {
    const int64_t perChannel = database_->OnePartFiles            ? kOneFilePartSlots
                               : database_->StoreMeanMinMaxValues ? kMinMaxPartSlots
                                                                  : kPartSlots;
    slots = (slots != 0 ? slots : kDefaultPartChannels) * perChannel;
  } else {
    slots = (slots != 0 ? slots : kDefaultSingleFileChannels) * kSingleFileSlots;
  }
  const int32_t frames = Header()->Fields().ValueDirCount;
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
  const uint32_t bytes = static_cast<uint32_t>(slots * TPFrameDirFrame::kEntrySize + kFrameHeaderSize);
  return static_cast<int32_t>((TPHistoricalDataBase::AlignFileSize(database_, bytes) - kFrameHeaderSize) /
                              TPFrameDirFrame::kEntrySize);
}

// --- Finding containers.

TPChannelValueContainer* TPValueFrameManager::NewContainer(int64_t channelId, SPValueContainerInfo& info) {
  info.Container = new TPChannelValueContainer(database_, part_, part_->GetValueStream(), channelId, &info);
  part_->AddValueContainerCount(1);
  return info.Container;
}

TPChannelValueContainer* TPValueFrameManager::ContainerOf(int64_t channelId, SPValueContainerInfo& info, TPUse use) {
  SPValueIndexStatistics& statistics = database_->IndexStatistics;
  const bool exists = info.Container != nullptr;
  if (!exists) NewContainer(channelId, info);
  switch (use) {
    case TPUse::Write:
      (exists ? statistics.WriteExists : statistics.WriteCreate).fetch_add(1, std::memory_order_relaxed);
      break;
    case TPUse::Read:
      (exists ? statistics.ReadExists : statistics.ReadCreate).fetch_add(1, std::memory_order_relaxed);
      break;
    case TPUse::Search:
      (exists ? statistics.SearchExists : statistics.SearchCreate).fetch_add(1, std::memory_order_relaxed);
      break;
  }
  return info.Container;
}

void TPValueFrameManager::SetWriteCache(SPValueContainerList& list, TPSlice slice) {
  list.WriteCacheContainer = slice->second.Container;
  const auto next = std::next(slice);
  list.WriteCacheEnd = next != list.Slices.end() ? next->first : part_->GetEnd();
}

TPChannelValueContainer* TPValueFrameManager::GetWriteContainer(int64_t channelId, const TPValue* value) {
  if (!loaded_) return nullptr;
  const int64_t time = value->timeNs;
  if (channelId != cachedChannel_ || !cachedList_) {
    const auto found = channels_.find(channelId);
    if (found == channels_.end()) {
      cachedChannel_ = 0;
      cachedList_ = nullptr;
      return GetOrCreateWriteContainer(channelId, time);
    }
    cachedChannel_ = channelId;
    cachedList_ = &found->second;
  }
  TPChannelValueContainer* cached = cachedList_->WriteCacheContainer;
  if (cached && time < cachedList_->WriteCacheEnd && time >= cached->GetSliceBegin() &&
      (cached->IsGrowing() || time <= cached->GetSliceEnd())) {
    return cached;
  }
  return GetOrCreateWriteContainer(channelId, time);
}

TPChannelValueContainer* TPValueFrameManager::GetOrCreateWriteContainer(int64_t channelId, int64_t time) {
  bool made = false;
  SPValueContainerList& list = ChannelList(channelId, made);
  cachedChannel_ = channelId;
  cachedList_ = &list;
  int64_t begin = time;
  if (!list.Slices.empty()) {
    auto slice = list.Slices.upper_bound(time);
    if (slice != list.Slices.begin()) --slice;
    SPValueContainerInfo& found = slice->second;
    if (found.Begin <= time && (time <= found.End || found.OpenEnd)) {
      TPChannelValueContainer* container = ContainerOf(channelId, found, TPUse::Write);
      SetWriteCache(list, slice);
      return container;
    }
    // A value shortly behind a closed slice continues it without a gap; one further behind,
    // or before the channel's first slice, starts a slice at its own time.
    const __int128 behind = static_cast<__int128>(time) - found.End;
    if (behind > 0 && behind < kContiguousNs) begin = found.End + 1;
  }
  const auto [slice, inserted] = list.Slices.try_emplace(begin);
  SPValueContainerInfo& info = slice->second;
  if (!inserted) {
    // Only slices read from a damaged directory overlap like this.
    TPChannelValueContainer* container = ContainerOf(channelId, info, TPUse::Write);
    SetWriteCache(list, slice);
    return container;
  }
  if (!made) HDBObjectMemory.fetch_add(kSliceCharge);
  info.Begin = begin;
  info.End = PlusOne(begin);
  info.OpenEnd = true;
  database_->IndexStatistics.WriteNew.fetch_add(1, std::memory_order_relaxed);
  TPChannelValueContainer* container = NewContainer(channelId, info);
  SetWriteCache(list, slice);
  return container;
}

TPValueFrameManager::TPSlice TPValueFrameManager::FindReadSlice(SPValueContainerList& list, int64_t time) {
  auto slice = list.Slices.lower_bound(time);
  if (slice != list.Slices.begin()) --slice;
  if (slice != list.Slices.end() && slice->second.End < time) ++slice;
  return slice;
}

TPChannelValueContainer* TPValueFrameManager::GetReadContainer(int64_t channelId, int64_t time) {
  if (!loaded_) return nullptr;
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return nullptr;
  const TPSlice slice = FindReadSlice(found->second, time);
  if (slice == found->second.Slices.end() || time > slice->second.End) return nullptr;
  return ContainerOf(channelId, slice->second, TPUse::Read);
}

bool TPValueFrameManager::IsTimeCovered(int64_t channelId, int64_t time) {
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return false;
  const TPSlice slice = FindReadSlice(found->second, time);
  return slice != found->second.Slices.end() && time <= slice->second.End;
}

TPChannelValueContainer* TPValueFrameManager::GetSearchContainer(int64_t channelId, int64_t time) {
  if (!loaded_) return nullptr;
  const auto found = channels_.find(channelId);
  if (found == channels_.end()) return nullptr;
  auto slice = found->second.Slices.upper_bound(time);
  if (slice == found->second.Slices.begin()) return nullptr;
  --slice;
  return ContainerOf(channelId, slice->second, TPUse::Search);
}

// --- The frame directory.

int32_t TPValueFrameManager::NextDirFrameNumber() const {
  int32_t next = Header()->Fields().ValueDirCount;
  if (!dirFramePositions_.empty()) next = std::max(next, dirFramePositions_.rbegin()->first + 1);
  if (!dirFrames_.empty()) next = std::max(next, dirFrames_.rbegin()->first + 1);
  return next;
}

int TPValueFrameManager::AddFrame(int64_t channelId, SPValueContainerInfo* info, int16_t frameNumber) {
  if (!loaded_) return -1;
  TPFrameDirFrame* current = GetDirFrame(currentDirFrame_);
  if (!current) return -1;
  if (current->GetCount() >= current->GetCapacity()) {
    const int32_t number = NextDirFrameNumber();
    if (number >= kMaxDirFrames) {
      if (!dirLimitLogged_) {
        dirLimitLogged_ = true;
        LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Value directory of %s is full: it has %d frames",
                  part_->GetIndexStream() ? part_->GetIndexStream()->FileName().c_str() : "",
                  static_cast<int>(kMaxDirFrames));
      }
      return HDBERR_DIR_FRAME_FULL;
    }
    database_->IndexStatistics.DirFramesNew.fetch_add(1, std::memory_order_relaxed);
    const int32_t before = currentDirFrame_;
    auto frame = std::make_unique<TPFrameDirFrame>(database_, this, part_->GetIndexStream(), GetDirFrameCapacity(),
                                                   static_cast<int16_t>(number));
    current = frame.get();
    dirFrames_[number] = std::move(frame);
    currentDirFrame_ = number;
    Header()->SetValueDirCount(number + 1);
    const int saved = current->SaveToFile(0);
    NoteFailure(saved);
    const int64_t argument = PackFrames(before, number);
    const int id = database_->CreateCommand(saved > 0 ? saved : 0, addFrameTicket_,
                                            CommandStep<&TPValueFrameManager::AddFrameDone>(this), &argument);
    addFrameTicket_ = id > 0 ? id : 0;
  }
  const int index = current->AddEntry(*info, frameNumber, channelId);
  return index < 0 ? index : index | (currentDirFrame_ << kDirIndexShift);
}

int TPValueFrameManager::AddFrameDone(int result, SPCommandTicket*, int64_t argument) {
  NoteFailure(result);
  const auto before = static_cast<int32_t>(static_cast<uint64_t>(argument) >> 32);
  const auto after = static_cast<int32_t>(static_cast<uint32_t>(argument));
  if (addFrameTicket_ == database_->GetCurrentId()) addFrameTicket_ = 0;
  TPFrameDirFrame* previous = GetDirFrame(before);
  TPFrameDirFrame* added = GetDirFrame(after);
  if (!previous || !added) return HDBERR_DIR_FRAME_GONE;
  // A frame whose first write was refused is linked once a later save has placed it.
  if (added->GetPosition() == 0) {
    pendingLinks_.emplace_back(before, after);
    return 0;
  }
  previous->SetNextFramePosition(added->GetPosition());
  const int saved = previous->SaveToFile(0);
  NoteFailure(saved);
  return saved > 0 ? saved : 0;
}

bool TPValueFrameManager::IsPendingLink(int32_t number) const {
  return std::any_of(pendingLinks_.begin(), pendingLinks_.end(),
                     [number](const auto& link) { return link.first == number || link.second == number; });
}

int TPValueFrameManager::LinkPendingFrames() {
  int last = 0;
  for (auto link = pendingLinks_.begin(); link != pendingLinks_.end();) {
    TPFrameDirFrame* previous = GetDirFrame(link->first);
    TPFrameDirFrame* added = GetDirFrame(link->second);
    if (previous && added && added->GetPosition() == 0) {
      ++link;
      continue;
    }
    if (!previous || !added) {
      NoteFailure(HDBERR_DIR_FRAME_GONE);
    } else {
      previous->SetNextFramePosition(added->GetPosition());
      const int saved = previous->SaveToFile(last);
      if (saved > 0) last = saved;
      NoteFailure(saved);
    }
    link = pendingLinks_.erase(link);
  }
  return last;
}

void TPValueFrameManager::DirFrameWritten(int32_t frameNumber, int64_t position) {
  dirFramePositions_[frameNumber] = position;
}

void TPValueFrameManager::QueueDirUpdate(int directoryIndex, SPValueContainerInfo* info) {
  updateQueue_.push_back({directoryIndex, info});
}

int TPValueFrameManager::ApplyDirUpdates(int wait) {
  bool loading = false;
  for (auto update = updateQueue_.begin(); update != updateQueue_.end();) {
    const int32_t number = update->directoryIndex >> kDirIndexShift;
    TPFrameDirFrame* frame = GetDirFrame(number);
    if (frame && frame->IsInitialised()) {
      frame->UpdateEntry(update->directoryIndex & kDirEntryMask, *update->info);
      update = updateQueue_.erase(update);
      continue;
    }
    int load = 0;
    if (frame && frame->IsStored()) {
      load = frame->GetLoadTicket() != 0 ? database_->CreateCommand(wait, frame->GetLoadTicket(), {}, &kNoArgument)
                                         : frame->LoadFromFile(wait);
    } else if (!frame) {
      const auto position = dirFramePositions_.find(number);
      if (position != dirFramePositions_.end()) {
        database_->IndexStatistics.DirFramesUpdate.fetch_add(1, std::memory_order_relaxed);
        auto made = std::make_unique<TPFrameDirFrame>(database_, this, part_->GetIndexStream(), position->second);
        frame = made.get();
        dirFrames_[number] = std::move(made);
        load = frame->LoadFromFile(wait);
      }
    }
    if (load > 0) {
      wait = load;
      loading = true;
    }
    ++update;
  }
  if (!loading) return wait;
  const int id = database_->CreateCommand(wait, 0, CommandStep<&TPValueFrameManager::FrameUpdateLoadDone>(this),
                                          &kNoArgument);
  dirUpdateTicket_ = id > 0 ? id : 0;
  return id > 0 ? id : wait;
}

int TPValueFrameManager::FrameUpdateLoadDone(int result, SPCommandTicket*, int64_t) {
  if (dirUpdateTicket_ == database_->GetCurrentId()) dirUpdateTicket_ = 0;
  if (result < 0) return result;
  return ApplyDirUpdates(0);
}

// --- Saving.

int TPValueFrameManager::SaveToFile(int wait) {
  if (!loaded_) return wait;
  TPCachedDataObjectSaveList saves;
  for (auto& [channel, list] : channels_) {
    for (auto& [begin, info] : list.Slices) {
      if (info.Container && info.Container->IsBusy()) saves.emplace(info.Container->GetFileOrderKey(), info.Container);
    }
  }
  int last = wait;
  for (const auto& [key, container] : saves) {
    const int saved = container->Save(last);
    if (saved > 0) {
      last = saved;
    } else {
      NoteFailure(saved);
    }
  }
  return database_->CreateCommand(last, dirUpdateTicket_, CommandStep<&TPValueFrameManager::SaveDirFrames>(this),
                                  &kNoArgument);
}

int TPValueFrameManager::SaveDirFrames(int result, SPCommandTicket*, int64_t) {
  NoteFailure(result);
  const int updated = ApplyDirUpdates(0);
  return database_->CreateCommand(updated > 0 ? updated : 0, 0,
                                  CommandStep<&TPValueFrameManager::SaveDirFramesDone>(this), &kNoArgument);
}

int TPValueFrameManager::SaveDirFramesDone(int result, SPCommandTicket*, int64_t) {
  NoteFailure(result);
  int last = 0;
  for (const auto& [number, frame] : dirFrames_) {
    const int saved = frame->SaveToFile(last);
    if (saved > 0) {
      last = saved;
    } else {
      NoteFailure(saved);
    }
  }
  return database_->CreateCommand(last, addFrameTicket_, CommandStep<&TPValueFrameManager::SaveDirDone>(this),
                                  &kNoArgument);
}

int TPValueFrameManager::SaveDirDone(int result, SPCommandTicket*, int64_t) {
  NoteFailure(result);
  const int linked = LinkPendingFrames();
  TPHeaderFrame* header = Header();
  const auto first = dirFramePositions_.find(0);
  if (header->Fields().FirstValueDirPosition == 0 && first != dirFramePositions_.end()) {
    header->SetFirstValueDirPosition(first->second);
    header->SetValueDirCount(std::max(header->Fields().ValueDirCount, 1));
  }
  const int failure = saveFailure_;
  saveFailure_ = 0;
  return failure < 0 ? failure : linked;
}

// --- Releasing.

void TPValueFrameManager::DeleteContainer(SPValueContainerInfo& info, SPValueContainerList& list) {
  database_->IndexStatistics.ContainersDelete.fetch_add(1, std::memory_order_relaxed);
  if (list.WriteCacheContainer == info.Container) list.WriteCacheContainer = nullptr;
  part_->AddValueContainerCount(-1);
  delete info.Container;
  info.Container = nullptr;
}

void TPValueFrameManager::ReleaseIdleObjects() {
  if (!loaded_) return;
  for (auto& [channel, list] : channels_) {
    for (auto& [begin, info] : list.Slices) {
      TPChannelValueContainer* container = info.Container;
      if (!container) continue;
      if (database_->UnloadAfterUse && !container->IsBusy()) container->Unload();
      const bool idle = !container->IsLoaded() && !container->IsInMemory() && !container->IsModified() &&
                        !container->HasPendingReads() && container->GetLoadTicket() == 0 && !container->IsSavePending();
      if (idle) DeleteContainer(info, list);
    }
  }
  if (dirUpdateTicket_ == 0) ApplyDirUpdates(0);
  for (auto entry = dirFrames_.begin(); entry != dirFrames_.end();) {
    const auto& [number, frame] = *entry;
    if (frame->IsModified() || frame->IsHeaderDirty()) {
      frame->SaveToFile(0);
      ++entry;
      continue;
    }
    const bool releasable = addFrameTicket_ == 0 && number != currentDirFrame_ && frame->GetLoadTicket() == 0 &&
                            frame->GetStoreTicket() == 0 && !IsPendingLink(number);
    if (!releasable) {
      ++entry;
      continue;
    }
    database_->IndexStatistics.DirFramesDelete.fetch_add(1, std::memory_order_relaxed);
    entry = dirFrames_.erase(entry);
  }
}

void TPValueFrameManager::UnloadAllContainers() {
  for (auto& [channel, list] : channels_) {
    for (auto& [begin, info] : list.Slices) {
      if (info.Container) info.Container->UnloadFromMemory(false);
    }
  }
}

}  // namespace HDB
