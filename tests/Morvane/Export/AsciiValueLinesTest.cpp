// Block-mode value lines and the rows of the Equidistant and Adaptive modes.
#include "Morvane/Export/AsciiValueLines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ExportTestSupport.h"

using namespace Morvane;
using namespace ExportTest;
using Client::TPValue;
using Client::TPValueKind;

namespace {

// Compares whole lines, separators and line ends included, with what WriteValueLine gives for one
// value and WriteAsciiRow for a row of channels. AsciiValueLines registers the messages, pins the
// US formats and turns a value into text; AsciiSpectrumLines runs that over a table of spectra,
// and AsciiRows adds a context with two channels. Row tests first put values into that context and
// then call Row. Times derive from kTime, so the expected dates stay fixed.
const TPUTCTime kTime = TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 0, 0, 0, true);
// Phase factor from raw degrees to radians: raw 90 becomes about 1.571, and the expected lines
// show 90.0 because the writer prints degrees.
constexpr float kDegree = static_cast<float>(M_PI / 180.0);

enum class Coding { MagnitudeAndPhase, PhaseOnly, MagnitudeOnly, NoLines };

// Three lines at 0, 2.5 and 5 Hz with magnitudes 1, 2, 3 and phases of 90 degrees.
TPValue* Spectrum(Coding coding, uint64_t state = 0) {
  if (coding == Coding::NoLines) return TPValue::NewSpectrum(1, kTime, state, new Client::TPSpectrumValue());
  const std::vector<int32_t> magnitudes{1, 2, 3};
  const std::vector<int32_t> phases{90, 90, 90};
  const float largest = 3;
  return TPValue::NewSpectrum(
      1, kTime, state,
      new Client::TPSpectrumValue(false, 0, 1500, &largest, nullptr, nullptr, nullptr, 0, 2.5f, 3, 1.0f, kDegree,
                                  coding == Coding::PhaseOnly ? nullptr : magnitudes.data(),
                                  coding == Coding::MagnitudeOnly ? nullptr : phases.data()));
}

class AsciiValueLines : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAsciiExportMessages(); }

  // Releases the value after writing, so a caller passes a fresh one and must not use it
  // afterwards.
  std::string Line(TPValue* value, const SPAsciiConfig& config) {
    Common::TPMemoryStream stream;
    EXPECT_TRUE(WriteValueLine(stream, value, "%.1f", config));
    TPValue::Release(value);
    return StreamText(stream);
  }
  // emplace leaves a key that is already there, so a case that gives its own mode or time zone
  // keeps it.
  static SPAsciiConfig Block(SettingsMap settings) {
    settings.emplace("Parameter/Mode", "Block");
    settings.emplace("Format/Timezone", "UTC");
    return TextSettings(settings);
  }

  ScopedFormats formats_{UsFormats()};
};

TEST_F(AsciiValueLines, ScalarLines) {
  EXPECT_EQ(Line(TPValue::NewDouble(1, kTime, 0, TPValueKind::Sample, 1.5), Block({})), "03/05/24\t14:07:09\t1.5\n");
  EXPECT_EQ(Line(TPValue::NewNone(1, kTime, 0x2000, TPValueKind::Sample), Block({{"Parameter/ValueState", "true"}})),
            "03/05/24\t14:07:09\t\tOffline\n");
  EXPECT_EQ(Line(TPValue::NewNone(1, kTime, 0, TPValueKind::Sample), Block({})), "03/05/24\t14:07:09\t\n");
  EXPECT_EQ(Line(TPValue::NewDouble(1, kTime, 0, TPValueKind::Sample, 2), Block({{"Format/Date", "false"}, {"Format/Time", "false"}})),
            "\t2.0\n");
  // CsvSettings bypasses Block, so mode and time zone are given here. The text comes out in quotes
  // with its inner quote doubled.
  SettingsMap csv{{"Parameter/Mode", "Block"}, {"Format/Timezone", "UTC"}};
  EXPECT_EQ(Line(TPValue::NewText(1, kTime, 0, TPValueKind::Sample, "a;\"b"), CsvSettings(csv)),
            "03/05/24;14:07:09;\"a;\"\"b\"\r\n");
}

