// The loop over the sources: destination names, the choice of converter, the exports of a
// database and the ring-data steps.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Xml/TPXMLConfig.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Export/ASCIIExportMain.h"
#include "Morvane/Export/DIAdemExportMain.h"
#include "Morvane/Export/TPExportDatabase.h"
#include "Morvane/Export/TdmLibrary.h"
#include "Morvane/Export/WaveExportMain.h"
#include "Morvane/ExportOverSource.h"
#include "Morvane/Import/ConvertRingData.h"
#include "Morvane/Import/ImportDataBase.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "Morvane/Legacy/DwkReader.h"
#include "Morvane/Legacy/DwkWriter.h"
#include "Morvane/Legacy/LegacyChannels.h"
#include "Morvane/Legacy/MemFileLoader.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "Morvane/RunActivity.h"
#include "Morvane/SourceTimeRange.h"
#include "Morvane/XmlFiles.h"
#include "Platform/StopSignal.h"

namespace Morvane {

namespace {

// Converts a list of sources one after another: the list is sorted, a destination name is derived
// for the source at hand, and its extension, file name or folder kind selects the converter called
// through a TPConverterTable. A converter entry that is empty is logged and fails its source, and
// the first failure ends the run. Database exports share one path that opens the source read-only,
// fills in open time bounds, runs the exporter and closes again. The open database lives in the
// globals ConvertDataBase and ConvertGroupId, which hold one database at a time, so an open has to
// be followed by CloseHdsFile before the next open.
constexpr int kIoPrioWhoProcess = 1;  // with ID 0: the calling thread
constexpr int kIoPrioClassShift = 13;
constexpr int kIoPrioBestEffort = 2;
constexpr int kIoPrioLowest = 7;

// Best-effort 7 I/O priority for the length of a run; the old one back at its end.
class TPBackgroundMode {
 public:
  TPBackgroundMode() {
    // A failed query gives -1, which leaves entered_ false, so the destructor does not write a
    // priority that was never read.
    previous_ = static_cast<int>(syscall(SYS_ioprio_get, kIoPrioWhoProcess, 0));
    // The class sits above the low 13 bits and the level within them: (2 << 13) | 7 = 16391.
    const int lowest = (kIoPrioBestEffort << kIoPrioClassShift) | kIoPrioLowest;
    entered_ = previous_ >= 0 && syscall(SYS_ioprio_set, kIoPrioWhoProcess, 0, lowest) == 0;
  }
  ~TPBackgroundMode() {
    if (entered_) syscall(SYS_ioprio_set, kIoPrioWhoProcess, 0, previous_);
  }
  TPBackgroundMode(const TPBackgroundMode&) = delete;
  TPBackgroundMode& operator=(const TPBackgroundMode&) = delete;

