/*
 * Runs the IO worker in passes: one ticket step, then one piece of backup work. A pass asks to be
 * repeated when either part has more to do. A step's result is stored before the next thread is
 * woken, so that thread finds the step complete.
 */
#include "HDB/Engine/THDBIOThread.h"

#include "Common/Streams/TPMemoryStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Platform/ThreadPriority.h"

namespace HDB {

TPDataBaseIOThread::TPDataBaseIOThread(TPHistoricalDataBase* owner)
    : TPDataBaseWorkerThread(owner), lock_("DataBaseIOThread") {}

TPDataBaseIOThread::~TPDataBaseIOThread() {
  // The thread must have ended before DropCopy, which works on members that otherwise belong to
  // the IO thread.
  EndAndWait();
  // A thread that never ran leaves what a caller of DoBackup opened.
  DropCopy();
}

int TPDataBaseIOThread::Priority(bool lowPriority) const {
  return lowPriority ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_ABOVE_NORMAL;
}

bool TPDataBaseIOThread::ExecuteOnWakeUp() {
  const bool ran = RunIOStep();
  if (!currentFile_.empty() || BackupQueued()) {
    const bool more = DoBackup();
    return ran || more;
  }
  // No current file and an empty queue, but a buffer still allocated, mark the end of a run.
  if (copyBuffer_) EndBackupRun();
  return ran;
}

bool TPDataBaseIOThread::RunIOStep() {
  SPCommandTicket step;
  if (owner_->GetNextIOCommand(step) == 0) return false;
  const int result = RunCommandStep(step.IOFunc, step, "Exception while execute IO Command: %s",
                                    HDBERR_IO_STEP_FAILED, nullptr);
  owner_->SetIOCommandComplete(result);
  if (step.UnpackThread) {
    owner_->WakeUnpackThread();
  } else {
    owner_->WakeUp();
  }
  return true;
}

void TPDataBaseIOThread::HandleThreadMessage(TPThreadMessage& message, bool& handled) {
  if (message.message != TM_QUIT) return;
  handled = true;
  // A file still waiting for its next opening attempt is dropped.
  if (!CopyOpen()) SetStopFlag();
}

}  // namespace HDB
