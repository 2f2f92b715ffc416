#pragma once
// The few POSIX file calls of the library: exclusive, locked creation without following links,
// whole writes and reads at an offset, data and folder syncs. Each answers false with errno
// kept (EIO where the system gave none, such as a read past the end); EINTR and short
// transfers are handled here.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace TdmWriter {

// A new file opened read-write, created with O_EXCL|O_NOFOLLOW and locked exclusively while it
// is open (a clean-up of another run leaves it alone); -1 on failure.
int CreateExclusive(const std::string& path);
bool WriteAt(int fd, const void* data, size_t size, uint64_t offset);
bool ReadAt(int fd, void* data, size_t size, uint64_t offset);
bool SyncData(int fd);
bool SyncFolder(const std::string& folder);
// Closes `fd` when it is open and sets it to -1; false when close reports an error.
bool CloseFd(int& fd);
// Removes `path`; a missing file counts as removed.
bool RemoveFile(const std::string& path);

// Keeps errno across the clean-up after a failure, so that the caller still reads the system's
// reason of the step that failed.
class ErrnoKept {
public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

private:
  int saved_;
};

}  // namespace TdmWriter
