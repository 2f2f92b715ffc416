#pragma once
// TPSavePass: the save passes a file object opens around saves other than its flush's (the
// timer's saves of changed stores, the release of idle objects). Begin opens a pass in the
// object's release list: the saves' writes in place that name frames wait there. QueueEnd ends
// the passes begun behind the saves' last ticket, whose IO step writes what they kept behind one
// data sync of each file that received appended frames.
//
// Ownership: a member of the file object, which owns the release list and the count of its open
// passes; the end's ticket is filed under the file object, whose end aborts it.
// Threads: Begin and QueueEnd on the database thread, EndStep (the IO step) on the IO thread.
#include <atomic>
#include <cstdint>

#include "HDB/Engine/THDBCommand.h"

namespace HDB {

class TPHistoricalDataBase;
class TPFrameReleaseList;

class TPSavePass {
 public:
  // `opened` counts the passes the file object opened in `list`; `owner` files the tickets.
  TPSavePass(TPHistoricalDataBase* database, TPFrameReleaseList& list, std::atomic<int>& opened,
             const void* owner);
  TPSavePass(const TPSavePass&) = delete;
  TPSavePass& operator=(const TPSavePass&) = delete;

  void Begin();
  // Queues the end of each pass begun since the last call behind `waitTicket`: the ticket to
  // wait for, or waitTicket when none was begun. A pass whose ticket cannot be made ends at
  // once; what it kept then goes out with the next pass's end or write that names frames.
  int QueueEnd(int waitTicket);
  // Ends one pass: a failed sync or write of what it kept (fatal), else `result`.
  int EndStep(int result, SPCommandTicket* ticket, int64_t argument);

 private:
  TPHistoricalDataBase* const database_;
  TPFrameReleaseList& list_;
  std::atomic<int>& opened_;
  const void* const owner_;
  int begun_ = 0;  // passes begun and not yet queued to end; database thread
};

}  // namespace HDB
