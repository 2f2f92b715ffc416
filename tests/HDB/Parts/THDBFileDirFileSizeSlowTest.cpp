// One-file parts at their real sizes: a part stretches while its file is below 32 MiB; from
// 32 MiB on a value behind its end starts the next part right behind it; the part still takes
// values of its own range up to 128 MiB and none from there on. (The checker reads the smaller
// databases of the other tests; on these 160 MiB it would take minutes.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FileDirTestSupport.h"

namespace {

using namespace FileDirTest;

constexpr size_t kTextBytes = 60'000;

// Stores texts one millisecond apart from `time` on, each four of a new channel and unloaded
// behind (so that the file grows in small steps and no container is loaded again), until the
// part of `time` holds `bytes` on disk; the time of the next text (`channel` moves on).
int64_t FillTo(DirDataBase& db, int64_t time, int64_t bytes, int64_t& channel) {
  const std::string text(kTextBytes, 'x');
  TPDataFile* part = db.WritePart(time);
  EXPECT_NE(part, nullptr);
  for (int stored = 1; part && part->GetValueStream()->Size() < bytes; ++stored, time += 1'000'000) {
    Client::TPValue* value = ValueContainerTest::Text(channel, time, text);
    const bool taken = part->AddValue(value);  // takes the reference when it stores
    EXPECT_TRUE(taken);
    if (!taken) Client::TPValue::Release(value);
    if (stored % 4 == 0) {
      EXPECT_EQ(RunChain(db, [&] { return part->Unload(0); }).result, 0);
      ++channel;
    }
  }
  EXPECT_EQ(RunChain(db, [&] { return part->Unload(0); }).result, 0);
  return time;
}

TEST(FileDirSizesSlow, OneFilePartsRollOverAt32AndFillAt128MiB) {
  TestSupport::TempDir dir;
  DirDataBase db({.singleFileParts = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const int64_t minute = kJuly21 + Clock(13, 45, 0);
  int64_t channel = 100;
  // Below 32 MiB a value of the next minute stretches the part.
  int64_t time = FillTo(db, minute, TPFileDirFile::kDefaultRollOverSize - (1 << 20), channel);
  ASSERT_TRUE(db.Store(2, minute + kMinuteNs + kSecondNs, 1));
  ASSERT_EQ(ListedData(*db.file).size(), 1u);
  EXPECT_EQ(ListedData(*db.file)[0].second, minute + 2 * kMinuteNs - 1);
  // From 32 MiB on the next minute's value starts a part right behind it.
  time = FillTo(db, time, TPFileDirFile::kDefaultRollOverSize, channel);
  ASSERT_TRUE(db.Store(2, minute + 2 * kMinuteNs + kSecondNs, 2));
  const auto listed = ListedData(*db.file);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], std::make_pair(minute + 2 * kMinuteNs, minute + 3 * kMinuteNs - 1));
  // Its own range still takes values up to 128 MiB, then none.
  FillTo(db, time, TPFileDirFile::kDefaultMaxPartSize, channel);
  EXPECT_EQ(db.WritePart(minute + kSecondNs), nullptr);
  EXPECT_NE(db.WritePart(minute + 2 * kMinuteNs + 2 * kSecondNs), nullptr);
  ASSERT_EQ(db.Close().result, 0);
}

}  // namespace
