// Legacy files into a database, over the built library and over the scripted fake.
#include "Morvane/Legacy/DwkReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <limits>
#include <memory>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterState.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Legacy/LegacyChannels.h"
#include "Morvane/MorvaneMessages.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/FakeImportDataBase.h"
#include "support/Oracle.h"
#include "support/ReadBackSupport.h"
#include "support/RecordingLog.h"
#include "support/ScriptedMemFile.h"
#include "support/TempDir.h"
#include "support/TimeTestSupport.h"

namespace Morvane {
namespace {

using Client::TPValueState;

// File times are days held in a double, so a second is 1/86400 of a day; 45000.0 + 2 * kSecond is
// 00:00:02 on 2023-03-15.
constexpr double kSecond = 1.0 / 86400;
constexpr uint64_t kScalar = TPValueState::ScalarPayload;

// Opens a database prepared by the test (or none).
class PreparedDestination : public TPImportDestination {
public:
  // The arguments are recorded before the refusal, so a refused open still leaves its path in
  // `opened`. The returned pointer is to a member, so the caller must not delete it and this
  // object has to outlive the conversion.
  TPImportDataBase* Open(const std::string& dest, const TPUTCTime& from, const TPUTCTime& to, uint8_t) override {
    opened = dest;
    openFrom = from;
    openTo = to;
    return refuseOpen ? nullptr : &database;
  }
  // Only counts: the fake keeps its channels and values after the close, and the tests examine
  // them once the conversion has returned.
  bool Close() override {
    ++closes;
    return true;
  }
  FakeImportDataBase database;
  bool refuseOpen = false;
  std::string opened;
  TPUTCTime openFrom, openTo;
  int closes = 0;
};

// Shared ground for the tests: English messages, a recording log and default options. The log and
// destination are members, so they exist before SetUp and last until after TearDown.
class DwkReader : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    // The assertions compare whole English sentences, so the language has to be fixed before
    // anything is logged.
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    options.useChannelList = false;
  }
  // ConvertChannels is global. Clearing it here, which also happens after a fatal assertion, keeps
  // one test's channels out of the next.
  void TearDown() override { ClearConvertChannels(); }

  bool Convert(const TMemFileFunctions& library) {
    TPDwkReader reader(library);
    reader.pump = [] {};
    return ConvertDwkFile(reader, destination, "/src/a.dwk", "/dst/a.hds", options);
  }
  // Tests compare this count with 1, so a message logged twice fails just as a missing one does.
  size_t Logged(const std::string& text) const { return log.Count(text); }

  TestSupport::ScopedRecordingLog log;
  PreparedDestination destination;
  TPConversionOptions options;
};

