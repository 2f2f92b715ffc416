// Ending tickets before their steps have run, pointing a wait elsewhere, and the stall check
// that releases waits on vanished tickets and circles of tickets waiting for each other.
#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/Debugger.h"
#include "Platform/OsThread.h"

namespace HDB {

namespace {

// How often AbortObjectCommands says that it still waits for a running step.
constexpr std::chrono::seconds kWaitReportPeriod{5};

}  // namespace

// Closes a ticket without running what is left of it: both flags say called, the ID leaves the
// queues, and the ticket goes to Completed. CommandLock must be held. The ticket's waits and
// Result stay as they are, so AbortObjectTicketsLocked settles both beforehand.
void TPHistoricalDataBase::FinishUnrunLocked(int ticketId, SPCommandTicket* ticket) {
  ticket->IOCalled = true;
  ticket->DoneCalled = true;
  Ready.erase(ticketId);
  Read.erase(ticketId);
  IO.erase(ticketId);
  AsyncIO.erase(ticketId);
  Unpack.erase(ticketId);
  Completed.emplace(ticketId, ticket);
}

void TPHistoricalDataBase::AbortCommand(int ticketId) {
  GuardCall("TPHistoricalDataBase::AbortCommand", [&] {
    TPLockHold hold(CommandLock);
    SPCommandTicket* ticket = ticketId != 0 ? FindTicket(ticketId) : nullptr;
    if (ticket) FinishUnrunLocked(ticketId, ticket);
  });
}

// Ends all of the tickets or none: the first loop merely checks, and one started ticket returns
// false before anything is changed. Both loops share one hold of CommandLock, so no ticket can be
// removed in between.
bool TPHistoricalDataBase::AbortCommandsNotStarted(const int* ticketIds, size_t count) {
  return GuardCall("TPHistoricalDataBase::AbortCommandsNotStarted", false, [&] {
    TPLockHold hold(CommandLock);
    for (size_t i = 0; i < count; ++i) {
      const SPCommandTicket* ticket = ticketIds[i] != 0 ? FindTicket(ticketIds[i]) : nullptr;
      // An unknown ticket counts as started, which also gives the second loop a non-null pointer.
      // A called flag counts just where that step has a function: without an IOFunc, a set
      // IOCalled does not prevent the abort.
      const bool started = !ticket || IsStepRunning(ticketIds[i]) || (ticket->IOFunc && ticket->IOCalled) ||
                           (ticket->DoneFunc && ticket->DoneCalled);
      if (started) return false;
    }
    for (size_t i = 0; i < count; ++i) FinishUnrunLocked(ticketIds[i], FindTicket(ticketIds[i]));
    return true;
  });
}

// Returns once no other thread runs a step on the object, or at once where waiting is impossible.
// The tickets are aborted again in each round, since new ones may arrive while CommandLock is
// free.
void TPHistoricalDataBase::AbortObjectCommands(const void* object) {
  if (!object) return;
  const uint32_t self = CurrentThreadId();
  auto nextReport = std::chrono::steady_clock::now() + kWaitReportPeriod;
  for (;;) {
    uint64_t stepsEnded = 0;
    const bool reentered = !CommandLock.Lock();
    GuardCall("TPHistoricalDataBase::AbortObjectCommands", [&] { AbortObjectTicketsLocked(object); });
    const bool busy = ObjectStepRunsElsewhere(object, self);
    // A caller inside the lock or inside a cache pass would wait for a thread that may be
    // waiting for it.
    const bool mayWait = busy && !reentered && !InCachePass();
    // A step of the calling thread that waits here is excused by a suspension: the step it
    // waits for may be the suspender.
    const bool stepWaits = mayWait && RunsStepLocked(self);
    // The end count is read and the waiter registered before CommandLock is released. A step that
    // ends between Unlock and the wait has then changed StepEndCount already, so the wait returns
    // at once instead of missing it.
    if (mayWait) {
      stepsEnded = StepEndCount.load();
      StepEndWaiters.fetch_add(1);
      if (stepWaits) StepsWaitingInAbort.fetch_add(1);
    }
    CommandLock.Unlock();
    if (!busy) return;
    if (!mayWait) {
      LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
                "AbortObjectCommands cannot wait for the running step of object %s",
                FormatObjectAddress(object).c_str());
      return;
    }
    {
      std::unique_lock<std::mutex> hold(StepEndLock);
      // Wakes for the end of any step, not just one on this object, so the loop checks again from
      // the top. A step that runs for 12 s is reported after about 5 s and 10 s.
      StepEnded.wait_until(hold, nextReport, [&] { return StepEndCount.load() != stepsEnded; });
    }
    if (stepWaits) StepsWaitingInAbort.fetch_sub(1);
    StepEndWaiters.fetch_sub(1);
    if (std::chrono::steady_clock::now() < nextReport) continue;
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
              "AbortObjectCommands waits for the running step of object %s", FormatObjectAddress(object).c_str());
    nextReport += kWaitReportPeriod;
  }
}

