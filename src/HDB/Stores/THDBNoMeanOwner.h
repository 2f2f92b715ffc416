#pragma once
// The side of a part that its no-mean store calls besides the header and the stream: the part's
// format version, its raise, and the part's name for log lines. The data part file and the
// long-time mean file implement it; the store keeps a pointer and never owns it. Database
// thread only.
#include <cstdint>
#include <string>

namespace HDB {

class TPNoMeanOwner {
 public:
  TPNoMeanOwner(const TPNoMeanOwner&) = delete;
  TPNoMeanOwner& operator=(const TPNoMeanOwner&) = delete;

  // The part's format version (20 to 23).
  virtual int32_t GetFormatVersion() = 0;
  // Raises the format version, rewriting the signature of every file of the part; false when a
  // signature could not be written (a fatal file error of the database).
  virtual bool RaiseFileVersion(int32_t version) = 0;
  // The part's file name without folder, as log lines name it.
  virtual std::string GetPartName() = 0;

 protected:
  TPNoMeanOwner() = default;
  ~TPNoMeanOwner() = default;
};

}  // namespace HDB
