// Opening a database, its info block, its format version and its storage settings.
#include <algorithm>
#include <cctype>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/FileSystem.h"

namespace HDB {

namespace {

// Both extensions have four characters, and Open looks for them in this order, so a single file
// wins when both kinds exist under one name.
constexpr char kSingleFileExtension[] = ".hds";
constexpr char kDirectoryExtension[] = ".hdd";
// Results of DoOpen.
constexpr int kOpenClosing = -502;
// Every DoOpen failure code is negative. OpenDone accepts only 0 as success, so the exact value
// serves its failure text and its result.
constexpr int kOpenMissingSingle = -503;
constexpr int kOpenFailedSingle = -504;
constexpr int kOpenPartFailed = -505;
constexpr int kOpenMissingMulti = -506;
constexpr int kOpenFailedMulti = -507;
// Defaults that keep a multi-part database at the version it was opened with.
constexpr int64_t kDefaultMeanFileTimeRange = 28 * kNsPerDay;
constexpr uint8_t kDefaultMeanFilePrecision = 7;
constexpr int32_t kOpenFileVersion = 23;
// The begin bound of a single file: 21,824 hours before the time origin.
constexpr int64_t kSingleFileBeginNs = -21'824LL * 3600 * kNsPerSecond;
// Clamp bounds of the interval setters (time-base codes).
constexpr uint8_t kMeanShortestMulti = 20;   // 50 ms
// Codes do not rise with length: 20 stands for 50 ms and 6 for 5 min. Bounds are therefore
// compared through the interval table, not by code.
constexpr uint8_t kMeanLongestMulti = 6;     // 5 min
constexpr uint8_t kMeanShortestSingle = 19;  // 10 ms
constexpr uint8_t kMeanLongestSingle = 7;    // 15 min
constexpr uint8_t kMeanFileShortest = 4;     // 15 s
constexpr uint8_t kMeanFileLongest = 8;      // 1 h
constexpr uint8_t kSourceAdmitted[] = {1, 2, 3, 4, 5, 19, 20, 21};
constexpr uint8_t kSourceFallback = 1;

// A trial open that fails goes to the log only: the open's caller says, once, which file did
// not open and why (the failure record keeps the system's reason).
constexpr int kTrialFailurePriority = LOG_NOTICE;

void LogKey(int priority, uint32_t flags, const char* key, const std::string& argument) {
  LogFormat(priority, LOG_CLASS_SYSTEM, 0, flags, DataBaseMessageText(key), argument.c_str());
}

// A time of the info block built from a raw count: valid, a duration up to 3,650 days.
TPUTCTime InfoTime(int64_t count) {
  TPUTCTime time;
  time.count = count;
  time.zone = 0;
  time.daylight = 0;
  time.reserved = 0;
  // Only the upper limit is tested, so a negative count carries the duration flag too.
  time.flags = TPUTCTime::FlagValid | (count <= kDurationLimitNs ? TPUTCTime::FlagDuration : 0);
  return time;
}

// The database file `spelt` as found: under that spelling, else once without regard to case.
// Two or more case variants (and not the spelling itself): Ambiguous, `found` names them.
Platform::TPNameMatch FindDataBaseFile(const std::string& spelt, std::string& found) {
  std::vector<std::string> variants;
  const Platform::TPNameMatch match = Platform::FindFileIgnoringCase(spelt, found, variants);
  if (match != Platform::TPNameMatch::Ambiguous) return match;
  // For an ambiguous match, found stops being a file name and becomes a comma-separated list for
  // the log. Callers must check the match before using it as a path.
  found.clear();
  for (const std::string& variant : variants) found += (found.empty() ? "" : ", ") + variant;
  return match;
}

// The name of the database file: the existing file's spelling, else the one asked for.
std::string DataBaseFileName(const std::string& spelt) {
  std::string found;
  // A missing or ambiguous match falls back to the spelling asked for, which is the name a new
  // file is announced under in the log.
  return FindDataBaseFile(spelt, found) == Platform::TPNameMatch::Found ? found : spelt;
}

bool SameInfoTime(const TPUTCTime& a, const TPUTCTime& b) {
  // Zone, daylight and the duration flag are left out of the comparison, so a difference in those
  // alone does not count as a change.
  return a.IsValid() == b.IsValid() && a.count == b.count;
}

// Stores `value` into `target` (count, zone, daylight, reserved, flags) when it differs.
bool StoreInfoTime(TPUTCTime& target, const TPUTCTime& value) {
  if (SameInfoTime(target, value)) return false;
  target.count = value.count;
  target.zone = value.zone;
  target.daylight = value.daylight;
  target.reserved = value.reserved;
  target.flags = value.flags;
  return true;
}

}  // namespace

// ---- Open ----

bool TPWriteDataBase::Open(const std::string& path, bool readOnly, bool readWrite, bool multiPart,
                           bool noFlushOnClose) {
  // This first check takes no lock and turns away most hopeless calls early. The state is tested
  // again under both locks, because another Open may have won in between.
  if (!Initialized.load() || ShuttingDown.load() || State.load() != dsClosed) return false;
  std::string full = Platform::FullPath(path);
  // The three characters before the last one are tested, so the last letter does not matter:
  // "plant.hds" and "plant.HDD" both become "plant". The length test keeps size() - 4 from
  // wrapping around on a shorter path.
  if (full.size() >= 4) {
    const std::string tail = full.substr(full.size() - 4, 3);
    if (tail.size() == 3 && tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'h' &&
        std::tolower(static_cast<unsigned char>(tail[2])) == 'd') {
      full.resize(full.size() - 4);
    }
  }
  // DataBaseLock comes before CommandLock, the same order as in Close and Flush. Taking them the
  // other way round here could deadlock against those calls.
  TPLockHold data(DataBaseLock);
  TPLockHold command(CommandLock);
  if (State.load() != dsClosed) return false;
  return GuardCall("TPHistoricalDataBase::Open", false, [&] {
    SetDataBasePath(full);
    PendingContainerSaves = 0;
    if (IOThread) IOThread->SetName("IOThread: " + full);
    if (UnpackThread) UnpackThread->SetName("UnpackThread: " + full);
    SetName("HDBThread: " + full);
    DataBaseLock.SetName("DataBase " + full);
    ReadLock.SetName("DataBaseRead " + full);
    ReadGroupLock.SetName("DataBaseReadGroup " + full);
    CommandLock.SetName("DataBaseCommand " + full);
    SuspendLock.SetName("DataBaseSuspend " + full);
    NoFlushOnClose = noFlushOnClose;
    // The caller's choice matters only for a database that does not exist yet. A file found below
    // overrides it with its own kind.
    MultiPart = multiPart;
    FileExisted = false;
    NotCleanClosedShown = false;
    for (const char* extension : {kSingleFileExtension, kDirectoryExtension}) {
      std::string found;
      const Platform::TPNameMatch match = FindDataBaseFile(full + extension, found);
      // Opening one of several case variants would be a guess, so the call is refused. The state
      // is still dsClosed here and no step has been queued.
      if (match == Platform::TPNameMatch::Ambiguous) {
        LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "The database %s has files whose names differ in case only: %s",
                  full.c_str(), found.c_str());
        return false;
      }
      if (match == Platform::TPNameMatch::Missing) continue;
      FileExisted = true;
      // This compares addresses, not text. It works because the loop's list holds the addresses of
      // the two constant arrays themselves.
      MultiPart = extension == kDirectoryExtension;
      break;
    }
    // The setters run again on their own values because the bounds depend on MultiPart, settled
    // only now: a mean precision of 19 (10 ms) stays for a single file but becomes 20 (50 ms) for
    // a multi-part one. They must run while the state is dsClosed, since the mean setters ignore
    // calls in other states, and the source precision comes last because the mean precision caps
    // it.
    SetMeanValuePrecision(MeanPrecision);
    SetMeanValueFilePrecision(MeanFilePrecision);
    SetSourceValuePrecision(SourcePrecision);
    // With neither flag set the call may only create a database, so an existing file is refused.
    // When both flags are set, readOnly decides.
    if (FileExisted && !readOnly && !readWrite) return false;
    ReadOnly = readOnly;
    WriteFence = false;
    FailureRecord.Reset();
    {
      // Flush entries of an earlier open must not be matched with tickets of this one.
      // LastReportSerial restarts with the failure record, because Flush copies it as the base
      // that FlushDone compares with the record's serial.
      const std::lock_guard<std::mutex> hold(FlushLock);
      PendingFlushes.clear();
      KeptFlushIds.clear();
      LastReportSerial = 0;
    }
    OpenSerial.fetch_add(1);
    PreviousState = State.load();
    State = dsOpening;
    // OpenDone waits for DoOpen and receives its result. Its ticket stays in OpenTicketId while
    // the open runs, so that a Flush or Close called meanwhile can queue behind it.
    const int first = CreateCommand(0, 0, CommandStep<&TPWriteDataBase::DoOpen>(this), nullptr);
    OpenTicketId = CreateCommand(first, 0, CommandStep<&TPWriteDataBase::OpenDone>(this), nullptr);
    return true;
  });
}

