// The window's state without widgets: format handlers, destination name, Convert's rule, the
// mean-code mapping; the program configuration's versions and options; the memory tiers.
#include "Morvane/ConverterState.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Morvane/CommandLine.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/MemoryTier.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

// Positions 1 to 6 run downwards as 8 - position, 7 and 8 give 21 and 20, and a position outside 1
// to 8, such as 0 or 9, falls back to 5, the code of position 3.
TEST(ConverterState, MeanCodesOfThePositions) {
  const std::pair<int, int> rows[] = {{1, 7}, {2, 6}, {3, 5}, {4, 4}, {5, 3}, {6, 2}, {7, 21}, {8, 20}, {0, 5}, {9, 5}};
  for (const auto& [position, code] : rows) EXPECT_EQ(MeanCodeOfPosition(position), code) << position;
}

TEST(ConverterState, FormatHandlersSetModeAndName) {
  TPConverterState state;
  state.destinationEdit = "/o/x.HDS";
  // The extension is replaced whatever its case, here .HDS by .hdd. HDD also forces destination
  // type 1 and locks the choice; the later click on HDS unlocks it but leaves it at 1.
  state.FormatClick(DestinationFormat::Hdd);
  EXPECT_EQ(state.destinationEdit, "/o/x.hdd");
  EXPECT_EQ(state.destinationType, 1);
  EXPECT_FALSE(state.destinationTypeEnabled);
  EXPECT_EQ(state.PrecisionMinimum(), 3);
  state.FormatClick(DestinationFormat::Hds);
  EXPECT_EQ(state.destinationEdit, "/o/x.hds");
  EXPECT_TRUE(state.destinationTypeEnabled);
  EXPECT_EQ(state.destinationType, 1);
  EXPECT_EQ(state.PrecisionMinimum(), 1);
  state.commonDestinationFile = "/o/x.hds";
  // CSV goes back to type 0 and drops the common file, so a name entered for a database does not
  // carry over to the export.
  state.FormatClick(DestinationFormat::Csv);
  EXPECT_EQ(state.destinationType, 0);
  EXPECT_TRUE(state.commonDestinationFile.empty());
  EXPECT_TRUE(state.exportOptionsShown);
  state.FormatClick(DestinationFormat::Dwk);
  EXPECT_TRUE(state.dwkSelected);
  EXPECT_FALSE(state.exportOptionsShown);
  const TPConversionOptions options = state.Options(true);
  EXPECT_TRUE(options.toDwk && options.autoRun);
  EXPECT_FALSE(options.toHds || options.toCsv);
}

// Type 0 needs only a source, type 1 also a common destination file, and a source marked unusable
// turns Convert off even when both are there.
TEST(ConverterState, ConvertNeedsSourcesAndADestination) {
  TPConverterState state;
  EXPECT_FALSE(state.ConvertEnabled());
  state.sources = {"/a.dwk"};
  EXPECT_TRUE(state.ConvertEnabled());
  state.DestinationTypeClick(1);
  EXPECT_FALSE(state.ConvertEnabled());
  state.commonDestinationFile = "/o/all.hds";
  EXPECT_TRUE(state.ConvertEnabled());
  state.sourceNotUsable = true;
  EXPECT_FALSE(state.ConvertEnabled());
}

TEST(ConverterState, LeavingTheDestinationEdit) {
  RegisterMorvaneMessages();
  TestSupport::ScopedRecordingLog log;
  TestSupport::TempDir dir;
  TPConverterState state;
  // The typed extension is not kept: out.txt becomes out.hds in a state where no format has been
  // clicked yet.
  state.DestinationNameExit(dir.Path("out.txt"), true);
  EXPECT_EQ(state.commonDestinationFile, dir.Path("out.hds"));
  // A missing folder cuts the edit down to the file name, clears the common file that the first
  // call had set, and logs the path as typed, before its extension was changed.
  state.DestinationNameExit("/missing/folder/out.txt", false);
  EXPECT_EQ(state.destinationEdit, "out.hds");
  EXPECT_TRUE(state.commonDestinationFile.empty());
  const auto entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Path of destination '/missing/folder/out.txt' doesn't exists.");
  EXPECT_NE(entries[0].flags & LOG_FLAG_MSGBOX, 0u);
}

