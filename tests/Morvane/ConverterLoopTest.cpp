// The loop over the sources with fake converters: order, the stop at the first failure, the
// choice of converter, destination names, missing rows, a throwing row, ring-data sources and
// storage-group descriptions.
#include "Morvane/ConverterLoop.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/MorvaneMessages.h"
#include "ScriptedFront.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

// A line counts once however often it holds the part, because each comparison adds 0 or 1. Tests
// use this where they know only a piece of the logged text; log_.Count takes the full line.
size_t CountContaining(const TestSupport::RecordingLog& log, const std::string& part) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) count += text.find(part) != std::string::npos;
  return count;
}

// Builds the expected log line from the translation table itself, so a test doesn't depend on the
// English wording. The translated text serves as the format and may take no more than the one
// string argument. Keys must already be registered, which SetUp does before every test. A result
// longer than 511 characters is cut, and an exact match would then fail.
std::string Text(const char* key, const std::string& argument) {
  char line[512];
  std::snprintf(line, sizeof line, GlobalTranslator().Translate(key, LANGUAGE_ENGLISH).c_str(), argument.c_str());
  return line;
}

// An automatic run into databases that asks for the ring-data range and destination.
TPConversionOptions AskingRingOptions() {
  TPConversionOptions options;
  options.autoRun = true;
  options.toHds = true;
  options.askRingTimeRange = true;
  options.askRingDestination = true;
  return options;
}

class ConverterLoop : public ::testing::Test {
 protected:
  // The source list and the common destination are globals that outlive a test, so they are
  // cleared both before and after each one. A leftover common destination would override the names
  // later tests expect.
  void SetUp() override {
    RegisterMorvaneMessages();
    SourceFileList.clear();
    CommonDestinationFile.clear();
  }
  void TearDown() override {
    SourceFileList.clear();
    CommonDestinationFile.clear();
    // The fronts that tests set are locals of the test body and are already destroyed here, so the
    // global pointer must be dropped before another test converts anything.
    SetConversionFront(nullptr);
  }

  // The temporary stream is destroyed at the end of its statement, so the byte is written and the
  // file closed before the path is handed out.
  std::string Touch(const std::string& name) {
    std::ofstream(dir_.Path(name)) << "x";
    return dir_.Path(name);
  }

  TestSupport::TempDir dir_;
  TestSupport::ScopedRecordingLog log_;
};

// The list is given out of order. Sorting puts "A.dwk" before "b.dwk", "c.txt" comes third and has
// no converter, so the run ends there and "d.dwk" must never reach the fake.
TEST_F(ConverterLoop, ConvertsInOrderAndStopsAtTheFirstFailure) {
  SourceFileList = {Touch("b.dwk"), Touch("A.dwk"), Touch("c.txt"), Touch("d.dwk")};
  std::vector<std::string> converted;
  TPConverterTable table;
  table.convertDwkFile = [&](const std::string& source, const std::string& dest, const TPConversionOptions&) {
    // Source and destination are recorded as a pair, so a right order with swapped destinations
    // would still show up.
    converted.push_back(std::filesystem::path(source).filename().string() + ">" +
                        std::filesystem::path(dest).filename().string());
    return true;
  };
  TPConversionOptions options;
  options.toHds = true;
  EXPECT_FALSE(ConvertFiles(options, table));
  // The two sources before the failure stay converted although the run as a whole answers false.
  EXPECT_EQ(converted, (std::vector<std::string>{"A.dwk>A.hds", "b.dwk>b.hds"}));
  EXPECT_EQ(log_.Count(Text("UNSUPPORTED_SOURCE_FORMAT", dir_.Path("c.txt"))), 1u);
}

