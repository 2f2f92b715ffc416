/*
 * Keeps a part's values in memory, per channel and sorted by time, and backs them with a chain of
 * frames in the part's file. A load follows the chain one ticket step at a time, each frame
 * decoding its records straight into the container's maps; until the chain's end is reached the
 * container takes no values. A new value is coded as a difference to the frame's last added one,
 * collected in the last frame and entered in the maps; when that frame cannot take it, a new frame
 * is appended. A save writes the frames oldest first and links each new one into the chain only
 * after its write. Reads are served from the maps alone.
 */
#include "HDB/Stores/THDBNoMeanValueContainer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Config/TPChannelGroup.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBFileOrderKey.h"

namespace HDB {

using Client::TPTextEncoding;
using Client::TPValue;

namespace {

// Header bytes of the frame type, as indexes into the type-specific bytes.
constexpr size_t kEarliestIndex = TPNoMeanValueFrame::kEarliestByte - 24;
constexpr size_t kLatestIndex = TPNoMeanValueFrame::kLatestByte - 24;
constexpr size_t kUtf8Index = TPNoMeanValueFrame::kUtf8Byte - 24;
// A frame's used size is an int32: no frame may be larger (less the room of the alignment).
constexpr int64_t kLargestFrame = std::numeric_limits<int32_t>::max() - 4096;
constexpr int64_t kNoArgument = 0;

// Copied bytewise, so the field's place in the header need not be aligned for an int64.
int64_t TimeField(const SPFrameHeader& header, size_t index) {
  int64_t time = 0;
  std::memcpy(&time, header.TypeSpecific + index, sizeof time);
  return time;
}

void SetTimeField(SPFrameHeader& header, size_t index, int64_t time) {
  std::memcpy(header.TypeSpecific + index, &time, sizeof time);
}

// The decoder's working value before the first record of a frame.
TPValue* NewWorkValue() {
  TPValue* value = TPValue::NewNone(0, TPUTCTime(), 0x2000, Client::TPValueKind::Unspecified);
  if (value) value->type = static_cast<Client::TPValueType>(0);
  return value;
}

// What InsertValue counts for one value: its payload plus a fixed amount for the value and its
// entry.
int64_t PayloadCharge(const TPValue& value) { return value.GetPayloadSize() + TPNoMeanValueContainer::kValueBytes; }

}  // namespace

// --- Frames.

TPNoMeanValueFrame::TPNoMeanValueFrame(TPHistoricalDataBase* database, TPNoMeanValueContainer* owner,
                                       Common::TPFileStream* stream, int16_t number, uint8_t variant)
    : TPFileFrame(database, stream, ftNoMeanValue), owner_(owner), number_(number) {
  HDBObjectMemory.fetch_add(kObjectBytes);
  // The variant must be in the header before the first value: AddValue reserves room for a block
  // header by it, and EncodeCarried picks the payload's form by it.
  PresetHeader([number, variant](SPFrameHeader& header) {
    header.FrameNumber = number;
    header.Variant = variant;
  });
  // AddValue answers Closed for a frame that is not initialised. A new frame is ready at once; one
  // read from the file gets there in DoLoadFromMemStream, after its decoding.
  SetInitialised();
}

TPNoMeanValueFrame::TPNoMeanValueFrame(TPHistoricalDataBase* database, TPNoMeanValueContainer* owner,
                                       Common::TPFileStream* stream, int64_t position, int16_t number)
    : TPFileFrame(database, stream, ftNoMeanValue, position), owner_(owner), number_(number) {
  HDBObjectMemory.fetch_add(kObjectBytes);
  // A frame read from the file was reached through the header field or its predecessor's link, so
  // DoSaveToFile must queue no link step for it.
  linkSettled = true;
}

TPNoMeanValueFrame::~TPNoMeanValueFrame() {
  GuardCall("TPNoMeanValueFrame::~TPNoMeanValueFrame", [this] {
    // Tickets end before the members go, since a write still pending would use the waiting
    // records.
    EndCommands();
    if (last_) TPValue::Release(last_);
    last_ = nullptr;
    waiting_.reset();
  });
  HDBObjectMemory.fetch_sub(kObjectBytes);
}

// Decides the text encoding of the decoding. A frame with this mark is only read: AddValue answers
// Closed, and new values go to another frame.
bool TPNoMeanValueFrame::IsUtf8() const { return GetHeader().TypeSpecific[kUtf8Index] != 0; }

int64_t TPNoMeanValueFrame::GetEarliestTime() const { return TimeField(GetHeader(), kEarliestIndex); }

int64_t TPNoMeanValueFrame::GetLatestTime() const { return TimeField(GetHeader(), kLatestIndex); }

int64_t TPNoMeanValueFrame::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::NowNs(false);
}

