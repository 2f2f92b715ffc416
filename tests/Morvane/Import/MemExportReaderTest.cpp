// The memory-export reader over a fake database: names, the device id, the records (empty
// files, cut tails, undecodable records, the pumps, the back-pressure, a database that stops)
// and the configuration versions in force at a reference time.
#include "Morvane/Import/VorkDataConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/MorvaneMessages.h"
#include "support/FakeImportDataBase.h"
#include "support/MemExportTreeSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using namespace MemExportTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The low 32 bits of a channel ID. The letters A to C make the case of the digits visible: version
// files are named 0000000A in capitals, while the line about a channel without a version prints
// 0x0000000b.
constexpr uint32_t kChannelA = 0x0000000A;
constexpr uint32_t kChannelB = 0x0000000B;
constexpr uint32_t kChannelC = 0x0000000C;

// A tree with one group folder; the reader over a fresh device-source context.
class MemExportReader : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    // Several tests compare log lines word for word, so the language is fixed once both message
    // tables are registered.
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    // Records how many values the database held at the moment of the pump, so a test can tell
    // whether the reader pumps before or after it stores a value.
    reader.pump = [this] { pumpedAt.push_back(database.values.size()); };
    // Only counts, so a full database costs the test no real waiting time.
    reader.fullWait = [this] { ++fullWaits; };
  }

  // The file goes into the group folder, two levels below the export's top, where the status file
  // lies and the Config folder beside it. A second call with the default name writes the same path
  // again.
  std::string ValueFile(const std::string& bytes, const std::string& name = SpanName(At(8), At(10))) {
    const std::string path = group + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }

  // Opens and decodes one file; the decode's answer.
  bool Decode(const std::string& path) {
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The close runs
    // after a failed decode too, so the next open starts without an open file.
    EXPECT_TRUE(reader.OpenMemExport(path));
    const bool decoded = reader.DecodeMemExport(database);
    EXPECT_TRUE(reader.CloseMemExport());
    return decoded;
  }

  // The order of these members matters: top is built from dir, group and config from top, and the
  // reader keeps a reference to source, so each must stand after what it uses.
  TestSupport::TempDir dir;
  const std::string top = dir.Root() + "/export";
  const std::string group = top + "/mem/00000001";
  const std::string config = top + "/Config";
  TPDeviceSource source;
  TPMemExportReader reader{source};
  FakeImportDataBase database;
  // A full database pumps as well, so a test that expects exact positions here must leave
  // fullAnswers unset.
  std::vector<size_t> pumpedAt;  // the values taken when the reader pumped
  int fullWaits = 0;
};

// Each ID is new once per source, also when IDs share a slot of the recent-ID table.
TEST(DeviceSource, NotesEachChannelOnceUntilForgotten) {
  const int64_t a = (int64_t{7} << 32) | 3;
  // A distance of 256 makes a and b compete for one slot: noting b may push a out of the recent
  // IDs, yet a must still be known afterwards.
  const int64_t b = a + 256;  // a's slot
  const int64_t c = -a;
  struct Step {
    int64_t channelId;
    bool forgetFirst;
    bool isNew;
  };
  // The fourth step is the critical one: a, b, then a again has to answer false although b took
  // the slot in between. The 0 steps check that zero counts as an ID like the others, new once.
  // After forgetting, a and b are both new again, so the table has to be emptied together with the
  // set.
  const Step steps[] = {{a, false, true},  {a, false, false}, {b, false, true}, {a, false, false},
                        {b, false, false}, {c, false, true},  {0, false, true}, {0, false, false},
                        {a, false, false}, {a, true, true},   {b, false, true}, {a, false, false}};
  Morvane::TPDeviceSource source;
  std::set<int64_t> expected;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.forgetFirst) {
      source.ForgetChannels();
      expected.clear();
    }
    // The answer and the full set are checked at each step, so an ID wrongly answered as known
    // cannot go missing from the set unnoticed.
    EXPECT_EQ(source.NoteChannel(step.channelId), step.isNew) << "step " << i;
    expected.insert(step.channelId);
    EXPECT_EQ(source.ConvertChannelIds(), expected) << "step " << i;
  }
}

