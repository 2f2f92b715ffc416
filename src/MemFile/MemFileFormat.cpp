/*
 * Turns the header, blocks and directory of a .dwk file into bytes and back, and refuses bytes
 * that break a rule of the layout. Writing runs EncodeBlock for each block, then EncodeDirectory,
 * then EncodeHeader, because each later part describes the earlier ones. Reading goes the other
 * way: DecodeHeader places the directory, DecodeDirectory yields the channels and block entries,
 * and CheckBlock compares a block with its entry. Each of these steps relies on bounds the step
 * before it has established, so the order must be kept. No state is held between calls; a failed
 * check returns its own code and can leave the output partly filled.
 */
#include "MemFile/MemFileFormat.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace MemFile {

// Load and Store copy raw memory without swapping bytes, so a big-endian host would read and write
// every number reversed.
static_assert(std::endian::native == std::endian::little, "the layout is stored as the host holds it");

namespace {

constexpr uint8_t kMagic[8] = {0x89, 0x44, 0x57, 0x4B, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kBlockMagic[4] = {'D', 'W', 'K', 'B'};
constexpr uint8_t kDirectoryMagic[4] = {'D', 'W', 'K', 'D'};
constexpr uint16_t kMajorVersion = 1;
constexpr uint16_t kMinorVersion = 0;
constexpr uint32_t kHeaderCrcAt = 124;
// The 52 bytes from here to the CRC are written as zero and must be zero when read.
constexpr uint32_t kHeaderReservedAt = 72;
// The CRC takes the last four of the 40 head bytes, directly before the values.
constexpr uint32_t kBlockCrcAt = 36;
// Offset 8, count 4, reserved 4, and two times of 8 bytes each.
constexpr uint64_t kEntrySize = 32;
// A channel with empty texts and no blocks: id 8, four floats 16, digits 1, three length bytes 3,
// block count 4, value count 8.
constexpr uint64_t kMinChannelRecord = 40;
// Magic 4, the length byte of an empty comment 1, CRC 4.
constexpr uint64_t kMinDirectory = 9;

// Copies instead of casting the pointer, since directory fields that follow texts of varying
// length lie at unaligned addresses.
template <typename T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void Store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Passing an earlier result as `crc` continues it, so two separate ranges give the CRC of their
// concatenation; the block CRC uses this to leave out its own field. Long input goes in pieces of
// 1 GiB at most because zlib's length type may be narrower than size_t.
uint32_t Crc(const uint8_t* data, size_t length, uint32_t crc = 0) {
  while (length > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(length, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data, piece));
    data += piece;
    length -= piece;
  }
  return crc;
}

bool AllZero(const uint8_t* data, size_t length) {
  return std::all_of(data, data + length, [](uint8_t byte) { return byte == 0; });
}

// Stricter than ==, which would let 0.0 match -0.0.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Appends little-endian fields to a growing byte vector.
class ByteSink {
public:
  explicit ByteSink(std::vector<uint8_t>& out) : out_(out) {}
  template <typename T>
  void Put(T value) {
    // Remembers an offset, not a pointer, as the resize may move the buffer.
    const size_t at = out_.size();
    out_.resize(at + sizeof value);
    Store(out_.data() + at, value);
  }
  void PutBytes(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), bytes, bytes + length);
  }
  // The length has one byte, so the text must already satisfy IsStorableText; a longer one would
  // store a length that disagrees with its bytes.
  void PutText(const std::string& text) {
    Put<uint8_t>(static_cast<uint8_t>(text.size()));
    PutBytes(text.data(), text.size());
  }

private:
  std::vector<uint8_t>& out_;
};

