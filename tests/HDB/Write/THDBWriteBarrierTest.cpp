// The write barrier of the save passes: a part writes a seeded stream with a flush behind each
// batch while the file seam records every call that changes a file. The record shows that each
// in-place write into a frame that names other frames (header, directory frames, chain links)
// comes after a completed data sync of every file of the part that received appended frames
// before it; and power-cut images made from the record at points behind such a write, before
// the next sync of its file, read back every value a completed flush acknowledged. Over a whole
// database in each layout, the timer's saves, the release of idle objects and the flush (the
// parts' and the directory file's) take at most one barrier sync per file with appended frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "Platform/FileFaultPlan.h"
#include "support/CampaignSize.h"
#include "support/CrashStreamSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/FileRecordSupport.h"
#include "support/PowerCutSupport.h"
#include "support/ReadBackSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace DataFileTest;
using PowerCuts::SPReplay;
using TestSupport::RecordedCall;

constexpr int64_t kGroup = 0x6201;
constexpr int kBatches = 8;
constexpr int64_t kBatchValues = 3000;
constexpr int kImagesPerRun = 16;
constexpr uint64_t kSeed = 2929;
const std::string kAcked = "acked ";
const std::string kPass = "pass";

struct SPLayout {
  const char* name;
  DataBaseKind kind;
};

const SPLayout kLayouts[] = {{"singlefile", {}},
                             {"threefile", {.multiPart = true}},
                             {"onepartfile", {.multiPart = true, .onePartFiles = true}}};

// The part's files: the path without its extension groups them.
std::string Stem(const std::string& path) { return path.substr(0, path.rfind('.')); }

// The barrier syncs of each save pass (each flush, the close's last), in order.
using TPassSyncs = std::vector<uint32_t>;

// Writes the stream in batches, each acknowledged by a completed flush (a marker in the
// record), then closes the part; each save pass begins with a marker.
TPassSyncs WriteRecorded(const SPLayout& layout, const std::string& base, const std::string& record) {
  Platform::TPFileFaultPlan plan;
  std::string problem;
  EXPECT_TRUE(plan.Parse("record:" + record, problem)) << problem;
  Platform::SetFileFaults(&plan);
  PartDataBase db(layout.kind);
  TPassSyncs passes;
  const auto pass = [&](auto&& run) {
    // What the values queued (the mark of a file not closed cleanly) goes before the pass.
    db.RunAll();
    Platform::MarkFileFaults(kPass);
    const uint32_t before = db.FlushStatistics.BarrierSyncs.load();
    EXPECT_EQ(run().result, 0);
    passes.push_back(db.FlushStatistics.BarrierSyncs.load() - before);
  };
  {
    std::unique_ptr<TPDataFile> part = NewPart(db, base, CrashStream::kMeanCode);
    EXPECT_EQ(Open(db, *part).result, 0);
    int64_t k = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
      for (const int64_t end = k + kBatchValues; k < end; ++k) EXPECT_TRUE(part->AddValue(CrashStream::Make(kSeed, k)));
      pass([&] { return Flush(db, *part); });
      Platform::MarkFileFaults(kAcked + std::to_string(k));
    }
    pass([&] { return Close(db, *part); });
  }
  Platform::SetFileFaults(nullptr);
  return passes;
}

// What a recorded write did: overwrote bytes written before (in place), or put a frame behind
// every frame known so far (appended; the signature before the frames names nothing). Bytes
// that a known frame's place held and were not written before are its growth: neither.
struct SPWrite {
  bool inPlace = false;
  bool appended = false;
};

SPWrite Replay(SPReplay& replay, const RecordedCall& call) {
  const bool write = call.operation == "write";
  const bool inFrame = write && replay.FrameAt(call.path, call.offset) != nullptr;
  const bool inPlace = replay.Apply(call);
  return {inPlace, write && !inPlace && !inFrame && call.offset >= HDB::kFileSignatureSize};
}

