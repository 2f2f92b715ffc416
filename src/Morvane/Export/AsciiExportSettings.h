#pragma once
// The settings of the CSV, plain-text and XML export: the node Converter/ASCII of the program
// configuration read into one record per export. The record is filled once, before anything is
// written, completed by the channel list (HasSpectrum) and the read loop (RelativeStart), and
// only read by the writers. GUI thread, within one export.
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Morvane/Export/ExportGrid.h"

namespace Common {
class TPXMLNode;
}

namespace Morvane {

struct SPAsciiConfig {
  bool TypeCsv = false;
  bool TypeAscii = false;
  bool TypeXml = false;
  bool ModeBlock = false;
  bool ModeEquidistant = false;
  bool ModeAdaptive = false;
  bool UsePreCalcValues = false;
  bool StartValue = false;
  bool ValueState = false;
  bool OnlyChanges = false;
  bool MeanValue = false;
  bool MinMaxValues = false;
  bool Header = false;
  bool Comment = false;
  bool Location = false;
  bool Range = false;
  bool Date = false;
  bool Time = false;
  bool DateTimeOneColumn = false;
  bool AccuracyMilli = false;
  bool AccuracyMicro = false;
  bool SeparateSubSec = false;
  bool ZoneUtc = false;
  bool ZoneLocal = false;
  bool ZoneSource = false;
  bool FractionalDigitsFixed = false;
  int32_t FractionalDigits = 0;
  bool DecimalNotDot = false;
  bool DecimalSingleChar = false;
  bool HasNumberAffix = false;
  bool HasTextAffix = false;
  std::string DecimalSeparator;
  std::string ColumnSeparator;
  std::string LineSeparator;
  std::string NumberPrefix;
  std::string NumberSuffix;
  std::string TextPrefix;
  std::string TextSuffix;
  std::string TimePrefix;
  std::string TimeSuffix;
  std::string FileExt;
  bool TimebaseAbsolute = false;
  bool TimebaseFile = false;
  bool TimebaseSection = false;
  bool HasSpectrum = false;
  int64_t Interval = 0;
  SPExportInterval IntervalRead;  // the Interval as written and how it was read; Interval is its ns
  TPUTCTime TimebaseOrigin;
  TPUTCTime RelativeStart;

  // Minimum, maximum and mean columns exist in Equidistant mode only: the other modes read
  // samples, so those columns would repeat the current value.
  bool UsesMinMax() const { return ModeEquidistant && MinMaxValues; }
  bool UsesMean() const { return ModeEquidistant && MeanValue; }
  // The value columns of a channel in a row: mean, minimum and maximum; minimum and maximum;
  // or one (the mean or the current value).
  int ValueColumns() const { return UsesMinMax() ? (UsesMean() ? 3 : 2) : 1; }
  // The fraction of a second has a column of its own.
  bool SubSecondColumn() const { return Time && SeparateSubSec && (AccuracyMilli || AccuracyMicro); }
};

// The custom extension when the node holds none.
inline constexpr const char* kDefaultAsciiFileExt = "txt";

// Fills `config` from the Converter/ASCII node, creating its missing Parameter, Format and
// ExtFormat children. `csv`, `ascii`, `xml`: the file type the conversion chose (all false:
// the node's FileType). Always true: no setting is an error.
bool ReadAsciiConfig(SPAsciiConfig& config, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml,
                     TPUTCTime fileStart, TPUTCTime rangeStart);

}  // namespace Morvane
