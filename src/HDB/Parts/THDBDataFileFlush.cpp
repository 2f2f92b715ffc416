// The part file's flush (its stores, then its header with the cleanly-closed flag, then its
// files to disk), its close, unload and release of idle objects, and the raise of its format
// version.
#include <cerrno>
#include <utility>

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

constexpr int64_t kNoArgument = 0;

}  // namespace

TPDataFile::~TPDataFile() {
  // The part's steps end first: a flush's IO step must not meet streams already closed.
  database_->AbortObjectCommands(this);
  CloseDone(0, nullptr, 0);
  HDBObjectMemory.fetch_sub(sizeof(TPDataFile));
}

// --- Flushing.

int TPDataFile::Flush(int waitTicket) {
  database_->FlushStatistics.Flushs.fetch_add(1, std::memory_order_relaxed);
  int wait = waitTicket;
  if (flushTicket_ != 0) {
    database_->FlushStatistics.Busy.fetch_add(1, std::memory_order_relaxed);
    if (!dirty_) return Join(waitTicket, flushTicket_);
    wait = Join(wait, flushTicket_);
  }
  // A flush asked for while the part opens writes after the open.
  wait = Join(wait, openTicket_);
  const int doFlush = database_->CreateCommand(wait, 0, CommandStep<&TPDataFile::DoFlush>(this), &kNoArgument);
  if (doFlush <= 0) return doFlush;
  const int done =
      database_->CreateCommand(doFlush, 0, CommandStep<&TPDataFile::FlushDone>(this), &kNoArgument,
                               CommandStep<&TPDataFile::FlushStreams>(this), false, false, {}, &flushTicket_);
  dirty_ = false;
  return done;
}

int TPDataFile::DoFlush(int result, SPCommandTicket*, int64_t) {
  if (result < 0 || !writable_ || !openDone_) return result;
  // Each save waits for the one before; a failing store does not hold the others back, its
  // failure goes to DoFlush2.
  flushSerial_ = storeSerial_;
  // The saves' writes in place that name frames wait in the pass for FlushStreams: one sync
  // of the appended frames of all stores comes before them.
  releaseList_.BeginSavePass(savePasses_);
  // Frames moved before now are named anew by the saves below: this flush frees their places.
  releaseMark_ = releaseList_.Advance();
  int ticket = 0;
  int failure = 0;
  const auto chain = [&](int answer) {
    if (answer >= 0) {
      ticket = answer;
    } else if (failure == 0) {
      failure = answer;
    }
  };
  chain(valueIndex_->SaveToFile(ticket));
  for (TPMeanValueClass* meanClass : MeanClasses()) chain(meanClass->SaveToFile(ticket));
  chain(configLog_->SaveToFile(ticket));
  chain(noMeanStore_->SaveToFile(ticket));
  if (userConfig_) chain(userConfig_->SaveToFile(ticket));
  const int64_t argument = failure;
  return database_->CreateCommand(ticket, 0, CommandStep<&TPDataFile::DoFlush2>(this), &argument);
}

int TPDataFile::DoFlush2(int result, SPCommandTicket*, int64_t failure) {
  const int failed = result < 0 ? result : static_cast<int>(failure);
  if (failed < 0) {
    // What names a moved frame's new place may be in the failed save.
    releaseMark_ = 0;
    LogFlushFailure(failed);
    return failed;
  }
  if (!writable_ || !openDone_) return result;
  // The final flush of a close also frees the places its own saves left.
  if (closing_) releaseMark_ = releaseList_.Advance();
  header_->SetValueCount(valueCount_);
  header_->SetFirstTime(firstTime_.load(std::memory_order_relaxed));
  header_->SetLastTime(lastTime_.load(std::memory_order_relaxed));
  // A value stored since the flush was asked for, or since its saves were queued, may be in no
  // save: the header keeps saying that the part was not closed cleanly.
  if (!dirty_ && storeSerial_ == flushSerial_) header_->SetCleanlyClosed(true);
  return header_->SaveToFile(0);
}

int TPDataFile::FlushStreams(int result, SPCommandTicket*, int64_t) {
  const int kept = TPFileFrame::EndSavePass(database_, releaseList_, savePasses_);
  if (kept < 0) return kept;
  Common::TPFileStream* const streams[] = {indexStream_, ownedValues_.get(), ownedMeans_.get()};
  for (Common::TPFileStream* stream : streams) {
    if (stream && !SyncStream(stream)) return HDBERR_FRAME_WRITE;
  }
  if (!SyncFolderIfNeeded()) return HDBERR_FRAME_WRITE;
  // Only what a completed flush put on the disk frees the places of moved frames.
  if (result >= 0) releaseList_.Release(releaseMark_.exchange(0));
  return 0;
}

bool TPDataFile::SyncStream(Common::TPFileStream* stream) {
  int code = 0;
  if (stream->Flush(&code)) return true;
  // After a failed data sync the page cache cannot be trusted to hold what was written.
  database_->FatalFileError(MessageText("FileWriteError", stream->FileName().c_str(),
                                        Platform::SystemErrorText(code).c_str(), code, "fdatasync"));
  return false;
}

bool TPDataFile::SyncFolderIfNeeded() {
  if (!database_->FolderSyncNeeded.exchange(false)) return true;
  const std::string folder = Platform::FolderOf(indexPath_.empty() ? name_ : indexPath_);
  if (Platform::SyncFolder(folder)) return true;
  const int code = errno;
  database_->FatalFileError(
      MessageText("FileWriteError", folder.c_str(), Platform::SystemErrorText(code).c_str(), code, "folder sync"));
  return false;
}

