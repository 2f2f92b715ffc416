// The files an open meets: names that differ in case, damaged single files, and the options a
// directory file's header carries.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "support/FileDirTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace {

using HDB::dsClosed;
using HDB::dsFatalError;
using HDB::dsOpen;
using LifeCycleTest::CloseAndWait;
using LifeCycleTest::ClosedAndIdle;
using LifeCycleTest::LifeDataBase;
using LifeCycleTest::RunningDataBase;
using LifeCycleTest::Settled;
using TestSupport::TempDir;
namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The folder's entries: regular files with their bytes, folders as "<folder>".
std::map<std::string, std::string> FolderState(const std::string& folder) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::directory_iterator(folder)) {
    state[entry.path().filename()] = entry.is_directory() ? "<folder>" : Bytes(entry.path());
  }
  return state;
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Makes a closed database at `path` (single file or multi-part).
void MakeDataBase(const std::string& path, bool multi) {
  RunningDataBase running;
  ASSERT_TRUE(LifeCycleTest::OpenWritable(running.db, path, multi));
  ASSERT_TRUE(CloseAndWait(running.db));
}

// ---- Names that differ in case ----

// An existing file keeps its spelling, the spelling asked for wins when it exists, and two
// case variants without it refuse the open, naming both, creating nothing.
TEST(LifeCycleNames, ExtensionCaseRules) {
  HDB::HDBWriteStartup();
  const struct {
    const char* name;
    bool multi;
    std::vector<std::string> files;  // database files made, each under one of these names
    bool accepted;
    std::string opened;  // the file the open uses ("": none)
  } cases[] = {
      {"DB.HDS alone", false, {"DB.HDS"}, true, "DB.HDS"},
      {"DB.HDS beside DB.hds", false, {"DB.HDS", "DB.hds"}, true, "DB.hds"},
      {"db.HDS beside db.Hds", false, {"db.HDS", "db.Hds"}, false, ""},
      {"DB.HDD alone", true, {"DB.HDD"}, true, "DB.HDD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir maker;
    TempDir dir;
    for (const std::string& file : c.files) {
      MakeDataBase(maker.Path("made"), c.multi);
      fs::rename(maker.Path(c.multi ? "made.hdd" : "made.hds"), dir.Path(file));
    }
    const std::string base = dir.Path(c.files.front().substr(0, 2));
    const auto before = FolderState(dir.Root());
    RunningDataBase running;
    LifeDataBase& db = running.db;
    TestSupport::ScopedRecordingLog log;
    ASSERT_EQ(db.Open(base, false, true, c.multi, false), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(db.State.load(), dsClosed);
      const std::vector<TestSupport::LogEntry> entries = log.Take();
      size_t naming = 0;
      for (const auto& entry : entries) {
        naming += entry.priority == LOG_ERROR && entry.text.find(dir.Path(c.files[0])) != std::string::npos &&
                  entry.text.find(dir.Path(c.files[1])) != std::string::npos;
      }
      EXPECT_EQ(naming, 1u) << "one Error naming both files";
      EXPECT_TRUE(FolderState(dir.Root()) == before) << "a file was made or changed";
      continue;
    }
    ASSERT_EQ(Settled(db), dsOpen);
    EXPECT_EQ(LifeCycleTest::LoggedKeys(log), (std::vector<std::string>{"OpenDataBaseRW", "OpenedDataBase"}));
    ASSERT_TRUE(CloseAndWait(db));
    std::set<std::string> names;
    for (const auto& [name, bytes] : before) names.insert(name);
    EXPECT_EQ(Names(dir.Root()), names) << "a file appeared";
    const auto after = FolderState(dir.Root());
    for (const auto& [name, bytes] : before) {
      if (name != c.opened) {
        EXPECT_EQ(after.at(name), bytes) << name << " changed";
      }
    }
    if (c.multi) {
      FileDirTest::ExpectGoodDatabase(dir.Path(c.opened));
    } else {
      FrameTest::ExpectGoodHdbFile(dir.Path(c.opened));
    }
  }
}

// ---- Damaged files ----

// A damaged single file or directory file, opened read-only and read-write: a failure state
// and a log line that names the file, no hang, and the folder as it was.
TEST(LifeCycleDamaged, OpensFailAndChangeNothing) {
  HDB::HDBWriteStartup();
  constexpr size_t kHeaderCrc = HDB::kFileSignatureSize + offsetof(HDB::SPFrameHeader, HeaderCrc);
  for (const bool multi : {false, true}) {
    const std::string fileName = multi ? "db.hdd" : "db.hds";
    TempDir source;
    MakeDataBase(source.Path("db"), multi);
    const std::string good = Bytes(source.Path(fileName));
    ASSERT_GT(good.size(), 100u);
    const struct {
      std::string name;
      std::function<void(const std::string& path)> damage;
      bool readWrite;  // also opened for writing
    } cases[] = {
        {"signature", [&](const std::string& path) { WriteBytes(path, "X" + good.substr(1)); }, true},
        {"header CRC",
         [&](const std::string& path) {
           std::string bytes = good;
           bytes[kHeaderCrc] = static_cast<char>(bytes[kHeaderCrc] ^ 0x40);
           WriteBytes(path, bytes);
         },
         true},
        {"31 bytes", [&](const std::string& path) { WriteBytes(path, good.substr(0, 31)); }, true},
        {"a folder named " + fileName, [](const std::string& path) { fs::create_directory(path); }, true},
        // A writable open of an empty directory file finishes its cut-short creation.
        {"empty", [](const std::string& path) { WriteBytes(path, ""); }, false},
    };
    for (const auto& c : cases) {
      for (const bool readOnly : {true, false}) {
        if (!readOnly && !c.readWrite) continue;
        SCOPED_TRACE(fileName + ": " + c.name + (readOnly ? ", read-only" : ", read-write"));
        TempDir dir;
        const std::string path = dir.Path(fileName);
        c.damage(path);
        const auto before = FolderState(dir.Root());
        RunningDataBase running;
        LifeDataBase& db = running.db;
        TestSupport::ScopedRecordingLog log;
        ASSERT_TRUE(db.Open(dir.Path("db"), readOnly, !readOnly, multi, false));
        const HDB::TPDataBaseState state = Settled(db);
        EXPECT_TRUE(state == dsFatalError || state == dsClosed) << int(state);
        // The engine's lines of a failed open are kept for the log (Notice): its caller reports
        // the failure with the file and the cause.
        size_t naming = 0;
        for (const auto& entry : log.Take()) {
          naming += entry.priority <= LOG_INFO && entry.text.find(path) != std::string::npos &&
                    (entry.priority <= LOG_NOTICE || entry.text.rfind("File not found", 0) == 0);
        }
        EXPECT_GE(naming, 1u) << "no line names the file";
        db.Close();
        EXPECT_TRUE(ClosedAndIdle(db));
        EXPECT_TRUE(db.GetFailureRecord().Failing());
        EXPECT_TRUE(FolderState(dir.Root()) == before) << "the folder changed";
      }
    }
  }
}

// ---- Header options ----

// The format digit of the signature and the one-file-parts byte of a directory file's header,
// read by Python.
std::string VersionAndOnePart(const std::string& path) {
  static const char kScript[] =
      "import struct, sys\n"
      "b = open(sys.argv[1], 'rb').read()\n"
      "assert b[:23] == b'KeldrunTech.S/WAHDB V2.', b[:24]\n"
      "head = struct.unpack_from('<BBhB3xIiq28sIII', b, 32)\n"
      "assert head[1] == 1, head\n"
      "print(chr(b[23]), b[32 + 64 + 136])\n";
  return TestSupport::RunProgram({MORVANE_PYTHON, "-c", kScript, path}).output;
}

// A directory file whose header says one-file parts: a read-only open takes the option and
// changes no byte; a writable open raises the format to 23. A database with the defaults
// keeps its format.
TEST(LifeCycleHeader, OnePartFilesRaiseTheVersionDefaultsKeepIt) {
  HDB::HDBWriteStartup();
  TempDir dir;
  const std::string path = dir.Path("line1");
  {
    FileDirTest::DirDataBase maker({.singleFileParts = true}, dir.Root());
    ASSERT_EQ(maker.Open().result, 0);
    ASSERT_EQ(maker.Close().result, 0);
  }
  EXPECT_EQ(VersionAndOnePart(path + ".hdd"), "1 1\n");
  const auto before = FolderState(dir.Root());
  RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_FALSE(db.OnePartFiles.load());
  ASSERT_TRUE(db.Open(path, true, false, false, false));
  ASSERT_EQ(Settled(db), dsOpen);
  EXPECT_TRUE(db.IsMultiPart());
  EXPECT_TRUE(db.OnePartFiles.load()) << "the header's option";
  ASSERT_TRUE(CloseAndWait(db));
  EXPECT_TRUE(FolderState(dir.Root()) == before) << "a read-only open changed the folder";

  db.OnePartFiles = false;
  ASSERT_TRUE(LifeCycleTest::OpenWritable(db, path, false));
  EXPECT_TRUE(db.OnePartFiles.load());
  EXPECT_EQ(db.GetFileVersion(), 23);
  ASSERT_TRUE(CloseAndWait(db));
  EXPECT_EQ(VersionAndOnePart(path + ".hdd"), "3 1\n");
  FileDirTest::ExpectGoodDatabase(path + ".hdd");

  RunningDataBase plain;
  const std::string defaults = dir.Path("defaults");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(LifeCycleTest::OpenWritable(plain.db, defaults, true));
    EXPECT_FALSE(plain.db.OnePartFiles.load());
    ASSERT_TRUE(CloseAndWait(plain.db));
    EXPECT_EQ(VersionAndOnePart(defaults + ".hdd"), "1 0\n") << "round " << round;
  }
}

}  // namespace
