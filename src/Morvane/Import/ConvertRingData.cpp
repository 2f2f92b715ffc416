#include "Morvane/Import/ConvertRingData.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPProcessUsage.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Import/DeviceSource.h"
#include "Morvane/Import/ImportDataBase.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "Platform/StopSignal.h"

namespace Morvane {

namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "; ") + name;
  return text;
}

std::string SummaryText(const TPRingDataSet& set, int64_t registered, const SPRingConversionCounts& counts,
                        int64_t channels, int64_t configured) {
  const auto n = [](int64_t value) { return std::to_string(value); };
  return "files found " + n(set.found) + ", registered " + n(registered) + ", refused " +
         n(static_cast<int64_t>(set.refused.size())) + ", superseded " +
         n(static_cast<int64_t>(set.superseded.size())) + ", read " + n(counts.filesRead) + "; entries " +
         n(counts.walk.entries) + "; values in range " + n(counts.inRange) + ", carried " + n(counts.carried) +
         ", dropped " + n(counts.dropped) + ", outside " + n(counts.outside) + "; skipped " +
         counts.walk.RefusalText() + "; channels " + n(channels) + "; configurations " + n(configured) +
         "; batches " + n(counts.batches) + ", full waits " + n(counts.fullWaits);
}

// Development builds log what the reading of the ring files costs: the usage reports before
// and after it.
void LogUsageInDevelopment() {
  if (!DevelopmentDiagnostics.load()) return;
  LogProcessUsage();
  LogThreadUsage();
}

// Reads the selected files of the set into the open database; `reached` is the progress of the
// files handled (below 100 % when a stop or a refusing database ended the reading early).
bool ReadRingFiles(TPRingDataSet& set, TPRingConversion& conversion, const TPUTCTime& from, const TPUTCTime& to,
                   int& reached) {
  int64_t count = 0;
  for (const SPRingDataFileInfo& file : set.files) count += RingFileSelected(file, from, to) ? 1 : 0;
  const auto position = [count](int64_t index) { return static_cast<int>(index * 100 / std::max<int64_t>(count, 1)); };
  bool result = true;
  int64_t index = 0;
  std::string last;
  TPRingFile ringFile;
  LogUsageInDevelopment();
  for (const SPRingDataFileInfo& file : set.files) {
    if (!RingFileSelected(file, from, to)) continue;
    SetProgressDirect(position(index++), file.FileName);
    last = file.FileName;
    // A file that does not open has named itself and its cause.
    if (!ringFile.Open(file.FileName, set.description.groupId)) {
      result = false;
    } else {
      // A file cut after it was listed ends early, perhaps between two entries: what it still
      // holds is read, and the run fails.
      if (ringFile.Size() < file.FileSize) {
        LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingFileShrank), file.FileName.c_str(),
                  std::to_string(ringFile.Size()).c_str(), std::to_string(file.FileSize).c_str());
        result = false;
      }
      if (!conversion.ConvertFile(ringFile)) {
        // A database that stopped taking values is no fault of the file; its close names the loss.
        if (conversion.Refused()) {
          LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kDataBaseStopped), file.FileName.c_str());
        } else {
          LogSourceReadError(file.FileName);
        }
        result = false;
      }
    }
    if (!ringFile.Close()) {
      LogConversionError("FILE_CLOSE_ERROR", file.FileName);
      result = false;
    }
    // A database that no longer takes values makes the next files pointless.
    if (conversion.Refused()) break;
    // A stop ends the reading; files it leaves unread make the conversion incomplete, also when
    // it came between two files.
    if (Platform::StopRequested()) {
      if (index < count) result = false;
      break;
    }
  }
  LogUsageInDevelopment();
  reached = position(index);
  SetProgressDirect(reached, last);
  return result;
}

}  // namespace

