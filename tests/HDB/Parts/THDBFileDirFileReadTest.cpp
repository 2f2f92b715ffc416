// Reading values across the parts of a multi-part database: a walk that asks for the part of a
// time, reads its values and goes on at its end + 1 ns reads every stored value once, in time
// order, also from before the first part, over a day without a part, over a part whose files are
// gone, over one-file parts with gaps between them and over hundreds of parts that the directory
// lists in several frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "HDB/Parts/THDBFileDirFrame.h"
#include "support/FileDirTestSupport.h"

namespace {

using namespace FileDirTest;

// One walk: its range, the parts it reads from and why.
struct WalkCase {
  const char* what;
  int64_t from;
  int64_t to;
  std::vector<int64_t> partBegins;
};

// The stored values inside [from, to] and outside the parts `gone`, in time order, channel by
// channel at equal times.
std::vector<SPWalkedValue> Expected(std::vector<SPWalkedValue> stored, int64_t from, int64_t to,
                                    const std::vector<std::pair<int64_t, int64_t>>& gone = {}) {
  std::erase_if(stored, [&](const SPWalkedValue& value) {
    const bool inGone = std::any_of(gone.begin(), gone.end(), [&](const auto& part) {
      return part.first <= value.time && value.time <= part.second;
    });
    return value.time < from || value.time > to || inGone;
  });
  std::stable_sort(stored.begin(), stored.end(), [](const SPWalkedValue& a, const SPWalkedValue& b) {
    return a.time != b.time ? a.time < b.time : a.channel < b.channel;
  });
  return stored;
}

// The values of one walk sorted as Expected sorts (a part hands its channels over one by one).
std::vector<SPWalkedValue> InTimeOrder(std::vector<SPWalkedValue> values) {
  return Expected(std::move(values), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

// Stores the values, each through the part of its time, and closes the database.
void StoreAll(const DirKind& kind, const std::string& folder, const std::vector<SPWalkedValue>& values,
              bool smallRollOver = false) {
  DirDataBase db(kind, folder);
  ASSERT_EQ(db.Open().result, 0);
  if (smallRollOver) db.file->SetPartSizes(1, int64_t{1} << 40, TPFileDirFile::kDefaultTotalSizeLimit);
  for (const SPWalkedValue& value : values) ASSERT_TRUE(db.Store(value.channel, value.time, value.number));
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(db.name + ".hdd");
}

// Walks each case over the reopened database: the parts read and every value of the range once.
void ExpectWalks(const DirKind& kind, const std::string& folder, const std::vector<SPWalkedValue>& stored,
                 const std::vector<WalkCase>& cases, const std::vector<std::pair<int64_t, int64_t>>& gone = {}) {
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    DirDataBase db(kind, folder);
    ASSERT_EQ(db.Open().result, 0);
    const SPPartWalk walk = ReadAcrossParts(db, {1, 2}, c.from, c.to);
    EXPECT_EQ(walk.partBegins, c.partBegins);
    EXPECT_EQ(InTimeOrder(walk.values), Expected(stored, c.from, c.to, gone));
    // Each channel's values come in strictly rising time: parts in time order, none read twice.
    for (const int64_t channel : {1, 2}) {
      int64_t last = std::numeric_limits<int64_t>::min();
      for (const SPWalkedValue& value : walk.values) {
        if (value.channel != channel) continue;
        EXPECT_GT(value.time, last) << "channel " << channel;
        last = value.time;
      }
    }
    ASSERT_EQ(db.Close().result, 0);
  }
}

// Three-file day parts on the first, third and fourth day (none on the second), with values at
// the parts' first and last nanoseconds and on both channels.
std::vector<SPWalkedValue> DayValues() {
  std::vector<SPWalkedValue> values;
  float number = 0;
  for (const int day : {0, 2, 3}) {
    const int64_t begin = kJuly21 + day * kDayNs;
    for (const int64_t offset : {int64_t{0}, Clock(6, 0, 0), Clock(12, 30, 15), kDayNs - 1}) {
      for (const int64_t channel : {1, 2}) values.push_back({channel, begin + offset, ++number});
    }
  }
  return values;
}

TEST(FileDirRead, WalkOverDayPartsReadsEveryValueOnce) {
  TestSupport::TempDir dir;
  const std::vector<SPWalkedValue> stored = DayValues();
  StoreAll({}, dir.Root(), stored);
  const int64_t day0 = kJuly21;
  const int64_t day1 = kJuly21 + kDayNs;
  const int64_t day2 = kJuly21 + 2 * kDayNs;
  const int64_t day3 = kJuly21 + 3 * kDayNs;
  const int64_t later = kJuly21 + 30 * kDayNs;
  ExpectWalks({}, dir.Root(), stored,
              {
                  {"from before the first part over the day without a part", day0 - 5 * kDayNs, later,
                   {day0, day2, day3}},
                  {"from inside the day without a part", day1 + Clock(5, 0, 0), later, {day2, day3}},
                  {"from the first part's last nanosecond", day1 - 1, later, {day0, day2, day3}},
                  {"ending inside the third part", day0 + Clock(6, 0, 0), day2 + Clock(12, 0, 0), {day0, day2}},
                  {"ending on the day without a part", day0, day1 + Clock(1, 0, 0), {day0}},
                  {"only before the first part", day0 - 5 * kDayNs, day0 - 1, {}},
                  {"only behind the last part", day3 + kDayNs, later, {}},
              });
}

// The walk skips a listed part whose files are gone and reads on behind it.
TEST(FileDirRead, WalkSkipsAPartWhoseFilesAreGone) {
  TestSupport::TempDir dir;
  const std::vector<SPWalkedValue> stored = DayValues();
  StoreAll({}, dir.Root(), stored);
  const int64_t day2 = kJuly21 + 2 * kDayNs;
  for (const char* extension : {".hdi", ".hdv", ".hdm"}) {
    std::filesystem::remove(dir.Path("line1.2011-07-23_00-00-00") + extension);
  }
  ExpectWalks({}, dir.Root(), stored,
              {
                  {"over the gone part", kJuly21 - kDayNs, kJuly21 + 30 * kDayNs, {kJuly21, day2 + kDayNs}},
                  {"from inside the gone part", day2 + Clock(1, 0, 0), kJuly21 + 30 * kDayNs, {day2 + kDayNs}},
              },
              {{day2, day2 + kDayNs - 1}});
}

// One-file parts of whole minutes with pauses between them (each value starts a part: the
// roll-over size is 1 byte).
TEST(FileDirRead, WalkOverOneFilePartsWithGaps) {
  TestSupport::TempDir dir;
  const int64_t base = kJuly21 + Clock(10, 0, 0);
  const std::vector<SPWalkedValue> stored = {
      {1, base + Clock(0, 0, 10), 1}, {2, base + Clock(0, 0, 50), 2}, {1, base + Clock(0, 2, 30), 3},
      {2, base + Clock(0, 2, 30), 4}, {1, base + Clock(0, 7, 0), 5},  {2, base + Clock(0, 7, 59), 6},
  };
  StoreAll({.singleFileParts = true}, dir.Root(), stored, true);
  ExpectWalks({.singleFileParts = true}, dir.Root(), stored,
              {
                  {"from before the first part", base - Clock(1, 0, 0), base + Clock(1, 0, 0),
                   {base, base + Clock(0, 2, 0), base + Clock(0, 7, 0)}},
                  {"from a pause", base + Clock(0, 4, 0), base + Clock(1, 0, 0), {base + Clock(0, 7, 0)}},
                  {"ending in a pause", base, base + Clock(0, 5, 0), {base, base + Clock(0, 2, 0)}},
              });
}

// One-second three-file parts, two full directory frames of them and a few more, with values at
// their first and last nanoseconds on both channels.
constexpr int kManyParts = 2 * HDB::TPFileDirFrame::kThreeFileCapacity + 12;
constexpr int64_t kManyPartsBase = kJuly21 + 600 * kMinuteNs;  // 10:00

std::vector<SPWalkedValue> ManyPartsValues() {
  std::vector<SPWalkedValue> values;
  float number = 0;
  for (int part = 0; part < kManyParts; ++part) {
    const int64_t begin = kManyPartsBase + part * kSecondNs;
    for (const int64_t offset : {int64_t{0}, kSecondNs - 1}) {
      for (const int64_t channel : {1, 2}) values.push_back({channel, begin + offset, ++number});
    }
  }
  return values;
}

// The parts are asked for as a storing pass asks for the parts of the values it parks behind
// their opens: all of them before any step runs, so that a directory frame fills while the one
// before still waits for its write and its link. The directory lists them in three frames, and
// the walks read every value once.
TEST(FileDirRead, WalkOverHundredsOfPartsListedBeforeTheirWrites) {
  TestSupport::TempDir dir;
  const std::vector<SPWalkedValue> stored = ManyPartsValues();
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    db.file->SetFileTimeRange(kSecondNs);
    ASSERT_EQ(db.file->GetPartRange(), kSecondNs);
    for (int part = 0; part < kManyParts; ++part) {
      int64_t time = kManyPartsBase + part * kSecondNs;
      TPDataFile* made = nullptr;
      db.file->GetWritePart(&time, &made);
      ASSERT_NE(made, nullptr) << part;
    }
    db.RunAll();
    for (const SPWalkedValue& value : stored) ASSERT_TRUE(db.Store(value.channel, value.time, value.number));
    ASSERT_EQ(db.Close().result, 0);
    ExpectGoodDatabase(db.name + ".hdd");
  }
  std::vector<int64_t> begins;
  for (int part = 0; part < kManyParts; ++part) begins.push_back(kManyPartsBase + part * kSecondNs);
  const int64_t secondFrame = begins[HDB::TPFileDirFrame::kThreeFileCapacity];
  const int64_t later = kManyPartsBase + kDayNs;
  ExpectWalks({}, dir.Root(), stored,
              {
                  {"over every part", kManyPartsBase - kMinuteNs, later, begins},
                  {"from inside the first part the second frame lists", secondFrame + kSecondNs / 2, later,
                   std::vector<int64_t>(begins.begin() + HDB::TPFileDirFrame::kThreeFileCapacity, begins.end())},
              });
}

}  // namespace
