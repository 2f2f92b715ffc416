#include "MemFile/MemFileWriter.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace MemFile {

namespace {

constexpr int kHoldAttempts = 16;  // temporaries made while clean-ups of other runs take them
// The longest name part of a temporary `.<name>.XXXXXX`, so that it fits NAME_MAX.
constexpr size_t kLongestTemporaryName = NAME_MAX - 8;
static_assert(kLongestTemporaryName == 247, "docs/legacy-format.md and the program's clean-up state 247");

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether anything (a dangling link too) is at `path`, with errno EEXIST; also when it cannot
// be looked at, with the look's errno.
bool Exists(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) {
    errno = EEXIST;
    return true;
  }
  return errno != ENOENT;
}

// The file name as temporaries carry it: cut to kLongestTemporaryName bytes, not inside a UTF-8
// sequence.
std::string TemporaryName(const std::string& name) {
  if (name.size() <= kLongestTemporaryName) return name;
  size_t end = kLongestTemporaryName;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// Links `from` in as `to` unless `to` exists; `from` is gone afterwards on success.
bool LinkWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

// Locks a file just made for as long as it is open, the mark of a temporary in use that a
// clean-up of another run leaves alone; false when such a clean-up removed it before the lock.
bool Held(int fd) {
  int locked = -1;
  do {
    locked = flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// A new hidden temporary `.<name>.XXXXXX` beside `path` (the name shortened by TemporaryName),
// held (Held); -1 with errno when none can be made.
int CreateHeldTemporary(const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < kHoldAttempts; ++attempt) {
    std::string pattern = FolderOf(path) + "/." + TemporaryName(NameOf(path)) + ".XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    if (Held(fd)) {
      temporary = pattern;
      return fd;
    }
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

Writer::~Writer() { Discard(); }

void Writer::Discard() {
  const int error = errno;  // a clean-up keeps the reason of the failure before it
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
  errno = error;
}

bool Writer::Create(const std::string& path, const std::string& comment, double startTime,
                    std::vector<Channel> channels) {
  if (path.empty() || !IsStorableText(comment) || !std::isfinite(startTime)) {
    errno = EINVAL;
    return false;
  }
  if (Exists(path)) return false;
  fd_ = CreateHeldTemporary(path, temporary_);
  if (fd_ < 0) return false;
  if (fchmod(fd_, 0644) != 0) {
    Discard();
    return false;
  }
  collected_.times.reserve(kWriterBlockValues);
  collected_.values.reserve(kWriterBlockValues);
  collected_.states.reserve(kWriterBlockValues);
  path_ = path;
  header_.startTime = startTime;
  directory_.comment = comment;
  directory_.channels = std::move(channels);
  for (size_t c = 0; c < directory_.channels.size(); ++c) channelOfId_.emplace(directory_.channels[c].id, c);
  return true;
}

bool Writer::WriteAt(const uint8_t* data, size_t length, uint64_t offset) {
  while (length > 0) {
    const ssize_t done = pwrite(fd_, data, length, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done == 0) errno = EIO;  // a write that took nothing
    if (done <= 0) return false;
    data += done;
    length -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

bool Writer::Flush() {
  if (collected_.times.empty()) return true;
  Channel& channel = directory_.channels[current_];
  BlockEntry entry;
  const std::vector<uint8_t> bytes = EncodeBlock(channel.id, collected_, entry);
  entry.offset = nextOffset_;
  if (!WriteAt(bytes.data(), bytes.size(), nextOffset_)) return false;
  nextOffset_ += bytes.size();
  channel.blocks.push_back(entry);
  channel.valueCount += entry.count;
  header_.blockCount += 1;
  header_.valueCount += entry.count;
  collected_.times.clear();
  collected_.values.clear();
  collected_.states.clear();
  return true;
}

bool Writer::Write(int64_t id, float value, double time, uint8_t state) {
  if (failed_ || !std::isfinite(time)) return false;
  try {
    return Collect(id, value, time, state);
  } catch (...) {
    failed_ = true;
    return false;
  }
}

bool Writer::Collect(int64_t id, float value, double time, uint8_t state) {
  const auto known = channelOfId_.find(id);
  if (known == channelOfId_.end()) return false;
  if (known->second != current_ && !Flush()) {
    failed_ = true;
    return false;
  }
  current_ = known->second;
  collected_.times.push_back(time);
  collected_.values.push_back(value);
  collected_.states.push_back(state);
  if (collected_.times.size() == kWriterBlockValues && !Flush()) {
    failed_ = true;
    return false;
  }
  return true;
}

bool Writer::SyncFolder() const {
  const int folder = open(FolderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  const bool synced = fsync(folder) == 0;
  close(folder);
  return synced;
}

bool Writer::Complete(double endTime) {
  try {
    return Finish(endTime);
  } catch (...) {
    Discard();
    return false;
  }
}

bool Writer::Finish(double endTime) {
  if (failed_ || !std::isfinite(endTime) || !Flush()) {
    Discard();
    return false;
  }
  header_.endTime = endTime;
  header_.channelCount = static_cast<uint32_t>(directory_.channels.size());
  const std::vector<uint8_t> directory = EncodeDirectory(directory_);
  header_.directoryOffset = nextOffset_;
  header_.directoryLength = directory.size();
  header_.fileSize = nextOffset_ + directory.size();
  uint8_t head[kHeaderSize];
  EncodeHeader(header_, head);
  if (!WriteAt(directory.data(), directory.size(), nextOffset_) || !WriteAt(head, kHeaderSize, 0) ||
      fdatasync(fd_) != 0 || !LinkWithoutReplacing(temporary_, path_)) {
    Discard();
    return false;
  }
  temporary_.clear();
  if (!SyncFolder()) {
    // Linked but not durable: take it back rather than answer success.
    unlink(path_.c_str());
    Discard();
    return false;
  }
  close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace MemFile
