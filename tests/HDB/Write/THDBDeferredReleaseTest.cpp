// A moved frame's old place is released only behind the next flush. A second writer session on
// a three-file database whose long-time mean file holds a frame that fills its place moves that
// frame; the run is recorded. Power-cut images at seeded calls from the move up to the release of
// the old place, and at least up to the next flush's report (folder entries included), are
// reopened read-only and read-write: the mean file loads, every long-time mean of an interval
// the last completed flush covered equals that of a run closed after as many flushes, and every
// acknowledged value reads back equal, none twice; damage only where the image tore pages of a
// frame rewritten in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/DataFileTestSupport.h"
#include "support/FaultCaseSupport.h"
#include "support/FileRecordSupport.h"
#include "support/KilledWriterSupport.h"
#include "support/MeanMoveSupport.h"
#include "support/PowerCutSupport.h"
#include "support/TempDir.h"

namespace {

using namespace KilledWriterTest;
using namespace MeanMove;
using TestSupport::RecordedCall;

// Ordinals of the record lines are moved behind those of the calls that stand for the start.
constexpr size_t kStartLines = 1000;

// The calls that made the start's files, as if recorded, synced, in `folder`; then the record's
// calls behind them.
std::vector<RecordedCall> WithStart(const std::string& start, const std::string& folder,
                                    std::vector<RecordedCall> recorded) {
  std::vector<RecordedCall> calls;
  size_t line = 0;
  const auto add = [&](const std::string& operation, const std::string& path, const std::string& bytes) {
    RecordedCall call;
    call.number = ++line;
    call.operation = operation;
    call.offset = 0;
    call.path = path;
    call.bytes = bytes;
    call.result = operation == "write" ? static_cast<int64_t>(bytes.size()) : 1;
    call.begun = ++line;
    call.ended = ++line;
    calls.push_back(call);
  };
  for (const std::string& name : DataFileTest::FolderNames(start)) {
    const std::string path = folder + "/" + name;
    add("create", path, "");
    add("write", path, DataFileTest::ReadFile(start + "/" + name));
    add("sync", path, "");
  }
  add("syncfolder", folder, "");
  EXPECT_LT(line, kStartLines);
  for (RecordedCall& call : recorded) {
    call.begun += kStartLines;
    if (call.ended != 0) call.ended += kStartLines;
    calls.push_back(std::move(call));
  }
  return calls;
}

// The calls after which frame 1 of the moving channel lies at two places (moved), and at one
// again (the old place released); calls.size() when that never came.
std::pair<size_t, size_t> MoveAndRelease(const std::vector<RecordedCall>& calls, const std::string& meanPath) {
  PowerCuts::SPReplay replay;
  size_t moved = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    replay.Apply(calls[i]);
    if (calls[i].operation != "write" || calls[i].path != meanPath) continue;
    const size_t places = CrashWriter::MeanFramePlaces(replay.Files().at(meanPath), kMovingChannel, 1).size();
    if (moved == calls.size() && places >= 2) moved = i;
    if (moved != calls.size() && places == 1) return {moved, i};
  }
  return {moved, calls.size()};
}

int FlushesBefore(const std::vector<RecordedCall>& calls, size_t cut) {
  int flushes = 0;
  for (size_t i = 0; i <= cut; ++i) flushes += calls[i].operation == "#" && calls[i].path.rfind("D ", 0) == 0;
  return flushes;
}

void WriteImage(const PowerCuts::SPImage& image, const std::string& from, const std::string& folder) {
  for (const auto& [path, bytes] : image.files) {
    ASSERT_EQ(path.rfind(from + "/", 0), 0u) << path;
    DataFileTest::WriteFile(folder + "/" + path.substr(from.size() + 1), bytes);
  }
}

// The long-time means of the folder's database, opened read-only; false when it ended fatal or
// the mean file did not load.
bool MeansOf(const std::string& folder, MeanTexts& means) {
  ReopenedDataBase db(Layout::ThreeFile, folder, true);
  db.Open();
  bool loaded = false;
  return db.State.load() != HDB::dsFatalError && LoadMeanPart(db, loaded, &means) && loaded;
}

// The database reopened read-write: every acknowledged value back; false when it reported damage.
bool ValuesBack(const std::string& folder, uint64_t seed, const SPReports& acknowledged) {
  ReopenedDataBase db(Layout::ThreeFile, folder);
  db.Open();
  SPReadBack back;
  back.reports = &acknowledged;
  bool loaded = false;
  if (db.State.load() == HDB::dsFatalError || !WalkParts(db, seed, back) || !LoadMeanPart(db, loaded)) return false;
  ExpectCovered(back, acknowledged, seed);
  EXPECT_EQ(db.Close().result, 0);
  return true;
}

