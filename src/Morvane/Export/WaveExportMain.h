#pragma once
// The WAVE export: a database's Raw Track channels over a time range as one multi-channel
// WAVE file with a describing CSV file, both written under hidden temporary names and put in
// place only when complete (description first). A failure logs why, returns false and leaves
// any older pair untouched. GUI thread; the range calculations' results arrive on a database
// thread through the export's results table.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/Export/ExportChannelConfigs.h"
#include "Morvane/Export/TPExportDatabase.h"
#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveResults.h"

namespace Common {
class TPXMLNode;
class TPValueBuffer;
}
namespace HDB {
class TPWriteDataBase;
}

namespace Morvane {

// What the WAVE export needs of the open database beyond the exports' seam: the range
// calculations. Tests put a fake behind it.
class TPWaveExportDatabase : public virtual TPExportDatabase {
 public:
  using TPCompletion = std::function<void(int64_t id, int64_t result, const void* bytes, int32_t count)>;

  // -1 accepted (the result arrives through the completion), above 0 refused.
  virtual int32_t DatabaseCalculation(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to,
                                      int64_t* calculationId) = 0;
  // Installs the completion of calculations; an empty one clears it, after which it is not called.
  virtual void SetCompletion(TPCompletion completion) = 0;
};

// The seam over an open database; the caller keeps the database open while it is used.
class TPHdbWaveExportDatabase : public TPHdbExportDatabase, public TPWaveExportDatabase {
 public:
  explicit TPHdbWaveExportDatabase(HDB::TPWriteDataBase& database)
      : TPHdbExportDatabase(database), database_(database) {}
  int32_t DatabaseCalculation(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to,
                              int64_t* calculationId) override;
  void SetCompletion(TPCompletion completion) override;

 private:
  HDB::TPWriteDataBase& database_;
};

// The tuning values and waits of one export; tests inject their own.
struct SPWaveExportOptions {
  // The read group's full count and both buffers' value limit.
  int32_t fullCount = 393216;
  // The most sample bytes; 0: what the header's 32-bit fields hold.
  uint64_t dataLimit = 0;
  // The longest wait for one read window.
  int64_t windowTimeoutNs = 60'000'000'000;
  SPCollectWaits collectWaits;
  // Waits while the GUI goes on with its messages (WaitProcessingMessages by default).
  std::function<void(uint16_t milliseconds)> wait;
  // A monotonic clock in ns (the steady clock by default).
  std::function<int64_t()> now;
  // Progress of the current file, 0 .. 100.
  std::function<void(int percent)> progress;
  // The database file read: neither file of the pair may be it, nor a folder (RefuseExportDestination).
  std::string source{};
};

// The rows, order list and results of the exports of this program (unit-wide
// instances); tests make their own.
struct SPWaveExportContext {
  TPWaveExportContext Rows;
  TPWaveResults Results;
};
SPWaveExportContext& ProgramWaveExportContext();

// Exports the group's WAVE channels over from .. to into `dest` and its description file.
bool ConvertToWave(const std::string& dest, TPWaveExportDatabase& database, int64_t groupId, TPUTCTime from,
                   TPUTCTime to, Common::TPXMLNode* waveNode, SPWaveExportContext& context,
                   const SPWaveExportOptions& options = {});

// The conversion driver's rows over an open database.
bool ConvertToWave(const std::string& dest, HDB::TPWriteDataBase* database, int64_t groupId, TPUTCTime from,
                   TPUTCTime to, Common::TPXMLNode* waveNode, int64_t fileIndex);
void UpdateWaveOrderList(HDB::TPWriteDataBase* database, int64_t groupId, Common::TPXMLNode* waveNode);

}  // namespace Morvane
