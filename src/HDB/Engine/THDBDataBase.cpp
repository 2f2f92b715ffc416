/*
 * Runs one measurement database on a thread of its own, from starting its IO and unpack workers to
 * stopping them and deleting the tickets and groups left over. In between, a timer tick checks for
 * stalled commands, takes unload requests, runs the add steps and now and then collects garbage,
 * while thread messages bring requests from elsewhere. A fatal file error raises the write fence
 * and changes the state under one lock, then drops the queued work of that open. Cached objects
 * are registered both in a list shared by the databases and in a map of their own database, tied
 * together by a serial. Where ReadLock and CommandLock are both needed, ReadLock is taken first.
 */
#include "HDB/Engine/THDBDataBase.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/FileSystem.h"
#include "Platform/ThreadPriority.h"

namespace HDB {

namespace {

constexpr uint32_t kLockSpinCount = 2048;
// Used for ReadLock as well as CommandLock.
constexpr uint32_t kCommandLockSpinCount = 0;
constexpr size_t kHashBuckets = 100;
// The steps of the waits for a worker's start and end; the worker's wake ends them early.
constexpr uint16_t kWorkerStartPollMs = 10;
constexpr uint16_t kWorkerStopPollMs = 20;
// How long a stopping worker may take before each line that reports the wait.
constexpr int64_t kUnpackStopPatienceSeconds = 10;
constexpr int64_t kIOStopPatienceSeconds = 30;

// The database's message texts: key, English, German (UTF-8).
constexpr int kMessageTexts = 2;
// The texts are used as printf formats, so both languages of a row need the same placeholders in
// the same order: the caller passes one set of arguments whichever text is chosen.
const char* const MESSAGES[] = {
    "OpenDataBaseRW", "Opening read/write measurementfile: %s",
    "Öffne zum lesen/schreiben Messdatei: %s",
    "OpenDataBaseRO", "Opening readonly measurementfile: %s",
    "Öffne zum lesen Messdatei: %s",
    "CreateDataBase", "Create measurementfile: %s",
    "Erzeuge Messdatei: %s",
    "OpenRWFailed", "Opening writeable failed, error: %s",
    "Öffnen zum schreiben fehlgeschlagen, Fehler: %s",
    "OpenROFailed", "Opening readable failed, error: %s",
    "Öffnen zum lesen fehlgeschlagen, Fehler: %s",
    "FileNotFound", "File not found, measurementfile: %s",
    "Datei nicht gefunden, Messdatei: %s",
    "OpenedDataBase", "Opened measurementfile: %s",
    "Messdatei geöffnet: %s",
    "CloseDataBase", "Closing measurementfile: %s",
    "Messdatei wird geschlossen: %s",
    "ClosedDataBase", "Closed measurementfile: %s",
    "Messdatei geschlossen: %s",
    "StartStorageHDB", "Start storage to file: %s, from: %s, to: %s",
    "Starte Speicherung in Datei: %s, Von: %s, Bis: %s",
    "StopStorageHDB", "Stop storage to file: %s, from: %s, to: %s",
    "Beende Speicherung in Datei: %s, Von: %s, Bis: %s",
    "StartReadDataHDB", "Start read values from file: %s, from: %s, to: %s",
    "Starte Auslesen der Datei: %s, Von: %s, Bis: %s",
    "StopReadDataHDB", "Stop read values from file: %s, from: %s, to: %s",
    "Beende Auslesen der Datei: %s, Von: %s, Bis: %s",
    "FatalFileError", "A fatal error has occured, the measurementfile %s will be closed immediately. Error: %s",
    "Wegen eines schwerer Fehlers wird die Messdatei %s sofort geschlossen. Fehler: %s",
    "ErrorWhileInit", "Fatal error while initialisation of HDB object",
    "Während der Initialisierung des HDB Objects ist ein schwerer Fehler aufgetreten",
    "BackupPathNotFound", "Backup directory '%s' not found.",
    "Backup Verzeichnis '%s' nicht gefunden.",
    "StartFileBackup", "Start backup '%s' into directory '%s'.",
    "Starte Backup von '%s' in Verzeichnis '%s'.",
    "EndFileBackup", "Backup '%s' completed.",
    "Backup von '%s' erstellt.",
    "AbortFileBackup", "Backup '%s' failed: %s",
    "Backup von '%s' fehlgeschlagen: %s",
    "FileBackupSetTimeFailed", "Copy 'last write time' to backup file '%s' failed.",
    "Kopieren der Schreibzugriff-Zeit in die Backupdatei '%s' fehlgeschlagen.",
    "SaveDataHDBStucking", "Store measurementfile %s is stucking, pending I/O operations: %d, cache overloaded: %d",
    "Die Speicherung der Messdatei %s stockt, ausstehende I/O Operationen: %d, Cache überlastet: %d",
    "ValueTimeUnacceptable", "Value(s) with unacceptable time discarded (%s, 0x%16.16llX)",
    "Messwert(e) mit inakzeptablem Zeitstempel verworfen (%s, 0x%16.16llX)",
};
// 66 strings in groups of three give 22 rows. A string left out would shift the columns of the
// rows after it, and the division would hide the remainder.
constexpr int kMessageRows = static_cast<int>(std::size(MESSAGES)) / (kMessageTexts + 1);

// The timer's garbage collection runs on the ticks whose number modulo the period is the phase.
constexpr uint32_t kGarbageCollectionPeriod = 25;
constexpr uint32_t kGarbageCollectionPhase = 15;
constexpr int64_t kAllGroups = 0;

// Logs a message of the table.
void LogMessage(int priority, const char* key) {
  // The text itself is the format and no arguments follow, so this suits only messages without
  // placeholders, such as ErrorWhileInit.
  LogFormat(priority, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, DataBaseMessageText(key));
}

// The registration serial of the next cached object; guarded by HDBCacheLock().
uint64_t lastRegistrationSerial = 0;

}  // namespace

// May be called repeatedly and from several threads; call_once adds the table a single time and
// makes concurrent callers wait until it is there.
void HDBDataBaseStartup() {
  static std::once_flag registered;
  std::call_once(registered, [] { GlobalTranslator().AddStringArray(MESSAGES, kMessageRows, kMessageTexts); });
}

std::string DataBaseMessageText(const char* key) {
  const std::string text = GlobalTranslator().Translate(key);
  return text.empty() ? std::string(1, ' ') : text;
}

// Formats in two passes, first for the length and then into a string of that size. "Opened
// measurementfile: %s" with "a.hdb" measures 29, and the second pass may write 30 with the
// terminator. The first pass uses up `args`, hence the copy. A format error or an empty result
// gives an empty string.
std::string MessageText(const char* key, ...) {
  const std::string format = DataBaseMessageText(key);
  va_list args;
  va_start(args, key);
  va_list again;
  va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = std::vsnprintf(nullptr, 0, format.c_str(), args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format.c_str(), again);
#pragma GCC diagnostic pop
  va_end(again);
  va_end(args);
  return text;
}

TPHistoricalDataBase::TPHistoricalDataBase(int64_t dataBaseId, std::shared_ptr<TPManualClock> clock)
    : TPTimerMsgThread(std::move(clock)),
      DataBaseId(dataBaseId),
      DataBaseLock(kLockSpinCount),
      ReadGroupLock(kLockSpinCount),
      ReadLock(kCommandLockSpinCount),
      CommandLock(kCommandLockSpinCount),
      SuspendLock(kLockSpinCount),
      MeanPrecision(HDBDefaultMeanPrecision.load(std::memory_order_relaxed)),
      MeanFilePrecision(HDBDefaultMeanFilePrecision.load(std::memory_order_relaxed)),
      TicketObjectIndex(kHashBuckets),
      CachedObjectMap(kHashBuckets),
      WriteGroupMap(kHashBuckets) {
  // If no ID can be made, the ID stays 0 and construction still succeeds; Initialization then
  // treats the 0 as a failure.
  if (DataBaseId == 0) {
    DataBaseId = GuardCall("TPHistoricalDataBase::TPHistoricalDataBase", int64_t{0},
                           [] { return static_cast<int64_t>(NewID()); });
  }
  DataBaseLock.SetName("DataBase");
  HDBObjectMemory.fetch_add(kObjectMemoryCharge);
  HDBDataBaseCount.fetch_add(1);
}

// The thread has to end first, because everything after that takes apart what its loop and its
// Finalization use. The memory charge and the database count taken in the constructor are given
// back here.
TPHistoricalDataBase::~TPHistoricalDataBase() {
  // A thread that still runs ends here, with its Finalization.
  EndAndWait();
  // Groups of a database whose thread never ran.
  DeleteAllReadGroups();
  GuardCall("TPHistoricalDataBase::~TPHistoricalDataBase", [this] { delete DataFile.exchange(nullptr); });
  // Deltas of a database whose thread never ran (played by a test).
  PublishValueMemoryDeltas();
  HDBObjectMemory.fetch_sub(kObjectMemoryCharge);
  HDBDataBaseCount.fetch_sub(1);
  // Workers that a thread which never ran could not stop, and tickets made after the end.
  IOThread.reset();
  UnpackThread.reset();
  {
    TPLockHold hold(CommandLock);
    DeleteAllTicketsLocked();
  }
  {
    TPLockHold hold(HDBCacheLock());
    // The list is shared with other databases, so just this database's entries are taken out, by
    // their stored positions. The map is cleared afterwards because it holds those positions.
    for (auto& [object, entry] : CachedObjectMap) CachedDataObjects().erase(entry.Position);
    CachedObjectMap.clear();
  }
  TPLockHold hold(DataBaseLock);
  for (const auto& [id, group] : WriteGroupMap) Client::TPChannelGroup::Release(group);
  WriteGroupMap.clear();
  WriteGroupCount = 0;
}

bool TPHistoricalDataBase::Close() {
  const TPDataBaseState state = State.load();
  // A database is only ever closed so far, or stopped by a fatal file error; closing an open
  // one comes with opening it.
  const bool filesDone = state == dsClosed || state == dsClosing || state == dsFatalError;
  if (filesDone && Terminated()) SetStopFlag();
  return false;
}

// Fills in the start state on the database's own thread. Ticket IDs begin at 1, which leaves 0 to
// mean no ticket.
void TPHistoricalDataBase::Initialization() {
  StartWorker(IOThread, "IOThread");
  StartWorker(UnpackThread, "UnpackThread");
  {
    TPLockHold hold(CommandLock);
    NextTicketId = 1;
    InfiniteWaitCount = 0;
    AsyncCount = 0;
    CheckCount = 0;
    ReleaseCount = 0;
    OpenTicketId = 0;
    FlushTicketId = 0;
    OrderedLoadIndex = 0;
    OrderedLoadRing.fill(0);
  }
  State = dsClosed;
  PreviousState = dsClosed;
  DumpRequested = false;
  TickCount = 0;
  // A failure does not return early: the method runs on to set Initialized and wake the waiter,
  // who would otherwise wait for a start that is already over. InitializationFailed tells the two
  // outcomes apart.
  if (!IOThread->Running() || !UnpackThread->Running() || DataBaseId == 0) {
    // A worker that did not start is named with the system's reason by the database's starter.
    LogMessage(FailedWorkerName.empty() ? LOG_EMERGENCY : LOG_NOTICE, "ErrorWhileInit");
    InitializationFailed = true;
    Stop();
  }
  AddEvent = AddWaitEvent(MakeWaitCallback<TPHistoricalDataBase, &TPHistoricalDataBase::ProcessAddValues>(this));
  SetInterval(kTimerInterval);
  TickClock();
  PlatformSetThreadPriority(static_cast<pid_t>(ThreadID()),
                            LowPriorityIO ? THREAD_PRIORITY_LOWEST : THREAD_PRIORITY_NORMAL);
  Initialized = true;
  WakeWaiter();
}

void TPHistoricalDataBase::SetWaiter(std::shared_ptr<TPEvent> wake) {
  const std::lock_guard<std::mutex> hold(WaiterLock);
  Waiter = std::move(wake);
}

// The event is copied under the lock and set outside it. The copy keeps the event alive even if
// SetWaiter replaces it meanwhile.
void TPHistoricalDataBase::WakeWaiter() {
  std::shared_ptr<TPEvent> wake;
  {
    const std::lock_guard<std::mutex> hold(WaiterLock);
    wake = Waiter;
  }
  if (wake) wake->Set();
}

template <class Worker>
void TPHistoricalDataBase::StartWorker(TPThreadPtr<Worker>& slot, const char* name) {
  Worker* const worker = new Worker(this);
  {
    TPLockHold hold(CommandLock);
    slot.reset(worker);
  }
  // A worker that fails to start stays in its slot, so Initialization can still ask it whether it
  // runs. The first failure's name and reason are kept and a second one does not overwrite them.
  if (!worker->Resume()) {
    if (FailedWorkerName.empty()) {
      FailedWorkerName = name;
      FailedWorkerReason = worker->StartError();
    }
    return;
  }
  // A worker that started and ended again between two looks is no longer running, so its end
  // counts as started too; otherwise the loop would not finish.
  const auto started = [worker] { return worker->Running() || worker->Terminated() || worker->LoopDone(); };
  // No time limit; the worker's start wakes this thread.
  while (!started()) WaitProcessingMessagesUntil(kWorkerStartPollMs, started);
}

// The timer is switched off and ShuttingDown set before anything is deleted, so no tick starts new
// work. Commands are suspended while the tickets go. The workers are stopped next, and a second
// deletion catches what their last steps left.
void TPHistoricalDataBase::Finalization() {
  static constexpr char kFunction[] = "TPHistoricalDataBase::Finalization";
  SetInterval(0);
  ShuttingDown = true;
  DeleteAllReadGroups();
  SuspendCommands();
  GuardCall(kFunction, [this] {
    // ReadLock before CommandLock is also the order in DropQueuedWork; taking them the other way
    // round could deadlock.
    TPLockHold data(DataBaseLock);
    TPLockHold read(ReadLock);
    TPLockHold command(CommandLock);
    DeleteAllTicketsLocked();
  });
  ResumeCommands();
  StopWorker(UnpackThread, kUnpackStopPatienceSeconds, "UnpackThread");
  StopWorker(IOThread, kIOStopPatienceSeconds, "IOThread");
  // Steps that were still running may have made tickets since.
  GuardCall(kFunction, [this] {
    TPLockHold command(CommandLock);
    DeleteAllTicketsLocked();
  });
  PublishValueMemoryDeltas();
  // The loop has ended: values still on their way to the long-time means go back.
  ReleaseQueuedLongMeanValues();
  Initialized = false;
  WakeWaiter();
}

// Waits for the worker's end however long it takes; past each `patienceSeconds` a line says
// so. A worker is never given up at a deadline: one still running is inside a step or a backup
// copy that works on this database's files, streams and tickets, and when that returns it hands
// its result to this database. Left running (detached) it would touch them after they are gone,
// and ending a thread from outside leaves the locks it holds taken.
template <class Worker>
void TPHistoricalDataBase::StopWorker(TPThreadPtr<Worker>& slot, int64_t patienceSeconds, const char* name) {
  TPThreadPtr<Worker> worker;
  {
    // The worker is taken out of its slot under the lock, but the wait runs without it, so a last
    // step that needs CommandLock can still finish. A second call finds the slot empty and
    // returns.
    TPLockHold hold(CommandLock);
    worker = std::move(slot);
  }
  if (!worker) return;
  worker->Stop();
  const TPSteadyTime start = Now();
  const std::chrono::seconds patience(patienceSeconds);
  TPSteadyTime nextReport = start + patience;
  const auto ended = [&worker] { return !worker->Running(); };
  while (!WaitProcessingMessagesUntil(kWorkerStopPollMs, ended)) {
    const TPSteadyTime now = Now();
    if (now < nextReport) continue;
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "%s still running %lld s after Stop, waiting", name,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()));
    // Counted from this report, not from the start: with a patience of 30 s the lines come after
    // about 30 s, 60 s and so on.
    nextReport = now + patience;
  }
  worker.reset();
}

