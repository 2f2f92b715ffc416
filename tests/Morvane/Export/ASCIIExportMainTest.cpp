// The CSV, plain-text and XML export from a database written through the engine to a finished
// file: the read windows it asks for, its failures (no new file, an older one untouched, no
// temporary file, the pool at its baseline, the database closed), and its file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iterator>
#include <memory>
#include <set>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Values/TPValue.h"
#include "Common/Xml/TPXMLConfig.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/ScriptedFront.h"
#include "Morvane/Export/ASCIIExportMain.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ExportFixture.h"
#include "Morvane/Export/ExportRecordingDatabase.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "Morvane/Export/TextExportOracle.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileFaultPlan.h"
#include "Platform/FileSystem.h"
#include "support/Oracle.h"
#include "support/DataFileTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TimeTestSupport.h"
#include "Morvane/Import/MemExportProgramSupport.h"
#include "support/ValueFrameTestSupport.h"
#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Runtime/ProgramFolders.h"

namespace Morvane {
namespace {

using ExportTest::RecordingExportDatabase;
using ExportTest::SettingsMap;
using ExportFixture::kMinute;
using ExportFixture::kSecond;
using ExportFixture::kHour;

using DataFileTest::FolderNames;
using DataFileTest::ReadFile;

enum class Kind { Csv, Txt, Xml };

// The fixtures, written once for the suite.
class FixtureFiles {
 public:
  static FixtureFiles& Get() {
    static FixtureFiles files;
    return files;
  }
  std::string Path(const std::string& name) const { return dir_.Path(name + ".hds"); }
  std::string Dump(const std::string& name) const { return dir_.Path(name + ".jsonl"); }
  bool ok = true;
  std::string error;

 private:
  FixtureFiles() {
    for (const ExportFixture::SPFixture& fixture :
         {ExportFixture::SPFixture{"means", true}, ExportFixture::SPFixture{"nomeans", false}}) {
      if (!ExportFixture::WriteFixture(dir_.Root(), fixture, 1, error)) ok = false;
    }
  }
  TestSupport::TempDir dir_;
};

// One export's outcome.
struct SPOutcome {
  bool result = false;
  std::vector<ExportTest::SPWindowCall> windows;
  std::vector<TestSupport::LogEntry> errors;
  bool closed = false;
};

class ASCIIExport : public ::testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBWriteStartup();
    RegisterMorvaneMessages();
    RegisterAsciiExportMessages();
    QuietMode = true;
    ASSERT_TRUE(FixtureFiles::Get().ok) << FixtureFiles::Get().error;
    timings_.now = [] { return TPUTCTime::FromParts(2025, 1, 2, 3, 4, 5, 0, 0, 0, true); };
  }
  void TearDown() override {
    if (ConvertDataBase != nullptr) CloseHdsFile();
    QuietMode = false;
  }

  // Opens the fixture (or the database at a path holding "/") as the converter does, exports its whole range (or `from`..`to`) through
  // the recording seam and closes it.
  SPOutcome Export(const std::string& fixture, const SettingsMap& settings, Kind kind, const std::string& dest,
                   const std::function<void(RecordingExportDatabase&)>& inject = {}, TPUTCTime from = {},
                   TPUTCTime to = {}) {
    SPOutcome outcome;
    log_.Take();
    const std::string source = fixture.find('/') == std::string::npos ? FixtureFiles::Get().Path(fixture) : fixture;
    if (!OpenHdsFile(source, true, 5)) return outcome;
    Common::TPXMLConfig document({});
    Common::TPXMLNode* node = document.GetNode(nullptr, "Converter/ASCII", true);
    for (const auto& [key, value] : settings) {
      const size_t slash = key.find('/');
      node->GetChild(key.substr(0, slash).c_str(), true)->InternalSetAttribute(key.substr(slash + 1).c_str(), value, false);
    }
    TPHdbExportDatabase seam(*ConvertDataBase);
    RecordingExportDatabase recording(seam);
    HDB::TPWriteDataBase* database = ConvertDataBase;
    const int64_t group = ConvertGroupId;
    recording.deleteGroup = [database, group] { database->DeleteReadGroup(group); };
    if (inject) inject(recording);
    if (from.count == 0) from = ConvertDataBase->GetFirstTime();
    if (to.count == 0) to = ConvertDataBase->GetLastTime();
    from.SetZone(0, 0);
    to.SetZone(0, 0);
    outcome.result = ExportAscii(dest, recording, group, from, to, node, kind == Kind::Csv, kind == Kind::Txt,
                                 kind == Kind::Xml, timings_);
    outcome.windows = recording.Windows;
    outcome.closed = CloseHdsFile();
    for (const TestSupport::LogEntry& entry : log_.Take()) {
      if (entry.priority == LOG_ERROR) outcome.errors.push_back(entry);
    }
    return outcome;
  }

  TestSupport::TempDir out_;
  SPExportTimings timings_;
  struct {
    rlimit saved{};
    bool set = false;
  } sizeLimit_;
  TestSupport::ScopedRecordingLog log_;
};

const SettingsMap kEquidistantMinute = {{"Parameter/Mode", "Equidistant"}, {"Parameter/Interval", "PT1M"}};

// Bytes of value cells in use: this thread's cache and the batch list given back to the blocks
// first (the database's threads have ended and handed theirs on).
int64_t ValueCellsInUse() {
  Common::TPMemoryBlockManager* pool =
      Common::GetBlockMemManager(Common::PoolCellSize<Client::TPValue, Client::TPValue::CellSize>());
  pool->FlushThreadCache();
  pool->DrainBatchList();
  return pool->AllocatedBytes();
}

// `base` with the entries of `more` set.
SettingsMap With(SettingsMap base, const SettingsMap& more) {
  for (const auto& [key, value] : more) base[key] = value;
  return base;
}


TEST_F(ASCIIExport, WritesEachFileTypeWhole) {
  struct Case {
    Kind kind;
    const char* name;
    const char* head;
    const char* tail;
  };
  const Case cases[] = {
      {Kind::Csv, "run.csv", "\"sep=;\"\r\n", "\r\nEnd\r\n"},
      {Kind::Txt, "run.txt", "Filename\t", "\nEnd\n"},
      {Kind::Xml, "run.xml", "<?xml", "</Export>\n"},
  };
  for (const Case& c : cases) {
    const std::string dest = out_.Path(c.name);
    const SPOutcome outcome = Export("means", kEquidistantMinute, c.kind, dest);
    ASSERT_TRUE(outcome.result) << c.name << (outcome.errors.empty() ? "" : outcome.errors[0].text);
    EXPECT_TRUE(outcome.closed);
    const std::string text = ReadFile(dest);
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << c.name << ": " << text.substr(0, 80);
    ASSERT_GE(text.size(), std::string(c.tail).size());
    EXPECT_EQ(text.substr(text.size() - std::string(c.tail).size()), c.tail) << c.name;
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 20) << c.name;
  }
  EXPECT_EQ(FolderNames(out_.Root()), (std::vector<std::string>{"run.csv", "run.txt", "run.xml"}));
  EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", "--schema", MORVANE_XML_SCHEMA, out_.Path("run.xml")})
                .exitCode,
            0);
}

// The first window is 1 min from begin less one interval; an empty window doubles the next;
// a window that brought values is never shorter than 1 ms; the requested code follows the
// stored means.
TEST_F(ASCIIExport, ReadWindowsAdaptToWhatTheyBring) {
  // Begin half an hour before the first value: the first windows find nothing.
  const TPUTCTime begin = TPUTCTime::FromParts(2024, 3, 31, 0, 0, 0, 0, 0, 0, true);
  const SPOutcome outcome = Export("means", kEquidistantMinute, Kind::Csv, out_.Path("w.csv"), {}, begin);
  ASSERT_TRUE(outcome.result);
  ASSERT_GE(outcome.windows.size(), 5u);
  EXPECT_EQ(outcome.windows[0].begin.count, begin.count - kMinute);
  EXPECT_EQ(outcome.windows[0].end.count, begin.count);
  EXPECT_EQ(outcome.windows[0].preValues, 1);
  EXPECT_EQ(outcome.windows[0].maxCount, kAsciiReadMaxCount);
  EXPECT_EQ(outcome.windows[0].code, 1) << "raw values without UsePreCalcValues";
  bool doubled = false;
  for (size_t n = 1; n < outcome.windows.size(); ++n) {
    const ExportTest::SPWindowCall& previous = outcome.windows[n - 1];
    const ExportTest::SPWindowCall& window = outcome.windows[n];
    EXPECT_EQ(window.begin.count, previous.end.count + 1) << n;
    EXPECT_EQ(window.preValues, 0) << n;
    const int64_t length = window.end.count - window.begin.count + 1;
    const int64_t before = previous.end.count - previous.begin.count + 1;
    EXPECT_GE(length, 1'000'000) << n;
    if (previous.valuesRead == 0 && window.end < outcome.windows.back().end) {
      // The first window runs to begin inclusive (1 min + 1 ns); the later ones are whole.
      EXPECT_EQ(length, 2 * (n == 1 ? before - 1 : before)) << n;
      doubled = true;
    }
  }
  EXPECT_TRUE(doubled) << "the half hour before the first value holds empty windows";
}

