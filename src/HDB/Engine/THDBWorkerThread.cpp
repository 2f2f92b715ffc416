/*
 * Reports a worker's start and end to its owner: each change of the running flag is stored first
 * and signalled after, so that the woken owner reads the new state.
 */
#include "HDB/Engine/THDBWorkerThread.h"

#include "Common/Runtime/ProgramVersion.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/ThreadPriority.h"

namespace HDB {

void TPDataBaseWorkerThread::Initialization() {
  if (!IsDevelopmentBuild(true)) SetInterval(HDBWorkerTimerInterval.load(std::memory_order_relaxed));
  PlatformSetThreadPriority(static_cast<pid_t>(ThreadID()),
                            Priority(owner_->LowPriorityIO.load(std::memory_order_relaxed)));
  running_.store(true, std::memory_order_release);
  owner_->SetWakeEvent();
}

void TPDataBaseWorkerThread::Finalization() {
  running_.store(false, std::memory_order_release);
  owner_->SetWakeEvent();
}

void TPDataBaseWorkerThread::HandleThreadMessage(TPThreadMessage& message, bool& handled) {
  // Messages other than the quit stay unhandled for the caller.
  if (message.message != TM_QUIT) return;
  handled = true;
  SetStopFlag();
}

}  // namespace HDB
