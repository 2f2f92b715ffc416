#pragma once
// A long-time mean frame forced to move: a three-file database whose long-time mean file another
// writer left with a frame that fills its place, so that a second writer session moves it (a
// relocation whose old place is released only behind the next flush), and the means read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

#include "support/CrashWriterSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/KilledWriterSupport.h"
#include "support/Oracle.h"

namespace MeanMove {

using namespace KilledWriterTest;

constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kLongMeanInterval = 15 * kSecond;  // of kLongMeanCode
constexpr int64_t kMovingChannel = 1;
constexpr int64_t kFirstSession = 50'000;     // values (50 s), closed after one flush
constexpr int64_t kSecondSession = 250'000;   // the stream index the second session ends before
// The moving channel's container in the long-time mean file another writer left: from the
// stream's start, 20 intervals; frame 0 full with four records, frame 1 with four records of
// random content that fill its place. The first mean at 120 s is a record of a new interval:
// frame 1 no longer fits even packed and moves, after the second session's first flush.
constexpr int64_t kForeignBegin = CrashStream::kStart;
constexpr int64_t kForeignFrame0 = 736;
constexpr int64_t kForeignFrame1 = 1056;

inline std::string ForeignMeanFile() {
  const int64_t end = kForeignBegin + 20 * kLongMeanInterval - 1;
  std::ostringstream description;
  description << "dir position 352 class 0 number 0 next 0 capacity 8\n";
  for (const auto& [position, number] : {std::pair{kForeignFrame0, 0}, std::pair{kForeignFrame1, 1}}) {
    description << "entry channel " << kMovingChannel << " begin " << kForeignBegin << " end " << end << " position "
                << position << " number " << number << "\n";
  }
  description << "meanframe position " << kForeignFrame0 << " channel " << kMovingChannel
              << " number 0 code " << static_cast<int>(kLongMeanCode) << " capacity 4\n";
  for (int k = 0; k < 4; ++k) {
    description << "record time " << kForeignBegin + k * kLongMeanInterval + 10 * kSecond << " count 1 min " << k
                << " max " << k << " last " << k << "\n";
  }
  description << "meanframe position " << kForeignFrame1 << " channel " << kMovingChannel << " number 1 code "
              << static_cast<int>(kLongMeanCode) << " capacity 8 max tight\n"
              << "random 4 start " << kForeignBegin + 4 * kLongMeanInterval << " seed 3\n";
  return description.str();
}

inline size_t MovingFramePlaces(const std::string& path) {
  return CrashWriter::MeanFramePlaces(DataFileTest::ReadFile(path), kMovingChannel, 1).size();
}

// The long-time means of a writer's database, opened read-only.
inline MeanTexts ReadOnlyMeans(const std::string& folder) {
  MeanTexts means;
  ReopenedDataBase db(Layout::ThreeFile, folder, true);
  db.Open();
  EXPECT_NE(db.State.load(), HDB::dsFatalError);
  bool loaded = false;
  EXPECT_TRUE(LoadMeanPart(db, loaded, &means));
  EXPECT_TRUE(loaded) << folder;
  return means;
}

// Expects every long-time mean of an interval that the last completed flush covered equal to
// the mean read from a run closed after as many flushes.
inline void ExpectCoveredMeans(const MeanTexts& closed, const MeanTexts& read, int64_t covered) {
  const int64_t coveredEnd = CrashStream::TimeOf(covered, kShape);
  int compared = 0;
  for (const auto& [key, text] : closed) {
    if (key.second + kLongMeanInterval > coveredEnd) continue;
    ++compared;
    const auto found = read.find(key);
    if (found == read.end()) {
      ADD_FAILURE() << "no mean of channel " << key.first << " at " << key.second;
      continue;
    }
    EXPECT_EQ(found->second, text);
  }
  // Channel 1 from the start and channel 2 from 50 s on, up to 100 s at least.
  EXPECT_GE(compared, 6);
}

// Makes the start in the folder `start`: a first session closed after one flush, its long-time
// mean file replaced by the foreign one; the mean file's name, empty when that failed.
inline std::string MakeStart(const std::string& start, uint64_t seed) {
  std::filesystem::create_directories(start);
  SPPlan made;
  made.at = 0;
  made.closeAfter = 1;
  made.values = kFirstSession;
  const SPReports first = RunWriter(Layout::ThreeFile, start + "/line1", seed, made);
  EXPECT_TRUE(first.failure.empty() && first.closed) << first.failure;
  std::string meanName;
  for (const std::string& name : DataFileTest::FolderNames(start)) {
    if (name.ends_with(".hdl")) meanName = name;
  }
  if (meanName.empty()) return meanName;
  std::filesystem::remove(start + "/" + meanName);
  const TestSupport::OracleResult foreign =
      TestSupport::RunOracle("meanframes.py", {"file", start + "/" + meanName}, ForeignMeanFile());
  EXPECT_EQ(foreign.exitCode, 0) << foreign.output;
  EXPECT_EQ(MovingFramePlaces(start + "/" + meanName), 1u);
  return foreign.exitCode == 0 ? meanName : std::string();
}

}  // namespace MeanMove