TEST_F(ASCIIExport, RequestedCodeFollowsTheStoredMeans) {
  struct Case {
    const char* fixture;
    SettingsMap settings;
    bool multiPart;
    uint8_t code;
    uint64_t kinds;
    const char* why;
  };
  const SettingsMap means = With(kEquidistantMinute, {{"Parameter/UsePreCalcValues", "true"}});
  const SettingsMap section = With(means, {{"Parameter/Timebase", "Section"}});
  const SettingsMap quarter = With(means, {{"Parameter/Interval", "PT15M"}});
  const SettingsMap minMax = With(means, {{"Parameter/MinMaxValues", "true"}});
  const Case cases[] = {
      {"means", means, false, 5, 18, "code-5 means at 1 min"},
      {"means", minMax, false, 5, 30, "minima and maxima asked for too"},
      {"means", section, false, 1, 1, "the Section time base fits no code"},
      {"nomeans", means, false, 1, 1, "no stored means: raw values"},
      {"means", quarter, true, 7, 18, "a multi-part database at 15 min"},
      {"means", kEquidistantMinute, false, 1, 1, "UsePreCalcValues off"},
  };
  for (const Case& c : cases) {
    const SPOutcome outcome = Export(c.fixture, c.settings, Kind::Csv, out_.Path("code.csv"),
                                     [&](RecordingExportDatabase& db) { db.MultiPart = c.multiPart; });
    ASSERT_FALSE(outcome.windows.empty()) << c.why;
    EXPECT_EQ(outcome.windows[0].code, c.code) << c.why;
    EXPECT_EQ(outcome.windows[0].kindMask, c.kinds) << c.why;
    if (!c.multiPart) {
      EXPECT_TRUE(outcome.result) << c.why;
    }
  }
}

