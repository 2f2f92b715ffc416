/*
 * Checks how the DIAdem export settings are read from an XML node and how a grid interval becomes
 * a number with a unit. Some tests store text attributes below a Parameter child and compare the
 * configuration that comes out; others give nanosecond intervals to the display functions and
 * expect a value with a unit index. The remaining ones join both: the stored value and unit are
 * kept for the waveform when they multiply to the grid interval, and are derived from that
 * interval otherwise. Cases that need a configuration build a new one, so none sees the values of
 * the one before.
 */
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Export/DIAdemSettings.h"

namespace Morvane {
namespace {

struct Settings {
  // The configuration comes first because the node is created inside it while the members are
  // built. The final true of GetNode and GetChild asks for a missing node to be created.
  Common::TPXMLConfig config{{}};
  Common::TPXMLNode* node = config.GetNode(nullptr, "Converter/DIADEM", true);
  Common::TPXMLNode* Parameter() { return node->GetChild("Parameter", true); }
};

TEST(DIAdemSettings, AMissingParameterGivesTheDefaultsAndIsCreated) {
  Settings settings;
  // Without the creating argument the lookup just answers null, so this check does not itself make
  // the node whose creation is tested.
  ASSERT_EQ(settings.node->GetChild("Parameter"), nullptr);
  SPDIAdemConfig config;
  // A leftover text shows that reading replaces what the configuration held, even when the key is
  // missing.
  config.IntervalUnit = "stale";
  EXPECT_TRUE(ReadDIAdemConfig(config, settings.node));
  EXPECT_NE(settings.node->GetChild("Parameter"), nullptr);
  EXPECT_EQ(config.BlockMode, 0);
  EXPECT_EQ(config.Equidistant, 1);
  // The default interval is a minute while the default value and unit say one second. The two do
  // not agree, which is why the waveform tests below expect a derived pair for the defaults.
  EXPECT_EQ(config.Interval, 60'000'000'000);
  EXPECT_EQ(config.IntervalValue, 1);
  EXPECT_EQ(config.IntervalUnit, "Sekunden");
  EXPECT_EQ(config.GridOrigin.count, TPUTCTime::ZeroTime().count);
  EXPECT_EQ(config.StartTime.count, TPUTCTime::MinTime().count);
}

TEST(DIAdemSettings, KeysAsTheyAreStored) {
  struct Case {
    const char* why;
    const char* key;
    const char* text;
    uint8_t blockMode;
    int64_t interval;
    int32_t intervalValue;
  };
  // Each case stores one key only, so the other columns show the defaults. Mode is compared with
  // its case, a negative duration is taken as it stands, and a text that cannot be read leaves the
  // default and does not become zero.
  const Case cases[] = {
      {"Block selects block mode", "Mode", "Block", 1, 60'000'000'000, 1},
      {"block in lower case does not", "Mode", "block", 0, 60'000'000'000, 1},
      {"any other mode text", "Mode", "All Values", 0, 60'000'000'000, 1},
      {"half a second", "Interval", "PT0.5S", 0, 500'000'000, 1},
      {"a minus inside the duration: minus 1 s", "Interval", "PT-1S", 0, -1'000'000'000, 1},
      {"no time at all", "Interval", "soon", 0, 60'000'000'000, 1},
      {"a value that is no number", "IntervalValue", "ten", 0, 60'000'000'000, 1},
      {"a value", "IntervalValue", "90", 0, 60'000'000'000, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Settings settings;
    settings.Parameter()->InternalSetAttribute(c.key, c.text, false);
    SPDIAdemConfig config;
    ReadDIAdemConfig(config, settings.node);
    EXPECT_EQ(config.BlockMode, c.blockMode);
    EXPECT_EQ(config.Equidistant, 1 - c.blockMode);
    EXPECT_EQ(config.Interval, c.interval);
    EXPECT_EQ(config.IntervalValue, c.intervalValue);
  }
}

TEST(DIAdemSettings, TheDisplayRuleTakesTheLargestUnitThatFits) {
  struct Case {
    int64_t interval;
    std::optional<std::pair<int32_t, size_t>> shown;
  };
  // The unit indexes 0 to 4 run from microseconds to hours, and a unit fits when it divides the
  // interval without a rest and gives at most 1,000,000. For 90 s neither hours nor minutes divide
  // evenly, so 90 seconds remain. The limit itself still fits, as the million hours show.
  const Case cases[] = {
      {90'000'000'000, std::pair{90, size_t{2}}},           // 90 seconds
      {1'500'000, std::pair{1500, size_t{0}}},              // 1.5 ms: 1500 microseconds
      {60'000'000'000, std::pair{1, size_t{3}}},            // a minute
      {3'600'000'000'000, std::pair{1, size_t{4}}},         // an hour
      {1'000'000LL * 3'600'000'000'000, std::pair{1'000'000, size_t{4}}},
      {1'000, std::pair{1, size_t{0}}},
      {2'000'000'000'000'000, std::nullopt},                // 2,000,000 s: no unit within 1,000,000
      {500, std::nullopt},                                  // below a microsecond
      {1'500, std::nullopt},
      {0, std::nullopt},
      {-60'000'000'000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    const auto shown = IntervalDisplay(c.interval);
    // An ASSERT, because the comparison below reads the expected pair, which is empty where no
    // unit fits.
    ASSERT_EQ(shown.has_value(), c.shown.has_value());
    if (!shown) continue;
    EXPECT_EQ(shown->value, c.shown->first);
    EXPECT_EQ(shown->unit, c.shown->second);
  }
}

TEST(DIAdemSettings, TheDialogsShowOneSecondBelowAMicrosecondAndWhereNoUnitFits) {
  struct Case {
    int64_t interval;
    int32_t value;
    size_t unit;
  };
  // Intervals for which the display rule has no answer, such as 999 ns, 1,500 ns, zero or a
  // negative one, give 1 with unit 2, a second. The others follow the rule: 7,200 s is shown as 2
  // hours.
  const Case cases[] = {
      {90'000'000'000, 90, 2},       {1'500'000, 1500, 0}, {1'000, 1, 0},
      {999, 1, 2},                   {0, 1, 2},            {-60'000'000'000, 1, 2},
      {2'000'000'000'000'000, 1, 2}, {1'500, 1, 2},        {7'200'000'000'000, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    const SPIntervalDisplay shown = ShownInterval(c.interval);
    EXPECT_EQ(shown.value, c.value);
    EXPECT_EQ(shown.unit, c.unit);
  }
}

TEST(DIAdemSettings, TheWaveformIntervalIsKeptOnlyWhenItEqualsTheGrid) {
  struct Case {
    const char* why;
    int64_t interval;
    int32_t value;
    const char* unit;
    // Language 1 gives English texts and 2 German ones. It has an effect only on a derived pair; a
    // kept pair is returned with its stored text, whatever its language.
    int language;
    double increment;
    const char* shownUnit;
    bool derived;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The first pair is kept because 60 times a second is the grid of 60 s. One "Sekunden" on the
  // same grid is not equal and becomes 1 minute. Where no unit fits, the interval is stated in
  // seconds, so 500 ns gives 5e-07. The largest int32 in hours is about 7.7e21 ns and must not
  // wrap round to a false match.
  const Case cases[] = {
      {"a consistent node is kept", 60'000'000'000, 60, "Sekunden", 2, 60, "Sekunden", false},
      {"English texts count too", 60'000'000'000, 1, "Minute", 2, 1, "Minute", false},
      {"the defaults on a minute grid, English", 60'000'000'000, 1, "Sekunden", 1, 1, "Minute", true},
      {"the defaults on a minute grid, German: one takes the singular", 60'000'000'000, 1, "Sekunden", 2, 1, "Minute",
       true},
      {"two minutes, German: the plural", 120'000'000'000, 1, "Sekunden", 2, 2, "Minuten", true},
      {"one second, German", 1'000'000'000, 1, "Minute", 2, 1, "Sekunde", true},
      {"the German singular is a unit text too", 60'000'000'000, 60, "Sekunde", 1, 60, "Sekunde", false},
      {"a unit text the dialog never shows", 1'000'000'000, 1, "sec", 1, 1, "Second", true},
      {"a 500 ns grid goes in seconds", 500, 1, "Sekunden", 1, 5e-07, "Second", true},
      {"no unit within reach, German", 2'000'000'000'000'000, 1, "Stunden", 2, 2e6, "Sekunden", true},
      {"a product beyond 64 bits", 3'600'000'000'000, kMax, "Stunden", 1, 1, "Hour", true},
      {"a negative value", 3'600'000'000'000, -1, "Stunden", 1, 1, "Hour", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SPDIAdemConfig config;
    config.Interval = c.interval;
    config.IntervalValue = c.value;
    config.IntervalUnit = c.unit;
    const SPWaveformInterval written = WaveformInterval(config, c.language);
    EXPECT_EQ(written.increment, c.increment);
    EXPECT_EQ(written.unit, c.shownUnit);
    EXPECT_EQ(written.derived, c.derived);
  }
}

// A missing IntervalValue is 1 and a missing IntervalUnit "Sekunden", as are an unreadable
// value: stated as they are where they give the grid, derived from Interval where they do not.
// Only keys the node held (a readable value, a unit) make a derived pair worth a Warning.
TEST(DIAdemSettings, MissingKeysTakeTheirDefaultsWhichAreStatedWhereTheyGiveTheGrid) {
  struct Case {
    const char* why;
    std::vector<std::pair<const char*, const char*>> keys;
    double increment;
    const char* unit;
    bool derived;
    bool stated;
  };
  // The last column tells whether the node held a usable key. The text "one" alone would not
  // count, but next to a stored unit the pair is stated; "two" without a unit is not. A stored
  // value of 2 on a 2 s grid agrees with the default unit and is kept.
  const Case cases[] = {
      {"both given", {{"Interval", "PT1S"}, {"IntervalValue", "1"}, {"IntervalUnit", "Sekunden"}}, 1, "Sekunden",
       false, true},
      {"no pair on a second grid", {{"Interval", "PT1S"}}, 1, "Sekunden", false, false},
      {"no unit", {{"Interval", "PT1S"}, {"IntervalValue", "1"}}, 1, "Sekunden", false, true},
      {"no value", {{"Interval", "PT1S"}, {"IntervalUnit", "Sekunden"}}, 1, "Sekunden", false, true},
      {"a value that is no number, a second grid",
       {{"Interval", "PT1S"}, {"IntervalValue", "one"}, {"IntervalUnit", "Sekunden"}}, 1, "Sekunden", false, true},
      {"the defaults on the default minute grid", {}, 1, "Minute", true, false},
      {"no pair on a 2 s grid", {{"Interval", "PT2S"}}, 2, "Second", true, false},
      {"a value that is no number, a 2 s grid", {{"Interval", "PT2S"}, {"IntervalValue", "two"}}, 2, "Second", true,
       false},
      {"a value of the default unit", {{"Interval", "PT2S"}, {"IntervalValue", "2"}}, 2, "Sekunden", false, true},
      {"a unit not giving the grid", {{"Interval", "PT2S"}, {"IntervalUnit", "Minuten"}}, 2, "Second", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Settings settings;
    for (const auto& [key, text] : c.keys) settings.Parameter()->InternalSetAttribute(key, text, false);
    SPDIAdemConfig config;
    ReadDIAdemConfig(config, settings.node);
    // The language is English here, so "Sekunden" in a result comes from the stored or default
    // pair and "Second" or "Minute" from a derived one.
    const SPWaveformInterval written = WaveformInterval(config, 1);
    EXPECT_EQ(written.increment, c.increment);
    EXPECT_EQ(written.unit, c.unit);
    EXPECT_EQ(written.derived, c.derived);
    EXPECT_EQ(config.IntervalStated, c.stated);
  }
}

}  // namespace
}  // namespace Morvane