// The run's I/O goes at the lowest best-effort priority; the caller's comes back after it.
TEST_F(ConverterLoop, RunsAtTheLowestBestEffortIoPriority) {
  constexpr long kWhoProcess = 1;
  // The raw system call is used with who 0, which means the calling thread. The sample inside the
  // converter therefore reads the priority of the thread that does the converting.
  const auto ioPriority = [] { return syscall(SYS_ioprio_get, kWhoProcess, 0); };
  const long before = ioPriority();
  // The system call answers -1 on failure. Without this stop, two failed reads would compare equal
  // at the end and the restore would seem proven.
  ASSERT_GE(before, 0);
  SourceFileList = {Touch("a.dwk")};
  // No valid priority is negative, so a converter that never ran can't pass the check below.
  long during = -1;
  TPConverterTable table;
  table.convertDwkFile = [&](const std::string&, const std::string&, const TPConversionOptions&) {
    during = ioPriority();
    return true;
  };
  TPConversionOptions options;
  options.toHds = true;
  EXPECT_TRUE(ConvertFiles(options, table));
  // The class sits above bit 13 and the level in the low bits: 2 * 8192 + 7 = 16391.
  EXPECT_EQ(during, (2L << 13) | 7) << "best effort, level 7";
  EXPECT_EQ(ioPriority(), before);
}