// The full count changes the windows, never the file. One whose byte budget (40 bytes a value)
// is below a single block value of 1,000 samples overflows even at the shortest window: the
// export fails instead of reading it for ever.
TEST_F(ASCIIExport, FullCountsGiveTheSameFile) {
  SettingsMap adaptive = {{"Parameter/Mode", "Adaptive"}};
  std::string reference;
  for (const int32_t count : {786'432, 1'000, 128}) {
    timings_.fullCount = count;
    const std::string dest = out_.Path("full" + std::to_string(count) + ".csv");
    const SPOutcome outcome = Export("means", adaptive, Kind::Csv, dest);
    ASSERT_TRUE(outcome.result) << count << (outcome.errors.empty() ? "" : outcome.errors[0].text);
    const std::string text = ReadFile(dest);
    const std::string body = text.substr(text.find("\r\n\r\n"));  // past the header with its file name
    if (reference.empty())
      reference = body;
    else
      EXPECT_EQ(body, reference) << count;
    bool overflowed = false;
    for (size_t n = 0; n + 1 < outcome.windows.size(); ++n) {
      const ExportTest::SPWindowCall& window = outcome.windows[n];
      const ExportTest::SPWindowCall& next = outcome.windows[n + 1];
      if (!window.overflowed) continue;
      overflowed = true;
      // Read again from the same start, a quarter as long (a window cut back to the section end
      // is shorter than its length, and may be cut again); pre-values only while the section has
      // read nothing yet.
      EXPECT_EQ(next.begin.count, window.begin.count) << count << " window " << n;
      const int64_t length = window.end.count - window.begin.count + 1;
      const int64_t nextLength = next.end.count - next.begin.count + 1;
      if (window.end < outcome.windows.back().end)
        EXPECT_EQ(nextLength, std::max<int64_t>(length / 4, 1'000)) << count << " window " << n;
      else
        EXPECT_LE(nextLength, length) << count << " window " << n;
      EXPECT_EQ(next.preValues, n == 0 ? 1 : 0) << count << " window " << n;
    }
    EXPECT_EQ(overflowed, count != 786'432) << count;
  }
  timings_.fullCount = 64;
  const std::string dest = out_.Path("tiny.csv");
  const SPOutcome outcome = Export("means", adaptive, Kind::Csv, dest);
  EXPECT_FALSE(outcome.result);
  EXPECT_FALSE(Platform::FileExists(dest));
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_NE(outcome.errors[0].text.find("more values than a read takes (64)"), std::string::npos)
      << outcome.errors[0].text;
  EXPECT_EQ(outcome.windows.back().end.count - outcome.windows.back().begin.count + 1, 1'000) << "quartered to 1 us";
}

// Each failure: false, one Error line naming the cause, no new file, the older one unchanged,
// no temporary file, the value pool at its baseline, the database closed.
TEST_F(ASCIIExport, FailuresLeaveNoFileAndKeepTheOlderOne) {
  struct Case {
    const char* name;
    SettingsMap settings;
    std::function<void(RecordingExportDatabase&)> inject;
    std::string cause;
  };
  const SettingsMap zero = With(kEquidistantMinute, {{"Parameter/Interval", "PT0S"}});
  const SettingsMap dotdot = With(kEquidistantMinute, {{"ExtFormat/CustomExt", "true"}, {"ExtFormat/FileExt", "../x"}});
  const SettingsMap slash = With(dotdot, {{"ExtFormat/FileExt", "a/b"}});
  const Case cases[] = {
      {"refused read", kEquidistantMinute, [](RecordingExportDatabase& db) { db.RefuseStartAt = 2; },
       "the database refused to start a read"},
      {"failed read", kEquidistantMinute,
       [](RecordingExportDatabase& db) {
         db.ResultAt = 2;
         db.InjectedResult = -512;
       },
       "a read failed with code -512"},
      {"closed under the read", kEquidistantMinute,
       [](RecordingExportDatabase& db) {
         db.ResultAt = 2;
         db.InjectedResult = 3;
       },
       "a read was stopped (code 3)"},
      // Only this row's clock is pinned: 10 ms a look, the read given up after 200 ms of it.
      {"held read", kEquidistantMinute,
       [this](RecordingExportDatabase& db) {
         db.HoldReadAt = 2;
         timings_.readTimeoutNs = 200'000'000;
         timings_.clock = [clock = int64_t{0}]() mutable { return clock += 10'000'000; };
       },
       "a read did not finish within 200 ms"},
      {"group deleted", kEquidistantMinute, [](RecordingExportDatabase& db) { db.DeleteGroupAt = 2; },
       "the database refused to start a read"},
      {"interval 0", zero, {},
       "The Interval 'PT0S' in the settings file '' is 0 ns; the export needs one longer than 0 ns"},
      {"FileExt ../x", dotdot, {}, "The file extension './x'"},  // its leading dot is dropped when read
      {"FileExt a/b", slash, {}, "The file extension 'a/b'"},
      // A file-size limit of 4 KiB set once the database is open, SIGXFSZ ignored: writes fail.
      {"disk full", kEquidistantMinute,
       [this](RecordingExportDatabase&) {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limited = sizeLimit_.saved;
         limited.rlim_cur = 4'096;
         sizeLimit_.set = setrlimit(RLIMIT_FSIZE, &limited) == 0;
       },
       Platform::SystemErrorText(EFBIG)},
  };
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &sizeLimit_.saved), 0);
  const SPExportTimings steady = timings_;
  ASSERT_TRUE(Export("means", kEquidistantMinute, Kind::Txt, out_.Path("old.txt")).result);
  const int64_t pool = ValueCellsInUse();
  ASSERT_TRUE(Export("means", kEquidistantMinute, Kind::Txt, out_.Path("old.txt")).result);
  EXPECT_EQ(ValueCellsInUse(), pool) << "a whole export";
  for (const Case& c : cases) {
    const std::string dest = out_.Path("old.txt");
    std::ofstream(dest, std::ios::binary) << "older bytes\n";
    timings_ = steady;
    struct sigaction previousSignal{};
    sigaction(SIGXFSZ, nullptr, &previousSignal);
    sizeLimit_.set = false;
    const SPOutcome outcome = Export("means", c.settings, Kind::Txt, dest, c.inject);
    const bool limited = sizeLimit_.set;
    setrlimit(RLIMIT_FSIZE, &sizeLimit_.saved);
    sigaction(SIGXFSZ, &previousSignal, nullptr);
    if (std::string(c.name) == "disk full") {
      EXPECT_TRUE(limited);
    }
    EXPECT_EQ(ValueCellsInUse(), pool) << c.name;
    EXPECT_FALSE(outcome.result) << c.name;
    EXPECT_TRUE(outcome.closed) << c.name;
    ASSERT_EQ(outcome.errors.size(), 1u) << c.name;
    EXPECT_NE(outcome.errors[0].text.find(c.cause), std::string::npos) << c.name << ": " << outcome.errors[0].text;
    EXPECT_EQ(ReadFile(dest), "older bytes\n") << c.name;
    EXPECT_EQ(FolderNames(out_.Root()), std::vector<std::string>{"old.txt"}) << c.name;
    if (c.cause.rfind("a ", 0) == 0 || c.cause.rfind("the ", 0) == 0) {
      EXPECT_NE(outcome.errors[0].text.find("The older file was kept"), std::string::npos) << c.name;
    }
  }
}

// The database's own read thread held at its first file read (the file seam's block rule):
// the 200 ms time-out fails the export; released, the database closes.
TEST_F(ASCIIExport, ATimeOutWhileTheDataBaseThreadIsHeld) {
  const std::string dest = out_.Path("held.csv");
  std::ofstream(dest, std::ios::binary) << "older";
  const int64_t pool = ValueCellsInUse();
  ASSERT_TRUE(OpenHdsFile(FixtureFiles::Get().Path("means"), true, 5));
  Platform::TPFileFaultPlan plan;
  std::string problem;
  ASSERT_TRUE(plan.Parse("read:/means.hds:at=1,block=held", problem)) << problem;
  Common::TPXMLConfig document({});
  Common::TPXMLNode* node = document.GetNode(nullptr, "Converter/ASCII", true);
  TPHdbExportDatabase seam(*ConvertDataBase);
  TPUTCTime from = ConvertDataBase->GetFirstTime();
  TPUTCTime to = ConvertDataBase->GetLastTime();
  from.SetZone(0, 0);
  to.SetZone(0, 0);
  timings_.readTimeoutNs = 200'000'000;
  log_.Take();
  Platform::SetFileFaults(&plan);
  const bool exported = ExportAscii(dest, seam, ConvertGroupId, from, to, node, true, false, false, timings_);
  const int64_t held = plan.Fired(0);
  plan.Release("held");
  EXPECT_TRUE(CloseHdsFile());
  Platform::SetFileFaults(nullptr);
  EXPECT_FALSE(exported);
  EXPECT_EQ(held, 1) << "the database thread's read waited";
  std::vector<std::string> errors;
  for (const TestSupport::LogEntry& entry : log_.Take())
    if (entry.priority == LOG_ERROR) errors.push_back(entry.text);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("a read did not finish within 200 ms"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("The older file was kept"), std::string::npos) << errors[0];
  EXPECT_EQ(ReadFile(dest), "older");
  EXPECT_EQ(FolderNames(out_.Root()), std::vector<std::string>{"held.csv"});
  EXPECT_EQ(ValueCellsInUse(), pool);
}

// A full disk while writing: the write's errno text in the Error line, no file.
TEST_F(ASCIIExport, AFullDiskFailsTheExport) {
  class FullDisk : public Platform::FileFaults {
   public:
    bool FailOpen(const std::string&) override { return false; }
    bool FailWrite(int) override { return ++writes > 3; }
    int writes = 0;
  };
  const std::string dest = out_.Path("full.csv");
  FullDisk faults;
  const int64_t pool = ValueCellsInUse();
  const SPOutcome outcome = Export("means", kEquidistantMinute, Kind::Csv, dest, [&](RecordingExportDatabase&) {
    Platform::SetFileFaults(&faults);
  });
  Platform::SetFileFaults(nullptr);
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.closed);
  EXPECT_EQ(ValueCellsInUse(), pool);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_NE(outcome.errors[0].text.find(Platform::SystemErrorText(ENOSPC)), std::string::npos)
      << outcome.errors[0].text;
  EXPECT_TRUE(FolderNames(out_.Root()).empty());
}

// A damaged database through the converter's own row: the open or a read fails, the export
// with it; no file, the older one kept, the database closed.
TEST_F(ASCIIExport, ADamagedDataBaseFailsThroughTheConverterTable) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* cause;
  };
  // The first value frame of at least 1,000 used bytes (the block values'), as the independent
  // reader lists the frames.
  const auto valueFrame = [](const std::string& path) -> std::pair<int64_t, int64_t> {
    const TestSupport::OracleResult frames = TestSupport::RunOracle("hdbcheck.py", {path});
    std::istringstream lines(frames.output);
    for (std::string line; std::getline(lines, line);) {
      long long offset = 0;
      int type = 0;
      long long used = 0;
      if (std::sscanf(line.c_str(), "frame %lld type %d number %*d full %*d max %*d used %lld", &offset, &type, &used) == 3 &&
          type == 3 && used >= 1000)
        return {offset, used};
    }
    return {0, 0};
  };
  const Case cases[] = {
      {"a flipped byte in a value frame",
       [&](const std::string& path) {
         const auto [offset, used] = valueFrame(path);
         ASSERT_GT(offset, 0);
         FrameTest::FlipByte(path, offset + used / 2);
       },
       "failed: a read failed with code -514. The older file was kept."},
      {"a truncated file", [](const std::string& path) { std::filesystem::resize_file(path, 1000); },
       "cannot be opened"},
  };
  const TPConverterTable table = BuiltConverterTable();
  const int64_t pool = ValueCellsInUse();
  for (const Case& c : cases) {
    const std::string source = out_.Path("damaged.hds");
    std::filesystem::copy_file(FixtureFiles::Get().Path("means"), source);
    c.damage(source);
    const std::string dest = out_.Path("damaged.csv");
    std::ofstream(dest, std::ios::binary) << "older";
    log_.Take();
    EXPECT_FALSE(ConvertHdsToAscii(table, source, dest, 0, {}, {}, true, false, false)) << c.name;
    EXPECT_EQ(ConvertDataBase, nullptr) << c.name;
    EXPECT_EQ(ValueCellsInUse(), pool) << c.name;
    bool named = false;
    for (const TestSupport::LogEntry& entry : log_.Take()) {
      named = named || (entry.priority == LOG_ERROR && entry.text.find(c.cause) != std::string::npos);
    }
    EXPECT_TRUE(named) << c.name;
    EXPECT_EQ(ReadFile(dest), "older") << c.name;
    EXPECT_EQ(FolderNames(out_.Root()), (std::vector<std::string>{"damaged.csv", "damaged.hds"})) << c.name;
    std::filesystem::remove(source);
    std::filesystem::remove(dest);
  }
}

// A multi-part database whose middle day part has a damaged signature: the export through the
// converter's row fails with no file, the older one kept, the database closed; undamaged, the
// same database exports.
TEST_F(ASCIIExport, ABadSignatureInAMiddlePartFailsTheExport) {
  TestSupport::TempDir sources;
  const std::string source = sources.Path("days.hdd");
  std::string error;
  ASSERT_TRUE(ExportFixture::WriteDayPartsDataBase(source, 3, error)) << error;
  std::vector<std::string> parts;
  for (const std::string& name : FolderNames(sources.Root()))
    if (name.size() > 4 && name.substr(name.size() - 4) == ".hdi") parts.push_back(sources.Path(name));
  ASSERT_GE(parts.size(), 3u) << "a day part a day";
  const TPConverterTable table = BuiltConverterTable();
  const std::string dest = out_.Path("days.csv");
  ASSERT_TRUE(ConvertHdsToAscii(table, source, dest, 0, {}, {}, true, false, false));
  const std::string whole = ReadFile(dest);
  EXPECT_GT(std::count(whole.begin(), whole.end(), '\n'), 3 * 24 * 60) << "every minute of the three days";

  FrameTest::FlipByte(parts[1], 0);
  std::ofstream(dest, std::ios::binary) << "older";
  const int64_t pool = ValueCellsInUse();
  log_.Take();
  EXPECT_FALSE(ConvertHdsToAscii(table, source, dest, 0, {}, {}, true, false, false));
  EXPECT_EQ(ConvertDataBase, nullptr);
  // The open checks every part's signature: nothing is read.
  bool named = false;
  for (const TestSupport::LogEntry& entry : log_.Take())
    named = named || (entry.priority == LOG_ERROR && entry.text == "File '" + source + "' cannot be opened.");
  EXPECT_TRUE(named);
  EXPECT_EQ(ReadFile(dest), "older");
  EXPECT_EQ(FolderNames(out_.Root()), std::vector<std::string>{"days.csv"});
  EXPECT_EQ(ValueCellsInUse(), pool);
}