// One choice in the open dialog, from a state with `before` checked.
struct ChooseCase {
  const char* why;
  DestinationFormat before;
  std::vector<std::string> files;
  // Expected:
  DestinationFormat format;
  size_t sources;
  // None in the rows that keep no source or more than one.
  TPSourceRangeKind range;
  // Compared only in rows that keep a source, so the empty text in the others says nothing about
  // the edit.
  const char* sourceEdit;
  // With 1, Convert also needs a common file, which is why the rows for one ring description and
  // for the export folder end with Convert off.
  int destinationType;
  bool destinationTypeEnabled;
  bool databaseFormats;  // HDS and HDD enabled; DWK and the exports the opposite
  bool panels[3];        // DWK options, HDB options, export options shown
  bool pickersShown;
  bool severalShown;
  bool convert;  // Convert enabled with the source edit's text as the only destination
};

// The extension, or the name of an export's configuration file, decides the kind of a source. A
// .hds source can only be exported, so HDS gives way to CSV; the other kinds go into a database,
// so CSV gives way to HDS. A legacy file with a memory export leaves nothing, and so do two ring
// descriptions, while several legacy files stay together.
const ChooseCase kChooseCases[] = {
    {"a database while HDS is checked switches to CSV", DestinationFormat::Hds, {"/m/a.hds"}, DestinationFormat::Csv,
     1, TPSourceRangeKind::Hds, "/m/a.hds", 0, false, false, {false, false, true}, true, false, true},
    {"a legacy file while CSV is checked switches to HDS", DestinationFormat::Csv, {"/m/a.DWK"}, DestinationFormat::Hds,
     1, TPSourceRangeKind::Dwk, "/m/a.DWK", 0, true, true, {true, true, false}, true, false, true},
    {"HDD stays for a legacy file and keeps its common target", DestinationFormat::Hdd, {"/m/a.dwk"},
     DestinationFormat::Hdd, 1, TPSourceRangeKind::Dwk, "/m/a.dwk", 0, true, true, {true, true, false}, true, false,
     true},
    {"a legacy file and a memory export: nothing left, no message", DestinationFormat::Hds, {"/m/a.dwk", "/m/b.memexport"},
     DestinationFormat::Hds, 0, TPSourceRangeKind::None, "", 0, true, true, {true, true, false}, false, false, false},
    {"two ring descriptions: nothing left, the panels as they were", DestinationFormat::Hds,
     {"/r/a.ExternalDataStorage-xml", "/r/b.ExternalDataStorage-xml"}, DestinationFormat::Hds, 0,
     TPSourceRangeKind::None, "", 1, false, true, {true, true, false}, false, false, false},
    {"three legacy files: the several-files text, pickers hidden", DestinationFormat::Hds,
     {"/m/a.dwk", "/m/b.dwk", "/m/c.dwk"}, DestinationFormat::Hds, 3, TPSourceRangeKind::None,
     "Mehrere Dateien ausgewählt", 0, true, true, {true, true, false}, false, true, true},
    {"one ring description: common target, its range read", DestinationFormat::Csv, {"/r/a.ExternalDataStorage-xml"},
     DestinationFormat::Hds, 1, TPSourceRangeKind::RingData, "/r/a.ExternalDataStorage-xml", 1, false, true,
     {false, true, false}, true, false, false},
    {"an export folder by its configuration file", DestinationFormat::Hds, {"/e/MEMEXPORTCONFIG.xml"},
     DestinationFormat::Hds, 1, TPSourceRangeKind::MemExportConfig, "/e/MEMEXPORTCONFIG.xml", 1, false, true,
     {false, true, false}, true, false, false},
    {"one memory-export file", DestinationFormat::Hds, {"/e/x.memexport"}, DestinationFormat::Hds, 1,
     TPSourceRangeKind::MemExportFile, "/e/x.memexport", 0, true, true, {false, true, false}, true, false, true},
    {"a file without extension takes the next one's", DestinationFormat::Hds, {"/m/README", "/m/b.dwk"},
     DestinationFormat::Hds, 2, TPSourceRangeKind::None, "Mehrere Dateien ausgewählt", 0, true, true,
     {true, true, false}, false, true, true},
};

