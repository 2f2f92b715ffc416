/*
 * Runs at most one queued done step per call, hands its result to the owner and wakes the owner to
 * go on with the ticket.
 */
#include "HDB/Engine/THDBUnpackThread.h"

#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/OsThread.h"
#include "Platform/ThreadPriority.h"

namespace HDB {

namespace {

constexpr unsigned kSingleProcessor = 1;

}  // namespace

bool TPDataBaseUnpackThread::ShouldYield(unsigned processors, int64_t dataBases) {
  // The division drops the remainder: with 4 processors, 8 databases yield (4 >= 4) and 7 do not
  // (3 >= 4 fails).
  return processors <= kSingleProcessor || dataBases / 2 >= static_cast<int64_t>(processors);
}

int TPDataBaseUnpackThread::Priority(bool lowPriority) const {
  return lowPriority ? THREAD_PRIORITY_IDLE : THREAD_PRIORITY_LOWEST;
}

bool TPDataBaseUnpackThread::ExecuteOnWakeUp() {
  SPCommandTicket step;
  const bool ran = owner_->GetNextUnpackCommand(step) != 0;
  if (ran) {
    const int result = RunCommandStep(step.DoneFunc, step, "Exception while execute Unpack Command: %s",
                                      HDBERR_UNPACK_STEP_FAILED, nullptr);
    // Set before the wake-up, so that the woken owner finds the result.
    owner_->SetUnpackCommandComplete(result);
    owner_->WakeUp();
  }
  if (ShouldYield(Processors(), Clamped(HDBDataBaseCount))) YieldProcessor();
  return ran;
}

}  // namespace HDB
