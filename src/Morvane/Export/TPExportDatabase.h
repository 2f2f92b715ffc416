#pragma once
// The narrow seam through which every export (text, TDM, WAVE) reaches the open database: the
// read group's channels, the configuration request and the values of its buffer, the reads by
// range, the stored range, base path, multi-part and mean settings. Tests put a fake behind
// it. GUI thread, within one export; the database object answers from its own threads.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"

namespace Client {
class TPValue;
}
namespace Common {
class TPValueBuffer;
}
namespace HDB {
class TPWriteDataBase;
class TPHDBReadChannelGroup;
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

  // Reads by range. HoldGroup takes a counted reference on the group for the export (false
  // when it does not exist), ReleaseGroup gives it back (nothing without one).
  virtual bool HoldGroup(int64_t groupId) = 0;
  virtual void ReleaseGroup() = 0;
  // Locks the group, removes its channels, adds `channels` in order and unlocks it (which
  // reports the change); false when the group does not exist.
  virtual bool SetGroupChannels(int64_t groupId, const std::vector<int64_t>& channels) = 0;
  virtual bool SetReadBufferFullCount(int64_t groupId, int32_t count) = 0;
  virtual bool StartData(int64_t groupId, TPUTCTime begin, TPUTCTime end, uint8_t timeBaseCode,
                         uint64_t valueTypeMask, uint64_t valueKindMask, int32_t preValueCount,
                         int32_t maxValueCount) = 0;
  virtual bool IsReadFinished(int64_t groupId) = 0;
  virtual bool CheckReadBufferFull(int64_t groupId) = 0;
  // Ends the group's read as its reader; true when a running read was stopped.
  virtual bool StopData(int64_t groupId) = 0;
  // Moves the group's buffered values to the end of `destination`.
  virtual void ReadValueBuffer(int64_t groupId, Common::TPValueBuffer& destination) = 0;
  // The outcome of the group's last ended read: negative on failure, else its stop code, else 0.
  virtual int32_t GetReadResult(int64_t groupId) = 0;
};

// The waits and limits of an export's read loop, one record for the text, TDM and WAVE
// exports; tests shorten the waits, change the limits and pin the clocks.
struct SPExportTimings {
  int64_t readTimeoutNs = 60'000'000'000;  // one read window at most
  uint16_t pollMilliseconds = 1;
  int32_t fullCount = 786'432;              // values of one read window
  int64_t shortestGrownWindowNs = 1'000'000;
  int64_t shortestOverflowWindowNs = 1'000;
  // A monotonic clock in ns; empty: the steady clock.
  std::function<int64_t()> clock;
  // Waits while the GUI goes on with its messages; empty: WaitProcessingMessages.
  std::function<void(uint16_t)> wait;
  // The Export time of the file header; empty: the current time.
  std::function<TPUTCTime()> now;
  // Whether the run is to stop at the next window; empty: whether a stop signal came.
  std::function<bool()> stopped;

  int64_t Clock() const;
  void Wait(uint16_t milliseconds) const;
  TPUTCTime Now() const;
  bool Stopped() const;
};

// The timings the converter table's exports use; tests replace them.
SPExportTimings& ExportTimings();

// The seam over an open database; the caller keeps the database open while it is used.
class TPHdbExportDatabase : public virtual TPExportDatabase {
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
  bool HoldGroup(int64_t groupId) override;
  void ReleaseGroup() override;
  bool SetGroupChannels(int64_t groupId, const std::vector<int64_t>& channels) override;
  bool SetReadBufferFullCount(int64_t groupId, int32_t count) override;
  bool StartData(int64_t groupId, TPUTCTime begin, TPUTCTime end, uint8_t timeBaseCode, uint64_t valueTypeMask,
                 uint64_t valueKindMask, int32_t preValueCount, int32_t maxValueCount) override;
  bool IsReadFinished(int64_t groupId) override;
  bool CheckReadBufferFull(int64_t groupId) override;
  bool StopData(int64_t groupId) override;
  void ReadValueBuffer(int64_t groupId, Common::TPValueBuffer& destination) override;
  int32_t GetReadResult(int64_t groupId) override;
  ~TPHdbExportDatabase() override { ReleaseGroup(); }

 private:
  HDB::TPWriteDataBase& database_;
  HDB::TPHDBReadChannelGroup* held_ = nullptr;
};

}  // namespace Morvane
