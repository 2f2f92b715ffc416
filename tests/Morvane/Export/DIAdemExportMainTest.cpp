// The TDM export's file: its layout read back by the independent reader, and every failing
// call logged once with its code.
#include "Morvane/Export/DIAdemExportMain.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <filesystem>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/MorvaneMessages.h"
#include "RecordingTdmLibrary.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using RecordingTdm::Recorded;

// Rows of the given sample types named c<type>, with range -1..1.
void AddRows(TPDIAdemContext& context, std::initializer_list<uint8_t> types) {
  // The type number doubles as channel ID and name suffix, so {1, 4} gives rows c1 and c4, while a
  // repeated type such as {4, 4, 4} gives rows that share one ID and one name.
  for (const uint8_t type : types) {
    SPDIAdemChannelInfo row;
    row.ChannelId = type;
    row.SampleType = type;
    row.Name = "c" + std::to_string(type);
    row.Unit = "u";
    // The markup characters check that a comment survives the trip through the written file: the
    // equidistant layout test compares it unchanged after reading.
    row.Comment = "note <&>";
    row.RangeMin = -1;
    row.RangeMax = 1;
    context.Rows.push_back(std::move(row));
  }
  context.BuildIndex();
}

// Exactly one of the two mode flags is set. The interval is 60 s in nanoseconds, the grid that the
// "1 Minute" in the waveform tests stands for.
SPDIAdemConfig Mode(bool block) {
  SPDIAdemConfig config;
  config.BlockMode = block;
  config.Equidistant = !block;
  config.Interval = 60'000'000'000;
  return config;
}

// A failing reader is a non-fatal failure that shows its output; parsing still goes on, so further
// failures may follow from the same cause.
MiniJson::Value ReadPair(const std::string& tdm) {
  const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm, "--exact"});
  EXPECT_EQ(read.exitCode, 0) << read.output;
  return MiniJson::Parser(read.output).Parse();
}

// Keeps the order of the list, so comparing the result checks the order of groups or attributes as
// well as their presence.
std::vector<std::string> Names(const MiniJson::Value& list) {
  std::vector<std::string> names;
  for (const MiniJson::Value& item : list.items) names.push_back(item["name"].text);
  return names;
}

// The translator is global and some tests switch it to German. TearDown puts language 1 back even
// when a test stops at a failed ASSERT, so that later tests find the English texts they compare
// with.
class DIAdemExportMain : public ::testing::Test {
 protected:
  void SetUp() override { RegisterMorvaneMessages(); }
  void TearDown() override { GlobalTranslator().SetLanguage(1); }

  // Taking the entries empties the recorder, which the looping tests rely on: each case expects
  // just its own lines. Entries of other priorities are dropped as well, so a second call for
  // another priority would not find them.
  std::vector<TestSupport::LogEntry> Lines(int priority) const {
    std::vector<TestSupport::LogEntry> lines;
    for (const TestSupport::LogEntry& entry : log_.Take()) {
      if (entry.priority == priority) lines.push_back(entry);
    }
    return lines;
  }

  // Must stay declared before the path below it, whose initializer calls dir_.Path; members are
  // initialized in declaration order.
  TestSupport::TempDir dir_;
  std::string tdm_ = dir_.Path("out.tdm");
  // Mutable because the const Lines() has to take the entries out of it.
  mutable TestSupport::ScopedRecordingLog log_;
};