uint32_t TPNoMeanValueFrame::MinimumSize() const {
  return DataBase() && DataBase()->IsMultiPart() ? TPNoMeanValueContainer::kMultiPartFrameSize
                                                 : TPNoMeanValueContainer::kFrameSize;
}

// Set once the next frame has taken the value that found no room here; from then on AddValue
// answers Closed.
void TPNoMeanValueFrame::MarkFull() {
  SetFull(true);
  MarkHeaderDirty();
}

// Codes the value behind the waiting records first and judges its size afterwards, because the
// length of a difference is known only once it is written. Each answer but Taken after that cuts
// the stream back, so `waiting_` holds whole accepted records only. Closed and NoRoom let the
// container try a new frame; Refused means that no frame would take the value.
TPNoMeanValueFrame::TPAddResult TPNoMeanValueFrame::AddValue(TPValue* value) {
  if (IsUtf8() || IsFull() || !IsInitialised()) return TPAddResult::Closed;
  if (!waiting_) waiting_ = std::make_unique<Common::TPMemoryStream>();
  Common::TPMemoryStream& waiting = *waiting_;
  const int64_t before = waiting.Size();
  waiting.SetPosition(before);
  const auto cutBack = [&](TPAddResult result) {
    waiting.SetSize(before);
    return result;
  };
  // The coding base is the last value added to this object. Decoding does not set `last_`, so the
  // first record added to a frame read from the file is coded without a predecessor.
  if (!Client::WriteValueDelta(value, waiting, last_)) return cutBack(TPAddResult::Refused);
  // All waiting records go out as one block, so a block header is counted once, not per record.
  const int64_t blockHeader = GetVariant() == 1 ? kBlockHeaderSize : 0;
  // What the frame holds after the pending write, and what the waiting records add to it.
  const int32_t expected = GetExpectedSize();
  // An expected size of 0 stands for a frame without content, where only the frame header is used.
  // With 5000 bytes expected, 300 waiting and a block header of 8, `needed` is 5308.
  const int64_t used = expected == 0 ? kFrameHeaderSize : expected;
  const int64_t needed = used + waiting.Size() + blockHeader;
  if (GetMaximumSize() == 0) {
    // The first value sizes a new frame: a record no frame can hold is refused.
    if (IsStored()) return cutBack(TPAddResult::Closed);
    if (needed > kLargestFrame) return cutBack(TPAddResult::Refused);
    // A value larger than the usual frame gets a frame of its own size; smaller ones start a frame
    // of the minimum size.
    const auto size = static_cast<uint32_t>(std::max<int64_t>(MinimumSize(), needed));
    SetMaximumSize(TPHistoricalDataBase::AlignFileSize(DataBase(), size));
  }
  // Exactly filling the frame is allowed; one byte more is NoRoom.
  if (needed > int64_t{GetMaximumSize()}) return cutBack(TPAddResult::NoRoom);
  SetModified();
  changeTime_ = Clock();
  NoteTime(value->timeNs);
  // The new share is taken before the old one is released, so the value survives even when it is
  // the same object as `last_`.
  TPValue* shared = TPValue::Share(value);
  if (last_) TPValue::Release(last_);
  last_ = shared;
  return TPAddResult::Taken;
}

// Widens the frame's time range in the header. An earliest time of 0 counts as not set: from 0 and
// 0, time 500 gives 500 to 500, then 300 gives 300 to 500, and 400 changes nothing.
void TPNoMeanValueFrame::NoteTime(int64_t time) {
  const SPFrameHeader header = GetHeader();
  const int64_t earliest = TimeField(header, kEarliestIndex);
  const int64_t latest = TimeField(header, kLatestIndex);
  const bool earlier = earliest == 0 || earliest > time;
  const bool later = latest < time;
  if (!earlier && !later) return;
  ChangeHeader([&](SPFrameHeader& changed) {
    if (earlier) SetTimeField(changed, kEarliestIndex, time);
    if (later) SetTimeField(changed, kLatestIndex, time);
  });
}

