#include "HDB/Stores/THDBMeanFrameDirFrame.h"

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
constexpr size_t kClassOffset = 40 - 24;
constexpr size_t kPackedOffset = 41 - 24;
constexpr uint8_t kPlainPayload = 0;
constexpr uint8_t kZlibPayload = 1;

int64_t SlotBytes(size_t slots) { return static_cast<int64_t>(slots) * TPMeanFrameDirFrame::kEntrySize; }

}  // namespace

TPMeanFrameDirFrame::TPMeanFrameDirFrame(TPHistoricalDataBase* database, TPMeanDirFrameOwner* owner,
                                         Common::TPFileStream* stream, int32_t capacity, uint8_t meanClass,
                                         int16_t frameNumber, uint8_t statisticsSlot)
    : TPFileFrame(database, stream, ftMeanFrameDir), owner_(owner), statisticsSlot_(statisticsSlot & 1) {
  SetUnpack(true);
  HDBObjectMemory.fetch_add(kObjectCharge);
  const int32_t slots = capacity <= 0 ? 0 : capacity >= kCapacityLimit ? kCapacityLimit - 1 : capacity;
  TakeEntries(std::vector<SPFrameDirEntry>(static_cast<size_t>(slots)));
  PresetHeader([&](SPFrameHeader& header) {
    header.FrameNumber = frameNumber;
    std::memcpy(header.TypeSpecific + kCapacityOffset, &slots, sizeof slots);
    header.TypeSpecific[kClassOffset] = meanClass ? 1 : 0;
  });
  SetInitialised();
  SetModified();
  changeTime_ = accessTime_ = Clock();
}

TPMeanFrameDirFrame::TPMeanFrameDirFrame(TPHistoricalDataBase* database, TPMeanDirFrameOwner* owner,
                                         Common::TPFileStream* stream, int64_t position, uint8_t statisticsSlot)
    : TPFileFrame(database, stream, ftMeanFrameDir, position), owner_(owner), statisticsSlot_(statisticsSlot & 1) {
  SetUnpack(true);
  HDBObjectMemory.fetch_add(kObjectCharge);
  changeTime_ = accessTime_ = Clock();
}

TPMeanFrameDirFrame::~TPMeanFrameDirFrame() {
  EndCommands();
  HDBObjectMemory.fetch_sub(kObjectCharge + SlotBytes(entries_.size()));
}

int64_t TPMeanFrameDirFrame::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::Now(false).count;
}

SPMeanStatistics* TPMeanFrameDirFrame::Statistics() const {
  return DataBase() ? &DataBase()->MeanStatistics[statisticsSlot_] : nullptr;
}

void TPMeanFrameDirFrame::TakeEntries(std::vector<SPFrameDirEntry>&& entries) {
  HDBObjectMemory.fetch_add(SlotBytes(entries.size()) - SlotBytes(entries_.size()));
  entries_ = std::move(entries);
}

int TPMeanFrameDirFrame::AddEntry(SPValueContainerInfo& info, int16_t frameNumber, int64_t channelId) {
  SPMeanStatistics* const statistics = Statistics();
  if (count_ >= GetCapacity()) {
    if (statistics) statistics->Index.EntryAddFails.fetch_add(1, std::memory_order_relaxed);
    SetFull(true);
    return HDBERR_MEAN_DIR_FULL;
  }
  if (statistics) statistics->Index.EntryAdds.fetch_add(1, std::memory_order_relaxed);
  SPFrameDirEntry& entry = entries_[static_cast<size_t>(count_)];
  entry = SPFrameDirEntry{};
  entry.ChannelId = channelId;
  entry.Begin = info.Begin;
  entry.End = info.End;
  if (frameNumber == 0) {
    entry.Position = info.FirstFramePosition;
    entry.OpenEnd = info.OpenEnd ? 1 : 0;
  } else {
    // An unknown position is recorded as 0, in the info as well.
    entry.Position = info.FramePosition(frameNumber);
    if (entry.Position == 0) info.SetFramePosition(frameNumber, 0);
  }
  entry.FrameNumber = frameNumber;
  info.DirUpdateQueued = false;
  SetModified();
  changeTime_ = Clock();
  const int index = count_++;
  if (count_ >= GetCapacity()) SetFull(true);
  return index;
}

