#pragma once
// The ring-data set of one ExternalDataStorage description: the description read, the ring files
// registered with their time ranges and the files refused. The main window (or the driver's
// probe) registers a set, the conversion takes it, orders it and leaves out superseded files.
// Used by the thread that drives the conversion.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/Import/ZarnRingDataConverter.h"
#include "Platform/FileSystem.h"

namespace Morvane {

// The ExternalDataStorage description.
struct SPRingDescription {
  std::string path;
  std::string configFolder;  // resolved, ends with "/"
  std::string dataFolder;    // resolved, ends with "/"
  std::string groupName;     // "Group_0x" and the ID when the description's name is empty
  uint32_t groupId = 0;
  uint32_t serialNo = 0;
  uint32_t deviceId = 0;     // HighID when it reads and is not 0, else SerialNo
  std::string problem;       // why the description cannot be used; empty when usable
};

// Reads the description at `path`; false, with the reason in `problem`, when it is not usable.
// Logs the resolved folders at Info.
bool ReadExternalDataStorage(const std::string& path, SPRingDescription& description);

// The name pattern of the group's ring files in the data folder.
std::string RingFilePattern(const SPRingDescription& description);

struct TPRingDataSet {
  SPRingDescription description;
  std::deque<SPRingDataFileInfo> files;  // registered, in registration order; sorted by the conversion
  std::vector<std::string> refused;      // matched files not opened, refused or cut before a value
  std::vector<std::string> superseded;   // removed by the conversion
  int64_t found = 0;                     // matched files
  int64_t noValue = 0;                   // matched files whose entries gave no value
  int64_t noEntry = 0;                   // matched files without an entry
  SPRingWalkCounts scanCounts;           // what the registration scans met
  // What the registration looked at, each taken before it was read: the description first,
  // then every matched file, with the span the registered files gave. Empty when it failed.
  std::vector<std::pair<std::string, Platform::TPFileStatus>> listing;
  TPUTCTime from;
  TPUTCTime to;
};

// Reads the description and registers its ring files; `from` and `to` get the span of the
// registered files. False, with an Error naming the cause, when the description is unusable, no
// file matches, or no file registers while some held entries or were refused. Matched files
// that hold no entry at all give a Warning and true with MinTime..MaxTime.
bool RegisterRingDataSet(const std::string& path, bool rawSamples, TPRingDataSet& set, TPUTCTime& from,
                         TPUTCTime& to);

// Whether `set` registered the description at `path` and the description and the files its
// pattern matches now are still those it looked at: the same names, sizes, modification and
// change times. Reads no ring file.
bool RingDataSetUnchanged(const TPRingDataSet& set, const std::string& path);

// The order of the files: From, then To, then Tag, then the name byte-wise.
bool RingTimeRangeLess(const SPRingDataFileInfo& a, const SPRingDataFileInfo& b);

// Sorts the files and removes each one that its right neighbour supersedes (same From and Tag,
// a later To, or the same To and a size not smaller); the names removed, in order.
std::vector<std::string> RemoveSupersededRingFiles(std::deque<SPRingDataFileInfo>& files);

// Whether a file is read for the range: its latest value end not before from, its first value
// not after to.
bool RingFileSelected(const SPRingDataFileInfo& file, const TPUTCTime& from, const TPUTCTime& to);

}  // namespace Morvane
