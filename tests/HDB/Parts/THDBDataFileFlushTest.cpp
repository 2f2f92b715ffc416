// Flushing and closing part files: pending and queued flushes, the cleanly-closed flag (file
// byte 226), failing saves and syncs, closing before the open finished or without a flush,
// deleting a part's files, raising the format version, the release of idle objects and of
// moved frames' old places, and a writer killed right after a frame moved.
#include <gtest/gtest.h>

#include "Common/Streams/TPFileStream.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/DataFileTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace DataFileTest;
using FrameTest::ExpectGoodHdbFile;
using HDB::TPDataFile;

const DataBaseKind kThreeFiles{.multiPart = true};
constexpr int64_t kChannel = 0x51;

size_t CountPriority(TestSupport::RecordingLog& log, int priority) {
  size_t count = 0;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    count += entry.priority == priority;
  }
  return count;
}

// Adds `count` floats of the channel, one a second from `first` on.
void AddFloats(TPDataFile& part, int64_t first, int count) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(part.AddValue(Float(kChannel, first + i * kSecond, i * 0.5f)));
}

// The values the checker finds in the file's value frames.
size_t StoredValues(const std::string& path, std::vector<std::string> options = {}) {
  size_t count = 0;
  for (const auto& [frame, values] : FrameTest::CheckedValues(path, std::move(options))) count += values.size();
  return count;
}

// A part opened in a new single file, as the tests below start.
class DataFileFlush : public testing::Test {
 protected:
  DataFileFlush() : path(dir.Path("data.hds")), part(NewPart(db, dir.Path("data"))) {
    EXPECT_EQ(Open(db, *part).result, 0);
  }
  ~DataFileFlush() override { part.reset(); }

  TestSupport::TempDir dir;
  const std::string path;
  PartDataBase db;
  std::unique_ptr<TPDataFile> part;
};

// A flush asked for while one is pending and nothing was stored since is that flush (or a join
// of it with the wait given) and queues nothing else; once it has finished the next flush is a
// full one again. The flush counters count every call, the busy ones and the finished ones.
TEST_F(DataFileFlush, ASecondFlushWithoutNewValuesIsThePendingOne) {
  const HDB::SPFlushStatistics& counters = db.FlushStatistics;
  const int first = part->Flush(0);
  ASSERT_GT(first, 0);
  EXPECT_EQ(part->GetFlushTicket(), first);
  const size_t tickets = db.TicketCount();
  EXPECT_EQ(part->Flush(0), first);
  EXPECT_EQ(db.TicketCount(), tickets);
  EngineTest::Journal journal;
  EngineTest::JournalStep step(journal, "gate");
  static constexpr int64_t kNoArgument = 0;
  const int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, step.Closure(), &kNoArgument);
  const int joined = part->Flush(gate);
  EXPECT_NE(joined, first);
  const std::optional<EngineTest::SPCommandTicket> join = db.Ticket(joined);
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(std::set<int>({join->Wait1, join->Wait2}), std::set<int>({gate, first}));
  EXPECT_EQ(db.TicketCount(), tickets + 2);
  int gateId = gate;
  db.SetCommandDone(&gateId);
  db.RunAll();
  EXPECT_EQ(part->GetFlushTicket(), 0);
  EXPECT_EQ(counters.Flushs.load(), 3u);
  EXPECT_EQ(counters.Busy.load(), 2u);
  EXPECT_EQ(counters.Done.load(), 1u);
  const Outcome again = Flush(db, *part);
  EXPECT_NE(again.answer, first);
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(counters.Flushs.load(), 4u);
  EXPECT_EQ(counters.Busy.load(), 2u);
  EXPECT_EQ(counters.Done.load(), 2u);
}

