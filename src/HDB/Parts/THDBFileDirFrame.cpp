#include "HDB/Parts/THDBFileDirFrame.h"

#include <cstring>
#include <utility>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/ZipStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

namespace {

// Type-specific bytes of the frame header (offsets within the header, less 24).
constexpr size_t kCapacityOffset = 32 - 24;
constexpr size_t kCountOffset = 36 - 24;
constexpr size_t kKindOffset = 40 - 24;
constexpr size_t kPackedOffset = 41 - 24;
constexpr uint8_t kPlainPayload = 0;
constexpr uint8_t kZlibPayload = 1;

int64_t SlotBytes(size_t slots) { return static_cast<int64_t>(slots) * TPFileDirFrame::kEntrySize; }

}  // namespace

TPFileDirFrame::TPFileDirFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int32_t capacity,
                               uint16_t frameNumber, uint8_t kind)
    : TPFileFrame(database, stream, ftFileDir) {
  SetUnpack(true);
  HDBObjectMemory.fetch_add(kObjectCharge);
  TakeEntries(std::vector<SPFileDirFrameEntry>(static_cast<size_t>(capacity > 0 ? capacity : 0)));
  PresetHeader([&](SPFrameHeader& header) {
    header.FrameNumber = static_cast<int16_t>(frameNumber);
    const int32_t slots = GetCapacity();
    std::memcpy(header.TypeSpecific + kCapacityOffset, &slots, sizeof slots);
    header.TypeSpecific[kKindOffset] = kind;
  });
  SetInitialised();
  SetModified();
  changeTime_ = Clock();
}

TPFileDirFrame::TPFileDirFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position)
    : TPFileFrame(database, stream, ftFileDir, position) {
  SetUnpack(true);
  HDBObjectMemory.fetch_add(kObjectCharge);
}

TPFileDirFrame::~TPFileDirFrame() {
  EndCommands();
  HDBObjectMemory.fetch_sub(kObjectCharge + SlotBytes(entries_.size()));
}

int64_t TPFileDirFrame::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::NowNs(false);
}

void TPFileDirFrame::Changed() {
  SetModified();
  changeTime_ = Clock();
}

void TPFileDirFrame::TakeEntries(std::vector<SPFileDirFrameEntry>&& entries) {
  HDBObjectMemory.fetch_add(SlotBytes(entries.size()) - SlotBytes(entries_.size()));
  entries_ = std::move(entries);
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
  for (int index = count_ - 1; index >= 0; --index) {
    SPFileDirFrameEntry& entry = entries_[static_cast<size_t>(index)];
    if (entry.Begin != begin) continue;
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

const SPFileDirFrameEntry* TPFileDirFrame::GetEntry(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return &entries_[static_cast<size_t>(index)];
}

int TPFileDirFrame::GetFrameSize() {
  return static_cast<int>(TPHistoricalDataBase::AlignFileSize(
      DataBase(), static_cast<uint32_t>(SlotBytes(entries_.size()) + kFrameHeaderSize)));
}

bool TPFileDirFrame::DoStoreToMemStream(int) {
  Common::TPMemoryStream& payload = Payload();
  payload.Clear();
  payload.SetSize(kFrameHeaderSize);
  payload.Seek(kFrameHeaderSize, Common::soBeginning);
  const int64_t bytes = SlotBytes(entries_.size());
  if (bytes > 0 && payload.Write(entries_.data(), bytes) != bytes) return false;
  // The payload is always rewritten in place, whole.
  if (GetPosition() != 0) SetWritePosition(GetPosition() + kFrameHeaderSize);
  SetPayloadCrc(Crc32Update(payload.Memory() + kFrameHeaderSize, static_cast<int32_t>(bytes), kCrc32Start));
  ChangeHeader([&](SPFrameHeader& header) {
    std::memcpy(header.TypeSpecific + kCountOffset, &count_, sizeof count_);
    header.TypeSpecific[kPackedOffset] = kPlainPayload;
  });
  return true;
}

void TPFileDirFrame::AfterStoreToFile(int result) {
  // A write that did not happen is made again, whole, at the next save.
  if (result != 0) {
    ResetExpectedSize();
    SetModified();
  }
}

void TPFileDirFrame::BeforeLoadFromMemStream() { loadTime_ = Clock(); }

bool TPFileDirFrame::DoLoadFromMemStream() {
  if (Decode()) {
    SetInitialised();
    SetDecoded(true);
    return true;
  }
  // A frame that cannot be read lists no parts.
  TakeEntries({});
  count_ = 0;
  return false;
}

// Capacity and count are outside input: 1 <= capacity, 0 <= count <= capacity, and the
// (unpacked) payload must hold capacity slots before anything is allocated for them.
bool TPFileDirFrame::Decode() {
  if (!PayloadCrcMatches()) return false;
  const SPFrameHeader header = GetHeader();
  int32_t capacity = 0;
  int32_t count = 0;
  std::memcpy(&capacity, header.TypeSpecific + kCapacityOffset, sizeof capacity);
  std::memcpy(&count, header.TypeSpecific + kCountOffset, sizeof count);
  const uint8_t packed = header.TypeSpecific[kPackedOffset];
  if (capacity < 1 || count < 0 || count > capacity) return false;
  if (packed != kPlainPayload && packed != kZlibPayload) return false;
  const Common::TPMemoryStream& payload = Payload();
  Common::TPMemoryStream unpacked;
  const Common::TPMemoryStream* source = &payload;
  if (packed == kZlibPayload) {
    if (!Common::UnzipStream(payload, unpacked, 0, payload.Size())) return false;
    source = &unpacked;
  }
  const int64_t bytes = SlotBytes(static_cast<size_t>(capacity));
  if (source->Size() < bytes) return false;
  std::vector<SPFileDirFrameEntry> entries(static_cast<size_t>(capacity));
  std::memcpy(entries.data(), source->Memory(), static_cast<size_t>(bytes));
  TakeEntries(std::move(entries));
  count_ = count;
  SetFull(count >= capacity);
  return true;
}

}  // namespace HDB