// The two times of a file name are read independently: one may be valid while the other is missing
// or impossible, and the span counts as valid only with both.
TEST(MemExportNames, SpanFromTheMarkers) {
  struct Case {
    const char* why;
    std::string name;
    bool fromValid;
    bool toValid;
  };
  // Calendar limits are checked, not just digits: 29 February passes in 2024 and fails in 2023.
  // Both forms of the time, with underscores and with colons, are accepted, as is a zone other
  // than +00_00.
  const Case cases[] = {
      {"both markers, free text around", "dev 7 x" + SpanName(At(8), At(10)) + "", true, true},
      {"zone +01_00", SpanName("2024-01-01T09_00_00.000+01_00", At(10)), true, true},
      {"no totime", "a__fromtime__" + At(8) + ".memexport", true, false},
      {"no fromtime", "a__totime__" + At(8) + ".memexport", false, true},
      {"time text cut short", "a__fromtime__2024-01-01T08_00.memexport", false, false},
      {"not a time", SpanName("XXXX-01-01T08_00_00.000+00_00", At(10)), false, true},
      {"month 13, day 45, hour 25", SpanName(At(8), "2024-13-45T25_00_00.000+00_00"), true, false},
      {"29 February of a common year", SpanName("2023-02-29T08_00_00.000+00_00", At(10)), false, true},
      {"29 February of a leap year", SpanName("2024-02-29T08_00_00.000+00_00", At(10)), true, true},
      {"colons as the device may write them", SpanName("2024-01-01T08:00:00.000+01:00", At(10)), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(NameTime(c.name, kFromTimeMarker).IsValid(), c.fromValid);
    EXPECT_EQ(NameTime(c.name, kToTimeMarker).IsValid(), c.toValid);
    EXPECT_EQ(ReadNameSpan(c.name).valid, c.fromValid && c.toValid);
  }
  // The zone is part of the time: 09:00+01:00 is 08:00 UTC.
  EXPECT_EQ(NameTime(SpanName("2024-01-01T09_00_00.000+01_00", At(10)), kFromTimeMarker).count,
            NameTime(SpanName(At(8), At(10)), kFromTimeMarker).count);
}

// Zero bytes means the end is reached before a record begins. That is success, not a cut header,
// and no channel is noted.
TEST_F(MemExportReader, EmptyFileIsReadWhole) {
  EXPECT_TRUE(Decode(ValueFile("")));
  EXPECT_TRUE(database.values.empty());
  EXPECT_TRUE(source.ConvertChannelIds().empty());
}

// Whatever follows good records and is no whole record ends the file with the corrupt-data
// line at its offset; the values before it are kept.
TEST_F(MemExportReader, DamagedTailKeepsTheRecordsBefore) {
  // Each double record takes 29 bytes, a 21-byte head and 8 bytes of value, so the two good ones
  // end at 58 = 0x3a, where the tail of every case starts.
  const std::string good = DoubleRecord(kChannelA, kJan2024 + 8 * 3600, 1.5) +
                           DoubleRecord(kChannelB, kJan2024 + 8 * 3600 + 1, 2.5);
  // The type alone is at fault here: the record built from this head has a full 8-byte payload, so
  // it cannot fail for being too short.
  DeviceRecordTest::RecordHead badType = DeviceRecordTest::Head(200);
  // This type carries a length before its body. The case below announces 0x50000 = 327,680 bytes
  // and supplies 16.
  DeviceRecordTest::RecordHead longText = DeviceRecordTest::Head(16);
  struct Case {
    const char* why;
    std::string tail;
  };
  // The cuts fall on both sides of the 21-byte head: 1 and 20 bytes end inside it, 25 leaves 4 of
  // the 8 value bytes, and 60 of the opaque record's 125 bytes end inside its body.
  const Case cases[] = {
      {"1 byte of a header", good.substr(0, 1)},
      {"20 bytes of a header", good.substr(0, 20)},
      {"cut inside a payload", good.substr(0, 25)},
      {"cut inside a body", OpaqueRecord(kChannelA, 100).substr(0, 60)},
      {"an impossible type byte", DeviceRecordTest::Record(badType, std::string(8, '\0'))},
      {"a body length beyond any record",
       DeviceRecordTest::Record(longText, DeviceRecordTest::BigEndian(uint32_t{0x50000}) + std::string(16, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A database of its own for each case keeps the count at two. The reader is shared, so each
    // case also shows that a damaged file does not disturb the next one.
    FakeImportDataBase fresh;
    TestSupport::ScopedRecordingLog log;
    EXPECT_TRUE(reader.OpenMemExport(ValueFile(good + c.tail)));
    EXPECT_FALSE(reader.DecodeMemExport(fresh));
    reader.CloseMemExport();
    ASSERT_EQ(fresh.values.size(), 2u);
    EXPECT_DOUBLE_EQ(fresh.values[1]->GetDouble(), 2.5);
    // The offset names the start of the record that could not be read, not the byte where the data
    // ran out, so it is the same for all six tails.
    EXPECT_EQ(log.Count("Corrupt mem export binaery data @ 0x3a"), 1u);
  }
}

// Unlike a damaged tail, an opaque record has a known length, so the reader can step over it and
// the decode still succeeds.
TEST_F(MemExportReader, UndecodableRecordIsSkippedWithItsBytesCapped) {
  TestSupport::ScopedRecordingLog log;
  // The offsets are 0x00 for the first record, 0x1d for the opaque one and 0x9a for the last: 29 +
  // 125 = 154. The last value arrives only if the full 125 bytes are stepped over, not just the 64
  // that are logged.
  const std::string file = DoubleRecord(kChannelA, kJan2024 + 3600, 1.0) + OpaqueRecord(kChannelB, 100) +
                           DoubleRecord(kChannelA, kJan2024 + 3601, 2.0);
  EXPECT_TRUE(Decode(ValueFile(file)));
  ASSERT_EQ(database.values.size(), 2u);
  EXPECT_EQ(reader.Counts().skipped[static_cast<size_t>(Tarnex::TPNoValueReason::NotAValueType)], 1u);
  // The 125-byte record at 0x1d: its first 64 bytes, then its length.
  const std::string dump = "$00$00$00$0b";  // the channel number, as stored
  const std::vector<TestSupport::LogEntry> entries = log.Take();
  std::vector<std::string> skipped;
  for (const auto& entry : entries) {
    // Other lines may be in the log, so only the skip messages are picked out by their opening
    // words.
    if (entry.text.rfind("Vork value decode failed: ", 0) == 0) skipped.push_back(entry.text);
  }
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].rfind("Vork value decode failed: " + dump, 0), 0u) << skipped[0];
  EXPECT_THAT(skipped[0], HasSubstr("$5a...(125 bytes) @ 0x1d"));
  // Each byte is written as '$' and two digits, so 64 dollar signs mean 64 of the 125 bytes.
  EXPECT_EQ(std::count(skipped[0].begin(), skipped[0].end(), '$'), 64);
}

TEST_F(MemExportReader, RecordsBefore1990AreCountedByReason) {
  std::string file;
  // Seconds since 1970: 600,000,000 falls in January 1989, while 1990 starts at 631,152,000.
  for (int i = 0; i < 3; ++i) file += DoubleRecord(kChannelA, 600'000'000 + i, 1.0);
  EXPECT_TRUE(Decode(ValueFile(file)));
  EXPECT_TRUE(database.values.empty());
  // Skipped records still count as read, and the decode succeeds. The text gives the reason
  // followed by its count.
  EXPECT_EQ(reader.Counts().records, 3u);
  EXPECT_EQ(reader.Counts().SkippedText(), "before 1990 3");
}

// The front is pumped at the 5,000th value and every 10,000 after, not at the 10,000th.
TEST_F(MemExportReader, PumpsAtTheFiveThousandthValue) {
  std::string file;
  // 15,000 records are the fewest that reach the second pump.
  for (int i = 0; i < 15'000; ++i) file += DoubleRecord(kChannelA, kJan2024 + i, i);
  EXPECT_TRUE(Decode(ValueFile(file)));
  EXPECT_EQ(database.values.size(), 15'000u);
  // One less than 5,000 and 15,000, because the pump runs before the value that triggers it is
  // stored.
  EXPECT_THAT(pumpedAt, ElementsAre(4'999u, 14'999u));
}

TEST_F(MemExportReader, WaitsWhileTheDatabaseIsFull) {
  // The database answers "full" three times and then takes the value. Each such answer must bring
  // one pump and one wait, and the same value is offered again, neither lost nor stored twice. One
  // record is far from the 5,000th, so no regular pump adds to the count.
  database.fullAnswers = 3;
  EXPECT_TRUE(Decode(ValueFile(DoubleRecord(kChannelA, kJan2024, 1.0))));
  EXPECT_EQ(fullWaits, 3);
  EXPECT_EQ(pumpedAt.size(), 3u);
  EXPECT_EQ(database.values.size(), 1u);
}

// Window refusals are counted and the reading goes on; a database that stopped storing ends it.
TEST_F(MemExportReader, RefusedValues) {
  WriteStatus(top, "HighID=\"00000051\"");
  std::string file;
  // The channels alternate A, B, A, B, A, and the times run from 08:00 to 08:04 in steps of a
  // minute.
  for (int i = 0; i < 5; ++i) file += DoubleRecord(kChannelA + i % 2, kJan2024 + 8 * 3600 + i * 60, i);
  const std::string path = ValueFile(file);
  // Both ends of the window belong to it: 08:01, 08:02 and 08:03 are stored, 08:00 and 08:04
  // refused.
  database.useWindow = true;
  database.windowFrom = Iso("2024-01-01T08:01:00Z");
  database.windowTo = Iso("2024-01-01T08:03:00Z");
  EXPECT_TRUE(Decode(path));
  EXPECT_EQ(database.values.size(), 3u);
  EXPECT_EQ(reader.Counts().refused, 2u);
  // The device ID from the status file forms the high half of each channel ID. Each channel is
  // added once, however many records it has.
  EXPECT_THAT(database.addedChannels,
              ElementsAre(int64_t{0x51} << 32 | kChannelA, int64_t{0x51} << 32 | kChannelB));

  TestSupport::ScopedRecordingLog log;
  FakeImportDataBase stopping;
  // The third of the five values meets the stop. One refused value in total shows that the reader
  // neither retries it nor offers the last two.
  stopping.stopAfter = 2;
  EXPECT_TRUE(reader.OpenMemExport(path));
  EXPECT_FALSE(reader.DecodeMemExport(stopping));
  reader.CloseMemExport();
  EXPECT_EQ(stopping.values.size(), 2u);
  EXPECT_EQ(stopping.refusedValues, 1);
  EXPECT_EQ(log.CountContaining("stopped taking values"), 1u);
}

TEST_F(MemExportReader, NoOpenFileOrMissingFile) {
  // Decoding without an open file answers false.
  EXPECT_FALSE(reader.DecodeMemExport(database));
  EXPECT_FALSE(reader.OpenMemExport(group + "/missing.memexport"));
  EXPECT_FALSE(reader.StatusFileFailed()) << "the value file itself failed: its caller names it";
  // An open that fails must leave no device ID behind; 0 stands for none.
  EXPECT_EQ(source.ConvertDeviceId, 0u);
}

// The device id from the status file, else one made-up id per tree and run.
TEST_F(MemExportReader, DeviceIdFromTheStatusFile) {
  struct Case {
    const char* why;
    const char* status;  // null: no status file
    uint32_t id;         // 0: made up
  };
  // An ID is used only if it has exactly eight hexadecimal digits and is neither 00000000 nor
  // FFFFFFFF. SerialNo counts only where HighID is absent: HighID "1f" beside SerialNo "00000077"
  // gives a made-up ID, not 0x77. Nine digits are not shortened either, so "0000001F0" does not
  // become 0x1F.
  const Case cases[] = {
      {"no status file", nullptr, 0},
      {"no Hardware", "", 0},
      {"HighID", "HighID=\"0000ABCD\" SerialNo=\"00000077\"", 0xABCD},
      {"HighID 00000000 keeps the made-up id", "HighID=\"00000000\" SerialNo=\"00000077\"", 0},
      {"HighID of 7 digits", "HighID=\"000ABCD\" SerialNo=\"00000077\"", 0},
      {"HighID of 9 digits", "HighID=\"00000ABCD\"", 0},
      {"HighID of 2 digits", "HighID=\"1f\" SerialNo=\"00000077\"", 0},
      {"HighID of 9 digits that would read as 31 without its last", "HighID=\"0000001F0\" SerialNo=\"00000077\"", 0},
      {"HighID FFFFFFFF", "HighID=\"FFFFFFFF\" SerialNo=\"00000077\"", 0},
      {"HighID of 8 characters that are not hexadecimal", "HighID=\"0000zz1f\" SerialNo=\"00000077\"", 0},
      {"empty HighID", "HighID=\"\" SerialNo=\"00000077\"", 0},
      {"HighID of 8 digits in capitals", "HighID=\"0000001F\" SerialNo=\"00000077\"", 0x1F},
      {"SerialNo of 2 digits without HighID", "SerialNo=\"1f\"", 0},
      {"SerialNo without HighID", "SerialNo=\"00000077\"", 0x77},
  };
  int treeNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A made-up ID belongs to its tree, so each case needs a tree of its own; in a shared one the
    // announcement would come only for the first case.
    const std::string tree = dir.Root() + "/tree" + std::to_string(++treeNumber);
    if (c.status != nullptr) WriteStatus(tree, c.status);
    const std::string path = tree + "/mem/00000001/" + SpanName(At(8), At(10));
    WriteBytes(path, DoubleRecord(kChannelA, kJan2024, 1.0));
    TestSupport::ScopedRecordingLog log;
    ASSERT_TRUE(reader.OpenMemExport(path));
    const uint32_t first = source.ConvertDeviceId;
    EXPECT_NE(first, 0u);
    if (c.id != 0) {
      EXPECT_EQ(first, c.id);
    }
    reader.CloseMemExport();
    // Closing clears the ID, so the equal ID after the second open has to come from the tree again
    // and not from a leftover value.
    EXPECT_EQ(source.ConvertDeviceId, 0u);
    // Another file of the same tree gets the same id; a made-up one is announced once.
    ASSERT_TRUE(reader.OpenMemExport(path));
    EXPECT_EQ(source.ConvertDeviceId, first);
    reader.CloseMemExport();
    EXPECT_EQ(log.CountContaining("the made-up id"), c.id == 0 ? 1u : 0u);
  }
}

TEST_F(MemExportReader, DamagedStatusFileFailsTheOpen) {
  // The value file is good, so the open fails only because of this status file. The reader does
  // not fall back to a made-up ID, which it would use if the file were absent.
  WriteBytes(top + "/MemExport_Res.GetStatus.xml", "<Status><Hardware HighID=");
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(reader.OpenMemExport(ValueFile(DoubleRecord(kChannelA, kJan2024, 1.0))));
  EXPECT_TRUE(reader.StatusFileFailed());
  EXPECT_EQ(log.Count("The device status file '" + top + "/MemExport_Res.GetStatus.xml' cannot be used: it is not "
                      "well-formed XML (XML Parser Error: Missing '>', read children from Status)."),
            1u);
  // The failed open leaves nothing to decode, although the value file itself exists.
  EXPECT_FALSE(reader.DecodeMemExport(database));
}

TEST_F(MemExportReader, FixedNamesIgnoreCaseUnlessAmbiguous) {
  WriteStatus(top, "HighID=\"00000051\"");
  // The only status file now differs from the fixed name in case, and it is still found.
  std::filesystem::rename(top + "/MemExport_Res.GetStatus.xml", top + "/memexport_res.getstatus.XML");
  const std::string path = ValueFile(DoubleRecord(kChannelA, kJan2024, 1.0));
  ASSERT_TRUE(reader.OpenMemExport(path));
  EXPECT_EQ(source.ConvertDeviceId, 0x51u);
  reader.CloseMemExport();

  WriteStatus(top, "HighID=\"00000052\"");
  // A detour through another folder gives a second status file, which is then moved in under an
  // all-capitals name.
  WriteStatus(top + "/x", "");
  std::filesystem::rename(top + "/x/MemExport_Res.GetStatus.xml", top + "/MEMEXPORT_RES.GETSTATUS.XML");
  // With the exact name gone, two spellings remain and neither is the fixed name. The open fails
  // instead of picking one, since each could name a different device.
  std::filesystem::remove(top + "/MemExport_Res.GetStatus.xml");
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(reader.OpenMemExport(path));
  EXPECT_TRUE(reader.StatusFileFailed());
  EXPECT_EQ(log.CountContaining("Several entries match"), 1u);
}

// The version in force at the reference time: the newest one strictly before it, else the
// earliest; equal times by name order; files without a valid LastModified never.
TEST_F(MemExportReader, FindConfigFileCases) {
  struct Version {
    const char* suffix;
    const char* lastModified;
  };
  struct Case {
    const char* why;
    std::vector<Version> versions;
    const char* reference;  // null: an invalid time
    const char* chosen;     // suffix; "": none
  };
  // If no version is strictly before the reference, the earliest one wins: with versions at 10:00
  // and 11:00 and the reference at 10:00, that is the 10:00 one. The 1990 case gets its answer the
  // same way, because that version is not after the start of the first search. An invalid
  // reference leaves only this second rule.
  const Case cases[] = {
      {"09:00 and 11:00 at 10:00", {{"_a", "2024-01-01T09:00:00Z"}, {"_b", "2024-01-01T11:00:00Z"}},
       "2024-01-01T10:00:00Z", "_a"},
      {"exactly at the reference time is not before it",
       {{"_a", "2024-01-01T10:00:00Z"}, {"_b", "2024-01-01T11:00:00Z"}}, "2024-01-01T10:00:00Z", "_a"},
      {"all later: the earliest", {{"_a", "2024-01-01T12:00:00Z"}, {"_b", "2024-01-01T11:00:00Z"}},
       "2024-01-01T10:00:00Z", "_b"},
      {"equal times: the first by name", {{"_b", "2024-01-01T09:00:00Z"}, {"_a", "2024-01-01T09:00:00Z"}},
       "2024-01-01T10:00:00Z", "_a"},
      {"a time before 1990 does not read: skipped",
       {{"_a", "1985-01-01T00:00:00Z"}, {"_b", "2024-01-01T11:00:00Z"}}, "2024-01-01T10:00:00Z", "_b"},
      {"1990 itself is not after the first pass's start", {{"_a", "1990-01-01T00:00:00Z"}, {"_b", "2024-01-01T11:00:00Z"}},
       "2024-01-01T10:00:00Z", "_a"},
      {"no LastModified is never chosen", {{"_a", ""}, {"_b", "2024-01-01T11:00:00Z"}}, "2024-01-01T10:00:00Z",
       "_b"},
      {"an invalid reference: the earliest", {{"_a", "2024-01-01T09:00:00Z"}, {"_b", "2024-01-01T08:00:00Z"}},
       nullptr, "_b"},
      {"nothing usable", {{"_a", ""}}, "2024-01-01T10:00:00Z", ""},
  };
  int caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string folder = dir.Root() + "/versions" + std::to_string(++caseNumber);
    // Written in the listed order, so in the case of equal times _b exists before _a and the
    // choice of _a cannot come from the order of creation.
    for (const Version& version : c.versions) WriteVersion(folder, kChannelA, version.suffix, version.lastModified, "A");
    // This file matches the search pattern too. It must not stop the search, not even in the case
    // where nothing usable is left.
    WriteBytes(folder + "/0000000A_broken.xml", "<Config LastModified=");
    // Stays invalid where the case gives no reference.
    TPUTCTime reference;
    if (c.reference != nullptr) reference = Iso(c.reference);
    const std::string expected = *c.chosen == '\0' ? "" : folder + "/0000000A" + c.chosen + ".xml";
    TestSupport::ScopedRecordingLog log;
    EXPECT_EQ(reader.FindConfigFile(folder + "/0000000A*.xml", reference), expected);
    EXPECT_EQ(log.Count("The channel configuration '" + folder + "/0000000A_broken.xml' is not used: it is not "
                        "well-formed XML (XML Parser Error: Missing '>')."),
              1u)
        << "a version that does not load is named with the parser's message";
  }
}

// Every channel met gets the version in force at the reference time; a channel without one is
// named in lower-case digits and fails the answer, the others still get theirs.
TEST_F(MemExportReader, ChannelConfigurationsInForce) {
  WriteStatus(top, "HighID=\"00000051\"");
  // At 08:00 the 07:00 version is in force and the 09:00 one is still to come, so A gets "A old".
  WriteVersion(config, kChannelA, "_1", "2024-01-01T07:00:00Z", "A old");
  WriteVersion(config, kChannelA, "_2", "2024-01-01T09:00:00Z", "A new");
  WriteVersion(config, kChannelC, "_1", "2024-01-01T06:00:00Z", "C");
  // The records come in the order C, B, A, while the configurations are expected as A, C: they
  // follow the channel IDs, not the file.
  const std::string path = ValueFile(DoubleRecord(kChannelC, kJan2024 + 8 * 3600, 1.0) +
                                     DoubleRecord(kChannelB, kJan2024 + 8 * 3600, 1.0) +
                                     DoubleRecord(kChannelA, kJan2024 + 8 * 3600, 1.0));
  TestSupport::ScopedRecordingLog log;
  ASSERT_TRUE(reader.OpenMemExport(path));
  // Decoding has to come first, because it notes the channels that the next call looks up.
  ASSERT_TRUE(reader.DecodeMemExport(database));
  const TPUTCTime start = Iso("2024-01-01T08:00:00Z");
  EXPECT_FALSE(reader.AddMemExportChannelConfigs(database, path, start, ""));
  reader.CloseMemExport();
  EXPECT_EQ(log.Count("Find configuratio failed for channel: 0x0000000b"), 1u);
  ASSERT_EQ(database.configs.size(), 2u);
  EXPECT_EQ(database.configs[0].channelId, int64_t{0x51} << 32 | kChannelA);
  EXPECT_EQ(database.configs[0].name, "A old");
  // The configuration is stored at the reference time, not at the version's own LastModified of
  // 07:00.
  EXPECT_EQ(database.configs[0].time, start);
  EXPECT_EQ(database.configs[1].channelId, int64_t{0x51} << 32 | kChannelC);
  EXPECT_EQ(reader.Counts().configs, 2u);
}

// A template version is skipped by the channel search; a refused configuration fails the
// answer (an invalid reference time is refused by the database for every channel).
TEST_F(MemExportReader, TemplatesAndRefusedConfigurations) {
  // The last argument makes this version a template. It is the channel's only one, so the channel
  // ends up without a configuration.
  WriteVersion(config, kChannelA, "_1", "2024-01-01T07:00:00Z", "A template", true);
  const std::string path = ValueFile(DoubleRecord(kChannelA, kJan2024 + 8 * 3600, 1.0));
  ASSERT_TRUE(reader.OpenMemExport(path));
  ASSERT_TRUE(reader.DecodeMemExport(database));
  EXPECT_FALSE(reader.AddMemExportChannelConfigs(database, path, Iso("2024-01-01T08:00:00Z"), ""));
  EXPECT_TRUE(database.configs.empty());

  // Older than the template, so it is the earliest version that can be chosen when the reference
  // is invalid.
  WriteVersion(config, kChannelA, "_2", "2024-01-01T06:00:00Z", "A");
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(reader.AddMemExportChannelConfigs(database, path, TPUTCTime(), ""));
  // The fake database lists a configuration it was offered even when it refuses it, so the entry
  // shows that the search succeeded and only the storing failed.
  ASSERT_EQ(database.configs.size(), 1u);
  EXPECT_EQ(database.configs[0].name, "A");
  EXPECT_EQ(log.CountContaining("refused the configuration of channel 0x0000000A"), 1u);
  // The same open file and noted channels serve again without another decode. At 06:30 the 06:00
  // version is in force and the time is valid, so the answer is true.
  EXPECT_TRUE(reader.AddMemExportChannelConfigs(database, path, Iso("2024-01-01T06:30:00Z"), ""));
  reader.CloseMemExport();
}

}  // namespace
}  // namespace Morvane