TEST(ConverterState, ChoosingSources) {
  RegisterMorvaneMessages();
  // The table holds the several-files text in German. The translator is global, so English is set
  // again at the end.
  GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
  TestSupport::ScopedRecordingLog log;
  for (const auto& c : kChooseCases) {
    SCOPED_TRACE(c.why);
    TPConverterState state;
    state.FormatClick(c.before);
    if (c.before == DestinationFormat::Hdd) state.DestinationNameExit("/tmp/all.hdd", true);
    EXPECT_EQ(state.ChooseSources(c.files), c.range);
    EXPECT_EQ(state.format, c.format);
    EXPECT_EQ(state.sources.size(), c.sources);
    EXPECT_EQ(state.sourceNotUsable, c.sources == 0);
    if (c.sources) {
      EXPECT_EQ(state.sourceEdit, c.sourceEdit);
    }
    EXPECT_EQ(state.destinationType, c.destinationType);
    EXPECT_EQ(state.destinationTypeEnabled, c.destinationTypeEnabled);
    EXPECT_EQ(state.databaseFormatsEnabled, c.databaseFormats);
    // Exports and TDM are enabled exactly when the database formats are not, so one column of the
    // table covers all three.
    EXPECT_EQ(state.exportFormatsEnabled, !c.databaseFormats);
    EXPECT_EQ(state.tdmEnabled, !c.databaseFormats);
    EXPECT_EQ(state.dwkOptionsShown, c.panels[0]);
    EXPECT_EQ(state.hdbOptionsShown, c.panels[1]);
    EXPECT_EQ(state.exportOptionsShown, c.panels[2]);
    EXPECT_EQ(state.pickersShown, c.pickersShown);
    EXPECT_EQ(state.severalSourcesShown, c.severalShown);
    EXPECT_EQ(state.ConvertEnabled(), c.convert);
  }
  EXPECT_TRUE(log.Take().empty()) << "choosing alone logs nothing";
  GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
}

// An empty list stands for a cancelled dialog and must be told apart from a choice that leaves no
// source: it returns None too, but the earlier source, the CSV format it led to and Convert all
// stay.
TEST(ConverterState, ACancelledDialogChangesNothing) {
  TPConverterState state;
  state.ChooseSources({"/m/a.hds"});
  EXPECT_EQ(state.ChooseSources({}), TPSourceRangeKind::None);
  EXPECT_EQ(state.sources, (std::vector<std::string>{"/m/a.hds"}));
  EXPECT_EQ(state.format, DestinationFormat::Csv);
  EXPECT_TRUE(state.ConvertEnabled());
}

// The choice itself succeeds; only the later report of a failed range marks the source unusable,
// hides the pickers and turns Convert off.
TEST(ConverterState, AnUnreadableRangeMakesTheSourceUnusable) {
  RegisterMorvaneMessages();
  TestSupport::ScopedRecordingLog log;
  for (const bool quiet : {false, true}) {
    TPConverterState state;
    ASSERT_EQ(state.ChooseSources({"/m/broken.hds"}), TPSourceRangeKind::Hds);
    state.SourceRangeFailed(quiet);
    EXPECT_TRUE(state.sourceNotUsable);
    EXPECT_FALSE(state.pickersShown);
    EXPECT_FALSE(state.ConvertEnabled());
    const auto entries = log.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "Could not open file /m/broken.hds. File may be in used or corrupted.");
    EXPECT_EQ(entries[0].priority, LOG_ERROR);
    // Quiet drops only the message box flag; the line is logged as an Error either way.
    EXPECT_EQ(entries[0].flags & LOG_FLAG_MSGBOX, quiet ? 0u : LOG_FLAG_MSGBOX);
  }
}

// The rows follow a text comparison with "1.0", not a numeric one: "1.00" is longer, and "10" has
// '0' where "1.0" has '.', so both are refused, while "1" and the empty text sort before it and
// are accepted.
TEST(ProgramConfig, VersionTable) {
  const std::pair<const char*, bool> rows[] = {{"1.0", true},  {"0.9", true},  {"1", true},  {"", true},
                                               {"1.00", false}, {"1.1", false}, {"9.9", false}, {"10", false}};
  for (const auto& [version, accepted] : rows) EXPECT_EQ(VersionAccepted(version), accepted) << version;
}

