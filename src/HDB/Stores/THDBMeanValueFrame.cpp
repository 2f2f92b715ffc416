/*
 * Holds the mean records of one frame and turns them into stored bytes and back. AddMeanValue
 * fills the slots in order; a store writes them out, packs them when they exceed the frame's room,
 * pads and sets the CRC, and AfterStoreToFile tells the owner about a first write or a move.
 * Decode goes the other way and replaces the records in memory only when the whole frame has
 * passed its checks. Changes in memory use go through Charge, so each amount added must be taken
 * off again in the same size.
 */
#include "HDB/Stores/THDBMeanValueFrame.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/ZipStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

using Common::TPMeanValue;

namespace {

// Type-specific bytes of the frame header (offsets within the header, less 24).
constexpr size_t kChannelOffset = 32 - 24;
constexpr size_t kCapacityOffset = 40 - 24;
constexpr size_t kCountOffset = 44 - 24;
constexpr size_t kCodeOffset = 48 - 24;
constexpr size_t kOpenOffset = 49 - 24;
constexpr size_t kClassOffset = 50 - 24;
constexpr size_t kMarkerOffset = 51 - 24;
constexpr int kFastLevel = 2;
constexpr int kHardLevel = 6;

template <class T>
T HeaderField(const SPFrameHeader& header, size_t offset) {
  // Copied as bytes, because the header's byte array promises no alignment for T.
  T field;
  std::memcpy(&field, header.TypeSpecific + offset, sizeof field);
  return field;
}

template <class T>
void SetHeaderField(SPFrameHeader& header, size_t offset, const T& field) {
  std::memcpy(header.TypeSpecific + offset, &field, sizeof field);
}

int64_t PlainFrameBytes(uint32_t capacity) {
  return static_cast<int64_t>(capacity) * TPMeanValueFrame::kRecordSize + kFrameHeaderSize;
}

}  // namespace

TPMeanValueFrame::TPMeanValueFrame(TPHistoricalDataBase* database, TPMeanFrameOwner* owner,
                                   Common::TPFileStream* stream, int64_t channelId, int64_t containerBegin,
                                   uint8_t timeBaseCode, uint8_t secondClass, uint32_t capacity, int16_t frameNumber)
    : TPFileFrame(database, stream, ftMeanValue),
      owner_(owner),
      channelId_(channelId),
      containerBegin_(containerBegin),
      timeBaseCode_(timeBaseCode),
      frameNumber_(frameNumber),
      capacity_(std::min(capacity, kCapacityLimit)) {
  SetUnpack(true);
  // The variant decides how the sums of each record are stored. It goes into the header so that
  // Decode can read them back, and a decoded frame keeps the variant it was stored with.
  variant_ = database && database->OnePartFiles.load(std::memory_order_relaxed) ? TPMeanValue::ScaledSumVariant
                                                                                  : TPMeanValue::ExactSumVariant;
  PresetHeader([&](SPFrameHeader& header) {
    header.Variant = variant_;
    header.FrameNumber = frameNumber;
    SetHeaderField(header, kChannelOffset, channelId);
    SetHeaderField(header, kCapacityOffset, capacity_);
    // The real count is entered by DoStoreToMemStream.
    SetHeaderField(header, kCountOffset, uint32_t{0});
    header.TypeSpecific[kCodeOffset] = timeBaseCode;
    header.TypeSpecific[kClassOffset] = secondClass;
  });
  changeTime_ = firstChangeTime_ = Clock();
  accessTime_.store(changeTime_, std::memory_order_relaxed);
  // The slots exist in full from the start, so records_ does not grow while records are added.
  records_.assign(capacity_, nullptr);
  recordsPresent_ = true;
  new_ = true;
  SetInitialised();
  SetModified();
  Charge(0, kObjectBytes + kSlotBytes * capacity_);
}