// Builds the payload of one write: room for the frame header, then only the records not yet
// written. These move from `waiting_` to `carried_` and stay there until AfterStoreToFile knows
// the result, while values added meanwhile collect in a fresh `waiting_`.
bool TPNoMeanValueFrame::DoStoreToMemStream(int space) {
  Common::TPMemoryStream& payload = Payload();
  payload.Clear();
  payload.SetSize(kFrameHeaderSize);
  payload.SetPosition(kFrameHeaderSize);
  if (space == 0 && GetMaximumSize() == 0) SetMaximumSize(MinimumSize());
  if (waiting_ && waiting_->Size() > 0) {
    carried_.append(reinterpret_cast<const char*>(waiting_->Memory()), static_cast<size_t>(waiting_->Size()));
  }
  waiting_.reset();
  // Without records the write carries no payload behind the header, as when only the full mark or
  // the link to the next frame changed.
  if (carried_.empty()) return true;
  return EncodeCarried();
}

bool TPNoMeanValueFrame::EncodeCarried() {
  Common::TPMemoryStream& payload = Payload();
  const auto length = static_cast<uint32_t>(carried_.size());
  switch (GetVariant()) {
    case 0:
      payload.Write(carried_.data(), length);
      return true;
    case 1: {
      // A block is a checksum word, a length word and the records. The checksum covers all of it
      // with its own word still 0, so it is computed after the records are written and then put in
      // place. For 300 bytes of records it runs over 308 bytes; Decode repeats the same steps.
      uint32_t block[2] = {0, length};
      payload.Write(block, sizeof block);
      payload.Write(carried_.data(), length);
      block[0] = Crc32Update(payload.Memory() + kFrameHeaderSize, static_cast<int32_t>(sizeof block + length),
                             kCrc32Start);
      std::memcpy(payload.Memory() + kFrameHeaderSize, block, sizeof block);
      return true;
    }
    // An unknown variant fails the write instead of storing records that Decode would refuse.
    default:
      return false;
  }
}

void TPNoMeanValueFrame::AfterStoreToFile(int result) {
  if (result == 0) {
    carried_.clear();
    return;
  }
  // A write without records has nothing to bring back.
  if (carried_.empty()) return;
  // Nothing of the write reached the file: its records go out first with the next save (the
  // waiting records are coded against them).
  if (waiting_) carried_.append(reinterpret_cast<const char*>(waiting_->Memory()), static_cast<size_t>(waiting_->Size()));
  waiting_ = std::make_unique<Common::TPMemoryStream>();
  waiting_->Write(carried_.data(), static_cast<int64_t>(carried_.size()));
  carried_.clear();
  // AddValue adds the waiting records to the expected size. The records just moved back must
  // therefore no longer be part of it, or they would count twice.
  ResetExpectedSize();
  SetModified();
}

void TPNoMeanValueFrame::BeforeLoadFromMemStream() {
  SetDecoded(false);
  loadTime_ = Clock();
}

bool TPNoMeanValueFrame::DoLoadFromMemStream() {
  // Records decoded before a bad one are already in the container's maps. The false answer fails
  // the load, and LoadNextFrame then leaves the container not ready.
  const bool decoded = GuardCall("TPNoMeanValueFrame::DoLoadFromMemStream", false, [this] { return Decode(); });
  if (!decoded) return false;
  SetInitialised();
  SetDecoded(true);
  return true;
}

// One working value runs through all records and blocks of the frame, since each record is coded
// against the one before it, across block borders too. Variant 0 is one run of records, variant 1
// a row of blocks, each checked before its records are decoded.
bool TPNoMeanValueFrame::Decode() {
  Common::TPMemoryStream& payload = Payload();
  const uint8_t variant = GetVariant();
  if (variant > 1) return false;
  const TPTextEncoding encoding = IsUtf8() ? TPTextEncoding::Utf8 : TPTextEncoding::Cp1252;
  TPValue* work = NewWorkValue();
  if (!work) return false;
  bool good = true;
  if (variant == 0) {
    payload.SetPosition(0);
    good = DecodeRecords(payload, work, encoding);
  } else {
    const uint8_t* const bytes = payload.Memory();
    const int64_t size = payload.Size();
    Common::TPMemoryStream records;
    for (int64_t offset = 0; good && offset < size;) {
      uint32_t block[2] = {};
      if (size - offset < kBlockHeaderSize) {
        good = false;
        break;
      }
      std::memcpy(block, bytes + offset, sizeof block);
      // Widened to 64 bits, so the comparison with the bytes left cannot wrap. In a payload of 320
      // bytes, a block at offset 308 has 12 bytes left and may announce at most 4 bytes of
      // records.
      const int64_t length = block[1];
      if (length > size - offset - kBlockHeaderSize) {
        good = false;
        break;
      }
      const uint32_t stored = block[0];
      // The checksum was made with its own word at 0, so the word is cleared before the sum is
      // repeated.
      block[0] = 0;
      uint32_t crc = Crc32Update(block, sizeof block, kCrc32Start);
      crc = Crc32Update(bytes + offset + kBlockHeaderSize, static_cast<int32_t>(length), crc);
      if (crc != stored) {
        good = false;
        break;
      }
      // The block's records alone: a record cannot run on into the next block.
      records.SetSize(length);
      if (length > 0) std::memcpy(records.Memory(), bytes + offset + kBlockHeaderSize, static_cast<size_t>(length));
      records.SetPosition(0);
      good = DecodeRecords(records, work, encoding);
      offset += kBlockHeaderSize + length;
    }
  }
  // DecodeRecords may have put a copy in place of the first working value and released that one
  // itself; what is left to release is the current object.
  TPValue::Release(work);
  return good;
}

