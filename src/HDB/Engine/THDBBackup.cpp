// The backup copies of the IO worker.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/TPMemoryStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Engine/THDBIOThread.h"

namespace HDB {

namespace {

// The %s is filled with the bare file name in DropForEmptyFolder.
constexpr char kBackupPathEmpty[] = "Backup path is empty, backup file %s failed.";
constexpr char kClosedReason[] = "Closed";
constexpr char kSourceChangedReason[] = "the source changed while it was copied";
constexpr mode_t kCopyMode = 0444;  // a copy is read-only

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The text after the last path delimiter.
std::string FileNamePart(const std::string& path) {
  // A path that ends in a slash gives an empty name; one without a slash is returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Whether `name` is one of the database's files: its name followed by a dot and an extension.
bool NamedLikeDataBase(const std::string& name, const std::string& dataBasePath) {
  // With a database path ending in "plant", "plant.idx" passes, while "plant2.idx" fails because
  // the character after the base is not a dot. The size test comes first and keeps that index
  // inside the name.
  const std::string base = FileNamePart(dataBasePath);
  return !base.empty() && name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
         name[base.size()] == '.';
}

// The error of the call that just failed, or `fallback` when it set none.
int LastError(int fallback) { return errno != 0 ? errno : fallback; }

// The two times are compared as well as the size, because a source rewritten in place can keep its
// length.
bool SameContents(const Platform::TPFileStatus& a, const Platform::TPFileStatus& b) {
  return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// The text found for `key` serves as the format, so it has to take exactly one string.
void LogBackup(int priority, uint32_t flags, const char* key, const std::string& name) {
  LogFormat(priority, LOG_CLASS_SYSTEM, 0, flags, DataBaseMessageText(key), name.c_str());
}

void LogBackupFailed(const std::string& name, const std::string& reason) {
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText("AbortFileBackup"), name.c_str(),
            reason.c_str());
}

}  // namespace

void TPDataBaseIOThread::AddBackupList(BackupFileSet& files) {
  // A new list also starts a new failure count: failureSeen_ is reset under the same lock that
  // guards the queue, so EndBackupRun judges only the failures since the latest list.
  GuardCall("TPDataBaseIOThread::AddBackupList", [&] {
    TPLockHold hold(lock_);
    failureSeen_ = false;
    backupFiles_.merge(files);
  });
  files.clear();
  WakeUp();
}

bool TPDataBaseIOThread::BackupQueued() {
  TPLockHold hold(lock_);
  return !backupFiles_.empty();
}

void TPDataBaseIOThread::EndBackupRun() {
  // A failure reported earlier is withdrawn only when nothing has failed since the last list was
  // added.
  if (!failureSeen_ && failureReported_) {
    failureReported_ = false;
    owner_->GroupsChanged = true;
  }
  copyBuffer_.reset();
}

void TPDataBaseIOThread::Stop() {
  // The deadline is stored before the request, because CopyBuffer compares against it as soon as
  // it sees stopRequested_. The grace is turned from ms to ns: 2000 ms become 2,000,000,000 ns.
  stopDeadline_ = SteadyNowNs() + stopGraceMs_.load() * 1000000;
  stopRequested_ = true;
  TPDataBaseWorkerThread::Stop();
}

// Does one step and carries its state in members between calls. The tests run in sequence, so a
// source that fits in one buffer can be taken, opened, copied and finished in a single call; an
// empty one skips CopyBuffer, as 0 >= 0 holds at once. After a stop request no new file is taken,
// but an open copy goes on.
bool TPDataBaseIOThread::DoBackup() {
  if (stopRequested_ && !CopyOpen()) {
    SetStopFlag();
    return false;
  }
  SPBackupStep step;
  const std::string folder = owner_->GetBackupFolder();
  if (!stopRequested_ && !StopFlagSet() && currentFile_.empty()) TakeNextFile(folder);
  if (!currentFile_.empty() && !CopyOpen()) OpenFiles(folder, step);
  if (CopyOpen() && bytesCopied_ < sourceStatus_.size) CopyBuffer(step);
  if (CopyOpen() && bytesCopied_ >= sourceStatus_.size) FinishFile(step);
  if (step.failed) NoteFailure();
  return step.result;
}

void TPDataBaseIOThread::TakeNextFile(const std::string& folder) {
  std::string entry;
  const bool taken = GuardCall("TPDataBaseIOThread::DoBackup", false, [&] {
    TPLockHold hold(lock_);
    if (backupFiles_.empty()) return false;
    // The name leaves the queue before its copy starts, so the same file added meanwhile is queued
    // again and copied afresh.
    entry = *backupFiles_.begin();
    backupFiles_.erase(backupFiles_.begin());
    return true;
  });
  if (!taken) return;
  currentFile_ = FileNamePart(entry);
  openAttempts_ = 0;
  copyRepeats_ = 0;
  // The buffer is kept from file to file until EndBackupRun or Finalization releases it.
  if (!copyBuffer_) {
    auto buffer = std::make_unique<Common::TPMemoryStream>();
    buffer->SetSize(kCopyBufferSize);
    copyBuffer_ = std::move(buffer);
  }
  if (folder.empty()) {
    DropForEmptyFolder();
    return;
  }
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText("StartFileBackup"),
            currentFile_.c_str(), folder.c_str());
}

void TPDataBaseIOThread::DropForEmptyFolder() {
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, kBackupPathEmpty, currentFile_.c_str());
  currentFile_.clear();
}

