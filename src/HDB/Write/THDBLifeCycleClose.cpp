// Closing and flushing a database, and fatal file errors.
#include <algorithm>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/IDFactory.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/FileSystem.h"
#include "Platform/OsThread.h"

namespace HDB {

namespace {

constexpr int kFlushRefused = 12;
constexpr int kFlushQueued = -1;
constexpr int64_t kAllGroups = 0;

void LogPath(int priority, uint32_t flags, const char* key, const std::string& path) {
  LogFormat(priority, LOG_CLASS_SYSTEM, 0, flags, DataBaseMessageText(key), path.c_str());
}

}  // namespace

void TPWriteDataBase::SetEventCallback(TPEventCallback callback) {
  TPEventCallback old;
  const std::lock_guard<std::recursive_mutex> hold(EventLock);
  old = std::exchange(EventCallback, std::move(callback));
}

void TPWriteDataBase::CallEvent(int64_t id, int64_t result, void* data, int32_t size) {
  const std::lock_guard<std::recursive_mutex> hold(EventLock);
  if (!EventCallback) return;
  // A copy runs: a callback that installs another does not destroy the one that runs.
  const TPEventCallback callback = EventCallback;
  GuardCall("TPHistoricalDataBase::EventCallback", [&] { callback(&id, &result, data, size); });
  WakeWaiter();
}

void TPWriteDataBase::HandleThreadMessage(TPThreadMessage& message, bool& handled) {
  if (message.message == HDB_MSG_FATAL_ERROR) {
    handled = true;
    FatalErrorRest();
    return;
  }
  TPHistoricalDataBase::HandleThreadMessage(message, handled);
}

// ---- Close ----

bool TPWriteDataBase::Close() {
  const TPDataBaseState early = State.load();
  if (early == dsClosed) {
    if (Terminated()) SetStopFlag();
    return false;
  }
  // A closing database ends the thread's loop in its CloseDone.
  if (early == dsClosing) return false;
  TPLockHold data(DataBaseLock);
  TPLockHold command(CommandLock);
  const TPDataBaseState state = State.load();
  if (state == dsClosed || state == dsClosing) return false;
  return GuardCall("TPHistoricalDataBase::Close", true, [&] {
    if (state == dsFatalError) {
      // One fatal close chain at a time: a further Close until its CloseDone has run answers true
      // and queues no second DoClose. That one would run after the first CloseDone had reported
      // dsClosed, set dsClosing again and, in its own CloseDone, delete the file object of a
      // database opened again meanwhile (and log the end of the close once more). The chain's
      // DoClose hands its mark on to its CloseDone; a later fatal error that drops the chain
      // clears the mark, and this call queues a new one.
      if (FatalCloseTicketId.load() != 0 && FindTicket(FatalCloseTicketId.load())) return true;
      LogPath(LOG_INFO, LOG_FLAG_DEBUG, "CloseDataBase", GetDataBasePath());
      FatalCloseTicketId = QueueDoClose();
      return true;
    }
    LogPath(LOG_INFO, LOG_FLAG_DEBUG, "CloseDataBase", GetDataBasePath());
    PreviousState = state;
    State = dsClosing;
    GroupsChanged = true;
    const int wait = FlushTicketId.load() != 0 ? FlushTicketId.load() : OpenTicketId.load();
    CreateCommand(wait, 0, CommandStep<&TPWriteDataBase::DoClose>(this), nullptr);
    return true;
  });
}

// The fatal path's DoClose waits for every step that runs now; CommandLock held.
int TPWriteDataBase::QueueDoClose() {
  int wait1 = GetCurrentId();
  int wait2 = GetCurrentIOId();
  const int unpack = GetCurrentUnpackId();
  if (unpack != 0) {
    if (wait1 == 0) {
      wait1 = unpack;
    } else if (wait2 == 0) {
      wait2 = unpack;
    } else {
      wait2 = CreateCommand(wait2, unpack, {}, nullptr);
    }
  }
  return CreateCommand(wait1, wait2, CommandStep<&TPWriteDataBase::DoClose>(this), nullptr);
}

int TPWriteDataBase::DoClose(int, SPCommandTicket*, int64_t) {
  StopAllReads();
  GuardCall("TPHistoricalDataBase::DoClose", [this] { CloseAllCalculations(); });
  if (State.load() != dsClosed) {
    StopAllStorage();
    ChangeAllWriteGroups();
    GuardCall("TPHistoricalDataBase::DoClose", [this] {
      if (State.load() == dsFatalError) return;
      if (IntervalGroupCount.load() > 0) DoIntervalUpdate(&kAllGroups);
      DoSingleStepUpdate(&kAllGroups);
      DoAddValues(true);
      DoAddChannelConfigs();
    });
  }
  const bool fatal = EnterClosing();
  int wait = 0;
  if (!fatal) {
    wait = CreateCommand(0, 0, CommandStep<&TPWriteDataBase::DoCloseWait>(this), nullptr);
    int closed = 0;
    if (TPFileDirFile* directory = MultiPart ? DirectoryFile() : nullptr) {
      closed = directory->Close(wait, true);
    } else if (TPDataFile* part = MultiPart ? nullptr : SingleDataFile()) {
      closed = part->Close(wait, true);
    }
    if (closed > 0) wait = closed;
    if (closed < 0) {
      RecordFailure(TPFailureEvent::IncompleteClose,
                    "the files of " + GetDataBasePath() + " did not close (" + std::to_string(closed) + ")");
    }
  }
  {
    TPLockHold command(CommandLock);
    // One close chain in the fatal state. A DoClose that finds the state fatal, at its start or
    // since (a fatal error that met the close of its files), goes on only when it claims the
    // fatal close: no other DoClose or CloseDone of the fatal state is queued.
    const bool fatalNow = fatal || State.load() == dsFatalError;
    if (!fatalNow) {
      CreateCommand(wait, 0, CommandStep<&TPWriteDataBase::CloseDone>(this), nullptr);
      return 0;
    }
    if (!ClaimFatalCloseLocked()) return 0;
  }
  // The flushes the fatal error dropped are reported outside the lock (a callback may call into
  // the database). The chain stays marked while its CloseDone waits, behind a DoCloseWait as in
  // every close.
  ReportDroppedFlushes();
  TPLockHold command(CommandLock);
  if (wait == 0) wait = CreateCommand(0, 0, CommandStep<&TPWriteDataBase::DoCloseWait>(this), nullptr);
  FatalCloseTicketId = CreateCommand(wait, 0, CommandStep<&TPWriteDataBase::CloseDone>(this), nullptr);
  return 0;
}

bool TPWriteDataBase::EnterClosing() {
  TPDataBaseState current = State.load();
  while (current != dsFatalError) {
    PreviousState = current;
    if (State.compare_exchange_weak(current, dsClosing)) return false;
  }
  return true;
}

bool TPWriteDataBase::ClaimFatalCloseLocked() {
  const int own = GetCurrentId();
  const int marked = FatalCloseTicketId.load();
  if (marked != 0 && marked != own && FindTicket(marked)) return false;
  FatalCloseTicketId = own;
  return true;
}

void TPWriteDataBase::ReportDroppedFlushes() {
  std::vector<int64_t> kept;
  {
    const std::lock_guard<std::mutex> hold(FlushLock);
    kept.swap(KeptFlushIds);
  }
  for (const int64_t id : kept) CallEvent(id, 1);
}

int TPWriteDataBase::DoCloseWait(int, SPCommandTicket*, int64_t) {
  if (State.load() == dsFatalError) return 0;
  const SPParkedWork parked = DrainForWait();
  if (parked.values <= 0 && parked.configs <= 0) return 0;
  // Work waits for parts still opening: this step comes again once they have opened.
  return CreateCommand(parked.values, parked.configs, CommandStep<&TPWriteDataBase::DoCloseWait>(this), nullptr);
}

TPWriteDataBase::SPParkedWork TPWriteDataBase::DrainForWait() {
  SPParkedWork parked;
  GuardCall("TPHistoricalDataBase::DoCloseWait", [&] {
    TPLockHold data(DataBaseLock);
    if (!AddValueList.empty()) parked.values = DoAddValues(true);
    if (!ChannelConfigList.empty()) parked.configs = DoAddChannelConfigs();
  });
  return parked;
}

void TPWriteDataBase::StopAllStorage() {
  for (int index = 0;; ++index) {
    const int64_t id = GetWriteGroupID(index);
    if (id == 0) return;
    int64_t discarded = 0;
    GuardCall("TPHistoricalDataBase::DoClose", [&] { StopStorageOn(id, &discarded, true); });
  }
}

int TPWriteDataBase::CloseDone(int previousResult, SPCommandTicket*, int64_t) {
  if (previousResult < 0) {
    const std::string text =
        "A step of the close of " + GetDataBasePath() + " failed (" + std::to_string(previousResult) + ")";
    LogString(LOG_ERROR, LOG_CLASS_SYSTEM, text, 0);
    RecordFailure(TPFailureEvent::IncompleteClose, text);
  }
  ReleaseQueuedWork(State.load() == dsFatalError ? TPLossReason::FatalPath : TPLossReason::Close);
  LogUnacknowledged();
  StoringAllowed = false;
  UpdateHDBInfo(false);
  GuardCall("TPHistoricalDataBase::CloseDone", [this] { DeleteFileObject(); });
  {
    // With the fatal chain's mark: a Close finds the chain or the closed state, never neither.
    TPLockHold command(CommandLock);
    OpenTicketId = 0;
    FlushTicketId = 0;
    QueuedFlushTicketId = 0;
    FatalCloseTicketId = 0;
    PreviousState = State.load();
    State = dsClosed;
  }
  ChangeAllWriteGroups();
  if (Terminated()) SetStopFlag();
  LogPath(LOG_NOTICE, 0, "ClosedDataBase", GetDataBasePath());
  if (DevelopmentBuild) GuardCall("TPHistoricalDataBase::CloseDone", [this] { DumpStatistics(); });
  return 0;
}

// After a fatal error or a failed close step: what no completed flush stored, beyond the losses
// already reported one by one (once: a fatal close may end twice).
void TPWriteDataBase::LogUnacknowledged() {
  const SPQueuedCounts lost = FailureRecord.NewlyUnacknowledged();
  if (lost.Values == 0 && lost.Configs == 0) return;
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0,
            "Values lost: %llu raw values and %llu configurations queued for %s since its last completed flush "
            "(no flush stored them)",
            static_cast<unsigned long long>(lost.Values), static_cast<unsigned long long>(lost.Configs),
            GetDataBasePath().c_str());
}

