#pragma once
// The CSV, plain-text and XML export of one read group of an open database over one range:
// settings, file name, channel rows, the adaptive read loop and the document's start and end.
// The file is written under a hidden temporary name and appears under its final name only
// after the whole export succeeded; any failure leaves no new file and an older file of that
// name untouched, with one Error line naming the cause. GUI thread; one export at a time.
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Morvane/Export/TPExportDatabase.h"

namespace Common {
class TPXMLNode;
}
namespace HDB {
class TPWriteDataBase;
}

namespace Morvane {

struct SPAsciiConfig;

// The converter table's row: the export through the seam over `database`, with ExportTimings().
bool ConvertToASCII(const std::string& destination, HDB::TPWriteDataBase* database, int64_t groupId,
                    TPUTCTime begin, TPUTCTime end, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml,
                    int64_t sourceIndex);

// The export itself. True when the file stands complete under its final name. A final name
// that is a folder or `source` (the database file read) makes no file (RefuseExportDestination).
bool ExportAscii(const std::string& destination, TPExportDatabase& database, int64_t groupId, TPUTCTime begin,
                 TPUTCTime end, Common::TPXMLNode* asciiNode, bool csv, bool ascii, bool xml,
                 const SPExportTimings& timings, const std::string& source = {});

// The final path: with a non-empty `fileExt` the extension of the name part (from its last
// ".") is replaced by "." and `fileExt`, else the destination stays.
std::string AsciiDestination(const std::string& destination, const std::string& fileExt);

// Which values the database is asked for in Equidistant mode: the time-base code and whether
// they are stored means (fed without the 1 ns shift).
struct SPStoredMeansChoice {
  uint8_t code = 1;
  bool precalculated = false;
};
SPStoredMeansChoice ChooseStoredMeans(const SPAsciiConfig& config, bool multiPart, bool storesMeans,
                                      uint8_t meanCode);

// The buffers' and the group's value limit, and the count passed with every read.
inline constexpr int32_t kAsciiReadMaxCount = 786'431;
// A window's target: values or bytes, whichever is reached first.
inline constexpr int32_t kWindowTargetValues = 262'144;
inline constexpr int64_t kWindowTargetBytes = 10'485'760;
// The stored-means code of a multi-part database (15 minutes).
inline constexpr uint8_t kMultiPartMeanCode = 7;

}  // namespace Morvane
