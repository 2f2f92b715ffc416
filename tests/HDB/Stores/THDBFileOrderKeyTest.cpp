// The file-order key of the stores: the stream's serial above the position, and the place of a
// store with nothing placed yet.
#include "HDB/Stores/THDBFileOrderKey.h"

#include <gtest/gtest.h>

#include "Common/Streams/TPFileStream.h"
#include "support/TempDir.h"

namespace {

using HDB::FileOrderKey;
using HDB::kFileOrderNoPosition;

TEST(FileOrderKey, SerialAbovePositionAndNoPositionLast) {
  TestSupport::TempDir dir;
  Common::TPFileStream first(dir.Path("a.hds"), {});
  Common::TPFileStream second(dir.Path("b.hds"), {});
  EXPECT_GT(second.Serial(), first.Serial());
  const int64_t serial = first.Serial() & HDB::kFileOrderSerialMask;
  const struct {
    const char* name;
    const Common::TPFileStream* stream;
    int64_t position;
    int64_t key;
  } cases[] = {
      {"no stream, nothing placed", nullptr, 0, 0x7FFFFFFFF},
      {"placed", &first, 352, (serial << 35) | 352},
      {"nothing placed: all ones below the serial", &first, 0, (serial << 35) | 0x7FFFFFFFF},
      {"negative position counts as none", &first, -16, (serial << 35) | kFileOrderNoPosition},
      {"position past 35 bits keeps its low bits", &first, (int64_t{1} << 35) + 48, (serial << 35) | 48},
  };
  for (const auto& key : cases) {
    SCOPED_TRACE(key.name);
    EXPECT_EQ(FileOrderKey(key.stream, key.position), key.key);
  }
  // One file's stores in position order, the unplaced last; every key of the second file after.
  EXPECT_LT(FileOrderKey(&first, 352), FileOrderKey(&first, 8544));
  EXPECT_LT(FileOrderKey(&first, 8544), FileOrderKey(&first, 0));
  EXPECT_LT(FileOrderKey(&first, 0), FileOrderKey(&second, 32));
}

}  // namespace
