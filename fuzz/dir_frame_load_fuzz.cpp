// Arbitrary bytes as a value-directory frame of a part whose value frames were written by the
// engine: the first nine bytes set the frame's capacity (int32), count (int32) and compressed
// flag, the tenth says whether the payload starts from the part's own entries (bit 0), the rest
// overwrites the payload from its start. The frame goes at the end of the file as the chain's
// only frame, with a right header CRC and a payload CRC that is right or 0; the index opens the
// part (decoding the frame on the unpack side, rebuilding its slices from the entries) and
// what it rebuilt is used. Nothing may crash, hang or leak, and an index rebuilt from a
// decoded frame holds no more entries than the frame's count.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "ValueIndexFuzz.h"

namespace {

using FuzzSupport::FuzzDataBase;
using FuzzSupport::ValuePart;

constexpr size_t kHead = 10;
constexpr int64_t kAlignment = 4096;
// A compressed payload that claims more slots only slows the runs down.
constexpr int32_t kMaxCompressedCapacity = 1 << 16;

struct SPTemplate {
  std::vector<uint8_t> bytes;  // the whole file
  int64_t frame = 0;           // its directory frame
};

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A part of three channels whose values fill several slices and value frames, written through.
const SPTemplate& Template() {
  static const SPTemplate made = [] {
    const std::string path = FuzzSupport::WriteFuzzFile("dir-frame-template", nullptr, 0);
    SPTemplate result;
    FuzzDataBase database;
    Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
    ValuePart part(&database, &stream, true);
    part.Create(database);
    const int64_t start = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true).count;
    for (int slice = 0; slice < 4; ++slice) {
      for (int64_t channel = 1; channel <= 3; ++channel) {
        for (int i = 0; i < 10; ++i) {
          const int64_t at = start + (slice * 100 + i) * 1'000'000'000LL + channel;
          TPUTCTime time = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true);
          time.count = at;
          Client::TPValue* value = Client::TPValue::NewFloat(channel, time, Client::TPValueState::ScalarPayload,
                                                             Client::TPValueKind::Sample, static_cast<float>(i));
          HDB::TPChannelValueContainer* container = part.Index().GetWriteContainer(channel, value);
          if (!container || !container->AddValue(value)) Client::TPValue::Release(value);
          if (container && i == 9) container->StopGrowing();
        }
      }
      part.Flush(database);
    }
    result.frame = part.GetHeader()->Fields().FirstValueDirPosition;
    result.bytes = ReadFile(path);
    return result;
  }();
  return made;
}

void Put32(std::vector<uint8_t>& bytes, int64_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }
void Put64(std::vector<uint8_t>& bytes, int64_t offset, int64_t value) { std::memcpy(&bytes[offset], &value, 8); }

// The template with the input's frame at its end; `rightCrc`: the payload CRC is right, else 0.
std::vector<uint8_t> WithFrame(const uint8_t* data, size_t size, bool rightCrc) {
  const SPTemplate& base = Template();
  std::vector<uint8_t> bytes = base.bytes;
  int32_t capacity = 0;
  int32_t count = 0;
  std::memcpy(&capacity, data, 4);
  std::memcpy(&count, data + 4, 4);
  const uint8_t compressed = data[8];
  const bool ownEntries = (data[9] & 1) != 0;
  HDB::SPFrameHeader header;
  std::memcpy(&header, &base.bytes[base.frame], sizeof header);
  std::vector<uint8_t> payload;
  if (ownEntries) {
    payload.assign(base.bytes.begin() + base.frame + HDB::kFrameHeaderSize,
                   base.bytes.begin() + base.frame + header.UsedSize);
  }
  if (payload.size() < size - kHead) payload.resize(size - kHead);
  if (size > kHead) std::memcpy(payload.data(), data + kHead, size - kHead);
  const int64_t position = (static_cast<int64_t>(bytes.size()) + kAlignment - 1) / kAlignment * kAlignment;
  header.UsedSize = static_cast<int32_t>(HDB::kFrameHeaderSize + payload.size());
  header.MaximumSize = static_cast<uint32_t>((header.UsedSize + kAlignment - 1) / kAlignment * kAlignment);
  header.NextFrame = 0;
  header.FrameNumber = 0;
  std::memcpy(header.TypeSpecific + 8, &capacity, 4);
  std::memcpy(header.TypeSpecific + 12, &count, 4);
  header.TypeSpecific[16] = compressed;
  header.PayloadCrc = rightCrc ? Crc32Update(payload.data(), static_cast<int32_t>(payload.size()), kCrc32Start) : 0;
  header.HeaderCrc = 0;
  header.HeaderCrc = Crc32Update(&header, static_cast<int32_t>(sizeof header), kCrc32Start);
  bytes.resize(static_cast<size_t>(position + header.MaximumSize), 0);
  std::memcpy(&bytes[position], &header, sizeof header);
  if (!payload.empty()) std::memcpy(&bytes[position + HDB::kFrameHeaderSize], payload.data(), payload.size());
  // The header frame names it, its CRCs not checked.
  Put64(bytes, FuzzSupport::kValueDirField, position);
  Put32(bytes, FuzzSupport::kHeaderPosition + 56, 0);
  Put32(bytes, FuzzSupport::kHeaderPosition + 60, 0);
  return bytes;
}

void Open(const std::vector<uint8_t>& bytes, int32_t count) {
  const std::string path = FuzzSupport::WriteFuzzFile("dir-frame-load", bytes.data(), bytes.size());
  if (path.empty()) return;
  FuzzDataBase database;
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
  ValuePart part(&database, &stream);
  if (!part.Open(database)) return;
  size_t frames = 0;
  HDB::TPValueFrameManager& index = part.Index();
  for (int n = 0; n < index.GetChannelCount(); ++n) {
    for (const auto& [begin, info] : index.GetSlices(index.GetChannelId(n))->Slices) {
      frames += info.FirstFramePosition != 0;
      if (info.FramePositions) frames += info.FramePositions->size() - (info.FramePositions->count(0) != 0);
    }
  }
  if (frames > static_cast<size_t>(count < 0 ? 0 : count)) __builtin_trap();
  FuzzSupport::UseIndex(database, part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (HDB::HDBDataBaseStartup(), Client::ChannelModelStartup(), true);
  (void)started;
  if (size < kHead) return 0;
  int32_t capacity = 0;
  std::memcpy(&capacity, data, 4);
  if (data[8] != 0 && capacity > kMaxCompressedCapacity) return 0;
  int32_t count = 0;
  std::memcpy(&count, data + 4, 4);
  Open(WithFrame(data, size, true), count);
  Open(WithFrame(data, size, false), count);
  return 0;
}
