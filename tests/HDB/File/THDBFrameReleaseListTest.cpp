// The places that moved frames leave in a stream registered with a release list: kept (the old
// copy stays readable) until a release up to their generation lays a free-space frame over
// them; places deferred after a mark wait for the next release; a stream taken out of the list
// forgets its places. A save pass keeps the writes in place of frames that name frames (reads
// see them) and writes them at its end behind one sync of the appended frames; a failed sync
// there writes none of them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "HDB/File/THDBFrameReleaseList.h"
#include "Platform/FileFaultPlan.h"
#include "support/FrameTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace FrameTest;

// The checker's line of the frame at `position` of the closed file.
std::string FrameLineAt(const std::vector<std::string>& lines, int64_t position) {
  for (const std::string& line : LinesOf(lines, "frame")) {
    if (line.rfind("frame " + std::to_string(position) + " ", 0) == 0) return line;
  }
  return {};
}

// Moves the frame to the end of the file (writing `content` there); its old place.
int64_t Move(PumpedDataBase& db, TestFrame& frame, const std::string& content) {
  const int64_t old = frame.GetPosition();
  frame.MoveOnNextSave(512);
  frame.SetContent(content);
  frame.SaveToFile(0);
  db.RunAll();
  return old;
}

TEST(FrameReleaseList, MovedFramesLeaveTheirPlacesUntilReleased) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  PumpedDataBase db;
  NewHdbFile file(path, &db);
  HDB::TPFrameReleaseList list;
  list.Register(file.stream.get());
  EXPECT_EQ(HDB::TPFrameReleaseList::Find(file.stream.get()), &list);
  int64_t first = 0;
  int64_t second = 0;
  {
    TestFrame one(&db, file.stream.get(), 128);
    TestFrame two(&db, file.stream.get(), 128);
    one.SetContent("one");
    two.SetContent("two");
    one.SaveToFile(0);
    two.SaveToFile(0);
    db.RunAll();
    first = Move(db, one, std::string(200, '1'));
    EXPECT_EQ(list.GetCount(), 1u);
    const uint64_t mark = list.Advance();
    second = Move(db, two, std::string(200, '2'));
    EXPECT_EQ(list.GetCount(), 2u);
    // The old copies are still whole frames of the file.
    EXPECT_EQ(ReadBytes(*file.stream, first + 1, 1), std::string(1, '\x05'));
    list.Release(mark);
    EXPECT_EQ(list.GetCount(), 1u) << "the place left after the mark waits";
    EXPECT_EQ(ReadBytes(*file.stream, second + 1, 1), std::string(1, '\x05'));
    list.Release(list.Advance());
    EXPECT_EQ(list.GetCount(), 0u);
  }
  list.Unregister(file.stream.get());
  EXPECT_EQ(HDB::TPFrameReleaseList::Find(file.stream.get()), nullptr);
  const std::vector<std::string> lines = file.Close();
  EXPECT_EQ(FrameLineAt(lines, first),
            "frame " + std::to_string(first) + " type 255 number 0 full 0 max 128 used 0 next 0");
  EXPECT_EQ(FrameLineAt(lines, second),
            "frame " + std::to_string(second) + " type 255 number 0 full 0 max 128 used 0 next 0");
}

TEST(FrameReleaseList, AStreamTakenOutForgetsItsPlaces) {
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  PumpedDataBase db;
  NewHdbFile file(path, &db);
  int64_t first = 0;
  {
    HDB::TPFrameReleaseList list;
    list.Register(file.stream.get());
    TestFrame one(&db, file.stream.get(), 128);
    one.SetContent("one");
    one.SaveToFile(0);
    db.RunAll();
    first = Move(db, one, std::string(200, '1'));
    EXPECT_EQ(list.GetCount(), 1u);
    list.Unregister(file.stream.get());
    EXPECT_EQ(list.GetCount(), 0u);
    list.Release(list.Advance());
  }
  EXPECT_EQ(HDB::TPFrameReleaseList::Find(file.stream.get()), nullptr) << "a list unregisters its streams when it goes";
  const std::string line = FrameLineAt(file.Close(), first);
  EXPECT_EQ(line.rfind("frame " + std::to_string(first) + " type 5 number 0 full 0 max 128 ", 0), 0u)
      << "the old copy stays: " << line;
}