size_t TPWriteDataBase::ReleaseQueuedWork(TPLossReason reason) {
  {
    TPLockHold hold(DataBaseLock);
    SingleStepInfoList.clear();
  }
  return ReleaseQueuedValues(reason) + ReleaseQueuedConfigs(reason);
}

// ---- Fatal file errors ----

void TPWriteDataBase::FatalErrorDropped() {
  if (CurrentThreadId() == ThreadID()) {
    FatalErrorRest();
    return;
  }
  Post(HDB_MSG_FATAL_ERROR);
}

// The read buffers stay: each belongs to its read group, which lives through the fatal error,
// and a group whose buffer was gone would drop every value of its later reads and end them as
// though their range held nothing. Their wait tickets go with the other tickets, and the reads
// that were running end with a failure (StopRead).
void TPWriteDataBase::DropQueuedWorkLocked() {
  const std::lock_guard<std::mutex> hold(FlushLock);
  for (auto entry = PendingFlushes.begin(); entry != PendingFlushes.end();) {
    if (FindTicket(entry->first)) {
      ++entry;
      continue;
    }
    KeptFlushIds.push_back(entry->second.FlushId);
    entry = PendingFlushes.erase(entry);
  }
  QueuedFlushTicketId = 0;
  if (FatalCloseTicketId.load() != 0 && !FindTicket(FatalCloseTicketId.load())) FatalCloseTicketId = 0;
}

