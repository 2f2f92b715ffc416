/*
 * Turns the export's settings attributes into a config and picks the number and unit that stand
 * for a nanosecond interval. ReadDIAdemConfig stores the grid spacing and the separately stated
 * value and unit side by side, without reconciling them; WaveformInterval compares them and goes
 * by the spacing when they disagree. IntervalDisplay holds the rule shared with ShownInterval, and
 * units travel as indices into kIntervalUnits.
 */
#include "Morvane/Export/DIAdemSettings.h"

#include <cstring>

#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Export/ExportGrid.h"

namespace Morvane {

namespace {

constexpr int kGerman = 2;
constexpr int64_t kDisplayMaximum = 1'000'000;

// The unit whose English or German text is `text` exactly.
std::optional<size_t> UnitOfText(const std::string& text) {
  for (size_t i = 0; i < kIntervalUnits.size(); ++i) {
    const SPIntervalUnit& unit = kIntervalUnits[i];
    if (text == unit.english || text == unit.german || text == unit.germanSingular) return i;
  }
  return std::nullopt;
}

}  // namespace

bool ReadDIAdemConfig(SPDIAdemConfig& config, Common::TPXMLNode* node) {
  config = SPDIAdemConfig{};
  Common::TPXMLNode* parameter = node != nullptr ? node->GetChild("Parameter", true) : nullptr;
  std::string mode = "Equidistant";
  SPExportInterval interval;
  int32_t intervalValue = 1;
  std::string intervalUnit = "Sekunden";
  bool stated = false;
  if (parameter != nullptr) {
    parameter->GetAttribute("Mode", mode);
    interval = ReadExportInterval(parameter);
    const bool valueRead = parameter->GetAttributeInt("IntervalValue", intervalValue);
    // Sets the default again, so the result does not depend on what a failed read leaves in the
    // variable.
    if (!valueRead) intervalValue = 1;
    const bool unitRead = parameter->GetAttribute("IntervalUnit", intervalUnit);
    if (!unitRead) intervalUnit = "Sekunden";
    stated = valueRead || unitRead;
  }
  // Any mode text other than exactly "Block" counts as equidistant, so just one of the two flags
  // is set.
  config.BlockMode = mode == "Block";
  config.Equidistant = !config.BlockMode;
  config.Interval = interval.ns;
  config.IntervalRead = interval;
  config.IntervalValue = intervalValue;
  config.IntervalUnit = intervalUnit;
  config.IntervalStated = stated;
  config.GridOrigin = TPUTCTime::ZeroTime();
  config.StartTime = TPUTCTime::MinTime();
  return true;
}

const char* IntervalUnitText(size_t index, int language) {
  return language == kGerman ? kIntervalUnits[index].german : kIntervalUnits[index].english;
}

const char* IntervalUnitText(size_t index, int language, double count) {
  if (language == kGerman && count == 1) return kIntervalUnits[index].germanSingular;
  return IntervalUnitText(index, language);
}

std::optional<SPIntervalDisplay> IntervalDisplay(int64_t interval) {
  if (interval <= 0) return std::nullopt;
  // Runs from hours down to microseconds, so the largest fitting unit wins: 90'000'000'000 ns is
  // no whole number of hours or minutes and gives 90 seconds.
  for (size_t i = kIntervalUnits.size(); i-- > 0;) {
    const int64_t unit = kIntervalUnits[i].nanoseconds;
    // The quotient limit also keeps the cast to int32_t lossless.
    if (interval % unit == 0 && interval / unit <= kDisplayMaximum) {
      return SPIntervalDisplay{static_cast<int32_t>(interval / unit), i};
    }
  }
  return std::nullopt;
}

SPIntervalDisplay ShownInterval(int64_t interval) {
  constexpr int64_t kShortest = 1'000;
  if (interval < kShortest) interval = kIntervalUnits[kSecondUnit].nanoseconds;
  // 1'500 ns passes the check above but divides by no unit, so it too shows as 1 second.
  return IntervalDisplay(interval).value_or(SPIntervalDisplay{1, kSecondUnit});
}

SPWaveformInterval WaveformInterval(const SPDIAdemConfig& config, int language) {
  if (const auto unit = UnitOfText(config.IntervalUnit)) {
    int64_t span;
    // The overflow test comes first because `span` holds the true product only without overflow.
    // 500 "Millisekunden" with a spacing of 500'000'000 ns matches and is kept as written.
    if (!__builtin_mul_overflow(static_cast<int64_t>(config.IntervalValue), kIntervalUnits[*unit].nanoseconds, &span) &&
        span == config.Interval) {
      return {static_cast<double>(config.IntervalValue), config.IntervalUnit, false};
    }
  }
  if (const auto display = IntervalDisplay(config.Interval)) {
    const auto value = static_cast<double>(display->value);
    return {value, IntervalUnitText(display->unit, language, value), true};
  }
  // Reached for 1'500 ns, for example, which becomes 0.0000015 seconds.
  const double seconds = static_cast<double>(config.Interval) / 1e9;
  return {seconds, IntervalUnitText(kSecondUnit, language, seconds), true};
}

}  // namespace Morvane