void TPHistoricalDataBase::AbortObjectTicketsLocked(const void* object) {
  const auto [begin, end] = ObjectTicketIndex.equal_range(object);
  if (begin == end) return;
  bool aborted = false;
  for (auto position = begin; position != end; ++position) {
    const int id = position->second;
    SPCommandTicket* ticket = FindTicket(id);
    if (ticket && (!ticket->IOCalled || !ticket->DoneCalled)) {
      DumpCommandLine("ObjectDelete", id, ticket);
      // A step of a read that goes unrun leaves its read incomplete: its end must not say 0.
      if (ticket->ReadSerial != 0 && !ticket->DoneCalled && ticket->Result >= 0) ticket->Result = kReadStepsDropped;
      ClearWaitsLocked(ticket);
      FinishUnrunLocked(id, ticket);
      aborted = true;
    }
    // TicketObjectIndex holds iterators into ObjectTicketIndex, so the partner must go before the
    // range is erased below, or it would dangle. Searching by position spares the ticket's entries
    // for other objects.
    const auto [first, last] = TicketObjectIndex.equal_range(id);
    const auto partner = std::find_if(first, last, [&](const auto& entry) { return entry.second == position; });
    if (partner != last) TicketObjectIndex.erase(partner);
  }
  ObjectTicketIndex.erase(begin, end);
  if (aborted) WakeUp();
}

// Pairs the ID of a running step with its record. An ID of 0 means that no such step runs, and the
// record is then to be ignored.
std::array<std::pair<const std::atomic<int32_t>*, const TPHistoricalDataBase::SPRunningStep*>, 3>
TPHistoricalDataBase::RunningSteps() const {
  return {{{&CurrentId, &RunningDone}, {&CurrentIOId, &RunningIO}, {&CurrentUnpackId, &RunningUnpack}}};
}

// Steps of the thread `self` are passed over: a step that aborts the commands of its own object
// would otherwise wait for its own end.
bool TPHistoricalDataBase::ObjectStepRunsElsewhere(const void* object, uint32_t self) const {
  for (const auto& [current, running] : RunningSteps()) {
    if (current->load() == 0 || running->ThreadId == self) continue;
    if (std::find(running->Objects.begin(), running->Objects.end(), object) != running->Objects.end()) return true;
  }
  return false;
}

bool TPHistoricalDataBase::RunsStepLocked(uint32_t thread) const {
  for (const auto& [current, running] : RunningSteps()) {
    if (current->load() != 0 && running->ThreadId == thread) return true;
  }
  return false;
}

// Moves a wait to newWait, or clears the waits if newWait is unknown. With Wait1 7 and Wait2 9, a
// newWait of 12 gives 12 and 9; Wait2 is replaced only where Wait1 is 0. A change that would close
// a circle keeps the old wait.
void TPHistoricalDataBase::ChangeCommandWaitTicket(int ticketId, int newWait) {
  bool found = false;
  GuardCall("TPHistoricalDataBase::ChangeCommandWaitTicket", [&] {
    TPLockHold hold(CommandLock);
    SPCommandTicket* ticket = FindTicket(ticketId);
    if (!ticket) return;
    found = true;
    SPCommandTicket* waited = FindTicket(newWait);
    if (!waited) {
      ClearWaitsLocked(ticket);
      return;
    }
    if (ticket->Wait1 == 0 && ticket->Wait2 == 0) return;
    // A ticket that waited for itself would never run.
    if (newWait == ticketId || CommandWaitsOn(newWait, ticketId)) return;
    if (ticket->Wait1 != 0) {
      SetWait1Locked(ticket, newWait);
    } else {
      ticket->Wait2 = newWait;
    }
    RegisterWaiterLocked(waited, ticketId);
  });
  if (found) CheckCommandReady(ticketId);
}

bool TPHistoricalDataBase::IsOlderTicket(int waitId, const SPCommandTicket* holder) const {
  const SPCommandTicket* waited = waitId != 0 ? FindTicket(waitId) : nullptr;
  return waited && waited->Sequence < holder->Sequence;
}

// Searches depth first, Wait2 before Wait1, for a path of waits from `start` to `target`. Say 5
// waits for 3 (Wait1) and 4 (Wait2), 4 for 2, and 3 for 1, created in ID order: the search for 1
// goes 5, 4, 2, takes 5 back from `pending` and finds 1 at 3.
bool TPHistoricalDataBase::CommandWaitsOn(int start, int target) {
  std::unordered_set<int> visited;
  // Tickets whose first wait is still to be followed.
  std::vector<const SPCommandTicket*> pending;
  // Follows a wait only to an older ticket not seen yet (by creation: IDs wrap).
  auto follows = [&](int wait, const SPCommandTicket* holder) {
    return IsOlderTicket(wait, holder) && visited.count(wait) == 0;
  };
  int current = start;
  for (;;) {
    if (const SPCommandTicket* ticket = FindTicket(current)) {
      // The target is compared before any age test, so the last wait of a path may lead to a
      // younger ticket. The steps before it lead to ever older tickets, which bounds the search.
      if (ticket->Wait1 == target || ticket->Wait2 == target) return true;
      visited.insert(current);
      if (follows(ticket->Wait2, ticket)) {
        if (IsOlderTicket(ticket->Wait1, ticket)) pending.push_back(ticket);
        current = ticket->Wait2;
        continue;
      }
      if (follows(ticket->Wait1, ticket)) {
        current = ticket->Wait1;
        continue;
      }
    }
    for (;;) {
      if (pending.empty()) return false;
      const SPCommandTicket* held = pending.back();
      pending.pop_back();
      if (follows(held->Wait1, held)) {
        current = held->Wait1;
        break;
      }
    }
  }
}