// Nothing is known yet of capacity or records, so only the object itself is charged; Decode
// charges slots and records when they arrive.
TPMeanValueFrame::TPMeanValueFrame(TPHistoricalDataBase* database, TPMeanFrameOwner* owner,
                                   Common::TPFileStream* stream, int64_t channelId, int64_t containerBegin,
                                   uint8_t timeBaseCode, const SPStoredMeanFrame& stored)
    : TPFileFrame(database, stream, ftMeanValue, stored.Position),
      owner_(owner),
      channelId_(channelId),
      containerBegin_(containerBegin),
      timeBaseCode_(timeBaseCode),
      frameNumber_(stored.Number) {
  SetUnpack(true);
  SetFull(stored.Full);
  changeTime_ = firstChangeTime_ = Clock();
  accessTime_.store(changeTime_, std::memory_order_relaxed);
  Charge(0, kObjectBytes);
}

// The owner, if there is one, must still be alive here, because Charge calls it. The release is
// forced, so records go whatever state the frame is in.
TPMeanValueFrame::~TPMeanValueFrame() {
  EndCommands();
  ReleaseMeanValues(true);
  Charge(0, -kObjectBytes);
}

// Takes the database's last timer time, and reads the system clock only for a frame without a
// database.
int64_t TPMeanValueFrame::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::Now(false).count;
}

// The owner keeps record bytes and other memory apart, while the global counter takes their sum.
void TPMeanValueFrame::Charge(int64_t recordBytes, int64_t memoryBytes) {
  if (owner_) owner_->ChangeMemory(recordBytes, memoryBytes);
  HDBMeanMemory.fetch_add(recordBytes + memoryBytes);
}

// --- Records.

TPMeanValue* TPMeanValueFrame::AddMeanValue(const TPUTCTime& time) {
  // Null means that no record was added: the records are not in memory, the frame is full, or no
  // record could be created.
  if (!recordsPresent_) return nullptr;
  if (count_ >= capacity_) {
    SetFull(true);
    return nullptr;
  }
  TPMeanValue* record = TPMeanValue::Create();
  if (!record) return nullptr;
  *record = TPMeanValue(time, timeBaseCode_);
  // Frame number x 2^20 + index: the sixth record of frame 2 gets 2 x 1,048,576 + 5 = 2,097,157.
  // Decode compares the stored word with this.
  record->slot = MeanRecordSlot(frameNumber_, count_);
  records_[count_] = record;
  // The frame goes on owning the record, and FreeRecords destroys it.
  if (owner_) owner_->InsertMeanValue(record);
  RecordChanged();
  ++count_;
  // The record that takes the last slot marks the frame full at once: with capacity 100 the 100th
  // call does so, and the 101st returns null.
  if (count_ >= capacity_) {
    SetFull(true);
    FrameFilled();
  }
  Charge(kRecordSize, kNodeBytes);
  return record;
}

void TPMeanValueFrame::RecordChanged() {
  changeTime_ = Clock();
  // Must come before SetModified: only a change to an unmodified frame moves this time, so it
  // stays at the oldest change not yet saved.
  if (!IsModified()) firstChangeTime_ = changeTime_;
  SetModified();
}

// Frame 0 of the open last container is full: the container stops growing.
void TPMeanValueFrame::FrameFilled() {
  if (frameNumber_ != 0 || !owner_ || !owner_->IsGrowing()) return;
  owner_->ClearOpenEnd(false);
  // Keeps the open byte of the header in step with the container's mark.
  ChangeHeader([](SPFrameHeader& header) { header.TypeSpecific[kOpenOffset] = 0; });
}

void TPMeanValueFrame::FreeRecords() {
  for (uint32_t i = 0; i < count_ && i < records_.size(); ++i) TPMeanValue::Destroy(records_[i]);
  records_.clear();
  // clear() alone would keep the slot array allocated.
  records_.shrink_to_fit();
}

