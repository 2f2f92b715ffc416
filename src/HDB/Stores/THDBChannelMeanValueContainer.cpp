/*
 * Keeps the mean records of one channel for one interval length and time range, spread over frames
 * of limited capacity. A value enters through AddValue, finds or opens the record of its interval
 * in AddToInterval, and may go on as the first value of the next interval. Loads and saves run as
 * chains of command steps that wait on one another's tickets; the stored load and save tickets
 * tell the other paths whether the frames may be read again, written or dropped. Values that
 * arrive before the contents are in memory wait in deferred_ and are replayed once the load is
 * done.
 */
#include "HDB/Stores/THDBChannelMeanValueContainer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Stores/THDBFileOrderKey.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueState;
using Common::TPMeanValue;

namespace {

constexpr int64_t kNoArgument = 0;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMinuteNs = 60 * kSecondNs;
constexpr int64_t kMiB = 1 << 20;
constexpr uint32_t kDefaultFrameValues = 180;
constexpr uint32_t kSmallestCapacity = 8;
// Cache budgets above which frames may hold more records, and their limits.
constexpr int64_t kLargeCache = 0xC000000;
// 768 MiB. Above it the room for records may reach 256 MiB instead of 128 MiB.
constexpr int64_t kHugeCache = 0x30000000;
constexpr uint32_t kSmallCacheLimit = 2047;
constexpr uint32_t kManyChannelLimit = 8191;
constexpr uint32_t kLargeCacheLimit = 16383;
constexpr int kManyChannels = 64;
// Bytes reckoned per record and channel when the memory room is divided up.
constexpr int64_t kRecordMemoryShare = 96;
// Carry marks of the values fed into a record from the interval before.
constexpr uint64_t kCarried = TPMeanValue::CarriedMark;
constexpr uint32_t kAllKinds = 31;
// A record's last sample carries in only when its state has no bit from here upward.
constexpr uint64_t kUncleanState = ~uint64_t{0x1FF};

// A code outside the table gives 0. Both callers raise that to 1, because the interval is used as
// a divisor and as a step.
int64_t IntervalOf(uint8_t code) { return code < Client::kTimeBaseCodeCount ? Client::TimeBaseIntervals[code] : 0; }

}  // namespace

// Called from each container's constructor, so the steps are registered before a container can
// queue one. The once flag keeps later containers, also on other threads, from registering them
// again.
void HDBChannelMeanValueContainerStartup() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterCommandStep<&TPChannelMeanValueContainer::DoReadValues>(
        TPCommandStepTag::ChannelMeanValueContainer_DoReadValues);
    RegisterCommandStep<&TPChannelMeanValueContainer::DoSearchPreValues>(
        TPCommandStepTag::ChannelMeanValueContainer_DoSearchPreValues);
    RegisterCommandStep<&TPChannelMeanValueContainer::DoSaveToFile>(
        TPCommandStepTag::ChannelMeanValueContainer_DoSaveToFile);
    RegisterCommandStep<&TPChannelMeanValueContainer::DoSaveToFileDone>(
        TPCommandStepTag::ChannelMeanValueContainer_DoSaveToFileDone);
    RegisterCommandStep<&TPChannelMeanValueContainer::LoadFromFileDone>(
        TPCommandStepTag::ChannelMeanValueContainer_LoadFromFileDone);
    RegisterCommandStep<&TPChannelMeanValueContainer::DoAbortLoadFromFile>(
        TPCommandStepTag::ChannelMeanValueContainer_DoAbortLoadFromFile);
  });
}

