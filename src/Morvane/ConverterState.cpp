// The window's state and its handlers' effects.
#include "Morvane/ConverterState.h"

#include <filesystem>

#include "Common/Runtime/TPLog.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/MorvaneMessages.h"

namespace Morvane {

namespace {

// Keeps the converter's sources, format, destination and option fields consistent as each handler
// changes them. Choosing sources settles the formats on offer and runs the format handler where
// the current format no longer fits. FormatClick in turn sets the destination mode through
// DestinationTypeClick, whose item 0 wipes the destination texts, so a caller that wants to set a
// destination must do so after these calls. ConvertEnabled then judges the resulting fields, and
// Options copies them into the record for one run.
bool EndsWithNoCase(const std::string& text, const char* ending) {
  const std::string tail(ending);
  return text.size() >= tail.size() && LowerAscii(text.substr(text.size() - tail.size())) == tail;
}

// Both endings must be four characters long, as the count is fixed, and `from` must be lower case.
// "Run.HDD" becomes "Run.hds"; a text with another ending stays as it is.
void ReplaceEnding(std::string& text, const char* from, const char* to) {
  if (EndsWithNoCase(text, from)) text.replace(text.size() - 4, 4, to);
}

}  // namespace

// Position 1 gives code 7, position 3 gives 5 and position 8 gives 20, so the codes do not follow
// the positions in order and need the table.
uint8_t MeanCodeOfPosition(int position) {
  static const uint8_t kCodes[] = {7, 6, 5, 4, 3, 2, 21, 20};
  return (position >= 1 && position <= 8) ? kCodes[position - 1] : 5;
}

// HDS leaves the current destination mode alone and HDD forces the common destination (item 1);
// both keep the typed name and only swap its ending. The other formats go to item 0, which empties
// the destination.
void TPConverterState::FormatClick(DestinationFormat chosen) {
  format = chosen;
  switch (chosen) {
    case DestinationFormat::Hds:
      destinationTypeEnabled = true;
      exportOptionsShown = false;
      dwkSelected = false;
      ReplaceEnding(destinationEdit, ".hdd", ".hds");
      return;
    case DestinationFormat::Hdd:
      destinationTypeEnabled = false;
      exportOptionsShown = false;
      dwkSelected = false;
      ReplaceEnding(destinationEdit, ".hds", ".hdd");
      DestinationTypeClick(1);
      return;
    case DestinationFormat::Dwk:
      destinationTypeEnabled = false;
      exportOptionsShown = false;
      dwkSelected = true;
      DestinationTypeClick(0);
      return;
    default:
      destinationTypeEnabled = false;
      exportOptionsShown = true;
      dwkSelected = false;
      DestinationTypeClick(0);
      return;
  }
}

// Walks the files until one breaks a rule; an emptied `sources` after the loop means the selection
// was refused. The panel fields are set again for each file, so the last one examined decides
// them.
TPSourceRangeKind TPConverterState::ChooseSources(const std::vector<std::string>& files) {
  if (files.empty()) return TPSourceRangeKind::None;
  sourceNotUsable = false;
  sources = files;
  destinationTypeEnabled = true;
  std::string sourceExtension;
  for (const std::string& file : files) {
    const std::string extension = LowerAscii(FileExtension(file));
    if (sourceExtension.empty()) {
      // Extensions must agree without regard to case: "a.hds" with "b.HDS" passes, "a.hds" with
      // "b.dwk" drops the whole selection.
      sourceExtension = extension;
    } else if (extension != sourceExtension) {
      sources.clear();
      break;
    }
    const bool exported = sourceExtension == ".hds";
    databaseFormatsEnabled = !exported;
    exportFormatsEnabled = exported;
    tdmEnabled = exported;
    // Drops the destination of the previous selection. It comes before the format handlers and the
    // ring or storage-group case below, which may choose item 1 afterwards.
    DestinationTypeClick(0);
    if (exported) {
      destinationTypeEnabled = false;
      // A ".hds" source cannot stay on HDS or HDD, so CSV replaces them; DWK or another export
      // format already chosen is kept. The other branch does the reverse and falls back to HDS.
      if (format == DestinationFormat::Hds || format == DestinationFormat::Hdd) FormatClick(DestinationFormat::Csv);
    } else {
      destinationTypeEnabled = true;
      if (format != DestinationFormat::Hds && format != DestinationFormat::Hdd) FormatClick(DestinationFormat::Hds);
    }
    // These descriptions are converted one at a time into a named destination: item 1 is forced,
    // and Convert stays disabled until a name is entered. Two or more of them empty the selection.
    if (sourceExtension == ".externaldatastorage-xml" || LowerAscii(std::filesystem::path(file).filename().string()) ==
                                                             "memexportconfig.xml") {
      destinationTypeEnabled = false;
      DestinationTypeClick(1);
      if (files.size() > 1) {
        sources.clear();
        break;
      }
    }
    dwkOptionsShown = sourceExtension == ".dwk";
    hdbOptionsShown = format == DestinationFormat::Hds || format == DestinationFormat::Hdd;
    exportOptionsShown = !hdbOptionsShown && format != DestinationFormat::Dwk;
  }
  if (sources.size() >= 2) {
    sourceEdit = MorvaneText("SOME_FILES_SELECTED");
    severalSourcesShown = true;
    pickersShown = false;
    utcShown = false;
  }
  // Only a refused selection gets here empty, since an empty `files` returned at the top.
  if (sources.empty()) {
    sourceNotUsable = true;
    severalSourcesShown = false;
    pickersShown = false;
  }
  if (sources.size() != 1) return TPSourceRangeKind::None;
  const std::string& source = sources.front();
  sourceEdit = source;
  const std::string extension = LowerAscii(FileExtension(source));
  if (extension == ".dwk") return TPSourceRangeKind::Dwk;
  if (extension == ".hds") return TPSourceRangeKind::Hds;
  if (extension == ".externaldatastorage-xml") return TPSourceRangeKind::RingData;
  if (extension == ".memexport") return TPSourceRangeKind::MemExportFile;
  // Recognised by its whole name, because the extension ".xml" alone would not tell it from other
  // XML files.
  if (LowerAscii(std::filesystem::path(source).filename().string()) == "memexportconfig.xml") {
    return TPSourceRangeKind::MemExportConfig;
  }
  return TPSourceRangeKind::None;
}

// The source stays in the list, but `sourceNotUsable` keeps ConvertEnabled false until
// ChooseSources accepts a new selection.
void TPConverterState::SourceRangeFailed(bool quiet) {
  sourceNotUsable = true;
  if (sources.size() == 1) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, quiet ? 0 : LOG_FLAG_MSGBOX, MorvaneText("FILE_NOT_OPENED"),
              sources.front().c_str());
  }
  severalSourcesShown = false;
  pickersShown = false;
  utcShown = false;
}