// Reads the directory's fields in order; every read checks what is left
// before the CRC.
class Parser {
public:
  Parser(const uint8_t* data, uint64_t end) : data_(data), end_(end) {}
  // Cannot wrap below zero as long as at_ stays within end_: Get and GetText test before they
  // advance, while Skip leaves that to its caller.
  uint64_t Left() const { return end_ - at_; }
  bool AtEnd() const { return at_ == end_; }
  template <typename T>
  bool Get(T& value) {
    if (Left() < sizeof value) return false;
    value = Load<T>(data_ + at_);
    at_ += sizeof value;
    return true;
  }
  Code GetText(std::string& text) {
    uint8_t length = 0;
    // The length byte is consumed first, so Left() here counts only what follows it. A length of 0
    // is valid and gives an empty text.
    if (!Get(length) || Left() < length) return kDirectoryStructure;
    text.assign(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return text.find('\0') == std::string::npos ? kOk : kTextZero;
  }
  void Skip(uint64_t count) { at_ += count; }

private:
  const uint8_t* data_;
  uint64_t end_;
  uint64_t at_ = 0;
};

// Judges each field as soon as it is read, so with several bad fields the first in file order
// decides the code.
Code ParseEntry(Parser& parser, BlockEntry& entry) {
  uint32_t reserved = 0;
  if (!parser.Get(entry.offset) || !parser.Get(entry.count)) return kDirectoryStructure;
  // The upper limit also bounds the buffer a reader needs for one block: 65536 values take 852008
  // bytes.
  if (entry.count == 0 || entry.count > kMaxBlockValues) return kBlockCount;
  if (!parser.Get(reserved)) return kDirectoryStructure;
  if (reserved != 0) return kDirectoryStructure;
  if (!parser.Get(entry.minTime)) return kDirectoryStructure;
  if (!std::isfinite(entry.minTime)) return kNotFinite;
  if (!parser.Get(entry.maxTime)) return kDirectoryStructure;
  if (!std::isfinite(entry.maxTime)) return kNotFinite;
  return kOk;
}

Code ParseChannel(Parser& parser, Channel& channel) {
  if (!parser.Get(channel.id) || !parser.Get(channel.scaleMin) || !parser.Get(channel.scaleMax) ||
      !parser.Get(channel.toleranceMin) || !parser.Get(channel.toleranceMax) ||
      !parser.Get(channel.digits)) {
    return kDirectoryStructure;
  }
  for (std::string* text : {&channel.name, &channel.unit, &channel.comment}) {
    if (const Code code = parser.GetText(*text); code != kOk) return code;
  }
  uint32_t blockCount = 0;
  if (!parser.Get(blockCount)) return kDirectoryStructure;
  // Bounds the resize below by the bytes really present, so a damaged count cannot ask for a huge
  // allocation. With 100 bytes left, at most 3 blocks pass; the value count still to be read is
  // not deducted, which is why ParseEntry checks every field again.
  if (blockCount > parser.Left() / kEntrySize) return kDirectoryStructure;
  if (!parser.Get(channel.valueCount)) return kDirectoryStructure;
  channel.blocks.resize(blockCount);
  for (BlockEntry& entry : channel.blocks) {
    if (const Code code = ParseEntry(parser, entry); code != kOk) return code;
  }
  return kOk;
}

// Counts are stored three times: per block, per channel and in the header. All of them must agree.
Code CheckTotals(const Header& header, const Directory& directory) {
  uint64_t blocks = 0;
  uint64_t values = 0;
  for (const Channel& channel : directory.channels) {
    uint64_t channelValues = 0;
    for (const BlockEntry& entry : channel.blocks) channelValues += entry.count;
    if (channelValues != channel.valueCount) return kTotals;
    blocks += channel.blocks.size();
    values += channelValues;
  }
  return blocks == header.blockCount && values == header.valueCount ? kOk : kTotals;
}

// Sorts a copy of the ids, because the channels' own order is the index callers use.
Code CheckUniqueIds(const Directory& directory) {
  std::vector<int64_t> ids;
  ids.reserve(directory.channels.size());
  for (const Channel& channel : directory.channels) ids.push_back(channel.id);
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end() ? kOk : kDuplicateId;
}

// The blocks of all channels together must fill the space from the header to the directory with no
// gap or overlap. With blocks of 1 and 2 values, the offsets must be 128 and 184 and the directory
// must start at 256.
Code CheckBlockPlace(const Header& header, const Directory& directory) {
  std::vector<const BlockEntry*> entries;
  entries.reserve(header.blockCount);
  for (const Channel& channel : directory.channels) {
    for (size_t i = 0; i < channel.blocks.size(); ++i) {
      // Within a channel the entries must follow file order; this has to be tested before the sort
      // below mixes the channels.
      if (i > 0 && channel.blocks[i].offset <= channel.blocks[i - 1].offset) return kBlockPlace;
      entries.push_back(&channel.blocks[i]);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const BlockEntry* a, const BlockEntry* b) { return a->offset < b->offset; });
  uint64_t expected = kHeaderSize;
  for (const BlockEntry* entry : entries) {
    if (entry->offset != expected) return kBlockPlace;
    expected += BlockLength(entry->count);
    if (expected > header.directoryOffset) return kBlockPlace;
  }
  // Without blocks this demands that the directory follow the header directly, at 128.
  return expected == header.directoryOffset ? kOk : kBlockPlace;
}

}  // namespace

