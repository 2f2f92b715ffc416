// The ring-data range dialog's sizes: which files a range touches and the whole mebibytes shown.
#include "Morvane/RingRangeSelection.h"

#include <gtest/gtest.h>

namespace Morvane {
namespace {

constexpr int64_t kMiB = 1'048'576;

TPUTCTime At(int hour, int minute) { return TPUTCTime::FromParts(2020, 9, 14, hour, minute, 0, 0, 0, 0, true); }

// Three files of 1, 2 and 3.5 MiB: 10:00-11:00, 11:30-12:00, 12:00-13:00 UTC.
std::vector<TPRingFileSpan> ThreeFiles() {
  // The third size is 3,670,016 bytes in whole numbers, so the total of 6.5 MiB shows the
  // rounding. The times leave a gap from 11:00 to 11:30 and let two files meet at 12:00.
  return {{At(10, 0), At(11, 0), 1 * kMiB}, {At(11, 30), At(12, 0), 2 * kMiB}, {At(12, 0), At(13, 0), 7 * kMiB / 2}};
}

struct SizeRow {
  const char* name;
  TPUTCTime start;
  TPUTCTime end;
  const char* shown;
};

// A touched file counts with its full size, and both ends of the range are inclusive. A start at
// 11:00 sums 1 + 2 + 3.5 MiB and shows "6 MiB"; one nanosecond later the first file drops out, and
// 5.5 MiB shows as "5 MiB".
TEST(RingRangeSelection, TheFilesARangeTouchesInWholeMebibytes) {
  const SizeRow rows[] = {
      {"the whole range: 6.5 MiB rounded down", At(10, 0), At(13, 0), "6 MiB"},
      {"the start past the first file", At(11, 0).PlusNs(1), At(13, 0), "5 MiB"},
      {"the start equal to the first file's end still counts it", At(11, 0), At(13, 0), "6 MiB"},
      {"the end equal to the last file's start still counts it", At(10, 0), At(12, 0), "6 MiB"},
      {"the end before the last file", At(10, 0), At(12, 0).MinusNs(1), "3 MiB"},
      {"between two files", At(11, 10), At(11, 20), "0 MiB"},
      {"an end before the start", At(12, 30), At(10, 30), "0 MiB"},
      {"an invalid start", TPUTCTime{}, At(13, 0), "0 MiB"},
      {"an invalid end", At(10, 0), TPUTCTime{}, "0 MiB"},
  };
  for (const SizeRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(MebibyteText(RingRangeBytes(ThreeFiles(), row.start, row.end)), row.shown);
  }
}

TEST(RingRangeSelection, FilesWithoutValidTimesAndTheEmptyList) {
  std::vector<TPRingFileSpan> files = ThreeFiles();
  // One invalid end time takes the whole file out of the sum, though its start lies inside the
  // range.
  files[1].to = TPUTCTime{};
  EXPECT_EQ(RingRangeBytes(files, At(10, 0), At(13, 0)), 1 * kMiB + 7 * kMiB / 2);
  EXPECT_EQ(MebibyteText(RingRangeBytes({}, At(10, 0), At(13, 0))), "0 MiB");
  EXPECT_EQ(MebibyteText(kMiB - 1), "0 MiB");
  // 5000 MiB is 5,242,880,000 bytes, above the 4,294,967,296 that 32 bits can count.
  EXPECT_EQ(MebibyteText(int64_t{5000} * kMiB), "5000 MiB") << "beyond 32 bits";
}

}  // namespace
}  // namespace Morvane
