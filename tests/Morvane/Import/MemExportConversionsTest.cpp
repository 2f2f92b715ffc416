// The memory-export conversions over a fake destination: the choice of a folder's files, the
// stop at the first failing file, misnamed files, a single file's refusals before the open, the
// summary and the importer rule, and the storage groups of a "MemExportConfig.xml".
#include "Morvane/Import/MemExportConversions.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "Morvane/MorvaneMessages.h"
#include "support/FakeImportDataBase.h"
#include "support/MemExportTreeSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using namespace MemExportTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The channel that the fixture's configuration describes and that the test records belong to.
constexpr uint32_t kChannelA = 0x0000000A;

// Device seconds of an hour and minute of 2024-01-01 UTC.
int32_t Seconds(int hour, int minute = 0) { return kJan2024 + hour * 3600 + minute * 60; }

// A destination that opens a fake database (or refuses to) and records its opens and closes.
class FakeDestination : public TPImportDestination {
 public:
  // The request is recorded before the refusal, so a refused open still leaves its path in
  // `opened`. The fake keeps ownership of the database it returns; a second open would replace it
  // and leave the earlier pointer dangling.
  TPImportDataBase* Open(const std::string& dest, const TPUTCTime& from, const TPUTCTime& to, uint8_t) override {
    opened.push_back(dest);
    openFrom = from;
    openTo = to;
    // A refusal leaves `database` null, so a test that sets `refuseOpen` must not call
    // TakenSeconds(), which dereferences it.
    if (refuseOpen) return nullptr;
    database = std::make_unique<FakeImportDataBase>();
    return database.get();
  }
  // The database is kept rather than released, because the tests read its values and
  // configurations after the conversion has closed it.
  bool Close() override {
    ++closes;
    return closeSucceeds;
  }

  bool refuseOpen = false;
  bool closeSucceeds = true;
  std::vector<std::string> opened;
  TPUTCTime openFrom;
  TPUTCTime openTo;
  int closes = 0;
  std::unique_ptr<FakeImportDataBase> database;
};

// One device export tree in a temporary folder, with a reader and a fake destination. A test adds
// value files to storage group 00000001, runs a conversion, then looks at what the fake took and
// what the log says.
class MemExportConversions : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    // The translator is global, and the log lines compared below are the English texts, so the
    // language is set for each test.
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    WriteStatus(top, "HighID=\"00000051\"");
    // The configuration is dated midnight, before the start of the spans the tests convert, so
    // there is one to store at the start of each file.
    WriteVersion(top + "/Config", kChannelA, "_1", "2024-01-01T00:00:00Z", "A");
    reader.pump = [] {};
  }

  // A value file of the group spanning [from, to] (hours) with a value every 10 minutes.
  std::string SpanFile(int fromHour, int fromMinute, int toHour, int toMinute, const std::string& prefix = "data") {
    // The name carries the span and the content has to fit it: the conversions take a file's times
    // from its name, not from its records.
    const std::string name = SpanName(At(fromHour, fromMinute), At(toHour, toMinute), prefix);
    std::string bytes;
    // The end is exclusive: 08:00 to 09:00 gives the six values 08:00, 08:10 and so on to 08:50,
    // and a two-hour file gives twelve.
    for (int32_t s = Seconds(fromHour, fromMinute); s < Seconds(toHour, toMinute); s += 600) {
      // Each record's value is its own time in seconds, which is how TakenSeconds() can tell from
      // the values alone which records arrived and in what order.
      bytes += DoubleRecord(kChannelA, s, s);
    }
    WriteBytes(group + "/" + name, bytes);
    return name;
  }

  // The device seconds of the values the destination took.
  std::vector<int32_t> TakenSeconds() const {
    std::vector<int32_t> seconds;
    // Reads the time back out of the value. A double holds a 32-bit integer exactly, so the cast
    // loses nothing.
    for (const Client::TPValue* value : destination.database->values) seconds.push_back(static_cast<int32_t>(value->GetDouble()));
    return seconds;
  }

  // The order of these members matters: `top` is built from `dir`, `group` from `top` and `reader`
  // from `source`, and members are initialised in the order they are declared.
  TestSupport::TempDir dir;
  const std::string top = dir.Root() + "/export";
  const std::string group = top + "/mem/00000001";
  TPDeviceSource source;
  TPMemExportReader reader{source};
  FakeDestination destination;
};