bool ConvertRingData(TPRingDataSet& set, const std::string& source, const std::string& dest, TPUTCTime from,
                     TPUTCTime to, uint8_t meanCode, bool rawSamples) {
  const TPImportThreadScope threadScope;
  // The walk chooses the values of the range itself; a block that starts before `from` and
  // reaches into the range is passed whole, so the storage window opens at MinTime.
  CopyTimeProper(ConvertTimeFrom, TPUTCTime::MinTime());
  CopyTimeProper(ConvertTimeTo, to);
  const int64_t registered = static_cast<int64_t>(set.files.size());
  if (!OpenHdsFile(dest, false, meanCode)) {
    LogOpenError(dest);
    return FinishImport(false, false, dest, source);
  }
  set.superseded = RemoveSupersededRingFiles(set.files);
  if (!set.superseded.empty()) {
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingFilesSuperseded),
              std::to_string(set.superseded.size()).c_str(), std::to_string(registered).c_str(), source.c_str());
  }
  TPDeviceSource device;
  device.ConvertDeviceId = set.description.deviceId;
  int64_t configured = 0;
  SPRingConversionCounts counts;
  // The bar stays where the reading ended; the steps after it change only the label.
  int reached = 0;
  bool read = false;  // every file of the range was read
  bool configsRead = true;
  {
    TPConvertImportDataBase database;
    TPRingConversion conversion(database, device, from, to, rawSamples);
    read = ReadRingFiles(set, conversion, from, to, reached);
    counts = conversion.Counts();
    SetProgressDirect(reached, MorvaneText("READ_CHANNEL_CONFIG"));
    // The configuration step names each channel, file or folder at fault itself.
    configsRead = conversion.Refused() ||
                  ReadRingChannelConfigs(set.description.configFolder, from, database, device, source, configured);
  }
  bool result = read && configsRead;
  if (!set.refused.empty()) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingFilesRefused),
              std::to_string(set.refused.size()).c_str(), source.c_str(), Joined(set.refused).c_str());
    result = false;
  }
  if (counts.walk.entries > 0 && counts.walk.values == 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kNoValueMade), source.c_str(),
              std::to_string(counts.walk.entries).c_str(), counts.walk.RefusalText().c_str());
    result = false;
  } else if (read && counts.inRange == 0) {
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingRangeEmpty), from.ToString(2, true).c_str(),
              to.ToString(2, true).c_str(), source.c_str());
  }
  const int64_t channels = static_cast<int64_t>(device.ConvertChannelIds().size());
  SetProgressDirect(reached, MorvaneText("CLOSE_HDS_FILE"));
  result = FinishImport(result, true, dest, source);
  LogFormat(result ? LOG_INFO : LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kImportSummary), source.c_str(),
            result ? "complete" : "incomplete", SummaryText(set, registered, counts, channels, configured).c_str());
  SetProgressDirect(reached, "-");
  return result;
}

bool StartMeasurementSoftware(const std::string& dest) {
  const std::string program = (std::filesystem::path(ProgramFolders().install) / "Ostrivo").string();
  return StartProgram(program, {"d=" + dest}) != 0;
}

void AddRingDataRows(TPConverterTable& table) {
  auto set = std::make_shared<TPRingDataSet>();
  table.probeRingData = [set](const std::string& source, TPUTCTime& from, TPUTCTime& to) {
    const TPImportThreadScope threadScope;
    return RegisterRingDataSet(source, CompressBlockValues, *set, from, to);
  };
  table.convertRingData = [set](const std::string& source, const std::string& dest, TPUTCTime from, TPUTCTime to,
                                uint8_t meanCode) {
    // The conversion orders and thins out its own copy: the registered set stays as it was found.
    TPRingDataSet taken = *set;
    return ConvertRingData(taken, source, dest, from, to, meanCode, CompressBlockValues);
  };
  table.registeredRingRange = [set](const std::string& source, TPUTCTime& from, TPUTCTime& to) {
    if (set->listing.empty() || set->description.path != source) return false;
    if (!RingDataSetUnchanged(*set, source)) {
      LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingSetChanged), source.c_str());
      return false;
    }
    from = set->from;
    to = set->to;
    return true;
  };
  table.startMeasurementSoftware = StartMeasurementSoftware;
  table.registeredRingData = [set] {
    TPRingProbeResult result;
    result.groupName = set->description.groupName;
    for (const SPRingDataFileInfo& file : set->files) result.files.push_back({file.From, file.To, file.FileSize});
    return result;
  };
}

}  // namespace Morvane
