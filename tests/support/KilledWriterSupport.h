#pragma once
// Killed writers: the writer program started as a child process (posix_spawn) with a plan of
// when it is killed, its reports read through a pipe, and the checks of the multi-part database
// it leaves behind (reopened read-only on a copy and read-write, every covered value back).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "HDB/Parts/THDBFileDirFrame.h"
#include "support/CrashStreamSupport.h"
#include "support/DataFileTestSupport.h"
#include "support/FaultCaseSupport.h"
#include "support/FileDirTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/KillPointSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/PowerCutSupport.h"
#include "support/ReadBackSupport.h"
#include "support/TempDir.h"

extern char** environ;

namespace KilledWriterTest {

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
// The rows with hundreds of parts: one-second parts, more than a directory frame of three-file
// parts lists.
constexpr int64_t kShortPartRangeNs = 1'000 * kMs;
constexpr int kPartsPastAFrame = HDB::TPFileDirFrame::kThreeFileCapacity + 1;
constexpr int kMaxParts = 10'000;             // a bound of the walk over the parts
constexpr int64_t kUnbounded = int64_t{1} << 40;
inline const CrashStream::TPShape& kShape = CrashStream::kDataBaseShape;

// The writer's stream: its seed and the time from one channel's value to the next one's; a seed
// alone names the databases' stream (1 ms).
struct SPStream {
  SPStream(uint64_t streamSeed, int64_t stepNs = kShape.channelStepNs)
      : seed(streamSeed), shape{kShape.channels, stepNs} {}
  uint64_t seed;
  CrashStream::TPShape shape;
};

// The long-time mean code of the writer's directory layouts (15 s).
constexpr uint8_t kLongMeanCode = 4;

enum class Layout { ThreeFile, SingleFile, LifeSingle, LifeMulti };

inline const char* LayoutName(Layout layout) {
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
inline bool MultiPart(Layout layout) { return layout != Layout::LifeSingle; }
inline bool ThroughLifeCycle(Layout layout) { return layout == Layout::LifeSingle || layout == Layout::LifeMulti; }
inline bool SingleFileParts(Layout layout) { return layout == Layout::SingleFile; }
// The mean precision code of the data parts the writer makes.
inline uint8_t PartMeanCode(Layout layout) { return ThroughLifeCycle(layout) ? 0 : CrashStream::kMeanCode; }
// The time from one channel's value to the next one's in the rows with hundreds of parts: 100
// one-second parts a flush (500 values a part of the directory layouts' flushes of 50,000, 200 of
// the life-cycle layouts' flushes of 20,000).
inline int64_t ManyPartsValueStep(Layout layout) { return ThroughLifeCycle(layout) ? 5 * kMs : 2 * kMs; }

// When the writer is killed: right after its `count`-th report of the kind `at` ('F' a flush
// asked for, 'D' a flush reported done, 'C' the close asked for), `delayMs` later; or, with
// `killAfter` set, by the file seam (MORVANE_KILL_AFTER); or when `killWhen`, asked at each poll
// of the reports (1 ms at most each) with the polls made so far, says so; never with `at` 0.
struct SPPlan {
  char at = 'D';
  int count = 1;
  int delayMs = 0;
  std::string killAfter{};
  int closeAfter = 0;  // the writer closes after so many flushes (0: never)
  int64_t values = kUnbounded;  // the stream index the writer ends before
  int64_t first = 0;            // the stream index a second session starts at
  int64_t movingChannel = 0;    // the channel whose long-time mean frame 1 the writer watches
  int64_t sizeLimit = 0;        // the writer's RLIMIT_FSIZE (life-cycle layouts; 0: none)
  int64_t partRange = 0;        // the span of the writer's three-file parts (0: the layout's own)
  std::string faults{};         // the writer's file-fault plan (MORVANE_FILE_FAULTS; empty: none)
  bool awaitFlushes = false;    // life-cycle layouts: each flush ends before storing goes on
  std::function<bool(int polls)> killWhen{};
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
  int polls = 0;          // of the reports, until the writer ended
  int linesBeforeKill = 0;  // report lines read before the parent killed it
  // The reports that acknowledged values, in order: 'D' (a flush done) or 'X' (the close), each
  // with the values offered before it.
  std::vector<std::pair<char, int64_t>> acknowledgements;
};

// The report that acknowledged stream index `k`: the first whose count lies beyond it, as
// "flush 2 (D 40000)" or "the close (X 60000)"; without the reports kept, the covered count.
inline std::string AcknowledgedBy(const SPReports& reports, int64_t k) {
  int flushes = 0;
  for (const auto& [what, count] : reports.acknowledgements) {
    flushes += what == 'D';
    if (k >= count) continue;
    return (what == 'D' ? "flush " + std::to_string(flushes) : std::string("the close")) + " (" + what + " " +
           std::to_string(count) + ")";
  }
  return k < reports.covered ? "covered " + std::to_string(reports.covered) : std::string("not acknowledged");
}

// The acknowledgements in order, as "D 20000, D 40000, X 60000" ("none" without any).
inline std::string AcknowledgementsText(const SPReports& reports) {
  std::string text;
  for (const auto& [what, count] : reports.acknowledgements) {
    text += (text.empty() ? "" : ", ") + std::string(1, what) + " " + std::to_string(count);
  }
  return text.empty() ? "none" : text;
}

inline SPReports RunWriter(Layout layout, const std::string& base, const SPStream& stream, const SPPlan& plan) {
  SPReports reports;
  int pipeEnds[2];
  EXPECT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], kReportDescriptor);
  const std::vector<std::string> args{MORVANE_KILLED_WRITER,
                                      LayoutName(layout),
                                      base,
                                      std::to_string(stream.seed),
                                      std::to_string(kReportDescriptor),
                                      std::to_string(plan.closeAfter),
                                      std::to_string(plan.values),
                                      std::to_string(plan.first),
                                      std::to_string(plan.movingChannel),
                                      std::to_string(plan.sizeLimit),
                                      std::to_string(plan.partRange),
                                      std::to_string(stream.shape.channelStepNs)};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string entryText(*entry);
    if (entryText.rfind("MORVANE_KILL_AFTER=", 0) == 0) continue;
    if (entryText.rfind("MORVANE_AWAIT_FLUSHES=", 0) == 0) continue;
    if (!plan.faults.empty() && entryText.rfind("MORVANE_FILE_FAULTS=", 0) == 0) continue;
    environment.push_back(entryText);
  }
  if (!plan.killAfter.empty()) environment.push_back("MORVANE_KILL_AFTER=" + plan.killAfter);
  if (plan.awaitFlushes) environment.push_back("MORVANE_AWAIT_FLUSHES=1");
  if (!plan.faults.empty()) environment.push_back("MORVANE_FILE_FAULTS=" + plan.faults);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t child = 0;
  EXPECT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  std::string pending;
  int seen = 0;
  int lines = 0;
  bool sent = false;
  char buffer[256];
  const auto killNow = [&] {
    kill(child, SIGKILL);
    sent = true;
    reports.linesBeforeKill = lines;
  };
  for (;;) {
    pollfd ready{pipeEnds[0], POLLIN, 0};
    const int polled = poll(&ready, 1, 1);
    ++reports.polls;
    if (!sent && plan.killWhen && plan.killWhen(reports.polls)) killNow();
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ssize_t read = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (read <= 0) break;
    pending.append(buffer, static_cast<size_t>(read));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      ++lines;
      const int64_t count = std::stoll(line.substr(2));
      if (line[0] == 'E') reports.failure = line;
      if (line[0] == 'D' || line[0] == 'X') {
        reports.covered = std::max(reports.covered, count);
        reports.acknowledgements.emplace_back(line[0], count);
      }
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
      killNow();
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
  std::map<int, int> refusals;  // of them, by the error given
  int shortLastPart = 0;    // channel lists of the last time short: the newest part lacks channels
};

