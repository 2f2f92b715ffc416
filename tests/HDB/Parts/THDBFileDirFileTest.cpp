// The directory file of a multi-part database: its layout when new, its two chains of
// directory frames (a second frame at the 255th part, room made in a full one-file frame),
// read-only and version opens, files whose creation was cut short or whose header names no
// data chain, and damaged chains read as outside input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Runtime/ProgramVersion.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBFileSignature.h"
#include "support/FileDirTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace FileDirTest;
using DataFileTest::ReadFile;
using DataFileTest::WriteFile;

constexpr size_t kFirstDataPosition = 96 + 40;
constexpr size_t kFirstMeanPosition = 96 + 48;
constexpr size_t kPartRange = 96 + 88;
constexpr size_t kCleanlyClosed = 96 + 130;
constexpr size_t kSingleFileParts = 96 + 136;

size_t CriticalCount(TestSupport::RecordingLog& log) {
  size_t count = 0;
  for (const auto& entry : log.Take()) count += entry.priority == LOG_CRITICAL;
  return count;
}

// A new directory file: signature, header at 32, the data-part frame at 352 and the mean-part
// frame right behind it, each of type 2 with its capacity and kind; the header names both;
// a flush marks it cleanly closed; it reopens with the same settings.
struct NewLayoutCase {
  bool singleFileParts;
  int64_t meanFramePosition;
  int32_t capacity;
  int64_t partRange;
};

TEST(FileDirFile, NewFileLayout) {
  const NewLayoutCase cases[] = {{false, 8544, 254, kDayNs}, {true, 65888, 2046, 0}};
  for (const NewLayoutCase& c : cases) {
    SCOPED_TRACE(c.singleFileParts);
    TestSupport::TempDir dir;
    DirDataBase db({.singleFileParts = c.singleFileParts}, dir.Root());
    const Outcome opened = db.Open();
    ASSERT_EQ(opened.result, 0);
    EXPECT_TRUE(db.file->IsWritable());
    ASSERT_EQ(db.Flush().result, 0);
    const std::string bytes = ReadFile(db.name + ".hdd");
    ASSERT_EQ(db.file->GetStream()->Size(), c.meanFramePosition + c.capacity * 32 + 64);
    EXPECT_EQ(HDB::ReadFileSignature(*db.file->GetStream()), 21);
    EXPECT_EQ(IntAt(bytes, 32 + 1, 1), HDB::ftHeader);
    EXPECT_EQ(IntAt(bytes, kFirstDataPosition, 8), 352);
    EXPECT_EQ(IntAt(bytes, kFirstMeanPosition, 8), c.meanFramePosition);
    EXPECT_EQ(IntAt(bytes, kPartRange, 8), c.partRange);
    EXPECT_EQ(IntAt(bytes, kSingleFileParts, 1), c.singleFileParts ? 1 : 0);
    EXPECT_EQ(IntAt(bytes, kCleanlyClosed, 1), 1);
    const int64_t frames[][2] = {{352, 1}, {c.meanFramePosition, 2}};
    for (const auto& [position, kind] : frames) {
      const size_t at = static_cast<size_t>(position);
      EXPECT_EQ(IntAt(bytes, at + 1, 1), HDB::ftFileDir);
      EXPECT_EQ(IntAt(bytes, at + 2, 2), 0) << "frame number";
      EXPECT_EQ(IntAt(bytes, at + 16, 8), 0) << "next frame";
      EXPECT_EQ(IntAt(bytes, at + 32, 4), c.capacity);
      EXPECT_EQ(IntAt(bytes, at + 36, 4), 0);
      EXPECT_EQ(IntAt(bytes, at + 40, 1), kind);
    }
    ASSERT_EQ(db.Close().result, 0);
    ExpectGoodDatabase(db.name + ".hdd");
    db.MakeFile();
    ASSERT_EQ(db.Open().result, 0);
    EXPECT_EQ(db.file->IsSingleFileParts(), c.singleFileParts);
    EXPECT_EQ(db.file->GetPartRange(), c.partRange);
    EXPECT_EQ(db.State.load(), HDB::dsClosed);
  }
}