// Flush, a value, flush again: the second flush starts after the first and writes the value.
TEST_F(DataFileFlush, AFlushAfterNewValuesRunsBehindThePendingOne) {
  const int first = part->Flush(0);
  AddFloats(*part, kStart, 3);
  const int second = part->Flush(0);
  ASSERT_GT(second, first);
  const std::optional<EngineTest::SPCommandTicket> done = db.Ticket(second);
  ASSERT_TRUE(done.has_value());
  const std::optional<EngineTest::SPCommandTicket> doFlush = db.Ticket(done->Wait1);
  ASSERT_TRUE(doFlush.has_value());
  EXPECT_TRUE(doFlush->Wait1 == first || doFlush->Wait2 == first) << "the second flush waits for the first";
  db.RunAll();
  EXPECT_EQ(part->GetFlushTicket(), 0);
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  EXPECT_EQ(Close(db, *part).result, 0);
  EXPECT_EQ(StoredValues(path), 3u);
}

// The cleanly-closed flag: clear in a new part until its first flush sets it; a value clears it
// on disk at once; a flush sets it again, unless a value came between the flush's request and
// the header's save.
TEST_F(DataFileFlush, TheCleanlyClosedFlagFollowsTheValues) {
  EXPECT_EQ(CleanlyClosedByte(path), 0);
  EXPECT_EQ(Flush(db, *part).result, 0);
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  AddFloats(*part, kStart, 2);
  db.RunAll();
  EXPECT_EQ(CleanlyClosedByte(path), 0);
  EXPECT_TRUE(part->IsDirty());
  const int flush = part->Flush(0);
  EXPECT_FALSE(part->IsDirty());
  AddFloats(*part, kStart + 10 * kSecond, 1);
  EngineTest::TicketWatch watch;
  EngineTest::WatchTicket(db, flush, watch);
  db.RunAll();
  EXPECT_EQ(watch.result.load(), 0);
  EXPECT_EQ(CleanlyClosedByte(path), 0) << "a value stored between Flush and DoFlush2";
  EXPECT_EQ(Flush(db, *part).result, 0);
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  EXPECT_EQ(Close(db, *part).result, 0);
  EXPECT_EQ(StoredValues(path), 3u);
}

// A value stored after a flush queued its saves may be in none of them: that flush leaves the
// flag clear also when a second flush, asked for after the value, has cleared the dirty mark.
TEST_F(DataFileFlush, AValueAfterTheSavesKeepsTheFlagClearBehindASecondFlush) {
  AddFloats(*part, kStart, 2);
  const int first = part->Flush(0);
  const int doFlush = db.Ticket(first)->Wait1;
  db.RunUntil([&] { return !db.Ticket(doFlush).has_value(); });
  AddFloats(*part, kStart + 10 * kSecond, 1);
  part->Flush(0);
  EXPECT_FALSE(part->IsDirty());
  db.RunUntil([&] { return !db.Ticket(first).has_value(); });
  EXPECT_EQ(CleanlyClosedByte(path), 0) << "the first flush's header";
  db.RunAll();
  EXPECT_EQ(CleanlyClosedByte(path), 1) << "the second flush's header";
  EXPECT_EQ(Close(db, *part).result, 0);
  EXPECT_EQ(StoredValues(path), 3u);
}

// A store whose save is refused (-108, before a byte is written) fails the flush: one Error
// line, byte 226 stays 0; the next flush writes the store and sets it.
TEST_F(DataFileFlush, ARefusedSaveLeavesTheFlagClearUntilTheNextFlush) {
  TestSupport::ScopedRecordingLog log;
  Client::TPChannel* channel = new Client::TPChannel(kChannel, 0);
  channel->ChangeTime = At(kStart);
  ASSERT_TRUE(part->AddChannelConfig(channel));
  part->GetConfigLog()->GetCurrentFrame()->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
  log.Take();
  const Outcome failed = Flush(db, *part);
  EXPECT_TRUE(failed.finished);
  EXPECT_EQ(failed.result, 0) << "a flush's end reports 0 whatever came before";
  EXPECT_EQ(CleanlyClosedByte(path), 0);
  EXPECT_EQ(CountLogged(log, "Flush of " + dir.Path("data") + " failed (-108)"), 1u);
  EXPECT_EQ(CountPriority(log, LOG_ERROR), 1u);
  EXPECT_EQ(db.State.load(), HDB::dsClosed) << "a refused write is no fatal error";
  EXPECT_EQ(FrameTest::LinesOf(FrameTest::CheckFile(path, {"--unclean"}), "config").size(), 0u);
  EXPECT_EQ(Flush(db, *part).result, 0);
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  EXPECT_EQ(CountPriority(log, LOG_ERROR), 0u);
  EXPECT_EQ(Close(db, *part).result, 0);
  EXPECT_EQ(FrameTest::LinesOf(ExpectGoodHdbFile(path), "config").size(), 1u);
}

