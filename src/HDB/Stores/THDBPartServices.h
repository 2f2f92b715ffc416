#pragma once
// The side of a part file that the stores of the part call: its streams, its header frame,
// its format version and time range, its value index and container count, the feeding of its
// means and the search for earlier values in its containers. The part file (TPDataFile)
// implements it; the stores keep a pointer to it and never own it. Database thread only.
#include <cstdint>

#include "Common/Values/TPValue.h"

namespace Common {
class TPFileStream;
}  // namespace Common

namespace HDB {

class TPHeaderFrame;
class TPValueFrameManager;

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

  // The part's value index, which keeps its value containers and frame directories.
  virtual TPValueFrameManager* GetValueIndex() = 0;
  // Counts value containers made (+1) and deleted (-1) in the part's container count.
  virtual void AddValueContainerCount(int32_t delta) = 0;
  // Hands a value that a container took to the part's mean classes and long-time means; the
  // caller keeps its reference.
  virtual void AddToMeanValues(Client::TPValue* value) = 0;
  // A container counted its stored values (a part recounting them at its open): `samples`
  // values from `first` to `last`.
  virtual void NoteStoredValues(int64_t samples, int64_t first, int64_t last) = 0;
  // Goes on with a search for earlier values of a read group in the channel's container that
  // begins at or before `time`: that container's search ticket, or `wait` without one.
  virtual int SearchContainerPreValues(int wait, int64_t groupId, int64_t channelId, int64_t time) = 0;

 protected:
  TPPartServices() = default;
  ~TPPartServices() = default;
};

}  // namespace HDB