bool TPMeanFrameDirFrame::UpdateEntry(int index, SPValueContainerInfo& info) {
  SPMeanStatistics* const statistics = Statistics();
  if (index < 0 || index >= count_) {
    if (statistics) statistics->Index.EntryUpdateFails.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  SPFrameDirEntry& entry = entries_[static_cast<size_t>(index)];
  if (entry.FrameNumber != 0) return true;
  if (statistics) statistics->Index.EntryUpdates.fetch_add(1, std::memory_order_relaxed);
  entry.End = info.End;
  entry.Position = info.FirstFramePosition;
  entry.OpenEnd = info.OpenEnd ? 1 : 0;
  info.DirUpdateQueued = false;
  SetModified();
  changeTime_ = Clock();
  return true;
}

const SPFrameDirEntry* TPMeanFrameDirFrame::GetEntry(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return &entries_[static_cast<size_t>(index)];
}

int TPMeanFrameDirFrame::GetFrameSize() {
  return static_cast<int>(TPHistoricalDataBase::AlignFileSize(
      DataBase(), static_cast<uint32_t>(SlotBytes(entries_.size()) + kFrameHeaderSize)));
}

bool TPMeanFrameDirFrame::DoStoreToMemStream(int) {
  if (SPMeanStatistics* statistics = Statistics()) {
    statistics->Index.DirFrameWrites.fetch_add(1, std::memory_order_relaxed);
  }
  Common::TPMemoryStream& payload = Payload();
  payload.Clear();
  payload.SetSize(kFrameHeaderSize);
  payload.Seek(kFrameHeaderSize, Common::soBeginning);
  const int64_t bytes = SlotBytes(entries_.size());
  if (bytes > 0 && payload.Write(entries_.data(), bytes) != bytes) return false;
  // A placed frame is rewritten in place; a new one is appended behind its header.
  if (GetPosition() != 0) SetWritePosition(GetPosition() + kFrameHeaderSize);
  SetPayloadCrc(Crc32Update(payload.Memory() + kFrameHeaderSize, static_cast<int32_t>(bytes), kCrc32Start));
  ChangeHeader([&](SPFrameHeader& header) {
    const int32_t capacity = GetCapacity();
    std::memcpy(header.TypeSpecific + kCapacityOffset, &capacity, sizeof capacity);
    std::memcpy(header.TypeSpecific + kCountOffset, &count_, sizeof count_);
    header.TypeSpecific[kPackedOffset] = kPlainPayload;
  });
  return true;
}

void TPMeanFrameDirFrame::AfterStoreToFile(int result) {
  // A write that did not happen is made again, whole, at the next save; it names no place.
  if (result != 0) {
    ResetExpectedSize();
    SetModified();
    return;
  }
  if (owner_) owner_->MeanDirFrameWritten(GetHeader().FrameNumber, GetPosition());
}

void TPMeanFrameDirFrame::BeforeLoadFromMemStream() { accessTime_ = Clock(); }

bool TPMeanFrameDirFrame::DoLoadFromMemStream() {
  if (Decode()) {
    SetInitialised();
    SetDecoded(true);
    return true;
  }
  // A frame that cannot be read keeps no entries.
  TakeEntries(std::vector<SPFrameDirEntry>(entries_.size()));
  count_ = 0;
  return false;
}

// The payload's CRC is checked and the payload unpacked first; then the header's capacity and
// count (outside input) must satisfy 0 <= count <= capacity < 2^20 and the payload must hold
// capacity slots before anything is allocated.
bool TPMeanFrameDirFrame::Decode() {
  const SPFrameHeader header = GetHeader();
  if (!PayloadCrcMatches()) return false;
  const uint8_t packed = header.TypeSpecific[kPackedOffset];
  if (packed != kPlainPayload && packed != kZlibPayload) return false;
  const Common::TPMemoryStream& payload = Payload();
  Common::TPMemoryStream unpacked;
  const Common::TPMemoryStream* source = &payload;
  if (packed == kZlibPayload) {
    if (!Common::UnzipStream(payload, unpacked, 0, payload.Size())) return false;
    source = &unpacked;
  }
  int32_t capacity = 0;
  int32_t count = 0;
  std::memcpy(&capacity, header.TypeSpecific + kCapacityOffset, sizeof capacity);
  std::memcpy(&count, header.TypeSpecific + kCountOffset, sizeof count);
  if (count < 0 || count > capacity || capacity >= kCapacityLimit) return false;
  const int64_t bytes = SlotBytes(static_cast<size_t>(capacity));
  if (source->Size() < bytes) return false;
  std::vector<SPFrameDirEntry> entries(static_cast<size_t>(capacity));
  if (bytes > 0) std::memcpy(entries.data(), source->Memory(), static_cast<size_t>(bytes));
  TakeEntries(std::move(entries));
  count_ = count;
  SetFull(count >= capacity);
  return true;
}

}  // namespace HDB
