// The channel rows of the text exports, built from the configurations of a fake read group.
#include "Morvane/Export/AsciiChannelList.h"

#include <gtest/gtest.h>

#include "Common/Text/AnsiStrIComp.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "support/FakeExportDatabase.h"
#include "support/RecordingLog.h"

using namespace Morvane;
using namespace ExportTest;
using Client::TPValueType;

namespace {

// These tests check how BuildAsciiChannelList turns the configurations of a read group into rows,
// and what it does when configurations come late, are withheld or cannot be requested. A fixture
// test prepares db_ as it needs, calls Build, and then looks at context_, waits_ or the recorded
// log; changes to db_ must come before Build, which reads them. Waits are counted instead of
// slept, so timing shows up as exact numbers. The last test checks the case-insensitive text
// comparison on its own.
class AsciiChannelList : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAsciiExportMessages(); }

  // Builds the rows with counted waits that do not sleep.
  bool Build(SPAsciiConfig& config) {
    SPCollectWaits waits;
    // A channel whose configuration does not come is given up after three waits, 30 ms in all at
    // the 10 ms checked below.
    waits.waitsPerChannel = 3;
    waits.wait = [this](uint16_t milliseconds) {
      EXPECT_EQ(milliseconds, 10);
      ++waits_;
    };
    return BuildAsciiChannelList(db_, 7, config, context_, waits);
  }
  // The ids come in row order, so a comparison with a literal list checks the sorting as well as
  // the contents.
  std::vector<int64_t> Ids() const {
    std::vector<int64_t> ids;
    for (const SPASCIIChannelInfo& row : context_.Rows) ids.push_back(row.ChannelId);
    return ids;
  }
  // Error lines are not counted here; the tests that expect one go through the entries of log_
  // themselves.
  size_t Warnings() const {
    size_t count = 0;
    for (const TestSupport::LogEntry& entry : log_.Take()) count += entry.priority == LOG_WARNING;
    return count;
  }

  TestSupport::FakeExportDatabase db_;
  TPAsciiExportContext context_;
  mutable TestSupport::ScopedRecordingLog log_;
  // Summed over all builds of one test and not reset by Build, so a test that checks it should
  // build once. GoogleTest creates a new fixture for each test, which starts the count at 0 again.
  int waits_ = 0;
};

TEST_F(AsciiChannelList, SortsByNameIgnoringCaseThenBySignedId) {
  db_.AddChannel(5, "b", TPValueType::Double);
  db_.AddChannel(9, "A", TPValueType::Double);
  db_.AddChannel(3, "a", TPValueType::Double);
  db_.AddChannel(1, "same", TPValueType::Double);
  db_.AddChannel(-1, "same", TPValueType::Double);
  SPAsciiConfig config = TextSettings({});
  ASSERT_TRUE(Build(config));
  EXPECT_EQ(Ids(), (std::vector<int64_t>{3, 9, 5, -1, 1}));
  EXPECT_EQ(db_.AskedTime, db_.LastTime) << "configurations valid at the database's last time";
  ASSERT_NE(context_.FindRow(9), nullptr);
  EXPECT_EQ(context_.FindRow(9)->Name, "A");
  EXPECT_EQ(context_.FindRow(42), nullptr);
}

TEST_F(AsciiChannelList, AnIdTwiceKeepsItsFirstRowInTheIndex) {
  db_.AddChannel(4, "z", TPValueType::Double);
  db_.AddChannel(4, "y", TPValueType::Double);
  SPAsciiConfig config = TextSettings({});
  ASSERT_TRUE(Build(config));
  ASSERT_EQ(context_.Rows.size(), 2u);
  // First means first after sorting: "z" was added earlier, but "y" sorts ahead of it. Both rows
  // stay in Rows, while FindRow can reach just one of them.
  EXPECT_EQ(context_.FindRow(4)->Name, "y");
}

TEST_F(AsciiChannelList, TypesOfTheRows) {
  // The names begin with a to d, so sorting keeps the order of adding and Rows[0] to Rows[3]
  // belong to the ids 1 to 4.
  db_.AddChannel(1, "a block time", TPValueType::BlockTime);
  db_.AddChannel(2, "b block bool", TPValueType::BlockBool);
  db_.AddChannel(3, "c string", TPValueType::String);
  db_.AddChannel(4, "d none", TPValueType::None);
  SPAsciiConfig config = TextSettings({});
  ASSERT_TRUE(Build(config));
  ASSERT_EQ(context_.Rows.size(), 4u);
  EXPECT_EQ(context_.Rows[0].ValueType, 3);
  EXPECT_EQ(context_.Rows[1].ValueType, 1);
  EXPECT_EQ(context_.Rows[2].ValueType, 7);
  EXPECT_EQ(context_.Rows[3].ValueType, 11);
  EXPECT_FALSE(config.HasSpectrum);

  TestSupport::FakeExportDatabase spectra;
  spectra.AddChannel(5, "s", TPValueType::Spectrum);
  TPAsciiExportContext context;
  // The settings are reused from the build above, which left HasSpectrum false, so the flag can
  // only come from the spectrum row.
  ASSERT_TRUE(BuildAsciiChannelList(spectra, 7, config, context, {.waitsPerChannel = 1, .wait = [](uint16_t) {}}));
  EXPECT_EQ(context.Rows[0].ValueType, 13);
  EXPECT_TRUE(context.Rows[0].IsSpectrum);
  EXPECT_TRUE(config.HasSpectrum);
}

