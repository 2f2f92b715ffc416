// A multi-part database whose own threads run: its IO and unpack workers write and decode the
// directory frames and part files while the database thread creates parts by time, stores into
// them, looks parts up for reading and flushes; the database the close leaves passes the checker.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/FileDirTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace FileDirTest;
using EngineTest::RunAndWait;
using EngineTest::RunOnDataBaseThread;

constexpr int kDays = 20;
constexpr int kValuesPerDay = 50;

TEST(FileDirThreads, PartsMadeStoredAndReadWithRunningWorkers) {
  TestSupport::TempDir dir;
  EngineTest::Running<> running;
  std::unique_ptr<TPFileDirFile> file;
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
    running.db.SetMultiPart(true);
    file = std::make_unique<TPFileDirFile>(&running.db, dir.Path("line1"), false);
  }));
  ASSERT_EQ(RunAndWait(running.db, [&] { return file->Open(0); }), 0);
  int stored = 0;
  for (int day = 0; day < kDays; ++day) {
    const int64_t first = kJuly21 + day * kDayNs;
    // The day's part is made and opened by the workers first; then it takes the values.
    ASSERT_EQ(RunAndWait(running.db,
                         [&] {
                           TPDataFile* part = nullptr;
                           file->GetWritePart(&first, &part);
                           return part ? part->GetOpenTicket() : -1;
                         }),
              0);
    ASSERT_EQ(RunAndWait(running.db,
                         [&] {
                           for (int i = 0; i < kValuesPerDay; ++i) {
                             const int64_t time = first + i * kMinuteNs;
                             TPDataFile* part = nullptr;
                             file->GetWritePart(&time, &part);
                             if (!part) continue;
                             Client::TPValue* value = ValueContainerTest::Float(1, time, static_cast<float>(i));
                             if (part->AddValue(value)) {
                               ++stored;
                             } else {
                               Client::TPValue::Release(value);
                             }
                           }
                           return day % 5 == 4 ? file->Flush(0) : 0;
                         }),
              0);
  }
  EXPECT_EQ(stored, kDays * kValuesPerDay);
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] {
    EXPECT_EQ(file->DataParts().Entries.size(), static_cast<size_t>(kDays));
    const int64_t time = kJuly21 + 3 * kDayNs;
    TPDataFile* part = nullptr;
    file->GetReadPart(0, &time, &time, &time, &part);
    EXPECT_NE(part, nullptr);
  }));
  EXPECT_EQ(RunAndWait(running.db, [&] { return file->Close(0, false); }), 0);
  ASSERT_TRUE(RunOnDataBaseThread(running.db, [&] { file.reset(); }));
  ExpectGoodDatabase(dir.Path("line1.hdd"));
}

}  // namespace
