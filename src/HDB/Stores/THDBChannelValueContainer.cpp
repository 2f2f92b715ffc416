/*
 * Keeps the raw values of one channel for one time slice, as a list sorted by time in memory and
 * as numbered frames in the value stream. AddValue puts a value into the list, feeds the part's
 * means and hands it to the current frame; while a load is pending the value waits in a queue that
 * LoadFromFileDone replays. Loads and saves are chains of database commands, one per frame, closed
 * by a final step of the container. The load, save and next-save tickets tell what is under way
 * and decide whether a new request starts work, waits or joins. Unloading is refused while there
 * are changes, pending work or reads to serve, unless it is forced.
 */
#include "HDB/Stores/THDBChannelValueContainer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Time/UTCTimeText.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Stores/THDBValueFrameManager.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;

namespace {

// CreateCommand takes its argument by address, so the value 0 needs an object of its own.
constexpr int64_t kNoArgument = 0;
// An out-of-order value walks forward from the last insert position only when that lies
// further back than this.
constexpr int64_t kInsertWalkNs = 5'000'000;
// Frame sizes for block values: the largest, and the write-channel counts that halve them.
constexpr uint64_t kLargestBlockFrame = 0x200000;
constexpr int kManyChannels = 768;
constexpr int kSomeChannels = 384;
constexpr int kFewChannels = 192;
constexpr double kFrameShareDivisor = 1.5;
// The position part of a file-order key, and its value without a position.
constexpr int kPositionBits = 35;
// All 35 position bits set, so a container without a file position sorts behind the others of its
// stream.
constexpr int64_t kNoPosition = (int64_t{1} << kPositionBits) - 1;
constexpr uintptr_t kStreamBits = 28;

// Stays at INT64_MAX, where adding one would overflow; AddValue uses it to ask about the time just
// after the slice.
int64_t PlusOne(int64_t time) { return time == INT64_MAX ? time : time + 1; }

}  // namespace

void HDBChannelValueContainerStartup() {
  // Each constructor call comes through here, and the flag lets one of them do the registering.
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterCommandStep<&TPChannelValueContainer::DoReadValues>(TPCommandStepTag::ChannelValueContainer_DoReadValues);
    RegisterCommandStep<&TPChannelValueContainer::DoSearchPreValues>(
        TPCommandStepTag::ChannelValueContainer_DoSearchPreValues);
    RegisterCommandStep<&TPChannelValueContainer::DoSaveToFile>(TPCommandStepTag::ChannelValueContainer_DoSaveToFile);
    RegisterCommandStep<&TPChannelValueContainer::DoSaveToFileDone>(
        TPCommandStepTag::ChannelValueContainer_DoSaveToFileDone);
    RegisterCommandStep<&TPChannelValueContainer::LoadFromFileDone>(
        TPCommandStepTag::ChannelValueContainer_LoadFromFileDone);
    RegisterCommandStep<&TPChannelValueContainer::DoAbortLoadFromFile>(
        TPCommandStepTag::ChannelValueContainer_DoAbortLoadFromFile);
    RegisterCommandStep<&TPChannelValueContainer::DoCountValues>(TPCommandStepTag::ChannelValueContainer_DoCountValues);
  });
}

TPChannelValueContainer::TPChannelValueContainer(TPHistoricalDataBase* database, TPPartServices* part,
                                                 Common::TPFileStream* valueStream, int64_t channelId,
                                                 SPValueContainerInfo* info)
    : TPCachedDataObject(database, TPCacheSide::Value),
      part_(part),
      valueStream_(valueStream),
      channelId_(channelId),
      info_(info),
      readPosition_(values_.end()),
      insertPosition_(values_.end()),
      sliceBegin_(info->Begin),
      sliceEnd_(info->End),
      lastReadTime_(database->LastTimerTime.load(std::memory_order_acquire)),
      lastChangeTime_(lastReadTime_.load()),
      firstChangeTime_(lastReadTime_.load()) {
  HDBChannelValueContainerStartup();
  // A slice with nothing in the file has nothing to load and takes values at once. A stored slice
  // must be read first, and until then AddValue queues.
  inMemory_ = !info->Stored;
  HDBValueMemory.fetch_add(kObjectBytes);
  HDBValueContainerCount.fetch_add(1);
  Register();
}

TPChannelValueContainer::~TPChannelValueContainer() {
  // No step of the container runs on once it starts to go, nor a decoding of one of its
  // frames, which fills its values.
  LeaveDataBase();
  for (const auto& frame : frames_) frame->EndCommands();
  // Forced, because a container with changes or a pending save would refuse. It gives back the
  // bytes of the values and frames; the object's own kObjectBytes are taken off separately below.
  UnloadFromMemory(true);
  ReleaseQueuedValues();
  HDBValueMemory.fetch_sub(kObjectBytes);
  HDBValueContainerCount.fetch_sub(1);
}

int64_t TPChannelValueContainer::Clock() const { return DataBase()->LastTimerTime.load(std::memory_order_acquire); }