// The trial stream is destroyed on return, so the file is closed again before the real file object
// opens it. A failure fills error with the text for the log.
bool TPWriteDataBase::TryFile(const std::string& fileName, bool readOnly, std::string& error) {
  if (!readOnly && Platform::IsFileReadOnly(fileName)) {
    error = fileName + ": the file may not be written";
    return false;
  }
  try {
    Common::TPFileStreamOptions options;
    options.readOnly = readOnly;
    Common::TPFileStream trial(fileName, options);
  } catch (const Common::EFCreateError& exception) {
    error = exception.what();
    FailureRecord.RecordCause(Platform::SystemErrorText(exception.Code()), exception.Code());
    return false;
  }
  return true;
}

// The dsClosed set here is not the outcome of the open: the negative result reaches OpenDone,
// which records the failure and sets dsFatalError.
int TPWriteDataBase::DoOpenFailed(int result, const char* key, const std::string& argument) {
  LogKey(key == std::string("FileNotFound") ? LOG_INFO : kTrialFailurePriority,
         key == std::string("FileNotFound") ? LOG_FLAG_DEBUG : 0, key, argument);
  PreviousState = State.load();
  State = dsClosed;
  return result;
}

int TPWriteDataBase::DoOpen(int, SPCommandTicket*, int64_t) {
  // A Close called while this step was waiting has already set dsClosing. No file object is
  // created then, and OpenDone receives -502.
  if (State.load() == dsClosing) return kOpenClosing;
  const bool multi = MultiPart.load();
  const std::string path = GetDataBasePath();
  // This name serves the trial opens and the log. The file objects below get the path without its
  // extension.
  const std::string fileName = DataBaseFileName(path + (multi ? kDirectoryExtension : kSingleFileExtension));
  if (!FileExisted && ReadOnly) return DoOpenFailed(multi ? kOpenMissingMulti : kOpenMissingSingle, "FileNotFound", fileName);
  if (!FileExisted) LogKey(LOG_INFO, LOG_FLAG_DEBUG, "CreateDataBase", fileName);
  std::string error;
  // A file that cannot be opened for writing does not fail the open: ReadOnly is switched on and
  // the next block tries again for reading. Only a failure there ends the open.
  if (!ReadOnly && FileExisted) {
    LogKey(LOG_INFO, LOG_FLAG_DEBUG, "OpenDataBaseRW", fileName);
    if (!TryFile(fileName, false, error)) {
      LogKey(kTrialFailurePriority, 0, "OpenRWFailed", error);
      ReadOnly = true;
    }
  }
  if (ReadOnly && FileExisted) {
    LogKey(LOG_INFO, LOG_FLAG_DEBUG, "OpenDataBaseRO", fileName);
    if (!TryFile(fileName, true, error)) {
      return DoOpenFailed(multi ? kOpenFailedMulti : kOpenFailedSingle, "OpenROFailed", error);
    }
  }
  // Every data part is built with the database's mean precision when it stores means.
  const uint8_t partMeanPrecision = StoreMeanMinMaxValues ? MeanPrecision : 0;
  if (multi) {
    // DataFile owns the object through a raw pointer. It is stored before Open runs, so that a
    // failed open still leaves it where OpenDone's DeleteFileObject finds and destroys it.
    auto* directory = new TPFileDirFile(this, path, OnePartFiles.load());
    directory->SetPartMeanPrecision(partMeanPrecision);
    DataFile = directory;
    return directory->Open(0);
  }
  // One part covers the whole range from the fixed begin bound to the latest possible time, so a
  // single file needs no further parts.
  auto* part = new TPDataFile(this, path, kSingleFileBeginNs, TPUTCTime::MaxTime().count, partMeanPrecision);
  DataFile = part;
  const int opened = part->Open(0);
  return opened < 0 ? kOpenPartFailed : opened;
}

