// The export settings read from the Converter/ASCII node.
#include "Morvane/Export/AsciiExportSettings.h"

#include <gtest/gtest.h>

#include "Common/Xml/TPXMLConfig.h"
#include "Morvane/Export/ExportTestSupport.h"

using namespace Morvane;
using namespace ExportTest;

namespace {

// These tests check how ReadAsciiConfig turns stored settings into an SPAsciiConfig: the defaults,
// the values that CSV forces, the fallbacks for unusable input and the choice of the file type.
// The first test calls the reader on an empty node, to see what it adds to the document; the
// others go through TextSettings, CsvSettings or ReadSettings, which take a map with keys such as
// "Format/Timezone". Where the regional formats matter, a ScopedFormats object is created before
// the settings are read and must stay alive during the reading.
TEST(AsciiExportSettings, EmptyNodeForPlainTextTakesTheDefaultsAndGetsThreeEmptyChildren) {
  // No setting names a decimal separator, so it comes from the formats in force; the German ones
  // give the "," checked below.
  ScopedFormats formats(GermanFormats());
  Common::TPXMLConfig document({});
  Common::TPXMLNode* node = document.GetNode(nullptr, "Converter/ASCII", true);
  SPAsciiConfig config;
  ASSERT_TRUE(ReadAsciiConfig(config, node, false, true, false, TPUTCTime::MinTime(), TPUTCTime::MinTime()));
  EXPECT_TRUE(config.TypeAscii);
  EXPECT_FALSE(config.TypeCsv || config.TypeXml);
  EXPECT_TRUE(config.ModeEquidistant && config.TimebaseAbsolute && config.ZoneSource);
  // Intervals are held in nanoseconds, so the default of one minute is 60 times kNsPerSecond.
  EXPECT_EQ(config.Interval, 60 * kNsPerSecond);
  EXPECT_TRUE(config.Header && config.Date && config.Time && config.SeparateSubSec);
  EXPECT_FALSE(config.DateTimeOneColumn || config.AccuracyMilli || config.AccuracyMicro);
  EXPECT_FALSE(config.FractionalDigitsFixed);
  EXPECT_EQ(config.FractionalDigits, 2);
  EXPECT_EQ(config.DecimalSeparator, ",");
  // Two separate facts about the separator: "," is not a dot, and it is one character long. An
  // empty separator is no dot either but fails the second, so neither flag can be derived from the
  // other.
  EXPECT_TRUE(config.DecimalNotDot && config.DecimalSingleChar);
  EXPECT_EQ(config.ColumnSeparator, "\t");
  EXPECT_EQ(config.LineSeparator, "\n");
  EXPECT_FALSE(config.HasNumberAffix || config.HasTextAffix);
  EXPECT_EQ(config.FileExt, "");
  EXPECT_EQ(config.RelativeStart, TPUTCTime::MinTime());
  EXPECT_EQ(node->GetChildCount(), 3);
  // The reader creates the missing groups but leaves them empty: the defaults go into config alone
  // and are not written back, so reading does not turn them into stored settings.
  for (const char* name : {"Parameter", "Format", "ExtFormat"}) {
    Common::TPXMLNode* child = node->GetChild(name);
    ASSERT_NE(child, nullptr) << name;
    EXPECT_EQ(child->GetChildCount(), 0) << name;
    EXPECT_EQ(child->InternalGetAttributeCount(false), 0) << name;
  }
}

TEST(AsciiExportSettings, CsvForcesSeparatorsAffixesAndExtension) {
  ScopedFormats formats(UsFormats());
  // None of these settings gets through. CSV replaces the separators, the text prefix and the
  // extension by its own values, even with CustomExt on, and drops the number and time affixes.
  const SPAsciiConfig config = CsvSettings({{"ExtFormat/ColumnSeparator", "|"},
                                            {"ExtFormat/LineSeparator", "\n"},
                                            {"ExtFormat/DecimalSeparator", ","},
                                            {"ExtFormat/NumberPrefix", "<"},
                                            {"ExtFormat/TimeSuffix", ">"},
                                            {"ExtFormat/TextPrefix", "'"},
                                            {"ExtFormat/CustomExt", "true"},
                                            {"ExtFormat/FileExt", "dat"}});
  EXPECT_TRUE(config.TypeCsv);
  EXPECT_EQ(config.ColumnSeparator, ";");
  EXPECT_EQ(config.LineSeparator, "\r\n");
  EXPECT_EQ(config.DecimalSeparator, ".");
  EXPECT_FALSE(config.DecimalNotDot);
  EXPECT_EQ(config.TextPrefix, "\"");
  EXPECT_EQ(config.TextSuffix, "\"");
  // The forced quotes count as a text affix, so this flag is true whatever the settings say, while
  // the dropped "<" leaves the number flag false.
  EXPECT_TRUE(config.HasTextAffix);
  EXPECT_FALSE(config.HasNumberAffix);
  EXPECT_EQ(config.TimeSuffix, "");
  EXPECT_EQ(config.FileExt, "csv");
}

// One setting and what it must give; the reason names the rule.
struct SettingCase {
  const char* reason;
  SettingsMap settings;
  // A plain function pointer takes lambdas without captures only, so a check can use nothing but
  // the config it is given. It may join several flags, which lets a case also show that the
  // competing flag is off.
  bool (*check)(const SPAsciiConfig&);
};

class AsciiExportSettingCases : public ::testing::TestWithParam<SettingCase> {};

TEST_P(AsciiExportSettingCases, Reads) {
  // Fixed formats keep the cases independent of the regional settings of the machine. They are
  // read as plain text, because CSV would override the separators and extensions under test.
  ScopedFormats formats(UsFormats());
  EXPECT_TRUE(GetParam().check(TextSettings(GetParam().settings))) << GetParam().reason;
}

// Words must match exactly: "block" gives equidistant mode and "utc" the Source zone. One leading
// dot is cut from the extension, so "..dat" becomes ".dat" and "." becomes empty. Input that
// cannot be read falls back, digits "x" to 2 and interval "x" to 60 s, whereas readable numbers
// are kept without a range check here, such as 25 digits or minus 1 s. An empty separator is a
// value of its own and is not replaced by the default.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiExportSettingCases,
    ::testing::Values(
        SettingCase{"Block exactly", {{"Parameter/Mode", "Block"}}, [](const SPAsciiConfig& c) { return c.ModeBlock && !c.ModeEquidistant; }},
        SettingCase{"block in lower case is equidistant", {{"Parameter/Mode", "block"}},
                    [](const SPAsciiConfig& c) { return c.ModeEquidistant && !c.ModeBlock; }},
        SettingCase{"Adaptive", {{"Parameter/Mode", "Adaptive"}}, [](const SPAsciiConfig& c) { return c.ModeAdaptive; }},
        SettingCase{"Local zone", {{"Format/Timezone", "Local"}}, [](const SPAsciiConfig& c) { return c.ZoneLocal && !c.ZoneSource; }},
        SettingCase{"UTC zone", {{"Format/Timezone", "UTC"}}, [](const SPAsciiConfig& c) { return c.ZoneUtc && !c.ZoneSource; }},
        SettingCase{"unknown zone is Source", {{"Format/Timezone", "utc"}}, [](const SPAsciiConfig& c) { return c.ZoneSource && !c.ZoneUtc; }},
        SettingCase{"dot cut from the extension", {{"ExtFormat/CustomExt", "true"}, {"ExtFormat/FileExt", ".dat"}},
                    [](const SPAsciiConfig& c) { return c.FileExt == "dat"; }},
        SettingCase{"two dots leave one", {{"ExtFormat/CustomExt", "true"}, {"ExtFormat/FileExt", "..dat"}},
                    [](const SPAsciiConfig& c) { return c.FileExt == ".dat"; }},
        SettingCase{"a single dot gives no extension", {{"ExtFormat/CustomExt", "true"}, {"ExtFormat/FileExt", "."}},
                    [](const SPAsciiConfig& c) { return c.FileExt.empty(); }},
        SettingCase{"custom extension missing: txt", {{"ExtFormat/CustomExt", "true"}},
                    [](const SPAsciiConfig& c) { return c.FileExt == "txt"; }},
        SettingCase{"CustomExt off ignores FileExt", {{"ExtFormat/FileExt", "dat"}}, [](const SPAsciiConfig& c) { return c.FileExt.empty(); }},
        SettingCase{"comma separator", {{"ExtFormat/DecimalSeparator", ","}},
                    [](const SPAsciiConfig& c) { return c.DecimalNotDot && c.DecimalSingleChar; }},
        SettingCase{"dot separator", {{"ExtFormat/DecimalSeparator", "."}},
                    [](const SPAsciiConfig& c) { return !c.DecimalNotDot && c.DecimalSingleChar; }},
        SettingCase{"empty separator", {{"ExtFormat/DecimalSeparator", ""}},
                    [](const SPAsciiConfig& c) { return c.DecimalNotDot && !c.DecimalSingleChar && c.DecimalSeparator.empty(); }},
        SettingCase{"empty column separator stays empty", {{"ExtFormat/ColumnSeparator", ""}},
                    [](const SPAsciiConfig& c) { return c.ColumnSeparator.empty(); }},
        SettingCase{"25 fractional digits, no limit", {{"Format/FractionalDigits", "25"}},
                    [](const SPAsciiConfig& c) { return c.FractionalDigits == 25; }},
        SettingCase{"fractional digits not a number: 2", {{"Format/FractionalDigits", "x"}},
                    [](const SPAsciiConfig& c) { return c.FractionalDigits == 2; }},
        SettingCase{"PT90S is 90 s", {{"Parameter/Interval", "PT90S"}},
                    [](const SPAsciiConfig& c) { return c.Interval == 90 * kNsPerSecond; }},
        SettingCase{"PT-1S is minus 1 s, refused as -PT1S is", {{"Parameter/Interval", "PT-1S"}},
                    [](const SPAsciiConfig& c) { return c.Interval == -kNsPerSecond; }},
        SettingCase{"x is one minute", {{"Parameter/Interval", "x"}},
                    [](const SPAsciiConfig& c) { return c.Interval == 60 * kNsPerSecond; }},
        SettingCase{"MicroSecond", {{"Format/TimeAccuracy", "MicroSecond"}},
                    [](const SPAsciiConfig& c) { return c.AccuracyMicro && !c.AccuracyMilli; }},
        SettingCase{"one column", {{"Format/SeparateDateTime", "false"}}, [](const SPAsciiConfig& c) { return c.DateTimeOneColumn; }},
        SettingCase{"number affix", {{"ExtFormat/NumberSuffix", "S"}}, [](const SPAsciiConfig& c) { return c.HasNumberAffix; }},
        SettingCase{"text affix", {{"ExtFormat/TextPrefix", "'"}}, [](const SPAsciiConfig& c) { return c.HasTextAffix; }}));

