// Header lines of the CSV and plain-text exports.
#include "Morvane/Export/AsciiHeaders.h"

#include "Common/Streams/TPMemoryStream.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiFormat.h"

namespace Morvane {

namespace {

// A translated label as a text cell.
std::string Label(const char* key, const SPAsciiConfig& config) { return TextCell(AsciiText(key), config); }

// `rest` goes in as it is, so callers pass finished cells with their affixes and any inner
// separators.
std::string LabelRow(const char* key, const std::string& rest, const SPAsciiConfig& config) {
  return Label(key, config) + config.ColumnSeparator + rest + config.LineSeparator;
}

// Adaptive is the answer when neither other mode is set. The key strings must match the text table
// letter by letter, including the spelling EQUISISTANT.
const char* ModeKey(const SPAsciiConfig& config) {
  if (config.ModeBlock) return "FILE_HEADER_TYPE_BLOCK";
  if (config.ModeEquidistant) return "FILE_HEADER_TYPE_EQUISISTANT";
  return "FILE_HEADER_TYPE_ADAPTIVE";
}

const char* ZoneKey(const SPAsciiConfig& config) {
  if (config.ZoneLocal) return "FILE_HEADER_LOCALTIME";
  if (config.ZoneSource) return "FILE_HEADER_DEVICETIME";
  return "FILE_HEADER_UTCTIME";
}

// A bound without a time (the database holds no value) leaves its time columns empty.
std::string RangeTime(const TPUTCTime& time, const SPAsciiConfig& config) {
  if (!time.IsValid()) return FormatEmptyTimeColumns(config);
  std::string text = FormatTimeStamp(time, config);
  if (config.ZoneSource) text += config.ColumnSeparator + TextCell("UTC", config);
  return text;
}

// The separators that fill a channel's column group after its first column.
std::string GroupFiller(const SPAsciiConfig& config) {
  // A group with minimum, maximum, mean and state has 3 value columns and 1 state column, so 2 + 1
  // = 3 separators follow its first cell. The count must agree with GroupTitles, or the header
  // lines drift apart from channel to channel.
  std::string filler;
  for (int n = 1; n < config.ValueColumns(); ++n) filler += config.ColumnSeparator;
  if (config.ValueState) filler += config.ColumnSeparator;
  return filler;
}

// The titles of one channel's column group (the title line).
std::string GroupTitles(const SPAsciiConfig& config) {
  std::string titles;
  auto add = [&](const char* key) { titles += config.ColumnSeparator + Label(key, config); };
  // The order mean, minimum, maximum is fixed here. A mean without minimum and maximum takes the
  // single value column and is titled as a plain value.
  if (config.UsesMinMax()) {
    if (config.UsesMean()) add("BLOCK_HEADER_MEAN");
    add("BLOCK_HEADER_MIN");
    add("BLOCK_HEADER_MAX");
  } else {
    add("BLOCK_HEADER_VALUE");
  }
  if (config.ValueState) add("BLOCK_HEADER_STATE");
  return titles;
}

// The range cells of a row: separator and number each.
std::string RangeCells(const SPASCIIChannelInfo& row, const SPAsciiConfig& config) {
  // Uses the number format of the row itself, so the bounds look like the channel's values.
  return config.ColumnSeparator + FormatNumber(row.RangeMin, row.NumberFormat, config) + config.ColumnSeparator +
         FormatNumber(row.RangeMax, row.NumberFormat, config);
}

}  // namespace

// A short write counts as failure: the result is true only if the stream took every byte. Empty
// input succeeds without touching the file.
bool WriteAll(Common::TPStream& file, const std::string& bytes) {
  if (bytes.empty()) return true;
  return file.Write(bytes.data(), static_cast<int64_t>(bytes.size())) == static_cast<int64_t>(bytes.size());
}

// The whole header is collected in memory and written with one call, so there is a single result
// to check. It has a general part, a blank line, and then a table with one line per channel.
bool WriteAsciiFileHeader(Common::TPStream& file, const SPAsciiConfig& config, const TPAsciiExportContext& context,
                          const std::string& exportPath, const std::string& databaseName, TPUTCTime rangeStart,
                          TPUTCTime rangeEnd, TPUTCTime now) {
  const std::string& cs = config.ColumnSeparator;
  const std::string& ls = config.LineSeparator;
  std::string header;
  header += LabelRow("FILE_HEADER_FILENAME", TextCell(exportPath, config), config);
  header += LabelRow("FILE_HEADER_SOURCE", TextCell(databaseName, config), config);
  // The count is a number and gets the number affixes, not the text affixes. The extra line
  // separator after the row leaves a blank line.
  header += LabelRow("FILE_HEADER_COUNT",
                     config.NumberPrefix + std::to_string(context.Rows.size()) + config.NumberSuffix, config) +
            ls;
  header += LabelRow("FILE_HEADER_TYPE", Label(ModeKey(config), config), config);
  header += LabelRow("FILE_HEADER_TIME", FormatTimeStamp(now, config), config);
  header += LabelRow("FILE_HEADER_STARTTIME", RangeTime(rangeStart, config), config);
  header += LabelRow("FILE_HEADER_ENDTIME", RangeTime(rangeEnd, config), config);
  // The time zone row appears only for an absolute time base. The blank line that closes the
  // general part is written in both cases.
  header += config.TimebaseAbsolute ? LabelRow("FILE_HEADER_TIMEZONE", Label(ZoneKey(config), config), config) + ls : ls;

  // These titles and the cells in the loop below must keep the same order and conditions. The
  // range option adds two columns, which RangeCells fills.
  header += Label("FILE_HEADER_NAME", config) + cs + Label("FILE_HEADER_UNIT", config);
  if (config.Comment) header += cs + Label("FILE_HEADER_COMMENT", config);
  if (config.Location) header += cs + Label("FILE_HEADER_LOCATION", config);
  if (config.Range) header += cs + Label("FILE_HEADER_MIN", config) + cs + Label("FILE_HEADER_MAX", config);
  header += ls;
  for (const SPASCIIChannelInfo& row : context.Rows) {
    header += TextCell(row.Name, config) + cs + TextCell(row.Unit, config);
    if (config.Comment) header += cs + TextCell(row.Comment, config);
    if (config.Location) header += cs + TextCell(row.Location, config);
    if (config.Range) header += RangeCells(row, config);
    header += ls;
  }
  // The last row has already ended its line, so these two separators show as two blank lines
  // before the data.
  header += ls + ls;
  return WriteAll(file, header);
}

// Builds the header lines side by side, one string per line, in a single pass over the channels.
// All of them are filled whatever the settings say; the options decide only at the end which ones
// are written.
bool WriteColumnHeader(Common::TPStream& file, const SPAsciiConfig& config, const TPAsciiExportContext& context) {
  const std::string& cs = config.ColumnSeparator;
  std::string names;
  // Stands for the time columns in every line but the first, where their titles are. It holds one
  // separator fewer than there are time columns, since each channel cell brings its own leading
  // one.
  std::string prefix;
  if (config.Date && config.Time && !config.DateTimeOneColumn) {
    names = Label("BLOCK_HEADER_DATE", config) + cs + Label("BLOCK_HEADER_TIME", config);
    prefix = cs;
  } else if (config.Date || config.Time) {
    names = Label("BLOCK_HEADER_TIME", config);
  }
  if (config.SubSecondColumn()) {
    // The title of this column is the unit of its number, a thousandth or a millionth of a second,
    // chosen the same way as in SubSecondCell.
    names += cs + TextCell(config.AccuracyMicro ? "1/1000000" : "1/1000", config);
    prefix += cs;
  }
  const std::string filler = GroupFiller(config);
  std::string units = prefix;
  std::string comments = prefix;
  std::string locations = prefix;
  std::string minima = prefix;
  std::string maxima = prefix;
  std::string titles = prefix;
  for (const SPASCIIChannelInfo& row : context.Rows) {
    // The name sits in the first column of its group and the filler spans the rest. The title line
    // needs no filler, because GroupTitles writes a cell for each column.
    names += cs + TextCell(row.Name, config) + filler;
    units += cs + TextCell(row.Unit, config) + filler;
    comments += cs + TextCell(row.Comment, config) + filler;
    locations += cs + TextCell(row.Location, config) + filler;
    minima += cs + FormatNumber(row.RangeMin, row.NumberFormat, config) + filler;
    maxima += cs + FormatNumber(row.RangeMax, row.NumberFormat, config) + filler;
    titles += GroupTitles(config);
  }
  const std::string& ls = config.LineSeparator;
  std::string header = names + ls + units + ls;
  if (config.Comment) header += comments + ls;
  if (config.Location) header += locations + ls;
  if (config.Range) header += minima + ls + maxima + ls;
  // Without minimum and maximum and without a state column each channel has one column, which its
  // name already identifies, so the title line is left out.
  if (config.UsesMinMax() || config.ValueState) header += titles + ls;
  return WriteAll(file, header);
}

bool WriteChannelBlockHeader(Common::TPStream& file, unsigned index, const SPAsciiConfig& config,
                             const TPAsciiExportContext& context) {
  // An index beyond the channel list writes nothing and still counts as success.
  if (index >= context.Rows.size()) return true;
  const SPASCIIChannelInfo& row = context.Rows[index];
  const std::string& cs = config.ColumnSeparator;
  // The name takes the first time column and the separators skip the others, so the unit stands
  // above the first value column.
  std::string line = TextCell(row.Name, config) + FormatEmptyTimeColumns(config);
  if (row.IsSpectrum)
    line += cs + TextCell("1/min", config) + cs + TextCell("index", config);
  else
    line += cs + TextCell(row.Unit, config);
  // Leaves the state column untitled. For a spectrum it lies between the index column and the
  // frequency column, so this line must stay between the two spectrum branches.
  if (config.ValueState) line += cs;
  if (row.IsSpectrum)
    line += cs + TextCell("Hz", config) + cs + TextCell(row.Unit, config) + cs + TextCell("°", config);
  if (config.Comment) line += cs + TextCell(row.Comment, config);
  if (config.Location) line += cs + TextCell(row.Location, config);
  if (config.Range) line += RangeCells(row, config);
  // The second separator leaves one blank line between this header and the values.
  line += config.LineSeparator + config.LineSeparator;
  return WriteAll(file, line);
}

}  // namespace Morvane
