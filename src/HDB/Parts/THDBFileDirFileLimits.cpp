// The directory file's size and time limits (deleting the oldest parts), the total size of the
// database's own files and its time range as computed from the part files on disk.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "Platform/FileSystem.h"

namespace HDB {

namespace {

// Keeps a database made of time-ordered part files within its size, free-space and age limits, and
// works out the time span those parts cover. CheckDataBaseLimit looks for the oldest data part and
// the oldest mean part still present and removes the one that ends first, or marks it for deletion
// when its object is loaded. ScanPartFiles compares the folder's names with the listed entries and
// sets their Missing flags, which that search relies on. CalcTimeRange turns the scan into
// firstTime_ and lastTime_; UpdateFirstTime and UpdateLastTime only widen this span, while
// deleting a data part moves its start forward.
constexpr int64_t kNoFreeSpaceLimit = 1'000'000'000'000;
// Name parsing cuts this many characters off the end whatever the extension is, so each entry of
// kPartExtensions must have exactly this length.
constexpr size_t kExtensionChars = 4;  // ".hdi"
const char* const kPartExtensions[] = {".hdp", ".hdi", ".hdv", ".hdm", ".hdl"};

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EndsWithIgnoringCase(const std::string& text, const char* suffix) {
  const size_t length = std::strlen(suffix);
  return text.size() >= length && strncasecmp(text.c_str() + text.size() - length, suffix, length) == 0;
}

// The names of the folder's entries, sorted; empty when it cannot be read.
std::vector<std::string> SortedFolderNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = opendir(folder.c_str());
  if (!directory) return names;
  while (const dirent* entry = readdir(directory)) names.emplace_back(entry->d_name);
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

bool PathPresent(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

bool ReadFreeSpace(const std::string& folder, int64_t& bytes) {
  struct statvfs volume {};
  if (statvfs(folder.c_str(), &volume) != 0) return false;
  // The product is formed in 128 bits because two 64-bit factors can overflow: 1'000 blocks of
  // 4'096 bytes give 4'096'000, while a huge volume is clamped to INT64_MAX instead of turning
  // negative.
  const unsigned __int128 product = static_cast<unsigned __int128>(volume.f_bavail) * volume.f_frsize;
  bytes = product > static_cast<unsigned __int128>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(product);
  return true;
}

// Clamps instead of wrapping. With 86'400'000'000'000 ns in a day, 106'751 days still fit in 64
// bits and 106'752 give INT64_MAX.
int64_t DaysNs(int days) {
  const __int128 ns = static_cast<__int128>(days) * kNsPerDay;
  return ns > INT64_MAX ? INT64_MAX : (ns < INT64_MIN ? INT64_MIN : static_cast<int64_t>(ns));
}

// Marks a part object for deletion at its close and unloads it; its entry counts as deleted.
template <class Part>
void CloseForDeletion(Part& part, SPPartListEntry<Part>& entry) {
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText("DataBaseLimitTryCloseFile"),
            part.GetName().c_str());
  part.SetDeleteOnClose(true);
  part.Unload(0);
  // The entry is flagged at once, although the object still exists, so that OldestExisting passes
  // over it and the next limit check moves on to the following part.
  entry.Missing = true;
  entry.Deleted = true;
}

}  // namespace

// Hands its first argument back, so that a caller can log an attempt and branch on its result in
// one condition. Only a success raises the counter.
bool LogLimitDeletion(bool deleted, const std::string& baseName, std::atomic<uint32_t>& counter, const char* doneKey,
                      const char* failedKey, int failedPriority) {
  if (deleted) counter.fetch_add(1, std::memory_order_relaxed);
  LogFormat(deleted ? LOG_NOTICE : failedPriority, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
            DataBaseMessageText(deleted ? doneKey : failedKey), baseName.c_str());
  return deleted;
}

bool IsPartFileName(const std::string& base, const std::string& fileName) {
  // At least one character must stand between the dot and the extension. With base "plant" the
  // bound is 5 + 1 + 4 = 10, so "plant.hdp" with 9 characters is refused before substr could be
  // given a length that wraps below zero.
  if (fileName.size() <= base.size() + 1 + kExtensionChars || fileName.compare(0, base.size() + 1, base + ".") != 0) {
    return false;
  }
  const std::string text = fileName.substr(base.size() + 1, fileName.size() - base.size() - 1 - kExtensionChars);
  int64_t time = 0;
  if (!ParsePartTime(text, time)) return false;
  return std::any_of(std::begin(kPartExtensions), std::end(kPartExtensions),
                     [&](const char* extension) { return EndsWithIgnoringCase(fileName, extension); });
}

// The first argument may carry a folder, which is cut off here; the second must be a bare name as
// a folder listing gives it.
bool IsMultiPartFileName(const std::string& basePath, const std::string& fileName) {
  const std::string base = FileNameOf(basePath);
  return fileName == base + TPFileDirFile::kExtension || IsPartFileName(base, fileName);
}

bool TPFileDirFile::IsOwnFileName(const std::string& fileName) const { return IsMultiPartFileName(name_, fileName); }

// Only the .hdd and the files named like its parts count: any other file that shares the base
// name (an export written beside the database, an archive) would drive the size limit into
// deleting the database's own parts to make room for a file the database does not own.
int64_t TPFileDirFile::GetTotalFileSize() const {
  int64_t sum = 0;
  const std::string folder = Platform::FolderOf(name_);
  for (const std::string& fileName : SortedFolderNames(folder)) {
    if (!IsOwnFileName(fileName)) continue;
    Platform::TPFileStatus status;
    // A file whose status cannot be read, for instance because it went after the listing, adds
    // nothing to the sum.
    if (Platform::GetPathStatus(folder + "/" + fileName, status)) sum += status.size;
  }
  return sum;
}

// Steps back from the first part that begins after the time and tests that part's end. With parts
// 0..99 and 200..299, time 250 gives 299, while 150 lies in the gap and gives 0. Callers must
// treat 0 as "no part".
int64_t TPFileDirFile::GetPartEndTime(int64_t time, bool meanPart) const {
  const auto find = [time](const auto& entries) -> int64_t {
    auto entry = entries.upper_bound(time);
    if (entry == entries.begin()) return 0;
    --entry;
    return time <= entry->second.End ? entry->second.End : 0;
  };
  return meanPart ? find(mean_.Entries) : find(data_.Entries);
}

// Entries are ordered by begin, so the first one that is not flagged Missing and still has a file
// is the oldest. With none left the result is the maximum time, for which GetPartEndTime normally
// finds no part.
template <class Part>
int64_t TPFileDirFile::OldestExisting(const SPPartList<Part>& list, const char* extension) const {
  for (const auto& [begin, entry] : list.Entries) {
    if (entry.Missing) continue;
    const std::string path = PartName(begin) + extension;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // present.
    if (PartFileExists(PartName(begin), extension) || PathPresent(path)) return begin;
  }
  return TPUTCTime::MaxTime().count;
}

// Removes the file of each extension, in whatever case its name is written. If several case
// variants exist, all of them go; if none is found, the plain name is tried and its ENOENT passes
// as success. The first real failure ends the work with false, and files removed before it stay
// removed.
bool TPFileDirFile::DeletePartFiles(const std::string& baseName, const std::vector<const char*>& extensions) const {
  for (const char* extension : extensions) {
    std::string found;
    std::vector<std::string> variants;
    const Platform::TPNameMatch match = Platform::FindFileIgnoringCase(baseName + extension, found, variants);
    std::vector<std::string> paths;
    if (match == Platform::TPNameMatch::Found) paths.push_back(found);
    if (match == Platform::TPNameMatch::Ambiguous) paths = variants;
    if (match == Platform::TPNameMatch::Missing) paths.push_back(baseName + extension);
    for (const std::string& path : paths) {
      // A file that is gone already counts as deleted.
      if (!Platform::RemoveFile(path) && errno != ENOENT) return false;
      database_->FolderSyncNeeded = true;
    }
  }
  return true;
}

// Works on the entry whose End equals dataEnd and does nothing if there is none. A part with a
// loaded object is only marked and unloaded, because its files are in use; without an object the
// files are deleted directly. The entry stays in the list either way, flagged Missing and Deleted,
// and GetPart will not create its file again.
void TPFileDirFile::RemoveOldestData(int64_t dataEnd) {
  auto found = data_.Entries.lower_bound(dataEnd);
  if (found == data_.Entries.begin()) return;
  --found;
  SPPartListEntry<TPDataFile>& entry = found->second;
  if (entry.End != dataEnd || entry.Deleted) return;
  if (TPDataFile* part = entry.Object) {
    // The current part takes the values being written, so it is left alone even when it is the
    // oldest; the limit then stays exceeded until another part has become current.
    if (part == data_.Current) {
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText("DataBaseLimitTryCloseFileFailed"),
                part->GetName().c_str());
      return;
    }
    CloseForDeletion(*part, entry);
  } else {
    const std::string baseName = PartName(entry.Begin);
    const std::vector<const char*> extensions =
        singleFileParts_ ? std::vector<const char*>{TPDataFile::kOnePartExtension}
                         : std::vector<const char*>{TPDataFile::kIndexExtension, TPDataFile::kValueExtension,
                                                    TPDataFile::kMeanExtension};
    if (LogLimitDeletion(DeletePartFiles(baseName, extensions), baseName, database_->DataPartStatistics.LimitDeleted,
                         "DataBaseLimitDeleteFile", "DataBaseLimitDeleteFileFailed", LOG_ERROR)) {
      entry.Missing = entry.Deleted = true;
    }
  }
  if (!entry.Deleted) return;
  // The database now begins at the next part that has a file. If all later parts are missing,
  // firstTime_ ends at the begin of the last one; with no later part it stays as it was.
  for (auto later = std::next(found); later != data_.Entries.end(); ++later) {
    firstTime_ = later->second.Begin;
    if (!later->second.Missing) break;
  }
}

