// The memory-export conversions: a value file, a folder of them, a storage group.
#include "Morvane/Import/MemExportConversions.h"

#include <filesystem>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "Morvane/XmlFiles.h"

namespace Morvane {

namespace {

namespace fs = std::filesystem;

// ConvertMemExportDir and GroupExportSpan both search with this pattern, so a group's span is
// worked out from the same kind of files that the conversion then reads.
constexpr const char* kExportPattern = "*.memexport";
// The name of a group without one, before its ID.
constexpr const char* kUnnamedGroup = "Group_0x";

// a before b, both valid: a comparison with an invalid time fails.
bool Before(const TPUTCTime& a, const TPUTCTime& b) { return a.IsValid() && b.IsValid() && a.count < b.count; }

// Compares the flags as well as the count, unlike Before. ConvertSingleMemExportFile uses it to
// recognise MinTime and MaxTime as "no bound given", so a time that merely shares their count does
// not match.
bool SameTime(const TPUTCTime& a, const TPUTCTime& b) { return a.flags == b.flags && a.count == b.count; }

// The last path element only: "a/b/x.memexport" gives "x.memexport". The time markers are looked
// up in this text, so nothing in a folder name can be taken for a time.
std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

// Keeps the closing slash so that callers can append a name directly: "a/b.xml" gives "a/". A bare
// "b.xml" gives an empty string, which makes the appended names relative to the current directory.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Works on a copy because the display mode is part of the time object; the caller's time keeps its
// own mode.
std::string TimeText(const TPUTCTime& time) {
  TPUTCTime shown = time;
  shown.displayMode = TPUTCTime::DisplayUTC;
  return shown.ToString(3, true);
}

// The source's summary line; a source whose records gave no value at all fails here.
bool Conclude(TPMemExportReader& reader, bool result, const std::string& source, size_t chosen, size_t converted) {
  const SPImportCounts& counts = reader.Counts();
  // Only a result that is still good is turned into a failure here, so an earlier error is not
  // reported a second time. A source with no records at all passes: 0 records and 0 offered stays
  // a success, while 50 records and 0 offered fails.
  if (result && counts.records > 0 && counts.offered == 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kNoValueMade), source.c_str(),
              std::to_string(counts.records).c_str(), counts.SkippedText().c_str());
    result = false;
  }
  // The counts come from the reader and cover everything since its last ResetCounts, so for a
  // folder they are sums over its files. "files chosen" and "converted" are the caller's own
  // numbers, and they differ when a run stopped early.
  const std::string detail =
      "files chosen " + std::to_string(chosen) + ", converted " + std::to_string(converted) + ", records " +
      std::to_string(counts.records) + ", values offered " + std::to_string(counts.offered) + ", refused " +
      std::to_string(counts.refused) + ", records skipped: " + counts.SkippedText() + ", channels " +
      std::to_string(counts.channels) + ", configurations " + std::to_string(counts.configs);
  // The line is written for failed runs too, as a Warning marked "incomplete", so the log shows
  // how far the run got.
  LogFormat(result ? LOG_INFO : LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kImportSummary), source.c_str(),
            result ? "complete" : "incomplete", detail.c_str());
  return result;
}

// The values and configurations of the open value file `path`; false after the first failure.
bool ReadOpenFile(TPMemExportReader& reader, TPImportDataBase& database, const std::string& path,
                  const TPUTCTime& start) {
  // The values go in before the channel configurations, and a decoding failure skips the
  // configurations. Neither failure closes the file; that stays with the caller, which calls
  // CloseFile whatever this returns.
  if (!reader.DecodeMemExport(database)) {
    LogSourceReadError(path);
    return false;
  }
  if (!reader.AddMemExportChannelConfigs(database, path, start, "")) {
    LogConversionError("FILE_CONFIG_READ_ERROR", path);
    return false;
  }
  return true;
}

// Opens the value file `path`; false, with the name of the file at fault, when it is no regular
// file or does not open, or its status file fails.
bool OpenExportFile(TPMemExportReader& reader, const std::string& path) {
  // The check comes before the open, so the reader is not asked to open a path that is refused.
  if (RefusedAsIrregular(path)) return false;
  if (reader.OpenMemExport(path)) return true;
  // A failed open has two possible causes. When the status file was at fault, the value file is
  // not blamed with an open error as well.
  if (!reader.StatusFileFailed()) LogConversionError("FILE_OPEN_ERROR", path);
  return false;
}

// Reports only whether the close itself worked. Callers therefore write it as the left operand,
// "CloseFile(...) && result": the other way round, a result that is already false would skip the
// close and leave the file open.
bool CloseFile(TPMemExportReader& reader, const std::string& path) {
  if (reader.CloseMemExport()) return true;
  LogConversionError("FILE_CLOSE_ERROR", path);
  return false;
}

