/*
 * Packs a stream's serial above a file position in one number, so that comparing keys compares
 * serials first and positions second.
 */
#include "HDB/Stores/THDBFileOrderKey.h"

#include "Common/Streams/TPFileStream.h"

namespace HDB {

int64_t FileOrderKey(const Common::TPFileStream* stream, int64_t position) {
  const uint32_t serial = stream ? stream->Serial() & kFileOrderSerialMask : 0;
  const int64_t place = position > 0 ? position & kFileOrderPositionMask : kFileOrderNoPosition;
  return (static_cast<int64_t>(serial) << kFileOrderPositionBits) | place;
}

}  // namespace HDB