// The values read back: stream indexes, the earliest and the latest time, the new values.
struct SPReadBack {
  std::set<int64_t> indexes;
  int64_t earliest = INT64_MAX;  // of a read that gave values
  int64_t latest = CrashStream::kStart;
  int newValues = 0;
  int emptyParts = 0;  // listed parts that gave no value
  std::map<int64_t, int64_t> changed;  // by channel: the values read that differ from the stream's
  const SPReports* reports = nullptr;  // when set, a value that differs names the report that acknowledged it
};

// The values a failure names per channel before it counts the rest.
constexpr size_t kShownValues = 5;

// Stream value `k` as a failure names it: its index and its channel, time, state and payload.
inline std::string StreamValueText(const SPStream& stream, int64_t k) {
  Client::TPValue* value = CrashStream::Make(stream.seed, k, stream.shape);
  const std::string text = std::to_string(k) + " [" + value->GetDebugText() + "]";
  Client::TPValue::Release(value);
  return text;
}

// The stream values `indexes` (ascending) per channel: how many, the first few and the last, each
// with the report that acknowledged it.
inline std::string ValuesByChannel(const std::vector<int64_t>& indexes, const SPStream& stream,
                                   const SPReports& reports) {
  std::map<int64_t, std::vector<int64_t>> byChannel;
  for (const int64_t k : indexes) byChannel[CrashStream::ChannelOf(k, stream.shape)].push_back(k);
  const auto named = [&](int64_t k) {
    return StreamValueText(stream, k) + ", acknowledged by " + AcknowledgedBy(reports, k);
  };
  std::string text;
  for (const auto& [channel, values] : byChannel) {
    text += "\n  channel " + std::to_string(channel) + ": " + std::to_string(values.size());
    for (size_t i = 0; i < values.size() && i < kShownValues; ++i) text += "\n    " + named(values[i]);
    if (values.size() <= kShownValues) continue;
    text += "\n    ... " + std::to_string(values.size() - kShownValues - 1) + " more, the last " + named(values.back());
  }
  return text;
}

