// Ending and aborting reads by range: StopData takes the read state out of the group, releases
// producers that wait for buffer room and hands the abort of the read's tickets to the database
// thread; StopDataAbortCommands removes the group's pending read tickets but its ReadDataDone.
// A read is told apart by its serial, not by the group ID alone: a stop, its abort and its
// steps' answers reach only the read they were made for, also after the group was deleted and
// another made under its ID.
//
// Finished turns 1 only on the database thread, and only once the read's ReadDataDone has run
// (or its ticket is gone), so that a new read of the group is refused until the old one ended.
// NextReadTimeMap is touched only on the database thread: a foreign stop leaves its entry to the
// handler of HDB_MSG_ABORT_READ.
#include <exception>
#include <utility>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Parts/THDBMeanValueFile.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Read/THDBReadValueBuffer.h"
#include "HDB/Stores/THDBChannelMeanValueContainer.h"
#include "HDB/Stores/THDBChannelValueContainer.h"
#include "HDB/Stores/THDBNoMeanValueContainer.h"
#include "Platform/Mailbox.h"
#include "Platform/OsThread.h"

namespace HDB {

namespace {

constexpr int64_t kOptionBitsRefused = 0x4 | 0x8;
constexpr uint32_t kDebugReadEnd = 0x1;

// The outcome of a read that ends now: its first failure, else its first stop's cause, else 0.
int32_t EndedReadResult(const TPHDBReadChannelGroup& group) {
  return group.ReadFailure < 0 ? group.ReadFailure : group.ReadStopCause;
}

// Lowers the pending-step count of the object whose read step was aborted; false for a step
// that is not a read step of a store or part.
bool LowerPendingCount(TPCommandStepTag tag, void* object, int ticketId) {
  switch (tag) {
    case TPCommandStepTag::ChannelValueContainer_DoReadValues:
    case TPCommandStepTag::ChannelValueContainer_DoSearchPreValues:
      static_cast<TPChannelValueContainer*>(object)->ReadStepAborted();
      return true;
    case TPCommandStepTag::ChannelMeanValueContainer_DoReadValues:
    case TPCommandStepTag::ChannelMeanValueContainer_DoSearchPreValues:
      static_cast<TPChannelMeanValueContainer*>(object)->ReadStepAborted();
      return true;
    case TPCommandStepTag::DataFile_ReadValuesDone:
    case TPCommandStepTag::DataFile_SearchPreValuesDone:
    case TPCommandStepTag::DataFile_ReadNextSlices:
      static_cast<TPDataFile*>(object)->ReadStepAborted(ticketId);
      return true;
    case TPCommandStepTag::MeanValueFile_ReadValuesDone:
    case TPCommandStepTag::MeanValueFile_SearchPreValuesDone:
      static_cast<TPMeanValueFile*>(object)->ReadStepAborted(ticketId);
      return true;
    case TPCommandStepTag::NoMeanValueContainer_DoReadValues:
      static_cast<TPNoMeanValueContainer*>(object)->ReadStepAborted();
      return true;
    default:
      return false;
  }
}

bool IsReadDataDone(const TPCommandClosure& closure) {
  TPCommandStepTag tag{};
  return FindCommandStepTag(closure, tag) && tag == TPCommandStepTag::HistoricalDataBase_ReadDataDone;
}

}  // namespace

bool TPHistoricalDataBase::ReadDoneTicketLive(int64_t groupId, int ticketId) {
  if (ticketId == 0) return false;
  TPLockHold command(CommandLock);
  const SPCommandTicket* ticket = FindTicket(ticketId);
  return ticket && !ticket->DoneCalled && ticket->Argument == groupId && IsReadDataDone(ticket->DoneFunc);
}

bool TPHistoricalDataBase::StopData(int64_t groupId, bool abortCommands) {
  return StopRead(groupId, abortCommands, HDB_READ_STOPPED_BY_READER, false);
}

bool TPHistoricalDataBase::StopRead(int64_t groupId, bool abortCommands, int32_t cause, bool fromReadDone) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return false;
  const bool onThread = CurrentThreadId() == ThreadID();
  bool stopped = false;
  bool calculation = false;
  uint64_t serial = 0;
  GuardCall("TPHistoricalDataBase::StopData", [&] {
    TPLockHold data(DataBaseLock);
    if ((group->GetBufferSettings().optionWord & kOptionBitsRefused) != 0) return;
    const Client::SPDataRequest request = group->GetRequest();
    // The read ends here unless its ReadDataDone is still to run.
    const bool endNow =
        onThread && request.Finished == 0 && (fromReadDone || !ReadDoneTicketLive(groupId, group->ReadDoneTicket));
    // A queued ReadDataDone that is gone without having run was dropped by a fatal file error:
    // the read failed, whatever stop follows.
    if (endNow && !fromReadDone && group->ReadDoneTicket != 0) group->NoteReadFailure(kReadEndDropped);
    // A read still running at a fatal error lost the steps it dropped, including steps queued
    // while the error was handled: it failed.
    if (cause == HDB_READ_STOPPED_BY_CLOSE && request.Finished == 0 && State.load() == dsFatalError) {
      group->NoteReadFailure(kReadEndDropped);
    }
    // A calculation goes on once its read has ended, unless the read is aborted.
    calculation = endNow && !abortCommands && IsCalculationGroup(groupId);
    if (request.Active == 0) {
      if (!endNow) return;
      group->Lock();
      group->ReadResult = EndedReadResult(*group);
      group->Request.Finished = 1;
      group->Touch();
      group->ClearChannelReadInfo();
      data.Unlock();
      group->Unlock();
      return;
    }
    group->NoteReadStop(cause);
    serial = group->ReadSerial.load();
    if (!onThread) group->AbortPending = serial;
    group->Lock();
    group->Request.Active = 0;
    if (endNow) {
      group->ReadResult = EndedReadResult(*group);
      group->Request.Finished = 1;
    }
    group->Request.BeginTime = TPUTCTime::ZeroTime();
    group->Request.IntervalCode = 0;
    group->Request.TypeMask = 0;
    group->Request.KindMask = 0;
    group->Touch();
    data.Unlock();
    group->Unlock();
    stopped = true;
  });
  if (stopped) {
    GuardCall("TPHistoricalDataBase::StopData", [&] {
      TPLockHold read(ReadLock);
      const auto found = ReadBufferMap.find(groupId);
      if (found == ReadBufferMap.end()) return;
      TPReadValueBuffer& buffer = *found->second;
      OpenWaitTicketLocked(buffer);
      if ((HDBDebugFlags.load(std::memory_order_relaxed) & kDebugReadEnd) == 0) return;
      if (group->GetChannelCount() == 1) {
        LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, 0x14, "Read %d values for group 0x%16.16llX, channel 0x%16.16llX",
                  static_cast<int>(buffer.Added()), static_cast<unsigned long long>(groupId),
                  static_cast<unsigned long long>(group->GetChannelID(0)));
      } else {
        LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, 0x14, "Read %d values for group 0x%16.16llX",
                  static_cast<int>(buffer.Added()), static_cast<unsigned long long>(groupId));
      }
    });
    if (onThread) {
      NextReadTimeMap.erase(groupId);
    } else {
      // A failed post is harmless: the stopped read's steps find Active clear.
      if (PostThreadMessage(ThreadID(), {HDB_MSG_ABORT_READ, static_cast<uintptr_t>(static_cast<uint64_t>(groupId)),
                                         static_cast<intptr_t>(serial)}) != 0) {
        ClearAbortPending(*group, serial);
      }
    }
  }
  Client::TPChannelGroup::Release(group);
  if (calculation) NextCalculationState(groupId);
  if (stopped && abortCommands) StopDataAbortCommands(groupId);
  return stopped;
}

