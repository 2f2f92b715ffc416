/*
 * Edits the slot array of one directory frame in memory and keeps its state flags in step. Used
 * entries fill slots 0 to count_ - 1 without gaps, in the order they were added. A change to an
 * entry marks the frame modified and stamps the change time; a failed store marks it modified
 * again, and a failed decode leaves it empty.
 */
#include "HDB/Parts/THDBFileDirFrame.h"

#include <limits>
#include <utility>

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

namespace {

// The chain's kind (within the type-specific header bytes) and the header byte of the packing flag.
constexpr size_t kKindOffset = 40 - 24;
constexpr size_t kPackedByte = 41;

}  // namespace

TPFileDirFrame::TPFileDirFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int32_t capacity,
                               uint16_t frameNumber, uint8_t kind)
    : TPSlotFrame(database, stream, ftFileDir, kPackedByte, capacity) {
  HDBObjectMemory.fetch_add(kObjectCharge);
  PresetHeader([&](SPFrameHeader& header) {
    // The header field is signed: 40000 is kept as -25536, and GetNumber casts it back to 40000.
    header.FrameNumber = static_cast<int16_t>(frameNumber);
    header.TypeSpecific[kKindOffset] = kind;
  });
  SetInitialised();
  SetModified();
  changeTime_ = Clock();
}

TPFileDirFrame::TPFileDirFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position)
    : TPSlotFrame(database, stream, ftFileDir, kPackedByte, position) {
  // Not initialised yet, so AddEntry refuses with -1 until DoLoadFromMemStream has succeeded.
  HDBObjectMemory.fetch_add(kObjectCharge);
}

TPFileDirFrame::~TPFileDirFrame() {
  // Must run here, because once this body ends virtual calls no longer reach this class's
  // overrides.
  EndCommands();
  HDBObjectMemory.fetch_sub(kObjectCharge);
}

int64_t TPFileDirFrame::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::NowNs(false);
}

void TPFileDirFrame::Changed() {
  SetModified();
  changeTime_ = Clock();
}

uint8_t TPFileDirFrame::GetKind() const { return GetHeader().TypeSpecific[kKindOffset]; }

int TPFileDirFrame::AddEntry(int64_t begin, int64_t end) {
  if (!IsInitialised()) return HDBERR_DIRFRAME_NOT_INITIALISED;
  if (count_ >= GetCapacity()) {
    SetFull(true);
    return HDBERR_DIRFRAME_FULL;
  }
  SPFileDirFrameEntry& entry = entries_[static_cast<size_t>(count_)];
  entry = SPFileDirFrameEntry{};
  entry.Begin = begin;
  entry.End = end;
  Changed();
  ++count_;
  if (count_ == GetCapacity()) SetFull(true);
  return count_ - 1;
}

bool TPFileDirFrame::ExtendEntryEnd(int64_t begin, int64_t end) {
  // Searches from the back, so among entries with the same begin the latest added one is extended.
  for (int index = count_ - 1; index >= 0; --index) {
    SPFileDirFrameEntry& entry = entries_[static_cast<size_t>(index)];
    if (entry.Begin != begin) continue;
    // An end never moves back: with End at 500, a call with 400 changes nothing, leaves the frame
    // unmodified and still returns true.
    if (entry.End < end) {
      entry.End = end;
      Changed();
    }
    return true;
  }
  return false;
}

bool TPFileDirFrame::RemoveEntry(int64_t begin) {
  for (int index = 0; index < count_; ++index) {
    if (entries_[static_cast<size_t>(index)].Begin != begin) continue;
    // Closes the gap: removing index 1 of 4 moves slots 2 and 3 to 1 and 2, then clears slot 3.
    // Indexes that AddEntry returned for later entries are then one too high.
    for (int later = index + 1; later < count_; ++later) {
      entries_[static_cast<size_t>(later - 1)] = entries_[static_cast<size_t>(later)];
    }
    --count_;
    entries_[static_cast<size_t>(count_)] = SPFileDirFrameEntry{};
    Changed();
    // The full flag stays as it was.
    return true;
  }
  return false;
}

void TPFileDirFrame::AfterStoreToFile(int result) {
  // A write that did not happen is made again, whole, at the next save.
  if (result != 0) {
    ResetExpectedSize();
    SetModified();
  }
}

void TPFileDirFrame::BeforeLoadFromMemStream() { loadTime_ = Clock(); }

// A frame has one slot at least.
bool TPFileDirFrame::DoLoadFromMemStream() {
  if (DecodeSlots(1, std::numeric_limits<int32_t>::max())) {
    SetInitialised();
    SetDecoded(true);
    return true;
  }
  // A frame that cannot be read lists no parts.
  TakeEntries({});
  // Zeroed along with the slots, since the entry loops trust count_ as their bound.
  count_ = 0;
  return false;
}

}  // namespace HDB
