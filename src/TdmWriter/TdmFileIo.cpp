#include "TdmWriter/TdmFileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace TdmWriter {

int CreateExclusive(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

// Moves all `size` bytes with pread or pwrite, retrying on EINTR and short transfers.
template <typename Transfer, typename Byte>
bool TransferAll(Transfer transfer, int fd, Byte* bytes, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t moved = transfer(fd, bytes, size, static_cast<off_t>(offset));
    if (moved < 0 && errno == EINTR) continue;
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