 private:
  int previous_ = -1;
  bool entered_ = false;
};

// The export of one database source through `run` (given the database, its group, the range
// and the settings node). An open bound (ZeroTime) takes the database's own time: no time when
// it holds no value.
bool ExportDataBase(const char* settingsPath, const std::string& source, TPUTCTime from, TPUTCTime to,
                    const std::function<bool(HDB::TPWriteDataBase*, int64_t, TPUTCTime, TPUTCTime,
                                             Common::TPXMLNode*)>& run) {
  // May be null when no program configuration is loaded; it is handed to the exporter as it is.
  Common::TPXMLNode* node = SettingsNode(settingsPath);
  bool result = true;
  // Opened read-only; the 5 is the mean code that OpenHdsFile passes to SetMeanValuePrecision.
  if (!OpenHdsFile(source, true, 5)) {
    LogOpenError(source);
    result = false;
  } else {
    TPUTCTime first;
    TPUTCTime last;
    // A database without values only gets a warning here; the export still runs and its own result
    // counts.
    if (!StoredRange(*ConvertDataBase, first, last)) WarnNoValue(source);
    // A count of 0 marks an open bound, so each bound is filled on its own: a caller may fix the
    // start and leave the end to the database.
    if (from.count == 0) from = first;
    if (to.count == 0) to = last;
    // Done after the open bounds are filled, so a time taken from the database gets the same zone
    // setting as one from the caller.
    from.SetZone(0, 0);
    to.SetZone(0, 0);
    result = run(ConvertDataBase, ConvertGroupId, from, to, node);
    // CheckReadResult stands left of the && so that a read error is logged even when the export
    // has already failed. It needs the open database, hence its place before the close, which
    // deletes the object.
    result = CheckReadResult(*ConvertDataBase, ConvertGroupId, source) && result;
  }
  // Outside the branches because OpenHdsFile sets ConvertDataBase before most of its failure
  // exits: a failed open can leave an object to close. It stays null when the extension was
  // refused, and CloseHdsFile would return false for that.
  if (ConvertDataBase != nullptr && !CloseHdsFile()) {
    LogConversionError("FILE_CLOSE_ERROR", source);
    result = false;
  }
  return result;
}

// The text a ring-data name gets for its range: "-" date "-" time of from and of to, in UTC.
std::string RangeSuffix(TPUTCTime from, TPUTCTime to) {
  // Both times are copies, so the caller's display mode stays as it was.
  for (TPUTCTime* time : {&from, &to}) time->displayMode = TPUTCTime::DisplayUTC;
  std::string suffix = "-" + from.DateToString() + "-" + from.TimeToString(false) + "-" + to.DateToString() + "-" +
                       to.TimeToString(false);
  suffix = MakeValidFileName(suffix);
  // A dot left in the suffix would be taken for the start of the file extension.
  std::replace(suffix.begin(), suffix.end(), '.', '_');
  return suffix;
}

// The storage group's name of a ring-data description, made a valid file name; empty when
// it has none (the description was read before: a damage is named there).
std::string StorageGroupName(const std::string& source) {
  std::string cause;
  const std::unique_ptr<Common::TPXMLConfig> description = LoadXmlFile(source, cause);
  Common::TPXMLNode* group = description != nullptr ? description->Root()->GetChild("StorageGroup") : nullptr;
  std::string name;
  if (group == nullptr || !group->GetAttribute("Name", name)) return {};
  return MakeValidFileName(name);
}

// Settles the time range first, then the destination, then converts. The order matters because the
// suggested name contains the range. A name chosen in the dialog is written back to dest, and
// ConvertFiles carries it on to the next source when no output format is set. A cancelled dialog
// returns false like a failure, which ends the run.
bool ConvertRing(const TPConversionOptions& options, const TPConverterTable& table, const std::string& source,
                 std::string& dest) {
  if (!table.probeRingData) return RowNotAvailable("ring data");
  TPUTCTime from = TPUTCTime::MinTime();
  TPUTCTime to = TPUTCTime::MaxTime();
  // An interactive run read the set when the source was chosen; only files changed since then
  // make it read again.
  const bool chosen =
      !options.autoRun && table.registeredRingRange && table.registeredRingRange(source, from, to);
  if (!chosen && !table.probeRingData(source, from, to)) return false;
  TPConversionFront* shown = ConversionFront();
  bool changed = false;
  // The dialogs need a front; without one, a run that asks for them ends here with false.
  if (options.askRingTimeRange) {
    TPUTCTime chosenFrom = from;
    TPUTCTime chosenTo = to;
    if (shown == nullptr || !shown->AskRingRange(chosenFrom, chosenTo, changed)) return false;
    // The choice can only narrow the set's range. With a set from 10:00 to 12:00, a choice of
    // 09:00 to 11:00 gives 10:00 to 11:00. A choice of 13:00 to 14:00 gives from 13:00 and to
    // 12:00, which the order check below turns down.
    if (changed) {
      if (chosenFrom > from) from = chosenFrom;
      if (chosenTo < to) to = chosenTo;
    }
    // Also an untouched dialog: a set whose values share one time has no range to convert.
    if (!(from < to)) return false;
  }
  if (options.askRingDestination) {
    std::string name = std::filesystem::path(dest).filename().string();
    const std::string groupName = StorageGroupName(source);
    // The storage group's name replaces the whole suggested file name; without one, the file name
    // of the derived destination stays.
    if (!groupName.empty()) name = groupName;
    // Uses the range after clipping, and is added also when the dialog left the range unchanged.
    if (options.askRingTimeRange) name += RangeSuffix(from, to);
    std::string chosen;
    if (shown == nullptr || !shown->AskSaveName(ProgramFolders().measurement, name, chosen)) return false;
    dest = chosen;
  }
  if (RefusedAsDataBaseDestination(dest)) return false;
  if (!table.convertRingData) return RowNotAvailable("ConvertRingData");
  // With an unchanged range the converter gets the widest bounds instead of the probed ones, so
  // the probe's result does not limit what is converted.
  const bool ranged = options.askRingTimeRange && changed;
  const bool result = table.convertRingData(source, dest, ranged ? from : TPUTCTime::MinTime(),
                                            ranged ? to : TPUTCTime::MaxTime(), options.meanCode);
  // Started only for a finished conversion. A missing start entry is logged but does not turn the
  // successful conversion into a failure.
  if (result && options.startMeasurementSoftware) {
    if (table.startMeasurementSoftware) {
      table.startMeasurementSoftware(dest);
    } else {
      RowNotAvailable("the measurement software start");
    }
  }
  return result;
}

// Chooses one export by the option flags, in the order .dwk, ASCII, .tdm, .wav: the first group
// that is set wins. The three ASCII flags go together into a single call, so csv and txt can come
// from one pass. A zero time stands for an open bound, which ExportDataBase fills from the
// database.
bool ConvertDataBaseSource(const TPConversionOptions& options, const TPConverterTable& table,
                           const std::string& source, const std::string& dest, int64_t index) {
  TPUTCTime from = TPUTCTime::ZeroTime();
  TPUTCTime to = TPUTCTime::ZeroTime();
  TPConversionFront* shown = ConversionFront();
  // The range is asked for only in an interactive run with a single source. When the front returns
  // false, both bounds are reset, since the call may have changed them, and the export covers the
  // full range.
  if (!options.autoRun && SourceFileList.size() == 1 && shown != nullptr && !shown->SourceRange(from, to)) {
    from = TPUTCTime::ZeroTime();
    to = TPUTCTime::ZeroTime();
  }
  if (options.toDwk) {
    if (!table.convertHdsToDwk) return RowNotAvailable("ConvertHdsToDwk");
    // This export takes no range; from and to are not passed on.
    return table.convertHdsToDwk(source, dest, index);
  }
  if (options.toCsv || options.toTxt || options.toXml) {
    return ConvertHdsToAscii(table, source, dest, index, from, to, options.toCsv, options.toTxt, options.toXml);
  }
  if (options.toTdm) return ConvertHdsToDIAdem(table, source, dest, index, from, to);
  if (options.toWave) return ConvertHdsToWave(table, source, dest, index, from, to);
  // With no export format set, the source counts as done and nothing is written.
  return true;
}

// Refuses, with an Error that says why, a source that no converter reads: a symbolic link
// whose target cannot be reached (missing, a loop), or one that (links followed) is neither a
// regular file nor a folder: a FIFO, socket or device (an open of a FIFO would wait for a
// writer for ever). Any other source that cannot be looked at is left to its converter's open.
bool SourceRefused(const std::string& source) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(source, error);
  if (error) {
    std::error_code linkError;
    // A plain missing name gives an error above as well. symlink_status looks at the link itself
    // and so tells a dangling link, refused here, from a missing name, which is left to the
    // converter's open.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(source, linkError))) return false;
    LogConversionError(kSourceLinkBroken, source, error.value());
    return true;
  }
  if (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status)) return false;
  LogConversionError(kSourceNotRegular, source);
  return true;
}