// Settings are written to the header and then read back, so the database ends up with what the
// header really holds. OpenDone calls this before it allows storing, so no value is stored under
// settings that still change.
void TPWriteDataBase::TakeHeaderSettings() {
  if (TPFileDirFile* directory = DirectoryFile()) {
    TPHeaderFrame* header = directory->GetHeader();
    if (!header) return;
    OnePartFiles = header->Fields().SingleFileParts != 0;
    header->UnlockStoreMeanMinMaxValues();
    header->SetStoreMeanMinMaxValues(StoreMeanMinMaxValues ? 1 : 0);
    StoreMeanMinMaxValues = header->Fields().StoreMeanMinMaxValues != 0;
    header->SetStoreLongtimeMeanValues(StoreLongtimeMeanValues ? 1 : 0);
    StoreLongtimeMeanValues = header->Fields().StoreLongtimeMeanValues != 0;
    // A precision already in the header wins over the configured one; 0 means none is recorded
    // yet. With 7 configured, a header holding 8 changes the database to 8, while a header holding
    // 0 receives the 7.
    if (header->Fields().MeanPrecision1 != 0) {
      MeanFilePrecision = header->Fields().MeanPrecision1;
    } else {
      header->SetMeanPrecision(1, MeanFilePrecision);
    }
    FileTimeRange = directory->GetPartRange();
    // One departure from the defaults is enough to need version 23. Separate part files, a 28-day
    // mean range and precision 7 keep the old version, unless long-time means are stored without
    // mean, minimum and maximum values. A read-only database is left as it is.
    const bool raise = OnePartFiles || directory->GetMeanPartRange() != kDefaultMeanFileTimeRange ||
                       MeanFilePrecision != kDefaultMeanFilePrecision ||
                       (StoreLongtimeMeanValues && !StoreMeanMinMaxValues);
    if (raise && !ReadOnly) RaiseFileVersion(kOpenFileVersion);
    return;
  }
  TPDataFile* part = SingleDataFile();
  OnePartFiles = false;
  if (!part || !part->GetHeader()) return;
  TPHeaderFrame* header = part->GetHeader();
  header->SetStoreMeanMinMaxValues(StoreMeanMinMaxValues ? 1 : 0);
  StoreMeanMinMaxValues = header->Fields().StoreMeanMinMaxValues != 0;
  // A single file stores no long-time means, whatever was configured, so both the member and the
  // header are switched off.
  StoreLongtimeMeanValues = false;
  header->SetStoreLongtimeMeanValues(0);
}

