#pragma once
// VorkDataConverter: the memory-export reader. A memory export is a folder tree: the device
// status file "MemExport_Res.GetStatus.xml" at its top, one folder of ".memexport" value files
// per storage group two levels below, the channel-configuration versions in "Config" beside the
// status file (docs/memory-exports.md). The reader opens one value file and fixes the device
// id, turns its device value records into values of the importer's database, and adds the
// channel configurations in force at a reference time. It also reads the time span a file's
// name carries. One reader per conversion run, used by the thread that drives it.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Driver/Tarnex/TPTarnexClasses.h"
#include "Morvane/Import/DeviceSource.h"

namespace Common {
class TPFileStream;
}

namespace Morvane {

class TPImportDataBase;

// The name of the device status file at the top of an export tree.
inline constexpr const char* kStatusFileName = "MemExport_Res.GetStatus.xml";
// The markers of a value file's span and the length of the time text after each.
inline constexpr const char* kFromTimeMarker = "__fromtime__";
inline constexpr const char* kToTimeMarker = "__totime__";
inline constexpr size_t kNameTimeLength = 29;
// A skipped record's dump shows at most this many bytes.
inline constexpr size_t kDumpBytes = 64;
// Logs "Vork value decode failed: <dump> @ 0x<position>" at Debug for a record of `size` bytes
// whose first bytes are at `bytes` (at least min(size, kDumpBytes) of them): "$%2.2x" per byte,
// then "...(<size> bytes)" when the dump stops short. The memory-export and ring readers share it.
void LogUndecodedRecord(const uint8_t* bytes, size_t size, int64_t position);
// Values between two pumps of the front, and the count within that step that pumps.
inline constexpr uint32_t kPumpEvery = 10'000;
inline constexpr uint32_t kPumpAt = 5'000;
// The longest back-pressure wait (ms); a wait for the database's pass ends with the pass.
inline constexpr int kFullWaitMs = 10;
// Decoded values handed over together at most; a batch also ends before each pump.
inline constexpr size_t kHandOverValues = kPumpEvery;

// The time after the first `marker` in `text` (the 29 characters that follow it), read as
// ISO 8601 with "_" for ":"; an invalid time when the marker is missing or the text does not read.
TPUTCTime NameTime(const std::string& text, const char* marker);

// The span of a value file's name; both valid, or `valid` false.
struct SPNameSpan {
  TPUTCTime from;
  TPUTCTime to;
  bool valid = false;
};
SPNameSpan ReadNameSpan(const std::string& name);

// A name fixed by the tree (status file, "Config", "mem", a group's folder) in `folder` (with
// its separator): as spelt, else the one entry that matches it without case, its path in `path`.
// Several variants: an Error naming them. Missing: `path` as spelt, nothing logged.
enum class TPFixedName { Found, Missing, Ambiguous };
TPFixedName ResolveFixedName(const std::string& folder, const std::string& name, std::string& path);

// The entries of `folder` matching `pattern` ("*" and "?", case ignored), sorted by
// SourceNameLess: "found first" means first in this order. With `error`: the errno of a folder
// that is there but cannot be searched (none then), else 0.
std::vector<std::string> SearchSorted(const std::string& folder, const std::string& pattern, int* error = nullptr);

// What one source's reading gave; the conversions sum it over their files.
struct SPImportCounts {
  uint64_t records = 0;         // whole records read
  uint64_t offered = 0;         // values handed to the database
  uint64_t refused = 0;         // of those, refused by the storage window
  uint64_t channels = 0;        // distinct channel IDs met
  uint64_t configs = 0;         // configurations taken
  // Records the decoder gave no value for, by TPNoValueReason.
  std::array<uint64_t, 6> skipped{};
  uint64_t SkippedTotal() const;
  // "before 1990 3, malformed block 1", the reasons that occurred; "none" without any.
  std::string SkippedText() const;
};

class TPMemExportReader {
 public:
  // `source`: the device-source context of the run, shared with the ring-data reader.
  explicit TPMemExportReader(TPDeviceSource& source);
  ~TPMemExportReader();
  TPMemExportReader(const TPMemExportReader&) = delete;
  TPMemExportReader& operator=(const TPMemExportReader&) = delete;