// The front shows each source at the start of its share; only a run that converted every
// source ends with the bar at 100 and the label "-".
TEST_F(ConverterLoop, TheBarEndsAt100OnlyAfterEverySourceConverted) {
  struct Row {
    const char* failing;  // the source the fake refuses; empty: none
    std::vector<FrontTest::Shown> shown;
  };
  // With four sources each share is 25, so source number i, counted from 0, starts at i * 25. A
  // source is shown before it is converted, so the failing one still has its entry: "c.dwk" fails
  // at 50 and neither 75 nor 100 follows.
  const Row rows[] = {
      {"", {{0, "a.dwk"}, {25, "b.dwk"}, {50, "c.dwk"}, {75, "d.dwk"}, {100, "-"}}},
      {"c.dwk", {{0, "a.dwk"}, {25, "b.dwk"}, {50, "c.dwk"}}},
      {"d.dwk", {{0, "a.dwk"}, {25, "b.dwk"}, {50, "c.dwk"}, {75, "d.dwk"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    SourceFileList = {Touch("d.dwk"), Touch("c.dwk"), Touch("b.dwk"), Touch("a.dwk")};
    FrontTest::ScriptedFront front;
    // The front lives for one pass of the loop, so each pass has to set its own.
    SetConversionFront(&front);
    TPConverterTable table;
    table.convertDwkFile = [&](const std::string& source, const std::string&, const TPConversionOptions&) {
      // No file name equals the empty string, so the first row converts all four sources.
      return std::filesystem::path(source).filename() != row.failing;
    };
    TPConversionOptions options;
    options.toHds = true;
    EXPECT_EQ(ConvertFiles(options, table), row.failing[0] == '\0');
    // Labels are cut to the file name because the temporary directory is not known to the expected
    // rows.
    for (FrontTest::Shown& shown : front.shown) {
      if (shown.label != "-") shown.label = std::filesystem::path(shown.label).filename().string();
    }
    EXPECT_EQ(front.shown, row.shown);
  }
}

// Runs with an empty converter table, so each choice shows in the log as the name of the row that
// would have been called. That also checks that a missing row ends in false and a message, not in
// a call through an empty function.
TEST_F(ConverterLoop, ChoosesTheConverterByExtensionAndFormat) {
  struct Row {
    const char* source;
    TPConversionOptions options;
    const char* row;  // the row named as missing; empty: converted without a row
    bool result;
  };
  // Lets each row start from default options and set just the flags it is about.
  auto with = [](auto set) {
    TPConversionOptions options;
    set(options);
    return options;
  };
  // The rows with two flags fix the precedence for a database source: DWK before CSV, CSV before
  // TDM, TDM before wave. XML shares the ASCII row with CSV. A database going to HDS or HDD
  // succeeds without any row. Upper-case names check that the match ignores case.
  const Row rows[] = {
      {"x.hds", with([](auto& o) { o.toDwk = o.toCsv = true; }), "ConvertHdsToDwk", false},
      {"x.hds", with([](auto& o) { o.toCsv = o.toTdm = true; }), "ConvertToASCII", false},
      {"x.HDS", with([](auto& o) { o.toXml = true; }), "ConvertToASCII", false},
      {"x.hds", with([](auto& o) { o.toTdm = o.toWave = true; }), "ConvertToDIAdem", false},
      {"x.hds", with([](auto& o) { o.toWave = true; }), "ConvertToWave", false},
      {"x.hds", with([](auto& o) { o.toHds = true; }), "", true},
      {"x.hds", with([](auto& o) { o.toHdd = true; }), "", true},
      {"DATA.DWK", with([](auto& o) { o.toHds = true; }), "ConvertDwkFile", false},
      {"x.memexport", with([](auto& o) { o.toHds = true; }), "ConvertSingleMemExportFile", false},
      {"MEMEXPORTCONFIG.XML", with([](auto& o) { o.toHds = true; }), "the storage-group conversion", false},
      {"x.ExternalDataStorage-xml", with([](auto& o) { o.toHds = true; }), "ring data", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    // Empties the log, so the counts below belong to this row alone.
    log_.Take();
    SourceFileList = {Touch(row.source)};
    EXPECT_EQ(ConvertFiles(row.options, TPConverterTable{}), row.result);
    if (row.row[0] != '\0') {
      EXPECT_EQ(log_.Count(Text(kNotAvailableInBuild, row.row)), 1u);
    } else {
      EXPECT_TRUE(log_.Texts().empty());
    }
  }
  // A ".hdd" file is no database source.
  log_.Take();
  SourceFileList = {Touch("x.hdd")};
  TPConversionOptions options;
  options.toHds = true;
  EXPECT_FALSE(ConvertFiles(options, TPConverterTable{}));
  EXPECT_EQ(log_.Count(Text("UNSUPPORTED_SOURCE_FORMAT", dir_.Path("x.hdd"))), 1u);
}

// Checks the naming rule on plain strings: a common destination replaces the source's path, the
// chosen format sets the extension, and without a format the name passed in is kept.
TEST_F(ConverterLoop, NamesTheDestinations) {
  TPConversionOptions hdd;
  hdd.toHdd = true;
  CommonDestinationFile = "/out/all.hds";
  // The common name keeps its directory and stem, but its extension follows the format: "all.hds"
  // becomes "all.hdd".
  EXPECT_EQ(DestinationName(hdd, "/in/a.dwk", ""), "/out/all.hdd");
  CommonDestinationFile.clear();
  TPConversionOptions csv;
  csv.toCsv = true;
  csv.toDwk = true;  // the first flag in its order wins
  EXPECT_EQ(DestinationName(csv, "/in/data.HDS", ""), "/in/data.dwk");
  EXPECT_EQ(DestinationName(TPConversionOptions{}, "/in/data.hds", "/kept.csv"), "/kept.csv");
  TPConversionOptions wave;
  wave.toWave = true;
  // The dot in the directory "in.d" is not taken for an extension, so ".wav" is appended to the
  // bare file name.
  EXPECT_EQ(DestinationName(wave, "/in.d/noext", ""), "/in.d/noext.wav");
}

// An exception from a converter must not leave the run: it is logged, counts as that source's
// failure, stops the loop before "b.dwk", and the open database is closed on the way.
TEST_F(ConverterLoop, ARowThatThrowsClosesTheDataBase) {
  SourceFileList = {Touch("a.dwk"), Touch("b.dwk")};
  int calls = 0;
  TPConverterTable table;
  // The return type is spelled out because the body only throws. It would otherwise be deduced as
  // void, which doesn't fit a row that returns bool.
  table.convertDwkFile = [&](const std::string&, const std::string& dest, const TPConversionOptions&) -> bool {
    ++calls;
    EXPECT_TRUE(OpenHdsFile(dest, false, 5));
    throw std::runtime_error("importer broke");
  };
  TPConversionOptions options;
  options.toHds = true;
  EXPECT_FALSE(ConvertFiles(options, table));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ConvertDataBase, nullptr);
  EXPECT_GE(CountContaining(log_, "importer broke"), 1u);
  EXPECT_EQ(log_.Count(GlobalTranslator().Translate("HDS_FILE_CLOSED", LANGUAGE_ENGLISH)), 1u);
  // The database opened before the throw stays on disk; closing it does not remove it.
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("a.hds")));
}

// With a front that has no display, both dialogs fall back to default answers, which are logged
// once for each source. The range is then the whole ring and the file name starts with the storage
// group's name.
TEST_F(ConverterLoop, RingDataWithRangeAndDestinationDialogs) {
  const std::string first = dir_.Path("one.ExternalDataStorage-xml");
  const std::string second = dir_.Path("two.ExternalDataStorage-xml");
  // The colon checks the replacement of characters in the group name: "Hall: 1" has to turn into
  // "Hall_ 1".
  std::ofstream(first) << "<Description><StorageGroup Name=\"Hall: 1\"/></Description>";
  std::ofstream(second) << "<Description><StorageGroup Name=\"Hall 2\"/></Description>";
  SourceFileList = {first, second};
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  TPConsoleFront front(null);
  SetConversionFront(&front);
  struct Call {
    std::string dest;
    TPUTCTime from, to;
  };
  std::vector<Call> calls;
  TPConverterTable table;
  // The probe reports a single day, so the open range expected below can't have come from it.
  table.probeRingData = [](const std::string&, TPUTCTime& from, TPUTCTime& to) {
    from = TPUTCTime::FromParts(2024, 3, 1, 0, 0, 0, 0, 0, 0, true);
    to = TPUTCTime::FromParts(2024, 3, 2, 0, 0, 0, 0, 0, 0, true);
    return true;
  };
  table.convertRingData = [&](const std::string&, const std::string& dest, TPUTCTime from, TPUTCTime to, uint8_t) {
    calls.push_back({dest, from, to});
    return true;
  };
  TPConversionOptions options = AskingRingOptions();
  EXPECT_TRUE(ConvertFiles(options, table));
  ASSERT_EQ(calls.size(), 2u);
  for (const Call& call : calls) {
    EXPECT_EQ(call.from, TPUTCTime::MinTime());
    EXPECT_EQ(call.to, TPUTCTime::MaxTime());
  }
  // A reverse search limited to position 0 is a starts-with test: it gives 0 on a match and npos
  // otherwise.
  EXPECT_EQ(std::filesystem::path(calls[0].dest).filename().string().rfind("Hall_ 1-", 0), 0u) << calls[0].dest;
  EXPECT_EQ(std::filesystem::path(calls[1].dest).filename().string().rfind("Hall 2-", 0), 0u) << calls[1].dest;
  for (const Call& call : calls) {
    EXPECT_EQ(call.dest.substr(call.dest.size() - 4), ".hds");
    // The first dot of the whole path must be the one of ".hds", so nothing of
    // ".ExternalDataStorage-xml" may remain in the name. This also relies on a temporary directory
    // without dots.
    EXPECT_EQ(call.dest.find('.'), call.dest.size() - 4) << call.dest;
  }
  EXPECT_EQ(CountContaining(log_, "No display: the ring-data range dialog"), 2u);
  EXPECT_EQ(CountContaining(log_, "No display: the save dialog"), 2u);

  // Without the dialogs each description keeps its own destination.
  calls.clear();
  options.askRingTimeRange = options.askRingDestination = false;
  // The second run uses the same source list, which the first run has to leave in place.
  EXPECT_TRUE(ConvertFiles(options, table));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].dest, dir_.Path("one.hds"));
  EXPECT_EQ(calls[1].dest, dir_.Path("two.hds"));
  close(null);
}