TEST(ProgramConfig, VersionsDecideTheChannelListLoad) {
  struct Row {
    const char* header;     // MinVersionRequired of Header/Version, null: missing
    const char* converter;  // of Converter, null: missing
    bool loaded;
  };
  // The list loads only when both versions are present and accepted. An empty version counts as
  // present, as in the second row; a missing one, null here, is refused.
  const Row rows[] = {{"1.0", "1.0", true}, {"0.9", "", true},   {"1.1", "1.0", false},
                      {"1.0", "10", false}, {nullptr, "1.0", false}, {"1.0", nullptr, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.header ? row.header : "-") + "/" + (row.converter ? row.converter : "-"));
    TestSupport::TempDir dir;
    std::string text = "<Config><Header>";
    if (row.header) text += std::string("<Version><MinVersionRequired>") + row.header + "</MinVersionRequired></Version>";
    text += "</Header><Converter>";
    if (row.converter) text += std::string("<MinVersionRequired>") + row.converter + "</MinVersionRequired>";
    text += "<Options><MeanValuePrecision>6</MeanValuePrecision><SameDestFile>true</SameDestFile>"
            "<DestFileName>/o/d.hds</DestFileName></Options>"
            "<Channels><Channel><Key>k1</Key></Channel></Channels></Converter></Config>";
    std::ofstream(dir.Path("m.xml")) << text;
    int loads = 0;
    TPConverterTable table;
    table.loadChannelList = [&](Common::TPXMLNode* channels) { loads += channels != nullptr; };
    TPConverterState state;
    TPProgramConfig config;
    config.Load(dir.Path("m.xml"), TPCommandLine{}, false, state, table);
    EXPECT_EQ(loads, row.loaded ? 1 : 0);
    // Without sources on the command line the options are read.
    EXPECT_EQ(state.meanValuePrecision, 6);
    EXPECT_EQ(state.destinationType, 1);
    EXPECT_EQ(state.commonDestinationFile, "/o/d.hds");
    TPConverterState fresh;
    TPProgramConfig withSources;
    withSources.Load(dir.Path("m.xml"), TPCommandLine{}, true, fresh, table);
    // The flag for sources on the command line keeps the file's options out: the precision ends at
    // 3, not at the 6 of the file.
    EXPECT_EQ(fresh.meanValuePrecision, 3);
    // Saved: both sections "1.0", whatever was refused; the list stays without its row.
    ASSERT_TRUE(config.Save(state, true, table));
    Common::SPXMLConfigSettings settings;
    settings.fileName = dir.Path("m.xml");
    settings.readOnly = true;
    Common::TPXMLConfig saved(settings);
    for (const char* section : {"Header/Version", "Converter"}) {
      Common::TPXMLNode* node = saved.GetNode(nullptr, section, false);
      ASSERT_NE(node, nullptr) << section;
      EXPECT_EQ(node->GetValueString("ConfigVersion", "", false), "1.0") << section;
      EXPECT_EQ(node->GetValueString("MinVersionRequired", "", false), "1.0") << section;
    }
    // The table has no function for saving the channel list, so Save must leave the list already
    // in the file alone, and k1 is still there.
    Common::TPXMLNode* channel = saved.GetNode(nullptr, "Converter/Channels/Channel", false);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetValueString("Key", "", false), "k1");
  }
}

