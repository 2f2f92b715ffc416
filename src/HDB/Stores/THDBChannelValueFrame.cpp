#include "HDB/Stores/THDBChannelValueFrame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Memory/Prefetch.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/LzoBlock.h"
#include "Common/Streams/ZipStream.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;
using Common::TPMemoryStream;

namespace {

// Type-specific bytes of the frame header (offsets within the header).
constexpr size_t kChannelIdOffset = 32 - 24;
constexpr size_t kOpenByteOffset = 40 - 24;

// A block header: {CRC-16, flags, short length or 0, uint32 length}, the short form without
// the uint32.
constexpr int64_t kLongHeaderBytes = 8;
constexpr int64_t kShortHeaderBytes = 4;
constexpr uint32_t kShortFormMax = 255;
constexpr int kShortFormVersion = 23;
constexpr int kPackedVersion = 21;
constexpr int kFlagByteVersion = 20;

// Block indexes of a store: 0 packs the first block without size checks (restarted with them
// when it does not fit), 1 to 4 pack with size checks, kPlainBlocks writes plain blocks.
constexpr int kPlainBlocks = 5;
constexpr int kFastLevel = 4;
constexpr int kDefaultLevel = 6;
// A block is packed at once when its records take this many bytes per value.
constexpr int64_t kPackBytesPerValue = 10;

// Frame sizing.
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int64_t kMultiPartSpanSeconds = 3600;
constexpr int64_t kSingleFileSpanSeconds = 600;
constexpr double kNoValuesBytesPerValue = 40.0;
constexpr double kTargetMargin = 1.25;
constexpr int64_t kTargetReserve = 48;
constexpr int64_t kWideTargetReserve = 96;
constexpr int32_t kNearFullValues = 48;
constexpr int32_t kNearFullLargeValues = 2;
constexpr int64_t kLoadedTargetReserve = 48;
constexpr int64_t kLargeValueBytes = 40;
// Frames stay within what a used size (int32) can count.
constexpr uint64_t kLargestFrame = 0x7FFF0000;
// The alignment without a database.
constexpr int kNoDataBaseAlignment = 4096;

constexpr uint64_t kOfflineState = Client::TPValueState::Offline;

// The types the flag-byte records cannot hold but the packed ones can.
bool NeedsPackedRecords(TPValueType type) {
  switch (static_cast<int>(type)) {
    case 0:
    case 14:
    case 15:
    case 17:
    case 18:
    case 19:
      return true;
    default:
      return false;
  }
}

// Types whose decoded payload lies on the heap: a value the container kept is continued on a
// copy of its header only.
bool CopiesWithoutPayload(TPValueType type) {
  switch (type) {
    case TPValueType::Time:
    case TPValueType::String:
    case TPValueType::ChannelConfig:
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::BlockBool:
    case TPValueType::Utf8String:
    case TPValueType::Characteristic:
      return true;
    default:
      return false;
  }
}

// Packed records of these types are decoded but not handed to the container.
bool HandedOn(TPValueType type) {
  const int code = static_cast<int>(type);
  return code <= static_cast<int>(TPValueType::ClassificationCounter) || code >= static_cast<int>(TPValueType::NoMeanNone);
}

// The value the decoding goes on with once the container kept `value`: its header, and its
// payload unless that lies on the heap (markers and counters are copied whole, so that a
// record repeating the marker finds it). Null without memory.
TPValue* DecodingCopy(const TPValue& value) {
  if (!CopiesWithoutPayload(value.type)) return TPValue::NewCopy(value);
  TPValue* copy = TPValue::NewNone(value.channelId, value.GetStamp(), 0, value.kind);
  if (!copy) return nullptr;
  copy->type = value.type;
  copy->state = value.state;
  copy->SetConversionFlags(value.ConversionFlags());
  return copy;
}

int32_t ClampToInt32(double value) {
  if (!(value > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// How far ahead of the encoding a value's cell is fetched.
constexpr std::ptrdiff_t kPrefetchDistance = 8;

int64_t ChargeOf(const TPValue& value, int32_t perValue) { return int64_t{value.GetPayloadSize()} + perValue; }

}  // namespace

// What one store's encoding carries from block to block.
struct TPChannelValueFrame::SPEncoding {
  int64_t limit = 0;
  int version = 0;
  bool packed = false;
  int blockIndex = kPlainBlocks;
  int64_t blockStart = kFrameHeaderSize;
  bool continues = false;    // the current block starts from the kept reference value
  bool compressed = false;   // the current block was packed
  uint32_t encoded = 0;      // values encoded in this store
  TPChannelValueFrame::UnsavedValues::iterator cursor;  // the first value not encoded
};

// --- Construction.

TPChannelValueFrame::TPChannelValueFrame(TPHistoricalDataBase* database, TPValueFrameOwner* container,
                                         Common::TPFileStream* stream, int64_t sliceBegin, int16_t frameNumber,
                                         int formatVersion)
    : TPFileFrame(database, stream, ftChannelValue),
      container_(container),
      channelId_(container->GetChannelId()),
      sliceBegin_(sliceBegin),
      listedFull_(false),
      formatVersion_(formatVersion),
      isNew_(true) {
  SetUnpack(true);
  SetInitialised();
  PresetHeader([&](SPFrameHeader& header) {
    header.FrameNumber = frameNumber;
    std::memcpy(header.TypeSpecific + kChannelIdOffset, &channelId_, sizeof channelId_);
    header.TypeSpecific[kOpenByteOffset] = 1;
  });
  container_->ChangeObjectBytes(kObjectBytes);
  HDBValueMemory.fetch_add(kObjectBytes);
}

TPChannelValueFrame::TPChannelValueFrame(TPHistoricalDataBase* database, TPValueFrameOwner* container,
                                         Common::TPFileStream* stream, int64_t sliceBegin, int64_t filePosition,
                                         bool full, int formatVersion)
    : TPFileFrame(database, stream, ftChannelValue, filePosition),
      container_(container),
      channelId_(container->GetChannelId()),
      sliceBegin_(sliceBegin),
      listedFull_(full),
      formatVersion_(formatVersion),
      isNew_(false) {
  SetUnpack(true);
  SetFull(full);
  container_->ChangeObjectBytes(kObjectBytes);
  HDBValueMemory.fetch_add(kObjectBytes);
}

TPChannelValueFrame::~TPChannelValueFrame() {
  // No step of the frame's tickets may run on into the parts destroyed below.
  EndCommands();
  for (TPValue* value : unsaved_) TPValue::Release(value);
  unsaved_.clear();
  referenceValue_.reset();
  HDBValueMemory.fetch_sub(unsavedMemory_ + kObjectBytes);
  container_->ChangeObjectBytes(-kObjectBytes);
}

int64_t TPChannelValueFrame::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : 0;
}

int TPChannelValueFrame::FileAlignment() const {
  return DataBase() ? DataBase()->GetFileAlignment() : kNoDataBaseAlignment;
}

void TPChannelValueFrame::ReportLost(uint32_t count, int64_t firstTime, int64_t lastTime, const char* reason,
                                     TPLossReason cause) const {
  if (count == 0) return;
  if (DataBase()) {
    DataBase()->ReportLostValues(channelId_, firstTime, lastTime, count, reason, TPLostValueKind::RawValues, cause);
    return;
  }
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Values lost: %u values of a frame without database: %s", count,
            reason);
}

// --- Adding values.

bool TPChannelValueFrame::AddValue(TPValue* value) {
  if (!IsInitialised()) return false;
  if (value->timeNs < lastTime_) needsSort_ = true;
  unsaved_.push_back(value);
  byteEstimate_ += static_cast<uint64_t>(ChargeOf(*value, kEstimateBytesPerValue));
  const int64_t memory = ChargeOf(*value, kMemoryBytesPerValue);
  unsavedMemory_ += memory;
  if (DataBase()) {
    DataBase()->FrameMemoryDelta += static_cast<int32_t>(memory);
  } else {
    HDBValueMemory.fetch_add(memory);
  }
  lastTime_ = value->timeNs;
  ++valueCount_;
  if (!IsModified()) {
    SetModified();
    firstChangeTime_ = Clock();
  }
  if (targetCount_ > 0 && valueCount_ >= static_cast<uint32_t>(targetCount_)) {
    targetCount_ = 0;
    const bool ending = nearFull_;
    nearFull_ = false;
    AskForSave();
    if (ending) EndGrowing();
    return true;
  }
  const bool overThreshold = container_->IsGrowing() &&
                             int64_t{container_->GetValueBytes()} > int64_t{container_->GetMemoryThreshold()};
  if (overThreshold || byteEstimate_ > container_->GetFrameSize()) {
    if (targetCount_ != 0) {
      targetCount_ = 0;
      nearFull_ = false;
    }
    AskForSave();
    EndGrowing();
  }
  return true;
}

void TPChannelValueFrame::AskForSave() {
  if (GetStoreTicket() == 0) container_->SaveToFile(0);
}

void TPChannelValueFrame::EndGrowing() {
  if (GetHeader().FrameNumber != 0 || !container_->IsGrowing()) return;
  container_->StopGrowing();
  ChangeHeader([](SPFrameHeader& header) { header.TypeSpecific[kOpenByteOffset] = 0; });
}

int TPChannelValueFrame::GetFrameSize() { return 0; }

// --- Encoding.

bool TPChannelValueFrame::DoStoreToMemStream(int limit) {
  if (unsaved_.empty()) return true;
  if (DataBase()) DataBase()->ValueFrameStatistics.Writes.fetch_add(1, std::memory_order_relaxed);
  try {
    return Encode(limit);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    REPORT_CURRENT_EXCEPTION("TPChannelValueFrame::DoStoreToMemStream");
    AfterEncodingFailed();
    return false;
  }
}

// The encoding could not finish: nothing of it may reach the file. The values stay unsaved
// (the database is lost for them: the frame layer reports the failure as fatal).
void TPChannelValueFrame::AfterEncodingFailed() {
  referenceValue_.reset();
  GuardCall("TPChannelValueFrame::DoStoreToMemStream", [this] {
    try {
      Payload().SetSize(kFrameHeaderSize);
    } catch (const Common::EStreamError&) {
      Payload().Clear();
    }
    int64_t first = std::numeric_limits<int64_t>::max();
    int64_t last = std::numeric_limits<int64_t>::min();
    for (const TPValue* value : unsaved_) {
      first = std::min(first, value->timeNs);
      last = std::max(last, value->timeNs);
    }
    ReportLost(static_cast<uint32_t>(unsaved_.size()), first, last, "the encoding failed", TPLossReason::Encoding);
  });
}

bool TPChannelValueFrame::Encode(int limit) {
  if (!ReachFormatVersion()) {
    SetFull(true);
    AfterEncodingFailed();
    ReleaseUnsaved();
    return false;
  }
  TPMemoryStream& payload = Payload();
  payload.Clear();
  if (needsSort_) std::stable_sort(unsaved_.begin(), unsaved_.end(), Common::EarlierInTime);
  // The payload stream keeps the reserved room until the encoding ends (packing replaces it).
  const std::unique_ptr<TPChannelValueFrame, void (*)(TPChannelValueFrame*)> reserved(
      this, [](TPChannelValueFrame* frame) { frame->Payload().SetMinCapacity(0); });
  ReserveStream(limit);

  SPEncoding run;
  run.limit = limit;
  run.version = formatVersion_;
  run.packed = formatVersion_ >= kPackedVersion;
  run.blockIndex = DataBase() && DataBase()->CompressedFormat && !DataBase()->OnePartFiles ? 0 : kPlainBlocks;
  run.cursor = unsaved_.begin();
  payload.SetSize(kFrameHeaderSize + kLongHeaderBytes);
  payload.SetPosition(kFrameHeaderSize + kLongHeaderBytes);
  EncodeBlock(run);

  const UnsavedValues::iterator encodedEnd = run.cursor;
  if (run.cursor != unsaved_.end()) {
    SetFull(true);
    HandOnRemaining(run.cursor);
  }
  if (referenceValue_ && (referenceValue_->state & kOfflineState)) container_->StopGrowing();
  const int64_t streamSize = Payload().Size();
  const double bytesPerValue =
      run.encoded > 0 ? static_cast<double>(streamSize - kFrameHeaderSize) / run.encoded : kNoValuesBytesPerValue;
  if (limit == 0) {
    SizeFrame(bytesPerValue);
    run.limit = int64_t{GetMaximumSize()} - kFrameHeaderSize;
  }
  if (!IsFull()) ComputeTarget(run.limit, bytesPerValue, run.encoded);
  if (IsFull()) {
    EndGrowing();
    referenceValue_.reset();
  }
  carried_ = {};
  for (auto value = unsaved_.begin(); value != encodedEnd; ++value) {
    const int64_t time = (*value)->timeNs;
    carried_.firstTime = carried_.count == 0 ? time : std::min(carried_.firstTime, time);
    carried_.lastTime = carried_.count == 0 ? time : std::max(carried_.lastTime, time);
    ++carried_.count;
  }
  ReleaseUnsaved();
  return true;
}

// Reads the part's format version; values that only the packed records hold raise a part of
// format 20 to 21 before they are encoded. False when the raise failed.
bool TPChannelValueFrame::ReachFormatVersion() {
  formatVersion_ = container_->GetFileVersion();
  if (formatVersion_ > kFlagByteVersion) return true;
  const bool needsPacked =
      std::any_of(unsaved_.begin(), unsaved_.end(), [](const TPValue* value) { return NeedsPackedRecords(value->type); });
  if (!needsPacked) return true;
  if (!container_->RaiseFileVersion(kPackedVersion)) return false;
  formatVersion_ = container_->GetFileVersion();
  return formatVersion_ >= kPackedVersion;
}

// Room for the encoding, taken once and kept while it runs: half as much again as the frame
// may take, or by the byte estimate for a first store. Only a hint: without memory the stream
// grows as it goes.
void TPChannelValueFrame::ReserveStream(int limit) {
  uint64_t reserve = 0;
  if (limit != 0) {
    reserve = static_cast<uint64_t>(std::max(limit, 0)) * 3 / 2;
  } else if (valueCount_ > 0 && byteEstimate_ / valueCount_ > kLargeValueBytes) {
    reserve = byteEstimate_ * 11 / 10;
  } else {
    reserve = byteEstimate_ / 2;
  }
  try {
    Payload().SetMinCapacity(static_cast<uint32_t>(std::min<uint64_t>(reserve, kLargestFrame)));
  } catch (const Common::EStreamError&) {
  }
}

TPValue* TPChannelValueFrame::NewDefaultReference() const {
  return TPValue::NewFloat(channelId_, TPUTCTime::ZeroTime(), Client::TPValueState::ScalarPayload,
                           Client::TPValueKind::Sample, 0.0f);
}

// The block loop: blocks from run.blockStart on, until the values are encoded, the room is
// taken or a block is empty.
void TPChannelValueFrame::EncodeBlock(SPEncoding& run) {
  for (;;) {
    run.continues = referenceValue_ != nullptr;
    TPValueHold start(run.continues ? referenceValue_.release() : NewDefaultReference());
    if (!start) throw Common::EStreamError("TPChannelValueFrame: no value for the reference");
    const TPValue* previous = start.get();
    const bool checked = run.blockIndex != 0 && run.limit != 0;
    TPMemoryStream* payload = &Payload();
    while (run.cursor != unsaved_.end()) {
      TPValue* value = *run.cursor;
      // The values were queued long ago: their cells are fetched ahead for the encoding's reads.
      if (unsaved_.end() - run.cursor > kPrefetchDistance) {
        Common::Prefetch<Common::TPFetch::Read>(run.cursor[kPrefetchDistance]);
      }
      const int64_t mark = payload->Position();
      const bool written = run.packed ? Client::PackValue(value, *payload, previous, false)
                                      : Client::WriteValueDelta(value, *payload, previous, false);
      if (!written) {
        payload->SetSize(mark);
        run.cursor = CutOut(run.cursor);
        continue;
      }
      if (checked && payload->Position() > run.limit) {
        payload->SetSize(mark);
        break;
      }
      previous = value;
      ++run.encoded;
      ++run.cursor;
    }
    if (run.packed) referenceValue_.reset(TPValue::Share(const_cast<TPValue*>(previous)));
    start.reset();
    payload->SetSize(payload->Position());
    if (payload->Size() - run.blockStart - kLongHeaderBytes <= 0) {
      payload->SetSize(run.blockStart);
      return;
    }
    run.compressed = CompressBlock(run);
    if (run.blockIndex == 0 && run.limit != 0 && Payload().Size() > run.limit) {
      // The packed first block does not fit: again, value by value with size checks.
      run.cursor = unsaved_.begin();
      run.encoded = 0;
      referenceValue_.reset();
      run.blockIndex = 1;
      Payload().SetSize(run.blockStart + kLongHeaderBytes);
      Payload().SetPosition(run.blockStart + kLongHeaderBytes);
      continue;
    }
    WriteBlockHeader(run);
    payload = &Payload();
    if (run.cursor == unsaved_.end() || !run.compressed || run.limit <= payload->Size() + kLongHeaderBytes) return;
    run.blockStart = payload->Size();
    payload->SetSize(run.blockStart + kLongHeaderBytes);
    payload->SetPosition(run.blockStart + kLongHeaderBytes);
    ++run.blockIndex;
  }
}

// A value no record can hold costs only itself: it leaves the unsaved values (its memory goes
// with the others at the end of the store) and is reported.
TPChannelValueFrame::UnsavedValues::iterator TPChannelValueFrame::CutOut(UnsavedValues::iterator position) {
  TPValue* value = *position;
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Value frame: a value no value record can hold is not stored: %s",
            value->GetDebugText().c_str());
  ReportLost(1, value->timeNs, value->timeNs, "no value record can hold it");
  byteEstimate_ -= std::min<uint64_t>(byteEstimate_, static_cast<uint64_t>(ChargeOf(*value, kEstimateBytesPerValue)));
  --valueCount_;
  TPValue::Release(value);
  return unsaved_.erase(position);
}

