#pragma once
// Legacy files into a database: the file opened through the legacy-format
// library on handle 2, its channels mapped into ConvertChannels, every value of
// every kept channel written, the file closed. A read the library reports as
// damaged, a value the database refuses or a step that does not advance fails
// the reading, with the reason kept for the caller's log. Values that fall on the
// millisecond of the value before them merge into it in the database; they are
// counted per channel and named in a Warning. The driver's thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/Legacy/MemFileLoader.h"

namespace Client {
class TPValue;
}

namespace Morvane {

class TPImportDataBase;
class TPImportDestination;
struct TPConversionOptions;

// Processes pending window messages: through `pump` when set, else through the front.
void PumpMessages(const std::function<void()>& pump);

// The library's answer of a file it cannot open.
inline constexpr int32_t kLegacyCannotOpen = 3;

// The text of a library answer (docs/legacy-format.md); with `error`, the system's reason in
// place of the code.
std::string LegacyReasonText(int32_t code);
std::string LegacyReasonText(int32_t code, int error);

// The instant a local date-time names; of the two of an autumn hour the later
// one when `later`, else the earlier.
TPUTCTime LocalInstant(TDateTime value, bool later);

// The to-time of a file whose end the library gives as `end` (local date-time).
TPUTCTime LegacyToTime(TDateTime end);

class TPDwkReader {
public:
  explicit TPDwkReader(const TMemFileFunctions& library) : library_(library) {}

  // False after one Error that names the file and why it did not open.
  bool OpenDwkFile(const std::string& path, bool useChannelList, bool autoAppend, bool useTessaryConfig,
                   bool autoIgnore, bool collectSimilarChannels);
  bool ReadDwkFile(TPImportDataBase& database);
  // Closes the file; the handle is released also after a failed close.
  bool CloseDwkFile();

  // Why the last open or reading failed; empty when the library gave no reason.
  const std::string& Reason() const { return reason_; }
  uint64_t ValuesRead() const { return read_; }
  uint64_t ValuesWritten() const { return written_; }

  // The processing of window messages (tests count it); empty: the front's.
  std::function<void()> pump;

private:
  void Pump() { PumpMessages(pump); }
  void Release();
  // Values read and not yet handed over: handed over together, one hold of the database's lock
  // and one wake of its thread for the lot.
  struct SPValueRun {
    std::vector<Client::TPValue*> values;
    std::vector<uint8_t> sameTime;  // per value: at the time of the value read before it
    std::unique_ptr<bool[]> taken;
  };
  // One channel's values; false after a failure. `refused` counts the values the database refused,
  // `merged` those stored at the time of the value stored before them.
  bool ReadChannel(TPImportDataBase& database, int64_t key, int64_t channelId, uint64_t& refused, uint64_t& merged);
  bool ReadChannelValues(TPImportDataBase& database, int64_t key, int64_t channelId, SPValueRun& run,
                         uint64_t& refused, uint64_t& merged);
  // Waits while the database is full, then hands the run over and empties it.
  void HandOver(TPImportDataBase& database, SPValueRun& run, uint64_t& refused, uint64_t& merged);

  const TMemFileFunctions& library_;
  std::string path_;
  std::string reason_;
  uint64_t read_ = 0;
  uint64_t written_ = 0;
};

// The driver's ConvertDwkFile with the importers' closing rule: a failure after
// the destination was opened keeps what was stored.
bool ConvertDwkFile(TPDwkReader& reader, TPImportDestination& destination, const std::string& source,
                    const std::string& dest, const TPConversionOptions& options);

}  // namespace Morvane
