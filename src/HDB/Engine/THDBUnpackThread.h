#pragma once
// The unpack worker of a database: runs the done steps of the tickets flagged for it (the
// decoding of what the IO worker read) one at a time at low priority and hands each ticket
// back to the database thread. Built, started, stopped and deleted by its database like the
// IO worker.
#include <cstdint>

#include "HDB/Engine/THDBWorkerThread.h"

namespace HDB {

class TPDataBaseUnpackThread : public TPDataBaseWorkerThread {
 public:
  explicit TPDataBaseUnpackThread(TPHistoricalDataBase* owner) : TPDataBaseWorkerThread(owner) {}
  ~TPDataBaseUnpackThread() override { EndAndWait(); }

  // Whether the worker gives up its time slice after each call: on one processor, or when
  // there are at least twice as many databases as processors.
  static bool ShouldYield(unsigned processors, int64_t dataBases);

 protected:
  // Lowest, idle for a low-priority database.
  int Priority(bool lowPriority) const override;
  // One done step per call; true when one ran.
  bool ExecuteOnWakeUp() override;
};

}  // namespace HDB
