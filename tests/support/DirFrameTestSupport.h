#pragma once
// The set-up of the directory-frame tests (value and mean directories): frames that decode given
// header fields and payload, entry bytes, CRCs and packed payloads, and the cases of a decoding.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Streams/ZipStream.h"
#include "HDB/Stores/THDBDirFrameBase.h"
#include "support/FrameFromBytes.h"

namespace DirFrameTest {

// A directory frame of type `Frame` that decodes given bytes as a load does, without a file,
// made with the arguments `kExtra` behind its position; its packing flag lies in header byte
// `kPackedByte`.
template <class Frame, size_t kPackedByte, auto... kExtra>
class DecodingDirFrame : public TestSupport::FrameFromBytes<Frame> {
 public:
  static constexpr int64_t kNowhere = 1 << 20;

  DecodingDirFrame() : TestSupport::FrameFromBytes<Frame>(nullptr, nullptr, nullptr, kNowhere, kExtra...) {}

  bool Decode(const std::string& payload, int32_t capacity, int32_t count, uint8_t packed, uint32_t crc) {
    const auto fields = [&](HDB::SPFrameHeader& header) {
      std::memcpy(header.TypeSpecific + 8, &capacity, sizeof capacity);
      std::memcpy(header.TypeSpecific + 12, &count, sizeof count);
      header.TypeSpecific[kPackedByte - 24] = packed;
      header.PayloadCrc = crc;
    };
    return TestSupport::FrameFromBytes<Frame>::Decode(fields, payload.data(), payload.size());
  }
};

inline std::string EntryBytes(int64_t channel, int64_t begin, int64_t end, int64_t position, int16_t number,
                              uint8_t open) {
  HDB::SPFrameDirEntry entry;
  entry.ChannelId = channel;
  entry.Begin = begin;
  entry.End = end;
  entry.Position = position;
  entry.FrameNumber = number;
  entry.OpenEnd = open;
  return std::string(reinterpret_cast<const char*>(&entry), sizeof entry);
}

inline uint32_t Crc(const std::string& bytes) {
  return Crc32Update(bytes.data(), static_cast<int32_t>(bytes.size()), kCrc32Start);
}

inline std::string Zipped(const std::string& bytes) {
  auto stream = std::make_unique<Common::TPMemoryStream>();
  stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(Common::ZipStream(stream, 0, 6, true));
  return std::string(reinterpret_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->Size()));
}

// One case of a decoding: header fields and payload from outside, and whether the frame takes
// them.
struct SPDecodeCase {
  const char* why;
  std::string payload;
  int32_t capacity;
  int32_t count;
  uint8_t packed;
  bool withCrc;
  bool decoded;
};

}  // namespace DirFrameTest