// Packs the current block's records with zlib when that is allowed and worth it; whether the
// block is packed now.
bool TPChannelValueFrame::CompressBlock(SPEncoding& run) {
  const int64_t data = Payload().Size() - run.blockStart - kLongHeaderBytes;
  bool compressed = false;
  if (run.blockIndex < kPlainBlocks &&
      (previousBlockCompressed_ || (run.encoded > 0 && data / run.encoded >= kPackBytesPerValue))) {
    const bool fast = !DataBase() || DataBase()->HighThroughput;
    compressed = Common::ZipStream(PayloadStream(), run.blockStart + kLongHeaderBytes, fast ? kFastLevel : kDefaultLevel,
                                   false);
    Payload().SetPosition(Payload().Size());
  }
  previousBlockCompressed_ = compressed;
  return compressed;
}

// The header of the block that ends the stream, in the short form where it may, and its CRC.
void TPChannelValueFrame::WriteBlockHeader(const SPEncoding& run) {
  TPMemoryStream& payload = Payload();
  const auto length = static_cast<uint32_t>(payload.Size() - run.blockStart - kLongHeaderBytes);
  const bool shortForm = run.version >= kShortFormVersion && length <= kShortFormMax;
  const uint8_t flags = static_cast<uint8_t>((run.compressed ? VB_ZLIB : 0) | (run.packed ? VB_PACKED : 0) |
                                             (run.continues ? VB_CONTINUED : 0));
  uint8_t* block = payload.Memory() + run.blockStart;
  block[0] = 0;
  block[1] = 0;
  block[2] = flags;
  block[3] = shortForm ? static_cast<uint8_t>(length) : 0;
  std::memcpy(block + 4, &length, sizeof length);
  int64_t headerBytes = kLongHeaderBytes;
  if (shortForm) {
    std::memmove(block + kShortHeaderBytes, block + kLongHeaderBytes, length);
    payload.SetSize(payload.Size() - (kLongHeaderBytes - kShortHeaderBytes));
    payload.SetPosition(payload.Size());
    headerBytes = kShortHeaderBytes;
    block = payload.Memory() + run.blockStart;
  }
  const uint16_t crc = Crc16Update(block, static_cast<int32_t>(headerBytes + length), kCrc16Start);
  std::memcpy(block, &crc, sizeof crc);
}

