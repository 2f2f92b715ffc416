// Kills at points seeded over a whole writer run. One recorded run per layout (closed after a
// few flushes) gives the calls that change a file and the flush reports; like runs are then
// killed through the file seam before, after or inside (torn) a seeded call, before the first
// call behind a seeded flush report (a quiescent point), by the parent after a seeded number of
// report lines or of polls, or by the parent while the seam holds a seeded write of a flush.
// Every killed database is checked as the killed-writer rows check it (reopened read-only on a
// copy and read-write, "NotCleanClosed" exactly for a flag reading 0, every acknowledged value
// back equal, none twice); damage is accepted only where the killed run's record ends with a
// frame left half written (rewritten in place, or torn by the kill), and counted by its kind;
// points with values handed over behind a flag reading 1 are counted.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "Platform/FileFaultPlan.h"
#include "support/DataFileTestSupport.h"
#include "support/FaultCaseSupport.h"
#include "support/FileRecordSupport.h"
#include "support/KillPointSupport.h"
#include "support/KilledWriterSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace KilledWriterTest;
using KillPoints::kFolder;
using TestSupport::RecordedCall;

constexpr int kFlushes = 3;  // the recorded run's flushes before its close

// Whether a database's own file holds its header frame behind the signature (else its creation
// was cut short before it).
bool HasHeaderFrame(const std::string& path) {
  const std::string bytes = std::filesystem::exists(path) ? DataFileTest::ReadFile(path) : std::string();
  if (bytes.size() < static_cast<size_t>(HDB::kFileSignatureSize + HDB::kFrameHeaderSize)) return false;
  uint32_t marker = 0;
  std::memcpy(&marker, bytes.data() + HDB::kFileSignatureSize + offsetof(HDB::SPFrameHeader, FrameMarker),
              sizeof marker);
  return marker == HDB::kFrameMarker;
}

enum class Kind { Before, After, Torn, Quiescent, ParentLines, ParentPolls, Held };

const char* KindName(Kind kind) {
  static const char* const kNames[] = {"before", "after", "torn", "quiescent", "parentlines", "parentpolls", "held"};
  return kNames[static_cast<int>(kind)];
}

// The parts of a row's runs: the layout's own, or hundreds of one-second parts of a sparser stream
// (100 parts a flush, 300 in the recorded run) with every point behind the first call on the first
// part behind a full directory frame.
enum class Parts { Few, Many };

// The writer's stream of a row's runs.
SPStream StreamOf(uint64_t seed, Layout layout, Parts parts) {
  return parts == Parts::Many ? SPStream(seed, ManyPartsValueStep(layout)) : SPStream(seed);
}

// The recorded run of a layout, made once per process.
struct SPProbe {
  std::vector<RecordedCall> calls;
  int polls = 0;
  size_t from = 0;  // the first call a point may follow
};

// Writes of the database's own file (.hdd or .hds) in a flush before the last: a like run surely
// comes that far (parts roll over at different writes from run to run).
std::vector<size_t> HeldCandidates(const std::vector<RecordedCall>& calls) {
  std::vector<size_t> writes;
  for (const size_t at : KillPoints::WritesInsideFlushes(calls, kFlushes - 1)) {
    const std::string& path = calls[at].path;
    if (path.ends_with("/line1.hdd") || path.ends_with("/line1.hds")) writes.push_back(at);
  }
  return writes;
}

// A record without a write of the database's own file inside a flush is made again, a bounded
// number of times. A loaded machine can ask for the flushes faster than they end, so that a run
// writes that file only after them: the held points' runs therefore let each flush end first.
constexpr int kProbeAttempts = 5;

// `awaitFlushes`: the writer lets each flush end before it stores on (the held points, whose
// write must come inside a flush in the record and in every like run).
const SPProbe& ProbeOf(Layout layout, bool awaitFlushes, Parts parts) {
  static std::map<std::tuple<Layout, bool, Parts>, std::unique_ptr<SPProbe>> probes;
  std::unique_ptr<SPProbe>& probe = probes[{layout, awaitFlushes, parts}];
  if (probe) return *probe;
  probe = std::make_unique<SPProbe>();
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    TestSupport::TempDir dir;
    std::filesystem::create_directories(dir.Path(kFolder));
    SPPlan plan;
    plan.at = 0;
    plan.closeAfter = kFlushes;
    plan.faults = "record:" + dir.Path("record");
    plan.awaitFlushes = awaitFlushes;
    if (parts == Parts::Many) plan.partRange = kShortPartRangeNs;
    const SPStream stream = StreamOf(FaultSeed(2900), layout, parts);
    const SPReports run = RunWriter(layout, dir.Path(kFolder) + "/line1", stream, plan);
    EXPECT_TRUE(run.failure.empty() && run.closed) << run.failure;
    probe->calls = TestSupport::ReadRecord(dir.Path("record"));
    probe->polls = run.polls;
    if (parts == Parts::Many) {
      EXPECT_GE(PartsMade(dir.Path(kFolder)), kPartsPastAFrame);
      probe->from = FirstCallBehindAFullFrame(probe->calls);
    }
    if (!HeldCandidates(probe->calls).empty()) break;
  }
  return *probe;
}

