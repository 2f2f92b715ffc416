#pragma once
// The narrow seam through which every export (text, TDM, WAVE) reaches the open database: the
// read group's channels, the configuration request and the values of its buffer, the stored
// range, base path, multi-part and mean settings. Tests put a fake behind it. GUI thread,
// within one export; the database object answers from its own threads.
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"

namespace Client {
class TPValue;
}
namespace HDB {
class TPWriteDataBase;
}

namespace Morvane {

class TPExportDatabase {
 public:
  virtual ~TPExportDatabase() = default;
  // The read group's channel count now; -1 when the group does not exist.
  virtual int32_t GroupChannelCount(int64_t groupId) = 0;
  // Asks for one configuration value per channel of the group, valid at `time`, into the
  // group's buffer; false when refused.
  virtual bool StartChannelConfig(int64_t groupId, const TPUTCTime& time) = 0;
  // The next value of the group's buffer with its reference for the caller; null when empty.
  virtual Client::TPValue* ReadNextValue(int64_t groupId) = 0;
  virtual TPUTCTime GetFirstTime() = 0;
  virtual TPUTCTime GetLastTime() = 0;
  // The path without extension.
  virtual std::string GetBasePath() = 0;
  virtual bool IsMultiPart() = 0;
  // Whether the database stores means with their minimum and maximum, and their interval code.
  virtual bool StoresMeans() = 0;
  virtual uint8_t GetMeanCode() = 0;
};

// The seam over an open database; the caller keeps the database open while it is used.
class TPHdbExportDatabase : public TPExportDatabase {
 public:
  explicit TPHdbExportDatabase(HDB::TPWriteDataBase& database) : database_(database) {}
  int32_t GroupChannelCount(int64_t groupId) override;
  bool StartChannelConfig(int64_t groupId, const TPUTCTime& time) override;
  Client::TPValue* ReadNextValue(int64_t groupId) override;
  TPUTCTime GetFirstTime() override;
  TPUTCTime GetLastTime() override;
  std::string GetBasePath() override;
  bool IsMultiPart() override;
  bool StoresMeans() override;
  uint8_t GetMeanCode() override;

 private:
  HDB::TPWriteDataBase& database_;
};

}  // namespace Morvane