int TPWriteDataBase::OpenDone(int previousResult, SPCommandTicket*, int64_t) {
  bool success = previousResult == 0;
  if (success) {
    success = GuardCall("TPHistoricalDataBase::OpenDone", false, [this] {
      LogKey(LOG_NOTICE, 0, "OpenedDataBase", GetDataBasePath());
      TakeHeaderSettings();
      if (State.load() == dsFatalError) return false;
      if (!ReadOnly) StoringAllowed = true;
      OpenTicketId = 0;
      UpdateHDBInfo(true);
      // A worker's fatal error may arrive at any point up to here; it must not be overwritten.
      TPDataBaseState previous = State.load();
      // A failed exchange reloads previous, so a fatal error arriving between the test and the
      // store is seen in the next round; a plain store would erase it. A dsClosing from an early
      // Close does give way to dsOpen here, and DoClose sets it again through EnterClosing.
      do {
        if (previous == dsFatalError) return false;
      } while (!State.compare_exchange_weak(previous, dsOpen));
      PreviousState = previous;
      return true;
    });
  }
  // A group whose storage a fatal error stopped stores again, over the whole time range.
  const int64_t resume = ResumeStorageGroupId.load();
  if (success && resume != 0) {
    GuardCall("TPHistoricalDataBase::OpenDone",
              [&] { StartStorage(resume, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false); });
  }
  // A failed open ends in dsFatalError, not dsClosed, so Open refuses further calls until a Close
  // has run through to CloseDone. The number in the text is 0 when the queued steps succeeded and
  // the failure came afterwards, in this method.
  if (!success) {
    RecordFailure(TPFailureEvent::FailedOpen,
                  "the database " + GetDataBasePath() + " did not open (" + std::to_string(previousResult) + ")");
    GuardCall("TPHistoricalDataBase::OpenDone", [this] { DeleteFileObject(); });
    StoringAllowed = false;
    UpdateHDBInfo(false);
    PreviousState = State.load();
    State = dsFatalError;
    // After the state: a watcher that sees no open ticket sees the open's outcome.
    OpenTicketId = 0;
  }
  // The group is forgotten after a failed open as well, so a later open resumes it only if it has
  // been set again.
  ResumeStorageGroupId = 0;
  ChangeAllWriteGroups();
  return previousResult;
}