struct SpectrumCase {
  const char* reason;
  Coding coding;
  SettingsMap settings;
  const char* expected;
};

class AsciiSpectrumLines : public AsciiValueLines, public ::testing::WithParamInterface<SpectrumCase> {};

TEST_P(AsciiSpectrumLines, Lines) {
  // The state is 0x2000 in each case, so the cases without Parameter/ValueState also show that it
  // is left out.
  EXPECT_EQ(Line(Spectrum(GetParam().coding, 0x2000), Block(GetParam().settings)), GetParam().expected)
      << GetParam().reason;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AsciiSpectrumLines,
    ::testing::Values(
        SpectrumCase{"magnitude and phase", Coding::MagnitudeAndPhase, {},
                     "03/05/24\t14:07:09\t1500.0\t1\t0.0\t1.0\t90.0\n"
                     "\t\t\t2\t2.5\t2.0\t90.0\n"
                     "\t\t\t3\t5.0\t3.0\t90.0\n"},
        SpectrumCase{"with state", Coding::MagnitudeAndPhase, {{"Parameter/ValueState", "true"}, {"Format/Date", "false"}},
                     "14:07:09\t1500.0\t1\tOffline\t0.0\t1.0\t90.0\n"
                     "\t\t2\t\t2.5\t2.0\t90.0\n"
                     "\t\t3\t\t5.0\t3.0\t90.0\n"},
        SpectrumCase{"phase only", Coding::PhaseOnly, {{"Format/Date", "false"}},
                     "14:07:09\t1500.0\t1\t0.0\t\t90.0\n"
                     "\t\t2\t2.5\t\t90.0\n"
                     "\t\t3\t5.0\t\t90.0\n"},
        SpectrumCase{"magnitude only", Coding::MagnitudeOnly, {{"Format/Date", "false"}},
                     "14:07:09\t1500.0\t1\t0.0\t1.0\n"
                     "\t\t2\t2.5\t2.0\n"
                     "\t\t3\t5.0\t3.0\n"},
        SpectrumCase{"no lines", Coding::NoLines, {{"Format/Date", "false"}}, "14:07:09\t0.0\t1\t0.0\t0.0\n"},
        SpectrumCase{"line numbers carry the affixes once", Coding::MagnitudeOnly,
                     {{"Format/Date", "false"}, {"ExtFormat/NumberPrefix", "<"}, {"ExtFormat/NumberSuffix", ">"}},
                     "14:07:09\t<1500.0>\t<1>\t<0.0>\t<1.0>\n"
                     "\t\t<2>\t<2.5>\t<2.0>\n"
                     "\t\t<3>\t<5.0>\t<3.0>\n"}));

// Rows of two channels.
class AsciiRows : public AsciiValueLines {
 protected:
  // The base SetUp has to run too, as it registers the messages. Both rows begin without values.
  void SetUp() override {
    AsciiValueLines::SetUp();
    for (int64_t id : {1, 2}) {
      SPASCIIChannelInfo row;
      row.ChannelId = id;
      row.NumberFormat = "%.1f";
      context_.Rows.push_back(row);
    }
  }
  // Rebuilds the empty columns for this config before writing, because their number depends on it
  // and context_ is reused between calls in one test.
  std::string Row(const SPAsciiConfig& config) {
    BuildEmptyChannelColumns(config, context_);
    Common::TPMemoryStream stream;
    // Equidistant mode adds a nanosecond to the row time, so 14:07:08.999999999 is written as
    // 14:07:09; Adaptive mode shows 14:07:08.
    EXPECT_TRUE(WriteAsciiRow(stream, kTime.MinusNs(1), config, context_));
    return StreamText(stream);
  }
  static TPValue* Number(double value, TPValueKind kind = TPValueKind::Sample, uint64_t state = 0) {
    return TPValue::NewDouble(1, kTime, state, kind, value);
  }

