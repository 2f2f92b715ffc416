/*
 * Takes one queued IO step per call, runs it and wakes the thread that continues the ticket.
 */
#include "HDB/THDBIOThread.h"

#include "HDB/THDBDataBase.h"
#include "Platform/ThreadPriority.h"

namespace HDB {

int TPDataBaseIOThread::Priority(bool lowPriority) const {
  return lowPriority ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_ABOVE_NORMAL;
}

bool TPDataBaseIOThread::ExecuteOnWakeUp() {
  SPCommandTicket step;
  if (owner_->GetNextIOCommand(step) == 0) return false;
  const int result = RunCommandStep(step.IOFunc, step, "Exception while execute IO Command: %s",
                                    HDBERR_IO_STEP_FAILED, nullptr);
  // Recorded before either wake-up, so that the woken thread finds the step's result.
  owner_->SetIOCommandComplete(result);
  if (step.UnpackThread) {
    owner_->WakeUnpackThread();
  } else {
    owner_->WakeUp();
  }
  // Also true when the step failed.
  return true;
}

}  // namespace HDB