TEST_F(AsciiChannelList, RowTextsAndRange) {
  // AddChannel returns a reference to the channel held by the fake, so the edits below reach the
  // configuration that Build reads.
  Client::TPChannel& channel = db_.AddChannel(1, "T1", TPValueType::Float);
  channel.SetUnit("°C");
  channel.SetLocation("hall");
  channel.Description = "inlet";
  channel.RangeMin = -20;
  channel.RangeMax = 80;
  SPAsciiConfig config = TextSettings({});
  ASSERT_TRUE(Build(config));
  const SPASCIIChannelInfo& row = context_.Rows.at(0);
  EXPECT_EQ(row.Unit, "°C");
  EXPECT_EQ(row.Location, "hall");
  EXPECT_EQ(row.Comment, "inlet");
  EXPECT_EQ(row.RangeMin, -20);
  EXPECT_EQ(row.RangeMax, 80);
  EXPECT_FALSE(row.Changed);
  EXPECT_EQ(row.CurrentValue, nullptr);
}

// In the table, warnings is 0 where the channel's format or the fixed digits are used and 1 where
// the row falls back to "%f".
struct FormatCase {
  const char* reason;
  const char* channelFormat;
  SettingsMap settings;
  const char* expected;
  size_t warnings;
};

class AsciiRowFormats : public AsciiChannelList, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(AsciiRowFormats, FormatOfTheRow) {
  const FormatCase& c = GetParam();
  db_.AddChannel(1, "x", TPValueType::Double).ValueFormat = c.channelFormat;
  // The key "csv" is no setting but a switch: its value and whatever else the map holds are
  // dropped, so a CSV case cannot bring settings of its own.
  SPAsciiConfig config = c.settings.count("csv") ? CsvSettings({}) : TextSettings(c.settings);
  ASSERT_TRUE(Build(config));
  EXPECT_EQ(context_.Rows.at(0).NumberFormat, c.expected) << c.reason;
  EXPECT_EQ(Warnings(), c.warnings) << c.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiRowFormats,
    ::testing::Values(
        FormatCase{"fixed 0 digits", "%.3f", {{"Format/FractionalDigitsFixed", "true"}, {"Format/FractionalDigits", "0"}}, "%.0f", 0},
        FormatCase{"own format kept", "%.3f", {}, "%.3f", 0},
        FormatCase{"literal text kept", "%+08.2e kg", {}, "%+08.2e kg", 0},
        FormatCase{"percent sign kept", "%.1f %%", {}, "%.1f %%", 0},
        FormatCase{"a string conversion", "%s kg", {}, "%f", 1},
        FormatCase{"a count store", "%n", {}, "%f", 1},
        FormatCase{"an integer conversion", "%d", {}, "%f", 1},
        FormatCase{"long double", "%Lf", {}, "%f", 1},
        FormatCase{"two conversions", "%f %f", {}, "%f", 1},
        FormatCase{"no conversion", "kg", {}, "%f", 1},
        FormatCase{"four-digit width", "%1000f", {}, "%f", 1},
        FormatCase{"negative fixed digits", "%.3f", {{"Format/FractionalDigitsFixed", "true"}, {"Format/FractionalDigits", "-1"}}, "%f", 1},
        FormatCase{"CSV literal with the separator", "%.1f;", {{"csv", ""}}, "%f", 1},
        FormatCase{"CSV literal with a quote", "\"%.1f", {{"csv", ""}}, "%f", 1},
        FormatCase{"CSV plain literal", "%.1f kg", {{"csv", ""}}, "%.1f kg", 0}));

