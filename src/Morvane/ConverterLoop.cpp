// The conversion loop and the database opening and closing of every conversion.
#include "Morvane/ConverterLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Config/TPChannelGroup.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "HDB/Read/THDBReadChannelConfig.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "Morvane/SourceTimeRange.h"
#include "Platform/FileSystem.h"
#include "Platform/Mailbox.h"
#include "Platform/StopSignal.h"

namespace Morvane {

HDB::TPWriteDataBase* ConvertDataBase = nullptr;
int64_t ConvertGroupId = 0;
TPUTCTime ConvertTimeFrom;
TPUTCTime ConvertTimeTo;
std::vector<std::string> SourceFileList;
std::string CommonDestinationFile;
std::atomic<bool> QuietMode{false};
std::atomic<bool> DevelopmentDiagnostics{IsDevelopmentBuild(false)};

namespace {

// The name of the database's own thread in the messages.
constexpr char kDataBaseThreadName[] = "HDBThread";

TPConversionFront* front = nullptr;
std::function<int64_t()> waitClock;
std::function<HDB::TPWriteDataBase*()> dataBaseMaker;

// A database wait tests its condition (and, where it ends at a stop signal, the stop) and pumps at
// least this often; the database wakes it earlier when what it waits for may have changed.
constexpr std::chrono::milliseconds kWaitStep{1};

// What the database waits block on between their tests: an event of a mailbox of their own,
// which the database sets (SetWaiter) when what they wait for may have changed. The thread that
// drives the run only.
struct SPWaitWake {
  explicit SPWaitWake(std::shared_ptr<TPManualClock> clock = nullptr)
      : mailbox(TPMailbox::Create(std::move(clock))), event(mailbox->CreateEvent(true)) {}
  std::shared_ptr<TPMailbox> mailbox;
  std::shared_ptr<TPEvent> event;
};

SPWaitWake& WaitWake() {
  static SPWaitWake wake;
  return wake;
}

// Hands the wait's event to the database for the scope.
class TPWaiting {
 public:
  explicit TPWaiting(HDB::TPWriteDataBase& database) : database_(database) { database_.SetWaiter(WaitWake().event); }
  ~TPWaiting() { database_.SetWaiter(nullptr); }
  TPWaiting(const TPWaiting&) = delete;
  TPWaiting& operator=(const TPWaiting&) = delete;

 private:
  HDB::TPWriteDataBase& database_;
};

int64_t NowMs() {
  if (waitClock) return waitClock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Pump() {
  if (front != nullptr) front->Pump();
}

// Whether a wait ends at a stop signal. The waits of an open do (nothing has been done yet);
// those of a close do not, so that a stopped import keeps what it stored.
enum class TPWaitStop { No, Yes };

// Tests `done` at least every kWaitStep, and whenever the database wakes the wait, pumping the
// front when asked, until it holds or, for a wait that ends at a stop signal, a stop came; logs
// a line every kWaitReportMs of the wait clock. False when it ended at the stop: a stop that came
// before `done` is looked at ends the wait, also when `done` holds by then, so an open the stop
// met never goes on to its work.
bool WaitUntil(HDB::TPWriteDataBase& database, const char* what, const std::string& fileName, bool pump,
               TPWaitStop stop, const std::function<bool()>& done) {
  const TPWaiting waiting(database);
  SPWaitWake& wake = WaitWake();
  TPWaitable* const event = wake.event.get();
  int64_t reported = NowMs();
  while (true) {
    if (stop == TPWaitStop::Yes && Platform::StopRequested()) return false;
    if (done()) return true;
    if (pump) Pump();
    wake.mailbox->Wait({&event, 1}, false, wake.mailbox->Now() + kWaitStep);
    const int64_t now = NowMs();
    if (now - reported >= kWaitReportMs) {
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kDataBaseWait), fileName.c_str(), what);
      reported = now;
    }
  }
}

void LogInfo(const char* key, const std::string& argument = {}) {
  LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(key), argument.c_str());
}

// An open failure: Error, with a box unless QuietMode.
void LogOpenFailure(const char* key, const std::string& fileName) {
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, QuietMode.load() ? 0 : LOG_FLAG_MSGBOX, MorvaneText(key),
            fileName.c_str());
}

// What failed first, with the system's reason when the record holds one.
std::string FailureReason(const HDB::SPFailureRecord& record) {
  return record.FirstCause.empty() ? record.FirstError : record.FirstError + " (" + record.FirstCause + ")";
}