int TPDataFile::FlushDone(int result, SPCommandTicket*, int64_t) {
  if (database_->GetCurrentId() == flushTicket_) flushTicket_ = 0;
  if (result < 0 && !flushFailureLogged_) LogFlushFailure(result);
  flushFailureLogged_ = false;
  database_->FlushStatistics.Done.fetch_add(1, std::memory_order_relaxed);
  // Later flushes and the close wait for this one: they must run.
  return 0;
}

void TPDataFile::LogFlushFailure(int result) {
  flushFailureLogged_ = true;
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
            "Flush of %s failed (%d): the files are not marked as cleanly closed", name_.c_str(), result);
}

// --- Closing.

int TPDataFile::Close(int waitTicket, bool allowSkipFlush) {
  ready_ = false;
  closing_ = true;
  opened_ = false;
  int wait = Join(waitTicket, openTicket_);
  if (header_) wait = Join(wait, header_->GetStoreTicket());
  if (!allowSkipFlush || !database_->NoFlushOnClose) wait = Flush(wait);
  return database_->CreateCommand(wait, readTicket_, CommandStep<&TPDataFile::CloseDone>(this), &kNoArgument);
}

int TPDataFile::CloseDone(int, SPCommandTicket*, int64_t) {
  ready_ = false;
  writable_ = false;
  closing_ = false;
  dirty_ = false;
  GuardCall("TPDataFile::CloseDone", [this] {
    userConfig_.reset();
    configLog_.reset();
    noMeanStore_.reset();
    meanClass_.reset();
    secondMeanClass_.reset();
    valueIndex_.reset();
    header_.reset();
    DropStreams();
    ReleaseQueuedValues();
  });
  flushTicket_ = 0;
  readTicket_ = 0;
  openTicket_ = 0;
  valueCount_ = 0;
  valueContainerCount_ = 0;
  // Once: the destructor runs CloseDone again.
  if (std::exchange(deleteOnClose_, false)) DeleteFiles();
  return 0;
}

void TPDataFile::DeleteFiles() {
  const bool oneFile = IsOneFilePart();
  const std::string spelt[] = {
      name_ + (oneFile ? (IsSingleFileDataBase() ? kSingleFileExtension : kOnePartExtension) : kIndexExtension),
      name_ + kValueExtension, name_ + kMeanExtension};
  const std::string found[] = {indexPath_, valuePath_, meanPath_};
  bool deleted = true;
  for (int file = 0; file < (oneFile ? 1 : 3) && deleted; ++file) {
    const std::string& path = found[file].empty() ? spelt[file] : found[file];
    // A file that is gone already counts as deleted.
    deleted = Platform::RemoveFile(path) || errno == ENOENT;
    database_->FolderSyncNeeded = true;
  }
  LogLimitDeletion(deleted, name_, database_->DataPartStatistics.LimitDeleted, "DataBaseLimitDeleteFile",
                   "DataBaseLimitDeleteFileFailed", LOG_NOTICE);
}

// --- Unloading and idle objects.

int TPDataFile::Unload(int waitTicket) {
  const int flush = Flush(waitTicket);
  return database_->CreateCommand(flush, 0, CommandStep<&TPDataFile::UnloadDone>(this), &kNoArgument);
}

int TPDataFile::UnloadDone(int, SPCommandTicket*, int64_t) {
  UnloadAllContainers();
  return 0;
}

void TPDataFile::UnloadAllContainers() {
  if (valueIndex_) valueIndex_->UnloadAllContainers();
  for (TPMeanValueClass* meanClass : MeanClasses()) meanClass->UnloadAllContainers();
}

int TPDataFile::GetMeanContainerCount() const {
  int count = 0;
  for (const TPMeanValueClass* meanClass : MeanClasses()) count += meanClass->GetContainerCount();
  return count;
}

void TPDataFile::ReleaseIdleObjects() {
  // Only a part whose open has completed writes its header outside the open chain.
  const bool saving = writable_ && openDone_ && header_;
  if (saving) otherSaves_.Begin();
  int saved = 0;
  const auto chain = [&](int ticket) {
    if (ticket > 0) saved = Join(saved, ticket);
  };
  if (valueIndex_) chain(valueIndex_->ReleaseIdleObjects());
  for (TPMeanValueClass* meanClass : MeanClasses()) chain(meanClass->ReleaseIdleObjects());
  if (!saving) return;
  if (configLog_->IsModified()) chain(configLog_->SaveToFile(0));
  if (noMeanStore_->IsModified()) chain(noMeanStore_->SaveToFile(0));
  header_->SetValueCount(valueCount_);
  header_->SetFirstTime(firstTime_.load(std::memory_order_relaxed));
  header_->SetLastTime(lastTime_.load(std::memory_order_relaxed));
  if (header_->IsModified() || header_->IsHeaderDirty()) chain(header_->SaveToFile(0));
  otherSaves_.QueueEnd(saved);
}

void TPDataFile::BeginSavePasses() {
  if (writable_ && openDone_ && header_) otherSaves_.Begin();
}

int TPDataFile::EndSavePasses(int waitTicket) { return otherSaves_.QueueEnd(waitTicket); }

// --- Format version.

bool TPDataFile::RaiseFileVersion(int32_t version) {
  if (version <= formatVersion_.load() || !writable_) return false;
  formatVersion_ = version;
  database_->RaiseFileVersion(version);
  Common::TPFileStream* const streams[] = {indexStream_, ownedMeans_.get(), ownedValues_.get()};
  for (Common::TPFileStream* stream : streams) {
    if (!stream) continue;
    try {
      WriteFileSignature(*stream, version, true);
    } catch (const std::exception& exception) {
      database_->FatalFileError(MessageText("FileWriteError2", stream->FileName().c_str(), exception.what()));
      return false;
    }
  }
  return true;
}

}  // namespace HDB
