#pragma once
// The .dwk layout (docs/legacy-format.md): header, blocks and directory, their
// encoding and every check an open makes, with the code of each cause.
// Stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace MemFile {

enum Code : int32_t {
  kOk = 0,
  kNoMore = 1,
  kRefused = 2,
  kCannotOpen = 3,
  kIoError = 4,
  kTooShort = 5,
  kBadMagic = 6,
  kBadVersion = 7,
  kHeaderCrc = 8,
  kHeaderFields = 9,
  kFileSize = 10,
  kDirectoryPlace = 12,
  kDirectoryCrc = 13,
  kDirectoryStructure = 14,
  kTextZero = 15,
  kBlockCount = 16,
  kNotFinite = 17,
  kTotals = 18,
  kDuplicateId = 19,
  kBlockPlace = 20,
  kBlockHead = 21,
  kBlockCrc = 22,
  kBlockPadding = 23,
  kBlockTimes = 24,
  kNoMemory = 25,
};

inline constexpr uint32_t kHeaderSize = 128;
inline constexpr uint32_t kBlockHeadSize = 40;
inline constexpr uint32_t kMaxBlockValues = 65536;
inline constexpr uint32_t kWriterBlockValues = 16384;
inline constexpr size_t kMaxText = 255;
inline constexpr double kEndMargin = 5.0 / 86400000.0;  // 5 ms in days

struct Header {
  uint64_t fileSize = 0;
  double startTime = 0;
  double endTime = 0;
  uint64_t directoryOffset = 0;
  uint64_t directoryLength = 0;
  uint32_t channelCount = 0;
  uint32_t blockCount = 0;
  uint64_t valueCount = 0;
};

struct BlockEntry {
  uint64_t offset = 0;
  uint32_t count = 0;
  double minTime = 0;
  double maxTime = 0;
};

struct Channel {
  int64_t id = 0;
  float scaleMin = 0, scaleMax = 0, toleranceMin = 0, toleranceMax = 0;
  uint8_t digits = 0;
  std::string name, unit, comment;
  uint64_t valueCount = 0;
  std::vector<BlockEntry> blocks;
};

struct Directory {
  std::string comment;
  std::vector<Channel> channels;
};

// The values of one block in stored order.
struct BlockValues {
  std::vector<double> times;
  std::vector<float> values;
  std::vector<uint8_t> states;
};

// A block's length on file for `count` values, padding included.
uint64_t BlockLength(uint32_t count);

// Whether a text may be stored: at most 255 bytes, no zero byte.
bool IsStorableText(const std::string& text);

void EncodeHeader(const Header& header, uint8_t* bytes);
// Checks 4-10 of an open on the first 128 bytes of a file of `realSize` bytes.
Code DecodeHeader(const uint8_t* bytes, uint64_t realSize, Header& header);

std::vector<uint8_t> EncodeDirectory(const Directory& directory);
// Checks 11-15 of an open: the directory bytes against the header.
Code DecodeDirectory(const std::vector<uint8_t>& bytes, const Header& header, Directory& directory);

// A block's bytes (padded length) for the values of channel `id`; fills `entry`
// but for its offset.
std::vector<uint8_t> EncodeBlock(int64_t id, const BlockValues& block, BlockEntry& entry);
// Check 16 of an open on the padded bytes of one block, read for `entry` of
// channel `id`. `out`, when given, receives the values.
Code CheckBlock(const std::vector<uint8_t>& bytes, const BlockEntry& entry, int64_t id,
                BlockValues* out);

}  // namespace MemFile
