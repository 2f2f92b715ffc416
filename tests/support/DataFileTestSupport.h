#pragma once
// Helpers of the part-file tests: a database whose threads the test plays, set up as a
// single-file or a multi-part one, parts opened, flushed and closed through it, values of the
// kinds a part stores, the bytes of a file, the descriptors open on a folder and a fault seam
// that fails the opens and syncs it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/Values/TPValue.h"
#include "HDB/Parts/THDBDataFile.h"
#include "Platform/FileSystem.h"
#include "support/EngineTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/MarkerValueSupport.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/ValueContainerTestSupport.h"

namespace DataFileTest {

using Client::TPValue;
using HDB::TPDataFile;
using ValueContainerTest::Float;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;
using ValueFrameTest::kStart;

// How the database of a part is set up.
struct DataBaseKind {
  bool multiPart = false;  // three files .hdi, .hdv, .hdm (one .hdp with onePartFiles)
  bool onePartFiles = false;
  bool readOnly = false;
};

// A database whose threads the test plays, set up as `kind`.
class PartDataBase : public FrameTest::PumpedDataBase {
 public:
  explicit PartDataBase(const DataBaseKind& kind = {}) {
    SetMultiPart(kind.multiPart);
    OnePartFiles = kind.onePartFiles;
    ReadOnly = kind.readOnly;
  }
};

// What a step chain ended with: the ticket a call answered and the result that ticket handed on
// once every step ran (the answer itself for an answer of 0 or below). A fatal file error drops
// the tickets: the chain then never finishes.
struct Outcome {
  int answer = 0;
  int result = 0;
  bool finished = false;
};

// Calls `call` (as the database thread), watches the ticket it answers and runs every step.
inline Outcome RunChain(FrameTest::PumpedDataBase& db, const std::function<int()>& call) {
  Outcome outcome;
  EngineTest::TicketWatch watch;
  outcome.answer = call();
  EngineTest::WatchTicket(db, outcome.answer, watch);
  db.RunAll();
  outcome.finished = watch.done.load();
  outcome.result = watch.result.load();
  EXPECT_TRUE(outcome.finished || db.State.load() == HDB::dsFatalError) << "ticket " << outcome.answer << " hangs";
  return outcome;
}

// A marker of the channel with a text.
inline TPValue* Marker(int64_t channel, int64_t ns, const std::string& text) {
  return TestSupport::MarkerValue(channel, At(ns), text);
}

// A part of the database over the files named by `name` (a path without extension) with mean
// precision code 0, deleted (closed at once, without a flush) at the end of the scope.
inline std::unique_ptr<TPDataFile> NewPart(FrameTest::PumpedDataBase& db, const std::string& name,
                                           uint8_t meanPrecision = 0) {
  return std::make_unique<TPDataFile>(&db, name, TPUTCTime::LowLimitTime().count, TPUTCTime::MaxTime().count,
                                      meanPrecision);
}

// Opens the part and runs its open chain.
inline Outcome Open(FrameTest::PumpedDataBase& db, TPDataFile& part) {
  return RunChain(db, [&] { return part.Open(0); });
}
inline Outcome Flush(FrameTest::PumpedDataBase& db, TPDataFile& part) {
  return RunChain(db, [&] { return part.Flush(0); });
}
inline Outcome Close(FrameTest::PumpedDataBase& db, TPDataFile& part, bool allowSkipFlush = true) {
  return RunChain(db, [&] { return part.Close(0, allowSkipFlush); });
}

// A new part made, flushed and closed: the files hold a header and the stores' first frames.
inline void MakePart(const DataBaseKind& kind, const std::string& name, uint8_t meanPrecision = 0,
                     const std::function<void(FrameTest::PumpedDataBase&, TPDataFile&)>& fill = {}) {
  PartDataBase db(kind);
  std::unique_ptr<TPDataFile> part = NewPart(db, name, meanPrecision);
  ASSERT_EQ(Open(db, *part).result, 0);
  if (fill) fill(db, *part);
  ASSERT_EQ(Close(db, *part).result, 0);
}

// Saves what the part's stores hold (value index, mean classes, no-mean store) without a flush:
// the header keeps what it last said.
inline void SaveStores(FrameTest::PumpedDataBase& db, TPDataFile& part) {
  EXPECT_EQ(RunChain(db, [&] { return part.GetValueIndex()->SaveToFile(0); }).result, 0);
  for (HDB::TPMeanValueClass* meanClass : {part.GetMeanClass(), part.GetSecondMeanClass()}) {
    if (!meanClass) continue;
    EXPECT_EQ(RunChain(db, [&] { return meanClass->SaveToFile(0); }).result, 0);
  }
  EXPECT_EQ(RunChain(db, [&] { return part.GetNoMeanStore()->SaveToFile(0); }).result, 0);
}

// A new part filled and killed: its stores saved, no flush, the object deleted (closed at once).
// Its header says not cleanly closed and holds the count and times of its making (zeros).
inline void KillPart(const DataBaseKind& kind, const std::string& name, uint8_t meanPrecision,
                     const std::function<void(FrameTest::PumpedDataBase&, TPDataFile&)>& fill) {
  PartDataBase db(kind);
  std::unique_ptr<TPDataFile> part = NewPart(db, name, meanPrecision);
  ASSERT_EQ(Open(db, *part).result, 0);
  fill(db, *part);
  SaveStores(db, *part);
}

// The whole file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// The file's byte 226: the header's cleanly-closed flag.
inline int CleanlyClosedByte(const std::string& path) {
  const std::string bytes = ReadFile(path);
  return bytes.size() > 226 ? static_cast<unsigned char>(bytes[226]) : -1;
}
// The names of the files in the folder, sorted.
inline std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The format version of each file of a part as the independent reader of signatures finds it:
// "<kind> <version>" lines, index file first ("hdi 23", "hdv 23", "hdm 23"; "hds 21").
inline std::vector<std::string> PartFileVersions(const std::string& path) {
  const TestSupport::OracleResult result = TestSupport::RunOracle("partfiles.py", {"versions", path});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return TestSupport::Lines(result.output);
}

// The checker's lines of one file of a three-file part ("index", "value" or "mean"): those
// between its "file" line and the next.
inline std::vector<std::string> LinesOfPartFile(const std::vector<std::string>& lines, const std::string& role) {
  std::vector<std::string> found;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.rfind("file ", 0) == 0) {
      inside = line.rfind("file " + role + " ", 0) == 0;
      continue;
    }
    if (inside) found.push_back(line);
  }
  return found;
}