// Leaves `handled` as it was for an unknown message. An unload request carries a pointer that may
// be out of date, so its serial travels along; a long mean value carries a reference that must be
// released here.
void TPHistoricalDataBase::HandleThreadMessage(TPThreadMessage& message, bool& handled) {
  switch (message.message) {
    case TM_QUIT:
      handled = true;
      Close();
      return;
    case HDB_MSG_ABORT_READ: {
      handled = true;
      AbortStoppedRead(static_cast<int64_t>(static_cast<uint64_t>(message.wParam)),
                       static_cast<uint64_t>(message.lParam));
      return;
    }
    case HDB_MSG_UNLOAD_OBJECT:
      handled = true;
      UnloadObject(reinterpret_cast<TPCachedDataObject*>(message.wParam), static_cast<uint64_t>(message.lParam));
      return;
    case HDB_MSG_LONG_MEAN_VALUE:
      handled = true;
      AddLongMeanValueOfMessage(reinterpret_cast<Client::TPValue*>(message.wParam));
      return;
    case HDB_MSG_CLEAR_ROLLOVER:
      handled = true;
      ClearRollOver(RollOverDuration(message.wParam, message.lParam));
      return;
    default:
      return;
  }
}

// Joins two 32-bit halves. 60 s are 60000000000 ns, sent as 13 and 4165425152; the low half may
// arrive as -129542144, and without the cast to 32 bits its sign would overwrite the high half.
int64_t TPHistoricalDataBase::RollOverDuration(uintptr_t high, intptr_t low) {
  // Each half is 32 bits wide: the low half is taken without its sign.
  const uint64_t bits = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                        static_cast<uint32_t>(static_cast<uintptr_t>(low));
  return static_cast<int64_t>(bits);
}