// Values that did not fit go to a new frame of the container.
void TPChannelValueFrame::HandOnRemaining(UnsavedValues::iterator from) {
  for (auto position = from; position != unsaved_.end(); ++position) {
    TPValue* shared = TPValue::Share(*position);
    if (shared && container_->AddValueToFrame(shared)) continue;
    TPValue::Release(shared);
    ReportLost(1, (*position)->timeNs, (*position)->timeNs, "the container took it back from a full frame");
  }
}

// The first store's decision how much file space the frame takes.
void TPChannelValueFrame::SizeFrame(double bytesPerValue) {
  TPHistoricalDataBase* const database = DataBase();
  const int64_t streamSize = Payload().Size();
  const uint64_t frameSize = container_->GetFrameSize();
  const int64_t elapsed = Clock() - firstChangeTime_;
  const int64_t span = unsaved_.empty() ? 0 : unsaved_.back()->timeNs - unsaved_.front()->timeNs;
  const bool multiPart = database && database->IsMultiPart();
  const bool closing = database && !multiPart && database->State.load() == dsClosing;
  const bool exactly = closing || !container_->IsGrowing() || static_cast<uint64_t>(streamSize) > frameSize * 2 / 3 ||
                       elapsed < kNsPerSecond || valueCount_ == 0 || (valueCount_ > 1 && span / elapsed >= 2);
  uint64_t maximum = 0;
  if (exactly) {
    // The frame takes what it holds; a later frame of the container a quarter more, up to the
    // container's frame size, and never less than it holds.
    maximum = static_cast<uint64_t>(streamSize);
    if (GetHeader().FrameNumber > 0) {
      maximum = std::max(maximum, std::min(frameSize, maximum * 5 / 4));
    }
    SetFull(true);
  } else {
    // Room for the values of an hour (ten minutes for a single file) at the rate seen so far.
    const unsigned __int128 span128 = static_cast<unsigned __int128>(multiPart ? kMultiPartSpanSeconds : kSingleFileSpanSeconds);
    const unsigned __int128 expected = span128 * valueCount_ * kNsPerSecond / static_cast<uint64_t>(elapsed);
    uint64_t values = expected > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                      : static_cast<uint64_t>(expected);
    values = std::max<uint64_t>(values, HDBMinFrameValues.load(std::memory_order_relaxed));
    const unsigned __int128 wanted = static_cast<unsigned __int128>(values) * byteEstimate_ / valueCount_;
    uint64_t bytes = wanted > frameSize ? frameSize : static_cast<uint64_t>(wanted);
    bytes = std::max<uint64_t>(bytes, HDBMinFrameBytes.load(std::memory_order_relaxed));
    const uint64_t perValue = std::max<uint64_t>(byteEstimate_ / valueCount_, 1);
    const double estimate =
        static_cast<double>(bytes / perValue) * bytesPerValue - static_cast<double>(FileAlignment() / 2);
    const double aligned = TPHistoricalDataBase::AlignFileSize(database, static_cast<uint32_t>(streamSize));
    const double larger = std::min(std::max(estimate, aligned), static_cast<double>(kLargestFrame));
    maximum = static_cast<uint64_t>(larger);
    if (maximum * 4 / 5 < static_cast<uint64_t>(streamSize)) {
      maximum = static_cast<uint64_t>(streamSize);
      SetFull(true);
    }
  }
  maximum = std::min(maximum, kLargestFrame);
  SetMaximumSize(TPHistoricalDataBase::AlignFileSize(database, static_cast<uint32_t>(maximum)));
}

