#pragma once
// One .dwk file being created: values collected into blocks in a hidden
// temporary beside the path (locked while open, so that a clean-up of another
// run leaves it alone), which the close completes (directory, header, sync)
// and links in under the path without replacing anything. Owned by its
// handle, used under its lock; destroying an unfinished writer discards it.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "MemFile/MemFileFormat.h"

namespace MemFile {

class Writer {
public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // False when the path exists (errno EEXIST), an argument is refused (EINVAL) or no
  // temporary can be made beside it (errno of the system).
  bool Create(const std::string& path, const std::string& comment, double startTime,
              std::vector<Channel> channels);
  // False for an undeclared channel, a time that is not finite, or after a
  // failed write.
  bool Write(int64_t id, float value, double time, uint8_t state);
  // Completes the file under its path; false (and nothing left) otherwise.
  bool Complete(double endTime);

private:
  bool Collect(int64_t id, float value, double time, uint8_t state);
  bool Finish(double endTime);
  bool Flush();
  bool WriteAt(const uint8_t* data, size_t length, uint64_t offset);
  bool SyncFolder() const;
  void Discard();

  int fd_ = -1;
  std::string path_;
  std::string temporary_;
  Header header_;
  Directory directory_;
  std::unordered_map<int64_t, size_t> channelOfId_;
  size_t current_ = SIZE_MAX;  // the channel of the values collected
  BlockValues collected_;
  uint64_t nextOffset_ = kHeaderSize;
  bool failed_ = false;
};

}  // namespace MemFile