// Works out how many records a frame holds: a base per time code, shrunk for the first slices,
// grown with the stream, then capped by file range, cache limit and memory per channel. A floor
// taken midway wins over the later caps, and the file alignment has the last word.
uint32_t TPChannelMeanValueContainer::FrameCapacity(TPHistoricalDataBase* database, uint8_t code, int16_t number,
                                                    int64_t streamBytes) {
  uint32_t base = code < kMeanFrameValueCodes ? HDBMeanFrameValues[code].load(std::memory_order_relaxed)
                                              : kDefaultFrameValues;
  const int64_t interval = std::max<int64_t>(IntervalOf(code), 1);
  const bool multiPart = database->IsMultiPart();
  // The first four slices of a database without parts get smaller frames. With a base of 180 and
  // one-minute intervals, slice 3 gets 180 / 4 = 45 records and slice 0 half of that, 22.
  if (!multiPart && number < 4) {
    if (interval >= kMinuteNs) {
      base /= 4;
    } else if (interval > kSecondNs) {
      base /= 2;
    }
    if (number == 0) base /= 2;
  }
  // Taken before the growth and the caps below, so these cannot push the capacity under a quarter
  // of the present base or under 8. A base of 22 gives max(5, 8) = 8.
  const uint32_t lowest = std::max(base / 4, kSmallestCapacity);
  if (interval <= kSecondNs) {
    // Growth follows the square root of the stream's size in MiB: a 100 MiB stream makes frames 10
    // times larger, while one below 4 MiB leaves them as they are. The product is formed in 64
    // bits and cut to the 32-bit range.
    const int64_t mebibytes = std::max<int64_t>(1, streamBytes / kMiB);
    const auto factor = static_cast<uint64_t>(std::trunc(std::sqrt(static_cast<double>(mebibytes))));
    base = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} * factor, UINT32_MAX));
  }
  if (multiPart && !database->OnePartFiles.load(std::memory_order_relaxed)) {
    const int64_t span = database->FileTimeRange.load(std::memory_order_relaxed);
    // At most an eighth of the file's time range goes into one frame: a day of one-second
    // intervals allows 86400 / 8 = 10800 records. 128 bits keep eight long intervals from
    // overflowing. A span of 0 gives 0, and the floor then decides.
    const __int128 share = static_cast<__int128>(std::max<int64_t>(span, 0)) / (__int128{8} * interval);
    if (share < base) base = static_cast<uint32_t>(share);
  }
  // The part of the cache that is left after the value cache's share.
  const auto budget = static_cast<int64_t>(
      std::trunc((1.0 - static_cast<double>(HDBValueCacheShare)) * HDBCacheSize.load(std::memory_order_relaxed)));
  // At least 1, because the count is a divisor below.
  const int channels = std::max(database->GetWriteChannelCount(false), 1);
  const uint32_t limit = budget < kLargeCache ? kSmallCacheLimit
                         : channels > kManyChannels ? kManyChannelLimit
                                                    : kLargeCacheLimit;
  base = std::min(base, limit);
  // A quarter of the budget, shared by the write channels. A 400 MiB budget gives 100 MiB of room;
  // with 1000 channels that is 104857600 / 96000 = 1092 records each.
  const uint64_t room = static_cast<uint64_t>(std::min<int64_t>(budget / 4, budget > kHugeCache ? 256 * kMiB : 128 * kMiB));
  const uint64_t fitting = std::min<uint64_t>(room / static_cast<uint64_t>(kRecordMemoryShare * channels), base);
  const auto capacity = static_cast<uint32_t>(std::max<uint64_t>(lowest, fitting));
  // The whole frame, header included, is aligned, and the record count is then taken back from the
  // aligned size. The result can therefore differ from the capacity asked for, and a partial
  // record at the end is not counted.
  const uint32_t aligned = TPHistoricalDataBase::AlignFileSize(
      database, capacity * TPMeanValueFrame::kRecordSize + kFrameHeaderSize);
  return (aligned - kFrameHeaderSize) / TPMeanValueFrame::kRecordSize;
}

TPChannelMeanValueContainer::TPChannelMeanValueContainer(TPHistoricalDataBase* database, TPMeanContainerOwner* owner,
                                                         Common::TPFileStream* stream, uint8_t timeBaseCode,
                                                         uint8_t secondClass, int16_t number, int64_t channelId,
                                                         SPMeanValueContainerInfo* info, int64_t endBound,
                                                         uint8_t statisticsSlot)
    : TPCachedDataObject(database, TPCacheSide::Mean),
      owner_(owner),
      stream_(stream),
      info_(info),
      channelId_(channelId),
      code_(timeBaseCode),
      interval_(std::max<int64_t>(IntervalOf(timeBaseCode), 1)),
      secondClass_(secondClass),
      statisticsSlot_(statisticsSlot > 1 ? 1 : statisticsSlot),
      begin_(info->Begin),
      end_(info->End),
      lastChangeTime_(database->LastTimerTime.load(std::memory_order_acquire)),
      firstChangeTime_(lastChangeTime_.load()),
      lastReadTime_(lastChangeTime_.load()) {
  // Must come before anything that could queue a command step of this container.
  HDBChannelMeanValueContainerStartup();
  capacity_ = FrameCapacity(database, timeBaseCode, number, stream ? stream->Size() : 0);
  // A slice that was never stored has nothing to load, so its empty contents count as present from
  // the start. Its end is set to what one frame can cover.
  if (!info->Stored) {
    contentsPresent_ = true;
    if ((HDBDebugFlags.load(std::memory_order_relaxed) & kDebugKeepMeanEnd) == 0) {
      // In 128 bits: long intervals times the capacity pass the end of time.
      __int128 end = static_cast<__int128>(begin_) + static_cast<__int128>(capacity_) * interval_;
      // The bound is exclusive like the computed end, so 1 is taken off after the smaller is
      // chosen. With begin 0, capacity 100 and interval 10 the end is 999; a bound of 500 makes it
      // 499.
      if (endBound != 0) end = std::min<__int128>(end, endBound);
      end = std::min<__int128>(end - 1, INT64_MAX);
      // The end is only ever moved later here, and info_ gets the same value so that both stay
      // equal.
      if (end > end_) {
        end_ = static_cast<int64_t>(end);
        info_->End = end_;
      }
    }
  }
  HDBMeanMemory.fetch_add(kObjectBytes);
  HDBMeanContainerCount.fetch_add(1);
  // Comes last, when the range, the capacity and the global counts are already in place.
  Register();
}

TPChannelMeanValueContainer::~TPChannelMeanValueContainer() {
  // No step of the container runs on once it starts to go.
  LeaveDataBase();
  TPHistoricalDataBase* const database = DataBase();
  // Saves still counted as pending are given back.
  if (GetSaveTicket() != 0) database->PendingContainerSaves.fetch_sub(1);
  // A container can hold two counted saves, one current and one following, and each is given back
  // by itself.
  if (GetNextSaveTicket() != 0) database->PendingContainerSaves.fetch_sub(1);
  // Forced, because an unforced unload refuses a changed container. It leaves the deferred values
  // alone, so they are released and reported separately afterwards.
  UnloadFromMemory(true);
  ReleaseDeferred();
  HDBMeanMemory.fetch_sub(kObjectBytes);
  HDBMeanContainerCount.fetch_sub(1);
}

