// Killed writers: a child process stores a seeded stream into a new database (multi-part of
// three-file or single-file parts through the directory file; single-file and multi-part
// through the database's Open, Flush and Close) and reports each completed flush; it is killed
// a seeded while after a report, right when it asks for a flush or the close, or by the file
// seam inside a file step (a part's files made, its header written, its directory entry
// written, a long-time mean file written). The database is reopened: no fatal error but where
// the kill tore an in-place rewrite of a frame (the checker and the reader name a CRC failure:
// counted and printed, never wrong data); "NotCleanClosed" exactly when byte 226 reads 0;
// every value the last reported flush covered read back equal, none twice (through the parts'
// readers, and on a read-only copy through a read group as the converter reads); the checker accepts
// the files; the long-time mean file loads; the database, the part whose creation was cut short
// included, takes new values, closes cleanly and gives them back. Full-disk rows: the writer's
// RLIMIT_FSIZE, or a small tmpfs where the test may mount one, stops it at its second flush,
// which reports 1; the database is checked alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/CrashStreamSupport.h"
#include "support/CrashWriterSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/FaultCaseSupport.h"
#include "support/FileDirTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/KilledWriterSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/MeanMoveSupport.h"
#include "support/ReadBackSupport.h"
#include "support/TempDir.h"