uint64_t BlockLength(uint32_t count) {
  // Each value takes 13 bytes: time 8, value 4, state 1. Adding 7 and clearing the low three bits
  // rounds up to a multiple of 8, so one value gives 40 + 13 = 53, padded to 56. As the header is
  // 128 bytes long, every block and the directory then start on a multiple of 8.
  return (kBlockHeadSize + 13ull * count + 7) & ~uint64_t{7};
}

bool IsStorableText(const std::string& text) {
  return text.size() <= kMaxText && text.find('\0') == std::string::npos;
}

void EncodeHeader(const Header& header, uint8_t* bytes) {
  // Clears the reserved bytes, which DecodeHeader requires to be zero. The buffer must have room
  // for kHeaderSize bytes.
  std::memset(bytes, 0, kHeaderSize);
  std::memcpy(bytes, kMagic, sizeof kMagic);
  Store<uint16_t>(bytes + 8, kMajorVersion);
  Store<uint16_t>(bytes + 10, kMinorVersion);
  Store<uint32_t>(bytes + 12, kHeaderSize);
  Store(bytes + 16, header.fileSize);
  Store(bytes + 24, header.startTime);
  Store(bytes + 32, header.endTime);
  Store(bytes + 40, header.directoryOffset);
  Store(bytes + 48, header.directoryLength);
  Store(bytes + 56, header.channelCount);
  Store(bytes + 60, header.blockCount);
  Store(bytes + 64, header.valueCount);
  // Has to come last, since it covers all 124 bytes before it.
  Store(bytes + kHeaderCrcAt, Crc(bytes, kHeaderCrcAt));
}

Code DecodeHeader(const uint8_t* bytes, uint64_t realSize, Header& header) {
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return kBadMagic;
  // Tested before the CRC, so a file of another major version is reported as such. The minor
  // version is not compared.
  if (Load<uint16_t>(bytes + 8) != kMajorVersion) return kBadVersion;
  if (Load<uint32_t>(bytes + kHeaderCrcAt) != Crc(bytes, kHeaderCrcAt)) return kHeaderCrc;
  if (Load<uint32_t>(bytes + 12) != kHeaderSize ||
      !AllZero(bytes + kHeaderReservedAt, kHeaderCrcAt - kHeaderReservedAt)) {
    return kHeaderFields;
  }
  header.fileSize = Load<uint64_t>(bytes + 16);
  header.startTime = Load<double>(bytes + 24);
  header.endTime = Load<double>(bytes + 32);
  header.directoryOffset = Load<uint64_t>(bytes + 40);
  header.directoryLength = Load<uint64_t>(bytes + 48);
  header.channelCount = Load<uint32_t>(bytes + 56);
  header.blockCount = Load<uint32_t>(bytes + 60);
  header.valueCount = Load<uint64_t>(bytes + 64);
  // The fields are already stored in `header` at this point, so they mean nothing to the caller
  // unless kOk is returned.
  if (header.fileSize != realSize) return kFileSize;
  if (!std::isfinite(header.startTime) || !std::isfinite(header.endTime)) return kNotFinite;
  const uint64_t offset = header.directoryOffset;
  const uint64_t length = header.directoryLength;
  // The directory must be the last thing in the file. The subtraction from the maximum comes
  // before the sum so that offset + length cannot wrap round to a matching size. The smallest file
  // accepted here has offset 128 and length 9, 137 bytes in all.
  if (offset % 8 != 0 || offset < kHeaderSize || length < kMinDirectory ||
      length > std::numeric_limits<uint64_t>::max() - offset || offset + length != realSize) {
    return kDirectoryPlace;
  }
  return kOk;
}