// A directory frame written once before a save pass, rewritten twice in it around an appended
// frame; the pass's end is the caller's.
struct SPPassFixture {
  explicit SPPassFixture(const std::string& path) : file(path, &db) {
    list.Register(file.stream.get());
    directory.SetContent("one");
    directory.SaveToFile(0);
    db.RunAll();
    list.BeginSavePass(opened);
    for (const char* content : {"two", "six"}) {
      directory.SetContent(content);
      directory.SaveToFile(0);
      db.RunAll();
      if (data.IsWritten()) continue;
      data.SetContent("data");
      data.SaveToFile(0);
      db.RunAll();
    }
  }
  // The test frames' content is no directory the checker could read: the file goes unchecked.
  ~SPPassFixture() {
    list.Unregister(file.stream.get());
    file.header.reset();
    file.stream.reset();
  }
  std::string DirectoryInFile() { return ReadBytes(*file.stream, directory.GetPosition() + HDB::kFrameHeaderSize, 3); }

  PumpedDataBase db;
  NewHdbFile file;
  HDB::TPFrameReleaseList list;
  std::atomic<int> opened{0};
  TestFrame directory{&db, file.stream.get(), 128, HDB::ftFileDir};
  TestFrame data{&db, file.stream.get(), 128};
};

TEST(FrameReleaseList, ASavePassWritesWhatNamesFramesAtItsEndBehindOneSync) {
  TestSupport::TempDir dir;
  SPPassFixture pass(dir.Path("plant.hds"));
  EXPECT_EQ(pass.DirectoryInFile(), "one") << "kept while the pass is open";
  EXPECT_EQ(pass.db.FlushStatistics.BarrierSyncs.load(), 0u);
  TestFrame reread(&pass.db, pass.file.stream.get(), pass.directory.GetPosition(), HDB::ftFileDir);
  EXPECT_GE(reread.LoadFromFile(0), 0);
  pass.db.RunAll();
  EXPECT_EQ(reread.Content(), "six") << "a read sees the kept writes";
  EXPECT_EQ(HDB::TPFileFrame::EndSavePass(&pass.db, pass.list, pass.opened), 0);
  EXPECT_EQ(pass.opened.load(), 0);
  EXPECT_EQ(pass.DirectoryInFile(), "six");
  EXPECT_EQ(pass.db.FlushStatistics.BarrierSyncs.load(), 1u);
  EXPECT_FALSE(pass.file.stream->AppendedSinceFlush());
  // With the pass ended a rewrite goes to the file at once.
  pass.directory.SetContent("ten");
  pass.directory.SaveToFile(0);
  pass.db.RunAll();
  EXPECT_EQ(pass.DirectoryInFile(), "ten");
}

TEST(FrameReleaseList, AFailedSyncAtAPassEndWritesNothingItKept) {
  TestSupport::TempDir dir;
  SPPassFixture pass(dir.Path("plant.hds"));
  Platform::TPFileFaultPlan plan;
  std::string problem;
  ASSERT_TRUE(plan.Parse("sync:plant.hds:at=1,fail=EIO", problem)) << problem;
  Platform::SetFileFaults(&plan);
  const int ended = HDB::TPFileFrame::EndSavePass(&pass.db, pass.list, pass.opened);
  Platform::SetFileFaults(nullptr);
  EXPECT_EQ(ended, HDB::HDBERR_FRAME_WRITE);
  EXPECT_EQ(pass.db.State.load(), HDB::dsFatalError);
  EXPECT_EQ(pass.DirectoryInFile(), "one") << "no pointer ahead of what it names";
  EXPECT_EQ(HDB::TPFileFrame::WriteKept(&pass.db, pass.list), 0) << "nothing kept is left";
}

}  // namespace
