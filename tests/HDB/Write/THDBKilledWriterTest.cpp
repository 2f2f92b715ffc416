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
// RLIMIT_FSIZE stops it at its second flush, which reports 1; the database is checked alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "support/LifeCycleTestSupport.h"
#include "support/ReadBackSupport.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using DataFileTest::CleanlyClosedByte;
using DataFileTest::CountLogged;
using DataFileTest::RunChain;
using FileDirTest::DirDataBase;
using HDB::TPDataFile;
using HDB::TPMeanValueFile;

constexpr int kReportDescriptor = 3;
constexpr int64_t kGroup = 0x6101;
constexpr int64_t kMeanGroup = 0x6102;
constexpr int64_t kNewChannel = 9;  // the channel of the values stored after the reopen
constexpr int kNewValues = 10;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPartRangeNs = 60'000 * kMs;  // the writer's three-file parts
constexpr int kMaxParts = 10'000;             // a bound of the walk over the parts
constexpr int64_t kUnbounded = int64_t{1} << 40;
const CrashStream::TPShape& kShape = CrashStream::kDataBaseShape;

// The long-time mean code of the writer's directory layouts (15 s).
constexpr uint8_t kLongMeanCode = 4;

enum class Layout { ThreeFile, SingleFile, LifeSingle, LifeMulti };

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::ThreeFile:
      return "threefile";
    case Layout::SingleFile:
      return "singlefile";
    case Layout::LifeSingle:
      return "life-single";
    default:
      return "life-multi";
  }
}
bool MultiPart(Layout layout) { return layout != Layout::LifeSingle; }
bool ThroughLifeCycle(Layout layout) { return layout == Layout::LifeSingle || layout == Layout::LifeMulti; }
bool SingleFileParts(Layout layout) { return layout == Layout::SingleFile; }
// The mean precision code of the data parts the writer makes.
uint8_t PartMeanCode(Layout layout) { return ThroughLifeCycle(layout) ? 0 : CrashStream::kMeanCode; }

// When the writer is killed: right after its `count`-th report of the kind `at` ('F' a flush
// asked for, 'D' a flush reported done, 'C' the close asked for), `delayMs` later; or, with
// `killAfter` set, by the file seam (MORVANE_KILL_AFTER); never with `at` 0.
struct SPPlan {
  char at = 'D';
  int count = 1;
  int delayMs = 0;
  std::string killAfter;
  int closeAfter = 0;  // the writer closes after so many flushes (0: never)
  int64_t values = kUnbounded;  // the stream index the writer ends before
  int64_t first = 0;            // the stream index a second session starts at
  int64_t movingChannel = 0;    // the channel whose long-time mean frame 1 the writer watches
  int64_t sizeLimit = 0;        // the writer's RLIMIT_FSIZE (life-cycle layouts; 0: none)
};

// What the writer reported before it ended.
struct SPReports {
  int64_t covered = 0;  // values the last completed flush (or the close) covered
  bool killed = false;  // ended by SIGKILL
  bool closed = false;  // its close completed
  std::string failure;  // an "E" line
  int flushes = 0;      // flushes reported done
  int64_t moveWrite = 0;        // the write of a long-time mean file that moved the watched frame
  int flushesBeforeMove = -1;   // flushes reported done before it
  int64_t releaseWrite = 0;     // the write that released the frame's old place
  int lastFlushResult = -1;     // of the last flush report: 0 done, 1 failed
  int64_t endedFatal = -1;      // under a file size limit: 1 when the database ended fatal
  int64_t fatalErrors = -1;     // and the failure record's counts
  int64_t lostValues = -1;
};

