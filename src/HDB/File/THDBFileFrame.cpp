/*
 * Moves one frame of a database file, header and payload, between memory and disk. Loading and
 * saving each have a file step and a done step: with a database they are queued as commands and
 * the callers get tickets, without one they run at once. A save encodes first; WriteStep then
 * plans place, sizes and header under frameLock_, writes with retries, and the frame takes the new
 * place once that has succeeded. A write that may name other frames goes out behind a sync of the
 * appended ones, or is kept in a release list for later.
 */
#include "HDB/File/THDBFileFrame.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Time/UTCTime.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBFrameReleaseList.h"
#include "Platform/FileSystem.h"
#include "Platform/OsThread.h"

namespace HDB {

namespace {

// The frame layer's message texts: key, English, German.
constexpr int kMessageTexts = 2;
const char* const MESSAGES[] = {
    "FileReadError", "Error while reading from file %s, type %d, position %lld",
    "Fehler beim lesen aus Datei %s, Type %d, Position %lld",
    "FileDecodeError", "Error while decoding from file %s, type %d, position %lld",
    "Fehler beim dekodieren aus Datei %s, Type %d, Position %lld",
    "FileWriteError", "Error while writing to file %s, error: %s (%d) @ %s",
    "Fehler beim schreiben in Datei %s, Fehler: %s (%d) @ %s",
    "FileWriteError2", "Error while writing to file %s, error: %s", "Fehler beim schreiben in Datei %s, Fehler: %s",
    "FileEncodeError", "Error while encodeing to file %s, type %d", "Fehler beim kodieren in Datei %s, Type %d",
};
// A row is the key and its two texts: 15 strings in rows of 3 give 5 rows. A text left out would
// shift every row behind it.
constexpr int kMessageRows = static_cast<int>(std::size(MESSAGES)) / (kMessageTexts + 1);

// What a failed write try reports as its exception text.
constexpr char kSizeFailure[] = "Stream size error";
constexpr char kWriteFailure[] = "Stream write error";

// Pauses between write tries: 100 ms, then 200 ms more for each further try.
constexpr unsigned kRetryBaseMs = 100;
constexpr unsigned kRetryStepMs = 200;

// Atomic because SetFrameRetrySleep may exchange it while a write on another thread is reading it.
std::atomic<TPRetrySleep> retrySleep{&SleepMilliseconds};

// Works on a copy with the CRC field set to 0, because the CRC covers the header with that field
// empty. ReadFrame zeroes the field in the same way before it compares.
uint32_t HeaderCrc(SPFrameHeader header) {
  header.HeaderCrc = 0;
  return Crc32Update(&header, kFrameHeaderSize, kCrc32Start);
}

// For positions of 0 and above. A position on a boundary stays where it is: with a placement of P,
// P remains P and P + 1 becomes 2P.
int64_t RoundUpToPlacement(int64_t position) { return (position + kFramePlacement - 1) / kFramePlacement * kFramePlacement; }

}  // namespace

// What a write step puts where, decided under the frame's lock. The frame takes the place,
// sizes and header of the plan only once the write has succeeded.
struct TPFileFrame::SPWritePlan {
  // 0 while the write may go on; a value set before the write skips it and leads to KeepOldPlace.
  int result = 0;
  int64_t position = 0;     // the frame's place
  int64_t target = 0;       // where the encoded bytes go
  uint32_t maximumSize = 0;
  int32_t currentSize = 0;  // the used size once written
  int64_t payloadSize = 0;  // the encoded bytes with their reserved header
  bool writeHeader = false;
  SPFrameHeader header;     // the header once written; with its CRC when it is written
  int64_t oldPosition = 0;  // the place a moved frame leaves; 0 none
  uint32_t oldSize = 0;
  bool appended = false;    // the frame goes to the end of the file
};

void HDBFileFrameStartup() {
  // Every frame constructor comes through here; the flag keeps the registration single even when
  // frames are built on several threads at once.
  static std::once_flag registered;
  std::call_once(registered, [] {
    GlobalTranslator().AddStringArray(MESSAGES, kMessageRows, kMessageTexts);
    RegisterCommandStep<&TPFileFrame::DoSaveToFile>(TPCommandStepTag::FileFrame_DoSaveToFile);
    RegisterCommandStep<&TPFileFrame::DoStoreToFileDone>(TPCommandStepTag::FileFrame_DoStoreToFileDone);
    RegisterCommandStep<&TPFileFrame::DoLoadFromFileDone>(TPCommandStepTag::FileFrame_DoLoadFromFileDone);
    RegisterCommandStep<&TPFileFrame::DoStoreToFile>(TPCommandStepTag::FileFrame_DoStoreToFile);
    RegisterCommandStep<&TPFileFrame::DoLoadFromFile>(TPCommandStepTag::FileFrame_DoLoadFromFile);
  });
}

// Returns the former function, so that the caller can put it back.
TPRetrySleep SetFrameRetrySleep(TPRetrySleep sleep) { return retrySleep.exchange(sleep); }

// A frame that has no place yet. The marker is set here because no read will bring one; the first
// write decides the position.
TPFileFrame::TPFileFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType)
    : dataBase_(database), stream_(stream), frameType_(frameType), payload_(std::make_unique<Common::TPMemoryStream>()) {
  HDBFileFrameStartup();
  header_.FrameType = frameType;
  header_.FrameMarker = kFrameMarker;
}

// A frame that is in the file at `position` already. Its marker, sizes and links come with the
// header that ReadFrame takes over.
TPFileFrame::TPFileFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType,
                         int64_t position)
    : dataBase_(database), stream_(stream), frameType_(frameType), payload_(std::make_unique<Common::TPMemoryStream>()) {
  HDBFileFrameStartup();
  header_.FrameType = frameType;
  position_ = position;
  stored_ = true;
}

