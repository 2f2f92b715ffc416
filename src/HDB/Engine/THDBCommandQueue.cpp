// The ticket engine of a database: making tickets, filing them by their state, running the
// due done steps on the database thread, pruning finished tickets and handing tickets to the
// workers. Everything that reads or changes a ticket holds CommandLock; no step runs under it.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <vector>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/Fpu.h"
#include "Platform/OsThread.h"

namespace HDB {

namespace {

// How often a suspender that waits for running steps says so.
constexpr std::chrono::seconds kWaitReportPeriod{5};
constexpr unsigned kSuspendPollMs = 1;

// Ticket IDs run from 1 to HDB_MAX_TICKET_ID and then from 1 again.
int TicketIdFrom(int id) { return id < 1 || id > HDB_MAX_TICKET_ID ? 1 : id; }

void DestroyTicket(SPCommandTicket* ticket) {
  ticket->~SPCommandTicket();
  Common::BlockMemFreeMem(ticket);
}

// Enters the ticket into `table` unless it is there; marks its thread when it was entered.
template <class Table>
bool Enter(Table& table, int id, SPCommandTicket* ticket, bool& mark) {
  if (!table.emplace(id, ticket).second) return false;
  mark = true;
  return true;
}

// The address under which a step's tickets are aborted; null for no step.
const void* OwnerOf(const TPCommandClosure& step) {
  if (!step) return nullptr;
  return step.Owner ? step.Owner : step.Object;
}

// The objects a ticket names: the owner of each of its steps.
std::array<const void*, 3> ObjectsOf(const SPCommandTicket& ticket) {
  return {OwnerOf(ticket.IOFunc), OwnerOf(ticket.DoneFunc), OwnerOf(ticket.AbortFunc)};
}

}  // namespace

SPCommandTicket* TPHistoricalDataBase::FindTicket(int ticketId) const {
  const auto found = Commands.find(ticketId);
  return found == Commands.end() ? nullptr : found->second;
}

bool TPHistoricalDataBase::IsLiveWait(int waitId) const {
  return waitId == HDB_INFINITE_WAIT || (waitId != 0 && Commands.count(waitId) != 0);
}

void TPHistoricalDataBase::RegisterWaiterLocked(SPCommandTicket* waited, int waiterId) {
  if (waited->WaitCount < kListedWaiters) waited->Waiters[waited->WaitCount] = waiterId;
  ++waited->WaitCount;
}

void TPHistoricalDataBase::ClearWaitsLocked(SPCommandTicket* ticket) {
  if (ticket->Wait1 == HDB_INFINITE_WAIT) --InfiniteWaitCount;
  ticket->Wait1 = 0;
  ticket->Wait2 = 0;
}

void TPHistoricalDataBase::SetWait1Locked(SPCommandTicket* ticket, int waitId) {
  if (ticket->Wait1 == HDB_INFINITE_WAIT) --InfiniteWaitCount;
  if (waitId == HDB_INFINITE_WAIT) ++InfiniteWaitCount;
  ticket->Wait1 = waitId;
}

int TPHistoricalDataBase::CreateCommand(int wait1, int wait2, TPCommandClosure done, const int64_t* argument,
                                        TPCommandClosure io, bool async, bool unpack, TPCommandClosure abort,
                                        int* outId) {
  if (wait1 < 0 || wait2 < 0) {
    LogPrintf(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "Command WaitTickerId Error");
    return HDBERR_BAD_WAIT_TICKET;
  }
  int id = 0;
  GuardCall("TPHistoricalDataBase::CreateCommand", [&] {
    TPLockHold hold(CommandLock);
    id = NewTicketLocked(wait1, wait2, done, argument ? *argument : 0, io, async, unpack, abort);
    if (outId) *outId = id;
  });
  if (id != 0) CheckCommandReady(id);
  return id;
}

int TPHistoricalDataBase::NewTicketLocked(int wait1, int wait2, const TPCommandClosure& done, int64_t argument,
                                          const TPCommandClosure& io, bool async, bool unpack,
                                          const TPCommandClosure& abort) {
  if (!IsLiveWait(wait1)) wait1 = 0;
  if (wait2 == HDB_INFINITE_WAIT || !IsLiveWait(wait2) || wait2 == wait1) wait2 = 0;
  void* memory = Common::BlockMemGetMem(sizeof(SPCommandTicket));
  if (!memory) throw std::bad_alloc();
  auto* ticket = new (memory) SPCommandTicket;
  ticket->Wait1 = wait1;
  ticket->Wait2 = wait2;
  ticket->Argument = argument;
  ticket->IOFunc = io;
  ticket->IOCalled = !io;
  ticket->IOAsync = async;
  ticket->DoneFunc = done;
  ticket->DoneCalled = !done;
  ticket->AbortFunc = abort;
  ticket->UnpackThread = unpack;
  ticket->Sequence = ++LastTicketSequence;
  // A step of a read that queues work for its own argument queues more of that read.
  const SPCurrentRead read = CurrentRead();
  if (read.Serial != 0 && read.Argument == argument) ticket->ReadSerial = read.Serial;
  // IDs of live tickets are skipped when the counter has wrapped.
  int id = TicketIdFrom(NextTicketId);
  while (Commands.count(id) != 0) id = TicketIdFrom(id + 1);
  try {
    Commands.emplace(id, ticket);
  } catch (...) {
    DestroyTicket(ticket);
    throw;
  }
  NextTicketId = TicketIdFrom(id + 1);
  if (wait1 == HDB_INFINITE_WAIT) {
    ++InfiniteWaitCount;
  } else if (wait1 != 0) {
    RegisterWaiterLocked(FindTicket(wait1), id);
  }
  if (wait2 != 0) RegisterWaiterLocked(FindTicket(wait2), id);
  IndexObjectsLocked(id, ticket);
  return id;
}

void TPHistoricalDataBase::IndexObjectsLocked(int ticketId, const SPCommandTicket* ticket) {
  const std::array<const void*, 3> objects = ObjectsOf(*ticket);
  for (size_t i = 0; i < objects.size(); ++i) {
    const void* object = objects[i];
    if (!object || std::find(objects.begin(), objects.begin() + i, object) != objects.begin() + i) continue;
    TicketObjectIndex.emplace(ticketId, ObjectTicketIndex.emplace(object, ticketId));
  }
}

void TPHistoricalDataBase::RemoveIndexLocked(int ticketId) {
  const auto [begin, end] = TicketObjectIndex.equal_range(ticketId);
  for (auto entry = begin; entry != end; ++entry) ObjectTicketIndex.erase(entry->second);
  TicketObjectIndex.erase(begin, end);
}

bool TPHistoricalDataBase::CheckCommandReady(int ticketId) {
  bool filed = false;
  GuardCall("TPHistoricalDataBase::CheckCommandReady", [&] {
    TPLockHold hold(CommandLock);
    SPWakeMarks marks;
    filed = FileCommandLocked(ticketId, marks);
    WakeLocked(marks);
  });
  return filed;
}

bool TPHistoricalDataBase::FileCommandLocked(int ticketId, SPWakeMarks& marks) {
  SPCommandTicket* ticket = FindTicket(ticketId);
  if (!ticket) return false;
  if (ticket->Wait1 == ticketId) ticket->Wait1 = 0;
  if (ticket->Wait2 == ticketId) ticket->Wait2 = 0;
  const bool waitsLeft = ticket->Wait1 != 0 || ticket->Wait2 != 0;
  // Without an unpack thread the database thread decodes.
  const bool onUnpack = ticket->UnpackThread && UnpackThread;
  if (ticket->IOCalled && !ticket->DoneCalled) {
    if (!onUnpack && !waitsLeft) {
      const bool forRead = ticket->Argument != 0 && FindReadGroup(ticket->Argument);
      return Enter(forRead ? Read : Ready, ticketId, ticket, marks.DataBase);
    }
    if (onUnpack && (!waitsLeft || ticket->IOAsync)) return Enter(Unpack, ticketId, ticket, marks.Unpack);
    return false;
  }
  if (IOThread && !ticket->IOCalled && (!waitsLeft || ticket->IOAsync)) {
    if (!waitsLeft) {
      AsyncIO.erase(ticketId);
      return Enter(IO, ticketId, ticket, marks.IO);
    }
    if (AsyncCount < MaxAsyncCommands()) return Enter(AsyncIO, ticketId, ticket, marks.IO);
    // Without waking the IO thread: an IO step that ran ahead wakes it when it is pruned.
    bool unmarked = false;
    Enter(AsyncIO, ticketId, ticket, unmarked);
    return false;
  }
  if (ticket->IOCalled && ticket->DoneCalled && ticket->Wait1 != HDB_INFINITE_WAIT) {
    return Enter(Completed, ticketId, ticket, marks.DataBase);
  }
  return false;
}

void TPHistoricalDataBase::WakeLocked(const SPWakeMarks& marks) {
  // Under the lock, so that a worker is not deleted meanwhile.
  if (marks.DataBase) WakeUp();
  if (marks.IO && IOThread) IOThread->WakeUp();
  if (marks.Unpack && UnpackThread) UnpackThread->WakeUp();
}

void TPHistoricalDataBase::SetCommandDone(int* ticketId) {
  if (!ticketId) return;
  const int id = *ticketId;
  *ticketId = 0;
  bool found = false;
  GuardCall("TPHistoricalDataBase::SetCommandDone", [&] {
    TPLockHold hold(CommandLock);
    SPCommandTicket* ticket = id != 0 ? FindTicket(id) : nullptr;
    if (!ticket) return;
    found = true;
    if (ticket->Wait1 == HDB_INFINITE_WAIT) SetWait1Locked(ticket, 0);
  });
  if (found) CheckCommandReady(id);
}

bool TPHistoricalDataBase::IsStepRunning(int ticketId) const {
  return ticketId == CurrentId.load() || ticketId == CurrentIOId.load() || ticketId == CurrentUnpackId.load();
}

void TPHistoricalDataBase::PruneCompletedCommands() {
  SPWakeMarks marks;
  for (;;) {
    bool removed = false;
    for (auto entry = Completed.begin(); entry != Completed.end();) {
      if (PruneCommandLocked(entry->first, entry->second, marks)) {
        entry = Completed.erase(entry);
        removed = true;
      } else {
        ++entry;
      }
    }
    if (!removed || !Ready.empty()) break;
  }
  WakeLocked(marks);
}

bool TPHistoricalDataBase::PruneCommandLocked(int ticketId, SPCommandTicket* ticket, SPWakeMarks& marks) {
  if (ticket->Wait1 == 0 && ticket->Wait2 != 0) {
    ticket->Wait1 = ticket->Wait2;
    ticket->Wait2 = 0;
  }
  // A ticket that still waits with a result of its own, or that ran ahead, stays; so does one
  // whose step still runs (its completion looks it up).
  if (ticket->Wait2 != 0 || IsStepRunning(ticketId)) return false;
  if (ticket->Wait1 != 0 && (ticket->IOAsyncCalled || ticket->Result != 0)) return false;
  SPCommandTicket* successor = nullptr;
  if (ticket->Wait1 != 0) {
    successor = FindTicket(ticket->Wait1);
    if (!successor) SetWait1Locked(ticket, 0);
  }
  bool firstHandOver = true;
  // The listed waiters; a gap counts as a missing entry.
  for (int i = 0; i < ticket->WaitCount && i < kListedWaiters; ++i) {
    const int waiterId = ticket->Waiters[i];
    if (waiterId == 0) {
      ++ticket->WaitCount;
      continue;
    }
    HandOverWaiterLocked(waiterId, ticketId, ticket, successor, firstHandOver, marks);
  }
  // More waiters than listed: every ticket that still waits for this one.
  if (ticket->WaitCount > kListedWaiters) {
    std::vector<int> waiters;
    for (const auto& [id, other] : Commands) {
      if (other->Wait1 == ticketId || other->Wait2 == ticketId) waiters.push_back(id);
    }
    for (const int waiterId : waiters) {
      HandOverWaiterLocked(waiterId, ticketId, ticket, successor, firstHandOver, marks);
    }
  }
  if (ticket->IOAsyncCalled) {
    ticket->IOAsyncCalled = false;
    const bool wasFull = AsyncCount >= MaxAsyncCommands();
    --AsyncCount;
    if (wasFull && !AsyncIO.empty()) marks.IO = true;
  }
  RemoveIndexLocked(ticketId);
  Commands.erase(ticketId);
  DestroyTicket(ticket);
  return true;
}

void TPHistoricalDataBase::HandOverWaiterLocked(int waiterId, int finishedId, SPCommandTicket* finished,
                                                SPCommandTicket* successor, bool& firstHandOver,
                                                SPWakeMarks& marks) {
  SPCommandTicket* waiter = FindTicket(waiterId);
  if (!waiter) return;
  bool waited = false;
  if (waiter->Wait1 == finishedId) {
    waiter->Wait1 = finished->Wait1;
    waited = true;
  }
  if (waiter->Wait2 == finishedId) {
    waiter->Wait2 = finished->Wait1;
    waited = true;
  }
  // A waiter whose wait was moved elsewhere meanwhile is only filed anew.
  // A read whose group is gone ends its own chain; the flushes, stores and other reads (a later
  // read under the same group ID among them) that waited for one of its steps only for their
  // order go on.
  const bool passes = !finished->ReadGroupGone || SameRead(*waiter, *finished);
  if (waited) {
    // The first error of a chain stays with the waiter.
    if (passes && waiter->Result >= 0) {
      waiter->Result = finished->Result;
      waiter->ReadGroupGone = finished->ReadGroupGone;
    }
    if (waiter->Wait1 == waiter->Wait2 && waiter->Wait1 != 0) waiter->Wait2 = 0;
    if (successor && successor != waiter) {
      int* listed = nullptr;
      if (firstHandOver) {
        // The finished ticket's own entry with its successor passes to the waiter.
        const int count = std::min(successor->WaitCount, kListedWaiters);
        int* const end = successor->Waiters + count;
        int* const found = std::find(successor->Waiters, end, finishedId);
        if (found != end) listed = found;
      }
      if (listed) {
        *listed = waiterId;
      } else {
        RegisterWaiterLocked(successor, waiterId);
      }
      firstHandOver = false;
    }
  }
  FileCommandLocked(waiterId, marks);
}

void TPHistoricalDataBase::CompleteStepLocked(SPCommandTicket* ticket, int ticketId, int givenResult, int result,
                                              bool answeredGroupGone) {
  // An error that reached the ticket while its step ran stays; otherwise the step's own
  // answer decides, and 0 or more clears the result it was given. A group-gone result stays
  // one when the step passed it on unchanged.
  const bool errorArrived = ticket->Result != givenResult && ticket->Result < 0;
  if (!errorArrived) {
    ticket->ReadGroupGone =
        result < 0 && (answeredGroupGone || (result == givenResult && ticket->ReadGroupGone));
    ticket->Result = result < 0 ? result : 0;
  }
  if (result > 0) StoreFollowUpLocked(ticket, ticketId, result);
}

void TPHistoricalDataBase::StoreFollowUpLocked(SPCommandTicket* ticket, int ticketId, int followUp) {
  SPCommandTicket* next = FindTicket(followUp);
  if (!next || followUp == ticketId || ticket->Wait1 == followUp || ticket->Wait2 == followUp) return;
  if (!IsLiveWait(ticket->Wait2)) {
    ticket->Wait2 = followUp;
    RegisterWaiterLocked(next, ticketId);
    return;
  }
  if (!IsLiveWait(ticket->Wait1)) {
    ticket->Wait1 = followUp;
    RegisterWaiterLocked(next, ticketId);
    return;
  }
  // Both waits are still open (a step that ran ahead): wait for a join of the second one and
  // the follow-up instead.
  const int join = NewTicketLocked(ticket->Wait2, followUp, {}, 0, {}, false, false, {});
  ticket->Wait2 = join;
  RegisterWaiterLocked(FindTicket(join), ticketId);
}

TPHistoricalDataBase::SPRunningStep& TPHistoricalDataBase::Running(TPStepThread thread) {
  switch (thread) {
    case TPStepThread::IO:
      return RunningIO;
    case TPStepThread::Unpack:
      return RunningUnpack;
    default:
      return RunningDone;
  }
}

std::atomic<int32_t>& TPHistoricalDataBase::CurrentOf(TPStepThread thread) {
  switch (thread) {
    case TPStepThread::IO:
      return CurrentIOId;
    case TPStepThread::Unpack:
      return CurrentUnpackId;
    default:
      return CurrentId;
  }
}

int TPHistoricalDataBase::TakeStepLocked(TPStepThread thread, int ticketId, SPCommandTicket* ticket,
                                         SPCommandTicket& step) {
  step = *ticket;
  // Set again only by a step that finds its read group gone.
  step.ReadGroupGone = false;
  SPRunningStep& running = Running(thread);
  running.ThreadId = CurrentThreadId();
  running.GivenResult = ticket->Result;
  running.Objects = ObjectsOf(*ticket);
  CurrentOf(thread).store(ticketId, std::memory_order_release);
  return ticketId;
}

void TPHistoricalDataBase::EndStepLocked(TPStepThread thread) {
  CurrentOf(thread).store(0, std::memory_order_release);
  Running(thread) = SPRunningStep{};
  StepEndCount.fetch_add(1);
  if (StepEndWaiters.load() == 0) return;
  const std::lock_guard<std::mutex> hold(StepEndLock);
  StepEnded.notify_all();
}

bool TPHistoricalDataBase::ExecuteOnWakeUp() {
  TakeUnloadRequests(true);
  ResetFpu();
  bool ran = false;
  const SPWaitedState before = WaitedState();
  GuardCall("TPHistoricalDataBase::ExecuteOnWakeUp", [&] { ran = RunDoneSteps(); });
  if (WaitedState() != before) WakeWaiter();
  const unsigned processors = Processors();
  if (processors < 2 || Clamped(HDBDataBaseCount) >= static_cast<int64_t>(processors)) YieldProcessor();
  return ran;
}

bool TPHistoricalDataBase::RunDoneSteps() {
  TPLockHold hold(CommandLock);
  PruneCompletedCommands();
  bool ran = false;
  while (!Ready.empty() || !Read.empty()) {
    const bool fromRead = Ready.empty();
    auto picked = Ready.begin();
    if (fromRead) {
      picked = Read.begin();
      if (Read.size() > 1) std::advance(picked, ReadPickRandom() % Read.size());
    }
    const int id = picked->first;
    SPCommandTicket step;
    TakeStepLocked(TPStepThread::DataBase, id, picked->second, step);
    hold.Unlock();
    const int result = RunCommandStep(step.DoneFunc, step, "Exception while execute Command: %s",
                                      HDBERR_DONE_STEP_FAILED, "TPHistoricalDataBase::ExecuteOnWakeUp");
    hold.Lock();
    ran = true;
    if (SPCommandTicket* ticket = FindTicket(id)) {
      GuardCall("TPHistoricalDataBase::ExecuteOnWakeUp", [&] {
        CompleteStepLocked(ticket, id, RunningDone.GivenResult, result, step.ReadGroupGone);
        ticket->DoneCalled = true;
        Ready.erase(id);
        Read.erase(id);
        Completed.emplace(id, ticket);
      });
    }
    EndStepLocked(TPStepThread::DataBase);
    if (fromRead && IsTimerDue()) break;
    if (DumpRequested.exchange(false)) DumpCommands();
    if (HasThreadMessage(HDB_MSG_ABORT_READ) || HasThreadMessage(HDB_MSG_UNLOAD_OBJECT) ||
        HasThreadMessage(TM_SUSPEND)) {
      break;
    }
    AnswerPings();
  }
  return ran;
}

void TPHistoricalDataBase::AnswerPings() {
  TPThreadMessage ping;
  while (TakeThreadMessage(TM_PING, ping)) {
    PostThreadMessage(static_cast<uint32_t>(ping.wParam), {TM_PING_REPLY, ThreadID(), 0});
  }
}

SPCommandTicket* TPHistoricalDataBase::FirstDueLocked(CommandTicketMap& table, bool SPCommandTicket::*called,
                                                      int& ticketId) {
  // Aborted tickets leave the tables when a worker meets them.
  for (auto entry = table.begin(); entry != table.end();) {
    if (entry->second->*called) {
      entry = table.erase(entry);
      continue;
    }
    ticketId = entry->first;
    return entry->second;
  }
  return nullptr;
}

int TPHistoricalDataBase::GetNextIOCommand(SPCommandTicket& step) {
  int id = 0;
  GuardCall("TPHistoricalDataBase::GetNextIOCommand", [&] {
    TPLockHold suspend(SuspendLock);
    TPLockHold hold(CommandLock);
    SPCommandTicket* ticket = FirstDueLocked(IO, &SPCommandTicket::IOCalled, id);
    if (!ticket && !AsyncIO.empty() && AsyncCount < MaxAsyncCommands()) {
      ticket = FirstDueLocked(AsyncIO, &SPCommandTicket::IOCalled, id);
      if (ticket && ticket->IOAsync && ticket->UnpackThread && (ticket->Wait1 != 0 || ticket->Wait2 != 0)) {
        ticket->IOAsyncCalled = true;
        ++AsyncCount;
      }
    }
    if (ticket) TakeStepLocked(TPStepThread::IO, id, ticket, step);
  });
  return id;
}

void TPHistoricalDataBase::SetIOCommandComplete(int result) {
  CompleteWorkerStep(TPStepThread::IO, result, "TPHistoricalDataBase::SetIOCommandComplete");
}

int TPHistoricalDataBase::GetNextUnpackCommand(SPCommandTicket& step) {
  int id = 0;
  GuardCall("TPHistoricalDataBase::GetNextUnpackCommand", [&] {
    TPLockHold suspend(SuspendLock);
    TPLockHold hold(CommandLock);
    SPCommandTicket* ticket = FirstDueLocked(Unpack, &SPCommandTicket::DoneCalled, id);
    if (ticket) TakeStepLocked(TPStepThread::Unpack, id, ticket, step);
  });
  return id;
}

void TPHistoricalDataBase::SetUnpackCommandComplete(int result) {
  CompleteWorkerStep(TPStepThread::Unpack, result, "TPHistoricalDataBase::SetUnpackCommandComplete");
}

void TPHistoricalDataBase::CompleteWorkerStep(TPStepThread thread, int result, const char* function) {
  TPLockHold hold(CommandLock);
  GuardCall(function, [&] {
    const int id = CurrentOf(thread).load();
    SPCommandTicket* ticket = FindTicket(id);
    if (!ticket) return;
    CompleteStepLocked(ticket, id, Running(thread).GivenResult, result, false);
    if (thread == TPStepThread::IO) {
      ticket->IOCalled = true;
      IO.erase(id);
      AsyncIO.erase(id);
    } else {
      ticket->DoneCalled = true;
      Unpack.erase(id);
    }
    SPWakeMarks marks;
    FileCommandLocked(id, marks);
    WakeLocked(marks);
  });
  EndStepLocked(thread);
}

void TPHistoricalDataBase::WakeUnpackThread() {
  TPLockHold hold(CommandLock);
  if (UnpackThread) UnpackThread->WakeUp();
}

void TPHistoricalDataBase::SuspendCommands() {
  SuspendCount.fetch_add(1);
  SuspendLock.Lock();
  auto nextReport = std::chrono::steady_clock::now() + kWaitReportPeriod;
  for (;;) {
    // Each suspender may itself run inside a step: it excuses one. A step waiting in
    // AbortObjectCommands goes on only once the step it waits for has ended.
    const int running = (GetCurrentId() != 0) + (GetCurrentIOId() != 0) + (GetCurrentUnpackId() != 0) -
                        StepsWaitingInAbort.load();
    if (running <= SuspendCount.load()) return;
    SleepMilliseconds(kSuspendPollMs);
    if (std::chrono::steady_clock::now() < nextReport) continue;
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "SuspendCommands waits for %d running steps",
              running);
    nextReport += kWaitReportPeriod;
  }
}

