// Write and data-sync failures injected through the file seam into a part's flush: a write that
// fails up to four times is retried and the flush succeeds with every value back; a fifth
// failure, or a failed data sync, is fatal, and nothing is written after it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <set>
#include <string>

#include "HDB/File/THDBFileFrame.h"
#include "Platform/FileFaultPlan.h"
#include "support/CrashStreamSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/FileRecordSupport.h"
#include "support/TempDir.h"

namespace {

using namespace DataFileTest;

constexpr int64_t kGroup = 0x6301;
constexpr int64_t kValues = 5000;
constexpr uint64_t kSeed = 2930;

void NoSleep(unsigned) {}

// The values of the part as read back, by stream index; false on a fatal error.
bool ReadBack(const std::string& base, std::set<int64_t>& seen) {
  PartDataBase db;
  std::unique_ptr<TPDataFile> part = NewPart(db, base, CrashStream::kMeanCode);
  Open(db, *part);
  if (db.State.load() == HDB::dsFatalError) return false;
  ValueContainerTest::AddReadGroup(
      db, kGroup, {1, 2, 3, 4, 5, 6, 7, 8},
      {.begin = CrashStream::kStart, .end = TPUTCTime::MaxTime().count, .typeMask = ~int64_t{0}, .fullCount = 1 << 30});
  RunChain(db, [&] { return part->ReadValues(0, kGroup); });
  for (TPValue* value : ValueContainerTest::Drain(db, kGroup)) {
    const int64_t k = CrashStream::IndexOf(value->channelId, value->timeNs);
    TPValue* stored = CrashStream::Make(kSeed, k);
    EXPECT_TRUE(TPValue::IsEqual(value, stored)) << k;
    EXPECT_TRUE(seen.insert(k).second) << "read twice: " << k;
    TPValue::Release(stored);
    TPValue::Release(value);
  }
  return db.State.load() != HDB::dsFatalError;
}

struct SPFaultCase {
  const char* rule;  // for the part's file, set once the part is open
  bool fatal;
};

class WriteFaults : public ::testing::TestWithParam<SPFaultCase> {};

TEST_P(WriteFaults, RetriedWritesLoseNothingAndLastingFailuresAreFatal) {
  const SPFaultCase& c = GetParam();
  TestSupport::TempDir dir;
  const std::string base = dir.Path("part");
  const std::string record = dir.Path("record");
  const HDB::TPRetrySleep saved = HDB::SetFrameRetrySleep(&NoSleep);
  TestSupport::ScopedRecordingLog log;
  {
    PartDataBase db;
    std::unique_ptr<TPDataFile> part = NewPart(db, base, CrashStream::kMeanCode);
    ASSERT_EQ(Open(db, *part).result, 0);
    for (int64_t k = 0; k < kValues; ++k) EXPECT_TRUE(part->AddValue(CrashStream::Make(kSeed, k)));
    Platform::TPFileFaultPlan plan;
    std::string problem;
    ASSERT_TRUE(plan.Parse(std::string(c.rule) + ";record:" + record, problem)) << problem;
    Platform::SetFileFaults(&plan);
    const Outcome flushed = Flush(db, *part);
    Platform::SetFileFaults(nullptr);
    EXPECT_GT(plan.Fired(0), 0);
    EXPECT_EQ(db.State.load() == HDB::dsFatalError, c.fatal);
    if (!c.fatal) {
      EXPECT_EQ(flushed.result, 0);
    } else {
      EXPECT_TRUE(!flushed.finished || flushed.result < 0) << "a fatal flush never reports success";
    }
    Close(db, *part);
  }
  HDB::SetFrameRetrySleep(saved);
  // Nothing changes a file once the failure that made the database fatal was met.
  if (c.fatal) {
    const auto after = TestSupport::ChangesAfterLastFailure(TestSupport::ReadRecord(record));
    EXPECT_TRUE(after.empty()) << TestSupport::CallLines(after);
  }
  if (!c.fatal) {
    std::set<int64_t> seen;
    ASSERT_TRUE(ReadBack(base, seen));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kValues));
    EXPECT_EQ(seen.empty() ? -1 : *seen.rbegin(), kValues - 1);
  }
}

// The first write of the flush fails 1-4 times (retried) or 5 times (fatal); a short write is
// retried alike; a failed data sync is fatal.
const SPFaultCase kCases[] = {{"write:.hds:at=1,times=1,fail=EIO", false},  {"write:.hds:at=1,times=4,fail=ENOSPC", false},
                              {"write:.hds:at=1,times=4,short=7", false},   {"write:.hds:at=1,times=5,fail=EDQUOT", true},
                              {"sync:.hds:at=1,fail=EIO", true}};

INSTANTIATE_TEST_SUITE_P(Cases, WriteFaults, ::testing::ValuesIn(kCases));

}  // namespace