TEST(AsciiExportSettings, FileTypeWordWhenTheCallerNamesNone) {
  // With the three type flags false, the word decides, and its case counts: "xml" is not
  // recognised and ends as CSV, just as no word does. Of the flags, the second asks for plain text
  // and the third for XML.
  const std::string upper = "XML";
  const std::string lower = "xml";
  const std::string ascii = "ASCII";
  EXPECT_TRUE(ReadSettings({}, false, false, false, &upper).TypeXml);
  EXPECT_TRUE(ReadSettings({}, false, false, false, &lower).TypeCsv);
  EXPECT_TRUE(ReadSettings({}, false, false, false, &ascii).TypeAscii);
  EXPECT_TRUE(ReadSettings({}, false, false, false).TypeCsv);
  EXPECT_TRUE(ReadSettings({}, false, false, true, &ascii).TypeXml) << "the caller's type wins";
}

TEST(AsciiExportSettings, TimebaseOrigin) {
  // The two starts differ in the month alone, so an origin taken from the wrong one fails the
  // comparison.
  const TPUTCTime fileStart = TPUTCTime::FromParts(2024, 1, 2, 3, 4, 5, 0, 0, 0, true);
  const TPUTCTime rangeStart = TPUTCTime::FromParts(2024, 2, 2, 3, 4, 5, 0, 0, 0, true);
  EXPECT_EQ(ReadSettings({{"Parameter/Timebase", "File"}}, false, true, false, nullptr, fileStart, rangeStart)
                .TimebaseOrigin,
            fileStart);
  EXPECT_EQ(ReadSettings({{"Parameter/Timebase", "Section"}}, false, true, false, nullptr, fileStart, rangeStart)
                .TimebaseOrigin,
            rangeStart);
  const SPAsciiConfig absolute = ReadSettings({}, false, true, false, nullptr, fileStart, rangeStart);
  // Both checks are needed: a count of 0 could also belong to a point in time, while the absolute
  // time base must give a duration of zero, which shifts nothing.
  EXPECT_TRUE(absolute.TimebaseOrigin.IsDuration());
  EXPECT_EQ(absolute.TimebaseOrigin.count, 0);
}

TEST(AsciiExportSettings, MinMaxAndMeanCountInEquidistantModeOnly) {
  const SPAsciiConfig equidistant = TextSettings({{"Parameter/MinMaxValues", "true"}, {"Parameter/MeanValue", "true"}});
  // Together the two options give three columns, against one when neither counts, so they add two
  // columns and not three.
  EXPECT_EQ(equidistant.ValueColumns(), 3);
  // The same two options are set again and only the mode differs. They are ignored without an
  // error, so code that lays out columns should ask UsesMean, UsesMinMax or ValueColumns and not
  // the stored settings.
  const SPAsciiConfig adaptive = TextSettings(
      {{"Parameter/Mode", "Adaptive"}, {"Parameter/MinMaxValues", "true"}, {"Parameter/MeanValue", "true"}});
  EXPECT_EQ(adaptive.ValueColumns(), 1);
  EXPECT_FALSE(adaptive.UsesMean() || adaptive.UsesMinMax());
}

}  // namespace