// Takes `work` by reference because the object may change on the way. On each return it points to
// a value the caller has to release, even when the copy could not be made.
bool TPNoMeanValueFrame::DecodeRecords(Common::TPMemoryStream& records, TPValue*& work, TPTextEncoding encoding) {
  while (records.Position() < records.Size()) {
    if (!Client::ReadValueDelta(work, records, encoding)) return false;
    owner_->InsertValue(work, number_);
    // A value the store keeps is never written again: the next record goes into a copy.
    if (work->RefCount() > 1) {
      // The copy is made before the old share is released, since the next record needs the content
      // of this one. When InsertValue kept nothing, the count is still 1 and the same object takes
      // the next record.
      TPValue* copy = TPValue::NewCopy(*work);
      if (!copy) return false;
      TPValue::Release(work);
      work = copy;
    }
  }
  return true;
}

// --- The store.

void TPNoMeanValueContainer::Startup() {
  // The constructor calls this for each container; the flag lets only the first call register the
  // steps, so they are known before a container makes a ticket.
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterCommandStep<&TPNoMeanValueContainer::LoadNextFrame>(TPCommandStepTag::NoMeanValueContainer_LoadNextFrame);
    RegisterCommandStep<&TPNoMeanValueContainer::NewFrameWritten>(
        TPCommandStepTag::NoMeanValueContainer_NewFrameWritten);
    RegisterCommandStep<&TPNoMeanValueContainer::DoSaveToFile>(TPCommandStepTag::NoMeanValueContainer_DoSaveToFile);
    RegisterCommandStep<&TPNoMeanValueContainer::DoSaveToFileDone>(
        TPCommandStepTag::NoMeanValueContainer_DoSaveToFileDone);
    RegisterCommandStep<&TPNoMeanValueContainer::DoReadValues>(TPCommandStepTag::NoMeanValueContainer_DoReadValues);
  });
}

TPNoMeanValueContainer::TPNoMeanValueContainer(TPHistoricalDataBase* database, TPHeaderFrame* header,
                                               Common::TPFileStream* stream, TPNoMeanOwner* owner)
    : TPCachedDataObject(database),
      dataBase_(database),
      header_(header),
      stream_(stream),
      owner_(owner),
      channels_(kChannelBuckets) {
  Startup();
  HDBObjectMemory.fetch_add(kObjectBytes);
  const int64_t now = Clock();
  lastChange_ = now;
  lastRead_ = now;
  firstChange_ = now;
  // Comes last, after the times that GetLastAccessTime answers have been set.
  Register();
}

TPNoMeanValueContainer::~TPNoMeanValueContainer() {
  GuardCall("TPNoMeanValueContainer::~TPNoMeanValueContainer", [this] {
    LeaveDataBase();
    // Deleted one by one: a frame's destructor ends its tickets.
    while (!frames_.empty()) frames_.pop_back();
    // The maps go after the frames: a frame's decoding enters values through its owner, and the
    // frames' destructors have ended their tickets by now.
    UnloadFromMemory(true);
  });
  HDBObjectMemory.fetch_sub(kObjectBytes);
}

int64_t TPNoMeanValueContainer::Clock() const { return dataBase_->LastTimerTime.load(std::memory_order_acquire); }

int64_t TPNoMeanValueContainer::GetLastAccessTime() {
  return std::max(lastChange_.load(std::memory_order_relaxed), lastRead_.load(std::memory_order_relaxed));
}

int TPNoMeanValueContainer::GetMemorySize() {
  // The 64-bit count is cut to the int range: 3,000,000,000 bytes are answered as 2,147,483,647.
  return static_cast<int>(std::min<int64_t>(memorySize_.load(std::memory_order_relaxed),
                                            std::numeric_limits<int>::max()));
}