// A failing data sync and a failing folder sync are fatal file errors, reported once; nothing
// is written after them. The data sync first fails in front of the flush's first in-place write
// (the header's unclean mark), which then never reaches the file: it reads as created, with
// its preallocated tail. The folder
// sync fails once the flush has written its frames; a flush queued behind writes nothing.
TEST(DataFileFlushFaults, AFailingSyncIsFatal) {
  for (const bool folder : {false, true}) {
    TestSupport::TempDir dir;
    const std::string path = dir.Path("data.hds");
    TestSupport::ScopedRecordingLog log;
    PartDataBase db;
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    AddFloats(*part, kStart, 3);
    // The new part's open synced the folder; a file made since (another part's) leaves the sync
    // to the flush.
    db.FolderSyncNeeded = folder;
    {
      PathFaults faults;
      (folder ? faults.folderSyncs : faults.syncs).insert(folder ? dir.Root() : "/data.hds");
      const int first = part->Flush(0);
      const int doFlush = db.Ticket(first)->Wait1;
      // Further values come once the first flush has queued its saves; a second flush takes them.
      db.RunUntil([&] { return !db.Ticket(doFlush).has_value(); });
      AddFloats(*part, kStart + 100 * kSecond, 2);
      const int second = part->Flush(0);
      ASSERT_GT(second, first);
      db.RunAll();
    }
    EXPECT_EQ(db.State.load(), HDB::dsFatalError) << folder;
    EXPECT_EQ(CountLogged(log, "A fatal error has occured"), 1u) << folder;
    EXPECT_EQ(CountLogged(log, folder ? "@ folder sync" : "@ fdatasync"), 1u) << folder;
    EXPECT_TRUE(db.AllTablesEmpty()) << folder;
    part.reset();
    if (folder) {
      EXPECT_EQ(StoredValues(path, {"--unclean"}), 3u) << "the queued flush wrote nothing";
    } else {
      // The file keeps its preallocated zero tail: the fence refused the close's size change too.
      const int64_t step = Common::TPFileStream(path, Common::TPFileStreamOptions{.readOnly = true}).GrowthStep();
      // The first flush's saves precede its sync; the second flush's two values never reach the file.
      EXPECT_EQ(StoredValues(path, {"--crash", std::to_string(step)}), 3u) << "nothing was written after the failed sync";
    }
  }
}

// Close: the part is no longer ready at once, waits for its open, flushes, and leaves nothing
// open; with the skip option and the database's no-flush-on-close set it does not flush.
TEST(DataFileClose, ACloseWaitsForTheOpen) {
  TestSupport::TempDir dir;
  PartDataBase db;
  std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
  const int open = part->Open(0);
  ASSERT_GT(open, 0);
  const int close = part->Close(0, true);
  EXPECT_FALSE(part->IsReady());
  EXPECT_TRUE(part->IsClosing());
  EXPECT_FALSE(part->IsOpened());
  EngineTest::TicketWatch watch;
  EngineTest::WatchTicket(db, close, watch);
  db.RunAll();
  EXPECT_EQ(watch.result.load(), 0);
  EXPECT_FALSE(part->IsReady()) << "a close before the open finished leaves the part unready";
  EXPECT_FALSE(part->IsWritable());
  EXPECT_FALSE(part->IsClosing());
  EXPECT_EQ(part->GetIndexStream(), nullptr);
  EXPECT_EQ(DescriptorsIn(dir.Root()), 0);
  EXPECT_TRUE(db.AllTablesEmpty());
  part.reset();
  ExpectGoodHdbFile(dir.Path("data.hds"));
}

