/*
 * Carries a file from a locked temporary to its final name. Create makes the temporary and keeps
 * its descriptor in handle_; Write, WriteAt and Sync work on that descriptor and fail with EBADF
 * without one; Commit or Discard ends it. A handle_ of -1 means nothing is open, so the
 * destructor's Discard does nothing after a Commit.
 */
#include "Platform/PendingFile.h"

#include <climits>
#include <cerrno>

#include "Platform/FileSystem.h"

namespace Platform {

namespace {

constexpr mode_t kPendingFileMode = 0666;  // narrowed by the umask
constexpr size_t kSuffixLength = 16;       // hex digits after the name
constexpr int kHoldAttempts = 16;          // new files made while clean-ups of other runs take them
// ".", the name part, "." and the suffix within one folder entry.
constexpr size_t kLongestNamePart = NAME_MAX - 2 - kSuffixLength;

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ShortenedName(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  // Steps back over UTF-8 continuation bytes (10xxxxxx). With limit 2, "aé" (3 bytes) has such a
  // byte at index 2, so end drops to 1 and "a" is left.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

PendingFile::~PendingFile() { Discard(); }

std::string PendingFile::TemporaryPrefix(const std::string& finalPath) {
  const size_t slash = finalPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : finalPath.substr(0, slash + 1);
  return folder + "." + ShortenedName(NameOf(finalPath), kLongestNamePart) + ".";
}

bool PendingFile::IsTemporaryName(const std::string& name, const std::string& finalPath) {
  const std::string stem = NameOf(TemporaryPrefix(finalPath));
  // For "a.txt" the stem is ".a.txt.", 7 bytes, so only names of 23 bytes whose last 16 are
  // lower-case hex digits pass.
  if (name.size() != stem.size() + kSuffixLength || name.compare(0, stem.size(), stem) != 0) return false;
  return name.find_first_not_of("0123456789abcdef", stem.size()) == std::string::npos;
}

bool PendingFile::Create(const std::string& finalPath) {
  // A temporary still open from an earlier Create is removed first, so one object has at most one.
  Discard();
  const std::string prefix = TemporaryPrefix(finalPath);
  const size_t slash = prefix.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  std::string path;
  placed_ = false;
  // A new file that HoldNewFile does not get is given up and another is made under a new name. A
  // failed creation ends the loop at once, with the errno it left.
  for (int attempt = 0; attempt < kHoldAttempts && handle_ < 0; ++attempt) {
    const int handle = CreateUniqueFile(folder, stem, kPendingFileMode, path);
    if (handle < 0) return false;
    if (HoldNewFile(handle)) {
      handle_ = handle;
    } else {
      CloseFile(handle);
    }
  }
  if (handle_ < 0) {
    errno = EAGAIN;
    return false;
  }
  finalPath_ = finalPath;
  temporaryPath_ = path;
  return true;
}

bool PendingFile::Write(const void* data, int64_t count) {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  // A short write need not set errno, so it is cleared first and a failure that leaves it 0 is
  // reported as EIO.
  errno = 0;
  if (WriteFile(handle_, data, count) == count) return true;
  if (errno == 0) errno = EIO;
  return false;
}

bool PendingFile::WriteAt(int64_t offset, const void* data, int64_t count) {
  if (handle_ < 0) {
    errno = EBADF;
    return false;
  }
  errno = 0;
  if (WriteFileAt(handle_, offset, data, count) == count) return true;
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
  // Cleared up front, so that no later Discard closes the same descriptor number again, which
  // might by then belong to another file.
  handle_ = -1;
  // A second handle keeps the lock from the close through the rename.
  const int holder = DuplicateHandle(handle);
  // The close comes before the rename so that a failed close stops it and the final name keeps its
  // old content.
  const bool renamed = CloseFile(handle) && holder >= 0 && RenameFile(temporaryPath_, finalPath_);
  // Saved here because the removal and the close below may overwrite the errno the caller is to
  // see.
  const int error = errno;
  if (!renamed) RemoveFile(temporaryPath_);
  if (holder >= 0) CloseFile(holder);
  errno = error;
  if (!renamed) return false;
  temporaryPath_.clear();
  placed_ = true;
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
