/*
 * Packs the tail of a memory stream with zlib and unpacks length-prefixed sections. Packing builds
 * a second stream and swaps it in as the last step, so an earlier exit leaves the caller's stream
 * untouched. Unpacking goes through one shared reader that checks the bounds and the announced
 * length before a decoder fills the target.
 */
#include "Common/Streams/ZipStream.h"

#include <zlib.h>

#include <cstring>

namespace Common {

namespace {

constexpr int64_t kLengthBytes = 4;

// zlib wants room to write into even for nothing.
bool ZlibDecode(const uint8_t* packed, size_t packedSize, uint8_t* plain, size_t plainSize) {
  uint8_t none = 0;
  uLongf produced = plainSize;
  const int result = uncompress(plainSize == 0 ? &none : plain, &produced, packed, packedSize);
  // zlib replaces the room offered in `produced` by the bytes made, so a section announcing 100
  // bytes but yielding 90 is refused here.
  return result == Z_OK && produced == plainSize;
}

}  // namespace

bool ZipStream(std::unique_ptr<TPMemoryStream>& stream, int64_t keepBytes, int level, bool force) {
  if (!stream || keepBytes < 0 || keepBytes > stream->Size()) return false;
  const int64_t data = stream->Size() - keepBytes;
  if (data < kMinPackedBytes && !force) return false;
  auto packed = std::make_unique<TPMemoryStream>();
  const uLong bound = compressBound(static_cast<uLong>(data));
  packed->SetSize(keepBytes + kLengthBytes + static_cast<int64_t>(bound));
  std::memcpy(packed->Memory(), stream->Memory(), static_cast<size_t>(keepBytes));
  uLongf packedSize = bound;
  const int result = compress2(packed->Memory() + keepBytes + kLengthBytes, &packedSize,
                               stream->Memory() + keepBytes, static_cast<uLong>(data), level);
  if (result != Z_OK) return false;
  // The length prefix counts too: 100 bytes packed to 96 make 100 and are left alone, while 95
  // make 99 and are taken.
  if (!force && static_cast<int64_t>(packedSize) + kLengthBytes >= data) return false;
  const uint32_t length = static_cast<uint32_t>(data);
  std::memcpy(packed->Memory() + keepBytes, &length, sizeof length);
  packed->SetSize(keepBytes + kLengthBytes + static_cast<int64_t>(packedSize));
  stream = std::move(packed);
  return true;
}

bool UnzipStream(const TPMemoryStream& source, TPMemoryStream& target, int64_t offset, int64_t sectionSize) {
  return UnpackSection(source, target, offset, sectionSize, &ZlibDecode);
}

bool UnpackSection(const TPMemoryStream& source, TPMemoryStream& target, int64_t offset, int64_t sectionSize,
                   TPSectionDecoder decode) {
  // `source` and `target` must be different streams, or this would empty the section before it is
  // read.
  target.Clear();
  // Subtracting the offset from the size, rather than adding it to the section size, keeps a huge
  // section size from overflowing.
  if (sectionSize <= kLengthBytes || offset < 0 || offset > source.Size() || sectionSize > source.Size() - offset) {
    return false;
  }
  uint32_t length = 0;
  std::memcpy(&length, source.Memory() + offset, sizeof length);
  if (length > kMaxUnpackedLength) return false;
  try {
    target.SetSize(length);
  } catch (const EStreamError&) {
    target.Clear();
    return false;
  }
  const bool unpacked = decode(source.Memory() + offset + kLengthBytes, static_cast<size_t>(sectionSize - kLengthBytes),
                               target.Memory(), length);
  if (!unpacked) target.Clear();
  return unpacked;
}

}  // namespace Common