void CutBetweenMoveAndRelease(uint64_t seed, int images) {
  TestSupport::TempDir dir;
  const std::string start = dir.Path("start");
  const std::string meanName = MakeStart(start, seed);
  ASSERT_FALSE(meanName.empty());
  const std::string written = dir.Path("written");
  std::filesystem::copy(start, written, std::filesystem::copy_options::recursive);
  SPPlan second;
  second.at = 0;
  second.first = kFirstSession;
  second.values = kSecondSession;
  second.faults = "record:" + dir.Path("record");
  const SPReports run = RunWriter(Layout::ThreeFile, written + "/line1", seed, second);
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  const std::vector<RecordedCall> calls = WithStart(start, written, TestSupport::ReadRecord(dir.Path("record")));
  const auto [moved, released] = MoveAndRelease(calls, written + "/" + meanName);
  ASSERT_LT(moved, calls.size()) << "frame 1 did not move";
  ASSERT_LT(released, calls.size()) << "its old place was never released";
  EXPECT_GT(released, moved + 1) << "its old place was released at once";
  // The calls a cut may follow: from the move up to the release, and at least up to the next
  // flush's report.
  size_t end = released;
  for (size_t i = moved; i < calls.size(); ++i) {
    if (calls[i].operation == "#" && calls[i].path.rfind("D ", 0) == 0) {
      end = std::max(end, i);
      break;
    }
  }
  std::vector<size_t> points;
  for (size_t i = moved; i < end; ++i) {
    if (calls[i].operation != "#") points.push_back(i);
  }
  std::mt19937_64 random(seed);
  std::map<int, MeanTexts> closedMeans;  // by the flushes before the close
  int intact = 0;
  int damaged = 0;
  for (int n = 0; n < images; ++n) {
    // The first cut right behind the move, the second at the last point.
    const size_t cut = n == 0 ? points.front() : n == 1 ? points.back() : points[random() % points.size()];
    const int flushes = FlushesBefore(calls, cut);
    SPReports acknowledged;
    acknowledged.covered = std::max(kFirstSession, PowerCuts::AcknowledgedBefore(calls, cut));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", image " + std::to_string(n) + ", cut behind call " +
                 std::to_string(calls[cut].number) + " (" + calls[cut].operation + " " +
                 std::to_string(calls[cut].offset) + " " + calls[cut].path + "), move " +
                 std::to_string(calls[moved].number) + ", release " + std::to_string(calls[released].number) +
                 ", flushes " + std::to_string(flushes) + ", acknowledged " + std::to_string(acknowledged.covered));
    ASSERT_GE(flushes, 1) << "the move came before the session's first flush";
    if (!closedMeans.contains(flushes)) {
      const std::string closedFolder = dir.Path("closed" + std::to_string(flushes));
      std::filesystem::copy(start, closedFolder, std::filesystem::copy_options::recursive);
      SPPlan closing = second;
      closing.faults.clear();
      closing.closeAfter = flushes;
      const SPReports closed = RunWriter(Layout::ThreeFile, closedFolder + "/line1", seed, closing);
      ASSERT_TRUE(closed.failure.empty() && closed.closed) << closed.failure;
      ASSERT_TRUE(MeansOf(closedFolder, closedMeans[flushes]));
    }
    const PowerCuts::SPImage image = PowerCuts::PowerCutImage(calls, cut, random, true);
    TestSupport::TempDir cutDir;
    WriteImage(image, written, cutDir.Root());
    SCOPED_TRACE("image:" + image.Describe());
    MeanTexts means;
    const bool whole = MeansOf(cutDir.Root(), means) && ValuesBack(cutDir.Root(), seed, acknowledged);
    if (!whole) {
      EXPECT_TRUE(image.torn) << "damage where the image tore no frame rewritten in place";
      ++damaged;
      continue;
    }
    ExpectCoveredMeans(closedMeans[flushes], means, acknowledged.covered);
    ++intact;
  }
  std::printf("deferred release, seed %llu: move behind call %llu, release behind call %llu, %zu calls between; %d "
              "images intact, %d with reported damage of a torn frame; silent losses fail the test\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(calls[moved].number),
              static_cast<unsigned long long>(calls[released].number), points.size(), intact, damaged);
}

TEST(DeferredRelease, PowerCutsBetweenAMoveAndTheReleaseKeepEveryAcknowledgedMean) {
  CutBetweenMoveAndRelease(FaultCase::FaultSeed(4711), 6 * FaultCase::FaultScale());
}

TEST(DeferredReleaseSlow, PowerCutsBetweenAMoveAndTheReleaseKeepEveryAcknowledgedMean) {
  CutBetweenMoveAndRelease(FaultCase::FaultSeed(4712), FaultCase::CampaignRuns(30, 6));
}

}  // namespace