TEST(DataFileClose, WithoutAFinalFlush) {
  for (const bool skip : {true, false}) {
    TestSupport::TempDir dir;
    const std::string path = dir.Path("data.hds");
    PartDataBase db;
    db.NoFlushOnClose = true;
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    AddFloats(*part, kStart, 2);
    ASSERT_EQ(Flush(db, *part).result, 0);
    AddFloats(*part, kStart + 10 * kSecond, 2);
    const uint32_t flushes = db.FlushStatistics.Flushs.load();
    EXPECT_EQ(Close(db, *part, skip).result, 0);
    EXPECT_EQ(part->GetValueCount(), 0);
    EXPECT_EQ(part->GetValueContainerCount(), 0);
    EXPECT_EQ(DescriptorsIn(dir.Root()), 0);
    EXPECT_EQ(db.FlushStatistics.Flushs.load(), flushes + (skip ? 0u : 1u)) << skip;
    EXPECT_EQ(CleanlyClosedByte(path), skip ? 0 : 1) << skip;
    EXPECT_EQ(StoredValues(path, skip ? std::vector<std::string>{"--unclean"} : std::vector<std::string>{}),
              skip ? 2u : 4u);
  }
}

// Deleting the files of a part at its close: every file, also one that is gone already; a
// file that cannot be deleted keeps the ones behind it. Either outcome is a Notice.
TEST(DataFileClose, DeleteOnClose) {
  struct Case {
    const char* title;
    DataBaseKind kind;
    std::string blockedValues;  // "gone" or "folder"
    std::vector<std::string> left;
    const char* line;
  };
  const Case cases[] = {
      {"single file", {}, "", {}, "Delete measurementfile part "},
      {"three files", kThreeFiles, "", {}, "Delete measurementfile part "},
      {"three files, .hdv gone", kThreeFiles, "gone", {}, "Delete measurementfile part "},
      {"three files, .hdv a folder",
       kThreeFiles,
       "folder",
       {"data.hdm", "data.hdv"},
       "Delete measurementfile part %s failed"},
  };
  for (const Case& test : cases) {
    TestSupport::TempDir dir;
    const std::string name = dir.Path("data");
    TestSupport::ScopedRecordingLog log;
    PartDataBase db(test.kind);
    std::unique_ptr<TPDataFile> part = NewPart(db, name);
    ASSERT_EQ(Open(db, *part).result, 0);
    AddFloats(*part, kStart, 2);
    if (!test.blockedValues.empty()) {
      ASSERT_TRUE(Platform::RemoveFile(name + ".hdv"));
      if (test.blockedValues == "folder") {
        ASSERT_TRUE(Platform::CreateFolders(name + ".hdv/inside", 0700));
      }
    }
    db.FolderSyncNeeded = false;
    part->SetDeleteOnClose(true);
    EXPECT_EQ(Close(db, *part).result, 0) << test.title;
    EXPECT_EQ(FolderNames(dir.Root()), test.left) << test.title;
    EXPECT_TRUE(db.FolderSyncNeeded.load()) << test.title;
    const std::vector<TestSupport::LogEntry> entries = log.Take();
    const bool failed = !test.left.empty();
    const std::string expected = std::string("Delete measurementfile part ") + name + (failed ? " failed" : "");
    size_t found = 0;
    for (const TestSupport::LogEntry& entry : entries) {
      if (entry.text != expected) continue;
      ++found;
      EXPECT_EQ(entry.priority, LOG_NOTICE) << test.title;
    }
    EXPECT_EQ(found, 1u) << test.title;
  }
}