// One point's plan, chosen by `random` from the recorded run; its text for the trace.
SPPlan PlanAt(Kind kind, const SPProbe& probe, std::mt19937_64& random, const std::string& record, std::string& text) {
  SPPlan plan;
  plan.at = 0;
  plan.closeAfter = kFlushes;
  plan.faults = "record:" + record;
  plan.awaitFlushes = kind == Kind::Held;
  const auto pick = [&](std::vector<size_t> calls) {
    std::erase_if(calls, [&](size_t at) { return at < probe.from; });
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? size_t{0} : calls[random() % calls.size()];
  };
  std::string rule;
  switch (kind) {
    case Kind::Before:
    case Kind::After:
      rule = KillPoints::RuleOf(probe.calls, pick(KillPoints::ChangingCalls(probe.calls))) +
             (kind == Kind::Before ? ",kill=before" : ",kill=after");
      break;
    case Kind::Torn: {
      // A kill tears a write only at the end of a page it crosses into a further one (the
      // system copies a write page by page and ends it at a page's end for a fatal signal). The
      // seam cuts the write it meets at such an end of its own: a like run's write of the
      // ordinal may lie elsewhere than the recorded one.
      static_assert(Platform::TPFileFaultPlan::kPage == PowerCuts::kPage);
      const auto pageEnds = [](const RecordedCall& call) {
        return (call.offset + static_cast<int64_t>(call.bytes.size()) - 1) / PowerCuts::kPage -
               call.offset / PowerCuts::kPage;
      };
      std::vector<size_t> writes;
      for (size_t i = probe.from; i < probe.calls.size(); ++i) {
        if (probe.calls[i].operation == "write" && pageEnds(probe.calls[i]) > 0) writes.push_back(i);
      }
      const size_t at = pick(writes);
      const int64_t cuts = writes.empty() ? 1 : pageEnds(probe.calls[at]);
      rule = KillPoints::RuleOf(probe.calls, at) + ",tear=" +
             std::to_string(1 + static_cast<int64_t>(random() % static_cast<uint64_t>(cuts)));
      break;
    }
    case Kind::Quiescent:
      rule = KillPoints::RuleOf(probe.calls, pick(KillPoints::FirstChangesAfterMarks(probe.calls, "D "))) +
             ",kill=before";
      break;
    case Kind::ParentLines:
      plan.at = random() % 2 == 0 ? 'F' : 'D';
      plan.count = 1 + static_cast<int>(random() % kFlushes);
      text = "parent after report " + std::string(1, plan.at) + " #" + std::to_string(plan.count);
      return plan;
    case Kind::ParentPolls: {
      const int polls = 1 + static_cast<int>(random() % static_cast<uint64_t>(std::max(probe.polls, 1)));
      plan.killWhen = [polls](int polled) { return polled >= polls; };
      text = "parent after " + std::to_string(polls) + " polls";
      return plan;
    }
    case Kind::Held: {
      rule = KillPoints::RuleOf(probe.calls, pick(HeldCandidates(probe.calls))) + ",block=held";
      auto watch = std::make_shared<KillPoints::RecordWatch>(record);
      plan.killWhen = [watch](int) { return watch->Holds("# blocked held"); };
      break;
    }
  }
  plan.faults += ";" + rule;
  text = rule;
  return plan;
}

// The figures of one row.
struct SPFigures {
  int points = 0;
  int intact = 0;
  std::map<std::string, int> damaged;  // by the frames the record shows left half written
  int window = 0;                      // values handed over behind a flag reading 1
  int notKilled = 0;                   // the run closed before its point came
  int heldInsideFlush = 0;
  int noDataBase = 0;                  // killed before the database's file had its header
};

