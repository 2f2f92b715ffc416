// A writer killed mid-write: a child process stores a seeded stream into a new single-file part
// with a flush behind every 20,000 values and reports each flush; the test kills it a seeded
// while after a report (in the first runs right when it asks for a flush) and reopens the part:
// no fatal error, "NotCleanClosed" exactly when the file says it was not closed cleanly, every
// value a completed flush covered back and equal, every further one read back one that was
// stored, none twice, the file as the checker allows a killed writer's, and the part takes
// values again and closes cleanly. A frame torn by an in-place rewrite is detected by its CRC
// instead and counted, as are the runs whose flag says clean while later values read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/CampaignSize.h"
#include "support/CrashStreamSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using namespace DataFileTest;

constexpr int kRuns = 30;
constexpr int kFlushKillRuns = 10;
constexpr int kMaxKillDelayMs = 500;
constexpr int kReportDescriptor = 3;
constexpr int64_t kGroup = 0x6001;

// What the writer reported before it was killed: the values the last completed flush covered.
struct Reports {
  int64_t covered = 0;
  bool ended = false;  // the writer ended by itself
};

// Starts the writer, reads its reports and kills it: right after its `count`-th flush request,
// or `delayMs` after its `count`-th completed flush.
Reports RunWriter(const std::string& base, uint64_t seed, bool atFlush, int count, int delayMs) {
  Reports reports;
  int pipeEnds[2];
  EXPECT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], kReportDescriptor);
  const std::string program = MORVANE_PART_CRASH_WRITER;
  const std::string seedText = std::to_string(seed);
  const std::string descriptorText = std::to_string(kReportDescriptor);
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(base.c_str()),
                        const_cast<char*>(seedText.c_str()), const_cast<char*>(descriptorText.c_str()), nullptr};
  pid_t child = 0;
  EXPECT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  std::string pending;
  int seen = 0;
  char buffer[256];
  for (bool killed = false; !killed;) {
    const ssize_t read = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (read <= 0) {
      reports.ended = true;
      break;
    }
    pending.append(buffer, static_cast<size_t>(read));
    for (size_t end = pending.find('\n'); end != std::string::npos && !killed; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const bool flushDone = line[0] == 'D';
      if (flushDone) reports.covered = std::stoll(line.substr(2));
      if (flushDone == atFlush || ++seen < count) continue;
      if (!atFlush) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(child, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(pipeEnds[0]);
  return reports;
}

// Counts of the runs.
struct Tally {
  int torn = 0;            // a torn frame detected instead of values read back
  int unclean = 0;         // byte 226 read 0
  int cleanWithLater = 0;  // byte 226 read 1 while values behind the last report read back
  int laterValues = 0;     // runs that read back values behind the last report
};

bool ReportsReadDamage(const TestSupport::RecordingLog& log) {
  return CountLogged(log, "Error while reading from file") + CountLogged(log, "Error while decoding from file") > 0;
}

// Reopens the killed writer's part and checks it; false when a torn frame was found: by the
// part when it reads the frame (a fatal error, no value taken from it), else by the checker
// alone (a frame the kill cut short that nothing names yet).
bool CheckReopened(const std::string& base, uint64_t seed, const Reports& reports, Tally& tally) {
  const std::string path = base + ".hds";
  const int flag = CleanlyClosedByte(path);
  int64_t growthStep = 0;
  {
    Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
    growthStep = stream.GrowthStep();
  }
  const std::vector<std::string> checked =
      FrameTest::CheckFile(path, {"--crash", std::to_string(growthStep), "--mean-code", "2"});
  const bool torn = checked.empty() || checked.back() != "ok";
  if (torn) {
    EXPECT_NE(checked.back().find("CRC"), std::string::npos) << checked.back();
  }
  TestSupport::ScopedRecordingLog log;
  PartDataBase db;
  std::unique_ptr<TPDataFile> part = NewPart(db, base, CrashStream::kMeanCode);
  const Outcome opened = Open(db, *part);
  if (db.State.load() == HDB::dsFatalError) {
    EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a fatal error without a torn frame";
    return false;
  }
  EXPECT_EQ(opened.result, 0);
  EXPECT_EQ(CountLogged(log, "was not properly closed"), flag == 0 ? 1u : 0u) << "byte 226: " << flag;
  tally.unclean += flag == 0;
  ValueContainerTest::AddReadGroup(
      db, kGroup, {1, 2, 3, 4, 5, 6, 7, 8},
      {.begin = CrashStream::kStart, .end = TPUTCTime::MaxTime().count, .typeMask = ~int64_t{0}, .fullCount = 1 << 30});
  RunChain(db, [&] { return part->ReadValues(0, kGroup); });
  if (db.State.load() == HDB::dsFatalError) {
    EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a fatal error without a torn frame";
    return false;
  }
  // A frame the kill cut short that nothing names yet is never read: the values are whole.
  std::set<int64_t> seen;
  int64_t latest = CrashStream::kStart;
  for (TPValue* value : ValueContainerTest::Drain(db, kGroup)) {
    const int64_t k = CrashStream::IndexOf(value->channelId, value->timeNs);
    EXPECT_GE(k, 0) << value->GetDebugText();
    EXPECT_TRUE(seen.insert(k).second) << "read twice: " << k;
    TPValue* stored = CrashStream::Make(seed, k);
    EXPECT_TRUE(TPValue::IsEqual(value, stored))
        << k << ": " << value->GetDebugText() << " / " << stored->GetDebugText();
    TPValue::Release(stored);
    latest = std::max(latest, value->timeNs);
    TPValue::Release(value);
  }
  int64_t missing = 0;
  for (int64_t k = 0; k < reports.covered; ++k) missing += seen.count(k) == 0;
  EXPECT_EQ(missing, 0) << "of " << reports.covered << " covered values";
  const bool later = !seen.empty() && *seen.rbegin() >= reports.covered;
  tally.laterValues += later;
  tally.cleanWithLater += later && flag == 1;
  // The part takes values again, and a close leaves it marked clean.
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(part->AddValue(Float(1, latest + i * kSecond, 1.0f)));
  EXPECT_EQ(Close(db, *part).result, 0);
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  if (!torn) FrameTest::ExpectGoodHdbFile(path, {"--crash", std::to_string(growthStep), "--mean-code", "2"});
  return !torn;
}

TEST(DataFileCrashSlow, AKilledWriterLosesNothingAFlushCovered) {
  std::mt19937 random(20240601);
  Tally tally;
  // Bounded: a third of the runs again killed at a flush, the others after a delay.
  const int runs = TestSupport::CampaignCount(kRuns, kRuns / 5);
  const int flushKillRuns = runs * kFlushKillRuns / kRuns;
  for (int run = 0; run < runs; ++run) {
    TestSupport::TempDir dir;
    const std::string base = dir.Path("crash");
    const uint64_t seed = 7000 + static_cast<uint64_t>(run);
    const bool atFlush = run < flushKillRuns;
    const int count = 1 + static_cast<int>(random() % 3);
    const int delayMs = static_cast<int>(random() % (kMaxKillDelayMs + 1));
    const Reports reports = RunWriter(base, seed, atFlush, count, delayMs);
    ASSERT_FALSE(reports.ended) << "run " << run << ": the writer ended before it was killed";
    SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed) + ", covered " +
                 std::to_string(reports.covered));
    if (!CheckReopened(base, seed, reports, tally)) ++tally.torn;
  }
  std::printf(
      "runs %d: torn frames detected %d, not cleanly closed %d, values behind the last report %d "
      "(of them marked clean %d)\n",
      runs, tally.torn, tally.unclean, tally.laterValues, tally.cleanWithLater);
}

}  // namespace
