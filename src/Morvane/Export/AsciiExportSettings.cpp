// Reading the export settings node into the settings record.
#include "Morvane/Export/AsciiExportSettings.h"

#include "Common/Text/FormatSettings.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Export/ExportGrid.h"

namespace Morvane {

namespace {

// Fills the settings record from the attributes of three child nodes and the FileType child,
// substituting a default for each setting that cannot be read. ReadAsciiConfig resets the record
// and settles the file type before anything else, because the separator readers replace stored
// texts with fixed ones for CSV. Mode, time base and time zone each end with exactly one flag set,
// since an unknown word falls to the default choice.
bool ReadBoolSetting(Common::TPXMLNode* node, const char* name, bool fallback) {
  bool value = fallback;
  return node->GetAttributeBool(name, value) ? value : fallback;
}

std::string ReadTextSetting(Common::TPXMLNode* node, const char* name, const std::string& fallback) {
  std::string value;
  return node->GetAttribute(name, value) ? value : fallback;
}

// A text setting for the plain-text and XML types; CSV forces its own.
std::string ReadSeparatorSetting(Common::TPXMLNode* node, const char* name, const std::string& fallback,
                                 const SPAsciiConfig& config, const char* csvText) {
  // For CSV the stored text is dropped, so a node shared with the plain-text export cannot change
  // the CSV layout.
  const std::string value = ReadTextSetting(node, name, fallback);
  return config.TypeCsv ? std::string(csvText) : value;
}

void ReadFileType(SPAsciiConfig& config, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml) {
  // One true argument is enough to ignore the node's FileType, and the three flags are copied as
  // they come, without being made exclusive.
  if (csv || ascii || xml) {
    config.TypeCsv = csv;
    config.TypeAscii = ascii;
    config.TypeXml = xml;
    return;
  }
  Common::TPXMLNode* child = asciiNode->GetChild("FileType");
  const std::string type = child ? child->GetMyValue() : std::string();
  // The comparison is exact: "XML" selects XML, while "xml", an empty text or a missing child
  // selects CSV.
  config.TypeXml = type == "XML";
  config.TypeAscii = type == "ASCII";
  config.TypeCsv = !config.TypeXml && !config.TypeAscii;
}

void ReadParameter(SPAsciiConfig& config, Common::TPXMLNode* node, TPUTCTime fileStart, TPUTCTime rangeStart) {
  const std::string mode = ReadTextSetting(node, "Mode", "Equidistant");
  config.ModeBlock = mode == "Block";
  config.ModeAdaptive = mode == "Adaptive";
  config.ModeEquidistant = !config.ModeBlock && !config.ModeAdaptive;
  config.UsePreCalcValues = ReadBoolSetting(node, "UsePreCalcValues", false);
  config.StartValue = ReadBoolSetting(node, "StartValue", false);
  config.ValueState = ReadBoolSetting(node, "ValueState", false);
  config.OnlyChanges = ReadBoolSetting(node, "OnlyChanges", false);
  config.MeanValue = ReadBoolSetting(node, "MeanValue", false);
  config.MinMaxValues = ReadBoolSetting(node, "MinMaxValues", false);

  const std::string timebase = ReadTextSetting(node, "Timebase", "Absolute");
  config.TimebaseFile = timebase == "File";
  config.TimebaseSection = timebase == "Section";
  config.TimebaseAbsolute = !config.TimebaseFile && !config.TimebaseSection;
  // File counts from the start of the file, Section from the start of the exported range, and
  // Absolute keeps the zero time as origin.
  config.TimebaseOrigin =
      config.TimebaseFile ? fileStart : (config.TimebaseSection ? rangeStart : TPUTCTime::ZeroTime());

  config.IntervalRead = ReadExportInterval(node);
  config.Interval = config.IntervalRead.ns;
}

void ReadFormat(SPAsciiConfig& config, Common::TPXMLNode* node) {
  config.Header = ReadBoolSetting(node, "Header", true);
  config.Comment = ReadBoolSetting(node, "Comment", false);
  config.Location = ReadBoolSetting(node, "Location", false);
  config.Range = ReadBoolSetting(node, "Range", false);
  config.Date = ReadBoolSetting(node, "Date", true);
  config.Time = ReadBoolSetting(node, "Time", true);
  // The stored setting has the opposite sense, so its default of true means separate columns.
  config.DateTimeOneColumn = !ReadBoolSetting(node, "SeparateDateTime", true);
  const std::string accuracy = ReadTextSetting(node, "TimeAccuracy", "Second");
  // With neither accuracy flag set, the times have whole seconds; that covers "Second" and any
  // unknown word.
  config.AccuracyMilli = accuracy == "MilliSecond";
  config.AccuracyMicro = accuracy == "MicroSecond";
  config.SeparateSubSec = ReadBoolSetting(node, "SeparateSubSec", true);
  const std::string zone = ReadTextSetting(node, "Timezone", "Source");
  config.ZoneUtc = zone == "UTC";
  config.ZoneLocal = zone == "Local";
  config.ZoneSource = !config.ZoneUtc && !config.ZoneLocal;
  config.FractionalDigitsFixed = ReadBoolSetting(node, "FractionalDigitsFixed", false);
  int32_t digits = 2;
  // The number is not limited here; RowNumberFormat refuses what gives no usable format, for
  // example 1000 with its four digits.
  config.FractionalDigits = node->GetAttributeInt("FractionalDigits", digits) ? digits : 2;
}

void ReadExtFormat(SPAsciiConfig& config, Common::TPXMLNode* node) {
  const std::string systemSeparator = GetFormatSettings().decimalSeparator;
  // CSV takes the system's decimal separator whatever the node says; a decimal comma does not
  // clash with the ";" forced between columns.
  config.DecimalSeparator = config.TypeCsv ? systemSeparator : ReadTextSetting(node, "DecimalSeparator", systemSeparator);
  config.DecimalNotDot = config.DecimalSeparator != ".";
  // The size counts bytes, so one non-ASCII character in UTF-8 does not count as a single char.
  config.DecimalSingleChar = config.DecimalSeparator.size() == 1;

  config.ColumnSeparator = ReadSeparatorSetting(node, "ColumnSeparator", "\t", config, ";");
  config.LineSeparator = ReadSeparatorSetting(node, "LineSeparator", "\n", config, "\r\n");
  config.NumberPrefix = ReadSeparatorSetting(node, "NumberPrefix", "", config, "");
  config.NumberSuffix = ReadSeparatorSetting(node, "NumberSuffix", "", config, "");
  // Both affix flags are derived after the CSV override, so for CSV numbers never have an affix
  // and texts always do.
  config.HasNumberAffix = !config.NumberPrefix.empty() || !config.NumberSuffix.empty();
  config.TextPrefix = ReadSeparatorSetting(node, "TextPrefix", "", config, "\"");
  config.TextSuffix = ReadSeparatorSetting(node, "TextSuffix", "", config, "\"");
  config.HasTextAffix = !config.TextPrefix.empty() || !config.TextSuffix.empty();
  config.TimePrefix = ReadSeparatorSetting(node, "TimePrefix", "", config, "");
  config.TimeSuffix = ReadSeparatorSetting(node, "TimeSuffix", "", config, "");

  if (ReadBoolSetting(node, "CustomExt", false)) {
    config.FileExt = ReadTextSetting(node, "FileExt", kDefaultAsciiFileExt);
    // AsciiDestination adds the "." itself, so ".txt" is stored as "txt". Only one dot is removed,
    // and "." alone becomes empty, which leaves the destination name as it is.
    if (!config.FileExt.empty() && config.FileExt[0] == '.') config.FileExt.erase(0, 1);
  }
  // Must stay after the custom extension, which it overrides for CSV.
  if (config.TypeCsv) config.FileExt = "csv";
}

}  // namespace

bool ReadAsciiConfig(SPAsciiConfig& config, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml,
                     TPUTCTime fileStart, TPUTCTime rangeStart) {
  // Starting from a fresh record keeps settings of an earlier export from surviving where the
  // readers assign nothing, such as FileExt without CustomExt.
  config = SPAsciiConfig();
  // The readers use these three nodes without a null check, unlike the FileType child, which may
  // be missing.
  Common::TPXMLNode* parameter = asciiNode->GetChild("Parameter", true);
  Common::TPXMLNode* format = asciiNode->GetChild("Format", true);
  Common::TPXMLNode* extFormat = asciiNode->GetChild("ExtFormat", true);
  ReadFileType(config, asciiNode, csv, ascii, xml);
  ReadParameter(config, parameter, fileStart, rangeStart);
  ReadFormat(config, format);
  ReadExtFormat(config, extFormat);
  // BuildAsciiChannelList raises this later, so the settings must be read before the channel list
  // is built.
  config.HasSpectrum = false;
  config.RelativeStart = TPUTCTime::MinTime();
  return true;
}

}  // namespace Morvane
