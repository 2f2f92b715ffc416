/*
 * Fills, rewrites and decodes the entry slots of a directory frame. A new frame starts out
 * initialised and modified, while one opened at a position is marked initialised here once its
 * slots decode. Entries are appended at count_ and later rewritten through the index FillEntry
 * returned. Both changes mark the frame modified, and a successful write hands its number and
 * position to TellWritten.
 */
#include "HDB/Stores/THDBDirFrameBase.h"

#include <utility>

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

namespace {

template <class T>
void CountIn(SPValueIndexStatistics* statistics, std::atomic<T> SPValueIndexStatistics::*counter) {
  if (statistics) (statistics->*counter).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TPDirFrameBase::TPDirFrameBase(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType,
                               SPValueIndexStatistics* statistics, size_t packedByte, int32_t capacity,
                               int16_t frameNumber)
    : TPSlotFrame(database, stream, frameType, packedByte, capacity), statistics_(statistics) {
  HDBObjectMemory.fetch_add(kObjectCharge);
  PresetHeader([&](SPFrameHeader& header) { header.FrameNumber = frameNumber; });
  SetInitialised();
  SetModified();
  // Only the change time is set; the access time stays 0 until a load or SetTimes.
  changeTime_ = Clock();
}

TPDirFrameBase::TPDirFrameBase(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType,
                               SPValueIndexStatistics* statistics, size_t packedByte, int64_t position)
    : TPSlotFrame(database, stream, frameType, packedByte, position), statistics_(statistics) {
  HDBObjectMemory.fetch_add(kObjectCharge);
}

TPDirFrameBase::~TPDirFrameBase() {
  EndCommands();
  HDBObjectMemory.fetch_sub(kObjectCharge);
}

int64_t TPDirFrameBase::Clock() const {
  // Changes made between two updates of LastTimerTime get the same time, so equal times do not
  // mean equal content.
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::Now(false).count;
}

int TPDirFrameBase::FillEntry(SPValueContainerInfo& info, int16_t frameNumber, int64_t channelId, int64_t position,
                              bool openEnd, int fullResult) {
  if (count_ >= GetCapacity()) {
    CountIn(statistics_, &SPValueIndexStatistics::EntryAddFails);
    SetFull(true);
    return fullResult;
  }
  CountIn(statistics_, &SPValueIndexStatistics::EntryAdds);
  SPFrameDirEntry& entry = entries_[static_cast<size_t>(count_)];
  // Clears the whole slot first, so the reserved bytes are zero in the payload.
  entry = SPFrameDirEntry{};
  entry.ChannelId = channelId;
  entry.Begin = info.Begin;
  entry.End = info.End;
  entry.Position = position;
  entry.FrameNumber = frameNumber;
  entry.OpenEnd = openEnd ? 1 : 0;
  info.DirUpdateQueued = false;
  SetModified();
  changeTime_ = Clock();
  const int index = count_++;
  // Full is set with the last slot, not at the next failed append: with capacity 2, the second
  // entry gets index 1, count_ becomes 2 and the flag is set.
  if (count_ >= GetCapacity()) SetFull(true);
  return index;
}

bool TPDirFrameBase::UpdateEntry(int index, SPValueContainerInfo& info) {
  if (index < 0 || index >= count_) {
    CountIn(statistics_, &SPValueIndexStatistics::EntryUpdateFails);
    return false;
  }
  SPFrameDirEntry& entry = entries_[static_cast<size_t>(index)];
  // Success without a change: the entry keeps its values, the info's DirUpdateQueued stays as it
  // was and the frame is not marked modified.
  if (entry.FrameNumber != 0) return true;
  CountIn(statistics_, &SPValueIndexStatistics::EntryUpdates);
  entry.End = info.End;
  entry.Position = info.FirstFramePosition;
  entry.OpenEnd = info.OpenEnd ? 1 : 0;
  info.DirUpdateQueued = false;
  SetModified();
  changeTime_ = Clock();
  return true;
}

bool TPDirFrameBase::DoStoreToMemStream(int space) {
  CountIn(statistics_, &SPValueIndexStatistics::DirFrameWrites);
  return TPSlotFrame::DoStoreToMemStream(space);
}

void TPDirFrameBase::AfterStoreToFile(int result) {
  // A write that did not happen is made again, whole, at the next save; it names no place.
  if (result != 0) {
    ResetExpectedSize();
    SetModified();
    return;
  }
  TellWritten(GetHeader().FrameNumber, GetPosition());
}

void TPDirFrameBase::BeforeLoadFromMemStream() { accessTime_ = Clock(); }

// Capacities below 2^20.
bool TPDirFrameBase::DoLoadFromMemStream() {
  if (DecodeSlots(0, kCapacityLimit)) {
    SetInitialised();
    SetDecoded(true);
    return true;
  }
  // A frame that cannot be read keeps no entries.
  TakeEntries(std::vector<SPFrameDirEntry>(entries_.size()));
  // The slots were replaced by as many empty ones, so count_ must be 0 too; UpdateEntry then
  // refuses every index.
  count_ = 0;
  return false;
}

}  // namespace HDB