// Follows RemoveOldestData for the mean parts but leaves firstTime_ alone, since the time range is
// taken from the data parts.
void TPFileDirFile::RemoveOldestMean(int64_t meanEnd) {
  auto found = mean_.Entries.lower_bound(meanEnd);
  if (found == mean_.Entries.begin()) return;
  --found;
  SPPartListEntry<TPMeanValueFile>& entry = found->second;
  if (entry.End != meanEnd) return;
  if (TPMeanValueFile* part = entry.Object) {
    if (part != mean_.Current) CloseForDeletion(*part, entry);
    return;
  }
  const std::string baseName = PartName(entry.Begin);
  if (LogLimitDeletion(DeletePartFiles(baseName, {TPMeanValueFile::kExtension}), baseName,
                       database_->MeanPartStatistics.LimitDeleted, "DataBaseLimitDeleteFile2",
                       "DataBaseLimitDeleteFileFailed2", LOG_ERROR)) {
    entry.Missing = entry.Deleted = true;
  }
}

// One call removes at most one data part and one mean part, so getting back under a limit can take
// several calls. A limit of 0 is switched off. The size and free-space limits act at once, while
// the age limit acts only when the earlier of the two oldest ends lies before now minus the given
// days.
void TPFileDirFile::CheckDataBaseLimit(int days, int64_t maxTotalSize, int64_t minFreeSpace) {
  if (singleFileParts_) {
    // One-file parts ignore the arguments: they have no age limit and use the directory's own size
    // limits instead.
    days = 0;
    maxTotalSize = totalSizeLimit_;
    minFreeSpace = partRollOverSize_;
  }
  // This value also stands when the free space cannot be read, so a failed reading does not
  // trigger deletion for limits up to this number of bytes.
  int64_t free = kNoFreeSpaceLimit;
  if (minFreeSpace != 0) {
    int64_t bytes = 0;
    const std::string folder = Platform::FolderOf(name_);
    if (freeSpace_ ? freeSpace_(folder, bytes) : ReadFreeSpace(folder, bytes)) free = bytes;
  }
  const bool over = (maxTotalSize != 0 && GetTotalFileSize() > maxTotalSize) || (minFreeSpace != 0 && free < minFreeSpace);
  if (!over && days == 0) return;
  const int64_t oldestData = OldestExisting(data_, DataExtension());
  const int64_t oldestMean = OldestExisting(mean_, TPMeanValueFile::kExtension);
  int64_t dataEnd = GetPartEndTime(oldestData, false);
  int64_t meanEnd = GetPartEndTime(oldestMean, true);
  // A kind without parts gets the latest possible end, so it never wins the comparison below
  // against a kind that has some.
  if (dataEnd == 0) dataEnd = TPUTCTime::MaxTime().count;
  if (meanEnd == 0) meanEnd = TPUTCTime::MaxTime().count;
  if (!over) {
    const int64_t now = TPUTCTime::NowNs(false);
    const __int128 cut = static_cast<__int128>(now) - DaysNs(days);
    if (static_cast<__int128>(std::min(dataEnd, meanEnd)) >= cut) return;
  }
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText("DataBaseLimitReached"), name_.c_str());
  // The kind whose oldest part ends first loses it, and equal ends lose both. With a data end of
  // 100 and a mean end of 250 only the data part goes; with 100 and 100 the data and its means go
  // together.
  if (meanEnd >= dataEnd) RemoveOldestData(dataEnd);
  if (dataEnd >= meanEnd) RemoveOldestMean(meanEnd);
}