// The answers of the ring-data range and save dialogs: a cancel or an empty range skips the
// conversion with false and no log line; an untouched range converts the whole ring, unless the
// set's values share one time; a changed one narrows the probed range, never widens it.
TEST_F(ConverterLoop, RingDialogAnswersDecideTheConversion) {
  const auto at = [](int day, int hour) { return TPUTCTime::FromParts(2024, 3, day, hour, 0, 0, 0, 0, 0, true); };
  const TPUTCTime probedFrom = at(1, 0);
  const TPUTCTime probedTo = at(3, 0);
  struct Row {
    const char* name;
    bool rangeConfirmed, changed;
    TPUTCTime chosenFrom, chosenTo;
    bool saveConfirmed;
    bool converted;
    TPUTCTime from, to;  // what reaches the converter
    bool oneInstant = false;  // the probe finds every value at one time
  };
  // The probed ring runs from the 1st to the 3rd at 0:00. The "narrowed" range lies inside it and
  // passes unchanged. The "widened" one starts 1 ns early and ends on the 4th, so both ends are
  // pulled back to the probed ones. Equal or reversed ends leave nothing to convert.
  const Row rows[] = {
      {"range cancelled", false, false, {}, {}, true, false, {}, {}},
      {"save cancelled", true, false, {}, {}, false, false, {}, {}},
      {"untouched", true, false, {}, {}, true, true, TPUTCTime::MinTime(), TPUTCTime::MaxTime()},
      {"narrowed", true, true, at(1, 6), at(2, 18), true, true, at(1, 6), at(2, 18)},
      {"widened", true, true, probedFrom.PlusNs(-1), at(4, 0), true, true, probedFrom, probedTo},
      {"empty", true, true, at(2, 12), at(2, 12), true, false, {}, {}},
      {"inverted", true, true, at(2, 12), at(1, 12), true, false, {}, {}},
      {"untouched, one instant", true, false, {}, {}, true, false, {}, {}, true},
  };
  const std::string source = dir_.Path("ring.ExternalDataStorage-xml");
  std::ofstream(source) << "<Description><StorageGroup Name=\"Hall\"/></Description>";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SourceFileList = {source};
    FrontTest::ScriptedFront front;
    front.ringConfirmed = row.rangeConfirmed;
    front.ringChanged = row.changed;
    // In the "untouched" rows these are default times, and the converter must still get the
    // minimum and maximum, so chosen times count only when the front reports a change.
    front.ringFrom = row.chosenFrom;
    front.ringTo = row.chosenTo;
    front.saveConfirmed = row.saveConfirmed;
    SetConversionFront(&front);
    int calls = 0;
    TPUTCTime from, to;
    TPConverterTable table;
    table.probeRingData = [&](const std::string&, TPUTCTime& first, TPUTCTime& last) {
      first = probedFrom;
      // Equal first and last times make the probed range empty, which skips the conversion even
      // though the dialog was confirmed.
      last = row.oneInstant ? probedFrom : probedTo;
      return true;
    };
    table.convertRingData = [&](const std::string&, const std::string&, TPUTCTime f, TPUTCTime t, uint8_t) {
      ++calls;
      from = f;
      to = t;
      return true;
    };
    log_.Take();
    EXPECT_EQ(ConvertFiles(AskingRingOptions(), table), row.converted);
    EXPECT_EQ(calls, row.converted ? 1 : 0);
    EXPECT_TRUE(log_.Texts().empty());
    // The captured times are set only by a call, so they mean nothing for a skipped row.
    if (row.converted) {
      EXPECT_EQ(from, row.from);
      EXPECT_EQ(to, row.to);
    }
  }
}