std::vector<uint8_t> EncodeDirectory(const Directory& directory) {
  std::vector<uint8_t> bytes;
  ByteSink out(bytes);
  out.PutBytes(kDirectoryMagic, sizeof kDirectoryMagic);
  out.PutText(directory.comment);
  // ParseChannel and ParseEntry read these fields in the same order and widths; a change here
  // needs the same change there.
  for (const Channel& channel : directory.channels) {
    out.Put(channel.id);
    out.Put(channel.scaleMin);
    out.Put(channel.scaleMax);
    out.Put(channel.toleranceMin);
    out.Put(channel.toleranceMax);
    out.Put(channel.digits);
    out.PutText(channel.name);
    out.PutText(channel.unit);
    out.PutText(channel.comment);
    out.Put(static_cast<uint32_t>(channel.blocks.size()));
    out.Put(channel.valueCount);
    for (const BlockEntry& entry : channel.blocks) {
      out.Put(entry.offset);
      out.Put(entry.count);
      out.Put(uint32_t{0});
      out.Put(entry.minTime);
      out.Put(entry.maxTime);
    }
  }
  // Covers everything from the magic on; the CRC is computed before Put extends the vector.
  out.Put(Crc(bytes.data(), bytes.size()));
  return bytes;
}

Code DecodeDirectory(const std::vector<uint8_t>& bytes, const Header& header, Directory& directory) {
  const uint64_t length = bytes.size();
  // Needs at least kMinDirectory bytes, which DecodeHeader guarantees; with fewer than 4 the
  // subtraction would wrap.
  const uint64_t crcAt = length - 4;
  if (std::memcmp(bytes.data(), kDirectoryMagic, sizeof kDirectoryMagic) != 0 ||
      Load<uint32_t>(bytes.data() + crcAt) != Crc(bytes.data(), crcAt)) {
    return kDirectoryCrc;
  }
  // The first limit lets the count be handed out as int32_t, the second bounds the resize below: a
  // directory of 100 bytes can hold at most (100 - 9) / 40 = 2 channels.
  if (header.channelCount > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      header.channelCount > (length - kMinDirectory) / kMinChannelRecord) {
    return kDirectoryStructure;
  }
  Parser parser(bytes.data(), crcAt);
  parser.Skip(sizeof kDirectoryMagic);
  if (const Code code = parser.GetText(directory.comment); code != kOk) return code;
  directory.channels.resize(header.channelCount);
  for (Channel& channel : directory.channels) {
    if (const Code code = ParseChannel(parser, channel); code != kOk) return code;
  }
  if (!parser.AtEnd()) return kDirectoryStructure;
  // Totals go first because CheckBlockPlace reserves memory by the header's block count, which is
  // proven only here.
  if (const Code code = CheckTotals(header, directory); code != kOk) return code;
  if (const Code code = CheckUniqueIds(directory); code != kOk) return code;
  return CheckBlockPlace(header, directory);
}