void KillAt(Layout layout, Kind kind, uint64_t seed, int points, Parts parts = Parts::Few) {
  const SPProbe& probe = ProbeOf(layout, kind == Kind::Held, parts);
  ASSERT_FALSE(probe.calls.empty());
  std::mt19937_64 random(seed);
  SPFigures figures;
  SPTally tally;
  for (int point = 0; point < points; ++point) {
    TestSupport::TempDir dir;
    const std::string folder = dir.Path(kFolder);
    std::filesystem::create_directories(folder);
    std::string text;
    SPPlan plan = PlanAt(kind, probe, random, dir.Path("record"), text);
    if (parts == Parts::Many) plan.partRange = kShortPartRangeNs;
    const SPStream stream = StreamOf(seed + static_cast<uint64_t>(point), layout, parts);
    const SPReports reports = RunWriter(layout, folder + "/line1", stream, plan);
    SCOPED_TRACE(std::string(LayoutName(layout)) + " " + KindName(kind) + ", seed " + std::to_string(seed) +
                 ", point " + std::to_string(point) + ": " + text + ", covered " + std::to_string(reports.covered) +
                 ", acknowledged by " + AcknowledgementsText(reports));
    ASSERT_TRUE(reports.failure.empty()) << reports.failure;
    ++figures.points;
    const std::vector<RecordedCall> calls = TestSupport::ReadRecord(dir.Path("record"));
    const KillPoints::SPKillEnd end = KillPoints::KillEnd(calls, kind == Kind::Torn && reports.killed,
                                                               kind == Kind::ParentLines || kind == Kind::ParentPolls);
    std::string halfWritten;
    for (const std::string& frame : end.openRewrites) halfWritten += (halfWritten.empty() ? "" : ", ") + frame;
    SCOPED_TRACE("frames the record leaves half written: " + (halfWritten.empty() ? "none" : halfWritten));
    if (!reports.killed) {
      EXPECT_TRUE(reports.closed) << "the writer ended neither killed nor closed";
      EXPECT_NE(kind, Kind::Held) << "the held write never came";
      ++figures.notKilled;
    }
    if (kind == Kind::Held) {
      // Killed while the seam held the write (it is never released).
      EXPECT_TRUE(reports.killed && end.held) << "not killed while held";
    }
    figures.heldInsideFlush += end.heldInsideFlush;
    const std::string flagFile = folder + (MultiPart(layout) ? "/line1.hdd" : "/line1.hds");
    if (!HasHeaderFrame(flagFile)) {
      // Killed before the database's file had its header: nothing to check, nothing acknowledged.
      EXPECT_EQ(reports.covered, 0);
      ++figures.noDataBase;
      continue;
    }
    figures.window += reports.killed && DataFileTest::CleanlyClosedByte(flagFile) == 1 && end.writtenSinceAcknowledged;
    const bool whole = MultiPart(layout)
                           ? CheckDirectory(layout, folder, stream, reports, tally, &end.openWrites)
                           : CheckSingleFile(folder + "/line1", stream, reports, tally, &end.openWrites);
    if (whole) {
      ++figures.intact;
      continue;
    }
    EXPECT_FALSE(end.openRewrites.empty()) << "damage that no frame left half written explains";
    ++figures.damaged[halfWritten];
  }
  std::string damaged;
  for (const auto& [kinds, count] : figures.damaged) damaged += " [" + kinds + "]: " + std::to_string(count);
  std::printf("%s %s, seed %llu, %zu recorded calls: %d points, %d intact, with reported damage by frames left half "
              "written:%s; unclean-flag window points %d, flags reading 0 %d, closed before the point %d, held inside "
              "a flush %d, read-only copies refused %d, killed before the database's file had its header frame %d; "
              "silent losses fail the test\n",
              LayoutName(layout), KindName(kind), static_cast<unsigned long long>(seed), probe.calls.size(),
              figures.points, figures.intact, damaged.c_str(), figures.window, tally.unclean, figures.notKilled,
              figures.heldInsideFlush, tally.readOnlyRefused, figures.noDataBase);
}

// --- Damage that a write the kill left half done explains.