// Each pass takes, among the files that end after the previous choice's end and start before
// `to`, the earliest start (the earlier name on a tie).
TEST(MemExportChoice, PassesChooseByStart) {
  struct Case {
    const char* why;
    std::vector<std::string> names;
    TPUTCTime from;
    TPUTCTime to;
    std::vector<std::string> chosen;
  };
  const std::string f0810 = SpanName(At(8), At(10), "a");
  const std::string f0911 = SpanName(At(9), At(11), "b");
  const std::string f0930 = SpanName(At(9, 30), At(9, 45), "c");
  const std::string early = SpanName(At(8), At(9), "x");
  const std::string later = SpanName(At(8), At(12), "y");
  const TPUTCTime all0 = TPUTCTime::MinTime();
  const TPUTCTime all1 = TPUTCTime::MaxTime();
  // The first row traced: 08:00-10:00 starts earliest and is taken, which moves the mark to 10:00.
  // The file ending 09:45 is then out, while 09:00-11:00 ends after the mark and follows although
  // it overlaps. In the tie rows the order of the list decides, not the alphabet: "y" listed
  // before "x" is taken first, and "x", ending 09:00, does not pass the mark of 12:00. The `from`
  // row shows that a file starting before `from` still counts when it ends after it.
  const Case cases[] = {
      {"a file inside the first choice is skipped", {f0930, f0911, f0810}, all0, all1, {f0810, f0911}},
      {"equal starts: the first found, then the other when it ends later", {early, later}, all0, all1, {early, later}},
      {"equal starts, the longer found first: the shorter never follows", {later, early}, all0, all1, {later}},
      {"equal starts: the one ending earlier is never chosen after", {early, SpanName(At(8), At(8, 30), "z")},
       all0, all1, {early}},
      {"a file starting at `to` is never chosen", {f0810, f0911}, all0, Iso("2024-01-01T09:00:00Z"), {f0810}},
      {"a file ending at `from` is never chosen", {f0810, f0911}, Iso("2024-01-01T10:00:00Z"), all1, {f0911}},
      {"a name without a readable time is never chosen", {"junk.memexport", "a__fromtime__" + At(7) + ".memexport", f0911},
       all0, all1, {f0911}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> chosen;
    for (const SPChosenFile& file : ChooseExportFiles(c.names, c.from, c.to)) chosen.push_back(file.name);
    EXPECT_EQ(chosen, c.chosen);
  }
  // Given in reverse order, so index 1 is the 09:00 file only if the choice is ordered by start.
  // The size is asserted first because the next line indexes the result.
  const std::vector<SPChosenFile> starts = ChooseExportFiles({f0911, f0810}, all0, all1);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].start, Iso("2024-01-01T09:00:00Z"));
}

// The files are written out of order, and the one from 09:30 to 09:45 lies inside the first
// choice, so two of the three are converted.
TEST_F(MemExportConversions, FolderIntoOneDatabaseWithConfigurationsAtEachStart) {
  SpanFile(9, 0, 11, 0, "b");
  SpanFile(8, 0, 10, 0, "a");
  SpanFile(9, 30, 9, 45, "c");
  TestSupport::ScopedRecordingLog log;
  EXPECT_TRUE(ConvertMemExportDir(reader, destination, group + "/", "/out/db.hds", TPUTCTime::MinTime(),
                                  TPUTCTime::MaxTime(), 3));
  // One open and one close for the whole folder, however many files are chosen.
  EXPECT_THAT(destination.opened, ElementsAre("/out/db.hds"));
  EXPECT_EQ(destination.closes, 1);
  // 08:00-10:00 then 09:00-11:00: the overlap is offered twice, the database decides.
  EXPECT_EQ(TakenSeconds().size(), 12u + 12u);
  ASSERT_EQ(destination.database->configs.size(), 2u);
  // The configurations carry the start of the file they were stored for, not the midnight their
  // version is dated.
  EXPECT_EQ(destination.database->configs[0].time, Iso("2024-01-01T08:00:00Z"));
  EXPECT_EQ(destination.database->configs[1].time, Iso("2024-01-01T09:00:00Z"));
  EXPECT_EQ(log.CountContaining("complete: files chosen 2, converted 2, records 24, values offered 24"), 1u);
  EXPECT_EQ(log.CountContaining("holds only part"), 0u);
}