// Writes a file through the library's own writing functions, then converts it through the same
// function table into the fake, so that keys, texts, states and times can be compared one by one.
TEST_F(DwkReader, AFileOfTheBuiltLibraryComesInValueForValue) {
  // File times are local readings. Under UTC they equal the instants, so no daylight change can
  // shift the expected times.
  TimeTest::ScopedTimeZone AutumnDayUtc("UTC");
  // The function table is filled from this library, which must stay loaded while the table or a
  // reader built on it is in use.
  Platform::TPSharedLibrary library;
  TMemFileFunctions f;
  std::string error;
  ASSERT_TRUE(LoadMemFileFunctions(library, MORVANE_MEMFILE_LIBRARY, f, error)) << error;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("in.dwk");
  const double base = 45000.0;  // 2023-03-15 00:00
  // Uses both 32-bit halves: the key is 21474836487, and a cut to the low half would give 7.
  const int64_t key = (int64_t{5} << 32) | 7;
  // One value as written (value, time, state byte) and as expected in the database (stored,
  // expected). The two values differ where the float is not finite.
  struct Case {
    float value;
    double time;
    uint8_t state;
    float stored;
    uint64_t expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // State 0x09 differs from 0x01 by the bit 0x08, which adds Wirebreak; 0x06 has the lowest bit
  // clear and comes in as Invalid with three more flags. NaN and infinity are stored as 0 with a
  // flag, so the sign of -inf is not kept, and the stored value can still be compared with
  // EXPECT_EQ.
  const Case cases[] = {
      {1.5f, base + 1 * kSecond, 0x01, 1.5f, kScalar},
      {2.5f, base + 2 * kSecond, 0x06, 2.5f,
       kScalar | TPValueState::Invalid | TPValueState::Offline | TPValueState::Overrange | TPValueState::Underrange},
      {3.5f, base + 3 * kSecond, 0x09, 3.5f, kScalar | TPValueState::Wirebreak},
      {nan, base + 4 * kSecond, 0x01, 0.0f, kScalar | TPValueState::NaN},
      {-inf, base + 5 * kSecond, 0x01, 0.0f, kScalar | TPValueState::Infinite},
      {6.5f, base + 6.5 * kSecond, 0x01, 6.5f, kScalar},      // .500 s
      {7.5f, base + 7.003 * kSecond, 0x01, 7.5f, kScalar},    // .003 s, the file's last time
  };
  ASSERT_EQ(f.MemFileAcquireHandle(2), 1);
  // The last argument, 12, comes back as the format "%.12f". The unit is the single byte B5, which
  // must grow to the two bytes C2 B5 in UTF-8.
  ASSERT_EQ(f.MemFileCreateChannel(2, 0, "zero", "\xb5V", "", 0, 10, 0, 0, 12), 1);
  ASSERT_EQ(f.MemFileCreateChannel(2, key, "keyed", "", "c\xe4", 0, 10, 0, 0, 2), 1);
  ASSERT_EQ(f.MemFileCreate(2, path.c_str(), "", base), 1);
  for (const Case& c : cases) ASSERT_EQ(f.MemFileWriteValue(2, 0, c.value, c.time, c.state, 1), 1);
  // This time, 0.5 s, is earlier than all times of key 0, yet the value is expected last: values
  // arrive channel by channel, not merged by time.
  ASSERT_EQ(f.MemFileWriteValue(2, key, 9.0f, base + 0.5 * kSecond, 0x01, 1), 1);
  ASSERT_EQ(f.MemFileCloseCreated(2, base + 7.003 * kSecond), 1);
  // The writer gives its handle back before the conversion, because the reader has to acquire one
  // from the same library.
  ASSERT_EQ(f.MemFileReleaseHandle(2), 1);

  TPDwkReader reader(f);
  reader.pump = [] {};
  ASSERT_TRUE(ConvertDwkFile(reader, destination, path, "/dst/a.hds", options));
  EXPECT_EQ(destination.opened, "/dst/a.hds");
  const FakeImportDataBase& db = destination.database;
  ASSERT_EQ(db.addedChannels, (std::vector<int64_t>{1023, key})) << "key 0 becomes 1023; ascending keys";
  ASSERT_EQ(db.channels.size(), 2u);
  const auto* zero = static_cast<const Client::TPChannel*>(db.channels[0]);
  EXPECT_EQ(zero->GetUnit(), "\xc2\xb5V") << "Windows-1252 in, UTF-8 out";
  EXPECT_EQ(zero->ValueFormat, "%.12f");
  EXPECT_EQ(static_cast<const Client::TPChannel*>(db.channels[1])->Description, "c\xc3\xa4");
  ASSERT_EQ(db.values.size(), std::size(cases) + 1);
  // Index i matches cases[i] only because the channel stored as 1023 comes first and keeps its
  // order of writing.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Client::TPValue* v = db.values[i];
    EXPECT_EQ(v->channelId, 1023);
    EXPECT_EQ(v->type, Client::TPValueType::Float);
    EXPECT_EQ(v->kind, Client::TPValueKind::Sample);
    EXPECT_EQ(v->state, cases[i].expected) << i;
    EXPECT_EQ(v->GetFloat(), cases[i].stored) << i;
    // The expected instant is made from the same double that was written, so both sides start from
    // the same binary fraction of a day.
    TPUTCTime expected;
    expected.SetDateTime(cases[i].time, true);
    EXPECT_EQ(v->timeNs, expected.count) << i;
  }
  EXPECT_EQ(db.values.back()->channelId, key);
  // Seven values of key 0 and one of the other key make 8; equal counts mean that none was
  // refused.
  EXPECT_EQ(Logged("Values read: 8, values written: 8"), 1u);
}