// After a store: the number of unsaved values at which the frame asks for its next save.
void TPChannelValueFrame::ComputeTarget(int64_t limit, double bytesPerValue, uint32_t encoded) {
  const int64_t room = limit - Payload().Size();
  int32_t target = 0;
  if (bytesPerValue > kNoValuesBytesPerValue && encoded > 0) {
    target = byteEstimate_ > 0
                 ? ClampToInt32(std::trunc(static_cast<double>(room) * valueCount_ / static_cast<double>(byteEstimate_)))
                 : 0;
    nearFull_ = target <= kNearFullLargeValues;
  } else {
    const int64_t reserve = FileAlignment() > static_cast<int>(kFramePlacement) ? kWideTargetReserve : kTargetReserve;
    target = ClampToInt32(std::trunc(static_cast<double>(room - reserve) / (bytesPerValue * kTargetMargin)));
    nearFull_ = target <= kNearFullValues;
    if (nearFull_) target = static_cast<int32_t>(int64_t{target} * 11 / 10);
  }
  targetCount_ = target;
  if (target <= 0) SetFull(true);
}

void TPChannelValueFrame::ReleaseUnsaved() {
  for (TPValue* value : unsaved_) TPValue::Release(value);
  unsaved_.clear();
  // A frame that takes no more values gives its room back.
  if (IsFull()) unsaved_.shrink_to_fit();
  HDBValueMemory.fetch_sub(unsavedMemory_);
  unsavedMemory_ = 0;
  valueCount_ = 0;
  byteEstimate_ = 0;
  lastTime_ = 0;
  needsSort_ = false;
}