// An interactive run takes the ring data read when it was chosen while it stands unchanged; an
// automatic run, and an interactive one whose set changed, read it at Convert.
TEST_F(ConverterLoop, RingDataIsReadAtConvertOnlyWhenNotReadBefore) {
  struct Row {
    const char* name;
    bool autoRun;
    bool registered;  // what the registration row answers
    int reads;        // probes at Convert
  };
  // The automatic row answers the registration too and still expects one probe, so a range read
  // earlier must not stand in for the read in an automatic run.
  const Row rows[] = {
      {"interactive, read when chosen", false, true, 0},
      {"interactive, changed since", false, false, 1},
      {"automatic", true, true, 1},
  };
  const std::string source = dir_.Path("ring.ExternalDataStorage-xml");
  std::ofstream(source) << "<Description/>";
  const TPUTCTime chosenFrom = TPUTCTime::FromParts(2024, 3, 1, 0, 0, 0, 0, 0, 0, true);
  const TPUTCTime chosenTo = TPUTCTime::FromParts(2024, 3, 2, 0, 0, 0, 0, 0, 0, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SourceFileList = {source};
    FrontTest::ScriptedFront front;
    // A cancelled range dialog would skip the conversion, so it is confirmed in case the run asks.
    front.ringConfirmed = true;
    SetConversionFront(&front);
    int reads = 0;
    int conversions = 0;
    TPConverterTable table;
    table.registeredRingRange = [&](const std::string& asked, TPUTCTime& from, TPUTCTime& to) {
      EXPECT_EQ(asked, source);
      // Answering false leaves both times unset, so the range has to come from the probe.
      if (!row.registered) return false;
      from = chosenFrom;
      to = chosenTo;
      return true;
    };
    table.probeRingData = [&](const std::string&, TPUTCTime& from, TPUTCTime& to) {
      ++reads;
      from = chosenFrom;
      to = chosenTo;
      return true;
    };
    table.convertRingData = [&](const std::string&, const std::string&, TPUTCTime, TPUTCTime, uint8_t) {
      ++conversions;
      return true;
    };
    TPConversionOptions options;
    options.autoRun = row.autoRun;
    options.toHds = true;
    EXPECT_TRUE(ConvertFiles(options, table));
    EXPECT_EQ(reads, row.reads);
    EXPECT_EQ(conversions, 1);
  }
}