// The second of three fails to decode: it is named, the third is not read, the first file's
// values stay, the database is closed and said to be incomplete.
TEST_F(MemExportConversions, SecondOfThreeFailing) {
  SpanFile(8, 0, 9, 0, "a");
  const std::string second = SpanFile(9, 0, 10, 0, "b");
  SpanFile(10, 0, 11, 0, "c");
  // Three stray bytes behind six whole records: the records in front still decode, and the failure
  // comes only when the reader reaches the remainder.
  std::ofstream(group + "/" + second, std::ios::app | std::ios::binary) << "cut";
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(ConvertMemExportDir(reader, destination, group + "/", "/out/db.hds", TPUTCTime::MinTime(),
                                   TPUTCTime::MaxTime(), 3));
  EXPECT_EQ(log.Count("File '" + group + "/" + second + "' cannot be read."), 1u);
  const std::vector<int32_t> seconds = TakenSeconds();
  ASSERT_EQ(seconds.size(), 12u) << "the first file's 6 values and the second's before its damage";
  // The last value is the second file's 09:50, which shows both that its whole records were kept
  // and that nothing of the 10:00 file was read.
  EXPECT_EQ(seconds.back(), Seconds(9, 50));
  EXPECT_EQ(destination.closes, 1);
  EXPECT_EQ(log.Count("Destination '/out/db.hds' holds only part of the data of '" + group + "/'."), 1u);
  // The second file counts as chosen but not as converted, even though its six values were stored.
  EXPECT_EQ(log.CountContaining("incomplete: files chosen 3, converted 1"), 1u);
}

// ChooseExportFiles passes over a name without a readable span, so the folder conversion has to
// report such a file itself. It does not stop the run: the good file's six values are stored, the
// misnamed file's 12:00 record is not, and the result is still a failure.
TEST_F(MemExportConversions, MisnamedFileInAFolderIsNamedAndFailsTheRun) {
  SpanFile(8, 0, 9, 0, "a");
  WriteBytes(group + "/b__fromtime__garbage.memexport", DoubleRecord(kChannelA, Seconds(12), 1));
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(ConvertMemExportDir(reader, destination, group + "/", "/out/db.hds", TPUTCTime::MinTime(),
                                   TPUTCTime::MaxTime(), 3));
  EXPECT_EQ(log.CountContaining("The name of '" + group + "/b__fromtime__garbage.memexport' gives no valid time span"),
            1u);
  EXPECT_EQ(TakenSeconds().size(), 6u);
  EXPECT_EQ(log.CountContaining("holds only part"), 1u);
}

// A folder without files is no failure: the destination is opened all the same, so the caller gets
// a database without values.
TEST_F(MemExportConversions, EmptyFolderWritesAnEmptyDatabase) {
  std::filesystem::create_directories(group);
  EXPECT_TRUE(ConvertMemExportDir(reader, destination, group + "/", "/out/db.hds", TPUTCTime::MinTime(),
                                  TPUTCTime::MaxTime(), 3));
  EXPECT_EQ(destination.opened.size(), 1u);
  EXPECT_TRUE(destination.database->values.empty());
}