// Flags every entry Missing first, then clears the flag for those whose file turns up, so the
// flags match one reading of the folder. The bounds passed in are only ever widened.
template <class Part>
void TPFileDirFile::ScanPartFiles(SPPartList<Part>& list, const char* extension, bool widen, int64_t& minBegin,
                                  int64_t& maxEnd, bool& found) {
  for (auto& [begin, entry] : list.Entries) entry.Missing = true;
  const std::string base = FileNameOf(name_);
  for (const std::string& fileName : SortedFolderNames(Platform::FolderOf(name_))) {
    if (fileName.size() <= base.size() + 1 + kExtensionChars) continue;
    if (fileName.compare(0, base.size() + 1, base + ".") != 0 || !EndsWithIgnoringCase(fileName, extension)) continue;
    found = true;
    int64_t time = 0;
    if (!ParsePartTime(fileName.substr(base.size() + 1, fileName.size() - base.size() - 1 - kExtensionChars), time)) {
      continue;
    }
    // Names show whole seconds: every listed begin in that second is this file's part.
    bool listed = false;
    // A file named for second 5 parses to 5'000'000'000 ns; an entry beginning at 5'250'000'000
    // floors to the same value and is matched, one beginning at 6'000'000'000 ends the loop.
    for (auto entry = list.Entries.lower_bound(time);
         entry != list.Entries.end() && FloorToMultiple(entry->first, kNsPerSecond) == time; ++entry) {
      listed = true;
      SPPartListEntry<Part>& part = entry->second;
      // A loaded part already marked for deletion keeps its flags: its file is still on disk but
      // must not be offered again.
      if (!(part.Object && part.Deleted)) part.Missing = part.Deleted = false;
      minBegin = std::min(minBegin, part.Begin);
      maxEnd = std::max(maxEnd, part.End);
    }
    // An unlisted file tells only its start, so that one time widens both bounds.
    if (!listed && widen) {
      minBegin = std::min(minBegin, time);
      maxEnd = std::max(maxEnd, time);
    }
  }
}