bool TPMeanValueFrame::ReleaseMeanValues(bool force) {
  // Unless forced, records stay while they hold unsaved changes or while a load or store of the
  // frame is pending.
  if (!force && (IsModified() || IsHeaderDirty() || GetLoadTicket() != 0 || GetStoreTicket() != 0)) return false;
  if (!recordsPresent_) return true;
  const int64_t records = static_cast<int64_t>(count_);
  FreeRecords();
  recordsPresent_ = false;
  // The counterpart of the charges made when the records came: 100 records in 128 slots take off
  // 100 records and nodes, but 128 slots. count_ and capacity_ keep their values; recordsPresent_
  // tells that the slots are gone.
  Charge(-kRecordSize * records, -(kNodeBytes * records + kSlotBytes * capacity_));
  return true;
}

// --- Encoding.

int TPMeanValueFrame::GetFrameSize() {
  return static_cast<int>(TPHistoricalDataBase::AlignFileSize(DataBase(), static_cast<uint32_t>(PlainFrameBytes(capacity_))));
}

bool TPMeanValueFrame::WriteRecords(Common::TPMemoryStream& stream) const {
  stream.Clear();
  stream.SetSize(kFrameHeaderSize);
  // Leaves the front of the stream free for the frame header.
  stream.Seek(kFrameHeaderSize, Common::soBeginning);
  uint8_t bytes[kRecordSize];
  for (uint32_t i = 0; i < count_; ++i) {
    records_[i]->PrepareForStore(bytes, variant_);
    if (stream.Write(bytes, kRecordSize) != kRecordSize) return false;
  }
  return true;
}

// Packs the payload only if it exceeds the frame's maximum size, and gives back the marker for the
// header. The marker of the last write chooses the start: a frame that needed hard packing then
// gets it at once, others try the fast level first. If the result is still too large, the frame
// gets more room.
uint8_t TPMeanValueFrame::PackToFit(uint8_t marker) {
  std::unique_ptr<Common::TPMemoryStream>& stream = PayloadStream();
  const int64_t maximum = GetMaximumSize();
  if (stream->Size() <= maximum) return kPlain;
  // A plain copy, to pack again harder when the fast packing is not enough.
  Common::TPMemoryStream plain;
  plain.SetSize(stream->Size());
  std::memcpy(plain.Memory(), stream->Memory(), static_cast<size_t>(stream->Size()));
  if (marker >= kPackedHard) {
    marker = Common::ZipStream(stream, kFrameHeaderSize, kHardLevel, false) ? kPackedHard : kPlain;
  } else {
    marker = Common::ZipStream(stream, kFrameHeaderSize, kFastLevel, false) ? kPacked : kPlain;
  }
  // The hard level is tried only when the fast one worked but did not save enough. It starts from
  // the plain copy, since the stream now holds packed bytes.
  if (stream->Size() > maximum && marker == kPacked) {
    auto again = std::make_unique<Common::TPMemoryStream>();
    again->SetSize(plain.Size());
    std::memcpy(again->Memory(), plain.Memory(), static_cast<size_t>(plain.Size()));
    if (Common::ZipStream(again, kFrameHeaderSize, kHardLevel, false)) {
      stream = std::move(again);
      marker = kPackedHard;
    } else {
      // Hard packing failed, so the plain bytes are put back to match the kPlain marker.
      stream = std::make_unique<Common::TPMemoryStream>();
      stream->SetSize(plain.Size());
      std::memcpy(stream->Memory(), plain.Memory(), static_cast<size_t>(plain.Size()));
      marker = kPlain;
    }
  }
  if (stream->Size() <= maximum) return marker;
  const int64_t size = stream->Size();
  if (HDBDebugFlags.load(std::memory_order_relaxed) & kDebugLines) {
    LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "MeanValueFrame MaxSize exceeded: 0x%16.16llX, %d, %d",
              static_cast<unsigned long long>(channelId_), static_cast<int>(size), static_cast<int>(maximum));
  }
  // Room for a tenth more records at this packing, at most the plain frame; a frame without
  // records takes the plain frame.
  int64_t wanted = PlainFrameBytes(capacity_);
  // Scales the packed size to full capacity and adds a ninth. With 9,000 bytes for 50 of 100
  // records: 9,000 x 10 x 100 / (9 x 50) = 20,000, unless the plain frame is smaller.
  if (count_ > 0) wanted = std::min(size * 10 * capacity_ / (9 * static_cast<int64_t>(count_)), wanted);
  const uint32_t moved = TPHistoricalDataBase::AlignFileSize(DataBase(), static_cast<uint32_t>(wanted));
  // A frame never written has no place to leave, so a larger maximum is enough. A stored one is
  // relocated, and moved_ makes the store write it whole and report the move afterwards.
  if (new_) {
    SetMaximumSize(moved);
  } else {
    Relocate(moved);
    moved_ = true;
  }
  // With the new room the next write may try the fast level again. Loading does not depend on
  // this, as Decode unpacks both markers alike.
  return marker == kPlain ? kPlain : kPacked;
}