void TPHistoricalDataBase::ClearAbortPending(TPHDBReadChannelGroup& group, uint64_t serial) {
  TPLockHold data(DataBaseLock);
  if (group.AbortPending == serial) group.AbortPending = 0;
}

void TPHistoricalDataBase::AbortStoppedRead(int64_t groupId, uint64_t serial) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  // Only the stopped read's steps go: a group made since under the ID keeps its read's steps
  // and its place in the part walk.
  if (!group || group->ReadSerial.load() == serial) NextReadTimeMap.erase(groupId);
  {
    // StopDataAbortCommands takes the read to abort from the current read.
    const TPReadScope read(groupId, serial);
    StopDataAbortCommands(groupId);
  }
  // Only now may a new read of the group start.
  if (group) {
    ClearAbortPending(*group, serial);
    Client::TPChannelGroup::Release(group);
  }
}

void TPHistoricalDataBase::StopDataAbortCommands(int64_t groupId) {
  const SPCurrentRead read = CurrentRead();
  uint64_t serial = read.Argument == groupId ? read.Serial : 0;
  if (serial == 0) {
    if (TPHDBReadChannelGroup* group = GetReadGroupRef(groupId)) {
      serial = group->ReadSerial.load();
      Client::TPChannelGroup::Release(group);
    }
  }
  AbortReadCommands(groupId, serial);
}