// The files of a save pass (from its marker to the next): those with appended frames, which
// received them in the pass or whose frames appended before were not synced when it began (the
// barrier makes them durable too), and the data syncs of each file in the pass.
struct SPPassFiles {
  std::set<std::string> appended;
  std::map<std::string, int> syncs;
};

std::vector<SPPassFiles> PassFiles(const std::vector<RecordedCall>& calls) {
  SPReplay replay;
  std::vector<SPPassFiles> passes;
  std::set<std::string> unsynced;
  SPPassFiles current;
  bool inPass = false;
  for (const RecordedCall& call : calls) {
    if (call.operation == "#") {
      if (inPass) passes.push_back(current);
      inPass = call.path == kPass;
      current = {unsynced, {}};
      continue;
    }
    if (call.operation == "sync") {
      unsynced.erase(call.path);
      ++current.syncs[call.path];
    }
    if (!Replay(replay, call).appended) continue;
    unsynced.insert(call.path);
    current.appended.insert(call.path);
  }
  if (inPass) passes.push_back(current);
  return passes;
}

// A point of the record at which a power-cut image is taken: behind an in-place write that
// names frames, before the next data sync of its file.
struct SPCut {
  size_t index;  // of the call the cut follows
  int64_t acked;
};

// Checks the barrier's order over the whole record and finds the cut points.
std::vector<SPCut> CheckOrder(const std::vector<RecordedCall>& calls) {
  SPReplay replay;
  std::map<std::string, size_t> lastAppend;  // the end of each file's last appended write
  std::map<std::string, const RecordedCall*> lastSync;
  std::vector<SPCut> cuts;
  int64_t acked = 0;
  int pointerWrites = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const RecordedCall& call = calls[i];
    if (call.operation == "#") {
      if (call.path.rfind(kAcked, 0) == 0) acked = std::stoll(call.path.substr(kAcked.size()));
      continue;
    }
    if (call.operation == "sync") {
      lastSync[call.path] = &call;
      continue;
    }
    const SPWrite write = Replay(replay, call);
    if (write.appended) lastAppend[call.path] = call.ended;
    if (!write.inPlace || !replay.NamesFrames(call)) continue;
    ++pointerWrites;
    for (const auto& [path, appendEnd] : lastAppend) {
      if (Stem(path) != Stem(call.path)) continue;
      const RecordedCall* sync = lastSync[path];
      const bool synced = sync && sync->begun > appendEnd && sync->ended != 0 && sync->ended < call.begun;
      EXPECT_TRUE(synced) << "a write at " << call.offset << " of " << call.path << " (call " << call.number
                          << ") before a sync of " << path << " behind its append";
    }
    cuts.push_back({i, acked});
  }
  EXPECT_GT(pointerWrites, kBatches) << "in-place writes of frames that name frames";
  return cuts;
}

// Takes a value read back: equal to the stream's, not read before.
void TakeValue(TPValue* value, std::set<int64_t>& seen) {
  const int64_t k = CrashStream::IndexOf(value->channelId, value->timeNs);
  EXPECT_TRUE(seen.insert(k).second) << "read twice: " << k;
  TPValue* stored = CrashStream::Make(kSeed, k);
  EXPECT_TRUE(TPValue::IsEqual(value, stored)) << k;
  TPValue::Release(stored);
  TPValue::Release(value);
}

// Expects every acknowledged value (of the `channels`, or of all without) among those seen.
void ExpectAcked(const std::set<int64_t>& seen, int64_t acked, const std::vector<int64_t>& channels = {}) {
  int64_t missing = 0;
  for (int64_t k = 0; k < acked; ++k) {
    const bool wanted =
        channels.empty() || std::find(channels.begin(), channels.end(), CrashStream::ChannelOf(k)) != channels.end();
    missing += wanted && seen.count(k) == 0;
  }
  EXPECT_EQ(missing, 0) << "of " << acked << " acknowledged values, channels "
                        << ::testing::PrintToString(channels);
}