TPValueFrameManager* TPChannelValueContainer::Index() const { return part_->GetValueIndex(); }

// A spare value for TPValueEntry reads: GetValue may fill and return it or return another one.
// InsertValue has to release both when they differ.
TPValue* TPChannelValueContainer::NewScratch() const {
  return TPValue::NewFloat(channelId_, TPUTCTime::ZeroTime(), Client::TPValueState::ScalarPayload,
                           Client::TPValueKind::Sample, 0.0f);
}

// --- Adding values.

// Types that no value record holds.
bool TPChannelValueContainer::RefusesType(TPValueType type) const {
  const int code = static_cast<int>(type);
  // Works on the plain type codes. The range includes ClassificationCounter and stops before
  // NoMeanNone.
  return code == static_cast<int>(TPValueType::DeviceBlock) || code == 9 ||
         (code >= static_cast<int>(TPValueType::ClassificationCounter) && code < static_cast<int>(TPValueType::NoMeanNone)) ||
         code == UINT8_MAX;
}

// `last` is the inclusive end of what the value covers: a block starting at 100 with a duration of
// 50 ends at 149. Other values cover just their own time and count as one sample.
uint32_t TPChannelValueContainer::SamplesOf(const TPValue& value, int64_t& last) {
  last = value.timeNs;
  if (value.type == TPValueType::BlockTime) {
    last = value.timeNs + value.GetBlockDuration() - 1;
    return value.GetBlockSampleCount();
  }
  if (value.type == TPValueType::BlockBool) {
    last = value.timeNs + value.GetBoolBlockDuration() - 1;
    return value.GetBoolBlockSampleCount();
  }
  return 1;
}