TPFileFrame::~TPFileFrame() { EndCommands(); }

// Takes back the queued steps that name this object before it goes. Derived destructors call it as
// well, since the steps use virtual methods whose overrides are gone by the time the base
// destructor runs; commandsEnded_ turns the second call into nothing.
void TPFileFrame::EndCommands() {
  if (!dataBase_ || commandsEnded_) return;
  commandsEnded_ = true;
  dataBase_->AbortObjectCommands(this);
}

SPFrameHeader TPFileFrame::GetHeader() const {
  const std::lock_guard<std::mutex> hold(frameLock_);
  return header_;
}

int TPFileFrame::GetLoadTicket() const {
  const std::lock_guard<std::mutex> hold(frameLock_);
  return loadTicket_;
}

int TPFileFrame::GetStoreTicket() const {
  const std::lock_guard<std::mutex> hold(frameLock_);
  return storeTicket_;
}

bool TPFileFrame::IsSaveSettled() const {
  const std::lock_guard<std::mutex> hold(frameLock_);
  return storeTicket_ == 0 && chainedSaveTicket_ == 0 && !headerDirty_ && !modified_.load();
}

void TPFileFrame::SetPayloadCrc(uint32_t crc) {
  ChangeHeader([crc](SPFrameHeader& header) { header.PayloadCrc = crc; });
}

bool TPFileFrame::IsFull() const { return full_.load(std::memory_order_acquire); }

bool TPFileFrame::IsHeaderDirty() const {
  const std::lock_guard<std::mutex> hold(frameLock_);
  return headerDirty_;
}

// Does not mark the header as changed. PlanWriteLocked compares full_ with the header at the next
// write and takes the difference in then, so setting the flag does not by itself make SaveToFile
// write.
void TPFileFrame::SetFull(bool full) {
  const std::lock_guard<std::mutex> hold(frameLock_);
  full_.store(full, std::memory_order_release);
}

// A recorded CRC of 0 means that there is none, and passes. Useful only while payload_ holds the
// bytes just read: DoLoadFromFileDone clears them after the decoding.
bool TPFileFrame::PayloadCrcMatches() {
  const uint32_t crc = GetHeader().PayloadCrc;
  return crc == 0 || crc == Crc32Update(payload_->Memory(), static_cast<int32_t>(payload_->Size()), kCrc32Start);
}

// Only marks the move. Encode then drops the in-place target, PlanWriteLocked puts the frame at
// the end of the file and WriteStep takes the mark back. SaveToFile does not look at the mark, so
// the frame must also be modified or have a changed header to be written.
void TPFileFrame::Relocate(uint32_t newMaximumSize) {
  relocate_ = true;
  maximumSize_ = newMaximumSize;
}

// With a database a link is set once: 0 to 8192 returns true, 8192 again returns false as nothing
// changes, and 8192 to 12288 is refused. Without a database a link may be replaced. True means
// that the header now waits for a save.
bool TPFileFrame::SetNextFramePosition(int64_t position) {
  const std::lock_guard<std::mutex> hold(frameLock_);
  if (header_.NextFrame == position) return false;
  if (dataBase_ && header_.NextFrame != 0) return false;
  header_.NextFrame = position;
  headerDirty_ = true;
  return true;
}

// The defaults below are for frame types that lack a hook. Without an encoder a modified frame's
// save ends with HDBERR_FRAME_ENCODE, and without a decoder a load counts as a decode error.
bool TPFileFrame::DoStoreToMemStream(int) { return false; }
bool TPFileFrame::DoLoadFromMemStream() { return false; }
// With 0, a frame whose maximum size was not set keeps 0, and WriteStep refuses it with
// HDBERR_FRAME_NO_TARGET.
int TPFileFrame::GetFrameSize() { return 0; }
void TPFileFrame::AfterStoreToFile(int) {}
void TPFileFrame::BeforeLoadFromMemStream() {}
std::string TPFileFrame::DecodeFailureCause() const { return {}; }

template <class T>
void TPFileFrame::Count(std::atomic<T> SPFrameStatistics::*counter) {
  if (dataBase_) (dataBase_->FrameStatistics.*counter).fetch_add(1, std::memory_order_relaxed);
}

void TPFileFrame::ReportFatal(const std::string& text) { ReportFatal(dataBase_, text); }

void TPFileFrame::ReportFatal(TPHistoricalDataBase* database, const std::string& text) {
  if (database) {
    database->FatalFileError(text);
    return;
  }
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM, text, LOG_FLAG_DEBUG);
}

// Makes a ticket without a step of its own that waits for `waitTicket` and `ticket`, so that the
// caller has one ticket to follow. The caller holds frameLock_, which keeps the done step from
// clearing the joined ticket in between. Needs a database; without one no ticket is pending.
int TPFileFrame::JoinLocked(int waitTicket, int ticket) {
  return dataBase_->CreateCommand(waitTicket, ticket, {}, nullptr);
}

// For the encoded form, whose first kFrameHeaderSize bytes are room for the header. A payload
// filled by ReadFrame has no such room, so this count does not apply to it.
int64_t TPFileFrame::PayloadBytes() const { return std::max<int64_t>(payload_->Size() - kFrameHeaderSize, 0); }

// --- Loading.