// Checks the source, then the destination, and only then dispatches, so a refused destination is
// reported before a converter starts. Extensions are compared in lower case and tested before the
// folder kind. Only the ring-data branch can change dest.
bool ConvertOne(const TPConversionOptions& options, const TPConverterTable& table, const std::string& source,
                std::string& dest, int64_t index) {
  if (SourceRefused(source)) return false;
  const std::string extension = LowerAscii(FileExtension(source));
  const std::string name = LowerAscii(std::filesystem::path(source).filename().string());
  std::error_code error;
  // Into a database (ring data once its destination is chosen); an export checks the names of
  // the files it makes itself.
  if (extension != ".hds" && extension != ".externaldatastorage-xml" && RefusedAsDataBaseDestination(dest)) {
    return false;
  }
  if (extension == ".dwk") {
    if (!table.convertDwkFile) return RowNotAvailable("ConvertDwkFile");
    return table.convertDwkFile(source, dest, options);
  }
  if (extension == ".hds") return ConvertDataBaseSource(options, table, source, dest, index);
  // Matched by the whole file name, not by .xml: another XML file falls through to the
  // unsupported-format error. The front is required here because it is passed on as a reference.
  if (name == "memexportconfig.xml") {
    if (!table.convertStorageGroup || ConversionFront() == nullptr) return RowNotAvailable("the storage-group conversion");
    return table.convertStorageGroup(source, dest, *ConversionFront(), options.meanCode);
  }
  if (extension == ".externaldatastorage-xml") return ConvertRing(options, table, source, dest);
  if (extension == ".memexport") {
    if (!table.convertSingleMemExportFile) return RowNotAvailable("ConvertSingleMemExportFile");
    return table.convertSingleMemExportFile(source, dest, TPUTCTime::MinTime(), TPUTCTime::MaxTime(),
                                            options.meanCode);
  }
  // The error_code overload does not throw; a source that cannot be looked at counts as no folder
  // and ends in the unsupported-format error.
  if (std::filesystem::is_directory(source, error)) {
    if (!table.convertMemExportDir) return RowNotAvailable("ConvertMemExportDir");
    TPUTCTime from = TPUTCTime::MinTime();
    TPUTCTime to = TPUTCTime::MaxTime();
    // Asked whenever there is a front, whatever autoRun or the number of sources. An answer of
    // false means the full range, not a cancelled conversion.
    if (ConversionFront() != nullptr && !ConversionFront()->SourceRange(from, to)) {
      from = TPUTCTime::MinTime();
      to = TPUTCTime::MaxTime();
    }
    return table.convertMemExportDir(source, dest, from, to, options.meanCode);
  }
  LogConversionError("UNSUPPORTED_SOURCE_FORMAT", source);
  return false;
}

}  // namespace

