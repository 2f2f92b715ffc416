#pragma once
// The file under every database file. Reads and writes are positional (each passes its
// offset; there is no shared position), so any thread may read or write while another does.
// The stream keeps three things apart: the logical size (where the data ends; reads never go
// beyond it), the physical size of the file on disk (grown ahead of the logical size in large
// steps when preallocating, and cut back to the logical size on destruction) and the growth
// step. Every single read and write is timed, and one that is stuck is reported in the log.
// The creator owns the stream; both sizes are guarded by sizeLock_.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "Common/Runtime/TPException.h"

namespace Common {

// A database file could not be opened: "%s (%u), '%s'" with the system's error text, the
// error code and the file name.
class EFCreateError : public TPException {
 public:
  EFCreateError(const std::string& message, int code) : TPException(message), code_(code) {}
  // The system's error number of the failed open (EWOULDBLOCK: another program holds the lock).
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

struct TPFileStreamOptions {
  bool readOnly = false;      // read only, with a shared lock; never creates the file
  bool sequential = false;    // read front to back (else at random): a hint to the system
  bool transacted = false;    // asks for file-system transactions; there are none, so writes go through instead
  bool writeThrough = false;  // each write reaches the disk before it returns
  bool preallocate = false;   // grows the file ahead of its data; not for read-only streams
  // Only a regular file opens (a link followed); a FIFO, socket, device or folder fails at once.
  bool regularOnly = false;
  uint32_t clusterSize = 0;   // the file system's allocation unit; 0: ask the file system
  // While this reads true, writes, size changes (the cut-back on destruction too) and writable
  // opens fail at once with ECANCELED; reads go on. The owner of the flag outlives the stream.
  const std::atomic<bool>* fence = nullptr;
  // Held shared from the fence's check through the call it lets pass (a writable open, a write,
  // a size change); whoever raises the fence holds it exclusively, so that no call that passed
  // the check ends behind the raise.
  std::shared_mutex* fenceLock = nullptr;
};

class TPFileStream {
 public:
  // The growth step: the cluster size, but at least this.
  static constexpr int64_t kMinGrowthStep = 65536;
  // A single read or write taking longer is reported; on a thread in background mode only
  // above the second limit.
  static constexpr int64_t kStuckNs = 1'000'000'000;
  static constexpr int64_t kStuckBackgroundNs = 4'000'000'000;

  // Opens the file: a writable stream creates a missing file and locks it exclusively, a
  // read-only stream locks it shared, without waiting. Throws EFCreateError when the file
  // cannot be opened so.
  TPFileStream(const std::string& fileName, const TPFileStreamOptions& options);
  // Cuts a preallocated file back to its logical size and closes it; failures are logged.
  virtual ~TPFileStream();
  TPFileStream(const TPFileStream&) = delete;
  TPFileStream& operator=(const TPFileStream&) = delete;

  // Reads up to `count` bytes at `offset`, none at or beyond the logical size; the bytes
  // read. A failure reads fewer and puts the system's error code into *error.
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count, int* error = nullptr);
  // Writes `count` bytes at `offset`, first growing a preallocated file when the bytes reach
  // beyond its physical size; the logical size grows to cover what was written. The bytes
  // written; a failure writes fewer and puts the system's error code into *error.
  int64_t WriteAt(int64_t offset, const void* buffer, int64_t count, int* error = nullptr);
  // A preallocated file kept at or above its logical size grows its physical size, when
  // `size` passes it, to the smallest multiple of the growth step not below size + size / 32,
  // and only its logical size becomes `size`. Otherwise the file is cut or extended to
  // `size` at once and both sizes become `size`. False (error code in *error) when the
  // system refused; the sizes then stay.
  bool SetSize(int64_t size, int* error = nullptr);
  // Puts the written bytes on the disk; true for a read-only stream. A failure is logged and
  // puts the system's error code into *error.
  bool Flush(int* error = nullptr);
  // Marks that bytes were appended which later in-place writes may point to; the next Flush
  // clears the mark (the database's write barrier syncs a marked stream before such a write).
  void NoteAppended() { appended_.store(true, std::memory_order_release); }
  bool AppendedSinceFlush() const { return appended_.load(std::memory_order_acquire); }

  int64_t Size() const;
  int64_t PhysicalSize() const;
  int64_t GrowthStep() const { return growthStep_; }
  const std::string& FileName() const { return fileName_; }
  bool ReadOnly() const { return readOnly_; }
  bool WriteThrough() const { return writeThrough_; }
  bool Preallocating() const { return preallocate_; }
  // The stream's number, counted from 1 over the streams the process made (wrapping).
  uint32_t Serial() const { return serial_; }
  // Whether the stream's fence is up: writes and size changes fail without touching the file.
  bool Fenced() const { return fence_ && fence_->load(std::memory_order_acquire); }
  // The fence lock held shared (none without one).
  std::shared_lock<std::shared_mutex> HoldFence() const {
    return fenceLock_ ? std::shared_lock<std::shared_mutex>(*fenceLock_) : std::shared_lock<std::shared_mutex>();
  }

 protected:
  // The system calls behind the stream, each returning as the Platform call does with errno
  // set on failure; tests put failing or slow files in their place.
  virtual int64_t SystemRead(int64_t offset, void* buffer, int64_t count);
  virtual int64_t SystemWrite(int64_t offset, const void* buffer, int64_t count);
  virtual bool SystemSetSize(int64_t size);
  virtual bool SystemFlush();

 private:
  // Grows the physical size to cover `end` by the growth rule; sizeLock_ held.
  bool GrowLocked(int64_t end, int* error);
  // Reports a single operation that took longer than the limits.
  void CheckStuck(int64_t startNs, bool write) const;

  const std::string fileName_;
  const bool readOnly_;
  const bool writeThrough_;
  const bool preallocate_;
  const uint32_t serial_;
  const std::atomic<bool>* const fence_;
  std::shared_mutex* const fenceLock_;
  int handle_ = -1;
  int64_t growthStep_ = kMinGrowthStep;
  mutable std::mutex sizeLock_;
  int64_t logicalSize_ = 0;   // guarded by sizeLock_
  int64_t physicalSize_ = 0;  // guarded by sizeLock_
  std::atomic<bool> appended_{false};
};

}  // namespace Common