bool TPMeanValueFrame::DoStoreToMemStream(int) {
  if (!recordsPresent_) return false;
  if (owner_) owner_->GetStatistics().FrameWrites.fetch_add(1, std::memory_order_relaxed);
  if (!WriteRecords(Payload())) return false;
  const uint8_t marker = PackToFit(GetHeader().TypeSpecific[kMarkerOffset]);
  // Fetched only now, because PackToFit may have put another stream in the place of the old one.
  Common::TPMemoryStream& payload = Payload();
  // A frame keeps its place unless it moves: it is rewritten whole from its payload on.
  const bool inPlace = GetPosition() != 0 && !moved_;
  int64_t size = payload.Size();
  // Version-20 files fill every frame to its maximum size; a frame rewritten in place keeps at
  // least the used size it has, so that what a load reads is what the CRC covers.
  if (owner_ && owner_->GetFileVersion() <= 20) size = std::max<int64_t>(size, GetMaximumSize());
  if (inPlace) size = std::max<int64_t>(size, GetCurrentSize());
  // The added bytes are zeroed before the CRC is taken, since it covers them too: a payload of
  // 5,000 bytes in a frame that uses 8,192 gets 3,192 zeros.
  if (size > payload.Size()) {
    const int64_t old = payload.Size();
    payload.SetSize(size);
    std::memset(payload.Memory() + old, 0, static_cast<size_t>(size - old));
  }
  if (inPlace) SetWritePosition(GetPosition() + kFrameHeaderSize);
  SetPayloadCrc(Crc32Update(payload.Memory() + kFrameHeaderSize, static_cast<int32_t>(size - kFrameHeaderSize),
                            kCrc32Start));
  const uint32_t count = count_;
  ChangeHeader([&](SPFrameHeader& header) {
    SetHeaderField(header, kCountOffset, count);
    header.TypeSpecific[kMarkerOffset] = marker;
  });
  return true;
}

void TPMeanValueFrame::AfterStoreToFile(int result) {
  if (result < 0) {
    // Written again, whole, at the next save.
    ResetExpectedSize();
    SetModified();
    return;
  }
  // new_ and moved_ are cleared only after a write that succeeded, so a failed first write is
  // still reported as new when a later one works.
  if (new_) {
    new_ = false;
    if (owner_) owner_->FrameStored(this);
  }
  if (moved_) {
    moved_ = false;
    if (owner_) owner_->FrameMoved(this);
  }
}

// --- Decoding.

void TPMeanValueFrame::BeforeLoadFromMemStream() { accessTime_.store(Clock(), std::memory_order_relaxed); }