void TPHistoricalDataBase::AbortReadCommands(int64_t groupId, uint64_t serial) {
  // Tickets of the read; those of no read that carry the group ID go with every read's abort.
  const auto ofRead = [&](const SPCommandTicket& ticket) {
    return ticket.Argument == groupId && (serial == 0 || ticket.ReadSerial == 0 || ticket.ReadSerial == serial);
  };
  SuspendCommands();
  bool aborted = false;
  GuardCall("TPHistoricalDataBase::StopDataAbortCommands", [&] {
    TPLockHold command(CommandLock);
    const int running = GetCurrentId();
    // First pass: a ticket only this read waits for may give itself up. Its abort step runs
    // without the command lock: it takes its store's lock, which is held while tickets are made.
    std::vector<std::pair<int, SPCommandTicket>> givers;
    for (const auto& entry : Commands) {
      const int id = entry.first;
      SPCommandTicket* ticket = entry.second;
      if (!ticket->AbortFunc || ticket->WaitCount != 1 || ticket->DoneCalled || id == running) continue;
      const SPCommandTicket* waiter = FindTicket(ticket->Waiters[0]);
      if (!waiter || !ofRead(*waiter) || waiter->IOFunc || (waiter->Wait1 != id && waiter->Wait2 != id)) {
        continue;
      }
      givers.emplace_back(id, *ticket);
    }
    command.Unlock();
    std::vector<int> gaveUp;
    for (auto& [id, copy] : givers) {
      try {
        if (copy.AbortFunc.Code(copy.AbortFunc.Object, copy.Result, &copy, copy.Argument) > 0) gaveUp.push_back(id);
      } catch (const std::exception& error) {
        LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, 4, "Exception while execute Command: %s", error.what());
      } catch (...) {
        LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, 4, "Exception while execute Command: %s", "unknown");
      }
    }
    command.Lock();
    for (const int id : gaveUp) {
      if (SPCommandTicket* still = FindTicket(id)) still->AbortCalled = true;
    }
    // Second pass: every pending step of the read but its ReadDataDone.
    std::vector<int> ends;
    for (const auto& [id, ticket] : Commands) {
      if (!ofRead(*ticket) || ticket->DoneCalled || ticket->IOFunc || id == running ||
          !ticket->DoneFunc.Object || IsReadDataDone(ticket->DoneFunc)) {
        continue;
      }
      ends.push_back(id);
    }
    for (const int id : ends) {
      SPCommandTicket* ticket = FindTicket(id);
      if (!ticket) continue;
      TPCommandStepTag tag{};
      if (FindCommandStepTag(ticket->DoneFunc, tag)) LowerPendingCount(tag, ticket->DoneFunc.Object, id);
      FinishUnrunLocked(id, ticket);
      aborted = true;
    }
    if (aborted) WakeLocked({.DataBase = true});
  });
  ResumeCommands();
}

void TPHistoricalDataBase::StopAllReads() {
  // Walked from a copy of the IDs: a group deleted or made meanwhile (by a reader's thread, or
  // by what a stop calls) moves the others' places in the map, and a read walked past by index
  // would go on unstopped until the close dropped its steps.
  for (const int64_t id : ReadGroupIds()) {
    GuardCall("TPHistoricalDataBase::DoClose", [&] { StopRead(id, true, HDB_READ_STOPPED_BY_CLOSE, false); });
  }
}

}  // namespace HDB
