// The places that moved frames leave in a stream registered with a release list: kept (the old
// copy stays readable) until a release up to their generation lays a free-space frame over
// them; places deferred after a mark wait for the next release; a stream taken out of the list
// forgets its places.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HDB/File/THDBFrameReleaseList.h"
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

}  // namespace