void TPFileDirFile::CalcTimeRange() {
  int64_t minBegin = TPUTCTime::MaxTime().count;
  int64_t maxEnd = TPUTCTime::MinTime().count;
  bool found = false;
  GuardCall("TPFileDirFile::CalcTimeRange", [&] {
    ScanPartFiles(data_, DataExtension(), true, minBegin, maxEnd, found);
    // The mean bounds are thrown away; this second scan is made for the Missing flags of the mean
    // entries.
    int64_t meanBegin = 0;
    int64_t meanEnd = 0;
    bool meanFound = false;
    ScanPartFiles(mean_, TPMeanValueFile::kExtension, false, meanBegin, meanEnd, meanFound);
  });
  if (header_ && found) {
    // The header's times are those of its last save. A part at either end closed cleanly holds
    // its own first and last time, also where it stretched past the end the directory lists
    // (a kill before the directory's next save); one not closed cleanly may hold values beyond
    // any saved time: its bounds stand.
    const SPHeaderPayload& fields = header_->Fields();
    SPHeaderPayload part;
    if (CleanDataPartHeader(minBegin, part)) {
      // The part's own first time is preferred. Otherwise the directory header's time is taken if
      // it falls inside this part: with a begin of 1'000 and a range of 500, a saved 1'200 is
      // used, but 1'600 is not.
      if (part.ValueCount != 0 && part.FirstTime >= minBegin) {
        minBegin = part.FirstTime;
      } else if (fields.FirstTime > minBegin && fields.FirstTime < minBegin + partRange_) {
        minBegin = fields.FirstTime;
      }
    }
    if (CleanDataPartHeader(BeginOfPartEndingAt(maxEnd), part)) {
      if (part.ValueCount != 0 && part.LastTime >= part.FirstTime) {
        maxEnd = part.LastTime;
      } else if (fields.LastTime < maxEnd && fields.LastTime > maxEnd - partRange_) {
        maxEnd = fields.LastTime;
      }
    }
  }
  if (found) {
    firstTime_ = minBegin;
    lastTime_ = maxEnd;
    return;
  }
  // Without any file the times of the last save are used, but only if both are set; otherwise the
  // range keeps its earlier values.
  if (header_ && header_->Fields().FirstTime != 0 && header_->Fields().LastTime != 0) {
    firstTime_ = header_->Fields().FirstTime;
    lastTime_ = header_->Fields().LastTime;
  }
  if (!data_.Entries.empty()) {
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "Calc timerange failed, no file(s) found.");
  }
}