// Block mode: each channel row a section; UpdateProgress(i, 11) at each section's start and the
// section's share of the range within it, so the run's position only grows.
TEST_F(ASCIIExport, BlockSectionsReportTheirProgress) {
  const std::vector<std::string> sources = {"db.hds"};
  FrontTest::ScriptedFront front;
  TPConverterProgress progress(sources, &front);
  SetCurrentProgress(&progress);
  const SPOutcome outcome = Export("means", {{"Parameter/Mode", "Block"}}, Kind::Txt, out_.Path("b.txt"));
  SetCurrentProgress(nullptr);
  ASSERT_TRUE(outcome.result);
  const size_t sections = ExportFixture::Channels().size();
  std::vector<int> positions;
  for (const FrontTest::Shown& shown : front.shown) positions.push_back(shown.position);
  ASSERT_FALSE(positions.empty());
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_LE(positions.back(), 100);
  for (size_t i = 1; i < sections; ++i) {  // the start at 0 % is no change, not shown
    const int start = static_cast<int>(i * 100 / sections);
    EXPECT_NE(std::find(positions.begin(), positions.end(), start), positions.end()) << "section " << i;
  }
  // Every section's text: one block header per channel.
  const std::string text = ReadFile(out_.Path("b.txt"));
  for (const ExportFixture::SPChannel& channel : ExportFixture::Channels())
    EXPECT_NE(text.find(std::string("\n") + channel.name + "\t"), std::string::npos) << channel.name;
}

// Two exports in a row from different groups: the second one's rows are its own channels only.
TEST_F(ASCIIExport, TwoExportsInARowWithDifferentGroups) {
  ASSERT_TRUE(OpenHdsFile(FixtureFiles::Get().Path("means"), true, 5));
  HDB::TPWriteDataBase& database = *ConvertDataBase;
  const int64_t small = database.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
  HDB::TPHDBReadChannelGroup* group = database.GetReadGroupRef(small);
  ASSERT_NE(group, nullptr);
  group->Lock();
  for (size_t n = 0; n < 2; ++n) group->AddChannel(ExportFixture::Channels()[n].id);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  Common::TPXMLConfig document({});
  Common::TPXMLNode* node = document.GetNode(nullptr, "Converter/ASCII", true);
  TPHdbExportDatabase seam(database);
  const auto columns = [&](int64_t groupId, const std::string& name) {
    EXPECT_TRUE(ExportAscii(out_.Path(name), seam, groupId, database.GetFirstTime(), database.GetLastTime(), node,
                            true, false, false, timings_));
    const std::string text = ReadFile(out_.Path(name));
    const size_t header = text.find("\"Date\";\"Time\";");
    return header == std::string::npos ? std::string() : text.substr(header, text.find("\r\n", header) - header);
  };
  EXPECT_EQ(columns(ConvertGroupId, "all.csv"),
            "\"Date\";\"Time\";\"bblk\";\"blk\";\"bool\";\"dbl\";\"flt\";\"i64\";\"lvl\";\"none\";\"sp-mp\";\"sp-ph\";"
            "\"txt8\";\"utf8\"");
  EXPECT_EQ(columns(small, "two.csv"), "\"Date\";\"Time\";\"dbl\";\"flt\"");
  database.DeleteReadGroup(small);
  EXPECT_TRUE(CloseHdsFile());
}

// An I/O error while the database reads the range: the read's failure fails the export.
TEST_F(ASCIIExport, AnIoErrorMidReadFailsTheExport) {
  class FailingReads : public Platform::FileFaults {
   public:
    bool FailOpen(const std::string&) override { return false; }
    int Before(Platform::TPFileCall& call) override {
      return armed && call.operation == Platform::TPFileOperation::Read ? EIO : 0;
    }
    std::atomic<bool> armed{false};
  };
  FailingReads faults;
  const std::string dest = out_.Path("eio.csv");
  std::ofstream(dest, std::ios::binary) << "older";
  const int64_t pool = ValueCellsInUse();
  Platform::SetFileFaults(&faults);
  const SPOutcome outcome = Export("means", kEquidistantMinute, Kind::Csv, dest,
                                   [&](RecordingExportDatabase&) { faults.armed = true; });
  faults.armed = false;
  Platform::SetFileFaults(nullptr);
  EXPECT_FALSE(outcome.result);
  ASSERT_FALSE(outcome.errors.empty());
  bool named = false;
  for (const TestSupport::LogEntry& entry : outcome.errors)
    named = named || entry.text.find("failed: a read failed with code") != std::string::npos;
  EXPECT_TRUE(named) << outcome.errors[0].text;
  EXPECT_EQ(ReadFile(dest), "older");
  EXPECT_EQ(FolderNames(out_.Root()), std::vector<std::string>{"eio.csv"});
  EXPECT_EQ(ConvertDataBase, nullptr) << "closed; its close reports the failed read";
  EXPECT_EQ(ValueCellsInUse(), pool);
}

// A damaged mean frame fails an export from stored means; the raw export of the same file,
// which never reads that frame, succeeds.
TEST_F(ASCIIExport, ADamagedMeanFrameFailsOnlyTheStoredMeansExport) {
  TestSupport::TempDir sources;
  const std::string source = sources.Path("means.hds");
  std::filesystem::copy_file(FixtureFiles::Get().Path("means"), source);
  const TestSupport::OracleResult frames = TestSupport::RunOracle("hdbcheck.py", {source});
  std::istringstream lines(frames.output);
  long long offset = 0;
  long long used = 0;
  for (std::string line; std::getline(lines, line) && offset == 0;) {
    int type = 0;
    if (std::sscanf(line.c_str(), "frame %lld type %d number %*d full %*d max %*d used %lld", &offset, &type, &used) != 3 ||
        type != 6)
      offset = 0;
  }
  ASSERT_GT(offset, 0) << frames.output;
  FrameTest::FlipByte(source, offset + used / 2);
  const SettingsMap precalc = With(kEquidistantMinute, {{"Parameter/UsePreCalcValues", "true"}});
  const int64_t pool = ValueCellsInUse();
  std::ofstream(out_.Path("means.csv"), std::ios::binary) << "older";
  const SPOutcome means = Export(source, precalc, Kind::Csv, out_.Path("means.csv"));
  EXPECT_FALSE(means.result);
  EXPECT_EQ(ConvertDataBase, nullptr) << "closed; its close reports the damage it met";
  EXPECT_EQ(ValueCellsInUse(), pool);
  ASSERT_FALSE(means.errors.empty());
  EXPECT_NE(means.errors[0].text.find("failed: a read failed with code"), std::string::npos) << means.errors[0].text;
  EXPECT_EQ(ReadFile(out_.Path("means.csv")), "older");
  EXPECT_EQ(FolderNames(out_.Root()), std::vector<std::string>{"means.csv"});
  std::filesystem::remove(out_.Path("means.csv"));
  const SPOutcome raw = Export(source, kEquidistantMinute, Kind::Csv, out_.Path("raw.csv"));
  EXPECT_TRUE(raw.result) << (raw.errors.empty() ? "" : raw.errors[0].text);
  EXPECT_EQ(FolderNames(out_.Root()), std::vector<std::string>{"raw.csv"});
}

TEST_F(ASCIIExport, AMissingFolderReadsNothing) {
  const std::string dest = out_.Path("missing/run.csv");
  const int64_t pool = ValueCellsInUse();
  const SPOutcome outcome = Export("means", kEquidistantMinute, Kind::Csv, dest);
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.closed);
  EXPECT_EQ(ValueCellsInUse(), pool);
  EXPECT_TRUE(outcome.windows.empty());
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0].text, "File '" + dest + "' cannot be opened. (No such file or directory)");
  EXPECT_TRUE(FolderNames(out_.Root()).empty());
}

TEST_F(ASCIIExport, AnOlderFileIsReplacedOnSuccess) {
  const std::string dest = out_.Path("run.csv");
  std::ofstream(dest, std::ios::binary) << "older";
  ASSERT_TRUE(Export("means", kEquidistantMinute, Kind::Csv, dest).result);
  EXPECT_EQ(ReadFile(dest).rfind("\"sep=;\"", 0), 0u);
  EXPECT_EQ(FolderNames(out_.Root()), std::vector<std::string>{"run.csv"});
}

