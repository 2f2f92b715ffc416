#pragma once
// The memory-export conversions of the driver: one value file, every value file of a folder in
// the order of their start times within a range, and the storage group of a
// "MemExportConfig.xml", each into one database. The database is reached through an import
// destination, so that the conversions also run over a fake. The driver's thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/Import/ImportDataBase.h"

namespace Morvane {

class TPConversionFront;
class TPMemExportReader;

// Where a conversion writes: opens the destination for writing with the storage window
// [from, to] and closes it again.
class TPImportDestination {
 public:
  virtual ~TPImportDestination() = default;
  // The open database, or null when the open failed, which it has logged with the file and
  // the cause (Close still follows).
  virtual TPImportDataBase* Open(const std::string& dest, const TPUTCTime& from, const TPUTCTime& to,
                                 uint8_t meanCode) = 0;
  // Closes whatever Open made; true when there was nothing to close or it closed cleanly.
  virtual bool Close() = 0;
};

// The driver's database: OpenHdsFile and CloseHdsFile with ConvertTimeFrom and ConvertTimeTo.
class TPHdsDestination : public TPImportDestination {
 public:
  TPImportDataBase* Open(const std::string& dest, const TPUTCTime& from, const TPUTCTime& to,
                         uint8_t meanCode) override;
  bool Close() override;

 private:
  std::unique_ptr<TPConvertImportDataBase> database_;  // holds the write group while open
};

// One value file over [from, to]; MinTime and MaxTime take the bound from the file's name.
bool ConvertSingleMemExportFile(TPMemExportReader& reader, TPImportDestination& destination,
                                const std::string& source, const std::string& dest, TPUTCTime from, TPUTCTime to,
                                uint8_t meanCode);
// The value files of `folder` (ending in a separator) chosen within [from, to].
bool ConvertMemExportDir(TPMemExportReader& reader, TPImportDestination& destination, const std::string& folder,
                         const std::string& dest, TPUTCTime from, TPUTCTime to, uint8_t meanCode);

// The files ConvertMemExportDir chooses among `names` (their spans read from the names), in
// conversion order, with their starts: each pass takes, among the files that end after the end
// of the previous choice (after `from` at first) and start before `to`, the one that starts
// first (the earlier name on a tie).
struct SPChosenFile {
  std::string name;
  TPUTCTime start;
};
std::vector<SPChosenFile> ChooseExportFiles(const std::vector<std::string>& names, const TPUTCTime& from,
                                            const TPUTCTime& to);

// A storage group of a "MemExportConfig.xml".
struct SPStorageGroup {
  uint32_t id = 0;
  std::string idText;    // 8 upper-case hexadecimal digits
  std::string name;      // from Config/<ID>.xml, else "Group_0x" and the ID
  std::string safeName;  // the name made a valid file name
  bool nameFileRefused = false;  // Config/<ID>.xml is no regular file (refused, named)
};
// The groups with a readable ID, in file order; empty when the file does not load (why in
// `cause` when given). A name file that does not load is named with why in a Warning.
std::vector<SPStorageGroup> ReadMemExportGroups(const std::string& configPath, std::string* cause = nullptr);

// The export folder of a group (mem/<ID>/) and the span of its value files' names.
enum class TPGroupSpan { Ok, NoExport, NoSpan };
TPGroupSpan GroupExportSpan(const std::string& configPath, const SPStorageGroup& group, std::string& folder,
                            TPUTCTime& from, TPUTCTime& to);

// The storage group picked through `front` (headless: the first), converted over the front's
// range (headless: the group's span) into `dest`.
bool ConvertStorageGroup(TPMemExportReader& reader, TPImportDestination& destination, const std::string& source,
                         const std::string& dest, TPConversionFront& front, uint8_t meanCode);

}  // namespace Morvane