int64_t TPNoMeanValueContainer::GetFileOrderKey() {
  const TPNoMeanValueFrame* current = GetCurrentFrame();
  // The last frame's position stands for the whole container; it is 0 while there is no frame.
  return FileOrderKey(stream_, current ? current->GetPosition() : 0);
}

// --- Time lists.

bool TPNoMeanValueContainer::Refuses(const TPValue& value, int16_t frameNumber) const {
  const auto channel = channels_.find(value.channelId);
  if (channel == channels_.end()) return false;
  const auto entry = channel->second.find(value.timeNs);
  // For one channel and time the higher frame number wins. An entry of frame 3 refuses a value
  // from frame 2, while one from frame 3 replaces it.
  return entry != channel->second.end() && entry->second.frameNumber > frameNumber;
}

// Enters a share of the value under its channel and time, replacing the value already there unless
// that one comes from a later frame. The caller keeps its own share. False means that nothing was
// entered.
bool TPNoMeanValueContainer::InsertValue(TPValue* value, int16_t frameNumber) {
  if (Refuses(*value, frameNumber)) return false;
  TPValue* shared = TPValue::Share(value);
  if (!shared) return false;
  TPNoMeanValueTimeList& times = channels_[value->channelId];
  const auto [entry, created] = times.try_emplace(value->timeNs, SPNoMeanValueListEntry{shared, frameNumber});
  if (!created) {
    TPValue::Release(entry->second.value);
    entry->second.value = shared;
  }
  // The replaced value's share stays counted until the next unload.
  const int64_t charge = PayloadCharge(*value);
  memorySize_.fetch_add(charge, std::memory_order_relaxed);
  HDBValueMemory.fetch_add(charge);
  return true;
}

size_t TPNoMeanValueContainer::GetValueCount() const {
  size_t count = 0;
  for (const auto& [channel, times] : channels_) count += times.size();
  return count;
}

// Leaves `first` and `last` untouched and answers false when there are no values. The first
// channel with values sets both, the others widen them; the sorted lists make their ends enough.
bool TPNoMeanValueContainer::GetTimeRange(int64_t& first, int64_t& last) const {
  bool found = false;
  for (const auto& [channel, times] : channels_) {
    if (times.empty()) continue;
    first = found ? std::min(first, times.begin()->first) : times.begin()->first;
    last = found ? std::max(last, times.rbegin()->first) : times.rbegin()->first;
    found = true;
  }
  return found;
}

// Answers the container's own pointer without taking a share, so it holds only until the value is
// replaced or unloaded.
const TPValue* TPNoMeanValueContainer::FindValue(int64_t channelId, int64_t time) const {
  const auto channel = channels_.find(channelId);
  if (channel == channels_.end()) return nullptr;
  const auto entry = channel->second.find(time);
  return entry == channel->second.end() ? nullptr : entry->second.value;
}

int16_t TPNoMeanValueContainer::FindFrameNumber(int64_t channelId, int64_t time) const {
  const auto channel = channels_.find(channelId);
  // 0 means not found; it cannot be mistaken for a frame, since numbering starts at 1.
  if (channel == channels_.end()) return 0;
  const auto entry = channel->second.find(time);
  return entry == channel->second.end() ? 0 : entry->second.frameNumber;
}

bool TPNoMeanValueContainer::UnloadFromMemory(bool force) {
  // LoadFromFile does nothing once the chain is loaded, so values dropped here would not come
  // back. Only a forced call, such as the destructor's, gives them up.
  if (!force) return false;
  for (auto& [channel, times] : channels_) {
    for (auto& [time, entry] : times) TPValue::Release(entry.value);
  }
  channels_.clear();
  // Takes back from the global count exactly what InsertValue added for this container, including
  // the charges of replaced values.
  HDBValueMemory.fetch_sub(memorySize_.exchange(0, std::memory_order_relaxed));
  return true;
}

// --- Adding.

uint8_t TPNoMeanValueContainer::NewFrameVariant() {
  int32_t version = owner_->GetFormatVersion();
  const int32_t dataBaseVersion = dataBase_->GetFileVersion();
  // A reader meets a file version that announces blocks before the first frame that has them.
  if (dataBaseVersion >= kBlockFormatVersion && version < dataBaseVersion) {
    owner_->RaiseFileVersion(dataBaseVersion);
    // Read again because the raise can fail. The version the part really has then decides, and the
    // frame falls back to plain records.
    version = owner_->GetFormatVersion();
  }
  return version >= kBlockFormatVersion ? 1 : 0;
}