// `text` without its Export time line (the clock of each run).
std::string WithoutExportTime(const std::string& text) {
  const size_t at = text.find("Export time");
  if (at == std::string::npos) return text;
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(0, begin == std::string::npos ? 0 : begin + 1) +
         (end == std::string::npos ? std::string() : text.substr(end + 1));
}

// The program's `-a` export, run without a display in a home of its own with the install folder
// pinned through the registry file, writes what the driver writes to the same path.
TEST_F(ASCIIExport, TheProgramWritesWhatTheDriverWrites) {
  struct Case {
    const char* fileType;
    const char* extension;
    Kind kind;
  };
  const Case cases[] = {{"CSV", ".csv", Kind::Csv}, {"ASCII", ".txt", Kind::Txt}, {"XML", ".xml", Kind::Xml}};
  const TimeTest::ScopedTimeZone zone("UTC");
  const ExportTest::ScopedFormats formats(ExportTest::UsFormats());  // the C locale's, as the program reads them
  const std::string home = out_.Path("home");
  const std::string work = home + "/work";
  std::filesystem::create_directories(work);
  const std::string source = work + "/db.hds";
  std::filesystem::copy_file(FixtureFiles::Get().Path("means"), source);
  const std::string settingsPath = home + "/s.xml";
  // This process's folders from a registry file of its own naming the same install folder.
  const std::string install = home + "/install/";
  const std::string registry = "InstallDir=" + install + "\n";
  std::filesystem::create_directories(home + "/own-reg");
  std::ofstream(home + "/own-reg/registry.ini")
      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\n" << registry;
  struct Folders {
    explicit Folders(const TPFolderSources& sources) { ReadDefaultDirectors(sources); }
    ~Folders() { ClearProgramFolders(); }
  } folders({.programFolder = install, .registryDir = home + "/own-reg", .isWritable = {}, .tempOwner = {}});
  ASSERT_EQ(ProgramFolders().install, install);
  for (const Case& c : cases) {
    std::ofstream(settingsPath, std::ios::binary)
        << "<ASCII><FileType>" << c.fileType << "</FileType><Parameter Mode=\"Equidistant\" Interval=\"PT1M\" "
        << "StartValue=\"true\" ValueState=\"true\" MeanValue=\"true\" MinMaxValues=\"true\"/>"
        << "<Format Timezone=\"Local\" TimeAccuracy=\"MilliSecond\"/></ASCII>\n";
    const std::string dest = work + "/db" + c.extension;
    const MemExportProgram::SPRun run =
        MemExportProgram::RunInHome(home, {MORVANE_PROGRAM, source, "-a", settingsPath}, {"TZ=UTC", "LC_ALL=C"}, registry);
    ASSERT_EQ(run.exitCode, 0) << c.fileType << "\n" << run.log;
    const std::string program = ReadFile(dest);
    std::filesystem::remove(dest);

    Common::SPXMLConfigSettings loadSettings;
    loadSettings.fileName = settingsPath;
    loadSettings.readOnly = true;
    Common::TPXMLConfig loaded(loadSettings);
    ASSERT_FALSE(loaded.Error());
    ASSERT_TRUE(OpenHdsFile(source, true, 5));
    TPUTCTime from = ConvertDataBase->GetFirstTime();
    TPUTCTime to = ConvertDataBase->GetLastTime();
    from.SetZone(0, 0);
    to.SetZone(0, 0);
    const bool exported = ConvertToASCII(dest, ConvertDataBase, ConvertGroupId, from, to, loaded.Root(),
                                         c.kind == Kind::Csv, c.kind == Kind::Txt, c.kind == Kind::Xml, 0);
    EXPECT_TRUE(CloseHdsFile());
    ASSERT_TRUE(exported) << c.fileType;
    const std::string driver = ReadFile(dest);
    std::filesystem::remove(dest);
    EXPECT_GT(std::count(driver.begin(), driver.end(), '\n'), 20) << c.fileType;
    EXPECT_TRUE(WithoutExportTime(program) == WithoutExportTime(driver)) << c.fileType;
    if (c.kind == Kind::Xml) {
      EXPECT_NE(program.find("\"" + install), std::string::npos) << "the pinned install folder";
    } else {
      EXPECT_NE(program.find("Export time"), std::string::npos) << c.fileType;
      EXPECT_NE(program.find(dest), std::string::npos) << c.fileType << ": the named destination";
    }
  }
  EXPECT_EQ(FolderNames(work), (std::vector<std::string>{"db.hds"}));
}