// Raising the format version rewrites the signature of every file of the part and the
// database's version; a lower or equal version, or a read-only part, changes nothing.
TEST(DataFileVersion, RaiseFileVersionRewritesEverySignature) {
  for (const DataBaseKind& kind : {DataBaseKind{}, kThreeFiles}) {
    TestSupport::TempDir dir;
    const std::string name = dir.Path("data");
    const std::vector<std::string> files =
        kind.multiPart ? std::vector<std::string>{".hdi", ".hdv", ".hdm"} : std::vector<std::string>{".hds"};
    {
      PartDataBase db(kind);
      std::unique_ptr<TPDataFile> part = NewPart(db, name);
      ASSERT_EQ(Open(db, *part).result, 0);
      EXPECT_FALSE(part->RaiseFileVersion(21));
      EXPECT_TRUE(part->RaiseFileVersion(23));
      EXPECT_EQ(part->GetFormatVersion(), 23);
      EXPECT_EQ(db.GetFileVersion(), 23);
      EXPECT_FALSE(part->RaiseFileVersion(22));
      EXPECT_EQ(part->GetFormatVersion(), 23);
      EXPECT_EQ(Close(db, *part).result, 0);
    }
    std::vector<std::string> versions;
    for (const std::string& file : files) versions.push_back(file.substr(1) + " 23");
    EXPECT_EQ(PartFileVersions(name + files[0]), versions);
    ExpectGoodHdbFile(name + files[0], {"--format", "23"});
    const std::string before = ReadFile(name + files[0]);
    PartDataBase db({.multiPart = kind.multiPart, .readOnly = true});
    std::unique_ptr<TPDataFile> part = NewPart(db, name);
    ASSERT_EQ(Open(db, *part).result, 0);
    EXPECT_FALSE(part->RaiseFileVersion(24));
    part.reset();
    EXPECT_TRUE(ReadFile(name + files[0]) == before);
  }
}

// A signature that cannot be rewritten is a fatal file error; the raise answers false.
TEST(DataFileVersion, ASignatureThatCannotBeWrittenIsFatal) {
  TestSupport::TempDir dir;
  TestSupport::ScopedRecordingLog log;
  PartDataBase db(kThreeFiles);
  std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
  ASSERT_EQ(Open(db, *part).result, 0);
  {
    PathFaults faults;
    faults.writes.insert("/data.hdm");
    EXPECT_FALSE(part->RaiseFileVersion(22));
  }
  EXPECT_EQ(db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(CountLogged(log, "A fatal error has occured"), 1u);
  EXPECT_EQ(CountLogged(log, "Error: Error while writing to file " + dir.Path("data.hdm")), 1u);
}

// A flush asked for while the part opens runs after the open: the header keeps the counts it
// was opened with.
TEST(DataFileFlushOrder, AFlushWhileOpeningWaitsForTheOpen) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("data.hds");
  MakePart({}, dir.Path("data"), 0, [](FrameTest::PumpedDataBase&, TPDataFile& part) { AddFloats(part, kStart, 4); });
  PartDataBase db;
  std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
  const int open = part->Open(0);
  ASSERT_GT(open, 0);
  const Outcome flushed = Flush(db, *part);
  EXPECT_EQ(flushed.result, 0);
  EXPECT_TRUE(part->IsReady());
  EXPECT_EQ(part->GetValueCount(), 4);
  EXPECT_EQ(Close(db, *part).result, 0);
  const std::vector<std::string> lines = ExpectGoodHdbFile(path);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "header ValueCount 4"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "header FirstTime " + std::to_string(kStart)), lines.end());
}

// The release of idle objects: a writable part saves its header with the counts (the flag
// untouched); a read-only part saves nothing.
TEST(DataFileIdle, ReleaseIdleObjects) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("data.hds");
  {
    PartDataBase db;
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    AddFloats(*part, kStart, 5);
    db.RunAll();
    ASSERT_EQ(CleanlyClosedByte(path), 0);
    part->ReleaseIdleObjects();
    db.RunAll();
    const std::vector<std::string> lines = FrameTest::CheckFile(path, {"--unclean"});
    EXPECT_NE(std::find(lines.begin(), lines.end(), "header ValueCount 5"), lines.end());
    EXPECT_EQ(CleanlyClosedByte(path), 0);
    EXPECT_EQ(Close(db, *part).result, 0);
  }
  const std::string before = ReadFile(path);
  PartDataBase db({.readOnly = true});
  db.DataFile = NewPart(db, dir.Path("data")).release();
  auto* part = static_cast<TPDataFile*>(db.DataFile.load());
  ASSERT_EQ(Open(db, *part).result, 0);
  EXPECT_EQ(part->GetValueCount(), 5);
  db.GarbageCollection();
  db.RunAll();
  EXPECT_TRUE(ReadFile(path) == before);
}