// The 255th data part of three-file parts starts frame number 1, linked from the first frame
// once written; both frames list their parts after reopening, and a repeated begin lists one
// part with the later entry's end.
TEST(FileDirFile, SecondFrameAtThe255thPartAndRepeatedBegins) {
  TestSupport::TempDir dir;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  for (int part = 0; part < 255; ++part) {
    const int64_t begin = kJuly21 + part * kDayNs;
    ASSERT_GT(RunChain(db, [&] { return db.file->AddDataPartEntry(0, begin, begin + kDayNs - 1, nullptr); }).answer, 0);
  }
  const HDB::TPFileDirFrame* last = db.file->DataParts().Dir.get();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->GetNumber(), 1);
  EXPECT_EQ(last->GetCount(), 1);
  EXPECT_TRUE(db.file->DataParts().PreviousDirs.empty()) << "the link is written and the full frame freed";
  const std::string bytes = ReadFile(db.name + ".hdd");
  EXPECT_EQ(IntAt(bytes, 352 + 16, 8), last->GetPosition());
  EXPECT_EQ(IntAt(bytes, 352 + 4, 1), 1) << "full flag";
  // The same begin again: the later end wins.
  ASSERT_GT(RunChain(db, [&] { return db.file->AddDataPartEntry(0, kJuly21, kJuly21 + 5, nullptr); }).answer, 0);
  ASSERT_EQ(db.Close().result, 0);
  // The checker refuses a chain that lists a begin twice.
  const TestSupport::OracleResult checked = TestSupport::RunOracle("hdbcheck.py", {"--database", db.name + ".hdd"});
  EXPECT_EQ(checked.exitCode, 1) << checked.output;
  db.MakeFile();
  ASSERT_EQ(db.Open().result, 0);
  const auto listed = ListedData(*db.file);
  ASSERT_EQ(listed.size(), 255u);
  EXPECT_EQ(listed.front(), std::make_pair(kJuly21, kJuly21 + 5));
  EXPECT_EQ(listed.back().first, kJuly21 + 254 * kDayNs);
}

// Parts listed faster than the directory's writes complete: a frame fills while the one before
// still waits for its write or its link, and every frame keeps its place in the chain all the
// same. Each case lists its parts in runs without a step between them, or holds the first link's
// write (set, not yet written) while the next frame fills.
struct FastListingCase {
  const char* why;
  bool singleFileParts;
  int parts;
  int run;            // parts listed between two runs of the steps
  bool holdFirstLink;  // stop the steps once the first link is set, before its write
};