// The time of the database's last timer tick, not the system clock, so changes between two ticks
// carry the same time.
int64_t TPChannelMeanValueContainer::Clock() const {
  return DataBase()->LastTimerTime.load(std::memory_order_acquire);
}

// The constructor limits the slot to 0 or 1, which keeps this index within two entries.
SPMeanStatistics& TPChannelMeanValueContainer::GetStatistics() { return DataBase()->MeanStatistics[statisticsSlot_]; }

int32_t TPChannelMeanValueContainer::GetFileVersion() { return owner_->GetFileVersion(); }

// Keeps two running totals: the record bytes, which AddValue checks against kRecordLimit, and the
// other memory. GetMemorySize adds them up.
void TPChannelMeanValueContainer::ChangeMemory(int64_t recordBytes, int64_t memoryBytes) {
  recordBytes_.fetch_add(recordBytes, std::memory_order_relaxed);
  memorySize_.fetch_add(memoryBytes, std::memory_order_relaxed);
}

// --- Adding values.

bool TPChannelMeanValueContainer::AddValue(TPValue* value) {
  SPMeanStatistics& statistics = GetStatistics();
  statistics.ValuesOffered.fetch_add(1, std::memory_order_relaxed);
  const int64_t time = value->timeNs;
  // With an open end a later time is accepted too, and AddToInterval then moves the end along. A
  // time before begin_ is refused in either case.
  const bool inRange = time >= begin_ && (info_->OpenEnd || time <= end_);
  // The order matters: AddToInterval has side effects, so it runs only for a value that passed the
  // range and size checks.
  if (!inRange || GetRecordBytes() > kRecordLimit || !AddToInterval(value)) {
    statistics.ValuesRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // An offline value ends the growth of the slice, so later values beyond its end are refused.
  if ((value->state & TPValueState::Offline) != 0) ClearOpenEnd(false);
  // Stored before MarkChanged, which copies it as the first change time when the container was
  // unchanged until now.
  lastChangeTime_.store(Clock(), std::memory_order_relaxed);
  MarkChanged();
  return true;
}

void TPChannelMeanValueContainer::MarkChanged() {
  // Looked at first: the exchange is a locked instruction, and nearly every value finds the mark set.
  if (changed_.load(std::memory_order_relaxed) || changed_.exchange(true, std::memory_order_relaxed)) return;
  // Reached only by the call that turned the mark on, so the first change time stays put until a
  // save clears the mark.
  firstChangeTime_.store(lastChangeTime_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Starts a load if one is needed but does not wait for it. On return the contents may still be
// absent, and the caller has to check again.
void TPChannelMeanValueContainer::EnsureLoaded() {
  if (GetLoadTicket() != 0) return;
  if (info_->Stored) {
    LoadFromFile(HDB_ORDERED_LOAD_ID);
  } else {
    contentsPresent_ = true;
  }
}

// Also used for carried and replayed values, which skip AddValue's checks. True means that the
// value was deferred, opened a record or changed one; false means that it left no trace in the
// means.
bool TPChannelMeanValueContainer::AddToInterval(TPValue* value) {
  if (!HasContents()) EnsureLoaded();
  const int64_t time = value->timeNs;
  // The end grows to the last nanosecond of the value's interval: with interval 10 and time 25 it
  // becomes 20 + 10 - 1 = 29. The directory entry has to follow, since it describes the range.
  if (time > end_) {
    end_ = static_cast<int64_t>(std::min<__int128>(
        static_cast<__int128>(FloorToMultiple(time, interval_)) + interval_ - 1, INT64_MAX));
    info_->End = end_;
    QueueDirEntryUpdate();
  }
  // The value counts as accepted although no record has it yet. The list holds its own reference,
  // released by ReplayDeferred after the load or by ReleaseDeferred when the container goes.
  if (!HasContents()) {
    GetStatistics().ValuesDeferred.fetch_add(1, std::memory_order_relaxed);
    if (!deferred_) deferred_ = std::make_unique<Common::TPValueList>();
    deferred_->push_back(TPValue::Share(value));
    return true;
  }
  // The record of the interval: the last one while the time lies in it, else by start.
  TPMeanValueList::iterator position = records_.end();
  if (!records_.empty()) {
    const auto last = std::prev(records_.end());
    // In 128 bits, because the difference of two distant 64-bit times can overflow. Values mostly
    // in time order hit this record without a map search.
    const __int128 offset = static_cast<__int128>(time) - last->first;
    if (offset >= 0 && offset < interval_) position = last;
  }
  int64_t start = position != records_.end() ? position->first : FloorToMultiple(time, interval_);
  if (position == records_.end()) position = records_.find(start);
  bool created = false;
  bool incomplete = false;
  if (position == records_.end()) {
    // A new frame is opened when there is none or the current one has no slot left. At the frame
    // number limit the value is refused.
    if ((!currentFrame_ || currentFrame_->IsFull()) && !NewFrame()) return false;
    TPMeanValue* record = currentFrame_->AddMeanValue(TPUTCTime{start});
    if (!record) return false;
    position = records_.find(start);
    // AddMeanValue must have entered this very record in records_ under its start. An older record
    // with the same start, or none at all, makes the value fail here.
    if (position == records_.end() || position->second != record) return false;
    created = true;
    // A first value later than the interval's start leaves a gap before it. The value in force at
    // the start is copied to the start to fill the gap; without a usable one the interval is
    // marked incomplete.
    if (time != start) {
      TPValue* previous = GetPreviousValue(position, start);
      if (previous && (previous->state & TPValueState::Intermittent) == 0) {
        TPValue* carried = TPValue::NewCopy(*previous, start, previous->state | kCarried);
        if (carried && record->Add(carried, 1, kAllKinds)) currentFrame_->RecordChanged();
        TPValue::Release(carried);
      } else {
        incomplete = true;
      }
      // GetPreviousValue hands over a reference, which is given back here whether or not the value
      // was used.
      TPValue::Release(previous);
    }
  }
  TPMeanValue* record = position->second;
  // The incomplete mark goes on a copy, because the caller still uses its own value and
  // CarryForward passes on the original state. If the copy fails, fed is null and nothing is
  // added.
  TPValue* fed = incomplete ? TPValue::NewCopy(*value, value->timeNs, value->state | TPValueState::Incomplete) : value;
  const bool changed = fed && record->Add(fed, 1, kAllKinds);
  if (fed != value) TPValue::Release(fed);
  if (changed) {
    // The upper bits of the slot hold the frame number. A late value can belong to a record in an
    // earlier frame, so that frame must be told, not simply the current one.
    if (TPMeanValueFrame* frame = FrameByNumber(static_cast<int16_t>(record->slot >> TPMeanValueFrame::kSlotShift))) {
      frame->RecordChanged();
    }
    const bool carries = value->kind == Client::TPValueKind::Sample || value->kind == Client::TPValueKind::Mean;
    // A carried copy lies exactly on its interval's start, so the test on the start keeps it from
    // being carried again. Without it one value would run on through interval after interval.
    if (carries && time != start && DataBase()->GetWriteGroupCount() > 1) CarryForward(*value, start);
  }
  return created || changed;
}

// The value goes on into the next interval as its first value.
void TPChannelMeanValueContainer::CarryForward(const TPValue& value, int64_t start) {
  // The next interval would begin past the end of time, so nothing is carried.
  if (static_cast<__int128>(start) + interval_ > INT64_MAX) return;
  // With interval 60, a value at 75 belongs to start 60 and its copy is placed at 120.
  TPValue* copy = TPValue::NewCopy(value, start + interval_, value.state | kCarried);
  if (!copy) return;
  TPHistoricalDataBase* const database = DataBase();
  // The copy goes to the nearest place that covers its time: this container, then the owner's
  // part, then the database. There the time code decides between the long means and the part
  // means.
  if (copy->timeNs <= end_) {
    AddToInterval(copy);
  } else if (copy->timeNs <= owner_->GetPartEnd()) {
    owner_->AddClassValue(copy);
  } else if (code_ == database->GetMeanFilePrecision()) {
    database->AddToLongMeanValues(copy);
  } else {
    database->AddToPartMeanValues(copy);
  }
  TPValue::Release(copy);
}

// The value a new interval starts with: the latest clean sample of the record before it, else
// the database's latest value before the start unless that one takes no part in means.
TPValue* TPChannelMeanValueContainer::GetPreviousValue(TPMeanValueList::iterator record, int64_t start) {
  TPValue* sample = nullptr;
  if (record != records_.begin()) {
    sample = std::prev(record)->second->GetLatestSample(channelId_);
    // A clean sample settles the matter without asking the database. An unclean one is held back
    // in case the database's value may not be used.
    if (sample && (sample->state & kUncleanState) == 0) return sample;
  }
  TPValue* kept = DataBase()->SearchPreviousValue(channelId_, start);
  if (kept && (kept->state & TPValueState::NoMean) != 0) {
    TPValue::Release(kept);
    return sample;
  }
  // The caller gets one reference to release, so the sample that was passed over is released here.
  TPValue::Release(sample);
  return kept;
}

// Searches by number and not by place in frames_, as stored numbers can have gaps. Null when no
// such frame is in memory.
TPMeanValueFrame* TPChannelMeanValueContainer::FrameByNumber(int16_t number) const {
  for (const auto& frame : frames_) {
    if (frame->GetFrameNumber() == number) return frame.get();
  }
  return nullptr;
}

// The next frame takes the number above every number the container has used.
bool TPChannelMeanValueContainer::NewFrame() {
  // Starts at -1 for a slice with no stored frame 0, so that its first frame gets number 0.
  int highest = info_->FirstFramePosition != 0 ? 0 : -1;
  if (info_->FramePositions && !info_->FramePositions->empty()) {
    highest = std::max<int>(highest, info_->FramePositions->rbegin()->first);
  }
  // Both the recorded positions and the frames in memory count, because a frame may exist in only
  // one of them. With stored frames 0 and 2 and a new frame 3 in memory, the next is 4.
  for (const auto& frame : frames_) highest = std::max<int>(highest, frame->GetFrameNumber());
  if (highest >= TPMeanValueFrame::kMaxFrameNumber) {
    GetStatistics().FrameLimitRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  frames_.push_back(std::make_unique<TPMeanValueFrame>(DataBase(), this, stream_, channelId_, begin_, code_,
                                                       secondClass_, capacity_, static_cast<int16_t>(highest + 1)));
  currentFrame_ = frames_.back().get();
  // The open end lasts only while the slice has a single frame.
  if (frames_.size() >= 2) ClearOpenEnd(false);
  return true;
}

// A start that is already taken keeps its earlier record, and the answer is false.
bool TPChannelMeanValueContainer::InsertMeanValue(TPMeanValue* record) {
  return records_.emplace(record->GetIntervalStart(), record).second;
}

// --- Frame events.

bool TPChannelMeanValueContainer::FrameStored(TPMeanValueFrame* frame) {
  // From here on the slice can be read back from the file, which is what allows LoadFromFile and
  // an unforced unload.
  info_->Stored = true;
  const int16_t number = frame->GetFrameNumber();
  const int64_t position = frame->GetPosition();
  if (number == 0) {
    info_->FirstFramePosition = position;
    if (info_->FramePositions) info_->SetFramePosition(0, position);
    // Frame 0 makes the slice known to the directory. The index returned is kept, as
    // QueueDirEntryUpdate needs it for later changes of the entry.
    info_->DirectoryIndex = owner_->AddDirEntry(channelId_, info_, 0);
    bool listed = info_->DirectoryIndex >= 0;
    // Later frames written before frame 0 (its write failed) follow its entry now.
    if (listed && info_->FramePositions) {
      for (const auto& [later, place] : *info_->FramePositions) {
        // The entry is added before the earlier outcome is looked at, so one failure does not keep
        // the following frames from being listed, yet still makes the answer false.
        if (later > 0 && place != 0) listed = owner_->AddDirEntry(channelId_, info_, later) >= 0 && listed;
      }
    }
    return listed;
  }
  info_->SetFramePosition(number, position);
  // A slice is listed from its frame 0 on.
  if (info_->FirstFramePosition == 0) return true;
  return owner_->AddDirEntry(channelId_, info_, number) >= 0;
}

// A later frame's new place is listed by a fresh directory entry, which the directory applies
// after the earlier one.
void TPChannelMeanValueContainer::FrameMoved(TPMeanValueFrame* frame) {
  const int16_t number = frame->GetFrameNumber();
  const int64_t position = frame->GetPosition();
  if (number == 0) {
    // A position of 0 means that frame 0 was not stored yet, so there is no entry to correct.
    if (info_->FirstFramePosition == 0) return;
    info_->FirstFramePosition = position;
    if (info_->FramePositions) info_->SetFramePosition(0, position);
    QueueDirEntryUpdate();
    return;
  }
  info_->SetFramePosition(number, position);
  owner_->AddDirEntry(channelId_, info_, number);
}

// Works in one direction: once cleared, the open end is not set again here. Passing keep as true
// makes the call do nothing.
void TPChannelMeanValueContainer::ClearOpenEnd(bool keep) {
  if (keep || !info_->OpenEnd) return;
  info_->OpenEnd = false;
  QueueDirEntryUpdate();
}

void TPChannelMeanValueContainer::QueueDirEntryUpdate() {
  // The flag keeps one info_ from being queued twice. A negative index means that the slice has no
  // entry yet; FrameStored adds one when frame 0 is written.
  if (info_->DirUpdateQueued || info_->DirectoryIndex < 0) return;
  info_->DirUpdateQueued = true;
  owner_->QueueDirEntryUpdate(info_);
}

// --- Loading.

// The frames go first (a decoding may still fill the map), then the map.
void TPChannelMeanValueContainer::DestroyFrames() {
  // Dropped first, because it points into frames_ and would dangle once they are gone.
  currentFrame_ = nullptr;
  GuardCall("TPChannelMeanValueContainer::DestroyFrames", [&] {
    while (!frames_.empty()) frames_.pop_back();
  });
  // The map holds plain pointers to records, so it must not outlive the frames with entries still
  // in it.
  records_.clear();
}

// Builds empty frame objects from the recorded positions, without reading the file. LoadFromFile
// then starts the reading of each.
void TPChannelMeanValueContainer::CreateFrames() {
  DestroyFrames();
  if (info_->FirstFramePosition == 0) return;
  std::vector<SPStoredMeanFrame> stored;
  if (info_->FramePositions) {
    for (const auto& [number, position] : *info_->FramePositions) {
      if (number >= 0 && position != 0) stored.push_back({position, true, number});
    }
  } else {
    // Without a position map the slice has just its frame 0.
    stored.push_back({info_->FirstFramePosition, true, 0});
  }
  // Frames are filled one after another, so only the one with the highest number may still have
  // room. It becomes the current frame below.
  if (!stored.empty()) stored.back().Full = false;
  for (const SPStoredMeanFrame& frame : stored) {
    frames_.push_back(std::make_unique<TPMeanValueFrame>(DataBase(), this, stream_, channelId_, begin_, code_, frame));
  }
  for (const auto& frame : frames_) {
    if (frame->IsFull()) continue;
    currentFrame_ = frame.get();
    break;
  }
}

// Answers with a ticket to wait for when a load is running or was started, with the given ticket
// when nothing has to be read, and with a negative code on failure. An ordered request is treated
// as waiting on nothing.
int TPChannelMeanValueContainer::LoadFromFile(int waitTicket) {
  TPHistoricalDataBase* const database = DataBase();
  const bool ordered = waitTicket == HDB_ORDERED_LOAD_ID;
  const int given = ordered ? 0 : waitTicket;
  if (ForgetLostLoad()) return HDBERR_MEAN_LOAD_LOST;
  if (IsLoadCompleted()) return given;
  if (GetLoadTicket() != 0) {
    if (ordered) {
      // Not when the ring's current load is frame 0's own (it would wait for itself).
      const int slot = database->GetOrderedLoadTicketId();
      if (slot != firstLoadTicket_) database->ChangeCommandWaitTicket(firstLoadTicket_, slot);
      return GetLoadTicket();
    }
    // The load is already running, so no second one is started. The new command waits for both the
    // caller's ticket and that load.
    return database->CreateCommand(waitTicket, GetLoadTicket(), {}, &kNoArgument);
  }
  // Checked after the pending load and before the frames are created, since there is nothing in
  // the file to create them from.
  if (!info_->Stored) return HDBERR_MEAN_NEVER_STORED;
  // Contents in memory are not read again: they may hold records not yet written.
  if (HasContents()) return given;
  CreateFrames();
  int last = 0;
  int failed = 0;
  for (const auto& frame : frames_) {
    if (frame->IsLoaded() || !frame->IsStored()) continue;
    // The first frame waits on the caller's ticket and each later one on the frame started before
    // it, so the frames are read in sequence.
    const int ticket = frame->LoadFromFile(last != 0 ? last : given);
    if (ticket > 0) {
      // Kept apart from the done ticket so that an ordered request can move the start of the
      // chain.
      if (last == 0) firstLoadTicket_ = ticket;
      last = ticket;
    } else if (ticket < 0 && failed == 0) {
      // The first failure is remembered while the remaining frames are still started.
      failed = ticket;
    }
  }
  // No read was started: either a frame failed, or none had anything to read and the contents are
  // complete as they are.
  if (last == 0) {
    if (failed < 0) return failed;
    contentsPresent_ = true;
    return given;
  }
  // Hands the failure to LoadFromFileDone, which then fails the whole load even if the last
  // frame's read succeeds.
  const int64_t argument = failed;
  const int id = database->CreateCommand(last, 0, CommandStep<&TPChannelMeanValueContainer::LoadFromFileDone>(this),
                                         &argument, {}, false, false,
                                         CommandStep<&TPChannelMeanValueContainer::DoAbortLoadFromFile>(this));
  loadDoneTicket_.store(id > 0 ? id : 0, std::memory_order_relaxed);
  // Without the done step the load does not count as pending, so the start of the chain is
  // forgotten too.
  if (id <= 0) firstLoadTicket_ = 0;
  return id;
}

// A fatal error drops the load's steps without running them: a step that waited for the load
// would otherwise wait for it again, without end.
bool TPChannelMeanValueContainer::ForgetLostLoad() {
  // True tells the caller to give up with HDBERR_MEAN_LOAD_LOST. In any other state a pending
  // ticket is still honoured.
  if (GetLoadTicket() == 0 || DataBase()->State.load(std::memory_order_acquire) != dsFatalError) return false;
  firstLoadTicket_ = 0;
  loadDoneTicket_.store(0, std::memory_order_relaxed);
  return true;
}

int TPChannelMeanValueContainer::LoadFromFileDone(int result, SPCommandTicket*, int64_t argument) {
  // A failure noted when the load was started takes precedence over the result of the last read.
  const int answer = argument < 0 ? static_cast<int>(argument) : result;
  if (answer < 0) {
    // The contents stay absent and deferred_ keeps its values. With the tickets cleared, the next
    // value can start a new load.
    firstLoadTicket_ = 0;
    loadDoneTicket_.store(0, std::memory_order_relaxed);
    return answer;
  }
  // Must be set before the replay: AddToInterval would otherwise put every value straight back
  // into a deferred list.
  contentsPresent_ = true;
  std::stable_sort(frames_.begin(), frames_.end(),
                   [](const auto& a, const auto& b) { return a->GetFrameNumber() < b->GetFrameNumber(); });
  ReplayDeferred();
  if (!DataBase()->UnloadAfterUse) {
    TPHistoricalDataBase::CheckCache(static_cast<uint32_t>(std::clamp<int64_t>(GetRecordBytes(), 0, UINT32_MAX)), true);
  }
  // Cleared only after the replay and the cache check. Until then the pending ticket makes an
  // unforced unload refuse, so the cache cannot drop what was just loaded.
  firstLoadTicket_ = 0;
  loadDoneTicket_.store(0, std::memory_order_relaxed);
  loadCompleted_ = true;
  return 0;
}

void TPChannelMeanValueContainer::ReplayDeferred() {
  if (!deferred_) return;
  SPMeanStatistics& statistics = GetStatistics();
  // The list is taken out of the member first, so a value that is deferred anew lands in a fresh
  // list and not in the one being walked.
  std::unique_ptr<Common::TPValueList> values = std::move(deferred_);
  for (TPValue* value : *values) {
    statistics.DeferredReplayed.fetch_add(1, std::memory_order_relaxed);
    // One guarded call per value, with the release outside it, so a failing value does not cost
    // the others their turn.
    GuardCall("TPChannelMeanValueContainer::LoadFromFileDone", [&] { AddToInterval(value); });
    TPValue::Release(value);
  }
}

// Deferred values of a container that goes are lost means: counted and reported.
void TPChannelMeanValueContainer::ReleaseDeferred() {
  if (!deferred_) return;
  const auto count = static_cast<uint32_t>(deferred_->size());
  // The extremes make the first value set both ends of the reported range.
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (TPValue* value : *deferred_) {
    first = std::min(first, value->timeNs);
    last = std::max(last, value->timeNs);
    TPValue::Release(value);
  }
  deferred_.reset();
  if (count == 0) return;
  GetStatistics().DeferredDropped.fetch_add(count, std::memory_order_relaxed);
  DataBase()->ReportLostValues(channelId_, first, last, count, "the mean container went while its load was pending",
                               TPLostValueKind::DerivedMeans);
}

// A forced unload of a container that lives on: it stays registered, and tickets of other
// steps (reads, searches) load it again.
int TPChannelMeanValueContainer::DoAbortLoadFromFile(int, SPCommandTicket*, int64_t) {
  // Gives 1 when the load was taken back and 0 when it must go on. Changes or a waiting save rule
  // it out, because both need the contents.
  if (IsModified() || IsSavePending() || GetLoadTicket() == 0) return 0;
  TPHistoricalDataBase* const database = DataBase();
  std::vector<int> tickets{GetLoadTicket()};
  for (const auto& frame : frames_) {
    const int ticket = frame->GetLoadTicket();
    // A frame already read, or one with no read queued, means that the load cannot be taken back
    // as a whole.
    if (frame->IsLoaded() || ticket == 0) return 0;
    // A ticket that is running as a command, a file access or an unpacking is past the point where
    // it can be withdrawn.
    if (ticket == database->GetCurrentId() || ticket == database->GetCurrentIOId() ||
        ticket == database->GetCurrentUnpackId()) {
      return 0;
    }
    tickets.push_back(ticket);
  }
  // The done step and all frame reads are withdrawn in one call. If that is refused, neither the
  // tickets nor the frames have been touched.
  if (!database->AbortCommandsNotStarted(tickets.data(), tickets.size())) return 0;
  for (const auto& frame : frames_) frame->AbortLoadFromFile();
  firstLoadTicket_ = 0;
  loadDoneTicket_.store(0, std::memory_order_relaxed);
  // Forced, and after the tickets are cleared, so that the container is left as one not loaded and
  // a later request starts afresh.
  UnloadFromMemory(true);
  return 1;
}

// --- Saving.

int TPChannelMeanValueContainer::SaveToFile(int waitTicket) {
  // An unchanged container with a load under way still gets a save, because the replay after the
  // load can change records.
  if (!IsModified() && GetLoadTicket() == 0) return waitTicket;
  TPHistoricalDataBase* const database = DataBase();
  GetStatistics().SaveRequests.fetch_add(1, std::memory_order_relaxed);
  // A save that has not begun will also write the present changes, so the request just waits for
  // it. Of three quick requests the first becomes the current save, the second the following one,
  // and the third joins the second.
  if (GetNextSaveTicket() != 0) return database->CreateCommand(waitTicket, GetNextSaveTicket(), {}, &kNoArgument);
  const auto queue = [&](int wait2, std::atomic<int>& slot) {
    // Counted before the command exists and taken back if it cannot be created. Otherwise the step
    // that ends the save gives the count back.
    database->PendingContainerSaves.fetch_add(1);
    const int id = database->CreateCommand(waitTicket, wait2, CommandStep<&TPChannelMeanValueContainer::DoSaveToFile>(this),
                                           &kNoArgument);
    if (id > 0) {
      slot.store(id, std::memory_order_relaxed);
    } else {
      database->PendingContainerSaves.fetch_sub(1);
    }
    return id;
  };
  if (GetSaveTicket() != 0) return queue(GetSaveTicket(), nextSaveTicket_);
  // A save during a load takes the current slot and runs after the load, when the records are
  // there to be written.
  if (GetLoadTicket() != 0) return queue(GetLoadTicket(), saveTicket_);
  if (waitTicket != 0) return queue(0, saveTicket_);
  // With nothing to wait for the save runs in this call, but it is counted like a queued one
  // because its end subtracts 1.
  database->PendingContainerSaves.fetch_add(1);
  return DoSaveToFile(0, nullptr, 0);
}

// The argument carries the first failure of the save so far (0 none).
int TPChannelMeanValueContainer::DoSaveToFile(int result, SPCommandTicket*, int64_t argument) {
  TPHistoricalDataBase* const database = DataBase();
  int failure = argument < 0 ? static_cast<int>(argument) : (result < 0 ? result : 0);
  // Comes before the test for a pending load, which would otherwise queue this step behind a load
  // that will not finish.
  if (ForgetLostLoad()) return DoSaveToFileDone(HDBERR_MEAN_LOAD_LOST, nullptr, 0);
  // A load may have begun since the save was queued. The step queues itself again behind it and
  // takes its first failure along.
  if (GetLoadTicket() != 0) {
    const int64_t carried = failure;
    const int id = database->CreateCommand(GetLoadTicket(), 0,
                                           CommandStep<&TPChannelMeanValueContainer::DoSaveToFile>(this), &carried);
    if (id > 0) {
      saveTicket_.store(id, std::memory_order_relaxed);
      return id;
    }
    return DoSaveToFileDone(failure < 0 ? failure : id, nullptr, 0);
  }
  // A save entered while another is writing does no work of its own: it passes its slot to the
  // following save and gives its count back.
  if (saveRunning_) {
    saveTicket_.store(GetNextSaveTicket(), std::memory_order_relaxed);
    nextSaveTicket_.store(0, std::memory_order_relaxed);
    database->PendingContainerSaves.fetch_sub(1);
    return failure;
  }
  saveRunning_ = true;
  GetStatistics().SavesRun.fetch_add(1, std::memory_order_relaxed);
  // The frame writes chain from no wait: a failure is carried, never waited on.
  int last = 0;
  GuardCall("TPChannelMeanValueContainer::DoSaveToFile", [&] {
    for (size_t i = 0; i < frames_.size(); ++i) {
      TPMeanValueFrame* frame = frames_[i].get();
      // A frame with a changed header is written even if its records are unchanged, while frames
      // without records are passed over.
      if (!frame->HasRecords() || frame->GetCount() == 0 || !(frame->IsModified() || frame->IsHeaderDirty())) continue;
      // Each write waits on the one before, so the last ticket stands for them all.
      const int ticket = frame->SaveToFile(last);
      if (ticket > 0) {
        last = ticket;
      } else if (ticket < 0 && failure == 0) {
        failure = ticket;
      }
    }
  });
  // Cleared when the writes are queued, not when they finish. A value that arrives meanwhile sets
  // the mark again and so calls for another save.
  changed_ = false;
  saveRunning_ = false;
  if (last != 0) {
    const int64_t carried = failure;
    const int id = database->CreateCommand(
        last, 0, CommandStep<&TPChannelMeanValueContainer::DoSaveToFileDone>(this), &carried);
    if (id > 0) {
      // The writes in flight keep the container busy, also when the save ran at once.
      saveTicket_.store(id, std::memory_order_relaxed);
      return id;
    }
    // The step that should end the save could not be queued, so the save is ended below with an
    // error, which marks the container changed again.
    if (failure == 0) failure = id < 0 ? id : HDBERR_FRAME_WRITE;
  }
  return DoSaveToFileDone(failure, nullptr, 0);
}

int TPChannelMeanValueContainer::DoSaveToFileDone(int result, SPCommandTicket*, int64_t argument) {
  const int answer = argument < 0 ? static_cast<int>(argument) : result;
  // The following save moves up to be the current one. This also frees the second slot for a new
  // request.
  saveTicket_.store(GetNextSaveTicket(), std::memory_order_relaxed);
  nextSaveTicket_.store(0, std::memory_order_relaxed);
  TPHistoricalDataBase* const database = DataBase();
  database->PendingContainerSaves.fetch_sub(1);
  // What a failed save carried is written again by the next one.
  if (answer < 0) MarkChanged();
  // Asked after the tickets have moved up, so a following save still makes the container busy and
  // keeps its contents in memory.
  if (database->UnloadAfterUse && !IsGrowing() && !HasPendingReads() && !IsBusy()) UnloadFromMemory(false);
  return answer;
}

// --- Unloading.

bool TPChannelMeanValueContainer::UnloadFromMemory(bool force) {
  if (!force) {
    // Each condition means that memory holds something the file lacks or that work on the frames
    // is outstanding. A slice never stored could not be loaded again.
    if (IsModified() || IsSavePending() || GetLoadTicket() != 0 || !info_->Stored) return false;
    // Frame writes in flight keep the save ticket until they are done; frame loads are asked
    // without the frames' locks (a cache pass holds the command lock here).
    for (const auto& frame : frames_) {
      if (frame->IsLoadPending()) return false;
    }
  }
  DestroyFrames();
  // Both marks go back so that the next use loads the contents again, or starts empty if the slice
  // was never stored.
  contentsPresent_ = false;
  loadCompleted_ = false;
  return true;
}

// --- The cache's questions.

int64_t TPChannelMeanValueContainer::GetLastAccessTime() {
  // A change counts as an access too, so a container that is written but not read does not look
  // idle.
  return std::max(lastReadTime_.load(std::memory_order_relaxed), lastChangeTime_.load(std::memory_order_relaxed));
}

int64_t TPChannelMeanValueContainer::GetLastChangeTime() { return lastChangeTime_.load(std::memory_order_relaxed); }

int64_t TPChannelMeanValueContainer::GetFirstChangeTime() { return firstChangeTime_.load(std::memory_order_relaxed); }

bool TPChannelMeanValueContainer::IsNotLoaded() {
  // A new slice counts as loaded, since its contents are present without a load. A pending load
  // counts as not loaded even when the contents are already there, as during the replay.
  return (!IsLoadCompleted() && !HasContents()) || GetLoadTicket() != 0;
}

bool TPChannelMeanValueContainer::IsModified() { return changed_.load(std::memory_order_relaxed); }

bool TPChannelMeanValueContainer::IsSavePending() { return GetSaveTicket() != 0 || GetNextSaveTicket() != 0; }

bool TPChannelMeanValueContainer::HasPendingReads() { return pendingReads_.load(std::memory_order_relaxed) != 0; }

// An open end means that values after the present end may still come.
bool TPChannelMeanValueContainer::IsGrowing() { return info_->OpenEnd; }

// Includes a container that is not loaded, so the unload after a save skips one that has nothing
// in memory.
bool TPChannelMeanValueContainer::IsBusy() { return IsModified() || IsNotLoaded() || IsSavePending(); }

int TPChannelMeanValueContainer::GetMemorySize() {
  // The sum is formed in 64 bits and limited to what an int can hold, and it is never reported
  // below 0.
  return static_cast<int>(std::clamp<int64_t>(GetRecordBytes() + memorySize_.load(std::memory_order_relaxed), 0, INT_MAX));
}

int64_t TPChannelMeanValueContainer::GetFileOrderKey() {
  // Without a current frame, as after an unload, the key is built from the stream and position 0.
  const int64_t position = currentFrame_ ? currentFrame_->GetPosition() : 0;
  return FileOrderKey(stream_, position);
}

// The cache's unload is the unforced one, so it can be refused and the answer must be looked at.
bool TPChannelMeanValueContainer::Unload() { return UnloadFromMemory(false); }

int TPChannelMeanValueContainer::Save(int waitTicket) { return SaveToFile(waitTicket); }

}  // namespace HDB
