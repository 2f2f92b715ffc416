// Files put in place by a rename once complete.
#include "Platform/PendingFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "Platform/FileSystem.h"

namespace Platform {

namespace {

constexpr mode_t kNewFileMode = 0666;

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether nothing, or a regular file (not through a link), has the name.
bool MayReplace(const std::string& path, int& error) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return true;
    error = errno;
    return false;
  }
  if (S_ISREG(info.st_mode)) return true;
  error = S_ISDIR(info.st_mode) ? EISDIR : EEXIST;
  return false;
}

}  // namespace

TPPendingFile::TPPendingFile(std::string finalPath) : finalPath_(std::move(finalPath)) {}

TPPendingFile::~TPPendingFile() { Discard(); }

bool TPPendingFile::Fail() {
  error_ = errno ? errno : EIO;
  return false;
}

void TPPendingFile::Close() {
  if (handle_ < 0) return;
  CloseFile(handle_);
  handle_ = -1;
}

bool TPPendingFile::Create() {
  errno = 0;
  handle_ = CreateUniqueFile(FolderOf(finalPath_), "." + FileNameOf(finalPath_) + ".", kNewFileMode, tempPath_);
  if (handle_ < 0) {
    tempPath_.clear();
    return Fail();
  }
  return true;
}

bool TPPendingFile::Write(const void* bytes, int64_t count) {
  errno = 0;
  if (handle_ < 0) return Fail();
  return WriteFile(handle_, bytes, count) == count || Fail();
}

bool TPPendingFile::WriteAt(int64_t offset, const void* bytes, int64_t count) {
  errno = 0;
  if (handle_ < 0) return Fail();
  return WriteFileAt(handle_, offset, bytes, count) == count || Fail();
}

bool TPPendingFile::Complete() {
  errno = 0;
  if (handle_ < 0 || !FlushFile(handle_)) return Fail();
  const bool closed = CloseFile(handle_);
  handle_ = -1;
  if (!closed) return Fail();
  completed_ = true;
  return true;
}

bool TPPendingFile::Place() {
  errno = 0;
  if (!completed_ || placed_) return Fail();
  if (!MayReplace(finalPath_, error_)) return false;
  if (!RenameFile(tempPath_, finalPath_)) return Fail();
  placed_ = true;
  tempPath_.clear();
  return SyncFolder(FolderOf(finalPath_)) || Fail();
}

void TPPendingFile::Discard() {
  Close();
  if (placed_ || tempPath_.empty()) return;
  RemoveFile(tempPath_);
  tempPath_.clear();
}

}  // namespace Platform