SPReports RunWriter(Layout layout, const std::string& base, uint64_t seed, const SPPlan& plan) {
  SPReports reports;
  int pipeEnds[2];
  EXPECT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], kReportDescriptor);
  const std::vector<std::string> args{MORVANE_KILLED_WRITER,
                                      LayoutName(layout),
                                      base,
                                      std::to_string(seed),
                                      std::to_string(kReportDescriptor),
                                      std::to_string(plan.closeAfter),
                                      std::to_string(plan.values),
                                      std::to_string(plan.first),
                                      std::to_string(plan.movingChannel),
                                      std::to_string(plan.sizeLimit)};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string(*entry).rfind("MORVANE_KILL_AFTER=", 0) != 0) environment.emplace_back(*entry);
  }
  if (!plan.killAfter.empty()) environment.push_back("MORVANE_KILL_AFTER=" + plan.killAfter);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  EXPECT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  std::string pending;
  int seen = 0;
  bool sent = false;
  char buffer[256];
  for (;;) {
    const ssize_t read = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (read <= 0) break;
    pending.append(buffer, static_cast<size_t>(read));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      const int64_t count = std::stoll(line.substr(2));
      if (line[0] == 'E') reports.failure = line;
      if (line[0] == 'D' || line[0] == 'X') reports.covered = std::max(reports.covered, count);
      reports.closed |= line[0] == 'X';
      reports.flushes += line[0] == 'D';
      if (line[0] == 'D' || line[0] == 'B') reports.lastFlushResult = line[0] == 'B';
      if (line[0] == 'P') reports.endedFatal = count;
      if (line[0] == 'Z') reports.fatalErrors = count;
      if (line[0] == 'L') reports.lostValues = count;
      if (line[0] == 'M') {
        reports.moveWrite = count;
        reports.flushesBeforeMove = reports.flushes;
      }
      if (line[0] == 'R') reports.releaseWrite = count;
      if (sent || !plan.killAfter.empty() || line[0] != plan.at || ++seen < plan.count) continue;
      if (plan.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
      kill(child, SIGKILL);
      sent = true;
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(pipeEnds[0]);
  reports.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return reports;
}

// Counts of the runs of one layout.
struct SPTally {
  int runs = 0;
  int torn = 0;            // a torn frame detected (CRC) instead of values read back
  int unclean = 0;         // byte 226 read 0
  int laterValues = 0;     // runs that read back values behind the last report
  int meanFilesLoaded = 0;  // long-time mean files reopened and read
  int emptyParts = 0;       // runs with a listed part without values (its creation cut short)
  int readOnlyRefused = 0;  // read-only opens of a copy that refused a creation cut short
  int emptyLastPart = 0;    // channel lists of the last time empty: the newest part has no values
};

// The values read back: stream indexes, the latest time, the new values.
struct SPReadBack {
  std::set<int64_t> indexes;
  int64_t latest = CrashStream::kStart;
  int newValues = 0;
  int emptyParts = 0;  // listed parts that gave no value
};

bool ReportsReadDamage(const TestSupport::RecordingLog& log) {
  return CountLogged(log, "Error while reading from file") + CountLogged(log, "Error while decoding from file") > 0;
}

// The reopened multi-part database, with the writer's long-time mean code in the directory
// layouts.
class ReopenedDataBase : public DirDataBase {
 public:
  ReopenedDataBase(Layout layout, const std::string& folder, bool readOnly = false)
      : DirDataBase({.singleFileParts = SingleFileParts(layout), .readOnly = readOnly, .longMeans = true}, folder) {
    if (!ThroughLifeCycle(layout)) MeanFilePrecision = kLongMeanCode;
    file->SetPartMeanPrecision(PartMeanCode(layout));
  }
};

// Takes the values read into the group: each one a value of the stream, equal to it, or one of
// the new values; none twice.
void TakeValue(Client::TPValue* value, uint64_t seed, SPReadBack& back) {
  back.latest = std::max(back.latest, value->timeNs);
  if (value->channelId == kNewChannel) {
    ++back.newValues;
    Client::TPValue::Release(value);
    return;
  }
  const int64_t k = CrashStream::IndexOf(value->channelId, value->timeNs, kShape);
  EXPECT_GE(k, 0) << value->GetDebugText();
  EXPECT_TRUE(back.indexes.insert(k).second) << "read twice: " << k;
  Client::TPValue* stored = CrashStream::Make(seed, k, kShape);
  EXPECT_TRUE(Client::TPValue::IsEqual(value, stored))
      << k << ": " << value->GetDebugText() << " / " << stored->GetDebugText();
  Client::TPValue::Release(stored);
  Client::TPValue::Release(value);
}

void TakeValues(HDB::TPHistoricalDataBase& db, uint64_t seed, SPReadBack& back) {
  for (Client::TPValue* value : ValueContainerTest::Drain(db, kGroup)) TakeValue(value, seed, back);
}

void AddValueReadGroup(HDB::TPHistoricalDataBase& db) {
  ValueContainerTest::AddReadGroup(db, kGroup, {1, 2, 3, 4, kNewChannel},
                                   {.begin = CrashStream::kStart,
                                    .end = TPUTCTime::MaxTime().count,
                                    .typeMask = ~int64_t{0},
                                    .fullCount = 1 << 30});
}

// Walks the parts for reading (each from the end of the one before + 1 ns) and reads each;
// false on a fatal error.
bool WalkParts(DirDataBase& db, uint64_t seed, SPReadBack& back) {
  AddValueReadGroup(db);
  int64_t time = CrashStream::kStart;
  for (int i = 0; i < kMaxParts; ++i) {
    TPDataFile* part = db.ReadPart(time, time, TPUTCTime::MaxTime().count);
    if (db.State.load() == HDB::dsFatalError) return false;
    if (!part) return true;
    RunChain(db, [&] { return part->ReadValues(0, kGroup); });
    if (db.State.load() == HDB::dsFatalError) return false;
    const size_t before = back.indexes.size() + static_cast<size_t>(back.newValues);
    TakeValues(db, seed, back);
    back.emptyParts += back.indexes.size() + static_cast<size_t>(back.newValues) == before;
    if (part->GetEnd() >= TPUTCTime::MaxTime().count) return true;
    time = part->GetEnd() + 1;
  }
  ADD_FAILURE() << "more than " << kMaxParts << " parts";
  return true;
}

// The long-time means read: (channel, time) -> the value's text.
using MeanTexts = std::map<std::pair<int64_t, int64_t>, std::string>;

// Opens the long-time mean part of the stream's start and reads its means (into `means` when
// given); false on a fatal error.
bool LoadMeanPart(DirDataBase& db, bool& loaded, MeanTexts* means = nullptr) {
  int64_t time = CrashStream::kStart;
  const int64_t towards = TPUTCTime::MaxTime().count;
  TPMeanValueFile* part = nullptr;
  db.file->GetReadMeanPart(0, &time, &time, &towards, &part);
  db.RunAll();
  if (db.State.load() == HDB::dsFatalError) return false;
  if (!part) return true;
  ValueContainerTest::AddReadGroup(db, kMeanGroup, {1, 2},
                                   {.begin = CrashStream::kStart,
                                    .end = TPUTCTime::MaxTime().count,
                                    .typeMask = ~int64_t{0},
                                    .intervalCode = part->GetPrecisionCode(),
                                    .fullCount = 1 << 30});
  RunChain(db, [&] { return part->ReadValues(0, kMeanGroup); });
  if (db.State.load() == HDB::dsFatalError) return false;
  for (Client::TPValue* value : ValueContainerTest::Drain(db, kMeanGroup)) {
    if (means) (*means)[{value->channelId, value->timeNs}] = value->GetDebugText();
    Client::TPValue::Release(value);
  }
  loaded = true;
  return true;
}

// The step the writer's streams grew the files by. Streams of one-part files are not
// preallocated: a kill between a frame's size change and its write leaves zeros up to the
// frame's end, a multiple of the frame alignment only.
std::string GrowthStep(Layout layout, const std::string& path) {
  if (SingleFileParts(layout)) return std::to_string(HDB::TPHistoricalDataBase::kFileAlignment);
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  return std::to_string(stream.GrowthStep());
}

// The begin of the newest part file in the folder (by its name); 0 when there is none.
int64_t NewestPartBegin(const std::string& folder) {
  int64_t newest = 0;
  for (const std::string& name : DataFileTest::FolderNames(folder)) {
    int64_t begin = 0;
    if (name.size() > 26 && name.rfind("line1.", 0) == 0 && HDB::ParsePartTime(name.substr(6, 19), begin)) {
      newest = std::max(newest, begin);
    }
  }
  return newest;
}

// The log lines that say the database's own file was not closed cleanly.
size_t NotCleanLines(const TestSupport::RecordingLog& log, const std::string& base) {
  return CountLogged(log, "The file(s) " + base + ".* was not properly closed");
}

// Expects every covered value back.
void ExpectCovered(const SPReadBack& back, const SPReports& reports) {
  int64_t missing = 0;
  for (int64_t k = 0; k < reports.covered; ++k) missing += back.indexes.count(k) == 0;
  EXPECT_EQ(missing, 0) << "of " << reports.covered << " covered values";
}

// Reads a copy of the writer's files read-only as the converter does, through a read group, once
// with all channels and once per channel: every covered value back equal, none twice. False when
// the read reported damage (a negative result or the fatal state), which only a torn frame
// explains, or when the read-only open refused a creation cut short (counted).
bool ReadCopyThroughGroups(const std::string& folder, const std::string& file, bool multiPart, uint64_t seed,
                           const SPReports& reports, bool torn, SPTally& tally) {
  TestSupport::TempDir copy;
  std::filesystem::copy(folder, copy.Root(), std::filesystem::copy_options::recursive);
  const std::vector<int64_t> channels{1, 2, 3, 4};
  std::vector<SPReadBack> passes(channels.size() + 1);
  TestSupport::ScopedRecordingLog log;
  const ReadBack::SPReadBack read = ReadBack::ReadDataBase(
      copy.Path(file), multiPart, channels, [&](int pass, Client::TPValue* value) {
        if (pass != ReadBack::kAllChannels) {
          EXPECT_EQ(value->channelId, channels[static_cast<size_t>(pass)]);
        }
        TakeValue(value, seed, passes[static_cast<size_t>(pass + 1)]);
      });
  if (!read.opened && !read.fatal) {
    ++tally.readOnlyRefused;
    return false;
  }
  if (read.Damaged()) {
    EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a read reported damage without a torn frame";
    return false;
  }
  // A database without values has no time range to read.
  EXPECT_TRUE(read.Complete() || reports.covered == 0);
  // The last time may lie in a newest part the kill left without values: its channel list is
  // empty, and only the reads per channel find the values (counted).
  int64_t latest = CrashStream::kStart;
  for (const SPReadBack& pass : passes) latest = std::max(latest, pass.latest);
  if (read.listedChannels.empty() && multiPart && NewestPartBegin(copy.Root()) > latest) {
    ++tally.emptyLastPart;
  } else {
    ExpectCovered(passes[0], reports);
  }
  for (size_t n = 0; n < channels.size(); ++n) {
    int64_t missing = 0;
    for (int64_t k = 0; k < reports.covered; ++k) {
      missing += CrashStream::ChannelOf(k, kShape) == channels[n] && passes[n + 1].indexes.count(k) == 0;
    }
    EXPECT_EQ(missing, 0) << "channel " << channels[n] << " of " << reports.covered << " covered values";
  }
  return true;
}

// Reopens the life-cycle writer's database through Open (read-write) and closes it: false when
// the open failed on a torn frame.
bool ReopenThroughOpen(Layout layout, const std::string& base, int flag, bool torn) {
  TestSupport::ScopedRecordingLog log;
  LifeCycleTest::RunningDataBase running;
  EXPECT_TRUE(running.db.Open(base, false, true, MultiPart(layout), false));
  const HDB::TPDataBaseState state = LifeCycleTest::Settled(running.db);
  if (state != HDB::dsOpen) {
    EXPECT_TRUE(torn && ReportsReadDamage(log)) << "state " << state << " without a torn frame";
    running.db.Close();
    LifeCycleTest::ClosedAndIdle(running.db);
    return false;
  }
  EXPECT_EQ(NotCleanLines(log, base), flag == 0 ? 1u : 0u) << "byte 226: " << flag;
  EXPECT_TRUE(LifeCycleTest::CloseAndWait(running.db));
  return true;
}

// Checks a killed writer's multi-part database; false when a torn frame was found.
bool CheckDirectory(Layout layout, const std::string& folder, uint64_t seed, const SPReports& reports, SPTally& tally) {
  const std::string base = folder + "/line1";
  const std::string hdd = base + ".hdd";
  const int flag = CleanlyClosedByte(hdd);
  const std::string meanCode = std::to_string(PartMeanCode(layout));
  const std::string step = GrowthStep(layout, hdd);
  const TestSupport::OracleResult checked = TestSupport::RunOracle(
      "hdbcheck.py", {"--database", hdd, "--crash", step, "--allow-unlisted", "--mean-code", meanCode});
  const std::vector<std::string> lines = TestSupport::Lines(checked.output);
  const bool torn = lines.empty() || lines.back() != "ok";
  if (torn) {
    EXPECT_NE(checked.output.find("CRC"), std::string::npos) << checked.output;
  }
  tally.unclean += flag == 0;
  ReadCopyThroughGroups(folder, "line1.hdd", true, seed, reports, torn, tally);
  if (ThroughLifeCycle(layout) && !ReopenThroughOpen(layout, base, flag, torn)) return false;
  SPReadBack back;
  {
    TestSupport::ScopedRecordingLog log;
    ReopenedDataBase db(layout, folder);
    db.Open();
    const bool read = db.State.load() != HDB::dsFatalError && WalkParts(db, seed, back);
    bool meansLoaded = false;
    if (!read || !LoadMeanPart(db, meansLoaded)) {
      EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a fatal error without a torn frame";
      return false;
    }
    tally.meanFilesLoaded += meansLoaded;
    tally.emptyParts += back.emptyParts > 0;
    if (!ThroughLifeCycle(layout)) {
      EXPECT_EQ(NotCleanLines(log, base), flag == 0 ? 1u : 0u) << "byte 226: " << flag;
    }
    ExpectCovered(back, reports);
    tally.laterValues += !back.indexes.empty() && *back.indexes.rbegin() >= reports.covered;
    // New values behind everything, in the part whose creation was cut short when there is one.
    const int64_t first = std::max(back.latest, NewestPartBegin(folder)) + kMs;
    for (int i = 0; i < kNewValues; ++i) {
      EXPECT_TRUE(db.Store(kNewChannel, first + i * kMs, static_cast<float>(i))) << i;
    }
    EXPECT_EQ(db.Close().result, 0);
  }
  // Still a killed writer's files: zeros the stream grew ahead stay, as do frames the kill left
  // unnamed.
  EXPECT_EQ(CleanlyClosedByte(hdd), 1);
  if (!torn) {
    FileDirTest::ExpectGoodDatabase(hdd, {"--crash", step, "--allow-unlisted", "--mean-code", meanCode});
  }
  SPReadBack again;
  ReopenedDataBase db(layout, folder);
  db.Open();
  EXPECT_TRUE(WalkParts(db, seed, again));
  EXPECT_EQ(again.indexes, back.indexes);
  EXPECT_EQ(again.newValues, kNewValues);
  return !torn;
}

// Reads the values of a single-file database's file through a part object.
bool ReadSingleFile(DataFileTest::PartDataBase& db, TPDataFile& part, uint64_t seed, SPReadBack& back) {
  if (DataFileTest::Open(db, part).result != 0 || db.State.load() == HDB::dsFatalError) return false;
  AddValueReadGroup(db);
  RunChain(db, [&] { return part.ReadValues(0, kGroup); });
  if (db.State.load() == HDB::dsFatalError) return false;
  TakeValues(db, seed, back);
  return true;
}

// Checks a killed writer's single-file database; false when a torn frame was found.
bool CheckSingleFile(const std::string& base, uint64_t seed, const SPReports& reports, SPTally& tally) {
  const std::string path = base + ".hds";
  const int flag = CleanlyClosedByte(path);
  // The mean precision code the file was made with (payload byte 131 of its header).
  const std::string meanCode = std::to_string(static_cast<unsigned char>(DataFileTest::ReadFile(path).at(227)));
  const std::string step = GrowthStep(Layout::LifeSingle, path);
  const std::vector<std::string> lines = FrameTest::CheckFile(path, {"--crash", step, "--mean-code", meanCode});
  const bool torn = lines.empty() || lines.back() != "ok";
  if (torn) {
    EXPECT_NE(lines.back().find("CRC"), std::string::npos) << lines.back();
  }
  tally.unclean += flag == 0;
  ReadCopyThroughGroups(std::filesystem::path(base).parent_path(), "line1.hds", false, seed, reports, torn, tally);
  if (!ReopenThroughOpen(Layout::LifeSingle, base, flag, torn)) return false;
  SPReadBack back;
  {
    TestSupport::ScopedRecordingLog log;
    DataFileTest::PartDataBase db;
    std::unique_ptr<TPDataFile> part = DataFileTest::NewPart(db, base);
    if (!ReadSingleFile(db, *part, seed, back)) {
      EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a fatal error without a torn frame";
      return false;
    }
    ExpectCovered(back, reports);
    tally.laterValues += !back.indexes.empty() && *back.indexes.rbegin() >= reports.covered;
    for (int i = 0; i < kNewValues; ++i) {
      EXPECT_TRUE(part->AddValue(ValueContainerTest::Float(kNewChannel, back.latest + (i + 1) * kMs, 1.0f)));
    }
    EXPECT_EQ(DataFileTest::Close(db, *part).result, 0);
  }
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  if (!torn) FrameTest::ExpectGoodHdbFile(path, {"--crash", step, "--mean-code", meanCode});
  SPReadBack again;
  DataFileTest::PartDataBase db;
  std::unique_ptr<TPDataFile> part = DataFileTest::NewPart(db, base);
  EXPECT_TRUE(ReadSingleFile(db, *part, seed, again));
  EXPECT_EQ(again.indexes, back.indexes);
  EXPECT_EQ(again.newValues, kNewValues);
  return !torn;
}

// The file name end of the writer's third three-file part (begun 120 s into the stream).
std::string ThirdPartName() { return "line1." + HDB::FormatPartTime(CrashStream::kStart + 2 * kPartRangeNs); }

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
    seams = {"create:1:" + ThirdPartName() + ".hdm", "write:2:" + ThirdPartName() + ".hdi", "write:14:line1.hdd",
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

// Runs [first, end) of the layout's seeded series of killed writers, each checked; prints the
// counts.
void KillAndCheck(Layout layout, int first, int end, uint32_t seedBase) {
  std::mt19937 random(seedBase);
  SPTally tally;
  for (int run = 0; run < end; ++run) {
    const SPPlan plan = PlanOf(layout, run, random);
    if (run < first) continue;
    TestSupport::TempDir dir;
    const std::string base = dir.Path("line1");
    const uint64_t seed = seedBase + static_cast<uint64_t>(run);
    const SPReports reports = RunWriter(layout, base, seed, plan);
    SCOPED_TRACE(std::string(LayoutName(layout)) + " run " + std::to_string(run) + ", seed " + std::to_string(seed) +
                 ", kill " + (plan.killAfter.empty() ? std::string(1, plan.at) : plan.killAfter) + ", covered " +
                 std::to_string(reports.covered));
    ASSERT_TRUE(reports.failure.empty()) << reports.failure;
    ASSERT_TRUE(reports.killed || (plan.at == 'C' && reports.closed)) << "the writer ended before it was killed";
    ++tally.runs;
    const bool whole = MultiPart(layout) ? CheckDirectory(layout, dir.Root(), seed, reports, tally)
                                         : CheckSingleFile(base, seed, reports, tally);
    tally.torn += !whole;
  }
  std::printf("%s runs %d-%d: torn frames detected (CRC) %d, not cleanly closed %d, values behind the last report %d, "
              "long-time mean files loaded %d, with a listed part that gave no value %d, read-only copies "
              "refused %d, empty channel lists of the last time %d\n",
              LayoutName(layout), first, end - 1, tally.torn, tally.unclean, tally.laterValues, tally.meanFilesLoaded,
              tally.emptyParts, tally.readOnlyRefused, tally.emptyLastPart);
}

// --- A mean frame's move in a long-time mean file.

constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kLongMeanInterval = 15 * kSecond;  // of kLongMeanCode
constexpr int64_t kMovingChannel = 1;
constexpr int64_t kFirstSession = 50'000;     // values (50 s), closed after one flush
constexpr int64_t kSecondSession = 250'000;   // the stream index the second session ends before
// The moving channel's container in the long-time mean file another writer left: from the
// stream's start, 20 intervals; frame 0 full with four records, frame 1 with four records of
// random content that fill its place. The first mean at 120 s is a record of a new interval:
// frame 1 no longer fits even packed and moves, after the second session's first flush.
constexpr int64_t kForeignBegin = CrashStream::kStart;
constexpr int64_t kForeignFrame0 = 736;
constexpr int64_t kForeignFrame1 = 1056;

std::string ForeignMeanFile() {
  const int64_t end = kForeignBegin + 20 * kLongMeanInterval - 1;
  std::ostringstream description;
  description << "dir position 352 class 0 number 0 next 0 capacity 8\n";
  for (const auto& [position, number] : {std::pair{kForeignFrame0, 0}, std::pair{kForeignFrame1, 1}}) {
    description << "entry channel " << kMovingChannel << " begin " << kForeignBegin << " end " << end << " position "
                << position << " number " << number << "\n";
  }
  description << "meanframe position " << kForeignFrame0 << " channel " << kMovingChannel
              << " number 0 code " << static_cast<int>(kLongMeanCode) << " capacity 4\n";
  for (int k = 0; k < 4; ++k) {
    description << "record time " << kForeignBegin + k * kLongMeanInterval + 10 * kSecond << " count 1 min " << k
                << " max " << k << " last " << k << "\n";
  }
  description << "meanframe position " << kForeignFrame1 << " channel " << kMovingChannel << " number 1 code "
              << static_cast<int>(kLongMeanCode) << " capacity 8 max tight\n"
              << "random 4 start " << kForeignBegin + 4 * kLongMeanInterval << " seed 3\n";
  return description.str();
}

size_t MovingFramePlaces(const std::string& path) {
  return CrashWriter::MeanFramePlaces(DataFileTest::ReadFile(path), kMovingChannel, 1).size();
}

// The long-time means of a writer's database, opened read-only.
MeanTexts ReadOnlyMeans(const std::string& folder) {
  MeanTexts means;
  ReopenedDataBase db(Layout::ThreeFile, folder, true);
  db.Open();
  EXPECT_NE(db.State.load(), HDB::dsFatalError);
  bool loaded = false;
  EXPECT_TRUE(LoadMeanPart(db, loaded, &means));
  EXPECT_TRUE(loaded) << folder;
  return means;
}

// Expects every long-time mean of an interval that the last completed flush covered equal to
// the mean read from a run closed after as many flushes.
void ExpectCoveredMeans(const MeanTexts& closed, const MeanTexts& read, int64_t covered) {
  const int64_t coveredEnd = CrashStream::TimeOf(covered, kShape);
  int compared = 0;
  for (const auto& [key, text] : closed) {
    if (key.second + kLongMeanInterval > coveredEnd) continue;
    ++compared;
    const auto found = read.find(key);
    if (found == read.end()) {
      ADD_FAILURE() << "no mean of channel " << key.first << " at " << key.second;
      continue;
    }
    EXPECT_EQ(found->second, text);
  }
  // Channel 1 from the start and channel 2 from 50 s on, up to 100 s at least.
  EXPECT_GE(compared, 6);
}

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
  std::filesystem::create_directories(start);
  SPPlan made;
  made.at = 0;
  made.closeAfter = 1;
  made.values = kFirstSession;
  const SPReports first = RunWriter(Layout::ThreeFile, start + "/line1", seed, made);
  ASSERT_TRUE(first.failure.empty() && first.closed) << first.failure;
  std::string meanName;
  for (const std::string& name : DataFileTest::FolderNames(start)) {
    if (name.ends_with(".hdl")) meanName = name;
  }
  ASSERT_FALSE(meanName.empty());
  std::filesystem::remove(start + "/" + meanName);
  const TestSupport::OracleResult foreign =
      TestSupport::RunOracle("meanframes.py", {"file", start + "/" + meanName}, ForeignMeanFile());
  ASSERT_EQ(foreign.exitCode, 0) << foreign.output;
  ASSERT_EQ(MovingFramePlaces(start + "/" + meanName), 1u);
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

// --- A disk full by the file size limit.

// Above the files of one flush of the life-cycle writer, below those of two.
constexpr int64_t kSizeLimit = 600 * 1024;

std::string LayoutText(Layout layout);

class FullDiskWriter : public ::testing::TestWithParam<Layout> {};

// The writer's files meet its RLIMIT_FSIZE at its second flush (writes and size changes beyond it
// fail with EFBIG): the database ends fatal with one fatal error, its last flush reports 1, and
// every value the last flush that reported 0 covered reads back; the reopened database takes
// new values.
TEST_P(FullDiskWriter, LastFlushFailsAndAcknowledgedValuesReadBack) {
  const Layout layout = GetParam();
  const uint64_t seed = FaultCase::FaultSeed(2950 + static_cast<uint64_t>(layout));
  TestSupport::TempDir dir;
  const std::string base = dir.Path("line1");
  SPPlan plan;
  plan.at = 0;
  plan.values = 200'000;
  plan.sizeLimit = kSizeLimit;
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
  EXPECT_GE(reports.flushes, 1) << "no flush before the limit";
  SPTally tally;
  const bool whole = MultiPart(layout) ? CheckDirectory(layout, dir.Root(), seed, reports, tally)
                                       : CheckSingleFile(base, seed, reports, tally);
  EXPECT_TRUE(whole) << "a torn frame";
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskWriter, ::testing::Values(Layout::LifeSingle, Layout::LifeMulti),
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

// One run: by the seam (a part's files made) where the layout has seams, else at a flush
// request.
TEST_P(KilledWriter, DatabaseReopensWithEveryCoveredValue) {
  KillAndCheck(GetParam(), 0, 1, 3100 + static_cast<uint32_t>(GetParam()) * 100);
}

// Twenty runs of each layout, four in each test.
TEST_P(KilledWriterSlow, DatabaseReopensWithEveryCoveredValue) {
  const auto [layout, block] = GetParam();
  KillAndCheck(layout, block * kSlowBlock, (block + 1) * kSlowBlock, 9100 + static_cast<uint32_t>(layout) * 100);
}

const auto kLayouts = ::testing::Values(Layout::ThreeFile, Layout::SingleFile, Layout::LifeSingle, Layout::LifeMulti);
INSTANTIATE_TEST_SUITE_P(Layouts, KilledWriter, kLayouts,
                         [](const ::testing::TestParamInfo<Layout>& info) { return LayoutText(info.param); });
INSTANTIATE_TEST_SUITE_P(Layouts, KilledWriterSlow, ::testing::Combine(kLayouts, ::testing::Range(0, kSlowRuns / kSlowBlock)),
                         [](const ::testing::TestParamInfo<std::tuple<Layout, int>>& info) {
                           return LayoutText(std::get<0>(info.param)) + "_runs" +
                                  std::to_string(std::get<1>(info.param) * kSlowBlock);
                         });

}  // namespace