// A duration of exactly 60 s still keeps the storage time; a longer one clears it.
void TPHistoricalDataBase::ClearRollOver(int64_t duration) {
  constexpr int64_t kLongestKeptNs = 60 * kNsPerSecond;
  if (duration > kLongestKeptNs) ObligationStorageTime = 0;
}

// The message's reference is released whether or not the value was stored, so a closed database
// does not leak it.
void TPHistoricalDataBase::AddLongMeanValueOfMessage(Client::TPValue* value) {
  if (!value) return;
  // Values reach the stores only while the database is open.
  if (State.load() == dsOpen) {
    GuardCall("TPHistoricalDataBase::HandleThreadMessage", [&] { AddToLongMeanValues(value); });
  }
  Client::TPValue::Release(value);
}

void TPHistoricalDataBase::ReleaseQueuedLongMeanValues() {
  TPThreadMessage message;
  while (TakeThreadMessage(HDB_MSG_LONG_MEAN_VALUE, message)) {
    Client::TPValue::Release(reinterpret_cast<Client::TPValue*>(message.wParam));
  }
}

// The stall check and the requested dump come before the state test, so both still work while the
// database closes and after a fatal error. The exchange makes one request give one dump. Ticks
// that return early are not counted.
void TPHistoricalDataBase::TimerEvent() {
  CheckSelfWaitCommands();
  if (DumpRequested.exchange(false)) DumpCommands();
  const TPDataBaseState state = State.load();
  if (ShuttingDown || state == dsClosing || state == dsFatalError) return;
  TakeUnloadRequests(true);
  TimerSteps(++TickCount);
}

