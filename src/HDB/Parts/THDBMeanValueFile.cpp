/*
 * Opens or creates one file of long-time values, routes incoming values to a mean class or a
 * no-mean store, and flushes, reads, unloads, closes and deletes it. Work is queued as command
 * tickets: a method takes a ticket to wait for and returns a new one, 0, or a negative error, and
 * the steps named Do... and ...Done run when their ticket is due. Open leads to OpenDone, which
 * sets open_ and hands on the values queued meanwhile; until then reads are redone behind
 * openTicket_. Close stops new values, flushes, and leaves the teardown to CloseDone. The fields
 * openTicket_, flushTicket_ and readTicket_ name the latest pending step of their kind, so later
 * work can be chained behind it.
 */
#include "HDB/Parts/THDBMeanValueFile.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "Platform/FileSystem.h"

namespace HDB {

namespace {

// Passed by address to CreateCommand for the steps that ignore their argument; the read steps pass
// the group id instead.
constexpr int64_t kNoArgument = 0;
// Reads of a file that just opened keep it for this long before the idle unloading may take it.
constexpr int64_t kOpenGraceNs = 5'000'000'000;

}  // namespace

int SyncStreamAndFolder(TPHistoricalDataBase& database, Common::TPFileStream& stream, const std::string& path) {
  int code = 0;
  if (!stream.Flush(&code)) {
    database.FatalFileError(MessageText("FileWriteError", stream.FileName().c_str(),
                                        Platform::SystemErrorText(code).c_str(), code, "fdatasync"));
    return HDBERR_FRAME_WRITE;
  }
  // The flag is taken before the folder is synced, so a file made or deleted while the sync runs
  // sets it again and the next call syncs once more. It belongs to the database, so one call
  // covers the folder changes of several parts.
  if (!database.FolderSyncNeeded.exchange(false)) return 0;
  const std::string folder = Platform::FolderOf(path);
  if (Platform::SyncFolder(folder)) return 0;
  // errno is saved at once, because building the message text below could overwrite it.
  code = errno;
  database.FatalFileError(
      MessageText("FileWriteError", folder.c_str(), Platform::SystemErrorText(code).c_str(), code, "folder sync"));
  return HDBERR_FRAME_WRITE;
}

void HDBMeanValueFileStartup() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    HDBDataFileStartup();
    RegisterCommandStep<&TPMeanValueFile::DoOpen>(TPCommandStepTag::MeanValueFile_DoOpen);
    RegisterCommandStep<&TPMeanValueFile::OpenDone>(TPCommandStepTag::MeanValueFile_OpenDone);
    RegisterCommandStep<&TPMeanValueFile::CloseDone>(TPCommandStepTag::MeanValueFile_CloseDone);
    RegisterCommandStep<&TPMeanValueFile::DoFlush>(TPCommandStepTag::MeanValueFile_DoFlush);
    RegisterCommandStep<&TPMeanValueFile::FlushDone>(TPCommandStepTag::MeanValueFile_FlushDone);
    RegisterCommandStep<&TPMeanValueFile::UnloadDone>(TPCommandStepTag::MeanValueFile_UnloadDone);
    RegisterCommandStep<&TPMeanValueFile::DoReadValues>(TPCommandStepTag::MeanValueFile_DoReadValues);
    RegisterCommandStep<&TPMeanValueFile::ReadValuesDone>(TPCommandStepTag::MeanValueFile_ReadValuesDone);
    RegisterCommandStep<&TPMeanValueFile::DoSearchPreValues>(TPCommandStepTag::MeanValueFile_DoSearchPreValues);
    RegisterCommandStep<&TPMeanValueFile::SearchPreValuesDone>(TPCommandStepTag::MeanValueFile_SearchPreValuesDone);
  });
}

// No file is touched here. The format version starts as the database's, with which a new file is
// signed; Open replaces it by what the signature in the file says.
TPMeanValueFile::TPMeanValueFile(TPHistoricalDataBase* database, const std::string& baseName, int64_t begin,
                                 int64_t end, uint8_t precisionCode)
    : database_(database),
      baseName_(baseName),
      begin_(begin),
      end_(end),
      precisionCode_(precisionCode),
      formatVersion_(database->GetFileVersion()),
      lastAccess_(TPUTCTime::NowNs(false)) {
  HDBMeanValueFileStartup();
  HDBObjectMemory.fetch_add(kObjectCharge);
}