// Item 1 keeps the texts and enables the save button.
void TPConverterState::DestinationTypeClick(int item) {
  destinationType = item;
  saveDestinationEnabled = item == 1;
  if (item == 0) {
    commonDestinationFile.clear();
    destinationEdit.clear();
  }
}

// `suffix` comes without its dot: source "/data/run.dwk" with "hds" proposes "/data/run.hds".
std::string TPConverterState::ProposedDestination(const std::string& suffix) const {
  if (!destinationEdit.empty()) return destinationEdit;
  if (sources.empty()) return {};
  const std::string& source = sources.front();
  return source.substr(0, source.size() - FileExtension(source).size()) + "." + suffix;
}

void TPConverterState::DestinationNameExit(const std::string& text, bool quiet) {
  if (text.empty()) {
    commonDestinationFile.clear();
    destinationEdit.clear();
    return;
  }
  std::string name = text;
  bool folderMissing = false;
  const std::filesystem::path path(text);
  std::error_code error;
  // A bare name such as "run.hds" has no parent path and counts as a missing folder too. The
  // error_code overload reports a failed lookup as false instead of throwing.
  if (!path.has_parent_path() || !std::filesystem::is_directory(path.parent_path(), error)) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, quiet ? 0 : LOG_FLAG_MSGBOX, MorvaneText("PATH_DOESNT_EXISTS"),
              text.c_str());
    name = path.filename().string();
    folderMissing = true;
  }
  const std::string extension = LowerAscii(FileExtension(name));
  // Any other extension is replaced and a missing one added: "/data/run.csv" becomes
  // "/data/run.hds", while "/data/run.HDD" stays.
  if (extension != ".hds" && extension != ".hdd") name = name.substr(0, name.size() - extension.size()) + ".hds";
  // A folder, as typed ("sub/") or once it has its extension, or a FIFO, socket or device of
  // that name: kept in the edit to be mended.
  if (!folderMissing && RefusedAsDestination(EndsAsFolder(text) ? text : name, !quiet)) {
    destinationEdit = text;
    commonDestinationFile.clear();
    return;
  }
  destinationEdit = name;
  // With a missing folder the edit keeps the bare file name, but no common destination is set, so
  // item 1 cannot convert yet.
  commonDestinationFile = folderMissing ? std::string() : name;
}

