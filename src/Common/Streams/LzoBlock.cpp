/*
 * Unpacks LZO1X blocks by handing LzoDecode to UnpackSection, which calls it back for the packed
 * bytes. LzoDecode sets up the library once per process before its first use.
 */
#include "Common/Streams/LzoBlock.h"

#include <lzo/lzo1x.h>

#include <mutex>

#include "Common/Streams/ZipStream.h"

namespace Common {

namespace {

bool LzoReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = lzo_init() == LZO_E_OK; });
  return ready;
}

// The safe decompressor never writes beyond `plainSize` bytes.
bool LzoDecode(const uint8_t* packed, size_t packedSize, uint8_t* plain, size_t plainSize) {
  if (!LzoReady()) return false;
  uint8_t none = 0;
  lzo_uint produced = plainSize;
  // An empty result still gets a real address to point at.
  const int result = lzo1x_decompress_safe(packed, packedSize, plainSize == 0 ? &none : plain, &produced, nullptr);
  // Output shorter than the announced length counts as failure too.
  return result == LZO_E_OK && produced == plainSize;
}

}  // namespace

bool ReadLzoBlock(const TPMemoryStream& source, TPMemoryStream& target, int64_t offset, int64_t blockSize) {
  return UnpackSection(source, target, offset, blockSize, &LzoDecode);
}

}  // namespace Common