// Null when no program configuration is current or it holds no XML. PrepareWaveSettings tests for
// that; ExportDataBase passes the null on to the exporter.
Common::TPXMLNode* SettingsNode(const char* path) {
  TPProgramConfig* config = CurrentProgramConfig();
  if (config == nullptr || config->Config() == nullptr) return nullptr;
  return config->Config()->GetNode(nullptr, path, true);
}

// Returns false every time, so that a caller can log and fail in one statement. Callers for which
// the entry is optional ignore the result.
bool RowNotAvailable(const char* row) {
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kNotAvailableInBuild), row);
  return false;
}

// Fills the table with the converters of this build. The entries capture nothing: the import
// entries and the .dwk export make their readers, writers and destinations anew in a call, so
// calls do not share them. The DIAdem context is the exception, being a static shared by all
// tables.
TPConverterTable BuiltConverterTable() {
  TPConverterTable table;
  // Looked up when the entry is called, not when the table is built.
  table.tdmAvailable = [] { return TdmLibraryAvailable(); };
  table.convertToDIAdem = [](const std::string& dest, HDB::TPWriteDataBase* database, int64_t group, TPUTCTime from,
                             TPUTCTime to, Common::TPXMLNode* node, int64_t fileIndex) {
    // The program's one export context, emptied and released by every export.
    static TPDIAdemContext context(TdmLibrary(), {});
    TPHdbExportDatabase exportDatabase(*database);
    SPDIAdemExportSeams seams{exportDatabase, TdmLibrary(), {}, {}, {}, 60'000'000'000, {}};
    seams.source = ExportSource(fileIndex);
    return ConvertToDIAdem(dest, group, from, to, node, seams, context);
  };
  AddRingDataRows(table);
  table.convertSingleMemExportFile = [](const std::string& source, const std::string& dest, TPUTCTime from,
                                        TPUTCTime to, uint8_t meanCode) {
    // Declared before the destination, so it is destroyed after it and covers the destination's
    // whole life.
    const TPImportThreadScope scope;
    TPHdsDestination destination;
    return ConvertSingleMemExportFile(MemExportReader(), destination, source, dest, from, to, meanCode);
  };
  table.convertMemExportDir = [](const std::string& source, const std::string& dest, TPUTCTime from, TPUTCTime to,
                                 uint8_t meanCode) {
    const TPImportThreadScope scope;
    TPHdsDestination destination;
    // The folder is passed with a closing slash: "/data/set" becomes "/data/set/", and
    // "/data/set/" stays. An empty name stays empty, as adding a slash would turn it into the root
    // folder.
    const std::string folder = source.empty() || source.back() == '/' ? source : source + "/";
    return ConvertMemExportDir(MemExportReader(), destination, folder, dest, from, to, meanCode);
  };
  table.convertStorageGroup = [](const std::string& source, const std::string& dest, TPConversionFront& front,
                                 uint8_t meanCode) {
    const TPImportThreadScope scope;
    TPHdsDestination destination;
    return ConvertStorageGroup(MemExportReader(), destination, source, dest, front, meanCode);
  };
  table.convertDwkFile = [](const std::string& source, const std::string& dest, const TPConversionOptions& options) {
    const TPImportThreadScope scope;
    TPHdsDestination destination;
    TPDwkReader reader(MemFileFunctions());
    return ConvertDwkFile(reader, destination, source, dest, options);
  };
  table.convertHdsToDwk = [](const std::string& source, const std::string& dest, int64_t fileIndex) {
    TPHdsExportSource database;
    // The writer is given the database at construction, so the database is declared first and
    // outlives it.
    TPDwkWriter writer(MemFileFunctions(), database);
    return ConvertHdsToDwk(writer, database, source, dest, fileIndex);
  };
  table.loadChannelList = LoadChannelList;
  table.storeChannelList = StoreChannelList;
  table.clearChannelList = ClearChannelList;
  table.convertToWave = [](const std::string& dest, HDB::TPWriteDataBase* database, int64_t group, TPUTCTime from,
                           TPUTCTime to, Common::TPXMLNode* node, int64_t fileIndex) {
    return ConvertToWave(dest, database, group, from, to, node, fileIndex);
  };
  table.updateWaveOrderList = [](HDB::TPWriteDataBase* database, int64_t group, Common::TPXMLNode* node) {
    UpdateWaveOrderList(database, group, node);
  };
  table.convertToASCII = ConvertToASCII;
  return table;
}

// The first set flag in the list gives the extension, so with csv and txt both set the name ends
// in .csv. For example, source "/m/run.hds" with toCsv gives "/m/run.csv". With
// CommonDestinationFile "/out/all.hds" it gives "/out/all.csv", the same for every source of the
// run.
std::string DestinationName(const TPConversionOptions& options, const std::string& source,
                            const std::string& previous) {
  const std::pair<bool, const char*> formats[] = {
      {options.toDwk, ".dwk"}, {options.toHds, ".hds"}, {options.toHdd, ".hdd"}, {options.toCsv, ".csv"},
      {options.toTxt, ".txt"}, {options.toXml, ".xml"}, {options.toTdm, ".tdm"}, {options.toWave, ".wav"}};
  for (const auto& [chosen, extension] : formats) {
    if (!chosen) continue;
    const std::string base = CommonDestinationFile.empty() ? source : CommonDestinationFile;
    // FileExtension includes the dot, so cutting off its length removes "run.hds" down to "run"
    // before the new extension is added.
    return base.substr(0, base.size() - FileExtension(base).size()) + extension;
  }
  // Without a format the name of the previous source is kept; ConvertFiles starts with an empty
  // one.
  return previous;
}

bool ConvertHdsToAscii(const TPConverterTable& table, const std::string& source, const std::string& dest,
                       int64_t fileIndex, TPUTCTime from, TPUTCTime to, bool csv, bool txt, bool xml) {
  // Tested before the database is opened, so a missing entry costs no open and leaves nothing to
  // close.
  if (!table.convertToASCII) return RowNotAvailable("ConvertToASCII");
  return ExportDataBase("Converter/ASCII", source, from, to, [&](auto* database, int64_t group, TPUTCTime f,
                                                                 TPUTCTime t, Common::TPXMLNode* node) {
    // Uses f and t, the bounds ExportDataBase has filled in, not the outer from and to, which may
    // still be open. Capturing by reference works because the call is made before ExportDataBase
    // returns.
    return table.convertToASCII(dest, database, group, f, t, node, csv, txt, xml, fileIndex);
  });
}

bool ConvertHdsToDIAdem(const TPConverterTable& table, const std::string& source, const std::string& dest,
                        int64_t fileIndex, TPUTCTime from, TPUTCTime to) {
  if (!table.convertToDIAdem) return RowNotAvailable("ConvertToDIAdem");
  return ExportDataBase("Converter/DIADEM", source, from, to, [&](auto* database, int64_t group, TPUTCTime f,
                                                                  TPUTCTime t, Common::TPXMLNode* node) {
    return table.convertToDIAdem(dest, database, group, f, t, node, fileIndex);
  });
}

bool ConvertHdsToWave(const TPConverterTable& table, const std::string& source, const std::string& dest,
                      int64_t fileIndex, TPUTCTime from, TPUTCTime to) {
  if (!table.convertToWave) return RowNotAvailable("ConvertToWave");
  // Reads the same settings node that PrepareWaveSettings hands to updateWaveOrderList.
  return ExportDataBase("Converter/WAVE", source, from, to, [&](auto* database, int64_t group, TPUTCTime f,
                                                                TPUTCTime t, Common::TPXMLNode* node) {
    return table.convertToWave(dest, database, group, f, t, node, fileIndex);
  });
}

// Opens the first source just to let updateWaveOrderList work on the WAVE settings with a real
// database, then closes it. The list is taken in its present order; sorting happens in
// ConvertFiles. Failures are logged and not returned, so a caller cannot tell from this call
// whether the settings were updated.
void PrepareWaveSettings(const TPConverterTable& table) {
  Common::TPXMLNode* node = SettingsNode("Converter/WAVE");
  if (node == nullptr || SourceFileList.empty()) return;
  SetCurrentFile(0, 0, "");
  const std::string& source = SourceFileList.front();
  if (OpenHdsFile(source, true, 5)) {
    if (table.updateWaveOrderList) {
      table.updateWaveOrderList(ConvertDataBase, ConvertGroupId, node);
    } else {
      RowNotAvailable("UpdateWaveOrderList");
    }
  } else {
    LogConversionError("FILE_OPEN_ERROR", source);
  }
  // Covers the failed open too, which can leave a database object behind.
  if (ConvertDataBase != nullptr && !CloseHdsFile()) LogConversionError("FILE_CLOSE_ERROR", source);
}

namespace {

// Written only when a stop ends a conversion that had begun. A stop seen between two sources
// leaves it as it was.
TPStoppedWork stoppedWork = TPStoppedWork::None;

}  // namespace

TPStoppedWork StoppedWork() { return stoppedWork; }

bool ConvertFiles(const TPConversionOptions& options, const TPConverterTable& table) {
  const TPBackgroundMode background;
  // Sorts the shared list itself, so the index given to the progress and the converters is a
  // position in the sorted order.
  std::sort(SourceFileList.begin(), SourceFileList.end(), SourceNameLess);
  TPConverterProgress progress(SourceFileList, ConversionFront());
  // The progress object is local to this call, so the earlier pointer has to be restored before
  // returning. The loop therefore leaves by break and not by return.
  TPConverterProgress* const outer = CurrentProgress();
  SetCurrentProgress(&progress);
  bool result = true;
  std::string dest;
  // A failed source ends the loop and the ones after it are not touched. An empty list returns
  // true.
  for (size_t i = 0; result && i < SourceFileList.size(); ++i) {
    if (Platform::StopRequested()) {
      result = false;
      break;
    }
    const auto index = static_cast<int64_t>(i);
    progress.SetCurrentFile(index, 0, "");
    const std::string source = SourceFileList[i];
    dest = DestinationName(options, source, dest);
    const TPRunActivity activity(kDoingConversion, source, dest);
    // Clears what the previous source opened. Otherwise a stop that comes before this source's
    // database is open would be reported as an export or import under way.
    ForgetOpenedUse();
    result = GuardCall("ConvertFiles", false, [&] { return ConvertOne(options, table, source, dest, index); });
    // An export reads its database, an import writes its own; a stop before either opened ended
    // nothing under way.
    if (!result && Platform::StopRequested()) {
      // OpenedUse still answers after CloseHdsFile, which resets only the state of the open
      // database, so this works although the converter has usually closed by now.
      const TPDataBaseUse use = OpenedUse();
      stoppedWork = use == TPDataBaseUse::Read      ? TPStoppedWork::Export
                    : use == TPDataBaseUse::Written ? TPStoppedWork::DataBase
                                                    : TPStoppedWork::None;
    }
    if (ConvertDataBase != nullptr) {
      // A converter that threw left its database open.
      CloseHdsFile();
      result = false;
    }
  }
  // An index equal to the number of sources, such as 3 after sources 0 to 2, marks the end of the
  // list. It is set only when every source succeeded.
  if (result) progress.SetCurrentFile(static_cast<int64_t>(SourceFileList.size()), 0, "");
  SetCurrentProgress(outer);
  return result;
}

}  // namespace Morvane
