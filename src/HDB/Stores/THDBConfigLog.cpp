/*
 * Keeps the channel configurations of one part in memory, ordered by channel and change time, and
 * stores them in the part's index stream as a chain of frames, each holding the position of the
 * next. AddChannelConfig puts a record into the map and hands it to the last frame, which queues a
 * copy until SaveToFile. When that frame takes no more, a new one follows, and NewFrameWritten
 * enters its position in the header or in the frame before it once the new frame is written.
 * LoadFromFile and LoadNextFrame walk the chain one ticket at a time, and the log accepts
 * additions only after the last frame is decoded.
 */
#include "HDB/Stores/THDBConfigLog.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/ZipStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBHeaderFrame.h"

namespace HDB {

using Client::TPChannel;
using Client::TPTextEncoding;

namespace {

// Header bytes of the frame type, as indexes into the type-specific bytes.
constexpr size_t kUtf8Index = TPConfigLogFrame::kUtf8Byte - 24;
constexpr size_t kPackedIndex = TPConfigLogFrame::kPackedByte - 24;
// The alignment without a database.
constexpr int64_t kNoDataBaseAlignment = TPHistoricalDataBase::kNoDataBaseAlignment;
// A frame's used size is an int32: no frame may be larger.
constexpr int64_t kLargestFrame = std::numeric_limits<int32_t>::max();

// The size a record takes in a frame this program writes (Windows-1252 texts).
int64_t RecordSize(const TPChannel& config) { return config.GetStreamSize(TPTextEncoding::Cp1252); }

// Rounds up to whole alignment units. With an alignment of 4096, a size of 5000 gives 9095 / 4096
// = 2 units, so 8192, while 4096 stays 4096.
int64_t AlignUp(const TPHistoricalDataBase* database, int64_t size) {
  const int64_t alignment = database ? database->GetFileAlignment() : kNoDataBaseAlignment;
  return (size + alignment - 1) / alignment * alignment;
}

// A time made from a bare nanosecond count: offsets 0, valid, a duration up to 3650 days.
TPUTCTime TimeFromNs(int64_t ns) {
  TPUTCTime time;
  time.count = ns;
  time.ValidateWithZone(TPUTCTime::ZeroTime());
  return time;
}

void Release(TPChannel* config) { config->ReleaseReference(); }

}  // namespace

// --- Frames.

TPConfigLogFrame::TPConfigLogFrame(TPHistoricalDataBase* database, TPConfigLog* owner, Common::TPFileStream* stream,
                                   uint32_t size, int16_t frameNumber)
    : TPFileFrame(database, stream, ftConfigLog), owner_(owner) {
  // Size 0 leaves the frame unsized: it then takes records of any size, and its first encoding in
  // DoStoreToMemStream decides the maximum.
  SetMaximumSize(size == 0 ? 0 : static_cast<uint32_t>(AlignUp(database, size)));
  PresetHeader([frameNumber](SPFrameHeader& header) { header.FrameNumber = frameNumber; });
  SetInitialised();
}

// A frame made from a file position is not initialised here, so AddChannel refuses records until
// DoLoadFromMemStream has decoded it.
TPConfigLogFrame::TPConfigLogFrame(TPHistoricalDataBase* database, TPConfigLog* owner, Common::TPFileStream* stream,
                                   int64_t position)
    : TPFileFrame(database, stream, ftConfigLog, position), owner_(owner) {}

TPConfigLogFrame::~TPConfigLogFrame() {
  GuardCall("TPConfigLogFrame::~TPConfigLogFrame", [this] {
    // The tickets end first because their steps work on pending_ and carried_, which are released
    // next.
    EndCommands();
    for (TPChannel* config : pending_) Release(config);
    pending_.clear();
    ReleaseCarried();
  });
}

bool TPConfigLogFrame::IsUtf8() const { return GetHeader().TypeSpecific[kUtf8Index] != 0; }

bool TPConfigLogFrame::IsPacked() const { return GetHeader().TypeSpecific[kPackedIndex] != 0; }

TPTextEncoding TPConfigLogFrame::Encoding() const { return IsUtf8() ? TPTextEncoding::Utf8 : TPTextEncoding::Cp1252; }

int64_t TPConfigLogFrame::Clock() const {
  return DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::NowNs(false);
}

// Bytes still free for records, or -1 while the frame has no size. Until something is expected in
// the file, the frame header is counted instead. A maximum of 4096, an expected size of 1000 and
// 500 pending bytes leave 2596.
int64_t TPConfigLogFrame::GetRoom() const {
  if (GetMaximumSize() == 0) return -1;
  const int32_t expected = GetExpectedSize();
  return int64_t{GetMaximumSize()} - pendingBytes_ - (expected == 0 ? kFrameHeaderSize : expected);
}

bool TPConfigLogFrame::AddChannel(const TPChannel* config) {
  // A packed section or UTF-8 records cannot be continued by appending 8-bit records.
  if (!IsInitialised() || IsFull() || IsUtf8() || IsPacked()) return false;
  SetModified();
  const int64_t size = config->GetStreamSize(Encoding());
  // An unsized frame skips this check. A sized one is marked full at the first record that does
  // not fit, and later smaller records are refused too, so the log moves on to a new frame.
  if (GetMaximumSize() != 0 && size > GetRoom()) {
    SetFull(true);
    return false;
  }
  if (DataBase()) DataBase()->ConfigLogStatistics.FrameConfigsAdded.fetch_add(1, std::memory_order_relaxed);
  changeTime_ = Clock();
  // The queue gets a copy of its own, so the log can replace and release its record in the map
  // while this frame still has to write it.
  pending_.push_back(new TPChannel(*config, 0));
  pendingBytes_ += size;
  return true;
}

void TPConfigLogFrame::ReleaseCarried() {
  for (TPChannel* config : carried_) Release(config);
  carried_.clear();
  carriedBytes_ = 0;
}

// Encodes all pending records behind the space kept for the frame header and moves them to
// carried_, where they stay until AfterStoreToFile knows the outcome. A `space` of 0 means the
// frame has no size yet and gets one here; otherwise `space` limits the whole payload, header
// included.
bool TPConfigLogFrame::DoStoreToMemStream(int space) {
  if (DataBase()) DataBase()->ConfigLogStatistics.FrameWrites.fetch_add(1, std::memory_order_relaxed);
  Common::TPMemoryStream& payload = Payload();
  payload.Clear();
  payload.SetSize(kFrameHeaderSize);
  payload.SetPosition(kFrameHeaderSize);
  const TPTextEncoding encoding = Encoding();
  bool encoded = true;
  int records = 0;
  while (!pending_.empty()) {
    TPChannel* config = pending_.front();
    pending_.pop_front();
    const int64_t size = config->GetStreamSize(encoding);
    // With a space of 4096 and a payload of 4000 bytes, a record of 96 bytes still fits and one of
    // 97 fails the encoding. The loop goes on after a failure, so pending_ is empty in both cases
    // and pendingBytes_ can be set to 0.
    if ((space != 0 && space - payload.Size() < size) || !config->Write(payload, encoding)) {
      encoded = false;
      Release(config);
      continue;
    }
    carried_.push_back(config);
    carriedBytes_ += size;
    ++records;
  }
  pendingBytes_ = 0;
  if (!encoded) {
    // The frame layer writes nothing of a failed encoding (and reports it as fatal).
    ReleaseCarried();
    return false;
  }
  if (space != 0) return true;
  // The frame's first encoding sizes it.
  sizedByEncoding_ = true;
  TPHistoricalDataBase* const database = DataBase();
  // A short first store gets a frame with spare room and stays unpacked, so later records can be
  // appended. A longer one is cut to its aligned size and marked full.
  if (records <= TPConfigLog::kFewRecords) {
    const int64_t roomy = database && database->IsMultiPart() ? TPConfigLog::kMultiPartFirstFrameSize
                                                              : TPConfigLog::kFirstFrameSize;
    SetMaximumSize(static_cast<uint32_t>(AlignUp(database, std::max<int64_t>(payload.Size(), roomy))));
    return true;
  }
  if (database && database->CompressedFormat) {
    // Packing starts behind the frame header, which stays readable. The header byte records
    // whether packing took place, and Decode relies on it to choose how to read the payload.
    const bool packed = Common::ZipStream(PayloadStream(), kFrameHeaderSize, kPackLevel, false);
    ChangeHeader([packed](SPFrameHeader& header) { header.TypeSpecific[kPackedIndex] = packed ? 1 : 0; });
  }
  // The size is read again from the payload because packing may have changed it.
  SetMaximumSize(static_cast<uint32_t>(AlignUp(database, Payload().Size())));
  SetFull(true);
  return true;
}

void TPConfigLogFrame::AfterStoreToFile(int result) {
  // The flag is cleared on success as well as on failure, so only the write that sized the frame
  // can undo that size below.
  const bool first = std::exchange(sizedByEncoding_, false);
  if (result == 0) {
    ReleaseCarried();
    return;
  }
  // Nothing of the write reached the file: its records go out with the next save.
  for (auto config = carried_.rbegin(); config != carried_.rend(); ++config) pending_.push_front(*config);
  // Added, not assigned: further records may have been queued while the write was under way. 200
  // bytes carried and 300 queued since then make 500. The carried records were put back at the
  // front in reverse, which keeps the order of arrival.
  pendingBytes_ += carriedBytes_;
  const bool hadRecords = !carried_.empty();
  carried_.clear();
  carriedBytes_ = 0;
  // GetRoom subtracts both the expected size and the pending bytes; the returned records must
  // count only as pending.
  ResetExpectedSize();
  if (first && !IsWritten() && IsPacked()) {
    // The size of a packed first write does not hold the records unpacked: the retry sizes the
    // frame again.
    ChangeHeader([](SPFrameHeader& header) { header.TypeSpecific[kPackedIndex] = 0; });
    SetMaximumSize(0);
    SetFull(false);
  }
  if (hadRecords) SetModified();
}

void TPConfigLogFrame::BeforeLoadFromMemStream() {
  SetDecoded(false);
  loadTime_ = Clock();
}

// The frame becomes initialised, and so open to AddChannel, only after every record was decoded.
bool TPConfigLogFrame::DoLoadFromMemStream() {
  TPHistoricalDataBase* const database = DataBase();
  if (database) database->ConfigLogStatistics.FrameLoads.fetch_add(1, std::memory_order_relaxed);
  const bool decoded = GuardCall("TPConfigLogFrame::DoLoadFromMemStream", false, [this] { return Decode(); });
  if (!decoded) {
    if (database) database->ConfigLogStatistics.FrameFails.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  SetInitialised();
  SetDecoded(true);
  return true;
}

bool TPConfigLogFrame::Decode() {
  Common::TPMemoryStream& payload = Payload();
  const uint32_t crc = GetHeader().PayloadCrc;
  // A stored CRC of 0 means no check. Otherwise the CRC covers the payload as it lies in the file,
  // so it is compared before unpacking.
  if (crc != 0 && crc != Crc32Update(payload.Memory(), static_cast<int32_t>(payload.Size()), kCrc32Start)) {
    return false;
  }
  Common::TPMemoryStream unpacked;
  Common::TPMemoryStream* records = &payload;
  if (IsPacked()) {
    if (!Common::UnzipStream(payload, unpacked, 0, payload.Size())) return false;
    records = &unpacked;
  }
  records->SetPosition(0);
  const TPTextEncoding encoding = Encoding();
  // No record count is kept: records are read until the end of the data, and one that cannot be
  // read fails the whole frame. Those inserted before it stay in the log.
  while (records->Position() < records->Size()) {
    auto* config = new TPChannel(0, 0);
    if (!config->Read(*records, encoding)) {
      Release(config);
      return false;
    }
    if (!owner_->Insert(config, true)) Release(config);
  }
  return true;
}

// --- The log.

void TPConfigLog::Startup() {
  static std::once_flag registered;
  // The command steps are registered once per process, however many logs are made.
  std::call_once(registered, [] {
    RegisterCommandStep<&TPConfigLog::NewFrameWritten>(TPCommandStepTag::ConfigLog_NewFrameWritten);
    RegisterCommandStep<&TPConfigLog::LoadNextFrame>(TPCommandStepTag::ConfigLog_LoadNextFrame);
  });
}

TPConfigLog::TPConfigLog(TPHistoricalDataBase* database, TPPartServices* part) : dataBase_(database), part_(part) {
  Startup();
  HDBObjectMemory.fetch_add(kObjectBytes);
}

TPConfigLog::~TPConfigLog() {
  GuardCall("TPConfigLog::~TPConfigLog", [this] {
    // No step of the log's tickets may run on into what goes below, open links included.
    if (dataBase_) dataBase_->AbortObjectCommands(this);
    links_.clear();
    previous_ = nullptr;
    current_ = nullptr;
    frames_.clear();
    for (auto& [channel, configs] : channels_) {
      for (auto& [time, config] : configs) Release(config);
    }
    channels_.clear();
    HDBObjectMemory.fetch_sub(accounted_);
    accounted_ = 0;
  });
}

// accounted_ keeps this log's share of the global counter, so the destructor can give it back in
// one step.
void TPConfigLog::Account(int64_t bytes) {
  accounted_ += bytes;
  HDBObjectMemory.fetch_add(bytes);
}

template <class T>
void TPConfigLog::Count(std::atomic<T> SPConfigLogStatistics::*counter) {
  if (dataBase_) (dataBase_->ConfigLogStatistics.*counter).fetch_add(1, std::memory_order_relaxed);
}

int64_t TPConfigLog::Align(int64_t size) const { return AlignUp(dataBase_, size); }

// frames_ owns every frame, while current_, previous_ and the links hold plain pointers. These
// stay valid when the vector grows because only the unique_ptr objects move.
TPConfigLogFrame* TPConfigLog::Adopt(std::unique_ptr<TPConfigLogFrame> frame) {
  frames_.push_back(std::move(frame));
  return frames_.back().get();
}

bool TPConfigLog::NamedAsNewFrame(const TPConfigLogFrame* frame) const {
  return std::any_of(links_.begin(), links_.end(), [frame](const SPOpenLink& link) { return link.newFrame == frame; });
}

// Deletes the frames that are neither current_ nor previous_ nor named by an open link. Whoever
// gives up such a pointer calls this afterwards, never before.
void TPConfigLog::DropUnusedFrames() {
  const auto unused = [this](const std::unique_ptr<TPConfigLogFrame>& frame) {
    const TPConfigLogFrame* named = frame.get();
    if (named == current_ || named == previous_) return false;
    return std::none_of(links_.begin(), links_.end(), [named](const SPOpenLink& link) {
      return link.newFrame == named || link.previous == named;
    });
  };
  // Deleted one by one: a frame's destructor ends its tickets, which may not touch the vector.
  for (auto frame = std::find_if(frames_.begin(), frames_.end(), unused); frame != frames_.end();
       frame = std::find_if(frames_.begin(), frames_.end(), unused)) {
    // Erasing invalidates the iterator, so the loop searches from the start again. The frame
    // itself dies at the end of this pass, when the vector is already in order.
    std::unique_ptr<TPConfigLogFrame> gone = std::move(*frame);
    frames_.erase(frame);
  }
}

std::list<TPConfigLog::SPOpenLink>::iterator TPConfigLog::FindLink(uint64_t serial) {
  return std::find_if(links_.begin(), links_.end(), [serial](const SPOpenLink& link) { return link.serial == serial; });
}

// Returns true when the map took over the reference; on false the caller still owns `config`. A
// record with the same channel and change time replaces the stored one unless both are equal on
// disk.
bool TPConfigLog::Insert(TPChannel* config, bool loading) {
  const auto [entry, created] = channels_.try_emplace(config->ID);
  if (created) Account(kChannelEntryBytes);
  TPChannelConfigMap& configs = entry->second;
  const int64_t key = config->ChangeTime.count;
  const auto stored = configs.find(key);
  if (stored != configs.end()) {
    // Equal as far as a record can hold it: a record read back must not count as a change.
    if (Client::EqualOnDisk(*stored->second, *config)) return false;
    // The old record's size has to be taken off before the release, since it is computed from that
    // record.
    Account(-(RecordSize(*stored->second) + kConfigBytes));
    Release(stored->second);
    stored->second = config;
  } else {
    configs.emplace(key, config);
  }
  Account(RecordSize(*config) + kConfigBytes);
  if (dataBase_ && dataBase_->IsMultiPart() && !loading && configs.rbegin()->first == key) {
    // The newest configuration goes on to the following part.
    const int64_t end = part_->GetEnd();
    // The copy becomes valid just after this part: an end of 999 gives 1000. An end at the largest
    // int64 is kept as it is, because adding 1 would overflow.
    const int64_t after = end == std::numeric_limits<int64_t>::max() ? end : end + 1;
    dataBase_->AddChannelConfig(new TPChannel(*config, 0), kCarryOverGroup, TimeFromNs(after));
  }
  return true;
}

// 0 lets the first encoding size the frame, which the compressed format needs. Otherwise the first
// frame after frame 0 gets the first-frame size, and each later one doubles its predecessor up to
// the limit: 64 KB is followed by 128 KB. Frame 0 is not doubled, as its size came from its
// contents or from the fixed first size.
uint32_t TPConfigLog::NextFrameSize(const TPConfigLogFrame& previous, int64_t recordSize) const {
  if (dataBase_ && dataBase_->CompressedFormat) return 0;
  const bool multiPart = dataBase_ && dataBase_->IsMultiPart();
  int64_t size = multiPart ? kMultiPartFirstFrameSize : kFirstFrameSize;
  if (previous.GetFrameNumber() != 0) {
    size = std::min<int64_t>(2 * int64_t{previous.GetMaximumSize()},
                             multiPart ? kMultiPartLargestFrameSize : kLargestFrameSize);
  }
  // A record larger than the usual room gets a frame of its own size.
  return static_cast<uint32_t>(std::max(Align(size), Align(recordSize + kFrameHeaderSize)));
}

void TPConfigLog::ReportUnplaced(const TPChannel& config, int64_t recordSize) const {
  const std::string reason =
      "its record of " + std::to_string(recordSize) + " bytes fits no frame; it is kept in memory only";
  if (dataBase_) {
    dataBase_->ReportLostValues(config.ID, config.ChangeTime.count, config.ChangeTime.count, 1, reason,
                                TPLostValueKind::ChannelConfigs, TPLossReason::MemoryOnly);
    return;
  }
  LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, "Configuration lost: channel %lld: %s",
            static_cast<long long>(config.ID), reason.c_str());
}

// Returns false only before the log is ready, and the caller then keeps the reference. In all
// other cases the log has taken it, even if the record was a duplicate or fits no frame.
bool TPConfigLog::AddChannelConfig(TPChannel* config) {
  if (!ready_) return false;
  if (!Insert(config, false)) {
    Release(config);
    return true;
  }
  Count(&SPConfigLogStatistics::LogConfigsAdded);
  modified_ = true;
  if (current_->AddChannel(config)) return true;
  const int64_t recordSize = RecordSize(*config);
  if (Align(recordSize + kFrameHeaderSize) > kLargestFrame) {
    ReportUnplaced(*config, recordSize);
    return true;
  }
  // This save must come before previous_ is set: it may create the link of the current frame,
  // which uses up previous_ and clears it. Setting previous_ earlier would overwrite the
  // predecessor that link needs.
  SaveToFile(0);
  Count(&SPConfigLogStatistics::FramesNew);
  previous_ = current_;
  const auto number = static_cast<int16_t>(static_cast<uint16_t>(previous_->GetFrameNumber()) + 1);
  current_ = Adopt(std::make_unique<TPConfigLogFrame>(dataBase_, this, part_->GetIndexStream(),
                                                      NextFrameSize(*previous_, recordSize), number));
  current_->AddChannel(config);
  modified_ = true;
  return true;
}

// Finds the configuration valid at `time`: the last one that changed at or before it, or the first
// one if `time` is earlier than all. With changes at 100 and 200, time 150 gives 100, 200 gives
// 200 and 50 gives 100. The caller owns the returned copy.
TPChannel* TPConfigLog::GetChannelConfig(int64_t channelId, const TPUTCTime& time) const {
  if (!loaded_) return nullptr;
  const auto entry = channels_.find(channelId);
  if (entry == channels_.end() || entry->second.empty()) return nullptr;
  const TPChannelConfigMap& configs = entry->second;
  auto valid = configs.upper_bound(time.count);
  if (valid != configs.begin()) --valid;
  return new TPChannel(*valid->second, 0);
}

bool TPConfigLog::HasChannelConfig(int64_t channelId) const {
  if (!loaded_) return false;
  const auto entry = channels_.find(channelId);
  return entry != channels_.end() && !entry->second.empty();
}

int TPConfigLog::GetChannelCount() const { return loaded_ ? static_cast<int>(channels_.size()) : 0; }

int64_t TPConfigLog::GetChannelId(unsigned index) const {
  if (!loaded_ || index >= channels_.size()) return 0;
  return std::next(channels_.begin(), index)->first;
}

// The ticket carries the link's serial and not a pointer, because the link may be erased before
// the step runs. If no ticket is made, the link stays unqueued for the next save.
int TPConfigLog::QueueLink(SPOpenLink& link, int wait, int previousLink) {
  const auto serial = static_cast<int64_t>(link.serial);
  const int id = dataBase_->CreateCommand(wait, previousLink, CommandStep<&TPConfigLog::NewFrameWritten>(this),
                                          &serial, {}, false, false, {}, &linkTicket_);
  link.queued = id > 0;
  return id;
}

// Returns the ticket to wait for, or a negative error. Frames are saved first and links queued
// last, as a link needs the position of a written frame. modified_ is cleared only when every link
// was queued, so an early return leaves the work to the next save.
int TPConfigLog::SaveToFile(int wait) {
  if (!current_) return wait;
  // The save must also follow the links still under way. If the caller gave a ticket of its own,
  // an empty command joins the two; otherwise the link ticket alone is enough.
  if (linkTicket_ != 0) wait = wait != 0 ? dataBase_->CreateCommand(wait, linkTicket_, {}, nullptr) : linkTicket_;
  if (!modified_) return current_->SaveToFile(wait);
  Count(&SPConfigLogStatistics::LogWrites);
  // Frames of links that failed are saved again before their links are queued again.
  for (SPOpenLink& link : links_) {
    if (link.queued) continue;
    for (TPConfigLogFrame* frame : {link.previous, link.newFrame}) {
      if (!frame || frame == current_) continue;
      wait = frame->SaveToFile(wait);
      if (wait < 0) return wait;
    }
  }
  if (previous_) {
    wait = previous_->SaveToFile(wait);
    if (wait < 0) return wait;
  }
  // Must be determined before the save, which gives the frame a store ticket. The check of the
  // links keeps a frame whose first write failed from getting a second link.
  const bool isNew = !current_->IsStored() && current_->GetStoreTicket() == 0 && !NamedAsNewFrame(current_);
  wait = current_->SaveToFile(wait);
  if (wait < 0) return wait;
  if (isNew) {
    Count(&SPConfigLogStatistics::Links);
    links_.push_back(SPOpenLink{++lastLinkSerial_, current_, previous_, false});
    // The link now names the predecessor, which keeps DropUnusedFrames from deleting it.
    previous_ = nullptr;
  }
  // Each link waits for the one before, so that a frame is never linked before its predecessor.
  int queued = 0;
  for (SPOpenLink& link : links_) {
    if (link.queued) continue;
    const int id = QueueLink(link, wait, queued);
    if (id <= 0) return id < 0 ? id : wait;
    queued = id;
  }
  modified_ = false;
  return queued != 0 ? queued : wait;
}

// Can run twice for one link. The first run, after the new frame is written, sets the header's
// first position and is done, or sets the predecessor's next position, saves that frame and queues
// this step again. The second run finds the position in place and erases the link.
int TPConfigLog::NewFrameWritten(int result, SPCommandTicket*, int64_t serial) {
  const bool isLinkTicket = dataBase_->GetCurrentId() == linkTicket_;
  const auto forgetTicket = [&] {
    if (isLinkTicket) linkTicket_ = 0;
  };
  const auto link = FindLink(static_cast<uint64_t>(serial));
  if (link == links_.end()) {
    forgetTicket();
    // The link is already finished; an error is still passed on, while a positive result becomes
    // 0.
    return std::min(result, 0);
  }
  if (result < 0) {
    // A frame of the link was not written: the next save writes it and queues the link again.
    link->queued = false;
    modified_ = true;
    forgetTicket();
    return result;
  }
  Count(&SPConfigLogStatistics::LinksWritten);
  TPHeaderFrame* const header = part_->GetHeader();
  TPConfigLogFrame* const previous = link->previous;
  const int64_t position = link->newFrame->GetPosition();
  if (header->Fields().FirstConfigLogPosition == 0) {
    header->SetFirstConfigLogPosition(position);
  } else if (previous && previous->GetNextFrame() == 0 && position != 0) {
    previous->SetNextFramePosition(position);
    const int saved = previous->SaveToFile(0);
    int id = saved;
    if (saved >= 0) {
      // The follow-up takes over linkTicket_ only if this step held it. Otherwise a newer link
      // owns it, and later saves must go on waiting for that one.
      id = dataBase_->CreateCommand(saved, 0, CommandStep<&TPConfigLog::NewFrameWritten>(this), &serial, {}, false,
                                    false, {}, isLinkTicket ? &linkTicket_ : nullptr);
    }
    if (id > 0) return id;
    link->queued = false;
    modified_ = true;
    forgetTicket();
    return id < 0 ? id : HDBERR_FRAME_NO_TARGET;
  } else if (!previous || previous->GetNextFrame() != position) {
    Count(&SPConfigLogStatistics::LinkFails);
  }
  links_.erase(link);
  DropUnusedFrames();
  forgetTicket();
  return 0;
}

// Does nothing if the log already has records or a frame. A part without a first position starts
// with an unsized frame 0 and is ready at once; otherwise the chain is read by tickets, and the
// log is not ready when this returns.
int TPConfigLog::LoadFromFile(int wait) {
  if (!channels_.empty() || current_) return wait;
  const int64_t first = part_->GetHeader()->Fields().FirstConfigLogPosition;
  if (first == 0) {
    Count(&SPConfigLogStatistics::FramesNew);
    current_ = Adopt(std::make_unique<TPConfigLogFrame>(dataBase_, this, part_->GetIndexStream(), 0, 0));
    ready_ = true;
    loaded_ = true;
    return wait;
  }
  visited_ = {first};
  current_ = Adopt(std::make_unique<TPConfigLogFrame>(dataBase_, this, part_->GetIndexStream(), first));
  const int loading = current_->LoadFromFile(wait);
  if (loading < 0) return loading;
  static constexpr int64_t kNoArgument = 0;
  return dataBase_->CreateCommand(loading, 0, CommandStep<&TPConfigLog::LoadNextFrame>(this), &kNoArgument);
}

int TPConfigLog::LoadNextFrame(int result, SPCommandTicket*, int64_t) {
  // An earlier step failed (and was reported): this frame read nothing.
  if (result < 0) return result;
  const int64_t next = current_->GetNextFrame();
  if (next == 0) {
    modified_ = false;
    ready_ = true;
    loaded_ = true;
    return 0;
  }
  // A position seen before means the chain runs in a circle, which would never reach a next
  // position of 0, so the load ends with an error.
  if (!visited_.insert(next).second) {
    const Common::TPFileStream* stream = part_->GetIndexStream();
    dataBase_->FatalFileError(MessageText("FileDecodeError", stream ? stream->FileName().c_str() : "",
                                          static_cast<int>(ftConfigLog), static_cast<long long>(next)));
    return HDBERR_FRAME_DECODE;
  }
  // Once current_ points to the new frame, the decoded one is no longer named and is dropped. Its
  // records live on in the map; only the last frame is kept, to take further records.
  current_ = Adopt(std::make_unique<TPConfigLogFrame>(dataBase_, this, part_->GetIndexStream(), next));
  DropUnusedFrames();
  const int loading = current_->LoadFromFile(0);
  if (loading < 0) return loading;
  static constexpr int64_t kNoArgument = 0;
  return dataBase_->CreateCommand(loading, 0, CommandStep<&TPConfigLog::LoadNextFrame>(this), &kNoArgument);
}

}  // namespace HDB
