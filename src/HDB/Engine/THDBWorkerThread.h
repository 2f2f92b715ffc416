#pragma once
// What the two worker threads of a database share: the owner, the running flag that the owner
// awaits after starting and after stopping a worker (each change sets the owner's wake event,
// which ends the owner's wait), the end of the loop at the first quit message, a timer that
// wakes the worker every HDBWorkerTimerInterval ms (not in development builds) and the worker's
// priority. The hooks run on the worker thread.
#include <atomic>

#include "Common/Runtime/TPTimerMsgThread.h"

namespace HDB {

class TPHistoricalDataBase;

class TPDataBaseWorkerThread : public TPTimerMsgThread {
 public:
  // Set from the end of Initialization to the end of Finalization.
  bool Running() const { return running_.load(std::memory_order_acquire); }

 protected:
  explicit TPDataBaseWorkerThread(TPHistoricalDataBase* owner) : owner_(owner) {}

  // The thread priority, by the owner's low-priority setting.
  virtual int Priority(bool lowPriority) const = 0;

  void Initialization() override;
  void Finalization() override;
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override;
  void TimerEvent() override { WakeUp(); }

  TPHistoricalDataBase* const owner_;

 private:
  std::atomic<bool> running_{false};
};

}  // namespace HDB