void TPHistoricalDataBase::TimerSteps(uint32_t tick) {
  GuardCall("TPHistoricalDataBase::TimerEvent", [this] { RunAddSteps(TakeDrainAllRequest()); });
  TickClock();
  // With a period of 25 and a phase of 15, this is true on ticks 15, 40, 65 and so on.
  if (tick % kGarbageCollectionPeriod == kGarbageCollectionPhase) GarbageCollection();
}

void TPHistoricalDataBase::ProcessAddValues() {
  GuardCall("TPHistoricalDataBase::ProcessAddValues", [this] {
    // Reset comes before the work: values that arrive during the steps set the event again and get
    // another round, where a reset afterwards would lose their signal.
    if (AddEvent) AddEvent->Reset();
    RunAddSteps(false);
  });
}

void TPHistoricalDataBase::RunAddSteps(bool all) {
  if (IntervalGroupCount.load() > 0) DoIntervalUpdate(&kAllGroups);
  DoSingleStepUpdate(&kAllGroups);
  DoAddValues(all);
  DoAddChannelConfigs();
}

void TPHistoricalDataBase::GarbageCollection() {
  GuardCall("TPHistoricalDataBase::GarbageCollection", [this] {
    if (MultiPart) {
      UnloadIdleParts();
    } else {
      ReleaseIdleObjects();
    }
  });
}