// The file is opened and closed with no rows appended in between, so what is read back is the
// layout alone, with a sample count of 0 in each channel.
TEST_F(DIAdemExportMain, EquidistantLayoutAsTheTablesHaveIt) {
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  TPDIAdemContext context(library, Mode(false));
  AddRows(context, {1, 2, 3, 4, 7, 16});
  DDCFileHandle file;
  ASSERT_TRUE(OpenDIAdemFile(library, tdm_, context, {1, "Minute", false}, file));
  ASSERT_TRUE(CloseDIAdemFile(library, tdm_, file, true));
  const MiniJson::Value pair = ReadPair(tdm_);
  EXPECT_EQ(pair["root"]["name"].text, "Keldrun TDM-Export");
  ASSERT_EQ(pair["groups"].items.size(), 1u);
  const MiniJson::Value& group = pair["groups"][0];
  EXPECT_EQ(group["name"].text, "Group");
  EXPECT_EQ(group["properties"][1]["value"].text, "Data for an equidistant export");
  const MiniJson::Value& channels = group["channels"];
  ASSERT_EQ(channels.items.size(), 6u);
  // Expected by position for sample types 1, 2, 3, 4, 7 and 16: types 1 and 2 share DT_LONG, types
  // 7 and 16 share DT_STRING.
  const char* types[] = {"DT_LONG", "DT_LONG", "DT_FLOAT", "DT_DOUBLE", "DT_STRING", "DT_STRING"};
  // AddRows gives each row a range, yet only types 2, 3 and 4 carry it into the file. Type 1 has
  // none although it is stored as DT_LONG like type 2.
  const bool ranged[] = {false, true, true, true, false, false};
  const std::vector<std::string> waveform{"wf_xname", "wf_xunit_string", "wf_increment",
                                          "wf_start_offset", "wf_time_pref", "wf_samples"};
  for (size_t c = 0; c < 6; ++c) {
    SCOPED_TRACE(c);
    const MiniJson::Value& channel = channels[c];
    EXPECT_EQ(channel["datatype"].text, types[c]);
    const std::vector<std::string> properties = Names(channel["properties"]);
    // The bool compares as 0 or 1, so a property written twice fails here just as a missing one
    // does.
    EXPECT_EQ(std::count(properties.begin(), properties.end(), "minimum"), ranged[c]);
    EXPECT_EQ(std::count(properties.begin(), properties.end(), "maximum"), ranged[c]);
    EXPECT_EQ(Names(channel["attributes"]), waveform);
    EXPECT_EQ(channel["attributes"][0]["value"].text, "Zeit");
    EXPECT_EQ(channel["attributes"][1]["value"].text, "Minute");
    EXPECT_EQ(channel["attributes"][2]["value"].text, "1");
    EXPECT_EQ(channel["attributes"][4]["value"].text, "absolute");
    EXPECT_EQ(channel["attributes"][5]["int"].Int(), 0);
  }
  EXPECT_EQ(channels[0]["properties"][1]["value"].text, "note <&>");
}

TEST_F(DIAdemExportMain, BlockLayoutHasAGroupAndATimeChannelPerRow) {
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  TPDIAdemContext context(library, Mode(true));
  AddRows(context, {1, 4});
  DDCFileHandle file;
  ASSERT_TRUE(OpenDIAdemFile(library, tdm_, context, {}, file));
  ASSERT_TRUE(CloseDIAdemFile(library, tdm_, file, true));
  const MiniJson::Value pair = ReadPair(tdm_);
  EXPECT_EQ(Names(pair["groups"]), (std::vector<std::string>{"Group for channel c1", "Group for channel c4"}));
  for (size_t g = 0; g < 2; ++g) {
    const MiniJson::Value& channels = pair["groups"][g]["channels"];
    ASSERT_EQ(channels.items.size(), 2u);
    // The order within a group matters: the value channel comes first and its time channel second,
    // for example c1 and then c1_Timestamp.
    EXPECT_EQ(channels[1]["name"].text, channels[0]["name"].text + "_Timestamp");
    EXPECT_EQ(channels[1]["datatype"].text, "DT_DATE");
    EXPECT_TRUE(channels[0]["attributes"].items.empty());
  }
}

TEST_F(DIAdemExportMain, EachFailingLayoutCallIsLoggedWithItsCodeAndClosesTheFile) {
  struct Case {
    const char* call;
    // Whether CloseFile is expected. When CreateFile itself fails there is no open file to close;
    // after any later failure the file is open and must be closed exactly once.
    bool closed;
  };
  for (const Case& c : {Case{"CreateFile", false}, Case{"AddChannelGroup", true}, Case{"AddChannel", true},
                        Case{"Set", true}, Case{"Create", true}}) {
    SCOPED_TRACE(c.call);
    TTdmLibrary library(RecordingTdm::Functions());
    TPDIAdemContext context(library, Mode(false));
    // Type 4 is one of the types with a range, so its layout makes Set calls for minimum and
    // maximum; the "Set" case needs one to fail.
    AddRows(context, {4});
    // The recorded state is shared by all cases and outlives the library object. It is cleared
    // before the failure is armed, since clearing it afterwards would disarm it again.
    Recorded() = {};
    Recorded().failName = c.call;
    Recorded().failNth = 1;
    DDCFileHandle file;
    EXPECT_FALSE(OpenDIAdemFile(library, tdm_, context, {1, "Minute", false}, file));
    const auto errors = Lines(LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "File '" + tdm_ + "' cannot be opened. TDM-Error -6210");
    EXPECT_EQ(Recorded().Named("CloseFile").size(), c.closed ? 1u : 0u);
  }
}