// The flag is false only while a start value is still owed, which takes both StartValue and
// equidistant mode. The three builds share context_, so the test relies on each one replacing the
// rows of the build before.
TEST_F(AsciiChannelList, StartValueDoneFollowsTheMode) {
  db_.AddChannel(1, "x", TPValueType::Double);
  SPAsciiConfig equidistant = TextSettings({{"Parameter/StartValue", "true"}});
  ASSERT_TRUE(Build(equidistant));
  EXPECT_FALSE(context_.Rows.at(0).StartValueDone);
  SPAsciiConfig block = TextSettings({{"Parameter/StartValue", "true"}, {"Parameter/Mode", "Block"}});
  ASSERT_TRUE(Build(block));
  EXPECT_TRUE(context_.Rows.at(0).StartValueDone);
  SPAsciiConfig without = TextSettings({});
  ASSERT_TRUE(Build(without));
  EXPECT_TRUE(context_.Rows.at(0).StartValueDone);
}

TEST_F(AsciiChannelList, LateConfigurationsAreWaitedFor) {
  db_.AddChannel(1, "x", TPValueType::Double);
  db_.AddChannel(2, "y", TPValueType::Double);
  // Two empty answers for each channel stay below the limit of three waits, so both configurations
  // are still read, after 5 waits in total.
  db_.EmptyReadsBefore = 2;
  SPAsciiConfig config = TextSettings({});
  ASSERT_TRUE(Build(config));
  EXPECT_EQ(context_.Rows.size(), 2u);
  EXPECT_EQ(waits_, 1 + 2 + 2) << "one wait before the first request, then one per empty answer";
}

TEST_F(AsciiChannelList, WithheldConfigurationsFailWithAnErrorLine) {
  db_.AddChannel(1, "x", TPValueType::Double);
  db_.AddChannel(2, "y", TPValueType::Double);
  db_.AddChannel(3, "z", TPValueType::Double);
  db_.Withheld = 2;
  SPAsciiConfig config = TextSettings({});
  EXPECT_FALSE(Build(config));
  // Only two of the three configurations are withheld, yet no row remains: a failed build leaves
  // no partial list.
  EXPECT_TRUE(context_.Rows.empty());
  // Once one channel has used up its waits, the next missing one is not waited for; with waits for
  // both the sum would be 7.
  EXPECT_EQ(waits_, 1 + 3) << "the waits of the first missing channel, then no more";
  const std::vector<TestSupport::LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, LOG_ERROR);
  EXPECT_NE(entries[0].text.find("2 of 3"), std::string::npos) << entries[0].text;
}

TEST_F(AsciiChannelList, RefusedRequestFails) {
  db_.AddChannel(1, "x", TPValueType::Double);
  db_.RefuseStart = true;
  SPAsciiConfig config = TextSettings({});
  EXPECT_FALSE(Build(config));
  // A refused request ends the build before the first read, since there would be no answer to wait
  // for.
  EXPECT_EQ(db_.ReadCalls, 0);
}

TEST_F(AsciiChannelList, AMissingGroupFailsWithAnErrorLine) {
  db_.AddChannel(1, "x", TPValueType::Double);
  db_.GroupGone = true;
  SPAsciiConfig config = TextSettings({});
  EXPECT_FALSE(Build(config));
  // The missing group is noticed before configurations are requested, so nothing is started for
  // it.
  EXPECT_EQ(db_.StartCalls, 0);
  const std::vector<TestSupport::LogEntry> entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, LOG_ERROR);
  EXPECT_NE(entries[0].text.find("group 7"), std::string::npos) << entries[0].text;
}

TEST_F(AsciiChannelList, ValuesWithoutConfigurationAreSkippedWithAWarning) {
  db_.AddChannel(1, "x", TPValueType::Double);
  // Two values without a configuration arrive ahead of the real one. Each costs a warning and
  // makes no row, and reading goes on until the configuration comes.
  db_.PlainValuesFirst = 2;
  SPAsciiConfig config = TextSettings({});
  ASSERT_TRUE(Build(config));
  EXPECT_EQ(context_.Rows.size(), 1u);
  EXPECT_EQ(Warnings(), 2u);
}

TEST_F(AsciiChannelList, AnEmptyGroupGivesNoRows) {
  SPAsciiConfig config = TextSettings({});
  // A group without channels is a success with no rows, unlike a missing group, which fails.
  ASSERT_TRUE(Build(config));
  EXPECT_TRUE(context_.Rows.empty());
  EXPECT_TRUE(context_.Index.empty());
}

TEST(AnsiStrIComp, CaseInsensitiveOrder) {
  EXPECT_EQ(AnsiStrIComp("abc", "ABC"), 0);
  // A plain byte comparison would put "B" (0x42) before "a" (0x61); the folded one must not.
  EXPECT_LT(AnsiStrIComp("a", "B"), 0);
  EXPECT_GT(AnsiStrIComp("b", "A"), 0);
  EXPECT_LT(AnsiStrIComp("", "a"), 0);
  // Folding has to reach beyond ASCII, as an ASCII-only one would tell these two apart.
  EXPECT_EQ(AnsiStrIComp("ÄÖ", "äö"), 0);
}

}  // namespace
