#include "TdmWriter/TdmFileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TdmWriter {

namespace {

constexpr int kHoldAttempts = 16;  // files made while clean-ups of other runs take them

// Locks a file just made for as long as it is open, the mark of a working file in use that a
// clean-up of another run leaves alone; false when such a clean-up removed it before the lock.
bool Held(int fd) {
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_nlink > 0;
}

}  // namespace

int CreateExclusive(const std::string& path) {
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 || Held(fd)) return fd;
    ::close(fd);  // the name is free again
  }
  errno = EAGAIN;
  return -1;
}

namespace {

// Moves all `size` bytes with pread or pwrite, retrying on EINTR and short transfers.
template <typename Transfer, typename Byte>
bool TransferAll(Transfer transfer, int fd, Byte* bytes, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t moved = transfer(fd, bytes, size, static_cast<off_t>(offset));
    if (moved < 0 && errno == EINTR) continue;
    if (moved == 0) errno = EIO;  // a read past the end, or a write that took nothing
    if (moved <= 0) return false;
    bytes += moved;
    size -= static_cast<size_t>(moved);
    offset += static_cast<uint64_t>(moved);
  }
  return true;
}

}  // namespace

bool WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  return TransferAll(::pwrite, fd, static_cast<const char*>(data), size, offset);
}

bool ReadAt(int fd, void* data, size_t size, uint64_t offset) {
  return TransferAll(::pread, fd, static_cast<char*>(data), size, offset);
}

bool SyncData(int fd) { return ::fdatasync(fd) == 0; }

bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

bool CloseFd(int& fd) {
  if (fd < 0) return true;
  const bool closed = ::close(fd) == 0;
  fd = -1;
  return closed;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace TdmWriter