// A single file: its name's span is the range; what fails before the open writes nothing.
TEST_F(MemExportConversions, SingleFile) {
  const std::string name = SpanFile(8, 0, 9, 0);
  // The widest possible range is passed in, yet the destination is opened with 08:00 to 09:00, the
  // span in the name.
  EXPECT_TRUE(ConvertSingleMemExportFile(reader, destination, group + "/" + name, "/out/db.hds",
                                         TPUTCTime::MinTime(), TPUTCTime::MaxTime(), 3));
  EXPECT_EQ(destination.openFrom, Iso("2024-01-01T08:00:00Z"));
  EXPECT_EQ(destination.openTo, Iso("2024-01-01T09:00:00Z"));
  EXPECT_EQ(TakenSeconds().size(), 6u);
  EXPECT_EQ(destination.database->configs.size(), 1u);

  struct Case {
    const char* why;
    std::string name;
    std::string status;  // written into the tree when not empty
    std::string logged;
  };
  // The rows share one tree and run in this order. The damaged status file stays in place for the
  // row after it, so a row that needs a usable status file must stand before that one.
  const Case cases[] = {
      {"no totime", "x__fromtime__" + At(8) + ".memexport", "", "gives no valid time span"},
      {"no fromtime", "x__totime__" + At(8) + ".memexport", "", "gives no valid time span"},
      // The value file is fine: the status file alone is named, with the parser's cause.
      {"a damaged status file", SpanName(At(8), At(9), "y"), "<Status><Hard",
       "The device status file '" + top + "/MemExport_Res.GetStatus.xml' cannot be used: it is not well-formed XML "
       "(XML Parser Error: "},
      {"a missing file", SpanName(At(8), At(9), "missing"), "", "cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A row whose name contains "missing" gets no value file; the others get a valid record, so
    // that the fault the row describes is the one reported.
    if (c.name.find("missing") == std::string::npos) WriteBytes(group + "/" + c.name, DoubleRecord(kChannelA, Seconds(8), 1));
    if (!c.status.empty()) WriteBytes(top + "/MemExport_Res.GetStatus.xml", c.status);
    // The fixture's destination was already opened by the successful conversion above, so each row
    // gets a fresh one whose `opened` must stay empty.
    FakeDestination untouched;
    TestSupport::ScopedRecordingLog log;
    EXPECT_FALSE(ConvertSingleMemExportFile(reader, untouched, group + "/" + c.name, "/out/db.hds",
                                            TPUTCTime::MinTime(), TPUTCTime::MaxTime(), 3));
    EXPECT_THAT(untouched.opened, IsEmpty());
    EXPECT_EQ(log.CountContaining(c.logged), 1u);
    // Guards against a second, misleading message: a fault in the name or the status file must not
    // also be reported as a value file that cannot be opened.
    EXPECT_EQ(log.CountContaining("cannot be opened"), c.logged == "cannot be opened" ? 1u : 0u);
    EXPECT_EQ(log.CountContaining("holds only part"), 0u);
  }
}

// Records that all give no value fail the source with the counts by reason; an empty file is
// no failure.
TEST_F(MemExportConversions, NoValueAtAllFailsButAnEmptyFileDoesNot) {
  const std::string old = SpanName(At(8), At(9), "old");
  // Both records decode, but their times lie before 1990, so both are refused for the same reason
  // and the message counts 2 under it.
  WriteBytes(group + "/" + old, DoubleRecord(kChannelA, 600'000'000, 1) + DoubleRecord(kChannelA, 600'000'001, 1));
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(ConvertSingleMemExportFile(reader, destination, group + "/" + old, "/out/db.hds",
                                          TPUTCTime::MinTime(), TPUTCTime::MaxTime(), 3));
  EXPECT_EQ(log.CountContaining("holds 2 records but none became a value: before 1990 2"), 1u);
  EXPECT_EQ(log.CountContaining("holds only part"), 1u);

  const std::string empty = SpanName(At(8), At(9), "empty");
  // With no records at all there is nothing to refuse, which separates this success from the
  // failure above, where records existed and none gave a value.
  WriteBytes(group + "/" + empty, "");
  FakeDestination second;
  EXPECT_TRUE(ConvertSingleMemExportFile(reader, second, group + "/" + empty, "/out/db.hds", TPUTCTime::MinTime(),
                                         TPUTCTime::MaxTime(), 3));
}

TEST_F(MemExportConversions, RefusedOpenAndFailedClose) {
  const std::string name = SpanFile(8, 0, 9, 0);
  destination.refuseOpen = true;
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(ConvertSingleMemExportFile(reader, destination, group + "/" + name, "/out/db.hds",
                                          TPUTCTime::MinTime(), TPUTCTime::MaxTime(), 3));
  EXPECT_EQ(log.Count("File '/out/db.hds' cannot be opened."), 1u);
  // The destination is closed once even when its open was refused, so an implementation of Close()
  // has to cope with having no open database.
  EXPECT_EQ(destination.closes, 1);
  // Nothing was opened, so nothing can be partly filled, and the incomplete line is left out.
  EXPECT_EQ(log.CountContaining("holds only part"), 0u);

  FakeDestination failing;
  // The values are all taken and only the close fails. That alone makes the run fail and marks the
  // destination as incomplete.
  failing.closeSucceeds = false;
  EXPECT_FALSE(ConvertMemExportDir(reader, failing, group + "/", "/out/db.hds", TPUTCTime::MinTime(),
                                   TPUTCTime::MaxTime(), 3));
  EXPECT_EQ(log.Count("File '/out/db.hds' cannot be closed."), 1u);
  // The log still holds the lines of the refused open above. That part added no such line, so the
  // one counted here comes from the failed close.
  EXPECT_EQ(log.CountContaining("holds only part"), 1u);
}

// The groups of a "MemExportConfig.xml": readable IDs in file order, names from Config/<ID>.xml
// or "Group_0x" and the ID; the group's folder and span.
class StorageGroups : public MemExportConversions {
 protected:
  // Writes the IDs unchecked and in the given order, so a test can put unreadable ones in; a later
  // call replaces the list.
  void WriteGroups(const std::vector<std::string>& ids) {
    std::string groups;
    for (const std::string& id : ids) groups += "<StorageGroup ID=\"" + id + "\"/>";
    WriteBytes(top + "/MemExportConfig.xml",
               "<?xml version=\"1.0\"?>\n<Device><MemExportConfig>" + groups + "</MemExportConfig></Device>\n");
  }
  // The name goes into the XML as it stands, so it must not contain characters that need escaping,
  // such as an ampersand or a less-than sign.
  void WriteGroupName(const std::string& id, const std::string& name) {
    WriteBytes(top + "/Config/" + id + ".xml",
               "<?xml version=\"1.0\"?>\n<Config><Channel><Name>" + name + "</Name></Channel></Config>\n");
  }
};

TEST_F(StorageGroups, ReadInFileOrder) {
  // "zz" is not a hexadecimal ID and is dropped, leaving three groups of four. 0000000A is given
  // no name file and so falls back to the made-up name.
  WriteGroups({"00000003", "zz", "00000001", "0000000A"});
  WriteGroupName("00000003", "Third: a/b");
  WriteGroupName("00000001", "First");
  const std::vector<SPStorageGroup> groups = ReadMemExportGroups(top + "/MemExportConfig.xml");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].idText, "00000003");
  EXPECT_EQ(groups[0].name, "Third: a/b");
  // `name` keeps the colon and the slash for display, while `safeName` must have neither.
  EXPECT_EQ(groups[0].safeName.find_first_of(":/"), std::string::npos);
  EXPECT_EQ(groups[1].name, "First");
  EXPECT_EQ(groups[2].name, "Group_0x0000000A");
  // A list that is not there gives no groups rather than an exception.
  EXPECT_TRUE(ReadMemExportGroups(top + "/missing.xml").empty());
}

