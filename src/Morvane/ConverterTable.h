#pragma once
// The converters the loop calls, one row each. A row that is empty was not built into this
// program: calling it logs "%s is not available in this build" and fails. Tests fill the rows
// with fakes; the importer and export issues fill them for real.
#include <cstdint>
#include <functional>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Morvane/RingRangeSelection.h"

namespace Common {
class TPXMLNode;
}
namespace HDB {
class TPWriteDataBase;
}

namespace Morvane {

class TPConversionFront;
struct TPConversionOptions;

struct TPConverterTable {
  // Legacy files.
  std::function<bool(const std::string& source, const std::string& dest, const TPConversionOptions& options)>
      convertDwkFile;
  std::function<bool(const std::string& source, const std::string& dest, int64_t fileIndex)> convertHdsToDwk;
  std::function<void(Common::TPXMLNode* channels)> loadChannelList;
  std::function<void(Common::TPXMLNode* channels)> storeChannelList;
  std::function<void()> clearChannelList;

  // Memory exports.
  std::function<bool(const std::string& source, const std::string& dest, TPUTCTime from, TPUTCTime to,
                     uint8_t meanCode)>
      convertSingleMemExportFile;
  std::function<bool(const std::string& source, const std::string& dest, TPUTCTime from, TPUTCTime to,
                     uint8_t meanCode)>
      convertMemExportDir;
  // A storage-group description ("MemExportConfig.xml"): the group picked through the front.
  std::function<bool(const std::string& source, const std::string& dest, TPConversionFront& front,
                     uint8_t meanCode)>
      convertStorageGroup;

  // Ring data: the probe reads the description's range (UTC); false when it cannot.
  std::function<bool(const std::string& source, TPUTCTime& from, TPUTCTime& to)> probeRingData;
  std::function<bool(const std::string& source, const std::string& dest, TPUTCTime from, TPUTCTime to,
                     uint8_t meanCode)>
      convertRingData;
  std::function<bool(const std::string& dest)> startMeasurementSoftware;
  // What the last probe registered: the group's name and the files the range dialog sums.
  std::function<TPRingProbeResult()> registeredRingData;
  // The range the last probe gave for `source`, while its description and ring files are as the
  // probe found them; false: none registered, or changed since (the probe must read it again).
  std::function<bool(const std::string& source, TPUTCTime& from, TPUTCTime& to)> registeredRingRange;

  // Exports of a database.
  std::function<bool(const std::string& dest, HDB::TPWriteDataBase* database, int64_t group, TPUTCTime from,
                     TPUTCTime to, Common::TPXMLNode* node, bool csv, bool txt, bool xml, int64_t fileIndex)>
      convertToASCII;
  std::function<bool(const std::string& dest, HDB::TPWriteDataBase* database, int64_t group, TPUTCTime from,
                     TPUTCTime to, Common::TPXMLNode* node, int64_t fileIndex)>
      convertToDIAdem;
  std::function<bool(const std::string& dest, HDB::TPWriteDataBase* database, int64_t group, TPUTCTime from,
                     TPUTCTime to, Common::TPXMLNode* node, int64_t fileIndex)>
      convertToWave;
  std::function<void(HDB::TPWriteDataBase* database, int64_t group, Common::TPXMLNode* node)> updateWaveOrderList;

  // Whether the DIAdem export exists.
  std::function<bool()> tdmAvailable;
};

// The table of this build: every row that exists so far.
TPConverterTable BuiltConverterTable();

// Logs that `row` is not available in this build; false.
bool RowNotAvailable(const char* row);

}  // namespace Morvane