// The rows fall into two ranges. With 0, 3 or 4 ms the time is cut to its second plus 1 ms; with
// 5, 10 or 999 ms it is lowered by 2 ms, giving 3, 8 and 997. The row 4.5 shows that rounding
// comes before this choice, since it lands in the second range.
TEST_F(DwkReader, TheFilesEndTimeGivesTheToTime) {
  TimeTest::ScopedTimeZone AutumnDayUtc("UTC");
  struct Case {
    double msAfterSecond;
    double toMsAfterSecond;
  };
  // Times come to the millisecond first: 4.5 ms is 5 ms.
  const Case cases[] = {{3, 1}, {10, 8}, {0, 1}, {4, 1}, {4.5, 3}, {999, 997}};
  for (const Case& c : cases) {
    const TPUTCTime to = LegacyToTime(45000.0 + (10 + c.msAfterSecond / 1000) * kSecond);
    TPUTCTime second;
    second.SetDateTime(45000.0 + 10 * kSecond, true);
    // Counts are nanoseconds, so a row's milliseconds are multiplied by 1,000,000: 10 ms in gives
    // 8,000,000.
    EXPECT_EQ(to.count - second.count, static_cast<int64_t>(c.toMsAfterSecond * 1'000'000)) << c.msAfterSecond;
  }
}