// The commands are aborted first, so that no queued step runs on a destroyed object. CloseDone is
// then called directly rather than as a step, and it still deletes the file when deleteOnClose_ is
// set.
TPMeanValueFile::~TPMeanValueFile() {
  database_->AbortObjectCommands(this);
  CloseDone(0, nullptr, 0);
  HDBObjectMemory.fetch_sub(kObjectCharge);
}

// Time of the database's last timer run, not the current time, so access times are only as fine as
// the timer's interval.
int64_t TPMeanValueFile::Clock() const { return database_->LastTimerTime.load(std::memory_order_acquire); }

// One ticket that stands for both. Zero and negative tickets count as nothing to wait for: Join(0,
// 7) gives 7, Join(5, 5) gives 5, Join(-901, 0) gives 0, and Join(5, 7) makes an empty command
// that waits for 5 and 7.
int TPMeanValueFile::Join(int first, int second) {
  if (first <= 0) return second;
  if (second <= 0 || second == first) return first;
  return database_->CreateCommand(first, second, {}, &kNoArgument);
}

std::string TPMeanValueFile::GetPartName() {
  const std::string path = GetPath();
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The end only moves forward; an earlier time leaves it as it is.
void TPMeanValueFile::ExtendEnd(int64_t time) {
  if (time > end_) end_ = time;
}

int TPMeanValueFile::GetContainerCount() const { return meanClass_ ? meanClass_->GetContainerCount() : 0; }

// --- Opening.

int TPMeanValueFile::FailFile(int result, const char* exceptionKey, const char* errorKey, const std::string& reason) {
  // The message names GetPath(), so Open sets path_ before each call. Dropping the stream and the
  // write flag leaves the object as if it had not been opened, and AddValue then refuses values
  // instead of queuing them.
  database_->FileOpenFailed(exceptionKey, reason, MessageText(errorKey, GetPath().c_str()));
  stream_.reset();
  writable_ = false;
  return result;
}

// Returns the ticket of OpenDone, or a negative result when the open fails before that step is
// queued. A found file is loaded and a missing or blank one is laid out anew, but under a
// read-only database nothing is created or started anew.
int TPMeanValueFile::Open(int wait) {
  writable_ = false;
  cutShort_ = false;
  const bool readOnly = database_->ReadOnly.load();
  const std::string spelt = baseName_ + kExtension;
  std::vector<std::string> variants;
  const Platform::TPNameMatch match = Platform::FindFileIgnoringCase(spelt, path_, variants);
  const Common::TPFileStreamOptions options{
      .readOnly = readOnly, .preallocate = !database_->OnePartFiles, .fence = &database_->WriteFence, .fenceLock = &database_->WriteFenceLock};
  // Names such as "a.hdl" and "a.HDL" can stand side by side in one folder. Picking one would hide
  // the values of the other, so the open fails and lists them all.
  if (match == Platform::TPNameMatch::Ambiguous) {
    std::string names;
    for (const std::string& variant : variants) names += (names.empty() ? "" : ", ") + variant;
    path_ = spelt;
    return FailFile(HDBERR_MEANFILE_OPEN, "OpenException", "OpenFileError",
                    "file names that differ in case only: " + names);
  }
  if (match == Platform::TPNameMatch::Found) {
    try {
      stream_ = std::make_unique<Common::TPFileStream>(path_, options);
      // A file whose creation was cut short starts anew.
      new_ = !readOnly && StartBlankFile(*stream_, formatVersion_, TPHeaderFrame::kFrameSize);
      // Remembered apart from new_, because OpenDone reports a cut-short file as not cleanly
      // closed but stays silent about one made just now.
      cutShort_ = new_;
    } catch (const std::exception& exception) {
      return FailFile(HDBERR_MEANFILE_OPEN, "OpenException", "OpenFileError", exception.what());
    }
  } else {
    path_ = spelt;
    if (readOnly) return FailFile(HDBERR_MEANFILE_OPEN, "OpenException", "OpenFileError", "the file is missing");
    try {
      Common::TPFileStreamOptions create = options;
      create.readOnly = false;
      stream_ = std::make_unique<Common::TPFileStream>(path_, create);
      // The new name is only in the folder so far; the flag makes the sync in SyncNewFile put the
      // folder entry on the disk too.
      database_->FolderSyncNeeded = true;
      WriteFileSignature(*stream_, formatVersion_, false);
      new_ = true;
    } catch (const std::exception& exception) {
      return FailFile(HDBERR_MEANFILE_CREATE, "CreateException", "CreateFileError", exception.what());
    }
  }
  writable_ = !stream_->ReadOnly();
  // Read back for new files as well, so both ways continue with the version that stands in the
  // file. Version 0 means the signature is not known, and the open ends with a fatal error.
  formatVersion_ = ReadFileSignature(*stream_);
  if (formatVersion_ == 0) {
    database_->FatalFileError(MessageText("UnknownFileError", path_.c_str()));
    stream_.reset();
    writable_ = false;
    return HDBERR_MEANFILE_SIGNATURE;
  }
  // Comes before the first frame is made on the stream; CloseDone unregisters the stream before it
  // is destroyed.
  releaseList_.Register(stream_.get());
  if (new_) {
    header_ = std::make_unique<TPHeaderFrame>(database_, stream_.get());
    header_->SetMeanPrecision(0, precisionCode_);
    // The pad's size is what signature and header leave of one alignment unit, so the three sizes
    // add up to the alignment: with 4096 it is 4096 minus the header frame's size minus the
    // signature's size.
    if (database_->GetFileAlignment() > 16) {
      align_ = std::make_unique<TPAlignFrame>(
          database_, stream_.get(),
          static_cast<uint32_t>(database_->GetFileAlignment() - TPHeaderFrame::kFrameSize - kFileSignatureSize));
    }
    CreateStores();
    // Each save waits for the one before it. The header goes first and the pad second, as the
    // pad's size counts on both following the signature; the header is saved again at the end,
    // when the mean directory has its place.
    int ticket = header_->SaveToFile(wait);
    if (ticket >= 0 && align_) ticket = align_->SaveToFile(ticket);
    if (ticket >= 0) ticket = meanClass_->LoadFromFile(ticket);
    if (ticket >= 0) ticket = meanClass_->SaveToFile(ticket);
    if (ticket >= 0) ticket = noMeanStore_->LoadFromFile(ticket);
    // The header that names the first mean directory, not cleanly closed until a flush.
    if (ticket >= 0) ticket = header_->SaveToFileAfter(ticket);
    if (ticket < 0) return ticket;
    // The new file and its name reach the disk before the directory file names the part (it
    // waits for the open).
    return database_->CreateCommand(ticket, 0, CommandStep<&TPMeanValueFile::OpenDone>(this), &kNoArgument,
                                    CommandStep<&TPMeanValueFile::SyncNewFile>(this), false, false, {}, &openTicket_);
  }
  header_ = std::make_unique<TPHeaderFrame>(database_, stream_.get(), TPHeaderFrame::kPosition);
  // The stores are not made yet: they work with the header, so DoOpen creates them once this load
  // is done.
  const int load = header_->LoadFromFile(wait);
  if (load < 0) return load;
  const int doOpen = database_->CreateCommand(load, 0, CommandStep<&TPMeanValueFile::DoOpen>(this), &kNoArgument);
  if (doOpen < 0) return doOpen;
  return database_->CreateCommand(doOpen, 0, CommandStep<&TPMeanValueFile::OpenDone>(this), &kNoArgument, {}, false,
                                  false, {}, &openTicket_);
}

// An earlier failure passes through without a sync. A failed sync replaces the result, so OpenDone
// does not mark the file open.
int TPMeanValueFile::SyncNewFile(int result, SPCommandTicket*, int64_t) {
  if (result < 0) return result;
  const int synced = SyncStreamAndFolder(*database_, *stream_, GetPath());
  return synced < 0 ? synced : result;
}

// Both stores get plain pointers to the header and the stream, which is why CloseDone destroys the
// stores before either of them.
void TPMeanValueFile::CreateStores() {
  noMeanStore_ = std::make_unique<TPNoMeanValueContainer>(database_, header_.get(), stream_.get(), this);
  meanClass_ = std::make_unique<TPMeanValueClass>(database_, header_.get(), stream_.get(), stream_.get(), begin_, end_,
                                                  precisionCode_);
}

int TPMeanValueFile::DoOpen(int result, SPCommandTicket*, int64_t) {
  if (result < 0) {
    // With the ticket cleared, later reads answer that the file is not open instead of queuing
    // behind an open that failed.
    openTicket_ = 0;
    return result;
  }
  CreateStores();
  // The step itself already runs behind the header's load, so this load waits for nothing; the
  // no-mean store's load is chained behind it and its ticket becomes the step's result.
  const int load = meanClass_->LoadFromFile(0);
  if (load < 0) return load;
  return noMeanStore_->LoadFromFile(load);
}

int TPMeanValueFile::OpenDone(int result, SPCommandTicket*, int64_t) {
  // After a failed open open_ stays false, and the queued values remain in pending_ until
  // CloseDone drops and counts them.
  if (result == 0) {
    // A file made now says not cleanly closed until its first flush.
    if (header_->Fields().CleanlyClosed == 0 && (!new_ || cutShort_)) {
      database_->LogNotCleanClosed(baseName_);
    }
    if (database_->IsMultiPart()) {
      if (!database_->UnloadAfterUse) TPHistoricalDataBase::CheckCache(0, false);
      database_->GarbageCollection();
    }
    // Lies ahead of the clock on purpose: opened at 100 s, the file counts as last used at 105 s.
    lastAccess_ = Clock() + kOpenGraceNs;
    // Must be set before the loop below, or AddValue would put each value back into the queue. The
    // swap empties pending_ first, so the loop works on a list of its own.
    open_ = true;
    std::vector<Client::TPValue*> pending;
    pending.swap(pending_);
    for (Client::TPValue* value : pending) {
      // A queued value passes AddValue twice and is counted in Values both times; this counter
      // tells how many were such second passes.
      database_->LongMeanStatistics.QueuedHandedOn.fetch_add(1, std::memory_order_relaxed);
      AddValue(value);
      // Gives back the reference taken when the value was queued, whether or not a store took it.
      Client::TPValue::Release(value);
    }
    align_.reset();
  }
  openTicket_ = 0;
  return result;
}

// --- Values.

bool TPMeanValueFile::AddValue(Client::TPValue* value) {
  SPLongMeanStatistics& statistics = database_->LongMeanStatistics;
  statistics.Values.fetch_add(1, std::memory_order_relaxed);
  // Open sets writable_ before OpenDone sets open_, so values arriving between the two are queued
  // below. Close keeps writable_ for its flush, hence the separate test of closing_.
  if (!writable_ || closing_) {
    statistics.Refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!open_) {
    statistics.Queued.fetch_add(1, std::memory_order_relaxed);
    pending_.push_back(Client::TPValue::Share(value));
    return true;
  }
  if (!changed_) {
    // The first change after a flush takes back the header's clean mark before a store gets the
    // value. DoFlush reads changed_ again to decide whether the mark may return.
    changed_ = true;
    if (header_->Fields().CleanlyClosed != 0) header_->SetCleanlyClosed(false);
  }
  lastAccess_ = Clock();
  // The signature is raised before the stores take the value, so the file announces the newer
  // format before it holds data in it.
  if (formatVersion_ < kLastFileVersion && database_->CompressedFormat) RaiseFileVersion(kLastFileVersion);
  const bool noMean = value->type == Client::TPValueType::Marker || value->type == Client::TPValueType::NoMeanNone;
  const bool taken = noMean ? (noMeanStore_ && noMeanStore_->AddValue(value))
                            : (meanClass_ && meanClass_->AddValue(value));
  if (!taken) statistics.Refused.fetch_add(1, std::memory_order_relaxed);
  return taken;
}

bool TPMeanValueFile::RaiseFileVersion(int32_t version) {
  // Versions only go up: a request for the present version or a lower one changes nothing and
  // returns false, as does a call without a stream.
  if (version <= formatVersion_ || !stream_) return false;
  formatVersion_ = version;
  database_->RaiseFileVersion(version);
  try {
    WriteFileSignature(*stream_, version, true);
  } catch (const std::exception& exception) {
    database_->FatalFileError(MessageText("FileWriteError2", stream_->FileName().c_str(), exception.what()));
    return false;
  }
  return true;
}

// --- Flushing, unloading and closing.

int TPMeanValueFile::Flush(int wait) {
  database_->FlushStatistics.Flushs.fetch_add(1, std::memory_order_relaxed);
  // One flush is already under way. Without changes since then its ticket is enough; otherwise a
  // second flush is chained behind it, because the first may not have saved the newer values.
  if (flushTicket_ != 0) {
    database_->FlushStatistics.Busy.fetch_add(1, std::memory_order_relaxed);
    if (!changed_) return Join(wait, flushTicket_);
    wait = Join(wait, flushTicket_);
  }
  // Frames moved before now are named anew by the saves below: this flush frees their places.
  releaseMark_ = releaseList_.Advance();
  // The saves' writes in place that name frames wait in the pass for DoFlush2: one sync of
  // the appended frames of both stores comes before them.
  releaseList_.BeginSavePass(savePasses_);
  // A file opened read-only is never written, also not the empty directory of a mean class the
  // file does not hold.
  if (meanClass_ && writable_) {
    // A save that could not be queued leaves the old ticket in place, so the other store, the
    // header and the sync still get their turn.
    const int saved = meanClass_->SaveToFile(wait);
    if (saved >= 0) wait = saved;
  }
  if (noMeanStore_ && writable_) {
    const int saved = noMeanStore_->SaveToFile(wait);
    if (saved >= 0) wait = saved;
  }
  // The rest of the flush runs in three steps: DoFlush saves the header once the stores' saves are
  // done, DoFlush2 ends the pass and syncs on the IO thread, and FlushDone clears the ticket.
  const int doFlush = database_->CreateCommand(wait, 0, CommandStep<&TPMeanValueFile::DoFlush>(this), &kNoArgument);
  const int done =
      doFlush <= 0 ? doFlush
                   : database_->CreateCommand(doFlush, 0, CommandStep<&TPMeanValueFile::FlushDone>(this),
                                              &kNoArgument, CommandStep<&TPMeanValueFile::DoFlush2>(this), false,
                                              false, {}, &flushTicket_);
  // Without DoFlush2 the pass ends here; what it kept is written by the next write of a frame
  // that names frames, the next pass's end or the close.
  if (done <= 0) releaseList_.EndSavePass(savePasses_);
  // Cleared when the flush is queued, not when it ends. A value that arrives in between sets it
  // again, and DoFlush then leaves the header marked as not cleanly closed.
  if (doFlush > 0) changed_ = false;
  return done;
}

int TPMeanValueFile::DoFlush(int result, SPCommandTicket*, int64_t) {
  if (result < 0 || !writable_) return result;
  if (!header_) return 0;
  // A value that came after the flush was asked for may be in no save.
  if (!changed_) header_->SetCleanlyClosed(true);
  return header_->SaveToFile(0);
}

// The order matters: first the held-back writes that name frames go out, then all is synced, and
// only then are the old places of moved frames freed. Freeing them earlier could let new data
// overwrite a frame the file on disk still names.
int TPMeanValueFile::DoFlush2(int result, SPCommandTicket*, int64_t) {
  const int kept = TPFileFrame::EndSavePass(database_, releaseList_, savePasses_);
  if (kept < 0) return kept;
  if (!stream_) return 0;
  const int synced = SyncStreamAndFolder(*database_, *stream_, GetPath());
  if (synced < 0) return synced;
  // Only what a completed flush put on the disk frees the places of moved frames.
  if (result >= 0) releaseList_.Release(releaseMark_.exchange(0));
  return 0;
}

int TPMeanValueFile::FlushDone(int, SPCommandTicket*, int64_t) {
  // A newer flush may have put its own ticket here: when 12 ends while 15 is queued, 15 must stay.
  if (database_->GetCurrentId() == flushTicket_) flushTicket_ = 0;
  database_->FlushStatistics.Done.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The containers leave memory only in a step behind the flush, so that the saves still find them.
// The file itself stays open.
int TPMeanValueFile::Unload(int wait) {
  const int flush = Flush(wait);
  return database_->CreateCommand(flush, 0, CommandStep<&TPMeanValueFile::UnloadDone>(this), &kNoArgument);
}

int TPMeanValueFile::UnloadDone(int, SPCommandTicket*, int64_t) {
  UnloadAllContainers();
  return 0;
}

void TPMeanValueFile::UnloadAllContainers() {
  if (meanClass_) meanClass_->UnloadAllContainers();
  if (noMeanStore_) noMeanStore_->UnloadFromMemory(false);
}

void TPMeanValueFile::ReleaseIdleObjects() {
  const bool saving = writable_ && stream_;
  if (saving) otherSaves_.Begin();
  // A negative result is turned into 0, nothing to wait for, so an error here does not keep the
  // no-mean store from being saved or the pass from being ended.
  int saved = meanClass_ ? std::max(meanClass_->ReleaseIdleObjects(), 0) : 0;
  if (noMeanStore_) {
    if (database_->UnloadAfterUse) noMeanStore_->UnloadFromMemory(false);
    if (saving && noMeanStore_->IsModified()) saved = Join(saved, std::max(noMeanStore_->SaveToFile(0), 0));
  }
  otherSaves_.QueueEnd(saved);
}

void TPMeanValueFile::BeginSavePasses() {
  if (writable_ && stream_) otherSaves_.Begin();
}

int TPMeanValueFile::EndSavePasses(int waitTicket) { return otherSaves_.QueueEnd(waitTicket); }

int TPMeanValueFile::Close(int wait, bool aborting) {
  // The file takes no more values; it stays writable for its final flush.
  open_ = false;
  // Clearing open_ alone would make AddValue queue new values, as it does during an open; this
  // flag makes it refuse them.
  closing_ = true;
  wait = Join(wait, openTicket_);
  if (header_) wait = Join(wait, header_->GetStoreTicket());
  // The final flush waits for a running open and for the header's pending store. It is left out
  // only when the close is an abort and the database asks for no flush.
  if (!(aborting && database_->NoFlushOnClose)) wait = Flush(wait);
  // Also waits for readTicket_, so that queued reads end before CloseDone destroys the stores they
  // read from.
  return database_->CreateCommand(wait, readTicket_, CommandStep<&TPMeanValueFile::CloseDone>(this), &kNoArgument);
}

int TPMeanValueFile::CloseDone(int, SPCommandTicket*, int64_t) {
  GuardCall("TPMeanValueFile::CloseDone", [this] {
    // The order follows the pointers: stores, then header and pad, then the stream they write to.
    // Members that are already null are allowed, since the destructor calls this after a normal
    // close too.
    noMeanStore_.reset();
    meanClass_.reset();
    header_.reset();
    align_.reset();
    // What a pass whose end never ran kept is written before the stream goes.
    TPFileFrame::EndAllSavePasses(database_, releaseList_, savePasses_);
    releaseList_.Unregister(stream_.get());
    stream_.reset();
    ReleasePending();
  });
  open_ = false;
  writable_ = false;
  closing_ = false;
  changed_ = false;
  openTicket_ = 0;
  readTicket_ = 0;
  flushTicket_ = 0;
  // Comes last, when the stream is closed and the tickets are cleared.
  if (deleteOnClose_) DeleteFile();
  return 0;
}

void TPMeanValueFile::ReleasePending() {
  if (pending_.empty()) return;
  const size_t count = pending_.size();
  for (Client::TPValue* value : pending_) Client::TPValue::Release(value);
  pending_.clear();
  database_->LongMeanStatistics.Dropped.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
  LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
            "%zu long-time mean values for %s were dropped: the file closed before its open had finished", count,
            baseName_.c_str());
}

void TPMeanValueFile::DeleteFile() {
  // Cleared first, so the CloseDone call in the destructor does not delete and log a second time.
  deleteOnClose_ = false;
  // A file that is gone already counts as deleted.
  const bool deleted = Platform::RemoveFile(GetPath()) || errno == ENOENT;
  // The removal changed the folder, and the next SyncStreamAndFolder of the database puts that on
  // the disk.
  database_->FolderSyncNeeded = true;
  LogLimitDeletion(deleted, baseName_, database_->MeanPartStatistics.LimitDeleted, "DataBaseLimitDeleteFile2",
                   "DataBaseLimitDeleteFileFailed2", LOG_NOTICE);
}

// --- Reading.

int TPMeanValueFile::ReadValues(int wait, int64_t groupId) {
  lastAccess_ = Clock();
  SPReadGroupSnapshot snapshot;
  if (!database_->TakeReadGroupSnapshot(groupId, false, snapshot)) return HDBERR_MEANFILE_SIGNATURE;
  if (open_ && meanClass_) {
    int result = wait;
    // The mask picks the stores: 0x200 alone reads only the no-mean store, 0x201 reads that and
    // then the mean class, and a mask without 0x200 reads only the mean class. A failed marker
    // read leaves the ticket as it was, so the means are still read.
    const int64_t typeMask = snapshot.Request.TypeMask;
    if ((typeMask & kMarkerTypeBit) != 0 && noMeanStore_) {
      const int read = noMeanStore_->ReadValues(result, groupId);
      if (read >= 0) result = read;
    }
    if (typeMask != kMarkerTypeBit) result = meanClass_->ReadValues(result, groupId);
    return QueueReadDone(result, wait, groupId, false);
  }
  // Still opening: the whole read is repeated by DoReadValues behind the open, with the group id
  // as the step's argument.
  if (openTicket_ != 0) {
    const int redo =
        database_->CreateCommand(wait, openTicket_, CommandStep<&TPMeanValueFile::DoReadValues>(this), &groupId);
    return QueueReadDone(redo, wait, groupId, false);
  }
  return HDBERR_MEANFILE_NOT_OPEN;
}

int TPMeanValueFile::SearchPreValues(int wait, int64_t groupId) {
  lastAccess_ = Clock();
  if (open_ && meanClass_) return QueueReadDone(meanClass_->SearchPreValues(wait, groupId), wait, groupId, true);
  if (openTicket_ != 0) {
    const int redo =
        database_->CreateCommand(wait, openTicket_, CommandStep<&TPMeanValueFile::DoSearchPreValues>(this), &groupId);
    return QueueReadDone(redo, wait, groupId, true);
  }
  return HDBERR_MEANFILE_SEARCH;
}

// Adds the bookkeeping step behind a queued read or search. An error, 0 or the unchanged wait
// ticket means nothing was queued, so nothing is counted. The caller gets the read's own ticket
// back, not that of the bookkeeping step.
int TPMeanValueFile::QueueReadDone(int result, int wait, int64_t groupId, bool search) {
  if (result <= 0 || result == wait) return result;
  ++pendingReads_;
  const TPCommandClosure step = search ? CommandStep<&TPMeanValueFile::SearchPreValuesDone>(this)
                                       : CommandStep<&TPMeanValueFile::ReadValuesDone>(this);
  // Each done step also waits for the previous one and then takes its place in readTicket_, so
  // waiting for that single ticket covers all earlier reads.
  if (database_->CreateCommand(result, readTicket_, step, &groupId, {}, false, false, {}, &readTicket_) <= 0) {
    --pendingReads_;
  }
  return result;
}

// The redone read or search runs once the open has ended, or once a fatal error dropped the open's
// tickets: a file still not open then answers at once (waiting again would never end).
int TPMeanValueFile::DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  if (result < 0) return result;
  // The wait ticket is 0 because this step already runs behind the open.
  return database_->ReadStepAnswer(ticket, groupId, open_ ? ReadValues(0, groupId) : HDBERR_MEANFILE_NOT_OPEN);
}

int TPMeanValueFile::DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  if (result < 0) return result;
  return database_->ReadStepAnswer(ticket, groupId, open_ ? SearchPreValues(0, groupId) : HDBERR_MEANFILE_SEARCH);
}

// Only the newest done step clears readTicket_; an older one leaves it to the reads still queued.
// The result is passed on unchanged.
int TPMeanValueFile::ReadValuesDone(int result, SPCommandTicket*, int64_t) {
  --pendingReads_;
  if (database_->GetCurrentId() == readTicket_) readTicket_ = 0;
  return result;
}

int TPMeanValueFile::SearchPreValuesDone(int result, SPCommandTicket*, int64_t) {
  --pendingReads_;
  if (database_->GetCurrentId() == readTicket_) readTicket_ = 0;
  return result;
}

}  // namespace HDB