TEST(FileDirFile, EveryFrameIsLinkedWhateverOrderTheWritesComeIn) {
  const FastListingCase cases[] = {
      {"each part's writes done before the next part", false, 1000, 1, false},
      {"two frames fill between two runs", false, 1000, 400, false},
      {"three frames full before any write", false, 1000, 1000, false},
      {"the first link held while the next frame fills", false, 600, 1, true},
      {"one-file frames, all before any write", true, 4100, 4100, false},
  };
  for (const FastListingCase& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir dir;
    DirDataBase db({.singleFileParts = c.singleFileParts}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    const auto& waiting = db.file->DataParts().PreviousDirs;
    const auto firstLinkSet = [&] { return !waiting.empty() && waiting.front()->GetNextFrame() != 0; };
    bool held = false;
    for (int part = 0; part < c.parts; ++part) {
      const int64_t begin = kJuly21 + part * kDayNs;
      ASSERT_GT(db.file->AddDataPartEntry(0, begin, begin + kDayNs - 1, nullptr), 0);
      if ((part + 1) % c.run != 0) continue;
      if (c.holdFirstLink && !held && !waiting.empty()) {
        db.RunUntil(firstLinkSet);
        ASSERT_TRUE(firstLinkSet());
        ASSERT_NE(waiting.front()->GetStoreTicket(), 0) << "the link's write is pending";
        held = true;
        continue;
      }
      if (!held || part >= 2 * 254) db.RunAll();
    }
    db.RunAll();
    ASSERT_EQ(db.Flush().result, 0);
    EXPECT_TRUE(waiting.empty()) << "every full frame linked, written and freed";
    ASSERT_EQ(db.Close().result, 0);
    ExpectGoodDatabase(db.name + ".hdd");
    ASSERT_EQ(db.Reopen().result, 0);
    const auto listed = ListedData(*db.file);
    ASSERT_EQ(listed.size(), static_cast<size_t>(c.parts));
    for (int part = 0; part < c.parts; ++part) {
      const int64_t begin = kJuly21 + part * kDayNs;
      ASSERT_EQ(listed[static_cast<size_t>(part)], std::make_pair(begin, begin + kDayNs - 1)) << part;
    }
  }
}

// With one-file parts a full last frame makes room by removing an entry of a missing part; a
// new frame comes only when no such entry is in it.
TEST(FileDirFile, FullOneFileFrameMakesRoomFromMissingParts) {
  TestSupport::TempDir dir;
  DirDataBase db({.singleFileParts = true}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  for (int part = 0; part < 2046; ++part) {
    const int64_t begin = kJuly21 + part * kMinuteNs;
    db.file->AddDataPartEntry(0, begin, begin + kMinuteNs - 1, nullptr);
  }
  db.RunAll();
  ASSERT_EQ(db.Close().result, 0);
  const int64_t size = static_cast<int64_t>(ReadFile(db.name + ".hdd").size());
  db.MakeFile();
  ASSERT_EQ(db.Open().result, 0);
  // No part file exists: every listed part is missing.
  ASSERT_TRUE(db.file->DataParts().Entries.begin()->second.Missing);
  const int64_t begin = kJuly21 + 3000 * kMinuteNs;
  ASSERT_GT(RunChain(db, [&] { return db.file->AddDataPartEntry(0, begin, begin + kMinuteNs - 1, nullptr); }).answer, 0);
  EXPECT_EQ(db.file->DataParts().Dir->GetNumber(), 0);
  EXPECT_EQ(db.file->DataParts().Dir->GetCount(), 2046);
  EXPECT_EQ(db.file->DataParts().Entries.count(kJuly21), 0u);
  EXPECT_EQ(db.file->DataParts().Entries.size(), 2046u);
  ASSERT_EQ(db.Close().result, 0);
  EXPECT_EQ(static_cast<int64_t>(ReadFile(db.name + ".hdd").size()), size);
  ExpectGoodDatabase(db.name + ".hdd");
}

// A read-only database opens the file read-only, lists its parts and leaves it as it was; a
// file of version 23 raises a version-21 database, one of version 20 keeps its own.
TEST(FileDirFile, ReadOnlyAndVersions) {
  const std::pair<int, int> versions[] = {{23, 23}, {20, 21}};
  for (const auto& [fileVersion, databaseVersion] : versions) {
    SCOPED_TRACE(fileVersion);
    TestSupport::TempDir dir;
    {
      DirDataBase db({}, dir.Root());
      ASSERT_EQ(db.Open().result, 0);
      RunChain(db, [&] { return db.file->AddDataPartEntry(0, kJuly21, kJuly21 + kDayNs - 1, nullptr); });
      ASSERT_EQ(db.Close().result, 0);
      Common::TPFileStream stream(db.name + ".hdd", {});
      HDB::WriteFileSignature(stream, fileVersion, true);
    }
    const std::string before = ReadFile(dir.Path("line1.hdd"));
    DirDataBase db({.readOnly = true}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    EXPECT_FALSE(db.file->IsWritable());
    EXPECT_EQ(db.file->GetFormatVersion(), fileVersion);
    EXPECT_EQ(db.GetFileVersion(), databaseVersion);
    EXPECT_EQ(ListedData(*db.file).size(), 1u);
    ASSERT_EQ(db.Close().result, 0);
    EXPECT_EQ(ReadFile(dir.Path("line1.hdd")), before);
  }
}

// A .hdd whose creation was cut short (only zeros, with or without a signature, or a header of
// zeros with frames behind it) is made afresh by a writable open.
TEST(FileDirFile, CreationCutShortStartsAnew) {
  enum Kind { Zeros, Signature, FramesBehindAZeroHeader };
  for (const Kind kind : {Zeros, Signature, FramesBehindAZeroHeader}) {
    SCOPED_TRACE(kind);
    TestSupport::TempDir dir;
    const std::string path = dir.Path("line1.hdd");
    std::string bytes(4096, '\0');
    if (kind != Zeros) {
      const std::string signature = HDB::FormatFileSignature(21, GetProgramVersion());
      bytes.replace(0, signature.size(), signature);
    }
    if (kind == FramesBehindAZeroHeader) bytes.replace(352, 1000, std::string(1000, '\x5a'));
    WriteFile(path, bytes);
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    ASSERT_EQ(db.Flush().result, 0);
    const std::string made = ReadFile(path);
    EXPECT_EQ(IntAt(made, kFirstDataPosition, 8), 352);
    EXPECT_EQ(IntAt(made, kFirstMeanPosition, 8), 8544);
    EXPECT_EQ(db.State.load(), HDB::dsClosed);
  }
}

// A header that names no data chain (a kill before its update): -604 read-only; a writable open
// makes the chain anew, names it in the header and lists new parts in it.
TEST(FileDirFile, HeaderWithoutDataChain) {
  TestSupport::TempDir dir;
  {
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    ASSERT_EQ(db.Close().result, 0);
  }
  const std::string path = dir.Path("line1.hdd");
  std::string bytes = ReadFile(path);
  std::memset(bytes.data() + kFirstDataPosition, 0, 8);
  std::memset(bytes.data() + 32 + 56, 0, 8);  // the header frame's payload and header CRCs
  WriteFile(path, bytes);
  {
    DirDataBase db({.readOnly = true}, dir.Root());
    EXPECT_EQ(db.Open().result, HDB::HDBERR_DIR_NO_DATA_CHAIN);
  }
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  const int64_t position = db.file->DataParts().Dir->GetPosition();
  EXPECT_GT(position, 8544);
  EXPECT_EQ(db.file->GetHeader()->Fields().FirstDataDirPosition, position);
  RunChain(db, [&] { return db.file->AddDataPartEntry(0, kJuly21, kJuly21 + kDayNs - 1, nullptr); });
  ASSERT_EQ(db.Close().result, 0);
  // The old chain's empty frame stays behind, on no chain: a killed writer's database.
  ExpectGoodDatabase(db.name + ".hdd", {"--mean-code", "0", "--crash", "65536"});
  db.MakeFile();
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(ListedData(*db.file).size(), 1u);
}

// Damaged chains, opened read-only: a loop, a link off the 16-byte grid or outside the file, a
// count above the capacity, a payload CRC that does not match: one fatal report, no hang, the
// file unchanged. A payload CRC of 0 is not compared.
TEST(FileDirFile, DamagedChainsAreOneFatalReport) {
  struct DamageCase {
    const char* name;
    size_t offset;  // in the first data frame
    int64_t value;
    size_t size;
    bool fatal;
  };
  const DamageCase cases[] = {
      {"loop", 16, 352, 8, true},
      {"off grid", 16, 8544 + 8, 8, true},
      {"outside", 16, 1 << 20, 8, true},
      {"count above capacity", 36, 255, 4, true},
      {"bad payload CRC", 64 + 8, 12345, 8, true},
      {"payload CRC 0", 56, 0, 4, false},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestSupport::TempDir dir;
    {
      DirDataBase db({}, dir.Root());
      ASSERT_EQ(db.Open().result, 0);
      RunChain(db, [&] { return db.file->AddDataPartEntry(0, kJuly21, kJuly21 + kDayNs - 1, nullptr); });
      ASSERT_EQ(db.Close().result, 0);
    }
    const std::string path = dir.Path("line1.hdd");
    std::string bytes = ReadFile(path);
    std::memcpy(bytes.data() + 352 + c.offset, &c.value, c.size);
    std::memset(bytes.data() + 352 + 60, 0, 4);  // the frame's header CRC: not checked
    WriteFile(path, bytes);
    TestSupport::ScopedRecordingLog log;
    DirDataBase db({.readOnly = true}, dir.Root());
    const Outcome opened = db.Open();
    EXPECT_EQ(CriticalCount(log), c.fatal ? 1u : 0u);
    EXPECT_EQ(db.State.load() == HDB::dsFatalError, c.fatal);
    if (!c.fatal) {
      EXPECT_EQ(opened.result, 0);
      EXPECT_EQ(ListedData(*db.file).size(), 1u);
    }
    db.CloseNow();
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

}  // namespace