// Reopens an image and reads its values: every acknowledged one comes back equal to what was
// written, none twice; false when the part reported damage (a fatal file error) instead.
bool AckedValuesBack(const SPLayout& layout, const std::string& base, int64_t acked) {
  TestSupport::ScopedRecordingLog log;
  PartDataBase db(layout.kind);
  std::unique_ptr<TPDataFile> part = NewPart(db, base, CrashStream::kMeanCode);
  Open(db, *part);
  if (db.State.load() != HDB::dsFatalError) {
    ValueContainerTest::AddReadGroup(db, kGroup, {1, 2, 3, 4, 5, 6, 7, 8},
                                     {.begin = CrashStream::kStart,
                                      .end = TPUTCTime::MaxTime().count,
                                      .typeMask = ~int64_t{0},
                                      .fullCount = 1 << 30});
    RunChain(db, [&] { return part->ReadValues(0, kGroup); });
  }
  if (db.State.load() == HDB::dsFatalError) {
    EXPECT_GT(CountLogged(log, "Error while reading from file") + CountLogged(log, "Error while decoding from file"), 0u)
        << "a fatal error without a damaged frame";
    return false;
  }
  std::set<int64_t> seen;
  for (TPValue* value : ValueContainerTest::Drain(db, kGroup)) TakeValue(value, seen);
  ExpectAcked(seen, acked);
  return true;
}

// Reopens a database image read-only and reads it as the converter does, through a read group
// with the channels listed at the last time, then one per channel of the stream: the same;
// false when the read reported damage (a negative result or the fatal state) or the open
// refused the files. The list holds the channels with value containers: not the marker channel.
bool AckedValuesThroughGroups(const std::string& path, bool multiPart, int64_t acked) {
  std::vector<int64_t> channels;
  for (int64_t channel = 1; channel <= CrashStream::kChannels; ++channel) channels.push_back(channel);
  std::vector<std::set<int64_t>> seen(channels.size() + 1);
  const ReadBack::SPReadBack read =
      ReadBack::ReadDataBase(path, multiPart, channels, [&](int pass, TPValue* value) {
        if (pass != ReadBack::kAllChannels) {
          EXPECT_EQ(value->channelId, channels[static_cast<size_t>(pass)]);
        }
        TakeValue(value, seen[static_cast<size_t>(pass + 1)]);
      });
  if (!read.opened || read.Damaged()) return false;
  EXPECT_TRUE(read.Complete());
  std::vector<int64_t> listed = read.listedChannels;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<int64_t>{1, 2, 3, 4, 5, 7, 8}));
  ExpectAcked(seen[0], acked, listed);
  for (size_t n = 0; n < channels.size(); ++n) ExpectAcked(seen[n + 1], acked, {channels[n]});
  return true;
}

// Power-cut images at `images` cuts spread evenly over `cuts`, each in a folder of its
// own: `readBack`(folder, cut, torn) answers whether every acknowledged value came back; false
// (damage reported) is allowed only where a frame rewritten in place may be torn.
void CheckCutImages(const char* layout, int images, const std::vector<RecordedCall>& calls, const std::vector<SPCut>& cuts,
                    const std::function<bool(const TestSupport::TempDir&, const SPCut&, bool)>& readBack) {
  ASSERT_FALSE(cuts.empty());
  std::mt19937_64 random(kSeed);
  int intact = 0;
  int reported = 0;
  for (int image = 0; image < images; ++image) {
    const SPCut& cut = cuts[cuts.size() * static_cast<size_t>(image) / static_cast<size_t>(images)];
    SCOPED_TRACE("cut behind call " + std::to_string(calls[cut.index].number) + ", image " + std::to_string(image));
    TestSupport::TempDir copy;
    const PowerCuts::SPImage cutImage = PowerCuts::PowerCutImage(calls, cut.index, random);
    for (const auto& [path, bytes] : cutImage.files) WriteFile(copy.Path(path.substr(path.rfind('/') + 1)), bytes);
    if (readBack(copy, cut, cutImage.torn)) {
      ++intact;
    } else {
      EXPECT_TRUE(cutImage.torn) << "damage reported where no in-place write was torn";
      ++reported;
    }
  }
  std::printf("%s: %d power-cut images intact, %d with a torn in-place frame reported\n", layout, intact, reported);
}