// Returns an empty list for a single file or when no file object exists. The lock keeps the
// directory alive during the loop, since DeleteFileObject needs it to detach the object.
std::vector<TPUTCTime> TPWriteDataBase::GetDataPartBeginTimes() {
  TPLockHold hold(DataBaseLock);
  std::vector<TPUTCTime> begins;
  const TPFileDirFile* directory = MultiPart ? DirectoryFile() : nullptr;
  if (!directory) return begins;
  for (const auto& [begin, entry] : directory->DataParts().Entries) begins.push_back(InfoTime(begin));
  return begins;
}

void TPWriteDataBase::DeleteFileObject() {
  TPFileObject* object = nullptr;
  {
    // Out of reach of the part-list readers first; destroyed without the lock.
    TPLockHold hold(DataBaseLock);
    object = DataFile.exchange(nullptr);
  }
  // A second call gets null from the exchange, and deleting null does nothing. This happens when
  // CloseDone follows an open that failed and had already dropped its object.
  delete object;
}

// Gives null when no file object exists or it is of the other kind, so callers must test the
// result. The pointer is borrowed: DataFile keeps ownership.
TPDataFile* TPWriteDataBase::SingleDataFile() const { return dynamic_cast<TPDataFile*>(DataFile.load()); }

TPFileDirFile* TPWriteDataBase::DirectoryFile() const { return dynamic_cast<TPFileDirFile*>(DataFile.load()); }

// ---- Info block ----

bool TPWriteDataBase::UpdateHDBInfo(bool refresh) {
  TPLockHold hold(DataBaseLock);
  bool changed = false;
  GuardCall("TPHistoricalDataBase::UpdateHDBInfo", [&] {
    TPDataFile* part = MultiPart ? nullptr : SingleDataFile();
    TPFileDirFile* directory = MultiPart ? DirectoryFile() : nullptr;
    if (!refresh || (!part && !directory)) {
      const TPUTCTime zero = TPUTCTime::ZeroTime();
      if (SameInfoTime(FirstTime, zero) && SameInfoTime(LastTime, zero) && TotalFileSize == 0) return;
      FirstTime = zero;
      LastTime = zero;
      TotalFileSize = 0;
      changed = true;
      return;
    }
    int64_t size = 0;
    int64_t first = 0;
    int64_t last = 0;
    if (part) {
      // The size of a single file is that of its index stream, or 0 while there is none; a
      // directory reports a total instead.
      size = part->GetIndexStream() ? part->GetIndexStream()->Size() : 0;
      first = part->GetFirstTime();
      last = part->GetLastTime();
    } else {
      size = directory->GetTotalFileSize();
      first = directory->GetFirstTime();
      last = directory->GetLastTime();
    }
    if (size != TotalFileSize) {
      TotalFileSize = size;
      changed = true;
    }
    // StoreInfoTime must stand on the left. With changed first, a size change would short-circuit
    // the expression and the new time would never be stored.
    changed = StoreInfoTime(FirstTime, InfoTime(first)) || changed;
    changed = StoreInfoTime(LastTime, InfoTime(last)) || changed;
  });
  return changed;
}

// This and the two time getters answer from the values of the last UpdateHDBInfo and do not ask
// the file. The lock keeps a reader from seeing a half-written time.
int64_t TPWriteDataBase::GetTotalFileSize() {
  TPLockHold hold(DataBaseLock);
  return TotalFileSize;
}

TPUTCTime TPWriteDataBase::GetFirstTime() {
  TPLockHold hold(DataBaseLock);
  return FirstTime;
}

TPUTCTime TPWriteDataBase::GetLastTime() {
  TPLockHold hold(DataBaseLock);
  return LastTime;
}

// ---- Format version ----

