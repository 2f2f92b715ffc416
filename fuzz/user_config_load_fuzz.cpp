// Arbitrary bytes as a user-configuration frame: the first byte sets the LZO flag (bit 0), the
// zlib flag (bit 1) and the payload CRC (bits 2-3: none, right, right for the length lowered by
// the header), the next four the length field, the rest is the payload, decoded as a load does.
// Whatever the bytes say, nothing may crash, read outside the payload or leak; a document the
// frame took must write and read back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Common/Bytes/SwapAndConvert.h"
#include "FuzzSupport.h"
#include "HDB/Stores/THDBUserConfig.h"

namespace {

constexpr int64_t kSomewhere = 1 << 20;
constexpr size_t kHead = 5;

// The header bytes the input's first byte and length field set: the LZO flag (bit 0), the zlib
// flag (bit 1) and the payload CRC of the `size` bytes at `data` (bits 2-3).
auto InputHeader(uint8_t flags, uint32_t length, const uint8_t* data, size_t size) {
  const uint32_t crcMode = (flags >> 2) & 3;
  uint32_t crc = 0;
  if (crcMode != 0) {
    const size_t covered = crcMode == 2 && length > 64 && length - 64 < size ? length - 64 : size;
    crc = Crc32Update(data, static_cast<int32_t>(covered), kCrc32Start);
  }
  return [flags, length, crc](HDB::SPFrameHeader& header) {
    using HDB::TPUserConfigFrame;
    header.TypeSpecific[TPUserConfigFrame::kLzoByte - 24] = flags & 1;
    std::memcpy(header.TypeSpecific + (TPUserConfigFrame::kLengthByte - 24), &length, sizeof length);
    header.TypeSpecific[TPUserConfigFrame::kZlibByte - 24] = (flags >> 1) & 1;
    header.PayloadCrc = crc;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHead) return 0;
  uint32_t length = 0;
  std::memcpy(&length, data + 1, sizeof length);
  FuzzSupport::FrameFromBytes<HDB::TPUserConfigFrame> frame(nullptr, nullptr, kSomewhere);
  const bool decoded =
      frame.Decode(InputHeader(data[0], length, data + kHead, size - kHead), data + kHead, size - kHead);
  const Common::TPXMLConfig* document = frame.GetDocument();
  if (decoded != (document != nullptr)) FuzzSupport::Fail();
  if (!document) return 0;
  Common::TPMemoryStream written;
  if (!const_cast<Common::TPXMLConfig*>(document)->InternalStoreToStream(nullptr, &written, true, false)) {
    FuzzSupport::Fail();
  }
  written.SetPosition(0);
  Common::TPXMLConfig again(Common::SPXMLConfigSettings{});
  if (!again.LoadFromStream(nullptr, &written, 0)) FuzzSupport::Fail();
  return 0;
}
