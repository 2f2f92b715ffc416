#include "Common/Streams/TPCachedFileStream.h"

#include <algorithm>
#include <cerrno>

#include "Common/Runtime/FileUtils.h"
#include "Platform/FileSystem.h"

namespace Common {

namespace {

// The file from an offset on, as a stream the window is filled from.
class SPFileRange final : public TPStream {
 public:
  SPFileRange(int handle, int64_t offset, int64_t size) : handle_(handle), position_(offset), size_(size) {}

  int64_t Read(void* buffer, int64_t count) override {
    const int64_t read = Platform::ReadFileAt(handle_, position_, buffer, count);
    position_ += read;
    return read;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, int origin) override {
    position_ = SeekTarget(position_, size_, offset, origin);
    return position_;
  }
  int64_t Size() const override { return size_; }

 private:
  const int handle_;
  int64_t position_;
  const int64_t size_;
};

}  // namespace

TPCachedFileStream::TPCachedFileStream(const std::string& fileName, uint16_t mode, bool regularOnly) {
  cache_.SetMinCapacity(static_cast<uint32_t>(kWindowSize));
  Platform::TPFileOpen how = FileStreamOpenMode(mode);
  how.regularOnly = how.followLinks = regularOnly;
  handle_ = Platform::OpenFile(fileName, how);
  if (handle_ < 0) openError_ = errno;
  fileSize_ = FileEnd();
  if (fileSize_ > kFirstWindowSize) LoadWindow(0, kFirstWindowSize);
}

TPCachedFileStream::~TPCachedFileStream() {
  if (handle_ >= 0) Platform::CloseFile(handle_);
}

int64_t TPCachedFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (ReadFromWindow(buffer, count)) return count;
  if (count <= kWindowSize && position_ >= 0 && position_ <= fileSize_ - count) {
    LoadWindow(position_, kWindowSize);
    // The window moves once: when the file shrank, the read goes to the file.
    if (ReadFromWindow(buffer, count)) return count;
  }
  const int64_t read = Platform::ReadFileAt(handle_, position_, buffer, count);
  position_ += read;
  return read;
}

int64_t TPCachedFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  cache_.Clear();
  const int64_t written = Platform::WriteFileAt(handle_, position_, buffer, count);
  position_ += written;
  fileSize_ = std::max(fileSize_, position_);
  return written;
}

int64_t TPCachedFileStream::Seek(int64_t offset, int origin) {
  position_ = SeekTarget(position_, fileSize_, offset, origin);
  return position_;
}

bool TPCachedFileStream::SetSize(int64_t size) {
  const bool done = size >= 0 && handle_ >= 0 && Platform::SetFileSize(handle_, size);
  fileSize_ = FileEnd();
  // ReadFromWindow looks only at the window: a window kept across a cut would
  // go on serving the bytes beyond the new end, and after a cut and a regrowth
  // the old bytes where the file now reads as zero.
  cache_.Clear();
  return done;
}

bool TPCachedFileStream::ReadFromWindow(void* buffer, int64_t count) {
  if (position_ < windowStart_ || position_ - windowStart_ > cache_.Size() - count) return false;
  cache_.SetPosition(position_ - windowStart_);
  cache_.Read(buffer, count);
  position_ += count;
  return true;
}

void TPCachedFileStream::LoadWindow(int64_t start, int64_t count) {
  cache_.Clear();
  windowStart_ = start;
  SPFileRange file(handle_, start, fileSize_);
  // The copy sizes the cache for all `count` bytes; the window is only what
  // the file gave, so that a read beyond the file's end misses it.
  cache_.SetSize(cache_.CopyFromStream(&file, count));
}

int64_t TPCachedFileStream::FileEnd() const {
  if (handle_ < 0) return 0;
  return std::max<int64_t>(Platform::SeekFile(handle_, 0, soEnd), 0);
}

}  // namespace Common