std::unique_ptr<TPNoMeanValueFrame> TPNoMeanValueContainer::NewFrame() {
  // Numbers follow the place in the chain from 1, so frame n is `frames_[n - 1]`; NewFrameWritten
  // relies on this.
  const auto number = static_cast<int16_t>(frames_.size() + 1);
  return std::make_unique<TPNoMeanValueFrame>(dataBase_, this, stream_, number, NewFrameVariant());
}

// Lets the last frame code the value, or a new frame when that one is closed or has no room, and
// enters it in the maps only after a frame took it. What the maps gain here is thus also due to be
// written.
bool TPNoMeanValueContainer::AddValue(TPValue* value) {
  SPNoMeanStatistics& statistics = dataBase_->NoMeanStatistics;
  statistics.Values.fetch_add(1, std::memory_order_relaxed);
  const auto refuse = [&statistics] {
    statistics.Fails.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  // `ready_` is set only at the end of the chain. Earlier, the last frame known would not be the
  // chain's last, and a value would go into the wrong frame.
  if (!ready_ || !value || !stream_) return refuse();
  TPNoMeanValueFrame* current = GetCurrentFrame();
  if (Refuses(*value, current ? current->GetNumber() : 0)) return refuse();
  using TPAddResult = TPNoMeanValueFrame::TPAddResult;
  TPAddResult added = current ? current->AddValue(value) : TPAddResult::Closed;
  // A value refused for itself would fail in a new frame too, so none is made.
  if (added == TPAddResult::Refused) return refuse();
  if (added != TPAddResult::Taken) {
    std::unique_ptr<TPNoMeanValueFrame> next = NewFrame();
    // The new frame has to take the value before anything else changes. If it fails, it is dropped
    // here, and the current frame is neither marked full nor followed by an empty one.
    if (next->AddValue(value) != TPAddResult::Taken) return refuse();
    if (added == TPAddResult::NoRoom) current->MarkFull();
    frames_.push_back(std::move(next));
    current = frames_.back().get();
  }
  InsertValue(value, current->GetNumber());
  const int64_t now = Clock();
  lastChange_.store(now, std::memory_order_relaxed);
  // `firstChange_` keeps the time of the oldest change not yet taken by a save; later changes
  // leave it alone.
  if (!modified_) {
    modified_ = true;
    firstChange_ = now;
  }
  return true;
}

// --- Saving.

int TPNoMeanValueContainer::SaveToFile(int wait) {
  // With changes and no save pending, the save starts at once. With one pending, it is queued
  // behind that save and `wait`. Without changes, the caller only joins the pending save, if there
  // is one.
  if (modified_) {
    // Called directly, the step gets the ticket to wait for as its argument; run from a ticket it
    // gets 0, since its waits are over by then.
    if (saveTicket_ == 0) return DoSaveToFile(0, nullptr, wait);
    return dataBase_->CreateCommand(wait, saveTicket_, CommandStep<&TPNoMeanValueContainer::DoSaveToFile>(this),
                                    &kNoArgument);
  }
  return JoinPendingSave(wait);
}

// Answers a ticket that covers both `wait` and the pending save, making a new one only when both
// exist.
int TPNoMeanValueContainer::JoinPendingSave(int wait) {
  if (saveTicket_ == 0) return wait;
  if (wait == 0) return saveTicket_;
  return dataBase_->CreateCommand(wait, saveTicket_, {}, nullptr);
}

// Queues the writes as one row of tickets, each waiting for the one before. With frame 1 linked
// and frames 2 and 3 new, the order is: save 1, save 2, link 2, save 3, link 3, done. The earlier
// save's result is not looked at; its own last step has set `modified_` again if it failed.
int TPNoMeanValueContainer::DoSaveToFile(int, SPCommandTicket*, int64_t waitArgument) {
  auto wait = static_cast<int>(waitArgument);
  // A save queued behind the same pending one took everything: wait for its writes.
  if (!modified_) return JoinPendingSave(wait);
  // Link steps of an earlier save may still be open; waiting for the newest keeps the links in
  // chain order.
  if (linkTicket_ != 0) wait = wait != 0 ? dataBase_->CreateCommand(wait, linkTicket_, {}, nullptr) : linkTicket_;
  for (const std::unique_ptr<TPNoMeanValueFrame>& frame : frames_) {
    // `linkQueued` keeps a second save from queuing another link step for a frame whose first one
    // is still to run.
    const bool link = !frame->linkSettled && !frame->linkQueued;
    wait = frame->SaveToFile(wait);
    // Leaves `modified_` set, so the next save tries again.
    if (wait < 0) return wait;
    if (!link) continue;
    const int64_t number = frame->GetNumber();
    const int id = dataBase_->CreateCommand(wait, 0, CommandStep<&TPNoMeanValueContainer::NewFrameWritten>(this),
                                            &number, {}, false, false, {}, &linkTicket_);
    if (id <= 0) return id < 0 ? id : HDBERR_FRAME_NO_TARGET;
    frame->linkQueued = true;
    wait = id;
  }
  if (wait > 0) {
    const int done = dataBase_->CreateCommand(wait, 0, CommandStep<&TPNoMeanValueContainer::DoSaveToFileDone>(this),
                                              &kNoArgument, {}, false, false, {}, &saveTicket_);
    if (done > 0) wait = done;
  }
  // Cleared when the writes are queued, not when they end: a value added in between sets it again
  // and gets its own save. A failure sets it in DoSaveToFileDone.
  modified_ = false;
  return wait;
}

// Links a frame into the chain after its write: frame 1 through the part's header, each later one
// through its predecessor. A link is set only when the write succeeded and the frame has a
// position, so the chain does not lead to an unwritten frame.
int TPNoMeanValueContainer::NewFrameWritten(int result, SPCommandTicket*, int64_t number) {
  // Only the newest link step clears the field; an older one must not hide a link still to come.
  if (dataBase_->GetCurrentId() == linkTicket_) linkTicket_ = 0;
  if (number < 1 || number > static_cast<int64_t>(frames_.size())) return 0;
  TPNoMeanValueFrame& frame = *frames_[static_cast<size_t>(number - 1)];
  frame.linkQueued = false;
  const int64_t position = frame.GetPosition();
  if (result < 0 || position == 0) {
    // The frame (or one before it) was not written: the next save links it.
    modified_ = true;
    return result < 0 ? result : HDBERR_NOMEAN_LINK;
  }
  frame.linkSettled = true;
  if (number == 1) {
    const int64_t first = header_->Fields().FirstNoMeanPosition;
    if (first == position) return 0;
    // A different first frame is already named. Overwriting it would cut off that chain, so the
    // step answers an error; the same holds for a predecessor with another successor.
    if (first != 0) return HDBERR_NOMEAN_LINK;
    header_->SetFirstNoMeanPosition(position);
    return 0;
  }
  TPNoMeanValueFrame& previous = *frames_[static_cast<size_t>(number - 2)];
  const int64_t next = previous.GetNextFrame();
  if (next == position) return 0;
  if (next != 0 || !previous.SetNextFramePosition(position)) return HDBERR_NOMEAN_LINK;
  // The link goes on disk with the predecessor's header.
  return previous.SaveToFile(0);
}

int TPNoMeanValueContainer::DoSaveToFileDone(int result, SPCommandTicket*, int64_t) {
  // A later save may have put its own ticket here, which must stay.
  if (dataBase_->GetCurrentId() == saveTicket_) saveTicket_ = 0;
  // What a failed write held is written again by the next save.
  if (result < 0) modified_ = true;
  return result;
}

// --- Loading.

int TPNoMeanValueContainer::QueueLoad(TPNoMeanValueFrame& frame, int wait) {
  const int loading = frame.LoadFromFile(wait);
  if (loading < 0) return loading;
  return dataBase_->CreateCommand(loading, 0, CommandStep<&TPNoMeanValueContainer::LoadNextFrame>(this),
                                  &kNoArgument);
}

int TPNoMeanValueContainer::LoadFromFile(int wait) {
  // Once loaded, or with frames already present, a second call starts nothing and just passes
  // `wait` on.
  if (loaded_ || !frames_.empty()) return wait;
  const int64_t first = header_->Fields().FirstNoMeanPosition;
  // No chain in the file: the container is empty and can take values at once.
  if (first == 0) {
    ready_ = true;
    loaded_ = true;
    return wait;
  }
  if (!stream_) {
    // The part's open has reported its missing file.
    chainLost_ = true;
    return wait;
  }
  visited_ = {first};
  frames_.push_back(std::make_unique<TPNoMeanValueFrame>(dataBase_, this, stream_, first, int16_t{1}));
  return QueueLoad(*frames_.back(), wait);
}

// Only reports the difference. The place in the chain decides the number, because links and
// replacements work by it.
void TPNoMeanValueContainer::LogNumberMismatch(const TPNoMeanValueFrame& frame) const {
  const int16_t stored = frame.GetHeader().FrameNumber;
  if (stored == frame.GetNumber()) return;
  LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, "No-mean frame at %lld of %s has number %d, taken as %d",
            static_cast<long long>(frame.GetPosition()), owner_->GetPartName().c_str(), static_cast<int>(stored),
            static_cast<int>(frame.GetNumber()));
}