namespace {

using namespace KilledWriterTest;

// The plan of run `run` of a layout: kills by the seam inside file steps first (directory
// layouts), then at flush requests, at the close, and a seeded while after a completed flush.
SPPlan PlanOf(Layout layout, int run, std::mt19937& random) {
  SPPlan plan;
  plan.count = 1 + static_cast<int>(random() % 3);
  plan.delayMs = static_cast<int>(random() % 400);
  std::vector<std::string> seams;
  if (layout == Layout::ThreeFile) {
    // The third part's files made, its header written, then around its entry in the directory
    // file (the 14th or 15th write of it, as the flushes' header writes fall), then a long-time
    // mean file's frames.
    seams = {"create:1:" + PartName(2) + ".hdm", "write:2:" + PartName(2) + ".hdi", "write:14:line1.hdd",
             "write:15:line1.hdd", "write:" + std::to_string(2 + random() % 12) + ":.hdl"};
  } else if (layout == Layout::SingleFile) {
    // A later part's file made, the first part's header written, the directory file, a
    // long-time mean file.
    seams = {"create:" + std::to_string(2 + random() % 2) + ":.hdp", "write:2:.hdp",
             "write:" + std::to_string(4 + random() % 12) + ":line1.hdd",
             "write:" + std::to_string(2 + random() % 12) + ":.hdl"};
  }
  const int seamRuns = static_cast<int>(seams.size());
  if (run < seamRuns) {
    plan.killAfter = seams[static_cast<size_t>(run)];
    plan.values = 20 * 50'000;
  } else if (run < seamRuns + 4) {
    plan.at = 'F';
    plan.delayMs = static_cast<int>(random() % 3);
  } else if (run < seamRuns + 7) {
    plan.at = 'C';
    plan.closeAfter = plan.count;
    plan.count = 1;
    plan.delayMs = static_cast<int>(random() % 20);
  }
  return plan;
}

// Runs the writer under `plan` into the folder (run `what`) until it is killed, and checks the
// database it leaves; counted in `tally`.
void KillOnceAndCheck(Layout layout, const std::string& folder, const SPStream& stream, const SPPlan& plan,
                      const std::string& what, SPTally& tally) {
  const std::string base = folder + "/line1";
  const SPReports reports = RunWriter(layout, base, stream, plan);
  SCOPED_TRACE(std::string(LayoutName(layout)) + " " + what + ", seed " + std::to_string(stream.seed) + ", kill " +
               (plan.killAfter.empty() ? std::string(1, plan.at) : plan.killAfter) + ", covered " +
               std::to_string(reports.covered));
  ASSERT_TRUE(reports.failure.empty()) << reports.failure;
  ASSERT_TRUE(reports.killed || (plan.at == 'C' && reports.closed)) << "the writer ended before it was killed";
  ++tally.runs;
  const bool whole = MultiPart(layout) ? CheckDirectory(layout, folder, stream, reports, tally)
                                       : CheckSingleFile(base, stream, reports, tally);
  tally.torn += !whole;
}

// Runs [first, end) of the layout's seeded series of killed writers, each checked; prints the
// counts.
void KillAndCheck(Layout layout, int first, int end, uint32_t seedBase) {
  std::mt19937 random(seedBase);
  SPTally tally;
  for (int run = 0; run < end; ++run) {
    const SPPlan plan = PlanOf(layout, run, random);
    if (run < first) continue;
    TestSupport::TempDir dir;
    KillOnceAndCheck(layout, dir.Root(), seedBase + static_cast<uint64_t>(run), plan, "run " + std::to_string(run),
                     tally);
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::printf("%s runs %d-%d: torn frames detected (CRC) %d, not cleanly closed %d, values behind the last report %d, "
              "long-time mean files loaded %d, with a listed part that gave no value %d, read-only copies "
              "refused %d, short channel lists of the last time %d\n",
              LayoutName(layout), first, end - 1, tally.torn, tally.unclean, tally.laterValues, tally.meanFilesLoaded,
              tally.emptyParts, tally.readOnlyRefused, tally.shortLastPart);
}

// --- A mean frame's move in a long-time mean file.

using namespace MeanMove;

// A second writer session on a three-file database whose long-time mean file another writer
// left (above). A run without a kill tells the writes of the .hdl after which frame 1 lies at
// two places (it moved) and at one again (its old place released by the next flush); like runs
// are killed right behind the writes `killsOf` names. Each killed writer's database, reopened
// read-only and then writable (CheckDirectory): no fatal error, the .hdl loads with the frame
// still at its old place, every long-time mean of an interval the last completed flush covered
// equal to that of a run closed after as many flushes, every covered value back, the checker
// accepts the files.
void KillAroundAMeanFrameMove(uint64_t seed, const std::function<std::set<int64_t>(const SPReports&)>& killsOf) {
  TestSupport::TempDir dir;
  const std::string start = dir.Path("start");
  const std::string meanName = MakeStart(start, seed);
  ASSERT_FALSE(meanName.empty());
  const auto copyOfStart = [&](const std::string& name) {
    const std::string folder = dir.Path(name);
    std::filesystem::copy(start, folder, std::filesystem::copy_options::recursive);
    return folder;
  };

  SPPlan second;
  second.at = 0;
  second.first = kFirstSession;
  second.values = kSecondSession;
  second.movingChannel = kMovingChannel;
  const SPReports probe = RunWriter(Layout::ThreeFile, copyOfStart("probe") + "/line1", seed, second);
  ASSERT_TRUE(probe.failure.empty()) << probe.failure;
  ASSERT_GT(probe.moveWrite, 0) << "frame 1 did not move";
  ASSERT_GT(probe.releaseWrite, probe.moveWrite + 1) << "its old place was released at once";
  ASSERT_GE(probe.flushesBeforeMove, 1);

  std::map<int, MeanTexts> closedMeans;  // by the flushes before the close
  for (const int64_t write : killsOf(probe)) {
    SPPlan killing = second;
    killing.killAfter = "write:" + std::to_string(write) + ":.hdl";
    const std::string killedFolder = copyOfStart("killed" + std::to_string(write));
    const SPReports reports = RunWriter(Layout::ThreeFile, killedFolder + "/line1", seed, killing);
    SCOPED_TRACE("kill " + killing.killAfter + " (move " + std::to_string(probe.moveWrite) + ", release " +
                 std::to_string(probe.releaseWrite) + "), covered " + std::to_string(reports.covered));
    ASSERT_TRUE(reports.failure.empty()) << reports.failure;
    ASSERT_TRUE(reports.killed);
    EXPECT_GE(reports.flushes, probe.flushesBeforeMove);
    // The moved frame written; its old place, which the directory may still name, kept.
    EXPECT_EQ(MovingFramePlaces(killedFolder + "/" + meanName), 2u);
    if (!closedMeans.contains(reports.flushes)) {
      SPPlan closing = second;
      closing.closeAfter = reports.flushes;
      const std::string closedFolder = copyOfStart("closed" + std::to_string(reports.flushes));
      const SPReports closed = RunWriter(Layout::ThreeFile, closedFolder + "/line1", seed, closing);
      ASSERT_TRUE(closed.failure.empty() && closed.closed) << closed.failure;
      EXPECT_EQ(closed.covered, reports.covered);
      closedMeans[reports.flushes] = ReadOnlyMeans(closedFolder);
    }
    ExpectCoveredMeans(closedMeans[reports.flushes], ReadOnlyMeans(killedFolder), reports.covered);
    SPTally tally;
    EXPECT_TRUE(CheckDirectory(Layout::ThreeFile, killedFolder, seed, reports, tally)) << "a torn frame";
    EXPECT_EQ(tally.meanFilesLoaded, 1);
  }
}

// Killed right behind the move, and behind the write after it (where freeing the old place at
// once would leave a free-space frame under the directory's entry).
TEST(KilledWriterMeanMove, LongTimeMeanFileLoadsAfterAKillBehindTheMove) {
  KillAroundAMeanFrameMove(4711, [](const SPReports& probe) {
    return std::set<int64_t>{probe.moveWrite, probe.moveWrite + 1};
  });
}

// Killed half-way to the release and behind the last write before it.
TEST(KilledWriterMeanMoveSlow, LongTimeMeanFileLoadsAfterAKillBeforeTheRelease) {
  KillAroundAMeanFrameMove(4711, [](const SPReports& probe) {
    return std::set<int64_t>{(probe.moveWrite + probe.releaseWrite) / 2, probe.releaseWrite - 1};
  });
}

// Killed behind seeded writes between the move and the release (3 at full size, else 1; times
// HDB_FAULT_SCALE).
TEST(KilledWriterMeanMoveSlow, LongTimeMeanFileLoadsAfterSeededKillsBeforeTheRelease) {
  const uint64_t seed = FaultCase::FaultSeed(4713);
  KillAroundAMeanFrameMove(seed, [seed](const SPReports& probe) {
    std::mt19937_64 random(seed);
    std::set<int64_t> writes;
    for (int n = 0; n < FaultCase::CampaignRuns(3, 1); ++n) {
      writes.insert(probe.moveWrite + static_cast<int64_t>(random() % static_cast<uint64_t>(
                                                               probe.releaseWrite - probe.moveWrite)));
    }
    return writes;
  });
}

// --- A disk full by the file size limit.

// Above the files of one flush of the life-cycle writer, below those of two.
constexpr int64_t kSizeLimit = 600 * 1024;

std::string LayoutText(Layout layout);

class FullDiskWriter : public ::testing::TestWithParam<Layout> {};
class FullTmpfsWriter : public ::testing::TestWithParam<Layout> {};

// Runs the writer into `base` under `plan` until its files meet the limit: the database ends
// fatal with one fatal error, its last flush reports 1, and every value the last flush that
// reported 0 covered reads back from the files under `checkBase` (the same name or a copy); the
// reopened database takes new values.
void FillAndCheck(Layout layout, uint64_t seed, const std::string& base, const std::string& checkBase,
                  const SPPlan& plan, const std::function<void()>& copy = {}) {
  const SPReports reports = RunWriter(layout, base, seed, plan);
  SCOPED_TRACE(std::string(LayoutName(layout)) + ", seed " + std::to_string(seed) + ", covered " +
               std::to_string(reports.covered));
  std::printf("%s, seed %llu: flushes done %d, covered %lld, last flush %d, ended fatal %lld, failure record: fatal "
              "errors %lld, lost values %lld\n",
              LayoutName(layout), static_cast<unsigned long long>(seed), reports.flushes,
              static_cast<long long>(reports.covered), reports.lastFlushResult,
              static_cast<long long>(reports.endedFatal), static_cast<long long>(reports.fatalErrors),
              static_cast<long long>(reports.lostValues));
  ASSERT_TRUE(reports.failure.empty()) << reports.failure;
  EXPECT_FALSE(reports.killed);
  EXPECT_EQ(reports.lastFlushResult, 1);
  EXPECT_EQ(reports.endedFatal, 1);
  EXPECT_EQ(reports.fatalErrors, 1);
  EXPECT_GE(reports.flushes, 1) << "no flush before the disk was full";
  if (copy) copy();
  SPTally tally;
  const std::string checkFolder = std::filesystem::path(checkBase).parent_path().string();
  const bool whole = MultiPart(layout) ? CheckDirectory(layout, checkFolder, seed, reports, tally)
                                       : CheckSingleFile(checkBase, seed, reports, tally);
  EXPECT_TRUE(whole) << "a torn frame";
}

// The writer's files meet its RLIMIT_FSIZE at its second flush (writes and size changes beyond it
// fail with EFBIG).
TEST_P(FullDiskWriter, LastFlushFailsAndAcknowledgedValuesReadBack) {
  const Layout layout = GetParam();
  TestSupport::TempDir dir;
  SPPlan plan;
  plan.at = 0;
  plan.values = 200'000;
  plan.sizeLimit = kSizeLimit;
  FillAndCheck(layout, FaultCase::FaultSeed(2950 + static_cast<uint64_t>(layout)), dir.Path("line1"),
               dir.Path("line1"), plan);
}

// A tmpfs of `bytes` mounted on `folder` while it lives (unmounted lazily when still busy).
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& folder, int64_t bytes) : folder_(folder) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~ScopedTmpfs() {
    if (mounted_ && umount2(folder_.c_str(), 0) != 0) umount2(folder_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  int Error() const { return error_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  int error_ = 0;
};

// Empty when this process may mount a tmpfs, else why not; probed once.
const std::string& TmpfsRefusal() {
  static const std::string refusal = [] {
    TestSupport::TempDir dir;
    const ScopedTmpfs probe(dir.Root(), 64 * 1024);
    return probe.Mounted() ? std::string() : std::string("cannot mount a tmpfs: ") + std::strerror(probe.Error());
  }();
  return refusal;
}

// Above the files of one flush of the life-cycle writer, below those of two (the single-file and
// the multi-part database alike).
constexpr int64_t kTmpfsSize = 640 * 1024;

// The writer fills a real tmpfs until its writes or size changes fail with ENOSPC; its file size
// limit lies far above, so it only makes the writer stop storing and report how the database ended.
// The files are checked on a copy, since the reopened database takes new values. The full tmpfs
// cuts the write of a new frame short behind its header: the checker walks the files to their end.
TEST_P(FullTmpfsWriter, LastFlushFailsAndAcknowledgedValuesReadBack) {
  if (!TmpfsRefusal().empty()) GTEST_SKIP() << TmpfsRefusal();
  const Layout layout = GetParam();
  TestSupport::TempDir dir;
  const std::string full = dir.Path("full");
  const std::string copied = dir.Path("copy");
  ASSERT_TRUE(std::filesystem::create_directory(full));
  const ScopedTmpfs tmpfs(full, kTmpfsSize);
  ASSERT_TRUE(tmpfs.Mounted()) << std::strerror(tmpfs.Error());
  SPPlan plan;
  plan.at = 0;
  plan.values = 200'000;
  plan.sizeLimit = int64_t{1} << 30;
  FillAndCheck(layout, FaultCase::FaultSeed(2960 + static_cast<uint64_t>(layout)), full + "/line1", copied + "/line1",
               plan, [&] { std::filesystem::copy(full, copied, std::filesystem::copy_options::recursive); });
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskWriter, ::testing::Values(Layout::LifeSingle, Layout::LifeMulti),
                         [](const ::testing::TestParamInfo<Layout>& info) { return LayoutText(info.param); });
INSTANTIATE_TEST_SUITE_P(Cases, FullTmpfsWriter, ::testing::Values(Layout::LifeSingle, Layout::LifeMulti),
                         [](const ::testing::TestParamInfo<Layout>& info) { return LayoutText(info.param); });

std::string LayoutText(Layout layout) {
  std::string name = LayoutName(layout);
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  return name;
}

constexpr int kSlowRuns = 20;
constexpr int kSlowBlock = 4;  // runs per test, so that each stays short under the sanitizers

class KilledWriter : public ::testing::TestWithParam<Layout> {};
class KilledWriterSlow : public ::testing::TestWithParam<std::tuple<Layout, int>> {};

// One run (HDB_FAULT_SCALE runs): by the seam (a part's files made) where the layout has seams,
// else at a flush request.
TEST_P(KilledWriter, DatabaseReopensWithEveryCoveredValue) {
  KillAndCheck(GetParam(), 0, FaultCase::FaultScale(), 3100 + static_cast<uint32_t>(GetParam()) * 100);
}

// Twenty runs of each layout at full size, a fifth in each test; bounded, one in each (times
// HDB_FAULT_SCALE).
TEST_P(KilledWriterSlow, DatabaseReopensWithEveryCoveredValue) {
  const auto [layout, block] = GetParam();
  const int runs = FaultCase::CampaignRuns(kSlowBlock, 1);
  KillAndCheck(layout, block * runs, (block + 1) * runs, 9100 + static_cast<uint32_t>(layout) * 100);
}

const auto kLayouts = ::testing::Values(Layout::ThreeFile, Layout::SingleFile, Layout::LifeSingle, Layout::LifeMulti);
INSTANTIATE_TEST_SUITE_P(Layouts, KilledWriter, kLayouts,
                         [](const ::testing::TestParamInfo<Layout>& info) { return LayoutText(info.param); });
INSTANTIATE_TEST_SUITE_P(Layouts, KilledWriterSlow, ::testing::Combine(kLayouts, ::testing::Range(0, kSlowRuns / kSlowBlock)),
                         [](const ::testing::TestParamInfo<std::tuple<Layout, int>>& info) {
                           return LayoutText(std::get<0>(info.param)) + "_runs" +
                                  std::to_string(std::get<1>(info.param) * kSlowBlock);
                         });

// --- Hundreds of parts: the directory lists them in a chain of frames.

// A row with one-second parts of a sparser stream, 100 parts a flush.
struct ManyPartsRow {
  const char* name;
  Layout layout;
  SPPlan plan;
};

const ManyPartsRow kManyPartsRows[] = {
    // Killed when the files of the 255th part are made: the second frame, which lists it, is not
    // yet written; the reopened database lists that part.
    {"threefile_255thpartmade", Layout::ThreeFile,
     {.killAfter = "create:1:" + PartName(kPartsPastAFrame - 1, kShortPartRangeNs) + ".hdm", .values = 10 * 50'000}},
    // Killed a few ms into the close after three flushes (300 parts).
    {"threefile_close", Layout::ThreeFile, {.at = 'C', .delayMs = 3, .closeAfter = 3}},
    // Killed a while after the third flush reported done, each flush done before storing goes
    // on (300 parts acknowledged).
    {"lifemulti_afterflush", Layout::LifeMulti, {.at = 'D', .count = 3, .delayMs = 20, .awaitFlushes = true}},
};

class KilledWriterManyParts : public ::testing::TestWithParam<ManyPartsRow> {};

// The writer makes more parts than a directory frame lists before its kill; the database is
// checked as the rows above check it.
TEST_P(KilledWriterManyParts, DatabaseReopensWithEveryCoveredValue) {
  const ManyPartsRow& row = GetParam();
  SPPlan plan = row.plan;
  plan.partRange = kShortPartRangeNs;
  TestSupport::TempDir dir;
  SPTally tally;
  const SPStream stream(FaultSeed(3700 + static_cast<uint64_t>(row.layout)), ManyPartsValueStep(row.layout));
  KillOnceAndCheck(row.layout, dir.Root(), stream, plan, row.name, tally);
  EXPECT_GE(PartsMade(dir.Root()), kPartsPastAFrame);
  std::printf("%s: %d parts made, torn frames detected (CRC) %d, not cleanly closed %d, values behind the last report "
              "%d, read-only copies refused %d\n",
              row.name, PartsMade(dir.Root()), tally.torn, tally.unclean, tally.laterValues, tally.readOnlyRefused);
}

INSTANTIATE_TEST_SUITE_P(Rows, KilledWriterManyParts, ::testing::ValuesIn(kManyPartsRows),
                         [](const ::testing::TestParamInfo<ManyPartsRow>& info) { return info.param.name; });

}  // namespace