void TPWriteDataBase::FatalErrorRest() {
  if (State.load() != dsFatalError) return;
  ChangeAllWriteGroups();
  GuardCall("TPHistoricalDataBase::FatalFileError", [this] {
    TPLockHold data(DataBaseLock);
    const size_t released = ReleaseQueuedWork(TPLossReason::FatalPath);
    if (released == 0) return;
    LogPrintf(LOG_CRITICAL, LOG_CLASS_SYSTEM, 0, 0, "%zu queued values of %s were released unstored", released,
              GetDataBasePath().c_str());
  });
  GuardCall("TPHistoricalDataBase::FatalFileError", [this] { Close(); });
}

// ---- Flush ----

int TPWriteDataBase::Flush(int64_t* id) {
  if (id) *id = 0;
  TPLockHold data(DataBaseLock);
  TPLockHold command(CommandLock);
  return GuardCall("TPHistoricalDataBase::Flush", kFlushQueued, [&] {
    const TPDataBaseState state = State.load();
    if (state != dsOpening && state != dsOpen) return kFlushRefused;
    SPPendingFlush pending;
    int first = 0;
    if (QueuedFlushTicketId.load() != 0) {
      // Joins the queued flush: shares its drain and its file work.
      pending.DrainTicket = QueuedFlushTicketId.load();
      first = CreateCommand(QueuedFlushTicketId.load(), 0, {}, nullptr);
    } else if (FlushTicketId.load() != 0) {
      pending.QueuedWaitsFor = FlushTicketId.load();
      first = CreateCommand(FlushTicketId.load(), 0, CommandStep<&TPWriteDataBase::DoFlush>(this), nullptr);
      QueuedFlushTicketId = first;
      pending.DrainTicket = first;
    } else {
      first = CreateCommand(OpenTicketId.load(), 0, CommandStep<&TPWriteDataBase::DoFlush>(this), nullptr);
      pending.DrainTicket = first;
    }
    pending.FlushId = static_cast<int64_t>(NewID());
    const int64_t argument = pending.FlushId;
    {
      const std::lock_guard<std::mutex> hold(FlushLock);
      pending.BaseSerial = LastReportSerial;
      const int done = CreateCommand(first, 0, CommandStep<&TPWriteDataBase::FlushDone>(this), &argument);
      PendingFlushes[done] = pending;
      FlushTicketId = done;
    }
    if (id) *id = pending.FlushId;
    return kFlushQueued;
  });
}

