/*
 * Opens a .dwk file, verifies all of it, and then answers reads by time from one block held in
 * memory. Open must succeed before anything else, since it fills the directory, the id lookup and
 * the cursors the other methods index into. Read finds its place either by continuing the
 * channel's cursor or by searching with Find, and gets the values through Load. All channels share
 * the one loaded block, so alternating between channels reads the file again each time.
 */
#include "MemFile/MemFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

namespace MemFile {

namespace {

// Reads exactly `length` bytes at `offset`; false on an error or a short file.
bool ReadAt(int fd, uint8_t* data, uint64_t length, uint64_t offset) {
  // pread may deliver less than asked, so the loop goes on from where it stopped; a result of 0
  // means the file ended early.
  while (length > 0) {
    const ssize_t got = pread(fd, data, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    length -= static_cast<uint64_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// The step from stored time `time` to the next one, `next`.
double StepTo(double time, double next) {
  // Stored times may repeat or go back. The step is then the smallest one that still changes
  // `time`, so a caller adding it moves on instead of asking for the same time again.
  const double difference = next - time;
  if (difference > 0) return difference;
  return std::nextafter(time, std::numeric_limits<double>::infinity()) - time;
}

}  // namespace

Reader::~Reader() {
  // Also closes the file after an Open that failed halfway.
  if (fd_ >= 0) close(fd_);
}

Code Reader::Open(const char* path, int32_t& channelCount, double& startTime, double& endTime) {
  if (path == nullptr || path[0] == '\0') return kCannotOpen;
  // O_NONBLOCK: a FIFO without a writer opens at once and is refused below as not regular;
  // reads of a regular file do not heed it.
  fd_ = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat status {};
  if (fd_ < 0 || fstat(fd_, &status) != 0) return kCannotOpen;  // errno tells why
  // fstat succeeded, so errno would not explain the refusal of a directory.
  if (S_ISDIR(status.st_mode)) errno = EISDIR;
  if (!S_ISREG(status.st_mode)) return kCannotOpen;
  const auto realSize = static_cast<uint64_t>(status.st_size);
  if (realSize < kHeaderSize) return kTooShort;
  uint8_t head[kHeaderSize];
  if (!ReadAt(fd_, head, kHeaderSize, 0)) return kIoError;
  if (const Code code = DecodeHeader(head, realSize, header_); code != kOk) return code;
  // DecodeHeader has matched offset plus length with the real size, so this allocation is no
  // larger than the file.
  std::vector<uint8_t> directoryBytes(header_.directoryLength);
  if (!ReadAt(fd_, directoryBytes.data(), directoryBytes.size(), header_.directoryOffset)) return kIoError;
  if (const Code code = DecodeDirectory(directoryBytes, header_, directory_); code != kOk) return code;
  if (const Code code = VerifyBlocks(); code != kOk) return code;

  // The span is the header's, widened by values outside it: a start of 10 with a block from 9.5
  // gives 9.5.
  double first = header_.startTime;
  double last = header_.endTime;
  for (size_t c = 0; c < directory_.channels.size(); ++c) {
    // DecodeDirectory has refused duplicate ids, so every emplace inserts.
    channelOfId_.emplace(directory_.channels[c].id, c);
    for (const BlockEntry& entry : directory_.channels[c].blocks) {
      first = std::min(first, entry.minTime);
      last = std::max(last, entry.maxTime);
    }
  }
  cursors_.assign(directory_.channels.size(), Cursor{});
  channelCount = static_cast<int32_t>(header_.channelCount);
  startTime = first;
  endTime = last + kEndMargin;
  return kOk;
}

Code Reader::VerifyBlocks() {
  struct Place {
    const BlockEntry* entry;
    int64_t id;
  };
  std::vector<Place> places;
  places.reserve(header_.blockCount);
  for (const Channel& channel : directory_.channels) {
    for (const BlockEntry& entry : channel.blocks) places.push_back({&entry, channel.id});
  }
  // Reads the file front to back, although the blocks of different channels may interleave. The
  // pointers hold because directory_ is not changed meanwhile.
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.entry->offset < b.entry->offset; });
  for (const Place& place : places) {
    if (const Code code = ReadBlock(*place.entry, place.id, nullptr); code != kOk) return code;
  }
  return kOk;
}

Code Reader::ReadBlock(const BlockEntry& entry, int64_t id, BlockValues* out) {
  bytes_.resize(BlockLength(entry.count));
  if (!ReadAt(fd_, bytes_.data(), bytes_.size(), entry.offset)) return kIoError;
  return CheckBlock(bytes_, entry, id, out);
}

const Channel* Reader::ChannelAt(int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= directory_.channels.size()) return nullptr;
  return &directory_.channels[static_cast<size_t>(index)];
}

Code Reader::Load(size_t channel, size_t block) {
  // Consecutive reads within a block are served from memory.
  if (loadedChannel_ == channel && loadedBlock_ == block) return kOk;
  // Cleared before reading, so a failure cannot leave values_ passing for a block it does not
  // hold.
  loadedChannel_ = SIZE_MAX;
  const Channel& owner = directory_.channels[channel];
  if (const Code code = ReadBlock(owner.blocks[block], owner.id, &values_); code != kOk) return code;
  loadedChannel_ = channel;
  loadedBlock_ = block;
  return kOk;
}

// Finds the first value in stored order whose time is at least `time`. Blocks that end earlier are
// skipped unread: with maximum times 3 and 7, a search for 5 loads only the second. Both scans are
// linear because times need not ascend.
Code Reader::Find(size_t channel, double time, Position& at, bool& found) {
  found = false;
  const std::vector<BlockEntry>& blocks = directory_.channels[channel].blocks;
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!(blocks[b].maxTime >= time)) continue;
    if (const Code code = Load(channel, b); code != kOk) return code;
    const auto& times = values_.times;
    const auto hit = std::find_if(times.begin(), times.end(), [time](double t) { return t >= time; });
    if (hit != times.end()) {
      at = {b, static_cast<uint32_t>(hit - times.begin())};
      found = true;
      return kOk;
    }
  }
  return kOk;
}