  // Called when the reader lets the front handle input (every 10,000 values from the 5,000th,
  // and inside each back-pressure wait). Empty: the conversion front's Pump.
  std::function<void()> pump;
  // Called instead of the back-pressure wait (tests); empty: the database's WaitWhileFull.
  std::function<void()> fullWait;

  // Opens the value file and fixes the device id (status file, else the tree's made-up id).
  // False when the file does not open (nothing logged) or its status file is ambiguous, no
  // regular file or does not load (an Error naming it and why: StatusFileFailed); nothing is
  // left open then.
  bool OpenMemExport(const std::string& path);
  // Whether the last OpenMemExport failed on the status file, which it named.
  bool StatusFileFailed() const { return statusFileFailed_; }
  // Hands every record of the open file to `database`; false at the first corrupt record, an
  // exception, no open file, or a value refused because the database stopped storing.
  bool DecodeMemExport(TPImportDataBase& database);
  // Closes the file; the device id becomes 0.
  bool CloseMemExport();

  // The version of a channel's configuration in force at `reference`, among the files that
  // `pattern` (folder plus name mask) matches; empty when none qualifies.
  std::string FindConfigFile(const std::string& pattern, const TPUTCTime& reference);
  // The same among `names` (the folder's entries, sorted as SearchSorted sorts them) that `mask` matches.
  // A candidate that is no regular file is refused with its name (RefusedAsIrregular).
  std::string FindConfigFile(const std::string& folder, const std::vector<std::string>& names,
                             const std::string& mask, const TPUTCTime& reference);
  // Hands the database a configuration per channel of the last decoded file, applied from
  // `reference`; `configFolder` empty: "Config" at the top of the source's tree. True when every
  // channel got one, the database took it and no candidate file was refused as irregular.
  bool AddMemExportChannelConfigs(TPImportDataBase& database, const std::string& sourcePath,
                                  const TPUTCTime& reference, const std::string& configFolder);

  TPDeviceSource& Source() { return source_; }
  // The counts since the last ResetCounts.
  const SPImportCounts& Counts() const { return counts_; }
  void ResetCounts() {
    counts_ = {};
    channelsMet_.clear();
  }

 private:
  bool ReadRecords(TPImportDataBase& database);
  bool DecodeRecords(TPImportDataBase& database, std::vector<Client::TPValue*>& batch);
  // Waits while the database is full, then hands `batch` over and empties it; false when the
  // database stopped storing (logged).
  bool HandOver(TPImportDataBase& database, std::vector<Client::TPValue*>& batch);
  bool Refill(int64_t position, int64_t wanted);
  void LogSkipped(const uint8_t* bytes, size_t size, int64_t position);
  void Pump();
  // The "LastModified" time of a version file, read once per run; null when it has none or
  // does not load (a Warning naming it and why).
  const std::optional<TPUTCTime>& LastModified(const std::string& path);

  TPDeviceSource& source_;
  std::unique_ptr<Common::TPFileStream> stream_;
  std::string path_;
  int64_t fileSize_ = 0;
  int64_t position_ = 0;  // the file offset of the next record
  // The file's bytes from chunkStart_ on; holds the next record whole whenever the file does.
  std::vector<uint8_t> chunk_;
  int64_t chunkStart_ = 0;
  int64_t chunkLength_ = 0;
  uint32_t valueCount_ = 0;  // values decoded in this run of DecodeMemExport
  SPImportCounts counts_;
  std::set<int64_t> channelsMet_;  // the channel IDs of every file since ResetCounts
  std::map<std::string, std::optional<TPUTCTime>> lastModified_;
  bool irregularMet_ = false;  // FindConfigFile refused a candidate that is no regular file
  bool statusFileFailed_ = false;
};

// The reader of this program's runs, one for the process (its device-source context keeps the
// made-up ids of the export trees seen).
TPMemExportReader& MemExportReader();

}  // namespace Morvane