// True only if exactly one file matches the name and its header says it was closed cleanly. The
// payload may have been filled on false too, so callers must use it only after true.
bool TPFileDirFile::CleanDataPartHeader(int64_t begin, SPHeaderPayload& payload) const {
  std::string path;
  std::vector<std::string> variants;
  if (Platform::FindFileIgnoringCase(PartName(begin) + DataExtension(), path, variants) != Platform::TPNameMatch::Found) {
    return false;
  }
  return GuardCall("TPFileDirFile::CleanDataPartHeader", false, [&] {
    Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
    return PeekHeaderPayload(stream, payload) && payload.CleanlyClosed != 0;
  });
}

// Searches from the newest entry back. With no match it returns the end itself, which suits an
// unlisted file: ScanPartFiles entered its start as the end, so the value still names that file.
int64_t TPFileDirFile::BeginOfPartEndingAt(int64_t end) const {
  for (auto entry = data_.Entries.rbegin(); entry != data_.Entries.rend(); ++entry) {
    if (!entry->second.Missing && entry->second.End == end) return entry->second.Begin;
  }
  return end;
}

void TPFileDirFile::UpdateFirstTime(int64_t time) {
  if (!header_ || time >= firstTime_) return;
  firstTime_ = time;
  header_->SetFirstTime(time);
}

void TPFileDirFile::UpdateLastTime(int64_t time) {
  if (!header_ || time <= lastTime_) return;
  lastTime_ = time;
  header_->SetLastTime(time);
}

void TPFileDirFile::SetFileTimeRange(int64_t range) {
  // The range sets where parts begin and end, so it is fixed once a part of either kind is listed;
  // a change would cut new parts on a grid that does not match the old ones.
  if (!data_.Entries.empty() || !mean_.Entries.empty() || !header_) return;
  // Names show whole seconds: a finer range would make parts that overlap listed ones.
  if (range < 0 || (range != 0 && range < kNsPerSecond)) {
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
              "Part time range %lld ns of %s refused: it must be 0 or at least 1 s", static_cast<long long>(range),
              name_.c_str());
    return;
  }
  // One-file parts have no fixed range and store 0. For the others 0 asks for the default, so
  // CreatePart has a usable multiple to round to.
  if (header_->Fields().SingleFileParts != 0) {
    range = 0;
  } else if (range == 0) {
    range = kDefaultPartRange;
  }
  header_->SetFileTimeRange(range);
  partRange_ = header_->Fields().FileTimeRange;
}

}  // namespace HDB