// The upper bounds are inclusive: exactly 2 GiB is tier 1 and exactly 4 GiB tier 2, and one byte
// more moves up. With the debugger flag even 1 GiB takes tier 3.
TEST(MemoryTier, TiersByMemoryAndDebugger) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  EXPECT_EQ(SelectMemoryTier(2 * GiB, false), 1);
  EXPECT_EQ(SelectMemoryTier(2 * GiB + 1, false), 2);
  EXPECT_EQ(SelectMemoryTier(4 * GiB, false), 2);
  EXPECT_EQ(SelectMemoryTier(4 * GiB + 1, false), 3);
  EXPECT_EQ(SelectMemoryTier(GiB, true), 3);
  // The engine's start values come back after the test.
  const uint32_t cache = HDB::HDBCacheSize, frame = HDB::HDBValueFrameSize, minimum = HDB::HDBMinFrameValues,
                 block = HDB::HDBMinBlockFrameValues;
  const int32_t async = HDB::HDBMaxAsyncCommands;
  uint32_t means[kTierMeanCodes[0] + 3];
  for (size_t code = 0; code < std::size(means); ++code) means[code] = HDB::HDBMeanFrameValues[code];
  const uint32_t caches[] = {0x10000000, 0x20000000, 0x40000000};
  const uint32_t code5[] = {90, 180, 360};
  const uint32_t code19[] = {400, 800, 1600};
  for (int tier = 1; tier <= 3; ++tier) {
    ApplyMemoryTier(tier);
    EXPECT_EQ(HDB::HDBCacheSize.load(), caches[tier - 1]);
    // Each tier doubles the one before: the frame size goes 0x10000, 0x20000, 0x40000.
    EXPECT_EQ(HDB::HDBValueFrameSize.load(), 0x10000u << (tier - 1));
    EXPECT_EQ(HDB::HDBMinFrameValues.load(), 64u << (tier - 1));
    EXPECT_EQ(HDB::HDBMinBlockFrameValues.load(), 8u << (tier - 1));
    EXPECT_EQ(HDB::HDBMeanFrameValues[5].load(), code5[tier - 1]);
    EXPECT_EQ(HDB::HDBMeanFrameValues[19].load(), code19[tier - 1]);
    EXPECT_EQ(HDB::HDBMeanFrameValues[8].load(), 96u);
    EXPECT_EQ(HDB::HDBMaxAsyncCommands.load(), 64);
  }
  // The checks above are EXPECT and not ASSERT, so a failed one still gets here and the globals
  // are put back.
  HDB::HDBCacheSize = cache;
  HDB::HDBValueFrameSize = frame;
  HDB::HDBMinFrameValues = minimum;
  HDB::HDBMinBlockFrameValues = block;
  HDB::HDBMaxAsyncCommands = async;
  for (size_t code = 0; code < std::size(means); ++code) HDB::HDBMeanFrameValues[code] = means[code];
}

// The text "max" sets no limit, and a missing file counts the same, so both give the same memory.
// A number below it wins, here 1048576 bytes, which is 1 MiB.
TEST(MemoryTier, CgroupLimitCapsThePhysicalMemory) {
  TestSupport::TempDir dir;
  std::ofstream(dir.Path("max")) << "max\n";
  const uint64_t physical = PhysicalMemory(dir.Path("max"));
  EXPECT_GT(physical, 0u);
  EXPECT_EQ(PhysicalMemory(dir.Path("missing")), physical);
  std::ofstream(dir.Path("limit")) << "1048576\n";
  EXPECT_EQ(PhysicalMemory(dir.Path("limit")), 1048576u);
}

// The result is the smaller of the memory and what the limit leaves after the mapped part: 2 GiB
// less 0.25 is 1.75, below 24, and that selects tier 1 at the end where 24 GiB alone would give
// tier 3. In the second case 8 - 1 = 7 GiB exceeds the memory of 1, which stays.
TEST(MemoryTier, AddressSpaceLimitCapsThePhysicalMemory) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    // The counts are unsigned, so more mapped than the limit has to give 0 rather than wrap round
    // to a huge value. A memory of 0 means unknown and is not taken as the smaller one: 2 - 1
    // leaves 1 GiB.
    uint64_t memory, limit, mapped, expected;
    const char* why;
  } cases[] = {
      {24 * kGiB, 2 * kGiB, kGiB / 4, 2 * kGiB - kGiB / 4, "the limit less what is mapped"},
      {kGiB, 8 * kGiB, kGiB, kGiB, "a limit above the memory changes nothing"},
      {24 * kGiB, kGiB, 2 * kGiB, 0, "more mapped than the limit"},
      {0, 2 * kGiB, kGiB, kGiB, "memory not known: what the limit leaves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(WithinAddressSpace(c.memory, c.limit, c.mapped), c.expected);
  }
  // Under a limit of 2 GiB the engine takes the tuning of up to 2 GiB.
  EXPECT_EQ(SelectMemoryTier(WithinAddressSpace(24 * kGiB, 2 * kGiB, kGiB / 4), false), 1);
}

}  // namespace
}  // namespace Morvane