// A moved frame's old place stays a whole copy until a flush begun after the move has put the
// new place on the disk: a flush already under way when the frame moved, or a flush that
// failed, leaves it; the next completed flush lays a free-space frame over it.
TEST_F(DataFileFlush, MovedFramesAreFreedByTheFirstFlushBegunAfterTheMove) {
  const auto kindAt = [&](int64_t position) {
    return static_cast<int>(static_cast<unsigned char>(ReadFile(path).at(static_cast<size_t>(position) + 1)));
  };
  FrameTest::TestFrame frame(&db, part->GetIndexStream(), 128);
  frame.SetContent("first");
  frame.SaveToFile(0);
  db.RunAll();
  const int64_t first = frame.GetPosition();
  const int flush = part->Flush(0);
  const int doFlush = db.Ticket(flush)->Wait1;
  db.RunUntil([&] { return !db.Ticket(doFlush).has_value(); });
  frame.MoveOnNextSave(512);
  frame.SetContent(std::string(200, 'm'));
  frame.SaveToFile(0);
  db.RunAll();
  EXPECT_EQ(part->GetReleaseList().GetCount(), 1u);
  EXPECT_EQ(kindAt(first), HDB::ftConfigLog) << "the flush under way keeps the old copy";

  Client::TPChannel* channel = new Client::TPChannel(kChannel, 0);
  channel->ChangeTime = At(kStart);
  ASSERT_TRUE(part->AddChannelConfig(channel));
  part->GetConfigLog()->GetCurrentFrame()->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
  EXPECT_TRUE(Flush(db, *part).finished);
  EXPECT_EQ(CleanlyClosedByte(path), 0);
  EXPECT_EQ(kindAt(first), HDB::ftConfigLog) << "a failed flush keeps the old copy";

  EXPECT_EQ(Flush(db, *part).result, 0);
  EXPECT_EQ(part->GetReleaseList().GetCount(), 0u);
  EXPECT_EQ(kindAt(first), HDB::ftAlign);
}

// Unload: a flush, then the containers leave memory; the part stays open and reads them again.
TEST_F(DataFileFlush, UnloadFlushesAndEmptiesTheContainers) {
  AddFloats(*part, kStart, 3);
  const Outcome unloaded = RunChain(db, [&] { return part->Unload(0); });
  EXPECT_EQ(unloaded.result, 0);
  EXPECT_TRUE(part->IsReady());
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  const HDB::SPValueContainerList* slices = part->GetValueIndex()->GetSlices(kChannel);
  ASSERT_NE(slices, nullptr);
  for (const auto& [begin, info] : slices->Slices) {
    EXPECT_TRUE(info.Container == nullptr || !info.Container->IsInMemory()) << begin;
  }
}

// --- A writer killed right after a frame moved.

constexpr uint8_t kSecondMeans = 2;  // means of 1 s; the second class keeps 1 min
constexpr int kFlushedSeconds = 6;
constexpr int kSamplesPerSecond = 4;

// Noisy floats of the channel, four a second over `seconds` seconds from second `first` on:
// mean records that pack poorly.
void AddNoise(TPDataFile& part, std::mt19937& random, int first, int seconds) {
  std::uniform_real_distribution<float> noise(-1000.0f, 1000.0f);
  for (int i = 0; i < seconds * kSamplesPerSecond; ++i) {
    const int64_t ns = kStart + first * kSecond + i * (kSecond / kSamplesPerSecond);
    ASSERT_TRUE(part.AddValue(Float(kChannel, ns, noise(random))));
  }
}

// Where frame 0 of the channel's 1 s means lies.
int64_t MeanFramePlace(const TPDataFile& part) {
  return part.GetMeanClass()->GetManager()->GetSlices(kChannel)->Slices.begin()->second.FirstFramePosition;
}

// Shrinks the frame at `place` to the bytes it uses, free space behind it, as another writer
// leaves a frame: further records do not fit its place, not even packed.
void MakeFrameTight(const std::string& path, int64_t place) {
  HDB::SPFrameHeader header;
  std::memcpy(&header, FrameTest::ReadBytes(path, place, sizeof header).data(), sizeof header);
  const auto used = static_cast<uint32_t>(header.UsedSize);
  ASSERT_LT(used, header.MaximumSize);
  {
    Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
    int error = 0;
    ASSERT_TRUE(HDB::TPFileFrame::WriteFreeSpace(stream, place + used, header.MaximumSize - used, &error));
  }
  ValueContainerTest::PatchFrameHeader(path, place, [used](HDB::SPFrameHeader& tight) { tight.MaximumSize = used; });
}