// A database that did not open (or not for writing), in one line: another program's lock, the
// error that ended the open (with the system's reason), the file's cause when the system gave
// one (no descriptor left, ...), else the message of `key`.
void LogOpenFailure(const char* key, const std::string& fileName, const HDB::TPWriteDataBase& database) {
  const HDB::SPFailureRecord record = database.GetFailureRecord();
  const uint32_t box = QuietMode.load() ? 0 : LOG_FLAG_MSGBOX;
  if (record.FirstCauseCode == EWOULDBLOCK) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, box, MorvaneText(kDataBaseInUse), fileName.c_str());
  } else if (record.FatalErrors > 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, box, MorvaneText(kDataBaseNotOpened), fileName.c_str(),
              FailureReason(record).c_str());
  } else if (record.FirstCauseCode != 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, box, MorvaneText(kDataBaseNotOpened), fileName.c_str(),
              record.FirstCause.c_str());
  } else {
    LogOpenFailure(key, fileName);
  }
}

// An open that failed because a thread of the database could not be started: the system's
// reason, with a box unless QuietMode.
void LogThreadNotStarted(const std::string& fileName, const std::string& thread, const std::string& reason) {
  const std::string cause = CFormat(MorvaneText(kThreadNotStarted).c_str(), thread.c_str(), reason.c_str());
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, QuietMode.load() ? 0 : LOG_FLAG_MSGBOX, MorvaneText(kDataBaseNotOpened),
            fileName.c_str(), cause.c_str());
}

bool DataBaseExtension(const std::string& fileName) {
  const std::string extension = LowerAscii(FileExtension(fileName));
  return extension == ".hds" || extension == ".hdd";
}

// The single file `NAME.hds` that opens in place of the directory file `NAME.hdd` (as the file
// is spelt), empty when there is none.
std::string SingleFileInPlace(const std::string& directoryFile) {
  const std::string spelt = directoryFile.substr(0, directoryFile.size() - FileExtension(directoryFile).size()) + ".hds";
  std::string found;
  std::vector<std::string> variants;
  switch (Platform::FindFileIgnoringCase(spelt, found, variants)) {
    case Platform::TPNameMatch::Found:
      return found;
    case Platform::TPNameMatch::Ambiguous:
      return spelt;  // the open refuses the variants
    case Platform::TPNameMatch::Missing:
      break;
  }
  return {};
}

// A directory file whose part files' names would not fit a file name: an Error with the longest
// name that works, and true.
bool DirectoryNameTooLong(const std::string& directoryFile) {
  const size_t length = std::filesystem::path(directoryFile).filename().string().size();
  const size_t longest = HDB::LongestDirectoryFileName();
  if (length <= longest) return false;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, QuietMode.load() ? 0 : LOG_FLAG_MSGBOX, MorvaneText(kDataBaseNameTooLong),
            directoryFile.c_str(), std::to_string(length).c_str(), std::to_string(longest).c_str());
  return true;
}

// The reports of the database's channel lists by request ID, taken by its event callback; the
// callback's copy keeps them alive as long as the database.
class TPChannelListReports {
 public:
  void Note(int64_t id, int64_t code) {
    const std::lock_guard<std::mutex> hold(lock_);
    reported_.emplace_back(id, code);
  }
  // The code reported for the request, if it came.
  std::optional<int64_t> Code(int64_t id) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [reportedId, code] : reported_) {
      if (reportedId == id) return code;
    }
    return std::nullopt;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<int64_t, int64_t>> reported_;  // guarded by lock_
};

// One channel list of the group at `time`, awaited: the report's code (0, or HDB_NO_DATA when
// empty), GetChannelList's refusal, or kNoChannelListAnswer when the database failed first.
int64_t AwaitChannelList(HDB::TPWriteDataBase& database, int64_t groupId, const TPUTCTime& time,
                         TPChannelListReports& reports, const std::string& fileName) {
  int64_t requestId = 0;
  const int queued = database.GetChannelList(groupId, time, &requestId);
  if (queued != HDB::HDB_CHANNEL_LIST_QUEUED) return queued;
  std::optional<int64_t> code;
  WaitUntil(database, "channel list", fileName, true, TPWaitStop::Yes, [&] {
    code = reports.Code(requestId);
    const HDB::TPDataBaseState state = database.State.load();
    return code.has_value() || state == HDB::dsFatalError || state == HDB::dsClosed ||
           !database.Initialized.load();
  });
  return code.value_or(kNoChannelListAnswer);
}