void TPDataBaseIOThread::OpenFiles(const std::string& folder, SPBackupStep& step) {
  // The folder may have been taken away since the file was.
  if (folder.empty()) {
    DropForEmptyFolder();
    return;
  }
  const std::string dataBasePath = owner_->GetDataBasePath();
  if (!NamedLikeDataBase(currentFile_, dataBasePath)) {
    FailFile(Platform::SystemErrorText(EINVAL), step);
    return;
  }
  destinationPath_ = JoinPath(folder, currentFile_);
  if (OpenSourceAndCopy(folder, JoinPath(Platform::FolderOf(dataBasePath), currentFile_))) {
    bytesCopied_ = 0;
    return;
  }
  // Read before DropCopy, whose close and remove calls could overwrite errno.
  const int error = LastError(EIO);
  DropCopy();
  // Silent until the last attempt; the next wake-up or timer tick tries again.
  if (++openAttempts_ < kOpenAttempts) return;
  FailFile(Platform::SystemErrorText(error), step);
}

bool TPDataBaseIOThread::OpenSourceAndCopy(const std::string& folder, const std::string& sourcePath) {
  errno = 0;
  // No lock: the database keeps its own files locked while they are open.
  Platform::TPFileOpen read;
  read.read = true;
  read.regularOnly = true;
  read.sequential = true;
  source_ = Platform::OpenFile(sourcePath, read);
  if (source_ < 0) return false;
  // The data goes to a temporary name in the destination folder itself, so the final rename stays
  // within one folder and an unfinished copy never appears under the real name.
  copy_ = Platform::CreateUniqueFile(folder, "." + currentFile_ + ".", kCopyMode, copyPath_);
  if (copy_ < 0) {
    copyPath_.clear();
    return false;
  }
  // The status is taken from the open handle and becomes the baseline for each later test of
  // whether the source changed.
  return Platform::GetFileStatus(source_, sourceStatus_) && Platform::SetFileSize(copy_, sourceStatus_.size);
}

void TPDataBaseIOThread::CopyBuffer(SPBackupStep& step) {
  uint8_t* buffer = copyBuffer_->Memory();
  const int64_t wanted = std::min(kCopyBufferSize, sourceStatus_.size - bytesCopied_);
  // Cleared so that a short read that sets no error is reported as ENODATA and not as some older
  // failure.
  errno = 0;
  const int64_t got = Platform::ReadFileAt(source_, bytesCopied_, buffer, wanted);
  if (got != wanted) {
    // Saved first, since the status query in RestartIfSourceChanged may change errno. A short read
    // is only a failure if the source is unchanged; a source that shrank starts the copy over.
    const int error = LastError(ENODATA);
    if (!RestartIfSourceChanged(step)) FailFile(Platform::SystemErrorText(error), step);
    return;
  }
  errno = 0;
  if (WriteCopy(copy_, bytesCopied_, buffer, got) != got) {
    FailFile(Platform::SystemErrorText(LastError(ENOSPC)), step);
    return;
  }
  bytesCopied_ += got;
  // Past the stop grace the loop ends here; Finalization removes the unfinished copy.
  if (stopRequested_ && bytesCopied_ < sourceStatus_.size && SteadyNowNs() > stopDeadline_.load()) {
    SetStopFlag();
    return;
  }
  step.result = true;
}

