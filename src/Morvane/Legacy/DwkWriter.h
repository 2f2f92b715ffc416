#pragma once
// A single-file database into one legacy file, or into numbered parts when it
// is large: every channel declared as configured at the end, every value of the
// span written channel after channel through the legacy-format library on
// handle 2. The database is reached through a read source, so that the writing
// also runs over a fake. A file is completed only after a successful create and
// read; otherwise it is discarded, so no failed write leaves a file. Values the
// format cannot hold (texts, times, complex numbers) are counted per channel and
// named in a Warning. The driver's thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/Legacy/MemFileLoader.h"

namespace Client {
class TPValue;
}
namespace Common {
class TPValueList;
}

namespace Morvane {

// The database and read group a legacy file is written from.
class TPLegacyExportSource {
public:
  virtual ~TPLegacyExportSource() = default;
  // Opens the database read-only with a read group of all its channels; false when it failed,
  // which it has logged with the file and the cause (Close still follows).
  virtual bool Open(const std::string& path) = 0;
  // Closes what Open made; true when there was nothing to close or it closed cleanly.
  virtual bool Close() = 0;
  virtual int64_t TotalFileSize() = 0;
  // The first and last time the source holds; no time (invalid) when it holds no value.
  virtual TPUTCTime FirstTime() = 0;
  virtual TPUTCTime LastTime() = 0;
  // The database is still open (a drain that waits on a closed one would never end).
  virtual bool IsOpen() = 0;
  // The read group's channels, in the group's order.
  virtual std::vector<int64_t> ChannelIds() = 0;
  // Asks for one configuration value per channel valid at `time`; false when refused.
  virtual bool StartChannelConfig(const TPUTCTime& time) = 0;
  // The next configuration value (the caller releases it), null while none is there.
  virtual Client::TPValue* NextConfigValue() = 0;
  // The read group holds only `channelId`; Restore puts `ids` back.
  virtual void Narrow(int64_t channelId) = 0;
  virtual void Restore(const std::vector<int64_t>& ids) = 0;
  // Starts a raw read of the group's samples of the value types `types` over [from, to].
  virtual bool StartData(const TPUTCTime& from, const TPUTCTime& to, uint64_t types) = 0;
  // The read has ended.
  virtual bool ReadFinished() = 0;
  // Moves the read buffer's values to `values` (the caller releases them).
  virtual void Drain(Common::TPValueList& values) = 0;
  // The outcome of the last read: negative when it failed.
  virtual int32_t ReadResult() = 0;
};

// The conversion's database (OpenHdsFile read-only, ConvertDataBase and ConvertGroupId).
class TPHdsExportSource : public TPLegacyExportSource {
public:
  bool Open(const std::string& path) override;
  bool Close() override;
  int64_t TotalFileSize() override;
  TPUTCTime FirstTime() override;
  TPUTCTime LastTime() override;
  bool IsOpen() override;
  std::vector<int64_t> ChannelIds() override;
  bool StartChannelConfig(const TPUTCTime& time) override;
  Client::TPValue* NextConfigValue() override;
  void Narrow(int64_t channelId) override;
  void Restore(const std::vector<int64_t>& ids) override;
  bool StartData(const TPUTCTime& from, const TPUTCTime& to, uint64_t types) override;
  bool ReadFinished() override;
  void Drain(Common::TPValueList& values) override;
  int32_t ReadResult() override;
};

// The limits of one legacy file; tests lower them.
struct SPDwkLimits {
  int64_t singleFileBytes = 201'326'592;  // a database up to this size gives one file
  uint64_t partValues = 57'521'883;       // a part ends with the window that reaches this count
  int configWaits = 30'001;               // 1 ms waits for one channel configuration
};

// The legacy state byte of a value's state word; `sample`: a sample of a block value.
uint8_t LegacyStateByte(uint64_t state, bool sample);
// The float a value goes to a legacy file as: the payload of a float without an unusable state,
// else GetFloat (finite for every unusable value).
float LegacyFloat(const Client::TPValue& value);
// The type masks of the database reads for a legacy file: the carried types, and the families of
// the types left out (time, 8-bit and UTF-8 text, complex), whose values are only counted.
inline constexpr uint64_t kLegacyCarriedTypes = 0xC0F;  // boolean, 64-bit integer, float, double, none, block-time
inline constexpr uint64_t kLegacyLeftOutTypes = 0x1C030;
// The digits of a display format ("%.3f" gives 3; anything else 2).
uint8_t LegacyDigits(const std::string& format);

class TPDwkWriter {
public:
  TPDwkWriter(const TMemFileFunctions& library, TPLegacyExportSource& source, SPDwkLimits limits = {})
      : library_(library), source_(source), limits_(limits) {}

  // Declares the source's channels and creates the file. Every failure is logged here, as
  // "Could not create file ..." with the system's reason when there is one (a message box too,
  // unless QuietMode).
  // A range without a time (the source holds no value) gives the file the zero date-time as
  // its start and end, and reads nothing.
  bool CreateDwkFile(const std::string& path, const TPUTCTime& start, const TPUTCTime& end);
  bool ReadHDSFile(const TPUTCTime& start, const TPUTCTime& end);
  // Completes the file when `complete` (a create and read that succeeded), else discards it;
  // the handle is released in either case.
  bool CloseCreatedDwkFile(const TPUTCTime& end, bool complete);
  bool AnalyseDwkPart(const TPUTCTime& start, TPUTCTime& end);
  // The errno of the library's last refused write or failed completion; 0 when none failed.
  int WriteError() const { return writeError_; }
  // The errno of the last CreateDwkFile that could not create its file (EEXIST for a path
  // that exists); 0 when it created it or failed without a reason of the system.
  int CreateError() const { return createError_; }
  // A Warning, in the log and echoed to the user, for each channel whose values were left out
  // since the last call (they are counted again from 0).
  void WarnLeftOut();

  // The processing of window messages; empty: the front's.
  std::function<void()> pump;
  // The 1 ms wait between empty drains and configuration polls; empty: a sleep.
  std::function<void()> idle;

private:
  void Pump();
  void Idle();
  // Drains the started read, handing each value to `take`; false when the read failed or the
  // database closed under it.
  bool DrainRead(const std::function<bool(Client::TPValue*)>& take);
  bool WriteValue(int64_t channelId, const Client::TPValue& value);
  bool Declare(Client::TPValue* config);
  // Logs that `path` could not be created, with createError_'s reason; false.
  bool CreateFailed(const std::string& path) const;

  const TMemFileFunctions& library_;
  TPLegacyExportSource& source_;
  SPDwkLimits limits_;
  bool acquired_ = false;
  uint64_t read_ = 0;
  uint64_t written_ = 0;
  int writeError_ = 0;
  int createError_ = 0;
  std::map<int64_t, std::string> names_;      // declared channels: ID, name
  std::map<int64_t, uint64_t> leftOut_;       // channel ID: values of a type not carried
};

// The driver's ConvertHdsToDwk: one file, or the numbered parts of a large database (a failed
// split removes the parts it completed).
bool ConvertHdsToDwk(TPDwkWriter& writer, TPLegacyExportSource& source, const std::string& sourcePath,
                     const std::string& dest, int64_t fileIndex, const SPDwkLimits& limits = {});

}  // namespace Morvane