// The times whose parts the read mode lists: every part's begin, or the last time of a single
// file (or of a directory without parts).
std::vector<TPUTCTime> ChannelListTimes(HDB::TPWriteDataBase& database) {
  std::vector<TPUTCTime> times = database.GetDataPartBeginTimes();
  if (times.empty()) times.push_back(database.GetLastTime());
  return times;
}

}  // namespace

bool ReadChannelList(HDB::TPWriteDataBase& database, const std::string& fileName) {
  auto reports = std::make_shared<TPChannelListReports>();
  database.SetEventCallback([reports](int64_t* id, int64_t* code, void*, int32_t) { reports->Note(*id, *code); });
  ConvertGroupId = database.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
  HDB::TPHDBReadChannelGroup* group = database.GetReadGroupRef(ConvertGroupId);
  // The union of the parts' lists: a part without values, such as the newest one a killed
  // writer left, hides no channel of the others.
  Client::TPChannelIDSet channels;
  bool answered = group != nullptr;
  for (const TPUTCTime& time : answered ? ChannelListTimes(database) : std::vector<TPUTCTime>{}) {
    const int64_t code = AwaitChannelList(database, ConvertGroupId, time, *reports, fileName);
    if (code != 0 && code != HDB::HDB_NO_DATA) {
      answered = false;
      break;
    }
    Client::TPChannelIDSet part;
    group->GetChannelList(part);
    channels.insert(part.begin(), part.end());
  }
  if (answered) {
    group->Lock();
    group->SetChannelList(channels);
    group->Unlock();
  }
  Client::TPChannelGroup::Release(group);
  if (!answered) {
    if (!Platform::StopRequested()) LogOpenFailure(kFileNotOpened, fileName);
    return false;
  }
  TPUTCTime first;
  TPUTCTime last;
  if (StoredRange(database, first, last)) {
    LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText("HDS_FILE_INFO"), static_cast<int>(channels.size()),
              first.ToShortString().c_str(), last.ToShortString().c_str());
  } else {
    LogFormat(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kHdsFileNoValue), static_cast<int>(channels.size()));
  }
  return true;
}

bool CheckFailureRecord(const HDB::SPFailureRecord& record, const std::string& fileName, TPDataBaseUse use) {
  const bool lost = record.TotalLostValues() > 0 || record.TotalLostConfigs() > 0;
  const bool failed = record.FatalErrors > 0 || record.IncompleteCloses > 0;
  // A database that did not open, or was opened for reading, took no value to lose. One that
  // did not open failed its conversion at the open, which said why: its close has nothing left
  // to fail or to say.
  if (!lost && failed && use == TPDataBaseUse::NotOpened) return true;
  if (!lost && failed && use == TPDataBaseUse::Read) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kDataBaseNotRead), fileName.c_str(),
              FailureReason(record).c_str());
    return false;
  }
  // A fatal error or a failed close step of a database open for writing loses what no completed
  // flush stored: the record counts it with the values lost one by one.
  if (lost || failed) {
    std::string detail = record.FirstError + " (" + std::to_string(record.TotalLostValues()) + " values, " +
                         std::to_string(record.TotalLostConfigs()) + " configurations lost";
    if (record.FatalErrors > 0) detail += ", " + std::to_string(record.FatalErrors) + " fatal errors";
    if (record.IncompleteCloses > 0) detail += ", " + std::to_string(record.IncompleteCloses) + " incomplete closes";
    detail += ")";
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kValuesLost), fileName.c_str(), detail.c_str());
    return false;
  }
  if (record.LostMeans > 0 || record.LongMeanMisses > 0) {
    const std::string detail = std::to_string(record.LostMeans) + " means, " +
                               std::to_string(record.LongMeanMisses) + " long-time means";
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kDerivedLost), fileName.c_str(), detail.c_str());
  }
  return true;
}

namespace {

std::string openFileName;  // the name of the open database, for the close's messages
TPDataBaseUse openUse = TPDataBaseUse::NotOpened;  // how the open database opened
TPDataBaseUse lastOpenedUse = TPDataBaseUse::NotOpened;  // OpenedUse

}  // namespace

bool CheckReadResult(HDB::TPWriteDataBase& database, int64_t groupId, const std::string& fileName) {
  if (database.GetReadResult(groupId) >= 0) return true;
  LogConversionError("FILE_READ_ERROR", fileName);
  return false;
}

