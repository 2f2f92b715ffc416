#pragma once
// One open .dwk file: verified completely at the open, then read value by
// value through a cursor per channel. Blocks are read from the file again and
// checked whenever a read needs them. Owned by its handle, used under its lock.
#include <cstdint>
#include <unordered_map>

#include "MemFile/MemFileFormat.h"

namespace MemFile {

struct ReadAnswer {
  float value = 0;
  double time = 0;
  double step = 0;
  uint8_t state = 0;
};

class Reader {
public:
  Reader() = default;
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Opens and verifies `path`; on kOk the channel count and the file's span
  // (docs/legacy-format.md) are set.
  Code Open(const char* path, int32_t& channelCount, double& startTime, double& endTime);
  // The channel at `index`, null outside the directory.
  const Channel* ChannelAt(int64_t index) const;
  // The value the cursor rules give for `time`: kOk, kNoMore or a damage code.
  Code Read(int64_t key, double time, ReadAnswer& answer);

private:
  struct Position {
    size_t block = 0;
    uint32_t index = 0;
  };
  struct Cursor {
    bool set = false;
    Position at;
    double continuation = 0;
  };

  Code ReadBlock(const BlockEntry& entry, int64_t id, BlockValues* out);
  // Makes `values_` hold block `block` of channel `channel`.
  Code Load(size_t channel, size_t block);
  Code Find(size_t channel, double time, Position& at, bool& found);
  Code VerifyBlocks();

  int fd_ = -1;
  Header header_;
  Directory directory_;
  std::unordered_map<int64_t, size_t> channelOfId_;
  std::vector<Cursor> cursors_;
  std::vector<uint8_t> bytes_;  // the last block read, as on file
  BlockValues values_;          // the block loaded
  size_t loadedChannel_ = SIZE_MAX;
  size_t loadedBlock_ = 0;
};

}  // namespace MemFile