bool TPMeanValueFrame::DoLoadFromMemStream() {
  SPMeanStatistics* statistics = owner_ ? &owner_->GetStatistics() : nullptr;
  // Counts attempts: a load that fails is in FrameLoads as well as in FrameFails.
  if (statistics) statistics->FrameLoads.fetch_add(1, std::memory_order_relaxed);
  if (Decode()) return true;
  if (statistics) statistics->FrameFails.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The header and payload are outside input: the channel, the capacity and count
// (count <= capacity <= 65,536), the frame number the directory lists (0 to 4,095), the variant
// and marker, the CRC, the (unpacked) size and every record's slot are checked before anything
// is taken.
bool TPMeanValueFrame::Decode() {
  const SPFrameHeader header = GetHeader();
  const auto channel = HeaderField<int64_t>(header, kChannelOffset);
  const auto capacity = HeaderField<uint32_t>(header, kCapacityOffset);
  const auto count = HeaderField<uint32_t>(header, kCountOffset);
  const uint8_t marker = header.TypeSpecific[kMarkerOffset];
  if (channel == 0 || !owner_ || channel != owner_->GetChannelId()) return false;
  if (count > capacity || capacity > kCapacityLimit || header.FrameNumber != frameNumber_) return false;
  // A number beyond 4,095 has no slot word (frame number x 2^20 + index stays 32 bits).
  if (frameNumber_ < 0 || frameNumber_ > kMaxFrameNumber) return false;
  if (header.Variant > TPMeanValue::ScaledSumVariant || marker > kPackedHard) return false;
  // Here the payload begins with the first record, without the room for the header that it has
  // when stored.
  const Common::TPMemoryStream& payload = Payload();
  if (!PayloadCrcMatches()) return false;
  Common::TPMemoryStream unpacked;
  const Common::TPMemoryStream* source = &payload;
  if (marker != kPlain) {
    if (!Common::UnzipStream(payload, unpacked, 0, payload.Size())) return false;
    source = &unpacked;
  }
  // More bytes than the records need are accepted, because a stored frame can be padded.
  if (source->Size() < static_cast<int64_t>(count) * kRecordSize) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t slot = 0;
    std::memcpy(&slot, source->Memory() + static_cast<size_t>(i) * kRecordSize + 60, sizeof slot);
    // Record 7 of frame 3 must carry 3 x 1,048,576 + 7 = 3,145,735; a record from another frame or
    // index fails the load.
    if (slot != MeanRecordSlot(frameNumber_, i)) return false;
  }
  std::vector<TPMeanValue*> records(capacity, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    TPMeanValue* record = TPMeanValue::Create();
    if (!record) {
      // The records made so far exist only in the local list, so they are destroyed here; those of
      // the frame are still untouched.
      for (uint32_t j = 0; j < i; ++j) TPMeanValue::Destroy(records[j]);
      return false;
    }
    uint8_t bytes[kRecordSize];
    std::memcpy(bytes, source->Memory() + static_cast<size_t>(i) * kRecordSize, kRecordSize);
    record->RestoreAfterLoad(bytes, header.Variant);
    records[i] = record;
  }
  // Nothing can fail the load from here on. The old records must go before count_ and capacity_
  // change, because the release takes off its charges by the old values. Forced, as a pending
  // ticket would otherwise stop it.
  ReleaseMeanValues(true);
  records_ = std::move(records);
  capacity_ = capacity;
  count_ = count;
  variant_ = header.Variant;
  timeBaseCode_ = header.TypeSpecific[kCodeOffset];
  recordsPresent_ = true;
  SetFull(count >= capacity);
  Charge(kRecordSize * count, kNodeBytes * count + kSlotBytes * capacity);
  SetInitialised();
  SetDecoded(true);
  // Runs to count, not capacity, as the slots beyond are null. If the container has a record for
  // the same start, that one stays and this one just keeps its slot here.
  for (uint32_t i = 0; i < count; ++i) owner_->InsertMeanValue(records_[i]);
  return true;
}

}  // namespace HDB