int TPFileFrame::LoadFromFile(int waitTicket) {
  std::unique_lock<std::mutex> hold(frameLock_);
  // A load counts as pending until its decoding has run.
  if (loadTicket_ != 0) return JoinLocked(waitTicket, loadTicket_);
  // The content is in memory, so the caller has nothing more to wait for than what it brought
  // along.
  if (loaded_) return waitTicket;
  if (position_ == 0) return HDBERR_FRAME_NO_POSITION;
  loadPending_ = true;
  if (!dataBase_) {
    // The steps called here take frameLock_ themselves, and a std::mutex locked twice by one
    // thread would block it.
    hold.unlock();
    return DoLoadFromFileDone(DoLoadFromFile(0, nullptr, 0), nullptr, 0);
  }
  // A load without a wait ticket joins a chain: it waits for the ticket the database noted last
  // and is then noted itself, so that the next such load comes after it.
  const bool ordered = waitTicket == 0;
  const int wait = ordered ? dataBase_->GetOrderedLoadTicketId() : waitTicket;
  const int64_t argument = 0;
  // loadTicket_ is filled in while frameLock_ is held. A done step that runs very soon has to wait
  // for the lock, so it cannot clear the ticket before it has been set.
  const int id = dataBase_->CreateCommand(wait, 0, CommandStep<&TPFileFrame::DoLoadFromFileDone>(this, frameType_),
                                          &argument, CommandStep<&TPFileFrame::DoLoadFromFile>(this, frameType_), true,
                                          unpack_, {}, &loadTicket_);
  // No command was made, so no done step will come to take the pending mark back.
  if (id <= 0) loadPending_ = false;
  hold.unlock();
  if (ordered) dataBase_->SetOrderedLoadTicketId(id);
  return id;
}

// With the ticket gone, a later LoadFromFile of a frame not yet loaded queues a new load instead
// of joining the aborted one.
void TPFileFrame::AbortLoadFromFile() {
  Count(&SPFrameStatistics::LoadsAborted);
  const std::lock_guard<std::mutex> hold(frameLock_);
  loadPending_ = false;
  loadTicket_ = 0;
}

// Reads and checks the frame but leaves the decoding to DoLoadFromFileDone. A failure of the
// ticket waited for is passed on without touching the file, and counts as a failed load.
int TPFileFrame::DoLoadFromFile(int previousResult, SPCommandTicket*, int64_t) {
  Count(&SPFrameStatistics::Loads);
  if (previousResult < 0) {
    Count(&SPFrameStatistics::LoadFails);
    return previousResult;
  }
  if (loaded_ || !stream_ || position_ == 0) {
    Count(&SPFrameStatistics::LoadFails);
    return HDBERR_FRAME_NOT_LOADABLE;
  }
  bool read = false;
  // A std::exception thrown on the way counts as a failed read and gets the same report, instead
  // of leaving the step.
  try {
    read = ReadFrame();
  } catch (const std::exception&) {
    read = false;
  }
  if (read) {
    loadPending_ = false;
    loaded_ = true;
    return 0;
  }
  payload_->Clear();
  Count(&SPFrameStatistics::LoadFails);
  ReportFatal(MessageText("FileReadError", stream_->FileName().c_str(), static_cast<int>(frameType_),
                           static_cast<long long>(GetPosition())));
  return HDBERR_FRAME_READ;
}

// Takes over header and sizes only after the checks have passed, so that a failed read leaves
// those fields as they were. payload_ may then be partly filled; DoLoadFromFile clears it. A
// header CRC of 0 means that none was recorded.
bool TPFileFrame::ReadFrame() {
  const int64_t position = GetPosition();
  payload_->Clear();
  // Writes an open save pass keeps are part of what the frame holds.
  const TPFrameReleaseList* list = dataBase_ ? TPFrameReleaseList::Find(stream_) : nullptr;
  SPFrameHeader header;
  if (stream_->ReadAt(position, &header, kFrameHeaderSize) != kFrameHeaderSize) return false;
  // Laid over before the checks, so that type, CRC and sizes are judged by the newest header and
  // not by the older one still in the file.
  if (list) list->OverlayKept(stream_, position, &header, kFrameHeaderSize);
  if (header.FrameType != frameType_) return false;
  const uint32_t storedCrc = header.HeaderCrc;
  header.HeaderCrc = 0;
  if (storedCrc != 0 && storedCrc != HeaderCrc(header)) return false;
  // The header is outside input: nothing is allocated or read for sizes that cannot be.
  if (header.UsedSize < 0 || static_cast<int64_t>(header.UsedSize) > static_cast<int64_t>(header.MaximumSize)) {
    return false;
  }
  if (position + header.UsedSize > stream_->Size()) return false;
  // UsedSize includes the header: kFrameHeaderSize + 100 means 100 payload bytes, and 0, as in an
  // align frame, means none.
  const int64_t payloadBytes = std::max<int64_t>(int64_t{header.UsedSize} - kFrameHeaderSize, 0);
  payload_->SetSize(payloadBytes);
  if (payloadBytes > 0 && stream_->ReadAt(position + kFrameHeaderSize, payload_->Memory(), payloadBytes) != payloadBytes) {
    return false;
  }
  if (list && payloadBytes > 0) {
    list->OverlayKept(stream_, position + kFrameHeaderSize, payload_->Memory(), payloadBytes);
  }
  payload_->SetPosition(0);
  // An empty payload counts as the header alone, so that an append never lands inside it.
  const int32_t current = header.UsedSize > kFrameHeaderSize ? header.UsedSize
                          : frameType_ == ftAlign           ? 0
                                                            : kFrameHeaderSize;
  {
    const std::lock_guard<std::mutex> hold(frameLock_);
    header_ = header;
    full_.store(header.Full != 0, std::memory_order_release);
    headerDirty_ = false;
  }
  maximumSize_ = header.MaximumSize;
  currentSize_ = current;
  expectedSize_ = current;
  return true;
}