void TPWriteDataBase::RaiseFileVersion(int32_t version) {
  // The version only goes up. After the file object has been asked to raise its own, the higher of
  // the old value and the one it reports is kept, so a file already at a higher version sets that
  // number here.
  if (version <= FileVersion.load()) return;
  if (TPFileDirFile* directory = MultiPart ? DirectoryFile() : nullptr) {
    directory->RaiseFileVersion(version);
    FileVersion = std::max(FileVersion.load(), directory->GetFormatVersion());
    return;
  }
  if (TPDataFile* part = MultiPart ? nullptr : SingleDataFile()) {
    part->RaiseFileVersion(version);
    FileVersion = std::max(FileVersion.load(), part->GetFormatVersion());
    return;
  }
  TPHistoricalDataBase::RaiseFileVersion(version);
}

// ---- Storage settings ----

uint8_t TPWriteDataBase::ClampPrecision(uint8_t code, uint8_t shortest, uint8_t longest) const {
  // An unknown code would index past the table, so it is returned unchanged. For a multi-part
  // database, 19 (10 ms) becomes 20 (50 ms) and 7 (15 min) becomes 6 (5 min).
  if (code >= Client::kTimeBaseCodeCount) return code;
  const int64_t interval = Client::TimeBaseIntervals[code];
  if (interval < Client::TimeBaseIntervals[shortest]) return shortest;
  if (interval > Client::TimeBaseIntervals[longest]) return longest;
  return code;
}

void TPWriteDataBase::SetFileTimeRange(int64_t range) {
  TPLockHold hold(DataBaseLock);
  GuardCall("TPHistoricalDataBase::SetFileTimeRange", [&] {
    if (State.load() != dsOpen || !MultiPart) return;
    TPFileDirFile* directory = DirectoryFile();
    if (!directory) return;
    directory->SetFileTimeRange(range);
    // The range is read back from the directory, so the member holds what is in force rather than
    // what was asked for.
    FileTimeRange = directory->GetPartRange();
  });
}

// Code 0, a code outside the table or a database that is not closed leaves the old precision in
// place. DoOpen hands this value to the data parts, so it must not change while they exist.
void TPWriteDataBase::SetMeanValuePrecision(uint8_t code) {
  TPLockHold hold(DataBaseLock);
  if (code == 0 || code >= Client::kTimeBaseCodeCount || State.load() != dsClosed) return;
  MeanPrecision = MultiPart ? ClampPrecision(code, kMeanShortestMulti, kMeanLongestMulti)
                            : ClampPrecision(code, kMeanShortestSingle, kMeanLongestSingle);
}

void TPWriteDataBase::SetMeanValueFilePrecision(uint8_t code) {
  TPLockHold hold(DataBaseLock);
  if (code == 0 || code >= Client::kTimeBaseCodeCount || State.load() != dsClosed) return;
  // These bounds are the same for both kinds of database: 19 (10 ms) is raised to 4 (15 s), and
  // anything above one hour is cut to 8.
  MeanFilePrecision = ClampPrecision(code, kMeanFileShortest, kMeanFileLongest);
}

void TPWriteDataBase::SetSourceValuePrecision(uint8_t code) {
  TPLockHold hold(DataBaseLock);
  // A code that is not admitted selects the fallback instead of keeping the previous setting,
  // unlike in the mean setters.
  if (std::find(std::begin(kSourceAdmitted), std::end(kSourceAdmitted), code) == std::end(kSourceAdmitted)) {
    SourcePrecision = kSourceFallback;
    return;
  }
  const bool longer = Client::TimeBaseIntervals[code] > Client::TimeBaseIntervals[MeanPrecision];
  // Source values may not be spaced wider than the means: with a mean precision of 20 (50 ms), a
  // request for 4 (15 s) yields 20.
  SourcePrecision = longer ? MeanPrecision : code;
}

void TPWriteDataBase::SetStoreMeanMinMaxValues(bool on) {
  TPLockHold hold(DataBaseLock);
  // The setting is only a request for the next open, as TakeHeaderSettings replaces it with the
  // header's value.
  if (State.load() == dsClosed) StoreMeanMinMaxValues = on;
}

void TPWriteDataBase::SetStoreLongtimeMeanValues(bool on) {
  TPLockHold hold(DataBaseLock);
  // Opening a single file resets this to false, so it has to be set again before a later
  // multi-part open that should use it.
  if (State.load() == dsClosed) StoreLongtimeMeanValues = on;
}

}  // namespace HDB