void TPHistoricalDataBase::DoIntervalUpdate(const int64_t*) {}

void TPHistoricalDataBase::DoSingleStepUpdate(const int64_t*) {}

int TPHistoricalDataBase::DoAddValues(bool) { return 0; }

int TPHistoricalDataBase::DoAddChannelConfigs() { return 0; }

// Takes over the caller's reference to the copy even though it declines it, so the caller must not
// release it again. Null is accepted.
bool TPHistoricalDataBase::AddChannelConfig(Client::TPChannel* copy, int64_t, const TPUTCTime&) {
  if (copy) copy->ReleaseReference();
  return false;
}

void TPHistoricalDataBase::UnloadIdleParts() {
  if (TPFileObject* file = DataFile.load()) file->UnloadIdleParts();
}

void TPHistoricalDataBase::SetObligationStorageTime() {
  constexpr int64_t kOnePartDelayNs = 60 * kNsPerSecond;
  constexpr int64_t kThreePartDelayNs = 1800 * kNsPerSecond;
  // The time lies 60 s ahead for one-part files and 30 minutes ahead for the others.
  ObligationStorageTime = TPUTCTime::NowNs(false) + (OnePartFiles ? kOnePartDelayNs : kThreePartDelayNs);
}

void TPHistoricalDataBase::RequestLimitCheck() {
  if (OnePartFiles) LimitCheckRequested = true;
}