// The program's failed exports: exit 1, the older file of the destination name kept, no other file.
TEST_F(ASCIIExport, TheProgramExitsOneOnAFailedExport) {
  struct Case {
    const char* name;
    const char* parameter;  // the Parameter and ExtFormat children
    bool truncated;
    const char* cause;  // in the log
  };
  const Case cases[] = {
      {"a truncated database", "<Parameter Mode=\"Equidistant\" Interval=\"PT1M\"/>", true, "cannot be opened"},
      {"interval 0", "<Parameter Mode=\"Equidistant\" Interval=\"PT0S\"/>", false,
       "s.xml' is 0 ns; the export needs one longer than 0 ns: nothing is written to"},
      {"FileExt a/b", "<Parameter Mode=\"Adaptive\"/><ExtFormat CustomExt=\"true\" FileExt=\"a/b\"/>", false,
       "The file extension 'a/b'"},
  };
  const std::string home = out_.Path("home");
  const std::string work = home + "/work";
  std::filesystem::create_directories(work);
  const std::string source = work + "/db.hds";
  const std::string dest = work + "/db.txt";
  const std::string settingsPath = home + "/s.xml";
  for (const Case& c : cases) {
    std::filesystem::copy_file(FixtureFiles::Get().Path("means"), source,
                               std::filesystem::copy_options::overwrite_existing);
    if (c.truncated) std::filesystem::resize_file(source, 1000);
    std::ofstream(dest, std::ios::binary) << "older";
    std::ofstream(settingsPath, std::ios::binary) << "<ASCII><FileType>ASCII</FileType>" << c.parameter << "</ASCII>\n";
    const MemExportProgram::SPRun run =
        MemExportProgram::RunInHome(home, {MORVANE_PROGRAM, source, "-a", settingsPath}, {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_NE(run.log.find(c.cause), std::string::npos) << c.name << "\n" << run.log;
    EXPECT_EQ(ReadFile(dest), "older") << c.name;
    EXPECT_EQ(FolderNames(work), (std::vector<std::string>{"db.hds", "db.txt"})) << c.name;
  }
}

// One row of the matrix: settings and range; each row runs as CSV, as text (with its own
// separators and affixes) and as XML, ours against the whole-export reference.
struct SPMatrixRow {
  std::string name;
  SettingsMap settings;
  const char* fixture = "means";
  int64_t beginOffset = 0;  // from the series start
  int64_t length = 30 * kMinute;
  bool berlin = false;  // the local zone Europe/Berlin (else UTC)
};

std::vector<SPMatrixRow> MatrixRows() {
  const SettingsMap minute = kEquidistantMinute;
  const SettingsMap second = {{"Parameter/Mode", "Equidistant"}, {"Parameter/Interval", "PT1S"}};
  const SettingsMap milli = {{"Parameter/Mode", "Equidistant"}, {"Parameter/Interval", "PT0.001S"}};
  const SettingsMap columns = {{"Parameter/MeanValue", "true"}, {"Parameter/MinMaxValues", "true"},
                               {"Parameter/ValueState", "true"}};
  const SettingsMap start = {{"Parameter/StartValue", "true"}, {"Parameter/ValueState", "true"}};
  const SettingsMap adaptive = {{"Parameter/Mode", "Adaptive"}};
  const SettingsMap precalc = With(minute, {{"Parameter/UsePreCalcValues", "true"}});
  // Adaptive ranges end 5 s into the block of 10 s that starts on a minute.
  const int64_t adaptiveLength = 2 * kMinute + 5 * kSecond;
  return {
      {"1 min plain", minute},
      {"1 min start value and state", With(minute, start), "means", 0, 20 * kMinute},
      {"1 min start value off grid", With(minute, start), "means", 90 * kSecond, 20 * kMinute},
      {"1 min columns", With(minute, columns)},
      {"1 min only changes", With(minute, With(columns, {{"Parameter/OnlyChanges", "true"}}))},
      {"1 s begin on grid", With(second, start), "means", 0, 2 * kMinute},
      {"1 s across the gap", With(second, columns), "means", 4 * kMinute, 3 * kMinute},
      {"1 ms", milli, "means", 2 * kMinute, 2 * kSecond},
      {"1 min file time base", With(minute, {{"Parameter/Timebase", "File"}})},
      {"1 min section time base", With(minute, {{"Parameter/Timebase", "Section"}, {"Format/TimeAccuracy", "MicroSecond"}})},
      {"1 min zone UTC", With(minute, {{"Format/Timezone", "UTC"}})},
      {"1 min zone local", With(minute, {{"Format/Timezone", "Local"}}), "means", 0, 30 * kMinute, true},
      {"stored means", With(precalc, {{"Parameter/MeanValue", "true"}, {"Parameter/MinMaxValues", "true"}})},
      {"stored means at 5 min off grid",
       With(precalc, {{"Parameter/Interval", "PT5M"}, {"Parameter/MeanValue", "true"}, {"Parameter/ValueState", "true"}}),
       "means", 90 * kSecond, 5 * kHour + 20 * kMinute},
      {"stored means file time base", With(precalc, {{"Parameter/Timebase", "File"}, {"Parameter/MeanValue", "true"}}),
       "means", 0, 20 * kMinute},
      {"stored means without means", With(precalc, columns), "nomeans"},
      {"adaptive", adaptive, "means", 0, adaptiveLength},
      {"adaptive only changes", With(adaptive, {{"Parameter/OnlyChanges", "true"}}), "means", 0, adaptiveLength},
      {"adaptive file time base", With(adaptive, {{"Parameter/Timebase", "File"}}), "means", 0, adaptiveLength},
      // Across the blocks at the start and at 2 min.
      {"block", {{"Parameter/Mode", "Block"}, {"Parameter/ValueState", "true"}}, "means", 5 * kSecond,
       adaptiveLength - 5 * kSecond},
      {"empty range", minute, "means", -3 * kHour, kHour},
      {"range of length 0", minute, "means", 5 * kSecond, 0},
  };
}

// The text variant of a row: "," or "|" columns, CR LF lines, affixes.
SettingsMap TextVariant(const SettingsMap& settings, size_t index) {
  return With(settings, {{"ExtFormat/ColumnSeparator", index % 2 ? "|" : ","},
                         {"ExtFormat/LineSeparator", "\r\n"},
                         {"ExtFormat/NumberPrefix", "<"},
                         {"ExtFormat/NumberSuffix", ">"},
                         {"ExtFormat/TextPrefix", "'"},
                         {"ExtFormat/TextSuffix", "'"},
                         {"ExtFormat/TimePrefix", "["},
                         {"ExtFormat/TimeSuffix", "]"}});
}

// pandas reads the table part of each CSV (its header rows, `decimal` the pinned separator)
// into the numbers the csv module reads from the reference's file: one line a case of
// {"name", "ours", "reference", "decimal"}; a line per disagreement, then "checked N".
constexpr const char* kTableReader = R"PY(
import csv, io, json, math, sys
import pandas
def table(text):
    at = text.find('"Date";"Time"')
    if at < 0: at = text.find('"Time"')
    return text[at:text.rindex('\r\n\r\nEnd\r\n') + 2]
def number(cell, decimal):
    try: return float(cell.replace(decimal, '.')) if cell and cell.strip() == cell else None
    except ValueError: return None
checked = 0
for line in open(sys.argv[1], encoding='utf-8'):
    case = json.loads(line)
    ours = open(case['ours'], newline='', encoding='utf-8').read()
    reference = open(case['reference'], newline='', encoding='utf-8').read()
    rows = list(csv.reader(io.StringIO(table(reference)), delimiter=';'))
    header = 1
    while header < len(rows) and rows[header][:1] == ['']: header += 1
    frame = pandas.read_csv(io.StringIO(table(ours)), sep=';', decimal=case['decimal'], header=list(range(header)),
                            keep_default_na=False, na_values=[''])
    data = rows[header:]
    problems = []
    if frame.shape != (len(data), len(rows[0])):
        problems.append('shape %s, the reference %dx%d' % (frame.shape, len(data), len(rows[0])))
    else:
        for r, row in enumerate(data):
            for c, cell in enumerate(row):
                want, got = number(cell, case['decimal']), frame.iat[r, c]
                if want is not None:
                    ok = not isinstance(got, str) and float(got) == want
                elif cell == '':
                    ok = not isinstance(got, str) and math.isnan(float(got))
                else:
                    ok = got == cell
                if not ok and len(problems) < 3:
                    problems.append('row %d column %d: %r read as %r' % (r, c, cell, got))
    for problem in problems: print('%s: %s' % (case['name'], problem))
    checked += 1
print('checked %d' % checked)
)PY";

TEST_F(ASCIIExport, MatrixAgainstTheReference) {
  const int64_t start = ExportFixture::SeriesStart();
  const ExportTest::ScopedFormats formats(ExportTest::UsFormats());
  struct Run {
    std::string name;
    std::string ours;
    Kind kind;
    bool block;
    std::string reference;
  };
  std::vector<Run> runs;
  std::string cases;
  const std::vector<SPMatrixRow> rows = MatrixRows();
  for (size_t index = 0; index < rows.size(); ++index) {
    const SPMatrixRow& row = rows[index];
    const TimeTest::ScopedTimeZone zone(row.berlin ? "Europe/Berlin" : "UTC");
    for (const Kind kind : {Kind::Csv, Kind::Txt, Kind::Xml}) {
      const SettingsMap settings = kind == Kind::Txt ? TextVariant(row.settings, index) : row.settings;
      const char* type = kind == Kind::Csv ? "csv" : (kind == Kind::Xml ? "xml" : "ascii");
      const std::string name = row.name + " (" + type + ")";
      const std::string dest = out_.Path("m.out");
      const TPUTCTime begin = ValueFrameTest::At(start + row.beginOffset);
      const TPUTCTime end = ValueFrameTest::At(start + row.beginOffset + row.length);
      const SPOutcome outcome = Export(row.fixture, settings, kind, dest, {}, begin, end);
      EXPECT_TRUE(outcome.result) << name << (outcome.errors.empty() ? "" : outcome.errors[0].text);
      std::string path = dest;
      for (const auto& entry : std::filesystem::directory_iterator(out_.Root())) path = entry.path();
      runs.push_back({name, ReadFile(path), kind, settings.at("Parameter/Mode") == "Block", {}});
      std::filesystem::remove(path);
      cases += "{\"name\":" + ExportTest::JsonString(name) + ",\"dump\":" +
               ExportTest::JsonString(FixtureFiles::Get().Dump(row.fixture)) + ",\"destination\":" +
               ExportTest::JsonString(dest) + ",\"type\":\"" + type + "\",\"node\":" +
               ExportTest::JsonString(ExportTest::NodeXml(settings)) + ",\"begin\":" + std::to_string(begin.count) +
               ",\"end\":" + std::to_string(end.count) + ",\"now\":" + std::to_string(timings_.Now().count) +
               ",\"install_dir\":" + ExportTest::JsonString(ProgramFolders().install) +
               ",\"system\":{\"short_date\":\"%m/%d/%y\",\"long_time\":\"%H:%M:%S\",\"decimal\":\".\"}" +
               ",\"local_zone\":" + (row.berlin ? "{\"tz\":\"Europe/Berlin\"}" : "{\"offset_minutes\":0}") + "}\n";
    }
  }
  const std::string casesPath = out_.Path("cases.jsonl");
  std::ofstream(casesPath, std::ios::binary) << cases;
  const TestSupport::OracleResult result = TestSupport::RunOracle("text_export_run.py", {"--cases", casesPath}, "");
  std::filesystem::remove(casesPath);
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t next; (next = result.output.find('\n', at)) != std::string::npos; at = next + 1)
    lines.push_back(result.output.substr(at, next - at));
  ASSERT_EQ(lines.size(), runs.size());
  for (size_t n = 0; n < runs.size(); ++n) {
    const MiniJson::Value answer = MiniJson::Parser(lines[n]).Parse();
    ASSERT_FALSE(answer.Has("error")) << runs[n].name << ": " << answer["error"].text;
    const std::vector<uint8_t> bytes = ExportTest::HexBytes(answer["hex"].text);
    const std::string expected(bytes.begin(), bytes.end());
    runs[n].reference = expected;
    const std::string& ours = runs[n].ours;
    if (expected == ours) continue;
    size_t first = 0;
    while (first < expected.size() && first < ours.size() && expected[first] == ours[first]) ++first;
    const size_t from = first > 150 ? first - 150 : 0;
    ADD_FAILURE() << runs[n].name << " differs at byte " << first << "\n  reference: "
                  << ExportTest::JsonString(expected.substr(from, 300))
                  << "\n  ours:      " << ExportTest::JsonString(ours.substr(from, 300));
  }

  // What other programs read: pandas each CSV table of one layout (Block mode writes a table a
  // section); xmllint every XML against the schema.
  std::string tableCases;
  size_t tables = 0;
  std::vector<std::string> xmllint = {"xmllint", "--noout", "--schema", MORVANE_XML_SCHEMA};
  for (size_t n = 0; n < runs.size(); ++n) {
    const std::string ours = out_.Path("ours-" + std::to_string(n));
    std::ofstream(ours, std::ios::binary) << runs[n].ours;
    if (runs[n].kind == Kind::Xml) xmllint.push_back(ours);
    if (runs[n].kind != Kind::Csv || runs[n].block) continue;
    const std::string reference = out_.Path("reference-" + std::to_string(n));
    std::ofstream(reference, std::ios::binary) << runs[n].reference;
    tableCases += "{\"name\":" + ExportTest::JsonString(runs[n].name) + ",\"ours\":" + ExportTest::JsonString(ours) +
                  ",\"reference\":" + ExportTest::JsonString(reference) + ",\"decimal\":\".\"}\n";
    ++tables;
  }
  const std::string tableCasesPath = out_.Path("tables.jsonl");
  std::ofstream(tableCasesPath, std::ios::binary) << tableCases;
  const TestSupport::OracleResult read = TestSupport::RunProgram({MORVANE_PYTHON, "-c", kTableReader, tableCasesPath});
  EXPECT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, "checked " + std::to_string(tables) + "\n");
  EXPECT_GE(tables, 15u);
  EXPECT_EQ(xmllint.size(), 4 + rows.size());
  const TestSupport::OracleResult valid = TestSupport::RunProgram(xmllint);
  EXPECT_EQ(valid.exitCode, 0) << valid.output;
}