class WriteBarrier : public ::testing::TestWithParam<SPLayout> {};

TEST_P(WriteBarrier, InPlaceWritesNamingFramesFollowASyncOfTheAppendedFrames) {
  TestSupport::TempDir dir;
  const std::string record = dir.Path("record");
  const TPassSyncs passes = WriteRecorded(GetParam(), dir.Path("part"), record);
  const std::vector<RecordedCall> calls = TestSupport::ReadRecord(record);
  const std::vector<SPCut> cuts = CheckOrder(calls);
  int64_t syncs = 0;
  for (const RecordedCall& call : calls) syncs += call.operation == "sync";
  uint32_t barrierSyncs = 0;
  for (const uint32_t pass : passes) barrierSyncs += pass;
  std::printf("%s: %zu recorded calls, %lld data syncs, %u of them by the barrier, %zu cut points\n",
              GetParam().name, calls.size(), static_cast<long long>(syncs), barrierSyncs, cuts.size());
  EXPECT_GT(barrierSyncs, 0u);
  // At most one barrier sync per file with appended frames in the pass.
  const std::vector<SPPassFiles> files = PassFiles(calls);
  ASSERT_EQ(files.size(), passes.size());
  std::string figures;
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    const size_t appended = files[pass].appended.size();
    EXPECT_LE(passes[pass], appended) << "save pass " << pass;
    figures += " " + std::to_string(passes[pass]) + "/" + std::to_string(appended);
  }
  std::printf("%s: barrier syncs / files with appended frames per save pass:%s\n", GetParam().name, figures.c_str());
}

TEST_P(WriteBarrier, PowerCutsBehindInPlaceWritesKeepEveryAcknowledgedValue) {
  TestSupport::TempDir dir;
  const std::string record = dir.Path("record");
  const std::string base = dir.Path("part");
  WriteRecorded(GetParam(), base, record);
  const std::vector<RecordedCall> calls = TestSupport::ReadRecord(record);
  std::vector<SPCut> cuts = CheckOrder(calls);
  // Cuts after the first acknowledgement.
  std::erase_if(cuts, [](const SPCut& cut) { return cut.acked == 0; });
  CheckCutImages(GetParam().name, kImagesPerRun, calls, cuts,
                 [&](const TestSupport::TempDir& copy, const SPCut& cut, bool torn) {
    const bool back = AckedValuesBack(GetParam(), copy.Path("part"), cut.acked);
    // A single file is a database of its own: read it as the converter does.
    if (!GetParam().kind.multiPart && !AckedValuesThroughGroups(copy.Path("part.hds"), false, cut.acked)) {
      EXPECT_TRUE(torn) << "a read group reported damage where no in-place write was torn";
    }
    return back;
  });
}

// ---- The saves of the timer and the directory file, over a whole database ----

// The database with the timer's saves at hand; the test plays its threads.
class HousekeptDataBase : public StoringTest::PumpedStoringDataBase {
 public:
  using TPWriteDataBase::FlushSchedule;
};

constexpr int64_t kHourNs = int64_t{3600} * 1'000'000'000;

// A save pass of the database: its name and how the test starts it.
struct SPSaveKind {
  const char* name;
  void (*run)(HousekeptDataBase& db);
  bool syncsAtEnd;  // the pass ends with data syncs of its own (a flush's)
};

const SPSaveKind kSaveKinds[] = {
    // An hour on, every changed store is due: the timer saves them all, chained in file order.
    {"dirty-time save",
     [](HousekeptDataBase& db) {
       db.LastTimerTime = db.LastTimerTime.load() + kHourNs;
       db.FlushSchedule();
     },
     false},
    {"idle release", [](HousekeptDataBase& db) { db.GarbageCollection(); }, false},
    {"flush", [](HousekeptDataBase& db) { EXPECT_EQ(StoringTest::FlushNow(db), 0); }, true},
};
constexpr int kSaveRounds = 3;
constexpr int64_t kSaveBatchValues = 12000;
const std::string kPassEnd = "pass end";

