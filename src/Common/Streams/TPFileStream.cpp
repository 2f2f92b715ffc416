/*
 * Implements positional file access with a logical size kept apart from the physical one. Writes
 * and size changes first take the fence lock shared and check the fence, then do their system call
 * and record the new sizes under sizeLock_. Reads take neither the fence lock nor the check; they
 * are clamped to the logical size. The transfers run outside sizeLock_, so a slow one does not
 * hold up callers asking for a size.
 */
#include "Common/Streams/TPFileStream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "Common/Runtime/TPLog.h"
#include "Common/Time/UTCTime.h"
#include "Common/Time/UTCTimeText.h"
#include "Platform/FileSystem.h"
#include "Platform/ThreadPriority.h"

namespace Common {

namespace {

constexpr int kSeekFromEnd = 2;
constexpr int kGrowthShift = 5;  // the file grows by a further 1/32 of its size

void SetError(int* error, int code) {
  if (error) *error = code;
}

std::string OpenErrorText(const std::string& fileName, int code) {
  const std::string reason = code == 0 ? std::string("Unknown error") : Platform::SystemErrorText(code);
  char text[512];
  std::snprintf(text, sizeof text, "%s (%u), '%s'", reason.c_str(), static_cast<unsigned>(code), fileName.c_str());
  return text;
}

// Relaxed order is enough, since only the number's uniqueness matters and no other data hangs on
// it.
uint32_t NextSerial() {
  static std::atomic<uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TPFileStream::TPFileStream(const std::string& fileName, const TPFileStreamOptions& options)
    : fileName_(fileName),
      readOnly_(options.readOnly),
      writeThrough_((options.writeThrough || options.transacted) && !options.readOnly),
      preallocate_(options.preallocate && !options.readOnly),
      serial_(NextSerial()),
      fence_(options.fence),
      fenceLock_(options.fenceLock) {
  // A writable open may create the file.
  std::shared_lock<std::shared_mutex> raising;
  // Locked before the fence is checked and kept until the open has returned, because the open
  // itself may create the file.
  if (!readOnly_) raising = HoldFence();
  if (!readOnly_ && Fenced()) throw EFCreateError(OpenErrorText(fileName, ECANCELED), ECANCELED);
  Platform::TPFileOpen how;
  how.read = true;
  how.write = !readOnly_;
  how.createMissing = !readOnly_;
  how.writeThrough = writeThrough_;
  how.lock = readOnly_ ? Platform::TPFileLock::Shared : Platform::TPFileLock::Exclusive;
  how.regularOnly = how.followLinks = options.regularOnly;
  handle_ = Platform::OpenFile(fileName, how);
  if (handle_ < 0) {
    // Saved at once, as building the message may overwrite errno.
    const int code = errno;
    throw EFCreateError(OpenErrorText(fileName, code), code);
  }
  if (raising.owns_lock()) raising.unlock();
  Platform::AdviseFileAccess(handle_, options.sequential);
  // A failed seek gives a negative offset, which counts as an empty file.
  logicalSize_ = physicalSize_ = std::max<int64_t>(0, Platform::SeekFile(handle_, 0, kSeekFromEnd));
  const int64_t cluster = options.clusterSize != 0 ? options.clusterSize : Platform::FileSystemBlockSize(handle_);
  // The minimum also keeps the step above zero, which GrowLocked divides by. A cluster of 4096
  // gives a step of 65536.
  growthStep_ = std::max(cluster, kMinGrowthStep);
}

TPFileStream::~TPFileStream() {
  if (handle_ < 0) return;
  // Calls the platform directly, because an override of SystemSetSize is no longer reachable
  // during destruction. With the fence up the file keeps its preallocated length.
  if (preallocate_ && logicalSize_ != physicalSize_ && !Fenced() && !Platform::SetFileSize(handle_, logicalSize_)) {
    const int code = errno;
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Cutting file %s to %" PRId64 " bytes failed: %s (%d)",
              fileName_.c_str(), logicalSize_, Platform::SystemErrorText(code).c_str(), code);
  }
  Platform::CloseFile(handle_);
}

int64_t TPFileStream::Size() const {
  const std::lock_guard<std::mutex> hold(sizeLock_);
  return logicalSize_;
}

int64_t TPFileStream::PhysicalSize() const {
  const std::lock_guard<std::mutex> hold(sizeLock_);
  return physicalSize_;
}

int64_t TPFileStream::ReadAt(int64_t offset, void* buffer, int64_t count, int* error) {
  SetError(error, 0);
  if (offset < 0 || count <= 0) return 0;
  const int64_t left = Size() - offset;
  if (left <= 0) return 0;
  const int64_t wanted = std::min(count, left);
  const int64_t start = TPUTCTime::NowNs(true);
  // Cleared so that a read that ends short without a system error reports 0 and not a stale code.
  errno = 0;
  const int64_t read = SystemRead(offset, buffer, wanted);
  // Taken before CheckStuck, whose logging may change errno.
  if (read < wanted) SetError(error, errno);
  CheckStuck(start, false);
  return std::max<int64_t>(read, 0);
}

int64_t TPFileStream::WriteAt(int64_t offset, const void* buffer, int64_t count, int* error) {
  SetError(error, 0);
  if (offset < 0 || count <= 0) return 0;
  const std::shared_lock<std::shared_mutex> raising = HoldFence();
  if (Fenced()) {
    SetError(error, ECANCELED);
    return 0;
  }
  if (preallocate_) {
    // Held only while growing: the space is there before the write starts, and other threads can
    // write meanwhile.
    const std::lock_guard<std::mutex> hold(sizeLock_);
    if (!GrowLocked(offset + count, error)) return 0;
  }
  const int64_t start = TPUTCTime::NowNs(true);
  errno = 0;
  const int64_t written = std::max<int64_t>(SystemWrite(offset, buffer, count), 0);
  if (written < count) SetError(error, errno);
  CheckStuck(start, true);
  const std::lock_guard<std::mutex> hold(sizeLock_);
  // Writes may finish in any order, so the sizes only move up here: one ending at 100 must not
  // undo another that ended at 200.
  logicalSize_ = std::max(logicalSize_, offset + written);
  physicalSize_ = std::max(physicalSize_, logicalSize_);
  return written;
}

bool TPFileStream::SetSize(int64_t size, int* error) {
  SetError(error, 0);
  if (size < 0) {
    SetError(error, EINVAL);
    return false;
  }
  const std::shared_lock<std::shared_mutex> raising = HoldFence();
  if (Fenced()) {
    SetError(error, ECANCELED);
    return false;
  }
  const std::lock_guard<std::mutex> hold(sizeLock_);
  // Growth within the preallocated space needs no system call; a smaller size falls through to a
  // real cut, which drops the spare space as well.
  if (preallocate_ && size >= logicalSize_) {
    if (!GrowLocked(size, error)) return false;
    logicalSize_ = size;
    return true;
  }
  if (!SystemSetSize(size)) {
    SetError(error, errno);
    return false;
  }
  logicalSize_ = physicalSize_ = size;
  return true;
}

bool TPFileStream::GrowLocked(int64_t end, int* error) {
  if (end <= physicalSize_) return true;
  // With end 1,000,000 and a step of 65536, wanted is 1,031,250 and the file grows to 16 steps,
  // 1,048,576 bytes.
  const int64_t wanted = end + (end >> kGrowthShift);
  const int64_t physical = (wanted + growthStep_ - 1) / growthStep_ * growthStep_;
  if (!SystemSetSize(physical)) {
    SetError(error, errno);
    return false;
  }
  physicalSize_ = physical;
  return true;
}

bool TPFileStream::Flush(int* error) {
  SetError(error, 0);
  if (readOnly_) return true;
  // Cleared first: what is appended while the sync runs keeps the mark.
  const bool appended = appended_.exchange(false, std::memory_order_acq_rel);
  if (SystemFlush()) return true;
  const int code = errno;
  // The data is still not known to be on disk, so the mark comes back. It is only ever set here,
  // never cleared, so a mark made during the sync survives.
  if (appended) appended_.store(true, std::memory_order_release);
  SetError(error, code);
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Flushing file %s to disk failed: %s (%d)", fileName_.c_str(),
            Platform::SystemErrorText(code).c_str(), code);
  return false;
}

void TPFileStream::CheckStuck(int64_t startNs, bool write) const {
  const int64_t elapsed = TPUTCTime::NowNs(true) - startNs;
  if (elapsed <= kStuckNs) return;
  // The thread's mode is asked only between the two limits: 2 seconds is reported on a normal
  // thread and passed over in background mode, while 5 seconds is reported on both.
  if (elapsed <= kStuckBackgroundNs && ThreadInBackgroundMode()) return;
  const char* format = write ? "Database write operation to file %s is stucking, single I/O operation time: %s"
                             : "Database read operation from file %s is stucking, single I/O operation time: %s";
  LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, format, fileName_.c_str(),
            NsToLocalString(elapsed).c_str());
}

int64_t TPFileStream::SystemRead(int64_t offset, void* buffer, int64_t count) {
  return Platform::ReadFileAt(handle_, offset, buffer, count);
}

int64_t TPFileStream::SystemWrite(int64_t offset, const void* buffer, int64_t count) {
  return Platform::WriteFileAt(handle_, offset, buffer, count);
}

bool TPFileStream::SystemSetSize(int64_t size) { return Platform::SetFileSize(handle_, size); }

bool TPFileStream::SystemFlush() { return Platform::FlushFile(handle_); }

}  // namespace Common