bool FinishWith(TPImportDestination& destination, bool result, bool opened, const std::string& dest,
                const std::string& source) {
  // Close is passed as a callback instead of being called here, so FinishImport receives the
  // result and the opened flag together with the means to close the destination.
  return FinishImport(result, opened, dest, source, [&] { return destination.Close(); });
}

// The name of a group from its name file `path`; empty when it gives none, with a Warning when
// the file does not load.
std::string GroupName(const std::string& path, const std::string& idText) {
  std::string cause;
  const std::unique_ptr<Common::TPXMLConfig> names = LoadXmlFile(path, cause);
  if (names == nullptr) {
    // The text logged last is the same fallback name that ReadMemExportGroups builds from the
    // empty return value. Change both together, or the Warning will announce a name that is not
    // used.
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kGroupNameFileNotUsed), path.c_str(),
              idText.c_str(), cause.c_str(), (kUnnamedGroup + idText).c_str());
    return {};
  }
  // A file that loads but has no Channel, or a Channel without a Name, gives an empty name without
  // a Warning.
  Common::TPXMLNode* channel = names->Root()->GetChild("Channel");
  return channel != nullptr ? channel->GetValueString("Name", "", false) : std::string();
}

}  // namespace

TPImportDataBase* TPHdsDestination::Open(const std::string& dest, const TPUTCTime& from, const TPUTCTime& to,
                                         uint8_t meanCode) {
  // OpenHdsFile is not given the storage window as an argument; it travels in ConvertTimeFrom and
  // ConvertTimeTo, which therefore have to be set before the call.
  CopyTimeProper(ConvertTimeFrom, from);
  CopyTimeProper(ConvertTimeTo, to);
  if (!OpenHdsFile(dest, false, meanCode)) return nullptr;
  database_ = std::make_unique<TPConvertImportDataBase>();
  // A null return here leaves both the opened file and database_ in place. The caller has to call
  // Close after a failed Open as well, and Close then releases both.
  if (!database_->Usable()) return nullptr;
  return database_.get();
}

bool TPHdsDestination::Close() {
  // database_ holds the write group while it exists, so it goes before the file is closed. With no
  // ConvertDataBase there is nothing to close, which counts as success; this makes Close valid
  // after an Open that failed early.
  database_.reset();
  return ConvertDataBase == nullptr || CloseHdsFile();
}

bool ConvertSingleMemExportFile(TPMemExportReader& reader, TPImportDestination& destination,
                                const std::string& source, const std::string& dest, TPUTCTime from, TPUTCTime to,
                                uint8_t meanCode) {
  // The counts live in the reader and outlast a conversion, so each run clears them first;
  // otherwise the summary and the "no value" check in Conclude would include the previous source.
  reader.ResetCounts();
  const std::string name = FileName(source);
  // Each bound is replaced on its own: a caller that gives `from` and passes MaxTime for `to`
  // keeps its start and takes only the end from the file's name.
  if (SameTime(from, TPUTCTime::MinTime())) from = NameTime(name, kFromTimeMarker);
  if (SameTime(to, TPUTCTime::MaxTime())) to = NameTime(name, kToTimeMarker);
  // Checked before anything is opened, so a name without usable times leaves neither an open
  // reader nor a destination behind.
  if (!from.IsValid() || !to.IsValid()) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kExportNameInvalid), source.c_str());
    return false;
  }
  // The source opens before the destination, so a value file that cannot be opened does not cause
  // a database to be made.
  if (!OpenExportFile(reader, source)) return false;
  bool result = true;
  TPImportDataBase* database = destination.Open(dest, from, to, meanCode);
  if (database == nullptr) {
    LogOpenError(dest);
    result = false;
  } else {
    result = ReadOpenFile(reader, *database, source, from);
  }
  result = CloseFile(reader, source) && result;
  // There is no summary when the destination did not open, since nothing was read. The file counts
  // as converted only if reading and closing both worked.
  if (database != nullptr) result = Conclude(reader, result, source, 1, result ? 1 : 0);
  return FinishWith(destination, result, database != nullptr, dest, source);
}

