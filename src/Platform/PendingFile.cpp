#include "Platform/PendingFile.h"

#include <climits>
#include <cerrno>

#include "Platform/FileSystem.h"

namespace Platform {

namespace {

constexpr mode_t kPendingFileMode = 0666;  // narrowed by the umask
constexpr size_t kSuffixLength = 16;       // hex digits after the name
// ".", the name part, "." and the suffix within one folder entry.
constexpr size_t kLongestNamePart = NAME_MAX - 2 - kSuffixLength;

// The name part cut to `limit` bytes, not inside a UTF-8 sequence.
std::string ShortenedName(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

PendingFile::~PendingFile() { Discard(); }

std::string PendingFile::TemporaryPrefix(const std::string& finalPath) {
  const size_t slash = finalPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  return folder + "." + ShortenedName(name, kLongestNamePart) + ".";
}

bool PendingFile::Create(const std::string& finalPath) {
  Discard();
  const std::string prefix = TemporaryPrefix(finalPath);
  const size_t slash = prefix.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  std::string path;
  handle_ = CreateUniqueFile(folder, stem, kPendingFileMode, path);
  if (handle_ < 0) return false;
  finalPath_ = finalPath;
  temporaryPath_ = path;
  return true;
}

bool PendingFile::Write(const void* data, int64_t count) {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  errno = 0;
  if (WriteFile(handle_, data, count) == count) return true;
  if (errno == 0) errno = EIO;
  return false;
}

bool PendingFile::Sync() {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  return SyncFileData(handle_);
}

bool PendingFile::Commit() {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  const int handle = handle_;
  handle_ = -1;
  if (!CloseFile(handle) || !RenameFile(temporaryPath_, finalPath_)) {
    const int error = errno;
    RemoveFile(temporaryPath_);
    errno = error;
    return false;
  }
  temporaryPath_.clear();
  return SyncFolder(FolderOf(finalPath_));
}

void PendingFile::Discard() {
  if (handle_ < 0) return;
  const int error = errno;
  CloseFile(handle_);
  handle_ = -1;
  RemoveFile(temporaryPath_);
  temporaryPath_.clear();
  errno = error;
}

}  // namespace Platform