void TPChannelValueFrame::AfterStoreToFile(int result) {
  const SPCarriedValues carried = carried_;
  carried_ = {};
  if (result != 0) {
    ReportLost(carried.count, carried.firstTime, carried.lastTime,
               ("the write failed (" + std::to_string(result) + ")").c_str());
    // The next block must not continue from a block that is not in the file.
    referenceValue_.reset();
    return;
  }
  if (!isNew_) return;
  isNew_ = false;
  container_->FrameWritten(this);
}

// --- Decoding.

void TPChannelValueFrame::BeforeLoadFromMemStream() {
  targetCount_ = 0;
  nearFull_ = false;
  loadTime_ = Clock();
}

// One block's header and where its data lie, read from the payload's bytes.
struct TPChannelValueFrame::SPBlock {
  uint8_t flags = 0;
  int64_t headerBytes = 0;
  int64_t length = 0;
  int64_t dataOffset = 0;

  // False when the header or the data it announces run past `size`.
  bool Read(const uint8_t* bytes, int64_t size, int64_t offset) {
    if (size - offset < kShortHeaderBytes) return false;
    flags = bytes[offset + 2];
    if (bytes[offset + 3] != 0) {
      headerBytes = kShortHeaderBytes;
      length = bytes[offset + 3];
    } else {
      if (size - offset < kLongHeaderBytes) return false;
      uint32_t announced = 0;
      std::memcpy(&announced, bytes + offset + 4, sizeof announced);
      headerBytes = kLongHeaderBytes;
      length = announced;
    }
    dataOffset = offset + headerBytes;
    return length <= size - dataOffset;
  }