// The raw values and the 1 s means of the flushed seconds as the part reads them, one
// "<interval code> <ns from the start> <kind> <value>" each.
std::vector<std::string> ReadFlushedSeconds(FrameTest::PumpedDataBase& db, TPDataFile& part) {
  std::vector<std::string> texts;
  for (const uint8_t interval : {uint8_t{1}, kSecondMeans}) {
    const int64_t group = 0x6000 + interval;
    const int64_t end = kStart + kFlushedSeconds * kSecond - 1;
    ValueContainerTest::AddReadGroup(db, group, {kChannel}, {.begin = kStart, .end = end, .intervalCode = interval});
    EXPECT_EQ(RunChain(db, [&] { return part.ReadValues(0, group); }).result, 0) << int{interval};
    for (TPValue* value : ValueContainerTest::Drain(db, group)) {
      texts.push_back(std::to_string(interval) + " " + std::to_string(value->timeNs - kStart) + " " +
                      std::to_string(static_cast<int>(value->kind)) + " " + value->GetText());
      TPValue::Release(value);
    }
  }
  return texts;
}

// A kill right after a mean frame moved in a flush, before that flush wrote the directory entry
// that names the new place, leaves the file as it is copied then. Opened read-only and writable,
// the copy gives back every value and mean the flush before covered, each once, without a fatal
// error: the old place still holds the frame.
TEST(DataFileFlushFaults, AKillRightAfterAFrameMovedLosesNothingTheFlushBeforeCovered) {
  TestSupport::TempDir dir;
  const std::string name = dir.Path("data");
  const std::string path = name + ".hds";
  std::mt19937 random(5);
  int64_t place = 0;
  MakePart({}, name, kSecondMeans, [&](FrameTest::PumpedDataBase& db, TPDataFile& part) {
    AddNoise(part, random, 0, kFlushedSeconds);
    ASSERT_EQ(Flush(db, part).result, 0);
    place = MeanFramePlace(part);
  });
  ASSERT_NE(place, 0);
  MakeFrameTight(path, place);
  std::vector<std::string> covered;
  {
    PartDataBase db({.readOnly = true});
    std::unique_ptr<TPDataFile> part = NewPart(db, name, kSecondMeans);
    ASSERT_EQ(Open(db, *part).result, 0);
    covered = ReadFlushedSeconds(db, *part);
  }
  ASSERT_EQ(covered.size(), static_cast<size_t>(kFlushedSeconds * (kSamplesPerSecond + 1)));

  // Forty more seconds: frame 0 moves in the next flush's saves. Right after the move's write
  // the file is copied, as a kill leaves it.
  const std::string killed = dir.Path("killed");
  ASSERT_TRUE(Platform::CreateFolders(killed, 0700));
  {
    PartDataBase db;
    std::unique_ptr<TPDataFile> part = NewPart(db, name, kSecondMeans);
    ASSERT_EQ(Open(db, *part).result, 0);
    AddNoise(*part, random, kFlushedSeconds, 40);
    bool copied = false;
    EngineTest::TicketWatch watch;
    EngineTest::WatchTicket(db, part->Flush(0), watch);
    db.RunAll([&] {
      if (!copied && MeanFramePlace(*part) != place) copied = std::filesystem::copy_file(path, killed + "/data.hds");
    });
    ASSERT_TRUE(copied) << "frame 0 did not move";
    EXPECT_TRUE(watch.done.load());
    EXPECT_EQ(watch.result.load(), 0);
  }
  for (const bool readOnly : {true, false}) {
    PartDataBase db({.readOnly = readOnly});
    std::unique_ptr<TPDataFile> part = NewPart(db, killed + "/data", kSecondMeans);
    EXPECT_EQ(Open(db, *part).result, 0) << "read-only " << readOnly;
    EXPECT_EQ(ReadFlushedSeconds(db, *part), covered) << "read-only " << readOnly;
    EXPECT_NE(db.State.load(), HDB::dsFatalError) << "read-only " << readOnly;
  }
}

}  // namespace
