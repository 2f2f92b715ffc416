/*
 * Turns the XML description of a ring data set into a list of registered data files with their
 * common time range, and can tell later whether that set still matches the disk.
 * RegisterRingDataSet reads the description, derives the file pattern from its IDs, and records
 * each file's status before scanning it. RingDataSetUnchanged repeats the search and compares it
 * with that listing, which only a successful registration leaves filled. The remaining functions
 * order the registered files, drop those replaced by a longer one, and select files by time range.
 */
#include "Morvane/Import/RingDataSet.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Common/Runtime/TPLog.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/XmlFiles.h"

namespace Morvane {

namespace {

// The precision pads with zeros to 8 digits: 0x1F gives "0000001F", which with the null fills the
// 9 bytes.
std::string Hex8Upper(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof(text), "%8.8X", value);
  return text;
}

// The text of a path element appended to the description's folder, "\" and "/" both separating.
std::string ResolveFolder(const std::string& folder, std::string text) {
  // Afterwards the result ends in exactly the separator that callers rely on when they append a
  // file name: folder "set/" and text "Data\Ring" give "set/Data/Ring/".
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string resolved = folder + text;
  if (resolved.empty() || resolved.back() != '/') resolved += '/';
  return resolved;
}

// A 32-bit ID attribute of exactly 8 hexadecimal digits that is not 0.
bool ReadNonZeroHex32(Common::TPXMLNode* node, const char* name, uint32_t& value) {
  // Reads into a local so that `value` keeps its old content on failure; the HighID fallback in
  // ReadDescriptionItems depends on this. A null node counts as a missing attribute, so callers
  // need not test for it.
  uint32_t read = 0;
  if (node == nullptr || !node->GetAttributeHex32(name, read) || read == 0) return false;
  value = read;
  return true;
}

// Reads the loaded description's items; the first missing one named in `problem`.
bool ReadDescriptionItems(Common::TPXMLNode* root, const std::string& folder, SPRingDescription& description) {
  Common::TPXMLNode* configPath = root->GetChild("ConfigPath");
  Common::TPXMLNode* dataPath = root->GetChild("DataPath");
  Common::TPXMLNode* group = root->GetChild("StorageGroup");
  Common::TPXMLNode* status = root->GetChild("Status");
  // A missing Status leaves `hardware` null, which the chain below reports as a bad SerialNo.
  // Passing that check therefore proves that `status` is not null.
  Common::TPXMLNode* hardware = status != nullptr ? status->GetChild("Hardware") : nullptr;
  std::string name;
  if (configPath == nullptr) {
    description.problem = "ConfigPath is missing";
  } else if (dataPath == nullptr) {
    description.problem = "DataPath is missing";
  } else if (group == nullptr) {
    description.problem = "StorageGroup is missing";
  } else if (!group->GetAttribute("Name", name)) {
    description.problem = "StorageGroup has no Name";
  } else if (!ReadNonZeroHex32(group, "ID", description.groupId)) {
    description.problem = "the StorageGroup ID is not 8 hexadecimal digits other than 0";
  } else if (!ReadNonZeroHex32(hardware, "SerialNo", description.serialNo)) {
    description.problem = "the SerialNo of Status/Hardware is not 8 hexadecimal digits other than 0";
  }
  // An empty `problem` is the sign of success, so it has to be empty on entry. The folders, group
  // name and device ID are written only after this point, while the group ID may already be set
  // when a later item fails.
  if (!description.problem.empty()) return false;
  description.configFolder = ResolveFolder(folder, configPath->GetMyValue());
  description.dataFolder = ResolveFolder(folder, dataPath->GetMyValue());
  // The Name attribute must exist but may be empty; group 0x2A then gets the name
  // "Group_0x0000002A".
  description.groupName = name.empty() ? "Group_0x" + Hex8Upper(description.groupId) : name;
  Common::TPXMLNode* misc = status->GetChild("Misc");
  // The serial number is the default, and HighID replaces it only if it is readable and not 0. A
  // missing Misc or a HighID of 0 leaves the serial number in place.
  description.deviceId = description.serialNo;
  ReadNonZeroHex32(misc, "HighID", description.deviceId);
  return true;
}

// The status of `path` for a set's listing; a path that cannot be looked at gets the size -1.
Platform::TPFileStatus ListingStatus(const std::string& path) {
  Platform::TPFileStatus status;
  // The fixed value makes two failed looks compare equal, while a file that becomes readable in
  // between compares as changed, since no real size is -1.
  if (!Platform::GetPathStatus(path, status)) status = Platform::TPFileStatus{-1, 0, 0};
  return status;
}

bool SameStatus(const Platform::TPFileStatus& a, const Platform::TPFileStatus& b) {
  return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

}  // namespace

bool ReadExternalDataStorage(const std::string& path, SPRingDescription& description) {
  // Clears what an earlier read left behind, the problem text above all, because
  // ReadDescriptionItems takes any text there as a failure.
  description = SPRingDescription{};
  description.path = path;
  const std::unique_ptr<Common::TPXMLConfig> config = LoadXmlFile(path, description.problem);
  if (config == nullptr) return false;
  Common::TPXMLNode* root = config->Root();
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Paths in the description are relative to its own folder: "set/x.xml" gives "set/", and a bare
  // "x.xml" gives an empty prefix.
  const std::string folder = parent.empty() ? std::string() : parent.string() + "/";
  if (!ReadDescriptionItems(root, folder, description)) {
    description.deviceId = 0;
    return false;
  }
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingFolders), path.c_str(),
            description.configFolder.c_str(), description.dataFolder.c_str());
  return true;
}