// Block mode's layout also ends at the first failing call: the rows after a channel the library
// refused are not laid out, and the export does not go on with a row that has no channel.
TEST_F(DIAdemExportMain, BlockLayoutEndsAtTheFirstFailingChannel) {
  TTdmLibrary library(RecordingTdm::Functions());
  TPDIAdemContext context(library, Mode(true));
  // Three rows make a layout that carries on visible: it would record more than the one group and
  // one channel call expected below.
  AddRows(context, {4, 4, 4});
  Recorded() = {};
  Recorded().failName = "AddChannel";
  Recorded().failNth = 1;
  DDCFileHandle file;
  EXPECT_FALSE(OpenDIAdemFile(library, tdm_, context, {}, file));
  EXPECT_EQ(Recorded().Named("AddChannelGroup").size(), 1u);
  EXPECT_EQ(Recorded().Named("AddChannel").size(), 1u);
  EXPECT_TRUE(Recorded().Named("Set").empty());
  EXPECT_EQ(Recorded().Named("CloseFile").size(), 1u);
  const auto errors = Lines(LOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "File '" + tdm_ + "' cannot be opened. TDM-Error -6210");
}

TEST_F(DIAdemExportMain, AMissingLibraryIsNamedInTheCurrentLanguage) {
  TTdmLibrary library(dir_.Path("missing/libtdmwriter.so"));
  TPDIAdemContext context(library, Mode(false));
  AddRows(context, {4});
  DDCFileHandle file;
  EXPECT_FALSE(OpenDIAdemFile(library, tdm_, context, {}, file));
  // The same failure is logged again after the switch, which shows that the text is chosen when
  // the line is logged. The loader's reason stays as it is in both languages.
  GlobalTranslator().SetLanguage(2);
  EXPECT_FALSE(OpenDIAdemFile(library, tdm_, context, {}, file));
  const auto errors = Lines(LOG_ERROR);
  ASSERT_EQ(errors.size(), 2u);
  // The loader's reason names the library and why it did not load.
  const std::string cause = " (" + dir_.Path("missing/libtdmwriter.so") +
                            ": cannot open shared object file: No such file or directory)";
  EXPECT_EQ(errors[0].text, "File '" + tdm_ + "' cannot be opened. TDM-Error -6204" + cause);
  EXPECT_EQ(errors[1].text, "Datei '" + tdm_ + "' kann nicht geöffnet werden. TDM-Fehler -6204" + cause);
  // Both failed opens must leave the folder empty, with no output file and no working file.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Root()));
}

TEST_F(DIAdemExportMain, AFailingSaveOrCloseIsAWriteError) {
  for (const char* call : {"SaveFile", "CloseFile"}) {
    SCOPED_TRACE(call);
    TTdmLibrary library(RecordingTdm::Functions());
    Recorded() = {};
    Recorded().failName = call;
    Recorded().failNth = 1;
    // No file was opened here; a made-up handle is enough because the recording functions take the
    // calls.
    EXPECT_FALSE(CloseDIAdemFile(library, tdm_, RecordingTdm::NewHandle<DDCFileHandle>(), true));
    EXPECT_EQ(Recorded().Named("CloseFile").size(), 1u);  // closed even after a failed save
    const auto errors = Lines(LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "File '" + tdm_ + "' cannot be written. TDM-Error -6210");
  }
  TTdmLibrary library(RecordingTdm::Functions());
  Recorded() = {};
  // With the last argument false the file is closed without a SaveFile call, and that counts as
  // success.
  EXPECT_TRUE(CloseDIAdemFile(library, tdm_, RecordingTdm::NewHandle<DDCFileHandle>(), false));
  EXPECT_TRUE(Recorded().Named("SaveFile").empty());
}