// Runs after each frame's decoding and queues the next, so the frames fill the maps in chain order
// and a later frame's value replaces an earlier one of the same time.
int TPNoMeanValueContainer::LoadNextFrame(int result, SPCommandTicket*, int64_t) {
  // A frame that could not be read or decoded leaves the store not ready.
  if (result < 0) return result;
  const TPNoMeanValueFrame& current = *frames_.back();
  LogNumberMismatch(current);
  const int64_t next = current.GetNextFrame();
  if (next == 0) {
    modified_ = false;
    ready_ = true;
    loaded_ = true;
    return 0;
  }
  // A position met twice means that the chain runs in a circle, and following it would not end.
  // With links 4096 to 8192 and back to 4096, the second insert of 4096 fails here.
  if (!visited_.insert(next).second) {
    dataBase_->FatalFileError(MessageText("FileDecodeError", stream_->FileName().c_str(),
                                          static_cast<int>(ftNoMeanValue), static_cast<long long>(next)));
    return HDBERR_FRAME_DECODE;
  }
  const auto number = static_cast<int16_t>(frames_.size() + 1);
  frames_.push_back(std::make_unique<TPNoMeanValueFrame>(dataBase_, this, stream_, next, number));
  return QueueLoad(*frames_.back(), 0);
}

// --- Reading.