void TPHistoricalDataBase::ResumeCommands() {
  SuspendLock.Unlock();
  SuspendCount.fetch_sub(1);
}

void TPHistoricalDataBase::DeleteAllTicketsLocked() {
  // Named entries, not bindings: clang 14 captures no structured binding.
  for (const auto& entry : Commands) {
    SPCommandTicket* const ticket = entry.second;
    GuardCall("TPHistoricalDataBase::Finalization", [ticket] { DestroyTicket(ticket); });
  }
  Commands.clear();
  Completed.clear();
  Ready.clear();
  Read.clear();
  IO.clear();
  AsyncIO.clear();
  Unpack.clear();
  ObjectTicketIndex.clear();
  TicketObjectIndex.clear();
  InfiniteWaitCount = 0;
  AsyncCount = 0;
}

void TPHistoricalDataBase::DropQueuedTicketsLocked() {
  int32_t asyncRunning = 0;
  for (auto entry = Commands.begin(); entry != Commands.end();) {
    const auto [id, ticket] = *entry;
    if (IsStepRunning(id)) {
      ClearWaitsLocked(ticket);
      ticket->WaitCount = 0;
      asyncRunning += ticket->IOAsyncCalled;
      ++entry;
      continue;
    }
    for (CommandTicketMap* table : {&Completed, &Ready, &Read, &IO, &AsyncIO, &Unpack}) table->erase(id);
    RemoveIndexLocked(id);
    DestroyTicket(ticket);
    entry = Commands.erase(entry);
  }
  // A kept ticket stays filed under its objects: an object that goes waits for its step, and
  // its later steps (a decoding behind a running load) are aborted with it.
  InfiniteWaitCount = 0;
  // A running step that ran ahead gives its count back when its ticket goes.
  AsyncCount = asyncRunning;
}

}  // namespace HDB
