#pragma once
// The TDM export's settings (node Converter/DIADEM, element Parameter) and the interval
// display rule that the export and the settings dialogs share. GUI thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Morvane/Export/ExportGrid.h"

namespace Common {
class TPXMLNode;
}

namespace Morvane {

struct SPDIAdemConfig {
  uint8_t BlockMode = 0;
  uint8_t Equidistant = 0;
  int64_t Interval = 0;  // grid spacing, ns
  SPExportInterval IntervalRead;  // the Interval as written and how it was read; Interval is its ns
  int32_t IntervalValue = 0;
  std::string IntervalUnit;
  TPUTCTime GridOrigin;
  TPUTCTime StartTime;
  // The node stated IntervalValue (a number) or IntervalUnit: a waveform interval derived
  // because they do not give Interval is worth a Warning.
  bool IntervalStated = true;
};

// Fills `config` from the node's Parameter element (created when missing), each missing or
// unreadable key taking its default: Mode "Equidistant", Interval 1 minute, IntervalValue 1,
// IntervalUnit "Sekunden". Always true.
bool ReadDIAdemConfig(SPDIAdemConfig& config, Common::TPXMLNode* node);

// The dialogs' time units, smallest first, with their English and German texts (the dialogs'
// lists show the German plural; a count of 1 takes the German singular).
struct SPIntervalUnit {
  int64_t nanoseconds;
  const char* english;
  const char* german;
  const char* germanSingular;
};
inline constexpr std::array<SPIntervalUnit, 5> kIntervalUnits{{
    {1'000, "Microsecond", "Mikrosekunden", "Mikrosekunde"},
    {1'000'000, "Millisecond", "Millisekunden", "Millisekunde"},
    {1'000'000'000, "Second", "Sekunden", "Sekunde"},
    {60'000'000'000, "Minute", "Minuten", "Minute"},
    {3'600'000'000'000, "Hour", "Stunden", "Stunde"},
}};
inline constexpr size_t kSecondUnit = 2;

// The text of unit `index` in `language` (2 German, any other English), as the dialogs' lists
// show it.
const char* IntervalUnitText(size_t index, int language);
// The text of unit `index` after the number `count`: in German the singular for 1.
const char* IntervalUnitText(size_t index, int language, double count);

struct SPIntervalDisplay {
  int32_t value;
  size_t unit;  // index into kIntervalUnits
};

// The display rule: the first of hour, minute, second, millisecond and microsecond that
// divides `interval` (ns) with a quotient of at most 1,000,000; none when no unit fits.
std::optional<SPIntervalDisplay> IntervalDisplay(int64_t interval);

// What a settings dialog shows for `interval` (ns): a span below 1,000 ns (negative included)
// counts as one second, and where no unit fits it shows 1 Second.
SPIntervalDisplay ShownInterval(int64_t interval);

// The waveform increment and x unit an equidistant export writes: `IntervalValue` and
// `IntervalUnit` as they are when their product (the unit one of the unit texts) is
// `Interval`; otherwise both come from `Interval` by the display rule in `language` (derived),
// and when no unit fits the interval goes in seconds. Copied, a grid of one minute would be
// stated as the defaults' 1 second.
struct SPWaveformInterval {
  double increment = 0;
  std::string unit;
  bool derived = false;
};
SPWaveformInterval WaveformInterval(const SPDIAdemConfig& config, int language);

}  // namespace Morvane