TEST_F(StorageGroups, SpanOfTheGroupsFiles) {
  // One group for each outcome: the first has two overlapping files, the second a single file that
  // starts and ends at 08:00, the third an empty folder.
  WriteGroups({"00000001", "00000002", "00000003"});
  SpanFile(9, 0, 11, 0);
  SpanFile(8, 0, 10, 0, "early");
  WriteBytes(top + "/mem/00000002/" + SpanName(At(8), At(8), "point"), "");
  std::filesystem::create_directories(top + "/mem/00000003");
  const std::vector<SPStorageGroup> groups = ReadMemExportGroups(top + "/MemExportConfig.xml");
  ASSERT_EQ(groups.size(), 3u);
  std::string folder;
  TPUTCTime from;
  TPUTCTime to;
  EXPECT_EQ(GroupExportSpan(top + "/MemExportConfig.xml", groups[0], folder, from, to), TPGroupSpan::Ok);
  EXPECT_EQ(folder, group + "/");
  // The span runs from the earliest start to the latest end across the files, here 08:00 of one
  // file and 11:00 of the other; neither file covers it alone.
  EXPECT_EQ(from, Iso("2024-01-01T08:00:00Z"));
  EXPECT_EQ(to, Iso("2024-01-01T11:00:00Z"));
  EXPECT_EQ(GroupExportSpan(top + "/MemExportConfig.xml", groups[1], folder, from, to), TPGroupSpan::NoSpan);
  EXPECT_EQ(GroupExportSpan(top + "/MemExportConfig.xml", groups[2], folder, from, to), TPGroupSpan::NoExport);
}