// The barrier syncs of each save pass, by the kind of save.
using TKindSyncs = std::map<std::string, TPassSyncs>;

// Opens the database of the layout, hands over the stream in batches and after each batch
// runs one kind of save (in turn), each a recorded pass; then closes the database.
TKindSyncs WriteDataBaseRecorded(const SPLayout& layout, const std::string& path, const std::string& record,
                                 std::vector<SPSaveKind>& order) {
  HDB::HDBWriteStartup();
  Platform::TPFileFaultPlan plan;
  std::string problem;
  EXPECT_TRUE(plan.Parse("record:" + record, problem)) << problem;
  Platform::SetFileFaults(&plan);
  TKindSyncs syncs;
  {
    HousekeptDataBase db;
    db.OnePartFiles = layout.kind.onePartFiles;
    EXPECT_TRUE(db.OpenNow(path, layout.kind.multiPart));
    std::vector<int64_t> channels;
    for (int64_t channel = 1; channel <= CrashStream::kChannels; ++channel) channels.push_back(channel);
    const int64_t group = StoringTest::MakeGroup(db, channels);
    EXPECT_TRUE(db.StartStorage(group, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
    int64_t k = 0;
    for (int round = 0; round < kSaveRounds; ++round) {
      for (const SPSaveKind& kind : kSaveKinds) {
        for (const int64_t end = k + kSaveBatchValues; k < end; ++k) db.Queue(CrashStream::Make(kSeed, k));
        while (db.DoAddValues(true) > 0) db.RunAll();
        db.RunAll();
        Platform::MarkFileFaults(kPass);
        const uint32_t before = db.FlushStatistics.BarrierSyncs.load();
        kind.run(db);
        db.RunAll();
        Platform::MarkFileFaults(kPassEnd);
        syncs[kind.name].push_back(db.FlushStatistics.BarrierSyncs.load() - before);
        order.push_back(kind);
        if (kind.syncsAtEnd) Platform::MarkFileFaults(kAcked + std::to_string(k));
      }
    }
    db.Close();
    db.RunAll();
    EXPECT_EQ(db.State.load(), HDB::dsClosed);
  }
  Platform::SetFileFaults(nullptr);
  return syncs;
}

// Every value of the stream up to `count` reads back once from the closed database, as the
// converter reads it, equal to what was handed over; the others read are the close's closing
// values. The listed channels come from the read of all; the marker channel, which the list
// leaves out, from a read of its own.
void ExpectStreamBack(const SPLayout& layout, const std::string& path, int64_t count) {
  constexpr int64_t kMarkerChannel = 6;
  std::vector<bool> seen(static_cast<size_t>(count));
  int64_t others = 0;
  const ReadBack::SPReadBack read =
      ReadBack::ReadDataBase(path, layout.kind.multiPart, {kMarkerChannel}, [&](int pass, TPValue* value) {
        // A marker counts from its channel's read, any other value from the read of all.
        const bool counted = (value->channelId == kMarkerChannel) == (pass != ReadBack::kAllChannels);
        const int64_t k = CrashStream::IndexOf(value->channelId, value->timeNs);
        if (counted && (k < 0 || k >= count)) ++others;
        if (counted && k >= 0 && k < count) {
          EXPECT_FALSE(seen[static_cast<size_t>(k)]) << "read twice: " << k;
          seen[static_cast<size_t>(k)] = true;
          TPValue* stored = CrashStream::Make(kSeed, k);
          EXPECT_TRUE(TPValue::IsEqual(value, stored)) << k;
          TPValue::Release(stored);
        }
        TPValue::Release(value);
      });
  ASSERT_TRUE(read.opened && read.Complete() && !read.Damaged());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0) << "of " << count << " values handed over";
  EXPECT_LE(others, CrashStream::kChannels) << "values read that were not handed over";
}

class WriteBarrierSaves : public ::testing::TestWithParam<SPLayout> {};

TEST_P(WriteBarrierSaves, EachSavePassSyncsAFileWithAppendedFramesAtMostOnce) {
  TestSupport::TempDir dir;
  const std::string record = dir.Path("record");
  std::vector<SPSaveKind> order;
  const TKindSyncs syncs = WriteDataBaseRecorded(GetParam(), dir.Path("line1"), record, order);
  // What the passes kept reached the files: the stream reads back whole.
  const int64_t handedOver = kSaveRounds * static_cast<int64_t>(std::size(kSaveKinds)) * kSaveBatchValues;
  ExpectStreamBack(GetParam(), dir.Path("line1"), handedOver);
  const std::vector<RecordedCall> calls = TestSupport::ReadRecord(record);
  CheckOrder(calls);
  const std::vector<SPPassFiles> files = PassFiles(calls);
  ASSERT_EQ(files.size(), order.size());
  std::map<std::string, size_t> seen;
  std::map<std::string, std::string> figures;
  for (size_t pass = 0; pass < order.size(); ++pass) {
    const SPSaveKind& kind = order[pass];
    const uint32_t barrier = syncs.at(kind.name)[seen[kind.name]++];
    const std::string where = std::string(kind.name) + ", round " + std::to_string(seen[kind.name]);
    EXPECT_LE(barrier, files[pass].appended.size()) << where;
    figures[kind.name] += " " + std::to_string(barrier) + "/" + std::to_string(files[pass].appended.size());
    if (kind.syncsAtEnd) continue;
    // Every sync of the pass is the barrier's: once, of a file with appended frames.
    for (const auto& [path, count] : files[pass].syncs) {
      EXPECT_EQ(count, 1) << where << ": " << path;
      EXPECT_EQ(files[pass].appended.count(path), 1u) << where << ": " << path << " synced without appended frames";
    }
  }
  for (const auto& [kind, text] : figures) {
    std::printf("%s: %s: barrier syncs / files with appended frames per pass:%s\n", GetParam().name, kind.c_str(),
                text.c_str());
  }
}

class WriteBarrierSavesSlow : public ::testing::TestWithParam<SPLayout> {};

// Power-cut images behind the in-place writes of every pass, before the next sync of their
// file, read back every value the last completed flush acknowledged, or report a torn frame.
TEST_P(WriteBarrierSavesSlow, PowerCutsBehindInPlaceWritesKeepEveryAcknowledgedValue) {
  TestSupport::TempDir dir;
  const std::string record = dir.Path("record");
  std::vector<SPSaveKind> order;
  WriteDataBaseRecorded(GetParam(), dir.Path("line1"), record, order);
  const std::vector<RecordedCall> calls = TestSupport::ReadRecord(record);
  std::vector<SPCut> cuts = CheckOrder(calls);
  // Cuts after the first acknowledgement and before the close (whose closing values are no
  // values of the stream).
  size_t closing = calls.size();
  while (closing > 0 && !(calls[closing - 1].operation == "#" && calls[closing - 1].path == kPassEnd)) --closing;
  std::erase_if(cuts, [closing](const SPCut& cut) { return cut.acked == 0 || cut.index >= closing; });
  CheckCutImages(GetParam().name, TestSupport::CampaignCount(kImagesPerRun, kImagesPerRun / 4), calls, cuts,
                 [&](const TestSupport::TempDir& copy, const SPCut& cut, bool) {
    return AckedValuesThroughGroups(copy.Path("line1"), GetParam().kind.multiPart, cut.acked);
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, WriteBarrierSaves, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<SPLayout>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Layouts, WriteBarrierSavesSlow, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<SPLayout>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Layouts, WriteBarrier, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<SPLayout>& info) { return std::string(info.param.name); });

}  // namespace
