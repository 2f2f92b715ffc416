#pragma once
// The key by which the flush schedule orders the saves of the stores (GetFileOrderKey of the
// cached objects): the saves of one file together, and within a file by the position written
// next, so that the writes of a flush move forward through each file. Any thread.
#include <cstdint>

namespace Common {
class TPFileStream;
}

namespace HDB {

// Bits 0-34: the position; bits 35-62: the stream's serial (its low 28 bits); bit 63: 0.
inline constexpr int kFileOrderPositionBits = 35;
inline constexpr int64_t kFileOrderPositionMask = (int64_t{1} << kFileOrderPositionBits) - 1;
// The position part of a store with nothing placed in the file yet: after every placed one.
inline constexpr int64_t kFileOrderNoPosition = kFileOrderPositionMask;
inline constexpr uint32_t kFileOrderSerialMask = (uint32_t{1} << 28) - 1;

// The key of a store writing next at `position` of `stream` (0 or less: nothing placed yet;
// null stream: serial 0). Positions beyond 35 bits keep their low bits.
int64_t FileOrderKey(const Common::TPFileStream* stream, int64_t position);

}  // namespace HDB