void SetConversionFront(TPConversionFront* conversionFront) { front = conversionFront; }
TPConversionFront* ConversionFront() { return front; }
void SetWaitClock(std::function<int64_t()> clock) { waitClock = std::move(clock); }
void SetWaitStepClock(std::shared_ptr<TPManualClock> clock) { WaitWake() = SPWaitWake(std::move(clock)); }
void SetDataBaseMaker(std::function<HDB::TPWriteDataBase*()> maker) { dataBaseMaker = std::move(maker); }

void LogConversionError(const char* key, const std::string& fileName) {
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(key), fileName.c_str());
}

void LogDataBaseOpenError(const std::string& fileName) {
  if (Platform::StopRequested()) return;
  LogFormat(LOG_NOTICE, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, MorvaneText("FILE_OPEN_ERROR"), fileName.c_str());
}

namespace {

// The text of the message key with the file name in its one %s.
std::string TextWithFileName(const char* key, const std::string& fileName) {
  const std::string format = MorvaneText(key);
  const int size = std::snprintf(nullptr, 0, format.c_str(), fileName.c_str());
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, format.c_str(), fileName.c_str());
  return text;
}

}  // namespace

void LogConversionError(const char* key, const std::string& fileName, int error) {
  if (error == 0) return LogConversionError(key, fileName);
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM, WithSystemReason(TextWithFileName(key, fileName), error), 0);
}

void WarnUser(const std::string& text) {
  LogString(LOG_WARNING, LOG_CLASS_SYSTEM, text, LOG_FLAG_SHOWN);
  if (front != nullptr) front->EchoLogLine(WarningLine(text));
}

void WarnNoValue(const std::string& source) { WarnUser(TextWithFileName(kDataBaseHoldsNoValue, source)); }

void LogSourceReadError(const std::string& fileName) {
  if (!Platform::StopRequested()) LogConversionError("FILE_READ_ERROR", fileName);
}

bool NotARegularFile(const std::string& path) { return Platform::IsSpecialFile(Platform::LookAtFile(path).kind); }

TPDataBaseUse OpenedUse() { return lastOpenedUse; }

void ForgetOpenedUse() { lastOpenedUse = TPDataBaseUse::NotOpened; }

bool RefusedAsIrregular(const std::string& path) {
  if (!NotARegularFile(path)) return false;
  LogConversionError(kFileNotRegular, path);
  return true;
}

bool RefusedAsDestination(const std::string& path, bool box) {
  if (path.empty()) return false;
  const uint32_t flags = box ? LOG_FLAG_MSGBOX : 0;
  const Platform::TPFileNode node = Platform::LookAtFile(path);
  if (EndsAsFolder(path) || node.kind == Platform::TPFileKind::Folder) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, flags, MorvaneText(kDestinationIsFolder), path.c_str());
    return true;
  }
  if (!Platform::IsSpecialFile(node.kind)) return false;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, flags, MorvaneText(kDestinationNotRegular), path.c_str(),
            FileKindName(node).c_str());
  return true;
}

bool RefusedAsDataBaseDestination(const std::string& path) {
  if (RefusedAsDestination(path)) return true;
  return RefusedAsPartPlace(path);
}

bool RefusedAsPartPlace(const std::string& path) {
  if (LowerAscii(FileExtension(path)) != ".hdd" || !SingleFileInPlace(path).empty()) return false;
  const std::filesystem::path named(path);
  const std::filesystem::path folder = named.parent_path();
  const std::string base = named.stem().string();
  std::vector<std::string> names;
  for (const TPPatternMatch& match : SearchFolder(folder.empty() ? "." : folder.string(), base + ".*")) {
    names.push_back(match.name);
  }
  std::sort(names.begin(), names.end(), SourceNameLess);
  for (const std::string& name : names) {
    const std::string part = (folder / name).string();
    if (!HDB::IsPartFileName(base, name)) continue;
    const Platform::TPFileNode node = Platform::LookAtFile(part);
    if (node.kind != Platform::TPFileKind::Folder && !Platform::IsSpecialFile(node.kind)) continue;
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, QuietMode.load() ? 0 : LOG_FLAG_MSGBOX, MorvaneText(kPartPlaceNotRegular),
              path.c_str(), part.c_str(), FileKindName(node).c_str());
    return true;
  }
  return false;
}