// Acts when tickets remain that nothing will move: no step runs, none can be started and no
// infinite wait is counted. Circles are looked for only if releasing unknown waits freed nothing.
void TPHistoricalDataBase::CheckSelfWaitCommands() {
  GuardCall("TPHistoricalDataBase::CheckSelfWaitCommands", [&] {
    TPLockHold hold(CommandLock);
    if (GetCurrentId() != 0 || GetCurrentIOId() != 0 || GetCurrentUnpackId() != 0 || Commands.empty()) return;
    PruneCompletedCommands();
    // IO steps may still start ahead.
    if (!AsyncIO.empty() && AsyncCount != MaxAsyncCommands()) return;
    const bool stalled = !Commands.empty() && IO.empty() && Unpack.empty() && Ready.empty() && Read.empty() &&
                         InfiniteWaitCount == 0;
    if (!stalled) return;
    LogPrintf(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, "CheckCommands: %d Commands, %d AsyncCount",
              static_cast<int>(Commands.size()), AsyncCount);
    ++CheckCount;
    SPWakeMarks marks;
    const bool released = ReleaseUnknownWaitsLocked(marks) || ReleaseSelfWaitLocked(marks);
    if (released) StopInDebugger();
    marks.DataBase = true;
    WakeLocked(marks);
  });
}

// `wait` refers to a field of the ticket: its address tells which of the two it is, and its value
// has to be logged before it is cleared.
void TPHistoricalDataBase::ReleaseWaitLocked(int ticketId, SPCommandTicket* ticket, int32_t& wait,
                                             const char* format, SPWakeMarks& marks) {
  ++ReleaseCount;
  LogPrintf(LOG_CRITICAL, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG, format, static_cast<unsigned>(wait),
            static_cast<unsigned>(ticketId));
  if (Platform::DebuggerAttached()) DumpCommands();
  if (&wait == &ticket->Wait1) {
    SetWait1Locked(ticket, 0);
  } else {
    wait = 0;
  }
  FileCommandLocked(ticketId, marks);
}

bool TPHistoricalDataBase::ReleaseUnknownWaitsLocked(SPWakeMarks& marks) {
  static constexpr char kFormat[] = "Release unknown waiting Command %x from %x";
  bool released = false;
  for (auto entry = Commands.rbegin(); entry != Commands.rend(); ++entry) {
    const auto [id, ticket] = *entry;
    for (int32_t* wait : {&ticket->Wait1, &ticket->Wait2}) {
      if (*wait == 0 || *wait == HDB_INFINITE_WAIT || FindTicket(*wait)) continue;
      ReleaseWaitLocked(id, ticket, *wait, kFormat, marks);
      released = true;
    }
    if (ticket->Wait1 == 0 && ticket->Wait2 == 0 && FileCommandLocked(id, marks)) {
      ++ReleaseCount;
      released = true;
    }
  }
  return released;
}

// A circle has at least one wait on a younger ticket or on the ticket itself, and that wait is
// cut. Say 1 waits for 3, 3 for 2 and 2 for 1: 3 and 2 wait for older tickets and are passed over,
// then 1 loses its wait. Another circle is left for a later check.
bool TPHistoricalDataBase::ReleaseSelfWaitLocked(SPWakeMarks& marks) {
  static constexpr char kFormat[] = "Release self waiting Command %x from %x";
  // Youngest first, by creation (IDs wrap).
  std::vector<std::pair<int, SPCommandTicket*>> youngestFirst(Commands.begin(), Commands.end());
  std::sort(youngestFirst.begin(), youngestFirst.end(),
            [](const auto& a, const auto& b) { return a.second->Sequence > b.second->Sequence; });
  for (const auto& [id, ticket] : youngestFirst) {
    if (ticket->WaitCount <= 0) continue;
    bool released = false;
    for (int32_t* wait : {&ticket->Wait1, &ticket->Wait2}) {
      // A wait on a younger ticket that waits for this one.
      if (*wait == 0 || IsOlderTicket(*wait, ticket) || !CommandWaitsOn(*wait, id)) continue;
      ReleaseWaitLocked(id, ticket, *wait, kFormat, marks);
      released = true;
    }
    if (released) return true;
  }
  return false;
}

}  // namespace HDB