// Spans may overlap, and a file is left out only if it ends no later than the previous choice.
// With from 0, to 20 and files A 0-10, B 5-12, C 10-20 and D 6-11, the passes take A (cursor 10),
// B (cursor 12) and C (cursor 20). D ends at 11, before the cursor reached by B, and is never
// taken.
std::vector<SPChosenFile> ChooseExportFiles(const std::vector<std::string>& names, const TPUTCTime& from,
                                            const TPUTCTime& to) {
  std::vector<SPNameSpan> spans;
  for (const std::string& name : names) spans.push_back(ReadNameSpan(name));
  std::vector<SPChosenFile> chosen;
  TPUTCTime cursor = from;
  while (true) {
    // names.size() stands for "none found"; it is no valid index and is tested after the scan.
    size_t best = names.size();
    TPUTCTime bestFrom = TPUTCTime::MaxTime();
    TPUTCTime bestTo = TPUTCTime::MaxTime();
    for (size_t i = 0; i < names.size(); ++i) {
      const SPNameSpan& span = spans[i];
      if (!span.valid) continue;
      // The strict comparison with bestFrom keeps the earlier name on a tie. The strict comparison
      // with the cursor guarantees progress: a chosen file ends after the cursor, which then moves
      // to that end, so no file is taken twice and the outer loop terminates.
      if (Before(cursor, span.to) && Before(span.from, to) && Before(span.from, bestFrom)) {
        best = i;
        bestFrom = span.from;
        bestTo = span.to;
      }
    }
    cursor = bestTo;
    if (best == names.size()) break;
    chosen.push_back({names[best], bestFrom});
  }
  return chosen;
}

bool ConvertMemExportDir(TPMemExportReader& reader, TPImportDestination& destination, const std::string& folder,
                         const std::string& dest, TPUTCTime from, TPUTCTime to, uint8_t meanCode) {
  reader.ResetCounts();
  // Names are read once; each one without a valid span is named and left out, and fails the run.
  const std::vector<std::string> names = SearchSorted(folder, kExportPattern);
  bool misnamed = false;
  for (const std::string& name : names) {
    if (ReadNameSpan(name).valid) continue;
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kExportNameInvalid), (folder + name).c_str());
    misnamed = true;
  }
  const std::vector<SPChosenFile> chosen = ChooseExportFiles(names, from, to);
  // The first file, and with it the tree's status file, opens before the destination is made: a
  // tree that fails there makes no database.
  if (!chosen.empty() && !OpenExportFile(reader, folder + chosen.front().name)) return false;
  bool result = true;
  size_t converted = 0;
  TPImportDataBase* database = destination.Open(dest, from, to, meanCode);
  if (database == nullptr) {
    LogOpenError(dest);
    // The first chosen file is already open at this point and the loop that would close it is not
    // entered.
    reader.CloseMemExport();
    result = false;
  } else {
    // Stops at the first file that fails; later files are not tried. With no chosen file the loop
    // is skipped, so a range without data still makes a database and succeeds unless a name was
    // invalid.
    for (size_t i = 0; result && i < chosen.size(); ++i) {
      const std::string path = folder + chosen[i].name;
      // The share of files already finished: with 4 files, the third (i = 2) starts at 50 percent.
      SetProgressDirect(static_cast<int>(i * 100 / chosen.size()), path);
      // File 0 was opened before the destination, so only the later ones are opened here.
      if (i > 0 && !OpenExportFile(reader, path)) {
        result = false;
      } else {
        result = ReadOpenFile(reader, *database, path, chosen[i].start);
      }
      result = CloseFile(reader, path) && result;
      converted += result ? 1 : 0;
    }
    SetProgressDirect(100, "-");
    // Misnamed files do not stop the conversion of the others; they only turn the final result
    // into a failure.
    result = result && !misnamed;
    result = Conclude(reader, result, folder, chosen.size(), converted);
  }
  return FinishWith(destination, result, database != nullptr, dest, folder);
}

std::vector<SPStorageGroup> ReadMemExportGroups(const std::string& configPath, std::string* cause) {
  std::vector<SPStorageGroup> groups;
  std::error_code error;
  // This return leaves `cause` untouched, so ConvertStorageGroup reports such a path as having no
  // groups, not as an unusable list.
  if (!fs::is_regular_file(configPath, error)) return groups;
  std::string problem;
  const std::unique_ptr<Common::TPXMLConfig> config = LoadXmlFile(configPath, problem);
  if (cause != nullptr) *cause = problem;
  Common::TPXMLNode* list = config == nullptr ? nullptr : config->Root()->GetChild("MemExportConfig");
  if (list == nullptr) return groups;
  const std::string top = FolderOf(configPath);
  std::string configFolder;
  const bool haveNames = ResolveFixedName(top, "Config", configFolder) == TPFixedName::Found;
  for (Common::TPXMLNode* node = list->GetChild("StorageGroup"); node != nullptr; node = node->GetNextSameSibling()) {
    SPStorageGroup group;
    if (!node->GetAttributeHex32("ID", group.id)) continue;
    char idText[9];
    // Eight digits with leading zeros plus the terminating null fill the 9 bytes: ID 0x1A2B gives
    // "00001A2B". The name file and the group's folder under "mem" are both looked up by this
    // text.
    std::snprintf(idText, sizeof idText, "%08X", group.id);
    group.idText = idText;
    std::string namePath;
    const bool nameFile =
        haveNames && ResolveFixedName(configFolder + "/", group.idText + ".xml", namePath) == TPFixedName::Found;
    // A refused name file does not drop the group from the list. It stays selectable under its
    // fallback name, and ConvertStorageGroup fails only if this group is the one picked.
    group.nameFileRefused = nameFile && RefusedAsIrregular(namePath);
    if (nameFile && !group.nameFileRefused) group.name = GroupName(namePath, group.idText);
    if (group.name.empty()) group.name = kUnnamedGroup + group.idText;
    group.safeName = MakeValidFileName(group.name);
    groups.push_back(group);
  }
  return groups;
}