std::vector<uint8_t> EncodeBlock(int64_t id, const BlockValues& block, BlockEntry& entry) {
  const auto count = static_cast<uint32_t>(block.times.size());
  entry.count = count;
  // The block must not be empty, as the iterator is dereferenced, and its three vectors must have
  // equal length.
  entry.minTime = *std::min_element(block.times.begin(), block.times.end());
  entry.maxTime = *std::max_element(block.times.begin(), block.times.end());
  std::vector<uint8_t> bytes;
  bytes.reserve(BlockLength(count));
  ByteSink out(bytes);
  out.PutBytes(kBlockMagic, sizeof kBlockMagic);
  out.Put(count);
  out.Put(id);
  out.Put(entry.minTime);
  out.Put(entry.maxTime);
  out.Put(uint32_t{0});
  out.Put(uint32_t{0});  // the CRC, below
  // Stored as columns, all times, then all values, then all states, so the times start at byte 40
  // and stay aligned to 8.
  out.PutBytes(block.times.data(), count * sizeof(double));
  out.PutBytes(block.values.data(), count * sizeof(float));
  out.PutBytes(block.states.data(), count);
  // Runs over the head without the CRC field, then over the values. The padding is added
  // afterwards and is not covered.
  uint32_t crc = Crc(bytes.data(), kBlockCrcAt);
  crc = Crc(bytes.data() + kBlockHeadSize, bytes.size() - kBlockHeadSize, crc);
  Store(bytes.data() + kBlockCrcAt, crc);
  bytes.resize(BlockLength(count), 0);
  return bytes;
}

Code CheckBlock(const std::vector<uint8_t>& bytes, const BlockEntry& entry, int64_t id,
                BlockValues* out) {
  const uint8_t* head = bytes.data();
  const uint32_t count = entry.count;
  // `bytes` must be BlockLength(entry.count) long. Comparing count and id with the directory
  // catches an intact block that belongs to another entry.
  if (std::memcmp(head, kBlockMagic, sizeof kBlockMagic) != 0 || Load<uint32_t>(head + 4) != count ||
      Load<int64_t>(head + 8) != id || !SameBits(Load<double>(head + 16), entry.minTime) ||
      !SameBits(Load<double>(head + 24), entry.maxTime) || Load<uint32_t>(head + 32) != 0) {
    return kBlockHead;
  }
  const size_t dataLength = 13ull * count;
  uint32_t crc = Crc(head, kBlockCrcAt);
  crc = Crc(head + kBlockHeadSize, dataLength, crc);
  if (Load<uint32_t>(head + kBlockCrcAt) != crc) return kBlockCrc;
  const size_t used = kBlockHeadSize + dataLength;
  // The CRC leaves the padding out, so damage there shows only through this test.
  if (!AllZero(head + used, bytes.size() - used)) return kBlockPadding;
  const uint8_t* times = head + kBlockHeadSize;
  double smallest = std::numeric_limits<double>::infinity();
  double largest = -smallest;
  for (uint32_t i = 0; i < count; ++i) {
    const double time = Load<double>(times + i * sizeof(double));
    if (!std::isfinite(time)) return kNotFinite;
    smallest = std::min(smallest, time);
    largest = std::max(largest, time);
  }
  // Recomputed from the values because Reader skips blocks by maxTime alone; a wrong limit would
  // hide values.
  if (smallest != entry.minTime || largest != entry.maxTime) return kBlockTimes;
  // Reached only after every check, so a refused block leaves `out` untouched.
  if (out != nullptr) {
    out->times.resize(count);
    out->values.resize(count);
    out->states.resize(count);
    std::memcpy(out->times.data(), times, count * sizeof(double));
    std::memcpy(out->values.data(), times + count * sizeof(double), count * sizeof(float));
    // The states follow 8 bytes of time and 4 of value for each entry.
    std::memcpy(out->states.data(), times + count * 12ull, count);
  }
  return kOk;
}

}  // namespace MemFile