void TPHistoricalDataBase::ReleaseIdleObjects() {
  if (TPFileObject* file = DataFile.load()) file->ReleaseIdleObjects();
}

std::string TPHistoricalDataBase::GetDataBasePath() const {
  const std::lock_guard<std::mutex> hold(PathLock);
  return DataBasePath;
}

std::string TPHistoricalDataBase::GetBackupFolder() const {
  const std::lock_guard<std::mutex> hold(PathLock);
  return BackupFolder;
}

void TPHistoricalDataBase::SetDataBasePath(const std::string& path) {
  const std::lock_guard<std::mutex> hold(PathLock);
  DataBasePath = path;
}

void TPHistoricalDataBase::SetBackupFolder(const std::string& folder) {
  const std::lock_guard<std::mutex> hold(PathLock);
  BackupFolder = folder;
}

// Takes waiting abort requests before unload requests and looks for new aborts after each message.
// With `abortReads` false they stay in the queue.
void TPHistoricalDataBase::TakeUnloadRequests(bool abortReads) {
  TPThreadMessage message;
  while ((abortReads && TakeThreadMessage(HDB_MSG_ABORT_READ, message)) ||
         TakeThreadMessage(HDB_MSG_UNLOAD_OBJECT, message)) {
    bool handled = false;
    HandleThreadMessage(message, handled);
  }
}

// The pointer may belong to an object that is gone, so it is only looked up, not followed, until
// the serial matches. If serial 7 was requested and a new object at the same address has serial
// 12, the request is dropped.
void TPHistoricalDataBase::UnloadObject(TPCachedDataObject* object, uint64_t serial) {
  {
    TPLockHold hold(HDBCacheLock());
    const auto found = CachedObjectMap.find(object);
    if (found == CachedObjectMap.end() || found->second.Serial != serial) return;
    // Cleared before the checks below, so an object that cannot be unloaded now may be requested
    // again later.
    object->UnloadRequested = false;
  }
  // Objects go only on this thread, so the object stays while it is asked here.
  if (object->IsModified() || object->IsSavePending() || object->IsNotLoaded()) return;
  {
    TPLockHold hold(CommandLock);
    if (ObjectStepRunning(object, CurrentThreadId())) return;
  }
  object->Unload();
}

bool TPHistoricalDataBase::ObjectStepRunning(const TPCachedDataObject* object, uint32_t self) const {
  // Steps of a cached object are filed under its base (CommandOwner).
  return ObjectStepRunsElsewhere(object, self);
}

void TPHistoricalDataBase::RequestCommandDump() { DumpRequested = true; }

