#pragma once
// The file object of an open database as the engine core reaches it: the part file of a
// single-file database (and, with multi-part databases, their directory file). The database
// owns it and deletes it through this base; the file object's own class lives in a higher
// layer and offers the rest. Database thread.
#include <cstdint>

namespace HDB {

class TPFileObject {
 public:
  TPFileObject(const TPFileObject&) = delete;
  TPFileObject& operator=(const TPFileObject&) = delete;
  virtual ~TPFileObject() = default;

  // Gives idle containers and frames back to the memory budget and queues the saves of what
  // changed, without waiting (the database's garbage collection).
  virtual void ReleaseIdleObjects() = 0;

 protected:
  TPFileObject() = default;
};

}  // namespace HDB