// The system's reason the library leaves in errno follows the code; the close that comes after a
// failed save does not take it away.
TEST_F(DIAdemExportMain, TheLibrarysReasonFollowsTheCode) {
  {
    TTdmLibrary library(RecordingTdm::Functions());
    Recorded() = {};
    Recorded().failName = "SaveFile";
    Recorded().failNth = 1;
    // With an errno set, the system's text follows the code in parentheses; the earlier cases set
    // none and expect the line to end at the code.
    Recorded().failErrno = ENOSPC;
    EXPECT_FALSE(CloseDIAdemFile(library, tdm_, RecordingTdm::NewHandle<DDCFileHandle>(), true));
    const auto errors = Lines(LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, "File '" + tdm_ + "' cannot be written. TDM-Error -6210 (No space left on device)");
  }
  {
    TTdmLibrary library(RecordingTdm::Functions());
    TPDIAdemContext context(library, Mode(false));
    AddRows(context, {4});
    Recorded() = {};
    Recorded().failName = "CreateFile";
    Recorded().failNth = 1;
    Recorded().failErrno = EROFS;
    DDCFileHandle file;
    // German is on only around the call. The sentence is translated, while the system's reason in
    // parentheses stays in English.
    GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
    EXPECT_FALSE(OpenDIAdemFile(library, tdm_, context, {1, "Minute", false}, file));
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    const auto errors = Lines(LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text,
              "Datei '" + tdm_ + "' kann nicht geöffnet werden. TDM-Fehler -6210 (Read-only file system)");
  }
}

// A derived pair is a Warning that names what the node stated; a node that stated neither key
// (the default settings among them) gets its derived pair silently.
TEST_F(DIAdemExportMain, ADerivedWaveformIntervalWarnsOnlyWhenTheNodeStatedThePair) {
  struct Case {
    const char* why;
    bool stated;
    int language;
    const char* says;  // empty: no Warning
  };
  const Case cases[] = {
      {"a pair not fitting", true, 1,
       "The TDM settings state 1 'Sekunden' for a grid of 60000000000 ns: the file states 1 Minute instead."},
      {"a pair not fitting, German", true, 2,
       "Die TDM-Einstellungen nennen 1 'Sekunden' für ein Raster von 60000000000 ns: die Datei nennt stattdessen 1 "
       "Minute."},
      {"no pair", false, 1, ""},
      {"no pair, German", false, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    GlobalTranslator().SetLanguage(c.language);
    SPDIAdemConfig config = Mode(false);
    // 1 'Sekunden' is 1 s and does not fit the 60 s grid of Mode(), so the pair is replaced by 1
    // Minute in all four cases; only the Warning depends on IntervalStated.
    config.IntervalValue = 1;
    config.IntervalUnit = "Sekunden";
    config.IntervalStated = c.stated;
    const SPWaveformInterval written = ExportWaveformInterval(config);
    EXPECT_TRUE(written.derived);
    EXPECT_EQ(written.unit, "Minute");
    std::vector<std::string> says;
    for (const TestSupport::LogEntry& line : Lines(LOG_WARNING)) says.push_back(line.text);
    // An empty text stands for no Warning at all, so the comparison is then with an empty list and
    // not with a list holding one empty line.
    EXPECT_EQ(says, *c.says ? std::vector<std::string>{c.says} : std::vector<std::string>{});
  }
  // The last case leaves the translator in German.
  GlobalTranslator().SetLanguage(1);
  SPDIAdemConfig config = Mode(false);
  // 60 'Sekunden' is 60 x 1,000,000,000 ns, exactly the grid's 60,000,000,000 ns, so the pair is
  // kept as given and nothing is logged.
  config.IntervalValue = 60;
  config.IntervalUnit = "Sekunden";
  EXPECT_FALSE(ExportWaveformInterval(config).derived);
  EXPECT_TRUE(Lines(LOG_WARNING).empty());
}

}  // namespace
}  // namespace Morvane