// True means the container has dealt with the caller's reference: it went to the queue or a frame,
// or was released here because the value changed nothing. On false the reference stays with the
// caller, just as ReplayQueuedValues releases what was not kept.
bool TPChannelValueContainer::AddValue(TPValue* value) {
  TPHistoricalDataBase* const database = DataBase();
  database->ContainerStatistics.ValuesOffered.fetch_add(1, std::memory_order_relaxed);
  const int64_t time = value->timeNs;
  // Both ends of the slice are inclusive. A time past the end passes only while the slice is open;
  // AddValueToFrame then moves the end.
  if (time < sliceBegin_ || (time > sliceEnd_ && !info_->OpenEnd)) return false;
  if (RefusesType(value->type)) {
    database->ContainerStatistics.ValuesRefused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  lastChangeTime_.store(Clock(), std::memory_order_relaxed);
  if (!IsInMemory()) EnsureLoaded();
  // Asked again because EnsureLoaded can finish at once, for a slice never stored or one with no
  // frame to read. Only a load still under way, or one that did not start, leads into the queue.
  if (!IsInMemory()) {
    // A load is pending: the value waits in the queue; a value at the end of a closed slice
    // feeds the means at once unless a later slice of the channel takes over from there.
    if (!info_->OpenEnd && time == sliceEnd_ && !Index()->IsTimeCovered(channelId_, PlusOne(sliceEnd_))) {
      part_->AddToMeanValues(value);
      endValueFed_ = true;
    }
    QueueValue(value);
    // The value is in no frame yet, but the mark already makes an unforced unload refuse and keeps
    // DoAbortLoadFromFile from dropping the load the value waits for.
    MarkModified();
    return true;
  }
  // Tested before the insert, so the value that crosses the limit is still taken and the next one
  // is refused.
  if (GetValueBytes() > kValueLimit) {
    RefuseAtLimit(value);
    return false;
  }
  SPInsertCounts counts;
  const bool inserted = InsertValue(value, counts);
  ApplyInsertCounts(counts);
  database->ValueMemoryDelta += counts.memory;
  // Nothing changed in the list, so neither the means nor a frame may see the value a second time.
  // The answer is still true, as the value needs no further handling.
  if (!inserted) {
    TPValue::Release(value);
    return true;
  }
  MarkModified();
  part_->AddToMeanValues(value);
  if (AddValueToFrame(value)) return true;
  database->ContainerStatistics.ValuesRefused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void TPChannelValueContainer::RefuseAtLimit(TPValue* value) {
  // Reported once per container; without the flag each further value would write a line.
  if (!limitReported_) {
    limitReported_ = true;
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Value container limit exceeded: %d, %d, %d, %s, %s, %s",
              static_cast<int>(GetValueBytes()), info_->OpenEnd ? 1 : 0, IsSavePending() ? 1 : 0,
              NsToLocalString(sliceBegin_).c_str(), NsToLocalString(sliceEnd_).c_str(), value->GetDebugText().c_str());
  }
  // The channel's next later values go to a new slice.
  if (info_->OpenEnd && currentFrame_) currentFrame_->EndGrowing();
  DataBase()->ContainerStatistics.ValuesRefused.fetch_add(1, std::memory_order_relaxed);
}

void TPChannelValueContainer::EnsureLoaded() {
  // Frames in the list mean that a load has been set up already or that the container is in use,
  // so no second one is started.
  if (!frames_.empty()) return;
  if (info_->Stored) {
    LoadFromFile(HDB_ORDERED_LOAD_ID);
  } else {
    inMemory_ = true;
  }
}

void TPChannelValueContainer::QueueValue(TPValue* value) {
  DataBase()->ContainerStatistics.ValuesQueued.fetch_add(1, std::memory_order_relaxed);
  if (!queued_) queued_ = std::make_unique<Common::TPValueList>();
  queued_->push_back(value);
}

void TPChannelValueContainer::MarkModified() {
  // Looked at first: the exchange is a locked instruction, and nearly every value finds the mark set.
  if (modified_.load(std::memory_order_relaxed) || modified_.exchange(true, std::memory_order_relaxed)) return;
  // Set on the change from unmodified to modified only, so it keeps the time of the oldest change
  // since the mark was last cleared. It copies lastChangeTime_, which AddValue therefore stores
  // first.
  firstChangeTime_.store(lastChangeTime_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Returns the entry itself when `equal` is set, else the entry to insert before. The list must not
// be empty and its last value must not be earlier than `time`; InsertValue appends in those cases
// without calling this. The cheap guesses come first: the last entry, then the place of the
// previous out-of-order insert.
TPChannelValueContainer::TPPosition TPChannelValueContainer::FindInsertPosition(int64_t time, bool& equal) {
  equal = false;
  const TPPosition last = std::prev(values_.end());
  if (last->timeNs == time) {
    equal = true;
    return last;
  }
  TPPosition position = last;
  if (insertPosition_ != values_.end()) {
    if (insertPosition_->timeNs == time) {
      equal = true;
      return insertPosition_;
    }
    // Compared in 128 bits because `time` minus the walk distance could underflow near the lowest
    // time.
    if (static_cast<__int128>(insertPosition_->timeNs) < static_cast<__int128>(time) - kInsertWalkNs) {
      // The walk needs no test for the end, because the last entry is later than `time` here and
      // stops it. With entries at 10, 20, 30 and 100 ms, the last insert at 10 ms and a time of 25
      // ms, it advances to 20 ms and returns the entry at 30 ms to insert before.
      position = insertPosition_;
      while (std::next(position)->timeNs <= time) ++position;
      equal = position->timeNs == time;
      return equal ? position : std::next(position);
    }
  }
  while (position != values_.begin() && position->timeNs > time) --position;
  if (position->timeNs == time) {
    equal = true;
    return position;
  }
  // The backward walk stops at an earlier entry, and the new one goes behind it, or at the first
  // entry when that is later still, and the new one goes in front of it.
  return position->timeNs < time ? std::next(position) : position;
}

// Tells whether the value still has to go to the means and a frame. A new time gives true, as does
// a different value at a known time, which replaces the old one. Sizes are only collected in
// `counts`, so the caller can apply a whole replay with one update per counter.
bool TPChannelValueContainer::InsertValue(TPValue* value, SPInsertCounts& counts) {
  TPPosition position = values_.end();
  bool equal = false;
  const bool appends = values_.empty() || values_.back().timeNs < value->timeNs;
  if (!appends) position = FindInsertPosition(value->timeNs, equal);
  if (equal) {
    TPValue* scratch = NewScratch();
    TPValue* old = position->GetValue(scratch);
    if (!old) {
      TPValue::Release(scratch);
      return false;
    }
    insertPosition_ = position;
    const bool same = TPValue::IsEqual(old, value);
    if (!same) {
      const int before = position->GetMemorySize();
      position->Assign(value);
      // The new payload may be smaller than the old one, so the change can be negative. The
      // entry's fixed bytes were counted when it was made and are left out.
      const int change = position->GetMemorySize() - before;
      counts.valueBytes += change;
      counts.memory += change;
    }
    TPValue::Release(old);
    if (old != scratch) TPValue::Release(scratch);
    // A repeat of the stored value counts as not inserted, except for type NoPayload, which is
    // passed on even when equal.
    return same ? value->type == TPValueType::NoPayload : true;
  }
  const TPPosition entry = values_.emplace(position);
  // Appending leaves the remembered place alone, so a run of late values mixed with current ones
  // keeps its short walk.
  if (!appends) insertPosition_ = entry;
  entry->Assign(value);
  const int extra = entry->GetMemorySize();
  counts.valueBytes += kEntryValueBytes + extra;
  counts.objectBytes += kEntryObjectBytes;
  counts.memory += kEntryValueBytes + kEntryObjectBytes + extra;
  return true;
}

void TPChannelValueContainer::ApplyInsertCounts(const SPInsertCounts& counts) {
  if (counts.valueBytes != 0) valueBytes_.fetch_add(static_cast<uint32_t>(counts.valueBytes), std::memory_order_relaxed);
  if (counts.objectBytes != 0) objectBytes_.fetch_add(counts.objectBytes, std::memory_order_relaxed);
}

bool TPChannelValueContainer::AddValueToFrame(TPValue* value) {
  try {
    // Happens for open slices only, since AddValue turned away later times for closed ones, also
    // before queueing. The directory entry must follow the new end.
    if (value->timeNs > sliceEnd_) {
      sliceEnd_ = value->timeNs;
      info_->End = value->timeNs;
      MarkInfoChanged();
    }
    if (frameSize_ == 0) ComputeFrameSize(value);
    if (!currentFrame_ || currentFrame_->IsFull()) NewFrame();
    // Tested again because NewFrame leaves the old full frame in place when no number is left; the
    // value is then refused.
    return currentFrame_ && !currentFrame_->IsFull() ? currentFrame_->AddValue(value) : false;
  } catch (abi::__forced_unwind&) {
    // This exception carries a thread cancellation. The runtime ends the process if it is
    // swallowed, so it must not reach the general handler below.
    throw;
  } catch (...) {
    REPORT_CURRENT_EXCEPTION("TPChannelValueContainer::AddValueToFrame");
    return false;
  }
}

// New frames take the number above every number the slice has: the frames listed for it and
// those made since.
int16_t TPChannelValueContainer::NextFrameNumber() const {
  // Begins at 0 when frame 0 is known to be in the file, else at -1 so that the first frame gets
  // number 0. With listed frames 0 to 3 and a new frame 4 not yet listed, the answer is 5. Once
  // 32767 is in use the answer is -1.
  int highest = info_->FirstFramePosition != 0 ? 0 : -1;
  if (info_->FramePositions && !info_->FramePositions->empty()) {
    highest = std::max<int>(highest, info_->FramePositions->rbegin()->first);
  }
  for (const auto& frame : frames_) {
    if (frame->IsNew()) highest = std::max<int>(highest, frame->GetHeader().FrameNumber);
  }
  return highest >= INT16_MAX ? int16_t{-1} : static_cast<int16_t>(highest + 1);
}

void TPChannelValueContainer::NewFrame() {
  const int16_t number = NextFrameNumber();
  if (number < 0) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Value container of channel %016llX: no frame number left",
              static_cast<unsigned long long>(channelId_));
    return;
  }
  frames_.push_back(std::make_unique<TPChannelValueFrame>(DataBase(), this, valueStream_, sliceBegin_, number,
                                                          part_->GetFormatVersion()));
  currentFrame_ = frames_.back().get();
  // A second frame closes an open slice: from then on AddValue refuses times behind sliceEnd_.
  if (frames_.size() > 1 && info_->OpenEnd) StopGrowing();
}

void TPChannelValueContainer::StopGrowing() {
  if (!info_->OpenEnd) return;
  info_->OpenEnd = false;
  MarkInfoChanged();
}

void TPChannelValueContainer::MarkInfoChanged() {
  // Without a directory entry there is nothing to update; FrameWritten makes the entry when frame
  // 0 is written. The flag keeps a single update queued, and that one works on info_, so later
  // changes need no second request.
  if (info_->DirectoryIndex < 0 || info_->DirUpdateQueued) return;
  info_->DirUpdateQueued = true;
  Index()->QueueDirUpdate(info_->DirectoryIndex, info_);
}

// Sets the frame size and a memory threshold of one and a half times that size. AddValueToFrame
// calls it while the size is still 0.
void TPChannelValueContainer::ComputeFrameSize(const TPValue* value) {
  const uint64_t standard = HDBValueFrameSize.load(std::memory_order_relaxed);
  uint64_t size = standard;
  if (info_->FirstFramePosition == 0) {
    const int channels = DataBase()->GetWriteChannelCount(false);
    const bool blocks = value && (value->type == TPValueType::BlockTime || value->type == TPValueType::Spectrum);
    if (blocks) {
      // The more channels are written, the smaller the base: with 100 channels it is four times
      // the standard, with 200 twice, with 500 the standard itself and with 1000 half of it.
      const uint64_t base = channels > kManyChannels  ? standard / 2
                            : channels > kSomeChannels ? standard
                            : channels > kFewChannels  ? 2 * standard
                                                       : 4 * standard;
      const uint64_t wanted = static_cast<uint64_t>(std::max(value->GetPayloadSize(), 0)) *
                              HDBMinBlockFrameValues.load(std::memory_order_relaxed);
      // With a standard of 65,536, 500 channels, a payload of 10,000 bytes and a minimum of 8
      // values, the wanted 80,000 beats the base of 65,536 and is used. The upper limit is
      // 2,097,152 bytes.
      size = std::min(std::max(wanted, base), kLargestBlockFrame);
    } else if (value) {
      // Splits the value part of the cache among the channels: 150,000,000 bytes over 1000
      // channels give 150,000,000 / 1500 = 100,000 bytes, then capped at the standard. Counting at
      // least one channel avoids a division by zero.
      const double share = static_cast<double>(HDBCacheSize.load(std::memory_order_relaxed)) *
                           static_cast<double>(HDBValueCacheShare) /
                           (static_cast<double>(std::max(channels, 1)) * kFrameShareDivisor);
      size = std::min(static_cast<uint64_t>(std::trunc(share)), standard);
    }
  } else if (currentFrame_) {
    const int64_t room = int64_t{currentFrame_->GetMaximumSize()} - currentFrame_->GetCurrentSize();
    // For a slice already in the file, twice the room left in the current frame but no less than
    // the standard: 40,000 of 100,000 bytes used leave 60,000 and give 120,000.
    size = std::max<uint64_t>(2 * static_cast<uint64_t>(std::max<int64_t>(room, 0)), standard);
  }
  frameSize_ = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
  memoryThreshold_ = static_cast<int32_t>(std::min<uint64_t>(uint64_t{frameSize_} * 3 / 2, INT32_MAX));
}

// --- Loading.

void TPChannelValueContainer::DeleteFrames() {
  // Cleared first, because it points into one of the frames about to be destroyed.
  currentFrame_ = nullptr;
  while (!frames_.empty()) frames_.pop_back();
}

// The frames of the stored slice, each at its place: all but the last one are full.
void TPChannelValueContainer::BuildFrameList() {
  DeleteFrames();
  std::vector<int64_t> positions;
  if (info_->FramePositions) {
    for (const auto& [number, position] : *info_->FramePositions) {
      // Entries without a place in the file have nothing to read. The rest keep the map's order by
      // number, so the last position belongs to the highest frame.
      if (number >= 0 && position != 0) positions.push_back(position);
    }
  } else if (info_->FirstFramePosition != 0) {
    positions.push_back(info_->FirstFramePosition);
  }
  const int32_t version = part_->GetFormatVersion();
  for (size_t i = 0; i < positions.size(); ++i) {
    frames_.push_back(std::make_unique<TPChannelValueFrame>(DataBase(), this, valueStream_, sliceBegin_, positions[i],
                                                            i + 1 < positions.size(), version));
  }
}

int TPChannelValueContainer::LoadFromFile(int waitTicket) {
  TPHistoricalDataBase* const database = DataBase();
  const bool ordered = waitTicket == HDB_ORDERED_LOAD_ID;
  // The wait as a ticket: an ordered load has none of its own.
  const int given = ordered ? 0 : waitTicket;
  // Answers with the error once and clears the tickets, so a later call does not wait for the lost
  // load again.
  if (ForgetLostLoad()) return HDBERR_LOAD_LOST;
  // A container in memory is not read again: its frames may hold values not yet written.
  if (IsLoaded() || IsInMemory() || GetLoadTicket() != 0 || !info_->Stored) {
    if (GetLoadTicket() != 0) {
      // An ordered request joins the pending load by making its first frame wait for the
      // ordered-load ticket; the other frames follow, as each waits for the one before. Any other
      // request gets an empty command that waits for both its own ticket and the load.
      if (ordered) {
        const int slot = database->GetOrderedLoadTicketId();
        if (slot != firstFrameLoadTicket_) database->ChangeCommandWaitTicket(firstFrameLoadTicket_, slot);
        return GetLoadTicket();
      }
      return database->CreateCommand(waitTicket, GetLoadTicket(), {}, &kNoArgument);
    }
    return IsLoaded() || IsInMemory() ? given : HDBERR_NEVER_STORED;
  }
  BuildFrameList();
  currentFrame_ = nullptr;
  // The first frame with room takes new values. BuildFrameList marks all but the last as full.
  for (const auto& frame : frames_) {
    if (frame->IsFull()) continue;
    currentFrame_ = frame.get();
    break;
  }
  int last = 0;
  int failed = 0;
  for (const auto& frame : frames_) {
    if (!frame->IsStored() || frame->IsLoaded()) continue;
    // The first load waits for the caller's ticket and each further one for its predecessor, so
    // the final step has to wait for just the last of them.
    const int ticket = frame->LoadFromFile(last != 0 ? last : given);
    if (ticket > 0) {
      if (last == 0) firstFrameLoadTicket_ = ticket;
      last = ticket;
    } else if (ticket < 0 && failed == 0) {
      failed = ticket;
    }
  }
  // No frame load was queued. Either the first error is the answer, or there was nothing to read
  // and the container counts as loaded without a command.
  if (last == 0) {
    if (failed < 0) return failed;
    inMemory_ = true;
    loaded_ = true;
    firstFrameLoadTicket_ = 0;
    return given;
  }
  // A frame whose load could not be queued fails the load once the others have run.
  const int64_t argument = failed;
  const int id = database->CreateCommand(last, 0, CommandStep<&TPChannelValueContainer::LoadFromFileDone>(this),
                                         &argument, {}, false, false,
                                         CommandStep<&TPChannelValueContainer::DoAbortLoadFromFile>(this));
  loadTicket_.store(id > 0 ? id : 0, std::memory_order_relaxed);
  return id;
}

bool TPChannelValueContainer::ForgetLostLoad() {
  // After the database's fatal error the final step of the load is not coming any more, and a
  // ticket left standing would make the container look as if it were loading for good.
  if (GetLoadTicket() == 0 || DataBase()->State.load(std::memory_order_acquire) != dsFatalError) return false;
  firstFrameLoadTicket_ = 0;
  loadTicket_.store(0, std::memory_order_relaxed);
  return true;
}

int TPChannelValueContainer::LoadFromFileDone(int result, SPCommandTicket*, int64_t argument) {
  // An error carried from queueing a frame goes before the result of the last load. With any
  // nonzero answer the queued values are not replayed and the container is not marked as in
  // memory.
  const int answer = argument < 0 ? static_cast<int>(argument) : result;
  if (answer != 0) {
    firstFrameLoadTicket_ = 0;
    loadTicket_.store(0, std::memory_order_relaxed);
    return answer;
  }
  inMemory_ = true;
  ReplayQueuedValues();
  TPHistoricalDataBase* const database = DataBase();
  if (!database->UnloadAfterUse) TPHistoricalDataBase::CheckCache(GetValueBytes(), true);
  // Cleared after the cache check on purpose: as long as the ticket stands an unforced unload
  // refuses, so the check cannot drop the values that were just loaded.
  firstFrameLoadTicket_ = 0;
  loadTicket_.store(0, std::memory_order_relaxed);
  loaded_ = true;
  // Reads are waiting for these values, and the flag makes unforced unloads refuse until it is
  // cleared.
  if (GetPendingReads() > 0) keepForReads_ = true;
  return 0;
}

// Values queued while loading go in in time order (stable for equal times); a value at the
// slice end whose means were fed while loading is not fed again.
void TPChannelValueContainer::ReplayQueuedValues() {
  if (!queued_) return;
  TPHistoricalDataBase* const database = DataBase();
  queued_->Sort(Common::TPValueList::ByTime);
  SPInsertCounts counts;
  while (!queued_->empty()) {
    TPValue* value = queued_->front();
    // Taken off the queue before it is handled, so a failure further on leaves exactly one
    // reference, the one released at the end of the loop.
    queued_->pop_front();
    database->ContainerStatistics.QueuedReplayed.fetch_add(1, std::memory_order_relaxed);
    const bool kept = GuardCall("TPChannelValueContainer::LoadFromFileDone", false, [&] {
      if (!InsertValue(value, counts)) return false;
      if (!(endValueFed_ && value->timeNs == sliceEnd_)) part_->AddToMeanValues(value);
      return AddValueToFrame(value);
    });
    if (kept) continue;
    TPValue::Release(value);
  }
  queued_.reset();
  endValueFed_ = false;
  ApplyInsertCounts(counts);
  // One update of the global counter for the whole replay, using the same sums that went to the
  // container's own counters.
  HDBValueMemory.fetch_add(counts.memory);
}

void TPChannelValueContainer::ReleaseQueuedValues() {
  if (!queued_) return;
  TPHistoricalDataBase* const database = DataBase();
  const uint32_t count = static_cast<uint32_t>(queued_->size());
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (TPValue* value : *queued_) {
    first = std::min(first, value->timeNs);
    last = std::max(last, value->timeNs);
    TPValue::Release(value);
  }
  queued_.reset();
  // Without values the first and last times still hold their opposite starting limits, so there is
  // no range to report.
  if (count == 0) return;
  database->ContainerStatistics.QueuedDropped.fetch_add(count, std::memory_order_relaxed);
  database->ReportLostValues(channelId_, first, last, count, "the container went while its load was pending",
                             TPLostValueKind::RawValues, TPLossReason::StoreDestroyed);
}

// Gives up a load that has not begun; 1 means dropped, 0 means it goes on. A modified container
// refuses because queued values depend on the load, and so does one with a pending save. One frame
// already loaded or without a ticket is enough to keep the whole chain.
int TPChannelValueContainer::DoAbortLoadFromFile(int, SPCommandTicket*, int64_t) {
  if (IsModified() || IsSavePending() || GetLoadTicket() == 0) return 0;
  std::vector<int> tickets{GetLoadTicket()};
  for (const auto& frame : frames_) {
    const int ticket = frame->GetLoadTicket();
    if (frame->IsLoaded() || ticket == 0) return 0;
    tickets.push_back(ticket);
  }
  // The final step and the frame loads go in one call, so the state below is cleared only when the
  // whole chain was taken back.
  if (!DataBase()->AbortCommandsNotStarted(tickets.data(), tickets.size())) return 0;
  for (const auto& frame : frames_) frame->AbortLoadFromFile();
  firstFrameLoadTicket_ = 0;
  loadTicket_.store(0, std::memory_order_relaxed);
  UnloadFromMemory(true);
  return 1;
}

// --- Saving.

int TPChannelValueContainer::SaveToFile(int waitTicket) {
  // An unmodified container has nothing to write. While a load is pending the request goes on even
  // so, and its save waits for the load.
  if (!IsModified() && GetLoadTicket() == 0) return waitTicket;
  TPHistoricalDataBase* const database = DataBase();
  database->ContainerStatistics.SaveRequests.fetch_add(1, std::memory_order_relaxed);
  const auto save = CommandStep<&TPChannelValueContainer::DoSaveToFile>(this);
  // Queues the save waiting for both tickets; its ID goes to `slot`.
  const auto queue = [&](int wait2, std::atomic<int>& slot) {
    // Counted before the command exists and taken back if it could not be made. DoSaveToFileDone,
    // or a merge in DoSaveToFile, lowers the count again.
    database->PendingContainerSaves.fetch_add(1);
    const int id = database->CreateCommand(waitTicket, wait2, save, &kNoArgument);
    if (id > 0) {
      slot.store(id, std::memory_order_relaxed);
    } else {
      database->PendingContainerSaves.fetch_sub(1);
    }
    return id;
  };
  // An idle container saves at once when there is nothing to wait for. Otherwise the first request
  // takes saveTicket_, a second takes nextSaveTicket_ and waits for the first, and a third gets an
  // empty command waiting for the second. At most one save is thus queued behind the current one.
  if (GetLoadTicket() == 0 && GetSaveTicket() == 0 && GetNextSaveTicket() == 0) {
    if (waitTicket != 0) return queue(0, saveTicket_);
    database->PendingContainerSaves.fetch_add(1);
    return DoSaveToFile(0, nullptr, 0);
  }
  if (GetLoadTicket() != 0 && GetSaveTicket() == 0) return queue(GetLoadTicket(), saveTicket_);
  if (GetNextSaveTicket() == 0) return queue(GetSaveTicket(), nextSaveTicket_);
  // A third request joins the next save.
  return database->CreateCommand(waitTicket, GetNextSaveTicket(), {}, &kNoArgument);
}

// The argument carries the first error of the save so far (0 none): the result the save
// waited for, or a frame's save that could not be queued.
int TPChannelValueContainer::DoSaveToFile(int result, SPCommandTicket*, int64_t argument) {
  TPHistoricalDataBase* const database = DataBase();
  int failure = argument < 0 ? static_cast<int>(argument) : (result < 0 ? result : 0);
  // Ends through the final step rather than a plain return, so that the save tickets move on and
  // the count of pending saves is lowered.
  if (ForgetLostLoad()) return DoSaveToFileDone(HDBERR_LOAD_LOST, nullptr, 0);
  if (GetLoadTicket() != 0) {
    // The save runs again once the load is done.
    const int64_t carried = failure;
    return database->CreateCommand(GetLoadTicket(), 0, CommandStep<&TPChannelValueContainer::DoSaveToFile>(this),
                                   &carried);
  }
  if (saveRunning_) {
    // A request made while this container's frames are being saved is merged into that save.
    saveTicket_.store(GetNextSaveTicket(), std::memory_order_relaxed);
    nextSaveTicket_.store(0, std::memory_order_relaxed);
    database->PendingContainerSaves.fetch_sub(1);
    return failure;
  }
  saveRunning_ = true;
  database->ContainerStatistics.SavesRun.fetch_add(1, std::memory_order_relaxed);
  int last = 0;
  GuardCall("TPChannelValueContainer::DoSaveToFile", [&] {
    // By index: an encoding may hand values to a new frame, which this walk saves too.
    for (size_t i = 0; i < frames_.size(); ++i) {
      TPChannelValueFrame* frame = frames_[i].get();
      if (!frame->IsInitialised() || !(frame->IsModified() || frame->IsHeaderDirty())) continue;
      // Each frame save waits for the one before, so the frames are written in list order and the
      // final step waits for the last alone. A frame that cannot be queued does not stop the
      // others; its error is kept in `failure`.
      const int ticket = frame->SaveToFile(last);
      if (ticket > 0) {
        last = ticket;
      } else if (ticket < 0 && failure == 0) {
        failure = ticket;
      }
    }
  });
  // From here a new value sets the mark again and is picked up by a later save. If this save
  // fails, DoSaveToFileDone restores the mark.
  modified_ = false;
  saveRunning_ = false;
  if (last != 0) {
    const int64_t carried = failure;
    const int id = database->CreateCommand(last, 0, CommandStep<&TPChannelValueContainer::DoSaveToFileDone>(this),
                                           &carried);
    if (id > 0) {
      // The ticket now stands for the final step, so IsSavePending holds, and unforced unloads
      // refuse, until the frames are written.
      saveTicket_.store(id, std::memory_order_relaxed);
      return id;
    }
  }
  return DoSaveToFileDone(failure, nullptr, 0);
}

int TPChannelValueContainer::DoSaveToFileDone(int result, SPCommandTicket*, int64_t argument) {
  const int answer = argument < 0 ? static_cast<int>(argument) : result;
  // The waiting save, if there is one, becomes the current one. This comes before the unload test
  // below, where IsBusy must see that save but no longer the one that just ended.
  saveTicket_.store(GetNextSaveTicket(), std::memory_order_relaxed);
  nextSaveTicket_.store(0, std::memory_order_relaxed);
  TPHistoricalDataBase* const database = DataBase();
  database->PendingContainerSaves.fetch_sub(1);
  // What a failed save carried is written by the next one (what is still unsaved).
  if (answer < 0) MarkModified();
  if (database->UnloadAfterUse && !IsGrowing() && !HasPendingReads() && !IsBusy()) UnloadFromMemory(false);
  return answer;
}

// Records where a written frame lies and enters it in the index. Frame 0 also supplies the slice's
// directory index, which MarkInfoChanged needs before it can queue updates. False means the index
// gave no entry.
bool TPChannelValueContainer::FrameWritten(TPChannelValueFrame* frame) {
  info_->Stored = true;
  const int16_t number = frame->GetHeader().FrameNumber;
  const int64_t position = frame->GetPosition();
  if (number == 0) {
    info_->FirstFramePosition = position;
    if (info_->FramePositions) info_->SetFramePosition(0, position);
    const int index = Index()->AddFrame(channelId_, info_, 0);
    info_->DirectoryIndex = index;
    return index >= 0;
  }
  info_->SetFramePosition(number, position);
  return Index()->AddFrame(channelId_, info_, number) >= 0;
}

// --- Unloading.

bool TPChannelValueContainer::UnloadFromMemory(bool force) {
  // Unsaved changes, a pending save or load, a slice with no copy in the file and values kept for
  // waiting reads each prevent an unload. Force skips all of these tests, as the destructor and an
  // aborted load require.
  if (!force && (IsModified() || IsSavePending() || GetLoadTicket() != 0 || !info_->Stored || keepForReads_)) {
    return false;
  }
  GuardCall("TPChannelValueContainer::UnloadFromMemory", [&] { ReleasePackedValueList(&values_); });
  // Both places pointed into the list that was just emptied, so they go back to its end, which
  // FindInsertPosition takes as no remembered place.
  readPosition_ = values_.end();
  insertPosition_ = values_.end();
  GuardCall("TPChannelValueContainer::UnloadFromMemory", [&] { DeleteFrames(); });
  inMemory_ = false;
  loaded_ = false;
  currentFrame_ = nullptr;
  frames_.clear();
  // The container object itself stays counted until the destructor: with kObjectBytes + 400 object
  // bytes and 1000 value bytes, 1400 are given back. The counters must be read before they are
  // reset below.
  const int64_t released = int64_t{GetObjectBytes()} - kObjectBytes + GetValueBytes();
  HDBValueMemory.fetch_sub(released);
  valueBytes_.store(0, std::memory_order_relaxed);
  objectBytes_.store(kObjectBytes, std::memory_order_relaxed);
  return true;
}

// --- The frames' side.

void TPChannelValueContainer::ChangeObjectBytes(int32_t bytes) { objectBytes_.fetch_add(bytes, std::memory_order_relaxed); }

int32_t TPChannelValueContainer::GetFileVersion() { return part_->GetFormatVersion(); }

bool TPChannelValueContainer::RaiseFileVersion(int32_t version) { return part_->RaiseFileVersion(version); }

// --- The cache's questions.

int64_t TPChannelValueContainer::GetLastAccessTime() {
  return std::max(lastReadTime_.load(std::memory_order_relaxed), lastChangeTime_.load(std::memory_order_relaxed));
}

int64_t TPChannelValueContainer::GetLastChangeTime() { return lastChangeTime_.load(std::memory_order_relaxed); }

int64_t TPChannelValueContainer::GetFirstChangeTime() { return firstChangeTime_.load(std::memory_order_relaxed); }

// Also true while a load is pending, even though values may already be in memory during the
// replay.
bool TPChannelValueContainer::IsNotLoaded() { return (!IsLoaded() && !IsInMemory()) || GetLoadTicket() != 0; }

bool TPChannelValueContainer::IsModified() { return modified_.load(std::memory_order_relaxed); }

bool TPChannelValueContainer::IsSavePending() { return GetSaveTicket() != 0 || GetNextSaveTicket() != 0; }

bool TPChannelValueContainer::HasPendingReads() { return GetPendingReads() != 0; }

bool TPChannelValueContainer::IsGrowing() { return info_->OpenEnd; }

bool TPChannelValueContainer::IsBusy() { return IsModified() || IsNotLoaded() || IsSavePending(); }

int TPChannelValueContainer::GetMemorySize() { return static_cast<int>(GetValueBytes() + GetObjectBytes()); }

int64_t TPChannelValueContainer::GetFileOrderKey() {
  // Stream bits above 35 position bits make 63 in all, so the key is never negative. Sorting by it
  // groups containers of one stream, taken from the stream object's address, and orders them by
  // file position within it.
  const auto stream = static_cast<int64_t>((reinterpret_cast<uintptr_t>(valueStream_) >> 4) & ((uintptr_t{1} << kStreamBits) - 1));
  const int64_t position = currentFrame_ && currentFrame_->GetPosition() != 0 ? currentFrame_->GetPosition() : kNoPosition;
  return (stream << kPositionBits) | (position & kNoPosition);
}

// Not forced, so a cache pass cannot drop unsaved values; false tells it that the container
// stayed.
bool TPChannelValueContainer::Unload() { return UnloadFromMemory(false); }

int TPChannelValueContainer::Save(int waitTicket) { return SaveToFile(waitTicket); }

}  // namespace HDB