// Headless: the first of several groups, with a Warning listing them, over its span.
TEST_F(StorageGroups, HeadlessPicksTheFirstGroup) {
  WriteGroups({"00000001", "00000002", "00000003"});
  WriteGroupName("00000002", "Second");
  // Only the first group has an export, so the six values and the span below can come from no
  // other group.
  SpanFile(8, 0, 9, 0);
  TPConsoleFront front(open("/dev/null", O_WRONLY), 80);
  TestSupport::ScopedRecordingLog log;
  EXPECT_TRUE(ConvertStorageGroup(reader, destination, top + "/MemExportConfig.xml", top + "/MemExportConfig.hds",
                                  front, 3));
  EXPECT_EQ(log.CountContaining("(00000001 Group_0x00000001, 00000002 Second, 00000003 Group_0x00000003)"), 1u);
  EXPECT_THAT(destination.opened, ElementsAre(top + "/MemExportConfig.hds"));
  EXPECT_EQ(destination.openFrom, Iso("2024-01-01T08:00:00Z"));
  EXPECT_EQ(destination.openTo, Iso("2024-01-01T09:00:00Z"));
  EXPECT_EQ(TakenSeconds().size(), 6u);
}

// A group list that does not load fails with its cause; a name file that does not load leaves
// its group the made-up name, named in a Warning with its cause.
TEST_F(StorageGroups, DamagedFilesNamedWithTheParsersCause) {
  WriteGroups({"00000001", "00000002"});
  WriteGroupName("00000002", "Second");
  // Channel and Config are left open, so the parser fails after it has passed a complete Name. The
  // name "First" is still not used: a file that does not load counts for nothing.
  WriteBytes(top + "/Config/00000001.xml", "<Config><Channel><Name>First</Name>");
  TestSupport::ScopedRecordingLog log;
  const std::vector<SPStorageGroup> groups = ReadMemExportGroups(top + "/MemExportConfig.xml");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "Group_0x00000001");
  EXPECT_EQ(groups[1].name, "Second");
  EXPECT_EQ(log.Count("The name file '" + top + "/Config/00000001.xml' of storage group 00000001 is not used: it is "
                      "not well-formed XML (XML Parser Error: Missing '>', read children from Channel). The group "
                      "is called 'Group_0x00000001'."),
            1u);

  // Here too a readable group stands before the damage, and it must not be converted.
  WriteBytes(top + "/MemExportConfig.xml", "<Device><MemExportConfig><StorageGroup ID=\"00000001\"/>");
  // Gives that group a good export, so the failure below can only come from the list.
  SpanFile(8, 0, 9, 0);
  TPConsoleFront front(open("/dev/null", O_WRONLY), 80);
  FakeDestination untouched;
  EXPECT_FALSE(ConvertStorageGroup(reader, untouched, top + "/MemExportConfig.xml", "/out/db.hds", front, 3));
  EXPECT_THAT(untouched.opened, IsEmpty());
  EXPECT_EQ(log.Count("The storage-group list '" + top + "/MemExportConfig.xml' cannot be used: it is not "
                      "well-formed XML (XML Parser Error: Missing '>', read children from MemExportConfig)."),
            1u);
  // A list that failed to load is not also reported as a list without groups; the two causes stay
  // apart in the log.
  EXPECT_EQ(log.CountContaining("holds no readable storage group"), 0u);
}

TEST_F(StorageGroups, RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* why;
    std::vector<std::string> ids;
    bool exports;
    const char* logged;
  };
  // The rows go one step further each time: no usable ID, then an ID without any export folder,
  // then an export whose start and end are both 08:00.
  const Case cases[] = {
      {"no readable group", {"xx"}, false, "holds no readable storage group"},
      {"a group without exports", {"00000001"}, false, "holds no memory export"},
      {"start equal to end", {"00000001"}, true, "give no time span"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The tree is shared by the rows, so exports left by one row must not reach the next.
    std::filesystem::remove_all(top + "/mem");
    WriteGroups(c.ids);
    if (c.exports) WriteBytes(group + "/" + SpanName(At(8), At(8)), "");
    TPConsoleFront front(open("/dev/null", O_WRONLY), 80);
    FakeDestination untouched;
    TestSupport::ScopedRecordingLog log;
    EXPECT_FALSE(ConvertStorageGroup(reader, untouched, top + "/MemExportConfig.xml", "/out/db.hds", front, 3));
    EXPECT_THAT(untouched.opened, IsEmpty());
    EXPECT_EQ(log.CountContaining(c.logged), 1u);
  }
}

}  // namespace
}  // namespace Morvane