std::string RingFilePattern(const SPRingDescription& description) {
  char pattern[96];
  std::snprintf(pattern, sizeof(pattern), "Quenix_SN-%8.8x_MEM-%8.8x_IDX-????????_TIME-??????"
                "-??????.ring",
                description.serialNo, description.groupId);
  return pattern;
}

namespace {

// Reads the description and registers the files its pattern matches, each listed first.
bool RegisterFiles(const std::string& path, bool rawSamples, TPRingDataSet& set, TPUTCTime& from, TPUTCTime& to) {
  // The reason stays in set.description.problem after the failure, so the caller can still read
  // it.
  if (!ReadExternalDataStorage(path, set.description)) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingDescriptionUnusable), path.c_str(),
              set.description.problem.c_str());
    return false;
  }
  const SPRingDescription& description = set.description;
  const std::string pattern = RingFilePattern(description);
  int error = 0;
  const std::vector<std::string> names = SearchSorted(description.dataFolder, pattern, &error);
  set.found = static_cast<int64_t>(names.size());
  // Tested before the empty list, so that a folder that cannot be read is not reported as one
  // without matching files.
  if (error != 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingFolderUnreadable), path.c_str(),
              description.dataFolder.c_str(), Platform::SystemErrorText(error).c_str());
    return false;
  }
  if (names.empty()) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingFilesNone), path.c_str(), pattern.c_str(),
              description.dataFolder.c_str());
    return false;
  }
  TPUTCTime first = TPUTCTime::MaxTime();
  TPUTCTime last = TPUTCTime::MinTime();
  for (const std::string& name : names) {
    const std::string fileName = description.dataFolder + name;
    // The status is taken before the file is scanned. A file that is written to during the scan
    // then differs from its listing later and makes the set count as changed; taken afterwards,
    // the change would go unseen. Refused and empty files are listed too, as the later search
    // finds them again.
    set.listing.emplace_back(fileName, ListingStatus(fileName));
    SPRingDataFileInfo info;
    SPRingWalkCounts counts;
    const TPRingRegistration outcome =
        RegisterRingFile(fileName, description.groupId, description.deviceId, rawSamples, info, counts);
    set.scanCounts.Add(counts);
    switch (outcome) {
      case TPRingRegistration::Registered:
        set.files.push_back(info);
        // A file with an invalid time is still registered but does not widen the range.
        if (info.From.IsValid() && info.To.IsValid()) {
          if (RingEarlier(info.From, first)) first = info.From;
          if (RingEarlier(last, info.To)) last = info.To;
        }
        break;
      case TPRingRegistration::Refused:
        set.refused.push_back(fileName);
        break;
      case TPRingRegistration::NoValue:
        ++set.noValue;
        LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kNoValueMade), fileName.c_str(),
                  std::to_string(counts.entries).c_str(), counts.RefusalText().c_str());
        break;
      case TPRingRegistration::NoEntry:
        ++set.noEntry;
        break;
    }
    // Runs after each file whatever its outcome, so the front gets its turn during a long scan.
    PumpConversionFront();
  }
  if (set.files.empty()) {
    // Files without entries are no error as long as all of them are like that: 3 found and 3 empty
    // succeeds with the widest possible range and no registered file. 3 found with 2 empty and 1
    // refused falls through to the error below.
    if (set.noEntry == set.found) {
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingFilesEmpty), path.c_str());
      from = TPUTCTime::MinTime();
      to = TPUTCTime::MaxTime();
      return true;
    }
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kRingNoneRegistered), path.c_str(),
              std::to_string(set.found).c_str(), std::to_string(set.refused.size()).c_str(),
              std::to_string(set.noValue).c_str(), set.scanCounts.RefusalText().c_str());
    return false;
  }
  from = first;
  to = last;
  return true;
}

}  // namespace