// The rows of a CSV table (from the "Date";"Time" line to the blank line after it), split into
// cells, quotes kept; a quoted cell may hold ";" and line breaks.
std::vector<std::vector<std::string>> CsvTable(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = text.find("\"Date\";\"Time\"");
  if (at == std::string::npos) return rows;
  std::vector<std::string> row(1);
  bool quoted = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ';') {
      row.emplace_back();
    } else if (!quoted && c == '\r') {
      if (row.size() == 1 && row[0].empty()) break;
      rows.push_back(row);
      row.assign(1, {});
      ++at;  // the LF after it
    } else {
      row.back() += c;
    }
  }
  return rows;
}

// The value times of each channel of a fixture's dump, by channel name.
std::map<std::string, std::set<int64_t>> DumpTimes(const std::string& fixture) {
  std::map<int64_t, std::string> names;
  std::map<std::string, std::set<int64_t>> times;
  std::ifstream dump(FixtureFiles::Get().Dump(fixture));
  for (std::string line; std::getline(dump, line);) {
    const MiniJson::Value object = MiniJson::Parser(line).Parse();
    if (object["kind"].text == "channel") names[object["id"].Int()] = object["name"].text;
    if (object.Has("channel") && names.count(object["channel"].Int()))
      times[names[object["channel"].Int()]].insert(object["time"]["ns"].Int());
  }
  return times;
}

// Stored means read at 1 min and aggregated to 5 min equal the export of the raw values over the
// same range, cell by cell: the means within one unit of their cells' last digit (the database
// sums in its own order), minima, maxima, states and line times exactly. Excepted are what the
// two forms do differently by design:
//  - a value on either grid point of a line: the raw export's intervals are (g, g + T], the
//    database's [g, g + T);
//  - a line whose interval holds a minute without a value of the channel: the database has no
//    record there and carries its last record's last-value result with that result's state
//    (the raw export carries the last value with its own): numbers only;
//  - a line after one marked Offline or Intermittent: the raw export carries nothing into its
//    interval, the database carries the last value in unless that value is Intermittent;
//  - a channel's first interval (Incomplete, nothing before it): the database's record spans
//    the whole interval, its mean is the raw one scaled by the covered share, held within
//    minimum and maximum (the raw export's interval begins at the first value);
//  - the line past the range's end (its time only), whose interval the range holds in part: the
//    raw export's has the values up to the end, the database's the minute records read.
// The gapless channel without values on grid points ("lvl") is compared on every line. The
// database without means exports its raw values either way: the same file.
TEST_F(ASCIIExport, StoredMeansEqualTheRawExport) {
  struct Case {
    const char* fixture;
    const char* interval;
    int64_t beginOffset;  // from the series start
    int64_t length;
  };
  const Case cases[] = {
      {"means", "PT1M", 0, 5 * kHour + 12 * kMinute},
      {"means", "PT5M", 0, 5 * kHour + 12 * kMinute},
      {"means", "PT5M", 90 * kSecond, 40 * kMinute},
      {"nomeans", "PT1M", 0, 5 * kHour + 12 * kMinute},
      {"nomeans", "PT5M", 90 * kSecond, 40 * kMinute},
  };
  const int64_t start = ExportFixture::SeriesStart();
  const int64_t midnight = start - 30 * kMinute;  // the series starts at 00:30 UTC
  const std::map<std::string, std::set<int64_t>> times = DumpTimes("means");
  for (const Case& c : cases) {
    const std::string what = std::string(c.fixture) + " at " + c.interval + " from +" +
                             std::to_string(c.beginOffset / kSecond) + " s";
    SCOPED_TRACE(what);
    const int64_t interval = std::string(c.interval) == "PT1M" ? kMinute : 5 * kMinute;
    const int64_t end = start + c.beginOffset + c.length;
    std::string files[2];
    for (const bool stored : {false, true}) {
      const SettingsMap settings = {{"Parameter/Mode", "Equidistant"},
                                    {"Parameter/Interval", c.interval},
                                    {"Parameter/MeanValue", "true"},
                                    {"Parameter/MinMaxValues", "true"},
                                    {"Parameter/ValueState", "true"},
                                    {"Format/Timezone", "UTC"},
                                    {"Parameter/UsePreCalcValues", stored ? "true" : "false"}};
      const std::string dest = out_.Path("pre.csv");
      const SPOutcome outcome = Export(c.fixture, settings, Kind::Csv, dest, {},
                                       ValueFrameTest::At(start + c.beginOffset),
                                       ValueFrameTest::At(end));
      ASSERT_TRUE(outcome.result) << (outcome.errors.empty() ? "" : outcome.errors[0].text);
      ASSERT_FALSE(outcome.windows.empty());
      EXPECT_EQ(outcome.windows[0].code, stored && std::string(c.fixture) == "means" ? 5 : 1);
      files[stored] = ReadFile(dest);
    }
    if (std::string(c.fixture) == "nomeans") {
      EXPECT_EQ(files[1], files[0]);
      continue;
    }
    const std::vector<std::vector<std::string>> raw = CsvTable(files[0]);
    const std::vector<std::vector<std::string>> means = CsvTable(files[1]);
    ASSERT_GT(raw.size(), 3u);
    ASSERT_EQ(means.size(), raw.size());
    EXPECT_EQ(means[0], raw[0]);
    std::map<std::string, size_t> columns;
    for (size_t k = 2; k < raw[0].size(); ++k) {
      if (raw[0][k].size() > 2) columns[raw[0][k].substr(1, raw[0][k].size() - 2)] = k;
    }
    ASSERT_EQ(columns.size(), ExportFixture::Channels().size());
    std::map<std::string, size_t> compared;
    size_t inRange = 0;
    for (size_t r = 3; r < raw.size(); ++r) {
      ASSERT_EQ(means[r].size(), raw[r].size());
      const std::string line = raw[r][0] + " " + raw[r][1];
      ASSERT_EQ(means[r][0] + " " + means[r][1], line);
      int hours = 0, minutes = 0, seconds = 0;
      ASSERT_EQ(raw[r][0], "03/31/24");
      ASSERT_EQ(std::sscanf(raw[r][1].c_str(), "%d:%d:%d", &hours, &minutes, &seconds), 3) << line;
      const int64_t grid = midnight + ((hours * 60 + minutes) * 60 + seconds) * kSecond;
      if (grid > end) continue;
      ++inRange;
      for (const auto& [name, column] : columns) {
        ASSERT_GE(raw[r].size(), column + 4);
        const std::set<int64_t>& channel = times.at(name);
        if (channel.count(grid) || channel.count(grid - interval)) continue;
        const std::string before = r > 3 ? raw[r - 1][column + 3] : std::string();
        if (before.find("Offline") != std::string::npos || before.find("Intermittent") != std::string::npos) continue;
        const auto inside = channel.upper_bound(grid - interval);
        const bool own = inside != channel.end() && *inside < grid;
        bool everyMinute = true;
        for (int64_t minute = grid - interval; minute < grid; minute += kMinute) {
          const auto first = channel.lower_bound(minute);
          if (first == channel.end() || *first >= minute + kMinute) everyMinute = false;
        }
        const std::string where = line + " " + name;
        for (size_t k = 0; k < 3; ++k) {
          const std::string& ours = means[r][column + k];
          const std::string& theirs = raw[r][column + k];
          char* rest = nullptr;
          const double number = std::strtod(theirs.c_str(), &rest);
          const size_t point = theirs.find('.');
          if (k > 0 || theirs.empty() || *rest != '\0' || point == std::string::npos) {
            EXPECT_EQ(ours, theirs) << where << " column " << k;
            continue;
          }
          double expected = number;
          if (own && *inside == *channel.begin()) {
            // The channel's first interval.
            EXPECT_NE(raw[r][column + 3].find("Incomplete"), std::string::npos) << where;
            const double share = static_cast<double>(grid - *inside) / static_cast<double>(interval);
            expected = std::clamp(number * share, std::stod(raw[r][column + 1]), std::stod(raw[r][column + 2]));
          }
          const double unit = std::pow(10.0, -static_cast<double>(theirs.size() - point - 1));
          EXPECT_NEAR(std::strtod(ours.c_str(), nullptr), expected, unit * 1.000001) << where;
        }
        if (everyMinute) {
          EXPECT_EQ(means[r][column + 3], raw[r][column + 3]) << where;
          ++compared[name];
        }
      }
    }
    EXPECT_EQ(compared["lvl"], inRange) << "every line of the gapless channel in the range";
    EXPECT_EQ(raw.size() - 3 - inRange, (end - midnight) % interval != 0 ? 1u : 0u) << "the line past the end";
    // dbl, flt and i64 have a value on every grid point of a minute but in their gaps.
    if (interval == kMinute) {
      for (const char* name : {"bool", "utf8", "sp-mp", "sp-ph", "none"}) EXPECT_GT(compared[name], 0u) << name;
    }
  }
}