TPGroupSpan GroupExportSpan(const std::string& configPath, const SPStorageGroup& group, std::string& folder,
                            TPUTCTime& from, TPUTCTime& to) {
  const std::string top = FolderOf(configPath);
  std::string mem;
  // Filled in before the lookups so that the caller can name the expected folder in its message
  // when the result is NoExport. Once the folder is found, the resolved path replaces it.
  folder = top + "mem/" + group.idText + "/";
  if (ResolveFixedName(top, "mem", mem) != TPFixedName::Found) return TPGroupSpan::NoExport;
  std::string groupFolder;
  if (ResolveFixedName(mem + "/", group.idText, groupFolder) != TPFixedName::Found) return TPGroupSpan::NoExport;
  folder = groupFolder + "/";
  const std::vector<std::string> names = SearchSorted(folder, kExportPattern);
  if (names.empty()) return TPGroupSpan::NoExport;
  // Starting from the reversed extremes lets the first valid span set both bounds. Names spanning
  // 10-20 and 15-40 give 10-40, gaps included. If no name is valid, the bounds stay reversed and
  // the last line returns NoSpan.
  from = TPUTCTime::MaxTime();
  to = TPUTCTime::MinTime();
  for (const std::string& name : names) {
    const SPNameSpan span = ReadNameSpan(name);
    if (!span.valid) continue;
    if (span.from.count < from.count) from = span.from;
    if (span.to.count > to.count) to = span.to;
  }
  return from.count < to.count ? TPGroupSpan::Ok : TPGroupSpan::NoSpan;
}

bool ConvertStorageGroup(TPMemExportReader& reader, TPImportDestination& destination, const std::string& source,
                         const std::string& dest, TPConversionFront& front, uint8_t meanCode) {
  std::string cause;
  const std::vector<SPStorageGroup> groups = ReadMemExportGroups(source, &cause);
  // The cause is tested before the empty list, because a file that does not load also gives no
  // groups and would otherwise be reported as merely having none.
  if (!cause.empty()) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStorageGroupListUnusable), source.c_str(),
              cause.c_str());
    return false;
  }
  if (groups.empty()) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStorageGroupsNone), source.c_str());
    return false;
  }
  size_t index = 0;
  // A single group is taken without asking. The Warning lists the pairs as "0000000A North,
  // 0000000B South", in the same order as the names offered to the front, so the returned index
  // fits both.
  if (groups.size() > 1) {
    std::string pairs;
    std::vector<std::string> names;
    for (const SPStorageGroup& group : groups) {
      pairs += (pairs.empty() ? "" : ", ") + group.idText + " " + group.name;
      names.push_back(group.name);
    }
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStorageGroupsSeveral), source.c_str(),
              pairs.c_str());
    const int picked = front.PickStorageGroup(names);
    // A negative index means no choice; one past the end is treated the same way, so groups[index]
    // below stays in range.
    if (picked < 0 || static_cast<size_t>(picked) >= groups.size()) {
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStorageGroupCancelled), source.c_str());
      return false;
    }
    index = static_cast<size_t>(picked);
  }
  const SPStorageGroup& group = groups[index];
  if (group.nameFileRefused) return false;
  std::string folder;
  TPUTCTime from;
  TPUTCTime to;
  switch (GroupExportSpan(source, group, folder, from, to)) {
    case TPGroupSpan::NoExport:
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStorageGroupNoExport), group.name.c_str(),
                source.c_str(), folder.c_str());
      return false;
    case TPGroupSpan::NoSpan:
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStorageGroupNoSpan), group.name.c_str(),
                folder.c_str());
      return false;
    case TPGroupSpan::Ok:
      break;
  }
  // The front works on copies, so when it returns false the group's own span stays in force
  // whatever it wrote to them.
  TPUTCTime chosenFrom = from;
  TPUTCTime chosenTo = to;
  if (front.SourceRange(chosenFrom, chosenTo)) {
    from = chosenFrom;
    to = chosenTo;
  }
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kStorageGroupChosen), group.idText.c_str(),
            group.name.c_str(), folder.c_str(), TimeText(from).c_str(), TimeText(to).c_str());
  return ConvertMemExportDir(reader, destination, folder, dest, from, to, meanCode);
}

}  // namespace Morvane
