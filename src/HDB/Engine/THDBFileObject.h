#pragma once
// The file object of an open database as the engine core reaches it: the part file of a
// single-file database (and, with multi-part databases, their directory file). The database
// owns it and deletes it through this base; the file object's own class lives in a higher
// layer and offers the rest. Database thread.
#include <cstdint>

namespace Client {
class TPValue;
}

namespace HDB {

class TPFileObject {
 public:
  TPFileObject(const TPFileObject&) = delete;
  TPFileObject& operator=(const TPFileObject&) = delete;
  virtual ~TPFileObject() = default;

  // Gives idle containers and frames back to the memory budget and queues the saves of what
  // changed, without waiting (the database's garbage collection).
  virtual void ReleaseIdleObjects() = 0;
  // A multi-part database's directory file: destroys idle part objects and releases the
  // memory of the others (the database's garbage collection). Nothing for a single part.
  virtual void UnloadIdleParts() {}
  // Opens a save pass in each part file that takes writes: the writes in place that name frames
  // of the saves queued next wait there. EndSavePasses queues the ends of those passes behind
  // `waitTicket` (each writes them behind one data sync of the files with appended frames): the
  // ticket to wait for, or waitTicket.
  virtual void BeginSavePasses() {}
  virtual int EndSavePasses(int waitTicket) { return waitTicket; }
  // A multi-part database's directory file: hands a derived value to the data part of its
  // time (its means), and a value to the long-time mean part of its time (a value without
  // one counts as missed); the caller keeps its reference.
  virtual void AddToPartMeanValues(Client::TPValue* /*value*/) {}
  virtual void AddToLongMeanValues(Client::TPValue* /*value*/) {}
  // Whether values handed to the long-time means are kept.
  virtual bool KeepsLongMeanValues() const { return false; }

 protected:
  TPFileObject() = default;
};

}  // namespace HDB