int TPWriteDataBase::DoFlush(int, SPCommandTicket*, int64_t) {
  SPParkedWork parked;
  GuardCall("TPHistoricalDataBase::DoFlush", [&] {
    if (State.load() == dsFatalError) return;
    TPLockHold data(DataBaseLock);
    MarkFlushDrain();
    parked.values = DoAddValues(true);
    parked.configs = DoAddChannelConfigs();
  });
  // The second step waits for the parts that work is parked for.
  return CreateCommand(std::max(parked.values, 0), std::max(parked.configs, 0),
                       CommandStep<&TPWriteDataBase::DoFlush2>(this), nullptr);
}

// Under "DataBase": everything queued so far goes into the stores with this drain, and the
// flush's file work writes it.
void TPWriteDataBase::MarkFlushDrain() {
  const int own = GetCurrentId();
  const SPQueuedCounts mark = FailureRecord.Queued();
  const std::lock_guard<std::mutex> hold(FlushLock);
  for (auto& [ticket, pending] : PendingFlushes) {
    if (pending.DrainTicket != own) continue;
    pending.Drained = true;
    pending.Mark = mark;
  }
}

int TPWriteDataBase::DoFlush2(int previousResult, SPCommandTicket*, int64_t) {
  DoAddValues(true);
  DoAddChannelConfigs();
  // A part whose open failed fails the flush.
  if (previousResult < 0) return previousResult;
  if (TPFileDirFile* directory = MultiPart ? DirectoryFile() : nullptr) return directory->Flush(0);
  if (TPDataFile* part = MultiPart ? nullptr : SingleDataFile()) return part->Flush(0);
  return 0;
}

int TPWriteDataBase::FlushDone(int previousResult, SPCommandTicket*, int64_t flushId) {
  const int own = GetCurrentId();
  SPPendingFlush pending;
  bool known = false;
  uint64_t serial = 0;
  {
    TPLockHold data(DataBaseLock);
    const std::lock_guard<std::mutex> hold(FlushLock);
    const auto entry = PendingFlushes.find(own);
    if (entry != PendingFlushes.end()) {
      pending = entry->second;
      known = true;
      PendingFlushes.erase(entry);
    }
    for (const auto& [ticket, other] : PendingFlushes) {
      if (other.QueuedWaitsFor == own) QueuedFlushTicketId = 0;
    }
    if (FlushTicketId.load() == own) FlushTicketId = 0;
    serial = FailureRecord.Serial();
    LastReportSerial = serial;
  }
  const bool failed = previousResult < 0 || (known && serial != pending.BaseSerial);
  // No failure since the last report: what was queued before the drain is in the files.
  if (known && !failed && pending.Drained) FailureRecord.Acknowledge(pending.Mark, serial);
  if (flushId != 0) CallEvent(flushId, failed ? 1 : 0);
  return previousResult;
}

}  // namespace HDB