void TPConverterState::ApplyCommandLine(const TPCommandLine& line) {
  sources = line.sources;
  useChannelList = line.useChannelList;
  autoAppend = line.autoAppend;
  useTessaryConfig = line.useTessaryConfig;
  saveChannels = line.saveChannels;
  collectSimilarChannels = line.collectSimilarChannels;
  autoIgnore = line.autoIgnore;
  meanValuePrecision = line.meanValuePrecision;
  askRingTimeRange = line.askRingTimeRange;
  askRingDestination = line.askRingDestination;
  startMeasurementSoftware = line.startMeasurementSoftware;
  // Must precede FormatClick, which keeps this item for HDS and overrides it for the other
  // formats.
  destinationType = line.destinationType;
  FormatClick(line.format);
  // Set last because FormatClick may have emptied both texts.
  if (!line.destinationText.empty()) {
    commonDestinationFile = line.destinationText;
    destinationEdit = line.destinationText;
  }
}

bool TPConverterState::ConvertEnabled() const {
  // Item 0 needs no common destination; item 1 does.
  return !sourceNotUsable && !sources.empty() && (!commonDestinationFile.empty() || destinationType == 0);
}

int TPConverterState::PrecisionMinimum() const {
  // Goes by the ending of the destination text, not by `format`.
  return LowerAscii(FileExtension(destinationEdit)) == ".hdd" ? 3 : 1;
}

TPConversionOptions TPConverterState::Options(bool autoRun) const {
  TPConversionOptions options;
  options.autoRun = autoRun;
  options.toHds = format == DestinationFormat::Hds;
  options.toHdd = format == DestinationFormat::Hdd;
  options.toDwk = format == DestinationFormat::Dwk;
  options.toCsv = format == DestinationFormat::Csv;
  options.toTxt = format == DestinationFormat::Txt;
  options.toTdm = format == DestinationFormat::Tdm;
  options.toWave = format == DestinationFormat::Wave;
  options.toXml = format == DestinationFormat::Xml;
  options.useChannelList = useChannelList;
  options.autoAppend = autoAppend;
  options.useTessaryConfig = useTessaryConfig;
  options.autoIgnore = autoIgnore;
  options.collectSimilarChannels = collectSimilarChannels;
  // The option holds the time-base code, not the position: the default position 3 becomes code 5.
  options.meanCode = MeanCodeOfPosition(meanValuePrecision);
  options.askRingTimeRange = askRingTimeRange;
  options.askRingDestination = askRingDestination;
  options.startMeasurementSoftware = startMeasurementSoftware;
  return options;
}

}  // namespace Morvane