// Decodes only after a successful read; another result passes through. When decodeFailureFatal_ is
// off, a decode error is logged but the result stays 0, so the waiters go on as after a good load.
int TPFileFrame::DoLoadFromFileDone(int previousResult, SPCommandTicket*, int64_t) {
  int result = previousResult;
  if (previousResult == 0) {
    BeforeLoadFromMemStream();
    const bool decoded = DoLoadFromMemStream();
    // Dropped whether or not the decoding worked, so a decoder must have copied what the frame is
    // to keep.
    payload_->Clear();
    if (!decoded) {
      std::string text = MessageText("FileDecodeError", stream_->FileName().c_str(), static_cast<int>(frameType_),
                                     static_cast<long long>(GetPosition()));
      const std::string cause = DecodeFailureCause();
      if (!cause.empty()) text += ": " + cause;
      Count(&SPFrameStatistics::DecodeErrors);
      if (decodeFailureFatal_) {
        ReportFatal(text);
        result = HDBERR_FRAME_DECODE;
      } else {
        LogString(LOG_ERROR, LOG_CLASS_SYSTEM, text, LOG_FLAG_DEBUG);
      }
    }
  }
  // The ticket is cleared last: until then SaveToFile queues itself behind the load instead of
  // encoding into a payload that is still in use.
  const std::lock_guard<std::mutex> hold(frameLock_);
  loadTicket_ = 0;
  loadPending_ = false;
  return result;
}

// --- Saving.

int TPFileFrame::SaveToFile(int waitTicket) {
  // Without changes the caller joins a pending save or gets its own wait ticket back. With
  // changes, a pending store gets one chained save that later callers join, a pending load is
  // waited for, and otherwise the frame is encoded here and its write queued. For example, while
  // store 7 is pending, a changed frame gets chained save 8, and the next call joins 8.
  std::unique_lock<std::mutex> hold(frameLock_);
  if (!modified_ && !headerDirty_) {
    if (chainedSaveTicket_ != 0) return JoinLocked(waitTicket, chainedSaveTicket_);
    if (storeTicket_ != 0) return JoinLocked(waitTicket, storeTicket_);
    return waitTicket;
  }
  if (chainedSaveTicket_ != 0) return JoinLocked(waitTicket, chainedSaveTicket_);
  const auto chainedSave = CommandStep<&TPFileFrame::DoSaveToFile>(this, frameType_);
  if (storeTicket_ != 0) {
    // One chained save is enough for the changes made meanwhile, since it encodes when it runs and
    // not now.
    return dataBase_->CreateCommand(waitTicket, storeTicket_, chainedSave, nullptr, {}, false, false, {},
                                    &chainedSaveTicket_);
  }
  // The encoder must not touch the payload while a load or its decoding may use it.
  if (loadTicket_ != 0) return dataBase_->CreateCommand(waitTicket, loadTicket_, chainedSave, nullptr);
  // Released for the encoding, because Encode may call GetHeader, which takes frameLock_ itself.
  hold.unlock();
  if (!initialised_) return HDBERR_FRAME_NOT_INITIALISED;
  if (maximumSize_ == 0) maximumSize_ = static_cast<uint32_t>(RoundUpToPlacement(std::max(GetFrameSize(), 0)));
  // Taken back before the encoding, so that a change made while it runs sets the mark again and
  // leads to another save. A frame with nothing but a changed header skips the encoding.
  const bool modified = modified_.exchange(false);
  if (modified) {
    const int encoded = Encode();
    if (encoded < 0) return encoded;
  }
  if (!dataBase_) {
    const int stored = DoStoreToFile(0, nullptr, 0);
    return DoStoreToFileDone(stored, nullptr, 0);
  }
  hold.lock();
  const int64_t argument = 0;
  const int id = dataBase_->CreateCommand(waitTicket, 0, CommandStep<&TPFileFrame::DoStoreToFileDone>(this, frameType_),
                                          &argument, CommandStep<&TPFileFrame::DoStoreToFile>(this, frameType_), false,
                                          false, {}, &storeTicket_);
  // No write was queued, so the change is marked again for a later save.
  if (id <= 0 && modified) modified_ = true;
  return id;
}

// The encoding waits for `waitTicket` too, whereas SaveToFile may encode at once and let only the
// write wait. Use it when the content to be saved is not final before that ticket is done.
int TPFileFrame::SaveToFileAfter(int waitTicket) {
  if (!dataBase_) return SaveToFile(waitTicket);
  return dataBase_->CreateCommand(waitTicket, 0, CommandStep<&TPFileFrame::DoSaveToFile>(this, frameType_), nullptr);
}

// Lets the frame type fill payload_ and then works out expectedSize_, the used size after the
// coming write. A difference found at the start is logged, and the encoding goes on all the same.
int TPFileFrame::Encode() {
  const int32_t current = GetCurrentSize();
  if (expectedSize_ != current) {
    const SPFrameHeader header = GetHeader();
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW,
              "UsedSize %d different from CurrentSize %d, writeSize %lld, maxSize %u, type %d, frameNumber %d, "
              "full %d, filePosition %llx, writePosition %llx",
              expectedSize_.load(), current, static_cast<long long>(payload_->Size()), GetMaximumSize(),
              static_cast<int>(frameType_), static_cast<int>(header.FrameNumber), static_cast<int>(header.Full),
              static_cast<unsigned long long>(GetPosition()), static_cast<unsigned long long>(writePosition_));
  }
  // What is left of the frame, plus the header's room at the front of the stream. A maximum of
  // 4096 with 1000 used, taken as more than the header, gives 3096 + kFrameHeaderSize. A used size
  // below the header counts as the header.
  const int64_t space =
      std::max<int64_t>(static_cast<int64_t>(GetMaximumSize()) + kFrameHeaderSize - std::max(current, kFrameHeaderSize), 0);
  if (!DoStoreToMemStream(static_cast<int>(space))) {
    const std::string text = MessageText("FileEncodeError", stream_ ? stream_->FileName().c_str() : "",
                                          static_cast<int>(frameType_));
    Count(&SPFrameStatistics::EncodeErrors);
    ReportFatal(text);
    return HDBERR_FRAME_ENCODE;
  }
  // Looked at after the encoding, so that a Relocate called by the encoder counts for this write.
  // At its new place the frame starts over, without in-place target or used size.
  if (relocate_) {
    writePosition_ = 0;
    expectedSize_ = 0;
  }
  const int64_t bytes = PayloadBytes();
  if (writePosition_ == 0) {
    // An append goes behind the used size: 1000 used and 200 new bytes give 1200. A size of 0, as
    // after a move, starts behind the header.
    const int32_t expected = expectedSize_ != 0 ? expectedSize_.load() : kFrameHeaderSize;
    expectedSize_ = static_cast<int32_t>(expected + bytes);
  } else if (GetPosition() + current < writePosition_ + bytes) {
    // A rewrite in place raises the size only when it ends beyond the used part. At position 8192
    // with 1000 used, 400 bytes written at 9000 end at 9400, so the size becomes 9000 - 8192 + 400
    // = 1208.
    expectedSize_ = static_cast<int32_t>(writePosition_ - GetPosition() + bytes);
  }
  return 0;
}

