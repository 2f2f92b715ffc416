#pragma once
// The IO worker of a database: runs the IO steps of its tickets one at a time, always on this
// thread, and hands each ticket on to the unpack worker or the database thread. The database
// builds it in its Initialization, starts it and waits until Running; it stops it with Stop,
// waits until Running is false and deletes it.
#include "HDB/THDBWorkerThread.h"

namespace HDB {

class TPDataBaseIOThread : public TPDataBaseWorkerThread {
 public:
  explicit TPDataBaseIOThread(TPHistoricalDataBase* owner) : TPDataBaseWorkerThread(owner) {}
  ~TPDataBaseIOThread() override { EndAndWait(); }

 protected:
  // Above normal, below normal for a low-priority database.
  int Priority(bool lowPriority) const override;
  // One IO step per call; true when one ran.
  bool ExecuteOnWakeUp() override;
};

}  // namespace HDB