  // The CRC over the header with its CRC field 0, then the data.
  bool CrcMatches(const uint8_t* bytes, int64_t offset) const {
    static constexpr uint8_t kZeroField[2] = {0, 0};
    uint16_t crc = Crc16Update(kZeroField, sizeof kZeroField, kCrc16Start);
    crc = Crc16Update(bytes + offset + 2, static_cast<int32_t>(headerBytes - 2), crc);
    crc = Crc16Update(bytes + dataOffset, static_cast<int32_t>(length), crc);
    uint16_t stored = 0;
    std::memcpy(&stored, bytes + offset, sizeof stored);
    return crc == stored;
  }
};

bool TPChannelValueFrame::DoLoadFromMemStream() {
  TPHistoricalDataBase* const database = DataBase();
  if (database) database->ValueFrameStatistics.Loads.fetch_add(1, std::memory_order_relaxed);
  const SPFrameHeader header = GetHeader();
  if (header.TypeSpecific[kOpenByteOffset] == 0 || listedFull_) SetFull(true);
  int64_t channel = 0;
  std::memcpy(&channel, header.TypeSpecific + kChannelIdOffset, sizeof channel);
  if (channel == 0 || channel != channelId_) return false;
  uint32_t decoded = 0;
  if (!DecodeBlocks(decoded)) {
    if (database) database->ValueFrameStatistics.Fails.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  SetInitialised();
  SetDecoded(true);
  if (!IsFull()) ComputeLoadedTarget(decoded);
  return true;
}

bool TPChannelValueFrame::DecodeBlocks(uint32_t& decoded) {
  const TPMemoryStream& payload = Payload();
  const uint8_t* const bytes = payload.Memory();
  const int64_t size = payload.Size();
  TPValueHold reference;
  TPMemoryStream records;
  for (int64_t offset = 0; offset < size;) {
    SPBlock block;
    if (!block.Read(bytes, size, offset) || !block.CrcMatches(bytes, offset)) return false;
    if (block.flags & VB_ZLIB) {
      if (!Common::UnzipStream(payload, records, block.dataOffset, block.length)) return false;
    } else if (block.flags & VB_LZO) {
      if (!Common::ReadLzoBlock(payload, records, block.dataOffset, block.length)) return false;
    } else {
      records.SetSize(block.length);
      if (block.length > 0) std::memcpy(records.Memory(), bytes + block.dataOffset, static_cast<size_t>(block.length));
    }
    records.SetPosition(0);
    offset = block.dataOffset + block.length;
    const bool packed = (block.flags & VB_PACKED) != 0;
    // A flag-byte block, and a packed one that does not continue, starts from the default
    // reference value.
    if (!packed || !(block.flags & VB_CONTINUED)) reference.reset();
    if (!reference) reference.reset(NewDefaultReference());
    if (!reference || !DecodeRecords(records, packed, reference, decoded)) return false;
  }
  return true;
}

// The records of one block into the container; what the container counts for them goes to its
// counts and to HDBValueMemory once for the block, also when a record fails.
bool TPChannelValueFrame::DecodeRecords(TPMemoryStream& records, bool packed, TPValueHold& reference,
                                        uint32_t& decoded) {
  TPValueFrameOwner::SPInsertCounts counts;
  bool good = true;
  while (records.Position() < records.Size()) {
    good = packed ? Client::UnpackValue(reference.get(), records) : Client::ReadValueDelta(reference.get(), records);
    if (!good) break;
    ++decoded;
    if (packed && !HandedOn(reference->type)) continue;
    container_->InsertValue(reference.get(), counts);
    // A value the container keeps is never written again: the next record goes into a copy.
    if (reference->RefCount() > 1) {
      reference.reset(DecodingCopy(*reference));
      if (!reference) {
        good = false;
        break;
      }
    }
  }
  container_->ApplyInsertCounts(counts);
  if (counts.memory != 0) HDBValueMemory.fetch_add(counts.memory);
  return good;
}

// After a load: the values that may still come, from the room behind the used size and the
// bytes per value so far.
void TPChannelValueFrame::ComputeLoadedTarget(uint32_t decoded) {
  const int64_t values = std::max<int64_t>(decoded, 1);
  const int64_t used = std::max<int64_t>(GetCurrentSize(), 1);
  const int64_t perValue = std::max<int64_t>(used / values, 1);
  const int64_t room = int64_t{GetMaximumSize()} - used - kLoadedTargetReserve;
  const int32_t target = ClampToInt32(std::trunc(std::max(1.0, static_cast<double>(room) / static_cast<double>(perValue))));
  targetCount_ = target;
  nearFull_ = used / values > kLargeValueBytes ? target <= kNearFullLargeValues : target <= kNearFullValues;
}

}  // namespace HDB