int64_t TPDataBaseIOThread::WriteCopy(int handle, int64_t offset, const void* data, int64_t count) {
  return Platform::WriteFileAt(handle, offset, data, count);
}

// True means the step is settled, by a restart or by a failure, and the caller must return at
// once. False means the source is unchanged or its status could not be read, and the caller goes
// on.
bool TPDataBaseIOThread::RestartIfSourceChanged(SPBackupStep& step) {
  Platform::TPFileStatus now;
  if (!Platform::GetFileStatus(source_, now) || SameContents(now, sourceStatus_)) return false;
  // Bounds the restarts, so a source that is written all the time cannot hold up the queue for
  // good.
  if (copyRepeats_ >= kMaxCopyRepeats) {
    FailFile(kSourceChangedReason, step);
    return true;
  }
  ++copyRepeats_;
  // The new status replaces the baseline, and the copy is resized to it because the source may
  // have grown or shrunk.
  sourceStatus_ = now;
  bytesCopied_ = 0;
  if (!Platform::SetFileSize(copy_, now.size)) {
    FailFile(Platform::SystemErrorText(LastError(EIO)), step);
    return true;
  }
  step.result = true;
  return true;
}

void TPDataBaseIOThread::FinishFile(SPBackupStep& step) {
  // Checked once more after the last buffer, since a change to a part already copied does not show
  // up as a short read.
  if (RestartIfSourceChanged(step)) return;
  errno = 0;
  // The size is set before the time because resizing can itself update the modification time; the
  // flush comes before the rename so that the final name stands for written data.
  const bool written = Platform::SetFileSize(copy_, sourceStatus_.size) &&
                       Platform::SetFileModifiedTime(copy_, sourceStatus_.modified) && Platform::FlushFile(copy_);
  // CloseFile stands first in the condition so that the handle is closed even when an earlier step
  // failed. Resetting copy_ then keeps DropCopy from closing it twice.
  const bool closed = Platform::CloseFile(copy_) && written;
  copy_ = -1;
  if (!closed || !Platform::RenameFile(copyPath_, destinationPath_)) {
    FailFile(Platform::SystemErrorText(LastError(EIO)), step);
    return;
  }
  // After the rename the temporary name is gone; with the path cleared, DropCopy only closes the
  // source.
  copyPath_.clear();
  DropCopy();
  Platform::TPFileStatus copied;
  // The time is read back from the finished file; a difference only gives a warning, and the copy
  // still counts as done.
  if (!Platform::GetPathStatus(destinationPath_, copied) || copied.modified != sourceStatus_.modified) {
    LogBackup(LOG_WARNING, 0, "FileBackupSetTimeFailed", currentFile_);
  }
  LogBackup(LOG_INFO, LOG_FLAG_DEBUG, "EndFileBackup", currentFile_);
  currentFile_.clear();
  step.result = true;
  if (stopRequested_) SetStopFlag();
}

void TPDataBaseIOThread::FailFile(const std::string& reason, SPBackupStep& step) {
  // Comes first so that the handles are closed and the temporary file is removed before the name
  // is forgotten. The file is not queued again.
  DropCopy();
  LogBackupFailed(currentFile_, reason);
  currentFile_.clear();
  step.failed = true;
  step.result = true;
  if (stopRequested_) SetStopFlag();
}

void TPDataBaseIOThread::NoteFailure() {
  // Only the first failure after a new list flags the groups as changed; later ones add nothing.
  if (failureSeen_) return;
  {
    TPLockHold hold(lock_);
    failureSeen_ = true;
  }
  failureReported_ = true;
  owner_->GroupsChanged = true;
}

// Works from any half-open state and can be repeated, because each handle and the path are reset
// once released. A path still set means the temporary file was not renamed and has to be removed.
void TPDataBaseIOThread::DropCopy() {
  if (source_ >= 0) Platform::CloseFile(source_);
  source_ = -1;
  if (copy_ >= 0) Platform::CloseFile(copy_);
  copy_ = -1;
  if (!copyPath_.empty()) Platform::RemoveFile(copyPath_);
  copyPath_.clear();
}

void TPDataBaseIOThread::Finalization() {
  // A copy still open here was cut off by the stop, so it is removed and logged as closed.
  if (CopyOpen()) {
    DropCopy();
    LogBackupFailed(currentFile_, kClosedReason);
  }
  copyBuffer_.reset();
  TPDataBaseWorkerThread::Finalization();
}

}  // namespace HDB
