// Power cuts of multi-part databases: one writer run per layout (three-file parts and one-part
// files through the directory file, multi-part through the database's Open, Flush and Close) stores
// a seeded stream while the file seam records every call that changes a file and each flush report.
// Images of a power cut behind seeded calls k of that record, folder entries included, are reopened
// read-only on a copy and read-write (CheckImage): every value a flush completed before k
// acknowledged reads back equal, none twice; damage only where the record shows a page of an
// in-place rewrite since the file's last sync torn. A read-only copy may refuse a creation cut
// short with its error, proven by the files; the read-write reopen recovers it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "HDB/File/THDBFileSignature.h"
#include "support/DataFileTestSupport.h"
#include "support/FileRecordSupport.h"
#include "support/KilledWriterSupport.h"
#include "support/PowerCutSupport.h"
#include "support/TempDir.h"

namespace {

using namespace KilledWriterTest;
using TestSupport::RecordedCall;

constexpr int kFlushes = 4;  // the writer's flushes before its close
constexpr int kManyPartsFlushes = 3;  // with one-second parts: 300 parts
constexpr int kImages = 12;
constexpr int kSlowImages = 50;

// The figures of one layout's images.
struct SPFigures {
  int intact = 0;
  std::map<std::string, int> damaged;  // by the frames torn ("<file end> type <frame type>")
  int window = 0;                      // values handed over since the last acknowledgement, behind a flag reading 1
  int noDataBase = 0;                  // the .hdd's name absent (nothing acknowledged yet)
  int entriesSeeded = 0;               // names created or removed since their folder's last sync
  int entriesDropped = 0;
};

// Whether the record holds a write behind the last acknowledgement before call `cut`, and no close
// reported done before it: values handed over since the last flush may be on the disk.
bool HandedOverSinceAcknowledged(const std::vector<RecordedCall>& calls, size_t cut) {
  bool written = false;
  for (size_t i = 0; i <= cut; ++i) {
    const RecordedCall& call = calls[i];
    if (call.operation == "#" && call.path.rfind("X ", 0) == 0) return false;
    if (call.operation == "#" && call.path.rfind("D ", 0) == 0) written = false;
    written = written || call.operation == "write";
  }
  return written;
}

// Writes the image's files into `folder`, by their places below the writer's folder `from`.
void WriteImage(const PowerCuts::SPImage& image, const std::string& from, const std::string& folder) {
  for (const auto& [path, bytes] : image.files) {
    ASSERT_EQ(path.rfind(from + "/", 0), 0u) << path;
    const std::filesystem::path target = std::filesystem::path(folder) / path.substr(from.size() + 1);
    std::filesystem::create_directories(target.parent_path());
    DataFileTest::WriteFile(target.string(), bytes);
  }
}

enum class Outcome { Intact, Damaged };

// Checks an image: read-only on a copy through read groups, then reopened read-write (through Open
// for the life-cycle layout) with its parts walked: every acknowledged value back equal, none
// twice. Damaged when the database reported damage, which only a torn frame (`torn`) explains:
// a creation cut short, refused read-only, is recovered by the read-write reopen.
Outcome CheckImage(Layout layout, const std::string& folder, const SPStream& stream, const SPReports& reports,
                   bool torn, SPTally& tally) {
  const std::string base = folder + "/line1";
  // A .hdd whose header never reached the disk is a creation cut short, started anew by the
  // writable reopen: its flag says nothing.
  const bool hasHeader = !ZerosIn(base + ".hdd", HDB::kFileSignatureSize,
                                  HDB::kFileSignatureSize + HDB::TPHeaderFrame::kFrameSize);
  const int flag = hasHeader ? DataFileTest::CleanlyClosedByte(base + ".hdd") : 1;
  tally.unclean += flag == 0;
  // A refused read-only open of a creation cut short is counted, not damage.
  const int refused = tally.readOnlyRefused;
  const bool whole =
      ReadCopyThroughGroups(folder, "line1.hdd", true, stream, reports, torn, tally) || tally.readOnlyRefused > refused;
  if (ThroughLifeCycle(layout) && !ReopenThroughOpen(layout, base, flag, torn)) return Outcome::Damaged;
  TestSupport::ScopedRecordingLog log;
  ReopenedDataBase db(layout, folder);
  db.Open();
  SPReadBack back;
  back.reports = &reports;
  bool meansLoaded = false;
  if (db.State.load() == HDB::dsFatalError || !WalkParts(db, stream, back) || !LoadMeanPart(db, meansLoaded)) {
    EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a fatal error without a torn frame";
    return Outcome::Damaged;
  }
  if (!ThroughLifeCycle(layout)) {
    EXPECT_EQ(NotCleanLines(log, base), flag == 0 ? 1u : 0u) << "byte 226: " << flag;
  }
  ExpectCovered(back, reports, stream);
  tally.laterValues += !back.indexes.empty() && *back.indexes.rbegin() >= reports.covered;
  EXPECT_EQ(db.Close().result, 0);
  return whole ? Outcome::Intact : Outcome::Damaged;
}

// Records one writer run of the layout, closed after `flushes`, then checks `images` power-cut images
// at seeded calls. With a `partRange` (one-second parts) the run makes more parts than a directory
// frame lists, and the cuts fall behind its first call on the first part behind a full frame.
void CutAndCheck(Layout layout, const SPStream& stream, int images, int flushes = kFlushes, int64_t partRange = 0) {
  TestSupport::TempDir dir;
  const std::string written = dir.Path("written");
  std::filesystem::create_directories(written);
  SPPlan plan;
  plan.at = 0;
  plan.closeAfter = flushes;
  plan.faults = "record:" + dir.Path("record");
  plan.partRange = partRange;
  const SPReports run = RunWriter(layout, written + "/line1", stream, plan);
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  ASSERT_TRUE(run.closed);
  const std::vector<RecordedCall> calls = TestSupport::ReadRecord(dir.Path("record"));
  const size_t from = partRange != 0 ? FirstCallBehindAFullFrame(calls) : 0;
  if (partRange != 0) {
    ASSERT_GE(PartsMade(written), kPartsPastAFrame);
  }
  std::vector<size_t> points;  // the calls a cut may follow
  for (size_t i = from; i < calls.size(); ++i) {
    if (calls[i].operation != "#") points.push_back(i);
  }
  ASSERT_FALSE(points.empty());
  std::mt19937_64 random(stream.seed);
  SPFigures figures;
  SPTally tally;
  for (int n = 0; n < images; ++n) {
    const size_t cut = points[random() % points.size()];
    SPReports reports;
    reports.covered = PowerCuts::AcknowledgedBefore(calls, cut);
    SCOPED_TRACE(std::string(LayoutName(layout)) + ", seed " + std::to_string(stream.seed) + ", image " +
                 std::to_string(n) + ", cut behind call " + std::to_string(calls[cut].number) + " (" +
                 calls[cut].operation + " " + std::to_string(calls[cut].offset) + " " + calls[cut].path +
                 "), acknowledged " + std::to_string(reports.covered));
    const PowerCuts::SPImage image = PowerCuts::PowerCutImage(calls, cut, random, true);
    figures.entriesSeeded += image.entriesSeeded;
    figures.entriesDropped += image.entriesDropped;
    TestSupport::TempDir cutDir;
    WriteImage(image, written, cutDir.Root());
    const std::string hdd = cutDir.Path("line1.hdd");
    if (!std::filesystem::exists(hdd)) {
      // Without its name nothing was acknowledged: a flush syncs the folder.
      EXPECT_EQ(reports.covered, 0) << "the .hdd's name lost behind an acknowledgement";
      ++figures.noDataBase;
      continue;
    }
    figures.window += DataFileTest::CleanlyClosedByte(hdd) == 1 && HandedOverSinceAcknowledged(calls, cut);
    SCOPED_TRACE("image:" + image.Describe());
    const Outcome outcome = CheckImage(layout, cutDir.Root(), stream, reports, image.torn, tally);
    if (outcome == Outcome::Intact) {
      ++figures.intact;
      continue;
    }
    EXPECT_TRUE(image.torn) << "damage reported where the record shows no in-place write torn";
    std::string kinds;
    for (const std::string& kind : image.tornFrames) kinds += (kinds.empty() ? "" : ", ") + kind;
    ++figures.damaged[kinds];
  }
  std::string damaged;
  for (const auto& [kinds, count] : figures.damaged) damaged += " [" + kinds + "]: " + std::to_string(count);
  std::string refusals;
  for (const auto& [code, count] : tally.refusals) refusals += " " + std::to_string(code) + ": " + std::to_string(count);
  std::printf(
      "%s, seed %llu, %zu recorded calls: %d images intact, with reported damage by torn frames:%s; unclean-flag "
      "window points %d, flags reading 0 %d, read-only copies refused %d (by error:%s), without the .hdd's name %d, "
      "folder entries seeded %d (dropped %d), values behind the acknowledgement %d; silent losses fail the test\n",
      LayoutName(layout), static_cast<unsigned long long>(stream.seed), calls.size(), figures.intact, damaged.c_str(),
      figures.window, tally.unclean, tally.readOnlyRefused, refusals.c_str(), figures.noDataBase,
      figures.entriesSeeded, figures.entriesDropped, tally.laterValues);
}

class PowerCut : public ::testing::TestWithParam<Layout> {};
class PowerCutSlow : public ::testing::TestWithParam<Layout> {};

TEST_P(PowerCut, ImagesKeepEveryAcknowledgedValue) {
  CutAndCheck(GetParam(), FaultSeed(2990 + static_cast<uint64_t>(GetParam())), kImages * FaultCase::FaultScale());
}

TEST_P(PowerCutSlow, ImagesKeepEveryAcknowledgedValue) {
  CutAndCheck(GetParam(), FaultSeed(5990 + static_cast<uint64_t>(GetParam())), FaultCase::CampaignRuns(kSlowImages, kImages));
}

std::string RowName(const ::testing::TestParamInfo<Layout>& info) {
  std::string name = LayoutName(info.param);
  std::erase(name, '-');
  return name;
}

const auto kLayouts = ::testing::Values(Layout::ThreeFile, Layout::SingleFile, Layout::LifeMulti);
INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut, kLayouts, RowName);
INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutSlow, kLayouts, RowName);

// Hundreds of one-second parts of a sparser stream, 300 in the run; fewer images, as each reads
// hundreds of parts.
class PowerCutManyParts : public ::testing::TestWithParam<Layout> {};

constexpr int kManyPartsImages = 4;

TEST_P(PowerCutManyParts, ImagesKeepEveryAcknowledgedValue) {
  const Layout layout = GetParam();
  const SPStream stream(FaultSeed(3990 + static_cast<uint64_t>(layout)), ManyPartsValueStep(layout));
  CutAndCheck(layout, stream, kManyPartsImages * FaultCase::FaultScale(), kManyPartsFlushes, kShortPartRangeNs);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutManyParts, ::testing::Values(Layout::ThreeFile, Layout::LifeMulti), RowName);

}  // namespace