// Expects the covered values that `wanted` selects among `found`; a failure names the missing
// ones per channel.
inline void ExpectCoveredAmong(const std::set<int64_t>& found, const SPReports& reports, const SPStream& stream,
                               const std::function<bool(int64_t)>& wanted, const std::string& what) {
  std::vector<int64_t> missing;
  for (int64_t k = 0; k < reports.covered; ++k) {
    if (wanted(k) && found.count(k) == 0) missing.push_back(k);
  }
  EXPECT_EQ(missing.size(), 0u) << what << " of " << reports.covered << " covered values (acknowledged by "
                                << AcknowledgementsText(reports) << "), missing per channel:"
                                << ValuesByChannel(missing, stream, reports);
}

inline bool ReportsReadDamage(const TestSupport::RecordingLog& log) {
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
inline void TakeValue(Client::TPValue* value, const SPStream& stream, SPReadBack& back) {
  back.earliest = std::min(back.earliest, value->timeNs);
  back.latest = std::max(back.latest, value->timeNs);
  if (value->channelId == kNewChannel) {
    ++back.newValues;
    Client::TPValue::Release(value);
    return;
  }
  const int64_t k = CrashStream::IndexOf(value->channelId, value->timeNs, stream.shape);
  EXPECT_GE(k, 0) << value->GetDebugText();
  EXPECT_TRUE(back.indexes.insert(k).second) << "read twice: " << k;
  Client::TPValue* stored = CrashStream::Make(stream.seed, k, stream.shape);
  // The first few of each channel named, the rest counted.
  const bool shown = !Client::TPValue::IsEqual(value, stored) &&
                     ++back.changed[value->channelId] <= static_cast<int64_t>(kShownValues);
  if (shown) {
    ADD_FAILURE() << "read " << value->GetDebugText() << " for " << StreamValueText(stream, k)
                  << (back.reports ? ", acknowledged by " + AcknowledgedBy(*back.reports, k) : std::string());
  }
  Client::TPValue::Release(stored);
  Client::TPValue::Release(value);
}

inline void TakeValues(HDB::TPHistoricalDataBase& db, const SPStream& stream, SPReadBack& back) {
  for (Client::TPValue* value : ValueContainerTest::Drain(db, kGroup)) TakeValue(value, stream, back);
}

inline void AddValueReadGroup(HDB::TPHistoricalDataBase& db) {
  ValueContainerTest::AddReadGroup(db, kGroup, {1, 2, 3, 4, kNewChannel},
                                   {.begin = CrashStream::kStart,
                                    .end = TPUTCTime::MaxTime().count,
                                    .typeMask = ~int64_t{0},
                                    .fullCount = 1 << 30});
}

// Expects the part's value count and time range to be those of the values read from it (the
// stream's values are plain ones): without values the empty range, from the part's end to its
// begin.
inline void ExpectRangeOfValues(TPDataFile& part, const SPReadBack& read) {
  const int64_t values = static_cast<int64_t>(read.indexes.size()) + read.newValues;
  EXPECT_EQ(part.GetValueCount(), values) << part.GetName();
  EXPECT_EQ(part.GetFirstTime(), values != 0 ? read.earliest : part.GetEnd()) << part.GetName();
  EXPECT_EQ(part.GetLastTime(), values != 0 ? read.latest : part.GetBegin()) << part.GetName();
}

// Walks the parts for reading (each from the end of the one before + 1 ns) and reads each;
// false on a fatal error. A part whose header says not cleanly closed (or, with `exact`, every
// part) has the count and range of the values read from it.
inline bool WalkParts(DirDataBase& db, const SPStream& stream, SPReadBack& back, bool exact = false) {
  AddValueReadGroup(db);
  int64_t time = CrashStream::kStart;
  for (int i = 0; i < kMaxParts; ++i) {
    TPDataFile* part = db.ReadPart(time, time, TPUTCTime::MaxTime().count);
    if (db.State.load() == HDB::dsFatalError) return false;
    if (!part) return true;
    RunChain(db, [&] { return part->ReadValues(0, kGroup); });
    if (db.State.load() == HDB::dsFatalError) return false;
    const size_t before = back.indexes.size() + static_cast<size_t>(back.newValues);
    SPReadBack read;
    read.changed = back.changed;
    read.reports = back.reports;
    TakeValues(db, stream, read);
    back.changed = read.changed;
    if (exact || CleanlyClosedByte(part->GetIndexPath()) == 0) {
      SCOPED_TRACE(exact ? "a part closed cleanly since" : "a part not closed cleanly");
      ExpectRangeOfValues(*part, read);
    }
    for (const int64_t k : read.indexes) EXPECT_TRUE(back.indexes.insert(k).second) << "read twice: " << k;
    back.newValues += read.newValues;
    back.earliest = std::min(back.earliest, read.earliest);
    back.latest = std::max(back.latest, read.latest);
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
inline bool LoadMeanPart(DirDataBase& db, bool& loaded, MeanTexts* means = nullptr) {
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
inline std::string GrowthStep(Layout layout, const std::string& path) {
  if (SingleFileParts(layout)) return std::to_string(HDB::TPHistoricalDataBase::kFileAlignment);
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  return std::to_string(stream.GrowthStep());
}

// The begin of the newest part file in the folder (by its name); 0 when there is none.
inline int64_t NewestPartBegin(const std::string& folder) {
  int64_t newest = 0;
  for (const std::string& name : DataFileTest::FolderNames(folder)) {
    int64_t begin = 0;
    if (name.size() > 26 && name.rfind("line1.", 0) == 0 && HDB::ParsePartTime(name.substr(6, 19), begin)) {
      newest = std::max(newest, begin);
    }
  }
  return newest;
}

// The name of the three-file part `index` of the writer's parts of `range` (its files' name without
// their extension).
inline std::string PartName(int index, int64_t range = kPartRangeNs) {
  return "line1." + HDB::FormatPartTime(CrashStream::kStart + index * range);
}

// The three-file parts whose index file lies in the folder.
inline int PartsMade(const std::string& folder) {
  int parts = 0;
  for (const std::string& name : DataFileTest::FolderNames(folder)) {
    parts += name.rfind("line1.", 0) == 0 && name.ends_with(HDB::TPDataFile::kIndexExtension);
  }
  return parts;
}

// The first of the recorded calls on the files of the writer's first part behind a full directory
// frame (one-second three-file parts); the record's size when there is none.
inline size_t FirstCallBehindAFullFrame(const std::vector<TestSupport::RecordedCall>& calls) {
  const std::string part = "/" + PartName(kPartsPastAFrame - 1, kShortPartRangeNs) + ".";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].path.find(part) != std::string::npos) return i;
  }
  return calls.size();
}

// The log lines that say the database's own file was not closed cleanly.
inline size_t NotCleanLines(const TestSupport::RecordingLog& log, const std::string& base) {
  return CountLogged(log, "The file(s) " + base + ".* was not properly closed");
}

// Expects every covered value back, and none that differs from the stream's (each channel's
// first few are named where they were read).
inline void ExpectCovered(const SPReadBack& back, const SPReports& reports, const SPStream& stream) {
  ExpectCoveredAmong(back.indexes, reports, stream, [](int64_t) { return true; }, "all");
  for (const auto& [channel, count] : back.changed) {
    EXPECT_EQ(count, 0) << "values of channel " << channel << " read back that differ from the stream's";
  }
}

// Whether the file's bytes from `from` to `to` (its end at most) are zeros only.
inline bool ZerosIn(const std::string& path, size_t from, size_t to) {
  const std::string bytes = DataFileTest::ReadFile(path);
  return from >= bytes.size() || bytes.find_first_not_of('\0', from) >= std::min(to, bytes.size());
}

// The error a read-only open gave for a creation cut short, proven by the files in `folder`;
// 0 when the log shows another failure, or none. A part file: -311 without a signature, -103
// for its header when that place holds zeros; the .hdd: -604 for a header without a data-part
// chain, -612 and -103 as a part file's.
inline int RefusedCreation(const TestSupport::RecordingLog& log, const std::string& folder) {
  const std::string fatalMark = "A fatal error has occured";
  std::vector<std::string> fatal;
  bool noDataChain = false;
  for (const std::string& text : log.Texts()) {
    if (text.find(fatalMark) != std::string::npos) fatal.push_back(text.substr(text.find("Error: ") + 7));
    noDataChain = noDataChain || (text.rfind("Command Error at TPHistoricalDataBase::OpenDone", 0) == 0 &&
                                  text.ends_with("Result: -604"));
  }
  if (fatal.empty()) return noDataChain ? HDB::HDBERR_DIR_NO_DATA_CHAIN : 0;
  if (fatal.size() != 1) return 0;
  const std::string& text = fatal[0];
  const std::string unknown = "Unknown filetype, file: ";
  const std::string unread = "Error while reading from file ";
  const std::string header = ", type 1, position 32";
  std::string path;
  bool signature = false;
  if (text.rfind(unknown, 0) == 0) {
    path = text.substr(unknown.size());
    signature = true;
  } else if (text.rfind(unread, 0) == 0 && text.ends_with(header)) {
    path = text.substr(unread.size(), text.size() - unread.size() - header.size());
  }
  if (path.rfind(folder + "/", 0) != 0) return 0;
  const size_t from = signature ? 0 : HDB::kFileSignatureSize;
  if (!ZerosIn(path, from, from + (signature ? HDB::kFileSignatureSize : HDB::TPHeaderFrame::kFrameSize))) return 0;
  if (!signature) return HDB::HDBERR_FRAME_READ;
  return path.ends_with(".hdd") ? int{HDB::HDBERR_DIR_SIGNATURE} : int{HDB::HDBERR_PART_INDEX_SIGNATURE};
}

// How a read-only read back went: opened, listed, each read started, finished and its result, the
// fatal state, and the seconds it took.
inline std::string ReadOutcomeText(const ReadBack::SPReadBack& back, double seconds) {
  const auto readText = [](const ReadBack::SPRead& read) {
    return std::string(read.started ? "started" : "not started") + (read.finished ? ", finished " : ", unfinished ") +
           std::to_string(read.result);
  };
  std::string text = std::string(back.opened ? "opened" : "not opened") + ", " +
                     (back.listed ? std::to_string(back.listedChannels.size()) + " channels listed" : "not listed") +
                     ", all channels: " + readText(back.all);
  for (size_t n = 0; n < back.single.size(); ++n) {
    text += "; pass " + std::to_string(n) + ": " + readText(back.single[n]);
  }
  char tail[64];
  std::snprintf(tail, sizeof tail, "%s, %.1f s", back.fatal ? ", fatal" : "", seconds);
  return text + tail;
}

// Reads a copy of the writer's files read-only as the converter does, through a read group, once
// with all channels and once per channel: every covered value back equal, none twice. False when
// the read reported damage (a negative result or the fatal state), which only a torn frame
// explains, or when the read-only open refused a creation cut short (counted). `read` (when
// given) gets the values the reads per channel found over the database's time range.
inline bool ReadCopyThroughGroups(const std::string& folder, const std::string& file, bool multiPart,
                                  const SPStream& stream, const SPReports& reports, bool torn, SPTally& tally,
                                  std::set<int64_t>* read = nullptr) {
  TestSupport::TempDir copy;
  std::filesystem::copy(folder, copy.Root(), std::filesystem::copy_options::recursive);
  const std::vector<int64_t> channels{1, 2, 3, 4};
  std::vector<SPReadBack> passes(channels.size() + 1);
  for (SPReadBack& pass : passes) pass.reports = &reports;
  TestSupport::ScopedRecordingLog log;
  const auto begun = std::chrono::steady_clock::now();
  const ReadBack::SPReadBack converted = ReadBack::ReadDataBase(
      copy.Path(file), multiPart, channels, [&](int pass, Client::TPValue* value) {
        if (pass != ReadBack::kAllChannels) {
          EXPECT_EQ(value->channelId, channels[static_cast<size_t>(pass)]);
        }
        TakeValue(value, stream, passes[static_cast<size_t>(pass + 1)]);
      });
  const std::string outcome =
      ReadOutcomeText(converted, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  // A read-only copy may refuse a creation cut short with its error: the open fails, or the
  // channel list of the last time is refused (its newest part's file never got its header).
  // Counted; the writable reopen then checks every value.
  const bool failed = !converted.opened || !converted.listed || converted.Damaged();
  const int refusal = failed ? RefusedCreation(log, copy.Root()) : 0;
  if (refusal != 0) {
    ++tally.readOnlyRefused;
    ++tally.refusals[refusal];
    return false;
  }
  if (failed) {
    EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a read reported damage without a torn frame: " << outcome;
    return false;
  }
  // A database without values has no time range to read.
  EXPECT_TRUE(converted.Complete() || reports.covered == 0) << outcome;
  // The channel list is the last part's: a newest part the kill left without values, or with
  // values of some channels only, lists fewer channels, and only the reads per channel find the
  // rest (counted). The listed channels' values are all there.
  const std::set<int64_t> listed(converted.listedChannels.begin(), converted.listedChannels.end());
  if (multiPart && listed.size() < channels.size()) {
    ++tally.shortLastPart;
    ExpectCoveredAmong(
        passes[0].indexes, reports, stream,
        [&](int64_t k) { return listed.count(CrashStream::ChannelOf(k, stream.shape)) != 0; },
        "the read of all channels, listed channels' values,");
  } else {
    ExpectCovered(passes[0], reports, stream);
  }
  for (size_t n = 0; n < channels.size(); ++n) {
    ExpectCoveredAmong(
        passes[n + 1].indexes, reports, stream,
        [&](int64_t k) { return CrashStream::ChannelOf(k, stream.shape) == channels[n]; },
        "the read of channel " + std::to_string(channels[n]) + ",");
    if (read) read->insert(passes[n + 1].indexes.begin(), passes[n + 1].indexes.end());
  }
  return true;
}

// Expects the converter's reads over the database's time range (`converted`) to have found
// every value the walk over all times found (`walked`); a failure names those outside per channel.
inline void ExpectRangeHoldsEveryValue(const std::set<int64_t>& converted, const SPReadBack& walked,
                                       const SPReports& reports, const SPStream& stream) {
  std::vector<int64_t> outside;
  for (const int64_t k : walked.indexes) {
    if (converted.count(k) == 0) outside.push_back(k);
  }
  EXPECT_EQ(outside.size(), 0u) << "of " << walked.indexes.size()
                                << " stored values outside the database's time range, per channel:"
                                << ValuesByChannel(outside, stream, reports);
}

// Reopens the life-cycle writer's database through Open (read-write) and closes it: false when
// the open failed on a torn frame.
inline bool ReopenThroughOpen(Layout layout, const std::string& base, int flag, bool torn) {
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

// Whether two paths name one file, or files of one three-file part (the checker names a part by
// its index file).
inline bool SameFileOrPart(const std::string& first, const std::string& second) {
  const std::filesystem::path a(first);
  const std::filesystem::path b(second);
  if (a.filename() == b.filename()) return true;
  const auto threeFile = [](const std::filesystem::path& path) {
    return path.extension() == ".hdi" || path.extension() == ".hdv" || path.extension() == ".hdm";
  };
  return threeFile(a) && threeFile(b) && a.stem() == b.stem();
}

// The bytes from `position` on that the frame there spans in the file: its maximum size when a
// frame header lies there, else a header's.
inline int64_t FrameSpan(const std::string& path, int64_t position) {
  HDB::SPFrameHeader header;
  std::ifstream in(path, std::ios::binary);
  in.seekg(position);
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || header.FrameMarker != HDB::kFrameMarker) {
    return HDB::kFrameHeaderSize;
  }
  return std::max<int64_t>(HDB::kFrameHeaderSize, header.MaximumSize);
}

// The writes left half done, for a failure.
inline std::string OpenWritesText(const std::vector<KillPoints::SPOpenWrite>* halfDone) {
  if (!halfDone) return "no record";
  std::string text;
  for (const KillPoints::SPOpenWrite& write : *halfDone) text += (text.empty() ? "" : "; ") + write.Text();
  return text.empty() ? "none" : text;
}

// Whether the checker's finding (its output, of the file `checked` or of the database whose
// directory file it is) is damage inside a write that the kill left half done (`halfDone`, from the
// killed run's record), which no completed flush acknowledged: a CRC that does not match in a
// frame the write touched; a frame header cut before its marker at a page end the write was cut
// at (frames lie on the 16-byte grid, so a page end inside a header comes before its marker at
// byte 52); or a value frame whose blocks end in zeros from a page end the write was cut at (cut
// behind a header that says the blocks go on). Without a record, a CRC that does not match.
inline bool CutWriteFinding(const std::string& output, const std::string& checked,
                            const std::vector<KillPoints::SPOpenWrite>* halfDone) {
  const size_t error = output.rfind("error: ");
  if (error == std::string::npos) return false;
  std::string finding = output.substr(error + 7);
  finding = finding.substr(0, finding.find('\n'));
  const bool crc = finding.find("CRC") != std::string::npos;
  if (!halfDone) return crc;
  static const std::regex part(R"(^part (\S+): )");
  static const std::regex frameAt(R"(^frame at (\d+))");
  static const std::regex cutHeader(R"(^frame at \d+: marker 00000000$)");
  static const std::regex zeros(R"(^frame at \d+ block \d+ \(offset (\d+)\): the blocks end here, \d+ zero bytes)");
  std::smatch found;
  std::string file = checked;
  if (std::regex_search(finding, found, part)) {
    file = found[1].str();
    finding = found.suffix().str();
  }
  int64_t position = -1;
  if (std::regex_search(finding, found, frameAt)) position = std::stoll(found[1].str());
  if (finding.rfind("header frame ", 0) == 0) position = HDB::kFileSignatureSize;
  if (position < 0) return false;
  const int64_t pageEnd = (position / PowerCuts::kPage + 1) * PowerCuts::kPage;
  const bool headerCut = std::regex_search(finding, cutHeader) && pageEnd < position + HDB::kFrameHeaderSize;
  int64_t zerosFrom = -1;
  if (std::regex_search(finding, found, zeros)) zerosFrom = position + std::stoll(found[1].str());
  for (const KillPoints::SPOpenWrite& write : *halfDone) {
    if (!SameFileOrPart(write.path, file)) continue;
    if (crc && write.offset < position + FrameSpan(write.path, position) && write.end > position) return true;
    if (headerCut && write.offset <= position && write.CutAt(pageEnd)) return true;
    if (zerosFrom >= 0 && write.CutAt(zerosFrom)) return true;
  }
  return false;
}

// Checks a killed writer's multi-part database; false when a torn frame was found. `halfDone`: the
// writes the killed run's record shows left half done, where alone damage may lie.
inline bool CheckDirectory(Layout layout, const std::string& folder, const SPStream& stream, const SPReports& reports,
                           SPTally& tally, const std::vector<KillPoints::SPOpenWrite>* halfDone = nullptr) {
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
    EXPECT_TRUE(CutWriteFinding(checked.output, hdd, halfDone))
        << checked.output << "\nwrites left half done: " << OpenWritesText(halfDone);
  }
  tally.unclean += flag == 0;
  std::set<int64_t> converted;
  const bool copyRead = ReadCopyThroughGroups(folder, "line1.hdd", true, stream, reports, torn, tally, &converted);
  if (ThroughLifeCycle(layout) && !ReopenThroughOpen(layout, base, flag, torn)) return false;
  SPReadBack back;
  back.reports = &reports;
  {
    TestSupport::ScopedRecordingLog log;
    ReopenedDataBase db(layout, folder);
    db.Open();
    const bool read = db.State.load() != HDB::dsFatalError && WalkParts(db, stream, back);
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
    ExpectCovered(back, reports, stream);
    if (copyRead) ExpectRangeHoldsEveryValue(converted, back, reports, stream);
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
  again.reports = &reports;
  ReopenedDataBase db(layout, folder);
  db.Open();
  EXPECT_TRUE(WalkParts(db, stream, again, true));
  EXPECT_EQ(again.indexes, back.indexes);
  EXPECT_EQ(again.newValues, kNewValues);
  return !torn;
}

// Reads the values of a single-file database's file through a part object.
inline bool ReadSingleFile(DataFileTest::PartDataBase& db, TPDataFile& part, const SPStream& stream, SPReadBack& back) {
  if (DataFileTest::Open(db, part).result != 0 || db.State.load() == HDB::dsFatalError) return false;
  AddValueReadGroup(db);
  RunChain(db, [&] { return part.ReadValues(0, kGroup); });
  if (db.State.load() == HDB::dsFatalError) return false;
  TakeValues(db, stream, back);
  ExpectRangeOfValues(part, back);
  return true;
}

// Checks a killed writer's single-file database as CheckDirectory does a multi-part one.
inline bool CheckSingleFile(const std::string& base, const SPStream& stream, const SPReports& reports, SPTally& tally,
                            const std::vector<KillPoints::SPOpenWrite>* halfDone = nullptr) {
  const std::string path = base + ".hds";
  const int flag = CleanlyClosedByte(path);
  // The mean precision code the file was made with (payload byte 131 of its header).
  const std::string meanCode = std::to_string(static_cast<unsigned char>(DataFileTest::ReadFile(path).at(227)));
  const std::string step = GrowthStep(Layout::LifeSingle, path);
  const std::vector<std::string> lines = FrameTest::CheckFile(path, {"--crash", step, "--mean-code", meanCode});
  const bool torn = lines.empty() || lines.back() != "ok";
  if (torn) {
    const std::string finding = lines.empty() ? std::string() : lines.back();
    EXPECT_TRUE(CutWriteFinding(finding, path, halfDone))
        << finding << "\nwrites left half done: " << OpenWritesText(halfDone);
  }
  tally.unclean += flag == 0;
  std::set<int64_t> converted;
  const bool copyRead = ReadCopyThroughGroups(std::filesystem::path(base).parent_path(), "line1.hds", false, stream,
                                              reports, torn, tally, &converted);
  if (!ReopenThroughOpen(Layout::LifeSingle, base, flag, torn)) return false;
  SPReadBack back;
  back.reports = &reports;
  {
    TestSupport::ScopedRecordingLog log;
    DataFileTest::PartDataBase db;
    std::unique_ptr<TPDataFile> part = DataFileTest::NewPart(db, base);
    if (!ReadSingleFile(db, *part, stream, back)) {
      EXPECT_TRUE(torn && ReportsReadDamage(log)) << "a fatal error without a torn frame";
      return false;
    }
    ExpectCovered(back, reports, stream);
    if (copyRead) ExpectRangeHoldsEveryValue(converted, back, reports, stream);
    tally.laterValues += !back.indexes.empty() && *back.indexes.rbegin() >= reports.covered;
    for (int i = 0; i < kNewValues; ++i) {
      EXPECT_TRUE(part->AddValue(ValueContainerTest::Float(kNewChannel, back.latest + (i + 1) * kMs, 1.0f)));
    }
    EXPECT_EQ(DataFileTest::Close(db, *part).result, 0);
  }
  EXPECT_EQ(CleanlyClosedByte(path), 1);
  if (!torn) FrameTest::ExpectGoodHdbFile(path, {"--crash", step, "--mean-code", meanCode});
  SPReadBack again;
  again.reports = &reports;
  DataFileTest::PartDataBase db;
  std::unique_ptr<TPDataFile> part = DataFileTest::NewPart(db, base);
  EXPECT_TRUE(ReadSingleFile(db, *part, stream, again));
  EXPECT_EQ(again.indexes, back.indexes);
  EXPECT_EQ(again.newValues, kNewValues);
  return !torn;
}

using FaultCase::FaultSeed;

}  // namespace KilledWriterTest