// A checker finding passes for a cut write's only where the killed run's record shows a write
// left half done: a CRC in a frame that write touched, a header cut before its marker or value
// blocks ending in zeros at a page end the write was cut at; damage anywhere else (an
// acknowledged frame) is no cut write's. The file holds a frame of 1,024 bytes at 352.
TEST(CutWriteFinding, TakesOnlyDamageInsideAWriteLeftHalfDone) {
  TestSupport::TempDir dir;
  const std::string hdd = dir.Path("line1.hdd");
  const std::string hdv = dir.Path("line1.20260101_000000.hdv");
  HDB::SPFrameHeader header;
  header.FrameMarker = HDB::kFrameMarker;
  header.MaximumSize = 1024;
  std::string bytes(8192, '\0');
  std::memcpy(bytes.data() + 352, &header, sizeof header);
  for (const std::string& path : {hdd, hdv}) DataFileTest::WriteFile(path, bytes);
  const auto whole = [](const std::string& path, int64_t offset, int64_t end) {
    return KillPoints::SPOpenWrite{path, offset, end};
  };
  const auto torn = [](const std::string& path, int64_t offset, int64_t end) {
    return KillPoints::SPOpenWrite{path, offset, end, end, end};
  };
  const std::string crc = "error: frame at 352: payload CRC 00000001, computed 00000002";
  const std::string cutHeader = "error: frame at 4080: marker 00000000";
  const std::string zeros = "error: frame at 352 block 3 (offset 3744): the blocks end here, 8 zero bytes";
  const std::string partCrc =
      "error: part " + dir.Path("line1.20260101_000000.hdi") + ": frame at 352: payload CRC 1, computed 2";
  struct Case {
    const char* why;
    std::string output;
    std::vector<KillPoints::SPOpenWrite> halfDone;
    bool cut;
  };
  const Case cases[] = {
      {"a CRC in the frame a whole rewrite touched", crc, {whole(hdd, 400, 900)}, true},
      {"a CRC in a frame no such write touched", crc, {whole(hdd, 1376, 3000)}, false},
      {"a CRC in another file than the write's", crc, {whole(hdv, 400, 900)}, false},
      {"the header frame's CRC, its rewrite left half done", "error: header frame payload CRC 1 does not match",
       {whole(hdd, 32, 352)}, true},
      {"a header cut at the page end the write was cut at", cutHeader, {torn(hdd, 4000, 4096)}, true},
      {"a header cut at a page end of a write kept whole", cutHeader, {whole(hdd, 4000, 4096)}, false},
      {"a header cut at a page end the write did not reach", cutHeader, {torn(hdd, 4000, 8192)}, false},
      {"a header that begins before the cut write", cutHeader, {torn(hdd, 4088, 4096)}, false},
      {"blocks that end at the page end the write was cut at", zeros, {torn(hdd, 352, 4096)}, true},
      {"blocks that end at a page end the write did not reach", zeros, {torn(hdd, 352, 8192)}, false},
      {"blocks that end at a page end inside an interrupted write", zeros, {{hdd, 352, 6000, 352, 6000}}, true},
      {"a part's value file, named by its index file", partCrc, {whole(hdv, 400, 900)}, true},
      {"a part's damage, the write in the directory file", partCrc, {whole(hdd, 400, 900)}, false},
      {"no frame named", "error: header FirstDataDirPosition 352: no frame starts there", {whole(hdd, 0, 8192)},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutWriteFinding("frame 32 type 1\n" + c.output + "\n", hdd, &c.halfDone), c.cut) << c.why;
  }
  // Without a record: a CRC only.
  EXPECT_TRUE(CutWriteFinding(crc, hdd, nullptr));
  EXPECT_FALSE(CutWriteFinding(cutHeader, hdd, nullptr));
}

// --- Creations cut short before the header frame.

// Reopens a database whose own file the kill left without its header frame, read-write: it
// opens, takes new values (directory layouts), closes and opens again with them.
void ExpectReopensAfterACreationCutShort(Layout layout, const std::string& folder) {
  const std::string base = folder + "/line1";
  if (ThroughLifeCycle(layout)) {
    for (int open = 0; open < 2; ++open) {
      LifeCycleTest::RunningDataBase running;
      EXPECT_TRUE(running.db.Open(base, false, true, MultiPart(layout), false)) << "open " << open;
      EXPECT_EQ(LifeCycleTest::Settled(running.db), HDB::dsOpen) << "open " << open;
      EXPECT_TRUE(LifeCycleTest::CloseAndWait(running.db)) << "open " << open;
    }
    return;
  }
  {
    ReopenedDataBase db(layout, folder);
    db.Open();
    ASSERT_NE(db.State.load(), HDB::dsFatalError);
    for (int i = 0; i < kNewValues; ++i) {
      EXPECT_TRUE(db.Store(kNewChannel, CrashStream::kStart + (i + 1) * kMs, static_cast<float>(i))) << i;
    }
    EXPECT_EQ(db.Close().result, 0);
  }
  ReopenedDataBase db(layout, folder);
  db.Open();
  SPReadBack back;
  EXPECT_TRUE(WalkParts(db, 1, back));
  EXPECT_EQ(back.newValues, kNewValues);
}

using CutShortRow = std::tuple<Layout, const char*>;
class CreationCutShort : public ::testing::TestWithParam<CutShortRow> {};

