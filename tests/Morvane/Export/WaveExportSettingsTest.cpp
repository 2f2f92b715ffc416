// The WAVE export's settings read from the Converter/WAVE node.
#include "Morvane/Export/WaveExportSettings.h"

#include <gtest/gtest.h>

#include "Morvane/Export/WaveExportTestSupport.h"

using namespace Morvane;
using WaveTest::SPOrderEntry;
using WaveTest::WaveNode;

namespace {

// Builds a Converter/WAVE node in memory, passes it to ReadWaveConfig and checks the resulting
// SPWaveConfig. This first test covers a node without settings, where reading also creates the
// missing children. Two tables follow: one for rate, sample type and normalisation, including
// values that fall back to a default, and one for the channel IDs of the order list.
TEST(WaveExportSettings, NodeWithoutParameterReadsTheDefaultsAndKeepsEmptyChildren) {
  WaveNode wave({}, {}, false);
  SPWaveConfig config;
  ASSERT_TRUE(ReadWaveConfig(config, wave.Node()));
  EXPECT_EQ(config.SampleRate, 50000);
  EXPECT_EQ(config.SampleInterval, 20000);
  EXPECT_TRUE(config.TypeFloat);
  EXPECT_FALSE(config.TypeInt16 || config.TypeInt32);
  EXPECT_TRUE(config.NormScope);
  EXPECT_FALSE(config.NormMinMaxChannel || config.NormMinMaxAll || config.NormNone);
  EXPECT_TRUE(config.OrderIds.empty());
  // The integer layout: 12 bytes of RIFF header, 8 + 16 for the format chunk and 8 for the head of
  // the data chunk make 44, and the data size sits in the last four of them, at 40.
  EXPECT_EQ(config.HeaderSize, 44);
  EXPECT_EQ(config.FmtSize, 16);
  EXPECT_EQ(config.FormatTag, 1);
  EXPECT_EQ(config.BitsPerSample, 16);
  EXPECT_EQ(config.DataSizePos, 40);
  ASSERT_NE(wave.OrderList(), nullptr) << "Parameter and OrderList are left behind";
  EXPECT_EQ(wave.OrderList()->GetChildCount(), 0);
  // The defaults go into the config only; they are not written back as attributes.
  EXPECT_EQ(wave.Node()->GetChild("Parameter")->InternalGetAttributeCount(false), 0);
}

// One row of the table: the attributes given and the values expected from them. Rate and Interval
// are separate because an unusable rate is kept as read while its interval becomes 0.
struct SPSettingsCase {
  const char* Why;
  std::map<std::string, std::string> Parameter;
  int32_t Rate;
  int64_t Interval;
  int Type;           // 0 float, 1 int16, 2 int32
  int Normalization;  // 0 .. 3
};

class WaveSettingsTable : public ::testing::TestWithParam<SPSettingsCase> {};

TEST_P(WaveSettingsTable, ReadsOneFlagOfEachGroup) {
  const SPSettingsCase& c = GetParam();
  WaveNode wave(c.Parameter, {});
  SPWaveConfig config;
  // The result is not checked here; the fields are compared even for rates that have no interval.
  ReadWaveConfig(config, wave.Node());
  EXPECT_EQ(config.SampleRate, c.Rate) << c.Why;
  EXPECT_EQ(config.SampleInterval, c.Interval) << c.Why;
  // Adding the flags proves that exactly one is set, so with int16 and int32 compared below, float
  // needs no check of its own.
  EXPECT_EQ(config.TypeFloat + config.TypeInt16 + config.TypeInt32, 1) << c.Why;
  EXPECT_EQ(config.TypeInt16, c.Type == 1) << c.Why;
  EXPECT_EQ(config.TypeInt32, c.Type == 2) << c.Why;
  EXPECT_EQ(config.NormScope + config.NormMinMaxChannel + config.NormMinMaxAll + config.NormNone, 1) << c.Why;
  // Normalization() turns the four flags back into the number used by the attribute, 0 for scope
  // up to 3 for none.
  EXPECT_EQ(static_cast<int>(config.Normalization()), c.Normalization) << c.Why;
  EXPECT_EQ(config.HeaderSize, 44) << "the integer layout until a header is built";
}

// The interval is 10^9 divided by the rate in whole nanoseconds: 44100 gives 22675.7, cut to
// 22675. Only rates from 1 to 10^9 have one; 0, -5 and 2000000000 give 0. Text that is no integer
// takes the default rate, unknown types become float and unknown normalisations become scope.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveSettingsTable,
    ::testing::Values(
        SPSettingsCase{"rate 50000 gives 20000 ns", {{"SampleRate", "50000"}}, 50000, 20000, 0, 0},
        SPSettingsCase{"44100 drops the remainder", {{"SampleRate", "44100"}}, 44100, 22675, 0, 0},
        SPSettingsCase{"a rate that is no integer takes the default", {{"SampleRate", "fast"}}, 50000, 20000, 0, 0},
        SPSettingsCase{"rate 0 has no interval", {{"SampleRate", "0"}}, 0, 0, 0, 0},
        SPSettingsCase{"a negative rate has no interval", {{"SampleRate", "-5"}}, -5, 0, 0, 0},
        SPSettingsCase{"a rate above 10^9 has no interval", {{"SampleRate", "2000000000"}}, 2000000000, 0, 0, 0},
        SPSettingsCase{"10^9 gives 1 ns", {{"SampleRate", "1000000000"}}, 1000000000, 1, 0, 0},
        SPSettingsCase{"type 1 is int16", {{"ExportType", "1"}}, 50000, 20000, 1, 0},
        SPSettingsCase{"type 2 is int32", {{"ExportType", "2"}}, 50000, 20000, 2, 0},
        SPSettingsCase{"type 7 is float", {{"ExportType", "7"}}, 50000, 20000, 0, 0},
        SPSettingsCase{"type -1 is float", {{"ExportType", "-1"}}, 50000, 20000, 0, 0},
        SPSettingsCase{"type x is float", {{"ExportType", "x"}}, 50000, 20000, 0, 0},
        SPSettingsCase{"normalisation 1", {{"Normalization", "1"}}, 50000, 20000, 0, 1},
        SPSettingsCase{"normalisation 2", {{"Normalization", "2"}}, 50000, 20000, 0, 2},
        SPSettingsCase{"normalisation 3", {{"Normalization", "3"}}, 50000, 20000, 0, 3},
        SPSettingsCase{"normalisation 4 is scope", {{"Normalization", "4"}}, 50000, 20000, 0, 0},
        SPSettingsCase{"a normalisation that is no integer is scope", {{"Normalization", "y"}}, 50000, 20000, 0, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Entries become children of OrderList in the given order; an Id of nullopt leaves the attribute
// out, which differs from an empty one.
struct SPOrderCase {
  const char* Why;
  std::vector<SPOrderEntry> Entries;
  std::vector<int64_t> Ids;
};

class WaveOrderIdTable : public ::testing::TestWithParam<SPOrderCase> {};

TEST_P(WaveOrderIdTable, ReadsTheOrderIdsInDocumentOrder) {
  const SPOrderCase& c = GetParam();
  WaveNode wave({}, c.Entries);
  SPWaveConfig config;
  ReadWaveConfig(config, wave.Node());
  // Compares the whole vector, so order, duplicates and zeros count: an unreadable ID keeps its
  // place as 0 instead of moving later entries up.
  EXPECT_EQ(config.OrderIds, c.Ids) << c.Why;
}

// IDs are hexadecimal with or without 0x, in either case, so ab and 0xAB are both 171, and the
// repeat is kept. Sixteen digits fill 64 bits, so fffffffffffffffe reads as -2. The first child's
// element name selects which children are read: after item 1, channel 2 is skipped and item 3 is
// taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveOrderIdTable,
    ::testing::Values(
        SPOrderCase{"bare and 0x-prefixed digits name the same channel",
                    {{"channel", "00000000000000ab", "a"}, {"channel", "0x00000000000000AB", "b"}},
                    {0xab, 0xab}},
        SPOrderCase{"an empty ID reads as 0", {{"channel", "", "a"}, {"channel", "5", "b"}}, {0, 5}},
        SPOrderCase{"a missing or unreadable ID contributes 0",
                    {{"channel", std::nullopt, "a"}, {"channel", "zz", "b"}, {"channel", "7", "c"}},
                    {0, 0, 7}},
        SPOrderCase{"a negative ID as 16 digits", {{"channel", "fffffffffffffffe", "a"}}, {-2}},
        SPOrderCase{"the first child decides the entries' name",
                    {{"item", "1", "a"}, {"channel", "2", "b"}, {"item", "3", "c"}},
                    {1, 3}},
        SPOrderCase{"channel entries behind another name are not read",
                    {{"other", "9", "a"}, {"channel", "2", "b"}},
                    {9}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