// The step of a save that had to wait. It calls SaveToFile again and gives the ticket of the new
// store as its result.
int TPFileFrame::DoSaveToFile(int previousResult, SPCommandTicket*, int64_t) {
  // Waiters of a save behind a write that failed learn of the failure; what changed since is
  // saved all the same.
  const auto answer = [previousResult](int result) { return previousResult < 0 ? previousResult : result; };
  const int running = dataBase_->GetCurrentId();
  {
    const std::lock_guard<std::mutex> hold(frameLock_);
    if (running != 0 && running == chainedSaveTicket_) {
      // The chained save waited for a store that took a further store on as its follow-up.
      if (storeTicket_ != 0) return answer(storeTicket_);
      // Given up before SaveToFile runs, which would otherwise find this very ticket pending and
      // join the save to itself.
      chainedSaveTicket_ = 0;
    }
  }
  return answer(SaveToFile(0));
}

// Makes one coming write fail with `result` without touching the file; WriteStep sets the value
// back to 0 when it uses it.
void TPFileFrame::RefuseNextWrite(int result) { refuseNextWrite_.store(result, std::memory_order_release); }

int TPFileFrame::DoStoreToFile(int previousResult, SPCommandTicket*, int64_t) {
  // Runs even when the ticket waited for has failed. The write's own result is kept apart, because
  // AfterStoreToFile must learn what became of this frame, while the waiters may get the earlier
  // failure.
  const int written = WriteStep();
  ownWriteResult_.store(written, std::memory_order_release);
  // A wait that failed reaches the waiters of this write, whatever the write did.
  return previousResult < 0 ? previousResult : written;
}

int TPFileFrame::WriteStep() {
  Count(&SPFrameStatistics::Stores);
  // A save of the header alone arrives without encoded bytes; the payload then counts as the
  // header's room with nothing behind it.
  if (payload_->Size() == 0) payload_->SetSize(kFrameHeaderSize);
  const bool nothingEncoded = payload_->Size() <= kFrameHeaderSize && modified_;
  if (!stream_ || stream_->Size() < kFileSignatureSize || GetMaximumSize() == 0 || nothingEncoded) {
    Count(&SPFrameStatistics::StoreFails);
    // Nothing will be added to the file, so the expected size goes back to the stored one.
    expectedSize_ = currentSize_.load();
    NoteFailedStore(HDBERR_FRAME_NO_TARGET);
    return HDBERR_FRAME_NO_TARGET;
  }
  SPWritePlan plan;
  {
    const std::lock_guard<std::mutex> hold(frameLock_);
    PlanWriteLocked(plan);
  }
  if (plan.result != 0) {
    LogWriteTooLarge(plan);
  } else {
    plan.result = refuseNextWrite_.exchange(0, std::memory_order_acq_rel);
  }
  // Taken back at each write that gets this far, whether or not it matters there, so that a
  // request does not reach a later write.
  const bool atOnce = writeAtOnce_.exchange(false, std::memory_order_acq_rel);
  bool kept = false;
  if (plan.result == 0 && !plan.appended && MayNameFrames(plan)) {
    // An open save pass writes it behind the pass's appended frames; else the barrier now.
    kept = !atOnce && KeepPlanned(plan);
    if (!kept) plan.result = SyncAppendedFrames();
  }
  if (plan.result == 0 && !kept) plan.result = WritePlanned(plan);
  if (plan.result == 0) {
    // Marks the stream, so that SyncAppendedStreams flushes it before the next write that may name
    // the new frame.
    if (plan.appended) stream_->NoteAppended();
    TakePlannedPlace(plan);
    stored_ = true;
    written_ = true;
    // Comes after the write at the new place has succeeded; until then the file still has the old
    // copy to fall back on.
    if (plan.oldPosition != 0) plan.result = LeaveOldPlace(plan.oldPosition, plan.oldSize);
  } else {
    KeepOldPlace(plan);
  }
  // Also after a failure: the move is not tried again unless Relocate is called anew. KeepOldPlace
  // goes by the plan, not by this mark.
  relocate_ = false;
  payload_->Clear();
  if (plan.result != 0) NoteFailedStore(plan.result);
  return plan.result;
}

// Whether the write can point to another frame: the header and directory types in general, other
// types when their header goes out with a link. Written ahead of the appended frames, such a
// pointer could survive a crash that the frame it names did not.
bool TPFileFrame::MayNameFrames(const SPWritePlan& plan) const {
  switch (frameType_) {
    case ftHeader:
    case ftFileDir:
    case ftFrameDir:
    case ftMeanFrameDir:
      return true;
    default:
      return plan.writeHeader && plan.header.NextFrame != 0;
  }
}