// Each row changes one thing in a script that would otherwise store 4 + 2 values, then checks the
// result, the stored values, the messages and the clean-up.
TEST_F(DwkReader, FailuresAndEdgesOverTheScriptedLibrary) {
  TimeTest::ScopedTimeZone AutumnDayUtc("UTC");
  using MemFileFake::Channel;
  using MemFileFake::Script;
  const double t0 = 45000.0;
  // Builds values one second apart, each holding the step to its successor. values(4, kSecond)
  // gives the times 0, 1, 2 and 3 s with three steps of a second and a final 0.
  const auto values = [&](int count, double step) {
    std::vector<MemFileFake::Value> made;
    for (int i = 0; i < count; ++i) made.push_back({static_cast<float>(i), t0 + i * kSecond, step, 1});
    // Step 0 marks the last value of a channel. The guard is needed because back() on an empty
    // vector is undefined.
    if (!made.empty()) made.back().step = 0;
    return made;
  };
  struct Case {
    const char* why;
    // Alters the script and the destination before the reader sees either. It is a std::function
    // because some rows capture t0 or kSecond's surroundings by reference.
    std::function<void(Script&, PreparedDestination&)> prepare;
    bool result;
    // Values in the database afterwards. It can be above 0 for a failed conversion, since what was
    // stored before the failure stays.
    size_t stored;
    std::vector<std::string> lines;  // logged once each
    bool opened;                     // the destination was opened
  };
  // The rows with `opened` false fail before the destination is touched; the others fail, or
  // succeed, after it. A step of 1e-30 is far below the spacing of doubles near 45000, so adding
  // it leaves the time unchanged: the two values read so far stay and the conversion fails. With a
  // failing close all six values are stored, yet the result is false.
  const Case cases[] = {
      {"the handle cannot be acquired", [](Script& s, PreparedDestination&) { s.acquireAnswer = 0; }, false, 0,
       {"File '/src/a.dwk' cannot be opened."}, false},
      {"the library refuses the file", [](Script& s, PreparedDestination&) { s.openAnswer = 13; }, false, 0,
       {"Legacy file '/src/a.dwk': directory magic or CRC mismatch (code 13)"}, false},
      {"a file dated 2270", [](Script& s, PreparedDestination&) { s.end = 135142.5; }, false, 0,
       {"Could not open file /src/a.dwk, time of values is not in usable range."}, false},
      {"a description cannot be read", [](Script& s, PreparedDestination&) { s.infoFailsAt = 1; }, false, 0,
       {"Could not open file /src/a.dwk. File may be in used or corrupted."}, false},
      {"a read reports damage", [](Script& s, PreparedDestination&) { s.readFailsAt = 2; }, false, 2,
       {"File '/src/a.dwk' cannot be read.", "Legacy file '/src/a.dwk': block CRC mismatch (code 22)",
        "Destination '/dst/a.hds' holds only part of the data of '/src/a.dwk'."},
       true},
      {"a step that does not advance",
       [&](Script& s, PreparedDestination&) { s.channels[0].values[1].step = 1e-30; }, false, 2,
       {"File '/src/a.dwk' cannot be read."}, true},
      {"the database refuses a value", [](Script&, PreparedDestination& d) { d.database.stopAfter = 3; }, false, 3,
       {"Channel 0x0000000000000007: the database refused 1 values."}, true},
      {"the database refuses a value and goes on storing: every channel is read",
       [&](Script&, PreparedDestination& d) {
         // The window ends at 2 s and includes its end, so channel 7 keeps 0, 1 and 2 s and loses
         // 3 s. Channel 8 fits entirely: 6 read, 3 + 2 written. With stopAfter, in the row before,
         // nothing of channel 8 is stored.
         d.database.useWindow = true;
         d.database.windowFrom = TPUTCTime::MinTime();
         d.database.windowTo = LocalInstant(t0 + 2 * kSecond, false);
       },
       false, 3 + 2,
       {"Values read: 6, values written: 5", "Channel 0x0000000000000007: the database refused 1 values."}, true},
      {"step 0 after the first value: one value",
       [&](Script& s, PreparedDestination&) { s.channels[0].values[0].step = 0; }, true, 1 + 2, {}, true},
      {"two channels of one key: the first alone",
       [&](Script& s, PreparedDestination&) { s.channels[1].handleWord = 7; }, true, 4, {}, true},
      {"the close fails", [](Script& s, PreparedDestination&) { s.closeAnswer = 0; }, false, 4 + 2,
       {"File '/src/a.dwk' cannot be closed."}, true},
      {"the destination cannot be opened", [](Script&, PreparedDestination& d) { d.refuseOpen = true; }, false, 0,
       {"File '/dst/a.hds' cannot be opened."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Script, destination and log are new for each row, so no failure setting or message count
    // carries over.
    Script script;
    script.channels = {Channel{7, 0, "a", "", "", 2, values(4, kSecond)}, Channel{8, 0, "b", "", "", 2, values(2, kSecond)}};
    PreparedDestination dest;
    // Must run before the script is installed and the reader is built, so that the very first
    // library call already meets the row's change.
    c.prepare(script, dest);
    MemFileFake::ScopedScript installed(script);
    TestSupport::ScopedRecordingLog caseLog;
    TPDwkReader reader(installed.Table());
    reader.pump = [] {};
    EXPECT_EQ(ConvertDwkFile(reader, dest, "/src/a.dwk", "/dst/a.hds", options), c.result);
    EXPECT_EQ(dest.database.values.size(), c.stored);
    for (const std::string& line : c.lines) EXPECT_EQ(caseLog.Count(line), 1u) << line;
    EXPECT_EQ(dest.opened.empty(), !c.opened);
    // A refused open also counts as opened here, so Close is expected once even when Open returned
    // null.
    EXPECT_EQ(dest.closes, dest.opened.empty() ? 0 : 1) << "closed once, never deleted";
    EXPECT_FALSE(script.held) << "the handle is released in every case";
    // The global channel list has to be empty after success and failure alike; the next row would
    // otherwise start with leftover channels.
    EXPECT_TRUE(ConvertChannels.empty());
  }
}

// A UTC time of 2023-10-29, the day of Europe/Berlin's autumn hour.
int64_t AutumnDayUtc(int hour, int minute) {
  // Berlin changes at 01:00 UTC on this day, so 00:30 UTC reads 02:30 CEST and 01:30 UTC reads
  // 02:30 CET.
  return TPUTCTime::FromParts(2023, 10, 29, static_cast<int16_t>(hour), static_cast<int16_t>(minute), 0, 0, 0, 0, true)
      .count;
}

// The local readings alone are ambiguous. The reading that goes back, from 02:45 to 02:15, is what
// shows that the second pass has begun, and values from there on belong to CET.
TEST_F(DwkReader, TheAutumnHourComesInOrderAndTheEndIsTheLaterInstant) {
  TimeTest::ScopedTimeZone berlin("Europe/Berlin");
  const double day = 45228.0;  // 2023-10-29: 03:00 CEST becomes 02:00 CET
  const double h = 1.0 / 24;
  const double m = h / 60;
  MemFileFake::Script script;
  // Local 02:30 and 02:45 before the change, 02:15 and 02:30 after it; the step to a time
  // that goes back is the smallest one, as the library gives it.
  const double times[] = {day + 2 * h + 30 * m, day + 2 * h + 45 * m, day + 2 * h + 15 * m, day + 2 * h + 30 * m};
  script.channels = {MemFileFake::Channel{7, 0, "a", "", "", 2, {}}};
  for (size_t i = 0; i < std::size(times); ++i) {
    double step = 0;
    if (i + 1 < std::size(times)) {
      step = times[i + 1] - times[i];
      // From 02:45 to 02:15 the difference is negative, and 0 would end the channel. The next
      // larger double gives the smallest step that still advances, about 0.6 microseconds at this
      // date.
      if (step <= 0) step = std::nextafter(times[i], INFINITY) - times[i];
    }
    script.channels[0].values.push_back({static_cast<float>(i), times[i], step, 1});
  }
  script.start = times[0];
  // Taken as CEST this would be 00:40 UTC, before three of the four values; as CET it is 01:40
  // UTC, after the last one.
  script.end = day + 2 * h + 40 * m;  // 02:40 of the second pass: the later instant
  MemFileFake::ScopedScript installed(script);
  TPDwkReader reader(installed.Table());
  reader.pump = [] {};
  ASSERT_TRUE(ConvertDwkFile(reader, destination, "/src/a.dwk", "/dst/a.hds", options));
  ASSERT_EQ(destination.database.values.size(), 4u);
  const int64_t expected[] = {AutumnDayUtc(0, 30), AutumnDayUtc(0, 45), AutumnDayUtc(1, 15), AutumnDayUtc(1, 30)};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(destination.database.values[i]->timeNs, expected[i]) << i;
  // The added 1,000,000 ns are the same 1 ms that a whole second gets in the end time test.
  EXPECT_EQ(destination.openTo.count, AutumnDayUtc(1, 40) + 1'000'000) << "02:40 CET, cut to the second plus 1 ms";
}

// One local reading before and after the change (02:30 CEST, then 02:30 CET): the second is
// the later instant, not a second value at the first one's time.
TEST_F(DwkReader, OneLocalReadingTwiceInTheAutumnHourGivesBothInstants) {
  TimeTest::ScopedTimeZone berlin("Europe/Berlin");
  const double at = 45228.0 + 2.0 / 24 + 30.0 / 24 / 60;  // 2023-10-29 02:30 local
  MemFileFake::Script script;
  script.channels = {MemFileFake::Channel{7, 0, "a", "", "", 2, {}}};
  // The step is tiny but not 0, which would make this the channel's last value and drop the second
  // reading.
  script.channels[0].values.push_back({0.0F, at, std::nextafter(at, INFINITY) - at, 1});
  script.channels[0].values.push_back({1.0F, at, 0, 1});
  // Start and end are the same local reading, although the two instants lie an hour apart.
  script.start = at;
  script.end = at;
  MemFileFake::ScopedScript installed(script);
  TPDwkReader reader(installed.Table());
  reader.pump = [] {};
  ASSERT_TRUE(ConvertDwkFile(reader, destination, "/src/a.dwk", "/dst/a.hds", options));
  ASSERT_EQ(destination.database.values.size(), 2u);
  EXPECT_EQ(destination.database.values[0]->timeNs, AutumnDayUtc(0, 30));
  EXPECT_EQ(destination.database.values[1]->timeNs, AutumnDayUtc(1, 30));
}

// The conversion's real database, opened after the source's block of channel 8 was rewritten.
class DamagingDestination : public TPHdsDestination {
public:
  explicit DamagingDestination(std::string source) : source_(std::move(source)) {}
  // The conversion opens its destination after the source's directory has been checked, so damage
  // done here passes that check and is met only when the block is read.
  TPImportDataBase* Open(const std::string& dest, const TPUTCTime& from, const TPUTCTime& to,
                         uint8_t meanCode) override {
    std::fstream file(source_, std::ios::in | std::ios::out | std::ios::binary);
    // The offset is 2316: the second block starts at 128 + 1344 = 1472, and 844 bytes further lies
    // a byte of its values. It holds only for the 100 values per channel written by the test
    // below.
    file.seekg(kSecondBlockValue);
    // Flipping one bit changes the byte whatever it held, so the block no longer matches its CRC.
    const char byte = static_cast<char>(file.get() ^ 0x01);
    // get() moved the position on by one; seeking back overwrites the same byte, and a file stream
    // needs a seek between reading and writing.
    file.seekp(kSecondBlockValue);
    file.put(byte);
    // The local stream is flushed and closed when this returns, so the changed byte is in the file
    // before the reader goes on to the blocks.
    return TPHdsDestination::Open(dest, from, to, meanCode);
  }
  // A value of the second block: 100 values of the first take 40 + 1,300 bytes, padded to 1,344.
  static constexpr std::streamoff kSecondBlockValue = 128 + 1344 + 40 + 800 + 4;

private:
  std::string source_;
};

// Runs the built library and the real database together: channel 7 is read intact, then channel 8
// meets the changed block, and the output must still be a well-formed database.
TEST_F(DwkReader, ABlockChangedAfterTheOpenKeepsWhatWasStored) {
  TimeTest::ScopedTimeZone AutumnDayUtc("UTC");
  HDB::HDBDataBaseStartup();
  QuietMode = true;
  Platform::TPSharedLibrary library;
  TMemFileFunctions f;
  std::string error;
  ASSERT_TRUE(LoadMemFileFunctions(library, MORVANE_MEMFILE_LIBRARY, f, error)) << error;
  TestSupport::TempDir dir;
  const std::string source = dir.Path("in.dwk");
  const std::string dest = dir.Path("out.hds");
  ASSERT_EQ(f.MemFileAcquireHandle(2), 1);
  ASSERT_EQ(f.MemFileCreateChannel(2, 7, "first", "", "", 0, 10, 0, 0, 2), 1);
  ASSERT_EQ(f.MemFileCreateChannel(2, 8, "second", "", "", 0, 10, 0, 0, 2), 1);
  ASSERT_EQ(f.MemFileCreate(2, source.c_str(), "", 45000.0), 1);
  // Channel 7 is written completely before channel 8, which puts the block to be damaged second.
  for (const int64_t id : {7, 8}) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(f.MemFileWriteValue(2, id, static_cast<float>(i), 45000.0 + i * kSecond, 1, 1), 1);
  }
  ASSERT_EQ(f.MemFileCloseCreated(2, 45000.0 + 99 * kSecond), 1);
  ASSERT_EQ(f.MemFileReleaseHandle(2), 1);

  DamagingDestination destination(source);
  TPDwkReader reader(f);
  reader.pump = [] {};
  // EXPECT rather than ASSERT: a failure here must not skip the reset of the global QuietMode on
  // the next line.
  EXPECT_FALSE(ConvertDwkFile(reader, destination, source, dest, options));
  QuietMode = false;
  EXPECT_EQ(Logged("File '" + source + "' cannot be read."), 1u);
  EXPECT_EQ(Logged("Legacy file '" + source + "': block CRC mismatch (code 22)"), 1u);
  EXPECT_EQ(Logged("Destination '" + dest + "' holds only part of the data of '" + source + "'."), 1u);
  EXPECT_EQ(ConvertDataBase, nullptr) << "closed cleanly";
  const TestSupport::OracleResult checked = TestSupport::RunOracle("hdbcheck.py", {dest});
  // Takes the last line. The search starts before the final newline: in "a\nok\n" it finds index 1
  // and leaves "ok\n". With no earlier newline, npos + 1 is 0 and the whole output is compared.
  const std::string last = checked.output.substr(checked.output.rfind('\n', checked.output.size() - 2) + 1);
  EXPECT_EQ(last, "ok\n") << checked.output;
  std::map<int64_t, size_t> stored;
  // The callback is handed a pass number, and only the kAllChannels pass is counted, so values
  // from another pass cannot inflate the totals. The release stands outside the condition because
  // values of any pass must be given back.
  const ReadBack::SPReadBack back = ReadBack::ReadDataBase(dest, false, {}, [&](int pass, Client::TPValue* value) {
    if (pass == ReadBack::kAllChannels) ++stored[value->channelId];
    Client::TPValue::Release(value);
  });
  ASSERT_TRUE(back.opened);
  EXPECT_GE(stored[7], 100u) << "the first channel was stored before the damage was met";
  // The block is refused as a whole, so even its unchanged values are missing. count() is used
  // because operator[] would insert the key.
  EXPECT_EQ(stored.count(8), 0u);
}

}  // namespace
}  // namespace Morvane
