#pragma once
// A read-mostly file stream with 64-bit positions. Reads are served from a
// window of up to 4 MiB of the file held in a memory stream; a read that
// misses the window moves it to the read's position. Seeking never calls the
// system. One thread at a time.
#include <cstdint>
#include <string>

#include "Common/Streams/TPMemoryStream.h"

namespace Common {

// The stream remembers the file's size (its own writes and SetSize update it)
// and reads from the file directly past that size, for reads larger than the
// window, and when a file that shrank under it leaves a read outside the moved
// window. Writes go to the file at once and drop the window.
class TPCachedFileStream final : public TPStream {
 public:
  static constexpr int64_t kWindowSize = TPMemoryStream::kHugeBufferSize;
  // Files larger than this have their first bytes read at once.
  static constexpr int64_t kFirstWindowSize = 4096;

  // Opens the file as `mode` says (FileStreamOpenMode of FileUtils.h); check
  // IsOpen. With `regularOnly` only a regular file opens (a link followed): a FIFO,
  // socket, device or folder fails at once. Throws EStreamError when the window's
  // memory cannot be had.
  TPCachedFileStream(const std::string& fileName, uint16_t mode, bool regularOnly = false);
  ~TPCachedFileStream() override;
  TPCachedFileStream(const TPCachedFileStream&) = delete;
  TPCachedFileStream& operator=(const TPCachedFileStream&) = delete;

  bool IsOpen() const { return handle_ >= 0; }
  // Why the file did not open (the system's errno); 0 when it is open.
  int OpenError() const { return openError_; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int origin) override;
  int64_t Size() const override { return fileSize_; }
  // Cuts or extends the file and remembers its new size; the window is
  // dropped. False when the file refused.
  bool SetSize(int64_t size);

 private:
  // Serves the read from the window when it lies inside it.
  bool ReadFromWindow(void* buffer, int64_t count);
  // The window becomes up to `count` bytes of the file from `start`.
  void LoadWindow(int64_t start, int64_t count);
  // The file's end offset, 0 when it cannot be had.
  int64_t FileEnd() const;

  TPMemoryStream cache_;  // the window's bytes; its floor keeps the 4 MiB buffer
  int handle_ = -1;
  int openError_ = 0;
  int64_t windowStart_ = 0;  // file offset of the window's first byte
  int64_t position_ = 0;
  int64_t fileSize_ = 0;
};

}  // namespace Common
