// Value lines and rows of the CSV and plain-text exports.
#include "Morvane/Export/AsciiValueLines.h"

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiFormat.h"

namespace Morvane {

namespace {

std::string StateText(const Client::TPValue& value, const SPAsciiConfig& config) {
  return FormatValueState(static_cast<uint32_t>(value.state), static_cast<uint32_t>(value.state >> 32), config);
}

// The time of a value as a time with display mode 2 (the formatter sets its own).
TPUTCTime ValueTime(const Client::TPValue& value) {
  TPUTCTime time = value.GetStamp();
  time.displayMode = TPUTCTime::DisplayLocal;
  return time;
}

// The data of one spectral line: magnitude and phase, the phase alone or the magnitude alone.
std::string SpectralLineData(const Client::TPSpectrumValue& spectrum, uint32_t line, const std::string& format,
                             const SPAsciiConfig& config) {
  const std::string& cs = config.ColumnSeparator;
  if (spectrum.HasMagnitudeAndPhase()) {
    float magnitude = 0;
    float phase = 0;
    spectrum.GetMagnitudeAndPhase(line, magnitude, phase);
    return FormatNumber(magnitude, format, config) + cs + FormatNumber(phase, format, config);
  }
  const std::string number = FormatNumber(spectrum.GetMagnitude(line), format, config);
  // A phase-only spectrum leaves the magnitude column empty, so the phase still lands in its own
  // column. The number comes from GetMagnitude in both cases.
  return spectrum.HasPhaseOnly() ? cs + number : number;
}

// Time, speed and state belong to the whole spectrum and appear on its first line alone; index,
// frequency and data are written for each spectral line.
void WriteSpectrumLines(Common::TPMemoryStream& stream, const Client::TPValue& value,
                        const Client::TPSpectrumValue& spectrum, const std::string& format,
                        const SPAsciiConfig& config) {
  const std::string& cs = config.ColumnSeparator;
  const std::string& ls = config.LineSeparator;
  std::string line = FormatTimeStamp(ValueTime(value), config) + cs + FormatNumber(spectrum.Speed, format, config) +
                     cs + FormatNumber(1, IndexNumberFormat, config) + cs;
  if (config.ValueState) line += StateText(value, config) + cs;
  line += FormatNumber(spectrum.GetFrequency(0), format, config) + cs + SpectralLineData(spectrum, 0, format, config) + ls;
  AppendText(stream, line);
  const std::string emptyTime = FormatEmptyTimeColumns(config);
  for (uint32_t n = 1; n < spectrum.LineCount; ++n) {
    // Fields left out keep their separators so the columns stay aligned. With ValueState and ";"
    // the second line is the empty time columns, then ";;2;;", the frequency, ";" and the data:
    // speed and state are empty. The index counts from 1, hence n + 1.
    line = emptyTime + cs + cs + FormatNumber(n + 1.0, IndexNumberFormat, config);
    if (config.ValueState) line += cs;
    line += cs + FormatNumber(spectrum.GetFrequency(n), format, config) + cs +
            SpectralLineData(spectrum, n, format, config) + ls;
    AppendText(stream, line);
  }
}

// The values of a channel's column group; a missing one is the current value.
void WriteColumnGroup(Common::TPMemoryStream& stream, const SPASCIIChannelInfo& row, const SPAsciiConfig& config) {
  // WriteAsciiRow calls this only for a row with a current value, so the fallback leaves no null
  // among the columns used.
  const Client::TPValue* current = row.CurrentValue;
  auto orCurrent = [current](const Client::TPValue* value) { return value ? value : current; };
  const Client::TPValue* columns[3] = {};
  int count = 0;
  // The order is mean, minimum, maximum. The count has to agree with config.ValueColumns(), which
  // sizes the empty group, or rows with and without a value would not line up.
  if (config.UsesMinMax()) {
    if (config.UsesMean()) columns[count++] = orCurrent(row.MeanValue);
    columns[count++] = orCurrent(row.MinValue);
    columns[count++] = orCurrent(row.MaxValue);
  } else {
    columns[count++] = config.UsesMean() ? orCurrent(row.MeanValue) : current;
  }
  for (int n = 0; n < count; ++n) {
    AppendText(stream, config.ColumnSeparator);
    WriteValueText(stream, columns[n], row.NumberFormat, config);
  }
  // One state stands for the whole group, taken from its first column: the mean if there is one,
  // otherwise the minimum or the current value.
  if (config.ValueState) AppendText(stream, config.ColumnSeparator + StateText(*columns[0], config));
}

}  // namespace

// Has to run before the first WriteAsciiRow with this configuration. Three value columns plus the
// state give four separators, ";;;;" for ";", just what a group of empty fields would take.
void BuildEmptyChannelColumns(const SPAsciiConfig& config, TPAsciiExportContext& context) {
  context.EmptyChannelColumns.clear();
  const int columns = config.ValueColumns() + (config.ValueState ? 1 : 0);
  for (int n = 0; n < columns; ++n) context.EmptyChannelColumns += config.ColumnSeparator;
}

bool WriteValueLine(Common::TPMemoryStream& stream, const Client::TPValue* value, const std::string& numberFormat,
                    const SPAsciiConfig& config) {
  if (!value) return true;
  if (value->type == Client::TPValueType::Spectrum) {
    // A value of spectrum type that yields no spectrum produces no line, and the call still
    // returns true.
    if (const Client::TPSpectrumValue* spectrum = value->GetSpectrum())
      WriteSpectrumLines(stream, *value, *spectrum, numberFormat, config);
    return true;
  }
  WriteTimeStamp(stream, ValueTime(*value), config);
  AppendText(stream, config.ColumnSeparator);
  // A value of type None keeps its line with time and state; just the value field stays empty.
  if (value->type != Client::TPValueType::None) WriteValueText(stream, value, numberFormat, config);
  if (config.ValueState) AppendText(stream, config.ColumnSeparator + StateText(*value, config));
  AppendText(stream, config.LineSeparator);
  return true;
}

bool WriteAsciiRow(Common::TPMemoryStream& stream, const TPUTCTime& time, const SPAsciiConfig& config,
                   const TPAsciiExportContext& context) {
  WriteTimeStamp(stream, time, config);
  for (const SPASCIIChannelInfo& row : context.Rows) {
    // The current value decides even when statistics are held: without it the group stays empty.
    // With OnlyChanges an unchanged channel is left empty too, but the row and its time stamp are
    // still written.
    if (row.CurrentValue && (!config.OnlyChanges || row.Changed))
      WriteColumnGroup(stream, row, config);
    else
      AppendText(stream, context.EmptyChannelColumns);
  }
  AppendText(stream, config.LineSeparator);
  return true;
}

}  // namespace Morvane