int TPFileFrame::SyncAppendedFrames() {
  // The streams of the file object: a directory in one file names frames in another.
  TPFrameReleaseList* list = TPFrameReleaseList::Find(stream_);
  // Without a release list the frame's own stream is the only one known here.
  if (!list) return SyncAppendedStreams(dataBase_, {stream_});
  // What a pass kept goes first: a write of the same frame never lands before it.
  const int written = WriteKept(dataBase_, *list);
  return written < 0 ? written : SyncAppendedStreams(dataBase_, list->Streams());
}

// Flushes the streams that were appended to since their last flush and skips the others. The first
// failure is reported as fatal and ends the loop, so a result of 0 means that the appended data of
// every given stream was synced.
int TPFileFrame::SyncAppendedStreams(TPHistoricalDataBase* database,
                                     const std::vector<Common::TPFileStream*>& streams) {
  for (Common::TPFileStream* stream : streams) {
    if (!stream || !stream->AppendedSinceFlush()) continue;
    const int64_t start = TPUTCTime::NowNs(true);
    int code = 0;
    const bool synced = stream->Flush(&code);
    if (database) {
      database->FlushStatistics.BarrierSyncs.fetch_add(1, std::memory_order_relaxed);
      database->FlushStatistics.BarrierSyncNs.fetch_add(static_cast<uint64_t>(TPUTCTime::NowNs(true) - start),
                                                        std::memory_order_relaxed);
    }
    if (synced) continue;
    // After a failed data sync the page cache cannot be trusted to hold what was written.
    ReportFatal(database, MessageText("FileWriteError", stream->FileName().c_str(),
                                      Platform::SystemErrorText(code).c_str(), code, "fdatasync"));
    return HDBERR_FRAME_WRITE;
  }
  return 0;
}

int TPFileFrame::WriteKept(TPHistoricalDataBase* database, TPFrameReleaseList& list) {
  return list.WriteKept([&](const std::vector<TPFrameReleaseList::SPKeptWrite>& kept) {
    // A failed sync drops them: no pointer reaches the file ahead of the frame it names.
    const int synced = SyncAppendedStreams(database, list.Streams());
    if (synced < 0) return synced;
    int result = 0;
    // A failed write does not hold up the ones behind it; the first error is what the caller gets.
    for (const TPFrameReleaseList::SPKeptWrite& write : kept) {
      const auto size = static_cast<int64_t>(write.bytes.size());
      const int written = WriteWithRetries(database, *write.stream, [&](int& error) -> const char* {
        return write.stream->WriteAt(write.offset, write.bytes.data(), size, &error) == size ? nullptr
                                                                                              : kWriteFailure;
      });
      if (written < 0) NoteFailedStore(database, write.stream, written);
      if (result == 0) result = written;
    }
    return result;
  });
}

// Closes one pass and then writes what the list hands out, with the barrier sync in front.
int TPFileFrame::EndSavePass(TPHistoricalDataBase* database, TPFrameReleaseList& list, std::atomic<int>& opened) {
  list.EndSavePass(opened);
  return WriteKept(database, list);
}

// The loop relies on the list's EndSavePass lowering `opened`. The last call also writes what is
// kept when no pass was open to begin with.
void TPFileFrame::EndAllSavePasses(TPHistoricalDataBase* database, TPFrameReleaseList& list, std::atomic<int>& opened) {
  while (opened.load() > 0) EndSavePass(database, list, opened);
  WriteKept(database, list);
}

bool TPFileFrame::KeepPlanned(const SPWritePlan& plan) {
  TPFrameReleaseList* list = dataBase_ ? TPFrameReleaseList::Find(stream_) : nullptr;
  // A kept write later replaces bytes without growing the file, so a frame that does not yet lie
  // whole within the file is written now.
  if (!list || stream_->Size() < plan.position + plan.maximumSize) return false;
  SPWriteRange ranges[2];
  const int count = PlannedRanges(plan, ranges);
  std::vector<TPFrameReleaseList::SPKeptWrite> writes;
  for (int range = 0; range < count; ++range) {
    const auto* bytes = static_cast<const char*>(ranges[range].data);
    // Copied, because WriteStep clears payload_ and the plan ends with it, long before the pass
    // may do so. The order of the ranges is kept, payload before header.
    writes.push_back({stream_, ranges[range].offset, std::string(bytes, static_cast<size_t>(ranges[range].size))});
  }
  return list->KeepWrites(std::move(writes));
}

void TPFileFrame::NoteFailedStore(int result) const { NoteFailedStore(dataBase_, stream_, result); }

void TPFileFrame::NoteFailedStore(TPHistoricalDataBase* database, const Common::TPFileStream* stream, int result) {
  if (!database) return;
  database->RecordFailure(TPFailureEvent::FailedStore, "a frame of " + (stream ? stream->FileName() : std::string()) +
                                                           " was not written (" + std::to_string(result) + ")");
}

