#pragma once
// The side of a part file that the stores of the part call: its streams, its header frame,
// its format version and time range. The part file (TPDataFile) implements it; the stores keep
// a pointer to it and never own it. Database thread only.
#include <cstdint>

namespace Common {
class TPFileStream;
}

namespace HDB {

class TPHeaderFrame;

class TPPartServices {
 public:
  TPPartServices(const TPPartServices&) = delete;
  TPPartServices& operator=(const TPPartServices&) = delete;

  // The part's three stream slots (one stream in all three for a one-file part; the value or
  // mean slot null for a read-only part whose file is missing).
  virtual Common::TPFileStream* GetIndexStream() = 0;
  virtual Common::TPFileStream* GetValueStream() = 0;
  virtual Common::TPFileStream* GetMeanStream() = 0;
  // The header frame in the index stream.
  virtual TPHeaderFrame* GetHeader() = 0;
  // The part's format version (20 to 23).
  virtual int32_t GetFormatVersion() = 0;
  // Raises the format version: every file of the part gets its signature rewritten; false when
  // a signature could not be written (a fatal file error of the database).
  virtual bool RaiseFileVersion(int32_t version) = 0;
  // The part's time range, both ends inclusive, in ns since 1979-12-30.
  virtual int64_t GetBegin() = 0;
  virtual int64_t GetEnd() = 0;

 protected:
  TPPartServices() = default;
  ~TPPartServices() = default;
};

}  // namespace HDB