// Equidistant lines of ranges that end in a gap or lie after every value (the window can choose
// them): the lines run across the gap to the range's last grid point, as the TDM export's rows
// do with the values held; one line past the end closes the interval of values after that
// point; a range before every value has none. Lines of 5 s: ch1 has values at +2, +9 and +31 s,
// ch2 at +7 and +20 s, each channel a stop of storage 1 ms after its last.
TEST_F(ASCIIExport, EquidistantLinesRunToTheRangesLastGridPoint) {
  const int64_t start = ExportFixture::SeriesStart();  // 00:30:00 UTC, on the grid
  const std::string source = out_.Path("gaps.hds");
  std::string error;
  const std::vector<int64_t> ch1 = {start + 2 * kSecond, start + 9 * kSecond, start + 31 * kSecond};
  const std::vector<int64_t> ch2 = {start + 7 * kSecond, start + 20 * kSecond};
  ASSERT_TRUE(ExportFixture::WriteTimesDataBase(source, {ch1, ch2}, error)) << error;
  struct Case {
    const char* why;
    int64_t from, to;  // s from the series start
    std::vector<int> lines;  // s from the series start
  };
  const Case cases[] = {
      {"the range ends half a minute after the last value", 2, 61, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}},
      {"the range ends on a grid point after the last value", 2, 50, {5, 10, 15, 20, 25, 30, 35, 40, 45, 50}},
      {"values after the range's last grid point", 2, 33, {5, 10, 15, 20, 25, 30, 35}},
      {"the range lies after every value", 41, 58, {45, 50, 55}},
      {"the range lies before every value", -60, -10, {}},
  };
  const SettingsMap settings = {
      {"Parameter/Mode", "Equidistant"}, {"Parameter/Interval", "PT5S"}, {"Format/Timezone", "UTC"}};
  for (const Case& c : cases) {
    const std::string dest = out_.Path("gaps.csv");
    const SPOutcome outcome = Export(source, settings, Kind::Csv, dest, {},
                                     ValueFrameTest::At(start + c.from * kSecond),
                                     ValueFrameTest::At(start + c.to * kSecond));
    ASSERT_TRUE(outcome.result) << c.why;
    std::vector<int> lines;
    for (const std::vector<std::string>& row : CsvTable(ReadFile(dest))) {
      int hours = 0, minutes = 0, seconds = 0;
      if (row.size() < 2 || std::sscanf(row[1].c_str(), "%d:%d:%d", &hours, &minutes, &seconds) != 3) continue;
      lines.push_back((hours * 60 + minutes - 30) * 60 + seconds);
    }
    EXPECT_EQ(lines, c.lines) << c.why;
  }
}

// The export against the database's own read threads: overflowing windows stopped and read
// again, windows read while the previous one is written (run under TSan).
using ASCIIExportThreads = ASCIIExport;
TEST_F(ASCIIExportThreads, ReadsWhileWritingWithOverflows) {
  timings_.fullCount = 128;
  const int64_t start = ExportFixture::SeriesStart();
  const std::string dest = out_.Path("t.csv");
  const SPOutcome outcome = Export("means", {{"Parameter/Mode", "Adaptive"}}, Kind::Csv, dest, {},
                                   ValueFrameTest::At(start), ValueFrameTest::At(start + 2 * kMinute));
  ASSERT_TRUE(outcome.result) << (outcome.errors.empty() ? "" : outcome.errors[0].text);
  EXPECT_TRUE(outcome.closed);
  bool overflowed = false;
  for (const auto& window : outcome.windows) overflowed = overflowed || window.overflowed;
  EXPECT_TRUE(overflowed);
  const std::string text = ReadFile(dest);
  EXPECT_EQ(text.substr(text.size() - 7), "\r\nEnd\r\n");
}

TEST(ASCIIExportNames, DestinationAndExtension) {
  struct Case {
    const char* destination;
    const char* fileExt;
    const char* result;
    const char* why;
  };
  const Case cases[] = {
      {"/d/run.txt", "dat", "/d/run.dat", "the extension replaced"},
      {"/d/run", "dat", "/d/run.dat", "an extension added"},
      {"/d/run.txt", "", "/d/run.txt", "no FileExt: unchanged"},
      {"/d/run.xml", "csv", "/d/run.csv", "CSV always ends in .csv"},
      {"/a.b/run", "csv", "/a.b/run.csv", "a dot of the folder is no extension"},
      {"/d/run.tar.gz", "csv", "/d/run.tar.csv", "only the last extension"},
      {"/d/.hidden", "csv", "/d/.csv", "a leading dot starts the extension"},
      {"run.txt", "csv", "run.csv", "a bare name"},
  };
  for (const Case& c : cases) EXPECT_EQ(AsciiDestination(c.destination, c.fileExt), c.result) << c.why;
}

TEST(ASCIIExportNames, StoredMeansChoice) {
  struct Case {
    SettingsMap settings;
    bool multiPart;
    bool means;
    uint8_t code;
    bool precalculated;
    const char* why;
  };
  const SettingsMap on = {{"Parameter/UsePreCalcValues", "true"}, {"Parameter/Interval", "PT1M"}};
  const SettingsMap quarter = With(on, {{"Parameter/Interval", "PT15M"}});
  const SettingsMap odd = With(on, {{"Parameter/Interval", "PT90S"}});
  const SettingsMap second = With(on, {{"Parameter/Interval", "PT2S"}});
  const SettingsMap file = With(on, {{"Parameter/Timebase", "File"}});
  const Case cases[] = {
      {on, false, true, 5, true, "1 min fits code 5"},
      {odd, false, true, 1, false, "90 s does not"},
      {second, false, true, 1, false, "T(H) > 1 s and 2 s fits code 2: raw values"},
      {quarter, true, true, 7, true, "multi-part at 15 min"},
      {on, true, true, 5, true, "multi-part at 1 min: the database's code"},
      {on, false, false, 1, false, "no stored means: raw, never code 0"},
      {file, false, true, 1, false, "File time base with an origin off the minute"},
  };
  for (const Case& c : cases) {
    const SPAsciiConfig config = ExportTest::ReadSettings(
        c.settings, true, false, false, nullptr, TPUTCTime::MinTime().PlusNs(1), TPUTCTime::MinTime());
    const SPStoredMeansChoice choice = ChooseStoredMeans(config, c.multiPart, c.means, 5);
    EXPECT_EQ(choice.code, c.code) << c.why;
    EXPECT_EQ(choice.precalculated, c.precalculated) << c.why;
  }
}

}  // namespace
}  // namespace Morvane