// Decides on a copy of header_ where the frame goes, what it will hold and whether its header must
// be written. The caller holds frameLock_. Plan once per write: writePosition_, and headerDirty_
// when the header is due, are used up here.
void TPFileFrame::PlanWriteLocked(SPWritePlan& plan) {
  SPFrameHeader& header = plan.header;
  header = header_;
  bool dirty = headerDirty_;
  int64_t position = GetPosition();
  if (relocate_) {
    plan.oldPosition = position;
    // The size of the place being left comes from the header, since Relocate has already put the
    // new size into maximumSize_.
    plan.oldSize = std::max<uint32_t>(header.MaximumSize, kFrameHeaderSize);
    position = 0;
  }
  const uint32_t maximumSize = GetMaximumSize();
  int32_t current = GetCurrentSize();
  // The signature fills the start of the file, so no frame can lie there. New frames and moved
  // ones, whose position was just set to 0, are caught here.
  if (position < kFileSignatureSize) {
    // The end of the file; a refused or failed write leaves it to the next frame.
    position = RoundUpToPlacement(stream_->Size());
    plan.appended = true;
    header.MaximumSize = maximumSize;
    current = frameType_ == ftAlign ? 0 : kFrameHeaderSize;
    header.UsedSize = current;
    dirty = true;
  }
  const bool full = full_.load(std::memory_order_relaxed);
  // SetFull changes only the flag, so this is where a change reaches the header.
  if (header.Full != static_cast<uint8_t>(full)) {
    header.Full = full;
    dirty = true;
  }
  const int64_t bytes = PayloadBytes();
  const int64_t target = writePosition_ != 0 ? writePosition_ : position + current;
  const int64_t end = target + bytes;  // where the encoded bytes end
  // An append has to fit behind the used part: with a maximum of 4096 and 4000 used, 96 bytes fit
  // and 97 do not. An in-place write must begin at or behind the frame's start and end within its
  // maximum size.
  const bool fits = writePosition_ != 0 ? target >= position && end - position <= maximumSize
                                        : current + bytes <= static_cast<int64_t>(maximumSize);
  if (!fits) {
    plan.result = writePosition_ != 0 ? HDBERR_FRAME_WRITE_IN_PLACE : HDBERR_FRAME_APPEND;
  } else if (end > position + current) {
    // The used size follows the end of the new bytes. A rewrite that stays inside the used part
    // leaves the header unwritten unless something else has changed it.
    current = static_cast<int32_t>(end - position);
    header.UsedSize = current;
    dirty = true;
  } else if (writePosition_ == 0) {
    dirty = true;  // an append always rewrites the header
  }
  // Holds for one write; the next one appends unless a target is set again.
  writePosition_ = 0;
  plan.payloadSize = payload_->Size();
  plan.position = position;
  plan.target = target;
  plan.maximumSize = maximumSize;
  plan.currentSize = current;
  // A refused plan returns before headerDirty_ is taken back, so a header change already waiting
  // stays due.
  if (plan.result != 0 || !dirty) return;
  headerDirty_ = false;
  plan.writeHeader = true;
  // Computed last, because a later change to any header field would make the CRC wrong and
  // ReadFrame would reject the frame.
  header.HeaderCrc = HeaderCrc(header);
}

void TPFileFrame::TakePlannedPlace(const SPWritePlan& plan) {
  const std::lock_guard<std::mutex> hold(frameLock_);
  position_ = plan.position;
  currentSize_ = plan.currentSize;
  // Fields the frame types may have changed meanwhile stay as they are now.
  header_.MaximumSize = plan.header.MaximumSize;
  header_.UsedSize = plan.header.UsedSize;
  header_.Full = plan.header.Full;
}

void TPFileFrame::KeepOldPlace(const SPWritePlan& plan) {
  const std::lock_guard<std::mutex> hold(frameLock_);
  // Nothing reached the file for sure: the header is still to be written, and the used size
  // stays what the file holds.
  if (plan.writeHeader) headerDirty_ = true;
  expectedSize_ = currentSize_.load();
  // A move that did not happen keeps the place, and the size, the frame has.
  if (plan.oldPosition != 0) maximumSize_ = header_.MaximumSize;
}

void TPFileFrame::LogWriteTooLarge(const SPWritePlan& plan) const {
  static constexpr char kFormat[] =
      "Write size too large, currentSize %d, writeSize %lld, maxSize %u, type %d, frameNumber %d, full %d, "
      "filePosition %llx";
  const bool inPlace = plan.result == HDBERR_FRAME_WRITE_IN_PLACE;
  // The write position is passed in both cases, but the format has a place for it only after a
  // refused in-place write.
  const std::string format = std::string(kFormat) + (inPlace ? ", writePosition %llx" : "");
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, format, plan.currentSize,
            static_cast<long long>(plan.payloadSize), plan.maximumSize, static_cast<int>(frameType_),
            static_cast<int>(plan.header.FrameNumber), static_cast<int>(plan.header.Full),
            static_cast<unsigned long long>(plan.position), static_cast<unsigned long long>(plan.target));
}

template <class Attempt>
int TPFileFrame::WriteWithRetries(Attempt&& attempt) {
  return WriteWithRetries(dataBase_, *stream_, std::forward<Attempt>(attempt));
}

// `attempt` returns null when it worked, else a text naming what failed, and sets `error` if there
// is a system code. It must be able to repeat its whole write. Failed tries are logged as
// warnings; only the last one counts as a failed store and is reported as fatal.
template <class Attempt>
int TPFileFrame::WriteWithRetries(TPHistoricalDataBase* database, Common::TPFileStream& stream, Attempt&& attempt) {
  const auto count = [database](auto SPFrameStatistics::*counter) {
    if (database) (database->FrameStatistics.*counter).fetch_add(1, std::memory_order_relaxed);
  };
  std::string text;
  for (int attempted = 0; attempted < kFrameWriteTries; ++attempted) {
    int error = 0;
    const char* failure = attempt(error);
    if (!failure) return 0;
    // Behind the fence of a fatal error: no retry and no second report.
    if (stream.Fenced()) return HDBERR_FRAME_WRITE;
    count(&SPFrameStatistics::Retries);
    // Without a system code, as when a write comes back short, the text leaves the code out.
    text = error != 0 ? MessageText("FileWriteError", stream.FileName().c_str(),
                                     Platform::SystemErrorText(error).c_str(), error, failure)
                      : MessageText("FileWriteError2", stream.FileName().c_str(), failure);
    LogString(LOG_WARNING, LOG_CLASS_SYSTEM, text, LOG_FLAG_DEBUG);
    // 100 + 200 * attempted: 100 ms after the first try, 300 ms after the second. Nothing follows
    // the last try, so it does not pause.
    if (attempted + 1 < kFrameWriteTries) retrySleep.load()(kRetryBaseMs + kRetryStepMs * attempted);
  }
  count(&SPFrameStatistics::StoreFails);
  ReportFatal(database, text);
  return HDBERR_FRAME_WRITE;
}

