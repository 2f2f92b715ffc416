#include "HDB/Stores/THDBDirFrameBase.h"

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
constexpr uint8_t kPlainPayload = 0;
constexpr uint8_t kZlibPayload = 1;

int64_t SlotBytes(size_t slots) { return static_cast<int64_t>(slots) * TPDirFrameBase::kEntrySize; }

template <class T>
void CountIn(SPValueIndexStatistics* statistics, std::atomic<T> SPValueIndexStatistics::*counter) {
  if (statistics) (statistics->*counter).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TPDirFrameBase::TPDirFrameBase(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType,
                               SPValueIndexStatistics* statistics, size_t packedByte, int32_t capacity,
                               int16_t frameNumber)
    : TPFileFrame(database, stream, frameType), statistics_(statistics), packedByte_(packedByte) {
  SetUnpack(true);
  HDBObjectMemory.fetch_add(kObjectCharge);
  TakeEntries(std::vector<SPFrameDirEntry>(static_cast<size_t>(capacity > 0 ? capacity : 0)));
  PresetHeader([&](SPFrameHeader& header) {
    header.FrameNumber = frameNumber;
    const int32_t slots = GetCapacity();
    std::memcpy(header.TypeSpecific + kCapacityOffset, &slots, sizeof slots);
  });
  SetInitialised();
  SetModified();
  changeTime_ = Clock();
}

TPDirFrameBase::TPDirFrameBase(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType,
                               SPValueIndexStatistics* statistics, size_t packedByte, int64_t position)
    : TPFileFrame(database, stream, frameType, position), statistics_(statistics), packedByte_(packedByte) {
  SetUnpack(true);
  HDBObjectMemory.fetch_add(kObjectCharge);
}

TPDirFrameBase::~TPDirFrameBase() {
  EndCommands();
  HDBObjectMemory.fetch_sub(kObjectCharge + SlotBytes(entries_.size()));
}

int64_t TPDirFrameBase::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::Now(false).count;
}

void TPDirFrameBase::TakeEntries(std::vector<SPFrameDirEntry>&& entries) {
  HDBObjectMemory.fetch_add(SlotBytes(entries.size()) - SlotBytes(entries_.size()));
  entries_ = std::move(entries);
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
  if (count_ >= GetCapacity()) SetFull(true);
  return index;
}

bool TPDirFrameBase::UpdateEntry(int index, SPValueContainerInfo& info) {
  if (index < 0 || index >= count_) {
    CountIn(statistics_, &SPValueIndexStatistics::EntryUpdateFails);
    return false;
  }
  SPFrameDirEntry& entry = entries_[static_cast<size_t>(index)];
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

const SPFrameDirEntry* TPDirFrameBase::GetEntry(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return &entries_[static_cast<size_t>(index)];
}

int TPDirFrameBase::GetFrameSize() {
  return static_cast<int>(
      TPHistoricalDataBase::AlignFileSize(DataBase(), static_cast<uint32_t>(SlotBytes(entries_.size()) + kFrameHeaderSize)));
}

bool TPDirFrameBase::DoStoreToMemStream(int) {
  CountIn(statistics_, &SPValueIndexStatistics::DirFrameWrites);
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
    header.TypeSpecific[packedByte_ - 24] = kPlainPayload;
  });
  return true;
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

bool TPDirFrameBase::DoLoadFromMemStream() {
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

// The payload's CRC must match. The header's capacity and count are outside input: they must
// satisfy 0 <= count <= capacity < 2^20, and the (unpacked) payload must hold capacity slots
// before anything is allocated for them.
bool TPDirFrameBase::Decode() {
  if (!PayloadCrcMatches()) return false;
  const SPFrameHeader header = GetHeader();
  int32_t capacity = 0;
  int32_t count = 0;
  std::memcpy(&capacity, header.TypeSpecific + kCapacityOffset, sizeof capacity);
  std::memcpy(&count, header.TypeSpecific + kCountOffset, sizeof count);
  const uint8_t packed = header.TypeSpecific[packedByte_ - 24];
  if (count < 0 || count > capacity || capacity >= kCapacityLimit) return false;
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
  std::vector<SPFrameDirEntry> entries(static_cast<size_t>(capacity));
  if (bytes > 0) std::memcpy(entries.data(), source->Memory(), static_cast<size_t>(bytes));
  TakeEntries(std::move(entries));
  count_ = count;
  SetFull(count >= capacity);
  return true;
}

}  // namespace HDB