Code Reader::Read(int64_t key, double time, ReadAnswer& answer) {
  const auto known = channelOfId_.find(key);
  if (known == channelOfId_.end()) return kNoMore;
  const size_t channel = known->second;
  const std::vector<BlockEntry>& blocks = directory_.channels[channel].blocks;
  Cursor& cursor = cursors_[channel];
  Position at;
  // Only the exact sum of the last time and step continues. For stored times 1, 2, 2, 3, following
  // the steps yields each value once, where a search just above the first 2 would miss the second.
  if (cursor.set && time == cursor.continuation) {
    at = cursor.at;
    if (++at.index == blocks[at.block].count) {
      at = {at.block + 1, 0};
      // The last value has step 0, so asking for its time again ends here; the cursor stays put
      // and a repeat gives the same answer.
      if (at.block == blocks.size()) return kNoMore;
    }
  } else {
    bool found = false;
    if (const Code code = Find(channel, time, at, found); code != kOk) return code;
    if (!found) return kNoMore;
  }
  if (const Code code = Load(channel, at.block); code != kOk) return code;
  // Copied out before the step is worked out, as loading the next block replaces values_.
  answer.time = values_.times[at.index];
  answer.value = values_.values[at.index];
  answer.state = values_.states[at.index];
  answer.step = 0;
  if (at.index + 1 < blocks[at.block].count) {
    answer.step = StepTo(answer.time, values_.times[at.index + 1]);
  } else if (at.block + 1 < blocks.size()) {
    if (const Code code = Load(channel, at.block + 1); code != kOk) return code;
    answer.step = StepTo(answer.time, values_.times[0]);
  }
  // Moved only on success, so a failed read can be repeated from the same place.
  cursor = {true, at, answer.time + answer.step};
  return kOk;
}

}  // namespace MemFile