// The ranges point into payload_ and the plan, so both must outlive their use. When KeepPlanned is
// turned down, WritePlanned calls this again for the same plan; the payload is padded by then, and
// the same range comes out.
int TPFileFrame::PlannedRanges(const SPWritePlan& plan, SPWriteRange (&ranges)[2]) {
  const int64_t bytes = PayloadBytes();
  if (plan.writeHeader && bytes > 0 && plan.target == plan.position + kFrameHeaderSize) {
    // Header and payload in one write, padded to the alignment as far as the frame allows.
    std::memcpy(payload_->Memory(), &plan.header, kFrameHeaderSize);
    // Padded only when the write covers the whole used part, since padding would otherwise
    // overwrite stored bytes behind it. The maximum size caps it: an alignment to 4096 in a frame
    // of 2048 stops at 2048, short of the next frame.
    if (payload_->Size() == plan.currentSize) {
      const int64_t aligned = TPHistoricalDataBase::AlignFileSize(dataBase_, static_cast<uint32_t>(payload_->Size()));
      payload_->SetSize(std::min<int64_t>(aligned, plan.maximumSize));
    }
    ranges[0] = {plan.position, payload_->Memory(), payload_->Size()};
    return 1;
  }
  // Payload first, header last: a header never describes bytes not yet written.
  int count = 0;
  if (bytes > 0) ranges[count++] = {plan.target, payload_->Memory() + kFrameHeaderSize, bytes};
  if (plan.writeHeader) ranges[count++] = {plan.position, &plan.header, kFrameHeaderSize};
  return count;
}

int TPFileFrame::WritePlanned(const SPWritePlan& plan) {
  SPWriteRange ranges[2];
  const int count = PlannedRanges(plan, ranges);
  return WriteWithRetries([&](int& error) -> const char* {
    // Read anew at each try, as an earlier try may have grown the file or cut it back.
    const int64_t before = stream_->Size();
    const int64_t frameEnd = plan.position + plan.maximumSize;
    const char* failure = nullptr;
    // The file grows to the end of the frame's maximum size and not just of its bytes, so that the
    // next appended frame starts behind the room this one may still fill.
    if (before < frameEnd && !stream_->SetSize(frameEnd, &error)) failure = kSizeFailure;
    for (int range = 0; range < count && !failure; ++range) {
      const SPWriteRange& write = ranges[range];
      if (stream_->WriteAt(write.offset, write.data, write.size, &error) != write.size) failure = kWriteFailure;
    }
    // A new frame that did not reach the file whole leaves nothing of it behind: a write cut
    // short (a full disk) would leave its header over missing payload at the end of the file.
    if (failure && plan.appended && before <= plan.position && stream_->Size() > before) stream_->SetSize(before);
    return failure;
  });
}

// Marks a place as free by putting the header of an align frame over its start. The old bytes
// behind the header stay in the file.
bool TPFileFrame::WriteFreeSpace(Common::TPFileStream& stream, int64_t position, uint32_t size, int* error) {
  SPFrameHeader align;
  align.FrameType = ftAlign;
  align.FrameMarker = kFrameMarker;
  align.MaximumSize = size;
  align.HeaderCrc = HeaderCrc(align);
  return stream.WriteAt(position, &align, kFrameHeaderSize, error) == kFrameHeaderSize;
}

int TPFileFrame::FreeOldPlace(int64_t position, uint32_t size) {
  return WriteWithRetries([&](int& error) -> const char* {
    return WriteFreeSpace(*stream_, position, size, &error) ? nullptr : kWriteFailure;
  });
}

int TPFileFrame::LeaveOldPlace(int64_t position, uint32_t size) {
  // A file object that keeps a release list frees the place once a flush has put the frame's
  // new place, and what names it, on the disk.
  if (!dataBase_ || !TPFrameReleaseList::Find(stream_)) return FreeOldPlace(position, size);
  // Only noted here; DoStoreToFileDone hands the place to the list.
  leftPosition_ = position;
  leftSize_ = size;
  return 0;
}

int TPFileFrame::DoStoreToFileDone(int previousResult, SPCommandTicket*, int64_t) {
  // Gets the result of this frame's own write, since previousResult may be the failure of another
  // ticket.
  AfterStoreToFile(ownWriteResult_.load(std::memory_order_acquire));
  if (leftSize_ != 0) {
    // Listed here, after the frame's owner has taken its new place, so that a flush begun from
    // now on writes what names it before it frees the old one.
    if (TPFrameReleaseList* list = TPFrameReleaseList::Find(stream_)) list->Defer(stream_, leftPosition_, leftSize_);
    leftSize_ = 0;
  }
  // Cleared last: until here a SaveToFile chains itself behind this store, and from here on it may
  // start a new one.
  const std::lock_guard<std::mutex> hold(frameLock_);
  storeTicket_ = 0;
  // A write that failed reaches the tickets that wait for it.
  return previousResult;
}

// --- Align frames.

TPAlignFrame::TPAlignFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, uint32_t size)
    : TPFileFrame(database, stream, ftAlign) {
  // A place smaller than a header could not hold even the mark that it is free.
  SetMaximumSize(std::max<uint32_t>(size, kFrameHeaderSize));
  SetInitialised();
  // An align frame has no content to mark as modified, so the changed header is what makes
  // SaveToFile write it.
  MarkHeaderDirty();
}

TPAlignFrame::~TPAlignFrame() { EndCommands(); }

// Succeeds with an empty payload, which leads WriteStep to write the header alone.
bool TPAlignFrame::DoStoreToMemStream(int) {
  Payload().Clear();
  return true;
}

// There is nothing to decode; the frame only becomes ready for use and for a later save.
bool TPAlignFrame::DoLoadFromMemStream() {
  SetInitialised();
  SetDecoded(true);
  return true;
}

}  // namespace HDB