  TPAsciiExportContext context_;
};

// The order is mean, minimum, maximum, and the first channel's current value 5 is not written. The
// second channel has just a current value, so 7.0 fills its three columns.
TEST_F(AsciiRows, MeanMinMaxOrTheCurrentValueThreeTimes) {
  context_.Rows[0].CurrentValue = Number(5);
  context_.Rows[0].MeanValue = Number(4, TPValueKind::Mean);
  context_.Rows[0].MinValue = Number(3, TPValueKind::Minimum);
  context_.Rows[0].MaxValue = Number(6, TPValueKind::Maximum);
  context_.Rows[1].CurrentValue = Number(7);
  const SettingsMap settings{{"Format/Timezone", "UTC"}, {"Parameter/MinMaxValues", "true"}, {"Parameter/MeanValue", "true"}};
  EXPECT_EQ(Row(TextSettings(settings)), "03/05/24\t14:07:09\t4.0\t3.0\t6.0\t7.0\t7.0\t7.0\n");
  EXPECT_EQ(context_.EmptyChannelColumns, "\t\t\t");
  // The pointer is overwritten next, so the old mean is released here first.
  TPValue::Release(context_.Rows[0].MeanValue);
  context_.Rows[0].MeanValue = Number(4, TPValueKind::Mean, 0x2000);
  SettingsMap withState = settings;
  withState["Parameter/ValueState"] = "true";
  // Offline comes from the mean, the one value with state 0x2000, although the current value has
  // state 0. The state adds a fourth column per channel, hence four tabs below.
  EXPECT_EQ(Row(TextSettings(withState)), "03/05/24\t14:07:09\t4.0\t3.0\t6.0\tOffline\t7.0\t7.0\t7.0\tOk\n");
  EXPECT_EQ(context_.EmptyChannelColumns, "\t\t\t\t");
}

TEST_F(AsciiRows, ChannelsWithoutValueOrChangeGetEmptyColumns) {
  context_.Rows[1].CurrentValue = Number(7);
  EXPECT_EQ(Row(TextSettings({{"Format/Timezone", "UTC"}})), "03/05/24\t14:07:09\t\t7.0\n");
  const SPAsciiConfig onlyChanges = TextSettings({{"Format/Timezone", "UTC"}, {"Parameter/OnlyChanges", "true"}});
  EXPECT_EQ(Row(onlyChanges), "03/05/24\t14:07:09\t\t\n");
  context_.Rows[1].Changed = true;
  EXPECT_EQ(Row(onlyChanges), "03/05/24\t14:07:09\t\t7.0\n");
}

TEST_F(AsciiRows, AdaptiveModeWritesOneValueColumn) {
  context_.Rows[0].CurrentValue = Number(5);
  context_.Rows[0].MinValue = Number(3, TPValueKind::Minimum);
  // Mean and min/max are switched on, yet Adaptive mode ignores them: the first channel gives 5.0
  // alone and an empty channel is one tab.
  const SPAsciiConfig adaptive = TextSettings(
      {{"Format/Timezone", "UTC"}, {"Parameter/Mode", "Adaptive"}, {"Parameter/MinMaxValues", "true"}, {"Parameter/MeanValue", "true"}});
  EXPECT_EQ(Row(adaptive), "03/05/24\t14:07:08\t5.0\t\n") << "no nanosecond added outside Equidistant mode";
  EXPECT_EQ(context_.EmptyChannelColumns, "\t");
}

TEST_F(AsciiRows, MeanAloneReplacesTheValue) {
  context_.Rows[0].CurrentValue = Number(5);
  context_.Rows[0].MeanValue = Number(4, TPValueKind::Mean);
  EXPECT_EQ(Row(TextSettings({{"Format/Timezone", "UTC"}, {"Parameter/MeanValue", "true"}})), "03/05/24\t14:07:09\t4.0\t\n");
}

}  // namespace