bool OpenHdsFile(const std::string& fileName, bool readOnly, uint8_t meanCode) {
  LogInfo("OPEN_HDS_FILE", fileName);
  if (!DataBaseExtension(fileName)) return false;
  const bool multiPart = LowerAscii(FileExtension(fileName)) == ".hdd";
  const std::string singleFile = multiPart ? SingleFileInPlace(fileName) : std::string();
  // Checked before anything is made: the directory file would be written before its first part.
  if (multiPart && singleFile.empty() && !readOnly && DirectoryNameTooLong(fileName)) return false;
  HDB::TPWriteDataBase* database = dataBaseMaker ? dataBaseMaker() : new HDB::TPWriteDataBase(0);
  ConvertDataBase = database;
  openFileName = fileName;
  openUse = TPDataBaseUse::NotOpened;
  if (!database->Resume()) {
    LogThreadNotStarted(fileName, kDataBaseThreadName, database->StartError());
    return false;
  }
  if (!WaitUntil(*database, "start", fileName, false, TPWaitStop::Yes,
                 [&] { return database->Initialized.load() || database->InitializationFailed.load(); })) {
    return false;
  }
  // A failed start may still pass through Initialized on its way to the thread's end.
  if (database->InitializationFailed.load() && !database->FailedWorkerName.empty()) {
    LogThreadNotStarted(fileName, database->FailedWorkerName, database->FailedWorkerReason);
    return false;
  }
  if (!database->Initialized.load() || database->InitializationFailed.load()) {
    LogOpenFailure(kFileNotOpened, fileName);
    return false;
  }
  database->SetMeanValuePrecision(meanCode);
  database->SetStoreMeanMinMaxValues(true);
  database->SetStoreLongtimeMeanValues(multiPart);
  database->LowPriorityIO = true;
  database->UnloadAfterUse = true;
  if (!database->Open(fileName, readOnly, !readOnly, multiPart, false)) return false;
  // A failed open has settled once its open ticket is gone: a fatal error records what failed
  // before it lets go of the ticket.
  const bool settled = WaitUntil(*database, "open", fileName, true, TPWaitStop::Yes, [&] {
    const HDB::TPDataBaseState state = database->State.load();
    return state == HDB::dsOpen ||
           ((state == HDB::dsFatalError || state == HDB::dsClosed) && database->GetOpenTicketId() == 0) ||
           !database->Initialized.load();
  });
  if (!settled) return false;
  if (database->State.load() != HDB::dsOpen) {
    LogOpenFailure(kFileNotOpened, fileName, *database);
    return false;
  }
  openUse = database->ReadOnly.load() ? TPDataBaseUse::Read : TPDataBaseUse::Written;
  if (!readOnly && database->ReadOnly.load()) {
    LogOpenFailure("FILE_READONLY", fileName, *database);
    return false;
  }
  if (!singleFile.empty() && !database->IsMultiPart()) {
    LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kSingleFileDataBaseUsed), singleFile.c_str(),
              fileName.c_str());
  }
  if (readOnly) {
    if (!ReadChannelList(*database, fileName)) return false;
  } else {
    ConvertGroupId = database->CreateWriteGroup(0, 3, 0);
    database->StartStorage(ConvertGroupId, ConvertTimeFrom, ConvertTimeTo, false);
  }
  LogInfo("HDS_FILE_OPENED", fileName);
  lastOpenedUse = openUse;
  return true;
}

bool CloseHdsFile() {
  LogInfo("CLOSE_HDS_FILE");
  HDB::TPWriteDataBase* const database = ConvertDataBase;
  if (database == nullptr) return false;
  const std::string fileName = openFileName;
  const TPDataBaseUse use = openUse;
  if (database->Initialized.load()) {
    if (!database->ReadOnly.load()) {
      int64_t flushId = 0;
      database->Flush(&flushId);
      WaitUntil(*database, "flush", fileName, true, TPWaitStop::No, [&] {
        return database->State.load() != HDB::dsOpen || database->GetFlushTicketId() == 0 ||
               !database->Initialized.load();
      });
    }
    database->Close();
    WaitUntil(*database, "close", fileName, true, TPWaitStop::No,
              [&] { return database->State.load() == HDB::dsClosed || !database->Initialized.load(); });
  }
  database->Stop();
  WaitUntil(*database, "end", fileName, false, TPWaitStop::No, [&] { return !database->Initialized.load(); });
  database->WaitFor();
  const HDB::SPFailureRecord record = database->GetFailureRecord();
  delete database;
  ConvertDataBase = nullptr;
  ConvertGroupId = 0;
  openFileName.clear();
  openUse = TPDataBaseUse::NotOpened;
  const bool kept = CheckFailureRecord(record, fileName, use);
  LogInfo("HDS_FILE_CLOSED");
  return kept;
}

}  // namespace Morvane