// The log texts that contain `part`.
inline size_t CountLogged(const TestSupport::RecordingLog& log, const std::string& part) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) count += text.find(part) != std::string::npos;
  return count;
}

// The descriptors of this process that are open on files in `folder`.
inline int DescriptorsIn(const std::string& folder) {
  const std::string root = std::filesystem::canonical(folder).string() + "/";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(root, 0) == 0) ++count;
  }
  return count;
}

// Fails the opens, writes, data syncs and folder syncs of the paths that end as named, for its
// scope.
class PathFaults : public Platform::FileFaults {
 public:
  PathFaults() { Platform::SetFileFaults(this); }
  ~PathFaults() override { Platform::SetFileFaults(nullptr); }
  PathFaults(const PathFaults&) = delete;
  PathFaults& operator=(const PathFaults&) = delete;

  std::set<std::string> opens;
  std::set<std::string> writes;
  std::set<std::string> syncs;
  std::set<std::string> folderSyncs;
  std::set<std::string> sizeChanges;
  // The error numbers of the failures.
  int openErrno = EIO;
  int writeErrno = ENOSPC;
  int sizeErrno = ENOSPC;

  bool FailOpen(const std::string& path) override { return Matches(opens, path); }
  int OpenErrorCode(const std::string&) override { return openErrno; }
  bool FailWrite(int handle) override { return HandleMatches(writes, handle); }
  int WriteErrorCode(int) override { return writeErrno; }
  bool FailSetSize(int handle) override { return HandleMatches(sizeChanges, handle); }
  int SetSizeErrorCode(int) override { return sizeErrno; }
  bool FailSync(const std::string& path) override { return Matches(syncs, path); }
  bool FailFolderSync(const std::string& path) override { return Matches(folderSyncs, path); }

 private:
  static bool HandleMatches(const std::set<std::string>& endings, int handle) {
    if (endings.empty()) return false;
    std::error_code error;
    const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(handle), error).string();
    return !error && Matches(endings, path);
  }
  static bool Matches(const std::set<std::string>& endings, const std::string& path) {
    for (const std::string& ending : endings) {
      if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace DataFileTest