bool RegisterRingDataSet(const std::string& path, bool rawSamples, TPRingDataSet& set, TPUTCTime& from,
                         TPUTCTime& to) {
  set = TPRingDataSet{};
  // The description takes place 0 of the listing, ahead of the data files; RingDataSetUnchanged
  // relies on this order. It too is looked at before it is read.
  set.listing.emplace_back(path, ListingStatus(path));
  if (!RegisterFiles(path, rawSamples, set, from, to)) {
    // An empty listing marks the set as unusable for RingDataSetUnchanged. The description, counts
    // and refused names stay for the caller.
    set.listing.clear();
    return false;
  }
  set.from = from;
  set.to = to;
  return true;
}

bool RingDataSetUnchanged(const TPRingDataSet& set, const std::string& path) {
  if (set.listing.empty() || set.listing.front().first != path) return false;
  if (!SameStatus(set.listing.front().second, ListingStatus(path))) return false;
  const std::string& folder = set.description.dataFolder;
  const std::vector<std::string> names = SearchSorted(folder, RingFilePattern(set.description));
  // The extra 1 is the description's entry: 3 data files need a listing of 4. An added or removed
  // file is caught here before any status is looked up.
  if (names.size() + 1 != set.listing.size()) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    // Both searches return sorted names, so comparing position by position is enough, and a
    // renamed file shows up as a different name at its place.
    const auto& [listed, status] = set.listing[i + 1];
    if (listed != folder + names[i] || !SameStatus(status, ListingStatus(listed))) return false;
  }
  return true;
}

// Orders by start, end, tag and file name, each deciding only when those before it are equal. Two
// identical entries give false both ways, as std::sort requires of its comparison.
bool RingTimeRangeLess(const SPRingDataFileInfo& a, const SPRingDataFileInfo& b) {
  if (RingEarlier(a.From, b.From)) return true;
  if (!RingEqual(a.From, b.From)) return false;
  if (RingEarlier(a.To, b.To)) return true;
  if (!RingEqual(a.To, b.To)) return false;
  if (a.Tag != b.Tag) return a.Tag < b.Tag;
  // std::string compares its bytes as unsigned characters.
  return a.FileName < b.FileName;
}

std::vector<std::string> RemoveSupersededRingFiles(std::deque<SPRingDataFileInfo>& files) {
  // Sorting puts files with the same start next to each other with the longer ones later, so each
  // file needs comparing only with the last one kept.
  std::sort(files.begin(), files.end(), RingTimeRangeLess);
  std::vector<std::string> removed;
  std::deque<SPRingDataFileInfo> kept;
  for (SPRingDataFileInfo& current : files) {
    if (!kept.empty()) {
      const SPRingDataFileInfo& previous = kept.back();
      const bool sameStart = RingEqual(current.From, previous.From) && current.Tag == previous.Tag;
      // With the same start and tag, 10-20 is replaced by 10-30. On equal ends the later name wins
      // if its size is at least as large: sizes 5 then 8, or 8 then 8, drop the first, while 8
      // then 5 keeps both.
      const bool longer = RingEarlier(previous.To, current.To) ||
                          (RingEqual(previous.To, current.To) && current.FileSize >= previous.FileSize);
      if (sameStart && longer) {
        // The name is copied before pop_back, which destroys the element that `previous` refers
        // to.
        removed.push_back(previous.FileName);
        kept.pop_back();
      }
    }
    kept.push_back(std::move(current));
  }
  files = std::move(kept);
  return removed;
}

bool RingFileSelected(const SPRingDataFileInfo& file, const TPUTCTime& from, const TPUTCTime& to) {
  // Both ends are inclusive, and the file's end is taken from EndTo, not To. For a range of 100 to
  // 200, a file with EndTo 100 or From 200 is selected, one with EndTo 99 or From 201 is not.
  return !RingEarlier(file.EndTo, from) && !RingEarlier(to, file.From);
}

}  // namespace Morvane
