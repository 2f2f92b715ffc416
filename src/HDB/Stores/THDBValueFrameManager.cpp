/*
 * Fits the generic container index to value frames: it reads and writes the start and length of
 * the directory chain in the part's header and makes the directory frames and containers. The
 * write path is its own: GetWriteContainer tries the cached slice first, then
 * GetOrCreateWriteContainer joins a slice or inserts a new one. No write container is handed out
 * before the index is loaded.
 */
#include "HDB/Stores/THDBValueFrameManager.h"

#include <climits>
#include <mutex>

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBHeaderFrame.h"

namespace HDB {

using Client::TPValue;

namespace {

// Slots per write channel of a new directory frame: a multi-part database's one-file parts,
// its parts with mean minima and maxima, its other parts, a single file.
constexpr int64_t kOneFilePartSlots = 12;
constexpr int64_t kMinMaxPartSlots = 24;
constexpr int64_t kPartSlots = 6;
constexpr int64_t kSingleFileSlots = 6;

constexpr SPIndexNames kNames{"Value directory", "without a channel or with a negative frame number",
                              HDBERR_DIR_FRAME_FULL, HDBERR_DIR_FRAME_GONE};

// Stays at INT64_MAX, where adding 1 would be signed overflow.
int64_t PlusOne(int64_t time) { return time == INT64_MAX ? time : time + 1; }

}  // namespace

void HDBValueFrameManagerStartup() {
  static std::once_flag registered;
  // Each index constructed comes through here, so the flag keeps the step from being registered
  // twice.
  std::call_once(registered,
                 [] { TPValueFrameManager::Steps::Register(TPCommandStepTag::ValueFrameManager_LoadDirDone); });
}

TPValueFrameManager::TPValueFrameManager(TPHistoricalDataBase* database, TPPartServices* part)
    : TPContainerIndex(database, database->IndexStatistics, kNames, nullptr), part_(part) {
  HDBValueFrameManagerStartup();
}

// Runs while part_ still exists, which hooks such as CountContainer need.
TPValueFrameManager::~TPValueFrameManager() { DestroyIndex(); }

TPHeaderFrame* TPValueFrameManager::Header() const { return part_->GetHeader(); }

int64_t TPValueFrameManager::FirstDirPosition() { return Header()->Fields().FirstValueDirPosition; }

int32_t TPValueFrameManager::DirCount() { return Header()->Fields().ValueDirCount; }

void TPValueFrameManager::SetDirCount(int32_t count) { Header()->SetValueDirCount(count); }

void TPValueFrameManager::SetFirstDirPosition(int64_t position) { Header()->SetFirstValueDirPosition(position); }

std::unique_ptr<TPFrameDirFrame> TPValueFrameManager::NewDirFrame(int16_t number) {
  return std::make_unique<TPFrameDirFrame>(database_, this, part_->GetIndexStream(), GetDirFrameCapacity(), number);
}

std::unique_ptr<TPFrameDirFrame> TPValueFrameManager::DirFrameAt(int64_t position) {
  return std::make_unique<TPFrameDirFrame>(database_, this, part_->GetIndexStream(), position);
}

// Frame numbers and channels key the maps.
bool TPValueFrameManager::IsEntryDamaged(const SPFrameDirEntry& entry) {
  return entry.FrameNumber < 0 || entry.ChannelId == 0;
}

bool TPValueFrameManager::IsIdle(TPChannelValueContainer& container) {
  // One pending read, load ticket or save is enough to make the container count as busy.
  return !container.IsLoaded() && !container.IsInMemory() && !container.IsModified() &&
         !container.HasPendingReads() && container.GetLoadTicket() == 0 && !container.IsSavePending();
}

int32_t TPValueFrameManager::GetDirFrameCapacity() {
  // The order decides: with OnePartFiles set, 12 slots apply even when minima and maxima are
  // stored too.
  const int64_t partSlots = database_->OnePartFiles            ? kOneFilePartSlots
                            : database_->StoreMeanMinMaxValues ? kMinMaxPartSlots
                                                               : kPartSlots;
  return DirFrameCapacity(database_, kSingleFileSlots, partSlots, DirCount());
}

// --- Finding containers.

TPChannelValueContainer* TPValueFrameManager::MakeContainer(int64_t channelId, SPValueContainerInfo& info, int64_t,
                                                            int16_t) {
  // The container keeps the address of the entry, so the entry must not move while the container
  // lives. Storing the pointer in the entry is left to the caller.
  auto* container = new TPChannelValueContainer(database_, part_, part_->GetValueStream(), channelId, &info);
  CountContainer(1);
  return container;
}

TPChannelValueContainer* TPValueFrameManager::GetWriteContainer(int64_t channelId, const TPValue* value) {
  // The value is read only after this check, so it must not be null once the index is loaded.
  if (!IsLoaded()) return nullptr;
  if (TPChannelValueContainer* cached = CachedWriteContainer(channelId, value->timeNs)) return cached;
  return GetOrCreateWriteContainer(channelId, value->timeNs);
}

TPChannelValueContainer* TPValueFrameManager::GetOrCreateWriteContainer(int64_t channelId, int64_t time) {
  bool made = false;
  SPValueContainerList& list = ChannelList(channelId, made);
  CacheList(channelId, &list);
  TPSlice candidate;
  if (TPChannelValueContainer* joined = JoinSlice(channelId, list, time, candidate)) return joined;
  // A value shortly behind a closed slice continues it without a gap; one further behind, or
  // before the channel's first slice, starts a slice at its own time.
  int64_t begin = time;
  if (candidate != list.Slices.end()) {
    // 128 bits, because the difference of two far-apart int64 times can overflow. With End at 10
    // s, a value at 11.5 s begins its slice at 10 s + 1 ns; one at 12 s is exactly 2 s behind and
    // begins at 12 s. End + 1 cannot overflow, since time is greater than End here.
    const __int128 behind = static_cast<__int128>(time) - candidate->second.End;
    if (behind > 0 && behind < kContiguousNs) begin = candidate->second.End + 1;
  }
  const auto [slice, inserted] = InsertSlice(list, begin, made);
  SPValueContainerInfo& info = slice->second;
  if (inserted) {
    // The range starts out as begin to begin + 1, even when the value's own time lies later
    // because the slice continues an earlier one.
    info.End = PlusOne(begin);
    info.Container = MakeContainer(channelId, info, 0, 0);
  }
  // Only slices read from a damaged directory meet an existing begin.
  TPChannelValueContainer* container = inserted ? info.Container : ContainerFor(channelId, info, TPUse::Write);
  // Lets CachedWriteContainer answer for the channel's next value without another slice search.
  SetWriteCache(list, slice);
  return container;
}

}  // namespace HDB