// The fake succeeds only for code 20, so the run's result shows that the mean code from the
// options arrives unchanged along with the source path.
TEST_F(ConverterLoop, StorageGroupDescriptionReachesItsRow) {
  SourceFileList = {Touch("MEMEXPORTCONFIG.XML")};
  TPConsoleFront front(-1);
  SetConversionFront(&front);
  std::string reached;
  TPConverterTable table;
  table.convertStorageGroup = [&](const std::string& source, const std::string&, TPConversionFront&, uint8_t code) {
    reached = source;
    return code == 20;
  };
  TPConversionOptions options;
  options.toHds = true;
  options.meanCode = 20;
  EXPECT_TRUE(ConvertFiles(options, table));
  EXPECT_EQ(reached, dir_.Path("MEMEXPORTCONFIG.XML"));
}

// Without a display the storage-group pick takes the first group and logs it; no group: none.
TEST_F(ConverterLoop, StorageGroupPickTakesTheFirstGroupHeadless) {
  SourceFileList = {Touch("MemExportConfig.xml")};
  TPConsoleFront front(-1);
  SetConversionFront(&front);
  struct Row {
    std::vector<std::string> groups;
    int picked;
    size_t logged;  // the default answers logged
  };
  // An empty list gives -1 and logs nothing, since no default was chosen. The converter turns that
  // into false, and the whole run fails with it.
  const Row rows[] = {{{"Hall 1", "Hall 2"}, 0, 1}, {{"Only"}, 0, 1}, {{}, -1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.groups.size());
    // Neither a pick nor the "none" answer of -1, so a converter that was never called is noticed.
    int picked = -2;
    TPConverterTable table;
    table.convertStorageGroup = [&](const std::string&, const std::string&, TPConversionFront& shown, uint8_t) {
      picked = shown.PickStorageGroup(row.groups);
      return picked >= 0;
    };
    log_.Take();
    TPConversionOptions options;
    options.toHds = true;
    EXPECT_EQ(ConvertFiles(options, table), row.picked >= 0);
    EXPECT_EQ(picked, row.picked);
    EXPECT_EQ(CountContaining(log_, "No display: the storage-group selection"), row.logged);
    // The logged default must name the group it took. The guard is needed because an empty list
    // has no front element.
    if (!row.groups.empty()) {
      EXPECT_EQ(CountContaining(log_, row.groups.front()), 1u);
    }
  }
}

}  // namespace
}  // namespace Morvane
