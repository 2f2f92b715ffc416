#pragma once
// Reading of LZO1X-packed blocks of older database files (this program never
// writes them). A block: the uint32 length of the unpacked data, then LZO1X
// data without a header of its own. Stateless; any thread.
#include <cstdint>

#include "Common/Streams/TPMemoryStream.h"

namespace Common {

// Unpacks the block of `blockSize` bytes at `offset` of `source` into `target`,
// which afterwards holds exactly the unpacked data; false leaves it empty. The
// checks of UnpackSection (ZipStream.h) apply.
bool ReadLzoBlock(const TPMemoryStream& source, TPMemoryStream& target, int64_t offset, int64_t blockSize);

}  // namespace Common