void TPHistoricalDataBase::RequestDump() { RequestCommandDump(); }

int TPHistoricalDataBase::GetWriteChannelCount(bool alreadyLocked) {
  if (!alreadyLocked) DataBaseLock.LockShared();
  const int count = WriteGroupMap.empty() ? 0 : WriteGroupMap.begin()->second->GetChannelCount();
  if (!alreadyLocked) DataBaseLock.UnlockShared();
  return count;
}

bool TPHistoricalDataBase::CheckWriteChannel(const int64_t* channelId) {
  DataBaseLock.LockShared();
  const bool held = std::any_of(WriteGroupMap.begin(), WriteGroupMap.end(),
                                [&](const auto& entry) { return entry.second->CheckChannel(*channelId); });
  DataBaseLock.UnlockShared();
  return held;
}

int TPHistoricalDataBase::GetWriteGroupCount() { return WriteGroupCount.load(std::memory_order_acquire); }

Client::TPValue* TPHistoricalDataBase::SearchPreviousValue(int64_t, int64_t) { return nullptr; }

void TPHistoricalDataBase::AddToPartMeanValues(Client::TPValue* value) {
  if (!MultiPart) return;
  if (TPFileObject* file = DataFile.load()) file->AddToPartMeanValues(value);
}

// The first call shows its line; the exchange makes later ones carry the NOVIEW flag, also when
// two threads call at once.
void TPHistoricalDataBase::LogNotCleanClosed(const std::string& name) {
  const uint32_t shown = NotCleanClosedShown.exchange(true) ? LOG_FLAG_NOVIEW : 0;
  LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG | shown, DataBaseMessageText("NotCleanClosed"), name.c_str());
}

void TPHistoricalDataBase::AddToLongMeanValues(Client::TPValue* value) {
  if (!MultiPart) return;
  if (TPFileObject* file = DataFile.load()) file->AddToLongMeanValues(value);
}

bool TPHistoricalDataBase::KeepsLongMeanValues() const {
  const TPFileObject* file = DataFile.load();
  return MultiPart && file && file->KeepsLongMeanValues();
}

int TPHistoricalDataBase::GetOrderedLoadTicketId() {
  TPLockHold hold(CommandLock);
  return OrderedLoadRing[OrderedLoadIndex];
}

// Stores the ID and moves on, so the index then points at the oldest entry, which
// GetOrderedLoadTicketId returns. With three slots, IDs 10, 11 and 12 fill slots 0 to 2 and the
// next query gives 10. A slot not used yet gives 0. MaxAsyncCommands() must be at least 1, as the
// slot count is a divisor.
void TPHistoricalDataBase::SetOrderedLoadTicketId(int ticketId) {
  if (ticketId <= 0) return;
  TPLockHold hold(CommandLock);
  OrderedLoadRing[OrderedLoadIndex] = ticketId;
  const int slots = std::min(MaxAsyncCommands(), kOrderedLoadSlots);
  OrderedLoadIndex = (OrderedLoadIndex + 1) % slots;
}

// Rounds up to the next multiple: with an alignment of 4096, 5000 becomes 8192, while 8192 and 0
// stay as they are. The alignment need not be a power of two but must not be 0.
uint32_t TPHistoricalDataBase::AlignFileSize(const TPHistoricalDataBase* database, uint32_t size) {
  const uint64_t alignment = database ? static_cast<uint64_t>(database->GetFileAlignment()) : kNoDataBaseAlignment;
  return static_cast<uint32_t>((size + alignment - 1) / alignment * alignment);
}

void TPHistoricalDataBase::RaiseFileVersion(int32_t version) {
  int32_t current = FileVersion.load();
  // A failed exchange reloads `current`, so the version is not lowered by a race. If 3 is to
  // become 5 and another thread has stored 6 meanwhile, the loop ends and leaves 6.
  while (version > current && !FileVersion.compare_exchange_weak(current, version)) {
  }
}

