// Costs of the text exports' writers per call: a time stamp, a number (the plain settings and
// the general path with affixes and a three-character separator), a value text, a 64-line
// spectrum in Block mode, and an XML Value element.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Text/FormatSettings.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/AsciiValueLines.h"
#include "Morvane/Export/XmlExportWriter.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;

// One fixed time for all values and stamps, so that every call has the same digits to write.
const TPUTCTime kTime = TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 789, 123, 456, 60, 0, true);

// Plain-text settings: separate date and time, milliseconds in a column of their own.
Morvane::SPAsciiConfig Settings(const char* decimal, const char* prefix) {
  // The date and time patterns are set through this call and not through `config`, so a benchmark
  // gets both by calling Settings before its loop.
  SetFormatSettings({"%d.%m.%Y", "%H:%M:%S", ",", "AM", "PM"});
  Morvane::SPAsciiConfig config;
  config.TypeAscii = config.ModeBlock = config.ZoneSource = config.TimebaseAbsolute = true;
  config.Date = config.Time = config.SeparateSubSec = config.AccuracyMilli = true;
  config.DecimalSeparator = decimal;
  // Both flags are derived from the separator and must agree with it: "." gives false and true,
  // "," gives true and true, and "<.>" gives true and false because it has three characters.
  config.DecimalNotDot = config.DecimalSeparator != ".";
  config.DecimalSingleChar = config.DecimalSeparator.size() == 1;
  config.ColumnSeparator = "\t";
  config.LineSeparator = "\n";
  // The one argument serves as prefix and suffix alike; an empty string means no affix and leaves
  // HasNumberAffix false.
  config.NumberPrefix = config.NumberSuffix = prefix;
  config.HasNumberAffix = *prefix != 0;
  return config;
}

// Keeps the stream small between calls.
void Recycle(Common::TPMemoryStream& stream) {
  // Clearing only above 1 MiB (1'048'576 bytes) spreads its cost over many calls; clearing after
  // each write would add it to every measured call.
  if (stream.Size() > (1 << 20)) stream.Clear();
}

void BM_WriteTimeStamp(benchmark::State& state) {
  const Morvane::SPAsciiConfig config = Settings(",", "");
  Common::TPMemoryStream stream;
  for (auto _ : state) {
    Morvane::WriteTimeStamp(stream, kTime, config);
    Recycle(stream);
  }
}
BENCHMARK(BM_WriteTimeStamp);

void BM_WriteNumber(benchmark::State& state) {
  const bool general = state.range(0) != 0;
  // Argument 1 turns on everything the plain case avoids: a separator of several characters and an
  // affix on both sides of the number.
  const Morvane::SPAsciiConfig config = general ? Settings("<.>", "'") : Settings(".", "");
  const std::string format = "%.3f";
  Common::TPMemoryStream stream;
  double value = 1234.5678;
  for (auto _ : state) {
    Morvane::WriteNumber(stream, value, format, config);
    // The value moves by one step of the last printed digit, so successive calls write different
    // texts: 1234.568, then 1234.569.
    value += 0.001;
    Recycle(stream);
  }
  state.SetLabel(general ? "general path" : "plain settings");
}
BENCHMARK(BM_WriteNumber)->Arg(0)->Arg(1);

void BM_WriteValueText(benchmark::State& state) {
  const Morvane::SPAsciiConfig config = Settings(",", "");
  // Made once before the loop and released after it, so that only the writing is timed and not the
  // value's creation.
  TPValue* value = TPValue::NewDouble(1, kTime, 0, TPValueKind::Sample, 21.375);
  Common::TPMemoryStream stream;
  for (auto _ : state) {
    Morvane::WriteValueText(stream, value, "%.2f", config);
    Recycle(stream);
  }
  TPValue::Release(value);
}
BENCHMARK(BM_WriteValueText);

// Builds magnitudes from 1 to 442 in steps of 7 and phases from 0 to 315 in steps of 5; `largest`
// (449) lies above all the magnitudes. M_PI / 180 is the factor from degrees to radians. The
// caller has to release the value.
TPValue* Spectrum64() {
  std::vector<int32_t> magnitudes(64);
  std::vector<int32_t> phases(64);
  for (int n = 0; n < 64; ++n) {
    magnitudes[n] = n * 7 + 1;
    phases[n] = n * 5;
  }
  const float largest = 449;
  return TPValue::NewSpectrum(1, kTime, 0,
                              new Client::TPSpectrumValue(false, 0, 1500, &largest, nullptr, nullptr, nullptr, 0, 2.5f,
                                                          64, 0.01f, static_cast<float>(M_PI / 180.0),
                                                          magnitudes.data(), phases.data()));
}

// An iteration writes the whole spectrum, so the reported time covers all 64 lines together.
void BM_WriteValueLineSpectrum64(benchmark::State& state) {
  const Morvane::SPAsciiConfig config = Settings(",", "");
  TPValue* value = Spectrum64();
  Common::TPMemoryStream stream;
  for (auto _ : state) {
    Morvane::WriteValueLine(stream, value, "%.3f", config);
    Recycle(stream);
  }
  TPValue::Release(value);
}
BENCHMARK(BM_WriteValueLineSpectrum64);

// Does not go through Settings, since WriteXmlValue takes its options as arguments and no
// SPAsciiConfig.
void BM_WriteXmlValue(benchmark::State& state) {
  TPValue* value = TPValue::NewFloat(0x1234, kTime, 0x200, TPValueKind::Mean, 21.375f);
  Common::TPMemoryStream stream;
  for (auto _ : state) {
    Morvane::WriteXmlValue(stream, value, 3, "Avg", true, false);
    Recycle(stream);
  }
  TPValue::Release(value);
}
BENCHMARK(BM_WriteXmlValue);

}  // namespace
