// The WAVE header byte for byte, its patch, the format refusals and the describing CSV.
#include "Morvane/Export/WaveFileLayout.h"

#include <gtest/gtest.h>

#include "Common/Values/TPValue.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "support/RecordingLog.h"

using namespace Morvane;

namespace {

// Checks WAVE header bytes, header patches, rate and format limits and the describing CSV against
// fixed expectations. Config makes the settings for the tests: type 0 is float, 1 is int16, 2 is
// int32, with per-channel scope normalisation switched on. Building a header also writes the
// layout (header size, position of the data size) back into those settings, so later steps on the
// same object read what the build left there. The parameterised cases feed tables of types, rates
// and channel counts through the same calls, and the CSV tests pin the regional formats first.
SPWaveConfig Config(int type, int32_t rate = 50000) {
  SPWaveConfig config;
  config.TypeFloat = type == 0;
  config.TypeInt16 = type == 1;
  config.TypeInt32 = type == 2;
  config.NormScope = true;
  config.SampleRate = rate;
  return config;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> bytes) { return std::vector<uint8_t>(bytes.begin(), bytes.end()); }

TEST(WaveFileLayout, Int16HeaderOfThreeChannelsAt50kHz) {
  SPWaveConfig config = Config(1);
  // Three int16 channels make a block align of 3 x 2 = 6 and a byte rate of 50000 x 6 = 300000,
  // stored low byte first as e0 93 04 00. With no samples the RIFF size is 44 - 8 = 36 (0x24).
  EXPECT_EQ(BuildWaveHeader(config, 3, 0),
            Bytes({0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
                   0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x50, 0xc3, 0x00, 0x00, 0xe0, 0x93,
                   0x04, 0x00, 0x06, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00}));
  // The build fills these in as a side effect. The data size is the header's last field, so its
  // position is 44 - 4 = 40.
  EXPECT_EQ(config.HeaderSize, 44);
  EXPECT_EQ(config.DataSizePos, 40);
}

TEST(WaveFileLayout, FloatHeaderOfTwoChannelsHasTheFactChunk) {
  SPWaveConfig config = Config(0);
  // The format chunk grows to 18 bytes and a 12-byte fact chunk follows it, which gives 12 + 8 +
  // 18 + 12 + 8 = 58 bytes and a RIFF size of 50 (0x32). The byte rate is 50000 x 2 x 4 = 400000,
  // stored as 80 1a 06 00.
  EXPECT_EQ(BuildWaveHeader(config, 2, 0),
            Bytes({0x52, 0x49, 0x46, 0x46, 0x32, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
                   0x20, 0x12, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x50, 0xc3, 0x00, 0x00, 0x80, 0x1a,
                   0x06, 0x00, 0x08, 0x00, 0x20, 0x00, 0x00, 0x00, 0x66, 0x61, 0x63, 0x74, 0x04, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(config.HeaderSize, 58);
  EXPECT_EQ(config.FmtSize, 18);
  EXPECT_EQ(config.FormatTag, 3);
  EXPECT_EQ(config.BitsPerSample, 32);
  EXPECT_EQ(config.DataSizePos, 54);
}

TEST(WaveFileLayout, Int32HeaderUsesTheIntegerLayoutWith32Bits) {
  SPWaveConfig config = Config(2, 44100);
  // 32-bit integers keep format tag 1, the 16-byte format chunk and no fact chunk; only the sample
  // width differs from int16. The byte rate is 44100 x 4 = 176400, stored as 10 b1 02 00.
  EXPECT_EQ(BuildWaveHeader(config, 1, 0),
            Bytes({0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
                   0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x44, 0xac, 0x00, 0x00, 0x10, 0xb1,
                   0x02, 0x00, 0x04, 0x00, 0x20, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00}));
}

// Reads a little-endian 32-bit field. The top byte is widened to unsigned before its shift,
// because a byte of 128 or more moved up by 24 does not fit a signed int.
uint32_t Field32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Samples counts single samples over all channels, not frames: 1000 samples in 2 channels are 500
// frames.
struct SPPatchCase {
  int Type;
  uint16_t Channels;
  uint64_t Samples;
};

class WavePatch : public ::testing::TestWithParam<SPPatchCase> {};

// Patching the header written at count 0 gives the header built for the count: RIFF size the
// file size less 8, data size the sample bytes, fact the frames.
TEST_P(WavePatch, PatchedHeaderEqualsTheHeaderOfTheCount) {
  const SPPatchCase& c = GetParam();
  SPWaveConfig config = Config(c.Type);
  // The build has to come first, since it sets the header size and data size position that the
  // checks below read from config.
  std::vector<uint8_t> patched = BuildWaveHeader(config, c.Channels, 0);
  // Each patch is a file offset and a 32-bit value, applied here low byte first, as a writer would
  // do after seeking to that offset.
  for (const SPWavePatch& patch : WaveHeaderPatches(config, c.Channels, c.Samples))
    for (int n = 0; n < 4; ++n) patched[static_cast<size_t>(patch.Offset) + n] = static_cast<uint8_t>(patch.Value >> (8 * n));
  EXPECT_EQ(patched, BuildWaveHeader(config, c.Channels, c.Samples));
  const uint64_t dataBytes = c.Samples * static_cast<uint64_t>(config.BytesPerSample());
  // For 300 int16 samples the data is 600 bytes, so the RIFF size is 44 + 600 - 8 = 636.
  EXPECT_EQ(Field32(patched, 4), config.HeaderSize + dataBytes - 8);
  EXPECT_EQ(Field32(patched, static_cast<size_t>(config.DataSizePos)), dataBytes);
  // The integer headers have no fact chunk. In the 58-byte float header its value sits at 46, just
  // before the 8-byte data chunk head.
  if (c.Type == 0) {
    EXPECT_EQ(Field32(patched, 46), c.Samples / c.Channels) << "the fact chunk holds the frames";
  }
}

// The last case has no samples, so its patches must leave the header as it was first built. The
// fourth has 16 channels of 50000 frames, which is 3,200,000 data bytes.
INSTANTIATE_TEST_SUITE_P(Cases, WavePatch,
                         ::testing::Values(SPPatchCase{1, 3, 300}, SPPatchCase{0, 2, 1000}, SPPatchCase{2, 1, 7},
                                           SPPatchCase{0, 16, 16 * 50000}, SPPatchCase{1, 1, 0}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(WaveFileLayout, DataLimitKeepsTheRiffSizeInside32Bits) {
  // The RIFF size counts the header less 8 bytes plus the data, so 36 or 50 bytes of the 32-bit
  // range are already spent before the first sample.
  EXPECT_EQ(WaveDataLimit(44), 0xFFFFFFFFull - 36);
  EXPECT_EQ(WaveDataLimit(58), 0xFFFFFFFFull - 50);
}

// When RateOk is false the format check is skipped, and FormatOk then has no effect on the
// outcome.
struct SPFormatCase {
  const char* Why;
  int Type;
  int32_t Rate;
  uint64_t Channels;
  bool RateOk;
  bool FormatOk;
};

class WaveFormatChecks : public ::testing::TestWithParam<SPFormatCase> {
 protected:
  void SetUp() override { RegisterWaveExportMessages(); }
  TestSupport::ScopedRecordingLog log_;
};

TEST_P(WaveFormatChecks, RefusesWhatTheFieldsCannotHoldWithOneError) {
  const SPFormatCase& c = GetParam();
  SPWaveConfig config = Config(c.Type, c.Rate);
  const bool rateOk = CheckWaveSampleRate(config);
  EXPECT_EQ(rateOk, c.RateOk) << c.Why;
  // The format check runs only on an accepted rate, so a refused case logs its one error from a
  // single check.
  if (rateOk) {
    EXPECT_EQ(CheckWaveFormat(config, c.Channels), c.FormatOk) << c.Why;
  }
  const auto entries = log_.Take();
  const bool refused = !c.RateOk || !c.FormatOk;
  ASSERT_EQ(entries.size(), refused ? 1u : 0u) << c.Why;
  if (refused) {
    EXPECT_EQ(entries[0].priority, LOG_ERROR);
  }
}

// The limits come from the field widths. One float channel at 1e9 Hz needs 4e9 bytes per second,
// which fits 32 bits, while two need 8e9. The block align has 16 bits: 16,383 x 4 = 65,532 fits
// and 16,384 x 4 = 65,536 does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveFormatChecks,
    ::testing::Values(SPFormatCase{"rate 0", 0, 0, 1, false, true}, SPFormatCase{"rate -5", 0, -5, 1, false, true},
                      SPFormatCase{"rate 2e9", 0, 2000000000, 1, false, true},
                      SPFormatCase{"rate 1e9 of one int16 channel", 1, 1000000000, 1, true, true},
                      SPFormatCase{"byte rate 1e9 x 4 x 2 passes 32 bits", 0, 1000000000, 2, true, false},
                      SPFormatCase{"byte rate exactly 4e9 fits", 0, 1000000000, 1, true, true},
                      SPFormatCase{"16,383 float rows align in 65,532", 0, 1, 16383, true, true},
                      SPFormatCase{"16,384 float rows overflow the block align", 0, 1, 16384, true, false},
                      SPFormatCase{"32,767 int16 rows fit", 1, 1, 32767, true, true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(WaveFileLayout, DescriptionPathReplacesOnlyTheFileNameExtension) {
  // Only a dot after the last slash starts an extension, so the dot in the folder "/out.d" is
  // kept. A name that is nothing but an extension loses it too and becomes ".csv".
  EXPECT_EQ(WaveDescriptionPath("/out/a.wav"), "/out/a.csv");
  EXPECT_EQ(WaveDescriptionPath("/out/a.b.wav"), "/out/a.b.csv");
  EXPECT_EQ(WaveDescriptionPath("/out.d/name"), "/out.d/name.csv");
  EXPECT_EQ(WaveDescriptionPath("name"), "name.csv");
  EXPECT_EQ(WaveDescriptionPath("/out/.wav"), "/out/.csv");
}

SPWaveChannelInfo Row(const std::string& name, const std::string& unit, const std::string& description, double minimum,
                      double maximum) {
  SPWaveChannelInfo row;
  row.Name = name;
  row.Unit = unit;
  row.Description = description;
  row.Minimum = minimum;
  row.Maximum = maximum;
  return row;
}

TEST(WaveFileLayout, DescriptionLinesWithPinnedRegionalSettings) {
  ExportTest::ScopedFormats formats(ExportTest::UsFormats());
  SPWaveConfig config = Config(1);
  std::deque<SPWaveChannelInfo> rows;
  rows.push_back(Row("Mic1", "Pa", "", 0, 10));
  // The literal is split before the C because a hex escape takes in as many hex digits as follow,
  // and "\xB0C" would be read as one character.
  rows.push_back(Row("Ger\xC3\xA4t \xC2\xB0" "C", "", "a \"quoted\"; text", -0.5, 1e20));
  const TPUTCTime from = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true);
  const TPUTCTime to = TPUTCTime::FromParts(2024, 1, 1, 0, 3, 0, 0, 0, 0, true);
  // Texts are quoted and inner quotes doubled, which keeps the semicolon inside the comment from
  // ending the field. Minimum and maximum stand unquoted, and each line ends in CR LF.
  EXPECT_EQ(WaveDescriptionText(config, rows, from, to),
            "\"sep=;\"\r\n"
            "\"Type of Export\";\"Normalization\";\"From (UTC)\";\"To (UTC)\"\r\n"
            "\"int16\";\"scope (per channel)\";\"01/01/24 00:00:00.000\";\"01/01/24 00:03:00.000\"\r\n"
            "\r\n"
            "\"Name\";\"Unit\";\"Comment\";\"MinValue\";\"MaxValue\"\r\n"
            "\"Mic1\";\"Pa\";\"\";0;10\r\n"
            "\"Ger\xC3\xA4t \xC2\xB0" "C\";\"\";\"a \"\"quoted\"\"; text\";-0.5;1E20\r\n");
}

// Exactly one of the four normalisation flags is set in each case. Line3Start holds the first two
// fields of the third line.
struct SPTextCase {
  int Type;
  bool Scope, MinMaxChannel, MinMaxAll, None;
  const char* Line3Start;
};

class WaveDescriptionTexts : public ::testing::TestWithParam<SPTextCase> {};

TEST_P(WaveDescriptionTexts, NamesTheTypeAndNormalisation) {
  const SPTextCase& c = GetParam();
  ExportTest::ScopedFormats formats(ExportTest::GermanFormats());
  SPWaveConfig config = Config(c.Type);
  // Config switches scope normalisation on, so all four flags are overwritten to leave only the
  // case's own one set.
  config.NormScope = c.Scope;
  config.NormMinMaxChannel = c.MinMaxChannel;
  config.NormMinMaxAll = c.MinMaxAll;
  config.NormNone = c.None;
  const TPUTCTime time = TPUTCTime::FromParts(2024, 2, 29, 13, 4, 5, 678, 0, 0, true);
  const std::string text = WaveDescriptionText(config, {}, time, time);
  // The German settings put a comma before the milliseconds, and the same time is used for both
  // ends of the range.
  const std::string expected = std::string(c.Line3Start) + ";\"29.02.2024 13:04:05,678\";\"29.02.2024 13:04:05,678\"\r\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"MaxValue\"\r\n")) << "ends after line 5 without rows";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveDescriptionTexts,
    ::testing::Values(SPTextCase{0, true, false, false, false, "\"float\";\"scope (per channel)\""},
                      SPTextCase{2, false, true, false, false, "\"int32\";\"min/max (per channel)\""},
                      SPTextCase{1, false, false, true, false, "\"int16\";\"min/max (all channels)\""},
                      SPTextCase{0, false, false, false, true, "\"float\";\"none\""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
