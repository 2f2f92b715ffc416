// The ticket dump: the tables of a database written to the log, one line per ticket.
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

namespace {

constexpr uint32_t kDumpFlags = LOG_FLAG_NOVIEW | LOG_FLAG_DEBUG;
// Above this many tickets only the first and the last kDumpEnds are written.
constexpr size_t kDumpAll = 1000;
// Half of kDumpAll, so the two ends cannot overlap once the table is larger than that.
constexpr size_t kDumpEnds = 500;

// The %x conversions need an unsigned argument. A closed gate's wait prints as 7fffffff and ticket
// 26 as 0000001a.
unsigned Hex(int32_t value) { return static_cast<unsigned>(value); }

}  // namespace

// Reads the ticket's fields, so the caller must hold CommandLock. The steps' objects are not
// touched, only their addresses are printed.
void TPHistoricalDataBase::DumpCommandLine(const char* prefix, int ticketId, const SPCommandTicket* ticket) {
  if (!ticket) return;
  const std::string abort = GetCommandFunctionName(ticket->AbortFunc);
  const std::string done = GetCommandFunctionName(ticket->DoneFunc);
  const std::string io = GetCommandFunctionName(ticket->IOFunc);
  LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, kDumpFlags,
            "%s CmdId:%8.8x, Wait1:%8.8x,Wait2:%8.8x, WaitCount:%4.4d, IOCalled:%1.1d,IOAsync:%1.1d,"
            "IOAsyncCalled:%1.1d, DoneCalled:%1.1d,UnpackThread:%1.1d, AbortCalled:%1.1d, "
            "IOFunc:%s,DoneFunc:%s,AbortFunc:%s",
            prefix, Hex(ticketId), Hex(ticket->Wait1), Hex(ticket->Wait2), ticket->WaitCount, ticket->IOCalled,
            ticket->IOAsync, ticket->IOAsyncCalled, ticket->DoneCalled, ticket->UnpackThread, ticket->AbortCalled,
            io.c_str(), done.c_str(), abort.c_str());
}

void TPHistoricalDataBase::DumpCommands() {
  GuardCall("TPHistoricalDataBase::DumpCommands", [this] {
    // Held for the whole dump, so the counts and the ticket lines show one state and no ticket is
    // deleted during the walk. RunDoneSteps calls this with the lock already held, so the lock
    // must allow the same thread to enter again.
    TPLockHold hold(CommandLock);
    LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, kDumpFlags,
              "OpenId: %8.8x, FlushId: %8.8x, CurrentId: %8.8x, CurrentIOId: %8.8x, CurrentUnpackId: %8.8x, "
              "Commands: %4.4d, Completed: %4.4d, Ready: %4.4d, Read: %4.4d, IO: %4.4d, AsyncIO: %4.4d, "
              "Unpack: %4.4d",
              Hex(OpenTicketId.load()), Hex(FlushTicketId.load()), Hex(GetCurrentId()), Hex(GetCurrentIOId()),
              Hex(GetCurrentUnpackId()), static_cast<int>(Commands.size()), static_cast<int>(Completed.size()),
              static_cast<int>(Ready.size()), static_cast<int>(Read.size()), static_cast<int>(IO.size()),
              static_cast<int>(AsyncIO.size()), static_cast<int>(Unpack.size()));
    const bool all = Commands.size() <= kDumpAll;
    size_t index = 0;
    for (const auto& [id, ticket] : Commands) {
      // With 1200 tickets, positions 0 to 499 and 700 to 1199 are written and 200 are skipped.
      // Testing `all` first matters: with 300 tickets the unsigned subtraction of 500 would wrap
      // around.
      const bool written = all || index < kDumpEnds || index >= Commands.size() - kDumpEnds;
      if (written) DumpCommandLine("Dump", id, ticket);
      // Counts skipped tickets too, otherwise the position would stop at 500 and the last ones
      // would never be reached.
      ++index;
    }
  });
}

}  // namespace HDB
