#pragma once
// The results of the WAVE export's range calculations: a table from calculation ID to the
// delivered value (null while outstanding), filled by `CommandComplete` on a database thread
// and read by the export on the GUI thread. One lock guards the table; the export holds it
// from its first request until both IDs are entered, so a result delivered at once finds
// its entry. The lock is recursive for its owner.
#include <cstdint>
#include <map>

#include "Common/Runtime/TPCriticalSection.h"

namespace Client {
class TPValue;
}

namespace Morvane {

class TPWaveResults {
 public:
  enum class TPState { Pending, Delivered, Gone };

  TPWaveResults();
  ~TPWaveResults();
  TPWaveResults(const TPWaveResults&) = delete;
  TPWaveResults& operator=(const TPWaveResults&) = delete;

  // The database's completion callback: bytes holding one value record store it in the entry;
  // no bytes, or bytes without a record, erase the entry (the calculation failed). An ID not
  // in the table is dropped. The result code is not looked at. Database threads.
  void CommandComplete(int64_t calculationId, int64_t resultCode, const void* bytes, int32_t count);

  // Everything below: the export's thread.
  TPCriticalSection& Lock() { return lock_; }
  // Enters the ID without value (a value an earlier entry held is released).
  void Enter(int64_t calculationId);
  TPState State(int64_t calculationId);
  // Erases the entry; its value, if any, goes to the caller (null otherwise).
  Client::TPValue* Take(int64_t calculationId);
  size_t Count();
  // Erases every entry, releasing their values.
  void Clear();

 private:
  TPCriticalSection lock_;
  std::map<int64_t, Client::TPValue*> table_;  // guarded by lock_
};

}  // namespace Morvane