// The fence, the state and the failure record change under the exclusive lock; the queues are
// emptied after it is released. A second fatal error is logged again but does not replace the
// recorded one.
void TPHistoricalDataBase::FatalFileError(const std::string& error) {
  // The error is recorded with the fence, so a write the fence refuses is never recorded ahead
  // of it; the open it met is read with the state it ends.
  uint64_t openSerial = 0;
  TPDataBaseState previous = dsClosed;
  {
    const std::unique_lock<std::shared_mutex> raising(WriteFenceLock);
    WriteFence = true;
    Platform::MarkFileFaults(kWriteFenceMark);
    previous = State.exchange(dsFatalError);
    openSerial = OpenSerial.load();
    PreviousState = previous;
    if (previous != dsFatalError) RecordFailure(TPFailureEvent::FatalError, error);
  }
  // An open that fails is reported by its caller, with the file and the recorded cause.
  LogFormat(previous == dsOpening ? LOG_NOTICE : LOG_CRITICAL, LOG_CLASS_SYSTEM, 0, 0,
            DataBaseMessageText("FatalFileError"), GetDataBasePath().c_str(), error.c_str());
  if (DropQueuedWork(openSerial)) FatalErrorDropped();
  WakeWaiter();
}

bool TPHistoricalDataBase::DropQueuedWork(uint64_t openSerial) {
  return GuardCall("TPHistoricalDataBase::FatalFileError", false, [&] {
    TPLockHold read(ReadLock);
    TPLockHold command(CommandLock);
    // The fence lock is free by now, so the database may have been opened anew. A changed serial
    // means that the queued tickets belong to the newer open and must stay.
    if (OpenSerial.load() != openSerial) return false;
    DropQueuedTicketsLocked();
    ForgetReadWaitTicketsLocked();
    OpenTicketId = 0;
    FlushTicketId = 0;
    DropQueuedWorkLocked();
    return true;
  });
}

// Called with ReadLock and CommandLock held, whereas FatalErrorDropped runs after both are
// released.
void TPHistoricalDataBase::DropQueuedWorkLocked() {}

void TPHistoricalDataBase::FatalErrorDropped() {}

// Does nothing once the fence is up, as the fatal error behind it has already been reported. The
// cause is recorded before FatalFileError, which records the failure itself.
void TPHistoricalDataBase::FileOpenFailed(const char* exceptionKey, const std::string& reason,
                                          const std::string& error) {
  if (WriteFence.load()) return;
  // The caller of an open that fails reports it with the file and this reason.
  LogFormat(State.load() == dsOpening ? LOG_NOTICE : LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
            DataBaseMessageText(exceptionKey), reason.c_str());
  FailureRecord.RecordCause(reason);
  FatalFileError(error);
}

// Enters the object in the list and the map together, or in neither. The serials come from one
// counter for the databases together and start at 1, so 0 can mark an unregistered object. An
// object already in the map gives false.
bool TPHistoricalDataBase::AddCachedDataObject(TPCachedDataObject* object) {
  return GuardCall("TPHistoricalDataBase::AddCachedDataObject", false, [&] {
    const TPCacheRegistryLock hold;
    if (CachedObjectMap.count(object) != 0) return false;
    TPCachedDataObjectList& list = CachedDataObjects();
    list.push_back(object);
    const uint64_t serial = ++lastRegistrationSerial;
    try {
      CachedObjectMap.emplace(object, SPCachedObjectEntry{std::prev(list.end()), serial});
    } catch (...) {
      // Without this the shared list would keep an entry that no map knows and that
      // DelCachedDataObject could not find.
      list.pop_back();
      throw;
    }
    object->registrationSerial_.store(serial, std::memory_order_release);
    return true;
  });
}

// The position is used before the map entry that holds it is erased. The object must still exist,
// since its serial is set to 0 at the end; an unload request still queued then finds no entry and
// is ignored.
bool TPHistoricalDataBase::DelCachedDataObject(TPCachedDataObject* object) {
  return GuardCall("TPHistoricalDataBase::DelCachedDataObject", false, [&] {
    const TPCacheRegistryLock hold;
    const auto found = CachedObjectMap.find(object);
    if (found == CachedObjectMap.end()) return false;
    NoteRegistrationEnded(found->second.Serial);
    CachedDataObjects().erase(found->second.Position);
    CachedObjectMap.erase(found);
    object->registrationSerial_.store(0, std::memory_order_release);
    return true;
  });
}

}  // namespace HDB