// Killed right after the database's own file was made, sized, given its signature or synced
// with it alone: nothing acknowledged; the file lacks its header frame (the kill points count
// such points and check no more), and the database still opens read-write.
TEST_P(CreationCutShort, DataBaseOpensReadWriteAgain) {
  const auto [layout, step] = GetParam();
  TestSupport::TempDir dir;
  const std::string folder = dir.Path(kFolder);
  std::filesystem::create_directories(folder);
  const std::string file = std::string("/") + kFolder + (MultiPart(layout) ? "/line1.hdd" : "/line1.hds");
  SPPlan plan;
  plan.at = 0;
  plan.closeAfter = kFlushes;
  plan.faults = std::string(step) + ":" + file + ":at=1,kill=after";
  const SPReports reports = RunWriter(layout, folder + "/line1", FaultSeed(2901), plan);
  SCOPED_TRACE(std::string(LayoutName(layout)) + ", " + plan.faults);
  ASSERT_TRUE(reports.failure.empty()) << reports.failure;
  ASSERT_TRUE(reports.killed);
  EXPECT_EQ(reports.covered, 0);
  ASSERT_FALSE(HasHeaderFrame(dir.Path(kFolder) + file.substr(file.rfind('/'))));
  ExpectReopensAfterACreationCutShort(layout, folder);
}

std::string CutShortName(const ::testing::TestParamInfo<CutShortRow>& info) {
  std::string name = LayoutName(std::get<0>(info.param));
  std::erase(name, '-');
  return name + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CreationCutShort,
                         ::testing::Combine(::testing::Values(Layout::ThreeFile, Layout::SingleFile, Layout::LifeSingle,
                                                              Layout::LifeMulti),
                                            ::testing::Values("create", "setsize", "write")),
                         CutShortName);
// A single file is synced once with its signature alone; a directory file only with its header.
INSTANTIATE_TEST_SUITE_P(SignatureSynced, CreationCutShort,
                         ::testing::Combine(::testing::Values(Layout::LifeSingle), ::testing::Values("sync")),
                         CutShortName);

using Row = std::tuple<Layout, Kind>;
class KillPoint : public ::testing::TestWithParam<Row> {};
class KillPointSlow : public ::testing::TestWithParam<Row> {};

uint64_t RowSeed(uint64_t base, const Row& row) {
  return FaultSeed(base + static_cast<uint64_t>(std::get<0>(row)) * 100 + static_cast<uint64_t>(std::get<1>(row)) * 10);
}

TEST_P(KillPoint, KilledDataBaseKeepsEveryAcknowledgedValue) {
  KillAt(std::get<0>(GetParam()), std::get<1>(GetParam()), RowSeed(29000, GetParam()), FaultCase::FaultScale());
}

TEST_P(KillPointSlow, KilledDataBaseKeepsEveryAcknowledgedValue) {
  KillAt(std::get<0>(GetParam()), std::get<1>(GetParam()), RowSeed(59000, GetParam()), FaultCase::CampaignRuns(3, 1));
}

// Hundreds of parts: points behind the first call on the first part behind a full directory frame.
class KillPointManyParts : public ::testing::TestWithParam<Row> {};

TEST_P(KillPointManyParts, KilledDataBaseKeepsEveryAcknowledgedValue) {
  KillAt(std::get<0>(GetParam()), std::get<1>(GetParam()), RowSeed(39000, GetParam()), FaultCase::FaultScale(),
         Parts::Many);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name = LayoutName(std::get<0>(info.param));
  std::erase(name, '-');
  return name + "_" + KindName(std::get<1>(info.param));
}

const auto kKinds = ::testing::Values(Kind::Before, Kind::After, Kind::Torn, Kind::Quiescent, Kind::ParentLines,
                                      Kind::ParentPolls, Kind::Held);
const auto kDefaultLayouts = ::testing::Values(Layout::ThreeFile, Layout::SingleFile, Layout::LifeSingle);
INSTANTIATE_TEST_SUITE_P(Layouts, KillPoint, ::testing::Combine(kDefaultLayouts, kKinds), RowName);
INSTANTIATE_TEST_SUITE_P(Layouts, KillPointSlow,
                         ::testing::Combine(::testing::Values(Layout::ThreeFile, Layout::SingleFile, Layout::LifeSingle,
                                                              Layout::LifeMulti),
                                            kKinds),
                         RowName);

INSTANTIATE_TEST_SUITE_P(Layouts, KillPointManyParts,
                         ::testing::Values(Row{Layout::ThreeFile, Kind::Torn}, Row{Layout::LifeMulti, Kind::Before}),
                         RowName);

}  // namespace