int TPNoMeanValueContainer::ReadValues(int wait, int64_t groupId) {
  // Without loaded frames there is nothing to hand over and `wait` is enough. A lost chain still
  // gets a ticket, so that its step can report the error.
  if (!chainLost_ && (!loaded_ || frames_.empty())) return wait;
  pendingReads_.fetch_add(1, std::memory_order_relaxed);
  const int id =
      dataBase_->CreateCommand(wait, 0, CommandStep<&TPNoMeanValueContainer::DoReadValues>(this), &groupId);
  // Without a ticket DoReadValues will not run, so its decrement is made here.
  if (id <= 0) pendingReads_.fetch_sub(1, std::memory_order_relaxed);
  return id;
}

int TPNoMeanValueContainer::DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  pendingReads_.fetch_sub(1, std::memory_order_relaxed);
  if (result < 0) return result;
  if (chainLost_) return HDBERR_FRAME_NOT_LOADABLE;
  int64_t begin = 0;
  int64_t end = 0;
  std::vector<int64_t> channels;
  SPReadGroupSnapshot snapshot;
  // The request is looked up when the step runs, not when it was queued; the read group may have
  // gone in the meantime.
  if (!dataBase_->TakeReadGroupSnapshot(groupId, false, snapshot)) return ReadGroupGoneAnswer(ticket, HDBERR_NOMEAN_GROUP);
  begin = snapshot.Request.BeginTime.count;
  end = snapshot.Request.EndTime.count;
  channels.assign(snapshot.Channels.begin(), snapshot.Channels.end());
  return HandOver(groupId, begin, end, channels);
}

int TPNoMeanValueContainer::HandOver(int64_t groupId, int64_t begin, int64_t end, const std::vector<int64_t>& channels) {
  GuardCall("TPNoMeanValueContainer::DoReadValues", [&] {
    for (const int64_t channelId : channels) {
      const auto channel = channels_.find(channelId);
      if (channel == channels_.end()) continue;
      const TPNoMeanValueTimeList& times = channel->second;
      // Both ends belong to the range: for 100 to 200, values at 100, 150 and 200 are handed over,
      // those at 90 and 210 are not.
      for (auto entry = times.lower_bound(begin); entry != times.end() && entry->first <= end; ++entry) {
        TPValue* shared = TPValue::Share(entry->second.value);
        if (shared) dataBase_->AddReadValue(groupId, shared, false);
      }
    }
  });
  lastRead_.store(Clock(), std::memory_order_relaxed);
  // Asked once, after all channels are handed over. If the buffer is full, the group's callback is
  // called and the returned ticket makes the read wait on `full` before it goes on.
  const int full = dataBase_->IsReadBufferFull(groupId);
  if (full == 0) return 0;
  dataBase_->CallNewGroupDataCallback(groupId);
  return dataBase_->CreateCommand(full, 0, {}, nullptr);
}

}  // namespace HDB
